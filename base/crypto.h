// Hashes, MACs, randomness and encodings on OpenSSL: SHA-256 (one-shot and incremental),
// HMAC-SHA256, random bytes, constant-time comparison, hex and Base64 (standard/URL-safe,
// padded or raw), X25519 key agreement, Ed25519 signatures (pure mode), ECDSA P-256 verification and
// AES-256-GCM.
// Bytes travel as std::string.
//   std::string h = "sha256:" + base::Sha256Hex(canonical_json);
//   auto raw = base::Base64Decode(text, base::Base64::kRawURL);
//   auto gcm = base::Aes256Gcm::New(key);  gcm->Seal(nonce, plain, aad, out);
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
// HexEncode(bytes) appended to out, with no string of its own.
void AppendHex(std::string& out, std::string_view bytes);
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

// --- X25519 (RFC 7748) ---
inline constexpr size_t kX25519KeySize = 32;
// A key that is not 32 bytes, or a peer key the agreement refuses.
inline constexpr std::string_view kX25519KeyInvalid = "x25519_key_invalid";
// The shared secret is all zero (the peer key is of low order).
inline constexpr std::string_view kX25519SharedSecretZero = "x25519_shared_secret_zero";
// The public key (the image of the base point) of a 32-byte private key.
[[nodiscard]] Result<std::string> X25519PublicKey(std::string_view private_key);
// The 32-byte shared secret of a private key and a peer's public key.
[[nodiscard]] Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key);

// --- Ed25519 (RFC 8032, pure: no context, no pre-hashing) ---
inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr std::string_view kEd25519KeyInvalid = "ed25519_key_invalid";
// The 32-byte public key of a 32-byte private seed.
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view seed);
// The 64-byte signature of message under a 32-byte private seed.
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// True only for a 32-byte public key, a 64-byte signature and a valid signature.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// --- ECDSA P-256 over SHA-256 ---
// True only for a P-256 public key in DER SubjectPublicKeyInfo form and a valid
// signature of message, DER-encoded or as the 64 bytes r || s.
bool EcdsaP256Sha256Verify(std::string_view public_key_der, std::string_view message,
                           std::string_view signature);

// --- AES-256-GCM with 12-byte nonces and 16-byte tags ---
inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr std::string_view kAeadKeyInvalid = "aead_key_invalid";
inline constexpr std::string_view kAeadNonceInvalid = "aead_nonce_invalid";
// Opening failed: wrong key, nonce, additional data, or changed bytes.
inline constexpr std::string_view kAeadOpenFailed = "aead_open_failed";
inline constexpr std::string_view kAeadFailed = "aead_failed";

// One key's cipher context, reused across calls so that a stream of chunks costs no
// set-up per chunk. Not for concurrent use; make one per thread.
class Aes256Gcm {
 public:
  // key must be 32 bytes, else kAeadKeyInvalid.
  [[nodiscard]] static Result<Aes256Gcm> New(std::string_view key);
  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;

  // out becomes the ciphertext of plaintext with the tag appended (plaintext + 16 bytes).
  // out may not alias plaintext.
  [[nodiscard]] Status Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                            std::string& out);
  // out becomes the plaintext of sealed (ciphertext with its tag), or kAeadOpenFailed;
  // on failure out is cleared so no unverified byte stays readable.
  [[nodiscard]] Status Open(std::string_view nonce, std::string_view sealed, std::string_view aad,
                            std::string& out);
  // Open in pieces, so each piece can be worked on while it is in cache: OpenBegin, then
  // OpenUpdate over the ciphertext (without its tag) in order, each writing as many bytes
  // to out (which may be the ciphertext itself), then OpenFinish with the tag. Nothing
  // written may be used unless OpenFinish succeeds; a wrong tag is kAeadOpenFailed.
  [[nodiscard]] Status OpenBegin(std::string_view nonce, std::string_view aad);
  [[nodiscard]] Status OpenUpdate(std::string_view ciphertext, char* out);
  [[nodiscard]] Status OpenFinish(std::string_view tag);

 private:
  struct Impl;
  explicit Aes256Gcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
