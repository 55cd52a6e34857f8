/*
 * Puts a plan's lists into one fixed order, hashes the result, and checks that a plan is complete,
 * consistent and still matches its hash. Sealing and the last step of validation share one hash
 * rule, so both work on the same canonical order. Validation stops at the first failure and
 * returns its code, so the order of the checks decides which code a plan with several faults gets.
 * Sealing does not validate: it will hash a plan that validation then rejects.
 */
#include "workflow/video/video_capability_requirement_plan.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "workflow/video/video_production_request.h"

namespace workflow {
namespace {

// Tells the shared hash code where the hash is kept and how to order the record first. A change to
// either function changes the result for plans already stored, which then fail with
// content_hash_mismatch.
const ContentHashRule<VideoCapabilityRequirementPlan> kPlanHash{
    .hash = [](VideoCapabilityRequirementPlan& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoCapabilityRequirementPlan& p) { CanonicalizeVideoCapabilityRequirementPlan(&p); }};

// An absent list stays absent rather than becoming empty. Strings compare byte by byte, so "Z"
// comes before "a", whatever the locale.
void Sort(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}
void Sort(std::vector<std::string>& list) { std::ranges::sort(list); }

constexpr std::string_view kPrefix = "video_capability_requirement_plan_";

// Builds a full failure code, or the stem that a list check extends: Code("forbidden") can come
// back from UniqueNonEmpty as video_capability_requirement_plan_forbidden_duplicate:a.b.
std::string Code(std::string_view tail) { return std::string(kPrefix) + std::string(tail); }

using Seen = std::set<std::string, std::less<>>;

// Besides checking the records, this fills the set that Forbidden reads. The set is complete only
// when the result is Ok, since a failure returns in mid-list.
base::Status Capabilities(const VideoCapabilityRequirementPlan& p, Seen& required) {
  Seen seen;
  for (const VideoCapabilityRequirement& r : Items(p.requirements)) {
    // Items reads an absent list as an empty one, so a missing source_rule_refs fails here just as
    // an empty one does.
    if (!ValidVideoProductionID(r.capability_role) ||
        !InVocabularyTrimmed(r.requirement, {"required", "allowed"}) || Items(r.source_rule_refs).empty())
      return base::Fail(Code("capability_invalid"));
    if (seen.contains(r.capability_role))
      return base::Fail(Code("capability_duplicate:") + r.capability_role);
    if (auto st = UniqueNonEmpty(Code("capability_rules"), r.source_rule_refs); !st) return st;
    if (auto st = UniqueNonEmpty(Code("capability_features"), r.feature_constraints); !st) return st;
    // Runs after the check for blanks and duplicates, so a blank feature is reported as _empty,
    // while "two words" ends up here as capability_features_invalid:two words. Source rules get no
    // such identifier check.
    if (auto st = ValidateVideoRuleCodes(Code("capability_features"), r.feature_constraints); !st) return st;
    seen.insert(r.capability_role);
    // The vocabulary check above trims, but this comparison is exact: " required " is accepted as
    // a requirement and its role is not collected.
    if (r.requirement == "required") required.insert(r.capability_role);
  }
  return base::Ok();
}

base::Status Forbidden(const VideoCapabilityRequirementPlan& p, const Seen& required) {
  // The conflict is looked for before the list's own checks, so it takes precedence over a
  // duplicate or malformed entry. Only required roles are in the set; a role that is merely
  // allowed may also be forbidden.
  for (const std::string& f : p.forbidden_capabilities)
    if (required.contains(f)) return base::Fail(Code("required_forbidden_conflict:") + f);
  if (auto st = UniqueNonEmpty(Code("forbidden"), p.forbidden_capabilities); !st) return st;
  for (const std::string& f : p.forbidden_capabilities)
    if (!ValidVideoProductionID(f)) return base::Fail(Code("forbidden_invalid"));
  return base::Ok();
}

// Gates and checkpoints: a code, rules, each code once.
template <class T, class CodeOf>
base::Status Coded(const std::vector<T>& items, CodeOf code_of, std::string_view kind) {
  // The kind selects the failure codes: "gate" gives gate_invalid, gate_duplicate:<code> and the
  // gate_rules stem. An empty list passes here, so a caller that needs entries must check that
  // itself.
  Seen seen;
  for (const T& item : items) {
    const std::string& code = code_of(item);
    if (!ValidVideoProductionID(code) || Items(item.source_rule_refs).empty())
      return base::Fail(Code(std::string(kind) + "_invalid"));
    if (seen.contains(code)) return base::Fail(Code(std::string(kind) + "_duplicate:") + code);
    if (auto st = UniqueNonEmpty(Code(std::string(kind) + "_rules"), item.source_rule_refs); !st) return st;
    seen.insert(code);
  }
  return base::Ok();
}

// Checks each policy in stages: its own fields, then blanks and duplicates in its lists, then the
// lists that need entries, then identifiers. An empty policy list passes.
base::Status RepairPolicies(const VideoCapabilityRequirementPlan& p) {
  Seen seen;
  for (const VideoRepairPolicyRequirement& r : p.repair_policy_requirements) {
    if (!ValidVideoProductionID(r.policy_code) || r.max_attempts < 1 || Items(r.source_rule_refs).empty())
      return base::Fail(Code("repair_policy_invalid"));
    if (seen.contains(r.policy_code)) return base::Fail(Code("repair_policy_duplicate:") + r.policy_code);
    // Pairs each list with the tail of its failure code. The order of the rows sets which list is
    // reported first, and the identifier loop below picks out two rows by these names, so a
    // renamed row must be renamed there too. The pointers refer to lists owned by the plan or
    // returned by reference from Items; nothing is copied.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"repair_issue_codes", &Items(r.repairable_issue_codes)},
        {"repair_repair_capabilities", &Items(r.allowed_repair_capability_roles)},
        {"repair_change_actions", &Items(r.allowed_change_actions)},
        {"repair_preserve", &r.preserve_constraints},
        {"repair_recheck_gates", &Items(r.required_recheck_gates)},
        {"repair_regression_gates", &r.regression_gate_refs},
        {"repair_confirmation_when", &r.requires_confirmation_when},
        {"repair_source_rules", &Items(r.source_rule_refs)}};
    for (const auto& [name, list] : lists)
      if (auto st = UniqueNonEmpty(Code(name), *list); !st) return st;
    // An empty list gets past the loop above and is caught here, whereas a list holding only " "
    // has already failed with an _empty code. The source rules were checked for entries at the
    // top; the remaining three lists may be empty.
    if (Items(r.repairable_issue_codes).empty() || Items(r.allowed_repair_capability_roles).empty() ||
        Items(r.allowed_change_actions).empty() || Items(r.required_recheck_gates).empty())
      return base::Fail(Code("repair_policy_baseline_required"));
    // Rule codes of every list but the preserve constraints and the source rules.
    for (const auto& [name, list] : lists) {
      // Preserve constraints may be free text such as "keep logo as is", which would fail as an
      // identifier.
      if (name == "repair_preserve" || name == "repair_source_rules") continue;
      if (auto st = ValidateVideoRuleCodes(Code(name), *list); !st) return st;
    }
    seen.insert(r.policy_code);
  }
  return base::Ok();
}

}  // namespace

