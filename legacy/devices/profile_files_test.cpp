// The home profile split and device configurations, the capability model, and the
// IR/433, panel and relation files: golden loads, their merge rules, refused records at
// the start, middle and end of each file leaving memory unchanged, and documents nested
// past the depth bound through every reader of the data files.
#include "legacy/devices/capability.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/small_stack.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/home_profile.h"
#include "legacy/devices/json_editor.h"
#include "legacy/devices/local_files.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

using testing::DataDirTest;
using testing::Golden;
using testing::Host;
using testing::Nested;
using testing::Parse;
using testing::ReadText;

// A kind-1 record of the device list.
std::string Device(int id, const char* transit, const char* scripting) {
  // The id, transit and scripting values are placed between quotes, so the loader sees them as
  // JSON strings. They are not escaped, so callers pass plain digits.
  return R"({"_type":1,"dev_id":")" + std::to_string(id) +
         R"(","dev_type":"1","sub_addr":"0","interval":"0","center_control_id":"0","center_control_lock":0,)"
         R"("dev_name":"d","b_transit":")" +
         transit + R"(","b_scripting":")" + scripting +
         R"(","dev_addr":"00:00:00:00:01","product_code":"4012",)"
         R"("dev_locate":""})";
}

// Adds the golden device list to the data-directory fixture. Configurations, codes and relations
// attach to records that already exist, so most tests here load the list before anything else.
class HomeData : public DataDirTest {
 protected:
  // A failed ASSERT returns from this helper only; the calling test goes on. Calling it a second
  // time reloads the list over the records in memory, which the profile test uses.
  void LoadDevices() {
    Write("data/dev_list.json", Golden("dev_list.json"));
    ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  }
};

TEST_F(HomeData, ProfileSplitsItsFilesAndConfiguresDevices) {
  // The channels must be known before the profile is loaded, because a configuration's scripting
  // value "0" is resolved to the RS485 channel, here 7. Device 25 gets its pid from this set-up,
  // and device 12 ends with pid 3.
  SetChannels({{7, "RS485"}, {3, "QMD17"}});
  LoadDevices();
  Write("data/home_profile.json", Golden("home_profile.json"));
  ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
  // The profile has three configurations, but the second names a device that is not in the list,
  // so two are counted.
  EXPECT_TRUE(LogHas("[Load] Success. Updated 2 devices."));
  // protocols.json holds the protocols unchanged, and they are the definitions in use.
  rapidjson::Document profile = Parse(Golden("home_profile.json"));
  rapidjson::Document protocols = Parse(ReadText("data/protocols.json"));
  // RapidJSON compares objects without regard to member order, so this checks content alone. The
  // text search two lines down checks the four-space indentation of the written file.
  EXPECT_TRUE(protocols["packet_defs"] == profile["data"]["protocols"]);
  EXPECT_NE(Host().FindPacketDefById("sw.fixed"), nullptr);
  EXPECT_NE(ReadText("data/protocols.json").find("\n    \"packet_defs\": ["), std::string::npos);
  // device_configs.json: every configuration, rewritten.
  rapidjson::Document configs = Parse(ReadText("data/device_configs.json"));
  const rapidjson::Value& list = configs["device_configs"];
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_STREQ(list[0]["b_scripting"].GetString(), "7");  // "0" resolved to the RS485 channel
  EXPECT_TRUE(list[0]["bindings"].IsNull());
  EXPECT_FALSE(list[0]["capabilities"]["actions"][0].HasMember("ui"));
  EXPECT_STREQ(list[0]["meta_ui"]["config_ui"]["relay_binding"]["action"]["code"].GetString(),
               "device.binding.apply2");
  EXPECT_STREQ(list[0]["meta_ui"]["config_ui"]["relay_binding"]["action"]["label"].GetString(), "Bind");
  EXPECT_TRUE(list[0]["extra"] == profile["data"]["device_configs"][0]["extra"]);
  EXPECT_EQ(list[1]["b_scripting"].GetInt(), 7);  // no such device: written unchanged but for bindings
  EXPECT_TRUE(list[2]["bindings"].IsArray());
  // The records.
  QMD17InfoNode* d = Host().FindDevice(25);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pid, 7);
  EXPECT_TRUE(d->configured);
  // Binding turns the configuration's packet reference into a pointer to a loaded definition, so
  // the protocols have to be in use before the devices are configured.
  ASSERT_EQ(d->bound_packets.size(), 1u);
  EXPECT_STREQ(d->bound_packets[0]->id, "sw.fixed");
  ASSERT_EQ(d->event_mappings.size(), 1u);
  ASSERT_EQ(d->event_mappings[0].items.size(), 2u);
  // An item with an empty event is kept in the mapping rather than dropped, with "true" as its
  // condition text.
  EXPECT_EQ(d->event_mappings[0].items[1].event, "");
  EXPECT_EQ(d->event_mappings[0].items[1].condition, "true");
  // Both rules are stored, including the second, which is disabled. The enabled flag travels with
  // the rule and does not filter it out at load time.
  ASSERT_EQ(d->automation_rules->size(), 2u);
  const AutomationRule& r = (*d->automation_rules)[0];
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.conditions.size(), 1u);
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].type, "scene");
  EXPECT_EQ(r.actions[0].scene_id, 12);
  EXPECT_EQ(r.actions[1].type, "device");
  EXPECT_EQ(r.actions[1].dev_id, 26);
  EXPECT_EQ(r.actions[1].method, "on");
  // Parameter values are held as text, so a level of 5 is expected as "5".
  EXPECT_EQ(r.actions[1].params, (std::map<std::string, std::string>{{"level", "5"}, {"mode", "eco"}}));
  EXPECT_FALSE((*d->automation_rules)[1].enabled);
  // The names are expected in alphabetical order without repeats. The comparison is exact, so a
  // change in order or a duplicate fails.
  EXPECT_EQ(d->watched_states, (std::vector<std::string>{"hum", "key_1", "temp"}));
  ASSERT_EQ(d->capabilities.size(), 1u);
  EXPECT_EQ(d->capabilities[0].name, "Relay");
  EXPECT_EQ(d->capabilities[0].se, "Relay_1");
  ASSERT_EQ(d->panel_action_events.size(), 1u);
  EXPECT_EQ(d->panel_action_events[0].events[1].name, "Hold");
  // The index is keyed by the group's se, "Relay_1", and not by its name, "Relay".
  EXPECT_EQ(d->capability_index.count("Relay_1"), 1u);
  EXPECT_EQ(d->action_event_index.count("Key_2"), 1u);
  QMD17InfoNode* share = Host().FindDevice(12);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->pid, 3);
  EXPECT_TRUE(LogHas("[Load-Debug] polling but no packet define") == false);
  EXPECT_TRUE(LogHas("[Load-Debug] Dev=25 Automations Loaded Size=2"));
  // The indexes follow: pid 7 lists the bound definition.
  auto snap = Host().PacketSnapshot();
  // The index is keyed by the pid of the device, not by anything in the definition. It has to be
  // rebuilt after devices are configured, or pid 7 would not lead to the bound definition.
  ASSERT_EQ(snap->by_pid.count(7u), 1u);
  EXPECT_STREQ(snap->by_pid.at(7u)[0]->id, "sw.fixed");

  // The configuration survives a device-list reload.
  LoadDevices();
  // The record is looked up again, so the checks do not rely on a pointer taken before the list
  // was reloaded.
  d = Host().FindDevice(25);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->pid, 7);
  EXPECT_EQ(d->automation_rules->size(), 2u);
  EXPECT_EQ(d->bound_packets.size(), 1u);
}

