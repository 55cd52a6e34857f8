// Failed steps: the text the user reads, the step's own policy (abort, ignore and
// continue, compensate then abort), and the cancel of a whole workflow or, when no run
// matches, of a scheduled job.
#include <json/reader.h>

#include <optional>

#include "legacy/skills/local_skill.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/skills/skill_security.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/pdu.h"

namespace legacy::workflow {

namespace {

bool HasPolicyAuditLog(const Json::Value& audit) {
  return !audit.isNull() && !(audit.isArray() && audit.empty());
}

bool IsOpenStepStatus(const std::string& s) { return !s.empty() && !IsTerminalStatus(s); }

}  // namespace

std::string UserFacingErrorText(const std::string& reason) {
  if (reason.empty()) return "Execution failed, please try again later.";
  if (reason == "weather_date_invalid")
    return "Weather date parse failed. Please use today, tomorrow, or an exact date.";
  if (reason == "cloud_request_failed")
    return "Cloud service is temporarily unavailable. Please try again later.";
  if (reason == "cloud callback timeout") return "Cloud response timed out. Please try again later.";
  if (reason == "cloud_task_failed") return "Cloud task execution failed. Please try again later.";
  if (reason == "process_timeout") return "Skill execution timed out. Please try again later.";
  return reason;
}

void CWorkflowEngineModule::ApplyFailurePolicy(const RuntimePtr& runtime, const std::string& step_id,
                                               const std::string& reason) {
  if (!runtime) return;
  const std::string text = UserFacingErrorText(reason);
  Json::Value audit;
  std::string policy;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end() || IsTerminalStatus(it->second.status)) return;
    TaskState& step = it->second;
    step.status = "failed";
    step.output = Json::Value();
    step.error_message = text;
    step.pending_ui_action.clear();
    step.pending_ui_parameters = Json::Value();
    step.state_updated_at_ms = SteadyNow();
    audit = step.audit_log;
    policy = step.task.on_fail_strategy.empty() ? "abort" : step.task.on_fail_strategy;
    ++runtime->unannounced;
  }
  SaveWorkflowRuntime(runtime);
  Json::Value payload(Json::objectValue);
  payload["step_id"] = step_id;
  payload["status"] = "failed";
  payload["error"] = text;
  if (HasPolicyAuditLog(audit)) payload["audit_log"] = audit;
  SendWorkflowEvent(runtime, "task_failed", payload);
  Announced(runtime);

  if (policy == "ignore_and_continue") {
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      for (const std::string& dependent : runtime->dependents[step_id])
        --runtime->remaining_dependencies[dependent];
    }
    QueueReadySteps(runtime);
  } else {
    if (policy == "compensate_and_abort") RunStepCompensation(runtime, step_id, text);
    CancelDependentSteps(runtime, step_id, text);
  }
  FinishWorkflowIfDone(runtime);
}

void CWorkflowEngineModule::RunStepCompensation(const RuntimePtr& runtime, const std::string& step_id,
                                                const std::string& text) {
  TaskDefinition task;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end() || !IsObjectOrNull(it->second.task.compensation)) return;
    task = it->second.task;
  }
  const Json::Value& comp = task.compensation;
  const std::string skill = GetStringField(comp, "skill_name", "");
  const std::string node = GetStringField(comp, "execution_node", "localhost");
  const Json::Value params = GetMemberOr(comp, "parameters", Json::Value(Json::objectValue));
  int32_t timeout = task.timeout_seconds < 1 ? kDefaultStepTimeoutSeconds : task.timeout_seconds;
  if (comp.isObject()) (void)ReadInt32(comp["timeout_seconds"], timeout);

  Json::Value running(Json::objectValue);
  running["step_id"] = step_id;
  running["status"] = "running";
  running["reason"] = text;
  running["compensation_skill"] = skill;
  SendWorkflowEvent(runtime, "task_compensation_running", running);

  std::string error;
  Json::Value output;
  if (node == "localhost") {
    skills::SkillSecurityRequest gate;
    if (!skills::SkillSecurity::CheckSkillAllowed(skill, gate, TraceLog(), error, config_.root)) {
      if (error.empty()) error = "unsupported_compensation_execution_node";
    } else {
      skills::LocalSkillOptions options;
      options.root = config_.root;
      options.entry = gate.entry;
      options.cancel = skill_stop_;
      Json::Value answer;
      (void)skills::LocalSkill(answer, runtime->session_id, step_id + "_compensation",
                               runtime->definition.workflow_id, skill, params, runtime->workspace_dir,
                               kTempDir, true, timeout, gate.sandbox_level, gate.allowed_roots,
                               gate.allowed_domains, gate.block_private_ip, TraceLog(), error, options);
      output = answer.isObject() && answer.isMember("execution_result") ? answer["execution_result"] : answer;
    }
  } else {
    error = "unsupported_compensation_execution_node";
  }
  Json::Value done(Json::objectValue);
  done["step_id"] = step_id;
  done["compensation_skill"] = skill;
  if (!error.empty()) {
    done["status"] = "failed";
    done["error"] = error;
    SendWorkflowEvent(runtime, "task_compensation_failed", done);
  } else {
    done["status"] = "success";
    done["output"] = output;
    SendWorkflowEvent(runtime, "task_compensation_success", done);
  }
}

