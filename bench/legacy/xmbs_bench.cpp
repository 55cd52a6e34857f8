// LZHUF beside zlib on 40 KB XMBS frames, Pack/Unpack of 10-50-pair messages, and the
// masking of remembered secrets that every trace line goes through.
//   build-x/bench/bench_legacy_xmbs --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "legacy/xmbs/lzhuf.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace {

using legacy::xmbs::XMBS_CTpdu;

// A status report of the kind the station server compresses: ~40 KB of device lines.
std::vector<uint8_t> ReportFrame() {
  // The fixed seed gives a build the same frame on every run, so its timings and ratios can be
  // compared.
  std::mt19937 rng(17);
  XMBS_CTpdu m;
  m.sender = 362;
  m.receiver = 0x00010001;
  m.msgId = 0x40010005;
  std::vector<uint8_t> frame(legacy::xmbs::kCompressFrameBuffer);
  uint32_t len = 0;
  for (uint32_t key = 0;; ++key) {
    char line[160];
    std::snprintf(line, sizeof line, "dev=%05u room=%s state=%s power=%u.%02uW rssi=-%u flow=%u",
                  static_cast<unsigned>(rng() % 20000), (rng() % 2) ? "kitchen" : "hall",
                  (rng() % 3) ? "on" : "off", static_cast<unsigned>(rng() % 2000),
                  static_cast<unsigned>(rng() % 100), static_cast<unsigned>(30 + rng() % 60),
                  static_cast<unsigned>(rng()));
    // The new pairs are tried on a copy. When the copy no longer packs into 40000 bytes it is
    // dropped, and m still holds the last message that fitted.
    XMBS_CTpdu next = m;
    next.SetString(key, line);
    // The offset keeps the number keys apart from the string keys, which count up from 0.
    next.SetUInt(0x10000 + key, static_cast<uint32_t>(rng()));
    if (next.Pack(frame.data(), 40000, &len) != 0) break;
    m = next;
  }
  (void)m.Pack(frame.data(), static_cast<uint32_t>(frame.size()), &len);
  // The last attempt in the loop failed, so m was packed once more just above to get its own bytes
  // and length; the buffer is then cut to that length.
  frame.resize(len);
  return frame;
}

// Built once on first use, so every codec works on identical input.
const std::vector<uint8_t>& Frame() {
  static const std::vector<uint8_t> f = ReportFrame();
  return f;
}

