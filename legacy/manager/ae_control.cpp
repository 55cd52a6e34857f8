/*
 * Turns a command text for one device into one logic packet for the station that serves its
 * channel. Old product-specific texts are first rewritten as AE objects, and payloads of the newer
 * kind pass a shape test; both paths then build a fresh message and end in HandleDeviceAEUp. There
 * the text is parsed, offered to remote forwarding, matched against the capability groups of the
 * device, merged with the default parameters, given the device address and posted. The order of
 * these steps decides which value wins, because later writes to the parameter map replace earlier
 * ones. The device nodes belong to the shared SmartHostData host and are only read here.
 */
#include "legacy/manager/ae_control.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/remote_forward.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr const char* kCurtainPacket = "korvble.control.device";
// RouteOfDevice cuts the chip id to this many bytes when it uses it as an address; a shorter id is
// passed on whole.
constexpr size_t kMaxChipIdAddress = 31;

// Iterative, so a deeply nested command cannot exhaust the pump thread's stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

// Ordered members of a generated AE object.
using OrderedParams = std::vector<std::pair<std::string, std::string>>;

// A vector with a linear search is used instead of a map because AeObjectText writes the members
// in insertion order, and that order is part of the exact text callers get.
void SetOrdered(OrderedParams* params, const std::string& key, const std::string& value) {
  for (auto& [k, v] : *params) {
    if (k == key) {
      v = value;  // a repeated name keeps its first place rather than appearing twice
      return;
    }
  }
  params->emplace_back(key, value);
}

// Members are written in the fixed order se, action, cmd_type, params, and "params" is left out
// when there are none. The "ae_action" type is one of the two that IsAePayload accepts. The writer
// escapes the strings, so the result stays valid JSON whatever the values contain.
std::string AeObjectText(const std::string& se, const std::string& action, const OrderedParams& params) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("se");
  w.String(se.c_str(), static_cast<rapidjson::SizeType>(se.size()));
  w.Key("action");
  w.String(action.c_str(), static_cast<rapidjson::SizeType>(action.size()));
  w.Key("cmd_type");
  w.String("ae_action");
  if (!params.empty()) {
    w.Key("params");
    w.StartObject();
    for (const auto& [k, v] : params) {
      w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
      w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
    }
    w.EndObject();
  }
  w.EndObject();
  return {buf.GetString(), buf.GetSize()};
}

// Like scanf's "%d": leading white space, an optional sign, at least one digit. Out of
// range values are clamped instead of overflowing. Advances *p past what it read.
bool ScanInt(const char** p, int32_t* out) {
  // The scan works on a copy, so on failure neither *p nor *out has changed.
  const char* s = *p;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    // Digits stop being added once v has passed INT32_MAX, but they are still consumed. For
    // "99999999999" v stops at 9999999999, which fits easily in 64 bits, and is then clamped to
    // 2147483647.
    if (v <= INT32_MAX) v = v * 10 + (*s - '0');
    ++s;
  }
  // The sign is applied before the clamp so that -2147483648 can be reached; its magnitude alone
  // is already above INT32_MAX.
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *out = static_cast<int32_t>(v);
  *p = s;
  return true;
}

// "no_%d:%d" at the start of p.
bool ScanNoItem(const char* p, int32_t* n, int32_t* m) {
  // Text after the second number is ignored, and ScanInt allows blanks before either number. When
  // this returns false *n may already hold the first number, so callers must not use it then.
  if (std::strncmp(p, "no_", 3) != 0) return false;
  p += 3;
  if (!ScanInt(&p, n) || *p != ':') return false;
  ++p;
  return ScanInt(&p, m);
}

