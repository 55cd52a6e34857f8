// What a shot may ask the generator for, checkably: controlled transforms (edit what the
// source shows under explicit control), one effect, one interaction between participants;
// each with a record check and a bound check against the shot's source and control
// bindings. The shot execution manifest check calls the bound checks.
//   auto st = workflow::ValidateVideoEffectRequirement(effect);
//   auto bound = workflow::ValidateBoundVideoInteractionRequirement(&interaction, sources, true);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_creative_promise.h"
#include "workflow/video/video_storyboard_planning_context.h"

namespace workflow {

// Plain records for three kinds of request a shot can carry, plus the source and control bindings
// those requests are checked against. Each request has a record check on its own values, and a
// bound check that looks up its target, region or channel names among the shot's bindings as text.
// The bound check also compares the request with what the shot selected, so a request without a
// selection fails, and so does a selection without a request. Checks report through a status code,
// and codes for an unbound name end with a colon and that name.
inline constexpr std::string_view kVideoControlledTransformRequirementSchema =
    "tessiva.video_controlled_transform_requirement.v1";
inline constexpr std::string_view kVideoEffectRequirementSchema = "tessiva.video_effect_requirement.v1";
inline constexpr std::string_view kVideoInteractionRequirementSchema =
    "tessiva.video_interaction_requirement.v1";

// One shot target's sources.
struct VideoShotSourceBinding {
  // Requests refer to a binding by the exact text of target_ref. Members are named in declaration
  // order by designated initialisers in the tests, so moving one breaks those initialisers.
  std::string target_ref{}, target_kind{}, narrative_role{}, source_artifact_ref{};
  std::vector<std::string> region_refs{};
  // The regions a request may name come from here: the tests bind "reg.product" through a
  // verification region alone, with region_refs left empty.
  std::vector<VideoStoryboardVerificationRegion> verification_regions{};
  VideoStrings protection_areas{}, evidence_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotSourceBinding;
    // Field names are matched without regard to case. Only the two region lists carry kOmitEmpty;
    // adding or removing that mark changes the encoded JSON.
    return json::Fields(json::Field("target_ref", &R::target_ref),
                        json::Field("target_kind", &R::target_kind),
                        json::Field("narrative_role", &R::narrative_role),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("verification_regions", &R::verification_regions, json::kOmitEmpty),
                        json::Field("protection_areas", &R::protection_areas),
                        json::Field("evidence_refs", &R::evidence_refs))
        .CaseInsensitive();
  }
};
// Pairs with a BASE_JSON_RECORD_CODEC_DEFINE line in video_shot_requirements_json.cpp. Each record
// in this header has one line in both places, so a new record needs both.
BASE_JSON_RECORD_CODEC(VideoShotSourceBinding);

// One control input of a shot.
struct VideoShotControlBinding {
  std::string role_mode{}, artifact_ref{}, source_content_hash{}, media_type{};
  std::vector<std::string> authority_scope{};
  std::string authorization_ref{}, temporal_anchor{};
  // A transform's required_control_channels are looked up in these lists. With only
  // "look.lighting" and "look.color" bound, a transform that requires "scene.depth" fails with
  // that channel's name in the code.
  VideoStrings control_channels{};
  bool appearance_authority = false, temporal_authority = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotControlBinding;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("role_mode", &R::role_mode),
                        json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("media_type", &R::media_type),
                        json::Field("authority_scope", &R::authority_scope, omit),
                        json::Field("authorization_ref", &R::authorization_ref, omit),
                        json::Field("temporal_anchor", &R::temporal_anchor, omit),
                        json::Field("control_channels", &R::control_channels),
                        json::Field("appearance_authority", &R::appearance_authority),
                        json::Field("temporal_authority", &R::temporal_authority))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotControlBinding);

// One edit of the source under explicit control. capability_code decides which further rules
// apply: lighting reconstruction needs the "look.lighting" channel, and object motion generation
// that uses "motion.object" under "flow_control" fails with a "continuous" temporal_pattern but
// passes with "trajectory".
struct VideoControlledTransformRequirement {
  std::string schema{}, capability_code{}, change_intent{};
  // A target listed twice is refused. The region list may not be empty while
  // preserve_outside_target_area is set, since there would be no area to be outside of.
  VideoStrings target_refs{}, target_region_refs{};
  std::string control_mode{};
  VideoStrings required_control_channels{}, preserve_channels{};
  std::string temporal_pattern{};
  // The interval must have some length: 0 to 1 passes, 0.5 to 0.5 does not.
  double start_ratio = 0, end_ratio = 0;
  bool preserve_outside_target_area = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoControlledTransformRequirement;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("capability_code", &R::capability_code),
               json::Field("change_intent", &R::change_intent), json::Field("target_refs", &R::target_refs),
               json::Field("target_region_refs", &R::target_region_refs),
               json::Field("control_mode", &R::control_mode),
               json::Field("required_control_channels", &R::required_control_channels),
               json::Field("preserve_channels", &R::preserve_channels),
               json::Field("temporal_pattern", &R::temporal_pattern),
               json::Field("start_ratio", &R::start_ratio), json::Field("end_ratio", &R::end_ratio),
               json::Field("preserve_outside_target_area", &R::preserve_outside_target_area))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoControlledTransformRequirement);

