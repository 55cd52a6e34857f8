// The instance control route over real HTTP through the dispatch server: every action of
// the table accepted and refused with the event it appends and whether it asks for a run,
// the lenient body, the hand-off of the node recovery and re-execution families, the
// refusal while a re-execution commits, and actions that fail part-way or whose
// state-file write fails leaving the instance exactly as it was.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_graph_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_quality_repair_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change_testing.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_quality_test_fixture.h"
#include "workflow/video/video_structured_review.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = workflow::runtimev1;
using Strings = std::vector<std::string>;

// The enterprise and user that the tests insert and read instances for. The user id also matters
// to the approval tests: an approval counts when its actor is this user, so "u1" passes and
// "reviewer" is refused.
const rt::Identity kControlOwner{"ent", "u1"};

// Records every run; a run of an instance whose id starts with "wfi_block" holds until
// its context ends and records that it was cancelled.
class ControlRunner final : public WorkflowInstanceRunner {
 public:
  // The id is recorded before the prefix test, so WaitRun can return while a "wfi_block" run is
  // still in progress. A test needs that to cancel a run it knows has started.
  base::Status Run(const base::Context& ctx, const rt::Identity&, std::string_view instance_id) override {
    {
      // The inner scope gives the mutex back before the long wait below. Holding it there would
      // block WaitRun, WaitCancelled and RunsOf for as long as the run is held.
      std::lock_guard lock(mu_);
      runs_.emplace_back(instance_id);
      cv_.notify_all();
    }
    if (!instance_id.starts_with("wfi_block")) return base::Ok();
    // The 30-second limit bounds a run whose cancel doesn't arrive. Such a run ends without being
    // recorded as cancelled, so the test fails in WaitCancelled instead of hanging.
    const bool ended = ctx.WaitFor(std::chrono::seconds(30));
    std::lock_guard lock(mu_);
    if (ended) cancelled_.emplace_back(instance_id);
    cv_.notify_all();
    return base::Ok();
  }
  // Looks through all runs recorded so far, so a run that came before the call satisfies it at
  // once. Use a new instance id, or compare RunsOf before and after, when a later run of the same
  // instance has to be told apart from an earlier one.
  bool WaitRun(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return std::find(runs_.begin(), runs_.end(), id) != runs_.end(); });
  }
  bool WaitCancelled(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end();
    });
  }
  // A count at this moment, without waiting. To show that no run was asked for, let WaitIdle
  // return first, or a run still being started could be missed.
  size_t RunsOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(runs_.begin(), runs_.end(), id));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both lists are guarded by mu_ and grow for the whole life of the fixture; nothing removes an
  // id.
  Strings runs_, cancelled_;
};

using ControlNode = testing::GraphNode;
using testing::ChainGraph;

// Gives "" for a null pointer, a value that is not an object and a missing member. A refused
// answer without "data" therefore shows up as a failed comparison in the test, not as a null
// dereference.
std::string ControlStr(const json::Value* v, std::string_view key) {
  const std::string* s = v && v->IsObject() ? v->AsObject().FindString(key) : nullptr;
  return s ? *s : "";
}

// A value that can't be written becomes "?", which differs from the JSON texts the tests expect.
std::string ControlText(const json::Value& v) { return json::Write(v).value_or("?"); }
// The expected text written by the same writer.
std::string ControlJSON(std::string_view text) {
  // Reading the literal and writing it again removes differences of spacing, so expected and
  // actual text can be compared as strings. A literal that doesn't parse fails the test here and
  // yields "".
  auto v = json::Read(text);
  EXPECT_TRUE(v) << text;
  return v ? ControlText(*v) : "";
}

// The fixture shared by the route tests: one server with its workflow host for each test, a runner
// that records runs instead of executing nodes, and helpers that set up state directly in the
// engine. Only the action under test goes through HTTP, so an event found afterwards comes from
// that action and not from the setup.
class ControlRoute : public ::testing::Test {
 public:
  // With a cloud, the server talks to it with the instance token "inst-tok".
  explicit ControlRoute(const base::testkit::FakeCloud* cloud = nullptr) {
    // The cloud address and token go into the configuration before Start, which brings up the
    // server with it.
    if (cloud) {
      route_.cfg.VeskCloudBaseURL = cloud->url();
      route_.cfg.InstanceToken = "inst-tok";
    }
    route_.Start(runner_);
  }
  WorkflowV1Host& host() { return route_.host(); }
  rt::Service& svc() { return host().service(); }

  // Puts a record straight into the engine without an event, which is why the tests can expect
  // exactly one event after one action. The default graph is s1 followed by s2. Inserting an id
  // again replaces the stored record, and some tests use that to add fields to the returned copy
  // and store it a second time.
  rt::InstanceRecord Insert(const std::string& id, const std::string& status,
                            workflow::Definition def = ChainGraph({{"s1"}, {"s2"}})) {
    rt::InstanceRecord r =
        rt::testing::PlainInstance(kControlOwner.enterprise_code, kControlOwner.user_id, id);
    r.definition = std::move(def);
    // The workflow id has to follow the graph, because a test may pass a definition with an id of
    // its own. The packaging tests depend on it: the action is accepted for one workflow id and
    // refused for "wf".
    r.workflow_id = r.definition.workflow_id;
    r.status = status;
    r.input = json::Object{{"topic", "kettle"}};
    auto st = svc().InsertInstance(r);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return r;
  }
  // Saves one attempt of a node directly in the engine. Attempts are numbered by the caller, and
  // these tests start at 1, so a record added later by an invalidation is attempt 2.
  void SaveRun(const std::string& instance, const std::string& node, int64_t attempt,
               const std::string& status, const std::string& dispatch = "", const std::string& harness = "") {
    rt::NodeRun run{.instance_id = instance, .node_id = node, .attempt = attempt, .status = status};
    run.dispatch_id = dispatch;
    run.harness_task_id = harness;
    // A failed run gets the error code "boom". Tests in which the failure code decides what
    // happens build their run by hand instead.
    if (status == "failed") run.error = rt::ExecutionError{.code = "boom"};
    auto saved = svc().SaveNodeRun(kControlOwner, run);
    // A failed ASSERT leaves this helper but not the test that called it, so later checks still
    // run and may fail as a consequence.
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // Dereferences the result without a check, as do Events and Runs below, so the instance must
  // already exist.
  rt::InstanceRecord Instance(const std::string& id) { return *svc().GetInstance(kControlOwner, id); }
  std::vector<rt::Event> Events(const std::string& id) { return *svc().Events(kControlOwner, id, 0, 500); }
  std::vector<rt::NodeRun> Runs(const std::string& id) { return *svc().NodeRuns(kControlOwner, id); }
  rt::NodeRun Latest(const std::string& id, const std::string& node) {
    // Uses at(), which throws when the node has no run. LatestIn is the variant that reports a
    // missing run as a test failure.
    return rt::LatestNodeRuns(Runs(id)).at(node);
  }

  // The route path is fixed and the body is sent as given, so malformed JSON and other HTTP
  // methods can be tested with the same helper.
  testing::EnvelopeAnswer Call(const std::string& method, const std::string& body) {
    return route_.Call(method, "/orvanta/v1/workflow/instances/control", body);
  }
  testing::EnvelopeAnswer Control(const std::string& instance, const std::string& action,
                                  const std::string& more = "") {
    // The parts are joined without escaping, so the id and the action must not need any. The extra
    // members come without a leading comma: "wfi_1", "retry" and "a":1 give
    // {"instance_id":"wfi_1","action":"retry","a":1}.
    std::string body = R"({"instance_id":")" + instance + R"(","action":")" + action + "\"";
    if (!more.empty()) body += "," + more;
    return Call("POST", body + "}");
  }
  // True once no background run is registered (within 30 seconds): a run asked for by an
  // answer is registered before the answer is written, so an idle host after an answer
  // with no new recorded run means none was asked for.
  bool WaitIdle() {
    // Polls with a yield because the host offers a count and no notification here. The count is
    // read once more at the end, so reaching the time limit while runs are active gives false.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host().activeRuns() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return host().activeRuns() == 0;
  }
  // The state file as a new process reads it.
  std::unique_ptr<rt::Service> Reloaded() {
    // A separate engine filled from the file alone, so nothing held in the host's memory can hide
    // a missing write. A load error is reported, and the engine is returned all the same for the
    // caller's checks to fail on.
    auto out = std::make_unique<rt::Service>();
    auto st = out->LoadMemory(host().statePath());
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return out;
  }
  // check of the engine in memory and of the state file as a new process reads it.
  void InMemoryAndStateFile(const std::function<void(rt::Service&)>& check) {
    {
      // The check runs twice, so it should read the engine it is given and not svc(), or the
      // second pass would look at memory again. An ASSERT inside the check ends that one pass. The
      // braces end this trace before the state file's begins.
      SCOPED_TRACE("in memory");
      check(svc());
    }
    SCOPED_TRACE("state file");
    check(*Reloaded());
  }
  // The latest run of node in engine (an empty run, and a failure, when there is none).
  static rt::NodeRun LatestIn(const rt::Service& engine, const std::string& id, const std::string& node) {
    // Unlike Latest, this works on any engine and turns an unknown instance or a node without runs
    // into a test failure and an empty run, so the remaining checks can still report.
    auto runs = engine.NodeRuns(kControlOwner, id);
    EXPECT_TRUE(runs) << (runs ? "" : runs.error().text());
    if (!runs) return {};
    rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
    auto it = latest.find(node);
    EXPECT_NE(it, latest.end()) << node;
    return it == latest.end() ? rt::NodeRun{} : it->second;
  }
  // A folder in place of the state file: the atomic replace cannot put a file there.
  void BlockStateFile() {
    // The file has to be removed first, since a directory can't be created under the name of a
    // regular file. The child "blocker" makes the directory non-empty, so renaming a file over it
    // fails.
    fs::remove(host().statePath());
    fs::create_directories(fs::path(host().statePath()) / "blocker");
  }
  // Leaves nothing at the path; the next successful write creates the file again from the state in
  // memory.
  void UnblockStateFile() { fs::remove_all(host().statePath()); }

  // Shared between the fixture and the server. It is declared before route_, so the server is
  // destroyed first and its background runs don't outlive the mutex they record under.
  std::shared_ptr<ControlRunner> runner_ = std::make_shared<ControlRunner>();
  testing::WorkflowRouteServer route_{"workflow-control"};
};

