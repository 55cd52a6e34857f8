#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "legacy/devices/data_file.h"
#include "legacy/devices/packet_def.h"
#include "legacy/devices/receive_actions.h"

namespace legacy::devices {
namespace {

using rapidjson::Value;

// The loader's rejection: the message for the caller's buffer.
struct Reject {
  std::string message;
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void WriteError(char* err, uint32_t size, const std::string& message) {
  if (err == nullptr || size == 0) return;
  std::snprintf(err, size, "%s", message.c_str());
}

bool GetJsonBool(const Value& obj, const char* key, bool* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsBool()) return false;
  *out = it->value.GetBool();
  return true;
}

// Integers only (a JSON number with a fraction is not one); 64-bit so large values
// wrap the way the fields' widths say rather than failing.
bool GetJsonInt(const Value& obj, const char* key, int64_t* out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !(it->value.IsInt64() || it->value.IsUint64())) {
    *out = 0;
    return false;
  }
  *out = it->value.IsInt64() ? it->value.GetInt64() : static_cast<int64_t>(it->value.GetUint64());
  return true;
}

const char* GetJsonStringOrNull(const Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return nullptr;
  return it->value.GetString();
}

const Value* Member(const Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

uint8_t OffsetsBaseOf(const char* text, uint8_t absent) {
  if (text == nullptr) return absent;
  if (std::strcmp(text, "frame") == 0) return 0;
  if (std::strcmp(text, "after_prefix") == 0) return 1;
  if (std::strcmp(text, "payload") == 0) return 2;
  return 1;
}

// "0x" allowed, reading stops at the first non-hex character.
uint32_t ReadHexNumber(const char* text) {
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t v = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(*p)) != 0
                                           ? *p - '0'
                                           : (std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10));
  }
  return v;
}

uint8_t FieldTypeOf(const char* text) {
  static constexpr struct {
    const char* name;
    uint8_t code;
  } kTypes[] = {{"u8", kFtU8},       {"u16", kFtU16}, {"u32", kFtU32},
                {"i16", kFtI16},     {"i32", kFtI32}, {"bytes", kFtBytes},
                {"ascii", kFtAscii}, {"bcd", kFtBcd}, {"bcd_33", kFtBcd33}};
  if (text == nullptr) return kFtBytes;
  for (const auto& t : kTypes)
    if (std::strcmp(text, t.name) == 0) return t.code;
  return kFtBytes;
}

uint32_t ComputeKindOf(const char* text) {
  if (text == nullptr) return 0;
  if (std::strcmp(text, "len") == 0) return 1;
  if (std::strcmp(text, "special_logic_korvble_controlrelay") == 0) return 20;
  if (std::strcmp(text, "special_logic_korvble_setparam") == 0) return 26;
  return 0;
}

class Loader {
 public:
  Loader(PacketDefTable& table, xmbs::XMBS_TraceLog* log) : t_(table), log_(log) {}

  void LoadAll(const Value& root) {
    const Value* arr = root.IsObject() ? Member(root, "packet_defs") : nullptr;
    if (arr == nullptr || !arr->IsArray()) {
      Log(0, "[Loader-Err] Root 'packet_defs' not found!\n");
      throw Reject{"packet_defs missing/invalid"};
    }
    Log(0, "[Loader] JSON contains %d packets. Starting full parse...\n", static_cast<int>(arr->Size()));
    for (rapidjson::SizeType i = 0; i < arr->Size(); ++i) {
      if (t_.defs.size() >= kMaxPacketDefs) throw Reject{"packet_defs overflow"};
      const Value& e = (*arr)[i];
      if (!e.IsObject()) throw Reject{"packet_def not object"};
      PacketDef def;
      LoadDef(e, i, def);
      t_.defs.push_back(std::move(def));
      const PacketDef& d = t_.defs.back();
      Log(0, "  << [Loader] LOAD SUCCESS: ID='%s' (SysFlag=%d)\n", d.id != nullptr ? d.id : "(null)",
          static_cast<int>(d.system_flag));
    }
    Log(0, "[Loader] Finished. Total loaded: %d\n", static_cast<int>(t_.defs.size()));
  }

 private:
  template <class... A>
  void Log(uint32_t level, const char* fmt, A... args) {
    xmbs::TraceLine(log_, level, fmt, args...);
  }

  const char* Text(const char* s) { return s == nullptr ? nullptr : t_.pool.Add(s); }

