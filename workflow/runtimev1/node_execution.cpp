/*
 * Runs one workflow node to its next resting point: completed, failed, waiting, checkpoint
 * returned, or stopped by a pause or cancel. ExecuteNode closes a run left without a receipt,
 * takes up or opens a run, then loops over attempts. Each attempt is recorded before it starts,
 * runs under its own AttemptScope, and has its outcome sorted into success, a waiting or
 * checkpoint signal, or an error to retry. Saves, events and checkpoints go through the
 * Coordinator in that order, so that a restart finds the run the events speak of. The free
 * functions derive the time-outs, dispatch ids, schemas and defaults that such runs use.
 */
#include "workflow/runtimev1/node_execution.h"

#include <atomic>
#include <thread>

#include "base/text.h"
#include "workflow/application_input.h"
#include "workflow/runtimev1/production_bindings.h"
#include "workflow/runtimev1/run_loop.h"
#include "workflow/schema.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

using base::Fail;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Both candidates are trimmed, so two blank ones give an empty string. Used to keep an id the run
// already has when an executor's result reports none.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string t = base::TrimSpace(a);
  if (!t.empty()) return t;
  return base::TrimSpace(b);
}

// These types do no work of their own here: their output is their input, and they get neither an
// executor call nor a dispatch id.
bool IsPassThroughNode(std::string_view type) {
  return type == "start" || type == "end" || type == "condition" || type == "transform" || type == "result" ||
         type == "parallel_split" || type == "parallel_join" || type == "retry_boundary";
}

// The attempt's context: the caller's, with a deadline of its own when the node has a
// time-out. On the real clock that is the context's own deadline; on another clock a timer
// sleeping on that clock ends the context, and the ending reads as the deadline error.
class AttemptScope {
 public:
  // The clock is captured by reference and must outlive the scope. Without a time-out the scope
  // shares the caller's context, and owned_ stays false so that the destructor does not cancel it.
  AttemptScope(const base::Context& parent, const base::Clock& clock, std::chrono::seconds timeout) {
    if (timeout <= 0s) {
      ctx_ = parent;
      return;
    }
    owned_ = true;
    // Compared by address: only the real clock object itself gets the context's built-in deadline.
    if (&clock == &base::RealClock()) {
      ctx_ = base::Context::WithTimeout(parent, timeout);
      return;
    }
    ctx_ = base::Context::WithCancel(parent);
    // A second child, so that the destructor can wake the sleeping timer through stop_ without the
    // timer taking it for an expiry. Since it also descends from parent, a cancelled caller ends
    // the sleep too, and expired_ stays false.
    stop_ = base::Context::WithCancel(parent);
    timer_ = std::thread([this, &clock, timeout] {
      if (clock.Sleep(stop_, timeout)) {
        // Set before the cancel: a call that returns because ctx_ ended must already find the flag
        // when Translate reads it.
        expired_ = true;
        ctx_.Cancel();
      }
    });
  }
  // The timer thread holds this, so the object must stay where it was built.
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;
  ~AttemptScope() {
    // The order matters: stop_ ends the sleep first, or the join would last for the rest of the
    // time-out. The join has to come before the members go, since the thread writes to them and
    // destroying a joinable std::thread terminates the process.
    stop_.Cancel();
    if (timer_.joinable()) timer_.join();
    if (owned_) ctx_.Cancel();
  }
  const base::Context& ctx() const { return ctx_; }
  // The attempt's error as the caller sees it: the ending of an expired timer is the
  // deadline, not a cancellation.
  base::Error Translate(base::Error err) const {
    // Both conditions are needed. A cancellation that came from the caller stays a cancellation,
    // and an executor's own error with another text passes unchanged even if the timer has run
    // out.
    if (expired_ && err.text() == base::kContextCanceled)
      return base::Error(std::string(base::kContextDeadlineExceeded));
    return err;
  }

 private:
  base::Context ctx_, stop_;
  bool owned_ = false;  // ctx_ is a child of the caller's context, not that context
  // Atomic because Translate reads it on the attempt's thread while the timer thread may still be
  // running.
  std::atomic<bool> expired_{false};
  std::thread timer_;
};

// Values that never fail in practice; a failed write would still leave the event out only.
json::Object Payload(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  out.reserve(members.size());
  // Elements of an initializer_list are const, so the values are copied into the object, not
  // moved.
  for (const auto& [k, v] : members) out.Set(std::string(k), v);
  return out;
}

}  // namespace

