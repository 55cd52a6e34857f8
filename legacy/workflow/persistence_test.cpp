// Runtime files across a restart: what each saved step status comes back as, the files
// the restore must skip or must not trust, the steady-clock shift, and saves that race.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "legacy/workflow/persistence_testing.h"

namespace legacy::workflow {
namespace {

namespace fs = std::filesystem;
using testing::Of;
using testing::ParseText;
using testing::ReadWholeFile;
using testing::RestartTest;
using testing::ShellFrame;

std::string Confirm(CWorkflowEngineModule& engine, const std::string& session, const std::string& step) {
  auto r = engine.FindRuntime(session);
  if (!r) return {};
  std::lock_guard<std::recursive_mutex> lock(r->mutex);
  return r->tasks[step].confirm_id;
}

// A real run stopped with a skill in flight and a step waiting for the user, then
// restored: the running step failed by the restart, its dependent cancelled with the
// same reason (and no task_failed sent), the confirmation waiting again under a new id.
TEST_F(RestartTest, ARunStoppedMidwayComesBackWithItsRunningStepFailed) {
  const std::string pid_file = dir_.File("g.pid");
  Request("mid", "wf-mid",
          R"([
    {"step_id":"a","skill_name":"trivial","execution_node":"localhost"},
    {"step_id":"ask","skill_name":"trivial","execution_node":"localhost","depends_on":["a"],
     "auth_requirement":{"requires_user_confirmation":true}},
    {"step_id":"g","skill_name":"gate","execution_node":"localhost","depends_on":["a"],
     "parameters":{"release":")" +
              dir_.File("never") + R"(","pid_file":")" + pid_file + R"("}},
    {"step_id":"later","skill_name":"echo","execution_node":"localhost","depends_on":["g"]}])");
  ASSERT_TRUE(WaitPath(pid_file));
  ASSERT_TRUE(WaitStatus("mid", "ask", "waiting_confirmation"));
  const std::string old_confirm = Confirm(*engine_, "mid", "ask");
  const fs::path file = RuntimeDir() / "mid.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds auth tokens";

  shell_.Clear();
  Restart();
  auto r = engine_->FindRuntime("mid");
  ASSERT_TRUE(r);
  {
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    EXPECT_EQ(r->tasks["a"].status, "success");
    EXPECT_EQ(r->tasks["g"].status, "failed");
    EXPECT_EQ(r->tasks["g"].error_message, "core_restarted_during_execution");
    EXPECT_EQ(r->tasks["later"].status, "cancelled");
    EXPECT_EQ(r->tasks["later"].error_message, "core_restarted_during_execution");
    EXPECT_EQ(r->tasks["ask"].status, "waiting_confirmation");
    EXPECT_EQ(r->tasks["ask"].confirm_id.size(), 32u);
    EXPECT_NE(r->tasks["ask"].confirm_id, old_confirm);
  }
  Resync((5u << 16) | 7u);
  const auto frames = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(),
                       [](const ShellFrame& f) { return f.Cmd() == "workflow_confirm"; });
  });
  for (const auto& f : frames) {
    EXPECT_NE(f.Event(), "task_failed") << testing::SingleLine(f.body);
    if (f.Cmd() == "workflow_confirm") {
      EXPECT_EQ(f.body["confirm_id"].asString(), Confirm(*engine_, "mid", "ask"));
    }
  }
  EXPECT_TRUE(WaitLog("[Workflow] restored runtime session=mid workflow=wf-mid"));
}

