// Each program's --help through the real binary: its usage on standard output, exit
// status 0, and nothing started, bound or written, also when the options around it would
// start everything. And the one line each program gives a setting it cannot use.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/cmd/programs/programs_testing.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::programs::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ProgramHelp, PrintsUsageAndExitsWithoutStartingOrWriting) {
  const std::string port = std::to_string(base::testkit::FreePort());
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"tessiadapter", {"--help"}},
      {"tessiadapter", {"-h"}},
      {"tessicore", {"--help"}},
      {"tessicore", {"--http-listen", "--http-port=" + port, "--socket-listen", "--serve", "--help"}},
      {"VeskCoreLegacyXMBS", {"--help"}},
      {"VeskCoreLegacyXMBS", {"--run", "--sync-skills-once", "-h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.back());
    base::testkit::TempDir dir("program-help");
    // The defaults would put the adapter's state in ./.runtime and the legacy runtime's
    // INI and logs in ./data and ./log; the adapter would listen on this port.
    auto r = RunProgram(c.program, c.args, dir.path(), {{"TESSI_DESKTOP_ADDR", "127.0.0.1:" + port}});
    ASSERT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.stdout_data.starts_with("Usage: " + c.program + " ")) << r.stdout_data;
    EXPECT_EQ(r.stderr_data, "");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
    // Every program lists its options, and the adapter and the legacy runtime their variables.
    EXPECT_NE(r.stdout_data.find("\nOptions:\n  --help "), std::string::npos);
    EXPECT_NE(r.stdout_data.find("\nEnvironment:\n  TESSI_"), std::string::npos);
    EXPECT_GE(HelpSettings(r.stdout_data).size(), 3u);
  }
}

// The adapter names each value it reads as the default instead, and still serves.
TEST(ProgramHelp, AdapterNamesUnusableValuesAndServes) {
  // A cloud URL of only "/" is empty, so the sync that "yes" leaves on does not start.
  auto p = adapter::testing::AdapterProcess::Start({{"TESSI_DESKTOP_AUTO_SYNC", "yes"},
                                                    {"TESSI_DESKTOP_CALLBACK_MODE", "later"},
                                                    {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "/"}});
  ASSERT_TRUE(p) << p.error().text();
  auto health = adapter::testing::Http((*p)->http_addr, "GET", "/orvanta/v1/health");
  EXPECT_EQ(health.status, 200);
  const std::string log = (*p)->Log();
  EXPECT_NE(log.find("TESSI_DESKTOP_AUTO_SYNC=\"yes\" is not a boolean (1/0, true/false); true holds\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("TESSI_DESKTOP_CALLBACK_MODE=\"later\" is neither sync nor async"), std::string::npos)
      << log;
}

// An argument changes nothing for the adapter: it is named once and the adapter serves.
TEST(ProgramHelp, AdapterNamesArgumentsAndServes) {
  base::testkit::TempDir dir("adapter-args");
  const std::string addr = "127.0.0.1:" + std::to_string(base::testkit::FreePort());
  const std::string log_path = dir.File("stderr.log");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  base::ProcessOptions o;
  o.program = Binary("tessiadapter");
  o.args = {"--port=8080", "serve"};
  o.env = CleanEnvironment({{"TESSI_DESKTOP_ADDR", addr},
                            {"TESSI_DESKTOP_SOCKET_ADDR", "off"},
                            {"TESSI_DESKTOP_AUTO_SYNC", "0"},
                            {"TESSI_DESKTOP_RUNTIME_DIR", dir.File("runtime")}});
  o.dir = dir.path().string();
  o.stdout_fd = log_fd;
  o.stderr_fd = log_fd;
  auto p = base::Process::Start(o);
  ::close(log_fd);
  ASSERT_TRUE(p) << p.error().text();
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until && log.find("listening on " + addr) == std::string::npos;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    log = base::ReadFile(log_path).value_or("");
  }
  EXPECT_EQ(adapter::testing::Http(addr, "GET", "/orvanta/v1/health").status, 200);
  p->SignalGroup(SIGTERM);
  (void)p->Wait(base::Context::Background());
  for (const char* arg : {"--port=8080", "serve"}) {
    const std::string line = std::string("argument \"") + arg +
                             "\" ignored: tessiadapter takes its settings from the environment (--help)\n";
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  }
}

// A listen address the adapter cannot use ends it, before anything listens, with one line
// naming the variable and its value.
TEST(ProgramHelp, AdapterNamesAnUnusableListenAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"TESSI_DESKTOP_ADDR", "127.0.0.1:notaport"},
      {"TESSI_DESKTOP_SOCKET_ADDR", "192.0.2.1:0"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto p = adapter::testing::AdapterProcess::Start({{name, value}}, /*wait_ready=*/false);
    ASSERT_TRUE(p) << p.error().text();
    auto r = (*p)->WaitExit();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->exited && r->exit_code == 1) << r->Describe();
    const std::string log = (*p)->Log();
    EXPECT_NE(log.find(" " + name + "=" + value + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("; tessiadapter does not start\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  }
}

// The start-up sync's failure says which cloud it tried, through which variable, and how
// to start without the sync: once for a cloud nobody listens on, once for one that answers
// with an error. A password in the cloud's URL is not written out.
TEST(ProgramHelp, StartupSyncFailureNamesTheCloudAndHowToTurnItOff) {
  const std::string port = std::to_string(base::testkit::FreePort());
  const std::string closed = "http://127.0.0.1:" + port;
  base::testkit::FakeCloud cloud;
  const std::pair<std::string, std::string> cases[] = {
      {closed, "; the cloud at " + closed + " (TESSI_DESKTOP_VESKCLOUD_BASE_URL) cannot be reached;"},
      {cloud.url(), "; the cloud is " + cloud.url() + " (TESSI_DESKTOP_VESKCLOUD_BASE_URL);"},
      {"http://sync:Pa55word@127.0.0.1:" + port,
       "; the cloud at http://***@127.0.0.1:" + port +
           " (TESSI_DESKTOP_VESKCLOUD_BASE_URL) cannot be reached;"},
  };
  for (const auto& [url, says] : cases) {
    SCOPED_TRACE(url);
    auto p = adapter::testing::AdapterProcess::Start(
        {{"TESSI_DESKTOP_AUTO_SYNC", "1"}, {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", url}});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE((*p)->WaitForLog("veskcore runtime sync failed: ")) << (*p)->Log();
    ASSERT_TRUE((*p)->WaitForLog(" turns the start-up sync off\n")) << (*p)->Log();
    const std::string log = (*p)->Log();
    const auto at = log.find("veskcore runtime sync failed: ");
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(says), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; TESSI_DESKTOP_AUTO_SYNC=0 turns the start-up sync off")) << line;
    EXPECT_EQ(log.find("veskcore runtime sync failed: ", at + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("Pa55word"), std::string::npos) << log;
  }
}

// tessicore names a port value it reads as its default or as 0, and starts as the
// options say; an unknown argument stays silent.
TEST(ProgramHelp, NativeCoreNamesUnusablePortValues) {
  base::testkit::TempDir dir("native-ports");
  auto r = RunProgram(
      "tessicore", {"--http-listen", "--http-port=70000", "--socket-port=abc", "--frobnicate"}, dir.path());
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stderr_data,
            "--http-port=70000 is above 65535; the default is used\n"
            "--socket-port=abc has no digits; 0 is used\n");
  EXPECT_TRUE(r.stdout_data.starts_with(R"({"schema":"veskcore.manager_boot_report.v1","status":"started")"))
      << r.stdout_data;
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace veskcore::programs::testing
