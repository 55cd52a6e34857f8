/*
 * Tests which code a broken choreography plan yields first, and what sealing and checking do to
 * the order of beats. The table test builds a context for a source mode, breaks one thing in an
 * otherwise valid plan, seals it and compares the code returned, where an empty string stands for
 * success. The second test follows a plan through sealing, a changed beat order and a new check,
 * and then changes the context to see the storyboard check answer before the hash check.
 */
#include "workflow/video/video_performance_choreography.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_shot_production_test_fixture.h"
#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow {
namespace {

using prodfix::Beat;
using prodfix::Context;
using testfix::CodeOf;
using testfix::Hash;
using Strings = std::vector<std::string>;

// Gives each shot its beats in the wrong order on purpose, the turn at 0.5 ahead of the hold at
// 0.1, so that sealing has something to sort. The turn is the primary action; the hold is not.
VideoPerformanceChoreographyPlan UnsealedPlan(const VideoShotProductionContext& c) {
  return prodfix::UnsealedChoreography(
      c, {Beat("b.turn", "head_turn", "head_orientation_change", "head_gaze", "head_turned_pose", 0.5),
          Beat("b.hold", "hold", "stable_hold", "subject_pose", "stable_pose", 0.1)});
}

TEST(VideoPerformanceChoreography, FirstFailingRule) {
  struct Case {
    const char* name;
    std::string mode;
    // Works on the plan before it is sealed, so index 0 is still the turn here although the
    // expected code calls it position 1.
    std::function<void(VideoPerformanceChoreographyPlan&)> mutate;
    std::string code;
  };
  const std::string expansion = "i2v.narrative_expansion";  // visible subject action, moderate
  // Positions in the codes are those after the seal has put the beats in start order:
  // the turn (index 0 as built) comes after the hold.
  auto beat = [](VideoPerformanceChoreographyPlan& p, size_t shot, size_t b) -> VideoPerformanceBeat& {
    return (*(*p.shots)[shot].beats)[b];
  };
  // Two cases turn on the sort or on trimming. Renaming the hold to "b.turn" is reported at 1:1,
  // because after sorting the hold comes first and the real turn is the repeat. " moderate" is
  // accepted as a word but ranks 0 against the required 2, so it fails on intensity instead of as
  // an invalid beat.
  const std::vector<Case> cases = {
      {"valid", expansion, [](auto&) {}, ""},
      {"other mode", expansion, [](auto& p) { p.source_mode_code = "i2v.static_anchor"; },
       "video_performance_choreography_plan_invalid"},
      {"stale context hash", expansion, [](auto& p) { p.production_context_content_hash = Hash('0'); },
       "video_performance_choreography_plan_invalid"},
      {"one shot short", expansion, [](auto& p) { p.shots->pop_back(); },
       "video_performance_choreography_shot_count_invalid"},
      {"shot order", expansion, [](auto& p) { (*p.shots)[1].order = 3; },
       "video_performance_choreography_shot_identity_invalid:2"},
      {"beat id twice in a shot", expansion, [&](auto& p) { beat(p, 0, 1).beat_id = "b.turn"; },
       "video_performance_choreography_beat_invalid:1:1"},
      {"other promise", expansion, [&](auto& p) { beat(p, 1, 0).promise_ref = "ctx-1.promises.camera"; },
       "video_performance_choreography_beat_invalid:2:1"},
      {"channel of another primitive", expansion, [&](auto& p) { beat(p, 0, 0).channel = "subject_pose"; },
       "video_performance_choreography_beat_invalid:1:1"},
      {"unknown target", expansion, [&](auto& p) { beat(p, 0, 0).target_ref = "t.ghost"; },
       "video_performance_choreography_beat_invalid:1:1"},
      {"padded direction", expansion, [&](auto& p) { beat(p, 0, 0).direction = " left "; }, ""},
      {"capital direction", expansion, [&](auto& p) { beat(p, 0, 0).direction = "Left"; },
       "video_performance_choreography_beat_invalid:1:1"},
      {"padded moderate ranks zero", expansion, [&](auto& p) { beat(p, 0, 0).amplitude = " moderate"; },
       "video_performance_primary_action_intensity_invalid:1:1"},
      {"subtle primary action", expansion, [&](auto& p) { beat(p, 1, 0).amplitude = "subtle"; },
       "video_performance_primary_action_intensity_invalid:2:1"},
      {"required observable unplanned", expansion,
       [](auto& p) { (*p.shots)[1].required_observables->push_back("arm_hand_gesture"); },
       "video_performance_required_observable_unplanned:2:arm_hand_gesture"},
      {"forbidden substitution not declared", expansion,
       [](auto& p) { (*p.shots)[0].forbidden_substitutions = Strings{}; },
       "video_performance_forbidden_substitution_missing:1:non_target_control_channel_only"},
      {"no primary action anywhere", expansion,
       [&](auto& p) {
         // Replaces the turn in both shots, leaving only gaze shifts and holds, neither of them
         // primary. The required observables are emptied because that check runs earlier and could
         // otherwise answer first.
         for (size_t s = 0; s < 2; ++s) {
           beat(p, s, 0) =
               Beat("b.gaze", "gaze_shift", "gaze_direction_change", "head_gaze", "gaze_redirected", 0.5);
           (*p.shots)[s].required_observables = Strings{};
         }
       },
       "video_performance_primary_action_required:plan"},
      {"one primary action is enough", expansion,
       [&](auto& p) {
         // Changes the second shot alone; the turn left in the first is enough for the whole plan.
         beat(p, 1, 0) =
             Beat("b.gaze", "gaze_shift", "gaze_direction_change", "head_gaze", "gaze_redirected", 0.5);
         (*p.shots)[1].required_observables = Strings{};
       },
       ""},
      {"reference motion missing", "i2v.motion_source_guide", [](auto&) {},
       "video_performance_reference_motion_required:1"},
      {"unknown mode keeps only the beat rules", "i2v.unknown",
       [&](auto& p) {
         // A subtle turn and empty substitution lists would each fail under the narrative
         // expansion mode. Passing here shows that an unknown mode adds neither an intensity floor
         // above subtle nor any substitution to declare.
         beat(p, 0, 0).amplitude = "subtle";
         for (auto& s : *p.shots) s.forbidden_substitutions = Strings{};
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new context per case keeps plan and context on the same mode, so only the case that
    // overwrites source_mode_code trips that comparison.
    const VideoShotProductionContext ctx = Context(c.mode);
    VideoPerformanceChoreographyPlan p = UnsealedPlan(ctx);
    c.mutate(p);
    // Sealing after the mutation gives the altered plan a matching hash, so a failure comes from
    // the rule under test and not from a stale seal.
    p = *SealVideoPerformanceChoreography(p);
    EXPECT_EQ(CodeOf(ValidateVideoPerformanceChoreography(p, ctx)), c.code) << c.name;
  }
}

TEST(VideoPerformanceChoreography, SealOrdersBeatsInTheGivenPlan) {
  const VideoShotProductionContext ctx = Context("i2v.narrative_expansion");
  VideoPerformanceChoreographyPlan p = UnsealedPlan(ctx);
  auto sealed = SealVideoPerformanceChoreography(p);
  ASSERT_TRUE(sealed.has_value());
  // Sealing returns a copy but sorts the plan it was given, which is why the order is checked on
  // p.
  EXPECT_EQ((*(*p.shots)[0].beats)[0].beat_id, "b.hold");  // caller's beats now by start
  // The hash goes to the copy alone; the given plan stays unsealed.
  EXPECT_TRUE(p.content_hash.empty());
  // Stored in any beat order, valid when hashed over the start order; the check sorts it.
  VideoPerformanceChoreographyPlan received = *sealed;
  // Puts the turn ahead of the hold again without touching the stored hash. The check still passes
  // because it sorts before hashing, and the next line sees that sort in the received plan.
  std::ranges::reverse(*(*received.shots)[1].beats);
  EXPECT_EQ(CodeOf(ValidateVideoPerformanceChoreography(received, ctx)), "");
  EXPECT_EQ((*(*received.shots)[1].beats)[0].beat_id, "b.hold");
  // The context check validates the embedded plan, then its seal.
  VideoShotProductionContext c = ctx;
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionContext(c)), "");
  // The storyboard check lets this change through, so the code returned shows that the seal covers
  // the field.
  c.production_plan_id = "production.2";
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionContext(c)),
            "video_shot_production_context_content_hash_mismatch");
  c = ctx;
  // This also makes the seal stale, yet the storyboard code is returned because the embedded plan
  // is checked before the hash.
  c.storyboard_plan.status = "draft";
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionContext(c)), "video_storyboard_plan_context_invalid");
}

}  // namespace
}  // namespace workflow
