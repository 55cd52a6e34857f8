#include "legacy/manager/device_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "legacy/devices/host_helpers.h"
#include "legacy/xmbs/base64.h"

namespace legacy::manager {
namespace {

std::vector<std::string> SplitGroups(const std::string& text) {
  std::vector<std::string> groups;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('$', at);
    std::string g = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!g.empty()) groups.push_back(std::move(g));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return groups;
}

std::string JoinGroups(const std::vector<std::string>& groups) {
  std::string out;
  for (const std::string& g : groups) {
    if (!out.empty()) out += '$';
    out += g;
  }
  return out;
}

std::vector<std::string> Items(const std::string& group) {
  std::vector<std::string> items;
  size_t at = 0;
  for (;;) {
    size_t comma = group.find(',', at);
    items.push_back(group.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return items;
}

bool HoldsItem(const std::string& group, const std::string& token) {
  for (const std::string& item : Items(group))
    if (item == token) return true;
  return false;
}

}  // namespace

std::vector<uint8_t> DecodeBase64Prefix(const std::string& text) { return xmbs::Base64DecodeBytes(text); }

std::vector<uint8_t> BuildIrPayload(uint32_t frequency, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> out;
  out.reserve(code.size() + 2);
  out.push_back(static_cast<uint8_t>((frequency >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(frequency & 0xFF));
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

std::vector<uint8_t> BuildIrLibraryFrame(uint32_t type, uint32_t send_number, std::vector<uint8_t> code) {
  const size_t d = code.size();
  std::vector<uint8_t> frame(d + 6, 0);
  if (d > 0) code[0] = send_number != 0 ? static_cast<uint8_t>(send_number & 0xFF) : 1;
  const auto length = static_cast<uint8_t>(d > 11 ? (d - 11) & 0xFF : 0);
  int lead = -1;
  switch (type) {
    case 1:
      lead = 4;
      break;
    case 2:
      lead = 2;
      break;
    case 4:
      lead = 6;
      break;
    case 9:
      lead = 13;
      break;
    default:
      break;
  }
  if (lead >= 0) {
    frame[0] = static_cast<uint8_t>(lead);
    frame[5] = length;
    std::copy(code.begin(), code.end(), frame.begin() + 6);
  } else {
    frame[4] = length;
    std::copy(code.begin(), code.end(), frame.begin() + 5);
  }
  return frame;
}

const char* IrLibraryTypeError(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 9:
      return nullptr;
    case 3:
      return "HandleIR433LearnDataSend ERROR: ir_lib_send";
    case 201:
      return "HandleIR433LearnDataSend ERROR: ir_lib_send_v2";
    case 101:
      return "HandleIR433LearnDataSend ERROR: binthen_send";
    case 102:
      return "HandleIR433LearnDataSend ERROR: doorlock_send";
    case 103:
      return "HandleIR433LearnDataSend ERROR: doorlock_send_v2";
    default:
      return "HandleIR433LearnDataSend ERROR: the type is other";
  }
}

std::string IrClimateKeyName(int32_t mode, int32_t temperature, int32_t fan) {
  const char* m = "";
  switch (mode) {
    case 1:
      m = "M0";
      break;
    case 4:
      m = "M1";
      break;
    case 3:
      m = "M3";
      break;
    case 2:
      m = "M4";
      break;
    default:
      break;
  }
  const char* s = fan == 50 ? "S2" : fan == 20 ? "S1" : "S0";
  char name[64];
  std::snprintf(name, sizeof name, "%s_T%d_%s", m, static_cast<int>(temperature), s);
  return name;
}

HeartFrame::HeartFrame(const uint8_t* data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {
  if (size_ < kPayloadAt) {
    fault_ = "frame shorter than its header";
    return;
  }
  if (Marked()) {
    const size_t take = std::min<size_t>(Byte(18), kMaxPayload);
    if (kPayloadAt + take > size_) {
      fault_ = "payload past the end of the frame";
      return;
    }
    std::memcpy(area_, data_ + kPayloadAt, take);
  }
  valid_ = true;
}

int HeartFrame::Signal() const { return devices::GetSignalLevel(data_, size_); }

std::string BitListText(uint8_t b, const std::vector<int>& order) {
  std::string out;
  for (int bit : order) {
    if (!out.empty()) out += ',';
    out += ((b >> bit) & 1) != 0 ? '1' : '0';
  }
  return out;
}

Json::Value SwitchHeartState(const HeartFrame& f) {
  Json::Value s(Json::objectValue);
  const int p1 = f.P(1);
  s["status"] = p1 == 1 || p1 == 3 ? 1 : p1 == 2 ? 0 : p1;
  s["adjust"] = f.P(2);
  if (f.P(3) == 1) s["backlight"] = 1;
  if (f.P(3) == 2) s["backlight"] = 0;
  s["support1"] = BitListText(f.P(5), {0, 1, 2, 3, 4, 5, 6, 7});
  s["support2"] = BitListText(f.P(6), {0, 1, 2, 3, 4, 5, 6, 7});
  s["signal"] = f.Signal();
  return s;
}

Json::Value ThermostatHeartState(const HeartFrame& f) {
  Json::Value s(Json::objectValue);
  s["status"] = f.P(1);
  static constexpr int kModes[] = {1, 4, 3, 2, 5, 6, 7, 8};
  if (f.P(2) <= 7) s["mode"] = kModes[f.P(2)];
  const int w = f.P(3);
  s["wind_speed"] = w == 2 ? 3 : w == 3 ? 5 : w == 4 ? 2 : w == 5 ? 4 : w;
  s["temp"] = (static_cast<int>(f.P(4)) - 128) / 2;
  s["temp_a"] = static_cast<int>(f.P(5)) - 128;
  s["temp_min"] = static_cast<int>(f.P(6)) - 64;
  s["temp_max"] = static_cast<int>(f.P(7)) - 64;
  s["button_lock"] = f.P(8);
  s["running_time"] = (static_cast<int>(f.P(10)) * 60 + f.P(11)) * 60;
  s["temp_c"] = static_cast<int>(f.P(12)) - 128;
  s["screen"] = f.P(13);
  s["sensor"] = 0;
  s["temp_unit"] = (f.P(14) & 0x0F) != 0 ? 0.5 : 1.0;
  s["mode_support"] = BitListText(f.P(15), {0, 3, 2, 1, 4, 5, 6, 7});
  s["wind_speed_support"] = BitListText(f.P(16), {0, 1, 4, 2, 5, 3, 6});
  s["signal"] = f.Signal();
  return s;
}

Json::Value RgbDimmerHeartState(const HeartFrame& f) {
  Json::Value s(Json::objectValue);
  if (f.P(0) == 1) s["status"] = 1;
  if (f.P(0) == 2) s["status"] = 0;
  const char* names[] = {"mode", "w", "cct", "r", "g", "b", "breathe"};
  for (size_t i = 0; i < 7; ++i) s[names[i]] = f.P(i + 1);
  const bool long_form = f.Length() >= 10;
  s["effect"] = long_form ? f.P(8) : 0;
  s["type"] = long_form ? f.P(9) : 0;
  s["signal"] = f.Signal();
  return s;
}

Json::Value VrvHeartState(const HeartFrame& f) {
  Json::Value s(Json::objectValue);
  s["signal"] = f.Signal();
  const int dev_type = f.P(6);
  s["dev_type"] = dev_type;
  s["status"] = f.P(7);
  s["temp"] = f.P(8);
  const int m = f.P(9);
  int mode = -1;
  if (dev_type == 1 || dev_type == 2) {
    static constexpr int kModes[] = {-1, 5, 1, 4, 3, 2};
    if (m >= 1 && m <= 5) mode = kModes[m];
    if (dev_type == 2 && m == 6) mode = 6;
  }
  if (mode >= 0) s["mode"] = mode;
  static constexpr int kSpeeds[] = {-1, 0, 5, 3, 4, 1, 2};
  if (f.P(10) >= 1 && f.P(10) <= 6) s["wise_speed"] = kSpeeds[f.P(10)];
  s["temp_a"] = f.P(11);
  s["sensor"] = f.P(12);
  s["temp_max"] = f.P(13);
  s["temp_min"] = f.P(14);
  s["mode_support"] = BitListText(f.P(15), {1, 4, 3, 2, 0, 5, 6, 7});
  s["wind_speed_support"] = BitListText(f.P(16), {0, 4, 5, 2, 3, 1, 6});
  return s;
}

std::string VrvUnitListText(const HeartFrame& f) {
  std::string out = "[";
  bool first = true;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 8; ++i) {
      if (((f.P(2 + static_cast<size_t>(k)) >> i) & 1) == 0) continue;
      if (!first) out += ',';
      out += std::to_string(8 * k + i + 1);
      first = false;
    }
  }
  return out + "]";
}

std::vector<std::pair<int32_t, int32_t>> ParseRelayItems(const std::string& text) {
  std::vector<std::pair<int32_t, int32_t>> items;
  for (int n = 0;; ++n) {
    std::string field;
    const int rc = devices::GetDelimitedField(text.c_str(), n, ",", &field);
    if (rc < 0) break;
    int k = 0, a = 0;
    if (std::sscanf(field.c_str(), "no_%d:%d", &k, &a) != 2) k = 0, a = 0;
    items.emplace_back(k, a);
    if (rc == 1) break;  // the last field
  }
  return items;
}

Json::Value RelayStatusObject(const std::vector<std::pair<int32_t, int32_t>>& items) {
  Json::Value s(Json::objectValue);
  s["config"] = 1;
  s["signal"] = 5;
  int on = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    s["status_" + std::to_string(i + 1)] = items[i].second == 1 ? 0 : 2;
    if (items[i].second == 1) ++on;
  }
  s["status"] = items.empty() ? Json::Value(2) : s["status_1"];
  s["relay_number"] = on;
  return s;
}

Json::Value DumpReplyStatusObject(const uint8_t* bytes) {
  Json::Value s(Json::objectValue);
  s["cost_time"] = 0;
  s["ret"] = 0;
  s["retry"] = 0;
  for (int i = 0; i < 4; ++i) {
    int v = bytes[i];
    switch (v) {
      case 241:
        v = 2;
        break;
      case 242:
        v = 3;
        break;
      case 243:
        v = 6;
        break;
      case 244:
        v = 7;
        break;
      case 245:
        v = 10;
        break;
      case 246:
        v = 11;
        break;
      case 0:
      case 255:
        v = 255;
        break;
      default:
        break;
    }
    s["index_" + std::to_string(i + 1)] = v;
  }
  return s;
}

ThermostatFrame ParseThermostatFrame(const std::string& hex) {
  ThermostatFrame t;
  t.state = devices::GetHexWordAt(hex.c_str(), 0);
  t.power = static_cast<int32_t>(t.state >> 7);
  t.mode = static_cast<int32_t>((t.state >> 4) & 3);
  t.fan = devices::GetHexWordAt(hex.c_str(), t.mode != 0 ? 2 : 4);
  t.room = devices::GetHexWordAt(hex.c_str(), 6);
  t.set = devices::GetHexWordAt(hex.c_str(), 12);
  return t;
}

std::optional<std::string> DoubleControlTarget(const std::string& text, uint32_t dev_id, int32_t key,
                                               bool* found_elsewhere) {
  const std::string word = std::to_string(dev_id) + ":" + std::to_string(key) + ",";
  if (found_elsewhere != nullptr) *found_elsewhere = text.find(word) != std::string::npos;
  for (const std::string& g : SplitGroups(text)) {
    if (g.compare(0, word.size(), word) == 0) return g.substr(word.size(), 63);
  }
  return std::nullopt;
}

std::vector<uint32_t> DoubleControlPartners(const std::string& text, const std::string& token) {
  std::vector<uint32_t> out;
  for (const std::string& g : SplitGroups(text)) {
    if (!HoldsItem(g, token)) continue;
    for (const std::string& item : Items(g)) {
      if (item == token) continue;
      unsigned id = 0;
      if (std::sscanf(item.c_str(), "%u:", &id) == 1 && std::find(out.begin(), out.end(), id) == out.end())
        out.push_back(id);
    }
  }
  return out;
}

void UnlinkDoubleControl(DoubleControlTexts* texts, const std::string& token) {
  for (auto& [id, text] : *texts) {
    std::vector<std::string> kept;
    for (std::string& g : SplitGroups(text))
      if (!HoldsItem(g, token)) kept.push_back(std::move(g));
    text = JoinGroups(kept);
  }
}

bool BindDoubleControl(DoubleControlTexts* texts, uint32_t a_dev, const std::string& a, uint32_t b_dev,
                       const std::string& b, size_t capacity) {
  DoubleControlTexts next = *texts;
  UnlinkDoubleControl(&next, a);
  UnlinkDoubleControl(&next, b);
  auto append = [](std::string* text, const std::string& group) {
    if (!text->empty()) *text += '$';
    *text += group;
  };
  append(&next[a_dev], a + "," + b);
  append(&next[b_dev], b + "," + a);
  for (const auto& [id, text] : next)
    if (text.size() >= capacity) return false;
  *texts = std::move(next);
  return true;
}

}  // namespace legacy::manager
