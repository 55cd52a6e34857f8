#include "veskcore/internal/adapter/dispatch/background_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/indent.h"
#include "base/json/reader.h"
#include "base/json/record_view.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

bool EndedStatus(std::string_view status) {
  return status == kJobSucceeded || status == kJobFailed || status == kJobCancelled ||
         status == kJobInterrupted;
}

int64_t MaxAttempts(const json::Object& policy) {
  const json::Number* n = policy.FindNumber("max_attempts");
  if (!n) return 2;
  if (n->IsIntegerLiteral()) {
    auto i = n->AsInt64();
    return i && *i > 0 ? *i : 2;
  }
  double v = n->AsDouble();
  return v > 0 ? static_cast<int64_t>(std::trunc(v)) : 2;
}

}  // namespace

bool backgroundDispatch(const tool::ToolDispatch& d) {
  if (const std::string* mode = d.invocation_policy.FindString("execution_mode")) {
    std::string m = base::ToLowerASCII(base::TrimSpace(*mode));
    if (m == "background" || m == "durable") return true;
  }
  auto flag = d.invocation_policy.FindBool("background");
  return flag && *flag;
}

std::string backgroundTerminalStatus(const tool::ToolResult& r) {
  std::string s = base::ToLowerASCII(base::TrimSpace(r.status));
  if (s == "success" || s == "completed" || s == "succeeded") return std::string(kJobSucceeded);
  if (s == "canceled" || s == "cancelled") return std::string(kJobCancelled);
  if (s == "interrupted") return std::string(kJobInterrupted);
  return std::string(kJobFailed);
}

std::chrono::seconds callbackDelay(int64_t attempts) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 30, 60};
  if (attempts < 1) attempts = 1;
  if (attempts > 6) attempts = 6;
  return std::chrono::seconds(kDelays[attempts - 1]);
}

fs::path backgroundJobsDir(const Config& cfg) { return runtimeRoot(cfg) / "data" / "background_jobs"; }

fs::path backgroundJobPath(const Config& cfg, std::string_view job_id) {
  return backgroundJobsDir(cfg) / (base::Sha256Hex(base::TrimSpace(job_id)) + ".json");
}

namespace {

constexpr std::string_view kDataFolder = "data";
constexpr std::string_view kJobsFolder = "data/background_jobs";

std::atomic<const std::function<void(std::string_view)>*> g_folder_opened_hook{nullptr};

// Once per path for the life of the process, however many requests meet the link; a
// few paths at most, so a flood of planted file links cannot grow the set.
void LogLinkRejectedOnce(const std::string& relative) {
  static std::mutex mu;
  static std::set<std::string> logged;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (logged.size() >= 16 || !logged.insert(relative).second) return;
  }
  base::Log("background jobs: ", relative,
            " under the runtime directory is a symbolic link; no job record is read or written through it");
}

base::Status LinkRejected(std::string_view relative) {
  LogLinkRejectedOnce(std::string(relative));
  return base::Fail(std::string(kErrBackgroundJobLinkRejected), base::Error(std::string(relative)));
}

