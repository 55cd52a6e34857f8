/*
 * Seals and validates the policies that make up a video application's policy bundle, and reads
 * such a bundle from a workflow definition's metadata. Sealing fills in a content hash, and each
 * validator recomputes it as its last step, after the header and the record's own rules. The
 * bundle validator runs the six policy validators first, then checks that the baseline profiles
 * fit the bundle, then verifies the bundle's hash. Reading from a definition goes through that
 * validator before the application id and the pinned id, version and hash are compared.
 */
#include "workflow/video/video_application_policy_bundle.h"

#include <cmath>
#include <map>
#include <set>

#include "base/json/writer.h"
#include "base/text.h"

namespace workflow {
namespace {

namespace j = base::json;

// The one status the shared header check accepts, so a draft policy fails validation even if its
// hash is right.
constexpr std::string_view kPublished = "published";

// Header check shared by the six policies and the bundle. It returns a bare bool so that each
// caller can report its own code. The hash is checked only for its form here; whether it matches
// the content is decided at the end of each validator.
bool Head(std::string_view schema, std::string_view want, std::string_view id, int64_t version,
          std::string_view status, const base::Timestamp& created_at, std::string_view hash) {
  return schema == want && ValidVideoProductionID(id) && version > 0 && status == kPublished &&
         !created_at.IsZero() && ValidSHA256Ref(hash);
}

// Seals a policy with its own hash: the digest does not depend on the stored text.
template <class Policy>
base::Result<Policy> SealPolicy(Policy policy) {
  policy.content_hash.clear();
  auto digest = DigestPolicyValue(policy);
  if (!digest) return std::unexpected(digest.error());
  policy.content_hash = std::move(*digest);
  return policy;
}

// Sealing and verifying share this rule, so both treat the same field as the stored hash.
const ContentHashRule<VideoApplicationPolicyBundle> kBundleHash{
    .hash = [](VideoApplicationPolicyBundle& b) -> std::string& { return b.content_hash; }};

// A pin held as an integer reads as is, a double truncated toward zero; anything else is 0.
int64_t PinVersion(const j::Value* v) {
  // Zero works as "no usable pin", because a valid bundle has a version above 0 and so can never
  // equal it.
  if (!v || !v->IsNumber()) return 0;
  const j::Number& n = v->AsNumber();
  // Integers return here before the conversion to double, which could round values above 2^53.
  if (auto i = n.AsInt64(); i && n.IsIntegerLiteral()) return *i;
  // A pin of 2.9 becomes 2, and 0.5 becomes 0.
  const double d = std::trunc(n.AsDouble());
  // The limit is 2^63 as a double. Casting a value outside the int64 range is undefined, so 2^63
  // itself is refused while -2^63, which fits, is let through. NaN and infinity are stopped by the
  // first test.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

base::Result<std::string> DigestPolicyBytes(std::string_view record_json) {
  // Each member's value as the bytes it was written with; only the top level is sorted.
  std::map<std::string, j::RawJson> members;
  if (auto st = j::DecodeInto(record_json, members); !st)
    return base::Fail("video_application_policy_hash_invalid");
  // Assigning through the map also adds the member when it is absent, so a record digests the same
  // with no hash, an empty one or an old one. For example, {"b":1,"a":2.0} is hashed as
  // {"a":2.0,"b":1,"content_hash":""}, with 2.0 kept as written.
  members["content_hash"] = j::RawJson{"\"\""};
  auto bytes = j::Encode(members);
  if (!bytes) return base::Fail("video_application_policy_hash_invalid");
  return ContentHashOfBytes(*bytes);
}

// Sealing checks none of the policy's rules: one that breaks them still gets a hash, so run the
// matching validator as well. The same holds for the policy seals that follow.
base::Result<VideoApplicationBaselinePolicy> SealVideoApplicationBaselinePolicy(
    const VideoApplicationBaselinePolicy& policy) {
  return SealPolicy(policy);
}
base::Result<VideoStoryboardPlanningPolicy> SealVideoStoryboardPlanningPolicy(
    const VideoStoryboardPlanningPolicy& policy) {
  return SealPolicy(policy);
}
base::Result<VideoPerformancePolicy> SealVideoPerformancePolicy(const VideoPerformancePolicy& policy) {
  return SealPolicy(policy);
}
base::Result<VideoCandidateBudgetPolicy> SealVideoCandidateBudgetPolicy(
    const VideoCandidateBudgetPolicy& policy) {
  return SealPolicy(policy);
}
base::Result<VideoParentExecutionPolicy> SealVideoParentExecutionPolicy(
    const VideoParentExecutionPolicy& policy) {
  return SealPolicy(policy);
}
base::Result<VideoDeliveryProfile> SealVideoDeliveryProfile(const VideoDeliveryProfile& profile) {
  return SealPolicy(profile);
}
// The rule covers the bundle's own hash only. Seal the six policies before the bundle, because
// their hashes are part of its content and are checked one by one during validation.
base::Result<VideoApplicationPolicyBundle> SealVideoApplicationPolicyBundle(
    const VideoApplicationPolicyBundle& bundle) {
  return SealContentHash(bundle, kBundleHash);
}

base::Status ValidateVideoApplicationBaselinePolicy(const VideoApplicationBaselinePolicy& p) {
  if (!Head(p.schema, kVideoApplicationBaselinePolicySchema, p.policy_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      Items(p.profiles).empty())
    return base::Fail("video_application_baseline_policy_invalid");
  std::set<std::string> seen;
  for (const auto& binding : Items(p.profiles)) {
    if (!ValidVideoProductionID(binding.selection_id))
      return base::Fail("video_application_baseline_profile_selection_invalid");
    if (auto st = ValidateVideoInputBaselineProfile(binding.profile); !st) return st;
    // The key joins selection id and profile version, so "main" may appear with versions 1 and 2,
    // but not twice with version 1. The profile has already been validated when its version is
    // used.
    if (!seen.insert(binding.selection_id + "@" + std::to_string(binding.profile.version)).second)
      return base::Fail("video_application_baseline_profile_duplicate");
  }
  if (auto st = ValidateVideoInputBaselineRuleCatalog(p.rule_catalog); !st) return st;
  return ValidatePolicyHash(p.content_hash, p);
}

// A minimum may equal its maximum, which fixes the duration to one value. The shot count and the
// duration quantum must be above zero.
base::Status ValidateVideoStoryboardPlanningPolicy(const VideoStoryboardPlanningPolicy& p) {
  // Written as positive comparisons so that NaN fails every one of them.
  if (!Head(p.schema, kVideoStoryboardPlanningPolicySchema, p.policy_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      !(p.min_target_duration_seconds > 0 &&
        p.min_target_duration_seconds <= p.max_target_duration_seconds) ||
      !(p.min_editorial_shot_seconds > 0 && p.min_editorial_shot_seconds <= p.max_editorial_shot_seconds) ||
      p.max_editorial_shot_count <= 0 || p.duration_quantum_milliseconds <= 0)
    return base::Fail("video_storyboard_planning_policy_invalid");
  return ValidatePolicyHash(p.content_hash, p);
}

base::Status ValidateVideoPerformancePolicy(const VideoPerformancePolicy& p) {
  if (!Head(p.schema, kVideoPerformancePolicySchema, p.policy_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      Items(p.rules).empty())
    return base::Fail("video_performance_policy_invalid");
  // Both sets span the whole policy, not one rule, so a temporal mapping belongs to at most one
  // rule.
  std::set<std::string> rule_ids, mappings;
  for (const auto& rule : Items(p.rules)) {
    // The insert stands last in the condition, so an id is recorded only once the rule's other
    // checks have passed.
    if (!ValidVideoProductionID(rule.rule_id) || Items(rule.temporal_mappings).empty() ||
        base::IsBlank(rule.minimum.level) || !rule_ids.insert(rule.rule_id).second)
      return base::Fail("video_performance_policy_rule_invalid");
    for (const auto& mapping : Items(rule.temporal_mappings)) {
      // Fails for a mapping listed twice in one rule as well as for one shared by two rules.
      if (!ValidVideoProductionID(mapping) || !mappings.insert(mapping).second)
        return base::Fail("video_performance_policy_mapping_invalid");
    }
  }
  return ValidatePolicyHash(p.content_hash, p);
}

base::Status ValidateVideoCandidateBudgetPolicy(const VideoCandidateBudgetPolicy& p) {
  // The counts must satisfy 1 <= default <= maximum <= 4, so a default of 3 with a maximum of 2
  // fails. Zero automatic retries are allowed, but at least one escalation authority must be
  // listed.
  if (!Head(p.schema, kVideoCandidateBudgetPolicySchema, p.policy_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      p.default_candidate_count < 1 || p.default_candidate_count > p.maximum_candidate_count ||
      p.maximum_candidate_count > 4 || p.automatic_retry_count < 0 || Items(p.escalation_authorities).empty())
    return base::Fail("video_candidate_budget_policy_invalid");
  // The harness never raises its own candidate budget.
  if (p.allow_harness_budget_escalation)
    return base::Fail("video_candidate_budget_policy_harness_authority_forbidden");
  return ValidatePolicyHash(p.content_hash, p);
}

base::Status ValidateVideoParentExecutionPolicy(const VideoParentExecutionPolicy& p) {
  // The three require flags must be true: a policy cannot switch off assembly, final review or the
  // delivery artifact, it can only state that they are needed.
  if (!Head(p.schema, kVideoParentExecutionPolicySchema, p.policy_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      p.max_run_duration_seconds <= 0 || !p.require_assembly || !p.require_final_review ||
      !p.require_delivery_artifact)
    return base::Fail("video_parent_execution_policy_invalid");
  return ValidatePolicyHash(p.content_hash, p);
}

base::Status ValidateVideoDeliveryProfile(const VideoDeliveryProfile& p) {
  if (!Head(p.schema, kVideoDeliveryProfileSchema, p.profile_id, p.version, p.status, p.created_at,
            p.content_hash) ||
      !InVocabularyTrimmed(p.delivery_kind, {"silent_visual_draft", "silent_delivery", "music_video",
                                             "narrated_video", "source_audio_preserve", "full_mix"}) ||
      !InVocabularyTrimmed(p.audio_mode,
                           {"none", "background_music", "narration_mix", "source_preserve", "full_mix"}))
    return base::Fail("video_delivery_profile_invalid");
  // Only these two kinds may leave audio_required false. They may also set it, and then need an
  // audio mode other than none, like the rest.
  const bool silent = p.delivery_kind == "silent_visual_draft" || p.delivery_kind == "silent_delivery";
  if (!silent && !p.audio_required) return base::Fail("video_delivery_profile_audio_required");
  if (p.audio_required && p.audio_mode == "none")
    return base::Fail("video_delivery_profile_audio_mode_invalid");
  // The loudness numbers are checked only when validation is asked for. Both must then be below
  // zero, so -14 and -1 pass while 0 fails. The negated form also refuses NaN.
  if (p.require_loudness_validation && !(p.target_loudness_lufs < 0 && p.true_peak_max_dbtp < 0))
    return base::Fail("video_delivery_profile_loudness_invalid");
  if (p.max_duration_delta_ms <= 0) return base::Fail("video_delivery_profile_duration_tolerance_invalid");
  return ValidatePolicyHash(p.content_hash, p);
}

// The first failure decides, and a policy's own error code is returned unchanged, so callers can
// see which of the six was refused.
base::Status ValidateVideoApplicationPolicyBundle(const VideoApplicationPolicyBundle& b) {
  if (!Head(b.schema, kVideoApplicationPolicyBundleSchema, b.bundle_id, b.version, b.status, b.created_at,
            b.content_hash) ||
      !ValidVideoProductionID(b.application_id) ||
      !InVocabularyTrimmed(b.operation_family, {"image_to_video", "video_to_video"}) ||
      !InVocabularyTrimmed(b.experience_mode, {"one_click", "advanced"}))
    return base::Fail("video_application_policy_bundle_invalid");
  if (auto st = ValidateVideoApplicationBaselinePolicy(b.baseline); !st) return st;
  if (auto st = ValidateVideoStoryboardPlanningPolicy(b.storyboard); !st) return st;
  if (auto st = ValidateVideoPerformancePolicy(b.performance); !st) return st;
  if (auto st = ValidateVideoCandidateBudgetPolicy(b.candidate_budget); !st) return st;
  if (auto st = ValidateVideoParentExecutionPolicy(b.parent_execution); !st) return st;
  if (auto st = ValidateVideoDeliveryProfile(b.delivery); !st) return st;
  // Each profile must match the bundle in both fields: an image_to_video bundle cannot hold a
  // video_to_video profile. The list is known not to be empty, since the baseline validator has
  // already required that.
  for (const auto& binding : Items(b.baseline.profiles)) {
    if (binding.profile.operation_family != b.operation_family ||
        binding.profile.experience_mode != b.experience_mode)
      return base::Fail("video_application_policy_baseline_applicability_mismatch");
  }
  return VerifyContentHash(b, kBundleHash, {.mismatch = "video_application_policy_bundle_hash_mismatch"});
}

// Has three outcomes: an empty optional when the metadata has no bundle, the bundle when
// everything agrees, and an error otherwise. Callers must keep the first apart from the last.
base::Result<std::optional<VideoApplicationPolicyBundle>> VideoApplicationPolicyBundleFromDefinition(
    const Definition& def) {
  const j::Value* member = def.metadata.Find(kVideoApplicationPolicyBundleKey);
  if (!member) return std::optional<VideoApplicationPolicyBundle>();
  auto text = j::Encode(*member);
  if (!text) return base::Fail("video_application_policy_bundle_decode_failed");
  // Keys as strict decoding matches them, unknown members ignored; the validator's own
  // error is not passed on.
  VideoApplicationPolicyBundle bundle;
  j::DecodeOptions options;
  options.read.contract = true;
  options.read.max_depth = kMaxJsonDepth;
  // A member that is present but null is an error, unlike an absent one. The order matters because
  // the validator must see only a bundle that was fully decoded.
  if (member->IsNull() || !j::DecodeInto(*text, bundle, options) ||
      !ValidateVideoApplicationPolicyBundle(bundle))
    return base::Fail("video_application_policy_bundle_invalid");
  if (bundle.application_id != def.application_id)
    return base::Fail("video_application_policy_application_mismatch");
  // The pins sit beside the bundle in the metadata and must agree with it. A missing id or hash
  // fails by its null pointer; a missing version reads as 0 and fails because the validated
  // version is positive.
  const std::string* id = def.metadata.FindString(kVideoApplicationPolicyBundleIDKey);
  const std::string* hash = def.metadata.FindString(kVideoApplicationPolicyBundleHashKey);
  if (!id || *id != bundle.bundle_id ||
      PinVersion(def.metadata.Find(kVideoApplicationPolicyBundleVersionKey)) != bundle.version || !hash ||
      *hash != bundle.content_hash)
    return base::Fail("video_application_policy_bundle_pin_mismatch");
  return std::optional<VideoApplicationPolicyBundle>(std::move(bundle));
}

}  // namespace workflow
