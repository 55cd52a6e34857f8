// Robot MCP tool calls: refusals, write holds as confirmation cards kept by the server and
// redeemed only by the desktop, the single run of a tool and its structured result.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

// Fixed in length, so the mask does not reveal how long the password is.
constexpr std::string_view kMaskedSecret = "******";
// This cap applies to each service separately, because the cards are grouped by service before
// they are counted.
constexpr size_t kMaxConfirmations = 1024;
constexpr std::chrono::minutes kConfirmationLifetime{30};

// A held write as the server keeps it: only the desktop redeems it, once.
struct heldToolCall {
  // callMCPTool fills this struct by position, so the order of the fields matters: two strings
  // swapped here would still compile.
  std::string enterprise, user, robot_id;
  int64_t version = 0;
  // Kept with the version so that redemption can tell whether the definition is still the one the
  // user saw on the card.
  std::string content_hash;
  // The arguments as the caller sent them, unmasked, because the later run needs the real values;
  // only the card carries the masked copy.
  json::Object arguments;
  std::string target_origin, start_url;
  base::Timestamp expires_at;
};

// The cards live in process memory only, so a restart loses them. The service pointer serves as a
// map key and is not dereferenced through it.
struct heldCalls {
  std::mutex mu;
  std::map<const Service*, std::map<std::string, heldToolCall>> by_service;
};

// One instance for the process, built on first use. It does not lock: each caller takes mu before
// touching by_service and holds it while using the inner map.
heldCalls& held() {
  static heldCalls h;
  return h;
}

// Arguments as answers show them: a password never goes back to the caller.
json::Object maskedArguments(const json::Object& args) {
  // Works on a copy, so the caller's object keeps the real password. Only a top-level
  // "login_password" is replaced, and the key is not added when it was missing.
  json::Object out = args;
  if (out.Contains("login_password")) out.Set("login_password", std::string(kMaskedSecret));
  return out;
}

// A missing value, a JSON null and blank text all come back as an empty string. Callers give that
// its meaning: a target key is skipped, a written field is shown as cleared.
std::string displayText(const json::Value* v) {
  if (!v || v->IsNull()) return {};
  return base::TrimSpace(dynamicValueDisplayText(*v));
}

// A failed conversion yields a default Value, so the surrounding answer is still sent.
json::Value namespaceValue(const MCPNamespaceMetadata& ns) {
  auto v = json::ToValue(ns);
  return v ? std::move(*v) : json::Value();
}

