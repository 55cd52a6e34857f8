#include <charconv>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_run_grant.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/reader.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

constexpr std::string_view kRefPrefix = "software-robot://";

// Scope keys that only a grant may write; a caller's values never survive a binding.
constexpr std::string_view kCallerScopeKeys[] = {
    "target_grant_id",     "target_origin",         "start_url",
    "side_effect_policy",  "side_effect_grant_id",  "native_window",
    "expected_process_id", "authorization_receipt", "authorized_actions"};

std::string trimmedString(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

}  // namespace

base::Result<SoftwareRobotDefinitionRef> parseSoftwareRobotDefinitionRef(std::string_view text) {
  std::string ref = base::TrimSpace(text);
  std::string_view rest = ref;
  if (rest.size() >= kRefPrefix.size() && rest.starts_with(kRefPrefix)) rest.remove_prefix(kRefPrefix.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return base::Fail(kErrDefinitionRefInvalid);
  std::string_view digits = rest.substr(at + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || version <= 0) {
    return base::Fail(kErrDefinitionRefInvalid);
  }
  return SoftwareRobotDefinitionRef{std::string(rest.substr(0, at)), version};
}

void Service::fileRunGrant(softwareRobotRunGrant grant) {
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotRunGrantMu);
  // Expired grants are refused like absent ones, so dropping them changes no answer.
  std::erase_if(softwareRobotRunGrants, [&](const auto& e) { return at.After(e.second.ExpiresAt); });
  while (softwareRobotRunGrants.size() + 1 > kMaxGrantsPerMap) {
    auto oldest = softwareRobotRunGrants.begin();
    for (auto it = softwareRobotRunGrants.begin(); it != softwareRobotRunGrants.end(); ++it) {
      if (it->second.ExpiresAt.Before(oldest->second.ExpiresAt)) oldest = it;
    }
    softwareRobotRunGrants.erase(oldest);
  }
  softwareRobotRunGrants[grant.GrantID] = std::move(grant);
}

base::Status Service::bindSoftwareRobotRunGrant(json::Object& arguments, const std::string& enterprise_code,
                                                const std::string& user_id,
                                                const std::string& workflow_instance_id) {
  const auto* ref_text = arguments.FindString("definition_ref");
  auto ref = parseSoftwareRobotDefinitionRef(ref_text ? *ref_text : "");
  if (!ref) return base::Fail(ref.error());
  const auto* params_value = arguments.Find("parameters");
  if (!params_value || !params_value->IsObject()) return base::Fail(kErrRunParametersRequired);
  json::Object params = params_value->AsObject();
  const std::string operation_id = trimmedString(params, "operation_id");
  if (operation_id.empty()) return base::Fail(kErrOperationIDRequired);
  if (!softwareRobotDefinitions) return base::Fail(kErrDefinitionNotReady);
  auto envelope = softwareRobotDefinitions->Get(enterprise_code, user_id, ref->robot_id, ref->version);
  if (!envelope) return base::Fail(kErrDefinitionNotReady);
  const auto& def = envelope->definition;
  bool found = false;
  for (const auto& op : def.operations.value_or(std::vector<software_robot::Operation>{})) {
    if (op.operation_id == operation_id) found = true;
  }
  if (!found) return base::Fail(kErrOperationIDInvalid);
  const std::string grant_id = trimmedString(params, "execution_grant_id");
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotRunGrantMu);
  const auto it = softwareRobotRunGrants.find(grant_id);
  if (it == softwareRobotRunGrants.end()) return base::Fail(kErrRunGrantInvalid);
  auto& g = it->second;
  if (at.After(g.ExpiresAt) || g.EnterpriseCode != enterprise_code || g.UserID != user_id ||
      g.RobotID != ref->robot_id || g.Version != ref->version || !g.WorkflowInstanceID.empty()) {
    return base::Fail(kErrRunGrantInvalid);
  }
  params.Set("operation_id", operation_id);
  for (const auto key : kCallerScopeKeys) params.Erase(key);
  if (g.Platform == "web") {
    params.Set("target_grant_id", g.GrantID);
    params.Set("target_origin", g.Origin);
    params.Set("start_url", g.StartURL);
    params.Set("side_effect_policy", g.SideEffectPolicy);
    params.Set("side_effect_grant_id", g.SideEffectGrantID);
  } else {
    params.Set("native_window", g.NativeWindow);
    params.Set("expected_process_id", g.ExpectedProcessID);
    params.Set("authorization_receipt", g.AuthorizationReceipt);
    if (g.AllowScopedCommit) {
      json::Object actions;
      for (const auto& t : def.transitions.value_or(std::vector<software_robot::Transition>{})) {
        std::string action = base::TrimSpace(t.risk.confirmation_action);
        if (!action.empty()) actions.Set(std::move(action), true);
      }
      params.Set("authorized_actions", std::move(actions));
    }
  }
  g.WorkflowInstanceID = workflow_instance_id;
  arguments.Set("parameters", std::move(params));
  return base::Ok();
}

