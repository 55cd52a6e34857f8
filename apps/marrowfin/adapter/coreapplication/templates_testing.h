// Fixtures of the work-template tests: verified web robots of one business system, each
// with its own module name, and a snapshot that lets the current user call them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "base/http/server.h"

namespace apps::marrowfin::adapter::coreapplication::testing {

inline constexpr std::string_view kTemplateOrigin = "https://erp.example.test";

struct TemplateRobot {
  std::string id, name, module;
};

// A verified one-step web robot; its capability type follows the id's suffix.
inline software_robot::Definition TemplateWebRobot(const TemplateRobot& r, int64_t version = 1) {
  const std::string text = R"({
    "schema": "tessiva.software_robot_definition.v1", "robot_id": ")" +
                           r.id + R"(", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": [")" +
                           std::string(kTemplateOrigin) + R"("]},
    "states": [{"state_id": "list", "name": "List",
                "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go"}, "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": ")" +
                           r.name + R"(", "module_name": ")" + r.module +
                           R"(", "verification_status": "verified"}
  })";
  return SealedDefinition(text, "", version);
}

// Lets the current user call exactly the given robot ids of the system.
inline void AllowTemplateRobots(Service& svc, std::vector<std::string> ids) {
  BusinessAccountPermissionSnapshot s;
  s.TargetOrigin = std::string(kTemplateOrigin);
  s.AppRobotID = "app.web.erp.example.test";
  s.BusinessAccount = "alice";
  s.AllowedRobotIDs = std::move(ids);
  auto st = saveSignedAccountSnapshot(svc, &s);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

// A tool definition as the listing gives it, for the steps that take a tool list.
inline MCPToolDefinition TemplateTool(std::string name, std::string module, std::string type,
                                      std::string title = "", bool side_effect = false) {
  MCPToolDefinition t;
  t.Name = std::move(name);
  t.Title = std::move(title);
  auto& ns = t.Annotations.XRobotNamespace;
  ns.ModuleName = std::move(module);
  ns.CapabilityType = std::move(type);
  ns.CapabilityName = t.Name + "-能力";
  ns.TargetOrigin = std::string(kTemplateOrigin);
  ns.HasSideEffect = side_effect;
  return t;
}

// The tenant table's extraction, verified; its records are keyed by 编号.
inline std::string TenantQueryRobot(const std::string& origin) {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"tenant.query","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/tenants","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"table","name":"table","state_refs":["state_01"],"locators":[{"locator_id":"table","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"table","extract_table":true}}]}],
    "transitions":[{"transition_id":"query","from_state":"state_01","to_state":"state_01","action":{"type":"invoke","target_element_ref":"table","arguments":{"extract_table":true,"step_title":"查询"}},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[{"transition_ref":"query"}]}],
    "metadata":{"name":"租户查询","module_name":"租户管理","verification_status":"verified",
      "capability_contract":{"contract_kind":"query","key_columns":["编号"]}}})";
}

// A tenant table served on loopback whose rows live in the server, so rows the test adds
// are there on every page load (the ledger's own rows live in the page and reset on load).
class TenantTablePage {
 public:
  TenantTablePage() {
    server_ = std::make_unique<base::http::Server>([this](base::http::Request&, base::http::Response& rs) {
      ++loads_;
      std::string rows;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& [code, name] : rows_) {
          rows += "<tr><td>" + code + "</td><td>" + name + "</td><td><button>编辑</button></td></tr>";
        }
      }
      rs.headers.Add("Content-Type", "text/html; charset=utf-8");
      rs.headers.Add("Cache-Control", "no-store");
      // A signed-in page of the business system: its menu shows, and no login form.
      rs.body =
          "<!doctype html><html><head><title>租户管理</title><script>localStorage.setItem('userInfo', "
          "JSON.stringify({user: {name: '李四'}}));</script></head><body><nav><a class=\"el-menu-item\" "
          "href=\"/\">租户管理</a></nav><table><thead><tr><th>编号</th><th>租户名称</th><th>操作</th></tr></"
          "thead>"
          "<tbody id=\"rows\">" +
          rows + "</tbody></table></body></html>";
    });
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    origin_ = "http://" + server_->address();
  }
  const std::string& origin() const { return origin_; }
  // Requests served so far: a capability call that reads the table loads the page.
  int Loads() const { return loads_.load(); }
  void Add(std::string code, std::string name) {
    std::lock_guard<std::mutex> g(mu_);
    rows_.emplace_back(std::move(code), std::move(name));
  }

 private:
  std::unique_ptr<base::http::Server> server_;
  std::string origin_;
  std::atomic<int> loads_{0};
  std::mutex mu_;  // guards rows_
  std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace apps::marrowfin::adapter::coreapplication::testing
