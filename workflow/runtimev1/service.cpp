/*
 * Keeps workflow runs in memory, with their event and node-run journals, artifacts and
 * interactions, all guarded by the reader/writer lock mu_. Calls made for a user validate the
 * identity and find the instance through its owner, so another user's instance looks the same as a
 * missing one. Changes to an instance are checked against the snapshot rules, and a refused change
 * leaves the stored record as it was. Journal and artifact calls go through CheckInstance first,
 * which remembers its last pass, and then take the lock themselves. Methods ending in Locked, and
 * FindOwned, expect the caller to hold mu_ already. Completing an interaction can also write the
 * state to a file before the lock is released.
 */
#include "workflow/runtimev1/service.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "workflow/application_input.h"
#include "workflow/runtimev1/snapshot_check.h"
#include "workflow/schema.h"

namespace workflow::runtimev1 {

namespace {

using base::Fail;

// Looks only at its two arguments and needs no lock; AttachInteractionControl compares the
// interaction with the stored one afterwards. The control must name the interaction's own node, a
// published contract and a pause token, and both attempt numbers count from 1, so a source_attempt
// of 0 is refused.
bool ControlRequestValid(const Interaction& in, const InteractionControl& c) {
  return !in.interaction_id.empty() && !in.instance_id.empty() && !in.node_id.empty() &&
         in.node_id == c.source_node_id && c.source_attempt >= 1 && !c.source_invocation_id.empty() &&
         !c.contract_identity.contract_id.empty() && !c.contract_identity.revision_or_version.empty() &&
         c.contract_identity.lifecycle_state == "published" &&
         !c.remote_pause_ref.harness_pause_token.empty() && c.remote_pause_ref.paused_attempt_revision >= 1;
}

// The manifest must keep its id, enterprise, owner and application, while its revision must grow.
// Gaps are allowed: 3 to 5 passes, 3 to 3 does not. Each breach gives the same error, so a caller
// can't tell which rule failed.
base::Status CheckManifestTransition(const VideoProductionManifest& current,
                                     const VideoProductionManifest& next) {
  if (next.manifest_id != current.manifest_id || next.enterprise_code != current.enterprise_code ||
      next.owner_user_id != current.owner_user_id || next.application_id != current.application_id ||
      next.revision <= current.revision || next.status != "approved" ||
      base::IsBlank(next.change_summary.change_request_id)) {
    return Fail(kManifestRevisionTransitionInvalid);
  }
  return {};
}

// The fields a status update writes. Swapped with a record's, they hold its old values.
struct UpdatedFields {
  std::string status;
  std::optional<base::json::Object> output;
  std::optional<ExecutionError> error;
  base::Timestamp updated_at;
  std::optional<base::Timestamp> finished_at;

