// Design recovery commits: a failed instance (CommitDesignRecovery) or one waiting on a
// user (CommitWaitingDesignRecovery) moves to the cloud's corrected closure. Both check
// everything before they change anything, hold mu_ exclusively from the first look-up to
// the end of the state file write, and put back every change when the write fails.
#include "workflow/runtimev1/design_recovery.h"

#include <mutex>

#include "base/text.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"

namespace json = base::json;

namespace workflow {

// Decides whether a repeated waiting recovery is the same request or a conflicting one. A field
// added to the request must be compared here too, or two different requests would count as equal.
bool DesignRecoveryRequest::operator==(const DesignRecoveryRequest& o) const {
  return prepared_start_ref.prepare_id == o.prepared_start_ref.prepare_id &&
         prepared_start_ref.start_request_id == o.prepared_start_ref.start_request_id &&
         prepared_start_ref.design_recovery_id == o.prepared_start_ref.design_recovery_id &&
         workflow_instance_id == o.workflow_instance_id && failed_node_run_id == o.failed_node_run_id &&
         waiting == o.waiting && expected_closure == o.expected_closure;
}

}  // namespace workflow

namespace workflow::runtimev1 {
namespace {

using base::Fail;

// Yields a shared empty list when the definition has no nodes, so callers can loop without a
// check. Otherwise the reference points into def and lives no longer than it.
const std::vector<Node>& NodesOf(const Definition& def) {
  static const std::vector<Node> none;
  return def.nodes ? *def.nodes : none;
}

bool HasNode(const Definition& def, std::string_view id) {
  for (const Node& n : NodesOf(def)) {
    if (n.id == id) return true;
  }
  return false;
}

json::Array Strings(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// Supersedes a run by adding a newer attempt rather than editing the old one, so the history
// stays: after attempt 2, the journal gains attempt 3, already finished and marked invalidated. It
// has no dispatch id because nothing was executed.
NodeRun InvalidatedRun(std::string run_id, std::string_view instance_id, const NodeRun& latest,
                       const base::Timestamp& at, std::string_view code, std::string message) {
  NodeRun run;
  run.node_run_id = std::move(run_id);
  run.instance_id = std::string(instance_id);
  run.node_id = latest.node_id;
  run.attempt = latest.attempt + 1;
  run.status = std::string(kNodeRunInvalidated);
  run.finished_at = at;
  run.error = ExecutionError{.code = std::string(code), .message = std::move(message)};
  return run;
}

}  // namespace

// Collects the node itself and whatever its edges reach, repeating passes until one adds nothing.
// With edges b to c and a to b, starting at a, the first pass adds b, the second c, and the third
// ends the loop. Edge order therefore does not matter, and a cycle ends because a known target
// does not count as growth.
std::set<std::string> DownstreamNodes(const Definition& def, std::string_view node_id) {
  std::set<std::string> set{std::string(node_id)};
  if (!def.edges) return set;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Edge& e : *def.edges) {
      if (set.contains(e.source) && set.insert(e.target).second) grew = true;
    }
  }
  return set;
}

// Swaps in the instance and its two journals as one step, or leaves them as they were. The caller
// must hold the lock through hold and must have finished its checks, since none are made here.
// Other state the caller changed is not restored; that stays the caller's task.
base::Status Service::ReplaceInstanceAndJournalsLocked(const std::string& key, InstanceRecord updated,
                                                       const std::string& journal, std::vector<NodeRun> runs,
                                                       std::vector<Event> events, DurableHold& hold) {
  // These are copies, not pointers, because the Mutable calls below overwrite the stored values
  // that a rollback needs.
  const auto stored = instances_.map().find(key);
  const std::optional<InstanceRecord> kept =
      stored == instances_.map().end() ? std::nullopt : std::optional(stored->second);
  const auto runs_it = node_runs_.map().find(journal);
  const std::optional<std::vector<NodeRun>> kept_runs =
      runs_it == node_runs_.map().end() ? std::nullopt : std::optional(runs_it->second);
  const auto events_it = events_.map().find(journal);
  const std::optional<std::vector<Event>> kept_events =
      events_it == events_.map().end() ? std::nullopt : std::optional(events_it->second);
  instances_.Mutable(key) = std::move(updated);
  node_runs_.Mutable(journal) = std::move(runs);
  events_.Mutable(journal) = std::move(events);
  // Without a state file path the change lives in memory and there is no write that could fail.
  if (hold.path().empty()) return {};
  auto st = WriteStateLocked(hold);
  if (st) return {};
  // An entry that did not exist before is erased rather than left empty, so a failed write leaves
  // no trace of the new key.
  if (kept)
    instances_.Mutable(key) = *kept;
  else
    instances_.Erase(key);
  if (kept_runs)
    node_runs_.Mutable(journal) = *kept_runs;
  else
    node_runs_.Erase(journal);
  if (kept_events)
    events_.Mutable(journal) = *kept_events;
  else
    events_.Erase(journal);
  return st;
}

