#include "application/shared_compute_crypto.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/json/record.h"

namespace application {
namespace {

constexpr size_t kFrameHeader = 4 + base::kGcmNonceSize;
// The frame length field is 32 bits wide.
constexpr uint64_t kMaxCiphertext = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxChunkPlaintext = kMaxCiphertext - base::kGcmTagSize;

std::string B64(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64::kRawURL); }

// Runs f; an allocation failure inside it becomes an error value.
template <class F>
auto NoBadAlloc(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return base::Fail(kSharedComputeOutOfMemory);
  }
}

uint64_t ChunkSize(int64_t requested) {
  return static_cast<uint64_t>(requested <= 0 ? kSharedComputeDefaultChunkSize : requested);
}

}  // namespace

base::Result<SharedComputeX25519KeyPair> GenerateSharedComputeX25519KeyPair() {
  return NoBadAlloc([&]() -> base::Result<SharedComputeX25519KeyPair> {
    auto priv = base::RandomBytes(base::kX25519KeySize);
    if (!priv) return std::unexpected(priv.error());
    auto pub = base::X25519PublicKey(*priv);
    if (!pub) return std::unexpected(pub.error());
    return SharedComputeX25519KeyPair{std::move(*priv), std::move(*pub)};
  });
}

base::Result<std::string> SharedComputeDispatchSigningPayload(const SharedComputeDispatch& dispatch) {
  return NoBadAlloc([&]() -> base::Result<std::string> {
    SharedComputeDispatch unsigned_copy = dispatch;
    unsigned_copy.cloud_signature.clear();
    return base::json::Encode(unsigned_copy);
  });
}

base::Status VerifySharedComputeDispatchSignature(const SharedComputeDispatch& dispatch,
                                                  std::string_view public_key) {
  return NoBadAlloc([&]() -> base::Status {
    if (public_key.size() != base::kEd25519KeySize)
      return base::Fail(kSharedComputeDispatchSigningKeyInvalid);
    auto signature = base::Base64Decode(dispatch.cloud_signature, base::Base64::kRawURL);
    if (!signature || signature->size() != base::kEd25519SignatureSize) {
      return base::Fail(kSharedComputeDispatchSignatureInvalid);
    }
    auto payload = SharedComputeDispatchSigningPayload(dispatch);
    if (!payload) return std::unexpected(payload.error());
    if (!base::Ed25519Verify(public_key, *payload, *signature)) {
      return base::Fail(kSharedComputeDispatchSignatureInvalid);
    }
    return base::Ok();
  });
}

base::Result<base::Aes256Gcm> sharedComputeAEAD(std::string_view key) {
  if (key.size() != base::kAes256KeySize) return base::Fail(kSharedComputeDataKeyInvalid);
  auto gcm = base::Aes256Gcm::New(key);
  if (!gcm) return std::unexpected(gcm.error());
  return gcm;
}

std::string sharedComputeChunkAAD(uint64_t index) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, index >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(index & 0xff);
  return out;
}

base::Result<std::string> sharedComputeKeyAAD(const SharedComputeKeyEnvelope& envelope) {
  return NoBadAlloc([&]() -> base::Result<std::string> {
    auto expires = envelope.expires_at.UTC().FormatRFC3339Nano();
    if (!expires) return std::unexpected(expires.error());
    std::string out;
    out.reserve(envelope.recipient_instance.size() + envelope.key_id.size() + expires->size() + 2);
    out.append(envelope.recipient_instance).push_back('\0');
    out.append(envelope.key_id).push_back('\0');
    out.append(*expires);
    return out;
  });
}

std::string sharedComputeKEK(std::string_view shared_secret, std::string_view key_aad) {
  base::Sha256Hasher h;
  h.Update(kSharedComputeKEKLabel);
  h.Update(shared_secret);
  h.Update(key_aad);
  return h.Finish();
}

