// Design recovery against a fake cloud over HTTP, committed by the real engine: a failed
// instance retried with a fresh closure, a waiting one recovered (and the same request sent
// again), each read back from the state file by a new host; the refusals made before any
// cloud call, the cloud's refusals and malformed answers, with the status each answers.
#include "veskcore/internal/adapter/workflowhost/workflow_design_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using base::testkit::LoggedRequest;

// The same user in the adapter's and the engine's identity types. The two must agree: records are
// seeded under the engine identity and then looked up by the code under test through the adapter
// one.
const WorkflowIdentity kRecoveryUser{"ent", "u1"};
const rt::Identity kRecoveryEngineUser{"ent", "u1"};
constexpr std::string_view kRecoveryPath = "/api/v1/core/workflow-instances/design-recovery";

// The revision tells closures apart: "3" is what a seeded instance holds, "4" is what the fake
// cloud issues, and other values stand for closures that match neither.
application::ApplicationDesignClosureRef RecoveryClosure(const std::string& revision,
                                                         const std::string& app = "app.video") {
  return {.schema = "tessiva.application_design_closure_ref.v1",
          .application_id = app,
          .object_id = "design-1",
          .revision_or_version = revision,
          .lifecycle_state = "published"};
}

// start > a > render > c > end, and a parallel branch start > p > end: the cloud capability
// render between local skills (a bounded start names exactly one capability node, render).
workflow::Definition RecoveryDefinition() {
  // The order of this node list matters as well as the edges, because the expected lists of
  // invalidated ids follow definition order: c comes before p even when both are affected.
  return testing::RecoveryGraph(
      "wf-video", "G", {"a", "render", "c", "p"},
      {{"start", "a"}, {"a", "render"}, {"render", "c"}, {"c", "end"}, {"start", "p"}, {"p", "end"}});
}

// The cloud's receipt for a request it received: the request echoed (changed by mutate
// first), the closure moved to revision "4".
std::function<std::optional<Answer>(const LoggedRequest&)> RecoveryEcho(
    std::function<void(json::Object&)> mutate = nullptr, std::string closure_app = "app.video") {
  // Both captures are copies, since the cloud calls this handler long after RecoveryEcho has
  // returned. Returning no answer for another path leaves that request to whatever else is
  // scripted.
  return [mutate, closure_app](const LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != kRecoveryPath) return std::nullopt;
    auto v = json::Read(rq.body);
    if (!v || !v->IsObject()) return Answer::Json(400, "{}");
    json::Object request = v->AsObject();
    // Only the echoed copy is changed, so a test can make the answer differ from the sent request
    // in exactly one field.
    if (mutate) mutate(request);
    // The issued closure is built apart from the request, whose expected_closure still carries the
    // old revision. A different closure_app therefore passes the echo comparison and is caught
    // only at the commit.
    auto closure = json::ToValue(RecoveryClosure("4", closure_app));
    json::Object data{
        {"recovery_id", "rec-1"}, {"request", std::move(request)}, {"closure", std::move(*closure)}};
    json::Object envelope{{"code", int64_t{0}}, {"msg", ""}, {"data", std::move(data)}};
    return Answer::Json(200, *json::Write(json::Value(std::move(envelope))));
  };
}

// Runs the recovery functions against a fake cloud and a real engine. Tests start the rig before
// seeding records, and a config change has to come before that start. Seeding goes straight to the
// engine's service, after which a test calls the function under test and reads the result back
// from the service or from a reloaded host.
class DesignRecovery : public ::testing::Test {
 protected:
  rt::Service& svc() { return rig_.service(); }