  // The swap is its own inverse: the first call applies the new values and a second one puts the
  // old ones back, without copying the rest of the record.
  void SwapWith(InstanceRecord& r) {
    std::swap(status, r.status);
    std::swap(output, r.output);
    std::swap(error, r.error);
    std::swap(updated_at, r.updated_at);
    std::swap(finished_at, r.finished_at);
  }
};

}  // namespace

Service::Service(const base::Clock& clock, const ProductionVideoContracts& video,
                 const DefinitionVideoServices& definition_video)
    : clock_(clock), video_(video), definition_video_(definition_video) {}

base::Timestamp Service::Now() const { return clock_.Now().UTC(); }

// The caller holds mu_, shared or exclusive, and may use the pointer only while it does. A missing
// record, another owner's record and a pending one all give nullptr, so callers can't reveal that
// an instance exists to somebody who doesn't own it.
const InstanceRecord* Service::FindOwned(const Identity& id, std::string_view instance_id) const {
  auto it = instances_.map().find(RuntimeKey(id.enterprise_code, instance_id));
  if (it == instances_.map().end() || it->second.owner_user_id != id.user_id || PendingLocked(it->first)) {
    return nullptr;
  }
  return &it->second;
}

// Works out how much room a journal should reserve. With 10 nodes and 2 entries per node, an empty
// journal gets 20 places and one holding 20 gets 40. The doubling keeps a journal that outgrows
// the estimate from being moved at each append. An instance that isn't found counts as having no
// nodes.
size_t Service::JournalRoomLocked(const Identity& id, std::string_view instance_id, size_t size,
                                  size_t per_node) const {
  const InstanceRecord* stored = FindOwned(id, instance_id);
  const size_t nodes = stored && stored->definition.nodes ? stored->definition.nodes->size() : 0;
  return std::max(2 * size, per_node * nodes);
}

// New records get the full validation, definition included, which the update paths can skip. It
// runs before the lock is taken, so a large definition doesn't hold up readers.
base::Status Service::InsertInstance(const InstanceRecord& record) {
  if (auto st = ValidateInstanceSnapshot(&record, video_); !st) return st;
  std::unique_lock lock(mu_);
  instances_.Mutable(RuntimeKey(record.enterprise_code, record.instance_id)) = record;
  // Kept as the highest id seen: inserting id 4 after id 7 leaves it at 7.
  last_instance_record_id_ = std::max(last_instance_record_id_, record.id);
  return {};
}

// Counts the records of all enterprises and users, pending ones included.
size_t Service::InstanceCount() const {
  std::shared_lock lock(mu_);
  return instances_.map().size();
}

// One pass is remembered for the whole service, tied to the value of changes() at the time of the
// check. A different count, instance, user or enterprise makes it useless, and CheckInstance then
// does the full work again.
bool Service::PassedCheckLocked(const Identity& id, std::string_view instance_id) const {
  return passed_ && passed_->changes == instances_.changes() && passed_->instance_id == instance_id &&
         passed_->user_id == id.user_id && passed_->enterprise_code == id.enterprise_code;
}

// Takes mu_ itself and has released it on return, so it must not be called with the lock held. The
// fast path can skip ValidateIdentity because a pass is stored only after the same user and
// enterprise were validated.
base::Status Service::CheckInstance(const Identity& id, std::string_view instance_id) const {
  {
    std::shared_lock lock(mu_);
    if (PassedCheckLocked(id, instance_id)) return {};
  }
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  std::shared_lock lock(mu_);
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (auto st = ValidateStoredInstanceSnapshot(stored, video_); !st) return st;
  // The result for such a record also depends on video_, and changes() counts changes to instances
  // only. It is therefore checked afresh on each call rather than remembered.
  if (SnapshotCheckUsesVideoContracts(*stored)) return {};
  // The pass is recorded under the exclusive lock, so the readers' fast path above reads it
  // under their shared one; it is kept only when no instance changed in between.
  const uint64_t checked_at = instances_.changes();
  // A shared lock can't be turned into an exclusive one; asking for the second while still holding
  // the first would block this thread on itself. Another writer may get in between, which is why
  // the count is compared again below.
  lock.unlock();
  std::unique_lock write(mu_);
  if (instances_.changes() == checked_at) {
    passed_ = PassedCheck{.enterprise_code = id.enterprise_code,
                          .user_id = id.user_id,
                          .instance_id = std::string(instance_id),
                          .changes = checked_at};
  }
  return {};
}

// Returns a copy, made under the lock. The update methods below change that copy and hand it to
// StoreChecked.
base::Result<InstanceRecord> Service::GetInstance(const Identity& id, std::string_view instance_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (auto st = ValidateStoredInstanceSnapshot(stored, video_); !st) return Fail(st.error());
  return *stored;
}

base::Result<std::vector<InstanceRecord>> Service::ListInstances(const Identity& id, int limit) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  // A limit out of range becomes the default rather than the nearest bound: kMaxInstanceLimit + 1
  // gives the default page, not the largest one.
  if (limit < 1 || limit > kMaxInstanceLimit) limit = kDefaultInstanceLimit;
  // Sorted by reference and only the page copied: the order of SortInstances (latest start
  // first, equal starts in key order) without moving whole records about.
  std::vector<const InstanceRecord*> order;
  std::vector<InstanceRecord> out;
  std::shared_lock lock(mu_);
  for (const auto& [key, r] : instances_.map()) {
    if (r.enterprise_code != id.enterprise_code || r.owner_user_id != id.user_id || PendingLocked(key))
      continue;
    // One record that fails its check fails the whole listing, even if it would have fallen beyond
    // the page.
    if (auto st = ValidateStoredInstanceSnapshot(&r, video_); !st) return Fail(st.error());
    order.push_back(&r);
  }
  // The map is walked in key order and the sort is stable, which is what keeps equal start times
  // in key order.
  std::stable_sort(order.begin(), order.end(), [](const InstanceRecord* a, const InstanceRecord* b) {
    return a->started_at.After(b->started_at);
  });
  if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));
  out.reserve(order.size());
  // The pointers lead into the map, so the lock has to be held until the last record of the page
  // is copied.
  for (const InstanceRecord* r : order) out.push_back(*r);
  return out;
}

// Takes mu_ itself, after validating, so the caller must not hold it. The record is filed under
// the key made from its own enterprise and instance id.
base::Result<InstanceRecord> Service::StoreChecked(InstanceRecord copy, bool same_definition) {
  // A change that would fail the check is refused now, not found at the next read. A copy
  // of a stored record with its definition untouched needs no new definition validation.
  auto st = same_definition ? ValidateStoredInstanceSnapshot(&copy, video_)
                            : ValidateInstanceSnapshot(&copy, video_);
  if (!st) return Fail(st.error());
  std::unique_lock lock(mu_);
  instances_.Mutable(RuntimeKey(copy.enterprise_code, copy.instance_id)) = copy;
  return copy;
}

// Replaces status, output and error together: passing nullopt clears the stored output or error
// rather than keeping it. It doesn't look at the current status, unlike the Unless variants.
base::Result<InstanceRecord> Service::UpdateInstance(const Identity& id, std::string_view instance_id,
                                                     std::string status,
                                                     std::optional<base::json::Object> output,
                                                     std::optional<ExecutionError> error) {
  auto copy = GetInstance(id, instance_id);
  if (!copy) return copy;
  const base::Timestamp now = Now();
  copy->status = std::move(status);
  copy->output = std::move(output);
  copy->error = std::move(error);
  copy->updated_at = now;
  // Follows the new status in both directions: a terminal one stamps the finish time, and any
  // other clears a time left from an earlier finish.
  copy->finished_at = IsTerminalInstanceStatus(copy->status) ? std::optional(now) : std::nullopt;
  return StoreChecked(std::move(*copy), /*same_definition=*/true);
}

// A stored status listed in `keep` is not an error: the record comes back unchanged, so the caller
// must read its status to learn whether the update took place. The copy is made while the lock is
// still held.
base::Result<InstanceRecord> Service::UpdateInstanceUnless(const Identity& id, std::string_view instance_id,
                                                           std::string status,
                                                           std::optional<base::json::Object> output,
                                                           std::optional<ExecutionError> error,
                                                           const std::vector<std::string_view>& keep) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  const base::Timestamp now = Now();
  std::unique_lock lock(mu_);
  return UpdateInstanceUnlessLocked(id, instance_id, std::move(status), std::move(output), std::move(error),
                                    keep, now)
      .transform([](const InstanceRecord* stored) { return *stored; });
}

