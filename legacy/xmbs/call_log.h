// XMBS_CallLog: a scope trace. Construction prints "[tid] Entering name(args)" and
// destruction "[tid] Leaving name()", both at the given level.
//   XMBS_CallLog trace(&serverLog, "XMBS_Server::OnRespHand", "pdu", 5);
#pragma once

#include <cstdint>

#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

class XMBS_CallLog {
 public:
  XMBS_CallLog(XMBS_TraceLog* log, const char* name, const char* args, uint32_t level);
  XMBS_CallLog(const XMBS_CallLog&) = delete;
  XMBS_CallLog& operator=(const XMBS_CallLog&) = delete;
  ~XMBS_CallLog();

 private:
  XMBS_TraceLog* log_;
  XMBS_CTstring name_;
  XMBS_CTstring args_;
  uint32_t level_;
};

}  // namespace legacy::xmbs
