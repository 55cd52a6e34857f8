/*
 * Checks a compatibility profile against a workflow definition and seals it with a content hash
 * that does not depend on the order of its lists. Validation settles identity, definition and
 * vocabularies first, then runs one check per kind of binding over a shared set of indexes. Each
 * check enters its codes into the indexes, and later ones read them, so the order of the checks is
 * part of the contract. The last step seals a second result from the profile and compares the
 * hashes. Errors share one prefix, added in a single helper, and the first failure ends the
 * validation.
 */
#include "workflow/video_workflow_compatibility_profile.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "workflow/validate.h"
#include "workflow/video_production_request.h"

namespace workflow {
namespace {

using Ids = std::set<std::string, std::less<>>;

// Shortens the calls in the checks below, which pass the code without its prefix. UniqueNonEmpty
// is given full names instead, since its errors do not pass through here.
std::unexpected<base::Error> Fail(std::string_view code, std::string_view a = {}, std::string_view b = {}) {
  return FailVideoCompatibility(code, a, b);
}

// Sorts in place and skips an absent list, which stays absent.
void SortStrings(VideoStrings& values) {
  if (values) std::ranges::sort(*values);
}

// Keeps no ordering rules of its own but calls the public canonicalizer, so a change there changes
// the hash of sealed profiles as well.
const ContentHashRule<VideoWorkflowCompatibilityProfile> kProfileHash{
    .hash = [](VideoWorkflowCompatibilityProfile& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoWorkflowCompatibilityProfile& p) { CanonicalizeVideoWorkflowCompatibilityProfile(p); }};

// What one validation builds once and looks up by key.
struct Indexes {
  // Holds pointers to nodes owned by the definition, which has to outlive this object.
  std::map<std::string, const Node*, std::less<>> nodes;
  // Role to its node ids, filled by CheckCapabilities and read by the feature, repair and issue
  // checks.
  std::map<std::string, Ids, std::less<>> roles;
  // The node ids of all roles together, kept so that CheckCapabilities can find capability nodes
  // no role names.
  Ids claimed;
  // Code to node id. The checks test for the presence of a code and do not read the node id back.
  std::map<std::string, std::string, std::less<>> gates, checkpoints;
  Ids stages;
  // Pairs already seen: role and feature for features, gate and finding for issues.
  std::set<std::pair<std::string, std::string>> features, issues;
  // Points into the profile's list of repair policies, so the profile must not change during
  // validation.
  std::map<std::string, const VideoWorkflowRepairPolicyBinding*, std::less<>> policies;

  // Turns an unknown id into null, so callers can test for existence and type in one condition.
  const Node* FindNode(std::string_view id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second;
  }
};

// Refuses two node types wherever they appear in the definition, whether or not a binding names
// them.
base::Status RejectImplementationBoundNodes(const Definition& d) {
  for (const Node& n : Items(d.nodes)) {
    if (n.type == "skill" || n.type == "harness_task")
      return Fail("implementation_node_forbidden", n.id, n.type);
  }
  return base::Ok();
}

// Checks both directions: each bound node must exist and carry the role, and each capability node
// of the definition must be bound. The second half is why this check also needs the definition.
base::Status CheckCapabilities(const Definition& d, const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowCapabilityBinding& b : Items(p.capability_bindings)) {
    if (!ValidVideoProductionID(b.capability_role) || Items(b.node_ids).empty())
      return Fail("capability_binding_invalid");
    // Must stand before the [] access below, which would itself create the entry.
    if (x.roles.contains(b.capability_role)) return Fail("capability_duplicate", b.capability_role);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_capability_nodes", b.node_ids); !st) return st;
    // The entry exists from here on, even while its nodes are still being checked; a failure ends
    // the validation, so a half-filled role is not used.
    Ids& set = x.roles[b.capability_role];
    for (const std::string& id : Items(b.node_ids)) {
      const Node* n = x.FindNode(id);
      // The config text is trimmed but the role is not, so a capability_ref of " upscale " still
      // fits the role upscale. The null test guards the reads that follow it.
      if (!n || n->type != "capability" ||
          base::TrimSpace(StringConfig(n->config, "capability_ref")) != b.capability_role)
        return Fail("capability_node_mismatch", b.capability_role, id);
      set.insert(id);
      x.claimed.insert(id);
    }
  }
  // Runs after all roles are in, because a node may be claimed by the last binding of the list.
  for (const Node& n : Items(d.nodes)) {
    if (n.type == "capability" && !x.claimed.contains(n.id)) return Fail("capability_node_undeclared", n.id);
  }
  return base::Ok();
}

// Fills the gate index that CheckRepairBinding and CheckIssues depend on.
base::Status CheckGates(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowQualityGateBinding& b : Items(p.quality_gate_bindings)) {
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.node_id))
      return Fail("gate_binding_invalid");
    if (x.gates.contains(b.gate_code)) return Fail("gate_duplicate", b.gate_code);
    const Node* n = x.FindNode(b.node_id);
    // Besides existing, the node must name the gate in its own config. A profile therefore cannot
    // attach a gate to a node that does not know it.
    if (!n || n->type != "capability" ||
        !ConfigStringListContains(n->config, "quality_gate_codes", b.gate_code))
      return Fail("gate_node_mismatch", b.gate_code, b.node_id);
    x.gates.emplace(b.gate_code, b.node_id);
  }
  return base::Ok();
}

