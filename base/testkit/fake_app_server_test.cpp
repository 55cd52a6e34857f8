/*
 * Drives the scripted engine through a WebSocket server, the cloud route and a child process, and
 * checks what a client or the log gets to see. The WebSocket and cloud tests build an engine from
 * an inline script and compare whole replies as text, so key order and spacing count. The child
 * process test instead reads the log back after the program has exited.
 */
#include "base/testkit/fake_app_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/process.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"

namespace base::testkit {
namespace {

// Shared ownership lets the engine be handed to a front end that keeps it alive.
std::shared_ptr<FakeAppServer> Engine(std::string_view script) {
  auto server = FakeAppServer::FromScript(script);
  if (!server) ADD_FAILURE() << server.error().text();
  return std::shared_ptr<FakeAppServer>(std::move(*server));
}

// Runs the standard-library WebSocket client; its output, one message a line.
std::string WsClient(const std::string& url, const std::string& token, const std::string& cafile,
                     const std::vector<std::string>& lines) {
  ProcessOptions o{.program = "/usr/bin/python3",
                   .args = {std::string(TESSIVA_TESTDATA_DIR) + "/ws_client.py", url, token, cafile}};
  for (const auto& l : lines) o.args.push_back(l);
  // The deadline turns a hung connection into a failed comparison instead of a stuck test run.
  auto r = RunProcess(o, Context::WithTimeout(Context::Background(), std::chrono::seconds(60)));
  if (!r) return "run failed: " + r.error().text();
  // Standard error is appended so that a client's diagnostics show up in the failed comparison.
  return r->stdout_data + r->stderr_data;
}

TEST(FakeAppServerWebSocket, AnswersOneMessagePerLineAndChecksTheBearerToken) {
  TempDir dir("fake-ws");
  // An empty required token lets a client in without one; with "t0k" required, both a wrong and an
  // absent token end in status 401.
  struct Case {
    bool tls;
    std::string required, sent, want;
  } cases[] = {
      {false, "", "", "{\"id\":7,\"result\":{\"userAgent\":\"fake_app_server\"}}\n"},
      {true, "t0k", "t0k", "{\"id\":7,\"result\":{\"userAgent\":\"fake_app_server\"}}\n"},
      {true, "t0k", "wrong", "STATUS HTTP/1.1 401 Unauthorized\n"},
      {false, "t0k", "", "STATUS HTTP/1.1 401 Unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tls) + c.required + "/" + c.sent);
    FakeAppServerWebSocket ws(Engine("{}"), {.tls = c.tls, .bearer_token = c.required});
    std::string cafile = dir.File("ca.pem");
    // The temporary stream is flushed and closed at the end of this statement, before the client
    // opens the file.
    std::ofstream(cafile, std::ios::trunc) << ws.certificate_pem();
    EXPECT_EQ(WsClient(ws.url(), c.sent, cafile, {R"({"id":7,"method":"initialize","params":{}})"}), c.want);
  }
}

TEST(FakeAppServerWebSocket, EachConnectionHasItsOwnServerRequestIds) {
  // The request step has "wait" false, so the turn does not stop for the client's answer.
  FakeAppServerWebSocket ws(Engine(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"request":"item/tool/call","wait":false,"params":{"callId":"c","tool":"t","arguments":{}}}]}}})"));
  const std::string want =
      "{\"id\":1,\"result\":{\"turn\":{\"id\":\"turn-N\"}}}\n"
      "{\"id\":1001,\"method\":\"item/tool/"
      "call\",\"params\":{\"callId\":\"c\",\"tool\":\"t\",\"arguments\":{}}}\n";
  // Both rounds use one engine: its turn number runs on from turn-1 to turn-2, while the server
  // request id is 1001 on each new connection.
  for (int n = 1; n <= 2; ++n) {
    std::string got =
        WsClient(ws.url(), "", "", {R"({"id":1,"method":"turn/start","params":{"threadId":"x"}})", "{}"});
    std::string expected = want;
    expected.replace(expected.find("turn-N"), 6, "turn-" + std::to_string(n));
    EXPECT_EQ(got, expected);
  }
}

TEST(FakeAppServerCloud, TurnStartIsAnsweredOnceTheTurnHasFinished) {
  FakeCloud cloud;
  // The selector looked up for "Login" becomes ${message}, and the agent message carrying it comes
  // back as structuredOutput; usage is the "last" part of the token notification.
  ServeCloudCodexRpc(cloud,
                     Engine(R"({"methods":{"turn/start":{"message":{"selector_for_text":"Login"},"steps":[
    {"respond":{}},
    {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","text":"${message}"}}},
    {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":3,"totalTokens":4}}}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]},
    "thread/start":{"error":{"code":-32000,"message":"no threads today"}}}})"));
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  auto post = [&](std::string body) {
    auto rs = client.Do(
        Context::Background(),
        {.method = "POST", .url = cloud.url() + std::string(kCloudCodexRpcPath), .body = std::move(body)});
    return rs ? rs->body : rs.error().text();
  };
  // The input text is itself JSON, a page whose "Login" entry has the selector "#login". The id
  // "a1" must return as a string, whereas the numeric ids below stay numbers.
  EXPECT_EQ(
      post(
          R"({"jsonrpc":"2.0","id":"a1","method":"turn/start","params":{"threadId":"t","input":[{"type":"text","text":"{\"page\":[{\"text\":\"Home\",\"selector\":\"#home\"},{\"text\":\"Login\",\"selector\":\"#login\"}]}"}]}})"),
      R"({"jsonrpc":"2.0","id":"a1","result":{"turn":{"id":"turn-1"},"structuredOutput":"#login","usage":{"inputTokens":3,"totalTokens":4}}})");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no threads today"}})");
  // The script has no entry for initialize, so this reply is the engine's built-in one.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"userAgent":"fake_app_server"}})");
}

TEST(FakeAppServerProgram, TakesTheAppServerCommandLineAndLogsItsStart) {
  TempDir dir("fake-stdio");
  std::string log = dir.File("log.jsonl");
  {
    auto child = StartFakeAppServer(dir.path().string(), "{}", log, {"FAKE_MARK=1"});
    const std::string line = "{\"id\":1,\"method\":\"initialize\"}\n";
    ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Waiting for the log entry proves the line was read before the input is closed.
    ASSERT_TRUE(WaitForLogged(log, "initialize"));
    // End of input makes Serve return, and main then exits with 0.
    child->CloseStdin();
    EXPECT_EQ(child->Wait(), 0);
  }
  auto got = FakeAppServerLog::Read(log);
  ASSERT_EQ(got.argv.size(), 3u);
  EXPECT_EQ(got.argv[1], "app-server");
  EXPECT_EQ(got.argv[2], "--stdio");
  // The child reports its directory with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(got.cwd, std::filesystem::canonical(dir.path()).string());
  EXPECT_NE(std::find(got.env.begin(), got.env.end(), "FAKE_MARK=1"), got.env.end());
  EXPECT_EQ(got.received, std::vector<std::string>{"{\"id\":1,\"method\":\"initialize\"}"});

  // One argument gives argc 2, below the 3 that main asks for, so it prints its usage and returns
  // 2 before reading any script.
  PipedChild wrong(FakeAppServerProgram(), {"serve"}, {});
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_NE(wrong.Stderr().find("usage"), std::string::npos);
}

}  // namespace
}  // namespace base::testkit
