#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "legacy/devices/packet_engine.h"

namespace legacy::devices {

int32_t HexEncodeBytes(const uint8_t* bytes, int32_t count, char* out, int32_t out_size) {
  if (out == nullptr || out_size <= 0) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  int32_t w = 0;
  for (int32_t i = 0; bytes != nullptr && i < count && out_size - w >= 3; ++i) {
    out[w++] = kHex[bytes[i] >> 4];
    out[w++] = kHex[bytes[i] & 15];
  }
  out[w] = '\0';
  return w;
}

namespace {

// v in decimal, as "%llu" prints it, with its terminator.
void PutDecimal(char (&out)[sizeof DecodedField::value], uint64_t v) {
  char* end = std::to_chars(out, out + sizeof out - 1, v).ptr;
  *end = '\0';
}

}  // namespace

int32_t UnpackUpPacket(const PacketDef* def, const uint8_t* frame, int32_t len, DecodedField* out,
                       int32_t capacity, PacketSummary*, int32_t* crc_ok, xmbs::XMBS_TraceLog* log) {
  if (def == nullptr || frame == nullptr || out == nullptr) return -1;
  if (crc_ok != nullptr) *crc_ok = 1;
  if (log != nullptr) log->Print(0, "[Unpack]  field_count=%d\n", def->field_count);
  int32_t n = 0;
  for (uint32_t i = 0; i < def->field_count && n < capacity; ++i) {
    const PacketField& f = def->fields[i];
    int64_t size = 1;
    switch (f.type) {
      case kFtU16:
        size = 2;
        break;
      case kFtU32:
        size = 4;
        break;
      case kFtBytes:
      case kFtAscii:
        size =
            (f.length == 0 || f.length == 65535) ? std::max<int64_t>(0, int64_t{len} - f.offset) : f.length;
        break;
      case kFtBcd33:
        size = f.length;
        if (log != nullptr) log->Print(0, "[Unpack]  FT_BCD_33 size=%d\n", static_cast<int>(size));
        break;
      default:
        size = 1;
    }
    if (log != nullptr)
      log->Print(0, "[Unpack] offset=%d,frame_len=%d,size=%d\n", f.offset, len, static_cast<int>(size));
    if (int64_t{f.offset} + size > len) continue;
    // Each text is written up to its terminator only: the record is 4 KiB, most of it
    // the value's room, and clearing it whole cost more than decoding the field.
    DecodedField& r = out[n++];
    const char* name = f.name != nullptr ? f.name : "";
    const size_t name_len = strnlen(name, sizeof r.name - 1);
    std::memcpy(r.name, name, name_len);
    r.name[name_len] = '\0';
    r.tag = static_cast<int32_t>(f.tag);
    r.value[0] = '\0';
    r.value_kind = 0;
    const uint8_t* p = frame + f.offset;
    auto print_number = [&](uint64_t v) {
      if (f.scale_milli != 0 && f.scale_milli != 1) {
        const double d = f.scale_milli > 1 ? static_cast<double>(v) / f.scale_milli : static_cast<double>(v);
        std::snprintf(r.value, sizeof r.value, "%.4g", d);
      } else {
        PutDecimal(r.value, v);
      }
      r.value_kind = 0;
    };
    switch (f.type) {
      case kFtU8:
        PutDecimal(r.value, p[0]);
        r.value_kind = 0;
        break;
      case kFtU16:
        print_number(f.little_endian ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]));
        break;
      case kFtU32:
        print_number(
            f.little_endian
                ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]}));
        break;
      case kFtBytes:
        HexEncodeBytes(p, static_cast<int32_t>(std::min<int64_t>(size, 2047)), r.value, sizeof r.value);
        r.value_kind = 2;
        break;
      case kFtAscii: {
        const size_t k = static_cast<size_t>(std::min<int64_t>(size, 4095));
        std::memcpy(r.value, p, k);
        r.value[k] = '\0';
        r.value_kind = 1;
        break;
      }
      case kFtBcd33: {
        double v = 0;
        for (int64_t k = size - 1; k >= 0; --k) {
          const int b = p[k] < 0x33 ? 0 : p[k] - 0x33;
          v = v * 100 + (b >> 4) * 10 + (b & 15);
        }
        v /= f.scale_milli > 0 ? f.scale_milli : 100;
        std::snprintf(r.value, sizeof r.value, "%.2f", v);
        r.value_kind = 0;
        break;
      }
      default:
        break;  // types without a decoding give an empty value
    }
  }
  return n;
}

