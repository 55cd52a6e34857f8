// The start-up steps that prepare the working directory and host state before any
// module exists: folders and the default INI file, the desktop identity from the
// environment, the local device files and the initial runtime state.
//   EnsureDataDirsAndDefaultIni();  ApplyDesktopIdentityFromEnv();
//   auto state = InitDesktopRuntimeState(services);
#pragma once

#include <string>
#include <string_view>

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

void EnsureDataDirsAndDefaultIni();
void ApplyDesktopIdentityFromEnv();
void LoadLocalDeviceData(const StartupServices& services);
DesktopRuntimeState InitDesktopRuntimeState(const StartupServices& services);

// True once [KVW] holds an identity other than the default file's demo one; until then
// nothing may call the cloud.
bool HasRealCloudIdentity();

}  // namespace legacy::startup