// Tries the four thermostat forms by prefix. The three outputs are written only when the result is
// true, so a text with no translation leaves them as they were.
bool TranslateThermostat(const char* text, std::string* se, std::string* action, std::string* val) {
  if (std::strncmp(text, "temp:", 5) == 0) {
    const char* p = text + 5;
    // At least one hexadecimal digit is required, so a bare "temp:" has no translation instead of
    // meaning 0.
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t h = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      const int digit =
          std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
      // "temp:1a" gives 1, then 1 * 16 + 10 = 26, which is sent on as the decimal text "26".
      // Capping after every digit keeps h * 16 + 15 far inside 64 bits however long the number is.
      h = std::min<uint64_t>(h * 16 + static_cast<uint64_t>(digit), UINT32_MAX);
    }
    *se = "Temp_control_1";
    *action = "set_cool_temp";
    *val = std::to_string(h);
    return true;
  }
  struct Word {
    int32_t number;
    const char *se, *action, *val;
  };
  // Expects the caller to have matched the prefix already, since it skips that many characters
  // unchecked. A number that is not in the table gives false, so "mode:2" is not translated.
  auto pick = [&](const char* prefix, std::initializer_list<Word> words) {
    const char* p = text + std::strlen(prefix);
    int32_t n = 0;
    if (!ScanInt(&p, &n)) return false;
    for (const Word& w : words) {
      if (w.number == n) {
        *se = w.se;
        *action = w.action;
        *val = w.val;
        return true;
      }
    }
    return false;
  };
  if (std::strncmp(text, "mode:", 5) == 0) {
    // The legacy number and the AE value are numbered differently: 3 becomes "2" and 4 becomes
    // "1". The table has to be kept as pairs and cannot be replaced by arithmetic.
    return pick("mode:", {{1, "Mode_control_1", "mode_cool", "0"},
                          {3, "Mode_control_1", "mode_wind", "2"},
                          {4, "Mode_control_1", "mode_heat", "1"}});
  }
  if (std::strncmp(text, "wind_speed:", 11) == 0) {
    return pick("wind_speed:", {{1, "Fan_control_1", "fan_low", "0"},
                                {3, "Fan_control_1", "fan_mid", "1"},
                                {5, "Fan_control_1", "fan_high", "2"}});
  }
  int32_t n = 0, m = 0;
  // The item number is parsed but not used, because this product has a single switch entry:
  // "no_2:1" gives Switch_1 with turn_on and val "1". An m other than 1 selects turn_off.
  if (ScanNoItem(text, &n, &m)) {
    *se = "Switch_1";
    *action = m == 1 ? "turn_on" : "turn_off";
    *val = std::to_string(m);
    return true;
  }
  return false;
}

// The list is not a continuous range: 4009 lies between its members but is not one of them, so a
// comparison with limits would be wrong.
bool IsMultiGangSwitch(int32_t product) {
  return product == 4007 || product == 4008 || product == 4010 || product == 4011 || product == 4012;
}

}  // namespace

// Maps the comm kind to a station. Only kinds 1, 8 and 19 have an address; the others get an empty
// one. A kind without a case returns station 0, which HandleDeviceAEUp takes as "nothing to post
// to".
AeRoute RouteOfDevice(const devices::QMD17InfoNode& device) {
  switch (device.comm_kind) {
    case 1:
      return {kStationRs485, std::to_string(device.sub_addr)};
    case 2:
      return {kStationUart, ""};
    case 3:
    case 11:
      return {kStationSocket, ""};
    case 5:
      return {kStationQmd17, ""};
    case 8:
      return {kStationModbus, std::to_string(device.sub_addr)};
    case 19:
      return {kStationKorv, std::string(device.chip_id.c_str()).substr(0, kMaxChipIdAddress)};
    default:
      return {0, ""};
  }
}

// The key is trimmed before the lookup, so the index has to hold trimmed keys to be found. The
// result points at a group owned by the device and is valid only while its capabilities stay
// unchanged.
const devices::CapabilityGroup* FindAeGroup(const devices::QMD17InfoNode* device, const char* se) {
  if (device == nullptr || se == nullptr) return nullptr;
  auto it = device->capability_index.find(xmbs::TrimCopy(se));
  return it != device->capability_index.end() ? it->second : nullptr;
}

const devices::CapabilityAction* FindAeAction(const devices::QMD17InfoNode* device, const char* se,
                                              const char* action) {
  const devices::CapabilityGroup* group = FindAeGroup(device, se);
  if (group == nullptr || action == nullptr) return nullptr;
  const std::string wanted = xmbs::TrimCopy(action);
  // Codes are compared exactly after trimming, including case. If two actions share a code the
  // earlier one is used. The returned pointer refers into the group, not to a copy.
  for (const devices::CapabilityAction& a : group->actions) {
    if (xmbs::TrimCopy(a.code) == wanted) return &a;
  }
  return nullptr;
}

