#include "legacy/devices/kv_stream.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

constexpr const char* kParseErrorNames[] = {"None",
                                            "DocumentEmpty",
                                            "RootNotSingular",
                                            "ValueInvalid",
                                            "ObjectMissName",
                                            "ObjectMissColon",
                                            "ObjectMissCommaOrCurlyBracket",
                                            "ArrayMissCommaOrSquareBracket",
                                            "StringUnicodeEscapeInvalidHex",
                                            "StringUnicodeSurrogateInvalid",
                                            "StringEscapeInvalid",
                                            "StringMissQuotationMark",
                                            "StringInvalidEncoding",
                                            "NumberTooBig",
                                            "NumberMissFraction",
                                            "NumberMissExponent",
                                            "Termination",
                                            "UnspecificSyntaxError"};

void Log(xmbs::XMBS_TraceLog* log, uint32_t level, const char* format, auto... args) {
  TraceLine(log, level, format, args...);
}

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

const char* ModeName(int32_t mode) { return mode == kKvModeReplace ? "REPLACE" : "UPSERT"; }

DevvarStore& Store() { return SmartHostData::Instance().devvar; }

// A whole decimal number with an optional sign; false for anything else.
bool WholeDecimal(const char* text, int64_t* out) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == 0) return false;
  for (const char* q = p; *q != 0; ++q)
    if (*q < '0' || *q > '9') return false;
  if (std::strlen(p) > 18) return false;
  *out = std::strtoll(text, nullptr, 10);
  return true;
}

void ProcessArray(const rapidjson::Value& array, xmbs::XMBS_TraceLog* log, int32_t mode) {
  for (const auto& item : array.GetArray()) ProcessKvItem(item, log, mode);
}

// The "[" of the first "data" array whose closing "]" exists, with that "]"; npos when none.
bool FindDataArray(const std::string& text, size_t* begin, size_t* end) {
  size_t from = 0;
  while ((from = text.find("\"data\"", from)) != std::string::npos) {
    size_t p = from + 6;
    from = p;
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p >= text.size() || text[p] != ':') continue;
    ++p;
    while (p < text.size() && IsBlank(text[p])) ++p;
    if (p >= text.size() || text[p] != '[') continue;
    int depth = 0;
    bool in_string = false;
    for (size_t q = p; q < text.size(); ++q) {
      char c = text[q];
      if (in_string) {
        if (c == '\\') {
          ++q;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && --depth == 0) {
        *begin = p;
        *end = q;
        return true;
      }
    }
    // Never closed: the search goes on after this "data".
  }
  return false;
}

std::string ValueText(const rapidjson::Value& v) {
  if (v.IsInt()) return std::to_string(v.GetInt());
  if (v.IsInt64()) return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v.GetInt64())));
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  return "";
}

}  // namespace

const char* ParseErrorName(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(std::size(kParseErrorNames))) return "Unknown";
  return kParseErrorNames[code];
}

bool ProcessKvArrayOrStream(const char* text, xmbs::XMBS_TraceLog* log, uint32_t limit, int32_t mode) {
  if (text == nullptr) {
    Log(log, 1, "null input\n");
    return false;
  }
  size_t len = std::strlen(text);
  const char* begin = text;
  if (len > 2 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    begin += 3;
  }
  const char* end = text + len;
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  const std::string body(begin, end);
  const uint32_t max = limit == 0 ? kKvDefaultLimit : limit;
  if (body.size() > max) {
    Log(log, 1, "stream too large: %u > %u bytes\n", static_cast<unsigned>(body.size()), max);
    return false;
  }
  try {
    rapidjson::Document doc;
    const rapidjson::ParseResult first = ParseBoundedJson(doc, body.c_str(), body.size());
    if (!first.IsError()) {
      if (doc.IsObject()) {
        auto data = doc.FindMember("data");
        if (data != doc.MemberEnd() && data->value.IsArray()) {
          Log(log, 1, "parse ok: wrapper + data size=%u mode=%s\n", data->value.Size(), ModeName(mode));
          ProcessArray(data->value, log, mode);
          return true;
        }
        Log(log, 1, "parse ok: single object mode=%s\n", ModeName(mode));
        ProcessKvItem(doc, log, mode);
        return true;
      }
      if (doc.IsArray()) {
        Log(log, 1, "parse ok: array size=%u mode=%s\n", doc.Size(), ModeName(mode));
        ProcessArray(doc, log, mode);
        return true;
      }
    }
    const int32_t first_code = static_cast<int32_t>(first.Code());
    const size_t first_offset = first.Offset();
    size_t a = 0, b = 0;
    if (FindDataArray(body, &a, &b)) {
      rapidjson::Document extracted;
      const rapidjson::ParseResult parsed = ParseBoundedJson(extracted, body.c_str() + a, b - a + 1);
      if (!parsed.IsError() && extracted.IsArray()) {
        Log(log, 1, "parse ok: extracted data[] size=%u mode=%s\n", extracted.Size(), ModeName(mode));
        ProcessArray(extracted, log, mode);
        return true;
      }
      const int32_t code = static_cast<int32_t>(parsed.Code());
      Log(log, 1, "extracted data[] parse error: %s (%d) at %u\n", ParseErrorName(code), code,
          static_cast<unsigned>(parsed.Offset()));
    }
    const std::string wrapped = "[" + body + "]";
    rapidjson::Document list;
    if (!ParseBoundedJson(list, wrapped.c_str(), wrapped.size()).IsError() && list.IsArray()) {
      Log(log, 1, "wrapped parse ok: size=%u mode=%s\n", list.Size(), ModeName(mode));
      ProcessArray(list, log, mode);
      return true;
    }
    Log(log, 1, "parse error: %s (%d) at %u\n", ParseErrorName(first_code), first_code,
        static_cast<unsigned>(first_offset));
  } catch (const xmbs::JsonAssertFailure&) {
    Log(log, 1, "parse error: %s (%d) at %u\n", ParseErrorName(17), 17, 0u);
  }
  return false;
}

