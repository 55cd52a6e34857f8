/*
 * Checks atomic replacement against real files in a temporary directory made for each test. The
 * fixture writes and reads small files and lists the directory, so that a test can show both the
 * target's content and that no temporary file remains. The cases cover Replace on its own, the
 * write functions with and without flushing, writes through an open folder descriptor, and eight
 * threads writing one target.
 */
#include "veskcore/platform/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::atomicfile {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  static void Put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // A failed read gives the same empty string as an empty file.
  static std::string Get(const fs::path& p) { return base::ReadFile(p).value_or(""); }
  // Sorted, because directory_iterator returns entries in no set order and the tests compare whole
  // lists.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before dir_, whose initialiser reads its path; members are built in declaration
  // order.
  base::testkit::TempDir tmp_{"atomicfile_test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesAnExistingTargetAndConsumesTheTemporary) {
  Put(dir_ / "jobs.json", "old");
  Put(dir_ / "jobs.json.tmp", "new");
  ASSERT_TRUE(Replace(dir_ / "jobs.json.tmp", dir_ / "jobs.json"));
  EXPECT_EQ(Get(dir_ / "jobs.json"), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"jobs.json"});
}

TEST_F(AtomicFile, MissingTargetIsCreated) {
  Put(dir_ / "t.tmp", "content");
  ASSERT_TRUE(Replace(dir_ / "t.tmp", dir_ / "state.json"));
  EXPECT_EQ(Get(dir_ / "state.json"), "content");
  EXPECT_FALSE(fs::exists(dir_ / "t.tmp"));
}

TEST_F(AtomicFile, MissingTemporaryFailsAndLeavesTheTarget) {
  Put(dir_ / "state.json", "keep");
  auto st = Replace(dir_ / "absent.tmp", dir_ / "state.json");
  ASSERT_FALSE(st);
  // The text is the code, a colon and the system's message; the two checks after it read the
  // number and the code on their own.
  EXPECT_EQ(st.error().text(), "atomic_replace_failed:No such file or directory");
  EXPECT_EQ(st.error().SystemErrno(), ENOENT);
  EXPECT_EQ(st.error().code(), kReplaceFailed);
  EXPECT_EQ(Get(dir_ / "state.json"), "keep");
}

TEST_F(AtomicFile, RelativeTargetResolvesAgainstTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  const fs::path old = fs::current_path();
  fs::create_directory(dir_ / "sub");
  Put(dir_ / "sub" / "x.tmp", "rel");
  fs::current_path(dir_);
  // The temporary path is used as given, relative too.
  auto st = Replace("sub/x.tmp", "sub/x.json");
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Get(dir_ / "sub" / "x.json"), "rel");
}

TEST_F(AtomicFile, PathWithNulGivesThePathErrorUnchanged) {
  Put(dir_ / "a.tmp", "x");
  std::string bad = (dir_ / "a").string();
  // push_back adds the NUL as a character of the string; a plain literal would end at it when
  // converted.
  bad.push_back('\0');
  bad += "b";
  auto st = Replace(dir_ / "a.tmp", fs::path(bad));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SystemErrno(), EINVAL);
  EXPECT_FALSE(st.error().Is(kReplaceFailed));
  // The NUL check comes before the rename, so the temporary file is still there.
  EXPECT_TRUE(fs::exists(dir_ / "a.tmp"));
}

