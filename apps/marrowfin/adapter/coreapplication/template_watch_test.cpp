// The template watch's rules: record texts and keys, records read from call results,
// binding expressions and mapped parameters, the state file, and the watch configuration
// of a real service's stored templates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"
#include "apps/marrowfin/adapter/coreapplication/templates_testing.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

json::Object watchRecord(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

TEST(TemplateWatch, RecordKeys) {
  struct Row {
    std::string name, record;
    std::vector<std::string> key_columns;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"all blank", R"({"a":" ","b":""})", {}, ""},
      {"no columns", R"({})", {"编号"}, ""},
      {"first usable key column",
       R"({"操作":"编辑","编号":" 7 ","名称":"x"})",
       {"操作", " 编号 ", "名称"},
       "编号=7"},
      {"key column without value falls to priority",
       R"({"编号":"","租户编码":"T1","租户名称":"甲","账号":"a"})",
       {"编号"},
       "租户编码=T1|租户名称=甲"},
      {"one priority column alone", R"({"账号":"a","x":"1"})", {}, "账号=a"},
      {"every column in byte order", R"({"b":2,"a":1,"操作":"删除","序号":3})", {}, "a=1|b=2"},
      {"row number only is no key", R"({"序号":"1"})", {}, ""},
      {"values of other kinds",
       R"({"n":1.5e-05,"t":true,"z":null,"o":{"k":[1,2]}})",
       {},
       R"(n=1.5e-05|o={"k":[1,2]}|t=true)"},
      {"large numbers in exponent form", R"({"n":1234567})", {}, "n=1.234567e+06"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(computeWatchRecordKey(watchRecord(r.record), r.key_columns), r.key) << r.name;
  }
}

TEST(TemplateWatch, RecordsOfACallResult) {
  struct Row {
    std::string name, result;
    size_t records;
    std::vector<std::string> columns;
  };
  const std::vector<Row> rows = {
      {"query output", R"({"query_output":{"records":[{"b":"1","操作":"x","a":"2"},5]}})", 1, {"a", "b"}},
      {"columns given", R"({"extracted_columns":["z"],"query_output":{"records":[{"a":"1"}]}})", 1, {"z"}},
      {"columns not all text",
       R"({"extracted_columns":["z",1],"query_output":{"records":[{"a":"1"}]}})",
       1,
       {"a"}},
      {"empty query output falls to tables",
       R"({"query_output":{"records":[]},"extracted_data":{"tables":[{"records":[{"t":"1"},{"t":"2"}]}]}})",
       2,
       {"t"}},
      {"sample", R"({"extracted_sample":[{"s":"1"},"x"]})", 1, {"s"}},
      {"nothing", R"({"extracted_data":{"tables":["x"]}})", 0, {}},
  };
  for (const auto& r : rows) {
    auto got = extractQueryRecordsFromCallResult(watchRecord(r.result));
    EXPECT_EQ(got.Records.size(), r.records) << r.name;
    EXPECT_EQ(got.Columns, r.columns) << r.name;
  }
}

TEST(TemplateWatch, BindingsAndMappedParameters) {
  struct Binding {
    std::string expression, column;
    bool is_column;
  };
  const std::vector<Binding> bindings = {
      {"【上一步:租户名称】", "租户名称", true},
      {" 上一步: 租户名称 ", "租户名称", true},
      {"$node_1.租户名称", "租户名称", true},
      {"【查询结果】", "", false},
      {"【a:b:c】", "c", true},
      {"【上一步:】", "", false},
      {"上一步:", "", true},
      {"$node_1", "", false},
      {"", "", false},
      {"常量", "", false},
  };
  for (const auto& b : bindings) {
    EXPECT_EQ(parseUpstreamColumnBinding(b.expression), std::make_pair(b.column, b.is_column))
        << b.expression;
  }

  const auto record =
      watchRecord(R"({"租户名称":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十",
      "联系人":"王","手机号":"138","登录账号":"leak","x":"from x","空":""})");
  WorkTemplateNode node;
  node.InputBindings = {{" a ", "【上一步:联系人】"},
                        {"b", "【查询结果】"},
                        {"c", "【上一步:空】"},
                        {"d", "$node_1.空"},
                        {"e", " x "},
                        {" ", "y"},
                        {"code", ""}};
  softwareRobotShellCatalogItem item;
  item.Contract.fields = {{.name = "name"},
                          {.name = "code"},
                          {.name = "contact_name"},
                          {.name = "contact_phone"},
                          {.name = "login_account", .label = "登录账号"},
                          {.name = "login_password"},
                          {.name = "remark", .label = "x"},
                          {.name = "other"}};
  const auto params = resolveDownstreamMappedParameters(record, node, item, 1767225600);
  const std::map<std::string, std::string> want = {
      {"a", "王"},
      {"b", "【查询结果】"},
      {"e", "from x"},
      {"name", "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {"code", "auto_25600"},
      {"contact_name", "王"},
      {"contact_phone", "138"},
      {"remark", "from x"},
  };
  EXPECT_EQ(params, want);
}

TEST(TemplateWatch, StateFileAndConfiguration) {
  testing::ServiceRig rig;
  rig.Install(testing::TemplateWebRobot({"erp.tenant_query", "租户查询", "租户管理"}));
  rig.Install(testing::TemplateWebRobot({"erp.tenant_create", "新增租户", "租户管理"}));
  testing::AllowTemplateRobots(*rig.svc, {"erp.tenant_query", "erp.tenant_create"});
  Service& svc = *rig.svc;

  // The file name stays inside its folder whatever the id holds.
  for (const std::string id : {"../../x", "a/b", "租户", ""}) {
    const fs::path p = templateWatchStateFilePath(svc, id);
    EXPECT_EQ(p.parent_path(), fs::path(workTemplatesFilePath(svc)).parent_path()) << id;
  }
  EXPECT_EQ(fs::path(templateWatchStateFilePath(svc, "tpl.1")).filename(), "ent_u1_watch_tpl_1_seen.json");

  const std::string flow = "tpl_tenant_open_and_verify_flow";
  TemplateWatchState s = loadTemplateWatchState(svc, flow);
  EXPECT_EQ(s, (TemplateWatchState{.TemplateID = flow}));
  s.Initialized = true;
  s.SeenRowKeys = {"租户编码=T1", "租户编码=T1"};
  ASSERT_TRUE(saveTemplateWatchState(svc, &s).has_value());
  EXPECT_EQ(loadTemplateWatchState(svc, flow), s);
  struct stat st {};
  ASSERT_EQ(::stat(templateWatchStateFilePath(svc, flow).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(base::WriteFile(templateWatchStateFilePath(svc, flow), "{broken").has_value());
  EXPECT_FALSE(loadTemplateWatchState(svc, flow).Initialized) << "a damaged state is a new baseline";

  struct Row {
    std::string name, params, error;
    bool on;
    int64_t interval;
  };
  const std::vector<Row> rows = {
      {"no id", R"({"template_id":" "})", "template_id_required", false, 0},
      {"id not text", R"({"template_id":5})", "template_id_required", false, 0},
      {"unknown", R"({"template_id":"nope","watch_enabled":true})", "work_template_not_found", false, 0},
      {"zero", R"({"template_id":")" + flow + R"(","watch_enabled":true,"watch_interval_minutes":0})", "",
       true, 5},
      {"text abc", R"({"template_id":")" + flow + R"(","watch_enabled":true,"watch_interval_minutes":"abc"})",
       "", true, 5},
      {"absent", R"({"template_id":")" + flow + R"(","watch_enabled":true})", "", true, 5},
      {"fraction", R"({"template_id":")" + flow + R"(","watch_enabled":true,"watch_interval_minutes":7.9})",
       "", true, 7},
      {"padded text",
       R"({"template_id":")" + flow + R"(","watch_enabled":true,"watch_interval_minutes":" 12 "})", "", true,
       12},
      {"on as text is off",
       R"({"template_id":")" + flow + R"(","watch_enabled":"true","watch_interval_minutes":9})", "", false,
       0},
  };
  for (const auto& r : rows) {
    const auto params = watchRecord(r.params);
    auto got = configureTemplateWatch(svc, &params);
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().text(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().text();
    EXPECT_EQ(got->Template.WatchEnabled, r.on) << r.name;
    EXPECT_EQ(got->Template.WatchIntervalMinutes, r.interval) << r.name;
    EXPECT_EQ(got->Templates.size(), 2u) << r.name;
    // The first query node polls, with the interval while on; off clears the flag only.
    EXPECT_EQ(got->Template.Nodes[0].PollEnabled, r.on) << r.name;
    EXPECT_EQ(got->Template.Nodes[0].PollIntervalMinutes, r.on ? r.interval : 12) << r.name;
    EXPECT_FALSE(got->Template.Nodes[1].PollEnabled) << r.name;
  }
  EXPECT_FALSE(configureTemplateWatch(svc, nullptr).has_value());

  // Switching on keeps the baseline unless asked; off and a reset both drop it.
  auto on = [&](bool reset) {
    const auto params =
        watchRecord(R"({"template_id":")" + flow + R"(","watch_enabled":true,"reset_baseline":)" +
                    (reset ? "true" : "false") + "}");
    ASSERT_TRUE(configureTemplateWatch(svc, &params).has_value());
  };
  auto saved = [&] {
    TemplateWatchState k{.TemplateID = flow, .Initialized = true};
    ASSERT_TRUE(saveTemplateWatchState(svc, &k).has_value());
  };
  saved();
  on(false);
  EXPECT_TRUE(loadTemplateWatchState(svc, flow).Initialized);
  on(true);
  EXPECT_FALSE(fs::exists(templateWatchStateFilePath(svc, flow)));
  saved();
  const auto off = watchRecord(R"({"template_id":")" + flow + R"("})");
  ASSERT_TRUE(configureTemplateWatch(svc, &off).has_value());
  EXPECT_FALSE(fs::exists(templateWatchStateFilePath(svc, flow)));

  // A template with neither a polling node nor a query node is watched without a polled node.
  const auto kit = watchRecord(R"({"template_id":"c","name":"c","template_kind":"flow",
      "nodes":[{"node_id":"n","robot_id":"erp.tenant_create","capability_type":"create"}]})");
  ASSERT_TRUE(saveWorkTemplateFromParams(svc, &kit).has_value());
  const auto watch_c = watchRecord(R"({"template_id":"c","watch_enabled":true})");
  auto c = configureTemplateWatch(svc, &watch_c);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Template.WatchEnabled);
  EXPECT_FALSE(c->Template.Nodes[0].PollEnabled);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
