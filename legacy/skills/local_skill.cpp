#include "legacy/skills/local_skill.h"

#include <json/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/process.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/trace_log.h"
#include "veskcore/internal/skillruntime/child_process.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace legacy::skills {
namespace fs = std::filesystem;

namespace {

std::string Absolute(const fs::path& root, const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  if (p.is_relative()) p = root / p;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a.lexically_normal()).string();
}

Json::Value FailureAnswer(const std::string& session_id, const std::string& invocation_id,
                          const std::string& skill, const std::string& code) {
  Json::Value a(Json::objectValue);
  a["session_id"] = session_id;
  a["invocation_id"] = invocation_id;
  a["skill_id"] = skill;
  a["status"] = "failed";
  a["execution_result"] = Json::Value(Json::objectValue);
  a["execution_result"]["error_message"] = code;
  return a;
}

// The last non-empty line of the runner's output as a JSON object.
bool LastJsonLine(const std::string& out, Json::Value& value) {
  size_t end = out.size();
  while (end > 0) {
    while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r' || out[end - 1] == ' ')) --end;
    if (end == 0) return false;
    const size_t start = out.rfind('\n', end - 1);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1));
    Json::Reader reader;
    Json::Value v;
    if (xmbs::ParseJsonDocument(reader, line, v, false) && v.isObject()) {
      value = std::move(v);
      return true;
    }
    return false;
  }
  return false;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> SkillEnvironment(const std::string& proxy_socket, const std::string& proxy_token) {
  // What python3 and a skill need of the runtime's environment; everything else (the
  // access key, tokens, ids) stays with the runtime. A skill reaches the network through
  // the proxy alone, so no proxy variable either.
  std::vector<std::string> env = base::AllowedEnvironment(
      {.base = false, .names = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR"}, .prefixes = {"LC_"}});
  env = base::EnvironmentWith(std::move(env), "TESSI_SKILL_HTTP_PROXY_SOCKET", proxy_socket);
  return base::EnvironmentWith(std::move(env), "TESSI_SKILL_HTTP_PROXY_TOKEN", proxy_token);
}

bool EnsureRunnerScript(const fs::path& root) {
  const fs::path path = root / "skills" / kRunnerScriptFile;
  const std::string_view want = veskcore::skillruntime::RunnerScript();
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && FileText(path) == want) return true;
  if (!EnsureDirectories((root / "skills").string())) return false;
  return veskcore::atomicfile::WriteFile(path, want).has_value();
}

bool LocalSkill(Json::Value& answer, const std::string& session_id, const std::string& invocation_id,
                const std::string& workflow_id, const std::string& skill, const Json::Value& parameters,
                const std::string& workspace_dir, const std::string& temp_dir, bool approved_by_user,
                int32_t timeout_seconds, int32_t sandbox_level, const std::string& allowed_roots,
                const std::string& allowed_domains, bool block_private_ip, xmbs::XMBS_TraceLog* log,
                std::string& error, const LocalSkillOptions& options) {
  auto fail = [&](const char* code) {
    error = code;
    answer = FailureAnswer(session_id, invocation_id, skill, code);
    if (log != nullptr)
      log->Print(1, "[LocalSkill] skill=%s invocation=%s failed code=%s\n", skill.c_str(),
                 invocation_id.c_str(), code);
    return false;
  };
  error.clear();
  const std::string workspace = Absolute(options.root, workspace_dir);
  const std::string temp = Absolute(options.root, temp_dir);
  if (!EnsureDirectories(workspace) || !EnsureDirectories(temp)) return fail(kLocalSkillFailed);
  if (!EnsureRunnerScript(options.root)) return fail(kLocalSkillRunnerMissing);

  Json::Value context(Json::objectValue);
  context["skill_name"] = skill;
  context["entry_file"] = options.entry.empty() ? skill + ".py" : options.entry;
  context["workspace_dir"] = workspace;
  context["temp_dir"] = temp;
  context["session_id"] = session_id;
  context["invocation_id"] = invocation_id;
  context["workflow_id"] = workflow_id;
  context["approved_by_user"] = approved_by_user;
  context["sandbox_level"] = sandbox_level;
  context["allowed_roots"] = allowed_roots;
  context["allowed_domains"] = allowed_domains;
  context["block_private_ip"] = block_private_ip;
  context["skill_http_proxy_socket"] = options.proxy_socket;
  context["skill_http_proxy_token"] = options.proxy_token;
  Json::Value request(Json::objectValue);
  request["skill_context"] = context;
  request["parameters"] = parameters.isObject() ? parameters : Json::Value(Json::objectValue);

  const char* python = std::getenv(kPythonVariable);
  veskcore::skillruntime::ChildRun run;
  run.process.program = python != nullptr && python[0] != '\0' ? python : "python";
  run.process.args = {"skills/vesk_runner.py"};
  run.process.dir = options.root.string();
  run.process.env = SkillEnvironment(options.proxy_socket, options.proxy_token);
  run.process.stdin_data = SerializeJsonSingleLine(request) + "\n";
  run.process.stdout_capture = {.max_bytes = 16u << 20, .keep = base::KeepPart::kTail};
  run.process.stderr_capture = {.max_bytes = 1u << 20, .keep = base::KeepPart::kTail};
  run.process.kill_grace = std::chrono::milliseconds(500);

  const int32_t seconds = timeout_seconds > 0 ? timeout_seconds : kDefaultSkillTimeoutSeconds;
  const base::Context ctx = base::Context::WithTimeout(options.cancel, std::chrono::seconds(seconds));
  if (log != nullptr)
    log->Print(3, "[LocalSkill] run skill=%s invocation=%s timeout=%d\n", skill.c_str(),
               invocation_id.c_str(), seconds);
  const veskcore::skillruntime::ChildOutcome outcome = veskcore::skillruntime::RunChild(ctx, run);
  if (outcome.start_error) {
    return fail(outcome.start_error->code() == base::kExecutableNotFound ? kLocalSkillRunnerMissing
                                                                         : kLocalSkillFailed);
  }
  if (outcome.result.ended_by) {
    if (options.cancel.Done()) return fail(kLocalSkillCancelled);
    return fail(kProcessTimeout);
  }
  Json::Value reply;
  if (!outcome.result.Success() || outcome.stream_limit || !LastJsonLine(outcome.result.stdout_data, reply))
    return fail(kLocalSkillFailed);
  answer = reply;
  if (!answer.isMember("session_id")) answer["session_id"] = session_id;
  if (!answer.isMember("invocation_id")) answer["invocation_id"] = invocation_id;
  if (!answer.isMember("skill_id")) answer["skill_id"] = skill;
  const Json::Value& status = reply["status"];
  if (!status.isString() || status.asString() != "success") {
    const Json::Value& result = reply["execution_result"];
    const Json::Value& message = result.isObject() ? result["error_message"] : Json::Value();
    error = message.isString() && !message.asString().empty() ? message.asString() : kLocalSkillFailed;
    if (log != nullptr)
      log->Print(1, "[LocalSkill] skill=%s invocation=%s reported failure\n", skill.c_str(),
                 invocation_id.c_str());
    return false;
  }
  return true;
}

}  // namespace legacy::skills
