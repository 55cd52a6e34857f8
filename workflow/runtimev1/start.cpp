// Starting instances: prepared starts (durable and idempotent per start request),
// production starts from a snapshot with a production run context, the definition starts,
// and the replacement of an instance's control context.
#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "workflow/execution_policy.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/production_bindings.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"
#include "workflow/schema.h"
#include "workflow/validate.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using base::Fail;

constexpr std::string_view kInstanceCreated = "instance.created";
constexpr std::string_view kNodeReady = "node.ready";

// Compares the two definitions by their comparable JSON text. If either one can't be rendered the
// answer is false, so two definitions that both fail to render do not count as equal.
bool SameWorkflowDefinitionContract(const Definition& a, const Definition& b) {
  auto left = PreparedDefinitionComparableJSON(a);
  auto right = PreparedDefinitionComparableJSON(b);
  return left && right && *left == *right;
}

// Unreadable text and readable text that is not an object give the same error, so "null" and "[1]"
// are refused just like broken JSON.
base::Result<json::Object> ParseInputObject(const json::RawJson& raw) {
  auto value = json::Read(raw.text);
  if (!value || !value->IsObject()) return Fail(kPreparedStartInputInvalid);
  return std::move(value->AsObject());
}

// Builds the control context a prepared instance starts with. The source_artifact_refs key is set
// in both cases, as null for an empty list, so a reader finds the key either way. The view key is
// there only when the record carries text for it.
base::Result<json::Object> PreparedControlContext(const PreparedWorkflowControlContext& control) {
  json::Object out;
  json::Value refs;  // null without references
  if (!control.source_artifact_refs.empty()) {
    json::Array items;
    for (const auto& ref : control.source_artifact_refs) items.emplace_back(ref);
    refs = json::Value(std::move(items));
  }
  out.Set("source_artifact_refs", std::move(refs));
  if (!control.accepted_source_relationship_view_ref.empty()) {
    auto view = json::Read(control.accepted_source_relationship_view_ref.text);
    // The text "null" passes and is stored as a null value, unlike empty text, which leaves the
    // key out. A list such as [1] is refused.
    if (!view || !(view->IsObject() || view->IsNull())) return Fail(kSourceRelationshipViewRefInvalid);
    out.Set("accepted_source_relationship_view_ref", std::move(*view));
  }
  return out;
}

// The entry id is trimmed but the node ids are compared as they stand: entry " a " finds node "a",
// while entry "a" does not find a node named " a ". A definition without nodes has no entry.
bool EntryNodeExists(const Definition& def) {
  const std::string entry = base::TrimSpace(def.entry_node_id);
  // The conditional yields a temporary vector, and binding it to a const reference keeps it alive
  // until the function returns.
  const auto& nodes = def.nodes ? *def.nodes : std::vector<Node>{};
  return std::ranges::any_of(nodes, [&](const Node& n) { return n.id == entry; });
}

// Checks that a policy pin was made for this definition. With version_in_binding the package
// version is part of the binding and a missing one counts as empty, so a pin for "1.0.0" fails
// against a definition without it. Without the flag a missing package version skips the
// comparison, and a differing one has its own error.
base::Status CheckPinMatchesDefinition(const ExecutionPolicyPin& pin, const Definition& def,
                                       bool version_in_binding) {
  const json::Value* meta = def.metadata.Find("application_package_version");
  // Metadata of another type than string is treated as missing. The value is trimmed, so " 2.0.0 "
  // is compared as "2.0.0".
  const std::string package = meta && meta->IsString() ? base::TrimSpace(meta->AsString()) : std::string();
  if (version_in_binding) {
    if (pin.application_id != def.application_id || pin.application_version != package ||
        pin.workflow_id != def.workflow_id || pin.workflow_version != def.version) {
      return Fail(kExecutionPolicyBindingMismatch);
    }
    return {};
  }
  if (pin.application_id != def.application_id || pin.workflow_id != def.workflow_id ||
      pin.workflow_version != def.version) {
    return Fail(kExecutionPolicyBindingMismatch);
  }
  if (!package.empty() && package != pin.application_version) {
    return Fail(kExecutionPolicyApplicationVersionMismatch);
  }
  return {};
}

}  // namespace