void CWorkflowEngineModule::HandleWorkflowControl(const xmbs::XMBS_CTpdu& msg) {
  xmbs::XMBS_CTstring raw;
  const std::string text = msg.GetString(kKeyPayload, &raw) == 0 ? std::string(raw.c_str()) : std::string();
  Json::Reader reader;
  Json::Value root;
  if (!xmbs::ParseJsonDocument(reader, text, root, false) || !root.isObject()) return;
  const std::string wf_id = GetStringField(root, "wf_id", ""),
                    session_id = GetStringField(root, "session_id", ""),
                    job_id = GetStringField(root, "job_id", ""), action = GetStringField(root, "action", "");
  if (action == "upsert") return HandleScheduleUpsert(root);
  if (wf_id.empty()) return;
  std::vector<std::string> aliases{wf_id};
  if (!session_id.empty() && session_id != wf_id) aliases.push_back(session_id);
  if (!job_id.empty() && job_id != wf_id && job_id != session_id) aliases.push_back(job_id);
  if (action == "enable" || action == "disable" || action == "delete")
    return ApplyCronControl(action, wf_id, aliases);
  RuntimePtr runtime;
  for (const std::string& alias : aliases)
    if ((runtime = FindRuntime(alias))) break;
  if (action != "cancel") return;
  std::string reason = GetStringField(root, "reason", "");
  if (reason.empty()) reason = "user_manual_stop";
  if (runtime) {
    runtime->stop_requested.exchange(true);
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      const int64_t now = SteadyNow();
      for (auto& [id, step] : runtime->tasks) {
        if (!IsOpenStepStatus(step.status)) continue;
        step.status = "cancelled";
        step.error_message = reason;
        step.state_updated_at_ms = now;
      }
    }
    Json::Value payload(Json::objectValue);
    payload["wf_id"] = runtime->definition.workflow_id;
    payload["status"] = "cancelled";
    payload["reason"] = reason;
    SendWorkflowEvent(runtime, "workflow_cancelled", payload);
    SaveWorkflowRuntime(runtime);
    FinishWorkflowIfDone(runtime);
    return;
  }
  std::optional<CronJob> removed;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    for (auto it = cron_jobs_.begin(); it != cron_jobs_.end(); ++it)
      if (CronJobMatchesAlias(aliases, it->second)) {
        removed = std::move(it->second);
        cron_jobs_.erase(it);
        break;
      }
  }
  if (!removed) return;
  DeleteCronJobFile(removed->job_id);
  Json::Value payload(Json::objectValue);
  payload["job_id"] = removed->job_id;
  payload["workflow_id"] = removed->definition.workflow_id;
  payload["status"] = "deleted";
  payload["reason"] = reason;
  SendTimerEvent(*removed, "cron_job_deleted", payload);
  Log("[WorkflowCron] cancel deleted job=%s aliases=%s\n", removed->job_id.c_str(),
      JsonToSingleLine(root).c_str());
}

}  // namespace legacy::workflow
