// The JSON file editors and the device list: golden round trips, a table of edits,
// the comm-kind and channel rules, refused records at the start, middle and end of the
// file leaving the tables (and their configurations) as they were, and the
// depth-bounded parse every reader goes through over the public JSON suite.
#include "legacy/devices/capability.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/json_editor.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

using testing::DataDirTest;
using testing::Golden;
using testing::Host;
using testing::Parse;
using testing::ReadText;

// The editors write to the process-wide trace log.
class Editors : public DataDirTest {
 protected:
  // The base set-up runs first because log_ belongs to it. The editors take no log argument, so
  // LogHas can see their lines only while the process-wide pointer leads to the fixture's log.
  void SetUp() override {
    DataDirTest::SetUp();
    saved_ = xmbs::g_main_log;
    xmbs::g_main_log = log_.get();
  }
  // Undone in the reverse order: the global pointer is put back while log_ still exists, so it is
  // not left pointing at a log that the base tear-down may destroy.
  void TearDown() override {
    xmbs::g_main_log = saved_;
    DataDirTest::TearDown();
  }
  // The process's own log pointer, borrowed for the length of one test and not owned here.
  xmbs::XMBS_TraceLog* saved_ = nullptr;
};

TEST_F(Editors, LoadAndSaveKeepEveryMemberPrettyPrinted) {
  for (const char* name : {"dev_list.json", "event.json"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("data/") + name;
    Write(path, Golden(name));
    // The constructor takes the key of the array to edit, which differs by file: "data" for the
    // events, "dev_list" for the devices. Load refuses a document that lacks an array under that
    // key.
    FinalStableJsonEditor editor(std::string(name) == "event.json" ? "data" : "dev_list");
    ASSERT_TRUE(editor.Load(path));
    // An empty path makes Save write back to the file given to Load, which is why the text is read
    // again from the same path.
    ASSERT_TRUE(editor.Save(""));
    const std::string saved = ReadText(path);
    EXPECT_TRUE(Parse(saved) == Parse(Golden(name)));  // every member, in its order
    // A line break, four blanks and a quote is how a first-level member starts in the pretty form.
    // A tab inside a string is written as an escape, so a raw tab could only come from
    // indentation.
    EXPECT_NE(saved.find("\n    \""), std::string::npos);
    EXPECT_EQ(saved.find('\t'), std::string::npos);
    EXPECT_TRUE(LogHas("[FinalStableJsonEditor] Save write complete file=" + path));
  }
}

// Each row loads its file, applies one edit, saves and compares the array on disk. The delete rows
// fix the matching rule: dev_id is compared as exact text, so "12" matches neither "012" nor the
// number 12. The first match alone is removed, and an element that is not an object stops the
// search, so in [5,{"dev_id":"12"}] the device behind the 5 stays.
TEST_F(Editors, TableOfEdits) {
  struct Case {
    const char* name;
    const char* file;
    std::function<bool(FinalDevListEditor&)> edit;
    // What the edit itself returns; for DeleteDevice, whether a record was removed.
    bool result;
    const char* after;  // the array after the edit
  } cases[] = {
      {"add", R"({"dev_list":[{"dev_id":"1"}]})",
       [](FinalDevListEditor& e) {
         // New values must take their memory from the editor's own document. Another allocator
         // could be gone by the time Save walks the array.
         e.GetArray().PushBack(1, e.Allocator());
         return true;
       },
       true, R"([{"dev_id":"1"},1])"},
      {"replace", R"({"dev_list":[{"dev_id":"1"}]})",
       [](FinalDevListEditor& e) {
         // Given an allocator, SetString copies the text into the document and turns the whole
         // element from an object into a string.
         e.GetArray()[0].SetString("new", e.Allocator());
         return true;
       },
       true, R"(["new"])"},
      {"delete keeps the order", R"({"dev_list":[{"dev_id":"1"},{"dev_id":"2"},{"dev_id":"3"}]})",
       [](FinalDevListEditor& e) { return e.DeleteDevice("2"); }, true, R"([{"dev_id":"1"},{"dev_id":"3"}])"},
      {"delete the only member", R"({"dev_list":[{"dev_id":"12","x":1}]})",
       [](FinalDevListEditor& e) { return e.DeleteDevice("12"); }, true, "[]"},
      {"delete a missing one", R"({"dev_list":[{"dev_id":"012"},{"dev_id":12}]})",
       [](FinalDevListEditor& e) { return e.DeleteDevice("12"); }, false,
       R"([{"dev_id":"012"},{"dev_id":12}])"},
      {"only the first of two", R"({"dev_list":[{"dev_id":"12","n":1},{"dev_id":"12","n":2}]})",
       [](FinalDevListEditor& e) { return e.DeleteDevice("12"); }, true, R"([{"dev_id":"12","n":2}])"},
      {"a non-object ends the walk", R"({"dev_list":[5,{"dev_id":"12"}]})",
       [](FinalDevListEditor& e) { return e.DeleteDevice("12"); }, false, R"([5,{"dev_id":"12"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("data/dev_list.json", c.file);
    FinalDevListEditor editor;
    ASSERT_TRUE(editor.Load("data/dev_list.json"));
    EXPECT_EQ(c.edit(editor), c.result);
    // Saved after a failed edit too, so the rows that expect false also show that the array
    // reached the disk unchanged.
    ASSERT_TRUE(editor.Save(""));
    rapidjson::Document saved = Parse(ReadText("data/dev_list.json"));
    ASSERT_TRUE(saved.IsObject());
    EXPECT_TRUE(saved["dev_list"] == Parse(c.after));
  }
  // Adding and replacing through the array the editor hands out.
  Write("data/event.json", R"({"data":[{"event_id":7},{"event_id":"7"},{"event_id":8}]})");
  FinalStableJsonEditor events("data");
  ASSERT_TRUE(events.Load("data/event.json"));
  // Event ids are matched as numbers, the opposite of dev_id. The call removes the number 7 and
  // leaves the string "7" and 8, so the second call finds nothing.
  EXPECT_TRUE(events.DeleteEventById(7));
  EXPECT_FALSE(events.DeleteEventById(7));  // the string "7" never matches
  EXPECT_FALSE(events.DeleteEventById(99));
  ASSERT_TRUE(events.Save(""));
  EXPECT_TRUE(Parse(ReadText("data/event.json")) == Parse(R"({"data":[{"event_id":"7"},{"event_id":8}]})"));
}

TEST_F(Editors, MissingFilesSkeletonAndRefusedDocuments) {
  FinalDevListEditor editor;
  // Loading a missing file succeeds: the editor creates it with an empty array under its key and
  // goes on with that.
  ASSERT_TRUE(editor.Load("data/none.json"));
  // The skeleton is on disk straight after Load, before any Save. It is indented with tabs, unlike
  // what Save writes, so the exact bytes are compared here and the parsed value after the save.
  EXPECT_EQ(ReadText("data/none.json"), "{\n\t\"dev_list\": [\n\t]\n}\n");
  EXPECT_FALSE(editor.DeleteDevice("5"));
  EXPECT_TRUE(LogHas("[FinalDevListEditor] DeleteDevice device not found dev_id=5"));
  ASSERT_TRUE(editor.Save(""));
  EXPECT_TRUE(Parse(ReadText("data/none.json")) == Parse(R"({"dev_list":[]})"));

  // One text for each way Load refuses an existing file: a root that is not an object, a cut-off
  // document, and a key that is present but holds an object where an array is needed.
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      {"[1,2]", "Load document is not object"},
      {"{\"dev_list\":", "Load JSON parse error"},
      {"{\"dev_list\":{}}", "Load missing array key=dev_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write("data/bad.json", c.text);
    FinalDevListEditor bad;
    EXPECT_FALSE(bad.Load("data/bad.json"));
    EXPECT_TRUE(LogHas(c.log));
    // The skeleton is meant for missing files alone. A file that exists but is refused keeps its
    // bytes, so its contents can still be recovered by hand.
    EXPECT_EQ(ReadText("data/bad.json"), c.text);
  }
  // Load creates a missing file but not a missing folder, so here it can neither open nor create
  // the path.
  FinalStableJsonEditor no_dir("dev_list");
  EXPECT_FALSE(no_dir.Load("nodir/x.json"));
  EXPECT_TRUE(LogHas("Load cannot open or create file: nodir/x.json"));
}

TEST_F(Editors, ReplacingWriteNamesTheFailedStepAndLeavesTheTarget) {
  // A directory as the target lets the temporary be created and written, and fails at the last
  // step, the rename. The missing folder in the other row fails at the first step, so the two rows
  // cover both ends of the sequence.
  std::filesystem::create_directories("data/taken/inside");
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"nodir/x.json", "create temporary: No such file or directory"},
      {"data/taken", "rename: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const base::Status st = WriteFileReplacing(c.path, "{}");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
  }
  // The failed rename left the target as it was, down to the folder inside it.
  EXPECT_TRUE(std::filesystem::is_directory("data/taken/inside"));
  // directory_iterator also lists names that begin with a dot, so a forgotten ".taken.tmp..." file
  // would turn up in this list.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator("data"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"taken"});  // no temporary left beside the target

  Write("data/ok.json", "old");
  const base::Status written = WriteFileReplacing("data/ok.json", "new");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // status that holds no error.
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(ReadText("data/ok.json"), "new");
}

// No swap of the process-wide log is needed here: the loader is handed the host, and the data
// loaders prefer the host's log.
class DevList : public DataDirTest {};

TEST_F(DevList, GoldenFileFillsEveryTable) {
  // The channels must be set before the load, because a record's pid is resolved against them
  // while it is being read.
  SetChannels({{4, "RS485-1"}});
  Write("data/dev_list.json", Golden("dev_list.json"));
  // The loader returns 0 when loaded, 1 when the file is missing and 2 when its contents are
  // refused.
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  QMD17InfoNode* d = Host().FindDevice(25);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->comm_kind, 1);
  EXPECT_EQ(d->pid, 4);  // b_scripting 0 resolved to the RS485 channel
  EXPECT_STREQ(d->dev_name.c_str(), "Hall\tswitch");
  // Structured members are held in the node as compact JSON text, not as parsed values.
  EXPECT_STREQ(d->dev_info.c_str(), R"({"fw":"1.2","caps":[1,2]})");
  EXPECT_STREQ(d->dev_status.c_str(), R"({"status":1})");
  // The last of the five address bytes: "00:12:4b:00:19" ends in hex 19, which is 25.
  EXPECT_EQ(d->addr_bytes[4], 0x19);
  EXPECT_EQ(d->product_code, 4012);
  // The address lookup must give the very node that the id lookup gives, not a copy, or a change
  // made through one would be missed through the other.
  EXPECT_EQ(Host().FindDeviceByMac("00:12:4b:00:19"), d);
  SmartInfoNode* s = Host().FindSmartDevice(40);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->ip.c_str(), "192.168.1.40");
  // Sub-devices are not in the host's tables; they hang on their parent and are found by their
  // number within it.
  auto* sub = FindNode<SubDeviceNode>(s->sub_devices, 2);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->product_code, 3011u);
  QMD17InfoNode* share = Host().FindDevice(12);
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->share_kind, 4);
  EXPECT_EQ(share->share_sub_id, 3);
  EXPECT_EQ(share->comm_kind, 0);
  EXPECT_EQ(share->pid, 0);
  QMD17InfoNode* v = Host().FindDevice(kVirtualDeviceId);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->pid, 910);
  EXPECT_EQ(v->product_code, 10001);
  EXPECT_EQ(Host().FindDevice(77), nullptr);
  // The three are 25, 12 and the injected virtual device. The smart device 40 is held in a table
  // of its own and does not count here.
  EXPECT_EQ(Host().device_table.GetCount(), 3u);
  EXPECT_TRUE(LogHas("[Init] Injected Virtual Device: ID=99999999 (Product 10001) on PID 910"));
}

