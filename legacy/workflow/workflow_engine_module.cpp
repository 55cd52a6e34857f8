#include "legacy/workflow/workflow_engine_module.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <thread>

#include "legacy/devices/host_data.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::workflow {

// The step threads: detached, counted, and at most kMaxRunningSteps at once. Each thread
// holds this state by shared reference, so the last one may leave after the module's
// wait has returned.
struct CWorkflowEngineModule::StepSlots {
  std::mutex mutex;  // guards the members below; a leaf lock
  std::condition_variable idle;
  std::deque<std::pair<RuntimePtr, std::string>> waiting;
  size_t running = 0;
  bool stopping = false;
};

int64_t WorkflowClock::SteadyMs() const { return skills::SteadyClockMs(); }

int64_t WorkflowClock::EpochMs() const { return EpochNowMs(); }

CWorkflowEngineModule::CWorkflowEngineModule(uint32_t id, const xmbs::XMBS_CTstring& name,
                                             xmbs::XMBS_TraceLog* log, WorkflowEngineConfig config)
    : NetCommAgentBase(log),
      config_(std::move(config)),
      clock_(config_.clock ? config_.clock : std::make_shared<const WorkflowClock>()),
      slots_(std::make_shared<StepSlots>()) {
  (void)xmbs::XMBS_RegisterModule(this, id);
  if (name.c_str()[0] != '\0') (void)xmbs::XMBS_RegisterAgentName(this, name.c_str());
  BindUpEventHandler();
  Start();
  cron_ready_after_ms_ = SteadyNow() + kCronStartupGuardMs;
  SetTimer(kTimerWorkflow, kTimerDelayMs, 0);
  RestoreCronJobs();
  RestoreWorkflowRuntimes();
  Log("[Workflow] restored state cron_jobs=%d runtimes=%d\n", static_cast<int>(CronJobCount()),
      static_cast<int>(RuntimeCount()));
  Log("[Workflow] start id=%u name=%s cron_ready_after_ms=%lld\n", id, name.c_str(),
      static_cast<long long>(cron_ready_after_ms_));
}

CWorkflowEngineModule::~CWorkflowEngineModule() {
  StopAll();
  Stop();
  UnregisterModule();
  UnregisterName();
  Log("[Workflow] stop\n");
}

void CWorkflowEngineModule::Log(const char* fmt, ...) const {
  xmbs::XMBS_TraceLog* log = TraceLog();
  if (log == nullptr) return;
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log->Print(0, "%s", buf);
}

int CWorkflowEngineModule::OnMessage(xmbs::XMBS_CTpdu& msg) {
  (void)NetCommAgentBase::OnMessage(msg);
  Log("[Workflow] handle message=0x%08X sender=%u receiver=%u\n", msg.msgId, msg.sender, msg.receiver);
  switch (msg.msgId) {
    case kMsgWorkflowRequest:
      HandleWorkflowRequest(msg);
      break;
    case kMsgStepAuthorization:
      HandleStepAuthorization(msg);
      break;
    case kMsgWorkflowControl:
      HandleWorkflowControl(msg);
      break;
    case kMsgShellResync: {
      uint32_t word = 0;
      if (msg.GetUInt(kKeyConnection, &word) != 0 || word == 0) break;
      const int32_t pid = static_cast<int32_t>(word >> 16), cid = static_cast<int32_t>(word & 0xFFFF);
      Log("[Workflow] shell sync host_session=%u pid=%d cid=%d\n", word, pid, cid);
      uint32_t source = 0;
      if (msg.GetUInt(xmbs::kKeyResyncSource, &source) != 0) source = 0;
      RebindCronJobsToShell(pid, cid);
      ReplayRuntimesToShell(pid, cid, source != xmbs::kResyncFromAuthorisation);
      break;
    }
    case kMsgCloudNotice:
      HandleCloudStepNotice(msg);
      break;
    case kMsgCloudResult:
      HandleCloudStepResult(msg);
      break;
    default:
      Log("[Workflow] ignored message=0x%08X\n", msg.msgId);
      break;
  }
  return 0;
}

void CWorkflowEngineModule::OnUpEvent(const xmbs::UpEvent& event) {
  Log("[Workflow] up-event ignored kind=%d pid=%d cid=%d\n", event.kind, event.portId, event.connId);
}

