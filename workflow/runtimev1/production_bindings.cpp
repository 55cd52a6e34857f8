#include "workflow/runtimev1/production_bindings.h"

#include "base/text.h"

namespace workflow::runtimev1 {

namespace {

std::string ConfigString(const Node& node, std::string_view key) {
  const std::string* s = node.config.FindString(key);
  return s ? *s : std::string();
}

std::string MetadataString(const Definition& def, std::string_view key) {
  const std::string* s = def.metadata.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

}  // namespace

bool HasProtectedPreparedCapabilityFacts(const InstanceRecord& r) {
  if (r.application_design_closure_ref || r.deployment_policy_ref || r.creation_request) return true;
  if (!r.scoped_execution_preferences.empty() || !r.authorized_provider_refs.empty()) return true;
  if (r.domain_operation_preferences && !r.domain_operation_preferences->empty()) return true;
  for (std::string_view s : {r.prepare_id, r.start_request_id, r.desktop_instance_code, r.session_generation,
                             r.authorization_epoch}) {
    if (!base::IsBlank(s)) return true;
  }
  return false;
}

base::Result<bool> ResolveBoundedCapabilityInvocation(const InstanceRecord& r) {
  const std::string schema = base::TrimSpace(r.capability_invocation_schema);
  if (!schema.empty()) {
    if (schema == kCapabilityInvocationSchema) return true;
    return base::Fail(kCapabilityInvocationSchemaUnsupported);
  }
  if (HasProtectedPreparedCapabilityFacts(r)) return base::Fail(kPreparedInvocationSchemaRequired);
  return false;
}

base::Result<WorkflowNodeExecutionPolicy> PreparedNodeExecutionPolicy(const InstanceRecord& r,
                                                                      const Node& node) {
  if (!r.deployment_policy_ref) return base::Fail(kNodeExecutionPolicyRequired);
  const std::string capability = base::TrimSpace(ConfigString(node, "capability_ref"));
  const std::string operation = base::TrimSpace(ConfigString(node, "operation"));
  for (const PreparedWorkflowNodeExecutionPolicy& p : r.node_execution_policies) {
    if (p.workflow_node_id != node.id) continue;
    if (p.capability_code != capability || p.operation_code != operation) {
      return base::Fail(kNodeExecutionPolicyMismatch);
    }
    return WorkflowNodeExecutionPolicy{.schema = std::string(kNodeExecutionPolicySchema),
                                       .deployment_policy_ref = *r.deployment_policy_ref,
                                       .target_class = p.target_class};
  }
  return base::Fail(kNodeExecutionPolicyNotFound);
}

base::Result<std::optional<ProductionCapabilityBinding>> ProductionCapabilityBindingForNode(
    const InstanceRecord& r, const Node& node) {
  if (node.type != "capability") return std::optional<ProductionCapabilityBinding>();
  const std::string capability = base::TrimSpace(ConfigString(node, "capability_ref"));
  if (capability.empty()) return base::Fail(kCapabilityIdentityRequired);
  const std::vector<ProductionCapabilityBinding>* candidates = nullptr;
  if (r.execution_policy) {
    candidates = &r.execution_policy->selected_capability_bindings;
  } else if (r.production_context) {
    candidates = &r.production_context->binding.selected_capability_bindings;
  } else {
    return std::optional<ProductionCapabilityBinding>();
  }
  for (const ProductionCapabilityBinding& b : *candidates) {
    if (b.capability_code == capability) return std::optional<ProductionCapabilityBinding>(b);
  }
  return base::Fail(std::string(kCapabilityBindingMissing) + ":" + capability);
}

std::optional<WorkflowExecutionReleasePin> WorkflowExecutionReleasePinOf(const InstanceRecord& r) {
  if (r.execution_policy && r.execution_policy->execution_release)
    return r.execution_policy->execution_release;
  return std::nullopt;
}

std::string WorkflowExecutionReleaseInstanceCode(const InstanceRecord& r) {
  if (!WorkflowExecutionReleasePinOf(r) || r.definition.metadata.empty()) return {};
  return MetadataString(r.definition, kMetadataInstallationInstanceCode);
}

std::vector<json::Object> ProductionQualityThresholdPins(const InstanceRecord& r) {
  if (!r.production_context) return {};
  return r.production_context->threshold_profile_pins;
}

std::string ProductionPolicyHash(const InstanceRecord& r) {
  if (r.execution_policy) return r.execution_policy->provider_policy_hash;
  if (r.production_context) return r.production_context->binding.provider_policy_hash;
  return {};
}

std::string ProductionDeploymentProfileID(const InstanceRecord& r) {
  if (r.execution_policy) return r.execution_policy->deployment_profile_id;
  if (r.production_context) return r.production_context->binding.deployment_profile_id;
  return {};
}

int64_t ProductionDeploymentProfileVersion(const InstanceRecord& r) {
  if (r.execution_policy) return r.execution_policy->deployment_profile_version;
  if (r.production_context) return r.production_context->binding.deployment_profile_version;
  return 0;
}

std::vector<ProductionCapabilityBinding> ProductionCapabilityBindings(const InstanceRecord& r) {
  if (r.execution_policy) return r.execution_policy->selected_capability_bindings;
  if (r.production_context) return r.production_context->binding.selected_capability_bindings;
  return {};
}

std::string WorkflowApplicationVersion(const InstanceRecord& r) {
  if (r.execution_policy) {
    std::string v = base::TrimSpace(r.execution_policy->application_version);
    if (!v.empty()) return v;
  }
  return ApplicationPackageVersion(r.definition);
}

std::string ApplicationPackageVersion(const Definition& def) {
  std::string v = MetadataString(def, kMetadataPackageVersion);
  if (!v.empty()) return v;
  return MetadataString(def, "application_version");
}

}  // namespace workflow::runtimev1
