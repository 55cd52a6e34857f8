/*
 * Validates one visual analysis record, holds vocabularies it is judged by, and puts its lists
 * into a fixed order. Validation is a chain that stops at the first failure: completeness, then
 * the confidences and evidence of the six dimensions, facts, regions, objects, text, temporal
 * findings and control attributes. Findings share one pair of tests, a confidence from 0 to 1 and
 * a list of evidence refs with no blanks. Canonicalization is a separate step that validation
 * neither calls nor requires.
 */
#include "workflow/video/video_source_visual_analysis.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "workflow/video/video_production_focus_catalog.h"

namespace workflow {
namespace {

constexpr std::string_view kIncomplete = "video_source_visual_analysis_incomplete";
constexpr std::string_view kRegionInvalid = "video_source_visual_analysis_region_invalid";

bool Blank(const std::string& s) { return base::IsBlank(s); }

// Folds the reason for a bad ref list into false; the caller reports its own error code instead of
// the one from ValidateVisualEvidenceRefs.
bool Evidenced(const VideoStrings& refs, double confidence) {
  return ValidVisualConfidence(confidence) && ValidateVisualEvidenceRefs(refs).has_value();
}

// Exact match, without trimming: a ref stored with a trailing space isn't found under its bare
// form.
bool Contains(const VideoStrings& list, std::string_view v) {
  return std::ranges::find(Items(list), v) != Items(list).end();
}

// An absent region is valid; only one that is present gets checked.
base::Status RegionIfAny(const std::optional<VideoNormalizedRegion>& region) {
  return region ? ValidateVideoNormalizedRegion(*region) : base::Ok();
}

// An absent list stays absent and doesn't become an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Gates the rest of the validation. The minimum of five facts matches the five categories that
// Facts requires, and the number of control attributes must equal the size of the value table,
// here ten. Counts alone don't prove coverage; Facts and the control attribute loop do that later.
base::Status Completeness(const VideoSourceVisualAnalysis& a, std::string_view primary_subject_kind) {
  const bool complete =
      a.schema == kVideoSourceVisualAnalysisSchema &&
      InVocabularyTrimmed(a.subject.kind, {"person", "product", "scene", "mixed", "unknown"}) &&
      a.subject.kind == primary_subject_kind && a.subject.count >= 0 && !Blank(a.subject.description) &&
      !Blank(a.environment.scene_type) && !Blank(a.environment.description) &&
      InVocabularyTrimmed(a.style.medium, {"photograph", "illustration", "render", "mixed", "unknown"}) &&
      !Items(a.style.aesthetic_terms).empty() && !Blank(a.composition.shot_scale) &&
      !Blank(a.composition.camera_angle) && !Blank(a.lighting.overall_exposure) &&
      !Blank(a.lighting.subject_exposure) && !Items(a.motion_affordance.plausible_camera_motion).empty() &&
      !Items(a.motion_affordance.plausible_subject_motion).empty() &&
      InVocabularyTrimmed(a.motion_affordance.max_recommended_motion, {"none", "low", "medium", "high"}) &&
      Items(a.facts).size() >= 5 && !Blank(a.semantic_category) && !Blank(a.semantic_subtype) &&
      Items(a.control_attributes).size() == VideoProductControlAttributeValues().size() &&
      ValidVisualConfidence(a.overall_confidence);
  return complete ? base::Ok() : base::Fail(kIncomplete);
}

// The loop accepts facts one by one and notes their categories, then the required categories are
// looked up. With exactly five facts, each must fill a different required category: a motion fact
// in place of the lighting one passes the loop, then fails with lighting named as missing.
base::Status Facts(const VideoSourceVisualAnalysis& a) {
  std::set<std::string, std::less<>> ids, covered;
  for (const VideoObservedFact& f : Items(a.facts)) {
    const bool accepted = !Blank(f.fact_id) && !ids.contains(f.fact_id) &&
                          InVocabularyTrimmed(f.category, {"subject", "environment", "style", "composition",
                                                           "lighting", "motion", "object", "text", "risk"}) &&
                          !Blank(f.statement) && Evidenced(f.evidence_refs, f.confidence);
    if (!accepted) return base::Fail("video_source_visual_analysis_fact_invalid");
    ids.insert(f.fact_id);
    covered.insert(f.category);  // only an exact required category counts below
  }
  // Motion, object, text and risk may be absent. The first gap in this order is the one reported.
  for (std::string_view required : {"subject", "environment", "style", "composition", "lighting"}) {
    if (!covered.contains(required))
      return base::Fail("video_source_visual_analysis_fact_category_missing:" + std::string(required));
  }
  return base::Ok();
}

// Both parts are optional and checked on their own: a record may have changes without coverage,
// coverage without changes, or neither.
base::Status Temporal(const VideoSourceVisualAnalysis& a) {
  if (const auto& c = a.temporal_coverage) {
    // The two endpoints must differ and both be cited as evidence: start s1 and end s12 with
    // evidence s1 and s6 fails, because s12 isn't in the list.
    const bool ok = !Blank(c->start_sample_ref) && !Blank(c->end_sample_ref) &&
                    c->start_sample_ref != c->end_sample_ref &&
                    InVocabularyTrimmed(c->assessment, {"no_decision_relevant_change", "changes_observed",
                                                        "insufficient_observability"}) &&
                    Contains(c->evidence_refs, c->start_sample_ref) &&
                    Contains(c->evidence_refs, c->end_sample_ref) &&
                    Evidenced(c->evidence_refs, c->confidence);
    if (!ok) return base::Fail("video_source_visual_temporal_coverage_invalid");
  }
  std::set<std::string, std::less<>> ids;
  for (const VideoObservedTemporalChange& ch : a.temporal_changes) {
    const bool ok =
        !Blank(ch.change_id) && !ids.contains(ch.change_id) &&
        InVocabularyTrimmed(ch.category, {"subject_motion", "camera_motion", "object_motion", "effect_motion",
                                          "lighting_change", "scene_change", "appearance_change"}) &&
        !Blank(ch.description) && !Blank(ch.start_sample_ref) && !Blank(ch.end_sample_ref) &&
        ch.end_sample_ref != ch.start_sample_ref && Contains(ch.evidence_refs, ch.start_sample_ref) &&
        Contains(ch.evidence_refs, ch.end_sample_ref) && Evidenced(ch.evidence_refs, ch.confidence);
    if (!ok) return base::Fail("video_source_visual_temporal_change_invalid");
    ids.insert(ch.change_id);
    if (auto st = RegionIfAny(ch.region); !st) return st;
  }
  return base::Ok();
}

}  // namespace

// Both bounds are included. NaN makes the comparisons false and is rejected.
bool ValidVisualConfidence(double value) { return value >= 0 && value <= 1; }

// An empty list fails, so a finding can't stand without evidence; repeated refs pass.
base::Status ValidateVisualEvidenceRefs(const VideoStrings& refs) {
  if (Items(refs).empty()) return base::Fail("visual_evidence_refs_required");
  for (const std::string& r : Items(refs)) {
    if (Blank(r)) return base::Fail("visual_evidence_ref_invalid");
  }
  return base::Ok();
}

base::Status ValidateVideoNormalizedRegion(const VideoNormalizedRegion& r) {
  // Written so that NaN fails every comparison and so fails the region.
  const bool inside = r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x <= 1 && r.y <= 1 &&
                      r.width <= 1 && r.height <= 1 && r.x + r.width <= 1.000001 &&
                      r.y + r.height <= 1.000001;
  return inside ? base::Ok() : base::Fail(kRegionInvalid);
}

// Built on first use and shared by reference. The table lists the allowed values per code, and its
// size is also the number of control attributes a record must have, so adding an eleventh row
// makes validation reject records that carry ten. std::less<> lets a lookup take a string_view
// without building a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& VideoProductControlAttributeValues() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kValues = {
      {"brand.logo", {"present", "absent", "unknown"}},
      {"brand.text", {"present", "absent", "unknown"}},
      {"brand.barcode", {"present", "absent", "unknown"}},
      {"material.rigidity", {"rigid", "deformable", "fluid", "mixed", "unknown"}},
      {"surface.reflection", {"high", "matte", "transparent", "mixed", "unknown"}},
      {"structure.precision_interface", {"present", "absent", "unknown", "not_applicable"}},
      {"structure.moving_parts", {"present", "absent", "unknown", "not_applicable"}},
      {"risk.color_sensitive", {"true", "false", "unknown"}},
      {"risk.human_face", {"true", "false", "unknown"}},
      {"risk.texture_sensitive", {"true", "false", "unknown"}},
  };
  return kValues;
}

