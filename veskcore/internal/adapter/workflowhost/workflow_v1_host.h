// The workflow host of the dispatch server: the workflow instance service loaded from its
// state file, the persistence mutex every state-file write goes through, the background
// runs of instances (at most one per enterprise and instance, a request during a run
// marks a re-run), the 2-second re-poll of instances waiting for an external task, the
// automatic quality repair after a run, and the restart recovery. Built once by NewServer.
//   auto host = std::make_shared<WorkflowV1Host>(cfg, server.tasks(), server.clock());
//   host->SetRunner(runner);                      // the coordinator's run
//   host->runWorkflowV1Async(identity, "wfi_...");  // returns at once
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/core/task_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_engine_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"
#include "veskcore/internal/workflowsnapshot/store.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::videoparent {
class Store;
}  // namespace veskcore::videoparent

namespace veskcore::adapter {

class Server;

// Ours: a run asked before the coordinator's run is composed.
inline constexpr std::string_view kErrWorkflowCoordinatorUnavailable = "workflow_coordinator_unavailable";

// Runs one instance to a waiting or terminal state (the coordinator's Run). Returns the
// waiting-for-external-task error while a node waits for the cloud; other errors are
// already recorded on the instance.
class WorkflowInstanceRunner {
 public:
  virtual ~WorkflowInstanceRunner() = default;
  [[nodiscard]] virtual base::Status Run(const base::Context& ctx, const workflow::runtimev1::Identity& id,
                                         std::string_view instance_id) = 0;
};

// The stand-in until the coordinator's run loop is composed: every run fails with
// "workflow_coordinator_unavailable" and changes nothing.
class UnavailableInstanceRunner final : public WorkflowInstanceRunner {
 public:
  base::Status Run(const base::Context& ctx, const workflow::runtimev1::Identity& id,
                   std::string_view instance_id) override;
};

class WorkflowV1Host final : public WorkflowHost, public WorkflowV1ControlHost {
 public:
  // Loads the state file at workflowV1StatePath(cfg); a load error is logged and the
  // host starts empty (the refused file is kept aside by the service). Opens the joint
  // acceptance log and the workflow snapshot store; an opening error is kept, and the host
  // runs without that store. tasks and clock must outlive the host; its runs end when
  // tasks stops.
  WorkflowV1Host(const Config& cfg, TaskRunner& tasks, const base::Clock& clock);
  ~WorkflowV1Host() override;

  const Config& cfg() const override { return cfg_; }
  // The server whose routes this host serves (cloud client, configuration, skill runtime).
  // Set once by NewServer; without one every route answers "adapter_route_unavailable".
  void AttachServer(Server* server) { server_ = server; }
  Server* server() const { return server_; }

  // The workflow snapshot store, or null when it failed to open (workflowSnapshotInitErr).
  workflowsnapshot::Store* workflowSnapshots() const { return snapshots_.get(); }
  const std::optional<base::Error>& workflowSnapshotInitErr() const { return snapshot_init_err_; }
  // The video production parent store, or null when it failed to open (videoParentInitErr).
  videoparent::Store* videoParents() const { return video_parents_.get(); }
  const std::optional<base::Error>& videoParentInitErr() const { return video_parent_init_err_; }
  // Set when the joint acceptance log failed to open; the service then has no repository.
  const std::optional<base::Error>& workflowRealJointAcceptanceInitErr() const {
    return acceptance_init_err_;
  }

  workflow::runtimev1::Service& service() override { return service_; }
  const workflow::runtimev1::Service& service() const { return service_; }
  const std::string& statePath() const { return state_path_; }
  workflow::runtimev1::NodeExecutor& nodeExecutor() { return *executor_; }
  // Replaces the node executor; before SetRunner, which hands it to the coordinator.
  void SetNodeExecutor(std::unique_ptr<workflow::runtimev1::NodeExecutor> executor);
  const base::Clock& clock() const override { return clock_; }

  // Installs the run of instances; before the first run is asked for.
  void SetRunner(std::shared_ptr<WorkflowInstanceRunner> runner);