// Fills the checkpoint index, which repair policies use for their optional confirmation.
base::Status CheckCheckpoints(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowCheckpointBinding& b : p.human_checkpoint_bindings) {
    if (!ValidVideoProductionID(b.checkpoint_code) || !ValidVideoProductionID(b.node_id))
      return Fail("checkpoint_binding_invalid");
    if (x.checkpoints.contains(b.checkpoint_code)) return Fail("checkpoint_duplicate", b.checkpoint_code);
    const Node* n = x.FindNode(b.node_id);
    // Accepts three node types and requires the code in the node's own list. A node may list
    // several codes and so serve several checkpoints.
    if (!n || !InVocabularyTrimmed(n->type, {"approval", "confirmation", "user_input"}) ||
        !ConfigStringListContains(n->config, "checkpoint_codes", b.checkpoint_code))
      return Fail("checkpoint_node_mismatch", b.checkpoint_code, b.node_id);
    x.checkpoints.emplace(b.checkpoint_code, b.node_id);
  }
  return base::Ok();
}

// A stage may span many nodes of any type, but its code may be bound once.
base::Status CheckStages(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowMethodStageBinding& b : p.method_stage_bindings) {
    if (!ValidVideoProductionID(b.method_stage_code) || Items(b.node_ids).empty())
      return Fail("method_stage_binding_invalid");
    if (!x.stages.insert(b.method_stage_code).second)
      return Fail("method_stage_duplicate", b.method_stage_code);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_method_stage_nodes", b.node_ids); !st)
      return st;
    for (const std::string& id : Items(b.node_ids)) {
      const Node* n = x.FindNode(id);
      // Equality with the node's one stage code means that a node cannot stand in two different
      // stages.
      if (!n || base::TrimSpace(StringConfig(n->config, "method_stage_code")) != b.method_stage_code)
        return Fail("method_stage_node_mismatch", b.method_stage_code, id);
    }
  }
  return base::Ok();
}

// Needs the role index, so it has to run after CheckCapabilities.
base::Status CheckFeatures(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowFeatureBinding& b : p.feature_bindings) {
    if (!ValidVideoProductionID(b.feature_code) || !ValidVideoProductionID(b.capability_role) ||
        !ValidVideoProductionID(b.node_id))
      return Fail("feature_binding_invalid");
    // The node is no part of the key: upscale with hdr on n1 and again on n2 is a duplicate, while
    // hdr under a second role is not.
    auto pair = std::make_pair(b.capability_role, b.feature_code);
    if (x.features.contains(pair)) return Fail("feature_duplicate", b.capability_role, b.feature_code);
    auto role = x.roles.find(b.capability_role);
    const Node* n = x.FindNode(b.node_id);
    // Being in the role's set is not enough, since the node must also list the feature. A feature
    // offered by one node of a role is not taken as offered by the others.
    if (role == x.roles.end() || !role->second.contains(b.node_id) || !n ||
        !ConfigStringListContains(n->config, "supported_feature_constraints", b.feature_code))
      return Fail("feature_node_mismatch", b.feature_code, b.node_id);
    // The pair is moved into the set, which is why this is its last use.
    x.features.insert(std::move(pair));
  }
  return base::Ok();
}

