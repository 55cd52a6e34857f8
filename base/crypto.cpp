/*
 * Hashes, signs, agrees on keys, draws random bytes and encrypts through OpenSSL, and does hex and
 * Base64 by hand. Keys, digests and ciphertexts travel as raw bytes in strings. Inputs of fixed
 * size have their length checked before OpenSSL sees them, and an OpenSSL failure becomes one of a
 * few fixed errors or false. The fetched algorithm objects are shared by the whole process, while
 * hasher and cipher objects own contexts that their calls change. A piecewise decryption runs
 * OpenBegin, OpenUpdate, OpenFinish in that order, and its output counts only once the last one
 * succeeds.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The two alphabets differ only in the characters for 62 and 63: "+/" or "-_". Padding is decided
// separately, by Padded.
const char* Alphabet(Base64 form) {
  return form == Base64::kStd || form == Base64::kRawStd
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a short
// record.
const EVP_MD* Md() {
  // Static initialisation runs once even when several threads get here first. The fetched object
  // is never freed, since callers go on using the pointer.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

bool Padded(Base64 form) { return form == Base64::kStd || form == Base64::kURL; }

// at is a zero-based index into the text, or the text's length when the input ends too soon.
std::unexpected<Error> Base64Error(size_t at) {
  return Fail(std::string(kBase64Invalid), Error("illegal base64 data at input byte " + std::to_string(at)));
}

}  // namespace

std::string Sha256(std::string_view data) {
  // One context per thread, set up again for each text: making and freeing one per call
  // costs about as much as hashing a short text.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 &EVP_MD_CTX_free);
  std::string out(32, '\0');
  unsigned int n = 0;
  auto* digest = reinterpret_cast<unsigned char*>(out.data());
  // Init clears whatever the last call left in the context, so a run that failed halfway does not
  // affect the next one.
  if (ctx && EVP_DigestInit_ex(ctx.get(), Md(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), digest, &n) == 1) {
    return out;
  }
  // Reached when the thread's context could not be made or a step failed: hash again from the
  // start with a one-shot call.
  EVP_Digest(data.data(), data.size(), digest, &n, Md(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// The context is set up on construction and again after each Finish, so Update can be called at
// any time in between.
struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, Md(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
// Defined here, after Impl, because unique_ptr needs the complete type to destroy it.
Sha256Hasher::~Sha256Hasher() = default;
// A move leaves the source with a null impl_, so it may then only be destroyed or assigned to.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256Hasher::Finish() {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  // Finalising ends the context's run, so start a new one: Update("a"), Finish, Update("b"),
  // Finish gives the hashes of "a" and "b", not of "ab".
  EVP_DigestInit_ex(impl_->ctx, Md(), nullptr);
  return out;
}

std::string Sha256Hasher::FinishHex() { return HexEncode(Finish()); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  // HMAC() takes an int key length; longer keys are hashed first by the definition of
  // HMAC, so hashing here gives the same MAC.
  std::string hashed;
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    hashed = Sha256(key);
    // key now views hashed, which is why hashed is declared outside this block: it must live until
    // HMAC has run.
    key = hashed;
  }
  HMAC(Md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

// Returns n bytes or an error, never a partly filled string. For n = 0 the loop is skipped and the
// result is empty.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so large requests go in steps of 1 MiB: 2.5 MiB takes three
    // calls.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail(std::string(kRandomUnavailable));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

// n counts random bytes, so the text is 2n characters long.
Result<std::string> RandomHex(std::size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

// Different lengths return at once, so timing can reveal the length; for equal lengths it does not
// depend on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so it is not passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

// Grows out once and writes behind what it already holds. bytes must not view out, because the
// resize may move its buffer.
void AppendHex(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (const char c : bytes) {
    // char may be signed: without the cast, a byte from 0x80 up would shift as a negative number
    // and index before the table.
    const auto b = static_cast<unsigned char>(c);
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 15];
  }
}

// Accepts both letter cases and gives an empty result for empty input. One bad digit fails the
// whole text.
Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(std::string(kHexInvalid));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(std::string(kHexInvalid));
    // "4a" gives hi = 4 and lo = 10, so 4 << 4 | 10 = 74, the letter 'J'.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const char* a = Alphabet(form);
  // Sized for the whole groups only; the tail is appended into the reserved room. 5 bytes: size 4,
  // capacity at least 8.
  std::string out(bytes.size() / 3 * 4, '\0');
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0, o = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four sextets: "Man" is 0x4d616e, which gives 19, 22, 5,
    // 46 and so "TWFu".
    const uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out[o++] = a[v >> 18 & 63];
    out[o++] = a[v >> 12 & 63];
    out[o++] = a[v >> 6 & 63];
    out[o++] = a[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. A lone "M" gives sextets 19 and 16, so "TQ", plus "==" in
    // the padded forms.
    const uint32_t v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    if (rest == 2) out.push_back(a[v >> 6 & 63]);
    if (Padded(form)) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Collects six bits per character in acc and writes three bytes after every fourth. Line breaks
// are skipped wherever they stand; other characters outside the chosen alphabet fail with their
// index.
Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  // Reverse tables, built once on first use: index 0 for the standard alphabet, 1 for the URL one.
  // -1 marks a byte that is not in the alphabet.
  static const auto kTables = [] {
    std::array<std::array<int8_t, 256>, 2> t;
    for (int k = 0; k < 2; ++k) {
      t[k].fill(-1);
      const char* a = Alphabet(k == 0 ? Base64::kStd : Base64::kURL);
      for (int i = 0; i < 64; ++i) t[k][static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  const auto& rev = kTables[form == Base64::kStd || form == Base64::kRawStd ? 0 : 1];

  // An upper bound: 3 bytes for each 4 characters, and 3 more to cover an unfinished group. The
  // string is cut to the real length at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t o = 0;
  uint32_t acc = 0;
  int n = 0;          // sextets in acc
  size_t pad_at = 0;  // input index of the first '='
  int pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // '=' may only follow two or three sextets of an open group, and the raw forms take none at
      // all.
      if (!Padded(form) || n < 2) return Base64Error(i);
      if (pads == 0) pad_at = i;
      ++pads;
      continue;
    }
    // Once padding has begun, only more '=' or line breaks may follow.
    if (pads > 0) return Base64Error(i);
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return Base64Error(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      // The casts keep the low 8 bits, so each shift picks one byte of the 24.
      out[o++] = static_cast<char>(acc >> 16);
      out[o++] = static_cast<char>(acc >> 8);
      out[o++] = static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  // A single sextet holds 6 bits, too few for a byte, so the text was cut short.
  if (n == 1) return Base64Error(text.size());
  if (Padded(form)) {
    // A padded text is whole quanta: 2 sextets + "==" or 3 + "=".
    if ((n == 0 && pads != 0) || (n == 2 && pads != 2) || (n == 3 && pads != 1)) {
      // Wrong padding is reported at the first '=', missing padding at the end: "TQ=" gives index
      // 2 and "TWE" gives 3.
      return Base64Error(pads ? pad_at : text.size());
    }
  }
  // Two sextets hold 12 bits, one byte and 4 spare bits: "TQ" is 19 << 6 | 16 = 1232, and 1232 >>
  // 4 = 77, "M". Three hold 18 bits, two bytes and 2 spare. The spare bits are dropped unchecked.
  if (n == 2) out[o++] = static_cast<char>(acc >> 4);
  if (n == 3) {
    out[o++] = static_cast<char>(acc >> 10);
    out[o++] = static_cast<char>(acc >> 2);
  }
  out.resize(o);
  return out;
}

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Null when OpenSSL refuses the key, so callers must test the result before use.
Pkey RawPrivate(int type, std::string_view key) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, U(key), key.size()));
}
Pkey RawPublic(int type, std::string_view key) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, U(key), key.size()));
}

// Serves X25519 and Ed25519 alike, since both have 32-byte public keys. Its error is the X25519
// one, so Ed25519PublicKey puts its own in its place.
Result<std::string> RawPublicOf(EVP_PKEY* key) {
  std::string out(32, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    return Fail(kX25519KeyInvalid);
  }
  return out;
}

// Fetched once, as for SHA-256.
const EVP_CIPHER* Gcm() {
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return x != nullptr ? x : EVP_aes_256_gcm();
  }();
  return c;
}

// EVP update calls take int lengths; chunks may come close to 4 GiB.
constexpr size_t kMaxUpdate = size_t{1} << 30;

}  // namespace

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(kX25519KeyInvalid);
  Pkey key = RawPrivate(EVP_PKEY_X25519, private_key);
  if (!key) return Fail(kX25519KeyInvalid);
  return RawPublicOf(key.get());
}

// Both sides get the same secret from their own private key and the other's public key. The result
// is the raw curve output, not hashed.
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public_key) {
  if (private_key.size() != kX25519KeySize || peer_public_key.size() != kX25519KeySize) {
    return Fail(kX25519KeyInvalid);
  }
  Pkey mine = RawPrivate(EVP_PKEY_X25519, private_key);
  Pkey peer = RawPublic(EVP_PKEY_X25519, peer_public_key);
  if (!mine || !peer) return Fail(kX25519KeyInvalid);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(kX25519KeyInvalid);
  }
  std::string secret(32, '\0');
  size_t n = secret.size();
  // With both keys loaded, OpenSSL refuses the derivation only for an all-zero result.
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &n) != 1) {
    return Fail(kX25519SharedSecretZero);
  }
  // The secret is compared in constant time, so the check does not leak it through timing.
  if (n != 32 || ConstantTimeEqual(secret, std::string(32, '\0'))) return Fail(kX25519SharedSecretZero);
  return secret;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return Fail(kEd25519KeyInvalid);
  Pkey key = RawPrivate(EVP_PKEY_ED25519, seed);
  if (!key) return Fail(kEd25519KeyInvalid);
  auto pub = RawPublicOf(key.get());
  if (!pub) return Fail(kEd25519KeyInvalid);
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519KeySize) return Fail(kEd25519KeyInvalid);
  Pkey key = RawPrivate(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail(kEd25519KeyInvalid);
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t n = sig.size();
  // One call with the whole message: Ed25519 goes over the message twice, so it cannot be fed in
  // pieces.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(message),
                     message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return Fail(kEd25519KeyInvalid);
  }
  return sig;
}

// False stands for a malformed key or signature, an OpenSSL failure and a mismatch alike.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key = RawPublic(EVP_PKEY_ED25519, public_key);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // OpenSSL returns 0 for a mismatch and may return a negative number for other errors, so only
  // exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
}

// Takes the key as a DER SubjectPublicKeyInfo and the signature either as DER or as 64 raw bytes,
// which are turned into DER first.
bool EcdsaP256Sha256Verify(std::string_view public_key_der, std::string_view message,
                           std::string_view signature) {
  const unsigned char* p = U(public_key_der);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())));
  // d2i_PUBKEY moves p past what it parsed, so p must end at the end of the input: trailing bytes
  // are refused.
  if (!key || p != U(public_key_der) + public_key_der.size() || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  char group[64] = {0};
  size_t group_len = 0;
  // A key on another curve loads just as well, so the curve is checked by name; "prime256v1" is
  // OpenSSL's name for P-256.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1")
    return false;
  std::string der(signature);
  if (signature.size() == 64) {  // r || s, as the platform's verifier takes it
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // Bytes 0 to 31 are r and 32 to 63 are s, both big-endian.
    BIGNUM* r = BN_bin2bn(U(signature), 32, nullptr);
    BIGNUM* s = BN_bin2bn(U(signature) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours and
    // are freed one by one; the free calls accept null.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return false;
    }
    unsigned char* out = nullptr;
    // With out null, OpenSSL allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    const int n = i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    if (n <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), U(der), der.size(), U(message), message.size()) == 1;
}

// Sealing and opening do not disturb each other, but two calls in the same direction share a
// context and must not overlap.
struct Aes256Gcm::Impl {
  // One context per direction, each keyed once; a call only sets the nonce.
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // Freeing null does nothing, so this also works when New gives up because one of the two could
  // not be made.
  ~Impl() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

Aes256Gcm::Aes256Gcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aes256Gcm::~Aes256Gcm() = default;
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;

// The key is loaded into both contexts with no nonce, so the key setup is paid for once and not on
// each message.
Result<Aes256Gcm> Aes256Gcm::New(std::string_view key) {
  if (key.size() != kAes256KeySize) return Fail(kAeadKeyInvalid);
  auto impl = std::make_unique<Impl>();
  if (impl->seal == nullptr || impl->open == nullptr ||
      EVP_EncryptInit_ex2(impl->seal, Gcm(), U(key), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(impl->open, Gcm(), U(key), nullptr, nullptr) != 1) {
    return Fail(kAeadFailed);
  }
  return Aes256Gcm(std::move(impl));
}

// Writes the ciphertext followed by the tag. GCM needs a different nonce for each message under
// one key, and choosing it is up to the caller. The inputs must not view out, which is resized
// before they are read.
Status Aes256Gcm::Seal(std::string_view nonce, std::string_view plaintext, std::string_view aad,
                       std::string& out) {
  if (nonce.size() != kGcmNonceSize) return Fail(kAeadNonceInvalid);
  EVP_CIPHER_CTX* ctx = impl_->seal;
  out.resize(plaintext.size() + kGcmTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // Null cipher and key keep those set in New. Setting the nonce starts a new message and drops
  // what is left of the last one.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, U(nonce), nullptr) != 1) return Fail(kAeadFailed);
  for (size_t at = 0; at < aad.size(); at += kMaxUpdate) {
    const int len = static_cast<int>(std::min(kMaxUpdate, aad.size() - at));
    // A null output marks the data as additional: authenticated but not encrypted. All of it has
    // to go in before the first plaintext.
    if (EVP_EncryptUpdate(ctx, nullptr, &n, U(aad) + at, len) != 1) return Fail(kAeadFailed);
  }
  size_t written = 0;
  for (size_t at = 0; at < plaintext.size(); at += kMaxUpdate) {
    const int len = static_cast<int>(std::min(kMaxUpdate, plaintext.size() - at));
    if (EVP_EncryptUpdate(ctx, dst + written, &n, U(plaintext) + at, len) != 1) return Fail(kAeadFailed);
    written += static_cast<size_t>(n);
  }
  // The tag can be read only after this call has completed the message.
  if (EVP_EncryptFinal_ex(ctx, dst + written, &n) != 1) return Fail(kAeadFailed);
  written += static_cast<size_t>(n);
  // GCM output is as long as its input, so the tag starts right at plaintext.size().
  if (written != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), dst + written) != 1) {
    return Fail(kAeadFailed);
  }
  return Ok();
}

// Reverses Seal in one call by running the three piecewise steps; each runs only if the one before
// succeeded. As out is cleared first, the inputs must not view it.
Status Aes256Gcm::Open(std::string_view nonce, std::string_view sealed, std::string_view aad,
                       std::string& out) {
  out.clear();
  if (nonce.size() != kGcmNonceSize) return Fail(kAeadNonceInvalid);
  if (sealed.size() < kGcmTagSize) return Fail(kAeadOpenFailed);
  const size_t body = sealed.size() - kGcmTagSize;
  out.resize(body);
  Status st = OpenBegin(nonce, aad);
  if (st) st = OpenUpdate(sealed.substr(0, body), out.data());
  if (st) st = OpenFinish(sealed.substr(body));
  // OpenUpdate has written plaintext before the tag was checked, so on failure it is wiped from
  // the result.
  if (!st) out.clear();
  return st;
}

// Starts a new message on the opening context, dropping any that was left unfinished. The same aad
// as in Seal must be given, whole, in this call.
Status Aes256Gcm::OpenBegin(std::string_view nonce, std::string_view aad) {
  if (nonce.size() != kGcmNonceSize) return Fail(kAeadNonceInvalid);
  EVP_CIPHER_CTX* ctx = impl_->open;
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, U(nonce), nullptr) != 1) return Fail(kAeadFailed);
  for (size_t at = 0; at < aad.size(); at += kMaxUpdate) {
    const int len = static_cast<int>(std::min(kMaxUpdate, aad.size() - at));
    if (EVP_DecryptUpdate(ctx, nullptr, &n, U(aad) + at, len) != 1) return Fail(kAeadFailed);
  }
  return Ok();
}

// May be called again for each next piece of one message. out needs room for ciphertext.size()
// bytes, and they must not be trusted until OpenFinish succeeds.
Status Aes256Gcm::OpenUpdate(std::string_view ciphertext, char* out) {
  auto* dst = reinterpret_cast<unsigned char*>(out);
  for (size_t at = 0; at < ciphertext.size(); at += kMaxUpdate) {
    const int len = static_cast<int>(std::min(kMaxUpdate, ciphertext.size() - at));
    int n = 0;
    // Each chunk must yield as many bytes as it takes; that is what lets the input offset at serve
    // as the output offset too.
    if (EVP_DecryptUpdate(impl_->open, dst + at, &n, U(ciphertext) + at, len) != 1 || n != len) {
      return Fail(kAeadFailed);
    }
  }
  return Ok();
}

Status Aes256Gcm::OpenFinish(std::string_view tag) {
  if (tag.size() != kGcmTagSize) return Fail(kAeadOpenFailed);
  EVP_CIPHER_CTX* ctx = impl_->open;
  // The tag is copied: the control call takes a non-const pointer.
  std::array<unsigned char, kGcmTagSize> copy;
  std::copy_n(U(tag), kGcmTagSize, copy.begin());
  // The expected tag has to be set before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), copy.data()) != 1) {
    return Fail(kAeadFailed);
  }
  // GCM writes nothing here; the buffer only gives the call somewhere to point.
  unsigned char rest[kGcmTagSize];
  int n = 0;
  // Failure here means that the key, nonce, aad, ciphertext or tag does not match; which one
  // cannot be told.
  if (EVP_DecryptFinal_ex(ctx, rest, &n) != 1) return Fail(kAeadOpenFailed);
  return Ok();
}

}  // namespace base
