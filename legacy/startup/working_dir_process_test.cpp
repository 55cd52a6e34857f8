// The real VeskCoreLegacyXMBS and what it finds in its working directory: the leftovers
// of rewrites a kill cut short are removed at the next start, and only they; a working
// directory it cannot use ends it with one line on standard error that names the path.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"

namespace legacy::startup::working_dir_test {
namespace {
namespace fs = std::filesystem;

const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";

class RuntimeWorkDir : public ::testing::Test {
 protected:
  base::ProcessResult RunToEnd(std::string dir = {}) {
    base::ProcessOptions o;
    o.program = kBin;
    o.env = base::EnvironmentWithout(
        base::CurrentEnvironment(),
        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE", "TESSI_DESKTOP_USER_ID",
         "TESSI_DESKTOP_SYNC_OWNER", "TESSI_DESKTOP_SOCKET_ADDR"});
    o.dir = dir.empty() ? dir_.path().string() : dir;
    auto r = base::RunProcess(
        o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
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
      "skills/e2e_skill.py.tmp." + dead + ".42",    // a synced skill entry
      "skills/pkg/sub/mod.py.tmp." + dead + ".42",  // one in a sub-folder
      "skills/.vesk_runner.py.1234567890.tmp",      // the runner script
      "data/workflow_runtime/s1.json.tmp",          // the workflow engine's state files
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
    dir = "/sys";
    reason = "Operation not permitted";  // what mkdir says there
  } else {
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const base::ProcessResult r = RunToEnd(dir);
  fs::permissions(dir_.path(), fs::perms::owner_all);  // so the folder can be removed
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "VeskCoreLegacyXMBS: cannot prepare the working directory: " +
                               fs::canonical(dir).string() + "/data: " + reason + "\n");
}

}  // namespace
}  // namespace legacy::startup::working_dir_test
