/*
 * Five HTTP routes take a desktop request through the same stages: fetch the shared state, decode
 * and check the input, prove the instance or id belongs to the caller, call the upstream, check
 * its result, write the envelope. The calls build on each other: a preflight binds its id to the
 * caller, starting a candidate looks that id up and binds the new revision id, and a decision
 * looks the revision up. Listing binds revision ids too. The bindings sit in two maps behind one
 * mutex, while the upstream is fixed at construction. Upstream failures come back as error codes
 * that the shared writers turn into answers.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"

#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kMsgAccepted = "accepted";

// The cloud's answer envelope; data is kept as read and decoded by the operation.
struct LocalRevisionEnvelope {
  // Zero means success. Any other value makes the answer a refusal, even under HTTP 200.
  int64_t code = 0;
  std::string msg{};
  static constexpr auto JsonFields() {
    using R = LocalRevisionEnvelope;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg));
  }
};

// The data of the 503 answer.
struct LocalRevisionNotReadyData {
  WorkflowLocalRevisionReadiness readiness{};
  static constexpr auto JsonFields() {
    using R = LocalRevisionNotReadyData;
    return json::Fields(json::Field("readiness", &R::readiness));
  }
};

// Shared by the unavailable upstream's Readiness and by the 503 answer, so both report the same
// status and code.
WorkflowLocalRevisionReadiness NotReadyReadiness() {
  return {.ready = false,
          .status = std::string(kLocalRevisionStatusUpstreamNotReady),
          .code = std::string(errWorkflowLocalRevisionUpstreamNotReady)};
}

// Covers two cases: the node has no harness task yet, or the cloud call failed. In the second,
// code carries the text of the error, which may be the cloud's own message.
WorkflowLocalRevisionReadiness UnavailableReadiness(std::string code) {
  return {.ready = false, .status = std::string(kLocalRevisionStatusUnavailable), .code = std::move(code)};
}

// Encodes before writing, so data that cannot be encoded gives an error answer and not a success
// envelope without its data. The envelope code is 0 whatever the HTTP status: a 202 also carries
// code 0.
template <class T>
void WriteData(base::http::Response& rs, int status, std::string_view msg, const T& data) {
  auto encoded = json::Encode(data);
  if (!encoded) return writeCoreWorkflowError(rs, encoded.error());
  writeEnvelope(rs, status, 0, msg, &*encoded);
}

// The answer for a lookup that found no binding usable by the caller: the binding of the
// id when it is the caller's, a fresh one without an instance when the upstream judges
// unseen ids itself, otherwise nothing.
std::optional<workflowLocalRevisionBinding> CallerBinding(
    const std::optional<workflowLocalRevisionBinding>& found, const WorkflowIdentity& id,
    const workflowLocalRevisionUpstream& upstream) {
  if (found) {
    // This check comes before the upstream is asked about its authority, so an id bound to u1 is
    // refused to u2 even with an authoritative upstream. The caller then answers with the same
    // not-found code as for an unknown id.
    if (found->EnterpriseCode != id.enterprise_code || found->UserID != id.user_id) return std::nullopt;
    return found;
  }
  // Reached for an id with no binding, for example one issued before a restart emptied the maps.
  if (!upstream.authoritativeWorkflowLocalRevisionAuthorization()) return std::nullopt;
  // The empty instance id makes BoundInstanceExists skip its lookup, and a candidate started from
  // this binding passes the empty id on to its revision.
  return workflowLocalRevisionBinding{id.enterprise_code, id.user_id, ""};
}

// A binding that names an instance needs that instance to still exist for the caller;
// otherwise the engine's error is answered.
bool BoundInstanceExists(WorkflowV1Host& host, const WorkflowIdentity& id,
                         const workflowLocalRevisionBinding& binding, base::http::Response& rs) {
  // No instance is known here, so the decision on the id is left to the upstream.
  if (binding.WorkflowInstanceID.empty()) return true;
  // Looked up again on each call because a binding is never removed and can outlive its instance.
  auto instance = host.service().GetInstance(workflowEngineIdentity(id), binding.WorkflowInstanceID);
  if (!instance) {
    writeCoreWorkflowError(rs, instance.error());
    return false;
  }
  return true;
}

// The match is exact and case-sensitive. The caller trims a copy for this check, while the request
// is forwarded as it was decoded.
bool IsTargetType(std::string_view t) {
  return t == "shot" || t == "time_range" || t == "transition" || t == "frame_range";
}

// Exact match like IsTargetType, again on a trimmed copy.
bool IsDecision(std::string_view d) {
  return d == "adopt" || d == "reject_candidate" || d == "restore_prior";
}

// An absent object and an empty {} both count as missing.
bool HasKeys(const std::optional<json::Object>& o) { return o && !o->empty(); }

}  // namespace

// ---- bindings ----

std::optional<workflowLocalRevisionBinding> WorkflowLocalRevisions::preflight(
    const std::string& preflight_id) const {
  // The binding is returned as a copy made under the lock, so the caller can keep using it while
  // another request replaces the entry.
  std::lock_guard lock(mu_);
  auto it = preflights_.find(preflight_id);
  if (it == preflights_.end()) return std::nullopt;
  return it->second;
}

void WorkflowLocalRevisions::bindPreflight(const std::string& preflight_id,
                                           workflowLocalRevisionBinding binding) {
  // The lock covers this one write. A lookup followed by a bind is two separate steps, and another
  // request may come between them.
  std::lock_guard lock(mu_);
  preflights_[preflight_id] = std::move(binding);
}

// Revisions have their own map, so a preflight and a revision with the same id text do not
// collide.
std::optional<workflowLocalRevisionBinding> WorkflowLocalRevisions::revision(
    const std::string& revision_id) const {
  std::lock_guard lock(mu_);
  auto it = revisions_.find(revision_id);
  if (it == revisions_.end()) return std::nullopt;
  return it->second;
}

// Written by both the list and the start-candidate route. A revision first bound without an
// instance gains one when its owner next lists that instance's revisions.
void WorkflowLocalRevisions::bindRevision(const std::string& revision_id,
                                          workflowLocalRevisionBinding binding) {
  std::lock_guard lock(mu_);
  revisions_[revision_id] = std::move(binding);
}

// The cloud upstream keeps the address of client, so client must outlive the returned object as
// well.
std::shared_ptr<WorkflowLocalRevisions> newWorkflowLocalRevisions(const Config& cfg,
                                                                  const base::http::Client& client) {
  std::shared_ptr<const workflowLocalRevisionUpstream> upstream;
  // Blank text counts as unset: a base URL of spaces with a valid token still selects the
  // unavailable upstream.
  if (!base::IsBlank(cfg.VeskCloudBaseURL) && !base::IsBlank(cfg.InstanceToken)) {
    upstream =
        std::make_shared<cloudWorkflowLocalRevisionUpstream>(cfg.VeskCloudBaseURL, cfg.InstanceToken, client);
  } else {
    upstream = std::make_shared<unavailableWorkflowLocalRevisionUpstream>();
  }
  return std::make_shared<WorkflowLocalRevisions>(std::move(upstream));
}

// ---- the unavailable upstream ----

WorkflowLocalRevisionReadiness unavailableWorkflowLocalRevisionUpstream::Readiness(
    const base::Context&, const rt::Identity&, const WorkflowLocalRevisionRuntimeRef&) const {
  // Being a plain value and not an error, this reaches the desktop as a 200 with ready false,
  // while the other operations here end as a 503.
  return NotReadyReadiness();
}

base::Result<WorkflowLocalRevisionList> unavailableWorkflowLocalRevisionUpstream::List(
    const base::Context&, const rt::Identity&, std::string_view) const {
  // writeWorkflowLocalRevisionError recognises exactly this error and turns it into the 503. A
  // different text would fall through to the general error writer.
  return base::Fail(errWorkflowLocalRevisionUpstreamNotReady);
}

base::Result<WorkflowLocalRevisionPreflight> unavailableWorkflowLocalRevisionUpstream::Preflight(
    const base::Context&, const rt::Identity&, const WorkflowLocalRevisionPreflightRequest&) const {
  return base::Fail(errWorkflowLocalRevisionUpstreamNotReady);
}

base::Result<WorkflowLocalRevision> unavailableWorkflowLocalRevisionUpstream::StartCandidate(
    const base::Context&, const rt::Identity&, const WorkflowLocalRevisionStartCandidate&) const {
  return base::Fail(errWorkflowLocalRevisionUpstreamNotReady);
}

base::Result<WorkflowLocalRevision> unavailableWorkflowLocalRevisionUpstream::Decide(
    const base::Context&, const rt::Identity&, const WorkflowLocalRevisionDecision&) const {
  return base::Fail(errWorkflowLocalRevisionUpstreamNotReady);
}

// ---- the cloud upstream ----

base::Result<json::Value> decodeWorkflowLocalRevisionAnswer(int status, std::string_view body,
                                                            bool want_data) {
  // The shape is judged before the HTTP status, so a 502 with an HTML page is an invalid response
  // and not a rejection.
  auto read = json::Read(body);
  if (!read || !read->IsObject()) return base::Fail(kErrLocalRevisionCloudResponseInvalid);
  LocalRevisionEnvelope envelope;
  // The envelope record does not list data, so the reading has to tolerate members it does not
  // know.
  if (!json::FromValue(*read, envelope, json::Members::kLenient)) {
    return base::Fail(kErrLocalRevisionCloudResponseInvalid);
  }
  // Either sign is enough for a refusal: HTTP 200 with code 7 fails, and so does HTTP 500 with
  // code 0.
  if (status < 200 || status > 299 || envelope.code != 0) {
    // The cloud's message becomes the error text itself: "  busy  " gives "busy", and a blank
    // message gives the fixed rejected code.
    std::string msg = base::TrimSpace(envelope.msg);
    if (msg.empty()) return base::Fail(kErrLocalRevisionCloudRejected);
    return base::Fail(msg);
  }
  // A caller that wants no data gets a null value, and a missing data member is then no error.
  if (!want_data) return json::Value();
  json::Object& members = read->AsObject();
  json::Value* data = members.Find("data");
  if (data == nullptr) return base::Fail(kErrLocalRevisionCloudResponseInvalid);
  // Moved out of the local tree, which is dropped on return, so a large answer is not copied.
  return std::move(*data);
}

base::Status cloudWorkflowLocalRevisionUpstream::request(const base::Context& ctx, std::string_view method,
                                                         std::string_view path, const std::string* body,
                                                         json::Value* target) const {
  // The route paths start with "/", so slashes left on the base would be doubled.
  std::string url = base::TrimTrailingSlashes(baseURL_) + std::string(path);
  base::http::ClientRequest call;
  // The presence of a body picks the way the request is built, not the method. JSONPost receives
  // the token itself, and the method is then set so that a body can go with a method other than
  // POST.
  if (body != nullptr) {
    call = cloudrequest::JSONPost(std::move(url), *body, token_);
    call.method = std::string(method);
  } else {
    call.method = std::string(method);
    call.url = std::move(url);
    // The token is stored as configured and trimmed here. A blank one sends no Authorization
    // header at all.
    const std::string token = base::TrimSpace(token_);
    if (!token.empty()) call.headers.Add("Authorization", "Bearer " + token);
  }
  auto answer = boundedCloudSortedExchange(ctx, *client_, std::move(call), kMaxLocalRevisionAnswerBytes);
  if (!answer) {
    // The answered flag separates a cloud that replied with something unusable from one that could
    // not be reached. In the second case the underlying error is passed along as well.
    if (answer.error().answered) return base::Fail(kErrLocalRevisionCloudResponseInvalid);
    return base::Fail(kErrLocalRevisionCloudUnreachable, answer.error().error);
  }
  auto data = decodeWorkflowLocalRevisionAnswer(answer->status, answer->body, target != nullptr);
  if (!data) return std::unexpected(data.error());
  // Written on success only: after any failure the caller's target is unchanged.
  if (target != nullptr) *target = std::move(*data);
  return base::Ok();
}

namespace {

// One cloud operation: the request, then its data read leniently into a T.
template <class T>
base::Result<T> CloudCall(const cloudWorkflowLocalRevisionUpstream& up, const base::Context& ctx,
                          std::string_view method, std::string_view path, const std::string* body) {
  json::Value data;
  if (auto st = up.request(ctx, method, path, body, &data); !st) return std::unexpected(st.error());
  // Value-initialised, so a number or flag the cloud leaves out does not hold an indeterminate
  // value.
  T out{};
  // Only members listed in T's JsonFields survive this step, since the route later encodes T
  // again. A new top-level member from the cloud reaches the desktop once it is added to the
  // record.
  if (!json::FromValue(data, out, json::Members::kLenient))
    return base::Fail(kErrLocalRevisionCloudResponseInvalid);
  return out;
}

template <class T, class B>
base::Result<T> CloudPost(const cloudWorkflowLocalRevisionUpstream& up, const base::Context& ctx,
                          std::string_view path, const B& request) {
  // A request that cannot be encoded fails here, before anything is sent.
  auto body = json::Encode(request);
  if (!body) return std::unexpected(body.error());
  return CloudCall<T>(up, ctx, "POST", path, &*body);
}

}  // namespace

WorkflowLocalRevisionReadiness cloudWorkflowLocalRevisionUpstream::Readiness(
    const base::Context& ctx, const rt::Identity&, const WorkflowLocalRevisionRuntimeRef& ref) const {
  auto readiness =
      CloudPost<WorkflowLocalRevisionReadiness>(*this, ctx, kLocalRevisionCloudReadinessPath, ref);
  // The interface has no error to return, so the failure is folded into the value: a refusal with
  // the message "busy" becomes ready false, status "unavailable", code "busy".
  if (!readiness) return UnavailableReadiness(readiness.error().text());
  return std::move(*readiness);
}

base::Result<WorkflowLocalRevisionList> cloudWorkflowLocalRevisionUpstream::List(
    const base::Context& ctx, const rt::Identity&, std::string_view instance_id) const {
  // Escaping keeps the id one query value: "a&b" is sent as "a%26b" and cannot start a second
  // parameter.
  const std::string path =
      std::string(kLocalRevisionCloudListPath) + "?workflow_instance_id=" + queryEscape(instance_id);
  return CloudCall<WorkflowLocalRevisionList>(*this, ctx, "GET", path, nullptr);
}

base::Result<WorkflowLocalRevisionPreflight> cloudWorkflowLocalRevisionUpstream::Preflight(
    const base::Context& ctx, const rt::Identity&,
    const WorkflowLocalRevisionPreflightRequest& request) const {
  return CloudPost<WorkflowLocalRevisionPreflight>(*this, ctx, kLocalRevisionCloudPreflightPath, request);
}

base::Result<WorkflowLocalRevision> cloudWorkflowLocalRevisionUpstream::StartCandidate(
    const base::Context& ctx, const rt::Identity&, const WorkflowLocalRevisionStartCandidate& request) const {
  return CloudPost<WorkflowLocalRevision>(*this, ctx, kLocalRevisionCloudStartPath, request);
}

base::Result<WorkflowLocalRevision> cloudWorkflowLocalRevisionUpstream::Decide(
    const base::Context& ctx, const rt::Identity&, const WorkflowLocalRevisionDecision& request) const {
  return CloudPost<WorkflowLocalRevision>(*this, ctx, kLocalRevisionCloudDecisionPath, request);
}

// ---- shared route steps ----

std::optional<rt::InstanceRecord> ownedWorkflowLocalRevisionInstance(WorkflowV1Host& host,
                                                                     const WorkflowIdentity& id,
                                                                     base::http::Response& rs,
                                                                     const std::string& instance_id) {
  // A blank id gets its own code here and never reaches the engine.
  if (base::IsBlank(instance_id)) {
    writeCoreWorkflowError(rs, base::Error(std::string(kErrLocalRevisionInstanceIDRequired)));
    return std::nullopt;
  }
  // The id is used untrimmed. The two GET routes trim their query value beforehand, while the
  // preflight route passes the body's id as it stands.
  auto instance = host.service().GetInstance(workflowEngineIdentity(id), instance_id);
  if (!instance) {
    writeCoreWorkflowError(rs, instance.error());
    return std::nullopt;
  }
  return std::move(*instance);
}

// The decoded request is thrown away and the handler decodes the body again. Each case must use
// the same record type as its handler, or the two would disagree on which bodies are valid.
bool workflowLocalRevisionBodyDecodes(WorkflowRoute route, const base::http::Request& rq) {
  switch (route) {
    case WorkflowRoute::kLocalRevisionPreflight: {
      WorkflowLocalRevisionPreflightRequest request;
      return static_cast<bool>(decodeWorkflowLocalRevisionRequest(rq, request));
    }
    case WorkflowRoute::kLocalRevisionStartCandidate: {
      WorkflowLocalRevisionStartCandidate request;
      return static_cast<bool>(decodeWorkflowLocalRevisionRequest(rq, request));
    }
    case WorkflowRoute::kLocalRevisionDecision: {
      WorkflowLocalRevisionDecision request;
      return static_cast<bool>(decodeWorkflowLocalRevisionRequest(rq, request));
    }
    // Other routes have no body to judge here, so they pass.
    default:
      return true;
  }
}

void writeWorkflowLocalRevisionRequestInvalid(base::http::Response& rs) {
  writeCoreWorkflowError(rs, base::Error(std::string(kErrLocalRevisionRequestInvalid)));
}

void writeWorkflowLocalRevisionError(base::http::Response& rs, const base::Error& err) {
  // The one error with its own answer is picked out first. It uses 503 as both HTTP status and
  // envelope code.
  if (!err.Is(errWorkflowLocalRevisionUpstreamNotReady)) return writeCoreWorkflowError(rs, err);
  auto data = json::Encode(LocalRevisionNotReadyData{NotReadyReadiness()});
  // If the readiness cannot be encoded, the 503 still goes out, without data.
  writeEnvelope(rs, 503, 503, errWorkflowLocalRevisionUpstreamNotReady, data ? &*data : nullptr);
}

namespace {

// Takes just the code; writeCoreWorkflowError turns it into the answer.
void Refuse(base::http::Response& rs, std::string_view code) {
  writeCoreWorkflowError(rs, base::Error(std::string(code)));
}

}  // namespace

// ---- the five routes ----

void handleWorkflowLocalRevisionReadiness(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs) {
  WorkflowLocalRevisions* revisions = s.workflowLocalRevisions();
  if (revisions == nullptr) return writeRouteUnavailable(rs);
  const std::string instance_id = base::TrimSpace(QueryValue(rq.raw_query, "workflow_instance_id"));
  // On failure the helper has already written the answer, so the handler must return without
  // writing another.
  auto instance = ownedWorkflowLocalRevisionInstance(host, id, rs, instance_id);
  if (!instance) return;
  const rt::Identity engine_id = workflowEngineIdentity(id);
  auto runs = host.service().NodeRuns(engine_id, instance_id);
  if (!runs) return writeCoreWorkflowError(rs, runs.error());
  // A node may have run several times. Reducing the runs to the latest per node keeps an earlier
  // attempt's harness task from being reported.
  const rt::LatestRuns latest = rt::LatestNodeRuns(std::move(*runs));
  auto run = latest.find(std::string(kLocalRevisionNodeID));
  WorkflowLocalRevisionReadiness readiness;
  // Without a harness task there is nothing to ask the cloud about, so the upstream is not called
  // and the readiness carries the runtime-ref code.
  if (run != latest.end() && !base::IsBlank(run->second.harness_task_id)) {
    // The workflow and application ids come from the engine's own record and not from the request.
    const WorkflowLocalRevisionRuntimeRef ref{.workflow_instance_id = instance_id,
                                              .workflow_id = instance->workflow_id,
                                              .application_id = instance->definition.application_id,
                                              .workflow_node_id = std::string(kLocalRevisionNodeID),
                                              .harness_task_id = run->second.harness_task_id};
    readiness = revisions->upstream().Readiness(rq.context, engine_id, ref);
  } else {
    readiness = UnavailableReadiness(std::string(kErrLocalRevisionRuntimeRefNotReady));
  }
  // The status is 200 whether ready or not, so a client has to read the ready member.
  WriteData(rs, 200, kMsgOK, readiness);
}

void handleWorkflowLocalRevisions(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                  base::http::Request& rq, base::http::Response& rs) {
  WorkflowLocalRevisions* revisions = s.workflowLocalRevisions();
  if (revisions == nullptr) return writeRouteUnavailable(rs);
  const std::string instance_id = base::TrimSpace(QueryValue(rq.raw_query, "workflow_instance_id"));
  if (!ownedWorkflowLocalRevisionInstance(host, id, rs, instance_id)) return;
  auto list = revisions->upstream().List(rq.context, workflowEngineIdentity(id), instance_id);
  if (!list) return writeWorkflowLocalRevisionError(rs, list.error());
  // Absent items stay absent and are written as null, unlike an empty list.
  if (list->items) {
    for (const auto& item : *list->items) {
      // The decision route refuses a blank revision id, so such a binding could never be used. The
      // item itself stays in the answer.
      if (base::IsBlank(item.revision_id)) continue;
      // Listing wfi_1 binds each of its revisions to this caller, so a later decision finds them
      // even if this process did not start them.
      revisions->bindRevision(item.revision_id, {id.enterprise_code, id.user_id, instance_id});
    }
  }
  WriteData(rs, 200, kMsgOK, *list);
}

void handleWorkflowLocalRevisionPreflight(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs) {
  WorkflowLocalRevisions* revisions = s.workflowLocalRevisions();
  if (revisions == nullptr) return writeRouteUnavailable(rs);
  WorkflowLocalRevisionPreflightRequest request;
  if (!decodeWorkflowLocalRevisionRequest(rq, request)) return Refuse(rs, kErrLocalRevisionRequestInvalid);
  // Ownership is checked before the remaining fields, so a request with both a bad instance and a
  // bad target type gets the instance's error.
  if (!ownedWorkflowLocalRevisionInstance(host, id, rs, request.workflow_instance_id)) return;
  // Checked locally so that an incomplete request costs no upstream call.
  if (base::IsBlank(request.intervention_id) || !IsTargetType(base::TrimSpace(request.target_type)) ||
      !HasKeys(request.target_selector) || !HasKeys(request.parameters)) {
    return Refuse(rs, kErrLocalRevisionPreflightInvalid);
  }
  auto preflight = revisions->upstream().Preflight(rq.context, workflowEngineIdentity(id), request);
  if (!preflight) return writeWorkflowLocalRevisionError(rs, preflight.error());
  // The upstream may leave out the instance id, but one it names must match: for a request on
  // wfi_1, "" passes and wfi_2 is refused. Nothing is bound on refusal.
  if (base::IsBlank(preflight->preflight_id) ||
      (!preflight->workflow_instance_id.empty() &&
       preflight->workflow_instance_id != request.workflow_instance_id)) {
    return Refuse(rs, kErrLocalRevisionPreflightResultInvalid);
  }
  // Bound before the answer is written, so a client that starts the candidate at once finds its
  // preflight. The instance comes from the request, whose ownership was checked above.
  revisions->bindPreflight(preflight->preflight_id,
                           {id.enterprise_code, id.user_id, request.workflow_instance_id});
  WriteData(rs, 200, kMsgOK, *preflight);
}

void handleWorkflowLocalRevisionStartCandidate(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                               base::http::Request& rq, base::http::Response& rs) {
  WorkflowLocalRevisions* revisions = s.workflowLocalRevisions();
  if (revisions == nullptr) return writeRouteUnavailable(rs);
  WorkflowLocalRevisionStartCandidate request;
  if (!decodeWorkflowLocalRevisionRequest(rq, request)) return Refuse(rs, kErrLocalRevisionRequestInvalid);
  if (base::IsBlank(request.preflight_id) || base::IsBlank(request.confirmation_ref)) {
    return Refuse(rs, kErrLocalRevisionCandidateInvalid);
  }
  const workflowLocalRevisionUpstream& upstream = revisions->upstream();
  auto binding = CallerBinding(revisions->preflight(request.preflight_id), id, upstream);
  if (!binding) return Refuse(rs, kErrLocalRevisionPreflightNotFound);
  // The engine's error has already been written when this is false.
  if (!BoundInstanceExists(host, id, *binding, rs)) return;
  auto revision = upstream.StartCandidate(rq.context, workflowEngineIdentity(id), request);
  if (!revision) return writeWorkflowLocalRevisionError(rs, revision.error());
  // The upstream has already accepted the start by now. Without an id the revision could be
  // neither bound nor decided on.
  if (base::IsBlank(revision->revision_id)) return Refuse(rs, kErrLocalRevisionResultInvalid);
  // The revision inherits the preflight's owner and instance, which is what the decision route
  // checks. The preflight's own binding stays in place.
  revisions->bindRevision(revision->revision_id, *binding);
  WriteData(rs, 202, kMsgAccepted, *revision);
}

void handleWorkflowLocalRevisionDecision(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs) {
  WorkflowLocalRevisions* revisions = s.workflowLocalRevisions();
  if (revisions == nullptr) return writeRouteUnavailable(rs);
  WorkflowLocalRevisionDecision request;
  if (!decodeWorkflowLocalRevisionRequest(rq, request)) return Refuse(rs, kErrLocalRevisionRequestInvalid);
  // The expected revision number must be at least 1, so a request that omits it keeps the default
  // 0 and is refused. The adapter compares it with nothing and passes it on.
  if (base::IsBlank(request.revision_id) || base::IsBlank(request.confirmation_ref) ||
      request.expected_active_revision_no <= 0 || !IsDecision(base::TrimSpace(request.decision))) {
    return Refuse(rs, kErrLocalRevisionDecisionInvalid);
  }
  const workflowLocalRevisionUpstream& upstream = revisions->upstream();
  // Looks in the revision map, filled by the start-candidate and list routes. A revision id
  // missing there goes on only if the upstream is authoritative.
  auto binding = CallerBinding(revisions->revision(request.revision_id), id, upstream);
  if (!binding) return Refuse(rs, kErrLocalRevisionNotFound);
  if (!BoundInstanceExists(host, id, *binding, rs)) return;
  auto revision = upstream.Decide(rq.context, workflowEngineIdentity(id), request);
  if (!revision) return writeWorkflowLocalRevisionError(rs, revision.error());
  // No binding is written here: a known revision keeps the one it has, and an unseen one stays
  // unseen.
  WriteData(rs, 200, kMsgOK, *revision);
}

}  // namespace veskcore::adapter
