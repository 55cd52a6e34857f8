#include "workflow/runtimev1/production_bindings.h"

#include <gtest/gtest.h>

#include "workflow/contenthash.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using workflow::testing::Code;

// Values are stored exactly as given, blanks included, so tests can pass padded text to show that
// the lookups trim it.
Node CapabilityNode(const std::string& id, const std::string& capability, const std::string& operation) {
  Node n{.id = id, .type = "capability"};
  n.config.Set("capability_ref", capability);
  n.config.Set("operation", operation);
  return n;
}

// Walks one instance through the outcomes: no schema and no facts, a fact without a schema, the
// known schema, and an unknown one.
TEST(BoundedCapabilityInvocation, SchemaAndPreparedFacts) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  EXPECT_EQ(*ResolveBoundedCapabilityInvocation(r), false);
  r.session_generation = "3";
  EXPECT_EQ(Code(ResolveBoundedCapabilityInvocation(r)), "prepared_capability_invocation_schema_required");
  // Blanking the generation removes the only fact that counted. The three fields set next are
  // deliberately ones the check does not read, so the result has to be false.
  r.session_generation = " ";
  r.design_recovery_id = "dr-1";
  r.application_prepare_action = "application.workflow.start";
  r.harness_project = HarnessProjectRef{};
  EXPECT_FALSE(HasProtectedPreparedCapabilityFacts(r));
  // The surrounding blanks show that the schema is trimmed before it is compared.
  r.capability_invocation_schema = " tessiva.core_cloud_capability_invocation.v1 ";
  EXPECT_EQ(*ResolveBoundedCapabilityInvocation(r), true);
  r.capability_invocation_schema = "x";
  EXPECT_EQ(Code(ResolveBoundedCapabilityInvocation(r)), "capability_invocation_schema_unsupported");
}

// Covers a match, a mismatch, a missing entry and a missing deployment policy. The node's
// capability is padded with blanks, yet it has to match the stored "video.generate".
TEST(PreparedNodeExecutionPolicy, FirstEntryForTheNodeDecides) {
  InstanceRecord r = testing::VideoBoundedInstance();
  const Node render = CapabilityNode("render", " video.generate ", "render");
  auto policy = PreparedNodeExecutionPolicy(r, render);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->schema, "tessiva.workflow_node_execution_policy.v1");
  EXPECT_EQ(policy->target_class, "remote");
  EXPECT_EQ(policy->deployment_policy_ref.profile_id, "profile-1");

  InstanceRecord two = r;
  // The wrong entry goes in front while the matching one stays behind it. A mismatch error proves
  // that the search stops at the first entry for the node.
  two.node_execution_policies.insert(
      two.node_execution_policies.begin(),
      {.workflow_node_id = "render", .capability_code = "x", .operation_code = "render"});
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(two, render)), "workflow_node_execution_policy_mismatch");
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(r, CapabilityNode("other", "video.generate", "render"))),
            "workflow_node_execution_policy_not_found");
  // Done last because it changes the shared instance. The matching entry is still there, so the
  // error shows that the deployment policy is checked before the list.
  r.deployment_policy_ref.reset();
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(r, render)), "workflow_node_execution_policy_required");
}

// Moves from no source, to the production context, to a policy pin, and back to the context by
// dropping the pin.
TEST(ProductionCapabilityBindingForNode, PinWinsOverTheRunBinding) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  const Node node = CapabilityNode("render", "video.generate", "render");
  // The dereference opens the Result and the check then looks at the optional inside, so this
  // expects success without a binding, not an error.
  EXPECT_FALSE(*ProductionCapabilityBindingForNode(r, node));
  // This instance has neither pin nor context, so the error shows that a blank capability is
  // refused before a source is looked for.
  EXPECT_EQ(Code(ProductionCapabilityBindingForNode(r, CapabilityNode("render", " ", "render"))),
            "production_capability_identity_required");
  EXPECT_FALSE(*ProductionCapabilityBindingForNode(r, Node{.id = "s", .type = "skill"}));

  r.production_context = workflow::testing::V1Context();
  EXPECT_EQ((*ProductionCapabilityBindingForNode(r, node))->provider_id, "p1");
  r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
  // The context still holds the "video.generate" binding that matched above. Getting the
  // missing-binding error proves that an emptied pin does not fall back to it.
  r.execution_policy->selected_capability_bindings.clear();
  EXPECT_EQ(Code(ProductionCapabilityBindingForNode(r, node)),
            "production_capability_binding_missing:video.generate");
  EXPECT_EQ(ProductionCapabilityBindings(r).size(), 0u);
  // An empty hash in the pin must be returned as it is, although the context has a real one; that
  // one appears only after the pin is reset below.
  r.execution_policy->provider_policy_hash = "";
  EXPECT_EQ(ProductionPolicyHash(r), "");
  EXPECT_EQ(ProductionDeploymentProfileVersion(r), 2);
  r.execution_policy.reset();
  EXPECT_EQ(ProductionPolicyHash(r), workflow::testing::Hash('b'));
  EXPECT_EQ(ProductionDeploymentProfileID(r), "profile-1");
}

