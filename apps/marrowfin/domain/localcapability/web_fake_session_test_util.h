// A scripted browser session for tests of the web runtime: every call is logged, and
// each page operation answers what the test scripted (defaults: a live, unauthenticated
// page whose body exists and on which nothing else is found).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/clock.h"
#include "base/context.h"

namespace apps::marrowfin::domain::localcapability::testing {

// Stands in for a browser session without starting one. Tests script it through the public members
// and afterwards read the logs through Calls, StepArguments and StepValues, which return copies.
// Those members are not covered by mu_, so set them before another thread uses the session. Simple
// state queries such as IsAlive, IsAuthenticated and Exists leave no log entry.
class FakeWebSession : public WebSession {
 public:
  explicit FakeWebSession(WebConfig config) : config(std::move(config)) {}

  WebConfig config;
  // closed and detached are set by the matching calls, so a test can check how the session was let
  // go; alive and authenticated change only when the test changes them.
  bool alive = true, authenticated = false, closed = false, detached = false;
  // The selectors that Exists reports as present; the match is on the exact string, with no
  // selector logic.
  std::set<std::string> existing{"body"};
  // Answers ResolveProgrammaticElement. The default fails, so a test that needs an element found
  // must replace it.
  std::function<base::Result<base::json::Object>(const base::json::Object&)> resolve =
      [](const base::json::Object&) -> base::Result<base::json::Object> {
    return base::Fail("element_not_found");
  };
  // Answers each programmatic step. The default succeeds with no further output, so a test that
  // expects values such as a verified flag has to return them here.
  std::function<WebStepOutcome(const base::json::Object&, std::string_view, const base::json::Object&,
                               std::string_view, bool)>
      step =
          [](const base::json::Object&, std::string_view, const base::json::Object&, std::string_view, bool) {
            return WebStepOutcome{.output = base::json::Object{{"status", "succeeded"}}};
          };
  std::optional<base::json::Object> captcha;  // present captcha challenge, none by default
  // The "resolved" answer of InteractCaptcha. Solving does not clear captcha, so a later
  // inspection still reports the challenge unless the test resets it.
  bool captcha_solves = false;
  base::json::Object extracted;
  std::function<void()> on_step;  // runs at every programmatic step (tests block or log here)

  // What happened, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // One entry for each programmatic step, at the same index as in StepValues. Calls also holds
  // other operations, so its indexes do not line up with these.
  std::vector<base::json::Object> StepArguments() const {
    std::lock_guard lock(mu_);
    return step_args_;
  }
  std::vector<std::string> StepValues() const {
    std::lock_guard lock(mu_);
    return step_values_;
  }

