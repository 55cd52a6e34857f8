/*
 * Reads an instance record and one of its nodes to work out what the node's execution is tied to.
 * DeriveNodeProductionBindings is the centre: it calls the manifest, capability and method helpers
 * in turn, adds the governance binding and release facts, then digests the inputs. Where a value
 * can come from both the execution policy and the production context, the policy is consulted
 * first. Video contract work goes through the NodeVideoServices the caller passes in, and failures
 * come back as coded errors. ValidateCompletedVideoRepair uses the same services to check a
 * repair's gates against the latest node runs.
 */
#include "workflow/runtimev1/production_bindings.h"

#include "base/text.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

// A missing key gives an empty string, so callers need a single emptiness test. The text is
// returned untrimmed; callers here trim it themselves.
std::string ConfigString(const Node& node, std::string_view key) {
  const std::string* s = node.config.FindString(key);
  return s ? *s : std::string();
}

// Unlike ConfigString this trims, so a blank value looks the same to callers as an absent one.
std::string MetadataString(const Definition& def, std::string_view key) {
  const std::string* s = def.metadata.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

class UnavailableNodeVideo final : public NodeVideoServices {
 public:
  base::Result<json::Object> SliceManifest(const json::Object&,
                                           const std::vector<std::string>&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Result<json::Object> SliceMethod(const json::Object&, std::string_view) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Result<json::Object> GovernanceBindingFromDefinition(const Definition&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateRepairPlan(const json::Object&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  // The two list methods have no way to report an error, so they answer with empty lists.
  // ValidateCompletedVideoRepair reaches them only after ValidateRepairPlan has succeeded, which
  // it never does here, so an empty gate list cannot turn into a passed repair.
  std::vector<std::string> RepairPlanGates(const json::Object&) const override { return {}; }
  std::vector<std::pair<std::string, std::string>> QualityGateNodes(const json::Object&) const override {
    return {};
  }
  base::Status DecodeAndValidateQualityGatePass(const json::Object&, const Node&,
                                                const ProductionRunContext&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
};

// True also guarantees that production_context is set, which ProductionMethodSliceForNode relies
// on when it dereferences the context without another check.
bool IsV2OrV3(const InstanceRecord& r) {
  return r.production_context && (r.production_context->schema == kProductionRunContextSchemaV2 ||
                                  r.production_context->schema == kProductionRunContextSchemaV3);
}

}  // namespace

// This reader and the four after it have bodies, unlike the pure virtual methods, so an
// implementation that needs only slices and repair checks can leave them out and still be
// instantiated.
base::Result<json::Object> NodeVideoServices::CompileQualityGateOutput(const Definition&, const Node&,
                                                                       const ProductionRunContext&,
                                                                       const json::Object&, std::string_view,
                                                                       const base::Timestamp&) const {
  return base::Fail(kVideoContractsUnavailable);
}
base::Result<QualityGateReview> NodeVideoServices::QualityGatePassReview(const json::Object&, const Node&,
                                                                         const ProductionRunContext&) const {
  return base::Fail(kVideoContractsUnavailable);
}
base::Result<QualityGateReview> NodeVideoServices::QualityGateHumanReview(const json::Object&, const Node&,
                                                                          const ProductionRunContext&) const {
  return base::Fail(kVideoContractsUnavailable);
}
base::Result<QualityGateReview> NodeVideoServices::QualityGateFailureReview(
    const json::Object&, const Node&, const ProductionRunContext&) const {
  return base::Fail(kVideoContractsUnavailable);
}
base::Result<GovernanceReviewVerdict> NodeVideoServices::GovernanceReview(const json::Object&,
                                                                          const VideoProductionManifest&,
                                                                          std::string_view) const {
  return base::Fail(kVideoContractsUnavailable);
}

// The object is built on the first call and lives until the program ends, so the reference may be
// kept. It has no fields, so callers can share it.
const NodeVideoServices& UnavailableNodeVideoServices() {
  static const UnavailableNodeVideo unavailable;
  return unavailable;
}

// The comparison is exact, with no trimming or case folding. ProductionMethodSliceForNode uses it
// to exempt other nodes, such as "end", from needing a method stage.
bool IsExecutorNode(const Node& node) {
  return node.type == "skill" || node.type == "capability" || node.type == "harness_task";
}

// An absent "manifest_sections" is a success without a slice, while a key that is present must
// hold an array of strings. An explicit JSON null is therefore an error, not the same as leaving
// the key out.
base::Result<std::optional<VideoProductionManifestSlice>> ProductionManifestSliceForNode(
    const InstanceRecord& r, const Node& node) {
  const json::Value* value = node.config.Find("manifest_sections");
  if (!value) return std::optional<VideoProductionManifestSlice>();
  const json::Array* list = value->IfArray();
  if (!list) return base::Fail(kManifestSectionsInvalid);
  std::vector<std::string> sections;
  for (const json::Value& v : *list) {
    if (!v.IsString()) return base::Fail(kManifestSectionsInvalid);
    sections.push_back(v.AsString());
  }
  // Checked after the list, so a malformed list is reported as such even when the context is
  // missing too: ["creative_intent", 3] gives the sections error, ["creative_intent"] the context
  // error.
  if (!r.production_context) return base::Fail(kManifestContextRequired);
  auto slice = SliceVideoProductionManifest(r.production_context->manifest, sections);
  if (!slice) return base::Fail(slice.error());
  return std::optional<VideoProductionManifestSlice>(std::move(*slice));
}

// Success without a slice means the node needs none: the context is absent or of another schema,
// or the node is not an executor. Once a slice is needed, a missing snapshot or stage is an error.
base::Result<std::optional<json::Object>> ProductionMethodSliceForNode(const InstanceRecord& r,
                                                                       const Node& node,
                                                                       const NodeVideoServices& video) {
  if (!IsV2OrV3(r) || !IsExecutorNode(node)) return std::optional<json::Object>();
  if (!r.production_context->method_snapshot) return base::Fail(kContextMethodRequired);
  const std::string stage = base::TrimSpace(ConfigString(node, "method_stage_code"));
  // The node id is appended so the error names the node to correct, for example
  // "video_production_method_stage_binding_missing:s1".
  if (stage.empty()) return base::Fail(std::string(kMethodStageBindingMissing) + ":" + node.id);
  auto slice = video.SliceMethod(*r.production_context->method_snapshot, stage);
  if (!slice) return base::Fail(slice.error());
  return std::optional<json::Object>(std::move(*slice));
}

base::Result<std::string> WorkflowInputContentHash(const InstanceRecord& r) {
  // An instance without input digests the JSON null value.
  auto input_hash =
      r.input.empty() ? DigestGovernedCapabilityValue(json::Value()) : DigestGovernedCapabilityValue(r.input);
  if (!input_hash) return base::Fail("workflow_input_content_hash_failed", input_hash.error());
  return input_hash;
}

// A failing step returns at once and the partly filled result is dropped, so callers never see
// incomplete bindings. Reordering the steps changes which error is reported when several would
// fail.
base::Result<NodeProductionBindings> DeriveNodeProductionBindings(
    const InstanceRecord& r, const Node& node, const std::optional<json::Object>& resolved_input,
    const NodeVideoServices& video, const base::Result<std::string>* workflow_input_hash) {
  NodeProductionBindings out;
  auto manifest = ProductionManifestSliceForNode(r, node);
  if (!manifest) return base::Fail(manifest.error());
  out.manifest_slice = std::move(*manifest);
  auto capability = ProductionCapabilityBindingForNode(r, node);
  if (!capability) return base::Fail(capability.error());
  out.capability_binding = std::move(*capability);
  auto method = ProductionMethodSliceForNode(r, node, video);
  if (!method) return base::Fail(method.error());
  out.method_slice = std::move(*method);
  const json::Value* binding = r.definition.metadata.Find(kGovernanceBindingMetadataKey);
  // A null binding counts as no binding, so the video services are not asked and need not be
  // available for definitions without governance.
  if (binding && !binding->IsNull()) {
    auto governance = video.GovernanceBindingFromDefinition(r.definition);
    if (!governance) return base::Fail(governance.error());
    out.governance_binding = std::move(*governance);
  }
  out.execution_release = WorkflowExecutionReleasePinOf(r);
  out.release_instance_code = WorkflowExecutionReleaseInstanceCode(r);
  out.quality_threshold_pins = ProductionQualityThresholdPins(r);
  // A digest the caller already holds may itself be a failure. Its error is passed on as it
  // stands, because WorkflowInputContentHash has already wrapped it.
  if (workflow_input_hash == nullptr) {
    auto input_hash = WorkflowInputContentHash(r);
    if (!input_hash) return base::Fail(input_hash.error());
    out.workflow_input_hash = std::move(*input_hash);
  } else {
    if (!*workflow_input_hash) return base::Fail(workflow_input_hash->error());
    out.workflow_input_hash = **workflow_input_hash;
  }
  // Only governed or released nodes get a node input digest; for others node_input_hash stays
  // empty. This must follow the steps above, since it digests the manifest slice, method slice and
  // threshold pins they filled in.
  if (out.governance_binding || out.execution_release) {
    auto node_hash = DigestCoreGovernedCapabilitySourceInput(resolved_input, out.manifest_slice,
                                                             out.method_slice, out.quality_threshold_pins);
    if (!node_hash) return base::Fail("workflow_node_input_content_hash_failed", node_hash.error());
    out.node_input_hash = std::move(*node_hash);
  }
  return out;
}

// Three cases end in nullopt: no repair object, no plan object inside it, and a plan that fails
// validation. A caller that must tell them apart has to look at the input itself.
std::optional<json::Object> ActiveVideoRepairPlan(const InstanceRecord& r, const NodeVideoServices& video) {
  const json::Object* repair = r.input.FindObject(kQualityRepairInputKey);
  if (!repair) return std::nullopt;
  const json::Object* plan = repair->FindObject("plan");
  if (!plan || !video.ValidateRepairPlan(*plan)) return std::nullopt;
  return *plan;
}

base::Status ValidateCompletedVideoRepair(const InstanceRecord& r,
                                          const std::map<std::string, NodeRun>& latest_runs,
                                          const NodeVideoServices& video) {
  const std::optional<json::Object> plan = ActiveVideoRepairPlan(r, video);
  if (!plan) {
    // The key is there but yielded no usable plan, so completion is refused. Without this test a
    // broken repair request would look like an instance that never asked for one.
    if (r.input.Contains(kQualityRepairInputKey)) return base::Fail(kRepairActivePlanInvalid);
    return {};
  }
  // Both the context and its profile are dereferenced below, so this check has to come first.
  if (!r.production_context || r.production_context->schema != kProductionRunContextSchemaV3 ||
      !r.production_context->compatibility_profile) {
    return base::Fail(kRepairV3ContextRequired);
  }
  // If a gate is listed twice in the profile, the later binding replaces the earlier one.
  std::map<std::string, std::string> gate_nodes;
  for (auto& [gate, node_id] : video.QualityGateNodes(*r.production_context->compatibility_profile)) {
    gate_nodes[gate] = node_id;
  }
  // The map holds pointers into the instance's own node list, so it is valid only while that list
  // is unchanged, which the const reference keeps true for this call. A repeated id resolves to
  // its last node.
  std::map<std::string, const Node*> nodes;
  if (r.definition.nodes) {
    for (const Node& n : *r.definition.nodes) nodes[n.id] = &n;
  }
  // Gates are checked in plan order and the first one that fails decides the error. A valid plan
  // that lists no gates passes.
  for (const std::string& gate : video.RepairPlanGates(*plan)) {
    auto bound = gate_nodes.find(gate);
    const std::string node_id = bound == gate_nodes.end() ? std::string() : bound->second;
    auto run = latest_runs.find(node_id);
    auto node = nodes.find(node_id);
    // A gate without a binding has an empty node id. Testing for that explicitly keeps it from
    // matching a run or node stored under an empty id.
    if (node_id.empty() || run == latest_runs.end() || node == nodes.end() ||
        run->second.status != "succeeded") {
      return base::Fail(std::string(kRepairGateNotCompleted) + ":" + gate);
    }
    if (auto st =
            video.DecodeAndValidateQualityGatePass(run->second.output, *node->second, *r.production_context);
        !st) {
      return base::Fail(std::string(kRepairGateNotPassed) + ":" + gate, st.error());
    }
  }
  return {};
}

// One fact is enough. The optional fields on the first line count by presence alone, whereas lists
// must be non-empty and text must be more than blanks, so a session_generation of " " does not
// count.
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

// A non-blank schema settles the answer without looking at the prepared facts, so an unknown one
// such as "x" fails even on a plain instance. False is returned only when there is neither a
// schema nor such a fact.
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
    // The first entry for the node decides, so a mismatch ends the search even if a matching entry
    // follows. The node's values were trimmed above; the entry's codes are compared as stored.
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
  // The source is chosen by presence, not by content. A policy with an empty list therefore ends
  // in the missing-binding error below, even if the production context holds a match.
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

// The installation's instance code is given only together with a pinned release; without one the
// result is empty even when the metadata has the code.
std::string WorkflowExecutionReleaseInstanceCode(const InstanceRecord& r) {
  if (!WorkflowExecutionReleasePinOf(r) || r.definition.metadata.empty()) return {};
  return MetadataString(r.definition, kMetadataInstallationInstanceCode);
}

// These come from the production context alone; the execution policy is not consulted.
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

// Zero means neither source is present, but a stored version of 0 reads the same.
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

// Here a blank policy value does fall through, unlike in the four functions above: "  " in the
// policy and " 3.1 " in the metadata give "3.1".
std::string WorkflowApplicationVersion(const InstanceRecord& r) {
  if (r.execution_policy) {
    std::string v = base::TrimSpace(r.execution_policy->application_version);
    if (!v.empty()) return v;
  }
  return ApplicationPackageVersion(r.definition);
}

// A value that is not a string is skipped like a blank one: package version 7 with application
// version " 2.0 " gives "2.0".
std::string ApplicationPackageVersion(const Definition& def) {
  std::string v = MetadataString(def, kMetadataPackageVersion);
  if (!v.empty()) return v;
  return MetadataString(def, "application_version");
}

}  // namespace workflow::runtimev1
