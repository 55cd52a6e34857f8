// Start-up mistakes of the real tessiadapter binary: each ends the start with one line
// that names the setting and the reason, before anything listens or writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

using testing::AdapterProcess;

// The start ends by itself with exit status 1; returns what it wrote.
std::string StartFailsWith(AdapterProcess::Env env) {
  auto p = AdapterProcess::Start(std::move(env), false);
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return {};
  auto r = (*p)->WaitExit();
  EXPECT_TRUE(r) << r.error().text();
  if (r) {
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->exit_code, 1);
  }
  return (*p)->Log();
}

int CountLines(const std::string& log) {
  int n = 0;
  for (char c : log) n += c == '\n';
  return n;
}

// Both addresses are checked whole before anything listens: a start that would fail on
// one of them never prints the other listener's "listening" line first.
TEST(AdapterStartup, AddressThatCannotBeListenedOnIsRefusedWithTheVariableNamed) {
  const struct {
    const char* name;
    const char* value;
    const char* reason;
  } cases[] = {
      {"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:70000",
       "the port is outside 0-65535"},  // the system would take 4464
      {"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:65536",
       "the port is outside 0-65535"},  // ... and 0, a random port
      {"TESSI_DESKTOP_ADDR", "127.0.0.1:99999", "the port is outside 0-65535"},
      {"TESSI_DESKTOP_ADDR", "127.0.0.1:-1", "the port is outside 0-65535"},
      {"TESSI_DESKTOP_ADDR", "127.0.0.1:", "the port is missing"},
      {"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:", "the port is missing"},
      {"TESSI_DESKTOP_ADDR", ":", "the port is missing"},
      {"TESSI_DESKTOP_ADDR", ":abc", "the port is not a number"},
      {"TESSI_DESKTOP_SOCKET_ADDR", ":+1", "the port is not a number"},
      {"TESSI_DESKTOP_ADDR", "127.0.0.1:0000080", "the port has more than five digits"},
      {"TESSI_DESKTOP_ADDR", "not-an-address", "not a host:port address"},
      {"TESSI_DESKTOP_ADDR", "::1:19190", "not a host:port address"},  // an IPv6 host wants brackets
      {"TESSI_DESKTOP_SOCKET_ADDR", "[::1:19090", "not a host:port address"},
      {"TESSI_DESKTOP_SOCKET_ADDR", "0.0.0.0:0", "not a loopback address"},
      {"TESSI_DESKTOP_SOCKET_ADDR", ":19090", "not a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const std::string log = StartFailsWith({{c.name, c.value}});
    EXPECT_NE(log.find(std::string(c.name) + "=" + c.value + ": " + c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("tessiadapter does not start"), std::string::npos) << log;
    EXPECT_EQ(CountLines(log), 1) << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  }
}

TEST(AdapterStartup, UnusableRuntimeDirectoryIsNamedWithItsReason) {
  base::testkit::TempDir dir("adapter-runtime-dir");
  const std::string file = (dir.path() / "a-file").string();
  std::ofstream(file) << "not a directory";
  struct Case {
    std::string path, reason;
  };
  std::vector<Case> cases = {
      {file, "Not a directory"},
      {file + "/below", "Not a directory"},
  };
  // Permission bits do not stop root; /sys refuses new files to everyone.
  std::string probe = "/sys/tessiadapter-probe.XXXXXX";
  if (const int fd = ::mkstemp(probe.data()); fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  } else {
    cases.push_back({"/sys", "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string log = StartFailsWith({{"TESSI_DESKTOP_RUNTIME_DIR", c.path}});
    EXPECT_NE(log.find("TESSI_DESKTOP_RUNTIME_DIR=" + c.path +
                       " cannot be used as the runtime directory: " + c.reason),
              std::string::npos)
        << log;
    EXPECT_EQ(CountLines(log), 1) << log;
  }
}

TEST(AdapterStartup, SecondAdapterOnOneRuntimeDirectoryNamesTheFirst) {
  auto first = AdapterProcess::Start();
  ASSERT_TRUE(first) << first.error().text();
  const std::string runtime = (*first)->runtime_dir;
  const std::string log = StartFailsWith({{"TESSI_DESKTOP_RUNTIME_DIR", runtime}});
  EXPECT_NE(log.find("another tessiadapter (pid " + std::to_string((*first)->pid()) +
                     ") uses the runtime directory " + std::filesystem::absolute(runtime).string()),
            std::string::npos)
      << log;
  EXPECT_EQ(CountLines(log), 1) << log;

  // A lock left by a killed adapter does not block the next start.
  (*first)->Signal(SIGKILL);
  ASSERT_TRUE((*first)->WaitExit());
  auto next = AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(next) << next.error().text();
  auto rs = testing::Http((*next)->http_addr, "GET", "/orvanta/v1/health");
  EXPECT_EQ(rs.status, 200) << rs.raw;
}

// A proxy that counts the requests it is sent and answers each with 503.
class CountingProxy {
 public:
  CountingProxy()
      : server_([this](base::http::Request& rq, base::http::Response& rs) {
          if (rq.target.starts_with("http://cloud.proxied.test/")) ++proxied_;
          rs.status = 503;
        }) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().text();
  }
  std::string url() const { return "http://" + server_.address(); }
  int proxied() const { return proxied_.load(); }

 private:
  std::atomic<int> proxied_{0};
  base::http::Server server_;
};

TEST(AdapterStartup, UpperCaseHttpProxyCarriesTheCloudCalls) {
  CountingProxy proxy;
  auto p = AdapterProcess::Start({{"HTTP_PROXY", proxy.url()},
                                  {"http_proxy", ""},
                                  {"ALL_PROXY", ""},
                                  {"all_proxy", ""},
                                  {"NO_PROXY", ""},
                                  {"no_proxy", ""},
                                  {"TESSI_DESKTOP_AUTO_SYNC", "1"},
                                  {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://cloud.proxied.test"}});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->WaitForLog("veskcore runtime sync failed")) << (*p)->Log();
  EXPECT_GT(proxy.proxied(), 0) << (*p)->Log();
}

}  // namespace
}  // namespace veskcore::adapter