// Same update as UpdateInstanceUnless, but only the status string is copied out, which spares
// copying a record with its whole definition.
base::Result<std::string> Service::UpdateInstanceStatusUnless(const Identity& id,
                                                              std::string_view instance_id,
                                                              std::string status,
                                                              std::optional<base::json::Object> output,
                                                              std::optional<ExecutionError> error,
                                                              const std::vector<std::string_view>& keep) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  const base::Timestamp now = Now();
  std::unique_lock lock(mu_);
  return UpdateInstanceUnlessLocked(id, instance_id, std::move(status), std::move(output), std::move(error),
                                    keep, now)
      .transform([](const InstanceRecord* stored) { return stored->status; });
}

// The caller holds mu_ exclusively and has validated the identity. The returned pointer leads into
// the map and must be copied from before the lock is released.
base::Result<const InstanceRecord*> Service::UpdateInstanceUnlessLocked(
    const Identity& id, std::string_view instance_id, std::string status,
    std::optional<base::json::Object> output, std::optional<ExecutionError> error,
    const std::vector<std::string_view>& keep, const base::Timestamp& now) {
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (auto st = ValidateStoredInstanceSnapshot(stored, video_); !st) return Fail(st.error());
  // If `keep` holds "canceled" and the run is already canceled, a late "succeeded" leaves status,
  // output and timestamps alone.
  if (std::find(keep.begin(), keep.end(), stored->status) != keep.end()) return stored;
  // Worked out before `status` is moved into the fields below; the initialisers run in order, so
  // finished_at would otherwise be decided from a moved-from string.
  const bool terminal = IsTerminalInstanceStatus(status);
  UpdatedFields fields{.status = std::move(status),
                       .output = std::move(output),
                       .error = std::move(error),
                       .updated_at = now,
                       .finished_at = terminal ? std::optional(now) : std::nullopt};
  const std::string key = RuntimeKey(stored->enterprise_code, stored->instance_id);
  if (key != RuntimeKey(id.enterprise_code, instance_id)) {
    // Filed under another key than its own fields give: the changed copy goes under its own.
    InstanceRecord copy = *stored;
    fields.SwapWith(copy);
    if (auto st = ValidateStoredInstanceSnapshot(&copy, video_); !st) return Fail(st.error());
    InstanceRecord& filed = instances_.Mutable(key);
    filed = std::move(copy);
    return &filed;
  }
  // Changed where it is stored (a run's record holds its whole definition), and put back
  // as it was when the check refuses the change.
  InstanceRecord& record = instances_.Mutable(key);
  // From here `fields` holds the old values, ready to be swapped back. The exclusive lock keeps
  // readers from seeing a change that is then refused.
  fields.SwapWith(record);
  if (auto st = ValidateStoredInstanceSnapshot(&record, video_); !st) {
    fields.SwapWith(record);
    return Fail(st.error());
  }
  return &record;
}

// Changes the status and appends the matching event under one lock, so no reader sees one without
// the other. The refusals all come before the first write. The stored output is kept, unlike in
// UpdateInstance, but the error is cleared.
base::Result<InstanceRecord> Service::ChangeInstanceStatus(const Identity& id, std::string_view instance_id,
                                                           StatusChange change) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  // Obtained before the lock and before any change, so a failure to make an id leaves the instance
  // and its journal untouched.
  auto event_id = NewIDIfEmpty(change.event.event_id, kEventIDPrefix);
  if (!event_id) return Fail(event_id.error());
  const base::Timestamp now = Now();
  std::unique_lock lock(mu_);
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  if (auto st = ValidateStoredInstanceSnapshot(stored, video_); !st) return Fail(st.error());
  // Tested under the exclusive lock, so the status can't change between the test and the write.
  // Without a predicate the change is refused. The predicate must not call a method that takes
  // mu_, as this thread already holds it.
  if (!change.allowed || !change.allowed(stored->status)) return Fail(change.refused);
  InstanceRecord copy = *stored;
  copy.status = change.status;
  copy.error.reset();
  copy.updated_at = now;
  copy.finished_at = IsTerminalInstanceStatus(copy.status) ? std::optional(now) : std::nullopt;
  if (auto st = ValidateStoredInstanceSnapshot(&copy, video_); !st) return Fail(st.error());
  Event& event = change.event;
  event.event_id = std::move(*event_id);
  event.instance_id = copy.instance_id;
  event.status = change.status;
  if (event.created_at.IsZero()) event.created_at = now;
  auto& list = events_.Mutable(JournalKey(id.enterprise_code, copy.instance_id));
  // Sequences run from 1 without gaps: a journal of three events gives the next one 4. Events and
  // RollBackInstance rely on position and sequence matching.
  event.sequence = static_cast<int64_t>(list.size()) + 1;
  list.push_back(std::move(event));
  instances_.Mutable(RuntimeKey(copy.enterprise_code, copy.instance_id)) = copy;
  // Runs after both writes but still under mu_, so the callback sees them done before any other
  // thread does, and it must not call back into a method that locks.
  if (change.committed) change.committed();
  return copy;
}

