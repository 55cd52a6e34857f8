// The process-wide side of the Paho MQTT C library: its one global start-up (without the
// crypto library's, which OpenSSL 3 does itself) and its protocol trace, written through
// the mask routine to the cloud session's log, or the main log while there is none.
//   PahoGlobalInit(log);   // before the first MQTTClient_create
#pragma once

#include "legacy/xmbs/trace_log.h"

namespace legacy::mqtt {

// Once per process: global init, protocol trace level and the trace callback. A non-null
// log becomes the trace's log when none is set yet.
void PahoGlobalInit(xmbs::XMBS_TraceLog* log);
// Stops tracing into log (its module is going).
void PahoTraceDetach(xmbs::XMBS_TraceLog* log);

}  // namespace legacy::mqtt
