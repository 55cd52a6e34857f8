// Frame matching throughput on one channel with 1, 8 and 64 candidate definitions
// (fixed 16-byte frames with two-byte headers, received in 2,048-byte reads), beside
// a plain memchr/memcmp scan for the same headers over the same stream (the floor).
//   build-x/bench/bench_legacy_packets --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "legacy/devices/packet_def.h"
#include "legacy/devices/packet_engine.h"

namespace {

using namespace legacy::devices;

constexpr size_t kFrameLen = 16;
constexpr size_t kStreamLen = 1 << 18;
constexpr size_t kReadLen = 2048;

std::shared_ptr<PacketDefTable> Table(int n) {
  std::string text = R"({"packet_defs":[)";
  for (int k = 0; k < n; ++k) {
    char def[256];
    std::snprintf(def, sizeof def,
                  R"(%s{"id":"d%d","signature":{"type":"fixed","fixed_len":16,"headers":["A5 %02X"],)"
                  R"("crc":{"kind":"sum8","range":{"from":2,"to":14},"out_offset":15,"out_size":1}}})",
                  k ? "," : "", k, k);
    text += def;
  }
  text += "]}";
  auto table = std::make_shared<PacketDefTable>();
  char err[128];
  if (LoadProtocolDefs(*table, text, err, sizeof err, nullptr) != 0) std::abort();
  return table;
}

// Frames of every candidate in random order, one garbage byte before every eighth.
std::vector<uint8_t> Stream(int n) {
  std::mt19937 rng(5);
  std::vector<uint8_t> s;
  while (s.size() + kFrameLen + 1 < kStreamLen) {
    if (rng() % 8 == 0) s.push_back(0x11);
    uint8_t f[kFrameLen] = {0xA5, static_cast<uint8_t>(rng() % n)};
    uint32_t sum = 0;
    for (size_t i = 2; i < 15; ++i) sum += f[i] = static_cast<uint8_t>(rng() & 0x7F);
    f[15] = static_cast<uint8_t>(sum);
    s.insert(s.end(), f, f + kFrameLen);
  }
  return s;
}

void BM_StreamMatchFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto table = Table(n);
  const std::vector<uint8_t> stream = Stream(n);
  StreamState s;
  for (const PacketDef& d : table->defs) s.candidates.emplace_back(table, &d);
  RxMatchResult r;
  std::vector<uint8_t> frame;
  size_t frames = 0;
  for (auto _ : state) {
    s.buffer.clear();
    for (size_t off = 0; off < stream.size(); off += kReadLen) {
      AppendToStream(s, stream.data() + off, std::min(kReadLen, stream.size() - off));
      while (StreamMatchFrame(s, &r, &frame)) ++frames;
    }
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// The floor: find each header with memchr and memcmp and step over the frame; no
// length, checksum or buffer work.
void BM_MemchrScan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<uint8_t> stream = Stream(n);
  std::vector<uint8_t> headers;
  for (int k = 0; k < n; ++k) headers.insert(headers.end(), {0xA5, static_cast<uint8_t>(k)});
  size_t frames = 0;
  for (auto _ : state) {
    const uint8_t* p = stream.data();
    const uint8_t* end = p + stream.size();
    while (end - p >= static_cast<ptrdiff_t>(kFrameLen)) {
      const auto* hit = static_cast<const uint8_t*>(std::memchr(p, 0xA5, static_cast<size_t>(end - p)));
      if (hit == nullptr || end - hit < static_cast<ptrdiff_t>(kFrameLen)) break;
      bool found = false;
      for (int k = 0; k < n && !found; ++k) found = std::memcmp(hit, headers.data() + 2 * k, 2) == 0;
      if (found) {
        ++frames;
        p = hit + kFrameLen;
      } else {
        p = hit + 1;
      }
    }
  }
  benchmark::DoNotOptimize(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_StreamMatchFrame)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_MemchrScan)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
