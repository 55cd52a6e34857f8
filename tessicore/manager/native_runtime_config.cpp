#include "tessicore/manager/native_runtime_config.h"

#include <algorithm>

#include "tessicore/json/json_text.h"

namespace tessicore {

std::string NormalizePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  return path;
}

void NormalizeRuntimePaths(NativeRuntimeConfig& config) {
  config.root_dir = NormalizePath(std::move(config.root_dir));
  config.data_dir = NormalizePath(std::move(config.data_dir));
  config.log_dir = NormalizePath(std::move(config.log_dir));
  config.skill_dir = NormalizePath(std::move(config.skill_dir));
}

std::string RuntimeConfigJson(const NativeRuntimeConfig& config,
                              const std::map<std::string, std::string>& values) {
  using json::WriteJsonStringMember;
  using json::WriteJsonValueMember;
  std::string paths = "{";
  bool paths_first = true;
  WriteJsonStringMember(paths, "root_dir", config.root_dir, paths_first);
  WriteJsonStringMember(paths, "data_dir", config.data_dir, paths_first);
  WriteJsonStringMember(paths, "log_dir", config.log_dir, paths_first);
  WriteJsonStringMember(paths, "skill_dir", config.skill_dir, paths_first);
  paths += "}";

  std::string extra = "{";
  bool extra_first = true;
  for (const auto& [key, value] : values) WriteJsonStringMember(extra, key, value, extra_first);
  extra += "}";

  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.runtime_config.v1", first);
  WriteJsonStringMember(out, "tenant_id", config.tenant_id, first);
  WriteJsonStringMember(out, "desktop_instance_code", config.desktop_instance_code, first);
  WriteJsonStringMember(out, "client_id", config.client_id, first);
  WriteJsonStringMember(out, "runtime_instance_id", config.runtime_instance_id, first);
  WriteJsonValueMember(out, "paths", paths, first);
  WriteJsonValueMember(out, "values", extra, first);
  out += "}";
  return out;
}

}  // namespace tessicore
