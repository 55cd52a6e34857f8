/*
 * Drives Open against a scripted fake app-server, once over a WebSocket and once as a child
 * program, and checks the errors of settings that must be refused. One script serves both
 * transports, so a single session helper can check either client by running a turn and expecting
 * the script's final message. The child gets its script and log paths from environment variables,
 * which must therefore be set before Open and are restored when the test ends.
 */
#include "veskcore/platform/codexappserver/opener.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/process.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace veskcore::codexappserver {
namespace {

using base::testkit::FakeAppServer;
using base::testkit::FakeAppServerLog;
using base::testkit::FakeAppServerWebSocket;
using base::testkit::TempDir;

// Each call starts a new 60-second limit, so a stuck peer fails the test instead of hanging it.
// The limit given to Open also bounds a started child's life.
base::Context OpenBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// One turn with a dynamic tool call; the fake answers the same over any front end.
constexpr std::string_view kOpenScript = R"({"methods": {"turn/start": {"steps": [
    {"respond": {}},
    {"request": "item/tool/call", "params": {"callId": "c1", "threadId": "${threadId}",
      "turnId": "${turnId}", "tool": "lookup", "arguments": {}}},
    {"notify": "item/completed", "params": {"turnId": "${turnId}",
      "item": {"type": "agentMessage", "text": "done"}}},
    {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})";

