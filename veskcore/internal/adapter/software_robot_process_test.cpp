// The robot application through the real tessiadapter binary with the fake cloud as
// VeskCloud: the runtime sync's robot catalogue step (four definitions over two syncs, a
// catalogue of another user, a deployment without the application) and the definition
// store file it writes; then a direct "software_robot_execute" with scope of its own and
// no grant, which touches neither the browser nor the native bridge.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/software_robot_host_testing.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testkit::Answer;
using base::testkit::LoggedRequest;

constexpr const char* kSyncToken = "robot-sync-tok";

constexpr std::string_view kWebRobotTemplate = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "x", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": ["https://erp.example.test"]},
  "states": [{"state_id": "main", "name": "Main",
              "recognition": {"required_anchors": [{"element_ref": "ok", "weight": 1}], "minimum_score": 0.5}}],
  "elements": [{"element_id": "ok", "name": "OK", "state_refs": ["main"], "locators": [
      {"locator_id": "ok-css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "#ok"}}]}],
  "transitions": [{"transition_id": "t-ok", "from_state": "main", "to_state": "main",
     "action": {"type": "click", "target_element_ref": "ok"}, "postconditions": [], "risk": {"level": "low"}}],
  "operations": [{"operation_id": "press", "name": "Press", "entry_states": ["main"], "steps": [{"transition_ref": "t-ok"}]}]
})";

struct syncPublished {
  std::string envelope, item;
};

// A published envelope for E1/u1 and its catalogue entry; the entry may announce another hash.
syncPublished syncPublish(software_robot::Definition def, const std::string& robot_id, bool other_hash) {
  def.robot_id = robot_id;
  def.content_hash.clear();
  def.content_hash = software_robot::DefinitionContentHash(def).value();
  const auto at = base::Timestamp::FromUnix(1767225600, 0, 0);
  software_robot::DefinitionSyncEnvelope env{.schema = std::string(software_robot::kSyncEnvelopeSchema),
                                             .enterprise_code = "E1",
                                             .owner_user_id = "u1",
                                             .application_id = std::string(software_robot::kApplicationID),
                                             .application_version = "1.0.0",
                                             .workflow_id = std::string(software_robot::kWorkflowID),
                                             .workflow_version = 1,
                                             .workflow_content_hash = "wf",
                                             .provider_policy_hash = "pp",
                                             .definition = def,
                                             .published_at = at,
                                             .authorized_at = at};
  json::Object item{{"robot_id", robot_id},
                    {"version", 1},
                    {"content_hash", other_hash ? "sha256:" + std::string(64, '0') : def.content_hash},
                    {"workflow_content_hash", "wf"},
                    {"provider_policy_hash", "pp"}};
  return {*json::Write(*json::ToValue(env)), *json::Write(json::Value(item))};
}

std::string syncCatalog(const std::string& user, const std::vector<std::string>& items) {
  std::string out =
      R"({"data":{"schema":"tessiva.software_robot_definition_catalog.v1","enterprise_code":"E1",)"
      R"("owner_user_id":")" +
      user + R"(","instance_code":"d1","generated_at":"2026-01-01T00:00:00Z","items":[)";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}}";
}

std::string syncProfile(const std::string& application_id) {
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":")" +
         application_id +
         R"(","enterprise_code":"E1","execution_targets":[{"target_id":"host","kind":"local","enabled":true}],)"
         R"("providers":[{"provider_id":"gen","provider_type":"local_process","capability_codes":["robot.run"],)"
         R"("execution_target_ref":"host","adapter_ref":"adapter.gen","enabled":true,"config":{}}],)"
         R"("routing_policies":[{"capability_code":"robot.run","strategy":"fixed",)"
         R"("candidates":[{"provider_ref":"gen"}]}]})";
}

// The scripted cloud: the base steps answer empty, the robot paths from what the test sets.
struct syncCloud {
  base::testkit::FakeCloud cloud;
  std::mutex mu;
  std::string deployments, catalog;
  std::map<std::string, std::string> envelopes;  // robot id → pull answer's data
  std::string rejected_receipt;                  // robot id whose receipt the cloud refuses

