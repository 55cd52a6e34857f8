/*
 * Decides whether a published workflow can serve a capability requirement plan, and issues a
 * hashed receipt if it can. The match validates the plan and the profile, compares their single
 * fields, then looks up the plan's demands in sets built from the profile, and stops at the first
 * failure. The last comparison runs the other way, from the profile's quality issue bindings back
 * to the plan. Issuing and validating a receipt share one hash rule, so both agree on the order of
 * its lists.
 */
#include "workflow/video_workflow_compatibility_receipt.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"

namespace workflow {
namespace {

using Set = std::set<std::string, std::less<>>;

// The result converts to both base::Status and base::Result, so all functions here can return it.
// For example, "capability_feature_missing" with video.generate and camera_motion gives
// "video_workflow_compatibility_capability_feature_missing:video.generate:camera_motion".
std::unexpected<base::Error> Fail(std::string_view code, std::string_view a = {}, std::string_view b = {}) {
  return FailVideoCompatibility(code, a, b);
}

// Names the field that holds the hash and the order the lists take before hashing. A new list in
// the receipt needs a sort here too, or its order would change the hash.
const ContentHashRule<VideoWorkflowCompatibilityReceipt> kReceiptHash{
    .hash = [](VideoWorkflowCompatibilityReceipt& r) -> std::string& { return r.content_hash; },
    .canonicalize =
        [](VideoWorkflowCompatibilityReceipt& r) {
          // These two lists can be absent, hence the tests before they are dereferenced; the other
          // four are plain vectors.
          if (r.covered_capabilities) std::ranges::sort(*r.covered_capabilities);
          if (r.covered_quality_gates) std::ranges::sort(*r.covered_quality_gates);
          std::ranges::sort(r.covered_checkpoints);
          std::ranges::sort(r.covered_method_stages);
          std::ranges::sort(r.covered_features);
          std::ranges::sort(r.covered_repair_policies);
        }};

// Exact comparison without trimming, so a padded value in the profile does not match a clean one
// in the plan.
bool Among(const std::vector<std::string>& values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// Collects one code from each item and sorts them. Repeats are kept.
template <class T, class Key>
std::vector<std::string> SortedCodes(const std::vector<T>& items, Key key) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(key(item));
  std::ranges::sort(out);
  return out;
}

// The profile's bindings as the match looks them up.
struct ProfileSets {
  Set roles, gates, checkpoints, stages, features;
  // Role first, then feature. The separate set of features answers whether a feature is bound
  // under some role, while this one answers whether a given role has it.
  std::set<std::pair<std::string, std::string>, std::less<>> feature_pairs;
  // Points into the profile's vector, so the profile must outlive this object and its repair
  // bindings must not be changed meanwhile.
  std::map<std::string, const VideoWorkflowRepairPolicyBinding*, std::less<>> repairs;

