/*
 * Implements the shared home model: its node lookups, packet queries, free address list, pruning
 * of recent commands and teardown. The tables map integers to untyped pointers, so FindNode and
 * ForEachEntry callers must name the type that was stored. Lookups by address take two steps: an
 * address table yields an entry, and its dev_id is then looked up in device_table. Packet queries
 * work on one published snapshot, which a reload may replace but not change. The channel list and
 * the free address list are each used under their own mutex.
 */
#include "legacy/devices/host_data.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "legacy/devices/host_helpers.h"

namespace legacy::devices {
namespace {

uint32_t NowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// Deletes every node of the table as type T, then empties it.
template <class T>
void DeleteAll(xmbs::XMBS_UIntMap& table) {
  // The table stores void pointers, so T must be exactly the type that was inserted. Until
  // RemoveAll runs, the entries point at deleted nodes, and nothing may look them up in between.
  ForEachEntry(table, [](uint32_t, void* node) {
    delete static_cast<T*>(node);
    return true;
  });
  table.RemoveAll();
}

// The address byte of a device's address text, or -1 when it has none.
int32_t CommNodeAddrOf(const char* dev_addr) {
  // Characters 12 and 13 are read below, hence the minimum of 14. For "00:12:4b:00:19" the pair is
  // "19", giving 25.
  if (dev_addr == nullptr || std::strlen(dev_addr) < 14) return -1;
  const char pair[3] = {dev_addr[12], dev_addr[13], 0};
  // strtol would turn non-hex text into 0, which could not be told apart from a real "00".
  if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
      !std::isxdigit(static_cast<unsigned char>(pair[1])))
    return -1;
  return static_cast<int32_t>(std::strtol(pair, nullptr, 16));
}

// The caller must hold comm_node_mutex. Only the first match is removed; the walk ends there
// because the node it stands on has been deleted.
bool RemoveCommNode(OwnedList<IPNode>& list, int32_t addr) {
  if (addr < 0) return false;
  for (IPNode* n = list.Head(); n != nullptr; n = XMBS_List<IPNode>::Next(n)) {
    if (n->addr == static_cast<uint32_t>(addr)) {
      delete list.Remove(n);
      return true;
    }
  }
  return false;
}

}  // namespace

void ForEachEntry(const xmbs::XMBS_UIntMap& table, const std::function<bool(uint32_t, void*)>& fn) {
  // GetNextAssoc moves pos on before fn sees the entry; fn returns false to end the walk early.
  for (auto pos = table.GetStartPosition(); pos != nullptr;) {
    uint32_t key = 0;
    void* node = nullptr;
    table.GetNextAssoc(pos, &key, &node);
    if (!fn(key, node)) break;
  }
}

// The table holds plain pointers and would not free its nodes, unlike the OwnedList members, which
// delete their own.
SmartInfoNode::~SmartInfoNode() { DeleteAll<SubDeviceNode>(sub_devices); }

QMD17InfoNode::~QMD17InfoNode() { DeleteAll<SubDeviceNode>(sub_devices); }

Device_ByChipID::Device_ByChipID() : created(NowSeconds()) {}

MQTTAndTransNode::MQTTAndTransNode() : time(NowSeconds()) {}

SmartHostData& SmartHostData::Instance() {
  static SmartHostData* instance = new SmartHostData();  // lives as long as the process
  return *instance;
}

// Both snapshots start as empty objects rather than null, so readers can dereference them before
// the first load.
SmartHostData::SmartHostData()
    : packet_table(std::make_shared<const PacketDefTable>()),
      packet_indexes(std::make_shared<const PacketIndexes>()) {
  // The "publish_event" action feeds the automation engine, which the manager registers
  // when it is created; until then the action reports it was not run.
  receive_action_handlers["publish_event"] = [](SmartHostData& host, const std::string&, const DecodedField*,
                                                int32_t, const PacketDef*, const DecodedField*, int32_t,
                                                int32_t, const uint8_t*, int32_t, xmbs::XMBS_TraceLog*) {
    if (host.log != nullptr) host.log->Print(1, "[HostData] publish_event not built; skipped\n");
    return -1;
  };
}

