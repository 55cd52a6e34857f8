// Which calls may run here and which installed skill they resolve to: every refusal
// text of execution, each first to fail, with no process started.
#include <gtest/gtest.h>

#include "veskcore/internal/skillruntime/skill_rules.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

using testing::SkillFixture;
using testing::WriteText;

// The skill writes a marker when it runs, so a refusal can be shown to start nothing.
constexpr const char* kMarkerSkill =
    "import os\ndef run(**kw):\n    open(os.path.join(os.environ['TESSI_SKILL_WORKSPACE_DIR'], 'ran'), "
    "'w').close()\n"
    "    return {}\n";

struct RefusalCase {
  const char* name;
  const char* skill_extra;                         // merged into the workspace entry
  std::function<void(SkillFixture&)> arrange;      // more fixture changes (may be empty)
  std::function<void(skill::Dispatch&)> dispatch;  // dispatch changes (may be empty)
  const char* want;
};

// Keeps the case's name, not its bytes, in test names and failure messages.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithTheNamedText) {
  const RefusalCase& c = GetParam();
  SkillFixture fx;
  fx.AddSkill("demo", kMarkerSkill, c.skill_extra);
  if (c.arrange) c.arrange(fx);
  skill::Dispatch d = fx.Dispatch("demo");
  if (c.dispatch) c.dispatch(d);
  const Outcome out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_FALSE(out.status) << "ran with status " << out.result.status << " " << out.result.error_message;
  EXPECT_EQ(out.status.error().text(), c.want);
  EXPECT_TRUE(out.result.status.empty());
  EXPECT_FALSE(std::filesystem::exists(fx.dir() / "workspace" / "demo" / "inv-demo" / "ran"));
}

