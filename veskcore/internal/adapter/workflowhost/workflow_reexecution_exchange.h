// The one exchange with the cloud about a node re-execution or a governance migration:
// the request record posted to the node re-execution route with the node recovery
// transport identity, and the answer envelope turned into a result or an error code.
// A start the cloud refuses before committing anything is a pre-commit rejection, an
// error that callers recognise also when another error wraps it.
//   auto out = requestNodeReexecution(server, ctx, identity, instance, request);
//   if (out.error && isReexecutionPrecommitRejection(*out.error)) reopenApproval();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "veskcore/internal/adapter/core/services.h"
#include "workflow/noderecovery/reexecution.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kNodeReexecutionPath = "/api/v1/core/workflow-instances/node-reexecution";
// The answer body is read to this many bytes at most.
inline constexpr std::uint64_t kMaxNodeReexecutionAnswerBytes = 2'097'152;

inline constexpr std::string_view kErrNodeReexecutionUnavailable = "node_reexecution_unavailable";
inline constexpr std::string_view kErrNodeReexecutionResponseInvalid = "node_reexecution_response_invalid";
inline constexpr std::string_view kErrNodeReexecutionRejected = "node_reexecution_rejected";
inline constexpr std::string_view kErrNodeReexecutionResponseMismatch = "node_reexecution_response_mismatch";

// The result of one exchange; the result is kept beside most errors (the cloud's "data"
// with a refusal or a failed echo check).
struct ReexecutionExchangeOutcome {
  workflow::noderecovery::ReexecutionResult result{};
  std::optional<base::Error> error{};
};

// The "msg" values that make a refused start a pre-commit rejection.
bool reexecutionPrecommitCode(std::string_view msg);

// A pre-commit rejection: its text is the code itself. It is told apart from an ordinary
// error with the same text by an empty marker link below it in the cause chain, which adds
// nothing to the text and survives any wrapping.
struct ReexecutionPrecommitRejection {
  std::string code{};
};
base::Error reexecutionPrecommitRejection(std::string_view code);
// The rejection the error is, or wraps at any depth; nullopt when there is none.
std::optional<ReexecutionPrecommitRejection> asReexecutionPrecommitRejection(const base::Error& err);
inline bool isReexecutionPrecommitRejection(const base::Error& err) {
  return asReexecutionPrecommitRejection(err).has_value();
}

// 502, 503 and 504: a "status" answered with one of them means the cloud is not there.
bool temporaryReexecutionHTTPStatus(int status);

// Decides an answer: for "status" a temporary status is "node_reexecution_unavailable"
// without looking at the body; a body that is not one strict envelope within the limit is
// "node_reexecution_response_invalid"; HTTP 200 with code 0 is the result; any other status
// or code is the "msg" (a pre-commit rejection for a start refused with 4xx and a pre-commit
// code), or "node_reexecution_rejected" when "msg" is empty, with the "data" result.
[[nodiscard]] ReexecutionExchangeOutcome decodeReexecutionHTTPResponse(
    std::string_view action, const base::http::ClientResponse& answer);

// Posts the request with the node recovery transport identity (whose error is returned
// before anything is sent), the bearer instance token and a 60-second limit; no answer is
// "node_reexecution_unavailable". A decoded result must echo the request's node, node run
// and invocation and carry a run id, and for a start the preflight id, a revision id and a
// revision execution id; else "node_reexecution_response_mismatch" with the result.
[[nodiscard]] ReexecutionExchangeOutcome requestNodeReexecution(
    Server& s, const base::Context& ctx, const WorkflowIdentity& identity,
    const workflow::runtimev1::InstanceRecord& instance,
    const workflow::noderecovery::ReexecutionRequest& request);

}  // namespace veskcore::adapter
