// The permission probe, the account switch and the nine permission and template actions of
// the run/grant route.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission_internal.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/http/server.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

std::string defaultBusinessAccount() {
  const char* set = std::getenv(std::string(kDefaultBusinessAccountSetting).c_str());
  if (set && !base::IsBlank(set)) return base::TrimSpace(set);
  return std::string(kDefaultBusinessAccount);
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool isWriteCapability(const softwareRobotShellCatalogItem& item) {
  for (std::string_view t : {"create", "update", "delete"}) {
    if (item.CapabilityType == t || item.Contract.contract_kind == t) return true;
  }
  return std::any_of(item.StepPipeline.begin(), item.StepPipeline.end(),
                     [](const softwareRobotStepView& s) { return s.SideEffect; });
}

bool isReadOnlyAccount(bool flag, const std::string& account) {
  if (flag) return true;
  const std::string lower = base::FoldCase(account);
  for (std::string_view w : {"viewer", "readonly", "query"}) {
    if (containsText(lower, w)) return true;
  }
  return containsText(account, "只读") || containsText(account, "查询");
}

std::string nowRFC3339(const Service& svc) { return svc.now().UTC().FormatRFC3339().value_or(""); }

struct probeValues {
  std::string target, app, account, password;
  bool readonly = false;
  std::vector<std::string> modules, actions, allowed, denied;
};

// The stored definition's own binding origin for an origin key, so the single run's
// origin rule compares like with like.
std::string bindingOriginFor(const software_robot::Definition& def, std::string_view origin_key) {
  for (const auto& o : def.application_binding.origins) {
    if (normalizeOriginKey(o) == origin_key) return o;
  }
  return std::string(origin_key);
}

}  // namespace

