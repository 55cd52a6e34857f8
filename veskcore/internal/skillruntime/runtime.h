// The skill runtime: the desktop's authorized skill set kept under the runtime directory
// and the execution of local Python skills from it through the runner script.
// The dispatch executor builds one Runtime from the adapter configuration and calls
// ExecuteWithArtifactOrigins for every tool dispatch that routes to a local skill:
//   skillruntime::Config rc;  // RuntimeDir, PythonCommand, VeskCloudBaseURL, ... from the adapter's Config
//   rc.RuntimeDir = cfg.RuntimeDir; rc.PythonCommand = cfg.PythonCommand;
//   auto rt = skillruntime::New(std::move(rc));
//   skillruntime::Outcome out = rt->ExecuteWithArtifactOrigins(ctx, origins, skill_dispatch);
//   if (!out.status) { /* refused or not started: out.status.error().text() */ }
//   else { /* out.result.status: "success"/"completed", or failed with error_code */ }
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "cloudcontracts/executioncheckpoint/checkpoint.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/readiness.h"
#include "veskcore/internal/skillruntime/runtime_json.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::skillruntime {

// Refusal texts compared by callers (the workflow node executor compares composed texts
// such as "local_skill_snapshot_not_ready:local_skill_not_in_workspace" verbatim).
inline constexpr std::string_view kCloudRouteRequired = "cloud_route_required";
inline constexpr std::string_view kLocalSkillSnapshotNotReady = "local_skill_snapshot_not_ready";
inline constexpr std::string_view kManagedCloudSkillSnapshotNotReady =
    "managed_cloud_skill_snapshot_not_ready";
inline constexpr std::string_view kDesktopPolicyPythonSkillDisabled = "desktop_policy_python_skill_disabled";
inline constexpr std::string_view kSkillRuntimeDependenciesNotReady = "skill_runtime_dependencies_not_ready";
inline constexpr std::string_view kLocalSkillFailed = "local_skill_failed";
inline constexpr std::string_view kLocalSkillInvalidOutput = "local_skill_invalid_output";
inline constexpr std::string_view kLocalSkillWorkspacePathInvalid = "local_skill_workspace_path_invalid";
inline constexpr std::string_view kExecutionCheckpointResolutionUnavailable =
    "execution_checkpoint_resolution_unavailable";

// Environment variables of the adapter that a skill process never inherits.
inline constexpr const auto& kChildSecretVariables = base::kAdapterSecretVariables;

// Local path of every input artifact already downloaded for a call → its artifact reference.
using ArtifactOrigins = std::map<std::string, std::string>;

// Validator of checkpoint parents, installed by the server (may be empty):
// (ctx, enterprise code, user id, application id, workflow instance id, governed
// invocation id, formal recovery) → error when the parent step is not active.
using CheckpointParentValidator =
    std::function<base::Status(const base::Context&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, bool)>;

struct checkpointDirectories;

struct Config {
  std::string VeskCloudBaseURL;  // blank disables skill sync
  std::string RuntimeDir;        // ".runtime" when blank; otherwise kept exactly
  std::string PythonCommand;     // "python" when blank; one program, never split into words
  std::string InstanceToken;     // bearer credential towards the cloud
  bool ServiceWorker = false;
  // How long the entry keyword probe may take; a probe that runs out is not a proof.
  // Zero or negative means the default of 3 seconds.
  std::chrono::milliseconds EntryProbeTimeout{0};
  CheckpointParentValidator CheckpointParentActive;
  // The desktop policy switch local_execution.allow_python_skill, read afresh on every
  // run; empty means allowed (no policy file). The policy cache installs it.
  std::function<bool()> PythonSkillAllowed;
};

// What an execution returns. status holds an error when the call was refused or could
// not be started (result is then empty); a run that was taken up and failed comes back
// with an ok status and result.status other than "success"/"completed".
struct Outcome {
  skill::Result result;
  base::Status status;
};

class Runtime {
 public:
  // Applies the defaults; touches no file.
  explicit Runtime(Config cfg);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs one skill call on this machine. ctx bounds the skill process: when it ends the
  // whole process group is killed and the result is "local_skill_failed".
  [[nodiscard]] Outcome Execute(const base::Context& ctx, const skill::Dispatch& dispatch);
  [[nodiscard]] Outcome ExecuteWithArtifactOrigins(const base::Context& ctx, const ArtifactOrigins& origins,
                                                   const skill::Dispatch& dispatch);

