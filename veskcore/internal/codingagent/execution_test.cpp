// Background runs: "coding_execution_start" on a runner of the test's own, inspection
// walking the snapshots to settlement, the interrupt before and during the turn, and the
// state a restart or a host stop leaves. The model is fake_app_server over a loopback
// WebSocket; git and the checks are real.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/evidence.h"
#include "veskcore/internal/codingagent/execution.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::Completed;
using testing::JSONText;
using testing::MakeRepo;
using testing::Started;
using testing::ToolCall;

// Background tasks of a test: run on threads at once, or held until Release when manual;
// Stop ends their context and joins them.
class TestTasks final : public BackgroundTasks {
 public:
  // Manual mode lets a test act between the start of a run and its first step, for example to
  // request a stop while the run is still queued. Otherwise tasks start on a thread of their own
  // straight away.
  explicit TestTasks(bool manual = false) : manual_(manual) {}
  // The destructor body runs before any member is destroyed, so the threads are joined while ctx_
  // and mu_ still exist. A second Stop is harmless: it finds no threads left to join.
  ~TestTasks() override { Stop(); }
  bool Start(Task task) override {
    // The stopping_ check and the insertion share one lock. Without that, a thread could be added
    // after Stop had already collected the list, and destroying a joinable std::thread terminates
    // the process.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (manual_) {
      held_.push_back(std::move(task));
    } else {
      // The thread takes ctx_ by reference through this, so Stop's cancellation reaches a task
      // that is already running. The task runs without mu_ held, which lets it call Start itself.
      threads_.emplace_back([this, task = std::move(task)] { task(ctx_); });
    }
    return true;
  }
  // Runs the held tasks now, with ctx (the runner's own by default).
  void Release(std::optional<base::Context> ctx = std::nullopt) {
    // The queue is emptied under the lock but run after it is released, because a task may call
    // Start, which takes the same non-recursive mutex. Tasks queued meanwhile go to the emptied
    // held_ and wait for the next Release.
    std::deque<Task> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    // Tasks run one after another on the caller's thread, so their effects are complete when
    // Release returns and the test needs no further wait.
    for (Task& t : held) t(ctx ? *ctx : ctx_);
  }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Waits for every task started so far.
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Swapping the list out allows joining without mu_; a running task that calls Start would
      // otherwise block on the lock while Join waits for it. Threads added after the swap stay in
      // threads_ for the next Join or Stop.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // The order matters: first refuse new tasks, then cancel the context so that waiting tasks can
  // return, then join. Held tasks are neither run nor reported; they are dropped with the object,
  // which is how a test imitates a process that ended with work queued.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ctx_.Cancel();
    Join();
  }

 private:
  const bool manual_;
  // Not covered by mu_: it is set at construction, and the threads then read it while Stop cancels
  // it.
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::mutex mu_;  // guards the members below
  bool stopping_ = false;
  std::deque<Task> held_;
  std::vector<std::thread> threads_;
};

// The content that makes the "unit" check pass: total(2, 3) gives 5 and the check exits 0. The
// project's first version returns 0, so the check exits 1 until this has been written.
const std::string kFixed = "def total(a, b):\n    return a + b\n";
j::Object WriteFixed(const std::string& id) {
  return ToolCall(id, "coding_write_file", j::Object{{"path", "src/app.py"}, {"content", kFixed}});
}

