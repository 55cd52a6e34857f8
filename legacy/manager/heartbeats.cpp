// Heartbeat frames of QMD17 bus devices: each one counts, and the handler of the
// device's product turns its payload into the "dev_status" state object, stores and
// reports it; key panels and super panels also raise switch events and relations.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/manager/device_frames.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/state_reports.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kMsgHubKey = 0x402D00B3;
constexpr uint32_t kKeyAddr = 0x5A0019;
constexpr uint32_t kKeyFrame = 0x5A0029;
// Values for the home_id_form argument of StoreAndReportState: kHomeNumber sends the home id as a
// number, and any other value sends it as text.
constexpr int kHomeText = 0, kHomeNumber = 1;
// Keys a state object may read: the payload area holds at most this many after P0.
constexpr int32_t kMaxY7Relays = static_cast<int32_t>(HeartFrame::kMaxPayload) - 1;
// Super panel key i is read from P(4 + i), so subtracting 4 keeps the last index at kArea - 1.
constexpr int32_t kMaxSuperPanelKeys = static_cast<int32_t>(HeartFrame::kArea) - 4;

bool In(int32_t v, std::initializer_list<int32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

// Finds the device by its id, or by its address text when the id is 0 or absent, and passes the
// frame on. It returns 0 on every path, so a caller cannot tell an unknown device from a handled
// heartbeat.
uint32_t ManagerClient::HandleQmd17003C(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint8_t* frame = nullptr;
  uint32_t length = 0;
  // A message without a frame continues with a null pointer and length 0, because
  // DispatchDeviceHeart counts the heartbeat before it looks at the frame.
  if (msg.GetBytes(kKeyFrame, &frame, &length) != 0) frame = nullptr, length = 0;
  uint32_t dev_id = 0;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  Log(1, "HandleQmd17003C-deviceID = [%d]\n", static_cast<int>(dev_id));
  devices::QMD17InfoNode* dev = nullptr;
  if (dev_id != 0) {
    dev = host.FindDevice(dev_id);
  } else {
    xmbs::XMBS_CTstring addr;
    (void)msg.GetString(kKeyAddr, &addr);
    Log(1, "HandleQmd17003C strAddr = %s", addr.c_str());
    dev = host.FindDeviceByMac(addr.c_str());
  }
  if (dev == nullptr) {
    Log(1, "HandleQmd17003C no device\n");
    return 0;
  }
  DispatchDeviceHeart(frame, length, dev);
  return 0;
}

void ManagerClient::DispatchDeviceHeart(const uint8_t* frame, size_t length, devices::QMD17InfoNode* device) {
  if (device == nullptr) return;
  // Counter and time are updated before any check on product or frame, so a heartbeat that is
  // later ignored or dropped still counts as a sign of life.
  ++device->power_on_count;
  device->power_on_time = NowSeconds();
  const int32_t p = device->product_code;
  if (In(p,
         {3053, 4003, 4005, 4009, 4013, 4014, 4019, 4024, 4026, 4027, 4044, 4047, 4048, 7001, 7002, 7003})) {
    Log(1, "DispatchDeviceHeart product %d: no state in its heartbeat\n", static_cast<int>(p));
    return;
  }
  // A new product code has to be added here as well as to the chain below. Codes listed here
  // without a branch of their own go to HandlePianoPannelHeart, and codes in neither list end
  // without a log line.
  const bool handled = In(p, {3043, 3044, 3047, 3048, 4036, 3050, 3101, 3102, 3103, 3104, 4001, 4007, 4008,
                              4010, 4011, 4012, 4049, 4004, 4043});
  if (!handled) return;
  const HeartFrame f(frame, length);
  // The handlers read the payload without checking its length again, so this test has to come
  // before all of them.
  if (!f.Valid()) {
    Log(1, "DispatchDeviceHeart device %d: short frame (%u bytes, %s); dropped\n",
        static_cast<int>(device->dev_id), static_cast<unsigned>(length), f.Fault());
    return;
  }
  if (p == 3043) {
    HandleThermostatHeart(f, device);
  } else if (p == 3044 || p == 3047) {
    HandleSuperPannelHeart(f, device);
  } else if (p == 3048 || p == 4036) {
    HandleSwitchHeart(f, device);
  } else if (p == 3050) {
    HandleVrvHeart(f, device);
  } else if (p == 4004) {
    HandleRgbDimmerHeart(f, device);
  } else if (p == 4043) {
    HandleY7LightHeart(f, device);
  } else {
    HandlePianoPannelHeart(f, device);
  }
}

// Stores the compact JSON text as "dev_status" and then reports that same text, so the stored and
// the sent state cannot differ. The report carries a time but no product code.
void ManagerClient::StoreAndReportState(devices::QMD17InfoNode* device, const std::string& dev_id,
                                        const Json::Value& state, int home_id_form) {
  const std::string text = xmbs::JsonToCompactText(state);
  devices::setDevvar(device, "dev_status", text.c_str());
  PostDevvarReport(*this, {.dev_id = dev_id,
                           .key = "dev_status",
                           .value = text,
                           .home_id = home_id_form == kHomeNumber ? HomeIdForm::kNumber : HomeIdForm::kText,
                           .product_code_form = ProductCodeForm::kAbsent,
                           .product_code = 0,
                           .with_time = true});
}

void ManagerClient::HandleSwitchHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  StoreAndReportState(device, std::to_string(static_cast<int32_t>(device->dev_id)), SwitchHeartState(f),
                      kHomeText);
}

