/*
 * Builds the help text from constant tables and reports set values that the adapter cannot use.
 * AdapterUsage hands the head, options and environment table to base::FormatUsage and reads no
 * variable, so it shows the written defaults and not the current values. UnusableSettings does
 * read them, through the lookup it is given, and returns lines for the caller to print. Defaults
 * and accepted spellings are repeated here as literals, so a change to how LoadConfig reads a
 * setting has to be made here as well.
 */
#include "veskcore/internal/adapter/core/config_usage.h"

#include <array>

#include "base/text.h"
#include "base/usage.h"

namespace veskcore::adapter {
namespace {

// LoadConfig's variables in its order, then those read where they are used.
constexpr base::UsageEntry kEnvironment[] = {
    {"TESSI_DESKTOP_ADDR", ":19190",
     "HTTP address of the dispatch API, MCP endpoint and worker routes; without a token it is narrowed to "
     "127.0.0.1"},
    {"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:19090",
     "framed socket (loopback only); \"off\", \"disabled\" or \"none\" turn it off"},
    {"TESSI_DESKTOP_CALLBACK_MODE", "sync",
     "\"async\" reports results to the cloud as callbacks; \"sync\" answers in the reply only"},
    {"TESSI_DESKTOP_TOKEN", "unset",
     "token every route but health and ready asks for (X-Vesk-Token or Authorization: Bearer); unset: open"},
    {"TESSI_DESKTOP_INSTANCE_TOKEN", "unset",
     "bearer token of this desktop towards the cloud (reports, audits, diagnostics)"},
    {"TESSI_SERVICE_WORKER", "false",
     "service-worker mode: runs the managed cloud skills the cloud installs instead of local ones"},
    {"TESSI_DESKTOP_ENTERPRISE_CODE", "unset", "enterprise of this desktop; workflows need it"},
    {"TESSI_DESKTOP_INSTANCE_CODE", "unset", "code of this desktop instance"},
    {"TESSI_DESKTOP_USER_ID", "unset", "the desktop's user; workflows need it"},
    {"TESSI_DESKTOP_HOME_ID", "unset", "home id sent with the step-list workflow sync"},
    {"TESSI_DESKTOP_AUTO_SYNC", "true", "sync skills and workflows from the cloud at start; 0 turns it off"},
    {"TESSI_DESKTOP_DIAGNOSTICS_ENABLED", "true", "send diagnostic events to the cloud; 0 turns them off"},
    {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", "http://127.0.0.1:19290", "the cloud every cloud call goes to"},
    {"TESSI_CLOUD_BASE_URL", "unset", "the cloud, when TESSI_DESKTOP_VESKCLOUD_BASE_URL is unset"},
    {"TESSI_SHELL_RUNTIME_URL", "http://127.0.0.1:19390",
     "the desktop shell's runtime: artifact downloads and the service worker"},
    {"TESSI_DESKTOP_RUNTIME_DIR", ".runtime",
     "directory of every state file, relative to the working directory"},
    {"TESSI_DESKTOP_PYTHON", "python", "interpreter of local Python skills"},
    {"TESSI_NATIVE_CORE_BASE_URL", "unset", "HTTP address of tessicore for native resources and robot runs"},
    {"TESSI_NATIVE_CORE_TOKEN", "unset", "bridge token sent to tessicore"},
    {"TESSI_CODEX_APP_SERVER_ENDPOINT", "unset", "WebSocket address of a running Codex app-server"},
    {"TESSI_CODEX_APP_SERVER_TOKEN", "unset", "bearer token for that app-server"},
    {"TESSI_CODEX_CLI", "unset", "Codex program started as a child when no endpoint is set"},
    {"CODEX_HOME", "unset", "home directory handed to the Codex child"},
    {"TESSI_SOFTWARE_ROBOT_BROWSER", "unset",
     "chromium program of the software robot's web runs and recorder"},
    {"TESSI_SOFTWARE_ROBOT_DEFAULT_BUSINESS_ACCOUNT", "unset",
     "name of the business account robot permissions are granted to"},
    {"TESSI_CODEX_HTTP_PROXY", "unset", "proxy the Codex child uses (it gets no other proxy variable)"},
    {"TESSI_DESKTOP_ENTRY_PROBE_TIMEOUT_MS", "3000", "limit of a skill's entry probe, for a slow machine"},
    {"TESSI_MANAGED_NVIDIA_SMI", "unset", "nvidia-smi program the shared-compute node watches the GPU with"},
};

constexpr base::UsageEntry kOptions[] = {
    {"--help", "off", "print this text and exit without starting"},
};

// Adjacent literals join into one string, and the line breaks are the written \n, so rewrapping
// the source must keep them in place. The last piece has none.
constexpr std::string_view kHead =
    "Usage: tessiadapter [--help]\n"
    "The Tessiva adapter: dispatch API and MCP endpoint over HTTP, the framed socket, skills,\n"
    "workflows and the hosted applications. Settings come from the environment only; it logs to\n"
    "standard error and runs until it is ended (SIGTERM). State lives in TESSI_DESKTOP_RUNTIME_DIR.\n"
    "HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either case, the lower-case one first)\n"
    "apply to its outgoing HTTP; loopback is always reached directly.";

// Compares exactly, letter case included, and expects a trimmed value. The list has to match what
// envBool accepts, or a line would be reported for a value that works, or be missing for one that
// does not.
bool AcceptedBool(const std::string& v) {
  // The size is spelled out: raising it without adding a spelling leaves an empty entry, which
  // would match an empty string.
  static constexpr std::array<std::string_view, 12> kSpellings = {"1", "t", "T", "TRUE",  "true",  "True",
                                                                  "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view s : kSpellings)
    if (v == s) return true;
  return false;
}

}  // namespace

std::string AdapterUsage() { return base::FormatUsage(kHead, kOptions, kEnvironment); }

// Changes nothing and returns an empty list when every checked value is usable. Lines come out in
// a fixed order, the booleans first and the callback mode last.
std::vector<std::string> UnusableSettings(const EnvLookup& lookup) {
  std::vector<std::string> lines;
  // Unset and blank both become "", which the checks below skip, since falling back to the default
  // is then expected and needs no line.
  auto value = [&](std::string_view name) {
    auto v = lookup(name);
    return v ? base::TrimSpace(*v) : std::string();
  };
  for (std::string_view name :
       {"TESSI_SERVICE_WORKER", "TESSI_DESKTOP_AUTO_SYNC", "TESSI_DESKTOP_DIAGNOSTICS_ENABLED"}) {
    const std::string v = value(name);
    if (v.empty() || AcceptedBool(v)) continue;
    // The default that stays in force, matching Config: false for the service worker, true for the
    // other two. For example TESSI_SERVICE_WORKER=" yes " is reported as "yes" with "false holds".
    // A further boolean that defaults to false would need this test extended.
    const bool fallback = name != "TESSI_SERVICE_WORKER";
    lines.push_back(std::string(name) + "=\"" + v + "\" is not a boolean (1/0, true/false); " +
                    (fallback ? "true" : "false") + " holds");
  }
  const std::string mode = value("TESSI_DESKTOP_CALLBACK_MODE");
  // Letter case is ignored here, unlike for the booleans, so "ASYNC" passes without a line while
  // "callback" is reported.
  if (!mode.empty() && !base::EqualFold(mode, "sync") && !base::EqualFold(mode, "async")) {
    lines.push_back("TESSI_DESKTOP_CALLBACK_MODE=\"" + mode +
                    "\" is neither sync nor async; results are not sent as callbacks");
  }
  return lines;
}

}  // namespace veskcore::adapter
