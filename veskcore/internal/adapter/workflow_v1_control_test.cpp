// The instance control route over real HTTP through the dispatch server: every action of
// the table accepted and refused with the event it appends and whether it asks for a run,
// the lenient body, the hand-off of the node recovery and re-execution families, the
// refusal while a re-execution commits, and actions that fail part-way or whose
// state-file write fails leaving the instance exactly as it was.
#include "veskcore/internal/adapter/workflow_v1_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflow_quality_repair_testing.h"
#include "veskcore/internal/adapter/workflow_v1_control_request.h"
#include "veskcore/internal/adapter/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/testing_video_contracts.h"
#include "workflow/video_quality_test_fixture.h"
#include "workflow/video_structured_review.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = workflow::runtimev1;
using Strings = std::vector<std::string>;

// The configuration binds the server to the same two codes. "u1" therefore also turns up as the
// actor of an intervention and is the one user whose approval of a repair counts.
const rt::Identity kControlOwner{"ent", "u1"};
// Goes into the configuration and into the bearer header of the requests, so the calls pass the
// server's own token check.
constexpr std::string_view kControlToken = "desk-token";

// Records every run; a run of an instance whose id starts with "wfi_block" holds until
// its context ends and records that it was cancelled.
class ControlRunner final : public WorkflowInstanceRunner {
 public:
  // Called from the server's tasks while the test thread looks on, hence the lock. The id is
  // recorded before anything blocks, so WaitRun returns while a held run is still going on.
  base::Status Run(const base::Context& ctx, const rt::Identity&, std::string_view instance_id) override {
    {
      std::lock_guard lock(mu_);
      runs_.emplace_back(instance_id);
      cv_.notify_all();
    }
    // An ordinary run ends at once and never touches the instance. That is why the tests can
    // expect the status the action set, such as "queued", even after the run has been seen.
    if (!instance_id.starts_with("wfi_block")) return base::Ok();
    // Waits without holding the lock; otherwise WaitRun and RunsOf would hang for as long as the
    // run is held. A run that merely reaches the 30 seconds is not recorded as cancelled.
    const bool ended = ctx.WaitFor(std::chrono::seconds(30));
    std::lock_guard lock(mu_);
    if (ended) cancelled_.emplace_back(instance_id);
    cv_.notify_all();
    return base::Ok();
  }
  bool WaitRun(const std::string& id) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a run that came before this call is found
    // too and no notification can be missed.
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return std::find(runs_.begin(), runs_.end(), id) != runs_.end(); });
  }
  bool WaitCancelled(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end();
    });
  }
  // A count at this moment, without waiting. Zero says that no run has started so far.
  size_t RunsOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(runs_.begin(), runs_.end(), id));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_.
  Strings runs_, cancelled_;
};

// {"s1"} alone gives a skill node. Another type, such as "harness_task", gets the capability form
// of the configuration in ControlChain.
struct ControlNode {
  std::string id, type = "skill", extra;  // extra: more config members, "k":v,...
};

// The nodes in a chain between a start and an end node.
workflow::Definition ControlChain(const std::vector<ControlNode>& nodes,
                                  const std::string& workflow_id = "wf") {
  // The text of the nodes opens with start and end, so each further node can be added with a
  // leading comma. The order of execution comes from the edges alone: {{"s1"}, {"s2"}} gives
  // start-s1, s1-s2 and s2-end.
  std::string n = R"({"id":"start","type":"start","name":"start"},{"id":"end","type":"end","name":"end"})";
  std::string e;
  std::string prev = "start";
  // The first edge must go without a comma, which is why the list is tested for being empty.
  auto edge = [&](const std::string& a, const std::string& b) {
    if (!e.empty()) e += ",";
    e += R"({"id":")" + a + "-" + b + R"(","source":")" + a + R"(","target":")" + b + R"("})";
  };
  for (const auto& spec : nodes) {
    // A skill is described by its scope and skill reference, any other type by a capability and an
    // application. extra is appended as raw JSON members and is not escaped.
    std::string config = spec.type == "skill" ? R"("execution_scope":"desktop.local","skill_ref":"sk")"
                                              : R"("capability_ref":"cap.x","application_id":"app")";
    if (!spec.extra.empty()) config += "," + spec.extra;
    n += R"(,{"id":")" + spec.id + R"(","type":")" + spec.type + R"(","name":")" + spec.id +
         R"(","config":{)" + config + "}}";
    edge(prev, spec.id);
    prev = spec.id;
  }
  edge(prev, "end");
  // Goes through the real decoder, so a chain the product would not accept fails here and not
  // later as a puzzling answer of the route. The caller then gets an empty definition.
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":")" + workflow_id +
      R"(","name":"G","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      n + R"(],"edges":[)" + e + R"(],"runtime_policy":{}})");
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  return def ? *def : workflow::Definition{};
}

// Accepts a null pointer, because a refused answer has no "data" to find. Missing, not an object
// and not found all read as "".
std::string ControlStr(const json::Value* v, std::string_view key) {
  const std::string* s = v && v->IsObject() ? v->AsObject().FindString(key) : nullptr;
  return s ? *s : "";
}

