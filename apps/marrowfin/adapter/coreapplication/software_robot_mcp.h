// The robot MCP server: JSON-RPC 2.0 over one POST a request on
// "/orvanta/v1/software-robot/mcp", a GET summary in the envelope, and the run/grant actions
// "mcp_rpc", "mcp_tools_list" and "mcp_tools_call" that reach the same dispatcher. The tool
// catalogue and tool calls are reached through `listMCPTools` and `callMCPTool`.
//   auto answer = dispatchMCPRPC(svc, ctx, request);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "software_robot/model.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotRunGrantRequest;
struct softwareRobotShellCatalogItem;

inline constexpr std::string_view kMCPPath = "/orvanta/v1/software-robot/mcp";
inline constexpr std::string_view kMCPProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMCPServerName = "lunari-software-robot-mcp-server";
inline constexpr std::string_view kMCPServerVersion = "1.0.0";
inline constexpr size_t kMCPBodyLimit = 262144;
inline constexpr std::string_view kErrMCPOriginForbidden = "mcp_origin_forbidden";
inline constexpr std::string_view kErrMCPConfirmationInvalid = "mcp_confirmation_invalid";

struct mcpJSONRPCRequest {
  std::string JSONRPC{};
  base::json::RawJson ID{};
  std::string Method{};
  base::json::RawJson Params{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = mcpJSONRPCRequest;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("jsonrpc", &R::JSONRPC), json::Field("id", &R::ID, o),
                        json::Field("method", &R::Method), json::Field("params", &R::Params, o));
  }
};
BASE_JSON_RECORD_CODEC(mcpJSONRPCRequest);

