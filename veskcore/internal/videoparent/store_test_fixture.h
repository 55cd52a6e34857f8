// Tests only: a parent start request over the sealed test plan, harness results and
// validations for its requests, a valid shot sequence bootstrap, and file helpers.
//   auto store = *Store::New(dir.path() / "store.json");
//   auto rec = store->Start(vpfix::StartReq());
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/testkit/temp_dir.h"
#include "veskcore/internal/videoparent/store.h"
#include "workflow/testing_video_contracts.h"
#include "workflow/video_parent_test_fixture.h"
#include "workflow/video_shot_production_test_fixture.h"

namespace veskcore::videoparent::vpfix {

using namespace workflow;  // NOLINT: record builders of the contracts

inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }
inline base::Timestamp At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }
inline base::Timestamp T0() { return At("2026-08-01T10:00:00Z"); }

inline Identity Id(std::string enterprise = "ent-1", std::string user = "user-1") {
  return {.enterprise_code = std::move(enterprise), .user_id = std::move(user)};
}

inline std::map<std::string, VideoHarnessResponseSchemaPin> ResponseSchemas() {
  std::map<std::string, VideoHarnessResponseSchemaPin> m;
  for (const char* code : {"direct", "storyboard", "gen.a", "gen.b"}) {
    m[code] = {.schema_ref = std::string("tessiva.answer.") + code, .content_hash = Hash('e')};
  }
  return m;
}

inline StartRequest StartReq(std::string run = "run.1", std::string instance = "inst.parent") {
  StartRequest r;
  r.identity = Id();
  r.production_run_id = std::move(run);
  r.parent_workflow_instance_id = std::move(instance);
  r.workflow_id = "wf.video";
  r.workflow_version = 4;
  r.workflow_content_hash = Hash('1');
  r.provider_policy_hash = Hash('2');
  r.governance_package = testfix::PackagePin();
  r.stage_plan = testfix::Plan();
  r.capability_pins = testfix::PlanPins();
  r.response_schemas = ResponseSchemas();
  r.started_at = At("2026-08-01T12:00:00.500+02:00");
  return r;
}

inline VideoHarnessStageResult ResultFor(const VideoHarnessStageRequest& q, std::string outcome = "proposed",
                                         char output = '8') {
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
  r.received_at = T0();
  return r;
}

inline VideoHarnessOutputValidation ValidationFor(const VideoHarnessStageResult& r) {
  VideoHarnessOutputValidation v;
  v.schema = std::string(kVideoHarnessOutputValidationSchema);
  v.coordination_id = r.coordination_id;
  v.output_content_hash = r.output ? r.output->content_hash : Hash('0');
  v.response_schema_hash = r.response_schema_hash;
  v.validator_code = "validator.clip";
  v.validator_version = 1;
  v.passed = true;
  v.receipt_ref = "rcpt.validation";
  v.validated_at = T0();
  return *SealVideoHarnessOutputValidation(v);
}

inline VideoShotPreparedWorkflow Prepared(std::string_view workflow_id, base::json::Object evidence) {
  VideoShotPreparedWorkflow w;
  w.schema = std::string(kVideoShotPreparedWorkflowSchema);
  w.workflow_snapshot = {.workflow_id = std::string(workflow_id), .version = 1, .content_hash = Hash('a')};
  w.production_context = workflow::testing::V1Context("app.video", std::string(workflow_id), 1);
  w.production_context.manifest.truth_and_evidence = std::move(evidence);
  workflow::testing::Reseal(w.production_context);
  return w;
}

inline base::json::Object Evidence(std::string key, std::string value) {
  base::json::Object o;
  o.Set(std::move(key), std::move(value));
  return o;
}

inline VideoShotGenerationAuthorization AuthorizationFor(const VideoShotProductionPlan& plan, size_t i) {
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

// A sealed bootstrap of the test production plan; confirmation differs per variant so the
// content hash does.
inline VideoShotSequenceBootstrap Bootstrap(std::string run = "run.1",
                                            std::string confirmation = "confirm.1") {
  VideoShotSequenceBootstrap b;
  b.schema = std::string(kVideoShotSequenceBootstrapSchema);
  b.production_run_id = std::move(run);
  b.production_context = prodfix::Context();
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
  b.delivery_profile = testfix::DeliveryProfile();
  b.delivery_profile.require_rights_evidence = true;
  b.delivery_profile = *SealVideoDeliveryProfile(b.delivery_profile);
  b.background_music = {.artifact_ref = "music.1", .content_hash = Hash('e'), .rights_ref = "rights.music.1"};
  b.shots.emplace();
  for (size_t i = 0; i < b.production_plan.shot_manifests->size(); ++i) {
    VideoShotSequenceEntry e;
    e.order = static_cast<int64_t>(i) + 1;
    e.authorization = AuthorizationFor(b.production_plan, i);
    const auto evidence = Evidence("authorization_content_hash", e.authorization.content_hash);
    e.generation_workflow = Prepared(kVideoShotGenerationWorkflowID, evidence);
    e.selection_workflow = Prepared(kVideoShotCandidateSelectionWorkflowID, evidence);
    b.shots->push_back(std::move(e));
  }
  base::json::Object finish = Evidence("production_plan_content_hash", b.production_plan.content_hash);
  finish.Set("background_music_content_hash", b.background_music.content_hash);
  b.finish_workflow = Prepared(kVideoFinishWorkflowID, finish);
  return *SealVideoShotSequenceBootstrap(b);
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <class T>
std::string ErrOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}
inline std::string ErrOf(const base::Status& s) { return s ? "" : s.error().text(); }

}  // namespace veskcore::videoparent::vpfix
