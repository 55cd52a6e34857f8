// The MCP endpoint in process: the JSON-RPC framing, the tool list and the tool errors.
// The real SDK client talks to the adapter binary in mcp_client_process_test.cpp.
#include "veskcore/internal/adapter/mcp/mcp.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;
namespace json = base::json;

// Feeds the tool list from a text the test chooses. The text is parsed again on each call, so one
// instance answers the same way for as long as a server holds it.
class Inventory final : public SkillRuntimeService {
 public:
  explicit Inventory(std::string entries) : entries_(std::move(entries)) {}
  base::Result<json::Array> AuthorizedLocalInventory() override {
    // An empty text takes the failure branch, which lets a test pose an inventory that cannot be
    // read at all.
    if (entries_.empty()) return base::Fail("inventory_unreadable");
    // A text that is not empty must be a valid JSON array, because the parsed value is used
    // directly.
    return json::Read(entries_)->AsArray();
  }

 private:
  std::string entries_;
};

// Builds a server that depends on nothing outside the test. Tests that pass no token also send no
// token header and still expect 200, while a test that passes one must send it as X-Vesk-Token.
std::shared_ptr<Server> MakeServer(std::string token = "") {
  // The lookup reports every setting as unset, so the variables of the machine running the test
  // cannot change the configuration.
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  // A fresh directory per server, all removed when the process ends.
  static const base::testkit::TempDir runtimes("mcp-runtime");
  // The counter is shared by the tests of the process and grows before use, so the directories are
  // "1", "2" and so on. It has no lock, so servers must be made from one thread.
  static int n = 0;
  cfg.RuntimeDir = runtimes.File(std::to_string(++n));
  cfg.Token = std::move(token);
  cfg.EnterpriseCode = "ENT-1";
  return NewServer(cfg);
}

// Runs one request through the route table without a socket. Handler() builds a new table per call
// and leaves out both the worker host and the head admission, so a body reaches the route whole,
// whatever its size.
http::Response Post(Server& s, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "POST") {
  http::Request rq;
  rq.method = std::move(method);
  // The table looks routes up by path, and "/mcp" is already in canonical form, so no redirect
  // comes in between.
  rq.path = rq.raw_path = rq.target = "/mcp";
  rq.body = std::move(body);
  for (auto& [k, v] : headers) rq.headers.Add(k, v);
  http::Response rs;
  s.Handler()(rq, rs);
  return rs;
}

// The tool result's structured value of a tools/call answer.
json::Object Structured(const http::Response& rs, bool* is_error = nullptr) {
  auto v = json::Read(rs.body);
  EXPECT_TRUE(v && v->IsObject()) << rs.body;
  // EXPECT records a failure but carries on, and ASSERT cannot be used in a function that returns
  // a value. The repeated test is what keeps the code below from reading a missing value.
  if (!v || !v->IsObject()) return {};
  const json::Object* result = v->AsObject().FindObject("result");
  EXPECT_NE(result, nullptr) << rs.body;
  if (!result) return {};
  // An absent isError counts as false. If the answer holds no result, the flag is never written,
  // so callers set it to a known value first.
  if (is_error) *is_error = result->FindBool("isError").value_or(false);
  const json::Object* s = result->FindObject("structuredContent");
  // The pointer leads into v, which ends with this function, so the object is returned as a copy.
  return s ? *s : json::Object{};
}

