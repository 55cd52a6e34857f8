// Test fixture of the robot application: a service on a fresh runtime directory with a
// fake clock, its identity "ent"/"u1", and sealed definitions to install.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/clock.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"

namespace apps::marrowfin::adapter::coreapplication::testing {

// A windows robot: "press" invokes a low-risk button then a high-risk delete, "fill"
// only sets a value, "delete" only the high-risk delete.
inline constexpr std::string_view kDeskRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "desk.robot", "version": 2,
  "application_binding": {"platform": "windows", "managed_app_ref": "managed-app://windows/desk"},
  "states": [{"state_id": "main", "name": "Main",
              "recognition": {"required_anchors": [{"element_ref": "ok", "weight": 1}], "minimum_score": 0.5}}],
  "elements": [
    {"element_id": "ok", "name": "OK", "state_refs": ["main"], "locators": [
      {"locator_id": "ok-uia", "type": "uia", "priority": 1, "confidence": 0.9,
       "properties": {"automation_id": "okBtn", "control_type": 50000}},
      {"locator_id": "ok-css", "type": "css", "priority": 2, "confidence": 0.5,
       "properties": {"automation_id": "ignored"}}]},
    {"element_id": "del", "name": "Delete", "state_refs": ["main"], "locators": [
      {"locator_id": "del-uia", "type": "uia", "priority": 1, "confidence": 0.9, "properties": {"name": "Delete"}}]},
    {"element_id": "field", "name": "Field", "state_refs": ["main"], "locators": [
      {"locator_id": "f-uia", "type": "windows_uia", "priority": 1, "confidence": 0.9,
       "properties": {"automation_id": "f1"}},
      {"locator_id": "f-blank", "type": "uia", "priority": 2, "confidence": 0.9, "properties": {"name": ""}}]}],
  "transitions": [
    {"transition_id": "t-ok", "from_state": "main", "to_state": "main",
     "action": {"type": "invoke", "target_element_ref": "ok"}, "postconditions": [], "risk": {"level": "low"}},
    {"transition_id": "t-del", "from_state": "main", "to_state": "main",
     "action": {"type": "invoke", "target_element_ref": "del"}, "postconditions": [],
     "risk": {"level": "high", "confirmation_action": " delete_row "}},
    {"transition_id": "t-fill", "from_state": "main", "to_state": "main",
     "action": {"type": "set_value", "target_element_ref": "field"}, "postconditions": [],
     "risk": {"level": "medium", "confirmation_action": "fill_field"}}],
  "operations": [
    {"operation_id": "press", "name": "Press", "entry_states": ["main"],
     "steps": [{"transition_ref": "t-ok"}, {"transition_ref": "t-del"}]},
    {"operation_id": "fill", "name": "Fill", "entry_states": ["main"], "steps": [{"transition_ref": "t-fill"}]},
    {"operation_id": "delete", "name": "Delete", "entry_states": ["main"], "steps": [{"transition_ref": "t-del"}]}]
})";

inline software_robot::Definition SealedDefinition(std::string_view text, std::string robot_id = "",
                                                   int64_t version = 0, std::string platform = "") {
  auto def = software_robot::DecodeDefinition(text, base::json::Members::kLenient);
  EXPECT_TRUE(def.has_value()) << def.error().text();
  software_robot::Definition d = def.value_or(software_robot::Definition{});
  if (!robot_id.empty()) d.robot_id = robot_id;
  if (version > 0) d.version = version;
  if (!platform.empty()) d.application_binding.platform = platform;
  d.content_hash.clear();
  d.content_hash = software_robot::DefinitionContentHash(d).value_or("");
  return d;
}

inline software_robot::DefinitionSyncEnvelope Envelope(const software_robot::Definition& def,
                                                       std::string enterprise = "ent",
                                                       std::string user = "u1") {
  const base::Timestamp at = base::Timestamp::FromUnix(1767225600, 0, 0);
  return {.schema = std::string(software_robot::kSyncEnvelopeSchema),
          .enterprise_code = std::move(enterprise),
          .owner_user_id = std::move(user),
          .application_id = std::string(software_robot::kApplicationID),
          .application_version = "1.0.0",
          .workflow_id = std::string(software_robot::kWorkflowID),
          .workflow_version = 1,
          .workflow_content_hash = "wf-hash",
          .provider_policy_hash = "policy-hash",
          .definition = def,
          .published_at = at,
          .authorized_at = at};
}

struct ServiceRig {
  base::testkit::TempDir dir{"coreapp"};
  base::FakeClock clock{base::Timestamp::FromUnix(1767225600, 0, 0)};
  Config cfg{
      .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
  std::shared_ptr<Service> svc;

  explicit ServiceRig(HostResources host = {}) {
    host.clock = &clock;
    if (!host.Authorized)
      host.Authorized = [](const base::http::Request& rq) {
        return rq.headers.Get("X-Desktop-Token") == "tok";
      };
    svc = New(cfg, std::move(host));
  }
  void Install(const software_robot::Definition& def) {
    ASSERT_NE(svc->definitions(), nullptr);
    auto r = svc->definitions()->Install(Envelope(def), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  softwareRobotRunGrant RunGrant(std::string id, std::string robot, int64_t version, std::string platform) {
    softwareRobotRunGrant g;
    g.GrantID = std::move(id);
    g.EnterpriseCode = "ent";
    g.UserID = "u1";
    g.RobotID = std::move(robot);
    g.Version = version;
    g.Platform = std::move(platform);
    g.NativeWindow = 0x1234;
    g.ExpectedProcessID = 77;
    g.AuthorizationReceipt = "software-robot-run-consent:abc";
    g.Origin = "https://erp.example.test";
    g.StartURL = "https://erp.example.test/list";
    g.SideEffectPolicy = "stop_before_commit";
    g.ExpiresAt = clock.Now().Add(kGrantLifetime);
    return g;
  }
};

inline base::json::Object ObjectOf(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v.has_value() && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}

// A web robot of module "订单" on https://erp.example.test: one low-risk click.
inline software_robot::Definition ErpGoRobot(const std::string& robot_id, const std::string& name,
                                             bool verified, int64_t version = 1) {
  const std::string text = R"({
    "schema": "tessiva.software_robot_definition.v1", "robot_id": ")" +
                           robot_id + R"(", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": ["https://erp.example.test"]},
    "states": [{"state_id": "list", "name": "List",
                "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go"}, "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": ")" +
                           name + R"(", "module_name": "订单", "verification_status": ")" +
                           (verified ? "verified" : "candidate") + R"("}
  })";
  return testing::SealedDefinition(text, "", version);
}

// Checks that an object read from an answer's bytes (the reader keeps member order)
// carries its keys in the declared order: each key is one of `declared`, in that order,
// fields left out when empty aside.
inline void ExpectDeclaredOrder(const base::json::Object& o, const std::vector<std::string>& declared) {
  std::vector<std::string> got;
  for (const auto& m : o) got.emplace_back(m.key);
  std::vector<std::string> want;
  for (const auto& key : declared) {
    if (o.Contains(key)) want.push_back(key);
  }
  EXPECT_EQ(got, want) << "declared: " << ::testing::PrintToString(declared);
}

}  // namespace apps::marrowfin::adapter::coreapplication::testing
