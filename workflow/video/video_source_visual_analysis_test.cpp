/*
 * Checks region limits, evidence lists, the visual analysis validator and its canonical order, and
 * then the validation and sealing of temporal sample sets. The rule tests are tables: each row
 * takes a fresh fixture, changes it and names the exact error code expected, with an empty code
 * meaning success. Because validators report the first broken rule, these rows also pin down the
 * order of the checks. The ordering tests shuffle equal content and compare the encoded JSON, so a
 * sort that depends on input order shows up as a difference.
 */
#include "workflow/video/video_source_visual_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workflow/video/video_evidence_test_fixture.h"
#include "workflow/video/video_source_temporal_evidence.h"

namespace workflow {
namespace {

using testfix::Analysis;
using testfix::CodeOf;
using testfix::Fact;
using testfix::Hash;
using testfix::Refs;
using testfix::SampleSet;

// Returns a reference into the record so that a row can edit the attribute in place. The list must
// not be null.
VideoObservedControlAttribute& Attribute(VideoSourceVisualAnalysis& a, std::string_view code) {
  for (auto& c : *a.control_attributes)
    if (c.attribute_code == code) return c;
  // Throwing stops a mistyped code from leaving the fixture unchanged and the row testing nothing.
  throw std::logic_error("no such attribute");
}

TEST(VideoNormalizedRegion, EdgesAndTolerance) {
  struct Case {
    VideoNormalizedRegion r;
    bool ok;
  };
  // The rows with 0.5 as the start straddle the tolerance: 0.5 + 0.5000005 = 1.0000005 is
  // accepted, 0.5 + 0.500002 = 1.000002 is not. A width of 1.0000005 from x 0 ends at the same
  // accepted edge, so it takes a separate limit on the side to refuse it. The NaN row matters
  // because comparisons such as x < 0 are false for NaN, and a check made only of those would let
  // it through.
  const std::vector<Case> cases = {
      {{0, 0, 1, 1}, true},
      {{0.5, 0.5, 0.5000005, 0.5}, true},  // inside the millionth of tolerance
      {{0.5, 0, 0.500002, 0.5}, false},
      {{0.5, 0.5, 0.5, 0.500002}, false},
      {{0.2, 0.2, 0, 0.1}, false},
      {{0.2, 0.2, 0.1, 0}, false},
      {{-0.01, 0, 0.5, 0.5}, false},
      {{0, -0.01, 0.5, 0.5}, false},
      {{1.01, 0, 0.001, 0.5}, false},
      {{0, 0, 1.0000005, 0.5}, false},  // a side longer than the image
      {{std::nan(""), 0, 0.5, 0.5}, false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the coordinates identify the one that failed.
    EXPECT_EQ(ValidateVideoNormalizedRegion(c.r).has_value(), c.ok)
        << c.r.x << " " << c.r.y << " " << c.r.width << " " << c.r.height;
  }
}

TEST(VideoVisualEvidenceRefs, RequiredAndNonBlank) {
  EXPECT_EQ(CodeOf(ValidateVisualEvidenceRefs(std::nullopt)), "visual_evidence_refs_required");
  EXPECT_EQ(CodeOf(ValidateVisualEvidenceRefs(Refs({}))), "visual_evidence_refs_required");
  // The blank entry comes second and is made of a space and a tab, so the check has to go past the
  // first entry and treat whitespace as blank.
  EXPECT_EQ(CodeOf(ValidateVisualEvidenceRefs(Refs({"a", " \t"}))), "visual_evidence_ref_invalid");
  EXPECT_EQ(CodeOf(ValidateVisualEvidenceRefs(Refs({"a"}))), "");
}

TEST(VideoSourceVisualAnalysis, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoSourceVisualAnalysis&)> mutate;
    std::string code;
    // Passed as primary_subject_kind; rows about the subject kind override it, and the rest rely
    // on it matching the fixture.
    const char* primary = "product";
  };
  const std::string incomplete = "video_source_visual_analysis_incomplete";
  // Ends at 1.000002, just past the tolerance, so it is refused for its right edge alone. Rows
  // that use it capture by reference.
  const VideoNormalizedRegion wide{0.5, 0, 0.500002, 0.5};
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"padded primary kind", [](auto&) {}, incomplete, "product "},
      {"padded alike on both sides", [](auto& a) { a.subject.kind = " product"; }, "", " product"},
      {"unknown subject kind", [](auto& a) { a.subject.kind = "robot"; }, incomplete, "robot"},
      {"schema", [](auto& a) { a.schema += "x"; }, incomplete},
      {"negative count", [](auto& a) { a.subject.count = -1; }, incomplete},
      {"blank description", [](auto& a) { a.subject.description = " "; }, incomplete},
      {"medium", [](auto& a) { a.style.medium = "oil"; }, incomplete},
      {"no aesthetic terms", [](auto& a) { a.style.aesthetic_terms = std::nullopt; }, incomplete},
      {"motion level", [](auto& a) { a.motion_affordance.max_recommended_motion = "extreme"; }, incomplete},
      {"four facts", [](auto& a) { a.facts->pop_back(); }, incomplete},
      {"nine attributes", [](auto& a) { a.control_attributes->pop_back(); }, incomplete},
      {"overall confidence", [](auto& a) { a.overall_confidence = 1.5; }, incomplete},
      {"lighting confidence", [](auto& a) { a.lighting.confidence = -0.1; },
       "video_source_visual_analysis_confidence_invalid"},
      {"motion evidence", [](auto& a) { a.motion_affordance.evidence_refs = Refs({}); },
       "video_source_visual_analysis_evidence_invalid:motion"},
      {"blank style evidence", [](auto& a) { a.style.evidence_refs = Refs({""}); },
       "video_source_visual_analysis_evidence_invalid:style"},
      {"repeated fact id", [](auto& a) { a.facts->push_back(Fact("f1", "risk")); },
       "video_source_visual_analysis_fact_invalid"},
      {"fact category", [](auto& a) { a.facts->push_back(Fact("f6", "weather")); },
       "video_source_visual_analysis_fact_invalid"},
      {"fact without evidence", [](auto& a) { (*a.facts)[2].evidence_refs = std::nullopt; },
       "video_source_visual_analysis_fact_invalid"},
      {"no lighting fact",
       [](auto& a) {
         (*a.facts)[4].category = "risk";
         // The sixth fact keeps the count rule satisfied, so the missing lighting category is what
         // gets reported.
         a.facts->push_back(Fact("f6", "motion"));
       },
       "video_source_visual_analysis_fact_category_missing:lighting"},
      {"padded lighting covers nothing", [](auto& a) { (*a.facts)[4].category = " lighting"; },
       "video_source_visual_analysis_fact_category_missing:lighting"},
      {"subject region", [&](auto& a) { a.subject.region = wide; },
       "video_source_visual_analysis_region_invalid"},
      {"object without kind",
       [](auto& a) {
         // Leaves kind empty and confidence at 0, and both are accepted.
         a.salient_objects->push_back({.name = "lid", .role = "part", .evidence_refs = Refs({"r"})});
       },
       ""},
      {"object of kind brand",
       [](auto& a) {
         a.salient_objects->push_back(
             {.name = "mark", .kind = "brand", .role = "logo", .evidence_refs = Refs({"r"})});
       },
       ""},
      {"object of kind logo",
       [](auto& a) {
         // Differs from the row before in kind alone, which shows that "logo" is valid as a role
         // but not as a kind.
         a.salient_objects->push_back(
             {.name = "mark", .kind = "logo", .role = "logo", .evidence_refs = Refs({"r"})});
       },
       "video_source_visual_analysis_object_invalid"},
      {"object region",
       [&](auto& a) {
         // The rest of the object is valid, so the region code comes through and not the object
         // one.
         a.salient_objects->push_back(
             {.name = "lid", .role = "part", .region = wide, .evidence_refs = Refs({"r"})});
       },
       "video_source_visual_analysis_region_invalid"},
      {"blank text location",
       [](auto& a) {
         a.visible_text->push_back({.text = "ACME", .location = "", .evidence_refs = Refs({"r"})});
       },
       "video_source_visual_analysis_text_invalid"},
      {"coverage with equal ends",
       [](auto& a) {
         // The evidence cites the sample at both ends, which leaves the equal ends as the broken
         // rule.
         a.temporal_coverage =
             VideoObservedTemporalCoverage{"s1", "s1", "changes_observed", Refs({"s1"}), 0.5};
       },
       "video_source_visual_temporal_coverage_invalid"},
      {"coverage missing end evidence",
       [](auto& a) {
         // The ends differ here, but "s12" is not cited.
         a.temporal_coverage =
             VideoObservedTemporalCoverage{"s1", "s12", "changes_observed", Refs({"s1"}), 0.5};
       },
       "video_source_visual_temporal_coverage_invalid"},
      {"coverage valid",
       [](auto& a) {
         // Evidence is listed end first, so the check must look for membership and not compare
         // positions.
         a.temporal_coverage =
             VideoObservedTemporalCoverage{"s1", "s12", "changes_observed", Refs({"s12", "s1"}), 0.5};
       },
       ""},
      {"change repeated id",
       [](auto& a) {
         // Filled by position; the empty braces are the region, left unset.
         VideoObservedTemporalChange c{"c1", "camera_motion", "pan", "s1", "s2", {}, Refs({"s1", "s2"}), 0.5};
         // The second entry is an exact copy, so what it adds is an id already taken.
         a.temporal_changes = {c, c};
       },
       "video_source_visual_temporal_change_invalid"},
      {"change region",
       [&](auto& a) {
         a.temporal_changes = {{"c1", "camera_motion", "pan", "s1", "s2", wide, Refs({"s1", "s2"}), 0.5}};
       },
       "video_source_visual_analysis_region_invalid"},
      {"attribute twice", [](auto& a) { (*a.control_attributes)[0] = (*a.control_attributes)[1]; },
       "video_source_visual_control_attribute_invalid"},
      {"face attribute present", [](auto& a) { Attribute(a, "risk.human_face").value = "present"; },
       "video_source_visual_control_attribute_invalid"},
      {"padded attribute value", [](auto& a) { Attribute(a, "brand.logo").value = "absent "; },
       "video_source_visual_control_attribute_invalid"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps one row's change from reaching the next.
    VideoSourceVisualAnalysis a = Analysis();
    c.mutate(a);
    // Taken after the change, so the comparison below covers the validator and not the row's own
    // edit.
    const VideoSourceVisualAnalysis before = a;
    EXPECT_EQ(CodeOf(ValidateVideoSourceVisualAnalysis(a, c.primary)), c.code) << c.name;
    EXPECT_EQ(*base::json::Encode(a), *base::json::Encode(before)) << c.name << ": the record changed";
  }
}

