// The process-wide side of the Paho MQTT C library: its one global start-up (without the
// crypto library's, which OpenSSL 3 does itself) and its protocol trace, written through
// the mask routine to the cloud session's log, or the main log while there is none.
//   PahoGlobalInit(log);   // before the first MQTTClient_create
#pragma once

#include <string_view>

#include "legacy/xmbs/trace_log.h"

namespace legacy::mqtt {

// Once per process: global init, protocol trace level and the trace callback. A non-null
// log becomes the trace's log when none is set yet.
void PahoGlobalInit(xmbs::XMBS_TraceLog* log);
// Stops tracing into log (its module is going).
void PahoTraceDetach(xmbs::XMBS_TraceLog* log);

// The library leaves Nagle's algorithm on and gives no access to its socket, so a small
// publish would wait for the acknowledgement of the one before it (40 ms on a delayed
// ACK). After a connect, every TCP socket of this process connected to the broker's port
// gets TCP_NODELAY; another socket to that port is an MQTT session too, and the option
// changes only when small writes go out. Returns how many sockets it set.
int SetNoDelayTowardsPort(int port);
// The port of a server URL ("tcp://host:1883", "ssl://[::1]:8883"; without one the
// scheme's default), or 0 for a URL it cannot read.
int BrokerPortOf(std::string_view url);

}  // namespace legacy::mqtt
