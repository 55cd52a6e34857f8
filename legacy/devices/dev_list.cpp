#include "legacy/devices/dev_list.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "legacy/devices/capability.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

using xmbs::JsonAssertFailure;

const rapidjson::Value& Required(const rapidjson::Value& record, const char* key) {
  auto m = record.FindMember(key);
  if (m == record.MemberEnd()) throw JsonAssertFailure(std::string("missing ") + key);
  return m->value;
}
std::string ReqStr(const rapidjson::Value& record, const char* key) {
  const rapidjson::Value& v = Required(record, key);
  if (!v.IsString()) throw JsonAssertFailure(std::string("not a string: ") + key);
  return std::string(v.GetString(), v.GetStringLength());
}
int32_t ReqNum(const rapidjson::Value& record, const char* key) {
  return DecimalPrefix(ReqStr(record, key).c_str());
}
int32_t ReqInt(const rapidjson::Value& record, const char* key) {
  const rapidjson::Value& v = Required(record, key);
  if (!v.IsInt()) throw JsonAssertFailure(std::string("not an integer: ") + key);
  return v.GetInt();
}

struct StagedSub {
  uint32_t parent = 0, sub = 0, product = 0;
};
struct StagedEntry {
  uint32_t plc_key = 0, mac_key = 0;
  Device_ByChipID* entry = nullptr;
};

// One load's records before they are published.
struct Stage {
  std::map<uint32_t, std::unique_ptr<QMD17InfoNode>> devices;
  std::map<uint32_t, std::unique_ptr<SmartInfoNode>> smart;
  std::vector<StagedEntry> entries;  // owned until published
  std::vector<uint32_t> vrnq_devices;
  ~Stage() {
    for (StagedEntry& e : entries) delete e.entry;
  }
};

void AddChipEntry(Stage& stage, QMD17InfoNode& dev, const std::string& chip, bool with_addr) {
  dev.chip_id = chip.c_str();
  uint8_t bytes[5] = {};
  ParseAddrText(chip.c_str(), bytes);
  std::memcpy(dev.chip_bytes, bytes, sizeof bytes);
  auto* e = new Device_ByChipID();
  e->plc_key = HashAddr7(chip.c_str());
  e->dev_id = dev.dev_id;
  e->chip_id = chip.c_str();
  e->text1 = with_addr ? dev.dev_addr.c_str() : "";
  stage.entries.push_back({e->plc_key, MacTextToKey(dev.dev_addr.c_str()), e});
}

void OptionalJson(SmartHostData& host, const rapidjson::Value& record, QMD17InfoNode& dev, bool share) {
  auto info = record.FindMember("dev_info");
  if (info != record.MemberEnd()) {
    dev.dev_info = CompactJsonText(info->value).c_str();
    TraceLine(
        host.log, 4,
        share ? "InitQMDDeviceInfo share dump dev_info=[%s]\n" : "InitQMDDeviceInfo dump dev_info=[%s]\n",
        dev.dev_info.c_str());
  }
  auto status = record.FindMember("dev_status");
  if (status != record.MemberEnd()) {
    dev.dev_status = CompactJsonText(status->value).c_str();
    TraceLine(
        host.log, 4,
        share ? "InitQMDDeviceInfo share dump dev_status=[%s]\n" : "InitQMDDeviceInfo dump dev_status=[%s]\n",
        dev.dev_status.c_str());
  }
  TraceLine(host.log, 4, "[DEV_ID]:[%d],[DEV_Name]:[%s],[CENTER_ID]:[%d],[DEV_ADDR]:[%s]\n",
            static_cast<int>(dev.dev_id), dev.dev_name.c_str(), dev.center_control_id, dev.dev_addr.c_str());
  TraceLine(host.log, 4, "[dev_info]:[%s]\n", dev.dev_info.c_str());
  TraceLine(host.log, 4, "[dev_status]:[%s]\n", dev.dev_status.c_str());
}

