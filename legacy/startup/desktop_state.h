// The start-up steps that prepare the working directory and host state before any
// module exists: folders and the default INI file, the desktop identity from the
// environment, the local device files and the initial runtime state.
//   if (auto st = EnsureDataDirsAndDefaultIni(); !st) ... st.error().text()
//   ApplyDesktopIdentityFromEnv();
//   auto state = InitDesktopRuntimeState(services);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "legacy/startup/services.h"

namespace legacy::startup {

inline constexpr const char* kIniPath = "./data/Hostserver.ini";
inline constexpr const char* kDemoEnterpriseCode = "demo-enterprise";
inline constexpr const char* kDemoInstanceCode = "desktop-demo-001";

// The 31 lines of the default INI file, each ending in "\n".
std::string DefaultIniText();
// The variable's value, or "" when unset (unset and empty are the same).
std::string GetEnvironmentText(const char* name);
// A value read into a 512-byte buffer (at most 511 characters).
std::string ReadIniText(const char* section, const char* key, const char* def);

// The value as the INI reader gives it back once written: trimmed, unquoted, at most
// 511 characters.
std::string IniValueAsRead(std::string_view value);

// Makes the folders "data", "log", "skills" and "workflow" and, when nothing is under
// its name, the default INI file. Fails, naming the path and the system's reason
// ("/w/data: Not a directory", "/w/data: Permission denied"), only when the INI file is
// missing afterwards: the runtime cannot start without it.
[[nodiscard]] base::Status EnsureDataDirsAndDefaultIni();
// Removes what kills left of the runtime's own temporary files, in the folders it writes
// them in: the data files' and pulled data sets' (data/), the cloud catalogues' and the
// skill downloads' (data/workflow_definitions, workflow/, workflow/definitions, skills/),
// the workflow engine's state files (data/workflow_runtime, data/cron_jobs,
// data/workflow_pipeline_cursor), the skill runner script's (skills/) and the station
// snapshot's (log/). Each folder alone: the ones below skills/ come from the cloud with
// names the runtime does not choose. Only names of those writers' own patterns go, and
// none whose writer (the pid in its name) still runs. Called with the working
// directory's lock held, so no other runtime is mid-rewrite. The INI file's are
// EnsureDataDirsAndDefaultIni's. Returns how many were removed.
int RemoveStaleTemporaries();
// Remembers what start-up can know of the runtime's secrets (xmbs::RememberSecret): the
// values of the secret variables of the three programs in the environment and the INI's
// [UTMQ] AccessKey. Called before any log.
void RememberStartupSecrets();
void ApplyDesktopIdentityFromEnv();
void LoadLocalDeviceData(const StartupServices& services);
DesktopRuntimeState InitDesktopRuntimeState(const StartupServices& services);

// True once [KVW] holds an identity other than the default file's demo one; until then
// nothing may call the cloud.
bool HasRealCloudIdentity();

}  // namespace legacy::startup
