#include <gtest/gtest.h>

#include <map>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "base/json/record.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::SealedDefinition;

// A cloud that publishes a catalogue of sealed envelopes and accepts receipts except for
// the robots it is told to reject; it counts the calls per path.
struct syncCloud {
  json::Object catalog_identity{
      {"enterprise_code", "ent"}, {"owner_user_id", "u1"}, {"instance_code", "inst-1"}};
  std::vector<software_robot::DefinitionSyncEnvelope> published;
  std::map<std::string, std::string> announced_hash;  // robot id -> hash listed in the catalogue
  std::set<std::string> reject_receipt;
  std::map<std::string, int> calls;
  std::vector<json::Object> receipts;

  CloudPostFn Post() {
    return [this](const base::Context&, const std::string& path, const json::Value& request,
                  json::Value* response) -> base::Status {
      ++calls[path];
      const auto& rq = request.AsObject();
      if (path == "/api/v1/vesk/software-robots/definitions/catalog") {
        json::Array items;
        for (const auto& e : published) {
          const auto& d = e.definition;
          items.push_back(
              json::Object{{"robot_id", d.robot_id},
                           {"version", d.version},
                           {"content_hash", announced_hash.contains(d.robot_id) ? announced_hash[d.robot_id]
                                                                                : d.content_hash},
                           {"workflow_content_hash", e.workflow_content_hash},
                           {"provider_policy_hash", e.provider_policy_hash}});
        }
        json::Object data = catalog_identity;
        data.Set("schema", "tessiva.software_robot_definition_catalog.v1");
        data.Set("items", std::move(items));
        *response = json::Object{{"code", 0}, {"data", std::move(data)}};
        return base::Ok();
      }
      if (path == "/api/v1/vesk/software-robots/definition") {
        for (const auto& e : published) {
          if (e.definition.robot_id != *rq.FindString("robot_id")) continue;
          *response = json::Object{{"data", json::ToValue(e).value()}};
          return base::Ok();
        }
        return base::Fail("software_robot_cloud_request_rejected");
      }
      if (reject_receipt.contains(*rq.FindString("robot_id")))
        return base::Fail("software_robot_cloud_request_rejected");
      receipts.push_back(rq);
      return base::Ok();
    };
  }
};

TEST(CoreApplicationSync, CatalogueOfFourDefinitions) {
  syncCloud cloud;
  HostResources host;
  host.CloudPost = cloud.Post();
  testing::ServiceRig rig(std::move(host));
  const auto fresh = SealedDefinition(testing::kDeskRobot, "robot.fresh", 1);
  const auto same = SealedDefinition(testing::kDeskRobot, "robot.same", 1);
  const auto differs = SealedDefinition(testing::kDeskRobot, "robot.differs", 1);
  const auto rejected = SealedDefinition(testing::kDeskRobot, "robot.rejected", 1);
  for (const auto* d : {&fresh, &same, &differs, &rejected}) cloud.published.push_back(testing::Envelope(*d));
  cloud.announced_hash["robot.differs"] = "sha256:" + std::string(64, '0');
  cloud.reject_receipt.insert("robot.rejected");
  rig.Install(same);

  auto [result, st] = rig.svc->SyncSoftwareRobotCatalog(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "software_robot_catalog_sync_incomplete");
  EXPECT_EQ(result.FindNumber("catalog_count")->AsInt64(), std::optional<int64_t>(4));
  EXPECT_EQ(result.FindNumber("installed_count")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_EQ(result.FindNumber("unchanged_count")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_EQ(*result.FindArray("failed_definitions"),
            (json::Array{"robot.differs:software_robot_sync_envelope_mismatch",
                         "robot.rejected:receipt_rejected"}));
  const auto& receipts = *result.FindArray("receipts");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(*receipts[0].AsObject().FindString("status"), "installed");
  EXPECT_EQ(*receipts[1].AsObject().FindString("status"), "already_installed");
  EXPECT_EQ(*receipts[1].AsObject().FindString("instance_code"), "inst-1");
  // The rejected receipt leaves its definition installed; the mismatched one is not.
  EXPECT_TRUE(rig.svc->definitions()->Get("ent", "u1", "robot.rejected", 1).has_value());
  EXPECT_FALSE(rig.svc->definitions()->Get("ent", "u1", "robot.differs", 1).has_value());
  EXPECT_TRUE(rig.svc->definitions()->Get("ent", "u1", "robot.fresh", 1).has_value());

  // The host's runtime sync gets the same record through SyncCatalog, with the error.
  auto again = rig.svc->SyncCatalog(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "software_robot_catalog_sync_incomplete");
}

TEST(CoreApplicationSync, IdentityRefusals) {
  syncCloud cloud;
  HostResources host;
  host.CloudPost = cloud.Post();
  Config current{.EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = " "};
  host.CurrentConfig = [&current] { return current; };
  testing::ServiceRig rig(std::move(host));
  auto [no_instance, st] = rig.svc->SyncSoftwareRobotCatalog(base::Context::Background());
  EXPECT_EQ(st ? "" : st.error().text(), "software_robot_sync_identity_required");
  EXPECT_EQ(*no_instance.FindString("enterprise_code"), "ent");
  EXPECT_FALSE(no_instance.Contains("instance_code"));
  EXPECT_TRUE(cloud.calls.empty());

  current.InstanceCode = "inst-1";
  cloud.catalog_identity.Set("owner_user_id", "u2");
  cloud.published.push_back(testing::Envelope(SealedDefinition(testing::kDeskRobot)));
  auto [other_user, st2] = rig.svc->SyncSoftwareRobotCatalog(base::Context::Background());
  EXPECT_EQ(st2 ? "" : st2.error().text(), "software_robot_catalog_identity_mismatch");
  EXPECT_EQ(cloud.calls.size(), 1u) << "nothing is pulled from a catalogue of another user";

  cloud.catalog_identity.Set("owner_user_id", "u1");
  cloud.published.clear();
  auto [empty, st3] = rig.svc->SyncSoftwareRobotCatalog(base::Context::Background());
  EXPECT_TRUE(st3);
  EXPECT_EQ(empty.FindNumber("catalog_count")->AsInt64(), std::optional<int64_t>(0));
  EXPECT_FALSE(empty.Contains("receipts"));
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