void ProcessKvItem(const rapidjson::Value& item, xmbs::XMBS_TraceLog* log, int32_t mode) {
  if (!item.IsObject()) return;
  auto key = item.FindMember("key"), value = item.FindMember("value"), dev = item.FindMember("dev_id");
  if (key == item.MemberEnd() || value == item.MemberEnd() || dev == item.MemberEnd()) return;
  if (!key->value.IsString() || !value->value.IsString() || !dev->value.IsString()) return;
  int64_t id = -1;
  if (!WholeDecimal(dev->value.GetString(), &id) || id == 1 || id < INT32_MIN || id > INT32_MAX) id = -1;
  const int32_t device_id = static_cast<int32_t>(id);
  DevvarStore& store = Store();
  if (mode != kKvModeReplace) {
    const char* section = device_id == -1 ? nullptr : store.IdToSection(device_id);
    bool any = false;
    int32_t inited = -1;
    if (section != nullptr) {
      inited = store.GetInt(section, "meta.dss_inited", -1);
      const int32_t si = store.FindSection(section);
      for (const char* name :
           {"dev_status.status", "dev_status.signal", "dev_status.config", "dev_status.relay_number"}) {
        if (si >= 0 && store.FindVar(si, name) >= 0) any = true;
      }
    }
    if (inited <= 0 && !any) {
      if (section != nullptr) {
        store.SetText(section, "dev_status.status", "1");
        store.SetText(section, "meta.dss_inited", "1");
      }
      Log(log, 0, "[DSS] init defaults for dev=%d\n", device_id);
    }
  }
  auto integer = [&](const char* name) {
    auto m = item.FindMember(name);
    return m != item.MemberEnd() && m->value.IsInt() ? m->value.GetInt() : 0;
  };
  FlattenKvItem(device_id, key->value.GetString(), value->value.GetString(), integer("time"),
                integer("expiration"), log, mode);
}

void FlattenKvItem(int32_t device_id, const char* key, const char* value, int32_t time, int32_t expiration,
                   xmbs::XMBS_TraceLog* log, int32_t mode) {
  if (key == nullptr || *key == 0) return;
  DevvarStore& store = Store();
  const std::string section = device_id == -1 ? "self" : std::to_string(device_id);
  const std::string k = key;
  std::vector<std::string> members;
  bool object = false;
  int32_t stored = 0;
  {
    rapidjson::Document doc;
    if (value != nullptr && !ParseBoundedJson(doc, value).IsError() && doc.IsObject()) {
      object = true;
      for (const auto& m : doc.GetObject()) {
        const std::string name(m.name.GetString(), m.name.GetStringLength());
        store.SetText(section.c_str(), (k + "." + name).c_str(), ValueText(m.value).c_str());
        if (members.size() < 256) members.push_back(name);
        ++stored;
      }
    } else {
      store.SetText(section.c_str(), key, value != nullptr ? value : "");
      members.emplace_back();
      stored = 1;
    }
  }
  if (time > 0) store.SetInt(section.c_str(), (k + ".time").c_str(), time);
  if (expiration > 0) store.SetInt(section.c_str(), (k + ".expiration").c_str(), expiration);
  Log(log, 4, "[KV] flat key=%s dev=%s ok (fields=%d)\n", key, section.c_str(), stored);
  if (mode != kKvModeReplace) return;
  std::vector<char> buffer(65536);
  if (store.BuildSectionJson(section.c_str(), buffer.data(), static_cast<int32_t>(buffer.size())) < 0) return;
  rapidjson::Document rendered;
  if (ParseBoundedJson(rendered, buffer.data()).IsError() || !rendered.IsObject()) return;
  auto props = rendered.FindMember("props");
  if (props == rendered.MemberEnd() || !props->value.IsObject()) return;
  const std::set<std::string> kept(members.begin(), members.end());
  const std::string prefix = k + ".";
  for (const auto& m : props->value.GetObject()) {
    const std::string name(m.name.GetString(), m.name.GetStringLength());
    bool remove = false;
    if (name == k) {
      remove = object;
    } else if (name.compare(0, prefix.size(), prefix) == 0) {
      const std::string member = name.substr(prefix.size());
      if (member == "time" || member == "expiration") continue;
      remove = kept.count(member) == 0;
    }
    if (remove && store.DeleteVar(section.c_str(), name.c_str()) == 0)
      Log(log, 4, "[KV] REPLACE remove %s\n", name.c_str());
  }
}

