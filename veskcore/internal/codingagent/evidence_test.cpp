// The evidence journal and "coding_observation_read".
#include "veskcore/internal/codingagent/evidence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::WriteText;

// A failed read is recorded as a test failure and gives an empty object, so later Find calls
// return null instead of touching an absent result.
j::Object EventAt(const fs::path& dir, int64_t n) {
  auto e = readEvidence(dir.string(), n);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
  return e ? *e : j::Object{};
}

// One store lives through a failed write and two good ones; the files 1 and 2 and no 3 show that
// the failure cost no number.
TEST(EvidenceStore, NumbersEventsWithoutGapsAcrossAFailedWrite) {
  base::testkit::TempDir dir("evseq");
  const fs::path obs = dir.path() / "observation";
  // This instant is 2026-01-01T00:00:00.12Z, so the first event's time carries a fraction.
  base::FakeClock clock(base::Timestamp::FromUnix(1767225600, 120000000));
  EvidenceStore store(obs.string(), clock);
  // The directory is missing: the write fails and the number is not used up.
  EXPECT_FALSE(store.append(kEventCodex, j::Object{{"method", "turn/started"}}));
  EXPECT_EQ(store.sequence(), 0);
  fs::create_directory(obs);
  ASSERT_TRUE(store.append(kEventCodex, j::Object{{"method", "turn/started"}}));
  // Adds 880 ms to the .12 s already there, which lands on the full second: the second event's
  // time is written without a fraction.
  clock.Advance(std::chrono::seconds(1) - std::chrono::milliseconds(120));
  ASSERT_TRUE(store.append(kEventFinished, j::Object{{"turn_status", "completed"}}));
  EXPECT_TRUE(fs::exists(obs / "000000000001.json"));
  EXPECT_TRUE(fs::exists(obs / "000000000002.json"));
  EXPECT_FALSE(fs::exists(obs / "000000000003.json"));

  const std::string first = *base::ReadFile((obs / "000000000001.json").string());
  // Compares the whole file, which pins the key order, the two-space indent, the trimmed fraction
  // and the absence of a closing newline.
  EXPECT_EQ(first,
            "{\n  \"data\": {\n    \"method\": \"turn/started\"\n  },\n  \"kind\": \"codex_event\",\n"
            "  \"observed_at\": \"2026-01-01T00:00:00.12Z\",\n  \"sequence\": 1\n}");
  EXPECT_EQ(EventAt(obs, 2).FindString("observed_at") ? *EventAt(obs, 2).FindString("observed_at") : "",
            "2026-01-01T00:00:01Z");
  struct stat st {};
  ASSERT_EQ(::stat((obs / "000000000002.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Numbers below 1 are refused by readEvidence itself; 3 is a valid number with no file yet, so
  // the system's error comes through. inspectExecution takes that ENOENT as the end of the
  // journal.
  EXPECT_EQ(readEvidence(obs.string(), 0).error().text(), kErrObservationSequence);
  EXPECT_EQ(readEvidence(obs.string(), -1).error().text(), kErrObservationSequence);
  EXPECT_EQ(readEvidence(obs.string(), 3).error().SystemErrno(), ENOENT);
}

// An event must read back whatever params the app-server sent (read at the default depth):
// an event that does not read makes the observation and the execution's snapshots unreadable.
TEST(EvidenceStore, DeepestAcceptedParamsReadBack) {
  base::testkit::TempDir dir("evdeep");
  // The object around "x" is one level and the arrays fill the rest, so the text is exactly as
  // deep as the default reader accepts. Stored, it sits under the event and its data, two levels
  // more.
  const size_t arrays = j::kDefaultMaxDepth - 1;  // inside {"x": ...}
  auto params = j::Read(R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  ASSERT_TRUE(params);
  EvidenceStore store(dir.path().string(), base::RealClock());
  ASSERT_TRUE(store.append(kEventCodex,
                           j::Object{{"method", "item/completed"}, {"params", *params}, {"sequence", 1}}));
  auto event = readEvidence(dir.path().string(), 1);
  ASSERT_TRUE(event.has_value()) << event.error().text();
  const j::Object* data = event->FindObject("data");
  const j::Value* got = data ? data->Find("params") : nullptr;
  EXPECT_TRUE(got && *got == *params);
}

// Four writers with 25 events each must end at 100, and file n must hold number n, which fails if
// two threads share a number or one is skipped.
TEST(EvidenceStore, ConcurrentAppendsShareOneNumbering) {
  base::testkit::TempDir dir("evconc");
  EvidenceStore store(dir.path().string(), base::RealClock());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is copied since the loop moves on while the thread runs; store is shared by reference and
    // outlives the join below.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(store.append(kEventCodex, j::Object{{"writer", t}}));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(store.sequence(), 100);
  for (int64_t n = 1; n <= 100; ++n) {
    const j::Object e = EventAt(dir.path(), n);
    ASSERT_NE(e.FindNumber("sequence"), nullptr);
    EXPECT_EQ(e.FindNumber("sequence")->AsInt64(), n);
  }
}

TEST(EvidenceStore, SnapshotsHoldTheInScopeTextAndRefuseWhatTheyCannotHold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> add;  // one file added to a small clone
    std::string want;                          // "" = a snapshot is written
  };
  const std::vector<std::string> rules = {"src/", ".github/ci.yml"};
  // The 64000 and 64001 byte files stand on both sides of the file limit; the larger is refused by
  // its size before any of it is read, hence the scope error and not the content one.
  const std::vector<Case> cases = {
      {"a file of exactly 64000 bytes",
       [](const fs::path& r) { WriteText(r / "src/big.txt", std::string(64000, 'a')); }, ""},
      {"a file of 64001 bytes",
       [](const fs::path& r) { WriteText(r / "src/big.txt", std::string(64001, 'a')); },
       std::string(kErrObservationScopeLimit)},
      {"the 257th file",
       [](const fs::path& r) {
         // The clone already holds .github/ci.yml and src/a.py, both before src/many in name
         // order, so 254 of these are taken and the next one, the 257th in all, is refused.
         for (int i = 0; i < 256; ++i) WriteText(r / "src/many" / ("f" + std::to_string(i)), "x");
       },
       std::string(kErrObservationScopeLimit)},
      {"invalid UTF-8", [](const fs::path& r) { WriteText(r / "src/bad.txt", "ok\xff"); },
       std::string(kErrObservationContent)},
      {"a symbolic link", [](const fs::path& r) { fs::create_symlink("/etc/hostname", r / "src/link"); },
       std::string(kErrObservationFileMode)},
      {"a FIFO", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "src/pipe").c_str(), 0600), 0); },
       std::string(kErrObservationFileMode)},
      {"the same files outside the rules",
       [](const fs::path& r) {
         // Contents and types that fail under src/ must not matter under docs/, which no rule
         // names: the walk asks the rules before it opens or judges a file.
         WriteText(r / "docs/big.txt", std::string(64001, 'a'));
         WriteText(r / "docs/bad.txt", "\xff");
         fs::create_symlink("/etc/hostname", r / "docs/link");
         ASSERT_EQ(::mkfifo((r / "docs/pipe").c_str(), 0600), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir("evsnap");
    // The journal lies beside the clone, not in it, so the walk does not meet its own events.
    const fs::path repo = dir.path() / "candidate", obs = dir.path() / "observation";
    WriteText(repo / "src/a.py", "print('a')\n");
    // src/ is in scope, so the walk's skipping of .git directories is what keeps this file out,
    // and not the read rules.
    WriteText(repo / "src/.git/config", "nested repository metadata\n");
    WriteText(repo / ".git/HEAD", "ref: refs/heads/main\n");
    // Named by a rule as a single file, so the walk has to enter .github to find it.
    WriteText(repo / ".github/ci.yml", "on: push\n");
    WriteText(repo / "README.md", "out of scope\n");
    c.add(repo);
    fs::create_directory(obs);
    EvidenceStore store(obs.string(), base::RealClock());
    auto st = store.capture(repo.string(), rules, "before_turn");
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_TRUE(fs::is_empty(obs)) << "a failed capture writes no event";
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    const j::Object e = EventAt(obs, 1);
    EXPECT_EQ(*e.FindString("kind"), kEventSnapshot);
    const j::Object& data = *e.FindObject("data");
    EXPECT_EQ(*data.FindString("reason"), "before_turn");
    EXPECT_EQ(*data.FindString("consistency"), "host_file_tool_gate");
    // The scope is stored in the caller's order: sorted, ".github/ci.yml" would come first.
    EXPECT_EQ(*data.FindArray("read_scope"), (j::Array{"src/", ".github/ci.yml"}));
    const j::Object& files = *data.FindObject("files");
    EXPECT_EQ(*files.FindString("src/a.py"), "print('a')\n");
    EXPECT_EQ(*files.FindString(".github/ci.yml"), "on: push\n");
    EXPECT_FALSE(files.Contains("README.md"));
    EXPECT_FALSE(files.Contains("src/.git/config"));
    EXPECT_FALSE(files.Contains(".git/HEAD"));
    for (const auto& m : files) EXPECT_EQ(m.key.find('\\'), std::string::npos);
  }
}

// A state root holding candidate records, read through the dispatcher.
class ObservationRead : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.StateRoot = (dir_.path() / "coding-agent").string();
    config_.Projects["p1"] = Project{};
    fs::create_directories(config_.StateRoot);
  }
  // A candidate directory with its record and n evidence events.
  fs::path Candidate(const std::string& id, const std::string& dispatch, const std::string& status,
                     int events, std::string user = "u-1", std::string workflow = "wf-1") {
    // The directory name and the record's ID must be the same: executionRecord skips a record that
    // names another directory.
    const fs::path d = fs::path(config_.StateRoot) / id;
    fs::create_directories(d / "observation");
    Record rec;
    rec.ID = id;
    rec.Enterprise = "ent-1";
    rec.User = std::move(user);
    rec.Instance = "desk-1";
    rec.Workflow = std::move(workflow);
    rec.Dispatch = dispatch;
    rec.ProjectID = "p1";
    rec.Status = status;
    EXPECT_TRUE(writeJSON((d / "record.json").string(), rec));
    EvidenceStore store((d / "observation").string(), base::RealClock());
    // n counts from 1 like the journal, so event 2 carries n = 2 and a read of the wrong file
    // shows in its data.
    for (int i = 0; i < events; ++i) EXPECT_TRUE(store.append(kEventCodex, j::Object{{"n", i + 1}}));
    return d;
  }
  skill::Result Read(j::Object args, std::string workflow = "wf-1") {
    // A new Service for each read, so the answer has to come from the files under StateRoot and
    // not from an earlier call.
    Service s(config_);
    return s.Execute(base::Context::Background(), workflow,
                     CodingDispatch("coding_observation_read", std::move(args), "d-read"));
  }

  base::testkit::TempDir dir_{"obsread"};
  Config config_;
};

