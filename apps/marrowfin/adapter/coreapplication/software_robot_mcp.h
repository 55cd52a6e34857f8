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

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotRunGrantRequest;

inline constexpr std::string_view kMCPPath = "/orvanta/v1/software-robot/mcp";
inline constexpr std::string_view kMCPProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMCPServerName = "lunari-software-robot-mcp-server";
inline constexpr std::string_view kMCPServerVersion = "1.0.0";
inline constexpr size_t kMCPBodyLimit = 262144;
inline constexpr std::string_view kErrMCPOriginForbidden = "mcp_origin_forbidden";
// Seams: the tool catalogue and tool calls are not hosted yet.
inline constexpr std::string_view kErrMCPCatalogUnavailable = "mcp_tool_catalog_unavailable";
inline constexpr std::string_view kErrMCPToolCallUnavailable = "mcp_tool_call_unavailable";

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
  std::optional<base::json::Value> Result{};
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

// The tool list and its count of gated candidates.
struct MCPToolList {
  std::vector<base::json::Value> Tools;
  int64_t GatedCandidateCount = 0;
};
// Seam: answers kErrMCPCatalogUnavailable until the tool catalogue is hosted.
[[nodiscard]] base::Result<MCPToolList> listMCPTools(Service& svc, std::string_view app_robot_id,
                                                     bool include_unverified);
// Seam: answers kErrMCPToolCallUnavailable (no result object) until tool calls are hosted.
std::pair<std::optional<base::json::Object>, base::Status> callMCPTool(
    Service& svc, const base::Context& ctx, std::string_view name, const base::json::Object& arguments,
    bool allow_scoped_commit, std::string_view target_origin, std::string_view start_url);

// A notification: a method under "notifications/", or no id member at all.
bool isMCPNotificationRequest(const mcpJSONRPCRequest& rq);
// True for an Origin header value naming a loopback host.
bool isLoopbackMCPOrigin(std::string_view origin);
mcpJSONRPCResponse dispatchMCPRPC(Service& svc, const base::Context& ctx, const mcpJSONRPCRequest& rq);

void handleSoftwareRobotMCP(Service& svc, base::http::Request& rq, base::http::Response& rs);
bool isMCPAction(std::string_view action);
void handleSoftwareRobotMCPAction(Service& svc, const base::Context& ctx,
                                  const softwareRobotRunGrantRequest& req, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
