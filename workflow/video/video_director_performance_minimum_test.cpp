/*
 * Checks the performance levels from both ends: by mode code, through the published catalogue, and
 * by temporal mapping, straight from the level table. The first test compares level, intensity and
 * list sizes for each listed mode, then spells out two rows in full. The second walks the
 * catalogue itself, so a mode published with a mapping the table lacks fails here without anyone
 * adding a case.
 */
#include "workflow/video/video_director_performance_minimum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/video/video_source_mode_catalog.h"

namespace workflow {
namespace {

TEST(VideoDirectorPerformanceMinimum, ByModeOfThePublishedCatalogue) {
  struct Case {
    std::string mode, level, intensity;
    size_t classes, forbidden;
  };
  // The last two rows hold the lookup to the exact code: one trailing blank turns a known mode
  // into source_mode_unknown, and so does empty text.
  const std::vector<Case> cases = {
      {"i2v.camera_trajectory", "camera_led_subject_stability", "", 0, 1},
      {"i2v.motion_source_guide", "reference_motion_required", "moderate", 1, 2},
      {"i2v.narrative_expansion", "visible_subject_action_required", "moderate", 5, 1},
      {"i2v.static_anchor", "micro_motion_permitted", "", 0, 0},
      {"v2v.asset_extraction", "visible_subject_action_required", "moderate", 5, 1},
      {"v2v.motion_replication", "reference_motion_required", "moderate", 1, 2},
      {"v2v.structural_reconstruction", "source_motion_preserve", "", 0, 0},
      {"v2v.style_remapping", "source_motion_preserve", "", 0, 0},
      {"v2v.temporal_outpainting", "boundary_motion_continuation", "", 0, 0},
      {"i2v.camera_trajectory ", "source_mode_unknown", "", 0, 0},
      {"", "source_mode_unknown", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const VideoDirectorPerformanceMinimum m = CompileVideoDirectorPerformanceMinimum(c.mode);
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.minimum_intensity, c.intensity);
    EXPECT_EQ(m.required_observable_classes.size(), c.classes);
    EXPECT_EQ(m.forbidden_substitutions.size(), c.forbidden);
  }
  const auto camera = CompileVideoDirectorPerformanceMinimum("i2v.camera_trajectory");
  EXPECT_EQ(camera.forbidden_substitutions, std::vector<std::string>{"unrequested_subject_action"});
  // minimum_intensity and required_observable_classes are empty in this row, so kOmitEmpty drops
  // their keys.
  EXPECT_EQ(
      *base::json::Encode(camera),
      R"({"level":"camera_led_subject_stability","forbidden_substitutions":["unrequested_subject_action"]})");
  const auto expansion = CompileVideoDirectorPerformanceMinimum("i2v.narrative_expansion");
  // Vector equality pins the order as well as the names, which the count of 5 above does not.
  EXPECT_EQ(expansion.required_observable_classes,
            (std::vector<std::string>{"body_posture_change", "head_orientation_change", "arm_hand_gesture",
                                      "locomotion_displacement", "object_interaction"}));
}

TEST(VideoDirectorPerformanceMinimum, EveryPublishedModeIsMapped) {
  auto catalog = PublishedVideoSourceModeCatalogV1();
  // ASSERT ends the test on failure, because the loop dereferences catalog.
  ASSERT_TRUE(catalog.has_value());
  for (const auto& m : Items(catalog->modes)) {
    EXPECT_NE(CompileVideoDirectorPerformanceMinimum(m.mode_code).level, "policy_mapping_missing")
        << m.mode_code;
  }
  // No row has this mapping, so level is the one key left in the JSON.
  EXPECT_EQ(VideoDirectorPerformanceMinimumForMapping("teleport").level, "policy_mapping_missing");
  EXPECT_EQ(*base::json::Encode(VideoDirectorPerformanceMinimumForMapping("teleport")),
            R"({"level":"policy_mapping_missing"})");
}

}  // namespace
}  // namespace workflow
