/*
 * Picks the run that a node continues or starts, and records how that run ends. A run from
 * ResumableNodeRun goes to CompleteNodeWithRun or FailNodeWithRun, which write it, its events and
 * any artifacts or instance status through the service and then call the checkpoint. On success
 * the first store error stops the sequence and is returned; on failure store errors are dropped so
 * that the caller gets the original cause. The free functions supply what these steps and the run
 * loop need: the stop signal carried in a context, the latest run of each node, retry limits and
 * event summaries without output values.
 */
#include "workflow/runtimev1/coordinator.h"

#include <algorithm>
#include <cmath>

#include "base/json/reader.h"
#include "base/text.h"
#include "workflow/runtimev1/run_loop.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

using base::Fail;
using namespace std::string_literals;

const base::ContextKey<std::shared_ptr<RunStop>> kRunStopKey{"workflow_run_stop"};

}  // namespace

// The context shares ownership of the stop, so it stays alive as long as a context that carries
// it.
base::Context WithRunStop(const base::Context& ctx, std::shared_ptr<RunStop> stop) {
  return base::Context::WithValue(ctx, kRunStopKey, std::move(stop));
}

// Null covers both a context without a stop and one given a null pointer. The result is borrowed
// from the context and must not outlive it.
const RunStop* RunStopOf(const base::Context& ctx) {
  const std::shared_ptr<RunStop>* stop = ctx.Value(kRunStopKey);
  return stop != nullptr ? stop->get() : nullptr;
}

bool RunStopRequested(const base::Context& ctx) {
  const RunStop* stop = RunStopOf(ctx);
  return stop != nullptr && stop->Requested();
}

