/*
 * Checks how a shot sequence bootstrap is sealed and validated, mostly by taking a valid record
 * from the fixtures, breaking one thing in it and comparing the error code that comes back. Status
 * values are reduced to plain strings, where an empty string stands for success. Records are
 * edited first and sealed afterwards, because a stale hash would otherwise be an error of its own.
 * Scripted contracts are passed to most of the validator calls, and one call goes through the
 * overload without them. Later tests cover prepared workflows, stability of the hash under
 * reordering, and the audio input rule.
 */
#include "workflow/video/video_shot_sequence_bootstrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_governance_test_fixture.h"
#include "workflow/video/video_parent_testing.h"
#include "workflow/video/video_shot_production_test_fixture.h"

namespace workflow {
namespace {

using prodfix::Hash;
using B = VideoShotSequenceBootstrap;

// A status converts to true on success, so a passing check yields an empty string and a failing
// one its error text.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

using testing::EvidenceOf;
using testing::PreparedShotWorkflow;
using testing::ShotAuthorizationFor;
B Unsealed() { return testing::UnsealedShotSequenceBootstrap(); }
// The result is dereferenced at once, so sealing has to succeed even for a record that validation
// will refuse.
B Sealed(const B& b) { return *SealVideoShotSequenceBootstrap(b); }

TEST(VideoShotSequenceBootstrap, FirstFailingRule) {
  const testing::ScriptedVideoContracts contracts;
  // The edit runs on an unsealed bootstrap. The code is the full error text expected, and an empty
  // one means the record must be accepted.
  struct Case {
    const char* name;
    std::function<void(B&)> edit;
    const char* code;
  };
  // Builds an accessor for one shot: entry(1)(b) is the second entry. The index is captured by
  // value because the inner lambda outlives the call, and the explicit reference return type makes
  // edits land in the bootstrap instead of in a copy.
  auto entry = [](size_t i) { return [i](B& b) -> VideoShotSequenceEntry& { return (*b.shots)[i]; }; };
  const std::vector<Case> cases = {
      {"valid", [](B&) {}, ""},
      {"schema", [](B& b) { b.schema += "x"; }, "video_shot_sequence_bootstrap_invalid"},
      {"blank confirmation", [](B& b) { b.confirmation_ref = " "; }, "video_shot_sequence_bootstrap_invalid"},
      {"context", [](B& b) { b.production_context.storyboard_input_signature = ""; },
       "video_shot_production_context_invalid"},
      {"plan", [](B& b) { b.production_plan.status = "draft"; }, "video_shot_production_plan_invalid"},
      {"report", [](B& b) { b.validation_report.passed = false; },
       "video_shot_production_validation_report_invalid"},
      {"parent policy", [](B& b) { b.parent_execution_policy.require_assembly = false; },
       "video_parent_execution_policy_invalid"},
      {"delivery profile", [](B& b) { b.delivery_profile.max_duration_delta_ms = 0; },
       "video_delivery_profile_duration_tolerance_invalid"},
      {"music without rights", [](B& b) { b.background_music.rights_ref = " "; },
       "video_shot_sequence_background_music_invalid"},
      {"no shots", [](B& b) { b.shots->clear(); }, "video_shot_sequence_bootstrap_shot_count_invalid"},
      {"one shot short", [](B& b) { b.shots->pop_back(); },
       "video_shot_sequence_bootstrap_shot_count_invalid"},
      {"entries out of order", [](B& b) { std::ranges::reverse(*b.shots); },
       "video_shot_sequence_bootstrap_order_invalid"},
      {"entry order", [&](B& b) { entry(1)(b).order = 3; }, "video_shot_sequence_bootstrap_order_invalid"},
      {"authorisation invalid", [&](B& b) { entry(0)(b).authorization.creative_intent.clear(); },
       "video_shot_generation_authorization_invalid"},
      {"authorisation of another plan",
       [&](B& b) {
         // The authorisation is sealed again after its plan hash changes. It is then consistent in
         // itself, and what remains wrong is that it names a plan other than the one in the
         // bootstrap.
         auto& a = entry(1)(b).authorization;
         a.production_plan_content_hash = Hash('9');
         a = *SealVideoShotGenerationAuthorization(a);
       },
       "video_shot_sequence_bootstrap_authorization_mismatch"},
      {"generation prepared for finishing",
       [&](B& b) {
         auto& e = entry(0)(b);
         // The evidence carries the correct authorisation hash, so the workflow id is the only
         // thing out of place.
         e.generation_workflow = PreparedShotWorkflow(
             kVideoFinishWorkflowID, EvidenceOf("authorization_content_hash", e.authorization.content_hash));
       },
       "video_shot_prepared_workflow_snapshot_mismatch"},
      {"selection bound to another manifest",
       [&](B& b) {
         entry(0)(b).selection_workflow.production_context.binding.manifest_content_hash = Hash('8');
       },
       "video_shot_prepared_workflow_invalid"},
      {"selection of another authorisation",
       [&](B& b) {
         // The reverse of the finishing case: the workflow id is right for a selection, but the
         // evidence names a hash that is not this entry's authorisation.
         entry(1)(b).selection_workflow = PreparedShotWorkflow(
             kVideoShotCandidateSelectionWorkflowID, EvidenceOf("authorization_content_hash", Hash('7')));
       },
       "video_shot_prepared_workflow_authorization_mismatch"},
      {"finish without music evidence",
       [](B& b) {
         // This evidence names the plan but has no background_music_content_hash entry, which the
         // finish workflow must carry.
         b.finish_workflow =
             PreparedShotWorkflow(kVideoFinishWorkflowID,
                                  EvidenceOf("production_plan_content_hash", b.production_plan.content_hash));
       },
       "video_finish_prepared_workflow_evidence_mismatch"},
      {"silent video: no music, evidence names it empty",
       [](B& b) {
         // The three audio fields change together and the profile gets a new seal, since its own
         // content hash covers them.
         b.delivery_profile.delivery_kind = "silent_delivery";
         b.delivery_profile.audio_mode = "none";
         b.delivery_profile.audio_required = false;
         b.delivery_profile = *SealVideoDeliveryProfile(b.delivery_profile);
         b.background_music = {};
         base::json::Object finish =
             EvidenceOf("production_plan_content_hash", b.production_plan.content_hash);
         // The key is still set when there is no music. Compare the case above, where leaving it
         // out is refused.
         finish.Set("background_music_content_hash", "");
         b.finish_workflow = PreparedShotWorkflow(kVideoFinishWorkflowID, finish);
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one edit from leaking into the next.
    B b = Unsealed();
    c.edit(b);
    // Sealing after the edit gives the outer record a matching hash, so the expected code comes
    // from the broken rule and not from a hash mismatch.
    b = Sealed(b);
    EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(b, contracts)), c.code) << c.name;
  }
  B b = Sealed(Unsealed());
  // With the package's own run context checks the v1 prepared contexts pass as well.
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(b)), "");
}

