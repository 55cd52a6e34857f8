// The cloud's device and scene commands: each becomes one message (or one per panel
// action) to the manager or the radio module, with the texts cut to their fixed space.
#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_handlers.h"
#include "legacy/mqtt/command_values.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::mqtt::cmd {
using xmbs::TraceLine;
using xmbs::XMBS_CTpdu;

namespace {

constexpr uint32_t kMsgDumbControl = 0x402D002C;
constexpr uint32_t kMsgSetRelay = 0x402D002D;
constexpr uint32_t kMsgRelayV2 = 0x402D002E;
constexpr uint32_t kMsgDumbStop = 0x402D002F;
constexpr uint32_t kMsgSetCurtain = 0x402D0058;
constexpr uint32_t kMsgCurtainAdjust = 0x402D00AD;
constexpr uint32_t kMsgPanelDouble = 0x402D006A;
constexpr uint32_t kMsgPanelLocalScene = 0x402D0069;
constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgDeleteScene = 0x402D00AE;
constexpr uint32_t kMsgDeleteDevice = 0x402D00A8;
constexpr uint32_t kMsgIrLearn = 0x402D007C;
constexpr uint32_t kMsgIrSend = 0x402D0044;
constexpr uint32_t kMsgIr433Send = 0x402D007D;
constexpr uint32_t kMsgIrTest = 0x402D0043;
constexpr uint32_t kMsgIrInit = 0x2D000D;
constexpr uint32_t kMsgSecurity = 0x402D004F;
constexpr uint32_t kMsgDevvar = 0x402D0034;

constexpr uint32_t kKeyCode = 0x5A0020;
constexpr uint32_t kKeyProduct = 0x5A0034;
constexpr uint32_t kKeyScene = 0x5A0035;
constexpr uint32_t kKeyActionDevice = 0x5A003B;
constexpr uint32_t kKeyPanelSub = 0x5A0044;
constexpr uint32_t kKeySub = 0x5A0045;
constexpr uint32_t kKeyZero = 0x5A004A;
constexpr uint32_t kKeyEmptyPanel = 0x5A005B;
constexpr uint32_t kKeyIrSub = 0x5A0060;
constexpr uint32_t kKeyFrequency = 0x5A0061;
constexpr uint32_t kKeyTimed = 0x5A0062;
constexpr uint32_t kKeyIrKey = 0x5A0063;
constexpr uint32_t kKeyReverse = 0x5A0077;

// The fixed text spaces of the commands.
constexpr size_t kSpace111 = 111;
constexpr size_t kSpace79 = 79;
constexpr size_t kSpace31 = 31;
constexpr size_t kSpace351 = 351;

std::string Cut(std::string text, size_t space) {
  if (text.size() > space) text.resize(space);
  return text;
}

bool Parse(const std::string& payload, Json::Value* root) {
  Json::Reader reader;
  if (!xmbs::ParseJsonDocument(reader, payload, *root, false)) {
    *root = Json::Value(Json::objectValue);
    return false;
  }
  if (!root->isObject()) *root = Json::Value(Json::objectValue);
  return true;
}

void PostToManager(Mqttclient& c, uint32_t msg_id, const std::function<void(XMBS_CTpdu&)>& fill) {
  CommandHandlers::Post(c, xmbs::kModuleIdManager, msg_id, fill);
}

int32_t Num(const Json::Value& root, const char* name) { return MemberNumberOrDecimal(root, name); }
int32_t Int(const Json::Value& root, const char* name) {
  return root.isMember(name) ? IntegerOf(root[name]) : 0;
}
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }

std::string Format(const char* format, int32_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::string BuildCommandText(const Json::Value& root) {
  std::string text;
  if (root.isMember("cmd_content") && root["cmd_content"].isString()) text = root["cmd_content"].asString();
  const struct {
    const char* member;
    const char* format;
  } simple[] = {{"cold_warm_colour", "cold_warm_colour:%d"},
                {"color_temp", "color_temp:%d"},
                {"luminance", "luminance:%d"},
                {"w", "luminance:%d"},
                {"breathe", "breathe:%d"},
                {"effect", "effect:%d"}};
  for (const auto& s : simple)
    if (root.isMember(s.member)) text = Format(s.format, Int(root, s.member));
  if (root.isMember("b") || root.isMember("r") || root.isMember("g")) {
    const int32_t r = root.isMember("r") ? Int(root, "r") : 255;
    const int32_t g = root.isMember("g") ? Int(root, "g") : 255;
    const int32_t b = root.isMember("b") ? Int(root, "b") : 255;
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgb:%d,%d,%d", r, g, b);
    text = buf;
  }
  if (root.isMember("switch_mode")) text = Format("switch_mode:%d", Int(root, "switch_mode"));
  if (root.isMember("wake_switch")) text = Format("wake_switch:%d", Int(root, "wake_switch"));
  if (root.isMember("temp")) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "temp:%02x", static_cast<unsigned>(Num(root, "temp")));
    text = buf;
  }
  if (root.isMember("wind_speed")) text = Format("wind_speed:%d", Num(root, "wind_speed"));
  if (root.isMember("mode"))
    text = root["mode"].isString() ? "mode:" + root["mode"].asString() : Format("mode:%d", Int(root, "mode"));
  if (root.isMember("temp_max")) text = Format("temp_max:%d", Int(root, "temp_max"));
  if (root.isMember("temp_min")) text = Format("temp_min:%d", Int(root, "temp_min"));
  if (root.isMember("button_lock")) text = Format("button_lock:%d", Int(root, "button_lock"));
  return text;
}

namespace {

void HandleGeneralMQTTCmd(Mqttclient& c, const std::string& payload, const std::string& resp_topic,
                          int code) {
  Json::Value root;
  if (!Parse(payload, &root)) return;
  const int32_t device = Num(root, "dev_id");
  std::string text = BuildCommandText(root);
  const bool has_sub = root.isMember("sub_id");
  const int32_t sub = Int(root, "sub_id");
  uint32_t msg_id = kMsgDumbControl;
  bool code_key = false;
  switch (code) {
    case 2:
    case 10:
      msg_id = kMsgSetRelay;
      code_key = true;
      if (has_sub) text = std::to_string(sub);
      break;
    case 4:
      text = has_sub ? Format("open:%d", sub) : "no_1:1";
      break;
    case 5:
      text = has_sub ? Format("close:%d", sub) : "no_1:0";
      break;
    case 6:
      msg_id = kMsgDumbStop;
      text = "stop";
      break;
    case 7:
      if (has_sub) text += ":" + std::to_string(sub);
      break;
    case 8:
      text = "add_luminance";
      break;
    case 9:
      text = "del_luminance";
      break;
    default:
      break;
  }
  const bool sub_key = has_sub && code != 1 && code != 6 && code != 8 && code != 9;
  text = Cut(text, kSpace111);
  const std::string message_id = Cut(MemberText(root, "msg_id"), kSpace111);
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "----------strTopic[%s]\n", resp_topic.c_str());
  PostToManager(c, msg_id, [&](XMBS_CTpdu& m) {
    if (code_key) m.SetUInt(kKeyCode, U(code));
    if (sub_key) m.SetUInt(kKeySub, U(sub));
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeySource, 1);
    m.SetString(kKeyPayload, text.c_str());
    m.SetString(kKeyTopic, resp_topic.c_str());
    m.SetString(kKeyMessageId, message_id.c_str());
  });
  TraceLine(log, 1, "MQTT Command: deviceID = [%d],cmd = [%s]\n", device, text.c_str());
}

void HandleGeneralMQTTCmd_Curtain(Mqttclient& c, const std::string& payload, const std::string& resp_topic,
                                  const char* word) {
  Json::Value root;
  if (!Parse(payload, &root)) return;
  const int32_t device = Num(root, "dev_id");
  const std::string message_id = Cut(MemberText(root, "msg_id"), kSpace111);
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "----------strTopic[%s]\n", resp_topic.c_str());
  PostToManager(c, kMsgSetCurtain, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetString(kKeyPayload, word);
    m.SetString(kKeyTopic, resp_topic.c_str());
    m.SetString(kKeyMessageId, message_id.c_str());
  });
  TraceLine(log, 1, "EvtXMBS_ISmartHost_ManagerSetCurtain Command: deviceID = [%d],cmd = [%s]\n", device,
            word);
}

int General(Mqttclient& c, const char* name, const std::string& payload, const std::string& topic, int code) {
  TraceLine(CommandHandlers::Log(c), 0, "%s\n", name);
  HandleGeneralMQTTCmd(c, payload, MakeRespTopic(topic), code);
  return 0;
}

