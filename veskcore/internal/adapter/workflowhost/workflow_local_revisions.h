// Local revisions of a video production: the cloud's readiness, list, preflight, candidate
// start and decision for an instance the desktop owns, answered through five routes. The
// adapter checks the caller and the instance, forwards each call to its upstream (the cloud,
// or the unavailable form without a cloud), and remembers in memory which identity each
// preflight and revision id belongs to, so later calls about it come from the same identity.
//   GET /orvanta/v1/workflow/local-revisions?workflow_instance_id=wfi_1
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

inline constexpr std::string_view kErrLocalRevisionRequestInvalid = "workflow_local_revision_request_invalid";
inline constexpr std::string_view kErrLocalRevisionInstanceIDRequired = "workflow_instance_id_required";
inline constexpr std::string_view kErrLocalRevisionPreflightInvalid =
    "workflow_local_revision_preflight_invalid";
inline constexpr std::string_view kErrLocalRevisionPreflightResultInvalid =
    "workflow_local_revision_preflight_result_invalid";
inline constexpr std::string_view kErrLocalRevisionCandidateInvalid =
    "workflow_local_revision_candidate_invalid";
inline constexpr std::string_view kErrLocalRevisionPreflightNotFound =
    "workflow_local_revision_preflight_not_found";
inline constexpr std::string_view kErrLocalRevisionResultInvalid = "workflow_local_revision_result_invalid";
inline constexpr std::string_view kErrLocalRevisionDecisionInvalid =
    "workflow_local_revision_decision_invalid";
inline constexpr std::string_view kErrLocalRevisionNotFound = "workflow_local_revision_not_found";
inline constexpr std::string_view kErrLocalRevisionRuntimeRefNotReady =
    "workflow_local_revision_runtime_ref_not_ready";
inline constexpr std::string_view kErrLocalRevisionCloudUnreachable =
    "workflow_local_revision_cloud_unreachable";
inline constexpr std::string_view kErrLocalRevisionCloudResponseInvalid =
    "workflow_local_revision_cloud_response_invalid";
inline constexpr std::string_view kErrLocalRevisionCloudRejected = "workflow_local_revision_cloud_rejected";
// The error of every operation of the unavailable upstream but its readiness.
inline constexpr std::string_view errWorkflowLocalRevisionUpstreamNotReady =
    "workflow_local_revision_upstream_not_ready";

// Readiness statuses the adapter writes itself.
inline constexpr std::string_view kLocalRevisionStatusUpstreamNotReady = "upstream_not_ready";
inline constexpr std::string_view kLocalRevisionStatusUnavailable = "unavailable";
// The node whose harness task the cloud revises.
inline constexpr std::string_view kLocalRevisionNodeID = "production_orchestrate";

// At most this much of a desktop request body is read.
inline constexpr std::size_t kMaxLocalRevisionRequestBytes = 131072;
// At most this much of a cloud answer is read.
inline constexpr std::uint64_t kMaxLocalRevisionAnswerBytes = 2097152;

// Cloud routes of the cloud upstream.
inline constexpr std::string_view kLocalRevisionCloudReadinessPath =
    "/api/v1/core/workflow/local-revisions/readiness";
inline constexpr std::string_view kLocalRevisionCloudListPath = "/api/v1/core/workflow/local-revisions";
inline constexpr std::string_view kLocalRevisionCloudPreflightPath =
    "/api/v1/core/workflow/local-revisions/preflight";
inline constexpr std::string_view kLocalRevisionCloudStartPath =
    "/api/v1/core/workflow/local-revisions/candidates/start";
inline constexpr std::string_view kLocalRevisionCloudDecisionPath =
    "/api/v1/core/workflow/local-revisions/decision";

// The records below are exchanged with the desktop and the cloud. The adapter reads only the
// members its checks name; the rest passes through as decoded. A list or object that is not
// left out when empty is optional, so an absent one is written null and an empty one stays
// empty.

