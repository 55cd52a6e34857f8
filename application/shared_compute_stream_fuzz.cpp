// Opens hostile artifact streams. The first byte picks how the chunk size is made (small
// from the next two bytes, or any 64-bit value from the next eight, huge ones included),
// the rest is the stream. The manifest is read off the stream's own frames (so lengths,
// nonces and digests agree and the size bounds and authentication are what is
// exercised), with every third entry's length taken from the input instead, up to any
// 64-bit value. A few bytes are also encrypted under the same chunk size (small or above the bound). Either
// call may refuse; neither may allocate beyond the stated bound (the fuzzer's malloc limit) or abort.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "application/byte_stream.h"
#include "application/shared_compute_crypto.h"
#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int64_t chunk = 0;
  size_t at = 1;
  if (data[0] & 1) {
    if (size < 9) return 0;
    uint64_t raw = 0;
    for (size_t i = 1; i < 9; ++i) raw = raw << 8 | data[i];
    chunk = static_cast<int64_t>(raw);
    at = 9;
  } else {
    chunk = (int64_t{data[1]} << 8 | data[2]) + 1;
    at = 3;
  }
  const std::string stream(reinterpret_cast<const char*>(data + at), size - at);
  std::vector<application::SharedComputeArtifactChunk> manifest;
  for (size_t pos = 0; pos + 16 <= stream.size() && manifest.size() < 64;) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    const uint64_t len = uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    const std::string_view body = std::string_view(stream).substr(pos + 16, len);
    application::SharedComputeArtifactChunk c;
    c.index = static_cast<int64_t>(manifest.size());
    c.nonce = base::Base64Encode(stream.substr(pos + 4, 12), base::Base64::kRawURL);
    c.ciphertext_sha256 = base::Sha256Hex(body);
    // Declared lengths from the input: 8 bytes of the nonce, read as any 64-bit value.
    int64_t declared = 0;
    std::memcpy(&declared, p + 4, sizeof declared);
    c.size_bytes = manifest.size() % 3 == 2 ? declared : static_cast<int64_t>(len);
    manifest.push_back(std::move(c));
    pos += 16 + body.size();
  }
  const std::string key(32, '\x07');
  {
    application::StringSource in(stream);
    application::StringSink out;
    (void)application::DecryptSharedComputeArtifact(in, out, key, manifest, chunk);
    // Never more plaintext than the stream carried.
    if (out.data().size() > stream.size()) __builtin_trap();
  }
  // Chunk sizes within the bound that would only fill a large buffer are left out.
  if ((chunk > 0 && chunk <= 65536) || chunk > application::kSharedComputeMaxChunkSize) {
    application::StringSource in(stream.substr(0, 64));
    application::StringSink out;
    auto chunks = application::EncryptSharedComputeArtifact(in, out, key, chunk);
    if (chunk > application::kSharedComputeMaxChunkSize && (chunks || !out.data().empty())) __builtin_trap();
  }
  return 0;
}
