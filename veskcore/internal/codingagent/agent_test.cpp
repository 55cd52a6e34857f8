// The built-in agent turn: a candidate whose model is fake_app_server over a loopback
// WebSocket calling the three file tools, with the evidence it leaves.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/evidence.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::JSONText;
using testing::MakeRepo;
using testing::WriteText;

// Runs whole candidates through Service::Execute against a scripted app server and checks both
// ends: what the model was answered and what evidence stayed on disk. CallStep turns a ToolStep
// into a server request, and the script plays these requests before it reports the turn's end. In
// the first test the list of steps is input and expectation at once, since answers are matched to
// it by index. The second test keeps one approved write and varies only how the turn ends.
struct ToolStep {
  std::string name, tool;
  j::Object arguments;
  // The success flag sent back to the server. A refused call carries false, and the turn goes on
  // to the next step.
  bool success;
  std::string answer;  // the text the model gets back
};

// n only keeps the call ids apart, so step 3 becomes call-3. The thread and turn ids are
// placeholders that the fake server fills in while it plays the script.
j::Object CallStep(const ToolStep& s, int n) {
  return j::Object{{"request", "item/tool/call"},
                   {"params", j::Object{{"threadId", "${threadId}"},
                                        {"turnId", "${turnId}"},
                                        {"callId", "call-" + std::to_string(n)},
                                        {"tool", s.tool},
                                        {"arguments", s.arguments}}}};
}