int32_t LoadLocalData_DevVar(SmartHostData& host) {
  std::string text;
  const int32_t rc = ReadDataFile(kDevVarPath, &text);
  if (rc == 1) Log(host.log, 1, "trace message\n");
  if (rc != 0) return 1;
  ProcessKvArrayOrStream(text.c_str(), host.log, kDevVarLimit, kKvModeReplace);
  return 0;
}

std::string BuildDevVarStream(SmartHostData& host) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  auto item = [&](const std::string& dev, const std::string& key, const std::string& value, int32_t time,
                  int32_t expiration) {
    w.StartObject();
    w.Key("key");
    w.String(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    w.Key("value");
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    w.Key("dev_id");
    w.String(dev.c_str(), static_cast<rapidjson::SizeType>(dev.size()));
    if (time > 0) {
      w.Key("time");
      w.Int(time);
    }
    if (expiration > 0) {
      w.Key("expiration");
      w.Int(expiration);
    }
    w.EndObject();
  };
  // A positive number in its canonical text; the reader stores it back the same way.
  auto canonical_positive = [](const std::string& text, int32_t* out) {
    int64_t v = 0;
    if (!WholeDecimal(text.c_str(), &v) || v <= 0 || v > INT32_MAX || std::to_string(v) != text) return false;
    *out = static_cast<int32_t>(v);
    return true;
  };
  w.StartObject();
  w.Key("data");
  w.StartArray();
  for (const DevvarStore::SectionCopy& s : host.devvar.CopySections()) {
    const std::string dev = s.name == "self" ? "1" : s.name;
    struct Group {
      std::string key;
      std::vector<std::pair<std::string, std::string>> members;
      int32_t time = 0, expiration = 0;
    };
    std::vector<Group> groups;
    for (const auto& [name, value] : s.vars) {
      const size_t dot = name.find('.');
      if (dot == std::string::npos) {
        item(dev, name, value, 0, 0);  // plain variables first: a group of the same name replaces them
        continue;
      }
      const std::string key = name.substr(0, dot), member = name.substr(dot + 1);
      Group* g = nullptr;
      for (Group& candidate : groups)
        if (candidate.key == key) g = &candidate;
      if (g == nullptr) g = &groups.emplace_back(Group{key, {}, 0, 0});
      if (member == "time" && canonical_positive(value, &g->time)) continue;
      if (member == "expiration" && canonical_positive(value, &g->expiration)) continue;
      g->members.emplace_back(member, value);
    }
    for (const Group& g : groups) {
      rapidjson::StringBuffer inner;
      rapidjson::Writer<rapidjson::StringBuffer> iw(inner);
      iw.StartObject();
      for (const auto& [member, value] : g.members) {
        iw.Key(member.c_str(), static_cast<rapidjson::SizeType>(member.size()));
        iw.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
      }
      iw.EndObject();
      item(dev, g.key, std::string(inner.GetString(), inner.GetSize()), g.time, g.expiration);
    }
  }
  w.EndArray();
  w.EndObject();
  return std::string(out.GetString(), out.GetSize()) + "\n";
}

base::Status SaveLocalData_DevVar(SmartHostData& host) {
  const std::string text = BuildDevVarStream(host);
  if (text.size() > kDevVarLimit) {
    // The loader would refuse it: the file in place stays.
    return base::Fail("stream too large: " + std::to_string(text.size()) + " bytes");
  }
  return WriteFileReplacing(kDevVarPath, text);
}

