// Change candidates through the dispatcher: request checks, the attempt rule, and the
// build pipeline's gates over real git and real check programs.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::MakeRepo;
using testing::RunGit;
using testing::WriteText;

// Plays the model's part of a candidate: edits the clone as a turn's file tools would.
class EditingAgent final : public ModelBackend {
 public:
  // The default edit makes total(2, 3) return 5, which the unit check tests. It replaces one line,
  // so it costs 1 file and 2 lines of the budgets.
  std::function<void(const fs::path& clone)> edit = [](const fs::path& clone) {
    WriteText(clone / "src/app.py", "def total(a, b):\n    return a + b\n");
  };
  // Returned together with the usage, so a failed turn can still be seen to report its tokens.
  std::optional<base::Error> error;
  // Counts the turns, which lets a test show that a refused or replayed call didn't reach the
  // model.
  int turns = 0;

  // Sends Service::agentTurn to this class instead of the built-in runAgent.
  bool HasAgent() const override { return true; }
  AgentOutcome RunAgent(const base::Context&, const std::string& clone, const std::string& goal,
                        const std::vector<std::string>& allowed, const Project&,
                        const std::string& model) override {
    ++turns;
    // A null edit leaves the clone as it is, which the build refuses as a change of no files.
    if (edit) edit(clone);
    return {j::Object{{"input_tokens", 7}, {"model", "gpt-test"}}, error};
  }
  ModelOutcome Analyze(const base::Context&, const std::string&, const std::string&,
                       const std::string&) override {
    return {.text = "", .usage = std::nullopt, .error = base::Error("unused")};
  }
  ModelOutcome GenerateArtifact(const base::Context&, const std::string&, const std::string&,
                                const std::string&, std::string_view) override {
    return {.text = "", .usage = std::nullopt, .error = base::Error("unused")};
  }
};

// The project, the check script and the state root all live in one temporary directory. Run makes
// a new Service for each call, so an earlier attempt is known to a later call through the records
// on disk, not through memory.
class Candidate : public ::testing::Test {
 public:
  void SetUp() override {
    repo_ = dir_.path() / "project";
    // At the base, total returns 0 and the unit check would fail, so a verified candidate proves
    // that the edit reached the verify clone. The ignored cache/ directory serves the cases about
    // files that git status doesn't report.
    base_ = MakeRepo(repo_, {{"src/app.py", "def total(a, b):\n    return 0\n"},
                             {"tests/test_app.py", "import app\n"},
                             {".gitignore", "cache/\n"}});
    // A python check that imports the candidate's code and reports its environment.
    const std::string check_py = (dir_.path() / "check.py").string();
    WriteText(check_py,
              "import os, sys\nsys.path.insert(0, 'src')\nimport app\n"
              "print('bytecode', os.environ.get('PYTHONDONTWRITEBYTECODE'))\n"
              "print('token', os.environ.get('TESSI_DESKTOP_TOKEN', 'absent'))\n"
              "sys.exit(0 if app.total(2, 3) == 5 else 1)\n");
    Project p;
    p.Root = repo_.string();
    p.ReadPaths = {"src/", "tests/"};
    p.WritePaths = {"src/"};
    // Lies inside the write path src/, so a request for it is refused by the protection alone.
    p.ProtectedPaths = {"src/generated/"};
    p.Checks = {Check{"unit", {"/usr/bin/python3", check_py}},
                Check{"shell", {"/bin/sh", "-c", "test -f src/app.py"}}};
    // Small budgets keep the limit cases short; the default edit fits in both.
    p.MaxFiles = 2;
    p.MaxLines = 10;
    p.CloudModelPolicy = "minimal";
    config_.StateRoot = (dir_.path() / "coding-agent").string();
    config_.GitExecutable = testing::kSystemGit;
    config_.Projects["p1"] = p;
  }
  // Changes made through this reference hold for later calls too, so tests that loop over cases
  // put the original back.
  Project& project() { return config_.Projects["p1"]; }
  // A request that passes every check. Tests change one key of it, and base_ is read at each call,
  // so a new base is picked up.
  j::Object Args() const {
    return j::Object{{"approved", true},
                     {"authorization_interaction_id", "int-1"},
                     {"project_id", "p1"},
                     {"expected_commit", base_},
                     {"goal", "Make total add its arguments"},
                     {"allowed_paths", j::Array{"src/app.py"}},
                     {"model", "gpt-test"}};
  }
  // The default dispatch and workflow are the same each time, so two plain calls with equal
  // arguments are a replay. Pass another workflow to get a new attempt.
  skill::Result Run(const j::Object& args, std::string dispatch = "d-1", std::string workflow = "wf-1") {
    Service s(config_, &agent_);
    return s.Execute(base::Context::Background(), workflow,
                     CodingDispatch("coding_change_candidate", args, dispatch));
  }
  // An absent state root counts as no candidates. The order of a directory listing is unspecified,
  // so front() names a particular candidate only while there is one.
  std::vector<fs::path> Candidates() const {
    std::vector<fs::path> out;
    if (!fs::exists(config_.StateRoot)) return out;
    for (const auto& e : fs::directory_iterator(config_.StateRoot))
      if (e.is_directory()) out.push_back(e.path());
    return out;
  }
  Record RecordOf(const fs::path& d) const {
    return j::Decode<Record>(*base::ReadFile((d / "record.json").string())).value();
  }

