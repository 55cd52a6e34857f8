/*
 * Runs one tool call of the coding agent: checks the caller's identity and the state root, routes
 * by tool name and returns a success or failure result. Observation reads and the execution
 * inspect and interrupt tools branch off before the controller lock; the rest run while a lock
 * file exists in the state root. The helpers in front serve the handlers: receiptScan looks for an
 * earlier record of the same dispatch, and RecordFile keeps the record that such a scan can later
 * find. The order in Execute matters, since nothing may be created on disk before the identity is
 * complete.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;

namespace internal {

// The code doubles as the message. A result may go along with a failure, as receiptScan does when
// it refuses a replay.
skill::Result fail(std::string_view code, std::optional<json::Object> result) {
  skill::Result r;
  r.status = "failed";
  r.error_code = r.error_message = std::string(code);
  r.result = std::move(result);
  return r;
}

skill::Result succeed(json::Object result) {
  skill::Result r;
  r.status = "success";
  r.result = std::move(result);
  return r;
}

// Gives an empty string when FindString finds nothing, so callers can't tell a missing argument
// from a blank one.
std::string argText(const json::Object& args, std::string_view key) {
  const std::string* s = args.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

std::string memberText(const json::Object& o, std::string_view key) { return argText(o, key); }

json::Object missingUsage() { return json::Object{{"usage_status", std::string(kUsageMissing)}}; }

// Three outcomes: nullopt means no record has this identity and the caller may go on; success
// repeats the stored result of a completed, identical request; failure means the store can't be
// used or the dispatch was already spent.
std::optional<skill::Result> receiptScan(const std::string& store_dir, const Identity& who,
                                         const json::Object& request, const StoreCodes& codes) {
  if (!base::MakeDirs(store_dir, 0700)) return fail(codes.unavailable);
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are not followed: a store entry is a directory the agent made.
    if (it->symlink_status(ec).type() == std::filesystem::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return fail(codes.unavailable);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto bytes = base::ReadFile(store_dir + "/" + name + "/" + std::string(kRecordFile));
    // A record that can't be read might be the one for this dispatch, so the scan stops here
    // instead of reporting that none exists.
    if (!bytes) return fail(codes.unreadable);
    auto rec = json::Decode<AnalysisRecord>(*bytes);
    if (!rec) return fail(codes.unreadable);
    if (rec->Enterprise != who.Enterprise || rec->User != who.User || rec->Instance != who.Instance ||
        rec->Workflow != who.Workflow || rec->Dispatch != who.Dispatch) {
      continue;
    }
    // Reusing a dispatch id with a changed request, or while its record isn't completed, falls
    // through to the replay code.
    if (rec->State == kStateCompleted && rec->Request == request) {
      return succeed(rec->Result ? std::move(*rec->Result) : json::Object{});
    }
    return fail(codes.replay, std::move(rec->Result));
  }
  return std::nullopt;
}

base::Result<SourceArgs> sourceArgs(const json::Object& args) {
  SourceArgs s{argText(args, "source_kind"), argText(args, "source_locator"), argText(args, "description")};
  const bool known = s.kind == "description" || s.kind == "directory" || s.kind == "git";
  // Sizes are bytes after trimming. A "description" source needs a description and no locator;
  // "directory" and "git" need a locator, and their description may be empty.
  if (s.description.size() > 16000 || s.locator.size() > 2000 || !known ||
      (s.kind == "description" && (s.description.empty() || !s.locator.empty())) ||
      (s.kind != "description" && s.locator.empty())) {
    return base::Fail(internal::kErrProductInputInvalid);
  }
  return s;
}

base::Result<std::string> newID() {
  auto hex = base::RandomHex(16);
  if (!hex) return base::Fail(kErrIdentityUnavailable, hex.error());
  return hex;
}

// Only fills the record in memory; nothing reaches the disk until Write. The directory name is
// kept for that call.
RecordFile::RecordFile(std::string dir, const Identity& who, json::Object request) : dir_(std::move(dir)) {
  record_.Enterprise = who.Enterprise;
  record_.User = who.User;
  record_.Instance = who.Instance;
  record_.Workflow = who.Workflow;
  record_.Dispatch = who.Dispatch;
  record_.Request = std::move(request);
}

base::Status RecordFile::Write(std::string_view state, std::optional<json::Object> result) {
  record_.State = std::string(state);
  // Without a new result the earlier one stays, so a state change alone doesn't erase it.
  if (result) record_.Result = std::move(result);
  return writeJSON(dir_ + "/" + std::string(kRecordFile), record_);
}

}  // namespace internal

namespace {

using internal::fail;

constexpr std::string_view kUnlockedExecutionTools[] = {"coding_execution_inspect",
                                                        "coding_execution_interrupt"};
constexpr std::string_view kArtifactTools[] = {"coding_product_specify", "coding_implementation_plan",
                                               "coding_tasks_decompose", "coding_artifacts_check"};

bool OneOf(std::string_view tool, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

}  // namespace

skill::Result Service::Execute(const base::Context& ctx, const std::string& workflow,
                               const skill::Dispatch& d) {
  const Identity who{d.enterprise_code, d.user_id, d.instance_code, workflow, d.dispatch_id};
  if (who.Enterprise.empty() || who.User.empty() || who.Instance.empty() || who.Workflow.empty() ||
      who.Dispatch.empty()) {
    return fail(kErrIdentityRequired);
  }
  if (!std::filesystem::path(config_.StateRoot).is_absolute()) return fail(kErrRuntimeNotConfigured);
  if (!base::MakeDirs(config_.StateRoot, 0700)) return fail(kErrStateUnavailable);
  // These tools return before the lock is touched, so they work even while a long call holds it.
  if (d.tool_name == "coding_observation_read") return readObservation(workflow, d);
  if (OneOf(d.tool_name, kUnlockedExecutionTools)) return inspectExecution(ctx, workflow, d);
  // Checked before the lock, so a malformed start is told so even while another call runs.
  if (d.tool_name == "coding_execution_start") {
    if (auto st = validateExecutionInput(d); !st) return fail(st.error().text());
  }

  const std::string lock = config_.StateRoot + "/" + std::string(kLockFile);
  // O_EXCL makes creation fail if the file exists, so of two callers just one gets through. The
  // file's existence is the lock, not the descriptor, which can therefore be closed at once. There
  // is no waiting: the loser is told busy.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kErrRuntimeBusy);
  ::close(fd);

  const json::Object args = d.arguments ? *d.arguments : json::Object{};
  // Each branch stores its result instead of returning, so control reaches the unlink below.
  skill::Result result;
  if (d.tool_name == "coding_product_analyze") {
    result = analyzeProduct(ctx, who, args);
  } else if (OneOf(d.tool_name, kArtifactTools)) {
    result = createArtifact(ctx, who, d.tool_name, args);
  } else if (d.tool_name == "coding_change_candidate" || d.tool_name == "coding_execution_start") {
    result = candidate(ctx, who, d.tool_name, args);
  } else if (d.tool_name == "coding_change_accept") {
    result = accept(ctx, who, args);
  } else {
    result = fail(kErrToolUnsupported);
  }
  (void)::unlink(lock.c_str());
  return result;
}

}  // namespace veskcore::codingagent
