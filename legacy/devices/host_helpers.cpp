#include "legacy/devices/host_helpers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "legacy/platform/clock.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the leading hex digits of at most two characters (0 for none); stops at
// the text's end.
uint8_t LeadingHexPair(const char* p, size_t left) {
  int v = 0;
  for (size_t i = 0; i < 2 && i < left; ++i) {
    int d = HexDigit(p[i]);
    if (d < 0) break;
    v = v * 16 + d;
  }
  return static_cast<uint8_t>(v);
}

std::mt19937& ThreadGenerator() {
  thread_local std::mt19937 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  return gen;
}

int Draw(std::mt19937& gen) { return static_cast<int>(gen() & 0x7FFFFFFF); }

char* UuidFrom(std::mt19937& gen, char* out) {
  static const char kHex[] = "0123456789abcdef";
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    int r = Draw(gen) % 255;
    int d = r % 15;
    if (i == 6) {
      *p++ = '4';
      *p++ = kHex[d];
    } else if (i == 8) {
      *p++ = "89ab"[Draw(gen) & 3];
      *p++ = kHex[d];
    } else {
      *p++ = kHex[r >> 4];
      *p++ = kHex[r & 15];
    }
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  *p = 0;
  return out;
}

}  // namespace

void ParseAddrText(const char* text, uint8_t out[5]) {
  std::memset(out, 0, 5);
  if (text == nullptr) return;
  std::string t(text, strnlen(text, 31));
  size_t b = t.find_first_not_of(" \t\r\n\v\f");
  t = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n\v\f") - b + 1);
  for (size_t i = 0; i < 5; ++i) {
    size_t at = 3 * i;
    if (at < t.size()) out[i] = LeadingHexPair(t.data() + at, t.size() - at);
  }
}

uint32_t MacTextToKey(const char* text) {
  unsigned f[5] = {0, 0, 0, 0, 0};
  if (text != nullptr) (void)std::sscanf(text, "%x:%x:%x:%x:%x", &f[0], &f[1], &f[2], &f[3], &f[4]);
  return (f[1] & 0xFF) << 24 | (f[2] & 0xFF) << 16 | (f[3] & 0xFF) << 8 | (f[4] & 0xFF);
}

std::string FormatAddr7FromMac(const char* mac) {
  if (mac == nullptr) return {};
  for (int i = 0; i < 12; ++i) {
    if (mac[i] == 0 || HexDigit(mac[i]) < 0) return {};
  }
  std::string out = "01";
  for (int i = 0; i < 12; i += 2) {
    out += ':';
    out += mac[i];
    out += mac[i + 1];
  }
  return out;
}

std::string StripMacColons(const char* text) {
  std::string out;
  if (text == nullptr || strnlen(text, 3) < 3) return out;
  for (const char* p = text + 3; *p != 0; ++p) {
    if (*p != ':') out += *p;
  }
  return out;
}