  bool IsHeadless() const override { return config.Headless; }
  // Close ends the session even while alive is still true; Detach does not affect it.
  bool IsAlive(const base::Context&) override { return alive && !closed; }
  // Only the grant is logged and stored in config; the other three arguments are ignored.
  void UpdateGrant(std::string_view grant, std::string_view, std::string_view, std::string_view) override {
    Log("UpdateGrant " + std::string(grant));
    config.TargetGrantID = grant;
  }
  void BringToFront(const base::Context&) override { Log("BringToFront"); }
  base::Status Close() override {
    Log("Close");
    closed = true;
    return base::Ok();
  }
  base::Status Detach() override {
    Log("Detach");
    detached = true;
    return base::Ok();
  }
  // Returns at once and is not logged, so readiness never delays a test.
  base::Status WaitForReady(const base::Context&, std::string_view, std::chrono::milliseconds) override {
    return base::Ok();
  }
  base::Result<base::json::Object> PickElement(const base::Context&, std::chrono::milliseconds) override {
    Log("PickElement");
    return base::json::Object{{"status", "picked"}, {"selector", "#save"}};
  }
  // Only logged: authenticated keeps its value, and a test that expects a logout to show must
  // clear it itself.
  base::Status ClearAuthSession(const base::Context&) override {
    Log("ClearAuthSession");
    return base::Ok();
  }
  bool IsAuthenticated(const base::Context&) override { return authenticated; }
  void ShowLoginPromptBanner(const base::Context&) override { Log("ShowBanner"); }
  void RemoveLoginPromptBanner(const base::Context&) override { Log("RemoveBanner"); }
  // Follows authenticated, so the identity and the login state cannot contradict each other.
  std::string DetectLoggedInIdentity(const base::Context&) override { return authenticated ? "Alice" : ""; }
  base::Result<base::json::Object> ResolveProgrammaticElement(const base::Context&,
                                                              const base::json::Object& p) override {
    return resolve(p);
  }
  WebStepOutcome ExecuteProgrammaticStep(const base::Context&, const base::json::Object& locator,
                                         std::string_view action, const base::json::Object& args,
                                         std::string_view value, bool allow) override {
    {
      // The three logs are extended under one lock, so steps from several threads keep matching
      // indexes. The locator and the allow flag are not logged; a test that needs them reads them
      // in step.
      std::lock_guard lock(mu_);
      calls_.push_back("Step " + std::string(action));
      step_args_.push_back(args);
      step_values_.emplace_back(value);
    }
    // Runs after the lock is released, so the hook may block or call Calls() without a deadlock.
    // The step is already in the log by then, and its answer has not been made yet.
    if (on_step) on_step();
    return step(locator, action, args, value, allow);
  }
  base::Result<bool> Exists(const base::Context&, std::string_view selector) override {
    return existing.contains(std::string(selector));
  }
  base::Result<base::json::Object> InspectOrPrepareCaptcha(const base::Context&, bool) override {
    Log("InspectCaptcha");
    // No scripted challenge is an ordinary answer with present false, not an error.
    if (!captcha) return base::json::Object{{"present", false}};
    return *captcha;
  }
  base::Result<base::json::Object> InteractCaptcha(const base::Context&, std::string_view action,
                                                   std::string_view code) override {
    Log("InteractCaptcha " + std::string(action) + " " + std::string(code));
    return base::json::Object{{"resolved", captcha_solves}};
  }
  base::Result<WebToolOutput> Observe(const base::Context&, std::string_view) override {
    Log("Observe");
    return WebToolOutput{};
  }
  base::Result<WebToolOutput> Fill(const base::Context&, std::string_view, std::string_view selector,
                                   std::string_view value, std::string_view) override {
    Log("Fill " + std::string(selector) + "=" + std::string(value));
    return WebToolOutput{};
  }
  base::Result<WebToolOutput> Select(const base::Context&, std::string_view, std::string_view selector,
                                     std::string_view value, std::string_view) override {
    Log("Select " + std::string(selector) + "=" + std::string(value));
    return WebToolOutput{};
  }
  base::Result<WebToolOutput> Click(const base::Context&, std::string_view,
                                    std::string_view selector) override {
    Log("Click " + std::string(selector));
    return WebToolOutput{};
  }
  base::Result<WebToolOutput> Commit(const base::Context&, std::string_view, std::string_view,
                                     std::string_view selector) override {
    Log("Commit " + std::string(selector));
    return WebToolOutput{};
  }
  base::Result<WebToolOutput> ApplyBusinessParameters(const base::Context&, std::string_view,
                                                      std::string_view, const base::json::Object&,
                                                      bool) override {
    namespace json = base::json;
    Log("ApplyBusinessParameters");
    // A fixed answer whatever parameters were passed: "customer" is reported as applied.
    return WebToolOutput{.value = json::Value(json::Object{{"applied", json::Array{"customer"}}})};
  }
  // The limit is only logged; extracted comes back whole, even if it holds more than the limit.
  base::Result<base::json::Object> ExtractPageDataWithPagination(const base::Context&, int limit) override {
    Log("Extract " + std::to_string(limit));
    return extracted;
  }

