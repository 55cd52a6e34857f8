// Capability candidates of an exploration as robot definitions (identifiers, module names,
// target pages, step lists, sealing and install), the finish of a live exploration, the
// install of a stored report's candidates, the rename of an application robot and the
// stored exploration report catalogue.
#include <algorithm>
#include <cstdio>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog_internal.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/crypto.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "software_robot/compiler.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
using catalog_internal::trimmedFirst;
using software_robot::Definition;
using software_robot::DefinitionSyncEnvelope;

namespace {

std::string stripScheme(std::string_view text) {
  std::string_view v = text;
  if (v.starts_with("https://"))
    v.remove_prefix(8);
  else if (v.starts_with("http://"))
    v.remove_prefix(7);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string trimChars(std::string_view v, std::string_view chars) {
  while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return std::string(v);
}

std::string normalizedOrigin(std::string_view origin) {
  std::string v = base::ToLowerASCII(base::TrimSpace(origin));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// The trimmed first part of text split at sep, when the split gives two parts and the
// first is not blank.
std::optional<std::string> firstPartBefore(std::string_view text, std::string_view sep) {
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  std::string first = base::TrimSpace(text.substr(0, at));
  if (first.empty()) return std::nullopt;
  return first;
}

base::Result<Definition> sealLive(Definition def, std::string_view recording_id,
                                  std::string_view fallback_ref, double confidence) {
  def.content_hash.clear();
  auto value = json::ToValue(def);
  if (!value) return base::Fail(value.error());
  Definition plain;
  if (auto st = json::FromValue(*value, plain); !st) return base::Fail(st.error());
  software_robot::CompilerProposal proposal;
  proposal.schema = std::string(software_robot::kCompilerProposalSchema);
  proposal.definition = std::move(plain);
  proposal.inferences = {
      {.field_path = "transitions[0]",
       .evidence_refs = std::vector<std::string>{trimmedFirst({recording_id, fallback_ref})},
       .confidence = confidence}};
  return software_robot::FinalizeCompilerProposal(proposal);
}

softwareRobotStepView stepView(std::string title, std::string kind, std::string action,
                               std::string selector) {
  softwareRobotStepView s;
  s.StepTitle = std::move(title);
  s.StepKind = std::move(kind);
  s.ActionType = std::move(action);
  s.Selector = std::move(selector);
  return s;
}

bool storeReady(Service& svc) { return svc.definitions() && !svc.storeInitError() && svc.recordings(); }

// An installed definition a new candidate may replace: still an unverified candidate of
// the same origin.
bool replaceableCandidate(const Definition& def, std::string_view origin) {
  const std::string* kind = catalog_internal::metaString(def, "contract_kind");
  const std::string* status = catalog_internal::metaString(def, "verification_status");
  if (!kind || *kind != "candidate_action") return false;
  if (status && *status == "verified") return false;
  if (def.metadata.Find("capability_contract") != nullptr) return false;
  const auto& origins = def.application_binding.origins;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

}  // namespace

std::string normalizeLiveIdentifierSegment(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The two code points whose Unicode lower case is an ASCII letter: the Kelvin sign
    // and the capital I with a dot above.
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      l = 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      l = 'i';
      i += 1;
    }
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (pending && !out.empty()) out.push_back('_');
      pending = false;
      out.push_back(l);
    } else {
      pending = true;
    }
  }
  return trimChars(out, "_.-");
}

std::string sanitizeLiveRobotIdentifier(std::string_view origin, std::string_view capability_id,
                                        std::string_view category, int64_t sequence) {
  // One "https://" and then one "http://" come off, as the rule has it.
  const std::string lowered = base::ToLowerASCII(base::TrimSpace(origin));
  std::string_view site = lowered;
  if (site.starts_with("https://")) site.remove_prefix(8);
  if (site.starts_with("http://")) site.remove_prefix(7);
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  std::string host = normalizeLiveIdentifierSegment(site);
  if (host.empty() || !(host[0] >= 'a' && host[0] <= 'z')) host = "site_" + host;
  std::string part = normalizeLiveIdentifierSegment(capability_id);
  if (part.empty()) part = normalizeLiveIdentifierSegment(category);
  char number[32];
  std::snprintf(number, sizeof number, "%02lld", static_cast<long long>(sequence));
  const std::string capability = part.empty() ? "cap_" + std::string(number) : part + "_" + number;
  return "robot." + trimChars(host, "_") + "." + trimChars(capability, "_");
}

