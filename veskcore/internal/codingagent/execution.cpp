// Execution sessions, the execution tools' argument check, and "coding_execution_inspect"
// and "coding_execution_interrupt" over the candidate records and their evidence.
#include "veskcore/internal/codingagent/execution.h"

#include <cerrno>
#include <chrono>
#include <set>

#include "application/coding_execution_contract.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/evidence.h"

namespace veskcore::codingagent {

namespace json = base::json;
using internal::fail;
using internal::succeed;

namespace {

constexpr auto kInterruptLimit = std::chrono::seconds(5);
constexpr auto kInspectPoll = std::chrono::milliseconds(50);
constexpr int64_t kMaxWaitMs = 30000;

}  // namespace

ExecutionSession::State ExecutionSession::state() const {
  std::lock_guard lock(mu_);
  return {stopped_, acknowledged_, remote_};
}

// Marks the stop, runs the gate and asks for the interrupt. A repeated call runs the gate again,
// while send lets the interrupt out once; after settle it does nothing.
void ExecutionSession::stop() {
  std::function<void()> gate;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    stopped_ = true;
    gate = gate_;
  }
  // Called after mu_ is released: the mutex is not recursive, so a gate that asked for state()
  // would block on itself.
  if (gate) gate();
  send();
}

// stop and bindInterrupt both end here, so the interrupt starts as soon as the stop and the
// callback are both present, whichever came first.
void ExecutionSession::send() {
  std::function<base::Status(const base::Context&)> interrupt;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ || sent_ || !interrupt_) return;
    sent_ = true;
    interrupt = interrupt_;
  }
  // The interrupt answers on its own time: inspect and interrupt calls never wait for it.
  (void)tasks_.Start([self = shared_from_this(), interrupt](const base::Context& ctx) {
    const base::Context limited = base::Context::WithTimeout(ctx, kInterruptLimit);
    const bool ok = interrupt(limited).has_value();
    std::lock_guard lock(self->mu_);
    self->acknowledged_ = ok;
  });
}

// Storing the gate and reading stopped_ under one lock closes the gap between them: either stop
// finds the gate, or this call finds the stop and runs the gate itself.
void ExecutionSession::bindGate(std::function<void()> gate) {
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    gate_ = gate;
    stopped = stopped_;
  }
  if (stopped && gate) gate();
}

void ExecutionSession::bindInterrupt(std::function<base::Status(const base::Context&)> interrupt) {
  {
    std::lock_guard lock(mu_);
    interrupt_ = std::move(interrupt);
  }
  send();
}

void ExecutionSession::setRemote(std::string status) {
  std::lock_guard lock(mu_);
  remote_ = std::move(status);
}

// Returns with mu_ still held. While the caller keeps the lock, stop, state and setRemote wait;
// once it is released, stop sees settled_ and returns, so out holds the last word on whether a
// stop was asked for. The holder must not call those methods on the same thread.
std::unique_lock<std::mutex> ExecutionSession::settle(State& out) {
  std::unique_lock lock(mu_);
  settled_ = true;
  out = {stopped_, acknowledged_, remote_};
  return lock;
}

std::shared_ptr<ExecutionSession> ExecutionSessions::create(const std::string& dir) {
  auto session = std::make_shared<ExecutionSession>(tasks_);
  std::lock_guard lock(mu_);
  sessions_[dir] = session;
  return session;
}

std::shared_ptr<ExecutionSession> ExecutionSessions::at(const std::string& dir) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(dir);
  return it == sessions_.end() ? nullptr : it->second;
}

void ExecutionSessions::remove(const std::string& dir) {
  std::lock_guard lock(mu_);
  sessions_.erase(dir);
}

