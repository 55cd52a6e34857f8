// Change candidates: the request checks, the one-attempt rule per workflow, the candidate
// directory and its record, and settlement.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/json/reader.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace fs = std::filesystem;
using internal::argText;
using internal::fail;
using internal::succeed;

namespace {

// The limits are inclusive: 20 files and 2000 lines are accepted, 21 or 2001 are not. An empty
// check list is refused here, since ChecksConfigured would accept it and the build would then
// verify nothing.
bool ProjectReady(const Project& p) {
  return fs::path(p.Root).is_absolute() && p.CloudModelPolicy == "minimal" && !p.Checks.empty() &&
         p.MaxFiles >= 1 && p.MaxFiles <= 20 && p.MaxLines >= 1 && p.MaxLines <= 2000;
}

// An absolute program path doesn't depend on PATH or on the verify clone the check runs in. The
// non-empty Argv is also what lets build() take its first element.
bool ChecksConfigured(const Project& p) {
  for (const Check& c : p.Checks) {
    if (c.ID.empty() || c.Argv.empty() || !fs::path(c.Argv.front()).is_absolute()) return false;
  }
  return true;
}

}  // namespace

bool Service::agentAvailable() const { return models_ != nullptr && models_->HasAgent(); }

// A configured model backend with an agent takes the turn; otherwise the built-in runAgent does.
// Both work on the clone directory they are given.
AgentOutcome Service::agentTurn(const base::Context& ctx, const std::string& clone, const std::string& goal,
                                const std::vector<std::string>& allowed, const Project& project,
                                const std::string& model) const {
  if (agentAvailable()) return models_->RunAgent(ctx, clone, goal, allowed, project, model);
  return runAgent(ctx, clone, goal, allowed, project, model);
}

// The request and configuration checks come first and stop at the first failure, before anything
// is created, so a refused request doesn't use up the workflow's attempt. From the first writeJSON
// on, the attempt is spent whatever the outcome.
skill::Result Service::candidate(const base::Context& ctx, const Identity& who, std::string_view tool,
                                 const json::Object& args) {
  // A missing value or the string "true" is not the boolean true and is refused too.
  if (args.FindBool("approved") != std::optional<bool>(true))
    return fail(internal::kErrAuthorizationRequired);
  const std::string authorization = argText(args, "authorization_interaction_id");
  if (authorization.empty()) return fail(internal::kErrAuthorizationRequired);
  if (confirmations_ && !confirmations_->Confirmed(who, authorization)) {
    return fail(internal::kErrAuthorizationRequired);
  }
  const std::string project_id = argText(args, "project_id");
  const auto found = config_.Projects.find(project_id);
  if (found == config_.Projects.end() || !ProjectReady(found->second))
    return fail("coding_project_not_ready");
  const Project& project = found->second;
  const std::string base_commit = argText(args, "expected_commit");
  const std::string goal = argText(args, "goal");
  if (!commitID(base_commit) || goal.empty() || goal.size() > 16000) return fail("coding_request_invalid");

  std::vector<std::string> allowed;
  // A null list stands for every malformed shape: key missing, not an array, or an element that
  // isn't a string. They all end in coding_scope_invalid below.
  const json::Array* list = args.FindArray("allowed_paths");
  if (list) {
    for (const json::Value& v : *list) {
      if (!v.IsString()) {
        list = nullptr;
        break;
      }
      allowed.push_back(v.AsString());
    }
  }
  if (!list || allowed.empty() || static_cast<int64_t>(allowed.size()) > project.MaxFiles) {
    return fail("coding_scope_invalid");
  }
  for (const std::string& path : allowed) {
    if (!pathAllowed(path, project.WritePaths) || pathAllowed(path, project.ProtectedPaths)) {
      return fail("coding_scope_denied");
    }
  }
  if (!ChecksConfigured(project)) return fail("coding_check_not_configured");

  // One attempt per workflow: the first record of the caller's workflow decides. An
  // unlistable state root fails rather than reading as empty, which would allow a second.
  const bool start = tool == "coding_execution_start";
  auto started = [](const Record& r) {
    return succeed(json::Object{
        {"project_id", r.ProjectID}, {"execution_dispatch_id", r.Dispatch}, {"execution_status", r.Status}});
  };
  auto names = internal::candidateDirs(config_.StateRoot);
  if (!names) return fail(kErrStateUnavailable);
  for (const std::string& name : *names) {
    // One record that can't be read or decoded refuses the call, even if it belongs to someone
    // else, because its workflow can't be told.
    auto bytes = base::ReadFile(config_.StateRoot + "/" + name + "/" + std::string(kRecordFile));
    if (!bytes) return fail("coding_receipt_unreadable");
    auto rec = json::Decode<Record>(*bytes);
    if (!rec) return fail("coding_receipt_invalid");
    // The dispatch is left out on purpose of identity: a new dispatch in the same workflow still
    // finds the earlier attempt.
    if (rec->Enterprise != who.Enterprise || rec->User != who.User || rec->Instance != who.Instance ||
        rec->Workflow != who.Workflow) {
      continue;
    }
    // The whole argument object is compared, so a changed model alone makes it a different
    // request.
    const bool same = rec->Dispatch == who.Dispatch && rec->Request == args;
    if (same && start) {
      // A settled record, or a running one with a live session, can be reported again. "running"
      // without a session means the process that ran it is gone, so no one will settle it.
      if (rec->Status != kCandidateRunning || sessionAt(config_.StateRoot + "/" + name)) return started(*rec);
      return fail(kErrExecutionRecoveryRequired);
    }
    // A failed record isn't replayed; it falls through to the exhausted code, as does a different
    // request or a run still in progress.
    if (same && rec->Status == kCandidateVerified) {
      return succeed(rec->Result ? std::move(*rec->Result) : json::Object{});
    }
    return fail("coding_attempt_exhausted_or_recovery_required");
  }
  // Without a host to run it, a background run would never be watched or settled.
  if (start && !sessions_) return fail(kErrToolUnavailable);
  auto id = internal::newID();
  if (!id) return fail("coding_id_failed");
  const std::string dir = config_.StateRoot + "/" + *id;
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(kErrStateUnavailable);
  Record record;
  record.ID = *id;
  record.Enterprise = who.Enterprise;
  record.User = who.User;
  record.Instance = who.Instance;
  record.Workflow = who.Workflow;
  record.Dispatch = who.Dispatch;
  record.ProjectID = project_id;
  record.Goal = goal;
  record.Base = base_commit;
  record.Status = std::string(kCandidateRunning);
  record.Request = args;
  // The record is written as "running" before the build starts. If the process dies midway it
  // stays on disk and keeps the workflow from getting a second attempt.
  if (!writeJSON(dir + "/" + std::string(kRecordFile), record)) return fail("coding_receipt_write_failed");
  const std::string model = argText(args, "model");
  if (!start) return finishCandidate(ctx, dir, allowed, project, record, model);

  // The run outlives this call and its Service: it gets a copy of its own, and the host's
  // context, which ends only when the host stops.
  sessions_->create(dir);
  Service runner(config_, models_, nullptr, sessions_);
  // The task captures this pointer rather than the Service, which may be gone when the run ends.
  // project is a reference into config_, but capturing it by value copies the Project.
  ExecutionSessions* sessions = sessions_;
  const bool running = sessions_->tasks().Start(
      [runner, dir, allowed, project, record, model, sessions](const base::Context& task_ctx) mutable {
        (void)runner.finishCandidate(task_ctx, dir, allowed, project, record, model);
        sessions->remove(dir);
      });
  if (!running) {
    // The host is stopping: the record stays "running" without a session, as after a crash.
    sessions_->remove(dir);
    return fail(kErrExecutionRecoveryRequired);
  }
  // The task changes its own copy of the record, so this one still says "running" even if the run
  // has already settled.
  return started(record);
}

