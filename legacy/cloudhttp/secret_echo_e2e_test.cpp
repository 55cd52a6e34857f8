// The real runtime program, a shell login over its socket and a device cloud that refuses
// the login by echoing the request (access key and password) and the session it issued
// in its message: no file under log/ and no byte of the loginresp shows any of them.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "legacy/cloudhttp/runtime_process_testing.h"

namespace legacy::cloudhttp::secret_echo_test {
namespace {

using namespace std::chrono_literals;
using base::testkit::Answer;
using testing::ReadFile;

constexpr const char* kAccessKey = "ECHO-ACCESS-KEY-5d1e0c7a9b";
constexpr const char* kPassword = "echo-login-pw-63fe";
constexpr const char* kSessionId = "ECHO-SESSION-ID-0a71";
constexpr const char* kLoginPath = "/tessiva/cloud/brivex/dev/applogin";

class SecretEchoRuntime : public testing::RuntimeProcessTest {
 protected:
  SecretEchoRuntime() : RuntimeProcessTest("secret_echo", kAccessKey, 120s) {}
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
    // Point the default settings at the fake and give the host a session id of its own.
    ASSERT_NO_FATAL_FAILURE(WriteDefaultSettings());
    ASSERT_NO_FATAL_FAILURE(
        EditSettings({{"Serverport=80\n", "Serverport=" + std::to_string(cloud_.port()) + "\n"},
                      {"sid=tessiva-desktop-session\n", std::string("sid=") + kSessionId + "\n"}}));
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
  }

  base::testkit::FakeCloud cloud_;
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
  EXPECT_GE(ExpectNoSecretInLogs({kAccessKey, kPassword, kSessionId}), 3u);
  EXPECT_NE(Log("httpclient.log").find("rejected: {"), std::string::npos) << Log("httpclient.log");
  EXPECT_NE(Log("socketclient.log").find("loginresp"), std::string::npos) << Log("socketclient.log");
}

}  // namespace
}  // namespace legacy::cloudhttp::secret_echo_test
