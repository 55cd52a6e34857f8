// The engine with the real skill security gate and python3 skills run by LocalSkill;
// a recorder stands in for the shell channel.
#include <signal.h>

#include <algorithm>
#include <map>

#include "legacy/workflow/engine_test_support.h"
#include "legacy/workflow/persistence_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::workflow {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;
using testing::Of;
using testing::ShellFrame;
using testing::StepEvent;

// Returns the position of the first frame with this event and step. A miss records a failure and
// returns frames.size(), which is larger than any real index. On the right of EXPECT_LT that value
// would satisfy the comparison, so the recorded failure is what makes a missing event fail the
// test.
size_t IndexOf(const std::vector<ShellFrame>& frames, const std::string& event, const std::string& step) {
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].Event() == event && frames[i].StepId() == step) return i;
  // ADD_FAILURE does not leave the function or stop the test, so the return below still runs and
  // the caller's later comparisons are still reported.
  ADD_FAILURE() << event << " " << step << " not found";
  return frames.size();
}

// a fans out to b and c, which meet again in d: a diamond with references in and
// around text and dependency outputs merged in.
TEST_F(EngineTest, FanOutAndDiamondRunInDependencyOrderWithReferencesResolved) {
  // The steps are listed in reverse so that definition order (d first) and step_id order (a first)
  // can be told apart below. b names a twice in depends_on, and a duplicate like that must not
  // leave b waiting for a second end of a. The parameters of b cover a reference alone in its
  // string, references inside text, a whole object, and a reference to d, which cannot have ended
  // while b runs.
  Request("diamond", "wf-d", R"([
    {"step_id":"d","skill_name":"echo","execution_node":"localhost","depends_on":["b","c"],"parameters":{}},
    {"step_id":"c","skill_name":"echo","execution_node":"localhost","depends_on":["a"],
     "parameters":{"city":"Bergen"}},
    {"step_id":"b","skill_name":"echo","execution_node":"localhost","depends_on":["a","a"],
     "parameters":{"t":"${a.output.data.temp}","line":"temp ${a.output.data.temp} in ${a.output.data.city}",
                   "whole":"${a.output.data}","later":"${d.output}"}},
    {"step_id":"a","skill_name":"echo","execution_node":"localhost","parameters":{"city":"Oslo","temp":21}}])");
  const auto all = shell_.WaitFinished("diamond");
  const auto frames = Of(all, "diamond");
  // An ASSERT, because frames 0 to 2 are indexed directly below and a shorter vector would be read
  // out of bounds.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].Cmd(), "workflow_sync");
  EXPECT_EQ(frames[0].frame_type, 0x51u);
  // The connection word holds the process id in the high sixteen bits and the connection id in the
  // low sixteen: (5 << 16) | 7 is 327687, for pid 5 and cid 7. The same 5 comes back as socket_pid
  // further down.
  EXPECT_EQ(frames[0].connection, (5u << 16) | 7u);
  EXPECT_EQ(frames[0].body["tasks"][0]["step_id"].asString(), "d");  // definition order
  EXPECT_EQ(frames[1].Cmd(), "workflow_snapshot");
  EXPECT_EQ(frames[1].body["status"].asString(), "running");
  EXPECT_EQ(frames[1].body["tasks"][0]["step_id"].asString(), "a");  // step_id order
  EXPECT_EQ(frames[1].body["workspace_dir"].asString(), "./workspace/diamond");
  EXPECT_TRUE(frames[2].body["payload"].isString());  // task_queued carries the bare step id
  EXPECT_EQ(frames[2].Event(), "task_queued");

  // Checked for each step on its own, since b and c may interleave in either order and no order
  // between those two can be demanded.
  for (const char* step : {"a", "b", "c", "d"})
    EXPECT_LT(IndexOf(frames, "task_queued", step), IndexOf(frames, "task_success", step)) << step;
  EXPECT_LT(IndexOf(frames, "task_success", "a"), IndexOf(frames, "task_queued", "b"));
  EXPECT_LT(IndexOf(frames, "task_success", "a"), IndexOf(frames, "task_queued", "c"));
  // d is released by whichever of b and c ends last, possibly before the other's
  // task_success is posted; both had started by then, and d's data shows both ended.
  EXPECT_LT(IndexOf(frames, "task_running", "b"), IndexOf(frames, "task_queued", "d"));
  EXPECT_LT(IndexOf(frames, "task_running", "c"), IndexOf(frames, "task_queued", "d"));

  // These values show up in the output because echo hands its parameters back as data, so the
  // output of b shows what the engine passed in after resolving references and merging
  // dependencies.
  const Json::Value b = StepEvent(frames, "diamond", "task_success", "b")["output"]["data"];
  // A parameter that consists of one reference and nothing else takes over the referenced JSON
  // value with its type, so temp arrives as the number 21 and not as the text "21". Within longer
  // text, as in line, the value is written out as characters.
  EXPECT_TRUE(b["t"].isInt()) << testing::SingleLine(b);
  EXPECT_EQ(b["t"].asInt(), 21);
  EXPECT_EQ(b["line"].asString(), "temp 21 in Oslo");
  EXPECT_EQ(b["whole"]["city"].asString(), "Oslo");
  EXPECT_EQ(b["later"].asString(), "${d.output}");  // not finished yet: left as written
  EXPECT_EQ(b["city"].asString(), "Oslo");          // merged from a
  const Json::Value c = StepEvent(frames, "diamond", "task_success", "c")["output"]["data"];
  EXPECT_EQ(c["city"].asString(), "Bergen");  // its own parameter wins
  // c defines no temp of its own, so the 21 can have come only from the output of a.
  EXPECT_EQ(c["temp"].asInt(), 21);
  // d has no parameters at all, so its data is purely what was merged in. Its depends_on is b then
  // c, which offer city as Oslo and Bergen, and the value of b stays. line exists in b alone and
  // is passed on as well.
  const Json::Value d = StepEvent(frames, "diamond", "task_success", "d")["output"]["data"];
  EXPECT_EQ(d["city"].asString(), "Oslo");  // the earlier dependency wins
  EXPECT_EQ(d["line"].asString(), "temp 21 in Oslo");

  // The bare status of a starting step goes out before its task_running event.
  const auto running = std::find_if(all.begin(), all.end(), [](const ShellFrame& f) {
    // The bare status frame is recognised by its type 0x52 together with the absence of a cmd
    // member. The step id then sits at the top level of the body, not in a payload.
    return f.frame_type == 0x52 && !f.body.isMember("cmd") && f.body["step_id"].asString() == "a";
  });
  // Must stop the test on a miss, because the iterator is dereferenced on the next lines.
  ASSERT_NE(running, all.end());
  EXPECT_EQ(running->body["status"].asString(), "running");
  EXPECT_EQ(running->body["socket_pid"].asInt(), 5);
  // Both positions are taken in all, not in the filtered frames. An index into one vector means
  // nothing in the other.
  EXPECT_LT(static_cast<size_t>(running - all.begin()), IndexOf(all, "task_running", "a"));
  const ShellFrame finished = Of(frames, "diamond", "workflow_finished").front();
  EXPECT_EQ(finished.body["payload"]["status"].asString(), "success");
  EXPECT_EQ(finished.body["payload"]["trace_id"].asString(), "diamond");
  EXPECT_EQ(finished.body["title"].asString(), "wf-d");
  // b and c can end at nearly the same moment and d ends after them, yet the run may announce its
  // end once and no more.
  EXPECT_EQ(Of(frames, "diamond", "workflow_finished").size(), 1u);
  // workflow_finished is posted before the runtime leaves the engine's map, so the wait has to
  // come before the directory checks. Testing the disk straight after the finish frame would race
  // with the removal of the workspace.
  EXPECT_TRUE(WaitNoRuntimes());
  // The run's workspace is removed at its end; the skill workspace of the workflow stays.
  EXPECT_FALSE(fs::exists(dir_.path() / "workspace" / "diamond"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "workspace" / "wf-d"));
}