TEST(AgentTurn, TheModelChangesOnlyTheApprovedFilesThroughTheGate) {
  base::testkit::TempDir dir("agentturn");
  const fs::path repo = dir.path() / "project";
  // docs/notes.md lies outside the read paths set below. It serves the denied read, the dot-dot
  // path and the check that snapshots leave it out. The returned commit id becomes
  // expected_commit.
  const std::string base = MakeRepo(repo, {{"src/app.py", "def total(a, b):\n    return 0\n"},
                                           {"tests/test_app.py", "import app\n"},
                                           {"docs/notes.md", "private\n"}});
  const std::string fixed = "def total(a, b):\n    return a + b\n";
  // Refusals come in two shapes: a denied call is answered with the error alone, while a write
  // that passed the path rules but has bad content also says written false. The dot-dot path
  // begins with the readable src/, so a plain prefix match would let it through. The content of
  // 64001 bytes is one byte over the limit.
  const std::vector<ToolStep> steps = {
      {"an allowed read",
       "coding_read_file",
       {{"path", "src/app.py"}},
       true,
       JSONText(j::Object{{"content", "def total(a, b):\n    return 0\n"}})},
      {"a read outside the read scope",
       "coding_read_file",
       {{"path", "docs/notes.md"}},
       false,
       R"({"error":"coding_read_denied"})"},
      {"a write outside the allowed files",
       "coding_write_file",
       {{"path", "tests/test_app.py"}, {"content", "x"}},
       false,
       R"({"error":"coding_write_denied"})"},
      {"a write under a protected rule",
       "coding_write_file",
       {{"path", "src/generated/x.py"}, {"content", "x"}},
       false,
       R"({"error":"coding_write_denied"})"},
      {"a number as content",
       "coding_write_file",
       {{"path", "src/app.py"}, {"content", 7}},
       false,
       R"({"error":"coding_content_invalid","written":false})"},
      {"content past 64000 bytes",
       "coding_write_file",
       {{"path", "src/app.py"}, {"content", std::string(64001, 'x')}},
       false,
       R"({"error":"coding_content_invalid","written":false})"},
      {"a path with dot-dot",
       "coding_read_file",
       {{"path", "src/../docs/notes.md"}},
       false,
       R"({"error":"coding_read_denied"})"},
      {"an allowed write",
       "coding_write_file",
       {{"path", "src/app.py"}, {"content", fixed}},
       true,
       R"({"written":true})"},
      {"a new file in a new directory",
       "coding_write_file",
       {{"path", "src/pkg/util.py"}, {"content", "X = 1\n"}},
       true,
       R"({"written":true})"},
      {"a checkpoint", "coding_checkpoint", {}, true, "null"},
  };
  j::Array turn_steps;
  // Answers the turn/start request itself; the notifications and tool calls follow while the turn
  // is running.
  turn_steps.push_back(j::Object{{"respond", j::Object{}}});
  turn_steps.push_back(
      j::Object{{"notify", "turn/started"},
                {"params", j::Object{{"threadId", "${threadId}"},
                                     {"turn", j::Object{{"id", "${turnId}"}, {"status", "inProgress"}}}}}});
  for (std::size_t i = 0; i < steps.size(); ++i)
    turn_steps.push_back(CallStep(steps[i], static_cast<int>(i)));
  // No usage is scripted here, which is why the run reports the missing-usage status further down.
  turn_steps.push_back(j::Object{{"notify", "turn/completed"},
                                 {"params", j::Object{{"turn", j::Object{{"id", "${turnId}"},
                                                                         {"threadId", "${threadId}"},
                                                                         {"status", "completed"}}}}}});
  // The thread answers with fake-model although the run asks for gpt-test, so the assertions can
  // tell the served model from the requested one.
  const j::Object script{
      {"methods",
       j::Object{{"thread/start", j::Object{{"result", j::Object{{"thread", j::Object{{"id", "thread-1"}}},
                                                                 {"model", "fake-model"},
                                                                 {"modelProvider", "fake"}}}}},
                 {"turn/start", j::Array{j::Object{{"steps", std::move(turn_steps)}}}}}}};
  auto server = base::testkit::FakeAppServer::FromScript(JSONText(script));
  ASSERT_TRUE(server) << server.error().text();
  auto engine = std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server));
  const std::string log = (dir.path() / "app-server.jsonl").string();
  // Set before the WebSocket front exists, so the log covers the traffic from the first request
  // on.
  engine->SetLog(log);
  base::testkit::FakeAppServerWebSocket ws(engine);

  Config config{.StateRoot = (dir.path() / "coding-agent").string(),
                .GitExecutable = testing::kSystemGit,
                .Endpoint = ws.url()};
  Project p;
  p.Root = repo.string();
  p.ReadPaths = {"src/", "tests/"};
  // Wider than the request's allowed_paths: the project rule permits all of src/, and the request
  // then picks two files from it.
  p.WritePaths = {"src/"};
  p.ProtectedPaths = {"src/generated/"};
  // Passes only if both writes reached the tree being checked. The old body makes total(2, 3)
  // return 0 and the exit code 1, the new one returns 5 and gives 0, and importing pkg.util needs
  // the new file.
  p.Checks = {Check{"compiles",
                    {"/usr/bin/python3", "-c",
                     "import sys; sys.path.insert(0, 'src'); import app, pkg.util; "
                     "sys.exit(0 if app.total(2, 3) == 5 else 1)"}}};
  // The two changed files use up this limit exactly, so another changed file would exceed it.
  p.MaxFiles = 2;
  p.MaxLines = 10;
  p.CloudModelPolicy = "minimal";
  config.Projects["p1"] = p;
  Service s(config);
  // src/pkg/util.py does not exist at the base commit: a file the model is to create has to be
  // named here beforehand.
  const j::Object args{
      {"approved", true},         {"authorization_interaction_id", "int-1"},
      {"project_id", "p1"},       {"expected_commit", base},
      {"goal", "Make total add"}, {"allowed_paths", j::Array{"src/app.py", "src/pkg/util.py"}},
      {"model", "gpt-test"}};
  skill::Result r =
      s.Execute(base::Context::Background(), "wf-1", CodingDispatch("coding_change_candidate", args));
  ASSERT_EQ(r.status, "success") << r.error_code;
  // Names only the two approved files, although the steps also tried tests/test_app.py and
  // src/generated/x.py.
  EXPECT_EQ(*r.result->FindArray("changed_files"), (j::Array{"src/app.py", "src/pkg/util.py"}));
  const j::Object& usage = *r.result->FindObject("usage");
  // The missing-usage marker stands beside the provider fields, because runAgent adds those to
  // whichever usage object it has.
  EXPECT_EQ(*usage.FindString("usage_status"), "provider_did_not_return_usage");
  EXPECT_EQ(*usage.FindString("provider"), "fake");
  EXPECT_EQ(*usage.FindString("model"), "fake-model");
  EXPECT_EQ(*usage.FindString("provider_request_id"), "turn-1");
  EXPECT_EQ(*r.result->FindString("model"), "fake-model");

  // The thread got the three tools and the turn input in its fixed form.
  const auto server_log = base::testkit::FakeAppServerLog::Read(log);
  const auto threads = server_log.Requests("thread/start");
  ASSERT_EQ(threads.size(), 1u);
  const j::Array& tools = *threads[0].FindObject("params")->FindArray("dynamicTools");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(*tools[2].AsObject().FindString("name"), "coding_checkpoint");
  const auto turns = server_log.Requests("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  // Compared as text, so the order of the keys and the absence of spaces are part of the
  // expectation.
  EXPECT_EQ(
      *turns[0].FindObject("params")->FindArray("input")->at(0).AsObject().FindString("text"),
      R"({"allowed_paths":["src/app.py","src/pkg/util.py"],"goal":"Make total add","read_paths":["src/","tests/"]})");
  // Every tool answer as the model got it, in order.
  std::vector<j::Object> answers;
  for (const std::string& line : server_log.received) {
    auto v = j::Read(line);
    // Picks the client's answers out of all received lines: requests have no result member, and
    // ids below 1001 are passed over.
    if (v && v->IsObject() && v->AsObject().Contains("result") && v->AsObject().FindNumber("id") &&
        v->AsObject().FindNumber("id")->AsInt64() >= 1001) {
      answers.push_back(*v->AsObject().FindObject("result"));
    }
  }
  // An assertion, not an expectation, because the loop below indexes answers by step and would run
  // past the end of a shorter list.
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(answers[i].FindBool("success"), steps[i].success);
    // The text is itself JSON. A read wraps the file in a content member, and the checkpoint's
    // empty value arrives as the word null.
    EXPECT_EQ(*answers[i].FindArray("contentItems")->at(0).AsObject().FindString("text"), steps[i].answer);
  }

  // Evidence: the before-turn snapshot first, the notifications and the checkpoint, the
  // after-turn snapshot, and the closing event last.
  fs::path cand;
  // The candidate's directory is named by a new id, so it is found by listing. This state root has
  // served one run, which leaves one candidate to find.
  for (const auto& e : fs::directory_iterator(config.StateRoot))
    if (e.is_directory()) cand = e.path();
  const std::string obs = (cand / "observation").string();
  std::vector<std::string> kinds, reasons;
  j::Object last;
  // Event numbers start at 1, and the first failed read ends the loop. A gap in the numbers would
  // stop it early, and the check for the closing kind would then fail.
  for (int64_t n = 1;; ++n) {
    auto e = readEvidence(obs, n);
    if (!e) break;
    kinds.push_back(*e->FindString("kind"));
    if (kinds.back() == kEventSnapshot) reasons.push_back(*e->FindObject("data")->FindString("reason"));
    last = *e;
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"before_turn", "agent_checkpoint", "after_turn_return"}));
  // Three snapshots, at least one Codex event and the closing event make five. The assertion also
  // guards front and back against an empty list.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), kEventSnapshot);
  EXPECT_EQ(kinds.back(), kEventFinished);
  EXPECT_EQ(*last.FindObject("data"),
            (j::Object{{"coverage_complete", true}, {"turn_completed", true}, {"turn_status", "completed"}}));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), std::string(kEventCodex)), kinds.end());
  auto first = readEvidence(obs, 1);
  const j::Object& before = *first->FindObject("data")->FindObject("files");
  // The old text shows that this snapshot was taken before the model's write, since the same path
  // holds the new body later in the turn.
  EXPECT_EQ(*before.FindString("src/app.py"), "def total(a, b):\n    return 0\n");
  EXPECT_FALSE(before.Contains("docs/notes.md"));
}