// Adds the sources from weakest to strongest, so each expectation shows the new value taking over
// from the one before.
TEST(ApplicationVersions, PinThenPackageMetadata) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  EXPECT_EQ(WorkflowApplicationVersion(r), "");
  // A number under the first key is not a string, so the second key supplies the version.
  r.definition.metadata.Set("application_package_version", 7);
  r.definition.metadata.Set("application_version", " 2.0 ");
  EXPECT_EQ(ApplicationPackageVersion(r.definition), "2.0");
  r.definition.metadata.Set("application_package_version", " 3.1 ");
  EXPECT_EQ(WorkflowApplicationVersion(r), "3.1");
  // A pin with a blank version must not hide the package version, which is why "3.1" is expected
  // again.
  r.execution_policy = ExecutionPolicyPin{.application_version = "  "};
  EXPECT_EQ(WorkflowApplicationVersion(r), "3.1");
  r.execution_policy->application_version = " 4.0 ";
  EXPECT_EQ(WorkflowApplicationVersion(r), "4.0");
}

TEST(ExecutionRelease, OnlyWithAPinnedRelease) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  // The code is in the metadata from the start, so the first empty result can only come from the
  // missing release pin.
  r.definition.metadata.Set("application_installation_instance_code", " inst-1 ");
  EXPECT_FALSE(WorkflowExecutionReleasePinOf(r));
  EXPECT_EQ(WorkflowExecutionReleaseInstanceCode(r), "");
  r.execution_policy =
      ExecutionPolicyPin{.execution_release = WorkflowExecutionReleasePin{.release_id = "rel"}};
  EXPECT_EQ(WorkflowExecutionReleasePinOf(r)->release_id, "rel");
  EXPECT_EQ(WorkflowExecutionReleaseInstanceCode(r), "inst-1");
  // Threshold pins need a production context, which this instance lacks; the execution policy does
  // not supply them.
  EXPECT_TRUE(ProductionQualityThresholdPins(r).empty());
}

}  // namespace
}  // namespace workflow::runtimev1

