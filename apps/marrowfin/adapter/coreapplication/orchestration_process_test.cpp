// "orchestrate" and "batch_reconcile" over real HTTP against the real tessiadapter: the
// decisions come from the hosted authoring service with the fake app-server as the model
// (through the cloud route, the local endpoint as its fallback), the robots run in real
// headless chromium against the ledger pages on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
using testing::IntOf;
using testing::ObjectsOf;
using testing::TextOf;

// One turn/start rule whose agent message is the decision text.
json::Value decisionTurn(const std::string& status, const std::string& robot, const std::string& summary) {
  // The decision travels as JSON text inside an agent message, so it is serialised here and placed
  // as a string below. The parameters are encoded once more: next_parameters_json is itself a
  // string holding an object, here an empty one. A closing decision passes an empty robot id and a
  // summary.
  const std::string message =
      json::Write(
          json::Value(json::Object{{"schema", "tessiva.software_robot_capability_orchestration_decision.v1"},
                                   {"status", status},
                                   {"verification_summary", "上一步已核验"},
                                   {"governance_note", ""},
                                   {"reasoning", "按目标调用台账查询"},
                                   {"next_robot_id", robot},
                                   {"next_parameters_json", "{}"},
                                   {"final_summary", summary}}))
          .value();
  // The order matters: the request is answered first, then the finished message is announced, then
  // the end of the turn. If the turn ended before the message, there would be no decision text to
  // read at that point. Both notifications carry the same turn id placeholder.
  return json::Object{
      {"steps",
       json::Array{json::Object{{"respond", json::Object{}}},
                   json::Object{{"notify", "item/completed"},
                                {"params", json::Object{{"turnId", "${turnId}"},
                                                        {"item", json::Object{{"type", "agentMessage"},
                                                                              {"text", message}}}}}},
                   json::Object{{"notify", "turn/completed"},
                                {"params", json::Object{{"turn", json::Object{{"id", "${turnId}"},
                                                                              {"status", "completed"}}}}}}}}};
}

