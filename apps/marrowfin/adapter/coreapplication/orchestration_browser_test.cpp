// "orchestrate" against real headless chromium and the ledger pages on loopback, with a
// scripted decider: a query then a create held for confirmation and resumed with edited
// arguments, two confirmations at once, a decider failing after two runs, a choice between
// same-named capabilities of two application robots, and a step paused at a captcha.
#include <gtest/gtest.h>

#include <thread>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::IntOf;
using testing::ObjectsOf;
using testing::ScriptedDecider;
using testing::TextOf;

// Gives each test a ledger query robot and a ledger create robot on the rig's page origin, with an
// account allowed to use both. Tests queue the decider's answers first and then post requests,
// since a post consumes the queue. Once the queue is empty, the decider's answer ends the
// orchestration as completed.
class OrchestrationBrowserTest : public testing::OrchestrationBrowserRig {
 protected:
  // The rig is set up first because the robots are built from origin_. A fatal assertion inside a
  // helper leaves just that helper, so each call is wrapped to stop the setup as well.
  void SetUp() override {
    OrchestrationBrowserRig::SetUp();
    ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerQueryRobot(origin_)));
    ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerCreateRobot(origin_)));
    // portal.login is allowed here although its robot is not installed yet; the captcha test
    // installs it and relies on this permission.
    ASSERT_NO_FATAL_FAILURE(
        Allow(origin_, "ledger.query", {"ledger.create", "ledger.query", "portal.login"}));
  }
  // Without an id the member is left out and the request starts a new orchestration. With an id it
  // resumes the stored one, and the goal may then be empty, because the saved goal is used.
  json::Object Request(std::string goal, std::string id = "", json::Object params = {}) {
    json::Object o{{"action", "orchestrate"}, {"control_authorized", true}, {"task_goal", std::move(goal)}};
    if (!id.empty()) o.Set("orchestration_id", std::move(id));
    o.Set("parameters", std::move(params));
    return o;
  }
  // Builds the answer to a held write. The confirmed arguments are edits on top of the stored
  // call, so an empty object confirms it as it was held.
  json::Object Confirmation(std::string id, json::Object confirmed = {}) {
    json::Object o = Request("", std::move(id), json::Object{{"confirmed_arguments", std::move(confirmed)}});
    o.Set("allow_scoped_commit", true);
    return o;
  }
  // Reads the session file as raw text, so that a test can search all of it for a secret or a
  // member name, wherever in the JSON it might stand.
  std::string SessionText(const std::string& id) {
    return base::ReadFile(orchestrationSessionPath(*svc_, "ent", "u1", id)).value_or("");
  }
};