void Service::fileReplayGrant(const std::string& grant_id, softwareRobotReplayGrant grant) {
  std::lock_guard lock(softwareRobotRecorderMu);
  fileReplayGrantLocked(grant_id, std::move(grant));
}

void Service::fileReplayGrantLocked(const std::string& grant_id, softwareRobotReplayGrant grant) {
  const base::Timestamp at = now();
  std::erase_if(softwareRobotReplayGrants, [&](const auto& e) { return at.After(e.second.ExpiresAt); });
  while (softwareRobotReplayGrants.size() + 1 > kMaxGrantsPerMap) {
    auto oldest = softwareRobotReplayGrants.begin();
    for (auto it = softwareRobotReplayGrants.begin(); it != softwareRobotReplayGrants.end(); ++it) {
      if (it->second.ExpiresAt.Before(oldest->second.ExpiresAt)) oldest = it;
    }
    softwareRobotReplayGrants.erase(oldest);
  }
  softwareRobotReplayGrants[grant_id] = std::move(grant);
}

base::Result<RecordingTarget> Service::bindSoftwareRobotReplayGrant(const std::string& grant_id,
                                                                    const std::string& recording_id,
                                                                    const std::string& enterprise_code,
                                                                    const std::string& user_id,
                                                                    const std::string& workflow_instance_id) {
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotRecorderMu);
  const auto it = softwareRobotReplayGrants.find(base::TrimSpace(grant_id));
  if (it == softwareRobotReplayGrants.end()) return base::Fail(kErrReplayGrantInvalid);
  auto& g = it->second;
  if (g.RecordingID != base::TrimSpace(recording_id) || g.EnterpriseCode != enterprise_code ||
      g.UserID != user_id || at.After(g.ExpiresAt)) {
    return base::Fail(kErrReplayGrantInvalid);
  }
  if (!g.InstanceID.empty() && g.InstanceID != workflow_instance_id) {
    return base::Fail(kErrReplayGrantAlreadyBound);
  }
  // A binding without an instance would leave the grant open to every instance.
  if (base::IsBlank(workflow_instance_id)) return base::Fail(kErrReplayGrantInvalid);
  g.InstanceID = workflow_instance_id;
  return g.Target;
}

void Service::dropRunGrant(const std::string& grant_id) {
  std::lock_guard lock(softwareRobotRunGrantMu);
  softwareRobotRunGrants.erase(grant_id);
}

json::Object executeNowParameters(const softwareRobotRunGrantRequest& req,
                                  const software_robot::Definition& def, std::string_view grant_id) {
  json::Object params = req.Parameters.value_or(json::Object{});
  // A value the desktop sent, false included, is its choice.
  if (!params.Contains("keep_browser_open")) params.Set("keep_browser_open", true);
  if (!params.Contains("reuse_browser_session")) params.Set("reuse_browser_session", true);
  std::string operation_id = base::TrimSpace(req.OperationID);
  if (operation_id.empty()) {
    operation_id =
        def.operations && !def.operations->empty() ? def.operations->front().operation_id : "execute";
  }
  params.Set("operation_id", operation_id);
  params.Set("execution_grant_id", std::string(grant_id));
  return params;
}

// --- the run/grant route ---

namespace {

namespace lc = apps::marrowfin::domain::localcapability;
using veskcore::skill::Dispatch;
using veskcore::skill::Result;

constexpr size_t kRunGrantBodyLimit = 256 * 1024;
constexpr size_t kWebPickerBodyLimit = 64 * 1024;
constexpr std::string_view kRunGrantKind = "run";

void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

void answerData(base::http::Response& rs, int status, int code, std::string msg, json::Value data) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}, {"data", std::move(data)}});
}

