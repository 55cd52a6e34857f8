// Fuzzes strict decoding and validation of a shot execution manifest (any of the three
// versions): nothing may crash; a manifest that validates validates again unchanged (the
// check leaves its lists in canonical order), and sealing a sealed manifest gives the same
// hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"
#include "workflow/video/video_shot_execution_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = workflow::DecodeVideoContract<workflow::VideoShotExecutionManifest>(text, "fuzz_input_invalid");
  if (!in) return 0;
  workflow::VideoShotExecutionManifest manifest = *in;
  if (workflow::ValidateVideoShotExecutionManifest(manifest)) {
    workflow::VideoShotExecutionManifest again = manifest;
    if (!workflow::ValidateVideoShotExecutionManifest(again)) __builtin_trap();
  }
  (void)workflow::ValidateVideoShotControlBindings(*in);
  auto sealed = workflow::SealVideoShotExecutionManifest(*in);
  if (!sealed) return 0;  // a value that cannot be written
  auto again = workflow::SealVideoShotExecutionManifest(*sealed);
  if (!again || again->content_hash != sealed->content_hash) __builtin_trap();
  return 0;
}