std::size_t ExecutionSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Checks names, not types: "properties" lists the keys allowed, "required" those that must be
// there. Types and ranges are left to the tool, as inspectExecution does in its own loop.
base::Status validateExecutionInput(const skill::Dispatch& d) {
  auto contract = application::CodingExecutionContract(d.tool_name);
  if (!contract) return base::Fail(kErrToolUnsupported);
  auto schema = json::Read(contract->Input);
  const json::Object* props =
      schema && schema->IsObject() ? schema->AsObject().FindObject("properties") : nullptr;
  const json::Array* required =
      schema && schema->IsObject() ? schema->AsObject().FindArray("required") : nullptr;
  if (!props || !required) return base::Fail(kErrExecutionContractInvalid);
  std::set<std::string, std::less<>> names;
  for (const json::Value& v : *required) {
    if (!v.IsString()) return base::Fail(kErrExecutionContractInvalid);
    names.insert(v.AsString());
  }
  const json::Object args = d.arguments ? *d.arguments : json::Object{};
  for (const json::Member& m : args) {
    if (!props->Contains(m.key)) return base::Fail(kErrExecutionInputInvalid);
  }
  for (const std::string& name : names) {
    if (!args.Contains(name)) return base::Fail(kErrExecutionInputInvalid);
  }
  if (d.tool_name == application::kCodingExecutionStart && internal::argText(args, "model").empty()) {
    return base::Fail(kErrExecutionInputInvalid);
  }
  return base::Ok();
}

std::shared_ptr<ExecutionSession> Service::sessionAt(const std::string& dir) const {
  return sessions_ ? sessions_->at(dir) : nullptr;
}

base::Result<Service::Execution> Service::executionRecord(const std::string& workflow,
                                                          const std::string& project_id,
                                                          const std::string& dispatch_id,
                                                          const skill::Dispatch& d) const {
  if (!config_.Projects.contains(project_id)) return base::Fail(internal::kErrProjectNotConfigured);
  auto names = internal::candidateDirs(config_.StateRoot);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    const std::string dir = config_.StateRoot + "/" + name;
    auto bytes = base::ReadFile(dir + "/" + std::string(kRecordFile));
    if (!bytes) continue;
    auto rec = json::Decode<Record>(*bytes);
    // The caller's identity comes from the dispatch, not from its arguments. A run of another user
    // or workflow is skipped like any mismatch and ends in the same not-found error as a run that
    // does not exist.
    if (!rec || rec->ID != name || rec->Enterprise != d.enterprise_code || rec->User != d.user_id ||
        rec->Instance != d.instance_code || rec->Workflow != workflow || rec->ProjectID != project_id ||
        rec->Dispatch != dispatch_id) {
      continue;
    }
    return Execution{dir, std::move(*rec)};
  }
  return base::Fail(internal::kErrObservationNotFound);
}

