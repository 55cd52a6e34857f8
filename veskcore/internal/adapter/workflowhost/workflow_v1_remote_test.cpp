// Remote node execution over real loopback HTTP with the fake cloud and a fake desktop
// shell runtime: the governed node request (its body, the outcome of each answer, the
// waiting rules through transient failures and transient upload failures), the artifact
// promotion of both paths, and a coordinator run whose node waits for an accepted cloud
// task through an unreachable cloud until the node's own time-out ends it.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using testing::RemoteNodeRig;
using namespace std::chrono_literals;

const std::string kNodeExecute(kWorkflowNodeExecutePath);
constexpr std::string_view kClip = "artifact://desktop/shell/clip.mp4";

// Gives each test its own fake cloud and shell, with kClip already stored in the shell so that
// promoting it can succeed. A reference to any other shell artifact stands for one that cannot be
// read.
class RemoteExecution : public ::testing::Test {
 protected:
  RemoteExecution() {
    rig_.shell_store.Put(std::string(kClip), {.body = "mp4 bytes", .content_type = "video/mp4"});
  }
  rt::NodeExecutionOutcome Run(const rt::NodeExecutionRequest& rq,
                               const base::Context& ctx = base::Context::Background()) {
    return executeRemote(server_, ctx, rq);
  }
  static std::string Text(const rt::NodeExecutionOutcome& o) { return o.error ? o.error->text() : "<none>"; }
  // The index counts the node-execute posts since the test began, not since the last Run; at()
  // throws when there were fewer.
  json::Object SentBody(size_t i = 0) {
    return testing::ObjectOf(rig_.cloud.Requests("POST", kNodeExecute).at(i).body);
  }

  // Must stay declared before server_, whose initializer calls Start() on it.
  RemoteNodeRig rig_;
  // Started: the restart recovery, a task of its own, would otherwise run an instance a
  // test has just inserted beside the test's own coordinator.
  Server& server_ = rig_.Start();
};

