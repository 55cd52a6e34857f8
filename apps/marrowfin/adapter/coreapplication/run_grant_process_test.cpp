// The run/grant and element-picker routes through the real tessiadapter over loopback:
// every refusal of the two routes, the web grant answer and its scope, the actions that
// later parts answer, and the stores that do not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;

constexpr std::string_view kGrantWebRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "erp.order_list", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp",
                          "origins": ["https://erp.example.test"]},
  "states": [{"state_id": "list", "name": "List",
              "recognition": {"required_anchors": [{"element_ref": "search", "weight": 1}], "minimum_score": 0.8}}],
  "elements": [{"element_id": "search", "name": "搜索", "state_refs": ["list"], "locators": [
      {"locator_id": "search.css", "type": "css", "priority": 1, "confidence": 0.9,
       "properties": {"selector": "button.search"}}]}],
  "transitions": [{"transition_id": "t-search", "from_state": "list", "to_state": "list",
                   "action": {"type": "click", "target_element_ref": "search"}, "postconditions": [],
                   "risk": {"level": "low"}}],
  "operations": [{"operation_id": "search", "name": "搜索订单", "entry_states": ["list"],
                  "steps": [{"transition_ref": "t-search"}]}],
  "metadata": {"name": "订单列表", "module_name": "订单"}
})";

const char* const kGrantTok = "X-Vesk-Token: tok";

struct grantAdapter {
  base::testkit::TempDir dir{"run-grant"};
  std::unique_ptr<proc::AdapterProcess> process;
};

// Installs the definitions into a fresh runtime directory, then starts the adapter on it;
// prepare may break a store before the start.
std::unique_ptr<grantAdapter> startGrantAdapter(const std::vector<software_robot::Definition>& defs,
                                                const std::function<void(const std::string&)>& prepare = {}) {
  auto a = std::make_unique<grantAdapter>();
  const std::string runtime = a->dir.path().string();
  Config cfg{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = runtime};
  {
    auto store =
        apps::marrowfin::domain::softwarerobotstore::Store::New(softwareRobotDefinitionStatePath(cfg));
    EXPECT_TRUE(store.has_value());
    if (!store) return nullptr;
    for (const auto& d : defs) EXPECT_TRUE((*store)->Install(testing::Envelope(d), {}).has_value());
  }
  if (prepare) prepare(runtime);
  auto started = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", runtime}});
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text());
  if (!started) return nullptr;
  a->process = std::move(*started);
  return a;
}