std::string ControlText(const json::Value& v) { return json::Write(v).value_or("?"); }
// The expected text written by the same writer.
std::string ControlJSON(std::string_view text) {
  // The literal is read and written again, so its spacing cannot make equal JSON look different.
  auto v = json::Read(text);
  EXPECT_TRUE(v) << text;
  return v ? ControlText(*v) : "";
}

class ControlRoute : public ::testing::Test {
 public:
  ControlRoute() {
    // The process id and the test name keep tests that run at the same time out of each other's
    // state file.
    dir_ = fs::temp_directory_path() / ("workflow-control-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, and a state file left behind under the same name would be
    // loaded by the server below.
    fs::remove_all(dir_);
    cfg_ = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg_.RuntimeDir = dir_.string();
    cfg_.EnterpriseCode = kControlOwner.enterprise_code;
    cfg_.UserID = kControlOwner.user_id;
    cfg_.InstanceCode = "desk";
    cfg_.Token = std::string(kControlToken);
    cfg_.AutoSyncOnStart = false;
    server_ = NewServer(cfg_);
    // Put in before any instance exists, so the runs asked for by these tests end up in
    // ControlRunner and execute no node.
    host().SetRunner(runner_);
    // The restart recovery goes first, so it races nothing below.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    // The tests go over a real socket, so routing, token check and envelope are part of what is
    // tested. Port 0 lets the system choose a free port, which address() then reports.
    http_ = std::make_unique<base::http::Server>(server_->Handler());
    EXPECT_TRUE(http_->Listen("127.0.0.1:0").has_value());
  }
  ~ControlRoute() override {
    // The order matters: HTTP stops first because its handler leads into server_, and the
    // directory goes last because the server keeps its state file there.
    if (http_) http_->Stop();
    http_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }
  WorkflowV1Host& host() { return *server_->workflowV1(); }
  rt::Service& svc() { return host().service(); }

  // Writes straight into the service, past the route, and appends no event, so a test can count
  // the events of its action from zero. Inserting again under the same id replaces the record;
  // tests use that to add a context to the returned one.
  rt::InstanceRecord Insert(const std::string& id, const std::string& status,
                            workflow::Definition def = ControlChain({{"s1"}, {"s2"}})) {
    rt::InstanceRecord r =
        rt::testing::PlainInstance(kControlOwner.enterprise_code, kControlOwner.user_id, id);
    r.definition = std::move(def);
    r.workflow_id = r.definition.workflow_id;
    r.status = status;
    // Stands for the user's own input, which an action that changes other parts of the input has
    // to leave alone.
    r.input = json::Object{{"topic", "kettle"}};
    auto st = svc().InsertInstance(r);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return r;
  }
  // Sets up the history of a node without running it. The dispatch and task ids matter for
  // external nodes alone, where reconciliation looks for them.
  void SaveRun(const std::string& instance, const std::string& node, int64_t attempt,
               const std::string& status, const std::string& dispatch = "", const std::string& harness = "") {
    rt::NodeRun run{.instance_id = instance, .node_id = node, .attempt = attempt, .status = status};
    run.dispatch_id = dispatch;
    run.harness_task_id = harness;
    // A failed run carries an error, as a real one would; the code itself is not checked in these
    // tests.
    if (status == "failed") run.error = rt::ExecutionError{.code = "boom"};
    auto saved = svc().SaveNodeRun(kControlOwner, run);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // This and the readers below dereference the result unchecked, so the instance has to exist.
  // They ask the service directly, which shows the state behind the route's answer.
  rt::InstanceRecord Instance(const std::string& id) { return *svc().GetInstance(kControlOwner, id); }
  // Reads one page of up to 500 events, far more than a test here appends.
  std::vector<rt::Event> Events(const std::string& id) { return *svc().Events(kControlOwner, id, 0, 500); }
  std::vector<rt::NodeRun> Runs(const std::string& id) { return *svc().NodeRuns(kControlOwner, id); }
  // The node needs at least one saved run, because at() has no entry for it otherwise.
  rt::NodeRun Latest(const std::string& id, const std::string& node) {
    return rt::LatestNodeRuns(Runs(id)).at(node);
  }

  // If the request itself fails, the test is marked failed and the answer keeps its defaults, so
  // later checks run on without reading a missing response.
  testing::EnvelopeAnswer Call(const std::string& method, const std::string& body) {
    base::http::Client client;
    base::http::ClientRequest rq{
        .method = method, .url = "http://" + http_->address() + "/orvanta/v1/workflow/instances/control"};
    rq.headers.Add("Authorization", "Bearer " + std::string(kControlToken));
    rq.headers.Add("Content-Type", "application/json");
    rq.body = body;
    auto rs = client.Do(base::Context::Background(), rq);
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().text());
    testing::EnvelopeAnswer out;
    if (!rs) return out;
    out.status = rs->status;
    auto v = json::Read(rs->body);
    EXPECT_TRUE(v && v->IsObject()) << rs->body;
    if (v && v->IsObject()) out.body = v->AsObject();
    return out;
  }
  // more holds further members without the outer braces, for example "input_patch":{"a":1}.
  // Nothing is escaped, which lets the tests send ids and actions with blanks exactly as written.
  testing::EnvelopeAnswer Control(const std::string& instance, const std::string& action,
                                  const std::string& more = "") {
    std::string body = R"({"instance_id":")" + instance + R"(","action":")" + action + "\"";
    if (!more.empty()) body += "," + more;
    return Call("POST", body + "}");
  }
  // A folder in place of the state file: the atomic replace cannot put a file there.
  void BlockStateFile() {
    fs::remove(host().statePath());
    fs::create_directories(fs::path(host().statePath()) / "blocker");
  }
  // Leaves no state file at all; the next successful write creates it.
  void UnblockStateFile() { fs::remove_all(host().statePath()); }

