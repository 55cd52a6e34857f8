// What an analysis stage saw in one source artifact: subject, environment, style,
// composition, lighting, motion affordance, objects, text, facts, temporal coverage and
// changes, and the product control attributes. Unsealed: the observation pack that holds
// it is hashed over its canonical order. Also the region and confidence checks and the
// vocabularies the geometry and feature evidence reuse.
//   auto st = workflow::ValidateVideoSourceVisualAnalysis(analysis, "product");
//   workflow::CanonicalizeVideoSourceVisualAnalysis(&analysis);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"

namespace workflow {

// The schema field has to match this text: one extra trailing character is enough for validation
// to answer "video_source_visual_analysis_incomplete". Changing the value therefore makes records
// written with the old one fail.
inline constexpr std::string_view kVideoSourceVisualAnalysisSchema =
    "tessiva.video_source_visual_analysis.v1";

// Fractions of the image's width and height, origin top left.
struct VideoNormalizedRegion {
  // The default of four zeros is not a valid region, because a side of zero length is rejected;
  // that is why holders use std::optional to say "no region". Edges are checked as sums: x 0.5
  // with width 0.5000005 ends at 1.0000005 and passes, while width 0.500002 ends at 1.000002 and
  // fails. A side longer than 1 fails even if its edge falls inside the tolerance. Callers fill
  // these by position, so reordering them would change meaning without a compile error.
  double x = 0, y = 0, width = 0, height = 0;
  // Table for the codec macro below: each entry ties a JSON key to a member pointer, so a new
  // member needs an entry here as well before it can appear in the JSON. The records that follow
  // use the same pattern.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoNormalizedRegion;
    return json::Fields(json::Field("x", &R::x), json::Field("y", &R::y), json::Field("width", &R::width),
                        json::Field("height", &R::height))
        .CaseInsensitive();
  }
};
// Stands after the complete type and before the records that hold a region, since those need both
// the type and its codec. Keep nested records above their holders.
BASE_JSON_RECORD_CODEC(VideoNormalizedRegion);

