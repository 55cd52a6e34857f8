/*
 * Decides which skills can run on this desktop and sums up the state of the runtime cache on disk.
 * localSupportedTools filters a skill list in memory, while RuntimeCacheSummary looks at fixed
 * names under the data folder through fileExists and countJSONFiles. Files are never opened, so
 * "ready" means present and says nothing about their content.
 */
#include "veskcore/internal/adapter/core/health.h"

#include <dirent.h>
#include <sys/stat.h>

#include "base/text.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

std::string StringMember(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string();
}

std::string NormalizedWord(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool IsCloudOnly(const json::Value& skill) {
  const json::Object* o = skill.IfObject();
  if (!o) return false;
  // The first non-blank member alone decides the scope: execution_scope "local" hides a scope of
  // "cloud". The runtime type is still checked afterwards, so "python_cloud" drops the skill even
  // then.
  std::string scope = NormalizedWord(base::FirstNonBlank(
      StringMember(*o, "execution_scope"), StringMember(*o, "runnable_scope"), StringMember(*o, "scope")));
  std::string runtime_type = NormalizedWord(StringMember(*o, "runtime_type"));
  if (scope == "vesk_cloud" || scope == "cloud") return true;
  return runtime_type == "python_cloud" || runtime_type == "cloud_skill" || runtime_type == "cloud_handler" ||
         runtime_type == "external_http" || runtime_type == "llm_provider";
}

// Adds a slash only where one is needed: "a" and "a/" joined with "b" both give "a/b", and an
// empty dir leaves rest as it is.
std::string Join(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

}  // namespace

json::Array localSupportedTools(const json::Array& skills) {
  json::Array out;
  for (const auto& skill : skills) {
    if (!IsCloudOnly(skill)) out.push_back(skill);
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

long long countJSONFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  long long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is asked for here. lstat does not
    // follow links, which matches d_type: a link named x.json counts even when it leads to a
    // folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(Join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    std::size_t sep = name.find_last_of("/\\");
    std::string_view base_name = sep == std::string_view::npos ? name : name.substr(sep + 1);
    // Only the last extension matters: "a.JSON" and a bare ".json" count, "a.json.bak" does not.
    std::size_t dot = base_name.rfind('.');
    if (dot == std::string_view::npos) continue;
    if (base::EqualFold(base_name.substr(dot), ".json")) ++count;
  }
  ::closedir(dir);
  return count;
}

json::Value RuntimeCacheSummary(std::string_view runtime_dir) {
  std::string root = base::TrimSpace(runtime_dir);
  if (root.empty()) root = ".runtime";
  const std::string data = Join(root, "data");
  const long long skill_files = countJSONFiles(Join(data, "skill_files"));
  const long long workflow_files = countJSONFiles(Join(data, "workflows"));
  const bool manifest = fileExists(Join(data, "skill_manifest.json"));
  json::Object o;
  o.AppendUnique("schema", kRuntimeCacheSummarySchema);
  o.AppendUnique("runtime_dir", root);
  o.AppendUnique("skill_workspace_ready", fileExists(Join(data, "skill_workspace.json")));
  o.AppendUnique("skill_manifest_ready", manifest);
  o.AppendUnique("skill_files_count", skill_files);
  o.AppendUnique("workflow_files_count", workflow_files);
  o.AppendUnique("workflow_snapshot_ready", fileExists(Join(data, "workflow_last_snapshot.json")));
  // Files alone are not enough: three skill files without a manifest still give false. The
  // workflow flag below depends on the same skill manifest.
  o.AppendUnique("offline_local_skill_ready", skill_files > 0 && manifest);
  o.AppendUnique("offline_workflow_ready", workflow_files > 0 && manifest);
  return o;
}

}  // namespace veskcore::adapter
