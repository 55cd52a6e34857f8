// The watch tick against real headless chromium and the ledger pages on loopback: the
// baseline, a row the test adds found new and the create run with mapped parameters, the
// same held for confirmation and continued by "orchestrate", a forced trigger, and
// overlapping ticks of which one runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "apps/marrowfin/adapter/coreapplication/templates_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::IntOf;
using testing::ObjectsOf;
using testing::TextOf;

class TemplateWatchBrowserTest : public testing::OrchestrationBrowserRig {
 protected:
  void SetUp() override {
    OrchestrationBrowserRig::SetUp();
    for (int i = 1; i <= 3; ++i) tenants_.Add("T-00" + std::to_string(i), "租户" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(Install(testing::TenantQueryRobot(tenants_.origin())));
    ASSERT_NO_FATAL_FAILURE(Install(testing::OrchLedgerCreateRobot(origin_)));
    ASSERT_NO_FATAL_FAILURE(Allow(tenants_.origin(), "tenant.query", {"tenant.query"}));
    ASSERT_NO_FATAL_FAILURE(Allow(origin_, "ledger.create", {"ledger.create"}));
    opened_origins_.push_back(tenants_.origin());
  }
  // A flow: the polled tenant table, then (when with_create) the ledger's create, its name
  // mapped from the new row's 租户名称.
  void SaveFlow(const std::string& id, bool with_create, bool confirm) {
    json::Array nodes{json::Object{{"node_id", "node_1"},
                                   {"robot_id", "tenant.query"},
                                   {"capability_type", "query"},
                                   {"target_origin", tenants_.origin()},
                                   {"poll_enabled", true},
                                   {"poll_interval_minutes", 1}}};
    if (with_create) {
      nodes.push_back(json::Object{{"node_id", "node_2"},
                                   {"robot_id", "ledger.create"},
                                   {"capability_type", "create"},
                                   {"target_origin", origin_},
                                   {"requires_confirmation", confirm},
                                   {"input_bindings", json::Object{{"name", "【上一步:租户名称】"}}}});
    }
    json::Object p{{"template_id", id}, {"name", "台账值守"}, {"template_kind", "flow"}, {"nodes", nodes}};
    auto saved = saveWorkTemplateFromParams(*svc_, &p);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  std::pair<int, json::Object> Tick(const std::string& id, bool force = false) {
    return Post(
        json::Object{{"action", "run_template_watch_tick"},
                     {"parameters", json::Object{{"template_id", id}, {"force_trigger_latest", force}}}});
  }
  static json::Object DataOf(const std::pair<int, json::Object>& a) {
    const auto* d = a.second.FindObject("data");
    return d ? *d : json::Object{};
  }
  testing::TenantTablePage tenants_;
};

TEST_F(TemplateWatchBrowserTest, BaselineThenANewRowRunsTheCreate) {
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-auto", true, false));
  auto first = Tick("watch-auto");
  ASSERT_EQ(first.first, 200) << json::Write(first.second).value_or("");
  auto data = DataOf(first);
  EXPECT_EQ(TextOf(data, "watch_status"), "baseline_initialized");
  EXPECT_EQ(IntOf(data, "baseline_count"), 3);
  EXPECT_EQ(TextOf(data, "notification_title"), "「台账值守」已开启值守基准");
  auto quiet = DataOf(Tick("watch-auto"));
  EXPECT_EQ(TextOf(quiet, "watch_status"), "no_new_records") << json::Write(quiet).value_or("");

  // Shown twice in one read, the new row is one new record.
  tenants_.Add("T-101", "月岚租户新一");
  tenants_.Add("T-101", "月岚租户新一");
  auto found = Tick("watch-auto");
  ASSERT_EQ(found.first, 200) << json::Write(found.second).value_or("");
  data = DataOf(found);
  EXPECT_EQ(TextOf(data, "watch_status"), "triggered_auto_executed") << json::Write(data).value_or("");
  EXPECT_EQ(IntOf(data, "new_count"), 1);
  auto fresh = ObjectsOf(data, "new_records");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(TextOf(fresh[0], "编号"), "T-101");
  ASSERT_NE(data.FindObject("mapped_parameters"), nullptr);
  EXPECT_EQ(TextOf(*data.FindObject("mapped_parameters"), "name"), "月岚租户新一");
  const auto* orch = data.FindObject("orchestration");
  ASSERT_NE(orch, nullptr);
  EXPECT_EQ(TextOf(*orch, "status"), "completed") << json::Write(*orch).value_or("");
  EXPECT_EQ(IntOf(*orch, "succeeded_steps"), 2);
  auto turns = ObjectsOf(*orch, "turns");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(TextOf(turns[1], "decision_source"), "template_watch_auto");
  EXPECT_EQ(TextOf(turns[1], "execution_status"), "succeeded") << json::Write(turns[1]).value_or("");
  EXPECT_EQ(turns[1].FindBool("postcondition_verified"), std::optional<bool>(true))
      << "the create reads back";
  auto session = loadOrchestrationSession(*svc_, "ent", "u1", TextOf(*orch, "orchestration_id"));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->History.size(), 2u);
  EXPECT_EQ(session->Status, "completed");

  // The row found is seen now, its key kept once; the template records the tick.
  const auto keys = loadTemplateWatchState(*svc_, "watch-auto").SeenRowKeys;
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "编号=T-101"), 1);
  EXPECT_EQ(TextOf(DataOf(Tick("watch-auto")), "watch_status"), "no_new_records");
  auto stored = listWorkTemplates(*svc_);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].LastNewCount, 0);
  EXPECT_EQ(stored[0].Nodes[0].OutputColumns, (std::vector<std::string>{"编号", "租户名称", "操作"}));
}

