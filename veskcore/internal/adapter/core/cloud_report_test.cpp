// The three cloud posts against the fake cloud, in process: diagnostics switch, report
// payload merging, callback status handling and the remote rejection path.
#include "veskcore/internal/adapter/core/cloud_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"
#include "veskcore/internal/adapter/dispatch/executor.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;

constexpr const char* kCallback = "/api/v1/orvanta/results/callback";

class CloudReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.RuntimeDir = dir_.path().string();
    cfg_.VeskCloudBaseURL = cloud_.url() + "/";
    cfg_.InstanceToken = " inst ";
    cfg_.EnterpriseCode = "ENT-CFG";
    cfg_.InstanceCode = "desk-cfg";
    cfg_.CallbackMode = "Async";
    cloud_.SetDefault(Answer::Json(200, "{}"));
  }
  tool::ToolDispatch Dispatch(std::string_view extra = "") {
    std::string text =
        R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t1","domain_code":"d",)"
        R"("task_code":"c","tool_name":"x","executor_type":"local_skill","arguments":{})" +
        std::string(extra) + "}";
    return json::Decode<tool::ToolDispatch>(text).value();
  }
  json::Object Body(std::string_view path, size_t i = 0) {
    return json::Read(cloud_.Requests("POST", path).at(i).body).value().AsObject();
  }
  FakeCloud cloud_;
  base::testkit::TempDir dir_{"cloud-report"};
  Config cfg_;
};

TEST_F(CloudReportTest, FailureReportMergesExtraAndHonoursTheSwitch) {
  auto s = NewServer(cfg_);
  reportDispatchFailure(*s, "veskcore.skill.failed", "skill", "  boom ", json::Object{{"task_id", "other"}},
                        Dispatch());
  auto ev = Body(kDiagnosticsPath);
  EXPECT_EQ(*ev.FindString("enterprise_code"), "ENT-CFG");
  EXPECT_EQ(*ev.FindString("message"), "boom");
  EXPECT_EQ(*ev.FindObject("payload")->FindString("task_id"), "other");
  EXPECT_EQ(*ev.FindObject("payload")->FindString("dispatch_id"), "");
  EXPECT_EQ(cloud_.Requests("POST", kDiagnosticsPath)[0].headers.Get("Authorization"), "Bearer inst");

  cfg_.DiagnosticEnabled = false;
  auto quiet = NewServer(cfg_);
  reportDispatchFailure(*quiet, "veskcore.skill.failed", "skill", "boom", std::nullopt, Dispatch());
  tool::ToolResult r;
  r.task_id = "t1";
  reportRuntimeAudit(*quiet, Dispatch(), r);
  EXPECT_EQ(cloud_.Count("POST", kDiagnosticsPath), 1u);
  auto audit = Body(kRuntimeAuditPath);
  EXPECT_EQ(*audit.FindString("status"), "unknown");
  EXPECT_EQ(*audit.FindString("dispatch_id"), "t1.dispatch");
  EXPECT_EQ(*audit.FindString("invocation_id"), "t1.invoke");
}

TEST_F(CloudReportTest, CallbackStatusesAndAnEmptyToken) {
  cfg_.InstanceToken = "";
  auto s = NewServer(cfg_);
  cloud_.On("POST", kCallback, {Answer::Json(204, ""), Answer::Json(500, "{}")});
  auto d = Dispatch(R"(,"result_callback":{"path":"/api/v1/orvanta/results/callback?x=1"})");
  EXPECT_TRUE(sendCallback(*s, d, tool::ToolResult{}));
  auto failed = sendCallback(*s, d, tool::ToolResult{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kErrCallbackBadStatus);
  auto calls = cloud_.Requests("POST", kCallback);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"),
            "Bearer");  // "Bearer " as sent; the value is trimmed on receipt
  EXPECT_EQ(calls[0].raw_query, "x=1");
}

TEST_F(CloudReportTest, RemoteRejectionRecordsAFailedJobAndDeliversIt) {
  auto s = NewServer(cfg_);
  const std::string identity =
      R"(,"enterprise_code":"E","user_id":"U","instance_code":"I","idempotency_key":"R1","invocation_policy":{"background":true},)"
      R"("result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1","method":"POST","path":"/api/v1/orvanta/results/callback"})";
  auto d = Dispatch(identity + R"(,"application_code":"A")");
  d.protocol_version = "orvanta.ai_task_tool_dispatch.v0";
  auto [result, st] = ExecuteRemoteDispatch(s, d);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error_code, "tool_dispatch_protocol_unsupported");
  EXPECT_EQ(result.job_id, "R1");
  ASSERT_TRUE(cloud_.WaitForRequests("POST", kCallback, 1, std::chrono::seconds(60)));
  EXPECT_EQ(*Body(kCallback).FindString("error_code"), "tool_dispatch_protocol_unsupported");
  for (int i = 0; i < 3000; ++i) {
    auto rec = loadBackgroundJob(cfg_, "R1");
    if (rec && rec->callback_status == "delivered") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(loadBackgroundJob(cfg_, "R1")->status, "failed");
  // The same dispatch again answers the stored result; another one conflicts.
  auto again = ExecuteRemoteDispatch(s, d);
  EXPECT_TRUE(again.status);
  d.task_code = "other";
  EXPECT_EQ(ExecuteRemoteDispatch(s, d).status.error().text(), kErrBackgroundJobPayloadConflict);

  auto without_app = Dispatch(identity);
  without_app.protocol_version = "v0";
  without_app.idempotency_key = "R2";
  EXPECT_EQ(ExecuteRemoteDispatch(s, without_app).status.error().text(),
            "tool_dispatch_protocol_unsupported");
}

}  // namespace
}  // namespace veskcore::adapter
