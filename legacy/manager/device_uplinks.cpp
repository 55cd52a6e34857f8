// Reports of field devices on the RS485, UART and Modbus lines, switch keys of the
// QMD17 bus and keys handed over from another host: host variables, relations, events,
// relay commands and cloud reports. The RS485 thermostat drives its linked relays.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/device_frames.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/pdu_fields.h"
#include "legacy/manager/state_reports.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kStationPlc = 370;
constexpr uint32_t kMsgDumbControl = 0x402D002C;
constexpr uint32_t kMsgBusControl = 0x002D0012;
constexpr uint32_t kMsgHubKey = 0x402D00B3;
constexpr uint32_t kKeyAddr = 0x5A0019;
constexpr uint32_t kKeyCommKind = 0x5A003D;
constexpr uint32_t kKeyProductId = 0x5A0034;
constexpr uint32_t kKeyUpSubAddr = 0x5A0054;
constexpr uint32_t kKeyUpCommand = 0x5A0086;
constexpr uint32_t kKeyUpSubCommand = 0x5A0053;
constexpr uint32_t kKeyUpData = 0x5A0020;
constexpr uint32_t kKeyKeyValue = 0x5A0040;
constexpr uint32_t kKeyKey = 0x5A0044;
constexpr uint32_t kKeySubDevice = 0x5A0045;
constexpr uint32_t kKeyCommandKind = 0x5A0079;
constexpr uint32_t kKeyNumericMsgId = 0x5A0085;
constexpr int64_t kCentreTimeoutMs = 120000;

bool IsKeyPanel(int32_t p) { return p == 4007 || p == 4008 || p == 4010 || p == 4011 || p == 4012; }

// Online unless its "dev_status.status" reads 0.
bool Online(const devices::QMD17InfoNode* device) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const char* section = host.devvar.IdToSection(static_cast<int32_t>(device->dev_id));
  return section == nullptr || host.devvar.GetInt(section, "dev_status.status", -1) != 0;
}

uint32_t SecuritySeed() { return 100 + static_cast<uint32_t>(devices::RandomSeededByTime(0)) % 20; }

// A string member of a JSON object text; false when the text is no object or lacks it.
bool StringMember(const rapidjson::Document& doc, const char* name, std::string* out) {
  const rapidjson::Value* v = devices::JsonMember(doc, name);
  if (v == nullptr || !v->IsString()) return false;
  out->assign(v->GetString(), v->GetStringLength());
  return true;
}

}  // namespace

ManagerClient::CentreState ManagerClient::LookUpCentre(int32_t centre) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  std::lock_guard lock(host.online_centers_mutex);
  auto it = host.online_centers.find(centre);
  if (it == host.online_centers.end()) return CentreState::kAbsent;
  if (NowMs() - it->second <= kCentreTimeoutMs) return CentreState::kOnline;
  host.online_centers.erase(it);
  return CentreState::kTimedOut;
}

uint32_t ManagerClient::HandleCommModuleUP(xmbs::XMBS_CTpdu& msg) {
  Log(0, "HandleCommModuleUP OK\n");
  UplinkReport r;
  const uint32_t kind = U32(msg, kKeyCommKind);
  r.pid = U32(msg, kKeyProductId);
  r.dev_id = U32(msg, kKeyDeviceId);
  r.address = Str(msg, kKeyAddr);
  r.sub_address = Str(msg, kKeyUpSubAddr);
  r.command = Str(msg, kKeyUpCommand);
  r.sub_command = Str(msg, kKeyUpSubCommand);
  r.data = Str(msg, kKeyUpData);
  if (kind == 1) {
    DoRS485DeviceUP(r);
  } else if (kind == 2) {
    DoUARTDeviceUP(r);
  } else if (kind == 8) {
    Log(0, "DoMODBUSDeviceUP device = %d\n", static_cast<int>(r.dev_id));
    devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(r.dev_id);
    if (dev == nullptr) {
      Log(0, "DoMODBUSDeviceUP no device\n");
      return 0;
    }
    if (dev->product_code != 2015) return 0;
    const int32_t value = devices::DecimalPrefix(r.command.c_str()) + 1;
    if (!Online(dev)) {
      Log(0, "DoMODBUSDeviceUP device %d offline\n", static_cast<int>(r.dev_id));
      return 0;
    }
    DoRelation(dev, SecuritySeed(), value);
    EventAction_Security(dev, value);
  }
  return 0;
}

