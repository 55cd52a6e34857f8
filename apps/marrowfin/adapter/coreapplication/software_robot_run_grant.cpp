#include <charconv>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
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
  const base::Timestamp at = now();
  std::lock_guard lock(softwareRobotRecorderMu);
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
  g.InstanceID = workflow_instance_id;
  return g.Target;
}

}  // namespace apps::marrowfin::adapter::coreapplication
