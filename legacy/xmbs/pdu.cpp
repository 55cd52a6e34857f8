/*
 * Implements the message type: a fixed header plus a set of typed key-value pairs. Setters build a
 * pair holding its own copy of the value and hand it to the set; getters look a pair up by key and
 * check its type before they give out the value. Copying a message copies header and pairs, while
 * TakeFrom moves the pairs without copying them.
 */
#include "legacy/xmbs/pdu.h"

#include <cstring>

#include "legacy/xmbs/array_copy.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

// The caller fills in the value and passes the pair on to Put; until then nothing else refers to
// it.
XMBS_CTkeyValuePair* NewPair(uint32_t key, uint32_t type) {
  auto* p = new XMBS_CTkeyValuePair;
  p->key = key;
  p->type = type;
  return p;
}

// Runs fn only when the key exists with exactly the requested type, so on either error the
// caller's output variables stay untouched. There is no conversion: an int read as a byte gives
// kXmbsTypeMismatch.
template <class Fn>
int Get(const XMBS_CTkeyValueSet& set, uint32_t key, uint32_t type, Fn&& fn) {
  const auto* p = set.Find(key);
  if (p == nullptr) return kXmbsKeyNotFound;
  if (p->type != type) return kXmbsTypeMismatch;
  fn(*p);
  return kXmbsOk;
}

}  // namespace

// The node base is default-constructed, so the copy of a queued message belongs to no list.
XMBS_CTpdu::XMBS_CTpdu(const XMBS_CTpdu& other) : XMBS_Node(), pairs(other.pairs) { CopyHeader(other); }

// Neither step touches the node links, so a message that is in a list keeps its place there when
// assigned to.
XMBS_CTpdu& XMBS_CTpdu::operator=(const XMBS_CTpdu& other) {
  if (this != &other) {
    CopyHeader(other);
    pairs = other.pairs;
  }
  return *this;
}

XMBS_CTpdu::~XMBS_CTpdu() { pairs.RemoveAll(); }

// Takes over the pair list by moving its head, tail and count. That is enough because nodes point
// only to each other, not to their list. The other message keeps its header but ends up with no
// pairs.
void XMBS_CTpdu::TakeFrom(XMBS_CTpdu& other) {
  // Without this check, a message taking from itself would remove its own pairs first.
  if (this == &other) return;
  CopyHeader(other);
  pairs.RemoveAll();
  XMBS_NodeList& mine = pairs.pairs;
  XMBS_NodeList& theirs = other.pairs.pairs;
  mine.head = theirs.head;
  mine.tail = theirs.tail;
  mine.count = theirs.count;
  // The other message clears its set when destroyed, so it must no longer refer to the pairs that
  // now belong here.
  theirs.head = theirs.tail = nullptr;
  theirs.count = 0;
}

void XMBS_CTpdu::CopyHeader(const XMBS_CTpdu& o) {
  w0 = o.w0;
  sender = o.sender;
  receiver = o.receiver;
  senderObj = o.senderObj;
  receiverObj = o.receiverObj;
  msgId = o.msgId;
  w6 = o.w6;
  status = o.status;
  w8 = o.w8;
  w9 = o.w9;
}

int XMBS_CTpdu::GetUInt(uint32_t key, uint32_t* out) const { return pairs.GetUInt(key, out); }
int XMBS_CTpdu::GetString(uint32_t key, XMBS_CTstring* out) const { return pairs.GetString(key, out); }