void ManagerClient::DoRS485DeviceUP(const UplinkReport& r) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Log(0,
      "DoRS485DeviceUP: nDeviceID = %d,straddr=%s\n,subaddr=%s,strcommand=%s,strSubCommand=%s,strData=%s\n",
      static_cast<int>(r.dev_id), r.address.c_str(), r.sub_address.c_str(), r.command.c_str(),
      r.sub_command.c_str(), r.data.c_str());
  devices::QMD17InfoNode* dev = host.FindDevice(r.dev_id);
  if (dev == nullptr) {
    Log(0, "DoRS485DeviceUP no device\n");
    return;
  }
  const int32_t p = dev->product_code;
  const int32_t value = devices::DecimalPrefix(r.sub_address.c_str());
  if (p == 3031) {
    if (devices::DecimalPrefix(r.sub_command.c_str()) != 2 || !Online(dev)) return;
    if (value == host.devvar.GetInt("self", "manExist", -1)) return;
    host.devvar.SetInt("self", "manExist", value);
    if (value == 1) {
      DoRelation(dev, 0, 1);
    } else if (value == 0) {
      DoRelation(dev, 0, 4);
    } else {
      Log(0, "DoRS485DeviceUP occupancy value %d\n", static_cast<int>(value));
    }
  } else if (p == 3043) {
    Do485ThermostatAction(dev, r.data);
  } else if (IsKeyPanel(p)) {
    DoRelation(dev, static_cast<uint32_t>(devices::RandomSeededByTimeMs(static_cast<int>(r.dev_id))), value);
  } else {
    Log(4, "DoRS485DeviceUP product %d not handled\n", static_cast<int>(p));
  }
}

void ManagerClient::DoUARTDeviceUP(const UplinkReport& r) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Log(4,
      "DoUARTDeviceUP: "
      "Pid=%d,DeviceID=%d,straddr=%s\n,subaddr=%s,strcommand=%s,strSubCommand=%s,strData=%s\n",
      static_cast<int>(r.pid), static_cast<int>(r.dev_id), r.address.c_str(), r.sub_address.c_str(),
      r.command.c_str(), r.sub_command.c_str(), r.data.c_str());
  if (r.pid == 10001) {
    if (r.command == "24" || r.command == "07") return;
    rapidjson::Document doc;
    const bool parsed = !devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, r.sub_command.c_str(),
                                                                                   r.sub_command.size())
                             .IsError();
    std::string dev_text, cmd;
    if (!parsed || !doc.IsObject() || !StringMember(doc, "dev_id", &dev_text)) {
      Log(0, "DoUARTDeviceUP 10001 sub-command is not a device object; dropped\n");
      return;
    }
    if (r.command == "20") {
      PostDeleteDeviceToPLC(("01:" + dev_text).c_str());
      return;
    }
    if (!StringMember(doc, "cmd", &cmd)) {
      Log(0, "DoUARTDeviceUP 10001 sub-command is not a device object; dropped\n");
      return;
    }
    Log(0, "DoUARTDeviceUP 10001 pDevID = %s,cmd=%s\n", dev_text.c_str(), cmd.c_str());
    devices::QMD17InfoNode* dev =
        host.FindDevice(static_cast<uint32_t>(devices::DecimalPrefix(dev_text.c_str())));
    if (dev == nullptr) {
      Log(0, "DoUARTDeviceUP 10001 no pQMD17InfoNode\n");
      return;
    }
    std::string relay = cmd;
    if (cmd == "0") {
      relay = "no_1:0";
    } else if (cmd == "1") {
      relay = "no_1:1";
    } else {
      Log(0, "DoUARTDeviceUP 10001 command default = %s!\n", cmd.c_str());
    }
    xmbs::XMBS_CTpdu bus = NewPdu(kStationPlc, kMsgBusControl);
    bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
    bus.SetString(kKeyAddr, dev->chip_id.c_str());
    bus.SetString(kKeyCommand, relay.c_str());
    bus.SetUInt(kKeyDeviceId, dev->dev_id);
    bus.SetUInt(0x5A0053, dev->channel_state);
    bus.SetUInt(0x5A0054, dev->channel_mask);
    bus.SetString(kKeyTopic, "NULL");
    (void)PostMessage(bus);
    return;
  }
  devices::QMD17InfoNode* dev = host.FindDevice(r.dev_id);
  if (dev == nullptr) {
    Log(0, "DoUARTDeviceUP no device\n");
    return;
  }
  const int32_t p = dev->product_code;
  const int32_t value = devices::DecimalPrefix(r.sub_address.c_str());
  if (p == 2011 || p == 3031 || p == 4018) {
    if (!Online(dev)) return;
    DoRelation(dev, SecuritySeed(), value + 1);
    EventAction_Security(dev, value + 1);
  } else if (IsKeyPanel(p)) {
    dev->channel_state = static_cast<uint32_t>(value);
    dev->channel_mask = 1;
    ReportDeviceState(*this, log_, *dev);
  } else if (p == 4028) {
    EventAction_Switch(dev, 1, value);
  } else {
    Log(4, "DoUARTDeviceUP product %d not handled\n", static_cast<int>(p));
  }
}