// Fixture with one project "p1", its repository and a state root next to it in the same temporary
// directory. A test calls Serve first, then goes through Call, which copies nothing between calls:
// what persists is the registry passed in and the files under StateRoot. TestTasks objects are
// locals of the test body, so their threads are joined before the fake server and the directory go
// away.
class Execution : public ::testing::Test {
 public:
  // A fake app-server playing one turn of these steps (after its answer).
  void Serve(j::Array steps) {
    // The answer to "turn/start" goes in front of the test's steps, so the run has its response
    // before the turn's notifications and tool calls begin.
    j::Array turn{j::Object{{"respond", j::Object{}}}};
    for (auto& s : steps) turn.push_back(std::move(s));
    const j::Object script{
        {"methods",
         j::Object{{"thread/start", j::Object{{"result", j::Object{{"thread", j::Object{{"id", "thread-1"}}},
                                                                   {"model", "fake-model"},
                                                                   {"modelProvider", "fake"}}}}},
                   {"turn/start", j::Array{j::Object{{"steps", std::move(turn)}}}}}}};
    auto server = base::testkit::FakeAppServer::FromScript(JSONText(script));
    // An ASSERT in a helper returns from the helper, not from the test; a bad script is recorded
    // as a failure here and the test body carries on.
    ASSERT_TRUE(server) << server.error().text();
    auto engine = std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server));
    log_ = (dir_.path() / "app-server.jsonl").string();
    engine->SetLog(log_);
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(engine);
    // The endpoint is known once the server exists. Call hands config_ to a new Service each time,
    // so Serve has to come before the call that starts a run.
    config_.Endpoint = ws_->url();
  }
  void SetUp() override {
    // base_ is the commit that StartArgs later sends as "expected_commit"; a test that builds
    // another repository has to replace it before asking for the arguments.
    base_ = MakeRepo(dir_.path() / "project", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
    Project p;
    p.Root = (dir_.path() / "project").string();
    p.ReadPaths = {"src/"};
    p.WritePaths = {"src/"};
    p.Checks = {Check{"unit",
                      {"/usr/bin/python3", "-c",
                       "import sys; sys.path.insert(0, 'src'); import app; "
                       "sys.exit(0 if app.total(2, 3) == 5 else 1)"}}};
    // The limits leave room for the scripted change, which replaces one line in one file.
    p.MaxFiles = 1;
    p.MaxLines = 10;
    p.CloudModelPolicy = "minimal";
    config_.StateRoot = (dir_.path() / "coding-agent").string();
    config_.GitExecutable = testing::kSystemGit;
    config_.Projects["p1"] = p;
  }
  // A complete, valid set of start arguments. The contract cases derive their bad input from it by
  // changing a single key, so a refusal can be put down to that key.
  j::Object StartArgs() const {
    return j::Object{{"approved", true},         {"authorization_interaction_id", "int-1"},
                     {"project_id", "p1"},       {"expected_commit", base_},
                     {"goal", "Make total add"}, {"allowed_paths", j::Array{"src/app.py"}},
                     {"model", "gpt-test"}};
  }
  // The default dispatch and workflow ids name one run. Calling start again with them is a repeat
  // of that run, while a different dispatch id asks for a new one and a different workflow id
  // looks from outside.
  skill::Result Call(ExecutionSessions& sessions, const std::string& tool, j::Object args,
                     const std::string& dispatch = "d-start", const std::string& workflow = "wf-1") {
    // The Service lives for this one call, yet a run it started may go on, or not even have begun,
    // after it is destroyed. Later calls find the run through sessions or through its record on
    // disk.
    Service s(config_, nullptr, nullptr, &sessions);
    return s.Execute(base::Context::Background(), workflow, CodingDispatch(tool, std::move(args), dispatch));
  }
  // The default wait is the longest the contract takes: 30000 ms is accepted and 30001 is refused.
  // A wait of 0 asks for the current state.
  j::Object Inspect(ExecutionSessions& sessions, int64_t after, int64_t wait_ms = 30000) {
    skill::Result r = Call(sessions, "coding_execution_inspect",
                           j::Object{{"project_id", "p1"},
                                     {"execution_dispatch_id", "d-start"},
                                     {"after_sequence", after},
                                     {"wait_ms", wait_ms}},
                           "d-inspect");
    EXPECT_EQ(r.status, "success") << r.error_code;
    return r.result ? *r.result : j::Object{};
  }
  skill::Result Interrupt(ExecutionSessions& sessions) {
    return Call(sessions, "coding_execution_interrupt",
                j::Object{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}}, "d-stop");
  }
  // Inspects until the run has settled; the snapshot reasons seen on the way.
  j::Object WalkToSettlement(ExecutionSessions& sessions, std::vector<std::string>* reasons = nullptr) {
    int64_t cursor = 0;
    for (int i = 0; i < 1000; ++i) {
      j::Object r = Inspect(sessions, cursor);
      const int64_t seq = *r.FindNumber("snapshot_sequence")->AsInt64();
      // A sequence equal to the cursor means nothing newer: either the wait ran out or the run has
      // settled. Starting at 0, a first answer of 1 moves the cursor to 1, and the next call asks
      // for what follows it. Snapshot numbers share the evidence sequence with other events, so
      // they may jump.
      if (seq != cursor) {
        cursor = seq;
        auto event = readEvidence(CandidateDir() + "/observation", seq);
        if (reasons && event) reasons->push_back(*event->FindObject("data")->FindString("reason"));
        continue;
      }
      if (*r.FindString("execution_status") != "running") return r;
    }
    ADD_FAILURE() << "the run never settled";
    return {};
  }
  // Other entries of the state root, such as a lock file, are passed over by the name check. The
  // first match is returned, so this needs a state root with a single candidate; with none the
  // result is an empty path.
  std::string CandidateDir() const {
    for (const auto& e : fs::directory_iterator(config_.StateRoot))
      if (e.is_directory() && candidateID(e.path().filename().string())) return e.path().string();
    return {};
  }
  // Read anew from disk on each use, so a test compares a tool's answer with what is stored rather
  // than with the session in memory.
  Record RecordOf() const {
    return j::Decode<Record>(*base::ReadFile(CandidateDir() + "/record.json")).value();
  }

  // Declared first and therefore destroyed last, after the server that logs into this directory.
  base::testkit::TempDir dir_{"execution"};
  std::string base_, log_;
  Config config_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
};

