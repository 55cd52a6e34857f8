// Test support only: a server of a private runtime directory beside a fake cloud over real
// loopback HTTP, as every test of a cloud exchange of the workflow routes needs it, and the
// readers of the JSON those tests look at.
//   CloudServerRig: the plain server (ent/u1 on desk-1), started and stopped by the test.
//   RemoteNodeRig: that server on a fake clock with a fake desktop shell runtime, the skill
//     workspace's authorization projection (ent/u1/desk-01/gen-9) and node requests of both
//     cloud paths plus capability result envelopes that pass their contract checks.
//   Recovery identity: an instance of a bounded start for app.video on desk-01 and the shell
//     creation experience projection of that application (epoch "epoch-app"; the instance
//     pins "epoch-7" and session "gen-stored").
//     testing::RemoteNodeRig rig;  Server& s = rig.Build();
//     rig.cloud.On("POST", std::string(kWorkflowNodeExecutePath), Answer::Json(200, rig.Completed("inv")));
//     testing::SaveRecoveryIdentityProjection(s);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/fake_artifacts.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter::testing {

// --- reading JSON the cloud received or a call returned ---

// The object of text; an empty object (and a failed expectation) for anything else.
inline base::json::Object ObjectOf(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}
// A string member, "<absent>" when there is none.
inline std::string StringMember(const base::json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string("<absent>");
}
// An integer member, -1 when there is none.
inline int64_t IntMember(const base::json::Object& o, std::string_view key) {
  const base::json::Number* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

// A 200 answer whose stream promises more bytes than it sends: it breaks after head.
inline base::testkit::Answer TruncatedAnswer(std::string head) {
  base::testkit::Answer a;
  a.status = 200;
  a.headers = {{"Content-Type", "application/json"}, {"Content-Length", "4096"}};
  a.stream = [head = std::move(head)](base::http::ResponseStream& out, const base::Context&) {
    (void)out.Write(head);
  };
  return a;
}

// --- the server beside the fake cloud ---

// A configuration of the runtime directory dir for user u1 of enterprise ent on desk-1,
// talking to cloud (its base URL written with trailing slashes) with the instance token
// " inst-tok "; no sync at start.
inline Config CloudRigConfig(const base::testkit::FakeCloud& cloud, const base::testkit::TempDir& dir) {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  cfg.VeskCloudBaseURL = cloud.url() + "//";
  cfg.InstanceToken = " inst-tok ";
  cfg.EnterpriseCode = "ent";
  cfg.UserID = "u1";
  cfg.InstanceCode = "desk-1";
  cfg.AutoSyncOnStart = false;
  return cfg;
}

struct CloudServerRig {
  explicit CloudServerRig(std::string_view dir_prefix = "cloud-rig") : dir(dir_prefix) {}
  ~CloudServerRig() {
    if (server) server->Stop();
  }

  // The server of cfg, built without waiting for its start-up tasks.
  Server& Build() {
    server = NewServer(cfg, {.clock = clock_});
    return *server;
  }
  // The server of config (cfg when none is given), once its start-up tasks (the restart
  // recovery) have ended, so that they race nothing a test does next.
  Server& Start(std::optional<Config> config = std::nullopt) {
    if (config) cfg = std::move(*config);
    Build();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return *server;
  }
  // Ends the server; what it wrote stays in the runtime directory for the next Start.
  void Stop() { server.reset(); }

  WorkflowV1Host& host() const { return *server->workflowV1(); }
  workflow::runtimev1::Service& service() const { return host().service(); }

  // The events of one type of an instance, every page of them.
  std::vector<workflow::runtimev1::Event> EventsOf(const std::string& instance, std::string_view type,
                                                   const workflow::runtimev1::Identity& id = {"ent",
                                                                                              "u1"}) const {
    std::vector<workflow::runtimev1::Event> out;
    int64_t after = 0;
    while (true) {
      auto page = service().Events(id, instance, after, 500);
      EXPECT_TRUE(page) << page.error().text();
      if (!page || page->empty()) break;
      for (auto& ev : *page) {
        after = ev.sequence;
        if (ev.type == type) out.push_back(std::move(ev));
      }
    }
    return out;
  }

  base::testkit::FakeCloud cloud;
  base::testkit::TempDir dir;
  Config cfg = CloudRigConfig(cloud, dir);
  std::shared_ptr<Server> server;

 protected:
  // The clock of retry delays (the real one when null).
  const base::Clock* clock_ = nullptr;
};

// --- remote node execution ---

struct RemoteNodeRig : CloudServerRig {
  RemoteNodeRig() : CloudServerRig("remote-node") {
    cfg.RuntimeDir = (dir.path() / "runtime").string();
    cfg.InstanceCode = "desk-01";
    cfg.ShellRuntimeURL = shell.url();
    clock_ = &clock;
    WriteProjection();
  }
  // The server's tasks read the clock and call the shell: they end before those members go
  // (the base's destructor runs after them).
  ~RemoteNodeRig() {
    if (server) server->Stop();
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

  // A transport failure of a remote node run: what the cloud answers, the harness task and
  // desktop run the node already holds, whether the run's context has ended, and how the
  // run's error starts ("" when the node keeps waiting for its external task).
  struct TransportFailure {
    std::string name;
    base::testkit::Answer answer;
    std::string harness_task_id, desktop_run_id;
    bool cancelled;
    std::string error_prefix;
  };
  // Runs rq, given f's task and run ids, on the built server while the cloud answers path
  // with f's answer.
  workflow::runtimev1::NodeExecutionOutcome RunTransportFailure(
      const TransportFailure& f, const std::string& path, workflow::runtimev1::NodeExecutionRequest& rq) {
    cloud.On("POST", path, f.answer);
    rq.existing_harness_task_id = f.harness_task_id;
    rq.existing_desktop_run_id = f.desktop_run_id;
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    if (f.cancelled) ctx.Cancel();
    return executeRemote(*server, ctx, rq);
  }

  // The run of a node as the coordinator stored it when the attempt started (now, on the
  // rig's clock), in a plain instance of the same id inserted first.
  void SaveStartedRun(workflow::runtimev1::NodeRun run) {
    ASSERT_TRUE(
        service().InsertInstance(workflow::runtimev1::testing::PlainInstance("ent", "u1", run.instance_id)));
    run.status = "running";
    run.started_at = clock.Now();
    ASSERT_TRUE(service().SaveNodeRun({"ent", "u1"}, run));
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

  base::testkit::FakeArtifacts cloud_store{cloud};
  base::testkit::FakeCloud shell;
  base::testkit::FakeArtifacts shell_store{shell, std::string(base::testkit::kShellArtifactContentPath), ""};
  base::FakeClock clock{workflow::runtimev1::testing::T0()};
};

// --- the recovery transport identity of a bounded start ---

inline std::string RecoveryIdentityProjectionText() {
  auto text = base::ReadFile(std::string(TESSIVA_SOURCE_DIR) +
                             "/veskcore/internal/adapter/workflowhost/testdata/"
                             "workflow_recovery_transport_identity_projection.json");
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

inline void RecoveryIdentityReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Saves the fixture projection through the capability store, its text edited first.
inline void SaveRecoveryIdentityProjection(Server& s, const std::function<void(std::string&)>& edit = {}) {
  std::string text = RecoveryIdentityProjectionText();
  if (edit) edit(text);
  auto projection = base::json::Decode<application::ShellCreationExperienceProjection>(text);
  ASSERT_TRUE(projection) << projection.error().text();
  ASSERT_TRUE(s.capabilityStore().SaveCreationExperienceProjection(*projection));
}

inline workflow::runtimev1::InstanceRecord RecoveryIdentityInstance() {
  workflow::runtimev1::InstanceRecord in;
  in.enterprise_code = "ent";
  in.owner_user_id = "u1";
  in.instance_id = "wfi_recover";
  in.status = "failed";
  in.desktop_instance_code = "desk-01";
  in.session_generation = "gen-stored";
  in.authorization_epoch = "epoch-7";
  in.deployment_policy_ref = RemoteNodeRig::BoundedRequest().deployment_policy_ref;
  in.application_design_closure_ref = RemoteNodeRig::BoundedRequest().application_design_closure_ref;
  return in;
}

}  // namespace veskcore::adapter::testing