void ManagerClient::Do485ThermostatAction(devices::QMD17InfoNode* device, const std::string& frame) {
  if (device == nullptr || device->last_command_text == frame.c_str()) return;
  device->last_command_text = frame.c_str();
  const ThermostatFrame t = ParseThermostatFrame(frame);
  Log(4, "Do485ThermostatAction:nState=%d,nWind=%d,nCurTemp=%d,nSetTemp=%d\n", static_cast<int>(t.state),
      static_cast<int>(t.fan), static_cast<int>(t.room), static_cast<int>(t.set));
  SetThermostatRelays(device, t.power, 1);
  if (t.power != 1) return;
  const auto fan = static_cast<int32_t>(t.fan);
  SetThermostatRelays(device, fan, 3);
  if (t.mode != 2) {
    const std::string wind = devices::getDevvar(device, "wind").value_or("");
    SendThermostatRelayCommand(device, wind.c_str(), t.mode);
  }
  if (fan == device->thermostat_wind) {
    if (t.mode == 0) {
      if (t.room > t.set) {
        SetThermostatRelays(device, device->thermostat_wind, 3);
      } else {
        SetThermostatRelays(device, 0, 1);
      }
    } else if (t.mode == 1 && t.room <= t.set) {
      SetThermostatRelays(device, device->thermostat_wind, 3);
    }
  } else {
    SetThermostatRelays(device, fan, 3);
    device->thermostat_wind = fan;
  }
  ReportThermostatState(*this, *device, 1, t.mode, fan, static_cast<int32_t>(t.room),
                        static_cast<int32_t>(t.set));
}

void ManagerClient::SetThermostatRelays(devices::QMD17InfoNode* device, int32_t value, int32_t role) {
  auto send = [&](const char* name, int32_t v) {
    const std::string linked = devices::getDevvar(device, name).value_or("");
    SendThermostatRelayCommand(device, linked.c_str(), v);
  };
  if (role == 1) {
    send("switch", value);
    if (value == 0) {
      send("low", 0);
      send("mid", 0);
      send("high", 0);
    }
  } else if (role == 3 && value >= 0 && value <= 2) {
    send("low", value == 0 ? 1 : 0);
    send("mid", value == 1 ? 1 : 0);
    send("high", value == 2 ? 1 : 0);
  }
}

