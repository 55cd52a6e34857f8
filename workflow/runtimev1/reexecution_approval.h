// Node re-execution approval: the snapshot of an instance paused in front of approvals
// downstream of a node that is to run again, and the records the save and reopen
// operations of Service (reexecution_approval.cpp) compare against it.
//   auto snap = svc.ReexecutionApprovalSnapshot(id, instance_id, "s1");
//   auto st = svc.SaveReexecutionApprovalControl(id, *snap, prior, next, /*reserve=*/true, path);
//   auto st = svc.ReopenRejectedReexecutionApproval(id, *snap, rejected_prior, next, path);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kReexecutionRunNotQuiescent = "node_reexecution_run_not_quiescent";
inline constexpr std::string_view kReexecutionSourceInvalid = "node_reexecution_approval_source_invalid";
inline constexpr std::string_view kReexecutionScopeConflict = "node_reexecution_approval_scope_conflict";
inline constexpr std::string_view kReexecutionCheckpointRequired =
    "node_reexecution_approval_checkpoint_required";
inline constexpr std::string_view kReexecutionExecutionActive = "node_reexecution_approval_execution_active";
inline constexpr std::string_view kReexecutionSnapshotStale = "node_reexecution_approval_snapshot_stale";
inline constexpr std::string_view kReexecutionControlStale = "node_reexecution_approval_control_stale";
// A completed downstream interaction answered by someone other than the instance's user
// (or the coordinator's own automatic actor): never revived on the caller's behalf.
inline constexpr std::string_view kReexecutionActorMismatch = "node_reexecution_approval_actor_mismatch";
inline constexpr std::string_view kReexecutionReopenedEvent =
    "instance.node_reexecution_rejected_approval_reopened";
inline constexpr std::string_view kReexecutionReopenReason = "confirmed_precommit_rejection";
inline constexpr std::string_view kInstanceWaitingApproval = "waiting_approval";
// The actor the coordinator completes automatic interactions with.
inline constexpr std::string_view kAutomaticActor = "workflow:auto";

struct ReexecutionApprovalNode {
  std::string node_id{}, node_run_id{};
  int64_t attempt = 0;
  std::string status{}, dispatch_id{};
  bool operator==(const ReexecutionApprovalNode&) const = default;
  static constexpr auto JsonFields() {
    using R = ReexecutionApprovalNode;
    return base::json::Fields(
        base::json::Field("node_id", &R::node_id), base::json::Field("node_run_id", &R::node_run_id),
        base::json::Field("attempt", &R::attempt), base::json::Field("status", &R::status),
        base::json::Field("dispatch_id", &R::dispatch_id));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionApprovalNode);

struct ReexecutionApprovalInteraction {
  std::string interaction_id{};
  int64_t revision = 0;
  std::string node_id{};
  // The waiting run of a checkpoint's node; empty for a completed interaction.
  std::string node_run_id{};
  bool operator==(const ReexecutionApprovalInteraction&) const = default;
  static constexpr auto JsonFields() {
    using R = ReexecutionApprovalInteraction;
    return base::json::Fields(
        base::json::Field("interaction_id", &R::interaction_id), base::json::Field("revision", &R::revision),
        base::json::Field("node_id", &R::node_id), base::json::Field("node_run_id", &R::node_run_id));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionApprovalInteraction);

// Everything a re-execution relies on: the source's latest run, the latest run of every
// node that ran (by node id), the pending approval checkpoints downstream and the completed
// interactions downstream (both by interaction id).
struct ReexecutionApprovalSnapshot {
  std::string instance_id{}, source_node_id{}, source_node_run_id{}, source_dispatch_id{};
  std::vector<ReexecutionApprovalNode> nodes{};
  std::vector<ReexecutionApprovalInteraction> interactions{};
  std::vector<ReexecutionApprovalInteraction> completed_interactions{};
  bool operator==(const ReexecutionApprovalSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using R = ReexecutionApprovalSnapshot;
    return base::json::Fields(
        base::json::Field("instance_id", &R::instance_id),
        base::json::Field("source_node_id", &R::source_node_id),
        base::json::Field("source_node_run_id", &R::source_node_run_id),
        base::json::Field("source_dispatch_id", &R::source_dispatch_id),
        base::json::Field("nodes", &R::nodes), base::json::Field("interactions", &R::interactions),
        base::json::Field("completed_interactions", &R::completed_interactions, base::json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ReexecutionApprovalSnapshot);

}  // namespace workflow::runtimev1
