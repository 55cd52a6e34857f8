/*
 * Tests how the source family, role assignments, mode preference, mode selection and extraction
 * plan are derived and checked. The larger tests are tables: a row makes one change to a valid
 * record and names the error code it must give, where an empty code means that it passes. Because
 * the first failing rule decides the code, an edit must leave the earlier rules satisfied, or the
 * row would test something else. Selections and plans are resealed after an edit, unless the stale
 * hash is itself the point. The extraction plan test follows the whole path from request through
 * selection to plan.
 */
#include "workflow/video/video_source_mode_selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::Assign;
using testfix::Source;

using testfix::CodeOf;

// Each source gets the next hash letter, so the pair img and vid receives 'a' and 'b', and two
// sources in one list never share a letter. The result is an optional list, so callers dereference
// it before indexing.
VideoProductionSources Sources(std::initializer_list<std::pair<const char*, const char*>> refs_and_media) {
  std::vector<VideoProductionSourceUse> out;
  char h = 'a';
  for (const auto& [ref, media] : refs_and_media) out.push_back(Source(ref, media, h++));
  return out;
}

// The family depends on which visual media are present and how many. One image gives
// image_to_video and one video gives video_to_video, while two images, or an image with a video,
// form a bundle. Audio beside an image changes nothing. Sources with neither image nor video, and
// an absent list, give the empty family.
TEST(VideoSourceFamily, FromMediaTypesAlone) {
  struct Case {
    VideoProductionSources sources;
    std::string family;
  };
  const std::vector<Case> cases = {
      {Sources({{"a", "image"}, {"b", "audio"}}), "image_to_video"},
      {Sources({{"a", "image"}, {"b", "image"}}), "multi_asset_bundle"},
      {Sources({{"a", "image"}, {"b", "video"}}), "multi_asset_bundle"},
      {Sources({{"a", "video"}}), "video_to_video"},
      {Sources({{"a", "audio"}, {"b", "text"}}), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VideoSourceFamily(c.sources), c.family);
}

TEST(VideoSourceRoleAssignments, FirstFailingRule) {
  const VideoSourceModeCatalog catalog = testfix::Catalog();
  const auto image_video = Sources({{"img", "image"}, {"vid", "video"}});
  // A reference into image_video, used throughout the table, so that optional has to outlive the
  // rows built from it.
  const auto& iv = *image_video;
  struct Case {
    const char* name;
    const char* mode;
    VideoProductionSources sources;
    VideoList<VideoSourceRoleAssignment> assignments;
    std::string code;
  };
  using A = std::vector<VideoSourceRoleAssignment>;
  // Two primary_timeline assignments leave the required role unsatisfied, just as a missing one
  // would: the rule limits how often the role occurs, not only that it is there. The code names
  // the role after the colon.
  const auto two_videos = Sources({{"v1", "video"}, {"v2", "video"}});
  const auto audio = Sources({{"snd", "audio"}});
  // Both images become primary_subject, one in group g1 and one in g2. Each assignment is
  // acceptable alone; the pair fails because a primary subject may not be spread over several
  // groups.
  const auto images = Sources({{"i1", "image"}, {"i2", "image"}});
  // The group rule runs in both directions: primary_subject must have a subject group, while
  // outro_end_card must not have one.
  const auto img_end = Sources({{"i1", "image"}, {"end", "image"}});
  // The artifact ref still names the first source, but the hash is built from 'f' where Sources
  // used 'a'. An assignment therefore has to match its source in content as well as in name.
  auto wrong_hash = Assign(iv[0], "primary_subject", "g");
  wrong_hash.source_content_hash = testfix::Hash('f');
  // In the row that assigns a source twice, two assignments stand against two sources, so the
  // count alone looks complete. The repeat of the image is what fails, and the video is left
  // without a role.
  const std::vector<Case> cases = {
      {"motion guide", "i2v.motion_source_guide", image_video,
       A{Assign(iv[0], "primary_subject", "g"), Assign(iv[1], "motion_pose_base")}, ""},
      {"one assignment short", "i2v.motion_source_guide", image_video,
       A{Assign(iv[0], "primary_subject", "g")}, "video_source_role_assignment_coverage_invalid"},
      {"unknown role", "i2v.motion_source_guide", image_video,
       A{Assign(iv[0], "hero", "g"), Assign(iv[1], "motion_pose_base")},
       "video_source_role_assignment_invalid"},
      {"source assigned twice", "i2v.motion_source_guide", image_video,
       A{Assign(iv[0], "primary_subject", "g"), Assign(iv[0], "primary_subject", "g")},
       "video_source_role_assignment_invalid"},
      {"hash differs", "i2v.motion_source_guide", image_video,
       A{wrong_hash, Assign(iv[1], "motion_pose_base")}, "video_source_role_assignment_invalid"},
      {"audio as primary subject", "i2v.camera_trajectory", audio,
       A{Assign((*audio)[0], "primary_subject", "g")}, "video_source_role_assignment_invalid"},
      {"role the mode does not allow", "v2v.style_remapping", image_video,
       A{Assign(iv[0], "environment_background"), Assign(iv[1], "primary_timeline")},
       "video_source_role_assignment_not_allowed"},
      {"primary subject without group", "i2v.motion_source_guide", image_video,
       A{Assign(iv[0], "primary_subject"), Assign(iv[1], "motion_pose_base")},
       "video_source_role_subject_group_required"},
      {"end card with a group", "i2v.camera_trajectory", img_end,
       A{Assign((*img_end)[0], "primary_subject", "g"), Assign((*img_end)[1], "outro_end_card", "g")},
       "video_source_role_subject_group_not_applicable"},
      {"two timelines", "v2v.asset_extraction", two_videos,
       A{Assign((*two_videos)[0], "primary_timeline"), Assign((*two_videos)[1], "primary_timeline")},
       "video_source_mode_required_role_unsatisfied:primary_timeline"},
      {"two primary groups", "i2v.camera_trajectory", images,
       A{Assign((*images)[0], "primary_subject", "g1"), Assign((*images)[1], "primary_subject", "g2")},
       "video_source_role_multiple_primary_subject_groups"},
      {"supporting view alone", "v2v.asset_extraction", image_video,
       A{Assign(iv[0], "supporting_view", "g"), Assign(iv[1], "primary_timeline")},
       "video_source_supporting_view_subject_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoSourceModeDefinition* mode = FindVideoSourceMode(catalog, c.mode);
    // Must be an ASSERT: the next statement dereferences mode, and a misspelled mode code in a row
    // would otherwise crash the test instead of failing it.
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(CodeOf(ValidateVideoSourceRoleAssignments(c.assignments, c.sources, *mode, catalog)), c.code);
  }
}

// An assignment too few gives the general preference code here, whereas the same edit to a
// selection gives the coverage code. Keep the two apart when changing either validator.
TEST(VideoSourceModePreference, FirstFailingRule) {
  const VideoSourceModeCatalog catalog = testfix::Catalog();
  const VideoProductionRequest r = testfix::Request();
  const std::vector<testfix::EditCase<VideoSourceModePreference, VideoSourceModeCatalog>> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"schema", [](auto& p, auto&) { p.schema += "x"; }, "video_source_mode_preference_invalid"},
      {"catalogue version", [](auto& p, auto&) { p.catalog_version = 2; },
       "video_source_mode_preference_invalid"},
      {"family", [](auto& p, auto&) { p.source_family = "image_to_video"; },
       "video_source_mode_preference_invalid"},
      {"source", [](auto& p, auto&) { p.preference_source = "harness"; },
       "video_source_mode_preference_invalid"},
      {"one assignment short", [](auto& p, auto&) { p.assignments->pop_back(); },
       "video_source_mode_preference_invalid"},
      {"catalogue broken",
       [](auto& p, auto& c) {
         // The status changes without a new seal. Copying the catalogue's stated hash keeps the
         // preference's pin in agreement with it, so the row reaches the catalogue's own check
         // instead of failing on the pin.
         c.status = "draft";
         p.catalog_content_hash = c.content_hash;
       },
       "video_source_mode_catalog_invalid"},
      {"mode unknown", [](auto& p, auto&) { p.mode_code = "i2v.unknown"; },
       "video_source_mode_preference_mode_incompatible"},
      {"mode for another family", [](auto& p, auto&) { p.mode_code = "i2v.camera_trajectory "; },
       "video_source_mode_preference_mode_incompatible"},
      {"explicit mode checks the assignments",
       [](auto& p, auto&) { p.assignments->at(1).subject_group_id = "other"; },
       "video_source_supporting_view_subject_mismatch"},
      // "auto" checks only the assignments themselves.
      {"auto with disagreeing groups",
       [](auto& p, auto&) {
         // The group "other" is the same edit that fails under the explicit mode in the row above;
         // with "auto" there is no mode whose role rules could reject it. The leading space in the
         // preference source is accepted too.
         p.mode_code = "auto";
         p.preference_source = " auto";
         p.assignments->at(1).subject_group_id = "other";
         p.assignments->at(1).role_mode = "environment_background";
       },
       ""},
      {"auto unknown source",
       [](auto& p, auto&) {
         // Even without a mode, each assignment has to point at a source of the request.
         p.mode_code = "auto";
         p.assignments->at(0).artifact_ref = "artifact://none";
       },
       "video_source_mode_preference_assignment_invalid"},
      {"auto subject group still required",
       [](auto& p, auto&) {
         // Assignment 0 has a role that needs a subject group, and that need does not depend on a
         // chosen mode, so clearing the group fails under "auto" as well.
         p.mode_code = "auto";
         p.assignments->at(0).subject_group_id = "";
       },
       "video_source_mode_preference_subject_group_invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each row edits its own copies of preference and catalogue, so a change cannot leak into the
    // next row. The validator gets the edited catalogue c, not the shared one.
    VideoSourceModePreference p = testfix::Preference(r);
    VideoSourceModeCatalog c = catalog;
    tc.edit(p, c);
    EXPECT_EQ(CodeOf(ValidateVideoSourceModePreference(p, r.sources, c)), tc.code);
  }
}

TEST(VideoSourceModeSelection, FirstFailingRule) {
  const VideoSourceModeCatalog catalog = testfix::Catalog();
  const std::vector<testfix::EditCase<VideoSourceModeSelection, VideoProductionRequest>> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"request id", [](auto& s, auto&) { s.request_id = "req.2"; }, "video_source_mode_selection_invalid"},
      {"status", [](auto& s, auto&) { s.status = "proposed"; }, "video_source_mode_selection_invalid"},
      {"decision source", [](auto& s, auto&) { s.decision_source = "user"; },
       "video_source_mode_selection_invalid"},
      {"no evidence", [](auto& s, auto&) { s.evidence_refs.reset(); }, "video_source_mode_selection_invalid"},
      {"request broken",
       [](auto&, auto& r) {
         // The request is sealed again so that its hash fits the empty locale. What fails is then
         // the locale rule and not a stale request hash.
         r.locale = "";
         r = testfix::Sealed(r);
       },
       "video_production_request_experience_invalid"},
      {"family", [](auto& s, auto&) { s.source_family = "image_to_video"; },
       "video_source_mode_selection_family_mismatch"},
      {"mode", [](auto& s, auto&) { s.mode_code = "v2v.nothing"; },
       "video_source_mode_selection_mode_incompatible"},
      {"one assignment short", [](auto& s, auto&) { s.assignments->pop_back(); },
       "video_source_role_assignment_coverage_invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    VideoProductionRequest r = testfix::Request();
    VideoSourceModeSelection s = testfix::UnsealedSelection(r);
    tc.edit(s, r);
    // Sealing after the edit makes the stated hash fit the edited record, so the row reports the
    // rule it is about. Without it a row could end in a hash mismatch.
    s = *SealVideoSourceModeSelection(s);
    EXPECT_EQ(CodeOf(ValidateVideoSourceModeSelection(s, r, catalog)), tc.code);
  }
  // Changed without resealing.
  const VideoProductionRequest r = testfix::Request();
  // This one starts from a sealed selection, unlike the rows above, so the new confirmation_ref
  // leaves the old hash in place.
  VideoSourceModeSelection s = testfix::Selection(r);
  s.confirmation_ref = "confirm.2";
  EXPECT_EQ(CodeOf(ValidateVideoSourceModeSelection(s, r, catalog)),
            "video_source_mode_selection_content_hash_mismatch");
  // Audio-only sources: no mode serves the empty family.
  VideoProductionRequest audio = testfix::UnsealedRequest(1);
  (*audio.sources)[0].media_type = "audio";
  // The media type was changed on an unsealed request; sealing it now gives the selection built
  // next a consistent request to refer to.
  audio = testfix::Sealed(audio);
  VideoSourceModeSelection as = testfix::UnsealedSelection(audio);
  // One assignment for the one source, so that coverage is complete and the two checks below turn
  // on family and mode alone.
  as.assignments = std::vector<VideoSourceRoleAssignment>{Assign((*audio.sources)[0], "audio_reference")};
  // Audio alone derives the empty family, so stating image_to_video is a mismatch. Once the stated
  // family is emptied below, that check passes and the mode check is the one that fails.
  as.source_family = "image_to_video";
  EXPECT_EQ(CodeOf(ValidateVideoSourceModeSelection(*SealVideoSourceModeSelection(as), audio, catalog)),
            "video_source_mode_selection_family_mismatch");
  as.source_family = "";
  EXPECT_EQ(CodeOf(ValidateVideoSourceModeSelection(*SealVideoSourceModeSelection(as), audio, catalog)),
            "video_source_mode_selection_mode_incompatible");
}