bool IsLinkAt(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// An open folder, closed when it goes.
class Folder {
 public:
  Folder() = default;
  explicit Folder(int fd) : fd_(fd) {}
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The folder `name` of parent (named relative in messages), made (mode 0755) first when
// create is set. Opened without following a link, so whatever is read or written through
// it stays in the folder looked at here, even once a link stands in its place. Nothing
// when it is missing and create is not set.
base::Result<std::optional<Folder>> OpenFolderAt(const Folder& parent, std::string_view name,
                                                 std::string_view relative, bool create) {
  const std::string entry(name);
  if (create && ::mkdirat(parent.fd(), entry.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail("background_job_dir_failed", base::Error::FromErrno(errno));
  const int fd = ::openat(parent.fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || IsLinkAt(parent.fd(), entry)) return base::Fail(LinkRejected(relative).error());
    if (!create && e == ENOENT) return std::optional<Folder>();
    return base::Fail("background_job_dir_failed", base::Error::FromErrno(e));
  }
  Folder folder(fd);
  if (const auto* hook = g_folder_opened_hook.load()) (*hook)(relative);
  return std::optional<Folder>(std::move(folder));
}

// The jobs folder below the runtime directory, opened one folder at a time (the runtime
// directory itself as configured, "data" and "background_jobs" never through a link);
// made when create is set, else nothing when a folder is missing.
base::Result<std::optional<Folder>> OpenJobsFolder(const Config& cfg, bool create) {
  const fs::path root = runtimeRoot(cfg);
  if (create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return base::Fail("background_job_dir_failed", base::Error(ec.message()));
  }
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    if (!create && errno == ENOENT) return std::optional<Folder>();
    return base::Fail("background_job_dir_failed", base::Error::FromErrno(errno));
  }
  const Folder runtime(root_fd);
  auto data = OpenFolderAt(runtime, kDataFolder, kDataFolder, create);
  if (!data || !*data) return data;
  return OpenFolderAt(**data, "background_jobs", kJobsFolder, create);
}

// The job file's name in the jobs folder.
std::string JobFileName(std::string_view job_id) {
  return base::Sha256Hex(base::TrimSpace(job_id)) + ".json";
}

std::string JobFileRelative(const std::string& name) { return std::string(kJobsFolder) + "/" + name; }

// The dispatch of a job whose run took its arguments over, written with them from where
// they went.
struct DispatchWithArguments {
  const tool::ToolDispatch* dispatch = nullptr;
  const json::Object* arguments = nullptr;
};

}  // namespace
}  // namespace veskcore::adapter

template <>
struct base::json::Codec<veskcore::adapter::DispatchWithArguments> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const veskcore::adapter::DispatchWithArguments&) { return false; }
  static base::Status Encode(std::string& out, const veskcore::adapter::DispatchWithArguments& d) {
    return EncodeReplacingTo(out, *d.dispatch, "arguments", Borrowed<Object>{d.arguments});
  }
};

namespace veskcore::adapter {
namespace {

// Where a run that took its dispatch's arguments over put them: its result's
// "arguments", as a tool that answers with all of them does.
const json::Object* ArgumentsInResult(const tool::ToolResult& r) {
  return r.result ? r.result->FindObject("arguments") : nullptr;
}

// The compact form of rec's file; arguments_in_result when its run took the dispatch's
// arguments over.
base::Result<std::string> JobFileText(const BackgroundJobRecord& rec, bool arguments_in_result) {
  const json::Object* arguments = arguments_in_result ? ArgumentsInResult(rec.result) : nullptr;
  if (!arguments) return json::Encode(rec);
  // The record's own fields, its dispatch written with the arguments from the result.
  std::string out;
  if (auto st =
          json::EncodeReplacingTo(out, rec, "dispatch", DispatchWithArguments{&rec.dispatch, arguments});
      !st)
    return std::unexpected(st.error());
  return out;
}

base::Status SaveJob(const Config& cfg, const BackgroundJobRecord& rec, bool arguments_in_result) {
  if (rec.job_id.empty()) return base::Fail(kErrBackgroundJobIDRequired);
  auto compact = JobFileText(rec, arguments_in_result);
  if (!compact) return std::unexpected(compact.error());
  auto folder = OpenJobsFolder(cfg, /*create=*/true);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = JobFileName(rec.job_id);
  // The rename would replace a link in the file's place rather than follow it; it is
  // refused all the same, as a planted link is no job of ours to write over.
  if (IsLinkAt((*folder)->fd(), name)) return LinkRejected(JobFileRelative(name));
  // A unique temporary name per save: concurrent savers never tear each other's file.
  // The indented form goes to it as it is made: held whole beside the compact text it
  // would take two to three times the record's bytes more.
  return atomicfile::WriteFileWithAt((*folder)->fd(), name, [&](int fd) -> base::Status {
    if (auto st =
            json::IndentTo(*compact, [fd](std::string_view piece) { return base::WriteAll(fd, piece); });
        !st)
      return st;
    return base::WriteAll(fd, "\n");
  });
}

}  // namespace

base::Status saveBackgroundJob(const Config& cfg, const BackgroundJobRecord& rec) {
  return SaveJob(cfg, rec, false);
}

base::Status saveBackgroundJobArgumentsInResult(const Config& cfg, const BackgroundJobRecord& rec) {
  return SaveJob(cfg, rec, true);
}

namespace {
// The record in the file `name` of the open jobs folder; a link in its place is not
// followed (and logged once).
std::optional<BackgroundJobRecord> ReadJobFile(const Folder& folder, const std::string& name) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) (void)LinkRejected(JobFileRelative(name));
    return std::nullopt;
  }
  auto text = base::ReadAll(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  // The result's and the dispatch's free-form objects sit two levels down (the record, its
  // result or dispatch), so the file may nest two levels deeper than the JSON they came in.
  json::DecodeOptions options;
  options.read.max_depth = json::kDefaultMaxDepth + 2;
  auto rec = json::Decode<BackgroundJobRecord>(*text, options);
  if (!rec || rec->schema != kBackgroundJobSchema) return std::nullopt;
  return std::move(*rec);
}
}  // namespace

