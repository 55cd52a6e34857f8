#include "veskcore/internal/adapter/dispatch/invoke.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/record_stream.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"
#include "veskcore/internal/adapter/dispatch/executor.h"
#include "veskcore/internal/adapter/dispatch/idempotency_replay.h"
#include "veskcore/internal/runtimepolicy/policy.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace http = base::http;

namespace {

constexpr std::string_view kMsgIdempotentReplay = "idempotent_replay";
constexpr std::string_view kMsgIdempotencyConflict = "idempotency_key_payload_conflict";

// The envelope's text before and after its data: EnvelopeText's form and its line feed.
std::string EnvelopeHead(int64_t code) { return "{\"code\":" + std::to_string(code) + ",\"data\":"; }
void AppendEnvelopeTail(std::string& out, std::string_view msg) {
  out.append(",\"msg\":");
  json::AppendString(out, msg);
  out.append("}\n", 2);
}

void SetJSONAnswer(http::Response& rs, int status) {
  rs.status = status;
  rs.headers.Set("Content-Type", "application/json");
}

// From this size on, a request's answer is made at the size its form is counted to
// first: the answer may be as large as the request, and a string grown by doubling holds
// half as much again while it grows. Below it the second pass is not worth it.
constexpr size_t kCountedAnswerRequestBytes = size_t{1} << 20;

// The envelope with a record's own bytes as data, written straight into the answer: a
// run's result may be as large as its body, and the record's bytes and the envelope's
// text would each hold it once more.
template <class T>
void WriteEnvelope(http::Response& rs, int status, int64_t code, std::string_view msg, const T& data,
                   bool counted_first = false) {
  std::string& out = rs.body;
  out.clear();
  if (counted_first) {
    size_t size = 0;
    auto counted = json::EncodeInPieces(data, [&](std::string_view piece) {
      size += piece.size();
      return base::Ok();
    });
    // The head and the tail around it, each escape of the message at its longest.
    if (counted) out.reserve(size + 48 + 6 * msg.size());
  }
  out.append(EnvelopeHead(code));
  if (!json::EncodeTo(out, data)) {
    std::string().swap(out);
    return writeEnvelope(rs, status, code, msg);
  }
  AppendEnvelopeTail(out, msg);
  SetJSONAnswer(rs, status);
}

// WriteEnvelope's answer for a stored record's result, made in place in the record's
// text, which holds the bytes its result encodes to: the envelope's head is shorter than
// the record's members before its result, so nothing is copied but those bytes, moved.
void WriteStoredReplay(http::Response& rs, StoredReplay&& stored) {
  std::string& text = stored.text;
  const std::string head = EnvelopeHead(stored.code);
  text.erase(stored.result_begin + stored.result_size);
  text.replace(0, stored.result_begin, head);
  AppendEnvelopeTail(text, kMsgIdempotentReplay);
  rs.body = std::move(text);
  SetJSONAnswer(rs, 200);
}

// Stores the record of a non-empty key; a failure is logged and the answer still goes
// out (the key then runs again next time).
void StoreOrLog(const Server& s, int64_t code, std::string_view message, const std::string& key,
                const std::string& fingerprint, const tool::ToolResult& result) {
  if (key.empty()) return;
  if (auto st = storeIdempotency(s.cfg(), code, message, key, fingerprint, result); !st) {
    base::Log("idempotency record not saved: ", st.error());
  }
}

}  // namespace