namespace workflow::runtimev1 {
namespace {

// Method slices echo their stage; repair gates and gate nodes come from the plan
// and profile members "gates" and "gate_nodes"; a gate passes unless its node's output
// says "passed": false.
class EchoVideo final : public NodeVideoServices {
 public:
  // Mutable because the interface method that counts is const. The count lets a test prove that
  // the services were not asked at all.
  mutable int governance_calls = 0;
  base::Result<json::Object> SliceManifest(const json::Object&,
                                           const std::vector<std::string>& sections) const override {
    if (sections.empty()) return base::Fail("video_production_manifest_sections_required");
    json::Object o;
    o.Set("sections", static_cast<int64_t>(sections.size()));
    return o;
  }
  base::Result<json::Object> SliceMethod(const json::Object&, std::string_view stage) const override {
    json::Object o;
    o.Set("stage", std::string(stage));
    return o;
  }
  base::Result<json::Object> GovernanceBindingFromDefinition(const Definition&) const override {
    ++governance_calls;
    return json::Object();
  }
  base::Status ValidateRepairPlan(const json::Object& plan) const override {
    // Only the presence of "broken" matters, not its value.
    if (plan.Contains("broken")) return base::Fail("video_repair_plan_invalid");
    return {};
  }
  std::vector<std::string> RepairPlanGates(const json::Object& plan) const override {
    std::vector<std::string> out;
    if (const json::Array* a = plan.FindArray("gates")) {
      for (const json::Value& v : *a) out.push_back(v.AsString());
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> QualityGateNodes(
      const json::Object& profile) const override {
    std::vector<std::pair<std::string, std::string>> out;
    if (const json::Object* o = profile.FindObject("gate_nodes")) {
      for (const auto& m : *o) out.emplace_back(m.key, m.value.AsString());
    }
    return out;
  }
  base::Status DecodeAndValidateQualityGatePass(const json::Object& output, const Node&,
                                                const ProductionRunContext&) const override {
    // An output without "passed" does not equal false and so counts as a pass. The repair test
    // relies on this for the run of "s1", which has no output.
    if (output.FindBool("passed") == false) return base::Fail("video_quality_gate_pass_result_invalid");
    return {};
  }
};

// Has neither sections nor a method stage, so tests start from the unbound case and add what they
// need.
Node SkillNode(const std::string& id) {
  Node n{.id = id, .type = "skill"};
  n.config.Set("skill_ref", "sk");
  return n;
}

TEST(ManifestSlice, SectionListRules) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  Node node = SkillNode("s1");
  EXPECT_FALSE(*ProductionManifestSliceForNode(r, node));
  // These cases run without a production context. The first three still report the list as
  // invalid, which fixes the order of the checks; only the well-formed list gets as far as the
  // context error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "production_manifest_sections_invalid"},
      {R"("creative_intent")", "production_manifest_sections_invalid"},
      {R"(["creative_intent", 3])", "production_manifest_sections_invalid"},
      {R"(["creative_intent"])", "production_manifest_context_required"},
  };
  for (const auto& [value, want] : cases) {
    node.config.Set("manifest_sections", *base::json::Read(value));
    EXPECT_EQ(Code(ProductionManifestSliceForNode(r, node)), want) << value;
  }
  r.production_context = workflow::testing::V1Context();
  // An empty list passes the shape check, so this error comes from the slicing function and not
  // from the node's own list rules.
  node.config.Set("manifest_sections", *base::json::Read("[]"));
  EXPECT_EQ(Code(ProductionManifestSliceForNode(r, node)), "video_production_manifest_sections_required");
  // The leading blank in the first name checks that slicing trims names: the section is found
  // under "creative_intent".
  node.config.Set("manifest_sections", *base::json::Read(R"([" creative_intent","visual_language"])"));
  auto slice = ProductionManifestSliceForNode(r, node);
  ASSERT_TRUE(slice) << slice.error().text();
  EXPECT_EQ((*slice)->manifest_id, "man-1");
  EXPECT_TRUE((*slice)->sections.Contains("creative_intent"));
  EXPECT_EQ((*slice)->sections.size(), 2u);
}

// Goes from nodes that need no slice to one that does, then fills in the stage and finally removes
// the snapshot.
TEST(MethodSlice, OnlyForVersionTwoAndThree) {
  EchoVideo video;
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  Node node = SkillNode("s1");
  r.production_context = workflow::testing::V1Context();
  // The node has no stage code, yet this succeeds: a version one context never gets as far as the
  // stage check.
  EXPECT_FALSE(*ProductionMethodSliceForNode(r, node, video));
  r.production_context = workflow::testing::V2Context();
  EXPECT_FALSE(*ProductionMethodSliceForNode(r, Node{.id = "x", .type = "end"}, video));
  EXPECT_EQ(Code(ProductionMethodSliceForNode(r, node, video)),
            "video_production_method_stage_binding_missing:s1");
  node.config.Set("method_stage_code", " storyboard ");
  EXPECT_EQ(*(*ProductionMethodSliceForNode(r, node, video))->FindString("stage"), "storyboard");
  // The stage is valid by now, so the missing snapshot is the only thing left to fail.
  r.production_context->method_snapshot.reset();
  EXPECT_EQ(Code(ProductionMethodSliceForNode(r, node, video)), "production_run_context_method_required");
}

// Starts with neither release nor governance, then adds each in turn to show what it switches on.
TEST(NodeProductionBindings, HashesAndGovernance) {
  EchoVideo video;
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  auto plain = DeriveNodeProductionBindings(r, SkillNode("s1"), std::nullopt, video);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->workflow_input_hash, workflow::ContentHashOfBytes("null"));
  // Without a release or governance binding the node digest is left empty, although the workflow
  // input digest is filled in.
  EXPECT_EQ(plain->node_input_hash, "");
  EXPECT_EQ(video.governance_calls, 0);