// A fixed definition "<id>" with a one-byte header AA, or with hdr2 a two-byte header
// (which the sort would put first).
std::string ProtocolDef(const std::string& id, bool hdr2 = false) {
  // Both forms are four bytes long with one field at offset 1. With hdr2 that field lies over the
  // second header byte, 55, which the loader accepts.
  return R"({"id":")" + id + R"(","signature":{"type":"fixed","fixed_len":4,"headers":[")" +
         (hdr2 ? "AA 55" : "AA") + R"("]},"fields":[{"name":"cmd","type":"u8","offset":1}]})";
}

// A protocol file that fails its check: at start-up (no definitions in use) the ones
// accepted before the rejection are loaded, in file order, unsorted, without the
// built-in ones; on a reload the definitions in use stay. Both are logged.
TEST_F(HomeData, RejectedProtocolFileLoadsWhatCameBeforeAtStartUpOnly) {
  // This makes 65 definitions, d0 to d64, one more than a table can hold. The first 64 fit, so d63
  // is the last one loaded and d64 causes the rejection.
  std::string many;
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + ProtocolDef("d" + std::to_string(i));
  std::string fields;
  for (int i = 0; i < 49; ++i) fields += std::string(i ? "," : "") + R"({"name":"f","type":"u8"})";
  // The trailing comma lets each case append its bad definition directly. These two accepted
  // definitions are what a start-up load should be left with.
  const std::string head = ProtocolDef("one") + "," + ProtocolDef("two", true) + ",";
  // loaded is the number of definitions that come before the rejected one, and err is the exact
  // reason in the log. The case with "after" places a valid definition behind the bad one, to show
  // that loading stops at the rejection instead of skipping over it.
  const struct {
    std::string defs;
    size_t loaded;
    const char* err;
  } cases[] = {
      {many, 64, "packet_defs overflow"},
      {head + R"({"id":"bad","signature":{"type":"fixed","fixed_len":4},"fields":[)" + fields + "]}", 2,
       "fields overflow @ bad"},
      {head + R"({"id":"bad","signature":{"type":"fixed","fixed_len":0}},)" + ProtocolDef("after"), 2,
       "packet_def[bad] fixed_length invalid"},
      {head + R"({"id":"bad","signature":{"type":"len_prefixed","len_opt":{"offset":1,"size":3}}})", 2,
       "packet_def[bad] len_opt.size must be 1/2/4"},
      {head + R"({"id":"bad"})", 2, "packet_def[bad] signature missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Each case needs an empty table, or it would count as a reload and keep what the previous
    // case loaded. The indexes are rebuilt as well, so that lookups by id do not still find the
    // earlier definitions.
    Host().PublishPacketTable(std::make_shared<const PacketDefTable>());  // a fresh start
    BuildRuntimeIndexes(Host());
    Write("data/home_profile.json", R"({"data":{"protocols":[)" + c.defs + "]}}");
    // A rejected protocol list does not fail the profile load, so the result is 0 here too. The
    // outcome shows in the table and in the log.
    ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
    auto table = Host().PacketTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->defs.size(), c.loaded);
    if (c.loaded == 2) {
      EXPECT_STREQ(table->defs[0].id, "one");  // file order: a sort would put "two" first
      EXPECT_STREQ(table->defs[1].id, "two");
    }
    EXPECT_EQ(Host().FindPacketDefById("korvble.scene.manage"), nullptr);
    EXPECT_NE(Host().FindPacketDefById(c.loaded == 2 ? "two" : "d63"), nullptr);  // indexed too
    EXPECT_EQ(Host().FindPacketDefById("after"), nullptr);
    EXPECT_TRUE(LogHas(std::string("[Loader-Err] ./data/protocols.json rejected: ") + c.err + "; the " +
                       std::to_string(c.loaded) + " definitions before it are loaded\n"));
  }

  // A reload over definitions in use keeps them whole.
  Write("data/home_profile.json", R"({"data":{"protocols":[)" + head + ProtocolDef("three") + "]}}");
  // A file that passes replaces the two definitions left by the last case, and this time the
  // built-in ones are added: one, two and three plus two makes 5.
  ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
  ASSERT_EQ(Host().PacketTable()->defs.size(), 5u);  // with the two built-in ones
  // The same files now run as reloads. None of the accepted definitions may leak in: the first
  // case has 64 good ones before its error, yet the count has to stay at 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Write("data/home_profile.json", R"({"data":{"protocols":[)" + c.defs + "]}}");
    ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
    EXPECT_EQ(Host().PacketTable()->defs.size(), 5u);
    EXPECT_NE(Host().FindPacketDefById("three"), nullptr);
    EXPECT_NE(Host().FindPacketDefById("korvble.scene.manage"), nullptr);
    EXPECT_TRUE(LogHas(std::string("[Loader-Err] ./data/protocols.json kept the previous definitions: ") +
                       c.err + "\n"));
  }
}