// The action is inferred for a step id that ends in _init or begins with init_. The id "initial"
// shows that the letters alone are not enough, and "own" that an action given in the parameters is
// kept. The two needs_init steps cover the other side, where a skill requires an init call before
// its own and the engine makes that call.
TEST_F(EngineTest, InitIsInferredFromTheStepIdAndRunsFirstForASkillThatRequiresIt) {
  Request("init", "wf-i", R"([
    {"step_id":"setup_init","skill_name":"echo","execution_node":"localhost"},
    {"step_id":"init_cache","skill_name":"echo","execution_node":"localhost"},
    {"step_id":"initial","skill_name":"echo","execution_node":"localhost"},
    {"step_id":"own","skill_name":"echo","execution_node":"localhost","parameters":{"action":"run"}},
    {"step_id":"main","skill_name":"needs_init","execution_node":"localhost","parameters":{"city":"Oslo"}},
    {"step_id":"main_init","skill_name":"needs_init","execution_node":"localhost"}])");
  const auto frames = shell_.WaitFinished("init");
  // Fetches the data that a successful step returned. If the step has no task_success event the
  // result is null, so a missing step shows up as a failed comparison and not as a crash.
  auto data = [&](const char* step) {
    return StepEvent(frames, "init", "task_success", step)["output"]["data"];
  };
  EXPECT_EQ(data("setup_init")["action"].asString(), "init");
  EXPECT_EQ(data("init_cache")["action"].asString(), "init");
  EXPECT_FALSE(data("initial").isMember("action"));
  EXPECT_EQ(data("own")["action"].asString(), "run");
  // The automatic init's data is merged where the step's own parameters leave room.
  EXPECT_EQ(data("main")["token_from_init"].asString(), "t-1");
  EXPECT_EQ(data("main")["city"].asString(), "Oslo");
  // A step that is itself the init (inferred from its id) gets no second init call.
  const std::string log = EngineLog();
  EXPECT_NE(log.find("[Workflow] inferred init action step=setup_init skill=echo"), std::string::npos);
  EXPECT_NE(log.find("[Workflow] auto-init merged step=main skill=needs_init data="), std::string::npos);
  // That a line is absent proves something only once the run is over. The log was read after
  // WaitFinished, when main_init had already ended.
  EXPECT_EQ(log.find("auto-init merged step=main_init"), std::string::npos);
}

// Each kind of failure fails its step with its own text and cancels what depends on it,
// transitively; an independent branch runs to its end and the workflow ends "failed".
TEST_F(EngineTest, FailuresCancelTheirDependentsAndTheOtherBranchGoesOn) {
  // after2 depends both on after, which is cancelled, and on ok, which succeeds: one cancelled
  // dependency is enough to cancel a step. The five failing steps have no dependencies, so none of
  // them can hide the failure of another.
  Request("fail", "wf-f", R"([
    {"step_id":"boom","skill_name":"fails","execution_node":"localhost"},
    {"step_id":"after","skill_name":"echo","execution_node":"localhost","depends_on":["boom"]},
    {"step_id":"after2","skill_name":"echo","execution_node":"localhost","depends_on":["after","ok"]},
    {"step_id":"nonode","skill_name":"echo"},
    {"step_id":"remote","skill_name":"echo","execution_node":"cloud"},
    {"step_id":"cloud","skill_name":"echo","execution_node":"vesk_cloud"},
    {"step_id":"refused","skill_name":"not_installed","execution_node":"localhost"},
    {"step_id":"ok","skill_name":"echo","execution_node":"localhost"}])");
  const auto frames = shell_.WaitFinished("fail");
  // Pairs each failing step with the exact error text it must report. For nonode the text ends
  // right after the colon and the space, because the definition names no execution_node and the
  // empty name is appended. "cloud" is refused as an unknown node, whereas "vesk_cloud" is
  // recognised and fails later for want of a gateway id.
  const std::pair<const char*, const char*> failed[] = {{"boom", "boom"},
                                                        {"nonode", "unsupported execution_node: "},
                                                        {"remote", "unsupported execution_node: cloud"},
                                                        // no gateway id here: nothing is dispatched
                                                        {"cloud", "workflow_gateway_id_required"},
                                                        {"refused", "skill_workspace_skill_missing"}};
  for (const auto& [step, error] : failed)
    EXPECT_EQ(StepEvent(frames, "fail", "task_failed", step)["error"].asString(), error) << step;
  for (const char* step : {"after", "after2"}) {
    // after2 reports "boom" although its direct dependency after never failed but was cancelled:
    // the reason of the first failure is handed down the chain unchanged.
    const Json::Value c = StepEvent(frames, "fail", "task_cancelled", step);
    EXPECT_EQ(c["reason"].asString(), "boom") << step;
    EXPECT_EQ(c["status"].asString(), "cancelled") << step;
  }
  // The independent step must have run to success even though the workflow as a whole ends as
  // failed.
  EXPECT_FALSE(StepEvent(frames, "fail", "task_success", "ok").isNull());
  EXPECT_EQ(Of(frames, "fail", "workflow_finished").size(), 1u);
  EXPECT_EQ(Of(frames, "fail", "workflow_finished").front().body["payload"]["status"].asString(), "failed");
}

// A workflow that cannot end (a step waits for itself, another for the user) is shown
// whole to a shell that re-synchronises, on that shell's connection.
TEST_F(EngineTest, ResynchronisationReplaysTheSnapshotAndThePendingConfirmation) {
  // y depends on itself and so is never released, which keeps the run alive for as long as the
  // test needs it. x ends at once and releases z, which stops at its confirmation. That gives one
  // step each in the states success, pending and waiting_confirmation.
  Request("stuck", "wf-s", R"([
    {"step_id":"x","skill_name":"echo","execution_node":"localhost","parameters":{"v":1}},
    {"step_id":"y","skill_name":"echo","execution_node":"localhost","depends_on":["y"]},
    {"step_id":"z","skill_name":"echo","execution_node":"localhost","depends_on":["x"],
     "auth_requirement":{"requires_user_confirmation":true},"parameters":{"p":"${x.output.data.v}"}}])");
  // z is released only by the success of x, so once its confirmation has arrived x has ended, and
  // the states compared below are settled.
  auto first = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Cmd() == "workflow_confirm") return true;
    return false;
  });
  const auto confirm =
      std::find_if(first.begin(), first.end(), [](auto& f) { return f.Cmd() == "workflow_confirm"; });
  EXPECT_EQ(confirm->frame_type, 0x53u);
  EXPECT_EQ(confirm->body["parameters"]["p"].asString(), "${x.output.data.v}");  // as defined
  EXPECT_EQ(confirm->body["request_type"].asString(), "auth_confirm");
  // One runtime is still live, since y can never end. A resync replays the live runs, so this is a
  // precondition for the rest of the test.
  EXPECT_EQ(engine_->RuntimeCount(), 1u);

  // Empties the recorder so that what follows consists of the replay alone and its size can be
  // compared exactly.
  shell_.Clear();
  Resync(0);  // ignored, no line
  // A different connection from the one in the request, so the frames below show that the replay
  // goes to the shell that asked and not to the one that started the run.
  Resync((9u << 16) | 3u);
  const auto replay = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Cmd() == "workflow_confirm") return true;
    return false;
  });
  // Exactly two frames: the snapshot first, so that the shell knows the run, then the confirmation
  // that belongs to it. The ignored resync with word 0 must not have added any.
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].Cmd(), "workflow_snapshot");
  EXPECT_EQ(replay[0].connection, (9u << 16) | 3u);
  EXPECT_EQ(replay[0].body["socket_pid"].asInt(), 9);
  EXPECT_EQ(replay[0].body["status"].asString(), "running");
  // Tasks in a snapshot come in step_id order, so indices 0, 1 and 2 are x, y and z.
  const Json::Value& tasks = replay[0].body["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["status"].asString(), "success");
  EXPECT_EQ(tasks[1]["status"].asString(), "pending");
  EXPECT_EQ(tasks[2]["status"].asString(), "waiting_confirmation");
  EXPECT_EQ(replay[1].connection, (9u << 16) | 3u);
  const std::string log = EngineLog();
  // host_session is the connection word in decimal: 9 * 65536 + 3 = 589827, which splits into pid
  // 9 and cid 3.
  EXPECT_NE(log.find("[Workflow] shell sync host_session=589827 pid=9 cid=3"), std::string::npos);
  EXPECT_EQ(log.find("shell sync host_session=0"), std::string::npos);
  EXPECT_NE(log.find("[Workflow] replay runtimes to shell pid=9 cid=3 count=1"), std::string::npos);
}

