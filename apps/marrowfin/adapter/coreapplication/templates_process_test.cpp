// The work-template actions of the run/grant route through the real tessiadapter over
// loopback: defaults built from verified, permitted robots, a save refused with 4002, a
// save and a delete, and the stored file behind them.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/templates_testing.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;

proc::HttpAnswer templatePost(const std::string& addr, const std::string& body) {
  std::string rq =
      "POST " + std::string(kRunGrantPath) + " HTTP/1.1\r\nHost: " + addr +
      "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

json::Object tplBodyOf(const proc::HttpAnswer& a) {
  auto v = json::Read(a.body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

std::vector<std::string> templateIDs(const json::Object& body, std::string_view key = "templates") {
  std::vector<std::string> ids;
  const json::Object* data = body.FindObject("data");
  const json::Array* list = data ? data->FindArray(key) : nullptr;
  if (!list) return {"<no list>"};
  for (const auto& t : *list) {
    const std::string* id = t.IsObject() ? t.AsObject().FindString("template_id") : nullptr;
    ids.push_back(id ? *id : "<no id>");
  }
  return ids;
}

TEST(WorkTemplateProcess, ListSaveAndDeleteOverHTTP) {
  testing::ServiceRig rig;
  rig.Install(testing::TemplateWebRobot({"erp.tenant_query", "租户查询", "租户管理"}));
  rig.Install(testing::TemplateWebRobot({"erp.tenant_create", "新增租户", "租户管理"}));
  rig.Install(testing::TemplateWebRobot({"erp.device_query", "设备查询", "设备管理"}));
  // An unverified robot is no tool, so no template shows it.
  rig.Install(testing::SealedDefinition(R"({"schema": "tessiva.software_robot_definition.v1",
    "robot_id": "erp.role_query", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": ["https://erp.example.test"]},
    "states": [{"state_id": "list", "name": "List", "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go"}, "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": "角色查询", "module_name": "角色管理", "verification_status": "candidate"}})"));
  testing::AllowTemplateRobots(
      *rig.svc, {"erp.tenant_query", "erp.tenant_create", "erp.device_query", "erp.role_query"});
  const std::string file = workTemplatesFilePath(*rig.svc);
  rig.svc.reset();

  auto started = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", rig.dir.path().string()}});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const std::string addr = (*started)->http_addr;

  auto listed = templatePost(addr, R"({"action":" list_work_templates "})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::vector<std::string> defaults = {"tpl_tenant_daily_ops", "tpl_tenant_open_and_verify_flow",
                                             "tpl_iot_device_product_ops"};
  EXPECT_EQ(templateIDs(tplBodyOf(listed)), defaults) << listed.body;
  EXPECT_EQ(templateIDs(tplBodyOf(listed), "items"), defaults);
  EXPECT_TRUE(base::ReadFile(file).has_value()) << "the defaults are written";

  struct Refused {
    std::string name, body, msg;
  };
  const std::vector<Refused> refused = {
      {"no parameters", R"({"action":"save_work_template"})", "work_template_payload_required"},
      {"blank name", R"({"action":"save_work_template","parameters":{"template":{"name":" "}}})",
       "work_template_name_required"},
  };
  for (const auto& r : refused) {
    auto a = templatePost(addr, r.body);
    EXPECT_EQ(a.status, 400) << r.name;
    EXPECT_EQ(tplBodyOf(a), (json::Object{{"code", 4002}, {"msg", r.msg}})) << r.name << ": " << a.body;
  }

  auto saved = templatePost(
      addr, R"({"action":"save_work_template","parameters":{"template":{"template_id":"mine","name":"巡检",)"
            R"("nodes":[{"node_id":"node_1","robot_id":"erp.device_query"}]}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto saved_body = tplBodyOf(saved);
  EXPECT_EQ(templateIDs(saved_body).front(), "mine");
  const json::Object* data = saved_body.FindObject("data");
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->FindObject("template"), nullptr);
  EXPECT_EQ(*data->FindObject("template"), *data->FindObject("saved"));
  EXPECT_EQ(*data->FindObject("template")->FindString("template_kind"), "toolkit");

  auto no_id = templatePost(addr, R"({"action":"delete_work_template"})");
  EXPECT_EQ(no_id.status, 200);
  EXPECT_EQ(templateIDs(tplBodyOf(no_id)).size(), 4u);
  auto deleted =
      templatePost(addr, R"({"action":"delete_work_template","parameters":{"template_id":" mine "}})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(templateIDs(tplBodyOf(deleted)), defaults);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
