// The MCP endpoint of the adapter binary over raw HTTP: the protocol-version header and
// bodies over the admission cap, each sent whole before the answer is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

using testing::AdapterProcess;
using testing::RawHttp;

constexpr const char* kToken = "mcp-token";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string Post(const std::string& addr, const std::string& body, const std::vector<std::string>& headers) {
  std::string rq =
      "POST /mcp HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\nX-Vesk-Token: " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) rq += h + "\r\n";
  return rq + "\r\n" + body;
}

TEST(McpHttpProcess, ProtocolVersionHeader) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n";
  const std::string refused = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})"
                              "\n";
  const std::vector<Case> cases = {
      {"no_header", {}, 200, pong},
      {"known", {"MCP-Protocol-Version: 2025-06-18"}, 200, pong},
      {"oldest_known", {"mcp-protocol-version: 2024-11-05"}, 200, pong},
      {"blank", {"MCP-Protocol-Version:  "}, 200, pong},
      {"unknown", {"MCP-Protocol-Version: 1999-01-01"}, 400, refused},
      {"future", {"MCP-Protocol-Version: 2099-01-01"}, 400, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = RawHttp(addr, Post(addr, kPing, c.headers));
    EXPECT_EQ(rs.status, c.status) << rs.raw;
    EXPECT_EQ(rs.body, c.body);
    EXPECT_EQ(rs.Header("Content-Type"), "application/json");
  }
  // The token still comes first.
  std::string wrong = Post(addr, kPing, {"MCP-Protocol-Version: 1999-01-01"});
  wrong.replace(wrong.find(kToken), std::string(kToken).size(), "nope");
  EXPECT_EQ(RawHttp(addr, wrong).status, 401);
}

TEST(McpHttpProcess, BodiesOverTheCapAreAnsweredByTheirShape) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  const std::string pad(9u << 20, ' ');  // over the 8 MiB the endpoint takes
  struct Case {
    const char* name;
    std::string body;
    int code;
  };
  const std::vector<Case> cases = {
      {"batch", "[" + pad + kPing + "]", -32600},
      {"batch_after_blanks", " \r\n\t[" + pad + "]", -32600},
      {"single", std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")") + pad + "\"}", -32700},
      {"blanks_only", pad, -32700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = RawHttp(addr, Post(addr, c.body, {}));
    EXPECT_EQ(rs.status, 400) << rs.raw.substr(0, 200);
    EXPECT_EQ(rs.body, R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(c.code) + R"(,"message":")" +
                           (c.code == -32600 ? "Invalid Request" : "Parse error") + "\"}}\n");
    EXPECT_EQ(rs.Header("Connection"), "close");
  }
}

}  // namespace
}  // namespace veskcore::adapter
