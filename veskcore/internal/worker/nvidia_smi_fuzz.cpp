// Feeds arbitrary text to the nvidia-smi answer parser. A parsed snapshot is the GPU of
// the first line only: the text after the first line feed never changes it, and the
// fields the probe does not own stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veskcore/internal/worker/shared_compute_resource_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  application::SharedComputeResourceSnapshot current;
  current.system_memory_bytes = 77;
  auto snap = veskcore::worker::parseSharedComputeNvidiaSMI(text, current);
  if (!snap) return 0;
  if (snap->system_memory_bytes != 77 || snap->gpu_vendor != "nvidia") std::abort();
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    auto first = veskcore::worker::parseSharedComputeNvidiaSMI(text.substr(0, nl + 1), current);
    if (!first || first->gpu_model != snap->gpu_model || first->driver_version != snap->driver_version ||
        first->gpu_memory_total_bytes != snap->gpu_memory_total_bytes) {
      std::abort();
    }
  }
  return 0;
}
