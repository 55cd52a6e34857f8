// What the manager hears from devices behind the PLC link (occupancy sensors, switch
// panels, power cards), the PLC actions of a scene, a PLC device's relay configuration,
// and the per-key results of key-panel and super-panel commands.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <bit>
#include <cstdio>
#include <string>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/manager/automation_engine.h"
#include "legacy/manager/device_frames.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/pdu_fields.h"
#include "legacy/manager/state_reports.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr uint32_t kStationPlc = 370;
constexpr uint32_t kMsgPlcSceneAction = 0x402D00A5;
constexpr uint32_t kKeyRsl = 0x5A0088;
constexpr uint32_t kKeyPayload = 0x5A0089;
constexpr uint32_t kKeyBytes = 0x5A0029;
constexpr uint32_t kKeyConfig = 0x5A0053;
constexpr uint32_t kKeyPlcMac = 0x5A0054;

bool In(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t s : set)
    if (s == v) return true;
  return false;
}

// The payload's "id", "name" and "type" strings; false when it is no object or one is
// missing or not a string.
bool SwitchMembers(const rapidjson::Document& doc, std::string* id, std::string* name, std::string* type) {
  if (!doc.IsObject()) return false;
  const char* names[] = {"id", "name", "type"};
  std::string* outs[] = {id, name, type};
  for (int i = 0; i < 3; ++i) {
    const rapidjson::Value* v = devices::JsonMember(doc, names[i]);
    if (v == nullptr || !v->IsString()) return false;
    outs[i]->assign(v->GetString(), v->GetStringLength());
  }
  return true;
}

// The result bytes of a panel command; null when the message holds fewer than `need`.
const uint8_t* ResultBytes(const xmbs::XMBS_CTpdu& msg, uint32_t need, uint32_t* length) {
  const uint8_t* bytes = nullptr;
  *length = 0;
  if (msg.GetBytes(kKeyBytes, &bytes, length) != 0 || bytes == nullptr || *length < need) return nullptr;
  return bytes;
}

}  // namespace

uint32_t ManagerClient::HandlePLCDeviceUpAction(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string rsl = Str(msg, kKeyRsl), payload = Str(msg, kKeyPayload);
  Log(0, "HandlePLCDeviceUpAction RSL = %s,payload = %s\n", rsl.c_str(), payload.c_str());
  char pre[100] = {}, mac[100] = {};
  const int n = std::sscanf(rsl.c_str(), "%99[^@]@SE1.%99s", pre, mac);
  Log(0, "HandlePLCDeviceUpAction szPre = %s,szMac = %s,n=%d\n", pre, mac, n);
  if (n < 2) {
    Log(0, "HandlePLCDeviceUpAction: strSrcRSL error!\n");
    return 0;
  }
  const std::string addr = devices::FormatAddr7FromMac(mac);
  auto* entry = addr.empty() ? nullptr
                             : devices::FindNode<devices::Device_ByChipID>(host.plc_address_table,
                                                                           devices::HashAddr7(addr.c_str()));
  if (entry == nullptr) {
    Log(0, "HandlePLCDeviceUpAction Device_ByChipID is NULL!\n");
    return 0;
  }
  devices::QMD17InfoNode* dev = host.FindDevice(entry->dev_id);
  if (dev == nullptr) {
    Log(0, "HandlePLCDeviceUpAction: pQMD17InfoNode is NULL!\n");
    return 0;
  }
  const int32_t p = dev->product_code;
  if (p == 3031) {
    DoPLCManExistUp(pre, payload, dev);
  } else if (In(p, {3101, 3102, 3103, 3104, 4007, 4008, 4010, 4011, 4039, 4040, 4041, 4042, 4049})) {
    DoPLCSwitchPannelUp(pre, payload, dev);
  } else if (p == 4028) {
    DoPLCPowerCardUp(pre, payload, dev);
  }
  return 0;
}