std::string inferLiveCandidateModuleName(const liveExplorationSession& session,
                                         const explorationReportCandidate& candidate) {
  if (std::string m = base::TrimSpace(candidate.ModuleName); !m.empty()) return m;
  const std::string name = base::TrimSpace(candidate.Name);
  for (std::string_view sep : {" - ", "：", ":", " / ", "—"}) {
    if (auto first = firstPartBefore(name, sep)) return *first;
  }
  if (!candidate.EntryStateIDs.empty()) {
    const std::string entry = base::TrimSpace(candidate.EntryStateIDs.front());
    for (const auto& state : session.States) {
      if (state.StateID != entry || base::IsBlank(state.Title) || state.Title == session.SiteName) continue;
      const std::string title = base::TrimSpace(state.Title);
      if (auto first = firstPartBefore(title, " - ")) return *first;
      return title;
    }
  }
  return "业务功能模块";
}

std::string resolveCandidateTargetPageURL(const liveExplorationSession& session, std::string_view module_name,
                                          const explorationReportCandidate& candidate) {
  if (!candidate.EntryStateIDs.empty()) {
    const std::string entry = base::TrimSpace(candidate.EntryStateIDs.front());
    for (const auto& state : session.States) {
      if (state.StateID == entry && !base::IsBlank(state.URL)) return base::TrimSpace(state.URL);
    }
  }
  if (!base::IsBlank(module_name)) {
    for (const auto& state : session.States) {
      if (state.Title.find(module_name) != std::string::npos && !base::IsBlank(state.URL))
        return base::TrimSpace(state.URL);
    }
  }
  return base::TrimSpace(session.StartURL);
}

std::vector<softwareRobotStepView> buildStepsFromLiveCandidate(const liveExplorationSession& session,
                                                               const explorationReportCandidate& candidate) {
  std::vector<softwareRobotStepView> steps;
  const bool login = std::any_of(session.Edges.begin(), session.Edges.end(),
                                 [](const explorationReportEdge& e) { return e.Tool == "web_authenticate"; });
  if (login) {
    auto account = stepView("填写登录账号", "auth_fill", "set_value",
                            "input[type=text], input[name*=user], input[name*=account]");
    account.ParameterRef = "login_account";
    auto password = stepView("填写登录密码", "auth_fill", "set_value", "input[type=password]");
    password.ParameterRef = "login_password";
    auto submit = stepView("提交系统登录", "click", "click",
                           "button[type=submit], button, .el-button--primary, .ant-btn-primary");
    for (auto* s : {&account, &password, &submit}) {
      s->Optional = true;
      s->SkipIfAuthenticated = true;
      steps.push_back(std::move(*s));
    }
  }
  const std::string module = inferLiveCandidateModuleName(session, candidate);
  auto nav = stepView("进入目标业务页面", "navigation", "click", ".el-menu-item, a");
  nav.TargetPageURL = resolveCandidateTargetPageURL(session, module, candidate);
  nav.ButtonText = module;
  steps.push_back(std::move(nav));
  for (const auto& raw : candidate.TriggerSelectors) {
    const std::string selector = base::TrimSpace(raw);
    if (selector.empty()) continue;
    if (steps.back().ActionType == "click" &&
        normalizeStepSelectorKey(steps.back().Selector) == normalizeStepSelectorKey(selector))
      continue;
    steps.push_back(stepView("触发操作（" + selector + "）", "click", "click", selector));
  }
  for (const auto& raw : candidate.RequiredParameters) {
    const std::string name = base::TrimSpace(raw);
    if (name.empty() || name == "login_account" || name == "login_password") continue;
    auto field = stepView("填写参数（" + name + "）", "form_field", "set_value", ".el-form-item");
    field.FieldLabel = name;
    field.ParameterRef = name;
    steps.push_back(std::move(field));
  }
  const bool side_effect = candidate.Risk == "high" || candidate.Risk == "critical" ||
                           candidate.Category == "create" || candidate.Category == "update" ||
                           candidate.Category == "delete";
  for (const auto& raw : candidate.BoundarySelectors) {
    const std::string selector = base::TrimSpace(raw);
    if (selector.empty()) continue;
    auto commit = stepView("提交动作（" + selector + "）", "modal_commit", "click", selector);
    commit.VerifyNoError = true;
    commit.SideEffect = side_effect;
    if (steps.back().StepKind == "click" &&
        normalizeStepSelectorKey(steps.back().Selector) == normalizeStepSelectorKey(selector)) {
      steps.back() = std::move(commit);
    } else {
      steps.push_back(std::move(commit));
    }
  }
  if (base::EqualFold(candidate.Category, "query") ||
      (candidate.BoundarySelectors.empty() && candidate.RequiredParameters.empty())) {
    auto extract =
        stepView("提取页面结构化数据", "extract", "extract_table", "table, .el-table, .ant-table, body");
    extract.ExtractTable = true;
    steps.push_back(std::move(extract));
  }
  return steps;
}

