// Requests, runtimes and the step state machine: release in dependency order, the step
// thread, success and the cascade cancel, with the interim failure and finish.
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <set>

#include "base/crypto.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/parameters.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/workflow/workspace_path.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/pdu.h"

namespace legacy::workflow {

namespace {

std::atomic<uint64_t> g_run_sequence{0};

Json::Value StepPayload(const std::string& step_id, const char* status) {
  Json::Value p(Json::objectValue);
  p["step_id"] = step_id;
  p["status"] = status;
  return p;
}

bool HasAuditLog(const Json::Value& audit) { return !audit.isNull() && !(audit.isArray() && audit.empty()); }

}  // namespace

int64_t EpochNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string MakeWorkflowRunId(const std::string& prefix) {
  const uint64_t seq = ++g_run_sequence;
  return skills::SanitizeIdentifier(prefix) + "_" + std::to_string(EpochNowMs()) + "_" + std::to_string(seq);
}

void CWorkflowEngineModule::HandleWorkflowRequest(const xmbs::XMBS_CTpdu& msg) {
  Log("[Workflow] request begin\n");
  xmbs::XMBS_CTstring text;
  const int rc = msg.GetString(kKeyPayload, &text);
  const std::string content = rc == 0 ? std::string(text.c_str()) : std::string();
  Log("[Workflow] request content rc=0x%08X len=%d\n", static_cast<unsigned>(rc),
      static_cast<int>(content.size()));
  Log("[Workflow] request parse json begin\n");
  Json::Reader reader;
  Json::Value root;
  if (!xmbs::ParseJsonDocument(reader, content, root, false) || !root.isObject() ||
      !root.isMember("agentic_workflow") || !IsObjectOrNull(root["agentic_workflow"])) {
    Log("[Workflow] invalid payload\n");
    return;
  }
  Log("[Workflow] request parse json ok\n");
  Log("[Workflow] request parse definition begin\n");
  WorkflowDefinition definition;
  std::string error;
  if (!ParseWorkflowDefinition(root, definition, error)) {
    Log("[Workflow] parse failed: %s\n", error.c_str());
    return;
  }
  Log("[Workflow] request parse definition ok workflow=%s tasks=%d\n", definition.workflow_id.c_str(),
      static_cast<int>(definition.tasks.size()));

  const devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const int32_t socket_pid = self.GetInt("self", "AssistantSocketPID", -1);
  const int32_t socket_cid = self.GetInt("self", "AssistantSocketCID", -1);

  const WorkflowTrigger& trigger = definition.workflow_trigger;
  if (trigger.trigger_type == "cron" && !trigger.trigger_rule.empty()) {
    if (definition.workflow_id.empty()) {
      Log("[Workflow] cron workflow missing workflow_id; reject schedule\n");
      return;
    }
    CronJob job;
    job.job_id = definition.workflow_id;
    job.definition = definition;
    job.socket_pid = socket_pid;
    job.socket_cid = socket_cid;
    job.is_active = trigger.is_active;
    job.created_at_ms = job.updated_at_ms = EpochNow();
    {
      std::lock_guard<std::mutex> lock(cron_mutex_);
      const auto it = cron_jobs_.find(job.job_id);
      if (it != cron_jobs_.end()) {
        job.created_at_ms = it->second.created_at_ms;
        job.last_trigger_epoch_minute = it->second.last_trigger_epoch_minute;
      }
      cron_jobs_[job.job_id] = job;
    }
    SaveCronJob(job);
    SendTimerSnapshot(job);
    Json::Value payload(Json::objectValue);
    payload["job_id"] = job.job_id;
    payload["workflow_id"] = definition.workflow_id;
    payload["trigger_rule"] = trigger.trigger_rule;
    payload["is_active"] = job.is_active;
    SendTimerEvent(job, "cron_job_saved", payload);
    Log("[Workflow] saved cron job=%s workflow=%s rule=%s\n", job.job_id.c_str(),
        definition.workflow_id.c_str(), trigger.trigger_rule.c_str());
    return;
  }

  // A session id names one live runtime: two runtimes under one id would share a file
  // and a workspace, and the end of either would remove the other's.
  const std::string& asked = definition.sys_meta.trace_id;
  auto refuse = [&](const std::string& session) {
    Log("[Workflow] duplicate session refused session=%s workflow=%s\n", session.c_str(),
        definition.workflow_id.c_str());
  };
  if (!asked.empty()) {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    if (runtimes_.count(asked) != 0) return refuse(asked);
  }
  RuntimePtr runtime = CreateRuntime(definition, socket_pid, socket_cid, "");
  if (!runtime) return;
  {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    if (!runtimes_.emplace(runtime->session_id, runtime).second) return refuse(runtime->session_id);
  }
  SaveWorkflowRuntime(runtime);
  Log("[Workflow] accepted workflow=%s trace=%s tasks=%d\n", runtime->definition.workflow_id.c_str(),
      runtime->definition.sys_meta.trace_id.c_str(), static_cast<int>(runtime->definition.tasks.size()));
  SendWorkflowSync(runtime);
  SendRuntimeSnapshot(runtime, true);
  QueueReadySteps(runtime);
}

CWorkflowEngineModule::RuntimePtr CWorkflowEngineModule::CreateRuntime(const WorkflowDefinition& definition,
                                                                       int32_t socket_pid, int32_t socket_cid,
                                                                       const std::string& source_job_id) {
  auto runtime = std::make_shared<WorkflowRuntime>();
  WorkflowDefinition& d = runtime->definition;
  d = definition;
  if (d.sys_meta.trace_id.empty()) d.sys_meta.trace_id = MakeWorkflowRunId(d.workflow_id);
  if (d.sys_meta.target_gateway_id.empty()) d.sys_meta.target_gateway_id = GetGatewayId();
  if (!IsObjectOrNull(d.definition_root)) d.definition_root = Json::Value(Json::objectValue);
  if (!d.definition_root["sys_meta"].isObject())
    d.definition_root["sys_meta"] = Json::Value(Json::objectValue);
  d.definition_root["sys_meta"]["trace_id"] = d.sys_meta.trace_id;
  if (!d.sys_meta.target_gateway_id.empty())
    d.definition_root["sys_meta"]["target_gateway_id"] = d.sys_meta.target_gateway_id;

  runtime->source_job_id = source_job_id;
  runtime->session_id = d.sys_meta.trace_id;
  if (!source_job_id.empty())
    runtime->session_id +=
        "__" + skills::SanitizeIdentifier(source_job_id) + "_" + std::to_string(EpochNow());
  runtime->socket_pid = socket_pid;
  runtime->socket_cid = socket_cid;
  runtime->started_at_ms = SteadyNow();
  runtime->deadline_ms =
      runtime->started_at_ms + 1000LL * (d.global_timeout_seconds < 1
                                             ? kDefaultGlobalTimeoutSeconds
                                             : static_cast<int64_t>(d.global_timeout_seconds));
  runtime->workspace_dir = WorkspaceDirFor(runtime->session_id);
  if (IsStrictWorkspaceDescendant(config_.root, runtime->workspace_dir))
    (void)skills::EnsureDirectories((config_.root / runtime->workspace_dir).string());
  else
    Log("[Workflow] workspace refused session=%s dir=%s\n", runtime->session_id.c_str(),
        runtime->workspace_dir.c_str());

  for (const TaskDefinition& task : d.tasks) {
    TaskState state;
    state.task = task;
    state.status = "pending";
    state.state_updated_at_ms = runtime->started_at_ms;
    runtime->tasks[task.step_id] = std::move(state);
    runtime->remaining_dependencies[task.step_id] = static_cast<int32_t>(task.depends_on.size());
    for (const std::string& dep : task.depends_on) runtime->dependents[dep].push_back(task.step_id);
  }
  return runtime;
}

void CWorkflowEngineModule::QueueReadySteps(const RuntimePtr& runtime) {
  if (!runtime || runtime->stop_requested.load()) return;
  std::vector<std::string> released;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const int64_t now = SteadyNow();
    for (auto& [step_id, step] : runtime->tasks) {
      if (step.status != "pending" || runtime->remaining_dependencies[step_id] >= 1) continue;
      step.status = "queued";
      step.state_updated_at_ms = now;
      released.push_back(step_id);
    }
  }
  if (released.empty()) return;  // nothing changed, nothing to save
  SaveWorkflowRuntime(runtime);
  for (const std::string& step_id : released) {
    SendWorkflowEvent(runtime, "task_queued", Json::Value(step_id));
    StartStepThread(runtime, step_id);
  }
}