  fs::path dir_;
  Config cfg_;
  std::shared_ptr<ControlRunner> runner_ = std::make_shared<ControlRunner>();
  std::shared_ptr<Server> server_;
  std::unique_ptr<base::http::Server> http_;
};

// Everything a refused action must leave as it was.
struct ControlState {
  std::string status;
  std::string input;
  // These are counts, so a run whose status was changed in place would go unnoticed. The test
  // using them checks that status separately.
  size_t runs = 0, events = 0;
  bool operator==(const ControlState&) const = default;
};

// Each row works on a fresh instance, so no row depends on what an earlier one did. A success must
// change the status and append exactly one event with an empty payload; a refusal must change
// neither.
TEST_F(ControlRoute, StatusActionsAndEveryStatusPrecondition) {
  struct Case {
    std::string action, status;
    int http;
    std::string msg;         // "ok" on success
    std::string new_status;  // after a success
    std::string event;       // appended on success
    bool runs = false;
  };
  // Refused rows leave out the last three fields. The expected HTTP status belongs to the contract
  // as much as the message: some preconditions answer 409 and others 500. Names are trimmed and
  // matched without regard to case, as "  ReSume " shows, whereas the node recovery prefix is
  // matched exactly as sent.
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
    SCOPED_TRACE(c.action + " on " + c.status);
    // The number is the position of the row in the table, and the check of the state file at the
    // end refers to two rows by it.
    const std::string id = "wfi_" + std::to_string(++n);
    Insert(id, c.status);
    testing::EnvelopeAnswer rs = Control(id, c.action);
    EXPECT_EQ(rs.status, c.http);
    // The envelope repeats the HTTP status as its code on a refusal and uses 0 for success.
    EXPECT_EQ(rs.code(), c.http == 200 ? 0 : c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    const std::vector<rt::Event> events = Events(id);
    if (c.http != 200) {
      EXPECT_EQ(Instance(id).status, c.status);
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(rs.body.Contains("data"));
      continue;
    }
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), c.new_status);
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "instance_id"), id);
    EXPECT_EQ(Instance(id).status, c.new_status);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.event);
    EXPECT_EQ(events[0].status, c.new_status);
    EXPECT_EQ(events[0].node_id, "");
    EXPECT_TRUE(events[0].payload.empty());
    if (c.runs) {
      EXPECT_TRUE(runner_->WaitRun(id));
    }
  }
  // The state file holds what the answers said.
  rt::Service reloaded;
  // A second service that shares nothing with the running one reads the file, so what it finds was
  // really written to disk.
  ASSERT_TRUE(reloaded.LoadMemory(host().statePath()));
  EXPECT_EQ(reloaded.GetInstance(kControlOwner, "wfi_1")->status, "paused");
  // Row 9 is the plain resume of a paused instance and row 1 the pause of a queued one. A row
  // inserted before them shifts these ids.
  EXPECT_EQ(reloaded.GetInstance(kControlOwner, "wfi_9")->status, "queued");
}

// "paused" is no terminal status, so a second pause is accepted and recorded like the first. The
// second half shows that cancel reaches a run in progress and does not merely change the stored
// status.
TEST_F(ControlRoute, PausingTwiceRecordsTwoEventsAndCancelStopsTheRunningRun) {
  Insert("wfi_p", "running");
  ASSERT_EQ(Control("wfi_p", "pause").status, 200);
  ASSERT_EQ(Control("wfi_p", "pause").status, 200);
  std::vector<rt::Event> events = Events("wfi_p");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "instance.paused");
  EXPECT_EQ(events[1].sequence, 2);

  // The prefix makes ControlRunner hold the run until its context ends.
  Insert("wfi_block", "running");
  host().runWorkflowV1Async(kControlOwner, "wfi_block");
  // Without this wait the cancel could arrive before the run has begun, and there would be nothing
  // to stop.
  ASSERT_TRUE(runner_->WaitRun("wfi_block"));
  // The instance id is trimmed as well, so the blanks must not lead to a 404.
  testing::EnvelopeAnswer rs = Control(" wfi_block ", "cancel");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "canceled");
  // The runner records this after its context has ended, so it proves that the cancel got through
  // to the run itself.
  EXPECT_TRUE(runner_->WaitCancelled("wfi_block"));
  EXPECT_EQ(Instance("wfi_block").status, "canceled");
  ASSERT_EQ(Events("wfi_block").size(), 1u);
  EXPECT_EQ(Events("wfi_block")[0].type, "instance.canceled");
  // Unlike resume and retry, cancel asks for no further run.
  EXPECT_EQ(runner_->RunsOf("wfi_block"), 1u);
}

