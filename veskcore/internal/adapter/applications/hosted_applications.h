// The applications hosted inside the adapter, reached only through these operations: the
// dispatch path's application tools, the workflow node executor's application step and
// argument preparation, the runtime sync's catalog step and the native-run binding of
// an application adapter invocation. Each honours the start-up error first.
//   auto apps = std::make_shared<HostedApplications>(applicationruntime::NewRegistry({}),
//   "lunari_software_robot"); if (auto r = apps->ExecuteTool(ctx, d)) return *r;   // handled
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/deployment_profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/applicationruntime/registry.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/protocol/skill/dispatch.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {

class HostedApplications final : public ApplicationRegistry {
 public:
  // A failed registry becomes the start-up error every operation reports.
  HostedApplications(base::Result<std::shared_ptr<const applicationruntime::Registry>> registry,
                     std::string catalog_application_id);

  // executeApplicationTool; nullopt when not handled.
  std::optional<skill::Result> ExecuteTool(const base::Context& ctx, const skill::Dispatch& d) override;
  // The application routes in registry order.
  std::vector<ApplicationRoute> Routes() const override;

  // The workflow node executor's application step (same rule as ExecuteTool).
  std::optional<skill::Result> executeWorkflowApplication(const base::Context& ctx, const skill::Dispatch& d);
  // May add or replace entries of arguments in place.
  [[nodiscard]] base::Status prepareApplicationWorkflow(const std::string& tool_name,
                                                        base::json::Object& arguments,
                                                        const std::string& enterprise_code,
                                                        const std::string& user_id,
                                                        const std::string& workflow_instance_id,
                                                        const application::Provider& provider);
  // As applicationCatalogSync, with the record also beside an error.
  std::pair<base::json::Value, base::Status> applicationCatalogSyncReport(const base::Context& ctx,
                                                                          bool enabled,
                                                                          const std::string& enterprise_code,
                                                                          const std::string& user_id,
                                                                          const std::string& instance_code);
  [[nodiscard]] base::Result<base::json::Value> applicationCatalogSync(const base::Context& ctx, bool enabled,
                                                                       const std::string& enterprise_code,
                                                                       const std::string& user_id,
                                                                       const std::string& instance_code);
  // The grant binding before an adapter invocation: the owning application's
  // BindNativeRun, or a release that does nothing.
  [[nodiscard]] base::Result<applicationruntime::ReleaseFn> bindApplicationNativeRun(
      const base::Context& ctx, tool::ToolDispatch& d, const std::string& application_id,
      const std::string& adapter_id, const std::string& tool_name);
  // InvalidateAuthorization of every runtime in registration order.
  void InvalidateAuthorization(const base::Context& ctx);

  const std::optional<base::Error>& initError() const { return init_error_; }
  // The registry (null after a start-up error), for tests that reach an application's own state.
  const std::shared_ptr<const applicationruntime::Registry>& registry() const { return registry_; }
  // True when a registered application runtime owns the tool (exact name).
  bool hasTool(const std::string& tool_name) const;

 private:
  std::shared_ptr<const applicationruntime::Registry> registry_;  // null after a start-up error
  std::optional<base::Error> init_error_;
  std::string catalog_application_id_;
};

}  // namespace veskcore::adapter