// Builds the memory record of one file record into the stage; parents of sub-devices
// are looked up in the stage, then (when given) in the host's tables.
uint32_t StageRecord(SmartHostData& host, Stage& stage, const rapidjson::Value& record, bool host_parents) {
  const int32_t type = ReqInt(record, "_type");
  if (type == 1) {
    auto dev = std::make_unique<QMD17InfoNode>();
    dev->dev_id = static_cast<uint32_t>(ReqNum(record, "dev_id"));
    dev->dev_type = ReqNum(record, "dev_type");
    dev->sub_addr = ReqNum(record, "sub_addr");
    dev->interval = ReqNum(record, "interval");
    dev->center_control_id = ReqNum(record, "center_control_id");
    dev->center_control_lock = ReqInt(record, "center_control_lock");
    dev->dev_name = ReqStr(record, "dev_name").c_str();
    dev->b_transit = ReqNum(record, "b_transit");
    bool known = true;
    dev->comm_kind = CommKindOfTransit(dev->b_transit, &known);
    if (!known)
      TraceLine(host.log, 0, "InitQMDDeviceInfo unknown b_transit=%d, comm kind 5\n", dev->b_transit);
    dev->b_scripting = ReqNum(record, "b_scripting");
    (void)ReqNum(record, "dev_id");
    const int32_t channel = ResolveChannelForTransport(host, dev->comm_kind, dev->b_scripting);
    dev->pid = channel >= 1 ? channel : dev->b_scripting;
    dev->dev_addr = ReqStr(record, "dev_addr").c_str();
    TraceLine(host.log, 0, "InitQMDDeviceInfo dump addr=[%s],subaddr=%d\n", dev->dev_addr.c_str(),
              dev->sub_addr);
    ParseAddrText(dev->dev_addr.c_str(), dev->addr_bytes);
    dev->product_code = ReqNum(record, "product_code");
    dev->dev_locate = ReqStr(record, "dev_locate").c_str();
    TraceLine(host.log, 4, "InitQMDDeviceInfo dump nProduct_code=[%d]\n", dev->product_code);
    auto chip = record.FindMember("chip_id");
    if (chip != record.MemberEnd()) {
      if (!chip->value.IsString()) throw JsonAssertFailure("not a string: chip_id");
      AddChipEntry(stage, *dev, std::string(chip->value.GetString(), chip->value.GetStringLength()), true);
      if (dev->b_transit == 9) stage.vrnq_devices.push_back(dev->dev_id);
    }
    OptionalJson(host, record, *dev, false);
    const uint32_t id = dev->dev_id;
    stage.devices[id] = std::move(dev);
    TraceLine(host.log, 4, "Add new device to table\n");
    return id;
  }
  if (type == 2) {
    auto dev = std::make_unique<SmartInfoNode>();
    dev->dev_id = static_cast<uint32_t>(ReqNum(record, "dev_id"));
    dev->ip = ReqStr(record, "ip").c_str();
    dev->dev_type = ReqNum(record, "dev_type");
    dev->product_code = ReqNum(record, "product_code");
    dev->online = ReqNum(record, "online");
    dev->center_control = ReqNum(record, "center_control");
    dev->center_control_id = ReqNum(record, "center_control_id");
    dev->dev_name = ReqStr(record, "dev_name").c_str();
    dev->dev_addr = ReqStr(record, "dev_addr").c_str();
    ParseAddrText(dev->dev_addr.c_str(), dev->addr_bytes);
    TraceLine(host.log, 3, "InitQMDDeviceInfo 7777777777777777777777\n");
    dev->dev_locate = ReqStr(record, "dev_locate").c_str();
    const uint32_t id = dev->dev_id;
    stage.smart[id] = std::move(dev);
    TraceLine(host.log, 4, "Add new smart device to table,[%d]\n", static_cast<int>(id));
    return id;
  }
  if (type == 3) {
    const std::string id_text = ReqStr(record, "dev_id");
    const std::string type_text = ReqStr(record, "dev_type");
    const size_t colon = id_text.find(':');
    if (colon == std::string::npos) {
      TraceLine(host.log, 1, "InitQMDDeviceInfo subdevice ERROR: devid=[%s]\n", id_text.c_str());
      return 0;
    }
    const uint32_t parent = static_cast<uint32_t>(DecimalPrefix(id_text.c_str()));
    const uint32_t sub = static_cast<uint32_t>(DecimalPrefix(id_text.c_str() + colon + 1));
    TraceLine(host.log, 4, "InitQMDDeviceInfo subdevice : devid=[%d],subdevid=[%d]\n",
              static_cast<int>(parent), static_cast<int>(sub));
    const size_t tcolon = type_text.find(':');
    if (tcolon == std::string::npos) {
      TraceLine(host.log, 1, "InitQMDDeviceInfo subdevice ERROR: nProductID=[%s]\n", type_text.c_str());
      return 0;
    }
    const uint32_t product = static_cast<uint32_t>(DecimalPrefix(type_text.c_str() + tcolon + 1));
    TraceLine(host.log, 4, "InitQMDDeviceInfo subdevice : nProductID=[%d]\n", static_cast<int>(product));
    xmbs::XMBS_UIntMap* map = nullptr;
    if (auto it = stage.devices.find(parent); it != stage.devices.end()) {
      map = &it->second->sub_devices;
    } else if (auto st = stage.smart.find(parent); st != stage.smart.end()) {
      map = &st->second->sub_devices;
    } else if (host_parents) {
      if (QMD17InfoNode* d = host.FindDevice(parent)) {
        map = &d->sub_devices;
      } else if (SmartInfoNode* s = host.FindSmartDevice(parent)) {
        map = &s->sub_devices;
      }
    }
    if (map == nullptr) {
      TraceLine(host.log, 1, "InitQMDDeviceInfo subdevice ERROR: not found device in memory--[%d]\n",
                static_cast<int>(parent));
      return 0;
    }
    void* existing = nullptr;
    if (map->Lookup(sub, &existing)) {
      TraceLine(host.log, 1, "InitQMDDeviceInfo subdevice ERROR: found mult subdevice in memory--[%d].[%d]\n",
                static_cast<int>(parent), static_cast<int>(sub));
      return 0;
    }
    auto* node = new SubDeviceNode();
    node->dev_id = parent;
    node->sub_dev_id = sub;
    node->product_code = product;
    (*map)[sub] = node;
    return 0;
  }
  if (type == 4) {
    auto dev = std::make_unique<QMD17InfoNode>();
    dev->share_kind = 4;
    const std::string id_text = ReqStr(record, "dev_id");
    dev->dev_id = static_cast<uint32_t>(DecimalPrefix(id_text.c_str()));
    const size_t colon = id_text.find(':');
    dev->share_sub_id = colon == std::string::npos ? -1 : DecimalPrefix(id_text.c_str() + colon + 1);
    dev->dev_type = ReqNum(record, "dev_type");
    dev->center_control_id = ReqNum(record, "center_control_id");
    dev->center_control_lock = ReqInt(record, "center_control_lock");
    dev->dev_name = ReqStr(record, "dev_name").c_str();
    dev->b_transit = ReqNum(record, "b_transit");
    dev->dev_addr = ReqStr(record, "dev_addr").c_str();
    TraceLine(host.log, 4, "InitQMDDeviceInfo share dump addr=[%s]\n", dev->dev_addr.c_str());
    ParseAddrText(dev->dev_addr.c_str(), dev->addr_bytes);
    dev->product_code = ReqNum(record, "product_code");
    dev->dev_locate = ReqStr(record, "dev_locate").c_str();
    TraceLine(host.log, 4, "InitQMDDeviceInfo share dump nProduct_code=[%d]\n", dev->product_code);
    auto chip = record.FindMember("chip_id");
    if (chip != record.MemberEnd()) {
      if (!chip->value.IsString()) throw JsonAssertFailure("not a string: chip_id");
      AddChipEntry(stage, *dev, std::string(chip->value.GetString(), chip->value.GetStringLength()), false);
    }
    OptionalJson(host, record, *dev, true);
    const uint32_t id = dev->dev_id;
    stage.devices[id] = std::move(dev);
    TraceLine(host.log, 4, "Add new share device to table\n");
    return id;
  }
  return 0;
}

