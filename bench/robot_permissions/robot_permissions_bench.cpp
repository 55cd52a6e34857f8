// One permission decision against a permission state file of 50 snapshots (100 lookup keys,
// 50 account permission files), beside the floor: reading and decoding those 51 files once.
#include <benchmark/benchmark.h>

#include <memory>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "base/file.h"
#include "base/testkit/temp_dir.h"

namespace {

namespace core = apps::marrowfin::adapter::coreapplication;

constexpr int kSystems = 50;

struct rig {
  base::testkit::TempDir dir{"perm-bench"};
  std::shared_ptr<core::Service> svc;
  std::vector<std::string> files;
  core::softwareRobotShellCatalogItem item;
  rig() {
    core::Config cfg{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = dir.path().string()};
    svc = core::New(cfg, {});
    for (int i = 0; i < kSystems; ++i) {
      core::BusinessAccountPermissionSnapshot s;
      s.TargetOrigin = "https://sys" + std::to_string(i) + ".example.test";
      s.AppRobotID = "app.web.sys" + std::to_string(i) + ".example.test";
      s.BusinessAccount = "alice";
      for (int r = 0; r < 20; ++r) {
        const std::string id = "sys" + std::to_string(i) + ".robot" + std::to_string(r) + "_query";
        s.AllowedRobotIDs.push_back(id);
        s.CapabilityPermissions[id] = {.RobotID = id,
                                       .RobotName = "能力",
                                       .ModuleName = "模块",
                                       .CapabilityType = "query",
                                       .Allowed = true,
                                       .Reason = "已通过业务系统账号权限认定"};
      }
      (void)core::saveSignedAccountSnapshot(*svc, &s);
      files.push_back(s.PermissionFilePath);
    }
    files.push_back(core::permissionStateFilePath(*svc));
    item.RobotID = "sys25.robot7_query";
    item.Origins = {"https://sys25.example.test"};
  }
};

rig& shared() {
  static rig r;
  return r;
}

void BM_PermissionDecision(benchmark::State& state) {
  auto& r = shared();
  for (auto _ : state) {
    auto [ok, reason] = core::isCapabilityPermittedForCurrentUser(*r.svc, r.item);
    if (!ok) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PermissionDecision)->Unit(benchmark::kMicrosecond);

// For comparison: the whole map, every account file verified.
void BM_LoadAllSnapshots(benchmark::State& state) {
  auto& r = shared();
  for (auto _ : state) benchmark::DoNotOptimize(core::loadPermissionSnapshots(*r.svc).size());
}
BENCHMARK(BM_LoadAllSnapshots)->Unit(benchmark::kMicrosecond);

void BM_ReadAndDecode51FilesFloor(benchmark::State& state) {
  auto& r = shared();
  for (auto _ : state) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < r.files.size(); ++i) {
      auto bytes = base::ReadFile(r.files[i]);
      auto s = core::decodePermissionSnapshot(bytes.value_or(""));
      n += s ? s->AllowedRobotIDs.size() : 0;
    }
    auto state_bytes = base::ReadFile(r.files.back());
    auto m = core::decodePermissionSnapshotMap(state_bytes.value_or(""));
    n += m ? m->size() : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadAndDecode51FilesFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
