#include "legacy/startup/startup.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/descriptor_limit.h"
#include "base/lock_file.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/home_profile.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/manager/manager_client.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/open_mqtt_module.h"
#include "legacy/platform/profile.h"
#include "legacy/platform/winsock.h"
#include "legacy/shell/socket_comm_module.h"
#include "legacy/skills/skill_call_module.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/skills/skill_security.h"
#include "legacy/startup/channel_bootstrap.h"
#include "legacy/startup/channels_file.h"
#include "legacy/startup/desktop_state.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/server.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::startup {
using namespace legacy::xmbs;

namespace {

constexpr uint32_t kMsgInitProc = 0x402D0001;

void MainLog(uint32_t level, const char* text) {
  if (g_main_log != nullptr) g_main_log->Print(level, "%s", text);
}

void LogSeam(const char* what) {
  if (g_main_log != nullptr) g_main_log->Print(1, "[LegacyXMBS] %s not built; skipped\n", what);
}

void CreateModule(const ModuleFactory& factory, XMBS_MsgQueueBase*& slot, XMBS_CTstring& name,
                  const std::string& name_text, uint32_t id, const char* log_path, const char* seam) {
  if (slot != nullptr) return;
  name = name_text.c_str();
  if (!factory) {
    LogSeam(seam);
    return;
  }
  auto* log = new XMBS_TraceLog(log_path, 1, kTraceLogDefaultLimit);  // lives with the module
  slot = factory(id, name, log);
}

// A cloud call runs only for a real identity: the default file's demo one stays local.
bool CloudAllowed(const char* what) {
  if (HasRealCloudIdentity()) return true;
  if (g_main_log != nullptr)
    g_main_log->Print(0, "[LegacyXMBS] %s skipped; no real desktop identity\n", what);
  return false;
}

// Later modules post to earlier ones, so they stop first.
void StopModules() {
  for (XMBS_MsgQueueBase* m : {g_module_mqtt_client, g_module_http_client, g_module_openmqtt, g_module_socket,
                               g_module_skill_call, g_module_workflow_engine, g_module_manager}) {
    if (m == nullptr) continue;
    // A channel module ends its own work first (the skill module's jobs and their
    // process groups), while the bus still runs.
    if (auto* agent = dynamic_cast<NetCommAgentBase*>(m)) agent->StopAll();
    m->Stop();
  }
  skills::SkillHttpProxy::Instance().Stop();
}

// SIGTERM and SIGINT blocked for the object's life (the previous mask comes back), taken
// only by its waits.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that arrived; waits as long as it takes.
  int Wait() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) == 0) return sig;
    }
  }
  // The signal that arrived within the time, or 0.
  int WaitFor(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig > 0) return sig;
      if (errno != EINTR) return 0;
    }
  }

 private:
  sigset_t set_{}, previous_{};
};

}  // namespace

