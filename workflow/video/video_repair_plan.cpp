/*
 * Turns one quality issue into a sealed repair plan, or returns the code of the first check that
 * fails. Authority comes from the issue, the repair policy and the workflow's compatibility
 * profile, and the selected actions must be allowed by all three. The issue's candidate nodes
 * become anchors, and their downstream closure is what the node budget and the preserved artifacts
 * are checked against. Sealing and validation share one hash rule, so a plan has to be complete
 * before it is sealed and must be sealed again after a change. No state is kept between calls.
 */
#include "workflow/video/video_repair_plan.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace workflow {
namespace {

// An absent list stays absent and is not turned into an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Sorting makes the order of these lists irrelevant to the hash: actions given as b, a and as a, b
// hash alike. A new list whose order has no meaning must be added here, or the same plan could get
// two hashes.
const ContentHashRule<VideoRepairPlan> kPlanHash{
    .hash = [](VideoRepairPlan& p) -> std::string& { return p.content_hash; },
    .canonicalize =
        [](VideoRepairPlan& p) {
          for (VideoStrings* list :
               {&p.anchor_node_ids, &p.affected_node_ids, &p.selected_repair_capabilities,
                &p.selected_change_actions, &p.preserve_constraints, &p.required_recheck_gates})
            SortStrings(*list);
          std::ranges::sort(p.regression_gate_refs);
        }};

// A value that is not found gives false, which the permission checks below treat as a refusal.
bool Among(const VideoStrings& list, std::string_view v) {
  return std::ranges::find(Items(list), v) != Items(list).end();
}
bool Among(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

// Every selected value must be in both lists, and an empty selection is refused, since all_of
// alone would accept it. Repeats pass that test and are left to UniqueNonEmpty: regenerate given
// twice is allowed by membership but is not unique. The kind becomes part of the error code, as in
// video_repair_plan_action_not_authorized.
base::Status SelectedAllowed(std::string_view kind, const std::vector<std::string>& selected,
                             const VideoStrings& a, const VideoStrings& b) {
  const bool allowed = !selected.empty() && std::ranges::all_of(selected, [&](const std::string& s) {
    return Among(a, s) && Among(b, s);
  });
  if (!allowed) return base::Fail("video_repair_plan_" + std::string(kind) + "_not_authorized");
  return UniqueNonEmpty("video_repair_plan_selected_" + std::string(kind), selected);
}

// Returns the smallest positive limit and skips zero and negative ones as not set: 0, 3, 2 gives
// 2. When none is positive the result is 0, and the caller then refuses every attempt because
// attempts start at 1.
int64_t AttemptLimit(std::initializer_list<int64_t> limits) {
  int64_t out = 0;
  for (int64_t l : limits)
    if (l > 0 && (out == 0 || l < out)) out = l;
  return out;
}

}  // namespace

// The order of the checks decides which error is reported when several would fail. The plan itself
// is filled in only after the last check has passed.
base::Result<VideoRepairPlan> CompileVideoRepairPlan(const VideoRepairPlanCompileRequest& req) {
  const VideoQualityIssue& issue = req.issue;
  const VideoRepairPolicyRequirement& policy = req.policy;
  if (auto st = ValidateVideoQualityIssue(issue); !st) return std::unexpected(st.error());
  // An issue that needs a wider treatment is left to a person, so no plan is compiled for it.
  if (issue.requires_treatment_expansion)
    return base::Fail("video_repair_treatment_expansion_requires_human");
  if (!ValidVideoProductionID(req.plan_id) || !ValidSHA256Ref(req.workflow_content_hash) ||
      !ValidSHA256Ref(req.base_artifact_hash) || req.attempt < 1 || req.created_at.IsZero())
    return base::Fail("video_repair_plan_compile_identity_invalid");
  // The digest is computed from the definition itself and then compared, so the node ids used
  // below come from the workflow that the plan names by hash.
  auto digest = Digest(req.definition);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != req.workflow_content_hash) return base::Fail("video_repair_plan_workflow_hash_mismatch");
  const VideoWorkflowCompatibilityProfile& profile = req.compatibility_profile;
  if (auto st = ValidateVideoWorkflowCompatibilityProfile(req.definition, profile); !st)
    return std::unexpected(st.error());
  if (profile.workflow_content_hash != req.workflow_content_hash ||
      profile.workflow_id != req.definition.workflow_id)
    return base::Fail("video_repair_plan_compatibility_workflow_mismatch");
  if (policy.policy_code != issue.policy_code || !Among(policy.repairable_issue_codes, issue.issue_code))
    return base::Fail("video_repair_plan_issue_not_authorized");
  // The first binding with this policy code is used. The pointer refers into the request's
  // profile, which outlives this call.
  const VideoWorkflowRepairPolicyBinding* binding = nullptr;
  for (const VideoWorkflowRepairPolicyBinding& b : profile.repair_policy_bindings)
    if (b.policy_code == policy.policy_code) {
      binding = &b;
      break;
    }
  if (!binding) return base::Fail("video_repair_plan_policy_binding_missing");
  const int64_t limit =
      AttemptLimit({issue.repair_budget.max_attempts, policy.max_attempts, binding->max_attempts});
  // The limit itself is still allowed: with a limit of 3, attempt 3 passes and attempt 4 fails.
  if (req.attempt > limit) return base::Fail("video_repair_attempt_limit_exceeded");
  if (auto st = SelectedAllowed("capability", req.selected_repair_capabilities,
                                policy.allowed_repair_capability_roles, binding->repair_capability_roles);
      !st)
    return std::unexpected(st.error());
  if (auto st = SelectedAllowed("action", req.selected_change_actions, issue.allowed_change_actions,
                                policy.allowed_change_actions);
      !st)
    return std::unexpected(st.error());
  // SelectedAllowed takes two lists, so the third authority on actions, the workflow binding, is
  // checked here.
  for (const std::string& a : req.selected_change_actions)
    if (!Among(binding->supported_change_actions, a))
      return base::Fail("video_repair_plan_action_not_workflow_supported");

