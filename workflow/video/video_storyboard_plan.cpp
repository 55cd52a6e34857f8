/*
 * Checks a storyboard plan against its planning context, and seals plans and validation reports
 * with a content hash. Validation runs the context check, then header, shots, transitions, total
 * length and hash, and returns the code of the first failure. The shot loop keeps a running total
 * that gives the start of the next shot and, at the end, the length to compare with the target.
 * Sealing first sorts the set-like lists in the caller's own record, so the order of their entries
 * does not reach the hash.
 */
#include "workflow/video/video_storyboard_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

// An unset list stays unset. Duplicates and padded entries are kept, since only the order changes.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Shots and transitions themselves are not sorted, because their places are the timeline:
// ShotValid and TransitionValid test order against the place in the list.
void CanonicalizePlan(VideoStoryboardPlan& p) {
  if (p.shots) {
    for (VideoStoryboardShot& s : *p.shots) {
      SortStrings(s.primary_target_refs);
      std::ranges::sort(s.supporting_target_refs);
      std::ranges::sort(s.context_target_refs);
      SortStrings(s.evidence_refs);
      SortStrings(s.quality_intents);
      SortStrings(s.preserve_constraints);
      SortStrings(s.forbidden_drift);
    }
  }
  for (VideoStoryboardTransition& t : p.transitions) SortStrings(t.required_quality_gates);
}

void CanonicalizeReport(VideoStoryboardValidationReport& r) {
  SortVideoRecords(r.issues,
                   [](const VideoStoryboardValidationIssue& i) -> const std::string& { return i.code; });
}

// The plan and the report are put in order by their sealers (in place), so the rules
// themselves reorder nothing.
const ContentHashRule<VideoStoryboardPlan> kPlanHash{
    .hash = [](VideoStoryboardPlan& p) -> std::string& { return p.content_hash; }};
const ContentHashRule<VideoStoryboardValidationReport> kReportHash{
    .hash = [](VideoStoryboardValidationReport& r) -> std::string& { return r.content_hash; }};

// %02lld sets a least width, not a limit: order 3 gives 03 and order 100 gives 100. 32 bytes hold
// any int64_t with its sign.
std::string FormID(std::string_view plan_id, std::string_view kind, int64_t order) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%02lld", static_cast<long long>(order));
  std::string out(plan_id);
  out += kind;
  out += digits;
  return out;
}

// Rounding after each addition keeps binary error out of the exact comparisons: 0.1 + 0.2 gives
// 0.30000000000000004, which comes back as 0.3.
double Tenths(double seconds) { return std::round(10 * seconds) / 10; }

// Texts and target length must equal the context's exactly. content_hash is tested for form only;
// its value is compared at the end of validation.
bool Header(const VideoStoryboardPlan& p, const VideoStoryboardPlanningContext& c) {
  const int64_t shots = static_cast<int64_t>(Items(p.shots).size());
  return (p.schema == kVideoStoryboardPlanSchemaV1 || p.schema == kVideoStoryboardPlanSchemaV2) &&
         ValidVideoProductionID(p.plan_id) && p.proposal_id == c.proposal_id &&
         p.planning_context_id == c.context_id && p.planning_context_content_hash == c.content_hash &&
         p.request_id == c.request_id && p.request_content_hash == c.request_content_hash &&
         p.baseline_content_hash == c.baseline_content_hash &&
         p.production_focus_content_hash == c.production_focus_content_hash &&
         p.director_decision_content_hash == c.director_decision_content_hash &&
         p.critic_review_content_hash == c.critic_review_content_hash &&
         p.target_duration_seconds == c.target_duration_seconds && p.aspect_ratio == c.aspect_ratio &&
         std::ranges::find(VideoStoryboardContinuityStrategies(), p.continuity_strategy) !=
             VideoStoryboardContinuityStrategies().end() &&
         shots >= c.min_shot_count && shots <= c.max_shot_count && p.status == "ready" &&
         !p.created_at.IsZero() && ValidSHA256Ref(p.content_hash);
}

bool ShotValid(const VideoStoryboardShot& s, int64_t k, double total, const VideoStoryboardPlan& p,
               const VideoStoryboardPlanningContext& c) {
  if (s.order != k || s.shot_id != VideoStoryboardShotID(p.plan_id, k)) return false;
  if (s.start_seconds != Tenths(total)) return false;
  // Written as a negated range so that a NaN length, for which both comparisons are false, is
  // refused before it reaches the running total.
  if (!(s.duration_seconds >= c.min_shot_duration_seconds &&
        s.duration_seconds <= c.max_shot_duration_seconds))
    return false;
  // The shot may have more intents than the required ones, while the two constraint lists below
  // must match the context's as sets.
  const VideoStringSet intents = StringSliceSet(s.quality_intents);
  for (const std::string& q : Items(c.required_quality_intents))
    if (!intents.contains(q)) return false;
  return EqualStringSets(s.preserve_constraints, c.preserve_constraints) &&
         EqualStringSets(s.forbidden_drift, c.forbidden_drift);
}

