// Node re-execution approval: the snapshot a re-execution relies on, the save of the
// caller's control while that snapshot is current (superseding the downstream
// interactions when it reserves), and the reopening of the withdrawn approvals after the
// cloud rejected the re-execution. Save and reopen run wholly under mu_ held exclusively,
// state file write included, and put every change back when the write fails.
#include "workflow/runtimev1/reexecution_approval.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/design_recovery.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using base::Fail;

// Statuses in which a run no longer does anything; a cancelled run is accepted in either of two
// forms. A waiting run is not among them, so the snapshot admits it separately when it belongs to
// a checkpoint.
bool Quiescent(std::string_view status) {
  return status == kNodeRunSucceeded || status == kNodeRunFailed || status == "skipped" ||
         status == kStatusCanceled || status == "cancelled" || status == kNodeRunInvalidated;
}

// A completed interaction may be carried into a re-execution only when the instance's own
// user, or the coordinator on its behalf, answered it.
bool ActorBound(const Identity& id, const Interaction& in) {
  return in.actor_id == id.user_id || in.actor_id == kAutomaticActor;
}

// The control as it is stored: its JSON read back as a plain object, at most 64 KiB.
base::Result<std::optional<json::Object>> NormalizeControl(const std::optional<json::Object>& control) {
  if (!control) return std::optional<json::Object>();
  auto bytes = json::Encode(*control);
  // The limit applies to the encoded bytes, not to the object in memory. Encoding failure and
  // excess size give the same error.
  if (!bytes || bytes->size() > kMaxControlContextBytes) return Fail(kControlContextInvalid);
  // Reading the bytes back gives the form a stored control has after a round trip, so two controls
  // can be compared without differences in how they were built.
  auto value = json::Read(*bytes);
  if (!value) return Fail(value.error());
  if (!value->IsObject()) return Fail(kControlContextInvalid);
  return std::optional<json::Object>(std::move(value->AsObject()));
}

// The instance's control: an empty control context is none.
bool SameControl(const InstanceRecord& r, const std::optional<json::Object>& prior) {
  // An instance without control matches an absent prior. A prior that is present, even as an empty
  // object, does not match it.
  if (r.control_context.empty()) return !prior.has_value();
  if (!prior) return false;
  // Both sides are normalized before comparing. If either cannot be, the answer is false and the
  // caller sees a stale control.
  auto normal = NormalizeControl(prior);
  auto held = NormalizeControl(r.control_context);
  return normal && held && **normal == **held;
}

// Copies the fields that identify a run's state. Reopening builds the same value from the stored
// run and compares it with the snapshot, so a field added here takes part in that check as well.
ReexecutionApprovalNode NodeOf(const NodeRun& run) {
  return {.node_id = run.node_id,
          .node_run_id = run.node_run_id,
          .attempt = run.attempt,
          .status = run.status,
          .dispatch_id = run.dispatch_id};
}