  base::testkit::TempDir dir_{"candidate"};
  fs::path repo_;
  std::string base_;
  Config config_;
  EditingAgent agent_;
};

// Each case breaks one thing in a valid request or project, so the returned code tells which check
// refused it. The numbers sit just past their limits: 0 and 21 files, 2001 lines, 16001 bytes.
TEST_F(Candidate, RequestsAreCheckedInOrderBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    std::function<void(j::Object&, Project&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"approved as the string true", [](j::Object& a, Project&) { a.Set("approved", "true"); },
       "coding_authorization_required"},
      {"a blank authorization", [](j::Object& a, Project&) { a.Set("authorization_interaction_id", "  "); },
       "coding_authorization_required"},
      {"an unknown project", [](j::Object& a, Project&) { a.Set("project_id", "p9"); },
       "coding_project_not_ready"},
      {"max files 0", [](j::Object&, Project& p) { p.MaxFiles = 0; }, "coding_project_not_ready"},
      {"max files 21", [](j::Object&, Project& p) { p.MaxFiles = 21; }, "coding_project_not_ready"},
      {"max lines 2001", [](j::Object&, Project& p) { p.MaxLines = 2001; }, "coding_project_not_ready"},
      {"another model policy", [](j::Object&, Project& p) { p.CloudModelPolicy = "full"; },
       "coding_project_not_ready"},
      {"a relative root", [](j::Object&, Project& p) { p.Root = "project"; }, "coding_project_not_ready"},
      {"no checks", [](j::Object&, Project& p) { p.Checks.clear(); }, "coding_project_not_ready"},
      {"a short commit", [](j::Object& a, Project&) { a.Set("expected_commit", "abc123"); },
       "coding_request_invalid"},
      {"a goal of 16001 bytes", [](j::Object& a, Project&) { a.Set("goal", std::string(16001, 'g')); },
       "coding_request_invalid"},
      {"allowed paths as one string", [](j::Object& a, Project&) { a.Set("allowed_paths", "src/app.py"); },
       "coding_scope_invalid"},
      {"no allowed path", [](j::Object& a, Project&) { a.Set("allowed_paths", j::Array{}); },
       "coding_scope_invalid"},
      {"one path more than max files",
       [](j::Object& a, Project&) {
         // All three lie under src/, so the count alone, 3 against MaxFiles of 2, is what refuses
         // them.
         a.Set("allowed_paths", j::Array{"src/a.py", "src/b.py", "src/c.py"});
       },
       "coding_scope_invalid"},
      {"a number among the paths",
       [](j::Object& a, Project&) {
         // The first path is valid, so the loop has already accepted one entry when it meets the
         // number; the list must still be refused as a whole.
         a.Set("allowed_paths", j::Array{"src/a.py", 1});
       },
       "coding_scope_invalid"},
      {"a protected path",
       [](j::Object& a, Project&) { a.Set("allowed_paths", j::Array{"src/generated/x.py"}); },
       "coding_scope_denied"},
      {"a path outside the write paths",
       [](j::Object& a, Project&) { a.Set("allowed_paths", j::Array{"tests/t.py"}); }, "coding_scope_denied"},
      {"a directory", [](j::Object& a, Project&) { a.Set("allowed_paths", j::Array{"src/"}); },
       "coding_scope_denied"},
      {"a check with a relative program", [](j::Object&, Project& p) { p.Checks[1].Argv[0] = "sh"; },
       "coding_check_not_configured"},
      {"a check without an id", [](j::Object&, Project& p) { p.Checks[0].ID.clear(); },
       "coding_check_not_configured"},
  };
  const Project original = project();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    j::Object args = Args();
    // Undoes the previous case's change to the configuration before the next one is made.
    project() = original;
    c.change(args, project());
    skill::Result r = Run(args);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.code);
    // No directory means no attempt was recorded. That is also why all cases can share one
    // workflow without running into the one-attempt rule.
    EXPECT_TRUE(Candidates().empty());
  }
  EXPECT_EQ(agent_.turns, 0);
}

