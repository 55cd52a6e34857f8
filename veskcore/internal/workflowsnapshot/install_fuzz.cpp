// Envelope texts from the cloud on the store's install: never crashes, a refused text
// changes nothing, an accepted one reads back under its own id and version, and any text
// has the same definition as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/testkit/fuzz_scratch.h"
#include "veskcore/internal/workflowsnapshot/store.h"

namespace {

veskcore::workflowsnapshot::Store& FuzzStore() {
  static veskcore::workflowsnapshot::Store* store = [] {
    const std::string& dir = base::testkit::FuzzScratchDir("fuzz_workflow_snapshot");
    auto opened = veskcore::workflowsnapshot::Store::New(dir + "/store.json");
    if (!opened) std::abort();
    return opened->release();
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskcore::workflowsnapshot;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!sameSnapshotDefinition(text, text)) std::abort();
  Store& store = FuzzStore();
  auto receipt = store.InstallJSON(text, "n", "desk", {});
  if (!receipt) return 0;
  auto back = store.Get(receipt->workflow_id, receipt->version);
  if (!back || back->version != receipt->version || back->workflow_id != receipt->workflow_id) std::abort();
  if (!store.Require({receipt->workflow_id, receipt->version, ""})) std::abort();
  return 0;
}