// The free comm-node addresses: a device (kinds 1 and 4) takes the last byte of its
// address off the list when it is filed; a smart device, an address without that byte
// and a refused load take nothing, and a rebuild leaves out what filed devices hold.
TEST_F(DevList, FiledDevicesTakeTheirAddressesOffTheFreeCommNodes) {
  // The expected free list: 1 to 254 in ascending order without the held ones. 0 and 255 are
  // outside the range, so they are not in the list even when nothing is held.
  auto all_but = [](std::set<uint32_t> held) {
    std::vector<uint32_t> free;
    for (uint32_t a = 1; a <= 254; ++a)
      if (held.count(a) == 0) free.push_back(a);
    return free;
  };
  auto device = [](const char* type, const char* id, const char* addr) {
    std::string r = std::string(R"({"_type":)") + type + R"(,"dev_id":")" + id +
                    R"(","dev_type":"1","center_control_id":"0","center_control_lock":0,"dev_name":"n",)"
                    R"("b_transit":"3","dev_addr":")" +
                    addr + R"(","product_code":"1","dev_locate":"")";
    // These three members are added for kind 1 alone; a kind 4 record loads without them.
    if (std::string(type) == "1") r += R"(,"sub_addr":"0","interval":"0","b_scripting":"0")";
    return r + "}";
  };
  Host().InitCommNodeAddr();
  EXPECT_EQ(Host().FreeCommNodeAddrs(), all_but({}));
  // Its address ends in 05, yet 5 must stay free, because smart devices take no comm-node address.
  const std::string smart = R"({"_type":2,"dev_id":"40","ip":"1.2.3.4","dev_type":"1","product_code":"1",)"
                            R"("online":"1","center_control":"0","center_control_id":"0","dev_name":"n",)"
                            R"("dev_addr":"00:00:00:00:05","dev_locate":"","b_transit":"0"})";
  // Four records, two takers: 26 takes 0x1a and the shared device takes 0xfe, with its hex digits
  // in upper case. The smart device takes nothing, and neither does 27, whose "1a" has no fifth
  // byte.
  Write("data/dev_list.json", "{\"dev_list\":[" + device("1", "26", "00:00:00:00:1a") + "," +
                                  device("4", "12:3", "01:02:03:04:FE") + "," + smart + "," +
                                  device("1", "27", "1a") + "]}");
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  EXPECT_EQ(Host().FreeCommNodeAddrs(), all_but({0x1a, 0xfe}));
  // The first record is complete and would take 0x30, but the second one gets the load refused.
  // Addresses therefore have to be taken when the new tables are adopted, not while records are
  // being read.
  Write("data/dev_list.json", "{\"dev_list\":[" + device("1", "30", "00:00:00:00:30") + ",{\"_type\":1}]}");
  EXPECT_EQ(LoadLocalData_DevList(Host()), 2);
  EXPECT_EQ(Host().FreeCommNodeAddrs(), all_but({0x1a, 0xfe}));
  EXPECT_FALSE(Host().TakeCommNodeAddr("00:00:00:00:1a"));  // already taken
  EXPECT_FALSE(Host().TakeCommNodeAddr("00:00:00:00:00"));  // never free
  // The rebuild starts from the full range and leaves out what filed devices hold; otherwise 0x1a
  // and 0xfe would be offered a second time.
  Host().InitCommNodeAddr();
  EXPECT_EQ(Host().FreeCommNodeAddrs(), all_but({0x1a, 0xfe}));
}

