// Records of the skill caches under the runtime directory (data/*.json), declared once
// for the sync that writes them and for execution, readiness and the probes that read
// them back. Free-form members stay base::json::Object.
//   auto cache = base::json::Decode<executionWorkspaceCache>(bytes);
//   for (const auto& s : cache->skills.value_or({})) { ... s.skill_code ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace veskcore::skillruntime {

// Compared for exact equality by validateAuthorizationProjection and also part of the hashed
// identity, so changing it makes projections issued under the old value invalid.
inline constexpr std::string_view kAuthorizationProjectionSchema = "veskcloud.authorization_projection.v1";
inline constexpr std::string_view kSkillWorkspaceCacheSchema = "veskcore.skill_workspace_cache.v1";
inline constexpr std::string_view kSkillWorkspaceExecutionCacheSchema =
    "veskcore.skill_workspace_execution_cache.v1";
inline constexpr std::string_view kSkillSecurityExecutionCacheSchema =
    "veskcore.skill_security_execution_cache.v1";
inline constexpr std::string_view kSkillManifestCacheSchema = "veskcore.skill_manifest_cache.v1";
inline constexpr std::string_view kSkillManifestExecutionCacheSchema =
    "veskcore.skill_manifest_execution_cache.v1";
inline constexpr std::string_view kSkillFileCacheSchema = "veskcore.skill_file_cache.v1";
inline constexpr std::string_view kSkillAssetCacheSchema = "veskcore.skill_asset_cache.v1";

// Cache file paths, relative to the runtime directory.
inline constexpr std::string_view kSkillWorkspaceFile = "data/skill_workspace.json";
// When this file does not parse, the adapter session identity lookup fails with its authorization
// error instead of falling back to another cache.
inline constexpr std::string_view kSkillWorkspaceExecFile = "data/skill_workspace_exec.json";
inline constexpr std::string_view kSkillSecurityExecFile = "data/skill_security_exec.json";
inline constexpr std::string_view kSkillManifestFile = "data/skill_manifest.json";
inline constexpr std::string_view kSkillManifestExecFile = "data/skill_manifest_exec.json";

// As issued by the cloud and stored unchanged.
struct authorizationProjection {
  // The times stay as text because the hash covers them exactly as issued. Parsing
  // "2099-01-01T00:00:00.25+08:00" and writing it back in another form would change the hash of an
  // untouched projection.
  std::string schema, enterprise_code, user_id, desktop_instance_code, session_generation,
      authorization_epoch, issued_at, expires_at, content_hash;

  // Pairs each JSON key with its member, so a new member needs an entry here to be read and
  // written. The hashed identity is built separately by IdentityBlock in authorization.cpp and
  // does not follow this list.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = authorizationProjection;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("enterprise_code", &R::enterprise_code),
        j::Field("user_id", &R::user_id), j::Field("desktop_instance_code", &R::desktop_instance_code),
        j::Field("session_generation", &R::session_generation),
        j::Field("authorization_epoch", &R::authorization_epoch), j::Field("issued_at", &R::issued_at),
        j::Field("expires_at", &R::expires_at), j::Field("content_hash", &R::content_hash));
  }
  // Compares the text of each member, so two expiry strings that name the same instant in
  // different offsets are unequal.
  bool operator==(const authorizationProjection&) const = default;
};
// Pairs with a BASE_JSON_RECORD_CODEC_DEFINE line in cache_records_json.cpp; a new record needs
// both.
BASE_JSON_RECORD_CODEC(authorizationProjection);

// One entry of data/skill_workspace_exec.json as execution reads it.
struct executionWorkspaceSkill {
  std::string skill_code, skill_name, skill_desc;
  // Kept free-form because their inner keys are not fixed here; code that needs one looks it up by
  // name and has to cope with its absence.
  base::json::Object parameters_schema, output_schema, runtime_requirements, action_authorizations, lifecycle,
      ui_meta;
  bool require_init = false;
  std::string orchestration_roles, entry_file, runtime_type, execution_type, execution_scope;
  bool installed = false;
  // Optional so that a value that was not given stays distinct from an explicit false. The field
  // has no omit flag, so the key is written even when nothing is set.
  std::optional<bool> execute_enabled;
  // An absent permissions object and an empty one are different states, which a plain Object could
  // not tell apart.
  std::optional<base::json::Object> permissions;

  // This order and the omit flags are part of executionWorkspaceAuthorizationHash. Swapping
  // skill_code and skill_name, or dropping a kOmitEmpty, would give the same skills a new hash,
  // and files already stored would then fail with an integrity mismatch.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = executionWorkspaceSkill;
    return j::Fields(
        j::Field("skill_code", &R::skill_code), j::Field("skill_name", &R::skill_name),
        j::Field("skill_desc", &R::skill_desc, j::kOmitEmpty),
        j::Field("parameters_schema", &R::parameters_schema, j::kOmitEmpty),
        j::Field("output_schema", &R::output_schema, j::kOmitEmpty),
        j::Field("runtime_requirements", &R::runtime_requirements, j::kOmitEmpty),
        j::Field("action_authorizations", &R::action_authorizations, j::kOmitEmpty),
        j::Field("lifecycle", &R::lifecycle, j::kOmitEmpty), j::Field("ui_meta", &R::ui_meta, j::kOmitEmpty),
        j::Field("require_init", &R::require_init, j::kOmitEmpty),
        j::Field("orchestration_roles", &R::orchestration_roles, j::kOmitEmpty),
        j::Field("entry_file", &R::entry_file), j::Field("runtime_type", &R::runtime_type),
        j::Field("execution_type", &R::execution_type), j::Field("execution_scope", &R::execution_scope),
        j::Field("installed", &R::installed), j::Field("execute_enabled", &R::execute_enabled),
        j::Field("permissions", &R::permissions));
  }
};
BASE_JSON_RECORD_CODEC(executionWorkspaceSkill);

