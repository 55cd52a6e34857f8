// The workflow instance service: every workflow instance of the process with its events,
// node runs, interactions, interaction controls and artifacts, in memory under one
// read-write lock. Every operation is scoped to the caller's identity, and every instance
// passes the snapshot check before it leaves the store or is stored again.
//   workflow::runtimev1::Service svc(base::RealClock(), video_contracts);
//   auto inst = svc.GetInstance({"ent", "user-1"}, "wfi_0123...");
//   auto ev = svc.AppendEvent({"ent", "user-1"}, {.instance_id = inst->instance_id, .type = "node.ready"});
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/definition_video_services.h"
#include "workflow/runtimev1/encoded_map.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/production_run_context.h"

namespace base {
class Context;
}
namespace workflow {
struct DesignRecoveryRequest;
struct DesignRecoveryReceipt;
struct RealJointAcceptanceRecord;
class RealJointAcceptanceEvidenceResolver;
}  // namespace workflow

namespace workflow::runtimev1 {

// Recovery, re-execution approval and joint acceptance records (their own headers).
struct ReexecutionApprovalSnapshot;
class RealJointAcceptanceRepository;
std::shared_ptr<RealJointAcceptanceRepository> NewMemoryRealJointAcceptanceRepository();

inline constexpr std::string_view kProductionRunContextRequired = "production_run_context_required";
inline constexpr std::string_view kManifestRevisionStale = "production_manifest_revision_stale";
inline constexpr std::string_view kManifestRevisionTransitionInvalid =
    "production_manifest_revision_transition_invalid";
inline constexpr std::string_view kBindingRevisionTransitionInvalid =
    "production_run_binding_revision_transition_invalid";
inline constexpr std::string_view kInteractionRevisionInvalid = "workflow_interaction_revision_invalid";
inline constexpr std::string_view kInteractionControlInvalid = "workflow_interaction_control_invalid";
inline constexpr std::string_view kInteractionControlConflict = "workflow_interaction_control_conflict";
inline constexpr std::string_view kInteractionNotPending = "workflow_interaction_not_pending";

// State file.
inline constexpr std::string_view kSnapshotSchema = "tessiva.workflow_runtime_snapshot.v1";
inline constexpr std::string_view kSnapshotSchemaInvalid = "workflow_runtime_snapshot_schema_invalid";
inline constexpr std::string_view kSnapshotInstanceKeyMismatch =
    "workflow_runtime_snapshot_instance_key_mismatch";
inline constexpr std::string_view kSnapshotPathRequired = "workflow_runtime_snapshot_path_required";
// An encoding or a write of the state file ended by an exception other than running out of
// memory (which is the system's ENOMEM error).
inline constexpr std::string_view kSnapshotWriteFailed = "workflow_runtime_snapshot_write_failed";

// Starts.
inline constexpr std::string_view kPreparedStartIdentityMismatch = "prepared_start_identity_mismatch";
inline constexpr std::string_view kDefinitionMismatch = "workflow_definition_mismatch";
inline constexpr std::string_view kPreparedStartInputInvalid = "prepared_start_workflow_input_invalid";
inline constexpr std::string_view kEntryNodeNotFound = "workflow_entry_node_not_found";
inline constexpr std::string_view kSourceRelationshipViewRefInvalid =
    "prepared_start_source_relationship_view_ref_invalid";
inline constexpr std::string_view kStartIdempotencyConflict = "workflow_start_idempotency_conflict";
inline constexpr std::string_view kCompatibilityReceiptMismatch =
    "production_run_context_compatibility_receipt_mismatch";
inline constexpr std::string_view kDesktopOwnerRequired = "production_run_context_desktop_owner_required";
inline constexpr std::string_view kWorkflowBindingMismatch =
    "production_run_context_workflow_binding_mismatch";
inline constexpr std::string_view kControlContextInvalid = "workflow_control_context_invalid";
inline constexpr std::string_view kIdempotencyKeyRequired = "idempotency_key_required";
inline constexpr std::string_view kExecutionPolicyBindingMismatch =
    "workflow_execution_policy_binding_mismatch";
inline constexpr std::string_view kExecutionPolicyApplicationVersionMismatch =
    "workflow_execution_policy_application_version_mismatch";
inline constexpr std::string_view kWorkflowIDRequired = "workflow_id_required";
inline constexpr size_t kMaxControlContextBytes = 65536;

inline constexpr int kDefaultInstanceLimit = 50;
inline constexpr int kMaxInstanceLimit = 200;
inline constexpr int kDefaultEventLimit = 200;
inline constexpr int kMaxEventLimit = 500;

inline constexpr int kDefaultPageLimit = 200;
inline constexpr int kMaxPageLimit = 1000;

// "wfi_" and the first 16 bytes, in hex, of SHA-256 over the enterprise code and user id as
// given and the trimmed key, NUL-separated: one key of one user always names one instance.
std::string IdempotentInstanceID(std::string_view enterprise_code, std::string_view user_id,
                                 std::string_view key);
// "prepared-workflow-start:" + the start request id.
std::string PreparedStartKey(std::string_view start_request_id);

// A started or replayed prepared start.
struct PreparedWorkflowStartCommit {
  InstanceRecord instance{};
  // Node ids of the ready, running and waiting runs, ascending.
  std::vector<std::string> current_node_ids{};
  // The highest event sequence, 0 without events.
  int64_t runtime_cursor = 0;
};

// Writes an encoded state file in place of the write procedure.
class MemorySnapshotWriter {
 public:
  virtual ~MemorySnapshotWriter() = default;
  [[nodiscard]] virtual base::Status Write(const std::filesystem::path& path, std::string_view encoded) = 0;
};

// What waits for one state file: durable operations waiting to hold it, callers waiting
// for a write to end (not the one writing), and whether it is held.
struct StateFileQueue {
  int durable = 0;
  int saves = 0;
  bool held = false;
};

// Recoverable instances that passed the check, and the failures of those that did not
// (a "workflow_recovery_snapshot_invalid:..." error).
struct RecoverableInstancesResult {
  std::vector<InstanceRecord> instances{};
  std::optional<base::Error> error{};
};

// Handed back unchanged to get the next page: the key (update time, instance id) of the
// last instance returned and the greatest key this listing may return.
struct InstancePageCursor {
  base::Timestamp after_updated_at{};
  std::string after_instance_id{};
  base::Timestamp through_updated_at{};
  std::string through_instance_id{};
};

struct InstancePage {
  std::vector<InstanceRecord> instances{};
  std::optional<InstancePageCursor> next{};
};

// What a change of several steps goes back to when it fails part-way: the instance record,
// its node-run journal and the length of its event journal, as they stood.
struct InstanceSavepoint {
  InstanceRecord instance{};
  std::vector<NodeRun> node_runs{};
  size_t event_count = 0;
};

// Where the next page of one identity's instances starts: the start time and id of the
// last instance returned.
struct InstanceListCursor {
  base::Timestamp after_started_at{};
  std::string after_instance_id{};
};

struct InstanceListPage {
  std::vector<InstanceRecord> instances{};
  std::optional<InstanceListCursor> next{};
};

struct SaveDraftRequest {
  Identity identity{};
  int64_t expected_revision = 0;
  Definition definition{};
};

struct StartRequest {
  Identity identity{};
  std::string workflow_id{};
  int64_t version = 0;
  base::json::Object input{};
  bool test_run = false;
};

// A reader's latest-run view of one instance's journal: for each node its run with the
// highest attempt, of equal attempts the first in list order (what LatestNodeRuns makes of
// NodeRuns). RefreshNodeRunView brings it up to date copying only the runs saved since
// its last refresh, so a reader that refreshes after every few saves pays for those alone.
class NodeRunView {
 public:
  const std::map<std::string, NodeRun>& latest() const { return latest_; }
  // The caller may set an entry to the run it has just stored; a refresh keeps its own
  // record of where each latest run sits, so such a change never misleads it.
  std::map<std::string, NodeRun>& mutable_latest() { return latest_; }
  // Node ids whose latest run may have changed at the refreshes since the last call (a
  // node may appear more than once); the list is handed over and cleared.
  std::vector<std::string> TakeChanged() { return std::exchange(changed_, {}); }