TEST_F(Execution, ARunIsWatchedSnapshotBySnapshotToSettlement) {
  Serve(
      j::Array{Started(), WriteFixed("c1"), ToolCall("c2", "coding_checkpoint", {}), Completed("completed")});
  TestTasks tasks;
  ExecutionSessions sessions(tasks);
  // Start answers "running" without waiting for the turn; the run itself goes on in a thread of
  // tasks.
  skill::Result r = Call(sessions, "coding_execution_start", StartArgs());
  ASSERT_EQ(r.status, "success") << r.error_code;
  EXPECT_EQ(*r.result, (j::Object{{"project_id", "p1"},
                                  {"execution_dispatch_id", "d-start"},
                                  {"execution_status", "running"}}));
  EXPECT_FALSE(fs::exists(fs::path(config_.StateRoot) / "controller.lock")) << "the run goes on unlocked";

  std::vector<std::string> reasons;
  const j::Object settled = WalkToSettlement(sessions, &reasons);
  // The first and last snapshots frame the turn, and the middle one comes from the scripted
  // "coding_checkpoint" call.
  EXPECT_EQ(reasons, (std::vector<std::string>{"before_turn", "agent_checkpoint", "after_turn_return"}));
  EXPECT_EQ(*settled.FindString("execution_status"), "verified");
  const Record rec = RecordOf();
  EXPECT_EQ(*settled.FindString("candidate_id"), rec.ID);
  EXPECT_EQ(*settled.FindString("candidate_commit"), rec.Commit);
  EXPECT_FALSE(rec.Commit.empty());
  EXPECT_EQ(*settled.FindString("error_code"), "");
  EXPECT_EQ(settled.FindBool("stop_requested"), std::optional<bool>(false));
  EXPECT_EQ(*settled.FindString("remote_status"), "completed");
  EXPECT_EQ(rec.RemoteStatus, "completed");
  // Settlement becomes visible to inspection before the run's task has ended, so the registry's
  // size is fixed only after the join. Joining here also ends the run while sessions, declared
  // after tasks and thus destroyed earlier, still exists.
  tasks.Join();
  EXPECT_EQ(sessions.size(), 0u) << "the run removes its session after settling";

  // The first snapshot holds the file before the turn, with the read scope.
  const j::Object first = Inspect(sessions, 0, 0);
  EXPECT_EQ(*first.FindNumber("snapshot_sequence")->AsInt64(), 1);
  EXPECT_EQ(*first.FindObject("files")->FindString("src/app.py"), "def total(a, b):\n    return 0\n");
  EXPECT_EQ(*first.FindArray("read_scope"), (j::Array{"src/", "src/app.py"}));
  // Past the last snapshot a settled run answers at once with no files.
  const j::Object past = Inspect(sessions, 1000, 30000);
  EXPECT_EQ(*past.FindNumber("snapshot_sequence")->AsInt64(), 1000);
  EXPECT_EQ(*past.FindObject("files"), j::Object{});
  EXPECT_EQ(*past.FindArray("read_scope"), j::Array{});

  // The closing event through the observation read; a repeated start answers the stored status.
  int64_t last = 0;
  while (readEvidence(CandidateDir() + "/observation", last + 1)) ++last;
  skill::Result event = Call(
      sessions, "coding_observation_read",
      j::Object{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}, {"sequence", last}}, "d-read");
  ASSERT_EQ(event.status, "success") << event.error_code;
  EXPECT_EQ(*event.result->FindObject("event")->FindString("kind"), kEventFinished);
  skill::Result again = Call(sessions, "coding_execution_start", StartArgs());
  ASSERT_EQ(again.status, "success") << again.error_code;
  EXPECT_EQ(*again.result->FindString("execution_status"), "verified");
  // The repeated start above must have answered from the record: a second run would have left a
  // second "turn/start" in the log.
  EXPECT_EQ(base::testkit::FakeAppServerLog::Read(log_).Requests("turn/start").size(), 1u);
}

