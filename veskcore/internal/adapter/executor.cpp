#include "veskcore/internal/adapter/executor.h"

#include <string>
#include <thread>

#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/background_jobs.h"
#include "veskcore/internal/adapter/cloud_report.h"
#include "veskcore/internal/adapter/idempotency.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/success_result.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

using Outcome = std::pair<tool::ToolResult, base::Status>;

Outcome Fail(std::string_view error) { return {tool::ToolResult{}, base::Fail(error)}; }

bool HoldsArtifactReference(const json::Value& v) {
  if (const std::string* s = v.IfString()) {
    return s->starts_with("artifact://cloud/") || s->starts_with("artifact://desktop/");
  }
  if (const json::Object* o = v.IfObject()) {
    for (const auto& m : *o)
      if (HoldsArtifactReference(m.value)) return true;
  }
  if (const json::Array* a = v.IfArray()) {
    for (const auto& e : *a)
      if (HoldsArtifactReference(e)) return true;
  }
  return false;
}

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
  return t == "workflow" || t == "local_skill" || t == "local_desktop" || t == "cloud_skill" || t == "vesk_cloud";
}

Outcome RunWorkflow(Server& s, const tool::ToolDispatch& d) {
  const ExecutorTargets& targets = s.services().executor;
  if (!runtimepolicy::WorkflowAllowed(s.cfg().RuntimeDir)) {
    reportDispatchFailure(s, "veskcore.dispatch.rejected", "policy", kErrPolicyWorkflowDisabled, std::nullopt, d);
    return Fail(kErrPolicyWorkflowDisabled);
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
  base::Result<json::Value> snapshot = targets.workflow_run
                                           ? targets.workflow_run(base::Context::Background(), rq)
                                           : base::Result<json::Value>(base::Fail(kErrWorkflowRuntimeUnavailable));
  if (!snapshot) {
    reportDispatchFailure(s, "veskcore.workflow.failed", "workflow", snapshot.error().text(), std::nullopt, d);
    return {tool::ToolResult{}, std::unexpected(snapshot.error())};
  }
  json::Object object;
  if (const json::Object* o = snapshot->IfObject()) object = *o;
  tool::ToolResult r = successResult(d, object);
  if (const std::string* status = object.FindString("status"); status && !status->empty()) r.status = *status;
  if (r.status != "success") {
    reportDispatchFailure(s, "veskcore.workflow.failed", "workflow", "workflow finished with status " + r.status,
                          object, d);
  }
  return {std::move(r), base::Ok()};
}

}  // namespace

bool isCloudSkillDispatch(const tool::ToolDispatch& d) {
  std::string type = base::ToLowerASCII(base::TrimSpace(d.executor_type));
  if (type == "cloud_skill" || type == "vesk_cloud") return true;
  return base::ToLowerASCII(base::TrimSpace(d.domain_code)).find("cloud") != std::string::npos;
}

