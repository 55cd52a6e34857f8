// Resolution of the installed skill from the caches: the execution workspace with its
// authorization projection, the skill file cache and the entry file itself.
#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/skillruntime/skill_rules.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

template <class T>
base::Result<T> ReadRecord(const fs::path& p) {
  auto text = readFileBytes(p);
  if (!text) return std::unexpected(text.error());
  return json::Decode<T>(*text);
}

const executionWorkspaceSkill* FindSkill(const executionWorkspaceCache& cache, std::string_view code) {
  if (!cache.skills) return nullptr;
  for (const auto& s : *cache.skills)
    if (s.skill_code == code) return &s;
  return nullptr;
}

catalogSkill BuildRecord(const executionWorkspaceSkill& ws, const skillFileCache& file) {
  catalogSkill out;
  out.skill_code = ws.skill_code;
  out.skill_name = base::FirstNonBlank(ws.skill_name, file.skill_name);
  out.entry = base::FirstNonBlank(ws.entry_file, file.entry);
  out.entry_file = out.entry;
  out.runtime_type = base::FirstNonBlank(ws.runtime_type, file.runtime_type);
  out.execution_type = base::FirstNonBlank(ws.execution_type, file.execution_type);
  out.execution_scope = ws.execution_scope;
  out.runtime_requirements = ws.runtime_requirements;
  out.sha256 = file.sha256;
  return out;
}

}  // namespace

base::Result<executionWorkspaceCache> Runtime::readExecutionWorkspace() const {
  return ReadRecord<executionWorkspaceCache>(runtime_dir_ / std::string(kSkillWorkspaceExecFile));
}

base::Result<skillFileCache> Runtime::readSkillFileCache(std::string_view skill_code) const {
  auto cache = ReadRecord<skillFileCache>(runtime_dir_ / "data" / "skill_files" /
                                          (safeFileName(skill_code) + ".json"));
  // Codes of other scripts share a file name ("报表" and "表报" both give "__"): the file
  // must be this skill's, or the run would take another skill's entry.
  if (cache && !base::EqualFold(base::TrimSpace(cache->skill_code), base::TrimSpace(skill_code)))
    return base::Fail("skill_file_cache_code_mismatch");
  return cache;
}

base::Result<std::vector<catalogSkill>> Runtime::readCachedManifest() const {
  auto cache = ReadRecord<manifestCache>(runtime_dir_ / std::string(kSkillManifestFile));
  if (!cache) return std::unexpected(cache.error());
  if (!cache->manifest.skills.empty()) return std::move(cache->manifest.skills);
  if (!cache->skills.empty()) return std::move(cache->skills);
  return base::Fail("cached_skill_manifest_empty");
}

bool Runtime::localSkillReady(const catalogSkill& skill) const {
  std::string entry = base::TrimSpace(skill.entry);
  if (entry.empty()) entry = base::TrimSpace(skill.entry_file);
  if (entry.empty()) return false;
  auto bytes = readFileBytes(runtime_dir_ / "skills" / entryBaseName(entry));
  if (!bytes) return false;
  std::string expected = base::TrimSpace(skill.sha256);
  if (expected.empty()) {
    if (auto cache = readSkillFileCache(skill.skill_code)) expected = base::TrimSpace(cache->sha256);
  }
  if (expected.empty()) return !bytes->empty();
  return base::ToLowerASCII(expected) == sha256HexBytes(*bytes);
}

