// The measurable side of one source artifact: the regions found in it (role, box, mask,
// receipt) and the product feature evidence resting on those regions (semantic
// category, control attributes, embedding, textures). Both sealed.
//   auto geometry = workflow::SealVideoSourceGeometryEvidence(g);
//   auto st = workflow::ValidateVideoProductFeatureEvidence(features, *geometry);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_source_visual_analysis.h"

namespace workflow {

// Validation compares the schema field with these strings exactly, so changing one makes records
// sealed under the old name invalid.
inline constexpr std::string_view kVideoSourceGeometryEvidenceSchema =
    "tessiva.video_source_geometry_evidence.v1";
inline constexpr std::string_view kVideoProductFeatureEvidenceSchema =
    "tessiva.video_product_feature_evidence.v1";

// One region found in the source, referred to by its id from the feature evidence. A
// default-constructed region does not validate: the label, mask reference and receipt are blank
// and the area ratio is 0.
struct VideoSourceRegionEvidence {
  std::string region_id{}, role{}, label{};
  VideoNormalizedRegion bounding_box{};
  // Both are required for every region, unlike the analysis surface of the geometry, which may be
  // left out as a pair.
  std::string mask_artifact_ref{}, mask_content_hash{};
  // A share above 0 and up to 1; 0.25 is accepted, whereas a percentage such as 25 is refused.
  double area_ratio = 0;
  bool occluded = false;
  double confidence = 0;
  std::string analyzer_receipt_ref{}, source_observation_ref{};
  // These names are the stored JSON keys, so renaming a C++ member is harmless only while its
  // string stays the same.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceRegionEvidence;
    // Only source_observation_ref is dropped from the output when empty. The others are written
    // even at their defaults, so an unoccluded region still states it.
    return json::Fields(json::Field("region_id", &R::region_id), json::Field("role", &R::role),
                        json::Field("label", &R::label), json::Field("bounding_box", &R::bounding_box),
                        json::Field("mask_artifact_ref", &R::mask_artifact_ref),
                        json::Field("mask_content_hash", &R::mask_content_hash),
                        json::Field("area_ratio", &R::area_ratio), json::Field("occluded", &R::occluded),
                        json::Field("confidence", &R::confidence),
                        json::Field("analyzer_receipt_ref", &R::analyzer_receipt_ref),
                        json::Field("source_observation_ref", &R::source_observation_ref, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceRegionEvidence);

// Fill in the fields, seal, then validate. Any later change to a value needs a new seal, but
// reordering the regions does not.
struct VideoSourceGeometryEvidence {
  // The surface reference and its hash are set together or left empty together. The temporal
  // sample set hash may be added only when they are present.
  std::string schema{}, source_artifact_ref{}, source_content_hash{}, analysis_surface_artifact_ref{},
      analysis_surface_content_hash{}, temporal_sample_set_content_hash{};
  // Both must be above zero, so a record whose size was never set is refused.
  int64_t image_width = 0, image_height = 0;
  // At least one region is required; a source in which nothing was found cannot be expressed as
  // valid evidence.
  VideoList<VideoSourceRegionEvidence> regions{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceGeometryEvidence;
    // The three optional hashes and references leave no key behind when empty, which matches their
    // treatment as absent during validation.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("source_artifact_ref", &R::source_artifact_ref),
               json::Field("source_content_hash", &R::source_content_hash),
               json::Field("analysis_surface_artifact_ref", &R::analysis_surface_artifact_ref,
                           json::kOmitEmpty),
               json::Field("analysis_surface_content_hash", &R::analysis_surface_content_hash,
                           json::kOmitEmpty),
               json::Field("temporal_sample_set_content_hash", &R::temporal_sample_set_content_hash,
                           json::kOmitEmpty),
               json::Field("image_width", &R::image_width), json::Field("image_height", &R::image_height),
               json::Field("regions", &R::regions), json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceGeometryEvidence);

// One judgement about the product with its confidence and sources. Validation wants each code
// once, with a value the vocabulary allows for it.
struct VideoProductControlAttribute {
  std::string attribute_code{}, value{};
  double confidence = 0;
  // May be empty, and is then left out of the JSON. For a positive risk.human_face it must include
  // a region with the role "face".
  std::vector<std::string> region_refs{};
  // Must hold at least one entry, unlike the region references. The list type can be null, which
  // is why sorting tests it first.
  VideoStrings evidence_refs{};
  std::string extractor_receipt_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductControlAttribute;
    return json::Fields(json::Field("attribute_code", &R::attribute_code), json::Field("value", &R::value),
                        json::Field("confidence", &R::confidence),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("extractor_receipt_ref", &R::extractor_receipt_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductControlAttribute);

// A texture can rest only on a region whose role is "material_surface" or "clothing".
struct VideoProductTextureFeature {
  std::string region_ref{};
  // At least one descriptor is required. Their order carries no meaning, since they are sorted
  // before hashing.
  VideoStrings descriptors{};
  std::string feature_ref{}, feature_hash{}, extractor_receipt_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductTextureFeature;
    return json::Fields(
               json::Field("region_ref", &R::region_ref), json::Field("descriptors", &R::descriptors),
               json::Field("feature_ref", &R::feature_ref), json::Field("feature_hash", &R::feature_hash),
               json::Field("extractor_receipt_ref", &R::extractor_receipt_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductTextureFeature);

// Valid only together with the geometry it was made from: the source fields repeat the geometry's,
// and each region reference must resolve there.
struct VideoProductFeatureEvidence {
  // The primary region may have any role, but its id must match a region of the geometry character
  // for character.
  std::string schema{}, source_artifact_ref{}, source_content_hash{}, primary_region_ref{},
      semantic_category{}, semantic_subtype{};
  double semantic_category_confidence = 0;
  VideoList<VideoProductControlAttribute> control_attributes{};
  // Both are mandatory; missing either gives the separate code
  // video_product_feature_embedding_required.
  std::string embedding_artifact_ref{}, embedding_content_hash{};
  // May be empty, unlike the control attributes, which must cover the entire vocabulary.
  VideoList<VideoProductTextureFeature> texture_features{};
  VideoStrings evidence_refs{};
  std::string extractor_receipt_ref{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductFeatureEvidence;
    // No key is omitted when empty here, so a record without textures still writes
    // texture_features.
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("primary_region_ref", &R::primary_region_ref),
                        json::Field("semantic_category", &R::semantic_category),
                        json::Field("semantic_subtype", &R::semantic_subtype),
                        json::Field("semantic_category_confidence", &R::semantic_category_confidence),
                        json::Field("control_attributes", &R::control_attributes),
                        json::Field("embedding_artifact_ref", &R::embedding_artifact_ref),
                        json::Field("embedding_content_hash", &R::embedding_content_hash),
                        json::Field("texture_features", &R::texture_features),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("extractor_receipt_ref", &R::extractor_receipt_ref),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductFeatureEvidence);

// Regions by id (ties on the region's own bytes), in place; nothing for null.
void CanonicalizeVideoSourceGeometryEvidence(VideoSourceGeometryEvidence* geometry);
// Works from a const record and returns the sealed one, so the argument keeps its old hash. The
// field rules are not run here; call the validator on the result.
[[nodiscard]] base::Result<VideoSourceGeometryEvidence> SealVideoSourceGeometryEvidence(
    const VideoSourceGeometryEvidence& geometry);
[[nodiscard]] base::Status ValidateVideoSourceGeometryEvidence(const VideoSourceGeometryEvidence& geometry);

// Every string list ascending, attributes by code, textures by region; nothing for null.
void CanonicalizeVideoProductFeatureEvidence(VideoProductFeatureEvidence* evidence);
// Can be sealed before or after the geometry, because it holds no hash of the geometry record
// itself. Validation, however, needs both to be sealed.
[[nodiscard]] base::Result<VideoProductFeatureEvidence> SealVideoProductFeatureEvidence(
    const VideoProductFeatureEvidence& evidence);
// Validates the geometry first; regions are looked up by their exact id.
[[nodiscard]] base::Status ValidateVideoProductFeatureEvidence(const VideoProductFeatureEvidence& evidence,
                                                               const VideoSourceGeometryEvidence& geometry);

}  // namespace workflow
