/*
 * Tests the validators and sealers of the planning context, the plan and the validation report.
 * The two FirstFailingRule tables start from a valid fixture, apply a small change and compare the
 * code of the first failure, so they also pin the order in which the rules run. SetDurations,
 * Dissolve and Bridge set the timeline fields that depend on each other, so that a case reaches
 * the rule it names. The remaining tests cover identifiers, transition lengths and hashes that do
 * not depend on list order.
 */
#include "workflow/video/video_storyboard_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using testfix::PlanningContext;
using testfix::UnsealedPlan;
using testfix::UnsealedPlanningContext;
using Strings = std::vector<std::string>;

// A change normally runs before sealing, so the hash fits the changed record and the rule under
// test is what answers. With after_seal the hash may be stale, which does not show as long as an
// earlier rule fails.
TEST(VideoStoryboardPlanningContext, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoStoryboardPlanningContext&)> mutate;
    std::string code;
    bool after_seal = false;  // changed after sealing (the seal would refuse or repair it)
  };
  const std::string header = "video_storyboard_context_invalid";
  const std::string region = "video_storyboard_verification_region_invalid";
  const std::string target = "video_storyboard_context_target_invalid";
  const std::string vocabulary = "video_storyboard_context_vocabulary_invalid";
  // Padding is judged per field: source_family accepts it and operation_family does not. For the
  // box, 0.5 + 0.5000005 passes 1 by 0.0000005 and is accepted, while 0.5 + 0.500002 passes it by
  // 0.000002 and is refused. The routing key " MoDeL " is reported as model, so keys are trimmed
  // and lowercased before they are compared.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"carried texts empty",
       [](auto& c) {
         c.source_mode_code.clear();
         c.focus_type.clear();
         c.aspect_ratio.clear();
       },
       ""},
      {"padded source family", [](auto& c) { c.source_family = " video_to_video "; }, ""},
      {"padded operation family", [](auto& c) { c.operation_family = "image_to_video "; }, header},
      {"unknown experience", [](auto& c) { c.experience_mode = "expert"; }, header},
      {"critic hash", [](auto& c) { c.critic_review_content_hash = "sha256:1"; }, header},
      {"policy version zero", [](auto& c) { c.storyboard_policy_version = 0; }, header},
      {"shortest above longest", [](auto& c) { c.min_shot_duration_seconds = 6; }, header},
      {"no quantum", [](auto& c) { c.duration_quantum_milliseconds = 0; }, header},
      {"max count below min", [](auto& c) { c.max_shot_count = 0; }, header},
      {"no camera movement", [](auto& c) { c.allowed_camera_movements.reset(); }, header},
      {"promise set schema", [](auto& c) { c.creative_promise_set.schema = "x"; }, header, true},
      {"no time", [](auto& c) { c.created_at = {}; }, header, true},
      {"region twice", [](auto& c) { (*c.verification_regions)[1].region_ref = "reg.product"; }, region},
      {"padded region role", [](auto& c) { (*c.verification_regions)[1].role = "face "; }, region},
      {"region mask hash", [](auto& c) { (*c.verification_regions)[1].mask_content_hash = ""; }, region},
      {"box inside the rounding dust",
       [](auto& c) {
         (*c.verification_regions)[1].bounding_box = {0.5, 0, 0.5000005, 0.5};
       },
       ""},
      {"box past the dust",
       [](auto& c) {
         (*c.verification_regions)[1].bounding_box = {0.5, 0, 0.500002, 0.5};
       },
       "video_source_visual_analysis_region_invalid"},
      {"box without width", [](auto& c) { (*c.verification_regions)[1].bounding_box.width = 0; },
       "video_source_visual_analysis_region_invalid"},
      {"target twice", [](auto& c) { (*c.targets)[2].target_ref = "t.person"; }, target},
      {"unknown role", [](auto& c) { (*c.targets)[2].narrative_role = "hero"; }, target},
      {"blank label", [](auto& c) { (*c.targets)[2].label = " "; }, target},
      {"region on another artifact", [](auto& c) { (*c.targets)[1].region_refs = {"reg.product"}; },
       "video_storyboard_target_verification_region_unbound"},
      {"unknown region", [](auto& c) { (*c.targets)[1].region_refs = {"reg.none"}; },
       "video_storyboard_target_verification_region_unbound"},
      {"region named by no target", [](auto& c) { (*c.targets)[0].region_refs.clear(); }, ""},
      {"padded primary beside a primary",
       [](auto& c) { c.targets->push_back(testfix::Target("t.cup", "product", " primary", "img.1")); }, ""},
      {"no primary",
       [](auto& c) {
         // supporting is itself a known role, so the target rule passes and the missing primary is
         // reported by the vocabulary rule, ahead of the hash check.
         for (auto& t : *c.targets) t.narrative_role = "supporting";
       },
       vocabulary, true},
      {"unknown camera movement", [](auto& c) { c.allowed_camera_movements->push_back("dolly_zoom"); },
       vocabulary},
      {"padded quality intent", [](auto& c) { c.required_quality_intents->push_back(" event_truth"); },
       vocabulary},
      {"carried set broken", [](auto& c) { c.creative_promise_set.status = "draft"; },
       "video_creative_promise_set_identity_invalid", true},
      {"carried set differs but holds",
       [](auto& c) {
         (*c.creative_promise_set.promises)[0].uncertainties = Strings{"lighting may vary"};
         // Resealing gives the changed set a fitting hash of its own. The context's hash still
         // fits too, since sealing the context compiles the set afresh instead of hashing the
         // carried one.
         c.creative_promise_set = *SealVideoCreativePromiseSet(c.creative_promise_set);
       },
       "", true},
      {"routing key in the goals", [](auto& c) { (*c.creative_direction.semantic_goals)[" MoDeL "] = "gpt"; },
       "video_storyboard_context_routing_field_forbidden:model"},
      {"routing key in a scene operation",
       [](auto& c) { (*c.creative_direction.scene)["provider_id"] = testfix::Operation("rain", {}); },
       "video_storyboard_context_routing_field_forbidden:provider_id"},
      {"stale hash", [](auto& c) { c.creative_direction.title = "changed"; },
       "video_storyboard_context_content_hash_mismatch", true},
  };
  for (const auto& c : cases) {
    VideoStoryboardPlanningContext ctx = UnsealedPlanningContext();
    if (!c.after_seal) c.mutate(ctx);
    auto sealed = SealVideoStoryboardPlanningContext(ctx);
    ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error().text();
    ctx = *sealed;
    if (c.after_seal) c.mutate(ctx);
    EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlanningContext(ctx)), c.code) << c.name;
  }
}

