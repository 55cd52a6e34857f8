// The threshold profile pins of a production run: the list is checked against the run
// binding's pin-set hash, then against the deterministic review gates of the run's method
// snapshot (every such gate pinned with its capability, hard gates only on calibrated
// profiles, no pin left over). The policy package side is video_quality_execution_binding.h.
//   auto st = workflow::ValidateVideoQualityThresholdProfilePins(pins, binding.threshold_profile_set_hash);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/video_production_method_snapshot.h"
#include "workflow/video_quality_execution_binding.h"

namespace workflow {

// "sha256:" of the pins sorted by profile id, written as one JSON array in the record form
// (no pins: the text null).
[[nodiscard]] base::Result<std::string> VideoQualityThresholdProfileSetHash(
    std::vector<VideoQualityThresholdProfilePin> pins);
[[nodiscard]] base::Status ValidateVideoQualityThresholdProfilePins(
    const std::vector<VideoQualityThresholdProfilePin>& pins, std::string_view expected_set_hash);
[[nodiscard]] base::Status ValidateVideoMethodThresholdProfilePins(
    const VideoProductionMethodSnapshot& method, const std::vector<VideoQualityThresholdProfilePin>& pins);

}  // namespace workflow
