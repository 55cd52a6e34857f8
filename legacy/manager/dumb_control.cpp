// Legacy device control: short command texts ("no_1:1", "open", "temp:24") routed by the
// device's product and transport to its bus module, the IR module, the screen relays or
// the action-event model; the curtain, power-on and delete handlers.
#include <json/value.h>

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/pdu_fields.h"
#include "legacy/manager/remote_forward.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kStationPlc = 370;
constexpr uint32_t kMsgDumpControl = 0x002D0012;
constexpr uint32_t kMsgDeleteDevice = 0x402D00A8;
// Holds text or raw bytes depending on the message: the address text or chip id in some, the
// addr_bytes array in others. Receiver and sender have to agree on the form by product and
// command.
constexpr uint32_t kKeyAddr = 0x5A0019;
constexpr uint32_t kKeyChipText = 0x5A001B;
constexpr uint32_t kKeySubDevice = 0x5A0045;
constexpr uint32_t kKeyRelayBits = 0x5A0053;
constexpr uint32_t kKeyRelayMask = 0x5A0054;
constexpr uint32_t kKeyStatusText = 0x5A005A;
constexpr uint32_t kKeyTransit = 0x5A007A;
constexpr uint32_t kKeyMethod = 0x5A007B;
constexpr uint32_t kKeyNumericMsgId = 0x5A0085;
constexpr uint32_t kKeyScripting2 = 0x5A0091;

bool In(int32_t v, std::initializer_list<int32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
// Both ends belong to the range, so 3104 is inside 3100 to 3104.
bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Picks the message layout in DoQMD17DeviceAction. Products listed here get a text address with
// the channel state and mask; the others get raw address bytes with a status text. Adding a
// product here therefore changes what the bus module receives for it.
bool Qmd17FormA(int32_t p) {
  return In(p, {2002, 2010, 3001, 3011, 3012, 3025, 3044, 3047, 4006, 4007, 4008, 4010, 4011, 4012, 4030,
                4032, 4036, 4045, 4049}) ||
         InRange(p, 3100, 3104) || InRange(p, 4024, 4027) || InRange(p, 4039, 4043);
}

// The products DoPLCDeviceAction will post for. The set is close to Qmd17FormA but not equal: it
// adds 3043, 4001, 4028 and 4048 and leaves out 3011, so a change to one list should not be copied
// blindly to the other.
bool PlcProduct(int32_t p) {
  return In(p, {2002, 2010, 3001, 3012, 3025, 3043, 3044, 3047, 4001, 4006, 4007,
                4008, 4010, 4011, 4012, 4030, 4032, 4036, 4045, 4048, 4049}) ||
         InRange(p, 3100, 3104) || InRange(p, 4024, 4028) || InRange(p, 4039, 4043);
}

// The status text of the bus command: a sub-device's for product 3050, else "dev_status".
std::string StatusText(devices::QMD17InfoNode* device, uint32_t sub_id) {
  // A variable that is not set yields an empty text, so the bus message still carries the field.
  if (device->product_code == 3050) return devices::getDevvar_subDevice(device, sub_id).value_or("");
  return devices::getDevvar(device, "dev_status").value_or("");
}

// Record and address entry leave the tables at once; other threads may still hold
// them, so they are freed by the device-list reload after next like a reload's own.
void Retire(devices::SmartHostData& host, xmbs::XMBS_Node* node) {
  // A null node is ignored, so a caller need not test a failed lookup first. The append happens
  // under the list's own mutex, which callers therefore must not hold already.
  if (node == nullptr) return;
  std::lock_guard lock(host.retired_nodes_mutex);
  host.retiring_nodes.emplace_back(node);
}

// The starting dev_status that DoPLCDeviceAction stores for a 4036 that has none yet. It is JSON
// text and is stored and reported exactly as written.
constexpr const char* kDefault4036Status =
    "{\"backlight\":0,\"signal\":5,\"adjust\":255,\"support2\":\"1,1,1,0,0,0,0,0\",\"status\":0,"
    "\"support1\":\"1,1,1,1,0,0,0,0\"}";

}  // namespace

int64_t ManagerClient::NowMs() const { return devices::GetEpochMs(); }
uint32_t ManagerClient::NowSeconds() const { return static_cast<uint32_t>(std::time(nullptr)); }

