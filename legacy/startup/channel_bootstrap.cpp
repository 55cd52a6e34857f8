/*
 * Gathers the host's channel records, adds a desktop shell socket record when none has kind SOCKET
 * and the environment variable does not switch it off, and hands the records to AddPort of the
 * module for their kind. Modules are created on first need and kept in process-wide slots, so
 * records of one kind share a module and a second bootstrap would reuse it. The address in the
 * variable feeds both the record's bind setting and its pid. A record whose kind has no module or
 * no factory is skipped, and the rest still run.
 */
#include "legacy/startup/channel_bootstrap.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"
#include "legacy/shell/socket_comm_module.h"
#include "legacy/startup/desktop_state.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::startup {
using namespace legacy::xmbs;

namespace {

void LogSeam(const char* what) {
  if (g_main_log != nullptr) g_main_log->Print(1, "[LegacyXMBS] %s not built; skipped\n", what);
}

// Creates one channel module into its slot, with its own log just before it.
NetCommAgentBase* EnsureChannelModule(const ChannelModuleFactory& factory, XMBS_MsgQueueBase*& slot,
                                      XMBS_CTstring& name, const std::string& name_text, uint32_t id,
                                      const char* log_path, const char* seam) {
  // A filled slot is reused without calling the factory again. If the factory returns null the
  // slot stays empty, so the next record of that kind tries once more.
  if (slot == nullptr) {
    name = name_text.c_str();
    // Checked before the log is allocated, because without a module nothing would own it.
    if (!factory) {
      LogSeam(seam);
      return nullptr;
    }
    auto* log = new XMBS_TraceLog(log_path, 1, kTraceLogDefaultLimit);  // lives with the module
    slot = factory(id, name, log);
  }
  return dynamic_cast<NetCommAgentBase*>(slot);
}

// "port N is outside 0-65535" when the number after the last ':' is out of range, read
// with its sign and every digit (4294967297 is not taken for 1); else empty.
std::string ShellPortOutOfRange(const std::string& bind) {
  const size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return {};
  size_t i = colon + 1;
  while (i < bind.size() && std::isspace(static_cast<unsigned char>(bind[i]))) ++i;
  const size_t start = i;
  if (i < bind.size() && (bind[i] == '+' || bind[i] == '-')) ++i;
  const size_t digits = i;
  while (i < bind.size() && std::isdigit(static_cast<unsigned char>(bind[i]))) ++i;
  if (i == digits) return {};
  const std::string number = bind.substr(start, i - start);
  const bool negative = bind[start] == '-';
  const size_t first = bind.find_first_not_of('0', digits);  // value is 0 when only zeros
  const bool zero = first == std::string::npos || first >= i;
  // Leading zeros do not count towards the length, so "h:00080" passes, while six significant
  // digits exceed 65535 whatever they are. Testing the length first also leaves std::stol at most
  // five digits, which cannot overflow. "-0" passes as zero.
  const bool too_long = !zero && i - first > 5;
  if ((negative && !zero) || too_long || (!zero && std::stol(bind.substr(first, i - first)) > 65535))
    return "port " + number + " is outside 0-65535";
  return {};
}

}  // namespace

std::string HubModuleName(const StartupServices& services, const char* suffix) {
  char buf[64];
  // A hub id of 42 with "SocketClient" gives "000042SocketClient"; without a hub_id service the
  // number is 000000. Text beyond 63 characters is cut off.
  std::snprintf(buf, sizeof buf, "%06d%s", services.hub_id ? services.hub_id() : 0, suffix);
  return buf;
}

int32_t ShellChannelPid(const std::string& bind) {
  size_t colon = bind.rfind(':');
  if (colon == std::string::npos || colon + 1 >= bind.size()) return kDefaultShellPid;
  const char* text = bind.c_str() + colon + 1;
  char* end = nullptr;
  // strtol sets errno only on failure, so an old ERANGE must be cleared first.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Trailing text is ignored, so "h:80abc" gives 80. Zero and negative numbers are returned as
  // they are; a value outside 32 bits falls back to the default pid, though the bind text keeps
  // it.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return kDefaultShellPid;
  return static_cast<int32_t>(v);
}

bool ShellSocketTurnedOff(const std::string& value) {
  const std::string v = base::TrimSpace(value);
  return base::EqualFold(v, "off") || base::EqualFold(v, "disabled") || base::EqualFold(v, "none");
}