TEST(VideoStoryboardPlanningContext, SealRecompilesThePromiseSetAndOrdersLists) {
  VideoStoryboardPlanningContext c = UnsealedPlanningContext();
  // The encoded text covers the JSON fields at once, so one comparison shows that sealing a
  // context, unlike sealing a plan, does not touch the caller's record.
  const std::string before = *base::json::Encode(c);
  auto sealed = SealVideoStoryboardPlanningContext(c);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*base::json::Encode(c), before);  // the caller's record is left alone
  EXPECT_EQ(*sealed->allowed_evidence_refs, (Strings{"ev.1", "ev.2"}));
  // Targets by role, then ref: context < primary < supporting.
  EXPECT_EQ((*sealed->targets)[0].target_ref, "t.scene");
  EXPECT_EQ((*sealed->targets)[1].target_ref, "t.product");
  EXPECT_EQ(sealed->creative_promise_set.content_hash, CompileVideoCreativePromiseSet(*sealed)->content_hash);
  // Input order does not reach the seal.
  VideoStoryboardPlanningContext shuffled = c;
  std::ranges::reverse(*shuffled.targets);
  std::ranges::reverse(*shuffled.verification_regions);
  std::ranges::reverse(*shuffled.allowed_camera_movements);
  EXPECT_EQ(SealVideoStoryboardPlanningContext(shuffled)->content_hash, sealed->content_hash);
  // A context the compiler refuses cannot be sealed.
  c.preserve_constraints.reset();
  // Sealing has to compile the promise set, so the compiler's own error text comes back through
  // the sealer.
  auto refused = SealVideoStoryboardPlanningContext(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "video_creative_promise_invalid:ctx-1.promises.camera");
}

