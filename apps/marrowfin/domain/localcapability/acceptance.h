// The capability acceptance suite: generated cases that run a query, create or update
// robot against the live business system through the robot runtime and check what comes
// back (completeness and key columns, read-back, idempotent replay and tamper refusal,
// duplicate keys, unknown and ambiguous targets, the real edit). The report is written
// under "<runtime>/artifacts/software_robot_acceptance/<acceptance id>.json".
//   auto report = ExecuteCapabilityAcceptanceSuite(ctx, runtime, dir, ent, user, envelope, request);
//   if (report.gate_status == "passed") ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/domain/localcapability/contract.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kAcceptanceReportSchema = "lunari.capability_acceptance_report.v1";
inline constexpr std::string_view kAcceptanceFolder = "software_robot_acceptance";
inline constexpr std::string_view kGatePassed = "passed";
inline constexpr std::string_view kGateFailed = "failed";

struct CapabilityAcceptanceRequest {
  std::string robot_id{};
  int64_t robot_version = 0;
  std::string target_origin{}, start_url{};
  std::optional<CapabilityContract> capability_contract{};
  base::json::Object seed_inputs{}, target_record{};
  std::string ambiguous_keyword{};
  base::json::Object patch_inputs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityAcceptanceRequest;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("robot_id", &R::robot_id), json::Field("robot_version", &R::robot_version),
        json::Field("target_origin", &R::target_origin, o), json::Field("start_url", &R::start_url, o),
        json::Field("capability_contract", &R::capability_contract, o),
        json::Field("seed_inputs", &R::seed_inputs, o), json::Field("target_record", &R::target_record, o),
        json::Field("ambiguous_keyword", &R::ambiguous_keyword, o),
        json::Field("patch_inputs", &R::patch_inputs, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityAcceptanceRequest);

struct AcceptanceCaseResult {
  std::string case_id{}, title{}, category{}, expected_outcome{}, expected_error_code{};
  bool passed = false;
  std::string actual_status{}, actual_error_code{}, actual_error{}, receipt_ref{};
  std::optional<std::map<std::string, std::string>> server_ids{};
  base::json::Object before_record{}, verified_record{}, query_summary{};
  std::vector<std::string> assertions{};
  int64_t duration_ms = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = AcceptanceCaseResult;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("case_id", &R::case_id), json::Field("title", &R::title),
        json::Field("category", &R::category), json::Field("expected_outcome", &R::expected_outcome),
        json::Field("expected_error_code", &R::expected_error_code, o), json::Field("passed", &R::passed),
        json::Field("actual_status", &R::actual_status),
        json::Field("actual_error_code", &R::actual_error_code, o),
        json::Field("actual_error", &R::actual_error, o), json::Field("receipt_ref", &R::receipt_ref, o),
        json::Field("server_ids", &R::server_ids, o), json::Field("before_record", &R::before_record, o),
        json::Field("verified_record", &R::verified_record, o),
        json::Field("query_summary", &R::query_summary, o), json::Field("assertions", &R::assertions, o),
        json::Field("duration_ms", &R::duration_ms));
  }
};
BASE_JSON_RECORD_CODEC(AcceptanceCaseResult);