base::Result<Definition> buildDefinitionFromLiveCandidate(const liveExplorationSession& session,
                                                          int64_t sequence,
                                                          const explorationReportCandidate& candidate) {
  const std::string robot_id =
      sanitizeLiveRobotIdentifier(session.TargetOrigin, candidate.CapabilityID, candidate.Category, sequence);
  const std::string module = inferLiveCandidateModuleName(session, candidate);
  const std::string target = resolveCandidateTargetPageURL(session, module, candidate);
  const auto steps = buildStepsFromLiveCandidate(session, candidate);
  Definition def;
  def.schema = std::string(software_robot::kDefinitionSchema);
  def.robot_id = robot_id;
  def.version = 1;
  def.application_binding.platform = "web";
  def.application_binding.managed_app_ref = "web:" + session.TargetOrigin;
  def.application_binding.origins = {session.TargetOrigin};
  auto& m = def.metadata;
  m.Set("name",
        trimmedFirst({candidate.Name, candidate.CapabilityID, "业务能力 " + std::to_string(sequence)}));
  m.Set("description", trimmedFirst({candidate.Description, candidate.Name}));
  m.Set("site_name", trimmedFirst({session.SiteName, session.TargetOrigin}));
  m.Set("start_url", session.StartURL);
  m.Set("target_page_url", target);
  m.Set("module_name", module);
  m.Set("recording_id", session.RecordingID);
  m.Set("verification_status", "candidate");
  m.Set("contract_kind", "candidate_action");
  auto piped = applyEditedStepPipeline(steps, std::move(def));
  if (!piped) return base::Fail(piped.error());
  piped->metadata.Set("user_customized", false);
  piped->metadata.Set("verification_status", "candidate");
  return sealLive(std::move(*piped), session.RecordingID, "live:exploration", 0.95);
}

std::string extractMeaningfulSiteName(const std::vector<explorationReportState>& states,
                                      std::string_view target_origin) {
  const std::string host = stripScheme(base::TrimSpace(target_origin));
  for (const auto& state : states) {
    std::string name = normalizeSiteDisplayName(state.Title, host);
    if (!name.empty() && !isGenericPageTitle(name)) return name;
  }
  if (std::string name = normalizeSiteDisplayName("", host); !name.empty()) return name;
  if (!base::IsBlank(host)) return host;
  return base::TrimSpace(target_origin);
}

