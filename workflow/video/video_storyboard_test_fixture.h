// A valid storyboard planning context (a primary product, a supporting person and a
// context scene on two source images) and a plan of n shots with cuts between them, for
// the creative promise and storyboard tests. Tests change one thing and expect one code.
//   VideoStoryboardPlanningContext c = testfix::PlanningContext();   // sealed
//   VideoStoryboardPlan p = testfix::Plan(c, 3);                     // sealed, v2
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "workflow/video/video_storyboard_plan.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow::testfix {

// Leaves region_refs empty, which validation accepts; a caller that wants a region bound adds it
// afterwards.
inline VideoStoryboardTarget Target(std::string ref, std::string kind, std::string role,
                                    std::string artifact) {
  VideoStoryboardTarget t;
  t.target_ref = std::move(ref);
  t.target_kind = std::move(kind);
  // Reads the stored ref because the parameter has already been moved from; "t.product" gives
  // "t.product label".
  t.label = t.target_ref + " label";
  t.narrative_role = std::move(role);
  t.source_artifact_ref = std::move(artifact);
  t.protection_areas = std::vector<std::string>{"silhouette"};
  return t;
}

// The artifact must equal that of any target naming this region, or the context fails as unbound.
inline VideoStoryboardVerificationRegion Region(std::string ref, std::string artifact, std::string role) {
  VideoStoryboardVerificationRegion r;
  r.region_ref = std::move(ref);
  r.source_artifact_ref = std::move(artifact);
  r.role = std::move(role);
  r.label = "region";
  r.bounding_box = {0.1, 0.2, 0.5, 0.5};
  // Built from the stored ref, since the parameter is moved from by now: "reg.product" gives
  // "mask.reg.product".
  r.mask_artifact_ref = "mask." + r.region_ref;
  r.mask_content_hash = Hash('6');
  r.geometry_evidence_hash = Hash('7');
  return r;
}

// Only the operation and its atoms vary; intensity and scope are the same for scene and camera
// use.
inline VideoDirectorOperation Operation(std::string op, std::vector<std::string> atoms) {
  VideoDirectorOperation o;
  o.operation = std::move(op);
  o.intent_atoms = std::move(atoms);
  o.intensity = "gentle";
  o.target_scope = "scene";
  return o;
}

// Every field valid; the carried promise set and the hash still empty.
inline VideoStoryboardPlanningContext UnsealedPlanningContext() {
  VideoStoryboardPlanningContext c;
  c.schema = std::string(kVideoStoryboardPlanningContextSchema);
  c.context_id = "ctx-1";
  c.proposal_id = "proposal.1";
  c.request_id = "req.1";
  // The hash fields set in this function each use a different digit, and the regions use two more,
  // 6 and 7.
  c.request_content_hash = Hash('1');
  c.baseline_id = "baseline.1";
  c.baseline_content_hash = Hash('2');
  c.production_focus_contract_id = "focus.1";
  c.production_focus_content_hash = Hash('3');
  c.source_mode_selection_id = "selection.1";
  c.source_mode_selection_content_hash = Hash('4');
  c.director_decision_id = "decision.1";
  c.director_decision_content_hash = Hash('5');
  c.critic_review_id = "critic.1";
  c.critic_review_content_hash = Hash('8');
  c.operation_family = "image_to_video";
  c.source_family = "image_to_video";
  c.experience_mode = "one_click";
  c.source_mode_code = "i2v.camera_trajectory";
  c.focus_type = "product_hero";
  c.storyboard_policy_id = "storyboard.policy";
  c.storyboard_policy_version = 1;
  c.storyboard_policy_content_hash = Hash('9');
  c.target_duration_seconds = 10;
  c.aspect_ratio = "9:16";
  // With 10 seconds to fill, lengths of 0.5 to 5 seconds leave room for 2 to 20 equal shots, a
  // narrower range than the shot counts below.
  c.min_shot_duration_seconds = 0.5;
  c.max_shot_duration_seconds = 5;
  // 100 ms is the tenth of a second in which UnsealedPlan counts, so its shot lengths are whole
  // multiples of this.
  c.duration_quantum_milliseconds = 100;
  c.min_shot_count = 1;
  c.max_shot_count = 200;
  // This order holds only until sealing, which sorts by role and gives t.scene, t.product,
  // t.person. The index 0 used just below means t.product here but t.scene in a sealed context.
  c.targets = std::vector<VideoStoryboardTarget>{Target("t.product", "product", "primary", "img.1"),
                                                 Target("t.person", "person", "supporting", "img.2"),
                                                 Target("t.scene", "scene", "context", "img.2")};
  (*c.targets)[0].region_refs = {"reg.product"};
  // No target names reg.face, which is valid: targets must resolve their regions, but a region
  // needs no target. Sealing moves reg.face to the front.
  c.verification_regions = std::vector<VideoStoryboardVerificationRegion>{
      Region("reg.product", "img.1", "product_silhouette"), Region("reg.face", "img.2", "face")};
  // Out of canonical order, as are the quality intents below; sealing sorts both.
  c.allowed_evidence_refs = std::vector<std::string>{"ev.2", "ev.1"};
  c.preserve_constraints = std::vector<std::string>{"keep.logo"};
  c.forbidden_drift = std::vector<std::string>{"no.extra_limbs"};
  // Must include the movement that UnsealedPlan gives its shots, slow_push_in, and hold only words
  // from the camera vocabulary.
  c.allowed_camera_movements = std::vector<std::string>{"static_hold", "slow_push_in"};
  c.required_quality_intents = std::vector<std::string>{"product_fidelity", "motion_continuity"};
  VideoStoryboardCreativeDirection& d = c.creative_direction;
  d.selected_candidate_id = "cand.1";
  d.title = "Kettle morning";
  d.treatment_family = "product_hero";
  d.creative_thesis = "The kettle wakes the kitchen.";
  d.semantic_goals = std::map<std::string, std::string>{{"mood", "warm"}, {"brand", "calm"}};
  d.scene = std::map<std::string, VideoDirectorOperation>{{"steam", Operation("rise", {"soft", "slow"})}};
  d.camera = Operation("slow_push_in", {"reveal"});
  // Present but empty, which is not the same as absent.
  d.requested_change_actions = std::vector<std::string>{};
  d.review_plan = std::vector<std::string>{"check.logo"};
  // Only a placeholder for the carried set: sealing replaces the whole set with the compiled one.
  c.creative_promise_set.schema = std::string(kVideoCreativePromiseSetSchema);
  c.created_at = Time();
  return c;
}