TEST_F(OrchestrationBrowserTest, QueryThenAConfirmedCreateRunsTheWriteOnce) {
  decider_->Then(ScriptedDecider::Dispatch("ledger.query"));
  // The password is put into the write's arguments so that the checks below can follow it through
  // the answer, the session file and the resumed run.
  decider_->Then(ScriptedDecider::Confirm(
      "ledger.create", json::Object{{"name", "月岚_编排_1"}, {"login_password", "pw-secret-1"}}));
  auto held = Orchestration(Post(Request("查询台账后新增一条台账记录")));
  EXPECT_EQ(TextOf(held, "status"), "waiting_confirmation");
  EXPECT_EQ(held.FindBool("requires_confirmation"), std::optional<bool>(true));
  EXPECT_EQ(TextOf(held, "pending_confirmation_robot_id"), "ledger.create");
  // The held arguments are shown to the user for editing, so the password appears there as a mask.
  EXPECT_EQ(*held.FindObject("pending_confirmation_parameters")->FindString("login_password"), "******");
  ASSERT_NE(held.FindObject("pending_tool_call"), nullptr);
  auto turns = ObjectsOf(held, "turns");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(TextOf(turns[0], "execution_status"), "succeeded");
  EXPECT_GT(IntOf(turns[0], "extracted_row_count"), 0);
  EXPECT_EQ(TextOf(turns[1], "execution_status"), "waiting_confirmation");
  EXPECT_EQ(IntOf(turns[1], "duration_ms"), 0) << "no robot ran for the held write";
  ASSERT_NE(turns[1].FindObject("pending_confirmation"), nullptr);
  const auto* dag = held.FindObject("workflow_dag");
  ASSERT_NE(dag, nullptr);
  auto edges = ObjectsOf(*dag, "edges");
  // Two turns give one edge, from the query to the held write. Its label carries the query's row
  // count, so the expected text is built from the turn instead of being fixed to the page's
  // contents.
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(TextOf(edges[0], "label"),
            "传递 " + std::to_string(IntOf(turns[0], "extracted_row_count")) + " 条记录上下文");
  const std::string id = TextOf(held, "orchestration_id");
  EXPECT_TRUE(id.starts_with("lunari-web-orch-")) << id;
  EXPECT_EQ(SessionText(id).find("pw-secret-1"), std::string::npos);

  // The user confirms with one edited argument: the write runs once, is read back, and the
  // decider is asked on from step 3 with writes no longer allowed.
  auto done = Orchestration(Post(Confirmation(id, json::Object{{"name", "月岚_编排_改"}})));
  // Only the name is sent back. The password still appears, masked, among the dispatched
  // parameters below, so the edit was laid over the stored arguments and did not replace them.
  EXPECT_EQ(TextOf(done, "status"), "completed");
  turns = ObjectsOf(done, "turns");
  ASSERT_EQ(turns.size(), 2u);
  // The query is not run again on resume: its turn is taken from the record, yet it still counts
  // among the two succeeded steps.
  EXPECT_EQ(turns[0].FindBool("adopted_from_record"), std::optional<bool>(true));
  EXPECT_EQ(TextOf(turns[1], "decision_source"), "workspace_confirmed_mcp_call");
  EXPECT_EQ(TextOf(turns[1], "execution_status"), "succeeded") << json::Write(turns[1]).value();
  EXPECT_EQ(turns[1].FindBool("postcondition_verified"), std::optional<bool>(true));
  EXPECT_EQ(TextOf(*turns[1].FindObject("dispatched_parameters"), "name"), "月岚_编排_改");
  EXPECT_EQ(TextOf(*turns[1].FindObject("dispatched_parameters"), "login_password"), "******");
  EXPECT_EQ(IntOf(done, "succeeded_steps"), 2);
  // The member stays in the answer with a JSON null once nothing is pending; it is not dropped.
  EXPECT_EQ(done.Find("pending_confirmation_parameters")->IsNull(), true);
  const auto requests = decider_->Requests();
  // Two decisions came before the hold and one after the write. The confirmed write itself asked
  // for no decision, which is why the third request is already at step 3 with two history entries.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Step, 3);
  // The confirmation carried allow_scoped_commit, but that permission covers the one stored write.
  // The decider must not be able to start another write with it.
  EXPECT_FALSE(requests[2].AllowScopedCommit);
  ASSERT_EQ(requests[2].History.size(), 2u);
  EXPECT_EQ(requests[2].History[1].Status, "succeeded");
  const std::string file = SessionText(id);
  EXPECT_EQ(file.find("pw-secret-1"), std::string::npos);
  // The pending call is removed from the file after it has run, so a later confirmation has
  // nothing left to redeem.
  EXPECT_EQ(file.find("pending_robot_id"), std::string::npos) << file;
}

TEST_F(OrchestrationBrowserTest, TwoConfirmationsAtOnceRunTheWriteOnce) {
  decider_->Then(ScriptedDecider::Confirm("ledger.create", json::Object{{"name", "月岚_并发_1"}}));
  auto held = Orchestration(Post(Request("新增一条台账记录")));
  ASSERT_EQ(TextOf(held, "status"), "waiting_confirmation");
  const std::string id = TextOf(held, "orchestration_id");

  // Each thread writes to its own result, and both are joined before the results are read, so the
  // test itself needs no lock.
  std::pair<int, json::Object> a, b;
  std::thread first([&] { a = Post(Confirmation(id)); });
  std::thread second([&] { b = Post(Confirmation(id)); });
  first.join();
  second.join();
  int writes = 0;
  for (const auto* answer : {&a, &b}) {
    // Both posts must give a readable orchestration, including the one that comes second. The
    // write may show up in both answers; a turn that carries adopted_from_record is a report of
    // the earlier run and is not counted.
    for (const auto& t : ObjectsOf(Orchestration(*answer), "turns")) {
      if (TextOf(t, "decision_source") == "workspace_confirmed_mcp_call" &&
          !t.FindBool("adopted_from_record")) {
        ++writes;
        EXPECT_EQ(TextOf(t, "execution_status"), "succeeded");
      }
    }
  }
  EXPECT_EQ(writes, 1);
}

