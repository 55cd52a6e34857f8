// The published policy bundle a video application's workflow definition pins: for one
// application, operation family and experience mode, the input baseline, storyboard
// planning limits, performance rules, candidate budget, parent execution requirements and
// delivery profile its productions run under. Each policy carries its own hash (top-level
// members sorted by name); the bundle is sealed over its record JSON.
//   auto bundle = workflow::VideoApplicationPolicyBundleFromDefinition(def);
//   if (!bundle) return bundle.error();   // *bundle: none when the definition has none
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_director_performance_minimum.h"
#include "workflow/video/video_production_input_baseline.h"

namespace workflow {

// The schema text is a member of the record it names, so it is part of the hashed bytes. Changing
// one of these constants means records published under the old text no longer carry the expected
// schema, and giving them the new text changes their content hash.
inline constexpr std::string_view kVideoApplicationPolicyBundleSchema =
    "tessiva.video_application_policy_bundle.v1";
inline constexpr std::string_view kVideoApplicationBaselinePolicySchema =
    "tessiva.video_application_baseline_policy.v1";
inline constexpr std::string_view kVideoStoryboardPlanningPolicySchema =
    "tessiva.video_storyboard_planning_policy.v1";
inline constexpr std::string_view kVideoPerformancePolicySchema = "tessiva.video_performance_policy.v1";
inline constexpr std::string_view kVideoCandidateBudgetPolicySchema =
    "tessiva.video_candidate_budget_policy.v1";
inline constexpr std::string_view kVideoParentExecutionPolicySchema =
    "tessiva.video_parent_execution_policy.v1";
inline constexpr std::string_view kVideoDeliveryProfileSchema = "tessiva.video_delivery_profile.v1";

// Definition metadata keys of the bundle and its pins.
inline constexpr std::string_view kVideoApplicationPolicyBundleKey = "video_application_policy_bundle";
// The three pins repeat the id, version and hash of the bundle stored next to them in the
// metadata. Each has to agree with the bundle. The version pin is read as a number cut down to an
// integer, so 3.9 still pins version 3, while the text "3" or a missing member is a pin mismatch.
inline constexpr std::string_view kVideoApplicationPolicyBundleIDKey = "video_application_policy_bundle_id";
inline constexpr std::string_view kVideoApplicationPolicyBundleVersionKey =
    "video_application_policy_bundle_version";
// Compared as exact text: the same digest written in upper-case hex is a pin mismatch.
inline constexpr std::string_view kVideoApplicationPolicyBundleHashKey =
    "video_application_policy_bundle_hash";

// Ties a selection id to one input baseline profile. The same selection_id may appear more than
// once in a policy as long as the profile versions differ; a repeat of both id and version is
// rejected as a duplicate.
struct VideoApplicationBaselineProfileBinding {
  std::string selection_id{};
  VideoInputBaselineProfile profile{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoApplicationBaselineProfileBinding;
    // This record is nested in the baseline policy, and nested records are hashed in the order
    // listed here. Swapping the two fields would change the hash of every baseline policy that has
    // a profile.
    return json::Fields(json::Field("selection_id", &R::selection_id), json::Field("profile", &R::profile))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoApplicationBaselineProfileBinding);

// The list of selectable input profiles together with the rule catalog. A fault inside a nested
// profile is returned under the profile's own error code, not wrapped in a baseline policy code.
struct VideoApplicationBaselinePolicy {
  std::string schema{}, policy_id{};
  int64_t version = 0;
  std::string status{};
  // The list can hold no value at all as well as being empty. A policy without a list fails
  // validation, so check for it before reaching through the pointer-like access.
  VideoList<VideoApplicationBaselineProfileBinding> profiles{};
  VideoInputBaselineRuleCatalog rule_catalog{};
  // Blanked before hashing, so the digest does not depend on what is stored here. Every other
  // member is covered, created_at included, and a change to any of them needs a new seal.
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoApplicationBaselinePolicy;
    return json::Fields(json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("profiles", &R::profiles), json::Field("rule_catalog", &R::rule_catalog),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoApplicationBaselinePolicy);

// Limits for planning a storyboard: how long the whole target may be, how long one shot may be,
// how many shots there may be, and the step for durations. The range rules are checked before the
// hash, so a policy that breaks both reports the range error.
struct VideoStoryboardPlanningPolicy {
  std::string schema{}, policy_id{};
  int64_t version = 0;
  std::string status{};
  // The lower bound must be above zero and may equal its upper bound: 60 to 60 seconds is a valid
  // target range, while a 9 second shot minimum against an 8 second maximum is not. NaN is
  // rejected here, before hashing, where it could not be written as JSON anyway.
  double min_target_duration_seconds = 0, max_target_duration_seconds = 0, min_editorial_shot_seconds = 0,
         max_editorial_shot_seconds = 0;
  // A quantum of 0 is rejected, so code that divides by it can rely on a validated policy.
  int64_t max_editorial_shot_count = 0, duration_quantum_milliseconds = 0;
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStoryboardPlanningPolicy;
    // The order here does not affect this policy's own hash, because its top-level members are
    // sorted first. It does affect the bundle's hash: there this record is nested and written in
    // the listed order. The same holds for the other five policies.
    return json::Fields(json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("min_target_duration_seconds", &R::min_target_duration_seconds),
                        json::Field("max_target_duration_seconds", &R::max_target_duration_seconds),
                        json::Field("min_editorial_shot_seconds", &R::min_editorial_shot_seconds),
                        json::Field("max_editorial_shot_seconds", &R::max_editorial_shot_seconds),
                        json::Field("max_editorial_shot_count", &R::max_editorial_shot_count),
                        json::Field("duration_quantum_milliseconds", &R::duration_quantum_milliseconds),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStoryboardPlanningPolicy);

// One rule: the temporal mappings it covers and the minimum performance they call for. A mapping
// may belong to one rule only, so looking one up in a validated policy gives at most one minimum.
struct VideoPerformancePolicyRule {
  std::string rule_id{};
  // A missing list is a fault of the rule, while a malformed mapping, one listed twice in the rule
  // or one already claimed by another rule is a fault of the mapping, and the two have separate
  // error codes.
  VideoStrings temporal_mappings{};
  VideoDirectorPerformanceMinimum minimum{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoPerformancePolicyRule;
    return json::Fields(json::Field("rule_id", &R::rule_id),
                        json::Field("temporal_mappings", &R::temporal_mappings),
                        json::Field("minimum", &R::minimum))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoPerformancePolicyRule);

// The rule set needs at least one rule, and rule ids must be unique within it.
struct VideoPerformancePolicy {
  std::string schema{}, policy_id{};
  int64_t version = 0;
  std::string status{};
  // Array order is kept when hashing, so moving a rule changes the policy's hash even though the
  // set of rules is the same.
  VideoList<VideoPerformancePolicyRule> rules{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoPerformancePolicy;
    return json::Fields(json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("rules", &R::rules), json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoPerformancePolicy);

// How many candidates a production may generate and who may raise that number.
struct VideoCandidateBudgetPolicy {
  std::string schema{}, policy_id{};
  int64_t version = 0;
  std::string status{};
  // The default must be at least 1 and no more than the maximum: 4 of 4 passes, 3 of 2 and 0 of 1
  // do not. A maximum of 5 with a default of 2 is rejected as well. Retries may not be negative.
  int64_t default_candidate_count = 0, maximum_candidate_count = 0, automatic_retry_count = 0;
  // Has to stay false: true is rejected under its own error code, apart from the general one for
  // bad counts.
  bool allow_harness_budget_escalation = false;
  // An empty list is rejected, but the entries themselves are not checked for content: a list
  // holding one blank string passes. Code that matches an authority by name must not assume the
  // entries are meaningful.
  VideoStrings escalation_authorities{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCandidateBudgetPolicy;
    return json::Fields(json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("default_candidate_count", &R::default_candidate_count),
                        json::Field("maximum_candidate_count", &R::maximum_candidate_count),
                        json::Field("automatic_retry_count", &R::automatic_retry_count),
                        json::Field("allow_harness_budget_escalation", &R::allow_harness_budget_escalation),
                        json::Field("escalation_authorities", &R::escalation_authorities),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCandidateBudgetPolicy);

// What the parent run has to complete and how long it may take. The run duration must be above
// zero.
struct VideoParentExecutionPolicy {
  std::string schema{}, policy_id{};
  int64_t version = 0;
  std::string status{};
  int64_t max_run_duration_seconds = 0;
  // Only the first flag is a free choice. The three require_ flags must all be true, so a policy
  // cannot waive assembly, final review or the delivery artifact.
  bool stop_candidate_loop_after_pass = false, require_assembly = false, require_final_review = false,
       require_delivery_artifact = false;
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoParentExecutionPolicy;
    return json::Fields(json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("max_run_duration_seconds", &R::max_run_duration_seconds),
                        json::Field("stop_candidate_loop_after_pass", &R::stop_candidate_loop_after_pass),
                        json::Field("require_assembly", &R::require_assembly),
                        json::Field("require_final_review", &R::require_final_review),
                        json::Field("require_delivery_artifact", &R::require_delivery_artifact),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoParentExecutionPolicy);

// What the finished video must satisfy on delivery. Its rules depend on each other: the delivery
// kind decides whether audio is needed, and require_loudness_validation decides whether the
// loudness values are checked.
struct VideoDeliveryProfile {
  std::string schema{}, profile_id{};
  int64_t version = 0;
  // The kind is matched exactly. "silent_delivery" may go without audio and use audio mode "none";
  // "silent_delivery " with a trailing space gets no such exemption and fails for lack of required
  // audio.
  std::string status{}, delivery_kind{}, audio_mode{};
  bool audio_required = false, require_rights_evidence = false, require_loudness_validation = false;
  // With loudness validation on, a true peak of 0 is refused; with it off, 0 is accepted.
  double target_loudness_lufs = 0, true_peak_max_dbtp = 0;
  int64_t max_duration_delta_ms = 0;
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoDeliveryProfile;
    // The two loudness members are left out of the JSON when empty, and so out of the hashed bytes
    // too. Adding or dropping kOmitEmpty on a member would change the hash of profiles in which
    // that member is empty.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("profile_id", &R::profile_id),
               json::Field("version", &R::version), json::Field("status", &R::status),
               json::Field("delivery_kind", &R::delivery_kind), json::Field("audio_mode", &R::audio_mode),
               json::Field("audio_required", &R::audio_required),
               json::Field("require_rights_evidence", &R::require_rights_evidence),
               json::Field("require_loudness_validation", &R::require_loudness_validation),
               json::Field("target_loudness_lufs", &R::target_loudness_lufs, json::kOmitEmpty),
               json::Field("true_peak_max_dbtp", &R::true_peak_max_dbtp, json::kOmitEmpty),
               json::Field("max_duration_delta_ms", &R::max_duration_delta_ms),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoDeliveryProfile);

// The six policies plus the application, operation family and experience mode they apply to.
// Family and mode must match the baseline's profiles, and the match is exact: a mode of "one_click
// " with a trailing space is an applicability mismatch.
struct VideoApplicationPolicyBundle {
  std::string schema{}, bundle_id{};
  int64_t version = 0;
  std::string status{}, application_id{}, operation_family{}, experience_mode{};
  VideoApplicationBaselinePolicy baseline{};
  VideoStoryboardPlanningPolicy storyboard{};
  VideoPerformancePolicy performance{};
  VideoCandidateBudgetPolicy candidate_budget{};
  VideoParentExecutionPolicy parent_execution{};
  VideoDeliveryProfile delivery{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoApplicationPolicyBundle;
    // Unlike a policy's own hash, the bundle's is taken over the JSON in this order, unsorted.
    // Reordering, adding or renaming a field here, or in any nested policy, changes the hash and
    // breaks existing pins.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("bundle_id", &R::bundle_id),
               json::Field("version", &R::version), json::Field("status", &R::status),
               json::Field("application_id", &R::application_id),
               json::Field("operation_family", &R::operation_family),
               json::Field("experience_mode", &R::experience_mode), json::Field("baseline", &R::baseline),
               json::Field("storyboard", &R::storyboard), json::Field("performance", &R::performance),
               json::Field("candidate_budget", &R::candidate_budget),
               json::Field("parent_execution", &R::parent_execution), json::Field("delivery", &R::delivery),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoApplicationPolicyBundle);

// The hash of one of the six policies: its record JSON read back as members, the
// content_hash member's value replaced by "", the members written sorted by name with
// their values unchanged (nested records keep their field order), SHA-256.
// "video_application_policy_hash_invalid" when the record cannot be written.
template <class Policy>
[[nodiscard]] base::Result<std::string> DigestPolicyValue(const Policy& policy);
// The digest compared with the expected text exactly: "video_application_policy_hash_mismatch".
template <class Policy>
[[nodiscard]] base::Status ValidatePolicyHash(std::string_view expected, const Policy& policy);

// The digest of a policy's record JSON bytes.
[[nodiscard]] base::Result<std::string> DigestPolicyBytes(std::string_view record_json);

// The sealed copies: the policy hash (the bundle: its record JSON with content_hash "").
// Policies arrive sealed from publication; these serve the publisher's tools and tests.
[[nodiscard]] base::Result<VideoApplicationBaselinePolicy> SealVideoApplicationBaselinePolicy(
    const VideoApplicationBaselinePolicy& policy);
[[nodiscard]] base::Result<VideoStoryboardPlanningPolicy> SealVideoStoryboardPlanningPolicy(
    const VideoStoryboardPlanningPolicy& policy);
[[nodiscard]] base::Result<VideoPerformancePolicy> SealVideoPerformancePolicy(
    const VideoPerformancePolicy& policy);
[[nodiscard]] base::Result<VideoCandidateBudgetPolicy> SealVideoCandidateBudgetPolicy(
    const VideoCandidateBudgetPolicy& policy);
[[nodiscard]] base::Result<VideoParentExecutionPolicy> SealVideoParentExecutionPolicy(
    const VideoParentExecutionPolicy& policy);
[[nodiscard]] base::Result<VideoDeliveryProfile> SealVideoDeliveryProfile(
    const VideoDeliveryProfile& profile);
// Must be the last seal applied: the bundle's JSON contains the policies with their content
// hashes, so resealing a policy afterwards leaves the bundle's hash stale.
[[nodiscard]] base::Result<VideoApplicationPolicyBundle> SealVideoApplicationPolicyBundle(
    const VideoApplicationPolicyBundle& bundle);

// The validators report the first rule that fails, as a single error code. Their own field rules
// come before the hash comparison, so a hash mismatch means the fields were acceptable but not the
// ones that were sealed.
[[nodiscard]] base::Status ValidateVideoApplicationBaselinePolicy(
    const VideoApplicationBaselinePolicy& policy);
[[nodiscard]] base::Status ValidateVideoStoryboardPlanningPolicy(const VideoStoryboardPlanningPolicy& policy);
[[nodiscard]] base::Status ValidateVideoPerformancePolicy(const VideoPerformancePolicy& policy);
[[nodiscard]] base::Status ValidateVideoCandidateBudgetPolicy(const VideoCandidateBudgetPolicy& policy);
[[nodiscard]] base::Status ValidateVideoParentExecutionPolicy(const VideoParentExecutionPolicy& policy);
[[nodiscard]] base::Status ValidateVideoDeliveryProfile(const VideoDeliveryProfile& profile);
// Errors of the nested policies come back under their own codes, and the storyboard is checked
// before the delivery profile. VideoApplicationPolicyBundleFromDefinition does not pass these
// details on; it reports an invalid bundle under one code.
[[nodiscard]] base::Status ValidateVideoApplicationPolicyBundle(const VideoApplicationPolicyBundle& bundle);

// The bundle the definition's metadata carries and pins, validated and of the
// definition's application; none when the metadata has no bundle member.
[[nodiscard]] base::Result<std::optional<VideoApplicationPolicyBundle>>
VideoApplicationPolicyBundleFromDefinition(const Definition& def);

// --- template definitions ---

template <class Policy>
base::Result<std::string> DigestPolicyValue(const Policy& policy) {
  // Fails for values JSON has no form for, such as NaN. The encoder's own error is replaced by the
  // hash code, so callers have one code to handle for a record that cannot be hashed.
  auto bytes = base::json::Encode(policy);
  if (!bytes) return base::Fail("video_application_policy_hash_invalid");
  // Blanking and sorting are done on the bytes, which keeps this template free of any knowledge of
  // the policy's members.
  return DigestPolicyBytes(*bytes);
}

// The expected text is a separate argument, so a caller can check against the policy's stored hash
// or against one held elsewhere.
template <class Policy>
base::Status ValidatePolicyHash(std::string_view expected, const Policy& policy) {
  auto digest = DigestPolicyValue(policy);
  // A record that cannot be hashed keeps its own error, so it is not mistaken for one that was
  // changed after sealing.
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) return base::Fail("video_application_policy_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
