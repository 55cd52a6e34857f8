// Lock order: writers_ before time_events_mutex; the host tables' own locks are held
// only per lookup or walk step.
#include "legacy/manager/linkage_events.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/json_editor.h"

namespace legacy::manager {
namespace {

using devices::DeviceEventNode;
using devices::EventNode;
using devices::HostSceneActionNode;
using devices::TimeEventNode;
using devices::TraceLine;
using rapidjson::Value;

// Turns the JSON event file into live host state: events in the event table, registrations on the
// devices they name, and weekday slots for timed entries. Load and LoadText feed records to
// ParseEventRecord, which sends the three entry lists through ParseEntries and ParseEntry to
// Register or ParseTimedTrigger; StoreEvent joins that path with a single record, and
// DeleteOneEvent takes an event out again. A bad record travels back as a JsonAssertFailure, which
// the locked entry points catch. Writers share writers_, and replaced or deleted events wait in
// retiring_ and retired_ before they are freed.
constexpr const char* kEventPath = "./data/event.json";

// There is no check for presence or type: a missing key or a non-integer trips RapidJSON's
// assertion, and that is how a bad record gets rejected.
int32_t Int(const Value& v, const char* key) { return v[key].GetInt(); }
std::string Str(const Value& v, const char* key) { return v[key].GetString(); }
// For ids written as text, so "25" gives 25; a JSON number here fails GetString and with it the
// record.
uint32_t DecimalId(const Value& v, const char* key) {
  return static_cast<uint32_t>(devices::DecimalPrefix(v[key].GetString()));
}

using Registration = std::pair<xmbs::XMBS_List<DeviceEventNode>*, DeviceEventNode*>;

// A template because the two device types share nothing here but an events list of the same node
// type. It gathers pointers without touching the list, so the caller may remove nodes afterwards;
// the list goes along because Remove needs it.
template <class Device>
void CollectRegistrations(Device* dev, uint32_t event_id, std::vector<Registration>* out) {
  for (DeviceEventNode* n = dev->events.Head(); n != nullptr; n = xmbs::XMBS_List<DeviceEventNode>::Next(n)) {
    if (n->event_id == event_id) out->emplace_back(&dev->events, n);
  }
}

}  // namespace

// Six numbers must convert, so "garbage" or a date without a time gives 0. Field ranges are not
// checked: mktime carries the excess, and 2024-02-30 becomes 1 March.
int32_t EventRecords::TimeTextToTimestamp(const std::string& text) {
  std::tm t{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    return 0;
  // std::tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = 0;
  return static_cast<int32_t>(std::mktime(&t));
}

// Puts one registration at the tail of the device's list, so registrations keep the order of the
// entries. With no matching device the node is freed on return and the caller's entry stays in its
// event without a registration.
void EventRecords::Register(uint32_t dev_id, const EventNode& event, const char* kind,
                            const std::string& value, uint32_t button, bool smart_fallback) {
  // Owned here until a list takes it through release(); the path that finds no device needs no
  // cleanup.
  auto node = std::make_unique<DeviceEventNode>();
  node->dev_id = dev_id;
  node->button = button;
  node->scene_id = static_cast<uint32_t>(event.scene_id);
  node->trigger_type = kind;
  node->value = value.c_str();
  node->event_id = event.event_id;
  TraceLine(log_, 4, "trace message\n");
  if (devices::QMD17InfoNode* dev = host_.FindDevice(dev_id)) {
    dev->events.AddTail(node.release());
    if (std::string(kind) == "switch") {
      if (dev->b_transit == 9) TraceLine(log_, 0, "DoSynEvent2PLC but plcmodule not online\n");
    }
    return;
  }
  // The smart device table is asked only after the ordinary one has no such id, and ParseEntry
  // allows that for smartlock_v2 alone.
  if (smart_fallback) {
    if (devices::SmartInfoNode* smart = host_.FindSmartDevice(dev_id)) smart->events.AddTail(node.release());
  }
}

// Reads a text such as "30 7 * * 1,3,5" (minute, hour, day, month, weekdays) and keeps one slot
// per listed weekday: here three slots at 7:30, for 1, 3 and 5.
void EventRecords::ParseTimedTrigger(const Value& entry, const EventNode& event) {
  // A locked event belongs to one hub: with center_control_id 5, a hub whose id is 9 adds no slot,
  // while the event itself is still stored.
  if (event.center_control_lock == 1 && host_.hub_dev_id != event.center_control_id) {
    TraceLine(log_, 4, "trace message");
    return;
  }
  const std::string time = Str(entry["data"], "time");
  // Without a space, find returns npos and the whole text counts as the minute.
  const std::string minute = time.substr(0, time.find(' '));
  std::string hour, day, month, week;
  (void)devices::GetDelimitedField(time.c_str(), 1, " ", &hour);
  (void)devices::GetDelimitedField(time.c_str(), 2, " ", &day);
  (void)devices::GetDelimitedField(time.c_str(), 3, " ", &month);
  (void)devices::GetDelimitedField(time.c_str(), 4, " ", &week);
  TraceLine(log_, 4, "Time Trigger value min=%s,hour=%s,day=%s,month=%s,week=%s\n", minute.c_str(),
            hour.c_str(), day.c_str(), month.c_str(), week.c_str());
  // Held across search and insert, so that a reader taking the same mutex meets no half-filled
  // slot.
  std::lock_guard lock(host_.time_events_mutex);
  size_t start = 0;
  // The <= gives an empty week one pass, with an empty item that ends up as weekday 0. For "1,3,5"
  // (size 5) start runs 0, 2, 4 and then 6, which ends the loop.
  while (start <= week.size()) {
    size_t comma = week.find(',', start);
    if (comma == std::string::npos) comma = week.size();
    const std::string item = week.substr(start, comma - start);
    start = comma + 1;
    if (item == "*" || item == "?") continue;
    const int32_t weekday = devices::DecimalPrefix(item.c_str());
    // Event id and weekday together identify a slot. Reusing a match keeps a reload from adding a
    // second one, and a later entry for the same pair overwrites the earlier.
    TimeEventNode* slot = nullptr;
    for (TimeEventNode* n = host_.time_events.Head(); n != nullptr;
         n = xmbs::XMBS_List<TimeEventNode>::Next(n)) {
      if (n->event_id == event.event_id && n->weekday == weekday) slot = n;
    }
    if (slot == nullptr) {
      slot = new TimeEventNode();
      // New slots go in front, so weekdays 1,3,5 end up in the list as 5,3,1.
      host_.time_events.AddHead(slot);
    }
    slot->event_id = event.event_id;
    slot->weekday = weekday;
    slot->hour = devices::DecimalPrefix(hour.c_str());
    slot->minute = devices::DecimalPrefix(minute.c_str());
    slot->double_exec = event.double_exec;
    slot->create_time = event.create_time;
    // Derived from the event's creation time, not from the trigger's own time text.
    slot->timestamp = TimeTextToTimestamp(event.create_time.c_str());
    slot->time_text = time.c_str();
    slot->scene_id = event.scene_id;
    TraceLine(log_, 4, "trace message\n");
  }
}

// Returns a new node that the caller must put in a list, or null when the entry leaves none. The
// list name decides which kinds count: switch and security work in all three, power_on and
// smartlock_v2 only as triggers, dev_var only as a condition.
HostSceneActionNode* EventRecords::ParseEntry(const Value& entry, const std::string& kind, const char* list,
                                              bool array_form, EventNode* event) {
  const std::string which = list;
  const bool trigger = which == "trigger", condition = which == "condition", breaker = which == "breaker";
  // A field read below may throw, so the node stays owned here until the final release().
  auto node = std::make_unique<HostSceneActionNode>();
  if (kind == "switch") {
    const Value& d = entry["data"];
    node->dev_id = DecimalId(d, "dev_id");
    node->cmd = Str(d, "operat").c_str();
    node->ckey = Int(d, "button");
    node->dev_type = "switch";
    Register(node->dev_id, *event, "switch", node->cmd.c_str(), static_cast<uint32_t>(node->ckey), false);
  } else if (kind == "security") {
    const Value& d = entry["data"];
    node->dev_id = DecimalId(d, "dev_id");
    node->cmd = Str(d, "operat").c_str();
    Register(node->dev_id, *event, "security", node->cmd.c_str(), 0, false);
  } else if (kind == "smartlock_v2" && trigger) {
    TraceLine(
        log_, 3,
        array_form ? "Init event smartlock_v21111111111111\n" : "Init event smartlock_v222222222222222\n");
    const Value& d = entry["data"];
    node->dev_id = DecimalId(d, "dev_id");
    node->cmd = Str(d, "user_type").c_str();
    node->dev_type = "smartlock_v2";
    Register(node->dev_id, *event, "smartlock_v2", node->cmd.c_str(), 0, true);
  } else if (kind == "power_on" && trigger) {
    TraceLine(log_, 3, "Init event power_on\n");
    node->dev_id = DecimalId(entry["data"], "dev_id");
    // The entry carries no operation, so the kind doubles as the registered value.
    Register(node->dev_id, *event, "power_on", "power_on", 0, false);
  } else if (kind == "env" && trigger && array_form) {
    TraceLine(log_, 3, "Init event env\n");
    const Value& d = entry["data"];
    node->dev_id = DecimalId(d, "dev_id");
    std::string temperature;
    // Temperature is optional, hence the test before the read: indexing a missing member would
    // reject the whole record. Without a string the registration gets an empty value.
    if (d.HasMember("temperature") && d["temperature"].IsString()) temperature = d["temperature"].GetString();
    Register(node->dev_id, *event, "env", temperature, 0, false);
  } else if (kind == "dev_var" && condition) {
    // Keeps the key in cmd and the rule in command, and makes no registration on the device.
    const Value& d = entry["data"];
    node->dev_id = DecimalId(d, "dev_id");
    node->cmd = Str(d, "key").c_str();
    node->command = Str(d, "rule").c_str();
    node->dev_type = "dev_var";
  } else if ((kind == "timed" && (trigger || breaker)) || (kind == "time_hour_range" && condition)) {
    const char* line =
        trigger ? (array_form ? "condition has a timed event55555\n" : "condition has a timed event66666\n")
        : condition
            ? (array_form ? "condition has a timed event1111\n" : "condition has a timed event22222\n")
            : (array_form ? "condition has a timed event33333\n" : "condition has a timed event4444\n");
    TraceLine(log_, 4, line);
    // The result lives in the host's time entries, so there is no node for the event's own list.
    ParseTimedTrigger(entry, *event);
    return nullptr;
  } else {
    // An unknown kind, or one that does not belong in this list, is skipped without failing the
    // record.
    return nullptr;
  }
  TraceLine(log_, 4, "trace message\n");
  return node.release();
}

void EventRecords::ParseEntries(const Value& record, const char* list, const char* kind_key,
                                EventNode* event) {
  // The list must be present, though it may be empty: "[]" passes, a missing member rejects the
  // record.
  const Value& entries = record[list];
  const std::string which = list;
  auto* target = which == "trigger"     ? &event->triggers
                 : which == "condition" ? &event->conditions
                                        : &event->breakers;
  auto one = [&](const Value& entry, bool array_form) {
    const std::string kind = Str(entry, kind_key);
    if (HostSceneActionNode* node = ParseEntry(entry, kind, list, array_form, event)) target->AddTail(node);
  };
  if (entries.IsArray()) {
    TraceLine(log_, 4,
              which == "trigger"     ? "SizeType j=[%d]\n"
              : which == "condition" ? "condition Size j---1=[%d]\n"
                                     : "condition Size m=[%d]\n",
              static_cast<int>(entries.Size()));
    for (const Value& e : entries.GetArray()) one(e, true);
  } else {
    // A lone object stands for a list of one, but with array_form false, so an env trigger is not
    // accepted in this form.
    one(entries, false);
  }
}

// Walks both device tables. The pointers stay good only while no one removes those nodes, so
// callers keep writers_ from this call until Drop.
std::vector<EventRecords::Registration> EventRecords::Registrations(uint32_t event_id) {
  std::vector<Registration> out;
  devices::ForEachEntry(host_.device_table, [&](uint32_t, void* n) {
    CollectRegistrations(static_cast<devices::QMD17InfoNode*>(n), event_id, &out);
    return true;
  });
  devices::ForEachEntry(host_.smart_device_table, [&](uint32_t, void* n) {
    CollectRegistrations(static_cast<devices::SmartInfoNode*>(n), event_id, &out);
    return true;
  });
  return out;
}

void EventRecords::Drop(const std::vector<Registration>& registrations) {
  // Remove unlinks the node and hands it back for deletion; the vector's pointers are stale
  // afterwards.
  for (const auto& [list, node] : registrations) delete list->Remove(node);
}

// Expects writers_ to be held, as StoreEvent and LoadTextLocked do. The plain fields come first,
// so a record without "delay", for instance, fails before anything has been registered.
void EventRecords::ParseEventRecord(const Value& r) {
  auto event = std::make_unique<EventNode>();
  event->event_id = static_cast<uint32_t>(Int(r, "event_id"));
  event->event_name = Str(r, "event_name").c_str();
  event->scene_id = static_cast<int32_t>(DecimalId(r, "scene_id"));
  event->double_exec = Int(r, "double_exec");
  event->status = Int(r, "status");
  event->create_time = Str(r, "create_time").c_str();
  event->delay = Int(r, "delay");
  event->center_control_id = Int(r, "center_control_id");
  event->center_control_lock = Int(r, "center_control_lock");
  TraceLine(log_, 4, "event info:[%d],[%s],[%d]\n", static_cast<int>(event->event_id),
            event->event_name.c_str(), event->scene_id);
  // The registrations of the event this one replaces go once it is stored, so a reload
  // never adds a second registration for the same entry; a record that fails keeps the
  // old ones and drops what it registered itself. Time entries are kept per weekday.
  const uint32_t id = event->event_id;
  // Must be taken before parsing: old and new registrations carry the same event id, and
  // afterwards nothing else would tell them apart.
  const std::vector<Registration> before = Registrations(id);
  try {
    TraceLine(log_, 3, "Begin Trigger....................\n");
    ParseEntries(r, "trigger", "trigger_type", event.get());
    TraceLine(log_, 3, "Begin condition....................\n");
    ParseEntries(r, "condition", "condition_type", event.get());
    TraceLine(log_, 4, "Begin breaker....................\n");
    ParseEntries(r, "breaker", "breaker_type", event.get());
  } catch (...) {
    std::vector<Registration> added;
    // What is not in the earlier snapshot was added by this record. The old nodes are still
    // allocated, so a new one cannot share an address with them.
    for (const Registration& reg : Registrations(id)) {
      if (std::find(before.begin(), before.end(), reg) == before.end()) added.push_back(reg);
    }
    Drop(added);
    throw;
  }
  Drop(before);
  // Fetched before the table entry is overwritten, since that entry holds the last pointer to the
  // old event. It is retired rather than deleted because another thread may still be reading it.
  if (auto* old = devices::FindNode<EventNode>(host_.event_table, id)) retiring_.emplace_back(old);
  host_.event_table[id] = event.release();
}

// writers_ is not recursive, so a thread holding ReadLock() must not call this. Only a JSON
// failure becomes false; other exceptions pass through.
bool EventRecords::StoreEvent(const Value& record) {
  std::lock_guard lock(writers_);
  try {
    ParseEventRecord(record);
    return true;
  } catch (const xmbs::JsonAssertFailure&) {
    TraceLine(log_, 1, "InitEventInfo  error\n");
    return false;
  }
}

int32_t EventRecords::Load() {
  std::string text;
  // A failed read returns before any state changes, so the events already loaded stay in force.
  if (const int32_t read = devices::ReadDataFile(kEventPath, &text); read != 0) {
    TraceLine(log_, 1, "trace message\n");
    return read;
  }
  LoadText(text);
  // Zero says that the file was read; bad content shows in the trace, not in the result.
  return 0;
}

void EventRecords::LoadText(const std::string& text) {
  std::lock_guard lock(writers_);
  LoadTextLocked(text);
}

void EventRecords::LoadTextLocked(const std::string& text) {
  // Frees what the previous load had parked and moves the newer batch up. An event replaced during
  // load 2 moves to retired_ in load 3 and is freed in load 4.
  retired_ = std::move(retiring_);
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
  retiring_.clear();
  if (text.size() < 4) {
    TraceLine(log_, 1, "InitEventInfo  error\n");
    return;
  }
  rapidjson::Document doc;
  // A text that does not parse leaves the document null, which has no "data" either.
  (void)devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, text.c_str(), text.size());
  try {
    const Value& data = doc["data"];
    // Thrown as the same type as RapidJSON's failures, so one handler covers both.
    if (!data.IsArray()) throw xmbs::JsonAssertFailure("data is not an array");
    // The first bad record ends the loop; records before it stay stored and those after it are not
    // reached.
    for (const Value& r : data.GetArray()) ParseEventRecord(r);
  } catch (const xmbs::JsonAssertFailure&) {
    TraceLine(log_, 1, "InitEventInfo  error\n");
  }
}

bool EventRecords::DeleteOneEvent(uint32_t event_id) {
  std::lock_guard lock(writers_);
  EventNode* event = devices::FindNode<EventNode>(host_.event_table, event_id);
  if (event == nullptr) return false;
  // Cleared when a trigger's device is gone. The event then leaves memory but stays in the file,
  // so a later Load brings it back.
  bool file_too = true;
  for (devices::XMBS_Node* n = event->triggers.Head(); n != nullptr;
       n = xmbs::XMBS_List<devices::XMBS_Node>::Next(n)) {
    // The list is typed by the base node, so the entry's device id needs a checked downcast.
    const auto* entry = dynamic_cast<const HostSceneActionNode*>(n);
    if (entry == nullptr) continue;
    devices::QMD17InfoNode* dev = host_.FindDevice(entry->dev_id);
    if (dev == nullptr) {
      TraceLine(log_, 0, "DeleteEventFormJsonFile but no trigger device---%d\n",
                static_cast<int>(entry->dev_id));
      file_too = false;
      break;
    }
    // Takes off the first registration with this event id, one per trigger entry; a device named
    // by two entries loses two.
    DeviceEventNode* reg = dev->events.Head();
    while (reg != nullptr && reg->event_id != event_id) reg = xmbs::XMBS_List<DeviceEventNode>::Next(reg);
    if (reg != nullptr) delete dev->events.Remove(reg);
    TraceLine(log_, 0, "trace message\n");
  }
  if (file_too) {
    devices::FinalStableJsonEditor editor("data");
    // A failed step is traced and skips the ones after it, but the event still leaves memory, so
    // true does not vouch for the file.
    if (!editor.Load(kEventPath)) {
      TraceLine(log_, 0, "[DeleteOneEvent] Load failed:\n");
    } else if (!editor.DeleteEventById(event_id)) {
      TraceLine(log_, 0, "[DeleteOneEvent] Load event_id=%d\n", static_cast<int>(event_id));
    } else if (editor.Save(kEventPath)) {
      TraceLine(log_, 0, "[DeleteOneEvent] OK, removed event_id=%d\n", static_cast<int>(event_id));
    } else {
      TraceLine(log_, 0, "[DeleteOneEvent] Save failed\n");
    }
  }
  (void)host_.event_table.RemoveKey(event_id);
  // Retired like a replaced event, for readers that still hold it.
  retiring_.emplace_back(event);
  return true;
}

}  // namespace legacy::manager
