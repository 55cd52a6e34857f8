// Event triggering: which registrations of a reporting device start their event's scene,
// how conditions decide, and what a relation's script runs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "legacy/devices/device_status.h"
#include "legacy/devices/local_files.h"
#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
using devices::DeviceEventNode;
using devices::EventNode;
using devices::HostSceneActionNode;
using devices::QMD17InfoNode;
using testing::Text;
using testing::UInt;

// The recording manager with a clock the test sets.
class ClockManager : public testing::RecordingManager {
 public:
  using RecordingManager::RecordingManager;
  // Stop runs here rather than being left to the base class: once this destructor finishes, `now`
  // is destroyed and virtual calls no longer reach this LocalTimeText, so manager work must have
  // ended before that.
  ~ClockManager() override { Stop(); }
  std::string now = "2026-01-05 08:30:00:000000";

 protected:
  // Tests assign `now` before the call that reads it. Time conditions use just its hour and
  // minute, so the text must keep the date, space and HH:MM layout of the default value.
  std::string LocalTimeText() const override { return now; }
};

// Builds a condition node and hands ownership to the caller. Conditions passed to Event() end up
// in that event's list, while a test that calls CheckCondition directly deletes its node itself.
HostSceneActionNode* Condition(const char* kind, uint32_t dev_id, const char* cmd, const char* command,
                               int32_t ckey = 0) {
  auto* c = new HostSceneActionNode();
  c->dev_type = kind;
  c->dev_id = dev_id;
  c->cmd = cmd;
  c->command = command;
  c->ckey = ckey;
  return c;
}

// Each test builds its case from two sides: Event() fills the global event table and Reg()
// attaches registrations to device 25. It then calls a trigger on the manager and reads the
// outcome from the recorded scene start messages and the log.
class EventTriggerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    dev_ = testing::AddDevice(25, 2);
    m_ = Create<ClockManager>();
  }
  // The event table belongs to the SmartHostData singleton, which outlives the fixture, so it is
  // emptied here. Otherwise the event ids of one test could still be found by the next.
  void TearDown() override {
    ManagerFixture::TearDown();
    testing::ClearEventTable();
  }
  // An event with its scene and conditions; the table owns it.
  EventNode* Event(uint32_t id, int32_t scene, std::vector<HostSceneActionNode*> conditions = {}) {
    auto* e = new EventNode();
    e->event_id = id;
    e->scene_id = scene;
    for (auto* c : conditions) e->conditions.AddTail(c);
    // Use a different id for each event within a test: assigning to a taken id replaces the stored
    // pointer, and nothing here frees the earlier node.
    devices::SmartHostData::Instance().event_table[id] = e;
    return e;
  }
  // Registrations are appended, so they are walked in the order of the Reg() calls, which the
  // tests on stopping and on scene order depend on. The event id is not checked against the table,
  // which lets a test register an event that does not exist.
  void Reg(const char* type, const char* value, uint32_t event_id, uint32_t button = 0) {
    auto* r = new DeviceEventNode();
    r->dev_id = dev_->dev_id;
    r->trigger_type = type;
    r->value = value;
    r->event_id = event_id;
    r->button = button;
    dev_->events.AddTail(r);
  }
  // Lists the scene ids in start order. The recording is never reset within a test, so later
  // expectations include the scenes of earlier triggers.
  std::vector<int64_t> Scenes() {
    std::vector<int64_t> out;
    for (const auto& run : m_->SceneRuns()) out.push_back(UInt(run, 0x5A0035));
    return out;
  }

  QMD17InfoNode* dev_ = nullptr;
  ClockManager* m_ = nullptr;
};

TEST_F(EventTriggerTest, SceneStartMessageCarriesItsKeys) {
  Event(1, 31);
  Reg("power_on", "power_on", 1);
  m_->EventAction_PowerOn(dev_);
  ASSERT_EQ(m_->SceneRuns().size(), 1u);
  const auto run = m_->SceneRuns()[0];
  EXPECT_EQ(run.msgId, 0x402D002Au);
  EXPECT_EQ(run.sender, 362u);
  EXPECT_EQ(run.receiver, 362u);
  EXPECT_EQ(UInt(run, 0x5A0035), 31);
  EXPECT_EQ(UInt(run, 0x5A004A), 0);
  EXPECT_EQ(UInt(run, 0x5A0077), 9);
  // A textual UUID has 36 characters in groups of 8-4-4-4-12. Index 14 is the first digit of the
  // third group, which holds the version, so '4' marks a random UUID.
  const std::string uuid = Text(run, 0x5A004E);
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  // The four pairs are the ones read above, so a key added to the message fails here even if the
  // existing values stay right.
  EXPECT_EQ(run.PairCount(), 4u);
  EXPECT_TRUE(LogHas("Event tigger by PoewOn nSceneID = [31] \n"));
}