void answerOK(base::http::Response& rs, json::Value data) { answerData(rs, 200, 0, "ok", std::move(data)); }

json::Value itemValue(const softwareRobotShellCatalogItem& item) {
  auto v = json::ToValue(item);
  return v ? std::move(*v) : json::Value();
}

// First non-blank of the result's error message and error code, else the fallback; trimmed.
std::string executionFailureText(const Result& r) {
  return base::FirstNonBlank(r.error_message, r.error_code, std::string("software_robot_execution_failed"));
}

json::Value resultObjectOrNull(const Result& r) { return r.result ? json::Value(*r.result) : json::Value(); }

void handleInteractionResume(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                             base::http::Response& rs) {
  auto* runtime = svc.runtime();
  if (!runtime) return answer(rs, 503, 5033, "software_robot_runtime_adapter_not_configured");
  Result r = runtime->InteractWebRun(ctx, req.InteractionID, req.InteractionAction, req.CaptchaCode);
  if (r.status != lc::kResultSuccess && r.status != lc::kResultAwaitingInteraction) {
    return answerData(rs, 409, 4093, executionFailureText(r), resultObjectOrNull(r));
  }
  if (r.status == lc::kResultSuccess && r.result) {
    r.result->Set("workflow_id", std::string(software_robot::kWorkflowID));
    r.result->Set("workflow_stages", workflowStages("succeeded", "succeeded", "succeeded", "succeeded"));
  }
  answerOK(rs, json::Object{{"execution", resultObjectOrNull(r)}});
}

void handleLoginWindow(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                       base::http::Response& rs) {
  auto* runtime = svc.runtime();
  if (!runtime) return answer(rs, 503, 5033, "software_robot_web_runtime_not_configured");
  const std::string address = base::FirstNonBlank(req.StartURL, req.TargetOrigin);
  auto scope = canonicalWebScope(req.TargetOrigin, address);
  if (!scope) return answer(rs, 400, 4002, "software_robot_login_scope_invalid");
  bool switch_account = false, wait_for_login = true;
  if (req.Parameters) {
    switch_account = req.Parameters->FindBool("switch_account") == std::optional<bool>(true);
    // A present value other than the boolean true means no waiting.
    if (req.Parameters->Contains("wait_for_login")) {
      wait_for_login = req.Parameters->FindBool("wait_for_login") == std::optional<bool>(true);
    }
  }
  auto opened =
      lc::OpenWebLoginSession(ctx, *runtime, scope->start_url, scope->origin, switch_account, wait_for_login);
  if (!opened) return answer(rs, 409, 4094, opened.error().text());
  answerOK(rs, std::move(*opened));
}

std::string targetStatus(const softwareRobotRunGrantRequest& req) {
  if (req.Parameters) {
    if (const auto* s = req.Parameters->FindString("verification_status"); s && !base::IsBlank(*s)) {
      return base::TrimSpace(*s);
    }
  }
  return base::TrimSpace(req.Description);
}

