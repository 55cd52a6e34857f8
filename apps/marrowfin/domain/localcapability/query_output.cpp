#include "apps/marrowfin/domain/localcapability/query_output.h"

#include <algorithm>

#include "base/json/string_member.h"
#include "base/json/text_form.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using base::json::TrimmedString;

bool FlagOf(const json::Object& o, std::string_view key) { return o.FindBool(key).value_or(false); }

base::Status TableError(std::string_view code, std::string message) {
  return base::Fail(base::Error(std::string(code), base::Error(std::move(message))));
}

json::Object PageSummary(const CapabilityContract& contract, const json::Object& data) {
  const std::string title =
      base::FirstNonBlank(TrimmedString(data, "title"), contract.navigation_menu_text, "页面数据");
  const std::string url = base::FirstNonBlank(TrimmedString(data, "url"), contract.target_page_url);
  const std::string summary = base::FirstNonBlank(TrimmedString(data, "summary"), title);
  json::Object row{{"ID", "1"}, {"页面标题", title}, {"页面地址", url}, {"内容摘要", summary}};
  json::Object table;
  table.Set("columns", json::Array{"ID", "页面标题", "页面地址", "内容摘要"});
  table.Set("records", json::Array{json::Value(std::move(row))});
  table.Set("row_count", 1);
  table.Set("returned_count", 1);
  table.Set("total_count", 1);
  table.Set("has_more", false);
  table.Set("completeness", "complete");
  return table;
}

std::string CellText(const json::Value* v) { return base::TrimSpace(json::DefaultText(v)); }

}  // namespace

std::vector<std::string> toStringSlice(const json::Value* value) {
  std::vector<std::string> out;
  const json::Array* a = value ? value->IfArray() : nullptr;
  if (!a) return out;
  const bool all_text = std::all_of(a->begin(), a->end(), [](const json::Value& v) { return v.IsString(); });
  for (const json::Value& v : *a) {
    if (all_text) {
      out.push_back(v.AsString());
    } else if (std::string t = CellText(&v); !t.empty()) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool recordMatchesQueryFilters(const CapabilityContract& contract, const StringMap& filters,
                               const json::Object& row) {
  for (const auto& [key, raw_wanted] : filters) {
    const std::string wanted = base::TrimSpace(raw_wanted);
    if (wanted.empty()) continue;
    const std::optional<ContractFieldSpec> field = contract.ContractFieldByName(key);
    if (key == "keyword" || (field && field->compare_rule == kCompareContains)) {
      const std::string needle = ToLowerUnicode(wanted);
      const bool any = std::any_of(row.begin(), row.end(), [&](const json::Member& cell) {
        return ToLowerUnicode(CellText(&cell.value)).find(needle) != std::string::npos;
      });
      if (!any) return false;
      continue;
    }
    const std::string column = field && !field->readback_column.empty() ? field->readback_column : key;
    if (!base::EqualFold(CellText(row.Find(column)), wanted)) return false;
  }
  return true;
}

base::Status FilterAndShapeQueryOutput(const CapabilityContract& contract,
                                       const NormalizedCapabilityInput& input, json::Object* extracted) {
  if (!extracted) return TableError(kTableNotFound, "未采集到页面数据");
  json::Object data = *extracted;
  const json::Array* tables = data.FindArray("tables");
  if (!tables || tables->empty()) {
    if (!contract.verification_rule.expected_table_columns.empty()) {
      return TableError(kTableNotFound, "当前页面未找到目标业务表格");
    }
    data.Set("tables", json::Array{json::Value(PageSummary(contract, data))});
  }
  json::Array table_list = *data.FindArray("tables");
  json::Object* table = table_list.front().IfObject();
  if (!table) return TableError(kTableNotFound, "当前页面目标表格结构为空");

  const std::vector<std::string> columns = toStringSlice(table->Find("columns"));
  for (const std::string& want : contract.verification_rule.expected_table_columns) {
    if (std::find(columns.begin(), columns.end(), want) == columns.end()) {
      json::Array shown(columns.begin(), columns.end());
      return TableError(kTableSchemaMismatch, "目标表格缺少期望列「" + want + "」（实际列：" +
                                                  json::DefaultText(json::Value(std::move(shown))) + "）");
    }
  }

  const bool has_filters = !input.filter_values.empty();
  const bool page_filtered = FlagOf(data, "page_filter_applied");
  if (has_filters && contract.query_filter_mode == kFilterModePageStrict && !page_filtered) {
    return TableError(kQueryFilterControlNotFound, "页面未找到对应的查询筛选控件，无法执行服务端条件查询");
  }

  json::Array rows;
  if (const json::Array* records = table->FindArray("records")) {
    for (const json::Value& r : *records) {
      if (const json::Object* row = r.IfObject();
          row && recordMatchesQueryFilters(contract, input.filter_values, *row))
        rows.push_back(r);
    }
  }

  const bool has_more = FlagOf(*table, "has_more");
  std::string completeness = TrimmedString(*table, "completeness");
  if (completeness.empty()) completeness = has_more ? "current_page" : "complete";
  const json::Value* incoming_total = table->Find("total_count");
  json::Value total = incoming_total ? *incoming_total : json::Value();

  std::string_view mode = kFilterModeNone;
  if (has_filters && page_filtered) {
    mode = kFilterModePageQuery;
  } else if (has_filters) {
    mode = kFilterModeExtractedScope;
    table->Set("unfiltered_total_count", total);
    data.Set("unfiltered_total_count", total);
    if (has_more) {
      total = json::Value();
      completeness = "partial";
    } else {
      total = json::Value(static_cast<int64_t>(rows.size()));
      completeness = "complete";
    }
  }

  const auto count = static_cast<int64_t>(rows.size());
  table->Set("records", rows);
  table->Set("returned_count", count);
  table->Set("row_count", count);
  table->Set("total_count", total);
  table->Set("completeness", completeness);
  data.Set("tables", std::move(table_list));
  data.Set("records", std::move(rows));
  data.Set("returned_count", count);
  data.Set("total_count", total);
  data.Set("has_more", has_more);
  data.Set("completeness", completeness);
  if (contract.key_columns.empty()) {
    data.Set("key_columns", json::Value());
  } else {
    data.Set("key_columns", json::Array(contract.key_columns.begin(), contract.key_columns.end()));
  }
  data.Set("filter_execution_mode", std::string(mode));
  if (has_filters) {
    json::Object applied;
    for (const auto& [k, v] : input.filter_values) applied.Set(k, v);
    data.Set("applied_filters", std::move(applied));
  }
  *extracted = std::move(data);
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::localcapability
