// The bridge skill through the real tessicore program on a fixture desktop: every
// operation's exact reply over HTTP and the framed socket, and a recording whose
// actions the test plays through the desktop's control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "base/testkit/temp_dir.h"
#include "rapidjson/document.h"
#include "tessicore/socket/socket_frame.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore {
namespace {

const std::string kFixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";
constexpr char kScope[] =
    R"("scope":{"native_window":1001,"expected_process_id":4242,"authorization_receipt":"r"})";
constexpr char kShot[] =
    R"({"width":4,"height":2,"bgra_base64":"AQIDBAECAwQBAgMEAQIDBAECAwQBAgMEAQIDBAECAwQ="})";

std::string ToolResult(const std::string& status, const std::string& message, const std::string& output) {
  return R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"","task_id":"","dispatch_id":"",)"
         R"("invocation_id":"","skill_name":"software_robot_uia_bridge","status":")" +
         status + R"(","message":")" + message + R"(","output":)" + output + "}";
}

using tessicore::testkit::DesktopControl;

class UiaBridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = dir_.File("control.sock");
    child_ = testkit::ChildProcess::Start(
        std::string(TESSIVA_BIN_DIR) + "/tessicore",
        {"--http-listen", "--socket-listen", std::string("--desktop-fixture=") + kFixture,
         "--desktop-control=" + control_, "--serve"},
        {"TESSI_NATIVE_CORE_TOKEN=tok"});
    ASSERT_TRUE(child_);
    boot_ = testkit::ReadBootReport(*child_);
    ASSERT_TRUE(boot_.ok) << boot_.json << child_->ReadAllStderr(std::chrono::milliseconds(500));
  }
  void TearDown() override { child_.reset(); }

  std::string Dispatch(const std::string& input) {
    return R"({"input":)" + input + R"(,"skill_name":"software_robot_uia_bridge"})";
  }
  testkit::HttpReply Http(const std::string& input) {
    auto reply = testkit::HttpRequest(
        "POST", "http://127.0.0.1:" + std::to_string(boot_.http_port) + "/orvanta/v1/skills/invoke",
        Dispatch(input));
    EXPECT_TRUE(reply);
    return reply.value_or(testkit::HttpReply{});
  }
  std::string Socket(const std::string& input) {
    const std::string body =
        R"({"cmd":"run_skill","skill_name":"software_robot_uia_bridge","input":)" + input + "}";
    const std::string answer =
        testkit::RawExchange(boot_.socket_port, {socket::EncodeSocketFrame(0x80, body)});
    const auto decoded = socket::DecodeSocketFrame(answer);
    EXPECT_TRUE(decoded) << decoded.error().text();
    return decoded ? decoded->payload : std::string();
  }

  base::testkit::TempDir dir_{"tessicore-desktop"};
  std::string control_;
  std::unique_ptr<testkit::ChildProcess> child_;
  testkit::BootReport boot_;
};

std::string Op(const std::string& op, const std::string& rest = "") {
  return R"({"bridge_token":"tok","operation":")" + op + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