// Gives the same instance id for the same enterprise, user and key, which is what lets a retry
// find the first start. The key is trimmed, the identity is used as given. The id keeps the first
// 16 bytes of the hash, written as 32 hex digits after the prefix and an underscore.
std::string IdempotentInstanceID(std::string_view enterprise_code, std::string_view user_id,
                                 std::string_view key) {
  std::string material(enterprise_code);
  // The zero byte marks where one part ends. Without it "ab" with "c" and "a" with "bc" would hash
  // the same text and share an id.
  material.push_back('\0');
  material.append(user_id);
  material.push_back('\0');
  material += base::TrimSpace(key);
  return std::string(kInstanceIDPrefix) + "_" + base::HexEncode(base::Sha256(material).substr(0, 16));
}

// The prefix keeps a start request id apart from a plain idempotency key with the same text.
// Stored instance ids are derived from this string, so with another prefix a retry would no longer
// find its earlier start.
std::string PreparedStartKey(std::string_view start_request_id) {
  return "prepared-workflow-start:" + std::string(start_request_id);
}

// Reads the instance's live state, so the caller must hold mu_. A replay therefore reports the
// nodes and cursor as they are now, not as they were when the instance was started. An instance
// without journal entries gets an empty node list and the default cursor.
PreparedWorkflowStartCommit Service::CommitLocked(const InstanceRecord& stored) const {
  PreparedWorkflowStartCommit commit;
  const std::string journal = JournalKey(stored.enterprise_code, stored.instance_id);
  if (auto it = node_runs_.map().find(journal); it != node_runs_.map().end()) {
    for (const NodeRun& run : it->second) {
      // These three statuses count as current; a run with another status is left out of the list.
      if (run.status == "ready" || run.status == "running" || run.status == "waiting") {
        commit.current_node_ids.push_back(run.node_id);
      }
    }
  }
  // Sorting makes the result independent of the order in which the runs were saved.
  std::ranges::sort(commit.current_node_ids);
  if (auto it = events_.map().find(journal); it != events_.map().end()) {
    // Takes the highest sequence instead of the last element's, so the cursor does not depend on
    // the order of the list.
    for (const Event& e : it->second) commit.runtime_cursor = std::max(commit.runtime_cursor, e.sequence);
  }
  commit.instance = stored;
  commit.instance.domain_operation_preferences =
      CloneApplicationOperationPreferences(stored.domain_operation_preferences);
  return commit;
}

// Returns success for a new start once the write that carries it has finished. The path is passed
// on by address, which holds because StartPrepared does not return before it is done with it.
base::Result<PreparedWorkflowStartCommit> Service::StartPreparedWorkflowDurable(
    const Identity& id, const Definition& def, const PreparedWorkflowStartRecord& record,
    const std::filesystem::path& state_path) {
  if (base::IsBlank(state_path.string())) return Fail(kSnapshotPathRequired);
  return StartPrepared(id, def, record, &state_path);
}

// The null path means no write is joined: the instance goes into memory and the call returns. The
// node ids and cursor of the commit are dropped.
base::Result<InstanceRecord> Service::StartPreparedWorkflow(const Identity& id, const Definition& def,
                                                            const PreparedWorkflowStartRecord& record) {
  auto commit = StartPrepared(id, def, record, nullptr);
  if (!commit) return Fail(commit.error());
  return std::move(commit->instance);
}