Outcome executeDispatchContext(Server& s, const base::Context& ctx, const tool::ToolDispatch& d) {
  const ExecutorTargets& targets = s.services().executor;
  if (auto st = tool::Validate(d); !st) {
    reportDispatchFailure(s, "veskcore.dispatch.rejected", "dispatch", st.error().text(), std::nullopt, d);
    return {tool::ToolResult{}, st};
  }
  if (targets.application_adapter) {
    auto [result, handled, st] = targets.application_adapter(ctx, d);
    if (handled) return {std::move(result), std::move(st)};
  }
  const std::string type = base::TrimSpace(d.executor_type);
  if (!ExecutorTypeKnown(type)) {
    reportDispatchFailure(s, "veskcore.dispatch.rejected", "dispatch", kErrExecutorTypeUnsupported, std::nullopt, d);
    return Fail(kErrExecutorTypeUnsupported);
  }
  // Every route below runs to its end whoever asked: the context is never cancelled.
  const base::Context exec = base::Context::Background();
  const std::string tool_name = base::TrimSpace(d.tool_name);
  const json::Object no_args;
  const json::Object& args = d.arguments ? *d.arguments : no_args;
  tool::ToolResult final_result;

  if (type == "workflow" || tool_name == "desktop.workflow.run") {
    auto out = RunWorkflow(s, d);
    if (!out.second) return out;
    final_result = std::move(out.first);
  } else if (tool_name == "desktop.echo") {
    const json::Value* text = args.Find("text");
    final_result = successResult(d, json::Object{{"echo", text ? *text : json::Value()},
                                                 {"arguments", args},
                                                 {"runtime", "tessiva-local-adapter"},
                                                 {"executed_by", "enterprise_ai_desktop"}});
  } else if (tool_name == "desktop.system.health") {
    auto started = base::Timestamp::FromUnix(s.startedAt().UnixSeconds()).FormatRFC3339();
    final_result = successResult(d, json::Object{{"status", "ok"},
                                                 {"runtime", "tessiva-local-adapter"},
                                                 {"started_at", started ? *started : std::string()}});
  } else if (tool_name == "desktop.artifact.promote") {
    json::Object input;
    if (const json::Object* o = args.FindObject("arguments")) input = *o;
    auto promoted = targets.artifact_promote
                        ? targets.artifact_promote(exec, input)
                        : base::Result<json::Object>(base::Fail(kErrArtifactPromotionUnavailable));
    if (!promoted) {
      reportDispatchFailure(s, "veskcore.artifact.promotion_failed", "artifact", promoted.error().text(),
                            std::nullopt, d);
      return {tool::ToolResult{}, std::unexpected(promoted.error())};
    }
    final_result = successResult(d, json::Object{{"arguments", std::move(*promoted)}});
  } else {
    skill::Dispatch sd = SkillDispatch(d);
    std::optional<skill::Result> app = targets.application_tool ? targets.application_tool(exec, sd) : std::nullopt;
    if (app) {
      final_result = FromSkillResult(d, *app);
    } else {
      if (!isCloudSkillDispatch(d) && !runtimepolicy::PythonSkillAllowed(s.cfg().RuntimeDir)) {
        reportDispatchFailure(s, "veskcore.dispatch.rejected", "policy", kErrPolicyPythonSkillDisabled,
                              std::nullopt, d);
        return Fail(kErrPolicyPythonSkillDisabled);
      }
      json::Object hydrated = args;
      ArtifactOrigins origins;
      if (targets.hydrate_inputs) {
        auto h = targets.hydrate_inputs(exec, d.tool_name, args);
        if (!h) {
          reportDispatchFailure(s, "veskcore.artifact.download_failed", "artifact", h.error().text(), std::nullopt, d);
          return {tool::ToolResult{}, std::unexpected(h.error())};
        }
        hydrated = std::move(h->first);
        origins = std::move(h->second);
      } else if (HoldsArtifactReference(json::Value(args))) {
        reportDispatchFailure(s, "veskcore.artifact.download_failed", "artifact", kErrArtifactHydrationUnavailable,
                              std::nullopt, d);
        return Fail(kErrArtifactHydrationUnavailable);
      }
      sd.arguments = std::move(hydrated);
      sd.application_code = d.application_code;
      sd.execution_checkpoint_ref = d.execution_checkpoint_ref;
      auto [skill_result, st] = targets.execute_skill
                                    ? targets.execute_skill(exec, origins, sd)
                                    : std::pair<skill::Result, base::Status>{
                                          skill::Result{}, base::Fail(kErrSkillRuntimeUnavailable)};
      if (!st) {
        reportDispatchFailure(s, "veskcore.skill.failed", "skill", st.error().text(), std::nullopt, d);
        tool::ToolResult failed = failedResult(d, "desktop_dispatch_failed", st.error().text());
        reportRuntimeAudit(s, d, failed);
        return {std::move(failed), st};
      }
      json::Object published = skill_result.result ? *skill_result.result : json::Object{};
      if (targets.publish_outputs) {
        auto p = targets.publish_outputs(exec, published, origins);
        if (!p) {
          reportDispatchFailure(s, "veskcore.artifact.upload_failed", "artifact", p.error().text(), std::nullopt, d);
          return {tool::ToolResult{}, std::unexpected(p.error())};
        }
        published = std::move(*p);
      }
      final_result = successResult(d, skill_result.result ? std::optional<json::Object>(std::move(published))
                                                          : std::nullopt);
      final_result.status = skill_result.status;
      final_result.error_code = skill_result.error_code;
      final_result.error_message = skill_result.error_message;
      if (!final_result.status.empty() && final_result.status != "success") {
        std::string message = base::FirstNonBlank(final_result.error_message, final_result.error_code,
                                                  "skill finished with status " + final_result.status);
        reportDispatchFailure(s, "veskcore.skill.failed", "skill", message,
                              json::Object{{"status", final_result.status},
                                           {"error_code", final_result.error_code},
                                           {"error_message", final_result.error_message}},
                              d);
      }
    }
  }
  reportRuntimeAudit(s, d, final_result);
  return {std::move(final_result), base::Ok()};
}

