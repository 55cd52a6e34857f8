/*
 * Checks how the service reports readiness, picks its decision timeout and chooses a route to a
 * Codex client. Readiness runs as a table over real files in a temporary directory and a fake
 * provider. The routes are told apart by their effects: an opener that fails with a marker text, a
 * fake cloud that counts requests, and a fake app-server reached by socket or started as a child
 * process. The child is scripted through environment variables, which have to be set before it is
 * opened.
 */
#include "apps/marrowfin/domain/software_robot_authoring/service.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/process.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace cx = veskcore::codexappserver;
using base::testkit::TempDir;

// A provider with a chosen id whose readiness is decided by its error text: an empty text means
// ready, any other is returned as the failure.
class AuthoringFakeProvider : public ExplorationReasoningProvider {
 public:
  AuthoringFakeProvider(std::string id, std::string error) : id_(std::move(id)), error_(std::move(error)) {}
  std::string AdapterRef() const override { return "test/adapter"; }
  std::string ID() const override { return id_; }
  std::string ProviderType() const override { return "test"; }
  base::Status Readiness() const override {
    if (error_.empty()) return base::Ok();
    return base::Fail(error_);
  }
  // Readiness must be judged without a reasoning session, so starting one here is an error.
  base::Result<std::unique_ptr<ExplorationReasoningSession>> Start(
      const base::Context&, const ExplorationReasoningSessionRequest&) const override {
    return base::Fail("not_used");
  }

 private:
  std::string id_, error_;
};

// Sets variables of this process for a scope.
class AuthoringScopedEnv {
 public:
  // The old value is kept before it is overwritten. nullopt records that the variable was not set
  // at all, which differs from being set to an empty string.
  void Set(const char* name, const std::string& value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
  }
  // Undone in reverse order, so a name set twice ends at its first saved value: after x, 1, 2 the
  // steps restore 1 and then x.
  ~AuthoringScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first, it->second->c_str(), 1);
      else
        ::unsetenv(it->first);
    }
  }

 private:
  // The names are kept as pointers, not copies, so they must outlive this object; the string
  // literals passed in this file do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Bounds each open and initialise step, so that a server which does not answer fails the test
// after a minute instead of hanging it.
base::Context AuthoringBounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

