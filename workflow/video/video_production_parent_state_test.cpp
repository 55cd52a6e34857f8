/*
 * Tests the parent run's phase machine, stage plan rules, capability pins and sealed state,
 * starting from the shared fixture's plans, pins and states. Many cases change one thing in a
 * valid object and compare the exact error code, where an empty text means success. Plans and
 * states carry a content hash, so an edited one is usually sealed or hashed again before the
 * check; otherwise a stale hash could be reported in place of the rule under test. The cases that
 * test the hash itself leave that step out.
 */
#include "workflow/video/video_production_parent_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "workflow/video/video_parent_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::ErrorOf;
using testfix::Hash;

// Holds the terminal phases and created as well, so the matrix below also tries targets that no
// row allows. kAllowed repeats the table of the code under test, and a change to only one of them
// makes the matrix fail.
const std::vector<std::string> kAllPhases = {
    "created",       "input_governance", "directing", "storyboarding", "shot_responsibility",
    "shot_planning", "generating",       "reviewing", "repairing",     "delivery",
    "completed",     "failed",           "canceled"};

// The phase table, written out.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"created", {"input_governance", "canceled", "failed"}},
    {"input_governance", {"directing", "canceled", "failed"}},
    {"directing", {"storyboarding", "canceled", "failed"}},
    {"storyboarding", {"shot_responsibility", "canceled", "failed"}},
    {"shot_responsibility", {"shot_planning", "canceled", "failed"}},
    {"shot_planning", {"generating", "canceled", "failed"}},
    {"generating", {"reviewing", "canceled", "failed"}},
    {"reviewing", {"repairing", "delivery", "canceled", "failed"}},
    {"repairing", {"generating", "canceled", "failed"}},
    {"delivery", {"completed", "canceled", "failed"}},
    {"completed", {}},
    {"failed", {}},
    {"canceled", {}},
};

// A state put directly into a phase, its required stages of that phase committed or not.
VideoProductionParentState InPhase(const VideoProductionParentStagePlan& plan, const std::string& phase,
                                   bool required_committed) {
  // Skips the transitions and writes the phase straight into a fresh state. Its status stays
  // running even in a terminal phase, which the validator accepts because it doesn't tie status to
  // phase.
  VideoProductionParentState s = testfix::NewState(plan);
  s.phase = phase;
  for (auto& stage : *s.stages) {
    if (stage.parent_phase == phase && required_committed) {
      stage.status = "committed";
      stage.committed_output = testfix::Output('a');
    }
  }
  // The edits above made the hash out of date, and AdvanceVideoProductionParentPhase would refuse
  // the state without a new seal.
  return *SealVideoProductionParentState(s);
}

TEST(VideoParentStateMachine, EveryPhaseAndTarget) {
  const VideoProductionParentStagePlan plan = testfix::Plan();
  // The time has an offset: 12:00 at +02:00 is 10:00 UTC, the instant expected in updated_at
  // below.
  const base::Timestamp later = *base::ParseRFC3339("2026-08-01T12:00:00+02:00");
  // Two settings of the stages times 13 sources times 13 targets makes 338 attempts, each with one
  // expected outcome.
  for (const bool committed : {true, false}) {
    for (const std::string& from : kAllPhases) {
      const VideoProductionParentState state = InPhase(plan, from, committed);
      for (const std::string& to : kAllPhases) {
        SCOPED_TRACE(from + " -> " + to + (committed ? " (committed)" : " (open)"));
        const bool allowed = kAllowed.at(from).contains(to);
        // Every working phase but shot_responsibility has a required stage in the plan;
        // created is left freely and failing or canceling always settles.
        const bool blocked = !committed && from != "created" && from != "shot_responsibility" &&
                             !kAllowed.at(from).empty() && to != "failed" && to != "canceled";
        auto next = AdvanceVideoProductionParentPhase(state, plan, to, later);
        // The transition rule is tested ahead of the exit rule, as in the function itself:
        // directing to delivery with nothing committed is an invalid transition, not an
        // unsatisfied exit.
        if (!allowed) {
          EXPECT_EQ(ErrorOf(next), "video_parent_phase_transition_invalid:" + from + ":" + to);
        } else if (blocked) {
          EXPECT_EQ(ErrorOf(next), "video_parent_phase_exit_not_satisfied:" + from);
        } else {
          ASSERT_TRUE(next.has_value()) << next.error().text();
          EXPECT_EQ(next->phase, to);
          EXPECT_EQ(next->revision, state.revision + 1);
          EXPECT_EQ(next->status, to == "completed" || to == "failed" || to == "canceled" ? to : "running");
          EXPECT_EQ(next->updated_at, later.UTC());
          EXPECT_TRUE(ValidateVideoProductionParentState(*next).has_value());
          // A settled parent never moves again.
          if (to == "failed" || to == "canceled" || to == "completed") {
            // The terminal phase itself is tried too, so failed to failed is refused like the
            // rest. The error names to as the source, since the state being advanced is now in
            // that phase.
            for (const std::string& again : kAllPhases) {
              EXPECT_EQ(ErrorOf(AdvanceVideoProductionParentPhase(*next, plan, again, later)),
                        "video_parent_phase_transition_invalid:" + to + ":" + again);
            }
          }
        }
      }
    }
  }
}