  syncCloud() {
    cloud.On("POST", "/api/v1/vesk/skills/workspace", Answer::Json(200, R"({"skills":[]})"));
    cloud.On("POST", "/api/v1/vesk/skills/catalog", Answer::Json(200, R"({"manifest":{"skills":[]}})"));
    cloud.On("POST", "/api/v1/vesk/workflow/catalog", Answer::Json(200, R"({"items":[]})"));
    cloud.On("POST", "/api/v1/vesk/workflows/snapshots/catalog",
             Answer::Json(
                 200, R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"E1",)"
                      R"("owner_user_id":"u1","instance_code":"d1","items":[],)"
                      R"("generated_at":"2026-01-01T00:00:00Z"}})"));
    cloud.OnMatch([this](const LoggedRequest& rq) -> std::optional<Answer> {
      std::lock_guard lock(mu);
      if (rq.path == "/api/v1/vesk/applications/deployments") return Answer::Json(200, deployments);
      if (rq.path == "/api/v1/vesk/software-robots/definitions/catalog") return Answer::Json(200, catalog);
      auto body = json::Read(rq.body);
      const json::Object* o = body && body->IsObject() ? &body->AsObject() : nullptr;
      const std::string* robot = o ? o->FindString("robot_id") : nullptr;
      if (rq.path == "/api/v1/vesk/software-robots/definition" && robot && envelopes.contains(*robot)) {
        return Answer::Json(200, R"({"data":)" + envelopes[*robot] + "}");
      }
      if (rq.path == "/api/v1/vesk/software-robots/definition/receipts") {
        if (robot && *robot == rejected_receipt) return Answer::Json(409, R"({"msg":"refused"})");
        return Answer::Json(200, "{}");
      }
      return std::nullopt;
    });
  }
  size_t Count(const char* path) { return cloud.Count("POST", path); }
};

json::Object syncPost(const std::string& addr, const std::string& path, const std::string& body,
                      std::string* raw = nullptr) {
  base::http::Client client;
  base::http::ClientRequest rq{.method = "POST", .url = "http://" + addr + path, .body = body};
  rq.headers.Set("Content-Type", "application/json");
  rq.headers.Set("X-Vesk-Token", kSyncToken);
  auto rs = client.Do(base::Context::Background(), rq);
  if (!rs) return json::Object{{"transport_error", rs.error().text()}};
  if (raw) *raw = rs->body;
  auto v = json::Read(rs->body);
  return v && v->IsObject() ? v->AsObject() : json::Object{{"unreadable", rs->body}};
}

