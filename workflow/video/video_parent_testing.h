// Tests only: the records a video production parent receives, built to pass their checks:
// a harness stage result answering a stage request and its output validation, and a shot
// sequence bootstrap of the test production plan (prodfix::Plan) with its prepared
// workflows and shot authorisations. Shared by the contract tests and the parent store's.
//   VideoShotSequenceBootstrap b = testing::ShotSequenceBootstrap("run.2", "confirm.2");
//   auto result = testing::HarnessResultFor(request);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_harness_stage_exchange.h"
#include "workflow/video/video_parent_test_fixture.h"
#include "workflow/video/video_shot_production_test_fixture.h"
#include "workflow/video/video_shot_sequence_bootstrap.h"

namespace workflow::testing {

// --- harness stage answers ---

// The answer to request q with outcome ("proposed" carries the output artifact whose hash
// is made of output), received at testfix::Time().
inline VideoHarnessStageResult HarnessResultFor(const VideoHarnessStageRequest& q,
                                                std::string outcome = "proposed", char output = '8') {
  VideoHarnessStageResult r;
  r.schema = std::string(kVideoHarnessStageResultSchema);
  r.coordination_id = q.coordination_id;
  r.production_run_id = q.production_run_id;
  r.parent_workflow_instance_id = q.parent_workflow_instance_id;
  r.stage_code = q.stage_code;
  r.stage_revision = q.stage_revision;
  r.input_content_hash = q.input_snapshot.content_hash;
  r.governance_package = q.governance_package;
  r.capability_binding_hash = q.capability.binding_content_hash;
  r.contract_content_hash = q.capability.contract_content_hash;
  r.response_schema_hash = q.response_schema.content_hash;
  r.outcome = std::move(outcome);
  if (r.outcome == "proposed") r.output = testfix::Output(output);
  r.evidence_refs = {"ev.1"};
  r.confidence = 0.8;
  r.execution_receipt_ref = "rcpt.exec";
  r.usage_receipt_ref = "rcpt.usage";
  r.received_at = testfix::Time();
  return r;
}

// The sealed validation of r's output by validator.clip v1.
inline VideoHarnessOutputValidation HarnessValidationFor(const VideoHarnessStageResult& r,
                                                         bool passed = true) {
  VideoHarnessOutputValidation v;
  v.schema = std::string(kVideoHarnessOutputValidationSchema);
  v.coordination_id = r.coordination_id;
  v.output_content_hash = r.output ? r.output->content_hash : Hash('0');
  v.response_schema_hash = r.response_schema_hash;
  v.validator_code = "validator.clip";
  v.validator_version = 1;
  v.passed = passed;
  v.receipt_ref = "rcpt.validation";
  v.validated_at = testfix::Time();
  return *SealVideoHarnessOutputValidation(v);
}

// --- the shot sequence bootstrap ---

// An object of one string member.
inline base::json::Object EvidenceOf(std::string key, std::string value) {
  base::json::Object o;
  o.Set(std::move(key), std::move(value));
  return o;
}

// A prepared workflow of workflow_id whose production context carries evidence as its
// truth and evidence section.
inline VideoShotPreparedWorkflow PreparedShotWorkflow(std::string_view workflow_id,
                                                      base::json::Object evidence) {
  VideoShotPreparedWorkflow w;
  w.schema = std::string(kVideoShotPreparedWorkflowSchema);
  w.workflow_snapshot = {.workflow_id = std::string(workflow_id), .version = 1, .content_hash = Hash('a')};
  w.production_context = V1Context("app.video", std::string(workflow_id), 1);
  w.production_context.manifest.truth_and_evidence = std::move(evidence);
  Reseal(w.production_context);
  return w;
}

// The sealed generation authorisation of the plan's manifest i (one candidate).
inline VideoShotGenerationAuthorization ShotAuthorizationFor(const VideoShotProductionPlan& plan,
                                                             std::size_t i) {
  VideoShotGenerationAuthorization a;
  a.schema = std::string(kVideoShotGenerationAuthorizationSchemaV3);
  a.authorization_id = "auth.shot." + std::to_string(i + 1);
  a.production_context_content_hash = plan.production_context_content_hash;
  a.production_plan_content_hash = plan.content_hash;
  a.shot_manifest = (*plan.shot_manifests)[i];
  a.storyboard_plan_content_hash = a.shot_manifest.storyboard_plan_content_hash;
  a.director_decision_content_hash = a.shot_manifest.director_decision_content_hash;
  for (auto* section : {&a.creative_intent, &a.audience_and_goal, &a.truth_and_evidence, &a.visual_language,
                        &a.delivery_constraints, &a.story_and_shots})
    section->Set("note", "shot " + std::to_string(i + 1));
  a.candidate_set = *SealVideoShotCandidateSetAuthorization(
      {.schema = std::string(kVideoShotCandidateSetAuthorizationSchemaV1),
       .candidate_set_id = "candidates." + std::to_string(i + 1),
       .shot_manifest_content_hash = a.shot_manifest.content_hash,
       .policy_code = "candidate.single_review.v1",
       .authorized_count = 1});
  a.story_and_shots.Set("candidate_set", *base::json::ToValue(a.candidate_set));
  return *SealVideoShotGenerationAuthorization(a);
}

// What a shot sequence bootstrap is built from; the defaults give the test production plan
// (prodfix::Context, one candidate a shot, placeholder workflow snapshots).
struct ShotSequenceParts {
  VideoShotProductionContext context = prodfix::Context();
  std::function<VideoShotGenerationAuthorization(const VideoShotProductionPlan&, std::size_t)> authorization =
      ShotAuthorizationFor;
  std::function<VideoShotPreparedWorkflow(std::string_view workflow_id, base::json::Object evidence)>
      prepared = PreparedShotWorkflow;
  // Unsealed; the bootstrap requires rights evidence on top and seals it.
  VideoDeliveryProfile delivery_profile = testfix::DeliveryProfile();
};

// A valid bootstrap of parts, not yet sealed; confirmation differs per variant so that the
// sealed content hash does.
inline VideoShotSequenceBootstrap UnsealedShotSequenceBootstrap(const ShotSequenceParts& parts,
                                                                std::string run = "run.1",
                                                                std::string confirmation = "confirm.1") {
  VideoShotSequenceBootstrap b;
  b.schema = std::string(kVideoShotSequenceBootstrapSchema);
  b.production_run_id = std::move(run);
  b.production_context = parts.context;
  b.production_plan = prodfix::Plan(b.production_context, false);
  b.validation_report = *SealVideoShotProductionValidationReport(
      {.schema = std::string(kVideoShotProductionValidationReportSchema),
       .production_plan_id = b.production_plan.production_plan_id,
       .production_context_content_hash = b.production_context.content_hash,
       .passed = true,
       .created_at = testfix::Time()});
  b.confirmation_ref = std::move(confirmation);
  b.application_policy_bundle_id = "bundle.video";
  b.application_policy_bundle_version = 2;
  b.application_policy_bundle_hash = Hash('d');
  b.parent_execution_policy = testfix::ParentPolicy();
  b.delivery_profile = parts.delivery_profile;
  b.delivery_profile.require_rights_evidence = true;
  b.delivery_profile = *SealVideoDeliveryProfile(b.delivery_profile);
  b.background_music = {.artifact_ref = "music.1", .content_hash = Hash('e'), .rights_ref = "rights.music.1"};
  b.shots.emplace();
  for (std::size_t i = 0; i < b.production_plan.shot_manifests->size(); ++i) {
    VideoShotSequenceEntry e;
    e.order = static_cast<int64_t>(i) + 1;
    e.authorization = parts.authorization(b.production_plan, i);
    const auto evidence = EvidenceOf("authorization_content_hash", e.authorization.content_hash);
    e.generation_workflow = parts.prepared(kVideoShotGenerationWorkflowID, evidence);
    e.selection_workflow = parts.prepared(kVideoShotCandidateSelectionWorkflowID, evidence);
    b.shots->push_back(std::move(e));
  }
  base::json::Object finish = EvidenceOf("production_plan_content_hash", b.production_plan.content_hash);
  finish.Set("background_music_content_hash", b.background_music.content_hash);
  b.finish_workflow = parts.prepared(kVideoFinishWorkflowID, finish);
  return b;
}

// The same of the default parts.
inline VideoShotSequenceBootstrap UnsealedShotSequenceBootstrap(std::string run = "run.1",
                                                                std::string confirmation = "confirm.1") {
  return UnsealedShotSequenceBootstrap(ShotSequenceParts{}, std::move(run), std::move(confirmation));
}

// The same, sealed.
inline VideoShotSequenceBootstrap ShotSequenceBootstrap(std::string run = "run.1",
                                                        std::string confirmation = "confirm.1") {
  return *SealVideoShotSequenceBootstrap(
      UnsealedShotSequenceBootstrap(std::move(run), std::move(confirmation)));
}

}  // namespace workflow::testing