// Members overwrite entries of the same name, so the order of several merges sets the precedence.
// If one object repeats a name, its last value remains.
void MergeAeParams(const rapidjson::Value& object, AeParamMap* map) {
  if (!object.IsObject()) return;
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
    std::string name(m->name.GetString(), m->name.GetStringLength());
    const rapidjson::Value& v = m->value;
    // Left empty for a value with no text form, and stored all the same: a null, a 1.5 or an array
    // in the command replaces a default with "" rather than keeping it.
    std::string text;
    if (v.IsString()) {
      text.assign(v.GetString(), v.GetStringLength());
    } else if (v.IsInt()) {
      // IsInt covers only the signed 32-bit range, so 4294967295 does not get here and ends up as
      // "".
      text = std::to_string(v.GetInt());
    } else if (v.IsBool()) {
      text = v.GetBool() ? "1" : "0";
    }
    (*map)[std::move(name)] = std::move(text);
  }
}

// The map is sorted by name, so equal parameters give identical text regardless of the order they
// were merged in. An empty map gives "{}".
std::string AeParamMapJson(const AeParamMap& map) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  for (const auto& [k, v] : map) {
    w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
  }
  w.EndObject();
  return {buf.GetString(), buf.GetSize()};
}

bool ApplyCurtainOverride4036(const devices::QMD17InfoNode* device, const std::string& se,
                              const std::string& action, std::string* packet_id, AeParamMap* map,
                              xmbs::XMBS_TraceLog* log) {
  if (device == nullptr || device->product_code != 4036 || se != "curtain_ctrl") return false;
  // A null code marks an action without a raw form, such as "half"; it then goes out as an
  // ordinary packet with its own parameters.
  const char* code = action == "open" ? "01" : action == "close" ? "02" : action == "stop" ? "03" : nullptr;
  if (code == nullptr) return false;
  std::string raw = std::string("01 ") + code;
  // For "open" the text is "01 01" followed by fourteen times " F5": 16 two-digit groups, 47
  // characters.
  for (int i = 0; i < 14; ++i) raw += " F5";
  *packet_id = kCurtainPacket;
  (*map)["raw_data"] = raw;
  // Both may have come from the defaults or from the command, so this function has to run after
  // all merges; a later merge could bring them back beside raw_data.
  map->erase("val");
  map->erase("position");
  devices::TraceLine(log, 0, "[AE_SPECIAL] 4036 curtain override dev=%u action=%s packet=%s raw_data=%s\n",
                     device->dev_id, action.c_str(), packet_id->c_str(), raw.c_str());
  return true;
}

// Chooses the grammar by product code. *out is written only when the result is true, and a false
// result tells DoRS485DeviceAction to send the text on in its old form.
bool MapOldCmdToAeJson(const devices::QMD17InfoNode* device, const char* text, std::string* out,
                       xmbs::XMBS_TraceLog* log) {
  if (device == nullptr || text == nullptr || out == nullptr) return false;
  devices::TraceLine(log, 0, "MapOldCmdToAeJson oldCmd = [%s]\n", text);
  const int32_t product = device->product_code;
  if (product == 3043) {
    std::string se, action, val;
    if (!TranslateThermostat(text, &se, &action, &val) || se.empty() || action.empty()) return false;
    OrderedParams params;
    if (!val.empty()) params.emplace_back("val", val);
    *out = AeObjectText(se, action, params);
    devices::TraceLine(log, 0, "MapOldCmdToAe dev=[%d],aeaction=[%s],oldcmd=[%s]\n",
                       static_cast<int>(device->dev_id), out->c_str(), text);
    return true;
  }
  if (IsMultiGangSwitch(product)) {
    std::string se, action;
    OrderedParams params;
    const char* p = text;
    while (*p != '\0') {
      while (*p == ' ' || *p == ',') ++p;
      if (*p == '\0') break;
      int32_t n = 0, m = 0;
      if (!ScanNoItem(p, &n, &m)) {
        // Text that does not start an item is skipped one character at a time, so an item is also
        // found after junk: in "xno_2:1" the "x" is dropped and "no_2:1" is read.
        ++p;
        continue;
      }
      const std::string relay = "relay_" + std::to_string(n), value = std::to_string(m);
      SetOrdered(&params, relay, value);
      // Only the first item sets se, action and val, since the object can name just one of each.
      // "no_1:1,no_2:0" becomes Switch_1 with turn_on, relay_1 "1", val "1" and relay_2 "0".
      if (se.empty()) {
        se = "Switch_" + std::to_string(n);
        action = m == 1 ? "turn_on" : "turn_off";
        SetOrdered(&params, "val", value);
      }
      // Anything between an item and the next comma is dropped. Without another comma p moves to
      // the terminator, which ends the loop.
      const char* comma = std::strchr(p, ',');
      p = comma != nullptr ? comma : p + std::strlen(p);
    }
    if (se.empty()) return false;
    *out = AeObjectText(se, action, params);
    return true;
  }
  // This branch only logs the reason; the command is then refused like that of any other product
  // without a translation.
  if (product == 4036) {
    devices::TraceLine(log, 0,
                       "[AE_COMPAT] reject legacy command for 4036 dev=[%d], oldcmd=[%s], require new AE "
                       "curtain_ctrl open/close/stop\n",
                       static_cast<int>(device->dev_id), text);
  }
  return false;
}

