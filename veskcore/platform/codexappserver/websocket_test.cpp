/*
 * Drives Connect and the Client it returns over loopback connections, from refused endpoints to
 * concurrent turns. FakeAppServerWebSocket plays scripted sessions; ws_peer.py, a child process,
 * covers framing, a peer that stops reading and the CONNECT proxy. Trust and proxy settings reach
 * the dial through environment variables, which belong to the whole process, so each is set before
 * Connect and restored when its scope ends. Several tests read the peers' logs, one JSON object
 * per line, to see what was really sent.
 */
#include "veskcore/platform/codexappserver/websocket.h"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/process.h"
#include "base/testkit/child_process.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::codexappserver {
namespace {

using base::testkit::ChildProcess;
using base::testkit::FakeAppServer;
using base::testkit::FakeAppServerWebSocket;
using base::testkit::TempDir;

// Each call starts a fresh 60 seconds, so steps that take their own context don't use up each
// other's time.
base::Context WsBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// Sets one variable of this process for a scope.
class WsScopedEnv {
 public:
  // Keeps the pointer, not a copy, so name must outlive the object; the tests pass literals.
  WsScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~WsScopedEnv() {
    // A variable that was absent is removed again rather than left empty, since some readers tell
    // the two apart.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::shared_ptr<FakeAppServer> WsFake(std::string_view script) {
  auto server = FakeAppServer::FromScript(script);
  EXPECT_TRUE(server) << server.error().text();
  return std::shared_ptr<FakeAppServer>(std::move(*server));
}

// ws_peer.py: a scripted WebSocket server or CONNECT proxy; the port it prints.
struct WsPeer {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  // A constructor can't use ASSERT_ macros, so a failed start leaves port at 0 and the tests check
  // for that before they go on.
  WsPeer(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(TESSIVA_TESTDATA_DIR) + "/ws_peer.py");
    child = ChildProcess::Start("/usr/bin/python3", args);
    EXPECT_TRUE(child);
    if (!child) return;
    // The peer chooses the port, so the test has to wait for this line: "PORT 4711" gives 4711.
    auto line = child->ReadStdoutLine(std::chrono::seconds(60));
    EXPECT_TRUE(line && line->starts_with("PORT ")) << (line ? *line : "no line");
    if (line && line->starts_with("PORT ")) port = std::stoi(line->substr(5));
  }
};

// A missing key reads as an empty string, so a comparison fails with a message instead of
// dereferencing null.
std::string WsStr(const base::json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string();
}

// Keeps file order and skips lines that are not a JSON object. A file that can't be opened gives
// an empty list.
std::vector<base::json::Object> WsLog(const std::string& path) {
  std::vector<base::json::Object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Read(line);
    if (v && v->IsObject()) out.push_back(v->AsObject());
  }
  return out;
}

