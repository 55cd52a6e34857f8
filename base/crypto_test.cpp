#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));

  Sha256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  h.Update("abc");  // starts over after Finish
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, HmacSha256KnownVectors) {
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("k", "d").size(), 32u);
}

TEST(Crypto, RandomAndConstantTimeCompare) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(8).value());
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(RandomHex(8)->size(), 16u);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);

  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
}

TEST(Crypto, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FF10").value(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(HexDecode("abc").error().text(), kHexInvalid);
  EXPECT_EQ(HexDecode("zz").error().text(), kHexInvalid);
}

TEST(Crypto, Base64FormsEncodeAndDecode) {
  struct Case {
    std::string bytes;
    const char *std, *raw_std, *url, *raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kURL), c.url);
    EXPECT_EQ(Base64Encode(c.bytes, Base64::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std, Base64::kStd).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.raw_std, Base64::kRawStd).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.url, Base64::kURL).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value(), c.bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
}

TEST(Crypto, Base64DecodeRejects) {
  struct Case {
    const char* text;
    Base64 form;
  };
  const Case bad[] = {
      {"Zg", Base64::kStd},          // padding missing
      {"Zg=", Base64::kStd},         // padding short
      {"Zg===", Base64::kStd},
      {"Zm9v=", Base64::kStd},
      {"Z", Base64::kStd},
      {"Zg==Zg==", Base64::kStd},    // data after padding
      {"Zg==", Base64::kRawStd},     // raw forms take no padding
      {"-_8=", Base64::kStd},        // URL alphabet in the standard form
      {"+/8=", Base64::kURL},
      {"Zm9v YmFy", Base64::kStd},
      {"Zm9\x80", Base64::kRawStd},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.text, c.form);
    EXPECT_FALSE(r) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().Is(kBase64Invalid));
    }
  }
}

}  // namespace
}  // namespace base
