#include "veskcore/internal/adapter/core/state_paths.h"

#include <gtest/gtest.h>

#include "veskcore/internal/adapter/core/adapter_skill_code.h"

namespace veskcore::adapter {
namespace {

TEST(CleanWorkflowRuntimePathSegment, ReplacesEverythingButSafeCharacters) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {" acme ", "acme"},
      {"u 1", "u_1"},
      {"a/b", "a_b"},
      {"x.y-z_1", "x.y-z_1"},
      {"\xE5\xBC\xA0\xE4\xB8\x89", "__"},  // two Chinese characters
      {"a\xFF\xFE"
       "b",
       "a__b"},            // each invalid byte becomes one "_"
      {"\xE5\xBC", "__"},  // a cut-off sequence is invalid bytes
      {"", "unbound"},
      {" \t ", "unbound"},
      {"..", "__"},
      {".", "_"},
      {"..a", "..a"},
      {"a\\b", "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cleanWorkflowRuntimePathSegment(c.value, "unbound"), c.want);
  }
}

TEST(StatePaths, BuildFromTheIdentity) {
  Config cfg;
  cfg.RuntimeDir = "/rt";
  cfg.EnterpriseCode = "  acme ";
  cfg.UserID = "u 1";
  cfg.InstanceCode = "desk/1";
  EXPECT_EQ(workflowV1StatePath(cfg), "/rt/data/workflow_v1/acme/u_1.json");
  EXPECT_EQ(workflowRealJointAcceptanceStatePath(cfg),
            "/rt/data/workflow_v1/real_joint_acceptance/acme/desk_1/u_1.ndjson");
  EXPECT_EQ(videoParentStatePath(cfg), "/rt/data/video_production_parent/acme/u_1.json");
  EXPECT_EQ(workflowSnapshotStatePath(cfg), "/rt/data/workflow_snapshots/acme/u_1.json");
}

TEST(StatePaths, UnboundIdentityAndRuntimeDirForms) {
  Config cfg;
  cfg.RuntimeDir = "./rt/";
  EXPECT_EQ(workflowV1StatePath(cfg), "rt/data/workflow_v1/unbound/unbound.json");
  EXPECT_EQ(workflowRealJointAcceptanceStatePath(cfg),
            "rt/data/workflow_v1/real_joint_acceptance/unbound/unbound/unbound.ndjson");
  cfg.RuntimeDir = "";
  EXPECT_EQ(workflowV1StatePath(cfg), "data/workflow_v1/unbound/unbound.json");
  EXPECT_EQ(workflowSnapshotStatePath(cfg), "data/workflow_snapshots/unbound/unbound.json");
  // Only the video store puts a blank runtime directory at ".runtime".
  EXPECT_EQ(videoParentStatePath(cfg), ".runtime/data/video_production_parent/unbound/unbound.json");
  cfg.EnterpriseCode = "..";
  cfg.UserID = "..";
  EXPECT_EQ(workflowV1StatePath(cfg), "data/workflow_v1/__/__.json");
}

TEST(SkillCodeFromAdapter, TakesTheLastSegment) {
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"skills/video/clip_cut/", "clip_cut"},
      {"apps/demo/ tool ", "tool"},
      {"a/ /", ""},
      {"  ", ""},
      {"///", ""},
      {"plain", "plain"},
      {" /x/y/ ", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(skillCodeFromAdapter(c.ref), c.want);
  }
}

}  // namespace
}  // namespace veskcore::adapter
