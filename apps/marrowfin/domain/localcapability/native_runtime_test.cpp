// The native bridge client: configuration and readiness rules, the exact dispatch it
// posts, how replies map to errors, scopes from run parameters and capture decoding,
// against a scripted loopback peer.
#include "apps/marrowfin/domain/localcapability/native_runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/json_object.h"
#include "base/text.h"
#include "tessicore/testkit/loopback.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;

constexpr std::string_view kPath = "/orvanta/v1/skills/invoke";

using base::testkit::JsonObject;

std::string ErrorText(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(ShortID, FirstTwelveDigestBytesInLowerHex) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(shortID("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(shortID("readiness").size(), 24u);
}

TEST(LoopbackEndpoint, OnlyPlainHttpOnLoopbackHosts) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:1234", true},
      {"http://LOCALHOST:9", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost", true},
      {"https://127.0.0.1:1234", false},
      {"HTTP://127.0.0.1", false},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.2", false},
      {"http://evil.example@127.0.0.1", true},  // userinfo is not the host
      {"http://127.0.0.1.evil.example", false},
      {"127.0.0.1:80", false},
      {"http://[::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(checkLoopbackEndpoint(c.url).has_value(), c.ok);
  }
  EXPECT_TRUE(isLoopbackHost(" LocalHost "));
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
}

TEST(NativeReadiness, ConfigurationRulesComeBeforeAnyCall) {
  FakeCloud peer;
  peer.On("POST", std::string(kPath),
          Answer::Json(
              200, R"({"status":"success","message":"ok","output":{"ready":true,"adapter":"windows_uia"}})"));
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url, token, want;
  } cases[] = {
      {"", "tok", std::string(kNativeEndpointNotConfigured)},
      {"  ", "tok", std::string(kNativeEndpointNotConfigured)},
      {"http://127.0.0.1:" + port, " \t", std::string(kNativeBridgeTokenNotConfigured)},
      {"https://127.0.0.1:" + port, "tok", std::string(kNativeEndpointMustBeLoopback)},
      {"http://192.0.2.1:" + port, "tok", std::string(kNativeEndpointMustBeLoopback)},
      {"http://127.0.0.1:" + port + "/", "tok", ""},
      {"http://LOCALHOST:" + port, "tok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    NativeSoftwareRobotRuntime rt({.base_url = c.url, .bridge_token = c.token});
    EXPECT_EQ(ErrorText(rt.Readiness()), c.want);
  }
  // Only the two accepted configurations reached the peer.
  EXPECT_EQ(peer.Count("POST", kPath), 2u);
}

TEST(NativeReadiness, ReadyMustBeTheBooleanTrue) {
  struct Case {
    const char* output;
    std::string want;
  } cases[] = {
      {R"({"ready":true})", ""},
      {R"({"ready":"true"})", std::string(kNativeRuntimeNotReady)},
      {R"({"ready":false})", std::string(kNativeRuntimeNotReady)},
      {R"({})", std::string(kNativeRuntimeNotReady)},
      {R"([])", std::string(kNativeBridgeOutputInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeCloud peer;
    peer.On("POST", std::string(kPath),
            Answer::Json(200, std::string(R"({"status":"success","output":)") + c.output + "}"));
    NativeSoftwareRobotRuntime rt({.base_url = peer.url(), .bridge_token = "tok"});
    const std::string got = ErrorText(rt.Readiness());
    if (c.want == kNativeBridgeOutputInvalid) {
      EXPECT_EQ(got, std::string(kNativeRuntimeNotReady));  // a non-object output has no "ready"
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(NativeBridgeCall, PostsOneSortedDispatchWithTheTokenInsideTheBody) {
  FakeCloud peer;
  peer.On("POST", std::string(kPath), Answer::Json(200, R"({"status":"ok","output":{"windows":[]}})"));
  NativeSoftwareRobotRuntime rt({.base_url = peer.url() + "//", .bridge_token = " tok "});
  json::Object input =
      JsonObject(R"({"scope":{"native_window":7},"operation":"spoofed","bridge_token":"x"})");
  const json::Object before = input;
  ASSERT_TRUE(rt.call(base::Context::Background(), "list_windows", input, nullptr));
  EXPECT_EQ(input, before);  // the caller's object never receives the token

  auto logged = peer.Requests("POST", kPath);
  ASSERT_EQ(logged.size(), 1u);
  const std::string id = shortID("list_windows");
  EXPECT_EQ(logged[0].body,
            R"({"dispatch_id":")" + id +
                R"(","input":{"bridge_token":"tok","operation":"list_windows","scope":{"native_window":7}},)"
                R"("invocation_id":")" +
                id +
                R"(","schema":"orvanta.ai_task_tool_dispatch.v1",)"
                R"("skill_name":"software_robot_uia_bridge","task_id":"software-robot-native-bridge"})");
  EXPECT_EQ(logged[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].headers.Get("Authorization"), "");
}

TEST(NativeBridgeCall, RepliesMapToErrorsByStatusAndWord) {
  struct Case {
    const char* name;
    int http;
    std::string body, want;
  } cases[] = {
      {"success", 200, R"({"status":"success","output":{"windows":[]}})", ""},
      {"ok word", 201, R"({"status":"ok"})", ""},
      {"failed without message", 200, R"({"status":"failed"})", std::string(kNativeBridgeFailed)},
      {"blank message", 200, R"({"status":"failed","message":" \n"})", std::string(kNativeBridgeFailed)},
      {"422 says success", 422, R"({"status":"success"})", std::string(kNativeBridgeFailed)},
      {"core code", 422,
       R"({"status":"failed","message":"software_robot_uia_bridge_unauthorized","output":{"error_code":"x"}})",
       "software_robot_uia_bridge_unauthorized"},
      {"not json", 200, "<html>", std::string(kNativeBridgeResponseInvalid)},
      {"array", 500, "[]", std::string(kNativeBridgeResponseInvalid)},
      {"status not text", 200, R"({"status":1})", std::string(kNativeBridgeResponseInvalid)},
      {"output of wrong shape", 200, R"({"status":"success","output":{"windows":{"a":1}}})",
       std::string(kNativeBridgeOutputInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud peer;
    peer.On("POST", std::string(kPath), Answer::Json(c.http, c.body));
    NativeSoftwareRobotRuntime rt({.base_url = peer.url(), .bridge_token = "tok"});
    auto windows = rt.ListRecordingWindows(base::Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(windows.has_value()) << windows.error().text();
      EXPECT_TRUE(windows->empty());
    } else {
      ASSERT_FALSE(windows.has_value());
      EXPECT_EQ(windows.error().text(), c.want);
    }
  }
}

TEST(NativeBridgeCall, RedirectsAreNotFollowedAndFarHostsNeverReached) {
  FakeCloud peer;
  Answer redirect = Answer::Json(307, "");
  redirect.headers.Add("Location", peer.url() + "/elsewhere");
  peer.On("POST", std::string(kPath), redirect);
  peer.On("POST", "/elsewhere", Answer::Json(200, R"({"status":"success"})"));
  NativeSoftwareRobotRuntime rt({.base_url = peer.url(), .bridge_token = "tok"});
  EXPECT_EQ(ErrorText(rt.call(base::Context::Background(), "readiness", {}, nullptr)),
            kNativeBridgeResponseInvalid);
  EXPECT_EQ(peer.Count("POST", "/elsewhere"), 0u);

  // The direct path carries the token, so it sends only to a loopback core.
  NativeSoftwareRobotRuntime far({.base_url = "http://192.0.2.1:9", .bridge_token = "tok"});
  EXPECT_EQ(ErrorText(far.call(base::Context::Background(), "readiness", {}, nullptr)),
            kNativeEndpointMustBeLoopback);

  NativeSoftwareRobotRuntime closed(
      {.base_url = "http://127.0.0.1:" + std::to_string(tessicore::testkit::FreePort()),
       .bridge_token = "tok"});
  const std::string err = ErrorText(closed.call(base::Context::Background(), "readiness", {}, nullptr));
  EXPECT_TRUE(err.starts_with(std::string(kNativeBridgeUnreachable) + ":http_connect")) << err;
}

TEST(NativeScope, ParametersGiveAWindowProcessAndReceipt) {
  struct Case {
    const char* params;
    uint64_t window;
    uint32_t pid;
    std::string want;
  } cases[] = {
      {R"({"native_window":1001,"expected_process_id":4242,"authorization_receipt":" r1 "})", 1001, 4242, ""},
      {R"({"native_window":1001.7,"expected_process_id":1234.9,"authorization_receipt":"r"})", 1001, 1234,
       ""},
      {R"({"native_window":1001,"expected_process_id":4294967297,"authorization_receipt":"r"})", 1001, 1, ""},
      {R"({"native_window":99999999999999999999,"expected_process_id":4242,"authorization_receipt":"r"})",
       INT64_MAX, 4242, ""},
      {R"({"native_window":1001,"expected_process_id":"1234","authorization_receipt":"r"})", 0, 0,
       std::string(kTargetScopeRequired)},
      {R"({"native_window":1001,"expected_process_id":4242,"authorization_receipt":"  "})", 0, 0,
       std::string(kTargetScopeRequired)},
      {R"({"native_window":0,"expected_process_id":4242,"authorization_receipt":"r"})", 0, 0,
       std::string(kTargetScopeRequired)},
      {R"({})", 0, 0, std::string(kTargetScopeRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Object params = JsonObject(c.params);
    auto scope = nativeScope(&params);
    if (!c.want.empty()) {
      ASSERT_FALSE(scope.has_value());
      EXPECT_EQ(scope.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(scope.has_value()) << scope.error().text();
    EXPECT_EQ(scope->NativeWindow, c.window);
    EXPECT_EQ(scope->ExpectedProcessID, c.pid);
    EXPECT_EQ(scope->AuthorizationReceipt, base::TrimSpace(*params.FindString("authorization_receipt")));
  }
  EXPECT_FALSE(nativeScope(nullptr).has_value());
}

class FixedTargetPort : public NativePrimitivePort {
 public:
  base::Status Call(const base::Context&, std::string_view, const json::Object&,
                    std::optional<json::Value>*) override {
    return base::Ok();
  }
  base::Status Readiness() override { return base::Fail("port_not_ready"); }
  base::Result<BoundTarget> Target(const base::Context&) override { return BoundTarget{1001, 4242}; }
};

TEST(NativeScope, APrimitivePortDecidesTheTarget) {
  NativeSoftwareRobotRuntime rt({.primitive_port = std::make_shared<FixedTargetPort>()});
  EXPECT_EQ(ErrorText(rt.Readiness()), "port_not_ready");
  const json::Object same = JsonObject(R"({"native_window":1001,"expected_process_id":4242})");
  auto scope = rt.executionScope(base::Context::Background(), &same);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->AuthorizationReceipt, "");
  const json::Object other =
      JsonObject(R"({"native_window":1002,"expected_process_id":4242,"authorization_receipt":"r"})");
  auto refused = rt.executionScope(base::Context::Background(), &other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kTargetScopeInvalid);
}

TEST(NativeCapture, PixelsMustMatchTheReportedSize) {
  const std::string px16 = base::Base64Encode(std::string(16, '\x01'));
  const std::string px15 = base::Base64Encode(std::string(15, '\x01'));
  struct Case {
    std::string output, want;
  } cases[] = {
      {R"({"width":2,"height":2,"bgra_base64":")" + px16 + "\"}", ""},
      {R"({"width":2,"height":2,"bgra_base64":")" + px15 + "\"}", std::string(kRecordingScreenshotInvalid)},
      {R"({"width":0,"height":2,"bgra_base64":""})", std::string(kRecordingScreenshotInvalid)},
      {R"({"width":2,"height":2,"bgra_base64":"AQ=!"})", std::string(kRecordingScreenshotInvalid)},
  };
  const SoftwareRobotRecordingTarget target{1001, 4242, "r"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeCloud peer;
    peer.On("POST", std::string(kPath),
            Answer::Json(200, R"({"status":"success","output":)" + c.output + "}"));
    NativeSoftwareRobotRuntime rt({.base_url = peer.url(), .bridge_token = "tok"});
    auto shot = rt.CaptureRecordingWindow(base::Context::Background(), target);
    if (c.want.empty()) {
      ASSERT_TRUE(shot.has_value()) << shot.error().text();
      EXPECT_EQ(shot->Width, 2);
      EXPECT_EQ(shot->BGRA.size(), 16u);
    } else {
      ASSERT_FALSE(shot.has_value());
      EXPECT_EQ(shot.error().text(), c.want);
    }
  }
}

TEST(NativeCapture, RecordedInvokeChecksBeforeThenAfter) {
  struct Case {
    std::string before, after, want;
  } cases[] = {
      {"AQIDBA==", "AQIDBA==", ""},
      {"***", "***", std::string(kRecordingBeforeScreenshotInvalid)},
      {"AQIDBA==", "***", std::string(kRecordingAfterScreenshotInvalid)},
  };
  for (const auto& c : cases) {
    FakeCloud peer;
    peer.On("POST", std::string(kPath),
            Answer::Json(
                200, R"({"status":"success","output":{"action_status":"succeeded","before_present":true,)"
                     R"("after_present":false,"before_screenshot":{"width":9,"height":9,"bgra_base64":")" +
                         c.before + R"("},"after_screenshot":{"width":1,"height":1,"bgra_base64":")" +
                         c.after + R"("}}})"));
    NativeSoftwareRobotRuntime rt({.base_url = peer.url(), .bridge_token = "tok"});
    auto rec =
        rt.RecordInvoke(base::Context::Background(), {1001, 4242, "r"}, json::Object{{"name", "Save"}});
    if (c.want.empty()) {
      ASSERT_TRUE(rec.has_value()) << rec.error().text();
      EXPECT_TRUE(rec->BeforePresent);
      EXPECT_FALSE(rec->AfterPresent);
      EXPECT_EQ(rec->BeforeWidth, 9);  // as reported, not checked against the pixels
      EXPECT_EQ(rec->BeforeBGRA, "\x01\x02\x03\x04");
    } else {
      ASSERT_FALSE(rec.has_value());
      EXPECT_EQ(rec.error().text(), c.want);
    }
  }
}

TEST(WebReadiness, BrowserMustBeConfiguredAndAFile) {
  software_robot::Definition web;
  web.application_binding.platform = "web";
  const std::string tmp = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string exe, dir, want;
  } cases[] = {
      {"", tmp, std::string(kWebRuntimeNotConfigured)},
      {"/bin/sh", " ", std::string(kWebRuntimeNotConfigured)},
      {tmp, tmp, std::string(kWebBrowserNotReady)},
      {"/nonexistent/chromium", tmp, std::string(kWebBrowserNotReady)},
      {"/bin/sh", tmp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    NativeSoftwareRobotRuntime rt;
    rt.ConfigureWeb(c.exe, c.dir);
    EXPECT_EQ(ErrorText(rt.ReadinessForDefinition(web)), c.want);
  }
  NativeSoftwareRobotRuntime native;
  software_robot::Definition windows;
  windows.application_binding.platform = "windows";
  EXPECT_EQ(ErrorText(native.ReadinessForDefinition(windows)), kNativeEndpointNotConfigured);
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
