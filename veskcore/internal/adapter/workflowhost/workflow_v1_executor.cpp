#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"

#include <optional>
#include <utility>

#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/core/adapter_skill_code.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/coding_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"
#include "workflow/video/video_quality_execution_binding.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kDispatchProtocol = "orvanta.ai_task_tool_dispatch.v1";
constexpr std::string_view kLocalSkillExecutor = "local_skill";
constexpr std::string_view kAdapterRefConfigKey = "local_application_adapter_ref";
constexpr std::string_view kErrAdapterUnavailable = "application_adapter_unavailable";

rt::NodeExecutionOutcome Failure(base::Error err) { return {.error = std::move(err)}; }
rt::NodeExecutionOutcome Failure(std::string_view code) { return Failure(base::Error(std::string(code))); }
rt::NodeExecutionOutcome Failure(std::string_view code, std::string_view detail) {
  return Failure(base::Error(std::string(code) + ":" + std::string(detail)));
}

// A config value when it is a string, else "".
std::string ConfigString(const workflow::Node& node, std::string_view key) {
  const std::string* v = node.config.FindString(key);
  return v ? *v : std::string();
}

bool DesktopTargetKind(std::string_view kind) {
  const std::string k = base::ToLowerASCII(base::TrimSpace(kind));
  return k == "local" || k == "desktop" || k == "desktop_local";
}

std::string CapabilityRef(const rt::NodeExecutionRequest& rq) {
  return ConfigString(rq.node, "capability_ref");
}

std::string ResolvedApplicationID(const rt::NodeExecutionRequest& rq) {
  std::string id = base::TrimSpace(rq.application_id);
  return id.empty() ? ConfigString(rq.node, "application_id") : id;
}

base::Result<capabilityrouter::ExecutionPlan> ResolveLocal(const Server& s,
                                                           const rt::NodeExecutionRequest& rq) {
  capabilityrouter::ResolveRequest resolve;
  resolve.application_id = ResolvedApplicationID(rq);
  resolve.capability_code = CapabilityRef(rq);
  resolve.operation = base::TrimSpace(ConfigString(rq.node, "operation"));
  resolve.privacy_class = base::TrimSpace(ConfigString(rq.node, "privacy_class"));
  resolve.quality_tier = base::TrimSpace(ConfigString(rq.node, "quality_tier"));
  return s.capabilityStore().Resolve(resolve, {});
}

// The node's input bound for its quality gate, with the request's own slices in place of
// whatever the input carried and the plan's model; the request input stays as it is.
base::Result<json::Object> DispatchArguments(const rt::NodeExecutionRequest& rq,
                                             const capabilityrouter::ExecutionPlan& plan) {
  std::optional<workflow::VideoProductionMethodSlice> method;
  if (rq.production_method) {
    workflow::VideoProductionMethodSlice slice;
    if (auto st = json::FromValue(json::Value(*rq.production_method), slice); !st) {
      return base::Fail(kErrQualityExecutionBindingFailed, st.error());
    }
    method = std::move(slice);
  }
  std::vector<workflow::VideoQualityThresholdProfilePin> pins;
  for (const json::Object& raw : rq.quality_threshold_pins) {
    workflow::VideoQualityThresholdProfilePin pin;
    if (auto st = json::FromValue(json::Value(raw), pin); !st) {
      return base::Fail(kErrQualityExecutionBindingFailed, st.error());
    }
    pins.push_back(std::move(pin));
  }
  auto bound =
      workflow::BindVideoQualityGateExecutionInput(rq.input, rq.node, method ? &*method : nullptr, pins);
  if (!bound) return base::Fail(kErrQualityExecutionBindingFailed, bound.error());
  json::Object args = std::move(*bound);
  args.Erase("production_method");
  if (rq.production_method) args.Set("production_method", *rq.production_method);
  args.Erase("production_manifest");
  if (rq.production_manifest) {
    auto manifest = json::ToValue(*rq.production_manifest);
    if (!manifest) return base::Fail(kErrQualityExecutionBindingFailed, manifest.error());
    args.Set("production_manifest", std::move(*manifest));
  }
  if (!plan.provider.model_ref.empty()) args.Set("model", plan.provider.model_ref);
  return args;
}

