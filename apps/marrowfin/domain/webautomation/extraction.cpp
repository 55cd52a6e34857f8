// Page extraction and the authentication test of the controlled browser session.
#include <algorithm>
#include <set>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::webautomation {

namespace scripts {
extern const std::string_view k_extract;
extern const std::string_view k_next_page;
extern const std::string_view k_is_authenticated;
}  // namespace scripts

base::Result<std::optional<json::Object>> Session::ExtractPageData(const base::Context& ctx) {
  auto v = Evaluate(ctx, scripts::k_extract);
  if (!v) return base::Fail(v.error());
  if (!*v || !(*v)->IsObject()) return std::optional<json::Object>();
  return std::optional<json::Object>((*v)->AsObject());
}

base::Result<json::Object> Session::ExtractPageDataWithPagination(const base::Context& ctx, int max_pages) {
  auto first = ExtractPageData(ctx);
  if (!first) return base::Fail(first.error());
  json::Object answer = first->value_or(json::Object());
  answer.Set("pages_scraped", 1);
  const int limit = std::clamp(max_pages, 1, 20);
  json::Array* tables =
      answer.Find("tables") && answer.Find("tables")->IsArray() ? &answer.Find("tables")->AsArray() : nullptr;
  if (limit <= 1 || !tables || tables->empty() || !tables->front().IsObject()) return answer;
  json::Object& table = tables->front().AsObject();
  json::Array rows = table.FindArray("rows") ? *table.FindArray("rows") : json::Array();
  json::Array records = table.FindArray("records") ? *table.FindArray("records") : json::Array();
  std::set<std::string> seen;
  for (const auto& r : rows) seen.insert(json::Write(r).value_or(""));
  bool has_more = table.FindBool("has_more").value_or(false);
  int pages = 1;
  for (int page = 2; page <= limit; ++page) {
    auto click = Evaluate(ctx, scripts::k_next_page);
    if (!click) break;
    const json::Object* c = *click && (*click)->IsObject() ? &(*click)->AsObject() : nullptr;
    if (!c || !c->FindBool("clicked").value_or(false)) {
      has_more = false;
      break;
    }
    if (!c->FindBool("loaded").value_or(false)) {
      has_more = true;
      break;
    }
    auto next = ExtractPageData(ctx);
    if (!next || !*next) break;
    const json::Array* next_tables = (*next)->FindArray("tables");
    if (!next_tables || next_tables->empty() || !next_tables->front().IsObject()) break;
    const json::Object& t = next_tables->front().AsObject();
    has_more = t.FindBool("has_more").value_or(false);
    const json::Array* new_rows = t.FindArray("rows");
    const json::Array* new_records = t.FindArray("records");
    bool added = false;
    for (std::size_t i = 0; new_rows && i < new_rows->size(); ++i) {
      if (!seen.insert(json::Write((*new_rows)[i]).value_or("")).second) continue;
      rows.push_back((*new_rows)[i]);
      records.push_back(new_records && i < new_records->size() ? (*new_records)[i] : json::Value());
      added = true;
    }
    if (!added) break;
    ++pages;
  }
  const auto count = static_cast<int64_t>(rows.size());
  table.Set("rows", std::move(rows));
  table.Set("records", std::move(records));
  table.Set("row_count", count);
  table.Set("returned_count", count);
  table.Set("pages_scraped", pages);
  table.Set("has_more", has_more);
  table.Set("completeness", has_more ? "partial" : "complete");
  answer.Set("pages_scraped", pages);
  return answer;
}

bool Session::IsAuthenticated(const base::Context& ctx) {
  if (!IsAlive(ctx)) return false;
  {
    std::lock_guard lock(mu_);
    if (!state_.authenticated_account.empty() && !state_.pending_login_account.empty() &&
        !base::EqualFold(state_.authenticated_account, state_.pending_login_account)) {
      return false;
    }
  }
  auto v = Evaluate(ctx, scripts::k_is_authenticated);
  return v && *v && (*v)->IsBool() && (*v)->AsBool();
}

}  // namespace apps::marrowfin::domain::webautomation
