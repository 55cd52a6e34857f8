// The cloud's sync, configuration and host notices: each becomes one message to the HTTP
// client or the manager, acknowledged on the reply topic where the key asks for it.
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_handlers.h"
#include "legacy/mqtt/command_values.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::mqtt::cmd {
using xmbs::TraceLine;
using xmbs::XMBS_CTpdu;

namespace {

constexpr uint32_t kMsgHostDeleteFromApp = 0x2D0015;
constexpr uint32_t kMsgInitDevList = 0x402D0022;
constexpr uint32_t kMsgRefreshScene = 0x2D000A;
constexpr uint32_t kMsgRefreshEvent = 0x2D000B;
constexpr uint32_t kMsgRefreshRelation = 0x2D000C;
constexpr uint32_t kMsgDeleteRelation = 0x2D0036;
constexpr uint32_t kMsgEventDispatch = 0x2D0018;
constexpr uint32_t kMsgMeshConfig = 0x402D003F;
constexpr uint32_t kMsgNetLoomConfig = 0x402D0076;
constexpr uint32_t kMsgMeshInfo = 0x2D0017;
constexpr uint32_t kMsgSystemConfig = 0x402D0051;

constexpr uint32_t kKeyCentre = 0x5A0010;
constexpr uint32_t kKeyPort = 0x5A001F;
constexpr uint32_t kKeyServerIp = 0x5A005E;
constexpr uint32_t kKeyHostType = 0x5A005F;
constexpr uint32_t kKeyRestart = 0x5A0064;
constexpr uint32_t kKeyTriggerType = 0x5A006C;
constexpr uint32_t kKeyTriggerData = 0x5A006D;

using Fill = std::function<void(XMBS_CTpdu&)>;

void ToManager(Mqttclient& c, uint32_t msg_id, const Fill& fill = {}) {
  CommandHandlers::Post(c, xmbs::kModuleIdManager, msg_id, fill);
}
void ToHttpClient(Mqttclient& c, uint32_t msg_id, const Fill& fill = {}) {
  CommandHandlers::Post(c, xmbs::kModuleIdHttpClient, msg_id, fill);
}

// A payload that does not parse reads as an empty object where the handler goes on.
Json::Value ParseOrEmpty(const std::string& payload, bool* parsed = nullptr) {
  Json::Reader reader;
  Json::Value v;
  const bool ok = xmbs::ParseJsonDocument(reader, payload, v, false);
  if (parsed != nullptr) *parsed = ok;
  return ok ? v : Json::Value(Json::objectValue);
}

// The manager's thread reads the mode while this one writes it.
void SetFreshMode(int32_t mode) {
  std::atomic_ref<int32_t>(devices::SmartHostData::Instance().fresh_mode).exchange(mode);
}

// A value key carrying the payload text.
Fill PayloadKeys(const std::string& payload) {
  return [payload](XMBS_CTpdu& m) {
    m.SetUInt(kKeyIndex, 1);
    m.SetString(kKeyValue, payload.c_str());
  };
}

}  // namespace

int Login(Mqttclient& c, const std::string& payload, const std::string& topic) {
  return c.parse_registe_resp(payload, topic);
}

int HandleHubResetMessage(Mqttclient& c, const std::string& /*payload*/, const std::string& /*topic*/) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleHubResetMessage\n");
  ToManager(c, kMsgHostDeleteFromApp);
  CommandHandlers::Disconnect(c);
  return 0;
}

