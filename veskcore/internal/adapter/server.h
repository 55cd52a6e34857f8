// The dispatch server: one long-lived object built by NewServer and shared by every HTTP
// request, socket connection and background task. It owns the configuration copy, the
// HTTP clients and the per-key lock maps, answers health, builds the route table
// (Handler) and holds the seams through which later services are wired in.
//   auto server = veskcore::adapter::NewServer(veskcore::adapter::LoadConfig());
//   base::http::Server http(server->Handler());
#pragma once

#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/value.h"
#include "base/lock_map.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/skill/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

class Server;

// The bound workflow identity: configured enterprise code and user id, trimmed.
struct WorkflowIdentity {
  std::string enterprise_code;
  std::string user_id;
};

inline constexpr std::string_view kErrWorkflowIdentityNotBound = "core_workflow_identity_not_bound";
// ExecuteDispatch without a dispatch executor wired in.
inline constexpr std::string_view kErrDispatchExecutorUnavailable = "desktop_dispatch_executor_unavailable";
inline constexpr std::string_view kCatalogApplicationID = "lunari_software_robot";

// Answers one request on a route after the table's admission (method and token checks
// as the route table requires). Empty: the route answers 503 "adapter_route_unavailable".
using RouteBody = std::function<void(Server&, base::http::Request&, base::http::Response&)>;
// As RouteBody, after the workflow guard admitted the request with this identity.
using WorkflowRouteBody =
    std::function<void(Server&, const WorkflowIdentity&, base::http::Request&, base::http::Response&)>;

// Route bodies built by later work. The table does the admission each route needs;
// "/mcp" and the two native-resource routes get the raw request (they answer 405 and
// 401 in their own forms).
struct RouteHandlers {
  RouteBody runtime_policy;              // POST, PUT /orvanta/v1/runtime/policy
  RouteBody runtime_sync;                // POST /orvanta/v1/runtime/sync
  RouteBody runtime_session_invalidate;  // POST /orvanta/v1/runtime/session/invalidate
  RouteBody skills_invoke;               // POST /orvanta/v1/skills/invoke
  RouteBody native_resource_invoke;      // raw: /orvanta/v1/resources/native/invoke
  RouteBody native_resource_readiness;   // raw: /orvanta/v1/resources/native/readiness
  RouteBody tasks_status;                // GET /orvanta/v1/tasks/status
  RouteBody mcp;                         // raw: /mcp
  RouteBody applications_deployment;     // POST, PUT /orvanta/v1/applications/deployment
  RouteBody capabilities_resolve;        // POST /orvanta/v1/capabilities/resolve
  // The workflow and video routes: guard first, then the method, then the body.
  WorkflowRouteBody workflow_instances;                      // GET, POST
  WorkflowRouteBody workflow_start_receipt;                  // GET
  WorkflowRouteBody workflow_instance_detail;                // GET
  WorkflowRouteBody workflow_instance_runtime;               // GET
  WorkflowRouteBody workflow_real_joint_acceptances;         // GET
  WorkflowRouteBody workflow_instance_events;                // GET
  WorkflowRouteBody workflow_instance_control;               // POST
  WorkflowRouteBody workflow_local_revision_readiness;       // GET
  WorkflowRouteBody workflow_local_revisions;                // GET
  WorkflowRouteBody workflow_local_revision_preflight;       // POST
  WorkflowRouteBody workflow_local_revision_start_candidate; // POST
  WorkflowRouteBody workflow_local_revision_decision;        // POST
  WorkflowRouteBody workflow_interaction_complete;           // POST
  WorkflowRouteBody video_production_progress;               // GET
  WorkflowRouteBody video_shot_sequence;                     // GET, POST
};

// One exact path declared by a registered application, served by it (token checks are
// the application's, through Server::authorized).
struct ApplicationRoute {
  std::string path;
  base::http::Handler handler;
};

// Result of the start-up runtime sync: the skill manifest count and the number of
// step-list workflow definitions.
struct RuntimeSyncCounts {
  long long skills = 0;
  long long workflows = 0;
};

// The step-list workflow run asked by the executor's workflow route.
struct WorkflowRunRequest {
  std::string user_id;
  std::string enterprise_code;
  std::string instance_code;
  std::string workflow_id;
  std::string job_id;
  std::string workflow_name;
  base::json::Object arguments;
  // The dispatch's authorization, presented again by every step's skill call.
  std::string session_generation;
  std::string authorization_epoch;
};

// Local path of each downloaded input artifact → its artifact reference.
using ArtifactOrigins = std::map<std::string, std::string>;

