// The real runtime program, a shell login over its socket and a device cloud that refuses
// the login by echoing the request (access key and password) and the session it issued
// in its message: no file under log/ and no byte of the loginresp shows any of them.
#include <signal.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"

namespace legacy::cloudhttp::secret_echo_test {
namespace {

using namespace std::chrono_literals;
using base::testkit::Answer;

const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
constexpr const char* kAccessKey = "ECHO-ACCESS-KEY-5d1e0c7a9b";
constexpr const char* kPassword = "echo-login-pw-63fe";
constexpr const char* kSessionId = "ECHO-SESSION-ID-0a71";
constexpr const char* kLoginPath = "/tessiva/cloud/brivex/dev/applogin";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretEchoRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud's refusal quotes the request body and the session it knows the host by.
    cloud_.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
      if (rq.path != kLoginPath) return std::nullopt;
      Json::Value a(Json::objectValue);
      a["code"] = 500;
      a["msg"] = "rejected: " + rq.body + " for session " + kSessionId;
      return Answer::Json(200, Json::FastWriter().write(a));
    });
    cloud_.SetDefault(Answer::Json(200, R"({"code":100001,"msg":"not here"})"));
    // A first short run writes the default settings; then point them at the fake and
    // give the host a session id of its own.
    auto r = base::RunProcess(Options({}), base::Context::WithTimeout(base::Context::Background(), 30s));
    ASSERT_TRUE(r.has_value());
    const auto ini = dir_.path() / "data" / "Hostserver.ini";
    std::string text = ReadFile(ini);
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"Serverport=80\n",
                                              "Serverport=" + std::to_string(cloud_.port()) + "\n"},
          {"sid=tessiva-desktop-session\n", std::string("sid=") + kSessionId + "\n"}}) {
      ASSERT_NE(text.find(from), std::string::npos) << text;
      text.replace(text.find(from), from.size(), to);
    }
    std::ofstream(ini, std::ios::trunc) << text;

    port_ = base::testkit::FreePort();
    ASSERT_NE(port_, 0);
    base::ProcessOptions o = Options({"--stay"});
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "w");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(out_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    ASSERT_TRUE(WaitForLog("socketclient.log", "listening on", 60s)) << Log("socketclient.log");
  }
  void TearDown() override {
    StopRuntime();
    if (out_ != nullptr) std::fclose(out_);
  }
  void StopRuntime() {
    if (!runtime_) return;
    runtime_->SignalGroup(SIGTERM);
    (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
    runtime_.reset();
  }
  base::ProcessOptions Options(std::vector<std::string> args) {
    base::ProcessOptions o;
    o.program = kBin;
    o.args = std::move(args);
    auto env = base::EnvironmentWithout(base::CurrentEnvironment(),
                                        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE",
                                         "TESSI_DESKTOP_USER_ID", "TESSI_DESKTOP_SYNC_OWNER"});
    env = base::EnvironmentWith(env, "TESSI_LEGACY_ACCESS_KEY", kAccessKey);
    o.env = base::EnvironmentWith(env, "TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:" + std::to_string(port_));
    o.dir = dir_.path().string();
    return o;
  }
  std::string Log(const char* name) { return ReadFile(dir_.path() / "log" / name); }
  bool WaitForLog(const char* name, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling a file, bounded above
    }
    return false;
  }
  base::ProcessResult RunClient(const std::string& script) {
    const std::string path = dir_.File("script.json");
    std::ofstream(path, std::ios::trunc) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py", "127.0.0.1",
              std::to_string(port_), path};
    auto r = base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), 120s));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }

  base::testkit::TempDir dir_{"secret_echo"};
  base::testkit::FakeCloud cloud_;
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::optional<base::Process> runtime_;
};

TEST_F(SecretEchoRuntime, AnEchoedLoginShowsNoSecretInAnyLogOrInTheLoginresp) {
  const base::ProcessResult r = RunClient(std::string(R"({"steps":[
    {"type":73,"body":{"account":"13800000077","password":")") +
                                          kPassword + R"(","request_id":"E1"}},
    {"expect_type":73,"expect":"\"req_id\":\"E1\"","timeout":60}]})");
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data << Log("httpclient.log");

  // The cloud did get the secrets, so its answer held all three.
  const auto logins = cloud_.Requests("POST", kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  for (const char* secret : {kAccessKey, kPassword})
    EXPECT_NE(logins[0].body.find(secret), std::string::npos) << secret << logins[0].body;

  std::string frame;
  std::istringstream lines(r.stdout_data);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("RECV 73 ")) frame = line.substr(8);
  ASSERT_FALSE(frame.empty()) << r.stdout_data;
  Json::Value resp;
  ASSERT_TRUE(Json::Reader().parse(frame, resp)) << frame;
  EXPECT_EQ(resp["cmd"].asString(), "loginresp");
  EXPECT_EQ(resp["code"].asInt(), 500);
  EXPECT_TRUE(resp["msg"].asString().starts_with("rejected: {")) << frame;
  EXPECT_NE(resp["msg"].asString().find("***"), std::string::npos) << frame;
  // The session id the shell is given is the one member that may carry it.
  EXPECT_EQ(resp["sid"].asString(), kSessionId);
  resp.removeMember("sid");
  const std::string rest = Json::FastWriter().write(resp);
  for (const char* secret : {kAccessKey, kPassword, kSessionId})
    EXPECT_EQ(rest.find(secret), std::string::npos) << secret << "\n" << frame;

  // Every module's log, the shell channel's included, once the runtime has ended.
  StopRuntime();
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "log")) {
    if (!e.is_regular_file()) continue;
    ++files;
    SCOPED_TRACE(e.path().string());
    const std::string text = ReadFile(e.path());
    for (const char* secret : {kAccessKey, kPassword, kSessionId})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_GE(files, 3u);
  EXPECT_NE(Log("httpclient.log").find("rejected: {"), std::string::npos) << Log("httpclient.log");
  EXPECT_NE(Log("socketclient.log").find("loginresp"), std::string::npos) << Log("socketclient.log");
}

}  // namespace
}  // namespace legacy::cloudhttp::secret_echo_test