void FieldsToKvSet(xmbs::XMBS_CTkeyValueSet* set, const DecodedField* fields, int32_t count) {
  if (set == nullptr || fields == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    const DecodedField& f = fields[i];
    const char* s = f.value;
    const char* p = s;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    const int base = q[0] == '0' && (q[1] == 'x' || q[1] == 'X') ? 16 : 10;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, base);
    bool whole = s[0] != '\0' && end != p && errno == 0 && v >= INT32_MIN && v <= INT32_MAX;
    if (whole)
      for (const char* e = end; *e != '\0'; ++e)
        if (*e != ' ' && *e != '\t' && *e != '\n' && *e != '\r' && *e != '\f' && *e != '\v') whole = false;
    const auto key = static_cast<uint32_t>(f.tag);
    if (whole) {
      (void)set->SetUInt(key, static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
      (void)set->SetString(key, s);
    }
  }
}

void PrintDecodedPacket(xmbs::XMBS_TraceLog* log, const char* id, const DecodedField* fields, int32_t count,
                        const PacketSummary* s, int32_t crc_ok) {
  if (log == nullptr) return;
  log->Print(5, "[PKT] id=%s  crc=%s\n", id != nullptr ? id : "(null)", crc_ok != 0 ? "OK" : "FAIL");
  if (s != nullptr) {
    if ((s->mask & 0x1) != 0) log->Print(0, "  device_addr : %u\n", s->device_addr);
    if ((s->mask & 0x2) != 0) log->Print(0, "  command     : %u\n", s->command);
    if ((s->mask & 0x8) != 0) log->Print(0, "  temperature : %.1f C\n", s->temperature / 1000.0);
    if ((s->mask & 0x20) != 0) log->Print(0, "  voltage     : %u mV\n", s->voltage);
    if ((s->mask & 0x10) != 0) log->Print(0, "  humidity    : %.2f %%\n", s->humidity / 100.0);
    if ((s->mask & 0x4) != 0) log->Print(0, "  relay_bitmap: 0x%08X\n", s->relay_bitmap);
    if ((s->mask & 0x400) != 0) log->Print(0, "  ack_code    : %u\n", s->ack_code);
    if ((s->mask & 0x800) != 0) log->Print(0, "  error_code  : %u\n", s->error_code);
    if ((s->mask & 0x200) != 0) log->Print(0, "  timestamp   : %u\n", s->timestamp);
  }
  for (int32_t i = 0; fields != nullptr && i < count; ++i)
    log->Print(5, "  %s = %s\n", fields[i].name, fields[i].value);
  log->Print(5, "-----------------------------------------\n");
}

}  // namespace legacy::devices

#include "legacy/devices/host_data.h"

namespace legacy::devices {

UpFrameOutcome HandleUpFrame(SmartHostData& host, int32_t pid, const uint8_t* frame, int32_t len,
                             xmbs::XMBS_TraceLog* log) {
  UpFrameOutcome out;
  std::vector<std::string> ids;
  CollectPacketIdsOfPid(host, pid, &ids);
  RxMatchResult match;
  try {
    out.matched = RxMatcher(pid, frame, len, &match, log);
  } catch (const std::exception& e) {
    if (log != nullptr) log->Print(0, "[Socket] RxMatcher exception: %s\n", e.what());
    return out;
  }
  if (!out.matched) return out;
  out.id = match.id;
  std::shared_ptr<const PacketDef> def = host.FindPacketDefById(match.id);
  if (def == nullptr) {
    if (log != nullptr) log->Print(0, "FindPacketDefById FAILED for id=%s\n", match.id.c_str());
    return out;
  }
  auto fields = std::make_unique<DecodedField[]>(32);
  PacketSummary summary;
  const int32_t n = UnpackUpPacket(def.get(), frame, len, fields.get(), 32, &summary, &out.crc_ok, log);
  if (n < 0) {
    if (log != nullptr)
      log->Print(0, "UnpackUpPacket ERROR: ret=%d pid=%d def=%s len=%d\n", n, pid, match.id.c_str(), len);
    return out;
  }
  out.field_count = n;
  if (log != nullptr)
    for (int32_t i = 0; i < n; ++i)
      log->Print(0, "UnpackUpPacket KVName=%s kvvalue=%s,tag_key=%d,i=%d\n", fields[i].name, fields[i].value,
                 fields[i].tag, i);
  host.RunOnReceiveActions(def.get(), fields.get(), n, pid, frame, len, log);
  PrintDecodedPacket(log, def->id, fields.get(), n, &summary, out.crc_ok);
  if (out.crc_ok != 0 || def->crc.kind == kCrcNone) {
    FieldsToKvSet(&out.kv, fields.get(), n);
    out.product_code = match.product_codes.empty() ? 0 : match.product_codes.front();
    out.dispatched = true;
  } else if (log != nullptr) {
    log->Print(0, "WARN: CRC check failed for %s (kind=%d)\n", match.id.c_str(), def->crc.kind);
  }
  return out;
}

}  // namespace legacy::devices