base::Result<BusinessAccountPermissionSnapshot> probeBusinessSystemPermissions(
    Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  ensureConfiguredCapabilityContracts(svc);
  const Config current = svc.currentConfig();
  auto listed = store->List(current.EnterpriseCode, current.UserID);
  if (!listed) return base::Fail(listed.error());

  const auto& params = req.Parameters;
  probeValues v;
  v.target = normalizeOriginKey(req.TargetOrigin);
  v.app = base::TrimSpace(req.AppRobotID);
  v.account = base::FirstNonBlank(paramText(params, "business_account"), paramText(params, "login_account"));
  v.account = base::TrimSpace(v.account);
  v.password = paramText(params, "login_password");
  v.readonly = paramTrue(params, "readonly_account");
  v.modules = paramList(params, "visible_modules");
  v.actions = paramList(params, "visible_actions");
  v.allowed = paramList(params, "allowed_robot_ids");
  v.denied = paramList(params, "denied_robot_ids");

  struct matched {
    softwareRobotShellCatalogItem item;
    const software_robot::DefinitionSyncEnvelope* envelope;
  };
  std::vector<matched> items;
  std::set<std::string> seen;
  for (const auto& envelope : *listed) {
    // The list holds the newest version of a robot first; that is the one a run takes.
    if (!seen.insert(envelope.definition.robot_id).second) continue;
    auto item = catalogItemFromEnvelope(envelope);
    const std::string key = item.Origins.empty() ? std::string() : normalizeOriginKey(item.Origins.front());
    const bool match = (!v.target.empty() && v.target == key) || (!v.app.empty() && v.app == item.AppRobotID);
    if (!match) continue;
    if (items.empty()) {
      if (v.target.empty() && !key.empty()) v.target = key;
      if (v.app.empty() && !item.AppRobotID.empty()) v.app = item.AppRobotID;
    }
    items.push_back({std::move(item), &envelope});
  }
  if (items.empty()) return base::Fail(kErrProbeTargetNotFound);

  const auto id = identityOf(current);
  if (paramTrue(params, "use_cached_if_available") && !v.target.empty() && !v.account.empty()) {
    if (auto file = readAccountFile(id, v.target, v.account)) {
      if (verifyWith(id, signingLabel(id), *file)) {
        auto lock = lockPermissionState(id);
        (void)saveSignedLocked(id, &*file);
        return std::move(*file);
      }
      return base::Fail(kErrPermissionFileTampered);
    }
  }

  std::string mode(kProbeModeModuleAction);
  auto* runtime = svc.runtime();
  if (v.modules.empty() && v.allowed.empty() && v.denied.empty() && runtime) {
    const bool switch_account = paramTrue(params, "switch_account");
    if (!v.target.empty() && (v.password.empty() || switch_account)) {
      auto scope = canonicalWebScope(v.target, base::FirstNonBlank(base::TrimSpace(req.StartURL), v.target));
      if (scope) {
        auto opened = apps::marrowfin::domain::localcapability::OpenWebLoginSession(
            ctx, *runtime, scope->start_url, scope->origin, switch_account, true);
        if (opened) {
          if (opened->FindBool("authenticated") != std::optional<bool>(true)) {
            return base::Fail(kErrAuthRequiredOnLoginPage);
          }
          mode = std::string(kProbeModeLive);
          const auto* detected = opened->FindString("detected_account");
          const std::string found = detected ? base::TrimSpace(*detected) : std::string();
          if (!found.empty() && (v.account.empty() || v.account == defaultBusinessAccount() ||
                                 v.account == kBrowserCurrentAccount)) {
            v.account = found;
          }
        }
      }
    } else if (!v.account.empty() && !v.password.empty()) {
      const matched* login = nullptr;
      for (const auto& m : items) {
        if (m.item.CapabilityType == "query" && m.item.VerificationStatus == "verified") {
          login = &m;
          break;
        }
      }
      if (login) {
        const std::string start = base::FirstNonBlank(
            base::TrimSpace(req.StartURL), base::TrimSpace(login->item.Contract.target_page_url), v.target);
        json::Object run_params{{"login_account", v.account},
                                {"login_password", v.password},
                                {"reuse_browser_session", true},
                                {"keep_browser_open", true},
                                {"show_browser", paramTrue(params, "show_browser")}};
        const auto& def = login->envelope->definition;
        auto [result, st] =
            executeSingleWebCapability(svc, ctx, *login->envelope, bindingOriginFor(def, v.target),
                                       base::TrimSpace(start), false, run_params);
        if (st && result.status == apps::marrowfin::domain::localcapability::kResultSuccess) {
          mode = std::string(kProbeModeLive);
        }
      }
    }
  }

  const bool readonly = isReadOnlyAccount(v.readonly, v.account);
  const bool live = mode == kProbeModeLive;
  auto accountText = [&](std::string_view fallback) {
    return v.account.empty() ? std::string(fallback) : v.account;
  };
  BusinessAccountPermissionSnapshot s;
  s.EnterpriseCode = current.EnterpriseCode;
  s.UserID = current.UserID;
  s.AppRobotID = v.app;
  s.TargetOrigin = v.target;
  s.BusinessAccount = v.account.empty() ? defaultBusinessAccount() : v.account;
  s.ProbeMode = mode;
  s.ProbedAt = nowRFC3339(svc);
  std::set<std::string> visible;
  for (const auto& [item, envelope] : items) {
    std::string module = base::TrimSpace(item.ModuleName);
    if (module.empty()) module = "默认模块";
    const bool write = isWriteCapability(item);
    bool allowed = true;
    std::string reason = "已通过业务系统账号权限认定";
    const bool on_allowed = std::find(v.allowed.begin(), v.allowed.end(), item.RobotID) != v.allowed.end();
    if (!v.allowed.empty() && !on_allowed) {
      allowed = false;
      reason =
          "业务账号（" + accountText("当前账号") + "）未认定「" + item.Name + "」权限（宁肯错杀、不可放过）";
    }
    if (std::find(v.denied.begin(), v.denied.end(), item.RobotID) != v.denied.end()) {
      allowed = false;
      reason = "业务账号（" + accountText("当前账号") + "）无「" + item.Name + "」操作权限";
    }
    if (allowed && !v.modules.empty() &&
        std::find(v.modules.begin(), v.modules.end(), module) == v.modules.end()) {
      allowed = false;
      reason = "业务账号（" + accountText("当前账号") + "）未认定「" + module + "」模块权限";
    }
    if (allowed && write && readonly) {
      allowed = false;
      reason = "业务账号（" + accountText("只读账号") + "）在「" + module +
               "」模块未认定新增/修改按钮权限，已严格收紧剔除";
    }
    if (allowed && write && !v.actions.empty()) {
      bool seen_button = false;
      for (const auto& w : v.actions) {
        if (containsText(item.Name, w) ||
            (item.CapabilityType == "create" && (w == "新建" || w == "新增" || w == "添加")) ||
            (item.CapabilityType == "update" && (w == "编辑" || w == "修改" || w == "更新"))) {
          seen_button = true;
        }
      }
      if (!seen_button) {
        allowed = false;
        reason = "业务账号在「" + module + "」页面未检测到对应的新增/编辑按钮，已严格收紧剔除";
      }
    }
    // Without a live login nothing vouches for writes: only the caller's own allowed list
    // lets one through.
    if (allowed && write && !live && !on_allowed) {
      allowed = false;
      reason = "业务账号（" + accountText("当前账号") + "）未经实时登录认定，写操作能力暂不放行";
    }
    CapabilityPermissionEntry entry;
    entry.RobotID = item.RobotID;
    entry.RobotName = item.Name;
    entry.ModuleName = module;
    entry.CapabilityType = item.CapabilityType;
    entry.Allowed = allowed;
    entry.Reason = reason;
    s.CapabilityPermissions[item.RobotID] = std::move(entry);
    if (allowed) {
      s.AllowedRobotIDs.push_back(item.RobotID);
      visible.insert(module);
    } else {
      s.DeniedRobotIDs.push_back(item.RobotID);
    }
  }
  s.VisibleModules.assign(visible.begin(), visible.end());
  if (!v.actions.empty())
    s.VisibleActions = v.actions;
  else if (readonly)
    s.VisibleActions = {"查询"};
  else
    s.VisibleActions = {"查询", "新建", "编辑"};
  std::sort(s.AllowedRobotIDs.begin(), s.AllowedRobotIDs.end());
  std::sort(s.DeniedRobotIDs.begin(), s.DeniedRobotIDs.end());
  auto lock = lockPermissionState(id);
  (void)saveSignedLocked(id, &s);
  return s;
}

