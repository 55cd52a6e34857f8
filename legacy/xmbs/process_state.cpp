#include "legacy/xmbs/process_state.h"

#include <cstring>
#include <map>
#include <mutex>

namespace legacy::xmbs {

char g_cloud_host[kCloudHostSize] = TESSIVA_LEGACY_CLOUD_HOST;

void SetCloudHost(const char* host) {
  if (host == nullptr) return;
  std::strncpy(g_cloud_host, host, kCloudHostSize - 1);
  g_cloud_host[kCloudHostSize - 1] = 0;
}

namespace {

std::mutex g_shell_connections_mutex;
std::map<uint32_t, int> g_shell_connections;  // word -> how many hold it (tests run several modules)

}  // namespace

void MarkShellConnection(uint32_t word, bool open) {
  std::lock_guard<std::mutex> lock(g_shell_connections_mutex);
  int& n = g_shell_connections[word];
  n += open ? 1 : -1;
  if (n <= 0) g_shell_connections.erase(word);
}

bool ShellConnectionOpen(uint32_t word) {
  std::lock_guard<std::mutex> lock(g_shell_connections_mutex);
  return g_shell_connections.count(word) != 0;
}

uint32_t g_net_status = 0;
platform::SrwLock g_net_status_lock;

XMBS_CTstring g_name_manager;
XMBS_CTstring g_name_http_client;
XMBS_CTstring g_name_mqtt_client;
XMBS_CTstring g_name_workflow_engine;
XMBS_CTstring g_name_skill_call;
XMBS_CTstring g_name_socket;
XMBS_CTstring g_name_openmqtt;

XMBS_MsgQueueBase* g_module_manager = nullptr;
XMBS_MsgQueueBase* g_module_http_client = nullptr;
XMBS_MsgQueueBase* g_module_mqtt_client = nullptr;
XMBS_MsgQueueBase* g_module_workflow_engine = nullptr;
XMBS_MsgQueueBase* g_module_skill_call = nullptr;
XMBS_MsgQueueBase* g_module_socket = nullptr;
XMBS_MsgQueueBase* g_module_openmqtt = nullptr;
XMBS_TraceLog* g_main_log = nullptr;
XMBS_TraceLog* g_public_log = nullptr;
XMBS_TraceLog* g_net_log = nullptr;
XMBS_Server* g_xmbs_server = nullptr;

}  // namespace legacy::xmbs