TEST_F(UiaBridgeProcessTest, TwelveOperationsAnswerExactlyOverHttpAndSocket) {
  const std::string scope = kScope;
  struct Case {
    std::string input;
    std::string output;  // "" for a failure with `code`
    std::string code;
  } cases[] = {
      {Op("readiness"), R"({"ready":true,"adapter":"windows_uia"})", ""},
      {Op("list_windows"),
       R"({"windows":[{"native_window":1001,"process_id":4242,"title":"Orders","process_path":"/opt/erp/erp.exe"},)"
       R"({"native_window":1009,"process_id":4242,"title":"Q \"x\" \\ \n\u0001","process_path":"/opt/erp/erp.exe"},)"
       R"({"native_window":1004,"process_id":6000,"title":"Report","process_path":"/usr/bin/report"},)"
       R"({"native_window":1005,"process_id":6000,"title":"Report 2","process_path":"/usr/bin/report"},)"
       R"({"native_window":1002,"process_id":4242,"title":"Zeta","process_path":"/opt/erp/erp.exe"},)"
       R"({"native_window":1003,"process_id":5151,"title":"alpha","process_path":""}]})",
       ""},
      {Op("recording_status"), R"({"recording":false})", ""},
      {Op("recording_start", scope), R"({"recording":true})", ""},
      {Op("recording_status"), R"({"recording":true})", ""},
      {Op("recording_start", scope), "", "software_robot_recording_already_active"},
      {Op("recording_drain", scope), R"({"events":[]})", ""},
      {Op("recording_stop", scope), R"({"events":[]})", ""},
      {Op("recording_stop", scope), "", "software_robot_recording_not_active"},
      {Op("capture_window", scope), kShot, ""},
      {Op("capture_window",
          R"("scope":{"native_window":1005,"expected_process_id":6000,"authorization_receipt":"r"})"),
       "", "software_robot_screenshot_bounds_invalid"},
      {Op("observe", scope + R"(,"elements":[{"element_id":"save","locators":[{"automation_id":"nope"},)"
                             R"({"automation_id":"saveButton"}]},{"element_id":"x\u0001","locators":[{}]},)"
                             R"({"locators":[{}]},{"element_id":"row"}])"),
       R"({"present_elements":{"save":true,"x\u0001":true,"":false,"row":false}})", ""},
      {Op("record_invoke", scope + R"(,"locator":{"automation_id":"saveButton"})"),
       std::string(
           R"({"action_status":"succeeded","before_present":true,"after_present":true,"before_screenshot":)") +
           kShot + R"(,"after_screenshot":)" + kShot + "}",
       ""},
      {Op("record_invoke", scope + R"(,"locator":{"automation_id":"agree"})"), "",
       "software_robot_action_pattern_unsupported"},
      {Op("resolve", scope + R"(,"locator":{"automation_id":"saveButton","control_type":50000})"),
       R"({"exists":true})", ""},
      {Op("resolve", scope + R"(,"locator":{"automation_id":"missing"})"), "",
       "software_robot_element_not_found"},
      {Op("verify_element_exists", scope + R"(,"locator":{"automation_id":"missing"})"),
       R"({"exists":false,"error_code":"software_robot_element_not_found"})", ""},
      {Op("verify_element_exists", scope + R"(,"locator":{"name":"Customer"})"), R"({"exists":true})", ""},
      {Op("invoke", scope + R"(,"locator":{"automation_id":"saveButton"})"), R"({"status":"succeeded"})", ""},
      {Op("invoke", scope + R"(,"locator":{"automation_id":"broken"})"), "", "software_robot_action_failed"},
      {Op("invoke",
          R"("scope":{"native_window":1001,"expected_process_id":1,"authorization_receipt":"r"},"locator":{})"),
       "", "software_robot_target_process_mismatch"},
      {Op("invoke", scope), "", "software_robot_uia_locator_required"},
      {R"({"bridge_token":"TOK","operation":"readiness"})", "", "software_robot_uia_bridge_unauthorized"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      const std::string expected = c.output.empty()
                                       ? ToolResult("failed", c.code, R"({"error_code":")" + c.code + "\"}")
                                       : ToolResult("success", "ok", c.output);
      if (pass == 0) {
        const testkit::HttpReply reply = Http(c.input);
        EXPECT_EQ(reply.status, c.output.empty() ? 422 : 200) << c.input;
        EXPECT_EQ(reply.body, expected) << c.input;
      } else {
        EXPECT_NE(Socket(c.input).find(expected), std::string::npos) << c.input;
      }
    }
  }
}

