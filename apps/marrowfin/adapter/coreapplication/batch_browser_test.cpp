// "batch_reconcile" against real headless chromium and the ledger pages on loopback: five
// creates of which two are refused by the duplicate precheck, reconciles by one row with an
// overlay and by corrected rows, new inputs under an old batch id, two reconciles at once,
// and sixty query rows of which fifty run.
#include <gtest/gtest.h>

#include <thread>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::IntOf;
using testing::ObjectsOf;
using testing::TextOf;

// Sends reconcile requests to the service and lets the installed robots work on ledger pages in a
// browser. Batch builds a body, Post sends it, BatchReport takes the report out of the answer and
// Statuses reduces that to one word for each row. The service keeps a batch under its id between
// requests, so within a test the later requests depend on the outcome of the earlier ones. Names
// created in the ledger also stay there and count for the duplicate check.
class BatchBrowserTest : public testing::OrchestrationBrowserRig {
 protected:
  // The base class comes first because the robots are built for origin_, and
  // ASSERT_NO_FATAL_FAILURE stops the setup if an installation fails.
  void SetUp() override {
    OrchestrationBrowserRig::SetUp();
    ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerQueryRobot(origin_)));
    ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerCreateRobot(origin_)));
  }
  // An empty argument leaves its fields out of the body. Without a robot the batch must supply
  // robot and target, without names its stored rows are used, and without an id a new batch
  // begins. Batch("", {}, id) therefore means the stored batch as it stands. Logins are put in the
  // rows and in the shared parameters so that the test can look for them afterwards.
  json::Object Batch(std::string robot, std::vector<std::string> names, std::string id = "") {
    json::Array rows;
    for (auto& n : names)
      rows.push_back(json::Object{{"name", std::move(n)}, {"login_password", "row-secret"}});
    json::Object o{
        {"action", "batch_reconcile"},
        {"control_authorized", true},
        {"allow_scoped_commit", true},
        {"parameters", json::Object{{"login_account", "alice"}, {"login_password", "shared-secret"}}}};
    if (!robot.empty()) {
      o.Set("robot_id", std::move(robot));
      o.Set("robot_version", 1);
      o.Set("target_origin", origin_);
      o.Set("start_url", origin_ + "/");
    }
    if (!rows.empty()) o.Set("batch_rows", std::move(rows));
    if (!id.empty()) o.Set("batch_id", std::move(id));
    return o;
  }
  // Adds a star to a row that was carried over from the record and not run. The presence of the
  // flag decides, not its value, so a flag set to false would also give a star.
  static std::vector<std::string> Statuses(const json::Object& report) {
    std::vector<std::string> out;
    for (const auto& r : ObjectsOf(report, "rows")) {
      out.push_back(TextOf(r, "status") + (r.FindBool("adopted_from_record") ? "*" : ""));
    }
    return out;
  }
};

