// The run/grant route driving real headless chromium against the device ledger and the
// captcha login page served on loopback: a query run at once with its four stages and
// the verification it proves, a run paused at the captcha and resumed by its interaction,
// and the acceptance suite of the query capability.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/browser_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::ledgerCreateRobot;
using testing::ledgerQueryRobot;

// The robot has a single state, and both transitions start and end in it: fill the password, then
// press the button. The password is not in the definition but comes from the request parameter
// login_password. No element or step covers the captcha, so the run cannot get past it by itself.
// The origin is pasted into the JSON unescaped.
std::string captchaRobot(const std::string& origin) {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"portal.login","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/portal","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"login","name":"Login","recognition":{"required_anchors":[{"element_ref":"form","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"form","name":"form","state_refs":["login"],"locators":[{"locator_id":"form","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#login-form"}}]},
      {"element_id":"password","name":"password","state_refs":["login"],"locators":[{"locator_id":"pw","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#password"}}]},
      {"element_id":"submit","name":"submit","state_refs":["login"],"locators":[{"locator_id":"go","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#sign-in"}}]}],
    "transitions":[
      {"transition_id":"type","from_state":"login","to_state":"login","action":{"type":"fill","target_element_ref":"password","arguments":{"parameter_ref":"login_password"}},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}},
      {"transition_id":"go","from_state":"login","to_state":"login","action":{"type":"click","target_element_ref":"submit"},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["login"],"steps":[{"transition_ref":"type"},{"transition_ref":"go"}]}]})";
}

// The tests look at two places that can disagree: the answer of the route, and the stored
// definition read through StoredStatus. A replay, for example, answers "verified" while the store
// keeps "candidate".
class RunGrantBrowserTest : public testing::LedgerBrowserTest {
 protected:
  RunGrantBrowserTest() : LedgerBrowserTest("run-grant-browser") {}
  // An execution without the list gives an empty vector, which is how a run that is still waiting
  // after a wrong captcha code looks. Each stage must carry a status, since it is dereferenced
  // unchecked.
  static std::vector<std::string> Stages(const json::Object& execution) {
    std::vector<std::string> out;
    if (const auto* stages = execution.FindArray("workflow_stages")) {
      for (const auto& s : *stages) out.push_back(*s.AsObject().FindString("status"));
    }
    return out;
  }
  // Reads version 1 of the robot for the fixed owner. An unknown robot and a definition without a
  // status both give "". The text is returned as a copy because s points into the local env.
  std::string StoredStatus(const std::string& robot) {
    auto env = svc_->definitions()->Get("ent", "u1", robot, 1);
    const auto* s = env ? env->definition.metadata.FindString("verification_status") : nullptr;
    return s ? *s : "";
  }
};

TEST_F(RunGrantBrowserTest, QueryRunsAtOnceAndIsVerifiedByItsReceipt) {
  // A fatal assertion inside Install only leaves Install. The wrapper makes it end the test as
  // well, so nothing runs against a robot that was not stored.
  ASSERT_NO_FATAL_FAILURE(Install(ledgerQueryRobot(origin_)));
  // execute_now makes the same request that obtains the grant run the robot too. Without it there
  // would be no reason to expect an execution with stages in the answer.
  const json::Object rq{{"robot_id", "ledger.query"},
                        {"robot_version", 1},
                        {"control_authorized", true},
                        {"target_origin", origin_},
                        {"start_url", origin_ + "/console.html"},
                        {"execute_now", true},
                        {"parameters", json::Object{{"keep_browser_open", false}}}};
  auto [status, body] = Post(rq);
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const json::Object& data = *body.FindObject("data");
  const json::Object& execution = *data.FindObject("execution");
  EXPECT_EQ(*execution.FindString("workflow_id"), "lunari_robot_run");
  // Index 2 is the stage of the run itself: it is the one that stands at "waiting_human" when a
  // captcha stops the robot.
  EXPECT_EQ(Stages(execution)[2], "succeeded") << json::Write(execution).value();
  EXPECT_EQ(Stages(execution).size(), 4u);
  EXPECT_EQ(*execution.FindString("verification_status"), "verified");
  ASSERT_NE(data.FindObject("item"), nullptr);
  EXPECT_EQ(*data.FindObject("item")->FindString("robot_id"), "ledger.query");
  // The verification rests on this receipt, so a missing reference and an empty one are both
  // failures.
  const auto* receipt = execution.FindString("receipt_ref");
  ASSERT_TRUE(receipt && !receipt->empty()) << json::Write(execution).value();
  // The status has to arrive in three places: in the execution, in the stored definition and in
  // the item sent back.
  EXPECT_EQ(StoredStatus("ledger.query"), "verified");
  EXPECT_EQ(*data.FindObject("item")->FindString("verification_status"), "verified");
  EXPECT_EQ(svc_->grantCounts().run, 1u) << "the desktop's grant is bound, kept until it lapses";
}

