// Linkage events: entries of every kind in both list forms, the registrations they make
// on their devices, timed entries per weekday, reloads that replace rather than add,
// a bad record, and the refresh command's delete from memory and file.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <string>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/manager/linkage_events.h"
#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
using devices::DeviceEventNode;
using devices::EventNode;

// Drives EventRecords against the process-wide SmartHostData and a real data/event.json. Event
// builds one record as text, Write wraps records into the file, a load or a refresh message stores
// them, and Registered and TimeEntries read back what reached the devices and the time list. The
// host outlives a test, so the fixture sets the hub id and devices beforehand and empties the
// event table and time list afterwards. Two tests call EventRecords directly; the last goes
// through the manager's message handling.
std::string Event(int id, const std::string& trigger, const std::string& condition,
                  const std::string& breaker, int lock = 0) {
  return R"({"event_id":)" + std::to_string(id) + R"(,"event_name":"e)" + std::to_string(id) +
         R"(","scene_id":"12","double_exec":0,"status":1,"create_time":"2024-01-02 03:04:05","delay":0,)"
         R"("center_control_id":5,"center_control_lock":)" +
         std::to_string(lock) + R"(,"trigger":)" + trigger + R"(,"condition":)" + condition +
         R"(,"breaker":)" + breaker + "}";
}

// "kind/value/button/event" of a device's registrations.
template <class Device>
std::vector<std::string> Registered(Device* dev) {
  // Keeps list order, so the expectations also check that registrations follow the order of the
  // entries.
  std::vector<std::string> out;
  for (auto* n = dev->events.Head(); n != nullptr; n = xmbs::XMBS_List<DeviceEventNode>::Next(n))
    out.push_back(std::string(n->trigger_type.c_str()) + "/" + n->value.c_str() + "/" +
                  std::to_string(n->button) + "/" + std::to_string(n->event_id));
  return out;
}

// Counts the slots of one event and, if asked, lists their weekdays.
size_t TimeEntries(uint32_t event_id, std::vector<int32_t>* weekdays = nullptr) {
  auto& host = devices::SmartHostData::Instance();
  std::lock_guard l(host.time_events_mutex);
  size_t n = 0;
  for (auto* t = host.time_events.Head(); t != nullptr;
       t = xmbs::XMBS_List<devices::TimeEventNode>::Next(t)) {
    if (t->event_id != event_id) continue;
    ++n;
    // Inserting in front undoes the AddHead of the parser: slots stored as 5,3,1 come out as
    // 1,3,5.
    if (weekdays != nullptr) weekdays->insert(weekdays->begin(), t->weekday);
  }
  return n;
}

class EventTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // Equals the center_control_id that Event writes, so even a locked event would be accepted
    // unless a test changes the hub.
    devices::SmartHostData::Instance().hub_dev_id = 5;
    testing::AddDevice(25, 2);
    testing::AddDevice(26, 2);
  }
  void TearDown() override {
    auto& host = devices::SmartHostData::Instance();
    ManagerFixture::TearDown();
    testing::ClearEventTable();
    // Slots left in the shared host would be counted by a later test that uses the same event id.
    std::lock_guard l(host.time_events_mutex);
    while (auto* t = host.time_events.RemoveHead()) delete t;
  }
  void Write(const std::string& events) {
    // The temporary stream truncates the file and closes it at the end of the statement, so a
    // following Load sees the complete text.
    std::ofstream("data/event.json") << R"({"data":[)" << events << "]}";
  }
  EventRecords records_{devices::SmartHostData::Instance(), nullptr};
};

// Six entries, of which four become nodes: the timed one turns into weekday slots and "sensor" is
// an unknown kind. Device 77 is not set up, so its switch is kept in the event but registers
// nowhere.
const std::string kTriggers = R"([{"trigger_type":"switch","data":{"dev_id":"25","operat":"on","button":2}},)"
                              R"({"trigger_type":"power_on","data":{"dev_id":"26"}},)"
                              R"({"trigger_type":"env","data":{"dev_id":"26","temperature":"30"}},)"
                              R"({"trigger_type":"switch","data":{"dev_id":"77","operat":"on","button":1}},)"
                              R"({"trigger_type":"timed","data":{"time":"30 7 * * 1,3,5"}},)"
                              R"({"trigger_type":"sensor","data":{}}])";
