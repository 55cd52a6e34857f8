// LZHUF after the published algorithm of Okumura and Yoshizaki. Each call builds its own
// coder state; only the position code tables are shared (and constant).
#include "legacy/xmbs/lzhuf.h"

#include <array>
#include <cstring>
#include <memory>

namespace legacy::xmbs {
namespace {

constexpr int N = 4096;
constexpr int F = 60;
constexpr int kThreshold = 2;
constexpr int kNil = N;
// Symbols 0..255 are literal bytes and 256..313 are match lengths 3..60, coded as 255 - kThreshold
// + length: length 3 becomes 256, length 60 becomes 313.
constexpr int kNChar = 256 - kThreshold + F;  // 314 symbols
constexpr int T = kNChar * 2 - 1;             // 627 nodes
constexpr int R = T - 1;                      // root
constexpr unsigned kMaxFreq = 0x8000;

// Code length in bits for each value of a position's upper six bits. Small values, meaning near
// matches, get the short codes, which is why InsertNode prefers the nearest of equal matches.
constexpr uint8_t kPLen[64] = {3, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                               6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                               7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
// The codes themselves, left-aligned in a byte; EncodePosition shifts them down by 8 - kPLen
// before writing.
constexpr uint8_t kPCode[64] = {0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90,
                                0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2,
                                0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE, 0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC,
                                0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE, 0xF0, 0xF1, 0xF2, 0xF3,
                                0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// Decoding tables derived from the prefix code: for each leading byte, the upper six
// position bits and the code's length.
struct DecodeTables {
  std::array<uint8_t, 256> code{};
  std::array<uint8_t, 256> len{};
  constexpr DecodeTables() {
    for (int i = 0; i < 64; ++i) {
      // A code of length L owns each byte that starts with it, 2^(8-L) of them. Entry 1 has code
      // 0x20 and length 4, so bytes 0x20..0x2F all map to 1. The spans add up to 256, so no byte
      // is left without an entry.
      int span = 1 << (8 - kPLen[i]);
      for (int j = 0; j < span; ++j) {
        code[kPCode[i] + j] = static_cast<uint8_t>(i);
        len[kPCode[i] + j] = kPLen[i];
      }
    }
  }
};
constexpr DecodeTables kD;

// The adaptive Huffman tree shared by encoder and decoder.
struct Huffman {
  // Nodes are kept in ascending order of frequency, with siblings side by side; Update and
  // Reconstruct both preserve this. The extra slot at T is a sentinel.
  unsigned freq[T + 1];
  // Entries below T give a node's parent; entry T + c gives the leaf that currently holds symbol
  // c.
  int prnt[T + kNChar];
  // A value below T is the first of two adjacent children; a value of T or more marks a leaf for
  // symbol value - T.
  int son[T];

  void Start() {
    for (int i = 0; i < kNChar; ++i) {
      freq[i] = 1;
      son[i] = i + T;
      prnt[i + T] = i;
    }
    for (int i = 0, j = kNChar; j <= R; i += 2, ++j) {
      freq[j] = freq[i] + freq[i + 1];
      son[j] = i;
      prnt[i] = prnt[i + 1] = j;
    }
    // The sentinel is above any frequency the root can reach, so the scan in Update stops there
    // without a bounds check.
    freq[T] = 0xFFFF;
    // Parent 0 marks the root and ends the climb in Update. Reconstruct leaves this entry alone,
    // since the root is nobody's child.
    prnt[R] = 0;
  }

  // Halves the leaf frequencies (rounded up) and rebuilds the tree.
  void Reconstruct() {
    int j = 0;
    for (int i = 0; i < T; ++i) {
      if (son[i] >= T) {
        // Rounding up keeps each frequency at 1 or more. Leaves move to the front in their old
        // order, so they stay sorted.
        freq[j] = (freq[i] + 1) / 2;
        son[j] = son[i];
        ++j;
      }
    }
    for (int i = 0, k, jj = kNChar; jj < T; i += 2, ++jj) {
      k = i + 1;
      unsigned f = freq[jj] = freq[i] + freq[k];
      // Finds the slot that keeps the order. The scan ends at i + 1 at the latest, because the sum
      // is never below either child's frequency.
      for (k = jj - 1; f < freq[k]; --k) {
      }
      ++k;
      const size_t n = static_cast<size_t>(jj - k);
      std::memmove(&freq[k + 1], &freq[k], n * sizeof freq[0]);
      freq[k] = f;
      std::memmove(&son[k + 1], &son[k], n * sizeof son[0]);
      son[k] = i;
    }
    for (int i = 0; i < T; ++i) {
      int k = son[i];
      if (k >= T) {
        prnt[k] = i;
      } else {
        prnt[k] = prnt[k + 1] = i;
      }
    }
  }

  // Adds one to the frequency of symbol c along its path to the root. Encoder and decoder must
  // call it once per symbol, after coding it with the old tree, or their trees drift apart and the
  // rest of the stream is misread.
  void Update(int c) {
    if (freq[R] == kMaxFreq) Reconstruct();
    c = prnt[c + T];
    do {
      unsigned k = ++freq[c];
      int l = c + 1;
      // The order is broken, so the node trades places with the last one whose frequency is still
      // smaller. With frequencies 1, 1, 1, 2 and node 0 raised to 2, it swaps with node 2.
      // Children's parent links follow the swap, and the climb goes on from the new place.
      if (k > freq[l]) {
        while (k > freq[++l]) {
        }
        --l;
        freq[c] = freq[l];
        freq[l] = k;
        int i = son[c];
        prnt[i] = l;
        if (i < T) prnt[i + 1] = l;
        int j = son[l];
        son[l] = i;
        prnt[j] = c;
        if (j < T) prnt[j + 1] = c;
        son[c] = j;
        c = l;
      }
    } while ((c = prnt[c]) != 0);
  }
};

class BitWriter {
 public:
  BitWriter(uint8_t* out, uint32_t cap) : out_(out), cap_(cap) {}
  // Writes the low nbits of bits, most significant first (nbits <= 24).
  void Put(uint32_t bits, int nbits) {
    // At most 7 bits are left over from earlier calls, so 24 more still fit in the 32-bit
    // accumulator.
    acc_ = (acc_ << nbits) | (bits & ((1u << nbits) - 1));
    nacc_ += nbits;
    while (nacc_ >= 8) {
      nacc_ -= 8;
      Byte(static_cast<uint8_t>(acc_ >> nacc_));
    }
    acc_ &= (1u << nacc_) - 1;
  }
  void Flush() {
    // Pads the last byte with zero bits on the right: leftover bits 101 become 0xA0.
    if (nacc_ > 0) Byte(static_cast<uint8_t>(acc_ << (8 - nacc_)));
    nacc_ = 0;
    acc_ = 0;
  }
  uint32_t size() const { return size_; }

 private:
  void Byte(uint8_t b) {
    // The size grows even for dropped bytes, so the caller learns the full length. The 64-bit sum
    // keeps the comparison from wrapping.
    if (4ull + size_ < cap_) out_[4 + size_] = b;
    ++size_;
  }
  uint8_t* out_;
  uint32_t cap_;
  uint32_t acc_ = 0;
  int nacc_ = 0;
  uint32_t size_ = 0;
};

struct Encoder {
  Huffman h;
  // The first F - 1 bytes of the ring are repeated after its end, so a 60-byte string starting
  // anywhere in the ring can be compared without wrapping the index.
  uint8_t text[N + F - 1];
  // Binary search trees over ring positions, one per first byte; rson[N + 1 + byte] is the root
  // link. A dad of kNil means the position is in no tree. Slot N of each array takes writes made
  // through a kNil link, which spares the relinking code a check.
  int lson[N + 1], rson[N + 257], dad[N + 1];
  int match_position = 0, match_length = 0;

  void InitTree() {
    for (int i = N + 1; i <= N + 256; ++i) rson[i] = kNil;
    for (int i = 0; i < N; ++i) dad[i] = kNil;
  }

  // Adds the string at r to its tree and, on the way down, leaves the longest match in
  // match_length and match_position. The position is the distance back minus one, so the byte just
  // before r is 0.
  void InsertNode(int r) {
    int cmp = 1;
    const uint8_t* key = &text[r];
    int p = N + 1 + key[0];
    rson[r] = lson[r] = kNil;
    match_length = 0;
    for (;;) {
      if (cmp >= 0) {
        if (rson[p] != kNil) {
          p = rson[p];
        } else {
          rson[p] = r;
          dad[r] = p;
          return;
        }
      } else {
        if (lson[p] != kNil) {
          p = lson[p];
        } else {
          lson[p] = r;
          dad[r] = p;
          return;
        }
      }
      int i;
      for (i = 1; i < F; ++i) {
        if ((cmp = key[i] - text[p + i]) != 0) break;
      }
      if (i > kThreshold) {
        if (i > match_length) {
          match_position = ((r - p) & (N - 1)) - 1;
          if ((match_length = i) >= F) break;
        }
        // Among matches of equal length the nearest wins, as its position code is never longer.
        if (i == match_length) {
          int c = ((r - p) & (N - 1)) - 1;
          if (c < match_position) match_position = c;
        }
      }
    }
    // A full-length match: r replaces p in the tree.
    dad[r] = dad[p];
    lson[r] = lson[p];
    rson[r] = rson[p];
    dad[lson[p]] = r;
    dad[rson[p]] = r;
    if (rson[dad[p]] == p) {
      rson[dad[p]] = r;
    } else {
      lson[dad[p]] = r;
    }
    dad[p] = kNil;
  }

  // Removes a position before its text is overwritten; otherwise the tree would be ordered by
  // bytes that are gone. With two children, its place goes to the largest node of the left
  // subtree. Positions not in a tree are ignored.
  void DeleteNode(int p) {
    if (dad[p] == kNil) return;
    int q;
    if (rson[p] == kNil) {
      q = lson[p];
    } else if (lson[p] == kNil) {
      q = rson[p];
    } else {
      q = lson[p];
      if (rson[q] != kNil) {
        do {
          q = rson[q];
        } while (rson[q] != kNil);
        rson[dad[q]] = lson[q];
        dad[lson[q]] = dad[q];
        lson[q] = lson[p];
        dad[lson[p]] = q;
      }
      rson[q] = rson[p];
      dad[rson[p]] = q;
    }
    dad[q] = dad[p];
    if (rson[dad[p]] == p) {
      rson[dad[p]] = q;
    } else {
      lson[dad[p]] = q;
    }
    dad[p] = kNil;
  }

  void EncodeChar(BitWriter& w, int c) {
    // Walk from the leaf to the root; the bits come out root first. Kept in 32 bits so
    // a tree deeper than 16 levels still codes correctly.
    uint32_t code = 0;
    int len = 0;
    int k = h.prnt[c + T];
    do {
      // The second child of a pair has an odd index, so the low bit of the node number is the
      // branch taken. The decoder mirrors this by adding the bit it reads to son.
      if (k & 1) code |= 1u << len;
      ++len;
    } while ((k = h.prnt[k]) != R);
    if (len > 16) {
      w.Put(code >> 16, len - 16);
      w.Put(code & 0xFFFF, 16);
    } else {
      w.Put(code, len);
    }
    h.Update(c);
  }

  // Codes the upper six bits by table and the lower six as they are. Position 100 is 1 * 64 + 36:
  // code 0010, then 100100, ten bits in all.
  void EncodePosition(BitWriter& w, int c) {
    int i = c >> 6;
    w.Put(kPCode[i] >> (8 - kPLen[i]), kPLen[i]);
    w.Put(static_cast<uint32_t>(c & 0x3F), 6);
  }
};

class BitReader {
 public:
  BitReader(const uint8_t* in, uint32_t len) : in_(in), len_(len) {}
  int Bit() {
    Fill();
    int b = (buf_ >> 15) & 1;
    buf_ = (buf_ << 1) & 0xFFFF;
    --n_;
    return b;
  }
  int Byte() {
    Fill();
    int b = (buf_ >> 8) & 0xFF;
    buf_ = (buf_ << 8) & 0xFFFF;
    n_ -= 8;
    return b;
  }

 private:
  void Fill() {
    // Leaves at least 9 valid bits at the top of the 16-bit window, enough for either a Bit or a
    // Byte call.
    while (n_ <= 8) {
      uint32_t c = pos_ < len_ ? in_[pos_] : 0;  // past the end: zero bits
      ++pos_;
      buf_ |= c << (8 - n_);
      n_ += 8;
    }
  }
  const uint8_t* in_;
  uint32_t len_;
  // 64 bits wide, because it keeps counting past the end of the input and must not wrap back to
  // its start.
  uint64_t pos_ = 0;
  uint32_t buf_ = 0;
  int n_ = 0;
};

void PutCount(uint8_t* out, uint32_t cap, uint32_t count) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (i < cap) out[i] = static_cast<uint8_t>(count >> (8 * i));
  }
}

}  // namespace

uint32_t LzhufCodedCount(const uint8_t* input, uint32_t length) {
  if (input == nullptr || length < 4) return 0;
  return uint32_t(input[0]) | uint32_t(input[1]) << 8 | uint32_t(input[2]) << 16 | uint32_t(input[3]) << 24;
}

uint32_t LzhufEncode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity) {
  PutCount(output, capacity, length);
  if (length == 0) return 0;
  auto e = std::make_unique<Encoder>();
  std::memset(e->text, 0, sizeof e->text);
  BitWriter w(output, capacity);
  uint32_t in = 0;
  auto next = [&](int* c) {
    if (in >= length) return false;
    *c = input[in++];
    return true;
  };
  e->h.Start();
  e->InitTree();
  int s = 0;
  int r = N - F;
  // The history starts as spaces, and LzhufDecode fills its ring the same way, so matches may
  // refer to text from before the first byte.
  std::memset(e->text, ' ', static_cast<size_t>(r));
  int len = 0;
  int c = 0;
  for (; len < F && next(&c); ++len) e->text[r + len] = static_cast<uint8_t>(c);
  for (int i = 1; i <= F; ++i) e->InsertNode(r - i);
  // Inserted last, so that the match fields describe the string about to be coded.
  e->InsertNode(r);
  do {
    // Near the end of input the look-ahead holds stale bytes past len; a match may not cover them.
    if (e->match_length > len) e->match_length = len;
    if (e->match_length <= kThreshold) {
      e->match_length = 1;
      e->EncodeChar(w, e->text[r]);
    } else {
      e->EncodeChar(w, 255 - kThreshold + e->match_length);
      e->EncodePosition(w, e->match_position);
    }
    const int last = e->match_length;
    int i = 0;
    // Testing i first matters: next consumes a byte, which would be lost if the limit stopped the
    // loop afterwards.
    for (; i < last && next(&c); ++i) {
      e->DeleteNode(s);
      e->text[s] = static_cast<uint8_t>(c);
      if (s < F - 1) e->text[s + N] = static_cast<uint8_t>(c);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      e->InsertNode(r);
    }
    // Input has run out: the window still slides over the coded bytes while len shrinks, and
    // nothing is inserted once it reaches 0.
    while (i++ < last) {
      e->DeleteNode(s);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      if (--len) e->InsertNode(r);
    }
  } while (len > 0);
  w.Flush();
  return w.size();
}