int HandleInitDevlistMessage(Mqttclient& c, const std::string& /*payload*/, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleInitDevlistMessage\n");
  ToManager(c, kMsgInitDevList);
  TraceLine(CommandHandlers::Log(c), 0, "HandleInitDevlistMessage topic_name = %s!\n", topic.c_str());
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleDevSyncDumbAllMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleDevSyncDumbAllMessage\n");
  bool parsed = false;
  const Json::Value root = ParseOrEmpty(payload, &parsed);
  if (!parsed) return 0;  // the cloud gets no acknowledgement for it
  if (root.isObject() && (root.isMember("dev_id") || root.isMember("set_center_control"))) {
    int32_t device = root.isMember("dev_id") ? NumberOrDecimal(root["dev_id"]) : 0;
    int32_t centre = 0;
    if (root.isMember("set_center_control") && root["set_center_control"].isString()) {
      // scanf's "%d:%d", a number out of range read as none.
      int32_t d = 0, k = 0;
      const std::string text = root["set_center_control"].asString();
      if (const char* end = LeadingDecimal(text.c_str(), &d); end != nullptr) {
        device = d;
        if (*end == ':' && LeadingDecimal(end + 1, &k) != nullptr) centre = k;
      }
    }
    SetFreshMode(2);
    ToHttpClient(c, kMsgPullDeviceList, [device, centre](XMBS_CTpdu& m) {
      m.SetUInt(kKeyDeviceId, static_cast<uint32_t>(device));
      m.SetUInt(kKeyCentre, static_cast<uint32_t>(centre));
    });
    TraceLine(log, 0, "CmdXMBS_ISmartHost_PullDeviceList 333 !\n");
  } else {
    SetFreshMode(1);
    ToHttpClient(c, kMsgPullDeviceList, [](XMBS_CTpdu& m) { m.SetUInt(kKeyDeviceId, 0); });
    TraceLine(log, 0, "CmdXMBS_ISmartHost_PullDeviceList 444 !\n");
  }
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleFlushDeviceData(Mqttclient& c, const std::string& /*payload*/, const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleFlushDeviceData\n");
  c.RespMQTTMessage(topic);
  TraceLine(log, 0, "CmdXMBS_ISmartHost_PullDeviceList 555 !\n");
  SetFreshMode(1);
  ToHttpClient(c, kMsgPullDeviceList);
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleSceneInitMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleSceneInitMessage\n");
  if (payload.empty()) {
    SetFreshMode(5);
    ToManager(c, kMsgRefreshScene);
  } else {
    ToManager(c, kMsgRefreshScene, PayloadKeys(payload));
  }
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleRuntimeSyncSceneMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleRuntimeSyncSceneMessage\n");
  ToManager(c, kMsgRefreshScene, PayloadKeys(payload));
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleRuntimeSyncDevListChangedMessage(Mqttclient& c, const std::string& payload,
                                           const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleRuntimeSyncDevListChangedMessage\n");
  TraceLine(log, 0, "[MQTT_SYNC] dev_list_changed payload=%s topic=%s\n",
            xmbs::MaskJsonSecrets(payload).c_str(), topic.c_str());
  ToHttpClient(c, kMsgCheckDataVersion);
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleRuntimeSyncRelationChangedMessage(Mqttclient& c, const std::string& payload,
                                            const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleRuntimeSyncRelationChangedMessage\n");
  TraceLine(log, 0, "[MQTT_SYNC] relation_changed payload=%s topic=%s\n",
            xmbs::MaskJsonSecrets(payload).c_str(), topic.c_str());
  ToManager(c, kMsgRefreshRelation);
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleEventInitMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleEventInitMessage\n");
  ToManager(c, kMsgRefreshEvent, PayloadKeys(payload));
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleRuntimeSyncEventMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleRuntimeSyncEventMessage\n");
  ToManager(c, kMsgRefreshEvent, PayloadKeys(payload));
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleCrSyncCrUpdateMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  // This one logs no line of its own name.
  const Json::Value root = ParseOrEmpty(payload);
  const int32_t device = root.isObject() && root.isMember("devid") ? IntegerOf(root["devid"]) : 0;
  SetFreshMode(8);
  ToManager(c, kMsgRefreshRelation,
            [device](XMBS_CTpdu& m) { m.SetUInt(kKeyDeviceId, static_cast<uint32_t>(device)); });
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleCrSyncCrDeleteMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleCrSyncCrDeleteMessage\n");
  const Json::Value root = ParseOrEmpty(payload);
  const int32_t device = MemberNumberOrDecimal(root, "devid");
  const int32_t channel = MemberNumberOrDecimal(root, "dev_channel");
  ToManager(c, kMsgDeleteRelation, [device, channel](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, static_cast<uint32_t>(device));
    m.SetUInt(kKeyIndex, static_cast<uint32_t>(channel));
  });
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleEventDispatchMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleEventDispatchMessage\n");
  const Json::Value root = ParseOrEmpty(payload);
  const std::string event_data = MemberText(root, "event_data");
  TraceLine(log, 0, "dispatch event_data = [%s]\n", xmbs::MaskJsonSecrets(event_data).c_str());
  const Json::Value inner = ParseOrEmpty(event_data);
  const std::string trigger_type = MemberText(inner, "trigger_type");
  const std::string data =
      inner.isObject() && inner.isMember("data") ? xmbs::JsonToCompactText(inner["data"]) : std::string();
  const std::string msg_id = MemberText(root, "msg_id");
  TraceLine(log, 0, "dispatch event_data trigger_type = [%s],data=[%s]\n", trigger_type.c_str(),
            xmbs::MaskJsonSecrets(data).c_str());
  ToManager(c, kMsgEventDispatch, [&](XMBS_CTpdu& m) {
    m.SetString(kKeyTriggerType, trigger_type.c_str());
    m.SetString(kKeyTriggerData, data.c_str());
    m.SetString(kKeyMessageId, msg_id.c_str());
  });
  c.RespMQTTMessage(topic);
  return 0;
}

int HandleQuilletcommandXunfeiMessage(Mqttclient& c, const std::string& /*payload*/,
                                      const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleQuilletcommandXunfeiMessage\n");
  c.RespMQTTMessage(topic);
  return 0;
}

namespace {

void HandleMeshConfig(Mqttclient& c, const std::string& payload, const std::string& resp_topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  bool parsed = false;
  const Json::Value root = ParseOrEmpty(payload, &parsed);
  if (!parsed || !root.isObject()) {
    TraceLine(log, 0, "Meshconfig wrong parm3 \n");
    return;
  }
  if (!root.isMember("hosttype")) {
    TraceLine(log, 0, "Meshconfig wrong parm1 \n");
    return;
  }
  if (!root.isMember("master_ip")) {
    TraceLine(log, 0, "Meshconfig wrong parm2 \n");
    return;
  }
  const int32_t host_type = NumberOrDecimal(root["hosttype"]);
  const std::string master_ip = root["master_ip"].isString() ? root["master_ip"].asString() : std::string();
  const int32_t restart = MemberNumberOrDecimal(root, "restart");
  ToManager(c, kMsgMeshConfig, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyHostType, static_cast<uint32_t>(host_type));
    m.SetUInt(kKeyRestart, static_cast<uint32_t>(restart));
    m.SetString(kKeyServerIp, master_ip.c_str());
    m.SetString(kKeyTopic, resp_topic.c_str());
  });
  TraceLine(log, 1, "MQTT Meshconfig: MasterIP = [%s],type = [%d]\n", master_ip.c_str(), host_type);
}

void HandleNetLoomConfig(Mqttclient& c, const std::string& payload, const std::string& resp_topic) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  bool parsed = false;
  const Json::Value root = ParseOrEmpty(payload, &parsed);
  if (!parsed || !root.isObject()) {
    TraceLine(log, 0, "NetLoomConfig wrong parm3 \n");
    return;
  }
  if (!root.isMember("serverip")) {
    TraceLine(log, 0, "NetLoom wrong parm1 \n");
    return;
  }
  const std::string server_ip = root["serverip"].isString() ? root["serverip"].asString() : std::string();
  const int32_t port = MemberNumberOrDecimal(root, "port");
  const int32_t type = MemberNumberOrDecimal(root, "type");
  const int32_t restart = MemberNumberOrDecimal(root, "restart");
  ToManager(c, kMsgNetLoomConfig, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyHostType, static_cast<uint32_t>(type));
    m.SetUInt(kKeyRestart, static_cast<uint32_t>(restart));
    m.SetUInt(kKeyPort, static_cast<uint32_t>(port));
    m.SetString(kKeyServerIp, server_ip.c_str());
    m.SetString(kKeyTopic, resp_topic.c_str());
  });
  TraceLine(log, 1, "HandleNetLoomConfig: MasterIP = [%s],type = [%d]\n", server_ip.c_str(), type);
}