// A single object rather than an array, which covers the other list form; dev_var adds a node but
// no registration.
const std::string kCondition =
    R"({"condition_type":"dev_var","data":{"dev_id":"25","key":"temp","rule":"=20"}})";
// Shows that a breaker registers on its device too, behind the two triggers of device 26.
const std::string kBreaker = R"({"breaker_type":"security","data":{"dev_id":"26","operat":"alarm"}})";

TEST_F(EventTest, EntriesRegisterOnTheirDevicesAndReloadsReplaceThem) {
  auto& host = devices::SmartHostData::Instance();
  Write(Event(3, kTriggers, kCondition, kBreaker));
  // The second pass loads the same file again and expects identical numbers: doubled registrations
  // or slots would show up here.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    ASSERT_EQ(records_.Load(), 0);
    auto* event = devices::FindNode<EventNode>(host.event_table, 3);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->scene_id, 12);
    EXPECT_EQ(event->triggers.count, 4u);  // switch, power_on, env, the unregistered switch
    EXPECT_EQ(event->conditions.count, 1u);
    EXPECT_EQ(event->breakers.count, 1u);
    EXPECT_EQ(Registered(host.FindDevice(25)), std::vector<std::string>{"switch/on/2/3"});
    EXPECT_EQ(Registered(host.FindDevice(26)),
              (std::vector<std::string>{"power_on/power_on/0/3", "env/30/0/3", "security/alarm/0/3"}));
    std::vector<int32_t> weekdays;
    // "1,3,5" makes three slots, and the second pass must find and reuse them.
    EXPECT_EQ(TimeEntries(3, &weekdays), 3u);
    EXPECT_EQ(weekdays, (std::vector<int32_t>{1, 3, 5}));
  }

  // One object instead of an array: no "env" kind; a breaker reads "breaker_type".
  Write(Event(4, R"({"trigger_type":"env","data":{"dev_id":"25"}})",
              R"({"condition_type":"time_hour_range","data":{"time":"0 8"}})",
              R"({"breaker_type":"switch","data":{"dev_id":"25","operat":"off","button":1}})"));
  ASSERT_EQ(records_.Load(), 0);
  auto* four = devices::FindNode<EventNode>(host.event_table, 4);
  ASSERT_NE(four, nullptr);
  // The env trigger is a lone object, a form in which that kind is skipped.
  EXPECT_EQ(four->triggers.count, 0u);
  EXPECT_EQ(TimeEntries(4), 1u);  // fewer than five fields: weekday 0
  // Loading event 4 drops earlier registrations of id 4 only, so the one of event 3 stays ahead of
  // the new one.
  EXPECT_EQ(Registered(host.FindDevice(25)), (std::vector<std::string>{"switch/on/2/3", "switch/off/1/4"}));
  EXPECT_NE(devices::FindNode<EventNode>(host.event_table, 3), nullptr);  // a load does not remove events

  // A record without "delay": the first event stays, nothing of the second is stored.
  std::string bad = Event(6, "[]", "[]", "[]");
  // The 10 characters are the member and its comma, so the text remains valid JSON and fails on
  // the missing field, not in the parser.
  bad.replace(bad.find(R"("delay":0,)"), 10, "");
  Write(Event(5, "[]", "[]", "[]") + "," + bad);
  // Still 0, because the result covers reading the file, not the records in it.
  ASSERT_EQ(records_.Load(), 0);
  EXPECT_NE(devices::FindNode<EventNode>(host.event_table, 5), nullptr);
  EXPECT_EQ(devices::FindNode<EventNode>(host.event_table, 6), nullptr);
}