  // The verdict of the entry keyword probe: proven closed, not proven (an open entry, no
  // entry, not a control keyword, a failed probe), or no answer within EntryProbeTimeout.
  enum class EntryProbe { kRejects, kNotProven, kTimedOut };
  [[nodiscard]] EntryProbe ProbeLocalEntryControlKeyword(const base::Context& ctx, std::string_view keyword,
                                                         const skill::Dispatch& dispatch);
  // True only when the installed entry provably cannot take the control keyword
  // ("_application_version", "_provider_policy_hash", "_workflow_content_hash"); a probe
  // that ran out of time is logged, and proves nothing.
  bool LocalEntryRejectsControlKeyword(const base::Context& ctx, std::string_view keyword,
                                       const skill::Dispatch& dispatch);

  // Both made once at start-up, before any run.
  void SetCheckpointParentValidator(CheckpointParentValidator fn) {
    cfg_.CheckpointParentActive = fn;
    checkpoints_->SetParentValidator(std::move(fn));
  }
  void SetCheckpointReexecutionParentValidator(
      cloudcontracts::executioncheckpoint::ReexecutionParentValidator fn) {
    checkpoints_->SetReexecutionParentValidator(std::move(fn));
  }

  const Config& config() const { return cfg_; }
  const std::filesystem::path& runtimeDir() const { return runtime_dir_; }

  // --- used by the skill sync of this module ---
  template <class T>
  [[nodiscard]] base::Status writeRuntimeJSON(std::string_view rel, const T& value) const {
    return skillruntime::writeRuntimeJSON(runtime_dir_, rel, value);
  }
  // Resolves the installed skill for a run and ensures the runtime base.
  [[nodiscard]] base::Result<catalogSkill> syncSkill(const base::Context& ctx,
                                                     const skill::Dispatch& dispatch);
  // Directories skills, workspace, tmp and the runner script (rewritten when it differs).
  [[nodiscard]] base::Status ensureRuntimeBase();
  // The base, then skills/(base name of entry) with content.
  [[nodiscard]] base::Status ensureRuntimeFiles(std::string_view entry, std::string_view content);
  [[nodiscard]] base::Result<catalogSkill> resolveInstalledLocalSkill(const skill::Dispatch& dispatch) const;
  [[nodiscard]] base::Result<catalogSkill> resolveInstalledManagedCloudSkill(
      const skill::Dispatch& dispatch) const;
  [[nodiscard]] base::Status requireSkillActionAuthorization(const skill::Dispatch& dispatch,
                                                             const executionWorkspaceSkill& skill) const;
  bool localSkillReady(const catalogSkill& skill) const;
  [[nodiscard]] base::Result<skillFileCache> readSkillFileCache(std::string_view skill_code) const;
  [[nodiscard]] base::Result<std::vector<catalogSkill>> readCachedManifest() const;
  DependencyProber dependencyProber() const;
  // Skill sync and managed cloud skill sync rewrite the same files: both hold syncMu.
  std::mutex& syncMu() { return syncMu_; }
  std::shared_mutex& authorizationMu() { return authorizationMu_; }

 private:
  Outcome execute(const base::Context& ctx, const ArtifactOrigins& origins, const skill::Dispatch& dispatch);
  Outcome invokeLocalPython(const base::Context& ctx, const ArtifactOrigins& origins,
                            const skill::Dispatch& dispatch, const catalogSkill& skill);
  [[nodiscard]] base::Result<executionWorkspaceCache> readExecutionWorkspace() const;

  Outcome runPython(const base::Context& ctx, const ArtifactOrigins& origins, const skill::Dispatch& dispatch,
                    const catalogSkill& skill, const std::optional<checkpointDirectories>& checkpoint);

  Config cfg_;
  std::filesystem::path runtime_dir_;
  std::unique_ptr<cloudcontracts::executioncheckpoint::Checkpoints> checkpoints_;
  std::shared_mutex
      authorizationMu_;  // guards the three authorization files (taken by sync and invalidation)
  std::mutex syncMu_;    // held for the whole of one skill sync
};

std::unique_ptr<Runtime> New(Config cfg);

}  // namespace veskcore::skillruntime
