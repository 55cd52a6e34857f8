// The frozen input of storyboard planning: its checks, its canonical order and its seal,
// which recompiles the creative promise set from the context itself (so the hash covers
// the set this program compiles, not the one carried). The record is in
// video_creative_promise.h. Also the storyboard vocabularies and the trimmed string set.
//   auto sealed = workflow::SealVideoStoryboardPlanningContext(context);
//   auto st = workflow::ValidateVideoStoryboardPlanningContext(*sealed);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/video/video_creative_promise.h"

namespace workflow {

// Fixed storyboard vocabularies, in their order (exact text).
const std::vector<std::string>& VideoStoryboardCameraMovements();
const std::vector<std::string>& VideoStoryboardQualityIntents();
const std::vector<std::string>& VideoStoryboardContinuityStrategies();
const std::vector<std::string>& VideoStoryboardShotScales();
const std::vector<std::string>& VideoStoryboardCameraAngles();
const std::vector<std::string>& VideoStoryboardTransitions();
// The transitions followed by generated_flf_bridge.
const std::vector<std::string>& VideoStoryboardInterShotMethods();

// The trimmed, non-blank entries; looked up with the query untrimmed.
using VideoStringSet = std::set<std::string, std::less<>>;
VideoStringSet StringSliceSet(const VideoStrings& values);
VideoStringSet StringSliceSet(const std::vector<std::string>& values);

// Targets by role then ref, their region refs and protection areas, regions by ref, the
// text lists (with the direction's requested actions and review plan) ascending; ties on
// the element's own bytes. Nothing for null.
void CanonicalizeVideoStoryboardPlanningContext(VideoStoryboardPlanningContext* context);
// The canonical copy with the compiled (and validated) promise set, sealed.
[[nodiscard]] base::Result<VideoStoryboardPlanningContext> SealVideoStoryboardPlanningContext(
    const VideoStoryboardPlanningContext& context);
[[nodiscard]] base::Status ValidateVideoStoryboardPlanningContext(
    const VideoStoryboardPlanningContext& context);

}  // namespace workflow