int Curtain(Mqttclient& c, const char* name, const std::string& payload, const std::string& topic,
            const char* word) {
  TraceLine(CommandHandlers::Log(c), 0, "%s\n", name);
  HandleGeneralMQTTCmd_Curtain(c, payload, MakeRespTopic(topic), word);
  return 0;
}

void HandleVrvControl(Mqttclient& c, const std::string& payload, int kind) {
  Json::Value root;
  if (!Parse(payload, &root)) return;
  const int32_t device = Num(root, "dev_id");
  const std::string message_id = Cut(MemberText(root, "msg_id"), kSpace79);
  const int32_t sub = Num(root, "sub_id");
  std::string text;
  if (kind == 11) {
    const std::string word = MemberText(root, "cmd");
    if (word == "on") text = Format("open:%d", sub);
    if (word == "off") text = Format("close:%d", sub);
  } else if (root.isMember("temp")) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "temp:%d:%d", Num(root, "temp"), sub);
    text = buf;
  } else if (root.isMember("mode")) {
    const std::string mode = MemberText(root, "mode");
    const int n = mode == "cold" ? 1 : mode == "heat" ? 2 : mode == "ventilate" ? 3 : mode == "try" ? 4 : 0;
    if (n != 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "mode:%d:%d", n, sub);
      text = buf;
    }
  } else if (root.isMember("wind_speed")) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "wind_speed:%d:%d", Num(root, "wind_speed"), sub);
    text = buf;
  }
  text = Cut(text, kSpace31);
  PostToManager(c, kMsgDumbControl, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeySub, U(sub));
    m.SetString(kKeyPayload, text.c_str());
    m.SetString(kKeyTopic, "NULL");
    m.SetString(kKeyMessageId, message_id.c_str());
  });
  TraceLine(CommandHandlers::Log(c), 1, "vrv [%d],[%s],[%s],[%s]\n", device, text.c_str(), "NULL",
            message_id.c_str());
}

// The panel actions of "actions1": double control (one message for an empty list) or
// local scene (none for an empty list).
void PanelActions(Mqttclient& c, const std::string& payload, bool local_scene) {
  Json::Value root;
  if (!Parse(payload, &root)) return;
  const int32_t panel = Num(root, "dev_id");
  const int32_t sub = Int(root, "sub_id");
  const std::string message_id = MemberText(root, "msg_id");
  if (!root.isMember("actions1") || !root["actions1"].isArray()) return;
  const Json::Value& actions = root["actions1"];
  const uint32_t n = actions.size();
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  const uint32_t msg_id = local_scene ? kMsgPanelLocalScene : kMsgPanelDouble;
  if (n == 0 && !local_scene) {
    PostToManager(c, msg_id, [&](XMBS_CTpdu& m) {
      m.SetUInt(kKeyDeviceId, U(panel));
      m.SetUInt(kKeyActionDevice, 0);
      m.SetUInt(kKeyProduct, 0);
      m.SetUInt(kKeySub, 0);
      m.SetUInt(kKeyIndex, 0);
      m.SetUInt(kKeyEmptyPanel, 0);
      m.SetUInt(kKeyPanelSub, U(sub));
      m.SetString(kKeyPayload, "");
      m.SetString(kKeyMessageId, message_id.c_str());
    });
    return;
  }
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& a = actions[i].isObject() ? actions[i] : Json::Value(Json::objectValue);
    const std::string product = MemberText(a, "product_code");
    const std::string command = MemberText(a, "cmd_content");
    PostToManager(c, msg_id, [&](XMBS_CTpdu& m) {
      m.SetUInt(kKeyDeviceId, U(panel));
      m.SetUInt(kKeyActionDevice, U(Int(a, "dev_id")));
      m.SetUInt(kKeyProduct, U(static_cast<int32_t>(std::strtol(product.c_str(), nullptr, 10))));
      m.SetUInt(kKeySub, local_scene ? U(Int(a, "action_id")) : 0);
      m.SetUInt(kKeyPanelSub, U(sub));
      m.SetUInt(kKeyIndex, n);
      m.SetString(kKeyPayload, command.c_str());
      m.SetString(kKeyMessageId, message_id.c_str());
    });
    TraceLine(log, 1, "%s Command: deviceID = [%d],cmd = [%s]\n",
              local_scene ? "HandleGeneralMQTTCmd_SuperPannel_LocalScene"
                          : "HandleGeneralMQTTCmd_SuperPannel_DoubleControl",
              panel, command.c_str());
  }
}