TEST(CodexWebSocketConnect, RefusesEndpointsAndTokensBeforeDialling) {
  // The two plain remote endpoints carry a token on purpose: it doesn't make "ws" acceptable. The
  // last row shows that the endpoint is trimmed before parsing and that a blank token counts as
  // none.
  struct Case {
    const char* endpoint;
    const char* token;
    std::string_view error;
  } cases[] = {
      {"http://127.0.0.1:1", "", kEndpointInvalid},
      {"ws://user:pw@127.0.0.1:1", "", kEndpointInvalid},
      {"ws://127.0.0.1:1/#frag", "", kEndpointInvalid},
      {"ws://:1", "", kEndpointInvalid},
      {"not a url", "", kEndpointInvalid},
      {"ws://example.com:80", "tok", kInsecureRemoteEndpoint},
      {"ws://10.0.0.1:80", "tok", kInsecureRemoteEndpoint},
      {"  wss://codex.test:443  ", "   ", kRemoteTokenRequired},
  };
  for (const Case& c : cases) {
    auto client = Connect(WsBounded(), {.Endpoint = c.endpoint, .BearerToken = c.token}, nullptr);
    ASSERT_FALSE(client) << c.endpoint;
    EXPECT_EQ(client.error().text(), c.error) << c.endpoint;
  }
  // Nothing listens there: the dial's cause is not passed on.
  auto refused = Connect(WsBounded(), {.Endpoint = "ws://127.0.0.1:1"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kConnectFailed);
}

TEST(CodexWebSocketConnect, LoopbackHosts) {
  for (const char* host : {"localhost", " LocalHost ", "127.0.0.1", "127.8.9.10", "::1", "[::1]"})
    EXPECT_TRUE(loopbackHost(host)) << host;
  for (const char* host : {"example.com", "10.0.0.1", "::2", "localhost.example", "", "0.0.0.0"})
    EXPECT_FALSE(loopbackHost(host)) << host;
}

TEST(CodexWebSocketConnect, SessionWithToolCallOverPlainAndTls) {
  const std::string script = R"({"methods": {"turn/start": {"steps": [
      {"respond": {}},
      {"request": "item/tool/call", "params": {"callId": "c1", "threadId": "${threadId}",
        "turnId": "${turnId}", "tool": "lookup", "arguments": {}}},
      {"notify": "item/completed", "params": {"turnId": "${turnId}",
        "item": {"type": "agentMessage", "text": "done"}}},
      {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})";
  TempDir dir("codex-ws");
  for (bool tls : {false, true}) {
    FakeAppServerWebSocket ws(WsFake(script), {.tls = tls, .bearer_token = "t0k"});
    // The temporary stream closes at the end of the statement, so the certificate is on disk
    // before Connect loads it.
    std::ofstream(dir.File("ca.pem")) << ws.certificate_pem();
    // OpenSSL looks this variable up when the dial loads the default verify paths, so it must be
    // set before Connect.
    WsScopedEnv trust("SSL_CERT_FILE", dir.File("ca.pem"));
    std::vector<std::string> endpoints = {ws.url()};
    if (!tls) endpoints.push_back("ws://localhost:" + std::to_string(ws.port()) + "/");
    for (const std::string& endpoint : endpoints) {
      std::atomic<int> calls = 0;  // the tool worker's, ordered with this thread only through the peer
      // The blanks and the line feed check the trimming; a line feed left in the token would end
      // up in a header.
      auto client = Connect(WsBounded(), {.Endpoint = " " + endpoint + " ", .BearerToken = " t0k\n"},
                            [&](const base::Context&, const ToolCall&) -> base::Result<ToolResult> {
                              ++calls;
                              return ToolResult{.Success = true, .Value = base::json::Value("ok")};
                            });
      ASSERT_TRUE(client) << endpoint << ": " << client.error().text();
      const auto ctx = WsBounded();
      ASSERT_TRUE((*client)->Initialize(ctx)) << endpoint;
      auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()});
      ASSERT_TRUE(thread) << thread.error().text();
      auto turn = (*client)->RunTurn(ctx, *thread, "hi");
      ASSERT_TRUE(turn) << turn.error().text();
      EXPECT_EQ(turn->FinalMessage, "done");
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE((*client)->Close());
      // Closing twice reports success both times, and a call made afterwards fails instead of
      // waiting.
      EXPECT_TRUE((*client)->Close());
      EXPECT_FALSE((*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()}));
    }
    // The token is carried on the upgrade: without it the fake answers 401.
    auto unauthorized = Connect(WsBounded(), {.Endpoint = ws.url()}, nullptr);
    // The endpoint is on loopback, so Connect's own token check lets it pass and the refusal comes
    // from the upgrade.
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error().text(), kConnectFailed);
  }
}

// "ws" to the own machine needs no token, by name or by address (the IPv6 loopback is
// covered by the framing test's peer).
TEST(CodexWebSocketConnect, LoopbackEndpointsNeedNoToken) {
  FakeAppServerWebSocket ws(WsFake("{}"));
  const std::string port = std::to_string(ws.port());
  // The upper-case form also covers the scheme, which is lowered before it is compared with "ws".
  for (const std::string& endpoint :
       {"ws://localhost:" + port, "WS://LocalHost:" + port + "/", "ws://127.0.0.1:" + port}) {
    SCOPED_TRACE(endpoint);
    auto client = Connect(WsBounded(), {.Endpoint = endpoint}, nullptr);
    ASSERT_TRUE(client) << client.error().text();
    auto thread = (*client)->StartThread(WsBounded(), {.WorkingDirectory = "/tmp"});
    EXPECT_TRUE(thread) << thread.error().text();
    EXPECT_TRUE((*client)->Close());
  }
}

