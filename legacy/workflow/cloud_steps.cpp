// Steps that run in the cloud: the dispatch to the HTTP client (359), its notice, the
// result the MQTT session (360) forwards, and the final callback of a finished run.
// Notices and results come from outside the host, so each is applied only to a cloud
// step in the state that expects it.
#include <json/reader.h>

#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::workflow {

namespace {

constexpr uint32_t kKeyCloudText = 0x5A0059;
constexpr const char* kCloudNode = "vesk_cloud";

bool ReadObject(const xmbs::XMBS_CTpdu& msg, Json::Value& root) {
  xmbs::XMBS_CTstring raw;
  const std::string text = msg.GetString(kKeyPayload, &raw) == 0 ? std::string(raw.c_str()) : std::string();
  Json::Reader reader;
  return xmbs::ParseJsonDocument(reader, text, root, false) && root.isObject();
}

bool HasAuditLog(const Json::Value& audit) { return !audit.isNull() && !(audit.isArray() && audit.empty()); }

}  // namespace

CWorkflowEngineModule::RuntimePtr CWorkflowEngineModule::FindCloudRuntime(const std::string& trace_id,
                                                                          const std::string& workflow_id,
                                                                          const std::string& step_id) const {
  if (step_id.empty() || (trace_id.empty() && workflow_id.empty())) return nullptr;
  RuntimePtr runtime = FindRuntime(trace_id);
  return runtime ? runtime : FindRuntime(workflow_id);
}

bool CWorkflowEngineModule::DispatchCloudStep(const RuntimePtr& runtime, const TaskState& step,
                                              std::string& error) {
  const WorkflowDefinition& d = runtime->definition;
  std::string gateway = d.sys_meta.target_gateway_id;
  if (gateway.empty()) gateway = GetGatewayId();
  if (gateway.empty()) {
    error = "workflow_gateway_id_required";
    return false;
  }
  Json::Value m(Json::objectValue);
  m["request_type"] = "workflow_task_execute";
  m["gateway_id"] = gateway;
  m["trace_id"] = d.sys_meta.trace_id;
  m["workflow_id"] = d.workflow_id;
  Json::Value& task = m["task"];
  task["step_id"] = step.task.step_id;
  task["skill_domain"] = step.task.skill_domain;
  task["skill_name"] = step.task.skill_name;
  task["parameters"] = step.resolved_parameters;
  {
    // The wait for the notice is timed from here (a dispatch never acknowledged ends too).
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step.task.step_id);
    if (it != runtime->tasks.end() && it->second.status == "running") {
      it->second.state_updated_at_ms = SteadyNow();
      it->second.resolved_parameters = step.resolved_parameters;
    }
  }
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = kMsgCloudExecute;
  pdu.sender = ModuleId();
  pdu.receiver = xmbs::kModuleIdHttpClient;
  pdu.SetString(kKeyCloudText, xmbs::JsonToCompactText(m).c_str());
  (void)PostMessage(pdu);
  Json::Value payload(Json::objectValue);
  payload["step_id"] = step.task.step_id;
  payload["status"] = "cloud_dispatching";
  payload["execution_node"] = step.task.execution_node;
  SendWorkflowEvent(runtime, "task_cloud_dispatching", payload);
  SaveWorkflowRuntime(runtime);
  error.clear();
  return true;
}

