// The JSON codecs of the MCP request and answer records, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(mcpJSONRPCRequest)
BASE_JSON_RECORD_CODEC_DEFINE(mcpRPCError)
BASE_JSON_RECORD_CODEC_DEFINE(mcpJSONRPCResponse)
BASE_JSON_RECORD_CODEC_DEFINE(MCPNamespaceMetadata)
BASE_JSON_RECORD_CODEC_DEFINE(MCPToolAnnotations)
BASE_JSON_RECORD_CODEC_DEFINE(MCPToolDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(MCPPendingWriteFieldChange)
BASE_JSON_RECORD_CODEC_DEFINE(MCPPendingToolCallConfirmation)

base::Result<json::Value> mcpToolValue(const MCPToolDefinition& t) { return json::ToValue(t); }

base::Status appendMCPTool(std::string& out, const MCPToolDefinition& t) { return json::EncodeTo(out, t); }

base::Result<mcpJSONRPCRequest> decodeMCPRequest(std::string_view text) {
  json::DecodeOptions o;
  o.members = json::Members::kLenient;
  // Only the first value is read; whatever follows it is left alone.
  o.read.first_value_only = true;
  o.read.max_depth = 64;
  return json::Decode<mcpJSONRPCRequest>(text, o);
}

base::Result<std::string> encodeMCPResponse(const mcpJSONRPCResponse& r) { return json::Encode(r); }

base::Result<json::Value> mcpResponseValue(const mcpJSONRPCResponse& r) { return json::ToValue(r); }

}  // namespace apps::marrowfin::adapter::coreapplication