// Files as an earlier process left them, one saved status per step.
TEST_F(RestartTest, EachSavedStatusIsRestoredAsItsRuleSays) {
  WriteRuntimeFile("table.json", R"({"session_id":"table","started_at_ms":"100","deadline_ms":"0",
    "definition_root":{"sys_meta":{"trace_id":"table"},"agentic_workflow":{"workflow_id":"wf-t","tasks":[
      {"step_id":"run_abort","skill_name":"trivial","execution_node":"localhost"},
      {"step_id":"after_abort","skill_name":"trivial","execution_node":"localhost","depends_on":["run_abort"]},
      {"step_id":"run_ignore","skill_name":"trivial","execution_node":"localhost",
       "on_fail_strategy":"ignore_and_continue"},
      {"step_id":"after_ignore","skill_name":"echo","execution_node":"localhost","depends_on":["run_ignore"]},
      {"step_id":"queued","skill_name":"echo","execution_node":"localhost","parameters":{"n":1}},
      {"step_id":"done","skill_name":"echo","execution_node":"localhost"},
      {"step_id":"uses_done","skill_name":"echo","execution_node":"localhost","depends_on":["done"],
       "parameters":{"v":"${done.output.data.k}"}},
      {"step_id":"asks","skill_name":"trivial","execution_node":"localhost",
       "auth_requirement":{"requires_user_confirmation":true}},
      {"step_id":"unsaved","skill_name":"trivial","execution_node":"localhost"}]}},
    "tasks":[
      {"step_id":"run_abort","status":"running"},
      {"step_id":"run_ignore","status":"running"},
      {"step_id":"queued","status":"queued","error_message":"stale"},
      {"step_id":"done","status":"success","output":{"data":{"k":"kept"}}},
      {"step_id":"asks","status":"waiting_confirmation"},
      {"step_id":"not_in_definition","status":"success"}]})");
  Restart();
  struct Case {
    const char* step;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"run_abort", "failed", "core_restarted_during_execution"},
      {"after_abort", "cancelled", "core_restarted_during_execution"},
      {"run_ignore", "failed", "core_restarted_during_execution"},
      {"after_ignore", "success", ""},
      {"queued", "success", ""},
      {"done", "success", ""},
      {"uses_done", "success", ""},
      {"asks", "waiting_confirmation", ""},
      {"unsaved", "success", ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WaitStatus("table", c.step, c.status)) << c.step << " is " << StatusOf("table", c.step);
    auto r = engine_->FindRuntime("table");
    ASSERT_TRUE(r);
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    EXPECT_EQ(r->tasks[c.step].error_message, c.error) << c.step;
  }
  auto r = engine_->FindRuntime("table");
  std::lock_guard<std::recursive_mutex> lock(r->mutex);
  EXPECT_EQ(r->tasks["uses_done"].output["data"]["v"].asString(), "kept");
  EXPECT_EQ(r->tasks.count("not_in_definition"), 0u);
}

// What a restore reads it writes back unchanged: the definition as saved (unknown
// members included) and each step's values, whichever members are present.
TEST_F(RestartTest, ARestoredRuntimeIsSavedWithTheValuesItWasReadWith) {
  const Json::Value saved = ParseText(R"({"session_id":"round","started_at_ms":"100","deadline_ms":"0",
    "definition_root":{"sys_meta":{"trace_id":"round"},"extra":{"kept":[1,"two",null]},
      "agentic_workflow":{"workflow_id":"wf-r","tasks":[
        {"step_id":"ask","skill_name":"trivial","execution_node":"localhost","parameters":{"p":1},
         "auth_requirement":{"requires_user_confirmation":true}},
        {"step_id":"bare","skill_name":"trivial","execution_node":"localhost",
         "auth_requirement":{"requires_user_confirmation":true}},
        {"step_id":"crash","skill_name":"trivial","execution_node":"localhost"}]}},
    "tasks":[
      {"step_id":"ask","status":"waiting_confirmation","resolved_parameters":{"p":1,"q":[true]},
       "output":{"data":{"o":"x"}},"audit_log":[{"at":"1"}],"error_message":"","auth_granted":false,
       "auth_token":"tok","pending_ui_action":"save_scene","pending_ui_parameters":{"name":"n"},
       "state_updated_at_ms":"100"},
      {"step_id":"bare","status":"waiting_confirmation"},
      {"step_id":"crash","status":"running"}]})");
  WriteRuntimeFile("round.json", testing::SingleLine(saved));
  Restart();  // the step that was running fails, so the restore saves the file again
  const Json::Value again = ParseText(ReadWholeFile(RuntimeDir() / "round.json"));
  EXPECT_EQ(again["definition_root"], saved["definition_root"]);
  ASSERT_EQ(again["tasks"].size(), 3u);
  const Json::Value& ask = again["tasks"][0];
  ASSERT_EQ(ask["step_id"].asString(), "ask");
  for (const char* member : {"resolved_parameters", "output", "audit_log", "auth_token", "pending_ui_action",
                             "pending_ui_parameters", "status", "auth_granted"})
    EXPECT_EQ(ask[member], saved["tasks"][0][member]) << member;
  const Json::Value& bare = again["tasks"][1];
  ASSERT_EQ(bare["step_id"].asString(), "bare");
  EXPECT_TRUE(bare["resolved_parameters"].isNull());
  EXPECT_TRUE(bare["output"].isNull());
  EXPECT_FALSE(bare.isMember("pending_ui_parameters"));
  EXPECT_EQ(again["tasks"][2]["error_message"].asString(), "core_restarted_during_execution");
}

