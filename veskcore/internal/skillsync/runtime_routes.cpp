#include "veskcore/internal/skillsync/runtime_routes.h"

#include "base/json/reader.h"
#include "base/text.h"

namespace veskcore::skillsync {

namespace json = base::json;

namespace {

RouteAnswer envelope(int status, int64_t code, std::string_view msg, std::optional<std::string> data = {}) {
  return RouteAnswer{status, code, std::string(msg), std::move(data)};
}

}  // namespace

base::Result<RuntimeSyncRequest> decodeRuntimeSyncRequest(std::string_view body) {
  if (base::IsBlank(body)) return RuntimeSyncRequest{};
  auto v = json::Decode<RuntimeSyncRequest>(body);
  if (!v) return base::Fail("invalid_json", v.error());
  return v;
}

SyncOutcome RuntimeSkillsStep(const base::Context& ctx, SkillSync& sync, const SkillsStepConfig& cfg,
                              const RuntimeSyncRequest& rq) {
  const bool includeFiles = rq.include_files.value_or(true);
  std::string enterprise = base::FirstNonBlank(rq.enterprise_code, cfg.EnterpriseCode);
  std::string instance = base::FirstNonBlank(rq.instance_code, cfg.InstanceCode);
  std::string user = base::FirstNonBlank(rq.user_id, cfg.UserID);
  if (cfg.SkillSyncEnabled && !cfg.SkillSyncEnabled()) {
    SyncOutcome off;
    off.result.enterprise_code = enterprise;
    off.result.instance_code = instance;
    off.result.completed_at = nowStamp();
    return off;
  }
  bool python = !cfg.PythonSkillAllowed || cfg.PythonSkillAllowed();
  return sync.Sync(
      ctx, {enterprise, instance, user, base::TrimSpace(rq.session_generation), includeFiles && python});
}

RouteAnswer HandleRuntimeSync(const base::Context& ctx, std::string_view body,
                              const SyncRuntimeFn& sync_runtime) {
  auto rq = decodeRuntimeSyncRequest(body);
  if (!rq) return envelope(400, 400, "invalid_json");
  auto [result, status] = sync_runtime(ctx, *rq);
  auto data = json::Encode(result);
  if (!data) return envelope(200, 5003, data.error().text());
  if (!status) return envelope(200, 5003, status.error().text(), std::move(*data));
  return envelope(200, 0, "ok", std::move(*data));
}

RouteAnswer HandleRuntimeSessionInvalidate(
    const base::Context& ctx, const std::function<base::Status(const base::Context&)>& invalidate) {
  if (auto st = invalidate(ctx); !st) return envelope(500, 500, st.error().text());
  return envelope(200, 0, "authorization_projection_invalidated");
}

}  // namespace veskcore::skillsync