uint32_t HashAddr7(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  uint8_t bytes[7];
  const char* p = text;
  for (int i = 0; i < 7; ++i) {
    int hi = HexDigit(p[0]);
    int lo = hi < 0 ? -1 : HexDigit(p[1]);
    if (hi < 0 || lo < 0) return 0;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    p += 2;
    if (i < 6) {
      if (*p != ':') return 0;
      ++p;
    }
  }
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

uint32_t ParseDigitsAsHexId(const char* text) {
  if (text == nullptr || strnlen(text, 30) < 30) return 0;
  char digits[8];
  size_t n = 0;
  for (const char* p = text; *p != 0 && n < 8; ++p) {
    if (*p >= '0' && *p <= '9') digits[n++] = *p;
  }
  uint32_t v = 0;
  for (size_t pair = 0; pair < 4; ++pair) {
    size_t at = pair * 2;
    uint32_t byte = at < n ? LeadingHexPair(digits + at, n - at) : 0;
    v = v << 8 | byte;
  }
  return v;
}

bool ParseHexU64(const char* text, uint64_t* out) {
  if (text == nullptr || out == nullptr) return false;
  std::string t;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '"' || *p == '\'' || std::isspace(static_cast<unsigned char>(*p))) continue;
    t += *p;
  }
  size_t at = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') ? 2 : 0;
  if (at >= t.size()) return false;
  uint64_t v = 0;
  for (size_t i = at; i < t.size(); ++i) {
    int d = HexDigit(t[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

uint16_t GetHexWordAt(const char* text, int n) {
  if (text == nullptr || n < 0) return 0;
  size_t need = 2 * static_cast<size_t>(n) + 4;
  if (strnlen(text, need) < need) return 0;
  const char* p = text + 2 * n;
  return static_cast<uint16_t>(LeadingHexPair(p, 2) * 256 + LeadingHexPair(p + 2, 2));
}

int GetDelimitedField(const char* text, int n, const char* delimiter, std::string* out) {
  if (text == nullptr || delimiter == nullptr || out == nullptr || n < 0) return -1;
  const size_t dl = std::strlen(delimiter);
  const char* start = text;
  for (int i = 0; i < n; ++i) {
    const char* d = dl == 0 ? nullptr : std::strstr(start, delimiter);
    if (d == nullptr) return -1;
    start = d + dl;
  }
  const char* end = dl == 0 ? nullptr : std::strstr(start, delimiter);
  size_t len = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  out->assign(start, std::min<size_t>(len, 99));
  return end != nullptr ? 0 : 1;
}

int GetTopicSegmentValue(const char* topic, const char* word, char* out, size_t capacity) {
  if (topic == nullptr || word == nullptr || *word == 0 || out == nullptr || capacity == 0) return 0;
  const char* at = std::strstr(topic, word);
  if (at == nullptr || (at != topic && at[-1] != '/')) return 0;
  const char* v = at + std::strlen(word);
  const char* end = std::strchr(v, '$');
  size_t len = end != nullptr ? static_cast<size_t>(end - v) : std::strlen(v);
  len = std::min(len, capacity - 1);
  std::memcpy(out, v, len);
  out[len] = 0;
  return 1;
}

int ReplaceSegmentInList(const char* list, const char* token, const char* replacement, int mode, char* out,
                         size_t capacity) {
  if (list == nullptr || token == nullptr || *token == 0 || out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  std::string result;
  bool replaced_any = false;
  const bool replacing = mode == 1 && replacement != nullptr;
  auto add = [&](std::string_view segment) {
    if (!result.empty()) result += '$';
    result += segment;
  };
  auto holds_token = [&](std::string_view segment) {
    std::string_view tok(token);
    for (size_t at = 0; at <= segment.size();) {
      size_t comma = segment.find(',', at);
      std::string_view item =
          segment.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      if (item == tok) return true;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    return false;
  };
  std::string_view rest(list);
  for (;;) {
    size_t dollar = rest.find('$');
    std::string_view segment = rest.substr(0, dollar);
    if (!holds_token(segment)) {
      add(segment);
    } else if (replacing) {
      add(replacement);
      replaced_any = true;
    }
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }
  if (replacing && *replacement != 0 && !replaced_any) add(replacement);
  if (result.size() + 1 > capacity) return 0;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

int64_t GetEpochMs() {
  uint64_t since = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  uint32_t seconds = static_cast<uint32_t>(since / 10000000ULL);
  return static_cast<int64_t>(seconds) * 1000 + static_cast<int64_t>((since % 10000000ULL) / 10000ULL);
}

int RandomSeededByTimeMs(int) { return Draw(ThreadGenerator()); }
int RandomSeededByTime(int) { return Draw(ThreadGenerator()); }

char* GenerateUuidV4(char* out) { return UuidFrom(ThreadGenerator(), out); }

char* GenerateUuidV4FromSeed(char* out, uint32_t seed) {
  std::mt19937 gen(seed);
  return UuidFrom(gen, out);
}

char* GenerateUuidV4FromAddr(char* out, uint32_t k, const char* addr) {
  unsigned b6 = 0, b7 = 0;
  if (addr != nullptr && strnlen(addr, 15) == 15) (void)std::sscanf(addr + 15, "%02x:%02x", &b6, &b7);
  return GenerateUuidV4FromSeed(out, k * ((b6 & 0xFF) << 8 | (b7 & 0xFF)) * k);
}

int GetSignalLevel(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < 43) return 0;
  int v = (frame[14] & 0x80) != 0 ? std::min(frame[41], frame[42]) : frame[42];
  if (v >= 176) return 5;
  if (v >= 170) return 4;
  if (v > 164) return 3;
  if (v >= 160) return 2;
  if (v > 154) return 1;
  return 0;
}

int GetProductChannelCount(int code) {
  switch (code) {
    case 3004:
    case 3102:
    case 4010:
    case 4026:
    case 4031:
    case 4038:
    case 4040:
      return 3;
    case 3044:
    case 3047:
    case 3104:
    case 4007:
    case 4042:
      return 6;
    case 3101:
    case 4011:
    case 4025:
    case 4030:
    case 4039:
      return 2;
    case 3103:
    case 4008:
    case 4027:
    case 4032:
    case 4041:
      return 4;
    case 4049:
      return 8;
    default:
      return 1;
  }
}

void LogHexDump(xmbs::XMBS_TraceLog* log, const char* label, const uint8_t* data, int length, int max_shown) {
  if (log == nullptr || data == nullptr || length <= 0) return;
  int shown = std::min(length, std::max(max_shown, 0));
  std::string text;
  for (int i = 0; i < shown && text.size() < 1021; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", data[i]);
    text += buf;
  }
  text.resize(std::min<size_t>(text.size(), 1021));
  if (max_shown < length) text += "...(+" + std::to_string(length - shown) + "B)";
  log->Print(0, "%s (%dB): %s\n", label != nullptr ? label : "", length, text.c_str());
}

bool ReadRegistryString(uint32_t root, const char* sub_key, const char* value_name, std::string* out) {
  if (out == nullptr || sub_key == nullptr || value_name == nullptr) return false;
  if (root != kHkeyLocalMachine || std::strcmp(sub_key, "SOFTWARE\\Microsoft\\Cryptography") != 0 ||
      std::strcmp(value_name, "MachineGuid") != 0) {
    return false;
  }
  std::ifstream in("/etc/machine-id", std::ios::binary);
  std::string id;
  if (!in || !std::getline(in, id)) return false;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.empty()) return false;
  *out = id;
  return true;
}

bool Sha256HexUpper(const std::string& bytes, std::string* out) {
  if (out == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8)
    return false;
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  *out = hex;
  return true;
}

void ReportControlResult(const char* topic) {
  Json::Value result(Json::objectValue);
  result["cost_time"] = 0;
  result["ret"] = 0;
  result["retry"] = 0;
  xmbs::XMBS_CTpdu msg;
  msg.msgId = 0x402D0033;
  msg.sender = xmbs::kModuleIdMqttClient;
  msg.receiver = xmbs::kModuleIdMqttClient;
  msg.SetString(0x5A004D, topic != nullptr ? topic : "");
  msg.SetString(0x5A004C, xmbs::JsonToCompactText(result).c_str());
  if (!xmbs::XMBS_PostMessageToId(xmbs::kModuleIdMqttClient, msg) && xmbs::g_main_log != nullptr) {
    xmbs::g_main_log->Print(0, "PostMessage: target id=%u not found (from=%u)\n", xmbs::kModuleIdMqttClient,
                            xmbs::kModuleIdMqttClient);
  }
}

}  // namespace legacy::devices
