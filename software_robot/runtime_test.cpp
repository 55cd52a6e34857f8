/*
 * Drives Runtime::Execute and RecognizeState against the invoice robot and checks the trace, the
 * error and the adapter's call log. A test builds a Fixture, usually lets ScriptSuccess load the
 * replies of a good run, spoils one reply or one part of the definition, and then runs the
 * operation. The script is positional: observations, actions and checks are lists in run order,
 * while resolutions are looked up by locator id. A change to the steps, anchors or postconditions
 * of the test definition therefore shifts the indices and the expected call lists used here.
 */
#include "software_robot/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "software_robot/replay_adapter_test_util.h"
#include "software_robot/test_util.h"

namespace json = base::json;

namespace software_robot {
namespace {

using testing::InvoiceRobot;
using testing::ReadTestdata;
using testing::ReplayAdapter;
using Calls = std::vector<std::string>;

Observation Seen(std::initializer_list<const char*> ids) {
  Observation o;
  // The element map is optional, so it must exist before it is dereferenced below; with no ids the
  // result is an empty map, which differs from an Observation whose map was never set.
  o.present_elements.emplace();
  for (const char* id : ids) (*o.present_elements)[id] = true;
  return o;
}

// With the test definition's weights, kList scores 0.6 + 0.4 = 1 for "list" and kForm scores 0.5 +
// 0.4 = 0.9 for "form". Several thresholds below are chosen around these two numbers.
const Observation kList = Seen({"new-button", "grid"});
const Observation kForm = Seen({"amount", "save"});
const Observation kSaved = Seen({"banner"});

// A null state leaves "state_id" out of the details, as for the element_exists check, which
// reports no state.
ValidationResult Ok(const char* state = nullptr) {
  ValidationResult r{.success = true};
  if (state) r.details.Set("state_id", state);
  return r;
}

// The whole create-invoice run as the recording played it: every step succeeds, the
// first amount locator misses.
void ScriptSuccess(ReplayAdapter& a) {
  // One observation for each of the three steps: the first starts in "list", the other two in
  // "form".
  a.observations = {kList, kForm, kForm};
  // A locator without an entry counts as a miss. "css.amount-a" is left out on purpose, so the
  // second step has to fall back to "css.amount-b".
  a.resolutions.emplace(
      "css.new", ResolvedElement{.element_id = "new-button", .locator_id = "css.new", .confidence = 0.9});
  a.resolutions.emplace(
      "css.amount-b",
      ResolvedElement{.element_id = "amount", .locator_id = "css.amount-b", .confidence = 0.7});
  a.resolutions.emplace("css.save",
                        ResolvedElement{.element_id = "save", .locator_id = "css.save", .confidence = 1});
  a.actions = {ActionResult{.status = "succeeded"}, ActionResult{.status = "succeeded"},
               ActionResult{.status = "succeeded"}};
  // Four checks for three steps, because the second step has two postconditions: index 0 belongs
  // to step one, 1 and 2 to step two, 3 to step three. The failure cases below rely on these
  // positions.
  a.checks = {Ok("form"), Ok(), Ok("form"), Ok("saved")};
}

// The save step is high risk and names "commit_invoice" as its confirmation action; without this
// entry set to true the run ends at step three.
const ExecutionPolicy kAuthorised{.authorized_actions = {{"commit_invoice", true}}};

// The clock is declared first because the adapter and the runtime are initialised from it. The
// runtime keeps a pointer to this very member, so use a Fixture where it was built rather than
// copying it.
struct Fixture {
  base::FakeClock clock;
  ReplayAdapter adapter{clock};
  Runtime runtime{.clock = &clock};
  // Loaded anew for every Fixture, so a test may edit its definition without affecting another.
  Definition def = InvoiceRobot();

