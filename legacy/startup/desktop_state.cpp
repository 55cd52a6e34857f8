#include "legacy/startup/desktop_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "legacy/platform/profile.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::startup {
namespace fs = std::filesystem;
using xmbs::g_main_log;

namespace {

constexpr size_t kIniBuffer = 512;

const char* const kSyncedFiles[] = {
    "data/skill_manifest.json",   "data/skill_manifest_exec.json",  "data/skill_security_exec.json",
    "data/skill_workspace.json",  "data/skill_workspace_exec.json", "data/skill_store.json",
    "data/workflow_catalog.json",
};
const char* const kVersionKeys[] = {"skill_manifest_ver", "skill_workspace_ver", "skill_store_ver",
                                    "workflow_catalog_ver"};

void WriteIni(const char* section, const char* key, const std::string& value) {
  if (const char* what = platform::ProfileTextRefused(section, key, value); what != nullptr) {
    if (g_main_log != nullptr)
      g_main_log->Print(0, "[LegacyXMBS] INI write refused: [%s] %s; its %s would add lines\n", section, key,
                        what);
    return;
  }
  // A failed write is ignored, as the profile functions report nothing to start-up.
  (void)platform::WritePrivateProfileString(section, key, std::string_view(value), kIniPath);
}

// Present means anything under the name: file, directory or link (even a dangling one).
// A name that cannot be queried counts as present, so an existing file is never replaced.
bool Present(const char* path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

void Log(const char* format, const char* arg) {
  if (g_main_log != nullptr) g_main_log->Print(0, format, arg);
}

}  // namespace

std::string DefaultIniText() {
  return std::string(
             "[SERVER]\nName=VeskCoreLegacyXMBS\n[LOG]\nLogDir=./log\n[Trace]\nmanagertracelevel=5\n"
             "httptracelevel=5\nmqtttracelevel=5\nskilltracelevel=5\nworkflowtracelevel=5\n[HOSTTYPE]\n"
             "type=desktop\n[UTMQ]\nServerip=") +
         TESSIVA_LEGACY_CLOUD_HOST +
         "\nServerport=80\nBasePath=/tessiva/cloud\nCID=tessiva-core-dev\n[KVW]\n"
         "enterprise_code=demo-enterprise\nuser_id=demo-enterprise:demo\ninstance_code=desktop-demo-001\n"
         "[IOT]\nhome_id=tessiva-desktop-home\nmobile=desktop-user\nsid=tessiva-desktop-session\naddress=\n"
         "[SYNC_VERSION]\nskill_manifest_ver=0\nskill_workspace_ver=0\nskill_store_ver=0\n"
         "workflow_catalog_ver=0\n";
}

std::string GetEnvironmentText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string ReadIniText(const char* section, const char* key, const char* def) {
  char buf[kIniBuffer];
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, kIniPath);
  return buf;
}

void EnsureDataDirsAndDefaultIni() {
  for (const char* dir : {"data", "log", "skills", "workflow"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows later as a missing INI file
  }
  platform::RemoveStaleProfileTemps(kIniPath);
  // An empty file is what a kill during the very first write used to leave: it holds
  // no setting, so it is replaced like a missing one.
  std::error_code ec;
  bool empty_file =
      fs::is_regular_file(fs::symlink_status(kIniPath, ec)) && fs::file_size(kIniPath, ec) == 0 && !ec;
  if (Present(kIniPath) && !empty_file) return;
  const std::string text = DefaultIniText();
  (void)platform::WriteProfileFile(kIniPath, text.data(), text.size());
}

std::string IniValueAsRead(std::string_view value) {
  const char* ws = " \t\r\n\v\f";
  size_t b = value.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  value = value.substr(b, value.find_last_not_of(ws) - b + 1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, kIniBuffer - 1));
}

