// Packet definitions: the data-driven description of every device frame the runtime
// speaks (framing, headers, checksum, fields, down template, receive actions), loaded
// from the "packet_defs" array of ./data/protocols.json into one immutable table.
//   char err[256];
//   auto table = BuildProtocolTable(text, err, sizeof err, log);   // null on failure
//   if (table) SmartHostData::Instance().PublishPacketTable(table);
// A table never changes once built; a reload builds a new one aside and swaps it in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

inline constexpr uint32_t kStrPoolSize = 65536;
inline constexpr uint16_t kMaxPacketDefs = 64;
inline constexpr uint16_t kMaxPacketFields = 48;
inline constexpr uint32_t kMaxFieldKinds = 1024;

// One load's block of texts and byte strings. Texts keep their terminating zero; the
// block never fills its last byte. Records point into it, so it lives with its table.
class StrPool {
 public:
  StrPool();
  // A copy of text, or null when it does not fit.
  const char* Add(const char* text);
  const char* Add(const std::string& text) { return Add(text.c_str()); }
  // Appended without terminator; null when the used count would pass 65,535.
  const uint8_t* AddBytes(const uint8_t* bytes, uint32_t count);
  uint32_t Used() const { return used_; }

 private:
  std::unique_ptr<char[]> block_;
  uint32_t used_ = 0;
};

struct ByteRef {
  const uint8_t* data = nullptr;
  uint16_t len = 0;
};

enum CrcKind : uint8_t {
  kCrcNone = 0,
  kCrcModbus = 1,
  kCrcX25 = 2,
  kCrcSum8 = 3,
  kCrcXor8 = 4,
  kCrcSum16 = 5
};
enum FieldType : uint8_t {
  kFtU8 = 1,
  kFtU16 = 2,
  kFtU32 = 3,
  kFtI16 = 6,
  kFtI32 = 7,
  kFtBytes = 11,
  kFtAscii = 13,
  kFtBcd = 14,
  kFtBcd33 = 15
};
enum FramingMode : uint8_t {
  kModeNone = 0,
  kModeFixed = 1,
  kModeLenPrefixed = 2,
  kModeDelimiter = 3,
  kModeIdle = 4
};

struct CrcRule {
  uint8_t kind = kCrcNone;
  int16_t from = 0, to = 0;
  bool to_expr_is_len = false;
  bool out_little_endian = false;
  uint16_t out_offset = 0;
  uint8_t out_size = 0;  // 0 means 2
  uint8_t range_base = 1;
  uint8_t out_offset_base = 0;
};

struct PacketField {
  const char* name = nullptr;
  uint8_t type = kFtBytes;
  bool little_endian = false;
  bool required = true;
  bool has_offset = false;
  uint16_t offset = 0;
  bool has_length = false;
  uint16_t length = 0;  // bytes/ascii: 0 or 65535 runs to the frame end
  bool varlen = false;
  const char* length_from = nullptr;
  uint16_t max_len = 0;
  uint32_t compute = 0;
  uint32_t tag = 0;
  int32_t scale_milli = 1;
  uint32_t base = 2;
  const char* offset_add = nullptr;
  uint32_t kind_id = 0;
  bool has_value = false;
  uint32_t value = 0;
};

struct OffsetSpec {
  uint32_t kind = 0;  // 0 absolute, 1 at end, 2 after a field, 3 end minus, 4 from a field
  uint32_t abs_offset = 0;
  const char* after_field = nullptr;
  int32_t delta = 0;
  int32_t end_minus = 0;
};

struct DownField {
  const char* name = nullptr;
  const char* tag = nullptr;
  uint32_t type = 1;
  bool big_endian = true;
  bool required = false;
  OffsetSpec offset;
  const char* offset_from = nullptr;
  std::vector<const char*> sources;
  const char* default_text = nullptr;
  const char* placeholder = nullptr;
  const char* length_from = nullptr;
  uint8_t compute = 0;
  bool include_self = false;
  uint8_t add = 0;
};

struct PostCompute {
  uint32_t kind = 0;  // 1 CRC-16/MODBUS, 2 8-bit sum
  int32_t from = 0;
  bool to_is_len = true;
  int32_t to = 0;
  bool out_big_endian = true;
  OffsetSpec write_to;
  uint32_t length = 0;
};

