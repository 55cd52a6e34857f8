// Test support only: a transfer over real loopback HTTP to a fake cloud and a fake
// desktop shell runtime, each serving artifacts, with a temporary runtime directory.
//   ArtifactRig rig;
//   rig.cloud_store.Put("artifact://cloud/a.png", {.body = "png"});
//   auto h = rig.transfer().Hydrate(base::Context::Background(), "any_skill", args);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/lock_map.h"
#include "base/testkit/fake_artifacts.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter::testing {

struct ArtifactRig {
  ArtifactRig() {
    cfg.VeskCloudBaseURL = cloud.url() + "/";
    cfg.InstanceToken = " inst-tok ";
    cfg.InstanceCode = "desk-01";
    cfg.ShellRuntimeURL = shell.url();
    cfg.RuntimeDir = runtime_dir();
  }

  std::string runtime_dir() const { return (tmp.path() / "runtime").string(); }
  std::string cache_dir() const { return runtime_dir() + "/artifacts/transport-cache"; }

  // A transfer over the current settings (built again after cfg or limits change).
  artifacts::Transfer& transfer() {
    if (!transfer_) transfer_ = std::make_unique<artifacts::Transfer>(cfg, client, locks, limits);
    return *transfer_;
  }
  void Rebuild() { transfer_.reset(); }

  // Names in the cache directory, temporary ones included.
  std::vector<std::string> CacheNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cache_dir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  skillruntime::testing::TempDir tmp;
  base::testkit::FakeCloud cloud;
  base::testkit::FakeArtifacts cloud_store{cloud};
  base::testkit::FakeCloud shell;
  base::testkit::FakeArtifacts shell_store{shell, std::string(base::testkit::kShellArtifactContentPath), ""};
  Config cfg;
  TransferLimits limits;
  base::http::Client client;
  base::LockMap<> locks;

 private:
  std::unique_ptr<artifacts::Transfer> transfer_;
};

}  // namespace veskcore::adapter::testing