// The catalogue, contract, picker and login actions; false when the action is none of them.
bool handleCatalogAction(Service& svc, const base::Context& ctx, std::string_view action,
                         const softwareRobotRunGrantRequest& req, base::http::Response& rs) {
  if (action == "pick_element") {
    auto picked = pickSoftwareRobotWebElement(svc, ctx, req.TargetOrigin, req.StartURL);
    if (!picked)
      answer(rs, 409, 4094, picked.error().text());
    else
      answerOK(rs, json::Object{{"picked", std::move(*picked)}});
    return true;
  }
  if (action == "save_definition") {
    auto item = saveSoftwareRobotDefinitionSteps(svc, req.RobotID, req.RobotVersion, req.StepPipeline);
    if (!item)
      answer(rs, 400, 4002, item.error().text());
    else
      answerOK(rs, json::Object{{"item", itemValue(*item)}});
    return true;
  }
  if (action == "save_contract" || action == "configure_contract") {
    if (!req.CapabilityContract) {
      answer(rs, 400, 4002, "capability_contract_required");
      return true;
    }
    auto saved =
        saveCapabilityContract(svc, req.RobotID, req.RobotVersion, *req.CapabilityContract, req.Description);
    if (!saved)
      answer(rs, 400, 4002, saved.error().text());
    else
      answerOK(rs, json::Object{{"item", itemValue(saved->first)}});
    return true;
  }
  if (action == "accept_capability") {
    lc::CapabilityAcceptanceRequest request;
    request.robot_id = req.RobotID;
    request.robot_version = req.RobotVersion;
    request.target_origin = req.TargetOrigin;
    request.start_url = req.StartURL;
    request.capability_contract = req.CapabilityContract;
    request.seed_inputs = req.SeedInputs;
    request.target_record = req.TargetRecord;
    request.ambiguous_keyword = req.AmbiguousKeyword;
    request.patch_inputs = req.PatchInputs;
    auto outcome = runCapabilityAcceptance(svc, ctx, request, req.Description);
    auto report = json::ToValue(outcome.report);
    json::Object data{{"report", report ? std::move(*report) : json::Value()},
                      {"item", itemValue(outcome.item)}};
    if (!outcome.status)
      answerData(rs, 409, 4095, outcome.status.error().text(), std::move(data));
    else
      answerOK(rs, std::move(data));
    return true;
  }
  if (action == "delete_capability") {
    if (auto st = deleteCapabilityDefinition(svc, req.RobotID, req.RobotVersion); !st) {
      answer(rs, 400, 4002, st.error().text());
    } else {
      answerOK(rs, json::Object{{"deleted_robot_id", req.RobotID}});
    }
    return true;
  }
  if (action == "set_capability_status") {
    auto item = setCapabilityVerificationStatus(svc, req.RobotID, req.RobotVersion, targetStatus(req));
    if (!item)
      answer(rs, 400, 4002, item.error().text());
    else
      answerOK(rs, json::Object{{"item", itemValue(*item)}});
    return true;
  }
  if (action == "clean_invalid_candidates") {
    auto removed = cleanInvalidCandidateCapabilities(svc, base::TrimSpace(req.AppRobotID));
    if (!removed)
      answer(rs, 400, 4002, removed.error().text());
    else
      answerOK(rs, json::Object{{"removed_count", *removed}});
    return true;
  }
  if (action == "open_login_browser") {
    handleLoginWindow(svc, ctx, req, rs);
    return true;
  }
  return false;
}

json::Object runGrantAnswer(const softwareRobotRunGrant& g) {
  return json::Object{{"execution_grant_id", g.GrantID},
                      {"robot_id", g.RobotID},
                      {"robot_version", g.Version},
                      {"platform", g.Platform},
                      {"target_origin", g.Origin},
                      {"start_url", g.StartURL},
                      {"side_effect_policy", g.SideEffectPolicy},
                      {"side_effect_grant_id", g.SideEffectGrantID},
                      {"expires_at", g.ExpiresAt.Local().FormatRFC3339Nano().value_or("")}};
}

Dispatch stageDispatch(const softwareRobotRunGrant& g, std::string tool, json::Object arguments,
                       std::string dispatch_id) {
  Dispatch d;
  d.enterprise_code = g.EnterpriseCode;
  d.user_id = g.UserID;
  d.task_id = std::string(kRunWorkflowPrefix) + g.GrantID;
  d.tool_name = std::move(tool);
  d.arguments = std::move(arguments);
  d.dispatch_id = std::move(dispatch_id);
  return d;
}