void ManagerClient::HandleThermostatHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  StoreAndReportState(device, std::to_string(static_cast<int32_t>(device->dev_id)), ThermostatHeartState(f),
                      kHomeNumber);
}

void ManagerClient::HandleRgbDimmerHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  // An unmarked frame, or one whose length is at most 1, carries no state to build. Returning here
  // leaves the stored dev_status as it was and sends no report.
  if (!f.Marked() || f.Length() <= 1) {
    Log(1, "RGBLight 003c,no action\n");
    return;
  }
  StoreAndReportState(device, std::to_string(static_cast<int32_t>(device->dev_id)), RgbDimmerHeartState(f),
                      kHomeNumber);
  Log(1, "rgbDimmer heart\n");
}

void ManagerClient::HandleVrvHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  if (!f.Marked() || f.Length() <= 1) {
    Log(1, "VRV normal 003c,no action\n");
    return;
  }
  const devices::SmartHostData& host = devices::SmartHostData::Instance();
  // This text goes into the request body below without quoting, so it has to be a complete JSON
  // value on its own.
  const std::string list = VrvUnitListText(f);
  Log(1, "VRV List: [%s]\n", list.c_str());
  const std::string text = xmbs::JsonToCompactText(VrvHeartState(f));
  devices::setDevvar(device, "dev_status", text.c_str());
  Log(1, "VRV Device Var: %s.\n", text.c_str());
  // The identity texts come from the INI file: quoted, so they cannot break the body.
  const std::string body = "{\"home_id\":\"" + std::to_string(host.home_id_number) +
                           "\",\"mobile\":" + xmbs::JsonQuoted(host.mobile) +
                           ",\"sid\":" + xmbs::JsonQuoted(host.sid) +
                           ",\"dev_id\":" + std::to_string(static_cast<int32_t>(device->dev_id)) +
                           ",\"type\":103050,\"list\":" + list + "}";
  Log(1, "VRV report all info to cloud:%s.\n", body.c_str());
  PostDirectHttp(*this, "/brivex/subdev/syncList", body);
  // The report addresses one unit as "device:unit", with the unit counted from 1: device 12 with
  // P(1) = 0 is sent as "12:1".
  PostDevvarReport(*this, {.dev_id = std::to_string(static_cast<int32_t>(device->dev_id)) + ":" +
                                     std::to_string(f.P(1) + 1),
                           .key = "dev_status",
                           .value = text,
                           .home_id = HomeIdForm::kNumber,
                           .product_code_form = ProductCodeForm::kAbsent,
                           .product_code = 0,
                           .with_time = true});
}

