// The workflow engine's records: a parsed agentic workflow definition, the run state of
// its steps, a running workflow and a scheduled one, with the definition parser and the
// alias match that finds a scheduled job.
//   WorkflowDefinition d;  std::string err;
//   if (!ParseWorkflowDefinition(root, d, err)) log("[Workflow] parse failed: %s", err);
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace legacy::workflow {

struct SysMeta {
  std::string protocol_version, trace_id;
  int64_t timestamp = 0;  // only the schedule conversion fills it
  std::string target_gateway_id, intent_domain;
};

struct WorkflowTrigger {
  std::string trigger_type, trigger_rule, timezone;
  bool is_active = false;
};

struct Interaction {
  std::string text_reply, tts_audio_url, emotion_tag;
};

struct ShellUi {
  std::string render_type, layout_template;
  Json::Value data_binding;
};

struct TaskDefinition {
  std::string step_id, skill_domain, skill_name, execution_node;
  std::vector<std::string> depends_on;
  bool requires_user_confirmation = false;
  std::string on_fail_strategy = "abort";
  Json::Value compensation, parameters;
  int32_t timeout_seconds = 0;
};

struct WorkflowDefinition {
  SysMeta sys_meta;
  WorkflowTrigger workflow_trigger;
  Interaction interaction;
  ShellUi shell_ui;
  std::string workflow_id;
  int32_t global_timeout_seconds = 0;
  std::string on_fail_strategy = "stop_and_notify";  // carried, never applied
  std::vector<TaskDefinition> tasks;
  Json::Value definition_root;  // every member of the root, kept for later readers
};

struct TaskState {
  TaskDefinition task;
  std::string status;
  Json::Value resolved_parameters, output, audit_log;
  std::string error_message;
  bool auth_granted = false;
  std::string auth_token;
  std::string pending_ui_action;
  Json::Value pending_ui_parameters;
  // The confirmation in force: renewed each time the step starts waiting, and the
  // connection it was last sent to. An answer must match them.
  std::string confirm_id;
  uint32_t confirm_connection = 0;
  int64_t state_updated_at_ms = 0;  // steady clock
};

// One running workflow, shared by the engine's map, its step threads and its handlers.
struct WorkflowRuntime {
  WorkflowDefinition definition;
  std::string source_job_id, session_id, workspace_dir;
  // The shell connection; a re-synchronisation rebinds it while step threads send.
  std::atomic<int32_t> socket_pid{0}, socket_cid{0};
  int64_t started_at_ms = 0, deadline_ms = 0;  // steady clock
  std::map<std::string, TaskState> tasks;
  std::map<std::string, std::vector<std::string>> dependents;
  std::map<std::string, int32_t> remaining_dependencies;
  // Guards tasks, dependents, remaining_dependencies, unannounced and finished.
  // Re-entrant: the parameter resolution reads other steps while the starting step holds it.
  mutable std::recursive_mutex mutex;
  std::atomic<bool> stop_requested{false};
  // Steps that have ended but whose event is not yet out. The finish waits for them (their
  // threads finish the run themselves after sending), so the shell never reads the run's
  // end before the end of one of its steps.
  int32_t unannounced = 0;
  bool finished = false;  // the finish ran; it runs once
};

struct CronJob {
  std::string job_id;
  WorkflowDefinition definition;
  int32_t socket_pid = 0, socket_cid = 0;
  bool is_active = false;
  int64_t created_at_ms = 0, updated_at_ms = 0;  // wall clock
  int64_t last_trigger_epoch_minute = -1;
  std::string last_run_status, last_runtime_session_id, last_trace_id, last_error_message;
  int64_t last_run_started_ms = 0, last_run_finished_ms = 0;
};

// The parser's messages.
inline constexpr const char* kErrRootNotObject = "root is not object";
inline constexpr const char* kErrAgenticWorkflowMissing = "agentic_workflow missing";
inline constexpr const char* kErrTasksMissing = "tasks missing";
inline constexpr const char* kErrTaskItemNotObject = "task item is not object";
inline constexpr const char* kErrStepIdMissing = "step_id missing";
inline constexpr const char* kErrDuplicateStepId = "duplicate step_id: ";
inline constexpr const char* kErrUnknownDependency = "unknown dependency: ";

// Fills out from the root; false with one of the messages above, and out must then be
// discarded. Self-dependencies and cycles pass: such steps never become ready.
[[nodiscard]] bool ParseWorkflowDefinition(const Json::Value& root, WorkflowDefinition& out,
                                           std::string& error);
// The same, keeping the root itself as definition_root instead of a copy of it.
[[nodiscard]] bool ParseWorkflowDefinition(Json::Value&& root, WorkflowDefinition& out, std::string& error);

// A non-empty alias equals the job's id, its workflow id, or a schedule job id that its
// stored definition root names.
bool CronJobMatchesAlias(const std::vector<std::string>& aliases, const CronJob& job);

}  // namespace legacy::workflow
