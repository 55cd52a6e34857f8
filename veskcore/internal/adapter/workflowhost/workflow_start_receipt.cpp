/*
 * Turns a prepared start into a committed workflow instance and later reports whether a given
 * start produced one. The POST handler works as a chain in which the cloud's record is consumed,
 * decoded, matched to the caller and compared with the installed definition before the durable
 * commit; a failing step ends the request, so later steps rely on the earlier checks. The GET
 * handler meets it only in the host's service, where an instance is found by a key derived from
 * the start request id. The decoding and quoting helpers serve the mismatch detail, which locates
 * a differing definition from the error text alone.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/http/client.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Bytes kept on each side of the difference, so one side contributes at most 160 bytes before
// escaping lengthens it.
constexpr std::size_t kDifferenceWindow = 80;

// The cloud's answer to the consume call; data stays raw until the status is known.
struct PreparedStartConsumeEnvelope {
  int64_t code = 0;
  std::string msg{};
  // Raw text lets a refusal whose data has another shape still decode, so its code and msg can be
  // reported instead of a format error.
  json::RawJson data{};
  static constexpr auto JsonFields() {
    using R = PreparedStartConsumeEnvelope;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

// One code point of s at i as UTF-8 decoding defines it (no overlong forms, surrogates or
// values past U+10FFFF); width 0 for a byte that starts no valid sequence.
struct Rune {
  char32_t value = 0;
  std::size_t width = 0;
};

// The defaults are the range of an ordinary continuation byte; DecodeRune narrows them for the
// second byte after certain lead bytes.
bool Continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// Needs i < s.size(), since the lead byte is read unconditionally. The cast in `at` matters where
// char is signed: a byte such as 0xC3 would otherwise compare as negative. For C3 A9 the result is
// (0x03 << 6) | 0x29 = U+00E9, width 2.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The length test must come first: it short-circuits before at(1) can read past the end of a
    // truncated sequence.
    if (left < 2 || !Continuation(at(1))) return {};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under U+0800, which is overlong; after
    // ED one above 9F would give a surrogate, U+D800 to U+DFFF.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !Continuation(at(1), lo, hi) || !Continuation(at(2))) return {};
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong (under U+10000); after F4 one above 8F
    // would pass U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !Continuation(at(1), lo, hi) || !Continuation(at(2)) || !Continuation(at(3))) return {};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4};
  }
  return {};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool Printable(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x80) return r > 0x20 && r < 0x7F;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Writes exactly `digits` lowercase digits, highest first and zero-padded: 0x0A with 2 digits uses
// shifts 4 and 0 and gives "0a". Higher bits of v are dropped, so the caller picks a sufficient
// width.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void writeStartedAndRun(base::http::Response& rs, const workflow::LocalWorkflowStartResult& result,
                        WorkflowV1Host& host, const WorkflowIdentity& id) {
  // Encoding comes before anything is written, so a failure can still become an error answer. In
  // that case no run is requested here, although the instance has already been committed.
  auto data = json::Encode(result);
  if (!data) return writeCoreWorkflowError(rs, data.error());
  writeEnvelope(rs, 202, 0, kMsgWorkflowStarted, &*data);
  host.runWorkflowV1AfterAnswer(rs, workflowEngineIdentity(id), result.workflow_instance_id);
}

}  // namespace

std::string quoteWorkflowDefinitionBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Only one byte is consumed, so decoding resumes at the very next one. This also handles a
    // window that cuts a character in half: its leftover bytes appear as \xNN.
    if (r.width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t c = r.value;
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (Printable(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < U' ' || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string firstWorkflowDefinitionByteDifference(std::string_view local, std::string_view prepared) {
  // When one text is a prefix of the other, the scan stops at the shorter length and that becomes
  // the reported offset. "abc" against "abd" gives byte=2,local="abc",prepared="abd".
  const std::size_t shorter = std::min(local.size(), prepared.size());
  std::size_t i = 0;
  while (i < shorter && local[i] == prepared[i]) ++i;
  if (i == shorter && local.size() == prepared.size()) return "equal_json";
  const auto window = [i](std::string_view s) {
    // The comparison guards the unsigned subtraction, which would wrap for i below 80. With i =
    // 100 and a 150-byte side the window is [20, 150); with i = 50 it starts at 0. Since i never
    // exceeds either size, only an empty side yields an empty window.
    const std::size_t from = i > kDifferenceWindow ? i - kDifferenceWindow : 0;
    const std::size_t to = std::min(s.size(), i + kDifferenceWindow);
    return from < to ? s.substr(from, to - from) : std::string_view();
  };
  return "byte=" + std::to_string(i) + ",local=" + quoteWorkflowDefinitionBytes(window(local)) +
         ",prepared=" + quoteWorkflowDefinitionBytes(window(prepared));
}

base::Result<workflow::PreparedWorkflowStartRecord> decodePreparedStartConsumeAnswer(
    int status, std::string_view body, const workflow::LocalWorkflowStartRequest& request,
    const base::Timestamp& now) {
  PreparedStartConsumeEnvelope envelope;
  if (!decodeCoreSingleJSON(body, envelope)) return base::Fail(kErrPreparedStartConsumeResponseInvalid);
  // Both signals must agree on success: status 200 with code 7 and msg " busy " fails with "busy".
  // The cloud's own text becomes the error here, so callers cannot expect only the fixed codes.
  if (status < 200 || status > 299 || envelope.code != 0) {
    std::string msg = base::TrimSpace(envelope.msg);
    if (msg.empty()) return base::Fail(kErrPreparedStartConsumeRejected);
    return base::Fail(msg);
  }
  workflow::PreparedWorkflowStartRecord record;
  if (!decodeCoreSingleJSON(envelope.data.text, record))
    return base::Fail(kErrPreparedStartConsumeResponseInvalid);
  // Tying the record to the request comes before its validation, so a record for another start is
  // reported as a mismatch even if it is also invalid.
  if (record.prepare_id != request.prepare_id || record.start_request_id != request.start_request_id) {
    return base::Fail(kErrPreparedStartConsumeMismatch);
  }
  if (auto checked = workflow::ValidatePreparedWorkflowStartRecord(record, now); !checked) {
    return std::unexpected(checked.error());
  }
  return record;
}

base::Result<workflow::PreparedWorkflowStartRecord> consumePreparedWorkflowStart(
    const Server& s, const base::Context& ctx, const workflow::LocalWorkflowStartRequest& request,
    const base::Timestamp& now) {
  const std::string base_url = base::TrimSpace(s.cfg().VeskCloudBaseURL);
  const std::string token = base::TrimSpace(s.cfg().InstanceToken);
  // Checked on the trimmed values, so settings made only of whitespace count as missing and no
  // call is sent.
  if (base_url.empty() || token.empty()) return base::Fail(kErrPreparedStartCloudChannelRequired);
  auto body = json::Encode(request);
  if (!body) return std::unexpected(body.error());

  base::http::ClientRequest call = cloudrequest::JSONPost(
      base::TrimTrailingSlashes(base_url) + std::string(kPreparedStartConsumePath), std::move(*body), token);
  auto answer =
      boundedCloudSortedExchange(ctx, s.httpClient(), std::move(call), kMaxPreparedStartConsumeBytes);
  if (!answer) {
    // An exchange that failed after the cloud answered is told apart from one without an answer;
    // only the latter carries the transport error along.
    if (answer.error().answered) return base::Fail(kErrPreparedStartConsumeResponseInvalid);
    return base::Fail(kErrPreparedStartConsumeUnavailable, answer.error().error);
  }
  return decodePreparedStartConsumeAnswer(answer->status, answer->body, request, now);
}

base::Result<workflow::Definition> exactPreparedWorkflowDefinition(
    const WorkflowV1Host& host, const WorkflowIdentity& id,
    const workflow::PreparedWorkflowStartRecord& record) {
  if (const auto& init = host.workflowSnapshotInitErr()) return std::unexpected(*init);
  const workflowsnapshot::Store* store = host.workflowSnapshots();
  if (store == nullptr) return base::Fail(kErrWorkflowSnapshotStoreUnavailable);
  const workflow::Definition& prepared = record.workflow_definition;
  if (prepared.version <= 0) return base::Fail(workflow::kWorkflowDefinitionInvalid);
  auto envelope = store->Get(record.workflow_id, prepared.version);
  if (!envelope) return std::unexpected(envelope.error());
  // Ownership is settled before the comparison because the mismatch detail quotes the local
  // definition; another owner's content would otherwise reach the caller through the error.
  if (envelope->enterprise_code != id.enterprise_code || envelope->owner_user_id != id.user_id ||
      envelope->application_id != record.application_design_closure_ref.application_id ||
      envelope->workflow_id != record.workflow_id || envelope->version != prepared.version) {
    return base::Fail(kErrWorkflowSnapshotNotAuthorized);
  }
  auto local = workflow::PreparedDefinitionComparableJSON(envelope->definition);
  auto remote = workflow::PreparedDefinitionComparableJSON(prepared);
  // Both sides need a comparable form to match. The installed definition is returned, not the
  // prepared one, and the instance is started from it.
  if (local && remote && *local == *remote) return std::move(envelope->definition);
  // A side that has no comparable form is compared as empty.
  const std::string detail = firstWorkflowDefinitionByteDifference(local ? std::string_view(*local) : "",
                                                                   remote ? std::string_view(*remote) : "");
  return base::Fail(std::string(rt::kDefinitionMismatch) + ":" + detail);
}

void handleWorkflowV1InstanceStart(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                   base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return writeMethodNotAllowed(rs);
  workflow::LocalWorkflowStartRequest request;
  if (!decodeCoreSingleJSON(rq.body, request) || !workflow::ValidateLocalWorkflowStartRequest(request)) {
    return writeInvalidJSON(rs);
  }
  // Consumption precedes the identity check because the enterprise, user and desktop to compare
  // are known only from the returned record.
  auto record = consumePreparedWorkflowStart(s, rq.context, request, base::Timestamp::Now(host.clock()));
  if (!record) return writeCoreWorkflowError(rs, record.error());
  if (record->enterprise_code != id.enterprise_code || record->user_id != id.user_id ||
      record->desktop_instance_code != base::TrimSpace(s.cfg().InstanceCode)) {
    return writeCoreWorkflowError(rs, base::Error(std::string(rt::kPreparedStartIdentityMismatch)));
  }
  auto def = exactPreparedWorkflowDefinition(host, id, *record);
  if (!def) return writeCoreWorkflowError(rs, def.error());
  // Reached only with a record matched to this caller and a definition equal to the installed one.
  // The instance fields of the answer below are taken from this commit.
  auto commit = host.service().StartPreparedWorkflowDurable(workflowEngineIdentity(id), *def, *record,
                                                            host.statePath());
  if (!commit) return writeCoreWorkflowError(rs, commit.error());

  workflow::LocalWorkflowStartResult result;
  result.workflow_instance_id = commit->instance.instance_id;
  result.workflow_id = commit->instance.workflow_id;
  result.application_design_closure_ref = record->application_design_closure_ref;
  result.status = commit->instance.status;
  result.current_node_ids = commit->current_node_ids;
  result.runtime_cursor = commit->runtime_cursor;
  result.created_at = commit->instance.started_at.UTC();
  writeStartedAndRun(rs, result, host, id);
}

void handleWorkflowStartReceipt(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return writeMethodNotAllowed(rs);
  WorkflowStartReceipt receipt;
  receipt.application_id = base::TrimSpace(QueryValue(rq.raw_query, "application_id"));
  receipt.workflow_id = base::TrimSpace(QueryValue(rq.raw_query, "workflow_id"));
  receipt.start_request_id = base::TrimSpace(QueryValue(rq.raw_query, "start_request_id"));
  const std::string& start_id = receipt.start_request_id;
  // An id of exactly 256 bytes is accepted, 257 is refused. The explicit length 3 keeps the NUL in
  // the search set; built from the bare literal, the view would end before it.
  if (receipt.application_id.empty() || receipt.workflow_id.empty() || start_id.empty() ||
      start_id.size() > kMaxStartReceiptRequestIDBytes ||
      start_id.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return writeJSON(rs, 400, Envelope(400, kErrWorkflowStartReceiptArgumentsInvalid));
  }
  // The receipt starts out as "unknown" and is upgraded only when a matching instance is found.
  // safe_to_resubmit is not touched here, so it stays false in both states.
  receipt.schema = std::string(kStartReceiptSchema);
  receipt.state = std::string(kStartReceiptUnknown);
  receipt.reason = std::string(kStartReceiptReasonNotFound);

  auto inst =
      host.service().GetInstanceByIdempotencyKey(workflowEngineIdentity(id), rt::PreparedStartKey(start_id));
  // Not found is a regular outcome answered with 200 and "unknown"; other lookup errors must not
  // be mistaken for it, so they end the request.
  if (!inst && !inst.error().Is(rt::kErrNotFound)) return writeCoreWorkflowError(rs, inst.error());
  if (inst) {
    // A hit on the key is not enough: the instance must also agree with the application and
    // workflow asked for, carry a prepare id and belong to this desktop. Otherwise the answer is
    // 409, without any of the instance's details.
    if (inst->start_request_id != start_id || inst->prepare_id.empty() ||
        inst->definition.application_id != receipt.application_id ||
        inst->workflow_id != receipt.workflow_id ||
        inst->desktop_instance_code != base::TrimSpace(s.cfg().InstanceCode)) {
      return writeJSON(rs, 409, Envelope(409, kErrWorkflowStartReceiptScopeMismatch));
    }
    receipt.state = std::string(kStartReceiptCreated);
    // Clearing the preset reason drops it from the JSON, as empty reasons are omitted.
    receipt.reason.clear();
    receipt.instance_id = inst->instance_id;
    receipt.instance_status = inst->status;
    receipt.prepare_id = inst->prepare_id;
  }
  auto data = json::Encode(receipt);
  if (!data) return writeCoreWorkflowError(rs, data.error());
  writeEnvelope(rs, 200, 0, kMsgOK, &*data);
}

}  // namespace veskcore::adapter