TEST_F(HomeData, ProfileResultCodesAndEmptyData) {
  LoadDevices();
  // A missing file has its own result, 1, separate from the codes for files that exist but cannot
  // be used.
  std::filesystem::remove("data/home_profile.json");
  EXPECT_EQ(LoadLocalData_HomeProfile(Host()), 1);
  EXPECT_TRUE(LogHas("[Load] Big file not found: ./data/home_profile.json"));
  // Text that does not parse gives 4. A root that is not an object, or a data member that is
  // absent or not an object, gives 6. An empty data object is valid and gives 0.
  struct Case {
    const char* text;
    int32_t rc;
  } cases[] = {{"{", 4}, {"[]", 6}, {"{\"data\":[]}", 6}, {"{\"code\":1}", 6}, {"{\"data\":{}}", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write("data/home_profile.json", c.text);
    EXPECT_EQ(LoadLocalData_HomeProfile(Host()), c.rc);
  }
  // The split writes a file just for a section the profile contains. None of these texts has
  // protocols or configurations, so neither file appears, not even as an empty list.
  EXPECT_FALSE(std::filesystem::exists("data/protocols.json"));
  EXPECT_FALSE(std::filesystem::exists("data/device_configs.json"));
  EXPECT_TRUE(LogHas("[Load] Success. Updated 0 devices."));
  EXPECT_TRUE(LogHas("BuildRuntimeIndexes done"));
}

TEST_F(HomeData, RefusedConfigurationAnywhereChangesNoRecord) {
  SetChannels({{7, "RS485"}});
  LoadDevices();
  Write("data/home_profile.json", Golden("home_profile.json"));
  ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
  // If this record were applied before the bad one was found, device 25 would lose its two
  // automation rules. The size check in the loop would show that.
  const std::string good = R"({"dev_id":"25","b_scripting":"9","automations":[]})";
  const std::string bad_mapping = R"({"dev_id":"25","mappings":[5]})";
  const std::string bad_event = R"({"dev_id":"12","mappings":[{"event_map":[1]}]})";
  const std::string bad_rule = R"({"dev_id":"25","automations":["x"]})";
  // The bad record stands first, in the middle and last, and the final list has a number where an
  // object belongs. A good record comes before the bad one in three of the four, so applying
  // records while reading them would be caught.
  for (const std::string& configs : std::vector<std::string>{
           "[" + bad_mapping + "," + good + "]", "[" + good + "," + bad_event + "," + good + "]",
           "[" + good + "," + bad_rule + "]", "[" + good + ",3]"}) {
    SCOPED_TRACE(configs);
    Write("data/home_profile.json", R"({"data":{"device_configs":)" + configs + "}}");
    // One unusable configuration refuses all of them with 99, unlike a refused protocol below,
    // which leaves the result at 0.
    EXPECT_EQ(LoadLocalData_HomeProfile(Host()), 99);
    QMD17InfoNode* d = Host().FindDevice(25);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pid, 7);
    EXPECT_EQ(d->automation_rules->size(), 2u);
  }
  // A protocol the loader refuses keeps the definitions in use.
  Write("data/home_profile.json", R"({"data":{"protocols":[{"id":"x","signature":{"type":"nonsense"}}]}})");
  EXPECT_EQ(LoadLocalData_HomeProfile(Host()), 0);
  EXPECT_NE(Host().FindPacketDefById("sw.fixed"), nullptr);
  // The protocols file is written even though its content was refused, so the file on disk and the
  // definitions in memory can differ after such a load.
  EXPECT_NE(ReadText("data/protocols.json").find("nonsense"), std::string::npos);
}