// Sends the same request against each scripted answer and compares both the error and what is left
// of the result.
TEST_F(RemoteExecution, GovernedAnswersBecomeOutcomes) {
  // The invocation id equals the one the governed request sends, so the data belongs to that
  // request. "extra" is an unknown member that decoding has to ignore.
  const std::string data = R"({"invocation_id":"wfi_plain.s1.2","output":{"clip":"artifact://cloud/c.mp4"},)"
                           R"("dispatch_id":"d-1","harness_task_id":"task-1","extra":true})";
  struct Case {
    std::string name;
    Answer answer;
    // A value ending in a colon is compared as a prefix, because the reader's own error text
    // follows it; other values must match in full.
    std::string error;  // "" for success
    bool has_output;
  };
  // The first 409 carries full data, yet expects no output: a failed answer keeps only its
  // message, including the blanks around " node_busy ".
  const std::vector<Case> cases = {
      {"200", Answer::Json(200, R"({"code":0,"msg":"ok","data":)" + data + "}"), "", true},
      {"201 like 200", Answer::Json(201, R"({"code":0,"msg":"ok","data":)" + data + "}"), "", true},
      {"202 waits with the cloud's result",
       Answer::Json(202, R"({"code":0,"msg":"accepted","data":)" + data + "}"),
       "workflow_waiting_for_external_task", true},
      {"409 with msg, untrimmed",
       Answer::Json(409, R"({"code":409,"msg":" node_busy ","data":)" + data + "}"), " node_busy ", false},
      {"409 with blank msg", Answer::Json(409, R"({"code":409,"msg":"  "})"), "cloud_workflow_node_failed",
       false},
      {"500 not JSON", Answer::Text(500, "upstream exploded"),
       "cloud_workflow_node_invalid_response:", false},
      {"200 not an object", Answer::Json(200, "[1]"), "cloud_workflow_node_invalid_response:", false},
      {"200 wrong type", Answer::Json(200, R"({"code":"zero"})"),
       "cloud_workflow_node_invalid_response:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.cloud.On("POST", kNodeExecute, c.answer);
    const auto out = Run(RemoteNodeRig::GovernedRequest());
    if (c.error.ends_with(':')) {
      EXPECT_TRUE(Text(out).starts_with(c.error)) << Text(out);
    } else {
      EXPECT_EQ(out.error ? out.error->text() : "", c.error);
    }
    // Holds for 202 as well, where an error and an output are present together.
    EXPECT_EQ(out.result.output.has_value(), c.has_output);
    if (c.has_output) {
      EXPECT_EQ(out.result.harness_task_id, "task-1");
      EXPECT_EQ(out.result.dispatch_id, "d-1");
    }
  }
}

// Compares the whole body as text, which pins the order of the members and the absence of the
// empty ones, not just their values.
TEST_F(RemoteExecution, GovernedRequestBody) {
  rig_.cloud.On("POST", kNodeExecute, Answer::Json(200, R"({"code":0,"msg":"ok","data":{}})"));
  auto rq = RemoteNodeRig::GovernedRequest();
  rq.provider_policy_hash = "sha256:cc";
  rq.execution_preferences = json::Object{};  // empty: left out
  rq.existing_harness_task_id = "";
  // An empty "data" object is a valid completed answer for this request, as it has no video
  // governance binding.
  ASSERT_FALSE(Run(rq).error);
  auto sent = rig_.cloud.Requests("POST", kNodeExecute);
  // Exactly one post: a plain success is not sent twice.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/json");
  // The desktop identity headers belong to the bounded call only.
  EXPECT_EQ(sent[0].headers.Get("X-Tessi-Desktop-Instance-Code"), "");
  EXPECT_EQ(sent[0].headers.Get("X-Tessi-Session-Generation"), "");
  EXPECT_EQ(sent[0].headers.Get("X-Tessi-Authorization-Epoch"), "");
  // The digest is over the input alone when there is no manifest, method or pin.
  const std::string digest = "sha256:" + base::Sha256Hex(R"({"input":{"topic":"y"}})");
  // Members such as control_context, execution_preferences and existing_harness_task_id are empty
  // here and must not appear, while "attempt" and the input do.
  EXPECT_EQ(
      sent[0].body,
      R"({"instance_id":"wfi_plain","workflow_id":"wf","workflow_version":3,)"
      R"("workflow_content_hash":"sha256:aa","workflow_input_content_hash":"sha256:bb",)"
      R"("workflow_started_at":"2026-12-15T00:00:00.5Z","invocation_id":"wfi_plain.s1.2",)"
      R"("input_content_hash":")" +
          digest +
          R"(","application_id":"app.video",)"
          R"("node":{"id":"s1","type":"skill","name":"Step","position":{"x":0,"y":0},"config":{"skill_ref":"sk.s1"}},)"
          R"("input":{"topic":"y"},"provider_policy_hash":"sha256:cc","attempt":2,)"
          R"("existing_dispatch_id":"wfi_plain.s1.2"})");
}

// Walks down the three sources by blanking the preferred one each time; both ids are padded to
// show that the result is trimmed.
TEST_F(RemoteExecution, GovernedInvocationIDFallsBackInOrder) {
  auto rq = RemoteNodeRig::GovernedRequest();
  rq.invocation_id = " inv-9 ";
  EXPECT_EQ(governedInvocationID(rq), "inv-9");
  // Blank rather than empty, to show that blanks alone do not count as an id.
  rq.invocation_id = " ";
  rq.existing_dispatch_id = "  disp-3 ";
  EXPECT_EQ(governedInvocationID(rq), "disp-3");
  rq.existing_dispatch_id.clear();
  EXPECT_EQ(governedInvocationID(rq), "wfi_plain.s1.2");
  // The attempt stays at 2 from the rig's request, hence the ending of "I.N.2".
  rq.instance_id = "I";
  rq.node.id = "N";
  EXPECT_EQ(governedInvocationID(rq), "I.N.2");
}

