// Frame matching throughput on one channel with 1, 8 and 64 candidate definitions
// (fixed 16-byte frames with two-byte headers, received in 2,048-byte reads), beside
// a plain memchr/memcmp scan for the same headers over the same stream (the floor).
// Then naming and decoding one frame (RxMatcher, the definition by id, UnpackUpPacket)
// on a channel whose device is bound to 1, 16, 32 or 64 definitions, the frame being
// the last definition's, with distinct headers (A5 00, A5 01, ...) and with one shared
// header (the fixed lengths differ), beside the floor: a plain loop that compares each
// definition's header bytes (and, for the shared header, the fixed length) in turn,
// then the same UnpackUpPacket.
//   build-x/bench/bench_legacy_packets --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "legacy/devices/host_data.h"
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

constexpr int32_t kPid = 31;
constexpr uint32_t kDeviceId = 4242;

// n definitions with fields; distinct headers A5 k and length 16, or the shared header
// A5 5A and length 8 + k.
std::string MatchDefs(int n, bool shared) {
  std::string text = R"({"packet_defs":[)";
  for (int k = 0; k < n; ++k) {
    char def[512];
    const int len = shared ? 8 + k : 16;
    char header[8];
    std::snprintf(header, sizeof header, "A5 %02X", shared ? 0x5A : k);
    std::snprintf(
        def, sizeof def,
        R"(%s{"id":"m%d","signature":{"type":"fixed","fixed_len":%d,"headers":["%s"],)"
        R"("crc":{"kind":"sum8","range":{"from":2,"to":%d},"out_offset":%d,"out_size":1}},)"
        R"("fields":[{"name":"command","type":"u8","offset":2},)"
        R"({"name":"temperature","type":"u16","offset":3},{"name":"data","type":"bytes","offset":5,"length":2}]})",
        k ? "," : "", k, len, header, len - 2, len - 1);
    text += def;
  }
  return text + "]}";
}

// The frame of definition k.
std::vector<uint8_t> MatchFrame(int k, bool shared) {
  const size_t len = shared ? 8 + static_cast<size_t>(k) : 16;
  std::vector<uint8_t> f(len);
  f[0] = 0xA5;
  f[1] = static_cast<uint8_t>(shared ? 0x5A : k);
  uint32_t sum = 0;
  for (size_t i = 2; i + 1 < len; ++i) sum += f[i] = static_cast<uint8_t>(i * 7);
  f[len - 1] = static_cast<uint8_t>(sum);
  return f;
}

// Publishes the definitions with one device on kPid bound to all of them.
void SetUpHost(int n, bool shared) {
  SmartHostData& host = SmartHostData::Instance();
  char err[256] = {};
  auto table = BuildProtocolTable(MatchDefs(n, shared), err, sizeof err, nullptr);
  if (table == nullptr) std::abort();
  host.PublishPacketTable(table);
  BuildRuntimeIndexes(host);
  auto* dev = new QMD17InfoNode();
  dev->dev_id = kDeviceId;
  dev->pid = kPid;
  dev->product_code = 4010;
  for (int k = 0; k < n; ++k) dev->bound_packets.push_back(host.FindPacketDefById("m" + std::to_string(k)));
  host.device_table[kDeviceId] = dev;
  BuildRuntimeIndexes(host);
}

void TearDownHost() {
  SmartHostData& host = SmartHostData::Instance();
  QMD17InfoNode* dev = host.FindDevice(kDeviceId);
  host.device_table.RemoveKey(kDeviceId);
  delete dev;
  host.PublishPacketTable(std::make_shared<const PacketDefTable>());
  BuildRuntimeIndexes(host);
}

void BM_RxMatchUnpack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  SetUpHost(n, shared);
  SmartHostData& host = SmartHostData::Instance();
  const std::vector<uint8_t> frame = MatchFrame(n - 1, shared);
  const std::string want = "m" + std::to_string(n - 1);
  auto fields = std::make_unique<DecodedField[]>(32);
  RxMatchResult r;
  for (auto _ : state) {
    if (!RxMatcher(kPid, frame.data(), static_cast<int32_t>(frame.size()), &r)) std::abort();
    std::shared_ptr<const PacketDef> def = host.FindPacketDefById(r.id);
    PacketSummary summary;
    int32_t crc_ok = 0;
    benchmark::DoNotOptimize(UnpackUpPacket(def.get(), frame.data(), static_cast<int32_t>(frame.size()),
                                            fields.get(), 32, &summary, &crc_ok, nullptr));
  }
  if (r.id != want) std::abort();
  TearDownHost();
}

void BM_HeaderLoopFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  char err[256] = {};
  auto table = BuildProtocolTable(MatchDefs(n, shared), err, sizeof err, nullptr);
  if (table == nullptr) std::abort();
  std::vector<const PacketDef*> defs;
  for (const PacketDef& d : table->defs)
    if (d.id != nullptr && d.id[0] == 'm') defs.push_back(&d);
  const std::vector<uint8_t> frame = MatchFrame(n - 1, shared);
  const int32_t len = static_cast<int32_t>(frame.size());
  auto fields = std::make_unique<DecodedField[]>(32);
  for (auto _ : state) {
    const PacketDef* hit = nullptr;
    for (const PacketDef* d : defs) {
      if (std::memcmp(d->Header(0), frame.data(), d->header_len) == 0 && (!shared || d->fixed_len == len)) {
        hit = d;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
    PacketSummary summary;
    int32_t crc_ok = 0;
    benchmark::DoNotOptimize(
        UnpackUpPacket(hit, frame.data(), len, fields.get(), 32, &summary, &crc_ok, nullptr));
  }
}

// Arguments: definitions, shared header (0 distinct, 1 shared).
void MatchArgs(benchmark::internal::Benchmark* b) {
  for (int shared : {0, 1})
    for (int n : {1, 16, 32, 64}) b->Args({n, shared});
}
BENCHMARK(BM_RxMatchUnpack)->Apply(MatchArgs);
BENCHMARK(BM_HeaderLoopFloor)->Apply(MatchArgs);

}  // namespace

BENCHMARK_MAIN();
