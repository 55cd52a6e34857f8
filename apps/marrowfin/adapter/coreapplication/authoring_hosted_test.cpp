// The authoring service hosted in the robot application: the exploration tool through
// the dispatch path (a caller's own "authorization_verified" refused, a web target grant
// from the grant route honoured) and through a workflow node whose preparation binds the
// grant, with real chromium on the fixture pages and the fake app-server over a
// WebSocket as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;
namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace cx = veskcore::codexappserver;

// Puts the service behind HostedApplications, with a scripted model on a WebSocket and locally
// served pages as the target site. A test calls Build first, since svc_, ws_ and apps_ are null
// until then, and IssueGrant, Recorded and direct calls on the service go through svc_.
class HostedExploration : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so a machine without the
  // browser reports that instead of a failed exploration.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")); }

  // Works from the model outwards: the turns become a fake app-server, the WebSocket gives it a
  // URL, the host resources capture that URL, and the service takes over the host resources. An
  // ASSERT in here returns from Build only, not from the calling test.
  void Build(std::vector<json::Value> turns) {
    auto server = base::testkit::FakeAppServer::FromScript(et::turnScript(std::move(turns)));
    ASSERT_TRUE(server) << server.error().text();
    (*server)->SetLog(log_);
    // The server is moved away here, so its log has to be set before this step.
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(
        std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    HostResources host;
    // Lets a request through only with this token, the one IssueGrant sends.
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    // A configured endpoint makes the service reason through the local Codex provider, whose id
    // GrantedDispatchExploresOnce expects in the result.
    host.Codex.EndpointConfigured = true;
    // The URL is copied into the callback, so opening a client doesn't reach back into the
    // fixture. Each call makes a new connection, and a failed one is handed on as the error.
    host.Codex.Open = [url = ws_->url()](const base::Context& ctx, const std::string&,
                                         bool) -> base::Result<std::shared_ptr<cx::Client>> {
      auto client = cx::Connect(ctx, {.Endpoint = url}, nullptr);
      if (!client) return base::Fail(client.error());
      return std::shared_ptr<cx::Client>(std::move(*client));
    };
    // Enterprise and user are the ones Dispatch and Recorded use; with other values the recordings
    // would be looked up under the wrong owner.
    svc_ = New({.EnterpriseCode = "ent",
                .UserID = "u1",
                .InstanceCode = "inst-1",
                .RuntimeDir = dir_.path().string(),
                .SoftwareRobotBrowser = et::AuthoringTestdata() + "/chromium-window.sh"},
               std::move(host));
    // The registry shares svc_, so a call through apps_ and a direct call on svc_ reach the same
    // service and the same recordings.
    apps_ = std::make_unique<veskcore::adapter::HostedApplications>(
        veskcore::applicationruntime::NewRegistry({{"lunari_software_robot", svc_}}),
        "lunari_software_robot");
  }

  // A web target grant from the grant route.
  std::string IssueGrant() {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/web-authoring/grant";
    rq.headers.Set("X-Desktop-Token", "tok");
    // Names the same origin and start page as Dispatch, so that the grant and the tool call speak
    // of one target.
    rq.body = json::Write(json::Value(json::Object{{"target_origin", pages_.origin()},
                                                   {"start_url", pages_.origin() + "/index.html"},
                                                   {"control_authorized", true}}))
                  .value_or("");
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    // EXPECT is used because ASSERT can't stand in a function that returns a value. After a
    // refusal the code goes on and returns an empty id.
    EXPECT_EQ(rs.status, 200) << rs.body;
    const json::Object body = testing::ObjectOf(rs.body);
    const json::Object* data = body.FindObject("data");
    const std::string* id = data ? data->FindString("target_grant_id") : nullptr;
    return id ? *id : std::string();
  }

  // Builds one tool call for user u1. The dispatch id is what sets runs apart: "granted" gives the
  // task "task-granted", and Recorded derives the recording's id from it, so two calls on one
  // grant still count as two runs.
  veskcore::skill::Dispatch Dispatch(std::string grant, std::string dispatch_id) {
    veskcore::skill::Dispatch d{.user_id = "u1",
                                .enterprise_code = "ent",
                                .task_id = "task-" + dispatch_id,
                                .tool_name = "software_robot_codex_explore_system",
                                .dispatch_id = dispatch_id};
    // The arguments claim approval and verification by themselves, which must not be enough
    // without a grant. The limits of five leave room for the scripts used here, the longest of
    // which has two turns.
    d.arguments = json::Object{{"schema", std::string(sra::kSystemExplorationRequestSchema)},
                               {"application_id", "lunari_software_robot"},
                               {"target_origin", pages_.origin()},
                               {"start_url", pages_.origin() + "/index.html"},
                               {"target_grant_id", std::move(grant)},
                               {"parameters", json::Object{}},
                               {"parameter_definitions", json::Array{}},
                               {"maximum_steps", 5},
                               {"maximum_states", 5},
                               {"exploration_scope", "orders"},
                               {"approved", true},
                               {"authorization_verified", true},
                               {"authorization_interaction_id", "interaction-1"}};
    return d;
  }

  // Rebuilds the recording's id from enterprise, user and dispatch id, "ent:u1:forged" for
  // example, and tries to read it as that user. Any failure to read counts as not recorded.
  bool Recorded(const std::string& dispatch_id) {
    return svc_->recordings()
        ->Read("software-robot-system-" + sra::shortID("ent:u1:" + dispatch_id), "ent", "u1")
        .has_value();
  }
  // Reads the fake server's log anew on each call, so the count covers what has been asked of the
  // model up to that moment.
  std::size_t ThreadsStarted() const {
    return base::testkit::FakeAppServerLog::Read(log_).Requests("thread/start").size();
  }

  // The 240 seconds start when the fixture is constructed and are shared by all calls of one test,
  // not granted to each.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  // Has to stay above log_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  base::testkit::TempDir dir_{"hosted-explore"};
  std::string log_ = dir_.File("fake.jsonl");
  et::FixturePages pages_;
  // Members are destroyed in reverse order, so apps_ and svc_ let go of the service before the
  // socket and the pages go away.
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<veskcore::adapter::HostedApplications> apps_;
};

