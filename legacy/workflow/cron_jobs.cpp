// Scheduled workflows: the once-a-minute evaluation, the firing of a job, its run state,
// the shell's schedule upsert and toggles, and the job files in ./data/cron_jobs.
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "legacy/devices/host_data.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/cron_rules.h"
#include "legacy/workflow/file_store.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::workflow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCronDir = "data/cron_jobs";

Json::Value ObjectMember(const Json::Value& holder, const char* name) {
  return holder.isObject() && holder[name].isObject() ? holder[name] : Json::Value(Json::objectValue);
}

}  // namespace

bool BuildScheduleWorkflow(const Json::Value& request, WorkflowDefinition* out, std::string& error,
                           int64_t now_epoch_ms) {
  if (out == nullptr) return false;
  if (!request.isObject()) {
    error = "schedule_payload_invalid";
    return false;
  }
  const std::string job_id = GetStringField(request, "job_id", ""),
                    task_name = GetStringField(request, "task_name", ""),
                    task_type = GetStringField(request, "task_type", ""),
                    cron = GetStringField(request, "cron", ""),
                    timezone = GetStringField(request, "timezone", "");
  if (job_id.empty() || task_name.empty() || task_type.empty() || cron.empty()) {
    error = "job_id_task_name_task_type_cron_required";
    return false;
  }
  if (task_type != "skill_trigger" && task_type != "skill_pipeline") {
    error = "unsupported_task_type";
    return false;
  }
  const Json::Value source = ObjectMember(request, "source"), target = ObjectMember(request, "target");
  const std::string skill = GetStringField(target, "skill_code", "");
  if (skill.empty()) {
    error = "target_skill_code_required";
    return false;
  }
  if (task_type == "skill_pipeline" &&
      (GetStringField(source, "skill_code", "").empty() || GetStringField(source, "job_id", "").empty() ||
       GetStringField(source, "output_name", "").empty())) {
    error = "source_skill_code_job_id_output_name_required";
    return false;
  }
  int32_t global_timeout = 300;
  if (request.isMember("timeout_seconds")) (void)ReadInt32(request["timeout_seconds"], global_timeout);
  int32_t step_timeout = global_timeout;
  if (target.isMember("timeout_seconds")) (void)ReadInt32(target["timeout_seconds"], step_timeout);
  const bool active = GetFlag(request, "is_active", true);

  Json::Value params =
      target["parameters"].isObject() ? target["parameters"] : Json::Value(Json::objectValue);
  params["schedule_job_id"] = job_id;
  params["schedule_task_name"] = task_name;
  params["schedule_task_type"] = task_type;
  params["schedule_cron"] = cron;
  if (!timezone.empty()) params["schedule_timezone"] = timezone;
  if (task_type == "skill_pipeline") params["source"] = source;

  Json::Value step(Json::objectValue);
  step["step_id"] = "target";
  step["skill_domain"] = "scheduled";
  step["skill_name"] = skill;
  step["execution_node"] = NormalizeExecutionNode(GetStringField(target, "execution_scope", "localhost"));
  step["parameters"] = params;
  step["timeout_seconds"] = step_timeout;

  Json::Value root(Json::objectValue);
  root["sys_meta"]["protocol_version"] = "schedule_v1";
  root["sys_meta"]["trace_id"] = job_id;
  root["sys_meta"]["intent_domain"] = "scheduled_task";
  root["sys_meta"]["timestamp"] = Time64Text(now_epoch_ms);
  root["workflow_trigger"]["trigger_type"] = "cron";
  root["workflow_trigger"]["trigger_rule"] = cron;
  root["workflow_trigger"]["timezone"] = timezone;
  root["workflow_trigger"]["is_active"] = active;
  root["interaction"]["text_reply"] = task_name;
  root["shell_ui"]["render_type"] = "schedule_card";
  root["shell_ui"]["layout_template"] = "schedule_default";
  root["shell_ui"]["data_binding"]["title"] = task_name;
  root["shell_ui"]["data_binding"]["task_type"] = task_type;
  root["agentic_workflow"]["workflow_id"] = job_id;
  root["agentic_workflow"]["on_fail_strategy"] = "stop_and_notify";
  root["agentic_workflow"]["global_timeout_seconds"] = global_timeout;
  root["agentic_workflow"]["tasks"].append(step);
  root["schedule_config"] = request;

  WorkflowDefinition d;
  if (!ParseWorkflowDefinition(root, d, error)) return false;
  d.sys_meta.timestamp = now_epoch_ms;
  *out = std::move(d);
  return true;
}

fs::path CWorkflowEngineModule::CronJobFilePath(const std::string& job_id) const {
  return config_.root / kCronDir / (skills::SanitizeIdentifier(job_id) + ".json");
}

