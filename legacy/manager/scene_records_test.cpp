// Scene records: the action builder's product rows, loading and reloading the scene
// file, the in-place merge of a changed action list, the refresh command, the scenes a
// start without the cloud finds on disk, and scenes nested past the depth bound.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <json/writer.h>
#include <rapidjson/document.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/manager/manager_test_fixture.h"
#include "legacy/manager/scene_records.h"

namespace legacy::manager {
namespace {
using devices::HostSceneActionNode;
using devices::HostSceneNode;
using testing::Sink;

// Records the synchronisation calls as "kind:scene:dev:type".
class RecordingSync : public SceneSync {
 public:
  // The reverse flag and both texts are dropped, so "plc:1:30:0" reads as scene 1, device 30, type
  // 0. A test that needs the command text sent to the panel cannot use this class.
  void DoSynScene2PLC(uint32_t s, int32_t, uint32_t d, const std::string&, const std::string&,
                      int32_t t) override {
    calls.push_back("plc:" + std::to_string(s) + ":" + std::to_string(d) + ":" + std::to_string(t));
  }
  void SyncKorvScene(uint32_t s, int32_t, uint32_t d, const std::string&, const std::string&,
                     int32_t t) override {
    calls.push_back("korv:" + std::to_string(s) + ":" + std::to_string(d) + ":" + std::to_string(t));
  }
  void SynDelScene2PLC(uint32_t s) override { calls.push_back("delplc:" + std::to_string(s)); }
  void SynDelScene2KORV(uint32_t s) override { calls.push_back("delkorv:" + std::to_string(s)); }
  // Nothing empties this list, so each expectation covers every call since the test began. A test
  // that loads twice has to account for the calls of both loads.
  std::vector<std::string> calls;
};

// Gives null for an id that is not in the table, which the tests use to tell a refused or deleted
// scene from a stored one.
HostSceneNode* Scene(uint32_t id) {
  return devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, id);
}

// "action_id/priority/command" of each action in list order.
std::vector<std::string> Actions(const HostSceneNode* scene) {
  // The list is walked as it stands and nothing is sorted here, so comparing the result also
  // checks that the records put the actions in priority order.
  std::vector<std::string> out;
  for (auto* a = scene->actions.Head(); a != nullptr; a = xmbs::XMBS_List<HostSceneActionNode>::Next(a))
    out.push_back(std::to_string(a->action_id) + "/" + std::to_string(a->priority) + "/" +
                  a->command.c_str());
  return out;
}

// The scene id goes in as quoted text and reverse as a number. The actions text is pasted in
// unescaped and must bring its own brackets: "[]" gives a scene with an empty list.
std::string SceneRecord(uint32_t id, const std::string& actions, int reverse = 0) {
  return R"({"scene_id":")" + std::to_string(id) + R"(","scene_type":"1","reverse":)" +
         std::to_string(reverse) + R"(,"is_default":"0","reverse_status":0,"scene_name":"s)" +
         std::to_string(id) + R"(","actions":)" + actions + "}";
}

// The content lands between quotes without escaping, so it must hold no quote or backslash. Device
// 25 is the plain one from SetUp; passing 30 gives an action on the panel bus.
std::string Switch(int action_id, int priority, const char* content, int dev = 25) {
  return R"({"cmd_type":"general","dev_id":)" + std::to_string(dev) +
         R"(,"product_code":"4010","protocol_version":1,"action_id":)" + std::to_string(action_id) +
         R"(,"dev_type":"3","ckey":1,"priority":)" + std::to_string(priority) +
         R"(,"index":0,"cmd":"open","cmd_content":")" + content + R"("})";
}

class SceneTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    testing::AddDevice(25, 2);
    testing::AddDevice(12, 2);
    testing::AddDevice(30, 2)->b_transit = 9;  // on the panel bus
  }
  void TearDown() override {
    // The scene table belongs to the process-wide host data, so scenes left here would show up in
    // the next test.
    testing::ClearSceneTable();
    ManagerFixture::TearDown();
  }
  void WriteScenes(const std::string& records) {
    // Opening the stream truncates the file, so each call replaces the earlier scenes. The
    // temporary stream closes at the end of the statement, which puts the text on disk before Load
    // reads it. Empty records give {"data":[]}.
    std::ofstream("data/sceneinfo.json") << R"({"data":[)" << records << "]}";
  }
  std::unique_ptr<HostSceneActionNode> Build(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    // RapidJSON's assertions throw here, for instance when a member has the wrong type. Turning
    // that into null lets the table treat it like an action the builder itself refuses.
    try {
      return records_.GetSceneActionFromActionData(d, 9);
    } catch (const xmbs::JsonAssertFailure&) {
      return nullptr;
    }
  }
  // Must stay declared before records_, which is built with a reference to it; members are
  // constructed in declaration order and destroyed in reverse.
  RecordingSync sync_;
  SceneRecords records_{devices::SmartHostData::Instance(), sync_, nullptr};
};