// A flat code is split at its dot: "relay_1.on" becomes action "on" in the group with se
// "Relay_1". Relay and backlight groups drop the number from their name, while key groups keep it,
// as in "Key_3/Key_3". Entries with an empty code, entries that are not objects and events without
// a dot give nothing.
TEST(Capability, FlatAndStructuredDescriptions) {
  // An explicit target or se decides the group in place of the code's prefix. Structured AE or
  // widgets entries replace the flat lists altogether, so relay_1.on and key_1.x in those cases
  // leave no trace. A plain string event serves as both id and name, an event with an empty id is
  // dropped, and so is a widget without se.
  struct Case {
    const char* name;
    const char* json;
    const char* groups;   // name/se:code,code;...
    const char* widgets;  // name/se/type:id=name,...;...
  } cases[] = {
      {"flat relay actions", R"({"actions":[{"code":"relay_1.on"},{"code":"relay_1.off"},{"code":""},5]})",
       "Relay/Relay_1:on,off;", ""},
      {"target and se choose the group",
       R"({"capabilities":{"actions":[{"code":"x.on","target":"backlight_2"},{"code":"y","se":"key_3"}]}})",
       "Backlight/Backlight_2:on;Key_3/Key_3:y;", ""},
      {"AE wins over actions",
       R"({"AE":[{"name":"G","se":"s","ae":["a",3,null],"actions":[{"code":"c","name":"n"}]}],"actions":[{"code":"relay_1.on"}]})",
       "G/s:c;", ""},
      {"flat events", R"({"events":[{"code":"key_2.press"},{"code":"key_2.long_press"},{"code":"plain"}]})",
       "", "Key_2/Key_2/button:press=press,long_press=long_press;"},
      {"structured widgets",
       R"({"widgets":[{"name":"W","type":"t","se":"S","events":["tap",{"id":"","name":"x"},{"id":"i","name":"n"}]},{"name":"no se"}],"events":[{"code":"key_1.x"}]})",
       "", "W/S/t:tap=tap,i=n;"},
  };
  // Flattening the groups into one string makes a mismatch print the whole result, and it checks
  // the order of groups and actions as well as their content.
  auto describe_groups = [](const std::vector<CapabilityGroup>& groups) {
    std::string out;
    for (const auto& g : groups) {
      out += g.name + "/" + g.se + ":";
      for (size_t i = 0; i < g.actions.size(); ++i) out += (i ? "," : "") + g.actions[i].code;
      out += ";";
    }
    return out;
  };
  // An event is written as id=name, which shows when a missing name has been filled in from the
  // id.
  auto describe_widgets = [](const std::vector<PanelActionEvent>& widgets) {
    std::string out;
    for (const auto& w : widgets) {
      out += w.name + "/" + w.se + "/" + w.type + ":";
      for (size_t i = 0; i < w.events.size(); ++i)
        out += (i ? "," : "") + w.events[i].id + "=" + w.events[i].name;
      out += ";";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CapabilityGroup> groups;
    std::vector<PanelActionEvent> widgets;
    ASSERT_EQ(ParseVrnqCapability(Host(), c.json, &groups, &widgets), 0);
    EXPECT_EQ(describe_groups(groups), c.groups);
    EXPECT_EQ(describe_widgets(widgets), c.widgets);
  }
  // The vectors start with one element each, to tell "left alone" from "cleared". Empty text
  // returns -1 before the outputs are touched, whereas text that does not parse returns -2 with
  // them already emptied.
  std::vector<CapabilityGroup> groups(1);
  std::vector<PanelActionEvent> widgets(1);
  EXPECT_EQ(ParseVrnqCapability(Host(), "", &groups, &widgets), -1);
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_EQ(ParseVrnqCapability(Host(), "{", &groups, &widgets), -2);
  EXPECT_TRUE(groups.empty());
  // Valid JSON whose root is not an object has a third code, so callers can tell it from a parse
  // error.
  EXPECT_EQ(ParseVrnqCapability(Host(), "[]", &groups, &widgets), -3);
}

// An apply action gets one key_N parameter per slot, filled with the scene value or "0". In the
// first case slots 1 to 3 get "5", then the action's own params override key_2 with "9". Without
// usable slots, key_count decides how many keys there are, and it may be a number or a string.
TEST(Capability, BindingParametersAndScalarTexts) {
  // For other actions, a schema's default becomes text, true giving "1", and an object without a
  // usable default gives an empty string. Direct params follow another rule: an empty string or an
  // array is left out, and false becomes "0".
  struct Case {
    const char* json;
    std::map<std::string, std::string> params;
  } cases[] = {
      {R"({"actions":[{"code":"device.binding.apply","se":"device","params":{"key_2":"9"}}],
          "binding_schema":{"slots":[1,2,3],"scene_value":5}})",
       {{"param_id", "relay_config"}, {"key_1", "5"}, {"key_2", "9"}, {"key_3", "5"}}},
      {R"({"actions":[{"code":"device.binding.apply"}],"product_traits":{"key_count":"4"}})",
       {{"param_id", "relay_config"}, {"key_1", "0"}, {"key_2", "0"}, {"key_3", "0"}, {"key_4", "0"}}},
      {R"({"actions":[{"code":"device.binding.apply"}],"product_traits":{"key_count":2},"binding_schema":{"slots":[]}})",
       {{"param_id", "relay_config"}, {"key_1", "0"}, {"key_2", "0"}}},
      {R"({"actions":[{"code":"relay_1.set","params_schema":{"a":{"default":true},"b":{"value":2.5},"c":{},"d":3}}]})",
       {{"a", "1"}, {"b", ""}, {"c", ""}}},
      {R"({"actions":[{"code":"relay_1.set","params":{"a":1,"b":"","c":false,"d":[1]}}]})",
       {{"a", "1"}, {"c", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<CapabilityGroup> groups;
    std::vector<PanelActionEvent> widgets;
    ASSERT_EQ(ParseVrnqCapability(Host(), c.json, &groups, &widgets), 0);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].actions.size(), 1u);
    EXPECT_EQ(groups[0].actions[0].params, c.params);
  }
  std::vector<CapabilityGroup> groups;
  std::vector<PanelActionEvent> widgets;
  // With se "device" the group is called "Binding", and the action code loses just its leading
  // "device." part.
  ASSERT_EQ(ParseVrnqCapability(Host(), R"({"actions":[{"code":"device.binding.apply","se":"device"}]})",
                                &groups, &widgets),
            0);
  EXPECT_EQ(groups[0].name, "Binding");
  EXPECT_EQ(groups[0].actions[0].code, "binding.apply");
  // The first letter is raised only when the text has the underscore form of a prefix; a bare
  // "relay" comes back unchanged.
  EXPECT_EQ(CapitalizeGroupPrefix("relay_"), "Relay_");
  EXPECT_EQ(CapitalizeGroupPrefix("key_"), "Key_");
  EXPECT_EQ(CapitalizeGroupPrefix("relay"), "relay");
  // A code that ends in a dot has no short form after it, so it is returned whole rather than as
  // an empty string.
  EXPECT_EQ(EventShortCode("a.b."), "a.b.");
  EXPECT_EQ(CapabilityGroupName("device"), "Binding");
}

