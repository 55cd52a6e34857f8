// The eight recorder routes through the real tessiadapter over loopback HTTP: each
// route's method, token and identity answers, a body past the adapter's cap, and one
// native recording of the real tessicore's fixture desktop end to end.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/recorder_testing.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;

constexpr std::string_view kBase = "/orvanta/v1/software-robot/";

proc::HttpAnswer call(const std::string& addr, const std::string& method, const std::string& target,
                      const std::string& body = "", bool token = true) {
  std::string rq = method + " " + std::string(kBase) + target + " HTTP/1.1\r\nHost: " + addr +
                   "\r\nConnection: close\r\n" + (token ? "X-Vesk-Token: tok\r\n" : "") +
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
  return proc::RawHttp(addr, rq);
}

std::string envelope(const proc::HttpAnswer& a) {
  const json::Object o = testing::ObjectOf(a.body);
  const auto [code, msg] = testing::CodeOf(o);
  return std::to_string(a.status) + " " + std::to_string(code) + " " + msg;
}

TEST(RecorderProcess, RouteAnswersOverRealHTTP) {
  testing::FixtureCore core;
  ASSERT_TRUE(core.ok()) << core.boot.json;
  base::testkit::TempDir dir{"recorder-process"};
  auto bound = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                            {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                            {"TESSI_DESKTOP_USER_ID", "u1"},
                                            {"TESSI_DESKTOP_RUNTIME_DIR", dir.File("bound")},
                                            {"TESSI_NATIVE_CORE_BASE_URL", core.baseURL()},
                                            {"TESSI_NATIVE_CORE_TOKEN", "core-tok"}});
  ASSERT_TRUE(bound) << bound.error().text();
  auto unbound = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_RUNTIME_DIR", dir.File("unbound")},
                                              {"TESSI_NATIVE_CORE_BASE_URL", core.baseURL()},
                                              {"TESSI_NATIVE_CORE_TOKEN", "core-tok"}});
  ASSERT_TRUE(unbound) << unbound.error().text();
  const std::string addr = (*bound)->http_addr, lone = (*unbound)->http_addr;
  const std::string consent = R"({"native_window":1001,"process_id":4242,"control_authorized":true})";
  const std::string web = R"({"start_url":"http://127.0.0.1:9/","control_authorized":true})";

  struct Case {
    std::string name, addr, method, target, body;
    bool token;
    std::string want;
  };
  const Case cases[] = {
      {"windows by POST", addr, "POST", "windows", "", true, "405 405 method_not_allowed"},
      {"windows without token", addr, "GET", "windows", "", false, "401 401 desktop_token_invalid"},
      {"start by GET", addr, "GET", "recordings/start", "", true, "405 405 method_not_allowed"},
      {"start without token", addr, "POST", "recordings/start", consent, false,
       "401 401 desktop_token_invalid"},
      {"start without identity", lone, "POST", "recordings/start", consent, true,
       "409 4091 software_robot_recording_identity_not_bound"},
      {"start past the body cap", addr, "POST", "recordings/start",
       R"({"native_window":1001,"process_id":4242,"control_authorized":true,"pad":")" +
           std::string(5 << 20, 'x') + "\"}",
       true, "400 4001 software_robot_recording_explicit_authorization_required"},
      {"events by POST", addr, "POST", "recordings/events", "", true, "405 405 method_not_allowed"},
      {"events without token", addr, "GET", "recordings/events?recording_id=x", "", false,
       "401 401 desktop_token_invalid"},
      {"events of nothing", addr, "GET", "recordings/events?recording_id=x", "", true,
       "404 4041 software_robot_recording_not_active"},
      {"stop by GET", addr, "GET", "recordings/stop", "", true, "405 405 method_not_allowed"},
      {"stop without token", addr, "POST", "recordings/stop", "{}", false, "401 401 desktop_token_invalid"},
      {"stop without id", addr, "POST", "recordings/stop", "{}", true,
       "400 4001 software_robot_recording_id_required"},
      {"review without token", addr, "GET", "recordings/review?recording_id=x", "", false,
       "401 401 desktop_token_invalid"},
      {"review by POST", addr, "POST", "recordings/review", "{}", true, "405 405 method_not_allowed"},
      {"review of nothing", addr, "GET", "recordings/review?recording_id=%20", "", true,
       "400 4001 software_robot_recording_id_required"},
      {"web start by GET", addr, "GET", "web-recordings/start", "", true, "405 405 method_not_allowed"},
      {"web start without token", addr, "POST", "web-recordings/start", web, false,
       "401 401 desktop_token_invalid"},
      {"web start without identity", lone, "POST", "web-recordings/start", web, true,
       "409 4091 software_robot_recording_identity_not_bound"},
      {"web start without a browser", addr, "POST", "web-recordings/start", web, true,
       "503 5031 software_robot_web_recording_not_ready"},
      {"web events by POST", addr, "POST", "web-recordings/events", "", true, "405 405 method_not_allowed"},
      {"web events without token", addr, "GET", "web-recordings/events", "", false,
       "401 401 desktop_token_invalid"},
      {"web events of nothing", addr, "GET", "web-recordings/events?recording_id=x", "", true,
       "404 4041 software_robot_recording_not_active"},
      {"web stop by GET", addr, "GET", "web-recordings/stop", "", true, "405 405 method_not_allowed"},
      {"web stop without token", addr, "POST", "web-recordings/stop", "{}", false,
       "401 401 desktop_token_invalid"},
      {"web stop without id", addr, "POST", "web-recordings/stop", R"({"recording_id":" "})", true,
       "400 4001 software_robot_recording_id_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope(call(c.addr, c.method, c.target, c.body, c.token)), c.want) << c.name;
  }

  // One recording end to end: start, a click, a poll, the stop with its grant, the review.
  auto windows = call(addr, "GET", "windows");
  ASSERT_EQ(windows.status, 200) << windows.body;
  EXPECT_NE(windows.body.find(R"("title":"Orders")"), std::string::npos);
  auto started = call(addr, "POST", "recordings/start", consent);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = *testing::DataOf(testing::ObjectOf(started.body)).FindString("recording_id");
  ASSERT_EQ(core.act(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  auto polled = call(addr, "GET", "recordings/events?recording_id=" + id);
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_NE(polled.body.find(R"("type":"select")"), std::string::npos) << polled.body;
  auto stopped =
      call(addr, "POST", "recordings/stop", json::Write(json::Object{{"recording_id", id}}).value());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_NE(stopped.body.find(R"("replay_grant_id":"software-robot-replay-)"), std::string::npos);
  auto review = call(addr, "GET", "recordings/review?recording_id=" + id);
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_NE(review.body.find(R"("screenshot_data_url":"data:image/png;base64,)"), std::string::npos);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
