// The desktop shell's commands on the shell channel. A numbered system command N arrives
// as frame type N (73 login, 84 authorisation, 85 workflow control, 87 headless
// provisioning, 40 host account, 47 device status, 37 host Wi-Fi, 38 UART heartbeat,
// 36 direct device delete); a named command as frame type 0x80 whose JSON object's "cmd"
// names it. The channel's own answers go out as frame 0x5F.
//   HandleShellFrame(module, pid, cid, frame);   // on the connection's thread
#pragma once

#include <cstdint>
#include <string>

#include "legacy/shell/shell_stream.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {
class SmartHostData;
}

namespace legacy::shell {

class CSocketCommModule;

inline constexpr uint8_t kCmdDirectDelete = 36;
inline constexpr uint8_t kCmdHostWifi = 37;
inline constexpr uint8_t kCmdUartHeartbeat = 38;
inline constexpr uint8_t kCmdHostAccount = 40;
inline constexpr uint8_t kCmdDeviceStatus = 47;
inline constexpr uint8_t kCmdLogin = 73;
inline constexpr uint8_t kCmdAuthorisation = 84;
inline constexpr uint8_t kCmdWorkflowControl = 85;
inline constexpr uint8_t kCmdHeadlessProvision = 87;

// Runs one shell frame received on (pid, cid). Whatever it posts on behalf of the
// connection carries that connection's word, never one the JSON names.
void HandleShellFrame(CSocketCommModule& module, int32_t pid, int32_t cid, const ShellFrame& frame);

// The login's device id: the machine id from the host's settings store through
// Sha256HexUpper; empty when the store has none.
std::string GetWinReqId();

// The host's running state by name: 1 STARTUP ... 14 OK, every other value "UNKNOWN".
const char* RunningStateName(int32_t state);

// Clears the "self" headless provisioning variables; nothing without host data.
void ClearHeadlessProvisionState();

// Hands a PLC discovery to the PLC (370) and BLE (376) modules when they exist, with
// their log lines.
void DU_PLCDiscoveryNewDevice(devices::SmartHostData* host, int32_t pid, xmbs::XMBS_TraceLog* log,
                              xmbs::XMBS_MsgQueueBase* from, int32_t comm_handle, int32_t cid);

}  // namespace legacy::shell
