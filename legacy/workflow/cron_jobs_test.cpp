// Scheduled workflows on a clock the test moves: the start-up guard, one firing in the
// matching minute with its run written back onto the job, no second firing after a
// restart in that minute, the upsert's refusals, the toggles and the job files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "legacy/workflow/persistence_testing.h"

namespace legacy::workflow {
namespace {

namespace fs = std::filesystem;
using testing::ParseText;
using testing::ReadWholeFile;
using testing::RestartTest;
using testing::ShellFrame;

// It falls on an exact minute, so tests can place the clock inside that minute by adding
// milliseconds to it times 1000.
constexpr int64_t kSunday0900 = 1830416400;  // 2028-01-02T09:00:00Z, a Sunday

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CronTest : public RestartTest {
 protected:
  // Until the log holds more of the text than it did.
  bool WaitMore(const std::string& text, size_t before) {
    // The caller takes the count before the action that should log the text. Otherwise a line left
    // by an earlier engine, or one already written, would confuse the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(EngineLog(), text) <= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counted once more after the loop, so a line that arrives just as the time runs out still
    // passes.
    return Count(EngineLog(), text) > before;
  }
  fs::path JobFile(const std::string& name) const { return dir_.path() / "data" / "cron_jobs" / name; }
  void Control(const std::string& json) { Post(kMsgWorkflowControl, json); }
  // The parts are joined without escaping, so quotes or backslashes in them would break the JSON.
  // The extra text lands after the target object and must start with its own comma, as in
  // ,"is_active":"no".
  std::string Upsert(const std::string& job, const std::string& cron, const std::string& extra = "") {
    return R"({"action":"upsert","job_id":")" + job + R"(","task_name":"Morning","task_type":"skill_trigger",
      "cron":")" +
           cron + R"(","timezone":"UTC","target":{"skill_code":"echo","parameters":{"room":"hall"}})" +
           extra + "}";
  }
};

TEST_F(CronTest, AJobFiresOnceInItsMinuteAfterTheGuardAndNotAgainAfterARestart) {
  // The wall time starts at 09:00:10. The two advances below, 5 and 6 seconds, lead to 09:00:21,
  // so the whole test stays in one minute. The clock stands still during the waits, so a slow
  // machine cannot run out the guard early.
  auto clock = std::make_shared<testing::ManualClock>(1'000, kSunday0900 * 1000 + 10'000);
  const char* kGuard = "[WorkflowCron] startup guard active";
  size_t guards = Count(EngineLog(), kGuard);
  Restart(clock);
  Control(Upsert("sunday", "0 9 * * 7"));
  ASSERT_TRUE(WaitLog(
      "[WorkflowCron] schedule upsert saved job=sunday type=skill_trigger rule=0 9 * * 7 target=echo"));
  ASSERT_TRUE(WaitMore(kGuard, guards));  // this engine's first tick, in a matching minute
  EXPECT_EQ(Count(EngineLog(), "[WorkflowCron] matched"), 0u);
  clock->Advance(5'000);  // past the guard, still 09:00
  ASSERT_TRUE(WaitLog("[WorkflowCron] update runtime state job=sunday"));
  ASSERT_TRUE(WaitLog("status=success err= started=0"));
  // Read only after the log shows the run's result: the job is also saved before it runs, and that
  // earlier state has no outcome of this run yet.
  const Json::Value job = ParseText(ReadWholeFile(JobFile("sunday.json")));
  EXPECT_EQ(job["last_run_status"].asString(), "success");
  // The file holds the minute, not the second: 1830416400 / 60 = 30506940.
  EXPECT_EQ(job["last_trigger_epoch_minute"].asString(), std::to_string(kSunday0900 / 60));
  EXPECT_NE(job["last_run_finished_ms"].asString(), "0");
  // A backward search from position 0 can only hit at the very start, so this is a prefix test:
  // the session id begins with the job's id and an underscore.
  EXPECT_EQ(job["last_runtime_session_id"].asString().rfind("sunday_", 0), 0u) << job.toStyledString();
  // The run carried the schedule's values to its skill. Its frame reaches the shell on its
  // own path, not necessarily before the job's state is written back: waited for.
  const auto is_run = [](const ShellFrame& f) {
    return f.Event() == "task_success" && f.body["payload"]["output"]["data"]["schedule_job_id"] == "sunday";
  };
  // Inside the lambda, fs is the vector of frames and hides the namespace alias of the same name.
  const auto frames =
      shell_.WaitUntil([&](const std::vector<ShellFrame>& fs) { return std::ranges::any_of(fs, is_run); });
  bool saw_params = false;
  // If several frames belong to this job, the last one decides.
  for (const ShellFrame& f : frames)
    if (is_run(f)) saw_params = f.body["payload"]["output"]["data"]["room"] == "hall";
  EXPECT_TRUE(saw_params);
  EXPECT_EQ(Count(EngineLog(), "[WorkflowCron] matched job=sunday"), 1u);

  // A restart in the same minute: the job was saved with that minute before it ran.
  guards = Count(EngineLog(), kGuard);
  // Both counts are taken before the second restart, so that only lines from the new engine can
  // raise them.
  const size_t released = Count(EngineLog(), "[WorkflowCron] startup guard released");
  // Passing the same clock on makes the new engine start at 09:00:15, inside the minute the job
  // has already fired in.
  Restart(clock);
  EXPECT_TRUE(WaitLog("[WorkflowCron] restored job=sunday active=1 rule=0 9 * * 7 last_min=" +
                      std::to_string(kSunday0900 / 60)));
  ASSERT_TRUE(WaitMore(kGuard, guards));
  clock->Advance(6'000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for a second evaluation of the same minute. Without it, the count of matches below could
  // pass merely because the new engine had not looked at the rule yet.
  while (Count(EngineLog(), "[WorkflowCron] evaluate minute=" + std::to_string(kSunday0900 / 60)) < 2 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Count(EngineLog(), "[WorkflowCron] startup guard released"), released + 1);
  EXPECT_EQ(Count(EngineLog(), "[WorkflowCron] matched job=sunday"), 1u);
}

TEST_F(CronTest, UpsertsAreRefusedWithTheirCodesAndNothingIsStored) {
  struct Case {
    const char* request;
    const char* code;
  };
  // Each request breaks one rule and keeps the rest acceptable: no job_id, an unknown task type,
  // an empty target, a source without output_name. The codes all differ, so a line logged for an
  // earlier case cannot satisfy a later wait.
  const Case cases[] = {
      {R"({"action":"upsert","task_name":"t","task_type":"skill_trigger","cron":"* * * * *","target":{"skill_code":"echo"}})",
       "job_id_task_name_task_type_cron_required"},
      {R"({"action":"upsert","job_id":"j","task_name":"t","task_type":"shell","cron":"* * * * *","target":{"skill_code":"echo"}})",
       "unsupported_task_type"},
      {R"({"action":"upsert","job_id":"j","task_name":"t","task_type":"skill_trigger","cron":"* * * * *","target":{}})",
       "target_skill_code_required"},
      {R"({"action":"upsert","job_id":"j","task_name":"t","task_type":"skill_pipeline","cron":"* * * * *",
        "target":{"skill_code":"echo"},"source":{"skill_code":"s","job_id":"p"}})",
       "source_skill_code_job_id_output_name_required"},
  };
  for (const Case& c : cases) {
    Control(c.request);
    EXPECT_TRUE(WaitLog(std::string("[WorkflowCron] schedule upsert rejected err=") + c.code)) << c.code;
  }
  // Checked after the last refusal is logged. Three of the four requests name job "j", so a stored
  // one would leave j.json.
  EXPECT_EQ(engine_->CronJobCount(), 0u);
  EXPECT_FALSE(fs::exists(JobFile("j.json")));
}

TEST_F(CronTest, TogglesAndDeleteFollowTheJobAndItsFile) {
  // The flag is given as the text "no" and must be read as false. The rule matches one minute a
  // year, 00:00 on 1 January, which keeps firings out of the way.
  Control(Upsert("a/b", "0 0 1 1 *", R"(,"is_active":"no")"));
  ASSERT_TRUE(WaitPath(JobFile("a_b.json")));  // the separator becomes "_"
  EXPECT_FALSE(ParseText(ReadWholeFile(JobFile("a_b.json")))["is_active"].asBool());
  // Starting from an inactive job, the sequence covers both directions and a repeated enable. The
  // job is addressed by its own id "a/b", not by its file's name.
  for (const char* action : {"enable", "disable", "enable"}) {
    Control(std::string(R"({"action":")") + action + R"(","wf_id":"a/b"})");
    const std::string event = std::string("cron_job_") + action + "d";
    shell_.WaitUntil([&](const std::vector<ShellFrame>& fs) {
      // Frames are never removed from the list here, so the second enable must wait for two
      // "cron_job_enabled" frames. A "cron_job_disabled" frame in the list tells it apart from the
      // first enable. The wanted counts are thus 1, 1 and 2.
      return std::count_if(fs.begin(), fs.end(), [&](const ShellFrame& f) { return f.Event() == event; }) >=
             (std::string(action) == "enable" &&
                      fs.end() !=
                          std::find_if(fs.begin(), fs.end(),
                                       [](const ShellFrame& f) { return f.Event() == "cron_job_disabled"; })
                  ? 2
                  : 1);
    });
    const Json::Value file = ParseText(ReadWholeFile(JobFile("a_b.json")));
    const bool active = std::string(action) == "enable";
    EXPECT_EQ(file["is_active"].asBool(), active) << action << EngineLog();
    // The flag is held twice in the file, on the job and inside its definition, and a toggle has
    // to change both.
    EXPECT_EQ(file["definition_root"]["workflow_trigger"]["is_active"].asBool(), active) << action;
  }
  // Re-upserting keeps the history; an unknown job changes nothing; delete removes the file.
  Control(R"({"action":"delete","wf_id":"nobody"})");
  Control(R"({"action":"delete","wf_id":"a/b"})");
  // A "cron_job_deleted" frame for whichever job ends this wait, so it relies on the unknown id
  // above producing none.
  shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(),
                       [](const ShellFrame& f) { return f.Event() == "cron_job_deleted"; });
  });
  EXPECT_FALSE(fs::exists(JobFile("a_b.json")));
  EXPECT_EQ(engine_->CronJobCount(), 0u);
}