  ByteRef Bytes(const std::vector<uint8_t>& b) {
    ByteRef r;
    if (b.empty()) return r;
    r.data = t_.pool.AddBytes(b.data(), static_cast<uint32_t>(b.size()));
    if (r.data == nullptr) throw Reject{"strpool full"};
    r.len = static_cast<uint16_t>(b.size());
    return r;
  }

  std::vector<uint8_t> IntArrayBytes(const Value& arr) {
    std::vector<uint8_t> out;
    for (const Value& v : arr.GetArray()) {
      // A non-integer element is not a byte: the definition is refused.
      if (!v.IsInt64() && !v.IsUint64()) throw Reject{"delimiter byte invalid"};
      out.push_back(static_cast<uint8_t>(v.IsInt64() ? v.GetInt64() : static_cast<int64_t>(v.GetUint64())));
    }
    return out;
  }

  void LoadDef(const Value& e, rapidjson::SizeType index, PacketDef& d) {
    const char* id = GetJsonStringOrNull(e, "id");
    if (id == nullptr) throw Reject{Format("packet_def missing id at index %d", static_cast<int>(index))};
    d.id = Text(id);
    const std::string idtext = id;
    if (const char* c = GetJsonStringOrNull(e, "category")) {
      const char* p = Text(c);
      d.category = p != nullptr ? p : "";
    }
    int64_t n = 0;
    d.system_flag = GetJsonInt(e, "system_flag", &n) ? static_cast<uint32_t>(n) : 0;
    const char* dir = GetJsonStringOrNull(e, "direction");
    d.direction = dir != nullptr && std::strcmp(dir, "down") == 0 ? 1 : 0;
    d.priority = GetJsonInt(e, "priority", &n) ? static_cast<uint8_t>(n & 0xFF) : 0;

    const Value* sig = Member(e, "signature");
    if (sig == nullptr || !sig->IsObject()) throw Reject{Format("packet_def[%s] signature missing", id)};
    LoadSignature(*sig, idtext, d);

    const Value* fields = Member(e, "fields");
    if (fields != nullptr && fields->IsArray()) LoadUpFields(*fields, idtext, d);

    const Value* payload = Member(e, "payload");
    if (payload != nullptr && !payload->IsObject()) payload = nullptr;
    auto part = [&](const char* key) -> const Value* {
      if (payload != nullptr)
        if (const Value* v = Member(*payload, key)) return v;
      return Member(e, key);
    };
    if (const Value* tmpl = part("template"); tmpl != nullptr && tmpl->IsString()) {
      std::string hex = HexDigitsOnly(tmpl->GetString(), true);
      if (!hex.empty()) d.down_template = Text(hex.c_str());
    }
    if (const Value* df = part("fields"); df != nullptr && df->IsArray()) LoadDownFields(*df, d);
    if (const Value* pc = part("post_compute"); pc != nullptr && pc->IsArray()) LoadPostCompute(*pc, d);

    if (const Value* onr = Member(e, "on_receive")) {
      char err[256] = {};
      if (!ParseOnReceiveActions(&d, onr, err, sizeof err)) throw Reject{err};
    }
  }

