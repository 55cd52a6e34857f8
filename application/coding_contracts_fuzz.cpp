// Hostile consistency reports and planning artifacts: the strict report decoding, and
// the input read as specification, plan and task plan at once through the lenient link
// check and the consistency check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "application/coding_consistency.h"
#include "application/coding_links.h"
#include "application/coding_schema.h"
#include "base/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)application::DecodeCodingConsistency(text);
  auto value = base::json::Read(text, {.max_depth = 64, .max_bytes = 1 << 20});
  if (!value || !value->IsObject()) return 0;
  const auto& o = value->AsObject();
  for (auto kind : {application::kCodingProductSpecKind, application::kCodingImplementationPlanKind,
                    application::kCodingTaskPlanKind}) {
    (void)application::ValidateCodingArtifactLinks(kind, o, o, o);
  }
  (void)application::ValidateCodingConsistency(o, o, o, o);
  return 0;
}
