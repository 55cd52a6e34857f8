// Answers of the design recovery route, whatever their bytes: the first line is the HTTP
// status, the rest the body. Every body becomes one outcome and never a crash; a receipt
// comes back only from a 200 answer with code 0 whose request is the one sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veskcore/internal/adapter/workflow_design_recovery.h"

using namespace veskcore::adapter;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

workflow::DesignRecoveryRequest Sent() {
  workflow::DesignRecoveryRequest r;
  r.prepared_start_ref = {.prepare_id = "prep-1", .start_request_id = "start-1"};
  r.workflow_instance_id = "wfi_1";
  r.waiting = workflow::WaitingDesignRecoveryTarget{"wfn_render_1", "wfiq_q1", 1};
  r.expected_closure = {.schema = "tessiva.application_design_closure_ref.v1",
                        .application_id = "app.video",
                        .object_id = "design-1",
                        .revision_or_version = "3",
                        .lifecycle_state = "published"};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view head = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int status = 0;
  for (char c : head.substr(0, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
  static const workflow::DesignRecoveryRequest sent = Sent();

  auto receipt = decodeWorkflowDesignRecoveryAnswer(status, body, sent);
  if (receipt) {
    Check(status == 200);
    Check(receipt->request == sent);
  } else {
    Check(!receipt.error().text().empty());
  }
  return 0;
}
