// The dispatch server: one long-lived object built by NewServer (the composition root,
// compose.cpp) and shared by every HTTP request, socket connection and background task.
// It owns the configuration copy, the HTTP clients, the per-key lock maps, the services
// (services.h) and the task runner of background work; Stop ends that work.
//   auto server = veskcore::adapter::NewServer(veskcore::adapter::LoadConfig());
//   base::http::Server http(server->ProcessHandler());
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/value.h"
#include "base/lock_map.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/dispatch_outcome.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/core/task_runner.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::codingagent {
class ExecutionSessions;
}  // namespace veskcore::codingagent

namespace veskcore::adapter {

inline constexpr std::string_view kErrWorkflowIdentityNotBound = "core_workflow_identity_not_bound";
// ExecuteDispatch without a dispatch executor wired in.
inline constexpr std::string_view kErrDispatchExecutorUnavailable = "desktop_dispatch_executor_unavailable";
inline constexpr std::string_view kCatalogApplicationID = "lunari_software_robot";

// What NewServer takes besides the configuration.
struct ServerOptions {
  // The clock of retry delays; the real clock when null. Must outlive the server.
  const base::Clock* clock = nullptr;
};

class RouteTable;  // route_table.cpp
class WorkflowV1Host;
class ApplicationAdapterHost;
class HostedApplications;
class WorkflowLocalRevisions;  // workflow_local_revisions.h

// The desktop token check of Server::authorized with the given configured token; the
// worker host uses it while the server is gone.
bool DesktopTokenAuthorized(const base::http::Request& rq, std::string_view token);

// Names: the system's as it spells them; ours: PascalCase operations, accessors lowerCamel like their member.
// The one object behind every route, socket command and background task; built only by NewServer.
class Server {
 public:
  // Stop().
  ~Server();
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

  // The clock of retry delays.
  const base::Clock& clock() const { return *clock_; }

  // The services built by NewServer. Tests may replace one before Handler() is called.
  Services& services() { return services_; }
  const Services& services() const { return services_; }

  // The runner of background work (job runs, callback retries, the start-up sync).
  TaskRunner& tasks() { return tasks_; }
  // Cancels the server's context and returns once every background task has ended.
  // Tasks that would start later are not run. Jobs in flight finish their dispatch;
  // callback retries stop waiting and resume at the next start.
  void Stop();

  // The route table. Built once; the returned handler is safe for concurrent use and
  // keeps the server alive.
  base::http::Handler Handler();
  // The process's HTTP handler: the worker host in front of the route table. It becomes
  // the handler ProcessAdmission decides for while it is alive.
  base::http::Handler ProcessHandler();

  // When AutoSyncOnStart is set, a cloud base URL is configured and the runtime sync is
  // built: a task that runs the sync with an empty request under a 30-second deadline and
  // logs its outcome. Nothing waits for it but Stop.
  void StartRuntimeSync();

  // The desktop token check: with no token configured, passes every request but one from
  // a web page (an Origin or a Host that is not loopback); otherwise
  // "X-Vesk-Token" (trimmed) or, when that is empty, "Authorization" (trimmed, an
  // optional "Bearer " removed) must equal the token (constant-time comparison). A
  // request with either header more than once, or with both non-empty and different,
  // fails whatever they hold.
  bool authorized(const base::http::Request& rq) const;

  // The health object (members in ascending key order when written).
  base::json::Value Health(const base::Context& ctx) const;
  // The runtime cache summary of the configured runtime directory.
  base::json::Value runtimeCacheSummary() const;

  // Runs one tool dispatch with a context that is never cancelled.
  DispatchOutcome ExecuteDispatch(const tool::ToolDispatch& d);
  // The same for a dispatch whose arguments the caller gives up: the run may take them
  // over (DispatchExecutor::ExecuteTakingArguments), so a large body is held once.
  DispatchOutcome ExecuteDispatchTakingArguments(tool::ToolDispatch& d);

  // The capability store of the runtime directory (deployment profiles, projections).
  const capabilityrouter::Store& capabilityStore() const { return capability_store_; }

