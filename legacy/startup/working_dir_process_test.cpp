// The real VeskCoreLegacyXMBS and what it finds in its working directory: one runtime at
// a time, by its lock file; the leftovers of rewrites a kill cut short are removed at the
// next start, and only they; a working directory it cannot use, or one that another
// runtime uses, ends it with one line on standard error that names the path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "legacy/startup/startup.h"

namespace legacy::startup::working_dir_test {
namespace {
namespace fs = std::filesystem;

const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";

class RuntimeWorkDir : public ::testing::Test {
 protected:
  base::ProcessOptions Options(std::vector<std::string> args, std::string dir = {}) {
    base::ProcessOptions o;
    o.program = kBin;
    o.args = std::move(args);
    o.env = base::EnvironmentWithout(
        base::CurrentEnvironment(),
        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE", "TESSI_DESKTOP_USER_ID",
         "TESSI_DESKTOP_SYNC_OWNER", "TESSI_DESKTOP_SOCKET_ADDR"});
    o.dir = dir.empty() ? dir_.path().string() : dir;
    return o;
  }
  base::ProcessResult RunToEnd(std::string dir = {}) {
    auto r =
        base::RunProcess(Options({}, std::move(dir)),
                         base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }
  // Starts a runtime that stays and returns it once its start-up line has come (or what
  // came instead, in *out).
  std::optional<base::Process> StartStaying(std::string* out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    base::ProcessOptions o = Options({"--stay"});
    o.stdout_fd = fds[1];
    auto p = base::Process::Start(o);
    ::close(fds[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p.has_value() && out->find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!p.has_value() || out->find("\"status\":\"started\"") == std::string::npos) return std::nullopt;
    return std::move(*p);
  }
  static base::ProcessResult Stop(base::Process& p, int sig) {
    p.SignalGroup(sig);
    auto r = p.Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }
  std::string Text(const std::string& relative) {
    return base::ReadFile(dir_.path() / relative).value_or("");
  }
  void Plant(const std::string& relative, const std::string& text = "partial") {
    const fs::path p = dir_.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The working directory as the program sees it (symbolic links resolved).
  std::string RealDir() { return fs::canonical(dir_.path()).string(); }

  base::testkit::TempDir dir_{"legacy_workdir"};
};

TEST_F(RuntimeWorkDir, StartUpRemovesTheLeftoversOfEveryRewriteAndNothingElse) {
  ASSERT_EQ(RunToEnd().exit_code, 0);  // the folders and the default INI file
  // No process has a pid this large; the test's own pid is a live writer's.
  const std::string dead = "999999999", live = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      "data/.dev_list.json.tmp.Ab3dE9",                    // a data file's rewrite, older name
      "data/.dev_list.json.tmp." + dead + ".Zx81Qa",       // a data file's rewrite (device delete)
      "data/.event.json.tmp." + dead + ".000000",          //
      "data/dev_list.json.tmp." + dead + ".5031227",       // a pulled data set
      "data/skill_store.json.tmp." + dead + ".5031227.3",  // a catalogue, second name of its ms
      "data/Hostserver.ini.tmp-" + dead,                   // the INI file
      "data/workflow_definitions/wf-1.json.tmp." + dead + ".42",
      "workflow/catalog.json.tmp." + dead + ".42",
      "workflow/definitions/wf-1.json.tmp." + dead + ".42",
      "skills/e2e_skill.py.tmp." + dead + ".42",  // a synced skill entry
      "skills/.vesk_runner.py.1234567890.tmp",    // the runner script
      "data/workflow_runtime/s1.json.tmp",        // the workflow engine's state files
      "data/cron_jobs/j1.json.tmp",
      "data/workflow_pipeline_cursor/j1__s__x__messages.json.tmp",
      "log/XMBSsnapshot.log.tmp",  // the station snapshot, older name
      "log/XMBSsnapshot.log.tmp." + dead,
  };
  const std::vector<std::string> kept = {
      "data/dev_list.json",
      "data/.dev_list.json.tmp." + live + ".Qw12er",  // a live writer's
      "data/dev_list.json.tmp." + live + ".77",
      "log/XMBSsnapshot.log.tmp." + live,
      "data/.dev_list.json.tmp.Ab3dE",  // look-alikes of the patterns
      "data/.dev_list.json.tmp.Ab3-E9",
      "data/..tmp.Ab3dE9",
      "data/dev_list.json.tmp",
      "data/dev_list.json.tmp.abc.123",
      "data/dev_list.json.tmp." + dead,
      "data/dev_list.json.tmp." + dead + ".1.2.3",
      "data/notes.tmp",
      "data/dev_list.json.bak",
      "data/workflow_runtime/s1.json",
      "data/workflow_runtime/.tmp",
      "data/workflow_runtime/notes.tmp",  // not a state file's: the engine writes only those
      "data/cron_jobs/.json.tmp",
      // Folders below skills/ come with the cloud's entries, named by it: not swept.
      "skills/pkg/sub/mod.py.tmp." + dead + ".42",
      "skills/report-tool/.vesk_runner.py.1234567890.tmp",
      "skills/.vesk_runner.py.12a.tmp",
      "skills/.other.py.123.tmp",
      "log/.dev_list.json.tmp.Ab3dE9",  // a pattern outside the folders its writer uses
      "data/skill_runtime/outputs/a.json.tmp." + dead + ".42",
      "workspace/wf-1/out.json.tmp." + dead + ".42",
  };
  for (const std::string& f : stale) Plant(f);
  for (const std::string& f : kept) Plant(f);
  // A link under a temporary name is not the runtime's file, nor is what it points to.
  Plant("elsewhere/target.json", "keep me");
  fs::create_symlink(dir_.path() / "elsewhere" / "target.json",
                     dir_.path() / ("data/.x.json.tmp." + dead + ".Ab3dE9"));

  const base::ProcessResult r = RunToEnd();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << r.stderr_data;
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / f))) << f;
  for (const std::string& f : kept) EXPECT_TRUE(fs::exists(dir_.path() / f)) << f;
  EXPECT_TRUE(fs::is_symlink(dir_.path() / ("data/.x.json.tmp." + dead + ".Ab3dE9")));
  EXPECT_EQ(base::ReadFile(dir_.path() / "elsewhere" / "target.json").value_or(""), "keep me");
  // The INI file's own are removed before the main log opens; the rest are counted there.
  const std::string main_log =
      base::ReadFile(dir_.path() / "log" / "veskcore_legacy_xmbs_main.log").value_or("");
  EXPECT_NE(
      main_log.find("[LegacyXMBS] removed " + std::to_string(stale.size() - 1) + " stale temporary files\n"),
      std::string::npos)
      << main_log;
}