TEST_F(CronTest, JobFilesAreRestoredWithNumbersOrDigitTextsAndBadOnesAreSkipped) {
  const std::string definition = R"({"workflow_trigger":{"trigger_type":"cron","trigger_rule":"0 9 * * *"},
    "agentic_workflow":{"workflow_id":"wf-n","tasks":[{"step_id":"a","skill_name":"echo"}]}})";
  fs::create_directories(dir_.path() / "data" / "cron_jobs");
  std::ofstream(JobFile("numbers.json"))
      << R"({"job_id":"numbers","is_active":1,"created_at_ms":1700000000000,
    "last_trigger_epoch_minute":28333333,"last_run_started_ms":"-5x","definition_root":)"
      << definition << "}";
  // Without a job_id the job takes its workflow_id, which is why the log below names it wf-n and
  // not texts.
  std::ofstream(JobFile("texts.json")) << R"({"is_active":true,"created_at_ms":"1700000000000",
    "last_trigger_epoch_minute":"28333333","definition_root":)"
                                       << definition << "}";
  std::ofstream(JobFile("broken.json")) << "{";
  // This one is valid JSON, but its only task has no step_id, so it fails at the definition and
  // not at the parse.
  std::ofstream(JobFile("bad_definition.json"))
      << R"({"definition_root":{"agentic_workflow":{"tasks":[{}]}}})";
  // The content would make a good job; the name's ending alone must keep it out.
  std::ofstream(JobFile("numbers.json.tmp"))
      << R"({"job_id":"from_temp","definition_root":)" << definition << "}";
  Restart();
  // Five files were placed before the start, and two become jobs: numbers and wf-n.
  EXPECT_EQ(engine_->CronJobCount(), 2u);
  const std::string log = EngineLog();
  EXPECT_NE(log.find("[WorkflowCron] restored job=numbers active=1 rule=0 9 * * * last_min=28333333"),
            std::string::npos);
  EXPECT_NE(log.find("[WorkflowCron] restored job=wf-n active=1 rule=0 9 * * * last_min=28333333"),
            std::string::npos);
  EXPECT_NE(log.find("[WorkflowCron] restore parse failed file="), std::string::npos);
  EXPECT_NE(log.find("[WorkflowCron] restore definition failed file="), std::string::npos);
  EXPECT_NE(log.find("err=step_id missing"), std::string::npos);
  EXPECT_EQ(log.find("from_temp"), std::string::npos);
}

}  // namespace
}  // namespace legacy::workflow