TEST(CodexWebSocketConnect, UntrustedCertificateFails) {
  TempDir dir("codex-ws-untrusted");
  FakeAppServerWebSocket ws(WsFake("{}"), {.tls = true});
  std::ofstream(dir.File("empty.pem")) << "";
  WsScopedEnv trust("SSL_CERT_FILE", dir.File("empty.pem"));
  // OpenSSL searches a certificate directory besides the file, so both have to lead nowhere for
  // the trust store to be empty.
  WsScopedEnv no_dir("SSL_CERT_DIR", dir.File("none"));
  // Being on loopback waives the token, not the certificate check.
  auto client = Connect(WsBounded(), {.Endpoint = ws.url()}, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), kConnectFailed);
}

TEST(CodexWebSocketStream, FramingOverIPv4AndIPv6) {
  TempDir dir("codex-ws-frames");
  for (const char* host : {"127.0.0.1", "::1"}) {
    // The first character tells the two hosts apart, and each gets its own log so that entries[0]
    // below is its own upgrade.
    const std::string log = dir.File(std::string("log-") + (host[0] == ':' ? "6" : "4"));
    WsPeer peer({"server", host, log});
    ASSERT_NE(peer.port, 0);
    // The bracketed form serves both as the endpoint and as the Host header expected below, for
    // example "[::1]:5000".
    const std::string authority =
        (host[0] == ':' ? "[::1]" : std::string(host)) + ":" + std::to_string(peer.port);
    auto client = Connect(WsBounded(), {.Endpoint = "ws://" + authority + "/rpc?x=1"}, nullptr);
    ASSERT_TRUE(client) << host << ": " << client.error().text();
    const auto ctx = WsBounded();
    // The binary message and the blank one are skipped; one message with two lines
    // gives the notification and the answer.
    ASSERT_TRUE((*client)->Initialize(ctx)) << host;
    auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()});
    ASSERT_TRUE(thread) << thread.error().text();
    EXPECT_EQ(*thread, "t-1");
    // A message over 16 MiB ends the stream.
    auto huge = (*client)->StartThread(ctx, {.Model = "huge", .WorkingDirectory = dir.path().string()});
    EXPECT_FALSE(huge);
    // The limit ends the connection, not just the call that met it, so an ordinary request fails
    // now too.
    EXPECT_FALSE((*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()}));

    auto entries = WsLog(log);
    // The first entry is the upgrade request, the second the first message; later messages may
    // follow, hence "at least".
    ASSERT_GE(entries.size(), 2u);
    // The query string must survive into the request line.
    EXPECT_EQ(WsStr(entries[0], "request"), "GET /rpc?x=1 HTTP/1.1");
    const base::json::Object* headers = entries[0].FindObject("headers");
    ASSERT_TRUE(headers);
    EXPECT_EQ(WsStr(*headers, "host"), authority);
    // Without a token the handshake installs no decorator, so the header is absent rather than
    // empty.
    EXPECT_FALSE(headers->Find("authorization"));
    // Each line went out as one message, without its line feed.
    const std::string first = WsStr(entries[1], "message");
    // A line feed left at the end would make the ends_with test fail.
    EXPECT_TRUE(first.starts_with("{") && first.ends_with("}")) << first;
  }
}

// A peer that accepts the upgrade and then reads nothing: a message too large for the
// socket buffers never goes out, and the caller's context still ends the call.
TEST(CodexWebSocketStream, AWriteThePeerNeverReadsEndsWithTheCallersContext) {
  TempDir dir("codex-ws-deaf");
  WsPeer peer({"server", "127.0.0.1", dir.File("log")});
  ASSERT_NE(peer.port, 0);
  auto client =
      Connect(WsBounded(), {.Endpoint = "ws://127.0.0.1:" + std::to_string(peer.port) + "/deaf"}, nullptr);
  ASSERT_TRUE(client) << client.error().text();
  Client* c = client->get();
  // This context has no deadline, so only the Cancel below can end the call through it.
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  // StartThread blocks, so it runs on a thread of its own while this one watches the peer and
  // cancels. The text is 64 << 20, or 67,108,864 bytes.
  auto stuck = std::async(std::launch::async, [c, ctx] {
    return c->StartThread(ctx, {.WorkingDirectory = "/tmp", .BaseInstructions = std::string(64 << 20, 'x')});
  });
  // Waiting for the peer's word puts the cancel in the middle of the write; an earlier one might
  // stop the call before anything was sent.
  auto stalled = peer.child->ReadStdoutLine(std::chrono::seconds(60));
  EXPECT_TRUE(stalled && *stalled == "STALLED");
  ctx.Cancel();
  // The wait is bounded because get(), and also the destructor of a future from std::async, would
  // block for as long as the call does.
  if (stuck.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a message the peer never reads held the call";
    peer.child.reset();  // the peer's end fails the write
  }
  auto thread = stuck.get();
  ASSERT_FALSE(thread);
  // The caller sees its own context's reason, not a socket error.
  EXPECT_EQ(thread.error().text(), "context canceled");
  // Part of the message went out: the connection is closed, later calls fail at once.
  EXPECT_FALSE(c->StartThread(WsBounded(), {.WorkingDirectory = "/tmp"}));
}

