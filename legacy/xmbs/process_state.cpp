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

struct ShellConnections {
  std::mutex mutex;
  std::map<uint32_t, int> open;  // word -> how many hold it (tests run several modules)
};

// Lives to the process end: connection threads may still end during exit.
ShellConnections& OpenShellConnections() {
  static auto* connections = new ShellConnections();
  return *connections;
}

}  // namespace

void MarkShellConnection(uint32_t word, bool open) {
  ShellConnections& c = OpenShellConnections();
  std::lock_guard<std::mutex> lock(c.mutex);
  int& n = c.open[word];
  n += open ? 1 : -1;
  if (n <= 0) c.open.erase(word);
}

bool ShellConnectionOpen(uint32_t word) {
  ShellConnections& c = OpenShellConnections();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.open.count(word) != 0;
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
