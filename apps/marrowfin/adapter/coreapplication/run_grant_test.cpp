// The single web capability run's scope and grant handling, its table summary and value
// display, and the verification operations behind the run/grant actions, on a service of
// its own with a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::ObjectOf;
using testing::ServiceRig;

constexpr std::string_view kSingleRunRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "erp.orders", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp",
                          "origins": ["https://erp.example.test"]},
  "states": [{"state_id": "list", "name": "List",
              "recognition": {"required_anchors": [{"element_ref": "search", "weight": 1}], "minimum_score": 0.8}}],
  "elements": [{"element_id": "search", "name": "搜索", "state_refs": ["list"], "locators": [
      {"locator_id": "search.css", "type": "css", "priority": 1, "confidence": 0.9,
       "properties": {"selector": "button.search"}}]}],
  "transitions": [{"transition_id": "t-search", "from_state": "list", "to_state": "list",
                   "action": {"type": "click", "target_element_ref": "search"},
                   "postconditions": [{"type": "state", "state_ref": "list"}], "risk": {"level": "low"}}],
  "operations": [{"operation_id": "search", "name": "搜索订单", "entry_states": ["list"],
                  "steps": [{"transition_ref": "t-search"}]}],
  "metadata": {"name": "订单列表", "module_name": "订单"}
})";

json::Object singleRunServe(ServiceRig& rig, const std::string& body) {
  base::http::Request rq;
  rq.method = "POST";
  rq.path = std::string(kRunGrantPath);
  rq.headers.Set("X-Desktop-Token", "tok");
  rq.body = body;
  rq.context = base::Context::Background();
  base::http::Response rs;
  rig.svc->ServeHTTP(rs, rq);
  return ObjectOf(rs.body);
}

std::string storedStatus(ServiceRig& rig, const std::string& robot, int64_t version = 1) {
  auto env = rig.svc->definitions()->Get("ent", "u1", robot, version);
  if (!env) return "<missing>";
  const auto* s = env->definition.metadata.FindString("verification_status");
  return s ? *s : "";
}

TEST(SingleWebRun, RefusesTargetsOutsideTheDefinition) {
  ServiceRig rig;
  const auto def = testing::SealedDefinition(kSingleRunRobot);
  ASSERT_NO_FATAL_FAILURE(rig.Install(def));
  const auto envelope = testing::Envelope(def);
  const auto desk = testing::Envelope(testing::SealedDefinition(testing::kDeskRobot));
  struct Case {
    std::string name;
    const software_robot::DefinitionSyncEnvelope* env;
    std::string origin, start;
  };
  const std::vector<Case> cases = {
      {"another system", &envelope, "https://other.example.test", "https://other.example.test/"},
      {"start page elsewhere", &envelope, "https://erp.example.test", "https://other.example.test/"},
      {"not a web origin", &envelope, "ftp://erp.example.test", "ftp://erp.example.test/"},
      {"windows robot", &desk, "https://erp.example.test", "https://erp.example.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, st] = executeSingleWebCapability(*rig.svc, base::Context::Background(), *c.env, c.origin,
                                                   c.start, true, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "software_robot_run_target_out_of_scope");
    EXPECT_EQ(result.status, "");
    EXPECT_EQ(rig.svc->grantCounts().run, 0u) << "no grant is filed for a refused target";
  }
}

TEST(SingleWebRun, GrantIsDroppedOnceTheRunReturns) {
  ServiceRig rig;  // no browser configured: the runtime fails the run at once
  const auto def = testing::SealedDefinition(kSingleRunRobot);
  ASSERT_NO_FATAL_FAILURE(rig.Install(def));
  const json::Object params{
      {"operation_id", "forged"}, {"execution_grant_id", "lunari-web-run-forged"}, {"k", 1}};
  for (int i = 0; i < 3; ++i) {
    auto [result, st] = executeSingleWebCapability(*rig.svc, base::Context::Background(),
                                                   testing::Envelope(def), "https://erp.example.test",
                                                   "https://erp.example.test/orders", false, params);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(result.status, "success");
    EXPECT_EQ(rig.svc->grantCounts().run, 0u);
  }
  EXPECT_EQ(params.FindString("operation_id") ? *params.FindString("operation_id") : "", "forged");
  EXPECT_EQ(storedStatus(rig, "erp.orders"), "");

  // Without operations the run asks for "execute", which the binding refuses; the grant
  // stays unbound until it expires or the authorization is dropped.
  auto bare = def;
  bare.operations = std::vector<software_robot::Operation>{};
  auto [result, st] =
      executeSingleWebCapability(*rig.svc, base::Context::Background(), testing::Envelope(bare),
                                 "https://erp.example.test", "https://erp.example.test/", false, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "software_robot_operation_id_invalid");
  EXPECT_EQ(rig.svc->grantCounts().run, 1u);
}

