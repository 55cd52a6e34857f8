/*
 * Checks that the service adapters pass on the verdicts of the video contracts and name the record
 * that could not be read. Typed fixtures are encoded as JSON objects and sent through the
 * interfaces, and the code that comes back is compared with a direct contract call or a fixed
 * decode code. Malformed input puts a value of the wrong type under a known key, because unknown
 * keys would be ignored.
 */
#include "workflow/runtimev1/video_services.h"

#include <gtest/gtest.h>

#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_quality_test_fixture.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using workflow::testing::Code;

template <class T>
json::Object ObjectOf(const T& record) {
  // The result is opened without a check, so the record must encode, and as a JSON object.
  return json::ToValue(record)->AsObject();
}

TEST(VideoServices, StartsCallTheCompatibilityContracts) {
  const Definition def = qfix::Workflow();
  const auto profile = *SealVideoWorkflowCompatibilityProfile(qfix::Profile(def));
  const DefinitionVideoServices& video = VideoDefinitionServices();
  EXPECT_EQ(Code(video.ValidateCompatibilityProfile(def, ObjectOf(profile))), "");
  Definition other = def;
  other.workflow_id = "wf.other";
  EXPECT_EQ(Code(video.ValidateCompatibilityProfile(other, ObjectOf(profile))),
            Code(ValidateVideoWorkflowCompatibilityProfile(other, profile)));
  // The comparison above would also hold if both sides accepted the definition, so this line
  // demands a refusal.
  EXPECT_NE(Code(video.ValidateCompatibilityProfile(other, ObjectOf(profile))), "");
  // A nested object that is not the record is refused by name.
  EXPECT_EQ(Code(video.ValidateCompatibilityProfile(def, json::Object{{"quality_gate_bindings", "x"}})),
            "video_workflow_compatibility_profile_decode_failed");
  EXPECT_EQ(Code(video.ValidateMethodWorkflowCoverage(def, json::Object{{"stage_blueprint", 7}})),
            "video_production_method_snapshot_decode_failed");
  EXPECT_EQ(Code(video.ValidateMethodWorkflowCoverage(def, ObjectOf(qfix::Method()))),
            Code(ValidateProductionMethodWorkflowCoverage(def, qfix::Method())));
  // A definition whose metadata binding is not a binding is refused by the binding's reader.
  Definition bound = def;
  bound.metadata.Set("video_governance_runtime_binding", "not a binding");
  EXPECT_NE(Code(video.ValidateGovernanceBinding(bound)), "");
  // The code must be the reader's own and not the one for contracts that are unavailable.
  EXPECT_NE(Code(video.ValidateGovernanceBinding(bound)), "production_video_contracts_unavailable");
}

TEST(VideoServices, NodeExecutionsReadTheProfilesGateBindings) {
  const Definition def = qfix::Workflow();
  const auto profile = qfix::Profile(def);
  const auto nodes = VideoNodeServices().QualityGateNodes(ObjectOf(profile));
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.front(), (std::pair<std::string, std::string>{"gate.a", "gate"}));
  EXPECT_TRUE(VideoNodeServices().QualityGateNodes(json::Object{{"quality_gate_bindings", 1}}).empty());
  EXPECT_EQ(Code(VideoNodeServices().ValidateRepairPlan(json::Object{{"attempt", "x"}})),
            "video_repair_plan_decode_failed");
  EXPECT_NE(Code(VideoNodeServices().ValidateRepairPlan({})), "");
  EXPECT_TRUE(VideoNodeServices().RepairPlanGates(json::Object{{"attempt", "x"}}).empty());
  // Two gate lists are enough here, since RepairPlanGates decodes the plan without validating it.
  json::Object plan{{"required_recheck_gates", json::Array{"gate.a", "gate.b"}},
                    {"regression_gate_refs", json::Array{"gate.r"}}};
  EXPECT_EQ(VideoNodeServices().RepairPlanGates(plan),
            (std::vector<std::string>{"gate.a", "gate.b", "gate.r"}));
}

}  // namespace
}  // namespace workflow::runtimev1
