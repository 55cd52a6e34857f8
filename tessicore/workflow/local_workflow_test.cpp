#include "tessicore/workflow/local_workflow.h"

#include <gtest/gtest.h>

#include <utility>

namespace tessicore {
namespace {

// A registry that also records the calls it received.
struct RecordingSkills {
  std::vector<SkillInvocation> calls;
  SkillCallService service = SkillCallService::CreateWithBuiltins();
  RecordingSkills() {
    service.Register("rec.ok", [this](const SkillInvocation& inv) {
      calls.push_back(inv);
      return SkillResult{"ok", "fine", ""};
    });
    service.Register("rec.text", [](const SkillInvocation&) { return SkillResult{"success", "ok", "done"}; });
  }
};

TEST(RunLocalWorkflowTest, OneEchoStepSucceeds) {
  RecordingSkills skills;
  WorkflowSnapshot s =
      RunLocalWorkflow(skills.service, {"w", "t", "k", {{"a", "desktop.echo", R"({"x":1})"}}});
  EXPECT_TRUE(s.IsSuccess());
  const std::string expected =
      R"({"schema":"veskcore.workflow_snapshot.v1","workflow_id":"w","tenant_id":"t","task_id":"k",)"
      R"("status":"success","message":"ok","steps":[{"step_id":"a","skill_name":"desktop.echo",)"
      R"("status":"success","message":"ok","output":{"echo":{"x":1}}}]})";
  EXPECT_EQ(WorkflowSnapshotJson(s), expected);
  // Handed over, the one output is wrapped in place: the same bytes.
  EXPECT_EQ(WorkflowSnapshotJson(std::move(s)), expected);
}

TEST(RunLocalWorkflowTest, RequiredFieldsCheckedInOrder) {
  RecordingSkills skills;
  WorkflowSnapshot none = RunLocalWorkflow(skills.service, {});
  EXPECT_EQ(none.message, "workflow_id_required");
  EXPECT_EQ(none.status, "failed");
  EXPECT_EQ(WorkflowSnapshotJson(none),
            R"({"schema":"veskcore.workflow_snapshot.v1","workflow_id":"","tenant_id":"","task_id":"",)"
            R"("status":"failed","message":"workflow_id_required","steps":[]})");
  EXPECT_EQ(RunLocalWorkflow(skills.service, {"w", "", "", {}}).message, "workflow_steps_required");
}

TEST(RunLocalWorkflowTest, StopsAtFirstFailedStepAndKeepsItsRecord) {
  RecordingSkills skills;
  WorkflowSnapshot s = RunLocalWorkflow(
      skills.service, {"w", "t", "k", {{"a", "rec.ok", "{}"}, {"b", "nope", "{}"}, {"c", "rec.ok", "{}"}}});
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.message, "step_failed:b");
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0].status, "ok");  // "ok" counts as success and is kept as is
  EXPECT_EQ(s.steps[1].message, "unsupported_skill");
  ASSERT_EQ(skills.calls.size(), 1u);
  EXPECT_EQ(skills.calls[0].dispatch_id, "w.a");
  EXPECT_EQ(skills.calls[0].invocation_id, "w.a");
  EXPECT_EQ(skills.calls[0].tenant_id, "t");
  EXPECT_EQ(skills.calls[0].task_id, "k");
}

TEST(WorkflowSnapshotJsonTest, OutputForms) {
  RecordingSkills skills;
  WorkflowSnapshot s =
      RunLocalWorkflow(skills.service, {"w", "", "", {{"a", "rec.ok", "{}"}, {"b", "rec.text", "{}"}}});
  const std::string json = WorkflowSnapshotJson(s);
  EXPECT_NE(json.find(R"("message":"fine","output":{}})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("message":"ok","output":"done"})"), std::string::npos) << json;
}

}  // namespace
}  // namespace tessicore
