// The workflow instance read routes and the interaction answer over real HTTP through the
// dispatch server: list and event paging at their bounds, the runtime view without the
// shell-private fields, joint acceptance records, answers racing for one revision, and an
// answer whose state-file write fails.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_queries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/joint_acceptance_repository.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace rt = workflow::runtimev1;
using namespace std::chrono_literals;

// Must be the user the route server's calls act for: records stored under this identity are the
// ones the routes are expected to find.
const rt::Identity kQueryOwner{"ent", "u1"};

using QueryAnswer = testing::EnvelopeAnswer;

// Gives an empty string for a missing key, a value that is not a string or a value that is not an
// object, so a wrong shape fails the comparison instead of crashing the test.
std::string Str(const json::Value& v, std::string_view key) {
  const std::string* s = v.IsObject() ? v.AsObject().FindString(key) : nullptr;
  return s ? *s : "";
}
// Uses -1 for anything missing or not an integer, which works because no test here expects a
// negative number.
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Number* n = v.IsObject() ? v.AsObject().FindNumber(key) : nullptr;
  return n ? n->AsInt64().value_or(-1) : -1;
}

// Text of every key of the value, at any depth, one per line.
void CollectKeys(const json::Value& v, std::string& out) {
  if (v.IsObject()) {
    for (const auto& m : v.AsObject()) {
      // The newline ends each key, so a search for "harness_task\n" cannot be satisfied by
      // "harness_task_id".
      out += m.key + "\n";
      CollectKeys(m.value, out);
    }
  } else if (v.IsArray()) {
    for (const auto& e : v.AsArray()) CollectKeys(e, out);
  }
}

// Runs a real route server over a recording runner. Tests call Start themselves because some must
// first put files where the server will look for them; svc() then reaches the same engine that the
// routes use, for setup and for checks behind HTTP.
class WorkflowQueries : public ::testing::Test {
 protected:
  void Start() { route_.Start(runner_); }
  WorkflowV1Host& host() { return route_.host(); }
  rt::Service& svc() { return host().service(); }

  // Instances waiting for the user: the start-up recovery never runs them.
  void Insert(const std::string& id, int started_second = 0, const std::string& user = "u1") {
    // started_second shifts the start time from a fixed base, which decides the place in the list.
    // An ASSERT here leaves only this helper; the test itself goes on.
    rt::InstanceRecord r = rt::testing::PlainInstance("ent", user, id);
    r.status = "waiting_user";
    r.started_at = r.updated_at = rt::testing::T0().Add(std::chrono::seconds(started_second));
    ASSERT_TRUE(svc().InsertInstance(r)) << id;
  }
  // Creates the interaction as kQueryOwner, so the instance must belong to that user. It returns a
  // value, which rules out ASSERT: a failure is recorded by EXPECT and an empty interaction comes
  // back.
  rt::Interaction Ask(const std::string& instance, int created_second, json::Object schema = {}) {
    rt::Interaction ia{.instance_id = instance, .node_id = "s1", .type = "input"};
    ia.input_schema = std::move(schema);
    ia.created_at = rt::testing::T0().Add(std::chrono::seconds(created_second));
    auto made = svc().CreateInteraction(kQueryOwner, ia);
    EXPECT_TRUE(made);
    return made ? *made : rt::Interaction{};
  }

  QueryAnswer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return route_.Call(method, target, body);
  }
  QueryAnswer Get(const std::string& target) { return Call("GET", target); }
  // The response is pasted in as raw JSON text, so callers must pass a complete JSON value.
  QueryAnswer Answer(const std::string& interaction_id, int64_t revision,
                     const std::string& response = "{}") {
    return Call("POST", "/orvanta/v1/workflow/interactions/complete",
                R"({"interaction_id":")" + interaction_id + R"(","expected_interaction_revision":)" +
                    std::to_string(revision) + R"(,"response":)" + response + "}");
  }

  // Shared with the server so that the test can still read the recorded runs. Being declared
  // before route_, it is destroyed after it.
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
  testing::WorkflowRouteServer route_{"workflow-queries"};
};