// A second request under a live session id would share its workspace (and, once runs
// are saved, its file): it is refused and nothing of it is created.
TEST_F(EngineTest, ASecondRequestForALiveSessionIsRefused) {
  // The gate skill runs until the file named by its release parameter exists. The test creates
  // that file when it wants the step to end, so the session stays live for exactly as long as
  // needed, without any sleep.
  const std::string release = dir_.File("release");
  Request("dup", "wf-1",
          R"([{"step_id":"hold","skill_name":"gate","execution_node":"localhost",
                              "parameters":{"release":")" +
              release + R"("}}])");
  // The second request may be posted only when the first is certainly live. Sent earlier, it would
  // not test a collision with a running session.
  shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Event() == "task_running") return true;
    return false;
  });
  Request("dup", "wf-2", R"([{"step_id":"other","skill_name":"echo","execution_node":"localhost"}])");
  // The refusal has to be seen before the gate is opened. Otherwise the first run could end while
  // the second request was still queued, and that request would then be accepted under a free
  // session id.
  ASSERT_TRUE(WaitLog("[Workflow] duplicate session refused session=dup workflow=wf-2"));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // waiting skill finds the complete file.
  std::ofstream(release) << "go";
  const auto frames = shell_.WaitFinished("dup");
  // The refused workflow must leave no trace in the shell either: no sync, no snapshot and no
  // event carries its id.
  for (const auto& f : frames) EXPECT_NE(f.body["wf_id"].asString(), "wf-2") << testing::SingleLine(f.body);
  EXPECT_EQ(Of(frames, "dup", "workflow_finished").size(), 1u);

  // The workspace of a session id ".." is a directory of its own below ./workspace.
  Request("..", "wf-dots", R"([{"step_id":"a","skill_name":"trivial","execution_node":"localhost"}])");
  const auto dots = shell_.WaitFinished("..");
  EXPECT_EQ(Of(dots, "..").front().body["workflow_id"].asString(), "wf-dots");
  // Its end removes that directory and nothing above it.
  EXPECT_TRUE(WaitNoRuntimes());
  // The session id ".." is mapped to the directory name "_..". Taken literally, ./workspace/..
  // would be the root itself, and the cleanup at the end of the run would remove everything in it,
  // which the two checks below rule out.
  EXPECT_FALSE(fs::exists(dir_.path() / "workspace" / "_.."));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "workspace"));
  // This file lies beside the workspace directory, not in it, so it is the witness that the
  // removal did not climb to the parent.
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "skill_workspace.json"));
  EXPECT_TRUE(WaitLog("[Workflow] cleanup workspace=./workspace/_.. ec=0"));
  EXPECT_EQ(Of(dots, "..", "workflow_finished").front().body["payload"]["status"].asString(), "success");
}

TEST_F(EngineTest, MalformedRequestsCreateNothing) {
  // The cases in turn: two texts that do not parse, an object without agentic_workflow, an
  // agentic_workflow that is not an object, a repeated step_id, and a cron trigger whose workflow
  // has no id. Each is paired with the log line that must account for it.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"agentic_workflow\":{}", "[Workflow] invalid payload"},
      {"[{]}", "[Workflow] invalid payload"},
      {R"({"cmd":"workflow_run","workflow":{"id":"w"}})", "[Workflow] invalid payload"},
      {R"({"agentic_workflow":7})", "[Workflow] invalid payload"},
      {R"({"agentic_workflow":{"tasks":[{"step_id":"a"},{"step_id":"a"}]}})",
       "[Workflow] parse failed: duplicate step_id: a"},
      {R"({"workflow_trigger":{"trigger_type":"cron","trigger_rule":"* * * * *"},"agentic_workflow":{}})",
       "[Workflow] cron workflow missing workflow_id; reject schedule"},
  };
  // The engine handles a posted message on its own time, so each case waits for its log line
  // instead of looking at the log once.
  for (const auto& [payload, line] : cases) {
    Post(kMsgWorkflowRequest, payload);
    EXPECT_TRUE(WaitLog(line)) << payload;
  }
  Post(0x402D00CB, "{}");  // the engine's own dispatch message is not one it handles
  EXPECT_TRUE(WaitLog("[Workflow] ignored message=0x402D00CB"));
  // The event is pushed directly and not posted as a message. The log shows portId as pid and
  // connId as cid, hence "pid=2 cid=3".
  xmbs::UpEvent up;
  up.kind = 1;
  up.portId = 2;
  up.connId = 3;
  engine_->PushUpEvent(up);
  // The newline in the expected text pins the end of the line, so a longer number such as cid=30
  // would not match.
  EXPECT_TRUE(WaitLog("[Workflow] up-event ignored kind=1 pid=2 cid=3\n"));
  EXPECT_TRUE(WaitLog("[Workflow] ignored message=0x0000A100\n"));
  // Read after the waits above, when the requests have been dealt with. Zero counts taken earlier
  // would prove nothing. The empty recorder adds that a rejected request sends the shell no frame
  // either.
  EXPECT_EQ(engine_->RuntimeCount(), 0u);
  EXPECT_EQ(engine_->CronJobCount(), 0u);
  EXPECT_TRUE(shell_.Snapshot().empty());

  // A cron request keeps its job (in memory for now) and announces it.
  Post(kMsgWorkflowRequest, R"({"workflow_trigger":{"trigger_type":"cron","trigger_rule":"0 8 * * *",
      "is_active":true},"agentic_workflow":{"workflow_id":"morning","tasks":[{"step_id":"a"}]}})");
  // Two frames are expected in a fixed order: the timer snapshot, then the cron_job_saved event.
  // Waiting for size 2 makes both indexed reads valid.
  const auto frames = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) { return fs.size() >= 2; });
  EXPECT_EQ(frames[0].Cmd(), "workflow_timer_snapshot");
  EXPECT_EQ(frames[0].body["subtitle"].asString(), "Cron: 0 8 * * *");
  EXPECT_EQ(frames[1].Event(), "cron_job_saved");
  EXPECT_EQ(frames[1].body["payload"]["is_active"].asBool(), true);
  EXPECT_EQ(engine_->CronJobCount(), 1u);
  // Accepting a schedule starts no run. The job is counted separately from the live runtimes.
  EXPECT_EQ(engine_->RuntimeCount(), 0u);
}