// Comes back in canonical order with the compiled promise set and the hash filled in. A test that
// then changes a hashed field must seal again to get past the hash comparison.
inline VideoStoryboardPlanningContext PlanningContext() {
  return *SealVideoStoryboardPlanningContext(UnsealedPlanningContext());
}

// n shots of equal length filling the context's duration (rounded to tenths), cuts
// between them in a version 2 plan; unsealed.
inline VideoStoryboardPlan UnsealedPlan(const VideoStoryboardPlanningContext& c, int n) {
  VideoStoryboardPlan p;
  p.schema = std::string(kVideoStoryboardPlanSchemaV2);
  p.plan_id = "plan.1";
  p.proposal_id = c.proposal_id;
  p.planning_context_id = c.context_id;
  // Copied as it stands, so pass a sealed context; an unsealed one leaves this binding empty.
  p.planning_context_content_hash = c.content_hash;
  p.request_id = c.request_id;
  p.request_content_hash = c.request_content_hash;
  p.baseline_content_hash = c.baseline_content_hash;
  p.production_focus_content_hash = c.production_focus_content_hash;
  p.director_decision_content_hash = c.director_decision_content_hash;
  p.critic_review_content_hash = c.critic_review_content_hash;
  p.target_duration_seconds = c.target_duration_seconds;
  p.aspect_ratio = c.aspect_ratio;
  p.continuity_strategy = "continuous_action";
  p.creative_direction = c.creative_direction;
  p.rationale = "steady reveal";
  p.confidence = 0.8;
  p.status = "ready";
  p.created_at = Time();
  std::vector<VideoStoryboardShot> shots;
  // Whole tenths keep the sum exact: 10 seconds become 100.
  const long total_tenths = std::lround(c.target_duration_seconds * 10);
  long start = 0;
  for (int k = 1; k <= n; ++k) {
    // The first shots take the remainder, one tenth each. For n = 3, 100 tenths split into 34, 33
    // and 33, so the shots start at 0, 3.4 and 6.7 seconds and end at 10. An n above the number of
    // tenths would give shots of zero length.
    const long len = total_tenths / n + (k <= total_tenths % n ? 1 : 0);
    VideoStoryboardShot s;
    s.shot_id = VideoStoryboardShotID(p.plan_id, k);
    s.order = k;
    // Divided from the integer total each time, so rounding errors don't build up from shot to
    // shot.
    s.start_seconds = static_cast<double>(start) / 10;
    s.duration_seconds = static_cast<double>(len) / 10;
    start += len;
    s.narrative_function = "reveal";
    s.visual_intent = "warm light";
    s.subject_action = "steam rises";
    s.scene_action = "sun moves";
    // These refs, and the evidence below, are fixed text that must exist in the context; a test
    // that renames them there must change the shots too.
    s.primary_target_refs = std::vector<std::string>{"t.product"};
    s.supporting_target_refs = {"t.person"};
    s.evidence_refs = std::vector<std::string>{"ev.1"};
    s.shot_scale = "medium";
    s.camera_angle = "eye_level";
    s.camera_movement = "slow_push_in";
    s.transition_out = "cut";
    s.continuity_cue = "steam";
    // Covers both intents the fixture context requires and adds event_truth.
    s.quality_intents = std::vector<std::string>{"motion_continuity", "product_fidelity", "event_truth"};
    s.preserve_constraints = c.preserve_constraints;
    s.forbidden_drift = c.forbidden_drift;
    shots.push_back(std::move(s));
  }
  // One transition per neighbouring pair, n - 1 in all: for n = 3, shot 1 to 2 and shot 2 to 3;
  // for n = 1, none. k counts from 1 while shots is indexed from 0, so shots[k - 1] is shot k.
  for (int k = 1; k < n; ++k) {
    VideoStoryboardTransition t;
    t.transition_id = VideoStoryboardTransitionID(p.plan_id, k);
    t.order = k;
    t.from_shot_id = shots[k - 1].shot_id;
    t.to_shot_id = shots[k].shot_id;
    t.method = "cut";
    t.timeline_budget_mode = "none";
    t.required_quality_gates = std::vector<std::string>{"scene_continuity", "lighting_coherence",
                                                        "color_coherence", "motion_continuity"};
    t.candidate_count = 1;
    t.rationale = "hard cut on the beat";
    p.transitions.push_back(std::move(t));
  }
  // Moved only now, because the transitions above read the shot ids from the local list.
  p.shots = std::move(shots);
  return p;
}

// To test a changed plan, start from UnsealedPlan, edit it and seal it, so that the seal covers
// the edit.
inline VideoStoryboardPlan Plan(const VideoStoryboardPlanningContext& c, int n) {
  VideoStoryboardPlan p = UnsealedPlan(c, n);
  return *SealVideoStoryboardPlan(p);
}

}  // namespace workflow::testfix
