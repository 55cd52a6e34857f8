// The node executor's own cost per local skill node: a workflow run of a 50-node chain of
// capability nodes that each run a trivial python3 skill, beside the floor, 50 direct
// invokes of the same skill through the dispatch route of the same server. Both report the
// time per skill run; their ratio is the executor's (and coordinator's) overhead.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/server_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_coordinator_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "workflow/definition.h"

namespace {

namespace json = base::json;
using veskcore::adapter::testing::ExecutorFixture;

constexpr int kNodes = 50;

// start -> c1 .. c50 (capability cap.echo) -> end, application "app".
workflow::Definition Chain() {
  std::string nodes = R"({"id":"start","type":"start","name":"Start"})", edges;
  std::string prev = "start";
  for (int i = 1; i <= kNodes + 1; ++i) {
    const std::string id = i <= kNodes ? "c" + std::to_string(i) : "end";
    nodes += i <= kNodes ? R"(,{"id":")" + id + R"(","type":"capability","name":")" + id +
                               R"(","config":{"capability_ref":"cap.echo"}})"
                         : std::string(R"(,{"id":"end","type":"end","name":"End"})");
    if (!edges.empty()) edges += ",";
    edges += R"({"id":"e)" + std::to_string(i) + R"(","source":")" + prev + R"(","target":")" + id + R"("})";
    prev = id;
  }
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":"wf.bench",)"
      R"("name":"Bench","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      nodes + R"(],"edges":[)" + edges + R"(],"runtime_policy":{}})");
  return def ? *def : workflow::Definition{};
}

void WorkflowChain(benchmark::State& state) {
  ExecutorFixture fx;
  const workflow::Definition def = Chain();
  auto runner = veskcore::adapter::NewWorkflowCoordinatorRunner(fx.host());
  for (auto _ : state) {
    state.PauseTiming();
    auto started = fx.host().service().StartSnapshot(fx.identity(), def, json::Object{});
    if (!started) {
      state.SkipWithError(started.error().text().c_str());
      break;
    }
    state.ResumeTiming();
    if (auto st = runner->Run(base::Context::Background(), fx.identity(), started->instance_id); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    state.PauseTiming();
    auto done = fx.host().service().GetInstance(fx.identity(), started->instance_id);
    if (!done || done->status != "succeeded") state.SkipWithError("the chain did not succeed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void DirectInvokes(benchmark::State& state) {
  ExecutorFixture fx;
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      const std::string body =
          R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","user_id":"user-7","enterprise_code":"ENT-1",)"
          R"("application_code":"app","instance_code":"desk-01","session_generation":"gen-3",)"
          R"("authorization_epoch":"epoch-42","task_id":"bench.)" +
          std::to_string(n) +
          R"(","domain_code":"desktop.local","task_code":"bench","tool_name":"echo","executor_type":"local_skill",)"
          R"("arguments":{"i":)" +
          std::to_string(i) + R"(},"idempotency_key":"bench-)" + std::to_string(n) + R"("})";
      ++n;
      auto rs = veskcore::adapter::testing::PostInProcess(fx.server(), "/orvanta/v1/skills/invoke", body);
      if (rs.status != 200 || rs.body.find(R"("status":"success")") == std::string::npos) {
        state.SkipWithError(("invoke: " + rs.body.substr(0, 200)).c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

BENCHMARK(WorkflowChain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(DirectInvokes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