TEST(VideoSourceExtractionPlan, CompilesTheCameraTrajectoryExample) {
  const VideoSourceModeCatalog catalog = testfix::Catalog();
  const VideoProductionRequest r = testfix::Request();
  const VideoSourceModeSelection s = testfix::Selection(r);
  // The padded id and the +08:00 time go in on purpose: the plan must come out with the trimmed
  // "plan.1" and with 18:00 at +08:00 turned into 10:00 UTC.
  auto plan = CompileVideoSourceExtractionPlan(" plan.1 ", s, r, catalog,
                                               *base::ParseRFC3339("2026-08-01T18:00:00+08:00"));
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->plan_id, "plan.1");
  EXPECT_EQ(*plan->created_at.FormatRFC3339(), "2026-08-01T10:00:00Z");
  // Guards the indexing of tasks 0 and 1 below.
  ASSERT_EQ(Items(plan->tasks).size(), 2u);
  const auto& primary = (*plan->tasks)[0];
  EXPECT_EQ(primary.role_mode, "primary_subject");
  // The codes are compared as an exact list, so their alphabetical order is part of what is
  // tested. A new capability for the role has to be added here at its sorted place.
  EXPECT_EQ(*primary.capability_codes,
            (std::vector<std::string>{"video.source.depth.extract", "video.source.features.extract",
                                      "video.source.geometry.extract", "video.source.media.inspect",
                                      "video.source.semantic.observe", "video.source.surface_normal.extract",
                                      "video.source.text_logo.extract"}));
  EXPECT_EQ(*(*plan->tasks)[1].capability_codes,
            (std::vector<std::string>{"video.source.features.extract", "video.source.geometry.extract",
                                      "video.source.media.inspect", "video.source.multi_view.geometry.align",
                                      "video.source.semantic.observe"}));
  // Evidence names derive from capability codes by putting "evidence." in front, so the first
  // code, video.source.depth.extract, yields this first entry.
  EXPECT_EQ((*primary.required_evidence)[0], "evidence.video.source.depth.extract");
  EXPECT_EQ(CodeOf(ValidateVideoSourceExtractionPlan(*plan, s, r, catalog)), "");

  // Tasks in another order still validate; the seal orders its copy.
  VideoSourceExtractionPlan swapped = *plan;
  // The plan keeps its old hash after the swap. It still validates because task order has no part
  // in the hash.
  std::swap((*swapped.tasks)[0], (*swapped.tasks)[1]);
  EXPECT_EQ(CodeOf(ValidateVideoSourceExtractionPlan(swapped, s, r, catalog)), "");

  // These edits are resealed, so the hash fits the edited plan, and yet three rows still report a
  // hash mismatch. A plan with a fitting hash is thus not enough: an added capability, a padded id
  // or a time at another offset is rejected even under a fresh seal.
  const std::vector<testfix::EditCase<VideoSourceExtractionPlan>> cases = {
      {"offset time", [](auto& p) { p.created_at = p.created_at.In(3600); },
       "video_source_extraction_plan_content_hash_mismatch"},
      {"padded id", [](auto& p) { p.plan_id = " plan.1"; },
       "video_source_extraction_plan_content_hash_mismatch"},
      {"extra capability", [](auto& p) { (*p.tasks)[0].capability_codes->push_back("video.extra"); },
       "video_source_extraction_plan_content_hash_mismatch"},
      {"status", [](auto& p) { p.status = "draft"; }, "video_source_extraction_plan_invalid"},
      {"shape", [](auto& p) { p.generation_shape.camera_policy = ""; },
       "video_source_extraction_plan_invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    VideoSourceExtractionPlan p = *plan;
    tc.edit(p);
    p = *SealVideoSourceExtractionPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoSourceExtractionPlan(p, s, r, catalog)), tc.code);
  }
  // A selection changed and resealed no longer matches the pinned hash; changed without
  // resealing, its own check fails first.
  VideoSourceModeSelection resealed = testfix::UnsealedSelection(r);
  resealed.confirmation_ref = "confirm.2";
  resealed = *SealVideoSourceModeSelection(resealed);
  EXPECT_EQ(CodeOf(ValidateVideoSourceExtractionPlan(*plan, resealed, r, catalog)),
            "video_source_extraction_plan_invalid");
  VideoSourceModeSelection tampered = s;
  tampered.confirmation_ref = "confirm.2";
  EXPECT_EQ(CodeOf(ValidateVideoSourceExtractionPlan(*plan, tampered, r, catalog)),
            "video_source_mode_selection_content_hash_mismatch");
  // An empty creation time is refused while compiling, so no plan comes back whose time is
  // missing.
  EXPECT_EQ(CompileVideoSourceExtractionPlan("plan.1", s, r, catalog, {}).error().text(),
            "video_source_extraction_plan_identity_invalid");
}