base::Result<switchedBusinessAccount> switchBusinessAccount(Service& svc, const base::Context& ctx,
                                                            const softwareRobotRunGrantRequest& req) {
  const std::string target = normalizeOriginKey(req.TargetOrigin);
  const std::string app = base::TrimSpace(req.AppRobotID);
  const std::string account = paramText(req.Parameters, "business_account");
  const auto id = identityOf(svc.currentConfig());
  if (!target.empty() && !account.empty()) {
    auto lock = lockPermissionState(id);
    if (auto file = readAccountFile(id, target, account)) {
      if (!verifyWith(id, signingLabel(id), *file)) file->Tampered = true;
      file->PermissionFilePath = accountFileOf(id, target, account);
      PermissionSnapshotMap all = loadSnapshotsOf(id);
      all[target] = *file;
      if (!app.empty()) all[app] = *file;
      (void)saveSnapshotsLocked(id, all);
      return switchedBusinessAccount{std::move(*file), std::move(all), true};
    }
  }
  auto probed = probeBusinessSystemPermissions(svc, ctx, req);
  if (!probed) return base::Fail(probed.error());
  return switchedBusinessAccount{std::move(*probed), loadPermissionSnapshots(svc), false};
}

// --- the nine actions ---

namespace {

void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

void answerOK(base::http::Response& rs, json::Object data) {
  writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
}

json::Value snapshotValue(const BusinessAccountPermissionSnapshot& s) {
  auto v = permissionSnapshotValue(s);
  return v ? std::move(*v) : json::Value();
}

json::Value mapValue(const PermissionSnapshotMap& m) {
  auto v = permissionSnapshotMapValue(m);
  return v ? std::move(*v) : json::Value(json::Object{});
}

json::Object snapshotsData(const PermissionSnapshotMap& m) {
  json::Value v = mapValue(m);
  return json::Object{{"snapshots", v}, {"all_snapshots", v}};
}

constexpr std::string_view kTemplateActions[] = {"save_work_template", "list_work_templates",
                                                 "delete_work_template", "configure_template_watch",
                                                 "run_template_watch_tick"};

}  // namespace

bool isPermissionOrTemplateAction(std::string_view action) {
  for (auto a : kTemplateActions) {
    if (a == action) return true;
  }
  return action == "get_business_permissions" || action == "admin_grant_capability" ||
         action == "probe_business_permissions" || action == "switch_business_account";
}

void handleSoftwareRobotPermissionAndTemplateAction(Service& svc, const base::Context& ctx,
                                                    const softwareRobotRunGrantRequest& req,
                                                    base::http::Response& rs) {
  const std::string action = base::TrimSpace(req.Action);
  if (action == "get_business_permissions") return answerOK(rs, snapshotsData(loadPermissionSnapshots(svc)));
  if (action == "admin_grant_capability") {
    auto s = adminGrantOrRevokeCapability(svc, req);
    if (!s) return answer(rs, 409, 4096, s.error().text());
    json::Object data = snapshotsData(loadPermissionSnapshots(svc));
    data.Set("snapshot", snapshotValue(*s));
    return answerOK(rs, std::move(data));
  }
  if (action == "probe_business_permissions") {
    auto s = probeBusinessSystemPermissions(svc, ctx, req);
    if (!s) return answer(rs, 409, 4095, s.error().text());
    json::Object data = snapshotsData(loadPermissionSnapshots(svc));
    data.Set("snapshot", snapshotValue(*s));
    return answerOK(rs, std::move(data));
  }
  if (action == "switch_business_account") {
    auto sw = switchBusinessAccount(svc, ctx, req);
    if (!sw) return answer(rs, 409, 4095, sw.error().text());
    json::Object data = snapshotsData(sw->snapshots);
    data.Set("snapshot", snapshotValue(sw->snapshot));
    data.Set("cached", sw->cached);
    return answerOK(rs, std::move(data));
  }
  if (answerWorkTemplateAction(svc, req, rs)) return;
  if (answerTemplateWatchConfigure(svc, req, rs)) return;
  (void)answerTemplateWatchTick(svc, ctx, req, rs);
}

}  // namespace apps::marrowfin::adapter::coreapplication