// Picks the handler by product first and by transport second. An unknown device returns -1 as an
// unsigned value; everything else returns 0, including pairs that have no handler, so 0 does not
// prove that a command was posted.
uint32_t ManagerClient::HandleManagerDumbControl(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId), scene_id = U32(msg, kKeySceneId),
                 source = U32(msg, kKeySource);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  const std::string command = Str(msg, kKeyCommand);
  const auto product = static_cast<uint32_t>(dev->product_code),
             transit = static_cast<uint32_t>(dev->b_transit);
  Log(0, "[Compat][DumbControl] enter dev=%u product=%u transit=%u from_cloud=%u scene=%u payload=%s\n",
      dev_id, product, transit, source, scene_id, command.c_str());
  // Has to come before the local routes: when it returns true the command has been taken over, and
  // going on would act on it here as well.
  if (TryForwardRemoteControl(host, *this, log_, dev, dev_id, command.c_str(), source, scene_id)) return 0;

  const int32_t p = dev->product_code, t = dev->b_transit;
  auto ae_compat = [&] {
    Log(0, "[Compat][DumbControl] route to AE compatibility dev=%u product=%u transit=%u\n", dev_id, product,
        transit);
    DoNewAEModel(msg, dev);
  };
  // A transport that a product's branch does not name ends without action: 4010 on transport 3
  // posts nothing and still returns 0. Supporting a new transport means adding it under each
  // product that can use it.
  if (p == 3007) {
    DoIRDeviceAction(dev, msg);
  } else if (In(p, {3035, 4001, 4007, 4008, 4010, 4011, 4012})) {
    if (t == 0)
      DoQMD17DeviceAction(dev, msg);
    else if (t == 4)
      DoModbusRelayAction(dev, msg);
    else if (In(t, {5, 7, 8, 60}))
      ae_compat();
    else if (t == 20 || t == 21)
      DoPLCDeviceAction(dev, msg, t);
    else if (t == 30)
      DoScreenRelayAction(dev, msg);
  } else if (p == 3043) {
    // Transport 4 goes to a different handler here than for the group above. DoModbusDeviceAction
    // reports the control result for a 3043 and then returns, because it goes on to post a command
    // for product 4014 alone.
    if (t == 0)
      DoQMD17DeviceAction(dev, msg);
    else if (t == 3)
      ae_compat();
    else if (t == 4)
      DoModbusDeviceAction(dev, msg);
    else if (t == 20 || t == 21)
      DoPLCDeviceAction(dev, msg, t);
  } else if (p == 4014) {
    // Transports other than 4, including 20 and 21, take the plain bus route for this product.
    if (t == 4)
      DoModbusDeviceAction(dev, msg);
    else
      DoQMD17DeviceAction(dev, msg);
  } else if (p == 4028) {
    // On transports 1, 2 and 4 the command is logged and dropped, while a value not named in this
    // branch, such as 0 or 3, falls through to the plain bus route.
    if (In(t, {1, 2, 4}))
      Log(1, "trace message");
    else if (t == 20 || t == 21)
      DoPLCDeviceAction(dev, msg, t);
    else
      DoQMD17DeviceAction(dev, msg);
  } else if (p == 4036) {
    if (t == 0)
      DoQMD17DeviceAction(dev, msg);
    else if (t == 3)
      ae_compat();
    else if (t == 20 || t == 21)
      DoPLCDeviceAction(dev, msg, t);
  } else if (p == 4048) {
    if (t == 20 || t == 21)
      DoPLCDeviceAction(dev, msg, t);
    else
      DoQMD17DeviceAction(dev, msg);
  } else if (In(p, {6020, 6024, 6025, 6026, 6027, 6030})) {
    // these products take no legacy command
  } else {
    // Products not named above take the plain bus route whatever their transport is, so 3050 on
    // transport 20 lands here and not at the PLC module.
    Log(0, "[Compat][DumbControl] route to legacy device handler dev=%u product=%u transit=%u\n", dev_id,
        product, transit);
    DoQMD17DeviceAction(dev, msg);
  }
  return 0;
}

