#include "veskcore/internal/adapter/dispatch/executor.h"

#include <string>

#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

using Outcome = DispatchOutcome;

Outcome Failed(std::string_view error) { return {tool::ToolResult{}, base::Fail(error)}; }
Outcome Failed(const base::Error& error) { return {tool::ToolResult{}, std::unexpected(error)}; }

skill::Dispatch SkillDispatch(const tool::ToolDispatch& d) {
  skill::Dispatch sd;
  sd.protocol_version = d.protocol_version;
  sd.tenant_id = d.tenant_id;
  sd.user_id = d.user_id;
  sd.enterprise_code = d.enterprise_code;
  sd.instance_code = d.instance_code;
  sd.session_generation = d.session_generation;
  sd.authorization_epoch = d.authorization_epoch;
  sd.permission_action = d.permission_action;
  sd.requires_confirmation = d.requires_confirmation;
  sd.confirmed = d.confirmed;
  sd.side_effect_level = d.side_effect_level;
  sd.task_id = d.task_id;
  sd.domain_code = d.domain_code;
  sd.task_code = d.task_code;
  sd.tool_name = d.tool_name;
  sd.executor_type = d.executor_type;
  sd.arguments = d.arguments;
  sd.dispatch_id = d.idempotency_key;
  sd.invocation_id = d.idempotency_key;
  return sd;
}

tool::ToolResult FromSkillResult(const tool::ToolDispatch& d, const skill::Result& r) {
  tool::ToolResult out = successResult(d, r.result);
  out.status = r.status;
  out.error_code = r.error_code;
  out.error_message = r.error_message;
  return out;
}

bool ExecutorTypeKnown(const std::string& t) {
  return t == "workflow" || t == "local_skill" || t == "local_desktop" || t == "cloud_skill" ||
         t == "vesk_cloud";
}

Outcome RunWorkflow(Server& s, const tool::ToolDispatch& d) {
  if (!runtimepolicy::WorkflowAllowed(s.cfg().RuntimeDir)) {
    reportDispatchFailure(s, kEventDispatchRejected, "policy", kErrPolicyWorkflowDisabled, std::nullopt, d);
    return Failed(kErrPolicyWorkflowDisabled);
  }
  workflowruntime::RunRequest parsed = workflowruntime::RunRequestFromArguments(
      d.user_id, d.enterprise_code, d.instance_code, d.arguments ? &*d.arguments : nullptr);
  WorkflowRunRequest rq;
  rq.user_id = std::move(parsed.user_id);
  rq.enterprise_code = std::move(parsed.enterprise_code);
  rq.instance_code = std::move(parsed.instance_code);
  rq.workflow_id = std::move(parsed.workflow_id);
  rq.job_id = std::move(parsed.job_id);
  rq.workflow_name = std::move(parsed.workflow_name);
  rq.arguments = std::move(parsed.arguments);
  rq.session_generation = d.session_generation;
  rq.authorization_epoch = d.authorization_epoch;
  base::Result<json::Value> snapshot = s.services().step_workflows->Run(base::Context::Background(), rq);
  if (!snapshot) {
    reportDispatchFailure(s, kEventWorkflowFailed, "workflow", snapshot.error().text(), std::nullopt, d);
    return Failed(snapshot.error());
  }
  json::Object object;
  if (const json::Object* o = snapshot->IfObject()) object = *o;
  tool::ToolResult r = successResult(d, object);
  if (const std::string* status = object.FindString("status"); status && !status->empty()) r.status = *status;
  if (r.status != "success") {
    reportDispatchFailure(s, kEventWorkflowFailed, "workflow", "workflow finished with status " + r.status,
                          object, d);
  }
  return {std::move(r), base::Ok()};
}

class CoreDispatchExecutor final : public DispatchExecutor {
 public:
  explicit CoreDispatchExecutor(Server& s) : s_(s) {}
  DispatchOutcome Execute(const base::Context& ctx, const tool::ToolDispatch& d) override {
    return executeDispatchContext(s_, ctx, d);
  }
  DispatchOutcome ExecuteTakingArguments(const base::Context& ctx, tool::ToolDispatch& d) override {
    return executeDispatchTakingArguments(s_, ctx, d);
  }

