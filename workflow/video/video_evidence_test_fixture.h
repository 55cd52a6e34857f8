// Valid source evidence records for the tests of this module: a complete visual analysis
// of a product shot, geometry evidence with five regions, product feature evidence on
// it, and a sealed twelve-frame temporal sample set. Tests change one thing and expect
// one code.
//   VideoSourceVisualAnalysis a = testfix::Analysis();
//   VideoSourceGeometryEvidence g = testfix::Geometry();
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "workflow/video/video_source_geometry_evidence.h"
#include "workflow/video/video_source_temporal_evidence.h"
#include "workflow/video/video_source_visual_analysis.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow::testfix {

inline VideoStrings Refs(std::initializer_list<const char*> refs) {
  return std::vector<std::string>(refs.begin(), refs.end());
}

// Statement, reference and confidence are the same for every fact, so id and category alone tell
// two facts apart.
inline VideoObservedFact Fact(const char* id, const char* category) {
  return {.fact_id = id,
          .category = category,
          .statement = "seen",
          .evidence_refs = Refs({"frame.1"}),
          .confidence = 0.8};
}

// A complete analysis of a product shot: five facts, one per required category, every
// control attribute once.
inline VideoSourceVisualAnalysis Analysis() {
  VideoSourceVisualAnalysis a;
  a.schema = std::string(kVideoSourceVisualAnalysisSchema);
  a.subject = {.kind = "product",
               .count = 1,
               .description = "a kettle",
               .evidence_refs = Refs({"frame.1"}),
               .confidence = 0.9};
  a.environment = {.scene_type = "studio",
                   .description = "white sweep",
                   .evidence_refs = Refs({"frame.1"}),
                   .confidence = 0.9};
  a.style = {.medium = "photograph",
             .aesthetic_terms = Refs({"clean"}),
             .evidence_refs = Refs({"frame.1"}),
             .confidence = 0.9};
  a.composition = {.shot_scale = "medium",
                   .camera_angle = "eye_level",
                   .evidence_refs = Refs({"frame.1"}),
                   .confidence = 0.9};
  a.lighting = {.overall_exposure = "balanced",
                .subject_exposure = "balanced",
                .evidence_refs = Refs({"frame.1"}),
                .confidence = 0.9};
  a.motion_affordance = {.plausible_subject_motion = Refs({"rotate"}),
                         .plausible_camera_motion = Refs({"orbit"}),
                         .max_recommended_motion = "low",
                         .evidence_refs = Refs({"frame.1"}),
                         .confidence = 0.9};
  // Set to empty lists and not left unset: the analysis states that it found no objects and no
  // text.
  a.salient_objects = std::vector<VideoObservedObject>{};
  a.visible_text = std::vector<VideoObservedText>{};
  a.facts =
      std::vector<VideoObservedFact>{Fact("f1", "subject"), Fact("f2", "environment"), Fact("f3", "style"),
                                     Fact("f4", "composition"), Fact("f5", "lighting")};
  a.semantic_category = "kitchen_appliance";
  a.semantic_subtype = "kettle";
  // The list must exist before the loop, which reaches it through the arrow operator.
  a.control_attributes = std::vector<VideoObservedControlAttribute>{};
  // Takes one attribute per code straight from the vocabulary, so a code added there reaches this
  // fixture by itself. values.back() needs every code to have at least one value.
  for (const auto& [code, values] : VideoProductControlAttributeValues()) {
    a.control_attributes->push_back({.attribute_code = code,
                                     .value = values.back(),
                                     .evidence_refs = Refs({"frame.1"}),
                                     .confidence = 0.5});
  }
  a.overall_confidence = 0.85;
  return a;
}

