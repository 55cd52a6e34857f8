// Running workflows mirrored in ./data/workflow_runtime, one file per session, so that
// they survive a restart: saved after every change, removed at the finish, restored
// while the module is constructed.
#include <json/reader.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/workflow/file_store.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/run_each.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/workflow/workspace_path.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::workflow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuntimeDir = "data/workflow_runtime";
constexpr const char* kRestartedDuringExecution = "core_restarted_during_execution";

Json::Value TaskItem(const std::string& step_id, const TaskState& step) {
  Json::Value item(Json::objectValue);
  item["step_id"] = step_id;
  item["status"] = step.status;
  item["resolved_parameters"] = step.resolved_parameters;
  item["output"] = step.output;
  item["audit_log"] = step.audit_log;
  item["error_message"] = step.error_message;
  item["auth_granted"] = step.auth_granted;
  item["auth_token"] = step.auth_token;
  item["state_updated_at_ms"] = Time64Text(step.state_updated_at_ms);
  if (!step.pending_ui_action.empty()) item["pending_ui_action"] = step.pending_ui_action;
  if (step.pending_ui_parameters.isObject() && !step.pending_ui_parameters.empty())
    item["pending_ui_parameters"] = step.pending_ui_parameters;
  return item;
}

// A member moved out of a document that is read once; null when absent.
Json::Value TakeMember(Json::Value& holder, std::string_view name) {
  const Json::Value* m = holder.find(name.data(), name.data() + name.size());
  return m == nullptr ? Json::Value() : std::move(*const_cast<Json::Value*>(m));
}

}  // namespace

fs::path CWorkflowEngineModule::RuntimeFilePath(const std::string& session_id) const {
  return config_.root / kRuntimeDir / (skills::SanitizeIdentifier(session_id) + ".json");
}

void CWorkflowEngineModule::SaveWorkflowRuntime(const RuntimePtr& runtime) {
  if (!runtime) return;
  std::error_code ec;
  fs::create_directories(config_.root / kRuntimeDir, ec);
  const fs::path path = RuntimeFilePath(runtime->session_id);
  // The text is built under the file's lock, so of two saves at once the later state
  // is the one left on disk.
  std::lock_guard<std::mutex> file_lock(StateFileLock(path));
  Json::Value root(Json::objectValue);
  root["session_id"] = runtime->session_id;
  root["socket_pid"] = runtime->socket_pid.load();
  root["socket_cid"] = runtime->socket_cid.load();
  root["workspace_dir"] = runtime->workspace_dir;
  root["source_job_id"] = runtime->source_job_id;
  root["started_at_ms"] = Time64Text(runtime->started_at_ms);
  root["deadline_ms"] = Time64Text(runtime->deadline_ms);
  root["saved_at_epoch_ms"] = Time64Text(EpochNow());
  root["saved_at_steady_ms"] = Time64Text(SteadyNow());
  root["definition_root"] = runtime->definition.definition_root;
  Json::Value tasks(Json::arrayValue);
  {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    // A save that comes after the finish removed the file would bring it back.
    if (runtime->finished) return;
    for (const auto& [step_id, step] : runtime->tasks) tasks.append(TaskItem(step_id, step));
  }
  root["tasks"] = std::move(tasks);
  (void)ReplaceStateFile(path, xmbs::JsonToCompactText(root));
}

void CWorkflowEngineModule::DeleteWorkflowRuntimeFile(const RuntimePtr& runtime) {
  if (!runtime) return;
  const fs::path path = RuntimeFilePath(runtime->session_id);
  std::lock_guard<std::mutex> file_lock(StateFileLock(path));
  std::error_code ec;
  (void)fs::remove(path, ec);
}

