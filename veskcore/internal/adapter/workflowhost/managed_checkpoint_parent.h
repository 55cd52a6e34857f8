// The parent validators of managed execution checkpoints: a skill run holding a checkpoint
// grant stays alive only while the workflow node that granted it is active. NewServer
// installs both into the skill runtime, which asks them when the checkpoint is resolved
// and every 500 ms while the skill runs, and cancels the run on the first error.
//   skills->SetCheckpointParentValidator([s](auto&&... a) {
//     return managedCheckpointParentActive(*s, a...); });
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloudcontracts/executioncheckpoint/grant.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kErrCheckpointParentMismatch = "execution_checkpoint_parent_mismatch";
inline constexpr std::string_view kErrCheckpointParentInactive = "execution_checkpoint_parent_inactive";
inline constexpr std::string_view kErrCheckpointParentDispatchMismatch =
    "execution_checkpoint_parent_dispatch_mismatch";
inline constexpr std::string_view kErrCheckpointReexecutionParentInactive =
    "execution_checkpoint_reexecution_parent_inactive";

// Ok while the instance is queued, running or waiting_external (or failed under formal
// recovery) and the latest run of some node carries the governed invocation as its dispatch
// and is waiting, queued, running or waiting_external (or failed under formal recovery).
// Reads the engine only; takes no lock of its own.
[[nodiscard]] base::Status managedCheckpointParentActive(
    Server& s, const base::Context& ctx, const std::string& enterprise_code, const std::string& user_id,
    const std::string& application_id, const std::string& workflow_instance_id,
    const std::string& governed_invocation_id, bool formal_recovery);

// Ok while the grant's re-execution is the instance's prepared intent, reusing the
// checkpoint, in a phase whose target run is the one the grant names. A cancelled context
// returns its error; every other refusal is "execution_checkpoint_reexecution_parent_inactive".
[[nodiscard]] base::Status managedCheckpointReexecutionParentActive(
    Server& s, const base::Context& ctx, const cloudcontracts::executioncheckpoint::Grant& grant);

}  // namespace veskcore::adapter