// Works in three phases: check the request, build the complete record, run and events without the
// lock, then insert or replay under mu_. A failure in the first two phases leaves the maps
// untouched. A null state_path stands for a start in memory alone.
base::Result<PreparedWorkflowStartCommit> Service::StartPrepared(const Identity& id, const Definition& def,
                                                                 const PreparedWorkflowStartRecord& record,
                                                                 const std::filesystem::path* state_path) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  const base::Timestamp now = Now();
  // The record is checked against the same time that later becomes started_at. This comes before
  // the lookup of a stored instance, so a record that has expired is refused even when it repeats
  // an earlier start.
  auto creation_request = ValidatePreparedWorkflowStartRecord(record, now);
  if (!creation_request) return Fail(creation_request.error());
  // The comparison is exact, so "ent-1 " does not match "ent-1".
  if (record.enterprise_code != id.enterprise_code || record.user_id != id.user_id) {
    return Fail(kPreparedStartIdentityMismatch);
  }
  if (!SameWorkflowDefinitionContract(def, record.workflow_definition)) return Fail(kDefinitionMismatch);
  if (!Validate(def).valid) return Fail(kValidationErrorText);
  auto input = ParseInputObject(record.workflow_input);
  if (!input) return Fail(input.error());
  // Just this schema has its input normalised against the definition's input schema and keeps the
  // creation request. Another schema keeps its input as parsed and records the prepare action
  // instead.
  const bool workflow_schema = record.schema == kPreparedVideoStartSchema;
  if (workflow_schema) {
    auto normalised = NormalizeInput(def.input_schema.text, &*input);
    if (!normalised) return Fail(normalised.error());
    input = std::move(*normalised);
  }
  if (!EntryNodeExists(def)) return Fail(kEntryNodeNotFound);
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  // The encoded bytes are thrown away. Encoding here proves that the definition and the input can
  // be written out, so a value that can't be is refused before anything is stored.
  if (auto bytes = json::Encode(def); !bytes) return Fail(bytes.error());
  if (auto bytes = json::Encode(*input); !bytes) return Fail(bytes.error());
  auto control = PreparedControlContext(record.control_context);
  if (!control) return Fail(control.error());

  InstanceRecord r;
  r.enterprise_code = id.enterprise_code;
  r.owner_user_id = id.user_id;
  // Derived from the start request and not drawn fresh, so a repeated request arrives at the same
  // map key below.
  r.instance_id =
      IdempotentInstanceID(id.enterprise_code, id.user_id, PreparedStartKey(record.start_request_id));
  r.workflow_id = def.workflow_id;
  r.workflow_version = def.version;
  r.status = kStatusRunning;
  r.definition_digest = std::move(*digest);
  r.started_at = now;
  r.updated_at = now;
  r.definition = def;
  r.input = std::move(*input);
  const auto& policy = record.execution_policy_context;
  r.capability_invocation_schema = policy.capability_invocation_schema;
  r.node_execution_policies = policy.node_execution_policies;
  if (!policy.domain_operation_preferences.empty()) {
    r.domain_operation_preferences =
        CloneApplicationOperationPreferences(policy.domain_operation_preferences);
  }
  r.scoped_execution_preferences = policy.scoped_execution_preferences;
  r.preference_scope_declarations = policy.preference_scope_declarations;
  r.authorized_provider_refs = policy.authorized_provider_refs;
  r.deployment_policy_ref = policy.deployment_policy_ref;
  r.control_context = std::move(*control);
  r.prepare_id = record.prepare_id;
  r.start_request_id = record.start_request_id;
  r.desktop_instance_code = record.desktop_instance_code;
  r.session_generation = record.session_generation;
  r.authorization_epoch = record.authorization_epoch;
  r.application_design_closure_ref = record.application_design_closure_ref;
  r.harness_project = record.authorization_context.harness_project;
  if (workflow_schema) {
    r.creation_request = std::move(*creation_request);
  } else {
    r.application_prepare_action = record.authorization_context.action;
  }
  // A start the snapshot check would refuse is refused now: stored, it could never be read.
  if (auto st = ValidateInstanceSnapshot(&r, video_); !st) return Fail(st.error());

  // The three ids are made before the lock is taken, so a failure here has nothing to undo. A
  // replay simply leaves them unused.
  auto run_id = NewID(kNodeRunIDPrefix);
  auto created_id = NewID(kEventIDPrefix);
  auto ready_id = NewID(kEventIDPrefix);
  if (!run_id || !created_id || !ready_id) {
    return Fail(!run_id ? run_id.error() : !created_id ? created_id.error() : ready_id.error());
  }
  const std::string entry = base::TrimSpace(def.entry_node_id);
  NodeRun run{.node_run_id = *run_id,
              .instance_id = r.instance_id,
              .node_id = entry,
              .attempt = 1,
              .status = std::string(kNodeRunReady)};
  // The two opening events are numbered 1 and 2, so a fresh start reports a runtime cursor of 2.
  std::vector<Event> events = {
      {.event_id = *created_id,
       .sequence = 1,
       .instance_id = r.instance_id,
       .type = std::string(kInstanceCreated),
       .status = std::string(kStatusRunning),
       .created_at = now},
      {.event_id = *ready_id,
       .sequence = 2,
       .instance_id = r.instance_id,
       .node_id = entry,
       .type = std::string(kNodeReady),
       .status = std::string(kNodeRunReady),
       .created_at = now},
  };

  const std::string key = RuntimeKey(id.enterprise_code, r.instance_id);
  const std::string journal = JournalKey(id.enterprise_code, r.instance_id);
  // A pass ends in one of three ways: wait for a pending start and look again, answer from the
  // stored instance, or insert. The maps may change while the lock is released, so nothing found
  // in one pass is carried into the next.
  for (;;) {
    std::unique_lock lock(mu_);
    if (auto pending = pending_starts_.find(key); pending != pending_starts_.end()) {
      // The same start on its way to disk: its write decides whether there is one to replay.
      PendingStart waiting = pending->second;
      // The wait happens without mu_ and on a copy of the entry, because settling that write
      // erases the original from pending_starts_.
      lock.unlock();
      (void)AwaitWrite(waiting.path, std::move(waiting.writer), waiting.write);
      // The outcome of the write shows in the maps: after a success the next pass finds the
      // instance and replays it, after a failure the instance has been taken back and this caller
      // may insert its own.
      continue;
    }
    if (auto it = instances_.map().find(key); it != instances_.map().end()) {
      const InstanceRecord& stored = it->second;
      // Another user's instance is reported as not found, which does not reveal that it exists.
      if (stored.owner_user_id != id.user_id) return Fail(kErrNotFound);
      // The prepare id, start request id and design closure must all match for a replay. An
      // instance stored without a closure, as the definition starts leave it, is a conflict too.
      if (stored.prepare_id != record.prepare_id || stored.start_request_id != record.start_request_id ||
          !stored.application_design_closure_ref ||
          !(*stored.application_design_closure_ref == record.application_design_closure_ref)) {
        return Fail(kStartIdempotencyConflict);
      }
      return CommitLocked(stored);
    }
    // From the counter, not the number held: a start taken back would free its number for
    // the next one while another start that came after it still waits with the one above.
    r.id = ++last_instance_record_id_;
    // Instance, run and events go in under one hold of the lock, so no reader that takes mu_ sees
    // part of a start. Moving run and events inside the loop works because every path from here on
    // returns.
    instances_.Mutable(key) = r;
    node_runs_.Mutable(journal) = {std::move(run)};
    events_.Mutable(journal) = std::move(events);
    // Taken before the write, so the caller gets the state as inserted, without changes others
    // make while the write is under way.
    PreparedWorkflowStartCommit commit = CommitLocked(instances_.map().at(key));
    if (!state_path) return commit;
    // Joined under the same hold as the insert: the write that carries this start is the
    // one whose snapshot first holds it, and only the starts it carries are in its snapshot.
    PendingStart pending{.path = *state_path, .writer = WriterOf(*state_path), .write = nullptr};
    pending.write = JoinNextWrite(*pending.writer);
    // Settles the start once the result of the write is known. The pending mark goes in both
    // cases; after a failure the instance, its runs and its events go as well, so the same request
    // can start again from nothing. The keys are captured by value because the step is kept with
    // the write, outside this call.
    pending.write->settle.push_back([this, key, journal](const base::Status& written) {
      pending_starts_.erase(key);
      if (written) return;
      instances_.Erase(key);
      node_runs_.Erase(journal);
      events_.Erase(journal);
    });
    // Marked pending before the lock is released, so other starts can't take the instance for a
    // settled one while its write may still fail.
    pending_starts_.emplace(key, pending);
    lock.unlock();
    // Waits without mu_, so other calls can go on meanwhile. When the write fails, its error is
    // returned in place of the commit built above.
    if (auto st = AwaitWrite(*state_path, pending.writer, pending.write); !st) return Fail(st.error());
    return commit;
  }
}

