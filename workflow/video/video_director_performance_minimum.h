// The least visible performance a shot plan must contain, derived from the temporal
// mapping of the selected source mode's generation shape in the published catalogue.
// Never fails: a missing catalogue, an unknown mode or an unmapped mapping show in level.
//   auto min = workflow::CompileVideoDirectorPerformanceMinimum("i2v.camera_trajectory");
//   min.level == "camera_led_subject_stability"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/video/video_contract.h"

namespace workflow {

struct VideoDirectorPerformanceMinimum {
  std::string level{}, minimum_intensity{};
  std::vector<std::string> required_observable_classes{}, forbidden_substitutions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoDirectorPerformanceMinimum;
    return json::Fields(
               json::Field("level", &R::level),
               json::Field("minimum_intensity", &R::minimum_intensity, json::kOmitEmpty),
               json::Field("required_observable_classes", &R::required_observable_classes, json::kOmitEmpty),
               json::Field("forbidden_substitutions", &R::forbidden_substitutions, json::kOmitEmpty))
        .CaseInsensitive();
  }
  bool operator==(const VideoDirectorPerformanceMinimum&) const = default;
};
BASE_JSON_RECORD_CODEC(VideoDirectorPerformanceMinimum);

VideoDirectorPerformanceMinimum CompileVideoDirectorPerformanceMinimum(std::string_view mode_code);
// The row of the level table for a temporal mapping ("policy_mapping_missing" when the
// table has none).
VideoDirectorPerformanceMinimum VideoDirectorPerformanceMinimumForMapping(std::string_view temporal_mapping);

}  // namespace workflow
