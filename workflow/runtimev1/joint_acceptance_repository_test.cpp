/*
 * Checks the repositories mostly through real files: Stored and Line build an acceptance and the
 * exact bytes an append should leave, and the tests compare those with the file. OpenCode and
 * Loaded open the path afresh, so they see what a new process would load and not what an earlier
 * repository has in memory. Failures come from a replaced write function or from killing a forked
 * child in mid-append. The last tests cover the memory repository and the service that switches
 * from it to a file. Results are compared as error codes, where an empty string means success.
 */
#include "workflow/runtimev1/joint_acceptance_repository.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/file.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using application::testing::TempDir;

using workflow::testing::Code;

const base::Context kCtx = base::Context::Background();

// The passed record of the contracts' fixtures (instance "wfi-1"), under another id and time.
RealJointAcceptanceRecord Record(const std::string& id = "rec-1", int64_t second = 0) {
  RealJointAcceptanceRecord r;
  const json::Value v = testing::ContractFixture("joint_acceptance_passed.json");
  // The strict decode makes sure the fixture still fits the record type; a mismatch is reported
  // here and not as an odd failure later.
  EXPECT_TRUE(json::DecodeStrictContract(*json::Encode(v), r));
  r.acceptance_record_id = id;
  // A fixed base plus the given seconds, so the tests control the time order and two calls with
  // equal arguments give identical records.
  r.recorded_at = base::Timestamp::FromUnix(1'800'000'000 + second);
  return r;
}

// The instance id has to equal the one in the fixture's lineage, or validation would refuse the
// record. Changing only second keeps the key but changes the content, which is how the tests
// provoke a conflict.
StoredRealJointAcceptance Stored(const std::string& id = "rec-1", int64_t second = 0,
                                 const std::string& user = "u1") {
  return {
      .enterprise_code = "ent", .owner_user_id = user, .instance_id = "wfi-1", .record = Record(id, second)};
}

// The encoding and line feed that Put uses, so file contents can be compared byte for byte.
std::string Line(const StoredRealJointAcceptance& s) { return *json::Encode(s) + "\n"; }

// A file that is missing or unreadable reads as empty, which lets a test poll before the first
// append has created it.
std::string ReadFile(const fs::path& p) { return base::ReadFile(p).value_or(""); }
// Replaces the whole file and creates its directories, so each case starts from exactly the given
// text.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's directory.
class AcceptanceFileTest : public ::testing::Test {
 protected:
  // None of the directories below the temporary one exist at first, so the first Put has to create
  // them.
  fs::path Path() const {
    return dir_.path() / "data" / "workflow_v1" / "real_joint_acceptance" / "ent" / "desk" / "u1.ndjson";
  }
  std::string OpenCode(const std::string& text) {
    WriteFile(Path(), text);
    return Code(FileRealJointAcceptanceRepository::Open(Path()));
  }
  // Counts what a fresh load of the file holds. A failed load also gives 0, but the expectation
  // has then already reported it.
  size_t Loaded() {
    auto repo = FileRealJointAcceptanceRepository::Open(Path());
    EXPECT_TRUE(repo) << Code(repo);
    return repo ? (*repo)->size() : 0;
  }
  TempDir dir_;
};

TEST_F(AcceptanceFileTest, LoadRules) {
  EXPECT_EQ(Code(FileRealJointAcceptanceRepository::Open("  ")),
            "real_joint_acceptance_repository_path_required");
  EXPECT_EQ(Loaded(), 0u);  // missing file
  // Opening must not create the file; that is left to the first append.
  EXPECT_FALSE(fs::exists(Path()));

  const std::string one = Line(Stored());
  StoredRealJointAcceptance other_user = Stored();
  // Each variant changes one thing in an otherwise good acceptance, so the code it yields points
  // at a single rule.
  other_user.owner_user_id = "u2";
  StoredRealJointAcceptance padded = Stored();
  // Not blank, so it validates, and its key trims to the same one as "ent". The encoded text still
  // differs, which makes it a conflict and not a repeat.
  padded.enterprise_code = " ent";
  StoredRealJointAcceptance cloud = Stored();
  cloud.record.recording_authority = "cloud_runtime";
  StoredRealJointAcceptance wrong_instance = Stored();
  wrong_instance.instance_id = "wfi-2";
  StoredRealJointAcceptance bad_record = Stored();
  bad_record.record.acceptance_case_id = "";
  std::string unknown_nested = one;
  // Placed before a key that lies inside the record, to show that strict decoding reaches nested
  // objects and not only the top level.
  unknown_nested.insert(unknown_nested.find("\"acceptance_case_id\""), R"("extra":1,)");
  std::string unknown_top = one;
  unknown_top.insert(1, R"("extra":1,)");

  // The broken lines here end in a line feed, so they must fail the load; only an unterminated
  // last line may be dropped. An empty code marks text that has to load.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"blank lines only", "\n  \n\t\r\n", ""},
      {"two identical lines", one + "\r\n" + one, ""},
      {"first value only", one.substr(0, one.size() - 1) + " trailing words\n", ""},
      {"same key, other user", one + Line(other_user), "real_joint_acceptance_record_conflict"},
      {"same key, padded enterprise", one + Line(padded), "real_joint_acceptance_record_conflict"},
      {"null", "null\n", "real_joint_acceptance_storage_identity_invalid"},
      {"instance mismatch", Line(wrong_instance), "real_joint_acceptance_storage_instance_mismatch"},
      {"record invalid", Line(bad_record), "real_joint_acceptance_case_id_required"},
      {"cloud authority", Line(cloud), "real_joint_acceptance_repository_authority_mismatch"},
      {"unknown key", unknown_top, "real_joint_acceptance_repository_corrupt"},
      {"unknown nested key", unknown_nested, "real_joint_acceptance_repository_corrupt"},
      {"not JSON", "{\"enterprise_code\":\n" + one, "real_joint_acceptance_repository_corrupt"},
      {"torn line in the middle", one.substr(0, 40) + "\n" + Line(Stored("rec-2")),
       "real_joint_acceptance_repository_corrupt"},
  };
  for (const auto& [name, text, code] : cases) EXPECT_EQ(OpenCode(text), code) << name;
  // The table shows that a repeated line is accepted; this shows that it is held once.
  WriteFile(Path(), one + one);
  EXPECT_EQ(Loaded(), 1u);
  EXPECT_EQ(RealJointAcceptanceStorageKey(" ent", "rec-1 "), RealJointAcceptanceStorageKey("ent", "rec-1"));
  // Three bytes, the NUL and five more make 9. The length is given because a plain C string would
  // end at the NUL.
  EXPECT_EQ(RealJointAcceptanceStorageKey("ent", "rec-1"), std::string("ent\0rec-1", 9));
}