void BM_LzhufEncode(benchmark::State& state) {
  const auto& f = Frame();
  std::vector<uint8_t> out(f.size() * 2);
  uint32_t coded = 0;
  for (auto _ : state) {
    // The returned count leaves out four bytes at the start of the output. The ratio adds them
    // back, and the decoder is given 4 + coded. With a 40000 byte frame, a count of 9996 would
    // give a ratio of 0.25.
    coded = legacy::xmbs::LzhufEncode(f.data(), static_cast<uint32_t>(f.size()), out.data(),
                                      static_cast<uint32_t>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in uncompressed bytes, in the decoders too, so all the codec figures
  // share one scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.counters["ratio"] = static_cast<double>(4 + coded) / static_cast<double>(f.size());
}
BENCHMARK(BM_LzhufEncode);

void BM_LzhufDecode(benchmark::State& state) {
  const auto& f = Frame();
  std::vector<uint8_t> code(f.size() * 2);
  // Encoding happens once, ahead of the loop, so only decoding is timed.
  uint32_t coded = legacy::xmbs::LzhufEncode(f.data(), static_cast<uint32_t>(f.size()), code.data(),
                                             static_cast<uint32_t>(code.size()));
  std::vector<uint8_t> out(f.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        legacy::xmbs::LzhufDecode(code.data(), 4 + coded, out.data(), static_cast<uint32_t>(out.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_LzhufDecode);

void BM_ZlibCompress(benchmark::State& state) {
  const auto& f = Frame();
  // compressBound gives the worst-case size for this input, so the output buffer is large enough
  // even if nothing compresses.
  std::vector<uint8_t> out(compressBound(f.size()));
  uLongf n = 0;
  for (auto _ : state) {
    // n is both input and output: compress2 reads it as the room available and overwrites it with
    // the compressed size. It has to be reset on each pass, or the next call would see a buffer
    // only as large as the last result.
    n = out.size();
    compress2(out.data(), &n, f.data(), f.size(), static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.counters["ratio"] = static_cast<double>(n) / static_cast<double>(f.size());
}
// The argument is the zlib compression level, so the fast level 1 and the usual default 6 are both
// measured.
BENCHMARK(BM_ZlibCompress)->Arg(1)->Arg(6);

void BM_ZlibUncompress(benchmark::State& state) {
  const auto& f = Frame();
  std::vector<uint8_t> code(compressBound(f.size()));
  uLongf n = code.size();
  compress2(code.data(), &n, f.data(), f.size(), static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(f.size());
  for (auto _ : state) {
    // As with compress2, the length is overwritten by the call, so it starts from the full buffer
    // size each time.
    uLongf m = out.size();
    uncompress(out.data(), &m, code.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_ZlibUncompress)->Arg(1)->Arg(6);

// The pairs cycle through number, string and bytes, with i as the key. Ten pairs give four
// numbers, three strings and three byte values.
XMBS_CTpdu Message(int pairs) {
  XMBS_CTpdu m;
  m.sender = 362;
  m.receiver = 365;
  m.msgId = 0x002D0001;
  for (int i = 0; i < pairs; ++i) {
    switch (i % 3) {
      case 0:
        m.SetUInt(static_cast<uint32_t>(i), static_cast<uint32_t>(i * 7));
        break;
      case 1:
        m.SetString(static_cast<uint32_t>(i), "living room ceiling light");
        break;
      default: {
        const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        m.SetBytes(static_cast<uint32_t>(i), bytes, sizeof bytes);
      }
    }
  }
  return m;
}

void BM_Pack(benchmark::State& state) {
  XMBS_CTpdu m = Message(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buf(20480);
  uint32_t len = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Pack(buf.data(), static_cast<uint32_t>(buf.size()), &len));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pack)->Arg(10)->Arg(30)->Arg(50);

void BM_Unpack(benchmark::State& state) {
  XMBS_CTpdu m = Message(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buf(20480);
  uint32_t len = 0;
  (void)m.Pack(buf.data(), static_cast<uint32_t>(buf.size()), &len);
  for (auto _ : state) {
    // A new message for each pass, so nothing is left over from the previous Unpack; creating and
    // destroying it is part of the time.
    XMBS_CTpdu out;
    uint32_t consumed = 0;
    benchmark::DoNotOptimize(out.Unpack(buf.data(), len, &consumed));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Unpack)->Arg(10)->Arg(30)->Arg(50);

// Lines as the trace logs see them: an ordinary line, a cloud answer of JSON inside JSON
// (escaped quotes), a pulled data set with percent-encoded paths, none holding a secret,
// and a request line that holds two.
std::string MaskLine(int kind) {
  switch (kind) {
    case 0:
      return "[MQTT] publish topic=tessiva/desktop-demo-001/devices/state qos=1 len=212 id=7731\n";
    case 1: {
      std::string line = "[HTTP] response body=[{\"code\":500,\"msg\":\"rejected: {";
      for (int i = 0; i < 40; ++i)
        line += "\\\"item_" + std::to_string(i) + "\\\":\\\"living room ceiling light\\\",";
      return line + "\"}]\n";
    }
    case 3:
      return "[HTTP] request body=[{\"access_key\":\"ACCESS-KEY-5d1e0c7a9b\",\"pwd\":\"12345678\"}] to "
             "/tessiva/cloud/public/login\n";
    default: {
      std::string line = "[PullData] body=[{\"list\":[";
      for (int i = 0; line.size() < 64 * 1024; ++i)
        line += "{\"id\":\"dev-" + std::to_string(i) + "\",\"url\":\"/files/room%20" + std::to_string(i % 9) +
                "/icon.png\",\"name\":\"ceiling light " + std::to_string(i) + "\"},";
      return line + "]}]\n";
    }
  }
}

// range(0): the line (0 ordinary, 1 echoed JSON, 2 64 KiB data set, 3 with secrets); range(1): how many
// secrets are remembered, of both lengths.
void BM_MaskKnownSecrets(benchmark::State& state) {
  // Remembered secrets are shared by the whole process, so they are dropped here and again at the
  // end; otherwise one argument pair would add to the next one's count.
  legacy::xmbs::ForgetKnownSecrets();
  const char* kLasting[] = {"ACCESS-KEY-5d1e0c7a9b", "public", "pässwörd-91", "12345678"};
  for (const char* s : kLasting) legacy::xmbs::RememberSecret(s, legacy::xmbs::SecretLife::kLasting);
  // Four secrets are already in, so counting starts at 4: an argument of 8 adds four session
  // values and 64 adds sixty. The multiplier makes each value different.
  for (int64_t i = 4; i < state.range(1); ++i)
    legacy::xmbs::RememberSecret("session-" + std::to_string(0x5a17f00d + i * 7919));
  const std::string line = MaskLine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Masking works on the string it is pointed to, so every pass starts from an unmasked copy.
    // The cost of that copy is in the figure.
    std::string text = line;
    benchmark::DoNotOptimize(legacy::xmbs::MaskKnownSecrets(&text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  legacy::xmbs::ForgetKnownSecrets();
}
// Every line kind is paired with both counts, eight combinations in all, which shows how the cost
// grows with line length and with the number of secrets.
BENCHMARK(BM_MaskKnownSecrets)->ArgsProduct({{0, 1, 2, 3}, {8, 64}});

}  // namespace

BENCHMARK_MAIN();
