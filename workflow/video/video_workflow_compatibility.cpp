/*
 * Binds a published workflow definition to a profile of what its nodes can do, then matches that
 * profile against a capability requirement plan and issues a sealed receipt. Profile validation
 * fills an Index step by step (nodes, then roles, gates and checkpoints), and the later bindings
 * for features, repair policies and quality issues are checked against it, so the order of the
 * steps matters. Matching runs that validation first, compares plan and profile by code, and
 * copies the covered codes into the receipt. Failures come back as error texts, often with the
 * offending code or node id appended, and the first one found ends the run.
 */
#include "workflow/video/video_workflow_compatibility.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "workflow/validate.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_production_request.h"

namespace workflow {
namespace {

namespace j = base::json;
using Pair = std::pair<std::string, std::string>;

// An absent list stays absent: sorting does not turn it into an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Sealing and verifying share this rule, so both must see the same canonical form. It strips the
// order of lists: node_ids {"b", "a"} and {"a", "b"} stand for the same binding. A list added to
// the profile whose order carries no meaning needs a sort here too, or a mere reordering would
// break the seal.
const ContentHashRule<VideoWorkflowCompatibilityProfile> kProfileHash{
    .hash = [](VideoWorkflowCompatibilityProfile& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoWorkflowCompatibilityProfile& p) {
          SortStrings(p.supported_operation_families);
          SortStrings(p.supported_transformation_modes);
          // Sorting the records by role leaves the lists inside them as they were, so the inner
          // lists get their own sort.
          if (p.capability_bindings)
            for (auto& b : *p.capability_bindings) SortStrings(b.node_ids);
          SortVideoRecords(p.capability_bindings,
                           [](const VideoWorkflowCapabilityBinding& b) -> const std::string& {
                             return b.capability_role;
                           });
          SortVideoRecords(
              p.quality_gate_bindings,
              [](const VideoWorkflowQualityGateBinding& b) -> const std::string& { return b.gate_code; });
          for (auto& b : p.quality_issue_bindings) SortStrings(b.candidate_node_ids);
          // One gate can have several findings, so gate_code alone would leave ties whose order
          // depends on the input. The pair is the same key that validation requires to be unique.
          SortVideoRecords(p.quality_issue_bindings, [](const VideoWorkflowQualityIssueBinding& b) {
            return Pair(b.gate_code, b.finding_code);
          });
          SortVideoRecords(p.human_checkpoint_bindings,
                           [](const VideoWorkflowCheckpointBinding& b) -> const std::string& {
                             return b.checkpoint_code;
                           });
          for (auto& b : p.method_stage_bindings) SortStrings(b.node_ids);
          SortVideoRecords(p.method_stage_bindings,
                           [](const VideoWorkflowMethodStageBinding& b) -> const std::string& {
                             return b.method_stage_code;
                           });
          // The same feature may be bound under several roles, so the sort key takes both codes,
          // as the duplicate check in validation does.
          SortVideoRecords(p.feature_bindings, [](const VideoWorkflowFeatureBinding& b) {
            return Pair(b.capability_role, b.feature_code);
          });
          for (auto& b : p.repair_policy_bindings) {
            SortStrings(b.repair_capability_roles);
            SortStrings(b.supported_change_actions);
            SortStrings(b.recheck_gate_codes);
            // This list is a plain vector and cannot be absent, so it needs no presence test.
            std::ranges::sort(b.regression_gate_codes);
          }
          SortVideoRecords(
              p.repair_policy_bindings,
              [](const VideoWorkflowRepairPolicyBinding& b) -> const std::string& { return b.policy_code; });
        }};

// The matcher fills these lists in the order of the plan's requirements. Sorting them here keeps
// that order out of the receipt's hash.
const ContentHashRule<VideoWorkflowCompatibilityReceipt> kReceiptHash{
    .hash = [](VideoWorkflowCompatibilityReceipt& r) -> std::string& { return r.content_hash; },
    .canonicalize =
        [](VideoWorkflowCompatibilityReceipt& r) {
          for (auto* list : {&r.covered_capabilities, &r.covered_quality_gates, &r.covered_checkpoints,
                             &r.covered_method_stages, &r.covered_features, &r.covered_repair_policies})
            std::ranges::sort(*list);
        }};

// A null from FindString becomes an empty string, so callers can trim and compare without a null
// test of their own.
std::string StringConfig(const Node& n, std::string_view key) {
  const std::string* s = n.config.FindString(key);
  return s ? *s : std::string();
}

// The member is a list holding the value as one of its texts, exactly.
bool ConfigListContains(const Node& n, std::string_view key, std::string_view value) {
  // A missing list counts as not containing the value. Elements that are not strings are skipped
  // before AsString is reached. Nothing is trimmed, so an entry " qc.a" does not match "qc.a".
  const j::Array* list = n.config.FindArray(key);
  if (!list) return false;
  return std::ranges::any_of(*list, [&](const j::Value& v) { return v.IsString() && v.AsString() == value; });
}

// Builds an error text with two details: Join("x_unbound", "policy.a", "role.b") gives
// "x_unbound:policy.a:role.b".
std::string Join(std::string_view code, std::string_view a, std::string_view b) {
  return std::string(code) + ":" + std::string(a) + ":" + std::string(b);
}

// What one validation builds; discarded at its end.
struct Index {
  // The keys are views of the node ids and the values point at the nodes, both inside the
  // definition, which must therefore outlive the index and stay unchanged while it is in use.
  std::unordered_map<std::string_view, const Node*> nodes;
  // From capability role to the ids of the nodes bound to it. Feature and quality issue checks use
  // the node sets; repair checks only ask whether the role exists.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> roles;
  // From code to the id of the bound node. The later checks only ask whether a code is present.
  std::map<std::string, std::string, std::less<>> gates, checkpoints;
};

// Checks one repair policy on its own and against the rest of the profile. The roles, gates and
// checkpoints of the index must be complete before the call, or a valid reference would be
// reported as unbound. Duplicate policy codes are left to the caller, which sees all the bindings.
base::Status ValidateRepairBinding(const VideoWorkflowRepairPolicyBinding& b, const Index& ix) {
  // Both ends of the attempt range are allowed: 1 and 10 pass, 0 and 11 fail.
  if (!ValidVideoProductionID(b.policy_code) || !ValidVideoProductionID(b.boundary_node_id) ||
      b.max_attempts < 1 || b.max_attempts > 10)
    return base::Fail("video_workflow_compatibility_repair_binding_invalid");
  // The link has to hold from both sides: the binding names the node, and the node, a retry
  // boundary, lists the policy code in its own config. The end test comes first because the other
  // two dereference the iterator.
  auto node = ix.nodes.find(b.boundary_node_id);
  if (node == ix.nodes.end() || node->second->type != "retry_boundary" ||
      !ConfigListContains(*node->second, "repair_policy_codes", b.policy_code))
    return base::Fail("video_workflow_compatibility_repair_boundary_mismatch:" + b.policy_code);
  for (const auto& [code, list] :
       {std::pair{"video_workflow_compatibility_repair_capabilities", &Items(b.repair_capability_roles)},
        {"video_workflow_compatibility_repair_actions", &Items(b.supported_change_actions)},
        {"video_workflow_compatibility_repair_recheck_gates", &Items(b.recheck_gate_codes)},
        {"video_workflow_compatibility_repair_regression_gates", &b.regression_gate_codes}})
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
  // A policy needs something to repair with, something it may change and a gate to check the
  // result. The regression gates are not part of this test.
  if (Items(b.repair_capability_roles).empty() || Items(b.supported_change_actions).empty() ||
      Items(b.recheck_gate_codes).empty())
    return base::Fail("video_workflow_compatibility_repair_binding_baseline_required");
  for (const std::string& role : Items(b.repair_capability_roles))
    if (!ix.roles.contains(role))
      return base::Fail(Join("video_workflow_compatibility_repair_capability_unbound", b.policy_code, role));
  // Recheck and regression gates alike must be gates that this profile binds, so a policy cannot
  // point at a check the workflow does not declare.
  for (const auto* list : {&Items(b.recheck_gate_codes), &b.regression_gate_codes})
    for (const std::string& gate : *list)
      if (!ix.gates.contains(gate))
        return base::Fail(Join("video_workflow_compatibility_repair_gate_unbound", b.policy_code, gate));
  // An empty code means the policy has no confirmation step, which is valid here. The matcher
  // refuses it later if the plan asks for confirmation.
  if (!b.confirmation_checkpoint_code.empty() && !ix.checkpoints.contains(b.confirmation_checkpoint_code))
    return base::Fail(Join("video_workflow_compatibility_repair_checkpoint_unbound", b.policy_code,
                           b.confirmation_checkpoint_code));
  return base::Ok();
}

}  // namespace

// Runs none of the validation below. The argument is const, so the caller has to go on with the
// returned record to have the seal.
base::Result<VideoWorkflowCompatibilityProfile> SealVideoWorkflowCompatibilityProfile(
    const VideoWorkflowCompatibilityProfile& profile) {
  return SealContentHash(profile, kProfileHash);
}

// Accepts a profile only if its bindings agree with this very definition. Identity and digest come
// first, then the bindings in order of dependence: roles, gates and checkpoints before repair
// policies, and repair policies before the quality issues that refer to them.
base::Status ValidateVideoWorkflowCompatibilityProfile(const Definition& d,
                                                       const VideoWorkflowCompatibilityProfile& p) {
  if (p.schema != kVideoWorkflowCompatibilityProfileSchema)
    return base::Fail("video_workflow_compatibility_profile_schema_unsupported");
  if (!ValidVideoProductionID(p.profile_id) || p.version <= 0 || base::IsBlank(p.application_id) ||
      !ValidVideoProductionID(p.workflow_id) || p.workflow_version <= 0)
    return base::Fail("video_workflow_compatibility_profile_identity_invalid");
  // All three statuses can pass validation, so a proposed or retired profile can still be checked.
  // Only the matcher insists on "validated".
  if (!InVocabularyTrimmed(p.status, {"proposed", "validated", "retired"}))
    return base::Fail("video_workflow_compatibility_profile_status_invalid");
  if (!Validate(d).valid) return base::Fail("video_workflow_compatibility_definition_invalid");
  if (d.status != "published" || d.version <= 0)
    return base::Fail("video_workflow_compatibility_definition_not_published");
  // The digest is computed afresh from the definition rather than taken from the caller. A profile
  // made for other workflow content therefore fails, even when the id and version number are
  // unchanged.
  auto digest = Digest(d);
  if (!digest) return std::unexpected(digest.error());
  if (p.application_id != d.application_id || p.workflow_id != d.workflow_id ||
      p.workflow_version != d.version || p.workflow_content_hash != *digest)
    return base::Fail("video_workflow_compatibility_profile_workflow_mismatch");
  // These four lists must have entries. Checkpoints, method stages, features, repair policies and
  // quality issues may be left out, and their loops below then do nothing.
  if (Items(p.supported_operation_families).empty() || Items(p.supported_transformation_modes).empty() ||
      Items(p.capability_bindings).empty() || Items(p.quality_gate_bindings).empty())
    return base::Fail("video_workflow_compatibility_profile_baseline_required");
  if (auto st =
          UniqueNonEmpty("video_workflow_compatibility_operation_families", p.supported_operation_families);
      !st)
    return st;
  for (const std::string& f : Items(p.supported_operation_families))
    if (!IsVideoOperationFamily(f))
      return base::Fail("video_workflow_compatibility_operation_family_invalid:" + f);
  if (auto st = UniqueNonEmpty("video_workflow_compatibility_transformation_modes",
                               p.supported_transformation_modes);
      !st)
    return st;
  for (const std::string& m : Items(p.supported_transformation_modes))
    if (!IsVideoTransformationMode(m))
      return base::Fail("video_workflow_compatibility_transformation_mode_invalid:" + m);

  Index ix;
  for (const Node& n : Items(d.nodes)) ix.nodes.emplace(n.id, &n);
  // Such a node rejects the whole definition, whether or not a binding mentions it.
  for (const Node& n : Items(d.nodes))
    if (n.type == "skill" || n.type == "harness_task")
      return base::Fail(Join("video_workflow_compatibility_implementation_node_forbidden", n.id, n.type));

  // Gathers node ids across all roles, for the reverse check after this loop.
  std::unordered_set<std::string> claimed;
  for (const VideoWorkflowCapabilityBinding& b : Items(p.capability_bindings)) {
    if (!ValidVideoProductionID(b.capability_role) || Items(b.node_ids).empty())
      return base::Fail("video_workflow_compatibility_capability_binding_invalid");
    // This test has to come before the operator[] below, which creates the entry and would make
    // every role look like a duplicate.
    if (ix.roles.contains(b.capability_role))
      return base::Fail("video_workflow_compatibility_capability_duplicate:" + b.capability_role);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_capability_nodes", b.node_ids); !st) return st;
    auto& set = ix.roles[b.capability_role];
    for (const std::string& id : Items(b.node_ids)) {
      // The node's own capability_ref, trimmed, must equal the role. As a node has one such value,
      // it cannot be bound to two different roles.
      auto n = ix.nodes.find(id);
      if (n == ix.nodes.end() || n->second->type != "capability" ||
          base::TrimSpace(StringConfig(*n->second, "capability_ref")) != b.capability_role)
        return base::Fail(
            Join("video_workflow_compatibility_capability_node_mismatch", b.capability_role, id));
      set.insert(id);
      claimed.insert(id);
    }
  }
  // The loop above proves that each binding has a fitting node; this one proves that each
  // capability node has a binding. With capability nodes c1 and c2 and a binding for c1 alone, the
  // error ends in ":c2".
  for (const Node& n : Items(d.nodes))
    if (n.type == "capability" && !claimed.contains(n.id))
      return base::Fail("video_workflow_compatibility_capability_node_undeclared:" + n.id);

  for (const VideoWorkflowQualityGateBinding& b : Items(p.quality_gate_bindings)) {
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.node_id))
      return base::Fail("video_workflow_compatibility_gate_binding_invalid");
    // Uniqueness is by gate code only. Two gates may share a node, provided that the node lists
    // both codes.
    if (ix.gates.contains(b.gate_code))
      return base::Fail("video_workflow_compatibility_gate_duplicate:" + b.gate_code);
    auto n = ix.nodes.find(b.node_id);
    if (n == ix.nodes.end() || n->second->type != "capability" ||
        !ConfigListContains(*n->second, "quality_gate_codes", b.gate_code))
      return base::Fail(Join("video_workflow_compatibility_gate_node_mismatch", b.gate_code, b.node_id));
    ix.gates.emplace(b.gate_code, b.node_id);
  }

  for (const VideoWorkflowCheckpointBinding& b : p.human_checkpoint_bindings) {
    if (!ValidVideoProductionID(b.checkpoint_code) || !ValidVideoProductionID(b.node_id))
      return base::Fail("video_workflow_compatibility_checkpoint_binding_invalid");
    if (ix.checkpoints.contains(b.checkpoint_code))
      return base::Fail("video_workflow_compatibility_checkpoint_duplicate:" + b.checkpoint_code);
    auto n = ix.nodes.find(b.node_id);
    // A checkpoint has to sit on a node of one of these three types, and the node must list the
    // checkpoint code itself.
    if (n == ix.nodes.end() ||
        !InVocabularyTrimmed(n->second->type, {"approval", "confirmation", "user_input"}) ||
        !ConfigListContains(*n->second, "checkpoint_codes", b.checkpoint_code))
      return base::Fail(
          Join("video_workflow_compatibility_checkpoint_node_mismatch", b.checkpoint_code, b.node_id));
    ix.checkpoints.emplace(b.checkpoint_code, b.node_id);
  }

  // Serves only to find duplicates; no later step of the validation reads it.
  std::set<std::string, std::less<>> stages;
  for (const VideoWorkflowMethodStageBinding& b : p.method_stage_bindings) {
    if (!ValidVideoProductionID(b.method_stage_code) || Items(b.node_ids).empty())
      return base::Fail("video_workflow_compatibility_method_stage_binding_invalid");
    if (!stages.insert(b.method_stage_code).second)
      return base::Fail("video_workflow_compatibility_method_stage_duplicate:" + b.method_stage_code);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_method_stage_nodes", b.node_ids); !st)
      return st;
    for (const std::string& id : Items(b.node_ids)) {
      auto n = ix.nodes.find(id);
      // The node type is not tested here, unlike for capabilities and gates. A node holds a single
      // method_stage_code, so it can serve only one stage.
      if (n == ix.nodes.end() ||
          base::TrimSpace(StringConfig(*n->second, "method_stage_code")) != b.method_stage_code)
        return base::Fail(
            Join("video_workflow_compatibility_method_stage_node_mismatch", b.method_stage_code, id));
    }
  }

  // Keyed by role and feature: ("r.a", "f") and ("r.b", "f") can stand together, while a second
  // ("r.a", "f") is a duplicate even if it names another node.
  std::set<Pair> features;
  for (const VideoWorkflowFeatureBinding& b : p.feature_bindings) {
    if (!ValidVideoProductionID(b.feature_code) || !ValidVideoProductionID(b.capability_role) ||
        !ValidVideoProductionID(b.node_id))
      return base::Fail("video_workflow_compatibility_feature_binding_invalid");
    if (!features.emplace(b.capability_role, b.feature_code).second)
      return base::Fail(
          Join("video_workflow_compatibility_feature_duplicate", b.capability_role, b.feature_code));
    // Three things must agree: the role is bound, the node belongs to that role, and the node
    // lists the feature in its config.
    auto role = ix.roles.find(b.capability_role);
    auto n = ix.nodes.find(b.node_id);
    if (role == ix.roles.end() || !role->second.contains(b.node_id) || n == ix.nodes.end() ||
        !ConfigListContains(*n->second, "supported_feature_constraints", b.feature_code))
      return base::Fail(
          Join("video_workflow_compatibility_feature_node_mismatch", b.feature_code, b.node_id));
  }

  // Points into the profile's own bindings, so that each quality issue below can reach the roles
  // its policy may use.
  std::map<std::string, const VideoWorkflowRepairPolicyBinding*, std::less<>> policies;
  for (const VideoWorkflowRepairPolicyBinding& b : p.repair_policy_bindings) {
    // Possible only at this point, since roles, gates and checkpoints are all indexed by now.
    if (auto st = ValidateRepairBinding(b, ix); !st) return st;
    if (!policies.emplace(b.policy_code, &b).second)
      return base::Fail("video_workflow_compatibility_repair_policy_duplicate:" + b.policy_code);
  }

  std::set<Pair> findings;
  for (const VideoWorkflowQualityIssueBinding& b : p.quality_issue_bindings) {
    // The lookup may give end; the condition below rejects that case before policy is dereferenced
    // further down.
    auto policy = policies.find(b.policy_code);
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.finding_code) ||
        !ValidVideoProductionID(b.issue_code) || !ValidVideoProductionID(b.policy_code) ||
        !ix.gates.contains(b.gate_code) || policy == policies.end() || Items(b.candidate_node_ids).empty())
      return base::Fail("video_workflow_compatibility_quality_issue_binding_invalid");
    // Within a gate a finding may appear once, so it leads to one issue code and one repair
    // policy.
    if (!findings.emplace(b.gate_code, b.finding_code).second)
      return base::Fail(
          Join("video_workflow_compatibility_quality_issue_duplicate", b.gate_code, b.finding_code));
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_quality_issue_nodes", b.candidate_node_ids);
        !st)
      return st;
    for (const std::string& id : Items(b.candidate_node_ids)) {
      // A candidate node must belong to a role that the policy may repair with. If the policy
      // allows only "edit", bound to {n1, n2}, then n1 passes and a node n3 bound to "render" is
      // refused.
      const bool authorized =
          std::ranges::any_of(Items(policy->second->repair_capability_roles), [&](const auto& r) {
            auto role = ix.roles.find(r);
            return role != ix.roles.end() && role->second.contains(id);
          });
      if (!authorized)
        return base::Fail(
            Join("video_workflow_compatibility_quality_issue_node_unauthorized", b.issue_code, id));
    }
  }

  // The seal is checked last, so an unsealed draft gets its content errors reported first. The
  // form of the hash is tested before the content is hashed and compared.
  if (p.created_at.IsZero() || !ValidSHA256Ref(p.content_hash))
    return base::Fail("video_workflow_compatibility_profile_seal_required");
  return VerifyContentHash(p, kProfileHash,
                           {.mismatch = "video_workflow_compatibility_profile_content_hash_mismatch"});
}