void CWorkflowEngineModule::RunStep(const RuntimePtr& runtime, const std::string& step_id) {
  if (!runtime || runtime->stop_requested.load()) return;
  TaskState copy;
  bool timed_out = false;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end()) return;
    TaskState& step = it->second;
    // A second start is ignored; a step that ended while it waited for a slot stays ended.
    if (step.status == "running" || IsTerminalStatus(step.status)) return;
    const int64_t now = SteadyNow();
    if (runtime->deadline_ms < now) {
      timed_out = true;
    } else {
      if (!step.task.requires_user_confirmation || step.auth_granted) {
        step.status = "running";
        step.resolved_parameters = ResolveParameterValue(step.task.parameters, runtime);
      } else {
        step.status = "waiting_confirmation";
        auto id = base::RandomHex(16);
        step.confirm_id = id.has_value() ? *id : std::string();
        step.confirm_connection = 0;  // a new request: bound where it is sent now
      }
      step.state_updated_at_ms = now;
      copy = step;
    }
  }
  if (timed_out) return ApplyFailurePolicy(runtime, step_id, kErrWorkflowGlobalTimeout);
  SaveWorkflowRuntime(runtime);
  if (copy.status == "waiting_confirmation") return SendWorkflowConfirm(runtime, copy, true);

  const Json::Value running = StepPayload(step_id, "running");
  post_shell_json(runtime, running, kFrameEvent);
  SendWorkflowEvent(runtime, "task_running", running);

  std::string error;
  Json::Value output;
  if (copy.task.execution_node == "vesk_cloud") {
    Json::Value params =
        IsObjectOrNull(copy.resolved_parameters) ? copy.resolved_parameters : Json::Value(Json::objectValue);
    Json::Value pipeline_output;
    if (!PreparePipelineInput(runtime, copy, params, pipeline_output, error))
      return ApplyFailurePolicy(runtime, step_id, error.empty() ? kErrPipelinePrepareFailed : error);
    if (!pipeline_output.isNull()) return CompleteStep(runtime, step_id, pipeline_output);
    copy.resolved_parameters = params;
    if (!DispatchCloudStep(runtime, copy, error))
      return ApplyFailurePolicy(runtime, step_id, error.empty() ? kErrCloudRequestFailed : error);
    return;  // the step stays "running" until the cloud answers
  }
  output = DispatchStep(runtime, copy, error);
  // A skill ended by the module's stop has no verdict: the step stays as it was saved,
  // for the restore at the next start.
  if (Stopping()) return;
  if (!error.empty()) return ApplyFailurePolicy(runtime, step_id, error);
  CompleteStep(runtime, step_id, output);
}