TEST_F(SceneTest, ActionBuilderRowsByProduct) {
  // A dev of 0 or a ckey of -1 means that the row leaves that field unchecked. The rows show the
  // conversions: temp 26 becomes hexadecimal "temp:1a", wind speed 6 becomes 5, colours not given
  // become 255, and "12:3" splits into device 12 and ckey 3.
  struct Case {
    const char* what;
    std::string json;
    const char* command;  // nullptr: no action
    uint32_t dev = 0;
    int32_t ckey = -1;
  } cases[] = {
      {"thermostat wind 6",
       R"({"cmd_type":"general","dev_id":25,"product_code":"3043","action_id":1,"protocol_version":1,"index":0,"cmd":"open","priority":1,"wind_speed":6})",
       "wind_speed:5"},
      {"thermostat temp",
       R"({"cmd_type":"general","dev_id":25,"product_code":"3043","action_id":1,"protocol_version":1,"index":0,"cmd":"x","priority":1,"temp":26})",
       "temp:1a"},
      {"white dimmer",
       R"({"cmd_type":"general","dev_id":25,"product_code":"4048","action_id":1,"protocol_version":1,"dev_type":"1","priority":1,"ckey":0,"index":0,"cmd":"set","cold_warm_colour":"warm","luminance":80})",
       "cold_warm_colour:warm,luminance:80"},
      {"white dimmer add",
       R"({"cmd_type":"general","dev_id":25,"product_code":"4048","action_id":1,"protocol_version":1,"dev_type":"1","priority":1,"ckey":0,"index":0,"cmd":"add_luminance","luminance":10})",
       "add_luminance:10"},
      {"colour dimmer red only",
       R"({"cmd_type":"general","dev_id":25,"product_code":"4016","action_id":1,"protocol_version":1,"dev_type":"1","priority":1,"ckey":0,"index":0,"cmd":"set","r":10})",
       "rgb:10,255,255"},
      {"air box pair",
       R"({"cmd_type":"general","dev_id":"12:3","product_code":"3050","priority":1,"action_id":1,"protocol_version":1,"index":0,"cmd":"open"})",
       "open:3", 12, 3},
      {"curtain open",
       R"({"cmd_type":"general","dev_id":25,"product_code":"4036","protocol_version":1,"action_id":1,"priority":1,"cmd":"open"})",
       "no_1:1", 25},
      {"hidden switch",
       R"({"cmd_type":"general","dev_id":25,"product_code":"4001","protocol_version":1,"action_id":1,"dev_type":"1","ckey":0,"index":0,"priority":1,"cmd":"shut"})",
       "no_1:0"},
      {"switch panel", Switch(1, 1, "no_2:1"), "no_2:1", 25},
      {"unknown device", Switch(1, 1, "x", 77), nullptr},
      {"device 0", Switch(1, 1, "x", 0), nullptr},
      {"text dev_id where an int is required",
       R"({"cmd_type":"general","dev_id":"25","product_code":"4036","protocol_version":1,"action_id":1,"priority":1,"cmd":"open"})",
       nullptr},
      {"no cmd_type", R"({"dev_id":25})", nullptr},
      {"unknown cmd_type", R"({"cmd_type":"other"})", nullptr},
      {"timed", R"({"cmd_type":"_timed","action_id":4,"cmd":"delay","priority":2,"cmd_content":"5"})", "5"},
      {"dueros",
       R"({"cmd_type":"_dueros","action_id":4,"cmd":"say","text":"hi","priority":2,"protocol_version":1})",
       "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = Build(c.json);
    // ASSERT leaves the whole test on a mismatch, so below this line a null node can only be a row
    // that expects null.
    ASSERT_EQ(node != nullptr, c.command != nullptr);
    if (node == nullptr) continue;
    EXPECT_STREQ(node->command.c_str(), c.command);
    if (c.dev != 0) {
      EXPECT_EQ(node->dev_id, c.dev);
    }
    if (c.ckey >= 0) {
      EXPECT_EQ(node->ckey, c.ckey);
    }
  }
  // An ae_action keeps its whole JSON text as the command, members in their given order. "30:1"
  // yields device 30, and as that device sits on the panel bus the action gets plc 1.
  auto ae = Build(
      R"({"cmd_type":"ae_action","dev_id":"30:1","action_id":"skipped","se":"Switch_1","action":"turn_on"})");
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->dev_id, 30u);
  EXPECT_EQ(ae->action_id, 0);  // a member of another type is skipped
  EXPECT_EQ(ae->plc, 1);
  EXPECT_STREQ(
      ae->command.c_str(),
      R"({"cmd_type":"ae_action","dev_id":"30:1","action_id":"skipped","se":"Switch_1","action":"turn_on"})");
}