bool TransitionValid(const VideoStoryboardTransition& t, int64_t k, const VideoStoryboardPlan& p) {
  const auto& shots = Items(p.shots);
  // Transition k joins shots k and k + 1; both must exist before either is read.
  if (k < 1 || static_cast<size_t>(k) >= shots.size()) return false;
  const VideoStoryboardShot& before = shots[static_cast<size_t>(k - 1)];
  const VideoStoryboardShot& after = shots[static_cast<size_t>(k)];
  if (t.transition_id != VideoStoryboardTransitionID(p.plan_id, k) || t.order != k) return false;
  if (t.from_shot_id != before.shot_id || t.to_shot_id != after.shot_id) return false;
  // A generated bridge needs none on the shot before it; other methods must be named there. The
  // conditional yields a string by value, which the const reference keeps alive.
  const std::string& expected_out = t.method == "generated_flf_bridge" ? std::string("none") : t.method;
  if (before.transition_out != expected_out) return false;
  if (!ValidVideoStoryboardTransitionDuration(t.method, t.duration_seconds)) return false;
  const bool timed = t.duration_seconds > 0;
  if (t.timeline_budget_mode != (timed ? "replace_adjacent_handles" : "none")) return false;
  // Half of the transition counts against each neighbour: a 0.48 s dissolve takes 0.24 s, so a 0.7
  // s shot keeps 0.46 s and fails.
  if (timed && (before.duration_seconds - t.duration_seconds / 2 < 0.5 ||
                after.duration_seconds - t.duration_seconds / 2 < 0.5))
    return false;
  const VideoStringSet gates = StringSliceSet(t.required_quality_gates);
  for (std::string_view g :
       {"scene_continuity", "lighting_coherence", "color_coherence", "motion_continuity"})
    if (!gates.contains(g)) return false;
  return t.candidate_count == 1 && !t.selection_required && !base::IsBlank(t.rationale);
}

}  // namespace

std::string VideoStoryboardShotID(std::string_view plan_id, int64_t order) {
  return FormID(plan_id, ".shot.", order);
}
std::string VideoStoryboardTransitionID(std::string_view plan_id, int64_t order) {
  return FormID(plan_id, ".transition.", order);
}

bool ValidVideoStoryboardTransitionDuration(std::string_view method, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return false;
  if (method == "cut" || method == "match_cut" || method == "none") return seconds == 0;
  if (method == "dissolve" || method == "fade_out" || method == "whip_pan") {
    // 0.12 * 1000 need not be exactly 120, so the nearest whole millisecond is taken before the
    // grid test. 500 is not a multiple of 40, which makes 480 ms the longest length that passes.
    const double ms = seconds * 1000;
    const double m = std::round(ms);
    return std::fabs(ms - m) < 1e-6 && m >= 80 && m <= 500 && std::fmod(m, 40) == 0;
  }
  if (method == "generated_flf_bridge")
    return seconds == std::floor(seconds) && seconds >= 4 && seconds <= 15;
  return false;
}

base::Result<VideoStoryboardPlan> SealVideoStoryboardPlan(VideoStoryboardPlan& plan) {
  CanonicalizePlan(plan);
  return SealContentHash(plan, kPlanHash);
}

base::Status ValidateVideoStoryboardPlan(VideoStoryboardPlan& plan, const VideoStoryboardPlanningContext& c) {
  if (auto st = ValidateVideoStoryboardPlanningContext(c); !st) return st;
  if (!Header(plan, c)) return base::Fail("video_storyboard_plan_context_invalid");
  double total = 0;
  int64_t k = 0;
  for (const VideoStoryboardShot& s : Items(plan.shots)) {
    ++k;
    // total still holds the sum of the earlier shots here, so it is updated after the check; shot
    // 1 must start at 0.
    if (!ShotValid(s, k, total, plan, c)) return base::Fail("video_storyboard_plan_shot_invalid");
    total = Tenths(total + s.duration_seconds);
  }
  const size_t shots = Items(plan.shots).size();
  if (plan.schema == kVideoStoryboardPlanSchemaV2) {
    if (shots == 0 || plan.transitions.size() != shots - 1)
      return base::Fail("video_storyboard_plan_transition_count_invalid");
  } else if (!plan.transitions.empty()) {
    return base::Fail("video_storyboard_plan_v1_transition_extension_forbidden");
  }
  k = 0;
  for (const VideoStoryboardTransition& t : plan.transitions) {
    if (!TransitionValid(t, ++k, plan)) return base::Fail("video_storyboard_plan_transition_invalid");
  }
  if (total != Tenths(c.target_duration_seconds))
    return base::Fail("video_storyboard_plan_duration_mismatch");
  // Failures above return before this call and leave the lists in their given order. The new hash
  // goes into the returned copy, so plan.content_hash is still the received value in the
  // comparison.
  auto sealed = SealVideoStoryboardPlan(plan);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != plan.content_hash)
    return base::Fail("video_storyboard_plan_content_hash_mismatch");
  return base::Ok();
}

base::Result<VideoStoryboardValidationReport> SealVideoStoryboardValidationReport(
    VideoStoryboardValidationReport& report) {
  CanonicalizeReport(report);
  return SealContentHash(report, kReportHash);
}

}  // namespace workflow
