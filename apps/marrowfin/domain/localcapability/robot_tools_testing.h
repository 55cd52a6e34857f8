// Test helpers for the robot tools: the dispatch every tool test sends as user "u1" of
// enterprise "ent", and a definition installed for that user as published and authorised
// at one fixed time.
//   auto r = ExecuteWithAuthoringServices(ctx, testing::ToolDispatch("software_robot_execute", args), ...);
//   ASSERT_TRUE(testing::InstallDefinition(*store, def, {.application_version = "1.0.0"}));
#pragma once

#include <cstdint>
#include <string>

#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "software_robot/model.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace apps::marrowfin::domain::localcapability::testing {

inline veskcore::skill::Dispatch ToolDispatch(std::string tool, base::json::Object args,
                                              std::string dispatch_id = "d-1") {
  return {.user_id = "u1",
          .enterprise_code = "ent",
          .task_id = "task-1",
          .tool_name = std::move(tool),
          .arguments = std::move(args),
          .dispatch_id = std::move(dispatch_id)};
}

// The application and workflow an installed definition is bound to.
struct InstallBinding {
  std::string application_version = "local";
  int64_t workflow_version = 1;
  std::string workflow_content_hash = "local";
  std::string provider_policy_hash = "local";
};

inline base::Result<softwarerobotstore::InstallReceipt> InstallDefinition(
    softwarerobotstore::Store& store, const software_robot::Definition& def,
    const InstallBinding& binding = {}) {
  namespace sr = software_robot;
  const base::Timestamp now = base::Timestamp::FromUnix(1767225600, 0, 0);
  return store.Install(sr::DefinitionSyncEnvelope{.schema = std::string(sr::kSyncEnvelopeSchema),
                                                  .enterprise_code = "ent",
                                                  .owner_user_id = "u1",
                                                  .application_id = std::string(sr::kApplicationID),
                                                  .application_version = binding.application_version,
                                                  .workflow_id = std::string(sr::kWorkflowID),
                                                  .workflow_version = binding.workflow_version,
                                                  .workflow_content_hash = binding.workflow_content_hash,
                                                  .provider_policy_hash = binding.provider_policy_hash,
                                                  .definition = def,
                                                  .published_at = now,
                                                  .authorized_at = now},
                       now);
}

}  // namespace apps::marrowfin::domain::localcapability::testing
