// What one request's body costs the adapter, whatever its shape: at most eight times its
// bytes and 64 MiB more at the process's peak (VmHWM) while it is received and handled,
// on each listener that reads a peer's JSON. A body of many small values is refused
// before its value is built; any other is answered as before, and the process goes on.
// Through the real tessiadapter over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/string_member.h"
#include "base/json/writer.h"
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
  std::printf("[ peak     ] %ld MiB, bound %ld MiB\n", growth / 1024, BoundKiB(bytes) / 1024);
  std::fflush(stdout);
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
      // About five times its bytes once read: under the limit, and the echo takes it over.
      {"many small keys", [] { return EchoOfSmallKeys(kInvokeBytes); }, true},
      {"long strings", [] { return EchoOfItems("\"" + std::string(4096, 's') + "\"", kInvokeBytes); }, true},
      {"deep nesting", [] { return EchoOfItems(Deep(500), kInvokeBytes); }, false},
      {"strings of 56 bytes", [] { return EchoOfItems("\"" + std::string(56, 'n') + "\"", kInvokeBytes); },
       true},
      // Records of short fields, six times their bytes: about the densest text under the
      // limit, so the dispatch runs and its answer holds the whole of it.
      {"records near the limit",
       [] { return EchoOfItems(R"({"sku":"A-100","qty":3,"price":9.99})", kInvokeBytes); }, true},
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
    // Compared as written (keys sorted): comparing objects of millions of members finds
    // each member by name.
    EXPECT_TRUE(*json::Write(json::Value(*echoed)) ==
                *json::Write(json::Value(*sent->AsObject().FindObject("arguments"))))
        << "the echo differs from what was sent";
  }
}

// Items of the two kinds of ordinary data: records whose values are strings of some
// length (about three times their bytes once read), and records of short fields (about
// six times, most of it the places of the values).
constexpr std::string_view kOrdinaryItem =
    R"({"id":"c7f1d2a0-3b4c-4d5e-8f90-a1b2c3d4e5f6","name":"Customer name","email":"someone@example.com",)"
    R"("amount":1234.56,"active":true,"note":"a short note about the record"})";
constexpr std::string_view kShortFieldsItem = R"({"sku":"A-100","qty":3,"price":9.99})";

// The tools of these bodies: one that answers with a copy of all its arguments, and one
// that answers a few fields whatever it is given (as most tools answer small).
constexpr std::string_view kEcho = "desktop.echo";
constexpr std::string_view kHealth = "desktop.system.health";

// A dispatch of `tool` of about `bytes` whose arguments' "data" is a list of `item`s;
// `fields` (each with its comma) come before the arguments.
std::string DispatchOf(std::string_view tool, std::string_view fields, std::string_view item,
                       std::size_t bytes) {
  const std::string head =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","tenant_id":1,"task_id":"mem-1",)"
      R"("domain_code":"desktop.local","task_code":")" +
      std::string(tool) + R"(","tool_name":")" + std::string(tool) + R"(","executor_type":"local_desktop",)" +
      std::string(fields) + R"("arguments":{"data":[)";
  return Filled(head, item, "]}}", bytes);
}

// A member of a tool result (or of the object holding it under "result") written in the
// record form: the echo's "arguments", the health tool's "status".
std::string ResultMember(const json::Object* holder, std::string_view name) {
  const json::Object* tool_result = holder ? holder->FindObject("result") : nullptr;
  const json::Object* result = tool_result ? tool_result->FindObject("result") : nullptr;
  const json::Value* member = result ? result->Find(name) : nullptr;
  if (!member) return "none";
  auto text = json::Write(*member);
  return text ? *text : "unwritable";
}

// What the tool answers in its result for these arguments: the echo the arguments
// themselves, the health tool "ok".
std::string WantedMember(std::string_view tool, const json::Object* arguments) {
  if (tool == kHealth) return "\"ok\"";
  auto text =
      arguments ? json::Write(json::Value(*arguments)) : base::Result<std::string>(base::Fail("none"));
  return text ? *text : "no arguments";
}

// The object holding `value` as its "result", as the invoke route's data holds a result.
json::Object Holding(const json::Value* value) {
  json::Object holder;
  if (value) holder.AppendUnique("result", *value);
  return holder;
}

// Whether two texts of megabytes are the same, told by their sizes and starts.
::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes: " << Head(got) << "\nwant " << want.size() << " bytes: " << Head(want);
}

std::string JobFile(const AdapterProcess& p, std::string_view job_id) {
  return p.runtime_dir + "/data/background_jobs/" + base::Sha256Hex(job_id) + ".json";
}