// Files that are skipped, that name no session, that have no definition, that share a
// session, and that try to point the workspace clean-up at the working directory.
TEST_F(RestartTest, TheRestoreSkipsBadFilesAndNeverTrustsTheWorkspaceMember) {
  std::ofstream(dir_.path() / "sentinel") << "keep";
  fs::create_directories(dir_.path() / "workspace" / "other");
  WriteRuntimeFile("garbage.json", "{\"session_id\":");
  WriteRuntimeFile("array.json", "[1,2]");
  WriteRuntimeFile("half.json.tmp", R"({"session_id":"from_temp","definition_root":{}})");
  WriteRuntimeFile("dot.json", R"({"session_id":"dot","workspace_dir":"."})");
  WriteRuntimeFile("dotdot.json", R"({"session_id":"..","workspace_dir":"./workspace"})");
  WriteRuntimeFile("no_session.json", R"({"definition_root":{"sys_meta":{"trace_id":"by_trace"},
    "agentic_workflow":{"workflow_id":"wf-n","tasks":[
      {"step_id":"w","skill_name":"trivial","auth_requirement":{"requires_user_confirmation":true}}]}},
    "tasks":[{"step_id":"w","status":"waiting_confirmation"}]})");
  for (const char* name : {"twin_1.json", "twin_2.json"})
    WriteRuntimeFile(name,
                     R"({"session_id":"twin","definition_root":{"agentic_workflow":{"workflow_id":"wf-)" +
                         std::string(name) + R"(","tasks":[{"step_id":"w","skill_name":"trivial",
      "auth_requirement":{"requires_user_confirmation":true}}]}},
      "tasks":[{"step_id":"w","status":"waiting_confirmation"}]})");
  Restart();
  EXPECT_TRUE(WaitLog("[Workflow] cleanup workspace=./workspace/_.. ec=0"));
  EXPECT_EQ(ReadWholeFile(dir_.path() / "sentinel"), "keep");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "workspace" / "other"));
  EXPECT_TRUE(fs::is_directory(RuntimeDir()));
  EXPECT_TRUE(engine_->FindRuntime("by_trace"));
  EXPECT_FALSE(engine_->FindRuntime("from_temp"));
  EXPECT_FALSE(engine_->FindRuntime("dot"));
  EXPECT_FALSE(engine_->FindRuntime(".."));
  EXPECT_EQ(engine_->RuntimeCount(), 2u);  // by_trace and one twin
  for (const char* kept : {"garbage.json", "array.json", "half.json.tmp"})
    EXPECT_TRUE(fs::exists(RuntimeDir() / kept)) << kept;
  // A file under another name than its session's stays, as the next save does not write it.
  EXPECT_TRUE(fs::exists(RuntimeDir() / "dotdot.json"));
  for (const char* gone : {"dot.json", "...json"}) EXPECT_FALSE(fs::exists(RuntimeDir() / gone)) << gone;
  EXPECT_TRUE(fs::exists(RuntimeDir() / "by_trace.json"));  // the next save's name
  EXPECT_TRUE(fs::exists(RuntimeDir() / "no_session.json"));
}

