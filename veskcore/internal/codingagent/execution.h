// Background runs of change candidates: the in-process handle of one run (its stop flag,
// interrupt and file gate), the registry of those handles by candidate directory, and the
// runner their tasks go to. The registry is owned by the host process (the adapter's
// composition root) and handed to every Service it builds; it is never stored on disk.
//   codingagent::ExecutionSessions sessions(tasks);     // tasks: a BackgroundTasks
//   codingagent::Service agent(config, nullptr, nullptr, &sessions);
//   if (auto s = sessions.at(dir)) s->stop();           // closes the gate, sends the interrupt
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codingagent {

inline constexpr std::string_view kErrExecutionContractInvalid = "coding_execution_contract_invalid";
inline constexpr std::string_view kErrExecutionInputInvalid = "coding_execution_input_invalid";
inline constexpr std::string_view kErrExecutionRecoveryRequired = "coding_execution_recovery_required";
inline constexpr std::string_view kErrExecutionStopped = "coding_execution_stopped";
inline constexpr std::string_view kErrObservationCancelled = "coding_observation_cancelled";
inline constexpr std::string_view kExecutionRecoveryStatus = "recovery_required";

// Where background work runs: the host's owned and joined tasks. A task gets a context that
// ends when the host stops.
class BackgroundTasks {
 public:
  using Task = std::function<void(const base::Context& ctx)>;
  virtual ~BackgroundTasks() = default;
  // False, and the task is not run, once the host is stopping.
  virtual bool Start(Task task) = 0;
};

// The handle of one background run, shared by the run itself and by inspect and
// interrupt calls. Bound functions are always called outside mu_, so that a gate waiting
// for a tool call in progress never blocks the session.
class ExecutionSession : public std::enable_shared_from_this<ExecutionSession> {
 public:
  // tasks runs the interrupt request and must outlive the session's tasks.
  explicit ExecutionSession(BackgroundTasks& tasks) : tasks_(tasks) {}

  struct State {
    bool stopped = false;
    bool acknowledged = false;
    std::string remote;
  };
  State state() const;
  // Requests a stop: closes the gate and sends the interrupt once it is bound. Does
  // nothing once settled.
  void stop();
  // Sends the interrupt (at most once, in a task of its own, limited to 5 s) when a stop
  // was requested and an interrupt is bound.
  void send();
  // The gate-closing function of the run's turn; called at once when already stopped.
  void bindGate(std::function<void()> gate);
  // The turn's interrupt; a stop requested earlier is sent at once.
  void bindInterrupt(std::function<base::Status(const base::Context&)> interrupt);
  // The last turn status the app-server reported.
  void setRemote(std::string status);

  // Settlement: marks the session settled and returns its state with the session lock
  // held; the caller writes the record before releasing it, so a stop lands wholly
  // before or wholly after settlement.
  std::unique_lock<std::mutex> settle(State& out);

 private:
  BackgroundTasks& tasks_;
  mutable std::mutex mu_;  // guards every member below
  bool stopped_ = false;
  bool sent_ = false;
  bool acknowledged_ = false;
  bool settled_ = false;
  std::string remote_;
  std::function<base::Status(const base::Context&)> interrupt_;
  std::function<void()> gate_;
};

// The sessions of the runs going in this process, by candidate directory path (the state
// root joined with the candidate id, spelt the same everywhere).
class ExecutionSessions {
 public:
  // tasks must outlive the registry.
  explicit ExecutionSessions(BackgroundTasks& tasks) : tasks_(tasks) {}

  // A new unstopped session registered under dir (replacing none: dir is a new candidate).
  std::shared_ptr<ExecutionSession> create(const std::string& dir);
  // The session of dir, or null (sessionAt).
  std::shared_ptr<ExecutionSession> at(const std::string& dir) const;
  void remove(const std::string& dir);
  std::size_t size() const;
  BackgroundTasks& tasks() { return tasks_; }

 private:
  BackgroundTasks& tasks_;
  mutable std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<ExecutionSession>> sessions_;
};

// Holds the arguments of an execution tool to its published contract: only the
// contract's keys, all of its required ones, and a non-empty "model" for start.
// "coding_tool_unsupported", "coding_execution_contract_invalid" or
// "coding_execution_input_invalid".
[[nodiscard]] base::Status validateExecutionInput(const skill::Dispatch& d);

}  // namespace veskcore::codingagent