// Shared by the direct call and the background task: runs the build, then writes its outcome over
// the "running" record. The result is handed back with a failure as well, so usage isn't lost.
skill::Result Service::finishCandidate(const base::Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& allowed, const Project& project,
                                       Record& record, const std::string& model) {
  Build b = build(ctx, dir, allowed, project, record, model);
  const std::shared_ptr<ExecutionSession> session = sessionAt(dir);
  // A background run cut short by the host's stop is not settled: its record stays
  // "running" and is reported "recovery_required", as after a crash.
  if (session && b.error && ctx.Done()) return fail(b.error->text(), std::move(b.result));
  // Declared outside the block so that the lock returned by settle() is held until the record is
  // written. The session pointer is declared earlier and so is released after the lock.
  std::unique_lock<std::mutex> settled;
  if (session) {
    ExecutionSession::State st;
    settled = session->settle(st);
    record.StopRequested = st.stopped;
    record.InterruptAcknowledged = st.acknowledged;
    record.RemoteStatus = st.remote;
    // A stop turns a finished build into a failure, but an error of the build's own is kept.
    if (st.stopped && !b.error) b.error = base::Error(std::string(kErrExecutionStopped));
  }
  if (b.error) {
    record.Status = std::string(kCandidateFailed);
    record.ErrorCode = b.error->text();
  } else {
    record.Status = std::string(kCandidateVerified);
    record.Commit = b.result ? internal::memberText(*b.result, "candidate_commit") : std::string();
  }
  // A copy, since the result is still needed for the answer below.
  record.Result = b.result;
  // If the outcome can't be stored, the caller hears that instead, even for a build that passed:
  // on disk the record would still say "running".
  if (!writeJSON(dir + "/" + std::string(kRecordFile), record)) {
    return fail("coding_receipt_write_failed", std::move(b.result));
  }
  if (b.error) return fail(b.error->text(), std::move(b.result));
  return succeed(b.result ? std::move(*b.result) : json::Object{});
}

}  // namespace veskcore::codingagent
