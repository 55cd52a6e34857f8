// Key panels, super panels and wall screens: the screen's numeric commands as legacy
// command texts, the relay command of key panels with its status report, the double
// control that couples keys of two super panels, and the bus module's control reply.
#include <json/value.h>

#include <cstdio>
#include <string>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/device_frames.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/pdu_fields.h"
#include "legacy/manager/state_reports.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kStationPlc = 370;
constexpr uint32_t kMsgDumbControl = 0x402D002C;
constexpr uint32_t kMsgPanelCommand = 0x402D0068;
constexpr uint32_t kMsgRelayCommand = 0x402D0036;
constexpr uint32_t kMsgScreenRelay = 0x402D00A9;
constexpr uint32_t kMsgRelayNotice = 0x402D008A;
constexpr uint32_t kMsgControlResult = 0x402D0033;
constexpr uint32_t kKeyAddr = 0x5A0019;
constexpr uint32_t kKeyMode = 0x5A0020;
constexpr uint32_t kKeyBytes = 0x5A0029;
constexpr uint32_t kKeyTarget = 0x5A003B;
constexpr uint32_t kKeyKeyCount = 0x5A0040;
constexpr uint32_t kKeySourceKey = 0x5A0044;
constexpr uint32_t kKeySubDevice = 0x5A0045;
constexpr uint32_t kKeyFlag52 = 0x5A0052;
constexpr uint32_t kKeyRelayBits = 0x5A0053;
constexpr uint32_t kKeyRelayMask = 0x5A0054;
constexpr uint32_t kKeyPanelProduct = 0x5A0055;
constexpr uint32_t kKeyPassOn = 0x5A005B;
constexpr uint32_t kKeyTargetProduct = 0x5A0075;
constexpr uint32_t kKeyCommandKind = 0x5A0079;
constexpr uint32_t kKeyNumericMsgId = 0x5A0085;
constexpr uint32_t kKeyAction = 0x5A0086;
constexpr uint32_t kKeyScreenType = 0x5A0087;
constexpr uint32_t kKeyTemperature = 0x5A0088;
constexpr uint32_t kKeyScreenMode = 0x5A0089;
constexpr uint32_t kKeyWind = 0x5A008A;
constexpr uint32_t kKeyFunction = 0x5A008B;
constexpr size_t kDoubleControlCapacity = 256;

bool IsKeyPanel(int32_t p) { return p == 4007 || p == 4008 || p == 4010 || p == 4011 || p == 4012; }

int32_t PianoKeyCount(int32_t p) {
  switch (p) {
    case 3100:
    case 4012:
    case 4045:
      return 1;
    case 3101:
    case 4011:
    case 4039:
      return 2;
    case 3102:
    case 4010:
    case 4040:
      return 3;
    case 3103:
    case 4008:
    case 4041:
      return 4;
    case 3104:
    case 4007:
    case 4042:
      return 6;
    case 4049:
      return 8;
    default:
      return 0;
  }
}

// Every device whose double-control text is set, plus the named ones.
DoubleControlTexts CollectDoubleControl(std::initializer_list<devices::QMD17InfoNode*> named) {
  DoubleControlTexts texts;
  devices::ForEachEntry(devices::SmartHostData::Instance().device_table, [&](uint32_t id, void* node) {
    auto* dev = static_cast<devices::QMD17InfoNode*>(node);
    if (dev != nullptr && !dev->double_control.IsEmpty()) texts[id] = dev->double_control.c_str();
    return true;
  });
  for (devices::QMD17InfoNode* dev : named) texts[dev->dev_id] = dev->double_control.c_str();
  return texts;
}

// Stores the edited texts; the ids of the devices whose text changed.
std::vector<devices::QMD17InfoNode*> StoreDoubleControl(const DoubleControlTexts& texts) {
  std::vector<devices::QMD17InfoNode*> changed;
  for (const auto& [id, text] : texts) {
    devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(id);
    if (dev == nullptr || dev->double_control == text.c_str()) continue;
    dev->double_control = text.c_str();
    changed.push_back(dev);
  }
  return changed;
}

}  // namespace

std::vector<uint32_t> ManagerClient::UnlinkDoubleControlKey(const std::string& token) {
  DoubleControlTexts texts = CollectDoubleControl({});
  UnlinkDoubleControl(&texts, token);
  std::vector<uint32_t> ids;
  for (devices::QMD17InfoNode* dev : StoreDoubleControl(texts)) ids.push_back(dev->dev_id);
  return ids;
}