TEST_F(WorkflowQueries, TheListKeepsItsLimitsAndShowsTheLatestStartFirst) {
  Start();
  // 205 instances exceed the largest accepted limit of 200, so every case really cuts the list.
  // The last one, 1000 + 204, starts latest and must lead.
  for (int i = 0; i < 205; ++i) Insert("wfi_" + std::to_string(1000 + i), i);
  // Starts later than all the others, so it would come first if the list were not restricted to
  // the caller.
  Insert("wfi_foreign", 500, "u2");
  struct Case {
    std::string query;
    size_t want;
  };
  // Zero, negative, too large and unparsable limits all fall back to 50; 201 is not clamped to
  // 200. %2B is an encoded plus, because a bare plus in a query is commonly read as a space.
  const std::vector<Case> cases = {
      {"", 50},           {"?limit=0", 50},           {"?limit=-5", 50},   {"?limit=201", 50},
      {"?limit=abc", 50}, {"?limit=7x", 50},          {"?limit=200", 200}, {"?limit=1", 1},
      {"?limit=%2B7", 7}, {"?limit=99999999999", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    QueryAnswer rs = Get("/orvanta/v1/workflow/instances" + c.query);
    ASSERT_EQ(rs.status, 200);
    EXPECT_EQ(rs.code(), 0);
    EXPECT_EQ(rs.msg(), "ok");
    ASSERT_EQ(rs.items().size(), c.want);
    EXPECT_EQ(Str(rs.items().front(), "instance_id"), "wfi_1204");  // never another user's
  }
}

TEST_F(WorkflowQueries, DetailOfOwnAndOtherInstances) {
  Start();
  Insert("wfi_mine");
  Insert("wfi_theirs", 0, "u2");
  // The encoded spaces around the id must not prevent the match, and the answer carries the id
  // without them.
  QueryAnswer rs = Get("/orvanta/v1/workflow/instances/detail?instance_id=%20wfi_mine%20");
  ASSERT_EQ(rs.status, 200);
  EXPECT_EQ(rs.msg(), "ok");
  EXPECT_EQ(Str(rs.data(), "instance_id"), "wfi_mine");
  EXPECT_EQ(Str(rs.data(), "status"), "waiting_user");
  // Another user's instance, an unknown id and an empty id get the same answer, so the reply does
  // not reveal that a foreign instance exists.
  for (const char* q : {"wfi_theirs", "wfi_none", ""}) {
    SCOPED_TRACE(q);
    rs = Get(std::string("/orvanta/v1/workflow/instances/detail?instance_id=") + q);
    EXPECT_EQ(rs.status, 404);
    EXPECT_EQ(rs.code(), 404);
    EXPECT_EQ(rs.msg(), "workflow_not_found");
    EXPECT_FALSE(rs.body.Contains("data"));
  }
  // The instance exists and belongs to the caller, so the refusal comes from the method alone.
  rs = Call("DELETE", "/orvanta/v1/workflow/instances/detail?instance_id=wfi_mine");
  EXPECT_EQ(rs.status, 405);
  EXPECT_EQ(rs.msg(), "method_not_allowed");
}

TEST_F(WorkflowQueries, TheRuntimeViewHidesShellPrivateFieldsAtEveryDepth) {
  Start();
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_rt");
  r.status = "waiting_user";
  // Private names are planted in typed record fields and in free-form objects, since the filter
  // has to catch both.
  r.harness_task_id = "ht-secret";
  r.control_context = *json::Read(R"({"remote_pause_ref":{"harness_pause_token":"p"},"kept":1})")->IfObject();
  ASSERT_TRUE(svc().InsertInstance(r));
  rt::NodeRun run{.instance_id = "wfi_rt", .node_id = "s1", .attempt = 2, .status = "waiting"};
  // Varies case and outer spaces inside a list, next to "harness_task", a near miss that has to
  // survive.
  run.output =
      *json::Read(R"({"deep":[{"Harness_Task_ID ":"x","harness_task":"keep","HARNESS_RUN_ID":"y"}]})")
           ->IfObject();
  run.harness_task_id = "ht-run";
  ASSERT_TRUE(svc().SaveNodeRun(kQueryOwner, run));
  // Saved after attempt 2, and node "end" after both, so the expected order of end, s1 attempt 1,
  // s1 attempt 2 cannot come from insertion order.
  ASSERT_TRUE(svc().SaveNodeRun(
      kQueryOwner, {.instance_id = "wfi_rt", .node_id = "s1", .attempt = 1, .status = "failed"}));
  ASSERT_TRUE(svc().SaveNodeRun(
      kQueryOwner, {.instance_id = "wfi_rt", .node_id = "end", .attempt = 1, .status = "skipped"}));
  // Two pending interactions (the later one is the current one) and a completed one after them.
  rt::Interaction early = Ask("wfi_rt", 1);
  rt::Interaction later = Ask("wfi_rt", 2);
  rt::Interaction answered = Ask("wfi_rt", 3);
  // The newest interaction is completed, so the search for the pending one has to step over it. A
  // new interaction has revision 1.
  ASSERT_TRUE(svc().CompleteInteractionCAS(kQueryOwner, answered.interaction_id, 1, {}, "u1"));
  rt::Artifact art{.instance_id = "wfi_rt", .title = "report"};
  // The first key has a leading space and must still be recognised; "size" shows that the rest of
  // the metadata stays.
  art.metadata = *json::Read(R"({" harness_node_id":"n","paused_attempt_revision":3,"size":2})")->IfObject();
  ASSERT_TRUE(svc().CreateArtifact(kQueryOwner, art));

  QueryAnswer rs = Get("/orvanta/v1/workflow/instances/runtime?instance_id=wfi_rt");
  ASSERT_EQ(rs.status, 200);
  EXPECT_EQ(rs.msg(), "ok");
  const json::Object& view = rs.data();
  std::vector<std::string> keys;
  for (const auto& m : view) keys.emplace_back(m.key);
  // Objects go out in the record form, keys sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"artifacts", "instance", "interactions", "node_runs",
                                            "pending_interaction"}));
  std::string all;
  CollectKeys(json::Value(view), all);
  for (const char* hidden : {"harness_task_id", "Harness_Task_ID ", "HARNESS_RUN_ID", "remote_pause_ref",
                             " harness_node_id", "paused_attempt_revision"}) {
    EXPECT_EQ(all.find(std::string(hidden) + "\n"), std::string::npos) << hidden;
  }
  // These keys must remain. They also prove that CollectKeys gathered something; with an empty
  // text the checks for hidden keys would pass for nothing.
  EXPECT_NE(all.find("harness_task\n"), std::string::npos);
  EXPECT_NE(all.find("kept\n"), std::string::npos);
  EXPECT_NE(all.find("size\n"), std::string::npos);

  // A missing list becomes an empty one, so the size check below reports it instead of a null
  // pointer being read.
  const json::Array& runs = view.FindArray("node_runs") ? *view.FindArray("node_runs") : json::Array{};
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(Str(runs[0], "node_id"), "end");
  EXPECT_EQ(Int(runs[1], "attempt"), 1);
  EXPECT_EQ(Int(runs[2], "attempt"), 2);
  const json::Array* interactions = view.FindArray("interactions");
  ASSERT_NE(interactions, nullptr);
  ASSERT_EQ(interactions->size(), 3u);
  // The oldest interaction comes first, the order that the handler's backward search depends on.
  EXPECT_EQ(Str((*interactions)[0], "interaction_id"), early.interaction_id);
  EXPECT_EQ(Str(*view.Find("pending_interaction"), "interaction_id"), later.interaction_id);

  // Nothing pending: null.
  Insert("wfi_quiet");
  rs = Get("/orvanta/v1/workflow/instances/runtime?instance_id=wfi_quiet");
  ASSERT_EQ(rs.status, 200);
  // Looks for the key before its value: the member must be there and hold null, not be left out.
  ASSERT_NE(rs.data().Find("pending_interaction"), nullptr);
  EXPECT_TRUE(rs.data().Find("pending_interaction")->IsNull());
  EXPECT_EQ(Get("/orvanta/v1/workflow/instances/runtime?instance_id=wfi_none").status, 404);
}

