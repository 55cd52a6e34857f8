#include "legacy/mqtt/paho_support.h"

#include <MQTTClient.h>

#include <atomic>
#include <mutex>
#include <string>

#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::mqtt {
namespace {

std::atomic<xmbs::XMBS_TraceLog*> g_trace_log{nullptr};
std::once_flag g_init_once;

void TraceToLog(enum MQTTCLIENT_TRACE_LEVELS level, char* message) {
  if (message == nullptr) return;
  xmbs::XMBS_TraceLog* log = g_trace_log.load();
  if (log == nullptr) log = xmbs::g_main_log;
  // Packet traces carry payload text; secrets in it are masked like every other line.
  if (log != nullptr)
    log->Print(1, "[PAHO][%d] %s\n", static_cast<int>(level), xmbs::MaskJsonSecrets(message).c_str());
}

}  // namespace

void PahoGlobalInit(xmbs::XMBS_TraceLog* log) {
  xmbs::XMBS_TraceLog* none = nullptr;
  if (log != nullptr) g_trace_log.compare_exchange_strong(none, log);
  std::call_once(g_init_once, [] {
    MQTTClient_init_options init = MQTTClient_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTClient_global_init(&init);
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_PROTOCOL);
    MQTTClient_setTraceCallback(&TraceToLog);
  });
}

void PahoTraceDetach(xmbs::XMBS_TraceLog* log) {
  xmbs::XMBS_TraceLog* expected = log;
  g_trace_log.compare_exchange_strong(expected, nullptr);
}

}  // namespace legacy::mqtt
