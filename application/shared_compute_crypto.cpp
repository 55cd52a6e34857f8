#include "application/shared_compute_crypto.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

// Ciphertext is read, hashed and opened a piece at a time, while the piece is in cache.
constexpr size_t kPiece = size_t{256} << 10;

// SHA-256 over pieces on a thread of its own, so that a frame's digest (two thirds of the
// time of opening it) runs beside its reading and opening instead of after them. The
// thread starts with the first piece; where no thread can be had, pieces are hashed in
// the caller. Queued bytes must stay unchanged until FinishHex or destruction.
class PieceDigest {
 public:
  PieceDigest() = default;
  PieceDigest(const PieceDigest&) = delete;
  PieceDigest& operator=(const PieceDigest&) = delete;
  ~PieceDigest() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    work_cv_.notify_one();
    if (thread_.joinable()) thread_.join();  // after the piece in hand; the rest is dropped
  }

  void Add(std::string_view bytes) {
    if (!started_) Start();
    if (!thread_.joinable()) {
      hasher_.Update(bytes);
      return;
    }
    {
      std::lock_guard lock(mu_);
      work_.push_back(bytes);
    }
    work_cv_.notify_one();
  }

  // The digest of everything added since the last call.
  std::string FinishHex() {
    if (thread_.joinable()) {
      std::unique_lock lock(mu_);
      idle_cv_.wait(lock, [&] { return work_.empty() && !busy_; });
    }
    return hasher_.FinishHex();  // the thread touches hasher_ only while busy_
  }

 private:
  void Start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: hashed in the caller.
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return quit_ || !work_.empty(); });
      if (quit_) return;
      const std::string_view bytes = work_.front();
      work_.pop_front();
      busy_ = true;
      lock.unlock();
      hasher_.Update(bytes);
      lock.lock();
      busy_ = false;
      if (work_.empty()) idle_cv_.notify_one();
    }
  }

  base::Sha256Hasher hasher_;
  bool started_ = false;  // the caller's alone
  std::mutex mu_;         // guards work_, busy_, quit_
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::string_view> work_;
  bool busy_ = false, quit_ = false;
  std::thread thread_;
};

