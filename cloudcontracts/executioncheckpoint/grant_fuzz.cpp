// Checkpoint grants from arbitrary JSON: strict and lenient decoding agree, validation
// never fails on a grant it passed once written and read back, and a grant is in its
// own scope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.h"
#include "cloudcontracts/executioncheckpoint/grant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace j = base::json;
  namespace ec = cloudcontracts::executioncheckpoint;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto strict = j::Decode<ec::Grant>(in, {.members = j::Members::kStrict});
  auto grant = j::Decode<ec::Grant>(in);
  if (strict && !grant) std::abort();
  if (!grant) return 0;
  const bool valid = grant->Validate().has_value();
  if (!grant->SameScope(*grant)) std::abort();
  (void)ec::IsStableIdentifier(grant->reference);
  auto bytes = j::Encode(*grant);
  if (!bytes) std::abort();
  auto back = j::Decode<ec::Grant>(*bytes, {.members = j::Members::kStrict});
  if (!back || !(*back == *grant)) std::abort();
  if (back->Validate().has_value() != valid) std::abort();
  return 0;
}
