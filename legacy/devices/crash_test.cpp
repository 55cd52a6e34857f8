// A child process saves every file the runtime writes in a loop and is killed with
// SIGKILL a hundred times at different points; after each kill every data file must
// still parse, since each save replaces its file through a renamed temporary. And the
// real runtime starts on data files nested a million levels deep.
#include "legacy/devices/home_profile.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/acking_child.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/json_editor.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/startup/runtime_environment_testing.h"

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

// The files the runtime reads at start-up, as the cloud might leave them, each nested a
// million levels deep (devvar.dat as deep as its 512 KiB allow): the runtime refuses
// each as a file that does not parse, starts and stops in order.
TEST(RuntimeStart, DataFilesNestedAMillionDeepAreRefusedAndTheRuntimeServes) {
  base::testkit::TempDir dir("legacy_deep_data");
  const std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const std::string arrays = testing::Nested(1000000, "[", "", "]");
  std::ofstream(data / "dev_list.json") << R"({"dev_list":[{"b_transit":"3","dev_info":)" << arrays << "}]}";
  std::ofstream(data / "home_profile.json")
      << R"({"data":{"device_configs":[)" << testing::Nested(1000000, R"({"a":)", "1", "}") << "]}}";
  std::ofstream(data / "devvar.dat") << testing::Nested(250000, "[", "", "]");
  std::ofstream(data / "sceneinfo.json")
      << R"({"data":[{"scene_id":"7","scene_type":"1","reverse":0,"is_default":"0","reverse_status":0,)"
      << R"("scene_name":"s","actions":[{"cmd_type":"ae_action","dev_id":25,"action_id":1,"x":)" << arrays
      << "}]}]}";
  std::ofstream(data / "event.json") << R"({"data":)" << arrays << "}";

  const uint16_t port = base::testkit::FreePort();
  ASSERT_NE(port, 0);
  base::ProcessOptions o;
  o.program = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
  o.args = {"--stay"};
  o.env = startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(port));
  o.dir = dir.path().string();
  std::FILE* out = std::fopen(dir.File("output.txt").c_str(), "w");
  ASSERT_NE(out, nullptr);
  o.stdout_fd = o.stderr_fd = ::fileno(out);
  auto runtime = base::Process::Start(o);
  ASSERT_TRUE(runtime.has_value());
  auto log = [&](const char* name) { return ReadText((dir.path() / "log" / name).string()); };
  auto ended_early = [pid = runtime->pid()] {  // looked at, not reaped
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  };
  // The shell socket opens after every start-up load; polled, bounded above.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log("socketclient.log").find("listening on") == std::string::npos && !ended_early() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runtime->SignalGroup(SIGTERM);
  const auto ended =
      runtime->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  std::fclose(out);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->Success()) << ended->Describe() << "\n" << ReadText(dir.File("output.txt"));
  EXPECT_NE(log("socketclient.log").find("listening on"), std::string::npos);
  const std::string main_log = log("veskcore_legacy_xmbs_main.log");
  for (const char* line : {"[Load] JSON Parse Error: 16", "parse error: Termination (16) at 0"})
    EXPECT_NE(main_log.find(line), std::string::npos) << line << "\n" << main_log;
  const std::string manager_log = log("managerclient.log");
  for (const char* line : {"InitQMDSceneInfo  error", "InitEventInfo  error"})
    EXPECT_NE(manager_log.find(line), std::string::npos) << line << "\n" << manager_log;
}

}  // namespace
}  // namespace legacy::devices