 private:
  friend class Service;
  std::map<std::string, NodeRun> latest_{};
  // Node id: its latest run's place in the journal and attempt.
  std::unordered_map<std::string, std::pair<size_t, int64_t>> position_{};
  std::vector<std::string> changed_{};
  std::string journal_{};
  uint64_t generation_ = 0;  // the journal's stamps this view follows; 0: none
  uint64_t seen_ = 0;        // saves up to this revision are in the view
};

// The node-run journals of the store, with the revision of each entry's last save, so a
// view takes only what changed. SaveNodeRun keeps the stamps up to date; any other change
// (Mutable, Erase, Replace) drops them, and views read that journal whole until its next
// save makes new ones. Changed under the store's exclusive lock, read under either.
class NodeRunJournals : public EncodedMap<std::vector<NodeRun>> {
 public:
  using Base = EncodedMap<std::vector<NodeRun>>;
  struct RunKeyHash {
    size_t operator()(const std::pair<std::string, int64_t>& k) const noexcept {
      return std::hash<std::string>{}(k.first) ^ (static_cast<size_t>(k.second) * 0x9e3779b97f4a7c15ULL);
    }
  };
  struct Stamps {
    uint64_t generation = 0;           // unique to these stamps: the revision they were made at
    std::vector<uint64_t> revision{};  // by place in the journal
    // The place of the first run of a node and attempt.
    std::unordered_map<std::pair<std::string, int64_t>, size_t, RunKeyHash> position{};
    // (revision, place) of the saves since the stamps were made, in revision order, so a
    // view finds what changed since its last read without walking the whole journal. An
    // entry whose place was saved again later is stale (its revision is not the place's).
    std::vector<std::pair<uint64_t, size_t>> saves{};
  };