TEST_F(AtomicFile, FailedRenameKeepsTheTemporaryAndTheTarget) {
  fs::create_directories(dir_ / "busy" / "child");  // a non-empty directory cannot be replaced
  Put(dir_ / "b.tmp", "x");
  auto st = Replace(dir_ / "b.tmp", dir_ / "busy");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kReplaceFailed);
  EXPECT_NE(st.error().SystemErrno(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "b.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "busy" / "child"));
}

TEST_F(AtomicFile, WriteFileLeavesOnlyTheTarget) {
  ASSERT_TRUE(WriteFile(dir_ / "policy.json", "{\"a\":1}\n"));
  ASSERT_TRUE(WriteFile(dir_ / "policy.json", "{\"a\":2}\n"));
  EXPECT_EQ(Get(dir_ / "policy.json"), "{\"a\":2}\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"policy.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "policy.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 is the default mode of
  // WriteOptions; the second case asks for 0644, which a umask of 077 would cut to 0600 if only
  // the creation mode were used.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(WriteFile(dir_ / "shared.json", "x", {.temp_pattern = ".content-*.tmp", .mode = 0644}));
  ASSERT_EQ(::stat((dir_ / "shared.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(WriteFile(dir_ / "empty.json", ""));
  EXPECT_EQ(Get(dir_ / "empty.json"), "");
}

TEST_F(AtomicFile, WriteFileFailuresLeaveNoTemporary) {
  // The parent folder does not exist, so opening it fails with ENOENT before a temporary file is
  // made.
  auto missing = WriteFile(dir_ / "no" / "such" / "dir.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);

  // Here the temporary file is written in full and the rename fails, so this covers the removal
  // after a failed rename.
  fs::create_directories(dir_ / "busy" / "child");
  auto busy = WriteFile(dir_ / "busy", "x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), kReplaceFailed);
  EXPECT_EQ(Names(), std::vector<std::string>{"busy"});
}

TEST_F(AtomicFile, WriteFileWithoutSyncRenamesTheSameWay) {
  ASSERT_TRUE(WriteFile(dir_ / "rec.json", "{\"v\":1}", {.sync = false}));
  ASSERT_TRUE(WriteFile(dir_ / "rec.json", "{\"v\":2}", {.sync = false}));
  EXPECT_EQ(Get(dir_ / "rec.json"), "{\"v\":2}");
  EXPECT_EQ(Names(), std::vector<std::string>{"rec.json"});

  fs::create_directories(dir_ / "busy" / "child");
  auto busy = WriteFile(dir_ / "busy", "x", {.sync = false});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), kReplaceFailed);
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "rec.json"}));
}

// The folder is the one that was opened: moved away and a link put in its place, the
// write still lands in it and nothing goes through the link; a link in place of the
// file itself is replaced, its target left alone.
TEST_F(AtomicFile, WriteFileAtWritesInTheOpenFolderNeverThroughALink) {
  fs::create_directories(dir_ / "jobs");
  fs::create_directories(dir_ / "elsewhere");
  Put(dir_ / "target.json", "kept");
  const int folder = ::open((dir_ / "jobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The descriptor keeps naming the moved folder, while the path jobs leads to elsewhere from here
  // on.
  fs::rename(dir_ / "jobs", dir_ / "jobs.moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "jobs");
  fs::create_symlink(dir_ / "target.json", dir_ / "jobs.moved" / "linked.json");

  EXPECT_TRUE(WriteFileAt(folder, "a.json", "one"));
  EXPECT_TRUE(WriteFileWithAt(folder, "b.json", [](int fd) { return base::WriteAll(fd, "two"); },
                              {.mode = 0644, .sync = false}));
  EXPECT_TRUE(WriteFileAt(folder, "linked.json", "three"));
  EXPECT_EQ(Get(dir_ / "jobs.moved" / "a.json"), "one");
  EXPECT_EQ(Get(dir_ / "jobs.moved" / "b.json"), "two");
  EXPECT_FALSE(fs::is_symlink(dir_ / "jobs.moved" / "linked.json"));
  EXPECT_EQ(Get(dir_ / "jobs.moved" / "linked.json"), "three");
  EXPECT_EQ(Get(dir_ / "target.json"), "kept");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "jobs.moved" / "b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A name is one entry of the folder.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("sub/x.json"), std::string_view("a\0b", 3)}) {
    // The last name carries its length of 3; without it the view would stop at the NUL and be the
    // valid name a.
    SCOPED_TRACE(std::string(bad));
    auto st2 = WriteFileAt(folder, bad, "x");
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().SystemErrno(), EINVAL);
  }
  // A failed write leaves no temporary behind.
  auto refused = WriteFileWithAt(folder, "c.json", [](int) { return base::Fail("writer_broke"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "writer_broke");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "jobs.moved"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The list holds neither c.json nor a temporary file: the writer's error ends the call before
  // the rename.
  EXPECT_EQ(left, (std::vector<std::string>{"a.json", "b.json", "linked.json"}));
  ::close(folder);
}

// Eight writers with a letter each make 160 writes to one target. The last rename decides the
// content and may be anyone's, so the test asks only for a file of one letter throughout.
TEST_F(AtomicFile, ConcurrentWritersNeverShareATemporaryOrTearTheFile) {
  const fs::path target = dir_ / "jobs.json";
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) {
        if (!WriteFile(target, body)) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures, 0);
  const std::string got = Get(target);
  // A wrong size ends the test here; the next check takes the first byte as the winner's letter
  // and compares all 4096 bytes with it.
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, std::string(4096, got[0]));
  EXPECT_EQ(Names(), std::vector<std::string>{"jobs.json"});
}

}  // namespace
}  // namespace veskcore::atomicfile
