// One workflow instance through the host's background run and the desktop node executor:
// local skill nodes (real python3 skills), a local capability through the python3
// application adapter, and a cloud capability and a harness task sent to the fake cloud
// over loopback HTTP, where the cloud first accepts one of them without finishing it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using testing::ExecutorFixture;
using namespace std::chrono_literals;

// start -> local1 -> adapter -> cloud -> harness -> local2 -> end, application "app".
workflow::Definition MixedDefinition() {
  auto node = [](std::string id, std::string type, std::string cap) {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + id +
           R"(","config":{"capability_ref":")" + cap + R"("}})";
  };
  const std::string nodes =
      R"({"id":"start","type":"start","name":"Start"},)" + node("local1", "capability", "cap.echo") + "," +
      node("adapter", "capability", "cap.tool") + "," + node("cloud", "capability", "cap.cloud_render") +
      "," + node("harness", "harness_task", "cap.review") + "," + node("local2", "capability", "cap.echo") +
      R"(,{"id":"end","type":"end","name":"End"})";
  const char* order[] = {"start", "local1", "adapter", "cloud", "harness", "local2", "end"};
  std::string edges;
  for (int i = 0; i + 1 < 7; ++i) {
    if (!edges.empty()) edges += ",";
    edges += R"({"id":"e)" + std::to_string(i) + R"(","source":")" + order[i] + R"(","target":")" +
             order[i + 1] + R"("})";
  }
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":"wf.mixed",)"
      R"("name":"Mixed","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      nodes + R"(],"edges":[)" + edges + R"(],"runtime_policy":{}})");
  return def ? *def : workflow::Definition{};
}

TEST(ExecutorFlow, MixedLocalAndCloudNodesRunToTheEnd) {
  base::testkit::FakeCloud cloud;
  const std::string path(kWorkflowNodeExecutePath);
  // The first cloud node is accepted but not finished; the re-run two seconds later finishes it.
  cloud.On(
      "POST", path,
      {Answer::Json(202, R"({"code":0,"msg":"accepted","data":{"harness_task_id":"task-1"}})"),
       Answer::Json(
           200, R"({"code":0,"msg":"ok","data":{"output":{"cloud":"done"},"harness_task_id":"task-1"}})")});
  ExecutorFixture fx(cloud.url());
  auto started =
      fx.host().service().StartSnapshot(fx.identity(), MixedDefinition(), json::Object{{"topic", "x"}});
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->instance_id;
  ASSERT_TRUE(fx.host().persistWorkflowV1());
  fx.host().runWorkflowV1Async(fx.identity(), id);

  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    status = fx.host().service().GetInstance(fx.identity(), id)->status;
    if (status == "succeeded" || status == "failed" || status == "canceled") break;
    std::this_thread::sleep_for(20ms);
  }
  auto runs = fx.host().service().NodeRuns(fx.identity(), id);
  ASSERT_TRUE(runs);
  const rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  for (const auto& [node, run] : latest) {
    SCOPED_TRACE(node);
    EXPECT_EQ(run.status, "succeeded") << (run.error ? run.error->message : "");
  }
  ASSERT_EQ(status, "succeeded");

  for (const char* node : {"local1", "local2"}) {
    SCOPED_TRACE(node);
    const rt::NodeRun& run = latest.at(node);
    EXPECT_EQ(run.desktop_run_id, run.dispatch_id);
    ASSERT_TRUE(run.output.FindObject("_execution_receipt"));
    EXPECT_EQ(*run.output.FindObject("_execution_receipt")->FindString("provider_id"), "prov-echo");
    EXPECT_TRUE(run.output.FindObject("arguments")->Contains("_workflow_content_hash"));
  }
  EXPECT_EQ(*latest.at("adapter").output.FindString("executor_ref"), "application-adapter:adp");
  for (const char* node : {"cloud", "harness"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(*latest.at(node).output.FindString("cloud"), "done");
    EXPECT_TRUE(latest.at(node).desktop_run_id.empty());
  }
  // Both cloud nodes went over HTTP; the accepted one was asked again.
  const auto sent = cloud.Requests("POST", path);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_NE(sent[0].body.find(R"("id":"cloud")"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"("id":"cloud")"), std::string::npos);
  EXPECT_NE(sent[2].body.find(R"("id":"harness")"), std::string::npos);
}

}  // namespace
}  // namespace veskcore::adapter