  std::vector<NodeRun>& Mutable(const std::string& key) {
    stamps_.erase(key);
    return Base::Mutable(key);
  }
  void Erase(const std::string& key) {
    stamps_.erase(key);
    Base::Erase(key);
  }
  void Replace(Map map) {
    stamps_.clear();
    Base::Replace(std::move(map));
  }
  // Stores the run in place of the first one of its node and attempt, else at the end,
  // with room for `room` runs when the journal grows.
  void Save(const std::string& key, NodeRun&& run, size_t room = 0);
  const Stamps* StampsOf(const std::string& key) const {
    auto it = stamps_.find(key);
    return it == stamps_.end() ? nullptr : &it->second;
  }
  uint64_t revision() const { return revision_; }

 private:
  std::map<std::string, Stamps> stamps_;
  uint64_t revision_ = 0;
};

// Returned records are copies; nested data is never shared with the store.
class Service {
 public:
  // video: the video contracts the production context check calls; definition_video the
  // ones starts and the definition store call. Both must outlive the service.
  explicit Service(const base::Clock& clock = base::RealClock(),
                   const ProductionVideoContracts& video = UnavailableProductionVideoContracts(),
                   const DefinitionVideoServices& definition_video = UnavailableDefinitionVideoServices());
  // Waits for a state file write in progress and for the callers already waiting on one.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stores a new or replacing record under its runtime key once it passes the snapshot
  // check; the way starts and the state file put instances in.
  [[nodiscard]] base::Status InsertInstance(const InstanceRecord& record);
  // Number of instances held.
  size_t InstanceCount() const;

  [[nodiscard]] base::Result<InstanceRecord> GetInstance(const Identity& id,
                                                         std::string_view instance_id) const;
  // The identity's instances, latest start first; a limit outside 1..200 becomes 50. One
  // instance failing the check fails the whole listing.
  [[nodiscard]] base::Result<std::vector<InstanceRecord>> ListInstances(const Identity& id, int limit) const;
  // The same listing a page at a time, latest start first and equal starts by id, from the
  // cursor of the page before (null: the first page); next is set while more follow.
  // Instances started during a walk sort before its cursor and are not returned by it.
  [[nodiscard]] base::Result<InstanceListPage> ListInstancesPage(const Identity& id, int limit,
                                                                 const InstanceListCursor* cursor) const;
  [[nodiscard]] base::Result<InstanceRecord> UpdateInstance(const Identity& id, std::string_view instance_id,
                                                            std::string status,
                                                            std::optional<base::json::Object> output,
                                                            std::optional<ExecutionError> error);
  // UpdateInstance under one exclusive hold that leaves a record whose stored status is
  // one of `keep` as it is (and returns it), so a status a control action set between two
  // operations of the caller survives.
  [[nodiscard]] base::Result<InstanceRecord> UpdateInstanceUnless(const Identity& id,
                                                                  std::string_view instance_id,
                                                                  std::string status,
                                                                  std::optional<base::json::Object> output,
                                                                  std::optional<ExecutionError> error,
                                                                  const std::vector<std::string_view>& keep);
  // UpdateInstanceUnless for a caller that needs only the stored status afterwards: the
  // record is not copied back.
  [[nodiscard]] base::Result<std::string> UpdateInstanceStatusUnless(
      const Identity& id, std::string_view instance_id, std::string status,
      std::optional<base::json::Object> output, std::optional<ExecutionError> error,
      const std::vector<std::string_view>& keep);
  // A control action's status change and its event in one exclusive hold, so no run or
  // other caller can come between them: refused with `refused` unless `allowed` holds for
  // the stored status; otherwise the status is set (output kept, error cleared), the event
  // appended under the stored instance id (id, sequence and time added) and `committed`
  // called before the hold ends. `committed` runs under the engine's lock: it must be
  // cheap and call nothing of the engine.
  struct StatusChange {
    std::string status;
    std::function<bool(std::string_view)> allowed;
    std::string refused;
    Event event;
    std::function<void()> committed{};
  };
  [[nodiscard]] base::Result<InstanceRecord> ChangeInstanceStatus(const Identity& id,
                                                                  std::string_view instance_id,
                                                                  StatusChange change);
  [[nodiscard]] base::Result<InstanceRecord> UpdateInstanceInput(const Identity& id,
                                                                 std::string_view instance_id,
                                                                 base::json::Object input);
  // The node input interventions, kept beside the input so the input still passes its
  // schema; the run loop's node input builder reads them.
  [[nodiscard]] base::Result<InstanceRecord> UpdateNodeInputInterventions(const Identity& id,
                                                                          std::string_view instance_id,
                                                                          base::json::Object interventions);
  [[nodiscard]] base::Result<InstanceRecord> CompareAndSwapInstanceInput(
      const Identity& id, std::string_view instance_id, base::json::Object input,
      const base::Timestamp& expected_updated_at);
  [[nodiscard]] base::Result<InstanceRecord> AdvanceProductionContext(const Identity& id,
                                                                      std::string_view instance_id,
                                                                      int64_t expected_manifest_revision,
                                                                      ProductionRunContext next);

