#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core_application.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace veskcore::adapter {
namespace {

namespace cx = veskcore::codexappserver;
using base::testkit::FakeAppServer;
using base::testkit::FakeAppServerLog;
using base::testkit::TempDir;

constexpr std::string_view kCodexOpenScript = R"({"methods": {"turn/start": {"steps": [
    {"respond": {}},
    {"notify": "item/completed", "params": {"turnId": "${turnId}",
      "item": {"type": "agentMessage", "text": "done"}}},
    {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})";

base::Context CodexOpenBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// Sets one variable of this process for a scope.
class CodexOpenEnv {
 public:
  CodexOpenEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~CodexOpenEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void CodexOpenTurn(cx::Client& client, const std::string& dir) {
  const auto ctx = CodexOpenBounded();
  ASSERT_TRUE(client.Initialize(ctx));
  auto thread = client.StartThread(ctx, {.WorkingDirectory = dir});
  ASSERT_TRUE(thread) << thread.error().text();
  auto turn = client.RunTurn(ctx, *thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->FinalMessage, "done");
}

TEST(ApplicationCodexConnection, DialsTheConfiguredEndpoint) {
  TempDir dir("adapter-codex-ws");
  auto server = FakeAppServer::FromScript(kCodexOpenScript);
  ASSERT_TRUE(server);
  base::testkit::FakeAppServerWebSocket ws(std::shared_ptr<FakeAppServer>(std::move(*server)),
                                           {.bearer_token = "ctok"});
  Config cfg;
  cfg.CodexAppServerEndpoint = " " + ws.url() + " ";
  cfg.CodexAppServerToken = " ctok ";
  cfg.CodexExecutable = base::testkit::FakeAppServerProgram();
  const applicationCodexConnection codex(cfg);
  EXPECT_TRUE(codex.EndpointConfigured());
  auto client = codex.Open(CodexOpenBounded(), dir.File("work"), false);
  ASSERT_TRUE(client) << client.error().text();
  CodexOpenTurn(**client, dir.path().string());
  EXPECT_TRUE((*client)->Close());
  EXPECT_FALSE(std::filesystem::exists(dir.File("work")));

  cfg.CodexAppServerToken = "wrong";
  auto refused = applicationCodexConnection(cfg).Open(CodexOpenBounded(), dir.File("work"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), cx::kConnectFailed);
}

// Without an endpoint the Codex program runs as a child in the caller's directory, with
// the proxy the environment names at each opening.
TEST(ApplicationCodexConnection, StartsTheConfiguredProgramWithTheProxyOfTheMoment) {
  TempDir dir("adapter-codex-child");
  std::ofstream(dir.File("script.json")) << kCodexOpenScript;
  CodexOpenEnv script("CODEX_FAKE_APP_SERVER_SCRIPT", dir.File("script.json"));
  Config cfg;
  cfg.CodexExecutable = " " + base::testkit::FakeAppServerProgram() + " ";
  cfg.CodexHome = dir.File("home");
  const applicationCodexConnection codex(cfg);
  EXPECT_FALSE(codex.EndpointConfigured());
  for (const std::string proxy : {"http://first.proxy:3128", "http://second.proxy:8080"}) {
    SCOPED_TRACE(proxy);
    const std::string log = dir.File("log-" + proxy.substr(7, 5) + ".jsonl");
    CodexOpenEnv logged("CODEX_FAKE_APP_SERVER_LOG", log);
    CodexOpenEnv via("TESSI_CODEX_HTTP_PROXY", proxy);
    auto client = codex.Open(CodexOpenBounded(), dir.File("work"), false);
    ASSERT_TRUE(client) << client.error().text();
    CodexOpenTurn(**client, dir.path().string());
    EXPECT_TRUE((*client)->Close());
    const FakeAppServerLog started = FakeAppServerLog::Read(log);
    EXPECT_EQ(std::filesystem::weakly_canonical(started.cwd),
              std::filesystem::weakly_canonical(dir.File("work")));
    for (const std::string& entry : {"HTTPS_PROXY=" + proxy, "CODEX_HOME=" + dir.File("home")})
      EXPECT_NE(std::ranges::find(started.env, entry), started.env.end()) << entry;
    EXPECT_EQ(std::ranges::count_if(
                  started.env, [](const std::string& e) { return e.starts_with("TESSI_CODEX_HTTP_PROXY="); }),
              0);
  }
  // A caller that asks for a connection only never gets a child.
  auto connect_only = codex.Open(CodexOpenBounded(), dir.File("other"), true);
  ASSERT_FALSE(connect_only);
  EXPECT_EQ(connect_only.error().text(), cx::kEndpointInvalid);
  EXPECT_FALSE(std::filesystem::exists(dir.File("other")));
}

}  // namespace
}  // namespace veskcore::adapter