json::Object ExecutionReceipt(const rt::NodeExecutionRequest& rq, const capabilityrouter::ExecutionPlan& plan,
                              const std::string& application_id, bool with_model) {
  json::Object receipt{{"schema", std::string(kCapabilityExecutionReceiptSchema)},
                       {"application_id", application_id},
                       {"capability_code", CapabilityRef(rq)},
                       {"provider_id", plan.provider.provider_id},
                       {"provider_type", plan.provider.provider_type},
                       {"target_kind", plan.execution_target.kind},
                       {"execution_mode", "direct"},
                       {"strategy", plan.strategy},
                       {"used_fallback", false}};
  if (with_model) receipt.Set("model", plan.provider.model_ref);
  return receipt;
}

rt::NodeExecutionOutcome Succeeded(json::Object output, const std::string& dispatch_id) {
  rt::NodeExecutionOutcome out;
  out.result.output = std::move(output);
  out.result.dispatch_id = dispatch_id;
  out.result.desktop_run_id = dispatch_id;
  return out;
}

class LocalRun {
 public:
  LocalRun(Server& s, const base::Context& ctx, const rt::NodeExecutionRequest& rq,
           capabilityrouter::ExecutionPlan plan)
      : s_(s), ctx_(ctx), rq_(rq), plan_(std::move(plan)) {}

  rt::NodeExecutionOutcome Run(bool with_schema) {
    if (with_schema && !DesktopTargetKind(plan_.execution_target.kind)) {
      return Failure(kErrNodeExecutionPolicyMismatch);
    }
    if (auto st = validatePinnedLocalPlan(rq_, plan_); !st) return Failure(st.error());
    skill_code_ = skillCodeFromAdapter(plan_.adapter_ref);
    if (skill_code_.empty()) return Failure(kErrWorkflowSkillRefInvalid);
    dispatch_id_ = workflowNodeDispatchID(rq_);
    application_id_ = ResolvedApplicationID(rq_);
    auto args = DispatchArguments(rq_, plan_);
    if (!args) return Failure(args.error());
    if (plan_.provider.config.Contains(kAdapterRefConfigKey)) return ApplicationAdapter(std::move(*args));
    return Skill(std::move(*args));
  }

 private:
  rt::NodeExecutionOutcome ApplicationAdapter(json::Object args) {
    tool::ToolDispatch d;
    d.protocol_version = std::string(kDispatchProtocol);
    d.user_id = rq_.identity.user_id;
    d.enterprise_code = rq_.identity.enterprise_code;
    d.application_code = application_id_;
    d.instance_code = s_.cfg().InstanceCode;
    d.task_id = rq_.instance_id + "." + rq_.node.id;
    d.domain_code = std::string(kLocalDomainCode);
    d.task_code = rq_.workflow_id + "." + rq_.node.id;
    d.tool_name = skill_code_;
    d.executor_type = std::string(kLocalSkillExecutor);
    d.arguments = std::move(args);
    d.idempotency_key = dispatch_id_;
    ApplicationAdapterHost* host = s_.applicationAdapterHost();
    if (!host) return Failure(kErrAdapterUnavailable);
    ApplicationAdapterHost::Invocation inv = host->invokeLocalApplicationAdapter(ctx_, plan_, d);
    if (!inv.status) return Failure(inv.status.error());
    if (!inv.handled) return Failure(kErrAdapterUnavailable);
    const tool::ToolResult& r = inv.result;
    if (r.status != "success") {
      return Failure(kErrLocalSkillFailed, base::FirstNonBlank(r.error_code, r.error_message, r.status));
    }
    json::Object output = r.result ? *r.result : json::Object{};
    output.Set(std::string(kExecutionReceiptKey), ExecutionReceipt(rq_, plan_, application_id_, false));
    return Succeeded(std::move(output), dispatch_id_);
  }