  void LoadSignature(const Value& sig, const std::string& id, PacketDef& d) {
    const Value* settings = &sig;
    const char* mode = GetJsonStringOrNull(sig, "type");
    if (mode == nullptr) {
      const Value* framing = Member(sig, "framing");
      if (framing != nullptr && framing->IsObject()) {
        mode = GetJsonStringOrNull(*framing, "mode");
        settings = framing;
      }
    }
    if (mode == nullptr) throw Reject{Format("packet_def[%s] signature type/mode missing", id.c_str())};
    const Value& s = *settings;
    int64_t n = 0;
    const bool has_payload_base = GetJsonInt(s, "payload_base", &n);
    if (has_payload_base) d.payload_base = static_cast<int16_t>(n);
    d.offsets_base = OffsetsBaseOf(GetJsonStringOrNull(s, "offsets_base"), 1);
    if (GetJsonInt(s, "tx_default_prefix_index", &n))
      d.tx_default_prefix_index = static_cast<uint8_t>(n & 0xFF);

    if (std::strcmp(mode, "fixed_length") == 0 || std::strcmp(mode, "fixed") == 0) {
      d.mode = kModeFixed;
      int64_t len = 0;
      if (!GetJsonInt(sig, "fixed_len", &len) && !GetJsonInt(sig, "fixed_length", &len))
        GetJsonInt(sig, "fixed", &len);
      if (len < 1 || len > 65535) {
        Log(0, "[Loader-Err] %s: Fixed len invalid (%d)\n", id.c_str(), static_cast<int>(len));
        throw Reject{Format("packet_def[%s] fixed_length invalid", id.c_str())};
      }
      d.fixed_len = static_cast<uint16_t>(len);
      if (!has_payload_base) d.payload_base = 0;
    } else if (std::strcmp(mode, "len_prefixed") == 0) {
      d.mode = kModeLenPrefixed;
      const Value* opt = Member(s, "len_opt");
      if (opt == nullptr || !opt->IsObject()) opt = Member(s, "len_prefixed");
      if (opt == nullptr || !opt->IsObject())
        throw Reject{Format("packet_def[%s] len_opt missing", id.c_str())};
      int64_t off = 0;
      if (!GetJsonInt(*opt, "offset", &off) || off < 0 || off > 65535)
        throw Reject{Format("packet_def[%s] len_opt.offset invalid", id.c_str())};
      d.len_offset = static_cast<uint16_t>(off);
      int64_t size = 0;
      GetJsonInt(*opt, "size", &size);
      if (size != 1 && size != 2 && size != 4)
        throw Reject{Format("packet_def[%s] len_opt.size must be 1/2/4", id.c_str())};
      d.len_size = static_cast<uint8_t>(size);
      const char* endian = GetJsonStringOrNull(*opt, "endianness");
      d.len_little_endian = endian != nullptr && std::strcmp(endian, "le") == 0;
      GetJsonBool(*opt, "include_self", &d.len_include_self);
      GetJsonBool(*opt, "include_header", &d.len_include_header);
      if (GetJsonInt(*opt, "payload_base", &n)) {
        d.len_payload_base = static_cast<int16_t>(n);
        if (!has_payload_base) d.payload_base = static_cast<int16_t>(n);
      }
      GetJsonInt(*opt, "tail_len", &n);
      d.tail.len = static_cast<uint16_t>(n);  // a length without bytes: the check ignores it
      GetJsonInt(*opt, "len_adjust", &n);
      d.len_adjust = static_cast<int16_t>(n);
      GetJsonBool(*opt, "len_includes_tail", &d.len_includes_tail);
      GetJsonInt(s, "max_frame_len", &n);
      d.max_frame_len = static_cast<uint16_t>(n);
    } else if (std::strcmp(mode, "delimiter") == 0) {
      d.mode = kModeDelimiter;
      if (const Value* sw = Member(s, "start_with"); sw != nullptr && sw->IsArray()) {
        d.start_with = Bytes(IntArrayBytes(*sw));
      }
      const Value* ew = Member(s, "end_with");
      if (ew == nullptr || !ew->IsArray() || ew->Empty())
        throw Reject{Format("packet_def[%s] delimiter.end_with missing", id.c_str())};
      std::vector<uint8_t> end;
      for (const Value& v : ew->GetArray())
        end.push_back(v.IsInt64()    ? static_cast<uint8_t>(v.GetInt64())
                      : v.IsUint64() ? static_cast<uint8_t>(v.GetUint64())
                                     : 0);
      d.end_with = Bytes(end);
      GetJsonInt(s, "max_length", &n);
      d.max_length = static_cast<uint16_t>(n);
      d.max_payload_len = GetJsonInt(s, "max_payload_len", &n) ? static_cast<uint16_t>(n) : d.max_length;
    } else if (std::strcmp(mode, "idle") == 0) {
      d.mode = kModeIdle;
      GetJsonInt(s, "max_frame_len", &n);
      d.max_frame_len = static_cast<uint16_t>(n);
      d.max_length = d.max_frame_len;
      if (!has_payload_base) d.payload_base = 0;
    } else {
      throw Reject{Format("packet_def[%s] unsupported mode %s", id.c_str(), mode)};
    }

    LoadHeaders(s, d);
    if (const Value* crc = Member(sig, "crc"); crc != nullptr && crc->IsObject()) LoadCrc(*crc, d.crc);
  }

