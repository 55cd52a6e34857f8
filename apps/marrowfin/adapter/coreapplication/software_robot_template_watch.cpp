// The template watch's state files and configuration, and the plain rules of records, keys,
// bindings and mapped parameters that the tick uses.
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/lock_map.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;
namespace statefile = apps::marrowfin::domain::statefile;

namespace {

// These two columns are left out of record keys. A row number shifts when rows are added above,
// which would make known records look new.
constexpr std::string_view kActionColumn = "操作";
constexpr std::string_view kRowNumberColumn = "序号";
// The order is part of the key format: the first two columns with text form the key. Reordering or
// inserting names changes the keys of records already stored in a baseline, and those records
// would then be reported as new.
constexpr std::string_view kPriorityColumns[] = {"租户编码", "租户名称", "标题内容", "单位名称", "企业名称",
                                                 "产品名称", "设备名称", "协议名称", "项目名称", "账号",
                                                 "姓名",     "ID",       "id",       "链接地址"};

// One map for the whole process, created on first use. It orders threads of this process, not
// other processes.
base::LockMap<>& watchStateLocks() {
  static base::LockMap<> locks;
  return locks;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The record's text of a column; empty when absent.
std::string cell(const json::Object& record, std::string_view column) {
  const json::Value* v = record.Find(column);
  return v ? watchRecordValueText(*v) : std::string();
}

// Counts the bytes that begin a UTF-8 character and cuts just before character n + 1, so no
// character is split. With n = 2, "租户A" (3 + 3 + 1 bytes) gives its first 6 bytes; a text of n
// characters or fewer is returned whole.
std::string firstCodePoints(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Accepts a number or a text. 2.9 becomes 2, " +5 " becomes 5, and "10 min" becomes 10 because
// parsing stops at the first character that is not a digit. Anything unreadable gives 0, which the
// caller replaces by its default when the watch is on.
int64_t intervalOf(const json::Value* v) {
  if (!v) return 0;
  if (v->IsNumber()) {
    if (auto i = v->AsNumber().AsInt64()) return *i;
    const double d = std::trunc(v->AsNumber().AsDouble());
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the int64 range is undefined behaviour, so values near the
    // limits (about 9.22e18) are clamped before the cast.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (const std::string* s = v->IfString()) {
    std::string t = base::TrimSpace(*s);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // A text with too many digits is clamped towards its sign in the same way.
    if (r.ec == std::errc::result_out_of_range)
      return !digits.empty() && digits.front() == '-' ? std::numeric_limits<int64_t>::min()
                                                      : std::numeric_limits<int64_t>::max();
    return r.ec == std::errc() ? out : 0;
  }
  return 0;
}

// Entries that are not objects are dropped, and a null list gives an empty result, so callers can
// pass a lookup's outcome directly.
std::vector<json::Object> objectsOf(const json::Array* list) {
  std::vector<json::Object> out;
  if (!list) return out;
  for (const auto& v : *list) {
    if (v.IsObject()) out.push_back(v.AsObject());
  }
  return out;
}

}  // namespace

// --- state files ---

std::string templateWatchStateFilePath(const Service& svc, std::string_view template_id) {
  // The file sits beside the work templates file, and its name joins enterprise, user and template
  // id. The same path also serves as the key of the state lock and of the tick lock, so a change
  // here changes what those locks separate.
  const auto& cfg = svc.currentConfig();
  std::string enterprise = base::TrimSpace(cfg.EnterpriseCode), user = base::TrimSpace(cfg.UserID);
  if (enterprise.empty()) enterprise = "default_ent";
  if (user.empty()) user = "default_user";
  const fs::path dir = fs::path(workTemplatesFilePath(svc)).parent_path();
  return (dir / (sanitizeFileToken(enterprise) + "_" + sanitizeFileToken(user) + "_watch_" +
                 sanitizeFileToken(template_id) + "_seen.json"))
      .string();
}

base::KeyLock lockTemplateWatchState(const Service& svc, std::string_view template_id) {
  return watchStateLocks().Lock(templateWatchStateFilePath(svc, template_id));
}

TemplateWatchState loadTemplateWatchState(const Service& svc, std::string_view template_id) {
  TemplateWatchState out;
  auto bytes = statefile::Read(templateWatchStateFilePath(svc, template_id));
  // An empty file is handled like a missing one: the state stays uninitialised, and the next tick
  // records a new baseline.
  if (bytes && *bytes && !(*bytes)->empty()) {
    if (auto decoded = decodeTemplateWatchState(**bytes)) out = std::move(*decoded);
  }
  // Set after decoding, since saving derives the path from this field; an id stored in the file
  // must not redirect the save.
  out.TemplateID = std::string(template_id);
  return out;
}

base::Status saveTemplateWatchState(const Service& svc, TemplateWatchState* state) {
  state->UpdatedAt = svc.now().UTC().FormatRFC3339().value_or("");
  auto bytes = encodeTemplateWatchState(*state);
  if (!bytes) return base::Fail(bytes.error());
  auto written = statefile::Write(templateWatchStateFilePath(svc, state->TemplateID), *bytes);
  if (!written) return base::Fail(written.error().error);
  return {};
}

// --- configuration ---

base::Result<configuredTemplateWatch> configureTemplateWatch(Service& svc, const json::Object* params) {
  if (!params) return base::Fail(kErrTemplateWatchParamsRequired);
  const std::string* id_text = params->FindString("template_id");
  const std::string id = id_text ? base::TrimSpace(*id_text) : std::string();
  if (id.empty()) return base::Fail(kErrTemplateIDRequired);
  const bool on = params->FindBool("watch_enabled").value_or(false);
  const bool reset = params->FindBool("reset_baseline").value_or(false);
  int64_t interval = intervalOf(params->Find("watch_interval_minutes"));
  // Switching the watch on without a usable interval gives 5 minutes; switching it off forces 0
  // whatever was sent.
  if (on && interval <= 0) interval = 5;
  if (!on) interval = 0;

  const auto visible = listWorkTemplates(svc);
  if (std::none_of(visible.begin(), visible.end(), [&](const auto& t) { return t.TemplateID == id; })) {
    return base::Fail(kErrWorkTemplateNotFound);
  }
  const std::string now = svc.now().UTC().FormatRFC3339().value_or("");
  // Held from here through the removal of the state file, so a tick cannot load or save the
  // baseline between the template change and the reset.
  auto watch_lock = lockTemplateWatchState(svc, id);
  auto st = updateStoredWorkTemplates(svc, [&](std::vector<WorkTemplate>& list) {
    auto t = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.TemplateID == id; });
    if (t == list.end()) return false;
    if (on) {
      t->WatchEnabled = true;
      t->WatchIntervalMinutes = interval;
      // Keeps a node that is already polled. Failing that, the first "query" node becomes the
      // polled one. A template with neither is still marked as watched, but no node gets an
      // interval.
      auto polled =
          std::find_if(t->Nodes.begin(), t->Nodes.end(), [](const auto& n) { return n.PollEnabled; });
      if (polled == t->Nodes.end()) {
        polled = std::find_if(t->Nodes.begin(), t->Nodes.end(),
                              [](const auto& n) { return n.CapabilityType == "query"; });
        if (polled != t->Nodes.end()) polled->PollEnabled = true;
      }
      if (polled != t->Nodes.end()) polled->PollIntervalMinutes = interval;
    } else {
      t->WatchEnabled = false;
      t->WatchIntervalMinutes = 0;
      // Clears the choice on every node, so switching the watch on again starts from the first
      // "query" node.
      for (auto& n : t->Nodes) n.PollEnabled = false;
    }
    t->UpdatedAt = now;
    return true;
  });
  if (!st) return base::Fail(st.error());
  // Without its file the state counts as uninitialised, so the next tick takes the rows it then
  // finds as the baseline instead of reporting what piled up in between.
  if (!on || reset) {
    // Passing the error code keeps remove from throwing; a file that was never written is the
    // normal case here.
    std::error_code ec;
    fs::remove(templateWatchStateFilePath(svc, id), ec);
  }
  configuredTemplateWatch out;
  // Listed again after the update, so the answer shows the stored result and not the list read
  // before it.
  out.Templates = listWorkTemplates(svc);
  auto shown = std::find_if(out.Templates.begin(), out.Templates.end(),
                            [&](const auto& t) { return t.TemplateID == id; });
  if (shown == out.Templates.end()) return base::Fail(kErrWorkTemplateNotFound);
  out.Template = *shown;
  return out;
}

