// Digest, comparable JSON, decoding and validation of a 1,000-node definition: a start,
// 998 skill nodes in eight parallel lanes that join every 50 nodes, and an end. Each
// node reads two references (its predecessor's guaranteed output and the workflow input)
// and carries a config, an input template and an output schema.
#include <benchmark/benchmark.h>

#include <string>

#include "workflow/definition.h"
#include "workflow/validate.h"

namespace {

using workflow::Definition;
using workflow::Edge;
using workflow::Node;
namespace json = base::json;

Definition Build(int node_count) {
  Definition def;
  def.schema = std::string(workflow::kDefinitionSchema);
  def.workflow_id = "bench";
  def.name = "Bench";
  def.scope = "personal";
  def.status = "published";
  def.version = 3;
  def.entry_node_id = "start";
  def.input_schema.text =
      R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})";
  def.metadata.Set("application_package_version", "1.0.0");
  auto& nodes = def.nodes.emplace();
  auto& edges = def.edges.emplace();
  nodes.push_back(Node{.id = "start", .type = "start", .name = "Start"});
  const int lanes = 8;
  std::vector<std::string> last(lanes, "start");
  for (int i = 1; i < node_count - 1; ++i) {
    const int lane = i % lanes;
    Node n{.id = "n" + std::to_string(i), .type = "skill", .name = "Step " + std::to_string(i)};
    n.position = {static_cast<double>(i) * 1.5, lane * 100.25};
    n.config.Set("skill_ref", "erp.step");
    n.config.Set("execution_scope", "desktop.local");
    n.config.Set("timeout_seconds", 30);
    n.input.Set("title", "$workflow.input.title");
    if (last[lane] != "start") n.input.Set("prev", "$node." + last[lane] + ".result.total");
    n.output_schema.text =
        R"({"type":"object","properties":{"total":{"type":"number"}},"required":["total"]})";
    edges.push_back(Edge{.id = "e" + std::to_string(i), .source = last[lane], .target = n.id});
    last[lane] = n.id;
    nodes.push_back(std::move(n));
    // Every 50 nodes all lanes join into lane 0's node.
    if (i % 50 == 0) {
      for (int l = 1; l < lanes; ++l) {
        if (last[l] == last[0]) continue;
        edges.push_back(Edge{
            .id = "j" + std::to_string(i) + "-" + std::to_string(l), .source = last[l], .target = last[0]});
        last[l] = last[0];
      }
    }
  }
  nodes.push_back(Node{.id = "end", .type = "end", .name = "End"});
  for (int l = 0; l < lanes; ++l) {
    edges.push_back(Edge{.id = "end" + std::to_string(l), .source = last[l], .target = "end"});
    if (l + 1 < lanes && last[l + 1] == last[l]) break;
  }
  return def;
}

const Definition& Thousand() {
  static const Definition def = [] {
    Definition d = Build(1000);
    // Keep what the benchmarks measure honest: the definition is valid.
    if (!workflow::Validate(d).valid) std::abort();
    return d;
  }();
  return def;
}

void BM_Digest(benchmark::State& state) {
  const Definition& def = Thousand();
  for (auto _ : state) {
    auto d = workflow::Digest(def);
    benchmark::DoNotOptimize(d);
  }
  state.SetLabel("1000 nodes");
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const Definition& def = Thousand();
  for (auto _ : state) {
    auto r = workflow::Validate(def);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("1000 nodes");
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_ComparableJSON(benchmark::State& state) {
  const Definition& def = Thousand();
  for (auto _ : state) {
    auto c = workflow::PreparedDefinitionComparableJSON(def);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ComparableJSON)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string text = *workflow::EncodeDefinition(Thousand());
  for (auto _ : state) {
    auto d = workflow::DecodeDefinition(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