Outcome ExecuteRemoteDispatch(const std::shared_ptr<Server>& s, const tool::ToolDispatch& d) {
  if (backgroundDispatch(d)) {
    if (auto st = tool::Validate(d); !st) return rejectRemoteProtocolDispatch(s, st.error(), d);
    return submitBackground(s, d);
  }
  auto [result, st] = s->ExecuteDispatch(d);
  if (!st) return {std::move(result), std::move(st)};
  if (callbacksDue(s->cfg(), d)) {
    if (auto cb = sendCallback(*s, d, result); !cb) return {std::move(result), std::move(cb)};
  }
  return {std::move(result), base::Ok()};
}

namespace {
bool Exact(const std::string& v) { return !v.empty() && v == base::TrimSpace(v); }
}  // namespace

Outcome rejectRemoteProtocolDispatch(const std::shared_ptr<Server>& s, const base::Error& validation,
                                     const tool::ToolDispatch& d) {
  const Config& cfg = s->cfg();
  tool::ToolDispatch upgraded = d;
  upgraded.protocol_version = std::string(tool::kDispatchProtocol);
  bool applies = validation.text() == tool::kProtocolUnsupported && base::EqualFold(cfg.CallbackMode, "async") &&
                 !cfg.VeskCloudBaseURL.empty() && d.result_callback.path == "/api/v1/orvanta/results/callback" &&
                 d.result_callback.method == "POST" &&
                 d.result_callback.protocol_version == tool::kResultProtocol && Exact(d.enterprise_code) &&
                 Exact(d.user_id) && Exact(d.application_code) && Exact(d.instance_code) && Exact(d.task_id) &&
                 Exact(d.idempotency_key) && tool::Validate(upgraded).has_value();
  if (!applies) return {tool::ToolResult{}, std::unexpected(validation)};
  const std::string& job_id = d.idempotency_key;
  auto guard = s->backgroundLocks().Lock(job_id);
  if (auto existing = loadBackgroundJob(cfg, job_id)) {
    guard.unlock();
    auto stored = json::Encode(existing->dispatch);
    auto incoming = json::Encode(d);
    if (stored && incoming && *stored == *incoming) return {existing->result, base::Ok()};
    return Fail(kErrBackgroundJobPayloadConflict);
  }
  tool::ToolResult failed = failedResult(d, validation.text(), validation.text());
  failed.job_id = job_id;
  BackgroundJobRecord rec;
  rec.schema = std::string(kBackgroundJobSchema);
  rec.job_id = job_id;
  rec.status = "callback_pending";
  rec.callback_status = "pending";
  rec.dispatch = d;
  rec.result = failed;
  rec.error_message = validation.text();
  rec.created_at = rec.updated_at = nowStamp();
  if (auto st = saveBackgroundJob(cfg, rec); !st) return {tool::ToolResult{}, st};
  guard.unlock();
  std::thread([s, rec] { deliverBackgroundCallback(s, rec); }).detach();
  return {std::move(failed), base::Ok()};
}

}  // namespace veskcore::adapter
