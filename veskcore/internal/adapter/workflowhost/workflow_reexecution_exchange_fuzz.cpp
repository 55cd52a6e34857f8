// Answers of the node re-execution route, whatever their bytes: the first line is the HTTP
// status, the byte after it picks the action, the rest is the body. Every answer becomes
// one outcome and nothing crashes; a success is HTTP 200 whose result writes and reads back
// strictly; a pre-commit rejection only comes from a start refused with a 4xx status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"

using namespace veskcore::adapter;
namespace nr = workflow::noderecovery;

namespace {

constexpr std::string_view kActions[] = {nr::kActionInspect, nr::kActionPreflight, nr::kActionStart,
                                         nr::kActionStatus};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [status, head, rest] = testing::FuzzAnswerOf(data, size);
  std::string_view action = kActions[0];
  if (!rest.empty()) {
    action = kActions[static_cast<unsigned char>(rest.front()) % 4];
    rest.remove_prefix(1);
  }

  const base::http::ClientResponse answer{.status = status, .body = std::string(rest)};
  const auto out = decodeReexecutionHTTPResponse(action, answer);
  if (!out.error) {
    testing::FuzzCheck(status == 200);
    // What is returned and stored must read back as it was written.
    auto text = base::json::Encode(out.result);
    testing::FuzzCheck(text.has_value());
    nr::ReexecutionResult back;
    testing::FuzzCheck(base::json::DecodeStrictContract(*text, back).has_value());
    testing::FuzzCheck(base::json::Encode(back) == text);
    return 0;
  }
  testing::FuzzCheck(!out.error->text().empty());
  if (action == nr::kActionStatus && temporaryReexecutionHTTPStatus(status)) {
    testing::FuzzCheck(out.error->text() == kErrNodeReexecutionUnavailable);
  }
  if (isReexecutionPrecommitRejection(*out.error)) {
    testing::FuzzCheck(action == nr::kActionStart && status >= 400 && status <= 499);
    testing::FuzzCheck(reexecutionPrecommitCode(out.error->text()));
  }
  return 0;
}