TEST_F(HomeData, IrCodesMergeAndRefuseWhole) {
  LoadDevices();
  Write("data/ir433.json", Golden("ir433.json"));
  ASSERT_EQ(LoadLocalData_IR433Info(Host()), 0);
  ASSERT_EQ(LoadLocalData_IR433Info(Host()), 0);  // twice: no node added
  QMD17InfoNode* d = Host().FindDevice(25);
  ASSERT_EQ(d->ir433_codes.count, 2u);
  // A node is identified by sub id and key together: "power_on" exists under sub ids 1 and 2, with
  // different frequencies.
  IR433Node* n = Host().FindIR433Node(d, 2, "power_on");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->frequency, 0u);
  EXPECT_EQ(n->send_number, 0u);
  EXPECT_EQ(Host().FindIR433Node(d, 1, "power_on")->frequency, 38000u);
  Write("data/ir433.json", R"({"data":[{"dev_id":25,"sub_id":2,"type":1,"key":"power_on","value":"new"}]})");
  ASSERT_EQ(LoadLocalData_IR433Info(Host()), 0);
  // The pointer n was taken before this load. Seeing the new value through it shows that the
  // existing node was updated in place and not replaced.
  EXPECT_STREQ(n->value.c_str(), "new");
  // Sub id 9 is new to the device, so merging this record would raise the count from 2 to 3. The
  // bad record differs in having its dev_id as a string, where this file needs a number.
  const std::string good = R"({"dev_id":25,"sub_id":9,"type":1,"key":"k","value":"v"})";
  const std::string bad = R"({"dev_id":"25","sub_id":9,"type":1,"key":"k2","value":"v"})";
  for (const std::string& list :
       std::vector<std::string>{"[" + bad + "," + good + "]", "[" + good + "," + bad + "," + good + "]",
                                "[" + good + "," + bad + "]", "[" + good + ",3]"}) {
    SCOPED_TRACE(list);
    Write("data/ir433.json", "{\"data\":" + list + "}");
    // A refused file still returns 0, so refusal has to be read from the unchanged count and from
    // the log.
    EXPECT_EQ(LoadLocalData_IR433Info(Host()), 0);
    EXPECT_EQ(d->ir433_codes.count, 2u);
  }
  EXPECT_TRUE(LogHas("InitIR433Info  error"));
  // Missing data, text that is not JSON, data of the wrong type and a cut-off object are all
  // reported as 0 too. Only a file that is not there gives -1.
  for (const char* text : {"{}", "ab", "{\"data\":{}}", "{"}) {
    Write("data/ir433.json", text);
    EXPECT_EQ(LoadLocalData_IR433Info(Host()), 0) << text;
  }
  std::filesystem::remove("data/ir433.json");
  EXPECT_EQ(LoadLocalData_IR433Info(Host()), -1);
}