// Derives the instance id from the key and reads it like any other instance. To find a prepared
// start, pass the result of PreparedStartKey and not the bare start request id.
base::Result<InstanceRecord> Service::GetInstanceByIdempotencyKey(const Identity& id,
                                                                  std::string_view key) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (base::IsBlank(key)) return Fail(kIdempotencyKeyRequired);
  return GetInstance(id, IdempotentInstanceID(id.enterprise_code, id.user_id, key));
}

// Checks the run context step by step, derives the policy pin from it and hands both to
// StartDefinitionWithContexts. No instance id is passed on, so two calls with equal arguments make
// two instances.
base::Result<InstanceRecord> Service::StartProductionSnapshot(const Identity& id, const Definition& def,
                                                              json::Object input,
                                                              const ProductionRunContext& context) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (auto st = ValidateProductionRunContext(context, video_); !st) return Fail(st.error());
  const bool v3 = context.schema == kProductionRunContextSchemaV3;
  // The checks build on each other: V3 must pass the method coverage asked of V2 and then its own
  // compatibility checks.
  if (v3 || context.schema == kProductionRunContextSchemaV2) {
    if (!context.method_snapshot) return Fail(kContextMethodRequired);
    if (auto st = definition_video_.ValidateMethodWorkflowCoverage(def, *context.method_snapshot); !st) {
      return Fail(st.error());
    }
  }
  if (v3) {
    if (!context.compatibility_profile || !context.requirement_plan || !context.compatibility_receipt) {
      return Fail(kContextQualityRequired);
    }
    if (auto st = definition_video_.ValidateCompatibilityProfile(def, *context.compatibility_profile); !st) {
      return Fail(st.error());
    }
    // The hash is worked out again from the plan, the definition and the profile. Comparing it
    // with the receipt's content_hash ties the receipt to these three, so one issued for another
    // definition does not pass.
    auto receipt_hash =
        definition_video_.MatchCompatibility(*context.requirement_plan, def, *context.compatibility_profile);
    if (!receipt_hash) return Fail(receipt_hash.error());
    if (*receipt_hash != VideoRecordString(*context.compatibility_receipt, "content_hash")) {
      return Fail(kCompatibilityReceiptMismatch);
    }
  }
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  const ProductionRunBinding& binding = context.binding;
  if (binding.run_origin != "shell_desktop" || binding.coordinator_owner != "veskcore") {
    return Fail(kDesktopOwnerRequired);
  }
  if (binding.workflow_id != def.workflow_id || binding.application_id != def.application_id) {
    return Fail(kWorkflowBindingMismatch);
  }
  // The pin is derived from the context and not taken from the caller, so the two stored on the
  // instance come from one source.
  ExecutionPolicyPin pin = ExecutionPolicyPinFromProductionRunContext(context);
  if (auto st = ValidateExecutionPolicyPin(pin); !st) return Fail(st.error());
  // The instance gets its workflow version from the binding, not from the definition.
  return StartDefinitionWithContexts(id, std::move(*digest), binding.workflow_version, std::move(input), def,
                                     false, {}, context, std::move(pin));
}

