// The robot MCP endpoint: the route, the JSON-RPC dispatcher and the run/grant MCP actions.
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

bool isMCPNotificationRequest(const mcpJSONRPCRequest& rq) {
  return base::TrimSpace(rq.Method).starts_with("notifications/") || base::IsBlank(rq.ID.text);
}

namespace {

mcpJSONRPCResponse rpcError(mcpJSONRPCResponse r, int64_t code, std::string message) {
  r.Result = {};
  r.Error = mcpRPCError{.Code = code, .Message = std::move(message)};
  return r;
}

json::Value toolsValue(const MCPToolList& list) {
  json::Array tools;
  tools.reserve(list.Tools.size());
  for (const auto& t : list.Tools) {
    auto v = mcpToolValue(t);
    if (v) tools.push_back(std::move(*v));
  }
  return json::Value(std::move(tools));
}

struct toolsListParams {
  std::string app_robot_id;
  bool include_unverified = false;
};

// Members of the wrong type keep their defaults; text that is not JSON leaves both.
toolsListParams readToolsListParams(const json::RawJson& raw) {
  toolsListParams p;
  if (raw.empty()) return p;
  auto v = json::Read(raw.text);
  if (!v || !v->IsObject()) return p;
  if (const auto* s = v->AsObject().FindString("app_robot_id")) p.app_robot_id = *s;
  if (auto b = v->AsObject().FindBool("include_unverified")) p.include_unverified = *b;
  return p;
}

struct toolsCallParams {
  std::string name;
  json::Object arguments;
  bool allow_scoped_commit = false;
  std::string target_origin, start_url;
};

base::Result<toolsCallParams> readToolsCallParams(const json::RawJson& raw) {
  toolsCallParams p;
  if (raw.empty()) return p;
  auto v = json::Read(raw.text);
  if (!v || !v->IsObject()) return base::Fail("invalid_params");
  const auto& o = v->AsObject();
  auto text = [&](std::string_view key, std::string& out) {
    const auto* m = o.Find(key);
    if (!m || m->IsNull()) return true;
    if (!m->IsString()) return false;
    out = m->AsString();
    return true;
  };
  if (!text("name", p.name) || !text("target_origin", p.target_origin) || !text("start_url", p.start_url)) {
    return base::Fail("invalid_params");
  }
  if (const auto* a = o.Find("arguments"); a && !a->IsNull()) {
    if (!a->IsObject()) return base::Fail("invalid_params");
    p.arguments = a->AsObject();
  }
  if (const auto* c = o.Find("allow_scoped_commit"); c && !c->IsNull()) {
    if (!c->IsBool()) return base::Fail("invalid_params");
    p.allow_scoped_commit = c->AsBool();
  }
  return p;
}

json::Object toolCallResult(const std::optional<json::Object>& result, const base::Status& st) {
  json::Object out;
  std::string text;
  if (!st) {
    text = st.error().text();
  } else if (const auto* s = result ? result->FindString("summary") : nullptr; s && !base::IsBlank(*s)) {
    text = base::TrimSpace(*s);
  } else {
    text = result ? json::Write(json::Value(*result)).value_or("{}") : "{}";
  }
  out.Set("content", json::Array{json::Value(json::Object{{"type", "text"}, {"text", std::move(text)}})});
  out.Set("isError", !st);
  // A client's result schema takes an object or nothing: no object, no member.
  if (result) out.Set("structuredContent", *result);
  return out;
}

void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

json::Object summaryData(const MCPToolList& list) {
  return json::Object{{"protocol_version", std::string(kMCPProtocolVersion)},
                      {"server_name", std::string(kMCPServerName)},
                      {"server_version", std::string(kMCPServerVersion)},
                      {"tools", toolsValue(list)},
                      {"tool_count", static_cast<int64_t>(list.Tools.size())},
                      {"gated_candidate_count", list.GatedCandidateCount}};
}

// The transport's "no stream here": an Accept that asks for an event stream and not JSON.
bool asksForEventStream(std::string_view accept) {
  const std::string a = base::ToLowerASCII(accept);
  return a.find("text/event-stream") != std::string::npos && a.find("application/json") == std::string::npos;
}

}  // namespace

mcpJSONRPCResponse dispatchMCPRPC(Service& svc, const base::Context& ctx, const mcpJSONRPCRequest& rq) {
  mcpJSONRPCResponse r;
  r.ID = rq.ID.empty() ? json::RawJson{"null"} : rq.ID;
  const std::string method = base::TrimSpace(rq.Method);
  if (method == "ping" || method.starts_with("notifications/")) {
    r.Result = json::RawJson{"{}"};
    return r;
  }
  if (method == "initialize") {
    r.Result = json::RawJson{
        json::Write(json::Value(json::Object{
                        {"protocolVersion", std::string(kMCPProtocolVersion)},
                        {"serverInfo", json::Object{{"name", std::string(kMCPServerName)},
                                                    {"version", std::string(kMCPServerVersion)}}},
                        {"capabilities", json::Object{{"tools", json::Object{{"listChanged", true}}}}}}))
            .value_or("{}")};
    return r;
  }
  if (method == "tools/list") {
    const auto p = readToolsListParams(rq.Params);
    auto list = listMCPTools(svc, base::TrimSpace(p.app_robot_id), p.include_unverified);
    if (!list) return rpcError(std::move(r), -32603, list.error().text());
    std::string text =
        "{\"gated_candidate_count\":" + std::to_string(list->GatedCandidateCount) + ",\"tools\":[";
    for (size_t i = 0; i < list->Tools.size(); ++i) {
      if (i) text.push_back(',');
      if (auto st = appendMCPTool(text, list->Tools[i]); !st)
        return rpcError(std::move(r), -32603, st.error().text());
    }
    text += "]}";
    r.Result = json::RawJson{std::move(text)};
    return r;
  }
  if (method == "tools/call") {
    auto p = readToolsCallParams(rq.Params);
    if (!p) return rpcError(std::move(r), -32602, "invalid_params");
    // Over this transport a caller cannot confirm its own writes: neither the argument
    // "__confirmed_write" nor "allow_scoped_commit" counts; a write is held as a card.
    auto [result, st] = callMCPTool(svc, ctx, p->name, p->arguments, false, p->target_origin, p->start_url);
    r.Result = json::RawJson{json::Write(json::Value(toolCallResult(result, st))).value_or("{}")};
    return r;
  }
  return rpcError(std::move(r), -32601, "method_not_found:" + rq.Method);
}