TEST_F(RunGrantBrowserTest, CaptchaPauseIsResumedThroughItsInteraction) {
  ASSERT_NO_FATAL_FAILURE(Install(captchaRobot(origin_)));
  auto [status, body] = Post(json::Object{{"robot_id", "portal.login"},
                                          {"robot_version", 1},
                                          {"control_authorized", true},
                                          {"target_origin", origin_},
                                          {"start_url", origin_ + "/captcha_login.html"},
                                          {"execute_now", true},
                                          {"parameters", json::Object{{"login_password", "pw-1"}}}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const json::Object& execution = *body.FindObject("data")->FindObject("execution");
  const auto stages = Stages(execution);
  ASSERT_EQ(stages.size(), 4u);
  // The pause shows in the third stage, and the fourth has not begun. A paused run still answers
  // 200, and since it has proved nothing yet, the answer carries no item.
  EXPECT_EQ(stages[2], "waiting_human");
  EXPECT_EQ(stages[3], "pending");
  EXPECT_EQ(body.FindObject("data")->Find("item"), nullptr);
  // The interaction id is all that links the later requests to the paused run; they name neither
  // the robot nor the origin.
  const std::string id = *execution.FindObject("interaction")->FindString("interaction_id");

  // A wrong code is no error of the request: it answers 200 and leaves the interaction open, so
  // the same id works again with the right code.
  auto [wrong_status, wrong] = Post(json::Object{
      {"interaction_id", id}, {"interaction_action", "submit_captcha"}, {"captcha_code", "zz99"}});
  ASSERT_EQ(wrong_status, 200) << json::Write(wrong).value();
  EXPECT_EQ(wrong.FindObject("data")->FindObject("execution")->Find("workflow_stages"), nullptr)
      << "a run still waiting is passed on unchanged";

  auto [done_status, done] = Post(json::Object{
      {"interaction_id", id}, {"interaction_action", "submit_captcha"}, {"captcha_code", "AB12"}});
  ASSERT_EQ(done_status, 200) << json::Write(done).value();
  // The full list is back, now with the fourth stage done too: the run went on from its pause to
  // the end.
  EXPECT_EQ(Stages(*done.FindObject("data")->FindObject("execution")),
            (std::vector<std::string>{"succeeded", "succeeded", "succeeded", "succeeded"}));

  auto [gone_status, gone] = Post(json::Object{
      {"interaction_id", id}, {"interaction_action", "submit_captcha"}, {"captcha_code", "AB12"}});
  // The finished run has used up its interaction. Sending the same correct code again is refused
  // with 409 and 4093 and does not sign in a second time.
  EXPECT_EQ(gone_status, 409);
  EXPECT_EQ(gone.FindNumber("code")->AsInt64(), std::optional<int64_t>(4093));
}

TEST_F(RunGrantBrowserTest, AcceptanceOfTheQueryVerifiesIt) {
  ASSERT_NO_FATAL_FAILURE(Install(ledgerQueryRobot(origin_)));
  // The acceptance is chosen by the action field. Unlike a run, it is asked for here without
  // control_authorized, execute_now or parameters.
  auto [status, body] = Post(json::Object{{"action", "accept_capability"},
                                          {"robot_id", "ledger.query"},
                                          {"robot_version", 1},
                                          {"target_origin", origin_},
                                          {"start_url", origin_ + "/console.html"}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const json::Object& data = *body.FindObject("data");
  // A passed gate has to show in the report, in the item sent back and in the store.
  EXPECT_EQ(*data.FindObject("report")->FindString("gate_status"), "passed") << json::Write(data).value();
  EXPECT_EQ(*data.FindObject("item")->FindString("verification_status"), "verified");
  EXPECT_EQ(StoredStatus("ledger.query"), "verified");
}

TEST_F(RunGrantBrowserTest, AcceptanceKeepsADefinitionSavedWhileItRan) {
  ASSERT_NO_FATAL_FAILURE(Install(ledgerQueryRobot(origin_)));
  // The user saves edited steps while the suite is on the page.
  std::atomic<bool> saved{false};
  std::string saved_hash;
  on_page_ = [&] {
    // The exchange lets only the first call save, however often the hook is called while the suite
    // is on the page.
    if (saved.exchange(true)) return;
    auto item = saveSoftwareRobotDefinitionSteps(
        *svc_, "ledger.query", 1,
        {softwareRobotStepView{.StepTitle = "查询", .Selector = "#rows", .ExtractTable = true}});
    // The hash stays empty if the save was refused. The test checks for that later, so that the
    // comparison with the stored hash means something.
    if (item) saved_hash = item->ContentHash;
  };
  auto [status, body] = Post(json::Object{{"action", "accept_capability"},
                                          {"robot_id", "ledger.query"},
                                          {"robot_version", 1},
                                          {"target_origin", origin_},
                                          {"start_url", origin_ + "/console.html"}});
  // The hook holds references to locals of this test, while on_page_ lives in the fixture and
  // outlasts them. It is cleared before the first assertion that could leave the test.
  on_page_ = nullptr;
  ASSERT_EQ(status, 200) << json::Write(body).value();
  ASSERT_TRUE(saved.load());
  ASSERT_FALSE(saved_hash.empty());
  // The suite did pass, but for the steps it had started with. Its verdict is answered to the
  // caller, yet not written onto the newer definition, which would otherwise carry a report about
  // steps that were never tried.
  EXPECT_EQ(*body.FindObject("data")->FindObject("report")->FindString("gate_status"), "passed");
  auto stored = svc_->definitions()->Get("ent", "u1", "ledger.query", 1).value();
  EXPECT_EQ(stored.definition.content_hash, saved_hash) << "the save made meanwhile is kept";
  EXPECT_FALSE(stored.definition.metadata.Contains("last_acceptance_report"));
}

TEST_F(RunGrantBrowserTest, FailingAcceptanceAnswersOkAndLeavesACandidate) {
  ASSERT_NO_FATAL_FAILURE(Install(ledgerQueryRobot(origin_)));
  // Starting from "verified" makes the effect visible: the failing suite has to take the status
  // back to "candidate". Marking by hand also leaves the receipt reference that is checked further
  // down.
  ASSERT_TRUE(setCapabilityVerificationStatus(*svc_, "ledger.query", 1, "verified"));
  // Nothing on the ledger's list has this key column.
  auto [status, body] =
      Post(json::Object{{"action", "accept_capability"},
                        {"robot_id", "ledger.query"},
                        {"robot_version", 1},
                        {"target_origin", origin_},
                        {"start_url", origin_ + "/console.html"},
                        {"capability_contract", testing::ObjectOf(R"({"contract_kind":"query",
                                              "key_columns":["不存在的列"],"fields":[{"name":"name","label":"名称",
                                              "role":"filter","control_type":"text","readback_column":"名称"}]})")}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  // A failed gate is a result, not an error: the request answers 200 with code 0, and only
  // gate_status in the report tells that the capability did not pass.
  EXPECT_EQ(body.FindNumber("code")->AsInt64(), std::optional<int64_t>(0));
  const json::Object& data = *body.FindObject("data");
  EXPECT_EQ(*data.FindObject("report")->FindString("gate_status"), "failed");
  EXPECT_EQ(*data.FindObject("item")->FindString("verification_status"), "candidate");
  auto stored = svc_->definitions()->Get("ent", "u1", "ledger.query", 1).value();
  EXPECT_EQ(*stored.definition.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(*stored.definition.metadata.FindString("last_verified_receipt_ref"),
            "manual-admin-verified:ledger.query")
      << "a contract save keeps the last receipt";
  // A failing report is stored with the definition as well. Here nobody saved the definition
  // during the run, unlike in the test before.
  EXPECT_TRUE(stored.definition.metadata.Contains("last_acceptance_report"));
  EXPECT_EQ(*stored.definition.metadata.FindString("contract_compiler_rev"), "generic_contract_compiler.v3");
}

// Waits (bounded) for the pooled session of the origin, then for the page expression.
std::shared_ptr<lc::WebSession> browserSessionWhen(Service& svc, const std::string& origin,
                                                   const std::string& expr, const std::atomic<bool>& done) {
  // There are three ways out: the page is ready, the 120 seconds are over, or done is set because
  // the request on the other thread has already been answered. The last two give null, which
  // callers must check.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  while (!ctx.Done() && !done) {
    // Early on there may be no session for the origin, or one without a browser yet; both just
    // mean another round. The origin is brought into key form first, because the pool is asked by
    // that key.
    if (auto s = svc.runtime()->pooledSession(lc::normalizeOriginKey(origin)); s && s->browser()) {
      auto v = s->browser()->Evaluate(ctx, expr);
      // The evaluation may fail while the page is loading, and that counts as not ready. Only a
      // real boolean true ends the wait, which is why callers put "!!" before an element lookup.
      // The shared pointer keeps the session alive for the caller.
      if (v && *v && (*v)->IsBool() && (*v)->AsBool()) return s;
    }
    ctx.WaitFor(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST_F(RunGrantBrowserTest, PickerRouteRecordsTheClickedControl) {
  std::pair<int, json::Object> answer;
  std::atomic<bool> done{false};
  // The route answers only after the user has picked something, so it runs on its own thread while
  // the test thread plays the user. The answer is filled in without a lock and may be read only
  // after the join.
  std::thread picker([&] {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(kWebPickerPath);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(json::Object{{"target_origin", origin_}, {"start_url", origin_ + "/console.html"}})
                  .value();
    // The request has its own limit, so that a picker nobody clicks does not hold up the join
    // without end.
    rq.context = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    answer = {rs.status, testing::ObjectOf(rs.body)};
    // Set last, after the answer is in place. If the route refuses at once, this ends the wait for
    // the page early instead of letting it use its full time.
    done = true;
  });
  // Both elements are needed: the banner shows that the picker is at work on the page, and the
  // button is the control to be clicked. A click before the banner is there could reach the page
  // without being picked.
  auto session = browserSessionWhen(
      *svc_, origin_,
      "!!document.getElementById('__lunari_picker_banner') && !!document.getElementById('add')", done);
  if (session) {
    // A real click of the browser at the centre of the button.
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto centre =
        session->browser()->Evaluate(ctx,
                                     "(function(r){return [r.left + r.width / 2, r.top + r.height / 2];})"
                                     "(document.getElementById('add').getBoundingClientRect())");
    ASSERT_TRUE(centre && *centre && (*centre)->IsArray());
    const double x = (**centre).AsArray()[0].AsNumber().AsDouble(),
                 y = (**centre).AsArray()[1].AsNumber().AsDouble();
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      json::Object e{{"type", type}, {"x", x}, {"y", y}};
      // A move has neither a button nor a click count; the press and the release need both to
      // become one left click.
      if (std::string_view(type) != "mouseMoved") {
        e.Set("button", "left");
        e.Set("clickCount", 1);
      }
      EXPECT_TRUE(session->browser()->Call(ctx, "Input.dispatchMouseEvent", e).has_value());
    }
  }
  picker.join();
  // If the page was never ready, the answer of the route is the best hint at the cause, so it goes
  // into the message.
  ASSERT_NE(session, nullptr) << "the picker never showed: " << json::Write(answer.second).value();
  ASSERT_EQ(answer.first, 200) << json::Write(answer.second).value();
  const json::Object& picked = *answer.second.FindObject("data")->FindObject("picked");
  EXPECT_EQ(*picked.FindString("status"), "picked");
  EXPECT_EQ(*picked.FindString("selector"), "#add");
  EXPECT_EQ(*picked.FindString("button_text"), "新增");
}

TEST_F(RunGrantBrowserTest, LoginWindowWaitsOnlyWhenAsked) {
  // "wait_for_login" as a text counts as false: the window opens and the answer is at once.
  auto [status, body] = Post(json::Object{{"action", "open_login_browser"},
                                          {"target_origin", origin_},
                                          {"start_url", origin_ + "/login.html"},
                                          {"parameters", json::Object{{"wait_for_login", "true"}}}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  // The text "true" is not taken for a boolean, so the route reports the opened window without
  // waiting, and nobody has signed in yet.
  EXPECT_EQ(*body.FindObject("data")->FindString("status"), "opened");
  EXPECT_EQ(body.FindObject("data")->FindBool("authenticated"), std::optional<bool>(false));

  // Without parameters the answer waits until the user has signed in on the page.
  std::pair<int, json::Object> waited;
  std::atomic<bool> done{false};
  // This request blocks until the sign-in, so it needs its own thread. It gives the login page as
  // target_origin and no start_url; the route takes the address apart, and the answer at the end
  // names the bare origin without "/login.html".
  std::thread window([&] {
    waited = Post(json::Object{{"action", "open_login_browser"}, {"target_origin", origin_ + "/login.html"}});
    done = true;
  });
  auto session = browserSessionWhen(*svc_, origin_, "!!document.getElementById('sign-in')", done);
  // A missing session is not asserted here but after the join: leaving the test with a thread that
  // was not joined would end the whole process.
  if (session) {
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    // A scripted click is enough to sign in on this page. The comma expression gives true, so the
    // evaluation has a plain value to return.
    EXPECT_TRUE(
        session->browser()->Evaluate(ctx, "document.getElementById('sign-in').click(), true").has_value());
  }
  window.join();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(waited.first, 200) << json::Write(waited.second).value();
  EXPECT_EQ(waited.second.FindObject("data")->FindBool("authenticated"), std::optional<bool>(true));
  EXPECT_EQ(*waited.second.FindObject("data")->FindString("target_origin"), origin_);
}

TEST_F(RunGrantBrowserTest, CreateReplayAnswersVerifiedWithoutMarkingAgain) {
  ASSERT_NO_FATAL_FAILURE(Install(ledgerCreateRobot(origin_)));
  // The robot writes to the ledger, so the request also needs allow_scoped_commit. Both posts send
  // this same object with the same request_id, which makes the second one a repetition and not a
  // new entry.
  const json::Object rq{{"robot_id", "ledger.create"},
                        {"robot_version", 1},
                        {"control_authorized", true},
                        {"target_origin", origin_},
                        {"start_url", origin_ + "/console.html"},
                        {"allow_scoped_commit", true},
                        {"execute_now", true},
                        {"parameters", json::Object{{"name", "月岚_运行_R1"}, {"request_id", "req-run-1"}}}};
  auto [status, body] = Post(rq);
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const json::Object& first = *body.FindObject("data")->FindObject("execution");
  // Compared with NE against true, so that a missing flag passes as well as false.
  EXPECT_NE(first.FindBool("idempotent_replay"), std::optional<bool>(true));
  EXPECT_EQ(StoredStatus("ledger.create"), "verified") << json::Write(first).value();

  // Set back by hand; the same request again is a replay of the recorded write.
  ASSERT_TRUE(setCapabilityVerificationStatus(*svc_, "ledger.create", 1, "candidate"));
  auto [again_status, again] = Post(rq);
  ASSERT_EQ(again_status, 200) << json::Write(again).value();
  const json::Object& replay = *again.FindObject("data")->FindObject("execution");
  EXPECT_EQ(replay.FindBool("idempotent_replay"), std::optional<bool>(true)) << json::Write(replay).value();
  // The answer repeats the verdict of the recorded write, while the store keeps the status that
  // was set by hand.
  EXPECT_EQ(*replay.FindString("verification_status"), "verified");
  EXPECT_EQ(StoredStatus("ledger.create"), "candidate") << "a replay proves nothing new";
}

TEST_F(RunGrantBrowserTest, SingleRunOnlyAgainstItsOwnOrigin) {
  ASSERT_NO_FATAL_FAILURE(Install(ledgerQueryRobot(origin_)));
  const auto envelope = svc_->definitions()->Get("ent", "u1", "ledger.query", 1).value();
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  // The same pages under a second loopback origin: another system as far as the grant goes.
  const std::string second = "http://localhost:" + std::to_string(pages_->port());
  auto [refused, refused_st] =
      executeSingleWebCapability(*svc_, ctx, envelope, second, second + "/console.html", false, {});
  ASSERT_FALSE(refused_st);
  EXPECT_EQ(refused_st.error().text(), "software_robot_run_target_out_of_scope");

  auto [ran, st] = executeSingleWebCapability(*svc_, ctx, envelope, origin_, origin_ + "/console.html", false,
                                              json::Object{{"keep_browser_open", true}});
  // Two levels are checked: st tells whether the run was allowed and carried out, ran.status how
  // the robot itself ended.
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(ran.status, "success") << ran.error_code << " " << ran.error_message;
  // A single run leaves no run grant behind, even with the browser kept open, whereas the run
  // through the route keeps one until it lapses.
  EXPECT_EQ(svc_->grantCounts().run, 0u);
  // The summary is taken from the inner result. A run without a result passes null, and a summary
  // without rows then fails the check below.
  const TableSummary summary =
      extractTableSummaryFromInnerResult(ran.result ? ran.result->FindObject("result") : nullptr, 3);
  EXPECT_GT(summary.row_count, 0) << json::Write(json::Value(*ran.result)).value();
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
