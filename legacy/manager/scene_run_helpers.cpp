#include "legacy/manager/scene_run.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

#include "legacy/devices/data_file.h"

namespace legacy::manager {

bool ParseRelayStates(const rapidjson::Value& action, uint8_t out[6]) {
  for (int i = 0; i < 6; ++i) out[i] = kRelayUnchanged;
  if (!action.IsObject()) return false;
  int d = -1;
  if (const rapidjson::Value* a = devices::JsonMember(action, "action"); a != nullptr && a->IsString()) {
    if (std::strcmp(a->GetString(), "turn_on") == 0) d = 1;
    if (std::strcmp(a->GetString(), "turn_off") == 0) d = 0;
  }
  bool any = false;
  if (const rapidjson::Value* params = devices::JsonMember(action, "params");
      params != nullptr && params->IsObject()) {
    for (int n = 1; n <= 6; ++n) {
      char key[16];
      std::snprintf(key, sizeof key, "relay_%d", n);
      const rapidjson::Value* v = devices::JsonMember(*params, key);
      if (v == nullptr) continue;
      int state = d;
      if ((v->IsString() && std::strcmp(v->GetString(), "1") == 0) || (v->IsInt() && v->GetInt() == 1))
        state = 1;
      if ((v->IsString() && std::strcmp(v->GetString(), "0") == 0) || (v->IsInt() && v->GetInt() == 0))
        state = 0;
      if (state < 0) continue;
      out[n - 1] = static_cast<uint8_t>(state);
      any = true;
    }
  }
  if (!any && d >= 0) {
    if (const rapidjson::Value* se = devices::JsonMember(action, "se"); se != nullptr && se->IsString()) {
      int n = 0;
      char rest = 0;
      if (std::sscanf(se->GetString(), "Relay_%d%c", &n, &rest) == 1 && n >= 1 && n <= 6) {
        out[n - 1] = static_cast<uint8_t>(d);
        any = true;
      }
    }
  }
  return any;
}

std::string BytesToHexText(const uint8_t* bytes, size_t length) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += pair;
  }
  return out;
}

namespace {
void PutSceneId(uint8_t* at, uint32_t scene_id) {
  at[0] = static_cast<uint8_t>(scene_id >> 24);
  at[1] = static_cast<uint8_t>(scene_id >> 16);
  at[2] = static_cast<uint8_t>(scene_id >> 8);
  at[3] = static_cast<uint8_t>(scene_id);
}
}  // namespace

std::string KorvRunSceneRaw(uint32_t scene_id, int32_t reverse_state) {
  uint8_t b[16];
  std::memset(b, kRelayUnchanged, sizeof b);
  b[0] = reverse_state == 1 ? 0x02 : 0x03;
  b[1] = reverse_state == 1 ? 0x03 : 0x01;
  b[2] = 0x00;
  PutSceneId(b + 3, scene_id);
  return BytesToHexText(b, sizeof b);
}

bool BuildKorvSceneRaw(const rapidjson::Value& action, uint32_t scene_id, uint8_t group, int32_t action_type,
                       std::string* out) {
  uint8_t b[16];
  std::memset(b, kRelayUnchanged, sizeof b);
  if (action_type == 0) {
    b[0] = 0x02;
    b[1] = 0x01;
    b[2] = group;
    PutSceneId(b + 3, scene_id);
  } else {
    uint8_t relays[6];
    if (!ParseRelayStates(action, relays)) return false;
    b[0] = 0x01;
    b[1] = group;
    PutSceneId(b + 2, scene_id);
    b[6] = 0x07;
    b[7] = 0xB2;
    std::memcpy(b + 8, relays, sizeof relays);
  }
  *out = BytesToHexText(b, sizeof b);
  return true;
}

std::string ReverseSceneText(const std::string& text) {
  std::string out;
  if (text.empty()) return out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(start, comma - start);
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const int32_t value = colon == std::string::npos ? 0 : devices::DecimalPrefix(item.c_str() + colon + 1);
    char buf[320];
    std::snprintf(buf, sizeof buf, "%s:%d", name.c_str(), value == 0 ? 1 : 0);
    if (!out.empty()) out += ",";
    out += buf;
    start = comma + 1;
  }
  return out;
}

}  // namespace legacy::manager