  // Journals. Events and node runs are filed under the instance id exactly as given.
  [[nodiscard]] base::Result<Event> AppendEvent(const Identity& id, Event event);
  // AppendEvent for a caller that needs only whether it was stored: the event moves into
  // its journal and is not copied back.
  [[nodiscard]] base::Status RecordEvent(const Identity& id, Event event);
  // Events with a sequence above `after`; a limit outside 1..500 becomes 200.
  [[nodiscard]] base::Result<std::vector<Event>> Events(const Identity& id, std::string_view instance_id,
                                                        int64_t after, int limit) const;
  [[nodiscard]] base::Result<NodeRun> SaveNodeRun(const Identity& id, NodeRun run);
  // SaveNodeRun for a caller that needs only whether it was stored: the run (the caller's
  // copy, or the caller's run moved in) goes into the journal and nothing comes back.
  [[nodiscard]] base::Status RecordNodeRun(const Identity& id, NodeRun run);
  [[nodiscard]] base::Result<std::vector<NodeRun>> NodeRuns(const Identity& id,
                                                            std::string_view instance_id) const;
  // The view of NodeRuns brought up to date: the same checks and errors as NodeRuns.
  [[nodiscard]] base::Status RefreshNodeRunView(const Identity& id, std::string_view instance_id,
                                                NodeRunView& view) const;
  // The instance as it stands, to hand back to RollBackInstance.
  [[nodiscard]] base::Result<InstanceSavepoint> SavepointInstance(const Identity& id,
                                                                  std::string_view instance_id) const;
  // Puts the record and its node runs back as saved and drops the events appended since;
  // the state file is the caller's.
  [[nodiscard]] base::Status RollBackInstance(const Identity& id, const InstanceSavepoint& savepoint);
  [[nodiscard]] base::Result<Artifact> CreateArtifact(const Identity& id, Artifact artifact);
  [[nodiscard]] base::Result<std::vector<Artifact>> Artifacts(const Identity& id,
                                                              std::string_view instance_id) const;

  // Interactions.
  [[nodiscard]] base::Result<Interaction> CreateInteraction(const Identity& id, Interaction interaction);
  [[nodiscard]] base::Status AttachInteractionControl(const Identity& id, const Interaction& interaction,
                                                      const InteractionControl& control);
  [[nodiscard]] base::Result<InteractionControl> InteractionControlFor(const Identity& id,
                                                                       std::string_view interaction_id) const;
  [[nodiscard]] base::Result<Interaction> CompleteInteraction(const Identity& id,
                                                              std::string_view interaction_id,
                                                              std::string actor_id,
                                                              const base::json::Object& response);
  // Exactly one of several completions racing for one revision wins.
  [[nodiscard]] base::Result<Interaction> CompleteInteractionCAS(const Identity& id,
                                                                 std::string_view interaction_id,
                                                                 int64_t expected_revision,
                                                                 const base::json::Object& response,
                                                                 std::string actor_id);
  // CompleteInteractionCAS that also writes the state file before it lets go of the store,
  // so an answer is either completed and on disk or not taken at all: when the write fails
  // the interaction is put back as it was and the write error returned. An empty path
  // writes nothing.
  [[nodiscard]] base::Result<Interaction> CompleteInteractionDurable(
      const Identity& id, std::string_view interaction_id, int64_t expected_revision,
      const base::json::Object& response, std::string actor_id, const std::filesystem::path& snapshot_path);
  [[nodiscard]] base::Result<std::vector<Interaction>> Interactions(const Identity& id,
                                                                    std::string_view instance_id) const;