TEST(VideoStoryboardPlanningContext, StringSliceSetTrimsAndDropsBlanks) {
  // Trimming makes the padded entries equal, so they merge into one; the ideographic space U+3000
  // counts as blank and is dropped like the empty string.
  const VideoStringSet set = StringSliceSet(Strings{" word ", "", "word ", "\u3000"});
  EXPECT_EQ(set, VideoStringSet{"word"});
  EXPECT_FALSE(set.contains(" word"));
  EXPECT_TRUE(StringSliceSet(VideoStrings{}).empty());
}

// Shots of the given lengths with the starts the timeline rule gives.
void SetDurations(VideoStoryboardPlan& p, const std::vector<double>& lengths) {
  // The plan must already have a shot, and a transition too when more than one length is given,
  // since the first of each serves as the model. Both lists are replaced, so changes to single
  // shots or transitions have to come after this call.
  std::vector<VideoStoryboardShot> shots;
  const VideoStoryboardShot model = p.shots->front();
  double total = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    VideoStoryboardShot s = model;
    s.order = static_cast<int64_t>(i + 1);
    s.shot_id = VideoStoryboardShotID(p.plan_id, s.order);
    // Repeats the validator's rounding. For lengths 0.74, 0.74, 4.26 and 4.26 the totals are 0.7,
    // 1.4, 5.7 and 10, so the starts are 0, 0.7, 1.4 and 5.7.
    s.start_seconds = std::round(10 * total) / 10;
    s.duration_seconds = lengths[i];
    total = std::round(10 * (total + lengths[i])) / 10;
    shots.push_back(s);
  }
  p.shots = shots;
  std::vector<VideoStoryboardTransition> transitions;
  // n shots get n - 1 transitions. With i from 1, shots[i - 1] is the earlier shot, shots[i] the
  // later one, and i the transition's order.
  for (size_t i = 1; i < shots.size(); ++i) {
    VideoStoryboardTransition t = p.transitions.front();
    t.order = static_cast<int64_t>(i);
    t.transition_id = VideoStoryboardTransitionID(p.plan_id, t.order);
    t.from_shot_id = shots[i - 1].shot_id;
    t.to_shot_id = shots[i].shot_id;
    transitions.push_back(t);
  }
  p.transitions = transitions;
}

// k counts from 1 like order, so k = 1 changes transitions[0] and the shot before it. The length
// is not checked, which lets cases pass lengths that validation refuses.
void Dissolve(VideoStoryboardPlan& p, size_t k, double seconds) {
  VideoStoryboardTransition& t = p.transitions[k - 1];
  t.method = "dissolve";
  t.duration_seconds = seconds;
  t.timeline_budget_mode = "replace_adjacent_handles";
  (*p.shots)[k - 1].transition_out = "dissolve";
}

// Shots of 2.6, 3.7 and 3.7 s with a generated bridge between the last two.
void Bridge(VideoStoryboardPlan& p, double seconds, const std::string& out) {
  // The lengths add up to 10 s. Half of a 4 s bridge leaves 3.7 - 2 = 1.7 s of each neighbour,
  // well above the 0.5 s that must remain.
  SetDurations(p, {2.6, 3.7, 3.7});
  VideoStoryboardTransition& t = p.transitions[1];
  t.method = "generated_flf_bridge";
  t.duration_seconds = seconds;
  t.timeline_budget_mode = "replace_adjacent_handles";
  (*p.shots)[1].transition_out = out;
}

