#include "veskcore/internal/adapter/background_jobs.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "veskcore/internal/adapter/cloud_report.h"
#include "veskcore/internal/adapter/idempotency.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/success_result.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

bool EndedStatus(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == "interrupted";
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

void StartTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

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
  if (s == "success" || s == "completed" || s == "succeeded") return "succeeded";
  if (s == "canceled" || s == "cancelled") return "cancelled";
  if (s == "interrupted") return "interrupted";
  return "failed";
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

base::Status saveBackgroundJob(const Config& cfg, const BackgroundJobRecord& rec) {
  if (rec.job_id.empty()) return base::Fail(kErrBackgroundJobIDRequired);
  auto bytes = json::EncodeIndented(rec);
  if (!bytes) return std::unexpected(bytes.error());
  bytes->push_back('\n');
  std::error_code ec;
  fs::create_directories(backgroundJobsDir(cfg), ec);
  if (ec) return base::Fail("background_job_dir_failed", base::Error(ec.message()));
  // A unique temporary name per save: concurrent savers never tear each other's file.
  return atomicfile::WriteFile(backgroundJobPath(cfg, rec.job_id), *bytes);
}

namespace {
std::optional<BackgroundJobRecord> ReadJobFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto rec = json::Decode<BackgroundJobRecord>(ss.str());
  if (!rec || rec->schema != kBackgroundJobSchema) return std::nullopt;
  return std::move(*rec);
}
}  // namespace

std::optional<BackgroundJobRecord> loadBackgroundJob(const Config& cfg, std::string_view job_id) {
  if (base::IsBlank(job_id)) return std::nullopt;
  auto rec = ReadJobFile(backgroundJobPath(cfg, job_id));
  if (!rec || rec->job_id != job_id) return std::nullopt;
  return rec;
}

base::Status persistBackgroundJob(Server& s, const BackgroundJobRecord& rec) {
  auto guard = s.backgroundLocks().Lock(rec.job_id);
  return saveBackgroundJob(s.cfg(), rec);
}

tool::ToolResult acceptedBackgroundResult(const tool::ToolDispatch& d, const std::string& job_id) {
  tool::ToolResult r = successResult(d, json::Object{{"job_id", job_id}, {"state", "queued"}});
  r.status = "accepted";
  r.job_id = job_id;
  return r;
}

std::pair<tool::ToolResult, base::Status> submitBackground(const std::shared_ptr<Server>& s,
                                                           const tool::ToolDispatch& d) {
  if (auto st = tool::Validate(d); !st) return {tool::ToolResult{}, st};
  std::string job_id = base::FirstNonBlank(d.idempotency_key, d.task_id);
  auto guard = s->backgroundLocks().Lock(job_id);
  std::string fingerprint = dispatchFingerprint(d);
  if (auto existing = loadBackgroundJob(s->cfg(), job_id)) {
    if (existing->fingerprint != fingerprint) {
      return {tool::ToolResult{}, base::Fail(kErrBackgroundJobPayloadConflict)};
    }
    if (EndedStatus(existing->status)) return {existing->result, base::Ok()};
    return {acceptedBackgroundResult(d, job_id), base::Ok()};
  }
  BackgroundJobRecord rec;
  rec.schema = std::string(kBackgroundJobSchema);
  rec.job_id = job_id;
  rec.status = "queued";
  rec.fingerprint = fingerprint;
  rec.dispatch = d;
  rec.attempts = 1;
  rec.max_attempts = MaxAttempts(d.invocation_policy);
  auto retry = d.invocation_policy.FindBool("retry_on_restart");
  rec.retry_on_restart = retry ? *retry : true;
  rec.created_at = rec.updated_at = nowStamp();
  if (auto st = saveBackgroundJob(s->cfg(), rec); !st) return {tool::ToolResult{}, st};
  rec.status = "running";
  rec.updated_at = nowStamp();
  if (auto st = saveBackgroundJob(s->cfg(), rec); !st) return {tool::ToolResult{}, st};
  StartTask([s, rec] { executeBackgroundJob(s, rec); });
  return {acceptedBackgroundResult(d, job_id), base::Ok()};
}