// Reads the indexes without changing them. The steps go from the policy's own fields, through its
// boundary node, to the codes it refers to.
base::Status CheckRepairBinding(const VideoWorkflowRepairPolicyBinding& b, const Indexes& x) {
  // The limit runs from 1 to 10 inclusive, so a policy without any attempt is invalid and not a
  // way to switch repair off.
  if (!ValidVideoProductionID(b.policy_code) || !ValidVideoProductionID(b.boundary_node_id) ||
      b.max_attempts < 1 || b.max_attempts > 10)
    return Fail("repair_binding_invalid");
  const Node* boundary = x.FindNode(b.boundary_node_id);
  // The type is compared exactly, and the boundary must list the policy code. The error names the
  // policy and not the node.
  if (!boundary || boundary->type != "retry_boundary" ||
      !ConfigStringListContains(boundary->config, "repair_policy_codes", b.policy_code))
    return Fail("repair_boundary_mismatch", b.policy_code);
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
  // Regression gates are not in this condition; the other three lists need at least one entry.
  if (Items(b.repair_capability_roles).empty() || Items(b.supported_change_actions).empty() ||
      Items(b.recheck_gate_codes).empty())
    return Fail("repair_binding_baseline_required");
  for (const std::string& role : Items(b.repair_capability_roles)) {
    if (!x.roles.contains(role)) return Fail("repair_capability_unbound", b.policy_code, role);
  }
  // Walks both gate lists through pointers, so the error has the same form for either list and
  // does not say which one held the gate.
  for (const auto* gates : {&Items(b.recheck_gate_codes), &b.regression_gate_codes}) {
    for (const std::string& gate : *gates) {
      if (!x.gates.contains(gate)) return Fail("repair_gate_unbound", b.policy_code, gate);
    }
  }
  // An empty checkpoint code is valid and stands for no confirmation. Otherwise CheckCheckpoints
  // must have entered it.
  if (!b.confirmation_checkpoint_code.empty() && !x.checkpoints.contains(b.confirmation_checkpoint_code))
    return Fail("repair_checkpoint_unbound", b.policy_code, b.confirmation_checkpoint_code);
  return base::Ok();
}

// Needs roles, gates and checkpoints, and provides the policies for CheckIssues.
base::Status CheckRepairPolicies(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowRepairPolicyBinding& b : p.repair_policy_bindings) {
    if (auto st = CheckRepairBinding(b, x); !st) return st;
    // Stores the address of the list element and not a copy. emplace refuses a second policy with
    // the same code, which is reported as a duplicate.
    if (!x.policies.emplace(b.policy_code, &b).second) return Fail("repair_policy_duplicate", b.policy_code);
  }
  return base::Ok();
}

// Runs last of the binding checks, because it needs gates, roles and policies together.
base::Status CheckIssues(const VideoWorkflowCompatibilityProfile& p, Indexes& x) {
  for (const VideoWorkflowQualityIssueBinding& b : p.quality_issue_bindings) {
    auto policy = x.policies.find(b.policy_code);
    // A bad id, an unknown gate, an unknown policy and an empty candidate list share one code
    // here. After this condition the policy iterator can be dereferenced.
    if (!ValidVideoProductionID(b.gate_code) || !ValidVideoProductionID(b.finding_code) ||
        !ValidVideoProductionID(b.issue_code) || !ValidVideoProductionID(b.policy_code) ||
        !x.gates.contains(b.gate_code) || policy == x.policies.end() || Items(b.candidate_node_ids).empty())
      return Fail("quality_issue_binding_invalid");
    // One finding of a gate may lead to a single issue. Another issue code for the same pair does
    // not make it distinct.
    auto pair = std::make_pair(b.gate_code, b.finding_code);
    if (x.issues.contains(pair)) return Fail("quality_issue_duplicate", b.gate_code, b.finding_code);
    if (auto st = UniqueNonEmpty("video_workflow_compatibility_quality_issue_nodes", b.candidate_node_ids);
        !st)
      return st;
    for (const std::string& id : Items(b.candidate_node_ids)) {
      // One matching role is enough. With repair roles denoise {n1} and upscale {n2}, the
      // candidates n1 and n2 pass, while n3 fails even if it belongs to some other role.
      const bool authorised =
          std::ranges::any_of(Items(policy->second->repair_capability_roles), [&](const auto& r) {
            auto role = x.roles.find(r);
            return role != x.roles.end() && role->second.contains(id);
          });
      if (!authorised) return Fail("quality_issue_node_unauthorized", b.issue_code, id);
    }
    x.issues.insert(std::move(pair));
  }
  return base::Ok();
}

}  // namespace

