#include "legacy/devices/wifi_info.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {
namespace {

// A started helper: its pid and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

bool Start(const std::vector<std::string>& argv, Child* child) {
  if (argv.empty() || argv[0].empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The trace logs are open without close-on-exec, and a helper may be downloaded code.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = HelperEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  child->pid = pid;
  child->fd = fds[0];
  return true;
}

// Closes the pipe and reaps the helper; false when it could not be waited for.
bool Finish(Child& child, std::FILE* stream, int* wait_status = nullptr) {
  if (stream != nullptr) {
    std::fclose(stream);
  } else if (child.fd >= 0) {
    ::close(child.fd);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (wait_status != nullptr) *wait_status = status;
  return r == child.pid;
}

void Wait(int32_t ms) {
  RouterTools& tools = GetRouterTools();
  if (tools.wait) {
    tools.wait(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// Runs a configuration step; its output and result are not looked at.
void RunQuietly(SmartHostData& host, const std::vector<std::string>& argv) {
  std::string ignored;
  (void)RunCmdReadOutput(host, argv, &ignored);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool LooksLikeBssid(const std::string& t) {
  if (t.size() != 17) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i % 3 == 2 ? t[i] != ':' : HexDigit(t[i]) < 0) return false;
  }
  return true;
}

std::string ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class LinuxWlanClient : public WlanClient {
 public:
  explicit LinuxWlanClient(std::string root) : root_(std::move(root)) {}
  bool Open() override { return true; }
  bool EnumInterfaces(std::vector<WlanInterface>* out) override {
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
      if (ec) return false;
      const std::filesystem::path dir = it->path();
      if (!std::filesystem::exists(dir / "wireless", ec) && !std::filesystem::exists(dir / "phy80211", ec))
        continue;
      WlanInterface iface;
      iface.name = dir.filename().string();
      iface.connected = ReadSmallFile(dir / "operstate") == "up";
      out->push_back(std::move(iface));
    }
    return !out->empty();
  }
  bool QueryConnection(const WlanInterface& iface, WlanConnection* out) override {
    std::string text;
    links_.erase(iface.name);
    SmartHostData& host = SmartHostData::Instance();
    if (RunCmdReadOutput(host, {"iw", "dev", iface.name, "link"}, &text) != 0) return false;
    std::istringstream lines(text);
    std::string line;
    bool connected = false;
    uint32_t mhz = 0;
    while (std::getline(lines, line)) {
      size_t p = line.find_first_not_of(" \t");
      if (p == std::string::npos) continue;
      line = line.substr(p);
      if (line.rfind("Connected to ", 0) == 0) {
        connected = true;
        out->bssid = line.substr(13, 17);
      } else if (line.rfind("SSID: ", 0) == 0) {
        out->ssid = line.substr(6, 255);
      } else if (line.rfind("freq: ", 0) == 0) {
        mhz = static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 10));
      }
    }
    if (connected) links_[iface.name] = mhz;
    return connected;
  }
  bool QueryChannel(const WlanInterface&, uint32_t*, size_t*) override { return false; }
  bool FindBssFrequencyKHz(const WlanInterface& iface, const WlanConnection&, uint32_t* khz) override {
    auto it = links_.find(iface.name);
    if (it == links_.end() || it->second == 0) return false;
    *khz = it->second * 1000;
    return true;
  }
  void Close() override {}

 private:
  std::string root_;
  std::map<std::string, uint32_t> links_;  // interface -> frequency in MHz of its link
};

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<WlanClient> NewLinuxWlanClient(std::string sys_class_net) {
  return std::make_unique<LinuxWlanClient>(std::move(sys_class_net));
}

int32_t ChannelOfFrequencyMHz(uint32_t f) {
  if (f == 2484) return 14;
  if (f >= 2412 && f <= 2472) return static_cast<int32_t>((f - 2407) / 5);
  if (f >= 5000 && f <= 5900) return static_cast<int32_t>((f - 5000) / 5);
  return 0;
}

WifiInfoCache::WifiInfoCache(std::function<std::unique_ptr<WlanClient>()> client,
                             std::function<int64_t()> clock_ms)
    : client_(std::move(client)), clock_ms_(std::move(clock_ms)) {}

int32_t WifiInfoCache::Get(char* ssid, int32_t* channel) {
  if (ssid == nullptr || channel == nullptr) return -99;
  ssid[0] = 0;
  *channel = 0;
  {
    std::lock_guard lock(mutex_);
    if (has_ && clock_ms_() - at_ms_ < 60000) {
      const size_t n = std::min<size_t>(ssid_.size(), 255);
      std::memcpy(ssid, ssid_.data(), n);
      ssid[n] = 0;
      *channel = channel_;
      return result_;
    }
  }
  std::string found;
  int32_t ch = 0;
  const int32_t result = Query(&found, &ch);
  const size_t n = std::min<size_t>(found.size(), 255);
  std::memcpy(ssid, found.data(), n);
  ssid[n] = 0;
  *channel = ch;
  std::lock_guard lock(mutex_);
  has_ = true;
  at_ms_ = clock_ms_();
  ssid_ = found.substr(0, n);
  channel_ = ch;
  result_ = result;
  return result;
}

int32_t WifiInfoCache::Query(std::string* ssid, int32_t* channel) {
  {
    std::lock_guard lock(mutex_);
    ++queries_;
  }
  std::unique_ptr<WlanClient> client = client_ ? client_() : nullptr;
  if (client == nullptr || !client->Open()) return -1;
  std::vector<WlanInterface> ifaces;
  int32_t result = -3;
  if (!client->EnumInterfaces(&ifaces) || ifaces.empty()) {
    result = -2;
  } else {
    for (const WlanInterface& iface : ifaces) {
      if (!iface.connected) continue;
      WlanConnection conn;
      if (!client->QueryConnection(iface, &conn)) continue;
      *ssid = conn.ssid.substr(0, 255);
      uint32_t number = 0;
      size_t size = 0;
      if (client->QueryChannel(iface, &number, &size) && size >= 4) *channel = static_cast<int32_t>(number);
      if (*channel < 1) {
        uint32_t khz = 0;
        if (client->FindBssFrequencyKHz(iface, conn, &khz)) *channel = ChannelOfFrequencyMHz(khz / 1000);
      }
      result = ssid->empty() ? -4 : 0;
      break;
    }
  }
  client->Close();
  return result;
}

int32_t GetCurrentWifiInfo(char* ssid, int32_t* channel) {
  static WifiInfoCache cache([] { return NewLinuxWlanClient(); }, MonotonicMs);
  return cache.Get(ssid, channel);
}

void DecodePercentText(SmartHostData& host, char* text) {
  (void)host;
  if (text == nullptr) return;
  char work[128] = {};
  size_t n = 0;
  for (const char* p = text; *p != 0 && n < 127;) {
    if (p[0] == '%' && p[1] != 0 && p[2] != 0 && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
      work[n++] = static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2]));
      p += 3;
    } else {
      work[n++] = *p++;  // a malformed "%" stays as it was entered
    }
  }
  std::memcpy(text, work, n + 1);
}

