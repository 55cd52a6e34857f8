// The live explorer of the hosted authoring service behind the exploration route: every
// action of a live exploration on the fixture pages in real chromium, the fake
// app-server answering over the cloud Codex route as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace live_explorer_hosted_testing {

namespace json = base::json;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;
namespace sra = apps::marrowfin::domain::software_robot_authoring;

// Builds the script of one model turn: the decision goes in as an object, is written to JSON text,
// and leaves inside three server messages. An empty tool turns "action" into JSON null instead of
// an object with blank fields, which is how the blocked turn below is made. The authenticated flag
// also selects page_kind, so the two can't disagree.
json::Value turn(std::string status, std::string tool, std::string selector, bool authenticated,
                 json::Array discoveries = {}) {
  json::Object d{
      {"schema", std::string(sra::kSystemExplorationDecisionSchema)},
      {"status", std::move(status)},
      {"authenticated", authenticated},
      {"page_kind", authenticated ? "authenticated_workspace" : "login_or_guest"},
      {"reason", "决策"},
      {"action",
       tool.empty()
           ? json::Value()
           : json::Value(json::Object{
                 {"tool", tool}, {"selector", selector}, {"parameter_name", ""}, {"timeout_seconds", 0}})},
      {"discoveries", json::Value(std::move(discoveries))},
      {"remaining_frontier", json::Array{"报表中心"}}};
  // The decision is carried as a string inside the agentMessage item, so its quotes are escaped a
  // second time when the whole script is written. A failed write yields an empty object, which has
  // none of the decision's fields.
  const std::string text = json::Write(json::Value(std::move(d))).value_or("{}");
  // The order matters: the request is answered first, then the message item arrives, and
  // turn/completed closes the turn last. The "${turnId}" text is passed on unchanged here, and
  // both notifications carry it so that they refer to the same turn.
  return json::Value(json::Object{
      {"steps",
       json::Array{
           json::Value(json::Object{{"respond", json::Object{}}}),
           json::Value(json::Object{
               {"notify", "item/completed"},
               {"params", json::Object{{"turnId", "${turnId}"},
                                       {"item", json::Object{{"type", "agentMessage"}, {"text", text}}}}}}),
           json::Value(json::Object{
               {"notify", "turn/completed"},
               {"params",
                json::Object{{"turn", json::Object{{"id", "${turnId}"}, {"status", "completed"}}}}}})}}});
}

class HostedLiveExplorer : public ::testing::Test {
 protected:
  // Wires the service from the outside in: model script, cloud endpoint, host hooks, then the
  // service itself. A failed ASSERT here ends the setup, and gtest then doesn't run the test body,
  // so svc_ is never used while null.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
    // The one capability the model reports. Only the first turn carries it, which is why the test
    // expects one entry in the session's capabilities and a count of 1 after finish_live.
    const json::Value orders = json::Value(json::Object{{"capability_id", "orders.query"},
                                                        {"name", "订单查询"},
                                                        {"category", "query"},
                                                        {"description", "按条件查询订单"},
                                                        {"trigger_selector", "#menu-orders"},
                                                        {"boundary_selector", ""},
                                                        {"required_parameters", json::Array{}},
                                                        {"risk", "low"},
                                                        {"status", "entry_observed"}});
    // Turns are listed in the order in which the test's actions ask for them: start, step, skip,
    // guide. refresh_live and finish_live have no entry, so an action added to the test that
    // consults the model needs its own turn at the matching position.
    auto server = base::testkit::FakeAppServer::FromScript(et::turnScript({
        turn("action", "web_click", "#menu-orders", true, json::Array{orders}),  // start
        turn("blocked", "", "", true),                                           // step
        turn("action", "web_back", "", true),                                    // skip
        turn("action", "web_click", "#menu-reports", true),                      // guide
    }));
    ASSERT_TRUE(server) << server.error().text();
    // The server is moved out of the result and becomes shared, so the RPC handler can keep it
    // beyond this method. The check before it has to come first, because a failed result has no
    // server to dereference.
    base::testkit::ServeCloudCodexRpc(cloud_,
                                      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    HostResources host;
    // Only requests with this exact token pass, and Post sends the same value. Changing one
    // without the other makes the requests unauthorized.
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    // Bridges two signatures: the host hook hands over a response pointer, while the loopback post
    // takes a reference. The pointer is dereferenced unconditionally, so a caller must pass a real
    // object.
    host.Codex.CloudPost = [post = et::LoopbackCloudPost(cloud_.url())](
                               const base::Context& ctx, const std::string& path, const json::Value& request,
                               json::Value* response) { return post(ctx, path, request, *response); };
    // The enterprise and user given here are also the keys under which the test looks up the
    // stored report at the end. The browser is a script from the test data, not the chromium
    // binary checked above.
    svc_ = New({.EnterpriseCode = "ent",
                .UserID = "u1",
                .InstanceCode = "inst-1",
                .RuntimeDir = dir_.path().string(),
                .SoftwareRobotBrowser = et::AuthoringTestdata() + "/chromium-window.sh"},
               std::move(host));
  }

