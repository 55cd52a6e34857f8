/*
 * Runs workflow instances as background tasks, with one registered run at a time per enterprise
 * and instance, and passes HTTP routes to their handlers. A request enters through
 * runWorkflowV1Async, which registers a handle and starts RunTask; that alternates the runner with
 * automatic quality repair until nothing is left to repeat. finishWorkflowV1Run then drops the
 * entry and starts a follow-up if one was asked for meanwhile. Stop and cancel find the run
 * through the same registry. When a handle's mutex and runs_mu_ are both needed, the handle's is
 * taken first.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/video_parent.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_queries.h"
#include "veskcore/internal/videoparent/store.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/run_loop.h"
#include "workflow/runtimev1/video_services.h"
#include "workflow/video/video_production_contracts.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Covers one handle, including the repeats after a repair. A run started by a poll gets a new
// handle and so a full new deadline.
constexpr auto kRunDeadline = std::chrono::hours(24);
constexpr auto kExternalPollDelay = std::chrono::seconds(2);

// Paused and finished instances are refused, and so is one in any other status while its control
// context holds a pending node re-execution.
bool MayRun(const rt::InstanceRecord& inst) {
  if (inst.status == rt::kStatusPaused || inst.status == rt::kStatusSucceeded ||
      inst.status == rt::kStatusFailed || inst.status == rt::kStatusCanceled) {
    return false;
  }
  return !pendingNodeReexecution(inst.control_context);
}

// Looks at the enterprise code and the user only. Run keys leave the user out, so two users of one
// enterprise can meet on the same run.
bool SameIdentity(const rt::Identity& a, const rt::Identity& b) {
  return a.enterprise_code == b.enterprise_code && a.user_id == b.user_id;
}

}  // namespace

// An active run: owned by its task, reachable through the registry while it is active.
struct WorkflowV1Host::RunHandle {
  // Members are initialised in declaration order, and run_ctx is built from ctx and stop, so it
  // has to stay declared after both.
  RunHandle(base::Context c, rt::Identity id)
      : ctx(std::move(c)),
        stop(std::make_shared<rt::RunStop>()),
        run_ctx(rt::WithRunStop(ctx, stop)),
        identity(std::move(id)) {}
  const base::Context ctx;                  // cancelled to stop the run
  const std::shared_ptr<rt::RunStop> stop;  // asked by pause and cancel before ctx ends
  const base::Context run_ctx;              // ctx with the stop, for the coordinator
  const rt::Identity identity;
  std::mutex mu;         // guards pending and closed
  bool pending = false;  // a later request asked for another run
  bool closed = false;   // the run is ending

  // Joins the run unless it is closing; the same identity marks a re-run.
  bool signal(const rt::Identity& id) {
    std::lock_guard lock(mu);
    // False tells the caller that this run can no longer take the request, so it has to try again
    // with its own handle.
    if (closed) return false;
    // A follow-up runs under this handle's identity, so a request from another user joins the
    // active run without asking for one.
    if (SameIdentity(id, identity)) pending = true;
    return true;
  }
};

base::Status UnavailableInstanceRunner::Run(const base::Context&, const rt::Identity&, std::string_view) {
  return base::Fail(kErrWorkflowCoordinatorUnavailable);
}

// Construction goes on when a file or store cannot be opened: each failure is logged, and for the
// acceptance log and the two stores the error is also kept in a member.
WorkflowV1Host::WorkflowV1Host(const Config& cfg, TaskRunner& tasks, const base::Clock& clock)
    : cfg_(cfg),
      tasks_(tasks),
      clock_(clock),
      service_(clock, workflow::VideoProductionContracts(), rt::VideoDefinitionServices()),
      state_path_(workflowV1StatePath(cfg)),
      executor_(std::make_unique<NullNodeExecutor>()),
      runner_(std::make_shared<UnavailableInstanceRunner>()) {
  if (auto st = service_.LoadMemory(state_path_); !st) {
    base::Log("workflow state file not loaded path=", state_path_, " error=", st.error().text());
  }
  const std::string acceptances = workflowRealJointAcceptanceStatePath(cfg);
  if (auto st = service_.ConfigureRealJointAcceptanceFileRepository(acceptances); !st) {
    base::Log("joint acceptance log not opened path=", acceptances, " error=", st.error().text());
    acceptance_init_err_ = st.error();
  }
  const std::string snapshots = workflowSnapshotStatePath(cfg);
  if (auto store = workflowsnapshot::Store::New(snapshots)) {
    snapshots_ = std::move(*store);
  } else {
    base::Log("workflow snapshot store not opened path=", snapshots, " error=", store.error().text());
    snapshot_init_err_ = store.error();
  }
  const std::string parents = videoParentStatePath(cfg);
  if (auto store = videoparent::Store::New(parents)) {
    video_parents_ = std::move(*store);
  } else {
    base::Log("video production parent store not opened path=", parents, " error=", store.error().text());
    video_parent_init_err_ = store.error();
  }
}

// Destroys the previous executor at once and takes no lock, so it belongs to set-up, before any
// run starts.
void WorkflowV1Host::SetNodeExecutor(std::unique_ptr<rt::NodeExecutor> executor) {
  executor_ = std::move(executor);
}

WorkflowV1Host::~WorkflowV1Host() = default;

// A run already under way keeps the runner it picked up at its start; the new one serves later
// runs.
void WorkflowV1Host::SetRunner(std::shared_ptr<WorkflowInstanceRunner> runner) {
  std::lock_guard lock(runs_mu_);
  runner_ = std::move(runner);
}

std::shared_ptr<WorkflowInstanceRunner> WorkflowV1Host::Runner() const {
  std::lock_guard lock(runs_mu_);
  return runner_;
}

// The zero byte keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise give the same
// key. Only the instance id is trimmed, so " i1 " and "i1" mean the same run.
std::string WorkflowV1Host::RunKey(std::string_view enterprise_code, std::string_view instance_id) {
  std::string key(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(instance_id);
  return key;
}

// The held control mutex of one instance; the entry outlives the hold.
struct WorkflowV1Host::ControlLock {
  // Declared before held, so it is destroyed after it: the mutex is unlocked before its last
  // reference can go.
  std::shared_ptr<std::mutex> mu;
  std::unique_lock<std::mutex> held;
};

// Blocks until the instance is free and holds it until the last copy of the returned pointer is
// dropped. The mutex is not recursive, so a second call for the same instance on the holding
// thread would deadlock, and the release must happen on the thread that acquired it.
std::shared_ptr<void> WorkflowV1Host::lockWorkflowV1Control(std::string_view enterprise_code,
                                                            std::string_view instance_id) {
  const std::string key = RunKey(enterprise_code, instance_id);
  auto out = std::make_shared<ControlLock>();
  {
    std::lock_guard lock(control_mu_);
    // The map holds weak references, so entries nobody holds or waits for are swept on each call
    // and the map does not grow with every instance ever seen.
    std::erase_if(control_locks_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = control_locks_[key];
    // The strong reference is taken before waiting, so a waiter keeps the mutex alive and later
    // callers find the same one.
    out->mu = slot.lock();
    if (!out->mu) {
      out->mu = std::make_shared<std::mutex>();
      slot = out->mu;
    }
  }
  // Waits outside control_mu_, so one busy instance does not hold up callers for others.
  out->held = std::unique_lock(*out->mu);
  return out;
}

base::Status WorkflowV1Host::persistWorkflowV1() { return service_.SaveMemory(state_path_); }

void WorkflowV1Host::runWorkflowV1Async(const rt::Identity& id, std::string_view instance_id) {
  auto inst = service_.GetInstance(id, instance_id);
  // An unknown instance or one that may not run is dropped silently; the caller gets no answer
  // either way.
  if (!inst || !MayRun(*inst)) return;
  const std::string key = RunKey(id.enterprise_code, instance_id);
  auto handle = std::make_shared<RunHandle>(base::Context::WithTimeout(tasks_.context(), kRunDeadline), id);
  for (;;) {
    std::shared_ptr<RunHandle> active;
    {
      std::lock_guard lock(runs_mu_);
      // Lookup and claim are one step under the lock, so of two concurrent callers just one
      // inserts its handle and the other sees the active run.
      auto [it, inserted] = runs_.try_emplace(key, handle);
      if (!inserted) active = it->second;
    }
    if (!active) {
      // The task outlives this call, so it needs its own copy rather than the view.
      std::string instance(instance_id);
      bool started = tasks_.Start(
          [this, key, instance, handle](const base::Context&) { RunTask(key, instance, handle); });
      // Removes the entry just made; otherwise later requests would join a run that never starts.
      if (!started) finishWorkflowV1Run(key, instance, handle);  // stopping: nothing runs
      return;
    }
    if (active->signal(id)) {
      // The active run took the request, so this call's unused handle is ended.
      handle->ctx.Cancel();
      return;
    }
    // That run is closing; its entry goes away at once.
    std::this_thread::yield();
  }
}

void WorkflowV1Host::RunTask(const std::string& key, const std::string& instance_id,
                             const std::shared_ptr<RunHandle>& handle) {
  const rt::Identity& id = handle->identity;
  std::shared_ptr<WorkflowInstanceRunner> runner = Runner();
  for (;;) {
    base::Status run = runner->Run(handle->run_ctx, id, instance_id);
    (void)persistWorkflowV1();
    // Waiting is not a failure: the repair is skipped, this run ends, and the poll asks for a new
    // one about two seconds later. If the instance was paused in between, MayRun refuses it then.
    if (!run && rt::IsWaitingForExternalTask(run.error())) {
      SchedulePoll(id, instance_id);
      break;
    }
    // Reached after a successful run and after any other error alike. An error here ends the run,
    // false means nothing was queued, and true repeats the loop.
    auto repaired = tryAutomaticQualityRepair(service_, clock_, id, instance_id);
    (void)persistWorkflowV1();
    if (!repaired) {
      // Puts the failed repair on the instance's own event list, and the save that follows keeps
      // it with the workflow state.
      rt::Event ev;
      ev.instance_id = instance_id;
      ev.type = std::string(kEventQualityRepairFailed);
      ev.status = std::string(rt::kStatusFailed);
      ev.payload = json::Object{{"reason", repaired.error().text()}};
      (void)service_.AppendEvent(id, std::move(ev));
      (void)persistWorkflowV1();
      break;
    }
    if (!*repaired) break;
    // A repaired run queued: run again within the same deadline.
  }
  finishWorkflowV1Run(key, instance_id, handle);
  // Comes after the finish step, which may already have started a follow-up; that one has its own
  // handle and is not touched.
  handle->ctx.Cancel();
}

void WorkflowV1Host::finishWorkflowV1Run(const std::string& key, const std::string& instance_id,
                                         const std::shared_ptr<RunHandle>& handle) {
  bool pending = false;
  {
    // Closing and reading pending happen under one hold of the handle's mutex. A signal therefore
    // either comes before and is seen here, or comes after, gets false and retries, so no request
    // is lost between the two.
    std::lock_guard handle_lock(handle->mu);
    handle->closed = true;
    pending = handle->pending;
    std::lock_guard lock(runs_mu_);
    auto it = runs_.find(key);
    // Erases the entry only if it still belongs to this handle, so another run under the same key
    // stays registered.
    if (it != runs_.end() && it->second == handle) runs_.erase(it);
  }
  // Called with both locks released, since it takes runs_mu_ again. It also checks the instance
  // anew, so a follow-up for one that has finished is dropped.
  if (pending) runWorkflowV1Async(handle->identity, instance_id);
}

void WorkflowV1Host::SchedulePoll(const rt::Identity& id, const std::string& instance_id) {
  (void)tasks_.Start([this, id, instance_id](const base::Context& ctx) {
    // No run is asked for when the sleep reports false. The identity and instance id are captured
    // by copy because the task outlives the caller.
    if (clock_.Sleep(ctx, kExternalPollDelay)) runWorkflowV1Async(id, instance_id);
  });
}

namespace {

// Asks for the run when destroyed: after the stream wrote the body, or with the answer.
class RunAfterAnswer {
 public:
  RunAfterAnswer(WorkflowV1Host& host, rt::Identity id, std::string instance_id)
      : host_(host), id_(std::move(id)), instance_id_(std::move(instance_id)) {}
  // The host is held by reference and must still exist when this runs.
  ~RunAfterAnswer() { host_.runWorkflowV1Async(id_, instance_id_); }
  // A copy would ask for the run a second time on its own destruction.
  RunAfterAnswer(const RunAfterAnswer&) = delete;
  RunAfterAnswer& operator=(const RunAfterAnswer&) = delete;

 private:
  WorkflowV1Host& host_;
  rt::Identity id_;
  std::string instance_id_;
};

}  // namespace

void WorkflowV1Host::runWorkflowV1AfterAnswer(base::http::Response& rs, const rt::Identity& id,
                                              std::string instance_id) {
  // The body is sent through the stream below, so its length is stated here from the complete
  // body.
  rs.headers.Set("Content-Length", std::to_string(rs.body.size()));
  // Shared ownership lets the stream callable be copied while all copies share one trigger.
  auto after = std::make_shared<RunAfterAnswer>(*this, id, std::move(instance_id));
  rs.stream = [body = rs.body, after](base::http::ResponseStream& out) mutable {
    (void)out.Write(body);
    // Drops this reference right after the write, so the run need not wait for the response to be
    // destroyed. If the stream is never called, destroying the callable triggers it instead.
    after.reset();
  };
}

// Only raises the stop request and leaves the context alive, so the run can end in its own way.
// Does nothing when no run is registered.
void WorkflowV1Host::stopWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) {
  std::lock_guard lock(runs_mu_);
  if (auto it = runs_.find(RunKey(enterprise_code, instance_id)); it != runs_.end())
    it->second->stop->Request();
}

// Unlike the stop request, this ends the run's context. True means a run was found and cancelled,
// not that it has ended: its entry stays until finishWorkflowV1Run removes it.
bool WorkflowV1Host::cancelWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) {
  std::shared_ptr<RunHandle> handle;
  {
    std::lock_guard lock(runs_mu_);
    auto it = runs_.find(RunKey(enterprise_code, instance_id));
    if (it == runs_.end()) return false;
    // The copied pointer keeps the handle alive if the run finishes before the cancel below, which
    // happens outside the lock.
    handle = it->second;
  }
  handle->ctx.Cancel();
  return true;
}

bool WorkflowV1Host::hasWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) const {
  std::lock_guard lock(runs_mu_);
  return runs_.contains(RunKey(enterprise_code, instance_id));
}

// Counts runs from registration to removal, so one whose task has yet to begin is included.
std::size_t WorkflowV1Host::activeRuns() const {
  std::lock_guard lock(runs_mu_);
  return runs_.size();
}

void WorkflowV1Host::Serve(WorkflowRoute route, const WorkflowIdentity& id, base::http::Request& rq,
                           base::http::Response& rs) {
  // Without a server no handler can be called, so every route answers as unavailable.
  if (!server_) return writeRouteUnavailable(rs);
  Server& s = *server_;
  switch (route) {
    case WorkflowRoute::kInstances:
      // This is the one route whose method is checked here; the other handlers receive the request
      // whatever its method is.
      if (rq.method == "POST") return handleWorkflowV1InstanceStart(s, *this, id, rq, rs);
      if (rq.method == "GET") return handleWorkflowV1Instances(s, *this, id, rq, rs);
      return writeMethodNotAllowed(rs);
    case WorkflowRoute::kStartReceipt:
      return handleWorkflowStartReceipt(s, *this, id, rq, rs);
    case WorkflowRoute::kInstanceDetail:
      return handleWorkflowV1InstanceDetail(s, *this, id, rq, rs);
    case WorkflowRoute::kInstanceRuntime:
      return handleWorkflowV1InstanceRuntime(s, *this, id, rq, rs);
    case WorkflowRoute::kInstanceEvents:
      return handleWorkflowV1InstanceEvents(s, *this, id, rq, rs);
    case WorkflowRoute::kRealJointAcceptances:
      return handleWorkflowV1RealJointAcceptances(s, *this, id, rq, rs);
    case WorkflowRoute::kInteractionComplete:
      return handleWorkflowV1InteractionComplete(s, *this, id, rq, rs);
    case WorkflowRoute::kInstanceControl:
      return handleWorkflowV1InstanceControl(s, *this, id, rq, rs);
    case WorkflowRoute::kLocalRevisionReadiness:
      return handleWorkflowLocalRevisionReadiness(s, *this, id, rq, rs);
    case WorkflowRoute::kLocalRevisions:
      return handleWorkflowLocalRevisions(s, *this, id, rq, rs);
    case WorkflowRoute::kLocalRevisionPreflight:
      return handleWorkflowLocalRevisionPreflight(s, *this, id, rq, rs);
    case WorkflowRoute::kLocalRevisionStartCandidate:
      return handleWorkflowLocalRevisionStartCandidate(s, *this, id, rq, rs);
    case WorkflowRoute::kLocalRevisionDecision:
      return handleWorkflowLocalRevisionDecision(s, *this, id, rq, rs);
    case WorkflowRoute::kVideoProductionProgress:
      return handleVideoProductionProgress(s, *this, id, rq, rs);
    case WorkflowRoute::kVideoShotSequence:
      return handleVideoShotSequence(s, *this, id, rq, rs);
    default:
      return writeRouteUnavailable(rs);
  }
}

}  // namespace veskcore::adapter
