// The real tessiadapter binary over real HTTP on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

using testing::AdapterProcess;
using testing::Http;

// Most of these bodies are compared byte for byte, so the key order, the lack of spaces and the
// final newline are part of the contract. An error envelope carries code and msg but no data.
constexpr const char* kReady = "{\"code\":0,\"data\":{\"ready\":true},\"msg\":\"ok\"}\n";
constexpr const char* kTokenInvalid = "{\"code\":401,\"msg\":\"desktop_token_invalid\"}\n";
constexpr const char* kMethodNotAllowed = "{\"code\":405,\"msg\":\"method_not_allowed\"}\n";
constexpr const char* kInvalidJSON = "{\"code\":400,\"msg\":\"invalid_json\"}\n";

// Holds a loopback port so that the adapter cannot bind it.
struct HeldPort {
  // The descriptor is what keeps the port taken. A HeldPort therefore has to live until the
  // adapter under test has tried to bind, which the tests get by declaring it before the start.
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed address leaves sin_port at 0, which asks the kernel to pick a free port, so
    // parallel test runs do not collide on a fixed number.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // The port is known only after the bind, so getsockname overwrites the address with the one
    // the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

// Starts the adapter with env and waits for it to end with exit code 1; *log is what it wrote.
void ExpectStartFails(AdapterProcess::Env env, std::string* log) {
  // With false, Start hands back a process that need not be serving yet. The callers that pass it
  // wait for a log line or, as here, for the exit themselves.
  auto p = AdapterProcess::Start(std::move(env), false);
  // A failed ASSERT returns from this helper alone and leaves *log unwritten. Callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE so that they do not go on to search an empty log.
  ASSERT_TRUE(p) << p.error().text();
  auto r = (*p)->WaitExit();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 1);
  *log = (*p)->Log();
}

TEST(AdapterProcess, ReadyAnswersExactlyTheEnvelope) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  auto raw = Http((*p)->http_addr, "GET", "/orvanta/v1/ready");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.Header("Content-Type"), "application/json");
  EXPECT_EQ(raw.body, kReady);

  // The same route is asked again through the HTTP client library, so the answer must satisfy a
  // full client as well as the test helper.
  base::http::Client client;
  auto rs =
      client.Do(base::Context::Background(), {.url = "http://" + (*p)->http_addr + "/orvanta/v1/ready"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->status, 200);
  EXPECT_EQ(rs->body, kReady);

  auto health = Http((*p)->http_addr, "GET", "/orvanta/v1/health");
  EXPECT_EQ(health.status, 200);
  // The directory is searched for as a quoted JSON string without any escaping, which matches as
  // long as the path holds no character that JSON escapes.
  EXPECT_NE(health.body.find("\"runtime_dir\":\"" + (*p)->runtime_dir + "\""), std::string::npos)
      << health.body;
  EXPECT_EQ(health.body.back(), '\n');
}