base::Result<InstanceRecord> Service::UpdateInstanceInput(const Identity& id, std::string_view instance_id,
                                                          base::json::Object input) {
  auto copy = GetInstance(id, instance_id);
  if (!copy) return copy;
  // Encoded only to see whether it can be; the bytes are thrown away. Input that can't be encoded
  // is refused here rather than when the state is next written out.
  if (auto bytes = base::json::Encode(input); !bytes) return Fail(bytes.error());
  copy->input = std::move(input);
  copy->updated_at = Now();
  return StoreChecked(std::move(*copy), /*same_definition=*/true);
}

// Replaces the whole interventions object; nothing is merged with the stored one, so the caller
// passes the entries it wants to keep as well.
base::Result<InstanceRecord> Service::UpdateNodeInputInterventions(const Identity& id,
                                                                   std::string_view instance_id,
                                                                   base::json::Object interventions) {
  auto copy = GetInstance(id, instance_id);
  if (!copy) return copy;
  if (auto bytes = base::json::Encode(interventions); !bytes) return Fail(bytes.error());
  copy->node_input_interventions = std::move(interventions);
  copy->updated_at = Now();
  return StoreChecked(std::move(*copy), /*same_definition=*/true);
}

// Stores the input only if the record still carries the updated_at the caller last read. Lookup,
// comparison and write share one exclusive lock, so of two callers with the same expected time
// only the first succeeds and the other gets kErrInstanceConflict.
base::Result<InstanceRecord> Service::CompareAndSwapInstanceInput(
    const Identity& id, std::string_view instance_id, base::json::Object input,
    const base::Timestamp& expected_updated_at) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (auto bytes = base::json::Encode(input); !bytes) return Fail(bytes.error());
  // Padding round the instance id is removed before the lookup, which the other instance methods
  // here don't do.
  const std::string trimmed = base::TrimSpace(instance_id);
  const base::Timestamp now = Now();
  // Cut down to whole milliseconds: 123456789 ns becomes 123000000 ns.
  const base::Timestamp truncated =
      base::Timestamp::FromUnix(now.UnixSeconds(), now.Nanos() / 1000000 * 1000000);
  // The new stamp must be later than the expected one, or a second caller still holding the old
  // time would pass the comparison. If the expected time ends in .123 and the clock reads .1239,
  // the cut gives .123 again, so .124 is stored. The same step covers a clock that went backwards.
  const base::Timestamp next_updated = truncated.After(expected_updated_at)
                                           ? truncated
                                           : expected_updated_at.Add(std::chrono::milliseconds(1)).UTC();
  std::unique_lock lock(mu_);
  auto it = instances_.map().find(RuntimeKey(id.enterprise_code, trimmed));
  if (it == instances_.map().end() || it->second.owner_user_id != id.user_id || PendingLocked(it->first)) {
    return Fail(kErrNotFound);
  }
  if (!it->second.updated_at.SameInstant(expected_updated_at)) return Fail(kErrInstanceConflict);
  InstanceRecord copy = it->second;
  copy.input = std::move(input);
  copy.updated_at = next_updated;
  if (auto st = ValidateStoredInstanceSnapshot(&copy, video_); !st) return Fail(st.error());
  instances_.Mutable(std::string(it->first)) = copy;
  return copy;
}

// Moves a run to a newer manifest. The new context is validated by itself first, then compared
// with the stored one: the revision the caller expects, the manifest transition and last the
// binding.
base::Result<InstanceRecord> Service::AdvanceProductionContext(const Identity& id,
                                                               std::string_view instance_id,
                                                               int64_t expected_manifest_revision,
                                                               ProductionRunContext next) {
  if (auto st = ValidateProductionRunContext(next, video_); !st) return Fail(st.error());
  auto copy = GetInstance(id, instance_id);
  if (!copy) return copy;
  if (!copy->production_context) return Fail(kProductionRunContextRequired);
  // Refers into `copy`, so it must not be used once the new context has been moved in below.
  const ProductionRunContext& current = *copy->production_context;
  if (expected_manifest_revision != current.manifest.revision) {
    return Fail(kManifestRevisionStale);
  }
  if (auto st = CheckManifestTransition(current.manifest, next.manifest); !st) return Fail(st.error());
  // Built from the current binding with only the manifest's revision and hash replaced. Going from
  // revision 4 to 5 may change those two and nothing else; a difference in another compared field
  // makes the context refused.
  ProductionRunBinding expected = current.binding;
  expected.manifest_revision = next.manifest.revision;
  expected.manifest_content_hash = next.manifest.content_hash;
  if (!EqualProductionRunBinding(expected, next.binding)) return Fail(kBindingRevisionTransitionInvalid);
  if (auto bytes = base::json::Encode(next); !bytes) return Fail(bytes.error());
  copy->production_context = std::move(next);
  copy->updated_at = Now();
  return StoreChecked(std::move(*copy), /*same_definition=*/true);
}

// For callers that need the id, time and sequence filled in; RecordEvent does the same without
// making the copy.
base::Result<Event> Service::AppendEvent(const Identity& id, Event event) {
  Event stored;
  if (auto st = AppendEventCopy(id, event, &stored); !st) return Fail(st.error());
  return stored;
}

base::Status Service::RecordEvent(const Identity& id, Event event) {
  return AppendEventCopy(id, event, nullptr);
}