  explicit ProfileSets(const VideoWorkflowCompatibilityProfile& p) {
    for (const auto& b : Items(p.capability_bindings)) roles.insert(b.capability_role);
    for (const auto& b : Items(p.quality_gate_bindings)) gates.insert(b.gate_code);
    for (const auto& b : p.human_checkpoint_bindings) checkpoints.insert(b.checkpoint_code);
    for (const auto& b : p.method_stage_bindings) stages.insert(b.method_stage_code);
    for (const auto& b : p.feature_bindings) {
      features.insert(b.feature_code);
      feature_pairs.emplace(b.capability_role, b.feature_code);
    }
    // emplace would keep the first of two equal codes. The match validates the profile beforehand,
    // and that refuses a repeated policy.
    for (const auto& b : p.repair_policy_bindings) repairs.emplace(b.policy_code, &b);
  }
};

// Tests what the plan needs against what the profile binds. Bindings beyond the plan's needs are
// accepted, except for roles the plan forbids.
base::Status MatchCapabilities(const VideoCapabilityRequirementPlan& plan, const ProfileSets& s) {
  for (const VideoCapabilityRequirement& r : Items(plan.requirements)) {
    // A role that is not marked "required" may be missing from the profile.
    if (r.requirement == "required" && !s.roles.contains(r.capability_role))
      return Fail("capability_missing", r.capability_role);
    // Runs whatever the requirement says: a feature constraint on an optional role must still be
    // met.
    for (const std::string& feature : r.feature_constraints) {
      // The pair has to match: camera_motion bound under video.generate does not meet the same
      // constraint on video.grade.
      if (!s.feature_pairs.contains(std::make_pair(r.capability_role, feature)))
        return Fail("capability_feature_missing", r.capability_role, feature);
    }
  }
  for (const std::string& forbidden : plan.forbidden_capabilities) {
    if (s.roles.contains(forbidden)) return Fail("forbidden_capability_present", forbidden);
  }
  for (const auto& g : Items(plan.quality_gate_requirements)) {
    if (!s.gates.contains(g.gate_code)) return Fail("quality_gate_missing", g.gate_code);
  }
  for (const auto& c : plan.human_checkpoint_requirements) {
    if (!s.checkpoints.contains(c.checkpoint_code)) return Fail("checkpoint_missing", c.checkpoint_code);
  }
  for (const std::string& stage : plan.required_method_stages) {
    if (!s.stages.contains(stage)) return Fail("method_stage_missing", stage);
  }
  // Here the role does not matter; a binding of the feature under any role is enough.
  for (const std::string& feature : plan.workflow_feature_requirements) {
    if (!s.features.contains(feature)) return Fail("feature_missing", feature);
  }
  return base::Ok();
}

// Compares each policy the plan requires with the binding of the same code. Policies that only the
// profile has are ignored here.
base::Status MatchRepairPolicies(const VideoCapabilityRequirementPlan& plan, const ProfileSets& s) {
  for (const VideoRepairPolicyRequirement& r : plan.repair_policy_requirements) {
    auto found = s.repairs.find(r.policy_code);
    if (found == s.repairs.end()) return Fail("repair_policy_missing", r.policy_code);
    const VideoWorkflowRepairPolicyBinding& b = *found->second;
    // The limits must be equal: with 2 in the plan, a profile that offers 3 fails just as one that
    // offers 1.
    if (b.max_attempts != r.max_attempts) return Fail("repair_attempt_limit_mismatch", r.policy_code);
    // The plan's roles must be a subset of the binding's, and so must the actions below; the
    // binding may list more.
    for (const std::string& role : Items(r.allowed_repair_capability_roles)) {
      if (!Among(Items(b.repair_capability_roles), role))
        return Fail("repair_capability_missing", r.policy_code, role);
    }
    for (const std::string& action : Items(r.allowed_change_actions)) {
      if (!Among(Items(b.supported_change_actions), action))
        return Fail("repair_action_missing", r.policy_code, action);
    }
    // Recheck and regression gates of the plan go through the same two tests, so pointers to both
    // lists share one loop.
    for (const auto* gates : {&Items(r.required_recheck_gates), &r.regression_gate_refs}) {
      for (const std::string& gate : *gates) {
        // The gate must first be bound in the profile at all, and then be named by this policy.
        // The policy may name it in either of its lists, so a recheck gate of the plan can be met
        // by a regression gate of the binding.
        if (!s.gates.contains(gate)) return Fail("repair_gate_missing", r.policy_code, gate);
        if (!Among(Items(b.recheck_gate_codes), gate) && !Among(b.regression_gate_codes, gate))
          return Fail("repair_gate_unbound", r.policy_code, gate);
      }
    }
    // A checkpoint is needed only if the plan lists conditions for confirmation. It must then be
    // named by the policy and also be bound to a node.
    if (!r.requires_confirmation_when.empty() &&
        (b.confirmation_checkpoint_code.empty() || !s.checkpoints.contains(b.confirmation_checkpoint_code)))
      return Fail("repair_confirmation_missing", r.policy_code);
  }
  return base::Ok();
}

// Works from the profile to the plan: each issue the workflow would repair has to be permitted by
// the plan. A profile can therefore fail here for offering too much.
base::Status MatchIssueAuthority(const VideoCapabilityRequirementPlan& plan,
                                 const VideoWorkflowCompatibilityProfile& profile) {
  std::map<std::string, const VideoRepairPolicyRequirement*, std::less<>> requirements;
  for (const VideoRepairPolicyRequirement& r : plan.repair_policy_requirements)
    requirements.emplace(r.policy_code, &r);
  for (const VideoWorkflowQualityIssueBinding& b : profile.quality_issue_bindings) {
    auto found = requirements.find(b.policy_code);
    const VideoRepairPolicyRequirement* r = found == requirements.end() ? nullptr : found->second;
    // The null test comes first because the other conditions read through r. For the issue blur at
    // gate.sharpness under repair.sharpen, the plan must require repair.sharpen, list blur as
    // repairable, and name gate.sharpness among that policy's recheck or regression gates.
    if (!r || !Among(Items(r->repairable_issue_codes), b.issue_code) ||
        (!Among(Items(r->required_recheck_gates), b.gate_code) &&
         !Among(r->regression_gate_refs, b.gate_code)))
      return Fail("quality_issue_authority_mismatch", b.gate_code, b.issue_code);
  }
  return base::Ok();
}

}  // namespace

base::Result<VideoWorkflowCompatibilityReceipt> MatchVideoWorkflowCompatibility(
    const VideoCapabilityRequirementPlan& plan, const Definition& definition,
    const VideoWorkflowCompatibilityProfile& profile) {
  // Validation errors are passed on unchanged. Both inputs are validated before any comparison, so
  // the steps below can rely on well-formed bindings.
  if (auto st = ValidateVideoCapabilityRequirementPlan(plan); !st) return std::unexpected(st.error());
  if (auto st = ValidateVideoWorkflowCompatibilityProfile(definition, profile); !st)
    return std::unexpected(st.error());
  // An exact comparison, stricter than the validator, which also accepts the status with spaces
  // around it.
  if (profile.status != "validated") return Fail("profile_not_validated");
  if (profile.application_id != plan.application_id) return Fail("application_mismatch");
  if (!Among(Items(profile.supported_operation_families), plan.operation_family))
    return Fail("operation_family_unsupported", plan.operation_family);
  if (!Among(Items(profile.supported_transformation_modes), plan.transformation_mode))
    return Fail("transformation_mode_unsupported", plan.transformation_mode);
  const ProfileSets sets(profile);
  if (auto st = MatchCapabilities(plan, sets); !st) return std::unexpected(st.error());
  if (auto st = MatchRepairPolicies(plan, sets); !st) return std::unexpected(st.error());
  if (auto st = MatchIssueAuthority(plan, profile); !st) return std::unexpected(st.error());

  // Reached only after every comparison has passed, so the receipt records a success and a refusal
  // is reported as an error alone.
  VideoWorkflowCompatibilityReceipt receipt;
  receipt.schema = std::string(kVideoWorkflowCompatibilityReceiptSchema);
  // The plan, profile and workflow are tied to the receipt by their hashes, so a later change to
  // one of them can be detected by comparison.
  receipt.requirement_plan_hash = plan.content_hash;
  receipt.compatibility_profile_id = profile.profile_id;
  receipt.compatibility_profile_hash = profile.content_hash;
  receipt.application_id = profile.application_id;
  receipt.workflow_id = profile.workflow_id;
  receipt.workflow_version = profile.workflow_version;
  receipt.workflow_content_hash = profile.workflow_content_hash;
  receipt.decision = "compatible";
  std::vector<std::string> required;
  // Optional roles are left out, even where the profile binds them. If no role is required the
  // list stays empty, and the validation after the seal refuses the receipt.
  for (const VideoCapabilityRequirement& r : Items(plan.requirements))
    if (r.requirement == "required") required.push_back(r.capability_role);
  std::ranges::sort(required);
  receipt.covered_capabilities = std::move(required);
  receipt.covered_quality_gates =
      SortedCodes(Items(plan.quality_gate_requirements), [](const auto& g) { return g.gate_code; });
  receipt.covered_checkpoints =
      SortedCodes(plan.human_checkpoint_requirements, [](const auto& c) { return c.checkpoint_code; });
  // Copied in the plan's order; the seal sorts this list and the next one.
  receipt.covered_method_stages = plan.required_method_stages;
  receipt.covered_features = plan.workflow_feature_requirements;
  receipt.covered_repair_policies =
      SortedCodes(plan.repair_policy_requirements, [](const auto& r) { return r.policy_code; });
  auto sealed = SealVideoWorkflowCompatibilityReceipt(receipt);
  if (!sealed) return std::unexpected(sealed.error());
  // The receipt a match issues must itself be one its checkers accept.
  if (auto st = ValidateVideoWorkflowCompatibilityReceipt(*sealed); !st) return std::unexpected(st.error());
  return sealed;
}

// Takes the receipt as const and returns the sealed one, so callers have to use the result.
base::Result<VideoWorkflowCompatibilityReceipt> SealVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt) {
  return SealContentHash(receipt, kReceiptHash);
}

