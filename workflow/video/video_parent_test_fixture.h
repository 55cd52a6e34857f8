// A sealed parent stage plan with a stage in every working phase (harness stages for
// directing, storyboarding and two generating stages sharing one capability), the pins
// it needs and a new parent state over it.
//   auto plan = testfix::Plan();
//   auto state = testfix::NewState(plan);
#pragma once

#include <string>
#include <vector>

#include "workflow/video/video_governance_test_fixture.h"
#include "workflow/video/video_production_parent_state.h"

namespace workflow::testfix {

// Plans arrive sealed; this system only checks them.
inline VideoProductionParentStagePlan SealPlan(VideoProductionParentStagePlan plan) {
  // The rule gives the shared sealing helper access to the field that holds a plan's hash, so the
  // helper can write it without knowing the plan type.
  const ContentHashRule<VideoProductionParentStagePlan> rule{
      .hash = [](VideoProductionParentStagePlan& p) -> std::string& { return p.content_hash; }};
  return *SealContentHash(plan, rule);
}

// The stage codes, phases and capabilities here are spelled out again in the tests, so renaming
// one means changing those too.
inline VideoProductionParentStagePlan Plan() {
  VideoProductionParentStagePlan p;
  p.schema = std::string(kVideoProductionParentStagePlanSchema);
  p.plan_id = "plan.video";
  p.version = 1;
  // Leaves the capability and the harness flag at their defaults, which is why no harness request
  // can be built for such a stage.
  const auto det = [](std::string code, std::string phase, bool required) {
    return VideoParentStageDefinition{
        .stage_code = std::move(code), .parent_phase = std::move(phase), .required_for_phase_exit = required};
  };
  const auto harness = [](std::string code, std::string phase, std::string capability, bool required) {
    return VideoParentStageDefinition{.stage_code = std::move(code),
                                      .parent_phase = std::move(phase),
                                      .capability_code = std::move(capability),
                                      .requires_harness = true,
                                      .required_for_phase_exit = required};
  };
  // The list is deliberately not in phase order: deliver comes first and gen.b before gen.a, so
  // code that relies on position instead of stage code or phase shows up. gen.b is optional, which
  // lets a test leave generating with gen.a alone committed.
  p.stages = std::vector<VideoParentStageDefinition>{
      det("deliver", "delivery", true),
      det("intake", "created", true),
      det("input.check", "input_governance", true),
      harness("direct", "directing", "video.direct", true),
      harness("storyboard", "storyboarding", "video.storyboard", true),
      det("shots", "shot_responsibility", false),
      det("shot.plan", "shot_planning", true),
      harness("gen.b", "generating", "video.generate", false),
      harness("gen.a", "generating", "video.generate", true),
      det("review", "reviewing", true),
      det("repair.plan", "repairing", true),
  };
  return SealPlan(p);
}

// Three pins serve four harness stages, as gen.a and gen.b share video.generate.
inline std::vector<VideoGovernanceCapabilityPin> PlanPins() {
  return {CapabilityPin("video.direct", "binding:direct"),
          CapabilityPin("video.storyboard", "binding:storyboard"),
          CapabilityPin("video.generate", "binding:generate")};
}

// Hash('d') is part of the texts from which the tests work out coordination ids and keys.
inline VideoGovernancePackagePin PackagePin() {
  return {.package_id = "gov.video", .version = 3, .content_hash = Hash('d')};
}

// The run and instance ids also appear in those identity texts. The state takes its governance
// package from PackagePin, and a request with another package hash is refused against it.
inline VideoProductionParentState NewState(const VideoProductionParentStagePlan& plan) {
  return *NewVideoProductionParentState("run.1", "inst.parent", "wf.video", 4, Hash('1'), Hash('2'),
                                        PackagePin(), plan, Time());
}

inline VideoHarnessArtifactPin Output(char hash) {
  return {.schema = "tessiva.video_clip.v1",
          .artifact_ref = "artifact://out/" + std::string(1, hash),
          .content_hash = Hash(hash)};
}

}  // namespace workflow::testfix
