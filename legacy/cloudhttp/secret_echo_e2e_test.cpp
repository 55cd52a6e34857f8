// The real runtime program, a shell login over its socket and a device cloud that refuses
// the login by echoing the request (access key and password) and the session it issued
// in its message, the password also \u-escaped and percent-encoded and inside a topic, a
// path and an id: no file under log/ and no byte of the loginresp shows a secret in any
// of those forms, while a short password stays readable where it is part of a topic,
// path or id.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The text as a JSON writer that escapes every non-ASCII character spells it (surrogate
// pairs beyond the BMP), in lower or upper hex digits.
std::string UEscaped(const std::string& text, bool upper) {
  std::string out;
  auto unit = [&](unsigned u) {
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", u);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Every byte but the unreserved ones as %XX, in lower or upper hex digits.
std::string PercentEncoded(const std::string& text, bool upper) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, upper ? "%%%02X" : "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

// The forms of a password the cloud's refusal holds besides the echoed body.
std::vector<std::string> EncodedForms(const std::string& password) {
  return {UEscaped(password, false), UEscaped(password, true), PercentEncoded(password, false),
          PercentEncoded(password, true)};
}

// Where the cloud's message puts a password as part of a word.
std::vector<std::string> WordsHolding(const std::string& password) {
  return {"tessiva/" + password + "/status", "/skills/" + password + "/run.py", "dev-" + password + "-7"};
}

class SecretEchoRuntime : public testing::RuntimeProcessTest {
 protected:
  SecretEchoRuntime() : RuntimeProcessTest("secret_echo", kAccessKey, 120s) {}
  void SetUp() override {
    // The cloud's refusal quotes the request body and the session it knows the host by,
    // and the password it was sent in other spellings and inside words.
    cloud_.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
      if (rq.path != kLoginPath) return std::nullopt;
      Json::Value body;
      (void)Json::Reader().parse(rq.body, body);
      const std::string pwd = body.isObject() ? body["pwd"].asString() : "";
      std::string msg = "rejected: " + rq.body + " for session " + kSessionId + "; seen as";
      for (const std::string& form : EncodedForms(pwd)) msg += " " + form;
      msg += "; at";
      for (const std::string& word : WordsHolding(pwd)) msg += " " + word;
      Json::Value a(Json::objectValue);
      a["code"] = 500;
      a["msg"] = msg;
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

  // A shell login with the password; the loginresp frame the shell got, with the one
  // cloud request it made checked to carry the secrets.
  std::string Login(const std::string& password) {
    Json::Value body(Json::objectValue);
    body["account"] = "13800000077";
    body["password"] = password;
    body["request_id"] = "E1";
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    compact["emitUTF8"] = true;
    const base::ProcessResult r =
        RunClient(R"({"steps":[{"type":73,"body":)" + Json::writeString(compact, body) +
                  R"(},{"expect_type":73,"expect":"\"req_id\":\"E1\"","timeout":60}]})");
    EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data << Log("httpclient.log");
    // The cloud did get the secrets, so its answer held them.
    const auto logins = cloud_.Requests("POST", kLoginPath);
    EXPECT_EQ(logins.size(), 1u);
    Json::Value sent;
    if (!logins.empty() && Json::Reader().parse(logins[0].body, sent)) {
      EXPECT_EQ(sent["access_key"].asString(), kAccessKey) << logins[0].body;
      EXPECT_EQ(sent["pwd"].asString(), password) << logins[0].body;
    }
    std::string frame;
    std::istringstream lines(r.stdout_data);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("RECV 73 ")) frame = line.substr(8);
    EXPECT_FALSE(frame.empty()) << r.stdout_data;
    return frame;
  }

  // The loginresp's members but the session id (the one member that may carry it), as
  // text and with the message decoded, once the frame's outline is checked.
  std::string FrameWithoutSid(const std::string& frame) {
    Json::Value resp;
    EXPECT_TRUE(Json::Reader().parse(frame, resp)) << frame;
    EXPECT_EQ(resp["cmd"].asString(), "loginresp");
    EXPECT_EQ(resp["code"].asInt(), 500);
    EXPECT_TRUE(resp["msg"].asString().starts_with("rejected: {")) << frame;
    EXPECT_NE(resp["msg"].asString().find("***"), std::string::npos) << frame;
    EXPECT_EQ(resp["sid"].asString(), kSessionId);
    resp.removeMember("sid");
    return Json::FastWriter().write(resp) + resp["msg"].asString();
  }

  base::testkit::FakeCloud cloud_;
};

