// The shot execution manifest: the sealed, self-contained order to generate one shot (the
// storyboard shot it realises, the sources bound to its targets, the generation
// capability with its camera and action controls, the hand-over from the previous shot,
// what must stay and what must not drift, the reviews the candidate must pass). v1 is the
// base order, v2 binds the creative promise and the performance choreography, v3 names an
// explicit execution selection with typed control bindings and bound requirements. Also
// the relay input handed from a finished shot to the next one.
//   auto st = workflow::ValidateVideoShotExecutionManifest(manifest);   // sorts its lists
//   auto relay = workflow::SealVideoShotRelayInput(input);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_performance_choreography.h"
#include "workflow/video/video_shot_requirements.h"

namespace workflow {

// The schema string decides which rules a manifest has to meet. The validator compares it as text,
// so a new version also needs its branches there.
inline constexpr std::string_view kVideoShotExecutionManifestSchemaV1 =
    "tessiva.video_shot_execution_manifest.v1";
inline constexpr std::string_view kVideoShotExecutionManifestSchemaV2 =
    "tessiva.video_shot_execution_manifest.v2";
inline constexpr std::string_view kVideoShotExecutionManifestSchemaV3 =
    "tessiva.video_shot_execution_manifest.v3";
inline constexpr std::string_view kVideoShotRelayInputSchema = "tessiva.video_shot_relay_input.v1";

// What to generate and how. The text fields start empty and the duration at 0, and a control left
// like that does not validate.
struct VideoShotGenerationControl {
  // In v1 and v2 the capability must be the one that operation_family leads to: "image_to_video"
  // calls for "video.image_to_video.generate". In v3 it follows from the selection's
  // primary_method and the family is ignored.
  std::string generation_capability{}, operation_family{}, source_mode_code{};
  // Above 0 and up to 10, with 10 itself allowed.
  double duration_seconds = 0;
  // The ratio must be in a form the check accepts: "16:9" passes and "32:18" does not. The
  // function, intent and two action texts must not be blank, and the last four hold exact words
  // from the storyboard vocabularies.
  std::string aspect_ratio{}, narrative_function{}, visual_intent{}, subject_action{}, scene_action{},
      shot_scale{}, camera_angle{}, camera_movement{}, transition_out{};
  // Sorted by the seal but not required by validation.
  VideoStrings quality_intents{};
  // These two and the plan below are demanded for v2, where the id and the hash must also be well
  // formed.
  std::string performance_choreography_id{}, performance_choreography_content_hash{};
  std::optional<VideoShotPerformancePlan> performance_plan{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotGenerationControl;
    // Used for the fields that not every version needs, so a manifest without them writes no empty
    // entries.
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("generation_capability", &R::generation_capability),
                        json::Field("operation_family", &R::operation_family),
                        json::Field("source_mode_code", &R::source_mode_code),
                        json::Field("duration_seconds", &R::duration_seconds),
                        json::Field("aspect_ratio", &R::aspect_ratio),
                        json::Field("narrative_function", &R::narrative_function),
                        json::Field("visual_intent", &R::visual_intent),
                        json::Field("subject_action", &R::subject_action),
                        json::Field("scene_action", &R::scene_action),
                        json::Field("shot_scale", &R::shot_scale),
                        json::Field("camera_angle", &R::camera_angle),
                        json::Field("camera_movement", &R::camera_movement),
                        json::Field("transition_out", &R::transition_out),
                        json::Field("quality_intents", &R::quality_intents),
                        json::Field("performance_choreography_id", &R::performance_choreography_id, omit),
                        json::Field("performance_choreography_content_hash",
                                    &R::performance_choreography_content_hash, omit),
                        json::Field("performance_plan", &R::performance_plan, omit))
        .CaseInsensitive();
  }
};
// Goes together with a BASE_JSON_RECORD_CODEC_DEFINE line in
// video_shot_execution_manifest_json.cpp; a record added to this header needs both.
BASE_JSON_RECORD_CODEC(VideoShotGenerationControl);

