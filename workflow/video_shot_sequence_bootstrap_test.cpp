/*
 * Builds a complete bootstrap for a sequence of video shots, breaks one link at a time and checks
 * which rule refuses it. The parts are tied by hashes: the plan names its context, an
 * authorisation names the plan and a shot manifest, and the prepared workflows carry those hashes
 * as evidence. Helpers therefore build from the inside out and seal the inner records before
 * anything copies their hashes. Other tests check one prepared workflow alone, the hash under
 * reordering, and the audio rules.
 */
#include "workflow/video_shot_sequence_bootstrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/testing_video_contracts.h"
#include "workflow/video_shot_production_test_fixture.h"

namespace workflow {
namespace {

using prodfix::Hash;
using B = VideoShotSequenceBootstrap;

std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// The two policy checks pass unless told to fail with a code.
class Policies final : public VideoShotSequencePolicies {
 public:
  // Empty means the check passes, so a default object accepts everything. The strings are read at
  // call time, which lets a table row set them after construction.
  std::string parent_fails, delivery_fails;
  base::Status ValidateParentExecutionPolicy(const base::json::Object&) const override {
    return parent_fails.empty() ? base::Ok() : base::Status(base::Fail(parent_fails));
  }
  base::Status ValidateDeliveryProfile(const base::json::Object&) const override {
    return delivery_fails.empty() ? base::Ok() : base::Status(base::Fail(delivery_fails));
  }
};

VideoShotPreparedWorkflow Prepared(std::string_view workflow_id, base::json::Object evidence) {
  VideoShotPreparedWorkflow w;
  w.schema = std::string(kVideoShotPreparedWorkflowSchema);
  // The id and version 1 go into both the snapshot and the context below, because the check
  // compares the two. A test that changes one side gets a snapshot mismatch.
  w.workflow_snapshot = {.workflow_id = std::string(workflow_id), .version = 1, .content_hash = Hash('a')};
  w.production_context = testing::V1Context("app.video", std::string(workflow_id), 1);
  w.production_context.manifest.truth_and_evidence = std::move(evidence);
  // The evidence was put into the manifest after the context had been built, so sealing has to
  // come last. Otherwise the binding would still name the hash of the manifest without it.
  testing::Reseal(w.production_context);
  return w;
}

// Makes an object with a single member; callers that need more add them with Set.
base::json::Object Evidence(std::string key, std::string value) {
  base::json::Object o;
  o.Set(std::move(key), std::move(value));
  return o;
}

// The authorisation of the plan's manifest i.
VideoShotGenerationAuthorization AuthorizationFor(const VideoShotProductionPlan& plan, size_t i) {
  // The index counts from 0 and the ids from 1, so i = 0 gives "auth.shot.1" and "candidates.1".
  // The index is not checked, so the plan must hold more than i manifests.
  VideoShotGenerationAuthorization a;
  a.schema = std::string(kVideoShotGenerationAuthorizationSchemaV3);
  a.authorization_id = "auth.shot." + std::to_string(i + 1);
  a.production_context_content_hash = plan.production_context_content_hash;
  a.production_plan_content_hash = plan.content_hash;
  a.shot_manifest = (*plan.shot_manifests)[i];
  // This hash and the next are read from the copied manifest, so the authorisation agrees with its
  // manifest by construction.
  a.storyboard_plan_content_hash = a.shot_manifest.storyboard_plan_content_hash;
  a.director_decision_content_hash = a.shot_manifest.director_decision_content_hash;
  // Gives each of the six sections some content. Emptying just one, as the table does with
  // creative_intent, makes the authorisation invalid.
  for (auto* section : {&a.creative_intent, &a.audience_and_goal, &a.truth_and_evidence, &a.visual_language,
                        &a.delivery_constraints, &a.story_and_shots})
    section->Set("note", "shot " + std::to_string(i + 1));
  a.candidate_set = *SealVideoShotCandidateSetAuthorization(
      {.schema = std::string(kVideoShotCandidateSetAuthorizationSchemaV1),
       .candidate_set_id = "candidates." + std::to_string(i + 1),
       .shot_manifest_content_hash = a.shot_manifest.content_hash,
       .policy_code = "candidate.single_review.v1",
       .authorized_count = 1});
  // The candidate set is stored twice, as a field and as JSON inside story_and_shots. It must be
  // sealed before this copy so that both hold the same hash, and the authorisation is sealed last
  // because it contains both.
  a.story_and_shots.Set("candidate_set", *base::json::ToValue(a.candidate_set));
  return *SealVideoShotGenerationAuthorization(a);
}

B Unsealed() {
  B b;
  b.schema = std::string(kVideoShotSequenceBootstrapSchema);
  b.production_run_id = "run.1";
  b.production_context = prodfix::Context();
  // The order of these steps matters: the plan is made from the context, and the report takes the
  // plan's id and the context's hash.
  b.production_plan = prodfix::Plan(b.production_context, false);
  b.validation_report = *SealVideoShotProductionValidationReport(
      {.schema = std::string(kVideoShotProductionValidationReportSchema),
       .production_plan_id = b.production_plan.production_plan_id,
       .production_context_content_hash = b.production_context.content_hash,
       .passed = true,
       .created_at = testfix::Time()});
  b.confirmation_ref = "confirm.1";
  b.application_policy_bundle_id = "bundle.video";
  b.application_policy_bundle_version = 2;
  b.application_policy_bundle_hash = Hash('d');
  b.parent_execution_policy.Set("policy_id", "parent.1");
  // These two flags make the music below mandatory together with its rights reference. A row that
  // drops either must also relax the profile to stay valid.
  b.delivery_profile.Set("audio_required", true);
  b.delivery_profile.Set("require_rights_evidence", true);
  b.background_music = {.artifact_ref = "music.1", .content_hash = Hash('e'), .rights_ref = "rights.music.1"};
  b.shots.emplace();
  for (size_t i = 0; i < b.production_plan.shot_manifests->size(); ++i) {
    VideoShotSequenceEntry e;
    // Entries follow the plan's manifests one to one and are numbered from 1, so manifest 0
    // belongs to order 1.
    e.order = static_cast<int64_t>(i) + 1;
    e.authorization = AuthorizationFor(b.production_plan, i);
    // Read after the authorisation was sealed, since its hash is final only then. The generation
    // and selection workflows of a shot share the same evidence, which ties both to that one
    // authorisation.
    const auto evidence = Evidence("authorization_content_hash", e.authorization.content_hash);
    e.generation_workflow = Prepared(kVideoShotGenerationWorkflowID, evidence);
    e.selection_workflow = Prepared(kVideoShotCandidateSelectionWorkflowID, evidence);
    b.shots->push_back(std::move(e));
  }
  // The finishing workflow belongs to the whole sequence, so its evidence names the plan and the
  // music where the shot workflows name an authorisation.
  base::json::Object finish = Evidence("production_plan_content_hash", b.production_plan.content_hash);
  finish.Set("background_music_content_hash", b.background_music.content_hash);
  b.finish_workflow = Prepared(kVideoFinishWorkflowID, finish);
  return b;
}

// Dereferences the result unchecked, so sealing must succeed even for the broken bootstraps of the
// table. Sealing computes hashes and leaves judging the content to the validator.
B Sealed(const B& b) { return *SealVideoShotSequenceBootstrap(b); }

TEST(VideoShotSequenceBootstrap, FirstFailingRule) {
  const testing::ScriptedVideoContracts contracts;
  struct Case {
    const char* name;
    std::function<void(B&, Policies&)> edit;
    const char* code;
  };
  // Turns an index into a function that finds that entry in whichever bootstrap a row is given.
  // The rows capture it by reference, which holds because it is declared before the table and
  // lives as long.
  auto entry = [](size_t i) { return [i](B& b) -> VideoShotSequenceEntry& { return (*b.shots)[i]; }; };
  // Two rows break the order in different ways. Reversing the list moves entries that keep their
  // numbers, while setting order to 3 leaves the second entry in place with a wrong number. Both
  // are refused, so number and position must agree.
  const std::vector<Case> cases = {
      {"valid", [](B&, Policies&) {}, ""},
      {"schema", [](B& b, Policies&) { b.schema += "x"; }, "video_shot_sequence_bootstrap_invalid"},
      {"blank confirmation", [](B& b, Policies&) { b.confirmation_ref = " "; },
       "video_shot_sequence_bootstrap_invalid"},
      {"context", [](B& b, Policies&) { b.production_context.storyboard_input_signature = ""; },
       "video_shot_production_context_invalid"},
      {"plan", [](B& b, Policies&) { b.production_plan.status = "draft"; },
       "video_shot_production_plan_invalid"},
      {"report", [](B& b, Policies&) { b.validation_report.passed = false; },
       "video_shot_production_validation_report_invalid"},
      {"parent policy", [](B&, Policies& p) { p.parent_fails = "video_parent_execution_policy_invalid"; },
       "video_parent_execution_policy_invalid"},
      {"delivery profile", [](B&, Policies& p) { p.delivery_fails = "video_delivery_profile_invalid"; },
       "video_delivery_profile_invalid"},
      {"music without rights", [](B& b, Policies&) { b.background_music.rights_ref = " "; },
       "video_shot_sequence_background_music_invalid"},
      {"no shots", [](B& b, Policies&) { b.shots->clear(); },
       "video_shot_sequence_bootstrap_shot_count_invalid"},
      {"one shot short", [](B& b, Policies&) { b.shots->pop_back(); },
       "video_shot_sequence_bootstrap_shot_count_invalid"},
      {"entries out of order", [](B& b, Policies&) { std::ranges::reverse(*b.shots); },
       "video_shot_sequence_bootstrap_order_invalid"},
      {"entry order", [&](B& b, Policies&) { entry(1)(b).order = 3; },
       "video_shot_sequence_bootstrap_order_invalid"},
      {"authorisation invalid", [&](B& b, Policies&) { entry(0)(b).authorization.creative_intent.clear(); },
       "video_shot_generation_authorization_invalid"},
      {"authorisation of another plan",
       [&](B& b, Policies&) {
         // After the change the authorisation is sealed again, so it is valid in itself. Only the
         // comparison with the bootstrap's own plan can refuse it.
         auto& a = entry(1)(b).authorization;
         a.production_plan_content_hash = Hash('9');
         a = *SealVideoShotGenerationAuthorization(a);
       },
       "video_shot_sequence_bootstrap_authorization_mismatch"},
      {"generation prepared for finishing",
       [&](B& b, Policies&) {
         // The evidence stays correct for this shot, so the wrong workflow id is the only
         // difference.
         auto& e = entry(0)(b);
         e.generation_workflow = Prepared(
             kVideoFinishWorkflowID, Evidence("authorization_content_hash", e.authorization.content_hash));
       },
       "video_shot_prepared_workflow_snapshot_mismatch"},
      {"selection bound to another manifest",
       [&](B& b, Policies&) {
         // The context is not sealed again here, so its binding no longer matches its manifest and
         // the workflow fails its own check before any comparison with the shot.
         entry(0)(b).selection_workflow.production_context.binding.manifest_content_hash = Hash('8');
       },
       "video_shot_prepared_workflow_invalid"},
      {"selection of another authorisation",
       [&](B& b, Policies&) {
         // Prepared() seals what it builds, so this workflow is sound by itself. It fails only
         // when its evidence is compared with the entry's authorisation.
         entry(1)(b).selection_workflow = Prepared(kVideoShotCandidateSelectionWorkflowID,
                                                   Evidence("authorization_content_hash", Hash('7')));
       },
       "video_shot_prepared_workflow_authorization_mismatch"},
      {"finish without music evidence",
       [](B& b, Policies&) {
         b.finish_workflow = Prepared(kVideoFinishWorkflowID, Evidence("production_plan_content_hash",
                                                                       b.production_plan.content_hash));
       },
       "video_finish_prepared_workflow_evidence_mismatch"},
      {"silent video: no music, evidence names it empty",
       [](B& b, Policies&) {
         // The profile, the music and the finishing evidence change together. Clearing the music
         // alone would leave its old hash in the evidence that Unsealed() wrote.
         b.delivery_profile.Set("audio_required", false);
         b.background_music = {};
         base::json::Object finish = Evidence("production_plan_content_hash", b.production_plan.content_hash);
         finish.Set("background_music_content_hash", "");
         b.finish_workflow = Prepared(kVideoFinishWorkflowID, finish);
       },
       ""},
  };
  for (const Case& c : cases) {
    B b = Unsealed();
    Policies policies;
    c.edit(b, policies);
    // Sealed after the edit so that the outer hash matches the broken content; a stale outer hash
    // is tested separately in SealIsCanonical.
    b = Sealed(b);
    EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(b, policies, contracts)), c.code) << c.name;
  }
  B b = Sealed(Unsealed());
  // The overload without policies and contracts refuses even a valid bootstrap, so callers have to
  // pass both to get a real check.
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(b)), "production_video_contracts_unavailable");
}

