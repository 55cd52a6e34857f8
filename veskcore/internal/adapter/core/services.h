// The services the dispatch server calls, each a small interface with a null object that
// answers exactly as the absent service answers. NewServer (compose.cpp) is the one place
// that builds them; wiring a later service replaces its null object there. Route files and
// the executor only call these interfaces.
//   Services sv = NullServices();
//   sv.step_workflows = std::make_shared<MyStepWorkflows>(...);   // in the composition root
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/dispatch_outcome.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "veskcore/protocol/skill/dispatch.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrWorkflowRuntimeUnavailable = "desktop_workflow_runtime_unavailable";
inline constexpr std::string_view kErrArtifactPromotionUnavailable = "desktop_artifact_promotion_unavailable";
inline constexpr std::string_view kErrArtifactHydrationUnavailable = "desktop_artifact_hydration_unavailable";
inline constexpr std::string_view kErrSkillRuntimeUnavailable = "desktop_skill_runtime_unavailable";
inline constexpr std::string_view kErrRuntimeSyncUnavailable = "desktop_runtime_sync_unavailable";

// The two paths the worker host answers itself.
inline constexpr std::string_view kWorkerStatusPath = "/orvanta/v1/worker/status";
inline constexpr std::string_view kWorkerConnectPath = "/orvanta/v1/worker/connect";

// The bound workflow identity: configured enterprise code and user id, trimmed.
struct WorkflowIdentity {
  std::string enterprise_code;
  std::string user_id;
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

// Result of the start-up runtime sync: the skill manifest count and the number of
// step-list workflow definitions.
struct RuntimeSyncCounts {
  long long skills = 0;
  long long workflows = 0;
};

// Local path of each downloaded input artifact → its artifact reference.
using ArtifactOrigins = std::map<std::string, std::string>;

// Arguments with their artifact references replaced by local paths, and where each came from.
struct HydratedInputs {
  base::json::Object arguments;
  ArtifactOrigins origins;
};

// A local skill run: the skill's result and the status of the run.
struct SkillOutcome {
  skill::Result result;
  base::Status status;
};

// One exact path declared by a registered application, served by it (token checks are
// the application's, through Server::authorized).
struct ApplicationRoute {
  std::string path;
  base::http::Handler handler;
};

// The selected local application adapter: it sees every valid dispatch first.
// Null: no adapter is selected; every dispatch goes on to the tool routes.
class ApplicationAdapters {
 public:
  virtual ~ApplicationAdapters() = default;
  // The adapter's outcome when it took the dispatch; nullopt when it did not.
  virtual std::optional<DispatchOutcome> Offer(const base::Context& ctx, const tool::ToolDispatch& d);
};

// The registered applications: their tools and their HTTP routes.
// Null: no applications are registered.
class ApplicationRegistry {
 public:
  virtual ~ApplicationRegistry() = default;
  // nullopt when no application has the tool.
  virtual std::optional<skill::Result> ExecuteTool(const base::Context& ctx, const skill::Dispatch& d);
  // In registry order.
  virtual std::vector<ApplicationRoute> Routes() const;
};

// The local skill runtime. Null: runs fail with "desktop_skill_runtime_unavailable" and
// the cloud inventory is empty (health then reports the two default tools).
class SkillRuntimeService {
 public:
  virtual ~SkillRuntimeService() = default;
  virtual SkillOutcome Execute(const base::Context& ctx, const ArtifactOrigins& origins,
                               const skill::Dispatch& d);
  // The cloud's current skill list.
  [[nodiscard]] virtual base::Result<base::json::Array> Inventory(const base::Context& ctx);
  // The installed, authorised local skills of the cached workspace (null: none).
  [[nodiscard]] virtual base::Result<base::json::Array> AuthorizedLocalInventory();
  // The authorization identity the cached workspace was synced under (null: none).
  [[nodiscard]] virtual base::Result<skillsync::StoredIdentity> CurrentAuthorizationIdentity();
  // True only when the installed entry of the dispatch's skill provably cannot take the
  // control keyword (null: false, nothing proven).
  virtual bool LocalEntryRejectsControlKeyword(const base::Context& ctx, std::string_view keyword,
                                               const skill::Dispatch& d);
};

// The step-list workflow runtime. Null: "desktop_workflow_runtime_unavailable".
class StepWorkflowRuntime {
 public:
  virtual ~StepWorkflowRuntime() = default;
  // The run's snapshot as JSON.
  [[nodiscard]] virtual base::Result<base::json::Value> Run(const base::Context& ctx,
                                                            const WorkflowRunRequest& rq);
};

// Artifact transfer around a skill run. Null: arguments holding an artifact reference fail
// with "desktop_artifact_hydration_unavailable" (others pass unchanged), results are
// returned as they are, promotion fails with "desktop_artifact_promotion_unavailable".
class ArtifactTransfer {
 public:
  virtual ~ArtifactTransfer() = default;
  [[nodiscard]] virtual base::Result<HydratedInputs> Hydrate(const base::Context& ctx,
                                                             const std::string& tool_name,
                                                             const base::json::Object& arguments);
  [[nodiscard]] virtual base::Result<base::json::Object> Publish(const base::Context& ctx,
                                                                 const base::json::Object& result,
                                                                 const ArtifactOrigins& origins);
  [[nodiscard]] virtual base::Result<base::json::Object> Promote(const base::Context& ctx,
                                                                 const base::json::Object& input);
};

// The runtime endpoints and the start-up sync. Null: both routes answer 503
// "adapter_route_unavailable" and the start-up sync is not started.
class RuntimeSyncService {
 public:
  virtual ~RuntimeSyncService() = default;
  // False for the null object: the start-up sync is skipped.
  virtual bool available() const { return false; }
  // The sync with an empty request.
  [[nodiscard]] virtual base::Result<RuntimeSyncCounts> SyncAtStart(const base::Context& ctx);
  // POST /orvanta/v1/runtime/sync, after the table's admission.
  virtual void ServeSync(base::http::Request& rq, base::http::Response& rs);
  // POST /orvanta/v1/runtime/session/invalidate, after the table's admission.
  virtual void ServeInvalidate(base::http::Request& rq, base::http::Response& rs);
};

// The workflow instance and video routes, one value per route of the table.
enum class WorkflowRoute {
  kInstances,
  kStartReceipt,
  kInstanceDetail,
  kInstanceRuntime,
  kRealJointAcceptances,
  kInstanceEvents,
  kInstanceControl,
  kLocalRevisionReadiness,
  kLocalRevisions,
  kLocalRevisionPreflight,
  kLocalRevisionStartCandidate,
  kLocalRevisionDecision,
  kInteractionComplete,
  kVideoProductionProgress,
  kVideoShotSequence,
};

// The workflow host: answers a workflow route after the table's guard and method check.
// Null: 503 "adapter_route_unavailable".
class WorkflowHost {
 public:
  virtual ~WorkflowHost() = default;
  virtual void Serve(WorkflowRoute route, const WorkflowIdentity& id, base::http::Request& rq,
                     base::http::Response& rs);
};

// The worker host in front of the route table: answers the two worker routes itself and
// hands every other request to the table. Null: the worker routes answer 503
// "adapter_route_unavailable" like the other routes whose service is not built.
class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  virtual base::http::Handler Wrap(base::http::Handler route_table);
};

