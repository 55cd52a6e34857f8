// Test fixture of orchestration and batch runs: a decider that answers the decisions a test
// scripts (and records what it was asked), the ledger's query and create robots and the
// captcha login robot, and a service over real headless chromium and the fixture business
// web app served on loopback.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::adapter::coreapplication::testing {

// Answers the scripted decisions in order (an error where a step is an error); once the
// script is used up it answers "completed". Every request is kept.
class ScriptedDecider final : public capabilityOrchestrationDecider {
 public:
  struct Step {
    CapabilityOrchestrationDecision decision;
    std::string error;  // non-empty: answer this error instead
  };
  base::Result<CapabilityOrchestrationDecision> DecideCapabilityOrchestration(
      const base::Context&, const CapabilityOrchestrationRequest& request) override {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(request);
    if (on_decide_) on_decide_(request);
    if (script_.empty()) return Completed("done");
    Step s = std::move(script_.front());
    script_.pop_front();
    if (!s.error.empty()) return base::Fail(s.error);
    return s.decision;
  }
  void Then(CapabilityOrchestrationDecision d) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back({std::move(d), ""});
  }
  void ThenFail(std::string error) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back({{}, std::move(error)});
  }
  std::vector<CapabilityOrchestrationRequest> Requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Runs inside each decision, before its answer is chosen.
  void OnDecide(std::function<void(const CapabilityOrchestrationRequest&)> fn) {
    std::lock_guard<std::mutex> g(mu_);
    on_decide_ = std::move(fn);
  }

  static CapabilityOrchestrationDecision Dispatch(std::string robot, base::json::Object params = {}) {
    CapabilityOrchestrationDecision d;
    d.Status = "dispatch";
    d.NextRobotID = std::move(robot);
    d.NextParameters = std::move(params);
    d.Reasoning = "按目标调用";
    d.DecisionSource = "agent_reasoning_provider";
    return d;
  }
  static CapabilityOrchestrationDecision Confirm(std::string robot, base::json::Object params) {
    auto d = Dispatch(std::move(robot), std::move(params));
    d.Status = "waiting_confirmation";
    d.RequiresConfirmation = true;
    d.Reasoning = "写操作需确认";
    return d;
  }
  static CapabilityOrchestrationDecision Completed(std::string summary) {
    CapabilityOrchestrationDecision d;
    d.Status = "completed";
    d.FinalSummary = std::move(summary);
    d.DecisionSource = "agent_reasoning_provider";
    return d;
  }

 private:
  mutable std::mutex mu_;  // guards the three fields below
  std::deque<Step> script_;
  std::vector<CapabilityOrchestrationRequest> requests_;
  std::function<void(const CapabilityOrchestrationRequest&)> on_decide_;
};

inline const std::string kOrchLedgerDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/webautomation/testdata/app";
inline const std::string kOrchPagesDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/web";
inline const std::string kOrchBrowser =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/chromium-headless.sh";

