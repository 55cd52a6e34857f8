// "batch_reconcile" without a browser: its refusals in order, which rows are taken, and
// which stored results are carried over. Every row that runs fails at once (no browser is
// configured), so a carried-over success is always the stored one.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"
#include "base/json/reader.h"
#include "software_robot/model.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::IntOf;
using testing::ObjectsOf;
using testing::TextOf;

// Checks the rules of reconciling by calling the service's HTTP handler in process. Send makes the
// request, Post adds the parsed body, and Report expects status 200 and unwraps the batch report.
// Earlier results are placed on disk with Stored, and loadBatchSession reads back what a request
// left there. A body either names its robot and target through Scoped or relies on a stored batch
// through its id.
constexpr std::string_view kOrigin = "http://127.0.0.1:9";

class BatchTest : public ::testing::Test {
 protected:
  // Installs version 1 of the query robot for kOrigin and nothing else, so another version or
  // another origin has to be refused.
  void SetUp() override {
    rig_.Install(testing::SealedDefinition(testing::OrchLedgerQueryRobot(std::string(kOrigin))));
  }
  // Sets the action itself, so the tables below can leave it out. The body is taken by value and
  // the caller's copy stays unchanged.
  base::http::Response Send(json::Object body) {
    body.Set("action", "batch_reconcile");
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(kRunGrantPath);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(body).value();
    base::http::Response rs;
    rig_.svc->ServeHTTP(rs, rq);
    return rs;
  }
  std::pair<int, json::Object> Post(json::Object body) {
    auto rs = Send(std::move(body));
    return {rs.status, testing::ObjectOf(rs.body)};
  }
  // Gives an empty object when the answer has no report, so a refused request shows up as failed
  // comparisons in the caller.
  json::Object Report(json::Object body) {
    auto a = Post(std::move(body));
    EXPECT_EQ(a.first, 200) << json::Write(a.second).value();
    const auto* data = a.second.FindObject("data");
    return data && data->FindObject("batch_report") ? *data->FindObject("batch_report") : json::Object{};
  }
  // Adds the authorisation and a target that matches the installed robot, so that a body gets past
  // those checks and reaches the handling of its rows.
  static json::Object Scoped(json::Object o) {
    o.Set("control_authorized", true);
    o.Set("robot_id", "ledger.query");
    o.Set("robot_version", 1);
    o.Set("target_origin", std::string(kOrigin));
    o.Set("start_url", std::string(kOrigin) + "/");
    return o;
  }
  // Saves a batch as an earlier reconcile would have left it, with rows numbered from 1 and the
  // given name and status for each. It uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop when saving fails.
  void Stored(const std::string& id, std::vector<std::pair<std::string, std::string>> rows) {
    persistedBatchSession s{.BatchID = id,
                            .EnterpriseCode = "ent",
                            .UserID = "u1",
                            .RobotID = "ledger.query",
                            .RobotVersion = 1,
                            .TargetOrigin = std::string(kOrigin),
                            .StartURL = std::string(kOrigin) + "/"};
    for (size_t i = 0; i < rows.size(); ++i) {
      softwareRobotBatchRowResult r;
      r.RowIndex = static_cast<int64_t>(i) + 1;
      r.InputParameters = json::Object{{"name", rows[i].first}};
      r.Status = rows[i].second;
      r.Message = "stored";
      s.Rows.push_back(std::move(r));
    }
    ASSERT_TRUE(saveBatchSession(*rig_.svc, s).has_value());
  }
  // A star marks a carried-over row, so "failed" is a row that ran now and "failed*" is an old
  // failure that was left alone.
  static std::vector<std::string> Statuses(const json::Object& report) {
    std::vector<std::string> out;
    for (const auto& r : ObjectsOf(report, "rows")) {
      out.push_back(TextOf(r, "status") + (r.FindBool("adopted_from_record") ? "*" : ""));
    }
    return out;
  }

  testing::ServiceRig rig_;
};