// Stops at the first bad entry and quotes it unchanged. An empty list passes. The caller supplies
// the whole code, since no prefix is added here.
base::Status ValidateVideoRuleCodes(std::string_view code, const std::vector<std::string>& values) {
  for (const std::string& v : values)
    if (!ValidVideoProductionID(v)) return base::Fail(std::string(code) + "_invalid:" + v);
  return base::Ok();
}

// Duplicates are kept, as validation is what rejects them. A list added to the record must be
// sorted here as well, or its order would affect the plan's hash.
void CanonicalizeVideoRepairPolicyRequirement(VideoRepairPolicyRequirement* r) {
  if (!r) return;
  Sort(r->repairable_issue_codes);
  Sort(r->allowed_repair_capability_roles);
  Sort(r->allowed_change_actions);
  Sort(r->preserve_constraints);
  Sort(r->required_recheck_gates);
  Sort(r->regression_gate_refs);
  Sort(r->requires_confirmation_when);
  Sort(r->source_rule_refs);
}

void CanonicalizeVideoCapabilityRequirementPlan(VideoCapabilityRequirementPlan* p) {
  if (!p) return;
  if (p->requirements) {
    // The inner lists are sorted before the records, because records with the same code are
    // ordered by their own bytes. Sorted later, two equal codes could end up in an order that
    // depends on how their inner lists arrived.
    for (VideoCapabilityRequirement& r : *p->requirements) {
      Sort(r.feature_constraints);
      Sort(r.source_rule_refs);
    }
  }
  SortVideoRecords(p->requirements, [](const VideoCapabilityRequirement& r) -> const std::string& {
    return r.capability_role;
  });
  Sort(p->required_method_stages);
  if (p->quality_gate_requirements)
    for (VideoQualityGateRequirement& g : *p->quality_gate_requirements) Sort(g.source_rule_refs);
  SortVideoRecords(p->quality_gate_requirements,
                   [](const VideoQualityGateRequirement& g) -> const std::string& { return g.gate_code; });
  for (VideoHumanCheckpointRequirement& c : p->human_checkpoint_requirements) Sort(c.source_rule_refs);
  SortVideoRecords(
      p->human_checkpoint_requirements,
      [](const VideoHumanCheckpointRequirement& c) -> const std::string& { return c.checkpoint_code; });
  Sort(p->workflow_feature_requirements);
  // Same order of work as above: the contents of each policy first, then the policies by code.
  for (VideoRepairPolicyRequirement& r : p->repair_policy_requirements)
    CanonicalizeVideoRepairPolicyRequirement(&r);
  SortVideoRecords(p->repair_policy_requirements,
                   [](const VideoRepairPolicyRequirement& r) -> const std::string& { return r.policy_code; });
  Sort(p->forbidden_capabilities);
  Sort(p->matched_rule_refs);
  Sort(p->rule_evidence_refs);
}

