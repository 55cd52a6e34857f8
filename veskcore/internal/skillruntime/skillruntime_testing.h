// Test fixtures of the skill runtime: a temporary runtime directory holding the caches a
// skill sync would have written (execution workspace with a valid projection, skill file
// caches, entry files) and dispatches that match them. Included by tests and benchmarks.
//   SkillFixture fx;
//   fx.AddSkill("demo", "def run(**kw):\n    return {'ok': True}\n");
//   auto out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillruntime::testing {

inline std::string ReadText(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline base::json::Object ParseObject(std::string_view text) {
  namespace json = base::json;
  // A fixture typo shows up as an empty object in the test's own assertions.
  auto v = json::Read(text);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

using TempDir = base::testkit::TempDir;

inline constexpr const char* kEnterprise = "ENT-1";
inline constexpr const char* kUser = "user-7";
inline constexpr const char* kInstance = "desk-01";
inline constexpr const char* kGeneration = "gen-3";
inline constexpr const char* kEpoch = "epoch-42";

class SkillFixture {
 public:
  explicit SkillFixture(Config cfg = {}) {
    cfg_ = std::move(cfg);
    cfg_.RuntimeDir = dir_.path().string();
    if (cfg_.PythonCommand.empty()) cfg_.PythonCommand = "python3";
    projection_.schema = std::string(kAuthorizationProjectionSchema);
    projection_.enterprise_code = kEnterprise;
    projection_.user_id = kUser;
    projection_.desktop_instance_code = kInstance;
    projection_.session_generation = kGeneration;
    projection_.authorization_epoch = kEpoch;
    projection_.issued_at = "2026-01-01T00:00:00Z";
    projection_.expires_at = "2099-01-01T00:00:00Z";
  }

  Runtime& runtime() {
    if (!runtime_) runtime_ = std::make_unique<Runtime>(cfg_);
    return *runtime_;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  authorizationProjection& projection() { return projection_; }

  // A workspace entry (object text) for code, installed and permitted unless extra says
  // otherwise; extra members are merged over the defaults.
  void AddWorkspaceSkill(const std::string& code, std::string_view extra_json = "{}") {
    base::json::Object skill{{"skill_code", code},         {"skill_name", code + " skill"},
                             {"entry_file", code + ".py"}, {"runtime_type", "python"},
                             {"execution_type", "sync"},   {"execution_scope", "local"},
                             {"installed", true},          {"execute_enabled", true}};
    for (auto& m : ParseObject(extra_json)) skill.Set(m.key, m.value);
    skills_.push_back(std::move(skill));
    WriteWorkspace();
  }

  // Workspace entry, skill file cache and entry file in one go.
  void AddSkill(const std::string& code, std::string_view source, std::string_view extra_json = "{}") {
    AddWorkspaceSkill(code, extra_json);
    WriteFileCache(code, sha256HexBytes(source));
    WriteText(dir() / "skills" / (code + ".py"), source);
  }

  void WriteFileCache(const std::string& code, const std::string& sha) {
    skillFileCache fc{.schema = std::string(kSkillFileCacheSchema),
                      .synced_at = "2026-01-01T00:00:00Z",
                      .source = "http://cloud/api/v1/vesk/skills/file",
                      .skill_code = code,
                      .skill_name = code + " skill",
                      .entry = code + ".py",
                      .runtime_type = "python",
                      .execution_type = "sync",
                      .sha256 = sha};
    WriteText(dir() / "data" / "skill_files" / (safeFileName(code) + ".json"),
              base::json::Encode(fc).value());
  }

  // Rewrites data/skill_workspace_exec.json with the current skills and projection, its
  // integrity hash over the typed records as the sync computes it.
  void WriteWorkspace(std::string_view enterprise = kEnterprise) {
    namespace json = base::json;
    json::Array list;
    for (const auto& s : skills_) list.push_back(s);
    std::optional<std::vector<executionWorkspaceSkill>> typed;
    (void)json::FromValue(json::Value(list), typed);
    json::Object file{{"schema", std::string(kSkillWorkspaceExecutionCacheSchema)},
                      {"enterprise", std::string(enterprise)},
                      {"identity", json::Object{{"enterprise_code", std::string(enterprise)}}},
                      {"authorization", json::ToValue(projection_).value()},
                      {"integrity_hash", integrity_override_.empty()
                                             ? executionWorkspaceAuthorizationHash(typed, projection_)
                                             : integrity_override_},
                      {"skills", list},
                      {"synced_at", "2026-01-01T00:00:00+08:00"}};
    WriteText(dir() / "data" / "skill_workspace_exec.json", json::WriteIndented(json::Value(file)).value());
  }
  void SetIntegrityOverride(std::string h) { integrity_override_ = std::move(h); }

  skill::Dispatch Dispatch(const std::string& tool, std::string_view arguments_json = "") const {
    skill::Dispatch d;
    d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
    d.enterprise_code = kEnterprise;
    d.user_id = kUser;
    d.instance_code = kInstance;
    d.session_generation = kGeneration;
    d.authorization_epoch = kEpoch;
    d.task_id = "task-1";
    d.tool_name = tool;
    d.executor_type = "local_skill";
    d.invocation_id = "inv-" + tool;
    if (!arguments_json.empty()) d.arguments = ParseObject(arguments_json);
    return d;
  }

 private:
  TempDir dir_;
  Config cfg_;
  authorizationProjection projection_;
  std::vector<base::json::Object> skills_;
  std::string integrity_override_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace veskcore::skillruntime::testing
