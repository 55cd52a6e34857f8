// Node recovery against a fake cloud over loopback HTTP: the rules the request is built by
// (each refusal with its status), the request as sent (route, body, bearer and desktop
// identity headers), every outcome of the answer, and the handler: inspect and preflight
// change nothing, a start queues a failed instance with its reconciliation prepared, an
// event and the state file written, and asks for the run; a start of a re-executed node
// moves the re-execution to the new revision execution.
#include "veskcore/internal/adapter/workflowhost/workflow_node_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace nr = workflow::noderecovery;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;

const WorkflowIdentity kNodeRecUser{"ent", "u1"};
const rt::Identity kNodeRecEngineUser{"ent", "u1"};
const std::string kNodeRecRoute(kNodeRecoveryPath);

// start > a > render > c > end: the cloud capability render between two local skills.
workflow::Definition NodeRecDefinition() {
  return testing::RecoveryGraph("wf-video", "G", {"a", "render", "c"},
                                {{"start", "a"}, {"a", "render"}, {"render", "c"}, {"c", "end"}});
}

// A bounded video start of app.video on desk-1 (session "3", epoch "7"), the desktop of the
// creation request it was started from.
rt::InstanceRecord NodeRecInstance(const std::string& status) {
  rt::InstanceRecord r = testing::BoundedVideoInstance(testing::RecoveryIdentityInstance().instance_id,
                                                       status, NodeRecDefinition());
  r.output = json::Object{{"partial", true}};
  r.error = rt::ExecutionError{.code = "node_execution_failed", .message = "render failed"};
  return r;
}

rt::NodeRun NodeRecRun(const std::string& node, int64_t attempt, const std::string& status,
                       const std::string& dispatch = "wfi_inv1") {
  return {.node_run_id = "wfn_" + node + "_" + std::to_string(attempt),
          .instance_id = "wfi_recover",
          .node_id = node,
          .attempt = attempt,
          .status = status,
          .dispatch_id = dispatch,
          .harness_task_id = dispatch.empty() ? "" : "task-" + node};
}

// The instance's runs when render failed at its first attempt.
std::vector<rt::NodeRun> NodeRecFailedRuns() {
  return {NodeRecRun("start", 1, "succeeded", ""), NodeRecRun("a", 1, "succeeded", ""),
          NodeRecRun("render", 1, "failed")};
}

nr::NodeRecoveryTarget NodeRecTarget(bool full = true) {
  nr::NodeRecoveryTarget t{.workflow_node_id = "render"};
  if (full) {
    t.node_instance_id = "ni-1";
    t.expected_attempt_no = 1;
    t.preflight_id = "pf-1";
  }
  return t;
}

coreWorkflowControlRequest NodeRecControl(const std::string& action,
                                          std::optional<nr::NodeRecoveryTarget> target = NodeRecTarget()) {
  coreWorkflowControlRequest c;
  c.instance_id = "wfi_recover";
  c.action = action;
  c.node_recovery = std::move(target);
  return c;
}

// A re-execution of render projected at attempt 2 (run wfn_render_2) from source run
// wfn_render_1, revision rev-1 / execution rx-1.
coreReexecutionIntent NodeRecProjectedIntent() {
  coreReexecutionIntent intent;
  intent.input = {
      .action = "start",
      .workflow_instance_id = "wfi_recover",
      .node_run_id = "wfn_render_1",
      .invocation_id = "wfi_inv1",
      .target = {.workflow_node_id = "render", .node_instance_id = "ni-1", .expected_attempt_no = 1}};
  intent.phase = std::string(kReexecutionPhaseProjected);
  intent.receipt.workflow_node_id = "render";
  intent.receipt.node_run_id = "wfn_render_1";
  intent.receipt.invocation_id = "wfi_inv1";
  intent.receipt.run_id = "run-1";
  intent.receipt.revision_id = "rev-1";
  intent.receipt.revision_execution_id = "rx-1";
  intent.receipt.target_attempt_no = 2;
  intent.receipt.status = "failed";
  intent.projection_node_run_id = "wfn_render_2";
  return intent;
}

// A server whose desktop is desk-1, the instances' desktop, with its current authorization
// (session "gen-9") and the creation experience projection of app.video (epoch "epoch-app").
Server& NodeRecServer(testing::RemoteNodeRig& rig) {
  rig.cfg.InstanceCode = "desk-1";
  rig.WriteProjection("ent", "u1", "desk-1");
  Server& s = rig.Build();
  testing::SaveRecoveryIdentityProjection(
      s, [](std::string& text) { testing::RecoveryIdentityReplaceAll(text, "\"desk-01\"", "\"desk-1\""); });
  return s;
}