  void LoadHeaders(const Value& s, PacketDef& d) {
    const Value* arr = Member(s, "headers");
    if (arr == nullptr || !arr->IsArray()) return;
    std::vector<uint8_t> all;
    size_t len = 0;
    uint32_t count = 0;
    for (const Value& v : arr->GetArray()) {
      if (!v.IsString() || count >= 255) continue;
      std::string hex = HexDigitsOnly(v.GetString(), false);
      if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > 255) continue;
      if (len == 0) len = hex.size() / 2;
      if (hex.size() / 2 != len) continue;
      for (size_t i = 0; i < hex.size(); i += 2)
        all.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      ++count;
    }
    if (count == 0) return;
    ByteRef r = Bytes(all);
    d.headers = r.data;
    d.header_count = static_cast<uint8_t>(count);
    d.header_len = static_cast<uint8_t>(len);
  }

  void LoadCrc(const Value& c, CrcRule& r) {
    const char* kind = GetJsonStringOrNull(c, "kind");
    r.kind = kCrcNone;
    if (kind != nullptr) {
      if (std::strcmp(kind, "crc16_modbus") == 0 || std::strcmp(kind, "modbus_rtu") == 0)
        r.kind = kCrcModbus;
      else if (std::strcmp(kind, "crc16_x25") == 0)
        r.kind = kCrcX25;
      else if (std::strcmp(kind, "sum8") == 0)
        r.kind = kCrcSum8;
      else if (std::strcmp(kind, "xor8") == 0)
        r.kind = kCrcXor8;
      else if (std::strcmp(kind, "sum_16") == 0)
        r.kind = kCrcSum16;
    }
    int64_t n = 0;
    if (const Value* range = Member(c, "range"); range != nullptr && range->IsObject()) {
      GetJsonInt(*range, "from", &n);
      r.from = static_cast<int16_t>(n);
      GetJsonInt(*range, "to", &n);
      r.to = static_cast<int16_t>(n);
      GetJsonBool(*range, "to_expr_is_len", &r.to_expr_is_len);
      r.range_base = OffsetsBaseOf(GetJsonStringOrNull(*range, "base"), 1);
    }
    const char* oe = GetJsonStringOrNull(c, "out_endianness");
    r.out_little_endian = oe != nullptr && std::strcmp(oe, "le") == 0;
    GetJsonInt(c, "out_offset", &n);
    r.out_offset = static_cast<uint16_t>(n);
    GetJsonInt(c, "out_size", &n);
    r.out_size = static_cast<uint8_t>(n);
    r.out_offset_base = OffsetsBaseOf(GetJsonStringOrNull(c, "out_offset_base"), 0);
  }

  void LoadUpFields(const Value& arr, const std::string& id, PacketDef& d) {
    for (const Value& v : arr.GetArray()) {
      if (d.field_count >= kMaxPacketFields) throw Reject{Format("fields overflow @ %s", id.c_str())};
      if (!v.IsObject()) throw Reject{Format("field item invalid @ %s", id.c_str())};
      PacketField& f = d.fields[d.field_count];
      f = PacketField{};
      const char* name = GetJsonStringOrNull(v, "name");
      if (name != nullptr) {
        f.name = Text(name);
        char lower[64];
        std::snprintf(lower, sizeof lower, "%s", name);
        ToLowerAscii(lower);
        f.kind_id = RegisterFieldKind(lower);
      }
      f.type = FieldTypeOf(GetJsonStringOrNull(v, "type"));
      const char* endian = GetJsonStringOrNull(v, "endianness");
      f.little_endian = endian != nullptr && std::strcmp(endian, "le") == 0;
      GetJsonBool(v, "required", &f.required);
      int64_t n = 0;
      if (GetJsonInt(v, "offset", &n)) {
        f.has_offset = true;
        f.offset = static_cast<uint16_t>(n);
      }
      if (GetJsonInt(v, "length", &n)) {
        f.has_length = true;
        f.length = static_cast<uint16_t>(n);
      }
      if (const char* oa = GetJsonStringOrNull(v, "offset_add"); oa != nullptr && oa[0] != '\0')
        f.offset_add = Text(oa);
      if (const Value* c = Member(v, "compute"); c != nullptr && c->IsObject())
        f.compute = ComputeKindOf(GetJsonStringOrNull(*c, "kind"));
      if (const Value* vl = Member(v, "varlen"); vl != nullptr && vl->IsObject()) {
        f.varlen = true;
        f.length_from = Text(GetJsonStringOrNull(*vl, "length_from"));
        if (GetJsonInt(*vl, "max_len", &n) || GetJsonInt(*vl, "max", &n))
          f.max_len = static_cast<uint16_t>(n);
      }
      if (const char* b = GetJsonStringOrNull(v, "base")) {
        f.base = std::strcmp(b, "frame") == 0 ? 0 : std::strcmp(b, "after_prefix") == 0 ? 1 : 2;
      }
      f.scale_milli = GetJsonInt(v, "scale_milli", &n) ? static_cast<int32_t>(n) : 1;
      if (const char* tag = GetJsonStringOrNull(v, "tag"); tag != nullptr && tag[0] != '\0') {
        const int32_t t = TagIdOfName(tag);
        if (t > 0) f.tag = static_cast<uint32_t>(t);
      }
      if (f.tag == 0 && name != nullptr) f.tag = RegisterFieldKind(name);
      if (const Value* val = Member(v, "value")) {
        if (val->IsString()) {
          f.value = ReadHexNumber(val->GetString());
          f.has_value = true;
        } else if (val->IsInt64() || val->IsUint64()) {
          f.value = static_cast<uint32_t>(val->IsInt64() ? val->GetInt64()
                                                         : static_cast<int64_t>(val->GetUint64()));
          f.has_value = true;
        }
      }
      ++d.field_count;
    }
  }

  // Returns false for an unreadable spec.
  bool ReadOffsetSpec(const Value& v, OffsetSpec& o) {
    int64_t n = 0;
    if (v.IsInt64() || v.IsUint64()) {
      o.kind = 0;
      o.abs_offset = static_cast<uint32_t>(v.IsInt64() ? v.GetInt64() : static_cast<int64_t>(v.GetUint64()));
      return true;
    }
    if (!v.IsObject()) return false;
    if (const char* kind = GetJsonStringOrNull(v, "kind")) {
      if (std::strcmp(kind, "end") == 0) {
        o.kind = 1;
      } else if (std::strcmp(kind, "end_minus") == 0) {
        o.kind = 3;
        GetJsonInt(v, "end_minus", &n);
        o.end_minus = static_cast<int32_t>(n);
      } else if (std::strcmp(kind, "after") == 0) {
        o.kind = 2;
        o.after_field = Text(GetJsonStringOrNull(v, "after_field"));
        GetJsonInt(v, "delta", &n);
        o.delta = static_cast<int32_t>(n);
      } else if (std::strcmp(kind, "abs") == 0) {
        o.kind = 0;
        GetJsonInt(v, "abs_offset", &n);
        o.abs_offset = static_cast<uint32_t>(n);
      } else {
        return false;
      }
      return true;
    }
    bool at_end = false;
    if (GetJsonBool(v, "at_end", &at_end) && at_end) {
      o.kind = 1;
    } else if (GetJsonInt(v, "offset", &n)) {
      o.kind = 0;
      o.abs_offset = static_cast<uint32_t>(n);
    } else if (const char* after = GetJsonStringOrNull(v, "after")) {
      o.kind = 2;
      o.after_field = Text(after);
      GetJsonInt(v, "delta", &n);
      o.delta = static_cast<int32_t>(n);
    } else if (GetJsonInt(v, "end_minus", &n)) {
      o.kind = 3;
      o.end_minus = static_cast<int32_t>(n);
    } else {
      return false;
    }
    return true;
  }

  void LoadDownFields(const Value& arr, PacketDef& d) {
    unsigned i = 0;
    for (const Value& v : arr.GetArray()) {
      if (!v.IsObject()) throw Reject{Format("fields[%u] not object", i)};
      const char* name = GetJsonStringOrNull(v, "name");
      if (name == nullptr) throw Reject{Format("fields[%u].name missing", i)};
      const char* type = GetJsonStringOrNull(v, "type");
      if (type == nullptr) throw Reject{Format("fields[%u].type missing", i)};
      DownField f;
      f.name = Text(name);
      f.type = std::strcmp(type, "u16") == 0      ? 2
               : std::strcmp(type, "u32") == 0    ? 3
               : std::strcmp(type, "string") == 0 ? 4
               : std::strcmp(type, "bytes") == 0  ? 5
                                                  : 1;
      f.tag = Text(GetJsonStringOrNull(v, "tag"));
      const char* endian = GetJsonStringOrNull(v, "endianness");
      f.big_endian = endian == nullptr || std::strcmp(endian, "be") == 0;
      GetJsonBool(v, "required", &f.required);
      if (const char* from = GetJsonStringOrNull(v, "offset_from")) {
        f.offset.kind = 4;
        f.offset_from = Text(from);
      } else if (const Value* off = Member(v, "offset")) {
        if (!ReadOffsetSpec(*off, f.offset)) throw Reject{Format("fields[%u].offset invalid", i)};
      }
      if (const Value* src = Member(v, "source")) {
        if (!src->IsArray()) throw Reject{Format("fields[%u].source not array", i)};
        unsigned k = 0;
        for (const Value& s : src->GetArray()) {
          if (!s.IsString()) throw Reject{Format("fields[%u].source[%u] not string", i, k)};
          const char* p = Text(s.GetString());
          if (p == nullptr) throw Reject{Format("fields[%u].source alloc fail", i)};
          f.sources.push_back(p);
          ++k;
        }
      }
      f.default_text = Text(GetJsonStringOrNull(v, "default"));
      f.placeholder = Text(GetJsonStringOrNull(v, "placeholder"));
      f.length_from = Text(GetJsonStringOrNull(v, "length_from"));
      if (const Value* c = Member(v, "compute"); c != nullptr && c->IsObject()) {
        f.compute = static_cast<uint8_t>(ComputeKindOf(GetJsonStringOrNull(*c, "kind")));
        if (f.compute == 1) {
          GetJsonBool(*c, "include_self", &f.include_self);
          int64_t add = 0;
          if (GetJsonInt(*c, "add", &add)) f.add = static_cast<uint8_t>(add);
        }
      }
      if (const Value* val = Member(v, "value")) {
        std::string text;
        if (val->IsString()) {
          text = val->GetString();
        } else if (val->IsUint64()) {
          text = std::to_string(val->GetUint64());
        } else if (val->IsInt64()) {
          if (val->GetInt64() < 0) throw Reject{Format("fields[%u].value negative", i)};
          text = std::to_string(val->GetInt64());
        } else {
          throw Reject{Format("fields[%u].value must be int/uint/string", i)};
        }
        f.default_text = Text(text.c_str());
      }
      if (f.sources.empty() && f.default_text != nullptr && f.default_text[0] != '\0' && f.compute == 0) {
        const char* p = Text("default");
        if (p == nullptr) throw Reject{Format("fields[%u].auto-source alloc fail", i)};
        f.sources.push_back(p);
      }
      d.down_fields.push_back(std::move(f));
      ++i;
    }
  }

  void LoadPostCompute(const Value& arr, PacketDef& d) {
    unsigned i = 0;
    for (const Value& v : arr.GetArray()) {
      if (!v.IsObject()) throw Reject{Format("post_compute[%u] not object", i)};
      PostCompute p;
      const char* kind = GetJsonStringOrNull(v, "kind");
      if (kind != nullptr && std::strcmp(kind, "crc16_modbus") == 0)
        p.kind = 1;
      else if (kind != nullptr && (std::strcmp(kind, "sum8") == 0 || std::strcmp(kind, "crc8_sum8") == 0))
        p.kind = 2;
      else
        throw Reject{Format("post_compute[%u].kind invalid", i)};
      int64_t n = 0;
      if (const Value* range = Member(v, "range"); range != nullptr && range->IsObject()) {
        GetJsonInt(*range, "from", &n);
        p.from = static_cast<int32_t>(n);
        if (const char* te = GetJsonStringOrNull(*range, "to_expr")) {
          if (std::strcmp(te, "len") == 0) p.to_is_len = true;
        } else if (GetJsonInt(*range, "to", &n)) {
          p.to_is_len = false;
          p.to = static_cast<int32_t>(n);
        }
      }
      const char* oe = GetJsonStringOrNull(v, "out_endianness");
      p.out_big_endian = oe == nullptr || std::strcmp(oe, "be") == 0;
      const Value* wt = Member(v, "write_to");
      if (wt == nullptr) throw Reject{Format("post_compute[%u].write_to missing", i)};
      if (!ReadOffsetSpec(*wt, p.write_to)) throw Reject{Format("post_compute[%u].write_to invalid", i)};
      p.length = p.kind == 1 ? 2 : 1;
      if (GetJsonInt(v, "length", &n)) {
        if (p.kind == 1 && n != 2) throw Reject{Format("post_compute[%u].length!=2 unsupported", i)};
        if (p.kind == 2 && n != 1) throw Reject{Format("post_compute[%u].length!=1 unsupported for sum8", i)};
        p.length = static_cast<uint32_t>(n);
      }
      d.post_compute.push_back(p);
      ++i;
    }
  }

  PacketDefTable& t_;
  xmbs::XMBS_TraceLog* log_;
};