 private:
  Server& s_;
};

}  // namespace

std::shared_ptr<DispatchExecutor> NewDispatchExecutor(Server& s) {
  return std::make_shared<CoreDispatchExecutor>(s);
}

bool isCloudSkillDispatch(const tool::ToolDispatch& d) {
  std::string type = base::ToLowerASCII(base::TrimSpace(d.executor_type));
  if (type == "cloud_skill" || type == "vesk_cloud") return true;
  return base::ToLowerASCII(base::TrimSpace(d.domain_code)).find("cloud") != std::string::npos;
}

namespace {

// The runtime audit reads the dispatch's arguments after the run (reportRuntimeAudit).
bool RunsAudited(const Config& cfg) {
  return !base::IsBlank(cfg.InstanceToken) && !base::IsBlank(cfg.VeskCloudBaseURL);
}

// taken: the dispatch's own arguments when the caller gives them up, else null.
Outcome RunDispatch(Server& s, const base::Context& ctx, const tool::ToolDispatch& d, json::Object* taken);

}  // namespace

Outcome executeDispatchContext(Server& s, const base::Context& ctx, const tool::ToolDispatch& d) {
  return RunDispatch(s, ctx, d, nullptr);
}

Outcome executeDispatchTakingArguments(Server& s, const base::Context& ctx, tool::ToolDispatch& d) {
  return RunDispatch(s, ctx, d, d.arguments && !RunsAudited(s.cfg()) ? &*d.arguments : nullptr);
}