std::optional<BackgroundJobRecord> loadBackgroundJob(const Config& cfg, std::string_view job_id) {
  auto rec = loadBackgroundJobFile(cfg, job_id);
  if (!rec || rec->job_id != job_id) return std::nullopt;
  return rec;
}

std::optional<BackgroundJobRecord> loadBackgroundJobFile(const Config& cfg, std::string_view job_id) {
  if (base::IsBlank(job_id)) return std::nullopt;
  auto folder = OpenJobsFolder(cfg, /*create=*/false);
  if (!folder || !*folder) return std::nullopt;
  return ReadJobFile(**folder, JobFileName(job_id));
}

void setBackgroundJobFolderHookForTesting(const std::function<void(std::string_view folder)>* hook) {
  g_folder_opened_hook.store(hook);
}

base::KeyLock lockBackgroundJob(Server& s, std::string_view job_id) {
  // The file's digest, not the id, which may be megabytes long: ids that share a file
  // share a lock.
  return s.backgroundLocks().Lock(base::Sha256Hex(base::TrimSpace(job_id)));
}

namespace {
base::Status PersistJob(Server& s, const BackgroundJobRecord& rec, bool arguments_in_result) {
  auto guard = lockBackgroundJob(s, rec.job_id);
  return SaveJob(s.cfg(), rec, arguments_in_result);
}
}  // namespace

base::Status persistBackgroundJob(Server& s, const BackgroundJobRecord& rec) {
  return PersistJob(s, rec, false);
}

tool::ToolResult acceptedBackgroundResult(const tool::ToolDispatch& d, const std::string& job_id) {
  tool::ToolResult r = successResult(d, json::Object{{"job_id", job_id}, {"state", std::string(kJobQueued)}});
  r.status = "accepted";
  r.job_id = job_id;
  return r;
}

DispatchOutcome submitBackground(const std::shared_ptr<Server>& s, tool::ToolDispatch&& d) {
  if (auto st = tool::Validate(d); !st) return {tool::ToolResult{}, st};
  std::string job_id = base::FirstNonBlank(d.idempotency_key, d.task_id);
  auto guard = lockBackgroundJob(*s, job_id);
  auto fingerprint = dispatchFingerprint(d);
  if (!fingerprint) return {tool::ToolResult{}, std::unexpected(fingerprint.error())};
  // Also a job saved under this id with other surrounding white space: writing over its
  // file would lose that job and let it run again when it is asked for once more.
  if (auto existing = loadBackgroundJobFile(s->cfg(), job_id)) {
    if (existing->fingerprint != *fingerprint) {
      return {tool::ToolResult{}, base::Fail(kErrBackgroundJobPayloadConflict)};
    }
    if (EndedStatus(existing->status)) return {std::move(existing->result), base::Ok()};
    return {acceptedBackgroundResult(d, existing->job_id), base::Ok()};
  }
  tool::ToolResult accepted = acceptedBackgroundResult(d, job_id);
  BackgroundJobRecord rec;
  rec.schema = std::string(kBackgroundJobSchema);
  rec.job_id = job_id;
  rec.status = std::string(kJobQueued);
  rec.fingerprint = std::move(*fingerprint);
  rec.attempts = 1;
  rec.max_attempts = MaxAttempts(d.invocation_policy);
  auto retry = d.invocation_policy.FindBool("retry_on_restart");
  rec.retry_on_restart = retry ? *retry : true;
  rec.created_at = rec.updated_at = nowStamp();
  // The job holds the dispatch from here on; a submission that fails gives it back.
  rec.dispatch = std::move(d);
  auto give_back = [&](base::Status st) -> DispatchOutcome {
    d = std::move(rec.dispatch);
    return {tool::ToolResult{}, std::move(st)};
  };
  if (auto st = saveBackgroundJob(s->cfg(), rec); !st) return give_back(std::move(st));
  rec.status = std::string(kJobRunning);
  rec.updated_at = nowStamp();
  if (auto st = saveBackgroundJob(s->cfg(), rec); !st) return give_back(std::move(st));
  Server* server = s.get();
  // The record (its dispatch's arguments with it) moves into the task rather than being
  // copied twice more while the job runs.
  if (!s->tasks().Start([server, rec = std::move(rec)](const base::Context& ctx) mutable {
        executeBackgroundJob(*server, ctx, std::move(rec));
      })) {
    // The server is stopping: the job stays "running" on disk and is re-run at the next start.
    base::Log("background job ", job_id, " not started: the server is stopping");
  }
  return {std::move(accepted), base::Ok()};
}

