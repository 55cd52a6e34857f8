// Channel records from ./data/channels.json: what the file may hold, and a file that
// names only open MQTT channels still gets the built-in shell channel beside them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/temp_dir.h"
#include "legacy/startup/channel_bootstrap.h"
#include "legacy/startup/channels_file.h"
#include "legacy/xmbs/net_comm_agent_base.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::startup {
namespace {
using namespace legacy::xmbs;

// Runs the cases against one path and one log, comparing the kinds returned, in order, and looking
// for the expected log text.
TEST(ChannelsFile, RecordsInTheirOrderAndMalformedEntriesSkipped) {
  base::testkit::TempDir dir("channels-file");
  const std::string path = dir.File("channels.json");
  XMBS_TraceLog log(dir.File("main.log").c_str(), 1, kTraceLogDefaultLimit);
  struct Case {
    const char* name;
    const char* text;  // null: no file
    std::vector<std::string> kinds;
    // Null means no log text is checked. Entry numbers count from 0, so "entry 2 skipped" is the
    // third entry, whose pid is the text "7".
    const char* log_line;
  } cases[] = {
      {"no file", nullptr, {}, nullptr},
      {"not an array", R"({"kind":"OPENMQTT"})", {}, "is not an array of channel records"},
      {"not JSON", "[{", {}, "is not an array of channel records"},
      {"two records",
       R"([{"section":"m1","kind":"OPENMQTT","role":"SOUTH","pid":3,"settings":{"mqtt.url":"tcp://h:1","mqtt.qos":1,)"
       R"("mqtt.tls.insecure":true}},{"kind":"SOCKET","pid":9}])",
       {"OPENMQTT", "SOCKET"},
       "2 channel records read"},
      {"entries without a text kind or with bad settings are skipped",
       R"([{"kind":5},{"kind":"A","settings":[]},{"kind":"B","pid":"7"},{"kind":"OPENMQTT"}])",
       {"OPENMQTT"},
       "entry 2 skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so the case with null text really finds none.
    std::filesystem::remove(path);
    if (c.text != nullptr) std::ofstream(path) << c.text;
    std::vector<ChannelRecord> got = ReadChannelsFile(path, &log);
    std::vector<std::string> kinds;
    for (const auto& r : got) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (c.log_line != nullptr) {
      std::ifstream in(dir.File("main.log"));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    }
    // The number 1 and the boolean true must arrive as the texts "1" and "true", since settings
    // hold strings.
    if (std::string(c.name) == "two records") {
      const ChannelRecord& r = got[0];
      EXPECT_EQ(r.section, "m1");
      EXPECT_EQ(r.role, "SOUTH");
      EXPECT_EQ(r.pid, 3);
      EXPECT_EQ(r.settings.at("mqtt.url"), "tcp://h:1");
      EXPECT_EQ(r.settings.at("mqtt.qos"), "1");
      EXPECT_EQ(r.settings.at("mqtt.tls.insecure"), "true");
      EXPECT_EQ(got[1].pid, 9);
    }
  }
}

// Stands in for a channel module: notes the kind and pid of each record and accepts it, as a
// nonzero return counts as accepted.
class PortLister : public NetCommAgentBase {
 public:
  explicit PortLister(std::vector<std::string>* seen) : NetCommAgentBase(nullptr), seen_(seen) {}
  ~PortLister() override { Stop(); }
  int AddPort(const ChannelRecord& r) override {
    seen_->push_back(r.kind + " " + std::to_string(r.pid));
    return 1;
  }
  void OnUpEvent(const UpEvent&) override {}

 private:
  std::vector<std::string>* seen_;
};

// Expects the shell channel on its default port, so the environment must not set
// TESSI_DESKTOP_SOCKET_ADDR to another port or to "off". The module slots must be empty at the
// start, or the factories are not called.
TEST(ChannelsFile, AFileWithoutASocketChannelStillGetsTheShellChannel) {
  base::testkit::TempDir dir("channels-boot");
  std::ofstream(dir.File("channels.json"))
      << R"([{"kind":"OPENMQTT","pid":3,"settings":{"mqtt.url":"tcp://127.0.0.1:1"}},{"kind":"MQTTOPEN","pid":4}])";
  std::vector<std::string> seen;
  // Owns the modules; declared after seen, so they are destroyed before the list they point to.
  std::vector<std::unique_ptr<PortLister>> made;
  StartupServices s;
  s.get_channel_list = [&] { return ReadChannelsFile(dir.File("channels.json"), nullptr); };
  auto factory = [&](uint32_t, const XMBS_CTstring&, XMBS_TraceLog* log) -> NetCommAgentBase* {
    // The factory receives ownership of the log, and this module has no use for it.
    delete log;
    made.push_back(std::make_unique<PortLister>(&seen));
    return made.back().get();
  };
  s.create_openmqtt = factory;
  s.create_socket = factory;
  s.create_skill_call = factory;
  EXPECT_EQ(BootstrapChannelModules(s), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"OPENMQTT 3", "MQTTOPEN 4", "SOCKET 39280"}));
  // One module for both open MQTT kinds, one for the socket.
  EXPECT_EQ(made.size(), 2u);
  // The slots outlive the test while made destroys the modules, so a leftover pointer would dangle
  // for the next bootstrap in this process.
  g_module_openmqtt = nullptr;
  g_module_socket = nullptr;
}

}  // namespace
}  // namespace legacy::startup
