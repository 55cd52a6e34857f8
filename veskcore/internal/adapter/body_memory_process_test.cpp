// What one request's body costs the adapter, whatever its shape: at most eight times its
// bytes and 64 MiB more at the process's peak (VmHWM) while it is received and handled,
// on each listener that reads a peer's JSON. A body of many small values is refused
// before its value is built; any other is answered as before, and the process goes on.
// Through the real tessiadapter over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/string_member.h"
#include "base/testkit/small_stack.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace veskcore::adapter {
namespace {
namespace body_memory {

namespace json = base::json;
using testing::AdapterProcess;

constexpr const char* kToken = "t0k";
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kInvokeBytes = 31 * kMiB;  // under the 32 MiB caps of invoke and the socket
constexpr std::size_t kRouteBytes = 4 * kMiB;    // the cap of /mcp's reading and of the other routes

// The start of an answer, for comparisons and failure messages (answers may be megabytes).
std::string Head(const std::string& text) { return text.substr(0, 300); }

// The bound every request is held to.
long BoundKiB(std::size_t bytes) { return static_cast<long>((8 * bytes + 64 * kMiB) / 1024); }

// `prefix`, items separated by commas until the whole text is about `bytes` long, `suffix`.
std::string Filled(std::string_view prefix, std::string_view item, std::string_view suffix,
                   std::size_t bytes) {
  std::string out(prefix);
  out.reserve(bytes);
  const std::size_t end = bytes - suffix.size();
  for (bool first = true; out.size() + item.size() + 1 <= end; first = false) {
    if (!first) out.push_back(',');
    out.append(item);
  }
  out.append(suffix);
  return out;
}

// A desktop.echo dispatch up to its arguments' "data", which the caller's text follows
// (and "}}" closes).
constexpr std::string_view kEchoHead =
    R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","tenant_id":1,"task_id":"mem-1",)"
    R"("domain_code":"desktop.local","task_code":"desktop.echo","tool_name":"desktop.echo",)"
    R"("executor_type":"local_desktop","arguments":{"data":)";

// An echo dispatch of `bytes` whose data is a list of `item`s.
std::string EchoOfItems(std::string_view item, std::size_t bytes) {
  return Filled(std::string(kEchoHead) + "[", item, "]}}", bytes);
}

// An echo dispatch of about `bytes` whose data is one object of many small keys.
std::string EchoOfSmallKeys(std::size_t bytes) {
  std::string out = std::string(kEchoHead) + "{";
  out.reserve(bytes);
  char member[32];
  for (unsigned i = 0; out.size() + 16 < bytes; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%07x\":0", i ? "," : "", i);
    out += member;
  }
  return out + "}}}";
}

std::string Deep(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

testing::HttpAnswer Post(const AdapterProcess& p, const std::string& path, const std::string& body) {
  return testing::RawHttp(p.http_addr, "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: " + kToken +
                                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                           body);
}

// One framed request over the socket; the reply's body, empty when none came.
std::string Frame(const AdapterProcess& p, const std::string& body) {
  int fd = testing::ConnectTCP(p.socket_addr);
  if (fd < 0) return {};
  testing::SendAll(fd, socketipc::EncodeFrame(socketipc::kDefaultPacketType, body));
  socketipc::FdReader in(fd);
  auto frame = socketipc::DecodeFrame(in);
  ::close(fd);
  return frame ? frame->payload : std::string();
}

// A fresh adapter for each body, so that its peak starts from a process that has held
// nothing else.
std::unique_ptr<AdapterProcess> StartAdapter() {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// Sends the body through `send` and checks the peak against the bound and that the
// process still answers afterwards.
template <class Send>
void ExpectWithinBound(AdapterProcess& p, std::size_t bytes, Send&& send) {
  const long growth = testing::PeakGrowthKiB(p.pid(), send);
  ASSERT_GE(growth, 0) << "no VmHWM for the adapter";
  EXPECT_LE(growth, BoundKiB(bytes)) << "peak grew by " << growth / 1024 << " MiB for a body of "
                                     << bytes / kMiB << " MiB";
  EXPECT_EQ(testing::Http(p.http_addr, "GET", "/orvanta/v1/ready").status, 200) << p.Log();
}

class BodyMemoryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers' own allocators keep freed blocks and shadow memory resident.
    if (base::testkit::kSanitizedBuild)
      GTEST_SKIP() << "peak memory is not the process's own under sanitizers";
  }
};

TEST_F(BodyMemoryProcess, InvokeRefusesEmptyObjectsWithinTheBound) {
  auto p = StartAdapter();
  ASSERT_TRUE(p);
  const std::string body = EchoOfItems("{}", kInvokeBytes);
  testing::HttpAnswer a;
  ExpectWithinBound(*p, body.size(), [&] { a = Post(*p, "/orvanta/v1/skills/invoke", body); });
  EXPECT_EQ(a.status, 400) << Head(a.raw);
  EXPECT_EQ(Head(a.body), "{\"code\":400,\"msg\":\"invalid_json\"}\n");
}

TEST_F(BodyMemoryProcess, SocketRefusesEmptyObjectsWithinTheBound) {
  auto p = StartAdapter();
  ASSERT_TRUE(p);
  const std::string body = Filled(R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{"data":[)", "{}",
                                  "]}}", kInvokeBytes);
  std::string reply;
  ExpectWithinBound(*p, body.size(), [&] { reply = Frame(*p, body); });
  auto v = json::Read(reply);
  ASSERT_TRUE(v && v->IsObject()) << Head(reply);
  EXPECT_EQ(json::TrimmedString(v->AsObject(), "cmd"), "invalid_json");
  EXPECT_EQ(json::TrimmedString(v->AsObject(), "status"), "failed");
  EXPECT_TRUE(json::TrimmedString(v->AsObject(), "message").starts_with("json_too_large")) << Head(reply);
}

TEST_F(BodyMemoryProcess, McpRefusesEmptyObjectsWithinTheBound) {
  auto p = StartAdapter();
  ASSERT_TRUE(p);
  const std::string body = Filled(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
      R"({"tool_name":"desktop.echo","executor_type":"local_desktop","background":false,"arguments":{"data":[)",
      "{}", "]}}}}", kRouteBytes);
  testing::HttpAnswer a;
  ExpectWithinBound(*p, body.size(), [&] { a = Post(*p, "/mcp", body); });
  EXPECT_EQ(a.status, 400) << Head(a.raw);
  EXPECT_EQ(Head(a.body), "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
}

TEST_F(BodyMemoryProcess, CapabilityResolveRefusesEmptyObjectsWithinTheBound) {
  auto p = StartAdapter();
  ASSERT_TRUE(p);
  const std::string body = Filled(R"({"application_id":"app","capability_code":"cap","context":{"data":[)",
                                  "{}", "]}}", kRouteBytes);
  testing::HttpAnswer a;
  ExpectWithinBound(*p, body.size(), [&] { a = Post(*p, "/orvanta/v1/capabilities/resolve", body); });
  EXPECT_EQ(a.status, 400) << Head(a.raw);
  EXPECT_EQ(Head(a.body), "{\"code\":400,\"msg\":\"invalid_json\"}\n");
}

TEST_F(BodyMemoryProcess, InvokeHoldsEveryShapeWithinTheBound) {
  struct Case {
    std::string name;
    std::function<std::string()> body;
    bool echoed;  // answered as ever (the dispatch runs), else refused as invalid JSON
  };
  const std::vector<Case> cases = {
      {"empty objects", [] { return EchoOfItems("{}", kInvokeBytes); }, false},
      {"empty arrays", [] { return EchoOfItems("[]", kInvokeBytes); }, false},
      {"many small keys", [] { return EchoOfSmallKeys(kInvokeBytes); }, false},
      {"long strings", [] { return EchoOfItems("\"" + std::string(4096, 's') + "\"", kInvokeBytes); }, true},
      {"deep nesting", [] { return EchoOfItems(Deep(500), kInvokeBytes); }, false},
      // Strings of 56 bytes: about the densest text under the limit, so the dispatch runs
      // and the echo holds a second copy of it.
      {"strings near the limit", [] { return EchoOfItems("\"" + std::string(56, 'n') + "\"", kInvokeBytes); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartAdapter();
    ASSERT_TRUE(p);
    const std::string body = c.body();
    testing::HttpAnswer a;
    ExpectWithinBound(*p, body.size(), [&] { a = Post(*p, "/orvanta/v1/skills/invoke", body); });
    if (!c.echoed) {
      EXPECT_EQ(a.status, 400) << Head(a.raw);
      EXPECT_EQ(Head(a.body), "{\"code\":400,\"msg\":\"invalid_json\"}\n");
      continue;
    }
    ASSERT_EQ(a.status, 200) << Head(a.raw);
    auto v = json::Read(a.body);
    ASSERT_TRUE(v && v->IsObject()) << Head(a.body);
    EXPECT_EQ(v->AsObject().Find("code")->AsNumber().AsInt64(), 0);
    const json::Object* data = v->AsObject().FindObject("data");
    const json::Object* result = data ? data->FindObject("result") : nullptr;
    ASSERT_TRUE(result) << Head(a.body);
    // The whole of the arguments comes back.
    auto sent = json::Read(body);
    ASSERT_TRUE(sent);
    const json::Object* echoed = result->FindObject("arguments");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, *sent->AsObject().FindObject("arguments"));
  }
}

}  // namespace body_memory
}  // namespace
}  // namespace veskcore::adapter