std::vector<softwareRobotShellCatalogItem> installLiveCandidates(Service& svc,
                                                                 const liveExplorationSession& session,
                                                                 base::Timestamp at, bool set_app_robot,
                                                                 liveExplorationSession* target) {
  std::vector<softwareRobotShellCatalogItem> items;
  auto* store = svc.definitions();
  if (!store) return items;
  // Ids the candidates may not take: installed definitions a candidate must not replace,
  // and ids taken earlier in this batch.
  std::set<std::string> taken;
  if (auto listed = store->List(session.EnterpriseCode, session.UserID)) {
    for (const auto& envelope : *listed) {
      if (envelope.definition.version == 1 &&
          !replaceableCandidate(envelope.definition, session.TargetOrigin))
        taken.insert(envelope.definition.robot_id);
    }
  }
  int64_t n = 0;
  for (const auto& candidate : session.Capabilities) {
    ++n;
    int64_t sequence = n;
    while (taken.contains(sanitizeLiveRobotIdentifier(session.TargetOrigin, candidate.CapabilityID,
                                                      candidate.Category, sequence)))
      ++sequence;
    auto def = buildDefinitionFromLiveCandidate(session, sequence, candidate);
    if (!def) continue;
    DefinitionSyncEnvelope envelope{.schema = std::string(software_robot::kSyncEnvelopeSchema),
                                    .enterprise_code = session.EnterpriseCode,
                                    .owner_user_id = session.UserID,
                                    .application_id = std::string(software_robot::kApplicationID),
                                    .application_version = "local",
                                    .workflow_id = std::string(software_robot::kWorkflowID),
                                    .workflow_version = 1,
                                    .workflow_content_hash = def->content_hash,
                                    .provider_policy_hash = def->content_hash,
                                    .definition = std::move(*def),
                                    .published_at = at,
                                    .authorized_at = at};
    if (!store->Install(envelope, at)) continue;
    taken.insert(envelope.definition.robot_id);
    auto item = catalogItemFromEnvelope(envelope);
    if (set_app_robot && target && target->AppRobotID.empty()) {
      target->AppRobotID = item.AppRobotID;
      target->AppRobotName = item.AppRobotName;
    }
    items.push_back(std::move(item));
  }
  return items;
}

base::Result<std::vector<softwareRobotShellCatalogItem>> finishLiveExploration(
    Service& svc, const base::Context& ctx, softwareRobotLiveAuthoringExplorer& explorer,
    liveExplorationSession& session) {
  if (!storeReady(svc)) return base::Fail(kErrStoreUnavailable);
  auto report = explorer.FinishLiveExploration(ctx, session.ExplorationID);
  if (!report) return base::Fail(report.error());
  session.RecordingID = report->RecordingID;
  session.CurrentStage = 5;
  session.Status = "completed";
  session.NeedsHuman = false;
  session.HumanType = "none";
  session.HumanReason.clear();
  session.LastError.clear();
  const base::Timestamp at = svc.now().UTC();
  auto items = installLiveCandidates(svc, session, at, true, &session);
  session.MaterializedRobotCount = static_cast<int64_t>(items.size());
  session.appendLog("⑤ 探索完成并保存报告", session.CurrentPageTitle, session.CurrentPageURL,
                    "探索报告已落盘（共采集 " + std::to_string(session.States.size()) + " 个页面状态、生成 " +
                        std::to_string(items.size()) + " 项应用机器人能力）",
                    0, "succeeded");
  session.Stages = buildLiveExplorationStages(5, "completed");
  return items;
}

base::Result<std::vector<softwareRobotShellCatalogItem>> materializePersistedExplorationReport(
    Service& svc, std::string_view recording_id, std::string_view start_url,
    std::string_view custom_site_name) {
  if (!storeReady(svc)) return base::Fail(kErrStoreUnavailable);
  const Config current = svc.currentConfig();
  liveExplorationSession session;
  session.EnterpriseCode = base::TrimSpace(current.EnterpriseCode);
  session.UserID = base::TrimSpace(current.UserID);
  auto artifacts = svc.recordings()->ListDerivedArtifacts(session.EnterpriseCode, session.UserID,
                                                          kExplorationReportArtifact);
  if (!artifacts) return base::Fail(artifacts.error());
  auto it = std::find_if(artifacts->begin(), artifacts->end(),
                         [&](const auto& a) { return a.session_id == recording_id; });
  if (it == artifacts->end()) return base::Fail(kErrExplorationReportNotFound);
  auto report = software_robot::DecodeRecord<storedExplorationReport>(it->content.text);
  if (!report) return base::Fail(report.error());
  session.RecordingID = std::string(recording_id);
  session.TargetOrigin = report->TargetOrigin;
  session.SiteName = base::IsBlank(custom_site_name)
                         ? extractMeaningfulSiteName(report->States, report->TargetOrigin)
                         : base::TrimSpace(custom_site_name);
  session.StartURL = std::string(start_url);
  if (session.StartURL.empty() && !report->States.empty()) session.StartURL = report->States.front().URL;
  session.States = std::move(report->States);
  session.Edges = std::move(report->Edges);
  session.Capabilities = std::move(report->Candidates);
  return installLiveCandidates(svc, session, svc.now().UTC(), false, nullptr);
}