uint32_t ManagerClient::HandleScreenFourCommand(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId);
  Log(4, "HandleScreenFourCommand--[%d]\n", static_cast<int>(dev_id));
  if (devices::QMD17InfoNode* dev = host.FindDevice(dev_id)) {
    DoScreenSimpleCommand(dev, msg);
    return 0;
  }
  Log(1, "trace message\n");
  if (host.FindSmartDevice(dev_id) != nullptr && static_cast<int32_t>(dev_id) != host.hub_dev_id)
    Log(4, "1111111111111111\n");
  return 0;
}

void ManagerClient::DoScreenSimpleCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  switch (U32(msg, kKeyScreenType)) {
    case 1: {
      const uint32_t action = U32(msg, kKeyAction);
      Log(4, "DoScreenSimpleCommand =  [%d] - [%d]\n", static_cast<int>(action), device->product_code);
      const char* text = "null";
      switch (action) {
        case 0:
          text = "close";
          msg.SetUInt(kKeyFunction, 0);
          break;
        case 1:
          text = "open";
          msg.SetUInt(kKeyFunction, 1);
          break;
        case 2:
          text = "stop";
          break;
        case 5:
          text = "add_luminance";
          break;
        case 6:
          text = "del_luminance";
          break;
        default:
          break;
      }
      msg.SetUInt(kKeyNumericMsgId, static_cast<uint32_t>(devices::RandomSeededByTimeMs(device->dev_id)));
      msg.SetString(kKeyCommand, text);
      (void)HandleManagerDumbControl(msg);
      return;
    }
    case 2:
      DoScreenComplexCommand(device, msg);
      return;
    case 3:
      DoScreenSimpleandMixCommand(device, msg);
      return;
    case 4:
      Log(4, "DoScreenPTRXCommand =  [%d] - [%d]\n", static_cast<int>(U32(msg, kKeyAction)),
          device->product_code);
      msg.SetUInt(kKeyNumericMsgId, static_cast<uint32_t>(devices::RandomSeededByTimeMs(device->dev_id)));
      (void)HandleManagerDumbControl(msg);
      return;
    default:
      Log(4, "trace message\n");
      return;
  }
}

void ManagerClient::DoScreenComplexCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  const uint32_t function = U32(msg, kKeyFunction);
  Log(4, "DoScreenComplexCommand =  [%d] - [%d]\n", static_cast<int>(function), device->product_code);
  char text[48] = "null";
  switch (function) {
    case 0:
      std::snprintf(text, sizeof text, "close");
      break;
    case 1:
      std::snprintf(text, sizeof text, "open");
      break;
    case 2:
      std::snprintf(text, sizeof text, "stop");
      break;
    case 5:
    case 14: {
      const auto wind = static_cast<int32_t>(U32(msg, kKeyWind));
      std::snprintf(text, sizeof text, "%s",
                    wind > 50    ? "wind_speed:5"
                    : wind == 50 ? "wind_speed:3"
                                 : "wind_speed:1");
      break;
    }
    case 7:
      std::snprintf(text, sizeof text, "mode:%d", static_cast<int>(U32(msg, kKeyScreenMode)));
      break;
    case 10:
      std::snprintf(text, sizeof text, "temp:%d", static_cast<int>(U32(msg, kKeyTemperature)));
      break;
    default:
      break;
  }
  msg.SetUInt(kKeyNumericMsgId, static_cast<uint32_t>(devices::RandomSeededByTimeMs(device->dev_id)));
  msg.SetString(kKeyCommand, text);
  (void)HandleManagerDumbControl(msg);
}

void ManagerClient::DoScreenSimpleandMixCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  const std::string command = Str(msg, kKeyCommand);
  const uint32_t type = U32(msg, kKeyScreenType);
  Log(4, "DoScreenSimpleandMixCommand =[%s] \n", command.c_str());
  xmbs::XMBS_CTpdu mix = NewPdu(own_id_, kMsgDumbControl);
  mix.SetUInt(kKeyDeviceId, device->dev_id);
  mix.SetUInt(kKeySubDevice, 0);
  mix.SetUInt(kKeyCommandKind, 0);
  mix.SetUInt(kKeyNumericMsgId, static_cast<uint32_t>(devices::RandomSeededByTimeMs(device->dev_id)));
  mix.SetUInt(kKeyScreenType, type);
  mix.SetString(kKeyCommand, command.c_str());
  mix.SetString(kKeyTopic, "NULL");
  (void)PostMessage(mix);
}

