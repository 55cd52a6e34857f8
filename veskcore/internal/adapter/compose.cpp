// The composition root: NewServer builds every service of the adapter from the
// configuration, in start-up order, and nothing else builds services. A service that is
// not part of this build keeps its null object (services.h).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/capability_routes.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/runtime_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/stale_temp_files.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/core_application.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"
#include "veskcore/internal/adapter/dispatch/executor.h"
#include "veskcore/internal/adapter/mcp/mcp.h"
#include "veskcore/internal/adapter/runtime_sync.h"
#include "veskcore/internal/adapter/workflowhost/coding_capability.h"
#include "veskcore/internal/adapter/workflowhost/managed_checkpoint_parent.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"
#include "veskcore/internal/adapter/workflowhost/workflow_coordinator_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

// The step-list workflow runtime behind the executor's workflow route.
class StepWorkflows final : public StepWorkflowRuntime {
 public:
  explicit StepWorkflows(std::shared_ptr<workflowruntime::Runtime> runtime) : runtime_(std::move(runtime)) {}

  base::Result<json::Value> Run(const base::Context& ctx, const WorkflowRunRequest& rq) override {
    workflowruntime::RunRequest run;
    run.user_id = rq.user_id;
    run.enterprise_code = rq.enterprise_code;
    run.instance_code = rq.instance_code;
    run.workflow_id = rq.workflow_id;
    run.job_id = rq.job_id;
    run.workflow_name = rq.workflow_name;
    run.arguments = rq.arguments;
    run.session_generation = rq.session_generation;
    run.authorization_epoch = rq.authorization_epoch;
    auto snapshot = runtime_->Run(ctx, run);
    if (!snapshot) return base::Fail(snapshot.error());
    return json::ToValue(*snapshot);
  }

 private:
  std::shared_ptr<workflowruntime::Runtime> runtime_;
};

std::shared_ptr<skillruntime::Runtime> NewSkillRuntime(const Config& cfg) {
  skillruntime::Config rc;
  rc.VeskCloudBaseURL = cfg.VeskCloudBaseURL;
  rc.RuntimeDir = cfg.RuntimeDir;
  rc.PythonCommand = cfg.PythonCommand;
  rc.InstanceToken = cfg.InstanceToken;
  rc.ServiceWorker = cfg.ServiceWorker;
  std::string runtime_dir = cfg.RuntimeDir;
  rc.PythonSkillAllowed = [runtime_dir] { return runtimepolicy::PythonSkillAllowed(runtime_dir); };
  return skillruntime::New(std::move(rc));
}

std::shared_ptr<workflowruntime::Runtime> NewStepWorkflowRuntime(const Config& cfg) {
  workflowruntime::Config wc;
  wc.VeskCloudBaseURL = cfg.VeskCloudBaseURL;
  wc.RuntimeDir = cfg.RuntimeDir;
  wc.PythonCommand = cfg.PythonCommand;
  wc.InstanceToken = cfg.InstanceToken;
  std::string runtime_dir = cfg.RuntimeDir;
  wc.WorkflowAllowed = [runtime_dir] { return runtimepolicy::WorkflowAllowed(runtime_dir); };
  wc.WorkflowSyncEnabled = [runtime_dir] {
    return runtimepolicy::boolAt(runtime_dir, true, "workflow_sync", "enabled");
  };
  return workflowruntime::New(std::move(wc));
}

}  // namespace

