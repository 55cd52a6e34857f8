/*
 * Checks the decisions that drive web authoring, from the rules for a single decision up to the
 * loop that acts on them. Three tests work on plain values: validation against a request, the
 * sorting of errors into fatal and retryable, and the output schema. The last runs the loop with a
 * recording store, a browser session and a scripted app server, then reads the server's log to see
 * which turns were asked for. Two small builders supply the inputs, so a case names just the
 * fields that matter to it.
 */
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/jsonschema/jsonschema.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace sr = software_robot;
namespace cx = veskcore::codexappserver;
namespace at = authoringtest;

// Both parameters are used by the validation cases: customer may be filled in by an action, while
// start_url is present in the request and still refused as an action's parameter. The target
// origin stays unset; the loop test adds it once its pages exist.
sr::AuthoringRequest commitRequest(std::string policy, std::string grant) {
  sr::AuthoringRequest r;
  r.target_grant_id = "grant-1";
  r.demonstration_parameters = j::Object{{"customer", "Acme"}, {"start_url", "http://x/"}};
  r.side_effect_policy = std::move(policy);
  r.side_effect_grant_id = std::move(grant);
  return r;
}

// The defaults alone make a valid web_click or web_assert. A web_wait needs its timeout passed in,
// since the default 0 is refused.
webAuthoringDecision action(std::string tool, std::string selector = "#a", std::string parameter = {},
                            int64_t timeout = 0) {
  return {.Schema = std::string(kWebAuthoringDecisionSchema),
          .Status = "action",
          .Reason = {},
          .Action = webAuthoringAction{.Tool = std::move(tool),
                                       .Selector = std::move(selector),
                                       .ParameterName = std::move(parameter),
                                       .TimeoutSeconds = timeout,
                                       .ExpectedText = {}}};
}

