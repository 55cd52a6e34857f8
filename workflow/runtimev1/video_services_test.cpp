#include "workflow/runtimev1/video_services.h"

#include <gtest/gtest.h>

#include "workflow/video_quality_test_fixture.h"

namespace workflow::runtimev1 {
namespace {

template <class R>
std::string Code(const R& r) {
  return r ? "" : r.error().text();
}

template <class T>
json::Object ObjectOf(const T& record) {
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
  EXPECT_NE(Code(video.ValidateCompatibilityProfile(other, ObjectOf(profile))), "");
  // A nested object that is not the record is refused by name.
  EXPECT_EQ(Code(video.ValidateCompatibilityProfile(def, json::Object{{"quality_gate_bindings", "x"}})),
            "video_workflow_compatibility_profile_decode_failed");
  EXPECT_EQ(Code(video.ValidateMethodWorkflowCoverage(def, json::Object{{"stage_blueprint", 7}})),
            "video_production_method_snapshot_decode_failed");
  EXPECT_EQ(Code(video.ValidateMethodWorkflowCoverage(def, ObjectOf(qfix::Method()))),
            Code(ValidateProductionMethodWorkflowCoverage(def, qfix::Method())));
  // Not among the contracts yet.
  EXPECT_EQ(Code(video.ValidateGovernanceBinding(def)), "production_video_contracts_unavailable");
}

TEST(VideoServices, NodeExecutionsReadTheProfilesGateBindings) {
  const Definition def = qfix::Workflow();
  const auto profile = qfix::Profile(def);
  const auto nodes = VideoNodeServices().QualityGateNodes(ObjectOf(profile));
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.front(), (std::pair<std::string, std::string>{"gate.a", "gate"}));
  EXPECT_TRUE(VideoNodeServices().QualityGateNodes(json::Object{{"quality_gate_bindings", 1}}).empty());
  EXPECT_EQ(Code(VideoNodeServices().ValidateRepairPlan({})), "production_video_contracts_unavailable");
}

}  // namespace
}  // namespace workflow::runtimev1