// How the shot joins on to the one before it and what it leaves for the one after.
struct VideoShotRelayContract {
  // The anchor mode is "source_material" or "previous_shot_tail_with_source_lock", and the second
  // one makes previous_shot_id compulsory. The cue must not be blank in either mode.
  std::string input_anchor_mode{}, previous_shot_id{}, continuity_cue{};
  // Has to be set to true, since validation refuses the default.
  bool tail_frame_required = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotRelayContract;
    // previous_shot_id is left out when empty, as it is for a shot that starts from its source
    // material.
    return json::Fields(json::Field("input_anchor_mode", &R::input_anchor_mode),
                        json::Field("previous_shot_id", &R::previous_shot_id, json::kOmitEmpty),
                        json::Field("continuity_cue", &R::continuity_cue),
                        json::Field("tail_frame_required", &R::tail_frame_required))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotRelayContract);

// The three groups of checks the generated candidate has to face. Each group needs at least one
// entry, and leaving a list absent is no way round that.
struct VideoShotReviewContract {
  VideoStrings deterministic_checks{}, feature_checks{}, semantic_checks{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotReviewContract;
    return json::Fields(json::Field("deterministic_checks", &R::deterministic_checks),
                        json::Field("feature_checks", &R::feature_checks),
                        json::Field("semantic_checks", &R::semantic_checks))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotReviewContract);

// The v3 record of which method was chosen to make the shot; v1 and v2 manifests are validated
// without it.
struct VideoShotExecutionSelection {
  // Both hashes must be well formed. The method decides the capability the manifest must state:
  // "subject_motion" calls for "video.subject.motion.generate".
  std::string mode_implementation_content_hash{}, capability_plan_content_hash{}, primary_method{};
  // Must be exactly 1, so the default of 0 fails as well as 2.
  int64_t candidate_count = 0;
  // Must stay false: a manifest with a choice still open cannot be carried out as it stands.
  bool selection_required = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotExecutionSelection;
    return json::Fields(json::Field("mode_implementation_content_hash", &R::mode_implementation_content_hash),
                        json::Field("capability_plan_content_hash", &R::capability_plan_content_hash),
                        json::Field("primary_method", &R::primary_method),
                        json::Field("candidate_count", &R::candidate_count),
                        json::Field("selection_required", &R::selection_required))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotExecutionSelection);

// Any change to a sealed manifest's content calls for a new seal, because validation recomputes
// the hash. Reordering the lists that the seal sorts is the exception.
struct VideoShotExecutionManifest {
  std::string schema{}, shot_manifest_id{}, shot_id{};
  // Counts from 1, so the default is not a valid position.
  int64_t order = 0;
  // Zero is valid here, as for a shot that opens the video; negative values are not.
  double start_seconds = 0;
  // Needed together with at least one promise reference from v2 on. A v1 manifest may leave both
  // empty.
  std::string creative_promise_set_content_hash{};
  VideoStrings creative_promise_refs{};
  // Must not be empty, and no two bindings may share a target_ref. The seal does not sort this
  // list, though it sorts the lists inside each binding.
  VideoList<VideoShotSourceBinding> source_bindings{};
  VideoShotGenerationControl generation_control{};
  VideoShotRelayContract relay{};
  // The first two lists must each have an entry and must not share one. The required codes must
  // include the generation capability; further codes can switch on more v3 rules, such as the
  // source audio rule for lip sync.
  VideoStrings preserve_constraints{}, forbidden_drift{}, required_capability_codes{};
  VideoShotReviewContract review_contract{};
  // In v3 this must be present when "video.subject.interaction.generate" is among the required
  // codes; the effect requirement below goes with "video.effects.generate" in the same way.
  std::optional<VideoInteractionRequirement> interaction_requirement{};
  std::optional<VideoEffectRequirement> effect_requirement{};
  // Checked in v3 against the transform codes among the required capabilities, together with the
  // source and control bindings.
  std::vector<VideoControlledTransformRequirement> controlled_transform_requirements{};
  // Missing in a v3 manifest means failure before its capability is looked at.
  std::optional<VideoShotExecutionSelection> execution_selection{};
  // Compulsory in v3, where a role and artifact pair may appear once. Earlier versions carry the
  // list unchecked.
  std::vector<VideoShotControlBinding> control_bindings{};
  // The compilation hash is needed for v3 alone, while the storyboard and director hashes are
  // needed in each version. content_hash is filled in by the seal.
  std::string execution_compilation_content_hash{}, storyboard_plan_content_hash{},
      director_decision_content_hash{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotExecutionManifest;
    // Put on the requirement, selection, binding and compilation fields, which v1 and v2 do not
    // need. The creative promise fields go without it although v1 does not need them either.
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("shot_manifest_id", &R::shot_manifest_id),
               json::Field("shot_id", &R::shot_id), json::Field("order", &R::order),
               json::Field("start_seconds", &R::start_seconds),
               json::Field("creative_promise_set_content_hash", &R::creative_promise_set_content_hash),
               json::Field("creative_promise_refs", &R::creative_promise_refs),
               json::Field("source_bindings", &R::source_bindings),
               json::Field("generation_control", &R::generation_control), json::Field("relay", &R::relay),
               json::Field("preserve_constraints", &R::preserve_constraints),
               json::Field("forbidden_drift", &R::forbidden_drift),
               json::Field("required_capability_codes", &R::required_capability_codes),
               json::Field("review_contract", &R::review_contract),
               json::Field("interaction_requirement", &R::interaction_requirement, omit),
               json::Field("effect_requirement", &R::effect_requirement, omit),
               json::Field("controlled_transform_requirements", &R::controlled_transform_requirements, omit),
               json::Field("execution_selection", &R::execution_selection, omit),
               json::Field("control_bindings", &R::control_bindings, omit),
               json::Field("execution_compilation_content_hash", &R::execution_compilation_content_hash,
                           omit),
               json::Field("storyboard_plan_content_hash", &R::storyboard_plan_content_hash),
               json::Field("director_decision_content_hash", &R::director_decision_content_hash),
               json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotExecutionManifest);

// The hand-over from a finished shot to the next one's generation.
struct VideoShotRelayInput {
  // The ids and hashes tie the hand-over to one particular run of the previous shot: its manifest,
  // its authorization, the plan, the finished video and the tail frame. The two artifacts each
  // travel as a reference with a content hash beside it, and the next shot's start depends on both
  // halves agreeing.
  std::string schema{}, previous_shot_id{}, previous_shot_manifest_id{},
      previous_shot_manifest_content_hash{}, previous_generation_authorization_content_hash{},
      production_plan_content_hash{}, video_artifact_ref{}, video_content_hash{}, tail_frame_artifact_ref{},
      tail_frame_content_hash{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotRelayInput;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("previous_shot_id", &R::previous_shot_id),
               json::Field("previous_shot_manifest_id", &R::previous_shot_manifest_id),
               json::Field("previous_shot_manifest_content_hash", &R::previous_shot_manifest_content_hash),
               json::Field("previous_generation_authorization_content_hash",
                           &R::previous_generation_authorization_content_hash),
               json::Field("production_plan_content_hash", &R::production_plan_content_hash),
               json::Field("video_artifact_ref", &R::video_artifact_ref),
               json::Field("video_content_hash", &R::video_content_hash),
               json::Field("tail_frame_artifact_ref", &R::tail_frame_artifact_ref),
               json::Field("tail_frame_content_hash", &R::tail_frame_content_hash),
               json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotRelayInput);

// "image_to_video" and "video_to_video" (trimmed) to their generation capability; else
// "video_shot_production_operation_family_unsupported".
[[nodiscard]] base::Result<std::string> VideoShotGenerationCapability(std::string_view operation_family);
// The primary method's generation capability; "" for a method not in the table.
std::string VideoShotPrimaryMethodCapability(std::string_view primary_method);

// Puts the manifest's set-like lists in canonical order in place (enclosing records are
// hashed over that order) and returns the sealed copy.
[[nodiscard]] base::Result<VideoShotExecutionManifest> SealVideoShotExecutionManifest(
    VideoShotExecutionManifest& manifest);
// The first failing rule; the seal at the end leaves the manifest's lists in canonical
// order. A manifest shared between tasks is checked by one at a time.
[[nodiscard]] base::Status ValidateVideoShotExecutionManifest(VideoShotExecutionManifest& manifest);
// The v3 control-binding rules alone.
[[nodiscard]] base::Status ValidateVideoShotControlBindings(const VideoShotExecutionManifest& manifest);

// Nothing is reordered.
[[nodiscard]] base::Result<VideoShotRelayInput> SealVideoShotRelayInput(const VideoShotRelayInput& input);

}  // namespace workflow