// A background run with the real agent turn on a repository that configures every
// command git can start: the run, its inspection, its observation and its acceptance
// run none of them.
TEST_F(Execution, NoCommandOfTheRepositoryRunsUnderABackgroundRun) {
  const fs::path markers = dir_.path() / "markers";
  // The repository is built at the path the project already points to, and base_ takes its commit
  // so that StartArgs matches it.
  base_ = testing::MakeHostileRepository(dir_.path() / "project", dir_.path(), markers);
  Serve(
      j::Array{Started(), WriteFixed("c1"), ToolCall("c2", "coding_checkpoint", {}), Completed("completed")});
  TestTasks tasks;
  ExecutionSessions sessions(tasks);
  ASSERT_EQ(Call(sessions, "coding_execution_start", StartArgs()).status, "success");
  const j::Object settled = WalkToSettlement(sessions);
  // An empty marker list proves something only if the steps really ran, so each stage is checked
  // for success before the markers are read.
  ASSERT_EQ(*settled.FindString("execution_status"), "verified") << *settled.FindString("error_code");
  tasks.Join();
  skill::Result event =
      Call(sessions, "coding_observation_read",
           j::Object{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}, {"sequence", 1}}, "d-read");
  EXPECT_EQ(event.status, "success") << event.error_code;
  const std::string id = RecordOf().ID;
  skill::Result accepted = Call(sessions, "coding_change_accept",
                                j::Object{{"candidate_ref", id},
                                          {"review_candidate_ref", id},
                                          {"decision", "passed"},
                                          {"approved", true},
                                          {"authorization_interaction_id", "int-2"}},
                                "d-accept");
  EXPECT_EQ(accepted.status, "success") << accepted.error_code;
  EXPECT_EQ(testing::Markers(markers), std::vector<std::string>{});
}