// The caller's plan is left as it was; the returned one has its lists in canonical order and
// content_hash filled in.
base::Result<VideoCapabilityRequirementPlan> SealVideoCapabilityRequirementPlan(
    const VideoCapabilityRequirementPlan& p) {
  return SealContentHash(p, kPlanHash);
}

base::Status ValidateVideoCapabilityRequirementPlan(const VideoCapabilityRequirementPlan& p) {
  if (p.schema != kVideoCapabilityRequirementPlanSchema) return base::Fail(Code("schema_unsupported"));
  // The resolver version must match exactly, so a plan from another resolver version fails as
  // identity_invalid. Revisions and versions start at 1, which makes their default of 0 fail.
  if (base::IsBlank(p.enterprise_code) || base::IsBlank(p.owner_user_id) || base::IsBlank(p.application_id) ||
      !ValidVideoProductionID(p.request_id) || !ValidVideoProductionID(p.treatment_id) ||
      !ValidVideoProductionID(p.manifest_id) || p.manifest_revision < 1 ||
      !ValidVideoProductionID(p.parameter_catalog_id) || p.parameter_catalog_version < 1 ||
      !ValidVideoProductionID(p.rule_catalog_id) || p.rule_catalog_version < 1 ||
      p.resolver_version != kVideoRequirementResolverVersion)
    return base::Fail(Code("identity_invalid"));
  // Padding matters here but not for the mode below: " video_to_video " fails, while "
  // creative_remake " passes.
  if (!IsVideoOperationFamily(p.operation_family)) return base::Fail(Code("operation_family_invalid"));
  if (!IsVideoTransformationMode(p.transformation_mode))
    return base::Fail(Code("transformation_mode_invalid"));
  // Only the form of the hashes is checked here, content_hash included, so a plan that was never
  // sealed fails with hash_required. Whether content_hash fits the content is settled at the very
  // end.
  for (const std::string* h : {&p.request_hash, &p.treatment_hash, &p.manifest_hash,
                               &p.parameter_catalog_hash, &p.rule_catalog_hash, &p.content_hash})
    if (!ValidSHA256Ref(*h)) return base::Fail(Code("hash_required"));
  if (Items(p.requirements).empty() || Items(p.quality_gate_requirements).empty() ||
      Items(p.matched_rule_refs).empty() || Items(p.rule_evidence_refs).empty())
    return base::Fail(Code("baseline_required"));
  // Filled by Capabilities and read by Forbidden, so these two calls must stay in this order.
  Seen required;
  if (auto st = Capabilities(p, required); !st) return st;
  if (auto st = Forbidden(p, required); !st) return st;
  if (auto st = Coded(
          Items(p.quality_gate_requirements), [](const auto& g) -> const std::string& { return g.gate_code; },
          "gate");
      !st)
    return st;
  if (auto st = Coded(
          p.human_checkpoint_requirements,
          [](const auto& c) -> const std::string& { return c.checkpoint_code; }, "checkpoint");
      !st)
    return st;
  if (auto st = RepairPolicies(p); !st) return st;
  // Blanks and duplicates are checked in all four lists before identifiers in two of them. Matched
  // rules and evidence references need not be identifiers.
  if (auto st = UniqueNonEmpty(Code("method_stages"), p.required_method_stages); !st) return st;
  if (auto st = UniqueNonEmpty(Code("workflow_features"), p.workflow_feature_requirements); !st) return st;
  if (auto st = UniqueNonEmpty(Code("matched_rules"), p.matched_rule_refs); !st) return st;
  if (auto st = UniqueNonEmpty(Code("evidence_refs"), p.rule_evidence_refs); !st) return st;
  if (auto st = ValidateVideoRuleCodes(Code("method_stages"), p.required_method_stages); !st) return st;
  if (auto st = ValidateVideoRuleCodes(Code("workflow_features"), p.workflow_feature_requirements); !st)
    return st;
  // The hash is compared against the canonical order, so a plan whose lists were stored in another
  // order still passes.
  return VerifyContentHash(p, kPlanHash, {.mismatch = Code("content_hash_mismatch")});
}

// Trimming serves the comparison only. The plan keeps its padded text, and that text is what gets
// hashed.
bool IsVideoTransformationMode(std::string_view v) {
  return InVocabularyTrimmed(v, {"technical_restoration", "faithful_enhancement", "editorial_reconstruction",
                                 "creative_remake", "generative_expansion", "concept_reinterpretation"});
}

}  // namespace workflow