void executeBackgroundJob(const std::shared_ptr<Server>& s, BackgroundJobRecord rec) {
  auto [result, st] = s->ExecuteDispatch(rec.dispatch);
  if (!st) {
    if (base::IsBlank(result.protocol_version)) {
      result = failedResult(rec.dispatch, "desktop_dispatch_failed", st.error().text());
    }
    result.job_id = rec.job_id;
    rec.status = "failed";
    rec.error_message = st.error().text();
  } else {
    result.job_id = rec.job_id;
    // The result's own status decides: a "failed" result without an error stays failed.
    rec.status = backgroundTerminalStatus(result);
  }
  if (callbacksDue(s->cfg(), rec.dispatch)) {
    rec.status = "callback_pending";
    rec.callback_status = "pending";
  }
  rec.result = std::move(result);
  rec.updated_at = nowStamp();
  if (!persistBackgroundJob(*s, rec)) return;  // the outcome is not on disk: send nothing
  if (rec.status == "callback_pending") return deliverBackgroundCallback(s, std::move(rec));
  storeIdempotency(s->cfg(), rec.status == "succeeded" ? 0 : 5001, rec.status, rec.dispatch, rec.result);
}

void deliverBackgroundCallback(const std::shared_ptr<Server>& s, BackgroundJobRecord rec) {
  for (;;) {
    rec.callback_attempts++;
    rec.callback_status = "sending";
    rec.updated_at = nowStamp();
    (void)persistBackgroundJob(*s, rec);
    auto st = sendCallback(*s, rec.dispatch, rec.result);
    if (st) break;
    rec.status = "callback_pending";
    rec.callback_status = "retrying";
    rec.callback_error = st.error().text();
    rec.updated_at = nowStamp();
    (void)persistBackgroundJob(*s, rec);
    std::this_thread::sleep_for(callbackDelay(rec.callback_attempts));
  }
  rec.status = backgroundTerminalStatus(rec.result);
  rec.callback_status = "delivered";
  rec.callback_error.clear();
  rec.error_message.clear();
  rec.updated_at = nowStamp();
  (void)persistBackgroundJob(*s, rec);
  storeIdempotency(s->cfg(), rec.status == "succeeded" ? 0 : 5001, rec.status, rec.dispatch, rec.result);
}

void recoverBackgroundJobs(const std::shared_ptr<Server>& s) {
  const Config& cfg = s->cfg();
  std::error_code ec;
  fs::directory_iterator it(backgroundJobsDir(cfg), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec) || entry.path().extension() != ".json") continue;
    auto rec = ReadJobFile(entry.path());
    if (!rec) continue;
    if (rec->status == "callback_pending") {
      StartTask([s, r = *rec] { deliverBackgroundCallback(s, r); });
    } else if ((rec->status == "failed" || rec->status == "cancelled" || rec->status == "interrupted") &&
               rec->callback_status != "delivered" && callbacksDue(cfg, rec->dispatch)) {
      rec->status = "callback_pending";
      rec->callback_status = "pending";
      rec->updated_at = nowStamp();
      (void)saveBackgroundJob(cfg, *rec);
      StartTask([s, r = *rec] { deliverBackgroundCallback(s, r); });
    } else if (rec->status == "queued" || rec->status == "running") {
      if (rec->retry_on_restart && rec->attempts < rec->max_attempts) {
        rec->attempts++;
        rec->status = "queued";
        rec->updated_at = nowStamp();
        (void)saveBackgroundJob(cfg, *rec);
        StartTask([s, r = *rec] { executeBackgroundJob(s, r); });
      } else {
        rec->status = "interrupted";
        rec->error_message = std::string(kMsgRestartInterrupted);
        rec->result = failedResult(rec->dispatch, "background_job_interrupted", kMsgRestartInterrupted);
        rec->result.job_id = rec->job_id;
        rec->updated_at = nowStamp();
        (void)saveBackgroundJob(cfg, *rec);
      }
    }
  }
}

}  // namespace veskcore::adapter
