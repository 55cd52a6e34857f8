#include "veskcore/internal/adapter/mcp/mcp.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/string_member.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/applications/capability_routes.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace http = base::http;

namespace {

constexpr std::string_view kDefaultVersion = "2025-11-25";
constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kSkillToolPrefix = "tessi_skill_";
constexpr std::string_view kDefaultSkillDescription = "执行当前桌面已安装并授权的业务能力。";
constexpr std::string_view kInstructions =
    "Enterprise AI desktop tools. Long-running calls return a persistent VeskCore job_id; use "
    "tessi_task_status to "
    "retrieve progress and results.";

constexpr std::string_view kErrInvalidToolsCallParams = "invalid_tools_call_params";
constexpr std::string_view kErrToolNameAndArguments = "tool_name_and_arguments_required";
constexpr std::string_view kErrInvalidCapabilityRequest = "invalid_capability_request";
constexpr std::string_view kErrJobNotFound = "background_job_not_found";
constexpr std::string_view kErrToolNotFound = "mcp_tool_not_found:";

struct RpcError {
  int code;
  std::string_view message;
};
constexpr RpcError kParseError{-32700, "Parse error"};
constexpr RpcError kInvalidRequest{-32600, "Invalid Request"};
constexpr RpcError kMethodNotFound{-32601, "Method not found"};
// A server's own code (JSON-RPC keeps -32000 to -32099 for them): the body is JSON, but its
// value would take more than one request may hold.
constexpr RpcError kTooLarge{-32000, "json_too_large"};

constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

bool KnownVersion(std::string_view v) {
  for (std::string_view known : kKnownVersions)
    if (v == known) return true;
  return false;
}

// One decoded request; id_text is the id's JSON text exactly as received. params points
// into the read body's value, which the request's handling may take parts of.
struct Request {
  std::optional<std::string> id_text;
  std::string jsonrpc;
  std::string method;
  json::Value* params = nullptr;
};

// A member that must be a string when present (as a typed decoder reads it).
bool StringMember(const json::Object& o, std::string_view key, std::string& out) {
  const json::Value* v = o.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

// The first character of the body after white space as TrimSpace reads it; 0 when the
// body is blank. Found without a trimmed copy of the body.
char FirstAfterSpace(std::string_view body) {
  const size_t at = body.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return 0;
  if (static_cast<unsigned char>(body[at]) < 0x80) return body[at];
  const std::string rest = base::TrimSpace(body.substr(at));  // white space beyond ASCII: rare
  return rest.empty() ? 0 : rest.front();
}

std::optional<Request> DecodeRequest(json::Value& v, std::string_view source) {
  json::Object* o = v.IfObject();
  if (!o) return std::nullopt;
  Request rq;
  if (!StringMember(*o, "jsonrpc", rq.jsonrpc) || !StringMember(*o, "method", rq.method)) return std::nullopt;
  if (const json::Value* id = o->Find("id")) {
    if (id->source_end() > id->source_begin() && id->source_end() <= source.size()) {
      rq.id_text = std::string(source.substr(id->source_begin(), id->source_end() - id->source_begin()));
    } else {
      auto text = json::WriteAsIs(*id);
      rq.id_text = text ? *text : std::string("null");
    }
  }
  rq.params = o->Find("params");
  return rq;
}

std::string Response(const std::optional<std::string>& id, const std::string* result, const RpcError* error) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) {
    out.append(R"(,"id":)");
    std::string compact;
    if (json::AppendRaw(compact, *id)) {
      out.append(compact);
    } else {
      out.append("null");
    }
  }
  if (result) out.append(R"(,"result":)").append(*result);
  if (error) {
    out.append(R"(,"error":{"code":)").append(std::to_string(error->code)).append(R"(,"message":)");
    json::AppendString(out, error->message);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

void WriteMCP(http::Response& rs, int status, std::string_view body) { writeJSONText(rs, status, body); }

void WriteError(http::Response& rs, int status, std::string_view error) {
  json::Object o;
  o.AppendUnique("error", json::Value(std::string(error)));
  writeJSON(rs, status, json::Value(std::move(o)));
}

json::Value Prop(std::string_view type, std::optional<json::Value> def = std::nullopt) {
  json::Object p;
  p.AppendUnique("type", json::Value(std::string(type)));
  if (def) p.AppendUnique("default", std::move(*def));
  return json::Value(std::move(p));
}

json::Value Tool(std::string_view name, std::string_view title, std::string_view description,
                 std::vector<std::string_view> required,
                 std::vector<std::pair<std::string, json::Value>> props) {
  json::Object schema;
  schema.AppendUnique("type", json::Value("object"));
  json::Array req;
  for (auto r : required) req.emplace_back(std::string(r));
  schema.AppendUnique("required", json::Value(std::move(req)));
  json::Object properties;
  for (auto& [k, v] : props) properties.AppendUnique(k, std::move(v));
  schema.AppendUnique("properties", json::Value(std::move(properties)));
  json::Object t;
  t.AppendUnique("name", json::Value(std::string(name)));
  t.AppendUnique("title", json::Value(std::string(title)));
  t.AppendUnique("description", json::Value(std::string(description)));
  t.AppendUnique("inputSchema", json::Value(std::move(schema)));
  return json::Value(std::move(t));
}

using base::json::TrimmedString;

std::string TypeText(const json::Object& o) {
  const json::Value* t = o.Find("type");
  if (!t) return {};
  return base::TrimSpace(json::DefaultText(*t));
}

std::string NowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// The tool result of a call whose structured value has the text `structured`, as the
// writer gives an object of these members (in ascending order): written straight from the
// text, so the value is not copied into it twice.
std::string ToolResultText(std::string_view structured, bool is_error) {
  std::string out = R"({"content":[{"text":)";
  json::AppendString(out, structured);
  out.append(R"(,"type":"text"}],"isError":)");
  out.append(is_error ? "true" : "false");
  out.append(R"(,"structuredContent":)");
  out.append(structured);
  out.push_back('}');
  return out;
}

// A typed record as a generic object; an empty one when the conversion fails.
template <class T>
json::Value jsonObject(const T& record) {
  auto v = json::ToValue(record);
  if (!v || !v->IsObject()) return json::Value(json::Object{});
  return std::move(*v);
}

// The text of a structured value.
std::string StructuredText(const json::Value& v) {
  auto text = json::Write(v);
  return text ? std::move(*text) : std::string("{}");
}

// A typed record's structured value as text: the record as a generic object, written.
// The record is given up: it is let go once its bytes are made, before they are read
// back, so a large result is not held twice.
template <class T>
std::string RecordText(T record) {
  auto bytes = json::Encode(record);
  record = T{};
  if (!bytes) return StructuredText(json::Value(json::Object{}));
  auto v = json::ReadRecordForm(*bytes);
  std::string().swap(*bytes);
  if (!v || !v->IsObject()) return StructuredText(json::Value(json::Object{}));
  return StructuredText(*v);
}

// Whether a "tessi_dispatch" call has the "tool_name" and the "arguments" object it needs.
bool HasDispatchArguments(const json::Object* arguments) {
  if (!arguments || json::TrimmedString(*arguments, "tool_name").empty()) return false;
  const json::Value* args = arguments->Find("arguments");
  return args && args->IsObject();
}

// The dispatch of a "tessi_dispatch" call: `a` its arguments, `args` their own
// "arguments", taken over.
base::Result<McpDispatch> BuildMcpDispatch(const json::Object& a, json::Object args);

class Mcp final : public McpEndpoint {
 public:
  explicit Mcp(Server& s) : s_(s) {}

  void Serve(http::Request& rq, http::Response& rs) override;
  std::optional<http::Response> AnswerFromHead(const http::Request& head) override {
    http::Response rs;
    if (headAnswer(head, rs)) return rs;
    return std::nullopt;
  }

 private:
  // Writes the answer that needs no body (origin, method, token); false when there is none.
  bool headAnswer(const http::Request& rq, http::Response& rs) const;
  std::optional<std::string> executeMCPRequest(const Request& rq);
  // The structured value of the call, as its JSON text.
  base::Result<std::string> callMCPTool(json::Value* params);
  json::Array toolDefinitions();
  std::optional<std::string> resolveDirectSkillMCPTool(std::string_view name);
  base::Result<std::string> taskStatus(const json::Object* arguments);
  base::Result<std::string> runSkillTool(const std::string& skill_code, json::Object* arguments);

  Server& s_;
};

bool Mcp::headAnswer(const http::Request& rq, http::Response& rs) const {
  if (std::string_view origin = rq.headers.Get("Origin");
      !origin.empty() && !base::IsLoopbackOrigin(origin)) {
    WriteError(rs, 403, kErrMcpOriginForbidden);
    return true;
  }
  if (rq.method != "POST") {
    WriteError(rs, 405, kMsgMethodNotAllowed);
    return true;
  }
  if (!s_.authorized(rq)) {
    WriteError(rs, 401, kMsgDesktopTokenInvalid);
    return true;
  }
  // The transport names the version of every request after the first; one we do not
  // speak is refused. Clients that send no such header are served as before.
  if (std::string version = base::TrimSpace(rq.headers.Get(kProtocolVersionHeader));
      !version.empty() && !KnownVersion(version)) {
    WriteMCP(rs, 400, Response(std::nullopt, nullptr, &kInvalidRequest));
    return true;
  }
  return false;
}

void Mcp::Serve(http::Request& rq, http::Response& rs) {
  if (headAnswer(rq, rs)) return;
  if (rq.body_too_large) {
    // What was read of it (up to the admission cap) still tells a batch from one request.
    const std::size_t first = rq.body.find_first_not_of(" \t\r\n");
    const bool batch = first != std::string::npos && rq.body[first] == '[';
    return WriteMCP(rs, 400, Response(std::nullopt, nullptr, batch ? &kInvalidRequest : &kParseError));
  }
  std::string_view body = rq.body;
  if (body.size() > kMaxMcpBodyBytes) body = body.substr(0, kMaxMcpBodyBytes);
  const char first = FirstAfterSpace(body);
  if (first == 0) return WriteMCP(rs, 400, Response(std::nullopt, nullptr, &kParseError));
  // The route table has held the body to the value limit (of what is read of it).
  auto value = json::Read(body);
  if (first == '[') {
    if (!value || !value->IsArray() || value->AsArray().empty()) {
      return WriteMCP(rs, 400, Response(std::nullopt, nullptr, &kInvalidRequest));
    }
    // Every element is checked before the first runs; each is decoded again when its
    // turn comes rather than held, decoded, beside the value.
    for (auto& e : value->AsArray()) {
      if (!DecodeRequest(e, body))
        return WriteMCP(rs, 400, Response(std::nullopt, nullptr, &kInvalidRequest));
    }
    std::string out = "[";
    bool any = false;
    for (auto& e : value->AsArray()) {
      auto answer = executeMCPRequest(*DecodeRequest(e, body));
      if (!answer) continue;
      if (any) out.push_back(',');
      out.append(*answer);
      any = true;
    }
    if (!any) {
      rs.status = 202;
      return;
    }
    out.push_back(']');
    return WriteMCP(rs, 200, out);
  }
  std::optional<Request> single;
  if (value) single = value->IsNull() ? std::optional<Request>(Request{}) : DecodeRequest(*value, body);
  if (!single) return WriteMCP(rs, 400, Response(std::nullopt, nullptr, &kParseError));
  auto answer = executeMCPRequest(*single);
  if (!answer) {
    rs.status = 202;
    return;
  }
  WriteMCP(rs, 200, *answer);
}

std::optional<std::string> Mcp::executeMCPRequest(const Request& rq) {
  if (rq.jsonrpc != "2.0" || base::IsBlank(rq.method)) {
    if (!rq.id_text) return std::nullopt;
    return Response(rq.id_text, nullptr, &kInvalidRequest);
  }
  if (!rq.id_text) return std::nullopt;
  auto result = [&](const json::Value& v) {
    const std::string r = StructuredText(v);
    return Response(rq.id_text, &r, nullptr);
  };
  if (rq.method == "ping") return result(json::Value(json::Object{}));
  if (rq.method == "initialize") {
    json::Object tools;
    tools.AppendUnique("listChanged", json::Value(false));
    json::Object caps;
    caps.AppendUnique("tools", json::Value(std::move(tools)));
    json::Object info;
    info.AppendUnique("name", json::Value(std::string(kMcpServerName)));
    info.AppendUnique("title", json::Value("Tessiva VeskCore"));
    info.AppendUnique("version", json::Value("0.1.0"));
    json::Object r;
    r.AppendUnique("protocolVersion", json::Value(negotiateMCPVersion(rq.params)));
    r.AppendUnique("capabilities", json::Value(std::move(caps)));
    r.AppendUnique("serverInfo", json::Value(std::move(info)));
    r.AppendUnique("instructions", json::Value(std::string(kInstructions)));
    return result(json::Value(std::move(r)));
  }
  if (rq.method == "tools/list") {
    json::Object r;
    r.AppendUnique("tools", json::Value(toolDefinitions()));
    return result(json::Value(std::move(r)));
  }
  if (rq.method == "tools/call") {
    auto value = callMCPTool(rq.params);
    std::string r;
    if (value) {
      r = ToolResultText(*value, false);
    } else {
      std::string err = R"({"error":)";
      json::AppendString(err, value.error().text());
      err.push_back('}');
      r = ToolResultText(err, true);
    }
    return Response(rq.id_text, &r, nullptr);
  }
  return Response(rq.id_text, nullptr, &kMethodNotFound);
}

json::Array Mcp::toolDefinitions() {
  json::Array tools = mcpToolDefinitions();
  auto inventory = s_.services().skills->AuthorizedLocalInventory();
  if (!inventory) return tools;
  std::map<std::string, int> counts;
  for (const auto& e : *inventory) {
    const json::Object* o = e.IfObject();
    if (!o) continue;
    std::string code = TrimmedString(*o, "skill_code");
    if (!code.empty()) ++counts[directSkillMCPToolName(code)];
  }
  for (const auto& e : *inventory) {
    const json::Object* o = e.IfObject();
    if (!o) continue;
    std::string code = TrimmedString(*o, "skill_code");
    if (code.empty()) continue;
    std::string name = directSkillMCPToolName(code);
    if (counts[name] != 1) continue;
    std::string title = TrimmedString(*o, "skill_name");
    std::string desc = TrimmedString(*o, "skill_desc");
    json::Object t;
    t.AppendUnique("name", json::Value(name));
    t.AppendUnique("title", json::Value(title.empty() ? code : title));
    t.AppendUnique("description", json::Value(desc.empty() ? std::string(kDefaultSkillDescription) : desc));
    const json::Value* params = o->Find("parameters_schema");
    if (params && params->IsObject() && TypeText(params->AsObject()) == "object") {
      t.AppendUnique("inputSchema", *params);
    } else {
      json::Object plain;
      plain.AppendUnique("type", json::Value("object"));
      t.AppendUnique("inputSchema", json::Value(std::move(plain)));
    }
    const json::Value* output = o->Find("output_schema");
    t.AppendUnique("outputSchema", json::Value(normalizeMCPOutputSchema(output ? *output : json::Value())));
    json::Object hints;
    for (std::string_view h : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
      hints.AppendUnique(std::string(h), json::Value(false));
    }
    t.AppendUnique("annotations", json::Value(std::move(hints)));
    tools.emplace_back(std::move(t));
  }
  return tools;
}

std::optional<std::string> Mcp::resolveDirectSkillMCPTool(std::string_view name) {
  auto inventory = s_.services().skills->AuthorizedLocalInventory();
  if (!inventory) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& e : *inventory) {
    const json::Object* o = e.IfObject();
    if (!o) continue;
    std::string code = TrimmedString(*o, "skill_code");
    if (code.empty() || directSkillMCPToolName(code) != name) continue;
    if (found) return std::nullopt;
    found = std::move(code);
  }
  return found;
}

base::Result<std::string> Mcp::callMCPTool(json::Value* params) {
  if (!params) return base::Fail(kErrInvalidToolsCallParams);
  json::Object* p = params->IfObject();
  if (!p && !params->IsNull()) return base::Fail(kErrInvalidToolsCallParams);
  std::string name;
  json::Object* arguments = nullptr;
  if (p) {
    if (!StringMember(*p, "name", name)) return base::Fail(kErrInvalidToolsCallParams);
    if (json::Value* a = p->Find("arguments"); a && !a->IsNull()) {
      if (!a->IsObject()) return base::Fail(kErrInvalidToolsCallParams);
      arguments = &a->AsObject();
    }
  }
  if (name.empty()) return base::Fail(kErrInvalidToolsCallParams);

  // The arguments are the request's own and read once: what a tool takes of them is
  // moved out, not copied.
  if (name == "tessi_task_status") return taskStatus(arguments);
  if (name == "tessi_capability_resolve") {
    capabilityrouter::ResolveRequest request;
    if (arguments && !json::FromValue(json::Value(std::move(*arguments)), request)) {
      return base::Fail(kErrInvalidCapabilityRequest);
    }
    auto plan = s_.capabilityStore().Resolve(request, [this](const auto& target, const auto& provider) {
      return capabilityProviderHealthy(s_, target, provider);
    });
    if (!plan) return std::unexpected(plan.error());
    return RecordText(std::move(*plan));
  }
  if (name == "tessi_dispatch") {
    if (!HasDispatchArguments(arguments)) return base::Fail(kErrToolNameAndArguments);
    json::Object taken = std::move(arguments->Find("arguments")->AsObject());
    auto d = BuildMcpDispatch(*arguments, std::move(taken));
    if (!d) return std::unexpected(d.error());
    s_.FillAuthorizationIdentity(d->dispatch);
    DispatchOutcome out = d->background ? submitBackground(s_.shared(), std::move(d->dispatch))
                                        : s_.ExecuteDispatchTakingArguments(d->dispatch);
    if (!out.status) return std::unexpected(out.status.error());
    d->dispatch = {};  // the result is what is left to write
    return RecordText(std::move(out.result));
  }
  if (auto code = resolveDirectSkillMCPTool(name)) return runSkillTool(*code, arguments);
  return base::Fail(std::string(kErrToolNotFound) + name);
}

base::Result<std::string> Mcp::taskStatus(const json::Object* arguments) {
  std::string job_id = arguments ? TrimmedString(*arguments, "job_id") : std::string();
  std::optional<BackgroundJobRecord> rec;
  {
    auto lock = lockBackgroundJob(s_, job_id);
    rec = loadBackgroundJob(s_.cfg(), job_id);
  }
  if (!rec) return base::Fail(kErrJobNotFound);
  json::Object out;
  out.AppendUnique("job_id", json::Value(rec->job_id));
  out.AppendUnique("status", json::Value(rec->status));
  out.AppendUnique("result", jsonObject(rec->result));
  out.AppendUnique("error_message", json::Value(rec->error_message));
  out.AppendUnique("attempts", json::Value(rec->attempts));
  out.AppendUnique("max_attempts", json::Value(rec->max_attempts));
  out.AppendUnique("created_at", json::Value(rec->created_at));
  out.AppendUnique("updated_at", json::Value(rec->updated_at));
  return StructuredText(json::Value(std::move(out)));
}

base::Result<std::string> Mcp::runSkillTool(const std::string& skill_code, json::Object* arguments) {
  const Config& cfg = s_.cfg();
  tool::ToolDispatch d;
  d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
  d.application_code = d.app_code = "veskshellwin";
  d.source_app = "mcp";
  d.domain_code = "desktop.local";
  d.executor_type = "local_skill";
  d.result_callback.protocol_version = "orvanta.ai_task_tool_result.v1";
  d.enterprise_code = cfg.EnterpriseCode;
  d.user_id = cfg.UserID;
  d.instance_code = cfg.InstanceCode;
  d.task_id = "mcp-" + NowNanos();
  d.task_code = "mcp." + skill_code;
  d.tool_name = skill_code;
  if (arguments) d.arguments = std::move(*arguments);
  d.idempotency_key = d.task_id + ".invoke";
  d.invocation_policy.AppendUnique("execution_mode", json::Value("background"));
  d.invocation_policy.AppendUnique("retry_on_restart", json::Value(false));
  d.invocation_policy.AppendUnique("max_attempts", json::Value(int64_t{1}));
  s_.FillAuthorizationIdentity(d);
  if (auto st = tool::Validate(d); !st) return std::unexpected(st.error());
  DispatchOutcome out = submitBackground(s_.shared(), std::move(d));
  if (!out.status) return std::unexpected(out.status.error());
  return RecordText(std::move(out.result));
}

base::Result<McpDispatch> BuildMcpDispatch(const json::Object& a, json::Object args) {
  const std::string tool_name = TrimmedString(a, "tool_name");
  auto or_else = [&](std::string_view key, std::string fallback) {
    std::string v = TrimmedString(a, key);
    return v.empty() ? fallback : v;
  };
  McpDispatch out;
  tool::ToolDispatch& d = out.dispatch;
  d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
  d.application_code = d.app_code = "veskshellwin";
  d.source_app = "mcp";
  d.result_callback.protocol_version = "orvanta.ai_task_tool_result.v1";
  d.enterprise_code = TrimmedString(a, "enterprise_code");
  d.instance_code = TrimmedString(a, "instance_code");
  d.task_id = or_else("task_id", "mcp-" + NowNanos());
  d.domain_code = or_else("domain_code", "desktop.local");
  d.task_code = or_else("task_code", "mcp." + tool_name);
  d.tool_name = tool_name;
  d.executor_type = or_else("executor_type", "local_skill");
  d.arguments = std::move(args);
  d.idempotency_key = or_else("idempotency_key", d.task_id + ".invoke");
  out.background = a.FindBool("background").value_or(true);
  if (out.background) {
    d.invocation_policy.AppendUnique("execution_mode", json::Value("background"));
    d.invocation_policy.AppendUnique("retry_on_restart",
                                     json::Value(a.FindBool("retry_on_restart").value_or(true)));
    d.invocation_policy.AppendUnique("max_attempts", json::Value(int64_t{2}));
  }
  if (auto st = tool::Validate(d); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

std::shared_ptr<McpEndpoint> NewMcpEndpoint(Server& s) { return std::make_shared<Mcp>(s); }

std::string negotiateMCPVersion(const json::Value* params) {
  if (params && params->IsObject()) {
    if (const std::string* v = params->AsObject().FindString("protocolVersion")) {
      if (KnownVersion(*v)) return *v;
    }
  }
  return std::string(kDefaultVersion);
}

std::string directSkillMCPToolName(std::string_view skill_code) {
  std::string code = base::TrimSpace(skill_code);
  std::string name(kSkillToolPrefix);
  for (size_t i = 0; i < code.size();) {
    unsigned char c = static_cast<unsigned char>(code[i]);
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (len == 1 && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    name.push_back(len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? static_cast<char>(c)
                                                                                  : '_');
    i += len;
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

json::Object normalizeMCPOutputSchema(const json::Value& schema) {
  json::Object plain;
  plain.AppendUnique("type", json::Value("object"));
  const json::Object* o = schema.IfObject();
  if (!o || TypeText(*o) != "object") return plain;
  if (o->FindObject("properties")) return *o;
  json::Object properties;
  if (const json::Array* fields = o->FindArray("fields")) {
    for (const auto& f : *fields) {
      const json::Object* fo = f.IfObject();
      if (!fo) continue;
      std::string key = TrimmedString(*fo, "key");
      if (key.empty()) continue;
      std::string type = TrimmedString(*fo, "type");
      json::Object prop;
      prop.AppendUnique("type", json::Value(type.empty() ? std::string("string") : type));
      properties.Set(key, json::Value(std::move(prop)));
    }
  }
  plain.AppendUnique("properties", json::Value(std::move(properties)));
  return plain;
}

json::Array mcpToolDefinitions() {
  json::Array tools;
  tools.push_back(
      Tool("tessi_dispatch", "执行本地 Tessiva 技能",
           "通过公开 Orvanta Dispatch 契约执行已授权的本地技能。默认创建 VeskCore 持久化后台任务。",
           {"tool_name", "arguments"},
           {{"tool_name", Prop("string")},
            {"arguments", Prop("object")},
            {"task_id", Prop("string")},
            {"domain_code", Prop("string", json::Value("desktop.local"))},
            {"executor_type", Prop("string", json::Value("local_skill"))},
            {"enterprise_code", Prop("string")},
            {"idempotency_key", Prop("string")},
            {"background", Prop("boolean", json::Value(true))},
            {"retry_on_restart", Prop("boolean", json::Value(true))}}));
  tools.push_back(
      Tool("tessi_capability_resolve", "解析本地能力执行器",
           "根据 VeskCloud 下发的最小本地投影，解析当前设备可执行的本地 Provider；远端与 Harness 路由不进入 "
           "VeskCore。",
           {"application_id", "capability_code"},
           {{"application_id", Prop("string")},
            {"capability_code", Prop("string")},
            {"operation", Prop("string")},
            {"privacy_class", Prop("string")},
            {"quality_tier", Prop("string")},
            {"context", Prop("object")}}));
  tools.push_back(Tool("tessi_task_status", "查询 VeskCore 后台任务",
                       "按 job_id 查询持久化任务状态、结果和恢复次数。", {"job_id"},
                       {{"job_id", Prop("string")}}));
  return tools;
}

base::Result<McpDispatch> mcpDispatch(const json::Object* arguments) {
  if (!HasDispatchArguments(arguments)) return base::Fail(kErrToolNameAndArguments);
  return BuildMcpDispatch(*arguments, arguments->Find("arguments")->AsObject());
}

void writeMcpJSONTooLarge(http::Response& rs) {
  WriteMCP(rs, 413, Response(std::nullopt, nullptr, &kTooLarge));
}

}  // namespace veskcore::adapter
