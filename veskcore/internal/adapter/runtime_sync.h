// The runtime endpoints of the skill runtime: "/orvanta/v1/runtime/sync",
// "/orvanta/v1/runtime/session/invalidate", the start-up sync and the cloud skill
// inventory of health, all on the server's one skill runtime (so syncs share its locks);
// the sync also refreshes the step-list workflow cache on the server's workflow runtime.
// NewServer builds them once and installs the two services.
//   auto skill = NewSkillServices(server, runtime, workflows);
//   services.skills = skill.skills; services.runtime_sync = skill.runtime_sync;
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/skillsync/runtime_routes.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

struct SkillServices {
  std::shared_ptr<SkillRuntimeService> skills;
  std::shared_ptr<RuntimeSyncService> runtime_sync;
};

// s must outlive the services (it owns them).
SkillServices NewSkillServices(Server& s, std::shared_ptr<skillruntime::Runtime> runtime,
                               std::shared_ptr<workflowruntime::Runtime> workflows);

// The runtime sync of s for a requested identity: empty identity fields fall back to the
// configuration. The result is whole also with an error (the first failure of its steps).
// Without the sync service built: "desktop_runtime_sync_unavailable".
std::pair<skillsync::RuntimeSyncResult, base::Status> SyncRuntime(Server& s, const base::Context& ctx,
                                                                  const skillsync::RuntimeSyncRequest& rq);

// The service worker's two skill operations on the server's skill runtime, called by no
// route: the bulk skill sync under the platform identity (the configured instance code,
// or "cloud-workers" when that is blank; entry files and assets included), and one
// managed cloud skill by its code, merged into the platform's execution workspace.
// Outside service-worker mode both fail with "platform_service_worker_required" and an
// empty result; without the sync service built, "desktop_runtime_sync_unavailable".
inline constexpr std::string_view kErrPlatformServiceWorkerRequired = "platform_service_worker_required";
inline constexpr std::string_view kManagedCloudSkillsInstance = "cloud-workers";
[[nodiscard]] skillsync::SyncOutcome SyncManagedCloudSkills(Server& s, const base::Context& ctx);
[[nodiscard]] skillsync::SyncOutcome SyncManagedCloudSkill(Server& s, const base::Context& ctx,
                                                           std::string_view skill_code);

// Revokes the local application adapters, asks every hosted application to drop its
// authorization (failures ignored), drops the skill runtime's authorization files and
// empties the deployment caches; the error of the last two steps.
[[nodiscard]] base::Status InvalidateAuthorization(Server& s, const base::Context& ctx);

}  // namespace veskcore::adapter