// All three receipts must be blank. ExecuteNode gives an executor node its dispatch id before
// recording the run, so the running records this matches from that loop are those of pass-through
// and delay nodes.
bool OrphanedRunningNode(const NodeRun& run) {
  return run.status == kNodeRunRunning && base::IsBlank(run.dispatch_id) &&
         base::IsBlank(run.harness_task_id) && base::IsBlank(run.desktop_run_id);
}

// Zero or less gives 0s, which AttemptScope reads as no time-out at all; anything above
// kMaxNodeTimeoutSeconds is cut down to it.
std::chrono::seconds NodeTimeout(const Node& node) {
  const int64_t v = IntegerOf(node.config.Find("timeout_seconds"));
  if (v <= 0) return 0s;
  return std::chrono::seconds(std::min(v, kMaxNodeTimeoutSeconds));
}

// Unlike the time-out, a duration of zero or less does not switch the wait off but makes it one
// second. The upper cap of 2147483647 s is about 2.1e18 ns, below the 9.2e18 a signed 64-bit count
// can hold.
std::chrono::seconds DelayDuration(const Node& node) {
  const int64_t v = IntegerOf(node.config.Find("duration_seconds"));
  // Capped so the wait still fits in nanoseconds.
  return v <= 0 ? 1s : std::chrono::seconds(std::min<int64_t>(v, INT32_MAX));
}

// The unbounded form is derived, so the same attempt gets the same id after a restart: "wfi_a",
// "s1" and 2 give "wfi_a.s1.2". The bounded form is a new id on each call, may fail, and can only
// be found again through the saved run.
base::Result<std::string> AttemptDispatchID(std::string_view instance_id, std::string_view node_id,
                                            int64_t attempt, bool bounded) {
  if (bounded) return NewID(kInstanceIDPrefix);
  std::string out;
  // 22 is the two dots plus the 20 characters of the longest int64_t in decimal, sign included.
  out.reserve(instance_id.size() + node_id.size() + 22);
  out.append(instance_id).push_back('.');
  out.append(node_id);
  out.push_back('.');
  out.append(std::to_string(attempt));
  return out;
}

// Builds the JSON Schema that an answer to an interaction has to match. Actions are trimmed and
// blank ones dropped: {" approve ", ""} allows just "approve". With no action left the enum is
// empty and matches nothing.
json::Object CapabilityInteractionResponseSchema(const std::vector<std::string>& actions) {
  json::Array allowed;
  for (const auto& a : actions) {
    std::string t = base::TrimSpace(a);
    if (!t.empty()) allowed.emplace_back(std::move(t));
  }
  json::Object action;
  action.Set("enum", std::move(allowed));
  action.Set("type", "string");
  json::Object parameters;
  parameters.Set("type", "object");
  json::Object properties;
  properties.Set("action", std::move(action));
  properties.Set("parameters", std::move(parameters));
  json::Object schema;
  // Closes only the top level: an answer may hold nothing besides action and parameters, while the
  // members inside parameters are left open.
  schema.Set("additionalProperties", false);
  schema.Set("properties", std::move(properties));
  schema.Set("required", json::Array{json::Value("action"), json::Value("parameters")});
  schema.Set("type", "object");
  return schema;
}

namespace {

// Adds defaults to value in place and leaves members it already has. With the schema
// {"properties":{"a":{"default":{},"properties":{"b":{"default":1}}}}}, an empty value becomes
// {"a":{"b":1}}. If "a" had no default, it would stay absent and the default of "b" would go
// unused.
void FillDefaults(const json::Object& schema, json::Object& value) {
  const json::Object* properties = schema.FindObject("properties");
  if (properties == nullptr) return;
  for (const auto& m : properties->members()) {
    // A property's schema may also be a plain true or false in JSON Schema; such a one carries no
    // default.
    if (!m.value.IsObject()) continue;
    const json::Object& sub = m.value.AsObject();
    if (!value.Contains(m.key)) {
      const json::Value* def = sub.Find("default");
      if (def == nullptr) continue;
      value.Set(m.key, *def);
    }
    // Looked up after the Set, so that a default object just copied in is itself filled from the
    // nested schema.
    json::Value* present = value.Find(m.key);
    if (present != nullptr && present->IsObject()) FillDefaults(sub, present->AsObject());
  }
}

}  // namespace