TEST_F(SceneTest, LoadAddsUpdatesAndDeletesScenes) {
  // Scene 3 opens with a user_group action whose content "=7" sets is_default to 7 and marks the
  // scene's other actions with group 7. Its last action uses device 30, which is what makes the
  // scene's plc 1.
  WriteScenes(
      SceneRecord(1, "[" + Switch(1, 5, "no_1:1") + "]") + "," + SceneRecord(2, "[]") + "," +
      SceneRecord(
          3,
          R"([{"cmd_type":"set_dev_var","action_id":1,"cmd":"user_group","priority":0,"cmd_content":"=7","dev_id":0},)" +
              Switch(2, 1, "a") + "," + Switch(3, 2, "b", 30) + "]"));
  EXPECT_EQ(records_.Load(), 0);
  ASSERT_NE(Scene(1), nullptr);
  EXPECT_EQ(Scene(2), nullptr);  // a new scene without actions is not kept
  HostSceneNode* grouped = Scene(3);
  ASSERT_NE(grouped, nullptr);
  EXPECT_EQ(grouped->is_default, 7);
  // Two actions remain out of three, because the group action changes the scene and is not stored
  // in its list.
  EXPECT_EQ(Actions(grouped), (std::vector<std::string>{"2/1/a", "3/2/b"}));
  EXPECT_EQ(grouped->actions.Head()->group, 7);  // the group action itself took position 0
  EXPECT_EQ(grouped->actions.Tail()->group, 7);
  EXPECT_EQ(Scene(1)->actions.Head()->group, 0);
  EXPECT_EQ(grouped->plc, 1);
  EXPECT_TRUE(sync_.calls.empty());  // fresh_mode 0: no panel sync while loading

  // Scene 1 changes in place; scene 3 is gone.
  WriteScenes(SceneRecord(1, "[" + Switch(1, 5, "no_1:0") + "]", 1));
  // The pointer is taken before the reload so that the comparison below proves the node was
  // updated in place and not replaced by a new one.
  HostSceneNode* first = Scene(1);
  EXPECT_EQ(records_.Load(), 0);
  EXPECT_EQ(Scene(1), first);
  EXPECT_EQ(first->reverse, 1);
  EXPECT_EQ(Actions(first), std::vector<std::string>{"1/5/no_1:0"});
  EXPECT_EQ(Scene(3), nullptr);
  // Only the deletion is recorded, panel first and then KORV. The changed command and reverse
  // value of scene 1 cause no call during a file load.
  EXPECT_EQ(sync_.calls, (std::vector<std::string>{"delplc:3", "delkorv:3"}));

  // An empty list deletes every scene; a record that lacks a member ends the load.
  WriteScenes("");
  EXPECT_EQ(records_.Load(), 0);
  EXPECT_EQ(Scene(1), nullptr);
  // The second record has nothing but an id. Scene 4, read before it, stays, scene 5 is not
  // created, and Load still returns 0.
  WriteScenes(SceneRecord(4, "[" + Switch(1, 1, "x") + "]") + R"(,{"scene_id":"5"})");
  EXPECT_EQ(records_.Load(), 0);
  EXPECT_NE(Scene(4), nullptr);
  EXPECT_EQ(Scene(5), nullptr);
  // Compare this with the empty data list above: that one deletes every scene, while a file of two
  // characters leaves the table as it was. Both return 0; only the missing file below returns 1.
  std::ofstream("data/sceneinfo.json", std::ios::trunc) << "{}";
  EXPECT_EQ(records_.Load(), 0);
  EXPECT_NE(Scene(4), nullptr);  // too short to read: nothing changes
  std::remove("data/sceneinfo.json");
  EXPECT_EQ(records_.Load(), 1);
}

