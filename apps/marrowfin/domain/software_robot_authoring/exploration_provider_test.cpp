#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace cx = veskcore::codexappserver;
namespace et = exploretest;
using base::testkit::FakeAppServer;
using base::testkit::FakeAppServerWebSocket;
using base::testkit::TempDir;

base::Context ProviderBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

std::shared_ptr<FakeAppServer> ProviderFake(const std::string& log) {
  auto server = FakeAppServer::FromScript(R"({"methods": {"turn/start": {"steps": [{"respond": {}},
      {"notify": "item/completed", "params": {"turnId": "${turnId}",
        "item": {"type": "agentMessage", "text": "{\"ok\":true}"}}},
      {"notify": "turn/completed", "params": {"turn": {"id": "${turnId}", "status": "completed"}}}]}}})");
  EXPECT_TRUE(server);
  (*server)->SetLog(log);
  return std::shared_ptr<FakeAppServer>(std::move(*server));
}

TEST(ExplorationProvider, ReadinessAndModeTable) {
  TempDir dir("provider-ready");
  std::ofstream(dir.File("codex")) << "#!/bin/sh\n";
  std::filesystem::create_directories(dir.File("codex-dir"));
  const CloudPostFunc post = [](const base::Context&, std::string_view, const j::Value&, j::Value&) {
    return base::Status(base::Ok());
  };
  auto opener = [](const base::Context&, const std::string&,
                   bool) -> base::Result<std::shared_ptr<cx::Client>> { return base::Fail("not_opened"); };
  struct Case {
    const char* name;
    std::optional<CodexResources> codex;
    Config config;
    bool ready;
    std::string_view id, type, adapter;
  };
  const Case cases[] = {
      {"nothing",
       std::nullopt,
       {.CodexExecutable = "codex"},
       false,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"executable is a directory",
       std::nullopt,
       {.CodexExecutable = dir.File("codex-dir")},
       false,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"absolute executable",
       std::nullopt,
       {.CodexExecutable = " " + dir.File("codex") + " "},
       true,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"own endpoint",
       std::nullopt,
       {.AppServerEndpoint = "ws://127.0.0.1:1"},
       true,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"host endpoint without opener",
       CodexResources{.EndpointConfigured = true},
       {},
       false,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"host endpoint and cloud",
       CodexResources{.EndpointConfigured = true, .Open = opener, .CloudPost = post},
       {},
       true,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
      {"cloud only",
       CodexResources{.CloudPost = post},
       {},
       true,
       kCloudCodexProviderID,
       kCloudProviderType,
       kCloudAdapterRef},
      {"host endpoint ignored without resources' flag",
       CodexResources{.Open = opener},
       {.AppServerEndpoint = "ws://127.0.0.1:1"},
       false,
       kLocalCodexProviderID,
       kLocalProviderType,
       kLocalAdapterRef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const CodexResources> codex;
    if (c.codex) codex = std::make_shared<const CodexResources>(*c.codex);
    const codexExplorationProvider provider(c.config, codex);
    EXPECT_EQ(provider.Readiness().has_value(), c.ready);
    EXPECT_EQ(provider.ID(), c.id);
    EXPECT_EQ(provider.ProviderType(), c.type);
    EXPECT_EQ(provider.AdapterRef(), c.adapter);
    if (!c.ready) {
      auto started = provider.Start(ProviderBounded(), {.WorkingDirectory = dir.File("w")});
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), kExplorationProviderNotConfigured);
    }
  }
}