// A request with a binding and another schema is refused locally, which the count of zero posts
// confirms.
TEST_F(RemoteExecution, AVideoGovernanceBindingNeedsTheGovernedTaskSchema) {
  auto rq = RemoteNodeRig::GovernedRequest();
  rq.video_governance_binding = json::Object{{"authority_scope", "x"}};
  rq.governed_task_schema = "tessiva.core_governed_capability_task.v0";
  EXPECT_EQ(Text(Run(rq)), "governed_invocation_protocol_version_unsupported");
  EXPECT_EQ(rig_.cloud.Count("POST", kNodeExecute), 0u);
}

// Follows desktop references through both paths and checks what the cloud finally receives in
// their place.
TEST_F(RemoteExecution, DesktopArtifactsArePromotedBeforeTheCall) {
  rig_.cloud.On("POST", kNodeExecute, Answer::Json(200, R"({"code":0,"msg":"ok","data":{}})"));
  auto rq = RemoteNodeRig::GovernedRequest();
  // One reference has a leading blank and the other sits inside an array; both have to come out as
  // the same cloud reference.
  rq.input = json::Object{{"clip", " " + std::string(kClip)},
                          {"again", json::Array{json::Value(std::string(kClip))}}};
  rq.control_context = json::Object{{"preview", std::string(kClip)}};
  // The streamed Run(rq) is evaluated only if the assertion fails, so a passing test posts once
  // here. SentBody(1) further down relies on that.
  ASSERT_FALSE(Run(rq).error) << Text(Run(rq));
  auto imports = rig_.cloud_store.Imports();
  ASSERT_FALSE(imports.empty());
  const std::string cloud_ref = imports[0].artifact_ref;
  // The key is built from the reference without its leading blank.
  EXPECT_EQ(imports[0].operation_key, "desktop-artifact-promotion:" + std::string(kClip));
  auto body = SentBody();
  EXPECT_EQ(*body.FindObject("input")->FindString("clip"), cloud_ref);
  EXPECT_EQ(body.FindObject("input")->FindArray("again")->at(0).AsString(), cloud_ref);
  EXPECT_EQ(*body.FindObject("control_context")->FindString("preview"), cloud_ref);
  // The digest covers the promoted input.
  json::Object promoted{{"again", json::Array{json::Value(cloud_ref)}}, {"clip", cloud_ref}};
  // Rebuilt from the cloud reference; a hash taken before the promotion would cover the desktop
  // reference and differ.
  EXPECT_EQ(*body.FindString("input_content_hash"),
            "sha256:" + base::Sha256Hex("{\"input\":" + json::Write(json::Value(promoted)).value() + "}"));

  // The bounded path promotes the input and sends no control context.
  auto bounded = RemoteNodeRig::BoundedRequest();
  bounded.input = json::Object{{"clip", std::string(kClip)}};
  // This artifact is not in the shell store, so the call could not succeed if the bounded path
  // tried to promote it.
  bounded.control_context = json::Object{{"preview", "artifact://desktop/shell/missing.mp4"}};
  rig_.cloud.On("POST", kNodeExecute, Answer::Json(200, RemoteNodeRig::Completed(bounded.invocation_id)));
  ASSERT_FALSE(Run(bounded).error) << Text(Run(bounded));
  // Index 1 is the bounded post; index 0 is the governed one above.
  auto sent = SentBody(1);
  EXPECT_EQ(*sent.FindObject("requested_capability")->FindObject("business_input")->FindString("clip"),
            cloud_ref);
  EXPECT_EQ(sent.Find("control_context"), nullptr);
}

