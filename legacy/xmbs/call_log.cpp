/*
 * Prints an entry line at construction and a leaving line at destruction through a borrowed log,
 * which must outlive the object; a null log silences both.
 */
#include "legacy/xmbs/call_log.h"

#include "legacy/platform/clock.h"

namespace legacy::xmbs {

XMBS_CallLog::XMBS_CallLog(XMBS_TraceLog* log, const char* name, const char* args, uint32_t level)
    : log_(log), name_(name), args_(args), level_(level) {
  if (log_ != nullptr) {
    log_->Print(level_, "[%08X] Entering %s(%s)\n", platform::GetCurrentThreadId(), name_.c_str(),
                args_.c_str());
  }
}

XMBS_CallLog::~XMBS_CallLog() {
  if (log_ != nullptr)
    log_->Print(level_, "[%08X] Leaving %s()\n", platform::GetCurrentThreadId(), name_.c_str());
}

}  // namespace legacy::xmbs