base::Status Runtime::requireSkillActionAuthorization(const skill::Dispatch& d,
                                                      const executionWorkspaceSkill& skill) const {
  std::string action;
  if (d.arguments) {
    if (const std::string* a = d.arguments->FindString("action"))
      action = base::ToLowerASCII(base::TrimSpace(*a));
  }
  if (action.empty()) return base::Ok();
  const json::Object* policies = &skill.action_authorizations;
  if (policies->empty()) policies = skill.ui_meta.FindObject("action_authorizations");
  const json::Object* policy = policies ? policies->FindObject(action) : nullptr;
  if (!policy) return base::Ok();

  if (const std::string* need = policy->FindString("permission_action"); need && !need->empty()) {
    if (base::TrimSpace(d.permission_action) != *need)
      return base::Fail("skill_action_permission_required:" + *need);
  }
  if (const auto confirm = policy->FindBool("confirmation_required"); confirm && *confirm) {
    if (!d.requires_confirmation || !d.confirmed) return base::Fail("skill_action_confirmation_required");
  }
  if (const std::string* level = policy->FindString("side_effect_level"); level && !level->empty()) {
    if (!base::EqualFold(base::TrimSpace(d.side_effect_level), base::TrimSpace(*level))) {
      return base::Fail("skill_action_side_effect_level_mismatch");
    }
  }
  return base::Ok();
}

base::Result<catalogSkill> Runtime::resolveInstalledLocalSkill(const skill::Dispatch& d) const {
  auto cache = readExecutionWorkspace();
  if (!cache) return std::unexpected(cache.error());

  const std::string want_enterprise = base::TrimSpace(d.enterprise_code);
  if (!want_enterprise.empty()) {
    std::string have = base::TrimSpace(cache->enterprise);
    if (have.empty()) {
      if (const std::string* e = cache->identity.FindString("enterprise_code")) have = base::TrimSpace(*e);
    }
    if (have.empty() || !base::EqualFold(have, want_enterprise)) {
      return base::Fail("cached_skill_workspace_enterprise_mismatch");
    }
  }

  authorizationProjection projection = cache->authorization;
  projection.content_hash = cache->integrity_hash;
  const ExpectedAuthorizationIdentity want{.enterprise_code = d.enterprise_code,
                                           .user_id = d.user_id,
                                           .instance_code = d.instance_code,
                                           .session_generation = d.session_generation};
  if (auto st = validateAuthorizationProjection(
          projection, want, executionWorkspaceAuthorizationHash(cache->skills, projection));
      !st) {
    return std::unexpected(st.error());
  }
  if (base::IsBlank(d.authorization_epoch) || d.authorization_epoch != projection.authorization_epoch) {
    return base::Fail("authorization_epoch_mismatch");
  }

  const executionWorkspaceSkill* ws = FindSkill(*cache, d.tool_name);
  if (!ws) return base::Fail("local_skill_not_in_workspace");
  if (!ws->installed || !executionPermitted(*ws)) return base::Fail("local_skill_not_authorized");
  if (auto st = requireSkillActionAuthorization(d, *ws); !st) return std::unexpected(st.error());
  auto file = readSkillFileCache(ws->skill_code);
  if (!file) return std::unexpected(file.error());

  catalogSkill record = BuildRecord(*ws, *file);
  if (isCloudSkill(record)) return base::Fail("local_skill_execution_scope_required");
  if (base::IsBlank(record.entry) || !localSkillReady(record))
    return base::Fail("local_skill_installation_not_ready");
  return record;
}

base::Result<catalogSkill> Runtime::resolveInstalledManagedCloudSkill(const skill::Dispatch& d) const {
  auto cache = readExecutionWorkspace();
  if (!cache) return std::unexpected(cache.error());
  const executionWorkspaceSkill* ws = FindSkill(*cache, d.tool_name);
  if (!ws) return base::Fail("managed_cloud_skill_not_in_platform_workspace");
  if (!ws->installed || !executionPermitted(*ws)) return base::Fail("managed_cloud_skill_not_authorized");
  auto file = readSkillFileCache(ws->skill_code);
  if (!file) return std::unexpected(file.error());

  catalogSkill record = BuildRecord(*ws, *file);
  if (!isManagedCloudPythonSkill(record)) return base::Fail("managed_cloud_skill_runtime_invalid");
  if (base::IsBlank(record.entry) || !localSkillReady(record)) {
    return base::Fail("managed_cloud_skill_installation_not_ready");
  }
  return record;
}

}  // namespace veskcore::skillruntime
