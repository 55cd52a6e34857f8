// Fuzzes the interaction answer body through the strict decoder, and the runtime view's
// filter over any JSON value: no shell-private key may survive at any depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_queries.h"

namespace {

void RequireNoPrivateKey(const base::json::Value& v) {
  if (v.IsObject()) {
    for (const auto& m : v.AsObject()) {
      if (veskcore::adapter::shellPrivateWorkflowFields().contains(
              base::ToLowerASCII(base::TrimSpace(m.key)))) {
        std::abort();
      }
      RequireNoPrivateKey(m.value);
    }
  } else if (v.IsArray()) {
    for (const auto& e : v.AsArray()) RequireNoPrivateKey(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  veskcore::adapter::coreWorkflowInteractionRequest request;
  (void)veskcore::adapter::decodeCoreSingleJSON(body, request);
  if (auto value = base::json::Read(body))
    RequireNoPrivateKey(veskcore::adapter::shellVisibleWorkflowValue(*value));
  return 0;
}
