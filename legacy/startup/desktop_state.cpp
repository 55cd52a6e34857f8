#include "legacy/startup/desktop_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/data_file.h"
#include "legacy/platform/profile.h"
#include "legacy/skills/local_skill.h"
#include "legacy/workflow/file_store.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/trace_log.h"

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

// The path as an error shows it: absolute, so the reader knows which working directory.
std::string ShownPath(const char* path) {
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? std::string(path) : p.lexically_normal().string();
}

// Makes the folder unless one is there; "" when it is, else "<path>: <reason>". A
// file or a dangling link under the name is "Not a directory".
std::string MakeFolder(const char* dir) {
  if (::mkdir(dir, 0777) == 0) return "";
  int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return "";
    error = ENOTDIR;
  }
  return ShownPath(dir) + ": " + std::strerror(error);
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

base::Status EnsureDataDirsAndDefaultIni() {
  std::string data_failure;  // why "data" is not a folder we can use
  for (const char* dir : {"data", "log", "skills", "workflow"}) {
    std::string failure = MakeFolder(dir);
    if (!failure.empty() && std::string_view(dir) == "data") data_failure = std::move(failure);
  }
  platform::RemoveStaleProfileTemps(kIniPath);
  // An empty file is what a kill during the very first write used to leave: it holds
  // no setting, so it is replaced like a missing one.
  std::error_code ec;
  bool empty_file =
      fs::is_regular_file(fs::symlink_status(kIniPath, ec)) && fs::file_size(kIniPath, ec) == 0 && !ec;
  if (Present(kIniPath) && !empty_file) return base::Ok();
  if (!data_failure.empty()) return base::Fail(data_failure);
  const std::string text = DefaultIniText();
  errno = 0;
  if (!platform::WriteProfileFile(kIniPath, text.data(), text.size()))
    return base::Fail(ShownPath(kIniPath) + ": " + std::strerror(errno != 0 ? errno : EIO));
  return base::Ok();
}

namespace {

// A leftover's writer is gone unless the pid in its name runs, and is not ours: this
// process has written nothing yet.
bool WriterGone(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return true;
  return ::kill(pid, 0) != 0 && errno != EPERM;
}

bool CloudTemporary(std::string_view name, pid_t* writer) {
  return cloudhttp::IsAtomicWriteTemporaryName(name, writer);
}

// data/: the home model's files (WriteFileReplacing) and the pulled sets and catalogues.
bool DataTemporary(std::string_view name, pid_t* writer) {
  return devices::IsReplacingTemporaryName(name, writer) || CloudTemporary(name, writer);
}

// The workflow engine's "<file>.json.tmp" beside its "<file>.json": it writes nothing
// else there, so another "*.tmp" is not its own.
bool StateTemporary(std::string_view name, pid_t* writer) {
  constexpr std::string_view kJson = ".json";
  *writer = 0;
  if (!workflow::IsTemporaryStateFile(fs::path(name))) return false;
  const std::string_view target = name.substr(0, name.size() - workflow::kTemporarySuffix.size());
  return target.size() > kJson.size() && target.ends_with(kJson);
}

// skills/ itself: synced entries and UI descriptions, and the runner script's
// ".vesk_runner.py.<n>.tmp" (atomicfile's pattern, which carries no pid). The folders
// below come with the cloud's entries, named by it, and are not swept.
bool SkillsTemporary(std::string_view name, pid_t* writer) {
  if (CloudTemporary(name, writer)) return true;
  const std::string runner = std::string(".") + skills::kRunnerScriptFile + ".";
  if (!name.starts_with(runner) || !name.ends_with(".tmp")) return false;
  const std::string_view n = name.substr(runner.size(), name.size() - runner.size() - 4);
  *writer = 0;
  return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// log/: the station snapshot's "XMBSsnapshot.log.tmp.<pid>" (once without the pid).
bool SnapshotTemporary(std::string_view name, pid_t* writer) {
  constexpr std::string_view kStem = "XMBSsnapshot.log.tmp";
  *writer = 0;
  if (name == kStem) return true;
  if (!name.starts_with(kStem) || name.size() < kStem.size() + 2 || name[kStem.size()] != '.') return false;
  const std::string_view n = name.substr(kStem.size() + 1);
  if (n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
  *writer = static_cast<pid_t>(std::stol(std::string(n)));
  return true;
}

struct TemporaryFolder {
  const char* dir;
  bool (*matches)(std::string_view name, pid_t* writer);
};

// Each folder alone, never the folders below it.
constexpr TemporaryFolder kTemporaryFolders[] = {
    {"data", DataTemporary},
    {"data/workflow_definitions", CloudTemporary},
    {"workflow", CloudTemporary},
    {"workflow/definitions", CloudTemporary},
    {"skills", SkillsTemporary},
    {"data/workflow_runtime", StateTemporary},
    {"data/cron_jobs", StateTemporary},
    {"data/workflow_pipeline_cursor", StateTemporary},
    {"log", SnapshotTemporary},
};

// Removes the entry when it is a regular file of the folder's pattern whose writer is
// gone; true when removed.
bool RemoveIfStale(const fs::directory_entry& entry, const TemporaryFolder& folder) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  pid_t writer = 0;
  if (!folder.matches(entry.path().filename().string(), &writer) || !WriterGone(writer)) return false;
  return fs::remove(entry.path(), ec) && !ec;
}

}  // namespace

int RemoveStaleTemporaries() {
  int removed = 0;
  for (const TemporaryFolder& folder : kTemporaryFolders) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder.dir, ec))) continue;  // a link is not followed
    for (fs::directory_iterator it(folder.dir, ec), end; !ec && it != end; it.increment(ec))
      removed += RemoveIfStale(*it, folder) ? 1 : 0;
  }
  return removed;
}

void RememberStartupSecrets() {
  // The secrets of all three programs: a launcher may hand the runtime any of them.
  static constexpr const char* kSecretVariables[] = {
      "TESSI_LEGACY_ACCESS_KEY",     "TESSI_DESKTOP_TOKEN",          "TESSI_DESKTOP_INSTANCE_TOKEN",
      "TESSI_NATIVE_CORE_TOKEN",     "TESSI_CODEX_APP_SERVER_TOKEN", "TESSI_NATIVE_CORE_MQTT_PASSWORD",
      "TESSI_SKILL_HTTP_PROXY_TOKEN"};
  for (const char* name : kSecretVariables) {
    xmbs::RememberSecret(GetEnvironmentText(name), xmbs::SecretLife::kLasting);
  }
  xmbs::RememberSecret(ReadIniText("UTMQ", "AccessKey", ""), xmbs::SecretLife::kLasting);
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
  xmbs::RememberSecret(state.sid);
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