// What the device configuration and the capability files gave a record, copied onto
// the record that replaces it; the channel only when a configuration set it.
void CarryConfiguration(const QMD17InfoNode& from, QMD17InfoNode& to) {
  if (from.configured) {
    to.configured = true;
    to.pid = from.pid;
    to.b_scripting = from.b_scripting;
  }
  to.capabilities = from.capabilities;
  to.panel_action_events = from.panel_action_events;
  to.bound_packets = from.bound_packets;
  to.event_mappings = from.event_mappings;
  to.automation_rules = from.automation_rules;
  to.watched_states = from.watched_states;
  to.vrnq_json = from.vrnq_json;
  BuildDeviceActionMaps(to);  // the indexes point into the new record's own lists
}

void Retire(SmartHostData& host, std::vector<std::unique_ptr<XMBS_Node>> nodes) {
  std::vector<std::unique_ptr<XMBS_Node>> release;
  {
    std::lock_guard lock(host.retired_nodes_mutex);
    release = std::move(host.retired_nodes);
    host.retired_nodes = std::move(host.retiring_nodes);
    host.retiring_nodes = std::move(nodes);
  }
}

// The ids of the table that `kept` does not hold, with their records; collected first
// so the table is not changed under the walk.
template <class Node>
std::vector<std::pair<uint32_t, Node*>> Dropped(const xmbs::XMBS_UIntMap& table,
                                                const std::set<uint32_t>& kept) {
  std::vector<std::pair<uint32_t, Node*>> gone;
  ForEachEntry(table, [&](uint32_t id, void* node) {
    if (kept.count(id) == 0) gone.emplace_back(id, static_cast<Node*>(node));
    return true;
  });
  return gone;
}

