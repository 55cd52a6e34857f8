/*
 * Exercises the artifact stream, data key unwrapping and dispatch signatures through their public
 * functions, comparing results with the exact error text of each refusal. Small helpers seal and
 * open strings in memory, so that a test can alter a stream, its manifest or its key between the
 * two steps and see both the code and the plaintext that got out. A Python peer run as a child
 * process seals for this side and opens what this side sealed, so the format is not checked
 * against itself alone. Tests of memory use run in a forked child with capped address space, and
 * special sources and sinks count bytes, hand them out slowly or fail.
 */
#include "application/shared_compute_crypto.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/process.h"

namespace application {
namespace {

namespace j = base::json;
using testing::CodeOf;

// An absolute path, so the run does not depend on PATH; RunPeer checks that it exists to give a
// readable hint before the start fails.
constexpr char kPython[] = "/usr/bin/python3";

std::string Random(size_t n) { return base::RandomBytes(n).value(); }
std::string B64(std::string_view b) { return base::Base64Encode(b, base::Base64::kRawURL); }

// Passes the mode as an argument and the job on standard input, and returns what the peer printed.
// Problems are recorded as non-fatal expectations, since a function returning a string cannot use
// ASSERT; the caller goes on with whatever text came back, so it has to check the amount of output
// itself.
std::string RunPeer(const std::string& mode, const std::string& job) {
  EXPECT_TRUE(std::filesystem::exists(kPython))
      << "python3 with python3-cryptography is needed (scripts/setup)";
  base::ProcessOptions o;
  o.program = kPython;
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/shared_compute_peer.py", mode};
  o.stdin_data = job;
  auto r = base::RunProcess(o, base::Context::Background());
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // An expectation does not stop the function, and r is dereferenced next.
  if (!r) return "";
  EXPECT_TRUE(r->Success()) << r->Describe() << "\n" << r->stderr_data;
  return r->stdout_data;
}

// A source that counts what it hands out, to show what was read before a refusal.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(std::string data) : inner_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    // A failed read has no count to add, so the total covers successful reads alone.
    if (r) read_ += *r;
    return r;
  }
  size_t read() const { return read_; }

 private:
  StringSource inner_;
  size_t read_ = 0;
};

// A stream and the manifest made with it. Tests change one of the two, or both in step, to choose
// which check in decryption has to catch the change.
struct Sealed {
  std::string stream;
  std::vector<SharedComputeArtifactChunk> chunks;
};

// Encrypts in memory. A failure is recorded but does not end the calling test, which then gets an
// empty manifest; callers that index chunks assert the count first. The chunk size is passed on as
// it is, so 0 or a negative value selects the default.
Sealed Seal(std::string_view key, const std::string& plain, int64_t chunk) {
  StringSource in(plain);
  StringSink out;
  auto chunks = EncryptSharedComputeArtifact(in, out, key, chunk);
  EXPECT_TRUE(chunks) << CodeOf(chunks ? base::Ok() : base::Fail(chunks.error()));
  return {out.data(), chunks ? *chunks : std::vector<SharedComputeArtifactChunk>{}};
}

// The outcome of one decryption: code is empty on success, and plain holds what reached the sink
// even when the call failed. That is how tests see the verified prefix left behind by a refusal.
struct Opened {
  std::string code, plain;
};

// Decrypts in memory, starting with a fresh sink so that plain contains the output of this call
// and nothing else.
Opened Open(std::string_view key, const std::string& stream,
            const std::vector<SharedComputeArtifactChunk>& chunks, int64_t chunk) {
  StringSource in(stream);
  StringSink out;
  auto st = DecryptSharedComputeArtifact(in, out, key, chunks, chunk);
  return {CodeOf(st), out.data()};
}

// The wrapping side's steps, for envelopes the peer cannot make (short or hostile keys).
std::string Wrap(const SharedComputeKeyEnvelope& env, std::string_view node_public, std::string_view data_key,
                 std::string_view ephemeral_private) {
  // The result is laid out as UnwrapSharedComputeDataKey slices it: 32 bytes of ephemeral public
  // key, 12 of nonce, then ciphertext and tag. A 32-byte data key therefore gives 32 + 12 + 32 +
  // 16 = 92 bytes.
  const std::string eph_pub = base::X25519PublicKey(ephemeral_private).value();
  const std::string secret = base::X25519(ephemeral_private, node_public).value();
  // Recipient, key id and expiry must be final in env before this call. They enter both the
  // key-encryption key and the additional data of the seal, so a later change to one of them makes
  // the envelope impossible to open.
  const std::string aad = sharedComputeKeyAAD(env).value();
  auto gcm = base::Aes256Gcm::New(sharedComputeKEK(secret, aad)).value();
  const std::string nonce = Random(12);
  std::string sealed;
  EXPECT_TRUE(gcm.Seal(nonce, data_key, aad, sealed));
  return eph_pub + nonce + sealed;
}

// An envelope with everything except wrapped_key, which the tests fill in. The expiry has an
// offset and half a second on purpose: the additional data must turn 18:00:00.5+08:00 into
// 10:00:00.5Z, and an error in either part would show. It must also lie after testing::Now(), or
// unwrapping would stop at the expiry check.
SharedComputeKeyEnvelope Envelope() {
  SharedComputeKeyEnvelope e;
  e.algorithm = std::string(kSharedComputeKeyAlgorithm);
  e.key_id = "core-session-0011223344556677";
  e.recipient_instance = "node-a";
  e.expires_at = *base::ParseRFC3339("2026-12-16T18:00:00.5+08:00");
  return e;
}