// --- records and keys ---

std::string watchRecordValueText(const json::Value& value) {
  if (value.IsNull()) return "";
  if (value.IsString()) return base::TrimSpace(value.AsString());
  if (value.IsBool() || value.IsNumber()) return base::TrimSpace(dynamicValueDisplayText(value));
  // Text that cannot be written becomes empty, which callers treat like an absent column.
  auto text = json::Write(value);
  return text ? base::TrimSpace(*text) : std::string();
}

queryRecords extractQueryRecordsFromCallResult(const json::Object& result) {
  queryRecords out;
  if (const json::Array* cols = result.FindArray("extracted_columns")) {
    std::vector<std::string> names;
    // The column list is taken whole or not at all: one entry that is not text discards it, and
    // the names then come from the first record below.
    bool all_text = true;
    for (const auto& c : *cols) {
      if (!c.IsString()) {
        all_text = false;
        break;
      }
      names.push_back(c.AsString());
    }
    if (all_text) out.Columns = std::move(names);
  }
  if (const json::Object* q = result.FindObject("query_output"))
    out.Records = objectsOf(q->FindArray("records"));
  // The sources are tried in a fixed order, "query_output", the first table of "extracted_data",
  // then "extracted_sample", and the first one that yields records wins. They are never merged, so
  // a row present in several is not counted twice.
  if (out.Records.empty()) {
    if (const json::Object* d = result.FindObject("extracted_data")) {
      const json::Array* tables = d->FindArray("tables");
      if (tables && !tables->empty() && tables->front().IsObject()) {
        out.Records = objectsOf(tables->front().AsObject().FindArray("records"));
      }
    }
  }
  // A list of text maps reads the same way: its members are objects with text values.
  if (out.Records.empty()) out.Records = objectsOf(result.FindArray("extracted_sample"));
  // Names derived from a record are sorted so that repeated reads give the same order. Only the
  // first record is looked at.
  if (!out.Records.empty() && out.Columns.empty()) {
    for (const auto& m : out.Records.front()) {
      if (m.key != kActionColumn) out.Columns.emplace_back(m.key);
    }
    std::sort(out.Columns.begin(), out.Columns.end());
  }
  return out;
}