  struct Answer {
    int status = 0;
    json::Object body;
    // Finds data.live_session and falls back to a static empty object, so lookups can be chained
    // on an error answer without a null check. The reference otherwise points into body and is
    // valid only as long as this Answer lives.
    const json::Object& session() const {
      static const json::Object empty;
      const json::Object* data = body.FindObject("data");
      const json::Object* s = data ? data->FindObject("live_session") : nullptr;
      return s ? *s : empty;
    }
    // The "<absent>" marker keeps a missing field apart from one that is present but blank. The
    // last_error checks depend on that difference.
    std::string text(std::string_view key) const {
      const std::string* v = session().FindString(key);
      return v ? *v : "<absent>";
    }
  };
  // Calls the handler directly in process, so the route, the token check and the JSON body are
  // exercised without a listening socket for the service. A body that fails to serialize is sent
  // blank.
  Answer Post(json::Object body) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/explorations";
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(json::Value(std::move(body))).value_or("");
    rq.context = ctx_;
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    return {rs.status, testing::ObjectOf(rs.body)};
  }

  // The 240 seconds start when the fixture is constructed and are shared by all requests of the
  // test, so a slow start leaves less time for the later actions.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  base::testkit::TempDir dir_{"hosted-live"};
  et::FixturePages pages_;
  base::testkit::FakeCloud cloud_;
  // Declared last so that it is destroyed first: the fixture lets go of the service before the
  // cloud, the pages and the runtime directory it was set up with go away.
  std::shared_ptr<Service> svc_;
};

// Runs one exploration from start to finish, with each action working on the state the previous
// one left. The calls can't be reordered without also reordering the scripted turns.
TEST_F(HostedLiveExplorer, EveryActionReachesTheExplorer) {
  auto started = Post({{"action", "start_live"},
                       {"target_origin", pages_.origin()},
                       {"start_url", pages_.origin() + "/live_home.html"}});
  ASSERT_EQ(started.status, 200) << json::Write(json::Value(started.body)).value_or("");
  EXPECT_EQ(started.text("status"), "exploring");
  EXPECT_EQ(started.text("current_page_title"), "订单管理");
  ASSERT_NE(started.session().FindArray("capabilities"), nullptr);
  EXPECT_EQ(started.session().FindArray("capabilities")->size(), 1u);
  const std::string id = started.text("exploration_id");
  // Fatal on purpose: without a session the id would read "<absent>", fail this prefix check and
  // stop the test before the later requests use it.
  ASSERT_TRUE(id.starts_with("explore-live-")) << id;

  // The expected status follows the script: the blocked turn gives waiting_human, refresh_live
  // reports that same state again, and the next two turns each carry an action and bring the
  // session back to exploring.
  struct Step {
    std::string action, guidance, status;
  } steps[] = {
      {"step_live", "", "waiting_human"},
      {"refresh_live", "", "waiting_human"},
      {"skip_live", "", "exploring"},
      {"guide_live", "报表中心", "exploring"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    json::Object body{{"action", s.action}, {"exploration_id", id}};
    // The key is left out altogether when there is no guidance, so only guide_live sends it.
    if (!s.guidance.empty()) body.Set("expert_guidance", s.guidance);
    auto a = Post(std::move(body));
    ASSERT_EQ(a.status, 200) << json::Write(json::Value(a.body)).value_or("");
    EXPECT_EQ(a.text("status"), s.status);
    // Requires the key to be missing; a last_error that is present but blank would fail as well.
    EXPECT_EQ(a.text("last_error"), "<absent>");
  }
  // The guided click on #menu-reports is confirmed through a separate refresh, which must show the
  // page it led to and not the orders page seen after the start.
  auto guided = Post({{"action", "refresh_live"}, {"exploration_id", id}});
  EXPECT_EQ(guided.text("current_page_title"), "报表中心");

  auto finished = Post({{"action", "finish_live"}, {"exploration_id", id}});
  ASSERT_EQ(finished.status, 200) << json::Write(json::Value(finished.body)).value_or("");
  const std::string recording = finished.text("recording_id");
  EXPECT_TRUE(recording.starts_with("software-robot-system-")) << recording;
  const json::Object* data = finished.body.FindObject("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->FindNumber("count")->AsInt64(), std::optional<int64_t>(1)) << "one candidate installed";
  // Finishing must leave exactly one report for this enterprise and user, and its session_id must
  // equal the recording_id in the answer. This ties the stored artifact to what the caller was
  // told.
  auto stored = svc_->recordings()->ListDerivedArtifacts("ent", "u1", "system-exploration-report");
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().session_id, recording);

  auto unknown = Post({{"action", "step_live"}, {"exploration_id", "explore-live-none"}});
  EXPECT_EQ(unknown.status, 404);
  // Compares the whole body, so an additional field next to code and msg would also fail.
  EXPECT_EQ(unknown.body,
            (json::Object{{"code", 4041}, {"msg", "software_robot_live_exploration_not_found"}}));
}

}  // namespace live_explorer_hosted_testing
}  // namespace apps::marrowfin::adapter::coreapplication