TEST_F(DevList, CommKindsAndChannels) {
  // b_transit chooses the comm kind, and the kind decides how the pid is found. Transit 12 gives
  // kind 19 and keeps its b_scripting of 3. Transit 5 gives kind 1 and ends on the RS485 channel 4
  // although b_scripting says 9. Transit 4 gives kind 8 and ends on the MODBUS channel 6.
  struct Case {
    const char* transit;
    const char* scripting;
    int32_t kind;
    int32_t pid;
  } cases[] = {{"9", "0", 7, 0}, {"12", "3", 19, 3}, {"1", "0", 5, 0}, {"11", "0", 5, 0},
               {"4", "0", 8, 6}, {"7", "2", 2, 2},   {"5", "9", 1, 4}, {"0", "0", 5, 0}};
  SetChannels({{4, "RS485"}, {6, "MODBUS"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transit);
    Write("data/dev_list.json",
          std::string(R"({"dev_list":[{"_type":1,"dev_id":"5","dev_type":"1","sub_addr":"0",)") +
              R"("interval":"0","center_control_id":"0","center_control_lock":0,"dev_name":"d",)" +
              R"("b_transit":")" + c.transit + R"(","b_scripting":")" + c.scripting +
              R"(","dev_addr":"00:00:00:00:05","product_code":"1","dev_locate":""}]})");
    // Device 5 stays in memory between rows, so from the second row on this is a reload over it,
    // and the kind and pid must follow the new record.
    ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
    ASSERT_NE(Host().FindDevice(5), nullptr);
    EXPECT_EQ(Host().FindDevice(5)->comm_kind, c.kind);
    EXPECT_EQ(Host().FindDevice(5)->pid, c.pid);
  }
  // Starts as true so that the false below proves the function wrote it. The fallback kind 5 is
  // also the result of transits 0, 1 and 11, so the kind alone would not reveal an unknown
  // transit.
  bool known = true;
  EXPECT_EQ(CommKindOfTransit(-1, &known), 5);
  EXPECT_FALSE(known);
}

