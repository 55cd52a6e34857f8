// The real runtime program against the fake device cloud: its start asks for the host
// information, the connect data arrive, and no log file shows the cloud's secrets.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"

namespace legacy::cloudhttp {
namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;

const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
constexpr const char* kPassword = "E2E-MQTT-PASSWORD-31";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::ProcessOptions Options(const base::testkit::TempDir& dir, std::vector<std::string> args) {
  base::ProcessOptions o;
  o.program = kBin;
  o.args = std::move(args);
  o.env = base::EnvironmentWithout(
      base::CurrentEnvironment(),
      {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE", "TESSI_DESKTOP_USER_ID",
       "TESSI_DESKTOP_SYNC_OWNER", "TESSI_DESKTOP_SOCKET_ADDR"});
  o.dir = dir.path().string();
  o.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return o;
}

TEST(CloudRuntime, InitCloudGetsConnectDataFromTheFakeCloud) {
  base::testkit::TempDir dir;
  // A first short run writes the default settings; then point them at the fake.
  base::ProcessOptions first = Options(dir, {});
  ::close(first.stdout_fd);
  first.stdout_fd = -1;
  auto r = base::RunProcess(
      first, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
  ASSERT_TRUE(r.has_value());
  const auto ini = dir.path() / "data" / "Hostserver.ini";
  std::string text = ReadFile(ini);
  ASSERT_NE(text.find("Serverport=80\n"), std::string::npos);
  FakeCloud cloud;
  text.replace(text.find("Serverport=80\n"), 14, "Serverport=" + std::to_string(cloud.port()) + "\n");
  std::ofstream(ini, std::ios::trunc) << text;
  cloud.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    // The manager starts a data-version sync once the connect data are in: nothing to pull.
    if (rq.path.ends_with("/brivex/sync/check")) return Answer::Json(200, R"({"code":100000,"data":{}})");
    if (!rq.path.ends_with("/brivex/getServerConn")) return std::nullopt;
    return Answer::Json(200,
                        std::string(R"({"code":100000,"data":{"api":"http://api.local/","home_addr":"H7",)") +
                            R"("connect_server":{"connect_type":"mqtt","server_addr":"127.0.0.1","port":1,)" +
                            R"("clientid":"c1","username":"u1","password":")" + kPassword +
                            R"(","keep_alive_interval":60,"topic":["sys/gw/u1/a"]}}})");
  });

  base::ProcessOptions o = Options(dir, {"--init-cloud", "--stay"});
  auto p = base::Process::Start(o);
  ::close(o.stdout_fd);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(cloud.WaitForRequests(1, std::chrono::seconds(30)));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string log;
  while (std::chrono::steady_clock::now() < until) {
    log = ReadFile(dir.path() / "log" / "httpclient.log");
    if (log.find("Home_addr = [H7]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a file, bounded above
  }
  EXPECT_NE(log.find("[handle_http_connect_data]:code[100000]"), std::string::npos);
  EXPECT_NE(log.find("Home_addr = [H7]"), std::string::npos);
  p->SignalGroup(SIGTERM);
  (void)p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  auto rq = cloud.Requests();
  ASSERT_FALSE(rq.empty());
  EXPECT_TRUE(rq[0].path.ends_with("/brivex/getServerConn"));
  EXPECT_EQ(std::string(rq[0].headers.Get("Connection")), "close");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "log")) {
    SCOPED_TRACE(e.path().string());
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path()).find(kPassword), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace legacy::cloudhttp
