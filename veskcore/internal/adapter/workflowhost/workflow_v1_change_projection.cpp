/*
 * Reports applied change requests to the cloud and notes in the workflow's event history whether
 * each report arrived. One function sends a projection and judges the answer, a second wraps it
 * and appends a projected or pending event before persisting, and a third rereads the history and
 * passes undelivered changes back through the second. The history is the only state that links
 * them: a change counts as delivered once a projected event carries its change_request_id.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"

#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Upper bound passed to the history read in the retry.
constexpr std::size_t kMaxRetryEvents = 5000;

struct ChangeProjectionRefusal {
  std::string msg{};
  static constexpr auto JsonFields() {
    using R = ChangeProjectionRefusal;
    return json::Fields(json::Field("msg", &R::msg));
  }
};

// The trimmed string under key; "" when absent or not a string.
std::string TrimmedString(const json::Object& o, std::string_view key) {
  const std::string* v = o.FindString(key);
  return v ? base::TrimSpace(*v) : std::string();
}

}  // namespace

// Succeeds on a 2xx status only. Otherwise the error is the cloud's own message if it gave one, or
// a fixed code.
base::Status sendCoreChangeApplied(const Server& s, const coreChangeAppliedProjection& projection) {
  const std::string base_url = base::TrimSpace(s.cfg().VeskCloudBaseURL);
  const std::string token = base::TrimSpace(s.cfg().InstanceToken);
  if (base_url.empty() || token.empty()) return base::Fail(kErrChangeProjectionNotConfigured);
  auto body = json::Encode(projection);
  if (!body) return std::unexpected(body.error());

  // The status counts once it arrived. Only the first 64 KiB of the body are kept; the
  // read stops there, and a body that fails to read is taken as far as it came.
  auto status = std::make_shared<std::atomic<int>>(0);
  // Shared ownership keeps the status and buffer alive for as long as any copy of the callbacks
  // exists.
  auto kept = std::make_shared<std::string>();
  base::http::ClientRequest call = cloudrequest::JSONPost(
      base::TrimTrailingSlashes(base_url) + std::string(kCoreChangeAppliedPath), std::move(*body), token);
  call.on_headers = [status](int code, const base::http::Headers&) -> base::Status {
    status->store(code);
    return base::Ok();
  };
  call.body_sink = [kept](std::string_view chunk) -> base::Status {
    // Cannot wrap below zero, because no more than the room left is ever appended. With 60,000
    // bytes kept of 65,536, a chunk of 8,000 adds 5,536 and then stops the read.
    const std::size_t room = kMaxChangeProjectionAnswerBytes - kept->size();
    kept->append(chunk.substr(0, room));
    if (chunk.size() > room) return base::Fail("answer_read_limit_reached");
    return base::Ok();
  };
  auto answer = s.httpClient().Do(base::Context::Background(), call);
  // When the read was cut short there is no answer object, but the status stored with the headers
  // still decides the outcome.
  const int code = answer ? answer->status : status->load();
  if (code == 0) return std::unexpected(answer.error());
  const std::string& answer_body = *kept;
  if (code >= 200 && code <= 299) return base::Ok();
  ChangeProjectionRefusal refusal;
  // A body that is cut off or not JSON leaves the message empty, which leads to the generic
  // rejection below.
  if (auto decoded = json::Decode<ChangeProjectionRefusal>(answer_body)) refusal = std::move(*decoded);
  std::string msg = base::TrimSpace(refusal.msg);
  if (msg.empty()) return base::Fail(kErrChangeProjectionRejected);
  return base::Fail(std::move(msg));
}

void projectCoreChangeApplied(Server& s, const rt::Identity& id, std::string_view instance_id,
                              const coreChangeAppliedProjection& projection) {
  WorkflowV1Host* host = s.workflowV1();
  // No lock is held across the send: the event and the write come after it.
  const bool delivered = static_cast<bool>(sendCoreChangeApplied(s, projection));
  // Without a workflow host the send has still been made; there is just no history to note it in.
  if (host == nullptr) return;
  rt::Event ev;
  ev.instance_id = std::string(instance_id);
  if (delivered) {
    ev.type = std::string(kEventChangeRequestProjected);
    ev.status = "succeeded";
    ev.payload = json::Object{{"change_request_id", projection.change_request_id}};
  } else {
    // The reason stays out of the history; the fixed code says what happened.
    ev.type = std::string(kEventChangeRequestProjectionPending);
    ev.status = "pending";
    ev.payload = json::Object{{"change_request_id", projection.change_request_id},
                              {"error_code", kErrChangeProjectionFailed}};
  }
  (void)host->service().AppendEvent(id, std::move(ev));
  (void)host->persistWorkflowV1();
}

void retryCoreChangeAppliedProjections(Server& s, const rt::Identity& id, std::string_view instance_id) {
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return;
  auto events = coreWorkflowEventsAll(id, host->service(), instance_id, kMaxRetryEvents);
  if (!events) return;
  std::set<std::string> projected;
  // The whole history is scanned first, since a projected event is appended after the applied
  // event it settles.
  for (const auto& ev : *events) {
    if (ev.type != kEventChangeRequestProjected) continue;
    std::string change = TrimmedString(ev.payload, "change_request_id");
    if (!change.empty()) projected.insert(std::move(change));
  }
  for (const auto& ev : *events) {
    if (ev.type != kEventChangeRequestApplied) continue;
    const std::string change = TrimmedString(ev.payload, "change_request_id");
    if (change.empty() || projected.contains(change)) continue;
    json::Object formed{{"change_request_id", change}};
    const json::Value* revision = ev.payload.Find("change_record_revision");
    // The revision is stored under a different name than the one it is sent under. A missing value
    // becomes null, and the decode below decides whether that is acceptable.
    formed.Set("base_record_revision", revision ? *revision : json::Value());
    const json::Value* evidence = ev.payload.Find("application_evidence");
    formed.Set("application_evidence", evidence ? *evidence : json::Value());
    auto bytes = json::Write(json::Value(std::move(formed)));
    if (!bytes) continue;
    auto projection = json::Decode<coreChangeAppliedProjection>(*bytes);
    if (!projection) continue;  // a value of the wrong type: not a projection
    // Appends its own event again. A pending one matches neither loop, so a change that fails once
    // more stays due for the next retry.
    projectCoreChangeApplied(s, id, instance_id, *projection);
  }
}

}  // namespace veskcore::adapter