// Common last step of the starts that are not prepared ones. It creates a queued instance with one
// event and no node run, in memory, and joins no write. The identity is not checked here: callers
// must have validated it. When the given instance id already exists for this user, the stored
// instance is returned and the new input is dropped.
base::Result<InstanceRecord> Service::StartDefinitionWithContexts(const Identity& id, std::string digest,
                                                                  int64_t version, json::Object input,
                                                                  const Definition& def, bool test_run,
                                                                  std::string_view instance_id,
                                                                  std::optional<ProductionRunContext> context,
                                                                  std::optional<ExecutionPolicyPin> pin) {
  if (!Validate(def).valid) return Fail(kValidationErrorText);
  auto normalised = NormalizeInput(def.input_schema.text, &input);
  if (!normalised) return Fail(normalised.error());
  // As in StartPrepared, encoding is a test that the value can be written out, made before
  // anything is stored.
  if (auto bytes = json::Encode(*normalised); !bytes) return Fail(bytes.error());
  if (context) {
    if (auto bytes = json::Encode(*context); !bytes) return Fail(bytes.error());
  }
  if (pin) {
    if (auto st = ValidateExecutionPolicyPin(*pin); !st) return Fail(st.error());
    if (auto bytes = json::Encode(*pin); !bytes) return Fail(bytes.error());
  }
  const base::Timestamp now = Now();
  InstanceRecord r;
  r.enterprise_code = id.enterprise_code;
  r.owner_user_id = id.user_id;
  // A blank id asks for a fresh one. The idempotent starts pass the id derived from their key,
  // which is what makes the lookups below find an earlier start.
  if (base::IsBlank(instance_id)) {
    auto fresh = NewID(kInstanceIDPrefix);
    if (!fresh) return Fail(fresh.error());
    r.instance_id = std::move(*fresh);
  } else {
    r.instance_id = base::TrimSpace(instance_id);
  }
  r.workflow_id = def.workflow_id;
  r.workflow_version = version;
  r.status = kStatusQueued;
  r.test_run = test_run;
  r.definition_digest = std::move(digest);
  r.started_at = now;
  r.updated_at = now;
  r.definition = def;
  r.input = std::move(*normalised);
  r.execution_policy = std::move(pin);
  r.production_context = std::move(context);
  auto event_id = NewID(kEventIDPrefix);
  if (!event_id) return Fail(event_id.error());

  const std::string key = RuntimeKey(id.enterprise_code, r.instance_id);
  {
    // A first look under the shared lock answers a repeated start without shutting out other
    // readers.
    std::shared_lock lock(mu_);
    // A prepared start of the same id on its way to disk is no instance to hand back.
    if (PendingLocked(key)) return Fail(kStartIdempotencyConflict);
    if (auto it = instances_.map().find(key); it != instances_.map().end()) {
      if (it->second.owner_user_id != id.user_id) return Fail(kErrNotFound);
      // A copy is taken so that the snapshot check, which gets a pointer to the record, can run
      // after the lock is released.
      InstanceRecord stored = it->second;
      lock.unlock();
      if (auto st = ValidateInstanceSnapshot(&stored, video_); !st) return Fail(st.error());
      return stored;
    }
  }
  if (auto st = ValidateInstanceSnapshot(&r, video_); !st) return Fail(st.error());
  std::unique_lock lock(mu_);
  // Both lookups are repeated because the lock was released in between: another thread may have
  // inserted the same id, or have a prepared start for it pending.
  if (PendingLocked(key)) return Fail(kStartIdempotencyConflict);
  if (auto it = instances_.map().find(key); it != instances_.map().end()) {
    // Another start of the same id won the race.
    if (it->second.owner_user_id != id.user_id) return Fail(kErrNotFound);
    return it->second;
  }
  // Shares its counter with the prepared starts, so record numbers do not repeat between the two
  // kinds.
  r.id = ++last_instance_record_id_;
  instances_.Mutable(key) = r;
  // The sequence follows the length of the journal: an empty one gives 1, one that already holds
  // three events would give 4.
  auto& list = events_.Mutable(JournalKey(id.enterprise_code, r.instance_id));
  list.push_back({.event_id = std::move(*event_id),
                  .sequence = static_cast<int64_t>(list.size()) + 1,
                  .instance_id = r.instance_id,
                  .type = std::string(kInstanceCreated),
                  .status = std::string(kStatusQueued),
                  .created_at = now});
  return r;
}