// Each case makes the upload of the clip fail in its own way and checks whether the node waits or
// fails, and with which text.
TEST_F(RemoteExecution, TransientUploadFailuresKeepAGovernedNodeWaiting) {
  struct Case {
    std::string name;
    bool bounded;
    std::vector<Answer> imports;
    std::string existing_dispatch;
    std::string error;  // "" when the node waits
  };
  // The same 503 appears three times: it waits with a dispatch id, fails without an id, and fails
  // on the bounded path even though an id is set.
  const std::vector<Case> cases = {
      {"503 with a dispatch id", false, {Answer::Json(503, "busy")}, "wfi_plain.s1.2", ""},
      {"429 with a dispatch id", false, {Answer::Json(429, "slow down")}, "wfi_plain.s1.2", ""},
      {"500",
       false,
       {Answer::Json(500, "broken")},
       "wfi_plain.s1.2",
       "workflow_remote_artifact_promotion_failed:cloud_artifact_upload_bad_status:500:broken"},
      {"503 without any id",
       false,
       {Answer::Json(503, "busy")},
       "",
       "workflow_remote_artifact_promotion_failed:cloud_artifact_upload_bad_status:503:busy"},
      // A dropped reused connection is sent again once by the client: drop every try.
      {"upload not answered", false, {Answer::Drop(), Answer::Drop(), Answer::Drop()}, "wfi_plain.s1.2", ""},
      {"bounded never waits",
       true,
       {Answer::Json(503, "busy")},
       "wfi_invocation1",
       "workflow_remote_artifact_promotion_failed:cloud_artifact_upload_bad_status:503:busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.cloud_store.ScriptImports(c.imports);
    auto rq = c.bounded ? RemoteNodeRig::BoundedRequest() : RemoteNodeRig::GovernedRequest();
    // The input has to hold a desktop reference, or nothing would be uploaded and the scripted
    // failure would not be met.
    rq.input = json::Object{{"clip", std::string(kClip)}};
    rq.existing_dispatch_id = c.existing_dispatch;
    const auto out = Run(rq);
    if (c.error.empty()) {
      EXPECT_EQ(Text(out), "workflow_waiting_for_external_task");
      EXPECT_EQ(out.result.dispatch_id, c.existing_dispatch);
      // The waiting result holds the existing ids only; the invocation id worked out for the call
      // is not put into it.
      EXPECT_TRUE(out.result.invocation_id.empty());
    } else {
      EXPECT_EQ(Text(out), c.error);
    }
  }
  // Covers all cases together: whether it ends in waiting or in failure, a failed promotion stops
  // before the node call.
  EXPECT_EQ(rig_.cloud.Count("POST", kNodeExecute), 0u);

  // An unreadable desktop artifact and a failing control context promotion fail at once.
  auto rq = RemoteNodeRig::GovernedRequest();
  // The failure is on the desktop side, before any upload, so the dispatch id in the request does
  // not make the node wait.
  rq.input = json::Object{{"clip", "artifact://desktop/shell/missing.mp4"}};
  EXPECT_TRUE(
      Text(Run(rq)).starts_with("workflow_remote_artifact_promotion_failed:desktop_artifact_read_bad_status"))
      << Text(Run(rq));
  // An empty input promotes without trouble, which leaves the control context as the only thing
  // that can fail.
  rq.input = json::Object{};
  rq.control_context = json::Object{{"c", "artifact://desktop/shell/missing.mp4"}};
  EXPECT_TRUE(Text(Run(rq)).starts_with("workflow_remote_control_artifact_promotion_failed:"))
      << Text(Run(rq));
}

// Runs the same failing upload twice, before and after the time-out, so that only the clock
// differs between a wait and a failure.
TEST_F(RemoteExecution, ATransientUploadFailureStopsKeepingTheNodeWaitingOnceItTimedOut) {
  // The wait is measured against a stored run, so one is saved for the same instance, node and
  // attempt as the request.
  rig_.SaveStartedRun({.node_run_id = "wfn_s1",
                       .instance_id = "wfi_plain",
                       .node_id = "s1",
                       .attempt = 2,
                       .dispatch_id = "wfi_plain.s1.2"});
  auto rq = RemoteNodeRig::GovernedRequest();
  rq.node.config.Set("timeout_seconds", 10);
  rq.input = json::Object{{"clip", std::string(kClip)}};
  // Two answers, one for each Run below.
  rig_.cloud_store.ScriptImports({Answer::Json(503, "busy"), Answer::Json(503, "busy")});
  EXPECT_EQ(Text(Run(rq)), "workflow_waiting_for_external_task");
  // Exactly 10 s after the start the 10 s time-out already counts as passed; the limit itself is
  // not waited through.
  rig_.clock.Advance(10s);
  EXPECT_EQ(Text(Run(rq)),
            "workflow_remote_artifact_promotion_failed:cloud_artifact_upload_bad_status:503:busy");
}

// Checks the rule on bare error texts, without a server.
TEST(RemoteExecutionRules, KeepWaitingAfterArtifactPromotionFailure) {
  rt::NodeExecutionRequest with_id;
  // A desktop run id alone is enough for this rule, unlike the one for transport failures.
  with_id.existing_desktop_run_id = "run-1";
  const rt::NodeExecutionRequest without_ids;
  // The false cases mark the edges: "5030" only begins like 503, "cloud_artifact_upload_failed"
  // lacks the colon that must follow, and a failed desktop read is not an upload failure.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cloud_artifact_upload_failed:http_connect_refused", true},
      {"x:cloud_artifact_upload_bad_status:502:bad gateway", true},
      {"cloud_artifact_upload_bad_status:504:", true},
      {"cloud_artifact_upload_bad_status:429:later", true},
      {"cloud_artifact_upload_bad_status:500:broken", false},
      {"cloud_artifact_upload_bad_status:5030:odd", false},
      {"cloud_artifact_upload_failed", false},
      {"desktop_artifact_read_failed:http_connect_refused", false},
      {"cloud_artifact_upload_response_invalid:json", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(keepWaitingAfterArtifactPromotionFailure(base::Error(text), with_id), want);
    // Every text is tried without ids too, where even a transient failure must not wait.
    EXPECT_FALSE(keepWaitingAfterArtifactPromotionFailure(base::Error(text), without_ids));
  }
  EXPECT_FALSE(keepWaitingAfterArtifactPromotionFailure(std::nullopt, with_id));
}

// Covers a call that gets no answer and one whose answer breaks off, each with and without a
// harness task id.
TEST_F(RemoteExecution, GovernedTransportFailuresWaitOnlyForAHarnessTask) {
  // After the answer come the harness task id, the desktop run id, whether the context has ended,
  // and the expected error prefix; an empty prefix means that the node waits.
  const std::vector<RemoteNodeRig::TransportFailure> cases = {
      {"unreachable, harness task", Answer::Drop(), "task-1", "", false, ""},
      {"unreachable, desktop run only", Answer::Drop(), "", "run-1", false,
       "cloud_workflow_node_unreachable:"},
      {"unreachable, context ended", Answer::Drop(), "task-1", "", true, "cloud_workflow_node_unreachable:"},
      {"broken answer, harness task", testing::TruncatedAnswer(R"({"code":0,)"), "task-1", "", false, ""},
      {"broken answer, no task", testing::TruncatedAnswer(R"({"code":0,)"), "", "", false,
       "cloud_workflow_node_response_read_failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = RemoteNodeRig::GovernedRequest();
    const auto out = rig_.RunTransportFailure(c, kNodeExecute, rq);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(Text(out), "workflow_waiting_for_external_task");
      EXPECT_EQ(out.result.harness_task_id, c.harness_task_id);
      // The dispatch id does not count towards waiting here, but it is still handed back with the
      // task id.
      EXPECT_EQ(out.result.dispatch_id, rq.existing_dispatch_id);
      EXPECT_TRUE(out.result.invocation_id.empty());
    } else {
      EXPECT_TRUE(Text(out).starts_with(c.error_prefix)) << Text(out);
    }
  }
}

TEST_F(RemoteExecution, AGovernedAnswerOverItsLimitIsRefused) {
  std::string huge = R"({"code":0,"msg":"ok","data":{"output":{"pad":")";
  // The padding alone is as long as the limit, 32 << 20 = 33554432 bytes, so the JSON around it
  // takes the body over.
  huge.append(kMaxGovernedNodeAnswerBytes, 'p');
  huge += "\"}}}";
  rig_.cloud.On("POST", kNodeExecute, Answer::Json(200, std::move(huge)));
  auto rq = RemoteNodeRig::GovernedRequest();
  rq.existing_harness_task_id = "task-1";  // an answer that arrived is no transient failure
  // The outer code is the one for an invalid answer, and the reason follows it after a colon.
  EXPECT_EQ(Text(Run(rq)), "cloud_workflow_node_invalid_response:workflow_cloud_answer_too_large");
}