  // Writes the state file (the coordinator's checkpoint too); saves that meet share one
  // write of the store, which orders them itself.
  [[nodiscard]] base::Status persistWorkflowV1() override;
  // Holds the persistence mutex: serialises the few host operations (design recovery,
  // node re-execution) that read, change and write the store as one step.
  [[nodiscard]] std::unique_lock<std::mutex> lockWorkflowV1Persist() { return std::unique_lock(persist_mu_); }
  // Serialises the control actions on one instance (by run key): held from the instance
  // read to the answer's read, so an action never acts on, or restores, a copy of the
  // instance that another control action has since changed. Lock order: this lock, then
  // the persistence mutex, a run handle's mutex or runs_mu_; never the reverse.
  [[nodiscard]] std::shared_ptr<void> lockWorkflowV1Control(std::string_view enterprise_code,
                                                            std::string_view instance_id) override;
  // True while a background run of the instance is registered.
  bool hasWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) const;
  // Asks for a background run; returns at once. Dropped silently for an unknown or
  // another user's instance, a paused or finished one, or one whose re-execution is
  // committing or accepted.
  void runWorkflowV1Async(const workflow::runtimev1::Identity& id, std::string_view instance_id) override;
  // Asks for the background run once the whole answer in rs has gone to the client (the
  // body is sent with its length through rs.stream), or once rs is dropped where no
  // listener writes it. A client gone before the last byte does not stop the run.
  void runWorkflowV1AfterAnswer(base::http::Response& rs, const workflow::runtimev1::Identity& id,
                                std::string instance_id);
  // Asks the active run of the instance to stop for a control action (pause, cancel): a
  // stopped run leaves the status and node runs to the action and the next run. Called
  // inside the engine's status change, so it takes runs_mu_ only (lock order: the engine's
  // lock, then runs_mu_); the run's context is cancelled afterwards (cancelWorkflowV1Run).
  void stopWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) override;
  // Cancels the active run of the instance; false when none is active.
  bool cancelWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) override;
  // Runs registered now.
  std::size_t activeRuns() const;
  // Restart recovery for the bound identity (nothing without one): failed instances get
  // their automatic quality repair, queued, running and waiting_external ones a run.
  void recoverWorkflowV1(const std::optional<WorkflowIdentity>& identity);

  // Hands each route to its handler; routes served by no handler yet answer 503
  // "adapter_route_unavailable".
  void Serve(WorkflowRoute route, const WorkflowIdentity& id, base::http::Request& rq,
             base::http::Response& rs) override;

 private:
  struct RunHandle;
  static std::string RunKey(std::string_view enterprise_code, std::string_view instance_id);
  void RunTask(const std::string& key, const std::string& instance_id,
               const std::shared_ptr<RunHandle>& handle);
  void finishWorkflowV1Run(const std::string& key, const std::string& instance_id,
                           const std::shared_ptr<RunHandle>& handle);
  void SchedulePoll(const workflow::runtimev1::Identity& id, const std::string& instance_id);
  std::shared_ptr<WorkflowInstanceRunner> Runner() const;

  const Config cfg_;
  TaskRunner& tasks_;
  const base::Clock& clock_;
  Server* server_ = nullptr;
  workflow::runtimev1::Service service_;
  const std::string state_path_;
  std::unique_ptr<workflow::runtimev1::NodeExecutor> executor_;
  std::unique_ptr<workflowsnapshot::Store> snapshots_;
  std::optional<base::Error> snapshot_init_err_;
  std::unique_ptr<videoparent::Store> video_parents_;
  std::optional<base::Error> video_parent_init_err_;
  std::optional<base::Error> acceptance_init_err_;

  std::mutex persist_mu_;  // serialises the read-change-write operations of lockWorkflowV1Persist

  struct ControlLock;
  std::mutex control_mu_;  // guards control_locks_; held only to find or add an entry
  std::map<std::string, std::weak_ptr<std::mutex>> control_locks_;  // run key → its control mutex

  // Lock order: a handle's mutex, then runs_mu_; the engine's lock, then runs_mu_; never
  // the reverse.
  mutable std::mutex runs_mu_;                              // guards runs_ and runner_
  std::map<std::string, std::shared_ptr<RunHandle>> runs_;  // run key → active run
  std::shared_ptr<WorkflowInstanceRunner> runner_;
};

}  // namespace veskcore::adapter