TEST_F(EventTriggerTest, PowerOnRunsEveryPowerOnRegistrationWhoseConditionsHold) {
  Event(1, 11);
  Event(2, 12, {Condition("dev_var", 1, "user_manexist", "=1")});  // not met
  // Every condition of an event must hold. The switch condition is accepted and the variable
  // equals 0, so scene 13 starts, whereas event 2 asks the same variable for 1 and is passed over.
  Event(3, 13, {Condition("switch", 25, "open", "", 1), Condition("dev_var", 1, "user_manexist", "=0")});
  Reg("power_on", "power_on", 1);
  Reg("switch", "open", 1, 1);  // not a power-on registration
  Reg("power_on", "power_on", 2);
  Reg("power_on", "power_on", 9);  // no such event
  Reg("power_on", "power_on", 3);
  m_->EventAction_PowerOn(dev_);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{11, 13}));
  // Four registrations have the type power_on: those for events 1, 2, 9 and 3. The switch
  // registration does not add to the count, although it names an event that exists.
  EXPECT_TRUE(LogHas("PoewOn Event:deviceid = [25],productcode = [4010],centerID = [0]\n", 4));
  EXPECT_TRUE(LogHas("pEventNodeID = [9] \n"));
  EXPECT_TRUE(LogHas("PoewOn22222222222222222222\n", 2));
  // The power-on walk gets to its breaker message even after it has started scenes, unlike the
  // security walk, which returns at its first start.
  EXPECT_TRUE(LogHas("This PoewOn No event breaker[25]\n"));

  // A device without registrations logs both the missing trigger and the missing breaker and
  // starts nothing, so the total stays at the two runs from above.
  QMD17InfoNode bare;
  bare.dev_id = 40;
  m_->EventAction_PowerOn(&bare);
  EXPECT_TRUE(LogHas("This PoewOn No event trigger[40]\n"));
  EXPECT_TRUE(LogHas("This PoewOn No event breaker[40]\n"));
  EXPECT_EQ(m_->SceneRuns().size(), 2u);
}

TEST_F(EventTriggerTest, SecurityFiresTheFirstEventOfItsActionOnly) {
  Event(1, 21);
  Event(2, 22, {Condition("dev_var", 1, "user_manexist", "=1")});  // not met: go on
  Event(3, 23);
  Event(4, 24);
  Reg("security", "trigger", 1);
  Reg("security", "restore", 2);
  Reg("power_on", "restore", 4);  // not a security registration
  Reg("security", "bogus", 4);    // no action of that name
  Reg("security", "restore", 3);
  Reg("security", "restore", 4);  // after the first start: not reached
  // Action 2 matches the value "restore". The walk skips event 1, finds the condition of event 2
  // unmet and continues, passes the power_on and "bogus" entries, then starts scene 23 and returns
  // before the last registration.
  m_->EventAction_Security(dev_, 2);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{23}));
  EXPECT_TRUE(LogHas("Event tigger by Security But have no condition fit!= [22] \n"));
  EXPECT_TRUE(LogHas("Event tigger by Security nSceneID = [23] \n"));
  EXPECT_TRUE(LogHas("EventAction_Security nAction= [2] nEventParam=[-1] \n"));
  EXPECT_EQ(Count("This EventAction_Security No event breaker[25]\n"), 0u);  // returned at the start

  m_->EventAction_Security(dev_, 4);  // no registration of that action
  EXPECT_TRUE(LogHas("This EventAction_Security No event breaker[25]\n"));
  // Action 1 matches "trigger", so the registration that action 2 skipped now starts scene 21,
  // after the 23 already recorded.
  m_->EventAction_Security(dev_, 1);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{23, 21}));
}

