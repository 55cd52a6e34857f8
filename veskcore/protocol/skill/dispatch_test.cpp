/*
 * Pins the exact JSON text of the skill records, so a change in key order, omission or escaping
 * fails a string comparison. The dispatch test also decodes its text and compares the records.
 */
#include "veskcore/protocol/skill/dispatch.h"

#include <gtest/gtest.h>

namespace veskcore::skill {
namespace {

TEST(SkillDispatchTest, WritesArgumentsAlwaysAndOmitsEmptyIdentity) {
  Dispatch d;
  d.protocol_version = "v1";
  d.task_id = "T1";
  d.domain_code = "d";
  d.task_code = "c";
  d.tool_name = "t";
  d.executor_type = "local_skill";
  EXPECT_EQ(*base::json::Encode(d),
            R"({"protocol_version":"v1","task_id":"T1","domain_code":"d","task_code":"c","tool_name":"t",)"
            R"("executor_type":"local_skill","arguments":null})");
  // An empty object counts as a value, so arguments changes from null to {}. The newly set fields
  // appear at their listed places, tenant_id before task_id.
  d.arguments = base::json::Object{};
  d.tenant_id = 7;
  d.confirmed = true;
  d.invocation_id = "I";
  EXPECT_EQ(
      *base::json::Encode(d),
      R"({"protocol_version":"v1","tenant_id":7,"confirmed":true,"task_id":"T1","domain_code":"d",)"
      R"("task_code":"c","tool_name":"t","executor_type":"local_skill","arguments":{},"invocation_id":"I"})");
  auto back = base::json::Decode<Dispatch>(*base::json::Encode(d));
  // Stops the test on a failed decode, before *back is read below.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(SkillResultTest, OmitsEmptyResultAndErrors) {
  Result r;
  r.status = "success";
  EXPECT_EQ(*base::json::Encode(r), R"({"status":"success"})");
  r.result = base::json::Object{};
  EXPECT_EQ(*base::json::Encode(r), R"({"status":"success"})");
  // Set as b then a, the keys come out as a then b, and the angle brackets are escaped.
  r.result->Set("b", 2);
  r.result->Set("a", "<x>");
  r.error_code = "e";
  EXPECT_EQ(*base::json::Encode(r),
            R"({"status":"success","result":{"a":"\u003cx\u003e","b":2},"error_code":"e"})");
}

}  // namespace
}  // namespace veskcore::skill
