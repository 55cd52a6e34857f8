// The JSON readers of the real tessicore program, through what reaches them from
// outside: the fixture desktop file, the desktop's control commands, and the bridge
// skill's input over HTTP invoke and the framed socket; the public JSON parsing suite
// goes through every listener, embedded as a skill's input and as a whole body.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/testkit/json_suite.h"
#include "base/testkit/temp_dir.h"
#include "tessicore/socket/socket_frame.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore {
namespace {

constexpr char kFixtureJson[] =
    R"({"processes":[{"pid":4242,"path":"/p"}],"windows":[{"handle":1001,"pid":4242,"title":"W","rect":[0,0,4,2]}]})";
constexpr char kNotAnObject[] = "desktop fixture is not a JSON object";
constexpr char kBadCommand[] = R"({"ok":false,"error":"command is not a JSON object"})";
constexpr char kInputInvalid[] = "software_robot_uia_bridge_input_invalid";

// A core with its listeners, the bridge token "tok" and a fixture desktop.
struct ReadersCore {
  base::testkit::TempDir dir{"tessicore-readers"};
  std::string control = dir.File("control.sock");
  std::unique_ptr<testkit::ChildProcess> child;
  testkit::BootReport boot;

  explicit ReadersCore(const std::string& fixture_json, bool serve = true) {
    const std::string fixture = dir.File("desktop.json");
    std::ofstream(fixture, std::ios::binary) << fixture_json;
    std::vector<std::string> args = {"--desktop-fixture=" + fixture};
    if (serve) {
      args.insert(args.end(),
                  {"--http-listen", "--socket-listen", "--desktop-control=" + control, "--serve"});
    }
    child = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", args,
                                         {"TESSI_NATIVE_CORE_TOKEN=tok"});
    if (child) boot = testkit::ReadBootReport(*child);
  }

  // The body of the HTTP answer to a POST of `body` to invoke; the status line first.
  std::string Invoke(const std::string& body) const {
    return testkit::RawExchange(boot.http_port, {"POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body});
  }
  // The payload of the framed socket's reply to one frame; "no reply" when none came.
  std::string Frame(const std::string& payload) const {
    const auto reply = socket::DecodeSocketFrame(
        testkit::RawExchange(boot.socket_port, {socket::EncodeSocketFrame(0x80, payload)}));
    return reply ? reply->payload : "no reply";
  }
};

// The echo skill's output inside a tool result (the text between `"output":{"echo":`
// and the closing brackets after it); "none" when the text holds no echo.
std::string EchoOf(const std::string& text, size_t closing) {
  const std::string head = R"("output":{"echo":)";
  const size_t at = text.find(head);
  if (at == std::string::npos || text.size() < at + head.size() + closing) return "none";
  return text.substr(at + head.size(), text.size() - at - head.size() - closing);
}

bool Refused(const std::string& text) { return text.find(kInputInvalid) != std::string::npos; }

// A fixture file or a control command is one JSON object and nothing else: a NUL byte
// and a second value after it, or a byte order mark cut short, is refused.
TEST(JsonReadersProcessTest, AFixtureOrCommandWithBytesAfterItsValueIsRefused) {
  const std::string fixture = kFixtureJson;
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } fixtures[] = {
      {"the object", fixture, true},
      {"after a whole byte order mark", "\xEF\xBB\xBF" + fixture, true},
      {"a NUL and another object after it", fixture + std::string(1, '\0') + R"({"windows":[]})", false},
      {"a NUL after it", fixture + std::string(1, '\0'), false},
      {"after a byte order mark cut short", "\xEF\xBB" + fixture, false},
  };
  for (const auto& c : fixtures) {
    SCOPED_TRACE(c.name);
    ReadersCore core(c.text, /*serve=*/false);
    ASSERT_TRUE(core.boot.ok) << core.boot.json;
    EXPECT_EQ(core.boot.json.find(kNotAnObject) == std::string::npos, c.ok) << core.boot.json;
    EXPECT_EQ(core.child->Wait(std::chrono::seconds(60)), 0);
  }

  ReadersCore core(fixture);
  ASSERT_TRUE(core.boot.ok) << core.boot.json;
  const std::string hide = R"({"cmd":"hide","window":1001})";
  const struct {
    const char* name;
    std::string line;
    std::string reply;
  } commands[] = {
      {"the command", hide, R"({"ok":true})"},
      {"a NUL and another command after it", hide + std::string(1, '\0') + R"({"cmd":"show","window":1001})",
       kBadCommand},
      {"a NUL after it", hide + std::string(1, '\0'), kBadCommand},
      {"after a byte order mark cut short", "\xEF\xBB" + hide, kBadCommand},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testkit::DesktopControl(core.control, c.line), c.reply);
  }
}

