/*
 * Runs the file helpers and LockFile against real files, a pipe and a symlink. Each test works in
 * its own TempDir. Expected permissions are masked with CurrentUmask(), since the kernel takes the
 * umask bits out of the mode a file or directory is created with.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "base/lock_file.h"
#include "base/testkit/temp_dir.h"

namespace base {
namespace {

// umask() can only be read by setting it, so the old mask goes back at once. The mask belongs to
// the whole process: between the two calls a file made by another thread would get its mode
// unmasked.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(ReadFileTest, WholeFileOrTheSystemError) {
  testkit::TempDir dir;
  const std::string path = dir.File("a.bin");
  // The explicit 11 keeps the bytes after the embedded NUL: 4 + 2 + 1 + 4. The 200,000 more exceed
  // ReadAll's 64 KiB chunk, so the content takes at least four reads to gather.
  const std::string bytes = std::string("line\r\n\0tail", 11) + std::string(200'000, 'x');
  std::ofstream(path, std::ios::binary) << bytes;
  const auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, bytes);

  std::ofstream(dir.File("empty"), std::ios::binary).close();
  // The fallback "x" tells a failed read apart from a file that is truly empty.
  EXPECT_EQ(ReadFile(dir.File("empty")).value_or("x"), "");

  const auto missing = ReadFile(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "file_read_failed:No such file or directory");
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);

  // Linux lets a directory be opened read-only and refuses the read, so this reaches the failure
  // inside ReadAll rather than the one at open.
  const auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().SystemErrno(), EISDIR);
}

// A pipe takes a few KiB per write, so both sides must carry on after short transfers.
TEST(ReadFileTest, WriteAllAndReadAllCarryEveryByteThroughShortTransfers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string bytes = std::string("a\0b", 3) + std::string(1 << 20, 'y');
  Status written;
  // The writer needs its own thread: over 1 MiB does not fit a pipe's usual buffer, so WriteAll
  // blocks until ReadAll drains it. Closing the write end gives ReadAll its end of file; without
  // that it would wait for ever.
  std::thread writer([&] {
    written = WriteAll(fds[1], bytes);
    ::close(fds[1]);
  });
  const auto read = ReadAll(fds[0]);
  // written is set by the other thread without a lock, so it may be read only after the join.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, bytes);

  testkit::TempDir dir;
  std::ofstream(dir.File("r"), std::ios::binary) << "x";
  // A descriptor opened only for reading makes write() fail with EBADF.
  const int ro = ::open(dir.File("r").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  const auto refused = WriteAll(ro, "more");
  ::close(ro);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().SystemErrno(), EBADF);
}

// A new file gets the mode asked for; an existing one is truncated and keeps its own.
TEST(ReadFileTest, WriteFileCreatesOrTruncates) {
  testkit::TempDir dir;
  const std::string path = dir.File("w.bin");
  ASSERT_TRUE(WriteFile(path, std::string("ab\0cd", 5), 0640));
  EXPECT_EQ(ReadFile(path).value_or(""), std::string("ab\0cd", 5));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Under a umask of 077, for example, 0640 comes out as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~CurrentUmask());
  // open() applies its mode only to a file it creates, so the 0600 here has no effect on the
  // permissions checked below.
  ASSERT_TRUE(WriteFile(path, "x", 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), "x");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~CurrentUmask());
  // WriteFile makes no parent directories; that is left to MakeDirs.
  const auto missing = WriteFile(dir.File("no/such/dir"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);
}

TEST(MakeDirsTest, CreatesEveryMissingParentAndRefusesANonDirectory) {
  testkit::TempDir dir;
  const std::filesystem::path deep = std::filesystem::path(dir.File("a")) / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, 0750));
  struct stat st {};
  // Walks a, a/b and a/b/c: the mode applies to the parents made on the way as well as to the last
  // directory.
  for (const auto& p : {deep.parent_path().parent_path(), deep.parent_path(), deep}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~CurrentUmask()) << p;
  }
  // Existing directories are kept as they are, and nothing is asked of an empty path.
  ASSERT_TRUE(MakeDirs(deep, 0700));
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~CurrentUmask());
  EXPECT_TRUE(MakeDirs(""));

  ASSERT_TRUE(WriteFile(dir.File("plain"), "x"));
  struct Case {
    std::filesystem::path path;
    int err;
  };
  // The two cases fail at different places: the plain file itself passes mkdir as EEXIST and is
  // caught by the closing stat check, while mkdir beneath it answers ENOTDIR directly.
  for (const Case& c :
       {Case{dir.File("plain"), ENOTDIR}, Case{std::filesystem::path(dir.File("plain")) / "sub", ENOTDIR}}) {
    const auto st2 = MakeDirs(c.path);
    ASSERT_FALSE(st2) << c.path;
    EXPECT_EQ(st2.error().SystemErrno(), c.err) << c.path;
  }
}

// The steps build on each other: first must still hold the lock when second is tried, and the
// release must come before the last successful Take.
TEST(LockFileTest, OneHolderAtATimeNamedByItsPidAndAStaleFileIsNoObstacle) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir.path() / ".x.lock";
  std::ofstream(file) << "999999999\n";  // what a killed holder leaves: no lock, a pid
  auto first = LockFile::Take(file);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ReadFile(file.string()).value_or(""), std::to_string(::getpid()) + "\n");
  // Another open of the file, as another process would make it.
  auto second = LockFile::Take(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), std::string(kErrLockFileHeld) + ":" + std::to_string(::getpid()));
  // The hold travels with the move, so a new Take is still refused until an empty LockFile is
  // assigned over it.
  LockFile moved = std::move(*first);
  EXPECT_FALSE(LockFile::Take(file));
  moved = LockFile();  // released; the file stays
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(LockFile::Take(file));
  // A link in its place is not followed.
  std::filesystem::remove(file);
  // The link's target does not exist, so following the link and creating the file would leave
  // "elsewhere" behind; the last check shows that it did not appear.
  std::filesystem::create_symlink(dir.path() / "elsewhere", file);
  auto linked = LockFile::Take(file);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().SystemErrno(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace base