TEST_F(ControlRoute, TheBodyIsReadLenientlyAndAnUnknownInstanceIsNotFound) {
  Insert("wfi_q", "queued");
  struct Case {
    std::string body;
    int http;
    std::string msg;
  };
  // Unknown members and text after the first complete JSON value are ignored, but a flaw inside
  // the object, a wrong type or a body that is no object is refused. For wfi_none even the unknown
  // action "explode" gives 404: the instance is looked up before the action is judged.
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
  // One for each of the two accepted pauses; the refused bodies added none.
  EXPECT_EQ(Events("wfi_q").size(), 2u);
  EXPECT_EQ(Call("GET", "").status, 405);
}

TEST_F(ControlRoute, APendingReexecutionRefusesEveryActionButTheReexecutionFamilies) {
  rt::InstanceRecord r = Insert("wfi_pending", "failed");
  // This is the record a re-execution leaves in the control context while it commits. As long as
  // it stands there, another action could change runs the commit is about to replace.
  const std::string intent = R"({"input":{"target":{"workflow_node_id":"s1"}},"phase":"committing"})";
  r.control_context = json::Read(R"({"node_reexecution_prepared":)" + intent + "}")->AsObject();
  // Replaces the record inserted above, now with the prepared re-execution in its control context.
  ASSERT_TRUE(svc().InsertInstance(r));
  // "explode" gets the same refusal as the known actions, so the pending commit is checked before
  // the action name, and before the hand-off to node recovery too.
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
    EXPECT_NE(rs.msg(), "node_reexecution_commit_pending");
    EXPECT_NE(rs.msg(), "workflow_control_action_invalid");
    EXPECT_NE(rs.status, 0);
  }
  EXPECT_EQ(Instance("wfi_pending").status, "failed");
  EXPECT_TRUE(Events("wfi_pending").empty());
}

TEST_F(ControlRoute, TheNodeRecoveryFamilyIsHandedOnAsSent) {
  Insert("wfi_nr", "failed");
  SaveRun("wfi_nr", "s1", 1, "failed");
  // "node_recovery_x" is no known action, yet the route must not refuse it itself: the prefix is
  // enough to hand it on, and judging the rest of the name is left to the recovery handler.
  for (const char* action : {"node_recovery_inspect", "node_recovery_x"}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control("wfi_nr", action);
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
  // Without an anchor the failed node itself is used. With " s1 ", trimmed, the retry starts
  // further up: s1 had succeeded but is invalidated together with s2, which was built on its
  // result.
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
    testing::EnvelopeAnswer rs = Control(id, "retry", R"("retry_from_node_id":")" + c.from + "\"");
    ASSERT_EQ(rs.status, 200) << rs.msg();
    EXPECT_EQ(ControlStr(rs.body.Find("data"), "status"), "queued");
    // The error of the failed attempt must not stay on an instance that is queued again.
    EXPECT_FALSE(Instance(id).error.has_value());
    std::vector<rt::Event> events = Events(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "instance.retry_requested");
    EXPECT_EQ(events[0].status, "queued");
    EXPECT_EQ(events[0].node_id, c.node);
    json::Array ids;
    for (const auto& s : c.invalidated) ids.emplace_back(s);
    // Compared as a whole text, so a further key in the payload would fail the test too.
    EXPECT_EQ(ControlText(json::Value(events[0].payload)),
              ControlText(
                  json::Value(json::Object{{"retry_from_node_id", c.node}, {"invalidated_node_ids", ids}})));
    for (const auto& node : c.invalidated) EXPECT_EQ(Latest(id, node).status, "invalidated");
    EXPECT_TRUE(runner_->WaitRun(id));
  }
}

TEST_F(ControlRoute, RetryRefusalsChangeNothing) {
  struct Case {
    std::string name;
    // Takes the fixture as an argument because each case needs its own graph and runs. The
    // fixture's members are public for this reason: protected ones could not be called through a
    // ControlRoute reference from a test's derived class.
    std::function<void(ControlRoute&, const std::string&)> setup;
    std::string more;
    int http;
    std::string msg;
  };
  // An anchor has to lead to the failed node again: retrying from s2 would leave the failed s1
  // before it untouched. An instance marked failed without a failed run offers no default anchor,
  // and a failed quality gate may be repeated through a governed repair alone.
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
         t.Insert(id, "failed", ControlChain({{"s1", "skill", R"("quality_gate_required":true)"}}));
         t.SaveRun(id, "s1", 1, "failed");
       },
       "", 500, "video_quality_retry_must_use_governed_repair"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wfi_norety" + std::to_string(++n);
    c.setup(*this, id);
    // Invalidating a node shows up as a further run, so an unchanged count rules out a refusal
    // that comes after half the work.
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
  const workflow::Definition def = ControlChain({{"s1"}, {"h1", "harness_task"}});
  Insert("wfi_rec", "failed", def);
  SaveRun("wfi_rec", "s1", 1, "succeeded");
  // The dispatch id and the task id show that work was really handed out. They are what makes this
  // failed node one that can be reconciled.
  SaveRun("wfi_rec", "h1", 1, "failed", "d1", "task-1");
  testing::EnvelopeAnswer rs = Control("wfi_rec", "reconcile_external");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(Instance("wfi_rec").status, "queued");
  // The node is set to waiting and not invalidated: the work already handed out is to be asked
  // about again, not started a second time.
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
  EXPECT_EQ(rs.msg(), "workflow_external_reconciliation_target_invalid");
  EXPECT_EQ(Instance("wfi_rec2").status, "failed");
  EXPECT_TRUE(Events("wfi_rec2").empty());
}

