// The node recovery transport identity over the real stores: the skill workspace's
// authorization projection and the capability store's shell creation experience projection
// written as files, the instance as the engine keeps it. The identity returned and every
// refusal, including those of the bounded capability identity and of the projection load.
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_transport_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace rt = workflow::runtimev1;

using testing::RecoveryIdentityInstance;
using testing::RecoveryIdentityProjectionText;
using testing::SaveRecoveryIdentityProjection;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  testing::RecoveryIdentityReplaceAll(text, from, to);
}

// The fixture projection names the same enterprise and user, so a case changes the projection
// text, not this constant, to create a mismatch.
const WorkflowIdentity kRecoveryIdentityWho{"ent", "u1"};

// The fixtures hold different generations and epochs in the authorization, the instance and the
// projection, so each expected value shows which source it was taken from.
TEST(NodeRecoveryTransportIdentity, CarriesTheCurrentSessionAndTheProjectionsEpoch) {
  testing::RemoteNodeRig rig;
  Server& s = rig.Build();
  SaveRecoveryIdentityProjection(s);
  auto id = currentNodeRecoveryTransportIdentity(s, kRecoveryIdentityWho, RecoveryIdentityInstance());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->EnterpriseCode, "ent");
  EXPECT_EQ(id->UserID, "u1");
  EXPECT_EQ(id->DesktopInstanceCode, "desk-01");
  EXPECT_EQ(id->SessionGeneration, "gen-9");       // the current authorization's, not "gen-stored"
  EXPECT_EQ(id->AuthorizationEpoch, "epoch-app");  // the projection's, not "epoch-7" nor "epoch-proj"
}

