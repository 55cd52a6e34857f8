#include "legacy/workflow/workspace_path.h"

namespace legacy::workflow {

bool IsStrictWorkspaceDescendant(const std::filesystem::path& root, const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return false;
  std::error_code ec;
  const fs::path base = fs::absolute(root, ec).lexically_normal() / "workspace";
  if (ec) return false;
  fs::path p(dir);
  if (p.is_relative()) p = fs::absolute(root, ec) / p;
  if (ec) return false;
  const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  const std::string first = rel.begin()->string();
  return first != "." && first != ".." && !first.empty();
}

}  // namespace legacy::workflow