// Turns the command into one message for the bus module, in the layout Qmd17FormA selects. The
// command text is passed on unparsed and the device record is not changed, so the new state has to
// come from somewhere else than this call.
void ManagerClient::DoQMD17DeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  if (device == nullptr) return;
  const uint32_t sub_id = U32(msg, kKeySubDevice);
  const std::string command = Str(msg, kKeyCommand), topic = Str(msg, kKeyTopic),
                    msg_id = Str(msg, kKeyReason);
  const int dev_id = static_cast<int>(device->dev_id);
  Log(1, "DoQMD17DeviceAction = [%d]-[%s]-[%s]-[%s]\n", dev_id, msg_id.c_str(), command.c_str(),
      topic.c_str());
  uint32_t numeric = U32(msg, kKeyNumericMsgId);
  // A zero numeric id is replaced by one parsed from the text id. The result is used in the log
  // line below; the bus message carries the topic instead.
  if (numeric == 0) numeric = devices::ParseDigitsAsHexId(msg_id.c_str());
  Log(1, "strMsgID =[%s], nMsgID = [%d]\n", msg_id.c_str(), static_cast<int>(numeric));
  xmbs::XMBS_CTpdu bus = NewPdu(kStationQmd17, kMsgDumpControl);
  bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(device->product_code));
  if (Qmd17FormA(device->product_code)) {
    bus.SetString(kKeyCommand, command.c_str());
    bus.SetString(kKeyAddr, device->dev_addr.c_str());
    bus.SetUInt(kKeyDeviceId, device->dev_id);
    // These are the channel values as recorded before this command; the command itself has not
    // been applied to them.
    bus.SetUInt(kKeyRelayBits, device->channel_state);
    bus.SetUInt(kKeyRelayMask, device->channel_mask);
    Log(1, "trace message\n");
    bus.SetString(kKeyTopic, topic.c_str());
  } else {
    // The whole addr_bytes array is sent with its declared size, not the text in dev_addr that the
    // other layout uses.
    bus.SetBytes(kKeyAddr, device->addr_bytes, sizeof device->addr_bytes);
    bus.SetString(kKeyCommand, command.c_str());
    bus.SetUInt(kKeyDeviceId, device->dev_id);
    if (device->product_code == 3050) Log(1, "trace message");
    bus.SetString(kKeyStatusText, StatusText(device, sub_id).c_str());
    bus.SetString(kKeyTopic, topic.c_str());
  }
  (void)PostMessage(bus);
  Log(1, "Post DoQMD17DeviceAction addr = [%s],command = [%s],devid = [%d]\n", device->dev_addr.c_str(),
      command.c_str(), dev_id);
}

// The PLC counterpart of DoQMD17DeviceAction. It addresses the device by chip_id and sends the
// transport along, so the receiver can tell 20 from 21. A product outside PlcProduct is logged and
// nothing is posted for it.
void ManagerClient::DoPLCDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg,
                                      int32_t b_transit) {
  if (device == nullptr) return;
  const std::string command = Str(msg, kKeyCommand), topic = Str(msg, kKeyTopic),
                    msg_id = Str(msg, kKeyReason);
  const int dev_id = static_cast<int>(device->dev_id);
  Log(1, "DoPLCDeviceAction = [%d]-[%s]-[%s]-[%s],nSceneID=%d\n", dev_id, msg_id.c_str(), command.c_str(),
      topic.c_str(), static_cast<int>(U32(msg, kKeySceneId)));
  uint32_t numeric = U32(msg, kKeyNumericMsgId);
  if (numeric == 0) numeric = devices::ParseDigitsAsHexId(msg_id.c_str());
  Log(1, "strMsgID =[%s], nMsgID = [%d]\n", msg_id.c_str(), static_cast<int>(numeric));
  if (PlcProduct(device->product_code)) {
    xmbs::XMBS_CTpdu bus = NewPdu(kStationPlc, kMsgDumpControl);
    bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(device->product_code));
    bus.SetString(kKeyAddr, device->chip_id.c_str());
    bus.SetString(kKeyCommand, command.c_str());
    bus.SetUInt(kKeyDeviceId, device->dev_id);
    bus.SetUInt(kKeyTransit, static_cast<uint32_t>(b_transit));
    bus.SetUInt(kKeyRelayBits, device->channel_state);
    bus.SetUInt(kKeyRelayMask, device->channel_mask);
    bus.SetString(kKeyTopic, topic.c_str());
    (void)PostMessage(bus);
  } else {
    Log(1, "trace message\n");
  }
  // Runs after the post and only while dev_status is not set, so a status already stored is not
  // replaced by the default. The last argument also sends the new value over HTTP, which happens
  // once as long as the variable stays set.
  if (device->product_code == 4036 && !devices::getDevvar(device, "dev_status"))
    SetDevvarAndReport(device, "dev_status", kDefault4036Status, true);
  Log(1, "Post DoPLCDeviceAction addr = [%s],command = [%s],devid = [%d]\n", device->dev_addr.c_str(),
      command.c_str(), dev_id);
}