// Everything a refused action must leave as it was.
struct ControlState {
  // Runs and events are compared by number, not by content. That is enough to see a half-done
  // retry, because an invalidation adds a run record and the action adds an event.
  std::string status;
  std::string input;
  size_t runs = 0, events = 0;
  // Compares all four members, so a field added here is covered by every comparison without
  // further work.
  bool operator==(const ControlState&) const = default;
};

TEST_F(ControlRoute, StatusActionsAndEveryStatusPrecondition) {
  struct Case {
    std::string action, status;
    int http;
    std::string msg;         // "ok" on success
    std::string new_status;  // after a success
    std::string event;       // appended on success
    // Rows for refusals leave out the last members, so the expected status and event stay empty
    // and no run is waited for.
    bool runs = false;
  };
  // The position of a row is also its instance number: the first row acts on wfi_1 and the ninth,
  // the plain resume of a paused instance, on wfi_9. The reload at the end of the test names these
  // two, so a row inserted above them means changing those ids. The resume written with capitals
  // and spaces shows that the action name is trimmed and its case ignored, while the last two rows
  // show that neither is done for the node recovery prefix.
  const std::vector<Case> cases = {
      {"pause", "queued", 200, "ok", "paused", "instance.paused"},
      {"pause", "waiting_user", 200, "ok", "paused", "instance.paused"},
      {"pause", "succeeded", 409, "workflow_instance_terminal"},
      {"pause", "failed", 409, "workflow_instance_terminal"},
      {"pause", "canceled", 409, "workflow_instance_terminal"},
      {"cancel", "paused", 200, "ok", "canceled", "instance.canceled"},
      {"cancel", "succeeded", 409, "workflow_instance_terminal"},
      {"cancel", "canceled", 409, "workflow_instance_terminal"},
      {"resume", "paused", 200, "ok", "queued", "instance.resumed", true},
      {"  ReSume ", "paused", 200, "ok", "queued", "instance.resumed", true},
      {"resume", "queued", 409, "workflow_instance_not_paused"},
      {"resume", "canceled", 409, "workflow_instance_not_paused"},
      {"retry", "queued", 409, "workflow_instance_not_failed"},
      {"retry", "canceled", 409, "workflow_instance_not_failed"},
      {"reconcile_external", "succeeded", 409, "workflow_instance_not_failed"},
      {"revise_packaging", "failed", 500, "workflow_packaging_revision_requires_succeeded_instance"},
      {"apply_intervention", "running", 500, "workflow_intervention_requires_checkpoint"},
      {"apply_intervention", "canceled", 500, "workflow_intervention_requires_checkpoint"},
      {"apply_change_request", "running", 409, "video_change_request_terminal_checkpoint_required"},
      {"apply_change_request", "canceled", 409, "video_change_request_terminal_checkpoint_required"},
      {"apply_quality_repair", "succeeded", 500, "video_quality_repair_requires_failed_instance"},
      {"confirm_quality_findings", "paused", 500, "video_quality_confirmation_requires_failed_instance"},
      {"accept_quality_observation", "queued", 500, "video_quality_acceptance_requires_failed_instance"},
      {"explode", "queued", 400, "workflow_control_action_invalid"},
      {"", "queued", 400, "workflow_control_action_invalid"},
      // Only the exact prefix reaches node recovery.
      {"NODE_RECOVERY_INSPECT", "failed", 400, "workflow_control_action_invalid"},
      {" node_recovery_inspect", "failed", 400, "workflow_control_action_invalid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Action and status together identify the failing row; the instance number alone would have to
    // be counted in the table.
    SCOPED_TRACE(c.action + " on " + c.status);
    const std::string id = "wfi_" + std::to_string(++n);
    Insert(id, c.status);
    testing::EnvelopeAnswer rs = Control(id, c.action);
    EXPECT_EQ(rs.status, c.http);
    // The envelope code is 0 on success and repeats the HTTP status on a refusal, whatever the
    // message.
    EXPECT_EQ(rs.code(), c.http == 200 ? 0 : c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    const std::vector<rt::Event> events = Events(id);
    if (c.http != 200) {
      EXPECT_EQ(Instance(id).status, c.status);
      EXPECT_TRUE(events.empty());
      // A refused answer leaves "data" out altogether instead of sending it empty or null.
      EXPECT_FALSE(rs.body.Contains("data"));
      continue;
    }
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), c.new_status);
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "instance_id"), id);
    EXPECT_EQ(Instance(id).status, c.new_status);
    // Exactly one event: a status change that recorded itself twice would fail here even with the
    // right final status.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.event);
    EXPECT_EQ(events[0].status, c.new_status);
    // These actions concern the whole instance, so the event names no node and carries no payload.
    // Retry and the repair actions differ in this, as later tests show.
    EXPECT_EQ(events[0].node_id, "");
    EXPECT_TRUE(events[0].payload.empty());
    if (c.runs) {
      // The run starts in the background after the action, so it has to be waited for. The runner
      // doesn't change the instance, which is why a resumed one is still "queued" in the reload
      // below.
      EXPECT_TRUE(runner_->WaitRun(id));
    }
  }
  // The state file holds what the answers said.
  rt::Service reloaded;
  // Loaded after the last action and without an explicit save, so it shows that the route wrote
  // the file itself. One paused and one resumed instance stand for the table.
  ASSERT_TRUE(reloaded.LoadMemory(host().statePath()));
  EXPECT_EQ(reloaded.GetInstance(kControlOwner, "wfi_1")->status, "paused");
  EXPECT_EQ(reloaded.GetInstance(kControlOwner, "wfi_9")->status, "queued");
}

// Pausing a paused instance is accepted, while canceling a canceled one is refused by the table
// above. The second half needs a run that is really in progress, which the "wfi_block" prefix
// provides.
TEST_F(ControlRoute, PausingTwiceRecordsTwoEventsAndCancelStopsTheRunningRun) {
  Insert("wfi_p", "running");
  ASSERT_EQ(Control("wfi_p", "pause").status, 200);
  ASSERT_EQ(Control("wfi_p", "pause").status, 200);
  std::vector<rt::Event> events = Events("wfi_p");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "instance.paused");
  // Events are numbered within their instance from 1, so the second pause is 2 although its status
  // is the same as the first one's.
  EXPECT_EQ(events[1].sequence, 2);

  Insert("wfi_block", "running");
  // Started through the host and not through a route action, so the instance has no event before
  // the cancel.
  host().runWorkflowV1Async(kControlOwner, "wfi_block");
  // Without this wait the cancel could arrive before the runner holds the run, and there would be
  // nothing for it to stop.
  ASSERT_TRUE(runner_->WaitRun("wfi_block"));
  // The spaces around the id show that the route trims it before looking up the instance.
  testing::EnvelopeAnswer rs = Control(" wfi_block ", "cancel");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "canceled");
  // The status alone wouldn't prove that the run stopped. This waits until the runner has seen its
  // context end.
  EXPECT_TRUE(runner_->WaitCancelled("wfi_block"));
  EXPECT_EQ(Instance("wfi_block").status, "canceled");
  // The stopped run adds no event of its own; the cancel is the single one.
  ASSERT_EQ(Events("wfi_block").size(), 1u);
  EXPECT_EQ(Events("wfi_block")[0].type, "instance.canceled");
  // Still the one run started above: canceling doesn't ask for another.
  EXPECT_EQ(runner_->RunsOf("wfi_block"), 1u);
}