void ManagerClient::DoPLCManExistUp(const std::string&, const std::string& payload,
                                    devices::QMD17InfoNode* device) {
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, payload.c_str(), payload.size())
          .IsError()) {
    Log(0, "DoPLCManExistUp Payload HasParseError\n");
    return;
  }
  if (device == nullptr) {
    Log(1, "[KORVRTBLE3031] missing device node\n");
    return;
  }
  const rapidjson::Value* type = devices::JsonMember(doc, "type");
  const rapidjson::Value* data = devices::JsonMember(doc, "data");
  if (type == nullptr || !type->IsString() || data == nullptr) {
    Log(1, "[KORVRTBLE3031] invalid payload missing type/data\n");
    return;
  }
  const std::string type_text(type->GetString(), type->GetStringLength());
  std::string data_text;
  if (data->IsString()) {
    data_text.assign(data->GetString(), data->GetStringLength());
  } else if (data->IsInt64()) {
    data_text = std::to_string(data->GetInt64());
  } else if (data->IsUint64()) {
    data_text = std::to_string(data->GetUint64());
  } else {
    Log(1, "[KORVRTBLE3031] unsupported data type type=%s\n", type_text.c_str());
    return;
  }
  if (type_text != "body_sensor") {
    Log(1, "[KORVRTBLE3031] unsupported type=%s\n", type_text.c_str());
    return;
  }
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  if (const char* section = host.devvar.IdToSection(static_cast<int32_t>(device->dev_id)))
    (void)host.devvar.SetText(section, "dev_status.occupancy",
                              devices::DecimalPrefix(data_text.c_str()) == 1 ? "true" : "false");
  const bool mapped =
      IngressMap(host, this, device, "rs485.3031.report", {{"data_type", "2"}, {"value_le", data_text}});
  Log(4, "[KORVRTBLE3031] mapped type=%s data=%s ret=%d dev=%d\n", type_text.c_str(), data_text.c_str(),
      mapped ? 1 : 0, static_cast<int>(device->dev_id));
}

void ManagerClient::DoPLCPowerCardUp(const std::string&, const std::string& payload,
                                     devices::QMD17InfoNode*) {
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, payload.c_str(), payload.size())
          .IsError()) {
    Log(0, "DoPLCPowerCardUp Payload HasParseError\n");
    return;
  }
  std::string id, name, type;
  if (!SwitchMembers(doc, &id, &name, &type)) return;
  Log(0, "DoPLCPowerCardUp id=%s,name=%s,type=%s\n", id.c_str(), name.c_str(), type.c_str());
}

void ManagerClient::DoPLCSwitchPannelUp(const std::string& prefix, const std::string& payload,
                                        devices::QMD17InfoNode* device) {
  int key = 0;
  if (std::sscanf(prefix.c_str(), "k%d", &key) != 1) key = 0;
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, payload.c_str(), payload.size())
          .IsError()) {
    Log(0, "DoPLCSwitchPannelUp Payload HasParseError\n");
    return;
  }
  std::string id, name, type;
  if (device == nullptr || !SwitchMembers(doc, &id, &name, &type)) return;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  if (host.devvar.GetInt("self", "VRNQType", -1) != 0) {
    if (type == "switch") {
      if (id == "_close") {
        EventAction_Switch(device, key, 0);
      } else if (id == "_open") {
        EventAction_Switch(device, key, 1);
      } else {
        Log(0, "DoPLCSwitchPannelUp: action error\n");
      }
    } else if (type == "scene") {
      DoRelation(device,
                 static_cast<uint32_t>(devices::RandomSeededByTime(key * static_cast<int>(device->dev_id))),
                 key);
    }
  }
  if (type != "switch") return;
  const int32_t value = id == "_open" ? 1 : 0;
  const std::string var = "dev_status.status_" + std::to_string(key);
  Log(0, "Set device status:[%s]-[%d]-[%d]\n", var.c_str(), value, static_cast<int>(device->dev_id));
  const char* section = host.devvar.IdToSection(static_cast<int32_t>(device->dev_id));
  if (section == nullptr) return;
  host.devvar.SetInt(section, var.c_str(), value);
  Log(0, "check %s=%d\n", var.c_str(), host.devvar.GetInt(section, var.c_str(), -1));
  devices::ReportSwitchState(static_cast<int32_t>(device->dev_id), device->product_code, log_, nullptr);
}