void CWorkflowEngineModule::RestoreWorkflowRuntimes() {
  const fs::path dir = config_.root / kRuntimeDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || IsTemporaryStateFile(it->path())) continue;
    files.push_back(it->path());
  }
  const devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const int32_t socket_pid = self.GetInt("self", "AssistantSocketPID", -1);
  const int32_t socket_cid = self.GetInt("self", "AssistantSocketCID", -1);
  struct Restored {
    RuntimePtr runtime;
    std::vector<std::string> failed_by_restart;
    bool changed = false;
  };

  // One file's runtime, or nothing for a file that does not read as one. Touches nothing
  // of the module but its configuration, so files are read on several threads at once.
  auto restore_one = [&](const fs::path& file) -> std::optional<Restored> {
    std::string text;
    Json::Reader reader;
    Json::Value root;
    if (!ReadStateFile(file, text) || !xmbs::ParseJsonDocument(reader, text, root, false) || !root.isObject())
      return std::nullopt;
    WorkflowDefinition definition;
    std::string error;
    if (root.isMember("definition_root")) {
      if (!ParseWorkflowDefinition(TakeMember(root, "definition_root"), definition, error))
        return std::nullopt;
    }
    auto runtime = std::make_shared<WorkflowRuntime>();
    runtime->definition = std::move(definition);
    const WorkflowDefinition& d = runtime->definition;
    runtime->source_job_id = GetStringField(root, "source_job_id", "");
    runtime->session_id = GetStringField(root, "session_id", d.sys_meta.trace_id);
    if (runtime->session_id.empty()) runtime->session_id = MakeWorkflowRunId(d.workflow_id);
    runtime->socket_pid = socket_pid;
    runtime->socket_cid = socket_cid;

    // Steady values are the old process's clock: moved onto this one by the time the
    // wall clock says has passed since the save (a reboot restarts the steady clock).
    const int64_t now = SteadyNow();
    int64_t saved_steady = ReadTime64(std::as_const(root)["saved_at_steady_ms"]);
    const int64_t saved_started = ReadTime64(std::as_const(root)["started_at_ms"]),
                  saved_deadline = ReadTime64(std::as_const(root)["deadline_ms"]);
    Json::Value& items = root["tasks"];
    if (saved_steady < 1) {
      saved_steady = std::max(saved_started, saved_deadline);
      if (items.isArray())
        for (const Json::Value& item : std::as_const(items))
          if (item.isObject()) saved_steady = std::max(saved_steady, ReadTime64(item["state_updated_at_ms"]));
    }
    const int64_t saved_epoch = ReadTime64(std::as_const(root)["saved_at_epoch_ms"]);
    const int64_t wall_elapsed = saved_epoch < 1 ? 0 : std::max<int64_t>(0, EpochNow() - saved_epoch);
    const int64_t shift = (now - saved_steady) - wall_elapsed;
    runtime->started_at_ms = saved_started < 1 ? now : saved_started + shift;
    runtime->deadline_ms =
        saved_deadline < 1
            ? runtime->started_at_ms + 1000LL * (d.global_timeout_seconds < 1 ? kDefaultGlobalTimeoutSeconds
                                                                              : d.global_timeout_seconds)
            : saved_deadline + shift;
    // The member is written but never trusted: the directory is the session's own.
    runtime->workspace_dir = WorkspaceDirFor(runtime->session_id);
    if (IsStrictWorkspaceDescendant(config_.root, runtime->workspace_dir)) {
      std::error_code dir_ec;
      (void)fs::create_directories(config_.root / runtime->workspace_dir, dir_ec);
    }

    for (const TaskDefinition& task : d.tasks) {
      TaskState state;
      state.task = task;
      state.status = "pending";
      state.state_updated_at_ms = runtime->started_at_ms;
      runtime->tasks[task.step_id] = std::move(state);
      runtime->remaining_dependencies[task.step_id] = 0;
      for (const std::string& dep : task.depends_on) runtime->dependents[dep].push_back(task.step_id);
    }
    std::vector<std::string> failed_by_restart;
    bool changed = RuntimeFilePath(runtime->session_id) != file;
    if (items.isArray()) {
      for (Json::Value& item : items) {
        if (!item.isObject()) continue;
        const auto it = runtime->tasks.find(GetStringField(item, "step_id", ""));
        if (it == runtime->tasks.end()) continue;
        TaskState& step = it->second;
        step.status = GetStringField(item, "status", "pending");
        if (step.status == "queued") {
          changed = true;
          step.status = "pending";
          step.error_message.clear();
        } else if (step.status == "running") {
          step.status = "failed";
          step.error_message = kRestartedDuringExecution;
          failed_by_restart.push_back(it->first);
        } else {
          step.error_message = GetStringField(item, "error_message", "");
        }
        step.resolved_parameters = TakeMember(item, "resolved_parameters");
        step.output = TakeMember(item, "output");
        step.audit_log = TakeMember(item, "audit_log");
        step.pending_ui_parameters = TakeMember(item, "pending_ui_parameters");
        step.auth_granted = Truthy(std::as_const(item)["auth_granted"]);
        step.auth_token = GetStringField(item, "auth_token", "");
        // Held again, so masked again: an answer's token and a UI action's injected one,
        // pending or merged into the parameters the step ran with.
        xmbs::RememberSecret(step.auth_token);
        for (const Json::Value* given : {&step.pending_ui_parameters, &step.resolved_parameters})
          if (given->isObject()) xmbs::RememberSecret(GetStringField(*given, "auth_token", ""));
        step.pending_ui_action = GetStringField(item, "pending_ui_action", "");
        step.state_updated_at_ms = item.isMember("state_updated_at_ms")
                                       ? ReadTime64(std::as_const(item)["state_updated_at_ms"]) + shift
                                       : runtime->started_at_ms;
        // The confirmation waits again: a fresh id, bound to a connection by the next
        // replay, so an answer to the old process's request grants nothing.
        if (step.status == "waiting_confirmation") {
          auto id = base::RandomHex(16);
          step.confirm_id = id.has_value() ? *id : std::string();
        }
      }
    }
    for (auto& [step_id, step] : runtime->tasks) {
      int32_t open = 0;
      for (const std::string& dep : step.task.depends_on) {
        const auto it = runtime->tasks.find(dep);
        if (it == runtime->tasks.end()) continue;
        const TaskState& s = it->second;
        if (s.status == "success" ||
            (s.status == "failed" && s.task.on_fail_strategy == "ignore_and_continue"))
          continue;
        ++open;
      }
      runtime->remaining_dependencies[step_id] = open;
    }
    return Restored{runtime, std::move(failed_by_restart), changed};
  };

  // A start-up with many runs waiting is mostly reading and parsing their files: they
  // are read on up to eight threads (one per 64 files), what each gives in a slot of its
  // own. A file that throws ends the restore, as it did when one thread read them all.
  std::vector<std::optional<Restored>> slots(files.size());
  RunEach(files.size(), 64, [&](size_t i) { slots[i] = restore_one(files[i]); });

  // The runtimes join the map in the directory's order, as one thread would have added
  // them: of two files of one session, the later one wins.
  std::vector<Restored> restored;
  restored.reserve(files.size());
  for (std::optional<Restored>& slot : slots) {
    if (!slot) continue;
    const RuntimePtr& runtime = slot->runtime;
    {
      std::lock_guard<std::mutex> lock(runtimes_mutex_);
      runtimes_[runtime->session_id] = runtime;
    }
    Log("[Workflow] restored runtime session=%s workflow=%s\n", runtime->session_id.c_str(),
        runtime->definition.workflow_id.c_str());
    restored.push_back(std::move(*slot));
  }
  // Runs go on only once every file is read: a runtime that a later file of the same
  // session replaced must not start steps that share the winner's file and workspace.
  for (auto& [runtime, failed_by_restart, changed] : restored) {
    {
      std::lock_guard<std::mutex> lock(runtimes_mutex_);
      const auto it = runtimes_.find(runtime->session_id);
      if (it == runtimes_.end() || it->second != runtime) continue;
    }
    for (const std::string& step_id : failed_by_restart) {
      std::string strategy, message;
      {
        std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
        const TaskState& step = runtime->tasks[step_id];
        strategy = step.task.on_fail_strategy.empty() ? "abort" : step.task.on_fail_strategy;
        message = step.error_message;
      }
      if (strategy != "ignore_and_continue") CancelDependentSteps(runtime, step_id, message);
    }
    // A file the restore changed nothing in stays as it is: its saved clock readings
    // still move its times onto the next process's clock.
    if (changed || !failed_by_restart.empty()) SaveWorkflowRuntime(runtime);
    FinishWorkflowIfDone(runtime);
    QueueReadySteps(runtime);
  }
}

}  // namespace legacy::workflow