// Serves both tools. Each pass of the loop reads the record anew; an interrupt answers in its
// first pass, an inspect also searches the journal and polls until it has something to tell or
// wait_ms is over.
skill::Result Service::inspectExecution(const base::Context& ctx, const std::string& workflow,
                                        const skill::Dispatch& d) const {
  if (auto st = validateExecutionInput(d); !st) return fail(st.error().text());
  const json::Object args = d.arguments ? *d.arguments : json::Object{};
  std::string project_id, dispatch_id;
  int64_t after = 0, wait_ms = 0;
  // Writes out only when the number has an int64 value, so the branches with empty bodies below
  // have done their work in the condition, and a wrong type falls to the final else.
  auto integer = [](const json::Value& v, int64_t& out) {
    if (!v.IsNumber() || !v.AsNumber().AsInt64()) return false;
    out = v.AsNumber().AsInt64().value_or(0);
    return true;
  };
  for (const json::Member& m : args) {
    if (m.key == "project_id" && m.value.IsString()) {
      project_id = m.value.AsString();
    } else if (m.key == "execution_dispatch_id" && m.value.IsString()) {
      dispatch_id = m.value.AsString();
    } else if (m.key == "after_sequence" && integer(m.value, after)) {
    } else if (m.key == "wait_ms" && integer(m.value, wait_ms)) {
    } else {
      return fail(kErrExecutionInputInvalid);
    }
  }
  // An absent id is still "" here and is refused; an absent after_sequence or wait_ms stays 0,
  // meaning from the first event and without waiting.
  if (project_id.empty() || dispatch_id.empty() || after < 0 || wait_ms < 0 || wait_ms > kMaxWaitMs) {
    return fail(kErrExecutionInputInvalid);
  }
  const bool interrupt = d.tool_name == application::kCodingExecutionInterrupt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (true) {
    auto run = executionRecord(workflow, project_id, dispatch_id, d);
    if (!run) return fail(run.error().text());
    const Record& rec = run->record;
    const std::shared_ptr<ExecutionSession> session = sessionAt(run->dir);
    ExecutionSession::State st =
        session ? session->state()
                : ExecutionSession::State{rec.StopRequested, rec.InterruptAcknowledged, rec.RemoteStatus};
    if (interrupt) {
      if (session) {
        session->stop();
        // Read again to carry the stop just made. interrupt_acknowledged may still be false, as
        // the interrupt runs in its own task.
        st = session->state();
      } else if (rec.Status == kCandidateRunning) {
        // Marked running with no session here means there is nothing to call stop on; a finished
        // run without a session falls through and answers from its record.
        return fail(kErrExecutionRecoveryRequired);
      }
      return succeed(json::Object{{"stop_requested", st.stopped},
                                  {"interrupt_acknowledged", st.acknowledged},
                                  {"remote_status", st.remote}});
    }
    const std::string status =
        rec.Status == kCandidateRunning && !session ? std::string(kExecutionRecoveryStatus) : rec.Status;

    // The next workspace snapshot after the cursor, passing over other kinds of event.
    std::optional<int64_t> found;
    json::Value files = json::Object{};
    json::Value scope = json::Array{};
    const std::string observation = run->dir + "/observation";
    // With after = 1 and snapshots at 1 and 4, events 2 and 3 are passed over and 4 is returned;
    // the caller sends 4 as its next cursor.
    for (int64_t n = after + 1;; ++n) {
      auto event = readEvidence(observation, n);
      if (!event) {
        // Numbers have no gaps, so the first missing file is the end of the journal; other read
        // errors fail the call.
        if (event.error().SystemErrno() == ENOENT) break;
        return fail(internal::kErrObservationUnreadable);
      }
      const std::string* kind = event->FindString("kind");
      if (!kind) return fail(internal::kErrObservationUnreadable);
      if (*kind != kEventSnapshot) continue;
      const json::Object* data = event->FindObject("data");
      const json::Object* snapshot_files = data ? data->FindObject("files") : nullptr;
      if (!snapshot_files) return fail(internal::kErrObservationUnreadable);
      found = n;
      files = *snapshot_files;
      const json::Value* s = data->Find("read_scope");
      scope = s && s->IsArray() ? *s : json::Value();
      break;
    }
    // The search comes before the deadline test, so wait_ms 0 still gets one full pass. With
    // nothing found, snapshot_sequence repeats after and the cursor stays.
    if (found || status != kCandidateRunning || std::chrono::steady_clock::now() >= deadline) {
      return succeed(json::Object{{"execution_status", status},
                                  {"snapshot_sequence", found ? *found : after},
                                  {"files", std::move(files)},
                                  {"read_scope", std::move(scope)},
                                  {"stop_requested", st.stopped},
                                  {"interrupt_acknowledged", st.acknowledged},
                                  {"remote_status", st.remote},
                                  {"error_code", rec.ErrorCode},
                                  {"candidate_id", rec.ID},
                                  {"candidate_commit", rec.Commit}});
    }
    // With wait_ms 120 and a run that stays silent, passes start near 0, 50, 100 and 150 ms, and
    // the last one answers.
    if (ctx.WaitFor(kInspectPoll)) return fail(kErrObservationCancelled);
  }
}

}  // namespace veskcore::codingagent
