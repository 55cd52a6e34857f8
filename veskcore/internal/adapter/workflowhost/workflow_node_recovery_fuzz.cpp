// Answers of the node recovery route, whatever their bytes: the first line is the HTTP
// status and, after a space, the action asked ("inspect", "preflight" or "start"); the
// rest is the body. Every body becomes one outcome and never a crash; a result comes back
// only from a 200 answer with code 0 that echoes the request sent, and it encodes to JSON
// that decodes to the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_recovery.h"

using namespace veskcore::adapter;
namespace nr = workflow::noderecovery;

namespace {

nr::NodeRecoveryRequest Sent(std::string_view action) {
  nr::NodeRecoveryRequest r;
  r.action = std::string(action);
  r.workflow_instance_id = "wfi_1";
  r.node_run_id = "wfn_render_1";
  r.invocation_id = "wfi_inv1";
  r.target = {.workflow_node_id = "render", .node_instance_id = "ni-1", .expected_attempt_no = 1};
  if (action == nr::kActionStart) r.target.preflight_id = "pf-1";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [status, head, body] = testing::FuzzAnswerOf(data, size);
  std::string_view action = head.size() > 4 ? head.substr(4) : std::string_view();
  if (action != nr::kActionPreflight && action != nr::kActionStart) action = nr::kActionInspect;
  const nr::NodeRecoveryRequest sent = Sent(action);

  auto result = decodeNodeRecoveryAnswer(status, body, sent);
  if (!result) {
    testing::FuzzCheck(!result.error().text().empty());
    return 0;
  }
  testing::FuzzCheck(status == 200);
  testing::FuzzCheck(body.size() <= kMaxNodeRecoveryAnswerBytes);
  testing::FuzzCheck(result->workflow_node_id == sent.target.workflow_node_id &&
                     result->node_run_id == sent.node_run_id && result->invocation_id == sent.invocation_id &&
                     !result->run_id.empty());
  if (action != nr::kActionInspect)
    testing::FuzzCheck(result->selected_node_instance_id == sent.target.node_instance_id);
  if (action == nr::kActionStart) {
    testing::FuzzCheck(!result->recovery_id.empty() && result->preflight_id == sent.target.preflight_id);
  }
  auto encoded = base::json::Encode(*result);
  testing::FuzzCheck(encoded.has_value());
  auto again =
      base::json::Decode<nr::NodeRecoveryResult>(*encoded, {.members = base::json::Members::kStrict});
  testing::FuzzCheck(again.has_value() && *again == *result);
  return 0;
}
