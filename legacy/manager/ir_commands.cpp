// Remote-control requests for the IR/433 transmitter bus: a learned code sent, a just
// captured code tested, a learned code in the library frame format, and a climate
// command of an IR appliance turned into a learned key name. Cloud commands may arrive
// twice; a message id seen within a few seconds is handled once.
#include <cstdio>
#include <string>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/device_frames.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/pdu_fields.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kMsgIrTest = 0x402D0043;
constexpr uint32_t kMsgIrSend = 0x402D0044;
constexpr uint32_t kKeyAddr = 0x5A0019;
constexpr uint32_t kKeyMode = 0x5A0053;
constexpr uint32_t kKeySubId = 0x5A0060;
constexpr uint32_t kKeyFrequency = 0x5A0061;
constexpr uint32_t kKeyTimed = 0x5A0062;
constexpr uint32_t kKeyKeyName = 0x5A0063;
constexpr uint32_t kKeyFromAction = 0x5A0079;
constexpr uint32_t kKeyNumericMsgId = 0x5A0085;
constexpr uint32_t kKeyAction = 0x5A0086;
constexpr uint32_t kKeyTemperature = 0x5A0088;
constexpr uint32_t kKeyClimateMode = 0x5A0089;
constexpr uint32_t kKeyFan = 0x5A008A;
constexpr uint32_t kKeyCommandKind = 0x5A008B;
constexpr int32_t kMushroomProduct = 64009;
// A remembered command blocks its message id this long (seconds), as long as the
// table's prune keeps it at the most.
constexpr uint32_t kDuplicateWindow = 5;

void SetPayload(xmbs::XMBS_CTpdu* frame, const std::vector<uint8_t>& payload) {
  frame->SetBytes(kKeyCommand, payload.data(), static_cast<uint32_t>(payload.size()));
}

}  // namespace

bool ManagerClient::AcceptIrCommand(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device,
                                    const char* handler, const std::string& host_id,
                                    const std::string& command) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t given = U32(msg, kKeyNumericMsgId);
  const uint32_t id = given != 0 ? given : devices::ParseDigitsAsHexId(host_id.c_str());
  Log(1, "IRTest strMsgID =[%s], nMsgID = [%d]", host_id.c_str(), static_cast<int>(id));
  if (device->center_control_id != host.hub_dev_id) {
    Log(4, "%s Need Transfer to another Host[%d]", handler, device->center_control_id);
    return false;
  }
  // Without an id and a host id there is nothing to tell a repeat by: never drop it.
  if (given == 0 && host_id.empty()) return true;
  const uint32_t now = NowSeconds();
  if (auto* seen = devices::FindNode<devices::MQTTAndTransNode>(host.recent_commands, id)) {
    // A derived id is only a digest of the host id: another host id is another command.
    const bool same = given != 0 || seen->message_host_id == host_id.c_str();
    if (same && now - seen->time <= kDuplicateWindow) {
      if (std::string(handler) == "HandleIRSend") {
        Log(4, "HandleIRSend Already deal this deviceID = [%d],messageHostID = [%s]",
            static_cast<int>(seen->dev_id), host_id.c_str());
      } else {
        Log(4, "HandleIRTest:Already deal this deviceID = [%d],messageHostID = [%s]",
            static_cast<int>(seen->dev_id), host_id.c_str());
      }
      return false;
    }
    (void)host.recent_commands.RemoveKey(id);  // expired, or another command under the same id
    delete seen;
  }
  auto* node = new devices::MQTTAndTransNode();
  node->message_host_id = host_id.c_str();
  node->dev_id = device->dev_id;
  node->message_id = id;
  node->command = command.c_str();
  node->time = now;
  host.recent_commands[id] = node;
  host.PruneMQTTAndTransNodes();
  return true;
}

uint32_t ManagerClient::HandleIRSend(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId), sub_id = U32(msg, kKeySubId), timed = U32(msg, kKeyTimed);
  const std::string key = Str(msg, kKeyKeyName), host_id = Str(msg, kKeyReason);
  const uint32_t from_action = U32(msg, kKeyFromAction);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message");
    const devices::SmartInfoNode* smart = host.FindSmartDevice(dev_id);
    if (smart == nullptr || smart->product_code != kMushroomProduct) Log(1, "trace message");
    return 0;
  }
  if (!AcceptIrCommand(msg, dev, "HandleIRSend", host_id, key)) return 0;
  if (from_action != 1) {
    Log(0, "APP Control AC");
    devices::setDevvar(dev, "dev_status", key.c_str());
  }
  const devices::IR433Node* code = host.FindIR433Node(dev, sub_id, key.c_str());
  if (code == nullptr) {
    Log(1, "ERROR:HandleIRSend No IR433 Data[%d],[%d]", static_cast<int>(dev_id), static_cast<int>(sub_id));
    return 0;
  }
  Log(0, "trace message");
  const std::vector<uint8_t> payload =
      BuildIrPayload(code->frequency, DecodeBase64Prefix(code->value.c_str()));
  devices::LogHexDump(log_, "IR RAW:", payload.data(), static_cast<int>(payload.size()), 255);
  xmbs::XMBS_CTpdu frame = NewPdu(kStationQmd17, kMsgIrSend);
  frame.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
  frame.SetBytes(kKeyAddr, dev->addr_bytes, sizeof dev->addr_bytes);
  SetPayload(&frame, payload);
  frame.SetUInt(kKeyMode, 0);
  frame.SetUInt(kKeyTimed, timed);
  (void)PostMessage(frame);
  Log(0, "Post HandleIRSend addr = [%s],command = [%s],devid = [%d]", dev->dev_addr.c_str(), key.c_str(),
      static_cast<int>(dev_id));
  return 0;
}

