// One capability orchestration decision: the records the robot application hands in (the
// offered capabilities and the history of executed steps) and the governed decision it gets
// back, plus the rules that hold the model's answer to the catalogue, the step limit, the
// parameter whitelist and the confirmation of writes.
//   auto decision = service.DecideCapabilityOrchestration(ctx, request);   // one model turn
//   auto governed = validateAndGovernOrchestrationDecision(raw, request);  // no model
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base {
class Context;
}

namespace apps::marrowfin::domain::software_robot_authoring {

class Service;

inline constexpr std::string_view kOrchestrationDecisionSchema =
    "tessiva.software_robot_capability_orchestration_decision.v1";
inline constexpr std::string_view kOrchestrationDecisionSource = "agent_reasoning_provider";

inline constexpr std::string_view kOrchestrationDispatch = "dispatch";
inline constexpr std::string_view kOrchestrationWaitingDisambiguation = "waiting_disambiguation";
inline constexpr std::string_view kOrchestrationWaitingConfirmation = "waiting_confirmation";
inline constexpr std::string_view kOrchestrationCompleted = "completed";
inline constexpr std::string_view kOrchestrationBlocked = "blocked";

inline constexpr std::string_view kErrOrchestrationGoalRequired =
    "software_robot_orchestration_goal_required";
inline constexpr std::string_view kErrOrchestrationCatalogEmpty =
    "software_robot_orchestration_catalog_empty";
inline constexpr std::string_view kErrOrchestrationProviderNotConfigured =
    "software_robot_orchestration_provider_not_configured";
inline constexpr std::string_view kErrOrchestrationDecisionJSONInvalid =
    "software_robot_orchestration_decision_json_invalid";
inline constexpr std::string_view kErrOrchestrationParametersJSONInvalid =
    "software_robot_orchestration_parameters_json_invalid";
inline constexpr std::string_view kErrOrchestrationUnauthorizedCapability =
    "software_robot_orchestration_unauthorized_capability";
inline constexpr std::string_view kErrOrchestrationInvalidBindingSelector =
    "software_robot_orchestration_invalid_binding_selector";
inline constexpr std::string_view kErrOrchestrationInvalidBindingStep =
    "software_robot_orchestration_invalid_binding_step";
inline constexpr std::string_view kErrOrchestrationBindingFieldMissing =
    "software_robot_orchestration_binding_field_missing";
inline constexpr std::string_view kErrOrchestrationBindingSourceUnavailable =
    "software_robot_orchestration_binding_source_unavailable";

struct CapabilityParameterContract {
  std::string Name{}, Description{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityParameterContract;
    return json::Fields(json::Field("name", &R::Name), json::Field("description", &R::Description));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityParameterContract);

// One capability offered to an orchestration (one MCP tool).
struct CapabilityOrchestrationSpec {
  std::string RobotID{};
  int64_t Version = 0;
  std::string AppRobotID{}, AppRobotName{}, TargetOrigin{}, QualifiedTitle{}, Name{}, ModuleCode{},
      ModuleName{}, CapabilityType{}, Description{};
  std::vector<std::string> KeyColumns{}, ParameterNames{};
  std::vector<CapabilityParameterContract> ParameterDefinitions{};
  base::json::Object MCPInputSchema{};
  bool HasSideEffect = false, ExtractsTable = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityOrchestrationSpec;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("robot_id", &R::RobotID), json::Field("version", &R::Version),
        json::Field("app_robot_id", &R::AppRobotID, o), json::Field("app_robot_name", &R::AppRobotName, o),
        json::Field("target_origin", &R::TargetOrigin, o),
        json::Field("qualified_title", &R::QualifiedTitle, o), json::Field("name", &R::Name),
        json::Field("module_code", &R::ModuleCode), json::Field("module_name", &R::ModuleName),
        json::Field("capability_type", &R::CapabilityType), json::Field("description", &R::Description, o),
        json::Field("key_columns", &R::KeyColumns, o), json::Field("parameter_names", &R::ParameterNames, o),
        json::Field("parameter_definitions", &R::ParameterDefinitions, o),
        json::Field("mcp_input_schema", &R::MCPInputSchema, o),
        json::Field("has_side_effect", &R::HasSideEffect, o),
        json::Field("extracts_table", &R::ExtractsTable, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityOrchestrationSpec);

// One executed step; its first sample row is what later bindings read.
struct CapabilityOrchestrationTurnRecord {
  int64_t Step = 0;
  std::string RobotID{}, QualifiedTitle{}, RobotName{}, AppRobotName{}, ModuleName{}, CapabilityType{};
  base::json::Object Parameters{};
  std::string Status{}, ErrorMessage{};
  bool ReusedBrowserSession = false, AdoptedFromRecord = false;
  int64_t ExtractedRowCount = 0;
  std::vector<std::string> ExtractedColumns{};
  std::vector<base::json::Object> ExtractedSample{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityOrchestrationTurnRecord;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("step", &R::Step), json::Field("robot_id", &R::RobotID),
        json::Field("qualified_title", &R::QualifiedTitle, o), json::Field("robot_name", &R::RobotName),
        json::Field("app_robot_name", &R::AppRobotName, o), json::Field("module_name", &R::ModuleName, o),
        json::Field("capability_type", &R::CapabilityType, o), json::Field("parameters", &R::Parameters, o),
        json::Field("status", &R::Status), json::Field("error_message", &R::ErrorMessage, o),
        json::Field("reused_browser_session", &R::ReusedBrowserSession, o),
        json::Field("adopted_from_record", &R::AdoptedFromRecord, o),
        json::Field("extracted_row_count", &R::ExtractedRowCount),
        json::Field("extracted_columns", &R::ExtractedColumns, o),
        json::Field("extracted_sample", &R::ExtractedSample, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityOrchestrationTurnRecord);

struct CapabilityOrchestrationRequest {
  std::string AppRobotID{}, AppRobotName{}, TargetOrigin{}, TaskGoal{};
  int64_t Step = 0, MaxSteps = 0;
  bool AllowScopedCommit = false;
  std::vector<CapabilityOrchestrationSpec> Capabilities{};
  std::vector<CapabilityOrchestrationTurnRecord> History{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityOrchestrationRequest;
    return json::Fields(
        json::Field("app_robot_id", &R::AppRobotID), json::Field("app_robot_name", &R::AppRobotName),
        json::Field("target_origin", &R::TargetOrigin), json::Field("task_goal", &R::TaskGoal),
        json::Field("step", &R::Step), json::Field("max_steps", &R::MaxSteps),
        json::Field("allow_scoped_commit", &R::AllowScopedCommit),
        json::Field("capabilities", &R::Capabilities), json::Field("history", &R::History, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityOrchestrationRequest);

struct CapabilityOrchestrationDecision {
  std::string Schema{}, Status{}, VerificationSummary{}, GovernanceNote{}, Reasoning{}, NextRobotID{};
  base::json::Object NextParameters{};
  std::vector<std::string> AmbiguousCandidateIDs{};
  bool RequiresConfirmation = false;
  std::string MissingCapabilityReason{}, FinalSummary{}, DecisionSource{}, ProviderID{}, SessionID{},
      TurnID{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityOrchestrationDecision;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("schema", &R::Schema), json::Field("status", &R::Status),
        json::Field("verification_summary", &R::VerificationSummary),
        json::Field("governance_note", &R::GovernanceNote), json::Field("reasoning", &R::Reasoning),
        json::Field("next_robot_id", &R::NextRobotID, o),
        json::Field("next_parameters", &R::NextParameters, o),
        json::Field("ambiguous_candidate_ids", &R::AmbiguousCandidateIDs, o),
        json::Field("requires_confirmation", &R::RequiresConfirmation, o),
        json::Field("missing_capability_reason", &R::MissingCapabilityReason, o),
        json::Field("final_summary", &R::FinalSummary, o),
        json::Field("decision_source", &R::DecisionSource, o), json::Field("provider_id", &R::ProviderID, o),
        json::Field("session_id", &R::SessionID, o), json::Field("turn_id", &R::TurnID, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityOrchestrationDecision);

// The decision as the model writes it: every member text, "next_parameters_json" a JSON
// object encoded as text. Members beyond these are ignored; missing ones read as empty.
struct rawOrchestrationDecision {
  std::string Schema{}, Status{}, VerificationSummary{}, GovernanceNote{}, Reasoning{}, NextRobotID{},
      NextParametersJSON{}, FinalSummary{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = rawOrchestrationDecision;
    return json::Fields(json::Field("schema", &R::Schema), json::Field("status", &R::Status),
                        json::Field("verification_summary", &R::VerificationSummary),
                        json::Field("governance_note", &R::GovernanceNote),
                        json::Field("reasoning", &R::Reasoning),
                        json::Field("next_robot_id", &R::NextRobotID),
                        json::Field("next_parameters_json", &R::NextParametersJSON),
                        json::Field("final_summary", &R::FinalSummary));
  }
};
BASE_JSON_RECORD_CODEC(rawOrchestrationDecision);

// Record forms, compiled in the codec unit.
[[nodiscard]] base::Result<base::json::Value> orchestrationRecordValue(
    const CapabilityOrchestrationRequest& r);
[[nodiscard]] base::Result<base::json::Value> orchestrationDecisionValue(
    const CapabilityOrchestrationDecision& r);
// Lenient: unknown members are skipped, missing ones stay empty.
[[nodiscard]] base::Result<rawOrchestrationDecision> decodeRawOrchestrationDecision(std::string_view text);

// The fixed Simplified-Chinese base instructions of an orchestration decision's session.
std::string_view orchestrationInstructions();

// The strict output schema of the model's answer.
base::json::Object capabilityOrchestrationDecisionOutputSchema();

// The model's raw answer held to the request: step limit, catalogue membership, the
// same-name check of the first step, the parameter whitelist, bindings to earlier outputs
// and the confirmation of writes. Errors are the unauthorised-capability and binding codes.
[[nodiscard]] base::Result<CapabilityOrchestrationDecision> validateAndGovernOrchestrationDecision(
    CapabilityOrchestrationDecision decision, const CapabilityOrchestrationRequest& request);

// One model turn on a reasoning session of its own (closed before it returns), assembled
// into a decision that is not yet governed.
[[nodiscard]] base::Result<CapabilityOrchestrationDecision> runProviderOrchestrationDecision(
    const base::Context& ctx, const Service& service, const CapabilityOrchestrationRequest& request);

// Every parameter, with text values "$step.<n|prev>.output.<column>" replaced by that column
// of the first sample row of the history record named. Parameters are visited in ascending
// byte order of their keys, so of two bad bindings the same one is always reported.
[[nodiscard]] base::Result<base::json::Object> resolveStepOutputBindings(
    const base::json::Object& parameters, const std::vector<CapabilityOrchestrationTurnRecord>& history);

}  // namespace apps::marrowfin::domain::software_robot_authoring