  ExecutionOutcome Run(const ExecutionPolicy& policy = kAuthorised, const base::Context& ctx = {}) {
    return runtime.Execute(ctx, adapter, def, "create-invoice", policy);
  }
};

TEST(Execute, SuccessfulRunWritesTheWholeTrace) {
  Fixture f;
  ScriptSuccess(f.adapter);
  const ExecutionOutcome out = f.Run();
  ASSERT_FALSE(out.error) << out.error->text();
  // Trailing newlines of the file are dropped before the comparison; everything else must match
  // byte for byte, step times included, which is why the run uses the fake clock. An unreadable
  // file gives an empty string and so a plain mismatch.
  std::string golden = ReadTestdata("invoice_run.trace.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*json::Encode(out.trace), golden);
  // Locators are tried in order until one resolves: "css.amount-a" misses, "css.amount-b" hits,
  // and the third one, "coord.amount", is never asked for.
  EXPECT_EQ(f.adapter.calls,
            (Calls{"StartSession", "Observe", "ResolveElement css.new", "Execute click new-button",
                   "Verify state", "Observe", "ResolveElement css.amount-a", "ResolveElement css.amount-b",
                   "Execute fill amount", "Verify element_exists", "Verify state", "Observe",
                   "ResolveElement css.save", "Execute click save", "Verify state", "StopSession"}));
}

// One row of the failure table. The script prepares a new Fixture, and the tail is compared only
// with the end of the call log, so a row lists just the calls around the failure.
struct FailureCase {
  const char* name;
  std::function<void(Fixture&)> script;
  std::string error;  // the returned error's text
  size_t steps;       // steps in the trace, the failed one last
  Calls tail;         // the adapter's last calls, StopSession included where called
  std::function<void(const StepTrace&)> check_last = nullptr;
  ExecutionPolicy policy = kAuthorised;
};

// Each way a run fails: the code in the trace and in the failed step, the error text,
// and where the adapter stopped being called.
TEST(Execute, FailuresEndTheRunWithTheirCode) {
  const std::vector<FailureCase> cases = {
      {"no anchor present", [](Fixture& f) { f.adapter.observations = {Seen({"unrelated"})}; },
       "software_robot_state_not_accepted", 1, Calls{"Observe", "StopSession"},
       [](const StepTrace& s) {
         // When no state scores above 0 the match is still written, with an empty id and
         // confidence 0.
         EXPECT_EQ(*json::Encode(s.state_before), R"({"state_id":"","confidence":0})");
         EXPECT_FALSE(s.action_result);
       }},
      {"ambiguous state: the first listed wins the tie",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // All anchors of both states are present. "list" scores 1, and "form" adds up to 0.5 +
         // 0.4 + 0.2 = 1.1, capped to 1. The tie goes to "list", but step two starts from "form",
         // so a full score for the wrong state is still refused.
         f.adapter.observations = {kList, Seen({"new-button", "grid", "amount", "save", "cancel"})};
       },
       "software_robot_state_not_accepted", 2, Calls{"Verify state", "Observe", "StopSession"},
       [](const StepTrace& s) {
         EXPECT_EQ(s.state_before.state_id, "list");
         EXPECT_EQ(s.state_before.confidence, 1);
         EXPECT_EQ(s.state_before.missing_anchors, std::vector<std::string>{});
       }},
      {"score below the state's own minimum",
       [](Fixture& f) { f.adapter.observations = {Seen({"new-button"})}; },  // 0.6 < 0.9
       "software_robot_state_not_accepted", 1, Calls{"Observe", "StopSession"},
       [](const StepTrace& s) {
         EXPECT_EQ(s.state_before.matched_anchors, std::vector<std::string>{"new-button"});
         EXPECT_EQ(s.state_before.missing_anchors, std::vector<std::string>{"grid"});
       }},
      {"high risk not authorised", [](Fixture& f) { ScriptSuccess(f.adapter); },
       "software_robot_action_authorization_required", 3, Calls{"Verify state", "Observe", "StopSession"},
       [](const StepTrace& s) {
         // Refused before any locator is tried: no attempts, element, result or checks.
         EXPECT_EQ(
             *json::Encode(s),
             R"({"sequence":3,"transition_id":"save","state_before":{"state_id":"form","confidence":0.9,)"
             R"("matched_anchors":["amount","save"]},"status":"failed",)"
             R"("error_code":"software_robot_action_authorization_required",)"
             R"("started_at":"2026-01-01T00:00:00.011Z","finished_at":"2026-01-01T00:00:00.012Z"})");
       },
       ExecutionPolicy{.authorized_actions = {{"commit_invoice", false}, {"other", true}}}},
      {"no locator resolves",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // "coord.amount" has no scripted resolution either, so all three locators miss. Each
         // attempt stays in the trace, in the order tried.
         f.adapter.resolutions.erase("css.amount-b");
       },
       "software_robot_element_not_found", 2,
       Calls{"ResolveElement css.amount-a", "ResolveElement css.amount-b", "ResolveElement coord.amount",
             "StopSession"},
       [](const StepTrace& s) {
         EXPECT_EQ(s.locator_attempts,
                   (std::vector<std::string>{"css.amount-a", "css.amount-b", "coord.amount"}));
         EXPECT_FALSE(s.resolved_element);
       }},
      {"action fails",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // An adapter error becomes the cause after the colon in the error text. The step keeps
         // the element it had resolved, but has no action result and runs no postcondition.
         f.adapter.actions.front() = base::Fail("click_intercepted");
       },
       "software_robot_action_failed: click_intercepted", 1, Calls{"Execute click new-button", "StopSession"},
       [](const StepTrace& s) {
         EXPECT_FALSE(s.action_result);
         EXPECT_TRUE(s.resolved_element);
         EXPECT_TRUE(s.validation_results.empty());
       }},
      {"postcondition reports no success",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // The check itself worked and answered no, so the error is the bare code without a cause.
         // The step's second postcondition is not run, which leaves one validation result.
         f.adapter.checks[1] = ValidationResult{.success = false};
       },
       "software_robot_postcondition_failed", 2, Calls{"Verify element_exists", "StopSession"},
       [](const StepTrace& s) {
         ASSERT_EQ(s.validation_results.size(), 1u);
         EXPECT_FALSE(s.validation_results[0].success);
         EXPECT_TRUE(s.action_result);
       }},
      {"postcondition check errors",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // Index 2 is the second postcondition of step two. A check that errors still leaves an
         // unsuccessful entry behind the earlier successful one, hence two results.
         f.adapter.checks[2] = base::Fail("element_gone");
       },
       "software_robot_postcondition_failed: element_gone", 2, Calls{"Verify state", "StopSession"},
       [](const StepTrace& s) {
         ASSERT_EQ(s.validation_results.size(), 2u);
         EXPECT_TRUE(s.validation_results[0].success);
         EXPECT_FALSE(s.validation_results[1].success);
       }},
      {"observation fails",
       [](Fixture& f) {
         ScriptSuccess(f.adapter);
         // Step two cannot even be observed, yet it is recorded as the failed last step, so the
         // trace has two steps.
         f.adapter.observations[1] = base::Fail("window_closed");
       },
       "software_robot_observation_failed: window_closed", 2,
       Calls{"Verify state", "Observe", "StopSession"}},
      {"policy minimum above one refuses every state", [](Fixture& f) { ScriptSuccess(f.adapter); },
       "software_robot_state_not_accepted", 1, Calls{"Observe", "StopSession"}, nullptr,
       ExecutionPolicy{.minimum_state_confidence = 1.01, .authorized_actions = {{"commit_invoice", true}}}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture per row, since the scripts overwrite replies and the call log grows with the
    // run.
    Fixture f;
    c.script(f);
    // The row's own policy matters for two cases: one withholds "commit_invoice", the other asks
    // for 1.01, which not even kList's score of 1 can reach.
    const ExecutionOutcome out = f.Run(c.policy);
    // ASSERT rather than EXPECT where later lines dereference the value. A failed ASSERT leaves
    // the whole test, so the remaining rows are not run.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    // The code is the part before the colon. The trace and the failed step store only this; the
    // cause appears only in the returned error.
    const std::string code = out.error->code();
    EXPECT_EQ(out.trace.status, "failed");
    EXPECT_EQ(out.trace.error_code, code);
    ASSERT_TRUE(out.trace.steps);
    ASSERT_EQ(out.trace.steps->size(), c.steps);
    // Written as i + 1 < steps so that the unsigned count cannot wrap below zero; the last step is
    // left for the checks that follow.
    for (size_t i = 0; i + 1 < c.steps; ++i) EXPECT_EQ((*out.trace.steps)[i].status, "succeeded");
    const StepTrace& last = out.trace.steps->back();
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.error_code, code);
    // Time has to pass inside a failed step too. The times in the authorisation case fit one
    // millisecond per adapter call: eleven calls come before step three, which starts at .011, and
    // its single Observe brings the end to .012.
    EXPECT_TRUE(last.started_at.Before(last.finished_at));
    // Guards the iterator arithmetic below, which would point before the start of a shorter log.
    ASSERT_GE(f.adapter.calls.size(), c.tail.size());
    EXPECT_EQ(Calls(f.adapter.calls.end() - static_cast<long>(c.tail.size()), f.adapter.calls.end()), c.tail);
    if (c.check_last) c.check_last(last);
  }
}