// Follows one success from the answer to the files behind it, then calls again in the same
// workflow: an equal request gets the stored result, any other is refused.
TEST_F(Candidate, AVerifiedCandidateIsReplayedAndTheWorkflowGetsNoSecondAttempt) {
  j::Object args = Args();
  args.Set("goal", std::string(16000, 'g'));  // the longest goal allowed
  ::setenv("TESSI_DESKTOP_TOKEN", "desktop-secret", 1);
  skill::Result r = Run(args);
  ::unsetenv("TESSI_DESKTOP_TOKEN");
  ASSERT_EQ(r.status, "success") << r.error_code;
  ASSERT_EQ(Candidates().size(), 1u);
  const fs::path dir = Candidates().front();
  const Record rec = RecordOf(dir);
  EXPECT_EQ(rec.Status, "verified");
  // The directory name and the record's ID must agree, since later calls find a candidate by its
  // directory.
  EXPECT_EQ(rec.ID, dir.filename().string());
  EXPECT_EQ(rec.Base, base_);
  EXPECT_EQ(rec.Request, args);
  EXPECT_EQ(rec.ErrorCode, "");
  ASSERT_TRUE(rec.Result);
  // The stored result is what a replay answers with, so it must equal the first answer in full.
  EXPECT_EQ(*rec.Result, *r.result);
  const j::Object& out = *r.result;
  EXPECT_EQ(*out.FindString("provider"), "codex_app_server");
  EXPECT_EQ(*out.FindString("model"), "gpt-test");
  EXPECT_EQ(*out.FindString("candidate_ref"), rec.ID);
  EXPECT_EQ(*out.FindString("candidate_commit"), rec.Commit);
  EXPECT_EQ(*out.FindArray("changed_files"), (j::Array{"src/app.py"}));
  EXPECT_EQ(*out.FindArray("checks"), (j::Array{"unit", "shell"}));
  // The "+" makes sure the line is shown as added, not as context.
  EXPECT_NE(out.FindString("diff")->find("+    return a + b"), std::string::npos);
  // The candidate commit holds the change on top of the base; the project is untouched.
  EXPECT_EQ(RunGit((dir / "verify").string(), {"rev-parse", rec.Commit + "^"}), base_);
  EXPECT_EQ(RunGit(repo_.string(), {"status", "--porcelain"}), "");
  // Checks ran without the adapter's secrets, with bytecode writing off, logs 0600.
  const std::string log = *base::ReadFile((dir / "check-0.log").string());
  // Printed by the check script from its own environment, so this shows what the program really
  // received.
  EXPECT_NE(log.find("bytecode 1"), std::string::npos) << log;
  EXPECT_NE(log.find("token absent"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "check-1.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Replay: same dispatch and arguments answer the stored result without a new build.
  skill::Result again = Run(args);
  EXPECT_EQ(again.status, "success");
  EXPECT_EQ(again.result, r.result);
  // Still one turn: the second answer came from the record.
  EXPECT_EQ(agent_.turns, 1);
  j::Object changed = args;
  // Another model with the same goal is enough to make it a different request.
  changed.Set("model", "other");
  for (const auto& [name, a, dispatch] : std::vector<std::tuple<std::string, j::Object, std::string>>{
           {"a new dispatch", args, "d-2"}, {"one changed argument", changed, "d-1"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(a, dispatch).error_code, "coding_attempt_exhausted_or_recovery_required");
  }
  EXPECT_EQ(Candidates().size(), 1u);
  EXPECT_EQ(agent_.turns, 1);
}

// A failed build uses up the attempt just as a verified one does, but the rule is per workflow.
TEST_F(Candidate, AFailedCandidateEndsTheWorkflowsAttemptsButNotAnothers) {
  agent_.edit = nullptr;  // the model changes nothing
  skill::Result r = Run(Args());
  EXPECT_EQ(r.error_code, "coding_file_budget_failed");
  // The turn took place, so provider and usage must survive the failure. candidate_commit must be
  // absent, because build() sets it after the last check.
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result->FindString("provider"), "codex_app_server");
  EXPECT_EQ(r.result->FindObject("usage")->FindNumber("input_tokens")->AsInt64(), 7);
  EXPECT_FALSE(r.result->Contains("candidate_commit"));
  const Record rec = RecordOf(Candidates().front());
  EXPECT_EQ(rec.Status, "failed");
  EXPECT_EQ(rec.ErrorCode, "coding_file_budget_failed");
  EXPECT_EQ(rec.Commit, "");
  // The equal request doesn't get its old error back: a verified record alone is replayed.
  EXPECT_EQ(Run(Args()).error_code, "coding_attempt_exhausted_or_recovery_required")
      << "a replay of the failure";
  // Takes the default edit from a fresh agent, so that the next attempt can succeed.
  agent_.edit = EditingAgent().edit;
  // Same dispatch and arguments as the failed call; the workflow alone differs.
  EXPECT_EQ(Run(Args(), "d-1", "wf-2").status, "success");
  EXPECT_EQ(Candidates().size(), 2u);
}

// Both stages of a damaged record are covered: no file at all, then valid JSON that isn't a
// record. The second call uses another workflow to show that the refusal isn't tied to one caller.
TEST_F(Candidate, AStrayCandidateDirectoryWithoutARecordBlocksEveryCall) {
  // The name has the length of a candidate id, so the scan takes the directory for a candidate.
  fs::create_directories(fs::path(config_.StateRoot) / std::string(32, 'e'));
  EXPECT_EQ(Run(Args()).error_code, "coding_receipt_unreadable");
  WriteText(fs::path(config_.StateRoot) / std::string(32, 'e') / "record.json", "[1]");
  EXPECT_EQ(Run(Args(), "d-1", "wf-9").error_code, "coding_receipt_invalid");
  EXPECT_EQ(agent_.turns, 0);
}

// Runs each gate of build() on both sides of its limit where it has one. A case that should pass a
// gate shows it by failing at a later one.
TEST_F(Candidate, TheGatesHoldTheChangeToItsScopeBudgetsAndChecks) {
  // A line of n bytes replacing the function body gives a review diff whose size grows
  // by one byte per byte of n; the probe finds the n of exactly 32000 bytes.
  auto body_of_diff = [&](std::size_t n) {
    // The base lines stay and one line of n bytes is added, so the rest of the diff keeps its size
    // while n changes.
    WriteText(repo_ / "src/app.py", "def total(a, b):\n    return 0\n" + std::string(n, 'x') + "\n");
    const std::size_t size = RunGit(repo_.string(), {"diff", "--no-ext-diff", "--no-textconv"}).size();
    // Puts the file back, since a project with a pending change would fail the cases below before
    // they reach their gate.
    RunGit(repo_.string(), {"checkout", "--", "src/app.py"});
    return size;
  };
  // If the probe of 1000 bytes gave a diff of 1200, the rest would be 200 and exact would be 1000
  // + 30800 = 31800. The assertion below confirms the result by measuring it.
  const std::size_t exact = 1000 + (32000 - body_of_diff(1000));
  ASSERT_EQ(body_of_diff(exact), 32000u);
  struct Case {
    std::string name;
    std::function<void(const fs::path& clone)> edit;
    std::function<void(Candidate&)> setup;
    std::string code;  // "" = verified
    // False for the cases that fail before the agent turn, when there is no usage to report yet.
    bool has_result = true;
  };
  // Adds text after the unchanged function, so total isn't repaired and the unit check fails.
  // coding_check_failed:unit therefore means that the budget and size gates let the change
  // through.
  auto add_line = [](const std::string& text) {
    return
        [text](const fs::path& c) { WriteText(c / "src/app.py", "def total(a, b):\n    return 0\n" + text); };
  };
  const std::vector<Case> cases = {
      {"the project advanced since the request", nullptr,
       [](Candidate& t) {
         // The extra commit leaves no pending change behind, so the moved HEAD is the one thing
         // wrong.
         WriteText(t.repo_ / "src/more.py", "x = 1\n");
         RunGit(t.repo_.string(), {"add", "--all"});
         RunGit(t.repo_.string(), {"commit", "-qm", "more"});
       },
       "coding_expected_commit_mismatch", false},
      {"an untracked file in the project", nullptr,
       [](Candidate& t) { WriteText(t.repo_ / "notes.txt", "draft\n"); }, "coding_source_not_clean", false},
      {"a file changed outside the allowed paths",
       [](const fs::path& c) {
         // The second file is inside the project's write paths but not in the request's list,
         // which is the narrower limit the gate has to hold. The budget of 3 files keeps the
         // earlier gate from answering first.
         WriteText(c / "src/app.py", "def total(a, b):\n    return a + b\n");
         WriteText(c / "src/other.py", "y = 2\n");
       },
       [](Candidate& t) { t.project().MaxFiles = 3; }, "coding_scope_gate_failed"},
      {"two files past a budget of one",
       [](const fs::path& c) {
         // The second file is out of scope as well. The expected budget code fixes the order:
         // files are counted before their paths are checked.
         WriteText(c / "src/app.py", "def total(a, b):\n    return a + b\n");
         WriteText(c / "tests/test_app.py", "import app\nassert True\n");
       },
       [](Candidate& t) { t.project().MaxFiles = 1; }, "coding_file_budget_failed"},
      {"a binary change", [](const fs::path& c) { WriteText(c / "src/app.py", std::string("\0\1\2", 3)); },
       nullptr, "coding_binary_rejected"},
      {"exactly max lines", add_line("a\nb\nc\n"), [](Candidate& t) { t.project().MaxLines = 3; },
       "coding_check_failed:unit"},
      {"one line past max lines", add_line("a\nb\nc\nd\n"), [](Candidate& t) { t.project().MaxLines = 3; },
       "coding_line_budget_failed"},
      {"a review diff of exactly 32000 bytes", add_line(std::string(exact, 'x') + "\n"), nullptr,
       "coding_check_failed:unit"},
      {"a review diff of 32001 bytes", add_line(std::string(exact + 1, 'x') + "\n"), nullptr,
       "coding_review_payload_too_large"},
      {"a check that fails after one that passes", nullptr,
       [](Candidate& t) {
         // Exits with an error after writing a line, which is read back from its log at the end of
         // the loop.
         t.project().Checks[1].Argv = {"/bin/sh", "-c", "echo no; exit 3"};
       },
       "coding_check_failed:shell"},
      {"a check that leaves an ignored cache file", nullptr,
       [](Candidate& t) {
         // The program succeeds and git status would show nothing, as cache/ is ignored. The
         // expected refusal shows that the snapshot after a check takes ignored files in.
         t.project().Checks[1].Argv = {"/bin/sh", "-c", "mkdir -p cache && echo x > cache/c"};
       },
       "coding_check_modified_candidate"},
      {"a check program that does not exist", nullptr,
       [](Candidate& t) { t.project().Checks[0].Argv = {"/nonexistent/check"}; }, "coding_check_failed:unit"},
      {"an agent turn that failed", nullptr,
       [](Candidate& t) { t.agent_.error = base::Error("coding_agent_turn_failed"); },
       "coding_agent_turn_failed"},
      {"verified", nullptr, nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Project original = project();
    // Resets both the edit and the error a previous case may have set.
    agent_ = EditingAgent();
    // In this table a null edit stands for the default edit, not for an agent that changes
    // nothing.
    if (c.edit) agent_.edit = c.edit;
    if (c.setup) c.setup(*this);
    // Each case uses up its workflow's attempt, so each needs a workflow of its own.
    const std::string workflow = "wf-gate-" + std::to_string(n++);
    skill::Result r = Run(Args(), "d-1", workflow);
    project() = original;
    // Leave the project at its base and clean for the next case.
    RunGit(repo_.string(), {"reset", "-q", "--hard", base_});
    // -x removes ignored files and -d directories, which the reset leaves behind.
    RunGit(repo_.string(), {"clean", "-qfdx"});
    fs::path dir;
    // Candidates of earlier cases are still there, so the one of this case is found by its
    // workflow.
    for (const fs::path& d : Candidates())
      if (RecordOf(d).Workflow == workflow) dir = d;
    // Even a case that fails at the first gate has a directory, because the record is written
    // before the build starts.
    ASSERT_FALSE(dir.empty());
    const Record rec = RecordOf(dir);
    if (c.code.empty()) {
      EXPECT_EQ(r.status, "success") << r.error_code;
      EXPECT_EQ(rec.Status, "verified");
      continue;
    }
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(rec.Status, "failed");
    EXPECT_EQ(rec.ErrorCode, c.code);
    // The stored and the returned result must agree on whether the turn was reached.
    EXPECT_EQ(rec.Result.has_value(), c.has_result);
    EXPECT_EQ(r.result.has_value(), c.has_result);
    if (c.code == "coding_check_failed:shell") {
      EXPECT_TRUE(fs::exists(dir / "check-0.log"));
      // Holds the program's whole output, while check-0.log shows that the check before it ran
      // too.
      EXPECT_EQ(*base::ReadFile((dir / "check-1.log").string()), "no\n");
    }
  }
}

// Acceptance over real git: the verify clone's tree must be what was verified, and the
// accepted reference is created once and never moved.
TEST_F(Candidate, AcceptanceMarksTheVerifiedCommitOnceAndOnlyIfItsTreeIsUnchanged) {
  skill::Result made = Run(Args());
  ASSERT_EQ(made.status, "success") << made.error_code;
  const fs::path dir = Candidates().front();
  const Record rec = RecordOf(dir);
  const fs::path verify = dir / "verify";
  // Makes a second, failed candidate in another workflow, for the case that tries to accept one
  // that was not verified.
  agent_.edit = nullptr;
  ASSERT_EQ(Run(Args(), "d-1", "wf-failed").error_code, "coding_file_budget_failed");
  std::string failed_id;
  for (const fs::path& d : Candidates())
    if (RecordOf(d).Workflow == "wf-failed") failed_id = d.filename().string();

  // The blanks around the summary are there to be trimmed; the accepted result below has
  // "Reviewed.".
  const j::Object good{
      {"candidate_ref", rec.ID}, {"review_candidate_ref", rec.ID},          {"decision", "passed"},
      {"approved", true},        {"authorization_interaction_id", "int-2"}, {"summary", "  Reviewed.  "}};
  auto accept = [&](const j::Object& args, const std::string& workflow = "wf-1") {
    Service s(config_, &agent_);
    return s.Execute(base::Context::Background(), workflow,
                     CodingDispatch("coding_change_accept", args, "d-acc"));
  };
  auto with = [&](const char* key, j::Value v) {
    j::Object a = good;
    a.Set(key, std::move(v));
    return a;
  };
  // Changes both references together. If they differed, the request would be refused for that,
  // before the candidate is looked up.
  auto naming = [&](const std::string& id) {
    j::Object a = with("candidate_ref", id);
    a.Set("review_candidate_ref", id);
    return a;
  };
  j::Object no_auth = good;
  no_auth.Erase("authorization_interaction_id");
  struct Case {
    std::string name;
    j::Object args;
    std::string workflow, code;
  };
  // The two codes separate the stages: a request that doesn't authorize a delivery, and a
  // well-formed one whose candidate is unknown, failed or owned by another workflow.
  const std::vector<Case> refused = {
      {"decision approved", with("decision", "approved"), "wf-1", "coding_delivery_not_authorized"},
      {"decision failed", with("decision", "failed"), "wf-1", "coding_delivery_not_authorized"},
      {"approved as a string", with("approved", "true"), "wf-1", "coding_delivery_not_authorized"},
      {"a review of another candidate", with("review_candidate_ref", std::string(32, 'a')), "wf-1",
       "coding_delivery_not_authorized"},
      {"a candidate ref that is no id", with("candidate_ref", "../x"), "wf-1",
       "coding_delivery_not_authorized"},
      {"no authorization", no_auth, "wf-1", "coding_delivery_not_authorized"},
      {"another workflow's candidate", good, "wf-2", "coding_candidate_identity_or_state_mismatch"},
      {"an unknown candidate", naming(std::string(32, 'b')), "wf-1",
       "coding_candidate_identity_or_state_mismatch"},
      {"a failed candidate", naming(failed_id), "wf-failed", "coding_candidate_identity_or_state_mismatch"},
  };
  // The refusals run before any acceptance, so the check after the loop can show that none of them
  // made the reference.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    skill::Result r = accept(c.args, c.workflow);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
  }
  EXPECT_EQ(RunGit(verify.string(), {"for-each-ref", "refs/heads/accepted"}), "");

  // Twice: the same commit both times, the reference made once.
  for (int i = 0; i < 2; ++i) {
    skill::Result r = accept(good);
    ASSERT_EQ(r.status, "success") << r.error_code;
    EXPECT_EQ(*r.result, (j::Object{{"status", "accepted"},
                                    {"candidate_ref", rec.ID},
                                    {"accepted_commit", rec.Commit},
                                    {"summary", "Reviewed."}}));
  }
  EXPECT_EQ(RunGit(verify.string(), {"rev-parse", "refs/heads/accepted"}), rec.Commit);
  // One hash in the output means one entry in the reference's log: the second acceptance didn't
  // write it again.
  EXPECT_EQ(RunGit(verify.string(), {"reflog", "show", "--format=%H", "refs/heads/accepted"}), rec.Commit);
  EXPECT_EQ(RecordOf(dir).Status, "verified") << "acceptance leaves the record alone";

  // A changed verify tree, ignored files included, is refused until it is as verified again.
  struct Change {
    // Each change comes with its undo, so the cases don't build on one another.
    std::string name;
    std::function<void()> make, undo;
  };
  const std::vector<Change> changes = {
      {"a changed file", [&] { WriteText(verify / "src/app.py", "changed\n"); },
       [&] {
         // Restores the file from the verified commit, in the index as well as in the working
         // tree.
         RunGit(verify.string(), {"checkout", rec.Commit, "--", "src/app.py"});
       }},
      {"a deleted file", [&] { fs::remove(verify / "src/app.py"); },
       [&] {
         RunGit(verify.string(), {"checkout", rec.Commit, "--", "src/app.py"});
       }},
      {"an ignored file", [&] { WriteText(verify / "cache/c", "x\n"); },
       [&] { fs::remove_all(verify / "cache"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(accept(good).error_code, "coding_candidate_changed_after_verification");
    c.undo();
    // A refusal leaves nothing behind: once the tree matches again, the same request is accepted.
    EXPECT_EQ(accept(good).status, "success");
  }

  // A reference that names another commit is a conflict, and stays as it was.
  RunGit(verify.string(), {"update-ref", "refs/heads/accepted", base_});
  EXPECT_EQ(accept(good).error_code, "coding_delivery_ref_conflict");
  // The reference must still name the other commit: a conflict is reported, not overwritten.
  EXPECT_EQ(RunGit(verify.string(), {"rev-parse", "refs/heads/accepted"}), base_);
}

// Every command the project's repository configures, each a script that leaves a marker:
// none runs under the candidate (both clones, the checks' snapshots) nor its acceptance.
class HostileRepository : public Candidate {
 public:
  // The base fixture must run first, as it creates the project this one adds to. base_ is replaced
  // because Args() has to name the project's new HEAD, or the build would stop at the commit
  // check.
  void SetUp() override {
    Candidate::SetUp();
    markers_ = dir_.path() / "markers";
    base_ = testing::MakeHostileRepository(repo_, dir_.path(), markers_);
  }
  std::vector<std::string> Markers() const { return testing::Markers(markers_); }
  fs::path markers_;
};

TEST_F(HostileRepository, NoCommandOfTheRepositoryRunsUnderTheAgent) {
  // Without this, a marker left by the setup's own git commands would look like one left by the
  // candidate.
  ASSERT_TRUE(Markers().empty()) << "the fixture itself ran a marker";
  // The default edit and both checks are used, so the run passes through both clones and every
  // snapshot before the acceptance.
  skill::Result made = Run(Args());
  ASSERT_EQ(made.status, "success") << made.error_code;
  const fs::path dir = Candidates().front();
  const Record rec = RecordOf(dir);
  Service s(config_, &agent_);
  skill::Result accepted = s.Execute(base::Context::Background(), "wf-1",
                                     CodingDispatch("coding_change_accept",
                                                    j::Object{{"candidate_ref", rec.ID},
                                                              {"review_candidate_ref", rec.ID},
                                                              {"decision", "passed"},
                                                              {"approved", true},
                                                              {"authorization_interaction_id", "int-2"}},
                                                    "d-acc"));
  EXPECT_EQ(accepted.status, "success") << accepted.error_code;
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // markers that were left.
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// A driver the project's files need is not run: the candidate fails before any clone.
TEST_F(HostileRepository, AFilterATrackedFileNeedsFailsTheCandidate) {
  struct Case {
    std::string name, attributes;
  };
  // In a key such as filter.lfs.v2.process, git takes everything between the first and the last
  // dot as the driver's name. The second case makes sure that "lfs.v2" is not cut at its inner
  // dot.
  const std::vector<Case> cases = {
      {"clean and smudge", "*.py filter=evil\n"},
      {"a process filter of a dotted name", "*.py filter=lfs.v2\n"},
  };
  RunGit(repo_, {"config", "filter.lfs.v2.process", (dir_.path() / "cmd-process").string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case commits new attributes, so base_ has to follow the new HEAD.
    base_ = testing::CommitHostileAttributes(repo_, c.attributes, {"evil", "lfs.v2"});
    // The workflow is different for each case, as the failed attempt before it has used up its
    // own.
    skill::Result r = Run(Args(), "d-" + c.name, "wf-" + c.name);
    EXPECT_EQ(r.error_code, "coding_git_filter_unsupported");
    EXPECT_EQ(Markers(), std::vector<std::string>{});
  }
  // "candidate" is the first clone's directory. Its absence shows that the build stopped at the
  // filters, ahead of the clone.
  EXPECT_FALSE(fs::exists(Candidates().front() / "candidate"));
}

}  // namespace
}  // namespace veskcore::codingagent