TEST_F(DevList, RefusedRecordAnywhereKeepsTheTablesWhole) {
  Write("data/dev_list.json", Golden("dev_list.json"));
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  // A complete record for a device not yet in memory. If 26 can be found after a refused load,
  // part of that load leaked into the tables.
  const std::string good =
      R"({"_type":1,"dev_id":"26","dev_type":"1","sub_addr":"0","interval":"0",)"
      R"("center_control_id":"0","center_control_lock":0,"dev_name":"n","b_transit":"3",)"
      R"("b_scripting":"0","dev_addr":"00:00:00:00:1a","product_code":"1","dev_locate":""})";
  const std::string bad = R"({"_type":2,"dev_id":"41","dev_type":"1","product_code":"1","online":"1",)"
                          R"("center_control":"0","center_control_id":"0","dev_name":"n","dev_addr":"x",)"
                          R"("dev_locate":"","b_transit":"0"})";  // a smart device without "ip"
  // The refused record stands first, in the middle and last. The other lists hold a record with
  // nothing but its type, an element that is not an object, and a "_type" given as a string.
  for (const std::string& list :
       std::vector<std::string>{"[" + bad + "," + good + "]", "[" + good + "," + bad + "," + good + "]",
                                "[" + good + "," + bad + "]", "[" + good + ",{\"_type\":1}]", "[7]",
                                "[{\"_type\":\"1\",\"b_transit\":\"0\"}]"}) {
    SCOPED_TRACE(list);
    Write("data/dev_list.json", "{\"dev_list\":" + list + "}");
    EXPECT_EQ(LoadLocalData_DevList(Host()), 2);
    EXPECT_NE(Host().FindDevice(25), nullptr);
    EXPECT_NE(Host().FindSmartDevice(40), nullptr);
    EXPECT_EQ(Host().FindDevice(26), nullptr);
    EXPECT_EQ(Host().device_table.GetCount(), 3u);
    EXPECT_NE(Host().FindDeviceByMac("00:12:4b:00:19"), nullptr);
  }
  // Faults of the document as a whole. An empty file counts as refused (2), not as missing (1),
  // because it exists.
  for (const char* text : {"", "{}", "{\"x\":1}", "[]", "{\"dev_list\":", "{\"dev_list\":{}}"}) {
    Write("data/dev_list.json", text);
    EXPECT_EQ(LoadLocalData_DevList(Host()), 2) << text;
  }
  EXPECT_TRUE(LogHas("InitQMDDeviceInfo  error"));
  std::filesystem::remove("data/dev_list.json");
  // A missing file returns 1 and, like a refused one, leaves the tables from the golden file in
  // place.
  EXPECT_EQ(LoadLocalData_DevList(Host()), 1);
  EXPECT_EQ(Host().device_table.GetCount(), 3u);
}