TEST(AdapterProcess, RouteTableAnswersOverHttp) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // The token cases share this route because it answers 200 with an accepted token and 401
  // otherwise, so the header is the one thing that varies between them.
  const std::string invalidate = "/orvanta/v1/runtime/session/invalidate";
  // The cases also pin the order of checks. GET on runtime/sync carries no token and still expects
  // 405, so the method is judged before the token. With both headers present, X-Vesk-Token decides
  // alone: a wrong one gives 401 even beside a right Bearer.
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"unknown path", "GET", "/orvanta/v1/nothing", {}, 404, "404 page not found\n"},
      {"trailing slash", "GET", "/orvanta/v1/ready/", {}, 404, "404 page not found\n"},
      {"HEAD is not GET", "HEAD", "/orvanta/v1/health", {}, 405, ""},
      {"method before token", "GET", "/orvanta/v1/runtime/sync", {}, 405, kMethodNotAllowed},
      {"missing token", "POST", invalidate, {}, 401, kTokenInvalid},
      {"wrong token", "POST", invalidate, {"X-Vesk-Token: wrong"}, 401, kTokenInvalid},
      {"lower-case bearer", "POST", invalidate, {"Authorization: bearer s3cret"}, 401, kTokenInvalid},
      {"X-Vesk-Token", "POST", invalidate, {"X-Vesk-Token: s3cret"}, 200, ""},
      {"Authorization Bearer", "POST", invalidate, {"Authorization: Bearer s3cret"}, 200, ""},
      {"wrong X-Vesk-Token beats a right Bearer",
       "POST",
       invalidate,
       {"X-Vesk-Token: wrong", "Authorization: Bearer s3cret"},
       401,
       kTokenInvalid},
      {"health without a token", "GET", "/orvanta/v1/health", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = Http(addr, c.method, c.target, c.headers);
    // The raw answer is printed on failure because a status by itself does not show which check
    // refused the request.
    EXPECT_EQ(rs.status, c.status) << rs.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(rs.body, c.body);
    }
  }

  // Cleaning the path collapses the double slash, drops "." and lets ".." cancel "x", which leaves
  // /orvanta/v1/ready. The query must come through unchanged. The helper has to hand back the 301
  // itself, not follow it, for the Location to be visible.
  auto moved = Http(addr, "GET", "//orvanta/./v1/x/../ready?probe=1&b=2");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/orvanta/v1/ready?probe=1&b=2");
}

// A client that writes its whole body before it reads (python's http.client) gets the
// answer to a request refused before its body was read whole, with "Connection: close".
TEST(AdapterProcess, RefusalsReachAClientThatSendsItsWholeBodyFirst) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string script =
      std::string(TESSIVA_SOURCE_DIR) + "/veskcore/internal/adapter/testdata/send_first/post_whole_body.py";
  // The directory must outlive the script, since its output is read back from here after the
  // script has ended.
  const base::testkit::TempDir out_dir("send-first");
  const std::string out_path = out_dir.File("send-first.out");
  // Close-on-exec keeps this descriptor out of unrelated child processes; the script receives the
  // file as its stdout through the process options.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  base::ProcessOptions o{.program = "python3", .args = {script, (*p)->http_addr, "s3cret"}};
  o.stdout_fd = out_fd;
  // The parent's copy of the descriptor is closed right after the start and before the result is
  // asserted, so it does not leak when python3 cannot be started.
  auto proc = base::Process::Start(o);
  ::close(out_fd);
  ASSERT_TRUE(proc) << proc.error().text();
  // The time limit turns a server that never answers into a failed test instead of a hung one.
  auto r = proc->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5)));
  ASSERT_TRUE(r && r->exited && r->exit_code == 0);
  // body_start is a prefix, so an answer may go on with text that is not pinned, as the JSON-RPC
  // error does after its code. closes set to false makes no claim at all: the Connection header is
  // then left unchecked.
  struct Want {
    int status;
    std::string body_start;
    bool closes;
  };
  // The keys are the case names that the script prints. Refusal of an oversized body takes each
  // route's own form: the plain envelope for invoke and deployment, a JSON-RPC error for the MCP
  // batch.
  const std::map<std::string, Want> want = {
      {"deep_invoke", {400, kInvalidJSON, false}},
      {"invoke_over_cap", {400, kInvalidJSON, true}},
      {"wrong_token", {401, kTokenInvalid, true}},
      {"mcp_batch_over_cap", {400, R"({"jsonrpc":"2.0","error":{"code":-32600)", true}},
      {"deployment_over_cap", {400, kInvalidJSON, true}},
  };
  std::ifstream lines(out_path);
  std::string line;
  std::size_t seen = 0;
  // The script writes one JSON object per line. A name missing from the table fails at once, and a
  // case that was not reported shows in the count after the loop.
  while (std::getline(lines, line)) {
    auto v = base::json::Read(line);
    ASSERT_TRUE(v && v->IsObject()) << line;
    const base::json::Object& o = v->AsObject();
    const std::string name = *o.FindString("case");
    SCOPED_TRACE(name);
    ASSERT_TRUE(want.contains(name));
    ++seen;
    // An "error" member means that the client got no usable answer, so it is ruled out before
    // status and body are read. The dereference in the message is evaluated only when the
    // assertion fails, which is when the pointer is not null.
    ASSERT_EQ(o.FindString("error"), nullptr) << *o.FindString("error");
    const Want& w = want.at(name);
    EXPECT_EQ(o.FindNumber("status")->AsInt64().value_or(0), w.status);
    EXPECT_TRUE(o.FindString("body")->starts_with(w.body_start)) << *o.FindString("body");
    if (w.closes) {
      EXPECT_EQ(*o.FindString("connection"), "close");
    }
  }
  EXPECT_EQ(seen, want.size());
}

