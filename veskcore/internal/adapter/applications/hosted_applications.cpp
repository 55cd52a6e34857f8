#include "veskcore/internal/adapter/applications/hosted_applications.h"

#include "base/crypto.h"
#include "base/text.h"

#include <utility>

namespace veskcore::adapter {

namespace art = applicationruntime;

HostedApplications::HostedApplications(base::Result<std::shared_ptr<const art::Registry>> registry,
                                       std::string catalog_application_id)
    : catalog_application_id_(std::move(catalog_application_id)) {
  if (registry) {
    registry_ = std::move(*registry);
  } else {
    init_error_ = registry.error();
  }
}

std::optional<skill::Result> HostedApplications::ExecuteTool(const base::Context& ctx,
                                                             const skill::Dispatch& d) {
  if (init_error_) return skill::Result{.status = "failed", .error_code = init_error_->text()};
  auto [runtime, found] = art::LookupTool(registry_.get(), d.tool_name);
  if (!found) return std::nullopt;
  // A direct dispatch binds its grants like a workflow node does: scope values it carries
  // itself never reach the tool unchecked. The run id is never empty, or the grant would
  // stay unbound and reusable.
  skill::Dispatch prepared = d;
  if (auto* wf = dynamic_cast<art::WorkflowRuntime*>(runtime.get())) {
    std::string run_id = base::FirstNonBlank({d.task_id, d.dispatch_id});
    if (run_id.empty()) run_id = "dispatch-" + base::RandomHex(16).value_or("unknown");
    if (!prepared.arguments) prepared.arguments = base::json::Object{};
    if (auto st = wf->PrepareWorkflowArguments(d.tool_name, *prepared.arguments, d.enterprise_code, d.user_id,
                                               run_id, application::Provider{});
        !st) {
      return skill::Result{
          .status = "failed", .error_code = st.error().text(), .error_message = st.error().text()};
    }
  }
  auto [result, handled] = runtime->Execute(ctx, prepared);
  if (!handled) return std::nullopt;
  return result;
}

std::optional<skill::Result> HostedApplications::executeWorkflowApplication(const base::Context& ctx,
                                                                            const skill::Dispatch& d) {
  // The node's own preparation has bound its grants already.
  if (init_error_) return skill::Result{.status = "failed", .error_code = init_error_->text()};
  auto [runtime, found] = art::LookupTool(registry_.get(), d.tool_name);
  if (!found) return std::nullopt;
  auto [result, handled] = runtime->Execute(ctx, d);
  if (!handled) return std::nullopt;
  return result;
}

bool HostedApplications::hasTool(const std::string& tool_name) const {
  return art::LookupTool(registry_.get(), tool_name).second;
}

std::vector<ApplicationRoute> HostedApplications::Routes() const {
  std::vector<ApplicationRoute> out;
  art::VisitHTTP(registry_.get(), [&](const std::string& path, art::HTTPRuntime& rt) {
    out.push_back({path, [&rt](base::http::Request& rq, base::http::Response& rs) { rt.ServeHTTP(rs, rq); }});
  });
  return out;
}

base::Status HostedApplications::prepareApplicationWorkflow(const std::string& tool_name,
                                                            base::json::Object& arguments,
                                                            const std::string& enterprise_code,
                                                            const std::string& user_id,
                                                            const std::string& workflow_instance_id,
                                                            const application::Provider& provider) {
  if (init_error_) return std::unexpected(*init_error_);
  auto [runtime, found] = art::LookupTool(registry_.get(), tool_name);
  if (!found) return base::Ok();
  auto* wf = dynamic_cast<art::WorkflowRuntime*>(runtime.get());
  if (!wf) return base::Ok();
  return wf->PrepareWorkflowArguments(tool_name, arguments, enterprise_code, user_id, workflow_instance_id,
                                      provider);
}

base::Result<base::json::Value> HostedApplications::applicationCatalogSync(const base::Context& ctx,
                                                                           bool enabled,
                                                                           const std::string& enterprise_code,
                                                                           const std::string& user_id,
                                                                           const std::string& instance_code) {
  if (init_error_) return std::unexpected(*init_error_);
  auto runtime = art::Lookup(registry_.get(), catalog_application_id_);
  if (!runtime) return std::unexpected(runtime.error());
  auto* sync = dynamic_cast<art::SyncRuntime*>(runtime->get());
  if (!sync) return base::Fail(art::kErrInvalidRegistration);
  if (enabled) return sync->SyncCatalog(ctx);
  return sync->EmptyCatalogSync(enterprise_code, user_id, instance_code);
}

std::pair<base::json::Value, base::Status> HostedApplications::applicationCatalogSyncReport(
    const base::Context& ctx, bool enabled, const std::string& enterprise_code, const std::string& user_id,
    const std::string& instance_code) {
  if (init_error_) return {base::json::Value(), std::unexpected(*init_error_)};
  auto runtime = art::Lookup(registry_.get(), catalog_application_id_);
  if (!runtime) return {base::json::Value(), std::unexpected(runtime.error())};
  auto* sync = dynamic_cast<art::SyncRuntime*>(runtime->get());
  if (!sync) return {base::json::Value(), base::Fail(art::kErrInvalidRegistration)};
  if (enabled) return sync->SyncCatalogReport(ctx);
  return {sync->EmptyCatalogSync(enterprise_code, user_id, instance_code), base::Ok()};
}

base::Result<art::ReleaseFn> HostedApplications::bindApplicationNativeRun(const base::Context& ctx,
                                                                          tool::ToolDispatch& d,
                                                                          const std::string& application_id,
                                                                          const std::string& adapter_id,
                                                                          const std::string& tool_name) {
  if (init_error_) return std::unexpected(*init_error_);
  auto [runtime, found] = art::LookupTool(registry_.get(), d.tool_name);
  if (found) {
    if (auto* grants = dynamic_cast<art::NativeGrantRuntime*>(runtime.get())) {
      return grants->BindNativeRun(ctx, application_id, adapter_id, tool_name, d);
    }
  }
  return art::ReleaseFn([] {});
}

void HostedApplications::InvalidateAuthorization(const base::Context& ctx) {
  art::Visit(registry_.get(), [&](const std::string&, art::Runtime& rt) { rt.InvalidateAuthorization(ctx); });
}

}  // namespace veskcore::adapter