void ManagerClient::DoModbusDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  if (device == nullptr) return;
  const std::string command = Str(msg, kKeyCommand), topic = Str(msg, kKeyTopic);
  // The result is reported before the product and the command are looked at, so the sender gets an
  // answer on its topic even when the command turns out to be unknown.
  devices::ReportControlResult(topic.c_str());
  if (device->product_code != 4014) return;
  // Minus one marks a command that was not recognised. The comparison is exact: "no_1:1" gives 1,
  // "no_1:0" gives 0, and "open" stays at -1 and is logged.
  int32_t on = -1;
  if (command == "no_1:1") on = 1;
  if (command == "no_1:0") on = 0;
  if (on < 0) {
    Log(0, "DoModbusDeviceAction 4014 unknow command= [%s]\n", command.c_str());
    return;
  }
  xmbs::XMBS_CTpdu run = NewPdu(kStationModbus, kMsgModbusRun);
  run.SetUInt(kKeyDeviceId, device->dev_id);
  run.SetUInt(kKeyPacketId, static_cast<uint32_t>(on));
  (void)PostMessage(run);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  // Without a section for the device the stored status is left alone, but the command has already
  // gone out and the two reports below still follow.
  const char* section = host.devvar.IdToSection(static_cast<int32_t>(device->dev_id));
  if (section != nullptr) {
    // The stored status is taken from the command at once; no reply from the bus module is
    // awaited. It is written before the switch state is reported.
    host.devvar.SetInt(section, "dev_status.status", on);
    host.devvar.SetInt(section, "dev_status.status_1", 0);
  }
  devices::ReportControlResult(topic.c_str());
  devices::ReportSwitchState(static_cast<int32_t>(device->dev_id), device->product_code, log_, nullptr);
}

// Passes the command text on unparsed, together with the device's sub-address and scripting value,
// and names the method the receiver should run. Unlike DoModbusDeviceAction it neither reports a
// result nor touches the stored status.
void ManagerClient::DoModbusRelayAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  if (device == nullptr) return;
  const std::string command = Str(msg, kKeyCommand), topic = Str(msg, kKeyTopic);
  xmbs::XMBS_CTpdu bus = NewPdu(kStationModbus, kMsgDumpControl);
  bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(device->product_code));
  bus.SetUInt(kKeyScripting2, static_cast<uint32_t>(device->b_scripting));
  bus.SetString(kKeyCommand, command.c_str());
  bus.SetUInt(kKeyDeviceId, device->dev_id);
  bus.SetUInt(kKeySubAddr, static_cast<uint32_t>(device->sub_addr));
  bus.SetString(kKeyTopic, topic.c_str());
  bus.SetString(kKeyMethod, "SwitchRelayControl");
  (void)PostMessage(bus);
  Log(1, "DoModbusRelayAction = [%d]-[%d]-[%s]\n", static_cast<int>(device->dev_id), device->sub_addr,
      command.c_str());
}

// Stores the variable locally first and then, if report is set, posts the same name and value as
// JSON together with the home's identity. With report false the change stays on this host. The
// post is not checked, so a failed one leaves the local value in place.
void ManagerClient::SetDevvarAndReport(devices::QMD17InfoNode* device, const char* name, const char* value,
                                       bool report) {
  if (device == nullptr) return;
  devices::setDevvar(device, name, value);
  if (!report) return;
  const devices::SmartHostData& host = devices::SmartHostData::Instance();
  Json::Value env(Json::objectValue);
  env["sid"] = host.sid;
  env["mobile"] = host.mobile;
  env["home_id"] = host.home_id;
  env["dev_id"] = static_cast<Json::Int>(device->dev_id);
  env["key"] = name;
  env["value"] = value;
  env["callback"] = "";
  env["sync"] = 0;
  env["time"] = static_cast<Json::UInt>(NowSeconds());
  const std::string text = xmbs::JsonToCompactText(env);
  Log(3, "Set devvar -->[%s]\n", text.c_str());
  PostDirectHttp(*this, "/brivex/devvar/set", text);
}