// Field kinds live for the process: their names are owned here, so they outlast every
// table's pool.
struct FieldKindRegistry {
  std::mutex mu;  // guards names
  std::deque<std::string> names;
};
FieldKindRegistry& Kinds() {
  static auto* r = new FieldKindRegistry();
  return *r;
}

constexpr char kBuiltinKorvSceneDefs[] = R"({"packet_defs":[
{"id":"korvble.scene.manage","category":"korvble","direction":"down","priority":10,"system_flag":1,
 "signature":{"type":"fixed","headers":["55 1E FF"],"fixed_len":33},
 "payload":{"template":""},
 "fields":[
  {"name":"head","type":"u8","offset":0,"value":"0x55"},
  {"name":"len","type":"u8","offset":1,"value":"0x1E"},
  {"name":"type","type":"u8","offset":2,"value":"0xFF"},
  {"name":"flag","type":"u8","offset":3,"tag":"msg_flag","value":"0xB0"},
  {"name":"seq","type":"u8","offset":4,"tag":"retry_count","value":"0x55"},
  {"name":"relay","type":"u8","offset":5,"value":"0xA1"},
  {"name":"flowing","type":"u8","offset":6,"tag":"sequence"},
  {"name":"group","type":"u8","offset":7,"tag":"group_id","value":"0x00"},
  {"name":"cmd","type":"u8","offset":8,"tag":"command_id","value":"0x0A"},
  {"name":"addr","type":"bytes","offset":9,"length":7,"tag":"device_addr"},
  {"name":"control_data","type":"bytes","offset":16,"length":16,"tag":"raw_data","value":"F5F5F5F5F5F5F5F5F5F5F5F5F5F5F5F5"},
  {"name":"end","type":"u8","offset":32,"value":"0xAA"}]},
{"id":"korvble.scene.execute","category":"korvble","direction":"down","priority":10,"system_flag":1,
 "signature":{"type":"fixed","headers":["55 1E FF"],"fixed_len":33},
 "payload":{"template":""},
 "fields":[
  {"name":"head","type":"u8","offset":0,"value":"0x55"},
  {"name":"len","type":"u8","offset":1,"value":"0x1E"},
  {"name":"type","type":"u8","offset":2,"value":"0xFF"},
  {"name":"flag","type":"u8","offset":3,"tag":"msg_flag","value":"0xB0"},
  {"name":"seq","type":"u8","offset":4,"tag":"retry_count","value":"0x55"},
  {"name":"relay","type":"u8","offset":5,"value":"0xA1"},
  {"name":"flowing","type":"u8","offset":6,"tag":"sequence"},
  {"name":"group","type":"u8","offset":7,"tag":"group_id","value":"0x00"},
  {"name":"cmd","type":"u8","offset":8,"tag":"command_id","value":"0x0D"},
  {"name":"addr","type":"bytes","offset":9,"length":7,"value":"F5F5F5F5F5F5F5"},
  {"name":"control_data","type":"bytes","offset":16,"length":16,"tag":"raw_data","value":"F5F5F5F5F5F5F5F5F5F5F5F5F5F5F5F5"},
  {"name":"end","type":"u8","offset":32,"value":"0xAA"}]}
]})";

