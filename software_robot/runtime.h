// The runtime of a robot definition: state recognition from the elements an adapter
// sees, and the interpreter that runs one operation step by step (observe, recognise,
// accept, authorise, resolve, act, verify) and writes an execution trace.
//   software_robot::Runtime runtime;
//   auto outcome = runtime.Execute(ctx, adapter, def, "create-invoice", {.minimum_state_confidence = 0.9});
//   if (!outcome.error) use(outcome.trace);      // trace.status "succeeded"
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "software_robot/adapter.h"
#include "software_robot/model.h"

namespace software_robot {

inline constexpr std::string_view kDefinitionInvalid = "software_robot_definition_invalid";
inline constexpr std::string_view kOperationNotFound = "software_robot_operation_not_found";
inline constexpr std::string_view kAdapterStartFailed = "software_robot_adapter_start_failed";
inline constexpr std::string_view kObservationFailed = "software_robot_observation_failed";
inline constexpr std::string_view kStateNotAccepted = "software_robot_state_not_accepted";
inline constexpr std::string_view kActionAuthorizationRequired =
    "software_robot_action_authorization_required";
inline constexpr std::string_view kElementNotFound = "software_robot_element_not_found";
inline constexpr std::string_view kActionFailed = "software_robot_action_failed";
inline constexpr std::string_view kPostconditionFailed = "software_robot_postcondition_failed";
inline constexpr std::string_view kAdapterStopFailed = "software_robot_adapter_stop_failed";

// Used when the policy's minimum state confidence is 0 or less.
inline constexpr double kDefaultMinimumStateConfidence = 0.85;

// The best-scoring state of the definition for the elements present. Pure; reads only
// the observation's present elements. Ties go to the state listed first; a state that
// scores 0 is never chosen.
StateMatch RecognizeState(const Definition& definition, const Observation& observation);

// The trace of a run, and the run's error: absent exactly when the trace's status is
// "succeeded"; otherwise the code, or "code: cause" with the adapter's error as cause.
struct ExecutionOutcome {
  ExecutionTrace trace;
  std::optional<base::Error> error;
};

// Holds no run state: one value serves any number of concurrent runs (each with its own
// adapter). The clock stamps step times; null means the real clock.
struct Runtime {
  const base::Clock* clock = nullptr;

  ExecutionOutcome Execute(const base::Context& ctx, Adapter& adapter, const Definition& definition,
                           std::string_view operation_id, const ExecutionPolicy& policy) const;
};

}  // namespace software_robot