// Every address entry the PLC and MAC tables point to.
std::set<Device_ByChipID*> AddressEntries(const SmartHostData& host) {
  std::set<Device_ByChipID*> entries;
  for (const auto* table : {&host.plc_address_table, &host.mac_address_table}) {
    ForEachEntry(*table, [&](uint32_t, void* e) {
      entries.insert(static_cast<Device_ByChipID*>(e));
      return true;
    });
  }
  return entries;
}

void Publish(SmartHostData& host, Stage& stage) {
  std::vector<std::unique_ptr<XMBS_Node>> retired;
  const std::set<Device_ByChipID*> before = AddressEntries(host);
  // Devices: replace slots first, then drop ids the file no longer holds, so a reader
  // never finds the table empty.
  std::set<uint32_t> kept;
  for (auto& [id, dev] : stage.devices) {
    kept.insert(id);
    QMD17InfoNode* old = host.FindDevice(id);
    if (old != nullptr) CarryConfiguration(*old, *dev);
    (void)host.TakeCommNodeAddr(dev->dev_addr.c_str());
    host.device_table[id] = dev.release();
    if (old != nullptr) retired.emplace_back(old);
  }
  for (auto& [id, dev] : Dropped<QMD17InfoNode>(host.device_table, kept)) {
    host.device_table.RemoveKey(id);
    if (dev != nullptr) {
      host.plc_address_table.RemoveKey(HashAddr7(dev->chip_id.c_str()));
      host.mac_address_table.RemoveKey(MacTextToKey(dev->dev_addr.c_str()));
      retired.emplace_back(dev);
    }
  }
  // Smart devices are rebuilt whole.
  std::set<uint32_t> smart_kept;
  for (auto& [id, dev] : stage.smart) {
    smart_kept.insert(id);
    SmartInfoNode* old = host.FindSmartDevice(id);
    host.smart_device_table[id] = dev.release();
    if (old != nullptr) retired.emplace_back(old);
  }
  for (auto& [id, dev] : Dropped<SmartInfoNode>(host.smart_device_table, smart_kept)) {
    host.smart_device_table.RemoveKey(id);
    if (dev != nullptr) retired.emplace_back(dev);
  }
  // Address entries: the new ones replace their slots; an entry no slot refers to any
  // more is retired with the records.
  for (StagedEntry& e : stage.entries) {
    host.plc_address_table[e.plc_key] = e.entry;
    host.mac_address_table[e.mac_key] = e.entry;
  }
  const std::set<Device_ByChipID*> after = AddressEntries(host);
  for (StagedEntry& e : stage.entries) {
    if (after.count(e.entry) == 0) delete e.entry;  // replaced by a later record of the same load
    e.entry = nullptr;
  }
  stage.entries.clear();
  for (Device_ByChipID* e : before)
    if (e != nullptr && after.count(e) == 0) retired.emplace_back(e);
  Retire(host, std::move(retired));
}

