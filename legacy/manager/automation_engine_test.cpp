// The automation engine: the rule file, the rule and widget phases, mapping conditions,
// the "publish_event" action, and reloads while events are dispatched.
#include "legacy/manager/automation_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/small_stack.h"
#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
using devices::QMD17InfoNode;
using testing::Text;
using testing::UInt;

// Records every post; widget triggers are not handed to the pump.
class PostRecorder : public testing::QuickManager {
 public:
  using QuickManager::QuickManager;
  ~PostRecorder() override { Stop(); }
  std::atomic<bool> forward_widgets{false};
  int PostMessage(const xmbs::XMBS_CTpdu& m) override {
    posts_.Add(m);
    if (m.msgId == 0x402D00BC && !forward_widgets) return 0;
    return QuickManager::PostMessage(m);
  }
  std::vector<xmbs::XMBS_CTpdu> Posts(uint32_t id) const { return posts_.WithId(id); }

 private:
  testing::PduLog posts_;
};

class AutomationTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    dev_ = testing::AddDevice(25, 2);
    (void)testing::AddDevice(26, 2);
    m_ = Create<PostRecorder>();
    host().log = log_;
  }
  void TearDown() override {
    host().log = nullptr;
    ManagerFixture::TearDown();
  }
  static devices::SmartHostData& host() { return devices::SmartHostData::Instance(); }
  static void WriteRules(const std::string& text) {
    std::ofstream(kAutomationRulesPath, std::ios::trunc) << text;
  }
  static std::string Rule(const std::string& dev, const std::string& se, const std::string& event,
                          const std::string& scene, const std::string& extra = "") {
    return R"({"trigger_type":"device_event","name":"r)" + scene + R"(","trigger":{"device_id":)" + dev +
           R"(,"se":")" + se + R"(","event":")" + event + R"("},"actions":[{"type":"scene","scene_id":")" +
           scene + "\"}]" + extra + "}";
  }
  std::vector<int64_t> Scenes() {
    std::vector<int64_t> out;
    for (const auto& m : m_->Posts(0x402D002A)) out.push_back(UInt(m, 0x5A0035));
    return out;
  }
  QMD17InfoNode* dev_ = nullptr;
  PostRecorder* m_ = nullptr;
};

