// Answers to a step's confirmation request and UI actions on a step (0x402D00C9).
#include <json/reader.h>

#include <utility>

#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::workflow {

void CWorkflowEngineModule::HandleStepAuthorization(const xmbs::XMBS_CTpdu& msg) {
  xmbs::XMBS_CTstring raw;
  const std::string text = msg.GetString(kKeyPayload, &raw) == 0 ? std::string(raw.c_str()) : std::string();
  uint32_t word = 0;
  if (msg.GetUInt(kKeyConnection, &word) != 0) word = 0;
  Json::Reader reader;
  Json::Value answer;
  if (!xmbs::ParseJsonDocument(reader, text, answer, false) || !answer.isObject()) {
    Log("[Workflow] authorize parse failed\n");
    return;
  }
  // The token the shell authorised the step with, at the top and among the injected values:
  // masked in every log and shell answer from here on (a step's output may echo it).
  xmbs::RememberSecret(GetStringField(answer, "auth_token", ""));
  if (const Json::Value& given = std::as_const(answer)["injected_parameters"]; given.isObject())
    xmbs::RememberSecret(GetStringField(given, "auth_token", ""));
  const std::string session_id = GetStringField(answer, "session_id", ""),
                    wf_id = GetStringField(answer, "wf_id", ""),
                    step_id = GetStringField(answer, "step_id", ""),
                    action = GetStringField(answer, "action", "");
  if (session_id.empty() && wf_id.empty()) {
    Log("[Workflow] authorize missing session/workflow\n");
    return;
  }
  if (step_id.empty()) {
    Log("[Workflow] authorize missing session/step\n");
    return;
  }
  RuntimePtr runtime = session_id.empty() ? nullptr : FindRuntime(session_id);
  if (!runtime && !wf_id.empty()) runtime = FindRuntime(wf_id);
  if (!runtime) return;
  auto refuse = [&](const char* why) {
    Log("[Workflow] authorize refused step=%s reason=%s\n", step_id.c_str(), why);
  };

  if (action == "approve" || action == "reject") {
    bool granted = false;
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      const auto it = runtime->tasks.find(step_id);
      if (it == runtime->tasks.end()) return;
      TaskState& step = it->second;
      // An answer grants only the confirmation it answers: a waiting step, from the
      // connection the request was last sent to, with its confirm_id when it names one.
      if (step.status != "waiting_confirmation") return refuse("not_waiting");
      if (word == 0 || word != step.confirm_connection) return refuse("connection");
      const Json::Value* id = answer.find("confirm_id", "confirm_id" + 10);
      if (id != nullptr && GetStringField(answer, "confirm_id", "") != step.confirm_id)
        return refuse("confirm_id");
      granted = answer.isMember("approved") ? Truthy(answer["approved"]) : action == "approve";
      step.auth_granted = granted;
      step.auth_token = GetStringField(answer, "auth_token", "");
    }
    if (word != 0) {
      runtime->socket_pid = static_cast<int32_t>(word >> 16);
      runtime->socket_cid = static_cast<int32_t>(word & 0xFFFF);
    }
    if (!granted) return ApplyFailurePolicy(runtime, step_id, "user rejected authorization");
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      runtime->tasks[step_id].status = "queued";  // RunStep takes up a queued step
    }
    SendWorkflowEvent(runtime, "task_authorized", answer);
    SaveWorkflowRuntime(runtime);
    StartStepThread(runtime, step_id);
    return;
  }

  const Json::Value injected = IsObjectOrNull(answer["injected_parameters"]) ? answer["injected_parameters"]
                                                                             : Json::Value(Json::objectValue);
  std::string skill;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end()) return;
    TaskState& step = it->second;
    // A second action while the step still runs would start it twice.
    if (step.status == "queued" || step.status == "running" || step.status == "waiting_for_cloud")
      return refuse("step_busy");
    // Re-queued, a waiting step would ask again where this came from, with the values it
    // brought: only the shell the confirmation went to may act on it.
    if (step.status == "waiting_confirmation" && (word == 0 || word != step.confirm_connection))
      return refuse("connection");
    Json::Value merged =
        step.resolved_parameters.isObject() ? step.resolved_parameters : Json::Value(Json::objectValue);
    MergeMissingMembers(merged, step.task.parameters);
    if (step.output.isObject()) {
      MergeMembers(merged, step.output);
      if (step.output["data"].isObject()) {
        MergeMembers(merged, step.output["data"]);
        merged["data"] = step.output["data"];
      }
      for (const char* name : {"meta_ui", "message", "error_code"})
        if (step.output.isMember(name)) merged[name] = step.output[name];
    }
    MergeMembers(merged, injected);
    merged["action"] = action;
    step.pending_ui_action = action;
    step.pending_ui_parameters = injected;
    step.task.parameters = merged;
    step.resolved_parameters = merged;
    step.status = "queued";
    step.error_message.clear();
    step.state_updated_at_ms = SteadyNow();
    if (action == "save_event_automation" || action == "save_scene" || action == "execute_control_command")
      step.task.skill_name = action;
    skill = step.task.skill_name;
  }
  if (word != 0) {
    runtime->socket_pid = static_cast<int32_t>(word >> 16);
    runtime->socket_cid = static_cast<int32_t>(word & 0xFFFF);
  }
  Json::Value payload(Json::objectValue);
  payload["step_id"] = step_id;
  payload["action"] = action;
  payload["skill_name"] = skill;
  if (injected.isObject() && !injected.empty()) payload["injected_parameters"] = injected;
  SendWorkflowEvent(runtime, "task_ui_action_received", payload);
  SaveWorkflowRuntime(runtime);
  StartStepThread(runtime, step_id);
}

}  // namespace legacy::workflow
