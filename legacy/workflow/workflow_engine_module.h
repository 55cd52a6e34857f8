// CWorkflowEngineModule (module 378): owns the running workflows and the scheduled ones.
// A workflow request (0x402D00C8) from the shell or the cloud becomes a runtime whose
// steps are released in dependency order, each on a thread of its own (at most
// kMaxRunningSteps at once), and every change is shown to the desktop shell through
// the shell channel (365). 0x402D00C9 answers a step's confirmation or carries a UI
// action, 0x402D00CA cancels a run or changes a scheduled one, 0x402D00CC/0x402D00CD
// answer a cloud step, 0x402D00CF re-announces everything to a shell. Runtimes and
// cron jobs are kept in files and restored by the constructor.
//   auto* m = new CWorkflowEngineModule(378, name, log);   // registered and running
//   msg.msgId = 0x402D00C8;  msg.SetString(0x5A004C, request_json);  m->PostMessage(msg);
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "legacy/workflow/records.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/net_comm_agent_base.h"

namespace legacy::workflow {

inline constexpr uint32_t kModuleIdWorkflowEngine = 378;
inline constexpr uint32_t kMsgWorkflowRequest = 0x402D00C8;
inline constexpr uint32_t kMsgStepAuthorization = 0x402D00C9;
inline constexpr uint32_t kMsgWorkflowControl = 0x402D00CA;
inline constexpr uint32_t kMsgCloudExecute = 0x402D00CB;
inline constexpr uint32_t kMsgCloudNotice = 0x402D00CC;
inline constexpr uint32_t kMsgCloudResult = 0x402D00CD;
inline constexpr uint32_t kMsgFinalCallback = 0x402D00CE;
inline constexpr uint32_t kMsgShellResync = 0x402D00CF;
inline constexpr uint32_t kMsgSkillUiRender = 0x402D00C3;
inline constexpr uint32_t kKeyPayload = 0x5A004C;
inline constexpr uint32_t kKeyFrameType = 0x5A0053;
inline constexpr uint32_t kKeyShellPid = 0x5A0054;
inline constexpr uint32_t kKeyConnection = 0x5A006A;
inline constexpr uint32_t kTimerWorkflow = 0xD201;
inline constexpr uint32_t kTimerDelayMs = 1000;
inline constexpr int64_t kCronStartupGuardMs = 5000;
inline constexpr int32_t kDefaultCloudWaitSeconds = 120;
inline constexpr int32_t kDefaultStepTimeoutSeconds = 120;
inline constexpr int32_t kDefaultGlobalTimeoutSeconds = 600;
inline constexpr uint32_t kFrameSnapshot = 0x51, kFrameEvent = 0x52, kFrameConfirm = 0x53,
                          kFrameEnvelope = 0x5F;
// Steps running at once across all runtimes; further released steps wait in release
// order for a free slot.
inline constexpr size_t kMaxRunningSteps = 32;

inline constexpr const char* kErrCloudRequestFailed = "cloud_request_failed";
inline constexpr const char* kErrPipelinePrepareFailed = "pipeline_prepare_failed";
inline constexpr const char* kErrWorkflowGlobalTimeout = "workflow global timeout";
inline constexpr const char* kErrCloudCallbackTimeout = "cloud callback timeout";
inline constexpr const char* kErrUnsupportedExecutionNode = "unsupported execution_node: ";
inline constexpr const char* kTempDir = "./tmp/vesk_agent";

// The engine's two clocks: the steady one times runs, steps and waits; the wall clock
// stamps files and decides cron minutes. Tests put in their own to reach a cron minute
// or a time-out without waiting for it.
class WorkflowClock {
 public:
  virtual ~WorkflowClock() = default;
  virtual int64_t SteadyMs() const;
  virtual int64_t EpochMs() const;  // milliseconds since 1970
};

// Where the module finds ./data, ./skills and ./workspace; "." in the runtime.
struct WorkflowEngineConfig {
  std::filesystem::path root = ".";
  std::shared_ptr<const WorkflowClock> clock;  // the real clocks when empty
};

// Where a shell message goes: a runtime's session or a cron job.
struct ShellTarget {
  std::string session_id, workflow_id;
  int32_t socket_pid = 0, socket_cid = 0;
};

// The reply envelope (frame 0x5F): an empty trace id takes the request id, a null
// payload becomes an empty object.
Json::Value BuildLifecycleEnvelope(const std::string& request_id, const std::string& trace_id,
                                   const std::string& lifecycle, const std::string& behavior, int32_t code,
                                   const std::string& message, const Json::Value& payload);
// The runtime's overall status for its snapshot: the last step, in step_id order, that
// changes it decides.
std::string OverallStatus(const WorkflowRuntime& runtime);
std::string WorkflowTitle(const WorkflowDefinition& d);
std::string WorkflowSubtitle(const WorkflowDefinition& d);
void AddDisplayFields(Json::Value& message, const WorkflowDefinition& d);
// The first non-empty message, text or summary_text other than "ok", else that of the
// payload or result object; empty for anything but an object (or null).
std::string ExtractSummaryText(const Json::Value& value);
// The text a user reads for a failure reason; applying it twice changes nothing.
std::string UserFacingErrorText(const std::string& reason);
// The one-step scheduled workflow of a schedule request (the shell's schedule_upsert);
// false with the refusal's code in error.
bool BuildScheduleWorkflow(const Json::Value& request, WorkflowDefinition* out, std::string& error,
                           int64_t now_epoch_ms);
// SanitizeIdentifier(prefix) + "_" + epoch ms + "_" + a process-wide sequence from 1.
std::string MakeWorkflowRunId(const std::string& prefix);
int64_t EpochNowMs();

class CWorkflowEngineModule : public xmbs::NetCommAgentBase {
 public:
  using RuntimePtr = std::shared_ptr<WorkflowRuntime>;