// One visual effect laid on named regions. Its classes are tied to its numbers and flags, so
// changing one member alone can make a valid record fail.
struct VideoEffectRequirement {
  std::string schema{}, effect_family{}, effect_concept{}, presentation_class{};
  VideoStrings target_region_refs{};
  std::string quantity_class{};
  // The permitted counts depend on quantity_class. A range of 0 to 0 passes for "environmental"
  // but fails for "dense", and 1 to 2 fails for "single".
  int64_t count_min = 0, count_max = 0;
  std::string scale_class{};
  double max_element_frame_ratio = 0;
  std::string temporal_pattern{}, motion_class{};
  double start_ratio = 0, end_ratio = 0;
  // A required dynamic effect cannot have the motion_class "stationary"; the same class passes
  // once dynamic_required is false. Here preserve_outside_target_area has to be true, or the
  // record is invalid.
  bool dynamic_required = false, preserve_outside_target_area = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoEffectRequirement;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("effect_family", &R::effect_family),
               json::Field("effect_concept", &R::effect_concept),
               json::Field("presentation_class", &R::presentation_class),
               json::Field("target_region_refs", &R::target_region_refs),
               json::Field("quantity_class", &R::quantity_class), json::Field("count_min", &R::count_min),
               json::Field("count_max", &R::count_max), json::Field("scale_class", &R::scale_class),
               json::Field("max_element_frame_ratio", &R::max_element_frame_ratio),
               json::Field("temporal_pattern", &R::temporal_pattern),
               json::Field("motion_class", &R::motion_class), json::Field("start_ratio", &R::start_ratio),
               json::Field("end_ratio", &R::end_ratio), json::Field("dynamic_required", &R::dynamic_required),
               json::Field("preserve_outside_target_area", &R::preserve_outside_target_area))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoEffectRequirement);

// One relation between participants of the shot. Listing a single participant is invalid, and two
// entries that differ only in surrounding spaces count as the same participant.
struct VideoInteractionRequirement {
  std::string schema{};
  VideoStrings participant_target_refs{};
  std::string relation_class{};
  double start_ratio = 0, end_ratio = 0;
  bool contact_required = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoInteractionRequirement;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("participant_target_refs", &R::participant_target_refs),
                        json::Field("relation_class", &R::relation_class),
                        json::Field("start_ratio", &R::start_ratio), json::Field("end_ratio", &R::end_ratio),
                        json::Field("contact_required", &R::contact_required))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoInteractionRequirement);

// The six controlled transform capabilities (exact text).
const std::vector<std::string>& VideoControlledTransformCapabilities();

// Looks at the record alone, so a pass says nothing about whether its targets, regions and
// channels exist in the shot.
[[nodiscard]] base::Status ValidateVideoControlledTransformRequirement(
    const VideoControlledTransformRequirement& r);
// selected: the shot's required controlled transform capability codes.
[[nodiscard]] base::Status ValidateBoundVideoControlledTransformRequirements(
    const std::vector<VideoControlledTransformRequirement>& requirements,
    const std::vector<VideoShotSourceBinding>& sources, const std::vector<VideoShotControlBinding>& controls,
    const VideoStringSet& selected);

// Needs no shot. Region names are compared after trimming here, so "reg.product" and "
// reg.product" count as a duplicate.
[[nodiscard]] base::Status ValidateVideoEffectRequirement(const VideoEffectRequirement& r);
// A null r means the shot asks for no effect. Null with selected false passes, null with selected
// true is "required", and a record with selected false is "unselected".
[[nodiscard]] base::Status ValidateBoundVideoEffectRequirement(
    const VideoEffectRequirement* r, const std::vector<VideoShotSourceBinding>& sources, bool selected);

// Checks the record without its sources, so it cannot tell whether a participant is a person.
[[nodiscard]] base::Status ValidateVideoInteractionRequirement(const VideoInteractionRequirement& r);
// Treats null and selected as the effect check does, and also reports the record check's own
// codes. Participants must match a target_ref as written, and a "transfer" needs a source whose
// kind is a person; spaces around that kind are tolerated.
[[nodiscard]] base::Status ValidateBoundVideoInteractionRequirement(
    const VideoInteractionRequirement* r, const std::vector<VideoShotSourceBinding>& sources, bool selected);

// The least (byte order) entry of first that second holds exactly; "" when none.
std::string FirstSortedOverlap(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace workflow
