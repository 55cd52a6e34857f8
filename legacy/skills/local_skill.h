// One run of a local Python skill through skills/vesk_runner.py (the adapter's runner
// text, rewritten atomically when the file differs): one JSON request line on standard
// input, the runner's JSON answer from the last line of standard output. The child
// leads its own process group, killed whole on time-out or cancel.
//   Json::Value answer;  std::string err;
//   LocalSkill(answer, "s1", "i1", "wf", "weather", params, "./workspace/wf", "./tmp/vesk_agent",
//              false, 60, 0, "", "", true, log, err);   // err empty exactly on success
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"

namespace legacy::xmbs {
class XMBS_TraceLog;
}

namespace legacy::skills {

inline constexpr const char* kLocalSkillRunnerMissing = "local_skill_runner_missing";
inline constexpr const char* kLocalSkillFailed = "local_skill_failed";
inline constexpr const char* kProcessTimeout = "process_timeout";
inline constexpr const char* kLocalSkillCancelled = "local_skill_cancelled";
// The runner's file in ./skills; no skill entry may take its place.
inline constexpr const char* kRunnerScriptFile = "vesk_runner.py";

// The time-out of a run that names none.
inline constexpr int32_t kDefaultSkillTimeoutSeconds = 300;

// Where and how the run happens beyond the arguments of the call.
struct LocalSkillOptions {
  std::filesystem::path root = ".";  // the working directory: ./skills, ./workspace live here
  std::string entry;                 // the entry file the gate checked; empty: <skill>.py
  std::string proxy_socket;          // the skill HTTP proxy's endpoint
  std::string proxy_token;           // this run's proxy token
  base::Context cancel;              // ending it kills the run's process group
};

// The runner's environment variable naming the interpreter, as the adapter reads it.
inline constexpr const char* kPythonVariable = "TESSI_DESKTOP_PYTHON";

// True with an empty error when the skill ran and reported success; otherwise the error
// text holds a code or the skill's own error message, and answer is the failure answer.
bool LocalSkill(Json::Value& answer, const std::string& session_id, const std::string& invocation_id,
                const std::string& workflow_id, const std::string& skill, const Json::Value& parameters,
                const std::string& workspace_dir, const std::string& temp_dir, bool approved_by_user,
                int32_t timeout_seconds, int32_t sandbox_level, const std::string& allowed_roots,
                const std::string& allowed_domains, bool block_private_ip, xmbs::XMBS_TraceLog* log,
                std::string& error, const LocalSkillOptions& options = {});

// The environment of a skill run, built from an allow-list of this process's variables
// (PATH, HOME, LANG, LANGUAGE, LC_*, TZ, TMPDIR) and the proxy's two variables.
std::vector<std::string> SkillEnvironment(const std::string& proxy_socket, const std::string& proxy_token);

// Writes ./skills/vesk_runner.py under root (atomically) when it differs from the
// built-in runner; false when it cannot be written.
bool EnsureRunnerScript(const std::filesystem::path& root);

}  // namespace legacy::skills
