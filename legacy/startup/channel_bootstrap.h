// The channel bootstrap: the host's channel list, with the built-in desktop shell socket
// channel when the list names no "SOCKET" channel (unless its variable turns it off), each
// handed to the module that serves its kind.
//   int accepted = BootstrapChannelModules(services);
#pragma once

#include <cstdint>
#include <string>

#include "legacy/startup/services.h"
#include "legacy/xmbs/channel_record.h"

namespace legacy::startup {

inline constexpr const char* kDefaultShellBind = "127.0.0.1:39280";
// The shell socket's address; "off", "disabled" or "none" (any case) turn it off, as for
// the adapter's socket.
inline constexpr const char* kShellSocketVariable = "TESSI_DESKTOP_SOCKET_ADDR";
inline constexpr int32_t kDefaultShellPid = 39280;

// The number after the last ':' as strtol reads it; 39280 when there is none.
int32_t ShellChannelPid(const std::string& bind);
// Whether the variable's value turns the shell socket off.
bool ShellSocketTurnedOff(const std::string& value);
// The built-in channel for a bind address ("" means the default address).
xmbs::ChannelRecord DesktopShellChannel(const std::string& bind);
// Creates the skill call module when its slot is empty.
void EnsureSkillCallModule(const StartupServices& services);
// Returns how many channels a module accepted.
int BootstrapChannelModules(const StartupServices& services);
// "%06d" of the hub id followed by the fixed part.
std::string HubModuleName(const StartupServices& services, const char* suffix);

}  // namespace legacy::startup
