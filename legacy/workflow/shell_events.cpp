// What the desktop shell sees of the engine: every message leaves through
// post_shell_json as a SkillUIRender (0x402D00C3) to the shell channel (365).
#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::workflow {

namespace {

ShellTarget TargetOf(const WorkflowRuntime& r) {
  return {r.session_id, r.definition.workflow_id, r.socket_pid.load(), r.socket_cid.load()};
}

ShellTarget TargetOf(const CronJob& job) {
  return {job.job_id, job.definition.workflow_id, job.socket_pid, job.socket_cid};
}

// session_id, wf_id, trace_id, workflow_id of a runtime's messages.
void AddRuntimeIds(Json::Value& m, const WorkflowRuntime& r) {
  m["session_id"] = r.session_id;
  m["wf_id"] = r.definition.workflow_id;
  m["trace_id"] = r.definition.sys_meta.trace_id;
  m["workflow_id"] = r.definition.workflow_id;
}

Json::Value TriggerObject(const WorkflowTrigger& t) {
  Json::Value v(Json::objectValue);
  v["trigger_type"] = t.trigger_type;
  v["trigger_rule"] = t.trigger_rule;
  v["timezone"] = t.timezone;
  v["is_active"] = t.is_active;
  return v;
}

Json::Value InteractionObject(const Interaction& i) {
  Json::Value v(Json::objectValue);
  v["text_reply"] = i.text_reply;
  v["tts_audio_url"] = i.tts_audio_url;
  v["emotion_tag"] = i.emotion_tag;
  return v;
}

Json::Value ShellUiObject(const ShellUi& s) {
  Json::Value v(Json::objectValue);
  v["render_type"] = s.render_type;
  v["layout_template"] = s.layout_template;
  v["data_binding"] = s.data_binding;
  return v;
}

bool HasAudit(const Json::Value& audit) { return !audit.isNull() && !(audit.isArray() && audit.empty()); }

}  // namespace

Json::Value BuildLifecycleEnvelope(const std::string& request_id, const std::string& trace_id,
                                   const std::string& lifecycle, const std::string& behavior, int32_t code,
                                   const std::string& message, const Json::Value& payload) {
  Json::Value out;
  xmbs::BuildReplyEnvelope(request_id, trace_id, lifecycle, behavior, code, message, payload, out);
  return out;
}

std::string OverallStatus(const WorkflowRuntime& runtime) {
  std::lock_guard<std::recursive_mutex> lock(runtime.mutex);
  std::string status = "success";
  for (const auto& [id, step] : runtime.tasks) {
    const std::string& s = step.status;
    if (s == "failed")
      status = "failed";
    else if (s == "cancelled") {
      if (status != "failed") status = "cancelled";
    } else if (s == "pending" || s == "queued" || s == "running" || s == "waiting_confirmation" ||
               s == "waiting_for_cloud")
      status = "running";
  }
  return status;
}

std::string WorkflowTitle(const WorkflowDefinition& d) {
  std::string t = GetStringField(d.shell_ui.data_binding, "title", "");
  if (t.empty()) t = d.interaction.text_reply;
  if (t.empty()) t = d.workflow_id;
  if (t.empty()) t = d.sys_meta.trace_id;
  return t;
}

std::string WorkflowSubtitle(const WorkflowDefinition& d) {
  const WorkflowTrigger& t = d.workflow_trigger;
  if (t.trigger_type == "cron" && !t.trigger_rule.empty())
    return "Cron: " + t.trigger_rule + (t.timezone.empty() ? "" : " (" + t.timezone + ")");
  return !d.interaction.text_reply.empty() ? d.interaction.text_reply : d.sys_meta.intent_domain;
}

void AddDisplayFields(Json::Value& message, const WorkflowDefinition& d) {
  if (!IsObjectOrNull(message)) return;
  const std::string title = WorkflowTitle(d), subtitle = WorkflowSubtitle(d);
  message["display_name"] = title;
  message["title"] = title;
  if (!subtitle.empty()) message["subtitle"] = subtitle;
}