namespace {

template <class T>
bool In(const std::set<T, std::less<>>& set, const T& value) {
  return set.contains(value);
}
// Both overloads compare exactly, without trimming; they differ only in whether the list can be
// absent.
bool InList(const VideoStrings& list, std::string_view v) {
  return std::ranges::find(Items(list), v) != Items(list).end();
}
bool InList(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

}  // namespace

// Shows that the workflow covers the plan and returns a sealed receipt, or the first gap as an
// error. Most checks ask whether the profile offers what the plan needs; the forbidden
// capabilities and the quality issue bindings are checked the other way round.
base::Result<VideoWorkflowCompatibilityReceipt> MatchVideoWorkflowCompatibility(
    const VideoCapabilityRequirementPlan& plan, const Definition& definition,
    const VideoWorkflowCompatibilityProfile& p) {
  // Both inputs are validated in full before any comparison, so the steps below can rely on the
  // profile's codes being unique and tied to real nodes.
  if (auto st = ValidateVideoCapabilityRequirementPlan(plan); !st) return std::unexpected(st.error());
  if (auto st = ValidateVideoWorkflowCompatibilityProfile(definition, p); !st)
    return std::unexpected(st.error());
  if (p.status != "validated") return base::Fail("video_workflow_compatibility_profile_not_validated");
  if (p.application_id != plan.application_id)
    return base::Fail("video_workflow_compatibility_application_mismatch");
  if (!InList(p.supported_operation_families, plan.operation_family))
    return base::Fail("video_workflow_compatibility_operation_family_unsupported:" + plan.operation_family);
  if (!InList(p.supported_transformation_modes, plan.transformation_mode))
    return base::Fail("video_workflow_compatibility_transformation_mode_unsupported:" +
                      plan.transformation_mode);

  // Features are kept in two forms. A constraint on a capability needs the exact pair of role and
  // feature, while a feature required of the workflow as a whole may be bound under any role.
  std::set<std::string, std::less<>> roles, gates, checkpoints, stages, features;
  std::set<Pair> feature_pairs;
  for (const auto& b : Items(p.capability_bindings)) roles.insert(b.capability_role);
  for (const auto& b : p.feature_bindings) {
    feature_pairs.emplace(b.capability_role, b.feature_code);
    features.insert(b.feature_code);
  }
  for (const auto& b : Items(p.quality_gate_bindings)) gates.insert(b.gate_code);
  for (const auto& b : p.human_checkpoint_bindings) checkpoints.insert(b.checkpoint_code);
  for (const auto& b : p.method_stage_bindings) stages.insert(b.method_stage_code);

  VideoWorkflowCompatibilityReceipt r;
  for (const VideoCapabilityRequirement& q : Items(plan.requirements)) {
    // A role that is not required may be missing, but its feature constraints are checked all the
    // same. An optional role "music" without constraints passes when unbound; with a constraint
    // "loop" it fails unless that pair is bound.
    const bool required = q.requirement == "required";
    if (required && !In(roles, q.capability_role))
      return base::Fail("video_workflow_compatibility_capability_missing:" + q.capability_role);
    for (const std::string& f : q.feature_constraints)
      if (!feature_pairs.contains(Pair(q.capability_role, f)))
        return base::Fail(
            Join("video_workflow_compatibility_capability_feature_missing", q.capability_role, f));
    // Only required roles enter the receipt; an optional one is not listed even when the workflow
    // has it.
    if (required) r.covered_capabilities.push_back(q.capability_role);
  }
  // Looking at the bound roles is enough, because validation has already refused any capability
  // node that no binding declares.
  for (const std::string& f : plan.forbidden_capabilities)
    if (In(roles, f)) return base::Fail("video_workflow_compatibility_forbidden_capability_present:" + f);
  for (const VideoQualityGateRequirement& q : Items(plan.quality_gate_requirements)) {
    if (!In(gates, q.gate_code))
      return base::Fail("video_workflow_compatibility_quality_gate_missing:" + q.gate_code);
    r.covered_quality_gates.push_back(q.gate_code);
  }
  for (const VideoHumanCheckpointRequirement& q : plan.human_checkpoint_requirements) {
    if (!In(checkpoints, q.checkpoint_code))
      return base::Fail("video_workflow_compatibility_checkpoint_missing:" + q.checkpoint_code);
    r.covered_checkpoints.push_back(q.checkpoint_code);
  }
  for (const std::string& s : plan.required_method_stages)
    if (!In(stages, s)) return base::Fail("video_workflow_compatibility_method_stage_missing:" + s);
  for (const std::string& f : plan.workflow_feature_requirements)
    if (!In(features, f)) return base::Fail("video_workflow_compatibility_feature_missing:" + f);

  std::map<std::string, const VideoWorkflowRepairPolicyBinding*, std::less<>> bindings;
  for (const auto& b : p.repair_policy_bindings) bindings.emplace(b.policy_code, &b);
  for (const VideoRepairPolicyRequirement& q : plan.repair_policy_requirements) {
    auto it = bindings.find(q.policy_code);
    if (it == bindings.end())
      return base::Fail("video_workflow_compatibility_repair_policy_missing:" + q.policy_code);
    const VideoWorkflowRepairPolicyBinding& b = *it->second;
    // The limits must be equal, not merely sufficient: a plan with 3 attempts is refused by a
    // binding with 5 as well as by one with 2.
    if (b.max_attempts != q.max_attempts)
      return base::Fail("video_workflow_compatibility_repair_attempt_limit_mismatch:" + q.policy_code);
    // The binding may support more roles and actions than the plan allows. These loops only look
    // for entries of the plan that it lacks.
    for (const std::string& role : Items(q.allowed_repair_capability_roles))
      if (!InList(b.repair_capability_roles, role))
        return base::Fail(
            Join("video_workflow_compatibility_repair_capability_missing", q.policy_code, role));
    for (const std::string& action : Items(q.allowed_change_actions))
      if (!InList(b.supported_change_actions, action))
        return base::Fail(Join("video_workflow_compatibility_repair_action_missing", q.policy_code, action));
    // Each gate must be bound in the workflow and also belong to this policy. Either list of the
    // binding will do, so a recheck gate of the plan may be found among the binding's regression
    // gates.
    for (const auto* list : {&Items(q.required_recheck_gates), &q.regression_gate_refs})
      for (const std::string& gate : *list) {
        if (!In(gates, gate))
          return base::Fail(Join("video_workflow_compatibility_repair_gate_missing", q.policy_code, gate));
        if (!InList(b.recheck_gate_codes, gate) && !InList(b.regression_gate_codes, gate))
          return base::Fail(Join("video_workflow_compatibility_repair_gate_unbound", q.policy_code, gate));
      }
    // A confirmation checkpoint matters only if the plan names conditions for it; otherwise the
    // binding may leave it empty.
    if (!q.requires_confirmation_when.empty() &&
        (b.confirmation_checkpoint_code.empty() || !In(checkpoints, b.confirmation_checkpoint_code)))
      return base::Fail("video_workflow_compatibility_repair_confirmation_missing:" + q.policy_code);
    r.covered_repair_policies.push_back(q.policy_code);
  }
  std::map<std::string, const VideoRepairPolicyRequirement*, std::less<>> requirements;
  for (const auto& q : plan.repair_policy_requirements) requirements.emplace(q.policy_code, &q);
  // Here the profile has to be backed by the plan. The plan must require the policy, count the
  // issue as repairable and name the gate for recheck or regression. One binding beyond that makes
  // the workflow incompatible, even if every need of the plan is met.
  for (const VideoWorkflowQualityIssueBinding& b : p.quality_issue_bindings) {
    auto it = requirements.find(b.policy_code);
    if (it == requirements.end() || !InList(it->second->repairable_issue_codes, b.issue_code) ||
        (!InList(it->second->required_recheck_gates, b.gate_code) &&
         !InList(it->second->regression_gate_refs, b.gate_code)))
      return base::Fail(
          Join("video_workflow_compatibility_quality_issue_authority_mismatch", b.gate_code, b.issue_code));
  }

  r.schema = std::string(kVideoWorkflowCompatibilityReceiptSchema);
  // The hashes of plan, profile and workflow tie the receipt to exactly these contents, not just
  // to their ids.
  r.requirement_plan_hash = plan.content_hash;
  r.compatibility_profile_id = p.profile_id;
  r.compatibility_profile_hash = p.content_hash;
  r.application_id = p.application_id;
  r.workflow_id = p.workflow_id;
  r.workflow_version = p.workflow_version;
  r.workflow_content_hash = p.workflow_content_hash;
  r.decision = "compatible";
  // These two lists can be copied whole, since the loops above returned an error for any entry
  // that was not covered.
  r.covered_method_stages = plan.required_method_stages;
  r.covered_features = plan.workflow_feature_requirements;
  // Every field must be set by now: a change after sealing would no longer agree with the content
  // hash.
  auto sealed = SealVideoWorkflowCompatibilityReceipt(r);
  if (!sealed) return sealed;
  // A match is only as good as its receipt: one that no checker accepts is no match.
  if (auto st = ValidateVideoWorkflowCompatibilityReceipt(*sealed); !st) return std::unexpected(st.error());
  return sealed;
}

base::Result<VideoWorkflowCompatibilityReceipt> SealVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt) {
  return SealContentHash(receipt, kReceiptHash);
}