  // Registers id and name, starts the pump and timers, arms the one-second timer and
  // restores what persistence holds.
  CWorkflowEngineModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log,
                        WorkflowEngineConfig config = {});
  ~CWorkflowEngineModule() override;

  // --- XMBS_MsgQueueBase / NetCommAgentBase ---
  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;
  int AddPort(const xmbs::ChannelRecord&) override { return 0; }
  void OnUpEvent(const xmbs::UpEvent& event) override;
  // Stops every runtime (kept in their files), kills the running skills' process
  // groups and waits for the step threads. Idempotent.
  void StopAll() override;

  // The runtime under that session id, workflow id or trace id.
  RuntimePtr FindRuntime(const std::string& id) const;
  size_t RuntimeCount() const;
  size_t CronJobCount() const;
  std::string GetGatewayId() const;

 private:
  struct StepSlots;

  // Requests and runtimes.
  void HandleWorkflowRequest(const xmbs::XMBS_CTpdu& msg);
  RuntimePtr CreateRuntime(const WorkflowDefinition& definition, int32_t socket_pid, int32_t socket_cid,
                           const std::string& source_job_id);
  void QueueReadySteps(const RuntimePtr& runtime);
  void StartStepThread(const RuntimePtr& runtime, const std::string& step_id);
  void RunStep(const RuntimePtr& runtime, const std::string& step_id);
  void CompleteStep(const RuntimePtr& runtime, const std::string& step_id, const Json::Value& output);
  void CancelDependentSteps(const RuntimePtr& runtime, const std::string& step_id, const std::string& reason);
  void ApplyFailurePolicy(const RuntimePtr& runtime, const std::string& step_id, const std::string& reason);
  void RunStepCompensation(const RuntimePtr& runtime, const std::string& step_id, const std::string& text);
  void HandleWorkflowControl(const xmbs::XMBS_CTpdu& msg);
  void HandleStepAuthorization(const xmbs::XMBS_CTpdu& msg);
  // A step's end is out to the shell: the finish may run (see WorkflowRuntime::unannounced).
  void Announced(const RuntimePtr& runtime);
  void FinishWorkflowIfDone(const RuntimePtr& runtime);
  void CleanupWorkspace(const RuntimePtr& runtime);
  void ScanCloudWaits();
  bool Stopping() const;
  int64_t SteadyNow() const { return clock_->SteadyMs(); }
  int64_t EpochNow() const { return clock_->EpochMs(); }
  std::filesystem::path RuntimeFilePath(const std::string& session_id) const;