TEST(ShellVisibleWorkflowValue, RemovesOnlyPrivateKeysAndKeepsOrder) {
  // Mixes private keys in capitals, with a trailing tab and inside a nested list, along with plain
  // values that must pass through.
  auto in = json::Read(
      R"([{"b":1,"HARNESS_PAUSE_TOKEN":"t","a":{"harness_node_id\t":"n","x":[{"harness_run_id":1}]}},"s",3])");
  ASSERT_TRUE(in);
  json::Value out = shellVisibleWorkflowValue(*in);
  ASSERT_TRUE(out.IsArray());
  const json::Object& first = out.AsArray()[0].AsObject();
  ASSERT_EQ(first.size(), 2u);
  // The members are read directly because encoding sorts keys: the object holds b before a, yet
  // the text below shows a before b.
  EXPECT_EQ(first.members()[0].key, "b");  // kept keys in their order
  EXPECT_EQ(first.members()[1].key, "a");
  // The object that held only "harness_run_id" stays in its list as {}, so list positions do not
  // shift.
  EXPECT_EQ(*json::Encode(out), R"([{"a":{"x":[{}]},"b":1},"s",3])");
  // Pins the number of private names, so adding or removing one has to be matched here.
  EXPECT_EQ(shellPrivateWorkflowFields().size(), 6u);
}