// The object check has to come first, because RapidJSON asserts when members of a non-object are
// asked for.
bool IsAePayload(const rapidjson::Value& object) {
  if (!object.IsObject()) return false;
  const std::string cmd_type = xmbs::GetJsonMemberAsText(object, "cmd_type", "");
  if (cmd_type == "ae_action" || cmd_type == "ae_action_batch") return true;
  const rapidjson::Value* actions = devices::JsonMember(object, "actions");
  if (actions != nullptr && actions->IsArray() && !actions->Empty()) return true;
  return object.HasMember("se") && object.HasMember("action");
}

// Returns 0 when the command was handled remotely, posted, or had no station to go to, and
// 0xFFFFFFFF when it was refused. Each of the refusals is logged with the device id.
uint32_t ManagerClient::HandleDeviceAEUp(xmbs::XMBS_CTpdu& msg) {
  constexpr uint32_t kRefused = static_cast<uint32_t>(-1);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  uint32_t dev_id = 0, source = 0;
  xmbs::XMBS_CTstring command_pair, topic_pair;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  (void)msg.GetUInt(kKeySource, &source);
  (void)msg.GetString(kKeyCommand, &command_pair);
  (void)msg.GetString(kKeyTopic, &topic_pair);
  std::string command = command_pair.c_str();
  const std::string topic = topic_pair.c_str();
  Log(0, "[Manager] HandleDeviceAEUp enter dev=%u from_cloud=%u topic=%s cmd_len=%d\n", dev_id, source,
      topic.c_str(), static_cast<int>(command.size()));
  if (dev_id == 0 || command.empty()) {
    Log(0, "[Manager] HandleDeviceAEUp abort dev=%u reason=empty_device_or_cmd\n", dev_id);
    return kRefused;
  }
  command = xmbs::TrimCopy(command);
  // Members sent without braces are accepted by adding them. Text starting with "[" would become
  // "{[...]}" and fail to parse, which is why DoNewAEModel wraps arrays itself. Text of blanks
  // only passes the check above, is trimmed to nothing and is refused as a parse error.
  if (!command.empty() && command[0] != '{') command = "{" + command + "}";
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<kParseFlags>(doc, command.c_str(), command.size()).IsError() ||
      !doc.IsObject()) {
    Log(0, "[Manager] AE Cmd Parse Error dev=%u json=%s\n", dev_id, command.c_str());
    return kRefused;
  }
  const std::string se = xmbs::GetJsonMemberAsText(doc, "se", "");
  std::string action = xmbs::GetJsonMemberAsText(doc, "action", "");
  // Points into doc, so it must not outlive it. Only the first element of "actions" is considered,
  // and only for its action and params; "se" is read from the top level alone.
  const rapidjson::Value* first = nullptr;
  if (const rapidjson::Value* actions = devices::JsonMember(doc, "actions");
      actions != nullptr && actions->IsArray() && !actions->Empty() && (*actions)[0].IsObject()) {
    first = &(*actions)[0];
    if (action.empty()) action = xmbs::GetJsonMemberAsText(*first, "action", "");
  }
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(0, "[Manager] AE device node not found dev=%u\n", dev_id);
    return kRefused;
  }
  Log(0, "[Manager] AE parsed dev=%u se=%s action=%s center=%u comm=%d pid=%u subaddr=%u topic=%s\n", dev_id,
      se.c_str(), action.c_str(), static_cast<uint32_t>(dev->center_control_id), dev->comm_kind,
      static_cast<uint32_t>(dev->pid), static_cast<uint32_t>(dev->sub_addr), topic.c_str());
  // This comes before the action lookup, so a command for a device of another centre is passed on
  // even if its action is not described here. A false result can also follow a forward, when the
  // command is to run in both places.
  if (TryForwardRemoteAE(host, *this, log_, dev, dev_id, command.c_str(), topic.c_str(), source)) return 0;

  const devices::CapabilityAction* ae = FindAeAction(dev, se.c_str(), action.c_str());
  if (ae == nullptr) {
    Log(0, "[Manager] AE action mapping not found dev=%u se=%s action=%s ae_count=%d\n", dev_id, se.c_str(),
        action.c_str(), static_cast<int>(dev->capabilities.size()));
    Log(0, "trace message\n");
    Log(0, "trace message\n");
    if (dev->capabilities.empty()) Log(0, "trace message\n");
    for (const devices::CapabilityGroup& group : dev->capabilities) {
      Log(0, "   |-- AE: Name=[%s], SE=[%s]\n", group.name.c_str(), group.se.c_str());
      for (const devices::CapabilityAction& a : group.actions)
        Log(0, "       |-- Action: Code=[%s], Packet=[%s]\n", a.code.c_str(), a.packet_id.c_str());
    }
    Log(0, "[Manager] ----------------------------------\n");
    return kRefused;
  }
  std::string packet_id = ae->packet_id;
  if (packet_id.empty()) {
    Log(0, "[Manager] AE packet id empty dev=%u se=%s action=%s\n", dev_id, se.c_str(), action.c_str());
    return kRefused;
  }
  // A copy, so that merging never changes the defaults stored with the device. The layers are
  // defaults, then the first element's params, then the top-level ones: val "1", 7 and 5 end as
  // "5".
  AeParamMap params(ae->params.begin(), ae->params.end());
  if (first != nullptr) {
    if (const rapidjson::Value* p = devices::JsonMember(*first, "params")) MergeAeParams(*p, &params);
  }
  if (const rapidjson::Value* p = devices::JsonMember(doc, "params")) MergeAeParams(*p, &params);
  (void)ApplyCurtainOverride4036(dev, se, action, &packet_id, &params, log_);

  const AeRoute route = RouteOfDevice(*dev);
  if (dev->comm_kind == 19) devices::ReportControlResult(topic.c_str());
  Log(0, "[Manager] AE route resolved dev=%u packet=%s target=%d addr=%s\n", dev_id, packet_id.c_str(),
      static_cast<int>(route.station), route.address.c_str());
  // Written after all merges, so neither a default nor the command can choose the address. For a
  // channel without addresses both are present but empty.
  params["device_addr"] = route.address;
  params["addr"] = route.address;
  const std::string params_json = AeParamMapJson(params);
  if (route.station == 0) {
    Log(0, "[Manager] AE dispatch skipped dev=%u reason=no_target_handle packet=%s comm=%d\n", dev_id,
        packet_id.c_str(), dev->comm_kind);
    return 0;
  }
  xmbs::XMBS_CTpdu packet;
  packet.msgId = kMsgLogicPacket;
  packet.receiver = route.station;
  packet.SetString(kKeyPacketId, packet_id.c_str());
  packet.SetString(kKeyCommand, params_json.c_str());
  // A pid of 0 counts as none and the key is left out, so the packet has four pairs instead of
  // five.
  if (dev->pid != 0) packet.SetUInt(kKeyPid, static_cast<uint32_t>(dev->pid));
  packet.SetUInt(kKeyDeviceId, dev_id);
  packet.SetString(kKeyTopic, topic.c_str());
  (void)PostMessage(packet);
  Log(0, "[Manager] Logic Packet Dispatched: ID=%s Params=%s -> Module=%d\n", packet_id.c_str(),
      params_json.c_str(), static_cast<int>(route.station));
  return 0;
}

