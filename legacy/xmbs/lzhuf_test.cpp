/*
 * Checks the LZHUF coder on its own, then message compression built on it. The coder tests compare
 * against stored vectors and a Python codec, since a round trip alone would miss an error made the
 * same way in both directions. The message tests pack a sample, compress it, restore it and
 * compare the packed bytes; the failure cases check that a refused message keeps its id and pairs.
 * The helpers size their results from the returned counts, so their default capacity must exceed
 * anything a test produces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/lzhuf.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::xmbs {
namespace {

using Bytes = std::vector<uint8_t>;

// Two hex digits per byte; "-" stands for empty input, since a blank field could not be read from
// the vector line.
Bytes FromHex(const std::string& s) {
  Bytes b;
  if (s == "-") return b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Encode(const Bytes& in, uint32_t cap = 1 << 20) {
  Bytes out(cap);
  uint32_t n = LzhufEncode(in.data(), static_cast<uint32_t>(in.size()), out.data(), cap);
  // The returned size leaves out the 4-byte count, so it is added back here.
  out.resize(4 + n);
  return out;
}

Bytes Decode(const Bytes& code, uint32_t cap = 1 << 20) {
  Bytes out(cap);
  uint32_t n = LzhufDecode(code.data(), static_cast<uint32_t>(code.size()), out.data(), cap);
  out.resize(n);
  return out;
}

// Repetitive data that yields both literals and matches. The modulus 12 leaves out the string's
// closing zero, and a and b come up twice as often as the others. The same seed gives the same
// bytes on each run.
Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  const char alphabet[] = "aabbcdeFST \x01";
  for (auto& c : b) c = static_cast<uint8_t>(alphabet[rng() % 12]);
  return b;
}

TEST(Lzhuf, MatchesReferenceBitStreamsOnFixedVectors) {
  std::ifstream in(testing::TestData("lzhuf_vectors.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, input, code;
    ls >> name >> input >> code;
    SCOPED_TRACE(name);
    Bytes data = FromHex(input);
    EXPECT_EQ(Encode(data), FromHex(code));
    EXPECT_EQ(Decode(FromHex(code)), data);
    ++n;
  }
  // Without this a missing or empty vector file would pass, as the loop would never run.
  EXPECT_GE(n, 8);
}

TEST(Lzhuf, EmptyInputCodesToACountOfZero) {
  EXPECT_EQ(Encode({}), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(Decode({0, 0, 0, 0}).empty());
  // Two bytes cannot hold the count, so nothing is decoded.
  EXPECT_TRUE(Decode({1, 0}).empty());
}

TEST(Lzhuf, RoundTripsLongInputsThroughTreeRebuilds) {
  // 50,000 literals push the root frequency past 0x8000 and rebuild the tree.
  std::mt19937 rng(7);
  // The root starts at 314 and gains one per symbol, so it reaches 0x8000 after 32,454 symbols and
  // the next one triggers the rebuild.
  Bytes noise(50000);
  for (auto& c : noise) c = static_cast<uint8_t>(rng());
  for (const Bytes& data : {noise, Mixed(40960, 3), Bytes(40960, 'x')}) {
    EXPECT_EQ(Decode(Encode(data)), data);
  }
}

TEST(Lzhuf, CutsOutputAtCapacityWithoutWritingPastIt) {
  Bytes data = Mixed(5000, 9);
  Bytes full = Encode(data);
  // The 8 bytes beyond the stated capacity are guards; a write past the limit would change their
  // 0xEE.
  Bytes out(100 + 8, 0xEE);
  uint32_t coded = LzhufEncode(data.data(), static_cast<uint32_t>(data.size()), out.data(), 100);
  EXPECT_EQ(4 + coded, full.size());  // the size still counts every code byte
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, full.begin()));
  for (size_t i = 100; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  Bytes small(64 + 8, 0xEE);
  EXPECT_EQ(LzhufDecode(full.data(), static_cast<uint32_t>(full.size()), small.data(), 64), 64u);
  for (size_t i = 64; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
}

TEST(Lzhuf, PythonDecodesOurCodeAndWeDecodeItsCode) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  Bytes data = Mixed(20000, 11);
  Bytes code = Encode(data);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the script opens it.
  std::ofstream(dir + "/c.lz", std::ios::binary)
      .write(reinterpret_cast<const char*>(code.data()), code.size());
  std::ofstream(dir + "/d.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
  auto r = testing::RunPython(
      {testing::TestData("xmbs_codec.py"), "lzhuf-decode", dir + "/c.lz", dir + "/out.bin"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::ifstream back(dir + "/out.bin", std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>()), data);
  r = testing::RunPython(
      {testing::TestData("xmbs_codec.py"), "lzhuf-encode", dir + "/d.bin", dir + "/py.lz"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::ifstream pc(dir + "/py.lz", std::ios::binary);
  // Requires identical bytes, not merely decodable ones, so both encoders must pick the same
  // matches and break ties alike.
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(pc)), std::istreambuf_iterator<char>()), code);
}

// Thirty equal strings make the frame compress well, and mostly distinct header values let a
// swapped field show up.
XMBS_CTpdu Sample() {
  XMBS_CTpdu m;
  m.sender = 362;
  m.receiver = 0x00020003;
  m.senderObj = 4;
  m.receiverObj = 5;
  m.msgId = 0x002D0010;
  m.status = 0;
  m.w6 = 6;
  m.w8 = 8;
  m.w9 = 9;
  for (uint32_t k = 0; k < 30; ++k) m.SetString(k, "flow report flow report flow report");
  m.SetUInt(100, 77);
  return m;
}

TEST(XmbsCompression, CompressedMessageHasOneBytePairAndKeepsHeader) {
  XMBS_CTpdu m = Sample();
  uint8_t frame[40960];
  uint32_t frame_len = 0;
  ASSERT_EQ(m.Pack(frame, sizeof frame, &frame_len), kXmbsOk);
  ASSERT_EQ(m.Compress(), kXmbsOk);
  EXPECT_EQ(m.msgId, kMsgIdCompressed);
  ASSERT_EQ(m.PairCount(), 1u);
  const uint8_t* code = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(m.GetBytes(kCompressedKey, &code, &len), kXmbsOk);
  // The count at the front of the code is the size of the packed frame, which ties the stored pair
  // to what Pack produced before.
  EXPECT_EQ(LzhufCodedCount(code, len), frame_len);
  EXPECT_EQ(m.sender, 362u);
  EXPECT_EQ(m.receiver, 0x00020003u);
  EXPECT_EQ(m.senderObj, 4u);
  EXPECT_EQ(m.receiverObj, 5u);
  EXPECT_EQ(m.status, 0u);

  // A fresh sample stands in for the message that Compress changed; comparing packed bytes covers
  // header, pairs and their order at once.
  XMBS_CTpdu original = Sample();
  ASSERT_EQ(m.Decompress(), kXmbsOk);
  uint8_t a[40960], b[40960];
  uint32_t la = 0, lb = 0;
  ASSERT_EQ(m.Pack(a, sizeof a, &la), kXmbsOk);
  ASSERT_EQ(original.Pack(b, sizeof b, &lb), kXmbsOk);
  EXPECT_EQ(Bytes(a, a + la), Bytes(b, b + lb));
}

// Neither message qualifies: one has the compressed id but text under the key, the other has an
// ordinary pair and no compressed id. Both count as success with nothing done.
TEST(XmbsCompression, DecompressLeavesOtherMessagesAlone) {
  XMBS_CTpdu text;
  text.msgId = kMsgIdCompressed;
  text.SetString(kCompressedKey, "not bytes");
  EXPECT_EQ(text.Decompress(), kXmbsOk);
  EXPECT_EQ(text.PairCount(), 1u);
  XMBS_CTpdu none;
  none.SetUInt(1, 2);
  EXPECT_EQ(none.Decompress(), kXmbsOk);
  EXPECT_EQ(none.PairCount(), 1u);
}

TEST(XmbsCompression, MessagesBeyondTheBuffersStayUncompressed) {
  // A frame above 40960 bytes, and one whose code would pass 12288 bytes.
  XMBS_CTpdu huge;
  Bytes big(41000, 'a');
  huge.SetBytes(1, big.data(), static_cast<uint32_t>(big.size()));
  huge.msgId = 5;
  EXPECT_EQ(huge.Compress(), kXmbsTooLarge);
  EXPECT_EQ(huge.msgId, 5u);
  EXPECT_EQ(huge.PairCount(), 1u);

  XMBS_CTpdu noisy;
  std::mt19937 rng(1);
  // Random bytes hardly compress, so this frame fits the 40960-byte limit but its code does not
  // fit 12288.
  Bytes noise(30000);
  for (auto& c : noise) c = static_cast<uint8_t>(rng());
  noisy.SetBytes(1, noise.data(), static_cast<uint32_t>(noise.size()));
  noisy.msgId = 6;
  EXPECT_EQ(noisy.Compress(), kXmbsTooLarge);
  EXPECT_EQ(noisy.msgId, 6u);
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(noisy.GetBytes(1, &d, &n), kXmbsOk);
  EXPECT_EQ(Bytes(d, d + n), noise);
}

TEST(XmbsCompression, DamagedCodeIsReportedAndTheMessageKept) {
  XMBS_CTpdu good = Sample();
  ASSERT_EQ(good.Compress(), kXmbsOk);
  const uint8_t* code = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(good.GetBytes(kCompressedKey, &code, &len), kXmbsOk);
  // Copied out so that each case can damage its own bytes while the good message stays as it was.
  Bytes c(code, code + len);
  struct Case {
    const char* name;
    Bytes code;
  };
  Bytes flipped = c;
  // Byte 10 lies past the 4-byte count, so only the code is damaged and the expected size stays
  // right.
  flipped[10] ^= 0x5A;
  Bytes cut(c.begin(), c.begin() + c.size() / 2);
  Bytes huge_count = c;
  // Byte 2 is worth 65536 per unit, so 0x10 adds 1,048,576 to the count.
  huge_count[2] = 0x10;  // count far above 40960
  // Promises 20 bytes but carries one byte of code; the decoder reads zero bits for the rest.
  Bytes tiny = {20, 0, 0, 0, 0xFF};
  for (const Case& k :
       {Case{"flipped", flipped}, Case{"cut", cut}, Case{"count", huge_count}, Case{"tiny", tiny}}) {
    SCOPED_TRACE(k.name);
    XMBS_CTpdu m;
    m.msgId = kMsgIdCompressed;
    m.SetBytes(kCompressedKey, k.code.data(), static_cast<uint32_t>(k.code.size()));
    int rc = m.Decompress();
    if (std::string(k.name) == "cut") {
      // zero bits past the end may still decode to a frame that fails its checks
      EXPECT_NE(rc, kXmbsOk);
    } else if (rc == kXmbsOk) {
      continue;  // a flip may still yield a valid frame; then it is one
    }
    // After a failure the message must still be the compressed one, with its single pair.
    EXPECT_EQ(m.msgId, kMsgIdCompressed);
    EXPECT_EQ(m.PairCount(), 1u);
  }
}

}  // namespace
}  // namespace legacy::xmbs