TEST(SingleWebRun, DisplayTextOfValues) {
  struct Case {
    json::Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::Value(20), "20"},
      {json::Value(123456), "123456"},
      {json::Value(1234567), "1.234567e+06"},
      {json::Value(1000000.0), "1e+06"},
      {json::Value(0.5), "0.5"},
      {json::Value(0.0001), "0.0001"},
      {json::Value(0.00001), "1e-05"},
      {json::Value(-2.5e-7), "-2.5e-07"},
      {json::Value(0.1 + 0.2), "0.30000000000000004"},
      {json::Value(0), "0"},
      {json::Value(1e21), "1e+21"},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {json::Value(std::string(" a ")), " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(dynamicValueDisplayText(c.value), c.want);
  }
}

TEST(SingleWebRun, TableSummaries) {
  struct Case {
    std::string name, inner;
    int64_t limit, rows;
    std::string columns, sample;  // JSON, "" when absent
  };
  const std::vector<Case> cases = {
      {"no extracted data", R"({"x":1})", 5, 0, "", ""},
      {"row count from rows",
       R"({"extracted_data":{"tables":[{"row_count":0,"rows":[["a"],["b"],["c"],["d"],["e"],["f"],["g"]]}]}})",
       2, 7, "", R"([{"col_1":"a"},{"col_1":"b"}])"},
      {"row count kept",
       R"({"extracted_data":{"tables":[{"row_count":120,"rows":[["a"],["b"],["c"],["d"],["e"],["f"],["g"]]}]}})",
       1, 120, "", R"([{"col_1":"a"}])"},
      {"records win over rows",
       R"({"extracted_data":{"tables":[{"columns":["N"],"records":[{"N":"r","n":5}],"rows":[["x"]]}]}})", 5,
       1, R"(["N"])", R"([{"N":"r","n":"5"}])"},
      {"empty records give rows",
       R"({"extracted_data":{"tables":[{"columns":["N"],"records":[],"rows":[["x"]]}]}})", 5, 1, R"(["N"])",
       R"([{"N":"x"}])"},
      {"cells skip numbers, blank names number",
       R"({"extracted_data":{"tables":[{"columns":["Name"," ","Code"],"rows":[["a",5," b "]]}]}})", 5, 1,
       R"(["Name"," ","Code"])", R"([{"Name":"a","col_2":"b"}])"},
      {"rows without cells skipped", R"({"extracted_data":{"tables":[{"rows":[[],[1],["z"]]}]}})", 5, 3, "",
       R"([{"col_1":"z"}])"},
      {"later tables ignored", R"({"extracted_data":{"tables":[{"row_count":2},{"row_count":9}]}})", 5, 2, "",
       ""},
      {"flat data",
       R"({"extracted_data":{"row_count":3.9,"columns":["a",1],"records":[{"a":true}],"rows":[["q"]]}})", 5,
       3, R"(["a"])", R"([{"a":"true"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Object inner = ObjectOf(c.inner);
    const TableSummary s = extractTableSummaryFromInnerResult(&inner, c.limit);
    EXPECT_EQ(s.row_count, c.rows);
    if (c.columns.empty()) {
      EXPECT_FALSE(s.columns.has_value());
    } else {
      ASSERT_TRUE(s.columns.has_value());
      EXPECT_EQ(json::Write(json::ToValue(*s.columns).value()).value(), c.columns);
    }
    if (c.sample.empty()) {
      EXPECT_FALSE(s.sample.has_value());
    } else {
      ASSERT_TRUE(s.sample.has_value());
      EXPECT_EQ(json::Value(json::Array(s.sample->begin(), s.sample->end())), *json::Read(c.sample));
    }
  }
  EXPECT_EQ(extractTableSummaryFromInnerResult(nullptr, 5).row_count, 0);

  // The first element is looked at and skipped; a limit of 0 means 3.
  const auto mixed = json::Read(R"([5,{"a":"x"},{"b":"y"},{"c":"z"},{"d":"w"}])").value();
  EXPECT_EQ(sampleRowsFromAny(&mixed, 1),
            std::optional<std::vector<json::Object>>(std::vector<json::Object>{}));
  EXPECT_EQ(sampleRowsFromAny(&mixed, 0)->size(), 2u);
  const json::Value text("rows");
  EXPECT_FALSE(sampleRowsFromAny(&text, 3).has_value());
  EXPECT_FALSE(sampleRowsFromAny(nullptr, 3).has_value());
}

TEST(CapabilityVerification, ManualStatusTable) {
  ServiceRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Install(testing::SealedDefinition(kSingleRunRobot)));
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"capitals", R"("description":"VERIFIED")", "verified"},
      {"another word", R"("description":"done")", "candidate"},
      {"nothing", "", "candidate"},
      {"parameter wins", R"("description":"verified","parameters":{"verification_status":" verified "})",
       "verified"},
      {"parameter wins over description",
       R"("description":"verified","parameters":{"verification_status":" candidate "})", "candidate"},
      {"blank parameter falls back",
       R"("description":" verified ","parameters":{"verification_status":"  "})", "verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"action":"set_capability_status","robot_id":"erp.orders","robot_version":1)";
    if (!c.body.empty()) body += "," + c.body;
    body += "}";
    const json::Object a = singleRunServe(rig, body);
    ASSERT_EQ(a.FindNumber("code")->AsInt64(), std::optional<int64_t>(0)) << json::Write(a).value();
    EXPECT_EQ(*a.FindObject("data")->FindObject("item")->FindString("verification_status"), c.want);
    EXPECT_EQ(storedStatus(rig, "erp.orders"), c.want);
  }

  // A manual mark keeps an existing receipt and refreshes the time; it starts from the
  // manual receipt when there was none.
  auto env = rig.svc->definitions()->Get("ent", "u1", "erp.orders", 1).value();
  EXPECT_EQ(*env.definition.metadata.FindString("last_verified_receipt_ref"),
            "manual-admin-verified:erp.orders");
  const std::string first_at = *env.definition.metadata.FindString("last_verified_at");
  rig.clock.Advance(std::chrono::seconds(90));
  ASSERT_TRUE(setCapabilityVerificationStatus(*rig.svc, " erp.orders ", 0, "verified"));
  env = rig.svc->definitions()->Get("ent", "u1", "erp.orders", 1).value();
  EXPECT_EQ(*env.definition.metadata.FindString("last_verified_receipt_ref"),
            "manual-admin-verified:erp.orders");
  EXPECT_NE(*env.definition.metadata.FindString("last_verified_at"), first_at);
  EXPECT_EQ(env.definition.metadata.FindBool("user_customized"), std::optional<bool>(true));

  // Delete with version 0 deletes version 1.
  const json::Object deleted =
      singleRunServe(rig, R"({"action":"delete_capability","robot_id":"erp.orders","robot_version":0})");
  EXPECT_EQ(*deleted.FindObject("data")->FindString("deleted_robot_id"), "erp.orders");
  EXPECT_EQ(storedStatus(rig, "erp.orders"), "<missing>");
}