// Takes the event by reference and moves it into the journal, so the caller's object is used up on
// success. `copy` may be null.
base::Status Service::AppendEventCopy(const Identity& id, Event& event, Event* copy) {
  if (auto st = CheckInstance(id, event.instance_id); !st) return st;
  auto event_id = NewIDIfEmpty(event.event_id, kEventIDPrefix);
  if (!event_id) return Fail(event_id.error());
  event.event_id = std::move(*event_id);
  if (event.created_at.IsZero()) event.created_at = Now();
  std::unique_lock lock(mu_);
  auto& list = events_.Mutable(JournalKey(id.enterprise_code, event.instance_id));
  // Assigned under the exclusive lock, so the order of events is the order of appending.
  // created_at was set before the lock, or by the caller, and need not follow it.
  event.sequence = static_cast<int64_t>(list.size()) + 1;
  // A node's run appends two events ("node.running" and its outcome).
  if (list.size() == list.capacity()) list.reserve(JournalRoomLocked(id, event.instance_id, list.size(), 2));
  list.push_back(std::move(event));
  // Copied while the lock still holds the journal in place.
  if (copy != nullptr) *copy = list.back();
  return {};
}

// `after` is the last sequence the caller has seen and is left out of the answer. Of five events,
// after = 2 with limit = 2 gives 3 and 4, and the next call passes 4.
base::Result<std::vector<Event>> Service::Events(const Identity& id, std::string_view instance_id,
                                                 int64_t after, int limit) const {
  if (auto st = CheckInstance(id, instance_id); !st) return Fail(st.error());
  if (limit < 1 || limit > kMaxEventLimit) limit = kDefaultEventLimit;
  std::vector<Event> out;
  std::shared_lock lock(mu_);
  auto it = events_.map().find(JournalKey(id.enterprise_code, instance_id));
  // An instance without a journal has no events yet, which is an empty answer and not an error.
  if (it == events_.map().end()) return out;
  for (const Event& e : it->second) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    if (e.sequence > after) out.push_back(e);
  }
  return out;
}

// Fills in what the journal needs before a run is saved: a blank id gets a new one, and an attempt
// of 0 or less becomes 1. Calls CheckInstance, so it must run before the caller takes mu_.
base::Status Service::PrepareNodeRun(const Identity& id, NodeRun& run) const {
  if (auto st = CheckInstance(id, run.instance_id); !st) return st;
  if (base::IsBlank(run.node_run_id)) {
    auto run_id = NewID(kNodeRunIDPrefix);
    if (!run_id) return Fail(run_id.error());
    run.node_run_id = std::move(*run_id);
  }
  if (run.attempt < 1) run.attempt = 1;
  return {};
}

base::Result<NodeRun> Service::SaveNodeRun(const Identity& id, NodeRun run) {
  if (auto st = PrepareNodeRun(id, run); !st) return Fail(st.error());
  const std::string key = JournalKey(id.enterprise_code, run.instance_id);
  std::unique_lock lock(mu_);
  // The journal takes its run by rvalue, so a copy goes in and the completed run stays here to be
  // returned. RecordNodeRun saves that copy.
  node_runs_.Save(key, NodeRun(run), NodeRunRoomLocked(id, key, run.instance_id));
  return run;
}

base::Status Service::RecordNodeRun(const Identity& id, NodeRun run) {
  if (auto st = PrepareNodeRun(id, run); !st) return st;
  const std::string key = JournalKey(id.enterprise_code, run.instance_id);
  std::unique_lock lock(mu_);
  const size_t room = NodeRunRoomLocked(id, key, run.instance_id);
  node_runs_.Save(key, std::move(run), room);
  return {};
}

size_t Service::NodeRunRoomLocked(const Identity& id, const std::string& key,
                                  std::string_view instance_id) const {
  // A run of the graph saves about one run per node; 0 (no hint) while there is room.
  const std::vector<NodeRun>* list = node_runs_.Find(key);
  const size_t size = list ? list->size() : 0;
  if (list && size < list->capacity()) return 0;
  // A full list of 8 in a graph of 12 nodes gives max(16, 12) = 16 places.
  return JournalRoomLocked(id, instance_id, size, 1);
}

// Stores one run per pair of node and attempt: saving the pair again replaces the run where it
// stands, and a new pair goes to the end. Beside the list it keeps each place's last revision, an
// index from pair to place and a log of saves. RefreshNodeRunView uses these to read only what
// changed. The caller holds mu_ exclusively.
void NodeRunJournals::Save(const std::string& key, NodeRun&& run, size_t room) {
  std::vector<NodeRun>& list = Base::Mutable(key);
  auto [it, fresh] = stamps_.try_emplace(key);
  Stamps& stamps = it->second;
  // No stamps yet for this journal, so they are built from the runs already in it. The new
  // generation tells views holding an older one to read everything again.
  if (fresh) {
    stamps.generation = ++revision_;
    stamps.revision.assign(list.size(), stamps.generation);
    // try_emplace keeps the first place when a pair occurs twice, so later saves of that pair go
    // to the first one.
    for (size_t i = 0; i < list.size(); ++i)
      stamps.position.try_emplace({list[i].node_id, list[i].attempt}, i);
  }
  // One counter serves all journals and only grows, so a later save has a higher number whichever
  // journal it went to.
  const uint64_t revision = ++revision_;
  // The size is read before the push, so it is the index the new run will get.
  auto [same, added] = stamps.position.try_emplace({run.node_id, run.attempt}, list.size());
  if (added) {
    // A room of 0 means no hint and leaves growth to the vector.
    if (room > list.capacity()) list.reserve(room);
    list.push_back(std::move(run));
    stamps.revision.push_back(revision);
  } else {
    list[same->second] = std::move(run);
    stamps.revision[same->second] = revision;
  }
  // Stale entries are dropped once they are as many as the places: the log stays within
  // twice the journal.
  if (stamps.saves.size() >= 2 * list.size() + 16) {
    std::erase_if(stamps.saves, [&](const auto& e) { return stamps.revision[e.second] != e.first; });
  }
  // Appended with rising revisions, so the log stays sorted. The binary search in
  // RefreshNodeRunView depends on that.
  stamps.saves.emplace_back(revision, same->second);
}