void PostScene(Mqttclient& c, int32_t scene, int32_t reverse, const std::string& message_id, bool always_id,
               uint32_t source) {
  PostToManager(c, kMsgGotoScene, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyScene, U(scene));
    m.SetUInt(kKeyZero, 0);
    if (always_id || !message_id.empty()) m.SetString(kKeyMessageId, message_id.c_str());
    m.SetUInt(kKeyReverse, U(reverse));
    m.SetUInt(kKeySource, source);
  });
}

int32_t ReverseOf(const Json::Value& root) {
  return root.isMember("reverse") && root["reverse"].isIntegral() && !root["reverse"].isBool()
             ? IntegerOf(root["reverse"])
             : 9;
}

}  // namespace

int HandleGeneralControlMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleGeneralControlMessage", p, t, 1);
}
int HandleGeneralSetrelayMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleGeneralSetrelayMessage\n");
  c.RespMQTTMessage(t);
  HandleGeneralMQTTCmd(c, p, MakeRespTopic(t), 2);
  return 0;
}
int HandleGeneralSetSceneMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleGeneralSetSceneMessage\n");
  c.RespMQTTMessage(t);
  HandleGeneralMQTTCmd(c, p, MakeRespTopic(t), 10);
  return 0;
}
int HandleGeneralOpenMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleGeneralOpenMessage", p, t, 4);
}
int HandleGeneralCloseMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleGeneralCloseMessage", p, t, 5);
}
int HandleAdd_luminanceMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleAdd_luminanceMessage", p, t, 8);
}
int HandleDel_luminanceMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleDel_luminanceMessage", p, t, 9);
}
int HandlegeneralStopMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandlegeneralStopMessage", p, t, 6);
}
int HandleGeneralSetMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return General(c, "HandleGeneralSetMessage", p, t, 7);
}
int HandleGeneralOppositeMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return Curtain(c, "HandleGeneralOppositeMessage", p, t, "opposite");
}
int HandleGeneralInitMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return Curtain(c, "HandleGeneralInitMessage", p, t, "init");
}
int HandleGeneralManuMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return Curtain(c, "HandleGeneralManuMessage", p, t, "manu");
}
int HandleGeneralAutoMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return Curtain(c, "HandleGeneralAutoMessage", p, t, "auto");
}

int HandleCurtainAdjustMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleCurtainAdjustMessage\n");
  const std::string resp_topic = MakeRespTopic(t);
  Json::Value root;
  if (!Parse(p, &root)) return 0;
  const int32_t device = Num(root, "dev_id");
  const std::string message_id = Cut(MemberText(root, "msg_id"), kSpace79);
  const std::string content = MemberText(root, "cmd_content");
  PostToManager(c, kMsgCurtainAdjust, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetString(kKeyPayload, content.c_str());
    m.SetString(kKeyTopic, resp_topic.c_str());
    m.SetString(kKeyMessageId, message_id.c_str());
  });
  TraceLine(log, 1, "EvtXMBS_ISmartHost_CurtainAdjust [%d],[%s],[%s],[%s]\n", device, content.c_str(),
            resp_topic.c_str(), message_id.c_str());
  return 0;
}

int HandleONOFFONMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleONOFFONMessage\n");
  c.RespMQTTMessage(t);
  HandleVrvControl(c, p, 11);
  return 0;
}
int HandleAirconditionSetMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleAirconditionSetMessage\n");
  c.RespMQTTMessage(t);
  HandleVrvControl(c, p, 12);
  return 0;
}

int HandleGeneralSetrelayV2Message(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleGeneralSetrelayV2Message\n");
  c.RespMQTTMessage(t);
  Json::Value root;
  if (!Parse(p, &root)) return 0;
  const int32_t device = Num(root, "dev_id");
  const std::string command = Cut(p, kSpace351);
  PostToManager(c, kMsgRelayV2, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetString(kKeyPayload, command.c_str());
  });
  TraceLine(log, 1, "HandleGeneralMQTTCmd_set_relay_v2 Command: deviceID = [%d],cmd = [%s]\n", device,
            xmbs::MaskJsonSecrets(command).c_str());
  return 0;
}

int HandleGeneralSetLocalSceneMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleGeneralSetLocalSceneMessage\n");
  c.RespMQTTMessage(t);
  PanelActions(c, p, true);
  return 0;
}
int HandleGeneralSetDualControlMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleGeneralSetDualControlMessage\n");
  c.RespMQTTMessage(t);
  PanelActions(c, p, false);
  return 0;
}

int HandleCoreExecuteSceneMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleCoreExecuteSceneMessage\n");
  Json::Reader reader;
  Json::Value root;
  if (!xmbs::ParseJsonDocument(reader, p, root, false) || !root.isObject()) {
    TraceLine(log, 0, "[MQTT_CORE_COMMAND] execute_scene parse failed payload=%s\n",
              xmbs::MaskJsonSecrets(p).c_str());
    c.RespMQTTMessage(t);
    return 0;
  }
  const std::string origin = MemberText(root, "origin_gateway_id");
  if (!origin.empty() && origin == devices::SmartHostData::Instance().gateway_id) {
    const std::string scene_text = TextOrInteger(root["scene_id"]);
    TraceLine(log, 0, "[MQTT_CORE_COMMAND] execute_scene skip self-broadcast gateway=%s scene_id=%s\n",
              origin.c_str(), scene_text.c_str());
    c.RespMQTTMessage(t);
    return 0;
  }
  const int32_t scene = Num(root, "scene_id");
  const int32_t reverse = ReverseOf(root);
  const int32_t from_shell = Int(root, "from_shell");
  std::string message_id = MemberText(root, "request_id");
  if (message_id.empty()) message_id = MemberText(root, "msg_id");
  const uint32_t source = from_shell == 1 ? 2 : 1;
  PostScene(c, scene, reverse, message_id, false, source);
  TraceLine(log, 0, "[MQTT_CORE_COMMAND] execute_scene scene_id=%u reverse=%u source=%u request_id=%s\n",
            U(scene), U(reverse), source, message_id.c_str());
  c.RespMQTTMessage(t);
  return 0;
}

int HandleSceneNormalExecuteMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleSceneNormalExecuteMessage\n");
  Json::Value root;
  (void)Parse(p, &root);
  // scanf's "{\"scene_id\":\"%d" without its undefined result for a number out of range.
  constexpr std::string_view kScenePrefix = "{\"scene_id\":\"";
  int32_t scene = 0;
  const std::string content = MemberText(root, "cmd_content");
  if (!content.starts_with(kScenePrefix) ||
      LeadingDecimal(content.c_str() + kScenePrefix.size(), &scene) == nullptr)
    scene = 0;
  PostScene(c, scene, ReverseOf(root), MemberText(root, "msg_id"), true, 1);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleSceneDelete(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleSceneDelete\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t scene = Num(root, "scene_id");
  PostToManager(c, kMsgDeleteScene, [&](XMBS_CTpdu& m) { m.SetUInt(kKeyScene, U(scene)); });
  TraceLine(CommandHandlers::Log(c), 1, "HandleSceneDelete [%d]\n", scene);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleCoreSearchNewDeviceMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleCoreSearchNewDeviceMessage\n");
  TraceLine(log, 0, "[MQTT_CORE_COMMAND] search_new_device payload=%s topic=%s\n",
            xmbs::MaskJsonSecrets(p).c_str(), t.c_str());
  shell::DU_PLCDiscoveryNewDevice(&devices::SmartHostData::Instance(), 0, log, &c, 4, 0);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleConfreset_dumb_devMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleConfreset_dumb_devMessage\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  TraceLine(CommandHandlers::Log(c), 1, "perase_device_delete Set:dev_id = [%d]\n", device);
  PostToManager(c, kMsgDeleteDevice, [&](XMBS_CTpdu& m) { m.SetUInt(kKeyDeviceId, U(device)); });
  c.RespMQTTMessage(t);
  return 0;
}

namespace {

int IrLearn(Mqttclient& c, const char* name, const std::string& p, const std::string& t, uint32_t kind) {
  TraceLine(CommandHandlers::Log(c), 0, "%s\n", name);
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  const int32_t key = Num(root, "key_number");
  const std::string resp_topic = MakeRespTopic(t);
  PostToManager(c, kMsgIrLearn, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeyIrKey, U(key));
    m.SetString(kKeyTopic, resp_topic.c_str());
    m.SetUInt(kKeyValue, kind);
  });
  TraceLine(CommandHandlers::Log(c), 1, "IR perase_ir_433_learn [%d]\n", device);
  c.RespMQTTMessage(t);
  return 0;
}

}  // namespace