void CWorkflowEngineModule::post_shell_json(const ShellTarget& target, const Json::Value& message,
                                            uint32_t frame_type) {
  if (!IsObjectOrNull(message)) return;
  Json::Value m = message.isNull() ? Json::Value(Json::objectValue) : message;
  // Step outputs and cloud results may echo a secret the runtime holds (a token the
  // shell gave, an INI value a skill read): the shell and the log see none.
  skills::MaskKnownSecretsInJson(m);
  if (!m.isMember("socket_pid")) m["socket_pid"] = target.socket_pid;
  if (!m.isMember("socket_cid")) m["socket_cid"] = target.socket_cid;
  if (target.socket_pid <= 0) {
    Log("[Workflow] shell event buffered/no-session type=0x%02X session=%s\n", frame_type,
        target.session_id.c_str());
    return;
  }
  const std::string text = xmbs::JsonToCompactText(m);
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = kMsgSkillUiRender;
  pdu.sender = ModuleId();
  pdu.receiver = xmbs::kModuleIdSocket;
  pdu.SetString(kKeyPayload, text.c_str());
  pdu.SetInt(kKeyShellPid, target.socket_pid);
  pdu.SetUInt(kKeyFrameType, frame_type);
  pdu.SetUInt(kKeyConnection, (static_cast<uint32_t>(target.socket_pid) << 16) |
                                  (static_cast<uint32_t>(target.socket_cid) & 0xFFFF));
  Log("[Workflow] post_shell_json type=0x%02X pid=%d cid=%d session=%s workflow=%s payload=[%s]\n",
      frame_type, target.socket_pid, target.socket_cid, target.session_id.c_str(), target.workflow_id.c_str(),
      xmbs::MaskJsonSecrets(JsonToSingleLine(m)).c_str());
  (void)PostMessage(pdu);
}

void CWorkflowEngineModule::post_shell_json(const RuntimePtr& runtime, const Json::Value& message,
                                            uint32_t frame_type) {
  if (runtime) post_shell_json(TargetOf(*runtime), message, frame_type);
}

void CWorkflowEngineModule::SendWorkflowEvent(const RuntimePtr& runtime, const std::string& event,
                                              const Json::Value& payload) {
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_event";
  m["event"] = event;
  AddRuntimeIds(m, *runtime);
  m["payload"] = payload;
  AddDisplayFields(m, runtime->definition);
  post_shell_json(runtime, m, kFrameEvent);
}

void CWorkflowEngineModule::SendTimerEvent(const CronJob& job, const std::string& event,
                                           const Json::Value& payload) {
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_timer_event";
  m["event"] = event;
  m["job_id"] = job.job_id;
  m["wf_id"] = job.definition.workflow_id;
  m["workflow_id"] = job.definition.workflow_id;
  m["payload"] = payload;
  AddDisplayFields(m, job.definition);
  post_shell_json(TargetOf(job), m, kFrameEvent);
}

void CWorkflowEngineModule::SendWorkflowSync(const RuntimePtr& runtime) {
  const WorkflowRuntime& r = *runtime;
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_sync";
  AddRuntimeIds(m, r);
  if (!r.source_job_id.empty()) m["job_id"] = r.source_job_id;
  m["interaction"] = InteractionObject(r.definition.interaction);
  m["shell_ui"] = ShellUiObject(r.definition.shell_ui);
  m["workflow_trigger"] = TriggerObject(r.definition.workflow_trigger);
  Json::Value tasks(Json::arrayValue);
  for (const TaskDefinition& t : r.definition.tasks) {
    Json::Value task(Json::objectValue);
    task["step_id"] = t.step_id;
    task["skill_name"] = t.skill_name;
    task["execution_node"] = t.execution_node;
    task["requires_user_confirmation"] = t.requires_user_confirmation;
    tasks.append(task);
  }
  m["tasks"] = tasks;
  AddDisplayFields(m, r.definition);
  post_shell_json(runtime, m, kFrameSnapshot);
}

void CWorkflowEngineModule::SendWorkflowConfirm(const RuntimePtr& runtime, const TaskState& step,
                                                bool may_move) {
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_confirm";
  AddRuntimeIds(m, *runtime);
  m["step_id"] = step.task.step_id;
  m["skill_name"] = step.task.skill_name;
  m["request_type"] = "auth_confirm";
  m["prompt_msg"] = "task requires user confirmation";
  m["parameters"] = step.task.parameters;
  const int32_t pid = runtime->socket_pid.load(), cid = runtime->socket_cid.load();
  const uint32_t target =
      pid > 0 ? (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF) : 0;
  {
    // The answer must come from where the request went: another shell that binds while
    // that one is open is shown the step, not the id in force.
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step.task.step_id);
    if (it != runtime->tasks.end()) {
      uint32_t& bound = it->second.confirm_connection;
      if (may_move && bound != target && (bound == 0 || !xmbs::ShellConnectionOpen(bound))) bound = target;
      if (bound != 0 && bound == target) m["confirm_id"] = it->second.confirm_id;
    }
  }
  AddDisplayFields(m, runtime->definition);
  post_shell_json(ShellTarget{runtime->session_id, runtime->definition.workflow_id, pid, cid}, m,
                  kFrameConfirm);
}