// Checks the form of the fields first, then coverage, then the hash, so a malformed receipt is
// refused before anything is hashed. It needs neither the plan nor the profile, and does not show
// that they still match.
base::Status ValidateVideoWorkflowCompatibilityReceipt(const VideoWorkflowCompatibilityReceipt& r) {
  if (r.schema != kVideoWorkflowCompatibilityReceiptSchema || r.decision != "compatible" ||
      !ValidSHA256Ref(r.requirement_plan_hash) || !ValidVideoProductionID(r.compatibility_profile_id) ||
      !ValidSHA256Ref(r.compatibility_profile_hash) || base::IsBlank(r.application_id) ||
      !ValidVideoProductionID(r.workflow_id) || r.workflow_version <= 0 ||
      !ValidSHA256Ref(r.workflow_content_hash) || !ValidSHA256Ref(r.content_hash))
    return Fail("receipt_invalid");
  // Only capabilities and quality gates must be covered; the other four lists may be empty.
  if (Items(r.covered_capabilities).empty() || Items(r.covered_quality_gates).empty())
    return Fail("receipt_coverage_required");
  auto sealed = SealVideoWorkflowCompatibilityReceipt(r);
  if (!sealed) return std::unexpected(sealed.error());
  // The hash is recomputed over sorted lists, so a receipt whose lists were merely reordered still
  // passes, while a changed value does not.
  if (sealed->content_hash != r.content_hash) return Fail("receipt_content_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
