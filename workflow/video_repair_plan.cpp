/*
 * Turns a validated quality issue into a sealed repair plan, provided that the issue, its policy
 * and the workflow's binding for that policy together permit what was selected. Compilation checks
 * identity and hashes first, then authority, then which nodes the repair touches, and builds the
 * plan after the last check has passed. The affected nodes are the issue's candidate nodes plus
 * whatever lies downstream of them in the definition. Validation of a finished plan works from the
 * plan alone and ends by sealing it again to compare hashes.
 */
#include "workflow/video_repair_plan.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "base/text.h"

namespace workflow {
namespace {

void SortStrings(VideoStrings& values) {
  if (values) std::ranges::sort(*values);
}

// These lists are sorted before hashing, so plans that differ just in the order of their entries
// seal alike.
const ContentHashRule<VideoRepairPlan> kPlanHash{
    .hash = [](VideoRepairPlan& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoRepairPlan& p) {
          SortStrings(p.anchor_node_ids);
          SortStrings(p.affected_node_ids);
          SortStrings(p.selected_repair_capabilities);
          SortStrings(p.selected_change_actions);
          SortStrings(p.preserve_constraints);
          SortStrings(p.required_recheck_gates);
          std::ranges::sort(p.regression_gate_refs);
        }};

// Compares exact text with no trimming, so "a" and " a" are different values here.
bool Among(const std::vector<std::string>& values, std::string_view value) {
  return std::ranges::find(values, value) != values.end();
}

// The least strictly positive limit, 0 when none is.
int64_t AttemptLimit(std::initializer_list<int64_t> limits) {
  // Zero doubles as "nothing found yet", and limits of zero or less are skipped as not set. For
  // {2, 3, 0} the result goes from 0 to 2 and stays at 2.
  int64_t out = 0;
  for (int64_t l : limits)
    if (l > 0 && (out == 0 || l < out)) out = l;
  return out;
}

// The first binding with the code wins. The pointer refers into the profile, so it is valid only
// while the profile lives unchanged.
const VideoWorkflowRepairPolicyBinding* BindingFor(const VideoWorkflowCompatibilityProfile& profile,
                                                   std::string_view policy_code) {
  for (const VideoWorkflowRepairPolicyBinding& b : profile.repair_policy_bindings)
    if (b.policy_code == policy_code) return &b;
  return nullptr;
}

}  // namespace

// Walks the edges breadth first from the anchors and returns the reached nodes, anchors included,
// in definition order. With nodes a, b, c, one edge from a to c, and anchor a, the result is a, c.
// An anchor that the definition lacks is an error.
base::Result<std::vector<std::string>> DeterministicDownstreamClosure(
    const Definition& definition, const std::vector<std::string>& anchors) {
  std::unordered_map<std::string, std::vector<std::string>> successors;
  // Gives each node an entry even when it has no outgoing edges, because the anchor check below
  // uses this map as the list of known nodes.
  for (const Node& n : Items(definition.nodes)) successors.try_emplace(n.id);
  for (const std::string& a : anchors) {
    if (!successors.contains(a)) return base::Fail("video_repair_plan_node_missing:" + a);
  }
  for (const Edge& e : Items(definition.edges)) {
    auto it = successors.find(e.source);
    // An edge from an unknown source is skipped. An unknown target may be visited later, but it
    // does not reach the result, which is drawn from the definition's nodes.
    if (it != successors.end()) it->second.push_back(e.target);
  }
  for (auto& [id, next] : successors) std::ranges::sort(next);
  std::set<std::string, std::less<>> visited;
  std::deque<std::string> queue(anchors.begin(), anchors.end());
  while (!queue.empty()) {
    std::string head = std::move(queue.front());
    queue.pop_front();
    // A node already visited is not expanded again. This keeps the walk finite on a cycle and
    // stops shared successors from being processed twice.
    if (!visited.insert(head).second) continue;
    auto it = successors.find(head);
    if (it != successors.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  std::vector<std::string> out;
  // Going through the definition instead of the visited set gives an order that does not depend on
  // the order of the anchors.
  for (const Node& n : Items(definition.nodes))
    if (visited.contains(n.id) && !Among(out, n.id)) out.push_back(n.id);
  return out;
}

base::Status SelectedRepairValuesAllowed(std::string_view kind, const std::vector<std::string>& selected,
                                         const std::vector<std::string>& first_allowed,
                                         const std::vector<std::string>& second_allowed) {
  // Each selected value must be in both lists, so the permission is their intersection. The
  // emptiness test is needed because all_of is true for an empty range, which would let an empty
  // selection through.
  const bool allowed = !selected.empty() && std::ranges::all_of(selected, [&](const std::string& v) {
    return Among(first_allowed, v) && Among(second_allowed, v);
  });
  if (!allowed) return base::Fail("video_repair_plan_" + std::string(kind) + "_not_authorized");
  // Membership alone would accept the same value twice, so repeats are refused separately.
  return UniqueNonEmpty("video_repair_plan_selected_" + std::string(kind), selected);
}

// Returns the first failing check, and no plan is built until the checks have passed. The request
// is read by const reference and left unchanged.
base::Result<VideoRepairPlan> CompileVideoRepairPlan(const VideoRepairPlanCompileRequest& r) {
  const VideoQualityIssue& issue = r.issue;
  const VideoRepairPolicyRequirement& policy = r.policy;
  // Runs first because later steps rely on what it proves, such as a non-empty candidate list and
  // an attempt budget of at least 1.
  if (auto st = ValidateVideoQualityIssue(issue); !st) return std::unexpected(st.error());
  if (issue.requires_treatment_expansion)
    return base::Fail("video_repair_treatment_expansion_requires_human");
  if (!ValidVideoProductionID(r.plan_id) || !ValidSHA256Ref(r.workflow_content_hash) ||
      !ValidSHA256Ref(r.base_artifact_hash) || r.attempt < 1 || r.created_at.IsZero())
    return base::Fail("video_repair_plan_compile_identity_invalid");
  auto digest = Digest(r.definition);
  if (!digest) return std::unexpected(digest.error());
  // Ties the request to this exact definition: the hash it states must equal the digest computed
  // here. The profile is held to the same hash below, so a profile made for another revision is
  // refused.
  if (*digest != r.workflow_content_hash) return base::Fail("video_repair_plan_workflow_hash_mismatch");
  const VideoWorkflowCompatibilityProfile& profile = r.compatibility_profile;
  if (auto st = ValidateVideoWorkflowCompatibilityProfile(r.definition, profile); !st)
    return std::unexpected(st.error());
  if (profile.workflow_content_hash != r.workflow_content_hash ||
      profile.workflow_id != r.definition.workflow_id)
    return base::Fail("video_repair_plan_compatibility_workflow_mismatch");
  if (policy.policy_code != issue.policy_code ||
      !Among(Items(policy.repairable_issue_codes), issue.issue_code))
    return base::Fail("video_repair_plan_issue_not_authorized");
  const VideoWorkflowRepairPolicyBinding* binding = BindingFor(profile, policy.policy_code);
  if (!binding) return base::Fail("video_repair_plan_policy_binding_missing");
  // The strictest positive limit applies. With 2 from the issue, 3 from the policy and 5 from the
  // binding the limit is 2, so attempt 2 passes and attempt 3 fails. The validated issue
  // contributes at least 1, so the limit cannot be 0.
  const int64_t limit =
      AttemptLimit({issue.repair_budget.max_attempts, policy.max_attempts, binding->max_attempts});
  if (r.attempt > limit) return base::Fail("video_repair_attempt_limit_exceeded");
  if (auto st = SelectedRepairValuesAllowed("capability", r.selected_repair_capabilities,
                                            Items(policy.allowed_repair_capability_roles),
                                            Items(binding->repair_capability_roles));
      !st)
    return std::unexpected(st.error());
  if (auto st = SelectedRepairValuesAllowed("action", r.selected_change_actions,
                                            Items(issue.allowed_change_actions),
                                            Items(policy.allowed_change_actions));
      !st)
    return std::unexpected(st.error());
  // The issue and the policy have already allowed the action. This third check asks whether the
  // workflow's binding supports it and has its own error code.
  for (const std::string& action : r.selected_change_actions) {
    if (!Among(Items(binding->supported_change_actions), action))
      return base::Fail("video_repair_plan_action_not_workflow_supported");
  }
  // Collects the nodes bound to the selected capability roles. A candidate outside this set is
  // refused, so a repair cannot start at a node that the chosen capabilities do not cover.
  std::set<std::string, std::less<>> authorised;
  for (const VideoWorkflowCapabilityBinding& b : Items(profile.capability_bindings)) {
    if (Among(r.selected_repair_capabilities, b.capability_role))
      authorised.insert(Items(b.node_ids).begin(), Items(b.node_ids).end());
  }
  const std::vector<std::string>& anchors = Items(issue.candidate_affected_node_ids);
  for (const std::string& node : anchors) {
    if (!authorised.contains(node)) return base::Fail("video_repair_plan_candidate_not_authorized:" + node);
  }
  auto affected = DeterministicDownstreamClosure(r.definition, anchors);
  if (!affected) return std::unexpected(affected.error());
  // The budget counts the whole closure, anchors included. With a budget of 8, one anchor may have
  // at most seven nodes downstream.
  if (static_cast<int64_t>(affected->size()) > issue.repair_budget.max_affected_nodes)
    return base::Fail("video_repair_plan_affected_node_budget_exceeded");
  for (const auto& [node, hash] : r.preserved_artifact_hashes) {
    if (!ValidVideoProductionID(node) || !ValidSHA256Ref(hash))
      return base::Fail("video_repair_plan_preserved_artifact_invalid");
    // An affected node is to be repaired or lies downstream of one that is, so its old artifact
    // cannot also be listed as preserved.
    if (Among(*affected, node))
      return base::Fail("video_repair_plan_affected_artifact_cannot_be_preserved:" + node);
  }
  const std::vector<std::string>& recheck = Items(policy.required_recheck_gates);
  // An empty recheck list is refused explicitly, since all_of would accept it. Regression gates
  // may be empty, but those listed must be bound too.
  if (recheck.empty() || !std::ranges::all_of(recheck, [&](const std::string& g) {
        return Among(Items(binding->recheck_gate_codes), g);
      }))
    return base::Fail("video_repair_plan_recheck_gate_unbound");
  for (const std::string& gate : policy.regression_gate_refs) {
    if (!Among(binding->regression_gate_codes, gate))
      return base::Fail("video_repair_plan_regression_gate_unbound");
  }
  // One reason shared by the issue and the policy is enough to require confirmation. Reasons the
  // policy does not list have no effect.
  const bool confirm = std::ranges::any_of(issue.confirmation_reason_codes, [&](const std::string& reason) {
    return Among(policy.requires_confirmation_when, reason);
  });
  if (confirm && base::IsBlank(binding->confirmation_checkpoint_code))
    return base::Fail("video_repair_plan_confirmation_checkpoint_missing");

  VideoRepairPlan plan;
  plan.schema = std::string(kVideoRepairPlanSchema);
  plan.plan_id = r.plan_id;
  plan.workflow_id = r.definition.workflow_id;
  plan.workflow_content_hash = r.workflow_content_hash;
  plan.base_artifact_hash = r.base_artifact_hash;
  plan.issue_hash = issue.content_hash;
  plan.policy_code = policy.policy_code;
  plan.boundary_node_id = binding->boundary_node_id;
  plan.anchor_node_ids = anchors;
  // The closure is moved out here, so it must not be read after this line; the checks that need it
  // come earlier.
  plan.affected_node_ids = std::move(*affected);
  plan.preserved_artifact_hashes = r.preserved_artifact_hashes;
  plan.selected_repair_capabilities = r.selected_repair_capabilities;
  plan.selected_change_actions = r.selected_change_actions;
  plan.preserve_constraints = Items(issue.preserve_constraints);
  plan.required_confirmation = confirm;
  // The checkpoint is copied only when confirmation is required, so a plan without confirmation
  // does not carry the binding's code.
  if (confirm) plan.confirmation_checkpoint_code = binding->confirmation_checkpoint_code;
  plan.required_recheck_gates = recheck;
  plan.regression_gate_refs = policy.regression_gate_refs;
  plan.attempt = r.attempt;
  // Stores the combined limit, not the issue's own, so that validation can compare it with the
  // attempt without the policy or binding at hand.
  plan.attempt_limit = limit;
  plan.created_at = r.created_at.UTC();
  return SealVideoRepairPlan(plan);
}

base::Result<VideoRepairPlan> SealVideoRepairPlan(const VideoRepairPlan& plan) {
  return SealContentHash(plan, kPlanHash);
}

// Checks the plan's own consistency. It does not see the issue, policy or definition, so it cannot
// confirm that the selections were authorised or that the affected nodes are the full closure.
base::Status ValidateVideoRepairPlan(const VideoRepairPlan& p) {
  if (p.schema != kVideoRepairPlanSchema || !ValidVideoProductionID(p.plan_id) ||
      !ValidVideoProductionID(p.workflow_id) || !ValidVideoProductionID(p.policy_code) ||
      !ValidVideoProductionID(p.boundary_node_id) || !ValidSHA256Ref(p.workflow_content_hash) ||
      !ValidSHA256Ref(p.base_artifact_hash) || !ValidSHA256Ref(p.issue_hash) ||
      !ValidSHA256Ref(p.content_hash) || p.created_at.IsZero())
    return base::Fail("video_repair_plan_identity_invalid");
  // The attempt may equal the limit but not pass it: attempt 2 of 2 is valid, 3 of 2 is not.
  if (p.attempt < 1 || p.attempt_limit < p.attempt || Items(p.anchor_node_ids).empty() ||
      Items(p.affected_node_ids).empty() || Items(p.selected_repair_capabilities).empty() ||
      Items(p.selected_change_actions).empty() || Items(p.preserve_constraints).empty() ||
      Items(p.required_recheck_gates).empty())
    return base::Fail("video_repair_plan_execution_contract_invalid");
  if (p.required_confirmation && base::IsBlank(p.confirmation_checkpoint_code))
    return base::Fail("video_repair_plan_confirmation_checkpoint_missing");
  // The table order sets which list is reported first. Regression refs are missing from the
  // emptiness check above, so a plan may have none, though blank or repeated entries are still
  // refused.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"video_repair_plan_anchors", &Items(p.anchor_node_ids)},
      {"video_repair_plan_affected", &Items(p.affected_node_ids)},
      {"video_repair_plan_capabilities", &Items(p.selected_repair_capabilities)},
      {"video_repair_plan_actions", &Items(p.selected_change_actions)},
      {"video_repair_plan_preserve", &Items(p.preserve_constraints)},
      {"video_repair_plan_recheck", &Items(p.required_recheck_gates)},
      {"video_repair_plan_regression", &p.regression_gate_refs}};
  for (const auto& [code, values] : lists) {
    if (auto st = UniqueNonEmpty(code, *values); !st) return st;
  }
  for (const auto& [node, hash] : p.preserved_artifact_hashes) {
    // Repeats the compiler's rule that an affected node cannot have a preserved artifact, here
    // under one shared error code that does not name the node.
    if (!ValidVideoProductionID(node) || !ValidSHA256Ref(hash) || Among(Items(p.affected_node_ids), node))
      return base::Fail("video_repair_plan_preserved_artifact_invalid");
  }
  // Comes last, so a hash mismatch is reported only for a plan whose fields are otherwise
  // acceptable.
  auto sealed = SealVideoRepairPlan(p);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != p.content_hash) return base::Fail("video_repair_plan_content_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