// Builds the text by which a tick recognises a record. The first configured key column with text
// decides alone: with key columns "编号" and "名称" and a record where "编号" is 7, the key is "编号=7".
// Otherwise up to two priority columns are joined, such as "标题内容=A|单位名称=B", and as a last resort
// every column with text. An empty key means the record cannot be recognised, and the tick skips
// it.
std::string computeWatchRecordKey(const json::Object& record, const std::vector<std::string>& key_columns) {
  if (record.empty()) return "";
  for (const auto& raw : key_columns) {
    const std::string column = base::TrimSpace(raw);
    if (column.empty() || column == kActionColumn || column == kRowNumberColumn) continue;
    if (std::string text = cell(record, column); !text.empty()) return column + "=" + text;
  }
  std::vector<std::string> parts;
  for (auto column : kPriorityColumns) {
    if (std::string text = cell(record, column); !text.empty()) {
      parts.push_back(std::string(column) + "=" + text);
      if (parts.size() == 2) break;
    }
  }
  if (parts.empty()) {
    std::vector<std::string> columns;
    for (const auto& m : record) {
      if (m.key != kActionColumn && m.key != kRowNumberColumn) columns.emplace_back(m.key);
    }
    // Sorting makes the key independent of the order in which the record's members arrived.
    std::sort(columns.begin(), columns.end());
    for (const auto& column : columns) {
      if (std::string text = cell(record, column); !text.empty()) parts.push_back(column + "=" + text);
    }
  }
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) key += "|";
    key += parts[i];
  }
  return key;
}

// --- bindings ---

std::pair<std::string, bool> parseUpstreamColumnBinding(std::string_view expression) {
  // Three spellings give the column "名称": "【上一步:名称】", "上一步:名称" and "$node_1.名称". The flag can be
  // true with an empty column, as for "上一步:" alone, so callers must check both parts.
  const std::string e = base::TrimSpace(expression);
  if (e.empty()) return {"", false};
  constexpr std::string_view kOpen = "【", kClose = "】", kPrevious = "上一步:", kNode = "$node_";
  if (startsWith(e, kOpen) && endsWith(e, kClose) && e.size() >= kOpen.size() + kClose.size()) {
    const std::string_view inner =
        std::string_view(e).substr(kOpen.size(), e.size() - kOpen.size() - kClose.size());
    // The last colon separates the column, so "【a:b:c】" gives "c". Brackets without a colon are
    // not a reference.
    const auto colon = inner.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < inner.size()) {
      return {base::TrimSpace(inner.substr(colon + 1)), true};
    }
  }
  if (startsWith(e, kPrevious)) return {base::TrimSpace(std::string_view(e).substr(kPrevious.size())), true};
  if (startsWith(e, kNode)) {
    // The first dot ends the node part, so a column may itself contain dots: "$node_1.a.b" gives
    // "a.b".
    const auto dot = e.find('.', 1);
    if (dot != std::string::npos && dot + 1 < e.size())
      return {base::TrimSpace(std::string_view(e).substr(dot + 1)), true};
  }
  return {"", false};
}