TEST_F(RuntimeWorkDir, DataAsARegularFileEndsWithOneLineNamingItsPathAndReason) {
  std::ofstream(dir_.path() / "data") << "not a folder";
  const base::ProcessResult r = RunToEnd();
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "VeskCoreLegacyXMBS: cannot prepare the working directory: " + RealDir() +
                               "/data: Not a directory\n");
}

// The first thing it writes there is its lock file.
TEST_F(RuntimeWorkDir, AWorkingDirectoryItCannotWriteEndsWithOneLineNamingItsPathAndReason) {
  // Permission bits do not stop root's writes; /sys refuses new files to everyone.
  std::string dir = dir_.path().string();
  std::string reason = "Permission denied";
  if (::geteuid() == 0) {
    std::string probe = "/sys/legacy-workdir-probe.XXXXXX";
    if (const int fd = ::mkstemp(probe.data()); fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      GTEST_SKIP() << "running as root where /sys takes new files: nothing here refuses a write";
    }
    reason = std::strerror(errno);  // what creating a file says there
    dir = "/sys";
  } else {
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const base::ProcessResult r = RunToEnd(dir);
  fs::permissions(dir_.path(), fs::perms::owner_all);  // so the folder can be removed
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "VeskCoreLegacyXMBS: cannot prepare the working directory: " +
                               fs::canonical(dir).string() + "/" + kWorkDirLockFile + ": " + reason + "\n");
}

// A second runtime in a directory that one uses refuses before it sweeps or writes
// anything: the first one's temporaries in flight (those that carry no pid) stay, and
// neither its settings nor its logs are touched.
TEST_F(RuntimeWorkDir, ASecondStartInTheSameDirectoryRefusesAndLeavesTheFirstOnesFilesAlone) {
  std::string out;
  auto first = StartStaying(&out);
  ASSERT_TRUE(first) << out;
  const std::string pid = std::to_string(first->pid());
  EXPECT_EQ(Text(kWorkDirLockFile), pid + "\n");
  const std::vector<std::string> in_flight = {
      "data/workflow_runtime/s1.json.tmp",      // the workflow engine's state file
      "data/cron_jobs/j1.json.tmp",             //
      "skills/.vesk_runner.py.1234567890.tmp",  // the runner script
      "data/.dev_list.json.tmp.Ab3dE9",         // a data file's, older name
      "log/XMBSsnapshot.log.tmp",               // the station snapshot's, older name
  };
  for (const std::string& f : in_flight) Plant(f);
  const std::string ini = Text("data/Hostserver.ini");

  const base::ProcessResult second = RunToEnd();
  ASSERT_TRUE(second.exited) << second.Describe();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.stdout_data, "");
  EXPECT_EQ(second.stderr_data, "VeskCoreLegacyXMBS: another VeskCoreLegacyXMBS (pid " + pid +
                                    ") uses the working directory " + RealDir() +
                                    "; this one does not start\n");
  for (const std::string& f : in_flight) EXPECT_TRUE(fs::exists(dir_.path() / f)) << f;
  EXPECT_EQ(Text("data/Hostserver.ini"), ini);
  // Opening a log moves the previous one to ".bak": the second one opened none.
  EXPECT_FALSE(fs::exists(dir_.path() / "log" / "veskcore_legacy_xmbs_main.log.bak"));
  EXPECT_EQ(Text(kWorkDirLockFile), pid + "\n");

  const base::ProcessResult r = Stop(*first, SIGTERM);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
}

// The lock is the kernel's and ends with its holder: the file a killed runtime left,
// naming a pid that is gone, does not keep the next one out.
TEST_F(RuntimeWorkDir, AKilledHoldersLockFileDoesNotBlockTheNextStart) {
  std::string out;
  auto first = StartStaying(&out);
  ASSERT_TRUE(first) << out;
  const std::string pid = std::to_string(first->pid());
  const base::ProcessResult killed = Stop(*first, SIGKILL);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.Describe();
  ASSERT_EQ(Text(kWorkDirLockFile), pid + "\n");

  out.clear();
  auto next = StartStaying(&out);
  ASSERT_TRUE(next) << out;
  EXPECT_EQ(Text(kWorkDirLockFile), std::to_string(next->pid()) + "\n");
  const base::ProcessResult r = Stop(*next, SIGTERM);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.Describe();
}

}  // namespace
}  // namespace legacy::startup::working_dir_test