  // State file. An empty path does nothing. Returns once a write of the whole store that
  // began after the call is on disk, with that write's status: saves that meet share one
  // write (the store is encoded once for all of them), writes of one path never overlap,
  // and each takes its snapshot after the one before it ended. A save waits behind no more
  // durable operations than were waiting for the file when it came. An exception in the
  // encoding or the write is that write's error for every caller it carried.
  [[nodiscard]] base::Status SaveMemory(const std::filesystem::path& path) const;
  // Accepts the whole file or nothing. A missing file falls back to P.bak, then to nothing.
  // A file whose content is refused is renamed aside to P.rejected-<UTC time> before the
  // error is returned, so the next save cannot overwrite it.
  [[nodiscard]] base::Status LoadMemory(const std::filesystem::path& path);
  // Used in place of the write procedure when set; must outlive the service.
  void SetMemorySnapshotWriter(MemorySnapshotWriter* writer) { snapshot_writer_ = writer; }
  // Who waits for the state file at path now (tests and diagnostics).
  StateFileQueue StateFileQueueOf(const std::filesystem::path& path) const;

  // Starts.
  // The prepared start, written to the state file before any other operation sees it: the
  // new instance waits hidden for a write shared with the saves of that moment, and is
  // removed again when that write fails. A replay meanwhile waits for the outcome.
  [[nodiscard]] base::Result<PreparedWorkflowStartCommit> StartPreparedWorkflowDurable(
      const Identity& id, const Definition& def, const PreparedWorkflowStartRecord& record,
      const std::filesystem::path& state_path);
  [[nodiscard]] base::Result<InstanceRecord> StartPreparedWorkflow(const Identity& id, const Definition& def,
                                                                   const PreparedWorkflowStartRecord& record);
  [[nodiscard]] base::Result<InstanceRecord> GetInstanceByIdempotencyKey(const Identity& id,
                                                                         std::string_view key) const;
  // Always a new instance; the caller writes the state file.
  [[nodiscard]] base::Result<InstanceRecord> StartProductionSnapshot(const Identity& id,
                                                                     const Definition& def,
                                                                     base::json::Object input,
                                                                     const ProductionRunContext& context);
  // Replaces the control context (a JSON copy of at most 65,536 bytes) of the instance as it
  // stands; the caller writes the state file.
  [[nodiscard]] base::Result<InstanceRecord> SetInstanceControlContext(
      const Identity& id, std::string_view instance_id, const base::json::Object& control_context);
  [[nodiscard]] base::Result<InstanceRecord> StartSnapshot(const Identity& id, const Definition& def,
                                                           base::json::Object input);
  [[nodiscard]] base::Result<InstanceRecord> StartManagedSnapshot(const Identity& id, const Definition& def,
                                                                  base::json::Object input);
  [[nodiscard]] base::Result<InstanceRecord> StartManagedSnapshotIdempotent(const Identity& id,
                                                                            const Definition& def,
                                                                            base::json::Object input,
                                                                            std::string_view key);
  [[nodiscard]] base::Result<InstanceRecord> StartApplicationSnapshot(const Identity& id,
                                                                      const Definition& def,
                                                                      base::json::Object input);
  [[nodiscard]] base::Result<InstanceRecord> StartApplicationSnapshotWithPolicy(
      const Identity& id, const Definition& def, base::json::Object input, const ExecutionPolicyPin& pin);
  [[nodiscard]] base::Result<InstanceRecord> StartApplicationSnapshotWithPolicyIdempotent(
      const Identity& id, const Definition& def, base::json::Object input, const ExecutionPolicyPin& pin,
      std::string_view key);

  // Listings across every identity the store holds. Internal: never reachable from a
  // route whose caller chooses the identity. A limit outside 1..1000 becomes 200.
  RecoverableInstancesResult RecoverableInstances(int limit) const;
  [[nodiscard]] base::Result<InstancePage> InstancesByWorkflowIDPage(std::string_view workflow_id,
                                                                     const std::vector<std::string>& statuses,
                                                                     int limit,
                                                                     const InstancePageCursor* cursor) const;
  [[nodiscard]] base::Result<std::vector<InstanceRecord>> InstancesByWorkflowID(
      std::string_view workflow_id, const std::vector<std::string>& statuses, int limit) const;

  // Definition store: one draft per identity and workflow id with its published versions.
  [[nodiscard]] base::Result<DefinitionRecord> SaveDraft(SaveDraftRequest request);
  [[nodiscard]] base::Result<DefinitionRecord> Get(const Identity& id, std::string_view workflow_id) const;
  // Removes the draft; its published versions stay.
  [[nodiscard]] base::Status Delete(const Identity& id, std::string_view workflow_id);
  // The identity's drafts, latest update first; a limit outside 1..200 becomes 50.
  [[nodiscard]] base::Result<std::vector<DefinitionRecord>> List(const Identity& id, int limit) const;
  [[nodiscard]] base::Result<VersionRecord> Publish(const Identity& id, std::string_view workflow_id,
                                                    int64_t expected_revision);
  // A version of 0 or less asks for the latest.
  [[nodiscard]] base::Result<VersionRecord> GetVersion(const Identity& id, std::string_view workflow_id,
                                                       int64_t version) const;
  // A new instance of the draft (test run) or of a published version.
  [[nodiscard]] base::Result<InstanceRecord> Start(StartRequest request);