void ManagerClient::DoScreenRelayAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  const std::string topic = Str(msg, kKeyTopic), command = Str(msg, kKeyCommand);
  int key = 0, action = 0;
  if (std::sscanf(command.c_str(), "no_%d:%d", &key, &action) != 2) action = 0;
  unsigned a[5] = {};
  if (std::sscanf(device->dev_addr.c_str(), "%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4]) != 5)
    a[4] = 0;
  const int index = static_cast<int>(a[4]) - 31;
  xmbs::XMBS_CTpdu relay = NewPdu(screen_station_id_, kMsgScreenRelay);
  relay.SetUInt(kKeyRelayBits, static_cast<uint32_t>(index));
  relay.SetUInt(kKeyRelayMask, static_cast<uint32_t>(action));
  (void)PostMessage(relay);
  Log(4, "DoScreenRelayAction index=[%d],Action:[%d],msgID=[%08x]\n", index, action, kMsgScreenRelay);
  Json::Value result(Json::objectValue);
  result["cost_time"] = 0;
  result["ret"] = 0;
  result["retry"] = 0;
  xmbs::XMBS_CTpdu ack = NewPdu(kStationMqttClient, kMsgControlResult);
  ack.SetString(kKeyTopic, topic.c_str());
  ack.SetString(kKeyCommand, xmbs::JsonToCompactText(result).c_str());
  (void)PostMessage(ack);
}

void ManagerClient::PostRelayStatusNotice(devices::QMD17InfoNode* device, int32_t index, int32_t state) {
  if (screen_station_id_ == 0 || device == nullptr) return;
  xmbs::XMBS_CTpdu notice = NewPdu(screen_station_id_, kMsgRelayNotice);
  notice.SetUInt(0x5A0036, 1);
  notice.SetUInt(kKeySceneId, static_cast<uint32_t>(index + 100 * static_cast<int32_t>(device->dev_id)));
  notice.SetUInt(0x5A0039, static_cast<uint32_t>(state));
  notice.SetUInt(kKeyDeviceId, 0);
  notice.SetUInt(kKeyRelayBits, 1);
  (void)PostMessage(notice);
  Log(4, "trace message\n");
}

uint32_t ManagerClient::HandleManagerSetRelay(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId);
  const std::string command = Str(msg, kKeyCommand);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message\n");
    return 0;
  }
  const int32_t p = dev->product_code;
  auto post_panel = [&](uint32_t station, uint32_t id) {
    xmbs::XMBS_CTpdu bus = NewPdu(station, id);
    bus.SetString(kKeyCommand, command.c_str());
    bus.SetString(kKeyAddr, dev->dev_addr.c_str());
    bus.SetUInt(kKeyDeviceId, dev->dev_id);
    bus.SetUInt(kKeyPanelProduct, static_cast<uint32_t>(p));
    return bus;
  };
  if (p == 3044 || p == 3047) {
    ReportSuperPannelDoubleControl(*this, log_, *dev);
    const uint32_t mode = U32(msg, kKeyMode);
    if (!dev->double_control.IsEmpty()) {
      const std::string token = std::to_string(static_cast<int32_t>(dev_id)) + ":" + command;
      Log(1, "trace message\n");
      // Its partner drops the coupling too, so neither panel keeps half of it.
      for (uint32_t id : UnlinkDoubleControlKey(token)) {
        if (id == dev_id) continue;
        if (devices::QMD17InfoNode* partner = host.FindDevice(id))
          ReportSuperPannelDoubleControl(*this, log_, *partner);
      }
      ReportSuperPannelDoubleControl(*this, log_, *dev);
    }
    xmbs::XMBS_CTpdu bus = post_panel(kStationQmd17, kMsgPanelCommand);
    if (mode == 2) bus.SetUInt(kKeyMode, 1);
    if (mode == 10) bus.SetUInt(kKeyMode, 2);
    (void)PostMessage(bus);
    Log(1, "trace message\n");
    return 0;
  }
  const auto items = ParseRelayItems(command);
  if (IsKeyPanel(p)) {
    if (dev->b_transit == 20 || dev->b_transit == 21) {
      xmbs::XMBS_CTpdu bus = NewPdu(kStationPlc, kMsgRelayCommand);
      bus.SetString(kKeyCommand, command.c_str());
      bus.SetString(kKeyAddr, dev->chip_id.c_str());
      (void)PostMessage(bus);
    } else {
      uint8_t bits = 0;
      for (const auto& [k, a] : items) {
        Log(4, "Set Power485 Relay message nKeyIndex=[%d],nKeyAction=[%d]\n", k, a);
        host.SetChannelBit(&bits, static_cast<uint32_t>(k - 1), a == 1 ? 1 : 0);
      }
      dev->channel_mask = (dev->channel_mask & ~0xFFu) | bits;
      if (dev->b_transit == 0) (void)PostMessage(post_panel(kStationQmd17, kMsgRelayCommand));
    }
  } else {
    (void)PostMessage(post_panel(kStationQmd17, kMsgRelayCommand));
  }
  for (const auto& [k, a] : items) {
    char item[48];
    std::snprintf(item, sizeof item, "no_%d:%d", k, a);
    Log(3, "strValues222222222 -->[%s]\n", item);
  }
  Json::Value env(Json::objectValue);
  env["sid"] = host.sid;
  env["mobile"] = host.mobile;
  env["home_id"] = host.home_id;
  env["dev_id"] = std::to_string(static_cast<int32_t>(dev_id));
  env["key"] = "dev_status";
  env["value"] = RelayStatusObject(items);
  env["callback"] = "";
  env["sync"] = 0;
  env["time"] = static_cast<Json::UInt>(NowSeconds());
  const std::string text = xmbs::JsonToCompactText(env);
  Log(3, "HandleSetRelay button_data -->[%s]\n", text.c_str());
  PostDirectHttp(*this, kDevvarSetPath, text);
  return 0;
}