int64_t syncInt(const json::Object& o, std::string_view key) {
  const auto* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

std::string syncText(const json::Value& v) { return json::Write(v).value_or("<unwritable>"); }

TEST(SoftwareRobotAdapterProcess, RuntimeSyncRobotCatalogueAndUngrantedExecute) {
  syncCloud fake;
  auto web = software_robot::DecodeDefinition(kWebRobotTemplate, json::Members::kLenient);
  ASSERT_TRUE(web.has_value()) << web.error().text();
  auto windows = software_robot::DecodeDefinition(base::ReadFile(testing::kCustomerFormRobot).value_or(""));
  ASSERT_TRUE(windows.has_value());
  const syncPublished same = syncPublish(*windows, "crm.customer-form", false);
  const syncPublished fresh = syncPublish(*web, "robot.fresh", false);
  const syncPublished differs = syncPublish(*web, "robot.differs", true);
  const syncPublished rejected = syncPublish(*web, "robot.rejected", false);
  {
    std::lock_guard lock(fake.mu);
    fake.deployments = R"({"data":{"profiles":[)" + syncProfile("lunari_software_robot") + "]}}";
    fake.catalog = syncCatalog("u1", {same.item});
    fake.envelopes = {{"crm.customer-form", same.envelope},
                      {"robot.fresh", fresh.envelope},
                      {"robot.differs", differs.envelope},
                      {"robot.rejected", rejected.envelope}};
    fake.rejected_receipt = "robot.rejected";
  }

  // A native core that counts what reaches it, and a browser that leaves a mark if run.
  std::atomic<int> bridge_calls{0};
  base::http::Server bridge([&](base::http::Request&, base::http::Response& rs) {
    ++bridge_calls;
    rs.body = R"({"status":"success","message":"","output":{"ready":true}})";
  });
  ASSERT_TRUE(bridge.Listen("127.0.0.1:0").has_value());
  base::testkit::TempDir tools("robot-browser");
  const fs::path mark = tools.path() / "browser-ran";
  const fs::path browser = tools.path() / "browser.py";
  {
    std::ofstream(browser) << "#!/usr/bin/python3\nopen(" << json::Write(json::Value(mark.string())).value()
                           << ", 'w').close()\n";
  }
  ::chmod(browser.c_str(), 0755);

  auto p = testing::AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", kSyncToken},
       {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", fake.cloud.url()},
       {"TESSI_DESKTOP_ENTERPRISE_CODE", "E1"},
       {"TESSI_DESKTOP_USER_ID", "u1"},
       {"TESSI_DESKTOP_INSTANCE_CODE", "d1"},
       {"TESSI_NATIVE_CORE_BASE_URL", "http://127.0.0.1:" + std::to_string(bridge.port())},
       {"TESSI_NATIVE_CORE_TOKEN", "core-tok"},
       {"TESSI_SOFTWARE_ROBOT_BROWSER", browser.string()}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  const fs::path store = fs::path((*p)->runtime_dir) / "data/software_robot_definitions/E1/u1.json";
  const auto robotsOf = [&](const json::Object& answer) -> json::Object {
    const json::Object* data = answer.FindObject("data");
    const json::Object* robots = data ? data->FindObject("software_robots") : nullptr;
    EXPECT_NE(robots, nullptr) << syncText(json::Value(answer));
    return robots ? *robots : json::Object{};
  };
  const std::string sync_body = R"({"session_generation":"g1"})";

  // First sync: one definition, installed and reported.
  json::Object robots = robotsOf(syncPost(addr, "/orvanta/v1/runtime/sync", sync_body));
  EXPECT_EQ(*robots.FindString("schema"), "veskcore.software_robot_catalog_sync.v1");
  EXPECT_EQ(*robots.FindString("owner_user_id"), "u1");
  EXPECT_EQ(syncInt(robots, "catalog_count"), 1);
  EXPECT_EQ(syncInt(robots, "installed_count"), 1);
  ASSERT_TRUE(fs::exists(store)) << (*p)->Log();

  // Second sync: four definitions; the first is already installed with the same hash.
  {
    std::lock_guard lock(fake.mu);
    fake.catalog = syncCatalog("u1", {fresh.item, same.item, differs.item, rejected.item});
  }
  robots = robotsOf(syncPost(addr, "/orvanta/v1/runtime/sync", sync_body));
  EXPECT_EQ(syncInt(robots, "catalog_count"), 4);
  EXPECT_EQ(syncInt(robots, "installed_count"), 1);
  EXPECT_EQ(syncInt(robots, "unchanged_count"), 1);
  ASSERT_NE(robots.FindArray("failed_definitions"), nullptr) << syncText(json::Value(robots));
  EXPECT_EQ(*robots.FindArray("failed_definitions"),
            (json::Array{"robot.differs:software_robot_sync_envelope_mismatch",
                         "robot.rejected:receipt_rejected"}));
  ASSERT_NE(robots.FindArray("receipts"), nullptr);
  const json::Array& receipts = *robots.FindArray("receipts");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(*receipts[0].AsObject().FindString("robot_id"), "robot.fresh");
  EXPECT_EQ(*receipts[0].AsObject().FindString("status"), "installed");
  EXPECT_EQ(*receipts[1].AsObject().FindString("robot_id"), "crm.customer-form");
  EXPECT_EQ(*receipts[1].AsObject().FindString("status"), "already_installed");
  EXPECT_EQ(*receipts[1].AsObject().FindString("instance_code"), "d1");
  // The store file holds what was installed; a rejected receipt keeps its definition.
  const std::string stored = base::ReadFile(store).value_or("");
  for (const char* id : {"crm.customer-form", "robot.fresh", "robot.rejected"}) {
    EXPECT_NE(stored.find(std::string("\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(stored.find("robot.differs"), std::string::npos);
  EXPECT_EQ(fake.Count("/api/v1/vesk/software-robots/definition/receipts"), 4u);

  // A catalogue of another user of the enterprise: nothing is pulled or installed.
  {
    std::lock_guard lock(fake.mu);
    fake.catalog = syncCatalog("u2", {fresh.item});
  }
  const size_t pulls = fake.Count("/api/v1/vesk/software-robots/definition");
  robots = robotsOf(syncPost(addr, "/orvanta/v1/runtime/sync", sync_body));
  EXPECT_EQ(syncInt(robots, "catalog_count"), 0);
  EXPECT_FALSE(robots.Contains("receipts"));
  EXPECT_FALSE(robots.Contains("failed_definitions"));
  EXPECT_EQ(fake.Count("/api/v1/vesk/software-robots/definition"), pulls);

  // A deployment without the application: the empty record, and no robot call at all.
  {
    std::lock_guard lock(fake.mu);
    fake.deployments = R"({"data":{"profiles":[)" + syncProfile("another_app") + "]}}";
  }
  const size_t catalogs = fake.Count("/api/v1/vesk/software-robots/definitions/catalog");
  robots = robotsOf(syncPost(addr, "/orvanta/v1/runtime/sync", sync_body));
  EXPECT_EQ(syncInt(robots, "catalog_count"), 0);
  EXPECT_EQ(syncInt(robots, "installed_count"), 0);
  EXPECT_EQ(*robots.FindString("instance_code"), "d1");
  EXPECT_FALSE(robots.Contains("receipts"));
  EXPECT_EQ(fake.Count("/api/v1/vesk/software-robots/definitions/catalog"), catalogs);
  EXPECT_EQ(fake.Count("/api/v1/vesk/software-robots/definition"), pulls);

  // Direct invokes of installed robots, windows and web, with scope values of their own
  // and no grant: failed by the grant binder before the robot runtime is reached.
  struct Case {
    std::string name, ref, parameters;
  };
  const Case cases[] = {
      {"windows", "software-robot://crm.customer-form@1",
       R"({"operation_id":"submit-customer","native_window":3001,"expected_process_id":7100,)"
       R"("authorization_receipt":"forged","authorized_actions":{"delete_everything":true}})"},
      {"web", "robot.fresh@1",
       R"({"operation_id":"press","target_origin":"https://erp.example.test","start_url":"https://erp.example.test/",)"
       R"("side_effect_policy":"allow_scoped_commit","side_effect_grant_id":"forged","authorized_actions":{"x":true}})"},
      {"web, a grant id nobody issued", "robot.fresh@1",
       R"({"operation_id":"press","execution_grant_id":"lunari-web-run-00","target_origin":"https://erp.example.test"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    json::Object answer = syncPost(
        addr, "/orvanta/v1/skills/invoke",
        R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"E1","user_id":"u1",)"
        R"("instance_code":"d1","task_id":"t-)" +
            c.name +
            R"(","domain_code":"robot","task_code":"robot",)"
            R"("tool_name":"software_robot_execute","executor_type":"local_skill","arguments":{"definition_ref":")" +
            c.ref + R"(","parameters":)" + c.parameters + "}}",
        &raw);
    EXPECT_NE(raw.find(R"("status":"failed")"), std::string::npos) << raw;
    EXPECT_NE(raw.find("software_robot_run_grant_invalid"), std::string::npos) << raw;
  }
  EXPECT_EQ(bridge_calls.load(), 0);
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace veskcore::adapter
