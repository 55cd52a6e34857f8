// Capability orchestration of the robot application: the run/grant action "orchestrate"
// drives the installed robot capabilities turn by turn under the decisions of the
// orchestration decider, stores each run as a session file a later request resumes, and
// draws the run as a workflow graph for the workspace.
//   svc.setOrchestrationDecider(decider);                // the authoring service's adapter
//   handleSoftwareRobotOrchestrate(svc, ctx, request, rs);
//   auto dag = buildOrchestrationWorkflowDAG(id, goal, status, turns, capabilities, items, tools);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/domain/software_robot_authoring/orchestration_decision.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base::http {
struct Response;
}
namespace apps::marrowfin::domain::software_robot_authoring {
class Service;
}

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotRunGrantRequest;
struct softwareRobotShellCatalogItem;

using CapabilityOrchestrationRequest =
    apps::marrowfin::domain::software_robot_authoring::CapabilityOrchestrationRequest;
using CapabilityOrchestrationDecision =
    apps::marrowfin::domain::software_robot_authoring::CapabilityOrchestrationDecision;
using CapabilityOrchestrationSpec =
    apps::marrowfin::domain::software_robot_authoring::CapabilityOrchestrationSpec;
using CapabilityOrchestrationTurnRecord =
    apps::marrowfin::domain::software_robot_authoring::CapabilityOrchestrationTurnRecord;
using CapabilityParameterContract =
    apps::marrowfin::domain::software_robot_authoring::CapabilityParameterContract;

inline constexpr std::string_view kErrOrchestratorNotConfigured =
    "software_robot_orchestrator_not_configured";
inline constexpr std::string_view kErrOrchestrationSessionNotFound =
    "software_robot_orchestration_session_not_found";
inline constexpr std::string_view kErrOrchestrationSessionCorrupt =
    "software_robot_orchestration_session_corrupt";
inline constexpr std::string_view kAllAuthorizedRobots = "全部已授权机器人";
inline constexpr std::string_view kWorkspaceConfirmedSource = "workspace_confirmed_mcp_call";
// What a stored or answered "login_password" reads as.
inline constexpr std::string_view kMaskedSecret = "******";

// The operation set through which the application asks for one orchestration decision;
// the authoring service implements it. One call is one model turn on the request.
class capabilityOrchestrationDecider {
 public:
  virtual ~capabilityOrchestrationDecider() = default;
  [[nodiscard]] virtual base::Result<CapabilityOrchestrationDecision> DecideCapabilityOrchestration(
      const base::Context& ctx, const CapabilityOrchestrationRequest& request) = 0;
};

// The authoring service's decisions as the application asks for them.
std::shared_ptr<capabilityOrchestrationDecider> orchestrationDeciderOf(
    std::shared_ptr<const apps::marrowfin::domain::software_robot_authoring::Service> authoring);

