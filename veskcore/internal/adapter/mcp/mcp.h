// The MCP endpoint: POST "/mcp" takes JSON-RPC 2.0 requests (one, or a batch) and answers
// each in the same HTTP response; no sessions, no streams. Three fixed tools (run a tool
// dispatch, resolve a capability, read a background job) and one tool per authorised
// local skill; every call becomes work of the existing dispatch path.
//   sv.mcp = NewMcpEndpoint(*server);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {

inline constexpr std::string_view kMcpServerName = "tessicore";
// The body is read up to this many bytes; what lies beyond is cut off.
inline constexpr std::uint64_t kMaxMcpBodyBytes = 4ull << 20;
// Bodies up to this size are taken and cut to kMaxMcpBodyBytes, so a cut-off batch is
// still answered as a batch; larger ones are answered as unreadable.
inline constexpr std::uint64_t kMcpBodyAdmitBytes = 8ull << 20;
// A browser page of another origin (DNS rebinding) is refused before anything runs.
inline constexpr std::string_view kErrMcpOriginForbidden = "mcp_origin_forbidden";

// The answer to a body whose JSON value would take more than one request may hold (the
// route table weighs the first kMaxMcpBodyBytes of it): 413 with the JSON-RPC error
// {"code":-32000,"message":"json_too_large"} and no id, as nothing of the request was read.
void writeMcpJSONTooLarge(base::http::Response& rs);

// s must outlive the endpoint (it owns it).
std::shared_ptr<McpEndpoint> NewMcpEndpoint(Server& s);

// The negotiated protocol version: the client's when known, else "2025-11-25".
std::string negotiateMCPVersion(const base::json::Value* params);
// "tessi_skill_" and the code lower-cased, every character outside a-z0-9 as "_",
// trailing "_" removed.
std::string directSkillMCPToolName(std::string_view skill_code);
// An object schema; properties built from "fields" when it has none.
base::json::Object normalizeMCPOutputSchema(const base::json::Value& schema);
// The three fixed tools.
base::json::Array mcpToolDefinitions();

struct McpDispatch {
  tool::ToolDispatch dispatch;
  bool background = true;
};
// The dispatch of a "tessi_dispatch" call's arguments, validated.
[[nodiscard]] base::Result<McpDispatch> mcpDispatch(const base::json::Object* arguments);

}  // namespace veskcore::adapter