  // Design recovery (design_recovery.h). Each commit checks everything under the exclusive
  // lock, changes the store, writes the state file (an empty path writes nothing) and puts
  // every change back when the write fails.
  [[nodiscard]] base::Status CommitDesignRecovery(const Identity& id, std::string_view instance_id,
                                                  std::string_view anchor,
                                                  const std::vector<std::string>& affected,
                                                  const DesignRecoveryReceipt& receipt,
                                                  const std::filesystem::path& snapshot_path);
  [[nodiscard]] base::Status CommitWaitingDesignRecovery(const Identity& id,
                                                         const DesignRecoveryReceipt& receipt,
                                                         const std::filesystem::path& snapshot_path);
  // True when a recovery of the request's waiting run was committed with this request.
  [[nodiscard]] base::Result<bool> WaitingDesignRecoveryCommitted(const Identity& id,
                                                                  const DesignRecoveryRequest& request) const;

  // Node re-execution approval (reexecution_approval.h). Controls are JSON objects; nullopt
  // is the absent control (an instance whose control context is empty has none).
  [[nodiscard]] base::Result<runtimev1::ReexecutionApprovalSnapshot> ReexecutionApprovalSnapshot(
      const Identity& id, std::string_view instance_id, std::string_view source_node_id) const;
  [[nodiscard]] base::Status SaveReexecutionApprovalControl(
      const Identity& id, const runtimev1::ReexecutionApprovalSnapshot& expected,
      const std::optional<base::json::Object>& prior, const std::optional<base::json::Object>& next,
      bool reserve, const std::filesystem::path& snapshot_path);
  [[nodiscard]] base::Status ReopenRejectedReexecutionApproval(
      const Identity& id, const runtimev1::ReexecutionApprovalSnapshot& expected,
      const std::optional<base::json::Object>& prior, const std::optional<base::json::Object>& next,
      const std::filesystem::path& snapshot_path);

  // Real joint acceptance records (joint_acceptance_repository.h). The service starts with
  // an in-memory repository; a file repository replaces it once its file loaded.
  [[nodiscard]] base::Status ConfigureRealJointAcceptanceFileRepository(const std::filesystem::path& path);
  [[nodiscard]] base::Result<RealJointAcceptanceRecord> RealJointAcceptance(const base::Context& ctx,
                                                                            const Identity& id,
                                                                            std::string_view instance_id,
                                                                            std::string_view record_id) const;
  // A limit outside 1..1000 becomes 200; the oldest records first.
  [[nodiscard]] base::Result<std::vector<RealJointAcceptanceRecord>> RealJointAcceptances(
      const base::Context& ctx, const Identity& id, std::string_view instance_id, int limit) const;
  [[nodiscard]] base::Result<RealJointAcceptanceRecord> RecordRealJointAcceptance(
      const base::Context& ctx, const Identity& id, RealJointAcceptanceRecord record,
      RealJointAcceptanceEvidenceResolver* resolver);

 private:
  // One write of a state file and the callers it answers (memory_snapshot.cpp).
  struct StateWrite {
    bool done = false;      // under the path writer's mu
    base::Status status{};  // set with done
    // Under the path writer's mu. The durable operations that must have held the file
    // before this write goes ahead of those still waiting (PathWriter::claims when it was
    // opened): a save waits behind no more of them than were waiting when it came.
    uint64_t after = 0;
    int waiters = 0;  // callers waiting for it to end, not the one writing it
    // Run under mu_ exclusively with the write's status once it ended, before any later
    // write of the path takes its snapshot: the prepared starts it carries. Added to only
    // under mu_ held exclusively while the write is still the next one, so the holder that
    // takes it (under mu_) sees every entry.
    std::vector<std::function<void(const base::Status&)>> settle{};
  };
  // Per-path write state. The file is held (busy) by one writer at a time, which takes the
  // snapshot, writes it and settles its write; callers arriving meanwhile wait on `next`.
  struct PathWriter {
    std::mutex mu;                       // guards the members below
    std::condition_variable cv;          // a write ended or the file was let go
    bool busy = false;                   // the file is held
    int claimants = 0;                   // durable operations waiting to hold the file
    uint64_t claims = 0;                 // durable operations that came to hold it, ever
    uint64_t admitted = 0;               // of those, the ones that held it
    int awaiting = 0;                    // callers waiting for a write, not writing
    std::shared_ptr<StateWrite> next{};  // the write callers arriving now wait for
    uint64_t written = 0;                // successful writes of this path
  };
  // A durable operation's hold: the state file first (when a path is given), then mu_
  // exclusively, so it writes its change before anyone else sees it without ever waiting
  // for the file while holding mu_. Letting go releases mu_, then the file.
  class DurableHold {
   public:
    DurableHold() = default;
    DurableHold(DurableHold&&) = default;
    DurableHold& operator=(DurableHold&&) = delete;
    ~DurableHold();
    const std::filesystem::path& path() const { return path_; }