// The MCP endpoint ("/mcp", raw request). Null: 503 "adapter_route_unavailable".
class McpEndpoint {
 public:
  virtual ~McpEndpoint() = default;
  virtual void Serve(base::http::Request& rq, base::http::Response& rs);
  // The answer Serve gives whatever the body holds (origin, method, token), decided from
  // the request head; nullopt when the body is needed.
  virtual std::optional<base::http::Response> AnswerFromHead(const base::http::Request& head);
};

// Native-resource delegation (raw requests). Null: both routes answer 503.
class NativeResources {
 public:
  virtual ~NativeResources() = default;
  virtual void ServeInvoke(base::http::Request& rq, base::http::Response& rs);
  virtual void ServeReadiness(base::http::Request& rq, base::http::Response& rs);
};

// Application deployments and capability resolution, after the table's admission.
// Null: both routes answer 503.
class CapabilityRouting {
 public:
  virtual ~CapabilityRouting() = default;
  virtual void ServeDeployment(base::http::Request& rq, base::http::Response& rs);
  virtual void ServeResolve(base::http::Request& rq, base::http::Response& rs);
};

// Every service of the server; never null (a missing one is its null object).
struct Services {
  // The dispatch executor behind Server::ExecuteDispatch. Empty:
  // "desktop_dispatch_executor_unavailable".
  DispatchExecutorSlot execute_dispatch;
  std::shared_ptr<ApplicationAdapters> application_adapters;
  std::shared_ptr<ApplicationRegistry> applications;
  std::shared_ptr<SkillRuntimeService> skills;
  std::shared_ptr<StepWorkflowRuntime> step_workflows;
  std::shared_ptr<ArtifactTransfer> artifacts;
  std::shared_ptr<RuntimeSyncService> runtime_sync;
  std::shared_ptr<WorkflowHost> workflow_host;
  std::shared_ptr<WorkerHost> worker_host;
  std::shared_ptr<McpEndpoint> mcp;
  std::shared_ptr<NativeResources> native_resources;
  std::shared_ptr<CapabilityRouting> capabilities;
};

// Every service as its null object, and no executor.
Services NullServices();

// True when the value or anything inside it is a string beginning "artifact://cloud/"
// or "artifact://desktop/".
bool holdsArtifactReference(const base::json::Value& v);

}  // namespace veskcore::adapter