// The four-stage run of a filed grant; answers itself.
void executeNow(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                const softwareRobotRunGrant& grant, const software_robot::DefinitionSyncEnvelope& envelope,
                json::Object grant_answer, base::http::Response& rs) {
  auto* runtime = svc.runtime();
  if (!runtime) return answer(rs, 503, 5033, "software_robot_runtime_adapter_not_configured");
  const auto& def = envelope.definition;
  json::Object params = executeNowParameters(req, def, grant.GrantID);
  const std::string ref = lc::definitionRef(grant.RobotID, grant.Version);
  const std::string workflow_instance = std::string(kRunWorkflowPrefix) + grant.GrantID;

  auto readiness =
      svc.Execute(ctx, stageDispatch(grant, "software_robot_check_readiness",
                                     json::Object{{"robot_id", grant.RobotID},
                                                  {"robot_version", grant.Version},
                                                  {"_provider_policy_hash", envelope.provider_policy_hash},
                                                  {"_application_version", envelope.application_version}},
                                     grant.GrantID + "-check_readiness"));
  auto resolved = svc.Execute(
      ctx, stageDispatch(
               grant, "software_robot_resolve_definition",
               json::Object{{"definition_ref", ref}, {"provider_policy_hash", envelope.provider_policy_hash}},
               grant.GrantID + "-resolve_definition"));

  json::Object arguments{{"definition_ref", ref}, {"parameters", std::move(params)}};
  if (auto st =
          svc.bindSoftwareRobotRunGrant(arguments, grant.EnterpriseCode, grant.UserID, workflow_instance);
      !st) {
    return answer(rs, 400, 4004, st.error().text());
  }
  Result executed = runtime->Execute(
      ctx, stageDispatch(grant, "software_robot_execute", std::move(arguments), grant.GrantID), envelope);

  std::string finalize_status = "skipped";
  if (executed.status == lc::kResultSuccess && executed.result) {
    json::Object fin;
    for (const auto key :
         {"execution_id", "status", "trace_ref", "receipt_ref", "definition_content_hash", "result"}) {
      if (const auto* v = executed.result->Find(key)) fin.Set(key, *v);
    }
    auto finalized = svc.Execute(ctx, stageDispatch(grant, "software_robot_finalize_execution",
                                                    std::move(fin), grant.GrantID + "-finalize"));
    finalize_status = workflowStageStatus(finalized.first.status);
  } else if (executed.status == lc::kResultAwaitingInteraction) {
    finalize_status = "pending";
  }
  json::Object result = executed.result.value_or(json::Object{});
  result.Set("workflow_id", std::string(software_robot::kWorkflowID));
  result.Set("workflow_version", envelope.workflow_version);
  result.Set("workflow_stages", workflowStages(workflowStageStatus(readiness.first.status),
                                               workflowStageStatus(resolved.first.status),
                                               workflowStageStatus(executed.status), finalize_status));
  if (executed.status != lc::kResultSuccess && executed.status != lc::kResultAwaitingInteraction) {
    return answerData(rs, 409, 4093, executionFailureText(executed), std::move(result));
  }
  if (executed.status == lc::kResultSuccess) {
    const auto* receipt = result.FindString("receipt_ref");
    if (receipt && !base::IsBlank(*receipt) &&
        result.FindBool("idempotent_replay") != std::optional<bool>(true)) {
      markDefinitionVerified(svc, *receipt, envelope);
    }
    result.Set("verification_status", "verified");
    if (auto reloaded = svc.definitions()->Get(envelope.enterprise_code, envelope.owner_user_id, def.robot_id,
                                               def.version)) {
      grant_answer.Set("item", itemValue(catalogItemFromEnvelope(*reloaded)));
    }
  }
  grant_answer.Set("execution", std::move(result));
  answerOK(rs, std::move(grant_answer));
}

void handleRunGrantIssue(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                         base::http::Response& rs) {
  if (!req.ControlAuthorized || base::IsBlank(req.RobotID) || req.RobotVersion < 1) {
    return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  }
  auto* store = svc.definitions();
  if (!store) return answer(rs, 503, 5031, std::string(kErrStoreUnavailable));
  ensureConfiguredCapabilityContracts(svc);
  const Config current = svc.currentConfig();
  auto envelope = store->Get(base::TrimSpace(current.EnterpriseCode), base::TrimSpace(current.UserID),
                             req.RobotID, req.RobotVersion);
  if (!envelope) return answer(rs, 404, 4041, std::string(kErrDefinitionNotReady));
  softwareRobotRunGrant grant;
  grant.GrantID = newWebGrantID(kRunGrantKind);
  if (grant.GrantID.empty()) return answer(rs, 500, 5001, std::string(kErrRunGrantGenerationFailed));
  grant.EnterpriseCode = current.EnterpriseCode;
  grant.UserID = current.UserID;
  grant.RobotID = req.RobotID;
  grant.Version = req.RobotVersion;
  grant.Platform = envelope->definition.application_binding.platform;
  grant.AllowScopedCommit = req.AllowScopedCommit;
  grant.ExpiresAt = svc.now().UTC().Add(kGrantLifetime);
  if (grant.Platform == "web") {
    auto scope = canonicalWebScope(req.TargetOrigin, req.StartURL);
    bool bound = false;
    if (scope) {
      for (const auto& o : envelope->definition.application_binding.origins)
        bound = bound || o == scope->origin;
    }
    if (!bound) return answer(rs, 400, 4002, std::string(kErrRunTargetOutOfScope));
    grant.Origin = scope->origin;
    grant.StartURL = scope->start_url;
    grant.SideEffectPolicy = std::string(kPolicyStopBeforeCommit);
    if (req.AllowScopedCommit) {
      grant.SideEffectPolicy = std::string(kPolicyAllowScopedCommit);
      grant.SideEffectGrantID = newWebGrantID("run-commit");
      if (grant.SideEffectGrantID.empty()) {
        return answer(rs, 500, 5001, std::string(kErrRunGrantGenerationFailed));
      }
    }
  } else if (grant.Platform == "windows") {
    if (req.NativeWindow == 0 || req.ProcessID == 0) {
      return answer(rs, 400, 4003, "software_robot_run_window_required");
    }
    auto* runtime = svc.runtime();
    if (!runtime) return answer(rs, 503, 5032, "software_robot_recording_adapter_not_ready");
    if (!svc.recordingStoreReady())
      return answer(rs, 503, 5032, "software_robot_recording_store_unavailable");
    auto windows = runtime->ListRecordingWindows(ctx);
    if (!windows || !matchingSoftwareRobotWindow(*windows, req.NativeWindow, req.ProcessID)) {
      return answer(rs, 409, 4091, "software_robot_target_window_changed");
    }
    grant.NativeWindow = req.NativeWindow;
    grant.ExpectedProcessID = req.ProcessID;
    grant.AuthorizationReceipt =
        std::string(kRunConsentPrefix) + grant.GrantID.substr(std::string_view("lunari-web-run-").size());
  } else {
    return answer(rs, 409, 4092, "software_robot_platform_not_supported");
  }
  json::Object grant_answer = runGrantAnswer(grant);
  const softwareRobotRunGrant filed = grant;
  svc.fileRunGrant(std::move(grant));
  if (!req.ExecuteNow) return answerOK(rs, std::move(grant_answer));
  executeNow(svc, ctx, req, filed, *envelope, std::move(grant_answer), rs);
}

}  // namespace

