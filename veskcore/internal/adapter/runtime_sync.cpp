#include "veskcore/internal/adapter/runtime_sync.h"

#include "base/timestamp.h"
#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/skillsync/runtime_routes.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::adapter {

namespace {

struct SkillSide {
  std::shared_ptr<skillruntime::Runtime> runtime;
  std::unique_ptr<skillsync::SkillSync> sync;
  skillsync::SkillsStepConfig step;
};

void answer(base::http::Response& rs, const skillsync::RouteAnswer& a) {
  std::string_view body = a.body;
  if (body.ends_with('\n')) body.remove_suffix(1);
  writeJSONText(rs, a.status, body);
}

}  // namespace

void installRuntimeSync(Server& s, std::shared_ptr<skillruntime::Runtime> runtime) {
  const Config& cfg = s.cfg();
  auto side = std::make_shared<SkillSide>();
  side->runtime = std::move(runtime);
  std::string dir = cfg.RuntimeDir;
  auto syncEnabled = [dir] { return runtimepolicy::boolAt(dir, true, "skill_sync", "enabled"); };
  side->sync = std::make_unique<skillsync::SkillSync>(*side->runtime, skillsync::Options{.SkillSyncEnabled = syncEnabled});
  side->step = {cfg.EnterpriseCode, cfg.InstanceCode, cfg.UserID, syncEnabled,
                [dir] { return runtimepolicy::PythonSkillAllowed(dir); }};

  // Only the skills step and the cache summary run here; the application, robot
  // catalogue, snapshot and step-list workflow steps stay null until their services exist.
  skillsync::SyncRuntimeFn syncRuntime = [side, &s](const base::Context& ctx, const skillsync::RuntimeSyncRequest& rq) {
    skillsync::RuntimeSyncResult res;
    auto out = skillsync::RuntimeSkillsStep(ctx, *side->sync, side->step, rq);
    res.skills = std::move(out.result);
    res.cache = s.runtimeCacheSummary();
    auto now = base::Timestamp::Now(base::RealClock()).UTC().FormatRFC3339Nano();
    res.completed_at = now ? *now : std::string();
    return std::pair{std::move(res), std::move(out.status)};
  };

  Services& sv = s.services();
  sv.routes.runtime_sync = [syncRuntime](Server&, base::http::Request& rq, base::http::Response& rs) {
    answer(rs, skillsync::HandleRuntimeSync(rq.context, rq.body, syncRuntime));
  };
  sv.routes.runtime_session_invalidate = [side](Server&, base::http::Request& rq, base::http::Response& rs) {
    // Application adapters, application runtimes and deployment caches join this when
    // they exist; today only the skill runtime holds an authorization.
    answer(rs, skillsync::HandleRuntimeSessionInvalidate(
                   rq.context, [&](const base::Context& ctx) { return side->sync->InvalidateAuthorization(ctx); }));
  };
  sv.sync_runtime = [syncRuntime](const base::Context& ctx) -> base::Result<RuntimeSyncCounts> {
    auto [res, st] = syncRuntime(ctx, {});
    if (!st) return std::unexpected(st.error());
    return RuntimeSyncCounts{res.skills.manifest_count, 0};
  };
  sv.skill_inventory = [side](const base::Context& ctx) { return side->sync->Inventory(ctx); };
}

}  // namespace veskcore::adapter
