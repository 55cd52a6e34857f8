/*
 * Tests two linked records: the geometry of a video source, whose regions have ids, and the
 * product features that refer to those regions by id. The rule tables start from an unsealed
 * fixture record, change it, seal it and compare the first error code, where an empty code means
 * accepted. Sealing after the change matters, because a stale hash could otherwise be reported in
 * place of the rule under test. The last test turns to the seal itself: list order must not alter
 * the hash.
 */
#include "workflow/video/video_source_geometry_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workflow/video/video_evidence_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Geometry;
using testfix::Hash;
using testfix::Refs;
using testfix::UnsealedFeatures;
using testfix::UnsealedGeometry;

// Returns a reference into the record, so a case can edit the attribute in place. The list must be
// present. An unknown code throws, which keeps a misspelled case from testing an unedited record.
VideoProductControlAttribute& Attribute(VideoProductFeatureEvidence& e, std::string_view code) {
  for (auto& a : *e.control_attributes)
    if (a.attribute_code == code) return a;
  throw std::logic_error("no such attribute");
}

TEST(VideoSourceGeometryEvidence, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoSourceGeometryEvidence&)> mutate;
    std::string code;
  };
  const std::string envelope = "video_source_geometry_evidence_invalid";
  const std::string surface = "video_source_geometry_analysis_surface_invalid";
  // Region indexes follow the order of the fixture, since the edits run before the seal sorts the
  // list. The area ratio cases fix a range that excludes 0 and includes 1. Entry 4 takes the id of
  // entry 1, so the repeat is reported under the shared id r.face. In the box case 0.5 + 0.500002
  // = 1.000002, just past the edge.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no regions", [](auto& g) { g.regions->clear(); }, envelope},
      {"absent regions", [](auto& g) { g.regions.reset(); }, envelope},
      {"zero height", [](auto& g) { g.image_height = 0; }, envelope},
      {"source hash", [](auto& g) { g.source_content_hash = "sha256:abc"; }, envelope},
      {"surface without hash", [](auto& g) { g.analysis_surface_artifact_ref = "sheet"; }, surface},
      {"sample set without surface", [](auto& g) { g.temporal_sample_set_content_hash = Hash('5'); },
       surface},
      {"blank surface",
       [](auto& g) {
         g.analysis_surface_artifact_ref = " ";
         g.analysis_surface_content_hash = Hash('5');
       },
       surface},
      {"surface with sample set",
       [](auto& g) {
         g.analysis_surface_artifact_ref = "sheet";
         g.analysis_surface_content_hash = Hash('5');
         g.temporal_sample_set_content_hash = Hash('7');
       },
       ""},
      {"area zero", [](auto& g) { (*g.regions)[1].area_ratio = 0; },
       "video_source_geometry_region_invalid:r.face"},
      {"area one", [](auto& g) { (*g.regions)[1].area_ratio = 1; }, ""},
      {"repeated id", [](auto& g) { (*g.regions)[4].region_id = "r.face"; },
       "video_source_geometry_region_invalid:r.face"},
      {"padded role", [](auto& g) { (*g.regions)[0].role = "face "; },
       "video_source_geometry_region_invalid:r.product"},
      {"blank mask", [](auto& g) { (*g.regions)[2].mask_artifact_ref = ""; },
       "video_source_geometry_region_invalid:r.fabric"},
      {"box past the edge",
       [](auto& g) {
         (*g.regions)[0].bounding_box = {0.5, 0, 0.500002, 0.5};
       },
       "video_source_visual_analysis_region_invalid"},
  };
  for (const auto& c : cases) {
    VideoSourceGeometryEvidence g = UnsealedGeometry();
    c.mutate(g);
    // The seal does not apply the rules, so even a record with absent regions gets a hash here and
    // the validator is left to refuse it.
    g = *SealVideoSourceGeometryEvidence(g);
    EXPECT_EQ(CodeOf(ValidateVideoSourceGeometryEvidence(g)), c.code) << c.name;
  }
  // Changed after sealing, with no new seal: the flag breaks no other rule, so the stale hash is
  // what gets reported.
  VideoSourceGeometryEvidence tampered = Geometry();
  (*tampered.regions)[0].occluded = true;
  EXPECT_EQ(CodeOf(ValidateVideoSourceGeometryEvidence(tampered)),
            "video_source_geometry_evidence_content_hash_mismatch");
}