// A blank schema, or one that cannot be read as an object, is no error here: the output comes back
// as it was given.
json::Object ApplySchemaDefaults(std::string_view output_schema, json::Object output) {
  if (base::IsBlank(output_schema)) return output;
  std::optional<json::Object> schema = ReadSchemaObject(output_schema);
  if (!schema) return output;
  FillDefaults(*schema, output);
  return output;
}

namespace {

// The stop statuses a run status leaves in place: all but the one the caller took on.
std::vector<std::string_view> StopStatusesKept(std::string_view taken_on) {
  // For taken_on "paused" only the canceled status is kept; for an empty taken_on both are.
  std::vector<std::string_view> keep;
  for (std::string_view s : {kStatusPaused, kStatusCanceled}) {
    if (s != taken_on) keep.push_back(s);
  }
  return keep;
}

}  // namespace

// The statuses to spare travel in the same service call as the new one, so there is no separate
// read here between which and the write a pause or cancel could land.
base::Result<InstanceRecord> Coordinator::SetRunStatus(const Identity& id, std::string_view instance_id,
                                                       std::string status, std::optional<json::Object> output,
                                                       std::string_view taken_on) const {
  return service->UpdateInstanceUnless(id, instance_id, std::move(status), std::move(output), std::nullopt,
                                       StopStatusesKept(taken_on));
}

// Same rule as SetRunStatus, for callers that need only a status back and not the whole instance
// record.
base::Result<std::string> Coordinator::SetRunStatusOnly(const Identity& id, std::string_view instance_id,
                                                        std::string status,
                                                        std::optional<json::Object> output,
                                                        std::string_view taken_on) const {
  return service->UpdateInstanceStatusUnless(id, instance_id, std::move(status), std::move(output),
                                             std::nullopt, StopStatusesKept(taken_on));
}

namespace {

// The request of one executor attempt (everything but the call itself), filled into req, a
// new request: built in place, the large record is moved only into the call.
base::Status BuildRequest(const Coordinator& c, const Identity& id, const InstanceRecord& instance,
                          const Node& node, const NodeRun& run, bool bounded, const json::Object& input,
                          const base::Result<std::string>* workflow_input_hash, NodeExecutionRequest& req) {
  // The two branches fill different fields and leave the other's at their defaults. A bounded
  // request therefore has no video governance binding, which also decides the task schema and
  // content hash below.
  if (bounded) {
    auto continuation = c.RemoteInteractionContinuation(id, instance, node, run);
    if (!continuation) return Fail(continuation.error());
    auto policy = PreparedNodeExecutionPolicy(instance, node);
    if (!policy) return Fail(policy.error());
    req.interaction_continuation = std::move(*continuation);
    req.workflow_node_execution_policy = std::move(*policy);
  } else {
    auto bindings = DeriveNodeProductionBindings(instance, node, input, c.NodeVideo(), workflow_input_hash);
    if (!bindings) return Fail(bindings.error());
    req.production_manifest = std::move(bindings->manifest_slice);
    req.production_binding = std::move(bindings->capability_binding);
    req.production_method = std::move(bindings->method_slice);
    req.video_governance_binding = std::move(bindings->governance_binding);
    req.execution_release = std::move(bindings->execution_release);
    req.execution_release_instance_code = std::move(bindings->release_instance_code);
    req.quality_threshold_pins = std::move(bindings->quality_threshold_pins);
    req.workflow_input_content_hash = std::move(bindings->workflow_input_hash);
    req.input_content_hash = std::move(bindings->node_input_hash);
  }
  req.identity = id;
  req.capability_invocation_schema = instance.capability_invocation_schema;
  req.application_design_closure_ref = instance.application_design_closure_ref;
  req.harness_project = instance.harness_project;
  req.deployment_policy_ref = instance.deployment_policy_ref;
  // Stable for this attempt of this node of this instance, also across rounds and
  // restarts, and distinct for every other attempt.
  req.idempotency_key = NodeAttemptIdempotencyKey(instance.instance_id, node.id, run.attempt);
  req.desktop_instance_code = instance.desktop_instance_code;
  req.session_generation = instance.session_generation;
  req.authorization_epoch = instance.authorization_epoch;
  // Either id is enough to attach the reference, so one of the two may be empty in it.
  if (!instance.prepare_id.empty() || !instance.start_request_id.empty()) {
    req.prepared_start_ref = CapabilityPreparedStartRef{.prepare_id = instance.prepare_id,
                                                        .start_request_id = instance.start_request_id,
                                                        .design_recovery_id = instance.design_recovery_id};
  }
  if (req.video_governance_binding) req.governed_task_schema = std::string(kGovernedTaskSchema);
  req.instance_id = instance.instance_id;
  req.node_run_id = run.node_run_id;
  req.workflow_id = instance.workflow_id;
  req.workflow_version = instance.workflow_version;
  if (req.video_governance_binding) {
    const std::string* hash = req.video_governance_binding->FindString("workflow_content_hash");
    // A governed request never falls back to the definition digest: without a string hash in the
    // binding the field is empty.
    req.workflow_content_hash = hash ? *hash : std::string();
  } else {
    req.workflow_content_hash = instance.definition_digest;
  }
  req.workflow_started_at = instance.started_at;
  req.invocation_id = run.dispatch_id;
  req.application_id = instance.definition.application_id;
  req.application_version = WorkflowApplicationVersion(instance);
  req.node = node;
  req.input = input;
  req.deployment_profile_id = ProductionDeploymentProfileID(instance);
  req.deployment_profile_version = ProductionDeploymentProfileVersion(instance);
  req.deployment_capability_bindings = ProductionCapabilityBindings(instance);
  req.provider_policy_hash = ProductionPolicyHash(instance);
  req.control_context = instance.control_context;
  req.scoped_execution_preferences = instance.scoped_execution_preferences;
  req.domain_operation_preferences =
      CloneApplicationOperationPreferences(instance.domain_operation_preferences);
  req.attempt = run.attempt;
  // For a new executor attempt this is the id made just before the call, so a filled field does
  // not by itself mean that an earlier process dispatched the work.
  req.existing_dispatch_id = run.dispatch_id;
  req.existing_harness_task_id = run.harness_task_id;
  req.existing_desktop_run_id = run.desktop_run_id;
  return base::Ok();
}

}  // namespace