TEST(McpEndpoint, JsonRpcFraming) {
  auto s = MakeServer();
  // A request that fails as a whole gets an error without an id member; an error for a single
  // message repeats that message's id, as the old_version case does with 7.
  const std::string parse = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"
                            "\n";
  const std::string invalid = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"
                              "\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // An id of null still makes a request and is answered, while a missing id makes a notification
  // and gives 202. The batch case sends three messages and gets two entries, in order, since the
  // middle one has no id. One member that is not an object spoils its whole batch: the ping beside
  // the 5 gets no entry. An id loses its spaces but keeps its member order and the digits 2.50.
  const std::vector<Case> cases = {
      {"empty", "  \n", 400, parse},
      {"garbage", "{nope", 400, parse},
      {"number", "7", 400, parse},
      {"empty_batch", "[]", 400, invalid},
      {"nested_a_million_deep", std::string(1'000'000, '[') + std::string(1'000'000, ']'), 400, invalid},
      {"params_a_million_deep",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(1'000'000, '[') +
           std::string(1'000'000, ']') + "}",
       400, parse},
      {"batch_with_number", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5])", 400, invalid},
      {"only_notifications",
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"x"}])", 202, ""},
      {"call_without_id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tessi_dispatch"}})",
       202, ""},
      {"old_version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"
       "\n"},
      {"old_version_notification", R"({"jsonrpc":"1.0","method":"ping"})", 202, ""},
      {"ping_null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping","params":[1]})", 200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"
       "\n"},
      {"id_kept_as_text", R"({"jsonrpc":"2.0","id": {"b" : 1, "a":2.50},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"b":1,"a":2.50},"result":{}})"
       "\n"},
      {"unknown_method", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"
       "\n"},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
       200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}])"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response rs = Post(*s, c.body);
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(rs.body, c.answer);
    // A 202 has an empty body, so no content type is asked of it.
    if (c.status != 202) {
      EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST(McpEndpoint, OversizedBodiesAreCutAndAnsweredByTheirShape) {
  auto s = MakeServer();
  // 5 MiB of spaces, placed inside a string value so that the JSON is well formed and its size
  // alone can make it fail.
  std::string pad(5u << 20, ' ');
  http::Response single = Post(*s, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" + pad + "\"}");
  EXPECT_EQ(single.status, 400);
  EXPECT_NE(single.body.find("-32700"), std::string::npos);
  // The same message inside an array is answered with -32600 instead of -32700: the opening
  // bracket decides, as with the deeply nested bodies in the framing test.
  http::Response batch = Post(*s, R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":")" + pad + "\"}]");
  EXPECT_EQ(batch.status, 400);
  EXPECT_NE(batch.body.find("-32600"), std::string::npos);
}

TEST(McpEndpoint, OriginMethodAndToken) {
  auto s = MakeServer("s3cret");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  };
  const std::vector<Case> cases = {
      {"token", {{"X-Vesk-Token", "s3cret"}}, "POST", 200},
      {"no_token", {}, "POST", 401},
      {"get", {{"X-Vesk-Token", "s3cret"}}, "GET", 405},
      {"localhost_origin", {{"Origin", "http://localhost:5173"}, {"X-Vesk-Token", "s3cret"}}, "POST", 200},
      {"loopback_v4", {{"Origin", "http://127.0.0.2"}, {"X-Vesk-Token", "s3cret"}}, "POST", 200},
      {"loopback_v6", {{"Origin", "https://[::1]:8443"}, {"X-Vesk-Token", "s3cret"}}, "POST", 200},
      {"foreign_origin_before_token", {{"Origin", "http://evil.example"}}, "POST", 403},
      {"foreign_origin_with_token",
       {{"Origin", "http://evil.example"}, {"X-Vesk-Token", "s3cret"}},
       "POST",
       403},
      {"rebinding_lookalike",
       {{"Origin", "http://127.0.0.1.evil.example"}, {"X-Vesk-Token", "s3cret"}},
       "POST",
       403},
      {"null_origin", {{"Origin", "null"}, {"X-Vesk-Token", "s3cret"}}, "POST", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(*s, ping, c.headers, c.method).status, c.status);
  }
  // This GET also lacks the token, so the 405 body shows that the method is judged before the
  // token.
  EXPECT_EQ(Post(*s, ping, {}, "GET").body, "{\"error\":\"method_not_allowed\"}\n");
  EXPECT_EQ(Post(*s, ping).body, "{\"error\":\"desktop_token_invalid\"}\n");
  // The same answers come from the request head, before any body is read.
  http::Request head;
  head.method = "POST";
  head.path = "/mcp";
  head.headers.Add("Origin", "http://evil.example");
  // The optional must hold an answer before the next line reads its status. An empty one would
  // mean that the head passed and the body is to be read.
  ASSERT_TRUE(s->services().mcp->AnswerFromHead(head));
  EXPECT_EQ(s->services().mcp->AnswerFromHead(head)->status, 403);
}