TEST_F(ControlRoute, TheBodyIsReadLenientlyAndAnUnknownInstanceIsNotFound) {
  Insert("wfi_q", "queued");
  struct Case {
    std::string body;
    int http;
    std::string msg;
  };
  // The body is read up to the end of its first JSON value, so undeclared members and text after
  // the closing brace are accepted. A fault inside that value is not: a comma before the brace, a
  // cut-off object, an array at the top, a number as the id or an empty body all give 400. The
  // last row shows the order of checks: an unknown instance is reported before an unknown action.
  const std::vector<Case> cases = {
      {R"({"instance_id":"wfi_q","action":"pause","undeclared":{"x":[1]}})", 200, "ok"},
      {R"({"instance_id":"wfi_q","action":"pause"} trailing {not json)", 200, "ok"},
      {R"({"instance_id":"wfi_q","action":"pause",})", 400, "invalid_json"},
      {R"({"instance_id":"wfi_q","action":)", 400, "invalid_json"},
      {R"(["wfi_q","pause"])", 400, "invalid_json"},
      {R"({"instance_id":7,"action":"pause"})", 400, "invalid_json"},
      {"", 400, "invalid_json"},
      {R"({"instance_id":"wfi_none","action":"pause"})", 404, "workflow_not_found"},
      {R"({"instance_id":"wfi_none","action":"node_recovery_inspect"})", 404, "workflow_not_found"},
      {R"({"instance_id":"wfi_none","action":"node_reexecution_preflight"})", 404, "workflow_not_found"},
      {R"({"instance_id":"wfi_none","action":"explode"})", 404, "workflow_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::EnvelopeAnswer rs = Call("POST", c.body);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  // One event for each of the two accepted pauses; the refused bodies that name the same instance
  // left nothing behind.
  EXPECT_EQ(Events("wfi_q").size(), 2u);
  EXPECT_EQ(Call("GET", "").status, 405);
}

TEST_F(ControlRoute, APendingReexecutionRefusesEveryActionButTheReexecutionFamilies) {
  // Inserted twice: first to get a complete record, then again under the same id with the prepared
  // re-execution in its control context.
  rt::InstanceRecord r = Insert("wfi_pending", "failed");
  // The phase "committing" is what makes the instance refuse other actions while it is set.
  const std::string intent = R"({"input":{"target":{"workflow_node_id":"s1"}},"phase":"committing"})";
  r.control_context = json::Read(R"({"node_reexecution_prepared":)" + intent + "}")->AsObject();
  ASSERT_TRUE(svc().InsertInstance(r));
  // "explode" is in the list because it gets the pending answer and not the one for an invalid
  // action, so the pending check comes before the action is looked at. Node recovery is held back
  // in the same way.
  for (const char* action : {"pause", "retry", "node_recovery_inspect", "explode"}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control("wfi_pending", action);
    EXPECT_EQ(rs.status, 500);
    EXPECT_EQ(rs.msg(), "node_reexecution_commit_pending");
  }
  // The re-execution families go to their own handler, which answers for itself.
  for (const char* action : {"node_reexecution_preflight", "governance_migration_preflight"}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control("wfi_pending", action);
    // Rules out the two refusals of the control route instead of naming the handler's own answer,
    // so this test doesn't depend on what the re-execution code decides about such a small
    // instance.
    EXPECT_NE(rs.msg(), "node_reexecution_commit_pending");
    EXPECT_NE(rs.msg(), "workflow_control_action_invalid");
    EXPECT_NE(rs.status, 0);
  }
  EXPECT_EQ(Instance("wfi_pending").status, "failed");
  // Covers all the calls above, the two handed on included: none of them recorded an event or
  // changed the status.
  EXPECT_TRUE(Events("wfi_pending").empty());
}

TEST_F(ControlRoute, TheNodeRecoveryFamilyIsHandedOnAsSent) {
  Insert("wfi_nr", "failed");
  SaveRun("wfi_nr", "s1", 1, "failed");
  // The second action exists in no table here. It shows that the prefix alone decides the hand-off
  // and that judging the rest of the name is left to the node recovery handler.
  for (const char* action : {"node_recovery_inspect", "node_recovery_x"}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control("wfi_nr", action);
    // A different message means the route didn't judge the action itself; what the handler answers
    // is left open.
    EXPECT_NE(rs.msg(), "workflow_control_action_invalid");
    EXPECT_NE(rs.status, 0);
  }
  EXPECT_TRUE(Events("wfi_nr").empty());
}

TEST_F(ControlRoute, LocalRetryInvalidatesFromItsNodeAndAsksForARun) {
  struct Case {
    std::string from;
    std::string node;
    Strings invalidated;
  };
  // In both rows s1 succeeded and s2 failed. With an empty start node the retry picks the failed
  // one, s2, and invalidates it alone. With " s1 " the name is trimmed and the retry starts above
  // the failure, so s1 and everything after it are invalidated: s1, s2.
  const std::vector<Case> cases = {
      {"", "s2", {"s2"}},
      {" s1 ", "s1", {"s1", "s2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string id = "wfi_retry" + std::to_string(++n);
    Insert(id, "failed");
    SaveRun(id, "s1", 1, "succeeded");
    SaveRun(id, "s2", 1, "failed");
    // The empty start node is sent as an empty string and not left out, so this also shows that ""
    // means no choice.
    testing::EnvelopeAnswer rs = Control(id, "retry", R"("retry_from_node_id":")" + c.from + "\"");
    ASSERT_EQ(rs.status, 200) << rs.msg();
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
    EXPECT_FALSE(Instance(id).error.has_value());
    std::vector<rt::Event> events = Events(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "instance.retry_requested");
    EXPECT_EQ(events[0].status, "queued");
    EXPECT_EQ(events[0].node_id, c.node);
    json::Array ids;
    for (const auto& s : c.invalidated) ids.emplace_back(s);
    // The whole payload is compared as text, so an extra member or another order of the
    // invalidated nodes fails too.
    EXPECT_EQ(ControlText(json::Value(events[0].payload)),
              ControlText(
                  json::Value(json::Object{{"retry_from_node_id", c.node}, {"invalidated_node_ids", ids}})));
    // The latest record is the invalidation. The earlier attempt with its result is kept as a
    // record of its own.
    for (const auto& node : c.invalidated) EXPECT_EQ(Latest(id, node).status, "invalidated");
    EXPECT_TRUE(runner_->WaitRun(id));
  }
}

TEST_F(ControlRoute, RetryRefusalsChangeNothing) {
  struct Case {
    std::string name;
    // Takes the fixture as a parameter because the table is built apart from the instances; each
    // row creates its own instance under the id given to it.
    std::function<void(ControlRoute&, const std::string&)> setup;
    std::string more;
    int http;
    std::string msg;
  };
  // The first row has s1 failed and asks to start at s2, which would leave the failed node
  // unrepaired above the start. The second has a failed instance but no failed run, so there is no
  // node to pick. The third has a failed node marked as a required quality gate, which must go
  // through the quality repair and not a plain retry; its refusal is a 500 while the others are
  // 400.
  const std::vector<Case> cases = {
      {"anchor downstream of the failed node",
       [](ControlRoute& t, const std::string& id) {
         t.Insert(id, "failed");
         t.SaveRun(id, "s1", 1, "failed");
       },
       R"("retry_from_node_id":"s2")", 400, "workflow_retry_anchor_invalid"},
      {"no failed node",
       [](ControlRoute& t, const std::string& id) {
         t.Insert(id, "failed");
         t.SaveRun(id, "s1", 1, "succeeded");
       },
       "", 400, "workflow_failed_node_not_found"},
      {"a failed quality gate",
       [](ControlRoute& t, const std::string& id) {
         t.Insert(id, "failed", ChainGraph({{"s1", "skill", R"("quality_gate_required":true)"}}));
         t.SaveRun(id, "s1", 1, "failed");
       },
       "", 500, "video_quality_retry_must_use_governed_repair"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wfi_norety" + std::to_string(++n);
    c.setup(*this, id);
    // An invalidation would add a run record, so an unchanged number shows that none was made
    // before the refusal.
    const size_t runs_before = Runs(id).size();
    testing::EnvelopeAnswer rs = Control(id, "retry", c.more);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    EXPECT_EQ(Instance(id).status, "failed");
    EXPECT_EQ(Runs(id).size(), runs_before);
    EXPECT_TRUE(Events(id).empty());
  }
}

TEST_F(ControlRoute, ExternalReconciliationPutsTheOneExternalNodeBackToWaiting) {
  // A plain node followed by one of type harness_task. The second is the external node that the
  // action looks for.
  const workflow::Definition def = ChainGraph({{"s1"}, {"h1", "harness_task"}});
  Insert("wfi_rec", "failed", def);
  SaveRun("wfi_rec", "s1", 1, "succeeded");
  // The dispatch id and the task id mark this failed run as one that did reach the outside. The
  // second instance of the test lacks both and is refused.
  SaveRun("wfi_rec", "h1", 1, "failed", "d1", "task-1");
  testing::EnvelopeAnswer rs = Control("wfi_rec", "reconcile_external");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(Instance("wfi_rec").status, "queued");
  // The node is put back to waiting and not invalidated, so the run that follows takes up the task
  // already dispatched instead of starting the node afresh.
  EXPECT_EQ(Latest("wfi_rec", "h1").status, "waiting");
  std::vector<rt::Event> events = Events("wfi_rec");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.external_reconciliation_requested");
  EXPECT_EQ(events[0].node_id, "h1");
  EXPECT_TRUE(events[0].payload.empty());
  EXPECT_TRUE(runner_->WaitRun("wfi_rec"));

  Insert("wfi_rec2", "failed", def);
  SaveRun("wfi_rec2", "h1", 1, "failed");  // never dispatched: nothing to reconcile
  rs = Control("wfi_rec2", "reconcile_external");
  EXPECT_EQ(rs.status, 400);
  // The instance and its graph are the same as before except for the missing ids, so the refusal
  // comes from the target and not from the status.
  EXPECT_EQ(rs.msg(), "workflow_external_reconciliation_target_invalid");
  EXPECT_EQ(Instance("wfi_rec2").status, "failed");
  EXPECT_TRUE(Events("wfi_rec2").empty());
}

TEST_F(ControlRoute, PackagingRevisionOfAFinishedDigitalHumanVideo) {
  // Three steps in a row, with a step before and a step after video_compose, so the test can see
  // both what is kept and what is invalidated.
  const workflow::Definition def =
      ChainGraph({{"script"}, {"video_compose"}, {"publish"}}, "digital_human_video_distribution");
  Insert("wfi_pack", "succeeded", def);
  for (const char* node : {"script", "video_compose", "publish"}) SaveRun("wfi_pack", node, 1, "succeeded");
  testing::EnvelopeAnswer rs = Control(
      "wfi_pack", "revise_packaging",
      R"("input_patch":{"cover":{"title":"  New  "},"background_music":{"artifact_ref":"m","start_seconds":1}})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_pack");
  EXPECT_EQ(inst.status, "queued");
  // The patch is merged into the input: members it doesn't name, such as the topic, stay. The
  // title sent as "  New  " is stored without its spaces.
  EXPECT_EQ(*inst.input.FindString("topic"), "kettle");
  EXPECT_EQ(ControlStr(inst.input.Find("cover"), "title"), "New");
  // Nodes above the composition keep their results, and the revision starts again at video_compose
  // and goes through publish.
  EXPECT_EQ(Latest("wfi_pack", "script").status, "succeeded");
  EXPECT_EQ(Latest("wfi_pack", "video_compose").status, "invalidated");
  EXPECT_EQ(Latest("wfi_pack", "publish").status, "invalidated");
  std::vector<rt::Event> events = Events("wfi_pack");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.packaging_revision_requested");
  EXPECT_EQ(events[0].node_id, "video_compose");
  // The changed fields are listed in alphabetical order, although the request named the cover
  // first.
  EXPECT_EQ(
      ControlText(json::Value(events[0].payload)),
      ControlJSON(
          R"({"changed_fields":["background_music","cover"],"invalidated_node_ids":["video_compose","publish"]})"));
  EXPECT_TRUE(runner_->WaitRun("wfi_pack"));

  struct Refusal {
    std::string id, workflow_id, patch;
    int http;
    std::string msg;
  };
  // The three checks are separated by changing one thing at a time: a workflow id that has no
  // packaging revision, a field outside the permitted ones, and a patch without any field.
  const std::vector<Refusal> refusals = {
      {"wfi_pack_other", "wf", R"({"cover":{"title":"x"}})", 500,
       "workflow_packaging_revision_not_supported"},
      {"wfi_pack_field", "digital_human_video_distribution", R"({"logo":{}})", 400,
       "workflow_packaging_revision_field_not_allowed"},
      {"wfi_pack_none", "digital_human_video_distribution", R"({})", 400,
       "workflow_packaging_revision_input_required"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.id);
    Insert(c.id, "succeeded", ChainGraph({{"script"}, {"video_compose"}}, c.workflow_id));
    // Gives the node a finished run so that an invalidation made before the refusal would show in
    // the check of its latest status.
    SaveRun(c.id, "video_compose", 1, "succeeded");
    rs = Control(c.id, "revise_packaging", R"("input_patch":)" + c.patch);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    EXPECT_EQ(Instance(c.id).status, "succeeded");
    EXPECT_EQ(Latest(c.id, "video_compose").status, "succeeded");
    EXPECT_TRUE(Events(c.id).empty());
  }
}

TEST_F(ControlRoute, InputInterventionRecordsThePatchAndWaitsForAResume) {
  // Paused is one of the statuses at which an intervention is accepted; the status table shows
  // running and canceled being refused.
  Insert("wfi_int", "paused");
  SaveRun("wfi_int", "s1", 1, "succeeded");
  // s2 never ran: nothing is invalidated.
  testing::EnvelopeAnswer rs = Control("wfi_int", "apply_intervention",
                                       R"("retry_from_node_id":" s2 ","input_patch":{"z":1,"a":"b"})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_int");
  EXPECT_EQ(inst.status, "paused");
  // The patch is kept in a field of its own on the record. The workflow input stays as it was and
  // doesn't get a hidden member for it.
  EXPECT_FALSE(inst.input.Contains("_node_input_interventions"));
  const json::Object* entry = inst.node_input_interventions.FindObject("s2");
  ASSERT_NE(entry, nullptr);
  // The patch is stored under the trimmed node id, and " s2 " in the request becomes "s2".
  EXPECT_EQ(ControlText(*entry->Find("input_patch")), ControlJSON(R"({"z":1,"a":"b"})"));
  EXPECT_EQ(*entry->FindString("actor_id"), "u1");
  // The time comes from the clock, so the test settles for a value that parses.
  EXPECT_TRUE(base::ParseRFC3339(*entry->FindString("recorded_at")).has_value());
  std::vector<rt::Event> events = Events("wfi_int");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.node_input_intervention_applied");
  EXPECT_EQ(events[0].status, "paused");
  EXPECT_EQ(events[0].node_id, "s2");
  // With nothing to invalidate the list is null and not an empty array, and readers of the event
  // must expect both null and a list. The changed fields are sorted, a before z, while the patch
  // sent z first.
  EXPECT_EQ(ControlText(json::Value(events[0].payload)),
            ControlJSON(R"({"changed_fields":["a","z"],"invalidated_node_ids":null,"actor_id":"u1"})"));

  // A second patch of another node keeps the first; a node that ran is invalidated onwards.
  rs = Control("wfi_int", "apply_intervention", R"("retry_from_node_id":"s1","input_patch":{"k":true})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  inst = Instance("wfi_int");
  EXPECT_TRUE(inst.node_input_interventions.Contains("s2"));
  EXPECT_TRUE(inst.node_input_interventions.Contains("s1"));
  EXPECT_EQ(Latest("wfi_int", "s1").status, "invalidated");
  // s2 comes after s1 in the graph but has no run, so the list holds s1 alone: this action names
  // the nodes whose runs it invalidated.
  EXPECT_EQ(ControlText(*Events("wfi_int")[1].payload.Find("invalidated_node_ids")), R"(["s1"])");
  // Neither intervention asked for a run. The instance stays paused until someone resumes it.
  EXPECT_EQ(runner_->RunsOf("wfi_int"), 0u);

  struct Refusal {
    std::string more;
    std::string msg;
  };
  // A node id of spaces, an empty patch and a missing patch all count as missing input. An id that
  // isn't in the graph gets a message of its own.
  const std::vector<Refusal> refusals = {
      {R"("retry_from_node_id":"  ","input_patch":{"a":1})", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"s1","input_patch":{})", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"s1")", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"ghost","input_patch":{"a":1})", "workflow_intervention_node_not_found"},
  };
  // A failed instance is also accepted for an intervention, so these requests get past the status
  // check and are refused for their content.
  Insert("wfi_int_no", "failed");
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.more);
    rs = Control("wfi_int_no", "apply_intervention", c.more);
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  EXPECT_EQ(Instance("wfi_int_no").status, "failed");
  EXPECT_FALSE(Instance("wfi_int_no").input.Contains("_node_input_interventions"));
  EXPECT_TRUE(Instance("wfi_int_no").node_input_interventions.empty());
  EXPECT_TRUE(Events("wfi_int_no").empty());
}

TEST_F(ControlRoute, WaitingDesignRecoveryNeedsAMatchingRequestAlone) {
  Insert("wfi_wd", "waiting_user");
  // Builds the request member as text for a given instance id. The failed run id is empty because
  // the "waiting" part names the run and the interaction to recover instead.
  auto recovery = [](const std::string& instance) {
    return R"("design_recovery":{"prepared_start_ref":{"prepare_id":"prep-1","start_request_id":"start-1"},)"
           R"("workflow_instance_id":")" +
           instance +
           R"(","failed_node_run_id":"","waiting":{"node_run_id":"wfn_1","interaction_id":"wfiq_1",)"
           R"("interaction_revision":1},"expected_closure":{"schema":"tessiva.application_design_closure_ref.v1",)"
           R"("application_id":"app","object_id":"design-1","revision_or_version":"3","lifecycle_state":"published"}})";
  };
  struct Case {
    std::string name, more;
    int http;
    std::string msg;
  };
  // The first four rows are refused for the form of the request with 400. The last two pass that
  // check and reach the comparison with the stored instance, hence 409. An empty input patch
  // counts as none, so that row ends like the plain request.
  const std::vector<Case> cases = {
      {"no recovery request", "", 400, "workflow_waiting_design_recovery_request_invalid"},
      {"another instance's", recovery("wfi_other"), 400, "workflow_waiting_design_recovery_request_invalid"},
      {"with a retry node", recovery("wfi_wd") + R"(,"retry_from_node_id":"s1")", 400,
       "workflow_waiting_design_recovery_request_invalid"},
      {"with an input patch", recovery("wfi_wd") + R"(,"input_patch":{"a":1})", 400,
       "workflow_waiting_design_recovery_request_invalid"},
      // Past the route's own checks the recovery compares the instance: it has no prepared
      // start of its own.
      {"with an empty input patch", recovery("wfi_wd") + R"(,"input_patch":{})", 409,
       "workflow_design_recovery_scope_mismatch"},
      {"alone", recovery("wfi_wd"), 409, "workflow_design_recovery_scope_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvelopeAnswer rs = Control("wfi_wd", "recover_waiting_design", c.more);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  // All six requests went to the same instance, so this also shows that none of them changed what
  // the next one met.
  EXPECT_EQ(Instance("wfi_wd").status, "waiting_user");
  EXPECT_TRUE(Events("wfi_wd").empty());
}

TEST_F(ControlRoute, AnActionWhoseStateFileWriteFailsLeavesTheInstanceAsItWas) {
  // Two actions of different kinds are tried: a retry, which invalidates runs and changes the
  // status, and a resume, which changes just the status.
  Insert("wfi_disk", "failed");
  SaveRun("wfi_disk", "s1", 1, "succeeded");
  SaveRun("wfi_disk", "s2", 1, "failed");
  Insert("wfi_disk_paused", "paused");
  // Takes a snapshot as plain values, so it doesn't follow later changes in the engine.
  auto state = [&](const std::string& id) {
    rt::InstanceRecord inst = Instance(id);
    return ControlState{inst.status, ControlText(json::Value(inst.input)), Runs(id).size(),
                        Events(id).size()};
  };
  const ControlState failed_before = state("wfi_disk");
  const ControlState paused_before = state("wfi_disk_paused");
  // Placed after the setup and the snapshots, so the write that fails is the one made for the
  // action.
  BlockStateFile();
  for (const auto& [id, action] : std::vector<std::pair<std::string, std::string>>{
           {"wfi_disk", "retry"}, {"wfi_disk_paused", "resume"}}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control(id, action);
    EXPECT_EQ(rs.status, 500);
    // Only that it isn't "ok" is required, since the text of a file error can depend on the
    // platform.
    EXPECT_NE(rs.msg(), "ok");
    EXPECT_FALSE(rs.body.Contains("data"));
  }
  // The instance had two runs before. A retry that was not undone would leave a third, the
  // invalidated record of s2, and an event.
  EXPECT_EQ(state("wfi_disk"), failed_before);
  EXPECT_EQ(Latest("wfi_disk", "s2").status, "failed");
  EXPECT_EQ(state("wfi_disk_paused"), paused_before);
  EXPECT_EQ(runner_->RunsOf("wfi_disk"), 0u);

  // Once the disk takes it, the same retry goes through with the next attempt.
  UnblockStateFile();
  testing::EnvelopeAnswer rs = Control("wfi_disk", "retry");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  // The invalidation takes the attempt after the failed one, 1 + 1 = 2. Had the refused retry left
  // its record behind, this would be 3.
  EXPECT_EQ(Latest("wfi_disk", "s2").attempt, 2);
  ASSERT_EQ(Events("wfi_disk").size(), 1u);
  // The event of the undone retry didn't use up a number either, so the first one kept is 1.
  EXPECT_EQ(Events("wfi_disk")[0].sequence, 1);
  EXPECT_TRUE(runner_->WaitRun("wfi_disk"));
}

// A finished production whose manifest sections belong to story, look and cut; the
// change of "story_and_shots.shots.2" is anchored at cut.
workflow::Definition ControlChangeDefinition() {
  // A chain of s, story, look, cut and e. A change of a shot matches both anchor keys,
  // "story_and_shots.*" for story and the more exact "story_and_shots.shots" for cut, and the
  // exact one wins. The anchors and the section names are written once as a list and once as a
  // single string, so both forms are read.
  auto d = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf",)"
      R"("name":"W","scope":"personal","revision":1,"version":1,"status":"published","entry_node_id":"s","nodes":[)"
      R"({"id":"s","type":"start","name":"S"},)"
      R"({"id":"story","type":"capability","name":"St","config":{"capability_ref":"video.story","manifest_sections":["story_and_shots"]}},)"
      R"({"id":"look","type":"capability","name":"L","config":{"capability_ref":"video.look","manifest_sections":"visual_language"}},)"
      R"({"id":"cut","type":"capability","name":"C","config":{"capability_ref":"video.cut"}},)"
      R"({"id":"e","type":"end","name":"E"}],"edges":[)"
      R"({"id":"e1","source":"s","target":"story"},{"id":"e2","source":"story","target":"look"},)"
      R"({"id":"e3","source":"look","target":"cut"},{"id":"e4","source":"cut","target":"e"}],)"
      R"("metadata":{"manifest_change_anchors":{"story_and_shots.*":["story"],"story_and_shots.shots":"cut"}}})");
  EXPECT_TRUE(d) << (d ? "" : d.error().text());
  return d ? *d : workflow::Definition{};
}

class ControlChange : public ControlRoute {
 protected:
  explicit ControlChange(const base::testkit::FakeCloud* cloud = nullptr) : ControlRoute(cloud) {}

  // The second argument lists the nodes that have a finished run. Leaving out cut, the anchor of
  // the change, is how a test makes the invalidation fail.
  void InsertProduction(const std::string& id, const Strings& ran) {
    rt::InstanceRecord r = Insert(id, "succeeded", ControlChangeDefinition());
    r.production_context = workflow::testing::V1Context();
    // The leftover "_quality_repair" member is there so that the tests can see an applied change
    // remove it, and an undone change put it back.
    r.input = json::Object{{"topic", "kettle"}, {"_quality_repair", json::Object{{"plan", "p"}}}};
    // Replaces the record stored by Insert a few lines above, now with its production context and
    // the fuller input.
    auto st = svc().InsertInstance(r);
    ASSERT_TRUE(st) << st.error().text();
    for (const auto& node : ran) SaveRun(id, node, 1, "succeeded");
  }
  std::string ChangeBody() {
    // The wildcard names story as the affected node, while the change itself touches a shot and is
    // anchored at cut. The two are meant to differ, so the event can be checked for keeping the
    // proposal and the decision apart.
    const workflow::VideoChangeRequest c = testing::ShorterShotChange({"story_and_shots.*"});
    workflow::ProductionRunContext next = testing::ShorterShotNextContext();
    // The context was altered, so it has to be sealed again before its content hash is read below.
    // The hash is kept in next_hash_ for the test to compare with the recorded evidence.
    workflow::testing::Reseal(next);
    next.binding.manifest_revision = 2;
    next_hash_ = next.manifest.content_hash;
    return R"("change_request":)" + *json::Encode(c) + R"(,"production_context":)" + *json::Encode(next) +
           R"(,"change_record_revision":4)";
  }
  // Filled by ChangeBody, so it is empty until that has been called.
  std::string next_hash_;
};

TEST_F(ControlChange, AnAppliedChangeAdvancesTheManifestAndIsRecordedWithItsEvidence) {
  InsertProduction("wfi_change", {"story", "look", "cut"});
  testing::EnvelopeAnswer rs = Control("wfi_change", "apply_change_request", ChangeBody());
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_change");
  EXPECT_EQ(inst.status, "queued");
  // The stored context moved from revision 1 to the revision 2 sent with the request.
  EXPECT_EQ(inst.production_context->manifest.revision, 2);
  EXPECT_FALSE(inst.input.Contains("_quality_repair"));
  EXPECT_EQ(*inst.input.FindString("topic"), "kettle");
  // cut is the anchor and the last node with a run, so it is the one invalidated; story, although
  // proposed as affected, keeps its result.
  EXPECT_EQ(Latest("wfi_change", "cut").status, "invalidated");
  EXPECT_EQ(Latest("wfi_change", "story").status, "succeeded");
  std::vector<rt::Event> events = Events("wfi_change");
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.change_request_applied");
  EXPECT_EQ(events[0].status, "queued");
  const json::Object& p = events[0].payload;
  EXPECT_EQ(*p.FindString("change_request_id"), "change-1");
  EXPECT_EQ(ControlText(*p.Find("base_manifest_revision")), "1");
  EXPECT_EQ(ControlText(*p.Find("manifest_revision")), "2");
  // Both lists name cut, whereas the proposal two lines further down still says story. The event
  // records what was asked for next to what was done.
  EXPECT_EQ(ControlText(*p.Find("authoritative_anchor_node_ids")), R"(["cut"])");
  EXPECT_EQ(ControlText(*p.Find("invalidated_node_ids")), R"(["cut"])");
  EXPECT_EQ(ControlText(*p.Find("proposed_affected_node_ids")), R"(["story"])");
  EXPECT_EQ(ControlText(*p.Find("candidate_invalidations")), R"(["cut"])");
  // Echoes the number in the request, which is independent of the manifest revisions.
  EXPECT_EQ(ControlText(*p.Find("change_record_revision")), "4");
  const json::Object* evidence = p.FindObject("application_evidence");
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(evidence->FindBool("applied"), true);
  EXPECT_EQ(*evidence->FindString("core_instance_code"), "desk");
  EXPECT_EQ(*evidence->FindString("workflow_instance_id"), "wfi_change");
  EXPECT_EQ(*evidence->FindString("workflow_id"), "wf");
  // The evidence ties the change to both manifests by hash: the one it was based on and, below,
  // the one that was sent.
  EXPECT_EQ(*evidence->FindString("base_manifest_content_hash"),
            workflow::testing::V1Context().manifest.content_hash);
  EXPECT_EQ(*evidence->FindString("applied_manifest_content_hash"), next_hash_);
  // Without a cloud the projection is recorded as pending, to be sent again at start-up.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "instance.change_request_projection_pending");
  EXPECT_TRUE(runner_->WaitRun("wfi_change"));
}

TEST_F(ControlChange, AChangeFailingAfterTheManifestAdvancedPutsEverythingBack) {
  // cut never ran: the invalidation fails after the context has advanced.
  InsertProduction("wfi_change_half", {"story", "look"});
  // Read through the engine and not taken from the insertion, so it is compared with a record
  // obtained in the same way.
  const rt::InstanceRecord before = Instance("wfi_change_half");
  testing::EnvelopeAnswer rs = Control("wfi_change_half", "apply_change_request", ChangeBody());
  EXPECT_EQ(rs.status, 500);
  // The message shows how far the change got: the request was accepted, and the anchor turned out
  // to have no run to invalidate.
  EXPECT_EQ(rs.msg(), "workflow_revision_anchor_has_no_runs");
  rt::InstanceRecord after = Instance("wfi_change_half");
  EXPECT_EQ(after.status, "succeeded");
  EXPECT_EQ(after.production_context->manifest.revision, 1);
  // The text of the whole input is compared, so the "_quality_repair" member that an applied
  // change removes must be back as well.
  EXPECT_EQ(ControlText(json::Value(after.input)), ControlText(json::Value(before.input)));
  EXPECT_TRUE(Events("wfi_change_half").empty());
  // The two records are the finished runs of story and look; no invalidated one was added.
  EXPECT_EQ(Runs("wfi_change_half").size(), 2u);
  // The same change succeeds once cut has run: nothing of the failed one is in the way.
  SaveRun("wfi_change_half", "cut", 1, "succeeded");
  // The base revision in this body is still 1, so it would be out of step if the first try had
  // left revision 2 behind.
  rs = Control("wfi_change_half", "apply_change_request", ChangeBody());
  EXPECT_EQ(rs.status, 200) << rs.msg();
}

// An approval evidence record as the desktop sends it.
std::string ControlApproval(const std::string& actor, bool approved = true,
                            const std::string& ref = "confirm.1") {
  // The actor goes in as given, spaces included, which lets a test send " u1 " and see whether it
  // is trimmed. The time is fixed.
  return R"({"approved":)" + std::string(approved ? "true" : "false") + R"(,"actor_id":")" + actor +
         R"(","approved_at":"2026-12-01T00:00:00Z","confirmation_ref":")" + ref + R"("})";
}

