// SmartHostData: the one in-memory home model of the legacy runtime (devices and their
// variables, scenes, linkage events, relations, IR/433 codes, packet indexes, the host's
// identity texts and states, and the device variable store). Every legacy module
// reaches it through SmartHostData::Instance(); it is created on first use and lives
// until the process ends.
//   SmartHostData& host = SmartHostData::Instance();
//   host.devvar.SetInt("self", "RunningState", 8);
//   if (QMD17InfoNode* dev = host.FindDevice(25)) ...
// Nodes returned by the lookups belong to the host data; only the manager's threads
// and the start-up loaders delete nodes, so callers use a pointer at once and do not
// keep it across messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "legacy/devices/devvar_store.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/node_list.h"
#include "legacy/xmbs/trace_log.h"
#include "legacy/xmbs/uint_map.h"

namespace legacy::devices {

using xmbs::XMBS_CTstring;
using xmbs::XMBS_List;
using xmbs::XMBS_Node;

// The capability model of a device configuration: groups of actions the hub can send,
// and widgets that report the device's events.
struct CapabilityAction {
  std::string code, name;
  std::string packet_id;  // the packet definition the action sends
  std::map<std::string, std::string> params;
};
struct CapabilityGroup {
  std::string name, se, ignore;
  std::vector<std::string> ae;
  std::string panel_id, panel_url;
  std::vector<CapabilityAction> actions;
};
struct WidgetEvent {
  std::string id, name, data;
};
struct PanelActionEvent {
  std::string name, type, se;
  std::vector<std::string> ae;
  std::vector<WidgetEvent> events;
};
struct EventMapItem {
  std::string se, event, condition = "true", val;
};
struct EventMapping {
  std::string packet_id;
  std::vector<EventMapItem> items;
};
struct AutomationTrigger {
  int32_t dev_id = 0;
  std::string se, event;
};
struct AutomationAction {
  std::string type = "device";
  int32_t dev_id = 0, scene_id = 0;
  std::string se, method;
  std::map<std::string, std::string> params;
};
struct AutomationRule {
  int32_t id = 0;
  std::string name;
  bool enabled = true, prevent_upstream = false;
  std::vector<AutomationTrigger> triggers;
  std::vector<std::string> conditions;
  std::vector<AutomationAction> actions;
};
// An action-event name of a device and the widget that carries it.
struct ActionEventEntry {
  std::string name, second;
  const PanelActionEvent* widget = nullptr;
};
// A panel group of the host.
struct VrnqGroupMember {
  int32_t dev_id = 0;
  std::string ae;
};
struct VrnqGroup {
  int32_t group_id = 0;
  std::string name, type;
  std::vector<VrnqGroupMember> members;
};

class DevvarNode : public XMBS_Node {
 public:
  uint32_t sub_id = 0;
  XMBS_CTstring text;  // {"dev_id":..,"key":..,"time":..,"value":..}
};

class DeviceEventNode : public XMBS_Node {
 public:
  uint32_t dev_id = 0, button = 0, scene_id = 0;
  XMBS_CTstring text1;
  XMBS_CTstring trigger_type;
  uint64_t word = 0;
  XMBS_CTstring value;
  uint32_t event_id = 0;
};

class TimeEventNode : public XMBS_Node {
 public:
  uint32_t event_id = 0;
  int32_t weekday = 0, hour = 0, minute = 0, double_exec = 0;
  XMBS_CTstring create_time;
  int32_t timestamp = 0;
  XMBS_CTstring text1;
  int32_t int1 = 0;
  XMBS_CTstring text2;
  uint64_t word = 0;
  XMBS_CTstring time_text;
  int32_t scene_id = 0;
};

class RelationNode : public XMBS_Node {
 public:
  uint32_t dev_id = 0;
  int32_t dev_type = 0, dev_channel = 0, uc_id = 0;
  XMBS_CTstring text1;
  int32_t uc_scene_id = 0;
  XMBS_CTstring uc_scene_name;
  int32_t uc_scene_type = 0, ctl_dev_id = 0;
  XMBS_CTstring ctl_dev_addr;
  int32_t ctl_dev_type = 0;
  XMBS_CTstring ctl_script, se_name, event_name;
};

class IR433Node : public XMBS_Node {
 public:
  uint32_t dev_id = 0, sub_id = 0, frequency = 0, type = 0, send_number = 0;
  XMBS_CTstring name, value;
};

// A list that deletes its members with it.
template <class T>
class OwnedList : public XMBS_List<T> {
 public:
  OwnedList() = default;
  ~OwnedList() override {
    while (T* n = this->RemoveHead()) delete n;
  }
};

class QMD17InfoNode : public XMBS_Node {
 public:
  ~QMD17InfoNode() override;
  uint32_t dev_id = 0;
  int32_t dev_type = 0, center_control_id = 0, center_control_lock = 0;
  XMBS_CTstring dev_name, dev_locate;
  uint8_t addr_bytes[5] = {};
  XMBS_CTstring dev_addr;
  uint8_t chip_bytes[5] = {};
  XMBS_CTstring chip_id;
  int32_t share_kind = 0, share_sub_id = -1, comm_kind = 0, product_code = 0;
  XMBS_CTstring dev_status, dev_info;
  uint32_t channel_state = 0, channel_mask = 0;
  XMBS_CTstring double_control;
  int32_t b_transit = 0, b_scripting = 0, sub_addr = 0, pid = 0, interval = 0;
  uint32_t power_on_count = 0, power_on_time = 0, reply_count = 0, reply_time = 0;
  uint32_t flagged_reply_count = 0, flagged_reply_time = 0;
  // Shared with the table they came from, so a reload never frees them under the device.
  std::vector<std::shared_ptr<const PacketDef>> bound_packets;
  int32_t last_curtain_ms = 0;
  XMBS_CTstring last_command_text;
  int32_t thermostat_wind = 0;
  XMBS_CTstring vrnq_json;
  std::vector<CapabilityGroup> capabilities;
  std::vector<PanelActionEvent> panel_action_events;
  std::vector<EventMapping> event_mappings;
  // Replaced whole by its loaders (under config_lock) and never changed once published, so
  // a dispatch that took a copy of the pointer reads its rules while a reload runs.
  std::shared_ptr<const std::vector<AutomationRule>> automation_rules =
      std::make_shared<const std::vector<AutomationRule>>();
  std::vector<std::string> watched_states;
  xmbs::XMBS_UIntMap sub_devices;  // sub_dev_id -> SubDeviceNode, owned
  OwnedList<DevvarNode> devvars;
  OwnedList<DeviceEventNode> events, event_conditions, event_breakers;
  OwnedList<RelationNode> relations;
  OwnedList<IR433Node> ir433_codes;
  std::map<std::string, ActionEventEntry> action_event_index;
  std::map<std::string, const CapabilityGroup*> capability_index;
  bool configured = false;  // a device configuration set pid, b_scripting and the lists above
  std::mutex config_lock;
  std::mutex devvars_lock;  // serialises the devvars list between the manager's threads
};

class SubDeviceNode : public XMBS_Node {
 public:
  uint32_t dev_id = 0, sub_dev_id = 0, product_code = 0;
  XMBS_CTstring text1, text2, text3;
};

class SmartInfoNode : public XMBS_Node {
 public:
  ~SmartInfoNode() override;
  uint32_t dev_id = 0;
  int32_t dev_type = 0;
  uint8_t addr_bytes[5] = {};
  XMBS_CTstring dev_addr;
  int32_t center_control_id = 0;
  XMBS_CTstring dev_name, dev_locate;
  int32_t product_code = 0, online = 0;
  XMBS_CTstring ip;
  int32_t center_control = 0;
  OwnedList<DevvarNode> devvars;
  OwnedList<RelationNode> relations;
  OwnedList<DeviceEventNode> events;
  xmbs::XMBS_UIntMap sub_devices;  // sub_dev_id -> SubDeviceNode, owned
  std::mutex devvars_lock;         // serialises the devvars list between the manager's threads
};

class Device_ByChipID : public XMBS_Node {
 public:
  Device_ByChipID();
  uint32_t plc_key = 0, dev_id = 0;
  XMBS_CTstring chip_id, text1;
  uint32_t word1 = 0;
  uint32_t created = 0;  // epoch seconds
  uint64_t word2 = 0;
};

class HostSceneActionNode : public XMBS_Node {
 public:
  uint32_t dev_id = 0;
  XMBS_CTstring product_code;
  int32_t protocol_version = 0;
  XMBS_CTstring dev_type, cmd_type;
  int32_t scene_id = 0, ckey = 0;
  XMBS_CTstring cmd, command;
  int32_t priority = 0, index = 0, action_id = 0, group = 0, plc = 0, korv = 0;
};

class HostSceneNode : public XMBS_Node {
 public:
  uint32_t scene_id = 0;
  int32_t scene_type = 0, reverse = 0, run_reverse_state = 0, is_default = 0, reverse_status = 0, plc = 0,
          korv = 0;
  XMBS_CTstring scene_name;
  OwnedList<HostSceneActionNode> actions;
};

class EventNode : public XMBS_Node {
 public:
  uint32_t event_id = 0;
  XMBS_CTstring event_name, text1, create_time;
  int32_t scene_id = 0, double_exec = 0, status = 0, delay = 0, center_control_id = 0,
          center_control_lock = 0;
  OwnedList<XMBS_Node> conditions, triggers, breakers;  // DeviceEventNode and TimeEventNode
};

class MQTTAndTransNode : public XMBS_Node {
 public:
  MQTTAndTransNode();
  XMBS_CTstring message_host_id;
  uint32_t dev_id = 0, message_id = 0;
  XMBS_CTstring command;
  uint32_t time = 0;  // epoch seconds
  uint32_t counter = 0;
};

// A free IP communication node: one host address byte (1..254) no device holds.
class IPNode : public XMBS_Node {
 public:
  uint32_t addr = 0;
};

// A pending delayed scene action (timer id -> scene id, flag, command text).
struct TimedSceneAction {
  uint32_t scene_id = 0;
  int32_t flag = 0;
  std::string command;
};

class SmartHostData {
 public:
  // A named receive action: its own fields, the definition, the decoded fields, the
  // channel (which the handler reads as the device id) and the frame.
  using ReceiveActionHandler = std::function<int32_t(
      SmartHostData&, const std::string& name, const DecodedField* fields, int32_t count,
      const PacketDef* def, const DecodedField* decoded, int32_t decoded_count, int32_t pid,
      const uint8_t* frame, int32_t len, xmbs::XMBS_TraceLog* log)>;
  using ResolveDownActionHook =
      std::function<int32_t(const std::string& action, const PacketDef* def, int32_t pid,
                            std::string* packet_id, xmbs::XMBS_TraceLog* log)>;
  using PublishMqttHook = std::function<void(const std::string& topic, const std::string& payload,
                                             bool retain, int32_t qos, xmbs::XMBS_TraceLog* log)>;
  using SetStateHook =
      std::function<void(const std::string& key, const std::string& value, xmbs::XMBS_TraceLog* log)>;
  using RespondDownHook =
      std::function<void(const std::string& packet_id, const DecodedField* fields, int32_t count,
                         int32_t channel, int32_t pid, bool mute, xmbs::XMBS_TraceLog* log)>;