StartupServices BuiltServices() {
  StartupServices s;
  s.create_host_data = [] { devices::SmartHostData::Instance().log = g_main_log; };
  s.hub_id = [] { return devices::SmartHostData::Instance().hub_dev_id; };
  s.get_channel_list = [] {
    std::vector<ChannelRecord> list = devices::SmartHostData::Instance().GetChannelList();
    for (ChannelRecord& r : ReadChannelsFile(kChannelsFile, g_main_log)) list.push_back(std::move(r));
    return list;
  };
  // The loaders log their own outcome; start-up goes on with what loaded.
  s.load_dev_list = [] { (void)devices::LoadLocalData_DevList(devices::SmartHostData::Instance()); };
  s.load_dev_var = [] { (void)devices::LoadLocalData_DevVar(devices::SmartHostData::Instance()); };
  s.load_home_profile = [] { (void)devices::LoadLocalData_HomeProfile(devices::SmartHostData::Instance()); };
  s.init_comm_node_addr = [] { devices::SmartHostData::Instance().InitCommNodeAddr(); };
  s.apply_runtime_state = [](const DesktopRuntimeState& state) {
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    devices::DevvarStore& self = host.devvar;
    self.SetInt("self", "Hosttype", 2);
    self.SetInt("self", "RunningState", 8);  // REGINIT
    self.SetInt("self", "netstate", 1);
    self.SetInt("self", "nettype", 2);
    self.SetInt("self", "mask", 24);
    (void)self.SetText("self", "Localip", "127.0.0.1");
    (void)self.SetText("self", "ChipID", state.cid.c_str());
    (void)self.SetText("self", "CID", state.cid.c_str());
    (void)self.SetText("self", "MAC", "00:00:00:00:00:00");
    self.SetInt("self", "product_code", state.product_code);
    host.host_product_code = state.product_code;
    host.home_id = state.home_id;
    host.mobile = state.mobile;
    host.sid = state.sid;
    // The host's own id in the cloud's scene broadcasts: its scene runs carry it as their
    // origin, and a broadcast with this origin is not run again.
    host.gateway_id = state.cid;
  };
  s.create_manager = [](uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log) -> XMBS_MsgQueueBase* {
    return new manager::ManagerClient(id, name, log);
  };
  s.create_workflow_engine = [](uint32_t id, const XMBS_CTstring& name,
                                XMBS_TraceLog* log) -> XMBS_MsgQueueBase* {
    return new workflow::CWorkflowEngineModule(id, name, log);
  };
  s.create_http_client = [](uint32_t id, const XMBS_CTstring& name,
                            XMBS_TraceLog* log) -> XMBS_MsgQueueBase* {
    return new cloudhttp::HttpserverClient(id, name, log);
  };
  // Both block the entry until the request and its handler are done.
  s.check_data_version = [] {
    if (auto* client = dynamic_cast<cloudhttp::HttpserverClient*>(g_module_http_client))
      client->CheckDataVersion();
  };
  s.request_workflow_catalog = [] {
    if (auto* client = dynamic_cast<cloudhttp::HttpserverClient*>(g_module_http_client))
      client->Request_http_WorkflowCatalog();
  };
  s.create_mqtt_client = [](uint32_t id, const XMBS_CTstring& name,
                            XMBS_TraceLog* log) -> XMBS_MsgQueueBase* {
    return new mqtt::Mqttclient(id, name, log);
  };
  s.create_openmqtt = [](uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log) -> NetCommAgentBase* {
    return new mqtt::COpenMQTTModule(id, name, log);
  };
  s.create_skill_call = [](uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log) -> NetCommAgentBase* {
    return new skills::CSkillCallModule(id, name, log);
  };
  s.create_socket = [](uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log) -> NetCommAgentBase* {
    return new shell::CSocketCommModule(id, name, log);
  };
  s.check_skill_allowed = [](const std::string& skill, XMBS_TraceLog* log) -> base::Status {
    skills::SkillSecurityRequest decision;  // only the verdict matters here
    std::string error;
    if (skills::SkillSecurity::CheckSkillAllowed(skill, decision, log, error)) return {};
    return base::Fail(error);
  };
  return s;
}

bool HasCommandLineOption(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], option) == 0) return true;
  }
  return false;
}

std::string GetCommandLineOptionValue(int argc, char** argv, const char* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], option) == 0)
      return argv[i + 1] != nullptr ? argv[i + 1] : "";
  }
  return "";
}

StartupOptions ReadStartupOptions(int argc, char** argv) {
  StartupOptions o;
  bool run = HasCommandLineOption(argc, argv, "--run");
  o.stay = run || HasCommandLineOption(argc, argv, "--stay");
  o.cloud_init = run || HasCommandLineOption(argc, argv, "--init-cloud");
  o.sync_skills = HasCommandLineOption(argc, argv, "--sync-skills-once");
  o.sync_workflows = HasCommandLineOption(argc, argv, "--sync-workflows-once");
  o.skill = GetCommandLineOptionValue(argc, argv, "--ensure-skill-ready");
  return o;
}

std::string StartupLine(const StartupOptions& o, bool ready, const std::string& error) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string line =
      "{\"schema\":\"veskcore.legacy_xmbs_bootstrap.v1\",\"status\":\"started\",\"cloud_init\":";
  line += b(o.cloud_init);
  line += ",\"sync_skills_once\":";
  line += b(o.sync_skills);
  line += ",\"sync_workflows_once\":";
  line += b(o.sync_workflows);
  line += ",\"ensure_skill_ready\":";
  line += b(ready);
  line += ",\"ensure_skill_error\":";
  line += xmbs::JsonQuoted(error);
  line +=
      ",\"active_modules\":[\"public\",\"manager\",\"httpserverclient\",\"mqttclient\",\"skillcall\","
      "\"socketclient\",\"workflowengine\"],\"iot_modules_started\":false}";
  return line;
}

