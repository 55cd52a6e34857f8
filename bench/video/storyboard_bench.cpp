// The creative promise compiler, and the validation of a 100-shot storyboard plan with its
// planning context, each beside its floor: the same bytes written by RapidJSON's Writer
// (from a DOM of our output) plus SHA-256. Compiling seals the set once; validating the
// plan checks and reseals the context (compiling its set), then reseals the plan.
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
#include "workflow/video/video_storyboard_test_fixture.h"

namespace {

using benchfloor::DomOf;
using benchfloor::Emptied;
using benchfloor::WriteAndHash;

using workflow::VideoStoryboardPlan;
using workflow::VideoStoryboardPlanningContext;

constexpr int kShots = 100;

struct Fixture {
  VideoStoryboardPlanningContext context;
  VideoStoryboardPlan plan;
  std::vector<rapidjson::Document> promise_floor, plan_floor;  // DOMs of the hashed bytes
};

const Fixture& Data() {
  static const Fixture kData = [] {
    Fixture f;
    VideoStoryboardPlanningContext c = workflow::testfix::UnsealedPlanningContext();
    c.target_duration_seconds = 3.0 * kShots;
    f.context = *workflow::SealVideoStoryboardPlanningContext(c);
    f.plan = workflow::testfix::Plan(f.context, kShots);
    if (auto st = workflow::ValidateVideoStoryboardPlan(f.plan, f.context); !st) {
      std::fprintf(stderr, "plan invalid: %s\n", st.error().text().c_str());
      std::abort();
    }
    // Compiling hashes the promise set once.
    f.promise_floor.push_back(DomOf(Emptied(f.context.creative_promise_set)));
    // Validating the plan: the promise set (twice: the carried set's check and the
    // recompiled set), the context, and the plan.
    f.plan_floor.push_back(DomOf(Emptied(f.context.creative_promise_set)));
    f.plan_floor.push_back(DomOf(Emptied(f.context.creative_promise_set)));
    f.plan_floor.push_back(DomOf(Emptied(f.context)));
    f.plan_floor.push_back(DomOf(Emptied(f.plan)));
    return f;
  }();
  return kData;
}

void BM_CompileCreativePromiseSet(benchmark::State& state) {
  const Fixture& f = Data();
  for (auto _ : state) {
    auto set = workflow::CompileVideoCreativePromiseSet(f.context);
    if (!set) state.SkipWithError(set.error().text().c_str());
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_CompileCreativePromiseSet);

void BM_PromiseSetFloor(benchmark::State& state) { WriteAndHash(state, Data().promise_floor); }
BENCHMARK(BM_PromiseSetFloor);

void BM_ValidateStoryboardPlan100(benchmark::State& state) {
  const Fixture& f = Data();
  VideoStoryboardPlan plan = f.plan;
  for (auto _ : state) {
    auto st = workflow::ValidateVideoStoryboardPlan(plan, f.context);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ValidateStoryboardPlan100);

void BM_StoryboardPlanFloor(benchmark::State& state) { WriteAndHash(state, Data().plan_floor); }
BENCHMARK(BM_StoryboardPlanFloor);

}  // namespace

BENCHMARK_MAIN();
