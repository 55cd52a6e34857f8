#include "veskcore/internal/adapter/core/success_result.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace veskcore::adapter {
namespace {

tool::ToolDispatch Dispatch() {
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.tenant_id = 7;
  d.user_id = "u1";
  d.enterprise_code = "acme";
  d.application_code = "app";
  d.app_code = "ac";
  d.source_app = "src";
  d.instance_code = "desk";
  d.session_generation = "g1";
  d.authorization_epoch = "e1";
  d.system_code = "sys";
  d.system_instance = "si";
  d.capability_package_code = "cap";
  d.permission_action = "run";
  d.task_id = "T1";
  d.domain_code = "desktop.local";
  d.task_code = "tc";
  d.tool_name = "desktop.echo";
  d.executor_type = "local_skill";
  d.arguments = base::json::Object{{"text", "hi"}};
  return d;
}

TEST(SuccessResult, CopiesIdentityAndDerivesIds) {
  base::FakeClock clock(base::Timestamp::FromUnix(1767323045, 987654321));  // 2026-01-02T03:04:05.98Z
  tool::ToolResult r = successResult(Dispatch(), base::json::Object{{"echo", "hi"}}, clock);
  auto text = base::json::Encode(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"protocol_version":"orvanta.ai_task_tool_result.v1","tenant_id":7,"user_id":"u1",)"
      R"("enterprise_code":"acme","application_code":"app","app_code":"ac","source_app":"src",)"
      R"("instance_code":"desk","system_instance":"si","system_code":"sys","capability_package_code":"cap",)"
      R"("permission_action":"run","domain_code":"desktop.local","task_id":"T1","dispatch_id":"T1.dispatch",)"
      R"("invocation_id":"T1.invoke","task_code":"tc","tool_name":"desktop.echo","status":"success",)"
      R"("result":{"echo":"hi"},"completed_at":"2026-01-02T03:04:05Z"})");
}

TEST(SuccessResult, IdempotencyKeyGivesBothIds) {
  struct Case {
    std::string key, dispatch_id, invocation_id;
  } cases[] = {
      {"K", "K", "K"},
      {"   ", "T1.dispatch", "T1.invoke"},
      {" K ", " K ", " K "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.key + "\"");
    tool::ToolDispatch d = Dispatch();
    d.idempotency_key = c.key;
    tool::ToolResult r = successResult(d, std::nullopt);
    EXPECT_EQ(r.dispatch_id, c.dispatch_id);
    EXPECT_EQ(r.invocation_id, c.invocation_id);
    EXPECT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.job_id.empty() && r.error_code.empty() && r.error_message.empty());
  }
}

}  // namespace
}  // namespace veskcore::adapter
