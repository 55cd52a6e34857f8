// The adapter's settings, read once from the environment at start by LoadConfig and
// copied into the server and the worker host; never changed afterwards. There is no
// configuration file and no command-line option (the program answers only "--help").
//   veskcore::adapter::Config cfg = veskcore::adapter::LoadConfig();
//   if (cfg.SocketAddr.empty()) { /* socket turned off */ }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veskcore::adapter {

// Field names are the setting names used throughout the adapter; each comment names its TESSI_* variable.
struct Config {
  std::string Addr;                    // TESSI_DESKTOP_ADDR, ":19190"
  std::string SocketAddr;              // TESSI_DESKTOP_SOCKET_ADDR, "127.0.0.1:19090"; empty = off
  std::string CallbackMode;            // TESSI_DESKTOP_CALLBACK_MODE, "sync"
  std::string Token;                   // TESSI_DESKTOP_TOKEN
  std::string InstanceToken;           // TESSI_DESKTOP_INSTANCE_TOKEN
  bool ServiceWorker = false;          // TESSI_SERVICE_WORKER
  std::string EnterpriseCode;          // TESSI_DESKTOP_ENTERPRISE_CODE
  std::string InstanceCode;            // TESSI_DESKTOP_INSTANCE_CODE
  std::string UserID;                  // TESSI_DESKTOP_USER_ID
  std::string HomeID;                  // TESSI_DESKTOP_HOME_ID
  bool AutoSyncOnStart = true;         // TESSI_DESKTOP_AUTO_SYNC
  bool DiagnosticEnabled = true;       // TESSI_DESKTOP_DIAGNOSTICS_ENABLED
  std::string VeskCloudBaseURL;        // TESSI_DESKTOP_VESKCLOUD_BASE_URL, else TESSI_CLOUD_BASE_URL
  std::string ShellRuntimeURL;         // TESSI_SHELL_RUNTIME_URL
  std::string RuntimeDir;              // TESSI_DESKTOP_RUNTIME_DIR, ".runtime"
  std::string PythonCommand;           // TESSI_DESKTOP_PYTHON, "python"
  std::string NativeCoreBaseURL;       // TESSI_NATIVE_CORE_BASE_URL
  std::string NativeCoreToken;         // TESSI_NATIVE_CORE_TOKEN
  std::string CodexAppServerEndpoint;  // TESSI_CODEX_APP_SERVER_ENDPOINT
  std::string CodexAppServerToken;     // TESSI_CODEX_APP_SERVER_TOKEN
  std::string CodexExecutable;         // TESSI_CODEX_CLI
  std::string CodexHome;               // CODEX_HOME
  std::string SoftwareRobotBrowser;    // TESSI_SOFTWARE_ROBOT_BROWSER

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultAddr = ":19190";
inline constexpr std::string_view kDefaultSocketAddr = "127.0.0.1:19090";
inline constexpr std::string_view kDefaultVeskCloudBaseURL = "http://127.0.0.1:19290";
inline constexpr std::string_view kDefaultShellRuntimeURL = "http://127.0.0.1:19390";
inline constexpr std::string_view kDefaultRuntimeDir = ".runtime";

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// Reads every setting once, in declaration order. Never fails: a malformed value
// takes the default.
Config LoadConfig();
Config LoadConfig(const EnvLookup& lookup);

// The trimmed value, or fallback when that is empty.
std::string env(const EnvLookup& lookup, std::string_view name, std::string_view fallback);
// The trimmed value; "" for "disabled", "off" or "none" in any letter case; fallback when empty.
std::string optionalAddr(const EnvLookup& lookup, std::string_view name, std::string_view fallback);
// The trimmed value as 1/t/T/TRUE/true/True or 0/f/F/FALSE/false/False; fallback otherwise.
bool envBool(const EnvLookup& lookup, std::string_view name, bool fallback);

}  // namespace veskcore::adapter