TEST_F(TemplateWatchBrowserTest, AConfirmedCreateIsContinuedByOrchestrate) {
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-confirm", true, true));
  ASSERT_EQ(TextOf(DataOf(Tick("watch-confirm")), "watch_status"), "baseline_initialized");
  tenants_.Add("T-102", "月岚租户新二");
  auto held = DataOf(Tick("watch-confirm"));
  EXPECT_EQ(TextOf(held, "watch_status"), "triggered_confirmation") << json::Write(held).value_or("");
  const auto* orch = held.FindObject("orchestration");
  ASSERT_NE(orch, nullptr);
  EXPECT_EQ(TextOf(*orch, "status"), "waiting_confirmation");
  EXPECT_EQ(TextOf(*orch, "pending_confirmation_robot_id"), "ledger.create");
  auto turns = ObjectsOf(*orch, "turns");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(IntOf(turns[1], "duration_ms"), 0) << "nothing ran before the confirmation";
  const std::string id = TextOf(*orch, "orchestration_id");
  auto waiting = loadOrchestrationSession(*svc_, "ent", "u1", id);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->PendingRobotID, "ledger.create");

  json::Object confirm{{"action", "orchestrate"},
                       {"control_authorized", true},
                       {"orchestration_id", id},
                       {"allow_scoped_commit", true},
                       {"parameters", json::Object{{"confirmed_arguments", json::Object{}}}}};
  auto done = Orchestration(Post(confirm));
  EXPECT_EQ(TextOf(done, "status"), "completed") << json::Write(done).value_or("");
  turns = ObjectsOf(done, "turns");
  ASSERT_EQ(turns.size(), 2u) << json::Write(done).value_or("");
  EXPECT_EQ(TextOf(turns[1], "execution_status"), "succeeded");
  EXPECT_EQ(turns[1].FindBool("postcondition_verified"), std::optional<bool>(true));
  EXPECT_EQ(TextOf(*turns[1].FindObject("dispatched_parameters"), "name"), "月岚租户新二");
  auto after = loadOrchestrationSession(*svc_, "ent", "u1", id);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->PendingRobotID.empty()) << "the write runs once";
}

TEST_F(TemplateWatchBrowserTest, ForceTriggerAndOverlappingTicks) {
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-force", false, false));
  auto forced = DataOf(Tick("watch-force", true));
  EXPECT_EQ(TextOf(forced, "watch_status"), "triggered_query_notification")
      << json::Write(forced).value_or("");
  EXPECT_EQ(IntOf(forced, "new_count"), 1);
  EXPECT_EQ(TextOf(ObjectsOf(forced, "new_records").at(0), "编号"), "T-001");
  EXPECT_EQ(TextOf(forced, "notification_title"), "发现 1 条新数据");
  auto still = DataOf(Tick("watch-force", true));
  EXPECT_EQ(TextOf(still, "watch_status"), "triggered_query_notification") << "nothing new, forced again";
  EXPECT_EQ(TextOf(DataOf(Tick("watch-force")), "watch_status"), "no_new_records");

  // A tick that finds one running calls nothing.
  {
    auto held = tryLockTemplateWatchTick(*svc_, "watch-force");
    ASSERT_TRUE(held.owns_lock());
    auto busy = Tick("watch-force", true);
    EXPECT_EQ(busy.first, 409);
    EXPECT_EQ(TextOf(busy.second, "msg"), "template_watch_tick_in_progress");
    EXPECT_EQ(IntOf(busy.second, "code"), 4095);
  }

  // Two ticks at once over a new row: the create runs once.
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-race", true, false));
  ASSERT_EQ(TextOf(DataOf(Tick("watch-race")), "watch_status"), "baseline_initialized");
  tenants_.Add("T-103", "月岚租户新三");
  std::pair<int, json::Object> a, b;
  std::thread first([&] { a = Tick("watch-race"); });
  std::thread second([&] { b = Tick("watch-race"); });
  first.join();
  second.join();
  int triggered = 0;
  for (const auto* r : {&a, &b}) {
    const std::string status = TextOf(DataOf(*r), "watch_status");
    if (status == "triggered_auto_executed") ++triggered;
    if (r->first == 409) {
      EXPECT_EQ(TextOf(r->second, "msg"), "template_watch_tick_in_progress");
    } else {
      EXPECT_TRUE(status == "triggered_auto_executed" || status == "no_new_records") << status;
    }
  }
  EXPECT_EQ(triggered, 1);
}

