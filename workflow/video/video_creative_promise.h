// The creative promises of one production and the storyboard planning context they are
// compiled from: for each of twelve creative domains whether it applies, and for each
// applying domain the promises (targets, states, timeline, preserve/forbid lists,
// observable assertions, capabilities) a review checks the video against. The set is
// sealed; the context carries it.
//   auto set = workflow::CompileVideoCreativePromiseSet(context);
//   auto st = workflow::ValidateVideoCreativePromiseSet(*set, context);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_source_visual_analysis.h"

namespace workflow {

// The compiler writes this text into the schema member of a set before sealing it. The version
// suffix is part of the text, so a changed constant shows up in newly compiled sets while stored
// ones keep the old value.
inline constexpr std::string_view kVideoCreativePromiseSetSchema = "tessiva.video_creative_promise_set.v1";
inline constexpr std::string_view kVideoStoryboardPlanningContextSchema =
    "tessiva.video_storyboard_planning_context.v1";

// The twelve creative domains, in their order (exact text).
const std::vector<std::string>& VideoCreativePromiseDomains();

// The compiler emits one row per entry of VideoCreativePromiseDomains, in that order. A row is
// "active" with reason "required_by_visual_production", except language_audio_music_sync, which is
// "not_applicable" with reason "visual_motion_acceptance_sample_without_audio". A domain without a
// promise therefore still has a row that says why.
struct VideoCreativePromiseDomainApplicability {
  // Rows are built by position as {domain, status, reason_code}. All three members are strings, so
  // reordering them would still compile and silently put values under the wrong names.
  std::string domain{}, status{}, reason_code{};
  // Pairs each JSON key with a member pointer. A member added to the struct has no key until it is
  // listed here as well.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseDomainApplicability;
    return json::Fields(json::Field("domain", &R::domain), json::Field("status", &R::status),
                        json::Field("reason_code", &R::reason_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseDomainApplicability);

// A code/value pair used for both the starting and the promised condition of a promise. For an
// orbiting camera the compiler writes state_code "camera_operation" with value_code "orbit_left".
struct VideoCreativePromiseState {
  // The compiler fills description just where the context has text to carry: a semantic goal's
  // text, an operation's joined intent atoms, a target's label, or the authorized change
  // capability. Other states leave it empty, which is why its JSON field is marked kOmitEmpty.
  std::string state_code{}, value_code{}, description{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseState;
    return json::Fields(json::Field("state_code", &R::state_code), json::Field("value_code", &R::value_code),
                        json::Field("description", &R::description, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseState);

// The compiler gives each promise the whole production as its span, so the timelines of different
// promises overlap completely instead of dividing the video between them.
struct VideoCreativePromiseTimeline {
  // Seconds from the start of the video. A context of 12.5 seconds yields start 0 and end 12.5.
  // Both are doubles, so a comparison with the context's duration depends on the value being
  // copied unchanged, as the compiler does.
  double start_seconds = 0, end_seconds = 0;
  std::string rhythm{};
  // A plain vector, unlike the optional VideoStrings lists of the promise, so absent and empty
  // cannot be told apart here. The compiler leaves it empty.
  std::vector<std::string> sync_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseTimeline;
    return json::Fields(json::Field("start_seconds", &R::start_seconds),
                        json::Field("end_seconds", &R::end_seconds), json::Field("rhythm", &R::rhythm),
                        json::Field("sync_refs", &R::sync_refs, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseTimeline);

// Six descriptive words on how a change unfolds. The compiler starts each promise with
// "not_applicable" in all six and replaces them for the camera promise and for performance
// promises that ask for a visible change.
struct VideoCreativePromiseChangeQuality {
  // Filled by position in the compiler, for example {intensity, "slow", "sustained", "advancing",
  // "direct", "bound"} for the camera. The order amplitude, tempo, effort, shape, space, flow has
  // to stay as it is, or those words move to other qualities without a compile error.
  std::string amplitude{}, tempo{}, effort{}, shape{}, space{}, flow{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseChangeQuality;
    return json::Fields(json::Field("amplitude", &R::amplitude), json::Field("tempo", &R::tempo),
                        json::Field("effort", &R::effort), json::Field("shape", &R::shape),
                        json::Field("space", &R::space), json::Field("flow", &R::flow))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseChangeQuality);

// One checkable statement about one target: what is expected, the metric and threshold profile to
// judge it by, and the capability that produces the measurement. The threshold is held as a
// reference, so no numeric limit is stored in the promise itself.
struct VideoCreativePromiseObservable {
  // The compiler derives assertion_id from the promise id and observable_class, so a class may
  // occur once per promise if ids are to stay distinct. It also initializes these eight strings by
  // position; their declaration order is part of that contract.
  std::string assertion_id{}, observable_class{}, target_ref{}, expectation{}, metric_code{},
      threshold_profile_ref{}, verification_capability{}, evidence_class{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseObservable;
    return json::Fields(json::Field("assertion_id", &R::assertion_id),
                        json::Field("observable_class", &R::observable_class),
                        json::Field("target_ref", &R::target_ref),
                        json::Field("expectation", &R::expectation),
                        json::Field("metric_code", &R::metric_code),
                        json::Field("threshold_profile_ref", &R::threshold_profile_ref),
                        json::Field("verification_capability", &R::verification_capability),
                        json::Field("evidence_class", &R::evidence_class))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseObservable);

// States how strongly one capability must be controlled to realize the promise. The compiler
// writes one requirement for each entry of the promise's required_capabilities.
struct VideoCreativePromiseRealizationRequirement {
  // The requirement_id is built from the promise id and the capability code, so listing one
  // capability twice in a promise would repeat the id. The order of the members matters to the
  // positional initialization in the compiler. An empty candidate_policy_code means that no policy
  // was named, as for the "evidence_binding" requirement.
  std::string requirement_id{}, capability_code{}, control_class{}, minimum_assurance{},
      candidate_policy_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseRealizationRequirement;
    return json::Fields(json::Field("requirement_id", &R::requirement_id),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("control_class", &R::control_class),
                        json::Field("minimum_assurance", &R::minimum_assurance),
                        json::Field("candidate_policy_code", &R::candidate_policy_code, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseRealizationRequirement);

// One promise for one domain. The compiler fills it in two steps: shared defaults copied from the
// context, then the values particular to the domain. A member that the second step does not touch
// keeps the shared default.
struct VideoCreativePromise {
  // The promise_id extends the id of the set, for example "ctx7.promises.camera" in the set
  // "ctx7.promises". Observable and requirement ids extend it in turn, so changing it after they
  // are built leaves them with the old prefix.
  std::string promise_id{}, domain{}, intent{};
  // These lists can be absent as well as empty. The compiler turns an empty source list into an
  // absent one, and readers go through Items instead of dereferencing the optional.
  VideoStrings target_refs{}, authority_refs{};
  // Both default to a single generic state, "source_observed" and "promise_fulfilled". The
  // compiler replaces target_state for each domain, and initial_state for performance.
  VideoList<VideoCreativePromiseState> initial_state{}, target_state{};
  VideoCreativePromiseTimeline timeline{};
  VideoCreativePromiseChangeQuality performance_or_change_quality{};
  // The compiler copies preserve and forbidden from the context's preserve_constraints and
  // forbidden_drift; the first three lists get fixed one-word entries. Performance outside
  // video-to-video adds one entry of its own to forbidden.
  VideoStrings spatial_relation{}, visual_or_audio_treatment{}, continuity{}, preserve{}, forbidden{};
  VideoList<VideoCreativePromiseObservable> observable_assertions{};
  std::string tolerance_profile_ref{};
  // Each capability named here also has an entry in realization_requirements when the compiler
  // builds the promise; a change to one list needs the matching change to the other.
  VideoStrings required_capabilities{};
  VideoList<VideoCreativePromiseRealizationRequirement> realization_requirements{};
  VideoStrings verification_requirements{}, uncertainties{};
  // Holds "critical" or "high". The compiler marks evidence, identity, performance and review as
  // critical and the other seven promises as high.
  std::string importance{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromise;
    return json::Fields(json::Field("promise_id", &R::promise_id), json::Field("domain", &R::domain),
                        json::Field("intent", &R::intent), json::Field("target_refs", &R::target_refs),
                        json::Field("authority_refs", &R::authority_refs),
                        json::Field("initial_state", &R::initial_state),
                        json::Field("target_state", &R::target_state), json::Field("timeline", &R::timeline),
                        json::Field("performance_or_change_quality", &R::performance_or_change_quality),
                        json::Field("spatial_relation", &R::spatial_relation),
                        json::Field("visual_or_audio_treatment", &R::visual_or_audio_treatment),
                        json::Field("continuity", &R::continuity), json::Field("preserve", &R::preserve),
                        json::Field("forbidden", &R::forbidden),
                        json::Field("observable_assertions", &R::observable_assertions),
                        json::Field("tolerance_profile_ref", &R::tolerance_profile_ref),
                        json::Field("required_capabilities", &R::required_capabilities),
                        json::Field("realization_requirements", &R::realization_requirements),
                        json::Field("verification_requirements", &R::verification_requirements),
                        json::Field("uncertainties", &R::uncertainties),
                        json::Field("importance", &R::importance))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromise);

// Binds the promises to the decisions they were derived from: the ids and hashes below are copied
// from the context, so a set can be compared with the context it claims to come from.
struct VideoCreativePromiseSet {
  // The compiler derives promise_set_id as context_id + ".promises", so compiling the same context
  // again gives the same id, not a fresh one.
  std::string schema{}, promise_set_id{}, director_decision_id{}, director_decision_content_hash{},
      production_focus_content_hash{}, source_mode_selection_content_hash{};
  double target_duration_seconds = 0;
  VideoList<VideoCreativePromiseDomainApplicability> domain_applicability{};
  VideoList<VideoCreativePromise> promises{};
  // The compiler sets status to "committed" and leaves content_hash empty when it hands the set to
  // SealVideoCreativePromiseSet.
  std::string status{}, content_hash{};
  // Taken from the context's created_at in UTC, not from a clock, so that a repeated compilation
  // does not differ by its time.
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCreativePromiseSet;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("promise_set_id", &R::promise_set_id),
               json::Field("director_decision_id", &R::director_decision_id),
               json::Field("director_decision_content_hash", &R::director_decision_content_hash),
               json::Field("production_focus_content_hash", &R::production_focus_content_hash),
               json::Field("source_mode_selection_content_hash", &R::source_mode_selection_content_hash),
               json::Field("target_duration_seconds", &R::target_duration_seconds),
               json::Field("domain_applicability", &R::domain_applicability),
               json::Field("promises", &R::promises), json::Field("status", &R::status),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreativePromiseSet);

// --- the storyboard planning context ---

struct VideoStoryboardTarget {
  // The compiler reads target_kind to group targets: "person", "brand" and "product" feed the
  // identity promise and "scene" the scene promise. It reads narrative_role separately, so a
  // target of whatever kind can be "primary". Both comparisons are exact and case-sensitive.
  std::string target_ref{}, target_kind{}, label{}, narrative_role{}, source_artifact_ref{};
  // A plain vector, so no regions and an absent list are the same thing in memory;
  // protection_areas next to it is a VideoStrings and keeps the two apart.
  std::vector<std::string> region_refs{};
  VideoStrings protection_areas{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardTarget;
    return json::Fields(json::Field("target_ref", &R::target_ref),
                        json::Field("target_kind", &R::target_kind), json::Field("label", &R::label),
                        json::Field("narrative_role", &R::narrative_role),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("protection_areas", &R::protection_areas))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardTarget);

struct VideoStoryboardVerificationRegion {
  std::string region_ref{}, source_artifact_ref{}, role{}, label{};
  VideoNormalizedRegion bounding_box{};
  std::string mask_artifact_ref{}, mask_content_hash{}, geometry_evidence_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardVerificationRegion;
    return json::Fields(json::Field("region_ref", &R::region_ref),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("role", &R::role), json::Field("label", &R::label),
                        json::Field("bounding_box", &R::bounding_box),
                        json::Field("mask_artifact_ref", &R::mask_artifact_ref),
                        json::Field("mask_content_hash", &R::mask_content_hash),
                        json::Field("geometry_evidence_hash", &R::geometry_evidence_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardVerificationRegion);

// Used for the camera and, by map key, for subject and scene operations. For the scene map the
// compiler turns operation into the value of a state and intent_atoms into its description; for
// the camera it uses operation and intensity.
struct VideoDirectorOperation {
  std::string operation{};
  VideoStrings intent_atoms{};
  std::string intensity{}, target_scope{}, design_brief{};
  double duration_seconds = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoDirectorOperation;
    return json::Fields(
               json::Field("operation", &R::operation), json::Field("intent_atoms", &R::intent_atoms),
               json::Field("intensity", &R::intensity), json::Field("target_scope", &R::target_scope),
               json::Field("design_brief", &R::design_brief, json::kOmitEmpty),
               json::Field("duration_seconds", &R::duration_seconds, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoDirectorOperation);

using VideoDirectorOperations = std::optional<std::map<std::string, VideoDirectorOperation>>;

struct VideoStoryboardCreativeDirection {
  std::string selected_candidate_id{}, title{}, treatment_family{}, creative_thesis{};
  // An ordered map, so the states compiled from it come out in ascending key order. The key "mood"
  // with text "calm" becomes state "semantic_goal.mood", value "required", description "calm".
  std::optional<std::map<std::string, std::string>> semantic_goals{};
  // Absent and empty maps give the same compiled result for scene: a single "preserve" state. The
  // scene map serves two promises, scene and look.
  VideoDirectorOperations subject{}, scene{};
  VideoDirectorOperation camera{};
  // Actions matter to the compiler for video-to-video, where the least qualifying "video." entry
  // becomes the authorized change. For other operation families they have no effect on the set.
  VideoStrings requested_change_actions{}, review_plan{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardCreativeDirection;
    return json::Fields(
               json::Field("selected_candidate_id", &R::selected_candidate_id),
               json::Field("title", &R::title), json::Field("treatment_family", &R::treatment_family),
               json::Field("creative_thesis", &R::creative_thesis),
               json::Field("semantic_goals", &R::semantic_goals), json::Field("subject", &R::subject),
               json::Field("scene", &R::scene), json::Field("camera", &R::camera),
               json::Field("requested_change_actions", &R::requested_change_actions),
               json::Field("review_plan", &R::review_plan))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardCreativeDirection);

// The compiler needs a valid context_id and director_decision_id, three valid hashes (decision,
// focus, source mode), a positive duration, at least one target and at least one allowed evidence
// ref. It also fails unless some target is primary.
struct VideoStoryboardPlanningContext {
  std::string schema{}, context_id{}, proposal_id{}, request_id{}, request_content_hash{}, baseline_id{},
      baseline_content_hash{}, production_focus_contract_id{}, production_focus_content_hash{},
      source_mode_selection_id{}, source_mode_selection_content_hash{}, director_decision_id{},
      director_decision_content_hash{}, critic_review_id{}, critic_review_content_hash{}, operation_family{},
      source_family{}, experience_mode{}, source_mode_code{}, focus_type{}, storyboard_policy_id{};
  int64_t storyboard_policy_version = 0;
  std::string storyboard_policy_content_hash{};
  double target_duration_seconds = 0;
  std::string aspect_ratio{};
  double min_shot_duration_seconds = 0, max_shot_duration_seconds = 0;
  // The quantum is in milliseconds while the shot bounds above are in seconds: a quantum of 250 is
  // 0.25 on their scale, so convert before combining them.
  int64_t duration_quantum_milliseconds = 0, min_shot_count = 0, max_shot_count = 0;
  VideoList<VideoStoryboardTarget> targets{};
  VideoList<VideoStoryboardVerificationRegion> verification_regions{};
  // allowed_evidence_refs must not be empty, since the compiler copies it into the authority_refs
  // of each promise. Empty preserve_constraints or forbidden_drift are accepted.
  VideoStrings allowed_evidence_refs{}, preserve_constraints{}, forbidden_drift{}, allowed_camera_movements{},
      required_quality_intents{};
  VideoStoryboardCreativeDirection creative_direction{};
  // The compiler does not read this member, so a context can be compiled before it is filled and
  // the result stored here afterwards.
  VideoCreativePromiseSet creative_promise_set{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardPlanningContext;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("context_id", &R::context_id),
               json::Field("proposal_id", &R::proposal_id), json::Field("request_id", &R::request_id),
               json::Field("request_content_hash", &R::request_content_hash),
               json::Field("baseline_id", &R::baseline_id),
               json::Field("baseline_content_hash", &R::baseline_content_hash),
               json::Field("production_focus_contract_id", &R::production_focus_contract_id),
               json::Field("production_focus_content_hash", &R::production_focus_content_hash),
               json::Field("source_mode_selection_id", &R::source_mode_selection_id),
               json::Field("source_mode_selection_content_hash", &R::source_mode_selection_content_hash),
               json::Field("director_decision_id", &R::director_decision_id),
               json::Field("director_decision_content_hash", &R::director_decision_content_hash),
               json::Field("critic_review_id", &R::critic_review_id),
               json::Field("critic_review_content_hash", &R::critic_review_content_hash),
               json::Field("operation_family", &R::operation_family),
               json::Field("source_family", &R::source_family),
               json::Field("experience_mode", &R::experience_mode),
               json::Field("source_mode_code", &R::source_mode_code),
               json::Field("focus_type", &R::focus_type),
               json::Field("storyboard_policy_id", &R::storyboard_policy_id),
               json::Field("storyboard_policy_version", &R::storyboard_policy_version),
               json::Field("storyboard_policy_content_hash", &R::storyboard_policy_content_hash),
               json::Field("target_duration_seconds", &R::target_duration_seconds),
               json::Field("aspect_ratio", &R::aspect_ratio),
               json::Field("min_shot_duration_seconds", &R::min_shot_duration_seconds),
               json::Field("max_shot_duration_seconds", &R::max_shot_duration_seconds),
               json::Field("duration_quantum_milliseconds", &R::duration_quantum_milliseconds),
               json::Field("min_shot_count", &R::min_shot_count),
               json::Field("max_shot_count", &R::max_shot_count), json::Field("targets", &R::targets),
               json::Field("verification_regions", &R::verification_regions),
               json::Field("allowed_evidence_refs", &R::allowed_evidence_refs),
               json::Field("preserve_constraints", &R::preserve_constraints),
               json::Field("forbidden_drift", &R::forbidden_drift),
               json::Field("allowed_camera_movements", &R::allowed_camera_movements),
               json::Field("required_quality_intents", &R::required_quality_intents),
               json::Field("creative_direction", &R::creative_direction),
               json::Field("creative_promise_set", &R::creative_promise_set),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardPlanningContext);

// --- the promise set: order, seal, check ---

// Applicability by domain, promises by id, each promise's text lists ascending, states by
// code, observables by assertion id, realizations by requirement id; ties on the
// element's own bytes. Duplicates and absent lists stay. Nothing for null.
void CanonicalizeVideoCreativePromiseSet(VideoCreativePromiseSet* set);
// Takes the set by const reference and returns the sealed one as a new value, so the caller has to
// use the result; the argument itself stays unsealed.
[[nodiscard]] base::Result<VideoCreativePromiseSet> SealVideoCreativePromiseSet(
    const VideoCreativePromiseSet& set);
// The set against the context it was compiled from; the first broken rule is the error.
[[nodiscard]] base::Status ValidateVideoCreativePromiseSet(const VideoCreativePromiseSet& set,
                                                           const VideoStoryboardPlanningContext& context);

// --- the compiler ---

// The sealed set of a context: eleven promises, the twelfth domain not applicable.
[[nodiscard]] base::Result<VideoCreativePromiseSet> CompileVideoCreativePromiseSet(
    const VideoStoryboardPlanningContext& context);
// The generation capability of a (trimmed) operation family; image-to-video by default.
std::string VideoCreativePromiseGenerationCapability(std::string_view operation_family);
// For video-to-video only: the least "video." action (trimmed) that is no generation
// capability; "" otherwise.
std::string VideoCreativePromiseAuthorizedChangeCapability(std::string_view operation_family,
                                                           const VideoStrings& actions);

}  // namespace workflow