namespace {

base::Result<std::vector<SharedComputeArtifactChunk>> Encrypt(ByteSource& source, ByteSink& destination,
                                                              std::string_view data_key, int64_t chunk_size) {
  auto gcm = sharedComputeAEAD(data_key);
  if (!gcm) return std::unexpected(gcm.error());
  if (chunk_size > kSharedComputeMaxChunkSize) return base::Fail(kSharedComputeChunkSizeUnsupported);
  std::string plain(static_cast<size_t>(ChunkSize(chunk_size)), '\0');
  std::string sealed;
  std::vector<SharedComputeArtifactChunk> chunks;
  for (uint64_t index = 0;; ++index) {
    auto n = ReadUpTo(source, plain.data(), plain.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > kMaxChunkPlaintext) return base::Fail(kSharedComputeChunkTooLarge);
    auto nonce = base::RandomBytes(base::kGcmNonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    const std::string_view chunk(plain.data(), *n);
    if (auto st = gcm->Seal(*nonce, chunk, sharedComputeChunkAAD(index), sealed); !st)
      return std::unexpected(st.error());
    const auto len = static_cast<uint32_t>(sealed.size());
    const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
    if (auto st = destination.Write({header, 4}); !st) return std::unexpected(st.error());
    if (auto st = destination.Write(*nonce); !st) return std::unexpected(st.error());
    if (auto st = destination.Write(sealed); !st) return std::unexpected(st.error());
    chunks.push_back({static_cast<int64_t>(index), B64(*nonce), base::Sha256Hex(sealed),
                      static_cast<int64_t>(sealed.size())});
    // A short read means the source has ended: no empty last chunk.
    if (*n < plain.size()) break;
  }
  if (chunks.empty()) return base::Fail(kSharedComputeArtifactEmpty);
  return chunks;
}

// Ciphertext is read, hashed and opened a piece at a time, while the piece is in cache.
constexpr size_t kPiece = size_t{256} << 10;

// What one frame body gave: its digest, and whether the cipher took every piece.
struct OpenedBody {
  std::string sha256_hex;
  bool opened = false;
};

// Reads the len bytes of a frame body (ciphertext and tag) piece by piece, hashing each
// and opening its ciphertext into plain, which grows only as bytes arrive: a frame header
// that promises more than the stream holds costs what the stream held, not len. plain
// keeps its size from frame to frame; its first len - 16 bytes are the frame's, unverified
// until the tag is checked.
base::Result<OpenedBody> ReadAndOpenBody(ByteSource& source, base::Aes256Gcm& gcm, std::string_view nonce,
                                         std::string_view aad, size_t len, std::string& piece,
                                         std::string& plain) {
  const size_t body = len - base::kGcmTagSize;
  // A read that ends the stream after part of the frame arrived is an unexpected end.
  size_t have = 0;
  auto read = [&](char* into, size_t n) -> base::Status {
    auto st = ReadFull(source, into, n);
    if (!st && have > 0 && st.error().text() == kEndOfInput) return base::Fail(kUnexpectedEndOfInput);
    if (st) have += n;
    return st;
  };
  base::Sha256Hasher digest;
  // A cipher failure is reported after the reads and the digest check, as a whole frame
  // read first would have it.
  bool opened = static_cast<bool>(gcm.OpenBegin(nonce, aad));
  if (piece.size() < std::min(kPiece, body)) piece.resize(std::min(kPiece, body));
  while (have < body) {
    const size_t n = std::min(kPiece, body - have);
    if (plain.size() < have + n) plain.resize(have + n);
    const size_t at = have;
    if (auto st = read(piece.data(), n); !st) return std::unexpected(st.error());
    const std::string_view ciphertext(piece.data(), n);
    digest.Update(ciphertext);
    opened = opened && gcm.OpenUpdate(ciphertext, plain.data() + at);
  }
  char tag[base::kGcmTagSize];
  if (auto st = read(tag, sizeof tag); !st) return std::unexpected(st.error());
  digest.Update({tag, sizeof tag});
  opened = opened && gcm.OpenFinish({tag, sizeof tag});
  return OpenedBody{digest.FinishHex(), opened};
}

base::Status Decrypt(ByteSource& source, ByteSink& destination, std::string_view data_key,
                     const std::vector<SharedComputeArtifactChunk>& manifest, int64_t chunk_size) {
  auto gcm = sharedComputeAEAD(data_key);
  if (!gcm) return std::unexpected(gcm.error());
  if (manifest.empty()) return base::Fail(kSharedComputeArtifactChunksRequired);
  if (chunk_size > kSharedComputeMaxChunkSize) return base::Fail(kSharedComputeChunkSizeUnsupported);
  // The largest frame the artifact's chunk size allows, at most the stated bound; neither
  // the manifest nor a frame header can raise it.
  const uint64_t max_frame = ChunkSize(chunk_size) + base::kGcmTagSize;
  // The plaintext the manifest declares; what is written is checked against it chunk by
  // chunk.
  uint64_t declared = 0;
  for (const auto& e : manifest) {
    if (e.size_bytes > static_cast<int64_t>(base::kGcmTagSize)) {
      declared += std::min(static_cast<uint64_t>(e.size_bytes), max_frame) - base::kGcmTagSize;
    }
  }
  uint64_t written = 0;
  std::string piece, plain;
  char header[kFrameHeader];
  for (size_t i = 0; i < manifest.size(); ++i) {
    const auto& entry = manifest[i];
    if (entry.index < 0 || static_cast<uint64_t>(entry.index) != i) {
      return base::Fail(kSharedComputeArtifactChunkOrderInvalid);
    }
    if (auto st = ReadFull(source, header, 4); !st) return st;
    const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24 |
                         static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
    if (len < base::kGcmTagSize || static_cast<int64_t>(len) != entry.size_bytes || len > max_frame ||
        written + (len - base::kGcmTagSize) > declared) {
      return base::Fail(kSharedComputeArtifactChunkSizeMismatch);
    }
    if (auto st = ReadFull(source, header + 4, base::kGcmNonceSize); !st) return st;
    const std::string_view nonce(header + 4, base::kGcmNonceSize);
    if (B64(nonce) != entry.nonce) return base::Fail(kSharedComputeArtifactChunkNonceMismatch);
    auto opened = ReadAndOpenBody(source, *gcm, nonce, sharedComputeChunkAAD(i), len, piece, plain);
    if (!opened) return std::unexpected(opened.error());
    if (opened->sha256_hex != entry.ciphertext_sha256) {
      return base::Fail(kSharedComputeArtifactChunkDigestMismatch);
    }
    if (!opened->opened) return base::Fail(kSharedComputeArtifactAuthenticationFailed);
    const size_t body = len - base::kGcmTagSize;
    if (auto st = destination.Write({plain.data(), body}); !st) return st;
    written += body;
  }
  char extra;
  auto more = source.Read(&extra, 1);
  if (!more || *more != 0) return base::Fail(kSharedComputeArtifactTrailingData);
  return base::Ok();
}

}  // namespace

// Allocation failures end the call as an error: nothing of the module throws past it.
base::Result<std::vector<SharedComputeArtifactChunk>> EncryptSharedComputeArtifact(ByteSource& source,
                                                                                   ByteSink& destination,
                                                                                   std::string_view data_key,
                                                                                   int64_t chunk_size) {
  return NoBadAlloc([&] { return Encrypt(source, destination, data_key, chunk_size); });
}

base::Status DecryptSharedComputeArtifact(ByteSource& source, ByteSink& destination,
                                          std::string_view data_key,
                                          const std::vector<SharedComputeArtifactChunk>& manifest,
                                          int64_t chunk_size) {
  return NoBadAlloc([&] { return Decrypt(source, destination, data_key, manifest, chunk_size); });
}

base::Result<std::string> UnwrapSharedComputeDataKey(const SharedComputeKeyEnvelope& envelope,
                                                     std::string_view private_key,
                                                     const base::Timestamp& now) {
  return NoBadAlloc([&]() -> base::Result<std::string> {
    if (envelope.algorithm != kSharedComputeKeyAlgorithm || !envelope.expires_at.After(now)) {
      return base::Fail(kSharedComputeKeyEnvelopeExpiredOrUnsupported);
    }
    if (private_key.size() != base::kX25519KeySize) return base::Fail(base::kX25519KeyInvalid);
    auto wrapped = base::Base64Decode(envelope.wrapped_key, base::Base64::kRawURL);
    if (!wrapped || wrapped->size() <= base::kX25519KeySize + base::kGcmNonceSize) {
      return base::Fail(kSharedComputeKeyEnvelopeInvalid);
    }
    const std::string_view bytes(*wrapped);
    auto secret = base::X25519(private_key, bytes.substr(0, base::kX25519KeySize));
    if (!secret) return std::unexpected(secret.error());
    auto aad = sharedComputeKeyAAD(envelope);
    if (!aad) return std::unexpected(aad.error());
    auto gcm = base::Aes256Gcm::New(sharedComputeKEK(*secret, *aad));
    if (!gcm) return std::unexpected(gcm.error());
    std::string key;
    if (!gcm->Open(bytes.substr(base::kX25519KeySize, base::kGcmNonceSize),
                   bytes.substr(base::kX25519KeySize + base::kGcmNonceSize), *aad, key) ||
        key.size() != base::kAes256KeySize) {
      return base::Fail(kSharedComputeKeyUnwrapFailed);
    }
    return key;
  });
}

}  // namespace application