void TakePendingVrnq(SmartHostData& host, uint32_t dev_id) {
  QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) return;
  const std::string mac = StripMacColons(dev->chip_id.c_str());  // from the fourth character on
  std::string json;
  if (!GetAndRemovePendingVrnqJson(host, mac.c_str(), &json)) return;
  dev->vrnq_json = json.c_str();
  xmbs::XMBS_CTpdu msg;
  msg.msgId = 0x402D00B7;
  msg.sender = xmbs::kModuleIdManager;
  msg.receiver = xmbs::kModuleIdHttpClient;
  msg.SetUInt(0x5A0016, dev_id);
  msg.SetString(0x5A0059, json.c_str());
  if (!xmbs::XMBS_PostMessageToId(xmbs::kModuleIdHttpClient, msg))
    TraceLine(host.log, 0, "PostMessage: target id=%u not found (from=%u)\n", xmbs::kModuleIdHttpClient,
              xmbs::kModuleIdManager);
  TraceLine(host.log, 0, "Device [%d] VRNQ Data: Uploaded & Parsed into Memory.\n", static_cast<int>(dev_id));
}

}  // namespace

int32_t CommKindOfTransit(int32_t b_transit, bool* known) {
  if (known != nullptr) *known = true;
  switch (b_transit) {
    case 0:
      return 5;
    case 3:
    case 5:
    case 10:
      return 1;
    case 4:
    case 6:
      return 8;
    case 7:
    case 8:
      return 2;
    case 9:
      return 7;
    case 12:
      return 19;
    default:
      if (known != nullptr) *known = false;
      return 5;
  }
}

QMD17InfoNode* NewVirtualDevice() {
  auto* dev = new QMD17InfoNode();
  dev->dev_id = kVirtualDeviceId;
  dev->product_code = kVirtualDeviceProduct;
  dev->pid = kVirtualDevicePid;
  dev->comm_kind = 11;
  dev->dev_name = "QuovaConfig_Virtual";
  return dev;
}

uint32_t InitQMDDeviceInfo(SmartHostData& host, const rapidjson::Value& record) {
  Stage stage;
  const uint32_t id = StageRecord(host, stage, record, true);
  for (auto& [key, dev] : stage.devices) {
    QMD17InfoNode* old = host.FindDevice(key);
    (void)host.TakeCommNodeAddr(dev->dev_addr.c_str());
    host.device_table[key] = dev.release();
    if (old != nullptr) {
      std::vector<std::unique_ptr<XMBS_Node>> retired;
      retired.emplace_back(old);
      Retire(host, std::move(retired));
    }
  }
  for (auto& [key, dev] : stage.smart) {
    delete FindNode<SmartInfoNode>(host.smart_device_table, key);
    host.smart_device_table[key] = dev.release();
  }
  for (StagedEntry& e : stage.entries) {
    host.plc_address_table[e.plc_key] = e.entry;
    host.mac_address_table[e.mac_key] = e.entry;
    e.entry = nullptr;
  }
  for (uint32_t dev : stage.vrnq_devices) TakePendingVrnq(host, dev);
  return id;
}