// Requeues a failed instance under the corrected closure and invalidates the latest runs of the
// affected nodes. Work is done on copies until the final call, so an early return leaves the store
// unchanged. A repeated commit is not taken as success: while the instance is still queued it gets
// kInstanceNotFailed.
base::Status Service::CommitDesignRecovery(const Identity& id, std::string_view instance_id,
                                           std::string_view anchor, const std::vector<std::string>& affected,
                                           const DesignRecoveryReceipt& receipt,
                                           const std::filesystem::path& snapshot_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  DurableHold hold = HoldStateFile(snapshot_path);
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (stored->status != kStatusFailed) return Fail(kInstanceNotFailed);
  const DesignRecoveryRequest& request = receipt.request;
  if (request.waiting) return Fail(kDesignRecoveryRequestInvalid);

  // The receipt must answer this instance as it stands.
  const auto& ref = request.prepared_start_ref;
  // Works as a compare-and-swap. If the instance carries recovery id r1 and the receipt brings r2,
  // the commit stores r2, and another receipt still referring to r1 no longer matches. The closure
  // must be known to be present before the comparison that dereferences it, so the order of these
  // conditions matters.
  if (receipt.recovery_id.empty() || request.workflow_instance_id != instance_id ||
      ref.prepare_id != stored->prepare_id || ref.start_request_id != stored->start_request_id ||
      ref.design_recovery_id != stored->design_recovery_id || !stored->application_design_closure_ref ||
      !(request.expected_closure == *stored->application_design_closure_ref) ||
      !application::ValidateApplicationDesignClosureRef(receipt.closure) ||
      receipt.closure.application_id != stored->definition.application_id) {
    return Fail(kDesignRecoveryScopeMismatch);
  }

  const std::string journal = JournalKey(id.enterprise_code, stored->instance_id);
  const std::vector<NodeRun>* runs = node_runs_.Find(journal);
  const LatestRuns latest = runs ? LatestNodeRuns(*runs) : LatestRuns{};
  bool failure_current = false;
  // The named run must be the latest of its node and still failed. Once a newer attempt exists,
  // the receipt answers a failure that is no longer current.
  for (const auto& [node, run] : latest) {
    if (run.node_run_id == request.failed_node_run_id && run.status == kStatusFailed) failure_current = true;
  }
  if (!failure_current) return Fail(kDesignRecoveryStaleAttempt);

  if (!HasNode(stored->definition, anchor) || affected.empty()) return Fail(kRetryAnchorInvalid);
  for (const auto& node : affected) {
    if (!HasNode(stored->definition, node)) return Fail(kRetryAnchorInvalid);
  }

  const base::Timestamp now = Now();
  std::vector<NodeRun> new_runs = runs ? *runs : std::vector<NodeRun>{};
  std::set<std::string> seen;
  for (const auto& node : affected) {
    // A node listed twice gets one invalidated run; a second one would reuse the same attempt
    // number, as latest is not updated here. The event payload still carries the list as it was
    // given.
    if (!seen.insert(node).second) continue;
    auto it = latest.find(node);
    // A node that has not run yet has nothing to supersede.
    if (it == latest.end()) continue;
    auto run_id = NewID(kNodeRunIDPrefix);
    if (!run_id) return Fail(run_id.error());
    new_runs.push_back(InvalidatedRun(std::move(*run_id), instance_id, it->second, now, kRetryInvalidated,
                                      "Superseded by retry from " + std::string(anchor)));
  }

  InstanceRecord updated = *stored;
  updated.application_design_closure_ref = receipt.closure;
  updated.design_recovery_id = receipt.recovery_id;
  updated.status = std::string(kStatusQueued);
  updated.error.reset();
  updated.error_json = "null";
  updated.finished_at.reset();
  updated.updated_at = now;
  // Checks the record with the new closure already in place, while a refusal still costs nothing
  // but local copies.
  if (auto st = ValidateInstanceSnapshot(&updated, video_); !st) return st;

  const std::vector<Event>* events = events_.Find(journal);
  // The event is derived from the current journal, so it must be created and appended under the
  // same hold.
  auto new_event = NewJournalEvent(events);
  if (!new_event) return Fail(new_event.error());
  Event& event = *new_event;
  event.instance_id = std::string(instance_id);
  event.node_id = std::string(anchor);
  event.type = std::string(kDesignRecoveredEvent);
  event.status = std::string(kStatusQueued);
  // The scope check above proved this equal to the stored closure, so the event records what is
  // really being replaced.
  auto previous = json::ToValue(request.expected_closure);
  auto current = json::ToValue(receipt.closure);
  if (!previous) return Fail(previous.error());
  if (!current) return Fail(current.error());
  event.payload.Set("recovery_id", receipt.recovery_id);
  event.payload.Set("previous_closure", std::move(*previous));
  event.payload.Set("current_closure", std::move(*current));
  event.payload.Set("invalidated_node_ids", Strings(affected));
  event.created_at = now;
  std::vector<Event> new_events = events ? *events : std::vector<Event>{};
  new_events.push_back(std::move(event));

  // Everything is checked; from here on the store changes.
  const std::string key = RuntimeKey(id.enterprise_code, instance_id);
  return ReplaceInstanceAndJournalsLocked(key, std::move(updated), journal, std::move(new_runs),
                                          std::move(new_events), hold);
}