int32_t LoadText(PacketDefTable& table, const std::string& text, char* err, uint32_t err_size,
                 xmbs::XMBS_TraceLog* log) {
  rapidjson::Document doc;
  if (const rapidjson::ParseResult parsed = ParseBoundedJson(doc, text.c_str(), text.size());
      parsed.IsError()) {
    WriteError(err, err_size, Format("protocols parse error: %d", static_cast<int>(parsed.Code())));
    return -1;
  }
  try {
    Loader(table, log).LoadAll(doc);
  } catch (const Reject& r) {
    WriteError(err, err_size, r.message);
    return -2;
  } catch (const xmbs::JsonAssertFailure& e) {
    WriteError(err, err_size, e.what());
    return -2;
  }
  return 0;
}

}  // namespace

StrPool::StrPool() : block_(new char[kStrPoolSize]) {}

const char* StrPool::Add(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t len = std::strlen(text);
  if (used_ + len + 1 >= kStrPoolSize) return nullptr;
  char* out = block_.get() + used_;
  std::memcpy(out, text, len + 1);
  used_ += static_cast<uint32_t>(len + 1);
  return out;
}

const uint8_t* StrPool::AddBytes(const uint8_t* bytes, uint32_t count) {
  if (static_cast<uint64_t>(used_) + count > kStrPoolSize - 1) return nullptr;
  auto* out = reinterpret_cast<uint8_t*>(block_.get() + used_);
  if (count > 0) std::memcpy(out, bytes, count);
  used_ += count;
  return out;
}

