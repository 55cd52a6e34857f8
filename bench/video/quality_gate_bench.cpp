// The quality gate compiler on an observation with 1,000 metric values (a failed gate with
// one finding, and a passed one), beside two floors: writing its compiled output with
// RapidJSON's Writer (from a DOM of our bytes) plus SHA-256, and writing and hashing the
// three records the compiler seals (master contract, review report, quality issue).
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
#include "workflow/video/video_quality_test_fixture.h"

namespace {

using benchfloor::DomOf;
using benchfloor::Emptied;
using benchfloor::WriteAndHash;

namespace j = base::json;
using workflow::VideoDeterministicQualityGateCompileRequest;

constexpr int kMetrics = 1000;

struct Case {
  VideoDeterministicQualityGateCompileRequest request;
  std::vector<rapidjson::Document> output_floor, sealed_floor;
};

Case Make(const std::string& outcome) {
  Case c{
      .request = workflow::qfix::CompileRequest("gate.a", outcome), .output_floor = {}, .sealed_floor = {}};
  j::Object measured;
  for (int i = 0; i < kMetrics; ++i)
    measured.Set("metric." + std::to_string(i), 0.5 + i / 1024.0);  // both writers agree on these
  measured.Set("duration_ms", 4000);
  c.request.raw_output.Set("measured_values", std::move(measured));
  auto out = workflow::CompileVideoDeterministicQualityGateOutput(c.request);
  if (!out) {
    std::fprintf(stderr, "compile failed: %s\n", out.error().text().c_str());
    std::abort();
  }
  c.output_floor.push_back(DomOf(*j::Encode(*out)));
  workflow::VideoStructuredReviewReport report;
  if (!j::FromValue(*out->Find("structured_review_report"), report)) std::abort();
  VideoDeterministicQualityGateCompileRequest& r = c.request;
  const workflow::VideoReviewGateDefinition gate = workflow::qfix::Gate("gate.a");
  c.sealed_floor.push_back(DomOf(Emptied(*workflow::CompileNodeReviewContract(r, gate))));
  c.sealed_floor.push_back(DomOf(Emptied(report)));
  if (outcome == "fail") {
    auto result =
        workflow::DecodeDeterministicQualityObservation(r.raw_output, gate, r.dispatch_id, r.evaluated_at);
    auto issues = workflow::CompileAuthorizedQualityIssues(r, gate, *result, report);
    c.sealed_floor.push_back(DomOf(Emptied(issues->front())));
  }
  return c;
}

const Case& Failed() {
  static const Case kCase = Make("fail");
  return kCase;
}
const Case& Passed() {
  static const Case kCase = Make("pass");
  return kCase;
}

void Compile(benchmark::State& state, const Case& c) {
  for (auto _ : state) {
    auto out = workflow::CompileVideoDeterministicQualityGateOutput(c.request);
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_CompileFailedGate1000Metrics(benchmark::State& state) { Compile(state, Failed()); }
BENCHMARK(BM_CompileFailedGate1000Metrics);
void BM_FailedGateOutputFloor(benchmark::State& state) { WriteAndHash(state, Failed().output_floor); }
BENCHMARK(BM_FailedGateOutputFloor);
void BM_FailedGateSealedFloor(benchmark::State& state) { WriteAndHash(state, Failed().sealed_floor); }
BENCHMARK(BM_FailedGateSealedFloor);

void BM_CompilePassedGate1000Metrics(benchmark::State& state) { Compile(state, Passed()); }
BENCHMARK(BM_CompilePassedGate1000Metrics);
void BM_PassedGateOutputFloor(benchmark::State& state) { WriteAndHash(state, Passed().output_floor); }
BENCHMARK(BM_PassedGateOutputFloor);

}  // namespace

BENCHMARK_MAIN();
