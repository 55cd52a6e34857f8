// Little-endian frame writer and reader of XMBS messages and nested sets. The reader
// checks every count and length from the wire against the bytes it was given.
#include <cstring>
#include <initializer_list>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

// Bounded little-endian output. The first write that does not fit sets overflow_ for good: nothing
// more is copied, though pos_ keeps counting. Callers can therefore write a whole message without
// checks and test overflow() once at the end. With cap 10 and pos 8, a U32 copies no bytes and
// moves pos to 12.
class Writer {
 public:
  Writer(uint8_t* buf, uint32_t cap) : buf_(buf), cap_(cap) {}

  void Put(const void* data, uint64_t n) {
    if (overflow_ || pos_ + n > cap_) {
      overflow_ = true;
      pos_ += n;
      return;
    }
    // memcpy must not be given a null pointer even for zero bytes.
    if (n != 0) std::memcpy(buf_ + pos_, data, n);
    pos_ += n;
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Put(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  // Fills in a length that was unknown when its place was reserved, without moving pos_. After an
  // overflow it does nothing, as the output is refused anyway.
  void PatchU32(uint64_t at, uint32_t v) {
    if (overflow_ || at + 4 > cap_) return;
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::memcpy(buf_ + at, b, 4);
  }
  uint64_t pos() const { return pos_; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* buf_;
  // Held in 64 bits like pos_, so that pos_ + n is compared without wrapping at 4 GiB.
  uint64_t cap_;
  uint64_t pos_ = 0;
  bool overflow_ = false;
};

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. The caller must have checked that 4 bytes are there.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t ReadU64(const uint8_t* p) { return uint64_t(ReadU32(p)) | uint64_t(ReadU32(p + 4)) << 32; }

void WriteSet(Writer& w, const XMBS_CTkeyValueSet& set);

// A pair is a 16-byte header (key, count, value length, type) followed by its value. The length is
// written as 0 and patched once the value is out, because strings and nested sets have no size
// known up front. The string "abc" ends up with length 4, its NUL included.
void WritePair(Writer& w, const XMBS_CTkeyValuePair& p) {
  w.U32(p.key);
  w.U32(p.count);
  const uint64_t len_at = w.pos();
  w.U32(0);
  w.U32(p.type);
  const uint64_t start = w.pos();
  const uint32_t n = p.count;
  switch (p.type) {
    case kTypeValue32:
    case kTypeInt:
    case kTypeUInt:
    case kTypeFloat:
      w.U32(p.value.u32);
      break;
    case kTypeByte:
      w.Put(&p.value.byte, 1);
      break;
    case kTypeDouble:
      w.U64(p.value.u64);
      break;
    case kTypeBytes:
      if (n != 0 && p.value.bytes != nullptr) w.Put(p.value.bytes, n);
      break;
    case kTypeArray32:
    case kTypeUIntArray:
    case kTypeArray32b:
      if (p.value.words != nullptr) {
        for (uint32_t i = 0; i < n; ++i) w.U32(p.value.words[i]);
      }
      break;
    case kTypeArray64:
      if (p.value.quads != nullptr) {
        for (uint32_t i = 0; i < n; ++i) w.U64(p.value.quads[i]);
      }
      break;
    case kTypeStringArray:
      // Strings lie back to back, and the NUL after each is the sole separator ReadCString has to
      // split them again: "a" and "bc" take 5 bytes.
      if (p.value.strings != nullptr) {
        for (uint32_t i = 0; i < n; ++i)
          w.Put(p.value.strings[i].c_str(), p.value.strings[i].GetLength() + 1);
      }
      break;
    case kTypeString:
      w.Put(p.text.c_str(), p.text.GetLength() + 1);
      break;
    case kTypeKvset:
      if (p.value.sets != nullptr) {
        WriteSet(w, *p.value.sets);
      } else {
        w.U32(0);  // an absent set reads back as an empty one
      }
      break;
    case kTypeKvsetArray:
      if (p.value.sets != nullptr) {
        // The sets follow one another with no length of their own; a reader finds the next one by
        // walking the pairs of the one before.
        for (uint32_t i = 0; i < n; ++i) WriteSet(w, p.value.sets[i]);
      }
      break;
    default:
      break;  // unknown types carry no value bytes and a value length of 0
  }
  w.PatchU32(len_at, static_cast<uint32_t>(w.pos() - start));
}

// Recurses with WritePair for nested sets. Pairs go out in list order, and pairs.count must match
// the number of nodes, since the reader relies on it to know where the set ends.
void WriteSet(Writer& w, const XMBS_CTkeyValueSet& set) {
  w.U32(set.pairs.count);
  for (auto* p = set.pairs.Head(); p != nullptr; p = set.pairs.Next(p)) WritePair(w, *p);
}

// Reads pairs from buf[pos, end) into set. Every length is checked in 64 bits.
int ReadPairs(const uint8_t* buf, uint64_t end, uint64_t* pos, uint32_t count, XMBS_CTkeyValueSet* set,
              int depth);

// Reads a pair count and then that many pairs. depth grows by one per nested set, so a deeply
// nested frame fails with kXmbsNoFnd instead of using up the stack.
int ReadSet(const uint8_t* buf, uint64_t end, uint64_t* pos, XMBS_CTkeyValueSet* set, int depth) {
  if (depth > kMaxNestedSetDepth || *pos + 4 > end) return kXmbsNoFnd;
  const uint32_t count = ReadU32(buf + *pos);
  *pos += 4;
  return ReadPairs(buf, end, pos, count, set, depth);
}

// A string of the area [at, limit) that must end with a NUL inside it.
bool ReadCString(const uint8_t* buf, uint64_t limit, uint64_t* at, XMBS_CTstring* out) {
  // With *at equal to limit the search covers zero bytes and fails, which is how a list with fewer
  // strings than its count is caught.
  const void* nul = std::memchr(buf + *at, 0, limit - *at);
  if (nul == nullptr) return false;
  const uint64_t len = static_cast<const uint8_t*>(nul) - (buf + *at);
  out->Assign(reinterpret_cast<const char*>(buf + *at), len);
  *at += len + 1;
  return true;
}

// Decodes one value into p, whose count and type are already set. The caller must have checked
// that vstart + vlen lies inside the buffer. On failure p may be half filled, and ReadPairs
// deletes it.
int ReadValue(const uint8_t* buf, uint64_t vstart, uint64_t vlen, XMBS_CTkeyValuePair* p, uint64_t* next,
              int depth) {
  const uint64_t n = p->count;
  const uint64_t vend = vstart + vlen;
  const uint8_t* v = buf + vstart;
  *next = vend;
  // Except after a set array, the next pair starts at vend even if the value used fewer bytes: a
  // 4-byte integer sent with length 8 has its last 4 bytes skipped.
  switch (p->type) {
    case kTypeValue32:
    case kTypeInt:
    case kTypeUInt:
    case kTypeFloat:
      if (vlen < 4) return kXmbsNoFnd;
      p->value.u32 = ReadU32(v);
      return kXmbsOk;
    case kTypeByte:
      if (vlen < 1) return kXmbsNoFnd;
      p->value.byte = v[0];
      return kXmbsOk;
    case kTypeDouble:
      if (vlen < 8) return kXmbsNoFnd;
      p->value.u64 = ReadU64(v);
      return kXmbsOk;
    case kTypeBytes:
      // Checked before the allocation, so a large count backed by few bytes cannot make the reader
      // reserve memory for it.
      if (n > vlen) return kXmbsNoFnd;
      if (n != 0) {
        p->value.bytes = new uint8_t[n];
        std::memcpy(p->value.bytes, v, n);
      }
      return kXmbsOk;
    case kTypeArray32:
    case kTypeUIntArray:
    case kTypeArray32b:
      // n is 64 bits wide: a count of 0x40000001 needs 0x100000004 bytes and is refused, where a
      // 32-bit product would wrap to 4 and pass.
      if (n * 4 > vlen) return kXmbsNoFnd;
      if (n != 0) {
        p->value.words = new uint32_t[n];
        for (uint64_t i = 0; i < n; ++i) p->value.words[i] = ReadU32(v + 4 * i);
      }
      return kXmbsOk;
    case kTypeArray64:
      if (n * 8 > vlen) return kXmbsNoFnd;
      if (n != 0) {
        p->value.quads = new uint64_t[n];
        for (uint64_t i = 0; i < n; ++i) p->value.quads[i] = ReadU64(v + 8 * i);
      }
      return kXmbsOk;
    case kTypeStringArray: {
      if (n > vlen) return kXmbsNoFnd;  // each string takes at least its NUL
      if (n == 0) return kXmbsOk;
      p->value.strings = new XMBS_CTstring[n];
      uint64_t at = vstart;
      for (uint64_t i = 0; i < n; ++i) {
        if (!ReadCString(buf, vend, &at, &p->value.strings[i])) return kXmbsNoFnd;
      }
      return kXmbsOk;
    }
    case kTypeString: {
      uint64_t at = vstart;
      return ReadCString(buf, vend, &at, &p->text) ? kXmbsOk : kXmbsNoFnd;
    }
    case kTypeKvset: {
      // Hung on p before it is read, so that a failure inside still leaves it with its owner. The
      // nested read is limited by vend, not by the end of the frame, and so cannot run into the
      // following pair.
      p->value.sets = new XMBS_CTkvset;
      uint64_t at = vstart;
      return ReadSet(buf, vend, &at, p->value.sets, depth + 1);
    }
    case kTypeKvsetArray: {
      if (n * 4 > vlen) return kXmbsNoFnd;  // each block holds at least its pair count
      if (n == 0) return kXmbsOk;
      p->value.sets = new XMBS_CTkvset[n];
      uint64_t at = vstart;
      for (uint64_t i = 0; i < n; ++i) {
        int rc = ReadSet(buf, vend, &at, &p->value.sets[i], depth + 1);
        if (rc != kXmbsOk) return rc;
      }
      *next = at;  // the next pair starts right after the last block
      return kXmbsOk;
    }
    default:
      return kXmbsOk;  // unknown type: kept without a value, its bytes skipped
  }
}

// A wrong count is harmless to the loop, because each pair needs 16 header bytes and the read
// fails when they run out. Pairs read before a failure stay in set.
int ReadPairs(const uint8_t* buf, uint64_t end, uint64_t* pos, uint32_t count, XMBS_CTkeyValueSet* set,
              int depth) {
  for (uint32_t i = 0; i < count; ++i) {
    if (*pos + 16 > end) return kXmbsNoFnd;
    const uint8_t* h = buf + *pos;
    // Widened to 64 bits so that a length such as 0xFFFFFFF0 cannot wrap the end check below.
    const uint64_t vlen = ReadU32(h + 8);
    const uint64_t vstart = *pos + 16;
    if (vstart + vlen > end) return kXmbsNoFnd;
    auto* p = new XMBS_CTkeyValuePair;
    p->key = ReadU32(h);
    p->count = ReadU32(h + 4);
    p->type = ReadU32(h + 12);
    uint64_t next = 0;
    int rc = ReadValue(buf, vstart, vlen, p, &next, depth);
    if (rc != kXmbsOk) {
      delete p;
      return rc;
    }
    set->pairs.AddTail(p);
    *pos = next;
  }
  return kXmbsOk;
}

}  // namespace

// Frame layout: "FST" with its NUL, total length, ten header words, pair count, pairs, "FND" with
// its NUL. Without pairs that is 4 + 4 + 40 + 4 + 4 = 56 bytes. On kXmbsTooLarge the buffer may
// hold part of a frame and *length is 0.
int XMBS_CTpdu::Pack(uint8_t* buffer, uint32_t capacity, uint32_t* length) const {
  Writer w(buffer, capacity);
  w.Put("FST", 4);
  w.U32(0);
  for (uint32_t word : {w0, sender, receiver, senderObj, receiverObj, msgId, w6, status, w8, w9}) w.U32(word);
  WriteSet(w, pairs);
  w.Put("FND", 4);
  if (w.overflow() || w.pos() > 0xFFFFFFFFu) {
    if (length != nullptr) *length = 0;
    return kXmbsTooLarge;
  }
  w.PatchU32(4, static_cast<uint32_t>(w.pos()));
  if (length != nullptr) *length = static_cast<uint32_t>(w.pos());
  return kXmbsOk;
}

// Appends the decoded pairs to those already held and leaves w0 as it was. The header words are
// overwritten even if a later step fails, while *consumed stays 0 until success. The frame's own
// length word is not consulted: the pairs are walked within the given length.
int XMBS_CTpdu::Unpack(const uint8_t* buffer, uint32_t length, uint32_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (buffer == nullptr || length < 4 || std::memcmp(buffer, "FST", 4) != 0) return kXmbsNoFst;
  if (length < kMinFrameLength) return kXmbsNoFnd;
  uint32_t* words[] = {&sender, &receiver, &senderObj, &receiverObj, &msgId, &w6, &status, &w8, &w9};
  // Offset 12 skips the marker, the length and w0. The nine words end at 48, where the pair count
  // sits, and the pairs start at 52.
  for (int i = 0; i < 9; ++i) *words[i] = ReadU32(buffer + 12 + 4 * i);
  uint64_t pos = 52;
  int rc = ReadPairs(buffer, length, &pos, ReadU32(buffer + 48), &pairs, 0);
  if (rc != kXmbsOk) return rc;
  if (pos + 4 > length || std::memcmp(buffer + pos, "FND", 4) != 0) return kXmbsNoFnd;
  if (consumed != nullptr) *consumed = static_cast<uint32_t>(pos + 4);
  return kXmbsOk;
}

// A bare set has no markers or total length, just the pair count and the pairs, so an empty set
// takes 4 bytes.
int XMBS_CTkvset::Pack(uint8_t* buffer, uint32_t capacity, uint32_t* size) const {
  Writer w(buffer, capacity);
  WriteSet(w, *this);
  if (w.overflow()) {
    if (size != nullptr) *size = 0;
    return kXmbsTooLarge;
  }
  if (size != nullptr) *size = static_cast<uint32_t>(w.pos());
  return kXmbsOk;
}

// Appends to this set, and bytes after the last pair are no error; *consumed tells the caller
// where they begin.
int XMBS_CTkvset::Unpack(const uint8_t* buffer, uint32_t length, uint32_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (buffer == nullptr) return kXmbsNoFnd;
  uint64_t pos = 0;
  int rc = ReadSet(buffer, length, &pos, this, 0);
  if (rc != kXmbsOk) return rc;
  if (consumed != nullptr) *consumed = static_cast<uint32_t>(pos);
  return kXmbsOk;
}

}  // namespace legacy::xmbs
