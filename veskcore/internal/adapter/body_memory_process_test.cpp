// What one request's body costs the adapter, whatever its shape: at most eight times its
// bytes and 64 MiB more at the process's peak (VmHWM) while it is received and handled,
// on every route and listener that reads a peer's JSON. A body whose value would take
// more than the value limit is refused before its value is built, answered as too large
// in the route's own form; any other is answered as before, and the process goes on.
// Every figure is measured in a process that has held nothing before it, so that no
// memory of an earlier request, still resident or given back, enters the peak. Through
// the real tessiadapter over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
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
// The longest one read of an answer may wait: handling 30 MiB takes seconds, and many
// times that on a machine whose every core is busy.
constexpr std::chrono::seconds kAnswerWait{600};

// The answers to a body over the value limit, in each route's form.
constexpr std::string_view kEnvelopeTooLarge = "{\"code\":413,\"msg\":\"json_too_large\"}\n";
constexpr std::string_view kMcpTooLarge =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"json_too_large\"}}\n";
constexpr std::string_view kNativeTooLarge = "{\"error_code\":\"json_too_large\"}\n";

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

testing::HttpAnswer Send(const AdapterProcess& p, std::string_view method, const std::string& path,
                         const std::string& body) {
  return testing::RawHttp(
      p.http_addr,
      std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: " + kToken +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body,
      kAnswerWait);
}

testing::HttpAnswer Post(const AdapterProcess& p, const std::string& path, const std::string& body) {
  return Send(p, "POST", path, body);
}

// One framed request over the socket; the reply's body, empty when none came. The frame
// is made before the connect: the socket wants the whole request within its time limit.
std::string Frame(const AdapterProcess& p, const std::string& body) {
  const std::string request = socketipc::EncodeFrame(socketipc::kDefaultPacketType, body);
  int fd = testing::ConnectTCP(p.socket_addr, kAnswerWait);
  if (fd < 0) return {};
  testing::SendAll(fd, request);
  socketipc::FdReader in(fd);
  auto frame = socketipc::DecodeFrame(in);
  ::close(fd);
  return frame ? frame->payload : std::string();
}