// Builds the error text with the common prefix. It returns std::unexpected, so the same call fits
// functions that return a status or a result.
std::unexpected<base::Error> FailVideoCompatibility(std::string_view code, std::string_view a,
                                                    std::string_view b) {
  std::string text = "video_workflow_compatibility_" + std::string(code);
  // gate_duplicate with g1 gives video_workflow_compatibility_gate_duplicate:g1. An empty first
  // part is still written when the second is present, as in code::n1, so the second part keeps its
  // place. With both parts empty no colon is added.
  if (!a.empty() || !b.empty()) text += ":" + std::string(a);
  if (!b.empty()) text += ":" + std::string(b);
  return base::Fail(text);
}

// Decides which modes a profile may list; any other value ends validation with
// transformation_mode_invalid.
bool IsVideoTransformationMode(std::string_view value) {
  return InVocabularyTrimmed(
      value, {"technical_restoration", "faithful_enhancement", "editorial_reconstruction", "creative_remake",
              "generative_expansion", "concept_reinterpretation"});
}

// Returns a copy, with the empty string for a missing text, so callers can trim and compare
// without a null test.
std::string StringConfig(const base::json::Object& config, std::string_view key) {
  const std::string* text = config.FindString(key);
  return text ? *text : std::string();
}

bool ConfigStringListContains(const base::json::Object& config, std::string_view key,
                              std::string_view value) {
  const base::json::Array* list = config.FindArray(key);
  if (!list) return false;
  // Numbers, objects and other non-text entries count as no match. The comparison is exact, in
  // contrast to the trimmed comparison of single config texts.
  return std::ranges::any_of(*list, [&](const base::json::Value& v) {
    const std::string* text = v.IfString();
    return text && *text == value;
  });
}

// Each binding's own lists first, so that ties between bindings are broken on their
// canonical bytes, whatever order their lists arrived in.
void CanonicalizeVideoWorkflowCompatibilityProfile(VideoWorkflowCompatibilityProfile& p) {
  SortStrings(p.supported_operation_families);
  SortStrings(p.supported_transformation_modes);
  // The list may be absent, so it is tested before it is walked; the repair, stage and issue lists
  // below are walked directly.
  if (p.capability_bindings)
    for (auto& b : *p.capability_bindings) SortStrings(b.node_ids);
  SortVideoRecords(p.capability_bindings, [](const VideoWorkflowCapabilityBinding& b) -> const std::string& {
    return b.capability_role;
  });
  SortVideoRecords(
      p.quality_gate_bindings,
      [](const VideoWorkflowQualityGateBinding& b) -> const std::string& { return b.gate_code; });
  for (auto& b : p.quality_issue_bindings) SortStrings(b.candidate_node_ids);
  SortVideoRecords(p.quality_issue_bindings, [](const VideoWorkflowQualityIssueBinding& b) {
    // The key is a tuple of references into the record, so no strings are copied; it must not
    // outlive the record it came from.
    return std::tie(b.gate_code, b.finding_code);
  });
  SortVideoRecords(
      p.human_checkpoint_bindings,
      [](const VideoWorkflowCheckpointBinding& b) -> const std::string& { return b.checkpoint_code; });
  for (auto& b : p.method_stage_bindings) SortStrings(b.node_ids);
  SortVideoRecords(
      p.method_stage_bindings,
      [](const VideoWorkflowMethodStageBinding& b) -> const std::string& { return b.method_stage_code; });
  SortVideoRecords(p.feature_bindings, [](const VideoWorkflowFeatureBinding& b) {
    return std::tie(b.capability_role, b.feature_code);
  });
  for (auto& b : p.repair_policy_bindings) {
    SortStrings(b.repair_capability_roles);
    SortStrings(b.supported_change_actions);
    SortStrings(b.recheck_gate_codes);
    // Not an optional list, so it goes straight to the sort.
    std::ranges::sort(b.regression_gate_codes);
  }
  SortVideoRecords(
      p.repair_policy_bindings,
      [](const VideoWorkflowRepairPolicyBinding& b) -> const std::string& { return b.policy_code; });
}