// A gate in front of HandleDeviceAEUp: only a JSON object that passes IsAePayload goes further,
// and old command texts are logged and dropped here. The return value of the handler is not passed
// on.
void ManagerClient::DoNewAEModel(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device) {
  if (device == nullptr) {
    Log(1, "[AE] DoNewAEModel skip: device node is null\n");
    return;
  }
  uint32_t source = 0;
  xmbs::XMBS_CTstring payload_pair, topic;
  (void)msg.GetUInt(kKeySource, &source);
  (void)msg.GetString(kKeyCommand, &payload_pair);
  (void)msg.GetString(kKeyTopic, &topic);
  std::string payload = xmbs::TrimCopy(payload_pair.c_str());
  const int dev_id = static_cast<int>(device->dev_id);
  Log(0, "[AE] DoNewAEModel dev=%d topic=%s payload=%s\n", dev_id, topic.c_str(), payload.c_str());
  if (payload.empty()) {
    Log(1, "[AE] reject empty payload dev=%d\n", dev_id);
    return;
  }
  // A bare array such as [{"action":"off"}] becomes {"actions":[{"action":"off"}]}, because
  // everything after this expects an object.
  if (payload[0] == '[') payload = "{\"actions\":" + payload + "}";
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<kParseFlags>(doc, payload.c_str(), payload.size()).IsError() ||
      !doc.IsObject()) {
    Log(1, "[AE] reject legacy/non-json payload dev=%d payload=%s\n", dev_id, payload.c_str());
    return;
  }
  const std::string cmd_type = xmbs::GetJsonMemberAsText(doc, "cmd_type", "");
  if (!IsAePayload(doc)) {
    Log(1, "[AE] reject non-AE payload dev=%d cmd_type=%s payload=%s\n", dev_id, cmd_type.c_str(),
        payload.c_str());
    return;
  }
  // A new message is needed because the payload may have been trimmed or wrapped. The source goes
  // along since the forwarding decision depends on it, and the id comes from the node, not from
  // the incoming message.
  xmbs::XMBS_CTpdu ae;
  ae.SetUInt(kKeyDeviceId, device->dev_id);
  ae.SetUInt(kKeySource, source);
  ae.SetString(kKeyCommand, payload.c_str());
  ae.SetString(kKeyTopic, topic.c_str());
  (void)HandleDeviceAEUp(ae);
}