TEST(Execute, CheckThatTimesOutFailsWithTheContextsError) {
  Fixture f;
  ScriptSuccess(f.adapter);
  // The first check does not answer until the context's deadline passes, so this test takes about
  // 20 ms of real time.
  f.adapter.checks[0] = ReplayAdapter::WaitForDeadline();
  // The interpreter sets no time-out of its own: the caller's deadline reaches the check.
  const base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  const ExecutionOutcome out = f.Run(kAuthorised, ctx);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "software_robot_postcondition_failed: context deadline exceeded");
  // The context error must stay recognisable under the postcondition code, so a caller can tell a
  // time-out from a refused check.
  EXPECT_TRUE(base::IsContextError(*out.error));
  EXPECT_EQ(out.trace.steps->size(), 1u);
  // The session is closed even though the deadline has already passed.
  EXPECT_EQ(f.adapter.calls.back(), "StopSession");
}

TEST(Execute, RefusedBeforeTheAdapterIsTouched) {
  Fixture f;
  // Differs from the real id only in the capital I: operation ids are matched exactly.
  const ExecutionOutcome missing = f.runtime.Execute({}, f.adapter, f.def, "create-Invoice", kAuthorised);
  EXPECT_EQ(missing.error->text(), "software_robot_operation_not_found");
  EXPECT_EQ(
      *json::Encode(missing.trace),
      R"({"schema":"tessiva.software_robot_execution_trace.v1","robot_id":"invoice.entry-robot","version":3,)"
      R"("operation_id":"create-Invoice","status":"failed","steps":null,)"
      R"("error_code":"software_robot_operation_not_found"})");
  (*f.def.transitions)[0].postconditions.reset();
  // The first transition has just lost its postconditions, which validation rejects, so this run
  // ends before a session is opened.
  const ExecutionOutcome invalid = f.Run();
  EXPECT_EQ(invalid.error->text(), "software_robot_definition_invalid");
  EXPECT_EQ(invalid.trace.error_code, "software_robot_definition_invalid");
  // Both runs share one adapter, so the empty log covers the two refusals together.
  EXPECT_TRUE(f.adapter.calls.empty());
}