TEST(VideoShotSequenceBootstrap, PreparedWorkflowManifestBinding) {
  const testing::ScriptedVideoContracts contracts;
  // The evidence is an arbitrary pair and still passes: this check does not compare evidence with
  // a plan or an authorisation. The bootstrap validator does that, as the mismatch cases above
  // show.
  VideoShotPreparedWorkflow w = PreparedShotWorkflow(kVideoFinishWorkflowID, EvidenceOf("x", "y"));
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(w, kVideoFinishWorkflowID, contracts)), "");
  // The run context check itself ties the binding to its manifest, so a different manifest
  // is refused there first, under the prepared workflow's own code.
  w.production_context.binding.manifest_content_hash = Hash('8');
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(w, kVideoFinishWorkflowID, contracts)),
            "video_shot_prepared_workflow_invalid");
  // A new workflow is needed here because the first one already carries a foreign manifest hash
  // and would fail with the other code.
  VideoShotPreparedWorkflow pin = PreparedShotWorkflow(kVideoFinishWorkflowID, EvidenceOf("x", "y"));
  pin.workflow_snapshot.version = 2;
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(pin, kVideoFinishWorkflowID, contracts)),
            "video_shot_prepared_workflow_snapshot_mismatch");
}

TEST(VideoShotSequenceBootstrap, SealIsCanonical) {
  const testing::ScriptedVideoContracts contracts;
  B b = Sealed(Unsealed());
  // Manifest lists in another order: the check puts them back, and the hash holds.
  B shuffled = b;
  // Neither the edited authorisation and manifest nor the bootstrap is sealed again, so this
  // passes only if nested lists are brought into canonical order before the hashes are compared.
  std::ranges::reverse(*(*shuffled.shots)[0].authorization.shot_manifest.preserve_constraints);
  std::ranges::reverse(*(*shuffled.production_plan.shot_manifests)[1].generation_control.quality_intents);
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(shuffled, contracts)), "");
  B changed = b;
  // The new reference is not blank, so the field rules still hold and only the stored hash is out
  // of date. Sealing the same change gives a different hash, which shows that the field is covered
  // by it.
  changed.confirmation_ref = "confirm.2";
  EXPECT_NE(SealVideoShotSequenceBootstrap(changed)->content_hash, b.content_hash);
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(changed, contracts)),
            "video_shot_sequence_bootstrap_hash_mismatch");
}

TEST(VideoShotSequenceBootstrap, AudioInput) {
  // The profiles are left unsealed and mostly at their defaults, as this check is expected to
  // depend on the audio flags alone. Music makes audio required, and rights adds the demand for
  // rights evidence.
  VideoDeliveryProfile silent, music, rights;
  music.audio_required = true;
  rights = music;
  rights.require_rights_evidence = true;
  // Has an artifact and a hash but no rights reference, so it passes for music and fails for
  // rights.
  const VideoAuthorizedAudioInput none{}, unrighted{.artifact_ref = "m", .content_hash = Hash('e')};
  EXPECT_EQ(CodeOf(ValidateVideoAuthorizedAudioInput(none, silent)), "");
  EXPECT_EQ(CodeOf(ValidateVideoAuthorizedAudioInput(none, music)),
            "video_shot_sequence_background_music_invalid");
  EXPECT_EQ(CodeOf(ValidateVideoAuthorizedAudioInput(unrighted, music)), "");
  EXPECT_EQ(CodeOf(ValidateVideoAuthorizedAudioInput(unrighted, rights)),
            "video_shot_sequence_background_music_invalid");
}

}  // namespace
}  // namespace workflow