TEST(OrchestrationProcess, OrchestrateAndBatchThroughTheBinary) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
      << "headless chromium (Debian chromium) is required";
  base::testkit::TempDir dir("orchestration-process");
  // Every path gets the ledger page, so the robot's start address needs no routing. The file is
  // read again for each request, and an unreadable file gives an empty page.
  base::http::Server pages([](base::http::Request& rq, base::http::Response& rs) {
    auto body = base::ReadFile(testing::kOrchLedgerDir + "/console.html");
    rs.headers.Add("Content-Type", "text/html; charset=utf-8");
    rs.body = body.value_or("");
  });
  // Port 0 lets the system choose a free port, so the origin can be built only after Listen has
  // succeeded. The robot definition and the snapshot both depend on that origin.
  ASSERT_TRUE(pages.Listen("127.0.0.1:0"));
  const std::string origin = "http://" + pages.address();

  // The robots and the business account's snapshot, filed before the binary starts.
  {
    // The same enterprise, user, instance and runtime folder are handed to the binary below; with
    // other values it would not find what is filed here.
    Config cfg{
        .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
    auto svc = New(cfg, {});
    auto def =
        software_robot::DecodeDefinition(testing::OrchLedgerQueryRobot(origin), json::Members::kLenient);
    ASSERT_TRUE(def.has_value());
    // The hash is computed over the decoded definition, which contains this run's origin and so
    // differs with the port. It has to be set before the definition is wrapped in its envelope and
    // installed.
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    ASSERT_TRUE(svc->definitions()->Install(testing::Envelope(*def), {}).has_value());
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = origin;
    // The application robot's id is derived from the installed definition instead of being written
    // out, so the install must come before the snapshot. The version asked for is 1, the same one
    // the batch request names later.
    s.AppRobotID =
        catalogItemFromEnvelope(svc->definitions()->Get("ent", "u1", "ledger.query", 1).value()).AppRobotID;
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = {"ledger.query"};
    ASSERT_TRUE(saveSignedAccountSnapshot(*svc, &s).has_value());
  }

  // One entry per decision: the first sends the query robot, the second closes the orchestration
  // with a summary. No further decision is needed, because the query needs no confirmation.
  const json::Array turns_script{decisionTurn("dispatch", "ledger.query", ""),
                                 decisionTurn("completed", "", "已查询台账")};
  const json::Object script{{"methods", json::Object{{"turn/start", turns_script}}}};
  auto engine = base::testkit::FakeAppServer::FromScript(json::Write(script).value());
  ASSERT_TRUE(engine) << engine.error().text();
  // The cloud route and the local websocket share this one model, so whichever of them a decision
  // takes, it uses the same script and lands in the same log.
  std::shared_ptr<base::testkit::FakeAppServer> model(std::move(*engine));
  // The log is set before either route is opened, so that no turn can be missed by the count
  // further down.
  model->SetLog(dir.File("model.jsonl"));
  base::testkit::FakeCloud cloud;
  base::testkit::ServeCloudCodexRpc(cloud, model);
  base::testkit::FakeAppServerWebSocket ws(model);

  // The binary is started last: the page server, the cloud and the websocket must already be
  // listening, since their addresses are passed in its environment.
  auto adapter = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", dir.path().string()},
                                              {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
                                              {"TESSI_CODEX_APP_SERVER_ENDPOINT", ws.url()},
                                              {"TESSI_SOFTWARE_ROBOT_BROWSER", testing::kOrchBrowser}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  // Sends one JSON body to the run grant route and returns the status with the parsed answer. The
  // length is the byte count of the UTF-8 text, not the number of characters: the goal 查询台账 has 4
  // characters but takes 12 bytes.
  auto post = [&](const json::Object& body) {
    const std::string text = json::Write(body).value();
    const std::string& addr = (*adapter)->http_addr;
    auto a = proc::RawHttp(addr, "POST " + std::string(kRunGrantPath) + " HTTP/1.1\r\nHost: " + addr +
                                     "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: "
                                     "application/json\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text);
    // Read from the answer's bytes, so the members stand in the order they were written.
    return std::pair<int, json::Object>{a.status, testing::ObjectOf(a.body)};
  };
  // The expected order of a turn's members in the written JSON. A member that is added or moved in
  // the turn view has to be placed accordingly here.
  const std::vector<std::string> turn_fields = {"step",
                                                "robot_id",
                                                "qualified_title",
                                                "robot_name",
                                                "app_robot_id",
                                                "app_robot_name",
                                                "target_origin",
                                                "module_name",
                                                "capability_type",
                                                "verification_summary",
                                                "governance_note",
                                                "reasoning",
                                                "decision_source",
                                                "dispatched_parameters",
                                                "execution_status",
                                                "error_message",
                                                "reused_browser_session",
                                                "adopted_from_record",
                                                "extracted_row_count",
                                                "extracted_columns",
                                                "extracted_sample",
                                                "extracted_data",
                                                "query_output",
                                                "postcondition_verified",
                                                "verification_details",
                                                "receipt_ref",
                                                "interaction",
                                                "pending_confirmation",
                                                "duration_ms"};
  // The same kind of list for the rows of a batch report; it is used for the fresh batch and for
  // the one read back from its record.
  const std::vector<std::string> row_fields = {
      "row_index",           "input_parameters",    "status",       "message",    "reused_browser_session",
      "adopted_from_record", "extracted_row_count", "execution_id", "duration_ms"};

  // The password is included to check that it does not come back. The query itself does not depend
  // on it, and the search below covers the entire answer, not just the turn's parameters.
  auto [status, body] = post(json::Object{{"action", "orchestrate"},
                                          {"control_authorized", true},
                                          {"task_goal", "查询台账"},
                                          {"parameters", json::Object{{"login_password", "real-secret"}}}});
  ASSERT_EQ(status, 200) << json::Write(body).value();
  // The orchestration is nested under "data" in the answer. It is copied out, so the checks below
  // do not depend on body staying unchanged.
  const json::Object o = *body.FindObject("data")->FindObject("orchestration");
  EXPECT_EQ(TextOf(o, "status"), "completed") << json::Write(o).value();
  EXPECT_EQ(TextOf(o, "final_summary"), "已查询台账");
  auto turns = ObjectsOf(o, "turns");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(TextOf(turns[0], "execution_status"), "succeeded") << json::Write(turns[0]).value();
  // This source marks a step chosen by the model, as opposed to a write that was confirmed by the
  // user in the workspace.
  EXPECT_EQ(TextOf(turns[0], "decision_source"), "agent_reasoning_provider");
  testing::ExpectDeclaredOrder(turns[0], turn_fields);
  // The exact count depends on the ledger page, so the test asks just for some rows, which is
  // enough to show that the browser really read the table.
  EXPECT_GT(IntOf(o, "total_extracted_rows"), 0);
  // Two model turns for one robot run: one decision to dispatch and one to finish. A retry, or a
  // decision sent down both routes, would raise this number in the shared log.
  EXPECT_EQ(base::testkit::FakeAppServerLog::Read(dir.File("model.jsonl")).Requests("turn/start").size(), 2u);
  EXPECT_EQ(json::Write(body).value().find("real-secret"), std::string::npos);

  // The batch names its robot, version and origin directly, so no decision chooses them. Each
  // entry of batch_rows holds the parameters for one run, and two rows must give two successes.
  auto [batch_status, batch] = post(json::Object{
      {"action", "batch_reconcile"},
      {"control_authorized", true},
      {"robot_id", "ledger.query"},
      {"robot_version", 1},
      {"target_origin", origin},
      {"start_url", origin + "/"},
      {"batch_rows", json::Array{json::Object{{"name", "设备1"}}, json::Object{{"name", "阀门"}}}}});
  ASSERT_EQ(batch_status, 200) << json::Write(batch).value();
  const json::Object report = *batch.FindObject("data")->FindObject("batch_report");
  // This counts rows whose run succeeded, not ledger records found: one row may match several
  // records or few.
  EXPECT_EQ(IntOf(report, "succeeded_count"), 2) << json::Write(report).value();
  for (const auto& r : ObjectsOf(report, "rows")) testing::ExpectDeclaredOrder(r, row_fields);
  // The id is produced by the adapter and serves twice below, as the name of the batch's file and
  // as the key for carrying the batch on.
  const std::string id = TextOf(report, "batch_id");
  // The file lies under the test's own runtime folder, by enterprise and then user. Its presence
  // there is what the request with just the id relies on.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "software_robot_batches" / "ent" / "u1" /
                                      (id + ".json")));

  // A reconcile naming only the batch id carries both rows over.
  auto [again_status, again] =
      post(json::Object{{"action", "batch_reconcile"}, {"control_authorized", true}, {"batch_id", id}});
  // This request contains no robot, origin or rows, so success means that they were taken from the
  // stored session.
  ASSERT_EQ(again_status, 200) << json::Write(again).value();
  for (const auto& r : ObjectsOf(*again.FindObject("data")->FindObject("batch_report"), "rows")) {
    // Rows that already succeeded are reported from the record and marked as such; their robots
    // are not run a second time.
    EXPECT_EQ(r.FindBool("adopted_from_record"), std::optional<bool>(true));
    testing::ExpectDeclaredOrder(r, row_fields);
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