TEST(VideoShotSequenceBootstrap, PreparedWorkflowManifestBinding) {
  const testing::ScriptedVideoContracts contracts;
  // Evidence of x = y passes here, so this function does not compare evidence with anything. That
  // is left to the check of the whole bootstrap.
  VideoShotPreparedWorkflow w = Prepared(kVideoFinishWorkflowID, Evidence("x", "y"));
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(w, kVideoFinishWorkflowID, contracts)), "");
  // The run context check itself ties the binding to its manifest, so a different manifest
  // is refused there first, under the prepared workflow's own code.
  w.production_context.binding.manifest_content_hash = Hash('8');
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(w, kVideoFinishWorkflowID, contracts)),
            "video_shot_prepared_workflow_invalid");
  VideoShotPreparedWorkflow pin = Prepared(kVideoFinishWorkflowID, Evidence("x", "y"));
  // The context was prepared for version 1 and the id still agrees, so a differing version is
  // enough for a mismatch.
  pin.workflow_snapshot.version = 2;
  EXPECT_EQ(CodeOf(ValidateVideoPreparedWorkflow(pin, kVideoFinishWorkflowID, contracts)),
            "video_shot_prepared_workflow_snapshot_mismatch");
}

TEST(VideoShotSequenceBootstrap, SealIsCanonical) {
  const testing::ScriptedVideoContracts contracts;
  const Policies policies;
  B b = Sealed(Unsealed());
  // Manifest lists in another order: the check puts them back, and the hash holds.
  B shuffled = b;
  // Nothing is sealed again after the two reversals, so the hashes above these lists are still the
  // old ones.
  std::ranges::reverse(*(*shuffled.shots)[0].authorization.shot_manifest.preserve_constraints);
  std::ranges::reverse(*(*shuffled.production_plan.shot_manifests)[1].generation_control.quality_intents);
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(shuffled, policies, contracts)), "");
  // Members of a free-form object in another order: canonical JSON sorts them.
  B reordered = b;
  // Unsealed() sets audio_required first; here the same two members go in the other way round.
  base::json::Object swapped;
  swapped.Set("require_rights_evidence", true);
  swapped.Set("audio_required", true);
  reordered.delivery_profile = swapped;
  EXPECT_EQ(SealVideoShotSequenceBootstrap(reordered)->content_hash, b.content_hash);
  B changed = b;
  changed.delivery_profile.Set("audio_required", false);
  EXPECT_NE(SealVideoShotSequenceBootstrap(changed)->content_hash, b.content_hash);
  // The seal above went only into the comparison, so this copy still carries the hash it took from
  // b.
  EXPECT_EQ(CodeOf(ValidateVideoShotSequenceBootstrap(changed, policies, contracts)),
            "video_shot_sequence_bootstrap_hash_mismatch");
}

TEST(VideoShotSequenceBootstrap, AudioInput) {
  base::json::Object silent, music, rights;
  silent.Set("audio_required", false);
  music.Set("audio_required", true);
  // Copied before the rights flag is added, so music keeps asking for audio without asking for
  // rights.
  rights = music;
  rights.Set("require_rights_evidence", true);
  // The second input has an artifact and a hash but no rights reference. It is accepted while only
  // audio is required and refused once the profile also asks for rights evidence.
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
