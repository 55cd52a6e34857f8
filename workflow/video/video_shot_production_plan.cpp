/*
 * Checks a shot production plan against the context it was derived from, and computes the content
 * hashes of plans and their validation reports. Plan validation checks the context first, then
 * compares the plan's own fields, then walks manifests and storyboard shots side by side by index.
 * Every check returns at the first failure with a stable code, and per-shot codes end in the
 * shot's order. Each validator finishes by resealing its record and comparing hashes, so the hash
 * is taken only after nested validators have put lists in canonical order. Plan and context are
 * therefore taken by mutable reference in plan validation.
 */
#include "workflow/video/video_shot_production_plan.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace workflow {
namespace {

// The plan needs no sorting step of its own, since the order of its shots carries meaning and each
// manifest is sealed separately beforehand.
const ContentHashRule<VideoShotProductionPlan> kPlanHash{
    .hash = [](VideoShotProductionPlan& p) -> std::string& { return p.content_hash; }};

// Issues are sorted before hashing, so two reports that list the same issues in a different
// sequence get the same hash.
const ContentHashRule<VideoShotProductionValidationReport> kReportHash{
    .hash = [](VideoShotProductionValidationReport& r) -> std::string& { return r.content_hash; },
    .canonicalize =
        [](VideoShotProductionValidationReport& r) {
          SortVideoRecords(r.issues, [](const VideoShotProductionValidationIssue& i) -> const std::string& {
            return i.code;
          });
        }};

// Formats the suffix of per-shot error codes. Callers pass the storyboard's order value and not
// the loop index, so a failing shot with order 3 gives a code ending in ":3".
std::string Order(int64_t order) { return std::to_string(order); }

// Ties a manifest to the storyboard shot at the same position. The manifest id is not free text:
// it is recomputed from the production plan id and the shot order. The position is tested against
// the assembly's id list before indexing, and the id found there must name this same shot, so the
// assembly cannot reorder shots. Constraint lists are compared as sets because their order carries
// no meaning.
bool ShotBound(const VideoShotExecutionManifest& m, const VideoStoryboardShot& s,
               const VideoShotProductionPlan& plan, const VideoShotProductionContext& c, size_t position) {
  const VideoStoryboardPlan& sb = c.storyboard_plan;
  const auto& ids = Items(plan.assembly.shot_ids);
  return m.shot_manifest_id == VideoStoryboardShotID(c.production_plan_id, s.order) &&
         m.shot_id == s.shot_id && m.order == s.order && m.start_seconds == s.start_seconds &&
         position < ids.size() && ids[position] == s.shot_id &&
         m.storyboard_plan_content_hash == sb.content_hash &&
         m.director_decision_content_hash == sb.director_decision_content_hash &&
         EqualStringSets(m.preserve_constraints, s.preserve_constraints) &&
         EqualStringSets(m.forbidden_drift, s.forbidden_drift);
}

// Operation family and source mode come from the planning context, the aspect ratio from the whole
// storyboard, and the rest from the shot itself. The values are compared exactly, with no
// tolerance on duration, so a reworded action or a rounded length fails.
bool ControlsBound(const VideoShotGenerationControl& g, const VideoStoryboardShot& s,
                   const VideoShotProductionContext& c) {
  return g.operation_family == c.planning_context.operation_family &&
         g.source_mode_code == c.planning_context.source_mode_code &&
         g.duration_seconds == s.duration_seconds && g.aspect_ratio == c.storyboard_plan.aspect_ratio &&
         g.narrative_function == s.narrative_function && g.visual_intent == s.visual_intent &&
         g.subject_action == s.subject_action && g.scene_action == s.scene_action &&
         g.shot_scale == s.shot_scale && g.camera_angle == s.camera_angle &&
         g.camera_movement == s.camera_movement && g.transition_out == s.transition_out &&
         EqualStringSets(g.quality_intents, s.quality_intents);
}

// Shots form a chain in storyboard order. The first starts from source material and must name no
// predecessor; each later one must name the shot directly before it. At index 2, for example,
// previous_shot_id has to equal shots[1].shot_id, and naming shots[0] fails. The caller must pass
// an index within shots.
base::Status CheckRelay(const VideoShotRelayContract& r, const std::vector<VideoStoryboardShot>& shots,
                        size_t i) {
  if (i == 0) {
    if (r.input_anchor_mode != "source_material" || !r.previous_shot_id.empty())
      return base::Fail("video_shot_production_plan_first_relay_invalid");
    return base::Ok();
  }
  if (r.input_anchor_mode != "previous_shot_tail_with_source_lock" ||
      r.previous_shot_id != shots[i - 1].shot_id)
    return base::Fail("video_shot_production_plan_relay_invalid:" + Order(shots[i].order));
  return base::Ok();
}

// Confirms that the manifest refers to this choreography by id and hash, and that its embedded
// performance plan equals the choreography entry at the same index.
base::Status CheckPerformance(const VideoShotExecutionManifest& m,
                              const VideoPerformanceChoreographyPlan& choreo,
                              const VideoShotProductionContext& c, size_t i, int64_t order) {
  const VideoShotGenerationControl& g = m.generation_control;
  // The test for a missing performance plan belongs in this early return, because the plan is
  // dereferenced further down.
  if (m.creative_promise_set_content_hash != c.planning_context.creative_promise_set.content_hash ||
      g.performance_choreography_id != choreo.plan_id ||
      g.performance_choreography_content_hash != choreo.content_hash || !g.performance_plan)
    return base::Fail("video_shot_production_plan_performance_binding_invalid:" + Order(order));
  const auto& entries = Items(choreo.shots);
  // When the choreography has fewer entries than shots, an empty string stands in so that entries
  // is never indexed out of range; the later bounds test then reports a mismatch. Comparing
  // encoded JSON covers every encoded field without a field-by-field list here, and a value that
  // cannot be encoded also counts as a mismatch.
  auto expected =
      i < entries.size() ? base::json::Encode(entries[i]) : base::Result<std::string>(std::string());
  auto given = base::json::Encode(*g.performance_plan);
  if (!expected || !given || i >= entries.size() || *expected != *given)
    return base::Fail("video_shot_production_plan_performance_mismatch:" + Order(order));
  return base::Ok();
}

}  // namespace