void CWorkflowEngineModule::HandleCloudStepNotice(const xmbs::XMBS_CTpdu& msg) {
  Json::Value root;
  if (!ReadObject(msg, root)) return;
  const std::string trace_id = GetStringField(root, "trace_id", ""),
                    workflow_id = GetStringField(root, "workflow_id", ""),
                    step_id = GetStringField(root, "step_id", ""),
                    status = GetStringField(root, "status", ""),
                    message = GetStringField(root, "message", kErrCloudRequestFailed);
  RuntimePtr runtime = FindCloudRuntime(trace_id, workflow_id, step_id);
  if (!runtime) return;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end()) return;
    TaskState& step = it->second;
    // Only a dispatched cloud step waits for a notice: one for any other step would
    // revive a cancelled step or end a local one.
    if (step.task.execution_node != kCloudNode || step.status != "running") {
      Log("[Workflow] cloud notice dropped step=%s state=%s status=%s\n", step_id.c_str(),
          step.status.c_str(), status.c_str());
      return;
    }
    if (status == "accepted") {
      step.status = "waiting_for_cloud";
      step.error_message.clear();
      step.state_updated_at_ms = SteadyNow();
    }
  }
  if (status != "accepted")
    return ApplyFailurePolicy(runtime, step_id, message.empty() ? kErrCloudRequestFailed : message);
  SaveWorkflowRuntime(runtime);
  Json::Value payload(Json::objectValue);
  payload["step_id"] = step_id;
  payload["status"] = "waiting_for_cloud";
  payload["detail"] = message;
  SendWorkflowEvent(runtime, "task_waiting_for_cloud", payload);
}

void CWorkflowEngineModule::HandleCloudStepResult(const xmbs::XMBS_CTpdu& msg) {
  Json::Value root;
  if (!ReadObject(msg, root)) return;
  const Json::Value& payload = root["payload"];
  const std::string trace_id = GetStringField(root["sys_meta"], "trace_id", ""),
                    workflow_id = GetStringField(payload, "workflow_id", ""),
                    step_id = GetStringField(payload, "step_id", ""),
                    status = GetStringField(payload, "status", "");
  RuntimePtr runtime = FindCloudRuntime(trace_id, workflow_id, step_id);
  if (!runtime) return;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end()) return;
    TaskState& step = it->second;
    // A result is the cloud's answer to its own step: nothing else may be ended or
    // given an audit trail by whoever can publish on the cloud topics.
    if (step.task.execution_node != kCloudNode ||
        (step.status != "running" && step.status != "waiting_for_cloud")) {
      Log("[Workflow] cloud result dropped step=%s state=%s status=%s\n", step_id.c_str(),
          step.status.c_str(), status.c_str());
      return;
    }
    if (payload.isObject() && payload.isMember("audit_log")) step.audit_log = payload["audit_log"];
  }
  if (status == "success") {
    const Json::Value output =
        payload.isMember("execution_result") ? payload["execution_result"] : Json::Value(Json::objectValue);
    return CompleteStep(runtime, step_id, output);
  }
  std::string error = GetStringField(payload, "error_message", "");
  if (error.empty()) error = GetStringField(payload, "message", "cloud_task_failed");
  ApplyFailurePolicy(runtime, step_id, UserFacingErrorText(error));
}

void CWorkflowEngineModule::SendFinalCallback(const RuntimePtr& runtime, const std::string& status,
                                              const std::string& failed_step_id, const std::string& reason) {
  const WorkflowDefinition& d = runtime->definition;
  Json::Value m(Json::objectValue);
  m["trace_id"] = d.sys_meta.trace_id;
  m["workflow_id"] = d.workflow_id;
  m["gateway_id"] = d.sys_meta.target_gateway_id;
  m["status"] = status;
  m["failed_step_id"] = failed_step_id;
  m["reason"] = reason;
  Json::Value tasks(Json::arrayValue);
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    for (const auto& [id, step] : runtime->tasks) {
      Json::Value t(Json::objectValue);
      t["step_id"] = id;
      t["status"] = step.status;
      t["error_message"] = step.error_message;
      if (HasAuditLog(step.audit_log)) t["audit_log"] = step.audit_log;
      tasks.append(t);
    }
  }
  m["tasks"] = tasks;
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = kMsgFinalCallback;
  pdu.sender = ModuleId();
  pdu.receiver = xmbs::kModuleIdHttpClient;
  pdu.SetString(kKeyCloudText, xmbs::JsonToCompactText(m).c_str());
  (void)PostMessage(pdu);
}

}  // namespace legacy::workflow
