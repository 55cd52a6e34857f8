// Fuzzes the control route's lenient reader of its request body: any bytes, the first JSON
// value decoded into the control request with every nested record, unknown keys ignored.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/writer.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = veskcore::adapter::decodeCoreWorkflowControlRequest(body);
  if (request) {
    // What was read is written again whole.
    (void)base::json::Encode(*request);
  }
  return 0;
}