// A remote "wss" endpoint reached through an HTTP CONNECT proxy on loopback: the
// certificate is checked for the remote name and the token rides on the upgrade.
TEST(CodexWebSocketConnect, RemoteWssThroughConnectProxy) {
  TempDir dir("codex-ws-remote");
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this lambda, not the
  // test.
  auto sh = [&](std::vector<std::string> args) {
    auto r = base::RunProcess({.program = "openssl", .args = std::move(args), .dir = dir.path().string()},
                              base::Context::Background());
    ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
  };
  // Makes a throwaway authority, then a separate key and request for the server, which that
  // authority signs below. Only ca.pem is trusted later, so the check has to go through the
  // signature.
  sh({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
      "-subj", "/CN=Test CA"});
  sh({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj",
      "/CN=codex.test"});
  // The host check goes by this subjectAltName; it covers codex.test and no name below it.
  std::ofstream(dir.File("ext.cnf")) << "subjectAltName=DNS:codex.test\n";
  sh({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
      "leaf.pem", "-days", "2", "-extfile", "ext.cnf"});

  const std::string server_log = dir.File("server.log"), proxy_log = dir.File("proxy.log");
  WsPeer server({"server", "127.0.0.1", server_log, dir.File("leaf.pem"), dir.File("leaf.key")});
  ASSERT_NE(server.port, 0);
  // The proxy is given the server's port, so the tunnel can reach it although codex.test is a
  // reserved test name.
  WsPeer proxy({"proxy", std::to_string(server.port), proxy_log});
  ASSERT_NE(proxy.port, 0);
  WsScopedEnv trust("SSL_CERT_FILE", dir.File("ca.pem"));
  WsScopedEnv via("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port));
  // Neither entry covers codex.test, so a list that is set but doesn't match must still leave the
  // proxy in use.
  WsScopedEnv no_proxy("NO_PROXY", "example.org,.other.test");

  auto client =
      Connect(WsBounded(), {.Endpoint = "wss://codex.test:443", .BearerToken = "  remote-token "}, nullptr);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->Initialize(WsBounded()));
  EXPECT_TRUE((*client)->Close());

  auto proxied = WsLog(proxy_log);
  // Exactly one entry: the single dial so far went through the proxy, once.
  ASSERT_EQ(proxied.size(), 1u);
  // The proxy gets the name itself, not an address resolved on this side.
  EXPECT_EQ(WsStr(proxied[0], "request"), "CONNECT codex.test:443 HTTP/1.1");
  auto upgrades = WsLog(server_log);
  ASSERT_GE(upgrades.size(), 1u);
  const base::json::Object* headers = upgrades[0].FindObject("headers");
  ASSERT_TRUE(headers);
  // The blanks around the configured token are gone, and the upgrade arrived with it through the
  // tunnel.
  EXPECT_EQ(WsStr(*headers, "authorization"), "Bearer remote-token");
  EXPECT_EQ(WsStr(*headers, "host"), "codex.test:443");

  // A name the certificate does not cover fails, and NO_PROXY sends a host direct.
  auto wrong = Connect(WsBounded(), {.Endpoint = "wss://other.codex.test:443", .BearerToken = "t"}, nullptr);
  // ".other.test" is no suffix of "other.codex.test", so this dial is proxied too and adds the
  // second entry to the proxy's log.
  EXPECT_FALSE(wrong);
  {
    // Overrides the outer NO_PROXY for this block only; its destructor puts the earlier list back.
    WsScopedEnv bypass("NO_PROXY", "codex.test");
    auto direct = Connect(WsBounded(), {.Endpoint = "wss://codex.test:443", .BearerToken = "t"}, nullptr);
    // Dialled directly, the reserved name leads to no server that could pass the certificate
    // check.
    EXPECT_FALSE(direct);
    EXPECT_EQ(WsLog(proxy_log).size(), 2u);  // only the other.codex.test dial went through it
  }
}

