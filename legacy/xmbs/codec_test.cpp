/*
 * Checks the XMBS frame codec from three sides: against frames built by hand, against damaged
 * frames that must be refused, and against a separate python codec. Frame packs a message for
 * comparison, while HandFrame builds the expected bytes without touching the codec's writer. For
 * the python cross-check, messages are turned into JSON descriptions and compared as text, first
 * for frames that python made and then for random ones made by RandomPair. The type numbers are
 * written out as literals here, so a changed constant in the codec would show up as a mismatch.
 */
#include <json/json.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::xmbs {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void U32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Messages passed here must fit in 20480 bytes. If packing fails, the check reports it and the
// result is empty, because Pack sets len to 0.
Bytes Frame(const XMBS_CTpdu& m) {
  Bytes buf(20480);
  uint32_t len = 0;
  EXPECT_EQ(m.Pack(buf.data(), static_cast<uint32_t>(buf.size()), &len), kXmbsOk);
  buf.resize(len);
  return buf;
}

// A frame built by hand: header words, then raw pair bytes, with "FND" and the length.
Bytes HandFrame(const std::vector<uint32_t>& words, uint32_t pair_count, const Bytes& pairs) {
  Bytes b = {'F', 'S', 'T', 0};
  U32(b, 0);
  for (uint32_t w : words) U32(b, w);
  U32(b, pair_count);
  b.insert(b.end(), pairs.begin(), pairs.end());
  b.insert(b.end(), {'F', 'N', 'D', 0});
  uint32_t len = static_cast<uint32_t>(b.size());
  // The length word at offset 4 counts the whole frame, both markers included, so it can be filled
  // in only after everything has been appended.
  std::memcpy(b.data() + 4, &len, 4);
  return b;
}