TEST_F(SceneTest, MergeKeepsMatchesRemovesTheRestAndInsertsByPriority) {
  // Action 2 has priority 1 and action 1 has priority 5, so the list starts as 2 and then 1. Only
  // action 2 is on the panel bus.
  WriteScenes(SceneRecord(1, "[" + Switch(1, 5, "A") + "," + Switch(2, 1, "B", 30) + "]"));
  ASSERT_EQ(records_.Load(), 0);
  HostSceneNode* scene = Scene(1);
  ASSERT_NE(scene, nullptr);
  rapidjson::Document d;
  d.Parse(("[" + Switch(1, 5, "A") + "," + Switch(3, 2, "C") + "]").c_str());
  // Action 1 matches and stays, action 2 is missing from the new list and goes, and action 3 with
  // priority 2 is inserted ahead of priority 5. With device 30 gone, the scene's plc falls back to
  // 0.
  records_.UpdateSceneNode(d, 0, scene);
  EXPECT_EQ(Actions(scene), (std::vector<std::string>{"3/2/C", "1/5/A"}));
  EXPECT_EQ(sync_.calls, std::vector<std::string>{"plc:1:30:0"});  // B left the panel scene
  EXPECT_EQ(scene->plc, 0);

  // A second action the builder refuses stops the merge after the first.
  d.Parse(("[" + Switch(1, 5, "A2") + R"(,{"cmd_type":"other"}])").c_str());
  // Action 1 takes its new text and reverse becomes 1 before the refusal. Action 3 survives
  // although the new list lacks it, because the merge stops before removing anything.
  records_.UpdateSceneNode(d, 1, scene);
  EXPECT_EQ(Actions(scene), (std::vector<std::string>{"3/2/C", "1/5/A2"}));
  EXPECT_EQ(scene->reverse, 1);

  // No incoming action matches: the reverse value stays.
  d.Parse(("[" + Switch(9, 1, "Z") + "]").c_str());
  // The list is replaced completely, as 9 matches neither 3 nor 1, yet the 0 passed here does not
  // overwrite the reverse value of 1.
  records_.UpdateSceneNode(d, 0, scene);
  EXPECT_EQ(scene->reverse, 1);
  EXPECT_EQ(Actions(scene), std::vector<std::string>{"9/1/Z"});
}

TEST_F(SceneTest, RefreshCommandAndTheScenesOnDiskAtStart) {
  // The file has to exist before Create, because the manager's constructor is what loads it.
  WriteScenes(SceneRecord(6, "[" + Switch(1, 1, "x") + "]"));
  Sink http;
  ASSERT_TRUE(http.Join(359));
  Create();
  ASSERT_NE(Scene(6), nullptr);  // loaded by the constructor from the file on disk
  // The first key says whether content follows and the second holds it. With null neither is set,
  // which the handler answers with a plain pull.
  auto refresh = [&](const char* content) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x002D000A;
    if (content != nullptr) {
      m.SetUInt(0x5A0053, 1);
      m.SetString(0x5A0054, content);
    }
    Handle(m);
  };
  refresh(nullptr);
  refresh(R"({"actionType":"Del","scene_id":"6"})");
  EXPECT_EQ(Scene(6), nullptr);
  // Here scene_data is a JSON text inside a JSON string, so the handler parses twice. The pushed
  // scene names no scene_type and ends up with 1.
  refresh(R"({"scene_data":"{\"scene_id\":\"8\",\"scene_name\":\"pushed\",\"actions\":[]}"})");
  ASSERT_NE(Scene(8), nullptr);  // a pushed scene is kept without actions
  EXPECT_STREQ(Scene(8)->scene_name.c_str(), "pushed");
  EXPECT_EQ(Scene(8)->scene_type, 1);
  refresh(R"({"scene_data":5})");
  refresh("not json");
  refresh(R"({"other":1})");
  EXPECT_TRUE(LogHas("HandleCmdRefreshScene scene_data invalid\n"));
  EXPECT_TRUE(LogHas("HandleCmdRefreshScene parse error: "));
  EXPECT_TRUE(LogHas("HandleCmdRefreshScene content without scene_data, fallback pull\n"));
  ASSERT_TRUE(http.Settle());
  // The four pulls come from the message without content, the deletion, the stored scene and the
  // object without scene_data. The scene_data of 5 and the text that is not JSON add none.
  EXPECT_EQ(http.Ids(), (std::vector<uint32_t>(4, 0x002D000A)));  // the rejected ones pull nothing
  DeleteManager();
  http.Stop();
}

