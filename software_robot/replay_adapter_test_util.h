// A scripted replay adapter for interpreter tests: plays back observations, resolutions,
// action and check results in order, logs every call, and moves a fake clock one
// millisecond per call so step times are exact and ordered.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "software_robot/adapter.h"

namespace software_robot::testing {

class ReplayAdapter : public Adapter {
 public:
  explicit ReplayAdapter(base::FakeClock& clock) : clock_(clock) {}

  // What the adapter plays back. An exhausted queue answers with "replay_exhausted".
  std::deque<base::Result<Observation>> observations;
  std::map<std::string, base::Result<ResolvedElement>> resolutions;  // by locator id; missing: not found
  std::deque<base::Result<ActionResult>> actions;
  // A check scripted as kWaitForDeadline blocks until the run's context ends and then
  // answers with the context's error, as an adapter does whose check times out.
  std::deque<base::Result<ValidationResult>> checks;
  base::Status start = base::Ok(), stop = base::Ok();
  std::vector<std::string> calls;

  static base::Result<ValidationResult> WaitForDeadline() { return base::Fail(kWaitForDeadline); }

  base::Result<ActionResult> Execute(const base::Context&, const RuntimeAction& action,
                                     const ResolvedElement& element) override {
    Tick("Execute " + action.type + (element.element_id.empty() ? "" : " " + element.element_id));
    return Pop(actions);
  }
  base::Result<Observation> Observe(const base::Context&) override {
    Tick("Observe");
    return Pop(observations);
  }
  base::Result<ResolvedElement> ResolveElement(const base::Context&, const Locator& locator) override {
    Tick("ResolveElement " + locator.locator_id);
    auto it = resolutions.find(locator.locator_id);
    if (it == resolutions.end()) return base::Fail("replay_locator_not_found");
    return it->second;
  }
  base::Status StartSession(const base::Context&) override {
    Tick("StartSession");
    return start;
  }
  base::Status StopSession(const base::Context&) override {
    Tick("StopSession");
    return stop;
  }
  base::Result<ValidationResult> Verify(const base::Context& ctx, const ValidationRule& rule) override {
    Tick("Verify " + rule.type);
    auto r = Pop(checks);
    if (!r && r.error().code() == kWaitForDeadline) {
      ctx.Wait();
      return std::unexpected(ctx.Err().error());
    }
    return r;
  }

 private:
  static constexpr std::string_view kWaitForDeadline = "replay_wait_for_deadline";

  template <class T>
  static base::Result<T> Pop(std::deque<base::Result<T>>& q) {
    if (q.empty()) return base::Fail("replay_exhausted");
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
  void Tick(std::string call) {
    calls.push_back(std::move(call));
    clock_.Advance(std::chrono::milliseconds(1));
  }

  base::FakeClock& clock_;
};

}  // namespace software_robot::testing
