/*
 * Builds chains of execution failures and reads a stable code or repair details back out of them.
 * Wrap puts a code in front of a cause, and the two lookup functions walk from the outermost link
 * through cause() to the carriers. Text and ToError test the kinds of link in the same order, so
 * both give the same text.
 */
#include "workflow/runtimev1/stable_error.h"

#include "base/text.h"

namespace workflow::runtimev1 {

std::string CapabilityPublicExecutionError::Error() const {
  return base::IsBlank(value_.message) ? value_.code : value_.message;
}

std::optional<base::json::Object> CapabilityPublicExecutionError::StableExecutionRepairMetadata() const {
  // An empty object counts as absent, so a returned object has at least one entry.
  if (!value_.repair_metadata || value_.repair_metadata->empty()) return std::nullopt;
  return *value_.repair_metadata;
}

ExecutionFailure::ExecutionFailure(base::Error plain) : plain_(std::move(plain)) {}

ExecutionFailure::ExecutionFailure(std::shared_ptr<const StableExecutionError> carrier)
    : carrier_(std::move(carrier)) {}

ExecutionFailure ExecutionFailure::Wrap(std::string code, ExecutionFailure cause) {
  ExecutionFailure f;
  f.code_ = std::move(code);
  // The cause is held as a shared const link, so copies of the wrapper share it and cannot change
  // it.
  f.cause_ = std::make_shared<const ExecutionFailure>(std::move(cause));
  return f;
}

std::string ExecutionFailure::Text() const {
  if (plain_) return plain_->text();
  if (carrier_) return carrier_->Error();
  return cause_ ? code_ + ":" + cause_->Text() : code_;
}

base::Error ExecutionFailure::ToError() const {
  if (plain_) return *plain_;
  if (carrier_) return base::Error(carrier_->Error());
  return cause_ ? base::Error(code_, cause_->ToError()) : base::Error(code_);
}

ExecutionFailure PublicExecutionFailure(workflow::CapabilityPublicExecutionError value) {
  return ExecutionFailure(std::make_shared<const CapabilityPublicExecutionError>(std::move(value)));
}

bool ValidStableExecutionErrorCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxStableExecutionErrorCodeBytes) return false;
  for (char c : code) {
    // Plain ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
    // character fall outside them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string StableExecutionErrorCode(const ExecutionFailure* failure, std::string_view fallback) {
  for (const ExecutionFailure* f = failure; f; f = f->cause()) {
    if (!f->carrier()) continue;
    // Trimming comes first, so surrounding blanks do not count towards the length limit.
    std::string code = base::TrimSpace(f->carrier()->StableExecutionErrorCode());
    return ValidStableExecutionErrorCode(code) ? code : std::string(fallback);
  }
  return std::string(fallback);
}

std::optional<base::json::Object> StableExecutionRepairMetadata(const ExecutionFailure* failure) {
  for (const ExecutionFailure* f = failure; f; f = f->cause()) {
    // Carriers without repair details are passed over, unlike in the code lookup. One that reports
    // having them ends the search, even when it then returns nothing.
    if (f->carrier() && f->carrier()->HasRepairMetadata())
      return f->carrier()->StableExecutionRepairMetadata();
  }
  return std::nullopt;
}

}  // namespace workflow::runtimev1