std::map<std::string, std::string> resolveDownstreamMappedParameters(
    const json::Object& record, const WorkTemplateNode& node, const softwareRobotShellCatalogItem& item,
    int64_t now_unix_seconds) {
  std::map<std::string, std::string> out;
  // Explicit bindings come first, and each is tried as a column reference, then as a plain column
  // name, then as a literal value.
  for (const auto& [raw_name, expression] : node.InputBindings) {
    const std::string name = base::TrimSpace(raw_name);
    if (name.empty()) continue;
    const std::string trimmed = base::TrimSpace(expression);
    const auto [column, is_column] = parseUpstreamColumnBinding(expression);
    if (is_column && !column.empty()) {
      if (std::string text = cell(record, column); !text.empty()) {
        out[name] = text;
        continue;
      }
    }
    if (std::string text = cell(record, trimmed); !trimmed.empty() && !text.empty()) {
      out[name] = text;
      continue;
    }
    // A reference in either of these two spellings that found no text is not passed on as a
    // literal; the parameter stays open for the contract rules below.
    if (!trimmed.empty() && !startsWith(trimmed, "$node_") && !startsWith(trimmed, "【上一步:"))
      out[name] = trimmed;
  }
  auto firstOf = [&](std::initializer_list<std::string_view> columns) -> std::string {
    for (auto c : columns) {
      if (std::string text = cell(record, c); !text.empty()) return text;
    }
    return "";
  };
  // The contract's fields fill in only what the bindings left empty. The login fields are never
  // filled from a record here, though a binding can still set them.
  for (const auto& field : item.Contract.fields) {
    const std::string name = base::TrimSpace(field.name);
    if (name.empty() || name == "login_account" || name == "login_password") continue;
    if (auto have = out.find(name); have != out.end() && !have->second.empty()) continue;
    const std::string label = base::TrimSpace(field.label);
    // A column named like the field's label is preferred over the fixed lists for well-known names
    // that follow.
    if (std::string text = label.empty() ? "" : cell(record, label); !text.empty()) {
      out[name] = text;
      continue;
    }
    std::string text;
    if (name == "code" || name == "tenant_code") {
      text = firstOf({"租户编码", "企业编码", "单位编码", "编码"});
      // Gives the code field a value when the record has none, from the last five digits of the
      // time: 1700000123 % 100000 is 123, so the text is "auto_123", without padding.
      if (text.empty()) text = "auto_" + std::to_string(now_unix_seconds % 100000);
    } else if (name == "name" || name == "tenant_name") {
      // Limited to 24 characters, counted as code points, because a title column may supply the
      // name.
      text = firstCodePoints(firstOf({"租户名称", "企业名称", "单位名称", "标题内容", "名称"}), 24);
    } else if (name == "contact_name") {
      text = firstOf({"联系人", "负责人", "姓名", "栏目/分类"});
    } else if (name == "contact_phone") {
      text = firstOf({"联系电话", "手机号", "电话"});
    }
    if (!text.empty()) out[name] = text;
  }
  return out;
}

bool answerTemplateWatchConfigure(Service& svc, const softwareRobotRunGrantRequest& req,
                                  base::http::Response& rs) {
  // Returning false leaves the response untouched, so the caller can offer the request to another
  // handler.
  if (base::TrimSpace(req.Action) != "configure_template_watch") return false;
  auto configured = configureTemplateWatch(svc, req.Parameters ? &*req.Parameters : nullptr);
  if (!configured) {
    writeJSON(rs, 400, json::Object{{"code", 4002}, {"msg", configured.error().text()}});
    return true;
  }
  auto list = workTemplatesValue(configured->Templates);
  // If the list cannot be encoded, the answer carries an empty array. The same list goes out under
  // both "templates" and "items".
  json::Value lv = list ? std::move(*list) : json::Value(json::Array{});
  auto one = workTemplateValue(configured->Template);
  writeJSON(rs, 200,
            json::Object{{"code", 0},
                         {"msg", "ok"},
                         {"data", json::Object{{"template", one ? std::move(*one) : json::Value()},
                                               {"templates", lv},
                                               {"items", lv}}}});
  return true;
}

}  // namespace apps::marrowfin::adapter::coreapplication