// At start-up (no device in memory yet) a refused record keeps the records before it,
// without the virtual device; a reload over those devices then keeps them whole.
TEST_F(DevList, RefusedRecordAtStartUpKeepsTheRecordsBeforeIt) {
  // The id's decimal digits are reused as the last address byte, so device 26 has the address
  // 00:00:00:00:26, where the 26 is read as hex. extra is inserted before the closing brace and
  // must start with a comma.
  auto kind1 = [](int id, const std::string& extra = "") {
    return R"({"_type":1,"dev_id":")" + std::to_string(id) +
           R"(","dev_type":"1","sub_addr":"0","interval":"0","center_control_id":"0",)"
           R"("center_control_lock":0,"dev_name":"n","b_transit":"3","b_scripting":"0",)"
           R"("dev_addr":"00:00:00:00:)" +
           std::to_string(id) + R"(","product_code":"1","dev_locate":"")" + extra + "}";
  };
  const std::string chip = R"(,"chip_id":"01:00:12:4b:00:26")";
  const std::string smart = R"({"_type":2,"dev_id":"40","ip":"10.0.0.40","dev_type":"1","product_code":"1",)"
                            R"("online":"1","center_control":"0","center_control_id":"0","dev_name":"s",)"
                            R"("dev_addr":"x","dev_locate":"","b_transit":"0"})";
  const std::string no_ip = R"({"_type":2,"dev_id":"41","dev_type":"1","b_transit":"0"})";
  const std::string no_lock = R"({"_type":1,"dev_id":"29","dev_type":"1","b_transit":"3"})";
  const struct {
    std::string list;
    std::vector<uint32_t> devices;
    bool smart;
  } cases[] = {
      {"[" + kind1(26, chip) + "," + smart + "," + no_ip + "," + kind1(27) + "]", {26}, true},
      {"[" + kind1(26, chip) + "," + kind1(28) + "," + no_lock + "]", {26, 28}, false},
      {"[" + kind1(26, chip) + ",7," + kind1(27) + "]", {26}, false},
      {"[" + no_lock + "," + kind1(26) + "]", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Emptying the host makes every row a start-up. Without it the second row would run as a
    // reload over device 26 and keep the old tables whole.
    testing::ResetHost();
    Write("data/dev_list.json", "{\"dev_list\":" + c.list + "}");
    EXPECT_EQ(LoadLocalData_DevList(Host()), 2);
    // In the first row the count is 1: the smart device has its own table, 27 comes after the
    // refused record, and the virtual device is not injected after a refusal, even though records
    // were kept.
    EXPECT_EQ(Host().device_table.GetCount(), c.devices.size());
    for (uint32_t id : c.devices) EXPECT_NE(Host().FindDevice(id), nullptr) << id;
    EXPECT_EQ(Host().FindDevice(27), nullptr);
    EXPECT_EQ(Host().FindDevice(kVirtualDeviceId), nullptr);
    EXPECT_EQ(Host().FindSmartDevice(40) != nullptr, c.smart);
    EXPECT_EQ(Host().FindSmartDevice(41), nullptr);
    if (!c.devices.empty()) {
      EXPECT_NE(Host().FindDeviceByMac("00:00:00:00:26"), nullptr);
    }
  }
  // Record numbers count from 0, so "record 2" has two records before it. With record 0 refused
  // there is nothing to keep, and the message says that the tables are unchanged.
  EXPECT_TRUE(LogHas("[DevList] record 2 refused; the 2 records before it are loaded\n"));
  EXPECT_TRUE(LogHas("[DevList] record 0 refused; the device tables are unchanged\n"));

  // Devices 26 and 28 in memory: a reload that fails after device 30 changes nothing.
  testing::ResetHost();
  Write("data/dev_list.json", "{\"dev_list\":[" + kind1(26, chip) + "," + kind1(28) + "," + no_lock + "]}");
  ASSERT_EQ(LoadLocalData_DevList(Host()), 2);
  Write("data/dev_list.json", "{\"dev_list\":[" + kind1(30) + "," + no_lock + "]}");
  // The same kind of fault as at start-up, but now devices are in memory, so the load is all or
  // nothing: 30 was read before the refusal and is still not filed.
  EXPECT_EQ(LoadLocalData_DevList(Host()), 2);
  EXPECT_EQ(Host().device_table.GetCount(), 2u);
  EXPECT_EQ(Host().FindDevice(30), nullptr);
  EXPECT_NE(Host().FindDevice(28), nullptr);
  EXPECT_TRUE(LogHas("[DevList] record 1 refused; the device tables are unchanged\n"));
}

