/*
 * Serves the workflow instance reads and takes the user's answer to an interaction. A handler
 * checks the HTTP method first, then turns the caller into an engine identity, asks the host's
 * service, and writes either the engine's error or a JSON envelope. Replies are encoded into a
 * string before anything is written, so a failed encoding can still be answered as an error. The
 * runtime view is assembled as one JSON value and filtered as a whole, while the other replies
 * encode the engine's records directly. Completing an interaction is the one route here that
 * changes state, and it asks for a run only after the change is stored.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_queries.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/joint_acceptance.h"
#include "workflow/runtimev1/joint_acceptance_repository.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kMsgCompleted = "completed";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";

// A signed decimal ("+" allowed, nothing else around it), or nothing.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // from_chars accepts a minus but no plus, so one leading plus is dropped: "+7" becomes "7". In
  // "+-7" the plus stays and makes the parse fail, and a lone "+" fails the same way.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "7x", and ec covers both missing digits and values
  // too large for int64_t.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A limit query value; missing, unparsable or out of range counts as 0 (the engine's default).
int QueryLimit(std::string_view raw_query, std::string_view name) {
  auto value = ParseDecimal(QueryValue(raw_query, name));
  // 99999999999 fits int64_t but not int, so it must be caught before the cast, which would
  // otherwise change the value. A negative such as -5 passes and is left to the engine.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(*value);
}

// {"code":0,"data":<data_json>,"msg":msg} with 200.
void writeData(base::http::Response& rs, std::string_view msg, const std::string& data_json) {
  writeEnvelope(rs, 200, 0, msg, &data_json);
}

template <class T>
void writeRecord(base::http::Response& rs, std::string_view msg, const T& record) {
  // Encoded before any part of the reply is written, so the error branch still has an untouched
  // response to fill.
  auto bytes = json::Encode(record);
  if (!bytes) return writeCoreWorkflowError(rs, bytes.error());
  writeData(rs, msg, *bytes);
}

template <class T>
void writeItems(base::http::Response& rs, const std::vector<T>& items) {
  std::string data = R"({"items":)";
  // EncodeTo appends behind the opened object. On failure the half-built string is dropped and the
  // error envelope goes out instead.
  if (auto st = json::EncodeTo(data, items); !st) return writeCoreWorkflowError(rs, st.error());
  data.push_back('}');
  writeData(rs, kMsgOK, data);
}

// Compares the whole normalised name: "Harness_Task_ID " is private, while "harness_task" is not,
// although a private name begins with it.
bool IsShellPrivate(std::string_view key) {
  const auto& names = shellPrivateWorkflowFields();
  return names.contains(base::ToLowerASCII(base::TrimSpace(key)));
}

}  // namespace

// Built once on first use and shared by reference. New entries must be lower case without outer
// spaces, because IsShellPrivate normalises the key it looks up and not the set; an entry in
// capitals would match nothing.
const std::set<std::string, std::less<>>& shellPrivateWorkflowFields() {
  static const std::set<std::string, std::less<>> kNames{
      "remote_pause_ref", "harness_pause_token", "paused_attempt_revision",
      "harness_task_id",  "harness_run_id",      "harness_node_id",
  };
  return kNames;
}

// Recurses through objects and lists and builds a new value, leaving the source as it was. An
// object whose keys are all private becomes an empty object and keeps its place in its parent.
json::Value shellVisibleWorkflowValue(const json::Value& value) {
  if (value.IsObject()) {
    std::vector<json::Member> kept;
    kept.reserve(value.AsObject().size());
    for (const json::Member& m : value.AsObject()) {
      // Skipping before the recursion drops the whole subtree under a private key:
      // {"remote_pause_ref":{"x":1},"kept":1} becomes {"kept":1}.
      if (IsShellPrivate(m.key)) continue;
      kept.push_back({m.key, shellVisibleWorkflowValue(m.value)});
    }
    // The source object's keys are already distinct.
    return json::Object::FromUniqueMembers(std::move(kept));
  }
  if (value.IsArray()) {
    json::Array out;
    out.reserve(value.AsArray().size());
    for (const json::Value& v : value.AsArray()) out.push_back(shellVisibleWorkflowValue(v));
    return out;
  }
  return value;
}

void handleWorkflowV1Instances(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                               base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kGet) return writeMethodNotAllowed(rs);
  // A limit of 0 hands the page size to the engine, and the identity restricts the list to the
  // caller's own instances.
  auto items = host.service().ListInstances(workflowEngineIdentity(id), QueryLimit(rq.raw_query, "limit"));
  if (!items) return writeCoreWorkflowError(rs, items.error());
  writeItems(rs, *items);
}

void handleWorkflowV1InstanceDetail(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kGet) return writeMethodNotAllowed(rs);
  // The id is not checked here: an empty one goes to the engine and comes back as its not-found
  // error.
  auto inst = host.service().GetInstance(workflowEngineIdentity(id), QueryValue(rq.raw_query, "instance_id"));
  if (!inst) return writeCoreWorkflowError(rs, inst.error());
  writeRecord(rs, kMsgOK, *inst);
}

void handleWorkflowV1InstanceRuntime(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kGet) return writeMethodNotAllowed(rs);
  const rt::Identity who = workflowEngineIdentity(id);
  const std::string instance_id = QueryValue(rq.raw_query, "instance_id");
  const rt::Service& svc = host.service();
  // Four reads, each under its own read lock: a running instance may show two states.
  auto inst = svc.GetInstance(who, instance_id);
  // Each failed read ends the request at once, so the shell gets either the complete view or an
  // error, not a partial view.
  if (!inst) return writeCoreWorkflowError(rs, inst.error());
  auto runs = svc.NodeRuns(who, instance_id);
  if (!runs) return writeCoreWorkflowError(rs, runs.error());
  auto interactions = svc.Interactions(who, instance_id);
  if (!interactions) return writeCoreWorkflowError(rs, interactions.error());
  auto artifacts = svc.Artifacts(who, instance_id);
  if (!artifacts) return writeCoreWorkflowError(rs, artifacts.error());

  // Interactions come oldest first, so the backward walk stops at the latest pending one. With two
  // pending and a completed one after them, it picks the second. The pointer refers into the
  // interactions list, which must stay unchanged until the record has been converted.
  const rt::Interaction* pending = nullptr;
  for (auto it = interactions->rbegin(); it != interactions->rend(); ++it) {
    if (it->status == rt::kInteractionPending) {
      pending = &*it;
      break;
    }
  }
  json::Object view;
  // Converts one record and adds it to the view. AppendUnique relies on the key being new, so each
  // call must use a name not yet in the view.
  auto put = [&](std::string key, const auto& record) -> base::Status {
    auto value = json::ToValue(record);
    if (!value) return std::unexpected(value.error());
    view.AppendUnique(std::move(key), std::move(*value));
    return base::Ok();
  };
  // The status is carried from step to step: after the first failure the remaining parts are
  // skipped and that error is answered.
  base::Status st = put("instance", *inst);
  if (st) st = put("node_runs", *runs);
  if (st) st = put("interactions", *interactions);
  if (st) {
    if (pending) {
      st = put("pending_interaction", *pending);
    } else {
      // The key stays present with null, so a reader can tell that nothing is pending without
      // testing for a missing member.
      view.AppendUnique("pending_interaction", json::Value());
    }
  }
  if (st) st = put("artifacts", *artifacts);
  if (!st) return writeCoreWorkflowError(rs, st.error());
  // Filtering the finished view covers every part in one pass, including free-form objects nested
  // inside the records.
  writeJSON(rs, 200, Envelope(0, kMsgOK, shellVisibleWorkflowValue(json::Value(std::move(view)))));
}

void handleWorkflowV1InstanceEvents(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kGet) return writeMethodNotAllowed(rs);
  // An unusable position counts as 0, which reads from the first event instead of refusing the
  // request.
  const int64_t after = ParseDecimal(QueryValue(rq.raw_query, "after")).value_or(0);
  auto events = host.service().Events(workflowEngineIdentity(id), QueryValue(rq.raw_query, "instance_id"),
                                      after, QueryLimit(rq.raw_query, "limit"));
  if (!events) return writeCoreWorkflowError(rs, events.error());
  std::string data = R"({"items":)";
  if (auto st = json::EncodeTo(data, *events); !st) return writeCoreWorkflowError(rs, st.error());
  data += R"(,"next_sequence":)";
  // The caller sends this back as the next "after". A page holding 441 to 445 gives 445; an empty
  // page echoes the given position, so polling at 450 stays at 450.
  data += std::to_string(events->empty() ? after : events->back().sequence);
  data.push_back('}');
  writeData(rs, kMsgOK, data);
}

void handleWorkflowV1RealJointAcceptances(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kGet) return writeMethodNotAllowed(rs);
  // Comes before the argument check, so an unavailable repository answers 503 even when
  // instance_id is missing.
  if (host.workflowRealJointAcceptanceInitErr()) {
    return writeJSON(rs, 503, Envelope(503, rt::kRealJointAcceptanceRepositoryUnavailable));
  }
  // Trimmed before the test, so an id made of spaces counts as missing.
  const std::string instance_id = base::TrimSpace(QueryValue(rq.raw_query, "instance_id"));
  if (instance_id.empty()) return writeJSON(rs, 400, Envelope(400, kMsgInstanceIDRequired));
  const std::string record_id = base::TrimSpace(QueryValue(rq.raw_query, "record_id"));
  const rt::Identity who = workflowEngineIdentity(id);
  // With a record id the record itself is the data and the limit is not read; without one the
  // answer is a list under "items".
  if (!record_id.empty()) {
    auto record = host.service().RealJointAcceptance(rq.context, who, instance_id, record_id);
    if (!record) return writeCoreWorkflowError(rs, record.error());
    return writeRecord(rs, kMsgOK, *record);
  }
  auto records =
      host.service().RealJointAcceptances(rq.context, who, instance_id, QueryLimit(rq.raw_query, "limit"));
  if (!records) return writeCoreWorkflowError(rs, records.error());
  writeItems(rs, *records);
}

void handleWorkflowV1InteractionComplete(Server&, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kPost) return writeMethodNotAllowed(rs);
  coreWorkflowInteractionRequest request;
  // An oversized body gets the same answer as malformed JSON and is not handed to the decoder.
  if (rq.body_too_large) return writeInvalidJSON(rs);
  if (auto st = decodeCoreSingleJSON(rq.body, request); !st) return writeInvalidJSON(rs);
  const rt::Identity who = workflowEngineIdentity(id);
  // The completion and the state-file write are one step: a failed write puts the
  // interaction back, so memory never holds an answer the file does not.
  auto done = host.service().CompleteInteractionDurable(who, request.interaction_id,
                                                        request.expected_interaction_revision,
                                                        request.response, id.user_id, host.statePath());
  if (!done) return writeCoreWorkflowError(rs, done.error());
  writeRecord(rs, kMsgCompleted, *done);
  // Reached only after a successful completion. The instance id comes from the completed
  // interaction, since the request names the interaction alone.
  host.runWorkflowV1Async(who, done->instance_id);
}

}  // namespace veskcore::adapter
