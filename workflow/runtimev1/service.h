// The workflow instance service: every workflow instance of the process with its events,
// node runs, interactions, interaction controls and artifacts, in memory under one
// read-write lock. Every operation is scoped to the caller's identity, and every instance
// passes the snapshot check before it leaves the store or is stored again.
//   workflow::runtimev1::Service svc(base::RealClock(), video_contracts);
//   auto inst = svc.GetInstance({"ent", "user-1"}, "wfi_0123...");
//   auto ev = svc.AppendEvent({"ent", "user-1"}, {.instance_id = inst->instance_id, .type = "node.ready"});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "workflow/production_run_context.h"
#include "workflow/runtimev1/instance.h"

namespace workflow::runtimev1 {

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

inline constexpr int kDefaultInstanceLimit = 50;
inline constexpr int kMaxInstanceLimit = 200;
inline constexpr int kDefaultEventLimit = 200;
inline constexpr int kMaxEventLimit = 500;

// Returned records are copies; nested data is never shared with the store.
class Service {
 public:
  // video: the video contracts the production context check calls; it must outlive the
  // service.
  explicit Service(const base::Clock& clock = base::RealClock(),
                   const ProductionVideoContracts& video = UnavailableProductionVideoContracts());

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
  [[nodiscard]] base::Result<InstanceRecord> UpdateInstance(const Identity& id, std::string_view instance_id,
                                                            std::string status,
                                                            std::optional<json::Object> output,
                                                            std::optional<ExecutionError> error);
  [[nodiscard]] base::Result<InstanceRecord> UpdateInstanceInput(const Identity& id,
                                                                 std::string_view instance_id,
                                                                 json::Object input);
  [[nodiscard]] base::Result<InstanceRecord> CompareAndSwapInstanceInput(
      const Identity& id, std::string_view instance_id, json::Object input,
      const base::Timestamp& expected_updated_at);
  [[nodiscard]] base::Result<InstanceRecord> AdvanceProductionContext(const Identity& id,
                                                                      std::string_view instance_id,
                                                                      int64_t expected_manifest_revision,
                                                                      ProductionRunContext next);

  // Journals. Events and node runs are filed under the instance id exactly as given.
  [[nodiscard]] base::Result<Event> AppendEvent(const Identity& id, Event event);
  // Events with a sequence above `after`; a limit outside 1..500 becomes 200.
  [[nodiscard]] base::Result<std::vector<Event>> Events(const Identity& id, std::string_view instance_id,
                                                        int64_t after, int limit) const;
  [[nodiscard]] base::Result<NodeRun> SaveNodeRun(const Identity& id, NodeRun run);
  [[nodiscard]] base::Result<std::vector<NodeRun>> NodeRuns(const Identity& id,
                                                            std::string_view instance_id) const;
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
                                                              const json::Object& response);
  // Exactly one of several completions racing for one revision wins.
  [[nodiscard]] base::Result<Interaction> CompleteInteractionCAS(const Identity& id,
                                                                 std::string_view interaction_id,
                                                                 int64_t expected_revision,
                                                                 const json::Object& response,
                                                                 std::string actor_id);
  [[nodiscard]] base::Result<std::vector<Interaction>> Interactions(const Identity& id,
                                                                    std::string_view instance_id) const;

 private:
  base::Timestamp Now() const;
  // Caller holds mu_ (either mode).
  const InstanceRecord* FindOwned(const Identity& id, std::string_view instance_id) const;
  // Checks the changed copy and stores it under the write lock.
  [[nodiscard]] base::Result<InstanceRecord> StoreChecked(InstanceRecord copy);

  const base::Clock& clock_;
  const ProductionVideoContracts& video_;
  mutable std::shared_mutex mu_;                     // guards every map below
  std::map<std::string, InstanceRecord> instances_;  // runtime key
  // Journals are filed per enterprise as well, so two enterprises' instances with the
  // same caller-chosen id never share them: trimmed enterprise, NUL, instance id as given.
  std::map<std::string, std::vector<Event>> events_;
  std::map<std::string, std::vector<NodeRun>> node_runs_;
  std::map<std::string, std::vector<Artifact>> artifacts_;          // runtime key
  std::map<std::string, Interaction> interactions_;                 // runtime key of the interaction id
  std::map<std::string, InteractionControl> interaction_controls_;  // same key as its interaction
};

}  // namespace workflow::runtimev1