void ManagerClient::PostDeleteDeviceToPLC(const char* text) {
  xmbs::XMBS_CTpdu del = NewPdu(kStationPlc, kMsgDeleteDevice);
  // A null text is sent as an empty one, so SetString is not handed a null pointer.
  del.SetString(kKeyChipText, text != nullptr ? text : "");
  (void)PostMessage(del);
}

// Serves the products that have their own route first, then refuses devices of another hub, and
// sends the rest to the bus module. It returns -1 for an unknown device or one of another hub, and
// 0 once the command was handed on.
uint32_t ManagerClient::HandleDumpCmdOpen(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t sub_id = U32(msg, kKeySubDevice), dev_id = U32(msg, kKeyDeviceId);
  std::string command = Str(msg, kKeyCommand);
  const std::string topic = Str(msg, kKeyTopic);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  const int32_t p = dev->product_code, t = dev->b_transit;
  const bool plc = t == 20 || t == 21;
  // The comma runs the void action and then yields 0 as the return value. These three routes come
  // before the hub check below, so they apply whichever hub controls the device.
  if (p == 3043 && t == 3) return DoRS485DeviceAction(dev, msg), 0;
  if ((p == 3043 || p == 4001 || p == 4048 || p == 4036) && plc) return DoPLCDeviceAction(dev, msg, t), 0;
  if (p == 4036 && t == 3) return DoNewAEModel(msg, dev), 0;

  // A device controlled by another hub is refused with -1 and nothing is posted; the transfer
  // named in the log is left to the caller.
  if (dev->center_control_id != host.hub_dev_id) {
    Log(4, "Need Transfer to Host\n");
    return static_cast<uint32_t>(-1);
  }
  const std::string status = StatusText(dev, sub_id);
  xmbs::XMBS_CTpdu bus = NewPdu(kStationQmd17, kMsgDumpControl);
  bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(p));
  bus.SetString(kKeyAddr, dev->dev_addr.c_str());
  bus.SetUInt(kKeyDeviceId, dev->dev_id);
  if (In(p, {3005, 3048, 4036})) {
    // A repeated command 3 s or more after the last one stops the curtain.
    const auto now = static_cast<uint32_t>(NowMs());
    const auto since = static_cast<uint32_t>(now - static_cast<uint32_t>(dev->last_curtain_ms));
    Log(1, "trace message\n");
    Log(1, "trace message\n");
    // "open" at 0 s and again at 5 s sends "stop" the second time. Because "stop" is then what is
    // remembered, a third "open" at 9 s differs from it and goes out as "open". A repeat after 1 s
    // is sent unchanged.
    if (command == dev->last_command_text.c_str() && since >= 3000) {
      command = "stop";
      dev->last_command_text = "stop";
    } else {
      dev->last_command_text = command.c_str();
    }
    // Updated on each command, including quick repeats, so the 3 seconds count from the latest
    // command and not from the first of a series.
    dev->last_curtain_ms = static_cast<int32_t>(now);
  }
  bus.SetString(kKeyCommand, command.c_str());
  bus.SetString(kKeyStatusText, status.c_str());
  bus.SetString(kKeyTopic, topic.c_str());
  (void)PostMessage(bus);
  Log(1,
      "Post CmdXMBS_ISmartHost_Qmd17DumpControl2222 addr = [%s],command = [%s],devid = [%d],"
      "strDeviceStatusVar=[%s]\n",
      dev->dev_addr.c_str(), command.c_str(), static_cast<int>(dev->dev_id), status.c_str());
  return 0;
}

