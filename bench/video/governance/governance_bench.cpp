// The governance runtime beside its floor, the same bytes written by RapidJSON's Writer
// (from a DOM of our output) plus SHA-256:
// - one phase advance of a parent state with 200 stages: the state and plan checks, the
//   seal and the sealed state's check hash the state three times and the plan once;
// - re-binding a definition of 100 nodes, each carrying a copy of the performance policy:
//   the governance digest (the bundle read and checked, every node copy compared and put
//   in record order) and the binding's seal. The floor writes and hashes the definition,
//   the bundle, its six policies and the binding twice; comparing the node copies has no
//   counterpart there.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "bench/video/seal_floor.h"
#include "workflow/video/video_parent_test_fixture.h"

namespace {

using benchfloor::DomOf;
using benchfloor::Emptied;
using benchfloor::WriteAndHash;

namespace j = base::json;
using namespace workflow;

constexpr int kStages = 200;
constexpr int kNodes = 100;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fixture invalid: %s\n", what);
    std::abort();
  }
}

struct Fixture {
  VideoProductionParentStagePlan plan;
  VideoProductionParentState state;
  Definition definition;
  std::vector<rapidjson::Document> advance_floor, rebind_floor;
};

const Fixture& Data() {
  static const Fixture kData = [] {
    Fixture f;
    VideoProductionParentStagePlan plan = testfix::Plan();
    for (int i = 0; i < kStages - static_cast<int>(plan.stages->size()); ++i) {
      plan.stages->push_back({.stage_code = "work." + std::to_string(i),
                              .parent_phase = i % 2 ? "generating" : "reviewing",
                              .required_for_phase_exit = false});
    }
    f.plan = testfix::SealPlan(plan);
    VideoProductionParentState s = testfix::NewState(f.plan);
    s.phase = "shot_planning";
    for (auto& st : *s.stages) {
      if (st.parent_phase == "shot_planning") st.status = "committed";
    }
    auto sealed = SealVideoProductionParentState(s);
    Require(sealed.has_value(), "state");
    f.state = *sealed;
    for (int i = 0; i < 3; ++i) f.advance_floor.push_back(DomOf(Emptied(f.state)));
    f.advance_floor.push_back(DomOf(Emptied(f.plan)));

    const VideoApplicationPolicyBundle bundle = testfix::Bundle();
    Definition def = testfix::BundleDefinition(bundle);
    const j::Value perf = *j::ToValue(bundle.performance);
    for (int i = 0; i < kNodes; ++i) {
      Node n{.id = "n" + std::to_string(i), .type = "capability", .name = "step"};
      n.config.Set("capability_ref", j::Value("video.generate"));
      n.config.Set("performance_policy", perf);
      n.input.Set("shot", j::Value(i));
      def.nodes->push_back(std::move(n));
    }
    f.definition = testfix::WithBinding(def, testfix::RuntimeBinding());
    auto rebound = RebindVideoGovernanceRuntimeBindingToDefinition(f.definition);
    Require(rebound.has_value(), "rebind");
    // The definition's digest, the bundle's seal and its six policy hashes, and the
    // binding's seal checked on reading and made anew.
    f.rebind_floor.push_back(DomOf(*EncodeDefinition(f.definition)));
    f.rebind_floor.push_back(DomOf(Emptied(bundle)));
    for (const std::string& policy : {*j::Encode(bundle.baseline), *j::Encode(bundle.storyboard),
                                      *j::Encode(bundle.performance), *j::Encode(bundle.candidate_budget),
                                      *j::Encode(bundle.parent_execution), *j::Encode(bundle.delivery)})
      f.rebind_floor.push_back(DomOf(policy));
    const std::string binding = Emptied(**VideoGovernanceRuntimeBindingFromDefinition(*rebound));
    f.rebind_floor.push_back(DomOf(binding));
    f.rebind_floor.push_back(DomOf(binding));
    return f;
  }();
  return kData;
}

void BM_AdvanceParentPhase200(benchmark::State& state) {
  const Fixture& f = Data();
  const base::Timestamp at = testfix::Time();
  for (auto _ : state) {
    auto next = AdvanceVideoProductionParentPhase(f.state, f.plan, "generating", at);
    if (!next) state.SkipWithError(next.error().text().c_str());
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_AdvanceParentPhase200);

void BM_AdvanceParentPhaseFloor(benchmark::State& state) { WriteAndHash(state, Data().advance_floor); }
BENCHMARK(BM_AdvanceParentPhaseFloor);

void BM_RebindDefinition100(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto rebound = RebindVideoGovernanceRuntimeBindingToDefinition(f.definition);
    if (!rebound) state.SkipWithError(rebound.error().text().c_str());
    benchmark::DoNotOptimize(rebound);
  }
}
BENCHMARK(BM_RebindDefinition100);

void BM_RebindDefinitionFloor(benchmark::State& state) { WriteAndHash(state, Data().rebind_floor); }
BENCHMARK(BM_RebindDefinitionFloor);

}  // namespace

BENCHMARK_MAIN();