uint32_t ManagerClient::Handle_SetSuperPannel_DoubleControl(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t src_id = U32(msg, kKeyDeviceId), dst_id = U32(msg, kKeyTarget);
  const auto src_key = static_cast<int32_t>(U32(msg, kKeySourceKey));
  const std::string command = Str(msg, kKeyCommand);
  devices::QMD17InfoNode* src = host.FindDevice(src_id);
  devices::QMD17InfoNode* dst = host.FindDevice(dst_id);
  if (src == nullptr || dst == nullptr) {
    Log(4, "trace message\n");
    return 0;
  }
  if (src->center_control_id != host.hub_dev_id) {
    Log(4, "ERROR:HandleSetSuperPannelDoubleControl Need Transfer to another Host[%d],Local HostID = [%d]\n",
        src->center_control_id, host.hub_dev_id);
    return 0;
  }
  const std::string src_token = std::to_string(static_cast<int32_t>(src_id)) + ":" + std::to_string(src_key);
  if (command.empty()) {
    // Unbind: the key leaves every group that holds it, on its own panel and its partner's.
    Log(4, "trace message\n");
    const std::vector<uint32_t> changed = UnlinkDoubleControlKey(src_token);
    Log(4, "trace message\n");
    for (uint32_t id : changed) {
      if (devices::QMD17InfoNode* d = host.FindDevice(id)) ReportSuperPannelDoubleControl(*this, log_, *d);
    }
    xmbs::XMBS_CTpdu bus = NewPdu(kStationQmd17, kMsgPanelCommand);
    bus.SetString(kKeyCommand, std::to_string(src_key).c_str());
    bus.SetString(kKeyAddr, src->dev_addr.c_str());
    bus.SetUInt(kKeyDeviceId, src_id);
    bus.SetUInt(kKeyPanelProduct, static_cast<uint32_t>(src->product_code));
    bus.SetUInt(kKeyMode, 1);
    (void)PostMessage(bus);
    Log(1, "trace message\n");
    return 0;
  }
  const int32_t e = command.size() > 3 && command[3] >= '0' && command[3] <= '9' ? command[3] - '0' : 0;
  const std::string dst_token = std::to_string(static_cast<int32_t>(dst_id)) + ":" + std::to_string(e);
  const std::string src_pair = src_token + "," + dst_token, dst_pair = dst_token + "," + src_token;
  if (src_token == dst_token) {
    Log(4, "HandleSetSuperPannelDoubleControl111 replace_group fail!\n");  // a key cannot pair with itself
    return 0;
  }
  Log(4, "HandleSetSuperPannelDoubleControl111 intput = [%s]-[%s]-[%s]\n", src->double_control.c_str(),
      src_token.c_str(), src_pair.c_str());
  // Rebinding a key first drops its old couplings on every panel, so each coupling is
  // held by exactly its two keys; all texts change together or none does.
  DoubleControlTexts texts = CollectDoubleControl({src, dst});
  if (!BindDoubleControl(&texts, src_id, src_token, dst_id, dst_token, kDoubleControlCapacity)) {
    Log(4, "HandleSetSuperPannelDoubleControl111 replace_group fail!\n");
    Log(4, "HandleSetSuperPannelDoubleContro dest replace_group fail!\n");
  } else {
    const std::vector<devices::QMD17InfoNode*> changed = StoreDoubleControl(texts);
    Log(4, "HandleSetSuperPannelDoubleControl111 output = %s\n", src->double_control.c_str());
    ReportSuperPannelDoubleControl(*this, log_, *src);
    Log(4, "HandleSetSuperPannelDoubleControl111 intput = [%s]-[%s]-[%s]\n", dst->double_control.c_str(),
        dst_token.c_str(), dst_pair.c_str());
    Log(4, "HandleSetSuperPannelDoubleContro dest output = %s\n", dst->double_control.c_str());
    if (dst != src) ReportSuperPannelDoubleControl(*this, log_, *dst);
    for (devices::QMD17InfoNode* d : changed)
      if (d != src && d != dst) ReportSuperPannelDoubleControl(*this, log_, *d);
  }
  const std::string key_number = devices::getDevvar(src, "key_number").value_or("");
  const int32_t k = devices::DecimalPrefix(key_number.c_str());
  xmbs::XMBS_CTpdu bus = NewPdu(kStationQmd17, kMsgPanelCommand);
  bus.SetString(kKeyCommand, command.c_str());
  bus.SetString(kKeyAddr, src->dev_addr.c_str());
  bus.SetUInt(kKeyDeviceId, src_id);
  bus.SetUInt(kKeyPanelProduct, static_cast<uint32_t>(src->product_code));
  bus.SetUInt(kKeySourceKey, static_cast<uint32_t>(src_key));
  bus.SetUInt(kKeyKeyCount, static_cast<uint32_t>(k + 1));
  bus.SetString(kKeySubAddr, dst->dev_addr.c_str());
  bus.SetUInt(kKeyTargetProduct, static_cast<uint32_t>(dst->product_code));
  for (uint32_t passed : {kKeyRelayBits, kKeyPassOn}) {
    if (const xmbs::XMBS_CTkeyValuePair* pair = msg.pairs.Find(passed))
      bus.pairs.Put(new xmbs::XMBS_CTkeyValuePair(*pair));  // as received, whatever its type
  }
  bus.SetUInt(kKeyMode, 5);
  (void)PostMessage(bus);
  Log(4, "HandleSetSuperPannelDoubleControl to QMD17\n");
  return 0;
}

