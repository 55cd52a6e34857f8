#include "veskcore/internal/adapter/invoke.h"

#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/background_jobs.h"
#include "veskcore/internal/adapter/cloud_report.h"
#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/adapter/executor.h"
#include "veskcore/internal/adapter/idempotency.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/success_result.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/workflowruntime/runtime.h"
#include "veskcore/internal/adapter/runtime_sync.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace http = base::http;

namespace {

// {"code":code,"data":<record>,"msg":msg} with the record's own bytes as data.
template <class T>
void WriteEnvelope(http::Response& rs, int status, int64_t code, std::string_view msg, const T& data) {
  auto bytes = json::Encode(data);
  auto m = json::Write(json::Value(msg));
  if (!bytes || !m) return writeJSON(rs, status, Envelope(static_cast<int>(code), msg));
  std::string body;
  body.reserve(bytes->size() + m->size() + 32);
  body.append("{\"code\":").append(std::to_string(code)).append(",\"data\":").append(*bytes);
  body.append(",\"msg\":").append(*m).append("}");
  writeJSONText(rs, status, body);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of a query parameter, or "".
std::string QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    auto eq = part.find('=');
    if (QueryUnescape(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(part.substr(eq + 1));
  }
  return {};
}

}  // namespace

void handleInvoke(Server& s, http::Request& rq, http::Response& rs) {
  if (rq.method != "POST") return writeMethodNotAllowed(rs);
  if (!s.authorized(rq)) return writeTokenInvalid(rs);
  if (rq.body_too_large) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  tool::ToolDispatch d;
  {
    json::DecodeOptions options;
    options.read.first_value_only = true;
    if (!json::DecodeInto(rq.body, d, options)) return writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON));
  }
  if (backgroundDispatch(d)) {
    auto [result, st] = submitBackground(s.shared(), d);
    if (!st) {
      tool::ToolResult failed = failedResult(d, "background_job_rejected", st.error().text());
      return WriteEnvelope(rs, 400, 4002, st.error().text(), failed);
    }
    return WriteEnvelope(rs, 202, 0, "accepted", result);
  }
  const std::string key = base::TrimSpace(d.idempotency_key);
  std::unique_lock<std::mutex> guard;
  if (!key.empty()) {
    // Held until the answer is written: a second request with the key waits, then replays.
    guard = s.idempotencyLocks().Lock(key);
    if (auto rec = loadIdempotency(s.cfg(), key)) {
      if (rec->fingerprint == dispatchFingerprint(d)) {
        return WriteEnvelope(rs, 200, rec->code, "idempotent_replay", rec->result);
      }
      return writeJSON(rs, 409, Envelope(409, "idempotency_key_payload_conflict"));
    }
  }
  auto [result, st] = executeDispatchContext(s, rq.context, d);
  if (!st) {
    if (base::IsBlank(result.protocol_version)) result = failedResult(d, "desktop_dispatch_failed", st.error().text());
    storeIdempotency(s.cfg(), 5001, st.error().text(), d, result);
    return WriteEnvelope(rs, 200, 5001, st.error().text(), result);
  }
  if (callbacksDue(s.cfg(), d)) {
    if (auto cb = sendCallback(s, d, result); !cb) {
      result.status = "failed";
      result.error_code = "desktop_result_callback_failed";
      result.error_message = cb.error().text();
      storeIdempotency(s.cfg(), 5002, cb.error().text(), d, result);
      return WriteEnvelope(rs, 200, 5002, cb.error().text(), result);
    }
    storeIdempotency(s.cfg(), 0, "callback_sent", d, result);
    return WriteEnvelope(rs, 200, 0, "callback_sent", result);
  }
  storeIdempotency(s.cfg(), 0, kMsgOK, d, result);
  WriteEnvelope(rs, 200, 0, kMsgOK, result);
}

void handleBackgroundJobStatus(Server& s, http::Request& rq, http::Response& rs) {
  if (rq.method != "GET") return writeMethodNotAllowed(rs);
  if (!s.authorized(rq)) return writeTokenInvalid(rs);
  std::string id = base::TrimSpace(QueryValue(rq.raw_query, "id"));
  std::optional<BackgroundJobRecord> rec;
  {
    auto guard = s.backgroundLocks().Lock(id);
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
  o.body_limit = [](const http::Request& head) -> std::uint64_t {
    return head.path == "/orvanta/v1/skills/invoke" ? kMaxInvokeBodyBytes : http::kNoLimit;
  };
  return o;
}

void installDispatchPath(Server& s) {
  Services& sv = s.services();
  sv.execute_dispatch = [&s](const base::Context& ctx, const tool::ToolDispatch& d) {
    return executeDispatchContext(s, ctx, d);
  };
  sv.routes.skills_invoke = handleInvoke;
  sv.routes.tasks_status = handleBackgroundJobStatus;
  sv.routes.runtime_policy = handleRuntimePolicy;

  const Config& cfg = s.cfg();
  skillruntime::Config rc;
  rc.VeskCloudBaseURL = cfg.VeskCloudBaseURL;
  rc.RuntimeDir = cfg.RuntimeDir;
  rc.PythonCommand = cfg.PythonCommand;
  rc.InstanceToken = cfg.InstanceToken;
  rc.ServiceWorker = cfg.ServiceWorker;
  std::string runtime_dir = cfg.RuntimeDir;
  rc.PythonSkillAllowed = [runtime_dir] { return runtimepolicy::PythonSkillAllowed(runtime_dir); };
  std::shared_ptr<skillruntime::Runtime> runtime = skillruntime::New(std::move(rc));
  sv.executor.execute_skill = [runtime](const base::Context& ctx, const ArtifactOrigins& origins,
                                        const skill::Dispatch& sd) {
    skillruntime::Outcome out = runtime->ExecuteWithArtifactOrigins(ctx, origins, sd);
    return std::pair<skill::Result, base::Status>{std::move(out.result), std::move(out.status)};
  };

  workflowruntime::Config wc;
  wc.VeskCloudBaseURL = cfg.VeskCloudBaseURL;
  wc.RuntimeDir = cfg.RuntimeDir;
  wc.PythonCommand = cfg.PythonCommand;
  wc.InstanceToken = cfg.InstanceToken;
  wc.WorkflowAllowed = [runtime_dir] { return runtimepolicy::WorkflowAllowed(runtime_dir); };
  wc.WorkflowSyncEnabled = [runtime_dir] {
    return runtimepolicy::boolAt(runtime_dir, true, "workflow_sync", "enabled");
  };
  std::shared_ptr<workflowruntime::Runtime> workflows = workflowruntime::New(std::move(wc));
  sv.executor.workflow_run = [workflows](const base::Context& ctx,
                                         const WorkflowRunRequest& rq) -> base::Result<json::Value> {
    workflowruntime::RunRequest run;
    run.user_id = rq.user_id;
    run.enterprise_code = rq.enterprise_code;
    run.instance_code = rq.instance_code;
    run.workflow_id = rq.workflow_id;
    run.job_id = rq.job_id;
    run.workflow_name = rq.workflow_name;
    run.arguments = rq.arguments;
    run.session_generation = rq.session_generation;
    run.authorization_epoch = rq.authorization_epoch;
    auto snapshot = workflows->Run(ctx, run);
    if (!snapshot) return base::Fail(snapshot.error());
    return json::ToValue(*snapshot);
  };
  installRuntimeSync(s, std::move(runtime), std::move(workflows));
}

}  // namespace veskcore::adapter