TEST_F(TemplateWatchBrowserTest, KeysFollowTheVersionThatRuns) {
  // A newer version keys its records by 租户名称; the tick keys them as the version it runs.
  std::string v2 = testing::TenantQueryRobot(tenants_.origin());
  auto swap = [&](std::string_view from, std::string_view to) { v2.replace(v2.find(from), from.size(), to); };
  swap(R"("version":1)", R"("version":2)");
  swap(R"("key_columns":["编号"])", R"("key_columns":["租户名称"])");
  ASSERT_NO_FATAL_FAILURE(Install(v2));
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-version", false, false));
  ASSERT_EQ(TextOf(DataOf(Tick("watch-version")), "watch_status"), "baseline_initialized");
  EXPECT_EQ(loadTemplateWatchState(*svc_, "watch-version").SeenRowKeys,
            (std::vector<std::string>{"租户名称=租户1", "租户名称=租户2", "租户名称=租户3"}));
}

TEST_F(TemplateWatchBrowserTest, ARefusedCreateIsReportedNotHidden) {
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-dup", true, false));
  ASSERT_EQ(TextOf(DataOf(Tick("watch-dup")), "watch_status"), "baseline_initialized");
  tenants_.Add("T-104", "泵站甲");  // the ledger holds this name already
  auto data = DataOf(Tick("watch-dup"));
  EXPECT_EQ(TextOf(data, "watch_status"), "triggered_auto_executed") << json::Write(data).value_or("");
  const auto* orch = data.FindObject("orchestration");
  ASSERT_NE(orch, nullptr);
  EXPECT_EQ(TextOf(*orch, "status"), "failed") << json::Write(*orch).value_or("");
  EXPECT_EQ(IntOf(*orch, "succeeded_steps"), 1);
  EXPECT_TRUE(TextOf(*orch, "final_summary")
                  .starts_with("⚠️ 定时值守在「租户查询」发现 1 "
                               "条新数据，调用「台账新增」时未通过："))
      << TextOf(*orch, "final_summary");
  auto turns = ObjectsOf(*orch, "turns");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(TextOf(turns[1], "execution_status"), "failed");
  EXPECT_NE(TextOf(turns[1], "error_message"), "");
}

TEST_F(TemplateWatchBrowserTest, RefusalsCarryTheResultObject) {
  ASSERT_NO_FATAL_FAILURE(SaveFlow("watch-x", true, false));
  ASSERT_EQ(TextOf(DataOf(Tick("watch-x")), "watch_status"), "baseline_initialized");
  tenants_.Add("T-105", "月岚租户新五");
  struct Row {
    std::string name, id;
    // Set: this robot is uninstalled after the template was found visible and before the
    // tick lists the definitions. The rows run in order on one watch state.
    std::string gone;
    std::string msg;
    bool reads;  // the query ran before the refusal
  };
  const std::vector<Row> rows = {
      {"unknown template", "nope", "", "work_template_not_found", false},
      {"blank id", " ", "", "work_template_not_found", false},
      {"query uninstalled meanwhile", "watch-x", "tenant.query", "upstream_capability_not_found:tenant.query",
       false},
      {"create uninstalled meanwhile", "watch-x", "ledger.create",
       "downstream_capability_not_found:ledger.create", true},
  };
  for (const auto& r : rows) {
    const int loads = tenants_.Loads();
    if (r.gone.empty()) {
      auto got = Tick(r.id);
      EXPECT_EQ(got.first, 409) << r.name;
      EXPECT_EQ(TextOf(got.second, "msg"), r.msg) << r.name;
      EXPECT_NE(got.second.FindObject("data"), nullptr) << r.name;
    } else {
      const auto visible = listWorkTemplates(*svc_);
      auto tpl =
          std::find_if(visible.begin(), visible.end(), [&](const auto& t) { return t.TemplateID == r.id; });
      ASSERT_NE(tpl, visible.end()) << r.name;
      auto listed = svc_->definitions()->List("ent", "u1");
      ASSERT_TRUE(listed.has_value()) << r.name;
      std::erase_if(*listed, [&](const auto& e) { return e.definition.robot_id == r.gone; });
      const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(600));
      auto got = runTemplateWatchTickOver(*svc_, ctx, *tpl, *listed, {});
      ASSERT_TRUE(got.error.has_value()) << r.name << ": " << json::Write(got.answer).value_or("");
      EXPECT_EQ(got.error->text(), r.msg) << r.name;
    }
    EXPECT_EQ(tenants_.Loads() > loads, r.reads) << r.name;
  }
  // The state was saved before the missing create was found: its new row counts as seen.
  const auto keys = loadTemplateWatchState(*svc_, "watch-x").SeenRowKeys;
  EXPECT_NE(std::find(keys.begin(), keys.end(), "编号=T-105"), keys.end());
  EXPECT_EQ(TextOf(DataOf(Tick("watch-x")), "watch_status"), "no_new_records");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