// Saved steady times belong to the old process's clock. With the save's steady time
// (or, in an older file, the largest saved value) and its wall time they are moved onto
// the new clock, so a cloud wait that had 90 s left still has 90 s less the downtime.
TEST_F(RestartTest, SteadyTimesAreShiftedOntoTheNewClock) {
  const int64_t old_steady = 9'000'000'000, epoch = 1'800'000'000'000, down = 60'000;
  auto clock = std::make_shared<testing::ManualClock>(5'000, epoch + down);
  auto file = [&](const std::string& session, bool with_steady, int timeout) {
    const std::string steady_member =
        with_steady ? R"("saved_at_steady_ms":")" + std::to_string(old_steady) + R"(",)" : "";
    WriteRuntimeFile(session + ".json", R"({"session_id":")" + session + R"(",)" + steady_member +
                                            R"("saved_at_epoch_ms":")" + std::to_string(epoch) +
                                            R"(","started_at_ms":")" + std::to_string(old_steady - 100'000) +
                                            R"(","deadline_ms":")" +
                                            std::to_string(old_steady - 100'000 + 600'000) + R"(",
      "definition_root":{"agentic_workflow":{"workflow_id":"wf-c","tasks":[
        {"step_id":"c","skill_name":"x","execution_node":"vesk_cloud","timeout_seconds":)" +
                                            std::to_string(timeout) + R"(}]}},
      "tasks":[{"step_id":"c","status":"waiting_for_cloud","state_updated_at_ms":")" +
                                            std::to_string(old_steady - 30'000) + R"("}]})");
  };
  file("with_steady", true, 120);
  file("older", false, 100'000);  // its largest saved value is the deadline
  Restart(clock);
  auto with = engine_->FindRuntime("with_steady"), older = engine_->FindRuntime("older");
  ASSERT_TRUE(with && older);
  EXPECT_EQ(with->started_at_ms, 5'000 - 100'000 - down);
  EXPECT_EQ(with->deadline_ms, 5'000 + 500'000 - down);
  EXPECT_EQ(older->deadline_ms, 5'000 - down);
  {
    std::lock_guard<std::recursive_mutex> lock(with->mutex);
    EXPECT_EQ(with->tasks["c"].state_updated_at_ms, 5'000 - 30'000 - down);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(older->mutex);
    EXPECT_EQ(older->tasks["c"].state_updated_at_ms, 5'000 - 530'000 - down);
  }
  // 30 s waited before, 60 s down: the wait ends once 30 s more have passed.
  EXPECT_EQ(StatusOf("with_steady", "c"), "waiting_for_cloud");
  clock->Advance(31'000);
  shell_.WaitFinished("with_steady");
  std::lock_guard<std::recursive_mutex> lock(with->mutex);
  EXPECT_EQ(with->tasks["c"].error_message, UserFacingErrorText("cloud callback timeout"));
}

// Every step thread saves the runtime; a reader beside them never finds a torn file,
// and no save after the finish brings the file back.
TEST_F(RestartTest, ConcurrentSavesNeverLeaveATornFile) {
  std::string tasks = "[";
  for (int i = 0; i < 24; ++i)
    tasks += std::string(i ? "," : "") + R"({"step_id":"s)" + std::to_string(i) +
             R"(","skill_name":"echo","execution_node":"localhost","parameters":{"pad":")" +
             std::string(4000, 'x') + R"("}})";
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  const fs::path file = RuntimeDir() / "race.json";
  std::thread reader([&] {
    while (!done.load()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::this_thread::yield();
        continue;
      }
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json::Value v;
      ++reads;
      if (!Json::Reader().parse(text, v) || !v.isObject()) ++torn;
    }
  });
  Request("race", "wf-race", tasks + "]");
  shell_.WaitFinished("race");
  ASSERT_TRUE(WaitNoRuntimes());
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_FALSE(fs::exists(file));
  for (const auto& e : fs::directory_iterator(RuntimeDir())) ADD_FAILURE() << "left: " << e.path();
}

// Two files of one session: the one listed last wins, and the other's steps never run
// (they would share the winner's file and workspace).
TEST_F(RestartTest, OfTwoFilesOfOneSessionOnlyTheWinnerRuns) {
  for (const char* w : {"a", "b"})
    WriteRuntimeFile(
        std::string("twin_") + w + ".json",
        std::string(R"({"session_id":"twin","definition_root":{"agentic_workflow":{"workflow_id":"wf-)") + w +
            R"(","tasks":[{"step_id":"step_)" + w +
            R"(","skill_name":"trivial","execution_node":"localhost"}]}}})");
  Restart();
  const auto frames = shell_.WaitFinished("twin");
  const std::string log = EngineLog();
  const size_t a = log.rfind("restored runtime session=twin workflow=wf-a"),
               b = log.rfind("restored runtime session=twin workflow=wf-b");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  const std::string loser = a > b ? "step_b" : "step_a";
  for (const auto& f : frames) EXPECT_NE(f.StepId(), loser) << testing::SingleLine(f.body);
}

// Enough files that several threads read them: every good file comes back with its
// step's state, bad files are skipped, and the runtimes are taken in the directory's
// order as one reader would take them: the restored lines follow that order, and of the
// many files of one session the last in it wins.
TEST_F(RestartTest, ManyFilesComeBackInTheDirectorysOrder) {
  auto waiting = [](const std::string& session, const std::string& workflow) {
    return R"({"session_id":")" + session + R"(","definition_root":{"agentic_workflow":{"workflow_id":")" +
           workflow + R"(","tasks":[{"step_id":"w","skill_name":"trivial",
      "auth_requirement":{"requires_user_confirmation":true}}]}},
      "tasks":[{"step_id":"w","status":"waiting_confirmation"}]})";
  };
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    if (i % 50 == 7) {
      WriteRuntimeFile("bad_" + n + ".json", "{\"session_id\":");
    } else if (i % 40 == 3) {
      WriteRuntimeFile("twin_" + n + ".json", waiting("twin", "wf-twin-" + n));
    } else {
      WriteRuntimeFile("s" + n + ".json", waiting("s" + n, "wf-" + n));
    }
  }
  // The order one reader would take them in, and what it would end with.
  std::vector<std::string> order;
  std::string twin_winner;
  size_t good = 0;
  for (const auto& entry : fs::directory_iterator(RuntimeDir())) {
    const std::string name = entry.path().stem().string();
    if (name.starts_with("bad_")) continue;
    const bool twin = name.starts_with("twin_");
    order.push_back(twin ? "twin workflow=wf-twin-" + name.substr(5)
                         : name + " workflow=wf-" + name.substr(1));
    if (twin) twin_winner = "wf-twin-" + name.substr(5);
    if (!twin) ++good;
  }
  Restart();
  EXPECT_EQ(engine_->RuntimeCount(), good + 1);
  for (int i : {0, 1, 150, 398}) {
    auto r = engine_->FindRuntime("s" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    EXPECT_EQ(r->tasks["w"].status, "waiting_confirmation") << i;
    EXPECT_FALSE(r->tasks["w"].confirm_id.empty()) << i;
  }
  auto twin = engine_->FindRuntime("twin");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->definition.workflow_id, twin_winner);
  const std::string log = EngineLog();
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = log.find("restored runtime session=" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "out of order or missing: " << line;
    at = found + 1;
  }
}

}  // namespace
}  // namespace legacy::workflow