TEST(VideoSourceModeSelection, CanonicalOrderIsCompleteAndStable) {
  const VideoProductionRequest r = testfix::Request();
  VideoSourceModeSelection a = testfix::UnsealedSelection(r);
  // Covers each cleaning step at once: " a" is trimmed and then merges with "a", the empty entry
  // is dropped, and the rest is sorted, which leaves "a", "b".
  a.evidence_refs = {{"b", " a", "a", ""}};
  VideoSourceModeSelection b = a;
  // Only the order of the assignments differs between a and b, so equal hashes show that the seal
  // orders them itself.
  std::swap((*b.assignments)[0], (*b.assignments)[1]);
  EXPECT_EQ(SealVideoSourceModeSelection(a)->content_hash, SealVideoSourceModeSelection(b)->content_hash);
  EXPECT_EQ(*SealVideoSourceModeSelection(a)->evidence_refs, (std::vector<std::string>{"a", "b"}));
}

TEST(SorrelWingPrimaryMethodCapability, Table) {
  EXPECT_EQ(SorrelWingPrimaryMethodCapability("subject_motion"), "video.subject.motion.generate");
  EXPECT_EQ(SorrelWingPrimaryMethodCapability("extend"), "video.extend.generate");
  EXPECT_EQ(SorrelWingPrimaryMethodCapability("audio_performance"),
            "video.subject.audio_performance.generate");
  // A method outside the table gives nullopt, so callers can tell it from a real capability code.
  EXPECT_EQ(SorrelWingPrimaryMethodCapability("upscale"), std::nullopt);
}

}  // namespace
}  // namespace workflow
