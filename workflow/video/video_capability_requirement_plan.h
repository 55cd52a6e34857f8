// The sealed output of the requirement resolver for one production request: the
// capability roles it needs, may use or must not use, and the quality gates, human
// checkpoints, method stages, workflow features and repair policies the workflow running
// it must provide, with the rules and evidence that led there.
//   auto plan = workflow::SealVideoCapabilityRequirementPlan(p);
//   auto st = workflow::ValidateVideoCapabilityRequirementPlan(*plan);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"

namespace workflow {

// Compared exactly during validation. Changing it makes plans stored with the old value fail with
// schema_unsupported.
inline constexpr std::string_view kVideoCapabilityRequirementPlanSchema =
    "tessiva.capability_requirement_plan.v1";
// Must change together with whatever writes resolver_version, since validation accepts this one
// value and the field is part of the hashed content.
inline constexpr std::string_view kVideoRequirementResolverVersion = "tessiva.video_requirement_resolver.v1";

// States how one capability role may be used, with the features it must offer and the rules that
// asked for it.
struct VideoCapabilityRequirement {
  // The role must be an identifier and occur once in the plan. The requirement is "required" or
  // "allowed"; a role that is exactly "required" may not also be listed as forbidden.
  std::string capability_role{}, requirement{};
  // Identifiers such as "duration.10s", without blanks or duplicates. May be empty.
  std::vector<std::string> feature_constraints{};
  // This type can be absent as well as empty, and validation rejects both, so at least one rule
  // must be named.
  VideoStrings source_rule_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCapabilityRequirement;
    // The plan's hash is taken over its JSON, so renaming a member, or changing whether an empty
    // list is left out, alters the hash of plans that are already stored.
    return json::Fields(json::Field("capability_role", &R::capability_role),
                        json::Field("requirement", &R::requirement),
                        json::Field("feature_constraints", &R::feature_constraints, json::kOmitEmpty),
                        json::Field("source_rule_refs", &R::source_rule_refs))
        .CaseInsensitive();
  }
};
// Pairs with the BASE_JSON_RECORD_CODEC_DEFINE line for the same record in the JSON source file; a
// new record needs both.
BASE_JSON_RECORD_CODEC(VideoCapabilityRequirement);

// Has the same shape as the human checkpoint below. One template validates both and reads
// source_rule_refs by name, so that member must keep its name in both.
struct VideoQualityGateRequirement {
  // Must be an identifier, unique among the plan's gates; it is also the key the gates are sorted
  // by.
  std::string gate_code{};
  VideoStrings source_rule_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityGateRequirement;
    return json::Fields(json::Field("gate_code", &R::gate_code),
                        json::Field("source_rule_refs", &R::source_rule_refs))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityGateRequirement);

// Checked like a quality gate, but a plan may have no checkpoints at all, whereas it needs at
// least one gate.
struct VideoHumanCheckpointRequirement {
  std::string checkpoint_code{};
  VideoStrings source_rule_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHumanCheckpointRequirement;
    return json::Fields(json::Field("checkpoint_code", &R::checkpoint_code),
                        json::Field("source_rule_refs", &R::source_rule_refs))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHumanCheckpointRequirement);

// Bounds an automated repair: which issues it covers, which roles and actions it may use, how
// often it may try, and which gates must be run again afterwards.
struct VideoRepairPolicyRequirement {
  std::string policy_code{};
  // Each of these needs at least one entry, and the entries must be identifiers. Absent counts as
  // empty.
  VideoStrings repairable_issue_codes{}, allowed_repair_capability_roles{}, allowed_change_actions{};
  // The one list here meant for free text: entries must be neither blank nor repeated, but need
  // not be identifiers.
  std::vector<std::string> preserve_constraints{};
  VideoStrings required_recheck_gates{};
  // Optional, unlike the recheck gates above, but its entries must be identifiers too.
  std::vector<std::string> regression_gate_refs{};
  // The default of 0 does not validate. The smallest accepted value is 1, so it has to be set
  // explicitly.
  int64_t max_attempts = 0;
  // Identifiers of conditions, not free text. May be empty.
  std::vector<std::string> requires_confirmation_when{};
  VideoStrings source_rule_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRepairPolicyRequirement;
    constexpr auto omit = json::kOmitEmpty;
    // The lists left out when empty are the ones validation lets be empty. The others are written
    // even when empty, so a missing entry stays visible in the JSON.
    return json::Fields(json::Field("policy_code", &R::policy_code),
                        json::Field("repairable_issue_codes", &R::repairable_issue_codes),
                        json::Field("allowed_repair_capability_roles", &R::allowed_repair_capability_roles),
                        json::Field("allowed_change_actions", &R::allowed_change_actions),
                        json::Field("preserve_constraints", &R::preserve_constraints, omit),
                        json::Field("required_recheck_gates", &R::required_recheck_gates),
                        json::Field("regression_gate_refs", &R::regression_gate_refs, omit),
                        json::Field("max_attempts", &R::max_attempts),
                        json::Field("requires_confirmation_when", &R::requires_confirmation_when, omit),
                        json::Field("source_rule_refs", &R::source_rule_refs))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRepairPolicyRequirement);

