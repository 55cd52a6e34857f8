// XMBS_CTpdu: the one message of the XMBS bus, ten 32-bit header words and an ordered
// list of typed pairs. Getters answer from the first pair with the key; setters replace
// that pair (moving the key to the end). Copies are deep; the wire form is Pack/Unpack.
//   XMBS_CTpdu msg;  msg.sender = 362;  msg.receiver = 365;  msg.msgId = 0x002D0001;
//   msg.SetString(0x10, "scene");  uint8_t buf[20480];  uint32_t len;  msg.Pack(buf, sizeof buf, &len);
#pragma once

#include <cstdint>

#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/node_list.h"

namespace legacy::xmbs {

// The shortest frame: "FST", length, ten header words, pair count, "FND".
inline constexpr uint32_t kMinFrameLength = 56;
// Deepest nesting of sets (types 14 and 15) the reader accepts.
inline constexpr int kMaxNestedSetDepth = 16;

class XMBS_CTpdu : public XMBS_Node {
 public:
  XMBS_CTpdu() = default;
  XMBS_CTpdu(const XMBS_CTpdu& other);
  // Deletes this message's pairs, then copies the header words and the pairs.
  XMBS_CTpdu& operator=(const XMBS_CTpdu& other);
  ~XMBS_CTpdu() override;

  int GetUInt(uint32_t key, uint32_t* out) const;
  int GetInt(uint32_t key, int32_t* out) const;
  int GetString(uint32_t key, XMBS_CTstring* out) const;
  // Pointers into this message's storage, valid while the message and the pair live.
  int GetBytes(uint32_t key, const uint8_t** data, uint32_t* length) const;
  int GetUIntArray(uint32_t key, const uint32_t** data, uint32_t* count) const;
  int GetStringArray(uint32_t key, const XMBS_CTstring** data, uint32_t* count) const;
  int GetByte(uint32_t key, uint8_t* out) const;
  int GetKvset(uint32_t key, const XMBS_CTkvset** out) const;
  int GetKvsetArray(uint32_t key, const XMBS_CTkvset** data, uint32_t* count) const;

  int SetUInt(uint32_t key, uint32_t v);
  int SetInt(uint32_t key, int32_t v);
  int SetByte(uint32_t key, uint8_t v);
  int SetString(uint32_t key, const char* v);
  int SetBytes(uint32_t key, const uint8_t* data, uint32_t length);
  int SetUIntArray(uint32_t key, const uint32_t* data, uint32_t count);
  int SetStringArray(uint32_t key, const XMBS_CTstring* data, uint32_t count);
  int SetFloat(uint32_t key, float v);
  int SetDouble(uint32_t key, double v);
  int SetKvset(uint32_t key, const XMBS_CTkvset& set);
  int SetKvsetArray(uint32_t key, const XMBS_CTkvset* sets, uint32_t count);
  // Any element-array type (8, 9, 11: 4-byte; 12: 8-byte elements) from raw elements.
  int SetArray(uint32_t key, uint32_t type, const void* elements, uint32_t count);

  // Takes other's header words and pairs (this message's own pairs are deleted); other
  // is left with no pairs. For a queue handing over a copy it deletes anyway.
  void TakeFrom(XMBS_CTpdu& other);

  void RemoveAll() { pairs.RemoveAll(); }
  uint32_t PairCount() const { return pairs.pairs.count; }

  // Writes the frame into buffer. 0 and the frame length, or kXmbsTooLarge when the
  // frame does not fit capacity (nothing is written past capacity).
  [[nodiscard]] int Pack(uint8_t* buffer, uint32_t capacity, uint32_t* length) const;
  // Reads one frame of at most length bytes: header words 1..9 (never w0) and the
  // pairs, appended after those already held. kXmbsNoFst without "FST"; kXmbsNoFnd when
  // the frame is shorter than 56 bytes, cut, or its counts overrun their lengths.
  [[nodiscard]] int Unpack(const uint8_t* buffer, uint32_t length, uint32_t* consumed);

  // LZHUF-compresses the message into one key-0xFFFF00 byte pair, msgId 0x7E7E7E7E.
  // A message whose frame or code does not fit stays as it was: kXmbsTooLarge.
  [[nodiscard]] int Compress();
  // Restores a compressed message. No 0xFFFF00 byte pair: unchanged, 0. A code that
  // does not decode to a whole valid frame gives the failure, and the caller drops it.
  [[nodiscard]] int Decompress();

  uint32_t w0 = 239;
  uint32_t sender = 0xFFFFFFFF;
  uint32_t receiver = 0xFFFFFFFF;
  uint32_t senderObj = 0;
  uint32_t receiverObj = 0;
  uint32_t msgId = 0xFFFFFFFF;
  uint32_t w6 = 0xFFFFFFFF;
  uint32_t status = 0xFFFFFFFF;
  uint32_t w8 = 0xFFFFFFFF;
  uint32_t w9 = 0xFFFFFFFF;
  XMBS_CTkeyValueSet pairs;

 private:
  void CopyHeader(const XMBS_CTpdu& other);
};

inline constexpr uint32_t kCompressedKey = 0xFFFF00;
inline constexpr uint32_t kCompressFrameBuffer = 40960;
inline constexpr uint32_t kCompressCodeBuffer = 12288;

}  // namespace legacy::xmbs
