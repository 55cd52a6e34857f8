// The catalogue and definition-save routes through the real tessiadapter over loopback,
// with the fake cloud as VeskCloud: pulls on "refresh=true" only, an unreachable cloud
// with and without installed definitions, and saves with POST and PUT.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "base/file.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
using base::testkit::Answer;

constexpr std::string_view kProcessRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "crm.customer_list", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/crm",
                          "origins": ["https://crm.example.test/"]},
  "states": [{"state_id": "list", "name": "List",
              "recognition": {"required_anchors": [{"element_ref": "search", "weight": 1}], "minimum_score": 0.8}}],
  "elements": [{"element_id": "search", "name": "搜索", "state_refs": ["list"], "locators": [
      {"locator_id": "search.css", "type": "css", "priority": 1, "confidence": 0.9,
       "properties": {"selector": "button.search"}}]}],
  "transitions": [{"transition_id": "t-search", "from_state": "list", "to_state": "list",
                   "action": {"type": "click", "target_element_ref": "search"}, "postconditions": [],
                   "risk": {"level": "low"}}],
  "operations": [{"operation_id": "search", "name": "搜索客户", "entry_states": ["list"],
                  "steps": [{"transition_ref": "t-search"}]}],
  "metadata": {"name": "客户列表", "module_name": "客户"}
})";

constexpr const char* kCatalogPathForTest = "/api/v1/vesk/software-robots/definitions/catalog";
constexpr const char* kPullPathForTest = "/api/v1/vesk/software-robots/definition";
constexpr const char* kReceiptPathForTest = "/api/v1/vesk/software-robots/definition/receipts";