// Waits (bounded) until the job's file says it has ended; its status line then.
std::string AwaitJobEnd(const AdapterProcess& p, std::string_view job_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(JobFile(p, job_id));
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    for (const char* ended : {"\"status\": \"succeeded\"", "\"status\": \"failed\""}) {
      if (head.find(ended) != std::string::npos) return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "not ended";
}

// Ordinary bodies up to the body caps are read and answered as they always were, on
// every way a dispatch comes in, each within the bound: the value limit refuses what no
// handling can hold, not these. The echo takes its arguments over on each of them (a
// job's file still writes them in its dispatch), so the answer holds them once.
TEST_F(BodyMemoryProcess, AnswersOrdinaryBodiesNearTheCapsWithinTheBound) {
  constexpr std::size_t kNearCap = 30 * kMiB;
  constexpr std::size_t kMcpNearCap = kRouteBytes - 4096;
  enum class Route { kInvoke, kBackground, kIdempotent, kSocket, kMcp };
  struct Case {
    std::string name;
    Route route;
    std::string_view tool;
    std::string_view item;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"invoke, echo of records of strings", Route::kInvoke, kEcho, kOrdinaryItem, kNearCap},
      {"invoke, echo of records of short fields", Route::kInvoke, kEcho, kShortFieldsItem, kNearCap},
      {"background, echo of records of strings", Route::kBackground, kEcho, kOrdinaryItem, kNearCap},
      {"background, echo of records of short fields", Route::kBackground, kEcho, kShortFieldsItem, kNearCap},
      {"idempotency key, echo of records of strings", Route::kIdempotent, kEcho, kOrdinaryItem, kNearCap},
      {"idempotency key, echo of records of short fields", Route::kIdempotent, kEcho, kShortFieldsItem,
       kNearCap},
      {"socket, echo of records of strings", Route::kSocket, kEcho, kOrdinaryItem, kNearCap},
      {"socket, echo of records of short fields", Route::kSocket, kEcho, kShortFieldsItem, kNearCap},
      {"mcp, echo of records of strings", Route::kMcp, kEcho, kOrdinaryItem, kMcpNearCap},
      {"mcp, echo of records of short fields", Route::kMcp, kEcho, kShortFieldsItem, kMcpNearCap},
  };
  // One case to its end; a failed assertion ends that case alone.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto p = StartAdapter();
    ASSERT_TRUE(p);
    std::string body;
    switch (c.route) {
      case Route::kInvoke:
      case Route::kSocket:
        body = DispatchOf(c.tool, "", c.item, c.bytes);
        break;
      case Route::kBackground:
        body = DispatchOf(c.tool, R"("invocation_policy":{"background":true},)", c.item, c.bytes);
        break;
      case Route::kIdempotent:
        body = DispatchOf(c.tool, R"("idempotency_key":"mem-key-1",)", c.item, c.bytes);
        break;
      case Route::kMcp:
        body = Filled(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
            R"({"tool_name":")" +
                std::string(c.tool) +
                R"(","executor_type":"local_desktop","background":false,"arguments":{"data":[)",
            c.item, "]}}}}", c.bytes);
        break;
    }
    const std::string member = c.tool == kEcho ? "arguments" : "status";
    std::string want, sent_arguments;
    {
      auto sent = json::Read(body);
      ASSERT_TRUE(sent && sent->IsObject());
      const json::Object* d = &sent->AsObject();
      if (c.route == Route::kMcp) d = d->FindObject("params")->FindObject("arguments");
      want = WantedMember(c.tool, d->FindObject("arguments"));
      sent_arguments = WantedMember(kEcho, d->FindObject("arguments"));
    }
    auto measured = [&](auto&& send) {
      const long growth = testing::PeakGrowthKiB(p->pid(), send);
      RecordProperty(c.name, std::to_string(growth / 1024) + " MiB");
      std::printf("[ peak     ] %s: %ld MiB, bound %ld MiB\n", c.name.c_str(), growth / 1024,
                  BoundKiB(body.size()) / 1024);
      ASSERT_GE(growth, 0) << "no VmHWM for the adapter";
      EXPECT_LE(growth, BoundKiB(body.size()))
          << "peak grew by " << growth / 1024 << " MiB for a body of " << body.size() / kMiB << " MiB";
    };
    switch (c.route) {
      case Route::kInvoke: {
        testing::HttpAnswer a;
        measured([&] { a = Post(*p, "/orvanta/v1/skills/invoke", body); });
        ASSERT_EQ(a.status, 200) << Head(a.raw);
        auto v = json::Read(a.body);
        ASSERT_TRUE(v && v->IsObject()) << Head(a.body);
        EXPECT_EQ(json::TrimmedString(v->AsObject(), "msg"), "ok");
        const json::Object holder = Holding(v->AsObject().Find("data"));
        EXPECT_TRUE(SameText(ResultMember(&holder, member), want));
        break;
      }
      case Route::kIdempotent: {
        // The first run stores its record; the second is answered from it.
        testing::HttpAnswer first, replay;
        measured([&] { first = Post(*p, "/orvanta/v1/skills/invoke", body); });
        measured([&] { replay = Post(*p, "/orvanta/v1/skills/invoke", body); });
        ASSERT_EQ(first.status, 200) << Head(first.raw);
        ASSERT_EQ(replay.status, 200) << Head(replay.raw);
        auto v = json::Read(first.body);
        auto r = json::Read(replay.body);
        ASSERT_TRUE(v && v->IsObject() && r && r->IsObject()) << Head(replay.body);
        EXPECT_EQ(json::TrimmedString(v->AsObject(), "msg"), "ok");
        EXPECT_EQ(json::TrimmedString(r->AsObject(), "msg"), "idempotent_replay");
        const json::Object holder = Holding(v->AsObject().Find("data"));
        EXPECT_TRUE(SameText(ResultMember(&holder, member), want));
        EXPECT_TRUE(*json::Write(*v->AsObject().Find("data")) == *json::Write(*r->AsObject().Find("data")));
        break;
      }
      case Route::kBackground: {
        // Submission, the run and the job's last save, all within the bound.
        testing::HttpAnswer a;
        std::string ended;
        measured([&] {
          a = Post(*p, "/orvanta/v1/skills/invoke", body);
          ended = AwaitJobEnd(*p, "mem-1");
        });
        ASSERT_EQ(a.status, 202) << Head(a.raw);
        EXPECT_NE(a.body.find("\"msg\":\"accepted\""), std::string::npos) << Head(a.body);
        ASSERT_EQ(ended, "\"status\": \"succeeded\"");
        auto file = base::ReadFile(JobFile(*p, "mem-1"));
        ASSERT_TRUE(file);
        auto job = json::Read(*file);
        ASSERT_TRUE(job && job->IsObject());
        EXPECT_TRUE(SameText(ResultMember(&job->AsObject(), member), want));
        // Its dispatch keeps the arguments, whether the run took them over or not.
        const json::Object* dispatch = job->AsObject().FindObject("dispatch");
        const json::Object* kept = dispatch ? dispatch->FindObject("arguments") : nullptr;
        EXPECT_TRUE(SameText(kept ? *json::Write(json::Value(*kept)) : "none", sent_arguments));
        break;
      }
      case Route::kSocket: {
        std::string reply;
        const std::string frame = R"({"cmd":"run_dispatch","dispatch":)" + body + "}";
        measured([&] { reply = Frame(*p, frame); });
        auto v = json::Read(reply);
        ASSERT_TRUE(v && v->IsObject()) << Head(reply);
        EXPECT_EQ(json::TrimmedString(v->AsObject(), "status"), "success") << Head(reply);
        const json::Object holder = Holding(v->AsObject().Find("payload"));
        EXPECT_TRUE(SameText(ResultMember(&holder, member), want));
        break;
      }
      case Route::kMcp: {
        testing::HttpAnswer a;
        measured([&] { a = Post(*p, "/mcp", body); });
        ASSERT_EQ(a.status, 200) << Head(a.raw);
        auto v = json::Read(a.body);
        ASSERT_TRUE(v && v->IsObject()) << Head(a.body);
        const json::Object* result = v->AsObject().FindObject("result");
        ASSERT_TRUE(result) << Head(a.body);
        EXPECT_EQ(result->Find("isError")->AsBool(), false) << Head(a.body);
        const json::Object* structured = result->FindObject("structuredContent");
        ASSERT_TRUE(structured);
        EXPECT_EQ(json::TrimmedString(*structured, "status"), "success");
        const json::Object holder = Holding(result->Find("structuredContent"));
        EXPECT_TRUE(SameText(ResultMember(&holder, member), want));
        break;
      }
    }
    EXPECT_EQ(testing::Http(p->http_addr, "GET", "/orvanta/v1/ready").status, 200) << p->Log();
  };
  for (const auto& c : cases) run(c);
}

}  // namespace body_memory
}  // namespace
}  // namespace veskcore::adapter