// A repairable issue whose policy asks a person to confirm the repair.
workflow::VideoQualityIssue ControlIssue() {
  // Used both for the saved gate run and for the request, so the hash that is sent is the hash of
  // the stored issue.
  return testing::QualityRepairIssue("quality.issue.1", {"brand_risk"});
}

class ControlQualityRepair : public ControlRoute {
 protected:
  void InsertFailedGate(const std::string& id) {
    // The same risk is given to the instance and to the issue, so the repair is one that needs a
    // person's confirmation.
    testing::InsertQualityRepairInstance(
        svc(), testing::QualityRepairFailedInstance(kControlOwner, id, rt::testing::T0(), {"brand_risk"}));
    testing::SaveQualityRepairGateRun(svc(), kControlOwner, id, 1, "d.1", {ControlIssue()});
  }
  std::string RepairBody(const std::string& confirmation) {
    std::string body = R"("quality_issue_hash":")" + ControlIssue().content_hash +
                       R"(","repair_capabilities":["video.generate"],"repair_change_actions":["regenerate"])";
    // An empty argument leaves the member out of the body, which is the case of no confirmation at
    // all.
    if (!confirmation.empty()) body += R"(,"repair_confirmation":)" + confirmation;
    return body;
  }
};

TEST_F(ControlQualityRepair, AConfirmedRepairMustBeTheBoundUsersOwnApproval) {
  // One condition is broken at a time: no approval, another actor, not approved, a reference of
  // spaces, no time. All five get the same answer, so the request doesn't learn which condition
  // failed.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"none", ""},
      {"another user's", ControlApproval("reviewer")},
      {"not approved", ControlApproval("u1", false)},
      {"no reference", ControlApproval("u1", true, " ")},
      {"no time", R"({"approved":true,"actor_id":"u1","confirmation_ref":"c"})"},
  };
  // One instance serves all the refusals and the final success, which works because each refusal
  // has to leave it failed and without a new run.
  InsertFailedGate("wfi_qr");
  const size_t runs_before = Runs("wfi_qr").size();
  for (const auto& [name, confirmation] : refused) {
    SCOPED_TRACE(name);
    testing::EnvelopeAnswer rs = Control("wfi_qr", "apply_quality_repair", RepairBody(confirmation));
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.msg(), "video_quality_repair_confirmation_required");
    EXPECT_EQ(Instance("wfi_qr").status, "failed");
    EXPECT_EQ(Runs("wfi_qr").size(), runs_before);
    EXPECT_FALSE(Instance("wfi_qr").input.Contains("_quality_repair"));
  }
  // The actor is compared after trimming, so " u1 " is accepted as the owner.
  testing::EnvelopeAnswer rs = Control("wfi_qr", "apply_quality_repair", RepairBody(ControlApproval(" u1 ")));
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(Instance("wfi_qr").status, "queued");
  std::vector<rt::Event> events = Events("wfi_qr");
  ASSERT_FALSE(events.empty());
  // Looks at the last event because the repair may record others before it.
  EXPECT_EQ(events.back().type, "quality.repair_applied");
  // Tells a repair requested through the action from one started by a confirmation, which is
  // recorded as "automatic" in the next tests.
  EXPECT_EQ(*events.back().payload.FindString("trigger"), "manual");
  EXPECT_TRUE(runner_->WaitRun("wfi_qr"));
}

