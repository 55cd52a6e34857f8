#include "base/testkit/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace base::testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, LivesUnderTmpdirAndIsRemovedWithEverythingInIt) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  fs::path kept;
  {
    TempDir dir("temp-dir-test");
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(fs::canonical(kept.parent_path()), fs::canonical(parent));
    EXPECT_TRUE(kept.filename().string().starts_with("temp-dir-test-")) << kept;
    EXPECT_EQ(dir.File("x.json"), kept.string() + "/x.json");
    fs::create_directories(dir.path() / "a" / "b");
    std::ofstream(dir.File("a/b/c.txt")) << "c";
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A browser left running on a profile inside writes there again after the removal; this
// stand-in recreates its profile every 20 ms until it is killed.
TEST(TempDirTest, KillsABrowserStillRunningOnAProfileInsideBeforeItGoes) {
  fs::path kept;
  std::optional<Process> browser;
  {
    TempDir dir("temp-dir-test");
    kept = dir.path();
    const std::string profile = (dir.path() / "runtime" / "browser-profile").string();
    auto started = Process::Start(
        {.program = "/bin/sh",
         .args = {"-c", "while :; do mkdir -p \"${0#--user-data-dir=}/Default\"; sleep 0.02; done",
                  "--user-data-dir=" + profile}});
    ASSERT_TRUE(started) << started.error().text();
    browser.emplace(std::move(*started));
    for (int i = 0; i < 500 && !fs::exists(profile + "/Default"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(profile + "/Default"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(kept));
  auto r = browser->Wait(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->ended_by);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGKILL);
}

// A profile beside the directory whose name only begins like it is not inside.
TEST(TempDirTest, LeavesABrowserOnAProfileOutsideRunning) {
  std::optional<Process> neighbour;
  {
    TempDir dir("temp-dir-test");
    auto started = Process::Start(
        {.program = "/bin/sh", .args = {"-c", "sleep 30", "--user-data-dir=" + dir.path().string() + "x/p"}});
    ASSERT_TRUE(started) << started.error().text();
    neighbour.emplace(std::move(*started));
  }
  // Still running: the wait ends by its own deadline, not by the child's end.
  auto r = neighbour->Wait(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ended_by);
}

}  // namespace
}  // namespace base::testkit
