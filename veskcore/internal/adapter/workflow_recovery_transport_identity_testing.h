// Test support only: an instance of a bounded start for app.video on desk-01 and the shell
// creation experience projection of that application, for the rig of
// workflow_v1_remote_testing.h (current authorization ent/u1/desk-01/gen-9). The projection
// carries the epoch "epoch-app", the instance "epoch-7" and session "gen-stored".
//   testing::RemoteNodeRig rig;  Server& s = rig.Build();
//   testing::SaveRecoveryIdentityProjection(s);
//   auto id = currentNodeRecoveryTransportIdentity(s, {"ent", "u1"}, testing::RecoveryIdentityInstance());
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "veskcore/internal/adapter/server.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter::testing {

inline std::string RecoveryIdentityProjectionText() {
  std::ifstream in(std::filesystem::path(TESSIVA_TESTDATA_DIR) /
                   "workflow_recovery_transport_identity_projection.json");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void RecoveryIdentityReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Saves the fixture projection through the capability store, its text edited first.
inline void SaveRecoveryIdentityProjection(Server& s, const std::function<void(std::string&)>& edit = {}) {
  std::string text = RecoveryIdentityProjectionText();
  if (edit) edit(text);
  auto projection = base::json::Decode<application::ShellCreationExperienceProjection>(text);
  ASSERT_TRUE(projection) << projection.error().text();
  ASSERT_TRUE(s.capabilityStore().SaveCreationExperienceProjection(*projection));
}

inline workflow::runtimev1::InstanceRecord RecoveryIdentityInstance() {
  workflow::runtimev1::InstanceRecord in;
  in.enterprise_code = "ent";
  in.owner_user_id = "u1";
  in.instance_id = "wfi_recover";
  in.status = "failed";
  in.desktop_instance_code = "desk-01";
  in.session_generation = "gen-stored";
  in.authorization_epoch = "epoch-7";
  in.deployment_policy_ref = workflow::PreparedWorkflowDeploymentPolicyRef{
      .application_id = "app.video", .profile_id = "profile-1", .revision_or_version = "3"};
  in.application_design_closure_ref =
      application::ApplicationDesignClosureRef{.schema = "tessiva.application_design_closure_ref.v1",
                                               .application_id = "app.video",
                                               .object_id = "closure-1",
                                               .revision_or_version = "r1",
                                               .lifecycle_state = "published"};
  return in;
}

}  // namespace veskcore::adapter::testing