void CWorkflowEngineModule::OnTimer(uint32_t timer_id, uint32_t) {
  if (timer_id != kTimerWorkflow) return;
  EvaluateCronJobs();
  ScanCloudWaits();
  SetTimer(kTimerWorkflow, kTimerDelayMs, 0);
}

void CWorkflowEngineModule::ScanCloudWaits() {
  std::vector<std::pair<RuntimePtr, std::string>> expired;
  const int64_t now = SteadyNow();
  {
    std::lock_guard<std::mutex> lock(runtimes_mutex_);
    for (const auto& [session, runtime] : runtimes_) {
      std::lock_guard<std::recursive_mutex> rl(runtime->mutex);
      for (const auto& [step_id, step] : runtime->tasks) {
        // A dispatch never acknowledged ends too, timed from the dispatch.
        const bool unacknowledged = step.status == "running" && step.task.execution_node == "vesk_cloud";
        if (step.status != "waiting_for_cloud" && !unacknowledged) continue;
        const int64_t limit =
            step.task.timeout_seconds < 1 ? kDefaultCloudWaitSeconds : step.task.timeout_seconds;
        if (now - step.state_updated_at_ms > limit * 1000) expired.emplace_back(runtime, step_id);
      }
    }
  }
  for (const auto& [runtime, step_id] : expired)
    ApplyFailurePolicy(runtime, step_id, kErrCloudCallbackTimeout);
}

void CWorkflowEngineModule::StopAll() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(runtimes_mutex_);
      for (auto& [session, runtime] : runtimes_) runtime->stop_requested.exchange(true);
      runtimes_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(slots_->mutex);
      slots_->stopping = true;
      slots_->waiting.clear();
    }
    skill_stop_.Cancel();
    std::unique_lock<std::mutex> lock(slots_->mutex);
    slots_->idle.wait(lock, [this] { return slots_->running == 0; });
  });
}

bool CWorkflowEngineModule::Stopping() const {
  std::lock_guard<std::mutex> lock(slots_->mutex);
  return slots_->stopping;
}

CWorkflowEngineModule::RuntimePtr CWorkflowEngineModule::FindRuntime(const std::string& id) const {
  if (id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(runtimes_mutex_);
  const auto it = runtimes_.find(id);
  if (it != runtimes_.end()) return it->second;
  for (const auto& [session, runtime] : runtimes_)
    if (runtime->definition.workflow_id == id || runtime->definition.sys_meta.trace_id == id) return runtime;
  return nullptr;
}

size_t CWorkflowEngineModule::RuntimeCount() const {
  std::lock_guard<std::mutex> lock(runtimes_mutex_);
  return runtimes_.size();
}

size_t CWorkflowEngineModule::CronJobCount() const {
  std::lock_guard<std::mutex> lock(cron_mutex_);
  return cron_jobs_.size();
}

std::string CWorkflowEngineModule::GetGatewayId() const {
  const devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const int32_t gateway = self.GetInt("self", "GatewayDeviceID", -1);
  if (gateway > 0) return std::to_string(gateway);
  return self.GetText("self", "ChipID");
}

void CWorkflowEngineModule::StartStepThread(const RuntimePtr& runtime, const std::string& step_id) {
  const std::shared_ptr<StepSlots> slots = slots_;
  {
    std::lock_guard<std::mutex> lock(slots->mutex);
    if (slots->stopping) return;
    if (slots->running >= kMaxRunningSteps) {
      slots->waiting.emplace_back(runtime, step_id);
      return;
    }
    ++slots->running;
  }
  try {
    std::thread([this, slots, runtime, step_id] {
      RuntimePtr rt = runtime;
      std::string id = step_id;
      for (;;) {
        RunStep(rt, id);
        std::lock_guard<std::mutex> lock(slots->mutex);
        if (!slots->stopping && !slots->waiting.empty()) {
          std::tie(rt, id) = std::move(slots->waiting.front());
          slots->waiting.pop_front();
          continue;
        }
        --slots->running;
        slots->idle.notify_all();
        return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(slots->mutex);
      --slots->running;
      slots->idle.notify_all();
    }
    Log("[Workflow] step thread not started step=%s err=%s\n", step_id.c_str(), e.what());
    ApplyFailurePolicy(runtime, step_id, "step_thread_start_failed");
  }
}

}  // namespace legacy::workflow