  rt::NodeExecutionOutcome Skill(json::Object args) {
    // The skill runtime admits a run only under the workspace's session: the dispatch
    // carries the current authorization identity, checked against this desktop and the
    // request (an instance bound to no desktop runs as this one).
    rt::NodeExecutionRequest bound = rq_;
    if (base::IsBlank(bound.desktop_instance_code)) bound.desktop_instance_code = s_.cfg().InstanceCode;
    auto identity = currentWorkflowLocalSkillIdentity(s_, bound);
    if (!identity) return Failure(identity.error());
    args.Set("_provider_policy_hash", plan_.provider_policy_hash);
    args.Set("_workflow_content_hash", rq_.workflow_content_hash);
    args.Set("_application_version", rq_.application_version);
    HostedApplications* apps = s_.hostedApplications();
    if (apps) {
      if (auto st = apps->prepareApplicationWorkflow(skill_code_, args, rq_.identity.enterprise_code,
                                                     rq_.identity.user_id, rq_.instance_id, plan_.provider);
          !st) {
        return Failure(st.error());
      }
    }
    auto hydrated = s_.services().artifacts->Hydrate(ctx_, skill_code_, args);
    if (!hydrated)
      return Failure(base::Error(std::string(kErrLocalArtifactHydrationFailed), hydrated.error()));

    skill::Dispatch d;
    d.protocol_version = std::string(kDispatchProtocol);
    d.user_id = rq_.identity.user_id;
    d.enterprise_code = rq_.identity.enterprise_code;
    d.instance_code = s_.cfg().InstanceCode;
    d.session_generation = identity->SessionGeneration;
    d.authorization_epoch = identity->AuthorizationEpoch;
    d.task_id = rq_.instance_id + "." + rq_.node.id;
    d.domain_code = std::string(kLocalDomainCode);
    d.task_code = rq_.workflow_id + "." + rq_.node.id;
    d.tool_name = skill_code_;
    d.executor_type = std::string(kLocalSkillExecutor);
    d.arguments = std::move(hydrated->arguments);
    d.dispatch_id = dispatch_id_;
    d.invocation_id = dispatch_id_;

    std::optional<skill::Result> handled =
        executeCodingCapability(ctx_, s_, application_id_, rq_.instance_id, d, plan_.provider);
    if (!handled && apps) handled = apps->executeWorkflowApplication(ctx_, d);
    skill::Result result;
    if (handled) {
      result = std::move(*handled);
    } else {
      SkillOutcome run = s_.services().skills->Execute(ctx_, {}, d);
      if (!run.status) {
        if (auto rec = Record("failed", nullptr); !rec) return Failure(rec.error());
        return Failure(run.status.error());
      }
      result = std::move(run.result);
    }
    const bool success = result.status == "success" || result.status == "completed";
    auto receipt = Record(success ? "succeeded" : "failed", result.result ? &*result.result : nullptr);
    if (!receipt) return Failure(receipt.error());
    if (!success) {
      return Failure(kErrLocalSkillFailed,
                     base::FirstNonBlank(result.error_message, result.error_code, result.status));
    }
    auto published = s_.services().artifacts->Publish(ctx_, result.result ? *result.result : json::Object{},
                                                      hydrated->origins);
    if (!published) {
      return Failure(base::Error(std::string(kErrLocalArtifactPublicationFailed), published.error()));
    }
    json::Object output = std::move(*published);
    output.Set(std::string(kExecutionReceiptKey), ExecutionReceipt(rq_, plan_, application_id_, true));
    if (*receipt) output.Set(std::string(kAIInvocationReceiptKey), std::move(**receipt));
    return Succeeded(std::move(output), dispatch_id_);
  }

  // The AI invocation receipt of this run; a recording failure fails the node.
  base::Result<std::optional<json::Object>> Record(std::string_view status, const json::Object* output) {
    auto receipt = recordWorkflowLocalAIInvocation(s_, dispatch_id_, status, output, rq_, plan_.provider);
    if (!receipt) return base::Fail(kErrLocalAIInvocationReceiptFailed, receipt.error());
    return std::move(*receipt);
  }

