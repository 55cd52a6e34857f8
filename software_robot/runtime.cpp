/*
 * Runs one operation of a definition through an adapter and writes a trace of what happened.
 * Execute validates the definition, opens a session, lets Run take the steps one by one and closes
 * the session. A step observes, recognises the state, checks it and the authorization, resolves
 * the target, acts and verifies. The trace starts out as failed and is filled along the way, so a
 * run that stops early still shows how far it got.
 */
#include "software_robot/runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include "software_robot/validate.h"

namespace software_robot {

namespace {

// An unset map, a missing key and an entry set to false count alike as not present.
bool Present(const Observation& o, const std::string& element_id) {
  if (!o.present_elements) return false;
  auto it = o.present_elements->find(element_id);
  return it != o.present_elements->end() && it->second;
}

template <class T, class Pred>
const T* FindFirst(const std::optional<std::vector<T>>& list, Pred pred) {
  for (const T& item : ItemsOf(list)) {
    if (pred(item)) return &item;
  }
  return nullptr;
}

base::Error StepError(std::string_view code, const base::Error* cause) {
  if (cause) return base::Error(std::string(code), *cause, ": ");
  return base::Error(std::string(code));
}

// One run: the trace being written and what it takes to finish a step.
class Run {
 public:
  // The Run keeps references, so the arguments must outlive it; Execute uses it within a single
  // call.
  Run(const base::Context& ctx, Adapter& adapter, const Definition& def, const ExecutionPolicy& policy,
      const base::Clock& clock)
      : ctx_(ctx), adapter_(adapter), def_(def), policy_(policy), clock_(clock) {}

  // Steps of the operation in order; the first failure ends the run.
  std::optional<base::Error> Steps(const Operation& op, ExecutionTrace& trace, double minimum) {
    int64_t sequence = 0;
    for (const Step& step : ItemsOf(op.steps)) {
      StepTrace st;
      st.sequence = ++sequence;
      st.transition_id = step.transition_ref;
      // Failed until proven otherwise, so the early returns in Perform need not set it.
      st.status = std::string(kStatusFailed);
      st.started_at = clock_.Now();
      std::optional<base::Error> err = Perform(step, st, minimum);
      st.finished_at = clock_.Now();
      if (err) {
        st.error_code = err->code();
        trace.error_code = err->code();
      } else {
        st.status = std::string(kStatusSucceeded);
      }
      // Created with the first step: an operation without steps leaves the list unset rather than
      // empty.
      if (!trace.steps) trace.steps.emplace();
      // Stored before the error return, so a failing step is the last one in the trace.
      trace.steps->push_back(std::move(st));
      if (err) return err;
    }
    return std::nullopt;
  }

 private:
  // The checks on state and authorization come before the adapter's Execute, so a refused step
  // performs no action. st keeps what was learned before a failure.
  std::optional<base::Error> Perform(const Step& step, StepTrace& st, double minimum) {
    // Validation has already made sure the step names a transition.
    const Transition* t = FindFirst(
        def_.transitions, [&](const Transition& x) { return x.transition_id == step.transition_ref; });
    if (!t) return StepError(kDefinitionInvalid, nullptr);

    auto observation = adapter_.Observe(ctx_);
    if (!observation) return StepError(kObservationFailed, &observation.error());
    st.state_before = RecognizeState(def_, *observation);

    double threshold = minimum;
    if (const State* s =
            FindFirst(def_.states, [&](const State& x) { return x.state_id == st.state_before.state_id; })) {
      // The stricter bar holds: a minimum of 0.8 and a state score of 0.9 give 0.9. With minimum
      // as first argument, std::max also returns it when the state's score is NaN.
      threshold = std::max(minimum, s->recognition.minimum_score);
    }
    if (st.state_before.state_id != t->from_state || st.state_before.confidence < threshold) {
      return StepError(kStateNotAccepted, nullptr);
    }

    if (IsHighRisk(t->risk.level)) {
      auto it = policy_.authorized_actions.find(t->risk.confirmation_action);
      // A missing entry and one set to false both refuse.
      if (it == policy_.authorized_actions.end() || !it->second) {
        return StepError(kActionAuthorizationRequired, nullptr);
      }
    }

    ResolvedElement resolved;
    const std::string& target = t->action.target_element_ref;
    const Element* element =
        target.empty() ? nullptr
                       : FindFirst(def_.elements, [&](const Element& e) { return e.element_id == target; });
    if (element) {
      std::vector<Locator> locators = ItemsOf(element->locators);
      // Highest priority first; equal ones keep their listed order, so 1, 5, 5 is tried as second,
      // third, first. The sort works on a copy because the definition is const.
      std::ranges::stable_sort(locators,
                               [](const Locator& a, const Locator& b) { return a.priority > b.priority; });
      bool found = false;
      for (const Locator& l : locators) {
        // Noted before the call, so locators that fail are listed too.
        st.locator_attempts.push_back(l.locator_id);
        auto r = adapter_.ResolveElement(ctx_, l);
        if (r) {
          resolved = std::move(*r);
          found = true;
          break;
        }
      }
      if (!found) return StepError(kElementNotFound, nullptr);
      st.resolved_element = resolved;
    }

    auto action = adapter_.Execute(ctx_, t->action, resolved);
    if (!action) return StepError(kActionFailed, &action.error());
    st.action_result = std::move(*action);

    for (const ValidationRule& rule : ItemsOf(t->postconditions)) {
      auto v = adapter_.Verify(ctx_, rule);
      if (!v) {
        // An error brings no result to store, so this entry stands in and the list has one entry
        // for each rule tried.
        st.validation_results.push_back({.success = false});
        return StepError(kPostconditionFailed, &v.error());
      }
      st.validation_results.push_back(*v);
      if (!v->success) return StepError(kPostconditionFailed, nullptr);
    }
    return std::nullopt;
  }

