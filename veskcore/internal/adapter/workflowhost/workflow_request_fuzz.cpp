// Fuzzes what the workflow host reads from outside: a request body through the strict
// single-value decoder, a control-context value through the re-execution intent reader,
// and a packaging patch through its check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  veskcore::adapter::coreReexecutionIntent intent;
  (void)veskcore::adapter::decodeCoreSingleJSON(body, intent);
  auto value = base::json::Read(body);
  if (value) {
    (void)veskcore::adapter::decodeReexecutionIntent(*value);
    if (value->IsObject()) {
      (void)veskcore::adapter::pendingNodeReexecution(value->AsObject());
      (void)veskcore::adapter::activeReexecution(value->AsObject(), "n");
      (void)veskcore::adapter::validateDigitalHumanPackagingPatch(value->AsObject());
    }
  }
  return 0;
}