TEST_F(OrchestrationBrowserTest, ADeciderFailingAfterTwoRunsKeepsThemForTheResume) {
  // Nothing is queued yet, so this first request completes without running a robot. Its purpose is
  // to obtain an id and a stored goal for the resumes that follow.
  auto first = Orchestration(Post(Request("两次查询台账")));
  const std::string id = TextOf(first, "orchestration_id");
  ASSERT_FALSE(id.empty());

  decider_->Then(ScriptedDecider::Dispatch("ledger.query"));
  decider_->Then(ScriptedDecider::Dispatch("ledger.query", json::Object{{"name", "设备"}}));
  // The third decision fails after both queries have run. The failure is reported as 409 with the
  // decider's own message, but the work already done must be kept.
  decider_->ThenFail("model_unavailable: the turn failed");
  auto [status, body] = Post(Request("", id));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(IntOf(body, "code"), 4095);
  EXPECT_EQ(TextOf(body, "msg"), "model_unavailable: the turn failed");
  // The file is loaded directly because the failed answer is not enough to show that both runs
  // were stored before the error was returned.
  auto saved = loadOrchestrationSession(*svc_, "ent", "u1", id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Status, "failed");
  ASSERT_EQ(saved->History.size(), 2u);
  EXPECT_EQ(saved->Turns.size(), 2u);

  auto resumed = Orchestration(Post(Request("", id)));
  EXPECT_EQ(TextOf(resumed, "status"), "completed");
  const auto requests = decider_->Requests();
  // One request from the first post, three from the failing one and one from the resume make five,
  // so index 4 is the resume. It starts at step 3, after the two recorded steps.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].Step, 3);
  // The resume was sent with an empty goal, so this text must come from the session.
  EXPECT_EQ(requests[4].TaskGoal, "两次查询台账");
  ASSERT_EQ(requests[4].History.size(), 2u);
  EXPECT_TRUE(requests[4].History[0].AdoptedFromRecord);
  EXPECT_TRUE(requests[4].History[1].AdoptedFromRecord);
  EXPECT_EQ(IntOf(resumed, "succeeded_steps"), 2);
  EXPECT_EQ(ObjectsOf(resumed, "turns").size(), 2u);
}