TEST(SharedComputeCrypto, KeyPairAndLabel) {
  auto a = GenerateSharedComputeX25519KeyPair(), b = GenerateSharedComputeX25519KeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key.size(), 32u);
  // Deriving the public key again from the private one shows that the two halves belong together,
  // which their sizes alone would not.
  EXPECT_EQ(a->public_key, base::X25519PublicKey(a->private_key).value());
  EXPECT_NE(a->private_key, b->private_key);
  // The length is given because the label ends in a zero byte. A view built from the bare literal
  // would stop before it, at 39 characters, and the comparison would fail.
  EXPECT_EQ(kSharedComputeKEKLabel, std::string_view("tessiva.shared-compute.kek.x25519.v0001\0", 40));
  EXPECT_EQ(base::HexEncode(sharedComputeChunkAAD(0)), "0000000000000000");
  // Two different bytes reveal the byte order: little-endian would give 0201000000000000.
  EXPECT_EQ(base::HexEncode(sharedComputeChunkAAD(0x0102)), "0000000000000102");
}

TEST(SharedComputeCrypto, KeyAdditionalDataIsInUTC) {
  SharedComputeKeyEnvelope e = Envelope();
  // The prefix needs an explicit length because of its zero separators: 6 characters, a zero, 29
  // characters and a zero make 37.
  EXPECT_EQ(sharedComputeKeyAAD(e).value(),
            std::string("node-a\0core-session-0011223344556677\0", 37) + "2026-12-16T10:00:00.5Z");
  const std::string same = sharedComputeKeyAAD(e).value();
  // 05:30 at -04:30 is again 10:00 in UTC, and .500 is shortened to .5. The same instant must give
  // the same bytes, or two sides writing it differently would derive different keys.
  e.expires_at = *base::ParseRFC3339("2026-12-16T05:30:00.500-04:30");
  EXPECT_EQ(sharedComputeKeyAAD(e).value(), same);
  e.expires_at = *base::ParseRFC3339("2026-07-23T18:00:00+08:00");
  // A whole second is written without a fraction. The escape \000 uses all three octal digits so
  // that the 2 of the year is not taken into it; the zero and 20 characters of time make 21.
  EXPECT_TRUE(sharedComputeKeyAAD(e).value().ends_with(std::string("\0002026-07-23T10:00:00Z", 21)));
}

// The peer wraps a data key for this node and encrypts; this side unwraps and opens.
TEST(SharedComputeCrypto, OpensWhatThePeerSeals) {
  constexpr int64_t kChunk = 4096;
  // Sizes on both sides of a chunk border. With 4096-byte chunks they give 0, 1, 1, 1, 2 and 4
  // frames, 3 * 4096 + 5 leaving a last frame of 5 plaintext bytes.
  const std::vector<int64_t> sizes = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5};
  testing::TempDir dir;
  auto node = GenerateSharedComputeX25519KeyPair().value();
  j::Object job{{"node_public", B64(node.public_key)},
                {"recipient", "node-a"},
                {"key_id", "core-session-0011223344556677"},
                {"expires_at", "2026-12-16T18:00:00.5+08:00"},
                {"chunk_size", kChunk},
                {"dir", dir.path().string()}};
  j::Array list;
  for (auto n : sizes) list.push_back(n);
  job.Set("sizes", list);
  std::istringstream lines(RunPeer("seal", testing::Text(job)));
  size_t seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    // One line of the peer's output. The size also names the two files, stream and plaintext, that
    // the peer left in the shared directory.
    struct Item {
      int64_t size = 0;
      SharedComputeKeyEnvelope envelope;
      std::vector<SharedComputeArtifactChunk> chunks;
      static constexpr auto JsonFields() {
        return j::Fields(j::Field("size", &Item::size), j::Field("envelope", &Item::envelope),
                         j::Field("chunks", &Item::chunks));
      }
    };
    auto item = j::Decode<Item>(line, {.members = j::Members::kStrict});
    ASSERT_TRUE(item) << line;
    SCOPED_TRACE(item->size);
    auto key = UnwrapSharedComputeDataKey(item->envelope, node.private_key, testing::Now());
    ASSERT_TRUE(key) << key.error().text();
    const std::string stream =
        testing::ReadFile(dir.path() / ("stream_" + std::to_string(item->size) + ".bin"));
    const std::string plain =
        testing::ReadFile(dir.path() / ("plain_" + std::to_string(item->size) + ".bin"));
    const Opened got = Open(*key, stream, item->chunks, kChunk);
    // Empty plaintext yields no frame and so an empty manifest, which decryption refuses before it
    // reads the stream.
    if (item->size == 0) {
      EXPECT_EQ(got.code, "shared_compute_artifact_chunks_required");
      continue;
    }
    EXPECT_EQ(got.code, "");
    EXPECT_TRUE(got.plain == plain);
    // Division rounded up: 4097 bytes need (4097 + 4095) / 4096 = 2 chunks, while 4096 need one,
    // with no empty frame after it.
    EXPECT_EQ(static_cast<int64_t>(item->chunks.size()), (item->size + kChunk - 1) / kChunk);
    // A stream opened from a file descriptor behaves the same.
    const auto path = dir.path() / ("stream_" + std::to_string(item->size) + ".bin");
    // The source reads through the descriptor that f owns, so f stays open until decryption has
    // returned. Nothing was read through f before, so no bytes are held back in its buffer.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    FdSource in(fileno(f));
    StringSink out;
    EXPECT_EQ(CodeOf(DecryptSharedComputeArtifact(in, out, *key, item->chunks, kChunk)), "");
    std::fclose(f);
    EXPECT_TRUE(out.data() == plain);
  }
  // Without this count, a peer that printed nothing would let the loop pass with no item checked.
  EXPECT_EQ(seen, sizes.size());
}