struct mcpRPCError {
  int64_t Code = 0;
  std::string Message{};
  std::optional<base::json::Value> Data{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = mcpRPCError;
    return json::Fields(json::Field("code", &R::Code), json::Field("message", &R::Message),
                        json::Field("data", &R::Data, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(mcpRPCError);

struct mcpJSONRPCResponse {
  std::string JSONRPC = "2.0";
  base::json::RawJson ID{};
  // The method's result as JSON text: a long tool list is written once, not built as a value.
  base::json::RawJson Result{};
  std::optional<mcpRPCError> Error{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = mcpJSONRPCResponse;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("jsonrpc", &R::JSONRPC), json::Field("id", &R::ID, o),
                        json::Field("result", &R::Result, o), json::Field("error", &R::Error, o));
  }
};
BASE_JSON_RECORD_CODEC(mcpJSONRPCResponse);

// Codecs, compiled in the codec unit.
[[nodiscard]] base::Result<mcpJSONRPCRequest> decodeMCPRequest(std::string_view text);
[[nodiscard]] base::Result<std::string> encodeMCPResponse(const mcpJSONRPCResponse& r);
[[nodiscard]] base::Result<base::json::Value> mcpResponseValue(const mcpJSONRPCResponse& r);

struct MCPNamespaceMetadata {
  std::string AppRobotID{}, AppRobotName{}, TargetOrigin{}, StartURL{}, ModuleCode{}, ModuleName{}, RobotID{};
  int64_t RobotVersion = 0;
  std::string CapabilityName{}, CapabilityType{}, ContractKind{}, VerificationStatus{};
  std::vector<std::string> KeyColumns{};
  bool HasSideEffect = false, PermissionGranted = true;
  std::string PermissionReason{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = MCPNamespaceMetadata;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("app_robot_id", &R::AppRobotID), json::Field("app_robot_name", &R::AppRobotName),
        json::Field("target_origin", &R::TargetOrigin, o), json::Field("start_url", &R::StartURL, o),
        json::Field("module_code", &R::ModuleCode), json::Field("module_name", &R::ModuleName),
        json::Field("robot_id", &R::RobotID), json::Field("robot_version", &R::RobotVersion),
        json::Field("capability_name", &R::CapabilityName),
        json::Field("capability_type", &R::CapabilityType), json::Field("contract_kind", &R::ContractKind),
        json::Field("verification_status", &R::VerificationStatus),
        json::Field("key_columns", &R::KeyColumns, o), json::Field("has_side_effect", &R::HasSideEffect),
        json::Field("permission_granted", &R::PermissionGranted),
        json::Field("permission_reason", &R::PermissionReason, o));
  }
};
BASE_JSON_RECORD_CODEC(MCPNamespaceMetadata);

struct MCPToolAnnotations {
  std::string Title{};
  bool ReadOnlyHint = false, DestructiveHint = false, IdempotentHint = false, OpenWorldHint = false;
  MCPNamespaceMetadata XRobotNamespace{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = MCPToolAnnotations;
    return json::Fields(json::Field("title", &R::Title), json::Field("readOnlyHint", &R::ReadOnlyHint),
                        json::Field("destructiveHint", &R::DestructiveHint),
                        json::Field("idempotentHint", &R::IdempotentHint),
                        json::Field("openWorldHint", &R::OpenWorldHint),
                        json::Field("x_robot_namespace", &R::XRobotNamespace));
  }
};
BASE_JSON_RECORD_CODEC(MCPToolAnnotations);

struct MCPToolDefinition {
  std::string Name{}, Title{}, Description{};
  base::json::Object InputSchema{};
  MCPToolAnnotations Annotations{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = MCPToolDefinition;
    return json::Fields(json::Field("name", &R::Name), json::Field("title", &R::Title),
                        json::Field("description", &R::Description),
                        json::Field("inputSchema", &R::InputSchema),
                        json::Field("annotations", &R::Annotations));
  }
};
BASE_JSON_RECORD_CODEC(MCPToolDefinition);
[[nodiscard]] base::Result<base::json::Value> mcpToolValue(const MCPToolDefinition& t);
// Appends the tool's record form to out.
[[nodiscard]] base::Status appendMCPTool(std::string& out, const MCPToolDefinition& t);

// The tool list and its count of gated candidates.
struct MCPToolList {
  std::vector<MCPToolDefinition> Tools;
  int64_t GatedCandidateCount = 0;
};
// The verified (or, when asked, every) capability the current business account may use,
// newest version of each robot only, ordered by application, module and name.
[[nodiscard]] base::Result<MCPToolList> listMCPTools(Service& svc, std::string_view app_robot_id,
                                                     bool include_unverified);
bool isMCPCapabilityVerified(const software_robot::DefinitionSyncEnvelope& envelope,
                             const softwareRobotShellCatalogItem& item);
MCPToolDefinition buildMCPToolDefinition(const softwareRobotShellCatalogItem& item);
base::json::Object buildMCPToolInputSchema(const softwareRobotShellCatalogItem& item);
struct MCPPendingWriteFieldChange {
  std::string FieldName{}, FieldLabel{}, ChangeKind{}, Value{}, Description{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = MCPPendingWriteFieldChange;
    return json::Fields(json::Field("field_name", &R::FieldName), json::Field("field_label", &R::FieldLabel),
                        json::Field("change_kind", &R::ChangeKind), json::Field("value", &R::Value),
                        json::Field("description", &R::Description, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(MCPPendingWriteFieldChange);

struct MCPPendingToolCallConfirmation {
  std::string ConfirmationID{}, ToolName{}, ToolTitle{};
  MCPNamespaceMetadata Namespace{};
  base::json::Object Arguments{};
  std::string TargetSummary{};
  std::vector<MCPPendingWriteFieldChange> FieldChanges{};
  std::string SideEffectWarning{}, Reasoning{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = MCPPendingToolCallConfirmation;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("confirmation_id", &R::ConfirmationID),
                        json::Field("tool_name", &R::ToolName), json::Field("tool_title", &R::ToolTitle),
                        json::Field("namespace", &R::Namespace), json::Field("arguments", &R::Arguments),
                        json::Field("target_summary", &R::TargetSummary, o),
                        json::Field("field_changes", &R::FieldChanges, o),
                        json::Field("side_effect_warning", &R::SideEffectWarning),
                        json::Field("reasoning", &R::Reasoning, o));
  }
};
BASE_JSON_RECORD_CODEC(MCPPendingToolCallConfirmation);

// The card of a held write; its "login_password" argument is shown masked.
MCPPendingToolCallConfirmation buildPendingToolCallConfirmation(const softwareRobotShellCatalogItem& item,
                                                                const base::json::Object& args,
                                                                std::string reasoning);
base::json::Object buildStructuredToolCallResult(const softwareRobotShellCatalogItem& item,
                                                 const MCPToolDefinition& tool,
                                                 const base::json::Object* args,
                                                 const veskcore::skill::Result& run,
                                                 const base::Status& run_error, int64_t duration_ms);
// A tool call. A write without allow_scoped_commit is held: the server keeps the card for 30
// minutes and only redeemMCPConfirmation runs it; "__confirmed_write" confirms nothing.
std::pair<std::optional<base::json::Object>, base::Status> callMCPTool(
    Service& svc, const base::Context& ctx, std::string_view name, const base::json::Object& arguments,
    bool allow_scoped_commit, std::string_view target_origin, std::string_view start_url);
// Runs a held call once with writes allowed: its own stored arguments, never the caller's.
// kErrMCPConfirmationInvalid for an unknown, expired, used or other user's card, or one whose
// definition changed since.
std::pair<std::optional<base::json::Object>, base::Status> redeemMCPConfirmation(
    Service& svc, const base::Context& ctx, std::string_view confirmation_id);
// The authorization invalidation drops every held card of the service.
void dropMCPConfirmations(const Service& svc);

// A notification: a method under "notifications/", or no id member at all.
bool isMCPNotificationRequest(const mcpJSONRPCRequest& rq);
mcpJSONRPCResponse dispatchMCPRPC(Service& svc, const base::Context& ctx, const mcpJSONRPCRequest& rq);

void handleSoftwareRobotMCP(Service& svc, base::http::Request& rq, base::http::Response& rs);
bool isMCPAction(std::string_view action);
void handleSoftwareRobotMCPAction(Service& svc, const base::Context& ctx,
                                  const softwareRobotRunGrantRequest& req, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
