// Test support only: the real native core (tessicore) with the customer-form fixture
// desktop and its control socket, the customer-form windows robot sealed into an
// installable envelope, and the robot application object of a server.
//   SoftwareRobotCore core("core-tok");
//   auto svc = SoftwareRobotServiceOf(*server);
//   svc->definitions()->Install(CustomerFormEnvelope("ENT-1", "user-7"), {});
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"
#include "veskcore/applicationruntime/registry.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/core/server.h"

#ifndef TESSIVA_BIN_DIR
#error "software_robot_host_testing.h is for tests only"
#endif

namespace veskcore::adapter::testing {

// One window (3001, process 7100) whose "Next" button replaces the form by a details page.
inline const std::string kCustomerFormDesktop =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/form_desktop.json";
inline const std::string kCustomerFormRobot =
    std::string(TESSIVA_SOURCE_DIR) +
    "/apps/marrowfin/domain/localcapability/testdata/customer_form_robot.json";
inline constexpr uint64_t kFormWindow = 3001;
inline constexpr uint32_t kFormProcess = 7100;

class SoftwareRobotCore {
 public:
  explicit SoftwareRobotCore(const std::string& token) {
    control_ = (dir_.path() / "control.sock").string();
    child_ = base::testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore",
                                                {"--http-listen", "--desktop-fixture=" + kCustomerFormDesktop,
                                                 "--desktop-control=" + control_, "--serve"},
                                                {"TESSI_NATIVE_CORE_TOKEN=" + token});
    if (!child_) return;
    auto boot = tessicore::testkit::ReadBootReport(*child_);
    if (boot.ok) port_ = boot.http_port;
  }
  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One command to the fixture desktop; its answer line.
  std::string Control(const std::string& line) const {
    return tessicore::testkit::DesktopControl(control_, line);
  }

 private:
  base::testkit::TempDir dir_{"robot-core"};
  std::string control_;
  std::unique_ptr<base::testkit::ChildProcess> child_;
  int port_ = 0;
};

// The customer-form robot, sealed, in an envelope for the identity. Its policy and
// workflow pins are "local", so a workflow node's own pins are accepted.
inline software_robot::DefinitionSyncEnvelope CustomerFormEnvelope(const std::string& enterprise,
                                                                   const std::string& user) {
  auto def = software_robot::DecodeDefinition(base::ReadFile(kCustomerFormRobot).value_or(""));
  software_robot::Definition d = def.value_or(software_robot::Definition{});
  d.content_hash.clear();
  d.content_hash = software_robot::DefinitionContentHash(d).value_or("");
  const base::Timestamp at = base::Timestamp::FromUnix(1767225600, 0, 0);
  return {.schema = std::string(software_robot::kSyncEnvelopeSchema),
          .enterprise_code = enterprise,
          .owner_user_id = user,
          .application_id = std::string(software_robot::kApplicationID),
          .application_version = "1.0.0",
          .workflow_id = std::string(software_robot::kWorkflowID),
          .workflow_version = 1,
          .workflow_content_hash = "local",
          .provider_policy_hash = "local",
          .definition = d,
          .published_at = at,
          .authorized_at = at};
}

// The robot application object the server composed.
inline std::shared_ptr<apps::marrowfin::adapter::coreapplication::Service> SoftwareRobotServiceOf(Server& s) {
  if (!s.hostedApplications()) return nullptr;
  auto rt = applicationruntime::Lookup(s.hostedApplications()->registry().get(), "lunari_software_robot");
  if (!rt) return nullptr;
  return std::dynamic_pointer_cast<apps::marrowfin::adapter::coreapplication::Service>(*rt);
}

// A windows run grant of the customer-form robot for the fixture window, thirty minutes long.
inline apps::marrowfin::adapter::coreapplication::softwareRobotRunGrant CustomerFormRunGrant(
    const std::string& id, const std::string& enterprise, const std::string& user) {
  apps::marrowfin::adapter::coreapplication::softwareRobotRunGrant g;
  g.GrantID = id;
  g.EnterpriseCode = enterprise;
  g.UserID = user;
  g.RobotID = "crm.customer-form";
  g.Version = 1;
  g.Platform = "windows";
  g.NativeWindow = kFormWindow;
  g.ExpectedProcessID = kFormProcess;
  g.AuthorizationReceipt = "software-robot-run-consent:" + id;
  g.ExpiresAt =
      base::Timestamp::Now(base::RealClock()).Add(apps::marrowfin::adapter::coreapplication::kGrantLifetime);
  return g;
}

}  // namespace veskcore::adapter::testing
