// The skill side of the adapter's runtime endpoints: the runtime-sync request, the
// skills step of SyncRuntime, and the answers of "/orvanta/v1/runtime/sync" and
// "/orvanta/v1/runtime/session/invalidate" (status, envelope code, message and data), for
// the route table to call after its method and token checks; the adapter writes them
// with its one envelope writer.
//   auto rq = decodeRuntimeSyncRequest(body);        // "invalid_json" → 400
//   RouteAnswer a = HandleRuntimeSync(ctx, body, [&](auto& c, auto& r) { return SyncRuntime(c, r, steps); });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::skillsync {

inline constexpr std::string_view kRuntimeSyncSchema = "veskcore.runtime_sync.v1";

struct RuntimeSyncRequest {
  std::string enterprise_code, instance_code, user_id, session_generation, home_id;
  std::optional<bool> include_files;
  int64_t workflow_limit = 0;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RuntimeSyncRequest;
    return j::Fields(j::Field("enterprise_code", &R::enterprise_code),
                     j::Field("instance_code", &R::instance_code), j::Field("user_id", &R::user_id),
                     j::Field("session_generation", &R::session_generation), j::Field("home_id", &R::home_id),
                     j::Field("include_files", &R::include_files),
                     j::Field("workflow_limit", &R::workflow_limit));
  }
};
BASE_JSON_RECORD_CODEC(RuntimeSyncRequest);

// Empty or white-space body: the empty request. Anything else that is not such an
// object fails with "invalid_json".
[[nodiscard]] base::Result<RuntimeSyncRequest> decodeRuntimeSyncRequest(std::string_view body);

struct RuntimeSyncResult {
  std::string schema{kRuntimeSyncSchema};
  SyncResult skills;
  // Results of the other steps, produced by their services (null until wired).
  // Records of other runtimes, as their own record JSON (so their member order stands);
  // empty is written null.
  base::json::RawJson workflows, workflow_snapshots;
  base::json::Value software_robots, applications, cache;
  std::string completed_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RuntimeSyncResult;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("skills", &R::skills), j::Field("workflows", &R::workflows),
        j::Field("workflow_snapshots", &R::workflow_snapshots),
        j::Field("software_robots", &R::software_robots), j::Field("applications", &R::applications),
        j::Field("cache", &R::cache), j::Field("completed_at", &R::completed_at));
  }
};
BASE_JSON_RECORD_CODEC(RuntimeSyncResult);

// What the skills step needs of the server: the configured identity and the two policy
// switches (empty means on).
struct SkillsStepConfig {
  std::string EnterpriseCode, InstanceCode, UserID;
  std::function<bool()> SkillSyncEnabled, PythonSkillAllowed;
};

// Step 5 of the runtime sync with the identity of step 2: request values first, the
// configuration second; the placeholder record when skill sync is off by policy.
[[nodiscard]] SyncOutcome RuntimeSkillsStep(const base::Context& ctx, SkillSync& sync,
                                            const SkillsStepConfig& cfg, const RuntimeSyncRequest& request);

struct RouteAnswer {
  int status = 200;
  int64_t code = 0;
  std::string msg;
  std::optional<std::string> data;  // the data member as record JSON; none: no data member
};

using SyncRuntimeFn = std::function<std::pair<RuntimeSyncResult, base::Status>(const base::Context&,
                                                                               const RuntimeSyncRequest&)>;
// 200 {0,"ok",result} / 200 {5003,error,result} / 400 {400,"invalid_json"}.
RouteAnswer HandleRuntimeSync(const base::Context& ctx, std::string_view body,
                              const SyncRuntimeFn& sync_runtime);
// 200 {0,"authorization_projection_invalidated"} / 500 {500,error}.
RouteAnswer HandleRuntimeSessionInvalidate(
    const base::Context& ctx, const std::function<base::Status(const base::Context&)>& invalidate);

}  // namespace veskcore::skillsync