// Tries the translation first and takes the AE path if there is one. Any other text goes unchanged
// to the RS485 station as a control message, with the product code beside it.
void ManagerClient::DoRS485DeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  if (device == nullptr) return;
  xmbs::XMBS_CTstring command;
  (void)msg.GetString(kKeyCommand, &command);
  std::string ae_json;
  if (MapOldCmdToAeJson(device, command.c_str(), &ae_json, log_)) {
    Log(0, "[Bridge] Translate Old:[%s] to NewJson:[%s]\n", command.c_str(), ae_json.c_str());
    xmbs::XMBS_CTpdu ae;
    ae.SetUInt(kKeyDeviceId, device->dev_id);
    ae.SetString(kKeyCommand, ae_json.c_str());
    (void)HandleDeviceAEUp(ae);
    return;
  }
  xmbs::XMBS_CTstring topic;
  (void)msg.GetString(kKeyTopic, &topic);
  Log(1, "DoRS485DeviceAction = [%d]-[%d]-[%s]\n", static_cast<int>(device->dev_id), device->b_scripting,
      command.c_str());
  xmbs::XMBS_CTpdu legacy = NewPdu(kStationRs485, kMsgRs485Control);
  legacy.SetUInt(kKeyProductCode, static_cast<uint32_t>(device->product_code));
  legacy.SetUInt(kKeySubAddr, static_cast<uint32_t>(device->b_scripting));
  legacy.SetString(kKeyCommand, command.c_str());
  legacy.SetUInt(kKeyDeviceId, device->dev_id);
  legacy.SetUInt(kKeyPacketId, static_cast<uint32_t>(device->b_transit));
  legacy.SetString(kKeyTopic, topic.c_str());
  (void)PostMessage(legacy);
}

}  // namespace legacy::manager