TEST_F(Execution, ArgumentsAreHeldToTheContracts) {
  // The task stays held throughout, so the run remains "running" with no turn under way, and no
  // fake server is needed.
  TestTasks tasks(true);
  ExecutionSessions sessions(tasks);
  ASSERT_EQ(Call(sessions, "coding_execution_start", StartArgs()).status, "success");
  struct Case {
    std::string name, tool;
    j::Object args;
    std::string code;
  };
  const j::Object ref{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}};
  // Takes the object by value, so ref and the start arguments stay unchanged from one case to the
  // next.
  auto with = [&](j::Object o, std::initializer_list<std::pair<const char*, j::Value>> extra) {
    for (const auto& [k, v] : extra) o.Set(k, v);
    return o;
  };
  auto start_with = [&](const char* key, j::Value v) { return with(StartArgs(), {{key, std::move(v)}}); };
  j::Object no_model = StartArgs();
  no_model.Erase("model");
  // Malformed input and a well-formed reference to something unknown have different codes: an
  // unknown project or dispatch passes the contract and is refused by the lookup.
  const std::vector<Case> cases = {
      {"inspect without wait_ms", "coding_execution_inspect", with(ref, {{"after_sequence", 0}}),
       "coding_execution_input_invalid"},
      {"inspect with an extra key", "coding_execution_inspect",
       with(ref, {{"after_sequence", 0}, {"wait_ms", 0}, {"extra", 1}}), "coding_execution_input_invalid"},
      {"inspect waiting 30001 ms", "coding_execution_inspect",
       with(ref, {{"after_sequence", 0}, {"wait_ms", 30001}}), "coding_execution_input_invalid"},
      {"inspect after a negative sequence", "coding_execution_inspect",
       with(ref, {{"after_sequence", -1}, {"wait_ms", 0}}), "coding_execution_input_invalid"},
      {"inspect with a string cursor", "coding_execution_inspect",
       with(ref, {{"after_sequence", "0"}, {"wait_ms", 0}}), "coding_execution_input_invalid"},
      {"inspect with an empty dispatch id", "coding_execution_inspect",
       with(j::Object{{"project_id", "p1"}, {"execution_dispatch_id", ""}},
            {{"after_sequence", 0}, {"wait_ms", 0}}),
       "coding_execution_input_invalid"},
      {"inspect of an unknown project", "coding_execution_inspect",
       with(j::Object{{"project_id", "p9"}, {"execution_dispatch_id", "d-start"}},
            {{"after_sequence", 0}, {"wait_ms", 0}}),
       "coding_project_not_configured"},
      {"inspect of another dispatch", "coding_execution_inspect",
       with(j::Object{{"project_id", "p1"}, {"execution_dispatch_id", "d-other"}},
            {{"after_sequence", 0}, {"wait_ms", 0}}),
       "coding_observation_execution_not_found"},
      {"interrupt with a cursor", "coding_execution_interrupt", with(ref, {{"after_sequence", 0}}),
       "coding_execution_input_invalid"},
      {"interrupt without its dispatch id", "coding_execution_interrupt", j::Object{{"project_id", "p1"}},
       "coding_execution_input_invalid"},
      {"start with an unknown argument", "coding_execution_start", start_with("extra", true),
       "coding_execution_input_invalid"},
      {"start without a model", "coding_execution_start", no_model, "coding_execution_input_invalid"},
      {"start with a blank model", "coding_execution_start", start_with("model", "  "),
       "coding_execution_input_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A dispatch id of its own keeps a bad start from counting as a repeat of "d-start".
    skill::Result r = Call(sessions, c.tool, c.args, "d-" + c.name);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    // The message repeats the code and carries no detail of the arguments.
    EXPECT_EQ(r.error_message, c.code);
  }
  // Another workflow of the same user does not see the run.
  skill::Result other = Call(sessions, "coding_execution_inspect",
                             with(ref, {{"after_sequence", 0}, {"wait_ms", 0}}), "d-x", "wf-2");
  EXPECT_EQ(other.error_code, "coding_observation_execution_not_found");
  // Wait 0 answers at once with the current status; a repeated start starts nothing.
  EXPECT_EQ(*Inspect(sessions, 0, 0).FindString("execution_status"), "running");
  skill::Result again = Call(sessions, "coding_execution_start", StartArgs());
  EXPECT_EQ(*again.result->FindString("execution_status"), "running");
  // One task is held, that of the first start. The refused starts and the repeated one queued
  // nothing.
  EXPECT_EQ(tasks.held(), 1u);
}

TEST_F(Execution, AStopBeforeTheTurnEndsTheRunBeforeAnyConnection) {
  Serve(j::Array{Started(), Completed("completed")});
  TestTasks tasks(true);
  ExecutionSessions sessions(tasks);
  ASSERT_EQ(Call(sessions, "coding_execution_start", StartArgs()).status, "success");
  // The run's task has not begun, so no interrupt is bound and no remote status is known. The stop
  // is merely noted, which explains the false acknowledgement and the empty status below.
  skill::Result stop = Interrupt(sessions);
  ASSERT_EQ(stop.status, "success") << stop.error_code;
  EXPECT_EQ(*stop.result,
            (j::Object{{"stop_requested", true}, {"interrupt_acknowledged", false}, {"remote_status", ""}}));
  tasks.Release();
  // Release has already run the task to its end, so a wait of 0 is enough. The cursor is past
  // sequence 1, the before-turn snapshot.
  const j::Object settled = Inspect(sessions, 1, 0);
  EXPECT_EQ(*settled.FindString("execution_status"), "failed");
  EXPECT_EQ(*settled.FindString("error_code"), "coding_execution_stopped");
  EXPECT_EQ(settled.FindBool("stop_requested"), std::optional<bool>(true));
  EXPECT_TRUE(RecordOf().StopRequested);
  EXPECT_TRUE(base::testkit::FakeAppServerLog::Read(log_).received.empty()) << "no connection was made";
  EXPECT_TRUE(readEvidence(CandidateDir() + "/observation", 1));
  EXPECT_FALSE(readEvidence(CandidateDir() + "/observation", 2)) << "only the before-turn snapshot";
  // After settlement an interrupt changes nothing and answers the stored flags.
  skill::Result later = Interrupt(sessions);
  // Equal in all three fields: the flags were kept in the record when the run settled.
  EXPECT_EQ(*later.result, *stop.result);
}