TEST_F(HomeData, PanelActionEventsAndGroups) {
  Write("data/dev_list.json", "{\"dev_list\":[" + Device(12, "3", "0") + "," + Device(25, "3", "0") + "]}");
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  // Device 25 begins with two blank capabilities. Finding none after the load shows that its list
  // was replaced, not added to.
  Host().FindDevice(25)->capabilities.resize(2);
  Write("data/vrnqaeinfo.json", Golden("vrnqaeinfo.json"));
  ASSERT_EQ(LoadLocalData_VRNQAeInfo(Host()), 0);
  // This line is logged although the load returns 0 and the device records below are filled in, so
  // it does not mean that the file was refused.
  EXPECT_TRUE(LogHas("VRNQAeInfo Code Error or not 100000"));
  QMD17InfoNode* d = Host().FindDevice(12);
  ASSERT_EQ(d->capabilities.size(), 1u);
  EXPECT_EQ(d->capabilities[0].ae, (std::vector<std::string>{"relay_1.on", "3"}));
  EXPECT_EQ(d->capabilities[0].panel_url, "http://x");
  ASSERT_EQ(d->panel_action_events.size(), 1u);
  EXPECT_EQ(d->panel_action_events[0].ae, (std::vector<std::string>{"key_1.press"}));
  // Events loaded from this file are indexed by their full ae text, "key_1.press", whereas the
  // profile test finds its widget under "Key_2".
  EXPECT_EQ(d->action_event_index.count("key_1.press"), 1u);
  EXPECT_TRUE(Host().FindDevice(25)->capabilities.empty());
  // A widget event that is not an object refuses the file: no device changes.
  Write("data/vrnqaeinfo.json", R"({"code":100000,"data":{"dev_list":[{"dev_id":25,"AE":[{"name":"n"}]},
      {"dev_id":12,"widgets":[{"se":"x","events":[1]}]}]}})");
  // The record for device 25 is valid and comes first. It must still gain no capability, so the
  // whole file has to be checked before any device is changed.
  EXPECT_EQ(LoadLocalData_VRNQAeInfo(Host()), 2);
  EXPECT_TRUE(Host().FindDevice(25)->capabilities.empty());
  EXPECT_EQ(d->capabilities.size(), 1u);
  Write("data/vrnqaeinfo.json", "[1]");
  EXPECT_EQ(LoadLocalData_VRNQAeInfo(Host()), 2);

  Write("data/vrnqgroup.json", Golden("vrnqgroup.json"));
  ASSERT_EQ(LoadLocalData_VrnqGroup(Host()), 0);
  ASSERT_EQ(Host().vrnq_groups.size(), 1u);
  const VrnqGroup& g = Host().vrnq_groups.at(5);
  EXPECT_EQ(g.name, "second");
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[0].ae, "3");
  EXPECT_EQ(g.members[1].dev_id, 8);
  // A batch without data leaves the groups as they were, as does the text below that does not
  // parse. Neither clears the map first.
  LoadVrnqGroupBatch(Host(), R"({"code":100000})");
  EXPECT_EQ(Host().vrnq_groups.size(), 1u);
  EXPECT_TRUE(LogHas("LoadVrnqGroupBatch Success, Total Groups: 1"));
  LoadVrnqGroupBatch(Host(), "{");
  EXPECT_TRUE(LogHas("LoadVrnqGroupBatch JSON Parse Error offset"));
  EXPECT_EQ(Host().vrnq_groups.size(), 1u);
  std::filesystem::remove("data/vrnqgroup.json");
  EXPECT_EQ(LoadLocalData_VrnqGroup(Host()), 1);
}