json::Object NodeRecActiveContext(const coreReexecutionIntent& intent) {
  auto value = json::ToValue(intent);
  EXPECT_TRUE(value);
  return json::Object{{std::string(kReexecutionActiveKey), json::Object{{"render", *value}}}};
}

// ---------------------------------------------------------------------------------------

TEST(NodeRecoveryRequest, EachRuleRefusesInItsOrder) {
  using Edit =
      std::function<void(coreWorkflowControlRequest&, rt::InstanceRecord&, std::vector<rt::NodeRun>&)>;
  struct Case {
    std::string name;
    std::string action;
    std::optional<nr::NodeRecoveryTarget> target;
    Edit edit;
    std::string error;  // "" when accepted
    int status = 0;
  };
  const Edit none = [](coreWorkflowControlRequest&, rt::InstanceRecord&, std::vector<rt::NodeRun>&) {};
  auto on_control = [](std::function<void(coreWorkflowControlRequest&)> f) -> Edit {
    return [f](coreWorkflowControlRequest& c, rt::InstanceRecord&, std::vector<rt::NodeRun>&) { f(c); };
  };
  auto on_instance = [](std::function<void(rt::InstanceRecord&)> f) -> Edit {
    return [f](coreWorkflowControlRequest&, rt::InstanceRecord& in, std::vector<rt::NodeRun>&) { f(in); };
  };
  auto add_run = [](rt::NodeRun run) -> Edit {
    return [run](coreWorkflowControlRequest&, rt::InstanceRecord&, std::vector<rt::NodeRun>& runs) {
      runs.push_back(run);
    };
  };
  const nr::NodeRecoveryTarget no_instance{.workflow_node_id = "render", .expected_attempt_no = 1};
  const nr::NodeRecoveryTarget no_attempt{.workflow_node_id = "render", .node_instance_id = "ni-1"};
  const nr::NodeRecoveryTarget negative{.workflow_node_id = "render",
                                        .node_instance_id = "ni-1",
                                        .expected_attempt_no = -1,
                                        .preflight_id = "p"};
  const nr::NodeRecoveryTarget no_preflight{
      .workflow_node_id = "render", .node_instance_id = "ni-1", .expected_attempt_no = 1};
  const std::vector<Case> cases = {
      {"no target", "node_recovery_inspect", std::nullopt, none, "node_recovery_request_invalid", 400},
      {"empty input patch", "node_recovery_inspect", NodeRecTarget(),
       on_control([](auto& c) { c.input_patch = json::Object{}; }), "node_recovery_request_invalid", 400},
      {"design recovery beside it", "node_recovery_start", NodeRecTarget(),
       on_control([](auto& c) { c.design_recovery = workflow::DesignRecoveryRequest{}; }),
       "node_recovery_request_invalid", 400},
      {"retry node beside it", "node_recovery_start", NodeRecTarget(),
       on_control([](auto& c) { c.retry_from_node_id = "a"; }), "node_recovery_request_invalid", 400},
      {"request rule before action rule", "node_recovery_Start", std::nullopt, none,
       "node_recovery_request_invalid", 400},
      {"capital S", "node_recovery_Start", NodeRecTarget(), none, "node_recovery_action_invalid", 400},
      {"prefix alone", "node_recovery_", NodeRecTarget(), none, "node_recovery_action_invalid", 400},
      {"status is not an action here", "node_recovery_status", NodeRecTarget(), none,
       "node_recovery_action_invalid", 400},
      {"node without runs", "node_recovery_inspect", nr::NodeRecoveryTarget{.workflow_node_id = "c"}, none,
       "node_recovery_target_unavailable", 500},
      {"latest run without dispatch id", "node_recovery_inspect", NodeRecTarget(),
       add_run(NodeRecRun("render", 2, "failed", "")), "node_recovery_target_unavailable", 500},
      {"no capability invocation schema", "node_recovery_inspect", NodeRecTarget(),
       on_instance([](auto& in) { in.capability_invocation_schema.clear(); }),
       "node_recovery_target_unavailable", 500},
      {"schema with a trailing space", "node_recovery_inspect", NodeRecTarget(),
       on_instance([](auto& in) { in.capability_invocation_schema += " "; }),
       "node_recovery_target_unavailable", 500},
      {"inspect without node instance or attempt", "node_recovery_inspect", NodeRecTarget(false), none, ""},
      {"preflight without node instance", "node_recovery_preflight", no_instance, none,
       "node_recovery_target_required", 400},
      {"preflight with attempt 0", "node_recovery_preflight", no_attempt, none,
       "node_recovery_target_required", 400},
      {"start with a negative attempt", "node_recovery_start", negative, none,
       "node_recovery_target_required", 400},
      {"preflight of a waiting instance", "node_recovery_preflight", NodeRecTarget(),
       on_instance([](auto& in) { in.status = "waiting_user"; }), "node_recovery_not_failed_boundary", 500},
      {"inspect of a waiting instance", "node_recovery_inspect", NodeRecTarget(),
       on_instance([](auto& in) { in.status = "waiting_user"; }), ""},
      {"preflight of a run that did not fail", "node_recovery_preflight", NodeRecTarget(),
       add_run(NodeRecRun("render", 2, "waiting")), "node_recovery_not_failed_boundary", 500},
      {"preflight of a failed run", "node_recovery_preflight", NodeRecTarget(), none, ""},
      {"start without preflight", "node_recovery_start", no_preflight, none,
       "node_recovery_preflight_required", 400},
      {"start of an instance that is not failed", "node_recovery_start", NodeRecTarget(),
       on_instance([](auto& in) { in.status = "running"; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coreWorkflowControlRequest control = NodeRecControl(c.action, c.target);
    rt::InstanceRecord instance = NodeRecInstance("failed");
    std::vector<rt::NodeRun> runs = NodeRecFailedRuns();
    c.edit(control, instance, runs);
    auto request = coreNodeRecoveryRequest(instance, runs, control);
    if (c.error.empty()) {
      ASSERT_TRUE(request) << request.error().text();
      EXPECT_EQ(request->target, *c.target);
      EXPECT_EQ(request->action, c.action.substr(14));
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().text(), c.error);
      EXPECT_EQ(coreWorkflowErrorStatus(request.error()), c.status);
    }
  }
}

TEST(NodeRecoveryRequest, AsksAboutTheLatestRunOrTheReexecutionItProjects) {
  rt::InstanceRecord instance = NodeRecInstance("failed");
  std::vector<rt::NodeRun> runs = NodeRecFailedRuns();
  runs.push_back(NodeRecRun("render", 2, "failed", "wfi_inv2"));
  // Equal attempts: the first listed stays the latest.
  rt::NodeRun twin = NodeRecRun("render", 2, "failed", "wfi_inv3");
  twin.node_run_id = "wfn_render_2b";
  runs.push_back(twin);
  auto request = coreNodeRecoveryRequest(instance, runs, NodeRecControl("node_recovery_start"));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(*json::Encode(*request),
            R"({"action":"start","workflow_instance_id":"wfi_recover","node_run_id":"wfn_render_2",)"
            R"("invocation_id":"wfi_inv2","target":{"workflow_node_id":"render","node_instance_id":"ni-1",)"
            R"("expected_attempt_no":1,"preflight_id":"pf-1"}})");

  // The latest run is the projection of render's re-execution: its source and revision.
  instance.control_context = NodeRecActiveContext(NodeRecProjectedIntent());
  request = coreNodeRecoveryRequest(instance, runs, NodeRecControl("node_recovery_preflight"));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(*json::Encode(*request),
            R"({"revision_id":"rev-1","revision_execution_id":"rx-1","action":"preflight",)"
            R"("workflow_instance_id":"wfi_recover","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1",)"
            R"("target":{"workflow_node_id":"render","node_instance_id":"ni-1","expected_attempt_no":1,)"
            R"("preflight_id":"pf-1"}})");

  // A re-execution whose projection is no longer the latest run is not looked at.
  runs.push_back(NodeRecRun("render", 3, "failed", "wfi_inv4"));
  request = coreNodeRecoveryRequest(instance, runs, NodeRecControl("node_recovery_inspect"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->node_run_id, "wfn_render_3");
  EXPECT_EQ(request->invocation_id, "wfi_inv4");
  EXPECT_TRUE(request->revision_id.empty());
  EXPECT_TRUE(request->revision_execution_id.empty());
}

// ---------------------------------------------------------------------------------------

// A result that passes every echo check of a request from NodeRecControl, members of extra
// appended.
std::string NodeRecData(const std::string& extra = "") {
  return R"({"workflow_node_id":"render","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1",)"
         R"("run_id":"run-1","graph_status":"failed","selected_node_instance_id":"ni-1",)"
         R"("target_attempt_no":2,"preflight_id":"pf-1","recovery_id":"rec-1","status":"queued",)"
         R"("nodes":[{"node_id":"render","node_instance_id":"ni-1","attempt_no":1,"status":"failed",)"
         R"("recoverable":true,"decision":"recover"},{"node_id":"c","node_instance_id":"ni-2",)"
         R"("recoverable":false,"blocked_reason":"downstream","reuse_source_attempt":1}])" +
         extra + "}";
}
std::string NodeRecReply(int code, const std::string& msg, const std::string& data = NodeRecData()) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + R"(","data":)" + data + "}";
}

class NodeRecoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = server_.workflowV1();
    ASSERT_NE(host_, nullptr);
    // The restart recovery of an empty store ends at once; the recording runner then
    // sees only the runs these tests ask for.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    host_->SetRunner(runner_);
  }
  rt::Service& svc() { return host_->service(); }

  void Store(const rt::InstanceRecord& instance, const std::vector<rt::NodeRun>& runs) {
    auto st = svc().InsertInstance(instance);
    ASSERT_TRUE(st) << st.error().text();
    for (const auto& run : runs) {
      auto saved = svc().SaveNodeRun(kNodeRecEngineUser, run);
      ASSERT_TRUE(saved) << saved.error().text();
    }
  }
  rt::InstanceRecord Current() { return *svc().GetInstance(kNodeRecEngineUser, "wfi_recover"); }

  base::Result<nr::NodeRecoveryResult> Exchange(const nr::NodeRecoveryRequest& request,
                                                const base::Context& ctx = base::Context::Background()) {
    return requestNodeRecovery(server_, ctx, kNodeRecUser, NodeRecInstance("failed"), request);
  }
  static nr::NodeRecoveryRequest Request(const std::string& action) {
    auto rq = coreNodeRecoveryRequest(NodeRecInstance("failed"), NodeRecFailedRuns(),
                                      NodeRecControl("node_recovery_" + action));
    EXPECT_TRUE(rq) << rq.error().text();
    return rq ? *rq : nr::NodeRecoveryRequest{};
  }
  static std::string Text(const base::Result<nr::NodeRecoveryResult>& r) { return r ? "" : r.error().text(); }

  // One handling of the control request against the stored instance. The response is
  // dropped before this returns, which asks for a run the handler left to after the answer.
  testing::EnvelopeAnswer Handle(const coreWorkflowControlRequest& control,
                                 const WorkflowIdentity& who = kNodeRecUser) {
    base::http::Request rq;
    rq.method = "POST";
    rq.context = base::Context::Background();
    testing::EnvelopeAnswer out;
    {
      base::http::Response rs;
      handleCoreNodeRecovery(server_, who, rq, rs, Current(), control);
      raw_ = rs.body;
      out = testing::ReadEnvelopeAnswer(rs.status, rs.body);
    }
    return out;
  }
  // Everything a recovery may change.
  std::string Fingerprint() {
    return *json::Encode(Current()) + "\n" +
           *json::Encode(*svc().NodeRuns(kNodeRecEngineUser, "wfi_recover")) + "\n" +
           *json::Encode(*svc().Events(kNodeRecEngineUser, "wfi_recover", 0, 500));
  }
  // The engine as the next process reads it from the state file.
  std::unique_ptr<WorkflowV1Host> Reloaded() {
    return std::make_unique<WorkflowV1Host>(rig_.cfg, reload_tasks_, base::RealClock());
  }

  testing::RemoteNodeRig rig_;
  Server& server_ = NodeRecServer(rig_);
  WorkflowV1Host* host_ = nullptr;
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
  TaskRunner reload_tasks_;
  std::string raw_;
};