void handleSoftwareRobotRunGrant(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return answer(rs, 405, 405, "method_not_allowed");
  if (!svc.authorized(rq)) return answer(rs, 401, 401, "desktop_token_invalid");
  if (rq.body_too_large || rq.body.size() > kRunGrantBodyLimit) {
    return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  }
  auto req = software_robot::DecodeRecord<softwareRobotRunGrantRequest>(rq.body);
  if (!req) return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  const std::string action = base::TrimSpace(req->Action);
  if (action == "orchestrate") return handleSoftwareRobotOrchestrate(svc, rq.context, *req, rs);
  if (action == "batch_reconcile") return handleSoftwareRobotBatchReconcile(svc, rq.context, *req, rs);
  if (isMCPAction(action)) return handleSoftwareRobotMCPAction(svc, rq.context, *req, rs);
  if (isPermissionOrTemplateAction(action)) {
    return handleSoftwareRobotPermissionAndTemplateAction(svc, rq.context, *req, rs);
  }
  if (handleCatalogAction(svc, rq.context, action, *req, rs)) return;
  if (!base::IsBlank(req->InteractionID)) return handleInteractionResume(svc, rq.context, *req, rs);
  handleRunGrantIssue(svc, rq.context, *req, rs);
}

void handleSoftwareRobotWebPicker(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return answer(rs, 405, 405, "method_not_allowed");
  if (!svc.authorized(rq)) return answer(rs, 401, 401, "desktop_token_invalid");
  if (rq.body_too_large || rq.body.size() > kWebPickerBodyLimit) {
    return answer(rs, 400, 4001, std::string(kErrWebPickerRequestInvalid));
  }
  auto body = json::Read(rq.body);
  if (!body || !body->IsObject()) return answer(rs, 400, 4001, std::string(kErrWebPickerRequestInvalid));
  const auto* origin = body->AsObject().Find("target_origin");
  const auto* start = body->AsObject().Find("start_url");
  if ((origin && !origin->IsString() && !origin->IsNull()) ||
      (start && !start->IsString() && !start->IsNull())) {
    return answer(rs, 400, 4001, std::string(kErrWebPickerRequestInvalid));
  }
  auto picked =
      pickSoftwareRobotWebElement(svc, rq.context, origin && origin->IsString() ? origin->AsString() : "",
                                  start && start->IsString() ? start->AsString() : "");
  if (!picked) return answer(rs, 409, 4094, picked.error().text());
  answerOK(rs, json::Object{{"picked", std::move(*picked)}});
}

}  // namespace apps::marrowfin::adapter::coreapplication