// This side encrypts; the peer opens each stream against its manifest.
TEST(SharedComputeCrypto, PeerOpensWhatThisSideSeals) {
  constexpr int64_t kChunk = 4096;
  testing::TempDir dir;
  j::Array items;
  // Zero is left out because encrypting nothing is an error and gives no stream to open; that case
  // is checked at the end of the test.
  for (int64_t n : {int64_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    const std::string key = Random(32), plain = Random(static_cast<size_t>(n));
    const Sealed s = Seal(key, plain, kChunk);
    const auto stream = dir.path() / ("out_" + std::to_string(n) + ".bin");
    const auto plain_path = dir.path() / ("plain_" + std::to_string(n) + ".bin");
    testing::WriteFile(stream, s.stream);
    testing::WriteFile(plain_path, plain);
    items.push_back(j::Object{{"key", base::HexEncode(key)},
                              {"chunks", j::ToValue(s.chunks).value()},
                              {"stream", stream.string()},
                              {"plain", plain_path.string()}});
  }
  // One line for each of the five items, compared whole, so a lost item fails as surely as a
  // refused one.
  EXPECT_EQ(RunPeer("open", testing::Text(j::Object{{"items", items}})), "ok\nok\nok\nok\nok\n");

  // The first read returns zero bytes, so the loop in encryption ends before a header is written.
  // The sink must stay empty, not hold a frame without content.
  StringSource empty("");
  StringSink out;
  auto none = EncryptSharedComputeArtifact(empty, out, Random(32), kChunk);
  EXPECT_EQ(CodeOf(none ? base::Ok() : base::Fail(none.error())), "shared_compute_artifact_empty");
  EXPECT_TRUE(out.data().empty());
}

TEST(SharedComputeCrypto, DefaultChunkSizeFrames) {
  const std::string key = Random(32);
  const std::string plain = Random(static_cast<size_t>(kSharedComputeDefaultChunkSize));
  // The plaintext fills the buffer exactly, so encryption cannot tell from a short read that the
  // source has ended. It reads again, gets zero bytes and stops; the count of 1 below shows that
  // this extra read made no empty frame.
  Sealed one = Seal(key, plain, 0);
  ASSERT_EQ(one.chunks.size(), 1u);
  EXPECT_EQ(one.chunks[0].size_bytes, kSharedComputeDefaultChunkSize + 16);
  // The 32 bytes of overhead per frame are 4 of length, 12 of nonce and 16 of tag. The manifest's
  // size_bytes leaves out the first two, hence 16 above.
  EXPECT_EQ(one.stream.size(), plain.size() + 32);
  // Twelve nonce bytes become 16 base64 characters with no padding.
  EXPECT_EQ(one.chunks[0].nonce.size(), 16u);
  // The digest covers ciphertext and tag. The first 16 bytes of the frame, length and nonce, are
  // skipped.
  EXPECT_EQ(one.chunks[0].ciphertext_sha256, base::Sha256Hex(std::string_view(one.stream).substr(16)));
  EXPECT_EQ(Open(key, one.stream, one.chunks, 0).code, "");

  // A negative size selects the default just as 0 does. The one byte beyond a full chunk becomes a
  // second frame of 1 + 16 = 17 bytes.
  Sealed two = Seal(key, plain + "x", -5);
  ASSERT_EQ(two.chunks.size(), 2u);
  EXPECT_EQ(two.chunks[1].index, 1);
  EXPECT_EQ(two.chunks[1].size_bytes, 17);
  // Opening with the default written out must match sealing with -5, since both come to the same
  // frame bound.
  const Opened back = Open(key, two.stream, two.chunks, kSharedComputeDefaultChunkSize);
  EXPECT_EQ(back.code, "");
  EXPECT_TRUE(back.plain == plain + "x");
}

// Small frames, and frames of several read pieces whose digest runs on a thread of its own
// (the last frame, of 22 bytes, then hashed in the caller).
TEST(SharedComputeCrypto, EveryTamperIsRefused) {
  // The two sizes take the two paths through hashing. A 64-byte body fits in one 256 KiB read
  // piece and is hashed in the caller; (1 << 20) + 5 bytes make four full pieces and one of 5
  // bytes, hashed on the digest thread.
  for (const int64_t kChunk : {int64_t{64}, (int64_t{1} << 20) + 5}) {
    SCOPED_TRACE(kChunk);
    const size_t chunk = static_cast<size_t>(kChunk);
    const std::string key = Random(32), plain = Random(2 * chunk + 22);  // chunks of chunk, chunk and 22
    const Sealed good = Seal(key, plain, kChunk);
    ASSERT_EQ(good.chunks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // For large frames, encryption fills in a digest after the following frame has been sealed
      // and written. Comparing each entry with its own stretch of the stream shows that no digest
      // landed in a neighbour's entry or was taken from a reused buffer. Frame i starts at i *
      // (chunk + 32).
      EXPECT_EQ(good.chunks[i].ciphertext_sha256,
                base::Sha256Hex(
                    std::string_view(good.stream).substr(i * (chunk + 32) + 16, good.chunks[i].size_bytes)));
    }
    const size_t frame = 16 + chunk + 16;              // a full frame: length, nonce, chunk bytes and the tag
    // With 64-byte chunks this is 96 + 16 + 40 = 152, within the second frame's ciphertext at 112
    // to 175. With large chunks it falls in the third read piece, so earlier pieces have already
    // been hashed and deciphered when the changed byte arrives.
    const size_t inside = frame + 16 + chunk * 5 / 8;  // in the second frame's ciphertext

    // One alteration and its expected outcome. The edit may touch stream, manifest and key
    // together, so that a case can satisfy the earlier checks and reach the one it is about.
    struct Case {
      const char* name;
      std::function<void(std::string& stream, std::vector<SharedComputeArtifactChunk>& chunks,
                         std::string& key)>
          edit;
      std::string code;
      size_t plain_written;  // bytes of verified plaintext before the refusal
    };
    // The codes depend on the order of checks: index, length, nonce, digest, tag. A stream that
    // stops exactly between frames gives end_of_input, because no byte of the next length arrived;
    // cut at 2 * frame + 2, two of its four bytes are there and the end is unexpected. Trailing
    // data is found after the last chunk has been written, so all plaintext is out by then.
    const std::vector<Case> cases = {
        {"untouched", [](auto&, auto&, auto&) {}, "", 2 * chunk + 22},
        {"flipped ciphertext byte", [&](auto& s, auto&, auto&) { s[inside] ^= 1; },
         "shared_compute_artifact_chunk_digest_mismatch", chunk},
        {"flipped byte with a matching digest",
         [&](auto& s, auto& c, auto&) {
           s[inside] ^= 1;
           // The digest is computed again over the changed bytes, so the digest check passes and
           // the GCM tag has to catch the change.
           c[1].ciphertext_sha256 = base::Sha256Hex(s.substr(frame + 16, chunk + 16));
         },
         "shared_compute_artifact_authentication_failed", chunk},
        {"swapped chunks renumbered",
         [&](auto& s, auto& c, auto&) {
           // Frames and entries move together and are renumbered, so index, size, nonce and digest
           // all agree. What still differs is the additional data: the frame sealed under index 1
           // is opened under index 0, and authentication fails before any plaintext is written.
           s = s.substr(frame, frame) + s.substr(0, frame) + s.substr(2 * frame);
           std::swap(c[0], c[1]);
           c[0].index = 0, c[1].index = 1;
         },
         "shared_compute_artifact_authentication_failed", 0},
        {"wrong index", [](auto&, auto& c, auto&) { std::swap(c[0].index, c[1].index); },
         "shared_compute_artifact_chunk_order_invalid", 0},
        {"gap in indices", [](auto&, auto& c, auto&) { c[2].index = 3; },
         "shared_compute_artifact_chunk_order_invalid", 2 * chunk},
        {"truncated inside a frame", [](auto& s, auto&, auto&) { s.pop_back(); }, "unexpected_end_of_input",
         2 * chunk},
        {"truncated inside the second frame's ciphertext", [&](auto& s, auto&, auto&) { s.resize(inside); },
         "unexpected_end_of_input", chunk},
        {"truncated inside a length", [&](auto& s, auto&, auto&) { s.resize(2 * frame + 2); },
         "unexpected_end_of_input", 2 * chunk},
        {"last frame missing", [&](auto& s, auto&, auto&) { s.resize(2 * frame); }, "end_of_input",
         2 * chunk},
        {"trailing byte", [](auto& s, auto&, auto&) { s.push_back('\0'); },
         "shared_compute_artifact_trailing_data", 2 * chunk + 22},
        {"manifest entry missing", [](auto&, auto& c, auto&) { c.pop_back(); },
         "shared_compute_artifact_trailing_data", 2 * chunk},
        {"upper-case digest",
         [](auto&, auto& c, auto&) {
           for (char& ch : c[0].ciphertext_sha256) ch = static_cast<char>(std::toupper(ch));
         },
         "shared_compute_artifact_chunk_digest_mismatch", 0},
        {"other nonce", [](auto&, auto& c, auto&) { c[0].nonce = c[1].nonce; },
         "shared_compute_artifact_chunk_nonce_mismatch", 0},
        {"size unlike the frame", [](auto&, auto& c, auto&) { c[2].size_bytes += 1; },
         "shared_compute_artifact_chunk_size_mismatch", 2 * chunk},
        {"frame shorter than a tag",
         [&](auto& s, auto& c, auto&) {
           // Header and manifest agree on 15, so the refusal comes from the lower bound on the
           // length. That bound matters because the body size is the unsigned length minus 16,
           // which would wrap around for 15.
           s = std::string("\0\0\0\x0f", 4) + s.substr(4);
           c[0].size_bytes = 15;
         },
         "shared_compute_artifact_chunk_size_mismatch", 0},
        {"wrong key", [](auto&, auto&, auto& k) { k[0] ^= 1; },
         "shared_compute_artifact_authentication_failed", 0},
        {"short key", [](auto&, auto&, auto& k) { k.pop_back(); }, "shared_compute_data_key_invalid", 0},
        {"empty manifest", [](auto&, auto& c, auto&) { c.clear(); },
         "shared_compute_artifact_chunks_required", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case edits its own copies; good and key must stay intact for the cases that follow.
      std::string stream = good.stream, k = key;
      auto chunks = good.chunks;
      c.edit(stream, chunks, k);
      const Opened got = Open(k, stream, chunks, kChunk);
      EXPECT_EQ(got.code, c.code);
      // Together with the prefix check below, the exact size pins down what was written: whole
      // verified chunks and nothing of the refused one.
      EXPECT_EQ(got.plain.size(), c.plain_written);
      EXPECT_TRUE(plain.starts_with(got.plain));
    }
  }
}

TEST(SharedComputeCrypto, ManifestCannotSizeBuffersBeyondAChunk) {
  constexpr int64_t kChunk = 64;
  // A frame and manifest that agree on a length far beyond the chunk size.
  const uint32_t huge = 1u << 31;
  // The length 1 << 31 in big-endian form, matching size_bytes in the entry below. The nonces
  // agree too, so the bound from the chunk size, 64 + 16 = 80, is what refuses the frame.
  std::string stream("\x80\0\0\0", 4);
  stream += std::string(12, 'n');
  std::vector<SharedComputeArtifactChunk> chunks = {
      {0, B64(std::string(12, 'n')), std::string(64, '0'), static_cast<int64_t>(huge)}};
  CountingSource in(stream);
  StringSink out;
  EXPECT_EQ(CodeOf(DecryptSharedComputeArtifact(in, out, Random(32), chunks, kChunk)),
            "shared_compute_artifact_chunk_size_mismatch");
  EXPECT_EQ(in.read(), 4u);  // only the length was read
  EXPECT_TRUE(out.data().empty());

  // Indices out of order are refused before the stream is touched.
  const std::string key0 = Random(32);
  // 100 bytes in 64-byte chunks make two entries. After the swap the entry at position 0 claims
  // index 1, which is checked before its header is read.
  Sealed two = Seal(key0, Random(100), kChunk);
  std::swap(two.chunks[0].index, two.chunks[1].index);
  CountingSource untouched(two.stream);
  EXPECT_EQ(CodeOf(DecryptSharedComputeArtifact(untouched, out, key0, two.chunks, kChunk)),
            "shared_compute_artifact_chunk_order_invalid");
  EXPECT_EQ(untouched.read(), 0u);

  // A full-chunk frame under a smaller declared chunk size is refused the same way.
  const std::string key = Random(32);
  // The frame is 100 + 16 = 116 bytes long. A chunk size of 99 allows 115 and refuses it; 100
  // allows exactly 116.
  const Sealed s = Seal(key, Random(100), 100);
  EXPECT_EQ(Open(key, s.stream, s.chunks, 99).code, "shared_compute_artifact_chunk_size_mismatch");
  EXPECT_EQ(Open(key, s.stream, s.chunks, 100).code, "");
}

// Runs fn in a forked child whose address space is capped at limit bytes and returns
// what fn returned, or a note of how the child died (an escaping std::bad_alloc aborts).
std::string UnderAddressSpaceLimit(rlim_t limit, const std::function<std::string()>& fn) {
  // The child does the work because lowering the hard limit cannot in general be undone in the
  // same process. An expectation that fails in the child marks the child's copy of the test, not
  // the parent's, so fn has to report through its string.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const rlimit rl{limit, limit};
    std::string out = setrlimit(RLIMIT_AS, &rl) == 0 ? fn() : "setrlimit failed";
    (void)!write(fds[1], out.data(), out.size());
    // Ends the child at once, without running exit handlers or flushing output buffers copied from
    // the parent, and without going on into the remaining tests.
    _exit(0);
  }
  // While the parent held a write end of its own, the read loop would never see the end of the
  // pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // in write, and waiting for it first would hang both.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // What was read is returned for a child that exited. One that died from a signal yields a note
  // instead, which matches no expected code.
  if (!WIFEXITED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  return got;
}

// The address space the process has mapped now.
rlim_t MappedBytes() {
  // The first number in statm is the total program size in pages, hence the multiplication by the
  // page size.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// The sanitizers' shadow memory needs terabytes of address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitsWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The inner test has a line of its own because a preprocessor without __has_feature cannot parse
// the call, even behind a defined() in the same condition.
constexpr bool kAddressSpaceLimitsWork = false;
#else
constexpr bool kAddressSpaceLimitsWork = true;
#endif
#else
constexpr bool kAddressSpaceLimitsWork = true;
#endif

// A frame header that declares L, the 12 nonce bytes 0x11, then only 100 bytes.
std::string TruncatedFrame(uint32_t len) {
  // The length goes out big-endian, as decryption reads it. Whatever it declares, the result is 4
  // + 12 + 100 = 116 bytes.
  std::string s{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                static_cast<char>(len)};
  return s + std::string(12, '\x11') + std::string(100, '\0');
}

TEST(SharedComputeCrypto, HostileSizesAreRefusedBeforeAllocating) {
  if (!kAddressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not combine with the sanitizer";
  constexpr rlim_t k768MiB = rlim_t{768} << 20;
  const std::string key = Random(32);
  struct Case {
    uint32_t frame_len;
    int64_t size_bytes, chunk_size;
    const char* code;
  };
  // Being a constant, kMax can be used in braces for the 32-bit frame_len; a bound too large for
  // that field would fail to compile instead of being cut short.
  const int64_t kMax = kSharedComputeMaxChunkSize;
  const Case cases[] = {
      {0xffffffffu, 4294967295, int64_t{1} << 32, "shared_compute_chunk_size_unsupported"},
      {0xffffffffu, 4294967295, int64_t{1} << 40, "shared_compute_chunk_size_unsupported"},
      {0xffffffffu, 4294967295, INT64_MAX, "shared_compute_chunk_size_unsupported"},
      {0x80000000u, int64_t{1} << 31, int64_t{1} << 32, "shared_compute_chunk_size_unsupported"},
      {1u << 28, int64_t{1} << 28, int64_t{1} << 28, "shared_compute_chunk_size_unsupported"},
      {kMax + 1, kMax + 1, kMax + 1, "shared_compute_chunk_size_unsupported"},
      // Manifest and frame agree on a length above the bound: the chunk size refuses it.
      {0xffffffffu, 4294967295, 0, "shared_compute_artifact_chunk_size_mismatch"},
      // A manifest within the bound and a frame header far beyond it.
      {0xffffffffu, kMax + 16, kMax, "shared_compute_artifact_chunk_size_mismatch"},
      // The largest accepted frame, of which only 100 bytes arrive.
      {kMax + 16, kMax + 16, kMax, "unexpected_end_of_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_len) + " / " + std::to_string(c.chunk_size));
    // The nonce equals the one in TruncatedFrame, so a frame with an acceptable length gets as far
    // as reading its body. The digest is a filler: the body ends early, before digests are
    // compared.
    const std::vector<SharedComputeArtifactChunk> manifest = {
        {0, B64(std::string(12, '\x11')), std::string(64, '0'), c.size_bytes}};
    const std::string stream = TruncatedFrame(c.frame_len);
    ASSERT_EQ(stream.size(), 116u);
    EXPECT_EQ(UnderAddressSpaceLimit(k768MiB, [&] { return Open(key, stream, manifest, c.chunk_size).code; }),
              c.code);
  }
  // Memory follows the bytes that arrived: the largest frame the bound allows, declared
  // and truncated, fits in far less room than the frame would take.
  const std::vector<SharedComputeArtifactChunk> largest = {
      {0, B64(std::string(12, '\x11')), std::string(64, '0'), kMax + 16}};
  // The cap is what the process maps now, which the child inherits, plus 24 MiB. Decryption needs
  // one 256 KiB piece and as much plaintext buffer before the read fails at 100 bytes; no piece is
  // complete, so the digest thread is not started either.
  EXPECT_EQ(UnderAddressSpaceLimit(MappedBytes() + (rlim_t{24} << 20),
                                   [&] { return Open(key, TruncatedFrame(kMax + 16), largest, kMax).code; }),
            "unexpected_end_of_input");

  // Encryption names its own chunk size: above the bound it is an error, not an abort.
  for (const int64_t chunk : {int64_t{1} << 32, int64_t{1} << 40, INT64_MAX, kMax + 1}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(UnderAddressSpaceLimit(k768MiB,
                                     [&] {
                                       StringSource in("abcde");
                                       StringSink out;
                                       auto r = EncryptSharedComputeArtifact(in, out, key, chunk);
                                       // Code and sink size are joined because one string is all
                                       // that crosses the pipe. The 0 shows that the refusal came
                                       // before any output.
                                       return (r ? "" : r.error().text()) + "/" +
                                              std::to_string(out.data().size());
                                     }),
              "shared_compute_chunk_size_unsupported/0");
  }
  // The bound itself works in both directions.
  EXPECT_EQ(UnderAddressSpaceLimit(k768MiB,
                                   [&] {
                                     // Encryption allocates a plaintext buffer of the full chunk
                                     // size even for five bytes, so this also shows that the bound
                                     // fits under the cap.
                                     const Sealed s = Seal(key, "abcde", kMax);
                                     const Opened o = Open(key, s.stream, s.chunks, kMax);
                                     return o.code + "/" + o.plain;
                                   }),
            "/abcde");
}

// A stream that hands out one byte per read, so a frame arrives in many small pieces.
class TrickleSource : public ByteSource {
 public:
  explicit TrickleSource(std::string data) : inner_(std::move(data)) {}
  // With at most seven bytes a read, a 12-byte nonce takes at least two reads and a 16-byte tag at
  // least three, so decryption passes only if partial reads are gathered correctly.
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, std::min<size_t>(n, 7)); }

 private:
  StringSource inner_;
};

TEST(SharedComputeCrypto, FramesReadInStepsKeepTheirErrors) {
  const std::string key = Random(32);
  // Several frames larger than the first read step, and a last one that is short.
  constexpr int64_t kChunk = (int64_t{3} << 20) / 2;
  // Chunks of 1.5 MiB give two full frames, each of six read pieces, and a last frame with 5 bytes
  // of plaintext.
  const std::string plain = Random((size_t{3} << 20) + 5);
  const Sealed s = Seal(key, plain, kChunk);
  ASSERT_GE(s.chunks.size(), 2u);
  {
    TrickleSource in(s.stream);
    StringSink out;
    EXPECT_EQ(CodeOf(DecryptSharedComputeArtifact(in, out, key, s.chunks, kChunk)), "");
    EXPECT_EQ(out.data(), plain);
  }
  // Cut inside a frame's body after the first step: the end is unexpected, whichever
  // step it falls in.
  for (const size_t cut :
       {size_t{16 + 1}, size_t{16 + (1 << 20)}, size_t{16 + (1 << 20) + 1}, s.stream.size() - 1}) {
    SCOPED_TRACE(cut);
    // The 16 bytes in each cut are length and nonce. At 16 + (1 << 20) the stream ends exactly
    // after the fourth piece, so the next read gets nothing, which by itself is a plain end of
    // input; decryption turns it into an unexpected end because part of the frame has arrived. The
    // last cut falls inside the final tag.
    EXPECT_EQ(Open(key, s.stream.substr(0, cut), s.chunks, kChunk).code, "unexpected_end_of_input");
  }
}

class FailingSink : public ByteSink {
 public:
  // Fails from the first write on. In encryption that is a frame's length, in decryption the
  // plaintext of the first verified chunk.
  base::Status Write(std::string_view) override { return base::Fail("disk_full"); }
};

TEST(SharedComputeCrypto, WriterErrorsPassThrough) {
  const std::string key = Random(32);
  StringSource in("abc");
  FailingSink sink;
  auto r = EncryptSharedComputeArtifact(in, sink, key, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk_full");
  // Sealed through a working sink, so that the frame verifies and the sole error left for
  // decryption to report is the sink's.
  const Sealed s = Seal(key, "abc", 0);
  StringSource again(s.stream);
  EXPECT_EQ(CodeOf(DecryptSharedComputeArtifact(again, sink, key, s.chunks, 0)), "disk_full");
  StringSource in2("abc");
  StringSink out;
  // Sixteen bytes would be a valid AES-128 key; it is refused because the stream is fixed to
  // 32-byte keys.
  auto bad = EncryptSharedComputeArtifact(in2, out, std::string(16, 'k'), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "shared_compute_data_key_invalid");
}

TEST(SharedComputeCrypto, UnwrapRefusals) {
  auto node = GenerateSharedComputeX25519KeyPair().value();
  const std::string data_key = Random(32), eph = Random(32);
  SharedComputeKeyEnvelope good = Envelope();
  const std::string wrapped = Wrap(good, node.public_key, data_key, eph);
  ASSERT_EQ(wrapped.size(), 92u);
  good.wrapped_key = B64(wrapped);
  // 92 bytes are 30 groups of three and two left over: 30 * 4 + 3 = 123 characters without
  // padding.
  ASSERT_EQ(good.wrapped_key.size(), 123u);
  // The unedited envelope must open first, or the refusals below could have some other cause.
  EXPECT_EQ(UnwrapSharedComputeDataKey(good, node.private_key, testing::Now()).value(), data_key);

  const std::string eph_pub = wrapped.substr(0, 32);
  struct Case {
    const char* name;
    std::function<void(SharedComputeKeyEnvelope&, std::string& priv)> edit;
    const char* code;
  };
  // The size cases surround the 32 + 12 byte prefix: 44 bytes leave nothing to open and are
  // refused as malformed, while 45 pass that check and fail in the cipher. An expiry equal to now
  // counts as expired. Recipient, key id and expiry are bound through the additional data, so
  // changing them breaks the unwrap, whereas another offset for the same instant gives the same
  // UTC text and still opens.
  const std::vector<Case> cases = {
      {"other algorithm", [](auto& e, auto&) { e.algorithm = "x25519-aes-128-gcm"; },
       "shared_compute_key_envelope_expired_or_unsupported"},
      {"expires now", [](auto& e, auto&) { e.expires_at = testing::Now(); },
       "shared_compute_key_envelope_expired_or_unsupported"},
      {"short private key", [](auto&, auto& p) { p.pop_back(); }, "x25519_key_invalid"},
      {"not base64url", [](auto& e, auto&) { e.wrapped_key += "="; }, "shared_compute_key_envelope_invalid"},
      {"a space", [](auto& e, auto&) { e.wrapped_key.insert(10, " "); },
       "shared_compute_key_envelope_invalid"},
      {"44 bytes", [&](auto& e, auto&) { e.wrapped_key = B64(wrapped.substr(0, 44)); },
       "shared_compute_key_envelope_invalid"},
      {"45 bytes", [&](auto& e, auto&) { e.wrapped_key = B64(wrapped.substr(0, 45)); },
       "shared_compute_key_unwrap_failed"},
      {"91 bytes", [&](auto& e, auto&) { e.wrapped_key = B64(wrapped.substr(0, 91)); },
       "shared_compute_key_unwrap_failed"},
      {"low-order ephemeral key",
       [&](auto& e, auto&) { e.wrapped_key = B64(std::string(32, '\0') + wrapped.substr(32)); },
       "x25519_shared_secret_zero"},
      {"flipped tag byte",
       [&](auto& e, auto&) {
         // Works on a copy because the lambda captures wrapped by reference and the other cases
         // read it.
         std::string w = wrapped;
         w.back() ^= 1;
         e.wrapped_key = B64(w);
       },
       "shared_compute_key_unwrap_failed"},
      {"other recipient", [](auto& e, auto&) { e.recipient_instance = "node-b"; },
       "shared_compute_key_unwrap_failed"},
      {"other key id", [](auto& e, auto&) { e.key_id += "0"; }, "shared_compute_key_unwrap_failed"},
      {"other expiry", [](auto& e, auto&) { e.expires_at = e.expires_at.Add(std::chrono::nanoseconds(1)); },
       "shared_compute_key_unwrap_failed"},
      {"same expiry in another offset", [](auto& e, auto&) { e.expires_at = e.expires_at.In(-3 * 3600); },
       ""},
      {"line breaks are skipped", [](auto& e, auto&) { e.wrapped_key.insert(40, "\r\n"); }, ""},
      {"other node", [](auto&, auto& p) { p = Random(32); }, "shared_compute_key_unwrap_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedComputeKeyEnvelope e = good;
    std::string priv = node.private_key;
    c.edit(e, priv);
    auto r = UnwrapSharedComputeDataKey(e, priv, testing::Now());
    EXPECT_EQ(r ? "" : r.error().text(), c.code);
  }

  // A wrapped key whose plaintext is not 32 bytes.
  SharedComputeKeyEnvelope e = Envelope();
  // The envelope authenticates, so the refusal comes from the length check on the opened key. It
  // shares the code of a failed tag.
  e.wrapped_key = B64(Wrap(e, node.public_key, Random(31), eph));
  EXPECT_EQ(UnwrapSharedComputeDataKey(e, node.private_key, testing::Now()).error().text(),
            "shared_compute_key_unwrap_failed");
}

class SignedDispatch : public ::testing::Test {
 protected:
  // Every test gets a fresh key pair and the fixture dispatch signed with it. The record is
  // decoded before it is signed, because the signature covers the record as this side writes it,
  // not the fixture's text.
  void SetUp() override {
    seed_ = Random(32);
    public_ = base::Ed25519PublicKey(seed_).value();
    ASSERT_TRUE(j::DecodeInto(testing::Fixture("shared_compute_dispatch.json"), dispatch_));
    // The payload is built with the signature emptied, so whatever the fixture holds in that field
    // has no influence.
    dispatch_.cloud_signature =
        B64(base::Ed25519Sign(seed_, SharedComputeDispatchSigningPayload(dispatch_).value()).value());
  }
  std::string seed_, public_;
  SharedComputeDispatch dispatch_;
};

TEST_F(SignedDispatch, PayloadIsTheCanonicalRecord) {
  // Any differing byte here would break signatures made by the other side. The text pins the order
  // of members, the escapes for <, &, > and U+2028, the number forms, and the emptied
  // cloud_signature, which is kept as a member. The sequence is the largest unsigned 64-bit value,
  // which a detour through a double would round. Times keep their offset, as accepted_at shows,
  // unlike in the key additional data.
  const std::string want =
      R"({"schema":"orvanta.shared_compute_dispatch.v1","context":{"task_id":"task-1","attempt_id":"attempt-1",)"
      R"("idempotency_key":"idem-1","enterprise_code":"ent01","user_id":"user-7","application_id":"app.video",)"
      R"("workflow_id":"wf-2","workflow_version":3,"capability_code":"video.face_swap","provider_id":"provider-gpu",)"
      R"("adapter_ref":"adapter://comfy","skill_code":"face_swap","skill_version":"1.2.0",)"
      R"("target_instance_code":"node-a"},"consent":{"notice_version":"tessiva.shared_compute_notice.2026-07-23",)"
      R"("accepted":true,"accepted_by":"user-7","accepted_at":"2026-12-14T08:00:00+08:00","risk_class":"biometric"},)"
      R"("arguments":{"a":{"b":"\u003c\u0026\u003e\u2028","y":[1e+21,1e-7,0.5]},"image":"shared-artifact://in-1",)"
      R"("z":1},"input_artifacts":[{"schema":"orvanta.shared_compute_artifact.v1","artifact_id":"in-1",)"
      R"("role":"source_image","media_type":"image/png","encryption":"aes-256-gcm-chunked",)"
      R"("chunk_size_bytes":4194304,"chunks":[{"index":0,"nonce":"AAAAAAAAAAAAAAAA","ciphertext_sha256":"00ff",)"
      R"("size_bytes":4194320},{"index":1,"nonce":"AQEBAQEBAQEBAQEB","ciphertext_sha256":"11ee","size_bytes":17}],)"
      R"("download_url":"https://cloud.invalid/in-1","key_envelope":{"algorithm":"x25519-aes-256-gcm",)"
      R"("key_id":"core-session-0011223344556677","wrapped_key":"wrapped","recipient_instance":"node-a",)"
      R"("expires_at":"2026-12-15T12:00:00Z"}}],"output_key_envelope":{"algorithm":"x25519-aes-256-gcm",)"
      R"("key_id":"core-session-0011223344556677","wrapped_key":"wrapped-out","recipient_instance":"node-a",)"
      R"("expires_at":"2026-12-15T12:00:00.25Z"},"output_upload_url":"https://cloud.invalid/out",)"
      R"("max_runtime_seconds":600,"max_price_minor":1200,"currency":"CNY","lease_expires_at":"2026-12-15T01:00:00Z",)"
      R"("task_expires_at":"2026-12-15T06:00:00Z","sequence":18446744073709551615,"cloud_signature":""})";
  EXPECT_EQ(SharedComputeDispatchSigningPayload(dispatch_).value(), want);
  // Absent lists are written null, empty ones [].
  SharedComputeDispatch d = dispatch_;
  d.input_artifacts.reset();
  EXPECT_NE(SharedComputeDispatchSigningPayload(d).value().find(R"("input_artifacts":null,)"),
            std::string::npos);
  // Now present but empty. Null and [] are different bytes, so a signature over one form does not
  // hold for the other.
  d.input_artifacts.emplace();
  EXPECT_NE(SharedComputeDispatchSigningPayload(d).value().find(R"("input_artifacts":[],)"),
            std::string::npos);
}

TEST_F(SignedDispatch, Verification) {
  EXPECT_EQ(CodeOf(VerifySharedComputeDispatchSignature(dispatch_, public_)), "");
  struct Case {
    const char* name;
    std::function<void(SharedComputeDispatch&, std::string& key)> edit;
    const char* code;
  };
  // A line feed after the signature is accepted because the decoder skips line breaks, and the
  // field is not part of the payload. The last case differs from the envelope's expiry: the
  // payload keeps a time's offset, so the same instant written differently is a different message.
  const std::vector<Case> cases = {
      {"trailing line feed", [](auto& d, auto&) { d.cloud_signature += "\n"; }, ""},
      {"trailing space", [](auto& d, auto&) { d.cloud_signature += " "; },
       "shared_compute_dispatch_signature_invalid"},
      {"padded", [](auto& d, auto&) { d.cloud_signature += "=="; },
       "shared_compute_dispatch_signature_invalid"},
      {"63 bytes",
       [](auto& d, auto&) {
         // Decoded, shortened and encoded again, so the text is still well-formed base64url and
         // the length of 63 bytes is what gets refused.
         d.cloud_signature = B64(base::Base64Decode(d.cloud_signature, base::Base64::kRawURL)->substr(1));
       },
       "shared_compute_dispatch_signature_invalid"},
      {"changed field", [](auto& d, auto&) { d.max_price_minor += 1; },
       "shared_compute_dispatch_signature_invalid"},
      {"changed argument", [](auto& d, auto&) { d.arguments.Set("z", 2); },
       "shared_compute_dispatch_signature_invalid"},
      {"other signer", [](auto&, auto& k) { k = base::Ed25519PublicKey(Random(32)).value(); },
       "shared_compute_dispatch_signature_invalid"},
      {"no signing key", [](auto&, auto& k) { k.clear(); }, "shared_compute_dispatch_signing_key_invalid"},
      {"short signing key", [](auto&, auto& k) { k.pop_back(); },
       "shared_compute_dispatch_signing_key_invalid"},
      {"same instant in another offset",
       [](auto& d, auto&) { d.lease_expires_at = d.lease_expires_at.In(3600); },
       "shared_compute_dispatch_signature_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedComputeDispatch d = dispatch_;
    std::string key = public_;
    c.edit(d, key);
    EXPECT_EQ(CodeOf(VerifySharedComputeDispatchSignature(d, key)), c.code);
  }
}

TEST_F(SignedDispatch, DecodedNumbersAndOffsetsAreWhatIsSigned) {
  // 1.0 arrives as 1 in the payload; a zero offset written +00:00 is signed as Z.
  std::string text = testing::Fixture("shared_compute_dispatch.json");
  SharedComputeDispatch d;
  ASSERT_TRUE(j::DecodeInto(text, d));
  // This signature was made over the record decoded in SetUp. That it holds for a second decoding
  // of the same text shows that decoding and writing are repeatable byte for byte.
  d.cloud_signature = dispatch_.cloud_signature;
  EXPECT_EQ(CodeOf(VerifySharedComputeDispatchSignature(d, public_)), "");

  // A time the writer cannot write is the writer's error, not a bad signature.
  d.task_expires_at = base::Timestamp::FromUnix(300000000000);
  // The time set above lies beyond the year 9999. The signature itself still decodes to 64 bytes,
  // so verification gets as far as building the payload and hands back the writer's error as it
  // came.
  auto st = VerifySharedComputeDispatchSignature(d, public_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text(), "shared_compute_dispatch_signature_invalid");
}

}  // namespace
}  // namespace application