TEST(AuthoringReadiness, BrowserProviderAndStoreTable) {
  TempDir dir("authoring-ready");
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // case looks at it. It is given no execute permission: a case needs only a path that exists and
  // is not a directory.
  std::ofstream(dir.File("chrome")) << "#!/bin/sh\n";
  std::filesystem::create_directories(dir.File("profiles"));
  std::filesystem::create_symlink(dir.File("chrome"), dir.File("chrome-link"));
  auto store = softwarerobotrecording::Store::New(dir.File("recordings"));
  ASSERT_TRUE(store) << store.error().text();
  const std::string browser = dir.File("chrome");
  const std::string local(kLocalCodexProviderID), cloud(kCloudCodexProviderID);
  struct Case {
    const char* name;
    bool with_store;
    std::string browser;
    std::shared_ptr<ExplorationReasoningProvider> provider;
    // Members left out of a row keep their defaults of false or empty. The comparison covers them
    // all, so a row also fails on an unexpected reason or on reasons in another order.
    struct Readiness want;
  } cases[] = {
      {"no store",
       false,
       browser,
       std::make_shared<AuthoringFakeProvider>(local, ""),
       {.ReasonCodes = {std::string(kRecordingStoreUnavailable)}}},
      {"all ready, local codex",
       true,
       " " + browser + " ",
       std::make_shared<AuthoringFakeProvider>(local, ""),
       {.Ready = true,
        .BrowserReady = true,
        .ExplorationProviderReady = true,
        .ExplorationProviderID = local,
        .CodexReady = true}},
      {"cloud codex through a link",
       true,
       dir.File("chrome-link"),
       std::make_shared<AuthoringFakeProvider>(cloud, ""),
       {.Ready = true,
        .BrowserReady = true,
        .ExplorationProviderReady = true,
        .ExplorationProviderID = cloud,
        .CodexReady = true}},
      {"another provider is ready but not Codex",
       true,
       browser,
       std::make_shared<AuthoringFakeProvider>("other", ""),
       {.Ready = true,
        .BrowserReady = true,
        .ExplorationProviderReady = true,
        .ExplorationProviderID = "other"}},
      {"provider not ready",
       true,
       browser,
       std::make_shared<AuthoringFakeProvider>(local, "no_codex"),
       {.BrowserReady = true,
        .ExplorationProviderID = local,
        .ReasonCodes = {std::string(kExplorationProviderNotConfigured)}}},
      {"no provider, relative browser",
       true,
       "bin/chrome",
       nullptr,
       {.ReasonCodes = {std::string(kBrowserNotConfigured), std::string(kExplorationProviderNotConfigured)}}},
      {"browser is a directory",
       true,
       dir.File("profiles"),
       std::make_shared<AuthoringFakeProvider>(local, ""),
       {.ExplorationProviderReady = true,
        .ExplorationProviderID = local,
        .CodexReady = true,
        .ReasonCodes = {std::string(kBrowserNotConfigured)}}},
      {"browser missing",
       true,
       dir.File("none"),
       std::make_shared<AuthoringFakeProvider>(local, ""),
       {.ExplorationProviderReady = true,
        .ExplorationProviderID = local,
        .CodexReady = true,
        .ReasonCodes = {std::string(kBrowserNotConfigured)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps the store as a plain pointer; the store declared above outlives each
    // service made in this loop. The null at the end means no host functions, which readiness does
    // not look at.
    const Service service({.BrowserExecutable = c.browser}, c.with_store ? store->get() : nullptr, c.provider,
                          nullptr);
    EXPECT_EQ(service.Readiness(), c.want);
  }
  // A null service gives the same answer as the row without a store, so callers need not tell the
  // two apart.
  EXPECT_EQ(ReadinessOf(nullptr),
            (struct Readiness){.ReasonCodes = {std::string(kRecordingStoreUnavailable)}});
  // The JSON form leaves out an empty provider id and an empty reason list.
  EXPECT_EQ(*j::Encode(ReadinessOf(nullptr)),
            R"({"ready":false,"browser_ready":false,"exploration_provider_ready":false,"codex_ready":false,)"
            R"("reason_codes":["software_robot_recording_store_unavailable"]})");
  // Here the reason list is empty and its key is left out, while the provider id is present: the
  // reverse of the case before.
  EXPECT_EQ(*j::Encode(Service({.BrowserExecutable = browser}, store->get(),
                               std::make_shared<AuthoringFakeProvider>(local, ""), nullptr)
                           .Readiness()),
            R"({"ready":true,"browser_ready":true,"exploration_provider_ready":true,)"
            R"("exploration_provider_id":"local_codex_software_robot_system_explore","codex_ready":true})");
}

TEST(AuthoringService, DecisionTimeout) {
  using std::chrono::seconds;
  // Zero and a negative value both count as not set and give the 90 s default; a positive value is
  // kept as given.
  for (auto [given, want] : {std::pair{seconds(0), seconds(90)}, std::pair{seconds(-5), seconds(90)},
                             std::pair{seconds(5), seconds(5)}}) {
    const Service service({.DecisionTimeout = given}, nullptr, nullptr, nullptr);
    EXPECT_EQ(service.decisionTimeout(), want) << given.count();
  }
}

// The host functions decide first: the cloud bridge when no endpoint is configured and a
// cloud POST is given (even beside an Open), else the host's Open, else a refusal.
TEST(AuthoringService, OpensTheCodexClientThroughTheHostFunctions) {
  base::testkit::FakeCloud cloud;
  // An empty script is enough, as these tests only initialise the client and close it.
  auto server = base::testkit::FakeAppServer::FromScript("{}");
  ASSERT_TRUE(server);
  base::testkit::ServeCloudCodexRpc(cloud, std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  // Held by a shared pointer because post is copied into the case table and from there into each
  // CodexResources, and the copies must share one client.
  auto http = std::make_shared<base::http::Client>();
  // A small working version of the host's cloud POST: it writes the request as JSON, sends it to
  // the fake cloud and reads the body back. Failures to write or send are passed on as they are.
  const CloudPostFunc post = [http, url = cloud.url()](const base::Context& ctx, std::string_view path,
                                                       const j::Value& request,
                                                       j::Value& response) -> base::Status {
    auto body = j::Write(request);
    if (!body) return base::Fail(body.error());
    auto rs = http->Do(ctx, {.method = "POST", .url = url + std::string(path), .body = *body});
    if (!rs) return base::Fail(rs.error());
    auto v = j::Read(rs->body);
    // A body that is not JSON is reported under the cloud bridge's own code, not as a parse error.
    if (!v) return base::Fail(kCloudResponseInvalid);
    response = std::move(*v);
    return base::Ok();
  };
  struct Opened {
    std::string dir;
    bool connect_only = false;
  };
  std::vector<Opened> opened;
  // Records its arguments and then fails with a marker, so the error text proves that the host's
  // opener was chosen without any server being needed.
  auto open = [&opened](const base::Context&, const std::string& dir,
                        bool connect_only) -> base::Result<std::shared_ptr<cx::Client>> {
    opened.push_back({dir, connect_only});
    return base::Fail("host_open_called");
  };
  struct Case {
    const char* name;
    // The four rows cover the order of choice: the cloud wins over an opener while no endpoint is
    // configured, a configured endpoint turns the choice to the opener, and without an opener the
    // cloud POST is not used as a fallback.
    CodexResources resources;
    std::string error;  // "" = a cloud client that initialises
    std::size_t opens;
  } cases[] = {
      {"cloud beside an open", {.EndpointConfigured = false, .Open = open, .CloudPost = post}, "", 0},
      {"endpoint configured",
       {.EndpointConfigured = true, .Open = open, .CloudPost = post},
       "host_open_called",
       1},
      {"no cloud post", {.EndpointConfigured = false, .Open = open}, "host_open_called", 1},
      {"nothing to open with",
       {.EndpointConfigured = true, .CloudPost = post},
       std::string(kCodexConnectionNotConfigured),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by all rows, so it is emptied to make the count below belong to this row
    // alone.
    opened.clear();
    // An endpoint is also set in the service's own configuration. It must be ignored, because host
    // functions are present; dialling it would give neither the marker nor a working client.
    const Service service({.AppServerEndpoint = "ws://127.0.0.1:1"}, nullptr, nullptr,
                          std::make_shared<const CodexResources>(c.resources));
    auto client = service.openCodexClientWithMode(AuthoringBounded(), "/work/run-1", true);
    // Asserted rather than expected, because the lines below index the first entry.
    ASSERT_EQ(opened.size(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened[0].dir, "/work/run-1");
      EXPECT_TRUE(opened[0].connect_only);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    ASSERT_TRUE((*client)->Initialize(AuthoringBounded()));
    // Only one row gets this far, so the single request counted by the fake cloud is the one made
    // by Initialize.
    EXPECT_EQ(cloud.Requests("POST", std::string(kCloudCodexRpcPath)).size(), 1u);
    EXPECT_TRUE((*client)->Close());
  }
}

// Without host functions the service's own settings are used: the endpoint, else a local
// app-server in the working directory, whatever connect_only says.
TEST(AuthoringService, OpensTheCodexClientFromItsOwnSettings) {
  TempDir dir("authoring-open");
  auto server = base::testkit::FakeAppServer::FromScript("{}");
  ASSERT_TRUE(server);
  base::testkit::FakeAppServerWebSocket ws(std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)),
                                           {.bearer_token = "tok"});
  // Both an endpoint and a program are set, and the endpoint has to win. The blanks around it must
  // not prevent the connection.
  const Service dialled({.AppServerEndpoint = " " + ws.url() + " ",
                         .AppServerToken = "tok",
                         .CodexExecutable = base::testkit::FakeAppServerProgram()},
                        nullptr, nullptr, nullptr);
  auto remote = dialled.openCodexClientWithMode(AuthoringBounded(), dir.File("unused"), false);
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_TRUE((*remote)->Initialize(AuthoringBounded()));
  EXPECT_TRUE((*remote)->Close());
  // Dialling an endpoint leaves the working directory uncreated, which also shows that no local
  // app-server was started there.
  EXPECT_FALSE(std::filesystem::exists(dir.File("unused")));

  std::ofstream(dir.File("script.json")) << "{}";
  // The child takes its environment from this process when it starts, so the variables must be in
  // place before the client is opened. They are put back when the test ends.
  AuthoringScopedEnv env;
  env.Set("CODEX_FAKE_APP_SERVER_SCRIPT", dir.File("script.json"));
  env.Set("CODEX_FAKE_APP_SERVER_LOG", dir.File("log.jsonl"));
  // Set so that the absence of HTTPS_PROXY further down means something: a proxy was on offer and
  // was not passed to the child.
  env.Set("TESSI_CODEX_HTTP_PROXY", "http://not.used:1");
  const Service local(
      {.CodexExecutable = base::testkit::FakeAppServerProgram(), .CodexHome = dir.File("home")}, nullptr,
      nullptr, nullptr);
  // connect_only is true and no endpoint is set, yet a child is started: on this route the flag
  // has no effect. Compare DefinitionRepairHost, where a host opener honours it.
  auto child = local.openCodexClientWithMode(AuthoringBounded(), dir.File("work"), true);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE((*child)->Initialize(AuthoringBounded()));
  EXPECT_TRUE((*child)->Close());
  // Read after Close, when the exchange with the child is over.
  const auto log = base::testkit::FakeAppServerLog::Read(dir.File("log.jsonl"));
  // Both sides are resolved first, since the temporary directory may be reached through a link and
  // the child reports its own view of the path.
  EXPECT_EQ(std::filesystem::weakly_canonical(log.cwd), std::filesystem::weakly_canonical(dir.File("work")));
  EXPECT_NE(std::ranges::find(log.env, "CODEX_HOME=" + dir.File("home")), log.env.end());
  // No proxy on this path.
  EXPECT_EQ(
      std::ranges::count_if(log.env, [](const std::string& e) { return e.starts_with("HTTPS_PROXY="); }), 0);

  // With neither an endpoint nor a program there is nothing to dial or start, and the opener's own
  // error comes back unchanged.
  const Service unset({}, nullptr, nullptr, nullptr);
  auto refused = unset.openCodexClientWithMode(AuthoringBounded(), dir.File("w2"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), cx::kManagedPathRequired);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
