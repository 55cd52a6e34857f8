/*
 * Sends tool calls through the hosted application registry, the way a host would, and checks that
 * software_robot_execute cannot run without a run grant. The service gets a native bridge that
 * counts its calls, so the test can see that a refused dispatch stopped before reaching it. It
 * then checks that a grant works for one dispatch, and that a tool which needs no grant is not
 * held up by the grant check.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;

// A native bridge that only counts: a refused dispatch must never reach it.
class countingBridge final : public lc::NativeBridgeTransport {
 public:
  // Atomic so that the count stays correct even if the bridge is called from a thread other than
  // the test's.
  std::atomic<int> calls{0};
  // Validation counts as contact too, so even a mere configuration check during a refused dispatch
  // would show up in the total.
  base::Status ValidateConfiguration() override {
    ++calls;
    return base::Ok();
  }
  base::Status Call(const base::Context&, std::string_view, const json::Object&,
                    std::optional<json::Value>*) override {
    ++calls;
    return base::Fail("bridge_touched");
  }
};

TEST(CoreApplicationHostedDispatch, DirectExecuteWithOwnScopeAndNoGrantIsRefused) {
  // The test keeps its own shared pointer because host is moved into the rig, and the counter has
  // to be read afterwards.
  auto bridge = std::make_shared<countingBridge>();
  HostResources host;
  host.Native = bridge;
  testing::ServiceRig rig(std::move(host));
  rig.Install(testing::SealedDefinition(testing::kDeskRobot));
  auto web = testing::SealedDefinition(testing::kDeskRobot, "web.robot", 1, "web");
  rig.Install(web);
  veskcore::adapter::HostedApplications apps(
      veskcore::applicationruntime::NewRegistry({{"lunari_software_robot", rig.svc}}),
      "lunari_software_robot");

  // Runs once for a native robot and once for a web robot, as the two take different scope values.
  for (const std::string ref : {"desk.robot@2", "web.robot@1"}) {
    veskcore::skill::Dispatch d{
        .user_id = "u1", .enterprise_code = "ent", .tool_name = "software_robot_execute"};
    // The caller fills in scope values by itself, among them window 4660, which is 0x1234, and a
    // made-up receipt, but gives no execution_grant_id. Plausible values must not stand in for a
    // grant.
    d.arguments = json::Object{
        {"definition_ref", ref},
        {"parameters", json::Object{{"operation_id", "press"},
                                    {"target_origin", "https://erp.example.test"},
                                    {"start_url", "https://erp.example.test/"},
                                    {"side_effect_policy", "allow_scoped_commit"},
                                    {"native_window", 4660},
                                    {"expected_process_id", 77},
                                    {"authorization_receipt", "software-robot-run-consent:forged"},
                                    {"authorized_actions", json::Object{{"delete_row", true}}}}}};
    auto r = apps.ExecuteTool(base::Context::Background(), d);
    // A refusal arrives as a result with status "failed", not as an error from ExecuteTool, so the
    // result must be present before its fields are read.
    ASSERT_TRUE(r.has_value()) << ref;
    EXPECT_EQ(r->status, "failed") << ref;
    EXPECT_EQ(r->error_code, "software_robot_run_grant_invalid") << ref;
  }
  // Read before any granted dispatch, since a granted one is allowed to reach the bridge.
  EXPECT_EQ(bridge->calls.load(), 0);

  // A granted dispatch binds once: the same grant on a second dispatch is refused too,
  // even with no task or dispatch id (the run id is never empty).
  rig.svc->fileRunGrant(rig.RunGrant("g-1", "desk.robot", 2, "windows"));
  // Builds a new dispatch for each call, so that nothing the first binding wrote into the
  // arguments can affect the second.
  const auto granted = [] {
    veskcore::skill::Dispatch d{
        .user_id = "u1", .enterprise_code = "ent", .tool_name = "software_robot_execute"};
    d.arguments =
        json::Object{{"definition_ref", "desk.robot@2"},
                     {"parameters", json::Object{{"operation_id", "press"}, {"execution_grant_id", "g-1"}}}};
    return d;
  };
  auto first = apps.ExecuteTool(base::Context::Background(), granted());
  ASSERT_TRUE(first.has_value());
  // The test does not ask for success, because this bridge fails its calls. It is enough that the
  // grant was not the reason.
  EXPECT_NE(first->error_code, "software_robot_run_grant_invalid");
  auto second = apps.ExecuteTool(base::Context::Background(), granted());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error_code, "software_robot_run_grant_invalid");

  // A tool without a grant passes the preparation untouched.
  veskcore::skill::Dispatch readiness{
      .user_id = "u1", .enterprise_code = "ent", .tool_name = "software_robot_validate_definition"};
  readiness.arguments = json::Object{};
  auto validated = apps.ExecuteTool(base::Context::Background(), readiness);
  ASSERT_TRUE(validated.has_value());
  EXPECT_NE(validated->error_code, "software_robot_run_grant_invalid");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