using NodeRecoveryExchange = NodeRecoveryFixture;

TEST_F(NodeRecoveryExchange, PostsEachActionWithTheRecoveryTransportIdentity) {
  const std::string target =
      R"("target":{"workflow_node_id":"render","node_instance_id":"ni-1","expected_attempt_no":1,"preflight_id":"pf-1"}})";
  for (const std::string action : {"inspect", "preflight", "start"}) {
    SCOPED_TRACE(action);
    rig_.cloud.Reset();
    rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
    auto got = Exchange(Request(action));
    ASSERT_TRUE(got) << got.error().text();
    const auto sent = rig_.cloud.Requests("POST", kNodeRecRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, kNodeRecRoute);  // the base URL's trailing slashes dropped
    EXPECT_EQ(sent[0].body, R"({"action":")" + action +
                                R"(","workflow_instance_id":"wfi_recover","node_run_id":"wfn_render_1",)"
                                R"("invocation_id":"wfi_inv1",)" +
                                target);
    const auto& h = sent[0].headers;
    EXPECT_EQ(h.Get("Content-Type"), "application/json");
    EXPECT_EQ(h.Get("Authorization"), "Bearer inst-tok");
    EXPECT_EQ(h.Values("X-Tessi-Desktop-Instance-Code"), std::vector<std::string>{"desk-1"});
    EXPECT_EQ(h.Values("X-Tessi-Session-Generation"), std::vector<std::string>{"gen-9"});
    // The projection's session and epoch, not the instance's "3" and "7".
    EXPECT_EQ(h.Values("X-Tessi-Authorization-Epoch"), std::vector<std::string>{"epoch-app"});
  }
}