// Leaves the caller's profile as it is and gives back the sealed one. It does not look at the
// bindings.
base::Result<VideoWorkflowCompatibilityProfile> SealVideoWorkflowCompatibilityProfile(
    const VideoWorkflowCompatibilityProfile& profile) {
  return SealContentHash(profile, kProfileHash);
}

// Returns the first error found. Both arguments must stay unchanged during the call, since the
// indexes point into them.
base::Status ValidateVideoWorkflowCompatibilityProfile(const Definition& d,
                                                       const VideoWorkflowCompatibilityProfile& p) {
  if (p.schema != kVideoWorkflowCompatibilityProfileSchema) return Fail("profile_schema_unsupported");
  if (!ValidVideoProductionID(p.profile_id) || p.version <= 0 || base::IsBlank(p.application_id) ||
      !ValidVideoProductionID(p.workflow_id) || p.workflow_version <= 0)
    return Fail("profile_identity_invalid");
  if (!InVocabularyTrimmed(p.status, {"proposed", "validated", "retired"}))
    return Fail("profile_status_invalid");
  // Comes before the digest and the node lookups, which then work on a definition that has passed
  // its own check.
  if (!Validate(d).valid) return Fail("definition_invalid");
  if (d.status != "published" || d.version <= 0) return Fail("definition_not_published");
  auto digest = Digest(d);
  if (!digest) return std::unexpected(digest.error());
  // The digest catches a definition whose content differs although id and version agree.
  if (p.application_id != d.application_id || p.workflow_id != d.workflow_id ||
      p.workflow_version != d.version || p.workflow_content_hash != *digest)
    return Fail("profile_workflow_mismatch");
  if (Items(p.supported_operation_families).empty() || Items(p.supported_transformation_modes).empty() ||
      Items(p.capability_bindings).empty() || Items(p.quality_gate_bindings).empty())
    return Fail("profile_baseline_required");
  if (auto st =
          UniqueNonEmpty("video_workflow_compatibility_operation_families", p.supported_operation_families);
      !st)
    return st;
  // A family unknown to the vocabulary is named in the error, and the first one in list order is
  // reported.
  for (const std::string& family : Items(p.supported_operation_families)) {
    if (!IsVideoOperationFamily(family)) return Fail("operation_family_invalid", family);
  }
  if (auto st = UniqueNonEmpty("video_workflow_compatibility_transformation_modes",
                               p.supported_transformation_modes);
      !st)
    return st;
  for (const std::string& mode : Items(p.supported_transformation_modes)) {
    if (!IsVideoTransformationMode(mode)) return Fail("transformation_mode_invalid", mode);
  }
  Indexes x;
  // Must be complete before the first check, since a node not yet entered would count as missing.
  for (const Node& n : Items(d.nodes)) x.nodes.emplace(n.id, &n);
  // Before the bindings, so a forbidden node is reported under its own code and not as a mismatch
  // of some binding.
  if (auto st = RejectImplementationBoundNodes(d); !st) return st;
  if (auto st = CheckCapabilities(d, p, x); !st) return st;
  // The list order matters. Repair policies need gates and checkpoints, and issues need policies;
  // placed earlier, they would reject valid codes as unknown. The six functions share one
  // signature, which lets them stand in one list; CheckCapabilities takes the definition too and
  // is called by itself.
  for (auto step :
       {CheckGates, CheckCheckpoints, CheckStages, CheckFeatures, CheckRepairPolicies, CheckIssues}) {
    if (auto st = step(p, x); !st) return st;
  }
  // Checks that a time and a well-formed hash are there. This comes after the bindings, so an
  // unsealed profile with a broken binding is reported for the binding.
  if (p.created_at.IsZero() || !ValidSHA256Ref(p.content_hash)) return Fail("profile_seal_required");
  // Seals again from the given profile and keeps the result apart from it, since the stored hash
  // is needed for the comparison below.
  auto sealed = SealVideoWorkflowCompatibilityProfile(p);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != p.content_hash) return Fail("profile_content_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