// A version the server knows is repeated back. An unknown one, one of the wrong type or a request
// without params gets 2025-11-25 and not an error.
TEST(McpEndpoint, InitializeNegotiatesTheVersion) {
  auto s = MakeServer();
  for (auto [asked, answered] :
       std::vector<std::pair<std::string, std::string>>{{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                                                        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                                                        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                                                        {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
                                                        {R"({"protocolVersion":5})", "2025-11-25"},
                                                        {"", "2025-11-25"}}) {
    SCOPED_TRACE(asked);
    // An empty entry leaves the params member out altogether, which is a different case from
    // params without a version.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
                       (asked.empty() ? std::string() : ",\"params\":" + asked) + "}";
    auto v = json::Read(Post(*s, body).body);
    ASSERT_TRUE(v);
    // The reference points into v, so v has to outlive the checks below.
    const json::Object& r = *v->AsObject().FindObject("result");
    EXPECT_EQ(*r.FindString("protocolVersion"), answered);
    EXPECT_EQ(*r.FindObject("serverInfo")->FindString("name"), "tessicore");
    // The star reads the value itself; the bare optional would count as true for a false that is
    // present.
    EXPECT_FALSE(*r.FindObject("capabilities")->FindObject("tools")->FindBool("listChanged"));
  }
}

// Returns the names in the order listed, so callers compare order too. The cursor "x" was never
// handed out by the server, and the full list is expected in spite of it.
std::vector<std::string> ToolNames(Server& s) {
  auto v =
      json::Read(Post(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})").body);
  std::vector<std::string> names;
  for (const auto& t : *v->AsObject().FindObject("result")->FindArray("tools"))
    names.push_back(*t.AsObject().FindString("name"));
  return names;
}

TEST(McpEndpoint, ToolListFromTheAuthorisedInventory) {
  auto s = MakeServer();
  // Swapping the service after the server is built works because services are looked up per
  // request.
  s->services().skills = std::make_shared<Inventory>("");
  const std::vector<std::string> fixed = {"tessi_dispatch", "tessi_capability_resolve", "tessi_task_status"};
  EXPECT_EQ(ToolNames(*s), fixed);

  // "A.B" and "a-b" both become tessi_skill_a_b, and a collision drops both instead of keeping the
  // first. The blank code and the number 7 are skipped, which leaves two skills out of six
  // entries.
  s->services().skills = std::make_shared<Inventory>(R"([
    {"skill_code": "A.B"}, {"skill_code": "a-b"},
    {"skill_code": " Report.Export-2024 ", "skill_name": " Export ", "skill_desc": 5,
     "parameters_schema": {"type": " object ", "properties": {"x": {"type": "string"}}},
     "output_schema": {"type": "object", "fields": [{"key": " total "}, {"key": "rows", "type": "array"}, 5, {"key": "total", "type": "number"}]}},
    {"skill_code": "报表", "parameters_schema": {"type": "array"}},
    {"skill_code": "  "}, {"skill_code": 7}])");
  auto names = ToolNames(*s);
  EXPECT_EQ(names,
            (std::vector<std::string>{"tessi_dispatch", "tessi_capability_resolve", "tessi_task_status",
                                      "tessi_skill_report_export_2024", "tessi_skill"}));
  auto v = json::Read(Post(*s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body);
  const json::Array& tools = *v->AsObject().FindObject("result")->FindArray("tools");
  // Skills follow the three fixed tools, so the first one sits at index 3.
  const json::Object& report = tools[3].AsObject();
  EXPECT_EQ(*report.FindString("title"), "Export");
  // The description given is the number 5, not a string, so the default text stands in.
  EXPECT_EQ(*report.FindString("description"), "执行当前桌面已安装并授权的业务能力。");
  EXPECT_TRUE(report.FindObject("inputSchema")->FindObject("properties"));
  // The fields list turns into properties: keys are trimmed, the bare 5 is skipped, and the two
  // "total" entries merge into one whose type comes from the later.
  EXPECT_EQ(*json::Write(*report.Find("outputSchema")),
            R"({"properties":{"rows":{"type":"array"},"total":{"type":"number"}},"type":"object"})");
  // An input schema of type "array" is replaced by a plain object schema, since tool arguments are
  // an object.
  EXPECT_EQ(*json::Write(*tools[4].AsObject().Find("inputSchema")), R"({"type":"object"})");
  EXPECT_EQ(*json::Write(*report.Find("annotations")),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(tools[0].AsObject().Find("outputSchema"), nullptr);

  // The colliding name is not callable either.
  bool is_error = false;
  auto st = Structured(
      Post(
          *s,
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tessi_skill_a_b","arguments":{}}})"),
      &is_error);
  EXPECT_TRUE(is_error);
  EXPECT_EQ(*st.FindString("error"), "mcp_tool_not_found:tessi_skill_a_b");
}

// A failed call is still a JSON-RPC success: status 200 and a result with isError set, even when
// the params themselves are malformed.
TEST(McpEndpoint, ToolErrorsAreToolResults) {
  auto s = MakeServer();
  struct Case {
    const char* name;
    std::string params;
    std::string error;
  };
  // Each params text starts with a comma because it is spliced in after the method member. Leaving
  // arguments out counts as an empty object, but an array in their place is refused. The resolve
  // cases go step by step: wrong type, then missing identity, then a complete identity that
  // matches no deployment.
  const std::vector<Case> cases = {
      {"no_params", "", "invalid_tools_call_params"},
      {"params_not_object", R"(,"params":[1])", "invalid_tools_call_params"},
      {"name_not_string", R"(,"params":{"name":5})", "invalid_tools_call_params"},
      {"arguments_not_object", R"(,"params":{"name":"tessi_task_status","arguments":[]})",
       "invalid_tools_call_params"},
      {"status_unknown", R"(,"params":{"name":"tessi_task_status","arguments":{"job_id":"nope"}})",
       "background_job_not_found"},
      {"status_empty", R"(,"params":{"name":"tessi_task_status"})", "background_job_not_found"},
      {"dispatch_without_arguments", R"(,"params":{"name":"tessi_dispatch","arguments":{"tool_name":"x"}})",
       "tool_name_and_arguments_required"},
      {"resolve_wrong_type",
       R"(,"params":{"name":"tessi_capability_resolve","arguments":{"application_id":5}})",
       "invalid_capability_request"},
      {"resolve_empty", R"(,"params":{"name":"tessi_capability_resolve"})",
       "capability_resolution_identity_required"},
      {"resolve_missing",
       R"(,"params":{"name":"tessi_capability_resolve","arguments":{"application_id":"a","capability_code":"c"}})",
       "application_deployment_not_found"},
      {"unknown_tool", R"(,"params":{"name":"nope","arguments":{}})", "mcp_tool_not_found:nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response rs = Post(*s, R"({"jsonrpc":"2.0","id":9,"method":"tools/call")" + c.params + "}");
    EXPECT_EQ(rs.status, 200);
    bool is_error = false;
    json::Object st = Structured(rs, &is_error);
    EXPECT_TRUE(is_error);
    // The error code must stand alone, with no further detail beside it.
    EXPECT_EQ(st.size(), 1u);
    ASSERT_TRUE(st.FindString("error"));
    EXPECT_EQ(*st.FindString("error"), c.error);
    // The text content is the structured value as compact JSON.
    auto v = json::Read(rs.body);
    const json::Array& content = *v->AsObject().FindObject("result")->FindArray("content");
    ASSERT_EQ(content.size(), 1u);
    // The expected text is joined without escaping, which holds as long as the codes contain no
    // quotes or backslashes.
    EXPECT_EQ(*content[0].AsObject().FindString("text"), "{\"error\":\"" + c.error + "\"}");
  }
}

TEST(McpEndpoint, NamesAndDispatchFields) {
  struct Case {
    std::string code, name;
  };
  // Trailing underscores are cut but inner ones stay, so "a__b__" ends as a__b. A code with no
  // usable character loses its separator too and becomes tessi_skill. In "Ünï" the first letter
  // leaves one underscore after the separator, and the last one's is cut.
  for (const auto& c : std::vector<Case>{{"Report.Export-2024", "tessi_skill_report_export_2024"},
                                         {"报表", "tessi_skill"},
                                         {" desktop.echo ", "tessi_skill_desktop_echo"},
                                         {"a__b__", "tessi_skill_a__b"},
                                         {"Ünï", "tessi_skill__n"}}) {
    EXPECT_EQ(directSkillMCPToolName(c.code), c.name) << c.code;
  }
  auto args = json::Read(
      R"({"tool_name":" desktop.echo ","arguments":{"t":1},"enterprise_code":" E ","background":false,
                             "task_id":"t-1","retry_on_restart":"no"})");
  auto d = mcpDispatch(&args->AsObject());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->background);
  EXPECT_EQ(d->dispatch.tool_name, "desktop.echo");
  EXPECT_EQ(d->dispatch.enterprise_code, "E");
  EXPECT_EQ(d->dispatch.task_code, "mcp.desktop.echo");
  // The key is derived from the task id: "t-1" plus ".invoke".
  EXPECT_EQ(d->dispatch.idempotency_key, "t-1.invoke");
  EXPECT_EQ(d->dispatch.source_app, "mcp");
  // A foreground call carries no policy, so the retry setting in the arguments leaves no trace
  // here.
  EXPECT_TRUE(d->dispatch.invocation_policy.empty());
  // With the member gone the call runs in the background by default. The policy then appears, and
  // the text "no" does not switch retry_on_restart off because it is not a boolean.
  args->AsObject().Erase("background");
  d = mcpDispatch(&args->AsObject());
  ASSERT_TRUE(d);
  EXPECT_EQ(*json::Write(json::Value(d->dispatch.invocation_policy)),
            R"({"execution_mode":"background","max_attempts":2,"retry_on_restart":true})");
}

}  // namespace
}  // namespace veskcore::adapter