int HandleIr433LearnMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return IrLearn(c, "HandleIr433LearnMessage", p, t, 433);
}
int HandleIr433IRLearnV2Message(Mqttclient& c, const std::string& p, const std::string& t) {
  return IrLearn(c, "HandleIr433IRLearnV2Message", p, t, 100);
}
int HandleIr433315LearnMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  return IrLearn(c, "HandleIr433315LearnMessage", p, t, 315);
}

int HandleIr433Irlibsendv2Message(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleIr433Irlibsendv2Message\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  const std::string key = MemberText(root, "key"), message_id = MemberText(root, "msg_id");
  PostToManager(c, kMsgIrSend, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeyIrSub, U(Int(root, "sub_id")));
    m.SetString(kKeyMessageId, message_id.c_str());
    m.SetString(kKeyIrKey, key.c_str());
    m.SetUInt(kKeyTimed, U(Int(root, "timed")));
  });
  TraceLine(CommandHandlers::Log(c), 1, "IR Send message [%d]\n", device);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleIr433SendMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleIr433SendMessage\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  const std::string key = MemberText(root, "key");
  PostToManager(c, kMsgIr433Send, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeyIrSub, U(Int(root, "sub_id")));
    m.SetString(kKeyIrKey, key.c_str());
    m.SetUInt(kKeyTimed, U(Int(root, "timed")));
  });
  TraceLine(CommandHandlers::Log(c), 1, "IR433 LearnData Send message [%d]\n", device);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleIr433Irlibtestv2Message(Mqttclient& c, const std::string& p, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleIr433Irlibtestv2Message\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  const std::string code = MemberText(root, "code"), message_id = MemberText(root, "msg_id");
  PostToManager(c, kMsgIrTest, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetString(kKeyPayload, code.c_str());
    m.SetString(kKeyMessageId, message_id.c_str());
    m.SetUInt(kKeyFrequency, U(Int(root, "frequency")));
  });
  TraceLine(CommandHandlers::Log(c), 1, "IR Test message [%d]\n", device);
  c.RespMQTTMessage(t);
  return 0;
}

int HandleIr433InitMessage(Mqttclient& c, const std::string& /*p*/, const std::string& t) {
  TraceLine(CommandHandlers::Log(c), 0, "HandleIr433InitMessage\n");
  PostToManager(c, kMsgIrInit, {});
  c.RespMQTTMessage(t);
  return 0;
}

int Handle86securitysetMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "Handle86securitysetMessage\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  uint32_t index = 0;
  std::string value;
  for (uint32_t n = 1; n <= 4; ++n) {
    const std::string name = "index_" + std::to_string(n);
    if (!root.isMember(name)) continue;
    index = n;
    const Json::Value& v = root[name];
    value = TextOrInteger(v);
  }
  TraceLine(log, 1, "set_86security Set:dev_id = [%d],value = [%s]\n", device,
            xmbs::MaskJsonSecrets(p).c_str());
  // A number beyond the 32-bit range is none, as in every other reading here.
  int32_t number = 0;
  if (LeadingDecimal(value.c_str(), &number) == nullptr) number = 0;
  CommandHandlers::Post(c, kModuleRadio, kMsgSecurity, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetUInt(kKeyIndex, index);
    m.SetUInt(kKeyValue, U(number));
  });
  c.RespMQTTMessage(t);
  return 0;
}

int HandleDevVarSetMessage(Mqttclient& c, const std::string& p, const std::string& t) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  TraceLine(log, 0, "HandleDevVarSetMessage\n");
  Json::Value root;
  (void)Parse(p, &root);
  const int32_t device = Num(root, "dev_id");
  const std::string key = MemberText(root, "key"), value = MemberText(root, "value");
  TraceLine(log, 1, "dev_var Set:dev_id = [%d],key = [%s],value = [%s]\n", device, key.c_str(),
            value.c_str());
  PostToManager(c, kMsgDevvar, [&](XMBS_CTpdu& m) {
    m.SetUInt(kKeyDeviceId, U(device));
    m.SetString(kKeyIndex, key.c_str());
    m.SetString(kKeyValue, value.c_str());
  });
  c.RespMQTTMessage(t);
  return 0;
}

}  // namespace legacy::mqtt::cmd