// False for an unknown code as well as for a value outside its row: not_applicable is accepted for
// structure.moving_parts but not for brand.logo.
bool IsVideoProductControlAttributeValue(std::string_view code, std::string_view value) {
  const auto& table = VideoProductControlAttributeValues();
  auto it = table.find(code);
  return it != table.end() && std::ranges::find(it->second, value) != it->second.end();
}

const std::vector<std::string>& VideoSourceRegionRoles() {
  static const std::vector<std::string> kRoles = {"primary_subject",
                                                  "person",
                                                  "face",
                                                  "hair",
                                                  "hands",
                                                  "clothing",
                                                  "product_silhouette",
                                                  "logo",
                                                  "visible_text",
                                                  "screen",
                                                  "port",
                                                  "button",
                                                  "barcode",
                                                  "moving_part",
                                                  "material_surface",
                                                  "package",
                                                  "label",
                                                  "edge_outline",
                                                  "background_object"};
  return kRoles;
}

bool IsVideoSourceRegionRole(std::string_view value) {
  return std::ranges::find(VideoSourceRegionRoles(), value) != VideoSourceRegionRoles().end();
}

// primary_subject_kind comes from the caller and must equal the kind in the record, so the same
// analysis can pass for one expected kind and fail for another.
base::Status ValidateVideoSourceVisualAnalysis(const VideoSourceVisualAnalysis& a,
                                               std::string_view primary_subject_kind) {
  if (auto st = Completeness(a, primary_subject_kind); !st) return st;
  for (double c : {a.subject.confidence, a.environment.confidence, a.style.confidence,
                   a.composition.confidence, a.lighting.confidence, a.motion_affordance.confidence}) {
    if (!ValidVisualConfidence(c)) return base::Fail("video_source_visual_analysis_confidence_invalid");
  }
  // The names become the suffix of the error code; motion_affordance is reported as motion.
  const std::pair<std::string_view, const VideoStrings*> dimensions[] = {
      {"subject", &a.subject.evidence_refs},   {"environment", &a.environment.evidence_refs},
      {"style", &a.style.evidence_refs},       {"composition", &a.composition.evidence_refs},
      {"lighting", &a.lighting.evidence_refs}, {"motion", &a.motion_affordance.evidence_refs}};
  for (const auto& [name, refs] : dimensions) {
    if (!ValidateVisualEvidenceRefs(*refs))
      return base::Fail("video_source_visual_analysis_evidence_invalid:" + std::string(name));
  }
  if (auto st = Facts(a); !st) return st;
  if (auto st = RegionIfAny(a.subject.region); !st) return st;
  // Objects and text have no minimum count. An object's kind may be empty, but once set it must be
  // a known focus target kind.
  for (const VideoObservedObject& o : Items(a.salient_objects)) {
    const bool ok = !Blank(o.name) && !Blank(o.role) &&
                    (o.kind.empty() || IsVideoProductionFocusTargetKind(o.kind)) &&
                    Evidenced(o.evidence_refs, o.confidence);
    if (!ok) return base::Fail("video_source_visual_analysis_object_invalid");
    if (auto st = RegionIfAny(o.region); !st) return st;
  }
  for (const VideoObservedText& t : Items(a.visible_text)) {
    if (Blank(t.text) || Blank(t.location) || !Evidenced(t.evidence_refs, t.confidence))
      return base::Fail("video_source_visual_analysis_text_invalid");
  }
  if (auto st = Temporal(a); !st) return st;
  // Ten entries with no repeated code, each taken from a table of ten, leave no gaps: the count
  // from Completeness and this set together prove that each attribute is answered once.
  std::set<std::string, std::less<>> codes;
  for (const VideoObservedControlAttribute& c : Items(a.control_attributes)) {
    // The code is a vocabulary value (trimmed); its allowed values are exact.
    const std::string code = base::TrimSpace(c.attribute_code);
    // The set holds trimmed codes, so brand.logo with and without a leading space counts as a
    // duplicate.
    const bool ok = !codes.contains(code) && IsVideoProductControlAttributeValue(code, c.value) &&
                    Evidenced(c.evidence_refs, c.confidence);
    if (!ok) return base::Fail("video_source_visual_control_attribute_invalid");
    codes.insert(code);
  }
  return base::Ok();
}