namespace {

Outcome RunDispatch(Server& s, const base::Context& ctx, const tool::ToolDispatch& d, json::Object* taken) {
  const Services& services = s.services();
  if (auto st = tool::Validate(d); !st) {
    reportDispatchFailure(s, kEventDispatchRejected, "dispatch", st.error().text(), std::nullopt, d);
    return {tool::ToolResult{}, st};
  }
  if (auto taken = services.application_adapters->Offer(ctx, d)) return std::move(*taken);
  const std::string type = base::TrimSpace(d.executor_type);
  if (!ExecutorTypeKnown(type)) {
    reportDispatchFailure(s, kEventDispatchRejected, "dispatch", kErrExecutorTypeUnsupported, std::nullopt,
                          d);
    return Failed(kErrExecutorTypeUnsupported);
  }
  // Every route below runs to its end whoever asked: the context is never cancelled,
  // unless the caller asked for a stoppable run (ExecuteRemoteDispatch with a context).
  // It carries the dispatch's identity for the task headers of artifact requests.
  const base::Context exec = dispatchRunContext(ctx, d);
  const std::string tool_name = base::TrimSpace(d.tool_name);
  const json::Object no_args;
  const json::Object& args = d.arguments ? *d.arguments : no_args;
  tool::ToolResult final_result;

  if (type == "workflow" || tool_name == "desktop.workflow.run") {
    auto out = RunWorkflow(s, d);
    if (!out.status) return out;
    final_result = std::move(out.result);
  } else if (tool_name == "desktop.echo") {
    const json::Value* text = args.Find("text");
    json::Object echo{{"echo", text ? *text : json::Value()}};
    // Arguments given up move into the answer: the echo of a large body would otherwise
    // hold it twice.
    echo.AppendUnique("arguments", taken ? json::Value(std::move(*taken)) : json::Value(args));
    echo.AppendUnique("runtime", json::Value("tessiva-local-adapter"));
    echo.AppendUnique("executed_by", json::Value("enterprise_ai_desktop"));
    final_result = successResult(d, std::move(echo));
  } else if (tool_name == "desktop.system.health") {
    auto started = base::Timestamp::FromUnix(s.startedAt().UnixSeconds()).FormatRFC3339();
    final_result = successResult(d, json::Object{{"status", "ok"},
                                                 {"runtime", "tessiva-local-adapter"},
                                                 {"started_at", started ? *started : std::string()}});
  } else if (tool_name == "desktop.artifact.promote") {
    json::Object input;
    if (const json::Object* o = args.FindObject("arguments")) input = *o;
    auto promoted = services.artifacts->Promote(exec, input);
    if (!promoted) {
      reportDispatchFailure(s, kEventArtifactPromotionFailed, "artifact", promoted.error().text(),
                            std::nullopt, d);
      return Failed(promoted.error());
    }
    final_result = successResult(d, json::Object{{"arguments", std::move(*promoted)}});
  } else {
    skill::Dispatch sd = SkillDispatch(d);
    std::optional<skill::Result> app = services.applications->ExecuteTool(exec, sd);
    if (app) {
      final_result = FromSkillResult(d, *app);
    } else {
      if (!isCloudSkillDispatch(d) && !runtimepolicy::PythonSkillAllowed(s.cfg().RuntimeDir)) {
        reportDispatchFailure(s, kEventDispatchRejected, "policy", kErrPolicyPythonSkillDisabled,
                              std::nullopt, d);
        return Failed(kErrPolicyPythonSkillDisabled);
      }
      sd.arguments.reset();  // hydration makes the run's own copy of them
      auto hydrated = services.artifacts->Hydrate(exec, d.tool_name, args);
      if (!hydrated) {
        reportDispatchFailure(s, kEventArtifactDownloadFailed, "artifact", hydrated.error().text(),
                              std::nullopt, d);
        return Failed(hydrated.error());
      }
      ArtifactOrigins origins = std::move(hydrated->origins);
      sd.arguments = std::move(hydrated->arguments);
      sd.application_code = d.application_code;
      sd.execution_checkpoint_ref = d.execution_checkpoint_ref;
      auto [skill_result, st] = services.skills->Execute(exec, origins, sd);
      if (!st) {
        reportDispatchFailure(s, kEventSkillFailed, "skill", st.error().text(), std::nullopt, d);
        tool::ToolResult failed = failedResult(d, "desktop_dispatch_failed", st.error().text());
        attachCoreDirectAIReceipt(&failed, d);
        reportRuntimeAudit(s, d, failed);
        reportCoreDirectAIRuntimeAudit(s, d, failed);
        return {std::move(failed), st};
      }
      {
        // The model call is audited before publication, which may still fail.
        tool::ToolResult ran = FromSkillResult(d, skill_result);
        attachCoreDirectAIReceipt(&ran, d);
        reportCoreDirectAIRuntimeAudit(s, d, ran);
      }
      json::Object published = skill_result.result ? *skill_result.result : json::Object{};
      auto p = services.artifacts->Publish(exec, published, origins);
      if (!p) {
        reportDispatchFailure(s, kEventArtifactUploadFailed, "artifact", p.error().text(), std::nullopt, d);
        return Failed(p.error());
      }
      published = std::move(*p);
      final_result = successResult(
          d, skill_result.result ? std::optional<json::Object>(std::move(published)) : std::nullopt);
      final_result.status = skill_result.status;
      final_result.error_code = skill_result.error_code;
      final_result.error_message = skill_result.error_message;
      if (!final_result.status.empty() && final_result.status != "success") {
        std::string message = base::FirstNonBlank(final_result.error_message, final_result.error_code,
                                                  "skill finished with status " + final_result.status);
        reportDispatchFailure(s, kEventSkillFailed, "skill", message,
                              json::Object{{"status", final_result.status},
                                           {"error_code", final_result.error_code},
                                           {"error_message", final_result.error_message}},
                              d);
      }
      attachCoreDirectAIReceipt(&final_result, d);
    }
  }
  reportRuntimeAudit(s, d, final_result);
  reportCoreDirectAIRuntimeAudit(s, d, final_result);
  return {std::move(final_result), base::Ok()};
}

}  // namespace