void SaveKvToDss_WithDevId(int32_t device_id, const char* dev_status_json, xmbs::XMBS_TraceLog* log) {
  const char* text = dev_status_json != nullptr && *dev_status_json != 0 ? dev_status_json : "{}";
  // Every control byte is escaped (not only CR and LF), so the item always parses.
  std::string escaped;
  for (const char* p = text; *p != 0; ++p) {
    char piece[8];
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      std::strcpy(piece, "\\n");
    } else if (c == '\r') {
      std::strcpy(piece, "\\r");
    } else if (c == '\t') {
      std::strcpy(piece, "\\t");
    } else if (c == '"' || c == '\\') {
      piece[0] = '\\', piece[1] = static_cast<char>(c), piece[2] = 0;
    } else if (c < 0x20) {
      std::snprintf(piece, sizeof piece, "\\u%04X", c);
    } else {
      piece[0] = static_cast<char>(c), piece[1] = 0;
    }
    if (escaped.size() + std::strlen(piece) > 511) break;
    escaped += piece;
  }
  char item[1024];
  std::snprintf(item, sizeof item,
                "{\"key\":\"dev_status\",\"value\":\"%s\",\"dev_id\":\"%d\",\"time\":%d,\"expiration\":0}",
                escaped.c_str(), device_id, static_cast<int32_t>(std::time(nullptr)));
  Log(log, 0, "SaveKvToDss_WithDevId: final json = %s\n", item);
  const bool ok = ProcessKvArrayOrStream(item, log, kKvDefaultLimit, kKvModeUpsert);
  Log(log, 0, "SaveKvToDss_WithDevId: ProcessKvArrayOrStream ret=%d\n", ok ? 1 : 0);
  DevvarStore& store = Store();
  const char* section = store.IdToSection(device_id);
  const std::string status = section != nullptr ? store.GetText(section, "dev_status.status") : "";
  Log(log, 0, "SaveKvToDss_WithDevId: dev_status.status = '%s'\n", status.c_str());
  Log(log, 0, "SaveKvToDss_WithDevId:INT --- dev_status.status =%d\n",
      section != nullptr ? store.GetInt(section, "dev_status.status", -1) : -1);
}

void ReportSwitchState(int32_t device_id, int32_t product_code, xmbs::XMBS_TraceLog* log, char* out) {
  static const std::vector<std::string> k3011{"status", "status_1"};
  static const std::vector<std::string> k3035{
      "electricity_statistics", "electric_current", "signal", "voltage", "status", "power"};
  static const std::vector<std::string> k4005{"humidity", "pm2.5", "temperature"};
  static const std::vector<std::string> k4014{"status_1",   "status",       "electricity_statistics",
                                              "line_power", "line_current", "line_voltage"};
  static const std::vector<std::string> k4048{"config", "r", "g",      "b",        "c",       "w",
                                              "p",      "t", "switch", "turntype", "waketype"};
  auto relays = [](int n) {
    std::vector<std::string> v{"config", "relay_number", "signal", "status"};
    for (int i = 1; i <= n; ++i) v.push_back("status_" + std::to_string(i));
    v.emplace_back("time");
    v.emplace_back("expiration");
    return v;
  };
  std::vector<std::string> names;
  bool timed = true;
  switch (product_code) {
    case 3011:
      names = k3011, timed = false;
      break;
    case 3035:
      names = k3035, timed = false;
      break;
    case 4005:
      names = k4005, timed = false;
      break;
    case 4007:
      names = relays(6);
      break;
    case 4008:
      names = relays(4);
      break;
    case 4010:
      names = relays(3);
      break;
    case 4011:
      names = relays(2);
      break;
    case 4012:
      names = relays(1);
      break;
    case 4014:
      names = k4014;
      break;
    case 4048:
      names = k4048;
      break;
    default:
      break;
  }
  char report[500] = {};
  if (!names.empty()) {
    std::vector<std::string> full;
    std::vector<const char*> keys;
    for (const std::string& n : names) full.push_back("dev_status." + n);
    for (const std::string& n : full) keys.push_back(n.c_str());
    if (Store().BuildDeviceReport(device_id, keys.data(), static_cast<int32_t>(keys.size()), "dev_status",
                                  "dev_status", timed ? "dev_status.time" : nullptr, report,
                                  sizeof report) < 0) {
      report[0] = 0;
    }
  }
  Log(log, 0, "ReportSwitchState report to cloud button_data -->[%s]\n", report);
  xmbs::XMBS_CTpdu msg;
  msg.msgId = 0x402D0037;
  msg.sender = xmbs::kModuleIdManager;
  msg.receiver = xmbs::kModuleIdHttpClient;
  msg.SetString(0x5A0058, "/brivex/devvar/set");
  msg.SetString(0x5A0059, report);
  if (!xmbs::XMBS_PostMessageToId(xmbs::kModuleIdHttpClient, msg)) {
    Log(log, 0, "PostMessage: target id=%u not found (from=%u)\n", xmbs::kModuleIdHttpClient,
        xmbs::kModuleIdManager);
  }
  if (out != nullptr) std::strcpy(out, report);
}

}  // namespace legacy::devices