json::Value cardValue(const MCPPendingToolCallConfirmation& card) {
  auto v = json::ToValue(card);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

// Builds the card in two passes: first what locates the target, then what would be written. It
// only describes the call and stores nothing; callMCPTool keeps the held call under the card's
// ConfirmationID.
MCPPendingToolCallConfirmation buildPendingToolCallConfirmation(const softwareRobotShellCatalogItem& item,
                                                                const json::Object& args,
                                                                std::string reasoning) {
  const MCPToolDefinition tool = buildMCPToolDefinition(item);
  std::map<std::string, const lc::ContractFieldSpec*> fields;
  // The map points into item.Contract.fields, which outlives it here. If two fields share a name,
  // the later one wins.
  for (const auto& f : item.Contract.fields) fields[f.name] = &f;
  std::vector<std::string> parts;
  std::vector<MCPPendingWriteFieldChange> changes;
  // Joins the match columns with a slash, so columns "a" and "b" read "a/b" in the description of
  // each target key.
  const std::string match = [&] {
    std::string out;
    for (const auto& c : item.Contract.TargetMatchColumns()) out += (out.empty() ? "" : "/") + c;
    return out;
  }();
  for (const auto& f : item.Contract.fields) {
    if (f.role != "target_key") continue;
    const std::string value = displayText(args.Find(f.name));
    if (value.empty()) continue;
    const std::string label = base::TrimSpace(base::FirstNonBlank(f.label, f.name));
    parts.push_back(label + "=" + value);
    changes.push_back({f.name, label, "target_locator", value, "唯一定位目标（匹配列：" + match + "）"});
  }
  // A target may also come as a nested object. Its keys are listed under their own names, without
  // a contract lookup for a label.
  if (const auto* target = args.FindObject("target")) {
    for (const auto& [name, v] : *target) {
      const std::string value = displayText(&v);
      if (value.empty()) continue;
      parts.push_back(name + "=" + value);
      changes.push_back({name.str(), name.str(), "target_locator", value, "唯一定位目标键"});
    }
  }
  const json::Object* patch = args.FindObject("patch");
  // A non-empty patch is the source of the listed changes; if it is absent or empty, the top-level
  // arguments are used. Both branches are const lvalues, so the reference binds without a copy.
  const json::Object& written = patch && patch->size() > 0 ? *patch : args;
  for (const auto& [name, v] : written) {
    // These names steer the call or are shown elsewhere on the card, so they are not listed as
    // business field changes.
    if (name == "login_account" || name == "login_password" || name == "target" || name == "patch" ||
        name == "request_id" || name == "__confirmed_write") {
      continue;
    }
    const auto it = fields.find(name.str());
    const lc::ContractFieldSpec* f = it == fields.end() ? nullptr : it->second;
    // Target keys were handled in the first pass; listing them again would show a locator as a
    // written value.
    if (f && f->role == "target_key") continue;
    const std::string label = f && !base::IsBlank(f->label) ? base::TrimSpace(f->label) : name.str();
    const std::string value = displayText(&v);
    // The loop visits only names the caller sent, so an empty value here means an explicit clear.
    // A field that was left out produces no entry.
    if (value.empty()) {
      changes.push_back({name.str(), label, "clear_empty", value, "显式置空该字段（清空原内容）"});
    } else if (f && (f->is_unique_key || f->role == "unique_key")) {
      changes.push_back({name.str(), label, "unique_key", value, "唯一业务主键（执行前全表翻页查重）"});
    } else {
      changes.push_back({name.str(), label, "set_value", value, "写入业务字段值"});
    }
  }
  // Target locators and unique keys go to the top of the card, ahead of ordinary values.
  auto first = [](const MCPPendingWriteFieldChange& c) {
    return c.ChangeKind == "target_locator" || c.ChangeKind == "unique_key";
  };
  std::stable_sort(changes.begin(), changes.end(), [&](const auto& a, const auto& b) {
    if (first(a) != first(b)) return first(a);
    // Two leading entries compare as equal, so the stable sort keeps them in the order they were
    // added. The rest sort by field name: set "b", locator "z", set "a" becomes "z", "a", "b".
    if (first(a)) return false;
    return a.FieldName < b.FieldName;
  });
  MCPPendingToolCallConfirmation card;
  card.ConfirmationID = newWebGrantID("mcp-confirm");
  card.ToolName = tool.Name;
  card.ToolTitle = tool.Title;
  card.Namespace = tool.Annotations.XRobotNamespace;
  card.Arguments = maskedArguments(args);
  for (size_t i = 0; i < parts.size(); ++i) card.TargetSummary += (i ? " ， " : "") + parts[i];
  card.FieldChanges = std::move(changes);
  card.SideEffectWarning =
      "即将通过 MCP Server 调用「" + tool.Title +
      "」执行业务写操作。请核对下方目标对象与字段变更明细，确认无误后在工作区点击确认执行。";
  card.Reasoning = std::move(reasoning);
  return card;
}

// Turns one run into the answer object, for failures as well as successes. The fixed keys are set
// in every case, while the optional ones further down appear only when the run supplied them.
json::Object buildStructuredToolCallResult(const softwareRobotShellCatalogItem& item,
                                           const MCPToolDefinition& tool, const json::Object* args,
                                           const veskcore::skill::Result& run, const base::Status& run_error,
                                           int64_t duration_ms) {
  const std::string status = base::TrimSpace(run.status);
  const json::Object* result = run.result ? &*run.result : nullptr;
  const json::Object* inner = result ? result->FindObject("result") : nullptr;
  // Compares with a filled optional, so a missing flag counts as false.
  const bool reused = inner && inner->FindBool("reused_browser_session") == std::optional<bool>(true);
  const TableSummary table = extractTableSummaryFromInnerResult(inner, 50);
  json::Object out;
  out.Set("tool_name", tool.Name);
  out.Set("tool_title", tool.Title);
  MCPNamespaceMetadata ns = tool.Annotations.XRobotNamespace;
  ns.PermissionGranted = true;
  out.Set("namespace", namespaceValue(ns));
  // Without arguments the key is still present, holding an empty Value.
  out.Set("arguments", args ? json::Value(maskedArguments(*args)) : json::Value());
  out.Set("status", status);
  out.Set("duration_ms", duration_ms);
  out.Set("reused_browser_session", reused);
  out.Set("extracted_row_count", table.row_count);
  out.Set("extracted_columns", table.columns
                                   ? json::Value(json::Array(table.columns->begin(), table.columns->end()))
                                   : json::Value());
  if (table.sample) {
    json::Array rows;
    for (const auto& r : *table.sample) rows.push_back(json::Value(r));
    out.Set("extracted_sample", std::move(rows));
  } else {
    out.Set("extracted_sample", json::Value());
  }
  // Unlike the keys above, these are left out entirely when missing or null, so a reader must test
  // for their presence.
  for (const auto* key : {"execution_id", "receipt_ref", "trace_ref", "business_status",
                          "postcondition_verified", "verification_details", "query_output", "interaction"}) {
    if (const auto* v = result ? result->Find(key) : nullptr; v && !v->IsNull()) out.Set(key, *v);
  }
  if (const auto* v = inner ? inner->Find("extracted_data") : nullptr; v && !v->IsNull())
    out.Set("extracted_data", *v);
  const std::string ms = std::to_string(duration_ms);
  std::string summary;
  // The order of the branches decides the wording. A failed call comes first, since its run status
  // may mean nothing, and a query is tested before the postcondition, so it reports its rows: 12
  // rows in 340 ms gives "共返回 12 条记录（耗时 340 ms）".
  if (!run_error) {
    out.Set("error_message", run_error.error().text());
    summary = "❌ MCP Tool 调用失败 " + tool.Title + "：" + run_error.error().text();
  } else if (status == lc::kResultAwaitingInteraction) {
    summary = "⏸️ MCP Tool " + tool.Title + " 等待浏览器登录/验证码人工协同";
  } else if (status == lc::kResultSuccess && item.CapabilityType == "query") {
    summary = "✅ MCP Tool " + tool.Title + " 查询完成：共返回 " + std::to_string(table.row_count) +
              " 条记录（耗时 " + ms + " ms）";
  } else if (status == lc::kResultSuccess && result &&
             result->FindBool("postcondition_verified") == std::optional<bool>(true)) {
    summary = "✅ MCP Tool " + tool.Title + " 执行成功并通过写后稳定主键回读核验（耗时 " + ms + " ms）";
  } else if (status == lc::kResultSuccess) {
    summary = "✅ MCP Tool " + tool.Title + " 执行完成（耗时 " + ms + " ms）";
  } else {
    // The first non-blank of message, code and fixed text is used, so a failed run has an
    // explanation even when it reported none.
    const std::string detail =
        base::TrimSpace(base::FirstNonBlank(run.error_message, run.error_code, std::string("执行失败")));
    out.Set("error_message", detail);
    summary = "❌ MCP Tool 调用被拦截 " + tool.Title + "：" + detail;
  }
  out.Set("summary", std::move(summary));
  return out;
}

namespace {

// The envelope and the catalogue item built from it travel together: the verification check needs
// both, and the run executes the envelope.
struct foundTool {
  software_robot::DefinitionSyncEnvelope envelope;
  softwareRobotShellCatalogItem item;
};

base::Result<foundTool> findTool(Service& svc, std::string_view tool_name) {
  auto* store = svc.definitions();
  // The runtime is checked here although only the store is read, so a service without one fails
  // before a write is held.
  if (!store || !svc.runtime()) return base::Fail(kErrStoreUnavailable);
  ensureConfiguredCapabilityContracts(svc);
  const Config current = svc.currentConfig();
  auto listed = store->List(current.EnterpriseCode, current.UserID);
  if (!listed) return base::Fail(listed.error());
  const std::string name = base::TrimSpace(tool_name);
  for (auto& envelope : *listed) {
    // A tool's name is its robot id, matched exactly after trimming. The first match is returned,
    // so if the list holds several entries with one id, List's order decides which is used.
    if (envelope.definition.robot_id != name) continue;
    // Must be built before the next line moves the envelope away.
    auto item = catalogItemFromEnvelope(envelope);
    return foundTool{std::move(envelope), std::move(item)};
  }
  return base::Fail("mcp_tool_not_found:" + std::string(tool_name));
}

// The run of a found, verified and permitted tool.
std::pair<std::optional<json::Object>, base::Status> runTool(Service& svc, const base::Context& ctx,
                                                             const foundTool& found, const json::Object& args,
                                                             bool allow_scoped_commit,
                                                             std::string_view origin_override,
                                                             std::string_view start_override) {
  const auto& item = found.item;
  const MCPToolDefinition tool = buildMCPToolDefinition(item);
  // The caller's origin wins, then the item's first one. With neither it stays empty, and the
  // start page then cannot fall back to the origin's root.
  const std::string origin = base::FirstNonBlank(base::TrimSpace(origin_override),
                                                 item.Origins.empty() ? std::string() : item.Origins.front());
  const std::string start =
      base::TrimSpace(base::FirstNonBlank(base::TrimSpace(start_override), item.Contract.target_page_url,
                                          item.StartURL, origin.empty() ? std::string() : origin + "/"));
  auto scope = canonicalWebScope(origin, start);
  if (!scope) return {std::nullopt, base::Fail(scope.error())};
  // Defaults go in first and the caller's arguments are set afterwards, so an argument of the same
  // name, "login_account" included, replaces them.
  json::Object params{{"keep_browser_open", true}, {"reuse_browser_session", true}};
  const auto snapshots = loadPermissionSnapshots(svc);
  if (auto it = snapshots.find(normalizeOriginKey(scope->origin));
      it != snapshots.end() && !base::IsBlank(it->second.BusinessAccount)) {
    params.Set("login_account", base::TrimSpace(it->second.BusinessAccount));
  }
  for (const auto& [k, v] : args) {
    if (k == "__confirmed_write") continue;
    params.Set(k, v);
  }
  // A steady clock keeps the duration right when the system time is changed during the run.
  const auto started = std::chrono::steady_clock::now();
  auto [run, st] = executeSingleWebCapability(svc, ctx, found.envelope, scope->origin, scope->start_url,
                                              allow_scoped_commit, params);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  // Built before the status is examined, so failures also return the structured detail. It
  // receives args, not params, so the defaults added above do not show up as the caller's
  // arguments.
  json::Object result = buildStructuredToolCallResult(item, tool, &args, run, st, ms);
  // Here the execution itself returned an error; further down it returned normally but with an
  // unsuccessful status. Both paths offer their error text to the permission revocation.
  if (!st) {
    (void)revokeCapabilityIfPermissionDeniedError(svc, item, st.error().text());
    return {std::move(result), st};
  }
  const std::string status = base::TrimSpace(run.status);
  // Waiting for a login or captcha counts as a good outcome, so the caller gets Ok and must read
  // the status to tell it from a finished run.
  if (status == lc::kResultSuccess || status == lc::kResultAwaitingInteraction)
    return {std::move(result), base::Ok()};
  const std::string detail = base::TrimSpace(
      base::FirstNonBlank(run.error_message, run.error_code, std::string("mcp_tool_execution_failed")));
  (void)revokeCapabilityIfPermissionDeniedError(svc, item, detail);
  return {std::move(result), base::Fail(detail)};
}

// Refusals: not verified, or not permitted for the current business account.
std::optional<std::pair<json::Object, base::Status>> refusal(Service& svc, const foundTool& found,
                                                             std::string_view tool_name) {
  const auto& item = found.item;
  // Verification is tested before permission, so an unverified tool is reported as such whatever
  // the account may do. An empty optional at the end means the call may go on.
  if (!isMCPCapabilityVerified(found.envelope, item)) {
    std::string status = base::TrimSpace(item.VerificationStatus);
    if (status.empty()) status = "candidate";
    return std::make_pair(json::Object{{"status", "rejected_unverified_candidate"},
                                       {"error_code", "mcp_tool_not_verified"},
                                       {"tool_name", item.RobotID},
                                       {"verification_status", status},
                                       {"summary", "能力「" + item.Name + "」尚未通过独立验收（当前状态：" +
                                                       status + "），禁止通过 MCP 调用执行。"}},
                          base::Fail("mcp_tool_not_verified:" + std::string(tool_name)));
  }
  auto [permitted, reason] = isCapabilityPermittedForCurrentUser(svc, item);
  if (!permitted) {
    // Only the summary falls back to a general sentence; "permission_reason" keeps the reason as
    // given, even when it is empty.
    const std::string summary =
        reason.empty() ? "当前业务系统账号无权调用能力「" + item.Name + "」。" : reason;
    return std::make_pair(json::Object{{"status", "rejected_permission_denied"},
                                       {"error_code", "mcp_tool_permission_denied"},
                                       {"tool_name", item.RobotID},
                                       {"permission_reason", reason},
                                       {"summary", summary}},
                          base::Fail("mcp_tool_permission_denied:" + std::string(tool_name)));
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::optional<json::Object>, base::Status> callMCPTool(
    Service& svc, const base::Context& ctx, std::string_view name, const json::Object& arguments,
    bool allow_scoped_commit, std::string_view target_origin, std::string_view start_url) {
  auto found = findTool(svc, name);
  if (!found) return {std::nullopt, base::Fail(found.error())};
  // Refusals come before the hold, so no card is made for a tool the account cannot use.
  if (auto refused = refusal(svc, *found, name)) return {std::move(refused->first), refused->second};
  const MCPToolDefinition tool = buildMCPToolDefinition(found->item);
  // "__confirmed_write" is the caller's own word; it confirms nothing.
  if (tool.Annotations.XRobotNamespace.HasSideEffect && !allow_scoped_commit) {
    auto card = buildPendingToolCallConfirmation(found->item, arguments,
                                                 "MCP 写操作安全门禁拦截：需在工作区人工确认后方可执行写入");
    // The id is the map key, so nothing is stored under an empty one.
    if (!card.ConfirmationID.empty()) {
      const Config current = svc.currentConfig();
      heldToolCall call{
          current.EnterpriseCode,     current.UserID,          found->item.RobotID,
          found->item.Version,        found->item.ContentHash, arguments,
          std::string(target_origin), std::string(start_url),  svc.now().Add(kConfirmationLifetime)};
      const base::Timestamp at = svc.now();
      // The time and the configuration are read before locking, so the lock covers only the work
      // on the map.
      std::lock_guard lock(held().mu);
      auto& cards = held().by_service[&svc];
      // Expired cards go first, so they do not push out live ones at the cap. The test is strict:
      // a card held at 10:00 still counts at exactly 10:30.
      std::erase_if(cards, [&](const auto& e) { return at.After(e.second.expires_at); });
      // Makes room for the new card: with 1024 held, 1024 + 1 exceeds the cap, so the card nearest
      // to expiry is dropped and the insertion brings the count back to 1024.
      while (cards.size() + 1 > kMaxConfirmations) {
        auto oldest = cards.begin();
        for (auto it = cards.begin(); it != cards.end(); ++it) {
          if (it->second.expires_at.Before(oldest->second.expires_at)) oldest = it;
        }
        cards.erase(oldest);
      }
      cards[card.ConfirmationID] = std::move(call);
    }
    json::Object held_answer{{"status", "waiting_confirmation"},
                             {"requires_confirmation", true},
                             {"tool_name", tool.Name},
                             {"tool_title", tool.Title},
                             {"namespace", namespaceValue(tool.Annotations.XRobotNamespace)},
                             {"pending_tool_call", cardValue(card)},
                             {"summary", card.SideEffectWarning}};
    // A held write is not an error; the caller recognises it by "waiting_confirmation" in the
    // answer.
    return {std::move(held_answer), base::Ok()};
  }
  return runTool(svc, ctx, *found, arguments, allow_scoped_commit, target_origin, start_url);
}

std::pair<std::optional<json::Object>, base::Status> redeemMCPConfirmation(Service& svc,
                                                                           const base::Context& ctx,
                                                                           std::string_view confirmation_id) {
  heldToolCall call;
  {
    const base::Timestamp at = svc.now();
    const Config current = svc.currentConfig();
    // The lock ends with this block, so the store lookup and the run do not block other calls that
    // hold or redeem cards.
    std::lock_guard lock(held().mu);
    auto& cards = held().by_service[&svc];
    const auto it = cards.find(std::string(base::TrimSpace(confirmation_id)));
    // Each of these cases gives the same error, so the answer does not tell which one applied. A
    // card that belongs to another user stays in place for its owner.
    if (it == cards.end() || at.After(it->second.expires_at) ||
        it->second.enterprise != current.EnterpriseCode || it->second.user != current.UserID) {
      return {std::nullopt, base::Fail(kErrMCPConfirmationInvalid)};
    }
    // Single use: taken out before it runs.
    call = std::move(it->second);
    // Lookup and removal happen under one lock, so of two simultaneous redemptions only one finds
    // the card.
    cards.erase(it);
  }
  auto found = findTool(svc, call.robot_id);
  // The card is already spent here, so a failed check means the tool must be called again for a
  // new one.
  if (!found || found->item.Version != call.version || found->item.ContentHash != call.content_hash) {
    return {std::nullopt, base::Fail(kErrMCPConfirmationInvalid)};
  }
  // Checked again because verification or permission may have changed while the card was waiting.
  if (auto refused = refusal(svc, *found, call.robot_id)) return {std::move(refused->first), refused->second};
  return runTool(svc, ctx, *found, call.arguments, true, call.target_origin, call.start_url);
}

// Does nothing when the service holds no cards. A call that was already taken out for its run is
// not affected.
void dropMCPConfirmations(const Service& svc) {
  std::lock_guard lock(held().mu);
  held().by_service.erase(&svc);
}

}  // namespace apps::marrowfin::adapter::coreapplication