template <class T>
void SortBy(std::vector<T>& items, auto key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

// Expects the caller to hold mu_, shared or exclusive. It changes nothing: it collects the latest
// run per node and the interactions the re-execution affects, or refuses at the first thing that
// is still active or does not fit.
base::Result<ReexecutionApprovalSnapshot> Service::ReexecutionApprovalSnapshotLocked(
    const Identity& id, std::string_view instance_id, std::string_view source_node_id) const {
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (stored->status != kInstanceWaitingApproval) return Fail(kReexecutionRunNotQuiescent);

  const auto runs_it = node_runs_.map().find(JournalKey(id.enterprise_code, instance_id));
  // An instance without a run journal is treated as having no runs, so it fails at the source
  // check just below.
  const LatestRuns latest =
      runs_it == node_runs_.map().end() ? LatestRuns{} : LatestNodeRuns(runs_it->second);
  const auto source = latest.find(std::string(source_node_id));
  // The source must have finished successfully and must carry a dispatch id, since the snapshot
  // records that id as the execution to be repeated.
  if (source == latest.end() || source->second.status != kNodeRunSucceeded ||
      source->second.dispatch_id.empty()) {
    return Fail(kReexecutionSourceInvalid);
  }

  const std::set<std::string> downstream = DownstreamNodes(stored->definition, source_node_id);
  std::map<std::string, std::string> node_types;
  if (stored->definition.nodes) {
    for (const Node& n : *stored->definition.nodes) node_types.emplace(n.id, n.type);
  }

  runtimev1::ReexecutionApprovalSnapshot snap{.instance_id = std::string(instance_id),
                                              .source_node_id = std::string(source_node_id),
                                              .source_node_run_id = source->second.node_run_id,
                                              .source_dispatch_id = source->second.dispatch_id};
  std::set<std::string> checkpointed;
  for (const auto& [key, in] : interactions_) {
    // Interactions of all enterprises share this map, so the instance id alone is not enough: the
    // key must also match the one built from the caller's enterprise.
    if (in.instance_id != instance_id || key != RuntimeKey(id.enterprise_code, in.interaction_id)) continue;
    if (in.status == kInteractionCompleted && downstream.contains(in.node_id)) {
      // One downstream answer given by somebody else refuses the whole snapshot. Completed
      // interactions outside the downstream part are passed over by the pending check below.
      if (!ActorBound(id, in)) return Fail(kReexecutionActorMismatch);
      snap.completed_interactions.push_back({.interaction_id = in.interaction_id,
                                             .revision = in.core_interaction_revision,
                                             .node_id = in.node_id});
      continue;
    }
    // Anything past this point is pending and has to qualify as a checkpoint. A pending
    // interaction elsewhere in the instance, even upstream of the source, is therefore a conflict.
    if (in.status != kInteractionPending) continue;
    const auto type = node_types.find(in.node_id);
    const auto run = latest.find(in.node_id);
    // A waiting approval run names its interaction in its output. This ties the two records
    // together, so an interaction left from an earlier attempt cannot stand in for the current
    // one.
    const std::string* named =
        run == latest.end() ? nullptr : run->second.output.FindString("interaction_id");
    // A checkpoint is a downstream approval node, other than the source, whose latest run waits on
    // exactly this interaction at revision 1 or later. A node gives one checkpoint at most, so a
    // second pending interaction on it is refused.
    const bool checkpoint = downstream.contains(in.node_id) && in.node_id != source_node_id &&
                            type != node_types.end() && type->second == "approval" && in.type == "approval" &&
                            run != latest.end() && run->second.status == kNodeRunWaiting && named &&
                            *named == in.interaction_id && in.core_interaction_revision >= 1 &&
                            !checkpointed.contains(in.node_id);
    if (!checkpoint) return Fail(kReexecutionScopeConflict);
    checkpointed.insert(in.node_id);
    snap.interactions.push_back({.interaction_id = in.interaction_id,
                                 .revision = in.core_interaction_revision,
                                 .node_id = in.node_id,
                                 .node_run_id = run->second.node_run_id});
  }
  // At least one approval must still be open downstream: that approval is where the re-execution
  // is decided.
  if (checkpointed.empty()) return Fail(kReexecutionCheckpointRequired);

  for (const auto& [node, run] : latest) {
    // A waiting run is accepted when its node was checkpointed above, which is why the
    // interactions are gathered first. A run in any other unfinished status means work is still
    // going on.
    const bool quiet =
        Quiescent(run.status) || (run.status == kNodeRunWaiting && checkpointed.contains(node));
    if (!quiet) return Fail(kReexecutionExecutionActive);
    snap.nodes.push_back(NodeOf(run));
  }
  // Sorting gives the three lists a fixed order, so two snapshots of the same state compare equal
  // in SaveReexecutionApprovalControl.
  SortBy(snap.nodes, [](const ReexecutionApprovalNode& n) -> const std::string& { return n.node_id; });
  SortBy(snap.interactions,
         [](const ReexecutionApprovalInteraction& i) -> const std::string& { return i.interaction_id; });
  SortBy(snap.completed_interactions,
         [](const ReexecutionApprovalInteraction& i) -> const std::string& { return i.interaction_id; });
  return snap;
}

base::Result<ReexecutionApprovalSnapshot> Service::ReexecutionApprovalSnapshot(
    const Identity& id, std::string_view instance_id, std::string_view source_node_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  // A shared lock is enough for reading. The snapshot may be out of date once the lock is
  // released, so the save takes a new one and compares.
  std::shared_lock lock(mu_);
  return ReexecutionApprovalSnapshotLocked(id, instance_id, source_node_id);
}

// Works as a compare and swap: the caller passes the snapshot and control it saw, and the new
// control is stored if both are still current. With reserve it also supersedes the downstream
// interactions.
base::Status Service::SaveReexecutionApprovalControl(const Identity& id,
                                                     const runtimev1::ReexecutionApprovalSnapshot& expected,
                                                     const std::optional<json::Object>& prior,
                                                     const std::optional<json::Object>& next, bool reserve,
                                                     const std::filesystem::path& snapshot_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  // Done before the hold is taken, so a control that is malformed or too large is refused without
  // blocking other users of the store.
  auto control = NormalizeControl(next);
  if (!control) return Fail(control.error());

  DurableHold hold = HoldStateFile(snapshot_path);
  // Taken again under the hold, so nothing can change between this comparison and the update. The
  // locked variant is needed because mu_ is already held here.
  auto fresh = ReexecutionApprovalSnapshotLocked(id, expected.instance_id, expected.source_node_id);
  if (!fresh) return Fail(fresh.error());
  if (!(*fresh == expected)) return Fail(kReexecutionSnapshotStale);
  const std::string key = RuntimeKey(id.enterprise_code, expected.instance_id);
  const InstanceRecord& stored = instances_.map().at(key);
  // Guards against two callers that saw the same runs but different controls: the first save
  // changes the control, and the second then fails as stale.
  if (!SameControl(stored, prior)) return Fail(kReexecutionControlStale);

  InstanceRecord updated = stored;
  updated.control_context = *control ? std::move(**control) : json::Object{};
  updated.updated_at = Now();
  // Validates the changed copy while the stored record is untouched, so a refusal needs no undo.
  if (auto st = ValidateInstanceSnapshot(&updated, video_); !st) return st;

  // Everything is checked; from here on the store changes.
  std::vector<std::pair<std::string, Interaction>> superseded;
  if (reserve) {
    const std::set<std::string> downstream = DownstreamNodes(stored.definition, expected.source_node_id);
    for (auto& [k, in] : interactions_) {
      if (in.instance_id != expected.instance_id || k != RuntimeKey(id.enterprise_code, in.interaction_id) ||
          !downstream.contains(in.node_id)) {
        continue;
      }
      // Pending and completed interactions are withdrawn; those already in another status stay as
      // they are and are not listed for undo.
      if (in.status != kInteractionPending && in.status != kInteractionCompleted) continue;
      // The copy is taken before the status changes, because a failed write restores from it.
      // Without reserve the list stays empty and the undo touches no interaction.
      superseded.emplace_back(k, in);
      in.status = std::string(kInteractionSuperseded);
    }
  }
  // A full copy, since stored refers to the record in the map and the next line overwrites that
  // record.
  const InstanceRecord kept = stored;
  instances_.Mutable(key) = std::move(updated);
  // With no state file the change in memory is the whole commit, so there is no write that could
  // fail.
  if (hold.path().empty()) return {};
  if (auto st = WriteStateLocked(hold); !st) {
    instances_.Mutable(key) = kept;
    for (auto& [k, previous] : superseded) interactions_[k] = std::move(previous);
    return st;
  }
  return {};
}

// Reverses a reservation: completed interactions get their status back, while withdrawn approvals
// are asked again under new ids. The checks and new records are finished before the first change
// to the store.
base::Status Service::ReopenRejectedReexecutionApproval(
    const Identity& id, const runtimev1::ReexecutionApprovalSnapshot& expected,
    const std::optional<json::Object>& prior, const std::optional<json::Object>& next,
    const std::filesystem::path& snapshot_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  auto control = NormalizeControl(next);
  if (!control) return Fail(control.error());

  DurableHold hold = HoldStateFile(snapshot_path);
  const InstanceRecord* stored = FindOwned(id, expected.instance_id);
  if (!stored) return Fail(kErrNotFound);
  // The control must still be the one the caller reserved with. Once a reopen has replaced it with
  // a different control, a repeated call with the old prior stops here.
  if (stored->status != kInstanceWaitingApproval || !SameControl(*stored, prior)) {
    return Fail(kReexecutionControlStale);
  }

  const std::string journal = JournalKey(id.enterprise_code, stored->instance_id);
  const std::vector<NodeRun>* runs = node_runs_.Find(journal);
  const LatestRuns latest = runs ? LatestNodeRuns(*runs) : LatestRuns{};
  // Equal size plus a match for each expected node means that no node gained a first run since the
  // snapshot. Reserving leaves runs alone, so the recorded statuses, including waiting, must still
  // hold.
  if (latest.size() != expected.nodes.size()) return Fail(kReexecutionSnapshotStale);
  for (const auto& node : expected.nodes) {
    const auto it = latest.find(node.node_id);
    const ReexecutionApprovalNode held = it == latest.end() ? ReexecutionApprovalNode{} : NodeOf(it->second);
    if (!(held == node)) return Fail(kReexecutionSnapshotStale);
  }

  // The map is ordered by key, so starting at the enterprise's prefix and stopping at the first
  // other key visits just that enterprise's interactions.
  const std::string prefix = RuntimeKey(id.enterprise_code, "");
  for (auto it = interactions_.lower_bound(prefix);
       it != interactions_.end() && it->first.starts_with(prefix); ++it) {
    // A reservation leaves no pending interaction in the instance, so one found here was created
    // later, and reopening would put a second request next to it.
    if (it->second.instance_id == stored->instance_id && it->second.status == kInteractionPending) {
      return Fail(kReexecutionScopeConflict);
    }
  }
  // Finds the interaction a snapshot entry refers to and returns null unless it is still
  // superseded with the same instance, node and revision. Reserving changes the status alone, so
  // the revision from the snapshot is still the right one to compare.
  auto superseded_ref = [&](const ReexecutionApprovalInteraction& ref) -> Interaction* {
    auto it = interactions_.find(RuntimeKey(id.enterprise_code, ref.interaction_id));
    if (it == interactions_.end() || it->second.instance_id != stored->instance_id ||
        it->second.node_id != ref.node_id || it->second.core_interaction_revision != ref.revision ||
        it->second.status != kInteractionSuperseded) {
      return nullptr;
    }
    return &it->second;
  };
  for (const auto& ref : expected.interactions) {
    if (!superseded_ref(ref)) return Fail(kReexecutionSnapshotStale);
  }
  for (const auto& ref : expected.completed_interactions) {
    const Interaction* in = superseded_ref(ref);
    if (!in) return Fail(kReexecutionSnapshotStale);
    // The actor is checked again because the answer is about to count as completed once more.
    if (!ActorBound(id, *in)) return Fail(kReexecutionActorMismatch);
  }

  const base::Timestamp now = Now();
  InstanceRecord updated = *stored;
  updated.control_context = *control ? std::move(**control) : json::Object{};
  updated.updated_at = now;
  if (auto st = ValidateInstanceSnapshot(&updated, video_); !st) return st;

  // The reopened approvals: a new pending interaction and a new waiting run per checkpoint.
  std::vector<NodeRun> new_runs = runs ? *runs : std::vector<NodeRun>{};
  // Runs and interactions are prepared in local lists, so a failure to create an id or encode a
  // checkpoint returns with the store unchanged.
  std::vector<std::pair<std::string, Interaction>> reopened;
  for (const auto& ref : expected.interactions) {
    Interaction copy = *superseded_ref(ref);
    auto interaction_id = NewID(kInteractionIDPrefix);
    auto run_id = NewID(kNodeRunIDPrefix);
    if (!interaction_id) return Fail(interaction_id.error());
    if (!run_id) return Fail(run_id.error());
    copy.interaction_id = std::move(*interaction_id);
    // The reopened request starts its own history: revision 1, pending, with the old answer, actor
    // and completion time cleared. Revision 1 also meets the snapshot's minimum, so the approval
    // can serve as a checkpoint again.
    copy.core_interaction_revision = 1;
    copy.status = std::string(kInteractionPending);
    copy.response = json::Object{};
    copy.actor_id.clear();
    copy.completed_at.reset();
    copy.created_at = now;
    const auto last = latest.find(ref.node_id);
    NodeRun run;
    run.node_run_id = std::move(*run_id);
    run.instance_id = stored->instance_id;
    run.node_id = ref.node_id;
    // Continues the node's numbering: after attempt 2 the new run is attempt 3, and a node without
    // a run would start at 1. The higher attempt is what makes this the node's current run.
    run.attempt = (last == latest.end() ? 0 : last->second.attempt) + 1;
    run.status = std::string(kNodeRunWaiting);
    if (last != latest.end()) run.input = last->second.input;
    // The snapshot looks for this link between a waiting run and its interaction; without it the
    // reopened approval would be refused as a scope conflict.
    run.output.Set("interaction_id", copy.interaction_id);
    new_runs.push_back(std::move(run));
    reopened.emplace_back(RuntimeKey(id.enterprise_code, copy.interaction_id), std::move(copy));
  }

  const std::vector<Event>* events = events_.Find(journal);
  json::Array checkpoints;
  for (const auto& ref : expected.interactions) {
    // The event records the withdrawn interactions by their old ids, so the journal shows what the
    // new requests replace.
    auto value = json::ToValue(ref);
    if (!value) return Fail(value.error());
    checkpoints.push_back(std::move(*value));
  }
  auto new_event = NewJournalEvent(events);
  if (!new_event) return Fail(new_event.error());
  Event& event = *new_event;
  event.instance_id = stored->instance_id;
  event.node_id = expected.source_node_id;
  event.type = std::string(kReexecutionReopenedEvent);
  event.status = std::string(kInstanceWaitingApproval);
  event.payload.Set("superseded_interactions", std::move(checkpoints));
  event.payload.Set("reason", std::string(kReexecutionReopenReason));
  event.created_at = now;
  // The journal is copied and extended, then replaced as a whole together with the runs and the
  // instance, so the three change in one step.
  std::vector<Event> new_events = events ? *events : std::vector<Event>{};
  new_events.push_back(std::move(event));

  // Everything is checked; from here on the store changes.
  std::vector<std::pair<std::string, Interaction>> restored;
  for (const auto& ref : expected.completed_interactions) {
    Interaction* in = superseded_ref(ref);
    // Keeps the superseded form for the undo. The response and actor were never cleared by the
    // reservation, so setting the status is enough to restore the answer.
    restored.emplace_back(RuntimeKey(id.enterprise_code, ref.interaction_id), *in);
    in->status = std::string(kInteractionCompleted);
  }
  for (const auto& [k, in] : reopened) interactions_[k] = in;
  const std::string key = RuntimeKey(id.enterprise_code, stored->instance_id);
  if (auto st = ReplaceInstanceAndJournalsLocked(key, std::move(updated), journal, std::move(new_runs),
                                                 std::move(new_events), hold);
      !st) {
    // Undoes the interaction changes made directly by this method: new requests are erased, and
    // restored answers become superseded again. The reservation then stands as before, and the
    // caller can try again.
    for (const auto& [k, in] : reopened) interactions_.erase(k);
    for (auto& [k, previous] : restored) interactions_[k] = std::move(previous);
    return st;
  }
  return {};
}

}  // namespace workflow::runtimev1