uint32_t ManagerClient::HandleCmdPLCSetDeviceScene(xmbs::XMBS_CTpdu& msg) {
  const int32_t scene_id = devices::DecimalPrefix(Str(msg, kKeyConfig).c_str());
  const auto* scene = devices::FindNode<devices::HostSceneNode>(
      devices::SmartHostData::Instance().scene_table, static_cast<uint32_t>(scene_id));
  if (scene == nullptr) {
    Log(0, "HandleCmdPLCSetDeviceScene: pHostSceneNode is null! \n");
    return 0;
  }
  using Actions = xmbs::XMBS_List<devices::HostSceneActionNode>;
  for (const devices::HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = Actions::Next(a)) {
    if (a->cmd_type != "general" && a->cmd_type != "protocol_version") continue;
    xmbs::XMBS_CTpdu plc = NewPdu(kStationPlc, kMsgPlcSceneAction);
    plc.SetUInt(kKeySceneId, static_cast<uint32_t>(scene_id));
    plc.SetUInt(kKeyDeviceId, a->dev_id);
    plc.SetString(0x5A0034, a->product_code.c_str());
    plc.SetString(kKeyPacketId, a->command.c_str());
    (void)PostMessage(plc);
    Log(0, "HandleCmdPLCSetDeviceScene: cmd_content1 = [%s],dev=%d,sceneid=%d,nSceneID=%d\n",
        a->command.c_str(), static_cast<int>(a->dev_id), a->scene_id, scene_id);
  }
  return 0;
}

uint32_t ManagerClient::HandleRespPLCGetDeviceConfig(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string mac = Str(msg, kKeyPlcMac);
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (msg.GetBytes(kKeyConfig, &bytes, &length) != 0) bytes = nullptr, length = 0;
  Log(0, "HandleRespPLCGetDeviceConfig : %s,%d\n", mac.c_str(), static_cast<int>(length));
  devices::QMD17InfoNode* dev = host.FindDeviceByPlcMac(mac.c_str());
  if (dev == nullptr) {
    Log(0, "HandleRespPLCGetDeviceConfig: no device [%s]!\n", mac.c_str());
    return 0;
  }
  if (bytes == nullptr || length < 3) {
    Log(0, "HandleRespPLCGetDeviceConfig: short frame (%u bytes, need 3); dropped\n", length);
    return 0;
  }
  const uint32_t mask = static_cast<uint32_t>(bytes[1]) * 256 + bytes[2];
  Log(0, "HandleRespPLCGetDeviceConfig: nType = [%02x]\n", mask);
  const auto relays = static_cast<uint32_t>(std::popcount(mask));
  if (length < 3 + relays) {
    Log(0, "HandleRespPLCGetDeviceConfig: short frame (%u bytes, need %u); dropped\n", length, 3 + relays);
    return 0;
  }
  Json::Value state(Json::objectValue);
  uint32_t n = 0;
  for (uint32_t bit = 0; bit < 16; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const uint8_t v = bytes[3 + n];
    ++n;
    if (v != 1 && v != 4) {
      Log(0, "HandleRespPLCGetDeviceConfig: relay %u config byte %u not known; dropped\n", n, v);
      return 0;
    }
    state["status_" + std::to_string(n)] = v == 1 ? 2 : 0;
  }
  state["config"] = 1;
  state["relay_number"] = relays;
  state["signal"] = 5;
  state["status"] = 2;
  const std::string body =
      BuildDevvarEnvelope(host, {.dev_id = std::to_string(static_cast<int32_t>(dev->dev_id)),
                                 .key = "dev_status",
                                 .value = xmbs::JsonToCompactText(state),
                                 .home_id = HomeIdForm::kText,
                                 .product_code_form = ProductCodeForm::kAbsent,
                                 .product_code = 0,
                                 .with_time = false});
  Log(0, "HandleRespPLCGetDeviceConfig: cmd_content1 = [%s]\n", body.c_str());
  PostDirectHttp(*this, kDevvarSetPath, body);
  return 0;
}

