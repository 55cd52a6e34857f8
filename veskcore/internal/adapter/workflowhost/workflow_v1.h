// What every workflow and video-production route shares: the one rule that turns an error
// of the workflow engine, a store, the cloud or a control action into an HTTP answer, the
// strict reader of single JSON bodies, the check of an id used as a path segment, and the
// bounded read of a cloud answer. (The guard itself is Server::requireWorkflowRequest.)
//   if (auto st = decodeCoreSingleJSON(rq.body, request); !st) return writeInvalidJSON(rs);
//   if (!instance) return writeCoreWorkflowError(rs, instance.error());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/record.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrTrailingJSON = "trailing_json";
inline constexpr std::string_view kMsgInstanceIDRequired = "instance_id_required";
// Ours: an id that cannot be a path segment ("", ".", "..", or holding "/", "\\" or NUL).
inline constexpr std::string_view kErrWorkflowPathSegmentInvalid = "workflow_path_segment_invalid";
// Ours: a cloud answer longer than its limit.
inline constexpr std::string_view kErrCloudAnswerTooLarge = "workflow_cloud_answer_too_large";

// The status of an error by the ordered suffix table: only the engine's own not-found
// error (also wrapped) is 404; anything unmatched is 500.
int coreWorkflowErrorStatus(const base::Error& err);
// {code: status, msg: the error's whole text}, no data.
void writeCoreWorkflowError(base::http::Response& rs, const base::Error& err);
// 400 {code 400, msg "invalid_json"}: the routes' answer to any decoding failure.
void writeInvalidJSON(base::http::Response& rs);

// The first JSON value of the body; a reading error is returned unchanged.
[[nodiscard]] base::Result<base::json::FirstValue> readCoreFirstJSON(std::string_view body);
// Only white space may follow the first value, else "trailing_json".
[[nodiscard]] base::Status checkCoreTrailingJSON(std::string_view body, std::size_t consumed);

// One JSON value into target, members target does not declare refused at any depth, then
// "trailing_json" when anything but white space follows.
template <class T>
[[nodiscard]] base::Status decodeCoreSingleJSON(std::string_view body, T& target) {
  auto first = readCoreFirstJSON(body);
  if (!first) return std::unexpected(first.error());
  if (auto st = base::json::FromValue(first->value, target, base::json::Members::kStrict); !st) return st;
  return checkCoreTrailingJSON(body, first->consumed);
}

// The id unchanged when it can name one file or folder under its root; otherwise
// "workflow_path_segment_invalid:<kind>" (kind: "instance", "node", "run", "sequence").
[[nodiscard]] base::Result<std::string> workflowIDPathSegment(std::string_view kind, std::string_view id);

// One cloud exchange whose answer is read to at most limit bytes: the client reads one byte
// more, and an answer over the limit fails with "workflow_cloud_answer_too_large" rather
// than being cut. Transport failures come back unchanged.
[[nodiscard]] base::Result<base::http::ClientResponse> boundedCloudExchange(const base::Context& ctx,
                                                                            const base::http::Client& client,
                                                                            base::http::ClientRequest request,
                                                                            std::uint64_t limit);

// A failed boundedCloudSortedExchange. answered: the answer was over its limit or its head
// had arrived before the exchange failed, so what was read cannot be decoded; otherwise the
// cloud was not reached. error: the failure as boundedCloudExchange returned it.
struct CloudExchangeFailure {
  bool answered = false;
  base::Error error;
};

// boundedCloudExchange, its failures sorted into answered and not reached (the request's own
// on_headers, if any, still runs).
[[nodiscard]] std::expected<base::http::ClientResponse, CloudExchangeFailure> boundedCloudSortedExchange(
    const base::Context& ctx, const base::http::Client& client, base::http::ClientRequest request,
    std::uint64_t limit);

}  // namespace veskcore::adapter
