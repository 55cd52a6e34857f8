// The shot sequence bootstrap: everything the desktop needs to produce a whole video shot
// by shot without asking the cloud again (the frozen production context, the plan and its
// validation report, the parent execution policy and delivery profile, the authorised
// background music, per shot its generation authorisation and the prepared generation and
// selection workflows, and the prepared finishing workflow), checked to be valid record by
// record and bound together by content hashes.
//   auto st = workflow::ValidateVideoShotSequenceBootstrap(bootstrap);   // sorts its manifests
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/snapshot_contract.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_application_policy_bundle.h"
#include "workflow/video/video_production_contracts.h"
#include "workflow/video/video_shot_authorization.h"
#include "workflow/video/video_shot_production_plan.h"

namespace workflow {

// Records that nest into one bootstrap: a prepared workflow pairs a pinned snapshot with its run
// context, a sequence entry joins one authorization with two such workflows, and the bootstrap
// holds the entries beside the plan they must follow. Data flows one way, from a filled bootstrap
// through sealing, which sets content_hash, to validation, which recomputes it. Any change after
// sealing that alters the canonical JSON therefore makes validation fail. The smaller checks can
// be called alone, but only the bootstrap check ties all parts together.
inline constexpr std::string_view kVideoShotSequenceBootstrapSchema =
    "tessiva.video_shot_sequence_bootstrap.v1";
inline constexpr std::string_view kVideoShotPreparedWorkflowSchema =
    "tessiva.video_shot_prepared_workflow.v1";
// These ids are compared exactly with the ids in both the snapshot and the run binding, so a
// changed constant makes workflows prepared under the old id fail.
inline constexpr std::string_view kVideoShotGenerationWorkflowID = "sorrelwing_video_shot_generation";
inline constexpr std::string_view kVideoShotCandidateSelectionWorkflowID =
    "sorrelwing_video_shot_candidate_selection";
inline constexpr std::string_view kVideoFinishWorkflowID = "sorrelwing_video_finish";

// The same record serves generation, selection and finishing. It does not say which one it is for;
// the caller of the check supplies the expected workflow id.
struct VideoShotPreparedWorkflow {
  std::string schema{};
  // The run context's binding repeats this pin's id, version and content hash, and the check
  // demands that they agree.
  WorkflowSnapshotPin workflow_snapshot{};
  // Its manifest also carries the evidence hashes that tie the workflow to an authorization, or to
  // the plan and the music.
  ProductionRunContext production_context{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotPreparedWorkflow;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("workflow_snapshot", &R::workflow_snapshot),
                        json::Field("production_context", &R::production_context))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotPreparedWorkflow);

// The three members may stay empty when the delivery profile requires no audio. content_hash still
// matters then, because the finishing workflow's evidence must repeat it.
struct VideoAuthorizedAudioInput {
  std::string artifact_ref{}, content_hash{}, rights_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoAuthorizedAudioInput;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("rights_ref", &R::rights_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoAuthorizedAudioInput);

// Everything for one shot. The authorization is the link: its manifest must be the plan's, and
// both workflows must carry its content hash as evidence.
struct VideoShotSequenceEntry {
  // Counted from 1 and equal to the entry's place in the list. The authorised manifest and the
  // plan's manifest at that place carry the same number.
  int64_t order = 0;
  VideoShotGenerationAuthorization authorization{};
  // Not interchangeable, though they share a type: each is checked against its own workflow id.
  VideoShotPreparedWorkflow generation_workflow{}, selection_workflow{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotSequenceEntry;
    return json::Fields(json::Field("order", &R::order), json::Field("authorization", &R::authorization),
                        json::Field("generation_workflow", &R::generation_workflow),
                        json::Field("selection_workflow", &R::selection_workflow))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotSequenceEntry);

// The root record. Repeated facts, such as the plan hash inside each authorization, are
// cross-checked instead of being taken from one place, so replacing one part usually means
// rebuilding those that quote its hash, and then sealing again.
struct VideoShotSequenceBootstrap {
  std::string schema{}, production_run_id{};
  VideoShotProductionContext production_context{};
  VideoShotProductionPlan production_plan{};
  VideoShotProductionValidationReport validation_report{};
  std::string confirmation_ref{}, application_policy_bundle_id{};
  // Has to be greater than zero, so a bootstrap that leaves out this field fails on the default
  // value.
  int64_t application_policy_bundle_version = 0;
  std::string application_policy_bundle_hash{};
  VideoParentExecutionPolicy parent_execution_policy{};
  VideoDeliveryProfile delivery_profile{};
  VideoAuthorizedAudioInput background_music{};
  // Must hold at least one entry and exactly as many as the plan has shot manifests, in the same
  // order.
  VideoList<VideoShotSequenceEntry> shots{};
  VideoShotPreparedWorkflow finish_workflow{};
  // Covers the record as canonical JSON. It must be a well-formed hash before the other checks
  // start, and it is compared with the recomputed one at the end.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotSequenceBootstrap;
    // The hash is built from the JSON form, so renaming a field here changes the hash of otherwise
    // equal bootstraps, and stored ones would no longer match.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("production_run_id", &R::production_run_id),
               json::Field("production_context", &R::production_context),
               json::Field("production_plan", &R::production_plan),
               json::Field("validation_report", &R::validation_report),
               json::Field("confirmation_ref", &R::confirmation_ref),
               json::Field("application_policy_bundle_id", &R::application_policy_bundle_id),
               json::Field("application_policy_bundle_version", &R::application_policy_bundle_version),
               json::Field("application_policy_bundle_hash", &R::application_policy_bundle_hash),
               json::Field("parent_execution_policy", &R::parent_execution_policy),
               json::Field("delivery_profile", &R::delivery_profile),
               json::Field("background_music", &R::background_music), json::Field("shots", &R::shots),
               json::Field("finish_workflow", &R::finish_workflow),
               json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotSequenceBootstrap);

// Expects a delivery profile that has already been checked, as it reads the profile's flags
// without checking it.
[[nodiscard]] base::Status ValidateVideoAuthorizedAudioInput(const VideoAuthorizedAudioInput& input,
                                                             const VideoDeliveryProfile& delivery_profile);
// The part common to all prepared workflows. It does not look at the evidence, so a pass does not
// tie the workflow to a particular shot or plan.
[[nodiscard]] base::Status ValidateVideoPreparedWorkflow(const VideoShotPreparedWorkflow& prepared,
                                                         std::string_view workflow_id,
                                                         const ProductionVideoContracts& contracts);
// Runs the common check first, then compares the authorization hash in the evidence. It does not
// check the authorization itself; the bootstrap check does that beforehand.
[[nodiscard]] base::Status ValidateVideoShotPreparedWorkflow(
    const VideoShotPreparedWorkflow& prepared, std::string_view workflow_id,
    const VideoShotGenerationAuthorization& authorization, const ProductionVideoContracts& contracts);
// Takes no workflow id because it expects kVideoFinishWorkflowID. The music hash may be empty, but
// the evidence must then contain the key with an empty text.
[[nodiscard]] base::Status ValidateVideoFinishPreparedWorkflow(const VideoShotPreparedWorkflow& prepared,
                                                               std::string_view production_plan_content_hash,
                                                               std::string_view background_music_content_hash,
                                                               const ProductionVideoContracts& contracts);

// Canonical JSON, hashed over the bootstrap as it stands.
[[nodiscard]] base::Result<VideoShotSequenceBootstrap> SealVideoShotSequenceBootstrap(
    const VideoShotSequenceBootstrap& bootstrap);
// The first failing rule; leaves every embedded manifest's lists in canonical order.
[[nodiscard]] base::Status ValidateVideoShotSequenceBootstrap(
    VideoShotSequenceBootstrap& bootstrap,
    const ProductionVideoContracts& contracts = VideoProductionContracts());

}  // namespace workflow