TEST_F(DevList, ReloadDropsGoneDevicesAndKeepsTheConfigurationOfThoseThatStay) {
  Write("data/dev_list.json", Golden("dev_list.json"));
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  QMD17InfoNode* d = Host().FindDevice(25);
  ASSERT_NE(d, nullptr);
  // Stands in for what the configuration loaders fill in. None of it comes from the device list,
  // so a reload has to carry it over from the old node.
  d->configured = true;
  d->pid = 33;
  d->capabilities.push_back(CapabilityGroup{"Relay", "Relay_1", "", {}, "", "", {}});
  d->automation_rules = std::make_shared<const std::vector<AutomationRule>>(1);
  // Called after the push_back, since the index holds pointers into the capabilities vector and
  // growing the vector could move its elements.
  BuildDeviceActionMaps(*d);
  // The device with the chip id of 12 goes; 25 stays; a sub-device comes before its parent.
  Write("data/dev_list.json", R"({"dev_list":[
    {"_type":3,"dev_id":"25:1","dev_type":"1:3011","b_transit":"0"},
    {"_type":1,"dev_id":"25","dev_type":"3","sub_addr":"1","interval":"30","center_control_id":"7",
     "center_control_lock":0,"dev_name":"renamed","b_transit":"3","b_scripting":"0","dev_addr":"00:12:4b:00:19",
     "product_code":"4012","dev_locate":"hall","chip_id":"01:aa:bb:cc:dd:ee:ff"},
    {"_type":3,"dev_id":"25:2","dev_type":"1:3011","b_transit":"0"},
    {"_type":3,"dev_id":"25:2","dev_type":"1:3011","b_transit":"0"},
    {"_type":3,"dev_id":"252","dev_type":"1:3011","b_transit":"0"}]})");
  // Faulty sub-device records are logged and skipped. They do not refuse the file, so the result
  // is 0.
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  // Looked up again because the reload may have replaced the node; d must not be used from here
  // on.
  QMD17InfoNode* again = Host().FindDevice(25);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->dev_name.c_str(), "renamed");
  EXPECT_EQ(again->pid, 33);
  ASSERT_EQ(again->capabilities.size(), 1u);
  EXPECT_EQ(again->automation_rules->size(), 1u);
  ASSERT_EQ(again->capability_index.count("Relay_1"), 1u);
  // The index must point into this node's own vector. One copied as it stood from a replaced node
  // would still point at the old node's groups.
  EXPECT_EQ(again->capability_index.at("Relay_1"), &again->capabilities[0]);
  EXPECT_EQ(Host().FindDevice(12), nullptr);
  EXPECT_EQ(Host().FindSmartDevice(40), nullptr);
  EXPECT_EQ(Host().plc_address_table.GetCount(), 1u);
  EXPECT_EQ(Host().mac_address_table.GetCount(), 1u);
  EXPECT_EQ(Host().FindDeviceByPlcMac("112233445566"), nullptr);
  // 25:1 precedes its parent in the file and is dropped, although a device 25 was in memory before
  // the reload: parents are sought among the records read so far. 25:2 follows the parent and is
  // filed once, its duplicate logged. "252" has no colon and so names no parent.
  EXPECT_EQ(FindNode<SubDeviceNode>(again->sub_devices, 1), nullptr);
  EXPECT_NE(FindNode<SubDeviceNode>(again->sub_devices, 2), nullptr);
  EXPECT_TRUE(LogHas("InitQMDDeviceInfo subdevice ERROR: not found device in memory--[25]"));
  EXPECT_TRUE(LogHas("InitQMDDeviceInfo subdevice ERROR: found mult subdevice in memory--[25].[2]"));
  EXPECT_TRUE(LogHas("InitQMDDeviceInfo subdevice ERROR: devid=[252]"));
  // A file that holds the virtual id keeps its own record.
  Write("data/dev_list.json", R"({"dev_list":[{"_type":4,"dev_id":"99999999","dev_type":"1",
    "center_control_id":"0","center_control_lock":0,"dev_name":"own","b_transit":"0","dev_addr":"",
    "product_code":"5","dev_locate":""}]})");
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  ASSERT_NE(Host().FindDevice(kVirtualDeviceId), nullptr);
  EXPECT_STREQ(Host().FindDevice(kVirtualDeviceId)->dev_name.c_str(), "own");
  // The dev_id has no part after a colon, which leaves the share's sub id at -1.
  EXPECT_EQ(Host().FindDevice(kVirtualDeviceId)->share_sub_id, -1);
}