int XMBS_CTpdu::GetInt(uint32_t key, int32_t* out) const {
  return Get(pairs, key, kTypeInt, [&](const XMBS_CTkeyValuePair& p) { *out = p.value.i32; });
}
int XMBS_CTpdu::GetByte(uint32_t key, uint8_t* out) const {
  return Get(pairs, key, kTypeByte, [&](const XMBS_CTkeyValuePair& p) { *out = p.value.byte; });
}
// Gives out a pointer into the stored pair, not a copy, so it must not be used after that pair or
// the message is gone. An empty value gives null and length 0 with kXmbsOk. The array getters
// below work the same way.
int XMBS_CTpdu::GetBytes(uint32_t key, const uint8_t** data, uint32_t* length) const {
  return Get(pairs, key, kTypeBytes, [&](const XMBS_CTkeyValuePair& p) {
    *data = p.count != 0 ? p.value.bytes : nullptr;
    *length = p.count;
  });
}
int XMBS_CTpdu::GetUIntArray(uint32_t key, const uint32_t** data, uint32_t* count) const {
  return Get(pairs, key, kTypeUIntArray, [&](const XMBS_CTkeyValuePair& p) {
    *data = p.count != 0 ? p.value.words : nullptr;
    *count = p.count;
  });
}
int XMBS_CTpdu::GetStringArray(uint32_t key, const XMBS_CTstring** data, uint32_t* count) const {
  return Get(pairs, key, kTypeStringArray, [&](const XMBS_CTkeyValuePair& p) {
    *data = p.count != 0 ? p.value.strings : nullptr;
    *count = p.count;
  });
}
int XMBS_CTpdu::GetKvset(uint32_t key, const XMBS_CTkvset** out) const {
  // The set stays owned by the message; the caller must not delete it.
  return Get(pairs, key, kTypeKvset, [&](const XMBS_CTkeyValuePair& p) { *out = p.value.sets; });
}
int XMBS_CTpdu::GetKvsetArray(uint32_t key, const XMBS_CTkvset** data, uint32_t* count) const {
  return Get(pairs, key, kTypeKvsetArray, [&](const XMBS_CTkeyValuePair& p) {
    *data = p.count != 0 ? p.value.sets : nullptr;
    *count = p.count;
  });
}

int XMBS_CTpdu::SetUInt(uint32_t key, uint32_t v) { return pairs.SetUInt(key, v); }
int XMBS_CTpdu::SetString(uint32_t key, const char* v) { return pairs.SetString(key, v); }

// Like the other setters written out here, this one always returns kXmbsOk.
int XMBS_CTpdu::SetInt(uint32_t key, int32_t v) {
  auto* p = NewPair(key, kTypeInt);
  p->value.i32 = v;
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetByte(uint32_t key, uint8_t v) {
  auto* p = NewPair(key, kTypeByte);
  p->value.byte = v;
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetFloat(uint32_t key, float v) {
  auto* p = NewPair(key, kTypeFloat);
  p->value.f32 = v;
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetDouble(uint32_t key, double v) {
  auto* p = NewPair(key, kTypeDouble);
  p->value.f64 = v;
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetBytes(uint32_t key, const uint8_t* data, uint32_t length) {
  auto* p = NewPair(key, kTypeBytes);
  // A null or empty buffer allocates nothing, but a pair is still stored, so the key exists with
  // its type.
  if (length != 0 && data != nullptr) {
    p->count = length;
    p->value.bytes = ArrayCopy(data, length);
  }
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetUIntArray(uint32_t key, const uint32_t* data, uint32_t count) {
  return SetArray(key, kTypeUIntArray, data, count);
}
// The type decides only the element width: 8 bytes for kTypeArray64, 4 for anything else. Three
// elements thus copy 24 or 12 bytes, and the caller's buffer must hold that many.
int XMBS_CTpdu::SetArray(uint32_t key, uint32_t type, const void* elements, uint32_t count) {
  auto* p = NewPair(key, type);
  if (count != 0 && elements != nullptr) {
    p->count = count;
    if (type == kTypeArray64) {
      p->value.quads = new uint64_t[count];
      std::memcpy(p->value.quads, elements, count * sizeof(uint64_t));
    } else {
      p->value.words = new uint32_t[count];
      std::memcpy(p->value.words, elements, count * sizeof(uint32_t));
    }
  }
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetStringArray(uint32_t key, const XMBS_CTstring* data, uint32_t count) {
  auto* p = NewPair(key, kTypeStringArray);
  if (count != 0 && data != nullptr) {
    p->count = count;
    p->value.strings = ArrayCopy(data, count);
  }
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetKvset(uint32_t key, const XMBS_CTkvset& set) {
  auto* p = NewPair(key, kTypeKvset);
  // The pair gets its own copy, so the caller may change or destroy its set afterwards.
  p->value.sets = new XMBS_CTkvset(set);
  pairs.Put(p);
  return kXmbsOk;
}
int XMBS_CTpdu::SetKvsetArray(uint32_t key, const XMBS_CTkvset* sets, uint32_t count) {
  auto* p = NewPair(key, kTypeKvsetArray);
  // As with the other arrays, null or no elements still store a pair of this type under the key.
  if (count != 0 && sets != nullptr) {
    p->count = count;
    p->value.sets = ArrayCopy(sets, count);
  }
  pairs.Put(p);
  return kXmbsOk;
}

}  // namespace legacy::xmbs
