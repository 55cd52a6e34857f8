// Wi-Fi information through a scripted WLAN client (cache, channel numbering, result
// codes), the Linux layer on a fake /sys/class/net, percent decoding, the survey pick,
// and the command processor against real child processes: arguments reach the
// helper as data, never through a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/wifi_info.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {
namespace {

using testing::DataDirTest;
using testing::Host;

// A WLAN client that answers from a script and counts its queries.
struct Script {
  bool open = true, enum_ok = true;
  std::vector<WlanInterface> ifaces;
  bool connection_ok = true;
  WlanConnection conn{"Home", "aa:bb:cc:dd:ee:ff"};
  bool channel_ok = false;
  uint32_t channel = 0;
  size_t channel_size = 4;
  bool bss_ok = true;
  uint32_t khz = 0;
};

class FakeClient : public WlanClient {
 public:
  explicit FakeClient(const Script& s) : s_(s) {}
  bool Open() override { return s_.open; }
  bool EnumInterfaces(std::vector<WlanInterface>* out) override {
    *out = s_.ifaces;
    return s_.enum_ok;
  }
  bool QueryConnection(const WlanInterface&, WlanConnection* out) override {
    *out = s_.conn;
    return s_.connection_ok;
  }
  bool QueryChannel(const WlanInterface&, uint32_t* channel, size_t* size) override {
    *channel = s_.channel;
    *size = s_.channel_size;
    return s_.channel_ok;
  }
  bool FindBssFrequencyKHz(const WlanInterface&, const WlanConnection&, uint32_t* khz) override {
    *khz = s_.khz;
    return s_.bss_ok;
  }
  void Close() override {}