// The public JSON parsing suite through every listener of one core. Each document goes
// to the echo skill as its input over HTTP invoke and the framed socket; the echo shows
// what the listener handed on (the flat field readers pass an object or array on as
// it stands, anything else as {}). Where that is the whole document, the bridge gets
// the same input and must judge it as its reader does: a 'y' object passes the reader
// (and meets the token check), a 'y' array and every 'n' document are refused as
// invalid input. Each document also goes as the whole body of an invoke and of a frame,
// and as a desktop control command. Every one is answered, and the core lives on.
TEST(JsonReadersProcessTest, PublicParsingSuiteThroughTheListeners) {
  const auto suite = base::testkit::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << base::testkit::kJsonSuiteAbsent;
  ReadersCore core(kFixtureJson);
  ASSERT_TRUE(core.boot.ok) << core.boot.json;

  size_t judged = 0, lines = 0;
  for (const auto& d : suite) {
    SCOPED_TRACE(d.name);
    const std::string whole = base::testkit::TrimJsonWhiteSpace(d.text);
    const bool container = !whole.empty() && (whole[0] == '{' || whole[0] == '[');

    const std::string http_echo = core.Invoke(R"({"skill_name":"desktop.echo","input":)" + d.text + "}");
    ASSERT_TRUE(http_echo.starts_with("HTTP/1.1 200 OK\r\n")) << http_echo.substr(0, 200);
    const std::string http_got = EchoOf(http_echo, 2);
    const std::string http_bridge =
        core.Invoke(R"({"skill_name":"software_robot_uia_bridge","input":)" + d.text + "}");
    ASSERT_TRUE(http_bridge.starts_with("HTTP/1.1 422 Unprocessable Entity\r\n"))
        << http_bridge.substr(0, 200);
    const std::string http_whole = core.Invoke(d.text);
    ASSERT_TRUE(http_whole.starts_with("HTTP/1.1 ")) << http_whole.substr(0, 200);

    const std::string frame_echo =
        core.Frame(R"({"cmd":"run_skill","skill_name":"desktop.echo","input":)" + d.text + "}");
    ASSERT_NE(frame_echo, "no reply");
    const std::string frame_got = EchoOf(frame_echo, 3);
    const std::string frame_bridge =
        core.Frame(R"({"cmd":"run_skill","skill_name":"software_robot_uia_bridge","input":)" + d.text + "}");
    ASSERT_NE(frame_bridge, "no reply");
    ASSERT_NE(core.Frame(d.text), "no reply");

    // A valid document that fits in one HTTP request reaches the skill whole.
    if (d.Valid() && container && d.text.size() < 3000) {
      EXPECT_EQ(http_got, whole);
    }
    if (d.Valid() && !whole.empty() && whole[0] == '{') {
      EXPECT_EQ(frame_got, whole);
    }
    for (const auto& [got, bridge] : {std::pair{http_got, http_bridge}, std::pair{frame_got, frame_bridge}}) {
      if (got != whole || d.verdict == base::testkit::JsonVerdict::kEither) continue;
      ++judged;
      EXPECT_EQ(Refused(bridge), d.Invalid() || whole[0] != '{') << bridge.substr(0, 300);
    }

    // The control socket reads a line: a document with a line break is not one command.
    if (d.text.find('\n') == std::string::npos) {
      ++lines;
      const std::string reply = testkit::DesktopControl(core.control, d.text);
      ASSERT_TRUE(reply.starts_with(R"({"ok":)")) << reply;
      if (d.Invalid() || (d.Valid() && whole[0] != '{')) {
        EXPECT_EQ(reply, kBadCommand);
      }
      if (d.Valid() && whole[0] == '{') {
        EXPECT_NE(reply, kBadCommand);
      }
    }
  }
  std::printf("[ suite ] %zu documents through both listeners, %zu judged by the bridge, %zu as commands\n",
              suite.size(), judged, lines);
  auto health = testkit::HttpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(core.boot.http_port) + "/orvanta/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(core.child->Wait(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace tessicore