TEST_F(NodeRecoveryExchange, NothingIsSentWithoutTheTransportIdentityOrTheCloud) {
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
  rig_.RemoveProjection();
  EXPECT_EQ(Text(Exchange(Request("inspect"))), "core_cloud_capability_current_authorization_unavailable");
  rig_.WriteProjection("ent", "u1", "desk-1", "gen-10");  // a later session than the projection's
  EXPECT_EQ(Text(Exchange(Request("start"))), "node_recovery_current_application_identity_mismatch");
  EXPECT_EQ(rig_.cloud.Count("POST", kNodeRecRoute), 0u);

  struct Setup {
    std::string name, url, token;
  };
  // Held refusing: a stopped server's port could be taken by another test's server.
  const base::testkit::RefusedPort refused;
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(refused.port());
  for (const Setup& c : std::vector<Setup>{{"blank base URL", "  ", "tok"},
                                           {"blank token", rig_.cloud.url(), " \t"},
                                           {"unreachable", closed_url, "tok"}}) {
    SCOPED_TRACE(c.name);
    testing::RemoteNodeRig rig;
    rig.cfg.VeskCloudBaseURL = c.url;
    rig.cfg.InstanceToken = c.token;
    Server& s = NodeRecServer(rig);
    auto got = requestNodeRecovery(s, base::Context::Background(), kNodeRecUser, NodeRecInstance("failed"),
                                   Request("inspect"));
    EXPECT_EQ(Text(got), "node_recovery_unavailable");
  }
  EXPECT_EQ(rig_.cloud.Count("POST", kNodeRecRoute), 0u);

  rig_.WriteProjection("ent", "u1", "desk-1");
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Drop());
  EXPECT_EQ(Text(Exchange(Request("start"))), "node_recovery_unavailable");
  // The caller's cancellation ends a call that hangs.
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Hang());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_EQ(Text(Exchange(Request("start"), ctx)), "node_recovery_unavailable");
}