   private:
    friend class Service;
    std::filesystem::path path_{};
    std::shared_ptr<PathWriter> writer_{};
    std::unique_lock<std::shared_mutex> lock_{};
  };

  base::Timestamp Now() const;
  // The write state of a path (made on first use).
  std::shared_ptr<PathWriter> WriterOf(const std::filesystem::path& path) const;
  // The write callers arriving now wait for. Caller holds mu_ in either mode or none.
  static std::shared_ptr<StateWrite> JoinNextWrite(PathWriter& writer);
  // Caller holds no lock: waits until `write` ended, writing it itself when no one else
  // does, and returns its status.
  [[nodiscard]] base::Status AwaitWrite(const std::filesystem::path& path, std::shared_ptr<PathWriter> writer,
                                        const std::shared_ptr<StateWrite>& write) const;
  // Caller holds the file (and mu_ exclusively when `exclusive`): encodes the store once,
  // takes every caller waiting, writes, settles and answers them, and lets go of the file
  // unless `exclusive`, whatever the encoding or the write throws (it becomes the error).
  [[nodiscard]] base::Status LeadWrite(const std::filesystem::path& path, PathWriter& writer,
                                       bool exclusive) const;
  // LeadWrite's encoding and write; `write` is set to the callers taken, `taken` once they are.
  [[nodiscard]] base::Status EncodeAndWrite(const std::filesystem::path& path, PathWriter& writer,
                                            bool exclusive, std::shared_ptr<StateWrite>& write,
                                            bool& taken) const;
  DurableHold HoldStateFile(const std::filesystem::path& path) const;
  [[nodiscard]] base::Result<PreparedWorkflowStartCommit> StartPrepared(
      const Identity& id, const Definition& def, const PreparedWorkflowStartRecord& record,
      const std::filesystem::path* state_path);
  // Caller holds mu_ (either mode).
  PreparedWorkflowStartCommit CommitLocked(const InstanceRecord& stored) const;
  // Writes the store, with every save waiting on the file, through a hold with a path.
  [[nodiscard]] base::Status WriteStateLocked(DurableHold& hold) const;
  // Caller holds `hold`: stores a recovered instance with its node-run and event journals
  // and writes the state file (when the hold has a path). When the write fails, what was
  // there is put back (a journal that did not exist is removed) and the error returned.
  [[nodiscard]] base::Status ReplaceInstanceAndJournalsLocked(const std::string& key, InstanceRecord updated,
                                                              const std::string& journal,
                                                              std::vector<NodeRun> runs,
                                                              std::vector<Event> events, DurableHold& hold);
  // Both interaction completions; writes the state file under the exclusive lock when a
  // path is given, and puts the interaction back when that write fails.
  [[nodiscard]] base::Result<Interaction> CompleteInteractionAt(
      const Identity& id, std::string_view interaction_id, int64_t expected_revision,
      const base::json::Object& response, std::string actor_id, const std::filesystem::path* snapshot_path);
  // Caller holds mu_ (either mode).
  [[nodiscard]] base::Result<bool> WaitingDesignRecoveryReplayLocked(
      const Identity& id, const InstanceRecord& stored, const DesignRecoveryRequest& request) const;
  [[nodiscard]] base::Result<runtimev1::ReexecutionApprovalSnapshot> ReexecutionApprovalSnapshotLocked(
      const Identity& id, std::string_view instance_id, std::string_view source_node_id) const;
  std::shared_ptr<RealJointAcceptanceRepository> AcceptanceRepository() const;
  [[nodiscard]] base::Result<InstanceRecord> StartDefinitionWithContexts(
      const Identity& id, std::string digest, int64_t version, base::json::Object input,
      const Definition& def, bool test_run, std::string_view instance_id,
      std::optional<ProductionRunContext> context, std::optional<ExecutionPolicyPin> pin);
  // The derived id of the key, or the instance already stored under it.
  struct IdempotentTarget {
    std::string instance_id{};
    std::optional<InstanceRecord> existing{};
  };
  [[nodiscard]] base::Result<IdempotentTarget> ResolveIdempotentKey(const Identity& id,
                                                                    std::string_view key) const;
  // Caller holds mu_ (either mode).
  const InstanceRecord* FindOwned(const Identity& id, std::string_view instance_id) const;
  // Caller holds mu_ (either mode). A prepared start not yet on disk: no operation sees it.
  bool PendingLocked(const std::string& key) const {
    return !pending_starts_.empty() && pending_starts_.contains(key);
  }
  // Caller holds mu_ (either mode). The capacity for a journal of the instance that is full
  // at `size` entries: twice that, or at least `per_node` entries for every node of its
  // definition, what a run of the whole graph adds, so a run's saves do not move the
  // journal again and again as it grows.
  size_t JournalRoomLocked(const Identity& id, std::string_view instance_id, size_t size,
                           size_t per_node) const;
  // Caller holds mu_ (either mode). The room for the node-run journal under key when it is
  // full, else 0.
  size_t NodeRunRoomLocked(const Identity& id, const std::string& key, std::string_view instance_id) const;
  // Checks the changed copy and stores it under the write lock.
  [[nodiscard]] base::Result<InstanceRecord> StoreChecked(InstanceRecord copy, bool same_definition);
  // Caller holds mu_ exclusively. The stored record after the update (or kept as it was).
  [[nodiscard]] base::Result<const InstanceRecord*> UpdateInstanceUnlessLocked(
      const Identity& id, std::string_view instance_id, std::string status,
      std::optional<base::json::Object> output, std::optional<ExecutionError> error,
      const std::vector<std::string_view>& keep, const base::Timestamp& now);
  // The checks of SaveNodeRun, and the run completed as it will be stored (its id, attempt).
  [[nodiscard]] base::Status PrepareNodeRun(const Identity& id, NodeRun& run) const;
  // AppendEvent of event, which moves into its journal; the stored event is copied into
  // copy unless that is null.
  [[nodiscard]] base::Status AppendEventCopy(const Identity& id, Event& event, Event* copy);
  // Caller holds no lock. The owner check and the stored-record check, without a copy.
  [[nodiscard]] base::Status CheckInstance(const Identity& id, std::string_view instance_id) const;
  // Caller holds mu_ (either mode). Whether CheckInstance passed this caller and instance
  // with no instance changed since, for a record whose check needs no video contract.
  bool PassedCheckLocked(const Identity& id, std::string_view instance_id) const;