  // Returns the record as built, not as stored later. Tests pass this copy to the recovery
  // functions, so it goes stale once a recovery has been committed.
  rt::InstanceRecord Insert(const std::string& status, bool closure = true, const std::string& id = "wfi_1") {
    rt::InstanceRecord r = testing::BoundedVideoInstance(id, status, RecoveryDefinition());
    if (closure) {
      r.application_design_closure_ref = RecoveryClosure("3");
    } else {
      // Only a bounded start carries a closure: this one is the plain kind.
      r.application_design_closure_ref.reset();
      // The prepared start ids are emptied too. The row without a closure never gets to use them,
      // as it is refused before a request is built.
      r.capability_invocation_schema.clear();
      r.node_execution_policies.clear();
      r.deployment_policy_ref.reset();
      r.authorized_provider_refs.clear();
      r.harness_project.reset();
      r.creation_request.reset();
      r.scoped_execution_preferences.clear();
      r.preference_scope_declarations.clear();
      r.prepare_id.clear();
      r.start_request_id.clear();
      r.desktop_instance_code.clear();
      r.session_generation.clear();
      r.authorization_epoch.clear();
    }
    auto st = svc().InsertInstance(r);
    EXPECT_TRUE(st) << st.error().text();
    return r;
  }
  void Run(const std::string& node, int64_t attempt, const std::string& status,
           const std::string& dispatch = "", const std::string& instance = "wfi_1") {
    // The id is derived from node and attempt, so render at attempt 1 is wfn_render_1. Expected
    // requests spell these ids out, so the pattern must stay as it is.
    rt::NodeRun run{.node_run_id = "wfn_" + node + "_" + std::to_string(attempt),
                    .instance_id = instance,
                    .node_id = node,
                    .attempt = attempt,
                    .status = status,
                    .dispatch_id = dispatch};
    auto saved = svc().SaveNodeRun(kRecoveryEngineUser, run);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // A failed instance: start and a succeeded, render failed; p succeeded on its own branch.
  rt::InstanceRecord FailedAtB(bool closure = true) {
    // c and end get no run on purpose: a test later checks that invalidating c does not create a
    // run for a node that had none.
    rt::InstanceRecord r = Insert("failed", closure);
    Run("start", 1, "succeeded");
    Run("a", 1, "succeeded");
    Run("p", 1, "succeeded");
    Run("render", 1, "failed");
    return r;
  }
  // Waiting on the user at render (run wfn_render_1, interaction wfiq_q1 at revision 1).
  rt::InstanceRecord WaitingAtB() {
    rt::InstanceRecord r = Insert("waiting_user");
    Run("start", 1, "succeeded");
    Run("a", 1, "succeeded");
    Run("p", 1, "succeeded");
    Run("render", 1, "waiting", "disp-1");
    // The pending interaction that recoverWaitingWorkflowDesign looks for; its id is the one
    // WaitingRequest names.
    rt::Interaction waiting{
        .interaction_id = "wfiq_q1", .instance_id = "wfi_1", .node_id = "render", .type = "user_input"};
    EXPECT_TRUE(svc().CreateInteraction(kRecoveryEngineUser, waiting));
    // The control is attached once the interaction exists. Its source fields repeat the run saved
    // above: node render, attempt 1, dispatch disp-1.
    EXPECT_TRUE(svc().AttachInteractionControl(kRecoveryEngineUser, waiting,
                                               {.contract_identity = {"c1", "r1", "published"},
                                                .remote_pause_ref = {"pause-1", 1},
                                                .source_node_id = "render",
                                                .source_attempt = 1,
                                                .source_invocation_id = "disp-1"}));
    return r;
  }
  // A request that matches WaitingAtB in every field. The design recovery id stays empty because
  // the instance has not been recovered yet. Refusal tests start from this and break one thing at
  // a time.
  workflow::DesignRecoveryRequest WaitingRequest() {
    workflow::DesignRecoveryRequest r;
    r.prepared_start_ref = {.prepare_id = "prep-1", .start_request_id = "start-1"};
    r.workflow_instance_id = "wfi_1";
    r.waiting = workflow::WaitingDesignRecoveryTarget{"wfn_render_1", "wfiq_q1", 1};
    r.expected_closure = RecoveryClosure("3");
    return r;
  }
  // Reads the engine's present record, which a second recovery needs: the copy returned by Insert
  // still has closure revision 3 and no recovery id. The instance must exist, since the result is
  // dereferenced unchecked.
  rt::InstanceRecord Current() { return *svc().GetInstance(kRecoveryEngineUser, "wfi_1"); }
  // Everything a recovery may change.
  std::string Fingerprint(const std::string& id = "wfi_1") {
    // Instance, runs, events and interactions are joined as JSON, so comparing two fingerprints
    // shows a change in any of them, including one extra event or attempt. At most 500 events are
    // read, far more than these tests produce.
    std::string out;
    out += *json::Encode(*svc().GetInstance(kRecoveryEngineUser, id)) + "\n";
    out += *json::Encode(*svc().NodeRuns(kRecoveryEngineUser, id)) + "\n";
    out += *json::Encode(*svc().Events(kRecoveryEngineUser, id, 0, 500)) + "\n";
    out += *json::Encode(*svc().Interactions(kRecoveryEngineUser, id)) + "\n";
    return out;
  }
  // The engine's state as a new process reads it from the state file.
  std::unique_ptr<WorkflowV1Host> Reloaded() {
    // It is built from the same config as the running server and so reads the same state file.
    // What it shows was written by the recovery's own commit, as the tests ask for no other save.
    return std::make_unique<WorkflowV1Host>(rig_.cfg, reload_tasks_, base::RealClock());
  }
  // What both recoveries commit: the instance queued under the cloud's recovery id and
  // closure revision 4, render invalidated to attempt 2, and one event of event_type on render
  // naming render and what follows it.
  static void ExpectRenderRecovered(rt::Service& engine, std::string_view event_type) {
    // Takes the engine as a parameter so the same expectations run on the live service and on a
    // reloaded one. An ASSERT here returns only from this helper, which is why callers test
    // HasFatalFailure before going on.
    auto got = engine.GetInstance(kRecoveryEngineUser, "wfi_1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, "queued");
    EXPECT_EQ(got->design_recovery_id, "rec-1");
    EXPECT_EQ(*got->application_design_closure_ref, RecoveryClosure("4"));
    auto latest = rt::LatestNodeRuns(*engine.NodeRuns(kRecoveryEngineUser, "wfi_1"));
    EXPECT_EQ(latest.at("render").status, "invalidated");
    // Attempt 1 was the failed or waiting run; the invalidation is recorded as attempt 2 and not
    // written over it. A later run of render is therefore attempt 3.
    EXPECT_EQ(latest.at("render").attempt, 2);
    auto events = *engine.Events(kRecoveryEngineUser, "wfi_1", 0, 500);
    // Seeding leaves no events behind, so the recovery's event is the only one and sits at index
    // 0.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, event_type);
    EXPECT_EQ(events[0].node_id, "render");
    EXPECT_EQ(Strings(events[0].payload.Find("invalidated_node_ids")),
              (std::vector<std::string>{"render", "c", "end"}));
  }
  // A missing or non-array value becomes an empty list and a non-string item becomes "?", so a
  // malformed payload shows up as a failed comparison and not as a bad access.
  static std::vector<std::string> Strings(const json::Value* v) {
    std::vector<std::string> out;
    if (!v || !v->IsArray()) return out;
    for (const auto& item : v->AsArray()) out.push_back(item.IsString() ? item.AsString() : "?");
    return out;
  }

  testing::CloudServerRig rig_{"design-recovery"};
  // Hosts made by Reloaded use this runner. As a fixture member it outlives them, because a test's
  // locals are destroyed before the fixture.
  TaskRunner reload_tasks_;
};

TEST_F(DesignRecovery, RetryOfAFailedInstanceIsCommittedAndWritten) {
  rig_.cloud.OnMatch(RecoveryEcho());
  rig_.Start();
  const rt::InstanceRecord inst = FailedAtB();
  ASSERT_TRUE(
      recoverWorkflowDesignForRetry(*rig_.server, base::Context::Background(), kRecoveryUser, inst, ""));

  // Exactly one exchange is expected; the recovery does not ask the cloud twice.
  auto calls = rig_.cloud.Requests("POST", kRecoveryPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  // No design recovery id yet and no waiting target: both keys are left out.
  EXPECT_EQ(calls[0].body,
            R"({"prepared_start_ref":{"prepare_id":"prep-1","start_request_id":"start-1"},)"
            R"("workflow_instance_id":"wfi_1","failed_node_run_id":"wfn_render_1","expected_closure":)" +
                *json::Encode(RecoveryClosure("3")) + "}");

  // Run twice, on the live engine and on a reloaded host, so that a commit kept only in memory
  // would fail the second pass.
  auto check = [&](rt::Service& engine) {
    // The failed node's automatic anchor is itself: render and what follows; only render ran.
    ExpectRenderRecovered(engine, "instance.design_recovered");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(engine.GetInstance(kRecoveryEngineUser, "wfi_1")->error);
    auto latest = rt::LatestNodeRuns(*engine.NodeRuns(kRecoveryEngineUser, "wfi_1"));
    // Work outside the invalidated part is kept: a lies before the anchor and p on the parallel
    // branch, so both stay succeeded.
    EXPECT_EQ(latest.at("a").status, "succeeded");
    EXPECT_EQ(latest.at("p").status, "succeeded");
    // c is listed in the event but still has no run: only nodes that had already run get an
    // invalidated attempt.
    EXPECT_FALSE(latest.contains("c"));
    auto events = *engine.Events(kRecoveryEngineUser, "wfi_1", 0, 500);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(events[0].payload.FindString("recovery_id"), nullptr);
    EXPECT_EQ(*events[0].payload.FindString("recovery_id"), "rec-1");
  };
  check(svc());
  auto reloaded = Reloaded();
  check(reloaded->service());

  // The next recovery carries the new id and closure.
  Run("render", 3, "failed");
  // The first recovery left the instance queued. It is put back to failed by hand, next to the new
  // failed attempt 3, to set up a second recovery.
  ASSERT_TRUE(svc().UpdateInstance(kRecoveryEngineUser, "wfi_1", "failed", std::nullopt, std::nullopt));
  // Reset empties the request log, so the count below covers only the second exchange. The echo
  // has to be installed again afterwards.
  rig_.cloud.Reset();
  rig_.cloud.OnMatch(RecoveryEcho());
  // Current() is needed here, not inst: the request must carry recovery id rec-1 and closure
  // revision 4, and inst has neither.
  ASSERT_TRUE(recoverWorkflowDesignForRetry(*rig_.server, base::Context::Background(), kRecoveryUser,
                                            Current(), "a"));
  calls = rig_.cloud.Requests("POST", kRecoveryPath);
  ASSERT_EQ(calls.size(), 1u);
  json::Object second = testing::ObjectOf(calls[0].body);
  auto sent = json::Decode<workflow::DesignRecoveryRequest>(calls[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->prepared_start_ref.design_recovery_id, "rec-1");
  EXPECT_EQ(sent->failed_node_run_id, "wfn_render_3");
  EXPECT_EQ(sent->expected_closure, RecoveryClosure("4"));
  EXPECT_TRUE(second.Contains("prepared_start_ref"));
  auto recovered = rig_.EventsOf("wfi_1", "instance.design_recovered");
  ASSERT_EQ(recovered.size(), 2u);
  // The event names the anchor, not the failed node. Render failed, but the requested anchor a
  // widens the invalidation by one node, while p stays out of it.
  EXPECT_EQ(recovered[1].node_id, "a");
  EXPECT_EQ(Strings(recovered[1].payload.Find("invalidated_node_ids")),
            (std::vector<std::string>{"a", "render", "c", "end"}));
}

// Each row seeds its own runs, picks an anchor and names either the refusal or the request and
// invalidation that must follow. Refused rows leave out the last two members, which are then empty
// and not looked at.
TEST_F(DesignRecovery, RetryChoosesTheFailedNodeAndAnchor) {
  rig_.Start();
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> runs;  // node, status (attempt 1, then 2, ...)
    std::string anchor;
    bool closure;
    std::string error;       // "" when committed
    std::string failed_run;  // the run the request names
    std::vector<std::string> invalidated;
  };
  const Row rows[] = {
      {"the earlier failed node in definition order wins",
       {{"a", "failed"}, {"render", "failed"}},
       "",
       true,
       "",
       "wfn_a_1",
       {"a", "render", "c", "end"}},
      {"the failed node itself as anchor",
       {{"a", "succeeded"}, {"render", "failed"}},
       "render",
       true,
       "",
       "wfn_render_1",
       {"render", "c", "end"}},
      {"an anchor upstream",
       {{"a", "succeeded"}, {"render", "failed"}},
       "start",
       true,
       "",
       "wfn_render_1",
       {"start", "a", "render", "c", "p", "end"}},
      {"an anchor downstream of the failed node",
       {{"a", "succeeded"}, {"render", "failed"}},
       "c",
       true,
       "workflow_retry_anchor_invalid"},
      {"an anchor on a parallel branch",
       {{"a", "succeeded"}, {"render", "failed"}},
       "p",
       true,
       "workflow_retry_anchor_invalid"},
      {"an anchor that is no node", {{"render", "failed"}}, "zz", true, "workflow_retry_anchor_invalid"},
      {"an anchor is not trimmed", {{"render", "failed"}}, " render", true, "workflow_retry_anchor_invalid"},
      {"a failure already retried is no failure",
       {{"render", "failed"}, {"render", "succeeded"}},
       "",
       true,
       "workflow_failed_node_not_found"},
      {"no closure", {{"render", "failed"}}, "", false, "workflow_design_recovery_unavailable"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new instance for each row, wfi_row1, wfi_row2 and so on, keeps the attempts and events of
    // one row out of the next, so a committed row can expect exactly one event.
    const std::string id = "wfi_row" + std::to_string(++n);
    rig_.cloud.Reset();
    rig_.cloud.OnMatch(RecoveryEcho());
    rt::InstanceRecord inst = Insert("failed", row.closure, id);
    std::map<std::string, int64_t> attempts;
    // A node's counter starts at 0 and is raised before use, so its first run is attempt 1. Render
    // listed twice gives attempt 1 failed and attempt 2 succeeded, and the latest one is no
    // failure.
    for (const auto& [node, status] : row.runs) Run(node, ++attempts[node], status, "", id);
    const std::string before = Fingerprint(id);

    auto st = recoverWorkflowDesignForRetry(*rig_.server, base::Context::Background(), kRecoveryUser, inst,
                                            row.anchor);
    if (!row.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.error);
      // The echo is installed for refused rows as well, so a count of zero shows that the refusal
      // was made locally and not by the cloud.
      EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 0u);
      EXPECT_EQ(Fingerprint(id), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    auto calls = rig_.cloud.Requests("POST", kRecoveryPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(*testing::ObjectOf(calls[0].body).FindString("failed_node_run_id"), row.failed_run);
    auto events = *svc().Events(kRecoveryEngineUser, id, 0, 500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Strings(events[0].payload.Find("invalidated_node_ids")), row.invalidated);
  }
}

TEST_F(DesignRecovery, WithoutInstanceTokenNothingIsAsked) {
  rig_.cloud.OnMatch(RecoveryEcho());
  // One space instead of an empty token: blank must count as missing. It is set before Start so
  // that the server is built with it.
  rig_.cfg.InstanceToken = " ";
  rig_.Start();
  const rt::InstanceRecord failed = FailedAtB();
  auto st =
      recoverWorkflowDesignForRetry(*rig_.server, base::Context::Background(), kRecoveryUser, failed, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "workflow_design_recovery_unavailable");
  EXPECT_EQ(coreWorkflowErrorStatus(st.error()), 500);
  // The retry above stops at its own check of the config. Calling the exchange directly covers the
  // second check, the one the waiting path depends on.
  auto direct = requestWorkflowDesignRecovery(*rig_.server, base::Context::Background(), WaitingRequest());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "workflow_design_recovery_unavailable");
  // Without a path filter this counts requests to any route, so nothing at all reached the cloud.
  EXPECT_EQ(rig_.cloud.Requests().size(), 0u);
  EXPECT_EQ(Current().status, "failed");
}

TEST_F(DesignRecovery, CloudRefusalsLeaveTheInstanceFailed) {
  rig_.Start();
  // 1048576 letters plus 19 bytes of envelope put the body just over the limit. It is well-formed
  // JSON with code 0, so its size is what the row is about.
  const std::string huge = "{\"code\":0,\"msg\":\"" + std::string(1048576, 'x') + "\"}";
  struct Row {
    const char* name;
    // Installs the cloud's behaviour for one row. It runs after Reset, which would otherwise wipe
    // it.
    std::function<void()> script;
    std::string error;
    int status;
  };
  // The answer is captured by copy because the returned script runs later, when the argument is
  // gone.
  auto answer = [&](Answer a) { return [this, a] { rig_.cloud.On("POST", std::string(kRecoveryPath), a); }; };
  const Row rows[] = {
      {"the echo names another failed run",
       [&] {
         rig_.cloud.OnMatch(
             RecoveryEcho([](json::Object& r) { r.Set("failed_node_run_id", "wfn_render_9"); }));
       },
       "workflow_design_recovery_response_mismatch", 409},
      {"the echo carries a waiting target",
       [&] {
         // The request sent for a failed run has no waiting target, so adding one to the echo
         // makes the two requests unequal even though each original field is intact.
         rig_.cloud.OnMatch(RecoveryEcho([](json::Object& r) {
           r.Set("waiting",
                 json::Object{
                     {"node_run_id", "n"}, {"interaction_id", "i"}, {"interaction_revision", int64_t{1}}});
         }));
       },
       "workflow_design_recovery_response_mismatch", 409},
      {"a closure of another application", [&] { rig_.cloud.OnMatch(RecoveryEcho(nullptr, "app.other")); },
       "workflow_design_recovery_scope_mismatch", 409},
      {"500 with a message, unchanged",
       answer(Answer::Json(500, R"({"code":500,"msg":" design_gone ","data":null})")), " design_gone ", 500},
      {"500 without a message", answer(Answer::Json(500, R"({"code":500,"msg":""})")),
       "workflow_design_recovery_rejected", 500},
      {"200 with code 1", answer(Answer::Json(200, R"({"code":1,"msg":""})")),
       "workflow_design_recovery_rejected", 500},
      {"an unknown key inside data", answer(Answer::Json(200, R"({"code":0,"msg":"","data":{"extra":1}})")),
       "workflow_design_recovery_response_invalid", 400},
      {"two JSON objects in a row", answer(Answer::Json(200, R"({"code":0}{"code":0})")),
       "workflow_design_recovery_response_invalid", 400},
      {"no JSON", answer(Answer::Text(502, "bad gateway")), "workflow_design_recovery_response_invalid", 400},
      {"an answer over 1 MiB", answer(Answer::Json(200, huge)), "workflow_design_recovery_response_invalid",
       400},
      {"no answer at all", answer(Answer::Drop()), "workflow_design_recovery_unavailable", 500},
  };
  // One instance serves all rows. That works only because each row must leave it unchanged, which
  // the fingerprint taken once here confirms after every call.
  const rt::InstanceRecord inst = FailedAtB();
  const std::string before = Fingerprint();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig_.cloud.Reset();
    row.script();
    auto st =
        recoverWorkflowDesignForRetry(*rig_.server, base::Context::Background(), kRecoveryUser, inst, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), row.error);
    EXPECT_EQ(coreWorkflowErrorStatus(st.error()), row.status);
    // The cloud was asked exactly once, so these refusals come from its answer, or from the lack
    // of one, and no row leads to a second try.
    EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 1u);
    EXPECT_EQ(Fingerprint(), before);
  }
}

// Covers the commit, its reload from the state file, the repeat of the same request and a
// differing request for the same waiting run.
TEST_F(DesignRecovery, WaitingRecoveryIsCommittedOnceAndWritten) {
  rig_.cloud.OnMatch(RecoveryEcho());
  rig_.Start();
  const rt::InstanceRecord inst = WaitingAtB();
  const workflow::DesignRecoveryRequest request = WaitingRequest();
  ASSERT_TRUE(
      recoverWaitingWorkflowDesign(*rig_.server, base::Context::Background(), kRecoveryUser, inst, request));

  auto calls = rig_.cloud.Requests("POST", kRecoveryPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, *json::Encode(request));  // the request as received, unchanged

  auto check = [&](rt::Service& engine) {
    ExpectRenderRecovered(engine, "instance.waiting_design_recovered");
    if (HasFatalFailure()) return;
    auto latest = rt::LatestNodeRuns(*engine.NodeRuns(kRecoveryEngineUser, "wfi_1"));
    // The invalidated attempt of a waiting run carries an error of its own, although the run it
    // replaces was waiting and had not failed.
    ASSERT_TRUE(latest.at("render").error);
    auto interactions = *engine.Interactions(kRecoveryEngineUser, "wfi_1");
    ASSERT_EQ(interactions.size(), 1u);
    // The open question is closed along with the old design, so it can no longer match as pending
    // in a later recovery.
    EXPECT_EQ(interactions[0].status, "superseded");
  };
  check(svc());
  // The temporary host lives until the end of this full expression, so the service reference stays
  // valid throughout check.
  check(Reloaded()->service());

  // Sent again: success, no cloud call, nothing changed.
  const std::string after = Fingerprint();
  // inst still says waiting_user while the engine has the instance queued. The engine's record of
  // the commit decides, and it is asked before the status is looked at.
  ASSERT_TRUE(
      recoverWaitingWorkflowDesign(*rig_.server, base::Context::Background(), kRecoveryUser, inst, request));
  EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 1u);
  EXPECT_EQ(Fingerprint(), after);
  // Another request for the same waiting run is a conflict.
  workflow::DesignRecoveryRequest other = request;
  // Revision 9 also differs from the instance's closure, but the replay test comes first and finds
  // the waiting run already recovered by another request. The error is therefore a conflict and
  // not a scope mismatch.
  other.expected_closure = RecoveryClosure("9");
  auto conflict =
      recoverWaitingWorkflowDesign(*rig_.server, base::Context::Background(), kRecoveryUser, inst, other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(), "workflow_design_recovery_conflict");
  EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 1u);
  EXPECT_EQ(Fingerprint(), after);
}

