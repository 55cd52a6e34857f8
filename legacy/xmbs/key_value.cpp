#include "legacy/xmbs/key_value.h"

#include "legacy/xmbs/array_copy.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {

XMBS_CTkeyValuePair::XMBS_CTkeyValuePair(const XMBS_CTkeyValuePair& other)
    : XMBS_Node(), key(other.key), type(other.type), count(other.count) {
  value.u64 = 0;
  const uint32_t n = other.count;
  switch (type) {
    case kTypeValue32:
    case kTypeInt:
    case kTypeUInt:
    case kTypeFloat:
      value.u32 = other.value.u32;
      break;
    case kTypeByte:
      value.byte = other.value.byte;
      break;
    case kTypeDouble:
      value.f64 = other.value.f64;
      break;
    case kTypeBytes:
      value.bytes = ArrayCopy(other.value.bytes, n);
      break;
    case kTypeArray32:
    case kTypeUIntArray:
    case kTypeArray32b:
      value.words = ArrayCopy(other.value.words, n);
      break;
    case kTypeArray64:
      value.quads = ArrayCopy(other.value.quads, n);
      break;
    case kTypeStringArray:
      value.strings = ArrayCopy(other.value.strings, n);
      break;
    case kTypeString:
      text = other.text;
      break;
    case kTypeKvset:
      if (other.value.sets != nullptr) value.sets = new XMBS_CTkvset(*other.value.sets);
      break;
    case kTypeKvsetArray:
      value.sets = ArrayCopy(other.value.sets, n);
      break;
    default:
      break;
  }
}

void XMBS_CTkeyValuePair::FreeValue() {
  switch (type) {
    case kTypeBytes:
      delete[] value.bytes;
      break;
    case kTypeArray32:
    case kTypeUIntArray:
    case kTypeArray32b:
      delete[] value.words;
      break;
    case kTypeArray64:
      delete[] value.quads;
      break;
    case kTypeStringArray:
      delete[] value.strings;
      break;
    case kTypeKvset:
      delete value.sets;
      break;
    case kTypeKvsetArray:
      delete[] value.sets;
      break;
    default:
      break;
  }
  value.u64 = 0;
}

XMBS_CTkeyValuePair::~XMBS_CTkeyValuePair() { FreeValue(); }

XMBS_CTkeyValueSet::XMBS_CTkeyValueSet(const XMBS_CTkeyValueSet& other) { AppendCopies(other); }

XMBS_CTkeyValueSet& XMBS_CTkeyValueSet::operator=(const XMBS_CTkeyValueSet& other) {
  if (this != &other) {
    RemoveAll();
    AppendCopies(other);
  }
  return *this;
}

XMBS_CTkeyValueSet::~XMBS_CTkeyValueSet() { RemoveAll(); }

XMBS_CTkeyValuePair* XMBS_CTkeyValueSet::Find(uint32_t key) const {
  for (auto* p = pairs.Head(); p != nullptr; p = pairs.Next(p)) {
    if (p->key == key) return p;
  }
  return nullptr;
}

void XMBS_CTkeyValueSet::Put(XMBS_CTkeyValuePair* pair) {
  if (auto* old = Find(pair->key)) delete pairs.Remove(old);
  pairs.AddTail(pair);
}

void XMBS_CTkeyValueSet::RemoveAll() {
  while (auto* p = pairs.RemoveHead()) delete p;
}

void XMBS_CTkeyValueSet::AppendCopies(const XMBS_CTkeyValueSet& other) {
  for (auto* p = other.pairs.Head(); p != nullptr; p = other.pairs.Next(p)) {
    pairs.AddTail(new XMBS_CTkeyValuePair(*p));
  }
}

int XMBS_CTkeyValueSet::GetUInt(uint32_t key, uint32_t* out) const {
  const auto* p = Find(key);
  if (p == nullptr) return kXmbsKeyNotFound;
  if (p->type != kTypeUInt) return kXmbsTypeMismatch;
  *out = p->value.u32;
  return kXmbsOk;
}

int XMBS_CTkeyValueSet::GetString(uint32_t key, XMBS_CTstring* out) const {
  const auto* p = Find(key);
  if (p == nullptr) return kXmbsKeyNotFound;
  if (p->type != kTypeString) return kXmbsTypeMismatch;
  *out = p->text;
  return kXmbsOk;
}

int XMBS_CTkeyValueSet::SetUInt(uint32_t key, uint32_t v) {
  auto* p = new XMBS_CTkeyValuePair;
  p->key = key;
  p->type = kTypeUInt;
  p->value.u32 = v;
  Put(p);
  return kXmbsOk;
}

int XMBS_CTkeyValueSet::SetString(uint32_t key, const char* v) {
  auto* p = new XMBS_CTkeyValuePair;
  p->key = key;
  p->type = kTypeString;
  p->text = v;
  Put(p);
  return kXmbsOk;
}

}  // namespace legacy::xmbs