  // Holds the nodes of all selected roles together. Roles that the profile binds but the request
  // did not select add nothing, so their nodes cannot become anchors.
  std::set<std::string, std::less<>> authorized;
  for (const VideoWorkflowCapabilityBinding& b : Items(profile.capability_bindings))
    if (Among(req.selected_repair_capabilities, b.capability_role))
      authorized.insert(Items(b.node_ids).begin(), Items(b.node_ids).end());
  std::vector<std::string> anchors;
  for (const std::string& id : Items(issue.candidate_affected_node_ids)) {
    // One candidate outside the selected roles fails the whole plan; it is not dropped, as that
    // would leave part of the issue without repair.
    if (!authorized.contains(id)) return base::Fail("video_repair_plan_candidate_not_authorized:" + id);
    anchors.push_back(id);
  }
  auto affected = DeterministicDownstreamClosure(anchors, req.definition);
  if (!affected) return std::unexpected(affected.error());
  // The budget counts the whole closure and not just the anchors. The cast keeps the comparison
  // signed, so a negative budget is not read as a huge one.
  if (static_cast<int64_t>(affected->size()) > issue.repair_budget.max_affected_nodes)
    return base::Fail("video_repair_plan_affected_node_budget_exceeded");
  // Walked in key order, so the same request always names the same node.
  for (const auto& [node, hash] : req.preserved_artifact_hashes) {
    if (!ValidVideoProductionID(node) || !ValidSHA256Ref(hash))
      return base::Fail("video_repair_plan_preserved_artifact_invalid");
    // An affected node belongs to the part being repaired, so its old artifact cannot also be
    // promised unchanged.
    if (Among(*affected, node))
      return base::Fail("video_repair_plan_affected_artifact_cannot_be_preserved:" + node);
  }
  // The test for an empty list is needed because all_of is true when there is nothing to check,
  // and a repair must name at least one gate to run again.
  if (Items(policy.required_recheck_gates).empty() ||
      !std::ranges::all_of(Items(policy.required_recheck_gates),
                           [&](const std::string& g) { return Among(binding->recheck_gate_codes, g); }))
    return base::Fail("video_repair_plan_recheck_gate_unbound");
  // Unlike the recheck gates, regression gates are optional, and an empty list passes.
  for (const std::string& g : policy.regression_gate_refs)
    if (!Among(binding->regression_gate_codes, g))
      return base::Fail("video_repair_plan_regression_gate_unbound");
  // One reason that the policy lists is enough to require confirmation. An issue without reasons
  // never does.
  const bool confirm = std::ranges::any_of(issue.confirmation_reason_codes, [&](const std::string& reason) {
    return Among(policy.requires_confirmation_when, reason);
  });
  // A binding may leave the checkpoint blank as long as this plan needs no confirmation.
  if (confirm && base::IsBlank(binding->confirmation_checkpoint_code))
    return base::Fail("video_repair_plan_confirmation_checkpoint_missing");