TEST_F(DevList, DeleteDeviceRewritesTheFileAndReloads) {
  Write("data/dev_list.json", Golden("dev_list.json"));
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  DeleteDeviceFromDevList(Host(), 25);
  EXPECT_EQ(Host().FindDevice(25), nullptr);
  EXPECT_NE(Host().FindDevice(12), nullptr);
  rapidjson::Document saved = Parse(ReadText("data/dev_list.json"));
  ASSERT_TRUE(saved.IsObject());
  EXPECT_EQ(saved["dev_list"].Size(), 4u);
  // The edit goes through the whole document, so members beside "dev_list" survive the rewrite.
  EXPECT_STREQ(saved["version"].GetString(), "v42");
  std::filesystem::remove("data/dev_list.json");
  DeleteDeviceFromDevList(Host(), 12);  // a missing file is created empty and loaded
  EXPECT_EQ(Host().FindDevice(12), nullptr);
  // The virtual device is injected into an empty list too, which shows that the newly created file
  // was loaded.
  EXPECT_NE(Host().FindDevice(kVirtualDeviceId), nullptr);
}

TEST_F(DevList, PendingVrnqTextIsTakenOnce) {
  {
    // The lock lives in its own block so that it is released before the load, which takes the
    // entry out of the same map.
    std::lock_guard lock(Host().pending_vrnq_mutex);
    Host().pending_vrnq_json["AABBCCDDEEFF"] = R"({"v":1})";
  }
  Write("data/dev_list.json",
        R"({"dev_list":[{"_type":1,"dev_id":"8","dev_type":"1","sub_addr":"0","interval":"0",
    "center_control_id":"0","center_control_lock":0,"dev_name":"p","b_transit":"9","b_scripting":"0",
    "dev_addr":"00:00:00:00:08","product_code":"1","dev_locate":"","chip_id":"01:AA:BB:CC:DD:EE:FF"}]})");
  ASSERT_EQ(LoadLocalData_DevList(Host()), 0);
  ASSERT_NE(Host().FindDevice(8), nullptr);
  // The key comes from the chip id without its first byte and the colons: "01:AA:BB:CC:DD:EE:FF"
  // gives "AABBCCDDEEFF".
  EXPECT_STREQ(Host().FindDevice(8)->vrnq_json.c_str(), R"({"v":1})");
  EXPECT_TRUE(LogHas("[VRNQ_CACHE] Retrieved & Removed JSON for MAC=[AABBCCDDEEFF]"));
  EXPECT_TRUE(LogHas("Device [8] VRNQ Data: Uploaded & Parsed into Memory."));
  std::string json;
  // The load has already removed the entry, so a second request finds nothing; an empty address is
  // turned down as well.
  EXPECT_FALSE(GetAndRemovePendingVrnqJson(Host(), "AABBCCDDEEFF", &json));
  EXPECT_FALSE(GetAndRemovePendingVrnqJson(Host(), "", &json));
  EXPECT_TRUE(LogHas("GetAndRemovePendingVrnqJson false."));
}