TEST(WebAuthoringDecision, ValidationRules) {
  // The grant is present here, so a refused commit under this request shows that the policy
  // decides too. In allow_blank it is the other way round: the policy permits the commit and the
  // two-space grant, blank but not empty, must stop it.
  const auto stop = commitRequest("stop_before_commit", "se-1");
  const auto allow = commitRequest("allow_scoped_commit", "se-1");
  const auto allow_blank = commitRequest("allow_scoped_commit", "  ");
  webAuthoringDecision other_schema = action("web_click");
  other_schema.Schema = "v0";
  // Starts from a valid action and changes one field, so the expected error can only come from
  // pairing a terminal status with an action.
  webAuthoringDecision done_with_action = action("web_click");
  done_with_action.Status = "completed";
  // Action is left unset, which is the right shape for a blocked decision; the empty reason is
  // accepted as well.
  webAuthoringDecision blocked{.Schema = std::string(kWebAuthoringDecisionSchema), .Status = "blocked"};
  webAuthoringDecision action_without{.Schema = std::string(kWebAuthoringDecisionSchema), .Status = "action"};
  webAuthoringDecision thinking = blocked;
  thinking.Status = "thinking";
  struct Case {
    std::string name;
    webAuthoringDecision decision;
    const sr::AuthoringRequest* request;
    std::string error;  // empty: valid
  };
  // Some rows fix the order of the checks: web_back with an empty selector reports the selector,
  // and only web_back with "#a" reports the tool. The padded " customer " passes, so outer spaces
  // in a parameter name don't count. Waits are valid from 1 to 30 seconds inclusive, with 0 and 31
  // just outside.
  const std::vector<Case> cases = {
      {"another schema", other_schema, &stop, "software_robot_authoring_decision_schema_invalid"},
      {"completed with an action", done_with_action, &stop,
       "software_robot_authoring_terminal_decision_has_action"},
      {"blocked without one", blocked, &stop, ""},
      {"action without one", action_without, &stop, "software_robot_authoring_decision_status_invalid"},
      {"unknown status", thinking, &stop, "software_robot_authoring_decision_status_invalid"},
      {"blank selector", action("web_click", "  "), &stop,
       "software_robot_authoring_action_selector_required:web_click"},
      {"blank selector of an unknown tool", action("web_back", ""), &stop,
       "software_robot_authoring_action_selector_required:web_back"},
      {"fill of a parameter", action("web_fill", "#a", " customer "), &stop, ""},
      {"fill of an unknown parameter", action("web_fill", "#a", "password"), &stop,
       "software_robot_authoring_action_parameter_invalid"},
      {"select of the start URL", action("web_select", "#a", "start_url"), &stop,
       "software_robot_authoring_action_parameter_invalid"},
      {"wait 0 s", action("web_wait", "#a", "", 0), &stop, "software_robot_authoring_wait_timeout_invalid"},
      {"wait 1 s", action("web_wait", "#a", "", 1), &stop, ""},
      {"wait 30 s", action("web_wait", "#a", "", 30), &stop, ""},
      {"wait 31 s", action("web_wait", "#a", "", 31), &stop, "software_robot_authoring_wait_timeout_invalid"},
      {"click", action("web_click"), &stop, ""},
      {"assert", action("web_assert"), &stop, ""},
      {"commit before commit", action("web_commit"), &stop, "software_robot_authoring_commit_not_authorized"},
      {"commit with a blank grant", action("web_commit"), &allow_blank,
       "software_robot_authoring_commit_not_authorized"},
      {"commit allowed", action("web_commit"), &allow, ""},
      {"web_back", action("web_back"), &stop, "software_robot_authoring_action_tool_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateWebAuthoringDecision(c.decision, *c.request);
    // Success is mapped to an empty string, so one comparison covers valid and refused rows and
    // pins the exact error text.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error);
  }
}

TEST(WebAuthoringDecision, FatalAndRetryableFailures) {
  // The code sits in the inner error beneath an outer "x", so a check of the outer message alone
  // would miss it.
  EXPECT_TRUE(
      isFatalWebAuthoringError(base::Error("x", base::Error("software_robot_web_commit_not_authorized"))));
  EXPECT_TRUE(isFatalWebAuthoringError(base::Error("software_robot_web_navigation_out_of_scope")));
  EXPECT_TRUE(isFatalWebAuthoringError(base::Error("software_robot_web_target_grant_invalid")));
  EXPECT_FALSE(isFatalWebAuthoringError(base::Error("software_robot_web_element_not_found")));

  const base::Context live;
  const cx::TurnResult failed_turn{.Status = "failed",
                                   .ErrorMessage = "stream disconnected before completion"};
  // This turn has no error message and is not retried, unlike the failed turn whose message
  // reports a lost stream.
  const cx::TurnResult bare_turn{.Status = "interrupted"};
  // Both errors carry the same number, so the text after it has to decide, and the capitals in
  // TIMEOUT must not hide the match.
  const base::Error timeout("codex_app_server_rpc_error:-32000:Request TIMEOUT");
  const base::Error invalid("codex_app_server_rpc_error:-32000:invalid request");
  EXPECT_TRUE(retryableDecisionFailure(live, &timeout, nullptr));
  EXPECT_FALSE(retryableDecisionFailure(live, &invalid, nullptr));
  EXPECT_TRUE(retryableDecisionFailure(live, nullptr, &failed_turn));
  EXPECT_FALSE(retryableDecisionFailure(live, nullptr, &bare_turn));
  // Cancelling the derived context leaves live untouched. The timeout that was retryable above is
  // now refused, so an ended context outweighs the kind of error.
  base::Context ended = base::Context::WithCancel(live);
  ended.Cancel();
  EXPECT_FALSE(retryableDecisionFailure(ended, &timeout, nullptr));
}

TEST(WebAuthoringDecision, OutputSchemaIsStrict) {
  // The schema is tried on raw JSON text, because a decision struct could neither leave out a
  // field nor carry an extra one.
  auto compiled = base::jsonschema::CompileValue(j::Value(webDecisionOutputSchema()), {});
  ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
  // Ends in a comma, so each row must go on with further members and close the object itself. The
  // fill text is the inner action alone, which is why its row adds one more brace.
  const std::string head = R"({"schema":"tessiva.software_robot_web_authoring_decision.v1",)";
  const std::string fill =
      R"({"tool":"web_fill","selector":"#a","parameter_name":"customer","timeout_seconds":0,"expected_text":""})";
  struct Case {
    std::string name, decision;
    bool valid;
  };
  // A reason must be present even when it is empty, and a completed decision writes its action as
  // null. The row with a value has a member outside the schema, so literal text can't travel
  // beside the parameter name.
  const std::vector<Case> cases = {
      {"action", head + R"("status":"action","reason":"","action":)" + fill + "}", true},
      {"completed", head + R"("status":"completed","reason":"done","action":null})", true},
      {"reason missing", head + R"("status":"completed","action":null})", false},
      {"another tool", head + R"("status":"action","reason":"","action":{"tool":"web_back","selector":"#a",
        "parameter_name":"","timeout_seconds":0,"expected_text":""}})",
       false},
      {"a value", head + R"("status":"action","reason":"","action":{"tool":"web_fill","selector":"#a",
        "parameter_name":"","timeout_seconds":0,"expected_text":"","value":"secret"}})",
       false},
      {"other status", head + R"("status":"done","reason":"","action":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compiled->Validate(c.decision).has_value(), c.valid);
  }
  webAuthoringDecision decoded;
  // The object has to be found inside surrounding prose. The index refers to the completed row, so
  // reordering the table would change what is decoded; its null action must come out as an empty
  // optional.
  ASSERT_TRUE(decodeJSONMessage("Decision: " + cases[1].decision + " (end)", decoded));
  EXPECT_EQ(decoded.Status, "completed");
  EXPECT_FALSE(decoded.Action.has_value());
}