namespace {

// The text to write so that the reader returns exactly `value` (itself as read): quoted
// when the reader would otherwise trim or unquote it.
std::string IniTextFor(const std::string& value) {
  return IniValueAsRead(value) == value ? value : "\"" + value + "\"";
}

bool BreaksIniLine(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

void ApplyDesktopIdentityFromEnv() {
  const char* const kVars[] = {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE",
                               "TESSI_DESKTOP_USER_ID"};
  std::string raw[3];
  for (int i = 0; i < 3; ++i) raw[i] = GetEnvironmentText(kVars[i]);
  for (int i = 0; i < 3; ++i) {
    if (!BreaksIniLine(raw[i])) continue;
    // A line break would add sections and keys of the caller's choosing to the file.
    Log("[LegacyXMBS] desktop identity refused; %s holds a line break or NUL\n", kVars[i]);
    return;
  }
  // Compared and stored as the INI reader returns them, so an unchanged identity
  // never counts as a change.
  const std::string enterprise = IniValueAsRead(raw[0]), instance = IniValueAsRead(raw[1]),
                    user = IniValueAsRead(raw[2]);
  if (enterprise.empty() || instance.empty()) return;
  bool changed = ReadIniText("KVW", "enterprise_code", "") != enterprise ||
                 ReadIniText("KVW", "instance_code", "") != instance;
  if (changed) {
    // The codes are written last: a crash before them leaves the old codes, and the
    // next start sees the change again and redoes the reset.
    for (const char* file : kSyncedFiles) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    for (const char* key : kVersionKeys) WriteIni("SYNC_VERSION", key, "0");
  }
  if (!user.empty()) {
    WriteIni("KVW", "user_id", IniTextFor(user));
    WriteIni("IOT", "home_id", IniTextFor(user));
    WriteIni("IOT", "mobile", IniTextFor(user));
  }
  WriteIni("KVW", "enterprise_code", IniTextFor(enterprise));
  WriteIni("KVW", "instance_code", IniTextFor(instance));
}

void LoadLocalDeviceData(const StartupServices& services) {
  const char* dev_list = "./data/dev_list.json";
  if (Present(dev_list)) {
    if (services.load_dev_list) services.load_dev_list();
  } else {
    Log("[LegacyXMBS] skip dev list load; missing %s\n", dev_list);
  }
  const char* dev_var = "./data/devvar.dat";
  if (Present(dev_var)) {
    if (services.load_dev_var) services.load_dev_var();
  } else {
    Log("[LegacyXMBS] skip dev var load; missing %s\n", dev_var);
  }
  const char* profile = "./data/home_profile.json";
  if (Present(profile)) {
    if (services.load_home_profile) services.load_home_profile();
    if (services.init_comm_node_addr) services.init_comm_node_addr();
  } else {
    Log("[LegacyXMBS] skip device config load; missing %s\n", profile);
  }
}

DesktopRuntimeState InitDesktopRuntimeState(const StartupServices& services) {
  DesktopRuntimeState state;
  std::string host = ReadIniText("UTMQ", "Serverip", TESSIVA_LEGACY_CLOUD_HOST);
  state.cid = ReadIniText("UTMQ", "CID", "tessiva-core-dev");
  state.home_id = ReadIniText("IOT", "home_id", "tessiva-desktop-home");
  state.mobile = ReadIniText("IOT", "mobile", "desktop-user");
  state.sid = ReadIniText("IOT", "sid", "tessiva-desktop-session");
  if (!host.empty()) xmbs::SetCloudHost(host.c_str());
  state.cloud_host = xmbs::g_cloud_host;
  if (services.apply_runtime_state) services.apply_runtime_state(state);
  xmbs::g_net_status = 1;
  if (g_main_log != nullptr) {
    g_main_log->Print(0, "[LegacyXMBS] desktop runtime state initialized cloud=%s cid=%s\n",
                      xmbs::g_cloud_host, state.cid.c_str());
  }
  return state;
}

bool HasRealCloudIdentity() {
  std::string enterprise = ReadIniText("KVW", "enterprise_code", "");
  std::string instance = ReadIniText("KVW", "instance_code", "");
  return !enterprise.empty() && !instance.empty() && enterprise != kDemoEnterpriseCode &&
         instance != kDemoInstanceCode;
}

}  // namespace legacy::startup