base::Status ValidateVideoStoryboardValidationReport(const VideoStoryboardValidationReport& r,
                                                     const VideoStoryboardPlan& plan,
                                                     const VideoStoryboardPlanningContext& context) {
  // Only a passing report without issues is accepted, so a correctly sealed report of a failed
  // validation is still rejected here.
  if (r.schema != kVideoStoryboardValidationReportSchema || r.plan_id != plan.plan_id ||
      r.proposal_id != plan.proposal_id || r.planning_context_content_hash != context.content_hash ||
      !r.passed || !r.issues.empty() || r.created_at.IsZero() || !ValidSHA256Ref(r.content_hash))
    return base::Fail("video_storyboard_validation_report_invalid");
  VideoStoryboardValidationReport copy = r;
  auto sealed = SealVideoStoryboardValidationReport(copy);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != r.content_hash)
    return base::Fail("video_storyboard_validation_report_content_hash_mismatch");
  return base::Ok();
}

base::Status CheckVideoShotProductionContext(VideoShotProductionContext& c) {
  if (c.schema != kVideoShotProductionContextSchema || !ValidVideoProductionID(c.context_id) ||
      !ValidVideoProductionID(c.production_plan_id) || base::IsBlank(c.storyboard_workflow_instance_id) ||
      base::IsBlank(c.storyboard_input_signature) || c.created_at.IsZero() || !ValidSHA256Ref(c.content_hash))
    return base::Fail("video_shot_production_context_invalid");
  // This must run before the reseal below, because it sorts the storyboard's lists and the hash
  // has to cover the sorted form.
  if (auto st = ValidateVideoStoryboardPlan(c.storyboard_plan, c.planning_context); !st) return st;
  if (auto st = ValidateVideoStoryboardValidationReport(c.storyboard_validation, c.storyboard_plan,
                                                        c.planning_context);
      !st)
    return st;
  auto sealed = SealVideoShotProductionContext(c);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != c.content_hash)
    return base::Fail("video_shot_production_context_content_hash_mismatch");
  return base::Ok();
}

base::Result<VideoShotProductionPlan> SealVideoShotProductionPlan(const VideoShotProductionPlan& plan) {
  VideoShotProductionPlan copy = plan;
  // Manifests are sealed before the plan, since the plan's hash is computed over content that
  // includes them. All of this happens on the copy, and an absent list stays absent. One manifest
  // that fails to seal fails the whole plan.
  if (copy.shot_manifests) {
    for (VideoShotExecutionManifest& m : *copy.shot_manifests) {
      auto sealed = SealVideoShotExecutionManifest(m);
      if (!sealed) return std::unexpected(sealed.error());
      m = std::move(*sealed);
    }
  }
  return SealContentHash(std::move(copy), kPlanHash);
}