TEST(VideoParentStateMachine, VocabulariesAndRanks) {
  // The validity tests trim blanks and line ends but keep case, while the transition and rank
  // lookups want the exact text. So " reviewing " is valid, yet " directing" ranks 0 rather than
  // 20.
  EXPECT_TRUE(ValidVideoParentPhase(" reviewing "));
  EXPECT_FALSE(ValidVideoParentPhase("Reviewing"));
  EXPECT_TRUE(ValidVideoHarnessStageStatus("timed_out\n"));
  EXPECT_FALSE(ValidVideoHarnessStageStatus("done"));
  EXPECT_FALSE(VideoParentPhaseTransitionAllowed(" created", "input_governance"));
  EXPECT_FALSE(VideoParentPhaseTransitionAllowed("created", "input_governance "));
  EXPECT_EQ(VideoParentPhaseRank("canceled"), 120);
  EXPECT_EQ(VideoParentPhaseRank(" directing"), 0);
  // The working phase untrimmed in the plan counts as missing.
  EXPECT_FALSE(ValidVideoParentPhase("later"));
}

TEST(VideoParentStagePlan, FirstFailingRule) {
  using P = VideoProductionParentStagePlan;
  // One change to a valid plan and the code it must give; an empty code means the plan still
  // passes.
  struct Case {
    const char* name;
    std::function<void(P&)> mutate;
    std::string code;
  };
  // The search result is dereferenced directly, so the code asked for has to be in the plan.
  auto stage = [](P& p, std::string_view code) -> VideoParentStageDefinition& {
    return *std::ranges::find_if(*p.stages, [&](const auto& s) { return s.stage_code == code; });
  };
  // phase is captured by value because the returned function outlives this call.
  auto drop_phase = [](std::string phase) {
    return
        [phase](P& p) { std::erase_if(*p.stages, [&](const auto& s) { return s.parent_phase == phase; }); };
  };
  // Dropping repairing is accepted because it isn't among the phases that need a stage. A single
  // blank is no valid capability for the harness stage direct, and yet not empty for the
  // deterministic stage review, so the same text breaks a different rule in each.
  const std::vector<Case> cases = {
      {"valid", [](P&) {}, ""},
      {"no repairing stage", drop_phase("repairing"), ""},
      {"no delivery stage", drop_phase("delivery"), "video_parent_stage_plan_phase_missing:delivery"},
      {"first missing named",
       [&](P& p) {
         // reviewing is dropped first, but directing is the one named: the coverage loop follows
         // its own list, in which directing comes earlier.
         drop_phase("reviewing")(p);
         drop_phase("directing")(p);
       },
       "video_parent_stage_plan_phase_missing:directing"},
      {"padded phase passes the stage rule only",
       [&](P& p) { stage(p, "direct").parent_phase = "directing "; },
       "video_parent_stage_plan_phase_missing:directing"},
      {"unknown phase", [&](P& p) { stage(p, "direct").parent_phase = "thinking"; },
       "video_parent_stage_plan_stage_invalid:direct"},
      {"repeated code", [&](P& p) { stage(p, "deliver").stage_code = "review"; },
       "video_parent_stage_plan_stage_invalid:review"},
      {"harness without capability", [&](P& p) { stage(p, "direct").capability_code = " "; },
       "video_parent_stage_plan_capability_required:direct"},
      {"deterministic with blank capability", [&](P& p) { stage(p, "review").capability_code = " "; },
       "video_parent_stage_plan_deterministic_capability_forbidden:review"},
      {"no stages", [](P& p) { p.stages->clear(); }, "video_parent_stage_plan_invalid"},
      {"version 0", [](P& p) { p.version = 0; }, "video_parent_stage_plan_invalid"},
  };
  for (const auto& c : cases) {
    P p = testfix::Plan();
    c.mutate(p);
    // Sealing after the change keeps the hash right, so the code that comes back belongs to the
    // changed rule and not to a stale hash.
    p = testfix::SealPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoProductionParentStagePlan(p)), c.code) << c.name;
  }
  // Plans are never reordered: the same stages in another order are another plan.
  P reordered = testfix::Plan();
  // Not sealed again, unlike the cases above, so the structural rules pass and only the hash,
  // which depends on stage order, fails.
  std::ranges::reverse(*reordered.stages);
  EXPECT_EQ(CodeOf(ValidateVideoProductionParentStagePlan(reordered)),
            "video_parent_stage_plan_hash_mismatch");

  auto def = VideoParentStageDefinitionByCode(testfix::Plan(), " gen.a ");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->capability_code, "video.generate");
  EXPECT_EQ(ErrorOf(VideoParentStageDefinitionByCode(testfix::Plan(), "nope")), "video_parent_stage_unknown");
}