// A deployment cache swap killed half way (the old directory moved aside, the new one not
// yet in place, no journal) and the folders of syncs killed while staging are all dealt
// with when the adapter starts: the deployment resolves at once, and no folder is left.
TEST(AdapterProcess, StartUpRecoversInterruptedDeploymentCacheSwaps) {
  // The test owns the runtime directory, so it survives the first adapter and the second one
  // starts on what was left there.
  base::testkit::TempDir runtime("adapter-swap");
  const std::string dir = runtime.path().string();
  // The smallest profile that can resolve: one local target, one provider bound to it, and a fixed
  // routing policy that sends image.generate to that provider.
  const std::string profile =
      R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":"app.ws",)"
      R"("enterprise_code":"ENT-1","execution_targets":[{"target_id":"host","kind":"local","enabled":true}],)"
      R"("providers":[{"provider_id":"gen","provider_type":"local_process","capability_codes":["image.generate"],)"
      R"("execution_target_ref":"host","adapter_ref":"adapter.gen","enabled":true,"config":{}}],)"
      R"("routing_policies":[{"capability_code":"image.generate","strategy":"fixed",)"
      R"("candidates":[{"provider_ref":"gen"}]}]})";
  const std::string resolve = R"({"application_id":"app.ws","capability_code":"image.generate"})";
  // The request is written by hand because it needs a body. Content-Length has to match the body
  // exactly, and "Connection: close" lets the answer be read up to the end of the stream.
  auto post = [](const std::string& addr, const std::string& path, const std::string& body) {
    return testing::RawHttp(addr, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                      "X-Vesk-Token: s3cret\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const AdapterProcess::Env env = {{"TESSI_DESKTOP_TOKEN", "s3cret"}, {"TESSI_DESKTOP_RUNTIME_DIR", dir}};
  {
    // The inner scope ends the first run before the directories are changed underneath it.
    auto p = AdapterProcess::Start(env);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(post((*p)->http_addr, "/orvanta/v1/applications/deployment", profile).status, 200);
    // A control: the resolve works before the damage, so a failure after the restart points at the
    // recovery and not at the profile.
    ASSERT_EQ(post((*p)->http_addr, "/orvanta/v1/capabilities/resolve", resolve).status, 200);
  }  // killed
  namespace fs = std::filesystem;
  const fs::path data = runtime.path() / "data";
  const fs::path half = data / ".application-sync-101";
  // The backup folder will hold the old cache and the staged folder stands for the new one. Both
  // exist at the moment that is being imitated.
  fs::create_directories(half / "backup");
  fs::create_directories(half / "staged" / "application_deployments");
  fs::create_directories(half / "staged" / "shell_creation_experiences");
  // After this rename there is no live application_deployments directory. The sole copy of the
  // stored profile is in the backup, so the second start can resolve only if it brings that back.
  fs::rename(data / "application_deployments", half / "backup" / "application_deployments");
  for (int i = 0; i < 3; ++i) {  // syncs killed while staging: copies of the live caches
    // This makes .application-sync-200 to .application-sync-202 beside the -101 folder, so
    // start-up meets four leftovers, of which one has a backup to restore.
    const fs::path staged = data / (".application-sync-20" + std::to_string(i)) / "staged";
    fs::create_directories(staged);
    // The copies are taken from the backup because the live directory has already been moved
    // there.
    fs::copy(half / "backup" / "application_deployments", staged / "application_deployments",
             fs::copy_options::recursive);
  }
  auto p = AdapterProcess::Start(env);
  ASSERT_TRUE(p) << p.error().text();
  // The profile is not posted again: a 200 here has to come from the recovered cache.
  auto rs = post((*p)->http_addr, "/orvanta/v1/capabilities/resolve", resolve);
  EXPECT_EQ(rs.status, 200) << rs.body;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with(".application-sync-")) left.push_back(e.path().string());
  // The front() in the message is reached only when the check fails, and then the list has an
  // element.
  EXPECT_TRUE(left.empty()) << left.front();
}

// A listener that does not open prints its failure and never the line a user takes for
// a running adapter. (An address that is no address ends the start before anything
// listens: AdapterStartup.)
TEST(AdapterProcess, HttpListenFailureEndsTheProcessWithoutTheListeningLine) {
  // Held for the whole loop. The first case collides with this socket, while the second borrows
  // its port number for an address that cannot be bound here.
  HeldPort held;
  const struct {
    std::string addr, reason;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(held.port), "in use"},
      // An address of a documentation network, on no interface of this machine.
      {"192.0.2.1:" + std::to_string(held.port), "http_listen_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(
        // With a token, so that the address is not narrowed to loopback.
        ExpectStartFails({{"TESSI_DESKTOP_ADDR", c.addr},
                          {"TESSI_DESKTOP_SOCKET_ADDR", "off"},
                          {"TESSI_DESKTOP_TOKEN", "t"}},
                         &log));
    // The reason is searched for from this position onwards, so the same words earlier in the log
    // cannot satisfy the check.
    auto stopped = log.find("local Harness adapter stopped: ");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(log.find(c.reason, stopped), std::string::npos) << log;
    EXPECT_EQ(log.find("Tessiva local Harness adapter listening on"), std::string::npos) << log;
  }
}

