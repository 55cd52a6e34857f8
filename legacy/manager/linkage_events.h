// Linkage events: "./data/event.json" into the host's event table, each event with its
// trigger, condition and breaker entries, the registrations those entries make on their
// devices (what a device report walks) and the weekday entries of timed triggers.
// Storing an event replaces the registrations and time entries of the event it
// replaces, so a reload never doubles what fires.
//   EventRecords events(host, log);
//   events.Load();                 // 0 read, 1 missing, 2 unopenable
//   events.DeleteOneEvent(12);     // memory and file
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

class EventRecords {
 public:
  EventRecords(devices::SmartHostData& host, xmbs::XMBS_TraceLog* log) : host_(host), log_(log) {}

  int32_t Load();
  // The file's content: events up to the first bad one are stored.
  void LoadText(const std::string& text);
  // Builds and stores one event; throws JsonAssertFailure for a bad record, which is
  // then not stored.
  void ParseEventRecord(const rapidjson::Value& record);
  // ParseEventRecord under the writers' lock; false (nothing stored) for a bad record.
  bool StoreEvent(const rapidjson::Value& record);
  // Removes the event's trigger registrations and the event from memory and the file;
  // false when it is unknown.
  bool DeleteOneEvent(uint32_t event_id);

  // Held while device reports walk the registrations, which a store may drop.
  [[nodiscard]] std::unique_lock<std::mutex> ReadLock() { return std::unique_lock(writers_); }

  // Epoch seconds of "Y-M-D h:m:s" as local time without daylight saving; 0 otherwise.
  static int32_t TimeTextToTimestamp(const std::string& text);

 private:
  void LoadTextLocked(const std::string& text);
  // One list ("trigger", "condition", "breaker") of the record.
  void ParseEntries(const rapidjson::Value& record, const char* list, const char* kind_key,
                    devices::EventNode* event);
  devices::HostSceneActionNode* ParseEntry(const rapidjson::Value& entry, const std::string& kind,
                                           const char* list, bool array_form, devices::EventNode* event);
  void Register(uint32_t dev_id, const devices::EventNode& event, const char* kind, const std::string& value,
                uint32_t button, bool smart_fallback);
  void ParseTimedTrigger(const rapidjson::Value& entry, const devices::EventNode& event);
  // The registrations of the event id on every device, with the list holding each.
  using Registration = std::pair<xmbs::XMBS_List<devices::DeviceEventNode>*, devices::DeviceEventNode*>;
  std::vector<Registration> Registrations(uint32_t event_id);
  static void Drop(const std::vector<Registration>& registrations);

  devices::SmartHostData& host_;
  xmbs::XMBS_TraceLog* log_;
  std::mutex writers_;  // serialises the writers: the pump's handlers and the reload timer
  // Replaced events stay readable for a device report on another thread until the
  // second replacement after them.
  std::vector<std::unique_ptr<devices::EventNode>> retiring_, retired_;
};

}  // namespace legacy::manager
