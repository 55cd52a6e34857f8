// The small rules over skill records that execution, readiness and the sync share: may a
// workspace skill run, is a skill a cloud skill, is it a managed cloud Python skill.
//   if (!executionPermitted(ws)) return base::Fail("local_skill_not_authorized");
#pragma once

#include "veskcore/internal/skillruntime/cache_records.h"

namespace veskcore::skillruntime {

// False when execute_enabled is false; else with permissions, only permissions.execute
// == true; else only execute_enabled == true. Neither present: not permitted.
bool executionPermitted(const executionWorkspaceSkill& skill);

// execution_scope "vesk_cloud", or runtime_type "go", "cloud_handler" or "python_cloud".
bool isCloudSkill(const catalogSkill& skill);
// runtime_type "python_cloud" and execution_scope "cloud" or "vesk_cloud".
bool isManagedCloudPythonSkill(const catalogSkill& skill);

}  // namespace veskcore::skillruntime