TEST(VideoSourceVisualAnalysis, CanonicalOrderIgnoresInputOrder) {
  VideoSourceVisualAnalysis a = Analysis();
  a.subject.evidence_refs = Refs({"b", "a", "c"});
  a.unknowns = Refs({"z", "y"});
  // The two "lid" entries differ in role and confidence, which forces the sort to decide between
  // equal names.
  a.salient_objects = std::vector<VideoObservedObject>{{.name = "lid", .role = "x", .confidence = 0.2},
                                                       {.name = "body", .role = "y"},
                                                       {.name = "lid", .role = "a", .confidence = 0.1}};
  a.visible_text = std::vector<VideoObservedText>{
      {"B", "top", Refs({"2", "1"}), 0}, {"A", "top", {}, 0}, {"C", "bottom", {}, 0}};
  // Reversed so that the fixture's own order cannot satisfy the checks on the first fact and
  // attribute.
  std::ranges::reverse(*a.facts);
  std::ranges::reverse(*a.control_attributes);
  a.temporal_changes = {{.change_id = "c2"}, {.change_id = "c1"}};

  VideoSourceVisualAnalysis b = a;
  // This swaps the two "lid" entries relative to a. A stable sort by name alone would give lid/x,
  // lid/a for one record and lid/a, lid/x for the other.
  std::ranges::reverse(*b.salient_objects);
  std::ranges::reverse(*b.visible_text);
  std::ranges::rotate(*b.facts, b.facts->begin() + 2);
  CanonicalizeVideoSourceVisualAnalysis(&a);
  CanonicalizeVideoSourceVisualAnalysis(&b);
  // Null must be accepted and do nothing.
  CanonicalizeVideoSourceVisualAnalysis(nullptr);
  // Equality shows that input order has no effect, but two records sorted the same wrong way would
  // also match; the checks below fix the actual order.
  EXPECT_EQ(*base::json::Encode(a), *base::json::Encode(b));

  EXPECT_EQ(*a.subject.evidence_refs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*a.unknowns, (std::vector<std::string>{"y", "z"}));
  std::vector<std::string> objects;
  for (const auto& o : *a.salient_objects) objects.push_back(o.name + "/" + o.role);
  EXPECT_EQ(objects, (std::vector<std::string>{"body/y", "lid/a", "lid/x"}));  // equal names: by their bytes
  std::vector<std::string> texts;
  for (const auto& t : *a.visible_text) texts.push_back(t.location + "/" + t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"bottom/C", "top/A", "top/B"}));
  // Entry 2 is top/B, which went in with "2", "1", so lists inside records are sorted as well.
  EXPECT_EQ(*(*a.visible_text)[2].evidence_refs, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*a.facts)[0].fact_id, "f1");
  EXPECT_EQ((*a.control_attributes)[0].attribute_code, "brand.barcode");
  EXPECT_EQ(a.temporal_changes[0].change_id, "c1");
}