TEST_F(NodeRecoveryExchange, EachAnswerHasOneOutcome) {
  struct Case {
    std::string name, action;
    Answer answer;
    std::string error;  // "" for success
  };
  auto with = [](const std::string& extra) {
    return Answer::Json(200, NodeRecReply(0, "ok", NodeRecData(extra)));
  };
  const std::string bare_node =
      R"({"workflow_node_id":"render","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1","run_id":"run-1",)"
      R"("graph_status":"","nodes":[{"node_id":"a","node_instance_id":"n","recoverable":true,"extra":1}]})";
  const std::vector<Case> cases = {
      {"start", "start", Answer::Json(200, NodeRecReply(0, "ok")), ""},
      {"white space after the envelope", "inspect", Answer::Json(200, NodeRecReply(0, "ok") + " \n\t"), ""},
      {"empty body", "inspect", Answer::Json(200, ""), "node_recovery_response_invalid"},
      {"not JSON", "inspect", Answer::Text(502, "bad gateway"), "node_recovery_response_invalid"},
      {"two JSON values", "inspect", Answer::Json(200, NodeRecReply(0, "ok") + NodeRecReply(0, "ok")),
       "node_recovery_response_invalid"},
      {"unknown top-level key", "inspect",
       Answer::Json(200, R"({"code":0,"msg":"ok","data":)" + NodeRecData() + R"(,"trace":"t"})"),
       "node_recovery_response_invalid"},
      {"unknown key in the result", "inspect", with(R"(,"x":1)"), "node_recovery_response_invalid"},
      {"unknown key in a node entry", "inspect", Answer::Json(200, NodeRecReply(0, "ok", bare_node)),
       "node_recovery_response_invalid"},
      {"wrong type", "inspect", Answer::Json(200, R"({"code":"0","msg":"ok","data":null})"),
       "node_recovery_response_invalid"},
      {"refusal with a message", "start",
       Answer::Json(403, NodeRecReply(403, "core_instance_not_authorized")), "core_instance_not_authorized"},
      {"refusal with null data", "preflight",
       Answer::Json(409, R"({"code":409,"msg":"node_recovery_identity_mismatch","data":null})"),
       "node_recovery_identity_mismatch"},
      {"refusal without data", "inspect", Answer::Json(400, R"({"code":400,"msg":"bad_target"})"),
       "bad_target"},
      {"refusal without a message", "inspect", Answer::Json(500, R"({"code":500,"msg":""})"),
       "node_recovery_rejected"},
      {"code 0 on another status", "inspect", Answer::Json(201, NodeRecReply(0, "created")), "created"},
      {"a code on status 200", "inspect", Answer::Json(200, NodeRecReply(7, "")), "node_recovery_rejected"},
      {"another node", "inspect", with(R"(,"workflow_node_id":"c")"), "node_recovery_response_mismatch"},
      {"another node run", "preflight", with(R"(,"node_run_id":"wfn_render_0")"),
       "node_recovery_response_mismatch"},
      {"another invocation", "start", with(R"(,"invocation_id":"wfi_inv0")"),
       "node_recovery_response_mismatch"},
      {"no run id", "inspect", with(R"(,"run_id":"")"), "node_recovery_response_mismatch"},
      {"inspect selecting another node instance", "inspect", with(R"(,"selected_node_instance_id":"ni-9")"),
       ""},
      {"preflight selecting another node instance", "preflight",
       with(R"(,"selected_node_instance_id":"ni-9")"), "node_recovery_response_mismatch"},
      {"start without a recovery id", "start", with(R"(,"recovery_id":"")"),
       "node_recovery_response_mismatch"},
      {"start of another preflight", "start", with(R"(,"preflight_id":"pf-2")"),
       "node_recovery_response_mismatch"},
      {"preflight naming another preflight", "preflight", with(R"(,"preflight_id":"pf-2","recovery_id":"")"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.cloud.On("POST", kNodeRecRoute, c.answer);
    EXPECT_EQ(Text(Exchange(Request(c.action))), c.error);
  }
  // The graph comes back as the cloud sent it.
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
  auto got = Exchange(Request("inspect"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*json::Encode(*got), NodeRecData());
  // None sent: written null.
  const std::string bare =
      R"({"workflow_node_id":"render","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1","run_id":"run-1"})";
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok", bare)));
  got = Exchange(Request("inspect"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*json::Encode(*got),
            R"({"workflow_node_id":"render","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1",)"
            R"("run_id":"run-1","graph_status":"","nodes":null})");
}

TEST_F(NodeRecoveryExchange, TheAnswerIsReadToTwoMebibytes) {
  std::string fits = NodeRecReply(0, "ok");
  fits.resize(kMaxNodeRecoveryAnswerBytes, ' ');
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, fits));
  EXPECT_EQ(Text(Exchange(Request("inspect"))), "");
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, fits + " "));
  EXPECT_EQ(Text(Exchange(Request("inspect"))), "node_recovery_response_invalid");
  // The decoder refuses a body over the limit however it came.
  EXPECT_EQ(decodeNodeRecoveryAnswer(200, fits + " ", Request("inspect")).error().text(),
            "node_recovery_response_invalid");
}

// ---------------------------------------------------------------------------------------

using NodeRecoveryHandler = NodeRecoveryFixture;

TEST_F(NodeRecoveryHandler, InspectAndPreflightAnswerTheResultAndChangeNothing) {
  Store(NodeRecInstance("failed"), NodeRecFailedRuns());
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
  const std::string before = Fingerprint();
  for (const std::string action : {"inspect", "preflight"}) {
    SCOPED_TRACE(action);
    auto answer = Handle(NodeRecControl("node_recovery_" + action));
    EXPECT_EQ(answer.status, 200);
    // No "msg"; the cloud's own status passed through.
    EXPECT_EQ(raw_, R"({"code":0,"data":)" + NodeRecData() + "}\n");
  }
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_EQ(rig_.cloud.Count("POST", kNodeRecRoute), 2u);
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(NodeRecoveryHandler, StartQueuesTheFailedInstanceAndAsksForItsRun) {
  Store(NodeRecInstance("failed"), NodeRecFailedRuns());
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
  auto answer = Handle(NodeRecControl("node_recovery_start"));
  ASSERT_EQ(answer.status, 200) << raw_;
  EXPECT_EQ(answer.code(), 0);
  EXPECT_FALSE(answer.body.Contains("msg"));
  EXPECT_EQ(*answer.data().FindString("status"), "running");  // the cloud said "queued"
  EXPECT_EQ(*answer.data().FindString("recovery_id"), "rec-1");
  ASSERT_TRUE(runner_->WaitRuns(1));
  EXPECT_EQ(runner_->runs(), std::vector<std::string>{"wfi_recover"});

  auto check = [](rt::Service& engine) {
    auto got = engine.GetInstance(kNodeRecEngineUser, "wfi_recover");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, "queued");
    EXPECT_FALSE(got->error);
    ASSERT_TRUE(got->output);
    EXPECT_EQ(*json::Encode(*got->output), R"({"partial":true})");
    // The failed run goes back to waiting for the cloud's recovered attempt.
    auto latest = rt::LatestNodeRuns(*engine.NodeRuns(kNodeRecEngineUser, "wfi_recover"));
    EXPECT_EQ(latest.at("render").status, "waiting");
    EXPECT_EQ(latest.at("render").attempt, 1);
    EXPECT_FALSE(latest.at("render").error);
    auto events = *engine.Events(kNodeRecEngineUser, "wfi_recover", 0, 500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "instance.node_recovery_started");
    EXPECT_EQ(events[0].status, "queued");
    EXPECT_EQ(events[0].node_id, "render");
    EXPECT_EQ(*json::Encode(events[0].payload),
              R"({"invocation_id":"wfi_inv1","node_instance_id":"ni-1","preflight_id":"pf-1",)"
              R"("recovery_id":"rec-1","source_attempt_no":1,"target_attempt_no":2})");
  };
  check(svc());
  auto reloaded = Reloaded();
  check(reloaded->service());
}