bool ManagerClient::ReportPanelKeyResults(const char* handler, xmbs::XMBS_CTpdu& msg,
                                          devices::QMD17InfoNode* device, int32_t keys, uint32_t high_byte,
                                          int32_t* changed_key, int32_t* changed_value) {
  uint32_t length = 0;
  const uint8_t* r = ResultBytes(msg, static_cast<uint32_t>(keys), &length);
  if (r == nullptr) {
    Log(0, "%s: short frame (%u bytes, need %d); dropped\n", handler, length, keys);
    return false;
  }
  Json::Value state(Json::objectValue);
  state["config"] = 1;
  state["signal"] = 5;
  *changed_key = -1;
  *changed_value = 0;
  for (int32_t i = 0; i < keys; ++i) {
    const uint32_t bit = 1u << i;
    int value;
    if (r[i] == 0xFF) {
      value = (device->channel_mask & bit) != 0 ? ((device->channel_state & bit) != 0 ? 1 : 0) : 2;
    } else if (r[i] == 2) {
      value = 0;
      device->channel_mask = high_byte | ((device->channel_mask | bit) & 0xFF);
    } else if (r[i] == 3) {
      value = 2;
      device->channel_mask = high_byte | ((device->channel_mask & ~bit) & 0xFF);
    } else {
      value = r[i];
      device->channel_state = r[i] != 0 ? device->channel_state | bit : device->channel_state & ~bit;
      *changed_key = i;
      *changed_value = r[i];
      PostRelayStatusNotice(device, i + 1, r[i]);
    }
    if (i == 4 || i == 5) value = 2;
    state["status_" + std::to_string(i + 1)] = value;
  }
  state["status_" + std::to_string(keys + 1)] = 1;
  state["status"] = state["status_1"];
  const std::string text = xmbs::JsonToCompactText(state);
  Log(0, "%s report to cloud button_data -->[%s]\n", handler, text.c_str());
  PostDevvarReport(*this, {.dev_id = std::to_string(static_cast<int32_t>(device->dev_id)),
                           .key = "dev_status",
                           .value = text,
                           .home_id = HomeIdForm::kText,
                           .product_code_form = ProductCodeForm::kNumber,
                           .product_code = device->product_code,
                           .with_time = true});
  return true;
}

void ManagerClient::HandlePianoContrlResp(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device,
                                          int32_t key_count) {
  if (device == nullptr || key_count <= 0 || key_count > 8) return;
  // The key bits sit below the product's channel count.
  const uint32_t channels =
      static_cast<uint32_t>(devices::GetProductChannelCount(device->product_code)) * 256;
  int32_t changed_key = -1, changed_value = 0;
  ReportPanelKeyResults("HandlePianoContrlResp", msg, device, key_count, channels, &changed_key,
                        &changed_value);
}

void ManagerClient::HandleSuperPannelControlResp(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device) {
  constexpr int32_t kKeys = 6;
  if (device == nullptr) return;
  int32_t changed_key = -1, changed_value = 0;
  if (!ReportPanelKeyResults("HandleSuperPannelControlResp", msg, device, kKeys,
                             device->channel_mask & 0xFF00, &changed_key, &changed_value))
    return;
  if (changed_key >= 0 && !device->double_control.IsEmpty())
    TriggerDoubleControl(device, changed_key + 1, changed_value);
}

void ManagerClient::TriggerDoubleControl(devices::QMD17InfoNode* device, int32_t key, int32_t w) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  bool found = false;
  const auto target = DoubleControlTarget(device->double_control.c_str(), device->dev_id, key, &found);
  if (!found) {
    Log(4, "super pannel key trigger no double control1111\n");
    return;
  }
  if (!target) {
    Log(4, "super pannel key trigger no double control\n");
    return;
  }
  int target_id = 0, target_key = 0;
  if (std::sscanf(target->c_str(), "%d:%d", &target_id, &target_key) != 2) return;
  devices::QMD17InfoNode* dst = host.FindDevice(static_cast<uint32_t>(target_id));
  if (dst == nullptr) return;
  auto bits = static_cast<uint8_t>(dst->channel_state & 0xFF);
  host.SetChannelBit(&bits, static_cast<uint32_t>(target_key - 1), w);
  dst->channel_state = (dst->channel_state & ~0xFFu) | bits;
  ReportDeviceState(*this, log_, *dst);
}

}  // namespace legacy::manager