RouterTools& GetRouterTools() {
  static RouterTools tools;
  return tools;
}

std::string PickBestSurveyEntry(const std::string& listing, const std::string& ssid) {
  std::istringstream lines(listing);
  std::string line, best;
  long best_signal = -1;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    bool named = false;
    size_t bssid = 0;
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (tokens[i] == ssid && bssid == 0) named = true;
      if (bssid == 0 && LooksLikeBssid(tokens[i])) bssid = i;
    }
    if (!named || bssid == 0 || bssid + 2 >= tokens.size()) continue;
    const std::string& signal = tokens[bssid + 2];
    const long value = std::strtol(signal.c_str(), nullptr, 10);
    if (value > best_signal) {
      best_signal = value;
      best = "channel=" + tokens[0] + ",signal=" + signal;
    }
  }
  return best;
}

void GetBestChannel_FromAp(SmartHostData& host, char* ssid_buffer) {
  if (ssid_buffer == nullptr) return;
  const std::string ssid(ssid_buffer, strnlen(ssid_buffer, 255));
  TraceLine(host.log, 4, "get wifi_ssid[%s], len[%d]", ssid.c_str(), static_cast<int>(ssid.size()));
  std::string match = ssid;
  bool high = false;
  for (unsigned char c : ssid) high = high || c >= 0x80;
  if (high) {
    std::string hex = "0x";
    char pair[3];
    for (unsigned char c : ssid) {
      std::snprintf(pair, sizeof pair, "%02X", c);
      hex += pair;
    }
    match = hex.substr(0, 30);
    std::printf("the chinese_string:[%s].\n", match.c_str());
  }
  RouterTools& tools = GetRouterTools();
  std::string request;
  for (const std::string& a : tools.survey_list) request += (request.empty() ? "" : " ") + a;
  TraceLine(host.log, 4, "[SCANE_AP]:[%s].", request.c_str());
  int32_t best_channel = 0, best_signal = 0;
  std::string channel_text = "0", signal_text = "0";
  for (int pass = 0; pass < 3; ++pass) {
    RunQuietly(host, tools.survey_start);
    Wait(2000);
    TraceLine(host.log, 4, "Cmd GetBestChannel_FromAp:1111111111111.");
    std::string listing;
    (void)RunCmdReadOutput(host, tools.survey_list, &listing);
    const std::string entry = PickBestSurveyEntry(listing, match);
    TraceLine(host.log, 4, "Cmd return:[%s].", entry.c_str());
    std::string ch, sig;
    if (size_t p = entry.find("channel="); p != std::string::npos) {
      const size_t comma = entry.find(',', p);
      ch = entry.substr(p + 8, comma == std::string::npos ? std::string::npos : comma - p - 8);
    }
    if (size_t p = entry.find("signal="); p != std::string::npos) sig = entry.substr(p + 7);
    TraceLine(host.log, 4, "[%d]current wifi CHANNEL is %s, SIGNAL:%s", pass, ch.c_str(), sig.c_str());
    const int32_t c = DecimalPrefix(ch.c_str()), s = DecimalPrefix(sig.c_str());
    if (s >= best_signal) {
      best_signal = s;
      best_channel = c;
      channel_text = std::to_string(c);
      signal_text = std::to_string(s);
    }
  }
  std::snprintf(ssid_buffer, 256, "%d", best_channel);
  TraceLine(host.log, 4, "CHANNEL is %s,Signel=%s", channel_text.c_str(), signal_text.c_str());
}