TEST_F(NodeRecoveryHandler, StartOfAnInstanceThatIsNotFailedOnlyAsksForTheRun) {
  Store(NodeRecInstance("waiting_external"), NodeRecFailedRuns());
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok")));
  const std::string before = Fingerprint();
  auto answer = Handle(NodeRecControl("node_recovery_start"));
  ASSERT_EQ(answer.status, 200) << raw_;
  EXPECT_EQ(*answer.data().FindString("status"), "running");
  ASSERT_TRUE(runner_->WaitRuns(1));
  EXPECT_EQ(Fingerprint(), before);
}

TEST_F(NodeRecoveryHandler, ErrorsAreAnsweredWithTheirStatusAndChangeNothing) {
  Store(NodeRecInstance("failed"), NodeRecFailedRuns());
  const std::string before = Fingerprint();
  struct Case {
    std::string name, action;
    std::optional<Answer> answer;  // none: the cloud must not be called
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"refused before the call", "node_recovery_Start", std::nullopt, 400, "node_recovery_action_invalid"},
      {"the cloud's message", "node_recovery_start",
       Answer::Json(409, NodeRecReply(409, "node_recovery_identity_mismatch")), 409,
       "node_recovery_identity_mismatch"},
      {"the cloud without a message", "node_recovery_start", Answer::Json(500, R"({"code":500,"msg":""})"),
       500, "node_recovery_rejected"},
      {"an answer of another request", "node_recovery_start",
       Answer::Json(200, NodeRecReply(0, "ok", NodeRecData(R"(,"recovery_id":"")"))), 409,
       "node_recovery_response_mismatch"},
      {"not an envelope", "node_recovery_inspect", Answer::Text(200, "ok"), 400,
       "node_recovery_response_invalid"},
      {"no answer", "node_recovery_inspect", Answer::Drop(), 500, "node_recovery_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.cloud.Reset();
    if (c.answer) rig_.cloud.On("POST", kNodeRecRoute, *c.answer);
    auto answer = Handle(NodeRecControl(c.action));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code(), c.status);
    EXPECT_EQ(answer.msg(), c.msg);
    // A dropped connection may be tried once more by the client.
    EXPECT_EQ(rig_.cloud.Count("POST", kNodeRecRoute) != 0, c.answer.has_value());
  }
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_TRUE(runner_->runs().empty());

  // Another user's instance is the engine's not-found.
  EXPECT_EQ(Handle(NodeRecControl("node_recovery_inspect"), {"ent", "u2"}).status, 404);
}