TEST_F(WorkflowQueries, EventsPageAfterASequence) {
  Start();
  Insert("wfi_ev");
  // 450 lies between the default page of 200 and the accepted limit of 500, so a default page, a
  // larger page and a complete read give different counts.
  for (int i = 0; i < 450; ++i) {
    ASSERT_TRUE(svc().AppendEvent(kQueryOwner, {.instance_id = "wfi_ev", .type = "node.ready"}));
  }
  struct Case {
    std::string query;
    size_t count;
    int64_t first, next;
  };
  // A limit of 800 falls back to 200 instead of being cut to a maximum. Starting after 440 with
  // limit 5 gives 441 to 445 and next 445. Past the end, next repeats the given position, even
  // 9000, and the 0 in "first" is unused.
  const std::vector<Case> cases = {
      {"", 200, 1, 200},
      {"&limit=0", 200, 1, 200},
      {"&limit=800", 200, 1, 200},
      {"&limit=300", 300, 1, 300},
      {"&limit=500", 450, 1, 450},
      {"&after=440&limit=5", 5, 441, 445},
      {"&after=-3&limit=2", 2, 1, 2},
      {"&after=abc&limit=2", 2, 1, 2},
      {"&after=450", 0, 0, 450},
      {"&after=9000", 0, 0, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    QueryAnswer rs = Get("/orvanta/v1/workflow/instances/events?instance_id=wfi_ev" + c.query);
    ASSERT_EQ(rs.status, 200);
    EXPECT_EQ(rs.msg(), "ok");
    ASSERT_EQ(rs.items().size(), c.count);
    // An empty page has no front element to read.
    if (c.count > 0) {
      EXPECT_EQ(Int(rs.items().front(), "sequence"), c.first);
    }
    EXPECT_EQ(Int(rs.data(), "next_sequence"), c.next);
  }
  EXPECT_EQ(Get("/orvanta/v1/workflow/instances/events?instance_id=wfi_none").msg(), "workflow_not_found");
}

std::string JointAcceptanceLine(const std::string& record_id, int64_t second) {
  // The contracts' passed fixture (instance "wfi-1") under another id and time.
  const fs::path root = fs::path(TESSIVA_SOURCE_DIR);
  // If the fixture cannot be opened the text stays empty and the decoding check below fails.
  std::ifstream in(root / "workflow" / "testdata" / "joint_acceptance_passed.json");
  std::stringstream ss;
  ss << in.rdbuf();
  // The wrapper assigns the record to the test's user. The instance id has to equal the one inside
  // the fixture, which is why the test inserts an instance called "wfi-1".
  rt::StoredRealJointAcceptance stored{
      .enterprise_code = "ent", .owner_user_id = "u1", .instance_id = "wfi-1"};
  EXPECT_TRUE(json::DecodeStrictContract(ss.str(), stored.record));
  stored.record.acceptance_record_id = record_id;
  // A different second for each record gives the log a clear order in time.
  stored.record.recorded_at = base::Timestamp::FromUnix(1'800'000'000 + second);
  // The log holds one JSON record per line, so the newline is part of the format.
  return *json::Encode(stored) + "\n";
}

TEST_F(WorkflowQueries, JointAcceptanceRecordsByIdAndByInstance) {
  // The log is written before Start because the server opens it while starting. The temporary
  // stream closes at the end of its statement, so the lines are on disk by then.
  const fs::path log = workflowRealJointAcceptanceStatePath(route_.cfg);
  fs::create_directories(fs::path(log).parent_path());
  std::ofstream(log) << JointAcceptanceLine("rec-1", 0) << JointAcceptanceLine("rec-2", 1)
                     << JointAcceptanceLine("rec-3", 2);
  Start();
  ASSERT_FALSE(host().workflowRealJointAcceptanceInitErr());
  Insert("wfi-1");
  const std::string route = "/orvanta/v1/workflow/instances/real-joint-acceptances";
  // A record id alone is not enough: the instance is required even when the record is named.
  for (const char* q : {"", "?instance_id=%20%20", "?record_id=rec-1"}) {
    SCOPED_TRACE(q);
    QueryAnswer rs = Get(route + q);
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.msg(), "instance_id_required");
  }
  // The spaces around the record id are trimmed by the handler before the lookup.
  QueryAnswer rs = Get(route + "?instance_id=wfi-1&record_id=%20rec-2%20");
  ASSERT_EQ(rs.status, 200);
  EXPECT_EQ(Str(rs.data(), "acceptance_record_id"), "rec-2");
  rs = Get(route + "?instance_id=wfi-1");
  ASSERT_EQ(rs.status, 200);
  ASSERT_EQ(rs.items().size(), 3u);
  EXPECT_EQ(Str(rs.items().front(), "acceptance_record_id"), "rec-1");
  EXPECT_EQ(Get(route + "?instance_id=wfi-1&limit=2").items().size(), 2u);
  // An excessive limit is not an error. Three records are too few to tell which page size was used
  // instead.
  EXPECT_EQ(Get(route + "?instance_id=wfi-1&limit=1001").items().size(), 3u);
  EXPECT_EQ(Get(route + "?instance_id=wfi-1&record_id=rec-9").status, 404);
  // An unknown instance is reported as not found and not as an empty list.
  EXPECT_EQ(Get(route + "?instance_id=wfi-none").msg(), "workflow_not_found");
}

TEST_F(WorkflowQueries, AnUnavailableJointAcceptanceLogAnswers503BeforeTheArgumentCheck) {
  // A folder where the log should be: it cannot be opened.
  fs::create_directories(workflowRealJointAcceptanceStatePath(route_.cfg));
  Start();
  ASSERT_TRUE(host().workflowRealJointAcceptanceInitErr());
  // The empty query is the telling case: with the checks in the other order it would answer 400.
  for (const char* q : {"", "?instance_id=wfi-1"}) {
    SCOPED_TRACE(q);
    QueryAnswer rs = Get(std::string("/orvanta/v1/workflow/instances/real-joint-acceptances") + q);
    EXPECT_EQ(rs.status, 503);
    EXPECT_EQ(rs.code(), 503);
    EXPECT_EQ(rs.msg(), "real_joint_acceptance_repository_unavailable");
  }
}

TEST_F(WorkflowQueries, InteractionAnswersAndTheirRefusals) {
  Start();
  Insert("wfi_ask");
  json::Object schema =
      *json::Read(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})")
           ->IfObject();
  rt::Interaction ia = Ask("wfi_ask", 1, schema);
  struct Case {
    std::string name, body;
    int status;
    std::string msg;
  };
  // The revision is passed as text so that a case can send 1.5, which an integer parameter could
  // not express.
  auto body = [&](const std::string& id, const std::string& rev, const std::string& response) {
    return R"({"interaction_id":")" + id + R"(","expected_interaction_revision":)" + rev + R"(,"response":)" +
           response + "}";
  };
  const std::string id = ia.interaction_id;
  // The stored revision is 1, so both 0 and 2 conflict with it. The invalid_json cases fail in the
  // decoder, before the engine is asked. None of them may use up the interaction, as the
  // successful answer with revision 1 further down confirms.
  const std::vector<Case> cases = {
      {"revision zero", body(id, "0", R"({"ok":true})"), 500, "workflow_revision_conflict"},
      {"stale revision", body(id, "2", R"({"ok":true})"), 500, "workflow_revision_conflict"},
      {"unknown interaction", body("wfiq_none", "1", R"({"ok":true})"), 404, "workflow_not_found"},
      {"unknown member", R"({"interaction_id":"x","extra":1})", 400, "invalid_json"},
      {"trailing value", body(id, "1", R"({"ok":true})") + " {}", 400, "invalid_json"},
      {"response not an object", body(id, "1", "[1]"), 400, "invalid_json"},
      {"fractional revision", body(id, "1.5", R"({"ok":true})"), 400, "invalid_json"},
      {"not json", "ok=true", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAnswer rs = Call("POST", "/orvanta/v1/workflow/interactions/complete", c.body);
    EXPECT_EQ(rs.status, c.status);
    EXPECT_EQ(rs.code(), c.status);
    EXPECT_EQ(rs.msg(), c.msg);
  }
  // A response the schema refuses answers with the normaliser's code and changes nothing.
  QueryAnswer refused = Answer(id, 1, R"({"ok":"yes"})");
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.msg(), "");
  EXPECT_EQ(svc().Interactions(kQueryOwner, "wfi_ask")->front().status, "pending");
  // Neither the bad requests nor the refused response may have asked for a run.
  EXPECT_TRUE(runner_->runs().empty());

  QueryAnswer done = Answer(id, 1, R"({"ok":true})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.code(), 0);
  EXPECT_EQ(done.msg(), "completed");
  EXPECT_EQ(Str(done.data(), "status"), "completed");
  EXPECT_EQ(Str(done.data(), "actor_id"), "u1");
  // Completing leaves the revision at 1. A repeated answer therefore still matches it and is
  // refused for the status, as the last check of this test shows.
  EXPECT_EQ(Int(done.data(), "core_interaction_revision"), 1);
  // The answer is in the state file before it is acknowledged.
  auto loaded = std::make_unique<rt::Service>();
  // A second service loads the file, so the check sees what was stored and not the host's memory.
  ASSERT_TRUE(loaded->LoadMemory(host().statePath()));
  EXPECT_EQ(loaded->Interactions(kQueryOwner, "wfi_ask")->front().status, "completed");
  // The instance is asked to run so that the coordinator consumes the answer.
  ASSERT_TRUE(runner_->WaitRuns(1));
  EXPECT_EQ(runner_->runs().front(), "wfi_ask");

  QueryAnswer again = Answer(id, 1, R"({"ok":true})");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.msg(), "workflow_interaction_not_pending");
}

