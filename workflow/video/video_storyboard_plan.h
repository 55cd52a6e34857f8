// The storyboard plan (the shot list, and from version 2 one transition between each pair
// of adjacent shots), its check against the planning context, and the validation report
// of a plan. Sealing a plan or a report puts the caller's lists in order in place: the
// records that enclose them are hashed over that order.
//   auto st = workflow::ValidateVideoStoryboardPlan(plan, context);   // sorts plan's lists
//   auto sealed = workflow::SealVideoStoryboardValidationReport(report);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_creative_promise.h"
#include "workflow/video/video_storyboard_planning_context.h"

namespace workflow {

// Validation compares these texts exactly and picks the transition rule by them: version 1 must
// have no transitions, version 2 one fewer than its shots.
inline constexpr std::string_view kVideoStoryboardPlanSchemaV1 = "tessiva.video_storyboard_plan.v1";
inline constexpr std::string_view kVideoStoryboardPlanSchemaV2 = "tessiva.video_storyboard_plan.v2";
inline constexpr std::string_view kVideoStoryboardValidationReportSchema =
    "tessiva.video_storyboard_validation_report.v1";

// One shot on the timeline. Validation ties order, shot_id and start_seconds to the shot's place
// in the list, so inserting, removing or moving a shot means recomputing them for the shots after
// it.
struct VideoStoryboardShot {
  std::string shot_id{};
  // Counts from 1 without gaps.
  int64_t order = 0;
  // start_seconds must equal the sum of the earlier lengths, rounded to a tenth after each
  // addition. With two shots of 0.74 s, 0.74 becomes 0.7, then 0.7 + 0.74 = 1.44 becomes 1.4, the
  // start of shot 3.
  double start_seconds = 0, duration_seconds = 0;
  std::string narrative_function{}, visual_intent{}, subject_action{}, scene_action{};
  // VideoStrings can be unset, unlike the plain vectors beside it, whose keys are left out of the
  // JSON when they are empty.
  VideoStrings primary_target_refs{};
  std::vector<std::string> supporting_target_refs{}, context_target_refs{};
  VideoStrings evidence_refs{};
  // In version 2, transition_out of a shot with a successor must equal the method of the
  // transition between them, or none for a generated bridge. Version 1 leaves it free.
  std::string shot_scale{}, camera_angle{}, camera_movement{}, transition_out{}, continuity_cue{};
  // quality_intents must include those the context requires and may add more; the other two must
  // match the context's lists as sets.
  VideoStrings quality_intents{}, preserve_constraints{}, forbidden_drift{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardShot;
    // A new member needs an entry here to be read and written. Sealing depends on the written
    // record, so a new key can change the hash of records already sealed.
    return json::Fields(json::Field("shot_id", &R::shot_id), json::Field("order", &R::order),
                        json::Field("start_seconds", &R::start_seconds),
                        json::Field("duration_seconds", &R::duration_seconds),
                        json::Field("narrative_function", &R::narrative_function),
                        json::Field("visual_intent", &R::visual_intent),
                        json::Field("subject_action", &R::subject_action),
                        json::Field("scene_action", &R::scene_action),
                        json::Field("primary_target_refs", &R::primary_target_refs),
                        json::Field("supporting_target_refs", &R::supporting_target_refs, json::kOmitEmpty),
                        json::Field("context_target_refs", &R::context_target_refs, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("shot_scale", &R::shot_scale),
                        json::Field("camera_angle", &R::camera_angle),
                        json::Field("camera_movement", &R::camera_movement),
                        json::Field("transition_out", &R::transition_out),
                        json::Field("continuity_cue", &R::continuity_cue),
                        json::Field("quality_intents", &R::quality_intents),
                        json::Field("preserve_constraints", &R::preserve_constraints),
                        json::Field("forbidden_drift", &R::forbidden_drift))
        .CaseInsensitive();
  }
};
// The definition is the matching BASE_JSON_RECORD_CODEC_DEFINE in video_storyboard_plan_json.cpp,
// so a new record needs a line in both places.
BASE_JSON_RECORD_CODEC(VideoStoryboardShot);

// Joins shot k to shot k + 1, where k is its order, counted from 1. The two shot ids must be those
// of the shots at these places.
struct VideoStoryboardTransition {
  std::string transition_id{};
  int64_t order = 0;
  // method is matched as written: a padded or unknown name has no valid duration, so the
  // transition fails.
  std::string from_shot_id{}, to_shot_id{}, method{};
  // The allowed values depend on method. Half of a nonzero length counts against each neighbour,
  // which must keep at least 0.5 s.
  double duration_seconds = 0;
  // Must be replace_adjacent_handles when duration_seconds is above zero, and none when it is
  // zero.
  std::string timeline_budget_mode{};
  // Must include scene_continuity, lighting_coherence, color_coherence and motion_continuity, even
  // for a plain cut; more are allowed.
  VideoStrings required_quality_gates{};
  // Validation accepts just 1 here, with selection_required false and a rationale that is not
  // blank.
  int64_t candidate_count = 0;
  bool selection_required = false;
  std::string rationale{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardTransition;
    return json::Fields(json::Field("transition_id", &R::transition_id), json::Field("order", &R::order),
                        json::Field("from_shot_id", &R::from_shot_id),
                        json::Field("to_shot_id", &R::to_shot_id), json::Field("method", &R::method),
                        json::Field("duration_seconds", &R::duration_seconds),
                        json::Field("timeline_budget_mode", &R::timeline_budget_mode),
                        json::Field("required_quality_gates", &R::required_quality_gates),
                        json::Field("candidate_count", &R::candidate_count),
                        json::Field("selection_required", &R::selection_required),
                        json::Field("rationale", &R::rationale))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardTransition);

// A plan is bound to one planning context: the ids and hashes taken from it must still match at
// validation, so a context resealed to another hash needs a plan with new header values and a new
// seal.
struct VideoStoryboardPlan {
  std::string schema{}, plan_id{}, proposal_id{}, planning_context_id{}, planning_context_content_hash{},
      request_id{}, request_content_hash{}, baseline_content_hash{}, production_focus_content_hash{},
      director_decision_content_hash{}, critic_review_content_hash{};
  // Must equal the context's value exactly, while the sum of the shots is compared after rounding
  // both sides to a tenth.
  double target_duration_seconds = 0;
  std::string aspect_ratio{}, continuity_strategy{};
  VideoList<VideoStoryboardShot> shots{};
  // Must be empty in version 1, and then its key is not written.
  std::vector<VideoStoryboardTransition> transitions{};
  VideoStoryboardCreativeDirection creative_direction{};
  std::string rationale{};
  double confidence = 0;
  // status must be ready for validation to pass. Sealing fills content_hash in the copy it
  // returns, not in the record it is given.
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardPlan;
    return json::Fields(json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
                        json::Field("proposal_id", &R::proposal_id),
                        json::Field("planning_context_id", &R::planning_context_id),
                        json::Field("planning_context_content_hash", &R::planning_context_content_hash),
                        json::Field("request_id", &R::request_id),
                        json::Field("request_content_hash", &R::request_content_hash),
                        json::Field("baseline_content_hash", &R::baseline_content_hash),
                        json::Field("production_focus_content_hash", &R::production_focus_content_hash),
                        json::Field("director_decision_content_hash", &R::director_decision_content_hash),
                        json::Field("critic_review_content_hash", &R::critic_review_content_hash),
                        json::Field("target_duration_seconds", &R::target_duration_seconds),
                        json::Field("aspect_ratio", &R::aspect_ratio),
                        json::Field("continuity_strategy", &R::continuity_strategy),
                        json::Field("shots", &R::shots),
                        json::Field("transitions", &R::transitions, json::kOmitEmpty),
                        json::Field("creative_direction", &R::creative_direction),
                        json::Field("rationale", &R::rationale), json::Field("confidence", &R::confidence),
                        json::Field("status", &R::status), json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardPlan);

struct VideoStoryboardValidationIssue {
  // The report's first sort key; issues that share it are ordered by their own bytes.
  std::string code{};
  std::vector<int64_t> shot_orders{};
  std::vector<std::string> paths{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardValidationIssue;
    return json::Fields(json::Field("code", &R::code),
                        json::Field("shot_orders", &R::shot_orders, json::kOmitEmpty),
                        json::Field("paths", &R::paths, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardValidationIssue);

struct VideoStoryboardValidationReport {
  std::string schema{}, plan_id{}, proposal_id{}, planning_context_content_hash{};
  bool passed = false;
  // Sealing reorders this list in the caller's record, so an index into it may name another issue
  // afterwards.
  std::vector<VideoStoryboardValidationIssue> issues{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardValidationReport;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
               json::Field("proposal_id", &R::proposal_id),
               json::Field("planning_context_content_hash", &R::planning_context_content_hash),
               json::Field("passed", &R::passed), json::Field("issues", &R::issues, json::kOmitEmpty),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardValidationReport);

// "<plan_id>.shot.NN" and "<plan_id>.transition.NN" (at least two digits), plan id untrimmed.
std::string VideoStoryboardShotID(std::string_view plan_id, int64_t order);
// order is that of the earlier shot: the transition from p7.shot.01 to p7.shot.02 is
// p7.transition.01.
std::string VideoStoryboardTransitionID(std::string_view plan_id, int64_t order);

// Cuts take no time; dissolves, fades and whip pans 80..500 ms in steps of 40; generated
// bridges 4..15 whole seconds. Never for NaN, infinities or negatives.
bool ValidVideoStoryboardTransitionDuration(std::string_view method, double seconds);

// Sorts each shot's text lists and each transition's gates in the given plan, then returns
// the sealed copy (shots and transitions keep their order).
[[nodiscard]] base::Result<VideoStoryboardPlan> SealVideoStoryboardPlan(VideoStoryboardPlan& plan);
// The context first, then the plan; the seal check leaves plan's lists sorted.
[[nodiscard]] base::Status ValidateVideoStoryboardPlan(VideoStoryboardPlan& plan,
                                                       const VideoStoryboardPlanningContext& context);

// Sorts the given report's issues by code (ties on each issue's own bytes), then returns
// the sealed copy.
[[nodiscard]] base::Result<VideoStoryboardValidationReport> SealVideoStoryboardValidationReport(
    VideoStoryboardValidationReport& report);

}  // namespace workflow