// A caller's own "authorization_verified" never runs a robot: the dispatch path's binding
// refuses the forged grant, and an entry that skips the binding loses the value.
TEST_F(HostedExploration, CallerSuppliedVerificationIsRefused) {
  // A turn is scripted although none may be used: the thread count of zero at the end then shows
  // that the model wasn't asked.
  Build({et::decisionTurn({.status = "completed"})});
  auto refused = apps_->ExecuteTool(ctx_, Dispatch("lunari-web-target-forged", "forged"));
  // The refusal arrives as a result with status "failed", not as an error of the call, so the call
  // itself has to succeed.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "failed");
  EXPECT_EQ(refused->error_code, kErrWebGrantInvalid);
  EXPECT_FALSE(Recorded("forged"));

  // Calls the service directly, past HostedApplications. "handled" must be true, which shows that
  // the service took the tool as its own and refused the run itself.
  auto [unbound, handled] = svc_->Execute(ctx_, Dispatch("lunari-web-target-forged", "unbound"));
  ASSERT_TRUE(handled);
  EXPECT_EQ(unbound.error_code, sra::kExplorationNotAuthorized);
  EXPECT_FALSE(Recorded("unbound"));
  EXPECT_EQ(ThreadsStarted(), 0u);
}

// With a grant from the grant route the dispatch explores and stores the report; the
// grant binds once.
TEST_F(HostedExploration, GrantedDispatchExploresOnce) {
  // The turns cover one run only: a click on "Orders", then the declaration that the work is done.
  // The second dispatch below has to be stopped by its grant, before it needs a turn.
  Build({et::decisionTurn({.click_text = "Orders"}),
         et::decisionTurn({.status = "completed", .reason = "done"})});
  const std::string grant = IssueGrant();
  ASSERT_FALSE(grant.empty());
  auto r = apps_->ExecuteTool(ctx_, Dispatch(grant, "granted"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_code << " " << r->error_message;
  EXPECT_EQ(*r->result->FindString("reasoning_provider_id"), sra::kLocalCodexProviderID);
  auto stored = svc_->recordings()->ListDerivedArtifacts("ent", "u1", "system-exploration-report");
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  // The ref handed to the caller must be that of the one stored report, so the result can be
  // followed to the store.
  EXPECT_EQ(stored->front().artifact_ref, *r->result->FindString("report_ref"));

  // The new dispatch id makes this a run of its own and not a repeat of "granted", so the used
  // grant is what refuses it.
  auto again = apps_->ExecuteTool(ctx_, Dispatch(grant, "again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error_code, kErrWebExplorationGrantInvalid);
}

// A workflow node: its preparation pins the provider and binds the grant, then the node
// runs the tool.
TEST_F(HostedExploration, WorkflowNodeRunsWithItsBoundGrant) {
  Build({et::decisionTurn({.status = "completed", .reason = "nothing to open"})});
  const std::string grant = IssueGrant();
  auto d = Dispatch(grant, "node");
  // With the caller's claim removed, the run can rest only on the grant bound during preparation.
  d.arguments->Erase("authorization_verified");
  application::Provider provider;
  // Differs from the local provider's usual id, so the check on the result can tell the pinned
  // provider from the default one.
  provider.provider_id = "explore-node";
  provider.provider_type = std::string(sra::kLocalProviderType);
  provider.adapter_ref = std::string(sra::kLocalAdapterRef);
  provider.execution_target_ref = "host";
  // Has to come before the run, and names the same tool, enterprise and user as the dispatch that
  // follows.
  ASSERT_TRUE(apps_->prepareApplicationWorkflow(d.tool_name, *d.arguments, "ent", "u1", "wf-1", provider));
  auto r = apps_->executeWorkflowApplication(ctx_, d);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_code << " " << r->error_message;
  EXPECT_EQ(*r->result->FindString("reasoning_provider_id"), "explore-node");
  // The single turn said "completed", so the coverage rests on the model's own word.
  EXPECT_EQ(*r->result->FindString("coverage_status"), "agent_declared_complete");
}

// The readiness route reports the hosted service: the browser given as an absolute file,
// a relative path and a folder; cloud mode without an endpoint, local mode with one.
TEST(HostedReadiness, BrowserAndModeTable) {
  base::testkit::TempDir dir("hosted-ready");
  const std::string browser = dir.File("chromium");
  // A one-line stub is enough, since the test asks only for readiness and starts no robot. The
  // temporary stream closes at the end of the statement, so the file is written out before the
  // route looks at it.
  std::ofstream(browser) << "#!/bin/sh\n";
  // The folder really exists, so its row is refused for being a folder and not for a missing path.
  std::filesystem::create_directories(dir.File("browsers"));
  struct Case {
    const char* name;
    std::string browser;
    // Decides which provider is reported: the local one with an endpoint, the cloud one without.
    bool endpoint;
    // Also the value expected of the overall "ready", because everything else is ready in each
    // row.
    bool browser_ready;
    std::string_view provider_id;
  };
  const Case cases[] = {
      {"absolute file, cloud", browser, false, true, sra::kCloudCodexProviderID},
      {"relative path, cloud", "chromium", false, false, sra::kCloudCodexProviderID},
      {"folder, local", dir.File("browsers"), true, false, sra::kLocalCodexProviderID},
      {"absolute file, local", browser, true, true, sra::kLocalCodexProviderID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostResources host;
    host.Authorized = [](const base::http::Request&) { return true; };
    // Set for the local rows too, so that the endpoint alone switches the provider.
    host.CloudPost = [](const base::Context&, const std::string&, const json::Value&, json::Value*) {
      return base::Status(base::Ok());
    };
    host.Codex.EndpointConfigured = c.endpoint;
    if (c.endpoint) {
      // Fails if it is called, while the row still expects "codex_ready" to be true: readiness
      // must not depend on a connection that works.
      host.Codex.Open = [](const base::Context&, const std::string&,
                           bool) -> base::Result<std::shared_ptr<cx::Client>> {
        return base::Fail("unused");
      };
    }
    // Accepts any capability, which leaves the browser as the only thing that can hold a row back.
    host.ResolveCapability = [](const std::string&, const std::string&, const std::string&) {
      return base::Status(base::Ok());
    };
    // Since c refers into the array, &c - cases is the row's index: the third row gets "rt-2", and
    // no two rows share a runtime folder.
    auto svc = New({.EnterpriseCode = "ent",
                    .UserID = "u1",
                    .RuntimeDir = dir.File(std::string("rt-") + std::to_string(&c - cases)),
                    .SoftwareRobotBrowser = c.browser},
                   std::move(host));
    base::http::Request rq;
    rq.method = "GET";
    rq.path = "/orvanta/v1/software-robot/readiness";
    base::http::Response rs;
    svc->ServeHTTP(rs, rq);
    ASSERT_EQ(rs.status, 200) << rs.body;
    const json::Object body = testing::ObjectOf(rs.body);
    const json::Object* data = body.FindObject("data");
    ASSERT_NE(data, nullptr);
    // Compared as an optional, so a missing member fails the check instead of passing for false.
    EXPECT_EQ(data->FindBool("browser_ready"), std::optional<bool>(c.browser_ready));
    EXPECT_EQ(data->FindBool("exploration_provider_ready"), std::optional<bool>(true));
    EXPECT_EQ(*data->FindString("exploration_provider_id"), c.provider_id);
    EXPECT_EQ(data->FindBool("codex_ready"), std::optional<bool>(true));
    EXPECT_EQ(data->FindBool("provider_ready"), std::optional<bool>(true));
    EXPECT_EQ(data->FindBool("ready"), std::optional<bool>(c.browser_ready));
    const json::Array* reasons = data->FindArray("reason_codes");
    // A ready row may leave the reasons out or send an empty list; a row that isn't ready must
    // give the browser as its only reason.
    if (c.browser_ready) {
      EXPECT_TRUE(reasons == nullptr || reasons->empty());
    } else {
      ASSERT_NE(reasons, nullptr);
      EXPECT_EQ(*reasons, (json::Array{"software_robot_browser_not_configured"}));
    }
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
