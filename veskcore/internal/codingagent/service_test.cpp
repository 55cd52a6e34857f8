// The dispatcher: identity, state root, the controller lock and the routing table.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;

// The tool names Execute routes, plus one it doesn't know. A new tool belongs here too, or the
// state root test won't cover it.
const std::vector<std::string> kAllTools = {
    "coding_observation_read", "coding_execution_inspect", "coding_execution_interrupt",
    "coding_execution_start",  "coding_change_candidate",  "coding_change_accept",
    "coding_product_analyze",  "coding_product_specify",   "coding_implementation_plan",
    "coding_tasks_decompose",  "coding_artifacts_check",   "coding_unknown"};

// Blanks one identity part at a time and expects the same code each time, with the state root
// still absent afterwards.
TEST(Execute, EveryPartOfTheIdentityIsNeededBeforeAnythingIsCreated) {
  base::testkit::TempDir dir("ident");
  const fs::path root = dir.path() / "state";
  Service s(Config{.StateRoot = root.string(), .GitExecutable = testing::kSystemGit});
  struct Case {
    std::string name;
    // Takes the workflow as well as the dispatch, because Execute receives the workflow as a
    // separate argument.
    std::function<void(skill::Dispatch&, std::string&)> blank;
  };
  const std::vector<Case> cases = {
      {"enterprise", [](skill::Dispatch& d, std::string&) { d.enterprise_code.clear(); }},
      {"user", [](skill::Dispatch& d, std::string&) { d.user_id.clear(); }},
      {"instance", [](skill::Dispatch& d, std::string&) { d.instance_code.clear(); }},
      {"workflow", [](skill::Dispatch&, std::string& w) { w.clear(); }},
      {"dispatch", [](skill::Dispatch& d, std::string&) { d.dispatch_id.clear(); }},
  };
  for (const auto& c : cases) {
    // One tool from behind the lock and one that skips it, to show that the identity check comes
    // before the two routes part.
    for (const std::string& tool :
         {std::string("coding_product_analyze"), std::string("coding_observation_read")}) {
      SCOPED_TRACE(c.name + " " + tool);
      skill::Dispatch d = CodingDispatch(tool, {});
      std::string workflow = "wf-1";
      c.blank(d, workflow);
      skill::Result r = s.Execute(base::Context::Background(), workflow, d);
      EXPECT_EQ(r.status, "failed");
      EXPECT_EQ(r.error_code, kErrIdentityRequired);
      EXPECT_EQ(r.error_message, kErrIdentityRequired);
      // The root is shared by all cases, so a directory made by any one of them would show up
      // here.
      EXPECT_FALSE(fs::exists(root));
    }
  }
}

// Covers an empty root and a plain relative one. The check comes before routing, so even the
// unknown tool gets the configuration code and not the unsupported one.
TEST(Execute, ARelativeStateRootFailsEveryTool) {
  for (const std::string& root : {std::string(""), std::string("state/coding-agent")}) {
    Service s(Config{.StateRoot = root});
    for (const std::string& tool : kAllTools) {
      SCOPED_TRACE(root + " " + tool);
      skill::Result r = s.Execute(base::Context::Background(), "wf-1", CodingDispatch(tool, {}));
      EXPECT_EQ(r.error_code, kErrRuntimeNotConfigured);
    }
  }
  // The relative root would have been created under the working directory of the test.
  EXPECT_FALSE(fs::exists("state"));
}

TEST(Execute, AStateRootThatCannotBeMadeIsUnavailable) {
  base::testkit::TempDir dir("unavail");
  // A regular file stands where a parent directory would have to be, so the state root below it
  // can't be created.
  testing::WriteText(dir.path() / "file", "x");
  Service s(Config{.StateRoot = (dir.path() / "file" / "coding-agent").string()});
  skill::Result r =
      s.Execute(base::Context::Background(), "wf-1", CodingDispatch("coding_product_analyze", {}));
  EXPECT_EQ(r.error_code, kErrStateUnavailable);
}