 private:
  // Takes mu_ itself, so it must not be called with the lock held; ExecuteProgrammaticStep writes
  // to the logs directly for that reason.
  void Log(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;  // guards the logs
  std::vector<std::string> calls_;
  std::vector<base::json::Object> step_args_;
  std::vector<std::string> step_values_;
};

// Starts FakeWebSessions and keeps every one it started; `prepare` scripts each new one.
class FakeWebFactory : public WebSessionFactory {
 public:
  // Runs before the session is recorded or returned, so the script is in place before the runtime
  // makes its first call.
  std::function<void(FakeWebSession&)> prepare;
  base::Result<std::shared_ptr<WebSession>> Start(const base::Context&, const WebConfig& config) override {
    auto s = std::make_shared<FakeWebSession>(config);
    // Called outside the lock, so the hook may itself call Started(); the new session is not in
    // that list yet.
    if (prepare) prepare(*s);
    std::lock_guard lock(mu_);
    // The factory shares ownership with the runtime, so a test can still read a session's logs
    // after the runtime has dropped it.
    started_.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<FakeWebSession>> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;  // guards started_
  std::vector<std::shared_ptr<FakeWebSession>> started_;
};

// A clock whose sleeps pass at once, each moving time on by its length: every bounded
// wait runs in no time. on_sleep sees the number of the sleep (1, 2, ...).
class InstantClock : public base::Clock {
 public:
  // Both clocks read the same counter, so they advance together: after one sleep of 250 ms, Now
  // and SteadyNow are each 250,000,000 ns further on.
  base::Timestamp Now() const override {
    return base::Timestamp::FromUnixNanos(1'800'000'000'000'000'000 + ns());
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns()));
  }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    // A context that has already ended returns its error first; such a sleep is not counted, moves
    // no time and does not reach on_sleep.
    if (auto st = ctx.Err(); !st) return st;
    int64_t n;
    {
      std::lock_guard lock(mu_);
      // The number is taken under the lock, so concurrent sleeps each pass their own number to the
      // hook.
      n = ++sleeps_;
      // A negative length counts as a sleep but leaves the time where it is, so the clock cannot
      // run backwards.
      ns_ += std::max<int64_t>(d.count(), 0);
    }
    // Called with the lock released and the time already moved on, so the hook can read this
    // clock. A test can use it to change the page at, say, the third sleep of a wait loop.
    if (on_sleep) on_sleep(n);
    return base::Ok();
  }
  std::function<void(int64_t)> on_sleep;

 private:
  // Locks mu_, so it must not be used inside the locked part of Sleep.
  int64_t ns() const {
    std::lock_guard lock(mu_);
    return ns_;
  }
  mutable std::mutex mu_;
  // Mutable because the clock's interface is const while sleeping has to move the time.
  mutable int64_t ns_ = 0, sleeps_ = 0;
};

// The text of a white-box robot of a CRM page on http://crm.test: one high-risk invoke of
// the banner (its step_kind given) takes the list to the done state. identity: the
// members after "schema" ("robot_id", "version", ...); more: members after "operations".
inline std::string CrmWhiteBoxDefinitionText(std::string_view identity, std::string_view step_kind,
                                             std::string_view more = "") {
  // The pieces are joined as raw text with no escaping. identity must be non-empty and end without
  // a comma, as in "robot_id":"r1", because one is added after it; more must begin with its own
  // comma when given. step_kind must hold no quotes or backslashes. The transition's
  // confirmation_action, "confirm_commit", is what the execution policy must authorize.
  return R"({"schema":"tessiva.software_robot_definition.v1",)" + std::string(identity) + R"(,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/crm","origins":["http://crm.test"]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}},
              {"state_id":"state_done","name":"Done","recognition":{"required_anchors":[{"element_ref":"banner","weight":1}],"minimum_score":0.5}}],
    "elements":[{"element_id":"grid","name":"Grid","state_refs":["state_01"],"locators":[{"locator_id":"grid.css","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#grid"}}]},
                {"element_id":"banner","name":"Banner","state_refs":["state_done"],"locators":[{"locator_id":"banner.step","type":"dom","priority":1,"confidence":0.9,"properties":{"button_text":"完成"}}]}],
    "transitions":[{"transition_id":"t1","from_state":"state_01","to_state":"state_done","action":{"type":"invoke","target_element_ref":"banner","arguments":{"step_kind":")" +
         std::string(step_kind) +
         R"(","step_title":"提交"}},"postconditions":[{"type":"state","state_ref":"state_done"}],"risk":{"level":"high","confirmation_action":"confirm_commit"}}],
    "operations":[{"operation_id":"op","name":"Op","entry_states":["state_01"],"steps":[{"transition_ref":"t1"}]}])" +
         std::string(more) + "}";
}

}  // namespace apps::marrowfin::domain::localcapability::testing