SmartHostData::~SmartHostData() {
  DeleteAll<QMD17InfoNode>(device_table);
  DeleteAll<SmartInfoNode>(smart_device_table);
  DeleteAll<HostSceneNode>(scene_table);
  // One Device_ByChipID sits in both address tables: delete it once, from the PLC table.
  mac_address_table.RemoveAll();
  DeleteAll<Device_ByChipID>(plc_address_table);
  DeleteAll<EventNode>(event_table);
  DeleteAll<MQTTAndTransNode>(recent_commands);
}

QMD17InfoNode* SmartHostData::FindDevice(uint32_t dev_id) const {
  return FindNode<QMD17InfoNode>(device_table, dev_id);
}

SmartInfoNode* SmartHostData::FindSmartDevice(uint32_t dev_id) const {
  return FindNode<SmartInfoNode>(smart_device_table, dev_id);
}

// Null means either an unknown address or an entry whose dev_id is not in device_table.
QMD17InfoNode* SmartHostData::FindDeviceByMac(const char* address) const {
  auto* entry = FindNode<Device_ByChipID>(mac_address_table, MacTextToKey(address));
  if (entry == nullptr) {
    if (log != nullptr) log->Print(1, "trace message\n");
    return nullptr;
  }
  return FindDevice(entry->dev_id);
}

QMD17InfoNode* SmartHostData::FindDeviceByPlcMac(const char* mac_digits) const {
  std::string addr = FormatAddr7FromMac(mac_digits);
  if (addr.empty()) return nullptr;
  auto* entry = FindNode<Device_ByChipID>(plc_address_table, HashAddr7(addr.c_str()));
  return entry != nullptr ? FindDevice(entry->dev_id) : nullptr;
}

IR433Node* SmartHostData::FindIR433Node(QMD17InfoNode* device, uint32_t key, const char* name) const {
  if (device == nullptr || name == nullptr) return nullptr;
  for (IR433Node* n = device->ir433_codes.Head(); n != nullptr; n = XMBS_List<IR433Node>::Next(n)) {
    if (n->sub_id == key && n->name == name) return n;
  }
  return nullptr;
}

std::shared_ptr<const PacketDef> SmartHostData::FindPacketDefById(const std::string& id) const {
  if (id.empty()) return nullptr;
  // FindById yields a plain pointer into the snapshot, so snap must stay held until Share has
  // turned it into an owning one.
  std::shared_ptr<const PacketIndexes> snap = PacketSnapshot();
  return snap->Share(snap->FindById(id.c_str()));
}

// Returns the number of definitions written. out is emptied even when capacity is zero or the
// channel is unknown; null definitions do not count towards capacity.
int32_t SmartHostData::GetPacketDefsOfPid(int32_t pid, std::vector<std::shared_ptr<const PacketDef>>* out,
                                          int32_t capacity) const {
  if (out == nullptr) return 0;
  out->clear();
  if (capacity <= 0) return 0;
  std::shared_ptr<const PacketIndexes> snap = PacketSnapshot();
  auto it = snap->by_pid.find(static_cast<uint32_t>(pid));
  if (it == snap->by_pid.end()) return 0;
  for (const PacketDef* def : it->second) {
    if (static_cast<int32_t>(out->size()) >= capacity) break;
    if (def != nullptr) out->push_back(snap->Share(def));
  }
  return static_cast<int32_t>(out->size());
}

std::vector<xmbs::ChannelRecord> SmartHostData::GetChannelList() const {
  // The lock covers the copy, so the caller can walk its own list without it.
  std::lock_guard lock(channel_list_mutex);
  return channel_list;
}

void SmartHostData::InitCommNodeAddr() {
  // Held addresses are gathered before comm_node_mutex is taken, so the table walk never runs
  // under it. A device without a usable address adds -1, which matches nothing in 1 to 254. With
  // 25 and 12 held, 252 nodes are created.
  std::vector<int32_t> held;
  ForEachEntry(device_table, [&](uint32_t, void* node) {
    if (node != nullptr) held.push_back(CommNodeAddrOf(static_cast<QMD17InfoNode*>(node)->dev_addr.c_str()));
    return true;
  });
  std::lock_guard lock(comm_node_mutex);
  while (IPNode* n = comm_node_addrs.RemoveHead()) delete n;
  for (uint32_t a = 1; a <= 254; ++a) {
    if (std::find(held.begin(), held.end(), static_cast<int32_t>(a)) != held.end()) continue;
    auto* n = new IPNode();
    n->addr = a;
    comm_node_addrs.AddTail(n);
  }
}