TEST(VideoParentStagePlan, CapabilityPins) {
  const auto plan = testfix::Plan();
  const auto pins = testfix::PlanPins();
  EXPECT_EQ(CodeOf(ValidateVideoGovernanceCapabilityPinsForPlan(plan, pins)), "");
  auto twice = pins;
  // The added pin names another binding but the same capability, and the capability alone decides
  // what counts as a duplicate.
  twice.push_back(testfix::CapabilityPin("video.generate", "binding:other"));
  EXPECT_EQ(CodeOf(ValidateVideoGovernanceCapabilityPinsForPlan(plan, twice)),
            "video_governance_capability_pin_duplicate:video.generate");
  auto extra = pins;
  extra.push_back(testfix::CapabilityPin("video.extra", "binding:extra"));
  EXPECT_EQ(CodeOf(ValidateVideoGovernanceCapabilityPinsForPlan(plan, extra)),
            "video_governance_capability_pin_not_in_plan:video.extra");
  auto missing = pins;
  missing.pop_back();
  // Only the start of the code is compared, so the test doesn't depend on which capability the
  // fixture's last pin names; rfind from position 0 can match only there.
  EXPECT_EQ(CodeOf(ValidateVideoGovernanceCapabilityPinsForPlan(plan, missing))
                .rfind("video_governance_capability_pin_missing:", 0),
            0u);
  auto invalid = pins;
  invalid[0].binding_version = 0;
  EXPECT_EQ(CodeOf(ValidateVideoGovernanceCapabilityPinsForPlan(plan, invalid)),
            "video_governance_capability_pin_invalid");
}