// Turns a key into its instance id and looks for an instance already there. This is a shortcut,
// not a reservation: two callers may both find nothing, and StartDefinitionWithContexts settles
// that race under the lock.
base::Result<Service::IdempotentTarget> Service::ResolveIdempotentKey(const Identity& id,
                                                                      std::string_view key) const {
  IdempotentTarget target{.instance_id = IdempotentInstanceID(id.enterprise_code, id.user_id, key)};
  auto existing = GetInstance(id, target.instance_id);
  if (existing) {
    // Not found is a normal answer here and leaves existing empty. Another error stops the start,
    // since it does not tell whether the instance exists.
    target.existing = std::move(*existing);
  } else if (existing.error().text() != kErrNotFound) {
    return Fail(existing.error());
  }
  return target;
}

// Starts a test run. Version 0 is recorded in place of the definition's own version.
base::Result<InstanceRecord> Service::StartSnapshot(const Identity& id, const Definition& def,
                                                    json::Object input) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  return StartDefinitionWithContexts(id, std::move(*digest), 0, std::move(input), def, true, {}, {}, {});
}

// Differs from StartSnapshot just in that the instance is not marked as a test run.
base::Result<InstanceRecord> Service::StartManagedSnapshot(const Identity& id, const Definition& def,
                                                           json::Object input) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  return StartDefinitionWithContexts(id, std::move(*digest), 0, std::move(input), def, false, {}, {}, {});
}