// One executed step, or a write waiting for confirmation, as the workspace shows it.
struct softwareRobotOrchestrationTurnView {
  int64_t Step = 0;
  std::string RobotID{}, QualifiedTitle{}, RobotName{}, AppRobotID{}, AppRobotName{}, TargetOrigin{},
      ModuleName{}, CapabilityType{}, VerificationSummary{}, GovernanceNote{}, Reasoning{}, DecisionSource{};
  base::json::Object DispatchedParameters{};
  std::string ExecutionStatus{}, ErrorMessage{};
  bool ReusedBrowserSession = false, AdoptedFromRecord = false;
  int64_t ExtractedRowCount = 0;
  std::vector<std::string> ExtractedColumns{};
  std::vector<base::json::Object> ExtractedSample{};
  base::json::Value ExtractedData{}, QueryOutput{};
  bool PostconditionVerified = false;
  base::json::Value VerificationDetails{};
  std::string ReceiptRef{};
  base::json::Value Interaction{};
  std::optional<MCPPendingToolCallConfirmation> PendingConfirmation{};
  int64_t DurationMS = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotOrchestrationTurnView;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("step", &R::Step), json::Field("robot_id", &R::RobotID),
        json::Field("qualified_title", &R::QualifiedTitle, o), json::Field("robot_name", &R::RobotName),
        json::Field("app_robot_id", &R::AppRobotID, o), json::Field("app_robot_name", &R::AppRobotName, o),
        json::Field("target_origin", &R::TargetOrigin, o), json::Field("module_name", &R::ModuleName),
        json::Field("capability_type", &R::CapabilityType),
        json::Field("verification_summary", &R::VerificationSummary),
        json::Field("governance_note", &R::GovernanceNote), json::Field("reasoning", &R::Reasoning),
        json::Field("decision_source", &R::DecisionSource),
        json::Field("dispatched_parameters", &R::DispatchedParameters, o),
        json::Field("execution_status", &R::ExecutionStatus),
        json::Field("error_message", &R::ErrorMessage, o),
        json::Field("reused_browser_session", &R::ReusedBrowserSession),
        json::Field("adopted_from_record", &R::AdoptedFromRecord, o),
        json::Field("extracted_row_count", &R::ExtractedRowCount),
        json::Field("extracted_columns", &R::ExtractedColumns, o),
        json::Field("extracted_sample", &R::ExtractedSample, o),
        json::Field("extracted_data", &R::ExtractedData, o), json::Field("query_output", &R::QueryOutput, o),
        json::Field("postcondition_verified", &R::PostconditionVerified, o),
        json::Field("verification_details", &R::VerificationDetails, o),
        json::Field("receipt_ref", &R::ReceiptRef, o), json::Field("interaction", &R::Interaction, o),
        json::Field("pending_confirmation", &R::PendingConfirmation, o),
        json::Field("duration_ms", &R::DurationMS));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotOrchestrationTurnView);

struct persistedOrchestrationSession {
  std::string OrchestrationID{}, EnterpriseCode{}, UserID{}, AppRobotID{}, AppRobotName{}, TargetOrigin{},
      StartURL{}, TaskGoal{};
  int64_t MaxSteps = 0;
  std::string Status{}, PendingRobotID{};
  base::json::Object PendingParameters{};
  std::string PendingReasoning{};
  std::vector<CapabilityOrchestrationTurnRecord> History{};
  std::vector<softwareRobotOrchestrationTurnView> Turns{};
  std::string UpdatedAt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = persistedOrchestrationSession;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("orchestration_id", &R::OrchestrationID),
        json::Field("enterprise_code", &R::EnterpriseCode), json::Field("user_id", &R::UserID),
        json::Field("app_robot_id", &R::AppRobotID), json::Field("app_robot_name", &R::AppRobotName),
        json::Field("target_origin", &R::TargetOrigin), json::Field("start_url", &R::StartURL),
        json::Field("task_goal", &R::TaskGoal), json::Field("max_steps", &R::MaxSteps),
        json::Field("status", &R::Status), json::Field("pending_robot_id", &R::PendingRobotID, o),
        json::Field("pending_parameters", &R::PendingParameters, o),
        json::Field("pending_reasoning", &R::PendingReasoning, o),
        json::Field("history", &R::History, json::kNullWhenEmpty),
        json::Field("turns", &R::Turns, json::kNullWhenEmpty), json::Field("updated_at", &R::UpdatedAt));
  }
};
BASE_JSON_RECORD_CODEC(persistedOrchestrationSession);

struct softwareRobotWorkflowDAGNode {
  std::string NodeID{};
  int64_t Step = 0;
  std::string RobotID{}, QualifiedTitle{}, RobotName{}, AppRobotID{}, AppRobotName{}, TargetOrigin{},
      ModuleName{}, CapabilityType{};
  bool HasSideEffect = false;
  std::string Status{};
  base::json::Object Parameters{};
  std::string Reasoning{}, VerificationSummary{};
  int64_t ExtractedRowCount = 0;
  bool PostconditionVerified = false;
  std::optional<MCPPendingToolCallConfirmation> PendingConfirmation{};
  int64_t DurationMS = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotWorkflowDAGNode;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("node_id", &R::NodeID), json::Field("step", &R::Step),
        json::Field("robot_id", &R::RobotID), json::Field("qualified_title", &R::QualifiedTitle, o),
        json::Field("robot_name", &R::RobotName), json::Field("app_robot_id", &R::AppRobotID, o),
        json::Field("app_robot_name", &R::AppRobotName, o), json::Field("target_origin", &R::TargetOrigin, o),
        json::Field("module_name", &R::ModuleName), json::Field("capability_type", &R::CapabilityType),
        json::Field("has_side_effect", &R::HasSideEffect), json::Field("status", &R::Status),
        json::Field("parameters", &R::Parameters, o), json::Field("reasoning", &R::Reasoning, o),
        json::Field("verification_summary", &R::VerificationSummary, o),
        json::Field("extracted_row_count", &R::ExtractedRowCount, o),
        json::Field("postcondition_verified", &R::PostconditionVerified, o),
        json::Field("pending_confirmation", &R::PendingConfirmation, o),
        json::Field("duration_ms", &R::DurationMS, o));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotWorkflowDAGNode);