// The ledger's table extraction, verified, under the given id and name.
inline std::string OrchLedgerQueryRobot(const std::string& origin,
                                        const std::string& robot_id = "ledger.query",
                                        const std::string& name = "台账查询") {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":")" + robot_id + R"(","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"table","name":"table","state_refs":["state_01"],"locators":[{"locator_id":"table","type":"dom","priority":1,"confidence":0.9,"properties":{"extract_table":true}}]}],
    "transitions":[{"transition_id":"query","from_state":"state_01","to_state":"state_01","action":{"type":"invoke","target_element_ref":"table","arguments":{"step_kind":"table_extract","extract_table":true,"step_title":"查询"}},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[{"transition_ref":"query"}]}],
    "metadata":{"name":")" +
         name + R"(","module_name":"台账","verification_status":"verified",
      "capability_contract":{"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"name","label":"名称","role":"filter","control_type":"text","readback_column":"名称"}]}}})";
}

// The ledger's create robot, verified: duplicate check, dialog, name, save and read-back.
inline std::string OrchLedgerCreateRobot(const std::string& origin) {
  auto step = [](std::string_view tid, std::string_view type, std::string_view element,
                 std::string_view args) {
    return R"({"transition_id":")" + std::string(tid) +
           R"(","from_state":"state_01","to_state":"state_01","action":{"type":")" + std::string(type) +
           R"(","target_element_ref":")" + std::string(element) + R"(","arguments":)" + std::string(args) +
           R"(},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"high","confirmation_action":"confirm"}})";
  };
  const std::string transitions =
      step("dup", "invoke", "dup",
           R"({"step_kind":"precheck_duplicate","parameter_ref":"name","step_title":"查重"})") +
      "," + step("open", "invoke", "add", R"({"step_kind":"open_modal","step_title":"打开新增"})") + "," +
      step("fill", "set_value", "name",
           R"({"step_kind":"form_field","parameter_ref":"name","step_title":"名称"})") +
      "," + step("save", "invoke", "ok", R"({"step_kind":"modal_commit","step_title":"保存"})") + "," +
      step("verify", "invoke", "check", R"({"step_kind":"verify_record","step_title":"回读"})");
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"ledger.create","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"dup","name":"dup","state_refs":["state_01"],"locators":[{"locator_id":"dup","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"precheck_duplicate"}}]},
      {"element_id":"add","name":"add","state_refs":["state_01"],"locators":[{"locator_id":"add","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"open_modal","button_text":"新增"}}]},
      {"element_id":"name","name":"name","state_refs":["state_01"],"locators":[{"locator_id":"name","type":"dom","priority":1,"confidence":0.9,"properties":{"field_label":"名称","form_scope":"dialog"}}]},
      {"element_id":"ok","name":"ok","state_refs":["state_01"],"locators":[{"locator_id":"ok","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"modal_commit","button_text":"确定"}}]},
      {"element_id":"check","name":"check","state_refs":["state_01"],"locators":[{"locator_id":"check","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"verify_record"}}]}],
    "transitions":[)" +
         transitions + R"(],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[{"transition_ref":"dup"},{"transition_ref":"open"},{"transition_ref":"fill"},{"transition_ref":"save"},{"transition_ref":"verify"}]}],
    "metadata":{"name":"台账新增","module_name":"台账","verification_status":"verified","compiler_schema_version":"whitebox.v1",
      "capability_contract":{"contract_kind":"create","key_columns":["编号"],"business_key_fields":["name"],
      "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true,"readback_column":"名称"}]}}})";
}

// The captcha login page's robot: a password, then the sign-in that stops at the captcha.
inline std::string OrchCaptchaRobot(const std::string& origin) {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"portal.login","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/portal","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"login","name":"Login","recognition":{"required_anchors":[{"element_ref":"form","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"form","name":"form","state_refs":["login"],"locators":[{"locator_id":"form","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#login-form"}}]},
      {"element_id":"password","name":"password","state_refs":["login"],"locators":[{"locator_id":"pw","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#password"}}]},
      {"element_id":"submit","name":"submit","state_refs":["login"],"locators":[{"locator_id":"go","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#sign-in"}}]}],
    "transitions":[
      {"transition_id":"type","from_state":"login","to_state":"login","action":{"type":"fill","target_element_ref":"password","arguments":{"parameter_ref":"login_password"}},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}},
      {"transition_id":"go","from_state":"login","to_state":"login","action":{"type":"click","target_element_ref":"submit"},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["login"],"steps":[{"transition_ref":"type"},{"transition_ref":"go"}]}],
    "metadata":{"name":"门户登录","module_name":"门户","verification_status":"verified","start_url":")" +
         origin + R"(/captcha_login.html"}})";
}

// A service over chromium and the ledger pages on loopback (console.html at "/", the
// login pages beside it), with the scripted decider installed and a signed snapshot that
// lets the business account use the ledger's robots.
class OrchestrationBrowserRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium (Debian chromium) is required";
    pages_ = std::make_unique<base::http::Server>([](base::http::Request& rq, base::http::Response& rs) {
      const std::string name = rq.path == "/" ? "/console.html" : rq.path;
      const std::string dir = name == "/console.html" ? kOrchLedgerDir : kOrchPagesDir;
      auto body =
          name.find("..") == std::string::npos ? base::ReadFile(dir + name) : base::Result<std::string>();
      if (!body) {
        rs.status = 404;
        return;
      }
      rs.headers.Add("Content-Type", "text/html; charset=utf-8");
      rs.headers.Add("Cache-Control", "no-store");
      rs.body = std::move(*body);
    });
    ASSERT_TRUE(pages_->Listen("127.0.0.1:0"));
    origin_ = "http://" + pages_->address();
    Config cfg{.EnterpriseCode = "ent",
               .UserID = "u1",
               .InstanceCode = "inst-1",
               .RuntimeDir = dir_.path().string(),
               .SoftwareRobotBrowser = kOrchBrowser};
    HostResources host;
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    svc_ = New(cfg, std::move(host));
    decider_ = std::make_shared<ScriptedDecider>();
    svc_->setOrchestrationDecider(decider_);
  }
  void TearDown() override {
    if (svc_ && svc_->runtime()) {
      for (const auto& o : opened_origins_) {
        if (auto s = svc_->runtime()->pooledSession(
                apps::marrowfin::domain::localcapability::normalizeOriginKey(o)))
          (void)s->Close();
      }
      if (auto s = svc_->runtime()->pooledSession(
              apps::marrowfin::domain::localcapability::normalizeOriginKey(origin_)))
        (void)s->Close();
    }
    svc_.reset();
    pages_.reset();
  }
  void Install(const std::string& text) {
    auto def = software_robot::DecodeDefinition(text, base::json::Members::kLenient);
    ASSERT_TRUE(def.has_value()) << def.error().text();
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    auto r = svc_->definitions()->Install(testing::Envelope(*def), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // Lets the business account of origin use these robots.
  void Allow(const std::string& origin, const std::string& robot_of_app, std::vector<std::string> robots) {
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = origin;
    s.AppRobotID =
        catalogItemFromEnvelope(svc_->definitions()->Get("ent", "u1", robot_of_app, 1).value()).AppRobotID;
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = std::move(robots);
    ASSERT_TRUE(saveSignedAccountSnapshot(*svc_, &s).has_value());
  }
  std::pair<int, base::json::Object> Post(const base::json::Object& body) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(kRunGrantPath);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = base::json::Write(body).value();
    rq.context = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(600));
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    return {rs.status, testing::ObjectOf(rs.body)};
  }
  // The "orchestration" object of a 200 answer (empty on any other answer, with a failure).
  static base::json::Object Orchestration(const std::pair<int, base::json::Object>& a) {
    EXPECT_EQ(a.first, 200) << base::json::Write(a.second).value_or("");
    const auto* data = a.second.FindObject("data");
    const auto* o = data ? data->FindObject("orchestration") : nullptr;
    return o ? *o : base::json::Object{};
  }
  static base::json::Object BatchReport(const std::pair<int, base::json::Object>& a) {
    EXPECT_EQ(a.first, 200) << base::json::Write(a.second).value_or("");
    const auto* data = a.second.FindObject("data");
    const auto* o = data ? data->FindObject("batch_report") : nullptr;
    return o ? *o : base::json::Object{};
  }

  base::testkit::TempDir dir_{"orchestration-browser"};
  std::unique_ptr<base::http::Server> pages_;
  std::string origin_;
  std::vector<std::string> opened_origins_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<ScriptedDecider> decider_;
};

inline std::string TextOf(const base::json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : "<absent>";
}

inline int64_t IntOf(const base::json::Object& o, std::string_view key) {
  const auto* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

// The objects of a list member (empty when it is null or absent).
inline std::vector<base::json::Object> ObjectsOf(const base::json::Object& o, std::string_view key) {
  std::vector<base::json::Object> out;
  if (const auto* a = o.FindArray(key)) {
    for (const auto& v : *a) {
      if (v.IsObject()) out.push_back(v.AsObject());
    }
  }
  return out;
}

}  // namespace apps::marrowfin::adapter::coreapplication::testing