struct WorkflowLocalRevisionRuntimeRef {
  std::string workflow_instance_id{}, workflow_id{}, application_id{}, workflow_node_id{}, harness_task_id{};
  bool operator==(const WorkflowLocalRevisionRuntimeRef&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionRuntimeRef;
    return j::Fields(j::Field("workflow_instance_id", &R::workflow_instance_id),
                     j::Field("workflow_id", &R::workflow_id), j::Field("application_id", &R::application_id),
                     j::Field("workflow_node_id", &R::workflow_node_id),
                     j::Field("harness_task_id", &R::harness_task_id));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionRuntimeRef);

struct WorkflowLocalRevisionParameterField {
  std::string name{}, label{}, type{};
  bool required = false;
  std::vector<std::string> options{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionParameterField;
    return j::Fields(j::Field("name", &R::name), j::Field("label", &R::label), j::Field("type", &R::type),
                     j::Field("required", &R::required, j::kOmitEmpty),
                     j::Field("options", &R::options, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionParameterField);

struct WorkflowLocalRevisionIntervention {
  std::string intervention_id{}, target_kind{}, label{};
  std::optional<std::vector<WorkflowLocalRevisionParameterField>> parameter_fields{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionIntervention;
    return j::Fields(j::Field("intervention_id", &R::intervention_id),
                     j::Field("target_kind", &R::target_kind), j::Field("label", &R::label),
                     j::Field("parameter_fields", &R::parameter_fields));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionIntervention);

struct WorkflowLocalRevisionTarget {
  std::string intervention_id{}, target_type{}, target_kind{};
  std::optional<base::json::Object> target_selector{};
  std::string label{}, summary{};
  int64_t order = 0;
  bool creatable = false;
  std::string runtime_node_id{}, node_id{};
  int64_t attempt_no = 0;
  base::json::Object input_context{}, output_context{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionTarget;
    return j::Fields(
        j::Field("intervention_id", &R::intervention_id), j::Field("target_type", &R::target_type),
        j::Field("target_kind", &R::target_kind), j::Field("target_selector", &R::target_selector),
        j::Field("label", &R::label), j::Field("summary", &R::summary, j::kOmitEmpty),
        j::Field("order", &R::order, j::kOmitEmpty), j::Field("creatable", &R::creatable, j::kOmitEmpty),
        j::Field("runtime_node_id", &R::runtime_node_id), j::Field("node_id", &R::node_id),
        j::Field("attempt_no", &R::attempt_no), j::Field("input_context", &R::input_context, j::kOmitEmpty),
        j::Field("output_context", &R::output_context, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionTarget);

struct WorkflowLocalRevisionReadiness {
  bool ready = false;
  std::string status{}, code{};
  int64_t current_active_revision_no = 0;
  std::vector<WorkflowLocalRevisionIntervention> interventions{};
  std::vector<WorkflowLocalRevisionTarget> targets{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionReadiness;
    return j::Fields(j::Field("ready", &R::ready), j::Field("status", &R::status),
                     j::Field("code", &R::code, j::kOmitEmpty),
                     j::Field("current_active_revision_no", &R::current_active_revision_no, j::kOmitEmpty),
                     j::Field("interventions", &R::interventions, j::kOmitEmpty),
                     j::Field("targets", &R::targets, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionReadiness);

struct WorkflowLocalRevisionPreflightRequest {
  std::string workflow_instance_id{}, intervention_id{}, target_type{};
  std::optional<base::json::Object> target_selector{}, parameters{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionPreflightRequest;
    return j::Fields(
        j::Field("workflow_instance_id", &R::workflow_instance_id),
        j::Field("intervention_id", &R::intervention_id), j::Field("target_type", &R::target_type),
        j::Field("target_selector", &R::target_selector), j::Field("parameters", &R::parameters));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionPreflightRequest);

struct WorkflowLocalRevisionImpact {
  std::string id{}, label{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionImpact;
    return j::Fields(j::Field("id", &R::id), j::Field("label", &R::label));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionImpact);

struct WorkflowLocalRevisionExternalCall {
  std::string kind{}, code{}, label{}, charge_hint{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionExternalCall;
    return j::Fields(j::Field("kind", &R::kind), j::Field("code", &R::code), j::Field("label", &R::label),
                     j::Field("charge_hint", &R::charge_hint, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionExternalCall);

struct WorkflowLocalRevisionConfirmationPolicy {
  bool required = false;
  std::string prompt{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionConfirmationPolicy;
    return j::Fields(j::Field("required", &R::required), j::Field("prompt", &R::prompt, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionConfirmationPolicy);

struct WorkflowLocalRevisionPreflight {
  std::string preflight_id{}, workflow_instance_id{}, intervention_id{};
  std::optional<base::json::Object> target{}, parameters{};
  std::optional<std::vector<WorkflowLocalRevisionImpact>> retained_instances{}, rerun_instances{};
  std::optional<std::vector<WorkflowLocalRevisionExternalCall>> external_calls{};
  WorkflowLocalRevisionConfirmationPolicy confirmation_policy{};
  int64_t current_active_revision_no = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionPreflight;
    return j::Fields(
        j::Field("preflight_id", &R::preflight_id),
        j::Field("workflow_instance_id", &R::workflow_instance_id),
        j::Field("intervention_id", &R::intervention_id), j::Field("target", &R::target),
        j::Field("parameters", &R::parameters), j::Field("retained_instances", &R::retained_instances),
        j::Field("rerun_instances", &R::rerun_instances), j::Field("external_calls", &R::external_calls),
        j::Field("confirmation_policy", &R::confirmation_policy),
        j::Field("current_active_revision_no", &R::current_active_revision_no));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionPreflight);

struct WorkflowLocalRevisionStartCandidate {
  std::string preflight_id{}, confirmation_ref{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionStartCandidate;
    return j::Fields(j::Field("preflight_id", &R::preflight_id),
                     j::Field("confirmation_ref", &R::confirmation_ref));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionStartCandidate);

struct WorkflowLocalRevisionDecision {
  std::string revision_id{}, decision{}, confirmation_ref{};
  int64_t expected_active_revision_no = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionDecision;
    return j::Fields(j::Field("revision_id", &R::revision_id), j::Field("decision", &R::decision),
                     j::Field("confirmation_ref", &R::confirmation_ref),
                     j::Field("expected_active_revision_no", &R::expected_active_revision_no));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionDecision);

struct WorkflowLocalRevision {
  std::string revision_id{}, revision_execution_id{}, status{};
  base::json::Object preview_artifact{};
  int64_t base_revision = 0;
  std::optional<base::json::Object> target{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevision;
    return j::Fields(j::Field("revision_id", &R::revision_id),
                     j::Field("revision_execution_id", &R::revision_execution_id, j::kOmitEmpty),
                     j::Field("status", &R::status),
                     j::Field("preview_artifact", &R::preview_artifact, j::kOmitEmpty),
                     j::Field("base_revision", &R::base_revision), j::Field("target", &R::target),
                     j::Field("created_at", &R::created_at));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevision);

// The list answer's data: {items}, the items in the order the upstream gave them.
struct WorkflowLocalRevisionList {
  std::optional<std::vector<WorkflowLocalRevision>> items{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowLocalRevisionList;
    return j::Fields(j::Field("items", &R::items));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowLocalRevisionList);

// The operations the routes forward. Readiness never fails: a failure is folded into the
// readiness it returns.
class workflowLocalRevisionUpstream {
 public:
  virtual ~workflowLocalRevisionUpstream() = default;
  virtual WorkflowLocalRevisionReadiness Readiness(const base::Context& ctx,
                                                   const workflow::runtimev1::Identity& id,
                                                   const WorkflowLocalRevisionRuntimeRef& ref) const = 0;
  [[nodiscard]] virtual base::Result<WorkflowLocalRevisionList> List(const base::Context& ctx,
                                                                     const workflow::runtimev1::Identity& id,
                                                                     std::string_view instance_id) const = 0;
  [[nodiscard]] virtual base::Result<WorkflowLocalRevisionPreflight> Preflight(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionPreflightRequest& request) const = 0;
  [[nodiscard]] virtual base::Result<WorkflowLocalRevision> StartCandidate(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionStartCandidate& request) const = 0;
  [[nodiscard]] virtual base::Result<WorkflowLocalRevision> Decide(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionDecision& request) const = 0;
  // True for an upstream that judges every preflight and revision id itself: ids the
  // adapter has not seen since it started are forwarded instead of refused.
  virtual bool authoritativeWorkflowLocalRevisionAuthorization() const { return false; }
};

// Without a cloud: readiness {false, "upstream_not_ready", the not-ready code}, every other
// operation errWorkflowLocalRevisionUpstreamNotReady.
class unavailableWorkflowLocalRevisionUpstream final : public workflowLocalRevisionUpstream {
 public:
  WorkflowLocalRevisionReadiness Readiness(const base::Context& ctx, const workflow::runtimev1::Identity& id,
                                           const WorkflowLocalRevisionRuntimeRef& ref) const override;
  base::Result<WorkflowLocalRevisionList> List(const base::Context& ctx,
                                               const workflow::runtimev1::Identity& id,
                                               std::string_view instance_id) const override;
  base::Result<WorkflowLocalRevisionPreflight> Preflight(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionPreflightRequest& request) const override;
  base::Result<WorkflowLocalRevision> StartCandidate(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionStartCandidate& request) const override;
  base::Result<WorkflowLocalRevision> Decide(const base::Context& ctx,
                                             const workflow::runtimev1::Identity& id,
                                             const WorkflowLocalRevisionDecision& request) const override;
};

// VeskCloud's local-revision routes. The workflow identity is not sent: the cloud knows the
// desktop by its token. client must outlive the upstream.
class cloudWorkflowLocalRevisionUpstream final : public workflowLocalRevisionUpstream {
 public:
  cloudWorkflowLocalRevisionUpstream(std::string base_url, std::string token,
                                     const base::http::Client& client)
      : baseURL_(std::move(base_url)), token_(std::move(token)), client_(&client) {}

  WorkflowLocalRevisionReadiness Readiness(const base::Context& ctx, const workflow::runtimev1::Identity& id,
                                           const WorkflowLocalRevisionRuntimeRef& ref) const override;
  base::Result<WorkflowLocalRevisionList> List(const base::Context& ctx,
                                               const workflow::runtimev1::Identity& id,
                                               std::string_view instance_id) const override;
  base::Result<WorkflowLocalRevisionPreflight> Preflight(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionPreflightRequest& request) const override;
  base::Result<WorkflowLocalRevision> StartCandidate(
      const base::Context& ctx, const workflow::runtimev1::Identity& id,
      const WorkflowLocalRevisionStartCandidate& request) const override;
  base::Result<WorkflowLocalRevision> Decide(const base::Context& ctx,
                                             const workflow::runtimev1::Identity& id,
                                             const WorkflowLocalRevisionDecision& request) const override;
  bool authoritativeWorkflowLocalRevisionAuthorization() const override { return true; }

  // One exchange: method and path under the base URL (trailing "/" removed), the body as
  // JSON when given, the bearer token when it is not blank. The answer's envelope is read
  // leniently from at most 2 MiB; its data goes into target when one is given.
  [[nodiscard]] base::Status request(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const std::string* body, base::json::Value* target) const;

 private:
  std::string baseURL_;
  std::string token_;
  const base::http::Client* client_;
};

// The decoding of one cloud answer (HTTP status and body) by the rules of request(): the
// envelope, a refusal as the cloud's trimmed message (or "..._cloud_rejected"), then the
// data member, which must be present when want_data is set.
[[nodiscard]] base::Result<base::json::Value> decodeWorkflowLocalRevisionAnswer(int status,
                                                                                std::string_view body,
                                                                                bool want_data);

// Who a preflight or revision id belongs to. The instance id is empty for a revision bound
// without one (an id the adapter had not seen, accepted by an authoritative upstream).
struct workflowLocalRevisionBinding {
  std::string EnterpriseCode{}, UserID{}, WorkflowInstanceID{};
};

// What the server keeps for the five routes: the upstream chosen once when the server is
// built, and the bindings of preflight and revision ids (added or replaced, never removed;
// the last writer of an id wins).
class WorkflowLocalRevisions {
 public:
  explicit WorkflowLocalRevisions(std::shared_ptr<const workflowLocalRevisionUpstream> upstream)
      : upstream_(std::move(upstream)) {}

  const workflowLocalRevisionUpstream& upstream() const { return *upstream_; }

  std::optional<workflowLocalRevisionBinding> preflight(const std::string& preflight_id) const;
  void bindPreflight(const std::string& preflight_id, workflowLocalRevisionBinding binding);
  std::optional<workflowLocalRevisionBinding> revision(const std::string& revision_id) const;
  void bindRevision(const std::string& revision_id, workflowLocalRevisionBinding binding);

 private:
  std::shared_ptr<const workflowLocalRevisionUpstream> upstream_;
  mutable std::mutex mu_;  // guards preflights_ and revisions_
  std::unordered_map<std::string, workflowLocalRevisionBinding> preflights_;
  std::unordered_map<std::string, workflowLocalRevisionBinding> revisions_;
};

// The cloud upstream when the trimmed base URL and instance token are both set (the two as
// configured, with client), otherwise the unavailable one.
std::shared_ptr<WorkflowLocalRevisions> newWorkflowLocalRevisions(const Config& cfg,
                                                                  const base::http::Client& client);

// The body (at most 128 KiB) as exactly one JSON value with no unknown key, white space only
// after it; any failure is "workflow_local_revision_request_invalid".
template <class T>
[[nodiscard]] base::Status decodeWorkflowLocalRevisionRequest(const base::http::Request& rq, T& target) {
  if (rq.body_too_large || rq.body.size() > kMaxLocalRevisionRequestBytes) {
    return base::Fail(kErrLocalRevisionRequestInvalid);
  }
  if (!decodeCoreSingleJSON(rq.body, target)) return base::Fail(kErrLocalRevisionRequestInvalid);
  return base::Ok();
}

// The POST routes decode their body before the request guard runs: true when the body of
// route (preflight, start-candidate or decision) decodes into its request, and for any
// other route. Nothing is looked up or changed.
[[nodiscard]] bool workflowLocalRevisionBodyDecodes(WorkflowRoute route, const base::http::Request& rq);
// 400 "workflow_local_revision_request_invalid", the answer to a body that does not decode.
void writeWorkflowLocalRevisionRequestInvalid(base::http::Response& rs);

// The instance the caller owns: "workflow_instance_id_required" for a blank id, else the
// engine's lookup with the id unchanged. On failure the answer is written and nothing is
// returned.
std::optional<workflow::runtimev1::InstanceRecord> ownedWorkflowLocalRevisionInstance(
    WorkflowV1Host& host, const WorkflowIdentity& id, base::http::Response& rs,
    const std::string& instance_id);

// 503 with the not-ready readiness under data.readiness for the not-ready error (also
// wrapped); every other error through writeCoreWorkflowError.
void writeWorkflowLocalRevisionError(base::http::Response& rs, const base::Error& err);

void handleWorkflowLocalRevisionReadiness(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisions(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                  base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionPreflight(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionStartCandidate(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                               base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionDecision(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
