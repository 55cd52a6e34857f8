// The readiness route: whether exploration and model-driven authoring can run, from the
// authoring service's own report and the capability policy that allows exploration.
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

struct readinessRecord {
  std::string schema{};
  bool ready = false, provider_ready = false, browser_ready = false, exploration_provider_ready = false;
  std::string exploration_provider_id{};
  bool codex_ready = false;
  std::vector<std::string> reason_codes{};
  static constexpr auto JsonFields() {
    using R = readinessRecord;
    return json::Fields(json::Field("schema", &R::schema), json::Field("ready", &R::ready),
                        json::Field("provider_ready", &R::provider_ready),
                        json::Field("browser_ready", &R::browser_ready),
                        json::Field("exploration_provider_ready", &R::exploration_provider_ready),
                        json::Field("exploration_provider_id", &R::exploration_provider_id),
                        json::Field("codex_ready", &R::codex_ready),
                        json::Field("reason_codes", &R::reason_codes, json::kNullWhenEmpty));
  }
};

struct readinessAnswer {
  int64_t code = 0;
  std::string msg{};
  readinessRecord data{};
  static constexpr auto JsonFields() {
    using R = readinessAnswer;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

}  // namespace

void handleSoftwareRobotReadiness(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET")
    return writeJSON(rs, 405, json::Object{{"code", 405}, {"msg", "method_not_allowed"}});
  if (!svc.authorized(rq))
    return writeJSON(rs, 401, json::Object{{"code", 401}, {"msg", "desktop_token_invalid"}});
  readinessAnswer answer;
  answer.msg = "ok";
  readinessRecord& r = answer.data;
  r.schema = std::string(kReadinessSchema);
  r.reason_codes = {std::string(kErrExplorationNotReady)};
  bool authoring_ready = false;
  if (const auto* reporter = dynamic_cast<const softwareRobotAuthoringReadinessReporter*>(svc.authoring())) {
    softwareRobotAuthoringReadiness a = reporter->Readiness();
    authoring_ready = a.Ready;
    r.browser_ready = a.BrowserReady;
    r.exploration_provider_ready = a.ExplorationProviderReady;
    r.exploration_provider_id = a.ExplorationProviderID;
    r.codex_ready = a.CodexReady;
    r.reason_codes = std::move(a.ReasonCodes);
  }
  const auto& resolve = svc.hostResources().ResolveCapability;
  r.provider_ready = resolve && static_cast<bool>(resolve(std::string(kApplicationID),
                                                          "software_robot.system.explore", "map"));
  if (!r.provider_ready) r.reason_codes.emplace_back(kErrProviderPolicyNotSynchronized);
  r.ready = authoring_ready && r.provider_ready;
  auto body = json::Encode(answer);
  if (!body) return writeJSON(rs, 500, json::Object{{"code", 5000}, {"msg", body.error().text()}});
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  rs.body = std::move(*body) + "\n";
}

}  // namespace apps::marrowfin::adapter::coreapplication
