// The robot application's browser tests' set-up: the device ledger and the login pages
// served on loopback, a service driving real headless chromium against them, and the
// ledger robots the tests install.
//   class MyTest : public testing::LedgerBrowserTest {
//    public:
//     MyTest() : LedgerBrowserTest("my-test") {}
//   };   // origin_ is the pages' origin, svc_ the service, Post(...) the run/grant route
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::adapter::coreapplication::testing {

inline const std::string kLedgerPagesDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/webautomation/testdata/app";
inline const std::string kLoginPagesDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/web";
inline const std::string kBrowserWrapper =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/chromium-headless.sh";

// The ledger's query robot: one table extraction on the list state, a high-risk step
// under the compiler's schema.
inline std::string ledgerQueryRobot(const std::string& origin) {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"ledger.query","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"table","name":"table","state_refs":["state_01"],"locators":[{"locator_id":"table","type":"dom","priority":1,"confidence":0.9,"properties":{"extract_table":true}}]}],
    "transitions":[{"transition_id":"query","from_state":"state_01","to_state":"state_01","action":{"type":"invoke","target_element_ref":"table","arguments":{"step_kind":"table_extract","extract_table":true,"step_title":"查询"}},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"high","confirmation_action":"confirm"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[{"transition_ref":"query"}]}],
    "metadata":{"compiler_schema_version":"whitebox.v1","capability_contract":{"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"name","label":"名称","role":"filter","control_type":"text","readback_column":"名称"}]}}})";
}

// A named ledger robot of module "台账": one low-risk table extraction; its id's suffix
// gives its capability type.
inline std::string ledgerNamedRobot(const std::string& origin, const std::string& robot_id,
                                    const std::string& name, bool verified) {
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
         name + R"(","module_name":"台账",)" + (verified ? R"("verification_status":"verified",)" : "") +
         R"("capability_contract":{"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"name","label":"名称","role":"filter","control_type":"text","readback_column":"名称"}]}}})";
}

// The ledger's create robot: duplicate check, dialog, name, save and read-back.
inline std::string ledgerCreateRobot(const std::string& origin) {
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
    "metadata":{"compiler_schema_version":"whitebox.v1","capability_contract":{"contract_kind":"create","key_columns":["编号"],
      "business_key_fields":["name"],
      "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true,"readback_column":"名称"}]}}})";
}

// A service for "ent"/"u1" on a fresh runtime directory whose browser is headless chromium,
// and the pages on loopback, never cached: "/" and "/console.html" are the device ledger,
// the names of extra_pages_ are served from it, every other page from the login pages.
class LedgerBrowserTest : public ::testing::Test {
 protected:
  explicit LedgerBrowserTest(std::string dir_name, std::map<std::string, std::string> extra_pages = {})
      : dir_(std::move(dir_name)), extra_pages_(std::move(extra_pages)) {}

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium (Debian chromium) is required";
    pages_ = std::make_unique<base::http::Server>([this](base::http::Request& rq, base::http::Response& rs) {
      if (on_page_) on_page_();
      const std::string name = rq.path == "/" ? "/console.html" : rq.path;
      rs.headers.Add("Content-Type", "text/html; charset=utf-8");
      rs.headers.Add("Cache-Control", "no-store");
      if (auto it = extra_pages_.find(name); it != extra_pages_.end()) {
        rs.body = it->second;
        return;
      }
      const std::string& dir = name == "/console.html" ? kLedgerPagesDir : kLoginPagesDir;
      auto body =
          name.find("..") == std::string::npos ? base::ReadFile(dir + name) : base::Result<std::string>();
      if (!body) {
        rs.status = 404;
        return;
      }
      rs.body = std::move(*body);
    });
    ASSERT_TRUE(pages_->Listen("127.0.0.1:0"));
    origin_ = "http://" + pages_->address();
    Config cfg{.EnterpriseCode = "ent",
               .UserID = "u1",
               .InstanceCode = "inst-1",
               .RuntimeDir = dir_.path().string(),
               .SoftwareRobotBrowser = kBrowserWrapper};
    HostResources host;
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    svc_ = New(cfg, std::move(host));
  }
  void TearDown() override {
    if (svc_ && svc_->runtime()) {
      if (auto s = svc_->runtime()->pooledSession(
              apps::marrowfin::domain::localcapability::normalizeOriginKey(origin_)))
        (void)s->Close();
    }
    svc_.reset();
    pages_.reset();
  }
  // Installs a definition text, sealed with its content hash.
  void Install(const std::string& text) {
    auto def = software_robot::DecodeDefinition(text, base::json::Members::kLenient);
    ASSERT_TRUE(def.has_value()) << def.error().text();
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    auto r = svc_->definitions()->Install(Envelope(*def), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // A POST with the desktop's token (the run/grant route unless path is given).
  std::pair<int, base::json::Object> Post(const base::json::Object& body,
                                          std::string_view path = kRunGrantPath,
                                          const base::Context& ctx = base::Context::WithTimeout(
                                              base::Context::Background(), std::chrono::seconds(300))) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(path);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = base::json::Write(body).value();
    rq.context = ctx;
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    return {rs.status, ObjectOf(rs.body)};
  }

  base::testkit::TempDir dir_;
  std::map<std::string, std::string> extra_pages_;
  std::unique_ptr<base::http::Server> pages_;
  std::string origin_;
  std::shared_ptr<Service> svc_;
  // Runs on the page server's thread before each page is served.
  std::function<void()> on_page_;
};

}  // namespace apps::marrowfin::adapter::coreapplication::testing
