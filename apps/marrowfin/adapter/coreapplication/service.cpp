#include "apps/marrowfin/adapter/coreapplication/service.h"

#include <filesystem>

#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;
using apps::marrowfin::domain::softwarerobotrecording::Store;
namespace defstore = apps::marrowfin::domain::softwarerobotstore;

Service::Service(Config c, HostResources h) : cfg(std::move(c)), host(std::move(h)) {}
Service::~Service() = default;

std::shared_ptr<Service> New(Config cfg, HostResources host) {
  auto svc = std::shared_ptr<Service>(new Service(cfg, std::move(host)));
  if (auto store = defstore::Store::New(softwareRobotDefinitionStatePath(cfg)); store) {
    svc->softwareRobotDefinitions = std::move(*store);
  } else {
    svc->softwareRobotStoreInitErr = store.error();
  }
  const fs::path runtime_dir(cfg.RuntimeDir);
  if (auto rec = Store::New(runtime_dir / "data" / "software_robot_recordings"); rec) {
    svc->softwareRobotRecordings = std::move(*rec);
  } else {
    svc->softwareRobotRecordingInitErr = rec.error();
  }
  lc::NativeRuntimeOptions options;
  options.bridge_transport = svc->host.Native;
  options.runtime_dir = std::string(base::TrimSpace(cfg.RuntimeDir));
  svc->softwareRobotRuntime = std::make_shared<lc::NativeSoftwareRobotRuntime>(std::move(options));
  svc->softwareRobotRuntime->ConfigureWeb(cfg.SoftwareRobotBrowser,
                                          (runtime_dir / "software_robot").string());
  // The model-driven authoring service is not hosted yet: the Codex resources and the
  // authoring configuration it would be built from stay unused, and the tools that need
  // it answer their "not ready" codes.
  return svc;
}

Config Service::currentConfig() const { return host.CurrentConfig ? host.CurrentConfig() : cfg; }

base::Timestamp Service::now() const {
  return base::Timestamp::Now(host.clock ? *host.clock : base::RealClock());
}

std::pair<veskcore::skill::Result, bool> Service::Execute(const base::Context& ctx,
                                                          const veskcore::skill::Dispatch& d) {
  return lc::ExecuteWithAuthoringServices(ctx, d, softwareRobotDefinitions.get(), softwareRobotRuntime.get(),
                                          softwareRobotRecordings.get(), softwareRobotAuthoring.get());
}

std::vector<std::string> Service::Tools() const {
  return {"software_robot_codex_explore_system",
          "software_robot_codex_author",
          "software_robot_codex_repair",
          "software_robot_record_demonstration",
          "software_robot_normalize_evidence",
          "software_robot_validate_definition",
          "software_robot_replay_test",
          "software_robot_materialize_definition",
          "software_robot_replay_acceptance",
          "software_robot_finalize_execution",
          "software_robot_execute",
          "software_robot_check_readiness",
          "software_robot_resolve_definition"};
}

json::Value Service::EmptyCatalogSync(const std::string& enterprise_code, const std::string& user_id,
                                      const std::string& instance_code) {
  json::Object out;
  out.Set("schema", std::string(kCatalogSyncSchema));
  if (!enterprise_code.empty()) out.Set("enterprise_code", enterprise_code);
  if (!user_id.empty()) out.Set("owner_user_id", user_id);
  if (!instance_code.empty()) out.Set("instance_code", instance_code);
  out.Set("catalog_count", 0);
  out.Set("installed_count", 0);
  out.Set("unchanged_count", 0);
  out.Set("completed_at", now().UTC().FormatRFC3339Nano().value_or(""));
  return out;
}

base::Result<json::Value> Service::SyncCatalog(const base::Context& ctx) {
  auto [result, st] = SyncSoftwareRobotCatalog(ctx);
  if (!st) return base::Fail(st.error());
  return json::Value(std::move(result));
}

std::pair<json::Value, base::Status> Service::SyncCatalogReport(const base::Context& ctx) {
  auto [result, st] = SyncSoftwareRobotCatalog(ctx);
  return {json::Value(std::move(result)), std::move(st)};
}

Service::GrantCounts Service::grantCounts() const {
  GrantCounts c;
  {
    std::lock_guard lock(softwareRobotRecorderMu);
    c.replay = softwareRobotReplayGrants.size();
  }
  {
    std::lock_guard lock(softwareRobotWebGrantMu);
    c.web = softwareRobotWebGrants.size();
  }
  std::lock_guard lock(softwareRobotRunGrantMu);
  c.run = softwareRobotRunGrants.size();
  return c;
}

bool Service::hasActiveRecording() const {
  std::lock_guard lock(softwareRobotRecorderMu);
  return softwareRobotActiveRecording.has_value() || softwareRobotActiveWebRecording.has_value();
}

void Service::setActiveRecording(std::optional<softwareRobotInteractiveRecording> native,
                                 std::optional<softwareRobotWebRecording> web) {
  std::lock_guard lock(softwareRobotRecorderMu);
  softwareRobotActiveRecording = std::move(native);
  softwareRobotActiveWebRecording = std::move(web);
}

}  // namespace apps::marrowfin::adapter::coreapplication
