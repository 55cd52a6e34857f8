// The robot MCP endpoint through the real tessiadapter over loopback, as raw HTTP: the
// JSON-RPC error table, ids echoed as sent, notifications, batches and oversized bodies,
// the token before the method, foreign origins, the event-stream GET, and the run/grant MCP
// actions.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;

// Puts the request together by hand, so a test controls the method and each extra header exactly.
// "Connection: close" asks the server to end the connection after one answer, and the length is
// counted in bytes, giving 0 for an empty body.
proc::HttpAnswer mcpRequest(const std::string& addr, const std::string& method, std::string_view path,
                            const std::string& body, const std::vector<std::string>& headers) {
  std::string rq =
      method + " " + std::string(path) + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& h : headers) rq += h + "\r\n";
  rq +=
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

TEST(MCPOrigin, LoopbackOrigins) {
  struct Row {
    std::string_view origin;
    bool loopback;
  };
  for (const Row& r : std::vector<Row>{{"http://localhost:3000", true},
                                       {"http://127.0.0.1", true},
                                       {"https://127.10.0.3:8443", true},
                                       {"http://[::1]:80", true},
                                       {"HTTP://LOCALHOST", true},
                                       {"http://127.0.0.1.evil.test", false},
                                       {"http://evil.test", false},
                                       {"http://127.1", false},
                                       {"http://localhost/path", false},
                                       {"http://user@localhost", false},
                                       {"file://localhost", false},
                                       {"null", false}}) {
    EXPECT_EQ(base::IsLoopbackOrigin(r.origin), r.loopback) << r.origin;
  }
}