void CWorkflowEngineModule::EvaluateCronJobs() {
  const int64_t now_steady = SteadyNow();
  if (now_steady < cron_ready_after_ms_) {
    if (!cron_guard_logged_) {
      Log("[WorkflowCron] startup guard active now=%lld ready_after=%lld remaining=%lld\n",
          static_cast<long long>(now_steady), static_cast<long long>(cron_ready_after_ms_),
          static_cast<long long>(cron_ready_after_ms_ - now_steady));
      cron_guard_logged_ = true;
    }
    return;
  }
  if (cron_guard_logged_) {
    Log("[WorkflowCron] startup guard released now=%lld\n", static_cast<long long>(now_steady));
    cron_guard_logged_ = false;
  }
  const int64_t now_ms = EpochNow(), minute = now_ms / 60000, now = now_ms / 1000;
  if (minute == last_cron_minute_) return;
  last_cron_minute_ = minute;
  std::vector<CronJob> fired;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    if (!cron_jobs_.empty())
      Log("[WorkflowCron] evaluate minute=%lld jobs=%d\n", static_cast<long long>(minute),
          static_cast<int>(cron_jobs_.size()));
    for (auto& [id, job] : cron_jobs_) {
      const WorkflowTrigger& t = job.definition.workflow_trigger;
      if (!job.is_active || t.trigger_type != "cron" || t.trigger_rule.empty() ||
          job.last_trigger_epoch_minute == minute)
        continue;
      if (!CronRuleMatches(t.trigger_rule, now, t.timezone)) continue;
      job.last_trigger_epoch_minute = minute;
      job.updated_at_ms = now_ms;
      fired.push_back(job);
      Log("[WorkflowCron] matched job=%s rule=%s minute=%lld\n", id.c_str(), t.trigger_rule.c_str(),
          static_cast<long long>(minute));
    }
  }
  for (const CronJob& job : fired) {
    SaveCronJob(job);
    TriggerCronJob(job);
  }
}

void CWorkflowEngineModule::TriggerCronJob(const CronJob& job) {
  WorkflowDefinition d = job.definition;
  d.sys_meta.trace_id = job.job_id + "_" + std::to_string(EpochNow());
  RuntimePtr runtime = CreateRuntime(d, job.socket_pid, job.socket_cid, job.job_id);
  if (!runtime) return;
  {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    runtimes_[runtime->session_id] = runtime;
  }
  SaveWorkflowRuntime(runtime);
  Log("[WorkflowCron] triggered job=%s runtime=%s workflow=%s\n", job.job_id.c_str(),
      runtime->session_id.c_str(), runtime->definition.workflow_id.c_str());
  UpdateCronJobRunState(job.job_id, runtime->session_id, runtime->definition.sys_meta.trace_id, "running", "",
                        EpochNow(), true);
  Json::Value payload(Json::objectValue);
  payload["job_id"] = job.job_id;
  payload["workflow_id"] = job.definition.workflow_id;
  payload["trigger_rule"] = job.definition.workflow_trigger.trigger_rule;
  payload["runtime_session_id"] = runtime->session_id;
  SendTimerEvent(job, "cron_job_triggered", payload);
  SendWorkflowSync(runtime);
  SendRuntimeSnapshot(runtime, true);
  QueueReadySteps(runtime);
}

void CWorkflowEngineModule::UpdateCronJobRunState(const std::string& job_id, const std::string& session,
                                                  const std::string& trace, const std::string& status,
                                                  const std::string& error, int64_t when, bool started) {
  CronJob copy;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    const auto it = cron_jobs_.find(job_id);
    if (it == cron_jobs_.end()) {
      Log("[WorkflowCron] update runtime state miss job=%s session=%s status=%s\n", job_id.c_str(),
          session.c_str(), status.c_str());
      return;
    }
    CronJob& job = it->second;
    job.last_runtime_session_id = session;
    job.last_trace_id = trace;
    job.last_run_status = status;
    job.last_error_message = error;
    job.updated_at_ms = when;
    if (started) {
      job.last_run_started_ms = when;
      job.last_run_finished_ms = 0;
    } else {
      job.last_run_finished_ms = when;
    }
    copy = job;
  }
  SaveCronJob(copy);
  // After the save, so whoever reads this line finds the job file saying the same.
  Log("[WorkflowCron] update runtime state job=%s session=%s status=%s err=%s started=%d when=%lld\n",
      job_id.c_str(), session.c_str(), status.c_str(), error.c_str(), started ? 1 : 0,
      static_cast<long long>(when));
  SendTimerSnapshot(copy);
}

