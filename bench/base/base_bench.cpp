// Throughput of the base helpers that sit on hot paths: digests of record bytes, Base64
// of artifacts, RFC 3339 stamps on every stored record, and the trim used on every field.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace {

void BM_Sha256Hex(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(256)->Arg(64 << 10);

void BM_Base64RoundTrip(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), '\x5a');
  for (auto _ : state) {
    auto enc = base::Base64Encode(data, base::Base64::kRawURL);
    benchmark::DoNotOptimize(base::Base64Decode(enc, base::Base64::kRawURL));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(64 << 10);

void BM_RFC3339ParseFormat(benchmark::State& state) {
  for (auto _ : state) {
    auto t = base::ParseRFC3339("2026-01-02T03:04:05.123456789+08:00");
    benchmark::DoNotOptimize(t->UTC().FormatRFC3339Nano());
  }
}
BENCHMARK(BM_RFC3339ParseFormat);

void BM_TrimSpace(benchmark::State& state) {
  const std::string s = " \u00a0 skill_name_with_some_length \t\n";
  for (auto _ : state) benchmark::DoNotOptimize(base::TrimSpace(s));
}
BENCHMARK(BM_TrimSpace);

}  // namespace

BENCHMARK_MAIN();