enum ReceiveActionKind : int32_t {
  kActRespondDown = 1,
  kActLog = 2,
  kActSetState = 3,
  kActPublishMqtt = 4,
  kActCall = 5
};

struct ReceiveAction {
  int32_t kind = 0;
  std::string by_id, by_action;
  std::map<std::string, std::string> kv;
  std::string prefer_pid;
  bool mute_feedback = false;
  std::string level, message;
  std::string key, value;
  std::string topic, payload;
  bool retain = false;
  int32_t qos = 0;
  std::string name;
  std::map<std::string, std::string> params;
  std::string when;
};

struct PacketDef {
  const char* id = nullptr;
  uint8_t direction = 0;  // 0 up (device to host), 1 down
  uint8_t priority = 0;
  uint8_t mode = kModeNone;
  uint16_t fixed_len = 0;
  int16_t payload_base = 0;
  uint8_t offsets_base = 1;
  uint8_t tx_default_prefix_index = 0;
  uint16_t len_offset = 0;
  uint8_t len_size = 0;
  bool len_little_endian = false;
  bool len_include_self = false, len_include_header = false;
  int16_t len_payload_base = 0;
  ByteRef prefix;
  ByteRef tail;
  uint16_t max_frame_len = 0;
  int16_t len_adjust = 0;
  bool len_includes_tail = false;
  ByteRef start_with, end_with;
  uint16_t max_length = 0, max_payload_len = 0;
  const uint8_t* headers = nullptr;
  uint8_t header_count = 0;
  uint8_t header_len = 1;
  CrcRule crc;
  uint16_t field_count = 0;
  PacketField fields[kMaxPacketFields];
  const char* down_template = nullptr;
  std::vector<DownField> down_fields;
  std::vector<PostCompute> post_compute;
  uint32_t system_flag = 0;
  const char* category = "";
  std::vector<ReceiveAction> on_receive;  // stays with its definition through the sort

  bool down() const { return direction == 1; }
  // Byte i of header alternative k.
  const uint8_t* Header(uint32_t k) const { return headers + k * header_len; }
};

// The definitions of one load with the pool their texts live in.
struct PacketDefTable {
  StrPool pool;
  std::vector<PacketDef> defs;  // at most kMaxPacketDefs, sorted after a full load
};

// Candidate record the matcher's definition callback returns.
struct PacketDefView {
  std::string id;
  int32_t priority = 0;
  bool is_fixed = false;
  int32_t fixed_len = 0;
  bool has_first_bytes = false;
  bool first_bytes[256] = {};
};

// Loads a "packet_defs" text into a new table, sorted, with the built-in scene
// definitions added; null on failure, with the message in err (when err_size > 0).
// result (when given) receives 0, -1 for invalid JSON, -2 for a rejected definition.
// With keep_accepted a rejected definition gives the table of the definitions accepted
// before it instead of null: file order, unsorted, no built-ins.
std::shared_ptr<PacketDefTable> BuildProtocolTable(const std::string& text, char* err, uint32_t err_size,
                                                   xmbs::XMBS_TraceLog* log, int32_t* result = nullptr,
                                                   bool keep_accepted = false);

// The loader's steps on a table being built (full load clears it, append keeps it).
int32_t LoadProtocolDefs(PacketDefTable& table, const std::string& text, char* err, uint32_t err_size,
                         xmbs::XMBS_TraceLog* log);
void SortPacketDefs(PacketDefTable& table, xmbs::XMBS_TraceLog* log);
void InjectBuiltinKorvSceneDefs(PacketDefTable& table, xmbs::XMBS_TraceLog* log);

// Process-wide field kinds (10000, 10001, ...); 0 for an empty name or a full registry.
uint32_t RegisterFieldKind(const char* name);
void ToLowerAscii(char* text);
int32_t TagIdOfName(const char* name);
int32_t TransportCodeOfName(const char* name);

// Decimal and hex reading used by the loader and the actions.
std::string HexDigitsOnly(const std::string& text, bool upper);

}  // namespace legacy::devices