void CWorkflowEngineModule::SendTimerSnapshot(const CronJob& job) {
  const WorkflowTrigger& t = job.definition.workflow_trigger;
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_timer_snapshot";
  m["job_id"] = job.job_id;
  m["wf_id"] = job.definition.workflow_id;
  m["workflow_id"] = job.definition.workflow_id;
  m["trigger_type"] = t.trigger_type;
  m["trigger_rule"] = t.trigger_rule;
  m["timezone"] = t.timezone;
  m["is_active"] = job.is_active;
  m["created_at_ms"] = Time64Text(job.created_at_ms);
  m["updated_at_ms"] = Time64Text(job.updated_at_ms);
  m["last_run_status"] = job.last_run_status;
  m["last_runtime_session_id"] = job.last_runtime_session_id;
  m["last_trace_id"] = job.last_trace_id;
  m["last_error_message"] = job.last_error_message;
  m["last_run_started_ms"] = Time64Text(job.last_run_started_ms);
  m["last_run_finished_ms"] = Time64Text(job.last_run_finished_ms);
  Json::Value tasks(Json::arrayValue);
  for (const TaskDefinition& task : job.definition.tasks) {
    Json::Value v(Json::objectValue);
    v["step_id"] = task.step_id;
    v["skill_name"] = task.skill_name;
    v["execution_node"] = task.execution_node;
    tasks.append(v);
  }
  m["tasks"] = tasks;
  AddDisplayFields(m, job.definition);
  post_shell_json(TargetOf(job), m, kFrameSnapshot);
}

Json::Value CWorkflowEngineModule::BuildWorkflowSnapshot(const RuntimePtr& runtime) {
  const WorkflowRuntime& r = *runtime;
  Json::Value m(Json::objectValue);
  m["cmd"] = "workflow_snapshot";
  AddRuntimeIds(m, r);
  m["workspace_dir"] = r.workspace_dir;
  if (!r.source_job_id.empty()) m["job_id"] = r.source_job_id;
  m["workflow_trigger"] = TriggerObject(r.definition.workflow_trigger);
  m["interaction"] = InteractionObject(r.definition.interaction);
  m["shell_ui"] = ShellUiObject(r.definition.shell_ui);
  m["status"] = OverallStatus(r);
  Json::Value tasks(Json::arrayValue);
  {
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (const auto& [id, step] : r.tasks) {
      Json::Value t(Json::objectValue);
      t["step_id"] = id;
      t["skill_name"] = step.task.skill_name;
      t["execution_node"] = step.task.execution_node;
      t["status"] = step.status;
      t["requires_user_confirmation"] = step.task.requires_user_confirmation;
      if (!step.error_message.empty()) t["error_message"] = step.error_message;
      if (!step.output.isNull()) t["output"] = step.output;
      if (HasAudit(step.audit_log)) t["audit_log"] = step.audit_log;
      tasks.append(t);
    }
  }
  m["tasks"] = tasks;
  AddDisplayFields(m, r.definition);
  return m;
}

void CWorkflowEngineModule::SendRuntimeSnapshot(const RuntimePtr& runtime, bool may_move_confirmations) {
  Log("[Workflow] send snapshot session=%s workflow=%s socket_pid=%d socket_cid=%d\n",
      runtime->session_id.c_str(), runtime->definition.workflow_id.c_str(), runtime->socket_pid.load(),
      runtime->socket_cid.load());
  post_shell_json(runtime, BuildWorkflowSnapshot(runtime), kFrameSnapshot);
  std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
  for (const auto& [id, step] : runtime->tasks)
    if (step.status == "waiting_confirmation") SendWorkflowConfirm(runtime, step, may_move_confirmations);
}

void CWorkflowEngineModule::RebindCronJobsToShell(int32_t pid, int32_t cid) {
  std::vector<CronJob> jobs;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    for (auto& [id, job] : cron_jobs_) {
      job.socket_pid = pid;
      job.socket_cid = cid;
      jobs.push_back(job);
    }
  }
  for (const CronJob& job : jobs) {
    SaveCronJob(job);
    SendTimerSnapshot(job);
  }
}

void CWorkflowEngineModule::ReplayRuntimesToShell(int32_t pid, int32_t cid, bool may_move_confirmations) {
  std::vector<RuntimePtr> list;
  {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    for (auto& [id, runtime] : runtimes_) {
      runtime->socket_pid = pid;
      runtime->socket_cid = cid;
      list.push_back(runtime);
    }
  }
  Log("[Workflow] replay runtimes to shell pid=%d cid=%d count=%d\n", pid, cid,
      static_cast<int>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    Log("[Workflow] replay runtime[%d] session=%s workflow=%s\n", static_cast<int>(i),
        list[i]->session_id.c_str(), list[i]->definition.workflow_id.c_str());
    SaveWorkflowRuntime(list[i]);
    SendRuntimeSnapshot(list[i], may_move_confirmations);
  }
}

}  // namespace legacy::workflow