TEST_F(HomeData, RelationsMergeInPlaceAndFollowTheRefreshValue) {
  LoadDevices();
  Write("data/dev_relation.json", Golden("dev_relation.json"));
  // The refresh value is read and written by the loader. Zero merges the records of all devices; a
  // device id limits the merge to that device.
  int32_t refresh = 0;
  ASSERT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), 0);
  ASSERT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), 0);  // unchanged file: nothing added
  QMD17InfoNode* d = Host().FindDevice(25);
  ASSERT_EQ(d->relations.count, 2u);
  // New relations stay in list order: the scene relation is at the head and the click relation
  // follows it. Loading the same file twice must not add a third.
  RelationNode* click = XMBS_List<RelationNode>::Next(d->relations.Head());
  EXPECT_STREQ(click->event_name.c_str(), "_click");
  EXPECT_STREQ(click->se_name.c_str(), "key_1");
  EXPECT_EQ(d->relations.Head()->uc_scene_id, 12);
  EXPECT_STREQ(d->relations.Head()->ctl_script.c_str(), "on()");
  // Device 40 is kept in the smart device table, so its relations hang on a different kind of
  // record than those of device 25.
  EXPECT_EQ(Host().FindSmartDevice(40)->relations.count, 1u);
  EXPECT_TRUE(LogHas("[Relation] Loaded: Dev=25, SE=1, Evt=relay_1, ScriptLen=4"));
  // Restricted to one device, then cleared.
  Write("data/dev_relation.json", R"({"data":[
    {"dev_id":"25","dev_type":"3","dev_channel":"1","uc_id":"2","ctl_dev_addr":"relay_1","uc_scene_id":"77",
     "uc_scene_name":"Night","uc_scene_type":"1","ctl_dev_id":"26","ctl_dev_type":"3"},
    {"dev_id":"40","dev_type":"9","dev_channel":"2","uc_id":"2","ctl_dev_addr":"x","uc_scene_id":"78",
     "uc_scene_name":"Cam","uc_scene_type":"1","ctl_dev_id":"0","ctl_dev_type":"0"}]})");
  // The file now has a new scene for both devices. With 40 as the refresh value, device 40 moves
  // to scene 78 while device 25 keeps scene 12 and ignores 77. The value is then reset to 0, so
  // the limit applies to one load.
  refresh = 40;
  ASSERT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), 0);
  EXPECT_EQ(refresh, 0);
  EXPECT_EQ(d->relations.Head()->uc_scene_id, 12);
  EXPECT_EQ(Host().FindSmartDevice(40)->relations.Head()->uc_scene_id, 78);
  // A refused record anywhere: nothing merges, the refresh value is cleared.
  const std::string good =
      R"({"dev_id":"25","dev_type":"3","dev_channel":"5","uc_id":"2","ctl_dev_addr":"r",)"
      R"("uc_scene_id":"1","uc_scene_name":"n","uc_scene_type":"1","ctl_dev_id":"0","ctl_dev_type":"0"})";
  // This record lacks ctl_dev_addr, and number_id below has a numeric dev_id where this file needs
  // a string. The good record uses channel 5, so merging it would add a third relation to device
  // 25.
  const std::string no_addr =
      R"({"dev_id":"25","dev_type":"3","dev_channel":"6","uc_id":"2","uc_scene_id":"1",)"
      R"("uc_scene_name":"n","uc_scene_type":"1","ctl_dev_id":"0","ctl_dev_type":"0"})";
  const std::string number_id = R"({"dev_id":25})";
  for (const std::string& list : std::vector<std::string>{
           "[" + no_addr + "," + good + "]", "[" + good + "," + number_id + "," + good + "]",
           "[" + good + "," + no_addr + "]", "[" + good + ",1]"}) {
    SCOPED_TRACE(list);
    Write("data/dev_relation.json", "{\"data\":" + list + "}");
    // Set again for each list, because the load clears it. Using 25 keeps the good records inside
    // the limit, so they are held back by the refusal and not by the filter.
    refresh = 25;
    EXPECT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), 0);
    EXPECT_EQ(refresh, 0);
    EXPECT_EQ(d->relations.count, 2u);
  }
  EXPECT_TRUE(LogHas("InitRelationInfo Exception Error"));
  // Faults of the document as a whole act differently from a bad record: they return 99 and leave
  // the refresh value at 25, so the pending request is still there for a later load.
  struct Case {
    const char* text;
    int32_t rc;
    const char* log;
  } cases[] = {{"{ x }", 99, "LoadLocalData_RelationInfo JSON Parse Error"},
               {"{\"data\":{}}", 99, "LoadLocalData_RelationInfo missing data array"},
               {"[1,2]", 99, "missing data array"}};
  for (const Case& c : cases) {
    Write("data/dev_relation.json", c.text);
    refresh = 25;
    EXPECT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), c.rc) << c.text;
    EXPECT_EQ(refresh, 25);
    EXPECT_TRUE(LogHas(c.log));
  }
  Write("data/dev_relation.json", "{}");  // shorter than 4 bytes: refused like a bad record
  EXPECT_EQ(LoadLocalData_RelationInfo(Host(), &refresh), 0);
  EXPECT_EQ(refresh, 0);
  std::filesystem::remove("data/dev_relation.json");
  // The refresh pointer may be null when the caller has no limit to pass.
  EXPECT_EQ(LoadLocalData_RelationInfo(Host(), nullptr), -1);
}

// What the loaders hold, summed over the host: a refused file changes none of it.
std::string LoadedState() {
  size_t devices = 0, configured = 0, capabilities = 0, codes = 0, relations = 0;
  ForEachEntry(Host().device_table, [&](uint32_t, void* n) {
    const auto* d = static_cast<const QMD17InfoNode*>(n);
    ++devices;
    configured += d->configured;
    capabilities += d->capabilities.size();
    codes += d->ir433_codes.count;
    relations += d->relations.count;
    return true;
  });
  // Relations of smart devices are added to the same total, since the relation loader fills both
  // tables.
  ForEachEntry(Host().smart_device_table, [&](uint32_t, void* n) {
    relations += static_cast<const SmartInfoNode*>(n)->relations.count;
    return true;
  });
  // With no table published, the packet count is 0.
  const auto packets = Host().PacketTable();
  return "devices " + std::to_string(devices) + ", configured " + std::to_string(configured) +
         ", capabilities " + std::to_string(capabilities) + ", codes " + std::to_string(codes) +
         ", relations " + std::to_string(relations) + ", groups " +
         std::to_string(Host().vrnq_groups.size()) + ", packets " +
         std::to_string(packets != nullptr ? packets->defs.size() : 0);
}