// Changes the record in place, and the order in which refs and terms arrived is lost; null is
// ignored.
void CanonicalizeVideoSourceVisualAnalysis(VideoSourceVisualAnalysis* analysis) {
  if (!analysis) return;
  VideoSourceVisualAnalysis& a = *analysis;
  // Pointers let one loop sort the members themselves rather than copies. A new string list whose
  // order carries no meaning has to be added here, or two records that differ only in its order
  // stay different.
  for (VideoStrings* list : {&a.subject.appearance_anchors,
                             &a.subject.wardrobe_or_surface,
                             &a.subject.occlusions,
                             &a.subject.evidence_refs,
                             &a.environment.foreground_elements,
                             &a.environment.midground_elements,
                             &a.environment.background_elements,
                             &a.environment.cultural_or_era_cues,
                             &a.environment.evidence_refs,
                             &a.style.aesthetic_terms,
                             &a.style.palette_terms,
                             &a.style.evidence_refs,
                             &a.composition.evidence_refs,
                             &a.lighting.evidence_refs,
                             &a.motion_affordance.plausible_subject_motion,
                             &a.motion_affordance.plausible_camera_motion,
                             &a.motion_affordance.rigid_anchors,
                             &a.motion_affordance.fragile_regions,
                             &a.motion_affordance.occlusion_risks,
                             &a.motion_affordance.reconstruction_risks,
                             &a.motion_affordance.evidence_refs,
                             &a.unknowns}) {
    SortStrings(*list);
  }
  // Evidence inside each record is sorted before the records are, so that records with equal keys
  // are compared on settled content.
  if (a.temporal_coverage) SortStrings(a.temporal_coverage->evidence_refs);
  for (auto& c : a.temporal_changes) SortStrings(c.evidence_refs);
  if (a.salient_objects)
    for (auto& o : *a.salient_objects) SortStrings(o.evidence_refs);
  if (a.visible_text)
    for (auto& t : *a.visible_text) SortStrings(t.evidence_refs);
  if (a.facts)
    for (auto& f : *a.facts) SortStrings(f.evidence_refs);
  if (a.control_attributes)
    for (auto& c : *a.control_attributes) SortStrings(c.evidence_refs);
  SortVideoRecords(a.salient_objects,
                   [](const VideoObservedObject& o) -> const std::string& { return o.name; });
  // Location decides first and text breaks ties: two texts at the same location come out in text
  // order.
  SortVideoRecords(a.visible_text, [](const VideoObservedText& t) { return std::tie(t.location, t.text); });
  SortVideoRecords(a.facts, [](const VideoObservedFact& f) -> const std::string& { return f.fact_id; });
  SortVideoRecords(a.control_attributes, [](const VideoObservedControlAttribute& c) -> const std::string& {
    return c.attribute_code;
  });
  // Sorted by id, not by time, so list order says nothing about when a change took place.
  SortVideoRecords(a.temporal_changes,
                   [](const VideoObservedTemporalChange& c) -> const std::string& { return c.change_id; });
}

}  // namespace workflow