TEST_F(AutomationTest, RuleFileLoadsValidRulesAndSkipsTheRest) {
  WriteRules(
      R"({"data":[)" + Rule(R"("25")", "key_1", "_click", "7", R"(,"ID":41,"enabled":"1")") + "," +
      R"({"trigger_type":"timer","trigger":{}},)"
      R"({"trigger_type":"device_event"},)" +
      Rule("25", "key_1", "_click", "8") + "," +  // a JSON number as device id
      Rule(R"("99")", "key_1", "_click", "9") + "," +
      R"({"trigger_type":"device_event","trigger":{"device_id":"25","se":"a","event":"b"},"actions":[]},)"
      R"({"trigger_type":"device_event","name":"mixed","id":"42","enabled":0,)"
      R"("trigger":{"device_id":"26","se":"k2","event":"press"},)"
      R"("actions":[1,{"type":"device"},{"type":"scene","scene_id":"0"},{"type":"scene","scene_id":"12"}]},)"
      R"({"trigger_type":"device_event","name":"none","trigger":{"device_id":"26","se":"k3","event":"e"},)"
      R"("actions":[{"type":"scene","scene_id":5}]}]})");
  ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  ASSERT_EQ(dev_->automation_rules->size(), 1u);
  const devices::AutomationRule& r = dev_->automation_rules->front();
  EXPECT_EQ(r.id, 41);
  EXPECT_TRUE(r.enabled);
  ASSERT_EQ(r.triggers.size(), 1u);
  EXPECT_EQ(r.triggers[0].event, "_click");
  EXPECT_EQ(dev_->watched_states, (std::vector<std::string>{"key_1"}));
  const QMD17InfoNode* other = host().FindDevice(26);
  ASSERT_EQ(other->automation_rules->size(), 1u);
  EXPECT_EQ(other->automation_rules->front().id, 42);
  EXPECT_FALSE(other->automation_rules->front().enabled);
  ASSERT_EQ(other->automation_rules->front().actions.size(), 1u);
  EXPECT_EQ(other->automation_rules->front().actions[0].scene_id, 12);
  for (const char* line :
       {"[AutoRule] skip unsupported trigger_type=timer\n", "[AutoRule] skip missing trigger object\n",
        "[AutoRule] skip invalid trigger device_id=0 se=key_1 event=_click\n",
        "[AutoRule] skip missing device=99\n", "[AutoRule] skip empty actions device=25 event=b\n",
        "[AutoRule] skip unsupported action.type=device rule=mixed\n",
        "[AutoRule] skip invalid scene_id rule=mixed\n", "[AutoRule] skip no supported actions rule=none\n",
        "[AutoRule] loaded dev=25 se=key_1 event=_click scene_actions=1\n",
        "LoadLocalData_AutomationRuleInfo OK\n"})
    EXPECT_TRUE(LogHas(line)) << line;

  // A non-object element ends the load: the rules before it are kept, the others go.
  WriteRules(R"({"data":[)" + Rule(R"("26")", "k5", "e", "3") + ",7," + Rule(R"("25")", "k", "e", "4") +
             "]}");
  EXPECT_EQ(LoadLocalData_AutomationRuleInfo(host()), 99);
  EXPECT_TRUE(LogHas("LoadLocalData_AutomationRuleInfo exception\n"));
  EXPECT_TRUE(dev_->automation_rules->empty());
  EXPECT_EQ(other->automation_rules->size(), 1u);
  struct Case {
    const char* text;
    int32_t rc;
  } cases[] = {{"{ x", 99}, {"[]", 99}, {R"({"data":{}})", 99}, {"{}", 99}};
  for (const Case& c : cases) {
    WriteRules(c.text);
    EXPECT_EQ(LoadLocalData_AutomationRuleInfo(host()), c.rc) << c.text;
  }
  std::filesystem::remove(kAutomationRulesPath);
  EXPECT_EQ(LoadLocalData_AutomationRuleInfo(host()), -1);
  EXPECT_TRUE(LogHas("LoadLocalData_AutomationRuleInfo stat failed file=./data/automation_rules.json\n"));
  EXPECT_TRUE(other->automation_rules->empty());
}

TEST_F(AutomationTest, ReloadTwiceEachRuleFiresOnce) {
  WriteRules(R"({"data":[)" + Rule(R"("25")", "key_1", "_click", "7") + "]}");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  EngineDispatch(host(), m_, 25, "key_1", "_click", "1");
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{7}));
  const auto runs = m_->Posts(0x402D002A);
  EXPECT_EQ(UInt(runs[0], 0x5A0077), 9);
  EXPECT_EQ(runs[0].receiver, 362u);
  EXPECT_TRUE(LogHas("[AutoRule] matched dev=25 se=key_1 event=_click rule=r7\n"));
  EXPECT_TRUE(LogHas("[AutoRule] execute scene=7 rule=r7\n"));
}

