#include "veskcore/applicationruntime/registry.h"

#include <set>

#include "base/text.h"

namespace veskcore::applicationruntime {

namespace {

bool ValidPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  return path.find_first_of(std::string_view(" \t\r\n?#{}", 8)) == std::string_view::npos;
}

bool Exact(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }

}  // namespace

base::Result<std::shared_ptr<const Registry>> NewRegistry(std::vector<Registration> registrations) {
  auto r = std::shared_ptr<Registry>(new Registry());
  std::set<std::string, std::less<>> paths;
  for (const Registration& reg : registrations) {
    if (!Exact(reg.ApplicationID) || !reg.runtime) return base::Fail(kErrInvalidRegistration);
    if (r->instances_.contains(reg.ApplicationID)) return base::Fail(kErrDuplicateApplication);
    r->instances_.emplace(reg.ApplicationID, reg.runtime);
    if (auto* http = dynamic_cast<HTTPRuntime*>(reg.runtime.get())) {
      for (const std::string& path : http->HTTPRoutes()) {
        if (!ValidPath(path)) return base::Fail(kErrInvalidRegistration);
        if (!paths.insert(path).second) return base::Fail(kErrDuplicateApplication);
        r->http_routes_.push_back({path, reg.runtime, http});
      }
    }
    if (auto* tools = dynamic_cast<ToolRuntime*>(reg.runtime.get())) {
      for (const std::string& name : tools->Tools()) {
        if (!Exact(name)) return base::Fail(kErrInvalidRegistration);
        if (r->tools_.contains(name)) return base::Fail(kErrDuplicateApplication);
        r->tools_.emplace(name, reg.runtime);
      }
    }
  }
  r->ordered_ = std::move(registrations);
  return std::shared_ptr<const Registry>(std::move(r));
}

void Registry::VisitHTTP(const std::function<void(const std::string&, HTTPRuntime&)>& visitor) const {
  for (const Route& route : http_routes_) visitor(route.path, *route.handler);
}

void Registry::Visit(const std::function<void(const std::string&, Runtime&)>& visitor) const {
  for (const Registration& reg : ordered_) visitor(reg.ApplicationID, *reg.runtime);
}

std::pair<std::shared_ptr<Runtime>, bool> Registry::LookupTool(std::string_view tool_name) const {
  auto it = tools_.find(tool_name);
  if (it == tools_.end()) return {nullptr, false};
  return {it->second, true};
}

base::Result<std::shared_ptr<Runtime>> Registry::Lookup(std::string_view application_id) const {
  auto it = instances_.find(application_id);
  if (it == instances_.end()) return base::Fail(kErrApplicationNotRegistered);
  return it->second;
}

void VisitHTTP(const Registry* r, const std::function<void(const std::string&, HTTPRuntime&)>& visitor) {
  if (r) r->VisitHTTP(visitor);
}

void Visit(const Registry* r, const std::function<void(const std::string&, Runtime&)>& visitor) {
  if (r) r->Visit(visitor);
}

std::pair<std::shared_ptr<Runtime>, bool> LookupTool(const Registry* r, std::string_view tool_name) {
  if (!r) return {nullptr, false};
  return r->LookupTool(tool_name);
}

base::Result<std::shared_ptr<Runtime>> Lookup(const Registry* r, std::string_view application_id) {
  if (!r) return base::Fail(kErrApplicationNotRegistered);
  return r->Lookup(application_id);
}

}  // namespace veskcore::applicationruntime