base::Result<renamedApplicationRobot> renameApplicationRobot(Service& svc, std::string_view target_origin,
                                                             std::string_view recording_id,
                                                             std::string_view start_url,
                                                             std::string_view custom_name) {
  auto* store = svc.definitions();
  if (!store || svc.storeInitError()) return base::Fail(kErrStoreUnavailable);
  const std::string name = base::TrimSpace(custom_name);
  if (name.empty()) return base::Fail(kErrNameRequired);
  const Config current = svc.currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  if (!recording_id.empty()) (void)materializePersistedExplorationReport(svc, recording_id, start_url, name);
  auto listed = store->List(enterprise, user);
  if (!listed) return base::Fail(listed.error());
  const std::string origin = normalizedOrigin(target_origin);
  const base::Timestamp at = svc.now().UTC();
  renamedApplicationRobot out;
  for (auto envelope : *listed) {
    if (!origin.empty()) {
      const auto& origins = envelope.definition.application_binding.origins;
      if (std::none_of(origins.begin(), origins.end(),
                       [&](const std::string& o) { return normalizedOrigin(o) == origin; }))
        continue;
    }
    envelope.definition.metadata.Set("site_name", name);
    if (auto sealed = sealLive(envelope.definition, recording_id, "live:rename", 0.98)) {
      envelope.definition = std::move(*sealed);
      envelope.workflow_content_hash = envelope.definition.content_hash;
      envelope.provider_policy_hash = envelope.definition.content_hash;
    }
    if (!store->Install(envelope, at)) continue;
    auto item = catalogItemFromEnvelope(envelope);
    if (out.app_robot_id.empty()) {
      out.app_robot_id = item.AppRobotID;
      out.app_robot_name = item.AppRobotName;
    }
    if (!out.items) out.items.emplace();
    out.items->push_back(std::move(item));
  }
  // Sessions are changed under their own lock, taken one at a time after the map lock is
  // released, so a rename never waits on an action while holding the map.
  for (const auto& session : liveExplorationSessionsOf(enterprise, user)) {
    std::lock_guard lock(*session->actionMu);
    if (!origin.empty() && normalizedOrigin(session->TargetOrigin) != origin) continue;
    session->SiteName = name;
    if (!out.app_robot_name.empty()) session->AppRobotName = out.app_robot_name;
    if (!out.app_robot_id.empty()) session->AppRobotID = out.app_robot_id;
  }
  return out;
}

// --- the exploration report catalogue route ---

namespace {

constexpr size_t kExplorationBodyLimit = 262144;

struct explorationCatalogData {
  std::string schema{};
  std::vector<softwareRobotExplorationReportIndexItem> items{};
  int64_t count = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &explorationCatalogData::schema),
                        json::Field("items", &explorationCatalogData::items),
                        json::Field("count", &explorationCatalogData::count));
  }
};

struct explorationCatalogAnswer {
  int64_t code = 0;
  std::string msg{};
  explorationCatalogData data{};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &explorationCatalogAnswer::code),
                        json::Field("msg", &explorationCatalogAnswer::msg),
                        json::Field("data", &explorationCatalogAnswer::data));
  }
};

void refuseWith(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

std::vector<explorationReportState> statesOf(const json::Object& report) {
  std::vector<explorationReportState> states;
  const json::Value* v = report.Find("states");
  if (!v || !v->IsArray()) return states;
  for (const auto& sv : v->AsArray()) {
    if (!sv.IsObject()) continue;
    const json::Object& s = sv.AsObject();
    states.push_back({.StateID = catalog_internal::objString(s, "state_id"),
                      .URL = catalog_internal::objString(s, "url"),
                      .Title = catalog_internal::objString(s, "title"),
                      .EvidenceRef = catalog_internal::objString(s, "evidence_ref")});
  }
  return states;
}

// The stored site name when it reads as a name, else one derived from the pages.
std::string reportSiteName(const json::Object& report, bool* replaced) {
  const json::Value* v = report.Find("site_name");
  const std::string stored = v && v->IsString() ? base::TrimSpace(v->AsString()) : "";
  *replaced = stored.empty() || isGenericPageTitle(stored);
  if (!*replaced) return stored;
  return extractMeaningfulSiteName(statesOf(report), catalog_internal::objString(report, "target_origin"));
}

}  // namespace