TEST_F(SecretEchoRuntime, AnEchoedLoginShowsNoSecretInAnyLogOrInTheLoginresp) {
  const std::string rest = FrameWithoutSid(Login(kPassword));
  std::vector<std::string> secrets = {kAccessKey, kPassword, kSessionId};
  for (const std::string& word : WordsHolding(kPassword)) secrets.push_back(word);  // long: masked there too
  for (const std::string& secret : secrets)
    EXPECT_EQ(rest.find(secret), std::string::npos) << secret << "\n" << rest;

  // Every module's log, the shell channel's included, once the runtime has ended.
  StopRuntime();
  EXPECT_GE(ExpectNoSecretInLogs({kAccessKey, kPassword, kSessionId}), 3u);
  EXPECT_NE(Log("httpclient.log").find("rejected: {"), std::string::npos) << Log("httpclient.log");
  EXPECT_NE(Log("socketclient.log").find("loginresp"), std::string::npos) << Log("socketclient.log");
}

// A password beyond ASCII, one character beyond the BMP, in every spelling the cloud
// and the JSON writers on the way give it.
TEST_F(SecretEchoRuntime, AnEchoedNonAsciiPasswordShowsInNoSpellingOfIt) {
  const std::string password = "p\xC3\xA4ssw\xC3\xB6rd-\xF0\x9F\x94\x91-echo-63fe";  // "pässwörd-🔑-echo-63fe"
  const std::string frame = Login(password);
  const std::string rest = FrameWithoutSid(frame);
  std::vector<std::string> forms = EncodedForms(password);
  forms.push_back(password);
  for (const std::string& form : forms) {
    EXPECT_EQ(rest.find(form), std::string::npos) << form << "\n" << rest;
    EXPECT_EQ(frame.find(form), std::string::npos) << form << "\n" << frame;
  }

  StopRuntime();
  std::vector<const char*> all = {kAccessKey, kSessionId};
  for (const std::string& form : forms) all.push_back(form.c_str());
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "log")) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    const std::string text = ReadFile(e.path());
    for (const char* secret : all) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The cloud's answer, logged as it came, held the escaped forms: they were masked there.
  EXPECT_NE(Log("httpclient.log").find("seen as *** *** *** ***"), std::string::npos)
      << Log("httpclient.log");
}

// A short password is masked where it stands as a value (the echoed body's "pwd"), and
// left as it is where it is only part of a topic, a path or an id.
TEST_F(SecretEchoRuntime, AShortPasswordIsMaskedAsAValueAndLeftInsideTopicsPathsAndIds) {
  const std::string password = "12345678";
  const std::string rest = FrameWithoutSid(Login(password));
  // What is left once the words that hold it are taken out.
  auto outside_words = [&](std::string text) {
    for (const std::string& word : WordsHolding(password))
      for (size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
    return text;
  };
  for (const std::string& word : WordsHolding(password))
    EXPECT_NE(rest.find(word), std::string::npos) << word << "\n" << rest;
  EXPECT_EQ(outside_words(rest).find(password), std::string::npos) << rest;

  StopRuntime();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "log")) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(outside_words(ReadFile(e.path())).find(password), std::string::npos);
  }
  const std::string http = Log("httpclient.log");
  for (const std::string& word : WordsHolding(password))
    EXPECT_NE(http.find(word), std::string::npos) << word << "\n" << http;
}

}  // namespace
}  // namespace legacy::cloudhttp::secret_echo_test
