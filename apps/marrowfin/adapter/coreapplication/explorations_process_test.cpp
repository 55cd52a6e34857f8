// The exploration report catalogue and the readiness route through the real tessiadapter
// over loopback: reports written through the recording store's own API into the
// adapter's runtime directory, listed and opened, another user's report not found, live
// actions refused while no explorer is hosted, and an adapter without a bound identity.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

// Environment for an adapter of enterprise "ent". Without the user the identity is incomplete, and
// the exploration route answers 409.
proc::AdapterProcess::Env explorationEnv(const std::string& cloud, bool with_user) {
  proc::AdapterProcess::Env env = {{"TESSI_DESKTOP_TOKEN", "tok"},
                                   {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                   {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                   {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud}};
  if (with_user) env["TESSI_DESKTOP_USER_ID"] = "u1";
  return env;
}

// Takes a recording through start, one event, stop and report, in that order. An ASSERT in here
// returns from this helper only: the test is marked failed, but the caller carries on with its
// next line.
void explorationStoreReport(rec::Store& store, const std::string& id, const std::string& user,
                            int64_t captured, std::string_view report) {
  // Start and Append receive the same scope, so the event belongs to the target that the recording
  // was opened for.
  const rec::TargetScope scope{.native_window = 4, .process_id = 2, .authorization_receipt = "grant"};
  // The captured time is passed as the start of the recording and later shows up as captured_at in
  // the listing.
  ASSERT_TRUE(store.Start(id, "ent", user, "run", "web:x", scope, base::Timestamp::FromUnix(captured)));
  software_robot::RecordedEvent e;
  e.sequence = 1;
  e.type = "click";
  ASSERT_TRUE(store.Append(id, "ent", user, scope, e, {rec::Screenshot{2, 2, std::string(16, 'b'), "s"}}));
  ASSERT_TRUE(store.Stop(id, "ent", user, {}));
  auto put = store.PersistDerivedArtifact(id, "ent", user, "system-exploration-report",
                                          json::Value(testing::ObjectOf(report)));
  ASSERT_TRUE(put) << put.error().text();
}

// Writes the request by hand so that a test can leave the token out or send a body with any
// method, including GET.
proc::HttpAnswer explorationSend(const std::string& addr, const std::string& method,
                                 const std::string& target, const std::string& body, bool token = true) {
  // Asking for the connection to be closed marks the end of the answer for a client that reads
  // until the peer stops.
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (token) rq += "X-Vesk-Token: tok\r\n";
  // The length counts bytes, not characters, which is what HTTP needs for a body with non-ASCII
  // text.
  rq +=
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

// Returns a parsed copy. A caller that wants an inner object must copy it in the same statement or
// keep the result in a variable, as pointers into the temporary do not outlive it.
json::Object explorationBody(const proc::HttpAnswer& a) { return testing::ObjectOf(a.body); }

// Seeds three reports for two users, then checks the listing, the opened reports, the refusals and
// the readiness answer against one running adapter.
TEST(ExplorationsProcess, ReportCatalogueReadinessAndRefusals) {
  base::testkit::FakeCloud cloud;
  auto adapter = proc::AdapterProcess::Start(explorationEnv(cloud.url(), true));
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  const std::string route = "/orvanta/v1/software-robot/explorations";
  // A second store opened on the running adapter's directory, so the reports appear after the
  // adapter has started and it has to pick them up from disk.
  auto store = rec::Store::New((*adapter)->runtime_dir + "/data/software_robot_recordings");
  ASSERT_TRUE(store) << store.error().text();

  // The start second is 2026-01-01T00:00:00Z. The site name is padded on purpose: the listing
  // trims it and the opened report does not.
  explorationStoreReport(**store, "rec-old", "u1", 1767225600, R"({"target_origin":"https://b2b.example.test",
      "site_name":" 订货平台 ","coverage_status":"partial","side_effect_policy":"stop_before_commit",
      "states":[],"capability_candidates":[]})");
  // The stored name is a generic word for a home page, so it is replaced by one taken from a page
  // title: "订单 - 企业ERP" gives "企业ERP", the part after the dash.
  explorationStoreReport(**store, "rec-new", "u1", 1767225600 + 60,
                         R"({"target_origin":"https://erp.example.test/",
      "site_name":"首页","coverage_status":"complete","side_effect_policy":"stop_before_commit",
      "states":[{"state_id":"s1","url":"https://erp.example.test/","title":"登录"},
                {"state_id":"s2","url":"https://erp.example.test/o","title":"订单 - 企业ERP"}],
      "capability_candidates":[{"category":"query"},{"category":"query"},{"category":"create"},{},{"name":"x"}],
      "extra":{"kept":true}})");
  // Belongs to another user and is the latest of the three, so it would head the list if the user
  // were not checked.
  explorationStoreReport(**store, "rec-theirs", "u2", 1767225600 + 120,
                         R"({"target_origin":"https://erp.example.test"})");

  auto listed = proc::Http(addr, "GET", route, {"X-Vesk-Token: tok"});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Copied out, because the parsed body is a temporary that ends with this statement.
  const json::Object data = *explorationBody(listed).FindObject("data");
  EXPECT_EQ(*data.FindString("schema"), "veskcore.software_robot_exploration_catalog.v1");
  ASSERT_EQ(data.FindNumber("count")->AsInt64(), std::optional<int64_t>(2));
  // The order is newest first, so the report captured 60 seconds later comes before the older one.
  const auto& newest = data.FindArray("items")->at(0).AsObject();
  EXPECT_EQ(*newest.FindString("recording_id"), "rec-new");
  EXPECT_EQ(*newest.FindString("site_name"), "企业ERP");
  EXPECT_EQ(newest.FindNumber("capability_count")->AsInt64(), std::optional<int64_t>(5));
  // Five candidates fall into three groups: two "query", one "create", and two without a category,
  // which are counted under the empty key instead of being dropped. The groups add up to
  // capability_count.
  EXPECT_EQ(*newest.FindObject("category_counts"), (json::Object{{"", 2}, {"create", 1}, {"query", 2}}));
  EXPECT_EQ(*newest.FindString("captured_at"), "2026-01-01T00:01:00Z");
  EXPECT_EQ(*newest.FindString("report_ref"),
            "local://software-robot-recordings/rec-new/system-exploration-report.json");
  const std::string file =
      base::ReadFile((*adapter)->runtime_dir +
                     "/data/software_robot_recordings/rec-new/system-exploration-report.json")
          .value_or("");
  // A failed read gives an empty string, and stopping here keeps the hash check from running on
  // it.
  ASSERT_FALSE(file.empty());
  // The hash covers the exact bytes on disk, so writing the same JSON in another layout would
  // change it.
  EXPECT_EQ(*newest.FindString("report_hash"), "sha256:" + base::Sha256Hex(file));
  const auto& oldest = data.FindArray("items")->at(1).AsObject();
  EXPECT_EQ(*oldest.FindString("site_name"), "订货平台") << "listed trimmed";

  // Opening a report: the stored object with its reference, a stored name left as it is.
  auto opened = proc::Http(addr, "GET", route + "?recording_id=%20rec-old%20", {"X-Vesk-Token: tok"});
  // The id is sent with an encoded space on both sides and still finds the report.
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json::Object report = *explorationBody(opened).FindObject("data");
  EXPECT_EQ(*report.FindString("site_name"), " 订货平台 ");
  EXPECT_EQ(*report.FindString("report_ref"),
            "local://software-robot-recordings/rec-old/system-exploration-report.json");
  auto generic =
      *explorationBody(proc::Http(addr, "GET", route + "?recording_id=rec-new", {"X-Vesk-Token: tok"}))
           .FindObject("data");
  // The replacement of a generic name applies to an opened report as well as to the listing.
  EXPECT_EQ(*generic.FindString("site_name"), "企业ERP");
  // Fields that the adapter does not interpret must survive the opening.
  EXPECT_EQ(generic.FindObject("extra")->FindBool("kept"), std::optional<bool>(true));

  struct Refusal {
    std::string method, target, body;
    bool token;
    // The HTTP status and the code in the body are separate: a missing report has status 404 and
    // code 4041, while a wrong method uses 405 for both.
    int status, code;
    std::string msg;
  };
  // Another user's report gets the same answer as one that does not exist, so the reply does not
  // reveal it. An empty body, broken JSON and a blank action share one error. The last row has no
  // token and still gets 405, so on that route the method is checked before the token.
  const std::vector<Refusal> refusals = {
      {"PUT", route, "", true, 405, 405, "method_not_allowed"},
      {"GET", route, "", false, 401, 401, "desktop_token_invalid"},
      {"GET", route + "?recording_id=rec-theirs", "", true, 404, 4041,
       "software_robot_exploration_report_not_found"},
      {"GET", route + "?recording_id=rec-none", "", true, 404, 4041,
       "software_robot_exploration_report_not_found"},
      {"POST", route, "", true, 400, 4001, "software_robot_authoring_workflow_required"},
      {"POST", route, "[1,2", true, 400, 4001, "software_robot_authoring_workflow_required"},
      {"POST", route, R"({"action":"  "})", true, 400, 4001, "software_robot_authoring_workflow_required"},
      {"POST", route, R"({"action":"step_live","exploration_id":"explore-live-none"})", true, 404, 4041,
       "software_robot_live_exploration_not_found"},
      {"POST", "/orvanta/v1/software-robot/readiness", "", false, 405, 405, "method_not_allowed"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    auto a = explorationSend(addr, r.method, r.target, r.body, r.token);
    EXPECT_EQ(a.status, r.status) << a.body;
    // Compares the whole object, so an additional field in a refusal would fail the test too.
    EXPECT_EQ(explorationBody(a), (json::Object{{"code", r.code}, {"msg", r.msg}}));
  }

  // Readiness with no browser configured and no synchronised policy.
  auto ready = proc::Http(addr, "GET", "/orvanta/v1/software-robot/readiness", {"X-Vesk-Token: tok"});
  ASSERT_EQ(ready.status, 200) << ready.body;
  const json::Object r = *explorationBody(ready).FindObject("data");
  EXPECT_EQ(r.FindBool("ready"), std::optional<bool>(false));
  EXPECT_EQ(r.FindBool("provider_ready"), std::optional<bool>(false));
  // An array comparison, so the order of the reasons counts: browser first, provider policy
  // second.
  EXPECT_EQ(*r.FindArray("reason_codes"), (json::Array{"software_robot_browser_not_configured",
                                                       "software_robot_provider_policy_not_synchronized"}));
}

// The exploration policy resolves only after a deployment sync brought a profile that
// routes the exploration capability of the robot application.
TEST(ExplorationsProcess, ReadinessPolicyFollowsTheDeploymentSync) {
  using base::testkit::Answer;
  base::testkit::FakeCloud cloud;
  // The catalogue answers are empty, which leaves the deployment profile as the one piece of
  // content that the sync brings in.
  cloud.On("POST", "/api/v1/vesk/skills/workspace", Answer::Json(200, R"({"skills":[]})"));
  cloud.On("POST", "/api/v1/vesk/skills/catalog", Answer::Json(200, R"({"manifest":{"skills":[]}})"));
  cloud.On("POST", "/api/v1/vesk/workflow/catalog", Answer::Json(200, R"({"items":[]})"));
  cloud.On(
      "POST", "/api/v1/vesk/workflows/snapshots/catalog",
      Answer::Json(200, R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"ent",)"
                        R"("owner_user_id":"u1","instance_code":"inst-1","items":[],)"
                        R"("generated_at":"2026-01-01T00:00:00Z"}})"));
  cloud.On("POST", "/api/v1/vesk/software-robots/definitions/catalog",
           Answer::Json(200, R"({"data":{"schema":"tessiva.software_robot_definition_catalog.v1",)"
                             R"("enterprise_code":"ent","owner_user_id":"u1","instance_code":"inst-1",)"
                             R"("generated_at":"2026-01-01T00:00:00Z","items":[]}})"));
  // The route has to resolve link by link: the policy for the exploration capability names
  // provider "explore", which offers that capability and points at target "host". Provider and
  // target are both enabled.
  cloud.On(
      "POST", "/api/v1/vesk/applications/deployments",
      Answer::Json(
          200,
          R"({"data":{"profiles":[{"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1",)"
          R"("application_id":"lunari_software_robot","enterprise_code":"ent",)"
          R"("execution_targets":[{"target_id":"host","kind":"local","enabled":true}],)"
          R"("providers":[{"provider_id":"explore","provider_type":"local_process",)"
          R"("capability_codes":["software_robot.system.explore"],"execution_target_ref":"host",)"
          R"("adapter_ref":"adapter.explore","enabled":true,"config":{}}],)"
          R"("routing_policies":[{"capability_code":"software_robot.system.explore","strategy":"fixed",)"
          R"("candidates":[{"provider_ref":"explore"}]}]}]}})"));
  auto adapter = proc::AdapterProcess::Start(explorationEnv(cloud.url(), true));
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  // Asks the adapter again on each call, so the same lambda gives the state before and after the
  // sync. It uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  auto readiness = [&] {
    auto a = proc::Http(addr, "GET", "/orvanta/v1/software-robot/readiness", {"X-Vesk-Token: tok"});
    EXPECT_EQ(a.status, 200) << a.body;
    // Kept in a variable because the pointer on the next line refers into it.
    const json::Object body = explorationBody(a);
    const json::Object* data = body.FindObject("data");
    return data ? *data : json::Object{};
  };
  // Checked before the sync, so the later true is shown to come from the sync and not from the
  // start.
  EXPECT_EQ(readiness().FindBool("provider_ready"), std::optional<bool>(false));
  auto synced = explorationSend(addr, "POST", "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  // One snapshot serves the three checks below, so they describe the same moment.
  const json::Object after = readiness();
  EXPECT_EQ(after.FindBool("provider_ready"), std::optional<bool>(true))
      << json::Write(json::Value(after)).value();
  EXPECT_EQ(after.FindBool("ready"), std::optional<bool>(false)) << "no browser is configured";
  // The policy reason has gone and the browser reason remains, so the two are tracked
  // independently.
  EXPECT_EQ(*after.FindArray("reason_codes"), (json::Array{"software_robot_browser_not_configured"}));
}

// Starts the adapter without a user id and expects the exploration route to refuse both reading
// and acting.
TEST(ExplorationsProcess, UnboundIdentityIsRefused) {
  base::testkit::FakeCloud cloud;
  auto adapter = proc::AdapterProcess::Start(explorationEnv(cloud.url(), false));
  ASSERT_TRUE(adapter) << adapter.error().text();
  // Both methods get the same answer, so the identity is checked before the route lists reports or
  // looks at the action in the body.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto a = explorationSend((*adapter)->http_addr, method, "/orvanta/v1/software-robot/explorations",
                             R"({"action":"step_live"})");
    // A conflict rather than 401: the token sent is the valid one, and what is lacking is the
    // bound user.
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(explorationBody(a),
              (json::Object{{"code", 4091}, {"msg", "software_robot_recording_identity_not_bound"}}));
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