void CWorkflowEngineModule::CompleteStep(const RuntimePtr& runtime, const std::string& step_id,
                                         const Json::Value& output) {
  Json::Value audit;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step_id);
    if (it == runtime->tasks.end() || IsTerminalStatus(it->second.status)) return;
    TaskState& step = it->second;
    step.status = "success";
    step.output = output;
    step.pending_ui_action.clear();
    step.pending_ui_parameters = Json::Value();
    step.state_updated_at_ms = SteadyNow();
    for (const std::string& dependent : runtime->dependents[step_id])
      --runtime->remaining_dependencies[dependent];
    audit = step.audit_log;
    ++runtime->unannounced;
  }
  Json::Value payload = StepPayload(step_id, "success");
  payload["output"] = output;
  if (HasAuditLog(audit)) payload["audit_log"] = audit;
  SaveWorkflowRuntime(runtime);
  SendWorkflowEvent(runtime, "task_success", payload);
  Announced(runtime);
  QueueReadySteps(runtime);
  FinishWorkflowIfDone(runtime);
}

void CWorkflowEngineModule::CancelDependentSteps(const RuntimePtr& runtime, const std::string& step_id,
                                                 const std::string& reason) {
  std::vector<std::string> work;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    work = runtime->dependents[step_id];
  }
  std::set<std::string> visited;
  while (!work.empty()) {
    const std::string id = work.back();
    work.pop_back();
    if (!visited.insert(id).second) continue;
    bool changed = false;
    std::vector<std::string> next;
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      const auto it = runtime->tasks.find(id);
      if (it != runtime->tasks.end() && !IsTerminalStatus(it->second.status)) {
        it->second.status = "cancelled";
        it->second.error_message = reason;
        it->second.state_updated_at_ms = SteadyNow();
        changed = true;
        ++runtime->unannounced;
      }
      next = runtime->dependents[id];
    }
    if (changed) {
      SaveWorkflowRuntime(runtime);
      Json::Value payload = StepPayload(id, "cancelled");
      payload["reason"] = reason;
      SendWorkflowEvent(runtime, "task_cancelled", payload);
      Announced(runtime);
    }
    work.insert(work.end(), next.begin(), next.end());
  }
}

}  // namespace legacy::workflow
