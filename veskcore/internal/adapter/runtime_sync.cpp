#include "veskcore/internal/adapter/runtime_sync.h"

#include "base/json/record.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/skillsync/runtime_routes.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::adapter {

namespace {

constexpr std::string_view kErrApplicationDeploymentSyncPartial = "application_deployment_sync_partial";

struct SkillSide {
  std::shared_ptr<skillruntime::Runtime> runtime;
  std::unique_ptr<skillsync::SkillSync> sync;
  skillsync::SkillsStepConfig step;
};

std::string nowUTC() {
  auto now = base::Timestamp::Now(base::RealClock()).UTC().FormatRFC3339Nano();
  return now ? *now : std::string();
}

struct WorkflowSide {
  std::shared_ptr<workflowruntime::Runtime> runtime;
  std::string UserID, HomeID;  // configured fallbacks of the request's identity
};

// Both workflow steps under one policy check: the snapshot catalogue (of the configured
// identity, never the request's) and the step-list workflows. The policy is checked here,
// before the runtime's own base-URL check, so that a desktop with workflow sync switched off
// reports no error. A failed sync still yields the record it started with, so the result
// stays whole; a snapshot step that does not run leaves the zero catalogue record.
struct WorkflowsStepOutcome {
  base::json::RawJson workflows;
  base::Status status;
  base::json::RawJson snapshots;
  base::Status snapshots_status;
};

WorkflowsStepOutcome workflowsStep(const base::Context& ctx, Server& s, const WorkflowSide& side,
                                   const skillsync::RuntimeSyncRequest& rq) {
  const workflowruntime::Config& wc = side.runtime->config();
  std::string user = base::FirstNonBlank({rq.user_id, side.UserID});
  std::string home = base::FirstNonBlank({rq.home_id, side.HomeID});
  WorkflowsStepOutcome out;
  workflowruntime::SyncResult res;
  res.schema = workflowruntime::kSyncResultSchema;
  WorkflowSnapshotCatalogSyncResult snapshots;
  bool on =
      (!wc.WorkflowSyncEnabled || wc.WorkflowSyncEnabled()) && (!wc.WorkflowAllowed || wc.WorkflowAllowed());
  if (!on) {
    res.user_id = user;
    res.home_id = home;
    res.completed_at = nowUTC();
  } else {
    const Config& cfg = s.cfg();
    if (!cfg.ServiceWorker && !base::IsBlank(cfg.EnterpriseCode) && !base::IsBlank(cfg.InstanceCode) &&
        !base::IsBlank(cfg.UserID)) {
      auto synced = SyncWorkflowSnapshotCatalog(s, ctx);
      snapshots = std::move(synced.result);
      out.snapshots_status = std::move(synced.status);
    }
    if (auto synced = side.runtime->Sync(ctx, {user, home, rq.workflow_limit})) {
      res = std::move(*synced);
    } else {
      out.status = std::unexpected(synced.error());
      res.user_id = base::TrimSpace(user);
      res.home_id = base::TrimSpace(home);
      res.completed_at = nowUTC();
    }
  }
  auto text = base::json::Encode(res);
  out.workflows = base::json::RawJson{text ? std::move(*text) : std::string()};
  auto snapshotsText = base::json::Encode(snapshots);
  out.snapshots = base::json::RawJson{snapshotsText ? std::move(*snapshotsText) : std::string()};
  return out;
}

void answer(base::http::Response& rs, const skillsync::RouteAnswer& a) {
  writeEnvelope(rs, a.status, a.code, a.msg, a.data ? &*a.data : nullptr);
}

class SkillRuntimeOnServer final : public SkillRuntimeService {
 public:
  explicit SkillRuntimeOnServer(std::shared_ptr<SkillSide> side) : side_(std::move(side)) {}

  SkillOutcome Execute(const base::Context& ctx, const ArtifactOrigins& origins,
                       const skill::Dispatch& d) override {
    skillruntime::Outcome out = side_->runtime->ExecuteWithArtifactOrigins(ctx, origins, d);
    return {std::move(out.result), std::move(out.status)};
  }
  base::Result<base::json::Array> Inventory(const base::Context& ctx) override {
    return side_->sync->Inventory(ctx);
  }
  base::Result<base::json::Array> AuthorizedLocalInventory() override {
    return side_->sync->AuthorizedLocalInventory();
  }
  base::Result<skillsync::StoredIdentity> CurrentAuthorizationIdentity() override {
    return side_->sync->CurrentAuthorizationIdentity();
  }
  bool LocalEntryRejectsControlKeyword(const base::Context& ctx, std::string_view keyword,
                                       const skill::Dispatch& d) override {
    return side_->runtime->LocalEntryRejectsControlKeyword(ctx, keyword, d);
  }

 private:
  std::shared_ptr<SkillSide> side_;
};

class RuntimeSyncOnServer final : public RuntimeSyncService {
 public:
  RuntimeSyncOnServer(Server& s, std::shared_ptr<SkillSide> side, std::shared_ptr<WorkflowSide> wf)
      : s_(s), side_(std::move(side)), wf_(std::move(wf)) {}