TEST_F(ObservationRead, FindsTheCallersRunAndReadsOneEventByNumber) {
  const std::string mine(32, 'b'), other_user(32, 'a'), stray(32, 'c');
  // Another user's run with the same dispatch id, first in name order and with 5 events. Were it
  // picked, "beyond the last event" would find number 3 and the status would read "verified".
  Candidate(other_user, "d-start", "verified", 5, "u-2");
  Candidate(mine, "d-start", "running", 2);
  fs::create_directories(fs::path(config_.StateRoot) / stray);  // no record: passed over
  fs::create_directories(fs::path(config_.StateRoot) / "not-a-candidate");
  struct Case {
    std::string name;
    j::Object args;
    std::string workflow, code;  // code "" = success
    bool available;
  };
  const j::Object good{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}, {"sequence", 2}};
  // Changes one key in a copy of the valid arguments, so a case built with it has a single cause
  // for its outcome.
  auto with = [&](std::string key, j::Value v) {
    j::Object o = good;
    o.Set(std::move(key), std::move(v));
    return o;
  };
  const std::vector<Case> cases = {
      {"the last event", good, "wf-1", "", true},
      {"beyond the last event", with("sequence", 3), "wf-1", "", false},
      {"sequence 0", with("sequence", 0), "wf-1", "coding_observation_input_invalid", false},
      {"sequence as text", with("sequence", "2"), "wf-1", "coding_observation_input_invalid", false},
      {"sequence with a fraction", with("sequence", 1.5), "wf-1", "coding_observation_input_invalid", false},
      {"an extra key", with("extra", true), "wf-1", "coding_observation_input_invalid", false},
      {"an empty dispatch id", with("execution_dispatch_id", ""), "wf-1", "coding_observation_input_invalid",
       false},
      {"an unknown project", with("project_id", "p9"), "wf-1", "coding_project_not_configured", false},
      {"another dispatch", with("execution_dispatch_id", "d-other"), "wf-1",
       "coding_observation_execution_not_found", false},
      {"another workflow", good, "wf-2", "coding_observation_execution_not_found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skill::Result r = Read(c.args, c.workflow);
    if (!c.code.empty()) {
      EXPECT_EQ(r.status, "failed");
      EXPECT_EQ(r.error_code, c.code);
      EXPECT_EQ(r.error_message, c.code);
      continue;
    }
    ASSERT_EQ(r.status, "success") << r.error_code;
    ASSERT_TRUE(r.result);
    // A number past the end is a success with available false, not an error: the caller can ask
    // again later. The event key is still there, holding null.
    EXPECT_EQ(r.result->FindBool("available"), c.available);
    // A run left "running" (no session after a restart) is reported as stored.
    EXPECT_EQ(*r.result->FindString("execution_status"), "running");
    const j::Value* event = r.result->Find("event");
    ASSERT_NE(event, nullptr);
    if (!c.available) {
      EXPECT_TRUE(event->IsNull());
      continue;
    }
    EXPECT_EQ(event->AsObject().FindNumber("sequence")->AsInt64(), 2);
    EXPECT_EQ(event->AsObject().FindObject("data")->FindNumber("n")->AsInt64(), 2);
  }
  EXPECT_FALSE(fs::exists(fs::path(config_.StateRoot) / "controller.lock"));
}

TEST_F(ObservationRead, AnEventFileThatIsNotJSONIsUnreadable) {
  const fs::path d = Candidate(std::string(32, 'd'), "d-start", "failed", 1);
  // Overwrites event 1 with broken text: the file exists, so the answer must be an error and not
  // the available = false of a missing number.
  WriteText(d / "observation" / "000000000001.json", "{broken");
  skill::Result r =
      Read(j::Object{{"project_id", "p1"}, {"execution_dispatch_id", "d-start"}, {"sequence", 1}});
  EXPECT_EQ(r.error_code, "coding_observation_unreadable");
}

}  // namespace
}  // namespace veskcore::codingagent
