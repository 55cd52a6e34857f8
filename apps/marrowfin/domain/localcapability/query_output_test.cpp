#include "apps/marrowfin/domain/localcapability/query_output.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/json_object.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using base::testkit::JsonObject;

std::string Text(const json::Value* v) {
  if (!v) return "<absent>";
  auto w = json::Write(*v);
  return w ? *w : "<unwritable>";
}

CapabilityContract Contract(std::string_view mode = "page_or_extracted") {
  CapabilityContract c;
  c.contract_kind = "query";
  c.query_filter_mode = std::string(mode);
  c.key_columns = {"ID"};
  c.navigation_menu_text = "客户管理";
  c.target_page_url = "https://erp.example/customers";
  ContractFieldSpec status;
  status.name = "status";
  status.label = "状态";
  status.role = "filter";
  status.readback_column = "状态";
  ContractFieldSpec name;
  name.name = "name";
  name.label = "名称";
  name.role = "filter";
  name.readback_column = "名称";
  name.compare_rule = "contains";
  c.fields = {status, name};
  return c;
}

NormalizedCapabilityInput Filters(StringMap filters) {
  NormalizedCapabilityInput in;
  in.filter_values = std::move(filters);
  return in;
}

constexpr std::string_view kPage = R"({"title":"客户","tables":[{"columns":["ID","名称","状态","备注"],
  "records":[{"ID":"1","名称":"华东","状态":" 启用 ","备注":"VIP abc"},
             {"ID":"2","名称":"华北ABC","状态":"停用"},
             "not a row",
             {"ID":"3","名称":"西南","备注":"x"}],
  "has_more":HAS_MORE,"total_count":40}]})";

std::string PageText(bool has_more) {
  std::string text(kPage);
  text.replace(text.find("HAS_MORE"), 8, has_more ? "true" : "false");
  return text;
}

json::Object Page(bool has_more) { return JsonObject(PageText(has_more)); }

TEST(RecordMatchesQueryFilters, RulesPerFilter) {
  const CapabilityContract c = Contract();
  const json::Object row =
      JsonObject(R"({"ID":"1","名称":"华东","状态":" 启用 ","备注":"VIP ABC","n":1000000})");
  struct Case {
    StringMap filters;
    bool match;
  } cases[] = {
      {{}, true},
      {{{"keyword", "abc"}}, true},
      {{{"keyword", "名称"}}, false},  // headers are not searched
      {{{"name", "vip"}}, true},       // contains searches every cell
      {{{"status", "启用"}}, true},
      {{{"status", "启"}}, false},
      {{{"状态", " 启用 "}}, true},
      {{{"status", "  "}}, true},
      {{{"unknown_column", "x"}}, false},
      {{{"n", "1e+06"}}, true},
      {{{"status", "启用"}, {"keyword", "zzz"}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.filters));
    EXPECT_EQ(recordMatchesQueryFilters(c, k.filters, row), k.match);
  }
}

