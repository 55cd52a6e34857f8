// Fuzzes the shot sequence start body through its decoder (a decoded request must encode and
// decode again, and its bootstrap check must answer), and the delivery evidence checks over
// any JSON object read as a finish output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto request = veskcore::adapter::decodeVideoShotSequenceStartRequest(body)) {
    auto bytes = base::json::Encode(*request);
    if (!bytes) std::abort();
    if (!veskcore::adapter::decodeVideoShotSequenceStartRequest(*bytes)) std::abort();
    (void)workflow::ValidateVideoShotSequenceBootstrap(request->bootstrap);
  }
  if (auto value = base::json::Read(body); value && value->IsObject()) {
    (void)veskcore::adapter::validateVideoSequenceDeliveryEvidence(value->AsObject(),
                                                                   {"sha256:" + std::string(64, '1')}, 500,
                                                                   10, "sha256:" + std::string(64, 'e'), "r");
  }
  return 0;
}