  r.input.Set("topic", "a");
  r.execution_policy =
      ExecutionPolicyPin{.execution_release = WorkflowExecutionReleasePin{.release_id = "rel"}};
  auto released = DeriveNodeProductionBindings(r, SkillNode("s1"), std::nullopt, video);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->workflow_input_hash, workflow::ContentHashOfBytes(R"({"topic":"a"})"));
  // With no slices, pins or resolved input, the digested value comes down to a single null "input"
  // member.
  EXPECT_EQ(released->node_input_hash, workflow::ContentHashOfBytes(R"({"input":null})"));

  // An empty object is not null, so it counts as a binding and the services are asked. The count
  // of one also shows that the earlier derivations never called them.
  r.definition.metadata.Set("video_governance_runtime_binding", json::Object());
  ASSERT_TRUE(DeriveNodeProductionBindings(r, SkillNode("s1"), std::nullopt, video));
  EXPECT_EQ(video.governance_calls, 1);
  // There is no production context, so the method step needs no services and the governance
  // binding is the first to be refused.
  EXPECT_EQ(
      Code(DeriveNodeProductionBindings(r, SkillNode("s1"), std::nullopt, UnavailableNodeVideoServices())),
      "production_video_contracts_unavailable");
}

// Removes one obstacle at a time, in the order the function checks them: plan, context, run
// status, gate result and gate binding.
TEST(CompletedVideoRepair, EveryGateMustPassOnItsNode) {
  EchoVideo video;
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1", 2);
  const std::map<std::string, NodeRun> none;
  // Without the repair key there is nothing to check, so an empty run map is accepted.
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, none, video)), "");
  json::Object repair;
  repair.Set("plan", *base::json::Read(R"({"broken":true})"));
  r.input.Set("_quality_repair", repair);
  // The invalid plan is reported as absent here, while the next check turns the same input into an
  // error because the key is present.
  EXPECT_FALSE(ActiveVideoRepairPlan(r, video));
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, none, video)), "video_quality_repair_active_plan_invalid");

  repair.Set("plan", *base::json::Read(R"({"gates":["g1","g2"]})"));
  r.input.Set("_quality_repair", repair);
  r.production_context = workflow::testing::V2Context();
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, none, video)), "video_quality_repair_v3_context_required");
  r.production_context = workflow::testing::V3Context();
  r.production_context->compatibility_profile->Set("gate_nodes",
                                                   *base::json::Read(R"({"g1":"s1","g2":"s2"})"));
  // Gate g1 passes first, so the error names g2, whose run failed and whose output is therefore
  // not examined.
  std::map<std::string, NodeRun> runs = {{"s1", {.node_id = "s1", .status = "succeeded"}},
                                         {"s2", {.node_id = "s2", .status = "failed"}}};
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, runs, video)), "video_quality_repair_gate_not_completed:g2");
  runs["s2"].status = "succeeded";
  runs["s2"].output.Set("passed", false);
  // The full text shows the nesting: the outer code, the gate, then the error returned by the
  // services.
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, runs, video)),
            "video_quality_repair_gate_not_passed:g2:video_quality_gate_pass_result_invalid");
  runs["s2"].output.Set("passed", true);
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, runs, video)), "");
  // Gate g9 has no node in the profile. It is reported as not completed, the same as a gate whose
  // run did not succeed.
  repair.Set("plan", *base::json::Read(R"({"gates":["g1","g9"]})"));
  r.input.Set("_quality_repair", repair);
  EXPECT_EQ(Code(ValidateCompletedVideoRepair(r, runs, video)), "video_quality_repair_gate_not_completed:g9");
}

}  // namespace
}  // namespace workflow::runtimev1
