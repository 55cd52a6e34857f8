/*
 * Maps errors to HTTP statuses, checks JSON bodies and path ids, and puts a byte limit on cloud
 * exchanges. An error's text is the key to its status: it is tested by its ending or as a whole,
 * and the same text goes out as the message. For a body, readCoreFirstJSON reports how many bytes
 * it consumed and checkCoreTrailingJSON goes on from there. boundedCloudSortedExchange wraps
 * boundedCloudExchange and adds whether an answer had begun. The functions share no mutable state.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"

#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "veskcore/internal/adapter/core/envelope.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

struct SuffixRule {
  std::string_view suffix;
  int status;
};

// Steps 2-11 of the table, in order.
constexpr std::array<SuffixRule, 10> kLeadingSuffixes{{
    {"_not_installed", 409},
    {"_stale", 409},
    {"_update_required", 409},
    {"_terminal_checkpoint_required", 409},
    {"_required", 400},
    {"_invalid", 400},
    {"_scope_exceeded", 400},
    {"_not_in_workflow", 400},
    {"_not_allowed", 400},
    {"_not_found", 400},
}};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int coreWorkflowErrorStatus(const base::Error& err) {
  // Tested before the text, so another error whose text ends in "_not_found" gets 400 from the
  // table, not 404.
  if (err.Is(workflow::runtimev1::kErrNotFound)) return 404;
  const std::string& text = err.text();
  // The first match wins, so order matters: "app_update_required" ends in both "_update_required"
  // and "_required" and gets 409 because the longer ending stands first.
  for (const auto& rule : kLeadingSuffixes) {
    if (text.ends_with(rule.suffix)) return rule.status;
  }
  // These three must match whole; a prefixed form such as "x: workflow_instance_terminal" ends as
  // 500.
  if (text == "workflow_instance_terminal" || text == "workflow_instance_not_paused" ||
      text == "workflow_instance_not_failed") {
    return 409;
  }
  if (text.ends_with("_not_confirmed") || text.ends_with("_mismatch")) return 409;
  return 500;
}

void writeCoreWorkflowError(base::http::Response& rs, const base::Error& err) {
  int status = coreWorkflowErrorStatus(err);
  writeJSON(rs, status, Envelope(status, err.text()));
}

void writeInvalidJSON(base::http::Response& rs) { writeJSON(rs, 400, Envelope(400, kMsgInvalidJSON)); }

base::Result<json::FirstValue> readCoreFirstJSON(std::string_view body) {
  return json::ReadFirst(body, {.first_value_only = true});
}

base::Status checkCoreTrailingJSON(std::string_view body, std::size_t consumed) {
  for (std::size_t i = consumed; i < body.size(); ++i) {
    if (!IsJSONSpace(body[i])) return base::Fail(kErrTrailingJSON);
  }
  return base::Ok();
}

base::Result<std::string> workflowIDPathSegment(std::string_view kind, std::string_view id) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  bool bad = id.empty() || id == "." || id == ".." ||
             id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) return base::Fail(std::string(kErrWorkflowPathSegmentInvalid) + ":" + std::string(kind));
  return std::string(id);
}

base::Result<base::http::ClientResponse> boundedCloudExchange(const base::Context& ctx,
                                                              const base::http::Client& client,
                                                              base::http::ClientRequest request,
                                                              std::uint64_t limit) {
  // Replaces any limit the caller had put in the request.
  request.max_response_bytes = limit;
  auto rs = client.Do(ctx, request);
  if (!rs) {
    if (rs.error().Is(base::http::kErrTooLarge)) return base::Fail(kErrCloudAnswerTooLarge);
    return rs;
  }
  // The client enforces the cap; a body over it is refused here too, never passed on cut.
  if (rs->body.size() > limit) return base::Fail(kErrCloudAnswerTooLarge);
  return rs;
}

std::expected<base::http::ClientResponse, CloudExchangeFailure> boundedCloudSortedExchange(
    const base::Context& ctx, const base::http::Client& client, base::http::ClientRequest request,
    std::uint64_t limit) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  request.on_headers = [answered, own = std::move(request.on_headers)](
                           int status, const base::http::Headers& headers) -> base::Status {
    // Set before the caller's own handler runs, so a failure returned by that handler still counts
    // as answered. The flag is shared with the callback, which may hold it as long as it needs.
    answered->store(true);
    return own ? own(status, headers) : base::Ok();
  };
  auto answer = boundedCloudExchange(ctx, client, std::move(request), limit);
  if (answer) return std::move(*answer);
  return std::unexpected(CloudExchangeFailure{
      .answered = answer.error().Is(kErrCloudAnswerTooLarge) || answered->load(), .error = answer.error()});
}

}  // namespace veskcore::adapter