// Forty released steps: thirty-two run while the rest wait in order for a slot.
TEST_F(EngineTest, AtMostThirtyTwoStepsRunAtOnce) {
  const std::string release = dir_.File("open");
  std::string tasks = "[";
  // The ids run from s100 to s139, all of the same length, so text order equals number order. With
  // s0 to s39, s10 would sort before s2 and the check on the first thirty-two steps further down
  // would look at the wrong ones.
  for (int i = 0; i < 40; ++i) {
    if (i > 0) tasks += ",";
    // Every step waits for the same release file, so creating it once frees them together, and
    // each writes a pid file of its own when it starts.
    tasks += R"({"step_id":"s)" + std::to_string(100 + i) +
             R"(","skill_name":"gate","execution_node":"localhost","parameters":{"release":")" + release +
             R"(","pid_file":")" + dir_.File("pid_" + std::to_string(i)) + R"("}})";
  }
  Request("wide", "wf-w", tasks + "]");
  // Counts the steps that have really started, by their pid files on disk. This does not rely on
  // the events of the engine whose limit is being tested.
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < 40; ++i) n += fs::exists(dir_.File("pid_" + std::to_string(i))) ? 1 : 0;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (started() < 32 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No gate has been opened, so no step can have ended and given its slot away. Exactly 32
  // therefore means that the limit held, while 33 would mean that it was exceeded.
  ASSERT_EQ(started(), 32);
  shell_.Clear();
  // Asks for a fresh snapshot, which gives the states of the forty steps at one moment. The stream
  // of single events would have to be added up to show the same.
  Resync((5u << 16) | 7u);
  // Events the recorder had not taken yet when it was cleared may come first.
  auto is_snapshot = [](const ShellFrame& f) { return f.Cmd() == "workflow_snapshot"; };
  const auto frames_now = shell_.WaitUntil(
      [&](const std::vector<ShellFrame>& fs) { return std::any_of(fs.begin(), fs.end(), is_snapshot); });
  const ShellFrame snap = *std::find_if(frames_now.begin(), frames_now.end(), is_snapshot);
  // The counts must add up to the forty steps, 32 + 8. A step that has been released but has no
  // slot is shown as queued, not as pending.
  int running = 0, queued = 0;
  for (const Json::Value& t : snap.body["tasks"]) {
    running += t["status"].asString() == "running" ? 1 : 0;
    queued += t["status"].asString() == "queued" ? 1 : 0;
  }
  EXPECT_EQ(running, 32);
  EXPECT_EQ(queued, 8);
  // Not just any thirty-two: the first ones in step order must hold the slots, which are the files
  // pid_0 to pid_31.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(fs::exists(dir_.File("pid_" + std::to_string(i)))) << i;
  std::ofstream(release) << "go";
  const auto frames = shell_.WaitFinished("wide");
  EXPECT_EQ(Of(frames, "wide", "workflow_finished").front().body["payload"]["status"].asString(), "success");
  // As slots came free the eight waiting steps started too, so none was lost in the queue.
  EXPECT_EQ(started(), 40);
  // Steps that end together race to finish the run: the shell still reads every step's
  // end before the run's.
  int ended_before_finish = 0;
  // Stops at the finish event and counts what came before it. A task_success posted after the
  // finish would leave the count below forty.
  for (const ShellFrame& f : frames) {
    if (f.Event() == "workflow_finished") break;
    ended_before_finish += f.Event() == "task_success" ? 1 : 0;
  }
  EXPECT_EQ(ended_before_finish, 40);
}

// The global deadline is looked at only when a step starts: the running step ends
// normally, the one that starts after the deadline fails.
TEST_F(EngineTest, AStepThatStartsAfterTheGlobalDeadlineFails) {
  // The deadline passes when the test moves the clock, however slowly the steps start.
  auto clock = std::make_shared<testing::ManualClock>(1'000'000, 1'800'000'000'000);
  // The engine built by the fixture has to be gone before another is created, since both use the
  // module id 378 under which messages are delivered.
  engine_.reset();
  WorkflowEngineConfig c;
  c.root = dir_.path();
  c.clock = clock;
  engine_ = std::make_unique<CWorkflowEngineModule>(378, xmbs::XMBS_CTstring(), log_.get(), c);
  const std::string release = dir_.File("late");
  // The run has a deadline of one second. a is held by a gate and b depends on a, so the test
  // decides at what clock time b becomes ready.
  Post(kMsgWorkflowRequest, R"({"sys_meta":{"trace_id":"late"},"agentic_workflow":{"workflow_id":"wf-l",
      "global_timeout_seconds":1,"tasks":[
      {"step_id":"a","skill_name":"gate","execution_node":"localhost","parameters":{"release":")" +
                                release + R"("}},
      {"step_id":"b","skill_name":"echo","execution_node":"localhost","depends_on":["a"]}]}})");
  // a must have started before the clock moves. If it started after the deadline, a itself would
  // fail and b would never be tried.
  shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Event() == "task_running") return true;
    return false;
  });
  // Past the run's one-second deadline, let a end.
  clock->Advance(1'100);
  std::ofstream(release) << "go";
  const auto frames = shell_.WaitFinished("late");
  // a ran across the deadline and still succeeds, because a step that is already running is not
  // interrupted by it.
  EXPECT_FALSE(StepEvent(frames, "late", "task_success", "a").isNull());
  EXPECT_EQ(StepEvent(frames, "late", "task_failed", "b")["error"].asString(), "workflow global timeout");
  // The deadline is checked before the step is announced as running, so b goes straight to
  // task_failed.
  EXPECT_TRUE(StepEvent(frames, "late", "task_running", "b").isNull());
  EXPECT_EQ(Of(frames, "late", "workflow_finished").front().body["payload"]["status"].asString(), "failed");
}