DispatchOutcome submitBackground(const std::shared_ptr<Server>& s, const tool::ToolDispatch& d) {
  tool::ToolDispatch copy = d;
  return submitBackground(s, std::move(copy));
}

namespace {

// What a job's run leaves for its file and its idempotency record: the run may take
// the dispatch's arguments over into its result (an echo answers with them), so the
// fingerprint of a dispatch with a key is taken before it.
struct JobRun {
  bool arguments_in_result = false;
  std::optional<base::Result<std::string>> fingerprint;  // none: taken from the dispatch
};

bool HoldsArguments(const tool::ToolDispatch& d) { return d.arguments && !d.arguments->empty(); }

// Persists, logging a failure: the job goes on with what it has in memory.
void PersistOrLog(Server& s, const BackgroundJobRecord& rec, const JobRun& run) {
  if (auto st = PersistJob(s, rec, run.arguments_in_result); !st) {
    base::Log("background job ", rec.job_id, " not saved: ", st.error());
  }
}

void StoreOrLog(Server& s, const BackgroundJobRecord& rec, const JobRun& run) {
  int64_t code = rec.status == kJobSucceeded ? 0 : kCodeDispatchFailed;
  base::Status st;
  if (!run.fingerprint.has_value()) {
    st = storeIdempotency(s.cfg(), code, rec.status, rec.dispatch, rec.result);
  } else if (const base::Result<std::string>& fingerprint = *run.fingerprint; !fingerprint) {
    st = std::unexpected(fingerprint.error());
  } else {
    st = storeIdempotency(s.cfg(), code, rec.status, base::TrimSpace(rec.dispatch.idempotency_key),
                          *fingerprint, rec.result);
  }
  if (!st) base::Log("idempotency record of job ", rec.job_id, " not saved: ", st.error());
}

void DeliverCallback(Server& s, const base::Context& ctx, BackgroundJobRecord rec, const JobRun& run) {
  for (;;) {
    rec.callback_attempts++;
    rec.callback_status = std::string(kCallbackSending);
    rec.updated_at = nowStamp();
    PersistOrLog(s, rec, run);
    auto st = sendCallback(s, ctx, rec.dispatch, rec.result);
    if (st) break;
    rec.status = std::string(kJobCallbackPending);
    rec.callback_status = std::string(kCallbackRetrying);
    rec.callback_error = st.error().text();
    rec.updated_at = nowStamp();
    PersistOrLog(s, rec, run);
    // A stopping server ends the wait; the job is "callback_pending" on disk and the
    // recovery of the next start sends it again.
    if (!s.clock().Sleep(ctx, callbackDelay(rec.callback_attempts))) return;
  }
  rec.status = backgroundTerminalStatus(rec.result);
  rec.callback_status = std::string(kCallbackDelivered);
  rec.callback_error.clear();
  rec.error_message.clear();
  rec.updated_at = nowStamp();
  PersistOrLog(s, rec, run);
  StoreOrLog(s, rec, run);
}

}  // namespace