void ManagerClient::HandleY7LightHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  const auto status = devices::getDevvar(device, "button_status");
  // The relay count comes from the stored button_status. Until that variable exists, the heartbeat
  // is neither stored nor reported.
  if (!status) return;
  Log(0, "HandleY7LightHeart button_status deviceVAR = [%s]-----\n", status->c_str());
  int32_t relays = 0;
  rapidjson::Document doc;
  if (!devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, status->c_str(), status->size())
           .IsError()) {
    if (const rapidjson::Value* v = devices::JsonMember(doc, "relay_number")) {
      if (v->IsInt()) relays = v->GetInt();
      if (v->IsString()) relays = devices::DecimalPrefix(v->GetString());
    }
  }
  Log(0, "HandleY7LightHeart relay_number = [%d]-----\n", static_cast<int>(relays));
  // The count comes from stored text, so it is limited before it controls the payload reads below.
  // Text that cannot be parsed leaves it at 0, and a negative number becomes 0.
  relays = std::clamp(relays, 0, kMaxY7Relays);
  Json::Value state(Json::objectValue);
  state["config"] = 1;
  state["signal"] = 5;
  for (int32_t n = 1; n <= relays; ++n)
    state["status_" + std::to_string(n)] = f.Byte(HeartFrame::kPayloadAt + static_cast<size_t>(n));
  // One extra entry follows the relays: with 3 relays, payload bytes 1 to 3 fill status_1 to
  // status_3 and status_4 is 1. It must be set before the next line, because with 0 relays it is
  // status_1 itself.
  state["status_" + std::to_string(relays + 1)] = 1;
  state["status"] = state["status_1"];
  const std::string text = xmbs::JsonToCompactText(state);
  const int dev_id = static_cast<int>(device->dev_id);
  const uint8_t p0 = f.Byte(HeartFrame::kPayloadAt);
  if (p0 != 0) {
    // A nonzero first payload byte reports a pressed key, offset by 16: 18 means key 2.
    const int32_t key = p0 - 16;
    Log(0, "MixSwitch key down HandleY7LightHeart [%d],key=[%d]-----\n", dev_id, static_cast<int>(key));
    devices::setDevvar(device, "dev_status", text.c_str());
    Log(0, "MixSwitch key down HandleY7LightHeart SetDevvar [%s]\n", text.c_str());
    // The new dev_status is already stored when the event and the relation run. The state -1 tells
    // EventAction_Switch to take the key's state from the device.
    EventAction_Switch(device, key, -1);
    DoRelation(device, f.Byte(12), key);
  } else {
    Log(0, "Normal heart beat HandleY7LightHeart [%d]-----\n", dev_id);
    devices::setDevvar(device, "dev_status", text.c_str());
    Log(0, "Normal heart beat HandleY7LightHeart SetDevvar [%s]\n", text.c_str());
  }
  PostDevvarReport(*this, {.dev_id = std::to_string(dev_id), .key = "dev_status", .value = text});
}

void ManagerClient::HandleSuperPannelHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string key_text = devices::getDevvar(device, "key_number").value_or("");
  // Without a stored key_number the panel is taken to have 6 keys. A stored "0" is respected and
  // gives none.
  int32_t keys = key_text.empty() ? 6 : devices::DecimalPrefix(key_text.c_str());
  keys = std::clamp(keys, 0, kMaxSuperPanelKeys);
  Json::Value state(Json::objectValue);
  state["config"] = 1;
  state["signal"] = f.Signal();
  uint8_t bits = 0;
  for (int32_t i = 0; i < keys; ++i) {
    const uint8_t s = f.P(4 + static_cast<size_t>(i));
    const std::string name = "status_" + std::to_string(i + 1);
    Log(4, "Superpannel=[%s],[%d]-----\n", name.c_str(), s);
    // The panel sends 1 for off and 2 for on, which become 0 and 1. Other values are kept as they
    // are, and set the channel bit if they are not 0. Bytes 2, 1, 0 thus give statuses 1, 0, 0
    // with just the first key's bit set.
    if (s == 1) {
      state[name] = 0;
      host.SetChannelBit(&bits, static_cast<uint32_t>(i), 0);
    } else if (s == 2) {
      state[name] = 1;
      host.SetChannelBit(&bits, static_cast<uint32_t>(i), 1);
    } else {
      state[name] = s;
      host.SetChannelBit(&bits, static_cast<uint32_t>(i), s != 0 ? 1 : 0);
      Log(0, "Superpannel not relay action [%s],[%d]-----\n", name.c_str(), s);
    }
  }
  // The channel bits must be in place before the key handling below, which reads the pressed key's
  // new state from them.
  device->channel_state = bits;
  state["status_" + std::to_string(keys + 1)] = 1;
  state["status"] = state["status_1"];
  StoreAndReportState(device, std::to_string(static_cast<int32_t>(device->dev_id)), state, kHomeText);
  if (f.P(0) != 1) {
    Log(4, "super pannel heart beat\n");
    return;
  }
  const int32_t kind = f.P(1), key = f.P(2);
  // Keys count from 1 and channel bits from 0, hence key - 1. Kind 2 switches a channel, so it
  // runs double control, if the device has any, and then switch events; kind 3 runs only
  // relations.
  if (kind == 2) {
    const int32_t w = host.TestChannelBit(static_cast<uint8_t>(device->channel_state & 0xFF),
                                          static_cast<uint32_t>(key - 1));
    if (!device->double_control.IsEmpty()) TriggerDoubleControl(device, key, w);
    EventAction_Switch(device, key, w);
  } else if (kind == 3) {
    DoRelation(device, f.Byte(12), key);
    Log(0, "super pannel scene key trigger\n");
  } else {
    Log(0, "super pannel other key trigger--%d--%d\n", static_cast<int>(kind), static_cast<int>(key));
  }
}