  const base::Clock& clock_;
  const ProductionVideoContracts& video_;
  const DefinitionVideoServices& definition_video_;
  MemorySnapshotWriter* snapshot_writer_ = nullptr;
  // Lock order: a state file's hold (PathWriter::busy), then mu_, then PathWriter::mu.
  // The hold is waited for only without mu_; writers_mu_ is taken alone.
  mutable std::mutex writers_mu_;                                       // guards writers_
  mutable std::map<std::string, std::shared_ptr<PathWriter>> writers_;  // absolute normal path

  // The last CheckInstance that passed without the video contracts: a run's node-run and
  // event saves ask for the same instance over and over while it does not change.
  struct PassedCheck {
    std::string enterprise_code{}, user_id{}, instance_id{};
    uint64_t changes = 0;  // instances_.changes() when it passed
  };
  mutable std::optional<PassedCheck> passed_;  // written under mu_ exclusively, read under either mode

  mutable std::shared_mutex mu_;                                // guards every map below
  std::map<std::string, DefinitionRecord> definitions_;         // definition key
  std::map<std::string, std::vector<VersionRecord>> versions_;  // definition key
  // The three largest maps keep each entry's encoding for the state file.
  EncodedMap<InstanceRecord> instances_;  // runtime key
  // Journals are filed per enterprise as well, so two enterprises' instances with the
  // same caller-chosen id never share them: trimmed enterprise, NUL, instance id as given.
  EncodedMap<std::vector<Event>> events_;
  NodeRunJournals node_runs_;
  std::map<std::string, std::vector<Artifact>> artifacts_;          // runtime key
  std::map<std::string, Interaction> interactions_;                 // runtime key of the interaction id
  std::map<std::string, InteractionControl> interaction_controls_;  // same key as its interaction
  // The highest `id` given to an instance, kept above every id held: ids never repeat,
  // also after a start is taken back. The state file carries it when no id held shows it.
  int64_t last_instance_record_id_ = 0;
  // The same for definitions: a deleted definition's id is never given to a new one.
  int64_t last_definition_record_id_ = 0;
  // Prepared starts inserted and waiting for their write, by runtime key: hidden from every
  // operation, and removed with their journals when that write fails.
  struct PendingStart {
    std::filesystem::path path;
    std::shared_ptr<PathWriter> writer;
    std::shared_ptr<StateWrite> write;
  };
  std::map<std::string, PendingStart> pending_starts_;

  // Independent of mu_: the repository has its own lock.
  mutable std::mutex acceptances_mu_;  // guards acceptances_ (the pointer)
  std::shared_ptr<RealJointAcceptanceRepository> acceptances_ = NewMemoryRealJointAcceptanceRepository();
};

}  // namespace workflow::runtimev1