// Each case spoils one aspect of the setup that succeeds in the test above, and the exact error
// text shows which check refused it. Cases aimed at the earlier checks still save a good
// projection, so a missing file cannot be what they report.
TEST(NodeRecoveryTransportIdentity, RefusesWhatDoesNotBelongToTheCurrentSession) {
  // An unset function leaves its part of the setup as the fixture has it.
  struct Case {
    std::string name;
    std::function<void(testing::RemoteNodeRig&)> before_build;  // skill workspace authorization
    std::function<void(rt::InstanceRecord&)> instance;
    std::function<void(std::string&)> projection;  // edits of the fixture text; unset: fixture as is
    // True saves the projection, edited or not, through the shared helper. False with an edit
    // writes the edited text straight to disk, and false without one leaves no projection at all.
    bool save_projection = true;
    std::string error;
  };
  // The cases follow the order of the checks: three for the bounded capability identity, four for
  // the application ids, two for loading the projection and five for comparing it with the current
  // session.
  const std::vector<Case> cases = {
      {"no current authorization",
       [](auto& r) { r.RemoveProjection(); },
       {},
       {},
       true,
       "core_cloud_capability_current_authorization_unavailable"},
      {"instance of another desktop",
       {},
       [](auto& in) { in.desktop_instance_code = "desk-02"; },
       {},
       true,
       "core_cloud_capability_current_identity_mismatch"},
      {"instance epoch not clean",
       {},
       [](auto& in) { in.authorization_epoch = "epoch-7 "; },
       {},
       true,
       "core_cloud_capability_current_identity_mismatch"},
      {"no deployment policy",
       {},
       [](auto& in) { in.deployment_policy_ref.reset(); },
       {},
       true,
       "node_recovery_application_identity_missing"},
      {"no design closure",
       {},
       [](auto& in) { in.application_design_closure_ref.reset(); },
       {},
       true,
       "node_recovery_application_identity_missing"},
      {"closure of another application",
       {},
       [](auto& in) { in.application_design_closure_ref->application_id = "app.other"; },
       {},
       true,
       "node_recovery_application_identity_missing"},
      {"application id not clean",
       {},
       [](auto& in) {
         // Both ids get the same leading space. If only one changed, the inequality test would
         // refuse the instance and the clean-token test would go unproved.
         in.deployment_policy_ref->application_id = " app.video";
         in.application_design_closure_ref->application_id = " app.video";
       },
       {},
       true,
       "node_recovery_application_identity_missing"},
      {"no creation experience projection",
       {},
       {},
       {},
       false,
       "shell_creation_experience_projection_not_found"},
      {"projection expired",
       {},
       {},
       [](std::string& t) {
         // The issue date moves back together with the later date, giving January to June 2020.
         // Moving only the later date would leave a projection issued after it had expired, which
         // could be refused for a different reason than the one tested.
         ReplaceAll(t, "\"issued_at\": \"2026-12-01T00:00:00Z\"", "\"issued_at\": \"2020-01-01T00:00:00Z\"");
         ReplaceAll(t, "2030-01-01T00:00:00Z", "2020-06-01T00:00:00Z");
       },
       false,
       "shell_creation_experience_projection_expired"},
      {"projection of another session",
       {},
       {},
       [](std::string& t) { ReplaceAll(t, "\"gen-9\"", "\"gen-10\""); },
       true,
       "node_recovery_current_application_identity_mismatch"},
      {"projection epoch with a trailing space",
       {},
       {},
       [](std::string& t) { ReplaceAll(t, "\"epoch-app\"", "\"epoch-app \""); },
       true,
       "node_recovery_current_application_identity_mismatch"},
      {"projection of another user",
       {},
       {},
       [](std::string& t) { ReplaceAll(t, "\"u1\"", "\"u2\""); },
       true,
       "node_recovery_current_application_identity_mismatch"},
      {"projection of another desktop",
       {},
       {},
       [](std::string& t) { ReplaceAll(t, "\"desk-01\"", "\"desk-02\""); },
       true,
       "node_recovery_current_application_identity_mismatch"},
      {"projection of another enterprise",
       {},
       {},
       [](std::string& t) { ReplaceAll(t, "\"enterprise_code\": \"ent\"", "\"enterprise_code\": \"ent2\""); },
       true,
       "node_recovery_current_application_identity_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoteNodeRig rig;
    // The hook works on the rig, so it has to run before the server is built from it.
    if (c.before_build) c.before_build(rig);
    Server& s = rig.Build();
    if (c.save_projection) SaveRecoveryIdentityProjection(s, c.projection);
    if (!c.save_projection && c.projection) {
      // A stored file that no longer passes its checks (expired since it was written).
      std::string text = RecoveryIdentityProjectionText();
      c.projection(text);
      // This is the directory the store reads from, with the file named after the application id.
      // It is created here because the save helper, which would otherwise have written there, was
      // skipped.
      const fs::path dir = s.capabilityStore().dataDir() / "shell_creation_experiences";
      fs::create_directories(dir);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the load below reads the file.
      std::ofstream(dir / "app.video.json") << text;
    }
    // A fresh instance for each case keeps one case's edits out of the next.
    rt::InstanceRecord in = RecoveryIdentityInstance();
    if (c.instance) c.instance(in);
    auto id = currentNodeRecoveryTransportIdentity(s, kRecoveryIdentityWho, in);
    // An unexpected success ends the whole test here, because there would be no error to read on
    // the next line; the remaining cases then do not run.
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.error);
  }
}

// The load looks a projection up by application id, so a file can be found under one name while
// its content names another application. This covers the application id comparison, which no case
// in the table above reaches.
TEST(NodeRecoveryTransportIdentity, AProjectionFiledUnderTheApplicationMustNameIt) {
  testing::RemoteNodeRig rig;
  Server& s = rig.Build();
  // Every occurrence of the id is replaced before saving, so the helper stores a consistent
  // projection for app.other, in a file of that name.
  SaveRecoveryIdentityProjection(s, [](std::string& t) { ReplaceAll(t, "app.video", "app.other"); });
  const fs::path dir = s.capabilityStore().dataDir() / "shell_creation_experiences";
  // After the rename the load for app.video finds the file, and the enterprise, user, desktop and
  // session still match, leaving the application id as the only difference.
  fs::rename(dir / "app.other.json", dir / "app.video.json");
  auto id = currentNodeRecoveryTransportIdentity(s, kRecoveryIdentityWho, RecoveryIdentityInstance());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "node_recovery_current_application_identity_mismatch");
}

}  // namespace
}  // namespace veskcore::adapter
