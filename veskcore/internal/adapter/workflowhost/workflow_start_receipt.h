// The start of a workflow instance from a prepared start the cloud hands out, and the start
// receipt through which the desktop learns afterwards whether a start created an instance.
// The start consumes the prepared start at the cloud, checks that it belongs to this desktop
// and user and that its definition is byte for byte the installed snapshot's, creates the
// instance, answers 202 and asks for its background run once the answer is out.
//   auto record = consumePreparedWorkflowStart(server, rq.context, request, now);
//   auto def = exactPreparedWorkflowDefinition(host, identity, *record);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"  // kErrWorkflowSnapshotStoreUnavailable
#include "workflow/definition.h"
#include "workflow/prepared_start.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

inline constexpr std::string_view kPreparedStartConsumePath =
    "/api/v1/core/workflow-instances/prepared-starts/consume";
// The consume answer is read to at most 18 MiB.
inline constexpr std::uint64_t kMaxPreparedStartConsumeBytes = 18874368;

inline constexpr std::string_view kErrPreparedStartCloudChannelRequired =
    "prepared_start_cloud_channel_required";
inline constexpr std::string_view kErrPreparedStartConsumeUnavailable = "prepared_start_consume_unavailable";
inline constexpr std::string_view kErrPreparedStartConsumeResponseInvalid =
    "prepared_start_consume_response_invalid";
inline constexpr std::string_view kErrPreparedStartConsumeRejected = "prepared_start_consume_rejected";
inline constexpr std::string_view kErrPreparedStartConsumeMismatch = "prepared_start_consume_mismatch";
inline constexpr std::string_view kErrWorkflowSnapshotNotAuthorized = "workflow_snapshot_not_authorized";
inline constexpr std::string_view kErrWorkflowStartReceiptArgumentsInvalid =
    "workflow_start_receipt_arguments_invalid";
inline constexpr std::string_view kErrWorkflowStartReceiptScopeMismatch =
    "workflow_start_receipt_scope_mismatch";

inline constexpr std::string_view kMsgWorkflowStarted = "started";
inline constexpr std::string_view kStartReceiptSchema = "tessiva.application_launch_receipt.v1";
inline constexpr std::string_view kStartReceiptUnknown = "unknown";
inline constexpr std::string_view kStartReceiptCreated = "created";
inline constexpr std::string_view kStartReceiptReasonNotFound = "core_instance_not_found";
inline constexpr std::size_t kMaxStartReceiptRequestIDBytes = 256;

// The data of the start receipt answer; reason only in state "unknown", the instance's
// id, status and prepare id only in state "created".
struct WorkflowStartReceipt {
  std::string schema{}, application_id{}, workflow_id{}, start_request_id{}, state{};
  bool safe_to_resubmit = false;
  std::string reason{}, instance_id{}, instance_status{}, prepare_id{};
  static constexpr auto JsonFields() {
    using R = WorkflowStartReceipt;
    namespace json = base::json;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("application_id", &R::application_id),
        json::Field("workflow_id", &R::workflow_id), json::Field("start_request_id", &R::start_request_id),
        json::Field("state", &R::state), json::Field("safe_to_resubmit", &R::safe_to_resubmit),
        json::Field("reason", &R::reason, json::kOmitEmpty),
        json::Field("instance_id", &R::instance_id, json::kOmitEmpty),
        json::Field("instance_status", &R::instance_status, json::kOmitEmpty),
        json::Field("prepare_id", &R::prepare_id, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowStartReceipt);

// POST "/orvanta/v1/workflow/instances".
void handleWorkflowV1InstanceStart(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                   base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/start-receipt".
void handleWorkflowStartReceipt(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                base::http::Request& rq, base::http::Response& rs);

// The cloud call: posts the request as received and reads the record the cloud consumed,
// checked against `now`. Fails with "prepared_start_cloud_channel_required" without a cloud
// base URL or instance token, "prepared_start_consume_unavailable:<transport error>" when
// the cloud cannot be reached, and the codes of decodePreparedStartConsumeAnswer.
[[nodiscard]] base::Result<workflow::PreparedWorkflowStartRecord> consumePreparedWorkflowStart(
    const Server& s, const base::Context& ctx, const workflow::LocalWorkflowStartRequest& request,
    const base::Timestamp& now);

// The cloud's answer (status and body as read, at most 18 MiB): an envelope {code, msg,
// data} read strictly ("prepared_start_consume_response_invalid" otherwise, also for an
// error answer); a status outside 2xx or a non-zero code fails with the trimmed msg
// ("prepared_start_consume_rejected" when empty); then data read strictly as the record,
// which must name the request's prepare and start request ids
// ("prepared_start_consume_mismatch") and pass the record check at `now`.
[[nodiscard]] base::Result<workflow::PreparedWorkflowStartRecord> decodePreparedStartConsumeAnswer(
    int status, std::string_view body, const workflow::LocalWorkflowStartRequest& request,
    const base::Timestamp& now);

// The installed snapshot's definition when the prepared one is byte for byte the same in
// comparable JSON; else "workflow_definition_mismatch:<difference>". Also fails with the
// store's opening error, "workflow_snapshot_store_unavailable", "workflow_definition_invalid"
// (version 0 or less), the store's lookup error and "workflow_snapshot_not_authorized"
// (another enterprise, owner, application, workflow or version).
[[nodiscard]] base::Result<workflow::Definition> exactPreparedWorkflowDefinition(
    const WorkflowV1Host& host, const WorkflowIdentity& id,
    const workflow::PreparedWorkflowStartRecord& record);

// "equal_json", or "byte=<i>,local=<q>,prepared=<q>": i the first differing byte (or the
// shorter length), each side's bytes [i-80, i+80) clipped to it, double-quoted with escapes
// (printable characters as they are, '"' and '\\' escaped, control characters and bytes
// that are not valid UTF-8 as \n, \t, \xNN and the like).
std::string firstWorkflowDefinitionByteDifference(std::string_view local, std::string_view prepared);

// The double-quoted form of the bytes used by the difference detail.
std::string quoteWorkflowDefinitionBytes(std::string_view bytes);

}  // namespace veskcore::adapter