  bool available() const override { return true; }

  // The application, robot catalogue, skills, workflow (snapshot catalogue and step-list)
  // and cache steps run here. Every step runs
  // whatever the earlier ones did; the first error in step order is the one returned.
  std::pair<skillsync::RuntimeSyncResult, base::Status> Sync(const base::Context& ctx,
                                                             const skillsync::RuntimeSyncRequest& rq) {
    skillsync::RuntimeSyncResult res;
    auto [applications, applicationsStatus] = applicationsStep(ctx, rq);
    auto [robots, robotsStatus] = softwareRobotsStep(ctx, rq, applications);
    res.applications = std::move(applications);
    res.software_robots = std::move(robots);
    auto out = skillsync::RuntimeSkillsStep(ctx, *side_->sync, side_->step, rq);
    res.skills = std::move(out.result);
    WorkflowsStepOutcome wf = workflowsStep(ctx, s_, *wf_, rq);
    res.workflows = std::move(wf.workflows);
    res.workflow_snapshots = std::move(wf.snapshots);
    res.cache = s_.runtimeCacheSummary();
    res.completed_at = nowUTC();
    // The first error in this order: skills, workflows, snapshots, robots, applications.
    base::Status st = std::move(out.status);
    for (base::Status* next : {&wf.status, &wf.snapshots_status, &robotsStatus, &applicationsStatus}) {
      if (st) st = std::move(*next);
    }
    return {std::move(res), std::move(st)};
  }

  // The identity of the request first, the configuration second; the session
  // generation only from the request.
  std::pair<base::json::Value, base::Status> applicationsStep(const base::Context& ctx,
                                                              const skillsync::RuntimeSyncRequest& rq) {
    const Config& cfg = s_.cfg();
    auto out = s_.capabilityStore().Sync(ctx, cfg.VeskCloudBaseURL,
                                         base::FirstNonBlank({rq.enterprise_code, cfg.EnterpriseCode}),
                                         base::FirstNonBlank({rq.instance_code, cfg.InstanceCode}),
                                         base::FirstNonBlank({rq.user_id, cfg.UserID}),
                                         base::TrimSpace(rq.session_generation), cfg.InstanceToken);
    base::Status st = std::move(out.status);
    if (!st) {
      out.result.error = st.error().text();
    } else if (!out.result.application_errors.empty()) {
      st = base::Fail(kErrApplicationDeploymentSyncPartial);
    }
    auto value = base::json::ToValue(out.result);
    return {value ? std::move(*value) : base::json::Value(), std::move(st)};
  }

  // The robot catalogue: pulled only for a desktop whose deployment lists the catalogue
  // application and whose identity is whole; otherwise the empty record.
  std::pair<base::json::Value, base::Status> softwareRobotsStep(const base::Context& ctx,
                                                                const skillsync::RuntimeSyncRequest& rq,
                                                                const base::json::Value& applications) {
    auto* apps = s_.hostedApplications();
    if (!apps) return {base::json::Value(), base::Ok()};
    const Config& cfg = s_.cfg();
    const std::string enterprise = base::FirstNonBlank({rq.enterprise_code, cfg.EnterpriseCode});
    const std::string instance = base::FirstNonBlank({rq.instance_code, cfg.InstanceCode});
    const std::string user = base::FirstNonBlank({rq.user_id, cfg.UserID});
    bool listed = false;
    const auto* obj = applications.IfObject();
    if (const auto* ids = obj ? obj->FindArray("applications") : nullptr) {
      for (const auto& id : *ids)
        listed = listed || (id.IsString() && id.AsString() == s_.catalogApplicationID());
    }
    const bool enabled =
        !cfg.ServiceWorker && listed && !enterprise.empty() && !instance.empty() && !user.empty();
    return apps->applicationCatalogSyncReport(ctx, enabled, enterprise, user, instance);
  }

  base::Result<RuntimeSyncCounts> SyncAtStart(const base::Context& ctx) override {
    auto [res, st] = Sync(ctx, {});
    if (!st) return std::unexpected(st.error());
    auto wf = res.workflows.empty() ? base::Result<base::json::Value>(base::json::Value())
                                    : base::json::Read(res.workflows.text);
    const base::json::Object* wfo = wf ? wf->IfObject() : nullptr;
    const base::json::Number* defs = wfo ? wfo->FindNumber("definitions") : nullptr;
    return RuntimeSyncCounts{res.skills.manifest_count, defs ? defs->AsInt64().value_or(0) : 0};
  }

  void ServeSync(base::http::Request& rq, base::http::Response& rs) override {
    answer(rs,
           skillsync::HandleRuntimeSync(
               rq.context, rq.body, [this](const base::Context& ctx, const skillsync::RuntimeSyncRequest& r) {
                 return Sync(ctx, r);
               }));
  }