std::string HexDigitsOnly(const std::string& text, bool upper) {
  std::string out;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
  }
  return out;
}

void ToLowerAscii(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

uint32_t RegisterFieldKind(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  FieldKindRegistry& r = Kinds();
  std::lock_guard lock(r.mu);
  for (size_t i = 0; i < r.names.size(); ++i)
    if (r.names[i] == name) return static_cast<uint32_t>(10000 + i);
  if (r.names.size() >= kMaxFieldKinds) return 0;
  r.names.emplace_back(name);
  return static_cast<uint32_t>(10000 + r.names.size() - 1);
}

int32_t TagIdOfName(const char* name) {
  static constexpr struct {
    const char* name;
    int32_t tag;
  } kTags[] = {{"device_addr", 1},  {"command", 2},  {"seq", 3},     {"switch_state", 6},
               {"temperature", 7},  {"humidity", 8}, {"voltage", 9}, {"current", 10},
               {"power", 11},       {"energy", 12},  {"data", 15},   {"json", 16},
               {"sub_command", 17}, {"subaddr", 18}, {"subid", 19},  {"deviceid", 20},
               {"chipid", 21}};
  if (name == nullptr) return -1;
  for (const auto& t : kTags)
    if (std::strcmp(name, t.name) == 0) return t.tag;
  const uint32_t k = RegisterFieldKind(name);
  return k == 0 ? -1 : static_cast<int32_t>(k);
}

int32_t TransportCodeOfName(const char* name) {
  static constexpr struct {
    const char* text;
    int32_t code;
  } kCodes[] = {{"QMD17", 5}, {"VRNQ", 7},   {"PLC", 7},     {"RS485", 1}, {"MODBUS", 8},
                {"UART", 2},  {"SERIAL", 2}, {"SOCKET", 11}, {"TCP", 11},  {"UDP", 12},
                {"MQTT", 4},  {"HTTP", 13},  {"BLE", 6}};
  if (name == nullptr || name[0] == '\0') return 0;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : kCodes)
    if (upper.find(c.text) != std::string::npos) return c.code;
  return 0;
}

