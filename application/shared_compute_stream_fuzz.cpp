// Opens hostile artifact streams: the first two bytes pick the chunk size, the rest is
// the stream. The manifest is read off the stream's own frames (so lengths, nonces and
// digests agree and the size bounds and authentication are what is exercised), with
// every third entry's length taken from the input instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "application/byte_stream.h"
#include "application/shared_compute_crypto.h"
#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t chunk = (int64_t{data[0]} << 8 | data[1]) + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<application::SharedComputeArtifactChunk> manifest;
  for (size_t at = 0; at + 16 <= stream.size() && manifest.size() < 64;) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const uint64_t len = uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    const std::string_view body = std::string_view(stream).substr(at + 16, len);
    application::SharedComputeArtifactChunk c;
    c.index = static_cast<int64_t>(manifest.size());
    c.nonce = base::Base64Encode(stream.substr(at + 4, 12), base::Base64::kRawURL);
    c.ciphertext_sha256 = base::Sha256Hex(body);
    c.size_bytes = manifest.size() % 3 == 2 ? static_cast<int64_t>(p[0]) << 40 : static_cast<int64_t>(len);
    manifest.push_back(std::move(c));
    at += 16 + body.size();
  }
  application::StringSource in(stream);
  application::StringSink out;
  const std::string key(32, '\x07');
  (void)application::DecryptSharedComputeArtifact(in, out, key, manifest, chunk);
  // Never more plaintext than the stream carried.
  if (out.data().size() > stream.size()) __builtin_trap();
  return 0;
}