proc::HttpAnswer grantPost(const std::string& addr, std::string_view path, const std::string& body,
                           bool token = true, const std::string& method = "POST") {
  std::string rq =
      method + " " + std::string(path) + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (token) rq += std::string(kGrantTok) + "\r\n";
  rq +=
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

json::Object grantBody(const proc::HttpAnswer& a) {
  auto v = json::Read(a.body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

bool lowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RunGrantProcess, RefusalsOfBothRoutes) {
  const auto web = testing::SealedDefinition(kGrantWebRobot);
  const auto slashed = testing::SealedDefinition(kGrantWebRobot, "erp.slashed", 1);
  auto slashed_def = slashed;
  slashed_def.application_binding.origins = {"https://erp.example.test/"};
  slashed_def.content_hash.clear();
  slashed_def.content_hash = software_robot::DefinitionContentHash(slashed_def).value_or("");
  const auto desk = testing::SealedDefinition(testing::kDeskRobot);
  const auto other = testing::SealedDefinition(kGrantWebRobot, "erp.mainframe", 1, "mainframe");
  auto adapter = startGrantAdapter({web, slashed_def, desk, other});
  ASSERT_TRUE(adapter && adapter->process);
  const std::string addr = adapter->process->http_addr;

  struct Row {
    std::string name, path, body;
    bool token;
    int status, code;
    std::string msg;
    std::string method = "POST";
  };
  const std::string grant(kRunGrantPath), picker(kWebPickerPath);
  const std::string web_grant =
      R"({"robot_id":"erp.order_list","robot_version":1,"control_authorized":true,)"
      R"("target_origin":"https://erp.example.test","start_url":"https://erp.example.test/orders")";
  const std::vector<Row> rows = {
      {"get", grant, "", true, 405, 405, "method_not_allowed", "GET"},
      {"no token", grant, "{}", false, 401, 401, "desktop_token_invalid"},
      {"not json", grant, "{not json", true, 400, 4001, "software_robot_run_authorization_invalid"},
      {"over 256 KiB", grant, std::string(257 * 1024, ' ') + "{}", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"wrong type", grant, R"({"robot_version":"1"})", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"no consent", grant, R"({"robot_id":"erp.order_list","robot_version":1})", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"blank robot", grant, R"({"robot_id":"  ","robot_version":1,"control_authorized":true})", true, 400,
       4001, "software_robot_run_authorization_invalid"},
      {"version 0 of an installed robot", grant,
       R"({"robot_id":"erp.order_list","robot_version":0,"control_authorized":true})", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"negative version", grant,
       R"({"robot_id":"erp.order_list","robot_version":-3,"control_authorized":true})", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"capitals are no action", grant, R"({"action":"MCP_RPC"})", true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"not installed", grant, R"({"robot_id":"erp.none","robot_version":1,"control_authorized":true})", true,
       404, 4041, "software_robot_definition_not_ready"},
      {"origin of another system", grant,
       R"({"robot_id":"erp.order_list","robot_version":1,"control_authorized":true,)"
       R"("target_origin":"https://other.example.test","start_url":"https://other.example.test/"})",
       true, 400, 4002, "software_robot_run_target_out_of_scope"},
      {"start outside the origin", grant,
       R"({"robot_id":"erp.order_list","robot_version":1,"control_authorized":true,)"
       R"("target_origin":"https://erp.example.test","start_url":"https://other.example.test/"})",
       true, 400, 4002, "software_robot_run_target_out_of_scope"},
      {"definition origin with a slash", grant,
       R"({"robot_id":"erp.slashed","robot_version":1,"control_authorized":true,)"
       R"("target_origin":"https://erp.example.test/","start_url":"https://erp.example.test/"})",
       true, 400, 4002, "software_robot_run_target_out_of_scope"},
      {"window missing", grant,
       R"({"robot_id":"desk.robot","robot_version":2,"control_authorized":true,"native_window":4660})", true,
       400, 4003, "software_robot_run_window_required"},
      {"window list unavailable", grant,
       R"({"robot_id":"desk.robot","robot_version":2,"control_authorized":true,"native_window":4660,)"
       R"("process_id":77})",
       true, 409, 4091, "software_robot_target_window_changed"},
      {"platform", grant, R"({"robot_id":"erp.mainframe","robot_version":1,"control_authorized":true})", true,
       409, 4092, "software_robot_platform_not_supported"},
      {"binding", grant, web_grant + R"(,"execute_now":true,"operation_id":"nope"})", true, 400, 4004,
       "software_robot_operation_id_invalid"},
      {"resume of an unknown run", grant, R"({"interaction_id":"nope","interaction_action":"resume"})", true,
       409, 4093, ""},
      {"unknown action with an interaction", grant,
       R"({"action":"whatever","interaction_id":"nope","control_authorized":true,"robot_id":"erp.order_list",)"
       R"("robot_version":1})",
       true, 409, 4093, ""},
      {"contract missing", grant,
       R"({"action":"save_contract","robot_id":"erp.order_list","robot_version":1})", true, 400, 4002,
       "capability_contract_required"},
      {"configure without contract", grant, R"({"action":" configure_contract "})", true, 400, 4002,
       "capability_contract_required"},
      {"delete not installed", grant,
       R"({"action":"delete_capability","robot_id":"erp.none","robot_version":1})", true, 400, 4002,
       "software_robot_definition_not_installed"},
      {"status of nothing", grant,
       R"({"action":"set_capability_status","robot_id":"erp.none","robot_version":1})", true, 400, 4002,
       "software_robot_definition_not_installed"},
      {"save steps of nothing", grant,
       R"({"action":"save_definition","robot_id":"erp.none","robot_version":1,"step_pipeline":[{}]})", true,
       400, 4002, "software_robot_definition_not_found"},
      {"login scope", grant, R"({"action":"open_login_browser","target_origin":"ftp://erp.example.test"})",
       true, 400, 4002, "software_robot_login_scope_invalid"},
      {"pick outside the origin", grant,
       R"({"action":"pick_element","target_origin":"https://erp.example.test","start_url":"https://x.test/"})",
       true, 409, 4094, "software_robot_web_picker_scope_invalid"},
      {"acceptance of a candidate contract", grant,
       R"({"action":"accept_capability","robot_id":"erp.order_list","robot_version":1,)"
       R"("capability_contract":{"contract_kind":"candidate_action","key_columns":["编号"]}})",
       true, 409, 4095, ""},
      {"picker get", picker, "", true, 405, 405, "method_not_allowed", "GET"},
      {"picker no token", picker, "{}", false, 401, 401, "desktop_token_invalid"},
      {"picker not json", picker, "[", true, 400, 4001, "software_robot_web_picker_request_invalid"},
      {"picker over 64 KiB", picker, std::string(65 * 1024, ' ') + "{}", true, 400, 4001,
       "software_robot_web_picker_request_invalid"},
      {"picker wrong type", picker, R"({"target_origin":5})", true, 400, 4001,
       "software_robot_web_picker_request_invalid"},
      {"picker outside the origin", picker,
       R"({"target_origin":"https://erp.example.test","start_url":"https://x.test/"})", true, 409, 4094,
       "software_robot_web_picker_scope_invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = grantPost(addr, r.path, r.body, r.token, r.method);
    EXPECT_EQ(a.status, r.status) << a.body;
    const json::Object body = grantBody(a);
    EXPECT_EQ(body.FindNumber("code") ? body.FindNumber("code")->AsInt64() : std::nullopt,
              std::optional<int64_t>(r.code))
        << a.body;
    const std::string* msg = body.FindString("msg");
    ASSERT_NE(msg, nullptr) << a.body;
    if (r.msg.empty()) {
      EXPECT_FALSE(msg->empty());
    } else {
      EXPECT_EQ(*msg, r.msg);
    }
  }

  // The acceptance refusal names the contract check and still carries the report and item.
  auto refused =
      grantPost(addr, grant,
                R"({"action":"accept_capability","robot_id":"erp.order_list","robot_version":1,)"
                R"("capability_contract":{"contract_kind":"candidate_action","key_columns":["编号"]}})");
  const json::Object refused_body = grantBody(refused);
  EXPECT_TRUE(refused_body.FindString("msg")->starts_with("contract_not_configured")) << refused.body;
  ASSERT_NE(refused_body.FindObject("data"), nullptr);
  EXPECT_TRUE(refused_body.FindObject("data")->Contains("report"));
  EXPECT_TRUE(refused_body.FindObject("data")->Contains("item"));

  // Orchestration and batches are served: without the control flag both are refused.
  for (const char* action : {" orchestrate ", "batch_reconcile"}) {
    SCOPED_TRACE(action);
    auto a = grantPost(addr, grant, json::Write(json::Object{{"action", action}}).value());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(grantBody(a),
              (json::Object{{"code", 4001}, {"msg", "software_robot_run_authorization_invalid"}}));
  }
  // The template actions reach their module, surrounding spaces and all, through the
  // permission dispatcher: without parameters each answers its own way.
  struct TemplateRow {
    const char* action;
    int status, code;
  };
  for (const auto& r :
       {TemplateRow{"save_work_template", 400, 4002}, TemplateRow{" list_work_templates", 200, 0},
        TemplateRow{"delete_work_template", 200, 0}, TemplateRow{"run_template_watch_tick", 409, 4095},
        TemplateRow{"configure_template_watch", 400, 4002}}) {
    SCOPED_TRACE(r.action);
    auto a = grantPost(addr, grant, json::Write(json::Object{{"action", r.action}}).value());
    EXPECT_EQ(a.status, r.status) << a.body;
    const json::Object body = grantBody(a);
    const auto* code = body.FindNumber("code");
    ASSERT_NE(code, nullptr) << a.body;
    EXPECT_EQ(code->AsInt64(), r.code) << a.body;
  }
}

TEST(RunGrantProcess, WebGrantsAndTheirAnswer) {
  auto adapter = startGrantAdapter({testing::SealedDefinition(kGrantWebRobot)});
  ASSERT_TRUE(adapter && adapter->process);
  const std::string addr = adapter->process->http_addr;
  struct Case {
    std::string name, origin, start;
    bool commit;
    std::string want_start, want_policy;
  };
  const std::vector<Case> cases = {
      {"origin with a slash", "https://erp.example.test/", "https://erp.example.test/", false,
       "https://erp.example.test/", "stop_before_commit"},
      {"start page, commit", " https://erp.example.test ", "https://erp.example.test/orders?a=1", true,
       "https://erp.example.test/orders?a=1", "allow_scoped_commit"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object rq{{"robot_id", "erp.order_list"}, {"robot_version", 1},
                    {"control_authorized", true},   {"target_origin", c.origin},
                    {"start_url", c.start},         {"allow_scoped_commit", c.commit}};
    auto a = grantPost(addr, kRunGrantPath, json::Write(rq).value());
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Object body = grantBody(a);
    EXPECT_EQ(*body.FindString("msg"), "ok");
    const json::Object& d = *body.FindObject("data");
    std::vector<std::string> keys;
    for (const auto& m : d) keys.emplace_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"execution_grant_id", "expires_at", "platform", "robot_id",
                                              "robot_version", "side_effect_grant_id", "side_effect_policy",
                                              "start_url", "target_origin"}));
    const std::string id = *d.FindString("execution_grant_id");
    ASSERT_TRUE(id.starts_with("lunari-web-run-")) << id;
    EXPECT_EQ(id.size(), 15u + 48u);
    EXPECT_TRUE(lowerHex(id.substr(15))) << id;
    ids.insert(id);
    EXPECT_EQ(*d.FindString("platform"), "web");
    EXPECT_EQ(*d.FindString("target_origin"), "https://erp.example.test");
    EXPECT_EQ(*d.FindString("start_url"), c.want_start);
    EXPECT_EQ(*d.FindString("side_effect_policy"), c.want_policy);
    const std::string side = *d.FindString("side_effect_grant_id");
    if (c.commit) {
      EXPECT_TRUE(side.starts_with("lunari-web-run-commit-")) << side;
    } else {
      EXPECT_EQ(side, "");
    }
    auto expires = base::ParseRFC3339(*d.FindString("expires_at"));
    ASSERT_TRUE(expires.has_value()) << *d.FindString("expires_at");
  }
  EXPECT_EQ(ids.size(), cases.size()) << "every grant has its own id";
}

TEST(RunGrantProcess, StoresThatDoNotOpen) {
  // The definition store is not readable: every grant request is refused with 5031.
  {
    auto adapter = startGrantAdapter({}, [](const std::string& runtime) {
      Config cfg{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = runtime};
      const std::string path = softwareRobotDefinitionStatePath(cfg);
      ASSERT_TRUE(base::MakeDirs(std::filesystem::path(path).parent_path()));
      ASSERT_TRUE(base::WriteFile(path, "{not json"));
    });
    ASSERT_TRUE(adapter && adapter->process);
    auto a = grantPost(adapter->process->http_addr, kRunGrantPath,
                       R"({"robot_id":"erp.order_list","robot_version":1,"control_authorized":true})");
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(grantBody(a), (json::Object{{"code", 5031}, {"msg", "software_robot_store_unavailable"}}));
  }
  // The recording store cannot be opened: a windows grant is refused before the window list.
  {
    auto adapter =
        startGrantAdapter({testing::SealedDefinition(testing::kDeskRobot)}, [](const std::string& runtime) {
          ASSERT_TRUE(base::WriteFile(runtime + "/data/software_robot_recordings", "not a directory"));
        });
    ASSERT_TRUE(adapter && adapter->process);
    auto a = grantPost(adapter->process->http_addr, kRunGrantPath,
                       R"({"robot_id":"desk.robot","robot_version":2,"control_authorized":true,)"
                       R"("native_window":4660,"process_id":77})");
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(grantBody(a),
              (json::Object{{"code", 5032}, {"msg", "software_robot_recording_store_unavailable"}}));
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