// A finished video gets a new cover and music without being produced again: the patch is merged
// into the input, and the runs are invalidated from video_compose onwards.
TEST_F(ControlRoute, PackagingRevisionOfAFinishedDigitalHumanVideo) {
  const workflow::Definition def =
      ControlChain({{"script"}, {"video_compose"}, {"publish"}}, "digital_human_video_distribution");
  Insert("wfi_pack", "succeeded", def);
  for (const char* node : {"script", "video_compose", "publish"}) SaveRun("wfi_pack", node, 1, "succeeded");
  testing::EnvelopeAnswer rs = Control(
      "wfi_pack", "revise_packaging",
      R"("input_patch":{"cover":{"title":"  New  "},"background_music":{"artifact_ref":"m","start_seconds":1}})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_pack");
  EXPECT_EQ(inst.status, "queued");
  // The patch adds to the input and does not replace it, so the topic is still there.
  EXPECT_EQ(*inst.input.FindString("topic"), "kettle");
  EXPECT_EQ(ControlStr(inst.input.Find("cover"), "title"), "New");
  // script lies before the anchor, so its result is kept.
  EXPECT_EQ(Latest("wfi_pack", "script").status, "succeeded");
  EXPECT_EQ(Latest("wfi_pack", "video_compose").status, "invalidated");
  EXPECT_EQ(Latest("wfi_pack", "publish").status, "invalidated");
  std::vector<rt::Event> events = Events("wfi_pack");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.packaging_revision_requested");
  EXPECT_EQ(events[0].node_id, "video_compose");
  // The changed fields are listed in sorted order: the patch names cover first, the event
  // background_music. An order that followed the request would make equal revisions look
  // different.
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
  // The first row sends a permitted field and fails on its workflow id alone; the other two have
  // the right workflow and fail on the patch. The status tells them apart: 500 for an unsupported
  // workflow, 400 for a bad request.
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
    Insert(c.id, "succeeded", ControlChain({{"script"}, {"video_compose"}}, c.workflow_id));
    SaveRun(c.id, "video_compose", 1, "succeeded");
    rs = Control(c.id, "revise_packaging", R"("input_patch":)" + c.patch);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
    EXPECT_EQ(Instance(c.id).status, "succeeded");
    EXPECT_EQ(Latest(c.id, "video_compose").status, "succeeded");
    EXPECT_TRUE(Events(c.id).empty());
  }
}

// An intervention prepares the input of one node for later: the patch is stored under that node's
// id, the instance stays paused, and it takes a separate resume to go on.
TEST_F(ControlRoute, InputInterventionRecordsThePatchAndWaitsForAResume) {
  Insert("wfi_int", "paused");
  SaveRun("wfi_int", "s1", 1, "succeeded");
  // s2 never ran: nothing is invalidated.
  testing::EnvelopeAnswer rs = Control("wfi_int", "apply_intervention",
                                       R"("retry_from_node_id":" s2 ","input_patch":{"z":1,"a":"b"})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_int");
  EXPECT_EQ(inst.status, "paused");
  // The entry is filed under "s2", so the blanks sent around the node id are gone.
  const json::Object* entry = inst.input.FindObject("_node_input_interventions")->FindObject("s2");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(ControlText(*entry->Find("input_patch")), ControlJSON(R"({"z":1,"a":"b"})"));
  EXPECT_EQ(*entry->FindString("actor_id"), "u1");
  // The time is that of the call, so it can be checked for its format but not for a value.
  EXPECT_TRUE(base::ParseRFC3339(*entry->FindString("recorded_at")).has_value());
  std::vector<rt::Event> events = Events("wfi_int");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.node_input_intervention_applied");
  EXPECT_EQ(events[0].status, "paused");
  EXPECT_EQ(events[0].node_id, "s2");
  // With nothing to invalidate the list is written as null and not as an empty array. A reader of
  // these events has to accept both forms.
  EXPECT_EQ(ControlText(json::Value(events[0].payload)),
            ControlJSON(R"({"changed_fields":["a","z"],"invalidated_node_ids":null,"actor_id":"u1"})"));

  // A second patch of another node keeps the first; a node that ran is invalidated onwards.
  rs = Control("wfi_int", "apply_intervention", R"("retry_from_node_id":"s1","input_patch":{"k":true})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  inst = Instance("wfi_int");
  EXPECT_TRUE(inst.input.FindObject("_node_input_interventions")->Contains("s2"));
  EXPECT_TRUE(inst.input.FindObject("_node_input_interventions")->Contains("s1"));
  EXPECT_EQ(Latest("wfi_int", "s1").status, "invalidated");
  // s2 comes after s1 but has no run, so there is nothing of it to invalidate and it is not
  // listed.
  EXPECT_EQ(ControlText(*Events("wfi_int")[1].payload.Find("invalidated_node_ids")), R"(["s1"])");
  // Two interventions were accepted and neither asked for a run.
  EXPECT_EQ(runner_->RunsOf("wfi_int"), 0u);

  struct Refusal {
    std::string more;
    std::string msg;
  };
  // A blank node id, an empty patch and a missing patch share one message, while a node that is
  // not in the definition gets its own.
  const std::vector<Refusal> refusals = {
      {R"("retry_from_node_id":"  ","input_patch":{"a":1})", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"s1","input_patch":{})", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"s1")", "workflow_intervention_input_required"},
      {R"("retry_from_node_id":"ghost","input_patch":{"a":1})", "workflow_intervention_node_not_found"},
  };
  Insert("wfi_int_no", "failed");
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.more);
    rs = Control("wfi_int_no", "apply_intervention", c.more);
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  EXPECT_EQ(Instance("wfi_int_no").status, "failed");
  EXPECT_FALSE(Instance("wfi_int_no").input.Contains("_node_input_interventions"));
  EXPECT_TRUE(Events("wfi_int_no").empty());
}