// Each step's own policy decides what happens to its dependents; the workflow ends
// "failed" whichever applied.
TEST_F(EngineTest, FailurePoliciesIgnoreCompensateOrAbort) {
  // Holds step g back, so that c1 has one dependency whose failure was ignored and another that is
  // still open.
  const std::string release = dir_.File("g-open");
  // Every policy has its own failing step and most have a dependent that shows the effect. a1
  // ignores its failure. a2 compensates with echo, a3 with a compensation on a node that is not
  // supported, a4 without any compensation member, and a5 with one that is text instead of an
  // object. a6 names a strategy that is not known, and a7 never gets its release file and runs
  // into its timeout of one second.
  Request("pol", "wf-p",
          R"([
    {"step_id":"a1","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"ignore_and_continue"},
    {"step_id":"b1","skill_name":"echo","execution_node":"localhost","depends_on":["a1"],
     "parameters":{"got":"${a1.output}","txt":"[${a1.output}]"}},
    {"step_id":"g","skill_name":"gate","execution_node":"localhost","parameters":{"release":")" +
              release + R"("}},
    {"step_id":"c1","skill_name":"echo","execution_node":"localhost","depends_on":["a1","g"]},
    {"step_id":"a2","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"compensate_and_abort",
     "compensation":{"skill_name":"echo","parameters":{"undo":1}}},
    {"step_id":"b2","skill_name":"echo","execution_node":"localhost","depends_on":["a2"]},
    {"step_id":"a3","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"compensate_and_abort",
     "compensation":{"skill_name":"echo","execution_node":"vesk_cloud"}},
    {"step_id":"b3","skill_name":"echo","execution_node":"localhost","depends_on":["a3"]},
    {"step_id":"a4","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"compensate_and_abort"},
    {"step_id":"a5","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"compensate_and_abort",
     "compensation":"undo"},
    {"step_id":"b5","skill_name":"echo","execution_node":"localhost","depends_on":["a5"]},
    {"step_id":"a6","skill_name":"fails","execution_node":"localhost","on_fail_strategy":"retry"},
    {"step_id":"b6","skill_name":"echo","execution_node":"localhost","depends_on":["a6"]},
    {"step_id":"a7","skill_name":"gate","execution_node":"localhost","timeout_seconds":1,
     "parameters":{"release":")" +
              dir_.File("never") + R"("}}])");
  // The success of b1 shows that the failure of a1 has been handled and its dependents informed.
  // c1 waits for a1 too, so from here on g is the one thing that can hold it back.
  const auto before = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    for (const auto& f : fs)
      if (f.Event() == "task_success" && f.StepId() == "b1") return true;
    return false;
  });
  EXPECT_TRUE(StepEvent(before, "pol", "task_queued", "c1").isNull());  // still waits for g
  std::ofstream(release) << "go";
  const auto frames = shell_.WaitFinished("pol");
  // The failed step has no output, so references to it resolve to null instead of staying as
  // written. Alone in a string the reference becomes a JSON null, and inside text it becomes the
  // word null, which turns "[${a1.output}]" into "[null]".
  const Json::Value b1 = StepEvent(frames, "pol", "task_success", "b1")["output"]["data"];
  EXPECT_TRUE(b1["got"].isNull()) << testing::SingleLine(b1);
  EXPECT_EQ(b1["txt"].asString(), "[null]");
  // c1 runs once g has ended: an ignored failure counts as an ended dependency but does not stand
  // in for the others.
  EXPECT_FALSE(StepEvent(frames, "pol", "task_success", "c1").isNull());
  EXPECT_LT(IndexOf(frames, "task_success", "g"), IndexOf(frames, "task_queued", "c1"));

  EXPECT_EQ(StepEvent(frames, "pol", "task_compensation_running", "a2")["compensation_skill"].asString(),
            "echo");
  EXPECT_EQ(StepEvent(frames, "pol", "task_compensation_running", "a2")["reason"].asString(), "boom");
  EXPECT_EQ(StepEvent(frames, "pol", "task_compensation_success", "a2")["output"]["data"]["undo"].asInt(), 1);
  // The dependents are cancelled only after the compensation has ended, so the undo work never
  // overlaps with the cancellation of what follows.
  EXPECT_LT(IndexOf(frames, "task_compensation_success", "a2"), IndexOf(frames, "task_cancelled", "b2"));
  EXPECT_EQ(StepEvent(frames, "pol", "task_compensation_failed", "a3")["error"].asString(),
            "unsupported_compensation_execution_node");
  // A compensation that fails does not rescue the dependents. b3 is cancelled just as b2 is.
  EXPECT_FALSE(StepEvent(frames, "pol", "task_cancelled", "b3").isNull());
  // No compensation member: one runs with an empty skill name, which the gate refuses.
  EXPECT_FALSE(StepEvent(frames, "pol", "task_compensation_failed", "a4")["error"].asString().empty());
  // A compensation that is no object means none.
  EXPECT_TRUE(StepEvent(frames, "pol", "task_compensation_running", "a5").isNull());
  EXPECT_FALSE(StepEvent(frames, "pol", "task_cancelled", "b5").isNull());
  // The unknown strategy "retry" falls back to plain cancellation, with the failure's own text as
  // the reason.
  EXPECT_EQ(StepEvent(frames, "pol", "task_cancelled", "b6")["reason"].asString(), "boom");
  // The event carries the text for the user, the one that process_timeout is mapped to in the
  // table of the next test, and not the internal reason.
  EXPECT_EQ(StepEvent(frames, "pol", "task_failed", "a7")["error"].asString(),
            "Skill execution timed out. Please try again later.");
  EXPECT_EQ(Of(frames, "pol", "workflow_finished").front().body["payload"]["status"].asString(), "failed");
}

TEST(WorkflowUserFacingText, ReasonsAndTheirTexts) {
  // Known reasons are matched exactly and with regard to case, so "PROCESS_TIMEOUT" passes through
  // untouched, as does an unknown text like "boom". An empty reason gets a general sentence, so
  // the user is never shown a blank error.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Execution failed, please try again later."},
      {"weather_date_invalid", "Weather date parse failed. Please use today, tomorrow, or an exact date."},
      {"cloud_request_failed", "Cloud service is temporarily unavailable. Please try again later."},
      {"cloud callback timeout", "Cloud response timed out. Please try again later."},
      {"cloud_task_failed", "Cloud task execution failed. Please try again later."},
      {"process_timeout", "Skill execution timed out. Please try again later."},
      {"PROCESS_TIMEOUT", "PROCESS_TIMEOUT"},
      {"boom", "boom"},
  };
  for (const auto& [reason, text] : cases) {
    EXPECT_EQ(UserFacingErrorText(reason), text) << reason;
    // Applying the mapping twice must change nothing, so a text that passes through more than one
    // place on its way to the shell is not altered again.
    EXPECT_EQ(UserFacingErrorText(UserFacingErrorText(reason)), text) << reason;
  }
}

// A cancel finds the run by any of its names, cancels every open step and ends it.
TEST_F(EngineTest, CancelByAnyAliasEndsTheWorkflowCancelled) {
  // The four controls name the run in turn by its trace id in wf_id, by its workflow id, by
  // session_id and by job_id. In the last two the other fields hold "nope", so a name that matches
  // nothing must not end the search before the field that does match is tried.
  const struct {
    const char* trace;
    const char* control;
  } cases[] = {
      {"c-session", R"({"action":"cancel","wf_id":"c-session"})"},
      {"c-wf", R"({"action":"cancel","wf_id":"wf-of-c-wf","reason":"enough"})"},
      {"c-alias", R"({"action":"cancel","wf_id":"nope","session_id":"c-alias"})"},
      {"c-job", R"({"action":"cancel","wf_id":"nope","session_id":"nope","job_id":"c-job"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::string trace = c.trace;
    Request(trace, "wf-of-" + trace,
            R"([
      {"step_id":"h","skill_name":"gate","execution_node":"localhost","parameters":{"release":")" +
                dir_.File("never") + R"("}},
      {"step_id":"k","skill_name":"echo","execution_node":"localhost","depends_on":["h"]}])");
    // Waits until h is running, so the cancel meets both a step in progress and k, which has not
    // been released yet.
    shell_.WaitUntil([&](const std::vector<ShellFrame>& fs) {
      return !StepEvent(fs, trace, "task_running", "h").isNull();
    });
    // The unknown action and the unparsable text below are posted ahead of the real cancel. Had
    // either ended the run, the cancel would find nothing and its reason would not appear in the
    // event.
    Post(kMsgWorkflowControl, R"({"action":"pause","wf_id":")" + trace + R"("})");  // unknown: nothing
    Post(kMsgWorkflowControl, "[");
    Post(kMsgWorkflowControl, c.control);
    const auto frames = shell_.WaitFinished(trace, false);  // a cancel sends no step events
    // The second case sends a reason of its own. Without one the engine fills in
    // "user_manual_stop".
    const std::string reason = trace == "c-wf" ? "enough" : "user_manual_stop";
    const auto cancelled = Of(frames, trace, "workflow_cancelled");
    // An ASSERT, since element 0 is read next. It also shows that the messages before the cancel
    // did not produce a cancellation of their own.
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].body["payload"]["reason"].asString(), reason);
    EXPECT_EQ(cancelled[0].body["payload"]["wf_id"].asString(), "wf-of-" + trace);
    EXPECT_EQ(Of(frames, trace, "workflow_finished").front().body["payload"]["status"].asString(),
              "cancelled");
    // The finish is announced, then the runtime leaves the map.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls up to thirty seconds for the removal. The loop gives up without a failure of its own,
    // and the check after it reports the result.
    while (engine_->FindRuntime(trace) != nullptr && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(engine_->FindRuntime(trace), nullptr);
  }
  EXPECT_EQ(engine_->RuntimeCount(), 0u);
}

