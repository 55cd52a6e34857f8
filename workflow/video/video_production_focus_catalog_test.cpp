/*
 * Pins down the published focus catalogue, the order in which catalogue rules fail, and the pairs
 * of focus type and source a preference may hold. The catalogue cases start from a valid fixture
 * copy, apply one edit and compare the first code returned, with an empty code standing for
 * success. The preference cases keep the catalogue fixed and vary the preference, then swap in a
 * foreign hash and a broken catalogue.
 */
#include "workflow/video/video_production_focus_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;

TEST(VideoProductionFocusCatalog, PublishedCatalogIsSealedCanonicalAndStable) {
  const VideoProductionFocusCatalog a = testfix::FocusCatalog();
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCatalog(a)), "");
  // Fetching the catalogue a second time must give the same hash.
  EXPECT_EQ(a.content_hash, testfix::FocusCatalog().content_hash);
  ASSERT_EQ(Items(a.definitions).size(), 6u);
  // Definitions are sorted by focus type: activity_story, brand_story, narrative_story,
  // person_portrait, product_promotion, scene_atmosphere. Index 3 is therefore the portrait, and
  // index 2, the narrative story, accepts all nine target kinds.
  EXPECT_EQ((*a.definitions)[0].focus_type, "activity_story");
  EXPECT_EQ((*a.definitions)[3].display_name, "突出人物");
  EXPECT_EQ(Items((*a.definitions)[2].eligible_primary_kinds).size(), 9u);
  EXPECT_EQ(CodeOf(ValidateExactVideoProductionFocusCatalogAuthorityLexemes(a)), "");
}

// Edits other than the last leave the stored hash untouched, so a code other than the hash
// mismatch proves that its rule runs earlier. New rules in the validator need their case here in
// the matching place.
TEST(VideoProductionFocusCatalog, EachRuleIsTheFirstToFail) {
  // The index counts in canonical order, so 0 is activity_story and 3 is person_portrait.
  auto def = [](VideoProductionFocusCatalog& c, size_t i) -> VideoProductionFocusDefinition& {
    return (*c.definitions)[i];
  };
  // Status is compared exactly, so one trailing blank fails it. The label case uses U+3000, the
  // ideographic space, to show that blankness is not limited to ASCII.
  const std::vector<testfix::EditCase<VideoProductionFocusCatalog>> cases = {
      {"schema", [](auto& c) { c.schema = "tessiva.video_production_focus_catalog.v2"; },
       "video_production_focus_catalog_invalid"},
      {"status", [](auto& c) { c.status = "published "; }, "video_production_focus_catalog_invalid"},
      {"no definitions", [](auto& c) { c.definitions->clear(); }, "video_production_focus_catalog_invalid"},
      {"zero time", [](auto& c) { c.created_at = {}; }, "video_production_focus_catalog_invalid"},
      {"focus type repeated", [&](auto& c) { def(c, 1).focus_type = def(c, 0).focus_type; },
       "video_production_focus_definition_invalid"},
      {"label blank", [&](auto& c) { def(c, 0).short_label = "\u3000"; },
       "video_production_focus_definition_invalid"},
      {"no kinds", [&](auto& c) { def(c, 0).eligible_primary_kinds.reset(); },
       "video_production_focus_definition_invalid"},
      {"kind with a blank", [&](auto& c) { def(c, 0).eligible_primary_kinds->at(0) = " person"; },
       "video_production_focus_target_kind_invalid"},
      {"area not an identifier", [&](auto& c) { def(c, 0).default_protection_areas->at(0) = "a b"; },
       "video_production_focus_protection_area_invalid"},
      {"out of order", [](auto& c) { std::swap((*c.definitions)[0], (*c.definitions)[3]); },
       "video_production_focus_catalog_not_canonical"},
      {"kind twice", [&](auto& c) { def(c, 3).eligible_primary_kinds->push_back("person"); },
       "video_production_focus_catalog_not_canonical"},
      {"area with a trailing blank", [&](auto& c) { def(c, 3).default_protection_areas->at(1) = "face "; },
       "video_production_focus_catalog_not_canonical"},
      {"text changed", [&](auto& c) { def(c, 0).description += "。"; },
       "video_production_focus_catalog_content_hash_mismatch"},
      {"a focus type outside the six",
       [&](auto& c) {
         // The new name still sorts last, so the order stays canonical, and resealing renews the
         // hash. The catalogue then passes, which shows that its validator does not enforce the
         // six known types.
         def(c, 5).focus_type = "zz_portrait";
         c = *SealVideoProductionFocusCatalog(c);
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    VideoProductionFocusCatalog c = testfix::FocusCatalog();
    tc.edit(c);
    EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCatalog(c)), tc.code);
  }
}

TEST(VideoProductionFocusPreference, Rules) {
  struct Case {
    std::string focus_type, source, code;
  };
  // "auto" goes only with "auto", and a concrete defined type only with "user_override". The
  // padded source gets the type code and the unknown source the general one, since they fail at
  // different steps.
  const std::vector<Case> cases = {
      {"auto", "auto", ""},
      {"auto", "user_override", "video_production_focus_preference_source_invalid"},
      {"person_portrait", "user_override", ""},
      {"person_portrait", "auto", "video_production_focus_preference_type_invalid"},
      {"person_portrait", " user_override", "video_production_focus_preference_type_invalid"},
      {"portrait", "user_override", "video_production_focus_preference_type_invalid"},
      {"auto", "harness", "video_production_focus_preference_invalid"},
  };
  const VideoProductionFocusCatalog c = testfix::FocusCatalog();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.focus_type + "/" + tc.source);
    VideoProductionFocusPreference p = testfix::FocusPreference(tc.focus_type);
    p.preference_source = tc.source;
    EXPECT_EQ(CodeOf(ValidateVideoProductionFocusPreference(p, c)), tc.code);
  }
  VideoProductionFocusPreference other = testfix::FocusPreference();
  // A well-formed hash that belongs to another catalogue, so only the comparison with this
  // catalogue can reject it.
  other.catalog_content_hash = testfix::Catalog().content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusPreference(other, c)),
            "video_production_focus_preference_invalid");
  VideoProductionFocusCatalog broken = c;
  // The preference no longer matches this version either, but the catalogue's own error has to
  // come first.
  broken.version = 0;
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusPreference(testfix::FocusPreference(), broken)),
            "video_production_focus_catalog_invalid");
}

}  // namespace
}  // namespace workflow