TEST_F(NodeRecoveryHandler, AStartWhoseReconciliationFailsIsAnsweredAndQueuesNothing) {
  // render's latest run is the target, but it did not fail: nothing to reconcile.
  std::vector<rt::NodeRun> runs = NodeRecFailedRuns();
  runs.push_back(NodeRecRun("render", 2, "succeeded"));
  runs.push_back(NodeRecRun("c", 1, "failed", ""));
  Store(NodeRecInstance("failed"), runs);
  rig_.cloud.On("POST", kNodeRecRoute,
                Answer::Json(200, NodeRecReply(0, "ok", NodeRecData(R"(,"node_run_id":"wfn_render_2")"))));
  const std::string before = Fingerprint();
  auto answer = Handle(NodeRecControl("node_recovery_start"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.msg(), "workflow_external_reconciliation_target_invalid");
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_TRUE(runner_->runs().empty());
}

// ---------------------------------------------------------------------------------------

// render re-executed once (projection run wfn_render_2 at attempt 2), and that attempt
// failed at the cloud: the recovery of the re-executed node.
class NodeRecoveryOfAReexecution : public NodeRecoveryFixture {
 protected:
  void StoreReexecuted() {
    rt::InstanceRecord instance = NodeRecInstance("failed");
    instance.control_context = NodeRecActiveContext(NodeRecProjectedIntent());
    std::vector<rt::NodeRun> runs = NodeRecFailedRuns();
    runs.push_back(NodeRecRun("render", 2, "failed"));
    Store(instance, runs);
  }
  // The cloud's answer for the recovered revision, changed by extra.
  static std::string RevisionData(const std::string& extra = "") {
    return NodeRecData(R"(,"revision_id":"rev-1","previous_revision_execution_id":"rx-1",)"
                       R"("revision_execution_id":"rx-2","target_attempt_no":3)" +
                       extra);
  }
};

TEST_F(NodeRecoveryOfAReexecution, AResultThatDoesNotLineUpIsRefusedAndChangesNothing) {
  StoreReexecuted();
  const std::string before = Fingerprint();
  struct Case {
    std::string name, extra;
  };
  for (const Case& c : std::vector<Case>{
           {"another revision", R"(,"revision_id":"rev-2")"},
           {"replacing another revision execution", R"(,"previous_revision_execution_id":"rx-0")"},
           {"no new revision execution", R"(,"revision_execution_id":"")"},
           {"the same revision execution", R"(,"revision_execution_id":"rx-1")"},
           {"a target attempt not above the intent's", R"(,"target_attempt_no":2)"},
       }) {
    SCOPED_TRACE(c.name);
    rig_.cloud.Reset();
    rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok", RevisionData(c.extra))));
    auto answer = Handle(NodeRecControl("node_recovery_start"));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.msg(), "node_recovery_revision_receipt_mismatch");
    // What was sent: the re-execution's source run and invocation, with its revision.
    const auto sent = rig_.cloud.Requests("POST", kNodeRecRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].body.starts_with(
        R"({"revision_id":"rev-1","revision_execution_id":"rx-1","action":"start",)"
        R"("workflow_instance_id":"wfi_recover","node_run_id":"wfn_render_1","invocation_id":"wfi_inv1")"))
        << sent[0].body;
  }
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(NodeRecoveryOfAReexecution, StartMovesTheReexecutionToTheNewRevisionExecution) {
  StoreReexecuted();
  rig_.cloud.On("POST", kNodeRecRoute, Answer::Json(200, NodeRecReply(0, "ok", RevisionData())));
  auto answer = Handle(NodeRecControl("node_recovery_start"));
  ASSERT_EQ(answer.status, 200) << raw_;
  EXPECT_EQ(*answer.data().FindString("status"), "running");
  EXPECT_EQ(*answer.data().FindString("revision_execution_id"), "rx-2");
  ASSERT_TRUE(runner_->WaitRuns(1));

  auto check = [](rt::Service& engine) {
    auto got = engine.GetInstance(kNodeRecEngineUser, "wfi_recover");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, "queued");
    auto intent = activeReexecution(got->control_context, "render");
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->phase, "projected");
    EXPECT_EQ(intent->receipt.revision_id, "rev-1");
    EXPECT_EQ(intent->receipt.revision_execution_id, "rx-2");
    EXPECT_EQ(intent->receipt.target_attempt_no, 3);
    EXPECT_EQ(intent->receipt.status, "running");
    // render and what follows it that has runs: render itself, recomputed from attempt 2.
    ASSERT_EQ(intent->outer_nodes.size(), 3u);
    EXPECT_EQ(intent->outer_nodes[2].node_id, "render");
    EXPECT_EQ(intent->outer_nodes[2].attempt_no, 2);
    EXPECT_EQ(intent->outer_nodes[2].decision, "invalidate");
    EXPECT_EQ(intent->outer_nodes[0].decision, "reuse");
    // A new waiting run of render is the projection now.
    auto latest = rt::LatestNodeRuns(*engine.NodeRuns(kNodeRecEngineUser, "wfi_recover"));
    EXPECT_EQ(latest.at("render").attempt, 3);
    EXPECT_EQ(latest.at("render").status, "waiting");
    EXPECT_EQ(intent->projection_node_run_id, latest.at("render").node_run_id);
    EXPECT_EQ(latest.at("a").attempt, 1);
    auto events = *engine.Events(kNodeRecEngineUser, "wfi_recover", 0, 500);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "instance.node_reexecution_started");
  };
  check(svc());
  auto reloaded = Reloaded();
  check(reloaded->service());
}

}  // namespace
}  // namespace veskcore::adapter
