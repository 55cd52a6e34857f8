// The skill security gate: a local skill runs only when the synced workspace permits
// it, the manifest lists it (and its signature holds, when it carries one) and the entry
// script under ./skills has the digest the catalogue gives. Fails closed.
//   SkillSecurityRequest d;  std::string err;
//   if (!SkillSecurity::CheckSkillAllowed("weather", d, log, err)) return err;  // a code
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace legacy::xmbs {
class XMBS_TraceLog;
}

namespace legacy::skills {

inline constexpr const char* kSkillWorkspaceMissing = "skill_workspace_missing";
inline constexpr const char* kSkillWorkspaceInvalid = "skill_workspace_invalid";
inline constexpr const char* kSkillWorkspaceSkillMissing = "skill_workspace_skill_missing";
inline constexpr const char* kSkillWorkspaceExecuteDenied = "skill_workspace_execute_denied";
inline constexpr const char* kSkillManifestMissing = "skill_manifest_missing";
inline constexpr const char* kSkillManifestInvalid = "skill_manifest_invalid";
inline constexpr const char* kSkillManifestSkillMissing = "skill_manifest_skill_missing";
inline constexpr const char* kSkillManifestSignatureInvalid = "skill_manifest_signature_invalid";
inline constexpr const char* kLocalSkillEntryMissing = "local_skill_entry_missing";
inline constexpr const char* kSkillFileOutsideSkills = "skill_file_outside_skills";
inline constexpr const char* kLocalSkillFileMissing = "local_skill_file_missing";
inline constexpr const char* kSkillFileDigestMismatch = "skill_file_digest_mismatch";

// What the gate decided for an allowed skill.
struct SkillSecurityRequest {
  int32_t sandbox_level = 0;
  std::string allowed_roots;    // comma-separated
  std::string allowed_domains;  // comma-separated host names or "*." suffixes
  bool block_private_ip = true;
  bool require_init = false;
  std::string skill_code;
  std::string entry;       // as the catalogue names it, relative to ./skills
  std::string entry_path;  // the resolved file
  std::string sha256;      // lower-case hex of the entry as checked
};

// The largest catalogue file or entry script the gate reads.
inline constexpr uintmax_t kMaxSkillFileBytes = 16u << 20;

class SkillSecurity {
 public:
  // root is the working directory the ./data and ./skills paths are taken from.
  static bool CheckSkillAllowed(const std::string& skill, SkillSecurityRequest& out, xmbs::XMBS_TraceLog* log,
                                std::string& error, const std::filesystem::path& root = ".");
};

}  // namespace legacy::skills
