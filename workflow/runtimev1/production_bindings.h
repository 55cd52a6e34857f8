// What a node execution is bound to by its instance: the bounded capability decision, the
// node execution policy of a bounded node, the pinned capability binding, the deployment
// profile and provider policy, the execution release and the application version. Pure
// functions of the instance record; the snapshot check uses the first and the last.
//   auto bounded = workflow::runtimev1::ResolveBoundedCapabilityInvocation(instance);
//   if (!bounded) return bounded.error();   // *bounded: the node uses the bounded contract
#pragma once

#include <cstdint>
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
std::vector<json::Object> ProductionQualityThresholdPins(const InstanceRecord& instance);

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