TEST_F(OrchestrationBrowserTest, SameNamedCapabilitiesOfTwoRobotsAreChosenByTheUser) {
  // The same page server is reached under another host name. An origin includes the host as
  // written, so this stands for a second application without a second server.
  const std::string other = "http://localhost:" + std::to_string(pages_->port());
  opened_origins_.push_back(other);
  ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerQueryRobot(other, "ledger2.query")));
  ASSERT_NO_FATAL_FAILURE(Allow(other, "ledger2.query", {"ledger2.query"}));
  // Dispatch supplies a filled decision whose status and candidates are then replaced. Of the
  // three ids named here, "not.offered" belongs to no installed robot and must be dropped, which
  // leaves two candidates.
  auto ask = ScriptedDecider::Dispatch("");
  ask.Status = "waiting_disambiguation";
  ask.AmbiguousCandidateIDs = {"ledger.query", "ledger2.query", "not.offered"};
  decider_->Then(ask);
  auto waiting = Orchestration(Post(Request("查询台账")));
  EXPECT_EQ(TextOf(waiting, "status"), "waiting_disambiguation");
  auto candidates = ObjectsOf(waiting, "ambiguous_candidates");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(TextOf(candidates[0], "name"), "ledger.query");
  EXPECT_EQ(TextOf(candidates[1], "name"), "ledger2.query");
  const std::string id = TextOf(waiting, "orchestration_id");

  // The next decision is queued before the user's choice is posted. The chosen id is sent with
  // spaces around it, and the goal text expected below contains it trimmed.
  decider_->Then(ScriptedDecider::Dispatch("ledger2.query"));
  auto done =
      Orchestration(Post(Request("", id, json::Object{{"selected_candidate_robot_id", " ledger2.query "}})));
  const auto requests = decider_->Requests();
  ASSERT_GE(requests.size(), 2u);
  // The choice reaches the decider as a note appended to the goal for this request. The session's
  // own goal stays as the user wrote it, which the check of task_goal covers.
  EXPECT_EQ(requests[1].TaskGoal, "查询台账（用户已在工作区明确指定调用 MCP Tool：" +
                                      TextOf(candidates[1], "title") + "，robot_id=ledger2.query）");
  EXPECT_EQ(TextOf(done, "task_goal"), "查询台账");
  auto turns = ObjectsOf(done, "turns");
  // The round that asked for a choice ran no robot and left no turn, so the run after the choice
  // is the first and only one.
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(TextOf(turns[0], "robot_id"), "ledger2.query");
  EXPECT_EQ(TextOf(turns[0], "execution_status"), "succeeded") << json::Write(turns[0]).value();
  EXPECT_EQ(TextOf(turns[0], "target_origin"), other);
}

TEST_F(OrchestrationBrowserTest, AStepAtTheCaptchaWaitsForAPerson) {
  ASSERT_NO_FATAL_FAILURE(Install(testing::OrchCaptchaRobot(origin_)));
  decider_->Then(ScriptedDecider::Dispatch("portal.login", json::Object{{"login_password", "pw-step-9"}}));
  auto paused = Orchestration(Post(Request("登录门户")));
  // The pause is recorded on the turn, as waiting_human, while the orchestration keeps the status
  // of its last decision. A caller has to read the turn to see that a person is needed.
  EXPECT_EQ(TextOf(paused, "status"), "dispatch");
  auto turns = ObjectsOf(paused, "turns");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(TextOf(turns[0], "execution_status"), "waiting_human") << json::Write(turns[0]).value();
  ASSERT_NE(turns[0].FindObject("interaction"), nullptr);
  // A paused step counts neither as intercepted nor as succeeded, and the decider is not asked for
  // a next step while the page waits.
  EXPECT_EQ(IntOf(paused, "intercepted_steps"), 0);
  EXPECT_EQ(IntOf(paused, "succeeded_steps"), 0);
  EXPECT_EQ(decider_->Requests().size(), 1u);
  // The password was part of the dispatched parameters, so both the whole answer and the stored
  // session are searched for it.
  EXPECT_EQ(json::Write(paused).value().find("pw-step-9"), std::string::npos);
  EXPECT_EQ(SessionText(TextOf(paused, "orchestration_id")).find("pw-step-9"), std::string::npos);
}

TEST_F(OrchestrationBrowserTest, TheStepLimitBoundsDecisionsAndRuns) {
  // Six dispatches are queued, more than can be used, so that it is the limit and not an empty
  // queue that ends the loop.
  for (int i = 0; i < 6; ++i) decider_->Then(ScriptedDecider::Dispatch("ledger.query"));
  auto run = Orchestration(Post(Request("反复查询台账")));
  const auto requests = decider_->Requests();
  // With a limit of 4 the decider is asked five times and four robots run. The fifth decision
  // arrives at step 5, past the limit, and its dispatch is not carried out; the sixth is not
  // requested. The final status is still that of the last decision.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4].Step, 5);
  EXPECT_EQ(requests[4].MaxSteps, 4);
  EXPECT_EQ(ObjectsOf(run, "turns").size(), 4u);
  EXPECT_EQ(IntOf(run, "succeeded_steps"), 4);
  EXPECT_EQ(TextOf(run, "status"), "dispatch");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
