// The run/grant rows a healthy adapter never shows: a random source that fails while a grant
// id is drawn, and a service without its robot runtime; and the run parameters an
// "execute_now" run hands the runtime.
#include <gtest/gtest.h>

// The legacy method table is the one way to make the library's random source fail here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <atomic>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_run_grant.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;

constexpr std::string_view kErrorsWebRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "erp.search", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp",
                          "origins": ["https://erp.example.test"]},
  "states": [{"state_id": "list", "name": "List",
              "recognition": {"required_anchors": [{"element_ref": "search", "weight": 1}], "minimum_score": 0.8}}],
  "elements": [{"element_id": "search", "name": "搜索", "state_refs": ["list"], "locators": [
      {"locator_id": "search.css", "type": "css", "priority": 1, "confidence": 0.9,
       "properties": {"selector": "button.search"}}]}],
  "transitions": [{"transition_id": "t-search", "from_state": "list", "to_state": "list",
                   "action": {"type": "click", "target_element_ref": "search"},
                   "postconditions": [{"type": "state", "state_ref": "list"}], "risk": {"level": "low"}}],
  "operations": [{"operation_id": "search", "name": "搜索", "entry_states": ["list"],
                  "steps": [{"transition_ref": "t-search"}]}],
  "metadata": {"name": "搜索"}
})";

// Random draws succeed until `fail_from` of them were made, then fail; restored on scope exit.
std::atomic<int> errorsDraws{0};
std::atomic<int> errorsFailFrom{0};

int errorsBytes(unsigned char* buf, int num) {
  if (++errorsDraws >= errorsFailFrom.load()) return 0;
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(i * 31 + errorsDraws.load());
  return 1;
}
int errorsStatus() { return 1; }

class failingRandom {
 public:
  explicit failingRandom(int fail_from) {
    errorsDraws = 0;
    errorsFailFrom = fail_from;
    method_.bytes = errorsBytes;
    method_.pseudorand = errorsBytes;
    method_.status = errorsStatus;
    set_ = RAND_set_rand_method(&method_) == 1;
  }
  ~failingRandom() { (void)RAND_set_rand_method(RAND_OpenSSL()); }
  bool set() const { return set_; }

 private:
  RAND_METHOD method_{};
  bool set_ = false;
};

std::pair<int, json::Object> errorsPost(Service& svc, const json::Object& body) {
  base::http::Request rq;
  rq.method = "POST";
  rq.path = std::string(kRunGrantPath);
  rq.headers.Set("X-Desktop-Token", "tok");
  rq.body = json::Write(body).value();
  rq.context = base::Context::Background();
  base::http::Response rs;
  svc.ServeHTTP(rs, rq);
  return {rs.status, testing::ObjectOf(rs.body)};
}

json::Object errorsAnswer(int code, std::string_view msg) {
  return json::Object{{"code", code}, {"msg", std::string(msg)}};
}

TEST(RunGrantErrorRows, GrantIdsThatCannotBeDrawnAnswer5001) {
  testing::ServiceRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Install(testing::SealedDefinition(kErrorsWebRobot)));
  const json::Object grant{{"robot_id", "erp.search"},
                           {"robot_version", 1},
                           {"control_authorized", true},
                           {"target_origin", "https://erp.example.test"},
                           {"start_url", "https://erp.example.test/list"}};
  json::Object scoped = grant;
  scoped.Set("allow_scoped_commit", true);
  struct Case {
    const char* name;
    const json::Object* body;
    int fail_from;  // the draw that fails, counted from 1
  } cases[] = {{"the run grant's id", &grant, 1}, {"the commit grant's id", &scoped, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<int, json::Object> got;
    {
      failingRandom random(c.fail_from);
      ASSERT_TRUE(random.set());
      got = errorsPost(*rig.svc, *c.body);
    }
    EXPECT_EQ(got.first, 500);
    EXPECT_EQ(got.second, errorsAnswer(5001, kErrRunGrantGenerationFailed));
    EXPECT_EQ(rig.svc->grantCounts().run, 0u) << "nothing is filed";
  }
  // With the random source back the same request is granted.
  auto [status, body] = errorsPost(*rig.svc, scoped);
  EXPECT_EQ(status, 200) << json::Write(body).value();
  EXPECT_EQ(rig.svc->grantCounts().run, 1u);
}