// Targets the dispatch executor hands dispatches to. Each is empty until its service is
// wired; the comment says what the executor does without it.
struct ExecutorTargets {
  // The selected local application adapter: (result, handled, error). Empty: no adapter
  // is selected, every dispatch goes on to the routes.
  std::function<std::tuple<tool::ToolResult, bool, base::Status>(const base::Context&, const tool::ToolDispatch&)>
      application_adapter;
  // The step-list workflow runtime; the snapshot as JSON. Empty:
  // "desktop_workflow_runtime_unavailable".
  std::function<base::Result<base::json::Value>(const base::Context&, const WorkflowRunRequest&)> workflow_run;
  // Artifact promotion. Empty: "desktop_artifact_promotion_unavailable".
  std::function<base::Result<base::json::Object>(const base::Context&, const base::json::Object&)> artifact_promote;
  // Tools of registered applications; nullopt when no application has the tool. Empty:
  // no applications are registered.
  std::function<std::optional<skill::Result>(const base::Context&, const skill::Dispatch&)> application_tool;
  // Input artifact hydration: (hydrated arguments, origins). Empty: arguments holding an
  // artifact reference fail with "desktop_artifact_hydration_unavailable"; others pass.
  std::function<base::Result<std::pair<base::json::Object, ArtifactOrigins>>(
      const base::Context&, const std::string& tool_name, const base::json::Object& arguments)>
      hydrate_inputs;
  // The local skill runtime. Empty: "desktop_skill_runtime_unavailable".
  std::function<std::pair<skill::Result, base::Status>(const base::Context&, const ArtifactOrigins&,
                                                       const skill::Dispatch&)>
      execute_skill;
  // Output artifact publication. Empty: the result object is returned as it is (no
  // output is published).
  std::function<base::Result<base::json::Object>(const base::Context&, const base::json::Object&,
                                                 const ArtifactOrigins&)>
      publish_outputs;
};

// Services of later work. Each member is empty until that work wires it; the comment
// says how the server behaves without it.
struct Services {
  // The cloud's current skill list of the skill runtime. Empty: an empty list, so
  // health reports the two default tools.
  std::function<base::Result<base::json::Array>(const base::Context&)> skill_inventory;
  // The dispatch executor (validation, executor types, tool routes). Empty:
  // ExecuteDispatch fails with "desktop_dispatch_executor_unavailable".
  std::function<std::pair<tool::ToolResult, base::Status>(const base::Context&,
                                                                    const tool::ToolDispatch&)>
      execute_dispatch;
  // The runtime sync with an empty request. Empty: the start-up sync is not started.
  std::function<base::Result<RuntimeSyncCounts>(const base::Context&)> sync_runtime;
  // The worker host in front of the route table: gets the table's handler, returns the
  // process's HTTP handler. Empty: the route table serves alone.
  std::function<base::http::Handler(base::http::Handler fallback)> worker_host;
  RouteHandlers routes;
  ExecutorTargets executor;
  // Routes of the application registry, in registry order. Empty: no application routes.
  std::vector<ApplicationRoute> application_routes;
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& cfg() const { return cfg_; }
  // The moment of construction, UTC.
  const base::Timestamp& startedAt() const { return started_at_; }
  // General client with a 10-second limit per request.
  const base::http::Client& httpClient() const { return *http_client_; }
  // Artifact transfers; no time limit.
  const base::http::Client& artifactClient() const { return *artifact_client_; }

  // The owning pointer, for tasks that outlive the request that started them.
  std::shared_ptr<Server> shared() const { return self_.lock(); }

  // Seams; wire them before Handler() is called.
  Services& services() { return services_; }
  const Services& services() const { return services_; }

  // The route table. Built once; the returned handler is safe for concurrent use and
  // keeps the server alive.
  base::http::Handler Handler();

  // The desktop token check: passes everything when no token is configured; otherwise
  // "X-Vesk-Token" (trimmed) or, when that is empty, "Authorization" (trimmed, an
  // optional "Bearer " removed) must equal the token (constant-time comparison).
  bool authorized(const base::http::Request& rq) const;

  // The health object (members in ascending key order when written).
  base::json::Value Health(const base::Context& ctx) const;
  // The runtime cache summary of the configured runtime directory.
  base::json::Value runtimeCacheSummary() const;

  // Runs one tool dispatch with a context that is never cancelled.
  std::pair<tool::ToolResult, base::Status> ExecuteDispatch(const tool::ToolDispatch& d);

  // The bound workflow identity, or "core_workflow_identity_not_bound".
  [[nodiscard]] base::Result<WorkflowIdentity> workflowIdentity() const;
  // The guard of every workflow route: 401 {401, "desktop_token_invalid"} when the token
  // check fails, 409 {409, "core_workflow_identity_not_bound"} without a bound identity
  // (answers written to rs); otherwise the identity. The method is not looked at.
  std::optional<WorkflowIdentity> requireWorkflowRequest(base::http::Request& rq, base::http::Response& rs) const;

  // Per-key locks, created on first use and never pruned.
  base::LockMap<>& idempotencyLocks() { return idempotency_locks_; }
  base::LockMap<>& backgroundLocks() { return background_locks_; }
  base::LockMap<>& artifactLocks() { return artifact_locks_; }

  // The state file of the workflow instance service.
  const std::string& workflowV1State() const { return workflow_v1_state_; }
  const std::string& catalogApplicationID() const { return catalog_application_id_; }

 private:
  friend std::shared_ptr<Server> NewServer(Config cfg);
  explicit Server(Config cfg);

  const Config cfg_;  // never changed after construction
  base::Timestamp started_at_;
  std::unique_ptr<base::http::Client> http_client_;
  std::unique_ptr<base::http::Client> artifact_client_;
  std::string workflow_v1_state_;
  std::string catalog_application_id_;
  Services services_;
  base::LockMap<> idempotency_locks_;
  base::LockMap<> background_locks_;
  base::LockMap<> artifact_locks_;
  std::weak_ptr<Server> self_;
};

// Builds the server from a configuration copy. Never fails: a component that cannot be
// built keeps its error for the routes that need it.
std::shared_ptr<Server> NewServer(Config cfg);

}  // namespace veskcore::adapter