TEST(VideoStoryboardPlan, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoStoryboardPlan&)> mutate;
    std::string code;
  };
  const std::string header = "video_storyboard_plan_context_invalid";
  const std::string shot = "video_storyboard_plan_shot_invalid";
  const std::string transition = "video_storyboard_plan_transition_invalid";
  // A case reports the earliest rule it breaks: header, shots, transition count, transitions,
  // total, then hash. The 100 ms dissolve fails because 100 is not a multiple of 40, while 120 is.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"version 1 with transitions", [](auto& p) { p.schema = std::string(kVideoStoryboardPlanSchemaV1); },
       "video_storyboard_plan_v1_transition_extension_forbidden"},
      {"version 1 with free transition outs",
       [](auto& p) {
         // With no transitions to check, nothing compares transition_out with a method. They have
         // to be cleared, or the version 1 extension rule would answer first.
         p.schema = std::string(kVideoStoryboardPlanSchemaV1);
         p.transitions.clear();
         (*p.shots)[0].transition_out = "whatever";
       },
       ""},
      {"other proposal", [](auto& p) { p.proposal_id = "proposal.2"; }, header},
      {"stale context hash", [](auto& p) { p.planning_context_content_hash = Hash('f'); }, header},
      {"other aspect ratio", [](auto& p) { p.aspect_ratio = "16:9"; }, header},
      {"padded strategy", [](auto& p) { p.continuity_strategy = "continuous_action "; }, header},
      {"no shots",
       [](auto& p) {
         // With no shots the count falls below the context's least, which is part of the header
         // rule and so comes before the transition count.
         p.shots->clear();
         p.transitions.clear();
       },
       header},
      {"not ready", [](auto& p) { p.status = "draft"; }, header},
      {"padded plan id carried into the shot ids",
       [](auto& p) {
         // plan_id is set before SetDurations, which builds the shot and transition ids from it
         // with the padding kept.
         p.plan_id = " plan.1 ";
         SetDurations(p, {3.4, 3.3, 3.3});
       },
       ""},
      {"padded plan id, plain shot ids", [](auto& p) { p.plan_id = " plan.1 "; }, shot},
      {"uneven shots",
       [](auto& p) {
         SetDurations(p, {2.4, 3.3, 4.3});
       },
       ""},
      {"start off by a hair",
       [](auto& p) {
         // Shot 2 starts at 2.4; even the next double above that is refused, because starts are
         // compared exactly.
         SetDurations(p, {2.4, 3.3, 4.3});
         (*p.shots)[1].start_seconds = std::nextafter(2.4, 3.0);
       },
       shot},
      {"shot too short",
       [](auto& p) {
         SetDurations(p, {0.4, 4.8, 4.8});
       },
       shot},
      {"order skipped", [](auto& p) { (*p.shots)[2].order = 4; }, shot},
      {"required intent missing",
       [](auto& p) { (*p.shots)[1].quality_intents = Strings{"product_fidelity"}; }, shot},
      {"padded intents",
       [](auto& p) {
         (*p.shots)[1].quality_intents = Strings{" product_fidelity", "motion_continuity "};
       },
       ""},
      {"preserve differs", [](auto& p) { (*p.shots)[0].preserve_constraints->push_back("keep.logo"); }, shot},
      {"transition missing", [](auto& p) { p.transitions.pop_back(); },
       "video_storyboard_plan_transition_count_invalid"},
      {"dissolve of 120 ms", [](auto& p) { Dissolve(p, 1, 0.12); }, ""},
      {"dissolve of 100 ms", [](auto& p) { Dissolve(p, 1, 0.1); }, transition},
      {"dissolve without the shot saying so",
       [](auto& p) {
         Dissolve(p, 1, 0.12);
         (*p.shots)[0].transition_out = "cut";
       },
       transition},
      {"dissolve without handles budget",
       [](auto& p) {
         // At 0.12 s the transition is timed, and none is the budget mode for a length of zero.
         Dissolve(p, 1, 0.12);
         p.transitions[0].timeline_budget_mode = "none";
       },
       transition},
      {"long dissolve between short shots",
       [](auto& p) {
         // The dissolve takes 0.24 s from each side, and 0.7 - 0.24 = 0.46 is under the 0.5 s that
         // must remain. SetDurations comes first because it replaces the transitions that Dissolve
         // changes.
         SetDurations(p, {0.7, 0.7, 4.3, 4.3});
         Dissolve(p, 1, 0.48);
       },
       transition},
      {"long dissolve between shots just long enough",
       [](auto& p) {
         // 0.74 - 0.24 just reaches the 0.5 s that must remain, and the limit itself passes.
         SetDurations(p, {0.74, 0.74, 4.26, 4.26});
         Dissolve(p, 1, 0.48);
       },
       ""},
      {"generated bridge after a shot saying none", [](auto& p) { Bridge(p, 4, "none"); }, ""},
      {"generated bridge of 15 s", [](auto& p) { Bridge(p, 15, "none"); }, transition},  // 3.7 - 7.5 < 0.5
      {"generated bridge of 4.5 s", [](auto& p) { Bridge(p, 4.5, "none"); }, transition},
      {"generated bridge named by the shot", [](auto& p) { Bridge(p, 4, "generated_flf_bridge"); },
       transition},
      {"cut missing a gate", [](auto& p) { p.transitions[0].required_quality_gates->pop_back(); },
       transition},
      {"cut with a duration", [](auto& p) { p.transitions[0].duration_seconds = 0.12; }, transition},
      {"two candidates", [](auto& p) { p.transitions[0].candidate_count = 2; }, transition},
      {"blank rationale", [](auto& p) { p.transitions[1].rationale = "\t"; }, transition},
      {"transition to a shot that is not there",
       [](auto& p) { p.transitions[1].to_shot_id = "plan.1.shot.04"; }, transition},
      {"short of the target",
       [](auto& p) {
         // The shots and their starts are valid, but the total of 9.9 misses the target of 10.
         SetDurations(p, {3.3, 3.3, 3.3});
       },
       "video_storyboard_plan_duration_mismatch"},
  };
  const VideoStoryboardPlanningContext ctx = PlanningContext();
  for (const auto& c : cases) {
    VideoStoryboardPlan p = UnsealedPlan(ctx, 3);
    c.mutate(p);
    // Without a seal the empty content_hash would fail the header rule. Sealing after the change
    // also makes the hash fit, so the final check cannot hide a case that no other rule refuses.
    p = *SealVideoStoryboardPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlan(p, ctx)), c.code) << c.name;
  }
  // Sealed first and changed afterwards: no other plan rule reads continuity_cue, so the hash
  // check at the end is what catches it.
  VideoStoryboardPlan stale = testfix::Plan(ctx, 3);
  (*stale.shots)[0].continuity_cue = "other";
  EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlan(stale, ctx)), "video_storyboard_plan_content_hash_mismatch");
  // The context is checked first, with its own code.
  VideoStoryboardPlanningContext broken = ctx;
  // The new title makes the context's hash stale while the plan still matches the stored value, so
  // the code can only come from the context's own check.
  broken.creative_direction.title = "changed";
  VideoStoryboardPlan p = testfix::Plan(ctx, 3);
  EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlan(p, broken)), "video_storyboard_context_content_hash_mismatch");
}

}  // namespace
}  // namespace workflow