TEST_F(WorkflowQueries, SixteenAnswersForOneRevisionHaveOneWinner) {
  Start();
  Insert("wfi_race");
  rt::Interaction ia = Ask("wfi_race", 1);
  constexpr int kAnswers = 16;
  // Sized up front so that each thread writes its own element; nothing is resized or shared while
  // they run.
  std::vector<QueryAnswer> answers(kAnswers);
  // Holds the threads until all have been created, so the requests overlap instead of running one
  // after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAnswers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // The index goes into the response, which later identifies whose answer was stored.
      answers[i] = Answer(ia.interaction_id, 1, R"({"by":)" + std::to_string(i) + "}");
    });
  }
  go = true;
  // Joining first makes every answer complete and visible before it is counted.
  for (auto& t : threads) t.join();
  int wins = 0, not_pending = 0;
  int64_t winner = -1;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++wins;
      const json::Object* response = a.data().FindObject("response");
      winner = response ? Int(json::Value(*response), "by") : -1;
    } else if (a.status == 500 && a.msg() == "workflow_interaction_not_pending") {
      ++not_pending;
    }
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(not_pending, kAnswers - 1);
  auto stored = svc().Interactions(kQueryOwner, "wfi_race");
  ASSERT_TRUE(stored);
  // The stored response must be the one that was acknowledged: a losing request must not have
  // overwritten it.
  EXPECT_EQ(Int(json::Value(stored->front().response), "by"), winner);
}

