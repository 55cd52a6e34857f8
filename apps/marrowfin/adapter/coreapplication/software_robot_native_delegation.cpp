#include <memory>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
using veskcore::adapter::NativeResourceDelegation;
using veskcore::adapter::NativeResourceLocator;

namespace {

// A deep copy through the JSON text, so that a failed binding leaves the dispatch as sent.
base::Result<json::Object> copyArguments(const json::Object& args) {
  auto text = json::Write(args);
  if (!text) return base::Fail(text.error());
  auto back = json::Read(*text);
  if (!back) return base::Fail(back.error());
  return std::move(back->AsObject());
}

}  // namespace

base::Result<veskcore::applicationruntime::ReleaseFn> Service::BindNativeRun(
    const base::Context& ctx, const std::string& application_id, const std::string& adapter_id,
    const std::string& tool_name, veskcore::tool::ToolDispatch& d) {
  const veskcore::applicationruntime::ReleaseFn nothing = [] {};
  if (d.tool_name != "software_robot_execute") return nothing;
  if (application_id != kApplicationID) return base::Fail(kErrNativeApplicationMismatch);
  if (!softwareRobotDefinitions) return base::Fail(kErrDefinitionNotReady);
  const json::Object no_args;
  const json::Object& sent = d.arguments ? *d.arguments : no_args;
  // Copied: the dispatch's arguments are replaced below.
  const auto* ref_value = sent.FindString("definition_ref");
  const std::string ref_text = ref_value ? *ref_value : std::string();
  auto ref = parseSoftwareRobotDefinitionRef(ref_text);
  if (!ref) return base::Fail(ref.error());
  auto envelope = softwareRobotDefinitions->Get(d.enterprise_code, d.user_id, ref->robot_id, ref->version);
  if (!envelope) return base::Fail(envelope.error());
  const auto& def = envelope->definition;
  if (def.application_binding.platform != "windows") return base::Fail(kErrWebRunGrantNotConnected);
  auto copy = copyArguments(sent);
  if (!copy) return base::Fail(copy.error());
  auto* params = copy->Find("parameters");
  if (!params || !params->IsObject()) return base::Fail(kErrRunParametersRequired);
  for (const auto key :
       {"authorization_receipt", "native_window", "expected_process_id", "authorized_actions"}) {
    params->AsObject().Erase(key);
  }
  const auto* sent_grant = params->AsObject().FindString("execution_grant_id");
  const std::string grant_id = sent_grant ? base::TrimSpace(*sent_grant) : std::string();
  if (auto st = bindSoftwareRobotRunGrant(*copy, d.enterprise_code, d.user_id, d.idempotency_key); !st) {
    return base::Fail(st.error());
  }
  softwareRobotRunGrant grant;
  {
    std::lock_guard lock(softwareRobotRunGrantMu);
    const auto it = softwareRobotRunGrants.find(grant_id);
    if (it == softwareRobotRunGrants.end()) return base::Fail(kErrRunGrantInvalid);
    grant = it->second;
  }
  json::Object& bound = copy->Find("parameters")->AsObject();
  const auto* op_text = bound.FindString("operation_id");
  const std::string operation_id = op_text ? *op_text : std::string();

  std::set<std::string> invoke_elements;
  const auto transitions = def.transitions.value_or(std::vector<software_robot::Transition>{});
  for (const auto& op : def.operations.value_or(std::vector<software_robot::Operation>{})) {
    if (op.operation_id != operation_id) continue;
    for (const auto& step : op.steps.value_or(std::vector<software_robot::Step>{})) {
      for (const auto& t : transitions) {
        if (t.transition_id != step.transition_ref || t.action.type != "invoke") continue;
        const bool high = t.risk.level == "high" || t.risk.level == "critical";
        if (!high || (!t.risk.confirmation_action.empty() && grant.AllowScopedCommit)) {
          invoke_elements.insert(t.action.target_element_ref);
        }
      }
    }
  }
  std::vector<NativeResourceLocator> locators, invoke_locators;
  for (const auto& el : def.elements.value_or(std::vector<software_robot::Element>{})) {
    for (const auto& loc : el.locators.value_or(std::vector<software_robot::Locator>{})) {
      if (loc.type != "uia" && loc.type != "windows_uia") continue;
      NativeResourceLocator parsed;
      if (!json::FromValue(json::Value(loc.properties), parsed)) return base::Fail(kErrNativeLocatorInvalid);
      if (parsed.empty()) continue;
      locators.push_back(parsed);
      if (invoke_elements.contains(el.element_id)) invoke_locators.push_back(parsed);
    }
  }
  NativeResourceDelegation delegation;
  delegation.ApplicationID = application_id;
  delegation.AdapterID = adapter_id;
  delegation.ToolName = tool_name;
  delegation.RunID = d.idempotency_key;
  delegation.GrantRef = grant.GrantID;
  delegation.AuthorizationReceipt = grant.AuthorizationReceipt;
  delegation.Scope = {grant.NativeWindow, grant.ExpectedProcessID};
  delegation.Operations = {"observe", "resolve", "verify_element_exists"};
  if (!invoke_locators.empty()) delegation.Operations.push_back("invoke");
  delegation.Locators = locators;
  delegation.OperationLocators =
      std::map<std::string, std::vector<NativeResourceLocator>>{{"invoke", invoke_locators}};
  delegation.ExpiresAt = grant.ExpiresAt;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    const auto by_context = now().UTC().Add(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (by_context.Before(delegation.ExpiresAt)) delegation.ExpiresAt = by_context;
  }
  if (!host.RegisterNativeResourceDelegation) return base::Fail("native_resource_delegation_unavailable");
  auto delegation_ref = host.RegisterNativeResourceDelegation(delegation);
  if (!delegation_ref) return base::Fail(delegation_ref.error());
  auto revoke = host.RevokeNativeResourceDelegation;
  const std::string ref_copy = *delegation_ref;
  auto on_done = std::make_shared<base::Context::Registration>(ctx.OnDone([revoke, ref_copy] {
    if (revoke) revoke(ref_copy);
  }));
  const auto release = [on_done, revoke, ref_copy] {
    on_done->Reset();
    if (revoke) revoke(ref_copy);
  };
  auto definition_json = json::ToValue(def);
  if (!definition_json) {
    release();
    return base::Fail(definition_json.error());
  }
  bound.Erase("authorization_receipt");
  bound.Erase("execution_grant_id");
  d.arguments = std::move(*copy);
  json::Object view;
  view.Set("schema", std::string(kDelegationViewSchema));
  view.Set("delegation_ref", *delegation_ref);
  view.Set("run_id", d.idempotency_key);
  view.Set("application_id", delegation.ApplicationID);
  view.Set("adapter_id", delegation.AdapterID);
  view.Set("tool_name", delegation.ToolName);
  view.Set("native_window", grant.NativeWindow);
  view.Set("expected_process_id", grant.ExpectedProcessID);
  json::Array ops;
  for (const auto& op : delegation.Operations) ops.push_back(op);
  view.Set("operations", std::move(ops));
  view.Set("expires_at", delegation.ExpiresAt.FormatRFC3339Nano().value_or(""));
  view.Set("definition_ref", ref_text);
  view.Set("operation_id", operation_id);
  view.Set("definition", std::move(*definition_json));
  d.invocation_policy.Set("native_resource_delegation", std::move(view));
  return veskcore::applicationruntime::ReleaseFn(release);
}

}  // namespace apps::marrowfin::adapter::coreapplication
