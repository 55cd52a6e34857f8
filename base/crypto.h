// Hashes, MACs, randomness and encodings on OpenSSL: SHA-256 (one-shot and incremental),
// HMAC-SHA256, random bytes, constant-time comparison, hex and Base64 (standard/URL-safe,
// padded or raw). Bytes travel as std::string.
//   std::string h = "sha256:" + base::Sha256Hex(canonical_json);
//   auto raw = base::Base64Decode(text, base::Base64::kRawURL);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// 32 raw bytes.
std::string Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything so far; the hasher starts over afterwards.
  std::string Finish();
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

inline constexpr std::string_view kRandomUnavailable = "random_unavailable";
// n bytes from the system's cryptographic generator.
[[nodiscard]] Result<std::string> RandomBytes(std::size_t n);
// 2*n lower-case hex digits from n random bytes.
[[nodiscard]] Result<std::string> RandomHex(std::size_t n);

// Equal contents; the time taken depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string HexEncode(std::string_view bytes);  // lower case
inline constexpr std::string_view kHexInvalid = "hex_invalid";
[[nodiscard]] Result<std::string> HexDecode(std::string_view hex);  // either case

enum class Base64 {
  kStd,     // + /, padded
  kRawStd,  // + /, no padding
  kURL,     // - _, padded
  kRawURL,  // - _, no padding
};
inline constexpr std::string_view kBase64Invalid = "base64_invalid";
std::string Base64Encode(std::string_view bytes, Base64 form = Base64::kStd);
// Strict on the alphabet and on padding (exactly as the form says); unused low bits of
// the last character are ignored.
// Line breaks (\r, \n) are skipped.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

}  // namespace base
