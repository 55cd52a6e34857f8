// Executor routing with the later services' seams filled by the test: the application
// adapter goes first, workflow snapshots give the result status, executor types match
// exactly after trimming.
#include "veskcore/internal/adapter/dispatch/executor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.RuntimeDir = dir_.path().string();
    cfg_.VeskCloudBaseURL = cloud_.url();
    cfg_.InstanceToken = "inst";
    cfg_.EnterpriseCode = "E";
    cfg_.InstanceCode = "I";
    cloud_.SetDefault(base::testkit::Answer::Json(200, "{}"));
  }
  tool::ToolDispatch Dispatch(std::string_view executor, std::string_view tool) {
    tool::ToolDispatch d;
    d.protocol_version = std::string(tool::kDispatchProtocol);
    d.task_id = "t1";
    d.domain_code = "d";
    d.task_code = "c";
    d.tool_name = std::string(tool);
    d.executor_type = std::string(executor);
    d.arguments = json::Object{{"workflow_id", " wf-1 "}, {"parameters", json::Object{{"a", 1}}}};
    return d;
  }
  base::testkit::FakeCloud cloud_;
  base::testkit::TempDir dir_{"executor-test"};
  Config cfg_;
};

// A step-list workflow runtime that records its runs and answers a failed run.
class RecordingWorkflows : public StepWorkflowRuntime {
 public:
  base::Result<json::Value> Run(const base::Context&, const WorkflowRunRequest& rq) override {
    runs.push_back(rq);
    return json::Value(json::Object{{"status", "failed"}, {"run_id", "r1"}});
  }
  std::vector<WorkflowRunRequest> runs;
};

// An application adapter that takes only "app.tool".
class AppToolAdapter : public ApplicationAdapters {
 public:
  std::optional<DispatchOutcome> Offer(const base::Context&, const tool::ToolDispatch& d) override {
    if (d.tool_name != "app.tool") return std::nullopt;
    return DispatchOutcome{successResult(d, json::Object{{"by", "adapter"}}), base::Ok()};
  }
};

TEST_F(ExecutorTest, ExecutorTypesAndTheWorkflowRoute) {
  auto s = NewServer(cfg_);
  auto workflows = std::make_shared<RecordingWorkflows>();
  s->services().step_workflows = workflows;
  std::vector<WorkflowRunRequest>& runs = workflows->runs;
  auto ctx = base::Context::Background();
  EXPECT_TRUE(executeDispatchContext(*s, ctx, Dispatch(" local_skill ", "desktop.echo")).status);
  EXPECT_EQ(executeDispatchContext(*s, ctx, Dispatch("Local_Skill", "desktop.echo")).status.error().text(),
            kErrExecutorTypeUnsupported);
  for (auto [type, tool] :
       {std::pair{"workflow", "desktop.echo"}, std::pair{"local_skill", " desktop.workflow.run "}}) {
    auto [r, st] = executeDispatchContext(*s, ctx, Dispatch(type, tool));
    ASSERT_TRUE(st) << type;
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(*r.result->FindString("run_id"), "r1");
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].workflow_id, "wf-1");
  EXPECT_EQ(runs[0].arguments.FindNumber("a")->AsInt64(), 1);
  ASSERT_TRUE(cloud_.WaitForRequests("POST", std::string(kDiagnosticsPath), 3, std::chrono::seconds(60)));
  auto events = cloud_.Requests("POST", std::string(kDiagnosticsPath));
  auto last = json::Read(events.back().body).value().AsObject();
  EXPECT_EQ(*last.FindString("message"), "workflow finished with status failed");
  EXPECT_EQ(*last.FindObject("payload")->FindString("run_id"), "r1");
}

TEST_F(ExecutorTest, TheSelectedApplicationAdapterAnswersFirst) {
  auto s = NewServer(cfg_);
  s->services().application_adapters = std::make_shared<AppToolAdapter>();
  auto [r, st] =
      executeDispatchContext(*s, base::Context::Background(), Dispatch("not_in_table", "app.tool"));
  ASSERT_TRUE(st);
  EXPECT_EQ(*r.result->FindString("by"), "adapter");
  EXPECT_FALSE(
      executeDispatchContext(*s, base::Context::Background(), Dispatch("not_in_table", "other")).status);
}

}  // namespace
}  // namespace veskcore::adapter