base::Status ValidateVideoShotProductionPlan(VideoShotProductionPlan& p, VideoShotProductionContext& c) {
  if (auto st = CheckVideoShotProductionContext(c); !st) return st;
  const VideoStoryboardPlan& sb = c.storyboard_plan;
  if (!InVocabularyTrimmed(p.schema, {kVideoShotProductionPlanSchemaV1, kVideoShotProductionPlanSchemaV2}) ||
      p.production_plan_id != c.production_plan_id || p.production_context_id != c.context_id ||
      p.production_context_content_hash != c.content_hash || p.storyboard_plan_id != sb.plan_id ||
      p.storyboard_plan_content_hash != sb.content_hash || p.status != "ready" || p.created_at.IsZero() ||
      !ValidSHA256Ref(p.content_hash))
    return base::Fail("video_shot_production_plan_invalid");
  // Both are references into the caller's records, so they see the in-place changes made during
  // validation.
  const auto& shots = Items(sb.shots);
  const auto& manifests = Items(p.shot_manifests);
  // The equal counts established here are what make shots[i] valid in the loop below: three
  // storyboard shots need exactly three manifests and three assembly ids.
  if (!p.created_at.SameInstant(c.created_at) || shots.size() != manifests.size() ||
      shots.size() != Items(p.assembly.shot_ids).size() ||
      p.assembly.total_duration_seconds != sb.target_duration_seconds ||
      p.assembly.aspect_ratio != sb.aspect_ratio ||
      p.assembly.continuity_strategy != sb.continuity_strategy ||
      p.assembly.audio_policy != "deferred_to_sound_design")
    return base::Fail("video_shot_production_plan_assembly_invalid");
  // Schema version and choreography must agree both ways: v1 must not carry one and v2 must.
  if (!p.performance_choreography) {
    if (p.schema != kVideoShotProductionPlanSchemaV1)
      return base::Fail("video_shot_production_plan_choreography_required");
  } else {
    if (p.schema != kVideoShotProductionPlanSchemaV2)
      return base::Fail("video_shot_production_plan_choreography_schema_invalid");
    if (auto st = ValidateVideoPerformanceChoreography(*p.performance_choreography, c); !st) return st;
  }
  // Collected once, so that each source binding of each shot can be looked up by its target
  // reference.
  std::set<std::string, std::less<>> targets;
  for (const VideoStoryboardTarget& t : Items(c.planning_context.targets)) targets.insert(t.target_ref);
  for (size_t i = 0; i < manifests.size(); ++i) {
    VideoShotExecutionManifest& m = (*p.shot_manifests)[i];
    const VideoStoryboardShot& s = shots[i];
    // Runs before the binding checks because it may reorder the manifest's lists in place, which
    // the final reseal relies on.
    if (auto st = ValidateVideoShotExecutionManifest(m); !st) return st;
    if (!ShotBound(m, s, p, c, i))
      return base::Fail("video_shot_production_plan_shot_binding_invalid:" + Order(s.order));
    if (!ControlsBound(m.generation_control, s, c))
      return base::Fail("video_shot_production_plan_control_binding_invalid:" + Order(s.order));
    for (const VideoShotSourceBinding& b : Items(m.source_bindings)) {
      if (!targets.contains(b.target_ref))
        return base::Fail("video_shot_production_plan_target_unbound:" + Order(s.order) + ":" + b.target_ref);
    }
    if (auto st = CheckRelay(m.relay, shots, i); !st) return st;
    if (p.performance_choreography) {
      if (auto st = CheckPerformance(m, *p.performance_choreography, c, i, s.order); !st) return st;
    }
  }
  // Sealing works on a copy, so p keeps its stored hash for the comparison. Any change to a hashed
  // field after sealing shows up here, even one that no earlier check covers.
  auto sealed = SealVideoShotProductionPlan(p);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != p.content_hash)
    return base::Fail("video_shot_production_plan_content_hash_mismatch");
  return base::Ok();
}

base::Result<VideoShotProductionValidationReport> SealVideoShotProductionValidationReport(
    const VideoShotProductionValidationReport& report) {
  return SealContentHash(report, kReportHash);
}

// Reads just the plan's id and the context's hash, and validates neither record itself.
base::Status ValidateVideoShotProductionValidationReport(const VideoShotProductionValidationReport& r,
                                                         const VideoShotProductionPlan& plan,
                                                         const VideoShotProductionContext& context) {
  if (r.schema != kVideoShotProductionValidationReportSchema ||
      r.production_plan_id != plan.production_plan_id ||
      r.production_context_content_hash != context.content_hash || !r.passed || !r.issues.empty() ||
      r.created_at.IsZero() || !ValidSHA256Ref(r.content_hash))
    return base::Fail("video_shot_production_validation_report_invalid");
  auto sealed = SealVideoShotProductionValidationReport(r);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != r.content_hash)
    return base::Fail("video_shot_production_validation_report_content_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
