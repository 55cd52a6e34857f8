// The pieces of a robot run's finish (NativeSoftwareRobotRuntime::Execute and
// InteractWebRun in runtime_execution.cpp): the web target of the run parameters, the
// trace and receipt files under "<runtime>/artifacts", and the result of a run.
//   auto ref = persistTrace(runtime.runtimeDir(), dispatch, outcome.trace);
//   // "local-artifact://software_robot_traces/<24 hex>.json"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/input.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "base/clock.h"

namespace apps::marrowfin::domain::localcapability {

class webDefinitionAdapter;

inline constexpr std::string_view kExecutionReceiptSchema = "tessiva.software_robot_execution_receipt.v1";
inline constexpr std::string_view kReceiptsFolder = "software_robot_receipts";
inline constexpr std::string_view kTracesFolder = "software_robot_traces";
inline constexpr std::string_view kReceiptRefPrefix = "local-artifact://software_robot_receipts/";
inline constexpr std::string_view kTraceRefPrefix = "local-artifact://software_robot_traces/";

// A number as it is, an integer converted, a text (not trimmed) parsed whole; else 0.
double float64Value(const base::json::Value* value);
// The five web keys of the run parameters (texts only, trimmed) and the whole object.
webReplayTarget webTargetFromParameters(const base::json::Object* params);
// The ledger keys a write run holds from its look-up to its record, sorted.
std::vector<std::string> ledgerLockKeys(std::string_view runtime_dir,
                                        const veskcore::skill::Dispatch& dispatch, std::string_view robot_id,
                                        const NormalizedCapabilityInput& input);
// shortID(enterprise:user:dispatch:definition hash) + ".json".
std::string executionReceiptName(const veskcore::skill::Dispatch& dispatch, std::string_view definition_hash);

[[nodiscard]] base::Result<std::string> persistTrace(std::string_view runtime_dir,
                                                     const veskcore::skill::Dispatch& dispatch,
                                                     const software_robot::ExecutionTrace& trace);
[[nodiscard]] base::Result<std::string> persistExecutionReceipt(
    std::string_view runtime_dir, std::string_view operation_id, std::string_view status,
    std::string_view trace_ref, const webDefinitionAdapter* web, const veskcore::skill::Dispatch& dispatch,
    const software_robot::DefinitionSyncEnvelope& envelope, const base::Clock& clock = base::RealClock());

// A "failed" tool result with its code and message, and the result body when given.
veskcore::skill::Result failedResult(std::string_view code, std::string_view message,
                                     std::optional<base::json::Object> result = std::nullopt);

// The postcondition rule, the trace and receipt files, the ledger entry of a write
// contract, and the run's result.
veskcore::skill::Result finalizeExecutionResult(
    NativeSoftwareRobotRuntime& runtime, std::string_view operation_id, std::string_view execution_id,
    webDefinitionAdapter* web, std::optional<base::Error> run_error,
    const veskcore::skill::Dispatch& dispatch, const software_robot::DefinitionSyncEnvelope& envelope,
    software_robot::ExecutionTrace trace, const base::Clock& clock = base::RealClock());

}  // namespace apps::marrowfin::domain::localcapability
