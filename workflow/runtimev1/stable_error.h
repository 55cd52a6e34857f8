// Stable execution errors: a cloud capability's public error travels through node
// execution as an error chain; the coordinator takes the stable code and repair details
// back out of the first carrier in that chain.
//   auto failure = ExecutionFailure::Wrap("node_attempt_failed", PublicExecutionFailure(envelope.error));
//   std::string code = StableExecutionErrorCode(&failure, "workflow_node_execution_failed");
//   auto repair = StableExecutionRepairMetadata(&failure);   // std::nullopt when none
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/capability_invocation.h"

namespace workflow::runtimev1 {

inline constexpr size_t kMaxStableExecutionErrorCodeBytes = 128;

// An error that carries a stable code; it carries repair details when HasRepairMetadata.
class StableExecutionError {
 public:
  virtual ~StableExecutionError() = default;
  virtual std::string Error() const = 0;
  virtual std::string StableExecutionErrorCode() const = 0;
  virtual bool HasRepairMetadata() const { return false; }
  virtual std::optional<base::json::Object> StableExecutionRepairMetadata() const { return std::nullopt; }
};

// The public error of a cloud result envelope as an error value.
class CapabilityPublicExecutionError final : public StableExecutionError {
 public:
  explicit CapabilityPublicExecutionError(workflow::CapabilityPublicExecutionError value)
      : value_(std::move(value)) {}
  // The message when it is not blank (as stored), else the code.
  std::string Error() const override;
  std::string StableExecutionErrorCode() const override { return value_.code; }
  bool HasRepairMetadata() const override { return true; }
  // A shallow copy of the repair details; absent when the record has none.
  std::optional<base::json::Object> StableExecutionRepairMetadata() const override;
  const workflow::CapabilityPublicExecutionError& value() const { return value_; }

 private:
  workflow::CapabilityPublicExecutionError value_;
};

// One link of an error chain: a plain error, a stable carrier, or a message wrapping a
// cause. Copies share the links.
class ExecutionFailure {
 public:
  explicit ExecutionFailure(base::Error plain);
  explicit ExecutionFailure(std::shared_ptr<const StableExecutionError> carrier);
  // Text "<code>:<cause text>", like base::Error's wrapping.
  static ExecutionFailure Wrap(std::string code, ExecutionFailure cause);

  std::string Text() const;
  // The same text as a base::Error (the carriers are not kept).
  base::Error ToError() const;
  const StableExecutionError* carrier() const { return carrier_.get(); }
  const ExecutionFailure* cause() const { return cause_.get(); }

 private:
  ExecutionFailure() = default;
  std::optional<base::Error> plain_;
  std::string code_;
  std::shared_ptr<const StableExecutionError> carrier_;
  std::shared_ptr<const ExecutionFailure> cause_;
};

ExecutionFailure PublicExecutionFailure(workflow::CapabilityPublicExecutionError value);

// 1 to 128 bytes of A-Z, a-z, 0-9, "_", "-", ".".
bool ValidStableExecutionErrorCode(std::string_view code);

// The first carrier's trimmed code when valid, else the fallback (later carriers are not
// consulted); the fallback without an error or a carrier.
std::string StableExecutionErrorCode(const ExecutionFailure* failure, std::string_view fallback);
// What the first carrier of repair details returns; absent without one.
std::optional<base::json::Object> StableExecutionRepairMetadata(const ExecutionFailure* failure);

}  // namespace workflow::runtimev1
