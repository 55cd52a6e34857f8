// Answers of the node re-execution route, whatever their bytes: the first line is the HTTP
// status, the byte after it picks the action, the rest is the body. Every answer becomes
// one outcome and nothing crashes; a success is HTTP 200 whose result writes and reads back
// strictly; a pre-commit rejection only comes from a start refused with a 4xx status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "veskcore/internal/adapter/workflow_reexecution_exchange.h"

using namespace veskcore::adapter;
namespace nr = workflow::noderecovery;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kActions[] = {nr::kActionInspect, nr::kActionPreflight, nr::kActionStart,
                                         nr::kActionStatus};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view head = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int status = 0;
  for (char c : head.substr(0, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
  std::string_view action = kActions[0];
  if (!rest.empty()) {
    action = kActions[static_cast<unsigned char>(rest.front()) % 4];
    rest.remove_prefix(1);
  }

  const base::http::ClientResponse answer{.status = status, .body = std::string(rest)};
  const auto out = decodeReexecutionHTTPResponse(action, answer);
  if (!out.error) {
    Check(status == 200);
    // What is returned and stored must read back as it was written.
    auto text = base::json::Encode(out.result);
    Check(text.has_value());
    nr::ReexecutionResult back;
    Check(base::json::DecodeStrictContract(*text, back).has_value());
    Check(base::json::Encode(back) == text);
    return 0;
  }
  Check(!out.error->text().empty());
  if (action == nr::kActionStatus && temporaryReexecutionHTTPStatus(status)) {
    Check(out.error->text() == kErrNodeReexecutionUnavailable);
  }
  if (isReexecutionPrecommitRejection(*out.error)) {
    Check(action == nr::kActionStart && status >= 400 && status <= 499);
    Check(reexecutionPrecommitCode(out.error->text()));
  }
  return 0;
}