  static SmartHostData& Instance();

  QMD17InfoNode* FindDevice(uint32_t dev_id) const;
  SmartInfoNode* FindSmartDevice(uint32_t dev_id) const;
  QMD17InfoNode* FindDeviceByMac(const char* address) const;
  QMD17InfoNode* FindDeviceByPlcMac(const char* mac_digits) const;
  IR433Node* FindIR433Node(QMD17InfoNode* device, uint32_t key, const char* name) const;
  // Null for an empty or unknown id; the definition stays valid while it is held.
  std::shared_ptr<const PacketDef> FindPacketDefById(const std::string& id) const;
  // At most capacity definitions of the channel, in index order.
  int32_t GetPacketDefsOfPid(int32_t pid, std::vector<std::shared_ptr<const PacketDef>>* out,
                             int32_t capacity) const;
  // The published definitions and indexes; never null (empty before the first load).
  std::shared_ptr<const PacketIndexes> PacketSnapshot() const { return packet_indexes.load(); }
  std::shared_ptr<const PacketDefTable> PacketTable() const { return packet_table.load(); }
  void PublishPacketTable(std::shared_ptr<const PacketDefTable> table) {
    packet_table.store(std::move(table));
  }
  void PublishPacketIndexes(std::shared_ptr<const PacketIndexes> indexes) {
    packet_indexes.store(std::move(indexes));
  }
  // Runs the definition's receive actions on its decoded fields.
  void RunOnReceiveActions(const PacketDef* def, const DecodedField* fields, int32_t count, int32_t pid,
                           const uint8_t* frame, int32_t len, xmbs::XMBS_TraceLog* log);
  std::vector<xmbs::ChannelRecord> GetChannelList() const;
  // Rebuilds the free comm-node addresses 1 to 254, without those of the devices
  // already in device_table, so a device list loaded first keeps its addresses.
  void InitCommNodeAddr();
  // Takes a device's address off the free list: the byte after the first 12
  // characters of its address text (the last pair of five). False when none was free.
  bool TakeCommNodeAddr(const char* dev_addr);
  // The free addresses in list order.
  std::vector<uint32_t> FreeCommNodeAddrs() const;
  void PruneMQTTAndTransNodes();
  void CollectProductCodesOfPid(int32_t pid, std::vector<int32_t>* out) const;
  void CollectPacketNamesOfProduct(int32_t product_code, std::vector<std::string>* out) const;