// Brings the caller's view of the latest run per node up to date, reading only the places saved
// since its last refresh where it can. Node ids are added to changed_, which isn't cleared here
// and may hold the same id more than once. If the check fails the view is left as it was.
base::Status Service::RefreshNodeRunView(const Identity& id, std::string_view instance_id,
                                         NodeRunView& view) const {
  if (auto st = CheckInstance(id, instance_id); !st) return st;
  std::string key = JournalKey(id.enterprise_code, instance_id);
  std::shared_lock lock(mu_);
  static const std::vector<NodeRun> kNoRuns;
  auto it = node_runs_.map().find(key);
  const std::vector<NodeRun>& list = it == node_runs_.map().end() ? kNoRuns : it->second;
  const NodeRunJournals::Stamps* stamps = node_runs_.StampsOf(key);
  // Stamps that don't cover the list place for place can't be used to index it, so they are
  // ignored and the whole list is read.
  if (stamps != nullptr && stamps->revision.size() != list.size()) stamps = nullptr;
  // Of the runs of one node: the highest attempt, of equal attempts the first in the list.
  auto take = [&](size_t i) {
    const NodeRun& run = list[i];
    auto [pos, added] = view.position_.try_emplace(run.node_id, std::pair(i, run.attempt));
    if (!added) {
      const auto [place, attempt] = pos->second;
      if (run.attempt < attempt || (run.attempt == attempt && i > place)) return;
      pos->second = {i, run.attempt};
    }
    view.latest_.insert_or_assign(run.node_id, run);
    view.changed_.push_back(run.node_id);
  };
  // The short way is open only if the view last read this same journal in this same generation;
  // otherwise its places and seen_ say nothing about the current list.
  if (stamps != nullptr && view.generation_ == stamps->generation && view.journal_ == key) {
    // The places saved after the view's last read, each once, in journal order.
    const auto& saves = stamps->saves;
    // Takes the entries strictly after seen_. With the log (11, place 0), (12, place 1), (13,
    // place 0) and seen_ = 10, entry 11 is skipped because place 0 was last saved at 13. That
    // leaves places 1 and 0, which the sort turns into 0, 1.
    auto from = std::ranges::upper_bound(saves, view.seen_, {}, &std::pair<uint64_t, size_t>::first);
    std::vector<size_t> places;
    for (; from != saves.end(); ++from) {
      if (stamps->revision[from->second] == from->first) places.push_back(from->second);
    }
    std::ranges::sort(places);
    for (size_t i : places) take(i);
  } else {
    // The nodes known so far are reported before the view is emptied, so a node whose runs are
    // gone, for instance after a rollback, still shows up as changed.
    for (const auto& [node_id, run] : view.latest_) view.changed_.push_back(node_id);
    view.latest_.clear();
    view.position_.clear();
    for (size_t i = 0; i < list.size(); ++i) take(i);
    view.journal_ = std::move(key);
  }
  // Generations come from ++revision_ and so start at 1; storing 0 sends the next refresh that
  // finds stamps through the full read.
  view.generation_ = stamps != nullptr ? stamps->generation : 0;
  // Read under the same shared lock as the list, so no save can fall between the two and be missed
  // by the next refresh.
  view.seen_ = node_runs_.revision();
  return {};
}

// Returns all the runs ordered by node id and then by attempt, whatever order they were saved in:
// "a" 1, "a" 2, "b" 1. The lock is held until the copying ends, as the sorted pointers lead into
// the journal.
base::Result<std::vector<NodeRun>> Service::NodeRuns(const Identity& id, std::string_view instance_id) const {
  if (auto st = CheckInstance(id, instance_id); !st) return Fail(st.error());
  std::vector<NodeRun> out;
  std::shared_lock lock(mu_);
  auto it = node_runs_.map().find(JournalKey(id.enterprise_code, instance_id));
  if (it == node_runs_.map().end()) return out;
  // Sorted by reference, then copied once: the coordinator reads every run twice a round.
  std::vector<const NodeRun*> order;
  order.reserve(it->second.size());
  for (const NodeRun& r : it->second) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const NodeRun* a, const NodeRun* b) {
    return a->node_id != b->node_id ? a->node_id < b->node_id : a->attempt < b->attempt;
  });
  out.reserve(order.size());
  for (const NodeRun* r : order) out.push_back(*r);
  return out;
}

// Captures what RollBackInstance puts back: the record, a full copy of its node runs and the
// number of its events. Runs can be replaced in place and so have to be copied; events are only
// appended, so a count is enough. Artifacts and interactions are not included.
base::Result<InstanceSavepoint> Service::SavepointInstance(const Identity& id,
                                                           std::string_view instance_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  const InstanceRecord* stored = FindOwned(id, instance_id);
  if (!stored) return Fail(kErrNotFound);
  InstanceSavepoint out{.instance = *stored};
  const std::string journal = JournalKey(id.enterprise_code, instance_id);
  if (auto it = node_runs_.map().find(journal); it != node_runs_.map().end()) out.node_runs = it->second;
  if (auto it = events_.map().find(journal); it != events_.map().end()) out.event_count = it->second.size();
  return out;
}

