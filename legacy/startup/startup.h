// The entry of VeskCoreLegacyXMBS: prepares the working directory, builds the station
// server and the modules in their fixed order, acts on the options, prints the start-up
// line and stays or stops the modules and returns.
//   int main(int argc, char** argv) { return legacy::startup::RunLegacyRuntime(argc, argv, BuiltServices());
//   }
#pragma once

#include <string>

#include "legacy/startup/services.h"

namespace legacy::startup {

struct StartupOptions {
  bool stay = false, cloud_init = false, sync_skills = false, sync_workflows = false;
  std::string skill;  // value of "--ensure-skill-ready"
};

bool HasCommandLineOption(int argc, char** argv, const char* option);
std::string GetCommandLineOptionValue(int argc, char** argv, const char* option);
StartupOptions ReadStartupOptions(int argc, char** argv);

// The one JSON line (without its newline).
std::string StartupLine(const StartupOptions& options, bool ready, const std::string& error);

// The lock file in the working directory, held (with the pid in it) while a runtime uses
// the directory; a second start there refuses.
inline constexpr const char* kWorkDirLockFile = ".VeskCoreLegacyXMBS.lock";

// The code a skill check reports while the skill security gate is not built.
inline constexpr const char* kSkillGateMissing = "local_skill_gate_unavailable";

// The skill security gate's verdict on the named skill: Ok, or the gate's code.
base::Status EnsureSkillReady(const StartupServices& services, const std::string& skill);

// Appends "invalid_parameter expression=... line=N\r\n" to "./log/crash_diagnostics.log"
// and returns. Linux's C library has no invalid-parameter hook to install it in.
void OnInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                        unsigned line);

// Runs start-up; returns the exit status (stays for ever with "--stay" or "--run").
int RunLegacyRuntime(int argc, char** argv, const StartupServices& services);

}  // namespace legacy::startup
