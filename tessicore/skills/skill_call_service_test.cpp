#include "tessicore/skills/skill_call_service.h"

#include <gtest/gtest.h>

namespace tessicore {
namespace {

SkillInvocation Call(std::string name, std::string input = "") {
  SkillInvocation inv;
  inv.skill_name = std::move(name);
  inv.input = std::move(input);
  return inv;
}

SkillResult Answer(std::string status, std::string output = "") {
  return SkillResult{std::move(status), "m", std::move(output)};
}

TEST(SkillCallServiceTest, MissingAndUnknownNamesAreFailedResults) {
  SkillCallService service = SkillCallService::CreateWithBuiltins();
  service.Register("", [](const SkillInvocation&) { return Answer("success"); });
  SkillResult empty = service.Invoke({});
  EXPECT_EQ(empty.status, "failed");
  EXPECT_EQ(empty.message, "skill_name_required");
  EXPECT_EQ(empty.output, R"({"error_code":"skill_name_required"})");

  SkillResult capital = service.Invoke(Call("Desktop.echo"));
  EXPECT_EQ(capital.message, "unsupported_skill");
  EXPECT_EQ(capital.output, R"({"error_code":"unsupported_skill"})");
}

TEST(SkillCallServiceTest, EchoWrapsInputUnchanged) {
  const SkillCallService service = SkillCallService::CreateWithBuiltins();
  const struct {
    std::string input, output;
  } cases[] = {{"", R"({"echo":{}})"}, {"[1,2]", R"({"echo":[1,2]})"}, {R"({"x":1})", R"({"echo":{"x":1}})"}};
  for (const auto& c : cases) {
    SkillResult r = service.Invoke(Call("desktop.echo", c.input));
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.message, "ok");
    EXPECT_EQ(r.output, c.output) << c.input;
  }
}

TEST(SkillCallServiceTest, InventoryListsOnlyVisibleNamesInOrder) {
  SkillCallService service = SkillCallService::CreateWithBuiltins();
  EXPECT_EQ(service.CapabilityInventoryJson(),
            R"({"schema":"veskcore.local_capability_inventory.v1","skills":[)"
            R"({"skill_name":"desktop.echo","execution_scope":"local_desktop"}]})");

  service.Register("desktop.echo", [](const SkillInvocation&) { return Answer("ok"); });
  service.RegisterHidden("zz.hidden", [](const SkillInvocation&) { return Answer("ok", "[]"); });
  service.Register("a\"b", [](const SkillInvocation&) { return Answer("ok"); });
  EXPECT_EQ(service.CapabilityInventoryJson(),
            R"({"schema":"veskcore.local_capability_inventory.v1","skills":[)"
            R"({"skill_name":"a\"b","execution_scope":"local_desktop"},)"
            R"({"skill_name":"desktop.echo","execution_scope":"local_desktop"}]})");
  // Hidden names run like listed ones; a replaced handler is the one that runs.
  EXPECT_EQ(service.Invoke(Call("zz.hidden")).output, "[]");
  EXPECT_EQ(service.Invoke(Call("desktop.echo")).status, "ok");

  service.RegisterHidden("desktop.echo", HandleEchoSkill);
  EXPECT_EQ(service.CapabilityInventoryJson(),
            R"({"schema":"veskcore.local_capability_inventory.v1","skills":[)"
            R"({"skill_name":"a\"b","execution_scope":"local_desktop"}]})");
}

TEST(SkillCallServiceTest, CopiesAreIndependent) {
  SkillCallService a = SkillCallService::CreateWithBuiltins();
  SkillCallService b = a;
  b.Register("extra", HandleEchoSkill);
  EXPECT_FALSE(a.FindHandler("extra").has_value());
  EXPECT_TRUE(b.FindHandler("extra").has_value());
}

TEST(SkillResultTest, IsSuccessIsExact) {
  for (const char* s : {"success", "ok"}) EXPECT_TRUE(Answer(s).IsSuccess()) << s;
  for (const char* s : {"Success", "succeeded", "OK", "", "failed"}) EXPECT_FALSE(Answer(s).IsSuccess()) << s;
}

TEST(ToolResultJsonTest, MemberOrderAndOutputForms) {
  SkillInvocation inv{"t\"1", "task", "d", "i", "desktop.echo", "{}"};
  EXPECT_EQ(ToolResultJson(inv, Answer("success", "abc")),
            R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"t\"1","task_id":"task",)"
            R"("dispatch_id":"d","invocation_id":"i","skill_name":"desktop.echo","status":"success",)"
            R"("message":"m","output":"abc"})");
  EXPECT_EQ(ToolResultJson({}, Answer("failed")),
            R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"","task_id":"",)"
            R"("dispatch_id":"","invocation_id":"","skill_name":"","status":"failed",)"
            R"("message":"m","output":{}})");
  // An output handed over and one kept by the caller come out the same: containers are
  // embedded, anything else quoted, nothing as {}.
  const struct {
    std::string output, written;
  } cases[] = {{"", "{}"},
               {"abc", R"("abc")"},
               {"x\"y\n", R"("x\"y\n")"},
               {R"({"a":[1]})", R"({"a":[1]})"},
               {"[1,2]", "[1,2]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string expected =
        R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"t\"1","task_id":"task",)"
        R"("dispatch_id":"d","invocation_id":"i","skill_name":"desktop.echo","status":"success",)"
        R"("message":"m","output":)" +
        c.written + "}";
    const SkillResult kept = Answer("success", c.output);
    EXPECT_EQ(ToolResultJson(inv, kept), expected);
    EXPECT_EQ(ToolResultJson(inv, Answer("success", c.output)), expected);
  }
}

}  // namespace
}  // namespace tessicore