uint32_t ManagerClient::HandleRespQmd17DumpControl(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t flag = U32(msg, kKeyFlag52);
  const std::string address = Str(msg, kKeyAddr);
  const uint32_t key = devices::MacTextToKey(address.c_str());
  Log(4, "Receive HandleRespQmd17DumpControl info strAddress=[%s],nAddr=[%d]\n", address.c_str(),
      static_cast<int>(key));
  if (auto* entry = devices::FindNode<devices::Device_ByChipID>(host.mac_address_table, key)) {
    devices::QMD17InfoNode* dev = host.FindDevice(entry->dev_id);
    if (dev == nullptr) {
      Log(1, "trace message\n");
      return 0;
    }
    if (flag != 0) {
      ++dev->flagged_reply_count;
      dev->flagged_reply_time = NowSeconds();
      return 0;
    }
    ++dev->reply_count;
    dev->reply_time = NowSeconds();
    if (dev->product_code == 3044 || dev->product_code == 3047) {
      HandleSuperPannelControlResp(msg, dev);
    } else if (const int32_t keys = PianoKeyCount(dev->product_code); keys > 0) {
      HandlePianoContrlResp(msg, dev, keys);
    }
    return 0;
  }
  if (address != "77:77:77:77:77") {
    Log(1, "trace message\n");
    return 0;
  }
  Log(4, "trace message\n");
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (msg.GetBytes(kKeyBytes, &bytes, &length) != 0 || bytes == nullptr || length < 4) {
    Log(1, "HandleRespQmd17DumpControl: short frame (%u bytes, need 4); dropped\n", length);
    return 0;
  }
  for (uint32_t i = 0; i < length; ++i) Log(4, "trace message\n");
  const std::string status = xmbs::JsonToCompactText(DumpReplyStatusObject(bytes));
  const std::string hub = std::to_string(host.hub_dev_id);
  PostDevvarReport(*this,
                   {.dev_id = hub, .key = "dev_status", .value = status, .home_id = HomeIdForm::kText});
  if (devices::SmartInfoNode* self = host.FindSmartDevice(static_cast<uint32_t>(host.hub_dev_id))) {
    Json::Value v(Json::objectValue);
    v["dev_id"] = hub;
    v["key"] = "dev_status";
    v["time"] = static_cast<Json::UInt>(NowSeconds());
    v["value"] = status;
    devices::setDevvar_smartDevice(self, "dev_status", xmbs::JsonToCompactText(v).c_str());
  }
  return 0;
}

}  // namespace legacy::manager
