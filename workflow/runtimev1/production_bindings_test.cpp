#include "workflow/runtimev1/production_bindings.h"

#include <gtest/gtest.h>

#include "workflow/runtimev1/test_fixture.h"
#include "workflow/testing_video_contracts.h"

namespace workflow::runtimev1 {
namespace {

template <class R>
std::string Code(const R& r) {
  return r ? "" : r.error().text();
}

Node CapabilityNode(const std::string& id, const std::string& capability, const std::string& operation) {
  Node n{.id = id, .type = "capability"};
  n.config.Set("capability_ref", capability);
  n.config.Set("operation", operation);
  return n;
}

TEST(BoundedCapabilityInvocation, SchemaAndPreparedFacts) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  EXPECT_EQ(*ResolveBoundedCapabilityInvocation(r), false);
  r.session_generation = "3";
  EXPECT_EQ(Code(ResolveBoundedCapabilityInvocation(r)), "prepared_capability_invocation_schema_required");
  r.session_generation = " ";
  r.design_recovery_id = "dr-1";
  r.application_prepare_action = "application.workflow.start";
  r.harness_project = HarnessProjectRef{};
  EXPECT_FALSE(HasProtectedPreparedCapabilityFacts(r));
  r.capability_invocation_schema = " tessiva.core_cloud_capability_invocation.v1 ";
  EXPECT_EQ(*ResolveBoundedCapabilityInvocation(r), true);
  r.capability_invocation_schema = "x";
  EXPECT_EQ(Code(ResolveBoundedCapabilityInvocation(r)), "capability_invocation_schema_unsupported");
}

TEST(PreparedNodeExecutionPolicy, FirstEntryForTheNodeDecides) {
  InstanceRecord r = testing::VideoBoundedInstance();
  const Node render = CapabilityNode("render", " video.generate ", "render");
  auto policy = PreparedNodeExecutionPolicy(r, render);
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->schema, "tessiva.workflow_node_execution_policy.v1");
  EXPECT_EQ(policy->target_class, "remote");
  EXPECT_EQ(policy->deployment_policy_ref.profile_id, "profile-1");

  InstanceRecord two = r;
  two.node_execution_policies.insert(
      two.node_execution_policies.begin(),
      {.workflow_node_id = "render", .capability_code = "x", .operation_code = "render"});
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(two, render)), "workflow_node_execution_policy_mismatch");
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(r, CapabilityNode("other", "video.generate", "render"))),
            "workflow_node_execution_policy_not_found");
  r.deployment_policy_ref.reset();
  EXPECT_EQ(Code(PreparedNodeExecutionPolicy(r, render)), "workflow_node_execution_policy_required");
}

TEST(ProductionCapabilityBindingForNode, PinWinsOverTheRunBinding) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  const Node node = CapabilityNode("render", "video.generate", "render");
  EXPECT_FALSE(*ProductionCapabilityBindingForNode(r, node));
  EXPECT_EQ(Code(ProductionCapabilityBindingForNode(r, CapabilityNode("render", " ", "render"))),
            "production_capability_identity_required");
  EXPECT_FALSE(*ProductionCapabilityBindingForNode(r, Node{.id = "s", .type = "skill"}));

  r.production_context = workflow::testing::V1Context();
  EXPECT_EQ((*ProductionCapabilityBindingForNode(r, node))->provider_id, "p1");
  r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
  r.execution_policy->selected_capability_bindings.clear();
  EXPECT_EQ(Code(ProductionCapabilityBindingForNode(r, node)),
            "production_capability_binding_missing:video.generate");
  EXPECT_EQ(ProductionCapabilityBindings(r).size(), 0u);
  r.execution_policy->provider_policy_hash = "";
  EXPECT_EQ(ProductionPolicyHash(r), "");
  EXPECT_EQ(ProductionDeploymentProfileVersion(r), 2);
  r.execution_policy.reset();
  EXPECT_EQ(ProductionPolicyHash(r), workflow::testing::Hash('b'));
  EXPECT_EQ(ProductionDeploymentProfileID(r), "profile-1");
}

TEST(ApplicationVersions, PinThenPackageMetadata) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  EXPECT_EQ(WorkflowApplicationVersion(r), "");
  r.definition.metadata.Set("application_package_version", 7);
  r.definition.metadata.Set("application_version", " 2.0 ");
  EXPECT_EQ(ApplicationPackageVersion(r.definition), "2.0");
  r.definition.metadata.Set("application_package_version", " 3.1 ");
  EXPECT_EQ(WorkflowApplicationVersion(r), "3.1");
  r.execution_policy = ExecutionPolicyPin{.application_version = "  "};
  EXPECT_EQ(WorkflowApplicationVersion(r), "3.1");
  r.execution_policy->application_version = " 4.0 ";
  EXPECT_EQ(WorkflowApplicationVersion(r), "4.0");
}

TEST(ExecutionRelease, OnlyWithAPinnedRelease) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_1");
  r.definition.metadata.Set("application_installation_instance_code", " inst-1 ");
  EXPECT_FALSE(WorkflowExecutionReleasePinOf(r));
  EXPECT_EQ(WorkflowExecutionReleaseInstanceCode(r), "");
  r.execution_policy =
      ExecutionPolicyPin{.execution_release = WorkflowExecutionReleasePin{.release_id = "rel"}};
  EXPECT_EQ(WorkflowExecutionReleasePinOf(r)->release_id, "rel");
  EXPECT_EQ(WorkflowExecutionReleaseInstanceCode(r), "inst-1");
  EXPECT_TRUE(ProductionQualityThresholdPins(r).empty());
}

}  // namespace
}  // namespace workflow::runtimev1