int32_t LoadDevListText(SmartHostData& host, const std::string& text) {
  auto refuse = [&] {
    TraceLine(host.log, 3, "InitQMDDeviceInfo  error\n");
    return 2;
  };
  if (text.size() < 4) return refuse();
  Stage stage;
  // A refused record after good ones: with devices in memory the tables keep the
  // previous load whole; at start-up (none yet) the records before it are filed, as
  // they would have been one by one, and the virtual device is not added.
  auto refuse_record = [&](size_t index) {
    const bool starting = host.device_table.GetCount() == 0 && host.smart_device_table.GetCount() == 0;
    if (!starting || (stage.devices.empty() && stage.smart.empty())) {
      TraceLine(host.log, 1, "[DevList] record %d refused; the device tables are unchanged\n",
                static_cast<int>(index));
      return refuse();
    }
    TraceLine(host.log, 1, "[DevList] record %d refused; the %d records before it are loaded\n",
              static_cast<int>(index), static_cast<int>(stage.devices.size() + stage.smart.size()));
    const std::vector<uint32_t> vrnq = stage.vrnq_devices;
    Publish(host, stage);
    for (uint32_t id : vrnq) TakePendingVrnq(host, id);
    return refuse();
  };
  size_t index = 0;
  try {
    rapidjson::Document doc;
    if (ParseBoundedJson(doc, text.c_str(), text.size()).IsError() || !doc.IsObject()) return refuse();
    auto list = doc.FindMember("dev_list");
    if (list == doc.MemberEnd() || !list->value.IsArray()) return refuse();
    for (const auto& record : list->value.GetArray()) {
      if (!record.IsObject()) return refuse_record(index);
      (void)ReqStr(record, "b_transit");
      (void)StageRecord(host, stage, record, false);
      ++index;
    }
  } catch (const JsonAssertFailure&) {
    return refuse_record(index);
  }
  const bool injected = stage.devices.count(kVirtualDeviceId) == 0;
  if (injected) stage.devices[kVirtualDeviceId].reset(NewVirtualDevice());
  const std::vector<uint32_t> vrnq = stage.vrnq_devices;
  Publish(host, stage);
  TraceLine(host.log, 3, "LoadLocalData_DevList eeeeeeeeeeeeeeeeeeeeeee\n");
  if (injected)
    TraceLine(host.log, 0, "[Init] Injected Virtual Device: ID=%d (Product %d) on PID %d\n",
              static_cast<int>(kVirtualDeviceId), kVirtualDeviceProduct, kVirtualDevicePid);
  for (uint32_t id : vrnq) TakePendingVrnq(host, id);
  TraceLine(host.log, 4, "Dump device count =[%d], smart device count =[%d]\n",
            static_cast<int>(host.device_table.GetCount()),
            static_cast<int>(host.smart_device_table.GetCount()));
  return 0;
}

int32_t LoadLocalData_DevList(SmartHostData& host) {
  std::string text;
  const int32_t rc = ReadDataFile(kDevListPath, &text);
  if (rc != 0) {
    TraceLine(host.log, 1, "trace message\n");
    return rc;
  }
  return LoadDevListText(host, text);
}

bool GetAndRemovePendingVrnqJson(SmartHostData& host, const char* mac, std::string* json) {
  if (mac == nullptr || *mac == 0) return false;
  {
    std::lock_guard lock(host.pending_vrnq_mutex);
    auto it = host.pending_vrnq_json.find(mac);
    if (it != host.pending_vrnq_json.end()) {
      if (json != nullptr) *json = it->second;
      host.pending_vrnq_json.erase(it);
      TraceLine(host.log, 0, "[VRNQ_CACHE] Retrieved & Removed JSON for MAC=[%s]\n", mac);
      return true;
    }
  }
  TraceLine(host.log, 0, "GetAndRemovePendingVrnqJson false.\n");
  return false;
}

}  // namespace legacy::devices
