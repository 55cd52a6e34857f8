/*
 * Checks that a bootstrap is complete and that its parts belong together, then recomputes its
 * hash. The order runs from the outer fields through context, plan and report to policy, delivery
 * and music, then shot by shot, and last to the finishing workflow. Prepared workflows share one
 * base check, to which the shot and finish variants add the evidence that ties them to an
 * authorization or to the plan and music. The first failure ends the run and its code is returned.
 */
#include "workflow/video/video_shot_sequence_bootstrap.h"

#include "base/text.h"

namespace workflow {
namespace {

// Tells the shared hashing code which member holds the hash and that the record is hashed as
// canonical JSON. Sealing and validation both go through this one rule, so they cannot drift
// apart.
const ContentHashRule<VideoShotSequenceBootstrap> kBootstrapHash{
    .hash = [](VideoShotSequenceBootstrap& b) -> std::string& { return b.content_hash; },
    .form = HashForm::kCanonicalJSON};

// A text member as it is; any other value as its JSON text; absent as nothing at all.
std::optional<std::string> PlainText(const base::json::Object& evidence, std::string_view key) {
  // Absence has to stay distinct from an empty text, because the finish check accepts the latter
  // where it expects an empty hash. A value that cannot be encoded also gives nullopt and so
  // matches no expected text; a number 5 would give "5".
  const base::json::Value* v = evidence.Find(key);
  if (!v) return std::nullopt;
  if (const std::string* text = v->IfString()) return *text;
  auto bytes = base::json::Encode(*v);
  return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
}

}  // namespace

base::Status ValidateVideoAuthorizedAudioInput(const VideoAuthorizedAudioInput& in,
                                               const VideoDeliveryProfile& profile) {
  // Without required audio the input is not looked at, so empty or leftover members pass.
  if (!profile.audio_required) return base::Ok();
  // The rights reference counts only when the profile asks for rights evidence; the artifact and
  // its hash are needed in either case.
  if (base::IsBlank(in.artifact_ref) || !ValidSHA256Ref(in.content_hash) ||
      (profile.require_rights_evidence && base::IsBlank(in.rights_ref)))
    return base::Fail("video_shot_sequence_background_music_invalid");
  return base::Ok();
}

base::Status ValidateVideoPreparedWorkflow(const VideoShotPreparedWorkflow& w, std::string_view workflow_id,
                                           const ProductionVideoContracts& contracts) {
  // The nested checks' own codes are not passed on.
  if (w.schema != kVideoShotPreparedWorkflowSchema || !ValidateWorkflowSnapshotPin(w.workflow_snapshot) ||
      !ValidateProductionRunContext(w.production_context, contracts))
    return base::Fail("video_shot_prepared_workflow_invalid");
  // The binding is compared with both the snapshot and the manifest, which stops a valid context
  // from being paired with another valid workflow.
  const ProductionRunBinding& b = w.production_context.binding;
  // Three ids must agree: the caller's, the snapshot's and the binding's. The version and hash
  // must agree too, since the same id can stand for different contents.
  if (w.workflow_snapshot.workflow_id != workflow_id || b.workflow_id != workflow_id ||
      b.workflow_version != w.workflow_snapshot.version ||
      b.workflow_content_hash != w.workflow_snapshot.content_hash)
    return base::Fail("video_shot_prepared_workflow_snapshot_mismatch");
  // The binding's manifest hash has to name the manifest that travels in the same context.
  if (b.manifest_content_hash != w.production_context.manifest.content_hash)
    return base::Fail("video_shot_prepared_workflow_manifest_mismatch");
  return base::Ok();
}

base::Status ValidateVideoShotPreparedWorkflow(const VideoShotPreparedWorkflow& w,
                                               std::string_view workflow_id,
                                               const VideoShotGenerationAuthorization& a,
                                               const ProductionVideoContracts& contracts) {
  if (auto st = ValidateVideoPreparedWorkflow(w, workflow_id, contracts); !st) return st;
  // A null result is treated as an empty text below, so missing evidence mismatches an
  // authorization that has a hash.
  const std::string* bound =
      w.production_context.manifest.truth_and_evidence.FindString("authorization_content_hash");
  if ((bound ? *bound : std::string()) != a.content_hash)
    return base::Fail("video_shot_prepared_workflow_authorization_mismatch");
  return base::Ok();
}

base::Status ValidateVideoFinishPreparedWorkflow(const VideoShotPreparedWorkflow& w,
                                                 std::string_view production_plan_content_hash,
                                                 std::string_view background_music_content_hash,
                                                 const ProductionVideoContracts& contracts) {
  // The workflow id is fixed here, so callers cannot pass a shot workflow off as the finishing
  // one.
  if (auto st = ValidateVideoPreparedWorkflow(w, kVideoFinishWorkflowID, contracts); !st) return st;
  // Both entries must be present: an absent key gives nullopt, which differs even from an expected
  // empty text.
  const base::json::Object& evidence = w.production_context.manifest.truth_and_evidence;
  // Without background music the evidence still names it, as an empty text.
  if (PlainText(evidence, "production_plan_content_hash") != std::string(production_plan_content_hash) ||
      PlainText(evidence, "background_music_content_hash") != std::string(background_music_content_hash))
    return base::Fail("video_finish_prepared_workflow_evidence_mismatch");
  return base::Ok();
}

// Returns a sealed copy and leaves b as it was. No other rule is checked, so a sealed bootstrap is
// not thereby a valid one.
base::Result<VideoShotSequenceBootstrap> SealVideoShotSequenceBootstrap(const VideoShotSequenceBootstrap& b) {
  return SealContentHash(b, kBootstrapHash);
}

// Takes b by mutable reference because the checks may reorder its lists. A caller that needs the
// original order must keep its own copy.
base::Status ValidateVideoShotSequenceBootstrap(VideoShotSequenceBootstrap& b,
                                                const ProductionVideoContracts& contracts) {
  if (b.schema != kVideoShotSequenceBootstrapSchema || !ValidVideoProductionID(b.production_run_id) ||
      base::IsBlank(b.confirmation_ref) || !ValidVideoProductionID(b.application_policy_bundle_id) ||
      b.application_policy_bundle_version <= 0 || !ValidSHA256Ref(b.application_policy_bundle_hash) ||
      !ValidSHA256Ref(b.content_hash))
    return base::Fail("video_shot_sequence_bootstrap_invalid");
  // Each check takes the records before it as input: the plan is judged against the context, and
  // the report against both.
  if (auto st = CheckVideoShotProductionContext(b.production_context); !st) return st;
  if (auto st = ValidateVideoShotProductionPlan(b.production_plan, b.production_context); !st) return st;
  if (auto st = ValidateVideoShotProductionValidationReport(b.validation_report, b.production_plan,
                                                            b.production_context);
      !st)
    return st;
  if (auto st = ValidateVideoParentExecutionPolicy(b.parent_execution_policy); !st) return st;
  // The profile comes before the music, because its flags decide how strictly the music is
  // checked.
  if (auto st = ValidateVideoDeliveryProfile(b.delivery_profile); !st) return st;
  if (auto st = ValidateVideoAuthorizedAudioInput(b.background_music, b.delivery_profile); !st) return st;
  const auto& manifests = Items(b.production_plan.shot_manifests);
  // An empty list fails as well. Once this passes, the loop can use the same index for shots and
  // manifests.
  if (Items(b.shots).empty() || Items(b.shots).size() != manifests.size())
    return base::Fail("video_shot_sequence_bootstrap_shot_count_invalid");
  for (size_t i = 0; i < b.shots->size(); ++i) {
    VideoShotSequenceEntry& e = (*b.shots)[i];
    // Orders start at 1 without gaps: the entry at index 0 must have order 1, the one at index 2
    // order 3.
    const int64_t position = static_cast<int64_t>(i) + 1;
    if (e.order != position || e.authorization.shot_manifest.order != position)
      return base::Fail("video_shot_sequence_bootstrap_order_invalid");
    // The authorization is checked before its hashes are used to tie the plan and both workflows
    // to it.
    if (auto st = ValidateVideoShotGenerationAuthorization(e.authorization); !st) return st;
    // The authorised manifest must be the plan's own at this position, by hash, and the
    // authorization must name this plan.
    if (manifests[i].order != position ||
        manifests[i].content_hash != e.authorization.shot_manifest.content_hash ||
        e.authorization.production_plan_content_hash != b.production_plan.content_hash)
      return base::Fail("video_shot_sequence_bootstrap_authorization_mismatch");
    if (auto st = ValidateVideoShotPreparedWorkflow(e.generation_workflow, kVideoShotGenerationWorkflowID,
                                                    e.authorization, contracts);
        !st)
      return st;
    // The same authorization as for generation but a different workflow id, so the two workflows
    // cannot be swapped.
    if (auto st = ValidateVideoShotPreparedWorkflow(
            e.selection_workflow, kVideoShotCandidateSelectionWorkflowID, e.authorization, contracts);
        !st)
      return st;
  }
  // The music hash is passed on as it stands; when it is empty, the finish evidence must hold an
  // empty text.
  if (auto st = ValidateVideoFinishPreparedWorkflow(b.finish_workflow, b.production_plan.content_hash,
                                                    b.background_music.content_hash, contracts);
      !st)
    return st;
  // Comes last, so the hash is taken over b as the checks above have left it. An error from
  // sealing is returned unchanged and is not reported as a mismatch.
  auto sealed = SealVideoShotSequenceBootstrap(b);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != b.content_hash)
    return base::Fail("video_shot_sequence_bootstrap_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
