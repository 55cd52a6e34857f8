#include "tessicore/manager/native_usage.h"

#include <cctype>
#include <string_view>

#include "base/usage.h"
#include "tessicore/manager/native_options.h"

namespace tessicore {
namespace {

constexpr base::UsageEntry kOptions[] = {
    {"--help", "off", "print this text and exit without starting"},
    {"--serve", "off", "keep serving after the boot report until ended (SIGTERM); without it the core stops"},
    {"--tenant=ID", "local-tenant", "tenant reported and used in the broker topics"},
    {"--desktop=CODE", "local-desktop", "desktop instance code"},
    {"--client=ID", "veskcore-native", "client id, also the MQTT client id"},
    {"--runtime=ID", "veskcore-native-runtime", "runtime instance id"},
    {"--root=DIR", ".", "root directory (reported only)"},
    {"--data=DIR", "ROOT/data", "data directory (reported only)"},
    {"--log=DIR", "ROOT/log", "log directory (reported only)"},
    {"--skills=DIR", "ROOT/skills", "skill directory (reported only)"},
    {"--http-listen", "off", "start the HTTP listener (health, capabilities, skill invoke)"},
    {"--http-host=HOST", "127.0.0.1", "HTTP listen host"},
    {"--http-port=PORT", "0", "HTTP listen port; 0 lets the system choose (the boot report shows it)"},
    {"--mqtt-connect", "off", "join the MQTT broker and run its commands"},
    {"--mqtt-run=MODE", "manager", "run segment of the broker topics"},
    {"--mqtt-host=HOST", "127.0.0.1", "broker host"},
    {"--mqtt-port=PORT", "1883", "broker port"},
    {"--mqtt-user=NAME", "unset", "broker user name"},
    {"--mqtt-password=TEXT", "unset", "broker password; TESSI_NATIVE_CORE_MQTT_PASSWORD wins"},
    {"--mqtt-keepalive=SECONDS", "30", "MQTT keep-alive"},
    {"--mqtt-persistent", "off", "keep the broker session (no clean session)"},
    {"--socket-listen", "off", "start the framed-socket listener"},
    {"--socket-host=HOST", "127.0.0.1", "framed-socket listen host"},
    {"--socket-port=PORT", "0", "framed-socket listen port; 0 lets the system choose"},
    {"--desktop-fixture=FILE", "unset", "fixture desktop file the UI Automation bridge drives"},
    {"--desktop-control=SOCKET", "unset", "Unix socket that drives the fixture desktop"},
};

constexpr base::UsageEntry kEnvironment[] = {
    {kMqttPasswordVariable, "unset", "broker password, kept out of the process list"},
    {"TESSI_NATIVE_CORE_TOKEN", "unset", "bridge token the UI Automation bridge skill asks callers for"},
};

constexpr std::string_view kHead =
    "Usage: tessicore [--help] [--serve] [--http-listen] [--socket-listen] [--mqtt-connect] [--name=value "
    "...]\n"
    "The native core: builtin skills (desktop.echo, the UI Automation bridge) over HTTP, a framed\n"
    "socket and an MQTT broker session. Prints one boot report line (JSON) on standard output; a\n"
    "start failure is one JSON line on standard error and exit status 1. Arguments it does not\n"
    "know are ignored.";

constexpr std::string_view kPortOptions[] = {"--http-port", "--mqtt-port", "--mqtt-keepalive",
                                             "--socket-port"};

}  // namespace

std::string NativeUsage() { return base::FormatUsage(kHead, kOptions, kEnvironment); }

bool WantsNativeHelp(int argc, const char* const* argv) {
  return HasFlag(argc, argv, "--help") || HasFlag(argc, argv, "-h");
}

std::vector<std::string> UnusableNativeOptions(int argc, const char* const* argv) {
  std::vector<std::string> lines;
  for (std::string_view option : kPortOptions) {
    const std::string value = GetOptionValue(argc, argv, option, "");
    if (value.empty()) continue;
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    const bool negative = i < value.size() && value[i] == '-';
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    const std::size_t digits_at = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    const std::string_view digits = std::string_view(value).substr(digits_at, i - digits_at);
    const std::string named = std::string(option) + "=" + value;
    const uint32_t parsed = ParseUnsigned32(value);
    if (digits.empty()) {
      lines.push_back(named + " has no digits; 0 is used");
    } else if (negative && digits.find_first_not_of('0') != std::string_view::npos) {
      // The conversion negates modulo 2^32 first, so most negative values end above
      // 65535; name them as what they are, below 0, whatever the conversion makes of them.
      lines.push_back(named + " is below 0; " +
                      (parsed > 65535 ? std::string("the default") : std::to_string(parsed)) + " is used");
    } else if (parsed > 65535) {
      lines.push_back(named + " is above 65535; the default is used");
    }
  }
  return lines;
}

}  // namespace tessicore