TEST(RunGrantErrorRows, WithoutTheRobotRuntimeRunsAnswer5033) {
  // A service built without New has neither stores nor runtime.
  HostResources host;
  host.Authorized = [](const base::http::Request& rq) { return rq.headers.Get("X-Desktop-Token") == "tok"; };
  Service bare(Config{.EnterpriseCode = "ent", .UserID = "u1"}, std::move(host));
  ASSERT_EQ(bare.runtime(), nullptr);
  struct Case {
    const char* name;
    json::Object body;
    int status, code;
    std::string_view msg;
  } cases[] = {
      {"interaction resume",
       json::Object{{"interaction_id", "web-interaction-1"}, {"interaction_action", "submit_captcha"}}, 503,
       5033, "software_robot_runtime_adapter_not_configured"},
      {"login window",
       json::Object{{"action", "open_login_browser"}, {"target_origin", "https://erp.example.test"}}, 503,
       5033, "software_robot_web_runtime_not_configured"},
      // The four-stage run checks its runtime after the store; without a store it stops there.
      {"execute_now",
       json::Object{{"robot_id", "erp.search"},
                    {"robot_version", 1},
                    {"control_authorized", true},
                    {"target_origin", "https://erp.example.test"},
                    {"execute_now", true}},
       503, 5031, kErrStoreUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = errorsPost(bare, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, errorsAnswer(c.code, c.msg));
  }
}

TEST(RunGrantExecuteNow, RunParametersKeepTheDesktopsBrowserChoices) {
  testing::ServiceRig rig;
  const auto def = testing::SealedDefinition(kErrorsWebRobot);
  ASSERT_NO_FATAL_FAILURE(rig.Install(def));
  struct Case {
    const char* name;
    std::optional<json::Object> sent;
    std::string operation;
    json::Value keep, reuse;
    std::string want_operation;
  } cases[] = {
      {"nothing sent", std::nullopt, "", true, true, "search"},
      {"keep false", json::Object{{"keep_browser_open", false}}, "", false, true, "search"},
      {"reuse false", json::Object{{"reuse_browser_session", false}}, " other ", true, false, "other"},
      {"text kept as sent", json::Object{{"keep_browser_open", "no"}, {"reuse_browser_session", 0}}, "", "no",
       0, "search"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    softwareRobotRunGrantRequest req;
    req.Parameters = c.sent;
    req.OperationID = c.operation;
    const std::string grant_id = "lunari-web-run-" + std::to_string(++n);
    json::Object params = executeNowParameters(req, def, grant_id);
    EXPECT_EQ(*params.Find("keep_browser_open"), c.keep);
    EXPECT_EQ(*params.Find("reuse_browser_session"), c.reuse);
    EXPECT_EQ(*params.FindString("operation_id"), c.want_operation);
    EXPECT_EQ(*params.FindString("execution_grant_id"), grant_id);

    // The grant's binding, the last step before the runtime, keeps them too.
    if (c.want_operation != "search") continue;
    rig.svc->fileRunGrant(rig.RunGrant(grant_id, "erp.search", 1, "web"));
    json::Object arguments{{"definition_ref", "software-robot://erp.search@1"}, {"parameters", params}};
    ASSERT_TRUE(rig.svc->bindSoftwareRobotRunGrant(arguments, "ent", "u1",
                                                   std::string(kRunWorkflowPrefix) + grant_id));
    const json::Object& bound = *arguments.FindObject("parameters");
    EXPECT_EQ(*bound.Find("keep_browser_open"), c.keep);
    EXPECT_EQ(*bound.Find("reuse_browser_session"), c.reuse);
    EXPECT_EQ(*bound.FindString("target_grant_id"), grant_id);
  }
  // Without operations in the definition the run's operation is "execute".
  software_robot::Definition bare = def;
  bare.operations.reset();
  EXPECT_EQ(*executeNowParameters({}, bare, "g").FindString("operation_id"), "execute");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