TEST_F(UiaBridgeProcessTest, RecordingCollectsWhatTheUserDoes) {
  ASSERT_EQ(Http(Op("recording_start", kScope)).status, 200);
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  const testkit::HttpReply drained = Http(Op("recording_drain", kScope));
  ASSERT_EQ(drained.status, 200) << drained.body;
  // A click in another process's window is not recorded.
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"click","x":200,"y":0})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"focus","element":"pin"})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"type","text":"12"})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"focus","element":"customer"})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"type","text":"hi"})"), R"({"ok":true})");
  ASSERT_EQ(DesktopControl(control_, R"({"cmd":"nonsense"})"), R"({"ok":false,"error":"unknown command"})");
  const testkit::HttpReply stopped = Http(Op("recording_stop", kScope));
  ASSERT_EQ(stopped.status, 200) << stopped.body;

  std::string seen;
  for (const std::string& body : {drained.body, stopped.body}) {
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    ASSERT_TRUE(doc.IsObject()) << body;
    for (const auto& e : doc["output"]["events"].GetArray()) {
      seen += std::to_string(e["sequence"].GetInt64()) + ":" + e["action_type"].GetString() + "@" +
              e["locator"]["automation_id"].GetString() + "=" + e["value"].GetString() +
              (e["value_redacted"].GetBool() ? "(redacted)" : "") + " ";
      EXPECT_GT(e["occurred_at_unix_ms"].GetInt64(), 1'600'000'000'000);
    }
    seen += "| ";
  }
  EXPECT_EQ(seen,
            "1:invoke@saveButton= 2:set_value@status=Saved | 3:select@rowA= 4:set_value@pin=(redacted) "
            "5:set_value@customer=hi | ");
  EXPECT_EQ(Http(Op("recording_status")).body, ToolResult("success", "ok", R"({"recording":false})"));
}

// A million levels of nesting, as an unauthenticated caller may send them: the input
// is refused (the HTTP front end reads only the first 4096 bytes, so there the input is
// cut to {} and fails the token check), and the program answers on afterwards.
TEST_F(UiaBridgeProcessTest, AMillionLevelsOfNestingAreRefusedOnEveryFrontEnd) {
  constexpr size_t kLevels = 1'000'000;
  const std::string deep =
      R"({"operation":"readiness","x":)" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  const std::string invalid = ToolResult("failed", "software_robot_uia_bridge_input_invalid",
                                         R"({"error_code":"software_robot_uia_bridge_input_invalid"})");
  EXPECT_NE(Socket(deep).find(invalid), std::string::npos);

  // The skill name first, so that it survives the cut and the bridge is reached.
  const std::string body = R"({"skill_name":"software_robot_uia_bridge","input":)" + deep + "}";
  const std::string answer = testkit::RawExchange(
      boot_.http_port, {"POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 422 ")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("message":"software_robot_uia_bridge_unauthorized")"), std::string::npos);

  const std::string deep_object = std::string(R"({"cmd":"type","text":"x","y":)") + [] {
    std::string out;
    for (size_t i = 0; i < kLevels; ++i) out += R"({"a":)";
    return out + "1" + std::string(kLevels, '}');
  }() + "}";
  EXPECT_EQ(DesktopControl(control_, deep_object), R"({"ok":false,"error":"command is not a JSON object"})");

  EXPECT_EQ(Http(Op("readiness")).status, 200);
  EXPECT_NE(
      Socket(Op("readiness")).find(ToolResult("success", "ok", R"({"ready":true,"adapter":"windows_uia"})")),
      std::string::npos);
}

TEST(UiaBridgeWithoutDesktopTest, EveryOperationIsUnavailable) {
  auto child = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore",
                                            {"--http-listen", "--serve"}, {"TESSI_NATIVE_CORE_TOKEN=tok"});
  ASSERT_TRUE(child);
  auto boot = testkit::ReadBootReport(*child);
  ASSERT_TRUE(boot.ok) << boot.json;
  for (const char* op : {"readiness", "list_windows", "recording_status", "capture_window", "invoke"}) {
    auto reply = testkit::HttpRequest(
        "POST", "http://127.0.0.1:" + std::to_string(boot.http_port) + "/orvanta/v1/skills/invoke",
        R"({"input":)" + Op(op, kScope) + R"(,"skill_name":"software_robot_uia_bridge"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 422);
    EXPECT_EQ(reply->body, ToolResult("failed", "software_robot_uia_service_unavailable",
                                      R"({"error_code":"software_robot_uia_service_unavailable"})"))
        << op;
  }
}

}  // namespace
}  // namespace tessicore