void ManagerClient::SendThermostatRelayCommand(devices::QMD17InfoNode* device, const char* variable,
                                               int32_t value) {
  (void)device;
  std::string target, channel;
  (void)devices::GetDelimitedField(variable, 0, ",", &target);
  (void)devices::GetDelimitedField(variable, 1, ",", &channel);
  const auto target_id = static_cast<uint32_t>(devices::DecimalPrefix(target.c_str()));
  char command[128];
  std::snprintf(command, sizeof command, "no_%s:%d", channel.c_str(), static_cast<int>(value));
  xmbs::XMBS_CTpdu relay = NewPdu(own_id_, kMsgDumbControl);
  relay.SetUInt(kKeyDeviceId, target_id);
  relay.SetUInt(kKeySubDevice, 0);
  relay.SetUInt(kKeyCommandKind, 0);
  relay.SetUInt(kKeyNumericMsgId,
                static_cast<uint32_t>(devices::RandomSeededByTimeMs(static_cast<int>(target_id))));
  relay.SetString(kKeyCommand, command);
  relay.SetString(kKeyTopic, "NULL");
  (void)PostMessage(relay);
}

uint32_t ManagerClient::HandleSwitchButtonScene(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const auto channel = static_cast<int32_t>(U32(msg, kKeyUpData));
  const uint32_t seed = U32(msg, kKeyNumericMsgId);
  const std::string address = Str(msg, kKeyAddr);
  Log(1, "Address = [%s],Channel = [%d]\n", address.c_str(), static_cast<int>(channel));
  devices::QMD17InfoNode* dev = host.FindDeviceByMac(address.c_str());
  if (dev == nullptr) {
    Log(1, "ERROR: HandleSwitchButtonScene no deviceInfo = [%s]\n", address.c_str());
    return 0;
  }
  if (dev->center_control_id == host.hub_dev_id) {
    DoRelation(dev, seed, channel);
    return 0;
  }
  const int32_t centre = dev->center_control_id;
  switch (LookUpCentre(centre)) {
    case CentreState::kOnline: {
      xmbs::XMBS_CTpdu key = NewPdu(kStationHubBus, kMsgHubKey);
      key.SetUInt(kKeyDeviceId, dev->dev_id);
      key.SetUInt(0x5A0053, static_cast<uint32_t>(centre));
      key.SetUInt(kKeyKeyValue, 1);
      key.SetUInt(kKeyKey, static_cast<uint32_t>(channel));
      key.SetUInt(0x5A0054, 2);
      (void)PostMessage(key);
      Log(1, "HandleSwitchButtonScene Transfer command to another Host[%d],[%d]\n", centre,
          static_cast<int>(dev->dev_id));
      return 0;
    }
    case CentreState::kAbsent:
      Log(0, "[UdpBus] not online %d\n", centre);
      break;
    case CentreState::kTimedOut:
      Log(0, "[UdpBus] device %d offline (timeout)\n", centre);
      break;
  }
  DoRelation(dev, seed, channel);
  return 0;
}

uint32_t ManagerClient::HandleTransSwitchKey(xmbs::XMBS_CTpdu& msg) {
  const uint32_t dev_id = U32(msg, kKeyDeviceId);
  const std::string text = Str(msg, kKeyCommand);
  Log(4, "HandleTransSwitchKey [%d][%s]\n", static_cast<int>(dev_id), text.c_str());
  devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(dev_id);
  if (dev == nullptr) {
    Log(4, "HandleTransSwitchKey but device is null [%d]\n", static_cast<int>(dev_id));
    return 0;
  }
  int key = 0, state = 0, kind = 0;
  if (std::sscanf(text.c_str(), "%d,%d,%d", &key, &state, &kind) != 3) {
    Log(4, "HandleTransSwitchKey bad key text [%s]\n", text.c_str());
    return 0;
  }
  if (kind == 1) {
    EventAction_Switch(dev, key, state);
  } else if (kind == 2) {
    DoRelation(dev, 1, key);
  } else {
    Log(4, "HandleTransSwitchKey kind %d not handled\n", kind);
  }
  return 0;
}

}  // namespace legacy::manager