TEST_F(WorkflowQueries, AnAnswerWhoseStateFileWriteFailsIsNotTaken) {
  Start();
  Insert("wfi_disk");
  rt::Interaction ia = Ask("wfi_disk", 1);
  // A folder in place of the state file: the atomic replace cannot put a file there.
  const fs::path state = host().statePath();
  fs::remove(state);
  // The child keeps the folder from being empty, so it cannot simply be replaced or removed like a
  // file.
  fs::create_directories(state / "blocker");

  QueryAnswer rs = Answer(ia.interaction_id, 1, R"({"ok":true})");
  EXPECT_EQ(rs.status, 500);
  EXPECT_EQ(rs.code(), 500);
  EXPECT_NE(rs.msg(), "");
  EXPECT_NE(rs.msg(), "completed");

  // Reads the state back through the route, which shows what the engine holds in memory after the
  // failed write.
  QueryAnswer view = Get("/orvanta/v1/workflow/instances/runtime?instance_id=wfi_disk");
  ASSERT_EQ(view.status, 200);
  const json::Value* pending = view.data().Find("pending_interaction");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(Str(*pending, "interaction_id"), ia.interaction_id);
  EXPECT_EQ(Str(*pending, "status"), "pending");
  // The revision must still be 1, or the client's retry with the same number would be refused as a
  // conflict.
  EXPECT_EQ(Int(*pending, "core_interaction_revision"), 1);
  // Both members must be absent, as on an interaction nobody has answered, not merely empty.
  EXPECT_FALSE(pending->AsObject().Contains("response"));
  EXPECT_FALSE(pending->AsObject().Contains("actor_id"));
  // The failed attempt must leave no trace in the instance's events either.
  EXPECT_TRUE(Get("/orvanta/v1/workflow/instances/events?instance_id=wfi_disk").items().empty());
  EXPECT_EQ(Str(view.data().Find("instance") ? *view.data().Find("instance") : json::Value(), "status"),
            "waiting_user");
  // No run was asked for: the handler asks before its answer goes out.
  EXPECT_TRUE(runner_->runs().empty());
  EXPECT_EQ(host().activeRuns(), 0u);

  // Once the disk takes it, the same answer with the same revision goes through.
  fs::remove_all(state);
  QueryAnswer retried = Answer(ia.interaction_id, 1, R"({"ok":true})");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.msg(), "completed");
}

}  // namespace
}  // namespace veskcore::adapter