std::shared_ptr<Server> NewServer(Config cfg, ServerOptions options) {
  // 1. The configuration copy. Temporary files a killed process left behind go first,
  // before any store of this process writes.
  // Under the runtime directory's lock a temporary file of any age is a killed process's:
  // the kill loop that restarts at once must not leave one behind per kill.
  const std::filesystem::path root = runtimeRoot(cfg);
  std::shared_ptr<const void> runtime_dir_lock = takeRuntimeDirLock(root);
  const bool exclusive = runtime_dir_lock != nullptr;
  std::vector<std::filesystem::path> state_dirs;
  for (const std::string& file : {workflowV1StatePath(cfg), workflowRealJointAcceptanceStatePath(cfg),
                                  videoParentStatePath(cfg), workflowSnapshotStatePath(cfg)}) {
    state_dirs.push_back(std::filesystem::path(file).parent_path());
  }
  removeStaleTempFiles(root, exclusive ? std::chrono::seconds(0) : kStaleTempAge, state_dirs);
  std::shared_ptr<Server> s(new Server(std::move(cfg), options));
  s->runtime_dir_lock_ = std::move(runtime_dir_lock);
  s->self_ = s;
  // 2-5. The workflow instance service loaded from its state file, with its joint
  // acceptance log, the video production parent store and the workflow snapshot store
  // (opening errors kept by the host).
  s->workflow_v1_state_ = workflowV1StatePath(s->cfg_);
  s->workflow_v1_ = std::make_shared<WorkflowV1Host>(s->cfg_, s->tasks_, s->clock());
  s->coding_sessions_ = newCodingExecutionSessions(s->tasks_);
  s->workflow_v1_->AttachServer(s.get());
  // 6. The application registry with the software-robot application; a registration
  // error is kept and reported by every application operation.
  s->catalog_application_id_ = std::string(kCatalogApplicationID);
  Services& sv = s->services_;
  sv.workflow_host = s->workflow_v1_;
  Server* slot = s.get();
  s->hosted_applications_ = std::make_shared<HostedApplications>(
      newCoreApplicationRegistry([slot] { return slot; }, s->cfg_), s->catalog_application_id_);
  sv.applications = s->hosted_applications_;
  // 7-8. The skill runtime and the step-list workflow runtime.
  std::shared_ptr<skillruntime::Runtime> skills = NewSkillRuntime(s->cfg_);
  // Checkpointed skill runs stay alive only while the workflow node that granted them is
  // active. The server owns the runtime, so it outlives both validators.
  Server* server = s.get();
  skills->SetCheckpointParentValidator([server](const base::Context& ctx, const std::string& enterprise,
                                                const std::string& user, const std::string& application,
                                                const std::string& instance, const std::string& invocation,
                                                bool formal_recovery) {
    return managedCheckpointParentActive(*server, ctx, enterprise, user, application, instance, invocation,
                                         formal_recovery);
  });
  skills->SetCheckpointReexecutionParentValidator(
      [server](const base::Context& ctx, const cloudcontracts::executioncheckpoint::Grant& grant) {
        return managedCheckpointReexecutionParentActive(*server, ctx, grant);
      });
  std::shared_ptr<workflowruntime::Runtime> workflows = NewStepWorkflowRuntime(s->cfg_);
  sv.step_workflows = std::make_shared<StepWorkflows>(workflows);
  // Application adapter programs: leases, managed starts from installed assets, native
  // resource delegations.
  s->application_adapter_host_ =
      std::make_shared<ApplicationAdapterHost>(*s, skills, s->hosted_applications_);
  sv.application_adapters = s->application_adapter_host_;
  sv.native_resources = NewNativeResources(s->application_adapter_host_);
  SkillServices skill = NewSkillServices(*s, std::move(skills), std::move(workflows));
  sv.skills = std::move(skill.skills);
  sv.runtime_sync = std::move(skill.runtime_sync);
  // The capability store of the runtime directory: a deployment cache swap that a killed
  // process left half done is undone before anything reads the caches.
  if (auto st = s->capability_store_.RecoverInterruptedCommits(); !st) {
    base::Log("capability store recovery failed: ", st.error().text());
  }
  sv.capabilities = NewCapabilityRouting(*s);
  sv.mcp = NewMcpEndpoint(*s);
  // The artifact transfer around skill runs (hydration before, publication after).
  sv.artifacts = std::make_shared<artifacts::Transfer>(s->cfg_, s->artifactClient(), s->artifactLocks());
  // 9. The dispatch path over these services.
  sv.execute_dispatch = NewDispatchExecutor(*s);
  // 10-12. The local-revision upstream (the cloud's when it is configured); the coordinator
  // over the node executor, with the state-file write as its checkpoint; the desktop node
  // executor replaces the stand-in first.
  s->workflow_local_revisions_ = newWorkflowLocalRevisions(s->cfg_, s->httpClient());
  s->workflow_v1_->SetNodeExecutor(std::make_unique<coreWorkflowNodeExecutor>(s.get()));
  s->workflow_v1_->SetRunner(NewWorkflowCoordinatorRunner(*s->workflow_v1_));
  // 13. Before any listener starts: unfinished jobs resume, undelivered callbacks go out again.
  recoverBackgroundJobs(*s);
  // 14-15. Recovery of workflow instances (a task) and of video shot sequences.
  std::optional<WorkflowIdentity> identity;
  if (auto id = s->workflowIdentity()) identity = *id;
  WorkflowV1Host* host = s->workflow_v1_.get();
  (void)s->tasks_.Start([host, identity](const base::Context&) { host->recoverWorkflowV1(identity); });
  recoverVideoShotSequences(*s, *host);
  return s;
}

}  // namespace veskcore::adapter