int32_t LoadProtocolDefs(PacketDefTable& table, const std::string& text, char* err, uint32_t err_size,
                         xmbs::XMBS_TraceLog* log) {
  table.defs.clear();
  table.defs.reserve(kMaxPacketDefs);
  const int32_t rc = LoadText(table, text, err, err_size, log);
  if (rc == 0) SortPacketDefs(table, log);
  return rc;
}

void SortPacketDefs(PacketDefTable& table, xmbs::XMBS_TraceLog* log) {
  if (table.defs.size() < 2) return;
  // Stable, so definitions that compare equal keep their file order.
  std::stable_sort(table.defs.begin(), table.defs.end(), [](const PacketDef& a, const PacketDef& b) {
    if (a.header_len != b.header_len) return a.header_len > b.header_len;
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.mode == kModeFixed && b.mode != kModeFixed;
  });
  if (log == nullptr) return;
  log->Print(0, "[LOAD] Protocol definitions sorted (qsort). Top 3:\n");
  for (size_t i = 0; i < table.defs.size() && i < 3; ++i) {
    const PacketDef& d = table.defs[i];
    log->Print(0, "  #%d ID=%s Pri=%d HdrLen=%d\n", static_cast<int>(i), d.id != nullptr ? d.id : "(null)",
               d.priority, d.header_len);
  }
}

void InjectBuiltinKorvSceneDefs(PacketDefTable& table, xmbs::XMBS_TraceLog* log) {
  bool manage = false, execute = false;
  for (const PacketDef& d : table.defs) {
    if (d.id == nullptr) continue;
    manage = manage || std::strcmp(d.id, "korvble.scene.manage") == 0;
    execute = execute || std::strcmp(d.id, "korvble.scene.execute") == 0;
  }
  if (manage && execute) return;
  char err[256] = {};
  // Appended on a copy, so a table without room keeps exactly what it had.
  const size_t before = table.defs.size();
  const int32_t rc = LoadText(table, kBuiltinKorvSceneDefs, err, sizeof err, log);
  if (rc != 0) {
    table.defs.resize(before);
    if (log != nullptr) log->Print(1, "[KORV_SCENE] builtin packet defs inject failed: %s\n", err);
    return;
  }
  SortPacketDefs(table, log);
  if (log != nullptr)
    log->Print(0, "[KORV_SCENE] builtin packet defs injected manage=%d execute=%d\n", manage ? 1 : 0,
               execute ? 1 : 0);
}

std::shared_ptr<PacketDefTable> BuildProtocolTable(const std::string& text, char* err, uint32_t err_size,
                                                   xmbs::XMBS_TraceLog* log, int32_t* result,
                                                   bool keep_accepted) {
  auto table = std::make_shared<PacketDefTable>();
  const int32_t rc = LoadProtocolDefs(*table, text, err, err_size, log);
  if (result != nullptr) *result = rc;
  if (rc == -2 && keep_accepted) return table;
  if (rc != 0) return nullptr;
  InjectBuiltinKorvSceneDefs(*table, log);
  return table;
}

}  // namespace legacy::devices