TEST_F(Execution, AStopDuringTheTurnClosesTheGateAndInterruptsOnce) {
  // The script pauses at "wait_interrupt", so the second write is sent after the stop has taken
  // effect. Without that pause it could arrive while the gate was still open and be accepted.
  Serve(j::Array{
      Started(), WriteFixed("c1"), j::Object{{"wait_interrupt", j::Object{}}},
      ToolCall("c2", "coding_write_file", j::Object{{"path", "src/app.py"}, {"content", "late = 1\n"}}),
      Completed("interrupted")});
  TestTasks tasks;
  ExecutionSessions sessions(tasks);
  ASSERT_EQ(Call(sessions, "coding_execution_start", StartArgs()).status, "success");
  // Waiting for the first write's answer places the stop inside the turn. An earlier stop could
  // end the run before any connection, with "coding_execution_stopped" instead of the turn failure
  // expected here.
  ASSERT_TRUE(base::testkit::WaitForLogged(log_, R"("id":1001)")) << "the first write was answered";
  skill::Result stop = Interrupt(sessions);
  ASSERT_EQ(stop.status, "success") << stop.error_code;
  EXPECT_EQ(stop.result->FindBool("stop_requested"), std::optional<bool>(true));
  (void)Interrupt(sessions);
  const j::Object settled = WalkToSettlement(sessions);
  EXPECT_EQ(*settled.FindString("execution_status"), "failed");
  EXPECT_EQ(*settled.FindString("error_code"), "coding_agent_turn_failed");
  EXPECT_EQ(*settled.FindString("remote_status"), "interrupted");
  // The interrupt is sent in a task of its own, so both it and the run must have ended before the
  // requests are counted.
  tasks.Join();
  const auto server_log = base::testkit::FakeAppServerLog::Read(log_);
  EXPECT_EQ(server_log.Requests("turn/interrupt").size(), 1u) << "a second stop sends no second request";
  bool late_refused = false;
  for (const std::string& line : server_log.received) {
    // 1002 is the id of the second write, following 1001 for the first; the answer to it must
    // carry the refusal.
    if (line.find(R"("id":1002)") != std::string::npos)
      late_refused = line.find("coding_turn_no_longer_active") != std::string::npos;
  }
  EXPECT_TRUE(late_refused) << "a tool call after the stop finds the gate closed";
  // The settled record keeps the flags the session had, and interrupts answer them.
  const Record rec = RecordOf();
  EXPECT_TRUE(rec.StopRequested);
  skill::Result after = Interrupt(sessions);
  // Compared with the record rather than with true, because the interrupt's answer may arrive
  // before or after settlement. Either value is valid as long as the tool and the record agree.
  EXPECT_EQ(after.result->FindBool("interrupt_acknowledged"), std::optional<bool>(rec.InterruptAcknowledged));
}

