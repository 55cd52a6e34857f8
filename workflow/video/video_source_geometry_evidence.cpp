/*
 * Seals and validates two linked records: the regions measured in a source artifact, and the
 * product features that refer to those regions. Each record has one hash rule, shared by sealing
 * and verification, which puts lists in a fixed order so that their original order does not affect
 * the hash. Feature validation runs the geometry validation first, then indexes the regions by id
 * and resolves every reference against that index. Checks stop at the first failure and return its
 * code, with the content hash compared last.
 */
#include "workflow/video/video_source_geometry_evidence.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

void Canonical(VideoSourceGeometryEvidence& g) { CanonicalizeVideoSourceGeometryEvidence(&g); }
void Canonical(VideoProductFeatureEvidence& e) { CanonicalizeVideoProductFeatureEvidence(&e); }

// Tells the shared hash helpers where the hash is stored and how to order the record first.
// Sealing and verifying must use the same rule; if they differed, a freshly sealed record could
// fail its own check.
const ContentHashRule<VideoSourceGeometryEvidence> kGeometryHash{
    .hash = [](VideoSourceGeometryEvidence& g) -> std::string& { return g.content_hash; },
    .canonicalize = [](VideoSourceGeometryEvidence& g) { Canonical(g); }};

const ContentHashRule<VideoProductFeatureEvidence> kFeatureHash{
    .hash = [](VideoProductFeatureEvidence& e) -> std::string& { return e.content_hash; },
    .canonicalize = [](VideoProductFeatureEvidence& e) { Canonical(e); }};

bool Blank(const std::string& s) { return base::IsBlank(s); }

// A null list stays null and is not turned into an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Roles that must back a positive value of an attribute.
const std::map<std::string, std::vector<std::string>, std::less<>>& RegionRoleRequirements() {
  // Keyed by attribute code, with the region roles of which at least one must be referenced. Being
  // a function-local static, the table is built on first use and does not depend on initialization
  // order across source files.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"risk.human_face", {"face"}}};
  return kTable;
}

// The match is exact, so a value in another case or with spaces does not count as positive.
bool Positive(std::string_view value) { return value == "present" || value == "true"; }

using RegionIndex = std::map<std::string, const VideoSourceRegionEvidence*, std::less<>>;

// One region with a listed role is enough. A reference missing from the index is skipped here,
// because the validator has already refused unbound references by the time it calls this.
bool AttributeReferencesAnyRole(const VideoProductControlAttribute& a, const RegionIndex& regions,
                                const std::vector<std::string>& roles) {
  for (const std::string& ref : a.region_refs) {
    auto it = regions.find(ref);
    if (it != regions.end() && std::ranges::find(roles, it->second->role) != roles.end()) return true;
  }
  return false;
}

base::Status Surface(const VideoSourceGeometryEvidence& g) {
  const bool present = !g.analysis_surface_artifact_ref.empty() || !g.analysis_surface_content_hash.empty();
  // Comparing the two empty() results demands both or neither: a reference without a hash fails,
  // and so does a hash without a reference. A temporal sample set hash is optional but needs a
  // surface to belong to.
  const bool ok = g.analysis_surface_artifact_ref.empty() == g.analysis_surface_content_hash.empty() &&
                  (!present || (!Blank(g.analysis_surface_artifact_ref) &&
                                ValidSHA256Ref(g.analysis_surface_content_hash))) &&
                  (g.temporal_sample_set_content_hash.empty() ||
                   (present && ValidSHA256Ref(g.temporal_sample_set_content_hash)));
  return ok ? base::Ok() : base::Fail("video_source_geometry_analysis_surface_invalid");
}

}  // namespace

void CanonicalizeVideoSourceGeometryEvidence(VideoSourceGeometryEvidence* g) {
  if (!g) return;
  SortVideoRecords(g->regions,
                   [](const VideoSourceRegionEvidence& r) -> const std::string& { return r.region_id; });
}

base::Result<VideoSourceGeometryEvidence> SealVideoSourceGeometryEvidence(
    const VideoSourceGeometryEvidence& g) {
  return SealContentHash(g, kGeometryHash);
}

// Record fields are checked first, then the surface, the regions and the hash. A malformed field
// is therefore reported under its own code and not as a hash mismatch.
base::Status ValidateVideoSourceGeometryEvidence(const VideoSourceGeometryEvidence& g) {
  if (g.schema != kVideoSourceGeometryEvidenceSchema || Blank(g.source_artifact_ref) ||
      !ValidSHA256Ref(g.source_content_hash) || g.image_width <= 0 || g.image_height <= 0 ||
      Items(g.regions).empty() || !ValidSHA256Ref(g.content_hash))
    return base::Fail("video_source_geometry_evidence_invalid");
  if (auto st = Surface(g); !st) return st;
  std::set<std::string, std::less<>> ids;
  for (const VideoSourceRegionEvidence& r : Items(g.regions)) {
    // Ids must be unique, as features refer to regions by id. The area ratio must be above 0 and
    // at most 1: 1 passes, 0 fails, and NaN fails because its comparisons are false. The occluded
    // flag and source_observation_ref are not checked.
    const bool ok = ValidVideoProductionID(r.region_id) && !ids.contains(r.region_id) &&
                    IsVideoSourceRegionRole(r.role) && !Blank(r.label) && !Blank(r.mask_artifact_ref) &&
                    ValidSHA256Ref(r.mask_content_hash) && r.area_ratio > 0 && r.area_ratio <= 1 &&
                    ValidVisualConfidence(r.confidence) && !Blank(r.analyzer_receipt_ref);
    if (!ok) return base::Fail("video_source_geometry_region_invalid:" + r.region_id);
    ids.insert(r.region_id);
    // A bad box is returned under the box check's own code, without the region id.
    if (auto st = ValidateVideoNormalizedRegion(r.bounding_box); !st) return st;
  }
  return VerifyContentHash(g, kGeometryHash,
                           {.mismatch = "video_source_geometry_evidence_content_hash_mismatch"});
}