int RunLegacyRuntime(int argc, char** argv, const StartupServices& services) {
  // No invalid-parameter hook exists in this C library; see OnInvalidParameter.
  platform::WsaData wsa;
  (void)platform::WSAStartup(0x0202, &wsa);
  // The network-status lock is a static object, ready before main.

  // Connections, children and files all take descriptors; the soft limit many services
  // start with (1024) is not ours to stay under. Logged once the main log is open.
  const auto descriptors = base::RaiseDescriptorLimit();

  // Stop requests wait for the orderly stop below; blocked before any thread exists so
  // every thread inherits the mask and only the waits here take them.
  StopSignals stop_signals;

  // One runtime at a time in a working directory, before anything there is swept or
  // written: a second one would delete the first one's temporaries and write its files.
  auto work_dir_lock = base::LockFile::Take(kWorkDirLockFile);
  if (!work_dir_lock) {
    std::error_code ec;
    const std::string dir = std::filesystem::current_path(ec).string();
    if (work_dir_lock.error().Is(base::kErrLockFileHeld)) {
      const base::Error* holder = work_dir_lock.error().cause();
      std::fprintf(stderr,
                   "VeskCoreLegacyXMBS: another VeskCoreLegacyXMBS (pid %s) uses the working directory %s; "
                   "this one does not start\n",
                   holder != nullptr ? holder->text().c_str() : "unknown", dir.c_str());
    } else {
      std::fprintf(stderr, "VeskCoreLegacyXMBS: cannot prepare the working directory: %s/%s: %s\n",
                   dir.c_str(), kWorkDirLockFile, work_dir_lock.error().text().c_str());
    }
    return 1;
  }

  // A failure leaves the settings file missing, and the station server then refuses to
  // start (its log says so); the launcher is told why on standard error.
  const base::Status prepared = EnsureDataDirsAndDefaultIni();
  // Known before the first line is written, so that no log shows them.
  RememberStartupSecrets();
  // Opened before the identity is applied, which may have to say why it refused one.
  g_main_log = new XMBS_TraceLog("./log/veskcore_legacy_xmbs_main.log", 1, kTraceLogDefaultLimit);
  if (!g_main_log->IsOpen()) {
    delete g_main_log;  // a log that could not be created stays silent
    g_main_log = nullptr;
  }
  if (g_main_log != nullptr) {
    if (descriptors) {
      const std::string hard =
          descriptors->hard == UINT64_MAX ? std::string("unlimited") : std::to_string(descriptors->hard);
      g_main_log->Print(0, "[LegacyXMBS] descriptor limit %llu (hard %s)\n",
                        static_cast<unsigned long long>(descriptors->soft), hard.c_str());
    } else {
      g_main_log->Print(0, "[LegacyXMBS] descriptor limit not raised: %s\n",
                        descriptors.error().text().c_str());
    }
  }
  // Before any module exists, so no writer of ours is mid-rewrite.
  if (const int stale = RemoveStaleTemporaries(); stale > 0 && g_main_log != nullptr)
    g_main_log->Print(0, "[LegacyXMBS] removed %d stale temporary files\n", stale);
  ApplyDesktopIdentityFromEnv();

  // Process-lifetime logs, held in globals like the modules: nothing writes to them yet.
  if (g_public_log == nullptr) {
    g_public_log = new XMBS_TraceLog("./log/veskcore_legacy_xmbs_public.log", 1, kTraceLogDefaultLimit);
    g_net_log = new XMBS_TraceLog("./log/veskcore_legacy_xmbs_net.log", 1, kTraceLogDefaultLimit);
  }

  auto* server = new XMBS_Server("VeskCoreLegacyXMBS", kIniPath, "./log");
  if (!prepared || server->ConstructionFailed()) {
    if (!prepared) {
      std::fprintf(stderr, "VeskCoreLegacyXMBS: cannot prepare the working directory: %s\n",
                   prepared.error().text().c_str());
    } else {
      std::fprintf(stderr,
                   "VeskCoreLegacyXMBS: the station server could not start; see log/XMBSserver.log\n");
    }
    return 1;
  }
  g_xmbs_server = server;  // never destroyed: the runtime's life is the process's
  // The station stays idle unless the installation asks for its transport.
  if (platform::GetPrivateProfileInt("XMBS", "StartTransport", 0, kIniPath) == 1 && !server->Start()) {
    MainLog(0, "[LegacyXMBS] XMBS transport not started; see XMBSserver.log\n");
  }

  if (services.create_host_data) {
    services.create_host_data();
  } else {
    LogSeam("host data (device model)");
  }
  LoadLocalDeviceData(services);
  (void)InitDesktopRuntimeState(services);

  CreateModule(services.create_manager, g_module_manager, g_name_manager, "ManagerClient", kModuleIdManager,
               "./log/managerclient.log", "manager module (362)");
  CreateModule(services.create_workflow_engine, g_module_workflow_engine, g_name_workflow_engine,
               HubModuleName(services, "WorkflowClient"), kModuleIdWorkflowEngine, "./log/workflowengine.log",
               "workflow engine module (378)");
  EnsureSkillCallModule(services);
  (void)BootstrapChannelModules(services);
  CreateModule(services.create_http_client, g_module_http_client, g_name_http_client, "HTTPClient",
               kModuleIdHttpClient, "./log/httpclient.log", "HTTP client module (359)");
  CreateModule(services.create_mqtt_client, g_module_mqtt_client, g_name_mqtt_client, "MQTTClient",
               kModuleIdMqttClient, "./log/mqttclient.log", "MQTT client module (360)");

  StartupOptions options = ReadStartupOptions(argc, argv);
  bool adapter_owns_sync = GetEnvironmentText("TESSI_DESKTOP_SYNC_OWNER") == "adapter";

  // The start message only starts the manager's own procedure; what it asks of the
  // cloud goes through the HTTP and MQTT client modules, so no identity guard here.
  if (options.cloud_init && !adapter_owns_sync) {
    if (g_module_manager != nullptr) {
      XMBS_CTpdu msg;
      msg.msgId = kMsgInitProc;
      msg.sender = kModuleIdManager;
      msg.receiver = kModuleIdManager;
      (void)g_module_manager->PostMessage(msg);
    } else {
      LogSeam("cloud init (manager 362)");
    }
  }
  if (options.sync_skills) {
    MainLog(0, "[LegacyXMBS] sync skills once begin\n");
    if (CloudAllowed("sync skills")) {
      if (services.check_data_version) {
        services.check_data_version();
      } else {
        LogSeam("CheckDataVersion (HTTP client 359)");
      }
    }
    MainLog(0, "[LegacyXMBS] sync skills once end\n");
  }
  if (options.sync_workflows) {
    MainLog(0, "[LegacyXMBS] sync workflows once begin\n");
    if (CloudAllowed("sync workflows")) {
      if (services.request_workflow_catalog) {
        services.request_workflow_catalog();
      } else {
        LogSeam("Request_http_WorkflowCatalog (HTTP client 359)");
      }
    }
    MainLog(0, "[LegacyXMBS] sync workflows once end\n");
  }

  bool ready = true;
  std::string error;
  if (!options.skill.empty()) {
    const base::Status verdict = EnsureSkillReady(services, options.skill);
    ready = verdict.has_value();
    if (!ready) error = verdict.error().text();
  }

  MainLog(0, "[LegacyXMBS] desktop module bootstrap complete\n");
  std::string line = StartupLine(options, ready, error);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // a launcher reads this through a pipe while we stay

  int signal = options.stay ? stop_signals.Wait() : stop_signals.WaitFor(std::chrono::milliseconds(300));
  if (signal != 0 && g_main_log != nullptr)
    g_main_log->Print(0, "[LegacyXMBS] stop requested by signal %d\n", signal);
  StopModules();
  MainLog(0, "[LegacyXMBS] modules stopped\n");
  std::fflush(nullptr);
  return 0;
}

base::Status EnsureSkillReady(const StartupServices& services, const std::string& skill) {
  if (!services.check_skill_allowed) {
    // Without the gate nothing is allowed: denying is the only safe answer.
    LogSeam("skill security gate");
    return base::Fail(kSkillGateMissing);
  }
  return services.check_skill_allowed(skill, g_main_log);
}

void OnInvalidParameter(const char16_t* expression, const char16_t* function, const char16_t* file,
                        unsigned line) {
  std::string record = "invalid_parameter expression=" + WideToUtf8(expression) +
                       " function=" + WideToUtf8(function) + " file=" + WideToUtf8(file) +
                       " line=" + std::to_string(line) + "\r\n";
  std::FILE* f = std::fopen("./log/crash_diagnostics.log", "ab");
  if (f == nullptr) return;
  std::fwrite(record.data(), 1, record.size(), f);
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
}

}  // namespace legacy::startup