// A turn's end decides the run: the candidate fails with the turn's code and keeps the
// usage object; the evidence still closes with "observation_finished".
TEST(AgentTurn, ATurnThatDidNotCompleteFailsTheCandidate) {
  struct Case {
    std::string name;
    j::Array steps;  // after the answer and a write of the approved file
    std::string code;
    bool finished;  // "observation_finished" written last
  };
  // The extra members go into the turn object itself, so a scripted error sits beside the status.
  auto completed = [](std::string status, j::Object extra = {}) {
    j::Object turn{{"id", "${turnId}"}, {"threadId", "${threadId}"}, {"status", std::move(status)}};
    for (const auto& m : extra) turn.Set(m.key, m.value);
    return j::Object{{"notify", "turn/completed"}, {"params", j::Object{{"turn", std::move(turn)}}}};
  };
  // The second case has the status completed and fails only through its error message, so the two
  // cases cover both halves of runAgent's last condition.
  const std::vector<Case> cases = {
      {"interrupted", j::Array{completed("interrupted")}, "coding_agent_turn_failed", true},
      {"completed with an error message",
       j::Array{completed("completed", j::Object{{"error", j::Object{{"message", "quota"}}}})},
       "coding_agent_turn_failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a single candidate under the state root, which the
    // search below relies on.
    base::testkit::TempDir dir("agentend");
    const fs::path repo = dir.path() / "project";
    const std::string base = MakeRepo(repo, {{"src/app.py", "x = 0\n"}});
    // The write is approved and within the limits, so the failure cannot come from a missing or
    // forbidden change. turn/started is left out, so the turn id in the usage does not depend on
    // it.
    j::Array steps{
        j::Object{{"respond", j::Object{}}},
        CallStep({"", "coding_write_file", {{"path", "src/app.py"}, {"content", "x = 1\n"}}, true, ""}, 0)};
    for (const auto& s : c.steps) steps.push_back(s);
    const j::Object script{
        {"methods",
         j::Object{{"thread/start", j::Object{{"result", j::Object{{"thread", j::Object{{"id", "thread-1"}}},
                                                                   {"model", "fake-model"},
                                                                   {"modelProvider", "fake"}}}}},
                   {"turn/start", j::Array{j::Object{{"steps", std::move(steps)}}}}}}};
    auto server = base::testkit::FakeAppServer::FromScript(JSONText(script));
    ASSERT_TRUE(server) << server.error().text();
    base::testkit::FakeAppServerWebSocket ws(
        std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    Config config{.StateRoot = (dir.path() / "coding-agent").string(),
                  .GitExecutable = testing::kSystemGit,
                  .Endpoint = ws.url()};
    Project p;
    p.Root = repo.string();
    p.ReadPaths = {"src/"};
    p.WritePaths = {"src/"};
    // This check would pass on any tree, which leaves the turn's end as the cause of the failure.
    p.Checks = {Check{"true", {"/bin/true"}}};
    p.MaxFiles = 1;
    p.MaxLines = 10;
    p.CloudModelPolicy = "minimal";
    config.Projects["p1"] = p;
    Service s(config);
    const j::Object args{{"approved", true},   {"authorization_interaction_id", "int-1"},
                         {"project_id", "p1"}, {"expected_commit", base},
                         {"goal", "Set x"},    {"allowed_paths", j::Array{"src/app.py"}}};
    skill::Result r =
        s.Execute(base::Context::Background(), "wf-1", CodingDispatch("coding_change_candidate", args));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    ASSERT_TRUE(r.result);
    // runAgent fills the usage before it chooses the error, so a failed run can still be traced to
    // its turn.
    EXPECT_EQ(*r.result->FindObject("usage")->FindString("provider_request_id"), "turn-1");
    // The file was written, yet a failed turn offers no commit that could be taken further.
    EXPECT_FALSE(r.result->Contains("candidate_commit"));
    fs::path cand;
    for (const auto& e : fs::directory_iterator(config.StateRoot))
      if (e.is_directory()) cand = e.path();
    // Ends as the number of the last readable event: with events 1 to 7 the read of 8 fails and
    // last stays 7. With no events it stays 0, and the assertion on the closing event fails.
    int64_t last = 0;
    while (readEvidence((cand / "observation").string(), last + 1)) ++last;
    auto closing = readEvidence((cand / "observation").string(), last);
    ASSERT_TRUE(closing);
    EXPECT_EQ(*closing->FindString("kind") == kEventFinished, c.finished);
    // This flag repeats the server's status alone, so the case with the error message expects true
    // even though the candidate failed.
    EXPECT_EQ(closing->FindObject("data")->FindBool("turn_completed"),
              std::optional<bool>(c.name != "interrupted"));
  }
}

}  // namespace
}  // namespace veskcore::codingagent