struct VideoObservedSubject {
  // Checked twice: it must belong to the known kinds, and it must equal the caller's primary kind
  // character for character. "robot" on both sides still fails, and "product" against "product "
  // fails too, yet " product" on both sides passes, so the vocabulary check tolerates padding
  // while the comparison does not.
  std::string kind{};
  // Signed so that a bad negative count can be held and then refused by validation, as -1 is.
  int64_t count = 0;
  std::string description{};
  VideoStrings appearance_anchors{}, wardrobe_or_surface{};
  std::string pose{}, expression{}, gaze_or_orientation{}, face_visibility{};
  VideoStrings occlusions{};
  std::string saliency{};
  // Checked whenever present, and a bad one is reported with the shared region code, not with one
  // that names the subject.
  std::optional<VideoNormalizedRegion> region{};
  // The list can be null, and null, empty and blank entries are all refused. Its order carries no
  // meaning, because canonicalization sorts it: "b", "a", "c" becomes "a", "b", "c".
  VideoStrings evidence_refs{};
  // The default 0 lies inside the allowed range, so a confidence that was never filled in passes
  // validation unnoticed.
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedSubject;
    // The kOmitEmpty marks and key names shape the encoded bytes, so changing them also changes
    // the hash of a pack that holds the analysis.
    return json::Fields(
               json::Field("kind", &R::kind), json::Field("count", &R::count),
               json::Field("description", &R::description),
               json::Field("appearance_anchors", &R::appearance_anchors),
               json::Field("wardrobe_or_surface", &R::wardrobe_or_surface), json::Field("pose", &R::pose),
               json::Field("expression", &R::expression),
               json::Field("gaze_or_orientation", &R::gaze_or_orientation),
               json::Field("face_visibility", &R::face_visibility), json::Field("occlusions", &R::occlusions),
               json::Field("saliency", &R::saliency), json::Field("region", &R::region, json::kOmitEmpty),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedSubject);

struct VideoObservedEnvironment {
  std::string scene_type{}, description{};
  // Each list is sorted on its own during canonicalization, so do not use position to rank
  // elements or to show their depth.
  VideoStrings foreground_elements{}, midground_elements{}, background_elements{};
  std::string depth_structure{}, time_of_day{}, weather_or_atmosphere{};
  VideoStrings cultural_or_era_cues{}, evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedEnvironment;
    return json::Fields(
               json::Field("scene_type", &R::scene_type), json::Field("description", &R::description),
               json::Field("foreground_elements", &R::foreground_elements),
               json::Field("midground_elements", &R::midground_elements),
               json::Field("background_elements", &R::background_elements),
               json::Field("depth_structure", &R::depth_structure),
               json::Field("time_of_day", &R::time_of_day),
               json::Field("weather_or_atmosphere", &R::weather_or_atmosphere),
               json::Field("cultural_or_era_cues", &R::cultural_or_era_cues),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedEnvironment);

struct VideoObservedStyle {
  // medium comes from a fixed vocabulary; a value outside it, such as "oil", makes the whole
  // analysis incomplete.
  std::string medium{}, realism{};
  // A null aesthetic_terms is refused as incomplete, so the analysis stage has to supply the list.
  VideoStrings aesthetic_terms{}, palette_terms{};
  std::string contrast{}, saturation{}, texture{};
  // A failure here is reported with the section's name at the end,
  // "video_source_visual_analysis_evidence_invalid:style", in place of the general code that
  // ValidateVisualEvidenceRefs returns.
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedStyle;
    return json::Fields(json::Field("medium", &R::medium), json::Field("realism", &R::realism),
                        json::Field("aesthetic_terms", &R::aesthetic_terms),
                        json::Field("palette_terms", &R::palette_terms),
                        json::Field("contrast", &R::contrast), json::Field("saturation", &R::saturation),
                        json::Field("texture", &R::texture), json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedStyle);

struct VideoObservedComposition {
  std::string shot_scale{}, camera_angle{}, viewpoint{}, subject_position{}, negative_space{},
      depth_of_field{}, perspective{};
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedComposition;
    // The members are nearly all strings, so an entry that points at the wrong one still compiles.
    // Check each key against its member when editing.
    return json::Fields(
               json::Field("shot_scale", &R::shot_scale), json::Field("camera_angle", &R::camera_angle),
               json::Field("viewpoint", &R::viewpoint), json::Field("subject_position", &R::subject_position),
               json::Field("negative_space", &R::negative_space),
               json::Field("depth_of_field", &R::depth_of_field), json::Field("perspective", &R::perspective),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedComposition);

struct VideoObservedLighting {
  std::string key_direction{}, quality{}, overall_exposure{}, subject_exposure{}, face_exposure{},
      color_temperature{}, highlight_shadow{};
  VideoStrings evidence_refs{};
  // A value out of range in a section, such as -0.1, gives
  // "video_source_visual_analysis_confidence_invalid"; the overall confidence is reported
  // differently.
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedLighting;
    return json::Fields(json::Field("key_direction", &R::key_direction), json::Field("quality", &R::quality),
                        json::Field("overall_exposure", &R::overall_exposure),
                        json::Field("subject_exposure", &R::subject_exposure),
                        json::Field("face_exposure", &R::face_exposure),
                        json::Field("color_temperature", &R::color_temperature),
                        json::Field("highlight_shadow", &R::highlight_shadow),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedLighting);

struct VideoObservedMotionAffordance {
  VideoStrings plausible_subject_motion{}, plausible_camera_motion{}, rigid_anchors{}, fragile_regions{},
      occlusion_risks{}, reconstruction_risks{};
  // Taken from a fixed set of levels; "extreme" is not one of them and makes the analysis
  // incomplete.
  std::string max_recommended_motion{};
  // Errors for this list end in ":motion", which is shorter than the JSON key motion_affordance.
  // Code that maps an error back to a section must allow for that.
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedMotionAffordance;
    return json::Fields(json::Field("plausible_subject_motion", &R::plausible_subject_motion),
                        json::Field("plausible_camera_motion", &R::plausible_camera_motion),
                        json::Field("rigid_anchors", &R::rigid_anchors),
                        json::Field("fragile_regions", &R::fragile_regions),
                        json::Field("occlusion_risks", &R::occlusion_risks),
                        json::Field("reconstruction_risks", &R::reconstruction_risks),
                        json::Field("max_recommended_motion", &R::max_recommended_motion),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedMotionAffordance);

struct VideoObservedTemporalCoverage {
  // The two refs must name different samples: "s1" to "s1" covers no time and is refused.
  std::string start_sample_ref{}, end_sample_ref{}, assessment{};
  // Must cite both end samples, in either order. For coverage from "s1" to "s12", {"s12", "s1"}
  // passes and {"s1"} alone fails.
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedTemporalCoverage;
    return json::Fields(
               json::Field("start_sample_ref", &R::start_sample_ref),
               json::Field("end_sample_ref", &R::end_sample_ref), json::Field("assessment", &R::assessment),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedTemporalCoverage);

struct VideoObservedTemporalChange {
  // change_id is unique within one analysis and is the key that canonicalization sorts by, so "c1"
  // comes before "c2" however they arrived. The order is that of the ids, not of the samples.
  std::string change_id{}, category{}, description{}, start_sample_ref{}, end_sample_ref{};
  // A bad region gives the shared region code, not "video_source_visual_temporal_change_invalid".
  std::optional<VideoNormalizedRegion> region{};
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedTemporalChange;
    return json::Fields(json::Field("change_id", &R::change_id), json::Field("category", &R::category),
                        json::Field("description", &R::description),
                        json::Field("start_sample_ref", &R::start_sample_ref),
                        json::Field("end_sample_ref", &R::end_sample_ref),
                        json::Field("region", &R::region, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedTemporalChange);

struct VideoObservedObject {
  // kind may be empty, but if set it must be a known one: "brand" passes and "logo" does not,
  // although "logo" is fine as a role. Objects sort by name, and equal names are ordered by their
  // bytes, so the result does not depend on input order. Callers use designated initializers,
  // which C++ requires to follow this declaration order.
  std::string name{}, kind{}, role{};
  std::optional<VideoNormalizedRegion> region{};
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedObject;
    return json::Fields(json::Field("name", &R::name), json::Field("kind", &R::kind, json::kOmitEmpty),
                        json::Field("role", &R::role), json::Field("region", &R::region, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedObject);

struct VideoObservedText {
  // A blank location makes the entry invalid. Canonical order compares location before text, the
  // reverse of the declaration: bottom/C, top/A, top/B.
  std::string text{}, location{};
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedText;
    return json::Fields(json::Field("text", &R::text), json::Field("location", &R::location),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedText);

struct VideoObservedFact {
  // fact_id must not repeat, and it is the sort key. category must be a known one; " lighting"
  // gets past that check but does not count as covering "lighting", so the analysis is then
  // refused for the missing category.
  std::string fact_id{}, category{}, statement{};
  // A fact without evidence fails as "video_source_visual_analysis_fact_invalid", not with the
  // evidence code that sections use.
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedFact;
    return json::Fields(json::Field("fact_id", &R::fact_id), json::Field("category", &R::category),
                        json::Field("statement", &R::statement),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedFact);

struct VideoObservedControlAttribute {
  // Both are compared as exact text with the vocabulary, so "absent " with a trailing blank is
  // refused. A code may appear once per analysis.
  std::string attribute_code{}, value{};
  VideoStrings evidence_refs{};
  double confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoObservedControlAttribute;
    return json::Fields(json::Field("attribute_code", &R::attribute_code), json::Field("value", &R::value),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoObservedControlAttribute);

// Sections held by value are always there and are checked as such; the two temporal members can be
// left out. The validator reads the record without altering it, and canonicalization is a separate
// call that sorts it in place, so run that before hashing.
struct VideoSourceVisualAnalysis {
  std::string schema{};
  VideoObservedSubject subject{};
  VideoObservedEnvironment environment{};
  VideoObservedStyle style{};
  VideoObservedComposition composition{};
  VideoObservedLighting lighting{};
  VideoObservedMotionAffordance motion_affordance{};
  std::optional<VideoObservedTemporalCoverage> temporal_coverage{};
  // A plain vector, unlike the VideoList members around it: there is no null state, and empty
  // simply means no changes.
  std::vector<VideoObservedTemporalChange> temporal_changes{};
  // VideoList members can be null, so test them before dereferencing.
  VideoList<VideoObservedObject> salient_objects{};
  VideoList<VideoObservedText> visible_text{};
  // The number of facts is checked before their contents: four facts give the incomplete code even
  // when the one left out was the lighting fact. With enough facts, each is checked, and then the
  // required categories are looked for.
  VideoList<VideoObservedFact> facts{};
  std::string semantic_category{}, semantic_subtype{};
  // Nine attributes are refused as incomplete. Ten with one code twice get past the count and fail
  // as "video_source_visual_control_attribute_invalid" instead.
  VideoList<VideoObservedControlAttribute> control_attributes{};
  VideoStrings unknowns{};
  // Out of range, for example 1.5, counts as incomplete and not as an invalid confidence.
  double overall_confidence = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceVisualAnalysis;
    return json::Fields(json::Field("schema", &R::schema), json::Field("subject", &R::subject),
                        json::Field("environment", &R::environment), json::Field("style", &R::style),
                        json::Field("composition", &R::composition), json::Field("lighting", &R::lighting),
                        json::Field("motion_affordance", &R::motion_affordance),
                        json::Field("temporal_coverage", &R::temporal_coverage, json::kOmitEmpty),
                        json::Field("temporal_changes", &R::temporal_changes, json::kOmitEmpty),
                        json::Field("salient_objects", &R::salient_objects),
                        json::Field("visible_text", &R::visible_text), json::Field("facts", &R::facts),
                        json::Field("semantic_category", &R::semantic_category),
                        json::Field("semantic_subtype", &R::semantic_subtype),
                        json::Field("control_attributes", &R::control_attributes),
                        json::Field("unknowns", &R::unknowns),
                        json::Field("overall_confidence", &R::overall_confidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceVisualAnalysis);

// 0 <= value <= 1.
bool ValidVisualConfidence(double value);
// "visual_evidence_refs_required" for none, "visual_evidence_ref_invalid" for a blank one.
[[nodiscard]] base::Status ValidateVisualEvidenceRefs(const VideoStrings& refs);
// Inside the unit square, with a millionth of tolerance past the right and bottom edges;
// else "video_source_visual_analysis_region_invalid".
[[nodiscard]] base::Status ValidateVideoNormalizedRegion(const VideoNormalizedRegion& region);

// The ten product control attribute codes and each one's allowed values (exact text).
const std::map<std::string, std::vector<std::string>, std::less<>>& VideoProductControlAttributeValues();
// The nineteen roles a region of source geometry can have (exact text).
const std::vector<std::string>& VideoSourceRegionRoles();
// Membership in the list above; the text must match exactly, so trim before asking if the input
// may be padded.
bool IsVideoSourceRegionRole(std::string_view value);
// The code is in the vocabulary and the value is one of its allowed values (exact).
bool IsVideoProductControlAttributeValue(std::string_view code, std::string_view value);

// The first broken rule as its code; primary_subject_kind must equal subject.kind exactly.
[[nodiscard]] base::Status ValidateVideoSourceVisualAnalysis(const VideoSourceVisualAnalysis& analysis,
                                                             std::string_view primary_subject_kind);
// Every string list ascending and every record list by its key, in place (nothing for null).
void CanonicalizeVideoSourceVisualAnalysis(VideoSourceVisualAnalysis* analysis);

}  // namespace workflow