// Turns on several threads share one connection: their writes, the tool answers written
// by the client's workers and the reads that wait for the next line take turns at it,
// over both stream types. A call still waiting when the client closes ends with an error.
TEST(CodexWebSocketStream, ConcurrentTurnsToolCallsAndCloseShareOneConnection) {
  // thread/start has one entry per call: four are answered, the fifth never. Each turn asks for
  // the tool three times before it completes.
  const std::string script = R"({"methods": {
      "thread/start": [{}, {}, {}, {}, {"no_response": true}],
      "turn/start": {"steps": [{"respond": {}},
        {"repeat": {"count": 3, "steps": [{"request": "item/tool/call", "params": {"callId": "c${i}",
          "threadId": "${threadId}", "turnId": "${turnId}", "tool": "look", "arguments": {}}}]}},
        {"notify": "item/completed", "params": {"turnId": "${turnId}",
          "item": {"type": "agentMessage", "text": "done ${threadId}"}}},
        {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})";
  TempDir dir("codex-ws-shared");
  for (bool tls : {false, true}) {
    // The wait further down counts logged calls, so each pass needs a log of its own.
    const std::string log = dir.File(tls ? "log-tls" : "log-plain");
    auto fake = WsFake(script);
    fake->SetLog(log);
    FakeAppServerWebSocket ws(fake, {.tls = tls});
    std::ofstream(dir.File("ca.pem")) << ws.certificate_pem();
    WsScopedEnv trust("SSL_CERT_FILE", dir.File("ca.pem"));
    std::atomic<int> calls = 0;
    auto client = Connect(WsBounded(), {.Endpoint = ws.url()},
                          [&](const base::Context&, const ToolCall&) -> base::Result<ToolResult> {
                            ++calls;
                            return ToolResult{.Success = true, .Value = base::json::Value("ok")};
                          });
    ASSERT_TRUE(client) << client.error().text();
    const auto ctx = WsBounded();
    ASSERT_TRUE((*client)->Initialize(ctx));
    constexpr int kThreads = 4, kTurns = 5;
    // Each runner appends only to its own element and the results are read after the joins, so no
    // lock is needed.
    std::vector<std::string> finals[kThreads];
    std::vector<std::thread> runners;
    for (int t = 0; t < kThreads; ++t) {
      runners.emplace_back([&, t] {
        auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()});
        // An early return leaves this runner's list empty, which the size check after the joins
        // reports.
        if (!thread) return;
        for (int i = 0; i < kTurns; ++i) {
          auto turn = (*client)->RunTurn(ctx, *thread, "go");
          // The thread's own id is appended so that an answer delivered to the wrong turn shows
          // up; a failed turn puts its error text here instead.
          finals[t].push_back(turn ? turn->FinalMessage + " " + *thread : turn.error().text());
        }
      });
    }
    for (auto& r : runners) r.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(finals[t].size(), std::size_t{kTurns}) << "tls " << tls << " thread " << t;
      for (const std::string& f : finals[t]) {
        // Splits off the appended id: "done t-1 t-1" becomes "done t-1" and "t-1", which fit
        // together. Had the message of another thread arrived, "done t-2 t-1" would not.
        const auto space = f.rfind(' ');
        EXPECT_EQ(f.substr(0, space), "done " + f.substr(space + 1)) << "tls " << tls;
      }
    }
    // 4 threads with 5 turns of 3 calls each make 60, so no tool call was lost or run twice.
    EXPECT_EQ(calls.load(), kThreads * kTurns * 3);

    // The fifth thread/start is never answered: Close ends the wait.
    std::optional<base::Result<std::string>> waiting;
    std::thread waiter(
        [&] { waiting = (*client)->StartThread(ctx, {.WorkingDirectory = dir.path().string()}); });
    // The fifth request must be in the peer's log first; otherwise Close could come before the
    // call and the test would not cover a waiting one.
    ASSERT_TRUE(base::testkit::WaitForLogged(log, "thread/start", kThreads + 1));
    EXPECT_TRUE((*client)->Close());
    waiter.join();
    // Set only if StartThread returned; the read needs no lock because the join comes before it.
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
  }
}

}  // namespace
}  // namespace veskcore::codexappserver