void CWorkflowEngineModule::HandleScheduleUpsert(const Json::Value& request) {
  WorkflowDefinition d;
  std::string error;
  if (!BuildScheduleWorkflow(request, &d, error, EpochNow())) {
    Log("[WorkflowCron] schedule upsert rejected err=%s payload=%s\n", error.c_str(),
        xmbs::MaskJsonSecrets(JsonToSingleLine(request)).c_str());
    return;
  }
  const devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  CronJob job;
  job.job_id = d.workflow_id;
  job.definition = d;
  job.socket_pid = self.GetInt("self", "AssistantSocketPID", -1);
  job.socket_cid = self.GetInt("self", "AssistantSocketCID", -1);
  job.is_active = d.workflow_trigger.is_active;
  job.created_at_ms = job.updated_at_ms = EpochNow();
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    const auto it = cron_jobs_.find(job.job_id);
    if (it != cron_jobs_.end()) {
      const CronJob& old = it->second;
      job.created_at_ms = old.created_at_ms;
      job.last_trigger_epoch_minute = old.last_trigger_epoch_minute;
      job.last_run_status = old.last_run_status;
      job.last_runtime_session_id = old.last_runtime_session_id;
      job.last_trace_id = old.last_trace_id;
      job.last_error_message = old.last_error_message;
      job.last_run_started_ms = old.last_run_started_ms;
      job.last_run_finished_ms = old.last_run_finished_ms;
    }
    cron_jobs_[job.job_id] = job;
  }
  SaveCronJob(job);
  SendTimerSnapshot(job);
  Json::Value payload(Json::objectValue);
  payload["job_id"] = job.job_id;
  payload["workflow_id"] = d.workflow_id;
  payload["task_type"] = GetStringField(request, "task_type", "");
  payload["trigger_rule"] = d.workflow_trigger.trigger_rule;
  payload["is_active"] = job.is_active;
  SendTimerEvent(job, "cron_job_saved", payload);
  Log("[WorkflowCron] schedule upsert saved job=%s type=%s rule=%s target=%s\n", job.job_id.c_str(),
      GetStringField(request, "task_type", "").c_str(), d.workflow_trigger.trigger_rule.c_str(),
      d.tasks.empty() ? "" : d.tasks.front().skill_name.c_str());
}

void CWorkflowEngineModule::ApplyCronControl(const std::string& action, const std::string& wf_id,
                                             const std::vector<std::string>& aliases) {
  std::optional<CronJob> job;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    auto it = cron_jobs_.find(wf_id);
    if (it == cron_jobs_.end())
      for (it = cron_jobs_.begin(); it != cron_jobs_.end() && !CronJobMatchesAlias(aliases, it->second);
           ++it) {
      }
    if (it == cron_jobs_.end()) return;
    if (action == "delete") {
      job = std::move(it->second);
      cron_jobs_.erase(it);
    } else {
      it->second.is_active = action == "enable";
      it->second.definition.workflow_trigger.is_active = it->second.is_active;
      // The stored root says the same, so a file read back or shown agrees with the job.
      Json::Value& root = it->second.definition.definition_root;
      if (root.isObject() && IsObjectOrNull(root["workflow_trigger"]))
        root["workflow_trigger"]["is_active"] = it->second.is_active;
      it->second.updated_at_ms = EpochNow();
      job = it->second;
    }
  }
  if (action == "delete")
    DeleteCronJobFile(job->job_id);
  else
    SaveCronJob(*job);
  Json::Value payload(Json::objectValue);
  payload["job_id"] = job->job_id;
  payload["workflow_id"] = job->definition.workflow_id;
  payload["status"] = action == "delete" ? "deleted" : job->is_active ? "active" : "disabled";
  SendTimerEvent(*job,
                 action == "delete" ? "cron_job_deleted"
                 : job->is_active   ? "cron_job_enabled"
                                    : "cron_job_disabled",
                 payload);
  if (action != "delete") SendTimerSnapshot(*job);
}