TEST_F(EventTriggerTest, SwitchMatchesKeyAndStateIncludingTheDeviceState) {
  struct Case {
    const char* value;
    uint32_t button;
    int32_t key, state;
    uint32_t channel_state, relay_mask;
    bool fires;
  };
  // "open" wants state 1, "close" wants 0 and other words want -1. A passed state of -1 means the
  // state is read from the device: for key 2, bit 0x02 of the mask must be set, and the same bit
  // of channel_state then gives 1 or 0. If the mask bit is clear, the state stays -1.
  const Case cases[] = {
      {"open", 1, 1, 1, 0, 0, true},
      {"open", 1, 1, 0, 0, 0, false},
      {"close", 1, 1, 0, 0, 0, true},
      {"open", 2, 1, 1, 0, 0, false},        // another key
      {"open", 2, 2, -1, 0x02, 0x02, true},  // read from the device: on
      {"close", 2, 2, -1, 0x00, 0x02, true},
      {"open", 2, 2, -1, 0x02, 0x00, false},     // relay bit clear: state -1
      {"toggle", 2, 2, -1, 0x02, 0x00, true},    // which a word other than open/close wants
      {"toggle", 9, 9, -1, 0x1FF, 0x1FF, true},  // key outside the low byte: -1 too
  };
  uint32_t id = 0;
  // The device is shared by the cases, so each pass first deletes the previous registration and
  // uses a new event id. Otherwise an earlier case could fire as well and spoil the count.
  for (const Case& c : cases) {
    ++id;
    while (auto* r = dev_->events.RemoveHead()) delete r;
    Event(id, static_cast<int32_t>(100 + id));
    Reg("switch", c.value, id, c.button);
    dev_->channel_state = c.channel_state;
    dev_->channel_mask = c.relay_mask;
    const size_t before = m_->SceneRuns().size();
    m_->EventAction_Switch(dev_, c.key, c.state);
    const size_t after = m_->SceneRuns().size();
    // The comparison uses the growth in recorded runs, because the recording holds the starts of
    // all earlier cases too.
    EXPECT_EQ(after - before, c.fires ? 1u : 0u) << "case " << id;
  }
}

TEST_F(EventTriggerTest, SwitchWalksEveryRegistrationKindAndStopsOnUnmetConditions) {
  Event(1, 41);  // made for another event's condition
  Event(2, 42, {Condition("dev_var", 25, "dev_status.status_1", "=3")});
  Event(3, 43, {Condition("dev_var", 25, "dev_status.status_1", "=7")});
  // The trigger type is not compared when a switch is reported: this "env" entry fires because its
  // value and button fit, and scene 41 comes first in the result.
  Reg("env", "open", 1, 1);
  Reg("switch", "open", 2, 1);
  Reg("switch", "open", 3, 1);
  // The variable condition compares its number with the whole channel_state, not with one
  // channel's bit. The value 3 therefore meets "=3" and fails "=7", although both conditions name
  // status_1.
  dev_->channel_state = 3;
  m_->EventAction_Switch(dev_, 1, 1);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{41, 42}));
  EXPECT_TRUE(LogHas("Event tigger no condition by switch nSceneID = [41] \n"));
  EXPECT_EQ(Count("Event tigger no condition by switch nSceneID = [42] \n"), 0u);
}