// The finish answers the shell as the definition's intent asks.
TEST_F(EngineTest, FinalRepliesFollowTheIntent) {
  // Finds the first envelope of a run, which is a frame of type 0x5F with its trace_id. It returns
  // null if there is none, which the last case of this test uses to prove that no reply was sent.
  auto envelope_of = [](const std::vector<ShellFrame>& fs, const std::string& trace) {
    for (const auto& f : fs)
      if (f.frame_type == 0x5F && f.body["trace_id"].asString() == trace) return f.body;
    return Json::Value();
  };
  // Posts a workflow with the given intent, waits for its end and returns the frames once the
  // expected reply is among them. The recorder is not cleared between runs, so each lookup has to
  // filter by trace.
  auto run = [&](const std::string& trace, const std::string& intent, const std::string& tasks,
                 const std::string& shell_ui = "", bool replies = true) {
    // shell_ui is spliced in between two members, so a caller that passes it must end it with a
    // comma. The empty default leaves the JSON valid without it.
    Post(kMsgWorkflowRequest, R"({"sys_meta":{"trace_id":")" + trace + R"(","intent_domain":")" + intent +
                                  R"("},)" + shell_ui + R"("agentic_workflow":{"workflow_id":"wf-)" + trace +
                                  R"(","tasks":)" + tasks + "}}");
    shell_.WaitFinished(trace);
    EXPECT_TRUE(WaitLog("[Workflow] final callback trace=" + trace));
    // With no reply to wait for, the log line of the final callback is the last point to
    // synchronise on, and waiting for an envelope would never succeed.
    if (!replies) return shell_.Snapshot();
    // The replies are posted after workflow_finished; wait until the last one is here.
    const bool render = !shell_ui.empty();
    // A run with shell_ui is answered by a workflow_render_result frame and the others by an
    // envelope, so the frame to wait for depends on which was asked for.
    return shell_.WaitUntil([&](const std::vector<ShellFrame>& frames) {
      for (const auto& f : frames)
        if (f.body["trace_id"].asString() == trace &&
            (render ? f.Cmd() == "workflow_render_result" : f.frame_type == 0x5F))
          return true;
      return false;
    });
  };
  auto fs = run(
      "man-ok", "workspace_skill_manual",
      R"([{"step_id":"a","skill_name":"echo","execution_node":"localhost","parameters":{"city":"Oslo"}}])");
  // The manual intent gets the full task result: the skill, the step id as invocation_id, and the
  // data the skill returned.
  Json::Value env = envelope_of(fs, "man-ok");
  EXPECT_EQ(env["behavior"].asString(), "assistant_task_result");
  EXPECT_EQ(env["code"].asInt(), 200);
  EXPECT_EQ(env["lifecycle"].asString(), "final");
  EXPECT_EQ(env["payload"]["skill_code"].asString(), "echo");
  EXPECT_EQ(env["payload"]["invocation_id"].asString(), "a");
  EXPECT_EQ(env["payload"]["result"]["data"]["city"].asString(), "Oslo");
  EXPECT_FALSE(env["payload"]["result"].isMember("message"));

  fs = run("man-bad", "workspace_skill_manual",
           R"([{"step_id":"a","skill_name":"fails","execution_node":"localhost"},
               {"step_id":"b","skill_name":"echo","execution_node":"localhost","depends_on":["a"]}])");
  env = envelope_of(fs, "man-bad");
  EXPECT_EQ(env["behavior"].asString(), "cancelled");  // a cancelled step gives the cancelled kind
  // Code 499 goes with the cancelled kind, which wins over the error kind although the workflow's
  // own status is "failed". The message and the step_id still name the cause, the step a with
  // "boom", and not the cancelled b.
  EXPECT_EQ(env["code"].asInt(), 499);
  EXPECT_EQ(env["message"].asString(), "boom");
  EXPECT_EQ(env["payload"]["status"].asString(), "failed");
  EXPECT_EQ(env["payload"]["step_id"].asString(), "a");
  EXPECT_EQ(env["payload"]["result"]["status"].asString(), "cancelled");

  fs = run("man-err", "workspace_skill_manual",
           R"([{"step_id":"a","skill_name":"fails","execution_node":"localhost"}])");
  // The same failing step without a dependent: nothing is cancelled, so the reply is of the error
  // kind with code 7002 instead of 499.
  env = envelope_of(fs, "man-err");
  EXPECT_EQ(env["behavior"].asString(), "error");
  EXPECT_EQ(env["code"].asInt(), 7002);
  EXPECT_EQ(env["payload"]["result"]["error_message"].asString(), "boom");

  fs = run(
      "chat", "assistant",
      R"([{"step_id":"a","skill_name":"says","execution_node":"localhost","parameters":{"say":"Sunny"}}])");
  // Under the assistant intent a result that contains a usable text is answered as chat. The text
  // appears both as the message and in the payload.
  env = envelope_of(fs, "chat");
  EXPECT_EQ(env["behavior"].asString(), "chat_reply");
  EXPECT_EQ(env["message"].asString(), "Sunny");
  EXPECT_EQ(env["payload"]["text"].asString(), "Sunny");
  EXPECT_EQ(env["payload"]["skill_code"].asString(), "says");

  fs =
      run("card", "assistant",
          R"([{"step_id":"a","skill_name":"says","execution_node":"localhost","parameters":{"say":"Rain"}}])",
          R"("shell_ui":{"render_type":"card"},)");
  // Stays null if no render frame is found, so the comparisons below fail instead of reading a
  // frame that does not exist.
  Json::Value render;
  for (const auto& f : Of(fs, "card"))
    if (f.Cmd() == "workflow_render_result") render = f.body;
  EXPECT_EQ(render["render_type"].asString(), "card");
  EXPECT_EQ(render["skill_code"].asString(), "says");
  EXPECT_EQ(render["data"]["said"].asString(), "Rain");
  EXPECT_EQ(render["title"].asString(), "Weather");
  EXPECT_EQ(render["message"].asString(), "Rain");
  // The request gave no data_binding, and the shell then receives an empty object, not null or a
  // missing member.
  EXPECT_EQ(render["data_binding"], Json::Value(Json::objectValue));

  // echo without parameters returns no text that could serve as a chat reply, so even the
  // assistant intent falls back to the structured task result.
  fs = run("plain", "assistant", R"([{"step_id":"a","skill_name":"echo","execution_node":"localhost"}])");
  env = envelope_of(fs, "plain");
  EXPECT_EQ(env["behavior"].asString(), "assistant_task_result");
  EXPECT_EQ(env["payload"]["result"]["status"].asString(), "ok");

  // Another intent gets no envelope; every finish asks the skill module to refresh the
  // shell's job list.
  fs = run("quiet", "other", R"([{"step_id":"a","skill_name":"echo","execution_node":"localhost"}])", "",
           false);
  // Read after the final callback has been logged, and with the intent "other" the run must have
  // ended without an envelope.
  EXPECT_TRUE(envelope_of(fs, "quiet").isNull());
  EXPECT_TRUE(WaitLog("[Workflow] request active jobs snapshot pid=5 cid=7"));
}

TEST(WorkflowSummaryText, FirstUsableTextWins) {
  // A text is usable if it is a non-empty string other than "ok". In the third case the message 7
  // is no string, so the search goes on to payload, which comes before result, and yields "P". In
  // the fourth, payload has only "ok", so the summary_text of result is taken. A payload that is
  // not an object, or an input that is not one, yields an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message":"ok","text":"T"})", "T"},
      {R"({"message":"","summary_text":"S"})", "S"},
      {R"({"message":7,"payload":{"text":"P"},"result":{"text":"R"}})", "P"},
      {R"({"payload":{"message":"ok"},"result":{"summary_text":"R"}})", "R"},
      {R"({"payload":"text"})", ""},
      {"null", ""},
      {R"("message")", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractSummaryText(testing::ParseText(in)), want) << in;
}

