// Typed key-value pairs of XMBS messages and the sets that own them. A pair holds one
// value of type 1..15 (scalar cell, owned buffer, text or nested sets); copies are deep.
//   XMBS_CTkvset fields;  fields.SetUInt(0x30001, 7);  fields.SetString(0x30009, "hub");
//   uint32_t n;  if (fields.GetUInt(0x30001, &n) == kXmbsOk) ...
#pragma once

#include <cstdint>

#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/node_list.h"

namespace legacy::xmbs {

class XMBS_CTkvset;

inline constexpr uint32_t kTypeValue32 = 1;
inline constexpr uint32_t kTypeInt = 2;
inline constexpr uint32_t kTypeUInt = 3;
inline constexpr uint32_t kTypeByte = 4;
inline constexpr uint32_t kTypeFloat = 5;
inline constexpr uint32_t kTypeDouble = 6;
inline constexpr uint32_t kTypeBytes = 7;
inline constexpr uint32_t kTypeArray32 = 8;
inline constexpr uint32_t kTypeUIntArray = 9;
inline constexpr uint32_t kTypeStringArray = 10;
inline constexpr uint32_t kTypeArray32b = 11;
inline constexpr uint32_t kTypeArray64 = 12;
inline constexpr uint32_t kTypeString = 13;
inline constexpr uint32_t kTypeKvset = 14;
inline constexpr uint32_t kTypeKvsetArray = 15;
inline constexpr uint32_t kTypeNone = 255;

class XMBS_CTkeyValuePair : public XMBS_Node {
 public:
  XMBS_CTkeyValuePair() { value.u64 = 0; }
  XMBS_CTkeyValuePair(const XMBS_CTkeyValuePair& other);
  XMBS_CTkeyValuePair& operator=(const XMBS_CTkeyValuePair&) = delete;
  ~XMBS_CTkeyValuePair() override;

  // Frees the value by type and resets the pair to no value (type kept).
  void FreeValue();

  uint32_t key = 0xFFFFFFFF;
  uint32_t type = kTypeNone;
  uint32_t count = 0;
  union Cell {
    uint32_t u32;
    int32_t i32;
    uint8_t byte;
    float f32;
    double f64;
    uint64_t u64;
    uint8_t* bytes;          // 7
    uint32_t* words;         // 8, 9, 11
    uint64_t* quads;         // 12
    XMBS_CTstring* strings;  // 10
    XMBS_CTkvset* sets;      // 14 (one), 15 (count)
  } value;
  XMBS_CTstring text;
};

class XMBS_CTkeyValueSet {
 public:
  XMBS_CTkeyValueSet() = default;
  XMBS_CTkeyValueSet(const XMBS_CTkeyValueSet& other);
  XMBS_CTkeyValueSet& operator=(const XMBS_CTkeyValueSet& other);
  virtual ~XMBS_CTkeyValueSet();

  // The first pair with the key, or null.
  XMBS_CTkeyValuePair* Find(uint32_t key) const;
  // Replace-or-add: removes the first pair with the key and appends the new one.
  void Put(XMBS_CTkeyValuePair* pair);
  void RemoveAll();
  // Appends deep copies of every pair of other, in order.
  void AppendCopies(const XMBS_CTkeyValueSet& other);

  int GetUInt(uint32_t key, uint32_t* out) const;
  int GetString(uint32_t key, XMBS_CTstring* out) const;
  int SetUInt(uint32_t key, uint32_t v);
  int SetString(uint32_t key, const char* v);

  XMBS_List<XMBS_CTkeyValuePair> pairs;
};

class XMBS_CTkvset : public XMBS_CTkeyValueSet {
 public:
  XMBS_CTkvset() = default;
  XMBS_CTkvset(const XMBS_CTkvset& other) = default;
  XMBS_CTkvset& operator=(const XMBS_CTkvset& other) = default;
  ~XMBS_CTkvset() override = default;

  // Writes this set as a nested block (pair count, pairs) into buffer; 0, or
  // kXmbsTooLarge when it does not fit capacity (nothing past capacity is written).
  [[nodiscard]] int Pack(uint8_t* buffer, uint32_t capacity, uint32_t* size) const;
  // Reads one nested block of at most length bytes, appending its pairs; 0, or
  // kXmbsNoFnd when the block is cut or its counts do not fit its lengths.
  [[nodiscard]] int Unpack(const uint8_t* buffer, uint32_t length, uint32_t* consumed);
};

}  // namespace legacy::xmbs
