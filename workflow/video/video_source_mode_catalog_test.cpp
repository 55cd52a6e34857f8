/*
 * Tests the source mode catalogue through its published version. The first test pins down the
 * contents and the sorted order, and the others edit a copy and look at the error code, the seal
 * or the clone. An edit without a new seal leaves the stored hash stale, which does not disturb
 * the refused cases because the hash is checked last. The cases that must pass seal again after
 * the edit.
 */
#include "workflow/video/video_source_mode_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using Edit = std::function<void(VideoSourceModeCatalog&)>;

// A helper that returns a value cannot use ASSERT, so a failure is recorded and an empty catalogue
// comes back. The error text is read just when the expectation fails; a successful result has no
// error to read.
VideoSourceModeCatalog Published() {
  auto c = PublishedVideoSourceModeCatalogV1();
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c.value_or(VideoSourceModeCatalog{});
}

using testfix::CodeOf;

// Looks a role up by its code, so a case does not depend on the role's place in the list. An
// unknown code throws instead of editing the wrong entry.
VideoSourceRoleDefinition& Role(VideoSourceModeCatalog& c, std::string_view code) {
  for (auto& r : *c.roles) {
    if (r.role_mode == code) return r;
  }
  throw std::logic_error("no role");
}

VideoSourceModeDefinition& Mode(VideoSourceModeCatalog& c, std::string_view code) {
  for (auto& m : *c.modes) {
    if (m.mode_code == code) return m;
  }
  throw std::logic_error("no mode");
}

TEST(VideoSourceModeCatalog, PublishedCatalogIsSealedCanonicalAndStable) {
  const VideoSourceModeCatalog a = Published();
  const VideoSourceModeCatalog b = Published();
  EXPECT_TRUE(ValidateVideoSourceModeCatalog(a)) << CodeOf(ValidateVideoSourceModeCatalog(a));
  EXPECT_EQ(a.content_hash, b.content_hash);
  EXPECT_TRUE(ValidSHA256Ref(a.content_hash));
  // These two are ASSERT because the lines below index into the lists, up to modes[7], the last
  // but one of nine.
  ASSERT_EQ(Items(a.roles).size(), 8u);
  ASSERT_EQ(Items(a.modes).size(), 9u);
  EXPECT_EQ(a.catalog_id, "video.source.mode.catalog");
  EXPECT_EQ(*a.created_at.FormatRFC3339(), "2026-07-27T00:00:00Z");
  // Positions follow from sorting by code. A role added with an earlier code would shift the
  // indexes here and in the cases below.
  EXPECT_EQ((*a.roles)[0].role_mode, "audio_reference");
  EXPECT_EQ((*a.roles)[4].display_name, "核心主体 / 商品");
  EXPECT_EQ((*a.modes)[7].mode_code, "v2v.style_remapping");
  EXPECT_EQ((*a.modes)[7].optional_roles.size(), 5u);
  EXPECT_EQ((*a.modes)[1].required_roles->size(), 2u);
  // The cases below build on this bound of 1; one of them changes it to 0.
  EXPECT_EQ((*a.modes)[1].required_roles->at(0).max_count, 1);
  EXPECT_EQ((*a.modes)[0].generation_shape.temporal_mapping, "camera_trajectory_projection");
  auto canonical = VideoSourceModeCatalogIsCanonical(a);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_TRUE(*canonical);
}

TEST(VideoSourceModeCatalog, SealLeavesTheGivenCatalogUnchanged) {
  VideoSourceModeCatalog c = Published();
  // The swap breaks the order but not the contents, so sealing must undo it and arrive at the
  // published hash.
  std::swap((*c.roles)[0], (*c.roles)[1]);
  const std::string before = *base::json::Encode(c);
  auto sealed = SealVideoSourceModeCatalog(c);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*base::json::Encode(c), before);
  EXPECT_EQ(sealed->content_hash, Published().content_hash);
  EXPECT_TRUE(ValidateVideoSourceModeCatalog(*sealed));
}