// An answer grants only the confirmation it answers: the step must be waiting, the
// answer must come from the connection the request went to, and a confirm_id it
// carries must be the one in force.
TEST_F(EngineTest, ConfirmationAnswersAreTiedToTheirRequest) {
  // r and z each wait for an answer and do not depend on each other, so both requests are open at
  // once. d depends on r and is therefore pending, which makes it the step to try an unasked-for
  // answer on.
  Request("auth", "wf-a", R"([
    {"step_id":"r","skill_name":"echo","execution_node":"localhost","auth_requirement":{"requires_user_confirmation":true}},
    {"step_id":"d","skill_name":"echo","execution_node":"localhost","depends_on":["r"]},
    {"step_id":"z","skill_name":"echo","execution_node":"localhost","auth_requirement":{"requires_user_confirmation":true},
     "parameters":{"p":1}}])");
  const auto asked = shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    int n = 0;
    for (const auto& f : fs) n += f.Cmd() == "workflow_confirm" ? 1 : 0;
    return n == 2;
  });
  // Keeps the confirm_id by step, because the two requests may arrive in either order.
  std::map<std::string, std::string> ids;
  for (const auto& f : asked)
    if (f.Cmd() == "workflow_confirm") ids[f.body["step_id"].asString()] = f.body["confirm_id"].asString();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids["r"].size(), 32u);
  // If the steps shared one id, the answer to one question could be used for the other.
  EXPECT_NE(ids["r"], ids["z"]);
  const uint32_t shell = (5u << 16) | 7u, other = (9u << 16) | 3u;
  // Sends an answer as if from the given connection. With word 0 the connection key is left out
  // entirely, which is a different case from sending a wrong one. The ASSERT inside leaves just
  // this lambda, not the test.
  auto answer = [&](const std::string& body, uint32_t word) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgStepAuthorization;
    m.receiver = 378;
    m.SetString(kKeyPayload, body.c_str());
    if (word != 0) m.SetUInt(kKeyConnection, word);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  };
  answer(R"({"wf_id":"wf-a","step_id":"z","action":"approve","approved":true})", other);
  EXPECT_TRUE(WaitLog("[Workflow] authorize refused step=z reason=connection"));
  // An answer without a connection must not be taken as coming from the right one. Its effect is
  // covered by the check below that z has not been authorised.
  answer(R"({"wf_id":"wf-a","step_id":"z","action":"approve","approved":true})", 0);
  // The connection is right but the id is not the one in force, so the answer is refused. A wrong
  // id is worse than none: the same answer without an id is accepted further down.
  answer(R"({"wf_id":"wf-a","step_id":"z","action":"approve","confirm_id":"00"})", shell);
  EXPECT_TRUE(WaitLog("[Workflow] authorize refused step=z reason=confirm_id"));
  answer(R"({"wf_id":"wf-a","step_id":"d","action":"approve"})", shell);  // not waiting
  EXPECT_TRUE(WaitLog("[Workflow] authorize refused step=d reason=not_waiting"));
  answer("{", shell);
  EXPECT_TRUE(WaitLog("[Workflow] authorize parse failed\n"));
  answer(R"({"step_id":"z","action":"approve"})", shell);
  EXPECT_TRUE(WaitLog("[Workflow] authorize missing session/workflow\n"));
  answer(R"({"wf_id":"wf-a","action":"approve"})", shell);
  EXPECT_TRUE(WaitLog("[Workflow] authorize missing session/step\n"));
  // Taken after the last of the bad answers has been logged, so an approval wrongly granted by any
  // of them would show here.
  auto before = shell_.Snapshot();
  EXPECT_TRUE(StepEvent(before, "auth", "task_authorized", "z").isNull());

  answer(R"({"wf_id":"wf-a","step_id":"z","action":"approve","approved":true})", shell);  // no id: served
  auto ran = shell_.WaitUntil(
      [](const std::vector<ShellFrame>& fs) { return !StepEvent(fs, "auth", "task_success", "z").isNull(); });
  EXPECT_EQ(StepEvent(ran, "auth", "task_authorized", "z")["approved"].asBool(), true);
  // The first approval has used up the request. The repeat is refused, so a double click cannot
  // run the step a second time.
  answer(R"({"wf_id":"wf-a","step_id":"z","action":"approve"})", shell);  // answered already
  EXPECT_TRUE(WaitLog("[Workflow] authorize refused step=z reason=not_waiting"));

  // A rejection with the matching id. It makes r fail like any other failing step, which cancels d
  // and turns the whole run to failed although z succeeded.
  answer(R"({"wf_id":"wf-a","step_id":"r","action":"reject","confirm_id":")" + ids["r"] + R"("})", shell);
  const auto frames = shell_.WaitFinished("auth");
  EXPECT_EQ(StepEvent(frames, "auth", "task_failed", "r")["error"].asString(), "user rejected authorization");
  EXPECT_FALSE(StepEvent(frames, "auth", "task_cancelled", "d").isNull());
  EXPECT_EQ(Of(frames, "auth", "workflow_finished").front().body["payload"]["status"].asString(), "failed");
}

// While the shell a confirmation went to is open, another shell that re-synchronises is
// shown the step without its confirm_id and cannot answer it. Once that shell has closed,
// the next one to bind holds the confirmation, but not through the re-sync an answer
// rides on.
TEST_F(EngineTest, AConfirmationMovesOnlyToAShellThatBindsAfterItsOwnHasClosed) {
  const uint32_t a = (5u << 16) | 7u, b = (9u << 16) | 3u;
  // Has to be set before the request, because whether a is open decides at each resync if another
  // shell may take the confirmation over.
  xmbs::MarkShellConnection(a, true);
  Request("mv", "wf-mv", R"([{"step_id":"z","skill_name":"echo","execution_node":"localhost",
    "auth_requirement":{"requires_user_confirmation":true},"parameters":{"p":1}}])");
  // Waits until n confirmation frames have arrived in total and returns them in order of arrival.
  // The recorder is never cleared in this test, so index 0 is the original request and every
  // resync adds the next index.
  auto confirms = [this](size_t n) {
    std::vector<ShellFrame> out;
    for (const auto& f : shell_.WaitUntil([n](const std::vector<ShellFrame>& fs) {
           return std::count_if(fs.begin(), fs.end(), [](auto& f) {
                    return f.Cmd() == "workflow_confirm";
                  }) >= static_cast<long>(n);
         }))
      if (f.Cmd() == "workflow_confirm") out.push_back(f);
    return out;
  };
  const std::string id = confirms(1)[0].body["confirm_id"].asString();
  ASSERT_EQ(id.size(), 32u);
  // Posts a resync. A source of 0 leaves that key out, which stands for a shell binding by itself
  // and not for the resync that comes with an answer.
  auto resync = [](uint32_t word, uint32_t source) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgShellResync;
    m.receiver = 378;
    m.SetUInt(kKeyConnection, word);
    if (source != 0) m.SetUInt(xmbs::kKeyResyncSource, source);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  };
  // The same refusal line is logged several times in this test. WaitLog would be satisfied by the
  // first one, so the number of lines is tracked and each refused answer must add one more.
  int refusals = 0;
  auto answer = [&](const std::string& body, uint32_t word, bool refused) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgStepAuthorization;
    m.receiver = 378;
    m.SetString(kKeyPayload, body.c_str());
    m.SetUInt(kKeyConnection, word);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
    if (!refused) return;
    const std::string line = "[Workflow] authorize refused step=z reason=connection";
    ++refusals;
    ASSERT_TRUE(WaitLog(line));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto count = [&] {
      const std::string log = EngineLog();
      int n = 0;
      // Moves on one character after each hit, so a repeated line is counted once per occurrence
      // and the search ends at npos.
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      return n;
    };
    while (count() < refusals && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count(), refusals);
  };
  const std::string approve = R"({"wf_id":"wf-mv","step_id":"z","action":"approve"})";
  const std::string approve_with_id =
      R"({"wf_id":"wf-mv","step_id":"z","action":"approve","confirm_id":")" + id + R"("})";

  resync(b, 0);  // a is open: b sees the step only
  auto seen = confirms(2);
  EXPECT_EQ(seen[1].connection, b);
  EXPECT_FALSE(seen[1].body.isMember("confirm_id"));
  // Refused even though the answer claims no id, and on the next line even with the correct one:
  // while a is open, knowing the id does not replace having the connection.
  answer(approve, b, true);
  answer(approve_with_id, b, true);

  // Closing a does not hand the confirmation to anyone yet. b bound while a was open, and that
  // earlier binding gives it no claim now.
  xmbs::MarkShellConnection(a, false);
  // If the resync that accompanies an answer moved the confirmation, any shell could gain it
  // simply by answering. The copy shown to b therefore still lacks the id, and the next answer is
  // refused.
  resync(b, xmbs::kResyncFromAuthorisation);  // an answer's own re-sync does not move it
  seen = confirms(3);
  EXPECT_FALSE(seen[2].body.isMember("confirm_id"));
  answer(approve, b, true);

  resync(b, 0);  // b binds after a has gone: b holds it now, under the same id
  seen = confirms(4);
  EXPECT_EQ(seen[3].connection, b);
  // The request moves but is not issued anew, so the id that a was given remains in force.
  EXPECT_EQ(seen[3].body["confirm_id"].asString(), id);
  // The former holder has lost its right with the move, so at most one connection can answer at
  // any time.
  answer(approve, a, true);
  EXPECT_TRUE(StepEvent(shell_.Snapshot(), "mv", "task_authorized", "z").isNull());
  answer(approve_with_id, b, false);
  const auto frames = shell_.WaitFinished("mv");
  // Of the answers sent in this test, exactly one may have been granted.
  EXPECT_EQ(Of(frames, "mv", "task_authorized").size(), 1u);
  EXPECT_FALSE(StepEvent(frames, "mv", "task_success", "z").isNull());
}