TEST(VideoParentState, CreationSealAndChecks) {
  const auto plan = testfix::Plan();
  const VideoProductionParentState s = testfix::NewState(plan);
  EXPECT_EQ(s.phase, "created");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.coordinator_epoch, 1);
  ASSERT_EQ(s.stages->size(), plan.stages->size());
  // Canonical order: phase rank, then code.
  std::vector<std::string> codes;
  for (const auto& st : *s.stages) {
    codes.push_back(st.stage_code);
    EXPECT_EQ(st.stage_revision, 1);
    EXPECT_EQ(st.status, "not_started");
  }
  // intake comes ahead of input.check although it sorts after it by name, because its phase has
  // the lower rank. gen.a and gen.b share a phase, so there the code decides.
  EXPECT_EQ(codes,
            (std::vector<std::string>{"intake", "input.check", "direct", "storyboard", "shots", "shot.plan",
                                      "gen.a", "gen.b", "review", "repair.plan", "deliver"}));

  // Reversing changes only the order. The validator finds a mismatch, while sealing sorts the
  // stages back first and arrives at the original hash.
  VideoProductionParentState reordered = s;
  std::ranges::reverse(*reordered.stages);
  EXPECT_EQ(CodeOf(ValidateVideoProductionParentState(reordered)), "video_parent_state_hash_mismatch");
  auto resealed = SealVideoProductionParentState(reordered);
  ASSERT_TRUE(resealed.has_value());
  EXPECT_EQ(resealed->content_hash, s.content_hash);

  using S = VideoProductionParentState;
  struct Case {
    const char* name;
    std::function<void(S&)> mutate;
    std::string code;
  };
  // Any status text and an empty stage list are accepted, whereas a plan needs at least one stage.
  // Index 0 is intake, 1 is input.check and 2 is direct, from the order checked above.
  const std::vector<Case> cases = {
      {"owner", [](S& x) { x.coordinator_owner = "cloud"; }, "video_parent_state_invalid"},
      {"epoch", [](S& x) { x.coordinator_epoch = 0; }, "video_parent_state_invalid"},
      {"phase", [](S& x) { x.phase = "later"; }, "video_parent_state_invalid"},
      {"status free", [](S& x) { x.status = "whatever"; }, ""},
      {"package", [](S& x) { x.governance_package.version = 0; }, "video_governance_package_pin_invalid"},
      {"stage revision", [](S& x) { (*x.stages)[2].stage_revision = 0; },
       "video_parent_state_stage_invalid:direct"},
      {"stage status", [](S& x) { (*x.stages)[0].status = "done"; },
       "video_parent_state_stage_invalid:intake"},
      {"repeated stage", [](S& x) { (*x.stages)[1].stage_code = "intake"; },
       "video_parent_state_stage_invalid:intake"},
      {"no stages", [](S& x) { x.stages->clear(); }, ""},
  };
  for (const auto& c : cases) {
    S x = s;
    c.mutate(x);
    // Hashed without the seal's validation, since sealing would refuse a broken state before the
    // check under test could run. With a matching hash, the rule that fails is the one the row
    // changed.
    auto st = ComputeContentHash(
        x, ContentHashRule<S>{.hash = [](S& v) -> std::string& { return v.content_hash; }});
    x.content_hash = *st;
    EXPECT_EQ(CodeOf(ValidateVideoProductionParentState(x)), c.code) << c.name;
  }

  // Creation examines its arguments only through the seal's validation.
  EXPECT_EQ(ErrorOf(NewVideoProductionParentState("run 1", "inst.1", "wf.video", 1, Hash('1'), Hash('2'),
                                                  {.package_id = "gov.video", .version = 3}, plan,
                                                  testfix::Time())),
            "video_parent_state_invalid");
  VideoProductionParentStagePlan bad_plan = plan;
  // The version is examined before the hash, so the plan needs no new seal to give this error.
  bad_plan.version = 0;
  EXPECT_EQ(ErrorOf(NewVideoProductionParentState("run.1", "inst.1", "wf.video", 1, Hash('1'), Hash('2'),
                                                  {.package_id = "gov.video", .version = 3}, bad_plan,
                                                  testfix::Time())),
            "video_parent_stage_plan_invalid");
}

TEST(VideoParentState, RepairLoopReopensTouchedStages) {
  const auto plan = testfix::Plan();
  const base::Timestamp t = testfix::Time();
  VideoProductionParentState s = InPhase(plan, "generating", false);
  // gen.a committed, gen.b left untouched.
  VideoProductionParentState touched = s;
  for (auto& st : *touched.stages) {
    // These traces of work give the later reset something to clear. gen.b stays uncommitted and
    // the step to reviewing still succeeds, so it isn't required for the exit.
    if (st.stage_code == "gen.a") {
      st.status = "committed";
      st.attempt = 1;
      st.coordination_id = "coord.1";
      st.committed_output = testfix::Output('a');
      st.execution_receipt_ref = "rcpt.1";
    }
  }
  touched = *SealVideoProductionParentState(touched);
  EXPECT_EQ(ErrorOf(AdvanceVideoProductionParentPhase(touched, plan, "repairing", t)),
            "video_parent_phase_transition_invalid:generating:repairing");
  auto reviewing = AdvanceVideoProductionParentPhase(touched, plan, "reviewing", t);
  ASSERT_TRUE(reviewing.has_value()) << reviewing.error().text();
  EXPECT_EQ(ErrorOf(AdvanceVideoProductionParentPhase(*reviewing, plan, "generating", t)),
            "video_parent_phase_transition_invalid:reviewing:generating");
  // review and repair.plan are committed on the way round the loop, because their phases can't be
  // left without them.
  auto with_review =
      ApplyDeterministicVideoParentStageResult(*reviewing, "review", testfix::Output('b'), testfix::Time());
  ASSERT_TRUE(with_review.has_value());
  auto repairing = AdvanceVideoProductionParentPhase(*with_review, plan, "repairing", t);
  ASSERT_TRUE(repairing.has_value()) << repairing.error().text();
  auto with_repair =
      ApplyDeterministicVideoParentStageResult(*repairing, "repair.plan", testfix::Output('c'), t);
  ASSERT_TRUE(with_repair.has_value());
  auto generating = AdvanceVideoProductionParentPhase(*with_repair, plan, "generating", t);
  ASSERT_TRUE(generating.has_value()) << generating.error().text();
  // Entering generating again starts a second round for gen.a, from revision 1 to 2. gen.b was
  // never touched, so it has nothing to reset and stays at 1.
  for (const auto& st : *generating->stages) {
    if (st.stage_code == "gen.a") {
      EXPECT_EQ(st.stage_revision, 2);
      EXPECT_EQ(st.status, "not_started");
      EXPECT_FALSE(st.committed_output.has_value());
      EXPECT_TRUE(st.coordination_id.empty());
      EXPECT_TRUE(st.execution_receipt_ref.empty());
      EXPECT_EQ(st.attempt, 0);
    } else if (st.stage_code == "gen.b") {
      EXPECT_EQ(st.stage_revision, 1);
    }
  }
  // Five changes, one revision each: into reviewing, commit review, into repairing, commit
  // repair.plan, into generating. Resetting gen.a raises its own revision, not the parent's.
  EXPECT_EQ(generating->revision, touched.revision + 5);
  // The reopened required stage blocks the way out again.
  EXPECT_EQ(ErrorOf(AdvanceVideoProductionParentPhase(*generating, plan, "reviewing", t)),
            "video_parent_phase_exit_not_satisfied:generating");
  // ... but not failing the run.
  auto failed = AdvanceVideoProductionParentPhase(*generating, plan, "failed", t);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, "failed");

  // Another plan's state is refused.
  VideoProductionParentStagePlan other = plan;
  other.plan_id = "plan.other";
  // Sealed so that the plan itself is valid and the refusal comes from the mismatch. s has nothing
  // committed, yet the exit rule isn't reported, as the plan is matched first.
  other = testfix::SealPlan(other);
  EXPECT_EQ(ErrorOf(AdvanceVideoProductionParentPhase(s, other, "reviewing", t)),
            "video_parent_state_plan_mismatch");
}

