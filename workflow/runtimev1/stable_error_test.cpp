/*
 * Checks the text, the stable code and the repair details that come back out of failure chains,
 * including the limits of a valid code. The chains are built from public errors made by one
 * helper, from plain errors, and from wrappers around them. A null chain is covered as well.
 */
#include "workflow/runtimev1/stable_error.h"

#include <gtest/gtest.h>

namespace workflow::runtimev1 {
namespace {

// Attaches a repair object with one entry, so a lookup finds details unless a test removes them.
workflow::CapabilityPublicExecutionError Public(std::string code, std::string message = "") {
  base::json::Object repair;
  repair.Set("node", "render");
  return {.code = std::move(code), .message = std::move(message), .repair_metadata = repair};
}

TEST(CapabilityPublicExecutionError, TextIsTheMessageOrTheCode) {
  // A message of blanks counts as none, so the code is shown; the next line shows that a real
  // message keeps its blanks.
  EXPECT_EQ(CapabilityPublicExecutionError(Public("provider_down", "   ")).Error(), "provider_down");
  EXPECT_EQ(CapabilityPublicExecutionError(Public("provider_down", " try later ")).Error(), " try later ");
  EXPECT_EQ(PublicExecutionFailure(Public("provider_down", "busy")).Text(), "busy");
}

TEST(StableExecutionErrorCode, FirstCarrierDecides) {
  const std::string fallback = "workflow_node_execution_failed";
  // Pairs of given code and expected result. The limit is tested on both sides, 128 bytes kept and
  // 129 refused; outer blanks are trimmed, while a blank inside makes the code invalid.
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"provider_down", "provider_down"},
      {"  provider.down-2  ", "provider.down-2"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), fallback},
      {"provider/down", fallback},
      {"provider down", fallback},
      {"provid\xc3\xa9r", fallback},
      {"", fallback},
  };
  for (const auto& [code, want] : codes) {
    const ExecutionFailure failure = PublicExecutionFailure(Public(code));
    EXPECT_EQ(StableExecutionErrorCode(&failure, fallback), want) << code;
  }
  // Wrapped inside a message of its own: the inner code and repair details still count.
  const ExecutionFailure wrapped =
      ExecutionFailure::Wrap("node_attempt_failed", PublicExecutionFailure(Public("gpu_lost")));
  // The wrapper's own code would be valid in form, but it is no carrier, so the search goes on to
  // its cause.
  EXPECT_EQ(StableExecutionErrorCode(&wrapped, fallback), "gpu_lost");
  EXPECT_EQ(wrapped.Text(), "node_attempt_failed:gpu_lost");
  EXPECT_EQ(wrapped.ToError().text(), "node_attempt_failed:gpu_lost");
  ASSERT_TRUE(StableExecutionRepairMetadata(&wrapped));
  EXPECT_EQ(*StableExecutionRepairMetadata(&wrapped)->FindString("node"), "render");
  // An invalid first carrier gives the fallback; a valid one below it is not consulted.
  const ExecutionFailure two = ExecutionFailure::Wrap(
      "outer", ExecutionFailure(std::make_shared<const CapabilityPublicExecutionError>(Public("bad code"))));
  EXPECT_EQ(StableExecutionErrorCode(&two, fallback), fallback);
}

TEST(StableExecutionErrorCode, PlainErrorsAndNone) {
  const ExecutionFailure plain(base::Error("boom"));
  EXPECT_EQ(StableExecutionErrorCode(&plain, "fb"), "fb");
  EXPECT_EQ(StableExecutionErrorCode(nullptr, "fb"), "fb");
  EXPECT_FALSE(StableExecutionRepairMetadata(&plain));
  EXPECT_FALSE(StableExecutionRepairMetadata(nullptr));
  workflow::CapabilityPublicExecutionError without = Public("c");
  // The carrier still reports repair details, so this covers the case where the search stops at it
  // and gets nothing.
  without.repair_metadata.reset();
  const ExecutionFailure none = PublicExecutionFailure(without);
  EXPECT_FALSE(StableExecutionRepairMetadata(&none));
}

TEST(StableExecutionRepairMetadata, IsACopy) {
  // The carrier is kept in a variable so that it can be inspected after the returned object has
  // been changed.
  const auto carrier = std::make_shared<const CapabilityPublicExecutionError>(Public("c"));
  const ExecutionFailure failure(carrier);
  auto repair = StableExecutionRepairMetadata(&failure);
  ASSERT_TRUE(repair);
  repair->Set("extra", 1);
  EXPECT_FALSE(carrier->value().repair_metadata->Contains("extra"));
}

}  // namespace
}  // namespace workflow::runtimev1