TEST_F(AcceptanceFileTest, LinesAtAndOverTheSizeLimit) {
  // A line of 8,388,607 bytes fits the reader's 8 MiB buffer with its line feed.
  std::string line = *json::Encode(Stored());
  // Padding with blanks leaves the record readable, so length is the only thing under test. With
  // its line feed the line has 8,388,608 bytes, exactly the limit.
  line.resize(kRealJointAcceptanceMaxLine - 1, ' ');
  EXPECT_EQ(OpenCode(line + "\n"), "");
  EXPECT_EQ(Loaded(), 1u);
  // One blank more makes 8,388,609 bytes with the line feed, which is refused.
  line.push_back(' ');
  EXPECT_EQ(OpenCode(line + "\n"), "real_joint_acceptance_line_too_long");
  // The good lines around it do not help: one line over the limit fails the whole load.
  EXPECT_EQ(OpenCode(Line(Stored("rec-0")) + line + "\n" + Line(Stored("rec-2"))),
            "real_joint_acceptance_line_too_long");

  // An append never writes a line the next load would refuse.
  fs::remove(Path());
  auto repo = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(repo);
  ASSERT_TRUE((*repo)->Put(kCtx, Stored("rec-1")));
  const std::string before = ReadFile(Path());
  StoredRealJointAcceptance huge = Stored("rec-huge");
  // This one value already fills the limit, so the encoded line with its other fields must exceed
  // it.
  huge.record.acceptance_case_id = std::string(kRealJointAcceptanceMaxLine, 'c');
  EXPECT_EQ(Code((*repo)->Put(kCtx, huge)), "real_joint_acceptance_line_too_long");
  // The size is checked before the file is opened, so not even a cut-back append has touched it.
  EXPECT_EQ(ReadFile(Path()), before);
  EXPECT_EQ(Loaded(), 1u);
}