// A UI action re-runs a finished step with the values the user entered; one for a step
// that is still running is refused.
TEST_F(EngineTest, UiActionsRerunAStepButNotWhileItRuns) {
  // The hold step keeps the run alive after s has finished. Without it the run would end and there
  // would be nothing left to act on.
  const std::string release = dir_.File("ui-open");
  Request("ui", "wf-ui",
          R"([
    {"step_id":"s","skill_name":"echo","execution_node":"localhost","parameters":{"city":"Oslo","n":1}},
    {"step_id":"hold","skill_name":"gate","execution_node":"localhost","parameters":{"release":")" +
              release + R"("}}])");
  shell_.WaitUntil([](const std::vector<ShellFrame>& fs) {
    return !StepEvent(fs, "ui", "task_success", "s").isNull() &&
           !StepEvent(fs, "ui", "task_running", "hold").isNull();
  });
  // Drops the first success of s, so the wait for task_success below can be met only by the second
  // run.
  shell_.Clear();
  const uint32_t shell = (5u << 16) | 7u;
  auto send = [&](const std::string& body) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgStepAuthorization;
    m.receiver = 378;
    m.SetString(kKeyPayload, body.c_str());
    m.SetUInt(kKeyConnection, shell);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  };
  // hold is still running, and a second start beside the first would give one step two executions,
  // so the action is refused as step_busy.
  send(R"({"wf_id":"wf-ui","step_id":"hold","action":"fill","injected_parameters":{"x":1}})");
  EXPECT_TRUE(WaitLog("[Workflow] authorize refused step=hold reason=step_busy"));
  send(R"({"wf_id":"wf-ui","step_id":"s","action":"fill","injected_parameters":{"city":"Rome"}})");
  const auto again = shell_.WaitUntil(
      [](const std::vector<ShellFrame>& fs) { return !StepEvent(fs, "ui", "task_success", "s").isNull(); });
  const Json::Value received = StepEvent(again, "ui", "task_ui_action_received", "s");
  EXPECT_EQ(received["action"].asString(), "fill");
  EXPECT_EQ(received["skill_name"].asString(), "echo");
  EXPECT_EQ(received["injected_parameters"]["city"].asString(), "Rome");
  // The second run gets three layers: the earlier output (city Oslo, n 1), the values from the
  // user on top of it (city Rome), and the name of the action. n is untouched and stays 1.
  const Json::Value data = StepEvent(again, "ui", "task_success", "s")["output"]["data"];
  EXPECT_EQ(data["city"].asString(), "Rome");  // the user's value wins
  EXPECT_EQ(data["n"].asInt(), 1);             // the earlier output's values stay
  EXPECT_EQ(data["action"].asString(), "fill");
  // Three actions switch the step to the skill of the same name (not installed here).
  shell_.Clear();
  // The injected parameters are a text here and not an object. The action must still be carried
  // out and not be dropped because of that.
  send(R"({"wf_id":"wf-ui","step_id":"s","action":"save_scene","injected_parameters":"text"})");
  const auto scene = shell_.WaitUntil(
      [](const std::vector<ShellFrame>& fs) { return !StepEvent(fs, "ui", "task_failed", "s").isNull(); });
  EXPECT_EQ(StepEvent(scene, "ui", "task_ui_action_received", "s")["skill_name"].asString(), "save_scene");
  // The failure is the proof of the switch: echo is installed and would have succeeded, so the
  // engine must have looked for a skill named save_scene.
  EXPECT_EQ(StepEvent(scene, "ui", "task_failed", "s")["error"].asString(), "skill_workspace_skill_missing");
  std::ofstream(release) << "go";
  // Passes false as the cancel test does. The recorder has been cleared twice, so the earlier step
  // events of this run are no longer in it.
  shell_.WaitFinished("ui", false);
}

// Tells whether a process has ended, counting a zombie as ended. Signal 0 sends nothing and just
// asks if the pid exists, but a killed child that has not been reaped still exists. Its state
// letter is therefore read from /proc, two characters after the closing parenthesis: in "812
// (python3) Z 1" that is index 12 + 2 = 14, the Z. rfind is needed because the name in parentheses
// may itself contain one.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The module's stop kills what its steps run and waits for their threads; the run's
// state is left for the restore at the next start.
TEST_F(EngineTest, StopKillsRunningSkillsAndWaitsForTheStepThreads) {
  const std::string pid_file = dir_.File("held.pid");
  Request("held", "wf-h",
          R"([{"step_id":"a","skill_name":"gate","execution_node":"localhost",
      "parameters":{"release":")" +
              dir_.File("never") + R"(","pid_file":")" + pid_file + R"("}}])");
  // The pid file shows that the skill process itself is running, which is more than the engine's
  // event says. Stopping before that would leave nothing to kill.
  ASSERT_TRUE(WaitPath(pid_file));
  const pid_t pid = std::stoi(testing::ReadWholeFile(pid_file));
  engine_->StopAll();
  // Checked without polling: the runtimes must be gone by the time StopAll returns.
  EXPECT_EQ(engine_->RuntimeCount(), 0u);
  // The process is given up to thirty seconds to disappear, since a killed process does not vanish
  // in the same instant as the signal.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ProcessGone(pid));
  // The engine is destroyed before the recorder is read, so no step thread is left that could
  // still post a frame after the check.
  engine_.reset();
  for (const auto& f : shell_.Snapshot()) {
    // A stop is neither a failure nor an end of the run. Reporting either would tell the shell
    // that the run is over, although it is meant to be taken up again.
    EXPECT_NE(f.Event(), "task_failed") << testing::SingleLine(f.body);
    EXPECT_NE(f.Event(), "workflow_finished") << testing::SingleLine(f.body);
  }
}

}  // namespace
}  // namespace legacy::workflow