// A gate of a failed video instance waiting for a person, settled through the route.
class ControlQualityReview : public ControlRoute {
 protected:
  // gate "gate.a" (hard: only confirmable) or "gate.s" (soft: acceptable).
  testing::UndecidedQualityGateInstance InsertUndecided(const std::string& id, const std::string& gate,
                                                        const std::string& outcome) {
    // The gate is given two findings, logo_missing and logo_blurred, and a confirmation may name
    // one of them. The returned value keeps the gate's output, so a test can save the same
    // undecided result again for a later attempt.
    auto undecided = testing::UndecidedQualityGate(
        kControlOwner, id, workflow::qfix::CompileRequest(gate, outcome, {"logo_missing", "logo_blurred"}));
    testing::InsertUndecidedQualityGate(svc(), undecided);
    return undecided;
  }
  testing::EnvelopeAnswer Confirm(const std::string& id) {
    // Confirms one of the two findings. The actor has spaces around it on purpose, so the tests
    // can tell where the name is kept as sent.
    return Control(id, "confirm_quality_findings",
                   R"("confirmed_finding_codes":["logo_missing"],"repair_confirmation":)" +
                       ControlApproval(" u1 ", true, "confirm.9"));
  }
  rt::NodeRun RunOf(const std::string& id, const std::string& node, int64_t attempt) {
    // Searches for one particular attempt. After a repair the latest record of the gate is the
    // invalidated one, so the settled run has to be asked for by its number.
    for (const auto& run : Runs(id)) {
      if (run.node_id == node && run.attempt == attempt) return run;
    }
    ADD_FAILURE() << "no run of " << node << " at attempt " << attempt;
    return {};
  }
  std::vector<std::string> EventTypes(const std::vector<rt::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
};

TEST_F(ControlQualityReview, ConfirmedFindingsAreRepairedAndRunUntilTheRepairEscalates) {
  const auto undecided = InsertUndecided("wfi_confirm", "gate.a", "error");
  // Zero means not known yet. The limit is read from the first repair event, so the test follows
  // the configured number of attempts instead of repeating it.
  int64_t limit = 0;
  // Each round the gate waits for a person again and the same finding is confirmed; the
  // automatic repair queues the instance until its attempts are used up.
  for (int64_t round = 1; limit == 0 || round <= limit + 1; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Ends the test if the repairs go on without escalating, since the loop has no other bound in
    // that case.
    ASSERT_LE(round, 10);
    // Each round uses up two attempts of the gate: the undecided run and the record that
    // invalidates it. Round 1 settles attempt 2, the invalidation takes the next, and round 2
    // saves its run as attempt 4.
    const int64_t gate_attempt = 2 * round;
    if (round > 1) {
      // The run asked for in the round before must be over before the gate is changed by hand and
      // the runs are counted.
      ASSERT_TRUE(WaitIdle());
      testing::SaveUndecidedQualityGateRun(svc(), undecided, "gate", undecided.output, gate_attempt);
      // The repair left the instance queued and the runner doesn't execute it, so the test sets it
      // back to failed, the status the confirmation requires.
      ASSERT_TRUE(svc().UpdateInstance(kControlOwner, "wfi_confirm", "failed", std::nullopt, std::nullopt));
    }
    const size_t events_before = Events("wfi_confirm").size();
    const size_t runs_before = runner_->RunsOf("wfi_confirm");
    testing::EnvelopeAnswer rs = Confirm("wfi_confirm");
    ASSERT_EQ(rs.status, 200) << rs.msg();
    EXPECT_EQ(rs.code(), 0);

    // The settled run keeps its status and attempt; only its output changed.
    const rt::NodeRun settled = RunOf("wfi_confirm", "gate", gate_attempt);
    // Confirming doesn't make the gate pass. The run is still failed, but its output now says that
    // the finding can be repaired.
    EXPECT_EQ(settled.status, "failed");
    EXPECT_EQ(*settled.output.FindString("quality_disposition"), "repairable");
    const std::vector<rt::Event> all = Events("wfi_confirm");
    // Events pile up over the rounds, so the ones from before this confirmation are cut off.
    const std::vector<rt::Event> events(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].type, "quality.findings_human_confirmed");
    EXPECT_EQ(events[0].node_id, "gate");
    // The event keeps the actor as it was sent, with the spaces, although the check of the
    // approval ignores them.
    EXPECT_EQ(*events[0].payload.FindString("actor_id"), " u1 ");
    EXPECT_EQ(*events[0].payload.FindString("confirmation_ref"), "confirm.9");

    const bool escalated = limit != 0 && round == limit + 1;
    if (!escalated) {
      EXPECT_EQ(EventTypes(events), (Strings{"quality.findings_human_confirmed",
                                             "quality.repair_issue_selected", "quality.repair_applied"}));
      EXPECT_EQ(*events.back().payload.FindString("trigger"), "automatic");
      // The repair attempts count the rounds, not the attempts of the gate: in round 2 this is 2
      // while the gate is at attempt 4.
      EXPECT_EQ(events.back().payload.FindNumber("attempt")->AsInt64(), round);
      // Falls back to 0 if the number can't be read, and the loop then goes on to the bound of ten
      // rounds and fails there.
      if (limit == 0) limit = events.back().payload.FindNumber("attempt_limit")->AsInt64().value_or(0);
      EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
      EXPECT_EQ(Latest("wfi_confirm", "gate").status, "invalidated");
      EXPECT_TRUE(runner_->WaitRun("wfi_confirm"));
      continue;
    }
    // The repair is escalated to a person: the instance stays failed and is not run.
    EXPECT_EQ(EventTypes(events), (Strings{"quality.findings_human_confirmed",
                                           "quality.repair_issue_selected", "quality.repair_escalated"}));
    // The request still answers 200, since the confirmation itself was accepted; the status in the
    // data tells that no repair was queued.
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "failed");
    EXPECT_EQ(Instance("wfi_confirm").status, "failed");
    EXPECT_TRUE(WaitIdle());
    // Compared with the number taken at the start of the round, as earlier rounds have run the
    // same instance.
    EXPECT_EQ(runner_->RunsOf("wfi_confirm"), runs_before);
    // The confirmation is in the state file all the same.
    auto reloaded = Reloaded();
    EXPECT_EQ(*LatestIn(*reloaded, "wfi_confirm", "gate").output.FindString("quality_disposition"),
              "repairable");
    EXPECT_EQ(reloaded->GetInstance(kControlOwner, "wfi_confirm")->status, "failed");
    // The file holds the events of all rounds, the escalation included, not just those of the last
    // repaired one.
    EXPECT_EQ(reloaded->Events(kControlOwner, "wfi_confirm", 0, 500)->size(), all.size());
  }
  // The loop could otherwise reach its end without a repair having been applied at all.
  EXPECT_GE(limit, 1);
}

