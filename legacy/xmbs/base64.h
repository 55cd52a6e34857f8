// Base64 (RFC 4648 standard alphabet) decoding of the legacy runtime: the input is the
// run of alphabet characters at the start of a zero-terminated text; the first other
// byte ("=", white space, "-", "_", NUL, any byte from 0x80) ends it.
//   std::vector<unsigned char> buf(Base64DecodedLength(text));
//   int32_t n = Base64Decode(buf.data(), text);   // buf[n] == 0
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace legacy::xmbs {

// The buffer Base64Decode needs: ((n + 3) / 4) * 3 + 1 for n leading alphabet characters.
int32_t Base64DecodedLength(const char* text);
// Writes the decoded bytes and one zero byte to out; returns the number of decoded bytes.
// out is not bounded: size it with Base64DecodedLength.
int32_t Base64Decode(unsigned char* out, const char* text);
// The decoded bytes of text (which may hold no NUL: it ends the input as any
// non-alphabet byte does).
std::vector<uint8_t> Base64DecodeBytes(std::string_view text);

}  // namespace legacy::xmbs