  VideoRepairPlan plan;
  plan.schema = std::string(kVideoRepairPlanSchema);
  plan.plan_id = req.plan_id;
  plan.workflow_id = req.definition.workflow_id;
  plan.workflow_content_hash = req.workflow_content_hash;
  plan.base_artifact_hash = req.base_artifact_hash;
  plan.issue_hash = issue.content_hash;
  plan.policy_code = policy.policy_code;
  plan.boundary_node_id = binding->boundary_node_id;
  // Both lists are moved into the plan, so anchors and affected must not be read after these
  // lines.
  plan.anchor_node_ids = std::move(anchors);
  plan.affected_node_ids = std::move(*affected);
  plan.preserved_artifact_hashes = req.preserved_artifact_hashes;
  plan.selected_repair_capabilities = req.selected_repair_capabilities;
  plan.selected_change_actions = req.selected_change_actions;
  plan.preserve_constraints = Items(issue.preserve_constraints);
  plan.required_confirmation = confirm;
  // Copied only when confirmation is needed, so a plan without it does not name a checkpoint even
  // if the binding has one.
  if (confirm) plan.confirmation_checkpoint_code = binding->confirmation_checkpoint_code;
  plan.required_recheck_gates = Items(policy.required_recheck_gates);
  plan.regression_gate_refs = policy.regression_gate_refs;
  plan.attempt = req.attempt;
  plan.attempt_limit = limit;
  plan.created_at = req.created_at.UTC();
  return SealVideoRepairPlan(plan);
}

base::Result<VideoRepairPlan> SealVideoRepairPlan(const VideoRepairPlan& plan) {
  return SealContentHash(plan, kPlanHash);
}

// Checks a plan by itself, without the request. It can tell that the members are well formed and
// agree with each other, but not that the selections were authorized or that the affected nodes
// are the true closure; CompileVideoRepairPlan settles those.
base::Status ValidateVideoRepairPlan(const VideoRepairPlan& p) {
  if (p.schema != kVideoRepairPlanSchema || !ValidVideoProductionID(p.plan_id) ||
      !ValidVideoProductionID(p.workflow_id) || !ValidVideoProductionID(p.policy_code) ||
      !ValidVideoProductionID(p.boundary_node_id) || !ValidSHA256Ref(p.workflow_content_hash) ||
      !ValidSHA256Ref(p.base_artifact_hash) || !ValidSHA256Ref(p.issue_hash) ||
      !ValidSHA256Ref(p.content_hash) || p.created_at.IsZero())
    return base::Fail("video_repair_plan_identity_invalid");
  // Together the first two tests mean 1 <= attempt <= attempt_limit.
  if (p.attempt < 1 || p.attempt_limit < p.attempt || Items(p.anchor_node_ids).empty() ||
      Items(p.affected_node_ids).empty() || Items(p.selected_repair_capabilities).empty() ||
      Items(p.selected_change_actions).empty() || Items(p.preserve_constraints).empty() ||
      Items(p.required_recheck_gates).empty())
    return base::Fail("video_repair_plan_execution_contract_invalid");
  if (p.required_confirmation && base::IsBlank(p.confirmation_checkpoint_code))
    return base::Fail("video_repair_plan_confirmation_checkpoint_missing");
  // The regression list is checked here for blank and repeated entries only, since the test above
  // does not require it to be filled.
  for (const auto& [code, list] : {std::pair{"video_repair_plan_anchors", &Items(p.anchor_node_ids)},
                                   {"video_repair_plan_affected", &Items(p.affected_node_ids)},
                                   {"video_repair_plan_capabilities", &Items(p.selected_repair_capabilities)},
                                   {"video_repair_plan_actions", &Items(p.selected_change_actions)},
                                   {"video_repair_plan_preserve", &Items(p.preserve_constraints)},
                                   {"video_repair_plan_recheck", &Items(p.required_recheck_gates)},
                                   {"video_repair_plan_regression", &p.regression_gate_refs}})
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
  for (const auto& [node, hash] : p.preserved_artifact_hashes)
    if (!ValidVideoProductionID(node) || !ValidSHA256Ref(hash) || Among(p.affected_node_ids, node))
      return base::Fail("video_repair_plan_preserved_artifact_invalid");
  // The hash is compared under the same rule that sealed the plan, so lists that were only
  // reordered still match.
  return VerifyContentHash(p, kPlanHash, {.mismatch = "video_repair_plan_content_hash_mismatch"});
}

}  // namespace workflow
