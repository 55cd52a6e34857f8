// Test support only: a server over real loopback HTTP to a fake cloud (node execution,
// artifact import) and a fake desktop shell runtime (artifact reads), on a fake clock, with
// the skill workspace's authorization projection written, and node requests of both cloud
// paths plus capability result envelopes that pass their contract checks.
//   RemoteNodeRig rig;
//   rig.cloud.On("POST", std::string(kWorkflowNodeExecutePath), Answer::Json(200, rig.Completed("inv")));
//   auto outcome = executeRemote(*rig.server, base::Context::Background(), rig.BoundedRequest());
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_artifacts.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/workflow_bounded_capability.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter::testing {

struct RemoteNodeRig {
  RemoteNodeRig() {
    cfg.RuntimeDir = (tmp.path() / "runtime").string();
    cfg.VeskCloudBaseURL = cloud.url() + "//";
    cfg.InstanceToken = " inst-tok ";
    cfg.EnterpriseCode = "ent";
    cfg.UserID = "u1";
    cfg.InstanceCode = "desk-01";
    cfg.ShellRuntimeURL = shell.url();
    cfg.AutoSyncOnStart = false;
    WriteProjection();
  }
  ~RemoteNodeRig() {
    if (server) server->Stop();
  }

  Server& Build() {
    server = NewServer(cfg, {.clock = &clock});
    return *server;
  }

  // The three skill caches with one authorization projection (the values as given).
  void WriteProjection(std::string enterprise = "ent", std::string user = "u1",
                       std::string instance = "desk-01", std::string generation = "gen-9",
                       std::string epoch = "epoch-proj") {
    namespace sr = veskcore::skillruntime;
    const base::json::Object projection{{"schema", std::string(sr::kAuthorizationProjectionSchema)},
                                        {"enterprise_code", enterprise},
                                        {"user_id", user},
                                        {"desktop_instance_code", instance},
                                        {"session_generation", generation},
                                        {"authorization_epoch", epoch},
                                        {"issued_at", "2026-01-01T00:00:00Z"},
                                        {"expires_at", "2099-01-01T00:00:00Z"}};
    const std::pair<std::string_view, std::string_view> files[] = {
        {sr::kSkillWorkspaceFile, sr::kSkillWorkspaceCacheSchema},
        {sr::kSkillWorkspaceExecFile, sr::kSkillWorkspaceExecutionCacheSchema},
        {sr::kSkillSecurityExecFile, sr::kSkillSecurityExecutionCacheSchema}};
    for (const auto& [rel, schema] : files) {
      const base::json::Object file{{"schema", std::string(schema)}, {"authorization", projection}};
      sr::testing::WriteText(std::filesystem::path(cfg.RuntimeDir) / rel,
                             base::json::Write(base::json::Value(file)).value());
    }
  }
  void RemoveProjection() {
    namespace sr = veskcore::skillruntime;
    for (std::string_view rel :
         {sr::kSkillWorkspaceFile, sr::kSkillWorkspaceExecFile, sr::kSkillSecurityExecFile}) {
      std::filesystem::remove(std::filesystem::path(cfg.RuntimeDir) / rel);
    }
  }

  // A capability node of a bounded start that passes every check of the call.
  static workflow::runtimev1::NodeExecutionRequest BoundedRequest() {
    workflow::runtimev1::NodeExecutionRequest rq;
    rq.identity = {"ent", "u1"};
    rq.capability_invocation_schema = std::string(kCapabilityInvocationSchemaV1);
    rq.application_design_closure_ref =
        application::ApplicationDesignClosureRef{.schema = "tessiva.application_design_closure_ref.v1",
                                                 .application_id = "app.video",
                                                 .object_id = "closure-1",
                                                 .revision_or_version = "r1",
                                                 .lifecycle_state = "published"};
    rq.harness_project =
        workflow::HarnessProjectRef{.tenant_id = 7, .project_id = "proj-1", .application_id = "app.video"};
    rq.deployment_policy_ref = workflow::PreparedWorkflowDeploymentPolicyRef{
        .application_id = "app.video", .profile_id = "profile-1", .revision_or_version = "3"};
    rq.workflow_node_execution_policy =
        workflow::WorkflowNodeExecutionPolicy{.schema = std::string(workflow::kNodeExecutionPolicySchema),
                                              .deployment_policy_ref = *rq.deployment_policy_ref,
                                              .target_class = "remote"};
    rq.idempotency_key = "wfk_attempt1";
    rq.desktop_instance_code = "desk-01";
    rq.session_generation = "gen-stored";
    rq.authorization_epoch = "epoch-7";
    rq.prepared_start_ref =
        workflow::CapabilityPreparedStartRef{.prepare_id = "prep-1", .start_request_id = "start-1"};
    rq.instance_id = "wfi_remote";
    rq.node_run_id = "wfn_render1";
    rq.workflow_id = "wf-video";
    rq.invocation_id = "wfi_invocation1";
    rq.application_id = "app.video";
    rq.node.id = "render";
    rq.node.type = "capability";
    rq.node.config = base::json::Object{{"capability_ref", "video.generate"}, {"operation", "render"}};
    rq.input = base::json::Object{{"topic", "x"}};
    rq.attempt = 1;
    rq.existing_dispatch_id = rq.invocation_id;
    return rq;
  }

  // A skill node of a plain start on the governed path (no video governance binding).
  static workflow::runtimev1::NodeExecutionRequest GovernedRequest() {
    workflow::runtimev1::NodeExecutionRequest rq;
    rq.identity = {"ent", "u1"};
    rq.instance_id = "wfi_plain";
    rq.node_run_id = "wfn_s1";
    rq.workflow_id = "wf";
    rq.workflow_version = 3;
    rq.workflow_content_hash = "sha256:aa";
    rq.workflow_input_content_hash = "sha256:bb";
    rq.workflow_started_at = *base::ParseRFC3339("2026-12-15T08:00:00.500+08:00");
    rq.application_id = "app.video";
    rq.node.id = "s1";
    rq.node.type = "skill";
    rq.node.name = "Step";
    rq.node.config = base::json::Object{{"skill_ref", "sk.s1"}};
    rq.input = base::json::Object{{"topic", "y"}};
    rq.attempt = 2;
    rq.existing_dispatch_id = "wfi_plain.s1.2";
    return rq;
  }

  static constexpr std::string_view kRoute =
      R"("provider_ref":"provider-1","provider_type":"model","execution_target_ref":"target-1",)"
      R"("target_kind":"gpu","adapter_ref":"adapter-1")";

  // Envelopes that pass the envelope's own checks.
  static std::string Completed(const std::string& invocation, std::string extra_receipt = "") {
    return R"({"schema":"tessiva.core_cloud_capability_result.v1","code":0,"msg":"completed","data":{"invocation_id":")" +
           invocation +
           R"(","execution_status":"completed","business_output":{"video":{"frames":24}},)"
           R"("execution_receipt":{)" +
           std::string(kRoute) + extra_receipt +
           R"(},"artifact_refs":[{"role":"output","title":"Cut","content_type":"video/mp4","artifact_ref":"artifact://cloud/cut.mp4"}]}})";
  }
  static std::string Waiting(const std::string& invocation) {
    return R"({"schema":"tessiva.core_cloud_capability_result.v1","code":0,"msg":"waiting_external","data":{"invocation_id":")" +
           invocation + R"(","execution_status":"waiting_external","execution_receipt":{)" +
           std::string(kRoute) +
           R"(,"dispatch_id":"disp-1","harness_task_id":"task-1","desktop_run_id":"run-1"}}})";
  }
  static std::string Interaction(const std::string& invocation) {
    return R"({"schema":"tessiva.core_cloud_capability_result.v1","code":0,"msg":"interaction_required","data":{"invocation_id":")" +
           invocation + R"(","execution_status":"interaction_required","execution_receipt":{)" +
           std::string(kRoute) +
           R"(,"harness_task_id":"task-1"},"interaction_request":{"contract_identity":{"contract_id":"contract-1",)"
           R"("revision_or_version":"2","lifecycle_state":"published"},"interaction_kind":"review_cut",)"
           R"("business_context":{"cut":"a"},"allowed_actions":["approve","reject"],)"
           R"("remote_pause_ref":{"harness_pause_token":"pause-1","paused_attempt_revision":1}}}})";
  }
  static std::string Checkpoint(const std::string& invocation) {
    return R"({"schema":"tessiva.core_cloud_capability_result.v1","code":0,"msg":"checkpoint_returned","data":{"invocation_id":")" +
           invocation + R"(","execution_status":"checkpoint_returned","execution_receipt":{)" +
           std::string(kRoute) +
           R"(,"harness_task_id":"task-1"},"checkpoint_receipt":{"schema":"orvanta.graph_checkpoint_receipt.v1",)"
           R"("checkpoint_id":"cp-1","node_id":"render","trigger":"after_success","behavior":"return",)"
           R"("payload":{"step":1}}}})";
  }
  // status "failed" or "cancelled"; message may be empty.
  static std::string Failure(const std::string& invocation, const std::string& status, int code,
                             const std::string& error_code, const std::string& message) {
    std::string error = R"({"code":")" + error_code + "\"";
    if (!message.empty()) error += R"(,"message":")" + message + "\"";
    error += R"(,"repair_metadata":{"hint":"shorter"}})";
    return R"({"schema":"tessiva.core_cloud_capability_result.v1","code":)" + std::to_string(code) +
           R"(,"msg":")" + error_code + R"(","data":{"invocation_id":")" + invocation +
           R"(","execution_status":")" + status +
           R"(","execution_receipt":{"dispatch_id":"disp-1",)"
           R"("harness_task_id":"task-1","desktop_run_id":"run-1"},"error":)" +
           error + "}}";
  }

  skillruntime::testing::TempDir tmp;
  base::testkit::FakeCloud cloud;
  base::testkit::FakeArtifacts cloud_store{cloud};
  base::testkit::FakeCloud shell;
  base::testkit::FakeArtifacts shell_store{shell, std::string(base::testkit::kShellArtifactContentPath), ""};
  base::FakeClock clock{workflow::runtimev1::testing::T0()};
  Config cfg;
  std::shared_ptr<Server> server;
};

inline base::json::Object RemoteRigParse(std::string_view text) {
  auto v = base::json::Read(text);
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}

}  // namespace veskcore::adapter::testing
