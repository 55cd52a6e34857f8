// The host's Wi-Fi and network helpers: the connected network's SSID and channel with
// a 60-second cache, percent-decoding of SSIDs from the shell, the router's upstream
// link (site survey, wireless configuration) and the command processor that runs a
// helper program with an argument vector and a piped standard output, never a shell.
// On Linux the WLAN client is a small layer of ours over /sys/class/net and the "iw"
// tool; a machine without Wi-Fi answers with an empty interface list.
//   char ssid[256];  int32_t channel = 0;
//   int32_t rc = GetCurrentWifiInfo(ssid, &channel);   // 0, -1..-4, -99
//   std::string out;  RunCmdReadOutput(host, {"uname", "-r"}, &out);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace legacy::devices {

class SmartHostData;

// One WLAN interface as the client lists it.
struct WlanInterface {
  std::string name;
  bool connected = false;
};
struct WlanConnection {
  std::string ssid;   // at most 255 bytes are used
  std::string bssid;  // "aa:bb:cc:dd:ee:ff"
};

// The operating system's WLAN client as GetCurrentWifiInfo uses it.
class WlanClient {
 public:
  virtual ~WlanClient() = default;
  [[nodiscard]] virtual bool Open() = 0;
  [[nodiscard]] virtual bool EnumInterfaces(std::vector<WlanInterface>* out) = 0;
  [[nodiscard]] virtual bool QueryConnection(const WlanInterface& iface, WlanConnection* out) = 0;
  // The channel number and the size of the answer in bytes.
  [[nodiscard]] virtual bool QueryChannel(const WlanInterface& iface, uint32_t* channel, size_t* size) = 0;
  // The centre frequency (kHz) of the BSS entry of the connection's SSID and BSSID.
  [[nodiscard]] virtual bool FindBssFrequencyKHz(const WlanInterface& iface, const WlanConnection& conn,
                                                 uint32_t* khz) = 0;
  virtual void Close() = 0;
};

// The Linux layer: interfaces with a "wireless" directory under /sys/class/net (root
// given for tests), the link of a connected one read from "iw dev <name> link".
std::unique_ptr<WlanClient> NewLinuxWlanClient(std::string sys_class_net = "/sys/class/net");

// The channel of a centre frequency in MHz; 0 for a frequency outside the bands.
int32_t ChannelOfFrequencyMHz(uint32_t mhz);

// The cached query behind GetCurrentWifiInfo; clock in monotonic milliseconds.
class WifiInfoCache {
 public:
  WifiInfoCache(std::function<std::unique_ptr<WlanClient>()> client, std::function<int64_t()> clock_ms);
  // ssid holds at least 256 bytes.
  int32_t Get(char* ssid, int32_t* channel);
  int32_t queries() const { return queries_; }

 private:
  int32_t Query(std::string* ssid, int32_t* channel);

  std::function<std::unique_ptr<WlanClient>()> client_;
  std::function<int64_t()> clock_ms_;
  std::mutex mutex_;  // guards the cached answer
  bool has_ = false;
  int64_t at_ms_ = 0;
  std::string ssid_;
  int32_t channel_ = 0;
  int32_t result_ = 0;
  int32_t queries_ = 0;
};

// 0 success; -1 WLAN client; -2 interface list; -3 no connected interface; -4 empty
// SSID; -99 an output missing. ssid holds at least 256 bytes.
int32_t GetCurrentWifiInfo(char* ssid, int32_t* channel);

// Every "%" and two hex digits become their byte, in place; at most 127 bytes remain.
void DecodePercentText(SmartHostData& host, char* text);

// The router tools: survey and configuration commands, and the waits between steps.
struct RouterTools {
  std::vector<std::string> survey_start{"iwpriv", "ra0", "set", "SiteSurvey=1"};
  std::vector<std::string> survey_list{"iwpriv", "ra0", "get_site_survey"};
  std::string config_tool = "uci";
  std::string apcli_ssid_option = "wireless.apcli0.ssid";
  std::string apcli_key_option = "wireless.apcli0.key";
  std::string channel_option = "wireless.radio0.channel";
  std::vector<std::string> network_restart{"/etc/init.d/network", "restart"};
  std::function<void(int32_t ms)> wait;  // empty: sleep
};
RouterTools& GetRouterTools();

// The best "channel=..,signal=.." of a survey listing for the SSID as a separate
// word; "" when no entry names it.
std::string PickBestSurveyEntry(const std::string& listing, const std::string& ssid);
// Replaces the 256-byte buffer's SSID with the decimal text of its best channel.
void GetBestChannel_FromAp(SmartHostData& host, char* ssid_buffer);
// The upstream network, pass phrase and channel into the wireless configuration.
void SetApCliUpstream(SmartHostData& host, const char* ssid, const char* pass_phrase, const char* channel);

// Runs argv[0] (searched on PATH) with its standard output piped. CmdRtn joins the
// output lines without their line feeds into out (capacity bytes with the NUL);
// RunCmdReadOutput appends the whole output. 0, or -1 when the command could not be
// started or not be waited for.
int32_t CmdRtn(SmartHostData& host, const std::vector<std::string>& argv, char* out, size_t capacity);
int32_t RunCmdReadOutput(SmartHostData& host, const std::vector<std::string>& argv, std::string* out);

// The environment of every helper, built from an allow-list (base::AllowedEnvironment):
// what any program runs with (PATH, HOME, the locale, TZ, the temporary folders), the
// proxy variables and the certificate settings of the downloader. No secret of the three
// programs (the access key, the desktop and core tokens, the broker password, the skill
// proxy token) and no other variable of the runtime reaches a helper.
std::vector<std::string> HelperEnvironment();

// The one runner behind them and the manager's package steps: argv[0] (searched on
// PATH) with stdin from /dev/null, stdout appended to *out when given and the
// environment of HelperEnvironment. The helper (a downloaded package's script among
// them) gets no descriptor of the runtime. The exit status 0..255, or one of the
// negative codes below.
inline constexpr int32_t kRunNotStarted = -1;
inline constexpr int32_t kRunNotReaped = -2;
inline constexpr int32_t kRunKilled = -3;  // ended by a signal
int32_t RunArgvReadOutput(const std::vector<std::string>& argv, std::string* out);

}  // namespace legacy::devices