TEST_F(ControlRoute, WaitingDesignRecoveryNeedsAMatchingRequestAlone) {
  Insert("wfi_wd", "waiting_user");
  const std::string recovery =
      R"("design_recovery":{"workflow_instance_id":"wfi_wd","failed_node_run_id":"r1","waiting":true})";
  struct Case {
    std::string more;
    int http;
    std::string msg;
  };
  // waiting_user is the status this action is meant for, so what is refused here is the request:
  // neither body has a design_recovery member, and a node id does not stand in for it.
  const std::vector<Case> cases = {
      {"", 400, "workflow_waiting_design_recovery_request_invalid"},
      {R"("retry_from_node_id":"s1")", 400, "workflow_waiting_design_recovery_request_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    testing::EnvelopeAnswer rs = Control("wfi_wd", "recover_waiting_design", c.more);
    EXPECT_EQ(rs.status, c.http);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  EXPECT_EQ(Instance("wfi_wd").status, "waiting_user");
  EXPECT_TRUE(Events("wfi_wd").empty());
}

// An action changes the memory and must then reach the disk. If the write fails, status, input,
// runs and events have to go back, or the running server would disagree with what a restart loads.
TEST_F(ControlRoute, AnActionWhoseStateFileWriteFailsLeavesTheInstanceAsItWas) {
  Insert("wfi_disk", "failed");
  SaveRun("wfi_disk", "s1", 1, "succeeded");
  SaveRun("wfi_disk", "s2", 1, "failed");
  Insert("wfi_disk_paused", "paused");
  // Taken before the block and again after the refusals, so the comparison covers both instances
  // in full.
  auto state = [&](const std::string& id) {
    rt::InstanceRecord inst = Instance(id);
    return ControlState{inst.status, ControlText(json::Value(inst.input)), Runs(id).size(),
                        Events(id).size()};
  };
  const ControlState failed_before = state("wfi_disk");
  const ControlState paused_before = state("wfi_disk_paused");
  BlockStateFile();
  // The two differ in how much there is to undo: retry invalidates a run besides changing the
  // status and adding an event, while resume has no run to restore.
  for (const auto& [id, action] : std::vector<std::pair<std::string, std::string>>{
           {"wfi_disk", "retry"}, {"wfi_disk_paused", "resume"}}) {
    SCOPED_TRACE(action);
    testing::EnvelopeAnswer rs = Control(id, action);
    EXPECT_EQ(rs.status, 500);
    EXPECT_NE(rs.msg(), "ok");
    EXPECT_FALSE(rs.body.Contains("data"));
  }
  EXPECT_EQ(state("wfi_disk"), failed_before);
  // The counts compared above would not show a status changed in place, so the failed run is
  // looked at itself.
  EXPECT_EQ(Latest("wfi_disk", "s2").status, "failed");
  EXPECT_EQ(state("wfi_disk_paused"), paused_before);
  // The run may be asked for after the write has succeeded and not before; otherwise nodes would
  // execute for a retry that was refused.
  EXPECT_EQ(runner_->RunsOf("wfi_disk"), 0u);

  // Once the disk takes it, the same retry goes through with the next attempt.
  UnblockStateFile();
  testing::EnvelopeAnswer rs = Control("wfi_disk", "retry");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  // SaveRun made attempt 1, and the invalidation counts as 2. A 3 would mean that the refused
  // retry had left its attempt behind.
  EXPECT_EQ(Latest("wfi_disk", "s2").attempt, 2);
  ASSERT_EQ(Events("wfi_disk").size(), 1u);
  // The refused retry used up no sequence number either.
  EXPECT_EQ(Events("wfi_disk")[0].sequence, 1);
  EXPECT_TRUE(runner_->WaitRun("wfi_disk"));
}

// A finished production whose manifest sections belong to story, look and cut; the
// change of "story_and_shots.shots.2" is anchored at cut.
workflow::Definition ControlChangeDefinition() {
  // The path story_and_shots.shots.2 fits both anchors, story through "story_and_shots.*" and cut
  // through "story_and_shots.shots". The more specific one wins, so cut is run again and story
  // keeps its result. Anchors and sections appear both as a list and as a single string, so both
  // spellings get decoded.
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
  // ran names the nodes that get a succeeded run. Leaving cut out is how a test makes the later
  // invalidation fail.
  void InsertProduction(const std::string& id, const Strings& ran) {
    rt::InstanceRecord r = Insert(id, "succeeded", ControlChangeDefinition());
    r.production_context = workflow::testing::V1Context();
    // _quality_repair stands for what an earlier repair left in the input. An applied change has
    // to remove it, since it belongs to the manifest being replaced, and must keep the topic.
    r.input = json::Object{{"topic", "kettle"}, {"_quality_repair", json::Object{{"plan", "p"}}}};
    auto st = svc().InsertInstance(r);
    ASSERT_TRUE(st) << st.error().text();
    for (const auto& node : ran) SaveRun(id, node, 1, "succeeded");
  }
  // Builds the request together with the manifest it leads to and stores that manifest's hash in
  // next_hash_, so it has to be called before the hash is compared. The context is always derived
  // from revision 1, whatever the instance holds by then.
  std::string ChangeBody() {
    const workflow::ProductionRunContext current = workflow::testing::V1Context();
    workflow::VideoChangeRequest c;
    c.schema = std::string(workflow::kVideoChangeRequestSchema);
    c.change_request_id = "change-1";
    c.manifest_id = current.manifest.manifest_id;
    c.base_manifest_revision = current.manifest.revision;
    c.user_intent = "shorter second shot";
    c.status = "confirmed";
    // Has to cover the path changed further down: story_and_shots.shots.2 falls under
    // story_and_shots.*.
    c.allowed_changes = Strings{"story_and_shots.*"};
    // Deliberately differs from the real anchor. The proposal is copied into the event, but the
    // anchors of the definition decide, and they lead to cut.
    c.proposed_affected_nodes = {"story"};
    c.candidate_invalidations = {"cut"};
    c.requires_confirmation = true;
    c.confirmation_evidence = workflow::ProductionApprovalEvidence{.approved = true,
                                                                   .actor_id = "u1",
                                                                   .approved_at = current.manifest.created_at,
                                                                   .confirmation_ref = "c-1"};
    c.created_at = current.manifest.created_at;
    workflow::ProductionRunContext next = current;
    // The new manifest follows directly on the base: revision 2 with parent 1, the revision the
    // request names as its base.
    next.manifest.revision = 2;
    next.manifest.parent_revision = 1;
    next.manifest.change_summary.reason = "shorter";
    next.manifest.change_summary.changed_paths = {"story_and_shots.shots.2"};
    next.manifest.change_summary.change_request_id = "change-1";
    // Comes after the last edit of the manifest, because the content hash has to cover these
    // changes; the hash is read right below.
    workflow::testing::Reseal(next);
    next.binding.manifest_revision = 2;
    next_hash_ = next.manifest.content_hash;
    // The 4 counts revisions of the change record and is independent of the manifest going from 1
    // to 2. The event has to carry all three numbers unchanged.
    return R"("change_request":)" + *json::Encode(c) + R"(,"production_context":)" + *json::Encode(next) +
           R"(,"change_record_revision":4)";
  }
  std::string next_hash_;
};

TEST_F(ControlChange, AnAppliedChangeAdvancesTheManifestAndIsRecordedWithItsEvidence) {
  InsertProduction("wfi_change", {"story", "look", "cut"});
  testing::EnvelopeAnswer rs = Control("wfi_change", "apply_change_request", ChangeBody());
  ASSERT_EQ(rs.status, 200) << rs.msg();
  rt::InstanceRecord inst = Instance("wfi_change");
  EXPECT_EQ(inst.status, "queued");
  EXPECT_EQ(inst.production_context->manifest.revision, 2);
  EXPECT_FALSE(inst.input.Contains("_quality_repair"));
  EXPECT_EQ(*inst.input.FindString("topic"), "kettle");
  EXPECT_EQ(Latest("wfi_change", "cut").status, "invalidated");
  // story was proposed as affected but is not behind the anchor, so its run stays.
  EXPECT_EQ(Latest("wfi_change", "story").status, "succeeded");
  std::vector<rt::Event> events = Events("wfi_change");
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.change_request_applied");
  EXPECT_EQ(events[0].status, "queued");
  const json::Object& p = events[0].payload;
  EXPECT_EQ(*p.FindString("change_request_id"), "change-1");
  EXPECT_EQ(ControlText(*p.Find("base_manifest_revision")), "1");
  EXPECT_EQ(ControlText(*p.Find("manifest_revision")), "2");
  // The event keeps what was decided apart from what was proposed: the anchor is cut, while the
  // proposed list below still says story.
  EXPECT_EQ(ControlText(*p.Find("authoritative_anchor_node_ids")), R"(["cut"])");
  EXPECT_EQ(ControlText(*p.Find("invalidated_node_ids")), R"(["cut"])");
  EXPECT_EQ(ControlText(*p.Find("proposed_affected_node_ids")), R"(["story"])");
  EXPECT_EQ(ControlText(*p.Find("candidate_invalidations")), R"(["cut"])");
  EXPECT_EQ(ControlText(*p.Find("change_record_revision")), "4");
  const json::Object* evidence = p.FindObject("application_evidence");
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(evidence->FindBool("applied"), true);
  EXPECT_EQ(*evidence->FindString("core_instance_code"), "desk");
  EXPECT_EQ(*evidence->FindString("workflow_instance_id"), "wfi_change");
  EXPECT_EQ(*evidence->FindString("workflow_id"), "wf");
  EXPECT_EQ(*evidence->FindString("base_manifest_content_hash"),
            workflow::testing::V1Context().manifest.content_hash);
  EXPECT_EQ(*evidence->FindString("applied_manifest_content_hash"), next_hash_);
  // Without a cloud the projection is recorded as pending, to be sent again at start-up.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "instance.change_request_projection_pending");
  EXPECT_TRUE(runner_->WaitRun("wfi_change"));
}

// Here the failure comes in the middle of the action and not from the disk: the context already
// stands at revision 2 when the invalidation finds no run of the anchor.
TEST_F(ControlChange, AChangeFailingAfterTheManifestAdvancedPutsEverythingBack) {
  // cut never ran: the invalidation fails after the context has advanced.
  InsertProduction("wfi_change_half", {"story", "look"});
  const rt::InstanceRecord before = Instance("wfi_change_half");
  testing::EnvelopeAnswer rs = Control("wfi_change_half", "apply_change_request", ChangeBody());
  EXPECT_EQ(rs.status, 500);
  EXPECT_EQ(rs.msg(), "workflow_revision_anchor_has_no_runs");
  rt::InstanceRecord after = Instance("wfi_change_half");
  EXPECT_EQ(after.status, "succeeded");
  EXPECT_EQ(after.production_context->manifest.revision, 1);
  // The whole input is compared, so _quality_repair must be back too, although applying the change
  // removes it.
  EXPECT_EQ(ControlText(json::Value(after.input)), ControlText(json::Value(before.input)));
  EXPECT_TRUE(Events("wfi_change_half").empty());
  EXPECT_EQ(Runs("wfi_change_half").size(), 2u);
  // The same change succeeds once cut has run: nothing of the failed one is in the way.
  SaveRun("wfi_change_half", "cut", 1, "succeeded");
  // The request names revision 1 as its base, so it can succeed only if the failed attempt did not
  // leave the instance at revision 2.
  rs = Control("wfi_change_half", "apply_change_request", ChangeBody());
  EXPECT_EQ(rs.status, 200) << rs.msg();
}

// A repairable issue whose policy asks a person to confirm the repair.
workflow::VideoQualityIssue ControlIssue() {
  // Builds the same issue at each call, so the hash in the request matches the one saved with the
  // gate run.
  return testing::QualityRepairIssue("quality.issue.1", {"brand_risk"});
}

class ControlQualityRepair : public ControlRoute {
 protected:
  void InsertFailedGate(const std::string& id) {
    // brand_risk is given to the instance here and to the issue in ControlIssue. The two have to
    // agree for the repair to need a person's confirmation.
    testing::InsertQualityRepairInstance(
        svc(), testing::QualityRepairFailedInstance(kControlOwner, id, rt::testing::T0(), {"brand_risk"}));
    testing::SaveQualityRepairGateRun(svc(), kControlOwner, id, 1, "d.1", {ControlIssue()});
  }
  // The issue is named by its content hash. An empty confirmation leaves the member out
  // altogether, which is the "none" case.
  std::string RepairBody(const std::string& confirmation) {
    std::string body = R"("quality_issue_hash":")" + ControlIssue().content_hash +
                       R"(","repair_capabilities":["video.generate"],"repair_change_actions":["regenerate"])";
    if (!confirmation.empty()) body += R"(,"repair_confirmation":)" + confirmation;
    return body;
  }
  // The defaults give a valid approval, so a test passes just the part it wants to spoil.
  static std::string Approval(const std::string& actor, bool approved = true,
                              const std::string& ref = "confirm.1") {
    return R"({"approved":)" + std::string(approved ? "true" : "false") + R"(,"actor_id":")" + actor +
           R"(","approved_at":"2026-12-01T00:00:00Z","confirmation_ref":")" + ref + R"("})";
  }
};

