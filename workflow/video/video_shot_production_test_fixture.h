// Tests only: a sealed shot production context of two storyboard shots, its performance
// choreography, and the production plan whose manifests realise those shots exactly (v1
// without, v2 with the choreography).
//   VideoShotProductionContext c = prodfix::Context();
//   VideoShotProductionPlan p = prodfix::Plan(c, /*with_choreography=*/true);
#pragma once

#include <string>
#include <vector>

#include "workflow/video/video_shot_production_plan.h"
#include "workflow/video/video_shot_test_fixture.h"
#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow::prodfix {

using shotfix::Hash;

// A sealed context of shots storyboard shots in source mode mode.
inline VideoShotProductionContext Context(const std::string& mode = "i2v.narrative_expansion",
                                          int shots = 2) {
  // The planning context is taken unsealed because the mode is part of what is sealed; setting it
  // afterwards would leave a stale hash. The parts are then built from the inside out, since the
  // storyboard plan and the report refer to the sealed planning context.
  VideoStoryboardPlanningContext planning = testfix::UnsealedPlanningContext();
  planning.source_mode_code = mode;
  planning = *SealVideoStoryboardPlanningContext(planning);
  VideoShotProductionContext c;
  c.schema = std::string(kVideoShotProductionContextSchema);
  c.context_id = "shots.1";
  c.production_plan_id = "production.1";
  c.storyboard_workflow_instance_id = "wi.1";
  c.storyboard_input_signature = Hash('c');
  c.planning_context = planning;
  c.storyboard_plan = testfix::Plan(planning, shots);
  VideoStoryboardValidationReport report{.schema = std::string(kVideoStoryboardValidationReportSchema),
                                         .plan_id = c.storyboard_plan.plan_id,
                                         .proposal_id = planning.proposal_id,
                                         .planning_context_content_hash = planning.content_hash,
                                         .passed = true,
                                         .created_at = testfix::Time()};
  // The report has to be sealed before the context that holds it, because sealing the context does
  // not refresh the report's hash.
  c.storyboard_validation = *SealVideoStoryboardValidationReport(report);
  c.created_at = testfix::Time();
  return *SealVideoShotProductionContext(c);
}

// A beat lasts 0.4 of the shot from start, so a start above 0.6 would end past 1. A "hold" expects
// a stable picture and any other primitive a visible change.
inline VideoPerformanceBeat Beat(std::string id, std::string primitive, std::string observable,
                                 std::string channel, std::string settled, double start) {
  // primitive is copied while its neighbours are moved, because the initializer of
  // observable_expectation reads it again further down.
  return {.beat_id = std::move(id),
          .promise_ref = "ctx-1.promises.performance",
          .channel = std::move(channel),
          .primitive = primitive,
          .target_ref = "t.person",
          .initial_state_code = "source_state",
          .target_state_code = std::move(settled),
          .start_ratio = start,
          .end_ratio = start + 0.4,
          .amplitude = "moderate",
          .tempo = "natural",
          .observable_class = std::move(observable),
          .observable_expectation = primitive == "hold" ? "stable" : "visible_change",
          .tolerance_profile_ref = "threshold.performance.visible.experimental.v1"};
}

// A committed choreography of every storyboard shot of c with these beats, unsealed.
inline VideoPerformanceChoreographyPlan UnsealedChoreography(const VideoShotProductionContext& c,
                                                             const std::vector<VideoPerformanceBeat>& beats) {
  VideoPerformanceChoreographyPlan p;
  p.schema = std::string(kVideoPerformanceChoreographyPlanSchema);
  p.plan_id = "choreo.1";
  p.production_context_id = c.context_id;
  // The choreography is tied to the context by this hash, so c must already be sealed and must not
  // change afterwards.
  p.production_context_content_hash = c.content_hash;
  p.source_mode_code = c.planning_context.source_mode_code;
  p.status = "committed";
  p.created_at = testfix::Time();
  std::vector<VideoShotPerformancePlan> shots;
  // Every shot gets the same beats, in storyboard order. ManifestFor depends on that order when it
  // picks a shot's performance plan by index.
  for (const auto& s : *c.storyboard_plan.shots) {
    VideoShotPerformancePlan sp{.shot_id = s.shot_id, .order = s.order, .performance_level = "visible"};
    sp.beats = beats;
    // Fixed, whatever beats are passed in. In Choreography the "b.turn" beat supplies this
    // observable, so a caller with other beats has to see to it that one of them still does.
    sp.required_observables = std::vector<std::string>{"head_orientation_change"};
    sp.forbidden_substitutions = std::vector<std::string>{"non_target_control_channel_only"};
    shots.push_back(sp);
  }
  p.shots = shots;
  return p;
}

inline VideoPerformanceChoreographyPlan Choreography(const VideoShotProductionContext& c) {
  VideoPerformanceChoreographyPlan p = UnsealedChoreography(
      c, {Beat("b.hold", "hold", "stable_hold", "subject_pose", "stable_pose", 0.1),
          Beat("b.turn", "head_turn", "head_orientation_change", "head_gaze", "head_turned_pose", 0.5)});
  return *SealVideoPerformanceChoreography(p);
}