  // Relay channel bits of a channel byte (index 0..7); other indexes are logged.
  int32_t TestChannelBit(uint8_t channels, uint32_t index) const;
  void SetChannelBit(uint8_t* channels, uint32_t index, int32_t value) const;

  // Members in declaration order.
  // The definition table and its indexes (by id, by channel, header tries) are published
  // as immutable snapshots: a reload swaps them whole while matchers keep their copy.
  SnapshotSlot<PacketDefTable> packet_table;
  std::mutex scene_sync_mutex;
  SnapshotSlot<PacketIndexes> packet_indexes;
  // Registered at construction, read without a lock afterwards.
  std::unordered_map<std::string, ReceiveActionHandler, Fnv1aHash> receive_action_handlers;
  // Empty until a module registers them before matching starts; read without a lock.
  ResolveDownActionHook resolve_down_action_hook;
  PublishMqttHook publish_mqtt_hook;
  SetStateHook set_state_hook;
  RespondDownHook respond_down_hook;
  DevvarStore devvar;
  xmbs::XMBS_TraceLog* log = nullptr;
  std::string gateway_id;
  std::string local_ip;
  std::string mobile;
  int32_t host_product_code = 0;
  int32_t host_type = 0;  // mirror of "self" "Hosttype", set by the cloud's host configuration
  std::atomic<int32_t> g_net_status{0};
  std::atomic<int32_t> station_state{0};
  int32_t fresh_mode = 0;
  std::vector<xmbs::ChannelRecord> channel_list;
  mutable std::mutex channel_list_mutex;  // guards channel_list
  std::string home_id;
  std::string sid;
  std::string g_strChannelID;  // the host's channel id; reset with the identity
  int32_t home_id_number = 0;
  int32_t hub_dev_id = 0;
  std::string address;                    // [IOT] address, read by the manager
  xmbs::XMBS_UIntMap device_table;        // dev_id -> QMD17InfoNode
  xmbs::XMBS_UIntMap smart_device_table;  // dev_id -> SmartInfoNode
  xmbs::XMBS_UIntMap scene_table;         // scene_id -> HostSceneNode
  xmbs::XMBS_UIntMap plc_address_table;   // HashAddr7 of the chip id -> Device_ByChipID
  xmbs::XMBS_UIntMap mac_address_table;   // MacTextToKey of dev_addr -> Device_ByChipID
  xmbs::XMBS_UIntMap event_table;         // event_id -> EventNode
  OwnedList<TimeEventNode> time_events;   // weekday entries of timed linkage events
  std::mutex time_events_mutex;           // guards time_events
  std::unordered_map<uint32_t, TimedSceneAction> timed_scene_actions;
  std::mutex timed_scene_actions_mutex;       // guards timed_scene_actions
  xmbs::XMBS_UIntMap recent_commands;         // message id -> MQTTAndTransNode
  std::map<int32_t, int64_t> online_centers;  // centre id -> last seen, epoch ms
  std::mutex online_centers_mutex;            // guards online_centers
  OwnedList<IPNode> comm_node_addrs;          // free comm-node addresses, ascending
  mutable std::mutex comm_node_mutex;         // guards comm_node_addrs
  std::unordered_map<std::string, std::string> pending_vrnq_json;
  std::mutex pending_vrnq_mutex;  // guards pending_vrnq_json
  std::map<int32_t, VrnqGroup> vrnq_groups;
  std::mutex vrnq_groups_mutex;  // guards vrnq_groups
  // Guards every device's relation list and the fields of its nodes: a reload rewrites
  // them while widget triggers and scene buttons read them on the pump.
  std::shared_mutex relations_mutex;
  // Records and address entries a device-list reload took out of its tables. Readers on
  // other threads may still hold one, so each is released only by the reload after next.
  std::vector<std::unique_ptr<XMBS_Node>> retiring_nodes, retired_nodes;
  std::mutex retired_nodes_mutex;  // guards both lists

  SmartHostData(const SmartHostData&) = delete;
  SmartHostData& operator=(const SmartHostData&) = delete;

 private:
  SmartHostData();
  ~SmartHostData();
};

// The node stored under key in one of the integer-keyed tables, or null.
template <class T>
T* FindNode(const xmbs::XMBS_UIntMap& table, uint32_t key) {
  void* v = nullptr;
  return table.Lookup(key, &v) ? static_cast<T*>(v) : nullptr;
}

// Calls fn(key, node) for each entry, holding the table's lock only to step.
void ForEachEntry(const xmbs::XMBS_UIntMap& table, const std::function<bool(uint32_t, void*)>& fn);

}  // namespace legacy::devices