// Reads a number leniently: an absent or non-numeric value gives 0, and a fraction is cut toward
// zero, so 2.9 gives 2 and -2.9 gives -2. Callers clamp the result to their own range.
int64_t IntegerOf(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  const json::Number& n = v->AsNumber();
  // Tried before the double, which cannot hold every integer above 2^53 exactly.
  if (auto i = n.AsInt64()) return *i;
  const double d = std::trunc(n.AsDouble());
  // NaN is not greater than 0, so it ends up as 0 here; positive infinity becomes the largest
  // integer.
  if (!std::isfinite(d)) return d > 0 ? INT64_MAX : 0;
  // Casting a double outside the int64_t range is undefined. 2^63 is about 9.223e18, so this bound
  // stops just short of it.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

namespace {

// An absent receipt and an absent member both give "", so the event payload keeps the same keys
// either way.
std::string ReceiptString(const std::optional<json::Object>& receipt, std::string_view key) {
  if (!receipt) return "";
  const std::string* s = receipt->FindString(key);
  return s ? *s : "";
}

// The title may be blank, as OutputArtifactRecord then uses the role instead.
bool ArtifactValid(const NodeOutputArtifact& a) {
  return !base::IsBlank(a.role) && !base::IsBlank(a.content_type) && !base::IsBlank(a.artifact_ref);
}

Artifact OutputArtifactRecord(const InstanceRecord& instance, const Node& node, const NodeOutputArtifact& a) {
  Artifact out;
  out.instance_id = instance.instance_id;
  out.node_id = node.id;
  out.type = kOutputArtifactType;
  out.title = base::TrimSpace(a.title);
  if (out.title.empty()) out.title = a.role;
  out.content_type = a.content_type;
  out.storage_ref = a.artifact_ref;
  out.content.Set("role", a.role);
  out.content.Set("artifact_ref", a.artifact_ref);
  out.content.Set("content_type", a.content_type);
  const std::pair<const char*, const std::string*> optional_members[] = {
      {"authority_schema", &a.authority_schema},
      {"authority_id", &a.authority_id},
      {"authority_content_hash", &a.authority_content_hash},
      {"media_content_hash", &a.media_content_hash}};
  // Blank values are left out, so a reader of the content must expect these keys to be absent; the
  // same goes for a byte_length of zero or less below.
  for (const auto& [key, value] : optional_members) {
    if (!base::IsBlank(*value)) out.content.Set(key, *value);
  }
  if (a.byte_length > 0) out.content.Set("byte_length", a.byte_length);
  return out;
}

json::Object ErrorPayload(const ExecutionError& err) {
  json::Object payload;
  auto v = json::ToValue(err);
  // If the error cannot be converted, the payload still has an "error" member, set to a default
  // value.
  payload.Set("error", v ? std::move(*v) : json::Value());
  return payload;
}

}  // namespace

// Keeps the run with the highest attempt for each node and moves runs out of the list; on equal
// attempts the first one stays. For a1, a2, b1, the run a1 is added, a2 replaces it as the last
// entry and b1 is added at the end. Other orders give the same result through the lookup below, at
// a higher cost.
LatestRuns LatestNodeRuns(std::vector<NodeRun>&& runs) {
  LatestRuns latest;
  for (auto& run : runs) {
    // The store lists runs by node id: most runs go at the end or onto the last entry.
    auto it = latest.empty() ? latest.end() : std::prev(latest.end());
    if (it == latest.end() || it->first != run.node_id) {
      // The last key is the greatest, so only a smaller id can already be elsewhere in the map. A
      // greater one is new and needs no search.
      if (it != latest.end() && run.node_id < it->first) {
        it = latest.find(run.node_id);
      } else {
        it = latest.end();
      }
    }
    if (it == latest.end()) {
      // The key is copied first because the run moves away together with its own node_id.
      std::string key = run.node_id;
      latest.emplace_hint(latest.end(), std::move(key), std::move(run));
    } else if (run.attempt > it->second.attempt) {
      it->second = std::move(run);
    }
  }
  return latest;
}

// Same choice of runs as the overload above, but it copies them and leaves the caller's list
// intact.
LatestRuns LatestNodeRuns(const std::vector<NodeRun>& runs) {
  LatestRuns latest;
  for (const auto& run : runs) {
    auto it = latest.find(run.node_id);
    if (it == latest.end()) {
      latest.emplace(run.node_id, run);
    } else if (run.attempt > it->second.attempt) {
      it->second = run;
    }
  }
  return latest;
}

// Attempts count from 1: a node without a run gets 1, and one whose latest attempt is 2 gets 3.
int64_t NextAttempt(const LatestRuns& latest, std::string_view node_id) {
  auto it = latest.find(std::string(node_id));
  return it == latest.end() ? 1 : it->second.attempt + 1;
}

// Gives an event the shape of an output without its values. For {"messages":[m1,m2],"id":7} the
// keys are ["id","messages"], redacted is true and message_count is 2.
json::Object OutputEventSummary(const json::Object& output) {
  // The names sorted by reference, then copied once.
  std::vector<const json::Key*> keys;
  keys.reserve(output.size());
  for (const auto& m : output.members()) keys.push_back(&m.key);
  // Sorting makes the key list independent of the order in which the output was filled. The
  // pointers stay valid because output is not changed here.
  std::sort(keys.begin(), keys.end(), [](const json::Key* a, const json::Key* b) { return *a < *b; });
  json::Array key_values;
  key_values.reserve(keys.size());
  for (const json::Key* k : keys) key_values.emplace_back(*k);
  json::Object summary;
  summary.reserve(3);
  summary.Set("keys"s, std::move(key_values));
  summary.Set("redacted"s, true);
  // No count is written when "messages" is absent or not an array, which differs from a count of 0
  // for an empty array.
  if (const json::Array* messages = output.FindArray("messages")) {
    summary.Set("message_count", static_cast<int64_t>(messages->size()));
  }
  return summary;
}

json::Object OutputEventSummary(const std::optional<json::Object>& output) {
  static const json::Object kNoOutput;
  return OutputEventSummary(output ? *output : kNoOutput);
}

// Without a "retry" object the policy's defaults apply. With one, a missing or non-numeric
// max_attempts reads as 0 and is raised to 1, a negative delay becomes 0, and both values are
// capped at their maximum.
RetryPolicy NodeRetryPolicy(const Node& node) {
  RetryPolicy policy;
  const json::Object* retry = node.config.FindObject("retry");
  if (retry == nullptr) return policy;
  policy.max_attempts = std::clamp<int64_t>(IntegerOf(retry->Find("max_attempts")), 1, kMaxNodeAttempts);
  policy.delay = std::chrono::seconds(
      std::clamp<int64_t>(IntegerOf(retry->Find("delay_seconds")), 0, kMaxRetryDelaySeconds));
  return policy;
}

// Tells whether the gate is judged by "passed". The config flag must be exactly true, and the
// outcome contract opts out. Otherwise the output schema opts out only if it requires "outcome"
// and declares no "passed" property: required ["outcome"] with the single property outcome gives
// false, and adding a passed property gives true. A schema that is empty, unreadable or lacks
// either part gives true.
bool UsesCoordinatorPassedQualityGate(const Node& node) {
  if (node.config.FindBool("quality_gate_required") != std::optional(true)) return false;
  if (const std::string* contract = node.config.FindString("quality_gate_result_contract");
      contract && base::TrimSpace(*contract) == kQualityGateResultContractOutcome) {
    return false;
  }
  if (node.output_schema.empty()) return true;
  auto schema = json::Read(node.output_schema.text);
  if (!schema || !schema->IsObject()) return true;
  const json::Array* required = schema->AsObject().FindArray("required");
  const json::Object* properties = schema->AsObject().FindObject("properties");
  if (required == nullptr || properties == nullptr) return true;
  bool requires_outcome = false;
  for (const auto& v : *required) {
    // A required entry that is not a string ends the check at once, even if "outcome" came before
    // it.
    if (!v.IsString()) return true;
    if (v.AsString() == "outcome") requires_outcome = true;
  }
  return !(requires_outcome && !properties->Contains("passed"));
}

base::Timestamp Coordinator::Now() const { return ClockRef().Now().UTC(); }

// Drops the store's error, which suits the failure path: the cause being reported must not be
// replaced. CompleteNodeWithRun records its event directly because it has to return such an error.
void Coordinator::AppendNodeEvent(const Identity& id, std::string_view instance_id, const Node& node,
                                  std::string type, std::string status, json::Object payload) const {
  (void)service->RecordEvent(id, Event{.instance_id = std::string(instance_id),
                                       .node_id = node.id,
                                       .type = std::move(type),
                                       .status = std::move(status),
                                       .payload = std::move(payload)});
}

// The callback is optional; without one the checkpoint counts as successful.
base::Status Coordinator::Checkpoint() const {
  if (!checkpoint) return base::Ok();
  return checkpoint();
}

// The code comes from the caller and the message from the cause. The error is marked as not
// retryable, and details are set only when the cause yields repair metadata.
ExecutionError Coordinator::FailureError(std::string_view code, const ExecutionFailure& cause) {
  ExecutionError err;
  err.code = std::string(code);
  err.message = cause.Text();
  err.retryable = false;
  if (auto details = StableExecutionRepairMetadata(&cause)) err.details = std::move(*details);
  return err;
}

base::Status Coordinator::CompleteNode(const Identity& id, const InstanceRecord& instance, const Node& node,
                                       const LatestRuns& latest, const json::Object& input,
                                       NodeExecutionResult result) const {
  auto run = ResumableNodeRun(latest, node.id, instance.instance_id, input);
  if (!run) return Fail(run.error());
  return CompleteNodeWithRun(id, instance, node, std::move(*run), std::move(result));
}

base::Status Coordinator::CompleteNodeWithRun(const Identity& id, const InstanceRecord& instance,
                                              const Node& node, NodeRun run,
                                              NodeExecutionResult result) const {
  // All artifacts are checked before anything is stored, so a bad one cannot leave behind a
  // succeeded run with part of its artifacts.
  for (const auto& a : result.output_artifacts) {
    if (!ArtifactValid(a)) {
      // A node that cannot be completed must not leave the instance running for ever.
      const base::Error err{std::string(kNodeOutputArtifactInvalid)};
      return Fail(FailNodeWithRun(id, instance, node, std::move(run), kNodeOutputArtifactInvalid,
                                  ExecutionFailure(err)));
    }
  }
  run.status = kNodeRunSucceeded;
  // A node without output is stored with an empty object, so the summary below lists no keys.
  run.output = std::move(result.output).value_or(json::Object{});
  run.dispatch_id = std::move(result.dispatch_id);
  run.harness_task_id = std::move(result.harness_task_id);
  run.desktop_run_id = std::move(result.desktop_run_id);
  run.governance_receipt = std::move(result.governance_receipt);
  run.finished_at = Now();
  if (run.attempt < 1) run.attempt = 1;  // as the store keeps it
  // Taken from the run before it moves into the store. Eight distinct keys: appended
  // without looking for one already there.
  // Keys as sized literals: no length to count at run time for each node.
  json::Object payload;
  payload.reserve(8);
  payload.AppendUnique("attempt"s, run.attempt);
  payload.AppendUnique("output_summary"s, OutputEventSummary(run.output));
  payload.AppendUnique("dispatch_id"s, run.dispatch_id);
  payload.AppendUnique("harness_task_id"s, run.harness_task_id);
  payload.AppendUnique("desktop_run_id"s, run.desktop_run_id);
  payload.AppendUnique("governance_receipt_id"s, ReceiptString(run.governance_receipt, "receipt_id"));
  payload.AppendUnique("invocation_id"s, ReceiptString(run.governance_receipt, "invocation_id"));
  payload.AppendUnique("result_content_hash"s, ReceiptString(run.governance_receipt, "result_content_hash"));
  // The run is moved away here, so nothing after this line may read it. The run is stored before
  // its artifacts.
  if (auto st = service->RecordNodeRun(id, std::move(run)); !st) return st;
  for (const auto& a : result.output_artifacts) {
    if (auto made = service->CreateArtifact(id, OutputArtifactRecord(instance, node, a)); !made) {
      return Fail(made.error());
    }
  }
  // Recorded last, so node.succeeded appears only after the run and each of its artifacts were
  // stored without error.
  Event event{.instance_id = instance.instance_id,
              .node_id = node.id,
              .type = "node.succeeded"s,
              .status = std::string(kNodeRunSucceeded),
              .payload = std::move(payload)};
  if (auto st = service->RecordEvent(id, std::move(event)); !st) return st;
  return Checkpoint();
}

// Records a failure for which the caller holds no run. It starts a new attempt even if the latest
// one is still open, unlike CompleteNode, which continues such a run.
base::Error Coordinator::FailNode(const Identity& id, const InstanceRecord& instance, const Node& node,
                                  const LatestRuns& latest, std::string_view code,
                                  const ExecutionFailure& cause) const {
  NodeRun run;
  // If no id can be made the field stays as it is and the failure is still reported with its
  // cause.
  if (auto run_id = NewID(kNodeRunIDPrefix)) run.node_run_id = std::move(*run_id);
  run.instance_id = instance.instance_id;
  run.node_id = node.id;
  run.attempt = NextAttempt(latest, node.id);
  run.status = kNodeRunRunning;
  run.started_at = Now();
  return FailNodeWithRun(id, instance, node, std::move(run), code, cause);
}

// Ends the run, then the instance, and returns the cause's own error, not the code that was
// recorded.
base::Error Coordinator::FailNodeWithRun(const Identity& id, const InstanceRecord& instance, const Node& node,
                                         NodeRun run, std::string_view code,
                                         const ExecutionFailure& cause) const {
  const ExecutionError err = FailureError(code, cause);
  run.status = kNodeRunFailed;
  run.error = err;
  run.finished_at = Now();
  (void)service->SaveNodeRun(id, std::move(run));
  AppendNodeEvent(id, instance.instance_id, node, "node.failed", std::string(kNodeRunFailed),
                  ErrorPayload(err));
  // A pause or cancel set meanwhile stays: the control action owns the status.
  auto failed = service->UpdateInstanceStatusUnless(id, instance.instance_id, std::string(kStatusFailed),
                                                    std::nullopt, err, {kStatusPaused, kStatusCanceled});
  // If the instance was paused or canceled meanwhile, no instance.failed event is written. If the
  // status update itself failed, the event is still attempted.
  if (!failed || *failed == kStatusFailed) {
    json::Object payload = ErrorPayload(err);
    // This event has no node_id of its own, so the payload names the node.
    payload.Set("failed_node_id", node.id);
    (void)service->AppendEvent(id, Event{.instance_id = instance.instance_id,
                                         .type = "instance.failed",
                                         .status = std::string(kStatusFailed),
                                         .payload = std::move(payload)});
  }
  (void)Checkpoint();
  return cause.ToError();
}

// For a failure that belongs to no single node: no run or node event is written, but pause and
// cancel keep their precedence as in FailNodeWithRun.
base::Error Coordinator::FailInstance(const Identity& id, std::string_view instance_id, std::string_view code,
                                      const ExecutionFailure& cause) const {
  const ExecutionError err = FailureError(code, cause);
  auto failed = service->UpdateInstanceStatusUnless(id, instance_id, std::string(kStatusFailed), std::nullopt,
                                                    err, {kStatusPaused, kStatusCanceled});
  if (!failed || *failed == kStatusFailed) {
    (void)service->RecordEvent(id, Event{.instance_id = std::string(instance_id),
                                         .type = "instance.failed",
                                         .status = std::string(kStatusFailed),
                                         .payload = ErrorPayload(err)});
  }
  (void)Checkpoint();
  return cause.ToError();
}

base::Result<NodeRun> Coordinator::ResumableNodeRun(const LatestRuns& latest, std::string_view node_id,
                                                    std::string_view instance_id,
                                                    const json::Object& input) const {
  const auto it = latest.find(std::string(node_id));
  return ResumableNodeRunOf(it == latest.end() ? nullptr : &it->second, node_id, instance_id, input);
}

// Continues a ready, running or waiting run under its id and attempt, or else builds a new one. A
// latest attempt 2 that is waiting stays attempt 2; if it had failed, the result is attempt 3.
// Nothing is stored here, so the caller must save the returned run.
base::Result<NodeRun> Coordinator::ResumableNodeRunOf(const NodeRun* latest_run, std::string_view node_id,
                                                      std::string_view instance_id,
                                                      const json::Object& input) const {
  if (latest_run != nullptr) {
    const std::string& status = latest_run->status;
    if (status == kNodeRunReady || status == kNodeRunRunning || status == kNodeRunWaiting) {
      NodeRun run = *latest_run;
      run.status = kNodeRunRunning;
      // The input is replaced by the one just resolved, while the start time is kept if the run
      // already has one.
      run.input = input;
      if (!run.started_at) run.started_at = Now();
      return run;
    }
  }
  auto run_id = NewID(kNodeRunIDPrefix);
  if (!run_id) return Fail(run_id.error());
  NodeRun run;
  run.node_run_id = std::move(*run_id);
  run.instance_id = std::string(instance_id);
  run.node_id = std::string(node_id);
  run.attempt = latest_run == nullptr ? 1 : latest_run->attempt + 1;  // NextAttempt
  run.status = kNodeRunRunning;
  run.input = input;
  run.started_at = Now();
  return run;
}

// Finds the completed interaction that lets a paused remote call go on. The list is read from its
// end, and the first completed, non-stale interaction of this node decides: it yields a
// continuation or an error, and earlier ones are not tried.
base::Result<std::optional<CapabilityInteractionContinuation>> Coordinator::RemoteInteractionContinuation(
    const Identity& id, const InstanceRecord& instance, const Node& node, const NodeRun& run) const {
  auto interactions = service->Interactions(id, instance.instance_id);
  if (!interactions) return Fail(interactions.error());
  for (auto it = interactions->rbegin(); it != interactions->rend(); ++it) {
    const Interaction& ia = *it;
    if (ia.node_id != node.id || ia.status != kInteractionCompleted) continue;
    auto control = service->InteractionControlFor(id, ia.interaction_id);
    if (!control) return Fail(kInteractionControlMissing);
    // An answer to an earlier attempt is skipped only if both invocation ids are known and differ.
    // With attempt 1 and "inv-1" against attempt 2 and "inv-2" it is stale; with "inv-1" on both
    // sides it is not, and the check below rejects it for its attempt.
    const bool stale = control->source_node_id == node.id && control->source_attempt > 0 &&
                       control->source_attempt < run.attempt && !control->source_invocation_id.empty() &&
                       !run.dispatch_id.empty() && control->source_invocation_id != run.dispatch_id;
    if (stale) continue;
    // The answer must belong to this very attempt and dispatch and come from the user in id. The
    // completed_at test also protects the dereference that follows.
    if (control->source_node_id != node.id || control->source_attempt != run.attempt ||
        control->source_invocation_id != run.dispatch_id || ia.actor_id != id.user_id ||
        ia.core_interaction_revision <= 0 || ia.response.empty() || !ia.completed_at) {
      return Fail(kInteractionContinuationIdentityMismatch);
    }
    auto completed = ia.completed_at->UTC().FormatRFC3339Nano();
    if (!completed) return Fail(completed.error());
    CapabilityInteractionContinuation out;
    out.contract_identity = control->contract_identity;
    out.remote_pause_ref = control->remote_pause_ref;
    out.authority = CapabilityInteractionAuthority{.authority_kind = "interactive_user",
                                                   .authority_ref = ia.interaction_id,
                                                   .authority_revision = ia.core_interaction_revision,
                                                   .completed_at = std::move(*completed)};
    out.response = ia.response;
    return std::optional(std::move(out));
  }
  // Reached when the node has no completed interaction or only stale ones; that is a normal
  // result, not an error.
  return std::optional<CapabilityInteractionContinuation>();
}

}  // namespace workflow::runtimev1
