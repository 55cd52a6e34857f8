/*
 * Checks the decoder in two ways: a table of hand-written texts with their bytes and buffer sizes,
 * and a round trip over generated data. The table covers what ends the input and how incomplete
 * groups decode; the round trip covers the tail handling for lengths 0 to 40. Both compare the
 * vector function, and the table also checks the raw buffer functions.
 */
#include "legacy/xmbs/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace legacy::xmbs {
namespace {

struct Base64Case {
  const char* name;
  std::string text;
  std::vector<uint8_t> bytes;
  // Follows the characters before the first stop byte: AQIDB has 5, so ((5 + 3) / 4) * 3 + 1 = 7,
  // though only 3 bytes come out.
  int32_t length;  // Base64DecodedLength
};

TEST(Base64, DecodesThePrefixOfAlphabetCharacters) {
  const Base64Case cases[] = {
      {"four characters", "AQID", {1, 2, 3}, 4},
      {"two and two pads", "AQ==", {1}, 4},
      {"three and a pad", "AQI=", {1, 2}, 4},
      {"4k+1 drops the last", "AQIDB", {1, 2, 3}, 7},
      {"8+1 drops the last", "AQIDBAUGB", {1, 2, 3, 4, 5, 6}, 10},
      {"a space ends it", "AQ ID", {1}, 4},
      {"a line break ends it", "AQID\nBAUG", {1, 2, 3}, 4},
      {"a dash ends it", "AQ-D", {1}, 4},
      {"an underscore ends it", "AQID_w", {1, 2, 3}, 4},
      {"a high byte ends it", "AQ\xC3\xA9", {1}, 4},
      {"empty", "", {}, 1},
      {"a pad first", "=AQID", {}, 1},
      {"six and two pads", "AQIDBA==", {1, 2, 3, 4}, 7},
      {"all sixty-four", "+/+/", {0xFB, 0xFF, 0xBF}, 4},
      {"left-over bits ignored", "AR==", {1}, 4},
  };
  for (const Base64Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64DecodedLength(c.text.c_str()), c.length);
    // The 0xEE fill makes the terminator check meaningful: a zero at buf[n] must have been written
    // by the decoder.
    std::vector<unsigned char> buf(static_cast<size_t>(c.length) + 4, 0xEE);
    const int32_t n = Base64Decode(buf.data(), c.text.c_str());
    ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), c.bytes);
    EXPECT_EQ(buf[static_cast<size_t>(n)], 0) << "the trailing zero byte";
    // Strictly less, because the size must also leave room for the zero byte.
    EXPECT_LT(n, Base64DecodedLength(c.text.c_str())) << "the sized buffer holds it";
    EXPECT_EQ(Base64DecodeBytes(c.text), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryLengthUpToFortyBytes) {
  // Encoded here with the RFC's rules, so each residue of the length is covered.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t len = 0; len <= 40; ++len) {
    std::vector<uint8_t> data(len);
    // The cast wraps modulo 256, so the data also holds bytes from 0x80.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string text;
    for (size_t i = 0; i < len; i += 3) {
      uint32_t w = static_cast<uint32_t>(data[i]) << 16;
      if (i + 1 < len) w |= static_cast<uint32_t>(data[i + 1]) << 8;
      if (i + 2 < len) w |= data[i + 2];
      text += kAlphabet[(w >> 18) & 63];
      text += kAlphabet[(w >> 12) & 63];
      // A missing second or third byte becomes a pad, which the decoder takes as the end of input.
      text += i + 1 < len ? kAlphabet[(w >> 6) & 63] : '=';
      text += i + 2 < len ? kAlphabet[w & 63] : '=';
    }
    EXPECT_EQ(Base64DecodeBytes(text), data) << len;
  }
}

}  // namespace
}  // namespace legacy::xmbs