struct CapabilityAcceptanceReport {
  std::string schema{}, acceptance_id{}, enterprise_code{}, user_id{}, robot_id{};
  int64_t robot_version = 0;
  std::string contract_kind{}, gate_status{}, verification_status{};
  int64_t total_cases = 0, passed_cases = 0, failed_cases = 0;
  std::vector<AcceptanceCaseResult> cases{};
  std::string primary_receipt_ref{}, acceptance_receipt_ref{}, verified_at{}, failure_summary{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityAcceptanceReport;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("acceptance_id", &R::acceptance_id),
        json::Field("enterprise_code", &R::enterprise_code), json::Field("user_id", &R::user_id),
        json::Field("robot_id", &R::robot_id), json::Field("robot_version", &R::robot_version),
        json::Field("contract_kind", &R::contract_kind), json::Field("gate_status", &R::gate_status),
        json::Field("verification_status", &R::verification_status),
        json::Field("total_cases", &R::total_cases), json::Field("passed_cases", &R::passed_cases),
        json::Field("failed_cases", &R::failed_cases), json::Field("cases", &R::cases),
        json::Field("primary_receipt_ref", &R::primary_receipt_ref, o),
        json::Field("acceptance_receipt_ref", &R::acceptance_receipt_ref, o),
        json::Field("verified_at", &R::verified_at, o),
        json::Field("failure_summary", &R::failure_summary, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityAcceptanceReport);

// Whether the contract can be accepted; the error's text is "code:中文说明".
[[nodiscard]] base::Status ValidateContractForAcceptance(const CapabilityContract& contract);

// Runs the cases of the contract's kind one after another; every failure is a case.
CapabilityAcceptanceReport ExecuteCapabilityAcceptanceSuite(
    const base::Context& ctx, SoftwareRobotRuntimeAdapter& runtime, std::string_view runtime_dir,
    std::string_view enterprise_code, std::string_view user_id,
    const software_robot::DefinitionSyncEnvelope& envelope, const CapabilityAcceptanceRequest& request,
    const base::Clock& clock = base::RealClock());

// One case through the runtime: case id, case parameters, commit allowed.
using AcceptanceInvoke =
    std::function<veskcore::skill::Result(std::string_view, const base::json::Object&, bool)>;

void runQueryAcceptanceCases(CapabilityAcceptanceReport& report, const CapabilityContract& contract,
                             const CapabilityAcceptanceRequest& request, const AcceptanceInvoke& invoke);
void runCreateAcceptanceCases(CapabilityAcceptanceReport& report, const CapabilityContract& contract,
                              const CapabilityAcceptanceRequest& request, std::string_view short_tag,
                              std::string_view acceptance_id, const AcceptanceInvoke& invoke);
// Field name → text for each mutation field that gets a value.
base::json::Object synthesizeCreateInputs(const CapabilityContract& contract,
                                          const base::json::Object& seed_inputs, std::string_view short_tag);

// Whose receipts the update discovery may read: only runs of this robot for this
// enterprise and user, so that an acceptance never edits another robot's or user's record.
struct ReceiptOwner {
  std::string enterprise_code, user_id, robot_id;
};
struct UpdateTargetDiscovery {
  std::string target;
  std::optional<base::json::Object> record;
  std::vector<base::json::Object> records;
};
void runUpdateAcceptanceCases(CapabilityAcceptanceReport& report, std::string_view runtime_dir,
                              const ReceiptOwner& owner, const CapabilityContract& contract,
                              const CapabilityAcceptanceRequest& request, std::string_view short_tag,
                              std::string_view acceptance_id, const AcceptanceInvoke& invoke);
UpdateTargetDiscovery discoverTargetAndRecordsForUpdate(std::string_view runtime_dir,
                                                        const ReceiptOwner& owner,
                                                        const CapabilityContract& contract,
                                                        const CapabilityAcceptanceRequest& request);
// The test value and the code its refusal must carry.
std::pair<std::string, std::string> discoverAmbiguousOrPartialTarget(
    const CapabilityContract& contract, std::string_view ambiguous_keyword, const base::json::Object* record,
    const std::vector<base::json::Object>& records);
base::json::Object synthesizeUpdatePatch(const CapabilityContract& contract,
                                         const base::json::Object& patch_inputs,
                                         const base::json::Object* record, std::string_view short_tag);

// Writes the report file and sets its acceptance_receipt_ref; the reference.
[[nodiscard]] base::Result<std::string> persistAcceptanceReport(std::string_view runtime_dir,
                                                                CapabilityAcceptanceReport& report);

}  // namespace apps::marrowfin::domain::localcapability