// The manifest that realises storyboard shot i of the context.
inline VideoShotExecutionManifest ManifestFor(const VideoShotProductionContext& c, size_t i,
                                              const VideoPerformanceChoreographyPlan* choreo) {
  const VideoStoryboardShot& s = (*c.storyboard_plan.shots)[i];
  // The choreography decides the schema: a null choreo gives a v1 manifest, and otherwise it is v2
  // and the block near the end fills in the performance fields.
  VideoShotExecutionManifest m = shotfix::UnsealedManifest(choreo ? kVideoShotExecutionManifestSchemaV2
                                                                  : kVideoShotExecutionManifestSchemaV1);
  // The id is derived from the production plan id and the shot's order. Validation refuses another
  // name, as the "manifest misnamed" test case shows.
  m.shot_manifest_id = VideoStoryboardShotID(c.production_plan_id, s.order);
  m.shot_id = s.shot_id;
  m.order = s.order;
  m.start_seconds = s.start_seconds;
  m.storyboard_plan_content_hash = c.storyboard_plan.content_hash;
  m.director_decision_content_hash = c.storyboard_plan.director_decision_content_hash;
  // This list and the next are taken over unchanged from the storyboard shot; one added drift
  // entry is enough to break the shot binding.
  m.preserve_constraints = s.preserve_constraints;
  m.forbidden_drift = s.forbidden_drift;
  m.source_bindings->front().target_ref = "t.product";
  // A reference into m, so the assignments below land in the manifest itself and are covered by
  // the seal at the end.
  VideoShotGenerationControl& g = m.generation_control;
  g.operation_family = c.planning_context.operation_family;
  g.source_mode_code = c.planning_context.source_mode_code;
  g.duration_seconds = s.duration_seconds;
  g.aspect_ratio = c.storyboard_plan.aspect_ratio;
  g.narrative_function = s.narrative_function;
  g.visual_intent = s.visual_intent;
  g.subject_action = s.subject_action;
  g.scene_action = s.scene_action;
  g.shot_scale = s.shot_scale;
  g.camera_angle = s.camera_angle;
  g.camera_movement = s.camera_movement;
  g.transition_out = s.transition_out;
  g.quality_intents = s.quality_intents;
  // The first shot starts from the source material and names no predecessor. Later shots start
  // from the tail of shot i - 1, so the test for zero also keeps that index from wrapping around.
  m.relay = i == 0 ? VideoShotRelayContract{.input_anchor_mode = "source_material",
                                            .continuity_cue = "open",
                                            .tail_frame_required = true}
                   : VideoShotRelayContract{.input_anchor_mode = "previous_shot_tail_with_source_lock",
                                            .previous_shot_id = (*c.storyboard_plan.shots)[i - 1].shot_id,
                                            .continuity_cue = "carry on",
                                            .tail_frame_required = true};
  // The id and hash name the whole choreography, while performance_plan is a copy of this one
  // shot's part. Validation compares both, so choreo must be sealed before it gets here.
  if (choreo) {
    m.creative_promise_set_content_hash = c.planning_context.creative_promise_set.content_hash;
    g.performance_choreography_id = choreo->plan_id;
    g.performance_choreography_content_hash = choreo->content_hash;
    g.performance_plan = (*choreo->shots)[i];
  }
  return shotfix::Sealed(m);
}

// The plan itself is left unsealed so that tests can edit it first, although the manifests and the
// choreography inside it are already sealed.
inline VideoShotProductionPlan UnsealedPlan(const VideoShotProductionContext& c, bool with_choreography) {
  VideoShotProductionPlan p;
  p.schema =
      std::string(with_choreography ? kVideoShotProductionPlanSchemaV2 : kVideoShotProductionPlanSchemaV1);
  p.production_plan_id = c.production_plan_id;
  p.production_context_id = c.context_id;
  p.production_context_content_hash = c.content_hash;
  p.storyboard_plan_id = c.storyboard_plan.plan_id;
  p.storyboard_plan_content_hash = c.storyboard_plan.content_hash;
  if (with_choreography) p.performance_choreography = Choreography(c);
  // Points at the choreography stored in p and not at a temporary, so that the manifests carry the
  // hash of the very record the plan holds. It is null for v1.
  const VideoPerformanceChoreographyPlan* choreo =
      p.performance_choreography ? &*p.performance_choreography : nullptr;
  // Gives the optional list a value; without it the push_back below would act on an empty
  // optional.
  p.shot_manifests.emplace();
  std::vector<std::string> ids;
  // One pass fills both lists, so the manifests and the assembly's shot ids have the same length
  // and order.
  for (size_t i = 0; i < c.storyboard_plan.shots->size(); ++i) {
    p.shot_manifests->push_back(ManifestFor(c, i, choreo));
    ids.push_back((*c.storyboard_plan.shots)[i].shot_id);
  }
  // The assembly repeats the storyboard's totals and does not add up the shots. The tests show
  // that a duration half a second off or another audio policy is refused.
  p.assembly = {.shot_ids = ids,
                .total_duration_seconds = c.storyboard_plan.target_duration_seconds,
                .aspect_ratio = c.storyboard_plan.aspect_ratio,
                .continuity_strategy = c.storyboard_plan.continuity_strategy,
                .audio_policy = "deferred_to_sound_design"};
  p.status = "ready";
  p.created_at = testfix::Time();
  return p;
}

inline VideoShotProductionPlan Plan(const VideoShotProductionContext& c, bool with_choreography) {
  return *SealVideoShotProductionPlan(UnsealedPlan(c, with_choreography));
}

}  // namespace workflow::prodfix