TEST_F(AcceptanceFileTest, AppendsReadBackAndRepeatsWriteNothing) {
  auto opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened);
  auto& repo = **opened;
  auto put = repo.Put(kCtx, Stored("rec-1"));
  ASSERT_TRUE(put) << Code(put);
  EXPECT_EQ(put->acceptance_record_id, "rec-1");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // File and directories are for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadFile(Path()), Line(Stored("rec-1")));

  EXPECT_TRUE(repo.Put(kCtx, Stored("rec-1")));  // identical: no second line
  // Same id, five seconds later: the key matches but the content does not.
  EXPECT_EQ(Code(repo.Put(kCtx, Stored("rec-1", 5))), "real_joint_acceptance_record_conflict");
  StoredRealJointAcceptance cloud = Stored("rec-c");
  cloud.record.recording_authority = "cloud_runtime";
  EXPECT_EQ(Code(repo.Put(kCtx, cloud)), "real_joint_acceptance_repository_authority_mismatch");
  StoredRealJointAcceptance blank = Stored("rec-b");
  blank.owner_user_id = " ";
  EXPECT_EQ(Code(repo.Put(kCtx, blank)), "real_joint_acceptance_storage_identity_invalid");
  // None of the repeats and refusals above may have added a byte.
  EXPECT_EQ(ReadFile(Path()), Line(Stored("rec-1")));

  // Strings with <, > and & are escaped; times keep their fraction, trailing zeros dropped.
  StoredRealJointAcceptance marked = Stored("rec-<&>");
  marked.record.recorded_at = *base::ParseRFC3339("2027-01-02T03:04:05.120+08:00");
  ASSERT_TRUE(repo.Put(kCtx, marked));
  const std::string text = ReadFile(Path());
  EXPECT_NE(text.find(R"("acceptance_record_id":"rec-\u003c\u0026\u003e")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recorded_at":"2027-01-02T03:04:05.12+08:00")"), std::string::npos) << text;

  // Reads the escaped text and the shortened fraction back through the decoder, so the written
  // form is shown to lose nothing the lookup or the time needs.
  auto reopened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(reopened);
  auto got = (*reopened)->Get(kCtx, "ent", "u1", "wfi-1", "rec-<&>");
  ASSERT_TRUE(got) << Code(got);
  EXPECT_EQ(got->recorded_at, marked.record.recorded_at);
  // Another user and another instance get the same answer as a record that does not exist.
  EXPECT_EQ(Code((*reopened)->Get(kCtx, "ent", "u2", "wfi-1", "rec-1")), "workflow_not_found");
  EXPECT_EQ(Code((*reopened)->Get(kCtx, "ent", "u1", "wfi-2", "rec-1")), "workflow_not_found");
  // Padding around the enterprise and record id is removed when the key is built, so the lookup
  // still succeeds.
  EXPECT_TRUE((*reopened)->Get(kCtx, " ent ", "u1", "wfi-1", " rec-1"));
}

TEST_F(AcceptanceFileTest, FailedAppendIsCutBackToWholeLines) {
  auto opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened);
  auto& repo = **opened;
  ASSERT_TRUE(repo.Put(kCtx, Stored("rec-1")));
  const std::string before = ReadFile(Path());
  // Half the line reaches the file, then the disk fails.
  int calls = 0;
  // The first call reports a short count, so Append goes on with the rest and meets the error on
  // the second call, when part of the line is already on disk.
  repo.SetWriteForTest([&](int fd, const char* data, size_t size) -> ssize_t {
    if (++calls == 1) return ::write(fd, data, size / 2);
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(repo.Put(kCtx, Stored("rec-2")));
  EXPECT_EQ(ReadFile(Path()), before);
  // The failed record must be absent from memory too, or a repeated Put would take it for stored
  // and write nothing.
  EXPECT_EQ(repo.size(), 1u);
  EXPECT_EQ(Code(repo.Get(kCtx, "ent", "u1", "wfi-1", "rec-2")), "workflow_not_found");

  // An empty function makes Append use ::write again.
  repo.SetWriteForTest({});
  ASSERT_TRUE(repo.Put(kCtx, Stored("rec-2")));
  EXPECT_EQ(Loaded(), 2u);
}

TEST_F(AcceptanceFileTest, TornTailIsDroppedAtLoadAndCutOffBeforeTheNextAppend) {
  const std::string whole = Line(Stored("rec-1"));
  // The first 100 bytes end inside the JSON object, so this line cannot decode.
  const std::string torn = Line(Stored("rec-2")).substr(0, 100);
  WriteFile(Path(), whole + torn);
  auto opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened) << Code(opened);
  EXPECT_EQ((*opened)->size(), 1u);
  ASSERT_TRUE((*opened)->Put(kCtx, Stored("rec-3")));
  // Comparing the whole file shows that the torn bytes are gone and not just skipped at load.
  EXPECT_EQ(ReadFile(Path()), whole + Line(Stored("rec-3")));

  // A whole last record that only lacks its line feed is kept, and gets one.
  WriteFile(Path(), whole.substr(0, whole.size() - 1));
  opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened) << Code(opened);
  EXPECT_EQ((*opened)->size(), 1u);
  ASSERT_TRUE((*opened)->Put(kCtx, Stored("rec-3")));
  // The missing line feed is written ahead of the new line, so the file ends up as if it had been
  // there all along.
  EXPECT_EQ(ReadFile(Path()), whole + Line(Stored("rec-3")));
  EXPECT_EQ(Loaded(), 2u);
}