// Sends a curtain command straight on: to the PLC module for transports 20 and 21, otherwise to
// the bus module with the raw address bytes. The rule that turns a repeat into "stop", and the hub
// check, belong to HandleDumpCmdOpen and do not apply here.
uint32_t ManagerClient::Handle_ManagerSetCurtain(xmbs::XMBS_CTpdu& msg) {
  devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(U32(msg, kKeyDeviceId));
  if (dev == nullptr) {
    Log(4, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  if (dev->b_transit == 20 || dev->b_transit == 21) return DoPLCDeviceAction(dev, msg, dev->b_transit), 0;
  const std::string command = Str(msg, kKeyCommand), topic = Str(msg, kKeyTopic);
  xmbs::XMBS_CTpdu bus = NewPdu(kStationQmd17, kMsgDumpControl);
  bus.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
  bus.SetBytes(kKeyAddr, dev->addr_bytes, sizeof dev->addr_bytes);
  bus.SetString(kKeyCommand, command.c_str());
  bus.SetUInt(kKeyDeviceId, dev->dev_id);
  bus.SetString(kKeyTopic, topic.c_str());
  (void)PostMessage(bus);
  Log(1,
      "Post CmdXMBS_ISmartHost_Qmd17DumpControl Set Curtain  addr = [%s],command = [%s],devid = "
      "[%d],topic=[%s]\n",
      dev->dev_addr.c_str(), command.c_str(), static_cast<int>(dev->dev_id), topic.c_str());
  return 0;
}

uint32_t ManagerClient::Handle_CurtainAdjust(xmbs::XMBS_CTpdu& msg) {
  devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(U32(msg, kKeyDeviceId));
  if (dev == nullptr) {
    Log(4, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  if (dev->b_transit == 20 || dev->b_transit == 21) return DoPLCDeviceAction(dev, msg, dev->b_transit), 0;
  // Transports other than 20 and 21 have no adjust command, so this is logged and still answered
  // with 0.
  Log(4, "Unknow how to do Handle_CurtainAdjust by qmd17 [%d]\n", static_cast<int>(dev->dev_id));
  return 0;
}

uint32_t ManagerClient::HandleDumpPowerOn(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string address = Str(msg, kKeyAddr);
  // The report names the device by its address, not its id, so the lookup goes through the MAC
  // table.
  devices::QMD17InfoNode* dev = host.FindDeviceByMac(address.c_str());
  if (dev == nullptr) {
    Log(1, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  Log(4, "Receive PowerON info: [%d],productcode=[%d],centerid=[%d]\n", static_cast<int>(dev->dev_id),
      dev->product_code, dev->center_control_id);
  // Count and time are recorded whichever hub controls the device. Only the events depend on the
  // owner, so that two hubs hearing the same report do not both start them.
  ++dev->power_on_count;
  dev->power_on_time = NowSeconds();
  if (dev->center_control_id == host.hub_dev_id) {
    EventAction_PowerOn(dev);
  } else {
    Log(1, "HandleDumpPowerOn Transfer command to another Host[%d],[%d]\n", dev->center_control_id,
        static_cast<int>(dev->dev_id));
  }
  return 0;
}

uint32_t ManagerClient::HandleDeleteDevice(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  // Deleting an unknown device counts as done, so a repeated delete also returns 0.
  if (dev == nullptr) return 0;
  if (dev->b_transit == 20 || dev->b_transit == 21) {
    Log(0, "HandleDeleteDevice: delete PLCDevice [%d]-[%s]. \n", static_cast<int>(dev_id),
        dev->chip_id.c_str());
    PostDeleteDeviceToPLC(dev->chip_id.c_str());
  } else {
    Log(0, "HandleDeleteDevice,delete other device [%d]. \n", static_cast<int>(dev_id));
  }
  // Both keys are worked out from the record's own texts, so those must still be the ones under
  // which the address entry was filed.
  const uint32_t k = devices::HashAddr7(dev->chip_id.c_str());
  const uint32_t m = devices::MacTextToKey(dev->dev_addr.c_str());
  if (auto* entry = devices::FindNode<devices::Device_ByChipID>(host.plc_address_table, k)) {
    (void)host.plc_address_table.RemoveKey(k);
    (void)host.mac_address_table.RemoveKey(m);  // the same entry under the device's MAC
    // The two address tables pointed at this one entry, so it is retired once; doing it for each
    // table would free it twice.
    Retire(host, entry);
  }
  (void)host.device_table.RemoveKey(dev_id);
  // Retired after its removal from the table, so no new lookup can find a record that is already
  // waiting to be freed.
  Retire(host, dev);
  return 0;
}

}  // namespace legacy::manager
