/*
 * Seals a compatibility profile with a content hash and checks it against the workflow definition
 * it describes. Validation runs from the profile's own identity, through its match with the
 * definition, to the bindings, and returns the first error it meets. The bindings are checked in
 * order of dependence: capability roles, gates and checkpoints fill an index of the call, which
 * the feature, repair and issue checks then look up. The seal comes last and uses the same hash
 * rule as sealing, so both sides put the lists in the same order before hashing.
 */
#include "workflow/video_workflow_compatibility.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "workflow/validate.h"
#include "workflow/video_capability_requirement_plan.h"
#include "workflow/video_production_request.h"

namespace workflow {
namespace {

namespace j = base::json;
using Pair = std::pair<std::string, std::string>;

// An absent list is left absent and not turned into an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Sealing and verifying share this rule. canonicalize reorders the profile it is handed, so that
// two profiles that differ just in the order of their lists get the same hash. A new list whose
// order carries no meaning has to be sorted here too, or its order becomes part of the hash.
const ContentHashRule<VideoWorkflowCompatibilityProfile> kProfileHash{
    .hash = [](VideoWorkflowCompatibilityProfile& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoWorkflowCompatibilityProfile& p) {
          SortStrings(p.supported_operation_families);
          SortStrings(p.supported_transformation_modes);
          // This list can be absent, hence the test before the loop. Node ids are sorted before
          // the bindings that hold them, so a binding already has its final content when the outer
          // sort looks at it.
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
          // The key is gate first, then finding: (g1, f2) comes before (g2, f1). One gate may have
          // many findings, so the gate code alone would not settle the order.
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
          // Role first, then feature, the same pair that validation requires to be unique.
          SortVideoRecords(p.feature_bindings, [](const VideoWorkflowFeatureBinding& b) {
            return Pair(b.capability_role, b.feature_code);
          });
          for (auto& b : p.repair_policy_bindings) {
            SortStrings(b.repair_capability_roles);
            SortStrings(b.supported_change_actions);
            SortStrings(b.recheck_gate_codes);
            // This list is a plain vector and cannot be absent, so it is sorted without
            // SortStrings.
            std::ranges::sort(b.regression_gate_codes);
          }
          SortVideoRecords(
              p.repair_policy_bindings,
              [](const VideoWorkflowRepairPolicyBinding& b) -> const std::string& { return b.policy_code; });
        }};

// A missing text and an empty one look the same to the caller; both fail the comparison with a
// non-empty role or stage code.
std::string StringConfig(const Node& n, std::string_view key) {
  const std::string* s = n.config.FindString(key);
  return s ? *s : std::string();
}

// The member is a list holding the value as one of its texts, exactly.
bool ConfigListContains(const Node& n, std::string_view key, std::string_view value) {
  const j::Array* list = n.config.FindArray(key);
  if (!list) return false;
  // Entries that are not text are passed over and cause no error. The type test has to come before
  // AsString. The value is compared without trimming, so an entry " g1 " does not match g1.
  return std::ranges::any_of(*list, [&](const j::Value& v) { return v.IsString() && v.AsString() == value; });
}

// Both parts are written even when empty. For example code_x with g1 and n1 gives code_x:g1:n1.
std::string Join(std::string_view code, std::string_view a, std::string_view b) {
  return std::string(code) + ":" + std::string(a) + ":" + std::string(b);
}

// What one validation builds; discarded at its end.
struct Index {
  // Keys and pointers refer to the nodes of the definition, so the definition must stay alive and
  // unchanged while the index is in use.
  std::unordered_map<std::string_view, const Node*> nodes;
  // Maps a capability role to the node ids bound to it. Feature and issue checks ask for
  // membership in these sets.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> roles;
  // Each maps a code to the id of its node. Later checks ask just whether a code is present.
  std::map<std::string, std::string, std::less<>> gates, checkpoints;
};

// Checks one repair policy against the index. Roles, gates and checkpoints must be complete by
// then, since a code not yet entered would be reported as unbound.
base::Status ValidateRepairBinding(const VideoWorkflowRepairPolicyBinding& b, const Index& ix) {
  // The attempt limit is inclusive on both ends: 1 and 10 pass, 0 and 11 fail.
  if (!ValidVideoProductionID(b.policy_code) || !ValidVideoProductionID(b.boundary_node_id) ||
      b.max_attempts < 1 || b.max_attempts > 10)
    return base::Fail("video_workflow_compatibility_repair_binding_invalid");
  // Both sides have to agree: the profile names the boundary node, and that node's config must
  // list the policy code. Naming a retry boundary that does not know the policy is a mismatch.
  auto node = ix.nodes.find(b.boundary_node_id);
  if (node == ix.nodes.end() || node->second->type != "retry_boundary" ||
      !ConfigListContains(*node->second, "repair_policy_codes", b.policy_code))
    return base::Fail("video_workflow_compatibility_repair_boundary_mismatch:" + b.policy_code);
  if (auto st = UniqueNonEmpty("video_workflow_compatibility_repair_capabilities", b.repair_capability_roles);
      !st)
    return st;
  if (auto st = UniqueNonEmpty("video_workflow_compatibility_repair_actions", b.supported_change_actions);
      !st)
    return st;
  if (auto st = UniqueNonEmpty("video_workflow_compatibility_repair_recheck_gates", b.recheck_gate_codes);
      !st)
    return st;
  if (auto st =
          UniqueNonEmpty("video_workflow_compatibility_repair_regression_gates", b.regression_gate_codes);
      !st)
    return st;
  // Roles, actions and recheck gates must each have an entry. Regression gates are left out of
  // this test, so it does not demand any.
  if (Items(b.repair_capability_roles).empty() || Items(b.supported_change_actions).empty() ||
      Items(b.recheck_gate_codes).empty())
    return base::Fail("video_workflow_compatibility_repair_binding_baseline_required");
  for (const std::string& role : Items(b.repair_capability_roles))
    if (!ix.roles.contains(role))
      return base::Fail(Join("video_workflow_compatibility_repair_capability_unbound", b.policy_code, role));
  // Pointers let one loop cover both lists without copying them. Recheck gates go first, so a gate
  // unbound in both lists is reported from there.
  for (const auto* list : {&Items(b.recheck_gate_codes), &b.regression_gate_codes})
    for (const std::string& gate : *list)
      if (!ix.gates.contains(gate))
        return base::Fail(Join("video_workflow_compatibility_repair_gate_unbound", b.policy_code, gate));
  // An empty code means that the policy asks for no confirmation; any other code must belong to a
  // bound checkpoint.
  if (!b.confirmation_checkpoint_code.empty() && !ix.checkpoints.contains(b.confirmation_checkpoint_code))
    return base::Fail(Join("video_workflow_compatibility_repair_checkpoint_unbound", b.policy_code,
                           b.confirmation_checkpoint_code));
  return base::Ok();
}

}  // namespace

// Works on a const profile and returns the sealed one as the result. The bindings are not checked
// here, so a sealed profile can still fail validation.
base::Result<VideoWorkflowCompatibilityProfile> SealVideoWorkflowCompatibilityProfile(
    const VideoWorkflowCompatibilityProfile& profile) {
  return SealContentHash(profile, kProfileHash);
}

// Returns the first failure, so the order of the blocks decides which code a caller sees for a
// profile with several errors. Nothing in the definition or the profile is changed.
base::Status ValidateVideoWorkflowCompatibilityProfile(const Definition& d,
                                                       const VideoWorkflowCompatibilityProfile& p) {
  if (p.schema != kVideoWorkflowCompatibilityProfileSchema)
    return base::Fail("video_workflow_compatibility_profile_schema_unsupported");
  if (!ValidVideoProductionID(p.profile_id) || p.version <= 0 || base::IsBlank(p.application_id) ||
      !ValidVideoProductionID(p.workflow_id) || p.workflow_version <= 0)
    return base::Fail("video_workflow_compatibility_profile_identity_invalid");
  // Proposed and retired profiles pass as well. A caller that needs a validated one has to look at
  // the status itself.
  if (!InVocabularyTrimmed(p.status, {"proposed", "validated", "retired"}))
    return base::Fail("video_workflow_compatibility_profile_status_invalid");
  // The definition is checked as a whole before its digest is taken or its nodes are indexed, so
  // the steps below work on an accepted definition.
  if (!Validate(d).valid) return base::Fail("video_workflow_compatibility_definition_invalid");
  if (d.status != "published" || d.version <= 0)
    return base::Fail("video_workflow_compatibility_definition_not_published");
  // A failure to build the digest is handed on with its own error text, not with a code of this
  // check.
  auto digest = Digest(d);
  if (!digest) return std::unexpected(digest.error());
  // Ties the profile to one exact definition. The digest is compared as well as the version, so a
  // definition with other content under the same version number does not match.
  if (p.application_id != d.application_id || p.workflow_id != d.workflow_id ||
      p.workflow_version != d.version || p.workflow_content_hash != *digest)
    return base::Fail("video_workflow_compatibility_profile_workflow_mismatch");
  // These four lists must have entries. Checkpoints, stages, features, repair policies and issues
  // are not demanded and may be empty.
  if (Items(p.supported_operation_families).empty() || Items(p.supported_transformation_modes).empty() ||
      Items(p.capability_bindings).empty() || Items(p.quality_gate_bindings).empty())
    return base::Fail("video_workflow_compatibility_profile_baseline_required");
  // Repeated or blank entries are looked for before the vocabulary, so a family listed twice is
  // reported as a list error even when its name is also unknown.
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
  // The pointers lead into the definition's own node list; no node is copied.
  for (const Node& n : Items(d.nodes)) ix.nodes.emplace(n.id, &n);
  for (const Node& n : Items(d.nodes))
    if (n.type == "skill" || n.type == "harness_task")
      return base::Fail(Join("video_workflow_compatibility_implementation_node_forbidden", n.id, n.type));

  // Collects the bound node ids of all roles, for the reverse check after the loop.
  std::unordered_set<std::string> claimed;
  for (const VideoWorkflowCapabilityBinding& b : Items(p.capability_bindings)) {
    if (!ValidVideoProductionID(b.capability_role) || Items(b.node_ids).empty())
      return base::Fail("video_workflow_compatibility_capability_binding_invalid");
    // Has to come before the [] access below, which creates the entry and would make a new role
    // look like a duplicate.
    if (ix.roles.contains(b.capability_role))
      return base::Fail("video_workflow_compatibility_capability_duplicate:" + b.capability_role);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_capability_nodes", b.node_ids); !st) return st;
    // The reference stays valid while the loop fills the set, since a std::map does not move its
    // entries.
    auto& set = ix.roles[b.capability_role];
    for (const std::string& id : Items(b.node_ids)) {
      auto n = ix.nodes.find(id);
      // The node's capability_ref, trimmed, must equal the role. A node has one such text, so it
      // cannot be bound to two different roles: a node with the ref upscale fails under a role
      // denoise.
      if (n == ix.nodes.end() || n->second->type != "capability" ||
          base::TrimSpace(StringConfig(*n->second, "capability_ref")) != b.capability_role)
        return base::Fail(
            Join("video_workflow_compatibility_capability_node_mismatch", b.capability_role, id));
      set.insert(id);
      claimed.insert(id);
    }
  }
  // The reverse direction: each capability node of the definition must be claimed by a role. With
  // capability nodes n1 and n2 and just n1 bound, the result is the undeclared error for n2.
  for (const Node& n : Items(d.nodes))
    if (n.type == "capability" && !claimed.contains(n.id))
      return base::Fail("video_workflow_compatibility_capability_node_undeclared:" + n.id);

  for (const VideoWorkflowQualityGateBinding& b : Items(p.quality_gate_bindings)) {
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.node_id))
      return base::Fail("video_workflow_compatibility_gate_binding_invalid");
    if (ix.gates.contains(b.gate_code))
      return base::Fail("video_workflow_compatibility_gate_duplicate:" + b.gate_code);
    auto n = ix.nodes.find(b.node_id);
    // The gate must sit on a capability node that lists its code, and by the check above such a
    // node already belongs to a role. Several gates may share one node, but one gate code has one
    // node.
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
    // The checkpoint must sit on one of the three node types that wait for a person, and the node
    // must list the code. An approval node without a binding is not reported, unlike a capability
    // node.
    if (n == ix.nodes.end() ||
        !InVocabularyTrimmed(n->second->type, {"approval", "confirmation", "user_input"}) ||
        !ConfigListContains(*n->second, "checkpoint_codes", b.checkpoint_code))
      return base::Fail(
          Join("video_workflow_compatibility_checkpoint_node_mismatch", b.checkpoint_code, b.node_id));
    ix.checkpoints.emplace(b.checkpoint_code, b.node_id);
  }

  std::set<std::string, std::less<>> stages;
  for (const VideoWorkflowMethodStageBinding& b : p.method_stage_bindings) {
    if (!ValidVideoProductionID(b.method_stage_code) || Items(b.node_ids).empty())
      return base::Fail("video_workflow_compatibility_method_stage_binding_invalid");
    // insert reports whether the code was new, so the duplicate test and the entry are one step.
    if (!stages.insert(b.method_stage_code).second)
      return base::Fail("video_workflow_compatibility_method_stage_duplicate:" + b.method_stage_code);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_method_stage_nodes", b.node_ids); !st)
      return st;
    for (const std::string& id : Items(b.node_ids)) {
      auto n = ix.nodes.find(id);
      // Any node type may carry a stage, as long as its trimmed method_stage_code is the bound
      // one. Since a node holds one such code, two stages cannot share a node.
      if (n == ix.nodes.end() ||
          base::TrimSpace(StringConfig(*n->second, "method_stage_code")) != b.method_stage_code)
        return base::Fail(
            Join("video_workflow_compatibility_method_stage_node_mismatch", b.method_stage_code, id));
    }
  }

  std::set<Pair> features;
  for (const VideoWorkflowFeatureBinding& b : p.feature_bindings) {
    if (!ValidVideoProductionID(b.feature_code) || !ValidVideoProductionID(b.capability_role) ||
        !ValidVideoProductionID(b.node_id))
      return base::Fail("video_workflow_compatibility_feature_binding_invalid");
    // The key is role and feature without the node. A feature may appear under two roles, but the
    // same pair on a second node is a duplicate.
    if (!features.emplace(b.capability_role, b.feature_code).second)
      return base::Fail(
          Join("video_workflow_compatibility_feature_duplicate", b.capability_role, b.feature_code));
    auto role = ix.roles.find(b.capability_role);
    auto n = ix.nodes.find(b.node_id);
    // The node must be bound to the named role and also list the feature itself. The test for a
    // missing role comes first because the next one reads the role's node set.
    if (role == ix.roles.end() || !role->second.contains(b.node_id) || n == ix.nodes.end() ||
        !ConfigListContains(*n->second, "supported_feature_constraints", b.feature_code))
      return base::Fail(
          Join("video_workflow_compatibility_feature_node_mismatch", b.feature_code, b.node_id));
  }

  // Holds pointers into the profile's own list, which the issue loop uses to reach the repair
  // roles of a policy.
  std::map<std::string, const VideoWorkflowRepairPolicyBinding*, std::less<>> policies;
  for (const VideoWorkflowRepairPolicyBinding& b : p.repair_policy_bindings) {
    // Runs before the duplicate test, so a repeated policy with an error of its own is reported
    // for that error.
    if (auto st = ValidateRepairBinding(b, ix); !st) return st;
    if (!policies.emplace(b.policy_code, &b).second)
      return base::Fail("video_workflow_compatibility_repair_policy_duplicate:" + b.policy_code);
  }

  std::set<Pair> findings;
  for (const VideoWorkflowQualityIssueBinding& b : p.quality_issue_bindings) {
    // An unknown policy gives end() here and is rejected in the condition below, before the
    // pointer is used.
    auto policy = policies.find(b.policy_code);
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.finding_code) ||
        !ValidVideoProductionID(b.issue_code) || !ValidVideoProductionID(b.policy_code) ||
        !ix.gates.contains(b.gate_code) || policy == policies.end() || Items(b.candidate_node_ids).empty())
      return base::Fail("video_workflow_compatibility_quality_issue_binding_invalid");
    // A finding of a gate leads to one issue and one policy; a second binding for the same pair is
    // refused even if it names another issue.
    if (!findings.emplace(b.gate_code, b.finding_code).second)
      return base::Fail(
          Join("video_workflow_compatibility_quality_issue_duplicate", b.gate_code, b.finding_code));
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_quality_issue_nodes", b.candidate_node_ids);
        !st)
      return st;
    for (const std::string& id : Items(b.candidate_node_ids)) {
      // A candidate must be a node of at least one role the policy may repair with. If the policy
      // lists upscale and that role holds n1 and n2, the candidate n3 is unauthorized.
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

  // Asks for a creation time and a hash in the right form; whether the hash fits the content is
  // decided in the next step. Profiles with broken bindings have already returned a more precise
  // code by now.
  if (p.created_at.IsZero() || !ValidSHA256Ref(p.content_hash))
    return base::Fail("video_workflow_compatibility_profile_seal_required");
  // Uses the rule that sealing uses, so lists that arrive in another order than at sealing still
  // verify.
  return VerifyContentHash(p, kProfileHash,
                           {.mismatch = "video_workflow_compatibility_profile_content_hash_mismatch"});
}

}  // namespace workflow
