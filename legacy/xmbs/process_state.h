// Process-wide state of the legacy runtime, alive before main: the cloud host, the
// network status with its lock, the module name texts and the slots through which
// start-up publishes its modules, trace logs and station server.
//   { std::shared_lock l(g_net_status_lock); if (g_net_status == 1) ... }
#pragma once

#include <cstdint>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

class XMBS_Server;  // the station server, built by start-up

// Fixed module ids of the runtime.
inline constexpr uint32_t kModuleIdHttpClient = 359;
inline constexpr uint32_t kModuleIdMqttClient = 360;
inline constexpr uint32_t kModuleIdManager = 362;
inline constexpr uint32_t kModuleIdSocket = 365;
inline constexpr uint32_t kModuleIdOpenMqtt = 374;
inline constexpr uint32_t kModuleIdSkillCall = 377;
inline constexpr uint32_t kModuleIdWorkflowEngine = 378;

// Key of a shell re-synchronisation (0x402D00CF) naming the system command that posted
// it: one posted by the authorisation command (84) does not move a pending confirmation
// to the connection that sent the answer.
inline constexpr uint32_t kKeyResyncSource = 0x5A004B;
inline constexpr uint32_t kResyncFromAuthorisation = 84;

// The shell connections the shell channel holds open, by word (pid << 16 | cid): the
// channel marks each for its lifetime; the workflow engine asks before it moves a pending
// confirmation away from the connection it was sent to.
void MarkShellConnection(uint32_t word, bool open);
bool ShellConnectionOpen(uint32_t word);

// The built-in host of the legacy device cloud until the INI file names another; a
// deployment setting, overridable at build time.
#ifndef TESSIVA_LEGACY_CLOUD_HOST
#define TESSIVA_LEGACY_CLOUD_HOST "127.0.0.1"
#endif
inline constexpr uint32_t kCloudHostSize = 256;

// At most 255 characters and a NUL; written once during start-up.
extern char g_cloud_host[kCloudHostSize];
// Copies at most 255 characters of host into g_cloud_host.
void SetCloudHost(const char* host);

// 0 until start-up sets 1; changed by the HTTP and MQTT clients under the lock.
extern uint32_t g_net_status;
extern platform::SrwLock g_net_status_lock;

// Module name texts, set by each module's creator just before it creates the module.
extern XMBS_CTstring g_name_manager;
extern XMBS_CTstring g_name_http_client;
extern XMBS_CTstring g_name_mqtt_client;
extern XMBS_CTstring g_name_workflow_engine;
extern XMBS_CTstring g_name_skill_call;
extern XMBS_CTstring g_name_socket;
extern XMBS_CTstring g_name_openmqtt;

// Slots filled by start-up; the modules stay alive while the process runs.
extern XMBS_MsgQueueBase* g_module_manager;
extern XMBS_MsgQueueBase* g_module_http_client;
extern XMBS_MsgQueueBase* g_module_mqtt_client;
extern XMBS_MsgQueueBase* g_module_workflow_engine;
extern XMBS_MsgQueueBase* g_module_skill_call;
extern XMBS_MsgQueueBase* g_module_socket;
extern XMBS_MsgQueueBase* g_module_openmqtt;
extern XMBS_TraceLog* g_main_log;    // "./log/veskcore_legacy_xmbs_main.log"
extern XMBS_TraceLog* g_public_log;  // "./log/veskcore_legacy_xmbs_public.log"
extern XMBS_TraceLog* g_net_log;     // "./log/veskcore_legacy_xmbs_net.log"
extern XMBS_Server* g_xmbs_server;

}  // namespace legacy::xmbs
