// The fixed-rule compiler from a storyboard planning context to its creative promise set:
// every value is copied from the context, chosen by a rule, or fixed text.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "workflow/video/video_creative_promise.h"
#include "workflow/video/video_director_performance_minimum.h"

namespace workflow {
namespace {

using Strings = std::vector<std::string>;
using States = std::vector<VideoCreativePromiseState>;

// A copied list: an empty source is an absent list.
VideoStrings Copy(const Strings& values) {
  // Keeps "nothing given" in a single form, so a promise does not carry an absent list in one case
  // and an empty list in another for the same input.
  if (values.empty()) return std::nullopt;
  return values;
}
// Goes through Items, so an absent list and a present but empty one both come out as absent.
VideoStrings Copy(const VideoStrings& values) { return Copy(Items(values)); }

// Positional initialization: the arguments must follow the member order state_code, value_code,
// description. Without a third argument the description stays empty.
VideoCreativePromiseState State(std::string code, std::string value, std::string description = {}) {
  return {std::move(code), std::move(value), std::move(description)};
}

VideoCreativePromiseObservable Observable(const std::string& promise_id, const std::string& suffix,
                                          std::string target_ref, std::string expectation, std::string metric,
                                          std::string threshold, std::string capability,
                                          std::string evidence_class) {
  // The suffix is used twice, as the tail of the id and as the observable class. For promise
  // "ctx7.promises.camera" and suffix "camera_motion_continuity" the id is
  // "ctx7.promises.camera.observable.camera_motion_continuity". Two observables of one promise
  // need different suffixes.
  return {promise_id + ".observable." + suffix,
          suffix,
          std::move(target_ref),
          std::move(expectation),
          std::move(metric),
          std::move(threshold),
          std::move(capability),
          std::move(evidence_class)};
}

VideoCreativePromiseRealizationRequirement Realization(const std::string& promise_id,
                                                       const std::string& capability, std::string control,
                                                       std::string assurance, std::string policy = {}) {
  // Works on a copy, because the capability code itself must keep its dots. The dots become
  // underscores so the capability forms one segment of the dotted id: "video.storyboard.plan"
  // gives "ctx7.promises.intent.realization.video_storyboard_plan".
  std::string suffix = capability;
  std::ranges::replace(suffix, '.', '_');
  return {promise_id + ".realization." + suffix, capability, std::move(control), std::move(assurance),
          std::move(policy)};
}

// Unlike OperationStates there is no fallback state: absent or empty goals give an empty vector,
// and the intent promise then has no target states.
States SemanticGoalStates(const std::optional<std::map<std::string, std::string>>& goals) {
  States out;
  if (goals)
    for (const auto& [key, text] : *goals) out.push_back(State("semantic_goal." + key, "required", text));
  return out;
}

std::string Join(const VideoStrings& atoms) {
  std::string out;
  for (const std::string& a : Items(atoms)) {
    // Tests the text built so far, not the position, so atoms "slow" and "warm" give "slow, warm"
    // and a leading empty atom adds no separator.
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// Walks the map in ascending key order. With prefix "scene", key "rain" and operation "intensify"
// the state is "scene.rain" with value "intensify" and the joined atoms as description. The prefix
// lets scene and look derive separate states from the same map.
States OperationStates(const std::string& prefix, const VideoDirectorOperations& operations) {
  States out;
  if (operations)
    for (const auto& [key, op] : *operations)
      out.push_back(State(prefix + "." + key, op.operation, Join(op.intent_atoms)));
  // No operation means that the source should stay as it is, so the promise says "preserve"
  // explicitly instead of having no target state.
  if (out.empty()) out.push_back(State(prefix, "preserve"));
  return out;
}

// Makes one state per target, in context order. The target_ref is part of the state code, which
// keeps targets that share a role apart.
States TargetRoleStates(const VideoStoryboardPlanningContext& c) {
  States out;
  for (const VideoStoryboardTarget& t : Items(c.targets))
    out.push_back(State("target_role." + t.target_ref, t.narrative_role, t.label));
  return out;
}

// The default for each promise; one word per member, in declaration order. Performance and Camera
// overwrite it as a whole where a change is promised.
const VideoCreativePromiseChangeQuality kNotApplicable{"not_applicable", "not_applicable", "not_applicable",
                                                       "not_applicable", "not_applicable", "not_applicable"};

// These three texts recur in many promises and are held once so that they stay identical. They are
// string_views, hence the explicit std::string conversions where they are passed on.
constexpr std::string_view kCandidateCompare = "candidate.compare_then_accept.v1";
constexpr std::string_view kSoftReject = "soft_semantic_with_reject";
constexpr std::string_view kHardGate = "single_candidate_hard_gate.v1";

// Facts gathered once per compilation and shared by the promise builders. It holds the context by
// reference, so it must not outlive the compiler's argument.
struct Working {
  const VideoStoryboardPlanningContext& c;
  // Lists of target refs in context order. A target can be in several of them: a primary person is
  // in targets, persons, primaries and identity. The compiler guarantees that targets, primaries
  // and identity are non-empty before the builders run; persons, products and scenes may be empty.
  Strings targets, persons, products, scenes, primaries, identity;
  // authorized_change is empty when there is no authorized change, and VideoToVideoPerformance
  // branches on exactly that.
  std::string generation, authorized_change;
};

// Fills the part that all promises share. It must run before the domain-specific code, since that
// code overwrites members set here and derives observable and requirement ids from promise_id.
// Observables, capabilities, realizations and verifications are left for Capabilities to fill.
VideoCreativePromise Base(const Working& w, const std::string& short_name, std::string domain,
                          std::string intent, const Strings& targets, bool critical) {
  VideoCreativePromise p;
  // Repeats the form of promise_set_id, context_id + ".promises", plus a short name that has to be
  // unique within the set.
  p.promise_id = w.c.context_id + ".promises." + short_name;
  p.domain = std::move(domain);
  p.intent = std::move(intent);
  p.target_refs = Copy(targets);
  p.authority_refs = Copy(w.c.allowed_evidence_refs);
  // The explicit States type makes this a list with one element; Strings plays the same part in
  // the lists below.
  p.initial_state = States{State("source_state", "source_observed")};
  p.target_state = States{State("delivery_state", "promise_fulfilled")};
  // Designated initializers have to follow the declaration order of the struct. sync_refs is not
  // named and so stays empty.
  p.timeline = {.start_seconds = 0, .end_seconds = w.c.target_duration_seconds, .rhythm = "continuous"};
  p.performance_or_change_quality = kNotApplicable;
  p.spatial_relation = Strings{"source_relations_respected"};
  p.visual_or_audio_treatment = Strings{"director_treatment_applied"};
  p.continuity = Strings{"cross_shot_state_continuity"};
  p.preserve = Copy(w.c.preserve_constraints);
  p.forbidden = Copy(w.c.forbidden_drift);
  p.tolerance_profile_ref = "threshold.video.creative_promise.experimental.v1";
  p.importance = critical ? "critical" : "high";
  return p;
}

// Returns a reference, so the empty case needs a string that outlives the call, hence the static.
// Both callers pass promises with a non-empty list: identity falls back to the primaries and scene
// to all targets.
const std::string& FirstTarget(const VideoCreativePromise& p) {
  static const std::string kNone;
  return Items(p.target_refs).empty() ? kNone : Items(p.target_refs).front();
}

// Table rows: observables, required capabilities, realizations, verifications.
void Capabilities(VideoCreativePromise& p, std::vector<VideoCreativePromiseObservable> observables,
                  Strings required, std::vector<VideoCreativePromiseRealizationRequirement> realizations,
                  Strings verification) {
  // Assigns all four lists, replacing whatever was there, so one call has to carry the complete
  // row for a promise.
  p.observable_assertions = std::move(observables);
  p.required_capabilities = std::move(required);
  p.realization_requirements = std::move(realizations);
  p.verification_requirements = std::move(verification);
}

// Handles the case where the source already has a performance. Without an authorized change the
// promise is to keep it; with one, the promise covers that change while the source timeline is
// still preserved through the generation capability.
void VideoToVideoPerformance(VideoCreativePromise& p, const std::string& generation,
                             const std::string& change, const std::string& primary) {
  p.initial_state = States{State("source_performance", "source_observed")};
  const std::string& id = p.promise_id;
  // Replaces the general "create visible changes" intent given by Promises, which would contradict
  // a preserved source. The qualities stay "not_applicable", since no change is promised.
  if (change.empty()) {
    p.intent = "Preserve source performance and state when no explicit change capability is authorized.";
    p.target_state = States{State("source_performance", "preserved")};
    Capabilities(p,
                 {Observable(id, "source_performance_continuity", primary, "within_tolerance",
                             "motion.source_performance_continuity", "threshold.visual.experimental.v1",
                             "video.quality.motion.analyze", "perceptual_feature")},
                 {generation},
                 {Realization(id, generation, "source_timeline_preservation", std::string(kSoftReject),
                              std::string(kCandidateCompare))},
                 {"video.quality.motion.analyze"});
    return;
  }
  // The capability code is written into the intent text as well as into the state description, so
  // the promise names the change it is limited to.
  p.intent = "Create only the visible target-state change authorized by " + change + ".";
  p.target_state = States{State("authorized_change", "visible_state_change", change)};
  p.performance_or_change_quality = {"moderate",        "natural",       "light_controlled",
                                     "targeted_change", "target_region", "controlled"};
  // Two capabilities are required here. The generation capability is a soft requirement compared
  // across candidates, whereas the change is "hard_conditioned" with a single-candidate gate. The
  // change is never one of the four generation capabilities, so the two entries name different
  // capabilities.
  Capabilities(
      p,
      {Observable(id, "authorized_state_change", primary, "visible_change", "visual.authorized_state_change",
                  "threshold.visual.experimental.v1", "video.quality.visual.analyze", "perceptual_feature")},
      {generation, change},
      {Realization(id, generation, "source_timeline_preservation", std::string(kSoftReject),
                   std::string(kCandidateCompare)),
       Realization(id, change, "authorized_targeted_change", "hard_conditioned", std::string(kHardGate))},
      {"video.quality.visual.analyze"});
}

void Performance(VideoCreativePromise& p, const Working& w) {
  // front() needs a non-empty list; CompileVideoCreativePromiseSet returns an error before this
  // point when no target is primary. With several primaries, the first in context order is the one
  // measured.
  const std::string& primary = w.primaries.front();
  if (w.c.operation_family == "video_to_video") {
    VideoToVideoPerformance(p, w.generation, w.authorized_change, primary);
    return;
  }
  // The amplitude promised below depends on the source mode and comes from this shared minimum,
  // not from the creative direction.
  const VideoDirectorPerformanceMinimum minimum =
      CompileVideoDirectorPerformanceMinimum(w.c.source_mode_code);
  p.initial_state = States{State("subject_performance", "source_pose")};
  p.target_state = States{State("subject_performance", "visible_state_change")};
  p.performance_or_change_quality = {minimum.minimum_intensity, "natural",    "light_controlled",
                                     "directional_change",      "near_reach", "bound_to_free"};
  // Starts from a copy because the context is const, then adds one more prohibition, so the list
  // is present even when the context forbids nothing. The video-to-video path returned earlier and
  // keeps the list set by Base.
  Strings forbidden = Items(w.c.forbidden_drift);
  forbidden.push_back("non_target_control_channel_as_complete_performance");
  p.forbidden = std::move(forbidden);
  const std::string& id = p.promise_id;
  // Both capabilities, motion and performance, are required and controlled alike. Verification
  // names the motion analysis too, although the single observable uses the performance analysis.
  Capabilities(p,
               {Observable(id, "primary_subject_state_change", primary, "visible_change",
                           "motion.subject_state_change", "threshold.performance.visible.experimental.v1",
                           "video.quality.performance_change.analyze", "perceptual_feature")},
               {"video.subject.motion.generate", "video.subject.performance.generate"},
               {Realization(id, "video.subject.motion.generate", "time_bounded_performance_control",
                            std::string(kSoftReject), std::string(kCandidateCompare)),
                Realization(id, "video.subject.performance.generate", "time_bounded_performance_control",
                            std::string(kSoftReject), std::string(kCandidateCompare))},
               {"video.quality.performance_change.analyze", "video.quality.motion.analyze"});
}

// The operation decides between two kinds of realization. "orbit_left" needs 3D generation, is
// "hard_conditioned" and passes a hard gate; an operation outside the list below is composed in 2D
// as an "exact" pixel transform with a simple accept policy.
void Camera(VideoCreativePromise& p, const Working& w) {
  const VideoDirectorOperation& camera = w.c.creative_direction.camera;
  p.target_state = States{State("camera_operation", camera.operation)};
  p.performance_or_change_quality = {camera.intensity, "slow", "sustained", "advancing", "direct", "bound"};
  // Unlisted operations, including an empty one, fall through to 2D. A new movement that needs
  // scene geometry has to be added here to get the 3D capability.
  const bool three_d = InVocabulary(camera.operation,
                                    {"crane_up", "crane_down", "orbit_left", "orbit_right", "lateral_drift"});
  const std::string capability =
      three_d ? "video.camera.motion.generate_3d" : "video.camera.motion.compose_2d";
  const std::string& id = p.promise_id;
  Capabilities(p,
               {Observable(id, "camera_motion_continuity", w.primaries.front(), "within_tolerance",
                           "motion.camera_continuity", "threshold.visual.experimental.v1",
                           "video.quality.motion.analyze", "perceptual_feature")},
               {capability},
               {three_d ? Realization(id, capability, "camera_geometry_control", "hard_conditioned",
                                      std::string(kHardGate))
                        : Realization(id, capability, "camera_pixel_transform", "exact",
                                      "single_candidate_accept.v1")},
               {"video.quality.motion.analyze"});
}

std::string DurationState(double seconds) {
  char buf[64];
  // Fixed at three decimals so that equal durations give equal text: 12.5 becomes
  // "12.500_seconds". Differences below half a millisecond can vanish here; the unrounded value
  // remains in target_duration_seconds and in the timeline.
  std::snprintf(buf, sizeof buf, "%.3f_seconds", seconds);
  return buf;
}

// Builds the eleven promises in a fixed order, one block each. A block takes the shared defaults
// through add, sets its own target state and then fills its capabilities; performance and camera
// leave the last two steps to their own functions.
std::vector<VideoCreativePromise> Promises(const Working& w) {
  const VideoStoryboardPlanningContext& c = w.c;
  const std::string& primary = w.primaries.front();
  const VideoStoryboardCreativeDirection& d = c.creative_direction;
  std::vector<VideoCreativePromise> out;
  // The returned reference points into out, and the next add may reallocate the vector and
  // invalidate it. The separate block around each promise ends the reference's scope before that
  // happens.
  auto add = [&](const std::string& name, std::string domain, std::string intent, const Strings& targets,
                 bool critical) -> VideoCreativePromise& {
    out.push_back(Base(w, name, std::move(domain), std::move(intent), targets, critical));
    return out.back();
  };
  const std::string semantic = "video.quality.semantic.review";
  const std::string motion = "video.quality.motion.analyze";
  const std::string probe = "video.quality.media.probe";

  {
    // The intent is the creative thesis itself, not fixed text, so an empty thesis gives an empty
    // intent.
    auto& p = add("intent", "intent_narrative", d.creative_thesis, w.primaries, false);
    p.target_state = SemanticGoalStates(d.semantic_goals);
    Capabilities(
        p,
        {Observable(p.promise_id, "storyboard_intent_alignment", primary, "semantic_alignment",
                    "semantic.intent_alignment", "threshold.semantic.intent.experimental.v1", semantic,
                    "controlled_semantic")},
        {"video.storyboard.plan"},
        {Realization(p.promise_id, "video.storyboard.plan", "structured_plan", "governed_reasoning")},
        {semantic});
  }
  {
    // Covers all targets, not just the primary ones. Its check is exact and deterministic, and no
    // candidate policy is named, since tracing refs does not involve choosing between candidates.
    auto& p = add("evidence", "source_evidence_authority",
                  "Use only sealed source observations and declared authority.", w.targets, true);
    p.target_state = States{State("evidence_scope", "sealed_refs_only")};
    Capabilities(p,
                 {Observable(p.promise_id, "source_evidence_traceability", primary, "all_refs_resolved",
                             "contract.authority_ref_coverage", "threshold.contract.exact.v1",
                             "video.quality.contract.trace", "deterministic")},
                 {"video.source.evidence.consume"},
                 {Realization(p.promise_id, "video.source.evidence.consume", "evidence_binding", "exact")},
                 {"video.quality.contract.trace"});
  }
  {
    // Refers to all targets so that secondary roles are recorded as states too, while the
    // observable measures just the first primary.
    auto& p = add("focus", "subject_product_relationship",
                  "Keep the production focus and narrative roles selected by the user.", w.targets, false);
    p.target_state = TargetRoleStates(c);
    Capabilities(p,
                 {Observable(p.promise_id, "primary_target_saliency", primary, "primary_remains_primary",
                             "semantic.subject_saliency", "threshold.subject.saliency.experimental.v1",
                             semantic, "controlled_semantic")},
                 {"video.subject.focus.preserve"},
                 {Realization(p.promise_id, "video.subject.focus.preserve", "conditioning_and_review",
                              std::string(kSoftReject), std::string(kCandidateCompare))},
                 {semantic});
  }
  {
    // Uses the identity list: persons first, then products and brands. For that reason the
    // observable takes the promise's own first target, which need not be the primary one. A
    // secondary person is measured ahead of a primary product.
    auto& p =
        add("identity", "identity_appearance_brand",
            "Preserve identity, core appearance, material and protected brand facts.", w.identity, true);
    p.target_state =
        States{State("identity", "strict_preserve"), State("core_appearance", "strict_preserve")};
    Capabilities(p,
                 {Observable(p.promise_id, "identity_similarity", FirstTarget(p), "within_tolerance",
                             "feature.identity_similarity", "threshold.identity.experimental.v1",
                             "video.quality.identity.compare", "perceptual_feature")},
                 {"video.subject.identity.preserve"},
                 {Realization(p.promise_id, "video.subject.identity.preserve", "source_condition_and_reject",
                              std::string(kSoftReject), std::string(kCandidateCompare))},
                 {"video.quality.identity.compare"});
  }
  {
    auto& p =
        add("timeline", "timeline_editing",
            "Deliver the exact requested duration as independently reviewable shots.", w.primaries, false);
    p.target_state = States{State("duration", DurationState(c.target_duration_seconds)),
                            State("segment_duration", "two_to_five_seconds")};
    // The generation capability depends on the operation family, so a text-to-video context
    // requires "video.text_to_video.generate" here and again in the physics promise.
    Capabilities(p,
                 {Observable(p.promise_id, "media_duration_exact", primary, "within_tolerance",
                             "media.duration", "threshold.delivery.social.v1", probe, "deterministic")},
                 {w.generation}, {Realization(p.promise_id, w.generation, "segment_generation", "exact")},
                 {probe});
  }
  {
    // The intent given here holds for the families that generate a performance; for
    // "video_to_video" the call below replaces it.
    auto& p = add("performance", "performance_state_change",
                  "Create the visible target-state changes promised for the selected subject and control "
                  "channels.",
                  w.primaries, true);
    Performance(p, w);
  }
  {
    auto& p = add("camera", "space_composition_camera",
                  "Use motivated camera movement without replacing required subject performance.", w.targets,
                  false);
    Camera(p, w);
  }
  {
    // Without a scene target the promise applies to all targets, so its target list is not left
    // empty. The observable follows the same choice by using FirstTarget and not the primary.
    auto& p = add("scene", "scene_environment_weather",
                  "Animate the existing environment while preserving its world and avoiding invented modern "
                  "objects.",
                  w.scenes.empty() ? w.targets : w.scenes, false);
    p.target_state = OperationStates("scene", d.scene);
    Capabilities(p,
                 {Observable(p.promise_id, "scene_feature_continuity", FirstTarget(p), "within_tolerance",
                             "feature.scene_continuity", "threshold.dinov2_reference.experimental.v1",
                             "video.quality.dinov2_reference.compare", "perceptual_feature")},
                 {"video.scene.reconstruct"},
                 {Realization(p.promise_id, "video.scene.reconstruct", "source_conditioned_scene_generation",
                              std::string(kSoftReject), std::string(kCandidateCompare))},
                 {"video.quality.dinov2_reference.compare"});
  }
  {
    auto& p = add("look", "lighting_color_style",
                  "Apply the approved lighting, color and style treatment without exposure breathing or "
                  "texture boil.",
                  w.targets, false);
    // Reads the scene operations a second time under the prefix "look"; the operation "intensify"
    // for key "rain" therefore appears as "scene.rain" and as "look.rain".
    p.target_state = OperationStates("look", d.scene);
    const std::string visual = "video.quality.visual.analyze";
    Capabilities(
        p,
        {Observable(p.promise_id, "lighting_coherence", primary, "within_tolerance", "visual.luma_stability",
                    "threshold.visual.experimental.v1", visual, "perceptual_feature"),
         Observable(p.promise_id, "color_coherence", primary, "within_tolerance", "visual.color_stability",
                    "threshold.visual.experimental.v1", visual, "perceptual_feature")},
        {"video.lighting.design", "video.color.design"},
        {Realization(p.promise_id, "video.lighting.design", "semantic_and_parameter_control",
                     std::string(kSoftReject), std::string(kCandidateCompare)),
         Realization(p.promise_id, "video.color.design", "semantic_and_parameter_control",
                     std::string(kSoftReject), std::string(kCandidateCompare))},
        {visual});
  }
  {
    auto& p = add("physics", "interaction_physics",
                  "Keep anatomy, garment response, occlusion and environmental motion physically continuous.",
                  w.targets, false);
    p.target_state =
        States{State("body_topology", "valid"), State("secondary_motion", "causally_consistent")};
    Capabilities(p,
                 {Observable(p.promise_id, "motion_temporal_continuity", primary, "within_tolerance",
                             "motion.optical_flow_continuity", "threshold.visual.experimental.v1", motion,
                             "perceptual_feature")},
                 {w.generation},
                 {Realization(p.promise_id, w.generation, "joint_spatiotemporal_generation",
                              std::string(kSoftReject), std::string(kCandidateCompare))},
                 {motion});
  }
  {
    // Its capabilities are themselves checks that run after generation, so the same three codes
    // serve as required capabilities, as realizations and as verifications.
    auto& p = add("review", "continuity_safety_delivery_review",
                  "Reject technically invalid, identity-drifting, static-substitution, flickering, or "
                  "contract-misaligned candidates.",
                  w.targets, true);
    p.target_state = States{State("delivery_gate", "all_required_evidence_passed")};
    // One list passed twice keeps the required and verification lists identical; a check added
    // here also needs a Realization below.
    const Strings required = {probe, motion, semantic};
    Capabilities(
        p,
        {Observable(p.promise_id, "media_decode_success", primary, "pass", "media.decode_success",
                    "threshold.delivery.social.v1", probe, "deterministic"),
         Observable(p.promise_id, "contract_alignment", primary, "pass", "semantic.promise_alignment",
                    "threshold.semantic.intent.experimental.v1", semantic, "controlled_semantic")},
        required,
        {Realization(p.promise_id, probe, "post_generation_gate", "exact"),
         Realization(p.promise_id, motion, "post_generation_gate", "measured_evidence"),
         Realization(p.promise_id, semantic, "post_generation_gate", "controlled_semantic")},
        required);
  }
  return out;
}

// Tests the context before anything is built. The ids and hashes are copied into the set, and the
// duration, targets and evidence refs are needed by each promise. A NaN duration fails too,
// because its comparison with 0 is false.
bool Authority(const VideoStoryboardPlanningContext& c) {
  return ValidVideoProductionID(c.context_id) && ValidVideoProductionID(c.director_decision_id) &&
         ValidSHA256Ref(c.director_decision_content_hash) &&
         ValidSHA256Ref(c.production_focus_content_hash) &&
         ValidSHA256Ref(c.source_mode_selection_content_hash) && c.target_duration_seconds > 0 &&
         !Items(c.targets).empty() && !Items(c.allowed_evidence_refs).empty();
}

}  // namespace

std::string VideoCreativePromiseGenerationCapability(std::string_view operation_family) {
  // Outer whitespace does not matter, but case does. An unknown or empty family gets the
  // image-to-video capability at the end, not an error.
  const std::string family = base::TrimSpace(operation_family);
  if (family == "text_to_video") return "video.text_to_video.generate";
  if (family == "video_to_video") return "video.video_to_video.generate";
  if (family == "reference_to_video") return "video.reference_to_video.generate";
  return "video.image_to_video.generate";
}

std::string VideoCreativePromiseAuthorizedChangeCapability(std::string_view operation_family,
                                                           const VideoStrings& actions) {
  // For other families the requested actions do not authorize a change, so the result is empty
  // whatever the list holds.
  if (base::TrimSpace(operation_family) != "video_to_video") return {};
  std::string best;
  bool found = false;
  // Takes the least match instead of the first, so the order of the actions does not affect the
  // result. From "video.wardrobe.change", " video.background.replace " and
  // "video.video_to_video.generate" it returns "video.background.replace": the last is a
  // generation capability, and the spaces are trimmed before comparing.
  for (const std::string& raw : Items(actions)) {
    std::string a = base::TrimSpace(raw);
    if (!a.starts_with("video.") ||
        InVocabulary(a, {"video.text_to_video.generate", "video.video_to_video.generate",
                         "video.reference_to_video.generate", "video.image_to_video.generate"}))
      continue;
    // The move leaves a unspecified, which is harmless here because a is not read again in this
    // pass. found marks the first match, so best is not compared while it is still empty.
    if (!found || a < best) best = std::move(a);
    found = true;
  }
  return best;
}

base::Result<VideoCreativePromiseSet> CompileVideoCreativePromiseSet(
    const VideoStoryboardPlanningContext& c) {
  // Comes first so that a context without sound ids, hashes, duration, targets or evidence gives
  // one error and no partial set.
  if (!Authority(c)) return base::Fail("video_creative_promise_authority_invalid");
  Working w{.c = c};
  // Groups the refs by kind. With hero (person, primary), bottle (product) and street (scene),
  // targets holds all three, persons hero, products bottle and scenes street; the next loop puts
  // hero into primaries.
  for (const VideoStoryboardTarget& t : Items(c.targets)) {
    w.targets.push_back(t.target_ref);
    if (t.target_kind == "person") w.persons.push_back(t.target_ref);
    if (t.target_kind == "brand" || t.target_kind == "product") w.products.push_back(t.target_ref);
    if (t.target_kind == "scene") w.scenes.push_back(t.target_ref);
  }
  for (const VideoStoryboardTarget& t : Items(c.targets))
    if (t.narrative_role == "primary") w.primaries.push_back(t.target_ref);
  // The builders call primaries.front() without a test of their own, so this check has to stay
  // ahead of Promises.
  if (w.primaries.empty()) return base::Fail("video_creative_promise_primary_target_missing");
  w.identity = w.persons;
  w.identity.insert(w.identity.end(), w.products.begin(), w.products.end());
  // A production without persons, products or brands, such as a landscape, still gets a critical
  // identity promise, applied to its primary targets.
  if (w.identity.empty()) w.identity = w.primaries;
  // Both values must be set before Promises runs: generation goes into the timeline and physics
  // promises, and both go into performance for video-to-video.
  w.generation = VideoCreativePromiseGenerationCapability(c.operation_family);
  w.authorized_change = VideoCreativePromiseAuthorizedChangeCapability(
      c.operation_family, c.creative_direction.requested_change_actions);

  VideoCreativePromiseSet s;
  s.schema = std::string(kVideoCreativePromiseSetSchema);
  s.promise_set_id = c.context_id + ".promises";
  // The decision id and the hashes are copied exactly, not recomputed, so they can be compared
  // with the context later.
  s.director_decision_id = c.director_decision_id;
  s.director_decision_content_hash = c.director_decision_content_hash;
  s.production_focus_content_hash = c.production_focus_content_hash;
  s.source_mode_selection_content_hash = c.source_mode_selection_content_hash;
  s.target_duration_seconds = c.target_duration_seconds;
  std::vector<VideoCreativePromiseDomainApplicability> applicability;
  // Iterates the shared domain list instead of a local copy, so the order and spelling of the rows
  // come from one place. The one inactive domain is the one for which Promises adds nothing;
  // giving it a promise would mean changing this test too.
  for (const std::string& d : VideoCreativePromiseDomains()) {
    if (d == "language_audio_music_sync")
      applicability.push_back({d, "not_applicable", "visual_motion_acceptance_sample_without_audio"});
    else
      applicability.push_back({d, "active", "required_by_visual_production"});
  }
  s.domain_applicability = std::move(applicability);
  s.promises = Promises(w);
  s.status = "committed";
  s.created_at = c.created_at.UTC();
  // Sealing comes last because a member changed afterwards would no longer match the sealed set. A
  // failure to seal is passed on to the caller as the result.
  return SealVideoCreativePromiseSet(s);
}

}  // namespace workflow