base::Result<std::vector<SharedComputeArtifactChunk>> Encrypt(ByteSource& source, ByteSink& destination,
                                                              std::string_view data_key, int64_t chunk_size) {
  auto gcm = sharedComputeAEAD(data_key);
  if (!gcm) return std::unexpected(gcm.error());
  if (chunk_size > kSharedComputeMaxChunkSize) return base::Fail(kSharedComputeChunkSizeUnsupported);
  std::string plain(static_cast<size_t>(ChunkSize(chunk_size)), '\0');
  // Two frames: one is hashed on the digest thread while the next is read and sealed.
  std::string sealed[2];
  int current = 0;
  std::vector<SharedComputeArtifactChunk> chunks;
  // After sealed: a frame still being hashed when an error ends the call is let go first.
  PieceDigest parallel;
  bool hashing = false;  // chunks.back()'s digest is still on the digest thread
  for (uint64_t index = 0;; ++index) {
    auto n = ReadUpTo(source, plain.data(), plain.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > kMaxChunkPlaintext) return base::Fail(kSharedComputeChunkTooLarge);
    auto nonce = base::RandomBytes(base::kGcmNonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    const std::string_view chunk(plain.data(), *n);
    std::string& frame = sealed[current];
    if (auto st = gcm->Seal(*nonce, chunk, sharedComputeChunkAAD(index), frame); !st)
      return std::unexpected(st.error());
    const auto len = static_cast<uint32_t>(frame.size());
    const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
    if (auto st = destination.Write({header, 4}); !st) return std::unexpected(st.error());
    if (auto st = destination.Write(*nonce); !st) return std::unexpected(st.error());
    if (auto st = destination.Write(frame); !st) return std::unexpected(st.error());
    // The other frame's buffer is sealed into next: its digest must be done by then.
    if (hashing) chunks.back().ciphertext_sha256 = parallel.FinishHex();
    chunks.push_back({static_cast<int64_t>(index), B64(*nonce), "", static_cast<int64_t>(frame.size())});
    hashing = frame.size() > kPiece;
    if (hashing) {
      parallel.Add(frame);
    } else {
      chunks.back().ciphertext_sha256 = base::Sha256Hex(frame);
    }
    current ^= 1;
    // A short read means the source has ended: no empty last chunk.
    if (*n < plain.size()) break;
  }
  if (hashing) chunks.back().ciphertext_sha256 = parallel.FinishHex();
  if (chunks.empty()) return base::Fail(kSharedComputeArtifactEmpty);
  return chunks;
}

// What one frame body gave: its digest, and whether the cipher took every piece.
struct OpenedBody {
  std::string sha256_hex;
  bool opened = false;
};

// The ciphertext of a frame hashed on the digest thread, kept in pieces that never move
// while that thread reads them, and made only as bytes arrive: a frame header that promises more than the
// stream holds costs what the stream held, not its length. Pieces are reused from frame
// to frame.
struct FrameBuffers {
  std::vector<std::unique_ptr<char[]>> pieces;
  std::string plain;  // grows as bytes arrive; its first body bytes are the frame's
};

// Reads the len bytes of a frame body (ciphertext and tag) piece by piece, hashing each
// and opening its ciphertext into plain, whose first len - 16 bytes are the frame's,
// unverified until the tag is checked. A frame of one piece is hashed in the caller.
base::Result<OpenedBody> ReadAndOpenBody(ByteSource& source, base::Aes256Gcm& gcm, std::string_view nonce,
                                         std::string_view aad, size_t len, FrameBuffers& buf,
                                         PieceDigest& parallel) {
  const size_t body = len - base::kGcmTagSize;
  // A read that ends the stream after part of the frame arrived is an unexpected end.
  size_t have = 0;
  auto read = [&](char* into, size_t n) -> base::Status {
    auto st = ReadFull(source, into, n);
    if (!st && have > 0 && st.error().text() == kEndOfInput) return base::Fail(kUnexpectedEndOfInput);
    if (st) have += n;
    return st;
  };
  base::Sha256Hasher here;
  const bool in_parallel = body > kPiece;
  auto digest = [&](std::string_view bytes) { in_parallel ? parallel.Add(bytes) : here.Update(bytes); };
  // A cipher failure is reported after the reads and the digest check, as a whole frame
  // read first would have it.
  bool opened = static_cast<bool>(gcm.OpenBegin(nonce, aad));
  for (size_t k = 0; have < body; ++k) {
    const size_t n = std::min(kPiece, body - have);
    if (buf.plain.size() < have + n) buf.plain.resize(have + n);
    const size_t at = have;
    // A frame hashed in the caller is read into plain and opened in place.
    if (in_parallel && buf.pieces.size() <= k)
      buf.pieces.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
    char* piece = in_parallel ? buf.pieces[k].get() : buf.plain.data() + at;
    if (auto st = read(piece, n); !st) return std::unexpected(st.error());
    digest({piece, n});
    opened = opened && gcm.OpenUpdate({piece, n}, buf.plain.data() + at);
  }
  char tag[base::kGcmTagSize];
  if (auto st = read(tag, sizeof tag); !st) return std::unexpected(st.error());
  digest({tag, sizeof tag});
  opened = opened && gcm.OpenFinish({tag, sizeof tag});
  return OpenedBody{in_parallel ? parallel.FinishHex() : here.FinishHex(), opened};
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
  FrameBuffers buf;
  // After buf: a piece still being hashed when an error ends the call is let go first.
  PieceDigest parallel;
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
    auto opened = ReadAndOpenBody(source, *gcm, nonce, sharedComputeChunkAAD(i), len, buf, parallel);
    if (!opened) return std::unexpected(opened.error());
    if (opened->sha256_hex != entry.ciphertext_sha256) {
      return base::Fail(kSharedComputeArtifactChunkDigestMismatch);
    }
    if (!opened->opened) return base::Fail(kSharedComputeArtifactAuthenticationFailed);
    const size_t body = len - base::kGcmTagSize;
    if (auto st = destination.Write({buf.plain.data(), body}); !st) return st;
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
