// Answers of the node-execute route, whatever their bytes: the first line is the HTTP
// status, the rest the body. Both readers (the capability result envelope of a bounded
// call, the governed answer) turn every body into one outcome and never crash; an outcome
// without an error is a success whose result belongs to the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"

using namespace veskcore::adapter;
namespace rt = workflow::runtimev1;

namespace {

rt::NodeExecutionRequest Request() {
  rt::NodeExecutionRequest rq;
  rq.identity = {"ent", "u1"};
  rq.instance_id = "wfi_fuzz";
  rq.node_run_id = "wfn_fuzz";
  rq.invocation_id = "inv-1";
  rq.node.id = "render";
  rq.node.type = "capability";
  rq.attempt = 1;
  return rq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [status, head, body] = testing::FuzzAnswerOf(data, size);
  static const rt::NodeExecutionRequest rq = Request();

  const auto bounded = boundedCapabilityAnswerOutcome(status, body, rq);
  if (!bounded.error) {
    testing::FuzzCheck(status >= 200 && status <= 299);
    testing::FuzzCheck(bounded.result.invocation_id == rq.invocation_id);
    testing::FuzzCheck(bounded.result.output.has_value());
  } else {
    testing::FuzzCheck(!bounded.error->text().empty());
  }

  const auto governed = governedNodeAnswerOutcome(status, body, rq);
  if (!governed.error) {
    testing::FuzzCheck(status >= 200 && status <= 299 && status != 202);
  } else {
    testing::FuzzCheck(!governed.error->text().empty());
    if (rt::IsWaitingForExternalTask(*governed.error)) testing::FuzzCheck(status == 202);
  }
  (void)decodeRemoteWorkflowNodeAnswer(body);
  return 0;
}