base::Result<InstanceRecord> Service::StartManagedSnapshotIdempotent(const Identity& id,
                                                                     const Definition& def,
                                                                     json::Object input,
                                                                     std::string_view key) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (base::IsBlank(key)) return Fail(kIdempotencyKeyRequired);
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  auto target = ResolveIdempotentKey(id, key);
  if (!target) return Fail(target.error());
  // An existing instance is returned as stored; the definition and input of this call are not
  // compared with it.
  if (target->existing) return std::move(*target->existing);
  return StartDefinitionWithContexts(id, std::move(*digest), 0, std::move(input), def, false,
                                     target->instance_id, {}, {});
}

// Unlike the managed starts, this one records the definition's own version.
base::Result<InstanceRecord> Service::StartApplicationSnapshot(const Identity& id, const Definition& def,
                                                               json::Object input) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  return StartDefinitionWithContexts(id, std::move(*digest), def.version, std::move(input), def, false, {},
                                     {}, {});
}

base::Result<InstanceRecord> Service::StartApplicationSnapshotWithPolicy(const Identity& id,
                                                                         const Definition& def,
                                                                         json::Object input,
                                                                         const ExecutionPolicyPin& pin) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (auto st = ValidateExecutionPolicyPin(pin); !st) return Fail(st.error());
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  // The looser form of the check: a definition that names no package version is accepted with
  // whichever one the pin holds.
  if (auto st = CheckPinMatchesDefinition(pin, def, false); !st) return Fail(st.error());
  return StartDefinitionWithContexts(id, std::move(*digest), def.version, std::move(input), def, false, {},
                                     {}, pin);
}

base::Result<InstanceRecord> Service::StartApplicationSnapshotWithPolicyIdempotent(
    const Identity& id, const Definition& def, json::Object input, const ExecutionPolicyPin& pin,
    std::string_view key) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (base::IsBlank(key)) return Fail(kIdempotencyKeyRequired);
  if (auto st = ValidateExecutionPolicyPin(pin); !st) return Fail(st.error());
  auto digest = Digest(def);
  if (!digest) return Fail(digest.error());
  // The strict form: the package version must equal the pin's. The check comes before the lookup,
  // so a repeated call with a pin that does not fit is refused even if its key already has an
  // instance.
  if (auto st = CheckPinMatchesDefinition(pin, def, true); !st) return Fail(st.error());
  auto target = ResolveIdempotentKey(id, key);
  if (!target) return Fail(target.error());
  if (target->existing) return std::move(*target->existing);
  return StartDefinitionWithContexts(id, std::move(*digest), def.version, std::move(input), def, false,
                                     target->instance_id, {}, pin);
}

// Replaces the whole control context; keys of the old one are not merged in. The new value is
// encoded and read back first, then placed on the current record under the lock.
base::Result<InstanceRecord> Service::SetInstanceControlContext(const Identity& id,
                                                                std::string_view instance_id,
                                                                const json::Object& control_context) {
  if (auto inst = GetInstance(id, instance_id); !inst) return inst;
  auto bytes = json::Encode(control_context);
  // The limit applies to the encoded size, and a context of exactly kMaxControlContextBytes is
  // accepted.
  if (!bytes || bytes->size() > kMaxControlContextBytes) return Fail(kControlContextInvalid);
  auto copy = json::Read(*bytes);
  if (!copy || !copy->IsObject()) return Fail(kControlContextInvalid);
  const base::Timestamp now = Now();
  // The two fields go onto the instance as it stands now, so a change made since the read
  // above (a status update, say) is kept.
  std::unique_lock lock(mu_);
  auto it = instances_.map().find(RuntimeKey(id.enterprise_code, instance_id));
  // Existence and owner are checked again because the instance may have changed since the first
  // read. A prepared start still being written counts as not found, since a failed write would
  // take it back along with the new context.
  if (it == instances_.map().end() || it->second.owner_user_id != id.user_id || PendingLocked(it->first)) {
    return Fail(kErrNotFound);
  }
  // The change is made on a copy and stored after the snapshot check, so a refused context leaves
  // the instance as it was.
  InstanceRecord updated = it->second;
  updated.control_context = std::move(copy->AsObject());
  updated.updated_at = now;
  if (auto st = ValidateInstanceSnapshot(&updated, video_); !st) return Fail(st.error());
  instances_.Mutable(std::string(it->first)) = updated;
  return updated;
}

}  // namespace workflow::runtimev1
