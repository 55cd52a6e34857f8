// Fuzzes strict decoding and validation of the video production request: nothing may
// crash; a request that decodes writes back to bytes that decode to the same request,
// and its seal is stable (sealing the sealed copy gives the same hash).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"
#include "workflow/video/video_production_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = workflow::DecodeVideoProductionRequest(text);
  if (!req) return 0;
  (void)workflow::ValidateVideoProductionRequest(*req);
  auto sealed = workflow::SealVideoProductionRequest(*req);
  if (!sealed) return 0;  // a value that cannot be written (a year past 9999)
  (void)workflow::ValidateVideoProductionRequest(*sealed);
  auto again = workflow::SealVideoProductionRequest(*sealed);
  if (!again || again->content_hash != sealed->content_hash) __builtin_trap();
  auto bytes = base::json::Encode(*sealed);
  if (!bytes) __builtin_trap();
  auto back = workflow::DecodeVideoProductionRequest(*bytes);
  if (!back) __builtin_trap();
  auto back_bytes = base::json::Encode(*back);
  if (!back_bytes || *back_bytes != *bytes) __builtin_trap();
  return 0;
}