proc::HttpAnswer processSend(const std::string& addr, const std::string& method, const std::string& target,
                             const std::string& body, bool token = true) {
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (token) rq += "X-Vesk-Token: tok\r\n";
  rq +=
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

json::Object processBody(const proc::HttpAnswer& a) {
  auto v = json::Read(a.body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

void processScriptCloud(base::testkit::FakeCloud& cloud,
                        const software_robot::DefinitionSyncEnvelope& envelope) {
  const auto& d = envelope.definition;
  json::Object catalog{
      {"schema", "tessiva.software_robot_definition_catalog.v1"},
      {"enterprise_code", "ent"},
      {"owner_user_id", "u1"},
      {"instance_code", "inst-1"},
      {"items", json::Array{json::Object{{"robot_id", d.robot_id},
                                         {"version", d.version},
                                         {"content_hash", d.content_hash},
                                         {"workflow_content_hash", envelope.workflow_content_hash},
                                         {"provider_policy_hash", envelope.provider_policy_hash}}}}};
  cloud.On("POST", kCatalogPathForTest,
           Answer::Json(200, json::Write(json::Object{{"data", catalog}}).value()));
  cloud.On("POST", kPullPathForTest,
           Answer::Json(200, json::Write(json::Object{{"data", json::ToValue(envelope).value()}}).value()));
  cloud.On("POST", kReceiptPathForTest, Answer::Json(200, "{}"));
}

TEST(CatalogProcess, CatalogueAndSaveThroughTheAdapter) {
  base::testkit::FakeCloud cloud;
  cloud.On("POST", kCatalogPathForTest, Answer::Drop());
  auto adapter = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  const std::string catalog = "/orvanta/v1/software-robot/catalog";
  const std::string store_file = (*adapter)->runtime_dir + "/data/software_robot_definitions/ent/u1.json";

  auto empty = proc::Http(addr, "GET", catalog, {"X-Vesk-Token: tok"});
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto data = *processBody(empty).FindObject("data");
  EXPECT_EQ(data.FindNumber("count")->AsInt64(), std::optional<int64_t>(0));
  EXPECT_EQ(*data.FindString("sync_warning"), "");
  EXPECT_EQ(proc::Http(addr, "GET", catalog).status, 401);
  EXPECT_EQ(proc::Http(addr, "POST", catalog, {"X-Vesk-Token: tok"}).status, 405);
  for (const char* q : {"?refresh=1", "?refresh=TRUE"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(proc::Http(addr, "GET", catalog + q, {"X-Vesk-Token: tok"}).status, 200);
  }
  EXPECT_EQ(cloud.Count("POST", kCatalogPathForTest), 0u) << "only refresh=true pulls";

  // The cloud drops the catalogue request and nothing is installed: 503 with the pull error.
  auto unreachable = proc::Http(addr, "GET", catalog + "?refresh=true", {"X-Vesk-Token: tok"});
  EXPECT_EQ(unreachable.status, 503) << unreachable.body;
  EXPECT_EQ(processBody(unreachable).FindNumber("code")->AsInt64(), std::optional<int64_t>(5033));
  EXPECT_FALSE(processBody(unreachable).FindString("msg")->empty());

  const auto envelope = testing::Envelope(testing::SealedDefinition(kProcessRobot));
  processScriptCloud(cloud, envelope);
  auto pulled = proc::Http(addr, "GET", catalog + "?refresh=true", {"X-Vesk-Token: tok"});
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  data = *processBody(pulled).FindObject("data");
  EXPECT_EQ(*data.FindString("sync_warning"), "");
  ASSERT_EQ(data.FindNumber("count")->AsInt64(), std::optional<int64_t>(1));
  const auto& group = data.FindArray("application_robots")->at(0).AsObject();
  EXPECT_EQ(*group.FindString("app_robot_id"), "app.web.crm.example.test");
  EXPECT_EQ(*group.FindString("login_url"), "https://crm.example.test/");
  EXPECT_EQ(*group.FindArray("modules")->at(0).AsObject().FindString("module_code"), "mod_客户");
  const auto& item = data.FindArray("items")->at(0).AsObject();
  EXPECT_EQ(*item.FindString("content_hash"), envelope.definition.content_hash);
  EXPECT_EQ(*item.FindString("capability_type"), "query");
  ASSERT_EQ(cloud.Count("POST", kReceiptPathForTest), 1u);
  // The receipt goes out in its declared order, not sorted by key.
  const std::string receipt = cloud.Requests("POST", kReceiptPathForTest).at(0).body;
  const std::string installed_at = *processBody({.body = receipt}).FindString("installed_at");
  EXPECT_EQ(receipt,
            R"({"schema":"veskcore.software_robot_definition_install_receipt.v1","enterprise_code":"ent",)"
            R"("owner_user_id":"u1","instance_code":"inst-1","robot_id":"crm.customer_list","version":1,)"
            R"("content_hash":")" +
                envelope.definition.content_hash + R"(","status":"installed","installed_at":")" +
                installed_at + R"("})");

  const std::string after_pull = base::ReadFile(store_file).value_or("");
  ASSERT_FALSE(after_pull.empty());
  EXPECT_EQ(proc::Http(addr, "GET", catalog, {"X-Vesk-Token: tok"}).status, 200);
  EXPECT_EQ(base::ReadFile(store_file).value_or(""), after_pull) << "a second read rewrites nothing";

  // A cloud that is gone, with a definition installed: 200 and the error as a warning.
  cloud.Stop();
  auto warned = proc::Http(addr, "GET", catalog + "?refresh=true", {"X-Vesk-Token: tok"});
  ASSERT_EQ(warned.status, 200) << warned.body;
  data = *processBody(warned).FindObject("data");
  EXPECT_FALSE(data.FindString("sync_warning")->empty());
  EXPECT_EQ(data.FindNumber("count")->AsInt64(), std::optional<int64_t>(1));

  // The save route.
  const std::string definitions = "/orvanta/v1/software-robot/definitions";
  const std::string save = R"({"robot_id":"crm.customer_list","robot_version":1,"step_pipeline":[
      {"step_title":"输入关键词","step_kind":"form_field","action_type":"set_value","selector":"#kw",
       "parameter_ref":"keyword"},
      {"step_title":"查询","selector":"button.search","extract_table":true}]})";
  auto posted = processSend(addr, "POST", definitions, save);
  ASSERT_EQ(posted.status, 200) << posted.body;
  const json::Object posted_body = processBody(posted);
  const auto& saved = *posted_body.FindObject("data")->FindObject("item");
  EXPECT_EQ(saved.FindBool("user_customized"), std::optional<bool>(true));
  EXPECT_EQ(saved.FindArray("step_pipeline")->size(), 2u);
  EXPECT_EQ(*saved.FindArray("parameter_names"), (json::Array{"keyword"}));
  const std::string hash = *saved.FindString("content_hash");
  EXPECT_NE(hash, envelope.definition.content_hash);
  auto put = processSend(addr, "PUT", definitions, save);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(*processBody(put).FindObject("data")->FindObject("item")->FindString("content_hash"), hash);

  struct Refusal {
    std::string method, body;
    bool token;
    int status, code;
    std::string msg;
  };
  const std::vector<Refusal> refusals = {
      {"GET", "", true, 405, 405, "method_not_allowed"},
      {"POST", save, false, 401, 401, "desktop_token_invalid"},
      {"POST", "{not json", true, 400, 4001, "software_robot_definition_save_request_invalid"},
      {"POST", std::string(300 * 1024, ' ') + "{}", true, 400, 4001,
       "software_robot_definition_save_request_invalid"},
      {"PUT", R"({"robot_id":"crm.customer_list","robot_version":0,"step_pipeline":[{}]})", true, 400, 4002,
       "software_robot_definition_steps_required"},
      {"PUT", R"({"robot_id":"crm.nothing","robot_version":1,"step_pipeline":[{}]})", true, 400, 4002,
       "software_robot_definition_not_found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.msg);
    auto a = processSend(addr, r.method, definitions, r.body, r.token);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(processBody(a), (json::Object{{"code", r.code}, {"msg", r.msg}}));
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
