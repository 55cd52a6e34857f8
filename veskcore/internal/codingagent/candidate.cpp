// Change candidates: the request checks, the one-attempt rule per workflow, the candidate
// directory and its record, and settlement.
#include <sys/stat.h>

#include <filesystem>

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

bool ProjectReady(const Project& p) {
  return fs::path(p.Root).is_absolute() && p.CloudModelPolicy == "minimal" && !p.Checks.empty() &&
         p.MaxFiles >= 1 && p.MaxFiles <= 20 && p.MaxLines >= 1 && p.MaxLines <= 2000;
}

bool ChecksConfigured(const Project& p) {
  for (const Check& c : p.Checks) {
    if (c.ID.empty() || c.Argv.empty() || !fs::path(c.Argv.front()).is_absolute()) return false;
  }
  return true;
}

}  // namespace

bool Service::agentAvailable() const { return models_ != nullptr && models_->HasAgent(); }

AgentOutcome Service::agentTurn(const base::Context& ctx, const std::string& clone, const std::string& goal,
                                const std::vector<std::string>& allowed, const Project& project,
                                const std::string& model) const {
  if (agentAvailable()) return models_->RunAgent(ctx, clone, goal, allowed, project, model);
  return runAgent(ctx, clone, goal, allowed, project, model);
}

skill::Result Service::candidate(const base::Context& ctx, const Identity& who, std::string_view tool,
                                 const json::Object& args) {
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
  auto names = internal::candidateDirs(config_.StateRoot);
  if (!names) return fail(kErrStateUnavailable);
  for (const std::string& name : *names) {
    auto bytes = base::ReadFile(config_.StateRoot + "/" + name + "/" + std::string(kRecordFile));
    if (!bytes) return fail("coding_receipt_unreadable");
    auto rec = json::Decode<Record>(*bytes);
    if (!rec) return fail("coding_receipt_invalid");
    if (rec->Enterprise != who.Enterprise || rec->User != who.User || rec->Instance != who.Instance ||
        rec->Workflow != who.Workflow) {
      continue;
    }
    if (rec->Dispatch == who.Dispatch && rec->Request == args && rec->Status == kCandidateVerified) {
      return succeed(rec->Result ? std::move(*rec->Result) : json::Object{});
    }
    return fail("coding_attempt_exhausted_or_recovery_required");
  }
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
  if (!writeJSON(dir + "/" + std::string(kRecordFile), record)) return fail("coding_receipt_write_failed");
  (void)tool;
  return finishCandidate(ctx, dir, allowed, project, record, argText(args, "model"));
}

skill::Result Service::finishCandidate(const base::Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& allowed, const Project& project,
                                       Record& record, const std::string& model) {
  Build b = build(ctx, dir, allowed, project, record, model);
  if (b.error) {
    record.Status = std::string(kCandidateFailed);
    record.ErrorCode = b.error->text();
  } else {
    record.Status = std::string(kCandidateVerified);
    record.Commit = b.result ? internal::memberText(*b.result, "candidate_commit") : std::string();
  }
  record.Result = b.result;
  if (!writeJSON(dir + "/" + std::string(kRecordFile), record)) {
    return fail("coding_receipt_write_failed", std::move(b.result));
  }
  if (b.error) return fail(b.error->text(), std::move(b.result));
  return succeed(b.result ? std::move(*b.result) : json::Object{});
}

}  // namespace veskcore::codingagent
