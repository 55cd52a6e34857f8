// Robot MCP tool calls against real headless chromium and the ledger pages on loopback: a
// query tool's rows and summary, a write held as a card and redeemed once by the desktop's
// "mcp_tools_call" (read back as effective), the same card refused again, and a call aimed at
// another origin refused by the single run without tightening any permission.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;

const std::string kMCPLedgerDir =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/webautomation/testdata/app";
const std::string kMCPBrowser =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/chromium-headless.sh";

// A ledger robot: one table extraction; its id's suffix gives its capability type.
std::string mcpLedgerQueryRobot(const std::string& origin, const std::string& robot_id,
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
std::string mcpLedgerCreateRobot(const std::string& origin) {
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

class MCPBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium (Debian chromium) is required";
    pages_ = std::make_unique<base::http::Server>([](base::http::Request& rq, base::http::Response& rs) {
      const std::string name = rq.path == "/" ? "/console.html" : rq.path;
      auto body = name.find("..") == std::string::npos ? base::ReadFile(kMCPLedgerDir + name)
                                                       : base::Result<std::string>();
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
               .SoftwareRobotBrowser = kMCPBrowser};
    HostResources host;
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    svc_ = New(cfg, std::move(host));
    Install(mcpLedgerQueryRobot(origin_, "ledger.row_query", "台账查询", true));
    std::string create = mcpLedgerCreateRobot(origin_);
    create.replace(create.find("\"metadata\":{"), 12, R"("metadata":{"verification_status":"verified",)");
    Install(create);
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = origin_;
    s.AppRobotID =
        catalogItemFromEnvelope(svc_->definitions()->Get("ent", "u1", "ledger.row_query", 1).value())
            .AppRobotID;
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = {"ledger.create", "ledger.row_query"};
    ASSERT_TRUE(saveSignedAccountSnapshot(*svc_, &s).has_value());
  }
  void TearDown() override {
    if (svc_ && svc_->runtime()) {
      if (auto s = svc_->runtime()->pooledSession(lc::normalizeOriginKey(origin_))) (void)s->Close();
    }
    svc_.reset();
    pages_.reset();
  }
  void Install(const std::string& text) {
    auto def = software_robot::DecodeDefinition(text, json::Members::kLenient);
    ASSERT_TRUE(def.has_value()) << def.error().text();
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    auto r = svc_->definitions()->Install(testing::Envelope(*def), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  std::pair<int, json::Object> Action(const json::Object& body) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(kRunGrantPath);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(body).value();
    rq.context = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    return {rs.status, testing::ObjectOf(rs.body)};
  }
  std::pair<std::optional<json::Object>, base::Status> Call(std::string_view name, const json::Object& args,
                                                            std::string_view origin = "") {
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
    return callMCPTool(*svc_, ctx, name, args, false, origin, "");
  }

  base::testkit::TempDir dir_{"mcp-browser"};
  std::unique_ptr<base::http::Server> pages_;
  std::string origin_;
  std::shared_ptr<Service> svc_;
};

int64_t intOf(const json::Object& o, std::string_view key) {
  const auto* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

std::string textOf(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : "<absent>";
}

TEST_F(MCPBrowserTest, QueryRowsAndARedeemedWrite) {
  auto [rows, st] = Call("ledger.row_query", json::Object{{"keep_browser_open", true}});
  ASSERT_TRUE(st) << st.error().text() << " " << (rows ? json::Write(json::Value(*rows)).value_or("") : "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(textOf(*rows, "status"), "success");
  const int64_t before = intOf(*rows, "extracted_row_count");
  EXPECT_GT(before, 0);
  EXPECT_TRUE(textOf(*rows, "summary").find("查询完成：共返回 " + std::to_string(before) + " 条记录") !=
              std::string::npos)
      << textOf(*rows, "summary");

  // The write is held; the desktop redeems the card once.
  auto [held, held_st] =
      Call("ledger.create", json::Object{{"name", "月岚_MCP_R1"}, {"__confirmed_write", true}});
  ASSERT_TRUE(held_st) << held_st.error().text();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(textOf(*held, "status"), "waiting_confirmation");
  EXPECT_EQ(svc_->grantCounts().run, 0u);
  const std::string id = textOf(*held->FindObject("pending_tool_call"), "confirmation_id");
  const json::Object redeem{
      {"action", "mcp_tools_call"},
      {"robot_id", "ledger.create"},
      {"parameters", json::Object{{"confirmation_id", id}, {"name", "请求自带的参数不算"}}}};
  auto [status, body] = Action(redeem);
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const auto* data = body.FindObject("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(textOf(*data, "status"), "success") << json::Write(*data).value();
  EXPECT_EQ(textOf(*data->FindObject("arguments"), "name"), "月岚_MCP_R1");
  EXPECT_FALSE(data->FindObject("arguments")->Contains("confirmation_id"));
  auto [again_status, again] = Action(redeem);
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(textOf(again, "msg"), "mcp_confirmation_invalid");

  // The write was read back as effective.
  EXPECT_EQ(data->FindBool("postcondition_verified"), std::optional<bool>(true))
      << json::Write(*data).value();
  EXPECT_TRUE(textOf(*data, "summary").find("执行成功并通过写后稳定主键回读核验") != std::string::npos)
      << textOf(*data, "summary");
}

TEST_F(MCPBrowserTest, AnotherOriginIsRefusedWithoutTightening) {
  const std::string second = "http://localhost:" + std::to_string(pages_->port());
  auto [result, st] = Call("ledger.row_query", json::Object{}, second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "software_robot_run_target_out_of_scope");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->FindBool("isError"), std::nullopt);
  const auto s = loadPermissionSnapshots(*svc_).at(lc::normalizeOriginKey(origin_));
  EXPECT_EQ(s.AllowedRobotIDs, (std::vector<std::string>{"ledger.create", "ledger.row_query"}));
  EXPECT_TRUE(s.DeniedRobotIDs.empty());
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
