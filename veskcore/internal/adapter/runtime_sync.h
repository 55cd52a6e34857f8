// The runtime endpoints of the skill runtime: "/orvanta/v1/runtime/sync",
// "/orvanta/v1/runtime/session/invalidate", the start-up sync and the cloud skill
// inventory of health, all on the server's one skill runtime (so syncs share its locks);
// the sync also refreshes the step-list workflow cache on the server's workflow runtime.
// NewServer builds them once and installs the two services.
//   auto skill = NewSkillServices(server, runtime, workflows);
//   services.skills = skill.skills; services.runtime_sync = skill.runtime_sync;
#pragma once

#include <memory>

#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

struct SkillServices {
  std::shared_ptr<SkillRuntimeService> skills;
  std::shared_ptr<RuntimeSyncService> runtime_sync;
};

// s must outlive the services (it owns them).
SkillServices NewSkillServices(Server& s, std::shared_ptr<skillruntime::Runtime> runtime,
                               std::shared_ptr<workflowruntime::Runtime> workflows);

}  // namespace veskcore::adapter
