// LZHUF (LZSS with adaptive Huffman coding) between memory buffers, with the classic
// parameters: 4096-byte ring, 60-byte look-ahead, threshold 2. The coded buffer is a
// 4-byte little-endian count of the uncoded bytes followed by the code bytes.
//   uint32_t code = LzhufEncode(frame, len, out, sizeof out);     // out holds 4 + code bytes
//   uint32_t n = LzhufDecode(out, 4 + code, back, sizeof back);   // n == len
#pragma once

#include <cstdint>

namespace legacy::xmbs {

// Codes input into output and returns the coded size: the number of code bytes the
// coder produced, not counting the 4-byte count. Bytes past capacity are dropped, so
// the output is whole only when 4 + result <= capacity.
uint32_t LzhufEncode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity);

// Reads the count and decodes until that many bytes are produced or the output is
// full; input past its end reads as zero bits. Returns the bytes written (0 when the
// input is shorter than the 4-byte count).
uint32_t LzhufDecode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity);

// The count at the front of a coded buffer (0 when shorter than 4 bytes).
uint32_t LzhufCodedCount(const uint8_t* input, uint32_t length);

}  // namespace legacy::xmbs