TEST_F(HomeData, DocumentsNestedPastTheBoundAreRefusedAsFilesThatDoNotParse) {
  SetChannels({{7, "RS485"}, {3, "QMD17"}});
  LoadDevices();
  // The golden files fill the host first. Against an empty host, a reader that cleared its data on
  // a refusal would go unnoticed.
  for (const char* name : {"home_profile.json", "ir433.json", "vrnqgroup.json", "dev_relation.json"})
    Write(std::string("data/") + name, Golden(name));
  ASSERT_EQ(LoadLocalData_HomeProfile(Host()), 0);
  ASSERT_EQ(LoadLocalData_IR433Info(Host()), 0);
  ASSERT_EQ(LoadLocalData_VrnqGroup(Host()), 0);
  ASSERT_EQ(LoadLocalData_RelationInfo(Host(), nullptr), 0);
  const std::string loaded = LoadedState();
  // The editor writes to the process-wide trace log.
  struct RestoreMainLog {
    xmbs::XMBS_TraceLog* log;
    // The destructor also runs when a failed assertion leaves the test early, so the global log
    // pointer does not keep pointing at this test's log.
    ~RestoreMainLog() { xmbs::g_main_log = log; }
  } restore{std::exchange(xmbs::g_main_log, log_.get())};

  // The result each reader gives a text that does not parse, and one that parses with
  // an array for its root (the suite's 500 nested arrays, within the bound).
  struct Reader {
    const char* name;
    std::function<int32_t(const std::string&)> read;
    // Several readers return the same code for a refused text and for an array root, 0 for the IR
    // codes for instance. The log line is what tells the two apart.
    int32_t refused;
    const char* refused_line;  // logged for a text that does not parse
    int32_t array_root;
  };
  // Turns a path and a loader into a reader that writes the text to that path and then loads it.
  // Both are captured by value because the returned function outlives this call.
  auto file = [](const char* path, std::function<int32_t()> load) {
    return [path, load](const std::string& text) {
      Write(path, text);
      return load();
    };
  };
  const Reader readers[] = {
      {"dev_list.json", file(kDevListPath, [] { return LoadLocalData_DevList(Host()); }), 2,
       "InitQMDDeviceInfo  error", 2},
      {"home_profile.json", file(kHomeProfilePath, [] { return LoadLocalData_HomeProfile(Host()); }), 4,
       "[Load] JSON Parse Error: 16", 6},
      {"protocols.json", file(kProtocolsPath, [] { return ReloadPacketDefinitions(Host(), kProtocolsPath); }),
       3, "kept the previous definitions: protocols parse error: 16", 4},
      {"ir433.json", file(kIr433Path, [] { return LoadLocalData_IR433Info(Host()); }), 0,
       "InitIR433Info  error", 0},
      {"vrnqaeinfo.json", file(kVrnqAeInfoPath, [] { return LoadLocalData_VRNQAeInfo(Host()); }), 2,
       "VRNQAeInfo JSON Parse Error offset 0", 2},
      {"vrnqgroup.json", file(kVrnqGroupPath, [] { return LoadLocalData_VrnqGroup(Host()); }), 0,
       "LoadVrnqGroupBatch JSON Parse Error offset 0", 0},
      {"dev_relation.json", file(kRelationPath, [] { return LoadLocalData_RelationInfo(Host(), nullptr); }),
       99, "LoadLocalData_RelationInfo JSON Parse Error", 99},
      {"dev_list.json through its editor",
       file(kDevListPath, [] { return FinalDevListEditor().Load(kDevListPath) ? 1 : 0; }), 0,
       "[FinalStableJsonEditor] Load JSON parse error", 0},
      {"a device configuration",
       [](const std::string& text) {
         // One element in each vector shows whether the outputs were cleared. If either still
         // holds something, the reader returns 1, which matches neither expected code and fails
         // the test.
         std::vector<CapabilityGroup> groups(1);
         std::vector<PanelActionEvent> widgets(1);
         const int32_t rc = ParseVrnqCapability(Host(), text.c_str(), &groups, &widgets);
         return groups.empty() && widgets.empty() ? rc : 1;
       },
       -2, "ParseVrnqCapability JSON Error Offset: 0", -3},
  };
  // The third document looks like a normal device list from the outside; the deep part sits in an
  // extra member of a record, so checking the outer levels alone would not refuse it.
  std::vector<std::pair<std::string, std::string>> documents = {
      {"arrays 1,000,000 deep", Nested(1000000, "[", "", "]")},
      {"objects 1,000,000 deep", Nested(1000000, R"({"a":)", "1", "}")},
      {"a device list whose record nests 1,000,000 deep",
       R"({"dev_list":[{"b_transit":"3","x":)" + Nested(1000000, "[", "", "]") + "}]}"},
  };
  const auto suite = testing::DeepSuiteDocuments();
  documents.insert(documents.end(), suite.begin(), suite.end());
  // The bound keeps every reader's recursion within a fraction of a thread's stack.
  constexpr size_t kStack = base::testkit::kSanitizedBuild ? size_t{16} << 20 : size_t{1} << 20;
  // The readers run on a stack of 1 MiB, or 16 MiB in sanitized builds, whose frames are larger. A
  // reader that recursed once per level would overflow it on a document 1,000,000 deep and end the
  // process.
  ASSERT_TRUE(base::testkit::RunOnStack(kStack, [&] {
    for (const auto& [document, text] : documents) {
      // Suite documents whose names begin with "i_" are the ones within the bound, so they reach
      // each reader's check of the root. All others, including the three built above, must be
      // refused.
      const bool within = document.starts_with("i_");
      for (const Reader& r : readers) {
        SCOPED_TRACE(std::string(r.name) + " given " + document);
        // The log grows over the whole test, so the search starts at its length before this read.
        // Otherwise a line left by an earlier document would satisfy the check.
        const size_t logged = LogText().size();
        EXPECT_EQ(r.read(text), within ? r.array_root : r.refused);
        if (!within) {
          EXPECT_NE(LogText().find(r.refused_line, logged), std::string::npos) << LogText().substr(logged);
        }
        // Checked after every single read, for refused texts and array roots alike, so a change is
        // reported with the reader and document that caused it.
        EXPECT_EQ(LoadedState(), loaded);
      }
    }
  }));
  // An absent suite is reported at the end, after the three built documents have been run through
  // all the readers.
  if (suite.empty()) GTEST_SKIP() << xmbs::jsonsuite::kJsonSuiteAbsent;
}

}  // namespace
}  // namespace legacy::devices