TEST(FilterAndShapeQueryOutput, ModesCountsAndCompleteness) {
  struct Case {
    std::string name, mode;
    bool has_more, page_filter_applied;
    StringMap filters;
    std::string want_mode, want_total, want_completeness, want_unfiltered;
    size_t want_rows;
  } cases[] = {
      {"no filters", "page_or_extracted", true, false, {}, "none", "40", "current_page", "<absent>", 3},
      {"extracted, has more",
       "page_or_extracted",
       true,
       false,
       {{"keyword", "abc"}},
       "extracted_scope",
       "null",
       "partial",
       "40",
       2},
      {"extracted, complete",
       "page_or_extracted",
       false,
       false,
       {{"keyword", "abc"}},
       "extracted_scope",
       "2",
       "complete",
       "40",
       2},
      {"page query",
       "page_controls_strict",
       true,
       true,
       {{"status", "停用"}},
       "page_query",
       "40",
       "current_page",
       "<absent>",
       1},
      {"status cell missing",
       "",
       false,
       false,
       {{"status", "启用"}},
       "extracted_scope",
       "1",
       "complete",
       "40",
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json::Object data = Page(k.has_more);
    if (k.page_filter_applied) data.Set("page_filter_applied", true);
    ASSERT_TRUE(FilterAndShapeQueryOutput(Contract(k.mode), Filters(k.filters), &data));
    EXPECT_EQ(Text(data.Find("filter_execution_mode")), "\"" + k.want_mode + "\"");
    EXPECT_EQ(Text(data.Find("total_count")), k.want_total);
    EXPECT_EQ(Text(data.Find("completeness")), "\"" + k.want_completeness + "\"");
    EXPECT_EQ(Text(data.Find("unfiltered_total_count")), k.want_unfiltered);
    EXPECT_EQ(Text(data.Find("returned_count")), std::to_string(k.want_rows));
    EXPECT_EQ(Text(data.Find("key_columns")), R"(["ID"])");
    EXPECT_EQ(data.Contains("applied_filters"), !k.filters.empty());
    ASSERT_NE(data.FindArray("records"), nullptr);
    EXPECT_EQ(data.FindArray("records")->size(), k.want_rows);
    const json::Object& table = data.FindArray("tables")->front().AsObject();
    EXPECT_EQ(Text(table.Find("row_count")), std::to_string(k.want_rows));
    EXPECT_EQ(Text(table.Find("total_count")), k.want_total);
    EXPECT_EQ(Text(table.Find("unfiltered_total_count")), k.want_unfiltered);
    EXPECT_EQ(Text(data.Find("has_more")), k.has_more ? "true" : "false");
  }
}

TEST(FilterAndShapeQueryOutput, RefusalsLeaveTheDataAlone) {
  CapabilityContract expects = Contract();
  expects.verification_rule.expected_table_columns = {"名称", "ID", "联系人"};
  struct Case {
    std::string name;
    CapabilityContract contract;
    std::string data;
    StringMap filters;
    std::string message;
  } cases[] = {
      {"no table, columns expected",
       expects,
       R"({"title":"x"})",
       {},
       "table_not_found:当前页面未找到目标业务表格"},
      {"table not an object",
       Contract(),
       R"({"tables":["x"]})",
       {},
       "table_not_found:当前页面目标表格结构为空"},
      {"missing column",
       expects,
       R"({"tables":[{"columns":["ID",2,"名称"],"records":[]}]})",
       {},
       "table_schema_mismatch:目标表格缺少期望列「联系人」（实际列：[ID 2 名称]）"},
      {"strict mode without page filter",
       Contract("page_controls_strict"),
       PageText(false),
       {{"status", "启用"}},
       "query_filter_control_not_found:页面未找到对应的查询筛选控件，无法执行服务端条件查询"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json::Object data = JsonObject(k.data);
    const json::Object before = data;
    auto st = FilterAndShapeQueryOutput(k.contract, Filters(k.filters), &data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), k.message);
    EXPECT_EQ(data, before);
  }
  auto none = FilterAndShapeQueryOutput(Contract(), {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "table_not_found:未采集到页面数据");
}

TEST(FilterAndShapeQueryOutput, ExpectedColumnsInAnyOrderAndAsNumbers) {
  CapabilityContract c = Contract();
  c.verification_rule.expected_table_columns = {"2", "ID"};
  json::Object data = JsonObject(R"({"tables":[{"columns":["ID",2],"records":[{"ID":"1"}]}]})");
  EXPECT_TRUE(FilterAndShapeQueryOutput(c, {}, &data));
}

TEST(FilterAndShapeQueryOutput, PageWithoutTablesAnswersASummaryRow) {
  json::Object data = JsonObject(R"({"title":"  ","summary":""})");
  ASSERT_TRUE(FilterAndShapeQueryOutput(Contract(), {}, &data));
  EXPECT_EQ(
      Text(data.Find("records")),
      R"([{"ID":"1","内容摘要":"客户管理","页面地址":"https://erp.example/customers","页面标题":"客户管理"}])");
  EXPECT_EQ(Text(data.Find("total_count")), "1");
  EXPECT_EQ(Text(data.Find("filter_execution_mode")), R"("none")");

  json::Object filtered = JsonObject(R"({"title":"客户列表"})");
  ASSERT_TRUE(FilterAndShapeQueryOutput(Contract(), Filters({{"keyword", "订单"}}), &filtered));
  EXPECT_EQ(Text(filtered.Find("records")), "[]");
  EXPECT_EQ(Text(filtered.Find("total_count")), "0");
  EXPECT_EQ(Text(filtered.Find("unfiltered_total_count")), "1");
  EXPECT_EQ(Text(filtered.Find("filter_execution_mode")), R"("extracted_scope")");

  CapabilityContract no_keys = Contract();
  no_keys.key_columns.clear();
  json::Object empty_tables = JsonObject(R"({"tables":[],"url":" https://erp.example/x "})");
  ASSERT_TRUE(FilterAndShapeQueryOutput(no_keys, {}, &empty_tables));
  EXPECT_EQ(Text(empty_tables.Find("key_columns")), "null");
  EXPECT_EQ(Text(empty_tables.FindArray("records")->front().AsObject().Find("页面地址")),
            R"("https://erp.example/x")");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
