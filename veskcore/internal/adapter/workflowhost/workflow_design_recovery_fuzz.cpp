// Answers of the design recovery route, whatever their bytes: the first line is the HTTP
// status, the rest the body. Every body becomes one outcome and never a crash; a receipt
// comes back only from a 200 answer with code 0 whose request is the one sent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_design_recovery.h"

using namespace veskcore::adapter;

namespace {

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
  const auto [status, head, body] = testing::FuzzAnswerOf(data, size);
  static const workflow::DesignRecoveryRequest sent = Sent();

  auto receipt = decodeWorkflowDesignRecoveryAnswer(status, body, sent);
  if (receipt) {
    testing::FuzzCheck(status == 200);
    testing::FuzzCheck(receipt->request == sent);
  } else {
    testing::FuzzCheck(!receipt.error().text().empty());
  }
  return 0;
}