TEST_F(EventTriggerTest, ConditionsDecideByKind) {
  auto* other = testing::AddDevice(30, 2);
  // The device named in the condition is the one examined, not the reporting device: "=5" holds
  // for device 30 while dev_ is what gets passed to CheckCondition.
  other->channel_state = 5;
  struct Case {
    const char* kind;
    uint32_t dev_id;
    const char* cmd;
    const char* command;
    const char* now;
    int32_t result;
  };
  // A result of 0 means the condition holds and 1 means it does not. Both ends of a time window
  // are excluded and seconds are dropped: with 08:00 to 09:00, 08:30:59 counts as 08:30 and holds,
  // while exactly 08:00 and 09:00 fail. At 23:00 a window from 22:00 to 06:00 fails, since 23:00
  // is not before 06:00.
  const Case cases[] = {
      {"switch", 25, "open", "", "", 0},
      {"dev_var", 1, "user_manexist", "=0", "", 0},
      {"dev_var", 1, "user_manexist", "=1", "", 1},
      {"dev_var", 1, "other_key", "=0", "", 1},
      {"dev_var", 1, "user_manexist", "", "", 1},  // a rule without a number
      {"dev_var", 30, "dev_status.status_2", "=5", "", 0},
      {"dev_var", 30, "dev_status.status_2", "=4", "", 1},
      {"dev_var", 31, "dev_status.status_2", "=0", "", 1},  // no such device
      {"", 25, "trigger", "", "", 0},                       // a security entry
      {"time", 25, "08:00", "09:00", "2026-01-05 08:00:00:000000", 1},
      {"time", 25, "08:00", "09:00", "2026-01-05 08:30:59:000000", 0},
      {"time", 25, "08:00", "09:00", "2026-01-05 09:00:00:000000", 1},
      {"time", 25, "22:00", "06:00", "2026-01-05 23:00:00:000000", 1},  // never across midnight
  };
  for (const Case& c : cases) {
    m_->now = c.now;
    auto* cond = Condition(c.kind, c.dev_id, c.cmd, c.command);
    EXPECT_EQ(m_->CheckCondition(dev_, cond), c.result)
        << c.kind << " " << c.cmd << " " << c.command << " " << c.now;
    delete cond;
  }
  EXPECT_TRUE(LogHas("Time event trigger,now=[08:30],begin=[08:00],end=[09:00]\n"));
  EXPECT_TRUE(LogHas("CheckCondition_Devvar --user_manexist=1\n"));
}

TEST_F(EventTriggerTest, SwitchConditionNotesTheChannelStatus) {
  // The stored text is a list of members without enclosing braces. The result is 0 as it is in
  // ConditionsDecideByKind, where no status was stored, so what this test adds is the check of the
  // logged command.
  devices::setDevvar(dev_, "dev_status", R"("status_1":0,"status_0":1)");
  auto* cond = Condition("switch", 25, "open", "", 0);
  EXPECT_EQ(m_->CheckCondition(dev_, cond), 0);
  delete cond;
  EXPECT_TRUE(LogHas("Here Need check strcmd = [open]\n"));
}

TEST_F(EventTriggerTest, RelationScripts) {
  struct Case {
    const char* script;
    int32_t legacy_scene;
    int64_t scene;  // -1: none started
  };
  // An empty script or "{}" falls back to uc_scene_id, provided that is not 0. Any other script
  // decides alone: target_id comes before id, may be text or an integer and must be positive. A
  // target_id of the wrong type does not fall back to id, and broken JSON does not fall back to
  // scene 3.
  const Case cases[] = {
      {"", 7, 7},
      {"{}", 8, 8},
      {"", 0, -1},
      {R"({"type":"scene","target_id":"15"})", 3, 15},
      {R"({"type":"scene","target_id":16})", 3, 16},
      {R"({"type":"scene","id":17})", 3, 17},
      {R"({"type":"scene","target_id":true,"id":18})", 3, -1},  // a target of another type
      {R"({"type":"scene","target_id":"0"})", 3, -1},
      {R"({"type":"scene","target_id":"-4"})", 3, -1},
      {R"({"type":"other","id":5})", 3, -1},
      {R"([1,2,3])", 3, -1},
      {R"({"type":)", 3, -1},
  };
  for (const Case& c : cases) {
    devices::RelationNode r;
    r.ctl_script = c.script;
    r.uc_scene_id = c.legacy_scene;
    const size_t before = m_->SceneRuns().size();
    m_->ExecuteRelationScript(&r);
    const auto runs = m_->SceneRuns();
    if (c.scene < 0) {
      EXPECT_EQ(runs.size(), before) << c.script;
      continue;
    }
    ASSERT_EQ(runs.size(), before + 1) << c.script;
    EXPECT_EQ(UInt(runs.back(), 0x5A0035), c.scene);
    // UInt gives -1 for a key the message does not carry. Starts by an event do carry this key,
    // with the value 0, so the two kinds of start can be told apart.
    EXPECT_EQ(UInt(runs.back(), 0x5A004A), -1) << "no resume key";
    EXPECT_EQ(UInt(runs.back(), 0x5A0077), 9);
  }
  EXPECT_TRUE(LogHas("[Script] Execute Legacy Scene: 7\n"));
  EXPECT_TRUE(LogHas("[Script] Execute JSON Scene: 16\n"));
  EXPECT_TRUE(LogHas("[Script] JSON Parse Error: [1,2,3]\n"));
  EXPECT_TRUE(LogHas("[Script] JSON Parse Error: {\"type\":\n"));

  const std::string device_script = R"({"type":"device","target_id":"12","se":"k1","action":"on"})";
  devices::RelationNode r;
  r.ctl_script = device_script.c_str();
  m_->ExecuteRelationScript(&r);
  // The command length equals the length of the script, which shows that the whole script is
  // passed on as the device command and not just its action.
  EXPECT_TRUE(LogHas("[Manager] HandleDeviceAEUp enter dev=12 from_cloud=0 topic= cmd_len=" +
                     std::to_string(device_script.size()) + "\n"));
  r.ctl_script = R"({"type":"dev","id":"12"})";  // "id" must be an integer
  m_->ExecuteRelationScript(&r);
  EXPECT_TRUE(LogHas("[Script] Error: Device ID not found in JSON.\n"));
}