TEST_F(BatchBrowserTest, CreatesRefusedByTheDuplicateCheckAreReconciled) {
  // "设备3" and "泵站甲" already stand in the ledger.
  auto first =
      BatchReport(Post(Batch("ledger.create", {"批量_A1", "设备3", "批量_A3", "泵站甲", "批量_A5"})));
  EXPECT_EQ(Statuses(first),
            (std::vector<std::string>{"succeeded", "failed", "succeeded", "failed", "succeeded"}));
  EXPECT_EQ(IntOf(first, "total_count"), 5);
  EXPECT_EQ(IntOf(first, "succeeded_count"), 3);
  EXPECT_EQ(IntOf(first, "failed_count"), 2);
  EXPECT_EQ(TextOf(first, "summary"), "批量作业对账完成：共执行 5 行，成功 3 行，失败/拦截 2 行。");
  EXPECT_EQ(TextOf(first, "robot_name"), "台账新增");
  const auto* columns = first.FindArray("parameter_columns");
  ASSERT_NE(columns, nullptr);
  // Each row also had a login_password, yet only "name" may appear as a column.
  EXPECT_EQ(json::Write(json::Value(*columns)).value(), R"(["name"])");
  const std::string id = TextOf(first, "batch_id");
  EXPECT_TRUE(id.starts_with("lunari-web-batch-")) << id;
  const auto rows = ObjectsOf(first, "rows");
  EXPECT_TRUE(TextOf(rows[0], "message").starts_with("执行成功")) << TextOf(rows[0], "message");
  EXPECT_FALSE(TextOf(rows[1], "message").empty());
  EXPECT_EQ(json::Write(json::Value(*rows[0].FindObject("input_parameters"))).value(),
            R"({"name":"批量_A1"})");

  // Row 4 only, with a corrected name: the others are carried over, row 2 still failed.
  json::Object retry = Batch("", {}, id);
  // Row numbers start at 1, so 4 means the fourth row, found at index 3 in the list below. The
  // body has no rows of its own; the name it replaces comes from the overlay.
  retry.Set("retry_row_index", 4);
  retry.Set("row_input_overlay", json::Object{{"name", "批量_A4"}, {"login_password", "overlay-secret"}});
  auto second = BatchReport(Post(retry));
  EXPECT_EQ(Statuses(second),
            (std::vector<std::string>{"succeeded*", "failed*", "succeeded*", "succeeded", "succeeded*"}));
  EXPECT_EQ(TextOf(*ObjectsOf(second, "rows")[3].FindObject("input_parameters"), "name"), "批量_A4");

  // The rows as they stand, row 2 corrected: only row 2 runs.
  auto third = BatchReport(Post(Batch("", {"批量_A1", "批量_A2", "批量_A3", "批量_A4", "批量_A5"}, id)));
  // Rows are compared with the inputs recorded for them. Row 4 matches because the request before
  // this one recorded "批量_A4" for it, while row 2 still stands under "设备3" and therefore runs.
  EXPECT_EQ(Statuses(third),
            (std::vector<std::string>{"succeeded*", "succeeded", "succeeded*", "succeeded*", "succeeded*"}));

  // New inputs under the old id run: a row is never reported done for inputs it never ran.
  auto fourth = BatchReport(Post(Batch("", {"批量_B1", "批量_A2"}, id)));
  // The report follows the two rows sent and not the five stored ones: the first has a new name
  // and runs, the second matches its record and is carried over.
  EXPECT_EQ(Statuses(fourth), (std::vector<std::string>{"succeeded", "succeeded*"}));
  EXPECT_EQ(TextOf(*ObjectsOf(fourth, "rows")[0].FindObject("input_parameters"), "name"), "批量_B1");

  // Logins are never recorded, in the file or the answers.
  const std::string file = base::ReadFile(batchSessionPath(*svc_, "ent", "u1", id)).value_or("");
  // These cover each way a login got in: with a row, with the shared parameters and with the
  // overlay, and as an account name as well as a password.
  for (const char* secret : {"row-secret", "shared-secret", "overlay-secret", "alice"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(file.find(secret), std::string::npos);
    for (const auto* report : {&first, &second, &third, &fourth}) {
      EXPECT_EQ(json::Write(*report).value().find(secret), std::string::npos);
    }
  }
}

TEST_F(BatchBrowserTest, TwoReconcilesAtOnceRunEachRowOnce) {
  // Both names are already in the ledger, so this leaves two failed rows for the corrected
  // requests to compete over.
  auto first = BatchReport(Post(Batch("ledger.create", {"设备3", "设备2"})));
  ASSERT_EQ(Statuses(first), (std::vector<std::string>{"failed", "failed"}));
  const std::string id = TextOf(first, "batch_id");
  std::pair<int, json::Object> a, b;
  const json::Object corrected = Batch("", {"并发_C1", "并发_C2"}, id);
  std::thread one([&] { a = Post(corrected); });
  std::thread two([&] { b = Post(corrected); });
  one.join();
  two.join();
  int ran = 0;
  for (const auto* answer : {&a, &b}) {
    // Counts the rows that ran, over both answers. If one request runs both rows, the other must
    // find them recorded and carry them over, giving 2 + 0. A row run twice would raise the count,
    // and its second create would meet the duplicate check and fail.
    for (const auto& r : ObjectsOf(BatchReport(*answer), "rows")) {
      EXPECT_EQ(TextOf(r, "status"), "succeeded");
      if (!r.FindBool("adopted_from_record")) ++ran;
    }
  }
  EXPECT_EQ(ran, 2);
}

TEST_F(BatchBrowserTest, SixtyRowsRunTheFirstFifty) {
  std::vector<std::string> names;
  // The names go round after 23: i = 1 gives "设备2", i = 22 gives "设备23" and i = 23 gives "设备1".
  // Repeated names must still count as rows of their own, or the total would fall below fifty.
  for (int i = 1; i <= 60; ++i) names.push_back("设备" + std::to_string(i % 23 + 1));
  auto report = BatchReport(Post(Batch("ledger.query", names)));
  EXPECT_EQ(IntOf(report, "total_count"), 50);
  const auto rows = ObjectsOf(report, "rows");
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(IntOf(rows[49], "row_index"), 50);
  EXPECT_EQ(IntOf(report, "succeeded_count"), 50) << json::Write(rows[0]).value();
  // From the second row on there is an earlier browser session to use again, and the report must
  // say that it was.
  EXPECT_EQ(rows[1].FindBool("reused_browser_session"), std::optional<bool>(true));
  EXPECT_TRUE(TextOf(rows[0], "message").starts_with("执行成功")) << TextOf(rows[0], "message");
}

TEST_F(BatchBrowserTest, ARowWaitingForAPersonFailsAndTheBatchGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Install(testing::OrchCaptchaRobot(origin_)));
  // Written out here because Batch sets the ledger's start page, and this robot begins on the
  // captcha page. Two rows are needed to show that the second is still tried after the first has
  // failed.
  json::Object body{{"action", "batch_reconcile"},
                    {"control_authorized", true},
                    {"robot_id", "portal.login"},
                    {"robot_version", 1},
                    {"target_origin", origin_},
                    {"start_url", origin_ + "/captcha_login.html"},
                    {"batch_rows", json::Array{json::Object{{"login_password", "pw-1"}},
                                               json::Object{{"login_password", "pw-2"}}}}};
  auto report = BatchReport(Post(body));
  const auto rows = ObjectsOf(report, "rows");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(TextOf(r, "status"), "failed") << json::Write(r).value();
    EXPECT_FALSE(TextOf(r, "message").empty());
    // The password was the row's only input and is not reported, so the object is there but empty.
    EXPECT_TRUE(r.FindObject("input_parameters")->empty());
  }
  EXPECT_EQ(IntOf(report, "failed_count"), 2);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