TEST_F(ControlQualityReview, AConfirmationWhoseRepairFailsIsPutBack) {
  auto undecided = testing::UndecidedQualityGate(
      kControlOwner, "wfi_confirm_half",
      workflow::qfix::CompileRequest("gate.a", "error", {"logo_missing", "logo_blurred"}));
  // The instance names another definition digest: the repair plan cannot be compiled, after
  // the confirmation has been saved.
  undecided.record.definition_digest = "sha256:" + std::string(64, '0');
  testing::InsertUndecidedQualityGate(svc(), undecided);
  // Puts the starting state into the file, so the state file pass below has a saved instance to
  // compare with.
  ASSERT_TRUE(host().persistWorkflowV1());
  const rt::NodeRun before = Latest("wfi_confirm_half", "gate");

  testing::EnvelopeAnswer rs = Confirm("wfi_confirm_half");
  EXPECT_EQ(rs.status, 409);
  EXPECT_EQ(rs.msg(), "video_repair_plan_workflow_hash_mismatch");
  EXPECT_FALSE(rs.body.Contains("data"));
  // The confirmation was saved before the plan failed, so memory and file both have to be put
  // back. Looking at one of them could miss a state restored in memory and still confirmed on
  // disk.
  InMemoryAndStateFile([&](rt::Service& engine) {
    const rt::NodeRun gate = LatestIn(engine, "wfi_confirm_half", "gate");
    // The complete output is compared, so no trace of the confirmation may remain in it, not just
    // the disposition.
    EXPECT_EQ(gate.output, before.output);
    EXPECT_EQ(gate.status, "failed");
    EXPECT_EQ(engine.GetInstance(kControlOwner, "wfi_confirm_half")->status, "failed");
    EXPECT_TRUE(engine.Events(kControlOwner, "wfi_confirm_half", 0, 500)->empty());
  });
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(runner_->RunsOf("wfi_confirm_half"), 0u);
}

TEST_F(ControlQualityReview, AnAcceptedObservationSucceedsTheGateAndRunsTheInstance) {
  // Uses the soft gate with an outcome that nobody decided, which a person may accept. No repair
  // follows, so the instance can go on at once.
  InsertUndecided("wfi_accept", "gate.s", "unknown");
  testing::EnvelopeAnswer rs =
      Control("wfi_accept", "accept_quality_observation",
              R"("quality_node_id":"gate","quality_acceptance":)" + ControlApproval("u1", true, "accept.3"));
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
  EXPECT_TRUE(runner_->WaitRun("wfi_accept"));
  InMemoryAndStateFile([&](rt::Service& engine) {
    const rt::NodeRun gate = LatestIn(engine, "wfi_accept", "gate");
    // Acceptance settles the existing run: it stays attempt 2 and becomes succeeded with its error
    // removed, instead of getting a new attempt.
    EXPECT_EQ(gate.attempt, 2);
    EXPECT_EQ(gate.status, "succeeded");
    EXPECT_FALSE(gate.error);
    EXPECT_EQ(*gate.output.FindString("quality_disposition"), "accepted_by_human");
    const json::Object* acceptance = gate.output.FindObject("human_acceptance");
    ASSERT_NE(acceptance, nullptr);
    EXPECT_EQ(engine.GetInstance(kControlOwner, "wfi_accept")->status, "queued");
    auto events = *engine.Events(kControlOwner, "wfi_accept", 0, 500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "quality.observation_human_accepted");
    // The event carries the outcome of the decision and not the status of the instance, which is
    // "queued" by then.
    EXPECT_EQ(events[0].status, "accepted");
    EXPECT_EQ(events[0].node_id, "gate");
    // The hash links the event to the exact acceptance stored in the gate's output.
    EXPECT_EQ(*events[0].payload.FindString("acceptance_hash"), *acceptance->FindString("content_hash"));
    EXPECT_EQ(*events[0].payload.FindString("actor_id"), "u1");
    EXPECT_EQ(*events[0].payload.FindString("confirmation_ref"), "accept.3");
  });
}