void SetApCliUpstream(SmartHostData& host, const char* ssid, const char* pass_phrase, const char* channel) {
  // The upstream network's pass phrase: masked in every log from here on.
  if (pass_phrase != nullptr) xmbs::RememberSecret(pass_phrase, xmbs::SecretLife::kLasting);
  RouterTools& tools = GetRouterTools();
  auto set = [&](const std::string& option, const char* value) {
    RunQuietly(host, {tools.config_tool, "set", option + "=" + (value != nullptr ? value : "")});
  };
  set(tools.apcli_ssid_option, ssid);
  set(tools.apcli_key_option, pass_phrase);
  set(tools.channel_option, channel);
  Wait(1000);
  RunQuietly(host, {tools.config_tool, "commit", "wireless"});
  Wait(1000);
  RunQuietly(host, tools.network_restart);
  Wait(15000);
}

int32_t CmdRtn(SmartHostData& host, const std::vector<std::string>& argv, char* out, size_t capacity) {
  if (out != nullptr && capacity > 0) out[0] = 0;
  Child child;
  if (!Start(argv, &child)) return -1;
  std::FILE* stream = ::fdopen(child.fd, "r");
  size_t len = 0;
  if (stream != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
      size_t n = std::strlen(line);
      if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
      if (out == nullptr || capacity == 0) continue;
      const size_t room = capacity - 1 - len;
      const size_t take = std::min(n, room);
      std::memcpy(out + len, line, take);
      len += take;
    }
  }
  TraceLine(host.log, 5, "CmdRtn result len = %d", static_cast<int>(len));
  if (out != nullptr && capacity > 0) out[len] = 0;
  if (!Finish(child, stream)) {
    TraceLine(host.log, 5, "CmdRtn error");
    return -1;
  }
  TraceLine(host.log, 5, "CmdRtn OK");
  return 0;
}

std::vector<std::string> HelperEnvironment() {
  // The downloader reaches update servers, perhaps through a proxy or behind a private CA.
  return base::AllowedEnvironment({.network = true});
}

int32_t RunArgvReadOutput(const std::vector<std::string>& argv, std::string* out) {
  Child child;
  if (!Start(argv, &child)) return kRunNotStarted;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(child.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out != nullptr) out->append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  if (!Finish(child, nullptr, &status)) return kRunNotReaped;
  if (!WIFEXITED(status)) return kRunKilled;
  return WEXITSTATUS(status);
}

int32_t RunCmdReadOutput(SmartHostData& host, const std::vector<std::string>& argv, std::string* out) {
  (void)host;
  const int32_t rc = RunArgvReadOutput(argv, out);
  if (rc == kRunNotStarted) {
    std::printf("popen open error!\n");
    return -1;
  }
  if (rc == kRunNotReaped) {
    std::printf("close fp error\n");
    return -1;
  }
  return 0;  // the helper ran; its exit status is not the caller's concern
}

}  // namespace legacy::devices