TEST_F(AutomationTest, DispatchRunsRulesThenWidgetsWithIgnore) {
  WriteRules(R"({"data":[)" + Rule(R"("25")", "k12", "_click", "7") + "]}");
  ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  devices::CapabilityGroup group;
  group.name = "relay";
  group.ignore = "0";
  dev_->capabilities.push_back(group);
  dev_->capability_index["relay"] = &dev_->capabilities[0];
  dev_->panel_action_events.push_back({"Switch", "switch", "k12", {"relay"}, {}});
  dev_->panel_action_events.push_back({"Plain", "button", "", {"k12"}, {}});  // matched by its ae name

  EngineDispatch(host(), m_, 25, "k12", "_click", "0");  // the switch widget ignores 0
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{7}));
  auto widgets = m_->Posts(0x402D00BC);
  ASSERT_EQ(widgets.size(), 1u);
  EXPECT_EQ(Text(widgets[0], 0x5A003E), "button");
  EXPECT_EQ(UInt(widgets[0], 0x5A0044), 12);
  EXPECT_EQ(Text(widgets[0], 0x5A007B), "_click");
  EXPECT_TRUE(LogHas("[Engine] Ignored: Widget=[Switch] Val=[0] matches Ignore=[0]\n"));

  EngineDispatch(host(), m_, 25, "k12", "", "1");  // no event: no rule, widgets still hit
  EXPECT_EQ(Scenes().size(), 1u);
  widgets = m_->Posts(0x402D00BC);
  ASSERT_EQ(widgets.size(), 3u);
  EXPECT_EQ(Text(widgets[1], 0x5A003E), "switch");
  EXPECT_EQ(Text(widgets[1], 0x5A0054), "1");

  EngineDispatch(host(), m_, 25, "x9", "_click", "1");
  EXPECT_EQ(UInt(m_->Posts(0x402D00BC).back(), 0x5A0044), 12) << "no new trigger";
  EXPECT_TRUE(LogHas("[Engine] Warning: SE=[x9] received but no widget matched for Dev[25].\n"));
  EngineDispatch(host(), m_, 77, "k12", "_click", "1");
  EXPECT_TRUE(LogHas("[Engine] Dispatch Error: Device[77] not found.\n"));

  // A configuration rule without an event text never matches.
  auto rules = std::make_shared<std::vector<devices::AutomationRule>>(1);
  (*rules)[0].triggers.push_back({25, "k12", ""});
  (*rules)[0].actions.push_back({"scene", 0, 5, "", "", {}});
  dev_->automation_rules = rules;
  EngineDispatch(host(), m_, 25, "k12", "", "1");
  EXPECT_EQ(Scenes().size(), 1u);
}

TEST_F(AutomationTest, ConditionsOfMappings) {
  const FieldMap fields = {{"a", "0x23"}, {"b", "7"}, {"c", "010"}};
  struct Case {
    const char* condition;
    bool result;
  } cases[] = {
      {"", true},
      {"true", true},
      {"( a & 15 ) == 3", true},
      {"( a& 15 ) == 3", false},
      {"b >= 7", true},
      {"b > 7", false},
      {"c == 8", true},  // octal
      {"$b != 6", true},
      {"b == $b", true},
      {"b == $missing", false},
      {"b <> 7", false},
      {"b == 7 && a == 35", true},
      {"b == 7 && zz == 1", false},
      {"b == 6 && a == 35", false},
      {"nonsense", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(host(), c.condition, fields), c.result) << c.condition;
  EXPECT_TRUE(LogHas("[Eval-Debug] LHS Key [zz] not found.\n"));
  EXPECT_TRUE(LogHas("[Eval-Error] Parse failed: [nonsense]\n"));
  EXPECT_TRUE(LogHas("[Eval] 'a' (Val:3) == '3' (Val:3) => TRUE\n"));
  // A chain as long as a profile may hold takes no stack per comparison (its lines unlogged).
  host().log = nullptr;
  std::string chain = "b == 7";
  for (int i = 0; i < 20000; ++i) chain += " && b == 7";
  constexpr size_t kStack = base::testkit::kSanitizedBuild ? size_t{16} << 20 : size_t{1} << 20;
  ASSERT_TRUE(base::testkit::RunOnStack(kStack, [&] {
    EXPECT_TRUE(Eval(host(), chain, fields));
    EXPECT_FALSE(Eval(host(), chain + " && b == 8", fields));
    EXPECT_FALSE(Eval(host(), "b == 8 && " + chain, fields));
  }));
}

TEST_F(AutomationTest, IngressMapPostsMappingTriggers) {
  devices::EventMapping mapping;
  mapping.packet_id = "p1";
  mapping.items.push_back({"k3", "press", "b == 7", "$a"});
  mapping.items.push_back({"sw", "off", "b == 8", "0"});
  mapping.items.push_back({"sw", "on", "true", "$zz"});
  dev_->event_mappings.push_back(mapping);
  const FieldMap fields = {{"a", "0x23"}, {"b", "7"}};
  EXPECT_TRUE(IngressMap(host(), m_, dev_, "p1", fields));
  EXPECT_FALSE(IngressMap(host(), m_, dev_, "p2", fields));
  EXPECT_FALSE(IngressMap(host(), m_, nullptr, "p1", fields));
  EXPECT_FALSE(IngressMap(host(), m_, dev_, "", fields));
  const auto posts = m_->Posts(0x402D00BC);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Text(posts[0], 0x5A003E), "mapping");
  EXPECT_EQ(Text(posts[0], 0x5A0054), "0x23");
  EXPECT_EQ(UInt(posts[0], 0x5A0044), 3);
  EXPECT_EQ(Text(posts[1], 0x5A0054), "$zz");
  EXPECT_EQ(UInt(posts[1], 0x5A0044), -1) << "no index for sw";
  EXPECT_TRUE(IngressMap(host(), nullptr, dev_, "p1", fields));
  EXPECT_TRUE(LogHas("[IngressMap] manager_transmit null dev=25 se=k3 event=press\n"));
  EXPECT_TRUE(LogHas("[IngressMap] dev=25 packet=p1 se=k3 event=press val=0x23\n"));
}