// First shows that failing calls give the lock back, then plants a lock file and calls each tool
// to see which ones it stops. The first name tried differs from a real tool only in letter case,
// so it also shows that names are matched exactly.
TEST(Execute, TheControllerLockIsTakenOnlyByStateChangingTools) {
  base::testkit::TempDir dir("lock");
  const fs::path root = dir.path() / "coding-agent";
  Service s(Config{.StateRoot = root.string()});
  auto ctx = base::Context::Background();
  // An unknown tool takes the lock and leaves none behind; so does a failing handler.
  EXPECT_EQ(s.Execute(ctx, "wf-1", CodingDispatch("Coding_Product_Analyze", {})).error_code,
            kErrToolUnsupported);
  // A description source without a description: the handler rejects it after the lock was taken,
  // which exercises the release on a failure.
  EXPECT_EQ(s.Execute(ctx, "wf-1", CodingDispatch("coding_product_analyze", {{"source_kind", "description"}}))
                .error_code,
            "coding_product_input_invalid");
  EXPECT_FALSE(fs::exists(root / "controller.lock"));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The calls above created the root. The mask drops the file type bits and leaves the
  // permissions, which must be for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lock left by another caller (or a crash) refuses every locked tool at once.
  std::ofstream(root / "controller.lock").close();
  struct Case {
    std::string tool;
    std::string code;
  };
  // Each tool is called with empty arguments, so the code tells how far it got: busy means the
  // lock stopped it, an input code means its arguments were looked at first.
  const std::vector<Case> cases = {
      {"coding_product_analyze", std::string(kErrRuntimeBusy)},
      {"coding_product_specify", std::string(kErrRuntimeBusy)},
      {"coding_implementation_plan", std::string(kErrRuntimeBusy)},
      {"coding_tasks_decompose", std::string(kErrRuntimeBusy)},
      {"coding_artifacts_check", std::string(kErrRuntimeBusy)},
      {"coding_change_candidate", std::string(kErrRuntimeBusy)},
      {"coding_change_accept", std::string(kErrRuntimeBusy)},
      {"coding_unknown", std::string(kErrRuntimeBusy)},
      // An execution start's arguments are checked before the lock: an unknown (or a
      // missing) argument is told so while the lock is held.
      {"coding_execution_start", "coding_execution_input_invalid"},
      // Reads take no lock: they answer (here the input check).
      {"coding_observation_read", "coding_observation_input_invalid"},
      {"coding_execution_inspect", "coding_execution_input_invalid"},
      {"coding_execution_interrupt", "coding_execution_input_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    skill::Result r = s.Execute(ctx, "wf-1", CodingDispatch(c.tool, {}));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
  }
  EXPECT_TRUE(fs::exists(root / "controller.lock")) << "a stale lock is never removed by others";
}

// Complements the planted lock test: here the lock is free, the handlers run and fail for reasons
// of their own, and the lock must be gone after each call.
TEST(Execute, LockedToolsReleaseTheLockAndAStartWithoutAHostIsUnavailable) {
  base::testkit::TempDir dir("seam");
  const fs::path root = dir.path() / "coding-agent";
  // MakeRepo's return value serves as expected_commit below. The variable shares its name with the
  // namespace, but lookup before "::" ignores variables, so base::Context still resolves.
  const std::string base = testing::MakeRepo(dir.path() / "project", {{"src/a.py", "x = 0\n"}});
  Config config{.StateRoot = root.string()};
  config.Projects["p1"] = Project{.Root = (dir.path() / "project").string(),
                                  .WritePaths = {"src/"},
                                  .Checks = {Check{"true", {"/bin/true"}}},
                                  .MaxFiles = 1,
                                  .MaxLines = 1,
                                  .CloudModelPolicy = "minimal"};
  Service s(config);
  // A complete set of start arguments, so the call passes validateExecutionInput and fails only
  // later, in the handler.
  const j::Object start{{"approved", true},   {"authorization_interaction_id", "int-1"},
                        {"project_id", "p1"}, {"expected_commit", base},
                        {"goal", "g"},        {"allowed_paths", j::Array{"src/a.py"}},
                        {"model", "m"}};
  struct Case {
    std::string tool;
    j::Object args;
    std::string code;
  };
  for (const Case& c : {Case{"coding_change_accept", {}, "coding_delivery_not_authorized"},
                        // No registry to run it in: the seam's code, and no candidate is made.
                        Case{"coding_execution_start", start, std::string(kErrToolUnavailable)}}) {
    SCOPED_TRACE(c.tool);
    skill::Result r = s.Execute(base::Context::Background(), "wf-1", CodingDispatch(c.tool, c.args));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_FALSE(fs::exists(root / "controller.lock"));
  }
  // A refused start must not leave a candidate behind in the state root.
  EXPECT_EQ(testing::StoreEntries(root), 0u);
}

// Stands in for the model: while the turn runs, another agent over the same state root
// tries a locked and an unlocked tool.
class ReentrantModel final : public ModelBackend {
 public:
  explicit ReentrantModel(std::string root) : root_(std::move(root)) {}
  // Runs inside the outer Execute call, on the same thread. The second Service shares nothing with
  // the first but the directory, so a busy answer shows that the lock works through the file
  // system and not through an object.
  ModelOutcome Analyze(const base::Context& ctx, const std::string&, const std::string&,
                       const std::string&) override {
    lock_seen = fs::exists(fs::path(root_) / "controller.lock");
    Service other(Config{.StateRoot = root_});
    locked = other.Execute(ctx, "wf-2", CodingDispatch("coding_product_specify", {}, "d-9")).error_code;
    unlocked = other.Execute(ctx, "wf-2", CodingDispatch("coding_execution_inspect", {}, "d-9")).error_code;
    // The outer test expects this answer to be refused as invalid, so the call ends on a failure
    // path and the release is checked there too.
    return {.text = "[]", .usage = std::nullopt, .error = std::nullopt};
  }
  ModelOutcome GenerateArtifact(const base::Context&, const std::string&, const std::string&,
                                const std::string&, std::string_view) override {
    // Not reached in this test: the outer call only analyzes, and the inner artifact call is
    // stopped by the lock.
    return {.text = "", .usage = std::nullopt, .error = base::Error("unused")};
  }
  // Recorded during the turn and checked afterwards, because the lock is gone once Execute
  // returns.
  bool lock_seen = false;
  std::string locked, unlocked;

 private:
  std::string root_;
};

TEST(Execute, TheWholeModelTurnRunsUnderTheLock) {
  base::testkit::TempDir dir("turnlock");
  const std::string root = (dir.path() / "coding-agent").string();
  ReentrantModel model(root);
  Service s(Config{.StateRoot = root}, &model);
  skill::Result r = s.Execute(
      base::Context::Background(), "wf-1",
      CodingDispatch("coding_product_analyze", {{"source_kind", "description"}, {"description", "d"}}));
  EXPECT_EQ(r.error_code, "coding_analysis_invalid_json");
  // The flag starts as false, so this also proves that the model was called at all.
  EXPECT_TRUE(model.lock_seen);
  EXPECT_EQ(model.locked, kErrRuntimeBusy);
  EXPECT_EQ(model.unlocked, "coding_execution_input_invalid");
  EXPECT_FALSE(fs::exists(fs::path(root) / "controller.lock"));
}

}  // namespace
}  // namespace veskcore::codingagent