namespace {

// As Server::ExecuteDispatch, but a skill run is ended when stop is cancelled.
Outcome executeStoppable(Server& s, const base::Context& stop, const tool::ToolDispatch& d) {
  DispatchExecutor* executor = s.services().execute_dispatch.get();
  if (!executor) return {tool::ToolResult{}, base::Fail(kErrDispatchExecutorUnavailable)};
  return executor->Execute(stoppableContextFromDispatch(stop, d), d);
}

// stop is null for a run that goes to its end whoever asked.
Outcome executeRemoteDispatch(const std::shared_ptr<Server>& s, const base::Context* stop,
                              const tool::ToolDispatch& d) {
  if (backgroundDispatch(d)) {
    if (auto st = tool::Validate(d); !st) return rejectRemoteProtocolDispatch(s, st.error(), d);
    return submitBackground(s, d);
  }
  auto [result, st] = stop ? executeStoppable(*s, *stop, d) : s->ExecuteDispatch(d);
  if (!st) return {std::move(result), std::move(st)};
  if (callbacksDue(s->cfg(), d)) {
    if (auto cb = sendCallback(*s, d, result); !cb) return {std::move(result), std::move(cb)};
  }
  return {std::move(result), base::Ok()};
}

}  // namespace

Outcome ExecuteRemoteDispatch(const std::shared_ptr<Server>& s, const tool::ToolDispatch& d) {
  return executeRemoteDispatch(s, nullptr, d);
}

Outcome ExecuteRemoteDispatch(const std::shared_ptr<Server>& s, const base::Context& stop,
                              const tool::ToolDispatch& d) {
  return executeRemoteDispatch(s, &stop, d);
}

namespace {
bool Exact(const std::string& v) { return !v.empty() && v == base::TrimSpace(v); }
}  // namespace

Outcome rejectRemoteProtocolDispatch(const std::shared_ptr<Server>& s, const base::Error& validation,
                                     const tool::ToolDispatch& d) {
  const Config& cfg = s->cfg();
  tool::ToolDispatch upgraded = d;
  upgraded.protocol_version = std::string(tool::kDispatchProtocol);
  bool applies =
      validation.text() == tool::kProtocolUnsupported && base::EqualFold(cfg.CallbackMode, "async") &&
      !cfg.VeskCloudBaseURL.empty() && d.result_callback.path == "/api/v1/orvanta/results/callback" &&
      d.result_callback.method == "POST" && d.result_callback.protocol_version == tool::kResultProtocol &&
      Exact(d.enterprise_code) && Exact(d.user_id) && Exact(d.application_code) && Exact(d.instance_code) &&
      Exact(d.task_id) && Exact(d.idempotency_key) && tool::Validate(upgraded).has_value();
  if (!applies) return {tool::ToolResult{}, std::unexpected(validation)};
  const std::string& job_id = d.idempotency_key;
  auto guard = lockBackgroundJob(*s, job_id);
  if (auto existing = loadBackgroundJobFile(cfg, job_id)) {
    guard.unlock();
    auto stored = json::Encode(existing->dispatch);
    auto incoming = json::Encode(d);
    if (stored && incoming && *stored == *incoming) return {existing->result, base::Ok()};
    return Failed(kErrBackgroundJobPayloadConflict);
  }
  tool::ToolResult failed = failedResult(d, validation.text(), validation.text());
  failed.job_id = job_id;
  BackgroundJobRecord rec;
  rec.schema = std::string(kBackgroundJobSchema);
  rec.job_id = job_id;
  rec.status = std::string(kJobCallbackPending);
  rec.callback_status = std::string(kCallbackPending);
  rec.dispatch = d;
  rec.result = failed;
  rec.error_message = validation.text();
  rec.created_at = rec.updated_at = nowStamp();
  if (auto st = saveBackgroundJob(cfg, rec); !st) return {tool::ToolResult{}, st};
  guard.unlock();
  startCallbackDelivery(*s, std::move(rec));
  return {std::move(failed), base::Ok()};
}

}  // namespace veskcore::adapter