  // For entries whose callers present no authorization of their own (the MCP tools, the
  // socket's "run_skill"): fills an empty user id, session generation and authorization
  // epoch, and an empty enterprise or instance code, from the identity the skill
  // workspace was synced under. In process only; nothing is filled without one.
  void FillAuthorizationIdentity(tool::ToolDispatch& d) const;

  // The bound workflow identity, or "core_workflow_identity_not_bound".
  [[nodiscard]] base::Result<WorkflowIdentity> workflowIdentity() const;
  // The guard of every workflow route: 401 {401, "desktop_token_invalid"} when the token
  // check fails, 409 {409, "core_workflow_identity_not_bound"} without a bound identity
  // (answers written to rs); otherwise the identity. The method is not looked at.
  std::optional<WorkflowIdentity> requireWorkflowRequest(base::http::Request& rq,
                                                         base::http::Response& rs) const;

  // Per-key locks; a key has an entry while someone holds or waits for it.
  base::LockMap<>& idempotencyLocks() { return idempotency_locks_; }
  base::LockMap<>& backgroundLocks() { return background_locks_; }
  base::LockMap<>& artifactLocks() { return artifact_locks_; }

  // The state file of the workflow instance service.
  const std::string& workflowV1State() const { return workflow_v1_state_; }
  // The workflow instance service with its runs and state file (never null once composed).
  WorkflowV1Host* workflowV1() const { return workflow_v1_.get(); }
  const std::string& catalogApplicationID() const { return catalog_application_id_; }
  // The local-revision upstream chosen by NewServer, with its id bindings (null until composed).
  WorkflowLocalRevisions* workflowLocalRevisions() const { return workflow_local_revisions_.get(); }

  // The hosted applications and the application adapter host (null until composed).
  HostedApplications* hostedApplications() const { return hosted_applications_.get(); }
  ApplicationAdapterHost* applicationAdapterHost() const { return application_adapter_host_.get(); }
  // The coding agent's background runs of this process, over the task runner (null until composed).
  codingagent::ExecutionSessions* codingSessions() const { return coding_sessions_.get(); }

 private:
  friend std::shared_ptr<Server> NewServer(Config cfg, ServerOptions options);
  std::shared_ptr<RouteTable> BuildRouteTable();
  Server(Config cfg, const ServerOptions& options);

  // First: released last, once every task that writes under the runtime directory is joined.
  std::shared_ptr<const void> runtime_dir_lock_;  // null when another server may write there
  const Config cfg_;                              // never changed after construction
  base::Timestamp started_at_;
  std::unique_ptr<base::http::Client> http_client_;
  std::unique_ptr<base::http::Client> artifact_client_;
  std::string workflow_v1_state_;
  std::string catalog_application_id_;
  capabilityrouter::Store capability_store_;
  std::shared_ptr<HostedApplications> hosted_applications_;
  std::shared_ptr<ApplicationAdapterHost> application_adapter_host_;
  std::shared_ptr<WorkflowV1Host> workflow_v1_;
  std::shared_ptr<WorkflowLocalRevisions> workflow_local_revisions_;
  Services services_;
  base::LockMap<> idempotency_locks_;
  base::LockMap<> background_locks_;
  base::LockMap<> artifact_locks_;
  const base::Clock* clock_;
  std::weak_ptr<Server> self_;
  // Before tasks_: outlives the runs that use it.
  std::shared_ptr<codingagent::ExecutionSessions> coding_sessions_;
  // Last: destroyed first, after the destructor's Stop has joined every task.
  TaskRunner tasks_;
};

// The composition root: builds the server and every service from a configuration copy in
// start-up order, then recovers background jobs. Never fails: a component that cannot
// be built keeps its error for the routes that need it.
std::shared_ptr<Server> NewServer(Config cfg, ServerOptions options = {});

// The admission of the process handler (the last ProcessHandler() still alive), decided
// from a request head before any body byte is read: the answer its route gives without
// the body (method, token, canonical redirect, 404, a route whose service is not built),
// or the route's body cap and its answer over it. Without a process handler, only the
// caps.
[[nodiscard]] base::http::Admission ProcessAdmission(const base::http::Request& head);

}  // namespace veskcore::adapter