const auto kSet = [](auto member, const char* value) {
  return std::function<void(skill::Dispatch&)>([member, value](skill::Dispatch& d) { d.*member = value; });
};

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"executor_local",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::executor_type, "LOCAL"),
                    "cloud_route_required"},
        RefusalCase{"cloud_request_on_the_desktop", "{}",
                    [](SkillFixture& fx) { std::filesystem::remove_all(fx.dir() / "data"); },
                    kSet(&skill::Dispatch::executor_type, "cloud_skill"), "cloud_route_required"},
        RefusalCase{"epoch_missing",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::authorization_epoch, ""),
                    "local_skill_snapshot_not_ready:authorization_epoch_mismatch"},
        RefusalCase{"epoch_differs",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::authorization_epoch, "epoch-41"),
                    "local_skill_snapshot_not_ready:authorization_epoch_mismatch"},
        RefusalCase{"enterprise_differs",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::enterprise_code, "ENT-2"),
                    "local_skill_snapshot_not_ready:cached_skill_workspace_enterprise_mismatch"},
        RefusalCase{"cache_names_no_enterprise",
                    "{}",
                    [](SkillFixture& fx) { fx.WriteWorkspace(""); },
                    {},
                    "local_skill_snapshot_not_ready:cached_skill_workspace_enterprise_mismatch"},
        RefusalCase{"empty_enterprise_still_meets_the_projection",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::enterprise_code, ""),
                    "local_skill_snapshot_not_ready:authorization_projection_identity_mismatch"},
        RefusalCase{"user_differs_in_case",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::user_id, "USER-7"),
                    "local_skill_snapshot_not_ready:authorization_projection_identity_mismatch"},
        RefusalCase{"projection_expired",
                    "{}",
                    [](SkillFixture& fx) {
                      fx.projection().expires_at = "2020-01-01T00:00:00Z";
                      fx.WriteWorkspace();
                    },
                    {},
                    "local_skill_snapshot_not_ready:authorization_projection_expired"},
        RefusalCase{"projection_schema",
                    "{}",
                    [](SkillFixture& fx) {
                      fx.projection().schema = "veskcloud.authorization_projection.v2";
                      fx.WriteWorkspace();
                    },
                    {},
                    "local_skill_snapshot_not_ready:authorization_projection_invalid"},
        RefusalCase{"integrity_hash_wrong",
                    "{}",
                    [](SkillFixture& fx) {
                      fx.SetIntegrityOverride("sha256:" + std::string(64, '0'));
                      fx.WriteWorkspace();
                    },
                    {},
                    "local_skill_snapshot_not_ready:authorization_projection_integrity_mismatch"},
        RefusalCase{"not_in_workspace",
                    "{}",
                    {},
                    kSet(&skill::Dispatch::tool_name, "other"),
                    "local_skill_snapshot_not_ready:local_skill_not_in_workspace"},
        RefusalCase{"not_installed",
                    R"({"installed":false})",
                    {},
                    {},
                    "local_skill_snapshot_not_ready:local_skill_not_authorized"},
        RefusalCase{"neither_execute_enabled_nor_permissions",
                    R"({"execute_enabled":null})",
                    {},
                    {},
                    "local_skill_snapshot_not_ready:local_skill_not_authorized"},
        RefusalCase{"permissions_deny",
                    R"({"execute_enabled":true,"permissions":{"execute":false}})",
                    {},
                    {},
                    "local_skill_snapshot_not_ready:local_skill_not_authorized"},
        RefusalCase{"confirmation_required",
                    R"({"ui_meta":{"action_authorizations":{"delete":{"confirmation_required":true}}}})",
                    {},
                    [](skill::Dispatch& d) {
                      d.arguments = base::json::Object{{"action", " Delete "}};
                      d.requires_confirmation = true;
                    },
                    "local_skill_snapshot_not_ready:skill_action_confirmation_required"},
        RefusalCase{"permission_action_required",
                    R"({"action_authorizations":{"send":{"permission_action":"mail.send"}}})",
                    {},
                    [](skill::Dispatch& d) {
                      d.arguments = base::json::Object{{"action", "send"}};
                    },
                    "local_skill_snapshot_not_ready:skill_action_permission_required:mail.send"},
        RefusalCase{"side_effect_level",
                    R"({"action_authorizations":{"send":{"side_effect_level":"external"}}})",
                    {},
                    [](skill::Dispatch& d) {
                      d.arguments = base::json::Object{{"action", "send"}};
                      d.side_effect_level = "local";
                    },
                    "local_skill_snapshot_not_ready:skill_action_side_effect_level_mismatch"},
        RefusalCase{"digest_differs",
                    "{}",
                    [](SkillFixture& fx) { fx.WriteFileCache("demo", std::string(64, 'a')); },
                    {},
                    "local_skill_snapshot_not_ready:local_skill_installation_not_ready"},
        RefusalCase{"empty_entry_without_digest",
                    "{}",
                    [](SkillFixture& fx) {
                      fx.WriteFileCache("demo", "");
                      WriteText(fx.dir() / "skills" / "demo.py", "");
                    },
                    {},
                    "local_skill_snapshot_not_ready:local_skill_installation_not_ready"},
        RefusalCase{"cloud_scope",
                    R"({"execution_scope":"vesk_cloud"})",
                    {},
                    {},
                    "local_skill_snapshot_not_ready:local_skill_execution_scope_required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveTest, ActionsWithoutAPolicyOrWithTheirGrantsPass) {
  SkillFixture fx;
  fx.AddSkill(
      "demo", "def run(**kw):\n    return {'action': kw.get('action')}\n",
      R"({"action_authorizations":{"send":{"permission_action":"mail.send","confirmation_required":true,)"
      R"("side_effect_level":"External"}}})");
  skill::Dispatch d = fx.Dispatch("demo", R"({"action":"archive"})");
  d.executor_type = " Local_Skill ";
  EXPECT_EQ(fx.runtime().Execute(base::Context::Background(), d).result.status, "success");

  d.arguments = base::json::Object{{"action", "SEND"}};
  d.permission_action = " mail.send ";
  d.requires_confirmation = d.confirmed = true;
  d.side_effect_level = "external";
  const Outcome out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "success");
}

TEST(ResolveTest, NonEmptyEntryWithoutAnyDigestIsReady) {
  SkillFixture fx;
  fx.AddSkill("demo", "def run():\n    return {}\n");
  fx.WriteFileCache("demo", "");
  auto skill = fx.runtime().resolveInstalledLocalSkill(fx.Dispatch("demo"));
  ASSERT_TRUE(skill) << skill.error().text();
  EXPECT_EQ(skill->entry, "demo.py");
  EXPECT_EQ(skill->entry_file, "demo.py");
  EXPECT_EQ(skill->skill_name, "demo skill");
  EXPECT_EQ(skill->sandbox_level, 0);
}

TEST(ResolveTest, WorkspaceValuesComeFirstAndBlankOnesFallBackToTheFileCache) {
  SkillFixture fx;
  fx.AddSkill("demo", "def run():\n    return {}\n",
              R"({"skill_name":"  ","runtime_type":"Python3","execution_type":""})");
  auto skill = fx.runtime().resolveInstalledLocalSkill(fx.Dispatch("demo"));
  ASSERT_TRUE(skill) << skill.error().text();
  EXPECT_EQ(skill->skill_name, "demo skill");
  EXPECT_EQ(skill->runtime_type, "Python3");
  EXPECT_EQ(skill->execution_type, "sync");
  EXPECT_EQ(skill->sha256.size(), 64u);
}