TEST(Execute, SessionStartAndStopFailures) {
  {
    Fixture f;
    f.adapter.start = base::Fail("browser_unavailable");
    const ExecutionOutcome out = f.Run();
    EXPECT_EQ(out.error->text(), "software_robot_adapter_start_failed: browser_unavailable");
    EXPECT_FALSE(out.trace.steps);
    // A session that never started is not stopped.
    EXPECT_EQ(f.adapter.calls, Calls{"StartSession"});
  }
  {
    Fixture f;
    ScriptSuccess(f.adapter);
    // Every step succeeds and only the stop fails. That is enough to fail the run, while the three
    // steps keep their "succeeded" status.
    f.adapter.stop = base::Fail("detach_failed");
    const ExecutionOutcome out = f.Run();
    EXPECT_EQ(out.error->text(), "software_robot_adapter_stop_failed: detach_failed");
    EXPECT_EQ(out.trace.status, "failed");
    EXPECT_EQ(out.trace.error_code, "software_robot_adapter_stop_failed");
    ASSERT_EQ(out.trace.steps->size(), 3u);
    for (const StepTrace& s : *out.trace.steps) EXPECT_EQ(s.status, "succeeded");
  }
  {
    // A run that already failed keeps its own error.
    Fixture f;
    ScriptSuccess(f.adapter);
    f.adapter.actions.front() = base::Fail("click_intercepted");
    f.adapter.stop = base::Fail("detach_failed");
    const ExecutionOutcome out = f.Run();
    EXPECT_EQ(out.error->text(), "software_robot_action_failed: click_intercepted");
    EXPECT_EQ(out.trace.error_code, "software_robot_action_failed");
    EXPECT_EQ(f.adapter.calls.back(), "StopSession");
  }
}