// The bound changes no verdict of the library's but on the documents nested past it:
// the library's iterative parse, which holds any depth, is the reference.
TEST(BoundedJsonParse, GivesTheLibrarysVerdictOnThePublicSuiteUpToTheBound) {
  const auto suite = xmbs::jsonsuite::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << xmbs::jsonsuite::kJsonSuiteAbsent;
  using rapidjson::Document;
  // Each form pairs the bounded parse with the library's under matching number and length
  // handling. The reference side adds the iterative flag, since the recursive parse could exhaust
  // the stack on the deepest documents.
  const struct {
    const char* name;
    bool (*bounded)(const std::string&);
    bool (*library)(const std::string&);
  } forms[] = {
      {"(text, length)",
       [](const std::string& t) {
         Document d;
         return !ParseBoundedJson(d, t.c_str(), t.size()).IsError();
       },
       [](const std::string& t) {
         Document d;
         return !d.Parse<rapidjson::kParseIterativeFlag>(t.c_str(), t.size()).HasParseError();
       }},
      {"<full precision>(text, length)",
       [](const std::string& t) {
         Document d;
         return !ParseBoundedJson<rapidjson::kParseFullPrecisionFlag>(d, t.c_str(), t.size()).IsError();
       },
       [](const std::string& t) {
         Document d;
         return !d.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(t.c_str(),
                                                                                              t.size())
                     .HasParseError();
       }},
      {"<iterative>(text)",
       [](const std::string& t) {
         Document d;
         return !ParseBoundedJson<rapidjson::kParseIterativeFlag>(d, t.c_str()).IsError();
       },
       [](const std::string& t) {
         Document d;
         return !d.Parse<rapidjson::kParseIterativeFlag>(t.c_str()).HasParseError();
       }},
  };
  size_t past_the_bound = 0;
  for (const auto& d : suite) {
    const bool deep = !xmbs::JsonDepthWithin(d.text, xmbs::kMaxJsonDepth);
    past_the_bound += deep;
    for (const auto& f : forms) {
      SCOPED_TRACE(d.name + " through " + f.name);
      // A document past the bound must be refused whatever the library says; at or below it the
      // two verdicts must agree.
      EXPECT_EQ(f.bounded(d.text), !deep && f.library(d.text));
      // Documents the suite marks as valid have to pass outright, which also shows that none of
      // them nests past the bound.
      if (d.Valid()) {
        EXPECT_TRUE(f.bounded(d.text));
      }
    }
  }
  // Pins how many documents cross the bound. With a count of 0 the refusal would have gone
  // untested, and a higher one would mean the bound turns away more than intended.
  EXPECT_EQ(past_the_bound, 2u);  // n_structure_100000_opening_arrays, n_structure_open_array_object
}

}  // namespace
}  // namespace legacy::devices
