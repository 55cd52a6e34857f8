// The shot production context (planning context, storyboard plan and its validation
// report, sealed together) and the performance choreography planned against it: per
// storyboard shot, the beats (primitive, channel, target, states, interval, amplitude) a
// review can check, held to the director's least visible performance for the source mode.
//   auto st = workflow::ValidateVideoPerformanceChoreography(plan, context);   // sorts beats
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_storyboard_plan.h"

namespace workflow {

// Contexts carry this name in their schema field. Unlike the plan's schema, it is not compared in
// ValidateVideoShotProductionContext itself.
inline constexpr std::string_view kVideoShotProductionContextSchema =
    "tessiva.video_shot_production_context.v1";
// ValidateVideoPerformanceChoreography demands exactly this value, so changing it makes plans
// stored under the old name fail with the plan_invalid code.
inline constexpr std::string_view kVideoPerformanceChoreographyPlanSchema =
    "tessiva.video_performance_choreography_plan.v1";

struct VideoShotProductionContext {
  // A plan refers to its context through context_id and content_hash together, so a context
  // resealed with other content under the same id no longer matches plans made for the earlier
  // one.
  std::string schema{}, context_id{}, production_plan_id{}, storyboard_workflow_instance_id{},
      storyboard_input_signature{};
  // Supplies what the beats are checked against: the allowed targets, the creative promises and
  // the source mode.
  VideoStoryboardPlanningContext planning_context{};
  // Its shots set the number, order and ids that the choreography's shots must repeat.
  VideoStoryboardPlan storyboard_plan{};
  VideoStoryboardValidationReport storyboard_validation{};
  // Filled in on the copy that sealing returns. Changing a hashed field afterwards, such as
  // production_plan_id, makes validation fail until the context is sealed again.
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotProductionContext;
    return json::Fields(json::Field("schema", &R::schema), json::Field("context_id", &R::context_id),
                        json::Field("production_plan_id", &R::production_plan_id),
                        json::Field("storyboard_workflow_instance_id", &R::storyboard_workflow_instance_id),
                        json::Field("storyboard_input_signature", &R::storyboard_input_signature),
                        json::Field("planning_context", &R::planning_context),
                        json::Field("storyboard_plan", &R::storyboard_plan),
                        json::Field("storyboard_validation", &R::storyboard_validation),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
// Pairs with the BASE_JSON_RECORD_CODEC_DEFINE of the same record in
// video_performance_choreography_json.cpp; a record added to this header needs both.
BASE_JSON_RECORD_CODEC(VideoShotProductionContext);

// One checkable piece of performance. The primitive decides channel, observable_class and
// target_state_code, so these four must change together: head_turn goes with head_gaze,
// head_orientation_change and head_turned_pose.
struct VideoPerformanceBeat {
  // beat_id must be unique within its shot only. promise_ref names the context's first
  // performance_state_change promise, and target_ref one of the planning context's targets.
  std::string beat_id{}, promise_ref{}, channel{}, primitive{}, target_ref{}, initial_state_code{},
      target_state_code{};
  // Fractions from 0 to 1 with start below end. The defaults of 0 and 0 describe an empty
  // interval, so a beat whose times were never set is rejected.
  double start_ratio = 0, end_ratio = 0;
  // observable_expectation is "stable" for the hold primitive and "visible_change" for the others.
  std::string amplitude{}, tempo{}, observable_class{}, observable_expectation{}, tolerance_profile_ref{},
      direction{}, continuity_cue{};
  // The two fields marked kOmitEmpty are the ones a beat may leave empty and still be valid.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoPerformanceBeat;
    return json::Fields(json::Field("beat_id", &R::beat_id), json::Field("promise_ref", &R::promise_ref),
                        json::Field("channel", &R::channel), json::Field("primitive", &R::primitive),
                        json::Field("target_ref", &R::target_ref),
                        json::Field("initial_state_code", &R::initial_state_code),
                        json::Field("target_state_code", &R::target_state_code),
                        json::Field("start_ratio", &R::start_ratio), json::Field("end_ratio", &R::end_ratio),
                        json::Field("amplitude", &R::amplitude), json::Field("tempo", &R::tempo),
                        json::Field("observable_class", &R::observable_class),
                        json::Field("observable_expectation", &R::observable_expectation),
                        json::Field("tolerance_profile_ref", &R::tolerance_profile_ref),
                        json::Field("direction", &R::direction, json::kOmitEmpty),
                        json::Field("continuity_cue", &R::continuity_cue, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoPerformanceBeat);

// The performance of one storyboard shot. At least one beat is required, even where the shot is
// meant to stay still; a hold beat covers that.
struct VideoShotPerformancePlan {
  std::string shot_id{};
  // Must equal the order of the storyboard shot at the same list position, as shot_id must equal
  // its id.
  int64_t order = 0;
  std::string performance_level{};
  VideoList<VideoPerformanceBeat> beats{};
  // Each required observable has to be shown by some beat of this same shot. The forbidden list
  // must contain at least what the minimum for the source mode names.
  VideoStrings required_observables{}, forbidden_substitutions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotPerformancePlan;
    return json::Fields(json::Field("shot_id", &R::shot_id), json::Field("order", &R::order),
                        json::Field("performance_level", &R::performance_level),
                        json::Field("beats", &R::beats),
                        json::Field("required_observables", &R::required_observables),
                        json::Field("forbidden_substitutions", &R::forbidden_substitutions))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotPerformancePlan);

// A plan is bound to one exact context by id, content hash and source mode, so it has to be made
// again or rebound and resealed when the context changes.
struct VideoPerformanceChoreographyPlan {
  std::string schema{}, plan_id{}, production_context_id{}, production_context_content_hash{},
      source_mode_code{};
  // Held in storyboard order with one entry per storyboard shot; sealing orders the contents of
  // each shot but not this list.
  VideoList<VideoShotPerformancePlan> shots{};
  // Only "committed" passes validation. Set the status before sealing, since the seal is taken
  // over the finished plan.
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoPerformanceChoreographyPlan;
    return json::Fields(json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
                        json::Field("production_context_id", &R::production_context_id),
                        json::Field("production_context_content_hash", &R::production_context_content_hash),
                        json::Field("source_mode_code", &R::source_mode_code),
                        json::Field("shots", &R::shots), json::Field("status", &R::status),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoPerformanceChoreographyPlan);

// The standard seal over the context as it stands (nothing reordered).
[[nodiscard]] base::Result<VideoShotProductionContext> SealVideoShotProductionContext(
    const VideoShotProductionContext& context);
// The embedded plan against its planning context (which sorts the plan's lists in place),
// then the seal: "video_shot_production_context_content_hash_mismatch".
[[nodiscard]] base::Status ValidateVideoShotProductionContext(VideoShotProductionContext& context);

// In every shot of the given plan: beats by start (stable), the two text lists ascending;
// then the sealed copy.
[[nodiscard]] base::Result<VideoPerformanceChoreographyPlan> SealVideoPerformanceChoreography(
    VideoPerformanceChoreographyPlan& plan);
// Takes the plan by mutable reference because the hash step puts beats and text lists in sealed
// order. A failure found before that step leaves the order untouched, so callers should not count
// on sorted lists unless the result is ok.
[[nodiscard]] base::Status ValidateVideoPerformanceChoreography(VideoPerformanceChoreographyPlan& plan,
                                                                const VideoShotProductionContext& context);

}  // namespace workflow
