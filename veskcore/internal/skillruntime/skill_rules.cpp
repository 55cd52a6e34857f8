#include "veskcore/internal/skillruntime/skill_rules.h"

#include "base/text.h"

namespace veskcore::skillruntime {
namespace {
std::string Norm(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }
}  // namespace

bool executionPermitted(const executionWorkspaceSkill& skill) {
  if (skill.execute_enabled && !*skill.execute_enabled) return false;
  if (skill.permissions) {
    const auto execute = skill.permissions->FindBool("execute");
    return execute && *execute;
  }
  return skill.execute_enabled && *skill.execute_enabled;
}

bool isCloudSkill(const catalogSkill& skill) {
  const std::string scope = Norm(skill.execution_scope);
  const std::string type = Norm(skill.runtime_type);
  return scope == "vesk_cloud" || type == "go" || type == "cloud_handler" || type == "python_cloud";
}

bool isManagedCloudPythonSkill(const catalogSkill& skill) {
  const std::string scope = Norm(skill.execution_scope);
  return Norm(skill.runtime_type) == "python_cloud" && (scope == "cloud" || scope == "vesk_cloud");
}

}  // namespace veskcore::skillruntime