struct softwareRobotWorkflowDAGEdge {
  std::string FromNodeID{}, ToNodeID{}, Label{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotWorkflowDAGEdge;
    return json::Fields(json::Field("from_node_id", &R::FromNodeID), json::Field("to_node_id", &R::ToNodeID),
                        json::Field("label", &R::Label, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotWorkflowDAGEdge);

struct softwareRobotWorkflowDAG {
  std::string WorkflowID{}, Title{}, TaskGoal{}, Status{};
  bool CrossSystem = false;
  std::vector<std::string> RobotSystems{};
  std::vector<softwareRobotWorkflowDAGNode> Nodes{};
  std::vector<softwareRobotWorkflowDAGEdge> Edges{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotWorkflowDAG;
    return json::Fields(json::Field("workflow_id", &R::WorkflowID), json::Field("title", &R::Title),
                        json::Field("task_goal", &R::TaskGoal), json::Field("status", &R::Status),
                        json::Field("cross_system", &R::CrossSystem),
                        json::Field("robot_systems", &R::RobotSystems, json::kOmitEmpty),
                        json::Field("nodes", &R::Nodes), json::Field("edges", &R::Edges));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotWorkflowDAG);

// Record forms, compiled in the codec unit.
[[nodiscard]] base::Result<std::string> encodeOrchestrationSession(const persistedOrchestrationSession& s);
[[nodiscard]] base::Result<persistedOrchestrationSession> decodeOrchestrationSession(std::string_view text);
[[nodiscard]] base::Result<base::json::Value> turnViewValue(const softwareRobotOrchestrationTurnView& v);
[[nodiscard]] base::Result<base::json::Value> workflowDAGValue(const softwareRobotWorkflowDAG& d);
[[nodiscard]] base::Result<base::json::Value> capabilityOrchestrationDecisionValue(
    const CapabilityOrchestrationDecision& d);

// <runtime>/data/software_robot_orchestrations/<enterprise>/<user>/<id>.json, each of the
// last three segments through sanitizePathSegment.
std::string orchestrationSessionPath(const Service& svc, std::string_view enterprise_code,
                                     std::string_view user_id, std::string_view orchestration_id);
// Folder 0700, file 0600 through "<path>.tmp" and an atomic replace; a failure leaves an
// existing file as it was.
[[nodiscard]] base::Status saveOrchestrationSession(const Service& svc,
                                                    const persistedOrchestrationSession& s);
// kErrOrchestrationSessionNotFound when the file cannot be read, for any reason;
// kErrOrchestrationSessionCorrupt when it is not a session record.
[[nodiscard]] base::Result<persistedOrchestrationSession> loadOrchestrationSession(
    const Service& svc, std::string_view enterprise_code, std::string_view user_id,
    std::string_view orchestration_id);

// The run as a chain of nodes: one per turn view, then, while a write waits for
// confirmation, planned nodes for the capabilities the goal names. Reads only its arguments.
softwareRobotWorkflowDAG buildOrchestrationWorkflowDAG(
    std::string_view orchestration_id, std::string_view task_goal, std::string_view status,
    const std::vector<softwareRobotOrchestrationTurnView>& turns,
    const std::vector<CapabilityOrchestrationSpec>& capabilities,
    const std::map<std::string, softwareRobotShellCatalogItem>& items,
    const std::map<std::string, MCPToolDefinition>& tools);

// The object with every "login_password" (at any depth) written as kMaskedSecret.
base::json::Object maskedLoginSecrets(base::json::Object o);

// The action "orchestrate": writes exactly one envelope.
void handleSoftwareRobotOrchestrate(Service& svc, const base::Context& ctx,
                                    const softwareRobotRunGrantRequest& req, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
