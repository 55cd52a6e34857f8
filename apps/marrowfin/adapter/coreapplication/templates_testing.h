// Fixtures of the work-template tests: verified web robots of one business system, each
// with its own module name, and a snapshot that lets the current user call them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"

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

}  // namespace apps::marrowfin::adapter::coreapplication::testing