TEST(VideoProductFeatureEvidence, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoProductFeatureEvidence&)> mutate;
    std::string code;
  };
  const std::string envelope = "video_product_feature_evidence_invalid";
  // Copying entry 1 over entry 0 keeps the list length but loses one code and doubles another; the
  // expected error shows that the repeat is found before the missing code. A texture on r.logo
  // fails with the same code as one on a missing region, although an attribute may refer to
  // r.logo.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"other source hash", [](auto& e) { e.source_content_hash = Hash('b'); }, envelope},
      {"padded source", [](auto& e) { e.source_artifact_ref += " "; }, envelope},
      {"no attributes", [](auto& e) { e.control_attributes->clear(); }, envelope},
      {"unbound primary", [](auto& e) { e.primary_region_ref = "r.missing"; },
       "video_product_feature_primary_region_unbound"},
      {"no embedding hash", [](auto& e) { e.embedding_content_hash.clear(); },
       "video_product_feature_embedding_required"},
      {"code twice", [](auto& e) { (*e.control_attributes)[0] = (*e.control_attributes)[1]; },
       "video_product_control_attribute_invalid"},
      {"value not allowed", [](auto& e) { Attribute(e, "risk.human_face").value = "present"; },
       "video_product_control_attribute_invalid"},
      {"no attribute evidence", [](auto& e) { Attribute(e, "brand.logo").evidence_refs = Refs({}); },
       "video_product_control_attribute_invalid"},
      {"unbound attribute region",
       [](auto& e) {
         // r.logo is a known region and r.gone is not, so the check has to go past the first
         // reference. The error names the attribute and then the region.
         Attribute(e, "brand.logo").region_refs = {"r.logo", "r.gone"};
       },
       "video_product_control_attribute_region_unbound:brand.logo:r.gone"},
      {"nine attributes",
       [](auto& e) {
         std::erase_if(*e.control_attributes,
                       [](const auto& a) { return a.attribute_code == "surface.reflection"; });
       },
       "video_product_control_attribute_missing:surface.reflection"},
      {"face true on a person",
       [](auto& e) {
         // r.person exists, so the reference is bound, but a true face attribute needs a face
         // region among its references. With the value false no region is asked for.
         Attribute(e, "risk.human_face").value = "true";
         Attribute(e, "risk.human_face").region_refs = {"r.person"};
       },
       "video_product_control_attribute_region_required:risk.human_face"},
      {"face true on a face",
       [](auto& e) {
         Attribute(e, "risk.human_face").value = "true";
         Attribute(e, "risk.human_face").region_refs = {"r.person", "r.face"};
       },
       ""},
      {"face false without regions", [](auto& e) { Attribute(e, "risk.human_face").value = "false"; }, ""},
      {"texture on a logo", [](auto& e) { (*e.texture_features)[0].region_ref = "r.logo"; },
       "video_product_texture_feature_invalid"},
      {"texture on a missing region", [](auto& e) { (*e.texture_features)[0].region_ref = "r.gone"; },
       "video_product_texture_feature_invalid"},
      {"texture without descriptors", [](auto& e) { (*e.texture_features)[0].descriptors.reset(); },
       "video_product_texture_feature_invalid"},
      {"no textures", [](auto& e) { e.texture_features->clear(); }, ""},
      {"no evidence", [](auto& e) { e.evidence_refs = Refs({}); },
       "video_product_feature_evidence_refs_required"},
  };
  const VideoSourceGeometryEvidence g = Geometry();
  for (const auto& c : cases) {
    VideoProductFeatureEvidence e = UnsealedFeatures();
    c.mutate(e);
    e = *SealVideoProductFeatureEvidence(e);
    EXPECT_EQ(CodeOf(ValidateVideoProductFeatureEvidence(e, g)), c.code) << c.name;
  }
  // The geometry is checked first and its error passes through unchanged.
  VideoSourceGeometryEvidence bad = g;
  // The width is edited without a new seal, yet the envelope error comes back, so that rule runs
  // before the geometry's hash check.
  bad.image_width = 0;
  EXPECT_EQ(
      CodeOf(ValidateVideoProductFeatureEvidence(*SealVideoProductFeatureEvidence(UnsealedFeatures()), bad)),
      "video_source_geometry_evidence_invalid");
  VideoProductFeatureEvidence tampered = *SealVideoProductFeatureEvidence(UnsealedFeatures());
  tampered.semantic_subtype = "coat";
  EXPECT_EQ(CodeOf(ValidateVideoProductFeatureEvidence(tampered, g)),
            "video_product_feature_evidence_content_hash_mismatch");
}

TEST(VideoSourceEvidenceSeal, SameHashWhateverTheOrder) {
  VideoProductFeatureEvidence a = UnsealedFeatures();
  // The seal gets no geometry, so r.a need not be a known region. Its descriptors go in as z, y
  // and must come out as y, z.
  a.texture_features->push_back({.region_ref = "r.a", .descriptors = Refs({"z", "y"})});
  // Two entries for r.fabric tie on the region, and the reversal below swaps them. A stable sort
  // by region alone would then give two hashes, so something besides the region has to settle the
  // order.
  a.texture_features->push_back(
      {.region_ref = "r.fabric", .descriptors = Refs({"knit"})});  // same region twice
  Attribute(a, "brand.logo").region_refs = {"r.logo", "r.fabric"};
  a.evidence_refs = Refs({"ev2", "ev1"});
  VideoProductFeatureEvidence b = a;
  std::ranges::reverse(*b.control_attributes);
  std::ranges::reverse(*b.texture_features);
  Attribute(b, "brand.logo").region_refs = {"r.fabric", "r.logo"};
  b.evidence_refs = Refs({"ev1", "ev2"});
  const VideoProductFeatureEvidence before = a;
  auto sa = SealVideoProductFeatureEvidence(a);
  auto sb = SealVideoProductFeatureEvidence(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->content_hash, sb->content_hash);
  EXPECT_EQ(*base::json::Encode(*sa), *base::json::Encode(*sb));
  EXPECT_EQ(*base::json::Encode(a), *base::json::Encode(before)) << "the seal works on a copy";
  EXPECT_EQ((*sa->texture_features)[0].region_ref, "r.a");
  EXPECT_EQ(*(*sa->texture_features)[0].descriptors, (std::vector<std::string>{"y", "z"}));

  VideoSourceGeometryEvidence g = UnsealedGeometry();
  VideoSourceGeometryEvidence h = g;
  std::ranges::reverse(*h.regions);
  EXPECT_EQ(SealVideoSourceGeometryEvidence(g)->content_hash,
            SealVideoSourceGeometryEvidence(h)->content_hash);
  // Works in place through a pointer, and a null pointer must be accepted. By id r.fabric comes
  // before r.face, since b sorts before c.
  CanonicalizeVideoSourceGeometryEvidence(&h);
  CanonicalizeVideoSourceGeometryEvidence(nullptr);
  CanonicalizeVideoProductFeatureEvidence(nullptr);
  EXPECT_EQ((*h.regions)[0].region_id, "r.fabric");
}

}  // namespace
}  // namespace workflow
