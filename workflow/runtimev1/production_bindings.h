// What a node execution is bound to by its instance: the bounded capability decision, the
// node execution policy of a bounded node, the pinned capability binding, the deployment
// profile and provider policy, the execution release and the application version. Pure
// functions of the instance record; the snapshot check uses the first and the last.
//   auto bounded = workflow::runtimev1::ResolveBoundedCapabilityInvocation(instance);
//   if (!bounded) return bounded.error();   // *bounded: the node uses the bounded contract
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/runtimev1/instance.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kCapabilityInvocationSchemaUnsupported =
    "capability_invocation_schema_unsupported";
inline constexpr std::string_view kPreparedInvocationSchemaRequired =
    "prepared_capability_invocation_schema_required";
inline constexpr std::string_view kNodeExecutionPolicyRequired = "workflow_node_execution_policy_required";
inline constexpr std::string_view kNodeExecutionPolicyNotFound = "workflow_node_execution_policy_not_found";
inline constexpr std::string_view kNodeExecutionPolicyMismatch = "workflow_node_execution_policy_mismatch";
inline constexpr std::string_view kNodeExecutionPolicySchema = "tessiva.workflow_node_execution_policy.v1";
inline constexpr std::string_view kCapabilityIdentityRequired = "production_capability_identity_required";
inline constexpr std::string_view kCapabilityBindingMissing = "production_capability_binding_missing";
inline constexpr std::string_view kManifestSectionsInvalid = "production_manifest_sections_invalid";
inline constexpr std::string_view kManifestContextRequired = "production_manifest_context_required";
inline constexpr std::string_view kMethodStageBindingMissing =
    "video_production_method_stage_binding_missing";
inline constexpr std::string_view kRepairActivePlanInvalid = "video_quality_repair_active_plan_invalid";
inline constexpr std::string_view kRepairV3ContextRequired = "video_quality_repair_v3_context_required";
inline constexpr std::string_view kRepairGateNotPassed = "video_quality_repair_gate_not_passed";
inline constexpr std::string_view kRepairGateNotCompleted = "video_quality_repair_gate_not_completed";
inline constexpr std::string_view kGovernanceBindingMetadataKey = "video_governance_runtime_binding";
inline constexpr std::string_view kQualityRepairInputKey = "_quality_repair";

// What the coordinator reads of a quality gate's structured review: the report's content
// hash and decision and, for a failure, the issues' content hashes in validator order.
struct QualityGateReview {
  std::string report_hash{}, decision{};
  std::vector<std::string> issue_hashes{};
};
// What the coordinator reads of a governance review.
struct GovernanceReviewVerdict {
  std::string decision{}, summary{};
};

// The video contracts a node execution's bindings come from: slices of the method, the governance binding of
// a definition, repair plans and quality-gate results. The records are handed over in their JSON form. The
// unavailable form refuses with "production_video_contracts_unavailable".
class NodeVideoServices {
 public:
  virtual ~NodeVideoServices() = default;
  [[nodiscard]] virtual base::Result<base::json::Object> SliceManifest(
      const base::json::Object& manifest, const std::vector<std::string>& sections) const = 0;
  [[nodiscard]] virtual base::Result<base::json::Object> SliceMethod(const base::json::Object& snapshot,
                                                                     std::string_view stage) const = 0;
  // Called only when the definition's metadata holds a binding.
  [[nodiscard]] virtual base::Result<base::json::Object> GovernanceBindingFromDefinition(
      const Definition& def) const = 0;
  [[nodiscard]] virtual base::Status ValidateRepairPlan(const base::json::Object& plan) const = 0;
  // The plan's recheck gates followed by its regression gate refs.
  virtual std::vector<std::string> RepairPlanGates(const base::json::Object& plan) const = 0;
  // The profile's quality gate bindings as (gate code, node id), in order.
  virtual std::vector<std::pair<std::string, std::string>> QualityGateNodes(
      const base::json::Object& profile) const = 0;
  [[nodiscard]] virtual base::Status DecodeAndValidateQualityGatePass(
      const base::json::Object& output, const Node& node, const ProductionRunContext& context) const = 0;

  // The quality gate readers of node results; these refuse unless overridden.
  [[nodiscard]] virtual base::Result<base::json::Object> CompileQualityGateOutput(
      const Definition& def, const Node& node, const ProductionRunContext& context,
      const base::json::Object& raw, std::string_view dispatch_id, const base::Timestamp& evaluated_at) const;
  [[nodiscard]] virtual base::Result<QualityGateReview> QualityGatePassReview(
      const base::json::Object& output, const Node& node, const ProductionRunContext& context) const;
  [[nodiscard]] virtual base::Result<QualityGateReview> QualityGateHumanReview(
      const base::json::Object& output, const Node& node, const ProductionRunContext& context) const;
  [[nodiscard]] virtual base::Result<QualityGateReview> QualityGateFailureReview(
      const base::json::Object& output, const Node& node, const ProductionRunContext& context) const;
  [[nodiscard]] virtual base::Result<GovernanceReviewVerdict> GovernanceReview(
      const base::json::Object& output, const VideoProductionManifest& manifest,
      std::string_view stage) const;
};