// The bar is max(policy, state minimum), with a policy of 0 or less replaced by 0.85 first. For
// {0.5, 0.95} it is 0.95, above the score of 0.9; for {-1, 0.9} it is 0.9, which the score just
// meets.
TEST(Execute, ThresholdIsTheLargerOfPolicyAndStateMinimum) {
  struct Case {
    double policy, state_minimum, score_of_form;
    bool accepted;
  };
  // The second step starts in "form"; its observation scores 0.9 (amount + save).
  const std::vector<Case> cases = {
      {0, 0.8, 0.9, true},      // 0 means 0.85
      {0.9, 0.8, 0.9, true},    // equal to the threshold is accepted
      {0.91, 0.8, 0.9, false},  // policy above the score
      {0.5, 0.95, 0.9, false},  // the state's own minimum raises the bar for it alone
      {-1, 0.9, 0.9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.policy << " " << c.state_minimum);
    Fixture f;
    ScriptSuccess(f.adapter);
    (*f.def.states)[0].recognition.minimum_score = 0.5;  // the first step passes everywhere
    (*f.def.states)[1].recognition.minimum_score = c.state_minimum;
    ExecutionPolicy policy = kAuthorised;
    policy.minimum_state_confidence = c.policy;
    const ExecutionOutcome out = f.Run(policy);
    ASSERT_TRUE(out.trace.steps);
    // A refused step is recorded as well, so two steps exist whether or not the second is
    // accepted.
    ASSERT_GE(out.trace.steps->size(), 2u);
    // The score does not depend on the thresholds and is recorded on refusal too.
    EXPECT_EQ((*out.trace.steps)[1].state_before.confidence, c.score_of_form);
    EXPECT_EQ((*out.trace.steps)[1].status == "succeeded", c.accepted);
  }
}

// An action without a target skips resolution: no locator is tried, and the two fields are left
// out of the encoded step instead of appearing empty. The operation is cut to its first step, the
// one whose target was cleared.
TEST(Execute, TransitionWithoutTargetResolvesNothing) {
  Fixture f;
  ScriptSuccess(f.adapter);
  (*f.def.transitions)[0].action.target_element_ref.clear();
  (*f.def.operations)[0].steps->resize(1);
  const ExecutionOutcome out = f.Run();
  ASSERT_FALSE(out.error) << out.error->text();
  const StepTrace& s = out.trace.steps->front();
  EXPECT_FALSE(s.resolved_element);
  const std::string bytes = *json::Encode(s);
  EXPECT_EQ(bytes.find("locator_attempts"), std::string::npos);
  EXPECT_EQ(bytes.find("resolved_element"), std::string::npos);
  EXPECT_EQ(f.adapter.calls,
            (Calls{"StartSession", "Observe", "Execute click", "Verify state", "StopSession"}));
}

TEST(RecognizeState, ScoresAnchorsInDefinitionOrder) {
  const Definition def = InvoiceRobot();
  struct Case {
    const char* name;
    Observation seen;
    const char* want;
  };
  // The key stays in the map with the value false, so the test tells a lookup of the value from a
  // mere search for the key.
  Observation mapped_false = Seen({"new-button", "grid"});
  (*mapped_false.present_elements)["grid"] = false;
  // The weights are 0.6 and 0.4 for "list" (new-button, grid) and 0.5, 0.4 and 0.2 for "form"
  // (amount, save, cancel). Only required anchors are reported missing; an absent "cancel" is not.
  // The odd 0.6000000000000001 is the double sum 0.4 + 0.2.
  const std::vector<Case> cases = {
      {"nothing", Observation{}, R"({"state_id":"","confidence":0})"},
      {"list", kList, R"({"state_id":"list","confidence":1,"matched_anchors":["new-button","grid"]})"},
      {"false counts as absent", mapped_false,
       R"({"state_id":"list","confidence":0.6,"matched_anchors":["new-button"],"missing_anchors":["grid"]})"},
      {"weights above one are capped", Seen({"cancel", "save", "amount"}),
       R"({"state_id":"form","confidence":1,"matched_anchors":["amount","save","cancel"]})"},
      {"missing required only lowers the score", Seen({"cancel", "save"}),
       R"({"state_id":"form","confidence":0.6000000000000001,"matched_anchors":["save","cancel"],)"
       R"("missing_anchors":["amount"]})"},
      {"tie goes to the state listed first", Seen({"grid", "save"}),
       R"({"state_id":"list","confidence":0.4,"matched_anchors":["grid"],"missing_anchors":["new-button"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the encoded text also pins the order of the anchor lists and the exact double.
    EXPECT_EQ(*json::Encode(RecognizeState(def, c.seen)), c.want);
  }
}

}  // namespace
}  // namespace software_robot