TEST_F(AutomationTest, PublishEventActionDefaultsToClick) {
  WriteRules(R"({"data":[)" + Rule(R"("25")", "key_1", "_click", "7") + "]}");
  ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  std::vector<devices::DecodedField> params(2);
  std::snprintf(params[0].name, sizeof params[0].name, "se");
  std::snprintf(params[0].value, sizeof params[0].value, "key_1");
  std::snprintf(params[1].name, sizeof params[1].name, "state");
  std::snprintf(params[1].value, sizeof params[1].value, "1");
  auto& handler = host().receive_action_handlers.at("publish_event");
  EXPECT_EQ(handler(host(), "publish_event", params.data(), 2, nullptr, nullptr, 0, 25, nullptr, 0, log_), 0);
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{7}));
  EXPECT_TRUE(LogHas("    Event    : _click\n    Value    : 1\n"));
  EXPECT_EQ(handler(host(), "publish_event", params.data() + 1, 1, nullptr, nullptr, 0, 25, nullptr, 0, log_),
            -1);
  EXPECT_TRUE(LogHas("[Action] Error: publish_event missing 'se' param (DevID=25)\n"));
  EXPECT_STREQ(FindActionParam(params.data(), 2, "state"), "1");
  EXPECT_EQ(FindActionParam(params.data(), 2, "val"), nullptr);
}

// The rule starts its scene; the widget trigger comes back to the manager, whose rule
// phase starts it a second time, and nothing follows.
TEST_F(AutomationTest, PublishedEventRunsTheRuleAgainThroughItsWidget) {
  WriteRules(R"({"data":[)" + Rule(R"("25")", "key_1", "_click", "7") + "]}");
  ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  {
    std::lock_guard lock(dev_->config_lock);
    dev_->panel_action_events.push_back({"Key", "button", "key_1", {}, {}});
  }
  m_->forward_widgets = true;
  std::vector<devices::DecodedField> params(1);
  std::snprintf(params[0].name, sizeof params[0].name, "se");
  std::snprintf(params[0].value, sizeof params[0].value, "key_1");
  ASSERT_EQ(ActionPublishEvent(&host(), m_, params.data(), 1, 25, log_), 0);
  Drain();
  EXPECT_EQ(Scenes(), (std::vector<int64_t>{7, 7}));
  EXPECT_EQ(m_->Posts(0x402D00BC).size(), 1u);
  EXPECT_TRUE(LogHas(
      "[Manager] Forward trigger to automation_rule: Dev=25 SE=key_1 Evt=_click Val= RelationExecuted=0\n"));
}

// A reload swaps a device's rules whole: a dispatch on another thread sees either list,
// never a device without its rule, so each dispatch starts the scene exactly once.
TEST_F(AutomationTest, DispatchesDuringReloadsSeeWholeRuleLists) {
  WriteRules(R"({"data":[)" + Rule(R"("25")", "key_1", "_click", "7") + "]}");
  ASSERT_EQ(LoadLocalData_AutomationRuleInfo(host()), 0);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 200; ++i) (void)LoadLocalData_AutomationRuleInfo(host());
    done = true;
  });
  size_t dispatches = 0;
  while (!done || dispatches < 50) {
    EngineDispatch(host(), m_, 25, "key_1", "_click", "1", false);
    ++dispatches;
  }
  reloader.join();
  EXPECT_EQ(Scenes().size(), dispatches);
}

}  // namespace
}  // namespace legacy::manager