// A reload rewrites the relation nodes on another thread while widget triggers read
// their scripts: every trigger runs one of the two whole scripts.
TEST_F(EventTriggerTest, WidgetTriggersReadRelationsWhileTheyReload) {
  // Embeds a script as a JSON string inside the relation file. Escaping quotes is enough because
  // neither script contains a backslash or a control character.
  auto file = [](const std::string& script) {
    std::string escaped;
    for (char c : script) {
      if (c == '"') escaped += '\\';
      escaped += c;
    }
    return R"({"data":[{"dev_id":"25","dev_type":"2","dev_channel":"k1","uc_id":"2","ctl_dev_addr":"press",)"
           R"("uc_scene_id":"1","uc_scene_name":"n","uc_scene_type":"1","ctl_dev_id":"0","ctl_dev_type":"0",)"
           R"("ctl_script":")" +
           escaped + "\"}]}";
  };
  // The scripts differ in scene id and greatly in length, so a read that mixed old and new text
  // would show up as a missing start or a wrong scene.
  const std::string scripts[] = {R"({"type":"scene","id":61})",
                                 R"({"type":"scene","id":62,"note":")" + std::string(300, 'x') + "\"}"};
  auto load = [&](int i) {
    std::ofstream("data/dev_relation.json", std::ios::trunc) << file(scripts[i % 2]);
    int32_t refresh = 0;
    return devices::LoadLocalData_RelationInfo(devices::SmartHostData::Instance(), &refresh);
  };
  // The first load finishes before the second thread starts, so even the first trigger finds a
  // relation to run.
  ASSERT_EQ(load(0), 0);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 1; i <= 300; ++i) (void)load(i);
    done = true;
  });
  size_t triggers = 0;
  // Triggers continue for as long as the reloads do, and number at least 50 even if the reloader
  // finishes early.
  while (!done || triggers < 50) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D00BC;
    m.SetUInt(0x5A0016, 25);
    m.SetString(0x5A0020, "k1");
    m.SetString(0x5A007B, "press");
    m.receiver = 362;
    ASSERT_EQ(m_->HandleEngineWidgetTrigger(m), 0u);
    ++triggers;
  }
  reloader.join();
  const std::vector<int64_t> scenes = Scenes();
  // One start per trigger means no trigger met an empty list or a doubled one. The final count of
  // one relation shows that reloading replaces nodes instead of adding to them.
  ASSERT_EQ(scenes.size(), triggers);
  for (int64_t id : scenes) ASSERT_TRUE(id == 61 || id == 62) << id;
  EXPECT_EQ(dev_->relations.count, 1u);
}