// Holds the fake cloud's answers until Open, or for at most 10 seconds: a slow cloud whose
// delay the test ends, so no verdict rests on how long anything takes.
class ControlCloudGate {
 public:
  // Has to come before the requests that are to be held. Open leaves the gate open, so each round
  // that wants to hold the cloud closes it again.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // answer, its headers sent at once and its body once the gate opens. Built under the
  // fake's lock, so it only arranges the wait.
  base::testkit::Answer Held(base::testkit::Answer answer) {
    // Takes the body out of the answer, so that it is sent by the stream below. The length is
    // known already and goes into the headers, which are sent before the gate opens.
    std::string body = std::exchange(answer.body, {});
    answer.headers.Set("Content-Length", std::to_string(body.size()));
    // The body is copied into the callback because this function has returned by the time it is
    // used. The gate is held by pointer and must therefore outlive the fake cloud.
    answer.stream = [this, body](base::http::ResponseStream& out, const base::Context& ctx) {
      {
        // Wakes the wait when the request ends first. It takes the mutex before notifying, so the
        // signal can't fall between the test of the condition and the start of the wait. It is
        // declared before the lock, so the lock is released before it is destroyed.
        auto wake = ctx.OnDone([this] {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        // If the gate isn't opened within the limit, the answer is sent anyway, so a test that
        // stops early doesn't leave the fake waiting.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ || ctx.Done(); });
      }
      (void)out.Write(body);
    };
    return answer;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so an answer passed through Held isn't delayed unless a test has closed the gate.
  bool open_ = true;
};

// A failed instance of a prepared video start (start > a > render > end), retried against the
// fake cloud's design recovery.
struct ControlCloudHolder {
  ControlCloudGate gate_;  // outlives the fake's answers
  base::testkit::FakeCloud cloud_;
};
// The order of the bases matters. The holder comes first, so the cloud exists when the route's
// constructor asks for its address, and the server is gone before the cloud is destroyed.
class ControlDesignRetry : public ControlCloudHolder, public ControlRoute {
 protected:
  ControlDesignRetry() : ControlRoute(&cloud_) {}

  static application::ApplicationDesignClosureRef Closure(const std::string& revision) {
    // Only the revision varies, so comparing with "r1" or "r2" tells whether the recovered closure
    // has been taken over.
    return {.schema = "tessiva.application_design_closure_ref.v1",
            .application_id = "app.video",
            .object_id = "closure-1",
            .revision_or_version = revision,
            .lifecycle_state = "published"};
  }
  // render failed with failure_code after start and a succeeded; the closure is at revision r1.
  void InsertPrepared(const std::string& id, const std::string& failure_code) {
    rt::InstanceRecord r = testing::BoundedVideoInstance(
        id, "failed",
        testing::RecoveryGraph("wf-video", "G", {"a", "render"},
                               {{"start", "a"}, {"a", "render"}, {"render", "end"}}));
    // Confirms the starting point. If the shared fixture began at another revision, the later
    // checks for an unchanged closure would mean nothing.
    ASSERT_EQ(*r.application_design_closure_ref, Closure("r1"));
    auto st = svc().InsertInstance(r);
    ASSERT_TRUE(st) << st.error().text();
    SaveRun(id, "start", 1, "succeeded");
    SaveRun(id, "a", 1, "succeeded");
    // Built by hand because SaveRun sets the code to "boom", and here the failure code decides
    // between the plain retry and the recovery.
    rt::NodeRun failed{.instance_id = id, .node_id = "render", .attempt = 1, .status = "failed"};
    failed.error = rt::ExecutionError{.code = failure_code};
    ASSERT_TRUE(svc().SaveNodeRun(kControlOwner, failed));
  }
  // The cloud's receipt: the request it received and the closure at revision r2, in an
  // envelope that edit may change first.
  void AnswerRecovery(std::function<void(json::Object&)> edit = {}, bool held = false) {
    // The arguments are copied into the matcher, which the fake calls later, after this function
    // has returned.
    cloud_.OnMatch(
        [this, edit, held](const base::testkit::LoggedRequest& rq) -> std::optional<base::testkit::Answer> {
          // An empty result leaves requests for other paths to the rest of the fake.
          if (rq.path != kControlRecoveryPath) return std::nullopt;
          // The receipt repeats the request just received, since the recovery compares it with
          // what it sent. An edit is applied to the finished envelope, so a test can break one
          // member and leave the rest valid.
          json::Object envelope{{"code", int64_t{0}},
                                {"msg", ""},
                                {"data", json::Object{{"recovery_id", "rec-1"},
                                                      {"request", testing::ObjectOf(rq.body)},
                                                      {"closure", *json::ToValue(Closure("r2"))}}}};
          if (edit) edit(envelope);
          auto answer = base::testkit::Answer::Json(200, ControlText(json::Value(std::move(envelope))));
          return held ? gate_.Held(std::move(answer)) : answer;
        });
  }
  // Sends the same control body `parallel` times at once. With the cloud's answer held, it
  // is released once every request could have reached the cloud (all of them there, or
  // 0.8 seconds gone).
  std::vector<testing::EnvelopeAnswer> ControlInParallel(int parallel, bool held, const std::string& instance,
                                                         const std::string& action,
                                                         const std::string& more = "") {
    // Sized before the threads start. Each thread writes to its own element and the vector doesn't
    // grow, so no lock is needed.
    std::vector<testing::EnvelopeAnswer> answers(static_cast<size_t>(parallel));
    std::vector<std::thread> callers;
    for (size_t i = 0; i < answers.size(); ++i) {
      // The index is captured by value; by reference, the threads would read it while the loop
      // changes it.
      callers.emplace_back([&, i] { answers[i] = Control(instance, action, more); });
    }
    // The result of the wait is ignored on purpose. Requests may be put in order before they reach
    // the cloud, so fewer than all of them can be there when the time is up, and the gate opens in
    // both cases.
    if (held) {
      (void)cloud_.WaitForRequests("POST", kControlRecoveryPath, answers.size(),
                                   std::chrono::milliseconds(800));
      gate_.Open();
    }
    // The threads refer to local variables here, so all of them must be finished before the
    // answers are returned.
    for (auto& caller : callers) caller.join();
    return answers;
  }
  size_t RecoveryCalls() { return cloud_.Requests("POST", kControlRecoveryPath).size(); }

  static constexpr std::string_view kControlRecoveryPath = "/api/v1/core/workflow-instances/design-recovery";
};

TEST_F(ControlDesignRetry, ARetryAfterTheCloudTookTheNodeRecoversTheDesign) {
  AnswerRecovery();
  InsertPrepared("wfi_design", "boom");
  // Read before the retry, because afterwards the latest run of render is the invalidated one with
  // another id.
  const std::string failed_run = Latest("wfi_design", "render").node_run_id;
  testing::EnvelopeAnswer rs = Control("wfi_design", "retry");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
  EXPECT_TRUE(runner_->WaitRun("wfi_design"));
  auto calls = cloud_.Requests("POST", kControlRecoveryPath);
  ASSERT_EQ(calls.size(), 1u);
  // The token set in the fixture's configuration is sent as a bearer token.
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(testing::StringMember(testing::ObjectOf(calls[0].body), "failed_node_run_id"), failed_run);

  InMemoryAndStateFile([&](rt::Service& engine) {
    auto inst = engine.GetInstance(kControlOwner, "wfi_design");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->status, "queued");
    EXPECT_FALSE(inst->error);
    EXPECT_EQ(inst->design_recovery_id, "rec-1");
    EXPECT_EQ(*inst->application_design_closure_ref, Closure("r2"));
    EXPECT_EQ(LatestIn(engine, "wfi_design", "render").status, "invalidated");
    EXPECT_EQ(LatestIn(engine, "wfi_design", "a").status, "succeeded");
    // The recovery's own event only: the route appends no retry event of its own.
    auto events = *engine.Events(kControlOwner, "wfi_design", 0, 500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "instance.design_recovered");
    EXPECT_EQ(events[0].node_id, "render");
    // Here the list includes "end", which has no run. It names the nodes from the failed one
    // onwards and not the run records that changed.
    EXPECT_EQ(ControlText(*events[0].payload.Find("invalidated_node_ids")), R"(["render","end"])");
  });
}

TEST_F(ControlDesignRetry, WhichRetryAPreparedStartTakesAndTheRecoveryRefusals) {
  struct Case {
    std::string name, failure_code;
    std::function<void(json::Object&)> edit;  // of the cloud's answer
    int http;
    std::string msg;
    size_t cloud_calls;
    std::string event;  // "" when refused
  };
  // The first row's code belongs to a failure before anything was sent, so there is no design to
  // recover and the cloud isn't asked. In the other two the cloud is asked once and the answer
  // can't be used: a receipt for another run gives 409, and a refusal inside an HTTP 200 envelope
  // gives 500 with the cloud's own message.
  const std::vector<Case> cases = {
      {"failed before the cloud transport: the plain retry",
       "application_authorization_epoch_mismatch",
       {},
       200,
       "ok",
       0,
       "instance.retry_requested"},
      {"the cloud echoes another failed run", "boom",
       [](json::Object& env) {
         env.Find("data")->AsObject().Find("request")->AsObject().Set("failed_node_run_id", "wfn_other");
       },
       409, "workflow_design_recovery_response_mismatch", 1, ""},
      {"the cloud refuses", "boom",
       [](json::Object& env) {
         env.Set("code", int64_t{1});
         env.Set("msg", "design_recovery_denied");
       },
       500, "design_recovery_denied", 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wfi_design" + std::to_string(++n);
    // Clears the earlier matcher and the logged requests, so the number of calls checked below
    // belongs to this row.
    cloud_.Reset();
    AnswerRecovery(c.edit);
    InsertPrepared(id, c.failure_code);
    testing::EnvelopeAnswer rs = Control(id, "retry");
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    EXPECT_EQ(RecoveryCalls(), c.cloud_calls);
    const std::vector<rt::Event> events = Events(id);
    const rt::InstanceRecord inst = Instance(id);
    // Holds for all three rows. The plain retry queues the instance but, like the refusals, leaves
    // it without a recovery id and at closure r1.
    EXPECT_EQ(inst.design_recovery_id, "");
    EXPECT_EQ(*inst.application_design_closure_ref, Closure("r1"));
    if (!c.event.empty()) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, c.event);
      EXPECT_EQ(inst.status, "queued");
      EXPECT_TRUE(runner_->WaitRun(id));
      continue;
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(inst.status, "failed");
    EXPECT_EQ(Latest(id, "render").status, "failed");
    // The absence of a run can be judged once the host is idle; before that it could still be on
    // its way.
    EXPECT_TRUE(WaitIdle());
    EXPECT_EQ(runner_->RunsOf(id), 0u);
  }
}

// Parallel retries of one failed instance, the cloud's answer held until each could reach it
// and answered at once: one retry commits the recovery and answers the queued instance, every
// other one answers 409 "workflow_instance_not_failed", and memory and the state file hold
// the one recovery.
TEST_F(ControlDesignRetry, ParallelRetriesCommitOneRecoveryInMemoryAndFile) {
  struct Case {
    std::string name;
    bool held;
    int parallel, rounds;
  };
  // Held answers force the requests to overlap inside the cloud call, while immediate ones leave
  // the overlap to chance. The latter therefore get the most rounds, six, and each round is short.
  const std::vector<Case> cases = {
      {"the cloud's answer held, two retries", true, 2, 3},
      {"the cloud's answer held, four retries", true, 4, 2},
      {"the cloud answering at once, four retries", false, 4, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int round = 1; round <= c.rounds; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round));
      // A new id for each round, as the runner remembers earlier runs and events stay with their
      // instance.
      const std::string id = "wfi_race" + std::to_string(++n);
      cloud_.Reset();
      // Closed before the threads start; ControlInParallel opens it again, so the next round has
      // to repeat this.
      if (c.held) gate_.Close();
      AnswerRecovery({}, c.held);
      InsertPrepared(id, "boom");

      const auto answers = ControlInParallel(c.parallel, c.held, id, "retry");
      int committed = 0;
      for (const testing::EnvelopeAnswer& rs : answers) {
        if (rs.status == 200) {
          ++committed;
          EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
          // The winner's answer already shows the recovered record, with the id from the cloud's
          // receipt and not just the new status.
          EXPECT_EQ(ControlStr(rs.body.Find("data"), "design_recovery_id"), "rec-1");
          continue;
        }
        EXPECT_EQ(rs.status, 409);
        EXPECT_EQ(rs.msg(), "workflow_instance_not_failed");
      }
      // More than one would mean a second commit, and none would mean that the requests defeated
      // each other.
      EXPECT_EQ(committed, 1);
      EXPECT_TRUE(runner_->WaitRun(id));
      EXPECT_TRUE(WaitIdle());
      // A later write of the whole state keeps the recovery too.
      ASSERT_TRUE(host().persistWorkflowV1());
      InMemoryAndStateFile([&](rt::Service& engine) {
        auto inst = engine.GetInstance(kControlOwner, id);
        ASSERT_TRUE(inst);
        EXPECT_EQ(inst->status, "queued");
        EXPECT_EQ(inst->design_recovery_id, "rec-1");
        EXPECT_EQ(*inst->application_design_closure_ref, Closure("r2"));
        EXPECT_EQ(LatestIn(engine, id, "render").status, "invalidated");
        // One invalidation takes render from attempt 1 to 2. A second commit would have moved it
        // to 3.
        EXPECT_EQ(LatestIn(engine, id, "render").attempt, 2);
        // The four records are start, a, the failed render and its invalidation. The end node has
        // no run and isn't given one.
        EXPECT_EQ(engine.NodeRuns(kControlOwner, id)->size(), 4u);
        auto events = *engine.Events(kControlOwner, id, 0, 500);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "instance.design_recovered");
      });
    }
  }
}