TEST(CapabilityVerification, RunMarkLeavesADefinitionSavedMeanwhile) {
  ServiceRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Install(testing::SealedDefinition(kSingleRunRobot)));
  const auto before = rig.svc->definitions()->Get("ent", "u1", "erp.orders", 1).value();

  markDefinitionVerified(*rig.svc, "   ", before);
  EXPECT_EQ(storedStatus(rig, "erp.orders"), "") << "a blank receipt changes nothing";

  // The steps are saved while the run is on its way; its mark must not undo the save.
  auto saved = saveSoftwareRobotDefinitionSteps(
      *rig.svc, "erp.orders", 1,
      {softwareRobotStepView{.StepTitle = "查询", .Selector = "button.q", .ExtractTable = true}});
  ASSERT_TRUE(saved) << saved.error().text();
  markDefinitionVerified(*rig.svc, "local-artifact://receipt/1.json", before);
  auto after = rig.svc->definitions()->Get("ent", "u1", "erp.orders", 1).value();
  EXPECT_EQ(after.definition.content_hash, saved->ContentHash);
  EXPECT_EQ(storedStatus(rig, "erp.orders"), "");

  // The same mark on the definition as stored now does verify it.
  markDefinitionVerified(*rig.svc, " local-artifact://receipt/1.json ", after);
  after = rig.svc->definitions()->Get("ent", "u1", "erp.orders", 1).value();
  EXPECT_EQ(storedStatus(rig, "erp.orders"), "verified");
  EXPECT_EQ(*after.definition.metadata.FindString("last_verified_receipt_ref"),
            "local-artifact://receipt/1.json");
  EXPECT_EQ(lc::ExtractCapabilityContract(after.definition).verification_status, "verified");
  EXPECT_EQ(after.workflow_content_hash, after.definition.content_hash);
}

TEST(SingleWebRun, FourStageRunGoesOnPastAFailedReadiness) {
  ServiceRig rig;  // no browser configured: readiness fails, and so does the run itself
  ASSERT_NO_FATAL_FAILURE(rig.Install(testing::SealedDefinition(kSingleRunRobot)));
  const json::Object a = singleRunServe(
      rig, R"({"robot_id":"erp.orders","robot_version":1,"control_authorized":true,"execute_now":true,)"
           R"("target_origin":"https://erp.example.test","start_url":"https://erp.example.test/orders"})");
  EXPECT_EQ(a.FindNumber("code")->AsInt64(), std::optional<int64_t>(4093)) << json::Write(a).value();
  ASSERT_NE(a.FindObject("data"), nullptr) << json::Write(a).value();
  const json::Object& data = *a.FindObject("data");
  EXPECT_EQ(*data.FindString("workflow_id"), "lunari_robot_run");
  std::vector<std::string> stages;
  for (const auto& s : *data.FindArray("workflow_stages"))
    stages.push_back(*s.AsObject().FindString("status"));
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages[0], "failed");
  EXPECT_EQ(stages[2], "failed") << "the execute stage ran and decided the answer";
  EXPECT_EQ(stages[3], "skipped");
  EXPECT_FALSE(data.Contains("execution_grant_id")) << "the grant answer is not sent";
  EXPECT_EQ(rig.svc->grantCounts().run, 1u);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
