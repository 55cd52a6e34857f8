// Design recovery: a failed instance, or one waiting on a user, moves to the corrected
// application design closure the cloud issued, and the latest runs of the nodes it runs
// again are invalidated. The commits are operations of Service (design_recovery.cpp); this
// header holds the records exchanged with the cloud and the codes.
//   workflow::DesignRecoveryReceipt receipt = ...;   // the cloud's answer
//   auto st = svc.CommitDesignRecovery(id, instance_id, "s2", {"s2", "s3"}, receipt, state_path);
//   auto st = svc.CommitWaitingDesignRecovery(id, waiting_receipt, state_path);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "application/creation_experience.h"
#include "base/json/record.h"
#include "workflow/capability_invocation.h"
#include "workflow/definition.h"

namespace workflow {

// The waiting step a recovery replaces: the waiting run, its pending interaction and the
// interaction revision the user saw.
struct WaitingDesignRecoveryTarget {
  std::string node_run_id{}, interaction_id{};
  int64_t interaction_revision = 0;
  bool operator==(const WaitingDesignRecoveryTarget&) const = default;
  static constexpr auto JsonFields() {
    using R = WaitingDesignRecoveryTarget;
    return base::json::Fields(base::json::Field("node_run_id", &R::node_run_id),
                              base::json::Field("interaction_id", &R::interaction_id),
                              base::json::Field("interaction_revision", &R::interaction_revision));
  }
};
BASE_JSON_RECORD_CODEC(WaitingDesignRecoveryTarget);

// What the adapter asks the cloud to recover.
struct DesignRecoveryRequest {
  CapabilityPreparedStartRef prepared_start_ref{};
  std::string workflow_instance_id{}, failed_node_run_id{};
  std::optional<WaitingDesignRecoveryTarget> waiting{};
  application::ApplicationDesignClosureRef expected_closure{};
  // Every field, the prepared start reference's three included.
  bool operator==(const DesignRecoveryRequest& o) const;
  static constexpr auto JsonFields() {
    using R = DesignRecoveryRequest;
    return base::json::Fields(base::json::Field("prepared_start_ref", &R::prepared_start_ref),
                              base::json::Field("workflow_instance_id", &R::workflow_instance_id),
                              base::json::Field("failed_node_run_id", &R::failed_node_run_id),
                              base::json::Field("waiting", &R::waiting, base::json::kOmitEmpty),
                              base::json::Field("expected_closure", &R::expected_closure));
  }
};
BASE_JSON_RECORD_CODEC(DesignRecoveryRequest);

// The cloud's answer: the recovery's id, the request it answers, the closure to move to.
struct DesignRecoveryReceipt {
  std::string recovery_id{};
  DesignRecoveryRequest request{};
  application::ApplicationDesignClosureRef closure{};
  static constexpr auto JsonFields() {
    using R = DesignRecoveryReceipt;
    return base::json::Fields(base::json::Field("recovery_id", &R::recovery_id),
                              base::json::Field("request", &R::request),
                              base::json::Field("closure", &R::closure));
  }
};
BASE_JSON_RECORD_CODEC(DesignRecoveryReceipt);

}  // namespace workflow

namespace workflow::runtimev1 {

inline constexpr std::string_view kInstanceNotFailed = "workflow_instance_not_failed";
inline constexpr std::string_view kDesignRecoveryRequestInvalid = "workflow_design_recovery_request_invalid";
inline constexpr std::string_view kDesignRecoveryScopeMismatch = "workflow_design_recovery_scope_mismatch";
inline constexpr std::string_view kDesignRecoveryStaleAttempt = "workflow_design_recovery_stale_attempt";
inline constexpr std::string_view kRetryAnchorInvalid = "workflow_retry_anchor_invalid";
inline constexpr std::string_view kRetryInvalidated = "workflow_retry_invalidated";
inline constexpr std::string_view kDesignRecoveredEvent = "instance.design_recovered";

inline constexpr std::string_view kDesignRecoveryReceiptInvalid = "workflow_design_recovery_receipt_invalid";
inline constexpr std::string_view kDesignRecoveryConflict = "workflow_design_recovery_conflict";
inline constexpr std::string_view kWaitingDesignRecoveryRequestInvalid =
    "workflow_waiting_design_recovery_request_invalid";
inline constexpr std::string_view kInstanceNotWaiting = "workflow_instance_not_waiting";
inline constexpr std::string_view kDesignRecoveryStaleInteraction =
    "workflow_design_recovery_stale_interaction";
inline constexpr std::string_view kDesignRecoveryPauseMismatch = "workflow_design_recovery_pause_mismatch";
inline constexpr std::string_view kDesignRecoveryExecutionActive =
    "workflow_design_recovery_execution_active";
inline constexpr std::string_view kDesignRecoveryOtherInteractionPending =
    "workflow_design_recovery_other_interaction_pending";
// A waiting interaction that already names an actor other than the caller: it is not the
// caller's step to replace.
inline constexpr std::string_view kDesignRecoveryActorMismatch = "workflow_design_recovery_actor_mismatch";
inline constexpr std::string_view kDesignRecoveryInvalidated = "workflow_design_recovery_invalidated";
inline constexpr std::string_view kDesignRecoveryInvalidatedMessage =
    "Superseded by explicit waiting design recovery";
inline constexpr std::string_view kWaitingDesignRecoveredEvent = "instance.waiting_design_recovered";

inline constexpr std::string_view kInstanceWaitingUser = "waiting_user";
inline constexpr std::string_view kNodeRunInvalidated = "invalidated";

// The node and every node reachable from it along the definition's edges.
std::set<std::string> DownstreamNodes(const Definition& def, std::string_view node_id);

}  // namespace workflow::runtimev1