TEST(ResolveTest, FileSystemFailuresCarryTheSnapshotPrefix) {
  for (const char* missing : {"data/skill_workspace_exec.json", "data/skill_files"}) {
    SkillFixture fx;
    fx.AddSkill("demo", kMarkerSkill);
    std::filesystem::remove_all(fx.dir() / missing);
    const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
    ASSERT_FALSE(out.status);
    EXPECT_TRUE(out.status.error().text().starts_with("local_skill_snapshot_not_ready:open "))
        << out.status.error().text();
    EXPECT_TRUE(out.status.error().Is("No such file or directory")) << out.status.error().text();
  }
}

TEST(ResolveTest, DependenciesNotReadyGiveAFailedResultAndStartNothing) {
  SkillFixture fx;
  fx.AddSkill(
      "demo", kMarkerSkill,
      R"({"runtime_requirements":{"declaration_status":"declared","adapters":{"local":{"dependencies":[)"
      R"({"code":"ffmpeg","label":"FFmpeg","kind":"managed_runtime","candidates":["tools/ffmpeg"],)"
      R"("repair":{"action":"install"}}]}}}})");
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_code, "skill_runtime_dependencies_not_ready");
  EXPECT_EQ(out.result.error_message, "required runtime dependencies are not ready");
  EXPECT_EQ(
      base::json::Encode(*out.result.result).value(),  // as the tool result record carries it
      R"({"dependency_readiness":{"adapter":"local","missing":[{"code":"ffmpeg","kind":"managed_runtime",)"
      R"("label":"FFmpeg","reason":"dependency_probe_failed","repair":{"action":"install"}}],)"
      R"("ready":false,"schema":"veskcore.skill_dependency_readiness.v1"}})");
  EXPECT_FALSE(std::filesystem::exists(fx.dir() / "workspace" / "demo"));

  // The caller's evidence counts as ready without a probe.
  const Outcome with_evidence = fx.runtime().Execute(
      base::Context::Background(), fx.Dispatch("demo", R"({"dependency_readiness":{"ffmpeg":true}})"));
  ASSERT_TRUE(with_evidence.status);
  EXPECT_EQ(with_evidence.result.status, "success");
}

TEST(ResolveTest, DesktopPolicyCanDisablePythonSkills) {
  Config cfg;
  cfg.PythonSkillAllowed = [] { return false; };
  SkillFixture fx(cfg);
  fx.AddSkill("demo", kMarkerSkill);
  const Outcome out = fx.runtime().Execute(base::Context::Background(), fx.Dispatch("demo"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "desktop_policy_python_skill_disabled");
}

TEST(ResolveTest, ServiceWorkerRunsOnlyManagedCloudPythonSkills) {
  Config cfg;
  cfg.ServiceWorker = true;
  SkillFixture fx(cfg);
  fx.AddSkill("local", kMarkerSkill);
  fx.AddSkill("managed", "def run():\n    return {'where': 'worker'}\n",
              R"({"runtime_type":"python_cloud","execution_scope":"cloud"})");

  skill::Dispatch d = fx.Dispatch("local");
  d.executor_type = "vesk_cloud";
  Outcome out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(),
            "managed_cloud_skill_snapshot_not_ready:managed_cloud_skill_runtime_invalid");

  d.tool_name = "missing";
  out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(),
            "managed_cloud_skill_snapshot_not_ready:managed_cloud_skill_not_in_platform_workspace");
  EXPECT_FALSE(fx.runtime().syncSkill(base::Context::Background(), d).has_value());

  d = fx.Dispatch("managed");
  d.executor_type = "local_skill";  // a managed cloud skill needs the cloud route
  out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "cloud_route_required");

  d.executor_type = "cloud_skill";
  out = fx.runtime().Execute(base::Context::Background(), d);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "success");
}

TEST(SkillRulesTest, KindPredicates) {
  const auto skill = [](const char* scope, const char* type) {
    catalogSkill s;
    s.execution_scope = scope;
    s.runtime_type = type;
    return s;
  };
  EXPECT_TRUE(isCloudSkill(skill(" VESK_CLOUD ", "python")));
  EXPECT_TRUE(isCloudSkill(skill("local", "Go")));
  EXPECT_FALSE(isCloudSkill(skill("cloud", "python")));
  EXPECT_TRUE(isManagedCloudPythonSkill(skill("Cloud", "python_cloud")));
  EXPECT_FALSE(isManagedCloudPythonSkill(skill("local", "python_cloud")));
}

}  // namespace
}  // namespace veskcore::skillruntime