TEST_F(AcceptanceFileTest, TenThousandRecordsReadBack) {
  std::string text;
  // i / 2 gives each pair one second: i = 0 and 1 get 10,000, while i = 9,998 and 9,999 get 5,001.
  // The oldest pair is therefore the last one written.
  for (int i = 0; i < 10'000; ++i) {
    // Written newest first: the listing sorts by time, then by id.
    text += Line(Stored("rec-" + std::to_string(100'000 + i), 10'000 - i / 2));
  }
  WriteFile(Path(), text);
  auto opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened) << Code(opened);
  EXPECT_EQ((*opened)->size(), 10'000u);
  auto listed = (*opened)->List(kCtx, "ent", "u1", "wfi-1", 1000);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1000u);
  // The oldest pair shares one second: ids in byte order.
  EXPECT_EQ(listed->front().acceptance_record_id, "rec-109998");
  EXPECT_EQ((*listed)[1].acceptance_record_id, "rec-109999");
  // Tests for not earlier instead of later, since the two records of a pair have equal times.
  for (size_t i = 1; i < listed->size(); ++i) {
    EXPECT_FALSE((*listed)[i].recorded_at.Before((*listed)[i - 1].recorded_at));
  }
}

// A child appends until it is killed; whatever the kill interrupted, the file loads and
// holds every line that was whole. In the first round the child stops inside a line (and
// says so) before it is killed, so a torn tail is certain; later rounds kill it anywhere.
TEST_F(AcceptanceFileTest, KilledAppenderNeverLeavesAnUnloadableFile) {
  ASSERT_TRUE(FileRealJointAcceptanceRepository::Open(Path()).has_value());
  for (int round = 0; round < 3; ++round) {
    // Records from earlier rounds stay in the file, so progress is measured from this count.
    const size_t before = Loaded();
    // The child sends one byte through this pipe once it has stopped inside a line, so the first
    // round needs no guess about timing.
    int inside[2];
    ASSERT_EQ(::pipe(inside), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(inside[0]);
      auto repo = FileRealJointAcceptanceRepository::Open(Path());
      // _exit leaves at once, without running the test's destructors or exit handlers in the
      // child.
      if (!repo) ::_exit(2);
      int done = 0;
      // Small writes, so a kill lands inside a line more often than not.
      (*repo)->SetWriteForTest([&](int fd, const char* data, size_t size) -> ssize_t {
        const ssize_t n = ::write(fd, data, std::min<size_t>(size, 7));
        // done counts finished calls to Put. After 20 of them the next line gets its first 7
        // bytes, then the child reports and waits, so the file ends in a torn tail.
        if (round == 0 && done >= 20) {
          const char c = 1;
          (void)::write(inside[1], &c, 1);
          for (;;) ::pause();
        }
        return n;
      });
      // Has no end of its own; the parent's kill stops it.
      for (int i = 0;; ++i) {
        (void)(*repo)->Put(kCtx, Stored("rec-" + std::to_string(round) + "-" + std::to_string(i), i));
        ++done;
      }
    }
    ::close(inside[1]);
    if (round == 0) {
      char c = 0;
      // The parent has closed its own write end, so if the child dies early read returns 0 here
      // and does not wait forever.
      ASSERT_EQ(::read(inside[0], &c, 1), 1) << "appender ended early";
    } else {
      // Wait for the child's progress (lines on disk), never for a fixed time.
      for (;;) {
        const std::string text = ReadFile(Path());
        // Each record put here takes one line, so line feeds can be compared with the number of
        // records loaded before.
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= before + 20) break;
        int status = 0;
        // With WNOHANG, 0 means the child is still running; anything else ends the wait, which
        // otherwise could go on forever.
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "appender ended early";
        ::sched_yield();
      }
    }
    ::close(inside[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is gone, so nothing is still writing when the file is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (round == 0) {
      const std::string text = ReadFile(Path());
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.back(), '\n');  // the torn tail is there
    }
    const size_t after = Loaded();
    // At least 20 more, because the child may have finished further lines before the kill reached
    // it.
    EXPECT_GE(after, before + 20);
    // And the next append lands on a line of its own.
    auto repo = FileRealJointAcceptanceRepository::Open(Path());
    ASSERT_TRUE(repo);
    ASSERT_TRUE((*repo)->Put(kCtx, Stored("rec-after-" + std::to_string(round))));
    // Exactly one more: if the new line had been joined to the torn tail, the load would fail or
    // miss it.
    EXPECT_EQ(Loaded(), after + 1);
  }
}

