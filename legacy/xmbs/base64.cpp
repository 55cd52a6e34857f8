/*
 * Turns Base64 text into bytes in two passes: the first measures the leading run of alphabet
 * characters, the second converts it group by group, four characters to three bytes. One 256-entry
 * table, built at compile time, serves both the stop test and the translation. The length and
 * decode functions measure the same run, so a buffer sized by the first holds what the second
 * writes.
 */
#include "legacy/xmbs/base64.h"

#include <array>
#include <string>

namespace legacy::xmbs {
namespace {

// Alphabet values are 0 to 63, so 64 cannot be mistaken for one.
constexpr uint8_t kEnd = 64;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kEnd;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

// The cast keeps bytes from 0x80 from being negative indexes where char is signed.
uint8_t Value(char c) { return kTable[static_cast<unsigned char>(c)]; }

int32_t AlphabetRun(const char* text) {
  int32_t n = 0;
  while (Value(text[n]) != kEnd) ++n;
  return n;
}

}  // namespace

int32_t Base64DecodedLength(const char* text) {
  const int32_t n = AlphabetRun(text);
  return ((n + 3) / 4) * 3 + 1;
}

int32_t Base64Decode(unsigned char* out, const char* text) {
  const int32_t n = AlphabetRun(text);
  const char* in = text;
  unsigned char* o = out;
  int32_t remaining = n;
  // The last group, even a full one, is left for the lines below, so remaining ends as 1 to 4 for
  // non-empty input.
  while (remaining > 4) {
    const uint8_t a = Value(in[0]), b = Value(in[1]), c = Value(in[2]), d = Value(in[3]);
    *o++ = static_cast<unsigned char>(a << 2 | b >> 4);
    *o++ = static_cast<unsigned char>(b << 4 | c >> 2);
    *o++ = static_cast<unsigned char>(c << 6 | d);
    in += 4;
    remaining -= 4;
  }
  if (remaining > 1) *o++ = static_cast<unsigned char>(Value(in[0]) << 2 | Value(in[1]) >> 4);
  if (remaining > 2) *o++ = static_cast<unsigned char>(Value(in[1]) << 4 | Value(in[2]) >> 2);
  if (remaining > 3) *o++ = static_cast<unsigned char>(Value(in[2]) << 6 | Value(in[3]));
  *o = 0;
  if (n == 0) return 0;
  const int32_t r = remaining;  // 1 to 4 characters in the last group
  // AQ has n = 2: 3 - 2 = 1 byte. AQIDB has n = 5 and r = 1: 6 - 3 = 3 bytes.
  return ((n + 3) / 4) * 3 - ((4 - r) % 4);
}

std::vector<uint8_t> Base64DecodeBytes(std::string_view text) {
  const std::string z(text);  // the decoder reads up to a terminator
  std::vector<uint8_t> out(static_cast<size_t>(Base64DecodedLength(z.c_str())));
  out.resize(static_cast<size_t>(Base64Decode(out.data(), z.c_str())));
  return out;
}

}  // namespace legacy::xmbs
