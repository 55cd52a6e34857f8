// The run/grant action "orchestrate": the capability list, the resume of a confirmed write,
// the decision loop with its step dispatch, and the stored session and answer.
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"

#include <chrono>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration_lock.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;

namespace {

constexpr std::string_view kSucceeded = "succeeded";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kWaitingHuman = "waiting_human";
constexpr std::string_view kWaitingConfirmation = "waiting_confirmation";
constexpr std::string_view kPermissionGatedDefault =
    "当前尚未完成业务系统账号权限认定，可用机器人能力为空。请先在「🔑 "
    "业务账号与权限」中登录目标业务系统完成权限认定。";
constexpr int64_t kSampleLimit = 20;

void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

std::string formatted(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool isLoginKey(std::string_view key) { return key == "login_account" || key == "login_password"; }

json::Value valueOr(const json::Object* o, std::string_view key) {
  if (!o) return {};
  const auto* v = o->Find(key);
  return v ? *v : json::Value();
}

CapabilityOrchestrationSpec capabilitySpec(const softwareRobotShellCatalogItem& item,
                                           const MCPToolDefinition& tool) {
  const auto& ns = tool.Annotations.XRobotNamespace;
  CapabilityOrchestrationSpec c;
  c.RobotID = item.RobotID;
  c.Version = item.Version;
  c.AppRobotID = item.AppRobotID;
  c.AppRobotName = ns.AppRobotName;
  c.TargetOrigin = ns.TargetOrigin;
  c.QualifiedTitle = tool.Title;
  c.Name = item.Name;
  c.ModuleCode = item.ModuleCode;
  c.ModuleName = item.ModuleName;
  c.CapabilityType = item.CapabilityType;
  c.Description = tool.Description;
  c.KeyColumns = ns.KeyColumns;
  for (const auto& n : item.ParameterNames) {
    if (!isLoginKey(n)) c.ParameterNames.push_back(n);
  }
  for (const auto& p : item.ParameterDefinitions) {
    if (isLoginKey(p.Name)) continue;
    std::string d = p.Description;
    if (p.Required) {
      d += " [必填]";
    } else if (p.AllowEmpty) {
      d += " [选填·传空字符串可清空]";
    }
    if (!p.EnumOptions.empty()) d += " [可选枚举:" + joined(p.EnumOptions, "/") + "]";
    c.ParameterDefinitions.push_back({.Name = p.Name, .Description = std::move(d)});
  }
  c.MCPInputSchema = tool.InputSchema;
  c.HasSideEffect = ns.HasSideEffect;
  c.ExtractsTable = item.CapabilityType == "query";
  for (const auto& s : item.StepPipeline) c.ExtractsTable = c.ExtractsTable || s.ExtractTable;
  return c;
}

// The state of one request: its maps, counters, history and turn views.
class orchestrationRun {
 public:
  orchestrationRun(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req)
      : svc_(svc), ctx_(ctx), req_(req) {
    if (req.Parameters) params_ = *req.Parameters;
  }

  void serve(base::http::Response& rs);

 private:
  struct stepOutcome {
    std::string status;
    bool recorded = false;
  };
  stepOutcome dispatchOrchestrationStep(int64_t step, const std::string& robot_id,
                                        const json::Object& parameters, const std::string& reasoning,
                                        const std::string& verification, bool allow_scoped_commit,
                                        const std::string& governance, const std::string& source);
  // Answers the refusal and returns false when the capability list is empty.
  bool buildCapabilities(const std::vector<software_robot::DefinitionSyncEnvelope>& listed,
                         base::http::Response& rs);
  void resumeConfirmedWrite();
  // False when the decider failed (the answer is written).
  bool decisionLoop(base::http::Response& rs);
  persistedOrchestrationSession sessionRecord(const std::string& status) const;
  std::string titleOf(const std::string& robot_id) const;

  Service& svc_;
  const base::Context& ctx_;
  const softwareRobotRunGrantRequest& req_;
  json::Object params_;
  Config cfg_;
  std::string id_, goal_, filter_, app_name_, origin_, start_url_;
  int64_t limit_ = 4;
  bool allow_commit_ = false;
  std::optional<persistedOrchestrationSession> loaded_;
  std::map<std::string, software_robot::DefinitionSyncEnvelope> envelopes_;
  std::map<std::string, softwareRobotShellCatalogItem> items_;
  std::map<std::string, MCPToolDefinition> tools_;
  std::vector<CapabilityOrchestrationSpec> capabilities_;
  std::vector<CapabilityOrchestrationTurnRecord> history_;
  std::vector<softwareRobotOrchestrationTurnView> turns_;
  int64_t succeeded_ = 0, intercepted_ = 0, total_rows_ = 0;
  // Robots this request ran (a saved failure must keep their outcomes).
  int64_t ran_ = 0;
  CapabilityOrchestrationDecision final_;
  std::optional<MCPPendingToolCallConfirmation> card_;
  std::vector<MCPToolDefinition> ambiguous_;
  bool skip_loop_ = false;
};

std::string orchestrationRun::titleOf(const std::string& robot_id) const {
  auto tool = tools_.find(robot_id);
  auto item = items_.find(robot_id);
  return base::FirstNonBlank(tool != tools_.end() ? std::string_view(tool->second.Title) : std::string_view(),
                             item != items_.end() ? std::string_view(item->second.Name) : std::string_view());
}

bool orchestrationRun::buildCapabilities(const std::vector<software_robot::DefinitionSyncEnvelope>& listed,
                                         base::http::Response& rs) {
  const bool include_unverified =
      params_.FindBool("include_unverified_candidates") == std::optional<bool>(true);
  int64_t gated = 0, refused = 0;
  std::string refusal;
  bool named = false;
  std::set<std::string> seen;
  for (const auto& envelope : listed) {
    // The store lists a robot's versions newest first, and a dispatch names only the robot
    // id: the newest version is the one offered, mapped and run.
    if (!seen.insert(envelope.definition.robot_id).second) continue;
    auto item = catalogItemFromEnvelope(envelope);
    if (!filter_.empty() && item.AppRobotID != filter_) continue;
    if (!filter_.empty() && !named && !item.AppRobotName.empty()) {
      app_name_ = item.AppRobotName;
      named = true;
    }
    if (!isMCPCapabilityVerified(envelope, item)) {
      ++gated;
      if (!include_unverified) continue;
    }
    auto [permitted, reason] = isCapabilityPermittedForCurrentUser(svc_, item);
    if (!permitted) {
      ++refused;
      if (refusal.empty() && !base::IsBlank(reason)) refusal = base::TrimSpace(reason);
      continue;
    }
    auto tool = buildMCPToolDefinition(item);
    capabilities_.push_back(capabilitySpec(item, tool));
    envelopes_[item.RobotID] = envelope;
    tools_[item.RobotID] = std::move(tool);
    items_[item.RobotID] = std::move(item);
  }
  if (!named) app_name_ = std::string(kAllAuthorizedRobots);
  if (!capabilities_.empty()) return true;
  if (refused > 0) {
    answer(rs, 403, 4097, base::FirstNonBlank(refusal, kPermissionGatedDefault));
  } else if (gated == 0) {
    answer(rs, 404, 4042, "software_robot_application_capabilities_empty");
  } else {
    answer(rs, 409, 4096,
           "当前应用共有 " + std::to_string(gated) +
               " 项候选能力尚未通过独立复演验收（verification_status=candidate），已按门禁规则拒绝进入 AI "
               "可调用目录；请先完成单能力复演验收。");
  }
  return false;
}

orchestrationRun::stepOutcome orchestrationRun::dispatchOrchestrationStep(
    int64_t step, const std::string& robot_id, const json::Object& parameters, const std::string& reasoning,
    const std::string& verification, bool allow_scoped_commit, const std::string& governance,
    const std::string& source) {
  auto envelope = envelopes_.find(robot_id);
  if (envelope == envelopes_.end()) return {std::string(kFailed), false};
  const auto& item = items_.at(robot_id);
  const auto& tool = tools_.at(robot_id);

  std::string origin = origin_, start = start_url_;
  if (!item.Origins.empty() && !base::IsBlank(item.Origins.front())) {
    origin = item.Origins.front();
    start = base::FirstNonBlank(item.Contract.target_page_url, item.StartURL, origin + "/");
    if (auto scope = canonicalWebScope(origin, start)) {
      origin = scope->origin;
      start = scope->start_url;
    }
  }

  json::Object run{{"keep_browser_open", true}, {"reuse_browser_session", true}};
  for (std::string_view key : {"login_account", "login_password", "show_browser"}) {
    if (const auto* v = params_.Find(key)) run.Set(std::string(key), *v);
  }
  for (const auto& m : parameters) {
    if (m.key == "__confirmed_write") continue;
    // A stored step keeps the password masked; the run takes the request's own value.
    if (m.key == "login_password" && m.value.IsString() && m.value.AsString() == kMaskedSecret) continue;
    run.Set(m.key, m.value);
  }

  const auto started = std::chrono::steady_clock::now();
  auto [result, st] =
      executeSingleWebCapability(svc_, ctx_, envelope->second, origin, start, allow_scoped_commit, run);
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  ++ran_;

  const json::Object* out = result.result ? &*result.result : nullptr;
  bool postcondition = false, reused = false;
  std::string receipt;
  json::Value extracted;
  TableSummary summary;
  if (out) {
    postcondition = out->FindBool("postcondition_verified") == std::optional<bool>(true);
    if (const auto* s = out->FindString("receipt_ref")) receipt = base::TrimSpace(*s);
    if (const auto* inner = out->FindObject("result")) {
      reused = inner->FindBool("reused_browser_session") == std::optional<bool>(true);
      extracted = valueOr(inner, "extracted_data");
      summary = extractTableSummaryFromInnerResult(inner, kSampleLimit);
    }
  }

  std::string status, error;
  if (result.status == lc::kResultAwaitingInteraction) {
    status = std::string(kWaitingHuman);
  } else if (st && result.status == lc::kResultSuccess) {
    status = std::string(kSucceeded);
    ++succeeded_;
    total_rows_ += summary.row_count;
  } else {
    status = std::string(kFailed);
    ++intercepted_;
    error = !st ? st.error().text()
                : base::FirstNonBlank(result.error_message, result.error_code,
                                      std::string_view("software_robot_execution_failed"));
  }

  const json::Object shown = maskedLoginSecrets(parameters);
  const auto& ns = tool.Annotations.XRobotNamespace;
  CapabilityOrchestrationTurnRecord record;
  record.Step = step;
  record.RobotID = robot_id;
  record.QualifiedTitle = tool.Title;
  record.RobotName = item.Name;
  record.AppRobotName = ns.AppRobotName;
  record.ModuleName = item.ModuleName;
  record.CapabilityType = item.CapabilityType;
  record.Parameters = shown;
  record.Status = status;
  record.ErrorMessage = error;
  record.ReusedBrowserSession = reused;
  record.ExtractedRowCount = summary.row_count;
  record.ExtractedColumns = summary.columns.value_or(std::vector<std::string>{});
  record.ExtractedSample = summary.sample.value_or(std::vector<json::Object>{});
  history_.push_back(record);

  softwareRobotOrchestrationTurnView view;
  view.Step = step;
  view.RobotID = robot_id;
  view.QualifiedTitle = tool.Title;
  view.RobotName = item.Name;
  view.AppRobotID = item.AppRobotID;
  view.AppRobotName = ns.AppRobotName;
  view.TargetOrigin = origin;
  view.ModuleName = item.ModuleName;
  view.CapabilityType = item.CapabilityType;
  view.VerificationSummary = verification;
  view.GovernanceNote = governance;
  view.Reasoning = reasoning;
  view.DecisionSource = source;
  view.DispatchedParameters = shown;
  view.ExecutionStatus = status;
  view.ErrorMessage = error;
  view.ReusedBrowserSession = reused;
  view.ExtractedRowCount = record.ExtractedRowCount;
  view.ExtractedColumns = record.ExtractedColumns;
  view.ExtractedSample = record.ExtractedSample;
  view.ExtractedData = std::move(extracted);
  view.QueryOutput = valueOr(out, "query_output");
  view.PostconditionVerified = postcondition;
  view.VerificationDetails = valueOr(out, "verification_details");
  view.ReceiptRef = receipt;
  view.Interaction = valueOr(out, "interaction");
  view.DurationMS = duration_ms;
  turns_.push_back(std::move(view));
  return {status, true};
}

void orchestrationRun::resumeConfirmedWrite() {
  const std::string robot_id = base::TrimSpace(loaded_->PendingRobotID);
  json::Object args = loaded_->PendingParameters;
  if (const auto* confirmed = params_.FindObject("confirmed_arguments")) {
    for (const auto& m : *confirmed) args.Set(m.key, m.value);
  }
  const std::string title = titleOf(robot_id);
  auto tool = tools_.find(robot_id);
  const std::string tool_title = tool != tools_.end() ? tool->second.Title : std::string();
  auto outcome = dispatchOrchestrationStep(
      static_cast<int64_t>(history_.size()) + 1, robot_id, args,
      base::FirstNonBlank(loaded_->PendingReasoning,
                          std::string_view("工作区已确认授权执行该 MCP 写操作 Tool Call")),
      "工作区已人工确认写操作目标与字段变更明细", true,
      formatted("已获工作区写操作授权，调用 MCP Tool %s 并执行写后回读核验。", tool_title),
      std::string(kWorkspaceConfirmedSource));
  loaded_->PendingRobotID.clear();
  loaded_->PendingParameters = json::Object{};
  allow_commit_ = false;
  final_ = CapabilityOrchestrationDecision{};
  if (outcome.status == kSucceeded) {
    final_.Status = "completed";
    final_.VerificationSummary = formatted("MCP Tool %s 已执行成功并通过写后稳定主键回读核验。", title);
    final_.GovernanceNote = "已在工作区完成写操作人工确认与写后字段核验闭环。";
    final_.FinalSummary = formatted("已完成「%s」操作并通过写后业务回读核验。", title);
    return;
  }
  final_.Status = outcome.status;
  final_.VerificationSummary = "MCP 写操作执行未通过写后核验或被前置查重/定位拦截。";
  final_.GovernanceNote = "已保留原始拦截证据，未执行重复提交。";
  final_.FinalSummary = formatted("「%s」执行未通过，请查看工作区回执详情。", title);
  skip_loop_ = true;
}

bool orchestrationRun::decisionLoop(base::http::Response& rs) {
  auto* decider = svc_.orchestrationDecider();
  const std::string selected = base::TrimSpace(params_.FindString("selected_candidate_robot_id")
                                                   ? *params_.FindString("selected_candidate_robot_id")
                                                   : std::string());
  for (int64_t step = static_cast<int64_t>(history_.size()) + 1; step <= limit_ + 1; ++step) {
    std::string goal = goal_;
    if (auto tool = tools_.find(selected); !selected.empty() && tool != tools_.end()) {
      goal = goal_ + "（用户已在工作区明确指定调用 MCP Tool：" + tool->second.Title +
             "，robot_id=" + selected + "）";
    }
    CapabilityOrchestrationRequest request{.AppRobotID = filter_,
                                           .AppRobotName = app_name_,
                                           .TargetOrigin = origin_,
                                           .TaskGoal = goal,
                                           .Step = step,
                                           .MaxSteps = limit_,
                                           .AllowScopedCommit = allow_commit_,
                                           .Capabilities = capabilities_,
                                           .History = history_};
    auto decision = decider->DecideCapabilityOrchestration(ctx_, request);
    if (!decision) {
      // Robots that ran keep their outcomes: a resume adopts the succeeded steps instead of
      // running them (and their writes) again.
      if (ran_ > 0) (void)saveOrchestrationSession(svc_, sessionRecord(std::string(kFailed)));
      answer(rs, 409, 4095, decision.error().text());
      return false;
    }
    final_ = std::move(*decision);
    const std::string next = base::TrimSpace(final_.NextRobotID);
    if (final_.Status == "waiting_disambiguation") {
      for (const auto& id : final_.AmbiguousCandidateIDs) {
        if (auto tool = tools_.find(id); tool != tools_.end()) ambiguous_.push_back(tool->second);
      }
      card_.reset();
      return true;
    }
    if (final_.Status == kWaitingConfirmation) {
      const json::Object shown = maskedLoginSecrets(final_.NextParameters);
      softwareRobotOrchestrationTurnView view;
      view.Step = step;
      view.RobotID = next;
      if (auto tool = tools_.find(next); tool != tools_.end()) {
        view.QualifiedTitle = tool->second.Title;
        view.AppRobotName = tool->second.Annotations.XRobotNamespace.AppRobotName;
        view.TargetOrigin = tool->second.Annotations.XRobotNamespace.TargetOrigin;
      }
      if (auto item = items_.find(next); item != items_.end()) {
        view.RobotName = item->second.Name;
        view.AppRobotID = item->second.AppRobotID;
        view.ModuleName = item->second.ModuleName;
        view.CapabilityType = item->second.CapabilityType;
        card_ = buildPendingToolCallConfirmation(item->second, final_.NextParameters, final_.Reasoning);
      }
      view.VerificationSummary = final_.VerificationSummary;
      view.GovernanceNote = final_.GovernanceNote;
      view.Reasoning = final_.Reasoning;
      view.DecisionSource = final_.DecisionSource;
      view.DispatchedParameters = shown;
      view.ExecutionStatus = std::string(kWaitingConfirmation);
      view.PendingConfirmation = card_;
      turns_.push_back(std::move(view));
      return true;
    }
    if (final_.Status != "dispatch" || next.empty() || step > limit_) return true;
    auto outcome = dispatchOrchestrationStep(step, next, final_.NextParameters, final_.Reasoning,
                                             final_.VerificationSummary, allow_commit_, final_.GovernanceNote,
                                             final_.DecisionSource);
    if (!outcome.recorded || outcome.status == kFailed || outcome.status == kWaitingHuman) return true;
    allow_commit_ = false;
  }
  return true;
}

persistedOrchestrationSession orchestrationRun::sessionRecord(const std::string& status) const {
  persistedOrchestrationSession s;
  s.OrchestrationID = id_;
  s.EnterpriseCode = cfg_.EnterpriseCode;
  s.UserID = cfg_.UserID;
  s.AppRobotID = filter_;
  s.AppRobotName = app_name_;
  s.TargetOrigin = origin_;
  s.StartURL = start_url_;
  s.TaskGoal = goal_;
  s.MaxSteps = limit_;
  s.Status = status;
  if (status == kWaitingConfirmation) {
    s.PendingRobotID = base::TrimSpace(final_.NextRobotID);
    s.PendingParameters = maskedLoginSecrets(final_.NextParameters);
    s.PendingReasoning = final_.Reasoning;
  }
  s.History = history_;
  s.Turns = turns_;
  s.UpdatedAt = svc_.now().UTC().FormatRFC3339Nano().value_or("");
  return s;
}

void orchestrationRun::serve(base::http::Response& rs) {
  if (!req_.ControlAuthorized) return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  auto* store = svc_.definitions();
  if (!store || !svc_.runtime()) return answer(rs, 503, 5031, std::string(kErrStoreUnavailable));
  if (!svc_.orchestrationDecider()) return answer(rs, 503, 5034, std::string(kErrOrchestratorNotConfigured));
  cfg_ = svc_.currentConfig();

  std::string task_goal = req_.TaskGoal, target_origin = req_.TargetOrigin, start_url = req_.StartURL,
              app_robot_id = req_.AppRobotID;
  int64_t max_steps = req_.MaxSteps;
  id_ = base::TrimSpace(req_.OrchestrationID);
  sessionFileLockTable::Held held;
  if (!id_.empty()) {
    auto lock = sessionFileLocks().Acquire(
        ctx_, orchestrationSessionPath(svc_, cfg_.EnterpriseCode, cfg_.UserID, id_));
    if (!lock) return answer(rs, 409, 4095, lock.error().text());
    held = std::move(*lock);
    auto session = loadOrchestrationSession(svc_, cfg_.EnterpriseCode, cfg_.UserID, id_);
    if (!session) return answer(rs, 404, 4045, session.error().text());
    loaded_ = std::move(*session);
    auto adopt = [](std::string& value, const std::string& stored) {
      if (base::IsBlank(value)) value = stored;
    };
    adopt(task_goal, loaded_->TaskGoal);
    adopt(target_origin, loaded_->TargetOrigin);
    adopt(start_url, loaded_->StartURL);
    adopt(app_robot_id, loaded_->AppRobotID);
    if (max_steps < 1) max_steps = loaded_->MaxSteps;
    for (size_t i = 0; i < loaded_->History.size(); ++i) {
      if (loaded_->History[i].Status != kSucceeded) break;
      auto record = loaded_->History[i];
      record.AdoptedFromRecord = true;
      history_.push_back(std::move(record));
      if (i < loaded_->Turns.size()) {
        auto view = loaded_->Turns[i];
        view.AdoptedFromRecord = true;
        turns_.push_back(std::move(view));
      }
    }
  } else {
    id_ = newWebGrantID("orch");
    if (id_.empty()) return answer(rs, 500, 5001, std::string(kErrRunGrantGenerationFailed));
  }

  goal_ = base::TrimSpace(task_goal);
  if (goal_.empty()) {
    if (const auto* g = params_.FindString("task_goal")) goal_ = base::TrimSpace(*g);
  }
  if (goal_.empty()) return answer(rs, 400, 4005, "software_robot_orchestration_goal_required");

  ensureConfiguredCapabilityContracts(svc_);
  auto listed = store->List(cfg_.EnterpriseCode, cfg_.UserID);
  if (!listed || listed->empty()) return answer(rs, 503, 5032, "software_robot_catalog_empty");

  filter_ = base::TrimSpace(app_robot_id);
  if (filter_ == "all") filter_.clear();

  if (base::IsBlank(target_origin)) {
    for (const auto& envelope : *listed) {
      auto item = catalogItemFromEnvelope(envelope);
      if (!filter_.empty() && item.AppRobotID != filter_) continue;
      if (item.Origins.empty() || base::IsBlank(item.Origins.front())) continue;
      target_origin = item.Origins.front();
      if (base::IsBlank(start_url)) {
        start_url = base::FirstNonBlank(item.Contract.target_page_url, item.StartURL, target_origin + "/");
      }
      break;
    }
  }
  auto scope = canonicalWebScope(target_origin, start_url);
  if (!scope) return answer(rs, 400, 4002, std::string(kErrRunTargetOutOfScope));
  origin_ = scope->origin;
  start_url_ = scope->start_url;

  if (!buildCapabilities(*listed, rs)) return;

  limit_ = max_steps <= 0 ? 4 : std::min<int64_t>(max_steps, 6);
  succeeded_ = static_cast<int64_t>(history_.size());
  for (const auto& r : history_) total_rows_ += r.ExtractedRowCount;
  allow_commit_ = req_.AllowScopedCommit;

  if (loaded_ && loaded_->Status == kWaitingConfirmation && req_.AllowScopedCommit &&
      !base::IsBlank(loaded_->PendingRobotID)) {
    resumeConfirmedWrite();
  }
  if (!skip_loop_ && !decisionLoop(rs)) return;

  std::string status = base::FirstNonBlank(final_.Status, std::string_view("completed"));
  if (intercepted_ > 0 && status == "dispatch") status = std::string(kFailed);
  auto dag = buildOrchestrationWorkflowDAG(id_, goal_, status, turns_, capabilities_, items_, tools_);
  const persistedOrchestrationSession saved = sessionRecord(status);
  (void)saveOrchestrationSession(svc_, saved);

  json::Array turns;
  for (const auto& v : turns_) turns.push_back(turnViewValue(v).value_or(json::Value()));
  json::Array ambiguous;
  for (const auto& t : ambiguous_) ambiguous.push_back(mcpToolValue(t).value_or(json::Value()));
  json::Value card;
  if (card_) card = json::ToValue(*card_).value_or(json::Value());
  json::Object o;
  o.Set("orchestration_id", id_);
  o.Set("app_robot_id", filter_);
  o.Set("app_robot_name", app_name_);
  o.Set("target_origin", origin_);
  o.Set("task_goal", goal_);
  o.Set("status", status);
  o.Set("requires_confirmation", final_.RequiresConfirmation || status == kWaitingConfirmation);
  o.Set("pending_confirmation_robot_id", saved.PendingRobotID);
  o.Set("pending_confirmation_parameters",
        saved.PendingRobotID.empty() ? json::Value() : json::Value(saved.PendingParameters));
  o.Set("pending_tool_call", std::move(card));
  o.Set("ambiguous_candidates", ambiguous.empty() ? json::Value() : json::Value(std::move(ambiguous)));
  o.Set("total_steps", static_cast<int64_t>(turns_.size()));
  o.Set("succeeded_steps", succeeded_);
  o.Set("intercepted_steps", intercepted_);
  o.Set("total_extracted_rows", total_rows_);
  o.Set("final_verification", final_.VerificationSummary);
  o.Set("final_governance_note", final_.GovernanceNote);
  o.Set("final_summary", final_.FinalSummary);
  o.Set("turns", turns.empty() ? json::Value() : json::Value(std::move(turns)));
  o.Set("workflow_dag", workflowDAGValue(dag).value_or(json::Value()));
  writeJSON(
      rs, 200,
      json::Object{{"code", 0}, {"msg", "ok"}, {"data", json::Object{{"orchestration", std::move(o)}}}});
}

}  // namespace

void handleSoftwareRobotOrchestrate(Service& svc, const base::Context& ctx,
                                    const softwareRobotRunGrantRequest& req, base::http::Response& rs) {
  orchestrationRun(svc, ctx, req).serve(rs);
}

}  // namespace apps::marrowfin::adapter::coreapplication