// Searches the journal for an earlier recovery of the same waiting node run. True means this very
// request was committed, false that none was, and kDesignRecoveryConflict that a different request
// got there first. The caller must hold mu_, shared or exclusive.
base::Result<bool> Service::WaitingDesignRecoveryReplayLocked(const Identity& id,
                                                              const InstanceRecord& stored,
                                                              const DesignRecoveryRequest& request) const {
  const auto it = events_.map().find(JournalKey(id.enterprise_code, stored.instance_id));
  if (it == events_.map().end()) return false;
  for (const Event& e : it->second) {
    if (e.type != kWaitingDesignRecoveredEvent) continue;
    DesignRecoveryReceipt prior;
    // An event without a receipt leaves prior empty, with no waiting target, and is skipped below.
    // A receipt that cannot be decoded ends the search with an error, because going on could
    // commit the same recovery twice.
    if (const json::Value* entry = e.payload.Find("receipt")) {
      auto bytes = json::Encode(*entry);
      if (!bytes || !json::DecodeInto(*bytes, prior)) return Fail(kDesignRecoveryReceiptInvalid);
    }
    if (!prior.request.waiting || !request.waiting ||
        prior.request.waiting->node_run_id != request.waiting->node_run_id) {
      continue;
    }
    // Compares the requests alone, not the receipt's closure or recovery id. The same node run
    // with another expected closure, for example, is a conflict.
    if (prior.request == request) return true;
    return Fail(kDesignRecoveryConflict);
  }
  return false;
}

// The answer holds for the moment of the shared lock; CommitWaitingDesignRecovery repeats the
// search under its own exclusive hold.
base::Result<bool> Service::WaitingDesignRecoveryCommitted(const Identity& id,
                                                           const DesignRecoveryRequest& request) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  const InstanceRecord* stored = FindOwned(id, request.workflow_instance_id);
  if (!stored) return Fail(kErrNotFound);
  return WaitingDesignRecoveryReplayLocked(id, *stored, request);
}

