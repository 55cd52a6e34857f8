// Answers of the node-execute route, whatever their bytes: the first line is the HTTP
// status, the rest the body. Both readers (the capability result envelope of a bounded
// call, the governed answer) turn every body into one outcome and never crash; an outcome
// without an error is a success whose result belongs to the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veskcore/internal/adapter/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflow_v1_remote.h"

using namespace veskcore::adapter;
namespace rt = workflow::runtimev1;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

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
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view head = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int status = 0;
  for (char c : head.substr(0, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;
  static const rt::NodeExecutionRequest rq = Request();

  const auto bounded = boundedCapabilityAnswerOutcome(status, body, rq);
  if (!bounded.error) {
    Check(status >= 200 && status <= 299);
    Check(bounded.result.invocation_id == rq.invocation_id);
    Check(bounded.result.output.has_value());
  } else {
    Check(!bounded.error->text().empty());
  }

  const auto governed = governedNodeAnswerOutcome(status, body, rq);
  if (!governed.error) {
    Check(status >= 200 && status <= 299 && status != 202);
  } else {
    Check(!governed.error->text().empty());
    if (rt::IsWaitingForExternalTask(*governed.error)) Check(status == 202);
  }
  (void)decodeRemoteWorkflowNodeAnswer(body);
  return 0;
}
