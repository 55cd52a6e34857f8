// The end of a workflow: its final status, the replies its intent asks for, the
// clean-up of its workspace and its removal from the engine.
#include <system_error>

#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/workflow/workspace_path.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::workflow {

namespace {

bool IsOpenForFinish(const std::string& s) {
  return s == "pending" || s == "queued" || s == "running" || s == "waiting_confirmation" ||
         s == "waiting_for_cloud";
}

bool IsNonEmptyObject(const Json::Value& v) { return v.isObject() && !v.empty(); }

// The summary of one holder's members, without looking further down.
std::string SummaryMember(const Json::Value& v) {
  for (const char* name : {"message", "text", "summary_text"}) {
    const Json::Value& m = v[name];
    if (m.isString() && !m.asString().empty() && m.asString() != "ok") return m.asString();
  }
  return {};
}

}  // namespace

std::string ExtractSummaryText(const Json::Value& value) {
  if (!IsObjectOrNull(value)) return {};
  std::string s = SummaryMember(value);
  if (!s.empty()) return s;
  for (const char* name : {"payload", "result"}) {
    const Json::Value& m = value[name];
    if (m.isObject()) {
      s = ExtractSummaryText(m);
      if (!s.empty()) return s;
    }
  }
  return {};
}

void CWorkflowEngineModule::Announced(const RuntimePtr& runtime) {
  std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
  --runtime->unannounced;
}

