// Throughput of the shared-compute artifact stream over 256 MiB in 4 MiB chunks, beside
// the floors on the same chunk size: raw EVP AES-256-GCM alone, and GCM plus the SHA-256
// of each chunk's ciphertext that every manifest entry carries. Memory stays constant:
// the plaintext is generated as it is read, output is discarded as it is written, and the
// decryption reads its stream from a file; peak RSS is reported.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "application/byte_stream.h"
#include "application/shared_compute_crypto.h"
#include "base/crypto.h"

namespace {

constexpr int64_t kTotal = int64_t{256} << 20;
constexpr int64_t kChunk = application::kSharedComputeDefaultChunkSize;

const std::string& Key() {
  static const std::string k(32, '\x42');
  return k;
}

// kTotal bytes of a repeating pattern, produced as they are read.
class PatternSource : public application::ByteSource {
 public:
  PatternSource() : pattern_(1 << 16, '\0') {
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i * 131 + 7);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min<size_t>({n, static_cast<size_t>(kTotal - at_), pattern_.size()});
    std::memcpy(buf, pattern_.data(), k);
    at_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  std::string pattern_;
  int64_t at_ = 0;
};

class DiscardSink : public application::ByteSink {
 public:
  base::Status Write(std::string_view bytes) override {
    written += bytes.size();
    return base::Ok();
  }
  size_t written = 0;
};

void Report(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kTotal);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The floor: one EVP context, a fresh nonce per chunk, the chunk index as additional data.
void RawGcm(benchmark::State& state, bool seal, bool digest) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* key = reinterpret_cast<const unsigned char*>(Key().data());
  EVP_CipherInit_ex2(ctx, cipher, key, nullptr, seal ? 1 : 0, nullptr);
  std::vector<unsigned char> in(static_cast<size_t>(kChunk) + 16, 0x5a),
      out(static_cast<size_t>(kChunk) + 16);
  unsigned char nonce[12] = {}, tag[16] = {};
  for (auto _ : state) {
    for (int64_t i = 0; i < kTotal / kChunk; ++i) {
      std::memcpy(nonce, &i, sizeof i);
      const std::string aad = application::sharedComputeChunkAAD(static_cast<uint64_t>(i));
      int n = 0;
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, seal ? 1 : 0, nullptr);
      EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), 8);
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kChunk));
      if (seal) {
        EVP_CipherFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        EVP_CipherFinal_ex(ctx, out.data() + n, &n);  // fails on the made-up tag; the work is done
      }
      if (digest) {
        benchmark::DoNotOptimize(base::Sha256(
            std::string_view(reinterpret_cast<const char*>(seal ? out.data() : in.data()), kChunk + 16)));
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  Report(state);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_FloorRawGcmSeal(benchmark::State& state) { RawGcm(state, true, false); }
void BM_FloorRawGcmOpen(benchmark::State& state) { RawGcm(state, false, false); }
void BM_FloorGcmSealWithDigest(benchmark::State& state) { RawGcm(state, true, true); }
void BM_FloorGcmOpenWithDigest(benchmark::State& state) { RawGcm(state, false, true); }

void BM_EncryptStream(benchmark::State& state) {
  for (auto _ : state) {
    PatternSource in;
    DiscardSink out;
    auto chunks = application::EncryptSharedComputeArtifact(in, out, Key(), kChunk);
    if (!chunks) state.SkipWithError(chunks.error().text().c_str());
    benchmark::DoNotOptimize(out.written);
  }
  Report(state);
}

void BM_DecryptStream(benchmark::State& state) {
  const auto path =
      std::filesystem::temp_directory_path() / ("sharedcompute-bench-" + std::to_string(getpid()));
  std::vector<application::SharedComputeArtifactChunk> manifest;
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    PatternSource in;
    application::FdSink sink(fileno(f));
    auto chunks = application::EncryptSharedComputeArtifact(in, sink, Key(), kChunk);
    std::fclose(f);
    if (!chunks) {
      state.SkipWithError(chunks.error().text().c_str());
      return;
    }
    manifest = std::move(*chunks);
  }
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    application::FdSource in(fileno(f));
    DiscardSink out;
    auto st = application::DecryptSharedComputeArtifact(in, out, Key(), manifest, kChunk);
    std::fclose(f);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(out.written);
  }
  std::filesystem::remove(path);
  Report(state);
}

BENCHMARK(BM_FloorRawGcmSeal)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorRawGcmOpen)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorGcmSealWithDigest)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FloorGcmOpenWithDigest)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EncryptStream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DecryptStream)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