void ManagerClient::HandlePianoPannelHeart(const HeartFrame& f, devices::QMD17InfoNode* device) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Log(0, "HandlePianoPannelHeart .............\n");
  const auto dev_id = static_cast<int32_t>(device->dev_id);
  // Limits the channel count so that P(n) stays inside the payload, since byte 0 is the key byte
  // and the channels start at 1.
  const int channels = std::min(devices::GetProductChannelCount(device->product_code),
                                static_cast<int>(HeartFrame::kMaxPayload) - 1);
  bool changed = false;
  for (int n = 1; n <= channels; ++n) {
    const int32_t current = devices::GetDevStatusChannel(dev_id, n);
    const int32_t reported = f.P(static_cast<size_t>(n));
    Log(0, "HandlePianoPannelHeart  nValue=%d,rpt_byte=%d\n", static_cast<int>(current),
        static_cast<int>(reported));
    // A channel stored as 2 or reported as 0xFF is left alone. Other differences lead to a report,
    // but only 0 and 1 are stored: a reported 5 sets `changed` and leaves the stored value as it
    // was.
    if (current != reported && current != 2 && reported != 0xFF) {
      changed = true;
      if (reported == 0 || reported == 1) devices::SetDevStatusChannel(dev_id, n, reported);
    }
  }
  // One report after the loop covers all channels, so several changes in one frame do not send
  // several reports.
  if (changed) devices::ReportSwitchState(dev_id, device->product_code, log_, nullptr);
  if (f.P(0) == 0) return;
  // The low four bits of the key byte give the key, and that key's own payload byte gives its
  // value: 0x13 means key 3 with the value in P(3).
  const int32_t key = f.P(0) & 0x0F, value = f.P(static_cast<size_t>(key));
  if (device->center_control_id == host.hub_dev_id) {
    EventAction_Switch(device, key, value);
    return;
  }
  const int32_t centre = device->center_control_id;
  // The device belongs to another centre. If that one is online, it gets the key press and the
  // return keeps the event from also running here; if it is absent or timed out, the switch is
  // left and the event runs locally.
  switch (LookUpCentre(centre)) {
    case CentreState::kOnline: {
      xmbs::XMBS_CTpdu hub = NewPdu(kStationHubBus, kMsgHubKey);
      hub.SetUInt(kKeyDeviceId, device->dev_id);
      hub.SetUInt(0x5A0053, static_cast<uint32_t>(centre));
      hub.SetUInt(0x5A0040, static_cast<uint32_t>(value));
      hub.SetUInt(0x5A0044, static_cast<uint32_t>(key));
      hub.SetUInt(0x5A0054, 1);
      (void)PostMessage(hub);
      return;
    }
    case CentreState::kAbsent:
      Log(0, "[UdpBus] event not online %d\n", centre);
      break;
    case CentreState::kTimedOut:
      Log(0, "[UdpBus] event device %d offline (timeout)\n", centre);
      break;
  }
  EventAction_Switch(device, key, value);
}

}  // namespace legacy::manager
