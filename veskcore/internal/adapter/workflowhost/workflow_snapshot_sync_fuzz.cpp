// Fuzzes the two cloud answers of the workflow snapshot sync: the pull reply (the envelope
// inside "data", kept as sent) and the catalogue reply, each then through its check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"
#include "workflow/snapshot_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto pulled = veskcore::adapter::decodeWorkflowSnapshotPullReply(body)) {
    (void)workflow::ValidateWorkflowSnapshotEnvelope(pulled->envelope);
  }
  if (auto catalog = veskcore::adapter::decodeWorkflowSnapshotCatalogReply(body)) {
    (void)workflow::ValidateWorkflowSnapshotCatalog(*catalog);
  }
  return 0;
}
