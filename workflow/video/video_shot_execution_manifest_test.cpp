/*
 * Exercises the manifest rules by taking a valid manifest from the fixture, changing one detail,
 * sealing it again and comparing the resulting code, where an empty string means it passed. Two
 * tables drive most of this, one for the general rules across the versions and one for the v3
 * control bindings. The remaining tests cover the hash itself: that list order does not affect it,
 * that tampering shows, and that the stored seed manifests still match theirs.
 */
#include "workflow/video/video_shot_execution_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "workflow/video/video_shot_test_fixture.h"

namespace workflow {
namespace {

using shotfix::Hash;
using Strings = std::vector<std::string>;
using M = VideoShotExecutionManifest;
// Short names keep the case tables readable.
constexpr std::string_view kV1 = kVideoShotExecutionManifestSchemaV1;
constexpr std::string_view kV2 = kVideoShotExecutionManifestSchemaV2;
constexpr std::string_view kV3 = kVideoShotExecutionManifestSchemaV3;

// Turns success into "", so passing and failing cases can share one column of expected codes.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// The edit, then a fresh seal, then the check.
std::string Check(std::string_view schema, const std::function<void(M&)>& edit, int64_t order = 1) {
  // Starts from the unsealed form, because the edit has to be in place before the hash is taken.
  M m = shotfix::UnsealedManifest(schema, order);
  edit(m);
  // Without this seal the cases that expect "" would end in content_hash_mismatch. The seal also
  // sorts, so the validator gets sorted lists here.
  m = shotfix::Sealed(m);
  return CodeOf(ValidateVideoShotExecutionManifest(m));
}

// Returns a reference, so the edits change the manifest itself. It needs a manifest with at least
// one source binding, and it keeps pointing at the same binding after a seal, because the seal
// leaves the order of source_bindings alone.
VideoShotSourceBinding& Product(M& m) { return m.source_bindings->front(); }

// The unedited fixture must pass. If this fails, the tables below prove little, as their cases
// start from the same fixture.
TEST(VideoShotExecutionManifest, EachVersionValidates) {
  for (auto schema : {kV1, kV2, kV3}) {
    // Runs each version as a first and as a second shot, six manifests in all.
    for (int64_t order : {1, 2}) {
      M m = shotfix::Manifest(schema, order);
      EXPECT_EQ(CodeOf(ValidateVideoShotExecutionManifest(m)), "") << schema << " " << order;
    }
  }
}

// Each row changes as little as it can, so that the expected code points at one rule. A row that
// breaks two rules does so on purpose, to pin down which one is reported first.
TEST(VideoShotExecutionManifest, FirstFailingRule) {
  struct Case {
    const char* name;
    std::string_view schema;
    std::function<void(M&)> edit;
    const char* code;
  };
  // Rows with an empty code mark the valid side of a limit and sit near the row that crosses it: a
  // start of 0 beside -1, and 10 seconds beside 10.5. Others show a rule that belongs to one
  // version, such as the performance plan, which v2 must have and v3 may lack.
  const std::vector<Case> cases = {
      {"schema", kV1, [](M& m) { m.schema = "tessiva.video_shot_execution_manifest.v4"; },
       "video_shot_execution_manifest_identity_invalid"},
      {"order 0", kV1, [](M& m) { m.order = 0; }, "video_shot_execution_manifest_identity_invalid"},
      {"start 0", kV1, [](M& m) { m.start_seconds = 0; }, ""},
      {"negative start", kV1, [](M& m) { m.start_seconds = -1; },
       "video_shot_execution_manifest_identity_invalid"},
      {"plan hash", kV1, [](M& m) { m.storyboard_plan_content_hash = "x"; },
       "video_shot_execution_manifest_identity_invalid"},
      {"v1 needs no promise and no regions", kV1, [](M& m) { Product(m).verification_regions.clear(); }, ""},
      {"v2 promise refs", kV2, [](M& m) { m.creative_promise_refs = Strings{}; },
       "video_shot_execution_manifest_creative_promise_invalid"},
      {"v3 promise hash", kV3, [](M& m) { m.creative_promise_set_content_hash.clear(); },
       "video_shot_execution_manifest_creative_promise_invalid"},
      {"v2 performance plan", kV2, [](M& m) { m.generation_control.performance_plan.reset(); },
       "video_shot_execution_manifest_creative_promise_invalid"},
      {"v3 needs no performance plan", kV3, [](M& m) { m.generation_control.performance_plan.reset(); }, ""},
      {"v3 selection missing", kV3, [](M& m) { m.execution_selection.reset(); },
       "video_shot_execution_manifest_selection_invalid"},
      {"v3 two candidates before capability", kV3,
       [](M& m) {
         // Breaks the selection and, on the next line, the capability. The selection code must
         // win, which fixes the order of the two checks inside CheckCapability.
         m.execution_selection->candidate_count = 2;
         m.generation_control.generation_capability = "other";
       },
       "video_shot_execution_manifest_selection_invalid"},
      {"v3 selection required", kV3, [](M& m) { m.execution_selection->selection_required = true; },
       "video_shot_execution_manifest_selection_invalid"},
      {"v3 compilation hash", kV3, [](M& m) { m.execution_compilation_content_hash.clear(); },
       "video_shot_execution_manifest_selection_invalid"},
      {"v3 unknown method", kV3, [](M& m) { m.execution_selection->primary_method = "image"; },
       "video_shot_execution_manifest_primary_method_invalid"},
      {"v3 family not read", kV3, [](M& m) { m.generation_control.operation_family = "text_to_video"; }, ""},
      {"v1 text_to_video", kV1, [](M& m) { m.generation_control.operation_family = "text_to_video"; },
       "video_shot_execution_manifest_capability_invalid"},
      {"v1 padded family", kV1, [](M& m) { m.generation_control.operation_family = " image_to_video "; }, ""},
      {"capability not required", kV2, [](M& m) { m.required_capability_codes = Strings{"video.other"}; },
       "video_shot_execution_manifest_capability_invalid"},
      {"capability differs", kV1,
       [](M& m) { m.generation_control.generation_capability = "video.video_to_video.generate"; },
       "video_shot_execution_manifest_capability_invalid"},
      {"ten seconds", kV1, [](M& m) { m.generation_control.duration_seconds = 10; }, ""},
      {"ten and a half", kV1, [](M& m) { m.generation_control.duration_seconds = 10.5; },
       "video_shot_execution_manifest_control_invalid"},
      {"zero seconds", kV1, [](M& m) { m.generation_control.duration_seconds = 0; },
       "video_shot_execution_manifest_control_invalid"},
      {"16:9", kV1, [](M& m) { m.generation_control.aspect_ratio = "16:9"; }, ""},
      {"32:18", kV1, [](M& m) { m.generation_control.aspect_ratio = "32:18"; },
       "video_shot_execution_manifest_control_invalid"},
      {"10000:1", kV1, [](M& m) { m.generation_control.aspect_ratio = "10000:1"; },
       "video_shot_execution_manifest_control_invalid"},
      {"blank action", kV1, [](M& m) { m.generation_control.scene_action = " "; },
       "video_shot_execution_manifest_control_invalid"},
      {"padded scale", kV1, [](M& m) { m.generation_control.shot_scale = " medium"; },
       "video_shot_execution_manifest_control_invalid"},
      {"no semantic checks", kV1, [](M& m) { m.review_contract.semantic_checks.reset(); },
       "video_shot_execution_manifest_governance_invalid"},
      {"no drift list", kV1, [](M& m) { m.forbidden_drift = Strings{}; },
       "video_shot_execution_manifest_governance_invalid"},
      {"repeated target", kV1, [](M& m) { m.source_bindings->push_back(Product(m)); },
       "video_shot_execution_manifest_source_binding_invalid"},
      {"no binding evidence", kV1, [](M& m) { Product(m).evidence_refs = Strings{}; },
       "video_shot_execution_manifest_source_binding_invalid"},
      {"region not listed", kV2, [](M& m) { Product(m).verification_regions[0].region_ref = "region.z"; },
       "video_shot_execution_manifest_verification_region_invalid"},
      {"region listed with blanks", kV2,
       [](M& m) {
         // Padding and a blank entry in the list must not keep the regions from being found, since
         // the lookup goes through StringSliceSet.
         Product(m).region_refs = {" region.b ", "region.a", " "};
       },
       ""},
      {"region of another artifact", kV2,
       [](M& m) { Product(m).verification_regions[0].source_artifact_ref = "artifact.image.2"; },
       "video_shot_execution_manifest_verification_region_invalid"},
      {"width within tolerance", kV2,
       [](M& m) {
         // The right edge lies at 0.5 + 0.5000005 = 1.0000005, just past the frame, and is still
         // accepted as rounding.
         Product(m).verification_regions[0].bounding_box = {
             .x = 0.5, .y = 0, .width = 0.5000005, .height = 1};
       },
       ""},
      {"width past tolerance", kV2,
       [](M& m) {
         // Here the edge lies at 1.0000011 and is refused, so the tolerance falls between the two
         // cases. The code is the one from the region check, not a manifest code.
         Product(m).verification_regions[0].bounding_box = {
             .x = 0.5, .y = 0, .width = 0.5000011, .height = 1};
       },
       "video_source_visual_analysis_region_invalid"},
      {"primary without regions", kV2, [](M& m) { Product(m).verification_regions.clear(); },
       "video_shot_primary_verification_region_required"},
      {"v3 no control bindings", kV3, [](M& m) { m.control_bindings.clear(); },
       "video_shot_execution_manifest_control_bindings_required"},
      {"v1 carries no bindings check", kV1, [](M& m) { m.control_bindings.clear(); }, ""},
      {"v3 interaction selected without requirement", kV3,
       [](M& m) { m.required_capability_codes->push_back("video.subject.interaction.generate"); },
       "video_interaction_requirement_required"},
      {"v3 effect selected without requirement", kV3,
       [](M& m) { m.required_capability_codes->push_back("video.effects.generate"); },
       "video_effect_requirement_required"},
      {"relay not tail-locked", kV1, [](M& m) { m.relay.tail_frame_required = false; },
       "video_shot_execution_manifest_relay_invalid"},
      {"relay blank cue", kV1, [](M& m) { m.relay.continuity_cue = " "; },
       "video_shot_execution_manifest_relay_invalid"},
      {"relay tail without previous", kV1,
       [](M& m) { m.relay.input_anchor_mode = "previous_shot_tail_with_source_lock"; },
       "video_shot_execution_manifest_previous_shot_invalid"},
      {"relay padded tail is not checked for previous", kV1,
       [](M& m) { m.relay.input_anchor_mode = " previous_shot_tail_with_source_lock"; }, ""},
      {"conflict", kV1,
       [](M& m) {
         // The lists share "a" and "c", and the code must name "a" even though "b" is written
         // first here and "c" first in the other list.
         m.preserve_constraints = Strings{"b", "a", "c"};
         m.forbidden_drift = Strings{"c", "a"};
       },
       "video_shot_execution_manifest_constraint_conflict:a"},
  };
  // The case name and schema are printed on a mismatch, since the line number would be the same
  // for each row.
  for (const Case& c : cases) EXPECT_EQ(Check(c.schema, c.edit), c.code) << c.name << " " << c.schema;

  // Sealed first and changed afterwards, unlike the cases above.
  M tampered = shotfix::Manifest(kV3);
  // The new text is not blank, so the other rules still hold and the hash is what gives the change
  // away.
  tampered.generation_control.visual_intent = "something else";
  EXPECT_EQ(CodeOf(ValidateVideoShotExecutionManifest(tampered)),
            "video_shot_execution_manifest_content_hash_mismatch");
}

// Uses v3 throughout, because the control bindings of v1 and v2 are not checked.
TEST(VideoShotExecutionManifest, ControlBindingRules) {
  // Builds an image with appearance authority, which is what a first or last frame needs. A pose
  // base made with it has to have that authority switched off again.
  auto binding = [](std::string role, std::string artifact, std::string anchor = "") {
    return VideoShotControlBinding{.role_mode = std::move(role),
                                   .artifact_ref = std::move(artifact),
                                   .source_content_hash = Hash('9'),
                                   .media_type = "image",
                                   .temporal_anchor = std::move(anchor),
                                   .control_channels = Strings{"motion"},
                                   .appearance_authority = true};
  };
  // Carries what source audio must have: the scope, an authorization and authority over timing,
  // with appearance authority left at its default. Cases can then spoil one of these.
  auto audio = [](std::string artifact) {
    return VideoShotControlBinding{.role_mode = "audio_reference",
                                   .artifact_ref = std::move(artifact),
                                   .source_content_hash = Hash('9'),
                                   .media_type = "audio",
                                   .authority_scope = {"source_audio"},
                                   .authorization_ref = "rights.1",
                                   .control_channels = Strings{"lip_sync"},
                                   .temporal_authority = true};
  };
  // Changes three fields together because CheckCapability wants them to agree. With just the
  // method changed, a case would stop at capability_invalid and never reach the binding rules. The
  // required codes are replaced, not added to.
  auto with_method = [](M& m, const char* method, const char* capability) {
    m.execution_selection->primary_method = method;
    m.generation_control.generation_capability = capability;
    m.required_capability_codes = Strings{capability};
  };
  struct Case {
    const char* name;
    std::function<void(M&)> edit;
    const char* code;
  };
  // Makes an edit that adds n pose bases, so that none, one and two can be tried with the same
  // code.
  auto motion_pose = [&](int n) {
    // Captures by value, since the returned edit runs later, when n no longer exists.
    return [=](M& m) {
      with_method(m, "subject_motion", "video.subject.motion.generate");
      for (int i = 0; i < n; ++i) {
        // Numbered artifacts, "pose.0" and "pose.1", keep the pairs distinct. With the same name
        // twice, the duplicate rule would fire before the poses are counted.
        VideoShotControlBinding b = binding("motion_pose_base", "pose." + std::to_string(i));
        // Left on, this would fail as a pose with appearance authority and hide the count.
        b.appearance_authority = false;
        m.control_bindings.push_back(b);
      }
    };
  };
  // The code in each row comes from ValidateVideoShotControlBindings, which CheckBoundRequirements
  // calls first. The lip sync row keeps the fixture's main capability and adds a required code, to
  // show that the code alone brings in the source audio rule.
  const std::vector<Case> cases = {
      {"same role and artifact", [&](M& m) { m.control_bindings.push_back(m.control_bindings[0]); },
       "video_shot_execution_manifest_control_binding_invalid"},
      {"same artifact, two roles",
       [&](M& m) { m.control_bindings.push_back(binding("style_reference", "artifact.image.1")); }, ""},
      {"blank media", [&](M& m) { m.control_bindings[0].media_type = ""; },
       "video_shot_execution_manifest_control_binding_invalid"},
      {"no channels", [&](M& m) { m.control_bindings[0].control_channels = Strings{}; },
       "video_shot_execution_manifest_control_binding_invalid"},
      {"pose with appearance",
       [&](M& m) { m.control_bindings.push_back(binding("motion_pose_base", "pose.1")); },
       "video_shot_motion_reference_appearance_authority_forbidden"},
      {"odd anchor", [&](M& m) { m.control_bindings[0].temporal_anchor = "middle_frame"; },
       "video_shot_temporal_anchor_invalid"},
      {"source audio without rights",
       [&](M& m) {
         m.control_bindings.push_back(audio("voice.1"));
         // A blank string counts as no authorization.
         m.control_bindings.back().authorization_ref = " ";
       },
       "video_shot_source_audio_authority_invalid"},
      {"subject motion, one pose", motion_pose(1), ""},
      {"subject motion, two poses", motion_pose(2), "video_shot_subject_motion_role_binding_invalid"},
      {"subject motion, no pose", motion_pose(0), "video_shot_subject_motion_role_binding_invalid"},
      {"audio performance with source audio",
       [&](M& m) {
         // The fixture already has a primary subject, so adding one source audio track is enough
         // to satisfy the rule.
         with_method(m, "audio_performance", "video.subject.audio_performance.generate");
         m.control_bindings.push_back(audio("voice.1"));
       },
       ""},
      {"lip sync without source audio",
       [&](M& m) { m.required_capability_codes->push_back("video.subject.lip_sync.generate"); },
       "video_shot_source_audio_role_binding_invalid"},
      {"two source audio tracks",
       [&](M& m) {
         with_method(m, "audio_performance", "video.subject.audio_performance.generate");
         // Two different artifacts pass the duplicate check, and each is valid by itself; the
         // count of 2 is what fails.
         m.control_bindings.push_back(audio("voice.1"));
         m.control_bindings.push_back(audio("voice.2"));
       },
       "video_shot_source_audio_role_binding_invalid"},
      {"first and last frames",
       [&](M& m) {
         with_method(m, "first_last_frame", "video.first_last_frame.generate");
         // Both anchors share the role "frame_anchor" and differ by artifact, so their keys do not
         // clash.
         m.control_bindings.push_back(binding("frame_anchor", "frame.first", "first_frame"));
         m.control_bindings.push_back(binding("frame_anchor", "frame.last", "last_frame"));
       },
       ""},
      {"only a first frame",
       [&](M& m) {
         with_method(m, "first_last_frame", "video.first_last_frame.generate");
         // Leaves the counts at one first frame and no last frame, and the capability needs one of
         // each.
         m.control_bindings.push_back(binding("frame_anchor", "frame.first", "first_frame"));
       },
       "video_shot_first_last_frame_anchors_required"},
      {"video as last frame",
       [&](M& m) {
         with_method(m, "first_last_frame", "video.first_last_frame.generate");
         // The first frame is missing as well, but the wrong media type is found inside the loop,
         // before the anchors are counted, so that is the code expected.
         m.control_bindings.push_back(binding("frame_anchor", "frame.last", "last_frame"));
         m.control_bindings.back().media_type = "video";
       },
       "video_shot_last_frame_anchor_invalid"},
      {"anchor under another capability",
       [&](M& m) { m.control_bindings.push_back(binding("frame_anchor", "frame.first", "first_frame")); },
       "video_shot_temporal_anchor_capability_mismatch"},
  };
  // The edits hold references to the helpers above and so must run inside this test.
  for (const Case& c : cases) EXPECT_EQ(Check(kV3, c.edit), c.code) << c.name;
}

// Covers both effects of the seal: the same hash for the same content in another order, and lists
// that come out sorted.
TEST(VideoShotExecutionManifest, SealIsOrderFreeAndSortsInPlace) {
  M a = shotfix::UnsealedManifest(kV3);
  // Copied before any seal, so the two differ by the reordering below and nothing else.
  M b = a;
  std::ranges::reverse(*b.preserve_constraints);
  // Turns round a list nested in a source binding, to show that the sort reaches inside the
  // bindings.
  std::ranges::reverse(Product(b).verification_regions);
  std::ranges::reverse(*b.creative_promise_refs);
  // Goes to the front here and to the back of a below, which gives both manifests the same
  // bindings in a different order. The track has no "source_audio" scope, so it needs no
  // authorization and does not count as source audio.
  b.control_bindings.insert(b.control_bindings.begin(),
                            VideoShotControlBinding{.role_mode = "audio_reference",
                                                    .artifact_ref = "music.1",
                                                    .source_content_hash = Hash('9'),
                                                    .media_type = "audio",
                                                    .control_channels = Strings{"tempo"}});
  a.control_bindings.push_back(b.control_bindings.front());
  const M sealed_a = shotfix::Sealed(a);
  M sealed_b = shotfix::Sealed(b);
  EXPECT_EQ(sealed_a.content_hash, sealed_b.content_hash);
  // A stored manifest whose lists arrive in another order still validates, and leaves sorted.
  M shuffled = sealed_a;
  // The stated hash is kept while the order changes, as if the manifest had been written out by
  // something that does not sort.
  std::ranges::reverse(*shuffled.preserve_constraints);
  std::ranges::reverse(shuffled.control_bindings);
  // Passes because validation sorts before it hashes.
  EXPECT_EQ(CodeOf(ValidateVideoShotExecutionManifest(shuffled)), "");
  // Shows that the caller's own manifest was sorted, not just a copy inside the validator.
  EXPECT_EQ(Items(shuffled.preserve_constraints), (Strings{"logo", "product_shape"}));
  // "audio_reference" sorts before "primary_subject", as bindings are ordered by role first.
  EXPECT_EQ(shuffled.control_bindings.front().role_mode, "audio_reference");
  EXPECT_EQ(Product(shuffled).verification_regions.front().region_ref, "region.a");
}

// The two capability lookups treat blanks differently, and this pins both down: the operation
// family is trimmed, the primary method is not.
TEST(VideoShotExecutionManifest, GenerationCapabilityAndRelayInput) {
  EXPECT_EQ(*VideoShotGenerationCapability(" video_to_video"), "video.video_to_video.generate");
  EXPECT_EQ(VideoShotGenerationCapability("text_to_video").error().text(),
            "video_shot_production_operation_family_unsupported");
  EXPECT_EQ(VideoShotPrimaryMethodCapability("audio_performance"),
            "video.subject.audio_performance.generate");
  // The leading blank makes this an unknown method, which gives an empty string and not an error.
  EXPECT_EQ(VideoShotPrimaryMethodCapability(" extend"), "");

  // content_hash is left empty for the seal to fill in.
  VideoShotRelayInput in{.schema = std::string(kVideoShotRelayInputSchema),
                         .previous_shot_id = "shot.1",
                         .previous_shot_manifest_id = "plan.1.shot.01",
                         .previous_shot_manifest_content_hash = Hash('1'),
                         .previous_generation_authorization_content_hash = Hash('2'),
                         .production_plan_content_hash = Hash('3'),
                         .video_artifact_ref = "video.1",
                         .video_content_hash = Hash('4'),
                         .tail_frame_artifact_ref = "frame.1",
                         .tail_frame_content_hash = Hash('5')};
  const auto once = SealVideoShotRelayInput(in);
  // Stops the test here if sealing failed, because the next lines dereference the result.
  ASSERT_TRUE(once);
  // Sealing a sealed input gives the same hash, so the old content_hash plays no part in the new
  // one.
  EXPECT_EQ(SealVideoShotRelayInput(*once)->content_hash, once->content_hash);
  // Goes through a few fields by member pointer: an id, a content hash and an artifact reference.
  for (std::string VideoShotRelayInput::*member :
       {&VideoShotRelayInput::previous_shot_id, &VideoShotRelayInput::video_content_hash,
        &VideoShotRelayInput::tail_frame_artifact_ref}) {
    // Starts again from the original each time, so that each round differs by one field.
    VideoShotRelayInput changed = in;
    changed.*member += "x";
    EXPECT_NE(SealVideoShotRelayInput(changed)->content_hash, once->content_hash);
  }
}

// The fuzz seeds stay valid manifests of the three versions.
TEST(VideoShotExecutionManifest, FuzzSeedsValidate) {
  // Built from the source directory macro, so the seeds are found whatever directory the test runs
  // in.
  const std::filesystem::path dir =
      std::filesystem::path(TESSIVA_SOURCE_DIR) / "workflow/video/testdata/fuzz/fuzz_video_shot_manifest";
  for (const char* name : {"v1.json", "v2.json", "v3.json"}) {
    auto text = base::ReadFile(dir / name);
    // A missing seed fails at once with the read error, before the text is dereferenced.
    ASSERT_TRUE(text) << text.error().text();
    auto m = DecodeVideoContract<M>(*text, "seed_invalid");
    ASSERT_TRUE(m) << name;
    // The seeds carry stored hashes, so a change in what the seal covers shows up here. If such a
    // change is intended, the seeds have to be sealed afresh.
    EXPECT_EQ(CodeOf(ValidateVideoShotExecutionManifest(*m)), "") << name;
  }
}

}  // namespace
}  // namespace workflow