ChannelRecord DesktopShellChannel(const std::string& bind_in) {
  std::string bind = bind_in.empty() ? kDefaultShellBind : bind_in;
  ChannelRecord r;
  r.section = "desktop.shell.socket";
  r.kind = "SOCKET";
  r.role = "NORTH";
  r.pid = ShellChannelPid(bind);
  r.settings["socket.endpoint"] = "server";
  r.settings["socket.bind"] = bind;
  r.settings["socket.hb_interval_ms"] = "15000";
  r.settings["socket.hb_timeout_ms"] = "360000";
  return r;
}

// The module pointer is dropped here; BootstrapChannelModules reads it back from the slot.
void EnsureSkillCallModule(const StartupServices& services) {
  EnsureChannelModule(services.create_skill_call, g_module_skill_call, g_name_skill_call,
                      HubModuleName(services, "SkillCallClient"), kModuleIdSkillCall,
                      "./log/skillcallmodule.log", "skill call module (377)");
}

int BootstrapChannelModules(const StartupServices& services) {
  std::vector<ChannelRecord> channels;
  if (services.get_channel_list) {
    channels = services.get_channel_list();
  }
  bool has_socket = false;
  for (const ChannelRecord& r : channels) has_socket = has_socket || r.kind == "SOCKET";
  const std::string shell_addr = GetEnvironmentText(kShellSocketVariable);
  // Index of the injected shell channel, whose bind comes from the variable.
  std::size_t shell_index = channels.size() + 1;
  // The variable matters only when the host lists no socket channel, so "off" does not disable a
  // socket the host named itself.
  if (!has_socket && ShellSocketTurnedOff(shell_addr)) {
    if (g_main_log != nullptr) {
      g_main_log->Print(0, "[LegacyXMBS] desktop shell socket off (%s=%s)\n", kShellSocketVariable,
                        shell_addr.c_str());
    }
  } else if (!has_socket) {
    ChannelRecord shell = DesktopShellChannel(shell_addr);
    if (g_main_log != nullptr) {
      g_main_log->Print(0, "[LegacyXMBS] injected default desktop shell socket channel bind=%s\n",
                        shell.settings["socket.bind"].c_str());
    }
    // Taken before push_back, so it is the new record's index. Without an injected record the
    // initial size + 1 is never reached by the loop.
    shell_index = channels.size();
    channels.push_back(std::move(shell));
  }
  int accepted = 0;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const ChannelRecord& record = channels[i];
    NetCommAgentBase* module = nullptr;
    if (record.kind == "SOCKET") {
      module = EnsureChannelModule(services.create_socket, g_module_socket, g_name_socket,
                                   HubModuleName(services, "SocketClient"), kModuleIdSocket,
                                   "./log/socketclient.log", "socket module (365)");
    } else if (record.kind == "OPENMQTT" || record.kind == "MQTTOPEN") {
      module = EnsureChannelModule(services.create_openmqtt, g_module_openmqtt, g_name_openmqtt,
                                   HubModuleName(services, "OpenMQTTClient"), kModuleIdOpenMqtt,
                                   "./log/OpenMQTTClient.log", "OpenMQTT module (374)");
    } else if (record.kind == "SKILLCALL") {
      EnsureSkillCallModule(services);
      module = dynamic_cast<NetCommAgentBase*>(g_module_skill_call);
    } else {
      continue;
    }
    if (module == nullptr) continue;
    if (module->AddPort(record) != 0) {
      ++accepted;
    } else if (i == shell_index) {
      // The module's own log has the details; the user who set the variable learns it here,
      // with the reason.
      const std::string bind = shell_addr.empty() ? kDefaultShellBind : shell_addr;
      std::string why = ShellPortOutOfRange(bind);
      if (why.empty()) {
        if (const auto* socket = dynamic_cast<const shell::CSocketCommModule*>(module)) {
          // With port 0 the range check above finds nothing, but the pid is 0, so the reason
          // becomes "port 0 gives the channel no id".
          why = record.pid < 1 ? "port " + std::to_string(record.pid) + " gives the channel no id"
                               : socket->LastAddPortFailure();
        }
      }
      if (why.empty()) why = "refused by the socket module";
      std::fprintf(stderr,
                   "VeskCoreLegacyXMBS: %s=%s cannot be bound (%s); the desktop shell socket is off\n",
                   kShellSocketVariable, bind.c_str(), why.c_str());
    }
  }
  return accepted;
}

}  // namespace legacy::startup
