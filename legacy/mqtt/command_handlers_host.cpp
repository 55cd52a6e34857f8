// The cloud's hub data ("hub/set_all"): the host's home, hub, mobile, session token and
// radio texts, and the login it stands for.
#include <json/reader.h>
#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_handlers.h"
#include "legacy/mqtt/command_values.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::mqtt::cmd {
using xmbs::TraceLine;
using xmbs::XMBS_CTpdu;

namespace {

constexpr const char* kIni = "./data/Hostserver.ini";
constexpr uint32_t kMsgHubRadio = 0x2D0014;
constexpr uint32_t kMsgHostDataFromCloud = 0x402D004C;
constexpr uint32_t kKeyHubAddress = 0x5A000B;
constexpr uint32_t kKeyHubKey = 0x5A0012;
constexpr uint32_t kKeyFrequencies = 0x5A0013;
constexpr uint32_t kKeyChannel = 0x5A000D;
constexpr uint32_t kKeyRefresh = 0x5A0050;
constexpr size_t kHubAddressLength = 14;

// A member's text for a log line: a text as it is, a number in decimal.
std::string Shown(const Json::Value& v) { return TextOrInteger(v); }

void StoreHomeAndHost(Mqttclient& c, const Json::Value& root, const std::string& home_id) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::DevvarStore& self = host.devvar;
  if (root.isMember("channel_type"))
    TraceLine(log, 1, "The channel_type =[%s] from MqttSetAll!\n", Shown(root["channel_type"]).c_str());
  CommandHandlers::SetHomeId(c, home_id);
  const int32_t home_number = static_cast<int32_t>(std::strtol(home_id.c_str(), nullptr, 10));
  host.home_id_number = home_number;
  host.home_id = home_id;
  self.SetInt("self", "HomeID", home_number);
  (void)self.SetText("self", "HomeIDString", home_id.c_str());
  (void)platform::WritePrivateProfileString("IOT", "home_id", home_id.c_str(), kIni);
  TraceLine(log, 1, "The home_id =[%s] from MqttSetAll!\n", home_id.c_str());
  if (root.isMember("dev_id") && (root["dev_id"].isIntegral() || root["dev_id"].isString()) &&
      !root["dev_id"].isBool()) {
    const int32_t hub = NumberOrDecimal(root["dev_id"]);
    if (hub > 0 && hub != self.GetInt("self", "HubID", -1)) {
      (void)platform::WritePrivateProfileString("IOT", "hub_dev_id", std::to_string(hub).c_str(), kIni);
      TraceLine(log, 1, "The hubid is not same ,reboot!\n");
      CommandHandlers::HubIdSettle(c);
      host.hub_dev_id = hub;
      self.SetInt("self", "HubID", hub);
    }
  }
  if (root.isMember("mobile")) {
    const std::string mobile = MemberText(root, "mobile");
    host.mobile = mobile;
    (void)self.SetText("self", "Mobile", mobile.c_str());
    (void)platform::WritePrivateProfileString("IOT", "mobile", mobile.c_str(), kIni);
    TraceLine(log, 1, "The Mobile_id =[%s] from MqttSetAll!\n", mobile.c_str());
  }
  if (root.isMember("status"))
    TraceLine(log, 1, "The status =[%s] from MqttSetAll!\n", Shown(root["status"]).c_str());
  const char* token_member = root.isMember("session")      ? "session"
                             : root.isMember("session_id") ? "session_id"
                                                           : nullptr;
  std::string token;
  bool have_token = false;
  if (token_member != nullptr) {
    const Json::Value& v = root[token_member];
    if (v.isString()) {
      token = v.asString();
      have_token = true;
    } else if (v.type() == Json::intValue || v.type() == Json::uintValue) {
      token = TextOrInteger(v);
      have_token = true;
    }
    if (have_token) {
      xmbs::RememberSecret(token);  // masked wherever it shows from here on
      (void)self.SetText("self", "SID", token.c_str());
    }
  }
  const std::string sid = CommandHandlers::SetSid(c, have_token ? &token : nullptr);
  (void)platform::WritePrivateProfileString("IOT", "sid", sid.c_str(), kIni);
  host.sid = sid;
  // The token itself stays out of the log.
  TraceLine(log, 1, "The session id was taken from the hub data (%s)\n", have_token ? "new" : "unchanged");
}

}  // namespace