// The fake program's script and log variables, set for one test.
class OpenerFakeEnv {
 public:
  explicit OpenerFakeEnv(const TempDir& dir) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before a child can read it.
    std::ofstream(dir.File("script.json")) << kOpenScript;
    Set("CODEX_FAKE_APP_SERVER_SCRIPT", dir.File("script.json"));
    Set("CODEX_FAKE_APP_SERVER_LOG", dir.File("log.jsonl"));
  }
  ~OpenerFakeEnv() {
    for (const auto& [name, old] : saved_) {
      // A variable that was absent is removed again, since an empty value would be a different
      // state.
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void Set(const std::string& name, const std::string& value) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = ::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A nullopt marks a variable that was not set before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Initialize, a thread and a turn whose tool call the caller's handler answers.
void OpenerSession(Client& client, const std::string& dir) {
  const auto ctx = OpenBounded();
  EXPECT_TRUE(client.Initialize(ctx));
  auto thread = client.StartThread(ctx, {.WorkingDirectory = dir});
  EXPECT_TRUE(thread) << thread.error().text();
  // The expectation above does not end the function, and a failed result has no thread to run a
  // turn on.
  if (!thread) return;
  auto turn = client.RunTurn(ctx, *thread, "go");
  EXPECT_TRUE(turn) << turn.error().text();
  if (turn) {
    EXPECT_EQ(turn->FinalMessage, "done");
  }
}

// Gives both an endpoint and a runnable program, so a wrong choice of transport could succeed too
// and would show only in what a child leaves behind.
TEST(CodexOpener, AConfiguredEndpointIsDialledAndTheProgramIsNotStarted) {
  TempDir dir("codex-open-ws");
  OpenerFakeEnv fake(dir);
  auto server = FakeAppServer::FromScript(kOpenScript);
  ASSERT_TRUE(server);
  FakeAppServerWebSocket ws(std::shared_ptr<FakeAppServer>(std::move(*server)), {.bearer_token = "t0k"});
  // The server is given the token without spaces, so the padding here checks that both values are
  // trimmed.
  const OpenerConfig config{.Endpoint = " " + ws.url() + " ",
                            .BearerToken = " t0k ",
                            .Executable = base::testkit::FakeAppServerProgram()};
  // A non-blank endpoint is dialled whatever ConnectOnly says, so both values must behave alike.
  for (bool connect_only : {false, true}) {
    SCOPED_TRACE(connect_only);
    // Declared before the client, so it outlives the handler's reference to it; each pass starts
    // at zero.
    std::atomic<int> calls = 0;  // the tool worker's, ordered with this thread only through the peer
    auto client =
        Open(OpenBounded(), config, {.WorkingDirectory = dir.File("work"), .ConnectOnly = connect_only},
             [&](const base::Context&, const ToolCall&) -> base::Result<ToolResult> {
               ++calls;
               return ToolResult{.Success = true, .Value = base::json::Value("ok")};
             });
    ASSERT_TRUE(client) << client.error().text();
    OpenerSession(**client, dir.path().string());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE((*client)->Close());
  }
  // StartProcess creates the working directory before it spawns, so its absence, with that of the
  // log, shows that no child was started.
  EXPECT_FALSE(std::filesystem::exists(dir.File("log.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("work")));
}

// The endpoint of two spaces selects the child, and the padded program path checks that
// StartProcess trims it.
TEST(CodexOpener, WithoutAnEndpointTheProgramRunsInTheWorkingDirectory) {
  TempDir dir("codex-open-child");
  OpenerFakeEnv fake(dir);
  const OpenerConfig config{.Endpoint = "  ",
                            .Executable = " " + base::testkit::FakeAppServerProgram(),
                            .CodexHome = dir.File("home")};
  std::atomic<int> calls = 0;  // the tool worker's, ordered with this thread only through the peer
  // Neither work nor work/w1 exists yet, so the start has to create both levels.
  auto client = Open(OpenBounded(), config,
                     {.WorkingDirectory = dir.File("work/w1"), .HTTPProxy = "http://proxy.local:3128"},
                     [&](const base::Context&, const ToolCall&) -> base::Result<ToolResult> {
                       ++calls;
                       return ToolResult{.Success = true, .Value = base::json::Value("ok")};
                     });
  ASSERT_TRUE(client) << client.error().text();
  OpenerSession(**client, dir.path().string());
  EXPECT_EQ(calls, 1);
  const FakeAppServerLog log = FakeAppServerLog::Read(dir.File("log.jsonl"));
  // Both paths are resolved first, as the temporary directory may be reached through a symbolic
  // link.
  EXPECT_EQ(std::filesystem::weakly_canonical(log.cwd),
            std::filesystem::weakly_canonical(dir.File("work/w1")));
  for (const std::string& entry :
       std::vector<std::string>{"HTTPS_PROXY=http://proxy.local:3128", "CODEX_HOME=" + dir.File("home")})
    EXPECT_NE(std::ranges::find(log.env, entry), log.env.end()) << entry;
  // Closing the client stops the child: its end of the pipe is gone.
  EXPECT_TRUE((*client)->Close());
  EXPECT_FALSE((*client)->StartThread(OpenBounded(), {.WorkingDirectory = dir.path().string()}));
}

// The error text must equal the constant exactly, so any wrapping added on the way through Open
// would show.
TEST(CodexOpener, ErrorsOfEitherTransportComeBackUnchanged) {
  TempDir dir("codex-open-errors");
  const std::string program = base::testkit::FakeAppServerProgram();
  // The two remote cases leave the request empty: had they reached StartProcess, the missing paths
  // would give kManagedPathRequired instead.
  struct Case {
    const char* name;
    OpenerConfig config;
    OpenRequest request;
    std::string_view error;
  } cases[] = {
      {"connect only without endpoint",
       {.Executable = program},
       {.WorkingDirectory = dir.File("a"), .ConnectOnly = true},
       kEndpointInvalid},
      {"remote ws", {.Endpoint = "ws://codex.example:80", .BearerToken = "t"}, {}, kInsecureRemoteEndpoint},
      {"remote wss without token", {.Endpoint = "wss://codex.example:443"}, {}, kRemoteTokenRequired},
      {"relative program",
       {.Executable = "bin/codex"},
       {.WorkingDirectory = dir.File("b")},
       kManagedPathRequired},
      {"no program", {}, {.WorkingDirectory = dir.File("c")}, kManagedPathRequired},
      {"program is a directory",
       {.Executable = dir.path().string()},
       {.WorkingDirectory = dir.File("d")},
       kExecutableNotReady},
      {"bad proxy",
       {.Executable = program},
       {.WorkingDirectory = dir.File("e"), .HTTPProxy = "socks5://p:1"},
       kProxyInvalid},
      {"relative home",
       {.Executable = program, .CodexHome = "home"},
       {.WorkingDirectory = dir.File("f")},
       kHomeMustBeAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No handler is needed, since opening fails before a tool call could arrive.
    auto client = Open(OpenBounded(), c.config, c.request, nullptr);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.error);
  }
}

}  // namespace
}  // namespace veskcore::codexappserver