base::Status Service::RollBackInstance(const Identity& id, const InstanceSavepoint& savepoint) {
  const std::string& instance_id = savepoint.instance.instance_id;
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  std::unique_lock lock(mu_);
  // The instance must still be there and belong to the caller, and the savepoint itself must carry
  // the same enterprise and owner. Nothing is written before this test passes.
  if (!FindOwned(id, instance_id) || savepoint.instance.enterprise_code != id.enterprise_code ||
      savepoint.instance.owner_user_id != id.user_id) {
    return Fail(kErrNotFound);
  }
  const std::string journal = JournalKey(id.enterprise_code, instance_id);
  instances_.Mutable(RuntimeKey(id.enterprise_code, instance_id)) = savepoint.instance;
  // An instance saved without runs gets no journal at all, rather than an empty one.
  if (savepoint.node_runs.empty()) {
    node_runs_.Erase(journal);
  } else {
    node_runs_.Mutable(journal) = savepoint.node_runs;
  }
  // Events are only cut back, never added: with 7 at the savepoint and 10 now, the last 3 go and
  // the next event gets sequence 8 again. A reader that had already passed 8 won't see the new one
  // unless it starts from an earlier sequence.
  if (auto it = events_.map().find(journal);
      it != events_.map().end() && it->second.size() > savepoint.event_count) {
    auto& list = events_.Mutable(journal);
    list.resize(savepoint.event_count);
  }
  return {};
}

// Fills in the id, types and creation time before the lock is taken. The defaults replace only
// empty strings, so a type of one space is stored as given.
base::Result<Artifact> Service::CreateArtifact(const Identity& id, Artifact artifact) {
  if (auto st = CheckInstance(id, artifact.instance_id); !st) return Fail(st.error());
  auto artifact_id = NewIDIfEmpty(artifact.artifact_id, kArtifactIDPrefix);
  if (!artifact_id) return Fail(artifact_id.error());
  artifact.artifact_id = std::move(*artifact_id);
  if (artifact.type.empty()) artifact.type = kDefaultArtifactType;
  if (artifact.content_type.empty()) artifact.content_type = kDefaultArtifactContentType;
  if (artifact.created_at.IsZero()) artifact.created_at = Now();
  std::unique_lock lock(mu_);
  artifacts_[RuntimeKey(id.enterprise_code, artifact.instance_id)].push_back(artifact);
  return artifact;
}

base::Result<std::vector<Artifact>> Service::Artifacts(const Identity& id,
                                                       std::string_view instance_id) const {
  if (auto st = CheckInstance(id, instance_id); !st) return Fail(st.error());
  std::vector<Artifact> out;
  {
    std::shared_lock lock(mu_);
    if (auto it = artifacts_.find(RuntimeKey(id.enterprise_code, instance_id)); it != artifacts_.end()) {
      out = it->second;
    }
  }
  // Sorted after the lock is released, on the caller's own copy. Oldest come first, and equal
  // times keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(),
                   [](const Artifact& a, const Artifact& b) { return a.created_at.Before(b.created_at); });
  return out;
}

// A new interaction starts as pending at revision 1, whatever status the caller passed. A revision
// of 0 counts as not set and becomes 1; any other number but 1 is refused.
base::Result<Interaction> Service::CreateInteraction(const Identity& id, Interaction interaction) {
  if (auto st = CheckInstance(id, interaction.instance_id); !st) return Fail(st.error());
  auto interaction_id = NewIDIfEmpty(interaction.interaction_id, kInteractionIDPrefix);
  if (!interaction_id) return Fail(interaction_id.error());
  interaction.interaction_id = std::move(*interaction_id);
  if (interaction.core_interaction_revision == 0) interaction.core_interaction_revision = 1;
  if (interaction.core_interaction_revision != 1) return Fail(kInteractionRevisionInvalid);
  interaction.status = kInteractionPending;
  if (interaction.created_at.IsZero()) interaction.created_at = Now();
  std::unique_lock lock(mu_);
  interactions_[RuntimeKey(id.enterprise_code, interaction.interaction_id)] = interaction;
  return interaction;
}

// Safe to repeat: attaching an equal control again succeeds and changes nothing, while a different
// one gives a conflict and the first stays. The interaction must match the stored one in instance
// and node, and ownership is tested through its instance.
base::Status Service::AttachInteractionControl(const Identity& id, const Interaction& interaction,
                                               const InteractionControl& control) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return st;
  if (!ControlRequestValid(interaction, control)) return Fail(kInteractionControlInvalid);
  const std::string key = RuntimeKey(id.enterprise_code, interaction.interaction_id);
  std::unique_lock lock(mu_);
  auto it = interactions_.find(key);
  if (it == interactions_.end() || it->second.instance_id != interaction.instance_id ||
      it->second.node_id != interaction.node_id || !FindOwned(id, it->second.instance_id)) {
    return Fail(kErrNotFound);
  }
  if (auto existing = interaction_controls_.find(key); existing != interaction_controls_.end()) {
    if (!(existing->second == control)) return Fail(kInteractionControlConflict);
    return {};
  }
  interaction_controls_.emplace(key, control);
  return {};
}