void CWorkflowEngineModule::SaveCronJob(const CronJob& changed) {
  std::error_code ec;
  fs::create_directories(config_.root / kCronDir, ec);
  const fs::path path = CronJobFilePath(changed.job_id);
  // Callers copy the job and write after letting go of the map, so two writers can
  // arrive out of order, or after a delete. Under the file's lock the job is read again:
  // the file always gets the newest state, and a deleted job is never written back.
  std::lock_guard<std::mutex> file_lock(StateFileLock(path));
  CronJob job;
  {
    std::lock_guard<std::mutex> lock(cron_mutex_);
    const auto it = cron_jobs_.find(changed.job_id);
    if (it == cron_jobs_.end()) {
      Log("[WorkflowCron] persist skipped job=%s: no longer scheduled\n", changed.job_id.c_str());
      return;
    }
    job = it->second;
  }
  Json::Value o(Json::objectValue);
  o["job_id"] = job.job_id;
  o["socket_pid"] = job.socket_pid;
  o["socket_cid"] = job.socket_cid;
  o["is_active"] = job.is_active;
  o["created_at_ms"] = Time64Text(job.created_at_ms);
  o["updated_at_ms"] = Time64Text(job.updated_at_ms);
  o["last_trigger_epoch_minute"] = Time64Text(job.last_trigger_epoch_minute);
  o["last_run_status"] = job.last_run_status;
  o["last_runtime_session_id"] = job.last_runtime_session_id;
  o["last_trace_id"] = job.last_trace_id;
  o["last_error_message"] = job.last_error_message;
  o["last_run_started_ms"] = Time64Text(job.last_run_started_ms);
  o["last_run_finished_ms"] = Time64Text(job.last_run_finished_ms);
  o["definition_root"] = job.definition.definition_root;
  (void)ReplaceStateFile(path, xmbs::JsonToCompactText(o));
  Log("[WorkflowCron] persist job=%s path=%s active=%d rule=%s last_status=%s last_runtime=%s last_trace=%s "
      "last_err=%s started=%lld finished=%lld\n",
      job.job_id.c_str(), path.string().c_str(), job.is_active ? 1 : 0,
      job.definition.workflow_trigger.trigger_rule.c_str(), job.last_run_status.c_str(),
      job.last_runtime_session_id.c_str(), job.last_trace_id.c_str(), job.last_error_message.c_str(),
      static_cast<long long>(job.last_run_started_ms), static_cast<long long>(job.last_run_finished_ms));
}

void CWorkflowEngineModule::DeleteCronJobFile(const std::string& job_id) {
  const fs::path path = CronJobFilePath(job_id);
  std::lock_guard<std::mutex> lock(StateFileLock(path));
  std::error_code ec;
  (void)fs::remove(path, ec);
}

void CWorkflowEngineModule::RestoreCronJobs() {
  const fs::path dir = config_.root / kCronDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    Log("[WorkflowCron] restore skipped: dir missing\n");
    return;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !IsTemporaryStateFile(it->path())) files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json::Reader reader;
    Json::Value root;
    if (!xmbs::ParseJsonDocument(reader, text, root, false) || !IsObjectOrNull(root) || root.isNull()) {
      Log("[WorkflowCron] restore parse failed file=%s\n", file.string().c_str());
      continue;
    }
    CronJob job;
    std::string error;
    if (!ParseWorkflowDefinition(root["definition_root"], job.definition, error)) {
      Log("[WorkflowCron] restore definition failed file=%s err=%s\n", file.string().c_str(), error.c_str());
      continue;
    }
    auto time_or = [&](const char* name, int64_t def) {
      return root.isMember(name) && !root[name].isNull() ? ReadTime64(root[name]) : def;
    };
    job.job_id = GetStringField(root, "job_id", job.definition.workflow_id);
    int32_t n = 0;
    if (ReadInt32(root["socket_pid"], n)) job.socket_pid = n;
    n = 0;
    if (ReadInt32(root["socket_cid"], n)) job.socket_cid = n;
    job.is_active =
        root.isMember("is_active") ? Truthy(root["is_active"]) : job.definition.workflow_trigger.is_active;
    job.created_at_ms = time_or("created_at_ms", EpochNow());
    job.updated_at_ms = time_or("updated_at_ms", job.created_at_ms);
    job.last_trigger_epoch_minute = time_or("last_trigger_epoch_minute", -1);
    job.last_run_status = GetStringField(root, "last_run_status", "");
    job.last_runtime_session_id = GetStringField(root, "last_runtime_session_id", "");
    job.last_trace_id = GetStringField(root, "last_trace_id", "");
    job.last_error_message = GetStringField(root, "last_error_message", "");
    job.last_run_started_ms = time_or("last_run_started_ms", 0);
    job.last_run_finished_ms = time_or("last_run_finished_ms", 0);
    job.definition.workflow_trigger.is_active = job.is_active;
    {
      std::lock_guard<std::mutex> lock(cron_mutex_);
      cron_jobs_[job.job_id] = job;
    }
    Log("[WorkflowCron] restored job=%s active=%d rule=%s last_min=%lld\n", job.job_id.c_str(),
        job.is_active ? 1 : 0, job.definition.workflow_trigger.trigger_rule.c_str(),
        static_cast<long long>(job.last_trigger_epoch_minute));
  }
}

}  // namespace legacy::workflow
