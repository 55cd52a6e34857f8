/*
 * Turns a source mode code into the least performance a generated video must show. The mode is
 * looked up in the published catalog, and its temporal mapping then selects a row of a fixed
 * table. Failures come back as ordinary results whose level names the reason, so callers must
 * check the level for those values.
 */
#include "workflow/video/video_director_performance_minimum.h"

#include <string>
#include <vector>

#include "workflow/video/video_source_mode_catalog.h"

namespace workflow {
namespace {

// The key is a view that does not own its text. The rows use string literals, which live as long
// as the program; a key from a temporary string would dangle.
struct LevelRow {
  std::string_view temporal_mapping;
  VideoDirectorPerformanceMinimum minimum;
};

// Filled on first use and only read afterwards.
const std::vector<LevelRow>& Levels() {
  // Must come before the table, which copies this list into two of its rows.
  static const std::vector<std::string> kSubjectActions = {"body_posture_change", "head_orientation_change",
                                                           "arm_hand_gesture", "locomotion_displacement",
                                                           "object_interaction"};
  static const std::vector<LevelRow> kLevels = {
      {"one_to_one_surface_remap", {.level = "source_motion_preserve"}},
      {"one_to_one_temporal_reconstruction", {.level = "source_motion_preserve"}},
      {"pose_and_motion_transfer",
       {"reference_motion_required",
        "moderate",
        {"reference_motion_transfer"},
        {"prompt_invented_motion", "non_target_control_channel_only"}}},
      {"reference_motion_transfer",
       {"reference_motion_required",
        "moderate",
        {"reference_motion_transfer"},
        {"prompt_invented_motion", "non_target_control_channel_only"}}},
      {"source_timeline_discarded",
       {"visible_subject_action_required", "moderate", kSubjectActions, {"non_target_control_channel_only"}}},
      {"shot_plan_progressive_expansion",
       {"visible_subject_action_required", "moderate", kSubjectActions, {"non_target_control_channel_only"}}},
      {"camera_trajectory_projection",
       {.level = "camera_led_subject_stability", .forbidden_substitutions = {"unrequested_subject_action"}}},
      {"bidirectional_temporal_extension", {.level = "boundary_motion_continuation"}},
      {"background_only_temporal_generation", {.level = "micro_motion_permitted"}},
  };
  return kLevels;
}

VideoDirectorPerformanceMinimum LevelOnly(std::string_view level) { return {.level = std::string(level)}; }

}  // namespace

// Keys are matched exactly and the row is returned by value, so callers may edit the result
// without touching the table. For example, "camera_trajectory_projection" gives
// "camera_led_subject_stability", while an empty or unlisted mapping gives
// "policy_mapping_missing".
VideoDirectorPerformanceMinimum VideoDirectorPerformanceMinimumForMapping(std::string_view temporal_mapping) {
  for (const LevelRow& row : Levels()) {
    if (row.temporal_mapping == temporal_mapping) return row.minimum;
  }
  return LevelOnly("policy_mapping_missing");
}

VideoDirectorPerformanceMinimum CompileVideoDirectorPerformanceMinimum(std::string_view mode_code) {
  auto catalog = PublishedVideoSourceModeCatalogV1();
  if (!catalog) return LevelOnly("policy_catalog_unavailable");
  // The result is used while the catalog is still in scope; do not keep the pointer beyond this
  // function.
  const VideoSourceModeDefinition* mode = FindVideoSourceMode(*catalog, mode_code);
  if (!mode) return LevelOnly("source_mode_unknown");
  return VideoDirectorPerformanceMinimumForMapping(mode->generation_shape.temporal_mapping);
}

}  // namespace workflow
