/*
 * Judges from stored records, and if needed one probe, whether a failed instance stopped in front
 * of its local skills. failedBeforeLocalSkillExecution drives the rest: for each failed run it
 * first rules out recorded effects, then has the node's route worked out again, and last looks at
 * the error message. A fixed pre-check message settles the matter, while a refused keyword must be
 * confirmed against the installed skill entry. The first check that does not hold ends the whole
 * decision with no.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_retry.h"

#include "base/text.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/core/adapter_skill_code.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kStableNodeFailure = "workflow_node_execution_failed";

// Messages of the checks that refuse a local skill before it starts.
constexpr std::string_view kPreExecutionMessages[] = {
    "workflow_local_skill_current_identity_mismatch",
    "workflow_local_skill_current_authorization_unavailable",
    "local_skill_snapshot_not_ready:local_skill_not_in_workspace",
    "local_skill_snapshot_not_ready:authorization_projection_identity_mismatch"};

// An absent key and a blank value both come back as "", so callers cannot tell them apart.
std::string TrimmedConfig(const workflow::Node& node, std::string_view key) {
  const std::string* v = node.config.FindString(key);
  return v ? base::TrimSpace(*v) : std::string();
}

// Compares whole messages: a listed message with further detail appended does not count.
bool PreExecutionMessage(std::string_view message) {
  for (std::string_view m : kPreExecutionMessages) {
    if (m == message) return true;
  }
  return false;
}

bool DesktopKind(std::string_view kind) {
  const std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  return k == "local" || k == "desktop" || k == "desktop_local";
}

}  // namespace

bool failedWithoutEffects(const rt::NodeRun& run) {
  // The callers in this file read run.error only after this has returned true, so the test that an
  // error is present must stay.
  return run.status == "failed" && run.error && run.error->code == kStableNodeFailure && run.output.empty() &&
         run.harness_task_id.empty() && run.desktop_run_id.empty() && !run.governance_receipt;
}

bool localSkillRetryPlan(const capabilityrouter::ExecutionPlan& plan) {
  // The mode is compared exactly but the provider type is trimmed and lower-cased: "Direct" is
  // refused, " Local_Process " is accepted. The mere presence of the application adapter key
  // refuses the plan, whatever its value.
  return plan.execution_mode == "direct" && !plan.used_fallback &&
         base::ToLowerASCII(base::TrimSpace(plan.provider.provider_type)) == "local_process" &&
         !skillCodeFromAdapter(plan.adapter_ref).empty() && DesktopKind(plan.execution_target.kind) &&
         !plan.provider.config.Contains("local_application_adapter_ref");
}

std::string preparedLocalSkillRoute(Server& s, std::string_view node_id, const rt::InstanceRecord& instance) {
  // Points into instance.definition.nodes, so it is valid only as long as the instance is. If an
  // id occurs twice, the first node is used.
  const workflow::Node* node = nullptr;
  if (!instance.definition.nodes) return {};
  for (const auto& n : *instance.definition.nodes) {
    if (n.id == node_id) {
      node = &n;
      break;
    }
  }
  if (!node || node->type != "capability") return {};
  const std::string capability = TrimmedConfig(*node, "capability_ref");
  const std::string operation = TrimmedConfig(*node, "operation");
  int policies = 0;
  for (const auto& p : instance.node_execution_policies) {
    if (p.workflow_node_id != node_id) continue;
    // One differing policy for this node ends the search, even when another one matches. Policies
    // of other nodes have no influence.
    if (p.target_class != "local" || p.capability_code != capability || p.operation_code != operation)
      return {};
    ++policies;
  }
  if (policies != 1) return {};
  capabilityrouter::ResolveRequest resolve;
  resolve.application_id = instance.definition.application_id;
  resolve.capability_code = capability;
  resolve.operation = operation;
  resolve.privacy_class = TrimmedConfig(*node, "privacy_class");
  resolve.quality_tier = TrimmedConfig(*node, "quality_tier");
  // The plan comes from a new Resolve call, not from the instance record, so it can differ from
  // the one the failed run used.
  auto plan = s.capabilityStore().Resolve(resolve, {});
  if (!plan || !localSkillRetryPlan(*plan)) return {};
  std::string code = skillCodeFromAdapter(plan->adapter_ref);
  // Without a hosted applications object no tool counts as owned by an application, and the code
  // is returned.
  if (HostedApplications* apps = s.hostedApplications(); apps && apps->hasTool(code)) return {};
  return code;
}

bool localSkillEntryBindingRejection(Server& s, const rt::Identity& id, std::string_view skill_code,
                                     const rt::InstanceRecord& instance, const rt::NodeRun& run) {
  if (!failedWithoutEffects(run)) return false;
  const std::string& message = run.error->message;
  std::string_view keyword;
  for (std::string_view k : kControlKeywords) {
    // This is Python's TypeError text for a keyword that run() does not declare, behind a fixed
    // prefix. The full string must match, so the same error about another function or another
    // keyword leaves keyword empty and the answer is no.
    if (message == "local_skill_failed:run() got an unexpected keyword argument '" + std::string(k) + "'") {
      keyword = k;
      break;
    }
  }
  if (keyword.empty()) return false;
  // If either input carried the keyword, the refusal may stem from the workflow's own data rather
  // than from the executor's addition.
  if (run.input.Contains(keyword) || instance.input.Contains(keyword)) return false;
  rt::NodeExecutionRequest probe_request;
  probe_request.identity = id;
  // Taken from the instance record, so an instance that belongs to another desktop fails the
  // identity check below and is never probed.
  probe_request.desktop_instance_code = instance.desktop_instance_code;
  auto current = currentWorkflowLocalSkillIdentity(s, probe_request);
  if (!current) return false;
  skill::Dispatch probe;
  probe.enterprise_code = id.enterprise_code;
  probe.user_id = id.user_id;
  probe.instance_code = instance.desktop_instance_code;
  probe.session_generation = current->SessionGeneration;
  probe.authorization_epoch = current->AuthorizationEpoch;
  probe.tool_name = std::string(skill_code);
  probe.executor_type = "local_skill";
  probe.arguments = run.input;
  // A context no request cancels: the probe bounds itself.
  return s.services().skills->LocalEntryRejectsControlKeyword(base::Context::Background(), keyword, probe);
}

bool failedBeforeLocalSkillExecution(Server& s, const rt::Identity& id, const rt::InstanceRecord& instance) {
  if (instance.status != "failed" || instance.prepare_id.empty() ||
      instance.capability_invocation_schema != kCapabilityInvocationSchemaV1) {
    return false;
  }
  const auto& ref = instance.deployment_policy_ref;
  if (!ref || ref->application_id != instance.definition.application_id || base::IsBlank(ref->profile_id) ||
      base::IsBlank(ref->revision_or_version)) {
    return false;
  }
  WorkflowV1Host* host = s.workflowV1();
  if (!host) return false;
  auto runs = host->service().NodeRuns(id, instance.instance_id);
  if (!runs) return false;
  bool any_failed = false;
  // Judges one run per node, so an earlier failure that a later run has replaced does not count.
  for (const auto& [node_id, run] : rt::LatestNodeRuns(std::move(*runs))) {
    if (run.status != "failed") continue;
    any_failed = true;
    if (!failedWithoutEffects(run)) return false;
    const std::string code = preparedLocalSkillRoute(s, node_id, instance);
    if (code.empty()) return false;
    // The order matters: the entry is probed only when the message is not one of the fixed ones.
    if (!PreExecutionMessage(run.error->message) &&
        !localSkillEntryBindingRejection(s, id, code, instance, run)) {
      return false;
    }
  }
  // Stays false when no run is marked failed, for example with an empty run list, even though the
  // instance itself has status "failed".
  return any_failed;
}

}  // namespace veskcore::adapter
