// Checks of what crosses the boundary between the desktop and the cloud for governed
// capability nodes: the result envelope belongs to this invocation, the video governance
// receipt is complete and scoped to this node run, and the video evidence boundary holds
// before the call (no output) and after it (the result's output). Each check is a pure
// function of the request (and the result); the first broken rule gives its code.
//   if (auto st = validateCoreVideoEvidenceBoundary(nullptr, rq); !st) return fail(st.error());
//   ... cloud call ...
//   if (auto st = validateCoreGovernedCapabilityResultEnvelope("completed", rq, result); !st) ...
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/video/video_production_focus_catalog.h"
#include "workflow/video/video_production_focus_contract.h"
#include "workflow/video/video_production_request.h"

namespace veskcore::adapter {

// Codes of the governed result and video boundary checks.
inline constexpr std::string_view kErrGovernedResultBindingInvalid = "core_governed_result_binding_invalid";
inline constexpr std::string_view kErrGovernedResultIdentityMismatch =
    "core_governed_result_identity_mismatch";
inline constexpr std::string_view kErrGovernedResultWaitingInvalid = "core_governed_result_waiting_invalid";
inline constexpr std::string_view kErrGovernedResultReceiptMismatch = "core_governed_result_receipt_mismatch";
inline constexpr std::string_view kErrVideoGovernanceBindingInvalid = "core_video_governance_binding_invalid";
inline constexpr std::string_view kErrVideoGovernanceReceiptRequired =
    "core_video_governance_receipt_required";
inline constexpr std::string_view kErrVideoGovernanceReceiptInvalid = "core_video_governance_receipt_invalid";
inline constexpr std::string_view kErrGovernedInvocationReceiptMismatch =
    "core_governed_invocation_receipt_mismatch";
inline constexpr std::string_view kErrVideoGovernanceReceiptScopeMismatch =
    "core_video_governance_receipt_scope_mismatch";
inline constexpr std::string_view kErrVideoGovernanceReceiptInvocationFailed =
    "core_video_governance_receipt_invocation_failed";

inline constexpr std::string_view kGovernedResultSchema = "tessiva.core_governed_capability_result.v1";
inline constexpr std::string_view kCapabilityExecutionReceiptSchema =
    "tessiva.capability_execution_receipt.v1";
inline constexpr std::string_view kGovernedStatusWaitingExternal = "waiting_external";
inline constexpr std::string_view kGovernedStatusCompleted = "completed";

// The capability code of a node: its config's "capability_ref" when a string, trimmed.
std::string coreNodeCapabilityCode(const workflow::runtimev1::NodeExecutionRequest& rq);

// expected_status: "waiting_external" or "completed".
[[nodiscard]] base::Status validateCoreGovernedCapabilityResultEnvelope(
    std::string_view expected_status, const workflow::runtimev1::NodeExecutionRequest& rq,
    const workflow::runtimev1::NodeExecutionResult& result);
[[nodiscard]] base::Status validateCoreVideoGovernanceReceipt(
    const workflow::runtimev1::NodeExecutionRequest& rq,
    const workflow::runtimev1::NodeExecutionResult& result);
// output is null before the call.
[[nodiscard]] base::Status validateCoreVideoEvidenceBoundary(
    const base::json::Object* output, const workflow::runtimev1::NodeExecutionRequest& rq);

// The source mode group of the evidence boundary (compile checks the result, director
// decisions their input) and the production focus group; output null before the call.
[[nodiscard]] base::Status validateCoreVideoSourceModeBoundary(
    const base::json::Object* output, std::string_view capability_code,
    const workflow::runtimev1::NodeExecutionRequest& rq);
[[nodiscard]] base::Status validateCoreVideoProductionFocusBoundary(
    const base::json::Object* output, std::string_view capability_code,
    const workflow::runtimev1::NodeExecutionRequest& rq);

// A ready focus proposal as given, or one compiled from a semantic proposal; chosen by
// the value's "schema".
[[nodiscard]] base::Result<workflow::VideoProductionFocusProposal> compileCoreVideoProductionFocusProposal(
    const base::json::Value* proposal, const workflow::VideoProductionRequest& request,
    const workflow::VideoProductionFocusCatalog& catalog,
    const workflow::VideoProductionFocusCandidateSet& set);

// An object whose "schema" and "capability_code" (in their text form, trimmed) are the
// capability execution receipt schema and the expected code, and whose "used_fallback" is
// not the boolean true.
bool validCoreCapabilityReceipt(const base::json::Value* receipt, std::string_view capability_code);
bool validCoreVideoEvidenceCompileReceipt(const base::json::Value* receipt);

// A contract value of a node's input or output, decoded into its record with unknown keys
// refused. Absent or null gives the empty record (the checks after it refuse that).
template <class T>
[[nodiscard]] base::Result<T> decodeCoreWorkflowContract(const base::json::Value* value) {
  T out{};
  if (value == nullptr || value->IsNull()) return out;
  // Through its record-form bytes, as the value travels: a number read as 2.0 is 2 there.
  auto bytes = base::json::Write(*value);
  if (!bytes) return std::unexpected(bytes.error());
  base::json::DecodeOptions options;
  options.members = base::json::Members::kStrict;
  if (auto st = base::json::DecodeInto(*bytes, out, options); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace veskcore::adapter