// The ten header words of a newly built message in wire order, from w0 to w9. A changed default in
// XMBS_CTpdu has to be matched here.
const std::vector<uint32_t> kDefaultWords = {239,        0xFFFFFFFF, 0xFFFFFFFF, 0,          0,
                                             0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

TEST(XmbsCodec, EmptyMessageIsA56ByteFrame) {
  XMBS_CTpdu m;
  EXPECT_EQ(Frame(m), HandFrame(kDefaultWords, 0, {}));
  EXPECT_EQ(Frame(m).size(), 56u);
}

TEST(XmbsCodec, PairLayoutsMatchHandBuiltBytes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must build
    // their data themselves.
    void (*fill)(XMBS_CTpdu&);
    Bytes pair;
  };
  // Takes the value length from the bytes given, so a case states just key, count, type and value.
  // Scalars and single strings carry count 0; arrays and byte blocks carry their element count.
  auto pair = [](uint32_t key, uint32_t count, uint32_t type, Bytes value) {
    Bytes b;
    U32(b, key);
    U32(b, count);
    U32(b, static_cast<uint32_t>(value.size()));
    U32(b, type);
    b.insert(b.end(), value.begin(), value.end());
    return b;
  };
  const std::vector<Case> cases = {
      {"uint", [](XMBS_CTpdu& m) { m.SetUInt(0x30001, 0x01020304); }, pair(0x30001, 0, 3, {4, 3, 2, 1})},
      {"int", [](XMBS_CTpdu& m) { m.SetInt(9, -2); }, pair(9, 0, 2, {0xFE, 0xFF, 0xFF, 0xFF})},
      {"byte", [](XMBS_CTpdu& m) { m.SetByte(9, 0xAB); }, pair(9, 0, 4, {0xAB})},
      {"string", [](XMBS_CTpdu& m) { m.SetString(1, "abc"); }, pair(1, 0, 13, {'a', 'b', 'c', 0})},
      {"strings",
       [](XMBS_CTpdu& m) {
         // Gives 5 value bytes for a count of 2, which shows that the count is in strings and the
         // length in bytes.
         XMBS_CTstring s[] = {"a", "bc"};
         m.SetStringArray(2, s, 2);
       },
       pair(2, 2, 10, {'a', 0, 'b', 'c', 0})},
      {"bytes", [](XMBS_CTpdu& m) { m.SetBytes(3, reinterpret_cast<const uint8_t*>("xyz"), 3); },
       pair(3, 3, 7, {'x', 'y', 'z'})},
      {"empty bytes", [](XMBS_CTpdu& m) { m.SetBytes(3, nullptr, 0); }, pair(3, 0, 7, {})},
      {"uints",
       [](XMBS_CTpdu& m) {
         uint32_t w[] = {1, 0x100};
         m.SetUIntArray(4, w, 2);
       },
       pair(4, 2, 9, {1, 0, 0, 0, 0, 1, 0, 0})},
      {"double", [](XMBS_CTpdu& m) { m.SetDouble(5, 1.0); }, pair(5, 0, 6, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"nested",
       [](XMBS_CTpdu& m) {
         // The nested value is 24 bytes: a pair count of 1, the 16-byte header of the inner pair
         // (key 1, count 0, length 4, type 3) and its value 2.
         XMBS_CTkvset s;
         s.SetUInt(1, 2);
         m.SetKvset(6, s);
       },
       pair(6, 0, 14, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XMBS_CTpdu m;
    c.fill(m);
    EXPECT_EQ(Frame(m), HandFrame(kDefaultWords, 1, c.pair));
  }
  // One integer pair adds a 16-byte header and a 4-byte value.
  XMBS_CTpdu one;
  one.SetUInt(1, 1);
  EXPECT_EQ(Frame(one).size(), 56u + 20u);
}

TEST(XmbsCodec, UnpackKeepsWordZeroAndAppendsAfterHeldPairs) {
  XMBS_CTpdu src;
  // Differs from the 100 set in dst below, so reading word 0 from the wire would be noticed.
  src.w0 = 7;
  src.sender = 362;
  src.msgId = 0x002D0001;
  src.SetString(2, "frame");
  Bytes f = Frame(src);
  XMBS_CTpdu dst;
  dst.w0 = 100;
  dst.SetUInt(1, 5);
  uint32_t consumed = 0;
  ASSERT_EQ(dst.Unpack(f.data(), static_cast<uint32_t>(f.size()), &consumed), kXmbsOk);
  EXPECT_EQ(consumed, f.size());
  EXPECT_EQ(dst.w0, 100u);
  EXPECT_EQ(dst.sender, 362u);
  EXPECT_EQ(dst.msgId, 0x002D0001u);
  ASSERT_EQ(dst.PairCount(), 2u);
  // The pair held before the call is still first; decoded pairs go to the tail.
  EXPECT_EQ(dst.pairs.pairs.Head()->key, 1u);
}

TEST(XmbsCodec, NestedSetInsideSetArraySurvivesRoundTrip) {
  XMBS_CTkvset deepest;
  deepest.SetString(1, "leaf");
  XMBS_CTpdu holder;
  holder.SetKvset(2, deepest);
  // The two elements differ in size and depth, so a reader that assumed equal blocks would lose
  // its place at the second.
  XMBS_CTkvset elems[2];
  elems[0].SetUInt(3, 4);
  // The element holds a type-14 pair: copy it over from the holder message.
  elems[1].pairs.AddTail(new XMBS_CTkeyValuePair(*holder.pairs.Find(2)));
  XMBS_CTpdu m;
  m.SetKvsetArray(8, elems, 2);
  m.SetUInt(9, 1);  // a pair after the type-15 pair starts right after its last block
  Bytes f = Frame(m);
  XMBS_CTpdu back;
  uint32_t consumed = 0;
  ASSERT_EQ(back.Unpack(f.data(), static_cast<uint32_t>(f.size()), &consumed), kXmbsOk);
  // Packing the decoded message again must give the same bytes, which covers order, counts and
  // nested lengths in one comparison.
  EXPECT_EQ(Frame(back), f);
  const XMBS_CTkvset* sets = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(back.GetKvsetArray(8, &sets, &n), kXmbsOk);
  ASSERT_EQ(n, 2u);
  const XMBS_CTkeyValuePair* p = sets[1].Find(2);
  ASSERT_NE(p, nullptr);
  XMBS_CTstring s;
  EXPECT_EQ(p->value.sets->GetString(1, &s), kXmbsOk);
  EXPECT_EQ(s, "leaf");
}

TEST(XmbsCodec, UnknownTypeIsKeptWithoutValueAndItsBytesSkipped) {
  Bytes pairs;
  // Key 77, count 0, 3 value bytes, type 20. The next header then starts at offset 52 + 16 + 3 =
  // 71, so key 78 is found only if the reader skips by the value length.
  U32(pairs, 77);
  U32(pairs, 0);
  U32(pairs, 3);
  U32(pairs, 20);
  pairs.insert(pairs.end(), {9, 9, 9});
  U32(pairs, 78);
  U32(pairs, 0);
  U32(pairs, 4);
  U32(pairs, 3);
  U32(pairs, 5);
  Bytes f = HandFrame(kDefaultWords, 2, pairs);
  XMBS_CTpdu m;
  uint32_t consumed = 0;
  ASSERT_EQ(m.Unpack(f.data(), static_cast<uint32_t>(f.size()), &consumed), kXmbsOk);
  ASSERT_EQ(m.PairCount(), 2u);
  EXPECT_EQ(m.pairs.pairs.Head()->type, 20u);
  uint32_t v = 0;
  EXPECT_EQ(m.GetUInt(78, &v), kXmbsOk);
  EXPECT_EQ(v, 5u);
}

// Frames whose counts and lengths from the wire do not hold.
TEST(XmbsCodec, HostileFramesAreRefusedWithoutReadingPastTheBuffer) {
  // Makes a header alone. The cases add value bytes themselves, so that count and length can
  // disagree with what really follows.
  auto pair_hdr = [](uint32_t count, uint32_t vlen, uint32_t type) {
    Bytes b;
    U32(b, 1);
    U32(b, count);
    U32(b, vlen);
    U32(b, type);
    return b;
  };
  auto nest = [](int depth) {
    // depth nested type-14 sets, each holding the next
    Bytes inner;
    // The innermost set is empty: a pair count of 0 and nothing more.
    U32(inner, 0);
    for (int i = 0; i < depth; ++i) {
      Bytes b;
      U32(b, 1);  // pair count
      U32(b, 1);
      U32(b, 0);
      U32(b, static_cast<uint32_t>(inner.size()));
      U32(b, 14);
      b.insert(b.end(), inner.begin(), inner.end());
      inner = b;
    }
    // Drops the first 4 bytes, the outermost pair count, because HandFrame writes its own.
    return Bytes(inner.begin() + 4, inner.end());  // the outermost pair only
  };
  struct Case {
    const char* name;
    Bytes frame;
    int want;
  };
  Bytes good = HandFrame(kDefaultWords, 0, {});
  // The start marker is four bytes with the NUL, so "FSTX" must fail as a missing marker, not as a
  // bad body.
  Bytes no_nul = good;
  no_nul[3] = 'X';
  Bytes u32s = pair_hdr(0x40000001, 8, 9);  // count * 4 wraps in 32 bits
  u32s.insert(u32s.end(), 8, 0);
  Bytes strs = pair_hdr(3, 2, 10);
  strs.insert(strs.end(), {'a', 0});
  // The three letters fill the value exactly. The end marker that follows has a NUL of its own,
  // which a search running past the value would take for the end of the string.
  Bytes text = pair_hdr(0, 3, 13);
  text.insert(text.end(), {'a', 'b', 'c'});
  Bytes sets = pair_hdr(1000, 8, 15);
  sets.insert(sets.end(), 8, 0);
  Bytes scalar = pair_hdr(0, 2, 3);
  scalar.insert(scalar.end(), 2, 0);
  // The 40-byte case keeps its start marker, so it fails on length. In the nesting cases the sets
  // are read at depths 1 to n, so n equal to kMaxNestedSetDepth is accepted and two more is
  // refused.
  const std::vector<Case> cases = {
      {"byte 3 not NUL", no_nul, kXmbsNoFst},
      {"shorter than 56", Bytes(good.begin(), good.begin() + 40), kXmbsNoFnd},
      {"pair count past the end", HandFrame(kDefaultWords, 5, {}), kXmbsNoFnd},
      {"value length past the end", HandFrame(kDefaultWords, 1, pair_hdr(0, 0xFFFFFFF0, 7)), kXmbsNoFnd},
      {"bytes count above value length", HandFrame(kDefaultWords, 1, pair_hdr(100, 0, 7)), kXmbsNoFnd},
      {"array count wraps", HandFrame(kDefaultWords, 1, u32s), kXmbsNoFnd},
      {"fewer strings than count", HandFrame(kDefaultWords, 1, strs), kXmbsNoFnd},
      {"string without NUL", HandFrame(kDefaultWords, 1, text), kXmbsNoFnd},
      {"set count above value length", HandFrame(kDefaultWords, 1, sets), kXmbsNoFnd},
      {"scalar shorter than its cell", HandFrame(kDefaultWords, 1, scalar), kXmbsNoFnd},
      {"nesting too deep", HandFrame(kDefaultWords, 1, nest(kMaxNestedSetDepth + 2)), kXmbsNoFnd},
      {"nesting at the cap", HandFrame(kDefaultWords, 1, nest(kMaxNestedSetDepth)), kXmbsOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so a read past the end would be caught by sanitizers.
    auto heap = std::make_unique<uint8_t[]>(c.frame.size());
    std::memcpy(heap.get(), c.frame.data(), c.frame.size());
    // A new message per case, since Unpack appends and a refused frame may leave pairs behind.
    XMBS_CTpdu m;
    uint32_t consumed = 0;
    EXPECT_EQ(m.Unpack(heap.get(), static_cast<uint32_t>(c.frame.size()), &consumed), c.want);
  }
  // The frame length given is the limit even when more bytes follow in memory.
  XMBS_CTpdu m;
  m.SetString(1, "abcdef");
  Bytes f = Frame(m);
  XMBS_CTpdu back;
  uint32_t consumed = 0;
  // The full frame is 52 + 16 + 7 + 4 = 79 bytes. With 73 given, the value would end at 75, so it
  // is refused although those bytes exist in memory.
  EXPECT_EQ(back.Unpack(f.data(), static_cast<uint32_t>(f.size() - 6), &consumed), kXmbsNoFnd);
}

TEST(XmbsCodec, PackRefusesAFrameThatDoesNotFit) {
  XMBS_CTpdu m;
  Bytes big(30000, 7);
  m.SetBytes(1, big.data(), static_cast<uint32_t>(big.size()));
  // The 16 extra bytes act as a guard: they must still read 0xEE after Pack was told it had 20480.
  Bytes buf(20480 + 16, 0xEE);
  // Starts non-zero to show that a failed Pack resets it to 0.
  uint32_t len = 5;
  EXPECT_EQ(m.Pack(buf.data(), 20480, &len), kXmbsTooLarge);
  EXPECT_EQ(len, 0u);
  for (size_t i = 20480; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
}

// ---- cross-check with the independent python codec -----------------------------

std::string Hex(const uint8_t* p, size_t n) {
  // Hex keeps arbitrary byte values intact in JSON text; 0xAB becomes "ab".
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Json::Value SetToJson(const XMBS_CTkeyValueSet& set);

// Describes a pair by its raw bits: float and double values appear as unsigned integers, so no
// rounding in decimal text can hide or cause a difference. An unknown type gets a null value.
Json::Value PairToJson(const XMBS_CTkeyValuePair& p) {
  Json::Value j;
  j["key"] = Json::UInt64(p.key);
  j["type"] = Json::UInt64(p.type);
  j["count"] = Json::UInt64(p.count);
  Json::Value v;
  switch (p.type) {
    case 1:
    case 2:
    case 3:
    case 5:
      v = Json::UInt64(p.value.u32);
      break;
    case 4:
      v = Json::UInt64(p.value.byte);
      break;
    case 6:
      v = Json::UInt64(p.value.u64);
      break;
    case 7:
      // bytes may be null when count is 0; Hex then does not touch it.
      v = Hex(p.value.bytes, p.count);
      break;
    case 8:
    case 9:
    case 11:
      v = Json::Value(Json::arrayValue);
      for (uint32_t i = 0; i < p.count; ++i) v.append(Json::UInt64(p.value.words[i]));
      break;
    case 12:
      v = Json::Value(Json::arrayValue);
      for (uint32_t i = 0; i < p.count; ++i) v.append(Json::UInt64(p.value.quads[i]));
      break;
    case 10:
      v = Json::Value(Json::arrayValue);
      for (uint32_t i = 0; i < p.count; ++i) {
        v.append(Hex(reinterpret_cast<const uint8_t*>(p.value.strings[i].c_str()),
                     p.value.strings[i].GetLength()));
      }
      break;
    case 13:
      v = Hex(reinterpret_cast<const uint8_t*>(p.text.c_str()), p.text.GetLength());
      break;
    case 14:
      // Needs a set even when it is empty; both the reader and RandomPair allocate one for type
      // 14.
      v = SetToJson(*p.value.sets);
      break;
    case 15:
      v = Json::Value(Json::arrayValue);
      for (uint32_t i = 0; i < p.count; ++i) v.append(SetToJson(p.value.sets[i]));
      break;
    default:
      break;
  }
  j["value"] = v;
  return j;
}

// An array rather than an object keyed by pair key, so list order and repeated keys survive. Calls
// PairToJson, which calls back here for nested sets.
Json::Value SetToJson(const XMBS_CTkeyValueSet& set) {
  Json::Value a(Json::arrayValue);
  for (auto* p = set.pairs.Head(); p != nullptr; p = set.pairs.Next(p)) a.append(PairToJson(*p));
  return a;
}

Json::Value PduToJson(const XMBS_CTpdu& m) {
  Json::Value j;
  Json::Value h(Json::arrayValue);
  for (uint32_t w :
       {m.w0, m.sender, m.receiver, m.senderObj, m.receiverObj, m.msgId, m.w6, m.status, m.w8, m.w9}) {
    h.append(Json::UInt64(w));
  }
  j["header"] = h;
  j["pairs"] = SetToJson(m.pairs);
  return j;
}

// Gives one-line text for comparing. Json::Value equality also looks at the number kind, and a
// parsed 5 is signed while the ones built here are unsigned; as text they are equal.
std::string Canon(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Appends one random pair to set, recursing for nested sets. An array is allocated only for a
// non-zero count, as the reader does it.
void RandomPair(std::mt19937& rng, XMBS_CTkeyValueSet& set, int depth) {
  std::vector<uint32_t> types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20};
  // Set types are offered at depths 0 and 1 alone, which ends the recursion: pairs at depth 2 are
  // flat. Type 20 stands among the others as an unknown type without a value.
  if (depth < 2) types.insert(types.end(), {14, 15});
  auto t = types[rng() % types.size()];
  auto* p = new XMBS_CTkeyValuePair;
  p->key = static_cast<uint32_t>(rng());
  p->type = t;
  auto text = [&](int max) {
    std::string s;
    int n = static_cast<int>(rng() % (max + 1));
    // Yields 1 to 255 and never 0, because a NUL inside the text would end the string early on the
    // wire.
    for (int i = 0; i < n; ++i) s += static_cast<char>(1 + rng() % 255);
    return s;
  };
  switch (t) {
    case 1:
    case 2:
    case 3:
    case 5:
      p->value.u32 = static_cast<uint32_t>(rng());
      break;
    case 4:
      p->value.byte = static_cast<uint8_t>(rng());
      break;
    case 6:
      // C++ leaves open which of the two draws comes first, so compilers may differ in the value.
      // The description is taken from the finished message, so the check holds either way.
      p->value.u64 = (uint64_t(rng()) << 32) | rng();
      break;
    case 7:
      p->count = rng() % 41;
      if (p->count) {
        p->value.bytes = new uint8_t[p->count];
        for (uint32_t i = 0; i < p->count; ++i) p->value.bytes[i] = static_cast<uint8_t>(rng());
      }
      break;
    case 8:
    case 9:
    case 11:
      p->count = rng() % 9;
      if (p->count) {
        p->value.words = new uint32_t[p->count];
        for (uint32_t i = 0; i < p->count; ++i) p->value.words[i] = static_cast<uint32_t>(rng());
      }
      break;
    case 12:
      p->count = rng() % 6;
      if (p->count) {
        p->value.quads = new uint64_t[p->count];
        for (uint32_t i = 0; i < p->count; ++i) p->value.quads[i] = (uint64_t(rng()) << 32) | rng();
      }
      break;
    case 10:
      p->count = rng() % 5;
      if (p->count) {
        p->value.strings = new XMBS_CTstring[p->count];
        for (uint32_t i = 0; i < p->count; ++i) p->value.strings[i] = text(9).c_str();
      }
      break;
    case 13:
      p->text = text(20).c_str();
      break;
    case 14: {
      // Allocated even if no pairs follow, unlike the arrays, because PairToJson dereferences it.
      p->value.sets = new XMBS_CTkvset;
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) RandomPair(rng, *p->value.sets, depth + 1);
      break;
    }
    case 15:
      p->count = rng() % 4;
      if (p->count) {
        p->value.sets = new XMBS_CTkvset[p->count];
        for (uint32_t s = 0; s < p->count; ++s) {
          int n = static_cast<int>(rng() % 4);
          for (int i = 0; i < n; ++i) RandomPair(rng, p->value.sets[s], depth + 1);
        }
      }
      break;
    default:
      break;
  }
  // The set owns the pair from here on, so nothing is deleted in this function.
  set.pairs.AddTail(p);
}

TEST(XmbsCodec, AgreesWithIndependentPythonCodecOnRandomMessages) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  // python -> C++: python's frames decode to its description and re-encode byte for byte.
  const std::string py_frames = dir + "/py.bin", py_desc = dir + "/py.json";
  auto gen =
      testing::RunPython({testing::TestData("xmbs_codec.py"), "gen", "20261215", "200", py_frames, py_desc});
  ASSERT_EQ(gen.code, 0) << "python3 codec failed: " << gen.out;
  std::ifstream fin(py_frames, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(fin)), std::istreambuf_iterator<char>());
  Json::Value want;
  std::ifstream dj(py_desc);
  Json::CharReaderBuilder rb;
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(rb, dj, &want, &errs)) << errs;
  size_t at = 0;
  Json::ArrayIndex i = 0;
  // The frames lie in the file with no separator, and consumed from one gives the start of the
  // next. A refused frame ends the test, so the loop cannot stall on a step of 0.
  while (at < data.size()) {
    XMBS_CTpdu m;
    m.w0 = want[i]["header"][0].asUInt();  // word 0 is never read from the wire
    uint32_t consumed = 0;
    ASSERT_EQ(m.Unpack(data.data() + at, static_cast<uint32_t>(data.size() - at), &consumed), kXmbsOk) << i;
    EXPECT_EQ(Canon(PduToJson(m)), Canon(want[i])) << "frame " << i;
    Bytes again = Frame(m);
    EXPECT_EQ(again, Bytes(data.begin() + at, data.begin() + at + consumed)) << "frame " << i;
    at += consumed;
    ++i;
  }
  // Catches a file that holds fewer frames than were described.
  EXPECT_EQ(i, want.size());

  // C++ -> python: our frames decode in python to our description.
  std::mt19937 rng(4242);
  std::ofstream fout(dir + "/cc.bin", std::ios::binary);
  Json::Value desc(Json::arrayValue);
  for (int n = 0; n < 200; ++n) {
    XMBS_CTpdu m;
    for (uint32_t* w : {&m.w0, &m.sender, &m.receiver, &m.senderObj, &m.receiverObj, &m.msgId, &m.w6,
                        &m.status, &m.w8, &m.w9}) {
      *w = static_cast<uint32_t>(rng());
    }
    int pairs = static_cast<int>(rng() % 13);
    // Up to 12 pairs at the top level, and none in some messages, so empty frames are covered too.
    for (int k = 0; k < pairs; ++k) RandomPair(rng, m.pairs, 0);
    Bytes f = Frame(m);
    fout.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    desc.append(PduToJson(m));
  }
  // Closed before python starts, so that buffered frames are on disk when it reads them.
  fout.close();
  // The temporary stream is destroyed at the end of this statement, which flushes the file in time
  // for the check.
  std::ofstream(dir + "/cc.json") << Canon(desc);
  auto check =
      testing::RunPython({testing::TestData("xmbs_codec.py"), "check", dir + "/cc.bin", dir + "/cc.json"});
  EXPECT_EQ(check.code, 0) << check.out;
  // 200 is the number of messages written by the loop above; change both together.
  EXPECT_EQ(check.out, "ok 200\n");
}

}  // namespace
}  // namespace legacy::xmbs