// Every executor node goes to the cloud: the remote path alone, under the real coordinator.
class RemoteOnlyExecutor final : public rt::NodeExecutor {
 public:
  explicit RemoteOnlyExecutor(Server& s) : s_(s) {}
  rt::NodeExecutionOutcome Execute(const base::Context& ctx, rt::NodeExecutionRequest rq) override {
    return executeRemote(s_, ctx, rq);
  }

 private:
  // Held by reference, so the server has to outlive the executor.
  Server& s_;
};

// The node's time-out is 60 s. The first round is accepted at 0 s, the rounds at 30 s and 59 s
// meet a dropped connection and wait, and the one at 60 s fails.
TEST_F(RemoteExecution, AnAcceptedTaskWaitsThroughAnUnreachableCloudUntilTheNodeTimesOut) {
  const rt::Identity id{"ent", "u1"};
  rt::InstanceRecord inst = rt::testing::PlainInstance("ent", "u1", "wfi_waits");
  (*inst.definition.nodes)[1].config.Set("timeout_seconds", 60);
  rt::Service& svc = server_.workflowV1()->service();
  ASSERT_TRUE(svc.InsertInstance(inst));
  RemoteOnlyExecutor executor(server_);
  // Uses the rig's clock, so advancing it ages the node without any real delay.
  const rt::Coordinator coordinator{.service = &svc, .executor = &executor, .clock = &rig_.clock};
  // Reads the runs afresh on each call, so every check sees what the last round stored.
  auto latest = [&] { return rt::LatestNodeRuns(*svc.NodeRuns(id, inst.instance_id)).at("s1"); };

  rig_.cloud.On("POST", kNodeExecute,
                Answer::Json(202, R"({"code":0,"msg":"accepted","data":{"harness_task_id":"task-1"}})"));
  auto st = coordinator.Run(base::Context::Background(), id, inst.instance_id);
  // A run that stops to wait returns a failed status whose error says so; success here would mean
  // that the instance had finished.
  ASSERT_FALSE(st);
  EXPECT_TRUE(rt::IsWaitingForExternalTask(st.error())) << st.error().text();
  EXPECT_EQ(latest().status, "waiting");
  EXPECT_EQ(latest().harness_task_id, "task-1");

  // The cloud goes away: the next rounds keep the node waiting on its task.
  rig_.cloud.On("POST", kNodeExecute, Answer::Drop());
  // 30 s and then 29 s add up to 59 s, one second short of the time-out.
  for (auto step : {30s, 29s}) {
    rig_.clock.Advance(step);
    st = coordinator.Run(base::Context::Background(), id, inst.instance_id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(rt::IsWaitingForExternalTask(st.error())) << st.error().text();
    EXPECT_EQ(latest().status, "waiting");
  }
  // (The client may send a request again once when a reused connection is dropped.)
  const auto sent = rig_.cloud.Requests("POST", kNodeExecute);
  // One accepted post and one for each of the two dropped rounds make three; resends can only add
  // to that.
  ASSERT_GE(sent.size(), 3u);
  // The id came from the 202 answer, so finding it in the last body shows that it was stored and
  // sent back in a later round.
  EXPECT_EQ(*testing::ObjectOf(sent.back().body).FindString("existing_harness_task_id"), "task-1");

  // Once the node's own time-out has passed, the unreachable cloud fails it.
  rig_.clock.Advance(1s);
  // The cloud still drops the connection and the task id is still stored, so only the elapsed 60 s
  // can change the outcome.
  st = coordinator.Run(base::Context::Background(), id, inst.instance_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(latest().status, "failed");
  ASSERT_TRUE(latest().error);
  EXPECT_TRUE(latest().error->message.starts_with("cloud_workflow_node_unreachable:"))
      << latest().error->message;
  // The failure of the node ends the whole instance too, rather than leaving it waiting.
  EXPECT_EQ(svc.GetInstance(id, inst.instance_id)->status, "failed");
}

}  // namespace
}  // namespace veskcore::adapter
