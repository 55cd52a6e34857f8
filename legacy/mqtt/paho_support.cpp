#include "legacy/mqtt/paho_support.h"

#include <MQTTClient.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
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

int SetNoDelayTowardsPort(int port) {
  if (port <= 0 || port > 65535) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int set = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0 || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
      continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peer_port != port) continue;
    const int one = 1;
    if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++set;
  }
  ::closedir(dir);
  return set;
}

int BrokerPortOf(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::string_view scheme = scheme_end == std::string_view::npos ? "tcp" : url.substr(0, scheme_end);
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string digits(rest.substr(colon + 1));
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    const int port = std::atoi(digits.c_str());
    return port <= 65535 ? port : 0;
  }
  if (scheme == "tcp" || scheme == "mqtt") return 1883;
  if (scheme == "ssl" || scheme == "mqtts") return 8883;
  return 0;
}

}  // namespace legacy::mqtt
