#include "tessicore/socket/socket_commands.h"

#include <gtest/gtest.h>

namespace tessicore::socket {
namespace {

const std::string kInventory = SkillCallService::CreateWithBuiltins().CapabilityInventoryJson();

std::string Reply(std::string cmd, std::string status, std::string message, std::string payload) {
  return R"({"schema":"veskcore.socket_command_result.v1","cmd":")" + cmd + R"(","status":")" + status +
         R"(","message":")" + message + R"(","payload":)" + payload + "}";
}

TEST(DispatchSocketCommandTest, RoutingByCmdAndFrameCode) {
  const SkillCallService skills = SkillCallService::CreateWithBuiltins();
  const struct {
    const char* name;
    int32_t code;
    std::string payload;
    int32_t want_code;
    std::string want_json;
  } cases[] = {
      {"list_skills", 0x5F, R"({"cmd":"list_skills"})", 0x80,
       Reply("list_skills_result", "success", "ok", kInventory)},
      {"0x80 list_skills still lists", 0x80, R"({"cmd":"list_skills"})", 0x80,
       Reply("list_skills_result", "success", "ok", kInventory)},
      {"0x80 empty body runs skill", 0x80, "{}", 0x80,
       Reply("run_skill_result", "failed", "skill_name_required",
             R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"","task_id":"","dispatch_id":"",)"
             R"("invocation_id":"","skill_name":"","status":"failed","message":"skill_name_required",)"
             R"("output":{"error_code":"skill_name_required"}})")},
      {"unknown cmd keeps code", 0x26, R"({"cmd":"reboot"})", 0x26,
       Reply("reboot", "failed", "unsupported_socket_command", "{}")},
      {"no cmd", 0x5F, R"({"x":1})", 0x5F, Reply("unknown", "failed", "unsupported_socket_command", "{}")},
      {"not json", 0x5F, "garbage", 0x5F, Reply("unknown", "failed", "unsupported_socket_command", "{}")},
      {"workflow without id", 0x5F, R"({"cmd":"workflow_run","skill_name":"desktop.echo"})", 0x5F,
       Reply("workflow_run_result", "failed", "workflow_id_required",
             R"({"schema":"veskcore.workflow_snapshot.v1","workflow_id":"","tenant_id":"","task_id":"",)"
             R"("status":"failed","message":"workflow_id_required","steps":[]})")},
  };
  for (const auto& c : cases) {
    SocketCommandResult r = DispatchSocketCommand(skills, c.code, c.payload);
    EXPECT_EQ(r.code, c.want_code) << c.name;
    EXPECT_EQ(r.json, c.want_json) << c.name;
  }
}

TEST(DispatchSocketCommandTest, RunSkillFieldsAndFallbacks) {
  SkillCallService skills = SkillCallService::CreateWithBuiltins();
  SkillInvocation seen;
  skills.Register("rec", [&](const SkillInvocation& inv) {
    seen = inv;
    return SkillResult{"success", "ok", ""};
  });
  // 0x80 with cmd workflow_run runs a skill; skill_id is the last fallback; an array input becomes {}.
  SocketCommandResult r = DispatchSocketCommand(
      skills, 0x80,
      R"({"cmd":"workflow_run","tenant_id":"t","task_id":"k","dispatch_id":"d","invocation_id":"i",)"
      R"("skill_id":"rec","input":[1]})");
  EXPECT_EQ(r.code, 0x80);
  EXPECT_NE(r.json.find(R"("cmd":"run_skill_result","status":"success")"), std::string::npos) << r.json;
  EXPECT_EQ(seen.skill_name, "rec");
  EXPECT_EQ(seen.input, "{}");
  EXPECT_EQ(seen.tenant_id, "t");
  EXPECT_EQ(seen.dispatch_id, "d");

  // Socket variant: every escaped character stands for itself.
  r = DispatchSocketCommand(skills, 0x5F, R"({"cmd":"run_skill","skill_code":"r\ec","input":{"a":[1]}})");
  EXPECT_EQ(seen.skill_name, "rec");
  EXPECT_EQ(seen.input, R"({"a":[1]})");
}

TEST(DispatchSocketCommandTest, WorkflowRunDefaultsStepId) {
  SkillCallService skills = SkillCallService::CreateWithBuiltins();
  SkillInvocation seen;
  skills.Register("rec", [&](const SkillInvocation& inv) {
    seen = inv;
    return SkillResult{"ok", "fine", "done"};
  });
  SocketCommandResult r =
      DispatchSocketCommand(skills, 0x5F, R"({"cmd":"workflow_run","workflow_id":"w","skill_code":"rec"})");
  EXPECT_EQ(r.code, 0x5F);
  EXPECT_EQ(seen.dispatch_id, "w.step-1");
  EXPECT_EQ(seen.invocation_id, "w.step-1");
  EXPECT_EQ(r.json, Reply("workflow_run_result", "success", "ok",
                          R"({"schema":"veskcore.workflow_snapshot.v1","workflow_id":"w","tenant_id":"",)"
                          R"("task_id":"","status":"success","message":"ok","steps":[{"step_id":"step-1",)"
                          R"("skill_name":"rec","status":"ok","message":"fine","output":"done"}]})"));
}

}  // namespace
}  // namespace tessicore::socket