// The rows follow the order of the checks: the request's form, the replay lookup, the instance's
// status, its scope and at last the pending interaction. Moving a check in the code can change
// which error a row gets.
TEST_F(DesignRecovery, WaitingRefusalsBeforeTheCloud) {
  using Request = workflow::DesignRecoveryRequest;
  struct Row {
    const char* name;
    std::function<void(Request&)> change;
    // Set only on the record handed to the function. The engine's own instance stays waiting_user,
    // so the "running" row tests the caller's view of the status.
    std::string status;  // of the instance
    std::string error;
    int http;
  };
  const Row rows[] = {
      {"no waiting target", [](Request& r) { r.waiting.reset(); }, "waiting_user",
       "workflow_waiting_design_recovery_request_invalid", 400},
      {"a failed run named too", [](Request& r) { r.failed_node_run_id = "wfn_render_1"; }, "waiting_user",
       "workflow_waiting_design_recovery_request_invalid", 400},
      {"no waiting run", [](Request& r) { r.waiting->node_run_id.clear(); }, "waiting_user",
       "workflow_waiting_design_recovery_request_invalid", 400},
      {"no interaction", [](Request& r) { r.waiting->interaction_id.clear(); }, "waiting_user",
       "workflow_waiting_design_recovery_request_invalid", 400},
      {"interaction revision 0", [](Request& r) { r.waiting->interaction_revision = 0; }, "waiting_user",
       "workflow_waiting_design_recovery_request_invalid", 400},
      {"the instance is not waiting", [](Request&) {}, "running", "workflow_instance_not_waiting", 500},
      // The replay test looks the request's instance up first.
      {"another instance", [](Request& r) { r.workflow_instance_id = "wfi_2"; }, "waiting_user",
       "workflow_not_found", 404},
      {"another prepared start", [](Request& r) { r.prepared_start_ref.prepare_id = "prep-2"; },
       "waiting_user", "workflow_design_recovery_scope_mismatch", 409},
      {"a design recovery id the instance lacks",
       [](Request& r) { r.prepared_start_ref.design_recovery_id = "rec-0"; }, "waiting_user",
       "workflow_design_recovery_scope_mismatch", 409},
      {"another expected closure", [](Request& r) { r.expected_closure.revision_or_version = "2"; },
       "waiting_user", "workflow_design_recovery_scope_mismatch", 409},
      {"a revision the user did not see", [](Request& r) { r.waiting->interaction_revision = 2; },
       "waiting_user", "workflow_design_recovery_stale_interaction", 500},
      {"an unknown interaction", [](Request& r) { r.waiting->interaction_id = "wfiq_zz"; }, "waiting_user",
       "workflow_design_recovery_stale_interaction", 500},
  };
  // The cloud would accept any of these requests, so a row that slipped past the local checks
  // would show up as a call.
  rig_.cloud.OnMatch(RecoveryEcho());
  rig_.Start();
  const rt::InstanceRecord waiting = WaitingAtB();
  const std::string before = Fingerprint();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that one row's status does not carry over into the next.
    rt::InstanceRecord inst = waiting;
    inst.status = row.status;
    Request request = WaitingRequest();
    row.change(request);
    auto st =
        recoverWaitingWorkflowDesign(*rig_.server, base::Context::Background(), kRecoveryUser, inst, request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), row.error);
    EXPECT_EQ(coreWorkflowErrorStatus(st.error()), row.http);
    EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 0u);
    EXPECT_EQ(Fingerprint(), before);
  }
  // An instance of another user is the engine's not-found.
  auto unknown = recoverWaitingWorkflowDesign(*rig_.server, base::Context::Background(), {"ent", "u2"},
                                              waiting, WaitingRequest());
  ASSERT_FALSE(unknown);
  // The replay lookup fails for this user before the instance record is examined, so another
  // user's instance looks the same as one that does not exist.
  EXPECT_EQ(coreWorkflowErrorStatus(unknown.error()), 404);
  EXPECT_EQ(rig_.cloud.Count("POST", kRecoveryPath), 0u);
}

}  // namespace
}  // namespace veskcore::adapter