void HandleSystemConfig(Mqttclient& c, const std::string& payload) {
  bool parsed = false;
  const Json::Value root = ParseOrEmpty(payload, &parsed);
  if (!parsed) return;
  const std::string command = MemberText(root, "cmd");
  const std::string value = MemberText(root, "value");
  ToManager(c, kMsgSystemConfig, [&](XMBS_CTpdu& m) {
    m.SetString(kKeyServerIp, command.c_str());
    m.SetString(kKeyTopic, value.c_str());
  });
  TraceLine(CommandHandlers::Log(c), 1, "MQTT HandleSystemConfig: cmd = [%s],value = [%s]\n", command.c_str(),
            xmbs::MaskJsonSecrets(value).c_str());
}

}  // namespace

int HandlConfigMeshMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandlConfigMeshMessage\n");
  c.RespMQTTMessage(topic);
  HandleMeshConfig(c, payload, MakeRespTopic(topic));
  return 0;
}

int HandleConfigNetloomMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleConfigNetloomMessage\n");
  c.RespMQTTMessage(topic);
  HandleNetLoomConfig(c, payload, MakeRespTopic(topic));
  return 0;
}

int HandleDebugMeshinfoMessage(Mqttclient& c, const std::string& /*payload*/, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleDebugMeshinfoMessage\n");
  const std::string resp_topic = MakeRespTopic(topic);
  ToManager(c, kMsgMeshInfo, [&](XMBS_CTpdu& m) { m.SetString(kKeyTopic, resp_topic.c_str()); });
  return 0;
}

int HandleSystemuserMessage(Mqttclient& c, const std::string& payload, const std::string& topic) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleSystemuserMessage\n");
  HandleSystemConfig(c, payload);
  c.RespMQTTMessage(topic);
  return 0;
}

}  // namespace legacy::mqtt::cmd