TEST_F(ControlQualityRepair, AConfirmedRepairMustBeTheBoundUsersOwnApproval) {
  // Each row spoils one part of an otherwise valid approval, so each condition is shown to be
  // required by itself. A reference of blanks counts as missing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"none", ""},
      {"another user's", Approval("reviewer")},
      {"not approved", Approval("u1", false)},
      {"no reference", Approval("u1", true, " ")},
      {"no time", R"({"approved":true,"actor_id":"u1","confirmation_ref":"c"})"},
  };
  // One instance serves for all the refusals and for the final success, which shows that a refused
  // confirmation leaves the failed gate ready to be repaired.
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
  // The actor is trimmed before it is compared with the bound user.
  testing::EnvelopeAnswer rs = Control("wfi_qr", "apply_quality_repair", RepairBody(Approval(" u1 ")));
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(Instance("wfi_qr").status, "queued");
  std::vector<rt::Event> events = Events("wfi_qr");
  ASSERT_FALSE(events.empty());
  // Looks at the last event, so the test does not depend on whether others were recorded before
  // it. The trigger "manual" marks a repair that a person asked for.
  EXPECT_EQ(events.back().type, "quality.repair_applied");
  EXPECT_EQ(*events.back().payload.FindString("trigger"), "manual");
  EXPECT_TRUE(runner_->WaitRun("wfi_qr"));
}

}  // namespace
}  // namespace veskcore::adapter