// Ok is also returned when a pause or cancel stopped the node, so it does not prove that there is
// an output. Waiting and returned checkpoints come back as errors after their state is saved. In
// latest only a closed orphan is replaced; attempts made here are not entered.
base::Status Coordinator::ExecuteNode(const base::Context& ctx, const Identity& id,
                                      const InstanceRecord& instance, const Node& node, LatestRuns& latest,
                                      const json::Object& input,
                                      const base::Result<std::string>* workflow_input_hash) const {
  const base::Clock& clk = ClockRef();
  auto append = [&](std::string type, std::string status, json::Object payload) {
    AppendNodeEvent(id, instance.instance_id, node, std::move(type), std::move(status), std::move(payload));
  };

  // 1. A run an earlier process set running without recording a dispatch receipt.
  const auto it = latest.find(node.id);
  if (it != latest.end() && OrphanedRunningNode(it->second)) {
    // Works on a copy, so the caller's entry stays as it was if the save fails.
    NodeRun closed = it->second;
    closed.status = kNodeRunInterrupted;
    closed.finished_at = Now();
    closed.error = ExecutionError{.code = std::string(kNodeExecutionInterrupted),
                                  .message = std::string(kNodeExecutionInterruptedMessage),
                                  .retryable = true};
    auto saved = service->SaveNodeRun(id, closed);
    if (!saved) return Fail(saved.error());
    append("node.interrupted", std::string(kNodeRunInterrupted),
           Payload({{"attempt", json::Value(closed.attempt)},
                    {"reason", json::Value(std::string(kNodeExecutionInterrupted))}}));
    if (auto st = Checkpoint(); !st) return st;
    // The next step reads the entry through it, and must see the run interrupted instead of still
    // running.
    it->second = std::move(*saved);
  }

  // 2. The run of this call's first attempt.
  auto resumed =
      ResumableNodeRunOf(it == latest.end() ? nullptr : &it->second, node.id, instance.instance_id, input);
  if (!resumed) return Fail(resumed.error());
  NodeRun run = std::move(*resumed);

  // 3. Bounded capability.
  bool bounded = false;
  if (node.type == "capability") {
    auto b = ResolveBoundedCapabilityInvocation(instance);
    if (!b) {
      // This failure is recorded on the node, whereas the errors returned directly around it leave
      // the run as it was.
      return Fail(FailNodeWithRun(id, instance, node, std::move(run), kCapabilityInvocationSchemaInvalid,
                                  ExecutionFailure(b.error())));
    }
    bounded = *b;
  }

  // 4. Dispatch id. Every attempt gets its own (retries below as well), so an executor can
  // tell a retry from a duplicate delivery of the same attempt.
  const bool executor_node = IsExecutorNode(node);
  // A resumed run that already has an id keeps it, so that the executor sees the same attempt
  // again and not a new one.
  if (executor_node && base::IsBlank(run.dispatch_id)) {
    auto dispatch = AttemptDispatchID(instance.instance_id, node.id, run.attempt, bounded);
    if (!dispatch) return Fail(dispatch.error());
    run.dispatch_id = std::move(*dispatch);
  }

  // 5. Retry policy.
  const RetryPolicy policy = NodeRetryPolicy(node);

  auto cancellation = [&](NodeRun current) -> base::Status {
    // Stopped by a control action: the run stays as saved and the next run takes it up.
    if (RunStopRequested(ctx)) return base::Ok();
    // Also covers a pause or cancel that is in the store but does not show in ctx. If the instance
    // cannot be read, the node is failed as canceled.
    auto stored = service->GetInstance(id, instance.instance_id);
    if (stored && (stored->status == kStatusPaused || stored->status == kStatusCanceled)) return base::Ok();
    const base::Status err = ctx.Err();
    // The context may still be live when a sleep failed for another reason; the plain cancellation
    // text then stands in for its missing error.
    const base::Error cause = err ? base::Error(std::string(base::kContextCanceled)) : err.error();
    return Fail(FailNodeWithRun(id, instance, node, std::move(current), kNodeExecutionCanceled,
                                ExecutionFailure(cause)));
  };

  // 6. Attempts.
  while (true) {
    const int64_t attempt = run.attempt;
    // Saved before any work starts, so a process that dies during the call leaves a record with
    // the attempt and its dispatch id. For a bounded capability that record is the only source of
    // the id.
    if (auto st = service->RecordNodeRun(id, run); !st) return st;
    json::Object running;
    running.reserve(1);
    running.AppendUnique("attempt"s, attempt);
    append("node.running"s, std::string(kNodeRunRunning), std::move(running));
    if (auto st = Checkpoint(); !st) return st;

    NodeExecutionOutcome outcome;
    {
      // The block ends the scope, and joins its timer, before the outcome is saved or a retry
      // delay begins. The time-out thus covers a single attempt, and each retry gets it in full.
      AttemptScope scope(ctx, clk, NodeTimeout(node));
      // 7. By node type.
      if (IsPassThroughNode(node.type)) {
        outcome.result.output = input;
      } else if (node.type == "delay") {
        // The delay is subject to the node's time-out: with a duration of 30 and a time-out of 10
        // it ends after 10 s with the deadline error, which then follows the retry policy.
        if (auto st = clk.Sleep(scope.ctx(), DelayDuration(node)); !st) {
          outcome.error = st.error();
        } else {
          outcome.result.output = input;
        }
      } else if (executor_node) {
        if (executor == nullptr) {
          // A missing executor, a request that cannot be built and an unknown node type all become
          // outcome errors instead of returning, so they too pass through the retry policy and end
          // up recorded on the run.
          outcome.error = base::Error(std::string(kNodeExecutorRequired));
        } else {
          NodeExecutionRequest req;
          if (auto st =
                  BuildRequest(*this, id, instance, node, run, bounded, input, workflow_input_hash, req);
              !st) {
            outcome.error = st.error();
          } else {
            outcome = executor->Execute(scope.ctx(), std::move(req));
          }
        }
      } else {
        outcome.error = base::Error(std::string(kNodeTypeNotExecutable) + ":" + node.type);
      }
      if (outcome.error) {
        base::Error translated = scope.Translate(*outcome.error);
        // The stable failure described the cancellation. Left in place, it would win over the
        // translated deadline error when the failure is chosen below.
        if (translated.text() != outcome.error->text()) outcome.stable_failure.reset();
        outcome.error = std::move(translated);
      }
    }
    const NodeExecutionResult& result = outcome.result;

    // 9. Outcome.
    if (!outcome.error) {
      if (executor_node) {
        auto checked = CheckNodeResult(id, instance, node, run, result);
        // A result that fails the check leaves the loop at once; it is not retried, even with
        // attempts left.
        if (!checked) return Fail(checked.error());
        outcome.result.output = std::move(*checked);
      }
      return CompleteNodeWithRun(id, instance, node, std::move(run), std::move(outcome.result));
    }
    const base::Error& err = *outcome.error;

    // This and the next two cases are signals, not failures. They are tested before the caller's
    // context and the retry policy, so they use up no attempt and are saved even if the context
    // has ended meanwhile.
    if (IsWaitingForInteraction(err)) {
      // Without a request there would be nothing for a user to answer, so the node fails instead
      // of waiting.
      if (!result.interaction_request) {
        return Fail(FailNodeWithRun(id, instance, node, std::move(run), kInteractionRequestMissing,
                                    ExecutionFailure(base::Error("trusted interaction request required"))));
      }
      const CapabilityInteractionRequest& request = *result.interaction_request;
      Interaction ia;
      ia.instance_id = instance.instance_id;
      ia.node_id = node.id;
      ia.type = request.interaction_kind;
      ia.business_context = request.business_context.value_or(json::Object{});
      ia.review = request.review;
      ia.allowed_actions = request.allowed_actions;
      ia.preview_refs = request.preview_refs;
      ia.input_schema = CapabilityInteractionResponseSchema(request.allowed_actions);
      ia.input = request.business_context.value_or(json::Object{});
      // The interaction and its control must exist before the run is saved as waiting. If either
      // step fails, the saved run is still the running one from the top of the loop.
      auto created = service->CreateInteraction(id, std::move(ia));
      if (!created) return Fail(created.error());
      std::string invocation = base::TrimSpace(result.invocation_id);
      // Falls back to the id this attempt was sent with; it has to be read before the result's
      // dispatch id replaces it in the run.
      if (invocation.empty()) invocation = base::TrimSpace(run.dispatch_id);
      const InteractionControl control{.contract_identity = request.contract_identity,
                                       .remote_pause_ref = request.remote_pause_ref,
                                       .source_node_id = node.id,
                                       .source_attempt = run.attempt,
                                       .source_invocation_id = std::move(invocation)};
      if (auto st = service->AttachInteractionControl(id, *created, control); !st) return st;
      run.status = kNodeRunWaiting;
      run.dispatch_id = FirstNonBlank(result.dispatch_id, run.dispatch_id);
      run.harness_task_id = result.harness_task_id;
      run.desktop_run_id = result.desktop_run_id;
      if (auto st = service->RecordNodeRun(id, run); !st) return st;
      append("interaction.created", std::string(kNodeRunWaiting),
             Payload({{"interaction_id", json::Value(created->interaction_id)},
                      {"interaction_type", json::Value(created->type)},
                      {"core_interaction_revision", json::Value(created->core_interaction_revision)},
                      {"attempt", json::Value(run.attempt)}}));
      (void)SetRunStatusOnly(id, instance.instance_id, std::string(kStatusWaitingUser), std::nullopt);
      // The status update just above is best effort: its error is dropped, and a stored pause or
      // cancel stays in place. The run and the event are what the checkpoint must carry.
      if (auto st = Checkpoint(); !st) return st;
      return Fail(ErrWaitingForInteraction());
    }

    if (IsWaitingForExternalTask(err)) {
      // Unlike the interaction and checkpoint cases, this one does not touch the instance's
      // status; the caller learns of the wait from the returned error.
      run.status = kNodeRunWaiting;
      run.output = result.output.value_or(json::Object{});
      run.dispatch_id = result.dispatch_id;
      run.harness_task_id = result.harness_task_id;
      run.desktop_run_id = result.desktop_run_id;
      if (auto st = service->RecordNodeRun(id, run); !st) return st;
      append("node.waiting_external", std::string(kNodeRunWaiting),
             Payload({{"attempt", json::Value(run.attempt)},
                      {"dispatch_id", json::Value(run.dispatch_id)},
                      {"harness_task_id", json::Value(run.harness_task_id)}}));
      if (auto st = Checkpoint(); !st) return st;
      return Fail(ErrWaitingForExternalTask());
    }

    if (IsCheckpointReturned(err)) {
      if (!result.checkpoint_receipt) {
        return Fail(FailNodeWithRun(id, instance, node, std::move(run), kCheckpointReceiptMissing,
                                    ExecutionFailure(base::Error("trusted checkpoint receipt required"))));
      }
      const CapabilityCheckpointReceipt& receipt = *result.checkpoint_receipt;
      // Converted before the run is changed, so a failure here leaves the saved run alone. The
      // same value goes into the output and the event.
      auto receipt_value = json::ToValue(receipt);
      if (!receipt_value) return Fail(receipt_value.error());
      run.status = kNodeRunCheckpointReturned;
      run.output = json::Object{};
      run.output.Set("checkpoint_receipt", *receipt_value);
      run.dispatch_id = FirstNonBlank(result.dispatch_id, run.dispatch_id);
      run.harness_task_id = result.harness_task_id;
      run.desktop_run_id = result.desktop_run_id;
      // A returned checkpoint ends the run, so it gets a finish time; the two waiting cases set
      // none.
      run.finished_at = Now();
      if (auto st = service->RecordNodeRun(id, run); !st) return st;
      append("checkpoint.returned", std::string(kNodeRunCheckpointReturned),
             Payload({{"checkpoint_id", json::Value(receipt.checkpoint_id)},
                      {"node_id", json::Value(receipt.node_id)},
                      {"behavior", json::Value(receipt.behavior)},
                      {"receipt", *receipt_value}}));
      (void)SetRunStatusOnly(id, instance.instance_id, std::string(kStatusCheckpointReturned), std::nullopt);
      if (auto st = Checkpoint(); !st) return st;
      return Fail(ErrCheckpointReturned());
    }

    // Any other error: retry within the policy, else fail.
    const ExecutionFailure failure = outcome.stable_failure ? *outcome.stable_failure : ExecutionFailure(err);
    // Blank ids in the result do not erase known ones, so the record of a failed attempt still
    // names the work it started.
    run.dispatch_id = FirstNonBlank(result.dispatch_id, run.dispatch_id);
    run.harness_task_id = FirstNonBlank(result.harness_task_id, run.harness_task_id);
    run.desktop_run_id = FirstNonBlank(result.desktop_run_id, run.desktop_run_id);
    // This asks the caller's context, not the attempt's: a node that merely ran into its own
    // time-out goes on to the retry check.
    if (ctx.Done()) return cancellation(std::move(run));
    // With max_attempts 3, attempts 1 and 2 schedule another and the third fails the node. A
    // resumed run counts on from its own number, not from 1.
    if (attempt < policy.max_attempts) {
      run.status = kNodeRunRetrying;
      run.error = ExecutionError{
          .code = std::string(kNodeAttemptFailed), .message = failure.Text(), .retryable = true};
      run.finished_at = Now();
      (void)service->RecordNodeRun(id, run);
      append("node.retry_scheduled", std::string(kNodeRunRetrying),
             Payload({{"attempt", json::Value(attempt)},
                      {"next_attempt", json::Value(attempt + 1)},
                      {"delay_seconds", json::Value(static_cast<double>(policy.delay.count()))}}));
      // Comes before the wait, so that a restart during a long delay finds the run as retrying.
      if (auto st = Checkpoint(); !st) return st;
      if (policy.delay > 0s) {
        // Sleeps on the caller's context, since the attempt's scope is gone; a pause or cancel
        // cuts the delay short.
        if (auto st = clk.Sleep(ctx, policy.delay); !st) return cancellation(std::move(run));
      }
      // A new record instead of a reset one: the failed attempt's error, finish time and remote
      // task ids must not carry over, and its own saved record keeps its node_run_id.
      NodeRun next;
      auto run_id = NewID(kNodeRunIDPrefix);
      if (!run_id) return Fail(run_id.error());
      next.node_run_id = std::move(*run_id);
      next.instance_id = instance.instance_id;
      next.node_id = node.id;
      next.attempt = attempt + 1;
      next.status = kNodeRunRunning;
      next.input = input;
      next.started_at = Now();
      if (executor_node) {
        auto dispatch = AttemptDispatchID(instance.instance_id, node.id, next.attempt, bounded);
        if (!dispatch) return Fail(dispatch.error());
        next.dispatch_id = std::move(*dispatch);
      }
      // Nothing is stored yet; the top of the loop records the new run before it starts.
      run = std::move(next);
      continue;
    }
    // Reached when the attempts are used up. The run passed on holds the ids merged above, and the
    // error code is taken from the failure, with kNodeExecutionFailed given as the general one.
    return Fail(FailNodeWithRun(id, instance, node, std::move(run),
                                StableExecutionErrorCode(&failure, kNodeExecutionFailed), failure));
  }
}

}  // namespace workflow::runtimev1