TEST(AdapterProcess, SocketPortInUseEndsTheProcess) {
  HeldPort held;
  std::string log;
  // A socket address that was configured but cannot be opened ends the whole process with code 1,
  // although the conflict concerns the socket port and not the HTTP one.
  ASSERT_NO_FATAL_FAILURE(
      ExpectStartFails({{"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:" + std::to_string(held.port)}}, &log));
  EXPECT_NE(log.find("local socket adapter stopped: socket_listen_failed:Address already in use"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Tessiva local socket adapter listening"), std::string::npos) << log;
}

// Another listener on the port answers a connect, so readiness must come from the
// adapter's own socket: otherwise a test would run against an adapter that is stopping.
TEST(AdapterProcess, AnotherListenerOnTheHttpPortIsNotTakenForTheAdapter) {
  HeldPort held;
  // Start is left to wait for readiness here, and it must report failure even though a connect to
  // this port succeeds.
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_ADDR", "127.0.0.1:" + std::to_string(held.port)},
                                  {"TESSI_DESKTOP_SOCKET_ADDR", "off"}});
  EXPECT_FALSE(p);
}

TEST(AdapterProcess, SocketOffLeavesHttpServing) {
  // The value is trimmed and compared without regard to case, so " OFF " switches the socket off.
  // The base URL of nothing but slashes, with auto sync on, must not lead to any runtime sync line
  // in the log.
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_SOCKET_ADDR", " OFF "},
                                  {"TESSI_DESKTOP_AUTO_SYNC", "1"},
                                  {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "///"}},
                                 false);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->WaitForLog("Tessiva local Harness adapter listening on")) << (*p)->Log();
  testing::HttpAnswer rs;
  // The listening line alone does not promise an answer yet, so the request is repeated while the
  // status is 0, the value of an answer that never came. 3000 rounds of 20 ms allow about a
  // minute.
  for (int i = 0; i < 3000 && rs.status == 0; ++i) {
    rs = Http((*p)->http_addr, "GET", "/orvanta/v1/ready");
    if (rs.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rs.body, kReady);
  std::string log = (*p)->Log();
  // The search is for the bare word, so any mention of the socket fails the test, a notice that it
  // is off included.
  EXPECT_EQ(log.find("socket"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime sync"), std::string::npos) << log;
}

TEST(AdapterProcess, NoTokenNarrowsTheListenerToLoopback) {
  // The port is chosen beforehand because the expected log lines have to name it.
  const int port = testing::FreePort();
  // An address with no host means every interface, and a token made of blanks counts as no token.
  // Together they must lead to the narrowing; the blanks around the address are trimmed as well.
  auto p = AdapterProcess::Start(
      {{"TESSI_DESKTOP_ADDR", " :" + std::to_string(port) + " "}, {"TESSI_DESKTOP_TOKEN", "  "}}, false);
  ASSERT_TRUE(p) << p.error().text();
  const std::string loopback = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE((*p)->WaitForLog("Tessiva local Harness adapter listening on " + loopback)) << (*p)->Log();
  std::string log = (*p)->Log();
  // The notice names both addresses, the one in use and the one configured, so a user can see why
  // other machines cannot connect.
  EXPECT_NE(log.find("no TESSI_DESKTOP_TOKEN is set: listening on " + loopback +
                     " instead of :" + std::to_string(port)),
            std::string::npos)
      << log;
}

// Without a token the loopback listener is open to this machine's callers, not to a page
// in the user's browser: a foreign Origin, or a rebound site name in Host, is refused on
// every token route; health stays open.
TEST(AdapterProcess, WithoutATokenAWebPageIsRefused) {
  auto p = AdapterProcess::Start({});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // The port is taken after the last colon. It is reused in the Host values below, so that a case
  // differs by its host name and not by its port.
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // The echo tool returns its text, so an admitted request leaves proof in the answer that the
  // tool really ran.
  const std::string echo =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t1","domain_code":"office",)"
      R"("task_code":"echo","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hi"}})";
  // host and origin are header values alone. The connection goes to the loopback address in each
  // case, just as it does when a site's name has been rebound to 127.0.0.1.
  struct Case {
    const char* name;
    std::string host;
    std::string origin;  // none when empty
    bool admitted;
  } cases[] = {
      {"loopback address", addr, "", true},
      {"localhost", "localhost:" + port, "", true},
      {"IPv6 loopback", "[::1]:" + port, "", true},
      {"loopback page", addr, "http://localhost:5173", true},
      {"rebound site name", "evil.example:" + port, "", false},
      {"rebound name with its own origin", "evil.example:" + port, "http://evil.example:" + port, false},
      {"foreign page", addr, "http://evil.example", false},
      {"opaque origin", addr, "null", false},
      {"look-alike host", "127.0.0.1.evil.example:" + port, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A page may post text/plain to another origin without a CORS preflight, so the refusal has to
    // come from the server's own check of the headers.
    std::string head = "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: " + c.host +
                       "\r\nConnection: close\r\nContent-Type: text/plain\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    auto invoke =
        testing::RawHttp(addr, head + "Content-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo);
    if (c.admitted) {
      EXPECT_EQ(invoke.status, 200) << invoke.raw;
      EXPECT_NE(invoke.body.find(R"("echo":"hi")"), std::string::npos) << invoke.body;
    } else {
      EXPECT_EQ(invoke.status, 401) << invoke.raw;
      EXPECT_EQ(invoke.body, "{\"code\":401,\"msg\":\"desktop_token_invalid\"}\n");
    }
    // The same check on a GET route. No job "j" exists, so 404 shows that the request got past the
    // guard and 401 that it did not.
    std::string get =
        "GET /orvanta/v1/tasks/status?job_id=j HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n";
    if (!c.origin.empty()) get += "Origin: " + c.origin + "\r\n";
    EXPECT_EQ(testing::RawHttp(addr, get + "\r\n").status, c.admitted ? 404 : 401);
    // Health is asked with the same Host but without an Origin, and answers 200 for the refused
    // names too.
    auto health = testing::RawHttp(
        addr, "GET /orvanta/v1/health HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(health.status, 200);
  }
}

TEST(AdapterProcess, WithATokenTheConfiguredAddressStands) {
  const int port = testing::FreePort();
  // The wildcard address is the one that would be narrowed without a token, so it shows that a
  // token leaves the configured address alone.
  const std::string wildcard = "0.0.0.0:" + std::to_string(port);
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_ADDR", wildcard},
                                  {"TESSI_DESKTOP_TOKEN", "s3cret"},
                                  {"TESSI_DESKTOP_SOCKET_ADDR", "off"}},
                                 false);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->WaitForLog("Tessiva local Harness adapter listening on " + wildcard)) << (*p)->Log();
  EXPECT_EQ((*p)->Log().find("no TESSI_DESKTOP_TOKEN"), std::string::npos);
}

TEST(AdapterProcess, WorkerRoutesAreAnsweredByTheWorkerHost) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  // A fresh adapter has no worker connection, so the status route reports "disconnected" as a
  // normal 200 answer. The same request without the token gets 401.
  auto status = Http((*p)->http_addr, "GET", "/orvanta/v1/worker/status", {"X-Vesk-Token: s3cret"});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  EXPECT_EQ(status.body, "{\"code\":0,\"data\":{\"status\":\"disconnected\"},\"msg\":\"ok\"}\n");
  EXPECT_EQ(Http((*p)->http_addr, "GET", "/orvanta/v1/worker/status").status, 401);
  // The connect route asks for the desktop token too.
  auto connect =
      Http((*p)->http_addr, "POST", "/orvanta/v1/worker/connect", {"Content-Type: application/json"});
  EXPECT_EQ(connect.status, 401);
  EXPECT_EQ(connect.body, "{\"code\":401,\"msg\":\"desktop_token_invalid\"}\n");
  // A path beside them is still no route.
  EXPECT_EQ(Http((*p)->http_addr, "GET", "/orvanta/v1/worker/status/x").status, 404);
}

// Every route that takes a page's Origin into account uses one check: scheme "://" host
// [":" port] and nothing else, with a loopback host. Look-alikes are refused everywhere.
TEST(AdapterProcess, MalformedOriginsAreRefusedOnEveryRoute) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The three routes answer a loopback origin differently, so each one carries the status that
  // proves the request went past the origin check.
  struct Route {
    std::string path, body;
    int allowed;  // the status a loopback origin gets
  } routes[] = {
      {"/mcp", ping, 200},
      {"/orvanta/v1/software-robot/mcp", ping, 200},
      // Past the origin check the empty request is refused on its own terms.
      {"/orvanta/v1/worker/connect", "{}", 400},
  };
  const std::vector<std::string> refused = {"http://127.0.0.1:80.evil.example",
                                            "http://[::1].evil.example",
                                            "http://localhost:80:81",
                                            "http://localhost:",
                                            "http://localhost/",
                                            "http://127.0.0.1.evil.example",
                                            "null"};
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    // Token, Host and content types are all acceptable, so a 403 can be blamed on the Origin
    // alone. Accept names both JSON and the event stream because MCP over HTTP expects a client to
    // take either.
    auto post = [&](const std::string& origin) {
      return testing::RawHttp((*p)->http_addr,
                              "POST " + r.path + " HTTP/1.1\r\nHost: " + (*p)->http_addr +
                                  "\r\nConnection: close\r\nX-Vesk-Token: s3cret\r\nOrigin: " + origin +
                                  "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                  "text/event-stream\r\nContent-Length: " +
                                  std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
    };
    EXPECT_EQ(post("http://127.0.0.1:5173").status, r.allowed);
    EXPECT_EQ(post("http://[::1]:5173").status, r.allowed);
    for (const std::string& origin : refused) {
      SCOPED_TRACE(origin);
      EXPECT_EQ(post(origin).status, 403);
    }
  }
}