// A fresh adapter for each body, so that its peak starts from a process that has held
// nothing else. The identity binds the workflow and recording routes; the cloud is a port
// nothing listens on.
std::unique_ptr<AdapterProcess> StartAdapter(AdapterProcess::Env env = {}) {
  env.emplace("TESSI_DESKTOP_TOKEN", kToken);
  env.emplace("TESSI_DESKTOP_ENTERPRISE_CODE", "ent");
  env.emplace("TESSI_DESKTOP_USER_ID", "u1");
  env.emplace("TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://127.0.0.1:1");
  auto p = AdapterProcess::Start(std::move(env));
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// How far the adapter's peak rose while `send` ran, in KiB, printed with the bound and
// checked against it; -1 when /proc does not tell.
template <class Send>
long MeasuredWithinBound(AdapterProcess& p, std::string_view what, std::size_t bytes, Send&& send) {
  const long growth = testing::PeakGrowthKiB(p.pid(), send);
  std::printf("[ peak     ] %.*s: %ld MiB, bound %ld MiB\n", static_cast<int>(what.size()), what.data(),
              growth / 1024, BoundKiB(bytes) / 1024);
  std::fflush(stdout);
  EXPECT_GE(growth, 0) << what << ": no VmHWM for the adapter";
  EXPECT_LE(growth, BoundKiB(bytes)) << what << ": peak grew by " << growth / 1024 << " MiB for a body of "
                                     << bytes / 1024 << " KiB (bound " << BoundKiB(bytes) / 1024 << " MiB)";
  return growth;
}

// Sends the body through `send` and checks the peak against the bound and that the
// process still answers afterwards.
template <class Send>
void ExpectWithinBound(AdapterProcess& p, std::string_view what, std::size_t bytes, Send&& send) {
  MeasuredWithinBound(p, what, bytes, send);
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
  ExpectWithinBound(*p, "invoke, empty objects", body.size(),
                    [&] { a = Post(*p, "/orvanta/v1/skills/invoke", body); });
  EXPECT_EQ(a.status, 413) << Head(a.raw);
  EXPECT_EQ(Head(a.body), kEnvelopeTooLarge);
}

TEST_F(BodyMemoryProcess, SocketRefusesEmptyObjectsWithinTheBound) {
  auto p = StartAdapter();
  ASSERT_TRUE(p);
  const std::string body = Filled(R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{"data":[)", "{}",
                                  "]}}", kInvokeBytes);
  std::string reply;
  ExpectWithinBound(*p, "socket, empty objects", body.size(), [&] { reply = Frame(*p, body); });
  auto v = json::Read(reply);
  ASSERT_TRUE(v && v->IsObject()) << Head(reply);
  EXPECT_EQ(json::TrimmedString(v->AsObject(), "cmd"), "invalid_json");
  EXPECT_EQ(json::TrimmedString(v->AsObject(), "status"), "failed");
  EXPECT_TRUE(json::TrimmedString(v->AsObject(), "message").starts_with("json_too_large")) << Head(reply);
}

TEST_F(BodyMemoryProcess, InvokeHoldsEveryShapeWithinTheBound) {
  struct Case {
    std::string name;
    std::function<std::string()> body;
    bool echoed;  // answered as ever (the dispatch runs), else refused as too large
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
      // Short numbers take ten times their text: under 4 MiB they are read and echoed,
      // past it they meet the limit on a route whose cap is 32 MiB, and are told so.
      {"short numbers, 3 MiB", [] { return EchoOfItems("255", 3 * kMiB); }, true},
      {"short numbers, 5 MiB", [] { return EchoOfItems("255", 5 * kMiB); }, false},
      {"halves, 5 MiB", [] { return EchoOfItems("0.5", 5 * kMiB); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartAdapter();
    ASSERT_TRUE(p);
    const std::string body = c.body();
    testing::HttpAnswer a;
    ExpectWithinBound(*p, "invoke, " + c.name, body.size(),
                      [&] { a = Post(*p, "/orvanta/v1/skills/invoke", body); });
    if (!c.echoed) {
      EXPECT_EQ(a.status, 413) << Head(a.raw);
      EXPECT_EQ(Head(a.body), kEnvelopeTooLarge);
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

// A route that reads a JSON body, and the form it answers a body over the value limit in.
enum class Form { kEnvelope, kMcp, kNative };
struct BodyRoute {
  std::string_view name;
  std::string_view method;
  std::string path;
  std::size_t cap;  // the largest body it takes
  Form form = Form::kEnvelope;
};

std::string_view TooLargeAnswer(Form f) {
  return f == Form::kMcp ? kMcpTooLarge : f == Form::kNative ? kNativeTooLarge : kEnvelopeTooLarge;
}

// The text around a shape for a route: the echo's arguments on invoke and /mcp (so that a
// body under the limit runs), a member of an object elsewhere.
struct Wrapping {
  std::string head, tail;
};
Wrapping WrappingFor(const BodyRoute& r) {
  if (r.path == "/orvanta/v1/skills/invoke") return {std::string(kEchoHead), "}}"};
  if (r.path == "/mcp") {
    return {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
        R"({"tool_name":"desktop.echo","executor_type":"local_desktop","background":false,"arguments":{"data":)",
        "}}}}"};
  }
  return {R"({"data":)", "}"};
}

// The shapes of text whose values are small: all but the many small keys (about five
// times their bytes) meet the limit at 4 MiB.
struct BodyShape {
  std::string_view name;
  std::string_view item;  // a list of these; empty: an object of many small keys
};
constexpr BodyShape kHeavyShapes[] = {
    {"empty objects", "{}"},
    {"nested single items", "[[[[0]]]]"},
    {"short numbers", "7"},
    {"many small keys", ""},
};

std::string ShapedBody(const Wrapping& w, const BodyShape& shape, std::size_t bytes) {
  if (!shape.item.empty()) return Filled(w.head + "[", shape.item, "]" + w.tail, bytes);
  std::string out = w.head + "{";
  out.reserve(bytes);
  char member[32];
  for (unsigned i = 0; out.size() + 16 + w.tail.size() < bytes; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%07x\":0", i ? "," : "", i);
    out += member;
  }
  return out + "}" + w.tail;
}

// Every route of the table under every shape, each in a fresh adapter: the peak within
// the bound, a body over the value limit (as the library weighs what the route reads of
// it) answered 413 in the route's form and any other not, and the process answering on.
void ExpectRoutesHoldEveryShape(const std::vector<BodyRoute>& routes) {
  struct Row {
    std::string cell;
    long growth_kib;
    long bound_kib;
    int status;
  };
  std::vector<Row> rows;
  for (const BodyRoute& r : routes) {
    for (const BodyShape& shape : kHeavyShapes) {
      const std::string cell = std::string(r.name) + ", " + std::string(shape.name);
      SCOPED_TRACE(cell);
      auto p = StartAdapter();
      ASSERT_TRUE(p);
      const std::string body = ShapedBody(WrappingFor(r), shape, std::min(r.cap, kRouteBytes) - 512);
      const std::string_view read =
          std::string_view(body).substr(0, r.form == Form::kMcp ? kRouteBytes : body.size());
      const bool over = !json::CheckValueLimit(read, json::PeerValueBytes(read.size()));
      testing::HttpAnswer a;
      const long growth =
          MeasuredWithinBound(*p, cell, body.size(), [&] { a = Send(*p, r.method, r.path, body); });
      if (over) {
        EXPECT_EQ(a.status, 413) << Head(a.raw);
        EXPECT_EQ(Head(a.body), TooLargeAnswer(r.form));
      } else {
        EXPECT_NE(a.status, 0) << "no answer";
        EXPECT_NE(a.status, 413) << Head(a.raw);
      }
      EXPECT_EQ(testing::Http(p->http_addr, "GET", "/orvanta/v1/ready").status, 200) << p->Log();
      rows.push_back({cell, growth, BoundKiB(body.size()), a.status});
    }
  }
  std::printf("[ table    ] route, shape: peak growth / bound (answer)\n");
  for (const Row& row : rows) {
    std::printf("[ table    ] %-58s %4ld / %3ld MiB (%d)\n", row.cell.c_str(), row.growth_kib / 1024,
                row.bound_kib / 1024, row.status);
  }
}

// The value limit is set where a body is admitted, so the routes that read one hold a
// body of small values within the bound whatever they do with it.
TEST_F(BodyMemoryProcess, AdapterRoutesHoldEveryShapeWithinTheBound) {
  ExpectRoutesHoldEveryShape({
      {"runtime policy", "POST", "/orvanta/v1/runtime/policy", kRouteBytes},
      {"runtime sync", "POST", "/orvanta/v1/runtime/sync", kRouteBytes},
      {"invoke", "POST", "/orvanta/v1/skills/invoke", kRouteBytes},
      {"mcp", "POST", "/mcp", kRouteBytes, Form::kMcp},
      {"deployment", "POST", "/orvanta/v1/applications/deployment", kRouteBytes},
      {"capability resolve", "POST", "/orvanta/v1/capabilities/resolve", kRouteBytes},
      {"native resource invoke", "POST", "/orvanta/v1/resources/native/invoke", 1 * kMiB, Form::kNative},
  });
}

TEST_F(BodyMemoryProcess, WorkflowRoutesHoldEveryShapeWithinTheBound) {
  ExpectRoutesHoldEveryShape({
      {"instance start", "POST", "/orvanta/v1/workflow/instances", kRouteBytes},
      {"instance control", "POST", "/orvanta/v1/workflow/instances/control", kRouteBytes},
      {"interaction complete", "POST", "/orvanta/v1/workflow/interactions/complete", kRouteBytes},
      {"shot sequence", "POST", "/orvanta/v1/video/production/shot-sequence", kRouteBytes},
      {"local revision preflight", "POST", "/orvanta/v1/workflow/local-revisions/preflight", 128 * 1024},
  });
}

TEST_F(BodyMemoryProcess, ApplicationAndWorkerRoutesHoldEveryShapeWithinTheBound) {
  ExpectRoutesHoldEveryShape({
      {"robot recording start", "POST", "/orvanta/v1/software-robot/recordings/start", kRouteBytes},
      {"robot recording stop", "POST", "/orvanta/v1/software-robot/recordings/stop", kRouteBytes},
      {"robot recording review", "PUT", "/orvanta/v1/software-robot/recordings/review", kRouteBytes},
      {"robot mcp", "POST", "/orvanta/v1/software-robot/mcp", 256 * 1024},
      {"worker connect", "POST", "/orvanta/v1/worker/connect", kRouteBytes},
  });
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
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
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
// job's file still writes them in its dispatch), so the answer holds them once. Each case
// is a test of its own: a loaded machine takes minutes over the ten.
enum class Way { kInvoke, kBackground, kIdempotent, kSocket, kMcp };
struct OrdinaryCase {
  const char* id;  // the test's name
  const char* name;
  Way route;
  std::string_view item;
  std::size_t bytes;
};
constexpr std::size_t kNearCap = 30 * kMiB;
constexpr std::size_t kMcpNearCap = kRouteBytes - 4096;
const OrdinaryCase kOrdinaryCases[] = {
    {"InvokeRecordsOfStrings", "invoke, echo of records of strings", Way::kInvoke, kOrdinaryItem, kNearCap},
    {"InvokeRecordsOfShortFields", "invoke, echo of records of short fields", Way::kInvoke, kShortFieldsItem,
     kNearCap},
    {"BackgroundRecordsOfStrings", "background, echo of records of strings", Way::kBackground, kOrdinaryItem,
     kNearCap},
    {"BackgroundRecordsOfShortFields", "background, echo of records of short fields", Way::kBackground,
     kShortFieldsItem, kNearCap},
    {"IdempotencyKeyRecordsOfStrings", "idempotency key, echo of records of strings", Way::kIdempotent,
     kOrdinaryItem, kNearCap},
    {"IdempotencyKeyRecordsOfShortFields", "idempotency key, echo of records of short fields",
     Way::kIdempotent, kShortFieldsItem, kNearCap},
    {"SocketRecordsOfStrings", "socket, echo of records of strings", Way::kSocket, kOrdinaryItem, kNearCap},
    {"SocketRecordsOfShortFields", "socket, echo of records of short fields", Way::kSocket, kShortFieldsItem,
     kNearCap},
    {"McpRecordsOfStrings", "mcp, echo of records of strings", Way::kMcp, kOrdinaryItem, kMcpNearCap},
    {"McpRecordsOfShortFields", "mcp, echo of records of short fields", Way::kMcp, kShortFieldsItem,
     kMcpNearCap},
};

// The case's words in the test's name (GoogleTest would print the record's bytes).
void PrintTo(const OrdinaryCase& c, std::ostream* os) { *os << c.name; }

class OrdinaryBodies : public BodyMemoryProcess, public ::testing::WithParamInterface<OrdinaryCase> {};

TEST_P(OrdinaryBodies, AnswersNearTheCapsWithinTheBound) {
  const OrdinaryCase& c = GetParam();
  using Route = Way;
  const std::string_view tool = kEcho;
  {
    auto p = StartAdapter();
    ASSERT_TRUE(p);
    std::unique_ptr<AdapterProcess> restarted;
    AdapterProcess* serving = p.get();  // the adapter asked last
    std::string body;
    switch (c.route) {
      case Route::kInvoke:
      case Route::kSocket:
        body = DispatchOf(tool, "", c.item, c.bytes);
        break;
      case Route::kBackground:
        body = DispatchOf(tool, R"("invocation_policy":{"background":true},)", c.item, c.bytes);
        break;
      case Route::kIdempotent:
        body = DispatchOf(tool, R"("idempotency_key":"mem-key-1",)", c.item, c.bytes);
        break;
      case Route::kMcp:
        body = Filled(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
            R"({"tool_name":")" +
                std::string(tool) +
                R"(","executor_type":"local_desktop","background":false,"arguments":{"data":[)",
            c.item, "]}}}}", c.bytes);
        break;
    }
    const std::string member = tool == kEcho ? "arguments" : "status";
    std::string want, sent_arguments;
    {
      auto sent = json::Read(body);
      ASSERT_TRUE(sent && sent->IsObject());
      const json::Object* d = &sent->AsObject();
      if (c.route == Route::kMcp) d = d->FindObject("params")->FindObject("arguments");
      want = WantedMember(tool, d->FindObject("arguments"));
      sent_arguments = WantedMember(kEcho, d->FindObject("arguments"));
    }
    auto measured = [&](auto&& send, std::string_view what = "") {
      const std::string name = std::string(c.name) + std::string(what);
      const long growth = MeasuredWithinBound(*p, name, body.size(), send);
      RecordProperty(name, std::to_string(growth / 1024) + " MiB");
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
        // The first run stores its record; the second is answered from it by an adapter
        // started anew on the same runtime directory, so that the replay's peak is its
        // own: in the first adapter it depended on how much of the first run's memory was
        // still resident, which a loaded machine changes.
        testing::HttpAnswer first, replay;
        measured([&] { first = Post(*p, "/orvanta/v1/skills/invoke", body); }, " (first run)");
        ASSERT_EQ(first.status, 200) << Head(first.raw);
        p->Signal(SIGKILL);
        ASSERT_TRUE(p->WaitExit());
        restarted = StartAdapter({{"TESSI_DESKTOP_RUNTIME_DIR", p->runtime_dir}});
        ASSERT_TRUE(restarted);
        serving = restarted.get();
        const std::string name = std::string(c.name) + " (replay)";
        const long growth = MeasuredWithinBound(*restarted, name, body.size(), [&] {
          replay = Post(*restarted, "/orvanta/v1/skills/invoke", body);
        });
        RecordProperty(name, std::to_string(growth / 1024) + " MiB");
        // Answered from the record's bytes, a replay keeps a margin a busy machine's
        // scatter of the peak cannot eat.
        EXPECT_LE(growth, BoundKiB(body.size()) * 85 / 100) << name << ": " << growth / 1024 << " MiB";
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
    EXPECT_EQ(testing::Http(serving->http_addr, "GET", "/orvanta/v1/ready").status, 200) << serving->Log();
  }
}

INSTANTIATE_TEST_SUITE_P(BodyMemoryProcess, OrdinaryBodies, ::testing::ValuesIn(kOrdinaryCases),
                         [](const ::testing::TestParamInfo<OrdinaryCase>& info) { return info.param.id; });

}  // namespace body_memory
}  // namespace
}  // namespace veskcore::adapter