TEST(MCPProcess, EndpointAndActionsOverRawHTTP) {
  // Declared before the process so that it is destroyed after it; the adapter uses this directory
  // as its runtime directory while it runs.
  base::testkit::TempDir dir{"mcp-process"};
  auto started = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", dir.path().string()}});
  // The result is dereferenced right below, so a failed start has to end the test here.
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const std::string addr = (*started)->http_addr;
  // Must match the token given to the process in its environment, or each request that carries it
  // would get 401.
  const std::string tok = "X-Vesk-Token: tok";
  // One answer serves all bodies that cannot be taken as a single request. Its id is null even
  // when the body held one, as in the row with a numeric method and id 1.
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse_error"}})"
      "\n";
  // Headers are listed per row in full, the token included, so a row can leave the token out.
  struct Row {
    std::string name, method, body;
    std::vector<std::string> headers;
    int status;
    std::string answer;
  };
  // A JSON-RPC error about a decoded request still travels with HTTP 200; 400 is kept for bodies
  // that are not accepted as a request. A missing id gives 202 and no body, and so does a
  // "notifications/" method with id 3, while an explicit null id is answered. In the oversized row
  // 262144 letters already make 256 KiB, so the JSON around them goes over it. The unknown tool
  // comes back as a result with isError, unlike bad parameters, which give an error member.
  const std::vector<Row> rows = {
      {"null id",
       "POST",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":null,"result":{}})"
       "\n"},
      {"string id",
       "POST",
       R"({"jsonrpc":"2.0","id":"a-1","method":" ping "})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"
       "\n"},
      {"number id as sent",
       "POST",
       R"({"jsonrpc":"2.0","id":12.50,"method":"ping"})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":12.50,"result":{}})"
       "\n"},
      {"letter case is another method",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"PING"})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method_not_found:PING"}})"
       "\n"},
      {"initialize",
       "POST",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x"}})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2025-03-26","serverInfo":{"name":"lunari-software-robot-mcp-server","version":"1.0.0"}}})"
       "\n"},
      {"notification without id",
       "POST",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
       {tok},
       202,
       ""},
      {"notification with id",
       "POST",
       R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
       {tok},
       202,
       ""},
      {"batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {tok}, 400, parse_error},
      {"not json", "POST", "{oops", {tok}, 400, parse_error},
      {"wrong member type", "POST", R"({"jsonrpc":"2.0","id":1,"method":5})", {tok}, 400, parse_error},
      {"over 256 KiB",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" + std::string(262144, 'a') + "\"}",
       {tok},
       400,
       parse_error},
      {"tools/list, params not JSON",
       "POST",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":"x"})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":2,"result":{"gated_candidate_count":0,"tools":[]}})"
       "\n"},
      {"tools/call with bad params",
       "POST",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":7}})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid_params"}})"
       "\n"},
      {"failed call without a result object",
       "POST",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x","arguments":{"__confirmed_write":true}}})",
       {tok},
       200,
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"mcp_tool_not_found:x","type":"text"}],"isError":true}})"
       "\n"},
      {"no token",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {},
       401,
       R"({"code":401,"msg":"desktop_token_invalid"})"
       "\n"},
      {"token before method",
       "PUT",
       "",
       {},
       401,
       R"({"code":401,"msg":"desktop_token_invalid"})"
       "\n"},
      {"other method",
       "PUT",
       "",
       {tok},
       405,
       R"({"code":405,"msg":"method_not_allowed"})"
       "\n"},
      {"foreign origin POST",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {tok, "Origin: http://evil.test"},
       403,
       R"({"code":403,"msg":"mcp_origin_forbidden"})"
       "\n"},
      {"foreign origin GET",
       "GET",
       "",
       {tok, "Origin: https://127.0.0.1.evil.test"},
       403,
       R"({"code":403,"msg":"mcp_origin_forbidden"})"
       "\n"},
      {"loopback origin",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       {tok, "Origin: http://localhost:5173"},
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"event stream GET",
       "GET",
       "",
       {tok, "Accept: text/event-stream"},
       405,
       R"({"code":405,"msg":"method_not_allowed"})"
       "\n"},
      {"summary GET",
       "GET",
       "",
       {tok, "Accept: application/json, text/event-stream"},
       200,
       R"({"code":0,"data":{"gated_candidate_count":0,"protocol_version":"2025-03-26","server_name":"lunari-software-robot-mcp-server","server_version":"1.0.0","tool_count":0,"tools":[]},"msg":"ok"})"
       "\n"},
  };
  // The rows share one running process in which no robot is installed, so the listings are
  // expected to be empty with a gated count of 0.
  for (const auto& r : rows) {
    auto a = mcpRequest(addr, r.method, kMCPPath, r.body, r.headers);
    // The body is added to the message because a wrong status is usually explained by the error
    // text that came with it.
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    // Bytes are compared, not parsed values. This is what proves that the id 12.50 comes back as
    // sent and not as 12.5, and it covers the closing newline too.
    EXPECT_EQ(a.body, r.answer) << r.name;
  }

  // Has no method or headers, since these requests are all POSTs with a valid token and differ
  // only in the body.
  struct ActionRow {
    std::string name, body;
    int status;
    std::string answer;
  };
  // The same calls wrapped as run/grant actions follow other rules. A request without an id is
  // answered with a null id, even for a notification, because an action must return something. An
  // unknown method stays inside "data" under code 0 and HTTP 200, but an undecodable request gives
  // 400 with code 4001, and an unknown tool gives 409 with code 4095. The padded " mcp_rpc " shows
  // that the action name is trimmed.
  const std::vector<ActionRow> actions = {
      {"mcp_rpc", R"({"action":"mcp_rpc","parameters":{"jsonrpc":"2.0","id":"r","method":"ping"}})", 200,
       R"({"code":0,"data":{"id":"r","jsonrpc":"2.0","result":{}},"msg":"ok"})"},
      {"mcp_rpc without id is answered", R"({"action":"mcp_rpc","parameters":{"method":"notifications/x"}})",
       200, R"({"code":0,"data":{"id":null,"jsonrpc":"2.0","result":{}},"msg":"ok"})"},
      {"mcp_rpc without parameters", R"({"action":" mcp_rpc "})", 200,
       R"({"code":0,"data":{"error":{"code":-32601,"message":"method_not_found:"},"id":null,"jsonrpc":"2.0"},"msg":"ok"})"},
      {"mcp_rpc undecodable", R"({"action":"mcp_rpc","parameters":{"method":["ping"]}})", 400,
       R"({"code":4001,"msg":"mcp_rpc_request_invalid"})"},
      {"mcp_tools_list", R"({"action":"mcp_tools_list"})", 200,
       R"({"code":0,"data":{"endpoint":"/orvanta/v1/software-robot/mcp","gated_candidate_count":0,"protocol_version":"2025-03-26","server_name":"lunari-software-robot-mcp-server","server_version":"1.0.0","tool_count":0,"tools":[]},"msg":"ok"})"},
      {"mcp_tools_call", R"({"action":"mcp_tools_call","robot_id":"x"})", 409,
       R"({"code":4095,"data":null,"msg":"mcp_tool_not_found:x"})"},
  };
  for (const auto& r : actions) {
    // Goes to the run/grant path of the same process, not to the MCP endpoint used by the rows
    // above.
    auto a = mcpRequest(addr, "POST", kRunGrantPath, r.body, {tok});
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    auto got = json::Read(a.body);
    auto want = json::Read(r.answer);
    // Both texts must parse before they are dereferenced. This also catches a typing slip in an
    // expected answer, which would otherwise look like a server error.
    ASSERT_TRUE(got && want) << r.name << ": " << a.body;
    // Parsed values are compared here, so whitespace such as a closing newline does not matter, in
    // contrast to the byte comparison for the endpoint.
    EXPECT_TRUE(*got == *want) << r.name << ": " << a.body;
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