// Replaces the closure under an instance that waits for a user, invalidating the waiting node and
// everything downstream of it. Unlike CommitDesignRecovery it can be repeated: the receipt is kept
// in the journal and a second identical request succeeds without a change.
base::Status Service::CommitWaitingDesignRecovery(const Identity& id, const DesignRecoveryReceipt& receipt,
                                                  const std::filesystem::path& snapshot_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  const DesignRecoveryRequest& request = receipt.request;
  DurableHold hold = HoldStateFile(snapshot_path);
  const InstanceRecord* stored = FindOwned(id, request.workflow_instance_id);
  if (!stored) return Fail(kErrNotFound);
  // Must come before the status checks. The first commit leaves the instance queued, so a retry
  // would otherwise be refused with kInstanceNotWaiting instead of being recognised.
  auto replay = WaitingDesignRecoveryReplayLocked(id, *stored, request);
  if (!replay) return Fail(replay.error());
  if (*replay) return {};

  // A waiting recovery must name a waiting target and no failed run. This check also guards the
  // dereference of request.waiting just below.
  if (!request.waiting || !request.failed_node_run_id.empty() || request.waiting->interaction_revision <= 0 ||
      receipt.recovery_id.empty()) {
    return Fail(kWaitingDesignRecoveryRequestInvalid);
  }
  const WaitingDesignRecoveryTarget target = *request.waiting;
  if (stored->status != kInstanceWaitingUser) return Fail(kInstanceNotWaiting);

  const auto& ref = request.prepared_start_ref;
  if (ref.prepare_id != stored->prepare_id || ref.start_request_id != stored->start_request_id ||
      ref.design_recovery_id != stored->design_recovery_id || !stored->application_design_closure_ref ||
      !(request.expected_closure == *stored->application_design_closure_ref) ||
      !application::ValidateApplicationDesignClosureRef(receipt.closure) ||
      receipt.closure.application_id != stored->definition.application_id) {
    return Fail(kDesignRecoveryScopeMismatch);
  }

  const std::string waiting_key = RuntimeKey(id.enterprise_code, target.interaction_id);
  const auto interaction_it = interactions_.find(waiting_key);
  // The interaction must belong to this instance, still be pending and have the revision the
  // request saw. If the request names revision 2 and the step has moved to 3, it is stale.
  if (interaction_it == interactions_.end() || interaction_it->second.instance_id != stored->instance_id ||
      interaction_it->second.status != kInteractionPending ||
      interaction_it->second.core_interaction_revision != target.interaction_revision) {
    return Fail(kDesignRecoveryStaleInteraction);
  }
  const Interaction& waiting = interaction_it->second;
  // A pending step carries no actor; one that names somebody else is not this caller's.
  if (!waiting.actor_id.empty() && waiting.actor_id != id.user_id) return Fail(kDesignRecoveryActorMismatch);

  const std::string journal = JournalKey(id.enterprise_code, stored->instance_id);
  const std::vector<NodeRun>* runs = node_runs_.Find(journal);
  const LatestRuns latest = runs ? LatestNodeRuns(*runs) : LatestRuns{};
  const auto waiting_run = latest.find(waiting.node_id);
  // The waiting run must still be the latest of its node, so a newer attempt makes the request
  // stale.
  if (waiting_run == latest.end() || waiting_run->second.node_run_id != target.node_run_id ||
      waiting_run->second.status != kNodeRunWaiting) {
    return Fail(kDesignRecoveryStaleAttempt);
  }
  // The pause record has to name the same node, attempt and dispatch as the waiting run; otherwise
  // the pause belongs to another execution.
  const auto control = interaction_controls_.find(waiting_key);
  if (control == interaction_controls_.end() ||
      control->second.source_node_id != waiting_run->second.node_id ||
      control->second.source_attempt != waiting_run->second.attempt ||
      control->second.source_invocation_id != waiting_run->second.dispatch_id) {
    return Fail(kDesignRecoveryPauseMismatch);
  }
  // Looks at the whole instance and not just at the downstream nodes, because the new closure
  // applies to the instance as a whole.
  for (const auto& [node, run] : latest) {
    if (run.status == kNodeRunRunning || run.status == kNodeRunReady)
      return Fail(kDesignRecoveryExecutionActive);
  }

  const std::set<std::string> downstream = DownstreamNodes(stored->definition, waiting.node_id);
  // The instance's interactions: stored under the caller's enterprise and their own id.
  std::vector<std::map<std::string, Interaction>::iterator> of_instance;
  // The instance id alone is not enough: the key must also be the one built from the caller's
  // enterprise, so a record of another enterprise with the same instance id is passed over. The
  // iterators kept here stay valid because the map gains and loses no entries before they are
  // used.
  for (auto it = interactions_.begin(); it != interactions_.end(); ++it) {
    if (it->second.instance_id != stored->instance_id ||
        it->first != RuntimeKey(id.enterprise_code, it->second.interaction_id)) {
      continue;
    }
    of_instance.push_back(it);
    // Another open question downstream would be discarded by this recovery, so it blocks the
    // commit. Pending interactions elsewhere in the instance do not.
    if (it->first != waiting_key && downstream.contains(it->second.node_id) &&
        it->second.status == kInteractionPending) {
      return Fail(kDesignRecoveryOtherInteractionPending);
    }
  }

  const base::Timestamp now = Now();
  std::vector<NodeRun> new_runs = runs ? *runs : std::vector<NodeRun>{};
  std::vector<std::string> invalidated_ids;
  // Follows definition order. In a chain a, b, c that waits at b, with c not yet run, the ids are
  // b and c, but only b gets an invalidated run.
  for (const Node& node : NodesOf(stored->definition)) {
    if (!downstream.contains(node.id)) continue;
    invalidated_ids.push_back(node.id);
    auto it = latest.find(node.id);
    if (it == latest.end()) continue;
    auto run_id = NewID(kNodeRunIDPrefix);
    if (!run_id) return Fail(run_id.error());
    new_runs.push_back(InvalidatedRun(std::move(*run_id), stored->instance_id, it->second, now,
                                      kDesignRecoveryInvalidated,
                                      std::string(kDesignRecoveryInvalidatedMessage)));
  }

  InstanceRecord updated = *stored;
  updated.application_design_closure_ref = receipt.closure;
  updated.design_recovery_id = receipt.recovery_id;
  updated.status = std::string(kStatusQueued);
  updated.error.reset();
  updated.finished_at.reset();
  updated.updated_at = now;
  if (auto st = ValidateInstanceSnapshot(&updated, video_); !st) return st;

  // The stored receipt shares nothing with the caller's.
  DesignRecoveryReceipt committed = receipt;
  committed.request.waiting = target;
  auto receipt_value = json::ToValue(committed);
  if (!receipt_value) return Fail(receipt_value.error());
  const std::vector<Event>* events = events_.Find(journal);
  auto new_event = NewJournalEvent(events);
  if (!new_event) return Fail(new_event.error());
  Event& event = *new_event;
  event.instance_id = stored->instance_id;
  event.node_id = waiting.node_id;
  event.type = std::string(kWaitingDesignRecoveredEvent);
  event.status = std::string(kStatusQueued);
  // The replay search finds this commit by the event type and this payload key, so both must stay
  // in step with WaitingDesignRecoveryReplayLocked.
  event.payload.Set("receipt", std::move(*receipt_value));
  event.payload.Set("superseded_interaction_id", waiting.interaction_id);
  event.payload.Set("invalidated_node_ids", Strings(invalidated_ids));
  event.created_at = now;
  std::vector<Event> new_events = events ? *events : std::vector<Event>{};
  new_events.push_back(std::move(event));

  // Everything is checked; from here on the store changes.
  std::vector<std::pair<std::string, Interaction>> superseded;
  for (auto it : of_instance) {
    if (!downstream.contains(it->second.node_id)) continue;
    // Completed answers are superseded along with pending ones, since they were given under the
    // old closure. Other states are left alone.
    if (it->second.status != kInteractionPending && it->second.status != kInteractionCompleted) continue;
    // Copied before the status changes, so the copy can undo the change.
    superseded.emplace_back(it->first, it->second);
    it->second.status = std::string(kInteractionSuperseded);
  }
  const std::string key = RuntimeKey(id.enterprise_code, stored->instance_id);
  // The interactions are changed before this call so that the state file it writes already
  // contains them. Its rollback covers the instance and the journals but not interactions_, which
  // is why a failed write restores them here.
  if (auto st = ReplaceInstanceAndJournalsLocked(key, std::move(updated), journal, std::move(new_runs),
                                                 std::move(new_events), hold);
      !st) {
    for (auto& [k, previous] : superseded) interactions_[k] = std::move(previous);
    return st;
  }
  return {};
}

}  // namespace workflow::runtimev1