TEST(VideoSourceTemporalSampleSet, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoSourceTemporalSampleSet&)> mutate;
    std::string code;
    // Any edit makes the stored hash stale, so rows are sealed again to reach the rule they test.
    // The two rows about the hash itself turn this off.
    bool reseal = true;
  };
  const std::string envelope = "video_source_temporal_sample_set_invalid";
  // Timestamps must rise strictly and stay below the duration: 4000 for s6 repeats the one before
  // it and the later sample is blamed, and 12000 on s12 is refused for being at the end. Sample
  // errors carry the sample id after the colon, while envelope errors do not.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"eleven samples", [](auto& s) { s.samples->pop_back(); }, envelope},
      {"policy", [](auto& s) { s.sampling_policy = "uniform"; }, envelope},
      {"no codec", [](auto& s) { s.media_facts.video_codec = " "; }, envelope},
      {"zero fps", [](auto& s) { s.media_facts.average_fps = 0; }, envelope},
      {"sheet hash", [](auto& s) { s.contact_sheet_content_hash = "sha256:ABC"; }, envelope},
      {"receipt", [](auto& s) { s.analyzer_receipt_ref = ""; }, envelope},
      {"unsealed", [](auto& s) { s.content_hash.clear(); }, envelope, false},
      {"equal timestamps", [](auto& s) { (*s.samples)[5].timestamp_ms = 4000; },
       "video_source_temporal_sample_invalid:s6"},
      {"at the duration", [](auto& s) { (*s.samples)[11].timestamp_ms = 12000; },
       "video_source_temporal_sample_invalid:s12"},
      {"frame width", [](auto& s) { (*s.samples)[3].frame_width = 1280; },
       "video_source_temporal_sample_invalid:s4"},
      {"bad id", [](auto& s) { (*s.samples)[0].sample_id = "-s"; },
       "video_source_temporal_sample_invalid:-s"},
      {"repeated id", [](auto& s) { (*s.samples)[2].sample_id = "s1"; },
       "video_source_temporal_sample_invalid:s1"},
      {"frame hash", [](auto& s) { (*s.samples)[7].content_hash = "sha256:x"; },
       "video_source_temporal_sample_invalid:s8"},
      {"hash mismatch", [](auto& s) { s.media_facts.has_audio = false; },
       "video_source_temporal_sample_set_hash_mismatch", false},
  };
  for (const auto& c : cases) {
    VideoSourceTemporalSampleSet s = SampleSet();
    c.mutate(s);
    if (c.reseal) {
      // Sealing has to succeed on these broken sets too, because it is validation that refuses
      // them.
      auto sealed = SealVideoSourceTemporalSampleSet(s);
      ASSERT_TRUE(sealed.has_value()) << c.name;
      s = *sealed;
    }
    EXPECT_EQ(CodeOf(ValidateVideoSourceTemporalSampleSet(s)), c.code) << c.name;
  }
}

