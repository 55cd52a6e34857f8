// The registry of applications hosted inside the adapter: built once from a list of
// registrations, then read-only. It answers which runtime owns a tool name, which runtime
// is registered under an application id, which HTTP paths the applications serve, and
// which runtimes exist in registration order.
//   auto reg = applicationruntime::NewRegistry({{"app", runtime}});
//   if (auto [rt, found] = (*reg)->LookupTool("app.tool"); found) rt->Execute(ctx, d);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/deployment_profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/value.h"
#include "veskcore/protocol/skill/dispatch.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::applicationruntime {

inline constexpr std::string_view kErrInvalidRegistration = "core_application_registration_invalid";
inline constexpr std::string_view kErrDuplicateApplication = "core_application_registration_duplicate";
inline constexpr std::string_view kErrApplicationNotRegistered = "core_application_not_registered";

// Every hosted application implements this.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // handled false: the caller goes on with its own routes; true: the result is final.
  virtual std::pair<skill::Result, bool> Execute(const base::Context& ctx, const skill::Dispatch& d) = 0;
  // Drops everything held for the current authorization (sessions, grants).
  virtual void InvalidateAuthorization(const base::Context& ctx) = 0;
};

// Optional services, found on a runtime with dynamic_cast.
class ToolRuntime {
 public:
  virtual ~ToolRuntime() = default;
  virtual std::vector<std::string> Tools() const = 0;
};

class HTTPRuntime {
 public:
  virtual ~HTTPRuntime() = default;
  virtual std::vector<std::string> HTTPRoutes() const = 0;
  virtual void ServeHTTP(base::http::Response& rs, base::http::Request& rq) = 0;
};

// Released when the adapter invocation it was bound for ends.
using ReleaseFn = std::function<void()>;

class NativeGrantRuntime {
 public:
  virtual ~NativeGrantRuntime() = default;
  [[nodiscard]] virtual base::Result<ReleaseFn> BindNativeRun(const base::Context& ctx,
                                                              const std::string& application_id,
                                                              const std::string& adapter_id,
                                                              const std::string& tool_name,
                                                              tool::ToolDispatch& d) = 0;
};

class WorkflowRuntime {
 public:
  virtual ~WorkflowRuntime() = default;
  [[nodiscard]] virtual base::Status PrepareWorkflowArguments(const std::string& tool_name,
                                                              base::json::Object& arguments,
                                                              const std::string& enterprise_code,
                                                              const std::string& user_id,
                                                              const std::string& workflow_instance_id,
                                                              const application::Provider& provider) = 0;
};

class SyncRuntime {
 public:
  virtual ~SyncRuntime() = default;
  virtual base::json::Value EmptyCatalogSync(const std::string& enterprise_code, const std::string& user_id,
                                             const std::string& instance_code) = 0;
  [[nodiscard]] virtual base::Result<base::json::Value> SyncCatalog(const base::Context& ctx) = 0;
  // The result record also beside an error (a partly failed sync still reports it).
  virtual std::pair<base::json::Value, base::Status> SyncCatalogReport(const base::Context& ctx) {
    auto r = SyncCatalog(ctx);
    if (!r) return {base::json::Value(), base::Fail(r.error())};
    return {std::move(*r), base::Ok()};
  }
};

struct Registration {
  std::string ApplicationID;
  std::shared_ptr<Runtime> runtime;
};

class Registry {
 public:
  // Calls visitor(path, runtime) per declared path: applications in registration order,
  // each one's paths in its own order.
  void VisitHTTP(const std::function<void(const std::string&, HTTPRuntime&)>& visitor) const;
  void Visit(const std::function<void(const std::string&, Runtime&)>& visitor) const;
  // Exact match on the name as given (no trimming).
  std::pair<std::shared_ptr<Runtime>, bool> LookupTool(std::string_view tool_name) const;
  [[nodiscard]] base::Result<std::shared_ptr<Runtime>> Lookup(std::string_view application_id) const;

 private:
  friend base::Result<std::shared_ptr<const Registry>> NewRegistry(std::vector<Registration> registrations);
  struct Route {
    std::string path;
    std::shared_ptr<Runtime> owner;
    HTTPRuntime* handler = nullptr;
  };
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> instances_;
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> tools_;
  std::vector<Registration> ordered_;
  std::vector<Route> http_routes_;
};

// The first failing registration ends construction; no registry is returned then.
[[nodiscard]] base::Result<std::shared_ptr<const Registry>> NewRegistry(
    std::vector<Registration> registrations);

// The free functions read a null registry as one that holds nothing.
void VisitHTTP(const Registry* r, const std::function<void(const std::string&, HTTPRuntime&)>& visitor);
void Visit(const Registry* r, const std::function<void(const std::string&, Runtime&)>& visitor);
std::pair<std::shared_ptr<Runtime>, bool> LookupTool(const Registry* r, std::string_view tool_name);
[[nodiscard]] base::Result<std::shared_ptr<Runtime>> Lookup(const Registry* r,
                                                            std::string_view application_id);

}  // namespace veskcore::applicationruntime
