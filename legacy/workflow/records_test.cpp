#include "legacy/workflow/records.h"

#include <gtest/gtest.h>
#include <json/reader.h>

namespace legacy::workflow {
namespace {

Json::Value ParsedDefinitionRoot(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// Tasks inside an otherwise complete definition.
std::string WithTasks(const std::string& tasks) {
  return R"({"sys_meta":{"trace_id":"t"},"agentic_workflow":{"workflow_id":"w","tasks":)" + tasks + "}}";
}

TEST(WorkflowDefinitionParser, RefusalsCarryTheExactMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "root is not object"},
      {"\"x\"", "root is not object"},
      {R"({"agentic_workflow":"x"})", "agentic_workflow missing"},
      {R"({"agentic_workflow":[]})", "agentic_workflow missing"},
      {R"({"agentic_workflow":{"tasks":{}}})", "tasks missing"},
      {R"({"agentic_workflow":{"tasks":"a"}})", "tasks missing"},
      {WithTasks(R"([7])"), "task item is not object"},
      {WithTasks(R"([{"skill_name":"s"}])"), "step_id missing"},
      {WithTasks(R"([{"step_id":""}])"), "step_id missing"},
      {WithTasks(R"([{"step_id":1.5}])"), "step_id missing"},
      {WithTasks(R"([{"step_id":null}])"), "step_id missing"},
      {WithTasks(R"([null])"), "step_id missing"},
      {WithTasks(R"([{"step_id":"a"},{"step_id":"a"}])"), "duplicate step_id: a"},
      {WithTasks(R"([{"step_id":7},{"step_id":"7"}])"), "duplicate step_id: 7"},
      {WithTasks(R"([{"step_id":"a","depends_on":["b"]}])"), "unknown dependency: b"},
      {WithTasks(R"([{"step_id":"a","depends_on":["a","a",""]}])"), "unknown dependency: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    WorkflowDefinition d;
    std::string error;
    EXPECT_FALSE(ParseWorkflowDefinition(ParsedDefinitionRoot(text), d, error));
    EXPECT_EQ(error, message);
  }
}

TEST(WorkflowDefinitionParser, EmptyAndLooseShapesParse) {
  for (const char* text :
       {"null", "{}", R"({"agentic_workflow":null})", R"({"agentic_workflow":{"tasks":null}})",
        R"({"sys_meta":"s","workflow_trigger":7,"interaction":[],"shell_ui":true,
                               "agentic_workflow":{}})"}) {
    SCOPED_TRACE(text);
    WorkflowDefinition d;
    std::string error;
    ASSERT_TRUE(ParseWorkflowDefinition(ParsedDefinitionRoot(text), d, error)) << error;
    EXPECT_TRUE(d.tasks.empty());
    EXPECT_EQ(d.on_fail_strategy, "stop_and_notify");
    EXPECT_EQ(d.sys_meta.trace_id, "");
  }
}

TEST(WorkflowDefinitionParser, FieldsFollowTheValueRules) {
  const Json::Value root = ParsedDefinitionRoot(R"({
    "sys_meta":{"protocol_version":"1","trace_id":"tr","target_gateway_id":42,"intent_domain":"assistant",
                "timestamp":"99"},
    "workflow_trigger":{"trigger_type":"manual","trigger_rule":"","timezone":"UTC","is_active":"false"},
    "interaction":{"text_reply":"hi","tts_audio_url":null,"emotion_tag":true},
    "shell_ui":{"render_type":"card","layout_template":"l","data_binding":{"title":"T"}},
    "schedule_config":{"job_id":"sj"},
    "agentic_workflow":{"workflow_id":"w","global_timeout_seconds":"30","on_fail_strategy":"x","tasks":[
      {"step_id":"b","depends_on":["a",3,"a"],"skill_name":"s","execution_node":"Cloud",
       "auth_requirement":true,"timeout_seconds":30.9,"parameters":{"p":1},"compensation":null},
      {"step_id":true,"auth_requirement":{},"timeout_seconds":true},
      {"step_id":"a","auth_requirement":{"requires_user_confirmation":"no"},"on_fail_strategy":"",
       "timeout_seconds":"30"},
      {"step_id":7,"auth_requirement":{"requires_user_confirmation":0}}]}})");
  WorkflowDefinition d;
  std::string error;
  ASSERT_TRUE(ParseWorkflowDefinition(root, d, error)) << error;
  EXPECT_EQ(d.sys_meta.target_gateway_id, "42");
  EXPECT_EQ(d.sys_meta.timestamp, 0);
  EXPECT_TRUE(d.workflow_trigger.is_active);  // a non-empty text is true
  EXPECT_EQ(d.interaction.tts_audio_url, "");
  EXPECT_EQ(d.interaction.emotion_tag, "true");
  EXPECT_EQ(d.shell_ui.data_binding["title"].asString(), "T");
  EXPECT_EQ(d.global_timeout_seconds, 0);  // a text leaves the default
  EXPECT_EQ(d.on_fail_strategy, "x");
  ASSERT_EQ(d.tasks.size(), 4u);
  const TaskDefinition &b = d.tasks[0], &t = d.tasks[1], &a = d.tasks[2], &seven = d.tasks[3];
  EXPECT_EQ(b.depends_on, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(b.execution_node, "Cloud");  // stored as given
  EXPECT_FALSE(b.requires_user_confirmation);
  EXPECT_EQ(b.timeout_seconds, 30);
  EXPECT_EQ(b.on_fail_strategy, "abort");
  EXPECT_TRUE(b.compensation.isNull());
  EXPECT_EQ(b.parameters["p"].asInt(), 1);
  EXPECT_EQ(t.step_id, "true");
  EXPECT_EQ(t.timeout_seconds, 1);
  EXPECT_FALSE(t.requires_user_confirmation);
  EXPECT_TRUE(a.requires_user_confirmation);  // "no" is a non-empty text
  EXPECT_EQ(a.on_fail_strategy, "");
  EXPECT_EQ(a.timeout_seconds, 0);
  EXPECT_EQ(seven.step_id, "7");
  EXPECT_FALSE(seven.requires_user_confirmation);
  EXPECT_EQ(d.definition_root["schedule_config"]["job_id"].asString(), "sj");

  // Self-dependencies and cycles are no error: such steps simply never start.
  WorkflowDefinition cyc;
  EXPECT_TRUE(ParseWorkflowDefinition(
      ParsedDefinitionRoot(
          WithTasks(R"([{"step_id":"x","depends_on":["y"]},{"step_id":"y","depends_on":["x"]},
                                         {"step_id":"z","depends_on":["z"]}])")),
      cyc, error));
}

TEST(WorkflowDefinitionParser, CronAliasesComeFromTheStoredRoot) {
  CronJob job;
  job.job_id = "job-1";
  std::string error;
  ASSERT_TRUE(ParseWorkflowDefinition(
      ParsedDefinitionRoot(R"({"schedule_config":{"job_id":"sc","source":{"job_id":"src"}},
      "agentic_workflow":{"workflow_id":"wf","tasks":[{"step_id":"a","parameters":{"schedule_job_id":"p1",
      "source":{"job_id":"p2"}}},{"step_id":"b","parameters":{"schedule_job_id":5}}]}})"),
      job.definition, error));
  for (const char* alias : {"job-1", "wf", "sc", "src", "p1", "p2"})
    EXPECT_TRUE(CronJobMatchesAlias({"", "nope", alias}, job)) << alias;
  for (const char* alias : {"", "5", "a", "JOB-1"}) EXPECT_FALSE(CronJobMatchesAlias({alias}, job)) << alias;
}

}  // namespace
}  // namespace legacy::workflow