  // Step execution.
  Json::Value DispatchStep(const RuntimePtr& runtime, const TaskState& step, std::string& error);
  Json::Value RunLocalStep(const RuntimePtr& runtime, const TaskState& step, std::string& error);

  // Scheduled workflows.
  void TriggerCronJob(const CronJob& job);
  void UpdateCronJobRunState(const std::string& job_id, const std::string& session, const std::string& trace,
                             const std::string& status, const std::string& error, int64_t when, bool started);
  void HandleScheduleUpsert(const Json::Value& request);
  void ApplyCronControl(const std::string& action, const std::string& wf_id,
                        const std::vector<std::string>& aliases);
  std::filesystem::path CronJobFilePath(const std::string& job_id) const;

  // Cloud steps.
  RuntimePtr FindCloudRuntime(const std::string& trace_id, const std::string& workflow_id,
                              const std::string& step_id) const;
  void HandleCloudStepNotice(const xmbs::XMBS_CTpdu& msg);
  void HandleCloudStepResult(const xmbs::XMBS_CTpdu& msg);

  // Persistence, pipelines and the cloud's side of a step.
  void SaveWorkflowRuntime(const RuntimePtr& runtime);
  void SaveCronJob(const CronJob& job);
  void DeleteCronJobFile(const std::string& job_id);
  void DeleteWorkflowRuntimeFile(const RuntimePtr& runtime);
  void SendFinalCallback(const RuntimePtr& runtime, const std::string& status,
                         const std::string& failed_step_id, const std::string& reason);
  void RestoreCronJobs();
  void RestoreWorkflowRuntimes();
  void EvaluateCronJobs();
  bool PreparePipelineInput(const RuntimePtr& runtime, const TaskState& step, Json::Value& params,
                            Json::Value& output, std::string& error);
  bool DispatchCloudStep(const RuntimePtr& runtime, const TaskState& step, std::string& error);

  // Shell messages.
  void post_shell_json(const ShellTarget& target, const Json::Value& message, uint32_t frame_type);
  void post_shell_json(const RuntimePtr& runtime, const Json::Value& message, uint32_t frame_type);
  void SendWorkflowEvent(const RuntimePtr& runtime, const std::string& event, const Json::Value& payload);
  void SendTimerEvent(const CronJob& job, const std::string& event, const Json::Value& payload);
  void SendWorkflowSync(const RuntimePtr& runtime);
  // Asks the runtime's shell to confirm the step. The confirmation stays with the
  // connection it was sent to while that one is open; with may_move it goes to the
  // runtime's shell when it was sent to none or that one has closed. Only the
  // connection it is with is shown its confirm_id.
  void SendWorkflowConfirm(const RuntimePtr& runtime, const TaskState& step, bool may_move);
  void SendTimerSnapshot(const CronJob& job);
  Json::Value BuildWorkflowSnapshot(const RuntimePtr& runtime);
  void SendRuntimeSnapshot(const RuntimePtr& runtime, bool may_move_confirmations);
  void RebindCronJobsToShell(int32_t pid, int32_t cid);
  void ReplayRuntimesToShell(int32_t pid, int32_t cid, bool may_move_confirmations);

  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  const WorkflowEngineConfig config_;
  const std::shared_ptr<const WorkflowClock> clock_;
  mutable std::mutex runtimes_mutex_;  // guards runtimes_; taken before a runtime's mutex, never after
  std::map<std::string, RuntimePtr> runtimes_;
  mutable std::mutex cron_mutex_;  // guards cron_jobs_; taken inside a job file's lock, never before one
  std::map<std::string, CronJob> cron_jobs_;
  int64_t last_cron_minute_ = -1;
  int64_t cron_ready_after_ms_ = 0;
  bool cron_guard_logged_ = false;
  // Ending it kills the process groups of the skills that steps run.
  base::Context skill_stop_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<StepSlots> slots_;
  std::once_flag stop_once_;
};

}  // namespace legacy::workflow