// A commit the request allows but the browser's own policy refuses ends the loop at
// once with the browser's code: real chromium started before commit, the fake model
// over a WebSocket. A turn carries the viewport as its image only when there is one.
TEST(WebAuthoringLoop, BrowserRefusedCommitIsFatalAtOnce) {
  // A machine without the browser fails here, before any setup, instead of skipping the test.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"));
  base::testkit::TempDir dir("author-loop");
  exploretest::FixturePages pages;
  const base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(120));
  auto store = softwarerobotrecording::Store::New(dir.path() / "recordings");
  ASSERT_TRUE(store);
  // The grant id has to agree in the scope, the browser settings, the observation and the request,
  // so all of them use "grant-1".
  const softwarerobotrecording::TargetScope scope{
      .authorization_receipt = "i-1", .kind = "web", .origin = pages.origin(), .target_grant_id = "grant-1"};
  ASSERT_TRUE((*store)->Start("rec-1", "ent", "user", "task-1", "web://" + pages.origin(), scope,
                              base::Timestamp::Now(base::RealClock())));
  auto browser = webautomation::Session::Start(
      ctx, {.BrowserExecutable = std::string(TESSIVA_TESTDATA_DIR) + "/chromium-window.sh",
            .RuntimeDirectory = dir.File("browser"),
            .StartURL = pages.origin() + "/index.html",
            .TargetGrantID = "grant-1",
            .AllowedOrigin = pages.origin(),
            .SideEffectPolicy = "stop_before_commit",
            .EvidenceRefPrefix = "local://software-robot-recordings/rec-1"});
  ASSERT_TRUE(browser) << browser.error().text();
  // Shared ownership lets the collector and the test hold the same session; the test closes it
  // explicitly near the end.
  std::shared_ptr<webautomation::Session> session(std::move(*browser));
  ASSERT_TRUE(session->WaitForReady(ctx, "grant-1", std::chrono::seconds(30)));
  receiptCollector collector(store->get(), session, "rec-1", "ent", "user", scope);
  auto initial =
      collector.handle(ctx, {.Tool = "web_observe", .Arguments = j::Object{{"target_grant_id", "grant-1"}}});
  ASSERT_TRUE(initial) << initial.error().text();

  // The second turn is a tripwire for the first loop: had it carried on after the refusal, it
  // would have taken that turn and the log would show two. The second loop uses it instead.
  auto server = base::testkit::FakeAppServer::FromScript(
      exploretest::turnScript({at::DecisionTurn({.tool = "web_commit", .selector = "#orders"}),
                               at::DecisionTurn({.status = "completed"})}));
  ASSERT_TRUE(server);
  // The log is set while the test still owns the server, which the WebSocket front then takes
  // over.
  const std::string log = dir.File("fake.jsonl");
  (*server)->SetLog(log);
  base::testkit::FakeAppServerWebSocket ws(std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  auto client = cx::Connect(ctx, {.Endpoint = ws.url()}, nullptr);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->Initialize(ctx));
  auto thread = (*client)->StartThreadDetailed(ctx, {.WorkingDirectory = dir.path().string()});
  ASSERT_TRUE(thread) << thread.error().text();

  // Policy and grant match the "commit allowed" validation row, so the decision itself passes and
  // the refusal has to come from carrying it out.
  sr::AuthoringRequest request = commitRequest("allow_scoped_commit", "se-1");
  request.target_origin = pages.origin();
  clientTurnRunner runner(**client);
  auto loop = runWebDecisionLoop(ctx, Config{}, &runner, thread->ID, &collector,
                                 {.Request = request, .InitialObservation = *initial});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), webautomation::kErrCommitNotAuthorized);
  EXPECT_EQ(base::testkit::FakeAppServerLog::Read(log).Requests("turn/start").size(), 1u);
  // The turn carried the viewport as its one image.
  const auto starts = base::testkit::FakeAppServerLog::Read(log).Requests("turn/start");
  // Searching the whole serialized request keeps the check independent of where the image sits in
  // it.
  EXPECT_NE(j::Write(j::Value(starts[0])).value_or("").find("data:image/"), std::string::npos);

  // Without a screenshot the next turn carries no image (the model then completes too
  // early).
  receiptCollector blind(store->get(), nullptr, "rec-1", "ent", "user", scope);
  // This collector has no session, and the scripted answer claims completion at once, so the loop
  // must reject the claim.
  auto early = runWebDecisionLoop(ctx, Config{}, &runner, thread->ID, &blind,
                                  {.Request = request, .InitialObservation = *initial});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), kAuthoringCompletionNotVerified);
  const auto later = base::testkit::FakeAppServerLog::Read(log).Requests("turn/start");
  // The log runs on across both loops, so two entries mean one turn each, and index 1 belongs to
  // the loop without a browser.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(j::Write(j::Value(later[1])).value_or("").find("data:image/"), std::string::npos);
  (void)(*client)->Close();
  (void)session->Close();

  // Nothing to run on, nothing run.
  auto invalid = runWebDecisionLoop(ctx, Config{}, &runner, "", &collector, {});
  // The thread id is empty and the client already closed, so this refusal must come before a turn
  // is attempted.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), kAuthoringDecisionRuntimeInvalid);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
