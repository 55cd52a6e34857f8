/*
 * Sends one re-execution request to the cloud and reduces whatever happens to a result with an
 * optional error. The request function obtains the transport identity, posts the encoded body and
 * collects the answer through two callbacks, then hands it to the decoder and checks that a
 * successful result echoes the request. Refusals of a start that carry a listed code are marked by
 * the shape of their error chain, which one function builds and another searches for, so the mark
 * survives wrapping.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_transport_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"

namespace veskcore::adapter {

namespace nr = workflow::noderecovery;

namespace {

namespace json = base::json;

// The answer's envelope; no other key is accepted. "data" may be null or absent on a refusal.
struct ReexecutionReplyEnvelope {
  int64_t code = 0;
  std::string msg{};
  std::optional<nr::ReexecutionResult> data{};
  static constexpr auto JsonFields() {
    using R = ReexecutionReplyEnvelope;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

// Codes are matched exactly. A code missing from this list still reaches the caller, but as an
// ordinary error without the rejection mark.
constexpr std::array<std::string_view, 11> kPrecommitCodes{
    "core_identity_not_bound",
    "node_reexecution_forbidden",
    "core_instance_not_authorized",
    "node_recovery_identity_mismatch",
    "node_reexecution_preflight_stale",
    "node_reexecution_request_invalid",
    "node_recovery_invocation_not_found",
    "node_reexecution_preflight_mismatch",
    "node_reexecution_reference_mismatch",
    "node_reexecution_reference_not_found",
    "node_reexecution_confirmation_required",
};

constexpr std::chrono::seconds kExchangeTimeout{60};

// The marker of a rejection link: an empty error with no cause of its own.
bool IsRejectionLink(const base::Error& e) {
  // All the conditions are needed: a plain error with the text node_reexecution_forbidden has no
  // cause and is not a rejection, while the same code over an empty, causeless error is.
  const base::Error* marker = e.cause();
  return marker != nullptr && marker->text().empty() && marker->cause() == nullptr && e.text() == e.code() &&
         reexecutionPrecommitCode(e.code());
}

ReexecutionExchangeOutcome Failed(std::string_view code, nr::ReexecutionResult result = {}) {
  return {.result = std::move(result), .error = base::Error(std::string(code))};
}

// The echo checks of a decoded result against what was asked.
bool EchoesRequest(const nr::ReexecutionRequest& rq, const nr::ReexecutionResult& got) {
  // The run id is only required to be present, while the other three ids must equal those asked
  // for.
  if (got.workflow_node_id != rq.target.workflow_node_id || got.node_run_id != rq.node_run_id ||
      got.invocation_id != rq.invocation_id || got.run_id.empty()) {
    return false;
  }
  // A start must also echo its preflight and name the revision and execution it created; other
  // actions are accepted without them.
  if (rq.action == nr::kActionStart) {
    return got.preflight_id == rq.target.preflight_id && !got.revision_id.empty() &&
           !got.revision_execution_id.empty();
  }
  return true;
}

}  // namespace

bool reexecutionPrecommitCode(std::string_view msg) {
  return std::find(kPrecommitCodes.begin(), kPrecommitCodes.end(), msg) != kPrecommitCodes.end();
}

// Builds exactly the shape IsRejectionLink tests for, so the two must change together.
base::Error reexecutionPrecommitRejection(std::string_view code) {
  // No separator and an empty cause: the text stays the code alone.
  return base::Error(std::string(code), base::Error(std::string()), "");
}

// Walks from the outermost error inwards, so a rejection wrapped by callers is still found. The
// first matching link wins.
std::optional<ReexecutionPrecommitRejection> asReexecutionPrecommitRejection(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (IsRejectionLink(*e)) return ReexecutionPrecommitRejection{.code = e->code()};
  }
  return std::nullopt;
}

// Other server errors, such as 500, are not temporary, and their bodies are decoded like any other
// answer.
bool temporaryReexecutionHTTPStatus(int status) { return status == 502 || status == 503 || status == 504; }

ReexecutionExchangeOutcome decodeReexecutionHTTPResponse(std::string_view action,
                                                         const base::http::ClientResponse& answer) {
  if (action == nr::kActionStatus && temporaryReexecutionHTTPStatus(answer.status)) {
    return Failed(kErrNodeReexecutionUnavailable);
  }
  // The request function already enforces this limit while reading; the test here covers a
  // response passed in whole.
  if (answer.body.size() > kMaxNodeReexecutionAnswerBytes) return Failed(kErrNodeReexecutionResponseInvalid);
  ReexecutionReplyEnvelope envelope;
  if (auto st = decodeCoreSingleJSON(answer.body, envelope); !st)
    return Failed(kErrNodeReexecutionResponseInvalid);
  // Missing data becomes an empty result. With status 200 and code 0 that counts as success here,
  // and the echo check in the request function then refuses it for its empty ids.
  nr::ReexecutionResult result = envelope.data ? std::move(*envelope.data) : nr::ReexecutionResult{};
  if (answer.status == 200 && envelope.code == 0) return {.result = std::move(result)};

  // Action, status range and code must all fit. A start refused with 409 and
  // node_reexecution_preflight_stale is marked, but the same message with 500, or in answer to a
  // status call, becomes a plain error below.
  if (action == nr::kActionStart && answer.status >= 400 && answer.status <= 499 &&
      reexecutionPrecommitCode(envelope.msg)) {
    return {.result = std::move(result), .error = reexecutionPrecommitRejection(envelope.msg)};
  }
  const std::string code =
      base::IsBlank(envelope.msg) ? std::string(kErrNodeReexecutionRejected) : envelope.msg;
  return {.result = std::move(result), .error = base::Error(code)};
}

ReexecutionExchangeOutcome requestNodeReexecution(Server& s, const base::Context& ctx,
                                                  const WorkflowIdentity& identity,
                                                  const workflow::runtimev1::InstanceRecord& instance,
                                                  const nr::ReexecutionRequest& request) {
  // Identity and encoding errors return unchanged, before anything is sent.
  auto transport = currentNodeRecoveryTransportIdentity(s, identity, instance);
  if (!transport) return {.error = transport.error()};
  auto body = base::json::Encode(request);
  if (!body) return {.error = body.error()};

  // Spaces are trimmed before slashes, so a trailing slash followed by a space is removed too.
  base::http::ClientRequest call =
      cloudrequest::JSONPost(base::TrimTrailingSlashes(base::TrimSpace(s.cfg().VeskCloudBaseURL)) +
                                 std::string(kNodeReexecutionPath),
                             std::move(*body), s.cfg().InstanceToken, cloudrequest::BlankToken::kSendEmpty);
  call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeTimeout);
  setDesktopIdentityHeaders(call.headers, *transport);

  // The answer is read here rather than under the client's size cap: the cap refuses an
  // oversize answer before its head is seen, and a temporary status of a "status" call must
  // be decided from the head alone, its body never read.
  const bool status_action = request.action == nr::kActionStatus;
  // Both callbacks stop the transfer by failing. These flags record the reason, so the code after
  // the call can tell a deliberate stop from a transport failure.
  bool temporary = false, too_large = false;
  std::string answer_body;
  call.on_headers = [&](int status, const base::http::Headers&) -> base::Status {
    if (!status_action || !temporaryReexecutionHTTPStatus(status)) return base::Ok();
    temporary = true;
    return base::Fail(kErrNodeReexecutionUnavailable);
  };
  call.body_sink = [&](std::string_view chunk) -> base::Status {
    // Tested before appending, so the buffer never exceeds the limit; a body of exactly the limit
    // is accepted.
    if (answer_body.size() + chunk.size() > kMaxNodeReexecutionAnswerBytes) {
      too_large = true;
      return base::Fail(kErrCloudAnswerTooLarge);
    }
    answer_body.append(chunk);
    return base::Ok();
  };
  auto answer = s.httpClient().Do(ctx, call);
  if (temporary) return Failed(kErrNodeReexecutionUnavailable);
  // A body over the limit is an answer, just not a valid one.
  if (too_large) return Failed(kErrNodeReexecutionResponseInvalid);
  if (!answer) return Failed(kErrNodeReexecutionUnavailable);
  // The sink received the body, so it is put back into the response for the decoder.
  answer->body = std::move(answer_body);
  ReexecutionExchangeOutcome out = decodeReexecutionHTTPResponse(request.action, *answer);
  // A refusal returns before the echo check, so its result may hold ids that were not compared
  // with the request.
  if (out.error) return out;
  if (!EchoesRequest(request, out.result))
    return Failed(kErrNodeReexecutionResponseMismatch, std::move(out.result));
  return out;
}

}  // namespace veskcore::adapter