TEST_F(Execution, ARunLeftRunningNeedsRecoveryAfterARestartOrAHostStop) {
  struct Case {
    std::string name;
    bool host_stop;  // the run started and was cut short by the host's stop
  };
  for (const Case& c : {Case{"a restart", false}, Case{"a host stop", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases use the dispatch "d-start". A candidate left from the first would turn the second
    // start into a repeat and give CandidateDir two directories to choose from.
    fs::remove_all(config_.StateRoot);
    Serve(j::Array{Started(), Completed("completed")});
    {
      TestTasks tasks(true);
      ExecutionSessions sessions(tasks);
      ASSERT_EQ(Call(sessions, "coding_execution_start", StartArgs()).status, "success");
      // In the restart case the held task is dropped unrun at the end of this block. In the host
      // stop case it runs with a context that is already cancelled. Neither settles the record.
      if (c.host_stop) {
        base::Context stopped = base::Context::WithCancel(base::Context::Background());
        stopped.Cancel();
        tasks.Release(stopped);
      }
    }
    EXPECT_EQ(RecordOf().Status, "running");
    TestTasks tasks;
    // A new, empty registry plays the restarted process: the record still says "running" but no
    // session belongs to it, and that combination is answered as "recovery_required".
    ExecutionSessions fresh(tasks);
    EXPECT_EQ(*Inspect(fresh, 0, 0).FindString("execution_status"), "recovery_required");
    EXPECT_EQ(Interrupt(fresh).error_code, "coding_execution_recovery_required");
    EXPECT_EQ(Call(fresh, "coding_execution_start", StartArgs()).error_code,
              "coding_execution_recovery_required");
    // A new dispatch id does not get round the unfinished run; it is refused too, with a code that
    // differs from that of the repeated start.
    EXPECT_EQ(Call(fresh, "coding_execution_start", StartArgs(), "d-new").error_code,
              "coding_attempt_exhausted_or_recovery_required");
    // None of the calls above registered a session for the abandoned run.
    EXPECT_EQ(fresh.size(), 0u);
  }
}

// A notification flood far past the observer's 256 places ends the subscription, not the
// connection: the turn completes, the evidence closes with coverage incomplete, and the
// run fails with the overflow.
TEST_F(Execution, AFloodOfNotificationsPastTheObserversQueueFailsTheRun) {
  Serve(j::Array{
      Started(), WriteFixed("c1"),
      j::Object{{"flood", j::Object{{"method", "item/agentMessage/delta"},
                                    {"params", j::Object{{"turnId", "${turnId}"}, {"delta", "x${i}"}}},
                                    {"count", 5000}}}},
      Completed("completed")});
  TestTasks tasks;
  ExecutionSessions sessions(tasks);
  // This tool returns the outcome of the finished run itself, so there is no walk to settlement.
  skill::Result r = Call(sessions, "coding_change_candidate", StartArgs(), "d-flood");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error_code, "codex_observation_overflow");
  // Evidence is numbered from 1 without gaps, so the last readable number is the closing event.
  int64_t last = 0;
  while (readEvidence(CandidateDir() + "/observation", last + 1)) ++last;
  auto closing = readEvidence(CandidateDir() + "/observation", last);
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing->FindString("kind"), kEventFinished);
  EXPECT_EQ(closing->FindObject("data")->FindBool("coverage_complete"), std::optional<bool>(false));
  // Coverage and completion are separate facts: the turn finished on the server, but what was
  // observed of it is incomplete, and that alone fails the run.
  EXPECT_EQ(closing->FindObject("data")->FindBool("turn_completed"), std::optional<bool>(true));
  EXPECT_LT(last, 5000) << "the flood was not all stored";
}

TEST(ExecutionSessionTest, TheInterruptIsSentOnceAndItsAnswerIsTheAcknowledgement) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "refused");
    TestTasks tasks;
    // Held by a shared_ptr because the class derives from enable_shared_from_this, which needs a
    // shared owner to hand out further references.
    auto session = std::make_shared<ExecutionSession>(tasks);
    int gates = 0, sent = 0;
    session->bindGate([&] { ++gates; });
    // Nothing is bound to send yet, so this stop closes the gate and leaves the request pending;
    // binding the interrupt below sends it.
    session->stop();
    EXPECT_EQ(gates, 1);
    session->bindInterrupt([&](const base::Context&) -> base::Status {
      ++sent;
      return answers ? base::Ok() : base::Fail("turn_gone");
    });
    session->stop();
    // The interrupt runs on another thread. The join makes its write to sent visible here and lets
    // the acknowledgement be stored before it is read.
    tasks.Join();
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(session->state().stopped);
    EXPECT_EQ(session->state().acknowledged, answers);
    // Once settled, a stop does nothing.
    ExecutionSession::State st;
    // settle returns with the session's lock held. It is released at once, since the calls below
    // take the same mutex and would block on it forever.
    session->settle(st).unlock();
    session->bindGate([&] { gates += 10; });
    // The first stop adds 1, the second calls the gate again for 2, and binding the new gate adds
    // 10, giving 12. The stop after settlement leaves it at 12; had it called the gate, the count
    // would be 22.
    EXPECT_EQ(gates, 12) << "a gate bound after a stop closes at once";
    session->stop();
    EXPECT_EQ(gates, 12);
  }
}

}  // namespace
}  // namespace veskcore::codingagent