 private:
  Script s_;
};

TEST(WifiInfo, ResultCodesAndChannelsFromTheClient) {
  const WlanInterface up{"wlan0", true}, down{"wlan1", false};
  struct Case {
    const char* name;
    Script script;
    int32_t rc;
    const char* ssid;
    int32_t channel;
  } cases[] = {
      {"channel from the BSS at 2.437 GHz", {.ifaces = {down, up}, .khz = 2437000}, 0, "Home", 6},
      {"5.18 GHz", {.ifaces = {up}, .khz = 5180000}, 0, "Home", 36},
      {"2.484 GHz", {.ifaces = {up}, .khz = 2484000}, 0, "Home", 14},
      {"outside the bands", {.ifaces = {up}, .khz = 900000}, 0, "Home", 0},
      {"the interface's own channel",
       {.ifaces = {up}, .channel_ok = true, .channel = 11, .khz = 2412000},
       0,
       "Home",
       11},
      {"a short channel answer",
       {.ifaces = {up}, .channel_ok = true, .channel = 11, .channel_size = 2, .khz = 2412000},
       0,
       "Home",
       1},
      {"empty SSID", {.ifaces = {up}, .conn = {"", ""}, .khz = 2437000}, -4, "", 6},
      {"no connected interface", {.ifaces = {down}}, -3, "", 0},
      {"connection query fails", {.ifaces = {up}, .connection_ok = false}, -3, "", 0},
      {"no interfaces (no Wi-Fi)", {.ifaces = {}}, -2, "", 0},
      {"interface list fails", {.enum_ok = false, .ifaces = {up}}, -2, "", 0},
      {"client does not open", {.open = false}, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WifiInfoCache cache([&] { return std::make_unique<FakeClient>(c.script); }, [] { return int64_t{0}; });
    char ssid[256] = "stale";
    int32_t channel = -7;
    EXPECT_EQ(cache.Get(ssid, &channel), c.rc);
    EXPECT_STREQ(ssid, c.ssid);
    EXPECT_EQ(channel, c.channel);
  }
  WifiInfoCache cache([] { return nullptr; }, [] { return int64_t{0}; });
  int32_t channel = 0;
  EXPECT_EQ(cache.Get(nullptr, &channel), -99);
}

TEST(WifiInfo, AnswersAreCachedForSixtySeconds) {
  int64_t now = 1000;
  Script script{.ifaces = {{"wlan0", true}}, .khz = 2437000};
  WifiInfoCache cache([&] { return std::make_unique<FakeClient>(script); }, [&] { return now; });
  char ssid[256];
  int32_t channel = 0;
  ASSERT_EQ(cache.Get(ssid, &channel), 0);
  script.conn.ssid = "Other";
  now += 10000;
  EXPECT_EQ(cache.Get(ssid, &channel), 0);
  EXPECT_STREQ(ssid, "Home");
  EXPECT_EQ(cache.queries(), 1);
  now += 50000;  // 60 s after the query
  EXPECT_EQ(cache.Get(ssid, &channel), 0);
  EXPECT_STREQ(ssid, "Other");
  EXPECT_EQ(cache.queries(), 2);
  // A failure is cached like a success.
  script.open = false;
  now += 60000;
  EXPECT_EQ(cache.Get(ssid, &channel), -1);
  script.open = true;
  now += 1000;
  EXPECT_EQ(cache.Get(ssid, &channel), -1);
  EXPECT_EQ(cache.queries(), 3);
  // A 300-byte SSID is cut to 255.
  script.conn.ssid = std::string(300, 's');
  now += 60000;
  EXPECT_EQ(cache.Get(ssid, &channel), 0);
  EXPECT_EQ(std::string(ssid).size(), 255u);
}

class WifiFiles : public DataDirTest {};

TEST_F(WifiFiles, LinuxLayerListsOnlyWirelessInterfaces) {
  std::filesystem::create_directories("net/eth0");
  std::filesystem::create_directories("net/wlan0/wireless");
  Write("net/wlan0/operstate", "down\n");
  auto client = NewLinuxWlanClient("net");
  ASSERT_TRUE(client->Open());
  std::vector<WlanInterface> ifaces;
  ASSERT_TRUE(client->EnumInterfaces(&ifaces));
  ASSERT_EQ(ifaces.size(), 1u);
  EXPECT_EQ(ifaces[0].name, "wlan0");
  EXPECT_FALSE(ifaces[0].connected);
  WifiInfoCache cache([] { return NewLinuxWlanClient("net"); }, [] { return int64_t{0}; });
  char ssid[256];
  int32_t channel = 0;
  EXPECT_EQ(cache.Get(ssid, &channel), -3);
  std::filesystem::remove_all("net/wlan0");
  WifiInfoCache none([] { return NewLinuxWlanClient("net"); }, [] { return int64_t{0}; });
  EXPECT_EQ(none.Get(ssid, &channel), -2);  // a machine without Wi-Fi
}

TEST_F(WifiFiles, PercentDecoding) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {{"My%20Net%21", "My Net!"}, {"plain", "plain"}, {"%e4%b8%ad", "\xe4\xb8\xad"},
               {"bad%2", "bad%2"},         {"%zz%", "%zz%"},   {"%00x", ""}};
  for (const Case& c : cases) {
    char text[256];
    std::snprintf(text, sizeof text, "%s", c.in);
    DecodePercentText(Host(), text);
    EXPECT_EQ(std::string(text), c.out) << c.in;
  }
  char longer[256];
  std::snprintf(longer, sizeof longer, "%s", std::string(200, 'a').c_str());
  DecodePercentText(Host(), longer);
  EXPECT_EQ(std::string(longer).size(), 127u);
}

TEST_F(WifiFiles, SurveyPicksTheStrongestEntryOfTheNetwork) {
  const std::string listing =
      "Ch  SSID      BSSID               Security   Siganl(%)W-Mode\n"
      "1   Home      00:11:22:33:44:55   WPA2PSK    40       11b/g/n\n"
      "6   Home      00:11:22:33:44:56   WPA2PSK    70       11b/g/n\n"
      "11  HomeX     00:11:22:33:44:57   WPA2PSK    99       11b/g/n\n"
      "3   0xE4B8AD  00:11:22:33:44:58   WPA2PSK    20       11b/g/n\n";
  EXPECT_EQ(PickBestSurveyEntry(listing, "Home"), "channel=6,signal=70");
  EXPECT_EQ(PickBestSurveyEntry(listing, "0xE4B8AD"), "channel=3,signal=20");
  EXPECT_EQ(PickBestSurveyEntry(listing, "Nope"), "");

  // Three passes whose listings carry signals 40, 70, 70 on channels 1, 6, 11: the
  // later pass wins the tie. The survey helper is a python3 script run without a shell.
  Write("survey.py",
        "import pathlib, sys\n"
        "p = pathlib.Path('pass.txt')\n"
        "n = int(p.read_text()) if p.exists() else 0\n"
        "p.write_text(str(n + 1))\n"
        "rows = [('1', '40'), ('6', '70'), ('11', '70')]\n"
        "ch, sig = rows[min(n, 2)]\n"
        "print(ch + '  ' + sys.argv[1] + '  00:11:22:33:44:55  WPA2PSK  ' + sig + '  11b/g/n')\n");
  RouterTools& tools = GetRouterTools();
  const RouterTools saved = tools;
  std::vector<int32_t> waits;
  tools.survey_start = {"/usr/bin/python3", "-c", "pass"};
  tools.survey_list = {"/usr/bin/python3", "survey.py", "My Net"};
  tools.wait = [&](int32_t ms) { waits.push_back(ms); };
  char buffer[256] = "My Net";
  GetBestChannel_FromAp(Host(), buffer);
  EXPECT_STREQ(buffer, "0");  // "My Net" is two words in the listing, never the SSID as one word
  std::filesystem::remove("pass.txt");
  tools.survey_list = {"/usr/bin/python3", "survey.py", "Home"};
  std::snprintf(buffer, sizeof buffer, "Home");
  GetBestChannel_FromAp(Host(), buffer);
  EXPECT_STREQ(buffer, "11");
  EXPECT_EQ(waits, (std::vector<int32_t>{2000, 2000, 2000, 2000, 2000, 2000}));
  // Configuration steps hand every value over as one argument.
  tools.config_tool = "/usr/bin/python3";
  tools.apcli_ssid_option = "-c";  // "-c=<ssid>" is not a program: the step fails quietly
  tools.network_restart = {"/nonexistent/restart"};
  waits.clear();
  SetApCliUpstream(Host(), "a'; touch pwned; '", "pass\"phrase-77", "6");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(waits, (std::vector<int32_t>{1000, 1000, 15000}));
  // The pass phrase is masked in every log from then on.
  EXPECT_EQ(xmbs::MaskedKnownSecrets("upstream key pass\"phrase-77 set"), "upstream key *** set");
  xmbs::ForgetSecret("pass\"phrase-77");
  tools = saved;
}

TEST_F(WifiFiles, CommandProcessorPipesOutputWithoutAShell) {
  std::string out = "kept:";
  ASSERT_EQ(RunCmdReadOutput(Host(), {"/usr/bin/printf", "%s\\n", "$(id);", "a b"}, &out), 0);
  EXPECT_EQ(out, "kept:$(id);\na b\n");
  char buffer[16];
  ASSERT_EQ(CmdRtn(Host(), {"/usr/bin/printf", "one\\ntwo\\nthree-and-more\\n"}, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "onetwothree-and");  // lines joined, cut at the capacity
  std::string big;
  ASSERT_EQ(RunCmdReadOutput(Host(), {"/usr/bin/python3", "-c", "print('x' * 5000)"}, &big), 0);
  EXPECT_EQ(big.size(), 5001u);
  EXPECT_EQ(CmdRtn(Host(), {"/nonexistent/tool"}, buffer, sizeof buffer), -1);
  EXPECT_EQ(RunCmdReadOutput(Host(), {"no-such-tool-on-path"}, &out), -1);
  EXPECT_EQ(RunCmdReadOutput(Host(), {}, &out), -1);
  EXPECT_EQ(RunCmdReadOutput(Host(), {"/bin/false"}, &out), 0);  // a failing helper still ran
  EXPECT_TRUE(LogHas("CmdRtn OK"));
}

// The package script is downloaded code and the trace logs are opened without
// close-on-exec: a helper sees the allow-listed variables only (the base set and the
// network settings; no secret of the three programs, no other variable of the runtime)
// and none of the runtime's descriptors.
TEST_F(WifiFiles, HelpersGetOnlyAllowListedVariablesAndNoneOfTheRuntimesFiles) {
  std::vector<std::pair<std::string, std::string>> set = {
      {"TESSI_LEGACY_ACCESS_KEY", "HELPER-ACCESS-KEY-1"},
      {"TESSI_DESKTOP_TOKEN", "HELPER-DESKTOP-TOKEN-2"},
      {"TESSI_DESKTOP_INSTANCE_TOKEN", "HELPER-INSTANCE-TOKEN-3"},
      {"TESSI_NATIVE_CORE_TOKEN", "HELPER-CORE-TOKEN-4"},
      {"TESSI_CODEX_APP_SERVER_TOKEN", "HELPER-CODEX-TOKEN-5"},
      {"TESSI_NATIVE_CORE_MQTT_PASSWORD", "HELPER-MQTT-PASSWORD-6"},
      {"TESSI_SKILL_HTTP_PROXY_TOKEN", "HELPER-PROXY-TOKEN-7"},
      {"tessi_legacy_access_key", "HELPER-LOWER-CASE-8"},  // Windows names ignore case
      {"TESSI_LEGACY_HELPER_MARK", "HELPER-OTHER-9"},
  };
  std::vector<std::string> kept = {"LC_TIME=C"};
  set.emplace_back("LC_TIME", "C");
  for (std::string_view name : base::kNetworkVariables) {
    set.emplace_back(name, "helper-net-" + std::string(name));
    kept.push_back(std::string(name) + "=helper-net-" + std::string(name));
  }
  for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  const int log_fd = ::open("held.log", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(log_fd, 0);
  std::string out;
  const int32_t rc = RunArgvReadOutput({"/usr/bin/python3", "-c",
                                        "import os, sys\n"
                                        "print(os.path.exists('/proc/self/fd/' + sys.argv[1]))\n"
                                        "for k, v in sorted(os.environ.items()): print(k + '=' + v)",
                                        std::to_string(log_fd)},
                                       &out);
  ::close(log_fd);
  for (const auto& [name, value] : set) ::unsetenv(name.c_str());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out.rfind("False\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nPATH="), std::string::npos) << out;
  for (const std::string& entry : kept)
    EXPECT_NE(out.find("\n" + entry + "\n"), std::string::npos) << entry << "\n" << out;
  for (const auto& [name, value] : set) {
    if (std::ranges::count(kept, name + "=" + value)) continue;
    EXPECT_EQ(out.find(value), std::string::npos) << name << "\n" << out;
  }
}

}  // namespace
}  // namespace legacy::devices