inline VideoSourceTemporalSampleSet SampleSet() {
  VideoSourceTemporalSampleSet s;
  s.schema = std::string(kVideoSourceTemporalSampleSetSchema);
  s.source_artifact_ref = "artifact.video";
  // Each role gets its own letter: a for the source, b for the frames, c for the contact sheet, d
  // for the receipt. Swapping two of them therefore changes the record.
  s.source_content_hash = Hash('a');
  s.sampling_policy = std::string(kVideoUniformTwelveFrameSampling);
  // The numbers agree with each other: 12000 ms at 29.97 frames a second is 359.64 frames, given
  // as 360. Change duration, rate and count together.
  s.media_facts = {.duration_ms = 12000,
                   .width = 1920,
                   .height = 1080,
                   .average_fps = 29.97,
                   .frame_count = 360,
                   .has_audio = true,
                   .video_codec = "h264",
                   .audio_codec = "aac"};
  s.samples = std::vector<VideoSourceTemporalSample>{};
  // Ids count from 1 and times from 0: s1 is frame.1 at 0 ms, s12 is frame.12 at 11000 ms, one
  // second before the end of the 12000 ms source. Frame sizes repeat the 1920 by 1080 of the media
  // facts, and all twelve share one content hash.
  for (int i = 0; i < 12; ++i) {
    s.samples->push_back({.sample_id = "s" + std::to_string(i + 1),
                          .timestamp_ms = i * 1000,
                          .artifact_ref = "frame." + std::to_string(i + 1),
                          .content_hash = Hash('b'),
                          .frame_width = 1920,
                          .frame_height = 1080});
  }
  s.contact_sheet_artifact_ref = "sheet";
  s.contact_sheet_content_hash = Hash('c');
  s.contact_sheet_width = 4096;
  s.contact_sheet_height = 3072;
  s.analyzer_receipt_ref = "receipt";
  s.analyzer_receipt_content_hash = Hash('d');
  // Sealing comes last, over the filled record. The result is dereferenced directly, so the values
  // above have to be ones the sealer accepts; a test that wants a broken set changes the returned
  // copy.
  return *SealVideoSourceTemporalSampleSet(s);
}

// The mask reference follows from the id: r.face gets mask.r.face. The box is the same for every
// region, and area_ratio 0.25 is the product of its last two numbers, 0.5 times 0.5. The prefix is
// made a std::string first because id is a plain char pointer, and two of those cannot be added.
inline VideoSourceRegionEvidence Region(const char* id, const char* role) {
  return {.region_id = id,
          .role = role,
          .label = "lbl",
          .bounding_box = {0.1, 0.1, 0.5, 0.5},
          .mask_artifact_ref = std::string("mask.") + id,
          .mask_content_hash = Hash('f'),
          .area_ratio = 0.25,
          .confidence = 0.9,
          .analyzer_receipt_ref = "receipt.seg"};
}

// Kept apart from Geometry() so that a test can change a field before sealing.
inline VideoSourceGeometryEvidence UnsealedGeometry() {
  VideoSourceGeometryEvidence g;
  g.schema = std::string(kVideoSourceGeometryEvidenceSchema);
  g.source_artifact_ref = "img.1";
  g.source_content_hash = Hash('a');
  g.image_width = 1024;
  g.image_height = 768;
  // UnsealedFeatures() refers to r.product and r.fabric by id, so renaming either region here has
  // to be repeated there.
  g.regions = std::vector<VideoSourceRegionEvidence>{Region("r.product", "product_silhouette"),
                                                     Region("r.face", "face"), Region("r.fabric", "clothing"),
                                                     Region("r.person", "person"), Region("r.logo", "logo")};
  return g;
}

// Builds and seals a new record on each call, so a test that changes its copy does not affect the
// next one.
inline VideoSourceGeometryEvidence Geometry() { return *SealVideoSourceGeometryEvidence(UnsealedGeometry()); }

// Made to go with Geometry(): it names the same source img.1, the same hash letter and two of its
// regions. The record is returned without being sealed, so a test can still change any field.
inline VideoProductFeatureEvidence UnsealedFeatures() {
  VideoProductFeatureEvidence e;
  e.schema = std::string(kVideoProductFeatureEvidenceSchema);
  e.source_artifact_ref = "img.1";
  e.source_content_hash = Hash('a');
  e.primary_region_ref = "r.product";
  // Apparel here, but kitchen_appliance in Analysis(): the two fixtures describe different
  // products and do not match where their categories are compared.
  e.semantic_category = "apparel";
  e.semantic_subtype = "jacket";
  e.semantic_category_confidence = 0.7;
  e.control_attributes = std::vector<VideoProductControlAttribute>{};
  // Same walk over the vocabulary as in Analysis(), but into another record type, which also wants
  // an extractor receipt for each attribute.
  for (const auto& [code, values] : VideoProductControlAttributeValues()) {
    e.control_attributes->push_back({.attribute_code = code,
                                     .value = values.back(),
                                     .confidence = 0.5,
                                     .evidence_refs = Refs({"ev"}),
                                     .extractor_receipt_ref = "receipt.ext"});
  }
  e.embedding_artifact_ref = "emb";
  e.embedding_content_hash = Hash('e');
  // Points at the clothing region while primary_region_ref names the product silhouette, so the
  // two references resolve to different regions of the geometry.
  e.texture_features = std::vector<VideoProductTextureFeature>{{.region_ref = "r.fabric",
                                                                .descriptors = Refs({"weave"}),
                                                                .feature_ref = "tex",
                                                                .feature_hash = Hash('7'),
                                                                .extractor_receipt_ref = "receipt.ext"}};
  e.evidence_refs = Refs({"ev"});
  e.extractor_receipt_ref = "receipt.ext";
  return e;
}

}  // namespace workflow::testfix
