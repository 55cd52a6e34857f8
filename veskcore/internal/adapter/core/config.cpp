#include "veskcore/internal/adapter/core/config.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "base/url.h"

namespace veskcore::adapter {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TrimmedValue(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value) return {};
  return base::TrimSpace(*value);
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string env(const EnvLookup& lookup, std::string_view name, std::string_view fallback) {
  std::string v = TrimmedValue(lookup, name);
  return v.empty() ? std::string(fallback) : v;
}

std::string optionalAddr(const EnvLookup& lookup, std::string_view name, std::string_view fallback) {
  std::string v = TrimmedValue(lookup, name);
  if (v.empty()) return std::string(fallback);
  if (EqualFoldASCII(v, "disabled") || EqualFoldASCII(v, "off") || EqualFoldASCII(v, "none")) return {};
  return v;
}

bool envBool(const EnvLookup& lookup, std::string_view name, bool fallback) {
  std::string v = TrimmedValue(lookup, name);
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return fallback;
}

Config LoadConfig() { return LoadConfig(ProcessEnv()); }

Config LoadConfig(const EnvLookup& lookup) {
  Config c;
  c.Addr = env(lookup, "TESSI_DESKTOP_ADDR", kDefaultAddr);
  c.SocketAddr = optionalAddr(lookup, "TESSI_DESKTOP_SOCKET_ADDR", kDefaultSocketAddr);
  c.CallbackMode = env(lookup, "TESSI_DESKTOP_CALLBACK_MODE", "sync");
  c.Token = env(lookup, "TESSI_DESKTOP_TOKEN", "");
  c.InstanceToken = env(lookup, "TESSI_DESKTOP_INSTANCE_TOKEN", "");
  c.ServiceWorker = envBool(lookup, "TESSI_SERVICE_WORKER", false);
  c.EnterpriseCode = env(lookup, "TESSI_DESKTOP_ENTERPRISE_CODE", "");
  c.InstanceCode = env(lookup, "TESSI_DESKTOP_INSTANCE_CODE", "");
  c.UserID = env(lookup, "TESSI_DESKTOP_USER_ID", "");
  c.HomeID = env(lookup, "TESSI_DESKTOP_HOME_ID", "");
  c.AutoSyncOnStart = envBool(lookup, "TESSI_DESKTOP_AUTO_SYNC", true);
  c.DiagnosticEnabled = envBool(lookup, "TESSI_DESKTOP_DIAGNOSTICS_ENABLED", true);
  // The slashes go after the default is chosen: a value of only "/" leaves the URL empty.
  c.VeskCloudBaseURL =
      base::TrimTrailingSlashes(env(lookup, "TESSI_DESKTOP_VESKCLOUD_BASE_URL",
                                    env(lookup, "TESSI_CLOUD_BASE_URL", kDefaultVeskCloudBaseURL)));
  c.ShellRuntimeURL =
      base::TrimTrailingSlashes(env(lookup, "TESSI_SHELL_RUNTIME_URL", kDefaultShellRuntimeURL));
  c.RuntimeDir = env(lookup, "TESSI_DESKTOP_RUNTIME_DIR", kDefaultRuntimeDir);
  c.PythonCommand = env(lookup, "TESSI_DESKTOP_PYTHON", "python");
  c.NativeCoreBaseURL = base::TrimTrailingSlashes(env(lookup, "TESSI_NATIVE_CORE_BASE_URL", ""));
  c.NativeCoreToken = env(lookup, "TESSI_NATIVE_CORE_TOKEN", "");
  c.CodexAppServerEndpoint = env(lookup, "TESSI_CODEX_APP_SERVER_ENDPOINT", "");
  c.CodexAppServerToken = env(lookup, "TESSI_CODEX_APP_SERVER_TOKEN", "");
  c.CodexExecutable = env(lookup, "TESSI_CODEX_CLI", "");
  c.CodexHome = env(lookup, "CODEX_HOME", "");
  c.SoftwareRobotBrowser = env(lookup, "TESSI_SOFTWARE_ROBOT_BROWSER", "");
  return c;
}

}  // namespace veskcore::adapter