void CanonicalizeVideoProductFeatureEvidence(VideoProductFeatureEvidence* e) {
  if (!e) return;
  SortStrings(e->evidence_refs);
  // Lists inside each record are sorted before the records themselves. Ties between records are
  // settled on their bytes, so two textures of the same region would otherwise be ordered by how
  // their descriptors happened to arrive.
  if (e->control_attributes) {
    for (auto& a : *e->control_attributes) {
      std::ranges::sort(a.region_refs);
      SortStrings(a.evidence_refs);
    }
  }
  SortVideoRecords(e->control_attributes, [](const VideoProductControlAttribute& a) -> const std::string& {
    return a.attribute_code;
  });
  if (e->texture_features)
    for (auto& t : *e->texture_features) SortStrings(t.descriptors);
  SortVideoRecords(e->texture_features,
                   [](const VideoProductTextureFeature& t) -> const std::string& { return t.region_ref; });
}

base::Result<VideoProductFeatureEvidence> SealVideoProductFeatureEvidence(
    const VideoProductFeatureEvidence& e) {
  return SealContentHash(e, kFeatureHash);
}

// The features must name the same artifact and source hash as the geometry. They do not store the
// geometry's own content hash, so the pairing rests on the source fields and on the region lookups
// below.
base::Status ValidateVideoProductFeatureEvidence(const VideoProductFeatureEvidence& e,
                                                 const VideoSourceGeometryEvidence& g) {
  if (auto st = ValidateVideoSourceGeometryEvidence(g); !st) return st;
  if (e.schema != kVideoProductFeatureEvidenceSchema || e.source_artifact_ref != g.source_artifact_ref ||
      e.source_content_hash != g.source_content_hash || Blank(e.semantic_category) ||
      Blank(e.semantic_subtype) || !ValidVisualConfidence(e.semantic_category_confidence) ||
      Items(e.control_attributes).empty() || Blank(e.extractor_receipt_ref) ||
      !ValidSHA256Ref(e.content_hash))
    return base::Fail("video_product_feature_evidence_invalid");
  RegionIndex regions;
  // The index holds pointers into the geometry passed in and lives only for this call. No entry is
  // lost in emplace, because duplicate ids were refused above.
  for (const VideoSourceRegionEvidence& r : Items(g.regions)) regions.emplace(r.region_id, &r);
  if (!regions.contains(e.primary_region_ref))
    return base::Fail("video_product_feature_primary_region_unbound");
  if (Blank(e.embedding_artifact_ref) || !ValidSHA256Ref(e.embedding_content_hash))
    return base::Fail("video_product_feature_embedding_required");

  std::map<std::string, const VideoProductControlAttribute*, std::less<>> recorded;
  for (const VideoProductControlAttribute& a : Items(e.control_attributes)) {
    // The code is a vocabulary value (trimmed); its allowed values are exact.
    const std::string code = base::TrimSpace(a.attribute_code);
    // Duplicates are found by the trimmed code, so "risk.human_face" and " risk.human_face " count
    // as the same attribute and the second is refused.
    if (recorded.contains(code) || !IsVideoProductControlAttributeValue(code, a.value) ||
        !ValidVisualConfidence(a.confidence) || Items(a.evidence_refs).empty() ||
        Blank(a.extractor_receipt_ref))
      return base::Fail("video_product_control_attribute_invalid");
    // An attribute may have no region references, but each one given must exist. The error names
    // both sides, as in video_product_control_attribute_region_unbound:risk.human_face:region.z.
    for (const std::string& ref : a.region_refs) {
      if (!regions.contains(ref))
        return base::Fail("video_product_control_attribute_region_unbound:" + a.attribute_code + ":" + ref);
    }
    recorded.emplace(code, &a);
  }
  // Every code in the vocabulary must be recorded, so adding a code there makes existing evidence
  // without it fail here.
  for (const auto& [code, values] : VideoProductControlAttributeValues()) {
    if (!recorded.contains(code)) return base::Fail("video_product_control_attribute_missing:" + code);
  }
  // Example: risk.human_face with the value "present" and references only to a "product" region
  // fails, while one added reference to a "face" region passes. A value that is not positive needs
  // no region.
  for (const auto& [code, roles] : RegionRoleRequirements()) {
    auto it = recorded.find(code);
    if (it != recorded.end() && Positive(it->second->value) &&
        !AttributeReferencesAnyRole(*it->second, regions, roles))
      return base::Fail("video_product_control_attribute_region_required:" + code);
  }
  // Textures are optional, and several may describe one region. The end check must stay first,
  // because the role is read through the iterator right after it.
  for (const VideoProductTextureFeature& t : Items(e.texture_features)) {
    auto it = regions.find(t.region_ref);
    const bool ok = it != regions.end() &&
                    InVocabularyTrimmed(it->second->role, {"material_surface", "clothing"}) &&
                    !Items(t.descriptors).empty() && !Blank(t.feature_ref) &&
                    ValidSHA256Ref(t.feature_hash) && !Blank(t.extractor_receipt_ref);
    if (!ok) return base::Fail("video_product_texture_feature_invalid");
  }
  if (Items(e.evidence_refs).empty()) return base::Fail("video_product_feature_evidence_refs_required");
  return VerifyContentHash(e, kFeatureHash,
                           {.mismatch = "video_product_feature_evidence_content_hash_mismatch"});
}

}  // namespace workflow