TEST(VideoParentState, DeterministicStageResult) {
  const auto plan = testfix::Plan();
  const VideoProductionParentState s = InPhase(plan, "input_governance", false);
  // 10:30 at -05:00 is 15:30 UTC.
  const base::Timestamp at = *base::ParseRFC3339("2026-08-01T10:30:00-05:00");
  auto done = ApplyDeterministicVideoParentStageResult(s, "input.check", testfix::Output('a'), at);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->revision, s.revision + 1);
  EXPECT_EQ(done->updated_at, at.UTC());
  const auto& stage =
      *std::ranges::find_if(*done->stages, [](const auto& x) { return x.stage_code == "input.check"; });
  EXPECT_EQ(stage.status, "committed");
  EXPECT_EQ(stage.committed_output->content_hash, Hash('a'));
  // A committed stage is committed again with the new output.
  auto again = ApplyDeterministicVideoParentStageResult(*done, "input.check", testfix::Output('b'), at);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, s.revision + 2);

  VideoHarnessArtifactPin upper = testfix::Output('a');
  // The length is right, as 63 plus 1 makes 64 digits; only the capital A makes the hash invalid.
  upper.content_hash = "sha256:" + std::string(63, 'a') + "A";
  EXPECT_EQ(ErrorOf(ApplyDeterministicVideoParentStageResult(s, "input.check", upper, at)),
            "video_parent_deterministic_stage_output_invalid");
  VideoHarnessArtifactPin no_ref = testfix::Output('a');
  no_ref.artifact_ref.clear();
  EXPECT_EQ(ErrorOf(ApplyDeterministicVideoParentStageResult(s, "input.check", no_ref, at)),
            "video_parent_deterministic_stage_output_invalid");
  EXPECT_EQ(ErrorOf(ApplyDeterministicVideoParentStageResult(s, "review", testfix::Output('a'), at)),
            "video_parent_deterministic_stage_phase_mismatch");
  // The stage lookup here is exact, so the leading blank makes the code unknown, whereas
  // VideoParentStageDefinitionByCode trims its argument.
  EXPECT_EQ(ErrorOf(ApplyDeterministicVideoParentStageResult(s, " input.check", testfix::Output('a'), at)),
            "video_parent_stage_unknown");
  VideoProductionParentState tampered = s;
  // 7 is within the allowed range for a revision, so only the hash can reveal the change. The
  // state is checked before the stage or its output is looked at.
  tampered.revision = 7;
  EXPECT_EQ(
      ErrorOf(ApplyDeterministicVideoParentStageResult(tampered, "input.check", testfix::Output('a'), at)),
      "video_parent_state_hash_mismatch");
}

}  // namespace
}  // namespace workflow