TEST(VideoSourceTemporalSampleSet, SealOrdersSamplesByTime) {
  const VideoSourceTemporalSampleSet in_order = SampleSet();
  VideoSourceTemporalSampleSet shuffled = in_order;
  std::ranges::reverse(*shuffled.samples);
  // Reversing and then rotating by five leaves an order that is neither ascending nor descending.
  std::ranges::rotate(*shuffled.samples, shuffled.samples->begin() + 5);
  const VideoSourceTemporalSampleSet before = shuffled;
  auto sealed = SealVideoSourceTemporalSampleSet(shuffled);
  ASSERT_TRUE(sealed.has_value());
  // The hash is computed over the sorted samples, so shuffled input gives the same one as the
  // fixture.
  EXPECT_EQ(sealed->content_hash, in_order.content_hash);
  EXPECT_EQ(*base::json::Encode(*sealed), *base::json::Encode(in_order));
  EXPECT_EQ(*base::json::Encode(shuffled), *base::json::Encode(before)) << "the seal works on a copy";

  // Equal timestamps fall back to the sample id, whatever order they came in.
  VideoSourceTemporalSampleSet tie = in_order;
  (*tie.samples)[1].timestamp_ms = 0;
  // Puts s2 ahead of s1 with both at time 0; a stable sort by time alone would leave s2 first.
  std::swap((*tie.samples)[0], (*tie.samples)[1]);
  auto tied = SealVideoSourceTemporalSampleSet(tie);
  ASSERT_TRUE(tied.has_value());
  EXPECT_EQ((*tied->samples)[0].sample_id, "s1");
  EXPECT_EQ((*tied->samples)[1].sample_id, "s2");
}

}  // namespace
}  // namespace workflow