void CWorkflowEngineModule::FinishWorkflowIfDone(const RuntimePtr& runtime) {
  if (!runtime) return;
  bool any_failed = false, any_cancelled = false;
  std::string failed_step_id, reason;
  // The subject of a success: the last successful step with an output.
  std::string last_ok_step, last_ok_skill;
  Json::Value last_ok_output;
  std::string failed_skill;
  Json::Value failed_output;
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    for (const auto& [id, step] : runtime->tasks) {
      if (IsOpenForFinish(step.status)) return;
      const bool failed = step.status == "failed", cancelled = step.status == "cancelled";
      any_failed = any_failed || failed;
      any_cancelled = any_cancelled || cancelled;
      if ((failed || cancelled) && failed_step_id.empty()) {
        failed_step_id = id;
        failed_skill = step.task.skill_name;
        failed_output = step.output;
      }
      if ((failed || cancelled) && reason.empty()) reason = step.error_message;
      if (step.status == "success" && !step.output.isNull()) {
        last_ok_step = id;
        last_ok_skill = step.task.skill_name;
        last_ok_output = step.output;
      }
    }
    // A step that has ended but not yet said so finishes the run itself after saying it.
    if (runtime->unannounced > 0) return;
    // Two steps that end at once may both find nothing open; the finish runs once.
    if (runtime->finished) return;
    runtime->finished = true;
  }
  const WorkflowDefinition& d = runtime->definition;
  const std::string& trace = d.sys_meta.trace_id;
  const std::string status = any_failed ? "failed" : any_cancelled ? "cancelled" : "success";
  Json::Value finished(Json::objectValue);
  finished["workflow_id"] = d.workflow_id;
  finished["trace_id"] = trace;
  finished["status"] = status;
  SendWorkflowEvent(runtime, "workflow_finished", finished);

  const int32_t pid = runtime->socket_pid.load(), cid = runtime->socket_cid.load();
  const std::string& intent = d.sys_meta.intent_domain;
  if (intent == "workspace_skill_manual" && pid >= 1) {
    const bool by_failure = !failed_step_id.empty();
    const std::string subject = by_failure ? failed_step_id : last_ok_step;
    const std::string skill_code = by_failure ? failed_skill : last_ok_skill;
    const Json::Value output = by_failure ? failed_output : last_ok_output;
    Json::Value payload(Json::objectValue);
    payload["workflow_id"] = d.workflow_id;
    payload["trace_id"] = trace;
    payload["step_id"] = subject;
    payload["invocation_id"] = subject;
    payload["status"] = status;
    if (!skill_code.empty()) payload["skill_code"] = skill_code;
    Json::Value envelope;
    if (status != "success") {
      Json::Value result(Json::objectValue);
      result["status"] = any_cancelled ? "cancelled" : "failed";
      result["error_message"] = reason;
      payload["result"] = result;
      envelope = any_cancelled
                     ? BuildLifecycleEnvelope(trace, trace, "final", "cancelled", 499,
                                              reason.empty() ? "cancelled" : reason, payload)
                     : BuildLifecycleEnvelope(trace, trace, "final", "error", 7002,
                                              reason.empty() ? "cloud_task_failed" : reason, payload);
    } else {
      Json::Value result(Json::objectValue);
      result["status"] = "success";
      if (output.isObject() && output.isMember("message"))
        result["message"] = output["message"];
      else if (output.isObject() && output.isMember("summary_text"))
        result["message"] = output["summary_text"];
      const Json::Value* data = output.isObject() ? output.find("data", "data" + 4) : nullptr;
      if (data != nullptr && IsObjectOrNull(*data))
        result["data"] = *data;
      else
        result["data"] = output.isNull() ? Json::Value(Json::objectValue) : output;
      payload["result"] = result;
      envelope = BuildLifecycleEnvelope(trace, trace, "final", "assistant_task_result", 200, "ok", payload);
    }
    post_shell_json(runtime, envelope, kFrameEnvelope);
  }
  if (intent == "assistant" && pid > 0 && !any_failed && !any_cancelled) {
    const Json::Value& output = last_ok_output;
    const std::string summary = ExtractSummaryText(output);
    const ShellUi& ui = d.shell_ui;
    const bool hints =
        !ui.render_type.empty() || !ui.layout_template.empty() || IsNonEmptyObject(ui.data_binding);
    if (!summary.empty()) {
      Json::Value payload(Json::objectValue);
      payload["intent"] = "assistant";
      payload["workflow_id"] = d.workflow_id;
      payload["step_id"] = last_ok_step;
      payload["text"] = summary;
      if (!last_ok_skill.empty()) payload["skill_code"] = last_ok_skill;
      post_shell_json(runtime,
                      BuildLifecycleEnvelope(trace, trace, "final", "chat_reply", 200, summary, payload),
                      kFrameEnvelope);
    }
    if (hints && !last_ok_skill.empty()) {
      const Json::Value ui_meta = output.isObject() && IsObjectOrNull(output["ui_meta"])
                                      ? output["ui_meta"]
                                      : Json::Value(Json::objectValue);
      auto pick = [&](const std::string& own, const char* name) {
        if (!own.empty()) return own;
        const std::string m = GetStringField(ui_meta, name, "");
        return m.empty() ? GetStringField(output, name, "") : m;
      };
      Json::Value binding = ui.data_binding;
      if (!IsNonEmptyObject(binding) && ui_meta["data_binding"].isObject()) binding = ui_meta["data_binding"];
      if (!IsNonEmptyObject(binding) && output.isObject() && output["data_binding"].isObject())
        binding = output["data_binding"];
      if (binding.isNull()) binding = Json::Value(Json::objectValue);
      Json::Value data = output;
      if (output.isObject() && !output["data"].isNull())
        data = output["data"];
      else if (!ui_meta["data"].isNull())
        data = ui_meta["data"];
      Json::Value m(Json::objectValue);
      m["cmd"] = "workflow_render_result";
      m["session_id"] = runtime->session_id;
      m["invocation_id"] = last_ok_step;
      m["trace_id"] = trace;
      m["workflow_id"] = d.workflow_id;
      m["skill_code"] = last_ok_skill;
      m["render_type"] = pick(ui.render_type, "render_type");
      m["layout_template"] = pick(ui.layout_template, "layout_template");
      m["data_binding"] = binding;
      m["data"] = data;
      if (output.isObject()) {
        for (const char* name : {"title", "description", "submit_label"})
          if (output.isMember(name)) m[name] = output[name];
        if (output.isMember("elements") && IsArrayOrNull(output["elements"]))
          m["elements"] = output["elements"];
      }
      if (!summary.empty()) m["message"] = summary;
      post_shell_json(runtime, m, kFrameSnapshot);
    } else if (hints) {
      Log("[Workflow] skip render_result workflow=%s reason=missing_skill_code\n", d.workflow_id.c_str());
    } else if (summary.empty()) {
      Json::Value payload(Json::objectValue);
      payload["workflow_id"] = d.workflow_id;
      payload["trace_id"] = trace;
      payload["step_id"] = last_ok_step;
      payload["status"] = "success";
      payload["result"] = output;
      post_shell_json(
          runtime, BuildLifecycleEnvelope(trace, trace, "final", "assistant_task_result", 200, "ok", payload),
          kFrameEnvelope);
    }
  }
  if (!runtime->source_job_id.empty()) {
    Log("[WorkflowCron] finish runtime job=%s session=%s status=%s reason=%s\n",
        runtime->source_job_id.c_str(), runtime->session_id.c_str(), status.c_str(), reason.c_str());
    UpdateCronJobRunState(runtime->source_job_id, runtime->session_id, trace, status, reason, EpochNow(),
                          false);
  }
  Log("[Workflow] final callback trace=%s workflow=%s status=%s failed_step=%s reason=%s\n", trace.c_str(),
      d.workflow_id.c_str(), status.c_str(), failed_step_id.c_str(), reason.c_str());
  SendFinalCallback(runtime, status, failed_step_id, reason);
  CleanupWorkspace(runtime);
  DeleteWorkflowRuntimeFile(runtime);
  {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    const auto it = runtimes_.find(runtime->session_id);
    if (it != runtimes_.end() && it->second == runtime) runtimes_.erase(it);
  }
  if (pid > 0) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgShellResync;
    m.sender = ModuleId();
    m.receiver = xmbs::kModuleIdSkillCall;
    m.SetUInt(kKeyConnection, (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF));
    Log("[Workflow] request active jobs snapshot pid=%d cid=%d\n", pid, cid);
    (void)PostMessage(m);
  }
}

// The run's directory is recomputed from its session id, never taken from a record,
// and removed only when it lies strictly below ./workspace and is no symbolic link.
void CWorkflowEngineModule::CleanupWorkspace(const RuntimePtr& runtime) {
  namespace fs = std::filesystem;
  const std::string dir = WorkspaceDirFor(runtime->session_id);
  std::error_code ec;
  const fs::path workspace = config_.root / "workspace", target = config_.root / dir;
  if (!IsStrictWorkspaceDescendant(config_.root, dir) || fs::is_symlink(workspace, ec) ||
      fs::is_symlink(target, ec)) {
    Log("[Workflow] cleanup workspace=%s ec=%d\n", dir.c_str(), EPERM);
    return;
  }
  ec.clear();
  (void)fs::remove_all(target, ec);
  Log("[Workflow] cleanup workspace=%s ec=%d\n", dir.c_str(), ec.value());
}

}  // namespace legacy::workflow
