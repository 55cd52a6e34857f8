// The node executor the coordinator calls for skill, capability and harness_task nodes.
// coreWorkflowNodeExecutor decides per node between this desktop and the cloud: capability
// nodes that resolve to a desktop-local plan run through a local application adapter or the
// skill chain (coding agent, application runtime, Python skill runtime); every other node
// goes to executeRemote. NullNodeExecutor is the host's stand-in before composition.
//   host->SetNodeExecutor(std::make_unique<coreWorkflowNodeExecutor>(server.get()));
//   auto outcome = host->nodeExecutor().Execute(ctx, request);   // outcome.error: the failure
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kErrNodeExecutorRequired = "workflow_node_executor_required";
inline constexpr std::string_view kErrWorkflowServerRequired = "workflow_server_required";
inline constexpr std::string_view kErrNodeExecutionPolicyMismatch = "workflow_node_execution_policy_mismatch";
inline constexpr std::string_view kErrCapabilityProviderUnavailable = "capability_provider_unavailable";
inline constexpr std::string_view kErrProviderPolicySnapshotMismatch = "provider_policy_snapshot_mismatch";
inline constexpr std::string_view kErrProductionCapabilityBindingMismatch =
    "production_capability_binding_mismatch";
inline constexpr std::string_view kErrWorkflowSkillRefInvalid = "workflow_skill_ref_invalid";
inline constexpr std::string_view kErrQualityExecutionBindingFailed =
    "workflow_quality_execution_binding_failed";
inline constexpr std::string_view kErrLocalArtifactHydrationFailed =
    "workflow_local_artifact_hydration_failed";
inline constexpr std::string_view kErrLocalAIInvocationReceiptFailed = "local_ai_invocation_receipt_failed";
inline constexpr std::string_view kErrLocalArtifactPublicationFailed =
    "workflow_local_artifact_publication_failed";
inline constexpr std::string_view kErrLocalSkillFailed = "local_skill_failed";
inline constexpr std::string_view kErrCodingApplicationMismatch = "coding_application_mismatch";

inline constexpr std::string_view kExecutionReceiptKey = "_execution_receipt";
inline constexpr std::string_view kAIInvocationReceiptKey = "_ai_invocation_receipt";
inline constexpr std::string_view kLocalDomainCode = "desktop.local";

// Every call fails the node with "workflow_node_executor_required", as an absent executor.
class NullNodeExecutor final : public workflow::runtimev1::NodeExecutor {
 public:
  workflow::runtimev1::NodeExecutionOutcome Execute(
      const base::Context& ctx, workflow::runtimev1::NodeExecutionRequest request) override;
};

// The desktop's node executor. Keeps no state between calls; server may be null (every
// call then fails with "workflow_server_required") and must outlive the executor.
class coreWorkflowNodeExecutor final : public workflow::runtimev1::NodeExecutor {
 public:
  explicit coreWorkflowNodeExecutor(Server* server) : server_(server) {}

  // workflow::runtimev1::NodeExecutor: ctx is the attempt's; it bounds every local executor,
  // the hydration and the publication, so a cancelled instance stops its running skill.
  workflow::runtimev1::NodeExecutionOutcome Execute(
      const base::Context& ctx, workflow::runtimev1::NodeExecutionRequest request) override;

 private:
  Server* server_;
};

// Where a node goes, decided from the request alone (before any resolution).
enum class NodeRoute {
  kRemote,           // the cloud path, with the whole request
  kLocalElseRemote,  // local resolution; the cloud when it fails
  kLocalOnly,        // local resolution; "capability_provider_unavailable:<ref>" when it fails
};

// The route of a node, or "workflow_node_execution_policy_invalid" for a prepared
// capability node whose node policy is missing or does not match the request. An unprepared
// node pinned to a "local_process" provider stays local only.
[[nodiscard]] base::Result<NodeRoute> workflowNodeRoute(const workflow::runtimev1::NodeExecutionRequest& rq);

// Checks a resolved local plan against the request's pinned production binding (ok when the
// request carries none): the provider policy hash, then capability, provider, provider type
// and execution target, byte for byte.
[[nodiscard]] base::Status validatePinnedLocalPlan(const workflow::runtimev1::NodeExecutionRequest& rq,
                                                   const capabilityrouter::ExecutionPlan& plan);

// The dispatch id of an attempt: the existing one trimmed when not blank, else
// "<instance>.<node>.<attempt>".
std::string workflowNodeDispatchID(const workflow::runtimev1::NodeExecutionRequest& rq);

}  // namespace veskcore::adapter