bool SmartHostData::TakeCommNodeAddr(const char* dev_addr) {
  const int32_t addr = CommNodeAddrOf(dev_addr);
  std::lock_guard lock(comm_node_mutex);
  return RemoveCommNode(comm_node_addrs, addr);
}

std::vector<uint32_t> SmartHostData::FreeCommNodeAddrs() const {
  std::vector<uint32_t> out;
  std::lock_guard lock(comm_node_mutex);
  for (IPNode* n = comm_node_addrs.Head(); n != nullptr; n = XMBS_List<IPNode>::Next(n))
    out.push_back(n->addr);
  return out;
}

void SmartHostData::PruneMQTTAndTransNodes() {
  // Up to 15 entries are kept whatever their age.
  if (recent_commands.GetCount() <= 15) return;
  const uint32_t now = NowSeconds();
  std::vector<uint32_t> stale;
  ForEachEntry(recent_commands, [&](uint32_t key, void* node) {
    if (node == nullptr) return false;
    // An entry 5 seconds old stays, one of 6 goes.
    if (now - static_cast<MQTTAndTransNode*>(node)->time > 5) stale.push_back(key);
    return true;
  });
  // Removed after the walk, so the walk never steps onto a recycled entry.
  for (uint32_t key : stale) {
    auto* node = FindNode<MQTTAndTransNode>(recent_commands, key);
    // The node is deleted only if this call really took the entry out, so it is not freed twice.
    if (recent_commands.RemoveKey(key)) delete node;
  }
}

void SmartHostData::CollectProductCodesOfPid(int32_t pid, std::vector<int32_t>* out) const {
  if (out == nullptr) return;
  out->clear();
  ForEachEntry(device_table, [&](uint32_t, void* node) {
    auto* dev = static_cast<QMD17InfoNode*>(node);
    // Devices sharing a product code add it once, in the order the walk meets them.
    if (dev != nullptr && dev->pid == pid &&
        std::find(out->begin(), out->end(), dev->product_code) == out->end()) {
      out->push_back(dev->product_code);
    }
    return true;
  });
}

void SmartHostData::CollectPacketNamesOfProduct(int32_t product_code, std::vector<std::string>* out) const {
  if (out == nullptr) return;
  out->clear();
  ForEachEntry(device_table, [&](uint32_t, void* node) {
    auto* dev = static_cast<QMD17InfoNode*>(node);
    if (dev == nullptr || dev->product_code != product_code) return true;
    for (const CapabilityGroup& group : dev->capabilities) {
      for (const CapabilityAction& action : group.actions) {
        if (action.packet_id.empty()) continue;
        std::shared_ptr<const PacketDef> def = FindPacketDefById(action.packet_id);
        // Action ids that no longer resolve, or whose definition is not a down packet, are left
        // out.
        if (def == nullptr || !def->down()) continue;
        if (std::find(out->begin(), out->end(), action.packet_id) == out->end())
          out->push_back(action.packet_id);
      }
    }
    return true;
  });
}

// Gives 0 or 1, or -1 for a bad index, so the result must not be tested as a plain truth value.
// For channels 0x05, index 2 gives 1 and index 1 gives 0.
int32_t SmartHostData::TestChannelBit(uint8_t channels, uint32_t index) const {
  if (index > 7) {
    if (log != nullptr) log->Print(0, "Invalid device index\n");
    return -1;
  }
  return (channels >> index) & 1;
}

void SmartHostData::SetChannelBit(uint8_t* channels, uint32_t index, int32_t value) const {
  // index is unsigned, so a negative argument also lands above 7 and is refused.
  if (index > 7) {
    if (log != nullptr) log->Print(0, "Invalid device index\n");
    return;
  }
  if (channels == nullptr) return;
  // Any non-zero value sets the bit and the others keep their state: 0x05 with index 1 set becomes
  // 0x07, with index 0 cleared 0x04.
  if (value != 0) {
    *channels = static_cast<uint8_t>(*channels | (1u << index));
  } else {
    *channels = static_cast<uint8_t>(*channels & ~(1u << index));
  }
}

}  // namespace legacy::devices