void executeBackgroundJob(Server& s, const base::Context& ctx, BackgroundJobRecord rec) {
  // The job's dispatch is its own: the run may take the arguments over rather than copy
  // them, so a large body is held once.
  JobRun run;
  const bool had_arguments = HoldsArguments(rec.dispatch);
  if (had_arguments && !base::TrimSpace(rec.dispatch.idempotency_key).empty())
    run.fingerprint = dispatchFingerprint(rec.dispatch);
  auto [result, st] = s.ExecuteDispatchTakingArguments(rec.dispatch);
  run.arguments_in_result = had_arguments && !HoldsArguments(rec.dispatch);
  if (!st) {
    if (base::IsBlank(result.protocol_version)) {
      result = failedResult(rec.dispatch, "desktop_dispatch_failed", st.error().text());
    }
    result.job_id = rec.job_id;
    rec.status = std::string(kJobFailed);
    rec.error_message = st.error().text();
  } else {
    result.job_id = rec.job_id;
    // The result's own status decides: a "failed" result without an error stays failed.
    rec.status = backgroundTerminalStatus(result);
  }
  if (callbacksDue(s.cfg(), rec.dispatch)) {
    rec.status = std::string(kJobCallbackPending);
    rec.callback_status = std::string(kCallbackPending);
  }
  rec.result = std::move(result);
  rec.updated_at = nowStamp();
  if (auto saved = PersistJob(s, rec, run.arguments_in_result); !saved) {
    // The outcome is not on disk: send nothing, the job re-runs or ends interrupted at the next start.
    base::Log("background job ", rec.job_id, " not saved: ", saved.error());
    return;
  }
  if (rec.status == kJobCallbackPending) return DeliverCallback(s, ctx, std::move(rec), run);
  StoreOrLog(s, rec, run);
}

void deliverBackgroundCallback(Server& s, const base::Context& ctx, BackgroundJobRecord rec) {
  DeliverCallback(s, ctx, std::move(rec), JobRun{});
}

void startCallbackDelivery(Server& s, BackgroundJobRecord rec) {
  Server* server = &s;
  const std::string job_id = rec.job_id;
  // The record moves into the task and on into the delivery, as a running job's does.
  if (!s.tasks().Start([server, rec = std::move(rec)](const base::Context& ctx) mutable {
        deliverBackgroundCallback(*server, ctx, std::move(rec));
      })) {
    base::Log("callback of job ", job_id, " not started: the server is stopping");
  }
}

void recoverBackgroundJobs(Server& s) {
  const Config& cfg = s.cfg();
  Server* server = &s;
  auto save = [&](const BackgroundJobRecord& rec) {
    if (auto st = saveBackgroundJob(cfg, rec); !st)
      base::Log("background job ", rec.job_id, " not saved: ", st.error());
  };
  auto folder = OpenJobsFolder(cfg, /*create=*/false);
  if (!folder || !*folder) return;
  // The listing is of the folder opened, through a descriptor of its own.
  const int list_fd = ::dup((*folder)->fd());
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (fs::path(name).extension() != ".json") continue;
    struct stat st {};
    if (::fstatat((*folder)->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    auto rec = ReadJobFile(**folder, name);
    if (!rec) continue;
    if (rec->status == kJobCallbackPending) {
      startCallbackDelivery(s, std::move(*rec));
    } else if ((rec->status == kJobFailed || rec->status == kJobCancelled ||
                rec->status == kJobInterrupted) &&
               rec->callback_status != kCallbackDelivered && callbacksDue(cfg, rec->dispatch)) {
      rec->status = std::string(kJobCallbackPending);
      rec->callback_status = std::string(kCallbackPending);
      rec->updated_at = nowStamp();
      save(*rec);
      startCallbackDelivery(s, std::move(*rec));
    } else if (rec->status == kJobQueued || rec->status == kJobRunning) {
      if (rec->retry_on_restart && rec->attempts < rec->max_attempts) {
        rec->attempts++;
        rec->status = std::string(kJobQueued);
        rec->updated_at = nowStamp();
        save(*rec);
        const std::string job_id = rec->job_id;
        // Each job record read at the start moves into its task, not copied beside it.
        if (!s.tasks().Start([server, r = std::move(*rec)](const base::Context& ctx) mutable {
              executeBackgroundJob(*server, ctx, std::move(r));
            })) {
          base::Log("background job ", job_id, " not started: the server is stopping");
        }
      } else {
        rec->status = std::string(kJobInterrupted);
        rec->error_message = std::string(kMsgRestartInterrupted);
        rec->result = failedResult(rec->dispatch, "background_job_interrupted", kMsgRestartInterrupted);
        rec->result.job_id = rec->job_id;
        rec->updated_at = nowStamp();
        save(*rec);
      }
    }
  }
}

}  // namespace veskcore::adapter