void handleSoftwareRobotMCP(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  // A page of another site must not reach the tools through the user's browser.
  if (std::string_view origin = rq.headers.Get("Origin");
      !origin.empty() && !base::IsLoopbackOrigin(origin)) {
    return answer(rs, 403, 403, std::string(kErrMCPOriginForbidden));
  }
  if (!svc.authorized(rq)) return answer(rs, 401, 401, "desktop_token_invalid");
  if (rq.method == "GET") {
    if (asksForEventStream(rq.headers.Get("Accept"))) return answer(rs, 405, 405, "method_not_allowed");
    const std::string filter = base::TrimSpace(base::QueryParam(rq.raw_query, "app_robot_id").value_or(""));
    const bool include =
        base::QueryParam(rq.raw_query, "include_unverified") == std::optional<std::string>("true");
    auto list = listMCPTools(svc, filter, include);
    if (!list) return answer(rs, 503, 5032, list.error().text());
    return writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", summaryData(*list)}});
  }
  if (rq.method != "POST") return answer(rs, 405, 405, "method_not_allowed");
  auto parse_error = [&] {
    mcpJSONRPCResponse r;
    r.ID = json::RawJson{"null"};
    r = rpcError(std::move(r), -32700, "parse_error");
    rs.headers.Set("Content-Type", "application/json");
    rs.status = 400;
    rs.body = encodeMCPResponse(r).value_or("") + "\n";
  };
  if (rq.body_too_large || rq.body.size() > kMCPBodyLimit) return parse_error();
  auto decoded = decodeMCPRequest(rq.body);
  if (!decoded) return parse_error();
  if (isMCPNotificationRequest(*decoded)) {
    rs.status = 202;
    rs.body.clear();
    return;
  }
  const auto answered = dispatchMCPRPC(svc, rq.context, *decoded);
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  rs.body = encodeMCPResponse(answered).value_or("") + "\n";
}

bool isMCPAction(std::string_view action) {
  return action == "mcp_rpc" || action == "mcp_tools_list" || action == "mcp_tools_call";
}

void handleSoftwareRobotMCPAction(Service& svc, const base::Context& ctx,
                                  const softwareRobotRunGrantRequest& req, base::http::Response& rs) {
  const std::string action = base::TrimSpace(req.Action);
  if (action == "mcp_rpc") {
    mcpJSONRPCRequest rpc;
    if (req.Parameters) {
      auto text = json::Write(json::Value(*req.Parameters));
      auto decoded = text ? decodeMCPRequest(*text) : base::Result<mcpJSONRPCRequest>(base::Fail("invalid"));
      if (!decoded) return answer(rs, 400, 4001, "mcp_rpc_request_invalid");
      rpc = std::move(*decoded);
    }
    auto value = mcpResponseValue(dispatchMCPRPC(svc, ctx, rpc));
    return writeJSON(
        rs, 200,
        json::Object{{"code", 0}, {"msg", "ok"}, {"data", value ? std::move(*value) : json::Value()}});
  }
  if (action == "mcp_tools_list") {
    const bool include = req.Parameters && req.Parameters->FindBool("include_unverified_candidates") ==
                                               std::optional<bool>(true);
    auto list = listMCPTools(svc, base::TrimSpace(req.AppRobotID), include);
    if (!list) return answer(rs, 503, 5032, list.error().text());
    json::Object data = summaryData(*list);
    data.Set("endpoint", std::string(kMCPPath));
    return writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
  }
  std::string name = base::TrimSpace(req.RobotID);
  json::Object arguments;
  if (req.Parameters) {
    if (name.empty()) {
      const auto* n = req.Parameters->FindString("tool_name");
      name = n ? base::TrimSpace(*n) : std::string();
    }
    if (const auto* a = req.Parameters->FindObject("arguments")) {
      arguments = *a;
    } else {
      arguments = *req.Parameters;
      arguments.Erase("tool_name");
    }
  }
  // The desktop redeems a held card by its id: the stored call runs, not this request's.
  const auto* confirmation = req.Parameters ? req.Parameters->FindString("confirmation_id") : nullptr;
  auto [result, st] =
      confirmation && !base::IsBlank(*confirmation)
          ? redeemMCPConfirmation(svc, ctx, *confirmation)
          : callMCPTool(svc, ctx, name, arguments, req.AllowScopedCommit, req.TargetOrigin, req.StartURL);
  if (!st) {
    return writeJSON(rs, 409,
                     json::Object{{"code", 4095},
                                  {"msg", st.error().text()},
                                  {"data", result ? json::Value(*result) : json::Value()}});
  }
  writeJSON(
      rs, 200,
      json::Object{{"code", 0}, {"msg", "ok"}, {"data", result ? json::Value(*result) : json::Value()}});
}

}  // namespace apps::marrowfin::adapter::coreapplication