TEST_F(BatchTest, RefusalsInTheirOrder) {
  const std::string corrupt = batchSessionPath(*rig_.svc, "ent", "u1", "bad");
  std::filesystem::create_directories(std::filesystem::path(corrupt).parent_path());
  // This is valid JSON, but "rows" is a number and not a list. The batch is therefore found and
  // fails to decode, which gives a different message from an unknown id under the same 404.
  ASSERT_TRUE(base::WriteFile(corrupt, "{\"rows\":7}").has_value());
  // Gives the case with the wrong origin a usable row, so that the target is the only thing wrong
  // with it.
  const json::Array one_row{json::Object{{"name", "a"}}};
  // Each body is meant to pass the checks that come before the one it is named after. The last
  // one, for example, has a full scope and fails only because neither 1 nor "x" is an object and
  // so no row remains. The version 0 case simply leaves the version out.
  struct Case {
    std::string name;
    json::Object body;
    int status, code;
    std::string msg;
  } cases[] = {
      {"not authorised", json::Object{{"robot_id", "ledger.query"}}, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"unknown batch", json::Object{{"control_authorized", true}, {"batch_id", " nope "}}, 404, 4046,
       "software_robot_batch_session_not_found"},
      {"corrupt batch", json::Object{{"control_authorized", true}, {"batch_id", "bad"}}, 404, 4046,
       "software_robot_batch_session_corrupt"},
      {"blank robot", json::Object{{"control_authorized", true}, {"robot_id", " "}, {"robot_version", 1}},
       400, 4001, "software_robot_run_authorization_invalid"},
      {"version 0", json::Object{{"control_authorized", true}, {"robot_id", "ledger.query"}}, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"not installed",
       json::Object{{"control_authorized", true}, {"robot_id", "ledger.query"}, {"robot_version", 2}}, 404,
       4041, "software_robot_definition_not_ready"},
      {"origin not bound",
       json::Object{{"control_authorized", true},
                    {"robot_id", "ledger.query"},
                    {"robot_version", 1},
                    {"target_origin", "http://127.0.0.1:10"},
                    {"start_url", "http://127.0.0.1:10/"},
                    {"batch_rows", one_row}},
       400, 4002, "software_robot_run_target_out_of_scope"},
      {"no rows", Scoped(json::Object{{"parameters", json::Object{{"batch_rows", json::Array{1, "x"}}}}}),
       400, 4006, "software_robot_batch_rows_empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Post(c.body);
    EXPECT_EQ(status, c.status) << json::Write(body).value();
    EXPECT_EQ(IntOf(body, "code"), c.code);
    EXPECT_EQ(TextOf(body, "msg"), c.msg);
  }
  // Looking up an unknown batch must not create its file. The name is checked without the blanks
  // that the request put around the id.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(corrupt).parent_path() / "nope.json"));
}

TEST_F(BatchTest, RowsTakenAndInputsRecorded) {
  json::Array sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(json::Object{{"name", "r" + std::to_string(i)}});
  // The surplus rows are dropped and the request is not refused: 60 are sent, 50 are counted, and
  // all 50 fail for lack of a browser.
  auto capped = Report(Scoped(json::Object{{"batch_rows", sixty}}));
  EXPECT_EQ(IntOf(capped, "total_count"), 50);
  EXPECT_EQ(IntOf(capped, "failed_count"), 50);

  // The second place for rows, non-objects skipped; logins never recorded.
  auto second = Report(Scoped(json::Object{
      {"parameters",
       json::Object{{"login_password", "shared"},
                    {"batch_rows", json::Array{json::Object{{"name", "a"}, {"login_account", "bob"}}, 7,
                                               json::Object{{"name", "b"}, {"login_password", "p"}}}}}}}));
  const auto rows = ObjectsOf(second, "rows");
  ASSERT_EQ(rows.size(), 2u);
  // The row's own login is removed, and the shared password from the parameters is not mixed into
  // the recorded inputs either.
  EXPECT_EQ(json::Write(json::Value(*rows[0].FindObject("input_parameters"))).value(), R"({"name":"a"})");
  EXPECT_EQ(json::Write(json::Value(*rows[1].FindObject("input_parameters"))).value(), R"({"name":"b"})");
  // Numbers are given after the non-objects have been dropped: "b" is third in the list sent,
  // behind the 7, but becomes row 2.
  EXPECT_EQ(IntOf(rows[1], "row_index"), 2);
  EXPECT_FALSE(TextOf(rows[0], "message").empty());
  EXPECT_EQ(rows[0].FindBool("reused_browser_session"), std::optional<bool>(false));
}

TEST_F(BatchTest, WhichStoredResultsAreCarriedOver) {
  // In the last case row 1 is "new" where "a" was stored, so it runs; "b" matches but had failed,
  // so it runs again; "c" matches a success and is carried over; "d" has no stored row and runs.
  // With retry_row_index 1 nothing runs at all, because the named row has already succeeded and
  // the others are not asked for.
  struct Case {
    std::string name;
    json::Object body;
    std::vector<std::string> want;
  } cases[] = {
      {"rows from the file: only the failed ones run",
       json::Object{},
       {"succeeded*", "failed", "succeeded*"}},
      {"one row: the others carried as they were",
       json::Object{{"retry_row_index", 2}},
       {"succeeded*", "failed", "succeeded*"}},
      {"a succeeded row named is carried",
       json::Object{{"retry_row_index", 1}},
       {"succeeded*", "failed*", "succeeded*"}},
      {"the overlay leaves carried rows alone",
       json::Object{{"row_input_overlay", json::Object{{"name", "fixed"}}}},
       {"succeeded*", "failed", "succeeded*"}},
      {"new inputs under the old id run",
       json::Object{{"batch_rows", json::Array{json::Object{{"name", "new"}}, json::Object{{"name", "b"}},
                                               json::Object{{"name", "c"}}, json::Object{{"name", "d"}}}}},
       {"failed", "failed", "succeeded*", "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The batch is written afresh for each case, since the request before it has saved its own
    // outcome under the same id.
    ASSERT_NO_FATAL_FAILURE(Stored("b1", {{"a", "succeeded"}, {"b", "failed"}, {"c", "succeeded"}}));
    json::Object body = c.body;
    body.Set("control_authorized", true);
    body.Set("batch_id", "b1");
    auto report = Report(body);
    EXPECT_EQ(Statuses(report), c.want);
    // The bodies name no robot, so this id has to come from the stored batch.
    EXPECT_EQ(TextOf(report, "robot_id"), "ledger.query");
  }
  // The overlay reached the row that ran, and is what the file records for it.
  auto saved = loadBatchSession(*rig_.svc, "ent", "u1", "b1");
  ASSERT_TRUE(saved.has_value());
  // The file holds the outcome of the last case, which replaced the three stored rows with its
  // four.
  ASSERT_EQ(saved->Rows.size(), 4u);
  EXPECT_EQ(*saved->Rows[0].InputParameters.FindString("name"), "new");
}

// A batch must load again with whatever a reconcile accepted: a batch that no longer loads
// loses every row's result, and a retry under its id is refused.
TEST_F(BatchTest, DeepestAcceptedOverlayLoadsAgain) {
  // The body object and the overlay object take one level each and the arrays fill the rest. With
  // a limit of 10 there would be 8 arrays and a total depth of exactly 10, the deepest text the
  // reader below still accepts.
  const size_t arrays = software_robot::kMaxJsonDepth - 2;  // inside {"row_input_overlay": {"x": ...}}
  auto body = json::Read(R"({"control_authorized":true,"batch_id":"b1","row_input_overlay":{"x":)" +
                             std::string(arrays, '[') + std::string(arrays, ']') + "}}",
                         {.max_depth = software_robot::kMaxJsonDepth});
  ASSERT_TRUE(body);
  // Copied out so that it can be compared after the batch has been through the file.
  const json::Value overlay = *body->AsObject().FindObject("row_input_overlay")->Find("x");
  // The row has to be a failed one: a succeeded row would be carried over without taking up the
  // overlay, and nothing deep would be saved.
  ASSERT_NO_FATAL_FAILURE(Stored("b1", {{"a", "failed"}}));
  // The answer repeats the rows deeper still; only its status is looked at.
  EXPECT_EQ(Send(body->AsObject()).status, 200);
  auto saved = loadBatchSession(*rig_.svc, "ent", "u1", "b1");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_EQ(saved->Rows.size(), 1u);
  const json::Value* recorded = saved->Rows[0].InputParameters.Find("x");
  // In the file the value sits inside the batch, its rows and a row's inputs, so it is nested
  // deeper than it was in the request. It has to come back unchanged, not merely be present.
  EXPECT_TRUE(recorded && *recorded == overlay);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
