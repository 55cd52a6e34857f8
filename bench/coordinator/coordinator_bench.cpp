// The coordinator's own cost per node: Run over a 200-node chain and a 200-wide fan-out
// and join with an executor that does nothing, beside the floor, a bare topological walk
// of the same graph calling the same executor with the same request shape.
#include <benchmark/benchmark.h>

#include <deque>
#include <map>

#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace json = base::json;

namespace {

using namespace workflow::runtimev1;

// Enterprise and user are those of the instance that Coordinated inserts, so that Run looks it up
// under its owner.
const Identity kOwner{"ent", "u1"};
constexpr int kWidth = 200;

// Hands the dispatch id back and answers with an empty object, so that nearly all the measured
// time is the caller's own work.
class NoopExecutor final : public NodeExecutor {
 public:
  NodeExecutionOutcome Execute(const base::Context&, NodeExecutionRequest request) override {
    NodeExecutionOutcome out;
    out.result.dispatch_id = std::move(request.existing_dispatch_id);
    out.result.output = json::Object{};
    return out;
  }
};

workflow::Definition Graph(bool chain) {
  return chain ? testing::ChainDefinition(kWidth) : testing::FanOutJoinDefinition(kWidth);
}

// A new service and instance are made for each iteration with the clock paused, so that each Run
// starts from the same freshly inserted state and the setup is not charged to it.
void Coordinated(benchmark::State& state, bool chain) {
  const workflow::Definition def = Graph(chain);
  NoopExecutor executor;
  int64_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Service svc;
    InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_bench");
    r.definition = def;
    r.status = "running";
    if (!svc.InsertInstance(r)) state.SkipWithError("insert");
    const Coordinator c{.service = &svc, .executor = &executor};
    state.ResumeTiming();
    if (auto st = c.Run(base::Context::Background(), kOwner, "wfi_bench"); !st) {
      state.SkipWithError(st.error().text().c_str());
    }
    // Counting the graph's nodes per iteration makes items per second read as nodes per second,
    // for the floor as well.
    nodes += static_cast<int64_t>(def.nodes->size());
  }
  state.SetItemsProcessed(nodes);
}

// Kahn's walk in definition order, one Execute per executor node, outputs kept per node.
void Floor(benchmark::State& state, bool chain) {
  const workflow::Definition def = Graph(chain);
  NoopExecutor executor;
  int64_t nodes = 0;
  for (auto _ : state) {
    std::map<std::string, int> indegree;
    std::map<std::string, std::vector<std::string>> next;
    // Each node gets an entry before the edges are counted, so nodes without incoming edges stand
    // at zero.
    for (const auto& n : *def.nodes) indegree[n.id] = 0;
    for (const auto& e : *def.edges) {
      ++indegree[e.target];
      next[e.source].push_back(e.target);
    }
    // The pointers reach into def, which outlives the loop and is not changed.
    std::map<std::string, const workflow::Node*> by_id;
    for (const auto& n : *def.nodes) by_id[n.id] = &n;
    std::deque<std::string> ready;
    for (const auto& n : *def.nodes) {
      if (indegree[n.id] == 0) ready.push_back(n.id);
    }
    std::map<std::string, json::Object> results;
    while (!ready.empty()) {
      const std::string id = ready.front();
      ready.pop_front();
      const workflow::Node& node = *by_id[id];
      NodeExecutionRequest req;
      req.instance_id = "wfi_bench";
      req.node = node;
      req.attempt = 1;
      // Instance, node and attempt joined by dots, so the floor also pays for building an id per
      // node.
      req.existing_dispatch_id = "wfi_bench." + id + ".1";
      auto out = executor.Execute(base::Context::Background(), std::move(req));
      results[id] = out.result.output.value_or(json::Object{});
      for (const auto& t : next[id]) {
        // A node is queued when its last predecessor is done: a join with 200 incoming edges
        // starts at 200 and enters the queue on the 200th decrement.
        if (--indegree[t] == 0) ready.push_back(t);
      }
    }
    benchmark::DoNotOptimize(results);
    nodes += static_cast<int64_t>(def.nodes->size());
  }
  state.SetItemsProcessed(nodes);
}

void BM_CoordinatorChain200(benchmark::State& s) { Coordinated(s, true); }
void BM_CoordinatorFanOutJoin200(benchmark::State& s) { Coordinated(s, false); }
void BM_FloorChain200(benchmark::State& s) { Floor(s, true); }
void BM_FloorFanOutJoin200(benchmark::State& s) { Floor(s, false); }

// The coordinator reports in milliseconds and the floor in microseconds, so 1 ms here compares
// with 1000 there.
BENCHMARK(BM_CoordinatorChain200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoordinatorFanOutJoin200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorChain200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorFanOutJoin200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
