// Durable background jobs: a dispatch that asks for a background run becomes a job file
// under RuntimeDir/data/background_jobs (named by the job id's SHA-256), runs as a task
// of the server's task runner, delivers its result by callback until the cloud takes it
// (retry delays on the server's clock), and is re-run or marked interrupted after a
// restart (recoverBackgroundJobs, called by NewServer).
//   if (backgroundDispatch(d)) DispatchOutcome accepted = submitBackground(server, d);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/lock_map.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/dispatch_outcome.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kBackgroundJobSchema = "veskcore.background_job.v1";
inline constexpr std::string_view kErrBackgroundJobPayloadConflict = "background_job_payload_conflict";
inline constexpr std::string_view kErrBackgroundJobIDRequired = "background_job_id_required";
// A symbolic link stands in place of the data folder, the jobs folder or a job file:
// "background_job_link_rejected:data/background_jobs".
inline constexpr std::string_view kErrBackgroundJobLinkRejected = "background_job_link_rejected";
inline constexpr std::string_view kMsgRestartInterrupted = "VeskCore restarted before the task completed";

// Job statuses (`status` of the job file).
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCallbackPending = "callback_pending";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobInterrupted = "interrupted";
// Callback statuses (`callback_status`).
inline constexpr std::string_view kCallbackPending = "pending";
inline constexpr std::string_view kCallbackSending = "sending";
inline constexpr std::string_view kCallbackRetrying = "retrying";
inline constexpr std::string_view kCallbackDelivered = "delivered";

struct BackgroundJobRecord {
  std::string schema;
  std::string job_id;
  std::string status;
  std::string fingerprint;
  tool::ToolDispatch dispatch;
  tool::ToolResult result;
  std::string error_message;
  std::string callback_status;
  std::string callback_error;
  int64_t callback_attempts = 0;
  int64_t attempts = 0;
  int64_t max_attempts = 0;
  bool retry_on_restart = false;
  std::string created_at;
  std::string updated_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = BackgroundJobRecord;
    return j::Fields(j::Field("schema", &R::schema), j::Field("job_id", &R::job_id),
                     j::Field("status", &R::status), j::Field("fingerprint", &R::fingerprint),
                     j::Field("dispatch", &R::dispatch), j::Field("result", &R::result),
                     j::Field("error_message", &R::error_message, j::kOmitEmpty),
                     j::Field("callback_status", &R::callback_status, j::kOmitEmpty),
                     j::Field("callback_error", &R::callback_error, j::kOmitEmpty),
                     j::Field("callback_attempts", &R::callback_attempts, j::kOmitEmpty),
                     j::Field("attempts", &R::attempts), j::Field("max_attempts", &R::max_attempts),
                     j::Field("retry_on_restart", &R::retry_on_restart),
                     j::Field("created_at", &R::created_at), j::Field("updated_at", &R::updated_at));
  }
};
BASE_JSON_RECORD_CODEC(BackgroundJobRecord);

// invocation_policy.execution_mode "background"/"durable" (trimmed, any case), or
// invocation_policy.background the JSON boolean true.
bool backgroundDispatch(const tool::ToolDispatch& d);
// The job status a result ends in: success/completed/succeeded, cancelled, interrupted, else failed.
std::string backgroundTerminalStatus(const tool::ToolResult& r);
// Delay before the next callback attempt after `attempts` failed ones: 1, 2, 5, 10, 30, then 60 s.
std::chrono::seconds callbackDelay(int64_t attempts);

std::filesystem::path backgroundJobsDir(const Config& cfg);
std::filesystem::path backgroundJobPath(const Config& cfg, std::string_view job_id);
// Job records are never read or written through a symbolic link below the runtime
// directory: a link in place of "data", "data/background_jobs" or a job file fails the
// save with kErrBackgroundJobLinkRejected, makes the record not found and the folder not
// recovered, and is logged once for the life of the process. The folders are opened one
// at a time without following a link and the file is read and written relative to the
// open jobs folder, so a folder swapped for a link after it was looked at is not followed.
// Indented JSON + "\n", written to a unique temporary file and atomically replaced; the
// folders are made with mode 0755.
[[nodiscard]] base::Status saveBackgroundJob(const Config& cfg, const BackgroundJobRecord& rec);
// As saveBackgroundJob, for a record whose run took its dispatch's arguments over into
// its result's "arguments": the file holds them in the dispatch too, byte for byte the
// file saveBackgroundJob writes for the record with them left in its dispatch.
[[nodiscard]] base::Status saveBackgroundJobArgumentsInResult(const Config& cfg,
                                                              const BackgroundJobRecord& rec);
std::optional<BackgroundJobRecord> loadBackgroundJob(const Config& cfg, std::string_view job_id);
// The record in job_id's file, whichever id it was saved under: ids that differ only in
// surrounding white space share one file, so a submission must not take the file of
// another job for a free one.
std::optional<BackgroundJobRecord> loadBackgroundJobFile(const Config& cfg, std::string_view job_id);
// A seam for tests: called with "data", then "data/background_jobs", as each folder has
// been opened for a save, a load or the recovery, before anything in it is touched.
// Production code never sets it; nullptr resets it; not for concurrent use.
void setBackgroundJobFolderHookForTesting(const std::function<void(std::string_view folder)>* hook);
// The job's lock, keyed like its file: ids that share a file share the lock.
[[nodiscard]] base::KeyLock lockBackgroundJob(Server& s, std::string_view job_id);

// Saves under the job's lock.
[[nodiscard]] base::Status persistBackgroundJob(Server& s, const BackgroundJobRecord& rec);
// The accepted result, the stored result of an ended job, or the error. The job takes
// the dispatch over when it is saved (its arguments are not copied); on an error the
// dispatch is left as it came. The second form copies it first.
DispatchOutcome submitBackground(const std::shared_ptr<Server>& s, tool::ToolDispatch&& d);
DispatchOutcome submitBackground(const std::shared_ptr<Server>& s, const tool::ToolDispatch& d);
// Runs the job to its end in the calling thread (then its callback, when one is due).
void executeBackgroundJob(Server& s, const base::Context& ctx, BackgroundJobRecord rec);
// Returns once the cloud took the callback, or when ctx ends (the job stays
// "callback_pending" on disk and resumes at the next start).
void deliverBackgroundCallback(Server& s, const base::Context& ctx, BackgroundJobRecord rec);
// deliverBackgroundCallback as a task of the server's runner.
void startCallbackDelivery(Server& s, BackgroundJobRecord rec);
// Resumes unfinished jobs and undelivered callbacks; called once before the listener starts.
void recoverBackgroundJobs(Server& s);
// The result the job queue answers on acceptance: status "accepted", state "queued".
tool::ToolResult acceptedBackgroundResult(const tool::ToolDispatch& d, const std::string& job_id);

}  // namespace veskcore::adapter