uint32_t LzhufDecode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t capacity) {
  if (input == nullptr || length < 4) return 0;
  const uint32_t count = LzhufCodedCount(input, length);
  if (count == 0) return 0;
  auto h = std::make_unique<Huffman>();
  h->Start();
  uint8_t ring[N];
  std::memset(ring, ' ', N - F);
  std::memset(ring + (N - F), 0, F);
  BitReader bits(input + 4, length - 4);
  int r = N - F;
  uint32_t produced = 0;
  while (produced < count) {
    int c = h->son[R];
    while (c < T) c = h->son[c + bits.Bit()];
    c -= T;
    h->Update(c);
    if (c < 256) {
      if (produced >= capacity) return produced;
      output[produced++] = static_cast<uint8_t>(c);
      ring[r++] = static_cast<uint8_t>(c);
      r &= N - 1;
    } else {
      // Eight bits cover the longest prefix code, and any surplus already belongs to the lower six
      // bits. For position 100 the byte is 0x29: entry 1, length 4, so two more bits follow. That
      // gives 0xA4, whose low six bits are 36.
      int b = bits.Byte();
      int pos = kD.code[b] << 6;
      int extra = kD.len[b] - 2;
      while (extra--) b = (b << 1) + bits.Bit();
      pos |= b & 0x3F;
      const int from = (r - pos - 1) & (N - 1);
      const int n = c - 255 + kThreshold;
      // Copies byte by byte through the ring because a match may overlap its own output: position
      // 0 with length 60 repeats the last byte 60 times.
      for (int k = 0; k < n && produced < count; ++k) {
        if (produced >= capacity) return produced;
        uint8_t v = ring[(from + k) & (N - 1)];
        output[produced++] = v;
        ring[r++] = v;
        r &= N - 1;
      }
    }
  }
  return produced;
}

}  // namespace legacy::xmbs