  void ServeInvalidate(base::http::Request& rq, base::http::Response& rs) override {
    answer(rs, skillsync::HandleRuntimeSessionInvalidate(
                   rq.context, [this](const base::Context& ctx) { return Invalidate(ctx); }));
  }

  skillsync::SyncOutcome SyncManagedCloudSkills(const base::Context& ctx) {
    const Config& cfg = s_.cfg();
    skillsync::SyncRequest rq;
    rq.InstanceCode =
        base::IsBlank(cfg.InstanceCode) ? std::string(kManagedCloudSkillsInstance) : cfg.InstanceCode;
    rq.IncludeFiles = true;
    return side_->sync->Sync(ctx, rq);
  }

  skillsync::SyncOutcome SyncManagedCloudSkill(const base::Context& ctx, std::string_view skill_code) {
    return side_->sync->SyncManagedCloudSkill(ctx, skill_code);
  }

  // Application adapters, then the hosted applications, then the skill runtime's
  // authorization, then the deployment caches.
  base::Status Invalidate(const base::Context& ctx) {
    if (auto* host = s_.applicationAdapterHost()) host->invalidateLocalApplicationAdapters();
    if (auto* apps = s_.hostedApplications()) apps->InvalidateAuthorization(ctx);
    if (auto st = side_->sync->InvalidateAuthorization(ctx); !st) return st;
    return s_.capabilityStore().Invalidate();
  }

 private:
  Server& s_;
  std::shared_ptr<SkillSide> side_;
  std::shared_ptr<WorkflowSide> wf_;
};

}  // namespace

SkillServices NewSkillServices(Server& s, std::shared_ptr<skillruntime::Runtime> runtime,
                               std::shared_ptr<workflowruntime::Runtime> workflows) {
  const Config& cfg = s.cfg();
  auto wf = std::make_shared<WorkflowSide>(WorkflowSide{std::move(workflows), cfg.UserID, cfg.HomeID});
  auto side = std::make_shared<SkillSide>();
  side->runtime = std::move(runtime);
  std::string dir = cfg.RuntimeDir;
  auto syncEnabled = [dir] { return runtimepolicy::boolAt(dir, true, "skill_sync", "enabled"); };
  side->sync = std::make_unique<skillsync::SkillSync>(*side->runtime,
                                                      skillsync::Options{.SkillSyncEnabled = syncEnabled});
  side->step = {cfg.EnterpriseCode, cfg.InstanceCode, cfg.UserID, syncEnabled,
                [dir] { return runtimepolicy::PythonSkillAllowed(dir); }};
  return SkillServices{std::make_shared<SkillRuntimeOnServer>(side),
                       std::make_shared<RuntimeSyncOnServer>(s, side, wf)};
}

std::pair<skillsync::RuntimeSyncResult, base::Status> SyncRuntime(Server& s, const base::Context& ctx,
                                                                  const skillsync::RuntimeSyncRequest& rq) {
  auto* sync = dynamic_cast<RuntimeSyncOnServer*>(s.services().runtime_sync.get());
  if (!sync) return {skillsync::RuntimeSyncResult{}, base::Fail(kErrRuntimeSyncUnavailable)};
  return sync->Sync(ctx, rq);
}

namespace {

// The server's sync service for the service worker's operations.
base::Result<RuntimeSyncOnServer*> managedCloudSkillSync(Server& s) {
  if (!s.cfg().ServiceWorker) return base::Fail(kErrPlatformServiceWorkerRequired);
  auto* sync = dynamic_cast<RuntimeSyncOnServer*>(s.services().runtime_sync.get());
  if (!sync) return base::Fail(kErrRuntimeSyncUnavailable);
  return sync;
}

// A refusal comes with the empty result.
skillsync::SyncOutcome refusedSync(base::Error e) {
  skillsync::SyncOutcome out;
  out.result.schema.clear();
  out.status = std::unexpected(std::move(e));
  return out;
}

}  // namespace

skillsync::SyncOutcome SyncManagedCloudSkills(Server& s, const base::Context& ctx) {
  auto sync = managedCloudSkillSync(s);
  if (!sync) return refusedSync(sync.error());
  return (*sync)->SyncManagedCloudSkills(ctx);
}

skillsync::SyncOutcome SyncManagedCloudSkill(Server& s, const base::Context& ctx,
                                             std::string_view skill_code) {
  auto sync = managedCloudSkillSync(s);
  if (!sync) return refusedSync(sync.error());
  return (*sync)->SyncManagedCloudSkill(ctx, skill_code);
}

base::Status InvalidateAuthorization(Server& s, const base::Context& ctx) {
  auto* sync = dynamic_cast<RuntimeSyncOnServer*>(s.services().runtime_sync.get());
  if (!sync) return base::Fail(kErrRuntimeSyncUnavailable);
  return sync->Invalidate(ctx);
}

}  // namespace veskcore::adapter
