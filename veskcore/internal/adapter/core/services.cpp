/*
 * Gives each service interface its default behaviour, so the server can call any service without
 * asking whether a real one was wired in. The defaults answer in three ways: a neutral success
 * where a caller can simply go on, a failure with a fixed code where real work was asked for, and
 * the route-unavailable answer on HTTP routes. NullServices bundles plain base-class instances;
 * Server's constructor starts from that bundle, and a derived class changes just the methods it
 * overrides.
 */
#include "veskcore/internal/adapter/core/services.h"

#include <utility>

#include "veskcore/internal/adapter/core/envelope.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace http = base::http;

bool holdsArtifactReference(const json::Value& v) {
  if (const std::string* s = v.IfString()) {
    return s->starts_with("artifact://cloud/") || s->starts_with("artifact://desktop/");
  }
  if (const json::Object* o = v.IfObject()) {
    for (const auto& m : *o)
      if (holdsArtifactReference(m.value)) return true;
  }
  if (const json::Array* a = v.IfArray()) {
    for (const auto& e : *a)
      if (holdsArtifactReference(e)) return true;
  }
  return false;
}

std::optional<DispatchOutcome> ApplicationAdapters::Offer(const base::Context&, const tool::ToolDispatch&) {
  return std::nullopt;
}

std::optional<skill::Result> ApplicationRegistry::ExecuteTool(const base::Context&, const skill::Dispatch&) {
  return std::nullopt;
}

std::vector<ApplicationRoute> ApplicationRegistry::Routes() const { return {}; }

SkillOutcome SkillRuntimeService::Execute(const base::Context&, const ArtifactOrigins&,
                                          const skill::Dispatch&) {
  // The result beside the failure is empty, so a caller has to look at status before using it.
  return {skill::Result{}, base::Fail(kErrSkillRuntimeUnavailable)};
}

base::Result<json::Array> SkillRuntimeService::Inventory(const base::Context&) { return json::Array{}; }

// Fails where Inventory succeeds with an empty array, so the two need separate handling by
// callers.
base::Result<json::Array> SkillRuntimeService::AuthorizedLocalInventory() {
  return base::Fail(kErrSkillRuntimeUnavailable);
}

bool SkillRuntimeService::LocalEntryRejectsControlKeyword(const base::Context&, std::string_view,
                                                          const skill::Dispatch&) {
  return false;
}

base::Result<skillsync::StoredIdentity> SkillRuntimeService::CurrentAuthorizationIdentity() {
  // A success, not an error; Server::FillAuthorizationIdentity therefore tests present as well
  // before it copies anything.
  return skillsync::StoredIdentity{};
}

base::Result<json::Value> StepWorkflowRuntime::Run(const base::Context&, const WorkflowRunRequest&) {
  return base::Fail(kErrWorkflowRuntimeUnavailable);
}

base::Result<HydratedInputs> ArtifactTransfer::Hydrate(const base::Context&, const std::string&,
                                                       const json::Object& arguments) {
  // Checked before anything is passed on, since a tool would otherwise receive the reference text
  // where it expects a local path. Without references nothing was downloaded, hence the empty
  // origins.
  if (holdsArtifactReference(json::Value(arguments))) return base::Fail(kErrArtifactHydrationUnavailable);
  return HydratedInputs{arguments, {}};
}

base::Result<json::Object> ArtifactTransfer::Publish(const base::Context&, const json::Object& result,
                                                     const ArtifactOrigins&) {
  return result;
}

base::Result<json::Object> ArtifactTransfer::Promote(const base::Context&, const json::Object&) {
  return base::Fail(kErrArtifactPromotionUnavailable);
}

// Server::StartRuntimeSync asks available() first and never gets here with this default.
base::Result<RuntimeSyncCounts> RuntimeSyncService::SyncAtStart(const base::Context&) {
  return base::Fail(kErrRuntimeSyncUnavailable);
}

void RuntimeSyncService::ServeSync(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }
void RuntimeSyncService::ServeInvalidate(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }

void WorkflowHost::Serve(WorkflowRoute, const WorkflowIdentity&, http::Request&, http::Response& rs) {
  writeRouteUnavailable(rs);
}

http::Handler WorkerHost::Wrap(http::Handler route_table) {
  return [table = std::move(route_table)](http::Request& rq, http::Response& rs) {
    // Exact comparison whatever the method: a trailing slash already sends the request to the
    // table.
    if (rq.path == kWorkerStatusPath || rq.path == kWorkerConnectPath) return writeRouteUnavailable(rs);
    table(rq, rs);
  };
}

void McpEndpoint::Serve(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }
std::optional<http::Response> McpEndpoint::AnswerFromHead(const http::Request&) { return std::nullopt; }

void NativeResources::ServeInvoke(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }
void NativeResources::ServeReadiness(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }

void CapabilityRouting::ServeDeployment(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }
void CapabilityRouting::ServeResolve(http::Request&, http::Response& rs) { writeRouteUnavailable(rs); }

// A service pointer added to Services needs its line here too, because callers such as
// Server::Health dereference without a null check. execute_dispatch is the exception: it stays
// empty, and Server::ExecuteDispatch tests for that.
Services NullServices() {
  Services sv;
  sv.application_adapters = std::make_shared<ApplicationAdapters>();
  sv.applications = std::make_shared<ApplicationRegistry>();
  sv.skills = std::make_shared<SkillRuntimeService>();
  sv.step_workflows = std::make_shared<StepWorkflowRuntime>();
  sv.artifacts = std::make_shared<ArtifactTransfer>();
  sv.runtime_sync = std::make_shared<RuntimeSyncService>();
  sv.workflow_host = std::make_shared<WorkflowHost>();
  sv.worker_host = std::make_shared<WorkerHost>();
  sv.mcp = std::make_shared<McpEndpoint>();
  sv.native_resources = std::make_shared<NativeResources>();
  sv.capabilities = std::make_shared<CapabilityRouting>();
  return sv;
}

}  // namespace veskcore::adapter