void handleInvoke(Server& s, http::Request& rq, http::Response& rs) {
  if (rq.method != "POST") return writeMethodNotAllowed(rs);
  if (!s.authorized(rq)) return writeTokenInvalid(rs);
  if (rq.body_too_large) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  const bool count_answer = rq.body.size() >= kCountedAnswerRequestBytes;
  tool::ToolDispatch d;
  json::DecodeOptions options;
  options.read.first_value_only = true;
  // The route table has held the body to the value limit before this runs.
  if (!json::DecodeInto(rq.body, d, options)) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  const std::string key = base::TrimSpace(d.idempotency_key);
  // The dispatch holds all the run needs of the body; a keyed one keeps it until its
  // record has been looked for (below).
  if (key.empty() || backgroundDispatch(d)) std::string().swap(rq.body);
  if (backgroundDispatch(d)) {
    // The job takes the dispatch over; a refused one is given back for the failed result.
    auto [result, st] = submitBackground(s.shared(), std::move(d));
    if (!st) {
      tool::ToolResult failed = failedResult(d, "background_job_rejected", st.error().text());
      return WriteEnvelope(rs, 400, kCodeBackgroundRejected, st.error().text(), failed);
    }
    return WriteEnvelope(rs, 202, 0, "accepted", result);
  }
  base::KeyLock guard;
  std::string fingerprint;
  if (!key.empty()) {
    // Held until the answer is written: a second request with the key waits, then replays.
    // Keyed by the key's digest, as its record file is: a key may be megabytes long, and
    // its entry lives as long as the run.
    guard = s.idempotencyLocks().Lock(base::Sha256Hex(key));
    // Taken before the run, which may take the dispatch's arguments over. A dispatch
    // that cannot be written has no record to replay or store.
    auto taken = dispatchFingerprint(d);
    if (taken) {
      fingerprint = std::move(*taken);
    } else {
      base::Log("idempotency record not saved: ", taken.error());
    }
    // A record is answered from alone, so the dispatch is let go before the record is
    // read: each may hold as much as the body's arguments. The body kept for it gives the
    // dispatch back when no record loads.
    std::error_code ec;
    if (std::filesystem::exists(idempotencyPath(s.cfg(), key), ec)) {
      d = tool::ToolDispatch{};
      // A record in its own record form is answered with its bytes, unread; any other is
      // read whole as it always was.
      if (auto stored = readStoredReplay(s.cfg(), key)) {
        std::string().swap(rq.body);
        if (taken && stored->fingerprint == fingerprint) return WriteStoredReplay(rs, std::move(*stored));
        return writeJSON(rs, 409, Envelope(409, kMsgIdempotencyConflict));
      }
      if (auto rec = loadIdempotency(s.cfg(), key)) {
        std::string().swap(rq.body);
        if (taken && rec->fingerprint == fingerprint) {
          return WriteEnvelope(rs, 200, rec->code, kMsgIdempotentReplay, rec->result);
        }
        return writeJSON(rs, 409, Envelope(409, kMsgIdempotencyConflict));
      }
      if (!json::DecodeInto(rq.body, d, options)) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
    }
    std::string().swap(rq.body);
  }
  const std::string& record_key = fingerprint.empty() ? fingerprint : key;
  // The dispatch is this request's own: the run may take its arguments over.
  auto [result, st] = executeDispatchTakingArguments(s, rq.context, d);
  if (!st) {
    if (base::IsBlank(result.protocol_version))
      result = failedResult(d, "desktop_dispatch_failed", st.error().text());
    StoreOrLog(s, kCodeDispatchFailed, st.error().text(), record_key, fingerprint, result);
    return WriteEnvelope(rs, 200, kCodeDispatchFailed, st.error().text(), result, count_answer);
  }
  if (callbacksDue(s.cfg(), d)) {
    if (auto cb = sendCallback(s, d, result); !cb) {
      result.status = "failed";
      result.error_code = "desktop_result_callback_failed";
      result.error_message = cb.error().text();
      StoreOrLog(s, kCodeCallbackFailed, cb.error().text(), record_key, fingerprint, result);
      return WriteEnvelope(rs, 200, kCodeCallbackFailed, cb.error().text(), result, count_answer);
    }
    StoreOrLog(s, 0, "callback_sent", record_key, fingerprint, result);
    return WriteEnvelope(rs, 200, 0, "callback_sent", result, count_answer);
  }
  StoreOrLog(s, 0, kMsgOK, record_key, fingerprint, result);
  WriteEnvelope(rs, 200, 0, kMsgOK, result, count_answer);
}

void handleBackgroundJobStatus(Server& s, http::Request& rq, http::Response& rs) {
  if (rq.method != "GET") return writeMethodNotAllowed(rs);
  if (!s.authorized(rq)) return writeTokenInvalid(rs);
  std::string id = base::TrimSpace(QueryValue(rq.raw_query, "id"));
  std::optional<BackgroundJobRecord> rec;
  {
    auto guard = lockBackgroundJob(s, id);
    rec = loadBackgroundJob(s.cfg(), id);
  }
  if (!rec) return writeJSON(rs, 404, Envelope(404, "background_job_not_found"));
  WriteEnvelope(rs, 200, 0, kMsgOK, *rec);
}

void handleRuntimePolicy(Server& s, http::Request& rq, http::Response& rs) {
  auto doc = json::Read(rq.body, {.first_value_only = true});
  if (!doc || !doc->IsObject()) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  if (auto st = runtimepolicy::Save(s.cfg().RuntimeDir, doc->AsObject()); !st) {
    return writeJSON(rs, 500, Envelope(500, st.error().text()));
  }
  writeJSON(rs, 200,
            Envelope(0, kMsgOK,
                     json::Object{{"schema", std::string(runtimepolicy::kCacheSchema)},
                                  {"path", runtimepolicy::Path(s.cfg().RuntimeDir).string()}}));
}

http::ServerOptions invokeServerOptions() {
  http::ServerOptions o;
  o.admit = [](const http::Request& head) { return ProcessAdmission(head); };
  return o;
}

}  // namespace veskcore::adapter