// data/skill_workspace_exec.json read back whole.
struct executionWorkspaceCache {
  std::string schema, enterprise;
  // Not the identity block that gets hashed; that one is built from the members of authorization.
  base::json::Object identity;
  authorizationProjection authorization;
  // Stands apart from authorization.content_hash because it covers the typed records of this file,
  // whose bytes differ from the sorted free-form list.
  std::string integrity_hash;
  // Has to remember whether the list was missing or empty: the first is hashed as null and the
  // second as [], so merging them would break the check for one of the two.
  std::optional<std::vector<executionWorkspaceSkill>> skills;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = executionWorkspaceCache;
    return j::Fields(j::Field("schema", &R::schema), j::Field("enterprise", &R::enterprise),
                     j::Field("identity", &R::identity), j::Field("authorization", &R::authorization),
                     j::Field("integrity_hash", &R::integrity_hash), j::Field("skills", &R::skills));
  }
};
BASE_JSON_RECORD_CODEC(executionWorkspaceCache);

// A catalog skill, also the resolved record handed to the invocation.
struct catalogSkill {
  std::string skill_code, skill_name, entry, entry_file, runtime_type, execution_type, execution_scope;
  int64_t sandbox_level = 0;
  std::string sha256;
  base::json::Object runtime_requirements;

  // Only runtime_requirements is left out when empty. The other keys are written even for an empty
  // string or a zero level.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = catalogSkill;
    return j::Fields(j::Field("skill_code", &R::skill_code), j::Field("skill_name", &R::skill_name),
                     j::Field("entry", &R::entry), j::Field("entry_file", &R::entry_file),
                     j::Field("runtime_type", &R::runtime_type),
                     j::Field("execution_type", &R::execution_type),
                     j::Field("execution_scope", &R::execution_scope),
                     j::Field("sandbox_level", &R::sandbox_level), j::Field("sha256", &R::sha256),
                     j::Field("runtime_requirements", &R::runtime_requirements, j::kOmitEmpty));
  }
  // Covers every member, so two skills with the same sha256 but different runtime requirements do
  // not compare equal.
  bool operator==(const catalogSkill&) const = default;
};
BASE_JSON_RECORD_CODEC(catalogSkill);

// data/skill_manifest.json as its reader takes it.
struct manifestCache {
  // Mirrors a file that can hold a skill list one level down, under "manifest", as well as at the
  // top.
  struct Manifest {
    std::vector<catalogSkill> skills;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("skills", &Manifest::skills));
    }
  };
  Manifest manifest;
  // The record keeps this list apart from manifest.skills and prefers neither, so that choice is
  // left to the code that reads it. As a plain vector it cannot show whether the key was missing
  // or the list was empty.
  std::vector<catalogSkill> skills;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = manifestCache;
    return j::Fields(j::Field("manifest", &R::manifest), j::Field("skills", &R::skills));
  }
};
// Declared ahead of manifestCache, whose own codec has to handle this nested record.
BASE_JSON_RECORD_CODEC(manifestCache::Manifest);
BASE_JSON_RECORD_CODEC(manifestCache);

// data/skill_files/NAME.json.
struct skillFileCache {
  std::string schema, synced_at, source, skill_code, skill_name, entry, runtime_type, execution_type, sha256;

  // No key has an omit flag, so a written file carries all nine, with "" for those that have no
  // value.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = skillFileCache;
    return j::Fields(j::Field("schema", &R::schema), j::Field("synced_at", &R::synced_at),
                     j::Field("source", &R::source), j::Field("skill_code", &R::skill_code),
                     j::Field("skill_name", &R::skill_name), j::Field("entry", &R::entry),
                     j::Field("runtime_type", &R::runtime_type),
                     j::Field("execution_type", &R::execution_type), j::Field("sha256", &R::sha256));
  }
};
BASE_JSON_RECORD_CODEC(skillFileCache);

// data/skill_assets/NAME_ASSET.json.
struct skillAssetCache {
  // target_path is relative to the runtime directory, for example
  // "applications/app/adapters/adp/1.2.0/bin/adapter"; adapter resolution refuses an absolute one.
  // For adapters, sha256 is bare hex without the "sha256:" prefix that the content hashes carry,
  // and an empty value is refused as a digest mismatch rather than skipped.
  std::string schema, synced_at, source, skill_code, asset_code, file_name, asset_type, target_path, sha256;
  int64_t size_bytes = 0;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = skillAssetCache;
    return j::Fields(j::Field("schema", &R::schema), j::Field("synced_at", &R::synced_at),
                     j::Field("source", &R::source), j::Field("skill_code", &R::skill_code),
                     j::Field("asset_code", &R::asset_code), j::Field("file_name", &R::file_name),
                     j::Field("asset_type", &R::asset_type), j::Field("target_path", &R::target_path),
                     j::Field("sha256", &R::sha256), j::Field("size_bytes", &R::size_bytes));
  }
};
BASE_JSON_RECORD_CODEC(skillAssetCache);

}  // namespace veskcore::skillruntime