namespace workflow {
namespace {

TEST(VideoStoryboardPlan, TransitionDurationsAndIdentifiers) {
  struct Case {
    const char* method;
    double seconds;
    bool valid;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 500 ms is in range, yet 500 mod 40 is 20; 520 is on the grid but too long. 0.1200000001 s is
  // 0.0000001 ms off a whole millisecond, within the 0.000001 allowed, while 0.1201 s is 0.1 ms
  // off. Negative zero is not below zero and equals zero, so a match cut takes it.
  const std::vector<Case> cases = {
      {"cut", 0, true},
      {"cut", 0.04, false},
      {"none", 0, true},
      {"match_cut", -0.0, true},
      {"dissolve", 0.08, true},
      {"dissolve", 0.12, true},
      {"fade_out", 0.48, true},
      {"whip_pan", 0.5, false},
      {"dissolve", 0.1, false},
      {"dissolve", 0.52, false},
      {"dissolve", 0.04, false},
      {"dissolve", 0.1200000001, true},
      {"dissolve", 0.1201, false},
      {"generated_flf_bridge", 4, true},
      {"generated_flf_bridge", 15, true},
      {"generated_flf_bridge", 4.5, false},
      {"generated_flf_bridge", 16, false},
      {"generated_flf_bridge", 3, false},
      {"dissolve", -0.12, false},
      {"dissolve", NAN, false},
      {"generated_flf_bridge", inf, false},
      {"wipe", 0, false},
      {" cut", 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidVideoStoryboardTransitionDuration(c.method, c.seconds), c.valid)
        << c.method << " " << c.seconds;
  EXPECT_EQ(VideoStoryboardShotID("p7", 3), "p7.shot.03");
  EXPECT_EQ(VideoStoryboardShotID("p7", 12), "p7.shot.12");
  // Past 99 the ids no longer sort as text in shot order: p7.shot.100 comes before p7.shot.12.
  EXPECT_EQ(VideoStoryboardShotID("p7", 100), "p7.shot.100");
  EXPECT_EQ(VideoStoryboardTransitionID(" p7", 1), " p7.transition.01");
}

// Sealing orders the caller's shot lists and gates in place; shots keep their order.
TEST(VideoStoryboardPlan, SealOrdersTheGivenPlan) {
  const VideoStoryboardPlanningContext ctx = PlanningContext();
  VideoStoryboardPlan p = UnsealedPlan(ctx, 3);
  (*p.shots)[0].evidence_refs = Strings{"ev.2", "ev.1"};
  // Two of the four gates are enough here, since sealing sorts without validating.
  p.transitions[0].required_quality_gates = Strings{"scene_continuity", "color_coherence"};
  // Copied before sealing, so it still has the unsorted lists when it is sealed below and must
  // reach the same hash.
  VideoStoryboardPlan copy = p;
  auto sealed = SealVideoStoryboardPlan(p);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*(*p.shots)[0].evidence_refs, (Strings{"ev.1", "ev.2"}));
  EXPECT_EQ(*p.transitions[0].required_quality_gates, (Strings{"color_coherence", "scene_continuity"}));
  EXPECT_TRUE(p.content_hash.empty());  // the hash goes only into the returned copy
  EXPECT_EQ((*sealed->shots)[0].order, 1);
  EXPECT_EQ(SealVideoStoryboardPlan(copy)->content_hash, sealed->content_hash);
  // A validated plan comes back with its lists sorted as well.
  VideoStoryboardPlan received = testfix::Plan(ctx, 3);
  // The hash was made over sorted lists, and validation sorts before it hashes, so a reversed list
  // in a received plan still passes.
  std::ranges::reverse(*(*received.shots)[0].quality_intents);
  EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlan(received, ctx)), "");
  EXPECT_EQ(*(*received.shots)[0].quality_intents,
            (Strings{"event_truth", "motion_continuity", "product_fidelity"}));
}

TEST(VideoStoryboardValidationReport, SealIsIndependentOfIssueOrder) {
  VideoStoryboardValidationReport r;
  r.schema = std::string(kVideoStoryboardValidationReportSchema);
  r.plan_id = "plan.1";
  r.proposal_id = "proposal.1";
  r.planning_context_content_hash = Hash('a');
  // Two issues share a code, so sorting by code alone could leave their order to the input.
  r.issues = {{"video_storyboard_plan_shot_invalid", {2}, {"shots[1].duration_seconds"}},
              {"video_storyboard_plan_duration_mismatch", {}, {}},
              {"video_storyboard_plan_shot_invalid", {3}, {}}};
  r.created_at = testfix::Time();
  // Copied before the first seal, which sorts r in place.
  VideoStoryboardValidationReport reversed = r;
  std::ranges::reverse(reversed.issues);
  auto a = SealVideoStoryboardValidationReport(r);
  auto b = SealVideoStoryboardValidationReport(reversed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Issues sharing a code are ordered by their own bytes, so both orders seal alike.
  EXPECT_EQ(a->content_hash, b->content_hash);
  // The duration issue was second in r and is now first, so the sort reached the caller's record.
  EXPECT_EQ(r.issues[0].code, "video_storyboard_plan_duration_mismatch");
  EXPECT_EQ(r.issues[1].shot_orders, std::vector<int64_t>{2});
  EXPECT_TRUE(ValidSHA256Ref(a->content_hash));
}

}  // namespace
}  // namespace workflow