const NodeVideoServices& UnavailableNodeVideoServices();

// The bindings of an executor node that is not bounded, in the order node execution
// derives them; the first error stops the derivation. A digest error comes wrapped in
// "workflow_input_content_hash_failed" or "workflow_node_input_content_hash_failed".
struct NodeProductionBindings {
  std::optional<VideoProductionManifestSlice> manifest_slice{};
  std::optional<ProductionCapabilityBinding> capability_binding{};
  std::optional<base::json::Object> method_slice{};
  std::optional<base::json::Object> governance_binding{};
  std::optional<WorkflowExecutionReleasePin> execution_release{};
  std::string release_instance_code{};
  std::vector<base::json::Object> quality_threshold_pins{};
  std::string workflow_input_hash{}, node_input_hash{};
};

// "skill", "capability" and "harness_task".
bool IsExecutorNode(const Node& node);

[[nodiscard]] base::Result<std::optional<VideoProductionManifestSlice>> ProductionManifestSliceForNode(
    const InstanceRecord& instance, const Node& node);
[[nodiscard]] base::Result<std::optional<base::json::Object>> ProductionMethodSliceForNode(
    const InstanceRecord& instance, const Node& node, const NodeVideoServices& video);
// The digest of the instance input that every such node carries ("sha256:..."), a failure
// wrapped in "workflow_input_content_hash_failed".
[[nodiscard]] base::Result<std::string> WorkflowInputContentHash(const InstanceRecord& instance);
// workflow_input_hash: WorkflowInputContentHash of the same instance when the caller holds
// it (a run digests its copy's input once); derived here when null.
[[nodiscard]] base::Result<NodeProductionBindings> DeriveNodeProductionBindings(
    const InstanceRecord& instance, const Node& node, const std::optional<base::json::Object>& resolved_input,
    const NodeVideoServices& video, const base::Result<std::string>* workflow_input_hash = nullptr);

// The instance input's "_quality_repair" plan when it holds one that validates.
std::optional<base::json::Object> ActiveVideoRepairPlan(const InstanceRecord& instance,
                                                        const NodeVideoServices& video);
// Every recheck and regression gate of the active plan passed on its bound node's latest run.
[[nodiscard]] base::Status ValidateCompletedVideoRepair(const InstanceRecord& instance,
                                                        const std::map<std::string, NodeRun>& latest_runs,
                                                        const NodeVideoServices& video);

// true: the bounded core-cloud capability contract applies; an unknown schema, or prepared
// facts without a schema, is an error.
[[nodiscard]] base::Result<bool> ResolveBoundedCapabilityInvocation(const InstanceRecord& instance);
bool HasProtectedPreparedCapabilityFacts(const InstanceRecord& instance);

// The policy of a bounded capability node from the first entry for its id.
[[nodiscard]] base::Result<WorkflowNodeExecutionPolicy> PreparedNodeExecutionPolicy(
    const InstanceRecord& instance, const Node& node);

// For "capability" nodes: the binding of the node's capability_ref from the pin, else from
// the run binding; none for other nodes or without pin and context.
[[nodiscard]] base::Result<std::optional<ProductionCapabilityBinding>> ProductionCapabilityBindingForNode(
    const InstanceRecord& instance, const Node& node);

std::optional<WorkflowExecutionReleasePin> WorkflowExecutionReleasePinOf(const InstanceRecord& instance);
std::string WorkflowExecutionReleaseInstanceCode(const InstanceRecord& instance);
std::vector<base::json::Object> ProductionQualityThresholdPins(const InstanceRecord& instance);

// A present pin always wins, even with an empty field; else the run binding; else empty.
std::string ProductionPolicyHash(const InstanceRecord& instance);
std::string ProductionDeploymentProfileID(const InstanceRecord& instance);
int64_t ProductionDeploymentProfileVersion(const InstanceRecord& instance);
std::vector<ProductionCapabilityBinding> ProductionCapabilityBindings(const InstanceRecord& instance);

// The pin's trimmed application version when set, else the definition's package version.
std::string WorkflowApplicationVersion(const InstanceRecord& instance);
// The first non-blank trimmed string of the metadata keys "application_package_version"
// and "application_version".
std::string ApplicationPackageVersion(const Definition& def);

}  // namespace workflow::runtimev1