uint32_t ManagerClient::HandleIRTest(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string code = Str(msg, kKeyCommand), host_id = Str(msg, kKeyReason);
  const uint32_t frequency = U32(msg, kKeyFrequency), dev_id = U32(msg, kKeyDeviceId);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message");
    const devices::SmartInfoNode* smart = host.FindSmartDevice(dev_id);
    if (smart != nullptr && smart->product_code == kMushroomProduct) {
      DoMushroomIRTest(code, frequency);
    } else {
      Log(1, "trace message");
    }
    return 0;
  }
  if (!AcceptIrCommand(msg, dev, "HandleIRTest", host_id, code)) return 0;
  xmbs::XMBS_CTpdu frame = NewPdu(kStationQmd17, kMsgIrTest);
  frame.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
  frame.SetBytes(kKeyAddr, dev->addr_bytes, sizeof dev->addr_bytes);
  SetPayload(&frame, BuildIrPayload(frequency, DecodeBase64Prefix(code)));
  frame.SetUInt(kKeyMode, 2);
  (void)PostMessage(frame);
  Log(4, "Post HandleIRTest addr = [%s],command = [%s],devid = [%d]", dev->dev_addr.c_str(), code.c_str(),
      static_cast<int>(dev_id));
  return 0;
}

void ManagerClient::DoMushroomIRTest(const std::string& code, uint32_t frequency) {
  const uint8_t no_address[5] = {};
  xmbs::XMBS_CTpdu frame = NewPdu(kStationQmd17, kMsgIrTest);
  frame.SetUInt(kKeyProductCode, kMushroomProduct);
  frame.SetBytes(kKeyAddr, no_address, sizeof no_address);
  SetPayload(&frame, BuildIrPayload(frequency, DecodeBase64Prefix(code)));
  frame.SetUInt(kKeyMode, 1);
  (void)PostMessage(frame);
  Log(4, "Post DoMushroomIRTest!");
}

uint32_t ManagerClient::HandleIR433LearnSend(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const uint32_t dev_id = U32(msg, kKeyDeviceId), sub_id = U32(msg, kKeySubId);
  const std::string key = Str(msg, kKeyKeyName);
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(0, "trace message");
    return 0;
  }
  if (dev->center_control_id != host.hub_dev_id) {
    Log(0, "HandleIR433LearnDataSend  Need Transfer to another Host[%d]", dev->center_control_id);
    return 0;
  }
  const devices::IR433Node* code = host.FindIR433Node(dev, sub_id, key.c_str());
  if (code == nullptr) {
    Log(0, "ERROR:HandleIR433LearnDataSend No IR433 Data[%d],[%d]", static_cast<int>(dev_id),
        static_cast<int>(sub_id));
    return 0;
  }
  if (const char* kind = IrLibraryTypeError(code->type)) Log(0, kind);
  const std::vector<uint8_t> library =
      BuildIrLibraryFrame(code->type, code->send_number, DecodeBase64Prefix(code->value.c_str()));
  xmbs::XMBS_CTpdu frame = NewPdu(kStationQmd17, kMsgIrTest);
  frame.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
  frame.SetBytes(kKeyAddr, dev->addr_bytes, sizeof dev->addr_bytes);
  SetPayload(&frame, library);
  frame.SetUInt(kKeyMode, 1);
  (void)PostMessage(frame);
  Log(0, "Post HandleIR433LearnDataSend addr = [%s],devid = [%d]", dev->dev_addr.c_str(),
      static_cast<int>(dev_id));
  return 0;
}

void ManagerClient::DoIRDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg) {
  (void)device;
  const uint32_t product = U32(msg, kKeyProductCode);
  Log(4, "DoIRDeviceAction nProductID = [%d]", static_cast<int>(product));
  if (product != 5005) return;
  const uint32_t dev_id = U32(msg, kKeyDeviceId), sub_id = U32(msg, kKeySubId), action = U32(msg, kKeyAction);
  Log(4, "trace message");
  char uuid[37];
  devices::GenerateUuidV4(uuid);
  std::string key;
  if (action == 0) {
    key = "power_off";
  } else if (action == 1) {
    key = "power_on";
  } else {
    int32_t temperature = 0, mode = 0, fan = 0;
    const uint32_t kind = U32(msg, kKeyCommandKind);
    if (kind == 5 || kind == 7 || kind == 10) {
      temperature = static_cast<int32_t>(U32(msg, kKeyTemperature));
      mode = static_cast<int32_t>(U32(msg, kKeyClimateMode));
      fan = static_cast<int32_t>(U32(msg, kKeyFan));
    } else {
      const std::string text = Str(msg, kKeyCommand);
      std::string field;
      int32_t* outs[] = {&temperature, &mode, &fan};
      for (int i = 0; i < 3; ++i) {
        field.clear();
        if (devices::GetDelimitedField(text.c_str(), i, ",", &field) >= 0)
          *outs[i] = devices::DecimalPrefix(field.c_str());
      }
    }
    Log(4, "trace message");
    key = IrClimateKeyName(mode, temperature, fan);
  }
  xmbs::XMBS_CTpdu send = NewPdu(own_id_, kMsgIrSend);
  send.SetUInt(kKeyDeviceId, dev_id);
  send.SetUInt(kKeySubId, sub_id);
  send.SetString(kKeyReason, uuid);
  send.SetUInt(kKeyTimed, 0);
  send.SetString(kKeyKeyName, key.c_str());
  send.SetUInt(kKeyFromAction, 1);
  (void)PostMessage(send);
  Log(4, "DoIRDeviceAction Post [%s]-[%d]-[%d]", key.c_str(), static_cast<int>(dev_id),
      static_cast<int>(sub_id));
}

}  // namespace legacy::manager