// Works on the receipt alone. It checks the form of the plan, profile and workflow hashes and the
// receipt's own seal, but it has no plan or profile to compare them with; that is up to a caller
// who holds them.
base::Status ValidateVideoWorkflowCompatibilityReceipt(const VideoWorkflowCompatibilityReceipt& r) {
  if (r.schema != kVideoWorkflowCompatibilityReceiptSchema || r.decision != "compatible" ||
      !ValidSHA256Ref(r.requirement_plan_hash) || !ValidVideoProductionID(r.compatibility_profile_id) ||
      !ValidSHA256Ref(r.compatibility_profile_hash) || base::IsBlank(r.application_id) ||
      !ValidVideoProductionID(r.workflow_id) || r.workflow_version <= 0 ||
      !ValidSHA256Ref(r.workflow_content_hash) || !ValidSHA256Ref(r.content_hash))
    return base::Fail("video_workflow_compatibility_receipt_invalid");
  // Because the matcher runs this check on its own result, a plan whose capabilities are all
  // optional gets no receipt: its covered_capabilities would be empty.
  if (r.covered_capabilities.empty() || r.covered_quality_gates.empty())
    return base::Fail("video_workflow_compatibility_receipt_coverage_required");
  return VerifyContentHash(r, kReceiptHash,
                           {.mismatch = "video_workflow_compatibility_receipt_content_hash_mismatch"});
}

}  // namespace workflow