// An action's member holds the deep value; storing the action writes it back as text,
// which recursed once a level: a file or push nested a million deep ended the runtime.
TEST_F(SceneTest, ScenesNestedPastTheBoundAreRefusedWhole) {
  WriteScenes(SceneRecord(6, "[" + Switch(1, 1, "x") + "]"));
  Sink http;
  ASSERT_TRUE(http.Join(359));
  Create();
  ASSERT_NE(Scene(6), nullptr);
  // The deep value sits in member "x" of an ae_action because such an action stores its whole
  // JSON, so the value would have to be written back as text.
  auto scene = [](uint32_t id, const std::string& deep) {
    return SceneRecord(id, R"([{"cmd_type":"ae_action","dev_id":25,"action_id":1,"x":)" + deep + "}]");
  };
  auto refresh = [&](const std::string& content) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x002D000A;
    m.SetUInt(0x5A0053, 1);
    m.SetString(0x5A0054, content.c_str());
    Handle(m);
  };
  struct Reader {
    const char* name;
    std::function<void(const std::string&)> read;
    uint32_t scene;            // the scene the text holds
    const char* refused_line;  // logged when it is refused (null: the file loader logs nowhere)
  } readers[] = {
      {"sceneinfo.json",
       [&](const std::string& deep) {
         // Scene 6 is repeated because a successful load deletes scenes the file leaves out. When
         // the file is refused, scene 6 must survive from before.
         WriteScenes(SceneRecord(6, "[" + Switch(1, 1, "x") + "]") + "," + scene(7, deep));
         EXPECT_EQ(records_.Load(), 0);
       },
       7, nullptr},
      {"a pushed scene",
       [&](const std::string& deep) { refresh(R"({"scene_data":)" + scene(8, deep) + "}"); }, 8,
       "HandleCmdRefreshScene parse error: 16 \n"},
      {"a pushed scene text",
       [&](const std::string& deep) {
         // Quoting makes the outer document shallow, so the first parse succeeds and the depth is
         // met only by the second one. That is why this reader expects the "scene_data invalid"
         // line and not the parse error.
         refresh(R"({"scene_data":)" + Json::valueToQuotedString(scene(9, deep).c_str()) + "}");
       },
       9, "HandleCmdRefreshScene scene_data invalid\n"},
  };
  std::vector<std::pair<std::string, std::string>> values = {
      {"arrays 1,000,000 deep", devices::testing::Nested(1000000, "[", "", "]")},
      {"objects 1,000,000 deep", devices::testing::Nested(1000000, R"({"a":)", "1", "}")},
  };
  const auto suite = devices::testing::DeepSuiteDocuments();
  values.insert(values.end(), suite.begin(), suite.end());
  for (const auto& [value, deep] : values) {
    const bool within = value.starts_with("i_");  // 500 arrays: the scene is stored
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(r.name) + " holding " + value);
      // The same line is logged for many values, so the count before the read is kept and exactly
      // one more is asked for. Otherwise a line from an earlier value would satisfy the check.
      const size_t logged = r.refused_line != nullptr ? Count(r.refused_line) : 0;
      r.read(deep);
      if (within) {
        ASSERT_NE(Scene(r.scene), nullptr);
        EXPECT_NE(std::string(Scene(r.scene)->actions.Head()->command.c_str()).find("[[[[]]]]"),
                  std::string::npos);
      } else {
        EXPECT_EQ(Scene(r.scene), nullptr);
        if (r.refused_line != nullptr) {
          EXPECT_TRUE(LogHas(r.refused_line, logged + 1));
        }
      }
      EXPECT_NE(Scene(6), nullptr);
      // A stored scene is deleted again, or the next refused value for this reader would find it
      // and fail the null check.
      if (Scene(r.scene) != nullptr)
        refresh(R"({"actionType":"Del","scene_id":")" + std::to_string(r.scene) + R"("})");
    }
  }
  DeleteManager();
  http.Stop();
  // The skip comes last so that the two generated values are still tested when the suite documents
  // are absent.
  if (suite.empty()) GTEST_SKIP() << xmbs::jsonsuite::kJsonSuiteAbsent;
}

}  // namespace
}  // namespace legacy::manager