// The same waiting recovery sent in parallel, with the cloud's answer held: it is committed
// once and every request answers 200 with the queued instance.
TEST_F(ControlDesignRetry, ParallelWaitingRecoveriesCommitOnce) {
  // Each setting gets its own instance and a reset cloud, so the second pass doesn't meet the
  // recovery of the first.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "at once");
    const std::string id = held ? "wfi_wait_held" : "wfi_wait_now";
    cloud_.Reset();
    if (held) gate_.Close();
    AnswerRecovery({}, held);
    rt::InstanceRecord r = testing::BoundedVideoInstance(
        id, "waiting_user",
        testing::RecoveryGraph("wf-video", "G", {"a", "render"},
                               {{"start", "a"}, {"a", "render"}, {"render", "end"}}));
    ASSERT_TRUE(svc().InsertInstance(r));
    SaveRun(id, "start", 1, "succeeded");
    SaveRun(id, "a", 1, "succeeded");
    // The dispatch id and the attempt are repeated in the interaction's control data below, which
    // ties the interaction to this run.
    SaveRun(id, "render", 1, "waiting", "disp-1");
    const std::string waiting_run = Latest(id, "render").node_run_id;
    // The id is derived from the instance id, and the recovery request below builds the same one.
    rt::Interaction waiting{
        .interaction_id = "wfiq_" + id, .instance_id = id, .node_id = "render", .type = "user_input"};
    ASSERT_TRUE(svc().CreateInteraction(kControlOwner, waiting));
    ASSERT_TRUE(svc().AttachInteractionControl(kControlOwner, waiting,
                                               {.contract_identity = {"c1", "r1", "published"},
                                                .remote_pause_ref = {"pause-1", 1},
                                                .source_node_id = "render",
                                                .source_attempt = 1,
                                                .source_invocation_id = "disp-1"}));
    // Names the run, the interaction and its revision 1, and expects the closure at r1, the
    // revision before the cloud's receipt moves it to r2. A request that describes another state
    // would not match the instance.
    const std::string recovery =
        R"("design_recovery":{"prepared_start_ref":{"prepare_id":"prep-1","start_request_id":"start-1"},)"
        R"("workflow_instance_id":")" +
        id + R"(","failed_node_run_id":"","waiting":{"node_run_id":")" + waiting_run +
        R"(","interaction_id":"wfiq_)" + id + R"(","interaction_revision":1},"expected_closure":)" +
        *json::Encode(Closure("r1")) + "}";

    // Unlike parallel retries, the requests that come second get 200 too: each names the same
    // recovery, so repeating it returns the result already committed.
    for (const testing::EnvelopeAnswer& rs :
         ControlInParallel(3, held, id, "recover_waiting_design", recovery)) {
      EXPECT_EQ(rs.status, 200) << rs.msg();
      EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
      EXPECT_EQ(ControlStr(rs.body.Find("data"), "design_recovery_id"), "rec-1");
    }
    EXPECT_TRUE(runner_->WaitRun(id));
    EXPECT_TRUE(WaitIdle());
    ASSERT_TRUE(host().persistWorkflowV1());
    InMemoryAndStateFile([&](rt::Service& engine) {
      auto inst = engine.GetInstance(kControlOwner, id);
      ASSERT_TRUE(inst);
      EXPECT_EQ(inst->status, "queued");
      EXPECT_EQ(inst->design_recovery_id, "rec-1");
      EXPECT_EQ(LatestIn(engine, id, "render").status, "invalidated");
      auto events = *engine.Events(kControlOwner, id, 0, 500);
      // One event for three successful answers is the proof that the recovery was committed once.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "instance.waiting_design_recovered");
    });
  }
}

// A change request whose projection to the cloud is held while more of the same change
// arrive: the first applies it, the others find the instance queued and change nothing.
class ControlChangeProjection : public ControlCloudHolder, public ControlChange {
 protected:
  // As with the design retries, the holder is the first base, so its cloud is built before the
  // server that is given its address.
  ControlChangeProjection() : ControlChange(&cloud_) {}
};

TEST_F(ControlChangeProjection, ParallelChangesApplyOnceInMemoryAndFile) {
  const std::string projection_path(kCoreChangeAppliedPath);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "projection held" : "projection answered at once");
    const std::string id = held ? "wfi_change_held" : "wfi_change_now";
    cloud_.Reset();
    if (held) gate_.Close();
    cloud_.OnMatch([&, held](const base::testkit::LoggedRequest& rq) -> std::optional<base::testkit::Answer> {
      // Requests for other paths are left to the fake's other answers.
      if (rq.path != projection_path) return std::nullopt;
      auto answer = base::testkit::Answer::Json(200, R"({"code":0,"msg":"ok"})");
      return held ? gate_.Held(std::move(answer)) : answer;
    });
    InsertProduction(id, {"story", "look", "cut"});
    // Built once and shared, so all three callers send the very same change and differ in nothing
    // but their timing.
    const std::string body = ChangeBody();

    std::vector<testing::EnvelopeAnswer> answers(3);
    std::vector<std::thread> callers;
    // Three callers with one result slot each, as in ControlInParallel, but waiting for the
    // projection request instead of the recovery.
    for (size_t i = 0; i < answers.size(); ++i) {
      callers.emplace_back([&, i] { answers[i] = Control(id, "apply_change_request", body); });
    }
    // A request that is refused needs no projection, so fewer than three may arrive and the wait
    // can last its full 0.8 seconds. The gate is then opened for whatever is there.
    if (held) {
      (void)cloud_.WaitForRequests("POST", projection_path, answers.size(), std::chrono::milliseconds(800));
      gate_.Open();
    }
    for (auto& caller : callers) caller.join();
    int applied = 0;
    for (const testing::EnvelopeAnswer& rs : answers) {
      if (rs.status == 200) {
        ++applied;
        EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
        continue;
      }
      EXPECT_EQ(rs.status, 409);
      // The losers find the instance queued by the winner. That is no longer a finished instance,
      // which the change requires, so they are refused as they would be if sent later.
      EXPECT_EQ(rs.msg(), "video_change_request_terminal_checkpoint_required");
    }
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(runner_->WaitRun(id));
    EXPECT_TRUE(WaitIdle());
    ASSERT_TRUE(host().persistWorkflowV1());
    InMemoryAndStateFile([&](rt::Service& engine) {
      auto inst = engine.GetInstance(kControlOwner, id);
      ASSERT_TRUE(inst);
      EXPECT_EQ(inst->status, "queued");
      // The revision went from 1 to 2 once, in memory and in the file.
      EXPECT_EQ(inst->production_context->manifest.revision, 2);
      auto events = *engine.Events(kControlOwner, id, 0, 500);
      // The change and its delivery to the cloud are separate events, in that order. With a cloud
      // that answers, the second says projected; the test without a cloud gets the pending one in
      // its place.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].type, "instance.change_request_applied");
      EXPECT_EQ(events[1].type, kEventChangeRequestProjected);
    });
  }
}

}  // namespace
}  // namespace veskcore::adapter