void handleSoftwareRobotExplorations(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET" && rq.method != "POST") return refuseWith(rs, 405, 405, "method_not_allowed");
  if (!svc.authorized(rq)) return refuseWith(rs, 401, 401, "desktop_token_invalid");
  auto* recordings = svc.recordings();
  if (!recordings) return refuseWith(rs, 503, 5031, "software_robot_recording_store_unavailable");
  const Config current = svc.currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  if (enterprise.empty() || user.empty())
    return refuseWith(rs, 409, 4091, "software_robot_recording_identity_not_bound");

  if (rq.method == "POST") {
    materializeExplorationRequest request;
    if (!rq.body_too_large && rq.body.size() <= kExplorationBodyLimit) {
      if (auto v = json::Read(rq.body); v && v->IsObject()) (void)json::FromValue(*v, request);
    }
    if (base::IsBlank(request.Action))
      return refuseWith(rs, 400, 4001, "software_robot_authoring_workflow_required");
    return handleLiveExplorationAction(svc, rq, rs, request);
  }

  auto artifacts = recordings->ListDerivedArtifacts(enterprise, user, kExplorationReportArtifact);
  if (!artifacts) return refuseWith(rs, 503, 5032, artifacts.error().text());
  const std::string recording_id =
      base::TrimSpace(base::QueryParam(rq.raw_query, "recording_id").value_or(""));
  if (!recording_id.empty()) {
    auto it = std::find_if(artifacts->begin(), artifacts->end(),
                           [&](const auto& a) { return a.session_id == recording_id; });
    if (it == artifacts->end()) return refuseWith(rs, 404, 4041, std::string(kErrExplorationReportNotFound));
    auto content = json::Read(it->content.text);
    if (!content || !content->IsObject())
      return refuseWith(rs, 500, 5001, std::string(kErrExplorationReportInvalid));
    json::Object report = content->AsObject();
    bool replaced = false;
    std::string site = reportSiteName(report, &replaced);
    if (replaced) report.Set("site_name", std::move(site));
    report.Set("report_ref", it->artifact_ref);
    report.Set("report_hash", it->content_hash);
    return writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(report)}});
  }
  explorationCatalogAnswer answer;
  answer.msg = "ok";
  answer.data.schema = std::string(kExplorationCatalogSchema);
  for (const auto& artifact : *artifacts) {
    auto content = json::Read(artifact.content.text);
    if (!content || !content->IsObject()) continue;
    const json::Object& report = content->AsObject();
    softwareRobotExplorationReportIndexItem item;
    item.RecordingID = artifact.session_id;
    item.TargetOrigin = catalog_internal::objString(report, "target_origin");
    bool replaced = false;
    item.SiteName = reportSiteName(report, &replaced);
    item.CoverageStatus = catalog_internal::objString(report, "coverage_status");
    item.SideEffectPolicy = catalog_internal::objString(report, "side_effect_policy");
    if (const json::Value* c = report.Find("capability_candidates"); c && c->IsArray()) {
      for (const auto& cv : c->AsArray()) {
        ++item.CapabilityCount;
        std::string category = cv.IsObject() ? catalog_internal::objString(cv.AsObject(), "category") : "";
        ++item.CategoryCounts[category];
      }
    }
    item.CapturedAt = artifact.captured_at.UTC().FormatRFC3339Nano().value_or("");
    item.ReportRef = artifact.artifact_ref;
    item.ReportHash = artifact.content_hash;
    answer.data.items.push_back(std::move(item));
  }
  answer.data.count = static_cast<int64_t>(answer.data.items.size());
  auto body = json::Encode(answer);
  if (!body) return refuseWith(rs, 500, 5000, body.error().text());
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  rs.body = std::move(*body) + "\n";
}

}  // namespace apps::marrowfin::adapter::coreapplication
