// A child process saves every file the runtime writes in a loop and is killed with
// SIGKILL a hundred times at different points; after each kill every data file must
// still parse, since each save replaces its file through a renamed temporary.
#include "legacy/devices/home_profile.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/testkit/acking_child.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/json_editor.h"
#include "legacy/devices/kv_stream.h"

namespace legacy::devices {
namespace {

using testing::DataDirTest;
using testing::Host;
using testing::ReadText;

bool Parses(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  return !d.HasParseError() && d.IsObject();
}

// Large enough that a kill often lands inside a write.
std::string BigList(int round) {
  std::string list = "{\"dev_list\":[";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) list += ",";
    list += R"({"dev_id":")" + std::to_string(i) + R"(","round":)" + std::to_string(round) +
            R"(,"dev_name":"device with a longer name to make the file bigger"})";
  }
  return list + "]}";
}

// Acknowledges each round through tick.
template <class Tick>
[[noreturn]] void SaveForever(const Tick& tick) {
  Host().log = nullptr;
  for (int i = 0; i < 64; ++i)
    Host().devvar.SetText(std::to_string(i + 100).c_str(), "dev_status.note", "a\tb\nc");
  rapidjson::Document doc;
  doc.Parse(BigList(0).c_str());
  for (int round = 0;; ++round) {
    FinalDevListEditor editor;
    if (editor.Load("data/dev_list.json")) {
      editor.GetArray()[0]["round"].SetInt(round);
      (void)editor.Save("");
    }
    (void)SaveJsonSubtree(Host(), "data/device_configs.json", "device_configs", doc["dev_list"]);
    Host().devvar.SetInt("self", "round", round);
    (void)SaveLocalData_DevVar(Host());
    tick(char{1});
  }
}

class CrashSafety : public DataDirTest {};

TEST_F(CrashSafety, EveryDataFileParsesAfterEachKill) {
  Write("data/dev_list.json", BigList(0));
  for (int kill = 0; kill < 100; ++kill) {
    auto child = base::testkit::AckingChild<char>::Fork([](const auto& tick) { SaveForever(tick); });
    ASSERT_TRUE(child);
    // Wait for a varying number of completed rounds, so kills land at different points.
    const int rounds = 1 + kill % 3;
    char tick;
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(child->Next(&tick));
    ASSERT_TRUE(child->Kill());
    for (const char* path : {"data/dev_list.json", "data/device_configs.json", "data/devvar.dat"}) {
      const std::string text = ReadText(path);
      ASSERT_TRUE(Parses(text)) << path << " after kill " << kill;
    }
  }
  // The last devvar.dat still loads into the store.
  Host().devvar.Reset();
  ASSERT_EQ(LoadLocalData_DevVar(Host()), 0);
  EXPECT_EQ(Host().devvar.GetText("100", "dev_status.note"), "a\tb\nc");
  // Temporaries of killed saves may remain beside the files; they never replace one.
  for (const auto& entry : std::filesystem::directory_iterator("data")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind('.', 0) == 0 || name == "dev_list.json" || name == "device_configs.json" ||
                name == "devvar.dat")
        << name;
  }
}

}  // namespace
}  // namespace legacy::devices
