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
    "data/skill_manifest.json", "data/skill_manifest_exec.json", "data/skill_security_exec.json",
    "data/skill_workspace.json", "data/skill_workspace_exec.json", "data/skill_store.json",
    "data/workflow_catalog.json",
};
const char* const kVersionKeys[] = {"skill_manifest_ver", "skill_workspace_ver", "skill_store_ver",
                                    "workflow_catalog_ver"};

void WriteIni(const char* section, const char* key, const std::string& value) {
  // A failed write is ignored, as the profile functions report nothing to start-up.
  (void)platform::WritePrivateProfileString(section, key, value.c_str(), kIniPath);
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
  if (Present(kIniPath)) return;
  std::ofstream out(kIniPath, std::ios::binary | std::ios::trunc);
  if (out) out << DefaultIniText();
}

void ApplyDesktopIdentityFromEnv() {
  std::string enterprise = GetEnvironmentText("TESSI_DESKTOP_ENTERPRISE_CODE");
  std::string instance = GetEnvironmentText("TESSI_DESKTOP_INSTANCE_CODE");
  std::string user = GetEnvironmentText("TESSI_DESKTOP_USER_ID");
  if (enterprise.empty() || instance.empty()) return;
  bool changed = ReadIniText("KVW", "enterprise_code", "") != enterprise ||
                 ReadIniText("KVW", "instance_code", "") != instance;
  WriteIni("KVW", "enterprise_code", enterprise);
  WriteIni("KVW", "instance_code", instance);
  if (!user.empty()) {
    WriteIni("KVW", "user_id", user);
    WriteIni("IOT", "home_id", user);
    WriteIni("IOT", "mobile", user);
  }
  if (!changed) return;
  for (const char* key : kVersionKeys) WriteIni("SYNC_VERSION", key, "0");
  for (const char* file : kSyncedFiles) {
    std::error_code ec;
    fs::remove(file, ec);
  }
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
    g_main_log->Print(0, "[LegacyXMBS] desktop runtime state initialized cloud=%s cid=%s\n", xmbs::g_cloud_host,
                      state.cid.c_str());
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