  Server& s_;
  const base::Context& ctx_;
  const rt::NodeExecutionRequest& rq_;
  const capabilityrouter::ExecutionPlan plan_;
  std::string skill_code_, dispatch_id_, application_id_;
};

}  // namespace

rt::NodeExecutionOutcome NullNodeExecutor::Execute(const base::Context&, rt::NodeExecutionRequest) {
  return Failure(kErrNodeExecutorRequired);
}

base::Result<NodeRoute> workflowNodeRoute(const rt::NodeExecutionRequest& rq) {
  if (rq.node.type != "capability") return NodeRoute::kRemote;
  if (base::IsBlank(rq.capability_invocation_schema)) {
    const bool pinned_local =
        rq.production_binding &&
        base::EqualFold(base::TrimSpace(rq.production_binding->provider_type), "local_process");
    return pinned_local ? NodeRoute::kLocalOnly : NodeRoute::kLocalElseRemote;
  }
  const auto& policy = rq.workflow_node_execution_policy;
  if (rq.capability_invocation_schema != kCapabilityInvocationSchemaV1 || !policy ||
      !rq.deployment_policy_ref || policy->schema != workflow::kNodeExecutionPolicySchema) {
    return base::Fail(kErrNodeExecutionPolicyInvalid);
  }
  // Byte for byte: the record's own equality folds the case of its keys, not its values.
  const auto& a = policy->deployment_policy_ref;
  const auto& b = *rq.deployment_policy_ref;
  if (a.application_id != b.application_id || a.profile_id != b.profile_id ||
      a.revision_or_version != b.revision_or_version) {
    return base::Fail(kErrNodeExecutionPolicyInvalid);
  }
  if (policy->target_class == "remote") return NodeRoute::kRemote;
  if (policy->target_class == "local") return NodeRoute::kLocalOnly;
  return base::Fail(kErrNodeExecutionPolicyInvalid);
}

base::Status validatePinnedLocalPlan(const rt::NodeExecutionRequest& rq,
                                     const capabilityrouter::ExecutionPlan& plan) {
  if (!rq.production_binding) return base::Ok();
  const std::string pinned = base::TrimSpace(rq.provider_policy_hash);
  if (pinned.empty() ||
      base::ToLowerASCII(pinned) != base::ToLowerASCII(base::TrimSpace(plan.provider_policy_hash))) {
    return base::Fail(kErrProviderPolicySnapshotMismatch);
  }
  const auto& b = *rq.production_binding;
  if (b.capability_code != plan.capability_code || b.provider_id != plan.provider.provider_id ||
      b.provider_type != plan.provider.provider_type ||
      b.execution_target_id != plan.execution_target.target_id) {
    return base::Fail(std::string(kErrProductionCapabilityBindingMismatch) + ":" + b.capability_code);
  }
  return base::Ok();
}

std::string workflowNodeDispatchID(const rt::NodeExecutionRequest& rq) {
  std::string existing = base::TrimSpace(rq.existing_dispatch_id);
  if (!existing.empty()) return existing;
  return rq.instance_id + "." + rq.node.id + "." + std::to_string(rq.attempt);
}

rt::NodeExecutionOutcome coreWorkflowNodeExecutor::Execute(const base::Context& ctx,
                                                           rt::NodeExecutionRequest rq) {
  if (!server_) return Failure(kErrWorkflowServerRequired);
  auto route = workflowNodeRoute(rq);
  if (!route) return Failure(route.error());
  if (*route == NodeRoute::kRemote) return executeRemote(*server_, ctx, rq);
  // The resolver's own error is not passed on: the route decides what follows.
  auto plan = ResolveLocal(*server_, rq);
  if (!plan) {
    if (*route == NodeRoute::kLocalElseRemote) return executeRemote(*server_, ctx, rq);
    return Failure(kErrCapabilityProviderUnavailable, CapabilityRef(rq));
  }
  const bool with_schema = !base::IsBlank(rq.capability_invocation_schema);
  return LocalRun(*server_, ctx, rq, std::move(*plan)).Run(with_schema);
}

}  // namespace veskcore::adapter