// Cloud first, local first, the one fallback, and what the info then says.
TEST(ExplorationProvider, TransportOrderAndFallback) {
  TempDir dir("provider-order");
  const std::string log = dir.File("ws.jsonl");
  FakeAppServerWebSocket ws(ProviderFake(log));
  base::testkit::FakeCloud cloud;
  base::testkit::ServeCloudCodexRpc(cloud, ProviderFake(dir.File("cloud.jsonl")));
  base::testkit::FakeCloud refusing;
  refusing.SetDefault({.status = 503});
  int opens = 0;
  auto ws_open = [&](const base::Context& ctx, const std::string&,
                     bool connect_only) -> base::Result<std::shared_ptr<cx::Client>> {
    ++opens;
    EXPECT_FALSE(connect_only);
    auto client = cx::Connect(ctx, {.Endpoint = ws.url()}, nullptr);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<cx::Client>(std::move(*client));
  };
  auto broken_open = [&](const base::Context&, const std::string&,
                         bool) -> base::Result<std::shared_ptr<cx::Client>> {
    ++opens;
    return base::Fail("local_start_failed");
  };
  struct Case {
    const char* name;
    CodexResources codex;
    std::string request_type;
    int opens;
    std::size_t cloud_posts;
    std::string error;
    std::string_view info_type;
  };
  const Case cases[] = {
      {"cloud mode", {.CloudPost = et::LoopbackCloudPost(cloud.url())}, "", 0, 2, "", kCloudProviderType},
      {"local mode",
       {.EndpointConfigured = true, .Open = ws_open, .CloudPost = et::LoopbackCloudPost(cloud.url())},
       "",
       1,
       0,
       "",
       kLocalProviderType},
      {"local mode asked for the cloud",
       {.EndpointConfigured = true, .Open = ws_open, .CloudPost = et::LoopbackCloudPost(cloud.url())},
       "cloud_codex",
       0,
       2,
       "",
       kCloudProviderType},
      {"cloud fails, local configured",
       {.EndpointConfigured = true, .Open = ws_open, .CloudPost = et::LoopbackCloudPost(refusing.url())},
       "cloud_codex",
       1,
       0,
       "",
       kCloudProviderType},
      {"local fails, cloud serves",
       {.EndpointConfigured = true, .Open = broken_open, .CloudPost = et::LoopbackCloudPost(cloud.url())},
       "",
       1,
       2,
       "",
       kLocalProviderType},
      {"both fail: the second error",
       {.EndpointConfigured = true, .Open = broken_open, .CloudPost = et::LoopbackCloudPost(refusing.url())},
       "cloud_codex",
       1,
       0,
       "local_start_failed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opens = 0;
    cloud.Reset();
    base::testkit::ServeCloudCodexRpc(cloud, ProviderFake(dir.File("cloud.jsonl")));
    const codexExplorationProvider provider({}, std::make_shared<const CodexResources>(c.codex));
    auto session = provider.Start(
        ProviderBounded(),
        {.ProviderType = c.request_type, .WorkingDirectory = dir.File("w"), .Instructions = "explore"});
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(cloud.Count("POST", kCloudCodexRpcPath), c.cloud_posts);
    if (!c.error.empty()) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(session) << session.error().text();
    const auto info = (*session)->Info();
    EXPECT_EQ(info.ProviderType, c.request_type.empty() ? std::string(c.info_type) : c.request_type);
    EXPECT_EQ(info.ProviderID, provider.ID());
    EXPECT_EQ(info.Implementation, "codex_app_server");
    EXPECT_FALSE(info.SessionID.empty());
    EXPECT_TRUE((*session)->Close());
  }
  // A cloud-mode provider whose cloud fails falls back to its own child app-server and
  // still says "cloud_codex".
  std::ofstream(dir.File("script.json")) << "{}";
  et::ScopedEnv env;
  env.Set("CODEX_FAKE_APP_SERVER_SCRIPT", dir.File("script.json"));
  env.Set("CODEX_FAKE_APP_SERVER_LOG", dir.File("child.jsonl"));
  const codexExplorationProvider cloud_mode({.CodexExecutable = base::testkit::FakeAppServerProgram()},
                                            std::make_shared<const CodexResources>(CodexResources{
                                                .CloudPost = et::LoopbackCloudPost(refusing.url())}));
  auto fallback =
      cloud_mode.Start(ProviderBounded(), {.ProviderID = "  pinned-id ", .WorkingDirectory = dir.File("c")});
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ((*fallback)->Info().ProviderType, kCloudProviderType);
  EXPECT_EQ((*fallback)->Info().ProviderID, "pinned-id");
  EXPECT_EQ(base::testkit::FakeAppServerLog::Read(dir.File("child.jsonl")).Requests("thread/start").size(),
            1u);
  EXPECT_TRUE((*fallback)->Close());
}

// The thread's options, the image filter and the refused prompt.
TEST(ExplorationProvider, SessionThreadAndTurns) {
  TempDir dir("provider-turns");
  const std::string log = dir.File("ws.jsonl");
  FakeAppServerWebSocket ws(ProviderFake(log));
  const codexExplorationProvider provider({.AppServerEndpoint = ws.url()}, nullptr);
  auto session = provider.Start(
      ProviderBounded(), {.Model = "m-1", .WorkingDirectory = dir.File("w"), .Instructions = "base rules"});
  ASSERT_TRUE(session) << session.error().text();
  auto* multimodal = dynamic_cast<MultimodalExplorationReasoningSession*>(session->get());
  ASSERT_NE(multimodal, nullptr);
  const auto thread = base::testkit::FakeAppServerLog::Read(log).Requests("thread/start");
  ASSERT_EQ(thread.size(), 1u);
  const j::Object* params = thread[0].FindObject("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(*params->FindString("model"), "m-1");
  EXPECT_EQ(*params->FindString("baseInstructions"), "base rules");
  EXPECT_EQ(*params->FindString("serviceName"), kExplorationServiceName);

  ExplorationReasoningTurn turn;
  EXPECT_EQ(multimodal->DecideWithImages(ProviderBounded(), "   ", {}, j::Object{}, turn).error().text(),
            kProviderRequestInvalid);
  EXPECT_TRUE(base::testkit::FakeAppServerLog::Read(log).Requests("turn/start").empty());

  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  ASSERT_TRUE(multimodal->DecideWithImages(
      ProviderBounded(), "decide", {"http://plain.test/a.png", "  " + png + "  "}, j::Object{}, turn));
  EXPECT_EQ(turn.Status, "completed");
  EXPECT_EQ(turn.FinalMessage, R"({"ok":true})");
  ASSERT_TRUE(multimodal->DecideWithImages(ProviderBounded(), "decide", {"ftp://x"}, j::Object{}, turn));
  const auto turns = base::testkit::FakeAppServerLog::Read(log).Requests("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  const std::string first = j::Write(j::Value(turns[0])).value_or("");
  EXPECT_NE(first.find("\"" + png + "\""), std::string::npos) << first;
  EXPECT_EQ(first.find("plain.test"), std::string::npos);
  EXPECT_EQ(first.find("\"detail\""), std::string::npos);
  EXPECT_EQ(j::Write(j::Value(turns[1])).value_or("").find("image"), std::string::npos);
  EXPECT_TRUE((*session)->Close());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