TEST(AdapterProcess, RuntimeSyncWritesCodeDataMsg) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  // The outcome of the sync is left open: the value of code and the message text are not checked,
  // just the shape and order of the envelope.
  auto rs = Http((*p)->http_addr, "POST", "/orvanta/v1/runtime/sync", {"X-Vesk-Token: s3cret"});
  EXPECT_EQ(rs.status, 200);
  auto data = rs.body.find(",\"data\":{");
  // The search for msg runs from the end because data may hold a msg of its own; the last one
  // belongs to the envelope. The closing check then shows that nothing follows it.
  auto msg = rs.body.rfind(",\"msg\":\"");
  ASSERT_TRUE(rs.body.starts_with("{\"code\":")) << rs.body;
  ASSERT_NE(data, std::string::npos) << rs.body;
  ASSERT_NE(msg, std::string::npos) << rs.body;
  EXPECT_LT(data, msg);
  EXPECT_TRUE(rs.body.ends_with("\"}\n")) << rs.body;
}

TEST(AdapterProcess, StaleTemporaryFilesOfAKilledRunAreRemovedAtStart) {
  const base::testkit::TempDir temp("adapter-stale");
  const std::filesystem::path root = temp.path();
  {
    auto first = AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", root.string()}});
    ASSERT_TRUE(first) << first.error().text();
  }  // SIGKILL
  // Writes a torn JSON file below root, creating its folders first. With old set, its modification
  // time is moved back by an hour, so that it looks like a leftover from long ago.
  auto plant = [&](const std::filesystem::path& rel, bool old) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "{\"torn\":";
    if (old) {
      std::filesystem::last_write_time(root / rel,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  // The names cover the accepted forms: with and without the leading dot, with digits or letters
  // before .tmp, in nested folders, at the root itself, and the checkpoint file that has no .tmp
  // ending.
  const std::vector<std::filesystem::path> stale = {"data/background_jobs/.0a1b.json.4821930211.tmp",
                                                    "data/idempotency/.9f.json.Ab12Cd.tmp",
                                                    "data/skill_workspace.json.77.tmp",
                                                    "data/workflow_v1/acme/.u1.json.5.tmp",
                                                    ".vesk_runner.py.123.tmp",
                                                    "skills/.demo.py.99.tmp",
                                                    "data/.checkpoint-42.json"};
  // Near misses: no random part, more text after .tmp, an empty base name. tools/.t.sh.1.tmp has
  // the form of a stale file and is kept because of its folder, while the similar name under
  // skills goes.
  const std::vector<std::filesystem::path> kept = {
      "data/notes.tmp", "data/background_jobs/.0a1b.json.12.tmp.bak", "data/..1.tmp", "tools/.t.sh.1.tmp",
      "data/skill_files/demo.tmp"};
  for (const auto& rel : stale) plant(rel, true);
  // These are backdated too, so they survive because of their name or place and not because they
  // look recent.
  for (const auto& rel : kept) plant(rel, true);
  // The killed run held the runtime folder's lock, and no one holds it now: a fresh
  // temporary file is as dead as an old one.
  plant("data/idempotency/.fresh.json.1.tmp", false);

  auto second = AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", root.string()}});
  ASSERT_TRUE(second) << second.error().text();
  for (const auto& rel : stale) EXPECT_FALSE(std::filesystem::exists(root / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(std::filesystem::exists(root / rel)) << rel;
  EXPECT_FALSE(std::filesystem::exists(root / "data/idempotency/.fresh.json.1.tmp"));
  // Eight is the seven listed as stale plus the fresh one. A higher count would mean that
  // something else had been deleted as well.
  EXPECT_NE((*second)->Log().find("removed 8 stale temporary files"), std::string::npos) << (*second)->Log();
  // The arrow reaches the unique_ptr inside the result, so this ends the second adapter while its
  // runtime folder still exists.
  second->reset();
}

}  // namespace
}  // namespace veskcore::adapter
