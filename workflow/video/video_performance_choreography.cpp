/*
 * Seals and checks a video's performance choreography, along with the production context it is
 * planned against. Checking a plan starts with its ties to the context, compiles the minimum for
 * the source mode, walks plan and storyboard shots in step, and compares the hash last. Each beat
 * is held to one table that fixes what a primitive must show, on which channel and in which end
 * state. The first broken rule ends the check and its code is returned, with shot and beat
 * positions where they apply. Sealing reorders the caller's plan, and so does a check that gets as
 * far as the hash.
 */
#include "workflow/video/video_performance_choreography.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/text.h"
#include "workflow/video/video_director_performance_minimum.h"

namespace workflow {
namespace {

const ContentHashRule<VideoShotProductionContext> kContextHash{
    .hash = [](VideoShotProductionContext& c) -> std::string& { return c.content_hash; }};
// The choreography sealer orders the caller's plan itself, so the rule reorders nothing.
const ContentHashRule<VideoPerformanceChoreographyPlan> kPlanHash{
    .hash = [](VideoPerformanceChoreographyPlan& p) -> std::string& { return p.content_hash; }};

// The three values a beat has to repeat exactly for its primitive. The views point at string
// literals, so they stay valid for the whole run.
struct Primitive {
  std::string_view observable, channel, settled;
};

// Values may be shared between entries: arm_gesture and hand_gesture both show arm_hand_gesture,
// but on the channels subject_articulation and hands, so an observable alone does not identify its
// primitive. An entry added here with a new observable stays outside the intensity and visible
// action rules until PrimaryObservable lists that observable too.
const std::map<std::string, Primitive, std::less<>>& Primitives() {
  static const std::map<std::string, Primitive, std::less<>> k = {
      {"hold", {"stable_hold", "subject_pose", "stable_pose"}},
      {"posture_shift", {"body_posture_change", "subject_pose", "weight_shifted_pose"}},
      {"upper_body_turn", {"body_posture_change", "subject_pose", "upper_body_turned_pose"}},
      {"head_turn", {"head_orientation_change", "head_gaze", "head_turned_pose"}},
      {"gaze_shift", {"gaze_direction_change", "head_gaze", "gaze_redirected"}},
      {"arm_gesture", {"arm_hand_gesture", "subject_articulation", "arm_gesture_completed"}},
      {"hand_gesture", {"arm_hand_gesture", "hands", "hand_gesture_completed"}},
      {"locomote", {"locomotion_displacement", "subject_trajectory", "subject_displaced"}},
      {"interact", {"object_interaction", "subject_interaction", "interaction_completed"}},
      {"expression_transition",
       {"facial_expression_change", "face_expression", "expression_transition_completed"}},
      {"secondary_sway", {"garment_secondary_motion", "secondary_material", "garment_response_completed"}},
      {"hair_secondary_motion", {"hair_secondary_motion", "secondary_material", "hair_response_completed"}},
      {"ambient_motion", {"environment_motion", "environment_motion", "environment_motion_completed"}},
      {"reference_motion",
       {"reference_motion_transfer", "subject_trajectory", "reference_motion_transferred"}},
      {"translate", {"subject_spatial_displacement", "subject_trajectory", "subject_displaced"}},
      {"rotate", {"subject_orientation_change", "subject_pose", "subject_rotated"}},
      {"articulate", {"subject_articulation_change", "subject_articulation", "articulation_completed"}},
      {"deform", {"subject_deformation_change", "subject_articulation", "controlled_deformation_completed"}},
      {"material_response",
       {"material_dynamic_response", "secondary_material", "material_response_completed"}}};
  return k;
}

// Picks out the observables that count as the subject acting. Holds, gaze, expression, hair,
// garment, material and ambient motion are left out, so beats of those kinds are exempt from the
// intensity floor and cannot meet a demand for visible action.
bool PrimaryObservable(std::string_view v) {
  return InVocabulary(
      v, {"body_posture_change", "head_orientation_change", "arm_hand_gesture", "locomotion_displacement",
          "object_interaction", "reference_motion_transfer", "subject_spatial_displacement",
          "subject_orientation_change", "subject_articulation_change", "subject_deformation_change"});
}

// Compares exactly, whereas BeatValid trims: " moderate" gets through BeatValid but ranks 0 here.
// A minimum that is empty or unknown ranks 0 as well, and since no rank is below 0 it then asks
// for nothing.
int Rank(std::string_view amplitude) {
  if (amplitude == "subtle") return 1;
  if (amplitude == "moderate") return 2;
  if (amplitude == "pronounced") return 3;
  return 0;
}

// For optional fields: an empty value passes, but a value that is present must be one of the words
// once trimmed.
bool EmptyOr(std::string_view v, std::initializer_list<std::string_view> words) {
  return v.empty() || InVocabularyTrimmed(v, words);
}

// Judges one beat on its own, apart from the uniqueness of its id within the shot. Intervals of
// different beats are not compared, so beats may overlap or leave gaps.
bool BeatValid(const VideoPerformanceBeat& b, const std::set<std::string, std::less<>>& seen,
               const std::string& promise, const VideoStringSet& targets) {
  auto p = Primitives().find(b.primitive);
  // The test against end() has to stay ahead of the reads through p, because an unknown primitive
  // leaves nothing to dereference. The interval must lie within 0 to 1 and have length: 0.5 to 0.5
  // fails, and a NaN fails as well because its comparisons are false.
  return ValidVideoProductionID(b.beat_id) && !seen.contains(b.beat_id) && b.promise_ref == promise &&
         p != Primitives().end() && b.channel == p->second.channel &&
         b.observable_class == p->second.observable && b.target_state_code == p->second.settled &&
         InVocabularyTrimmed(b.initial_state_code, {"source_state", "prior_beat_state", "settled_pose"}) &&
         b.observable_expectation == (b.primitive == "hold" ? "stable" : "visible_change") &&
         b.tolerance_profile_ref == "threshold.performance.visible.experimental.v1" &&
         targets.contains(b.target_ref) && b.start_ratio >= 0 && b.end_ratio <= 1 &&
         b.start_ratio < b.end_ratio &&
         InVocabularyTrimmed(b.amplitude, {"subtle", "moderate", "pronounced"}) &&
         InVocabularyTrimmed(b.tempo, {"sustained", "slow", "natural", "brisk"}) &&
         EmptyOr(b.direction, {"left", "right", "toward_camera", "away_from_camera", "up", "down",
                               "clockwise", "counterclockwise", "inward", "outward"}) &&
         EmptyOr(b.continuity_cue, {"carry_position", "carry_pose", "carry_gaze", "carry_expression",
                                    "carry_contact", "settle_at_end"});
}

std::string At(int64_t order) { return std::to_string(order); }

// Expects the plan's shots in storyboard order, since they are paired by index and sealing does
// not sort them. The equal sizes checked first are what make story[i] valid in the loop.
base::Status Shots(const VideoPerformanceChoreographyPlan& plan, const VideoShotProductionContext& c,
                   const VideoDirectorPerformanceMinimum& minimum) {
  const auto& shots = Items(plan.shots);
  const auto& story = Items(c.storyboard_plan.shots);
  if (shots.size() != story.size()) return base::Fail("video_performance_choreography_shot_count_invalid");
  VideoStringSet targets;
  for (const VideoStoryboardTarget& t : Items(c.planning_context.targets)) targets.insert(t.target_ref);
  std::string promise;
  // The first promise in this domain is the one that every beat of the plan must name; later ones
  // in the same domain are not considered. If its id is empty, the result is the same as having no
  // such promise.
  for (const VideoCreativePromise& p : Items(c.planning_context.creative_promise_set.promises)) {
    if (p.domain == "performance_state_change") {
      promise = p.promise_id;
      break;
    }
  }
  if (promise.empty()) return base::Fail("video_performance_creative_promise_missing");
  // Kept outside the loop because a single primary beat anywhere satisfies the whole plan.
  bool primary = false;
  for (size_t i = 0; i < shots.size(); ++i) {
    const VideoShotPerformancePlan& s = shots[i];
    // Codes carry the storyboard's order, not the plan's: a second shot wrongly numbered 3 is
    // reported as 2.
    const int64_t order = story[i].order;
    if (s.order != story[i].order || s.shot_id != story[i].shot_id || Items(s.beats).empty())
      return base::Fail("video_performance_choreography_shot_identity_invalid:" + At(order));
    // Fresh for each shot, so a beat id may recur in another shot, and an observable planned in
    // one shot does not cover a requirement of the next.
    std::set<std::string, std::less<>> seen, planned;
    // Counts positions in the order the beats were received, because the check sorts them only
    // after this function has passed.
    size_t j = 0;
    for (const VideoPerformanceBeat& b : Items(s.beats)) {
      const std::string where = At(order) + ":" + std::to_string(j);
      if (!BeatValid(b, seen, promise, targets))
        return base::Fail("video_performance_choreography_beat_invalid:" + where);
      seen.insert(b.beat_id);
      planned.insert(b.observable_class);
      if (PrimaryObservable(b.observable_class)) {
        // Only primary beats face the floor: with a moderate minimum, a subtle head turn ranks 1
        // against 2 and fails, while a subtle gaze shift is accepted.
        if (Rank(b.amplitude) < Rank(minimum.minimum_intensity))
          return base::Fail("video_performance_primary_action_intensity_invalid:" + where);
        primary = true;
      }
      ++j;
    }
    for (const std::string& r : Items(s.required_observables))
      if (!planned.contains(r))
        return base::Fail("video_performance_required_observable_unplanned:" + At(order) + ":" + r);
    // Applies to every shot separately, unlike the visible action rule after the loop, which looks
    // at the plan as a whole.
    if (minimum.level == "reference_motion_required" && !planned.contains("reference_motion_transfer"))
      return base::Fail("video_performance_reference_motion_required:" + At(order));
    // The shot may declare more substitutions than the minimum names, but it must include each of
    // those, spelled exactly.
    const auto& declared = Items(s.forbidden_substitutions);
    for (const std::string& f : minimum.forbidden_substitutions)
      if (std::ranges::find(declared, f) == declared.end())
        return base::Fail("video_performance_forbidden_substitution_missing:" + At(order) + ":" + f);
  }
  if (minimum.level == "visible_subject_action_required" && !primary)
    return base::Fail("video_performance_primary_action_required:plan");
  return base::Ok();
}

}  // namespace

base::Result<VideoShotProductionContext> SealVideoShotProductionContext(const VideoShotProductionContext& c) {
  return SealContentHash(c, kContextHash);
}

base::Status ValidateVideoShotProductionContext(VideoShotProductionContext& c) {
  if (auto st = ValidateVideoStoryboardPlan(c.storyboard_plan, c.planning_context); !st) return st;
  return VerifyContentHash(c, kContextHash,
                           {.mismatch = "video_shot_production_context_content_hash_mismatch"});
}

base::Result<VideoPerformanceChoreographyPlan> SealVideoPerformanceChoreography(
    VideoPerformanceChoreographyPlan& p) {
  if (p.shots) {
    for (VideoShotPerformancePlan& s : *p.shots) {
      if (s.beats)
        std::ranges::stable_sort(*s.beats, [](const VideoPerformanceBeat& a, const VideoPerformanceBeat& b) {
          return a.start_ratio < b.start_ratio;
        });
      if (s.required_observables) std::ranges::sort(*s.required_observables);
      if (s.forbidden_substitutions) std::ranges::sort(*s.forbidden_substitutions);
    }
  }
  return SealContentHash(p, kPlanHash);
}

// Takes the context's stored hash as given; ValidateVideoShotProductionContext is the call that
// recomputes it.
base::Status ValidateVideoPerformanceChoreography(VideoPerformanceChoreographyPlan& p,
                                                  const VideoShotProductionContext& c) {
  if (p.schema != kVideoPerformanceChoreographyPlanSchema || p.production_context_id != c.context_id ||
      p.production_context_content_hash != c.content_hash ||
      p.source_mode_code != c.planning_context.source_mode_code || p.status != "committed" ||
      !ValidVideoProductionID(p.plan_id) || !ValidSHA256Ref(p.content_hash) || p.created_at.IsZero())
    return base::Fail("video_performance_choreography_plan_invalid");
  // The mode has just been matched with the context's, so a plan cannot obtain a laxer minimum by
  // naming another mode.
  const VideoDirectorPerformanceMinimum minimum = CompileVideoDirectorPerformanceMinimum(p.source_mode_code);
  // Runs before the seal so that the start ratios have passed their range test before the sort
  // compares them; a NaN would break the ordering that stable_sort relies on.
  if (auto st = Shots(p, c, minimum); !st) return st;
  // Sorts p in place and hashes a copy, which leaves p.content_hash as received for the comparison
  // below. A plan that fails on the hash has therefore been sorted already.
  auto sealed = SealVideoPerformanceChoreography(p);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != p.content_hash)
    return base::Fail("video_performance_choreography_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