int32_t parse_dev_resp(Mqttclient& c, const std::string& payload) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  if (payload.empty()) {
    TraceLine(log, 0, "parse_dev_resp: json msg null!\n");
    return -1;
  }
  Json::Reader reader;
  Json::Value root;
  if (!xmbs::ParseJsonDocument(reader, payload, root, false) || !root.isObject()) {
    TraceLine(log, 0, "set_all: parse register resp failed!!\n");
    return -1;
  }
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::DevvarStore& self = host.devvar;
  int32_t result = -1;
  const std::string home_id = MemberText(root, "home_id");
  if (!home_id.empty()) {
    result = 0;
    StoreHomeAndHost(c, root, home_id);
  } else if (root.isMember("home_id")) {
    CommandHandlers::SetHomeId(c, "");
    (void)self.SetText("self", "HomeIDString", "");
    result = 1;
  } else {
    TraceLine(log, 0, "set_all has no home_id field, skip login success update\n");
  }

  std::string address, key, frequencies, channel;
  const bool has_address =
      root["net_addr"].isString() && root["net_addr"].asString().size() == kHubAddressLength;
  if (has_address) {
    address = root["net_addr"].asString();
    (void)self.SetText("self", "qmd.addr", address.c_str());
  }
  const bool has_key = root["aes_key"].isString();
  if (has_key) {
    key = root["aes_key"].asString();
    xmbs::RememberSecret(key);  // the hub's radio key
    (void)self.SetText("self", "qmd.aes", key.c_str());
  }
  const bool has_frequencies = root["fp_list"].isString();
  if (has_frequencies) {
    frequencies = root["fp_list"].asString();
    (void)self.SetText("self", "qmd.fp", frequencies.c_str());
  }
  const bool has_channel = root["channel_id"].isString();
  if (has_channel) {
    channel = root["channel_id"].asString();
    (void)self.SetText("self", "CID", channel.c_str());
  }
  const std::array<std::string, 4> hub = CommandHandlers::UpdateHubTexts(
      c, has_address ? &address : nullptr, has_key ? &key : nullptr, has_frequencies ? &frequencies : nullptr,
      has_channel ? &channel : nullptr);
  TraceLine(log, 1, "parse_dev_resp hub address=[%s] fp_list=[%s] channel_id=[%s]\n", hub[0].c_str(),
            hub[2].c_str(), hub[3].c_str());
  host.g_strChannelID = hub[3];
  CommandHandlers::Post(c, kModuleRadio, kMsgHubRadio, [&hub](XMBS_CTpdu& m) {
    m.SetString(kKeyHubAddress, hub[0].c_str());
    m.SetString(kKeyHubKey, hub[1].c_str());
    m.SetString(kKeyFrequencies, hub[2].c_str());
    m.SetString(kKeyChannel, hub[3].c_str());
  });
  const int32_t state = self.GetInt("self", "RunningState", -1);
  TraceLine(log, 0, "parse_dev_resp -- Running state = %d\n", state);
  if (state == 2 || state == 3 || state == 7 || state == 9 || state == 13) {
    (void)platform::WritePrivateProfileString("UTMQ", "CID", host.g_strChannelID.c_str(), kIni);
    CommandHandlers::Post(c, xmbs::kModuleIdManager, kMsgHostDataFromCloud,
                          [](XMBS_CTpdu& m) { m.SetUInt(kKeyRefresh, 1); });
  }
  return result;
}

int HandleHubSetAllMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleHubSetAllMessage\n");
  const int32_t r = parse_dev_resp(c, payload);
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  if (r == 0 || r == 1) TraceLine(log, 0, "hub/set_all arrived, treat as mqtt login success\n");
  if (r == 0) {
    CommandHandlers::SetLoginState(c, 3, 1);
    self.SetInt("self", "SIDUpdateTs", static_cast<int32_t>(std::time(nullptr)));
    if (self.GetInt("self", "SIDExpiresIn", -1) <= 0) self.SetInt("self", "SIDExpiresIn", 86400);
    const int32_t was_first = CommandHandlers::TakeFirstLogin(c);
    TraceLine(log, 0, "hub/set_all accepted as mqtt login success, firstLogin=%d\n", was_first);
    if (was_first == 0) {
      self.SetInt("self", "RunningState", 14);
      const int32_t type = self.GetInt("self", "Hosttype", -1);
      if (type == 2 || type == 5 || type == 6 || type == 8)
        CommandHandlers::Post(c, xmbs::kModuleIdHttpClient, kMsgHostConfigPull);
      if (type == 2 || type == 6 || type == 3 || type == 7) {
        std::atomic_ref<int32_t>(devices::SmartHostData::Instance().fresh_mode).exchange(0);
        CommandHandlers::Post(c, xmbs::kModuleIdHttpClient, kMsgCheckDataVersion);
        TraceLine(log, 0, "hub/set_all login OK, post EvtXMBS_ISmartHost_CheckDataVersion\n");
      }
    }
  } else if (r == 1) {
    CommandHandlers::SetLoginState(c, 3, 2);
    TraceLine(log, 0, "hub/set_all accepted as anonymous mqtt login\n");
    const int32_t state = self.GetInt("self", "RunningState", -1);
    if (state == 9 || state == 11) {
      CommandHandlers::Post(c, xmbs::kModuleIdManager, kMsgBindHost);
      self.SetInt("self", "RunningState", 13);
    } else {
      self.SetInt("self", "RunningState", 3);
    }
  }
  TraceLine(log, 0, "HandleHubSetAllMessage topic_name = %s!\n", topic.c_str());
  c.RespMQTTMessage(topic);
  return 0;
}

}  // namespace legacy::mqtt::cmd