TEST_F(EventTest, ATimedEntryOfAnotherCentreAddsNothing) {
  // The last argument sets center_control_lock to 1, which ties the timed entry to hub 5.
  Write(Event(7, R"([{"trigger_type":"timed","data":{"time":"30 7 * * 2"}}])", "[]", "[]", 1));
  // The hub is now 9 and no longer matches the record's 5, so weekday 2 gets no slot.
  devices::SmartHostData::Instance().hub_dev_id = 9;
  ASSERT_EQ(records_.Load(), 0);
  EXPECT_EQ(TimeEntries(7), 0u);
  EXPECT_EQ(EventRecords::TimeTextToTimestamp("garbage"), 0);
  // The exact number depends on the machine's time zone, so the test asks only for something other
  // than 0.
  EXPECT_NE(EventRecords::TimeTextToTimestamp("2024-01-02 03:04:05"), 0);
}

TEST_F(EventTest, RefreshCommandStoresDeletesAndPullsAndTheFileLoadsAtStart) {
  auto& host = devices::SmartHostData::Instance();
  // Device 25 exists and 99 does not, which gives the two deletes below their different outcomes
  // in the file.
  Write(
      Event(3, R"([{"trigger_type":"switch","data":{"dev_id":"25","operat":"on","button":2}}])", "[]", "[]") +
      "," +
      Event(8, R"([{"trigger_type":"switch","data":{"dev_id":"99","operat":"on","button":2}}])", "[]", "[]"));
  testing::Sink http;
  ASSERT_TRUE(http.Join(359));
  Create();
  ASSERT_NE(devices::FindNode<EventNode>(host.event_table, 3), nullptr);  // from the file on disk
  // A null content sends the message without its two fields; otherwise the text goes along as the
  // command to carry out.
  auto refresh = [&](const std::string* content) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x002D000B;
    if (content != nullptr) {
      m.SetUInt(0x5A0053, 1);
      m.SetString(0x5A0054, content->c_str());
    }
    Handle(m);
  };
  refresh(nullptr);
  const std::string del3 = R"({"actionType":"Del","event_id":3})";
  refresh(&del3);
  EXPECT_EQ(devices::FindNode<EventNode>(host.event_table, 3), nullptr);
  EXPECT_TRUE(Registered(host.FindDevice(25)).empty());
  // The search text has a space after the colon, which Event does not write, so it matches the
  // layout the file has once the delete has saved it.
  EXPECT_EQ(testing::Slurp("data/event.json").find("\"event_id\": 3"), std::string::npos);
  // A trigger device that is gone: memory only, the file keeps the event.
  const std::string del8 = R"({"actionType":"Del","event_id":8})";
  refresh(&del8);
  EXPECT_EQ(devices::FindNode<EventNode>(host.event_table, 8), nullptr);
  // Finding event 8 with that space also shows that the delete of event 3 rewrote the file and
  // kept its neighbour.
  EXPECT_NE(testing::Slurp("data/event.json").find("\"event_id\": 8"), std::string::npos);

  rapidjson::Document text;
  text.SetObject();
  const std::string pushed = Event(9, "[]", "[]", "[]");
  // The event travels as a string holding JSON, not as a nested object. Building it through
  // RapidJSON takes care of escaping the inner quotes, and passing the allocator copies the text
  // into the document.
  text.AddMember("event_data", rapidjson::Value(pushed.c_str(), text.GetAllocator()), text.GetAllocator());
  const std::string content = devices::CompactJsonText(text);
  refresh(&content);
  EXPECT_NE(devices::FindNode<EventNode>(host.event_table, 9), nullptr);
  // The inner record parses but has nothing beyond its id, so it is refused for its missing fields
  // and event 10 does not appear.
  const std::string broken = R"({"event_data":"{\"event_id\":10}"})";
  refresh(&broken);
  EXPECT_EQ(devices::FindNode<EventNode>(host.event_table, 10), nullptr);
  ASSERT_TRUE(http.Settle());
  // Five refreshes were sent and one id is expected, so the four that carried content must not
  // have caused a request.
  EXPECT_EQ(http.Ids(), std::vector<uint32_t>{0x002D000B});  // only the keyless refresh pulls
  DeleteManager();
  http.Stop();
}

}  // namespace
}  // namespace legacy::manager
