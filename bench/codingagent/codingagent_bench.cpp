// The coding agent's file work beside plain floors: source reading of 80 files / 256000
// bytes against a recursive walk and read of the same files, the receipt scan over 1,000
// stored records against a plain read and decode of the same files, and the git runner
// against running `git rev-parse HEAD` directly; a candidate build against the same git
// commands in sh; one execution inspect poll over 1,000 candidates against a plain read.
// Ends with the ratios (wall time: git's work is a child's). Targets: 1.3x, 1.3x, 1.1x, 1.15x.
//   bench_codingagent --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/agent_internal.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/evidence.h"
#include "veskcore/internal/codingagent/workspace.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace {

namespace fs = std::filesystem;
namespace j = base::json;
namespace ca = veskcore::codingagent;

// The temp directory is declared first because members are initialised in declaration order and
// the three paths are built from it. The source tree serves the reading pair, the store the
// receipt pair and the repository the git pair.
struct Fixture {
  base::testkit::TempDir dir{"bench-coding"};
  fs::path source = dir.path() / "product";
  fs::path store = dir.path() / "analyses";
  fs::path repo = dir.path() / "repo";

  Fixture() {
    // 80 files of 3200 bytes in four directories: exactly the reading limits.
    for (int i = 0; i < 80; ++i) {
      // i % 4 spreads the files over m0 to m3, twenty in each, so file 5 is src/m1/f5.txt. The
      // leading src has to stay, since BM_ReadAnalysisSource asks for the scope "src/".
      const fs::path p = source / "src" / ("m" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      std::string text;
      while (text.size() < 3200) text += "line of source text number " + std::to_string(text.size()) + "\n";
      // Whole lines overshoot 3200 bytes, so the text is cut to 3199 and closed with a newline:
      // exactly 3200 bytes, and 80 files give the 256000 in total. A longer file or one more of
      // them would go past the limits named above.
      text.resize(3199);
      text += "\n";
      (void)base::WriteFile(p.string(), text);
    }
    // 1,000 records of other owners: the scan reads every one and matches none.
    for (int i = 0; i < 1000; ++i) {
      // BM_ReceiptScan asks as user "nobody" with dispatch "none"; the users here run from user-0
      // to user-999 and the dispatches from wf.node.0 to wf.node.999, so neither field can match.
      ca::AnalysisRecord rec{.Enterprise = "ent",
                             .User = "user-" + std::to_string(i),
                             .Instance = "desk",
                             .Workflow = "wf",
                             .Dispatch = "wf.node." + std::to_string(i),
                             .State = "completed",
                             .Request = j::Object{{"source_kind", "directory"},
                                                  {"source_locator", "/srv/product"},
                                                  {"description", std::string(200, 'd')},
                                                  {"model", ""}},
                             .Result = j::Object{{"analysis_id", std::string(32, 'a')},
                                                 {"status", "draft"},
                                                 {"analysis", j::Object{{"title", std::string(400, 't')}}}}};
      // The names run from r1000 to r1999, all of one width, so sorting them as text gives the
      // same order as sorting by number.
      const fs::path d = store / ("r" + std::to_string(1000 + i));
      fs::create_directories(d);
      (void)ca::writeJSON((d / "record.json").string(), rec);
    }
    // Git runs with -C on this directory, so it has to exist before init, and init has to come
    // before the commit.
    fs::create_directories(repo);
    Git({"init", "-q"});
    // The commit gives HEAD something to resolve to, and --allow-empty is needed because the
    // repository has no files. Name and email come on the command line, so the commit does not
    // depend on the git configuration of the machine.
    Git({"-c", "user.name=b", "-c", "user.email=b@localhost", "commit", "-q", "--allow-empty", "-m", "x"});
  }
  // The outcome is dropped here; a repository that could not be set up shows later, when rev-parse
  // fails in BM_GitRunner or BM_GitDirect.
  void Git(std::vector<std::string> args) {
    base::ProcessOptions o{.program = "/usr/bin/git"};
    o.args = {"-C", repo.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    (void)base::RunProcess(o, base::Context::Background());
  }
};

// Built on the first call and kept until the process exits, so the reference stays valid in all
// benchmarks. main makes that first call, which leaves only a check of the static inside the timed
// loops.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ReadAnalysisSource(benchmark::State& state) {
  for (auto _ : state) {
    auto files = ca::internal::readAnalysisSource(F().source.string(), {"src/"});
    // A partial read would look fast, so anything but the full 80 files counts as an error and not
    // as a time.
    if (!files || files->size() != 80) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_ReadAnalysisSource)->Unit(benchmark::kMicrosecond);

// The floor builds a map from relative path to contents, so it pays for the tree walk, the reads
// and the keyed storage, but for no checks on what it reads.
void BM_PlainWalkAndRead(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(F().source)) {
      // The recursive iterator also yields src and the directories m0 to m3, which have no
      // contents to read.
      if (!e.is_regular_file()) continue;
      // lexically_relative works on the path text alone, without a call to the file system, and
      // gives keys such as src/m1/f5.txt.
      files.emplace(e.path().lexically_relative(F().source).string(),
                    base::ReadFile(e.path().string()).value());
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_PlainWalkAndRead)->Unit(benchmark::kMicrosecond);

void BM_ReceiptScan(benchmark::State& state) {
  const ca::Identity who{"ent", "nobody", "desk", "wf", "none"};
  const j::Object request{{"model", ""}};
  for (auto _ : state) {
    auto answer = ca::internal::receiptScan(F().store.string(), who, request, ca::internal::kAnalysisStore);
    // An answer would mean that a record matched, and the scan might then have stopped early; the
    // time counts only when the scan comes back empty.
    if (answer) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ReceiptScan)->Unit(benchmark::kMillisecond);

void BM_PlainReadAndDecode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(F().store)) dirs.push_back(e.path());
    // The order of directory_iterator is unspecified, so the floor sorts the paths and visits the
    // records in name order. The sort is part of its measured cost.
    std::sort(dirs.begin(), dirs.end());
    std::size_t n = 0;
    for (const fs::path& d : dirs) {
      auto rec = j::Decode<ca::AnalysisRecord>(base::ReadFile((d / "record.json").string()).value());
      n += rec ? 1 : 0;
    }
    // Each record has to decode; otherwise a broken store would make the floor cheaper and the
    // ratio meaningless.
    if (n != 1000) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_PlainReadAndDecode)->Unit(benchmark::kMillisecond);

void BM_GitRunner(benchmark::State& state) {
  // The service is built outside the loop, so only the git call is timed.
  ca::Service s(ca::Config{.GitExecutable = "/usr/bin/git"});
  for (auto _ : state) {
    auto head = s.git(base::Context::Background(), F().repo.string(), "", {"rev-parse", "HEAD"});
    if (!head) {
      state.SkipWithError(head.error().text().c_str());
      break;
    }
  }
}
// The git process spends its CPU time outside this one, so real time is what decides the number of
// iterations and what the ratio uses. The same holds for BM_GitDirect and the candidate pair.
BENCHMARK(BM_GitRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitDirect(benchmark::State& state) {
  // The options are filled once, before the loop, and reused: an iteration is one process run and
  // the test of its outcome.
  base::ProcessOptions o{.program = "/usr/bin/git", .args = {"-C", F().repo.string(), "rev-parse", "HEAD"}};
  for (auto _ : state) {
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BM_GitDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A candidate of 20 changed files with two quick checks: the build pipeline through
// Execute (the agent writes the files at once) beside a shell script running the same git
// commands and checks in the same order.
constexpr int kChangedFiles = 20;

// Takes the place of a model in the build pipeline. Its run is nothing but small file writes, so
// the measured time belongs to the pipeline and to git, not to an agent.
class WriteAllAgent final : public ca::ModelBackend {
 public:
  bool HasAgent() const override { return true; }
  ca::AgentOutcome RunAgent(const base::Context&, const std::string& clone, const std::string&,
                            const std::vector<std::string>& allowed, const ca::Project&,
                            const std::string&) override {
    // The allowed paths are relative and are joined to the clone, so the project itself stays
    // untouched. The new text differs from the committed "changed = False", which makes each of
    // the 20 files a change of one line removed and one added.
    for (const std::string& rel : allowed) (void)base::WriteFile(clone + "/" + rel, "changed = True\n");
    return {j::Object{}, std::nullopt};
  }
  ca::ModelOutcome Analyze(const base::Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return {};
  }
  ca::ModelOutcome GenerateArtifact(const base::Context&, const std::string&, const std::string&,
                                    const std::string&, std::string_view) override {
    return {};
  }
};

// One project for both sides of the comparison: BM_CandidateBuild and BM_CandidateFloor start from
// the same files and the same base commit, and write their results to other directories under the
// same temp root.
struct CandidateFixture {
  base::testkit::TempDir dir{"bench-candidate"};
  fs::path project = dir.path() / "project";
  std::string base;
  std::vector<std::string> files;
  CandidateFixture() {
    fs::create_directories(project / "src");
    for (int i = 0; i < kChangedFiles; ++i) {
      files.push_back("src/f" + std::to_string(i) + ".py");
      (void)base::WriteFile((project / files.back()).string(), "changed = False\n");
    }
    Git({"init", "-q"});
    // The files have to be staged before the commit, which has no --allow-empty here and would
    // fail with nothing staged.
    Git({"add", "--all"});
    Git({"-c", "user.name=b", "-c", "user.email=b@localhost", "commit", "-q", "-m", "x"});
    base::ProcessOptions o{.program = "/usr/bin/git", .args = {"-C", project.string(), "rev-parse", "HEAD"}};
    auto r = base::RunProcess(o, base::Context::Background());
    // rev-parse prints 40 hex digits and a newline, and the cut drops the newline. When git could
    // not be run the base stays empty, and neither benchmark then has a commit to start from.
    base = r ? r->stdout_data.substr(0, 40) : "";
  }
  void Git(std::vector<std::string> args) {
    base::ProcessOptions o{.program = "/usr/bin/git"};
    o.args = {"-C", project.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    (void)base::RunProcess(o, base::Context::Background());
  }
};

// main does not build this one. Both users call it before their timed loop starts, so its setup is
// still outside the measurement.
CandidateFixture& C() {
  static CandidateFixture* f = new CandidateFixture();
  return *f;
}

void BM_CandidateBuild(benchmark::State& state) {
  ca::Config config{
      .StateRoot = (C().dir.path() / ("state-" + std::to_string(state.thread_index()))).string(),
      .GitExecutable = "/usr/bin/git"};
  ca::Project p;
  p.Root = C().project.string();
  p.ReadPaths = p.WritePaths = {"src/"};
  // /bin/true does no work, so the two checks cost one process start each plus whatever the
  // pipeline does around them.
  p.Checks = {ca::Check{"a", {"/bin/true"}}, ca::Check{"b", {"/bin/true"}}};
  // Equal to kChangedFiles, so the candidate fills the file limit exactly; raise the two together.
  p.MaxFiles = 20;
  p.MaxLines = 2000;
  p.CloudModelPolicy = "minimal";
  config.Projects["p1"] = p;
  WriteAllAgent agent;
  // The service gets a pointer to the agent, which is declared before it and therefore destroyed
  // after it.
  ca::Service s(config, &agent);
  j::Array allowed(C().files.begin(), C().files.end());
  // It is static because the library may call this function several times, with other iteration
  // counts or for repetitions, and the state root stays the same. A local counter would start
  // again at wf-0.
  static int n = 0;  // a new workflow every time: one candidate each, never a replay
  for (auto _ : state) {
    veskcore::skill::Dispatch d;
    d.enterprise_code = "ent";
    d.user_id = "u";
    d.instance_code = "desk";
    d.dispatch_id = "d";
    d.tool_name = "coding_change_candidate";
    d.arguments = j::Object{{"approved", true},   {"authorization_interaction_id", "i"},
                            {"project_id", "p1"}, {"expected_commit", C().base},
                            {"goal", "g"},        {"allowed_paths", allowed}};
    auto r = s.Execute(base::Context::Background(), "wf-" + std::to_string(n++), d);
    if (r.status != "success") {
      state.SkipWithError(r.error_code.c_str());
      break;
    }
  }
}
BENCHMARK(BM_CandidateBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CandidateFloor(benchmark::State& state) {
  const fs::path script = C().dir.path() / "floor.sh";
  // The script takes the project as R, a new directory as D and the base commit as B. snap turns a
  // work tree into a commit without moving a branch: read-tree loads the index from the parent,
  // add takes in the files, write-tree yields T, and commit-tree prints the new commit's id. The
  // listing goes to /dev/null, so that id is all snap prints, and K=$(snap ...) can catch it. The
  // verify repository then fetches K, and each check is followed by another snap.
  std::string body =
      "set -e\nG='/usr/bin/git -c core.hooksPath=/dev/null'\nR=\"$1\"; D=\"$2\"; B=\"$3\"\nmkdir -p \"$D\"\n"
      "$G -C \"$R\" rev-parse HEAD >/dev/null\n$G -C \"$R\" status --porcelain --untracked-files=all "
      ">/dev/null\n"
      "$G -C \"$D\" clone -q --no-local \"$R\" \"$D/candidate\"\nC=\"$D/candidate\"\n"
      "$G -C \"$C\" remote remove origin\n$G -C \"$C\" checkout -q --detach \"$B\"\n"
      "for f in $FILES; do echo 'changed = True' > \"$C/$f\"; done\n"
      "snap() { $G -C \"$1\" read-tree \"$2\"; $G -C \"$1\" add --all --force; T=$($G -C \"$1\" write-tree);"
      " $G -C \"$1\" ls-tree -r $T >/dev/null; echo x | $G -C \"$1\" -c user.name=b -c user.email=b@l "
      "commit-tree $T -p \"$2\"; }\n"
      "K=$(snap \"$C\" \"$B\")\n$G -C \"$C\" diff --no-renames --name-only -z \"$B\" $K >/dev/null\n"
      "$G -C \"$C\" diff --no-renames --numstat \"$B\" $K >/dev/null\n$G -C \"$C\" diff --no-ext-diff "
      "--no-textconv \"$B\" $K >/dev/null\n"
      "mkdir \"$D/verify\"; V=\"$D/verify\"\n$G -C \"$V\" init -q\n$G -C \"$V\" fetch -q \"$C\" $K\n$G -C "
      "\"$V\" checkout -q --detach $K\n"
      "for n in 0 1; do (cd \"$V\" && /bin/true) > \"$D/check-$n.log\" 2>&1; S=$(snap \"$V\" $K);"
      " $G -C \"$C\" rev-parse $K^{tree} >/dev/null; $G -C \"$V\" rev-parse $S^{tree} >/dev/null; done\n";
  (void)base::WriteFile(script.string(), body);
  // The script loops over an unquoted $FILES, which the shell splits at spaces: "src/f0.py
  // src/f1.py ". File names in the fixture must therefore hold no space.
  std::string files;
  for (const std::string& f : C().files) files += f + " ";
  // Each run needs a directory of its own, also across repeated calls of this function: the clone
  // wants a target that is not already filled, and the mkdir of verify fails on an existing one.
  static int n = 0;
  for (auto _ : state) {
    base::ProcessOptions o{.program = "/bin/sh",
                           .args = {script.string(), C().project.string(),
                                    (C().dir.path() / ("floor-" + std::to_string(n++))).string(), C().base}};
    // The file list travels in the environment because the script reads only its first three
    // arguments; the rest of the current environment is kept.
    o.env = base::EnvironmentWith(base::CurrentEnvironment(), "FILES", files);
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) {
      state.SkipWithError(r ? r->stderr_data.c_str() : "floor failed");
      break;
    }
  }
}
BENCHMARK(BM_CandidateFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One inspect poll (wait 0) with 1,000 candidate directories in the state root: the run
// asked for is the last in name order, so the poll lists the root and reads every record;
// then it reads the run's one snapshot event. Beside it, a plain listing, read and
// decode of the same records and the same event read.
struct InspectFixture {
  base::testkit::TempDir dir{"bench-inspect"};
  std::string root = (dir.path() / "coding-agent").string();
  InspectFixture() {
    for (int i = 0; i < 1000; ++i) {
      char id[33];
      // Thirty-two zero-padded hex digits and the terminator fill the 33 bytes. The padding makes
      // name order equal number order, so run 999, which ends in 3e7, sorts last.
      std::snprintf(id, sizeof id, "%032x", i);
      ca::Record rec;
      rec.ID = id;
      rec.Enterprise = "ent";
      // Only the last record belongs to the user of the poll. Instance, workflow, dispatch and
      // project are the same in all of them, so a record must be read to tell whose it is.
      rec.User = i == 999 ? "u" : "other-" + std::to_string(i);
      rec.Instance = "desk";
      rec.Workflow = "wf";
      rec.Dispatch = "d-start";
      rec.ProjectID = "p1";
      rec.Goal = std::string(200, 'g');
      rec.Base = std::string(40, 'b');
      rec.Commit = std::string(40, 'c');
      rec.Status = "verified";
      rec.Request = j::Object{{"goal", std::string(200, 'g')}, {"allowed_paths", j::Array{"src/app.py"}}};
      rec.Result = j::Object{{"diff", std::string(2000, 'd')}};
      const fs::path d = fs::path(root) / id;
      fs::create_directories(d / "observation");
      (void)ca::writeJSON((d / "record.json").string(), rec);
      // Only the run asked for has an event. Its sequence is 1, just above the after_sequence of 0
      // in the poll, and its file name comes from the same number.
      if (i == 999) {
        (void)base::WriteFile(
            (d / "observation" / ca::evidenceFileName(1)).string(),
            j::Write(
                j::Object{{"sequence", 1},
                          {"kind", "workspace_snapshot"},
                          {"data", j::Object{{"files", j::Object{{"src/app.py", std::string(3000, 's')}}},
                                             {"read_scope", j::Array{"src/"}},
                                             {"reason", "before_turn"}}}})
                .value());
      }
    }
  }
};

InspectFixture& I() {
  static InspectFixture* f = new InspectFixture();
  return *f;
}

// The dispatch is filled once, since each iteration repeats the same question. It has its own
// dispatch id and names the run through execution_dispatch_id, which equals the records' Dispatch,
// while the "wf" given to Execute equals their Workflow.
void BM_InspectPoll(benchmark::State& state) {
  ca::Config config{.StateRoot = I().root};
  config.Projects["p1"] = ca::Project{};
  ca::Service s(config);
  veskcore::skill::Dispatch d;
  d.enterprise_code = "ent";
  d.user_id = "u";
  d.instance_code = "desk";
  d.dispatch_id = "d-inspect";
  d.tool_name = "coding_execution_inspect";
  d.arguments = j::Object{
      {"project_id", "p1"}, {"execution_dispatch_id", "d-start"}, {"after_sequence", 0}, {"wait_ms", 0}};
  for (auto _ : state) {
    auto r = s.Execute(base::Context::Background(), "wf", d);
    // The status is tested first, so the result is looked into only after a success. A snapshot
    // sequence of 1 shows that the poll got as far as the event.
    if (r.status != "success" || r.result->FindNumber("snapshot_sequence")->AsInt64() != 1) {
      state.SkipWithError(r.error_code.c_str());
      break;
    }
  }
}
BENCHMARK(BM_InspectPoll)->Unit(benchmark::kMillisecond);

void BM_InspectFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(I().root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string found;
    for (const std::string& n : names) {
      auto bytes = base::ReadFile(I().root + "/" + n + "/record.json");
      if (!bytes) continue;
      auto rec = j::Decode<ca::Record>(*bytes);
      // The loop goes on after a match, so the floor always reads and decodes the whole listing;
      // found.empty() keeps the first match.
      if (rec && rec->User == "u" && found.empty()) found = n;
    }
    auto event = base::ReadFile(I().root + "/" + found + "/observation/" + ca::evidenceFileName(1));
    // Both arms of the conditional need one type, so the failure is wrapped in the same Result
    // that Read returns.
    auto parsed = event ? j::Read(*event) : base::Result<j::Value>(base::Fail("missing"));
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_InspectFloor)->Unit(benchmark::kMillisecond);

// Prints the usual console output and keeps one wall time per benchmark function on the side.
// Finalize runs after the last report and divides the pairs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto& [ns, was_median] = seen_[r.run_name.function_name];
      // A single run overwrites an earlier single run until a median arrives, which then stays.
      // Repetitions of 10, 12 and 14 ms leave 14 at first, and the median replaces it with 12.
      if (median || !was_median) {
        // The reported time is in the unit of the benchmark, so it is brought to nanoseconds
        // before two of them are divided: 2.5 ms becomes 2.5 * 1e6.
        ns = r.GetAdjustedRealTime() * Scale(r.time_unit);
        was_median = median;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (wall time):\n");
    Ratio("source reading / plain walk and read (target 1.3)", "BM_ReadAnalysisSource",
          "BM_PlainWalkAndRead");
    Ratio("receipt scan / plain read and decode (target 1.3)", "BM_ReceiptScan", "BM_PlainReadAndDecode");
    Ratio("git runner / git rev-parse HEAD directly (target 1.1)", "BM_GitRunner", "BM_GitDirect");
    Ratio("candidate build / the same git and checks in sh (target 1.15)", "BM_CandidateBuild",
          "BM_CandidateFloor");
    Ratio("inspect poll, 1,000 candidates / plain list, read and decode", "BM_InspectPoll",
          "BM_InspectFloor");
  }

 private:
  static double Scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      default:
        return 1e9;
    }
  }
  void Ratio(const char* what, const std::string& a, const std::string& b) {
    auto ia = seen_.find(a), ib = seen_.find(b);
    // A pair with one side filtered out on the command line, or failed, prints no line; a floor
    // time of zero is kept out of the division.
    if (ia == seen_.end() || ib == seen_.end() || ib->second.first <= 0) return;
    std::printf("  %-58s %.3f\n", what, ia->second.first / ib->second.first);
  }
  // Function name to time in nanoseconds and whether that time is a median. A new entry starts as
  // zero and false, which lets the first single run in.
  std::map<std::string, std::pair<double, bool>> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken its own flags out of argv, so anything left over is a mistyped option and
  // ends the program before the fixtures are built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)F();  // the fixtures are made before any measurement
  (void)I();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