// Both the control and its interaction must be stored, as the interaction leads to the instance
// that decides ownership. A blank id, a missing part and another user's instance all give
// kErrNotFound.
base::Result<InteractionControl> Service::InteractionControlFor(const Identity& id,
                                                                std::string_view interaction_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (base::IsBlank(interaction_id)) return Fail(kErrNotFound);
  const std::string key = RuntimeKey(id.enterprise_code, interaction_id);
  std::shared_lock lock(mu_);
  auto control = interaction_controls_.find(key);
  auto interaction = interactions_.find(key);
  if (control == interaction_controls_.end() || interaction == interactions_.end() ||
      !FindOwned(id, interaction->second.instance_id)) {
    return Fail(kErrNotFound);
  }
  return control->second;
}

// Completes at whatever revision is stored now, for callers that don't track one. The shared lock
// is released before going on, because the completion takes mu_ exclusively; it compares the
// revision again there. An id that isn't found leaves 0, which is answered with
// kErrRevisionConflict.
base::Result<Interaction> Service::CompleteInteraction(const Identity& id, std::string_view interaction_id,
                                                       std::string actor_id,
                                                       const base::json::Object& response) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  int64_t revision = 0;
  {
    std::shared_lock lock(mu_);
    if (auto it = interactions_.find(RuntimeKey(id.enterprise_code, interaction_id));
        it != interactions_.end()) {
      revision = it->second.core_interaction_revision;
    }
  }
  return CompleteInteractionCAS(id, interaction_id, revision, response, std::move(actor_id));
}

// Changes memory only: the null path means no state file is written.
base::Result<Interaction> Service::CompleteInteractionCAS(const Identity& id, std::string_view interaction_id,
                                                          int64_t expected_revision,
                                                          const base::json::Object& response,
                                                          std::string actor_id) {
  return CompleteInteractionAt(id, interaction_id, expected_revision, response, std::move(actor_id), nullptr);
}

// Succeeds only once the state has been written to snapshot_path as well; if the write fails the
// interaction is pending again.
base::Result<Interaction> Service::CompleteInteractionDurable(
    const Identity& id, std::string_view interaction_id, int64_t expected_revision,
    const base::json::Object& response, std::string actor_id, const std::filesystem::path& snapshot_path) {
  return CompleteInteractionAt(id, interaction_id, expected_revision, response, std::move(actor_id),
                               &snapshot_path);
}

// Shared by both kinds of completion. The refusals come before the first change to the stored
// interaction, and `hold` covers everything from the lookup to the return.
base::Result<Interaction> Service::CompleteInteractionAt(const Identity& id, std::string_view interaction_id,
                                                         int64_t expected_revision,
                                                         const base::json::Object& response,
                                                         std::string actor_id,
                                                         const std::filesystem::path* snapshot_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (expected_revision < 1) return Fail(kErrRevisionConflict);
  const base::Timestamp now = Now();
  DurableHold hold = HoldStateFile(snapshot_path != nullptr ? *snapshot_path : std::filesystem::path());
  auto it = interactions_.find(RuntimeKey(id.enterprise_code, interaction_id));
  if (it == interactions_.end() || !FindOwned(id, it->second.instance_id)) return Fail(kErrNotFound);
  Interaction& stored = it->second;
  // Tested before the revision, so completing a second time reports "not pending" even with the
  // right revision. Completing doesn't raise the revision; the status alone stops a repeat.
  if (stored.status != kInteractionPending) return Fail(kInteractionNotPending);
  if (expected_revision != stored.core_interaction_revision) return Fail(kErrRevisionConflict);
  // The response is fitted to the interaction's input schema, or normalised without one if the
  // schema is empty. A response that doesn't fit leaves the interaction pending, so another can be
  // sent.
  auto normalised = NormalizeObject(stored.input_schema.empty() ? nullptr : &stored.input_schema, &response,
                                    "interaction.response");
  if (!normalised) return Fail(normalised.error());
  // A full copy from before the change, so that a failed write can restore status, actor, response
  // and time together.
  Interaction kept = stored;
  stored.status = kInteractionCompleted;
  stored.actor_id = std::move(actor_id);
  stored.response = std::move(*normalised);
  stored.completed_at = now;
  if (!hold.path().empty()) {
    // Still under the exclusive lock: no reader or encoding saw the completed copy.
    if (auto st = WriteStateLocked(hold); !st) {
      // Back to pending, so memory doesn't claim a completion the caller was told had failed, and
      // the same call can be tried again.
      stored = std::move(kept);
      return Fail(st.error());
    }
  }
  return stored;
}

base::Result<std::vector<Interaction>> Service::Interactions(const Identity& id,
                                                             std::string_view instance_id) const {
  if (auto st = CheckInstance(id, instance_id); !st) return Fail(st.error());
  // The enterprise code as given: a padded code matches no stored key.
  std::string prefix = id.enterprise_code;
  // The zero byte ends the enterprise code inside the key: without it, a search for "ab" would
  // also find the interactions of "abc".
  prefix.push_back('\0');
  std::vector<Interaction> out;
  {
    std::shared_lock lock(mu_);
    // Keys with the same prefix lie next to each other, so the scan starts at the first one and
    // stops at the first key of another enterprise. Within that range each interaction is compared
    // by instance, since the key holds the interaction's id and not the instance's.
    for (auto it = interactions_.lower_bound(prefix);
         it != interactions_.end() && it->first.starts_with(prefix); ++it) {
      if (it->second.instance_id == instance_id) out.push_back(it->second);
    }
  }
  // Oldest first; interactions created at the same time stay in key order, because the sort is
  // stable and the scan followed the map.
  std::stable_sort(out.begin(), out.end(), [](const Interaction& a, const Interaction& b) {
    return a.created_at.Before(b.created_at);
  });
  return out;
}

}  // namespace workflow::runtimev1