  const base::Context& ctx_;
  Adapter& adapter_;
  const Definition& def_;
  const ExecutionPolicy& policy_;
  const base::Clock& clock_;
};

}  // namespace

// Picks the state whose present anchors have the highest sum of weights. A missing required anchor
// is listed and adds nothing, yet does not rule the state out.
StateMatch RecognizeState(const Definition& definition, const Observation& observation) {
  StateMatch best;
  for (const State& s : ItemsOf(definition.states)) {
    StateMatch m;
    m.state_id = s.state_id;
    double score = 0;
    for (const WeightedAnchor& a : ItemsOf(s.recognition.required_anchors)) {
      if (Present(observation, a.element_ref)) {
        score += a.weight;
        m.matched_anchors.push_back(a.element_ref);
      } else {
        m.missing_anchors.push_back(a.element_ref);
      }
    }
    for (const WeightedAnchor& a : s.recognition.optional_anchors) {
      if (Present(observation, a.element_ref)) {
        score += a.weight;
        m.matched_anchors.push_back(a.element_ref);
      }
    }
    // Weights of 0.6, 0.3 and 0.2 add up to 1.1 and are cut to 1.
    m.confidence = std::min(score, 1.0);
    // Strictly greater: on a tie the earlier state stays, and a state scoring 0 never replaces the
    // empty match.
    if (m.confidence > best.confidence) best = std::move(m);
  }
  return best;
}

ExecutionOutcome Runtime::Execute(const base::Context& ctx, Adapter& adapter, const Definition& definition,
                                  std::string_view operation_id, const ExecutionPolicy& policy) const {
  ExecutionOutcome out;
  ExecutionTrace& trace = out.trace;
  trace.schema = std::string(kExecutionTraceSchema);
  trace.robot_id = definition.robot_id;
  trace.version = definition.version;
  trace.operation_id = std::string(operation_id);
  trace.status = std::string(kStatusFailed);
  // Used only before the session starts, so there is nothing to stop.
  auto fail = [&](std::string_view code) {
    trace.error_code = std::string(code);
    out.error = base::Error(std::string(code));
    return std::move(out);
  };

  if (!ValidateDefinition(definition).valid) return fail(kDefinitionInvalid);
  const Operation* op =
      FindFirst(definition.operations, [&](const Operation& o) { return o.operation_id == operation_id; });
  if (!op) return fail(kOperationNotFound);
  // NaN counts as unset, so a broken policy never lowers the bar.
  const double minimum =
      policy.minimum_state_confidence > 0 ? policy.minimum_state_confidence : kDefaultMinimumStateConfidence;

  if (auto st = adapter.StartSession(ctx); !st) {
    trace.error_code = std::string(kAdapterStartFailed);
    out.error = base::Error(std::string(kAdapterStartFailed), st.error(), ": ");
    return out;
  }

  Run run(ctx, adapter, definition, policy, clock ? *clock : base::RealClock());
  out.error = run.Steps(*op, trace, minimum);
  if (!out.error) trace.status = std::string(kStatusSucceeded);

  // StopSession runs whether or not the steps passed, since the call sits in the initializer. Its
  // error counts only when they passed; otherwise the step's own error is kept.
  if (auto st = adapter.StopSession(ctx); !st && !out.error) {
    trace.status = std::string(kStatusFailed);
    trace.error_code = std::string(kAdapterStopFailed);
    out.error = base::Error(std::string(kAdapterStopFailed), st.error(), ": ");
  }
  return out;
}

}  // namespace software_robot