TEST_F(EventTriggerTest, WidgetTriggerRunsMatchingRelationsThenForwards) {
  auto add = [&](int32_t channel, const char* se, const char* event, int32_t scene) {
    auto* r = new devices::RelationNode();
    r->dev_channel = channel;
    r->se_name = se;
    r->event_name = event;
    r->uc_scene_id = scene;
    dev_->relations.AddTail(r);
  };
  add(0, "k1", "", 51);  // any event
  add(0, "k1", "press", 52);
  add(0, "k1", "release", 53);  // another event
  add(2, "k2", "", 54);         // by index
  add(0, "k3", "", 55);
  auto trigger = [&](uint32_t dev, const char* se, const char* event, uint32_t index) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D00BC;
    m.SetUInt(0x5A0016, dev);
    m.SetString(0x5A003E, "mapping");
    m.SetString(0x5A0020, se);
    m.SetString(0x5A007B, event);
    m.SetString(0x5A0054, "1");
    // Index 0 is left out of the message, so those cases also cover a trigger without that key;
    // the log still shows it as Idx=0.
    if (index != 0) m.SetUInt(0x5A0044, index);
    m.receiver = 362;
    return m_->HandleEngineWidgetTrigger(m);
  };
  EXPECT_EQ(trigger(25, "k1", "press", 0), 0u);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{51, 52}));
  EXPECT_TRUE(LogHas("[Manager] Trigger: Dev=25 SE=k1 Evt=press Val=1 (Idx=0)\n"));
  EXPECT_TRUE(LogHas("[Manager] Relation HIT! Executing...\n", 2));
  EXPECT_TRUE(LogHas(
      "[Manager] Forward trigger to automation_rule: Dev=25 SE=k1 Evt=press Val=1 RelationExecuted=1\n"));

  // No relation is called "x", so the match comes from the index alone: 2 equals the dev_channel
  // of the "k2" relation.
  EXPECT_EQ(trigger(25, "x", "press", 2), 0u);  // the index names channel 2
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{51, 52, 54}));
  // Finding no relation is not a failure: the trigger is still forwarded, with RelationExecuted=0.
  // An unknown device, device id 0 or an empty name returns -1 and starts nothing.
  EXPECT_EQ(trigger(25, "k9", "press", 0), 0u);
  EXPECT_TRUE(LogHas("RelationExecuted=0\n"));
  EXPECT_EQ(trigger(99, "k1", "press", 0), static_cast<uint32_t>(-1));
  EXPECT_EQ(trigger(0, "k1", "press", 0), static_cast<uint32_t>(-1));
  EXPECT_EQ(trigger(25, "", "press", 0), static_cast<uint32_t>(-1));
  EXPECT_EQ(Scenes().size(), 3u);

  // Through the table: the handler is registered.
  xmbs::XMBS_CTpdu m;
  // This message has neither an event nor a value. It still starts scene 55, because the "k3"
  // relation accepts any event.
  m.msgId = 0x402D00BC;
  m.SetUInt(0x5A0016, 25);
  m.SetString(0x5A0020, "k3");
  Handle(m);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{51, 52, 54, 55}));
}

// A reload on the timer thread replaces the registrations a report walks: every press
// sees exactly one of them, never both or none, and the event loaded twice fires once.
TEST_F(EventTriggerTest, ReloadsWhileReportsWalkFireEachPressOnce) {
  std::ofstream("data/event.json")
      << R"({"data":[{"event_id":7,"event_name":"e7","scene_id":"61","double_exec":0,"status":1,)"
         R"("create_time":"2024-01-02 03:04:05","delay":0,"center_control_id":5,"center_control_lock":0,)"
         R"("trigger":[{"trigger_type":"switch","data":{"dev_id":"25","operat":"open","button":1}}],)"
         R"("condition":[],"breaker":[]}]})";
  // The same file is loaded twice on purpose: if the second load added registrations instead of
  // replacing them, each press would start scene 61 twice.
  ASSERT_EQ(m_->LoadEventInfo(), 0);
  ASSERT_EQ(m_->LoadEventInfo(), 0);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    while (!done) (void)m_->Events().Load();
  });
  constexpr size_t kPresses = 300;
  for (size_t i = 0; i < kPresses; ++i) {
    // The count is checked after every press, because a press that fired twice and one that did
    // not fire would cancel out in a total taken at the end.
    const size_t before = m_->SceneRuns().size();
    m_->EventAction_Switch(dev_, 1, 1);
    ASSERT_EQ(m_->SceneRuns().size(), before + 1) << "press " << i;
  }
  done = true;
  reloader.join();
  for (int64_t scene : Scenes()) EXPECT_EQ(scene, 61);
}

}  // namespace
}  // namespace legacy::manager