// Ties the resolved requirements to the exact inputs they came from: request, treatment, manifest
// and both catalogs are each named together with a hash. A default-constructed plan does not
// validate, as its schema is empty.
struct VideoCapabilityRequirementPlan {
  std::string schema{}, enterprise_code{}, owner_user_id{}, application_id{}, request_id{}, request_hash{},
      operation_family{}, treatment_id{}, treatment_hash{}, transformation_mode{}, manifest_id{};
  // Like the two catalog versions below, starts at 0 to mean unset, and validation asks for at
  // least 1.
  int64_t manifest_revision = 0;
  std::string manifest_hash{}, parameter_catalog_id{};
  int64_t parameter_catalog_version = 0;
  std::string parameter_catalog_hash{}, rule_catalog_id{};
  int64_t rule_catalog_version = 0;
  std::string rule_catalog_hash{}, resolver_version{};
  // May be absent or empty in memory, but validation needs at least one entry here, as it does for
  // the quality gates, matched rules and evidence references.
  VideoList<VideoCapabilityRequirement> requirements{};
  // Identifiers without duplicates. They are sorted when sealed, so the order in which stages are
  // listed carries no meaning and is lost.
  std::vector<std::string> required_method_stages{};
  VideoList<VideoQualityGateRequirement> quality_gate_requirements{};
  std::vector<VideoHumanCheckpointRequirement> human_checkpoint_requirements{};
  std::vector<std::string> workflow_feature_requirements{};
  std::vector<VideoRepairPolicyRequirement> repair_policy_requirements{};
  // May name a role that is "allowed" above, but not one that is "required".
  std::vector<std::string> forbidden_capabilities{};
  VideoStrings matched_rule_refs{}, rule_evidence_refs{};
  // Set by sealing. Any later change to the content calls for sealing again; only the order of the
  // lists may differ without breaking the match.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoCapabilityRequirementPlan;
    constexpr auto omit = json::kOmitEmpty;
    // Plain vectors are left out when empty, while the optional lists are written. A new field
    // must be listed here, or it is neither stored nor covered by the hash.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("enterprise_code", &R::enterprise_code),
               json::Field("owner_user_id", &R::owner_user_id),
               json::Field("application_id", &R::application_id), json::Field("request_id", &R::request_id),
               json::Field("request_hash", &R::request_hash),
               json::Field("operation_family", &R::operation_family),
               json::Field("treatment_id", &R::treatment_id),
               json::Field("treatment_hash", &R::treatment_hash),
               json::Field("transformation_mode", &R::transformation_mode),
               json::Field("manifest_id", &R::manifest_id),
               json::Field("manifest_revision", &R::manifest_revision),
               json::Field("manifest_hash", &R::manifest_hash),
               json::Field("parameter_catalog_id", &R::parameter_catalog_id),
               json::Field("parameter_catalog_version", &R::parameter_catalog_version),
               json::Field("parameter_catalog_hash", &R::parameter_catalog_hash),
               json::Field("rule_catalog_id", &R::rule_catalog_id),
               json::Field("rule_catalog_version", &R::rule_catalog_version),
               json::Field("rule_catalog_hash", &R::rule_catalog_hash),
               json::Field("resolver_version", &R::resolver_version),
               json::Field("requirements", &R::requirements),
               json::Field("required_method_stages", &R::required_method_stages, omit),
               json::Field("quality_gate_requirements", &R::quality_gate_requirements),
               json::Field("human_checkpoint_requirements", &R::human_checkpoint_requirements, omit),
               json::Field("workflow_feature_requirements", &R::workflow_feature_requirements, omit),
               json::Field("repair_policy_requirements", &R::repair_policy_requirements, omit),
               json::Field("forbidden_capabilities", &R::forbidden_capabilities, omit),
               json::Field("matched_rule_refs", &R::matched_rule_refs),
               json::Field("rule_evidence_refs", &R::rule_evidence_refs),
               json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCapabilityRequirementPlan);

// Every entry an identifier, else "<code>_invalid:<entry>".
[[nodiscard]] base::Status ValidateVideoRuleCodes(std::string_view code,
                                                  const std::vector<std::string>& values);

// Its eight lists ascending; nothing for null.
void CanonicalizeVideoRepairPolicyRequirement(VideoRepairPolicyRequirement* requirement);
// Record lists by their code (ties on each element's own bytes), every text list ascending.
void CanonicalizeVideoCapabilityRequirementPlan(VideoCapabilityRequirementPlan* plan);
// Call this after the last change to the plan. Success says nothing about validity, so the result
// still has to be validated.
[[nodiscard]] base::Result<VideoCapabilityRequirementPlan> SealVideoCapabilityRequirementPlan(
    const VideoCapabilityRequirementPlan& plan);
// Returns the first failure as a code starting with video_capability_requirement_plan_, some with
// the offending entry after a colon. The plan must be sealed first.
[[nodiscard]] base::Status ValidateVideoCapabilityRequirementPlan(const VideoCapabilityRequirementPlan& plan);

// One of the six transformation modes, after trimming.
bool IsVideoTransformationMode(std::string_view value);

}  // namespace workflow