TEST_F(AcceptanceFileTest, ConcurrentAppendsNeverInterleave) {
  auto opened = FileRealJointAcceptanceRepository::Open(Path());
  ASSERT_TRUE(opened);
  auto& repo = **opened;
  // Small writes widen the window in which two appends could mix.
  repo.SetWriteForTest(
      [](int fd, const char* data, size_t size) { return ::write(fd, data, std::min<size_t>(size, 64)); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; repo is shared by
    // reference on purpose.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(repo.Put(kCtx, Stored("rec-" + std::to_string(t) + "-" + std::to_string(i), i)));
        // The same record again from every thread: held once, written once.
        EXPECT_TRUE(repo.Put(kCtx, Stored("rec-shared-" + std::to_string(i), i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 320 records of the threads' own plus 40 shared ones make 360.
  EXPECT_EQ(repo.size(), 8u * 40 + 40);
  const std::string text = ReadFile(Path());
  // The same count in line feeds shows that the shared records were written once, and the reload
  // below that no line was mixed with another.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 8u * 40 + 40);
  EXPECT_EQ(Loaded(), 8u * 40 + 40);
}

TEST(MemoryAcceptanceRepository, HoldsWithoutChecking) {
  MemoryRealJointAcceptanceRepository repo;
  StoredRealJointAcceptance cloud = Stored("rec-1");
  cloud.record.recording_authority = "cloud_runtime";
  // The file repository would refuse this authority; the memory repository stores it because it
  // runs no check.
  EXPECT_TRUE(repo.Put(kCtx, cloud));
  // Differs from the held record only in its authority, and that is enough for a conflict.
  EXPECT_EQ(Code(repo.Put(kCtx, Stored("rec-1"))), "real_joint_acceptance_record_conflict");
  // A held record that no longer validates fails its copy, stored all the same.
  StoredRealJointAcceptance bad = Stored("rec-2");
  bad.record.acceptance_case_id = "";
  EXPECT_EQ(Code(repo.Put(kCtx, bad)), "real_joint_acceptance_case_id_required");
  // The listing fails as a whole although rec-1 is good, because each matching record is copied.
  EXPECT_EQ(Code(repo.List(kCtx, "ent", "u1", "wfi-1", 10)), "real_joint_acceptance_case_id_required");
}

// Answers with the facts of the contracts' passed fixture.
class PassingResolver final : public RealJointAcceptanceEvidenceResolver {
 public:
  // The answers share their ids, such as out-1, lin-1 and src-key, so together they describe one
  // consistent chain.
  base::Result<ResolvedRealJointBusinessOutput> ResolveBusinessOutput(
      const base::Context&, const RealJointBusinessOutputRef&) override {
    return ResolvedRealJointBusinessOutput{"out-1", "src-key", true, false, false};
  }
  base::Result<ResolvedRealJointDownstreamExecution> ResolveDownstreamExecution(
      const base::Context&, const RealJointExecutionRef&) override {
    return ResolvedRealJointDownstreamExecution{
        "down-key", "lin-1", {"contract-1", "2", "published"}, "out-1", true, true, false};
  }
  base::Result<ResolvedRealJointEvidence> ResolveEvidence(const base::Context&,
                                                          const RealJointEvidenceRef& ref) override {
    // Echoes the reference it was asked for, so it fits whatever evidence the record names; the
    // other answers ignore their arguments.
    return ResolvedRealJointEvidence{ref.ref, false};
  }
  base::Result<ResolvedRealJointLineage> ResolveLineage(const base::Context&,
                                                        const RealJointLineageRef&) override {
    return ResolvedRealJointLineage{"lin-1", "wfi-1", "src-key", "down-key", false};
  }
  base::Result<ResolvedRealJointOfficialEntry> ResolveOfficialEntry(
      const base::Context&, const RealJointOfficialEntryRef&) override {
    return ResolvedRealJointOfficialEntry{"req-1", "sub-1", "wfi-1", true, false};
  }
  base::Result<ResolvedRealJointSourceExecution> ResolveSourceExecution(
      const base::Context&, const RealJointExecutionRef&) override {
    return ResolvedRealJointSourceExecution{"src-key", "lin-1", false};
  }
};

TEST(ServiceAcceptances, RecordReadAndList) {
  base::FakeClock clock{testing::T0()};
  workflow::testing::ScriptedVideoContracts video;
  Service svc(clock, video);
  // The service looks the instance up before it turns to a repository, so without it each call
  // below would fail early.
  ASSERT_TRUE(svc.InsertInstance(testing::PlainInstance("ent", "u1", "wfi-1")));
  const Identity owner{"ent", "u1"};
  PassingResolver resolver;

  EXPECT_EQ(Code(svc.RealJointAcceptances(kCtx, {" ", "u1"}, "wfi-1", 0)), "enterprise_code_required");
  EXPECT_EQ(Code(svc.RealJointAcceptances(kCtx, {"ent", "u2"}, "wfi-1", 0)), "workflow_not_found");
  // A missing resolver is refused during verification, before anything is stored.
  EXPECT_EQ(Code(svc.RecordRealJointAcceptance(kCtx, owner, Record(), nullptr)),
            "real_joint_acceptance_evidence_resolver_required");

  // In memory until a file repository is configured; a failed configuration keeps it.
  RealJointAcceptanceRecord undated = Record("rec-0");
  // A zero time makes the service fill in its clock's time, which the fake clock fixes at T0.
  undated.recorded_at = {};
  auto recorded = svc.RecordRealJointAcceptance(kCtx, owner, undated, &resolver);
  ASSERT_TRUE(recorded) << Code(recorded);
  EXPECT_EQ(recorded->recorded_at, testing::T0());
  TempDir dir;
  // The line feed matters: without it the text would pass for a torn append and the file would
  // load as empty.
  WriteFile(dir.path() / "bad.ndjson", "garbage\n");
  EXPECT_EQ(Code(svc.ConfigureRealJointAcceptanceFileRepository(dir.path() / "bad.ndjson")),
            "real_joint_acceptance_repository_corrupt");
  EXPECT_TRUE(svc.RealJointAcceptance(kCtx, owner, "wfi-1", "rec-0"));

  const fs::path file = dir.path() / "ent" / "u1.ndjson";
  ASSERT_TRUE(svc.ConfigureRealJointAcceptanceFileRepository(file));
  // Configuring the file replaces the memory repository and does not copy its records.
  EXPECT_EQ(Code(svc.RealJointAcceptance(kCtx, owner, "wfi-1", "rec-0")), "workflow_not_found");
  for (int i = 0; i < 250; ++i) {
    // Later ids get earlier times: i = 249 is recorded at second 1, so rec-1249 must come first in
    // the listing.
    ASSERT_TRUE(svc.RecordRealJointAcceptance(kCtx, owner, Record("rec-" + std::to_string(1000 + i), 250 - i),
                                              &resolver));
  }
  // All three lie outside 1 to 1000 and give the default of 200, not the nearest bound. The padded
  // instance id shows that the service trims it.
  for (int limit : {0, -5, 1001})
    EXPECT_EQ(svc.RealJointAcceptances(kCtx, owner, " wfi-1 ", limit)->size(), 200u);
  EXPECT_EQ(svc.RealJointAcceptances(kCtx, owner, "wfi-1", 1000)->size(), 250u);
  EXPECT_EQ(svc.RealJointAcceptances(kCtx, owner, "wfi-1", 0)->front().acceptance_record_id, "rec-1249");
  EXPECT_TRUE(svc.RealJointAcceptance(kCtx, owner, "wfi-1", " rec-1000 "));

  // Another service over the same file sees every record.
  Service next(clock, video);
  // The acceptance file holds no instances, so the second service needs its own before it may read
  // the records.
  ASSERT_TRUE(next.InsertInstance(testing::PlainInstance("ent", "u1", "wfi-1")));
  ASSERT_TRUE(next.ConfigureRealJointAcceptanceFileRepository(file));
  EXPECT_EQ(next.RealJointAcceptances(kCtx, owner, "wfi-1", 1000)->size(), 250u);
}

}  // namespace
}  // namespace workflow::runtimev1