// Each edit of the published catalogue breaks one rule; that rule is the first to fail.
TEST(VideoSourceModeCatalog, EachRuleIsTheFirstToFail) {
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  };
  // Rules that come first hide later ones: copying the code of role 0 to role 1 fails on the role
  // definition before the order is looked at. The upper case hash has the right length, so the
  // letter case alone refuses it. Swapped roles, a leading blank and a doubled channel pass the
  // checks on codes and get as far as the canonical comparison. Changing max_count from 1 to 0
  // removes the bound, which is allowed, so just the hash objects.
  const std::vector<Case> cases = {
      {"schema version", [](auto& c) { c.schema = "tessiva.video_source_mode_catalog.v2"; },
       "video_source_mode_catalog_invalid"},
      {"catalog id", [](auto& c) { c.catalog_id = "-x"; }, "video_source_mode_catalog_invalid"},
      {"version 0", [](auto& c) { c.version = 0; }, "video_source_mode_catalog_invalid"},
      {"status draft", [](auto& c) { c.status = "draft"; }, "video_source_mode_catalog_invalid"},
      {"no roles", [](auto& c) { c.roles.reset(); }, "video_source_mode_catalog_invalid"},
      {"no modes", [](auto& c) { c.modes->clear(); }, "video_source_mode_catalog_invalid"},
      {"zero time", [](auto& c) { c.created_at = {}; }, "video_source_mode_catalog_invalid"},
      {"hash upper case", [](auto& c) { c.content_hash = "sha256:" + std::string(64, 'A'); },
       "video_source_mode_catalog_invalid"},
      {"role code", [](auto& c) { (*c.roles)[0].role_mode = "a b"; }, "video_source_role_definition_invalid"},
      {"role repeated", [](auto& c) { (*c.roles)[1].role_mode = (*c.roles)[0].role_mode; },
       "video_source_role_definition_invalid"},
      {"role blank name", [](auto& c) { (*c.roles)[0].display_name = " \u3000"; },
       "video_source_role_definition_invalid"},
      {"role no channels", [](auto& c) { (*c.roles)[0].control_channels->clear(); },
       "video_source_role_definition_invalid"},
      {"media Image", [](auto& c) { (*c.roles)[1].compatible_media_types->at(0) = "Image"; },
       "video_source_role_media_type_invalid"},
      {"capability code", [](auto& c) { (*c.roles)[0].extraction_capabilities->at(0) = "x/y"; },
       "video_source_role_contract_code_invalid"},
      {"channel code", [](auto& c) { (*c.roles)[0].control_channels->at(0) = ".x"; },
       "video_source_role_contract_code_invalid"},
      {"mode repeated", [](auto& c) { (*c.modes)[1].mode_code = (*c.modes)[0].mode_code; },
       "video_source_mode_definition_invalid"},
      {"mode hint blank", [](auto& c) { (*c.modes)[0].requirement_hint = ""; },
       "video_source_mode_definition_invalid"},
      {"mode no assertions", [](auto& c) { (*c.modes)[0].validation_assertions.reset(); },
       "video_source_mode_definition_invalid"},
      {"mode shape", [](auto& c) { (*c.modes)[0].generation_shape.scene_policy = ""; },
       "video_source_mode_definition_invalid"},
      {"family", [](auto& c) { (*c.modes)[0].supported_families->at(0) = "text_to_video"; },
       "video_source_mode_family_invalid"},
      {"required role unknown", [](auto& c) { (*c.modes)[0].required_roles->at(0).role_mode = "nobody"; },
       "video_source_mode_role_requirement_invalid"},
      {"min 0", [](auto& c) { (*c.modes)[0].required_roles->at(0).min_count = 0; },
       "video_source_mode_role_requirement_invalid"},
      {"min 2 max 1",
       [](auto& c) {
         // Both counts are set, so the case does not rest on the published bounds.
         auto& r = (*c.modes)[1].required_roles->at(0);
         r.min_count = 2;
         r.max_count = 1;
       },
       "video_source_mode_role_requirement_invalid"},
      {"required twice",
       [](auto& c) { (*c.modes)[0].required_roles->push_back((*c.modes)[0].required_roles->at(0)); },
       "video_source_mode_role_requirement_invalid"},
      {"optional unknown", [](auto& c) { (*c.modes)[0].optional_roles.push_back("zzz"); },
       "video_source_mode_optional_role_invalid"},
      {"capability key unknown", [](auto& c) { (*c.modes)[0].mode_capabilities_by_role["zzz"] = {{"a"}}; },
       "video_source_mode_capability_role_invalid"},
      {"capability list empty",
       [](auto& c) { (*c.modes)[0].mode_capabilities_by_role["primary_subject"]->clear(); },
       "video_source_mode_capability_role_invalid"},
      {"capability code bad",
       [](auto& c) { (*c.modes)[0].mode_capabilities_by_role["primary_subject"]->at(0) = "é"; },
       "video_source_mode_capability_invalid"},
      {"roles swapped", [](auto& c) { std::swap((*c.roles)[0], (*c.roles)[1]); },
       "video_source_mode_catalog_not_canonical"},
      {"capability with leading blank",
       [](auto& c) { (*c.roles)[0].extraction_capabilities->at(0).insert(0, " "); },
       "video_source_mode_catalog_not_canonical"},
      {"duplicate channel",
       [](auto& c) { (*c.roles)[0].control_channels->push_back((*c.roles)[0].control_channels->at(0)); },
       "video_source_mode_catalog_not_canonical"},
      {"text changed", [](auto& c) { (*c.modes)[0].description += "!"; },
       "video_source_mode_catalog_content_hash_mismatch"},
      {"max 0 has no bound but changes the hash",
       [](auto& c) { (*c.modes)[1].required_roles->at(0).max_count = 0; },
       "video_source_mode_catalog_content_hash_mismatch"},
      // Accepted: a capability keyed by a role the mode neither requires nor allows, an
      // optional role that is also required, text / project / package media.
      {"capability for any catalogue role",
       [](auto& c) {
         Mode(c, "v2v.style_remapping").mode_capabilities_by_role["environment_background"] = {{"x.y"}};
         // The edit changes the hashed contents; without a new seal the result would be a hash
         // mismatch.
         c = *SealVideoSourceModeCatalog(c);
       },
       ""},
      {"optional also required",
       [](auto& c) {
         Mode(c, "i2v.static_anchor").optional_roles.push_back("primary_subject");
         // The role was appended at the end, and the seal also sorts it into place; otherwise the
         // order check could refuse the list first.
         c = *SealVideoSourceModeCatalog(c);
       },
       ""},
      {"text project package media",
       [](auto& c) {
         Role(c, "audio_reference").compatible_media_types = {{"text", "project", "package"}};
         // The seal sorts the list to package, project, text, so it passes the order check as well
         // as the hash check.
         c = *SealVideoSourceModeCatalog(c);
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new copy for each case, so the edits reach neither the cached catalogue nor the next case.
    VideoSourceModeCatalog c = Published();
    tc.edit(c);
    EXPECT_EQ(CodeOf(ValidateVideoSourceModeCatalog(c)), tc.code);
  }
}

TEST(VideoSourceModeCatalog, CloneTurnsEmptyListsAbsent) {
  VideoSourceModeCatalog c = Published();
  (*c.modes)[0].required_roles->clear();
  (*c.roles)[0].control_channels->clear();
  // The lists were emptied rather than reset, so it is the clone that makes them absent.
  const VideoSourceModeCatalog copy = CloneVideoSourceModeCatalog(c);
  EXPECT_FALSE((*copy.modes)[0].required_roles.has_value());
  EXPECT_FALSE((*copy.roles)[0].control_channels.has_value());
  // The canonical order puts role lists through UniqueSortedStrings: always a list.
  auto sealed = SealVideoSourceModeCatalog(c);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE((*sealed->roles)[0].control_channels.has_value());
  // Required roles are sorted when present but do not go through UniqueSortedStrings, so the
  // absent state set by the clone remains. That the seal succeeds at all shows that it does not
  // check the rules.
  EXPECT_FALSE((*sealed->modes)[0].required_roles.has_value());
}

}  // namespace
}  // namespace workflow
