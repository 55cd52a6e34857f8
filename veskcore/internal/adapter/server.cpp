#include "veskcore/internal/adapter/server.h"

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "veskcore/internal/adapter/background_jobs.h"
#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/adapter/health.h"
#include "veskcore/internal/adapter/invoke.h"
#include "veskcore/internal/adapter/state_paths.h"

namespace veskcore::adapter {

namespace json = base::json;

Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      started_at_(base::RealClock().Now().UTC()),
      http_client_(std::make_unique<base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::seconds(10)})),
      artifact_client_(std::make_unique<base::http::Client>(base::http::ClientOptions{})) {}

std::shared_ptr<Server> NewServer(Config cfg) {
  // Later work adds, in this order: the workflow instance service loaded from
  // workflowV1StatePath, the real-joint-acceptance repository, the video parent and
  // workflow snapshot stores (errors kept for their routes), the application registry,
  // the skill and step-list workflow runtimes, the local-revision upstream, the
  // coordinator, the checkpoint-parent checks, then the recovery of background jobs,
  // of workflow instances (in a task) and of video shot sequences.
  std::shared_ptr<Server> s(new Server(std::move(cfg)));
  s->self_ = s;
  s->workflow_v1_state_ = workflowV1StatePath(s->cfg_);
  s->catalog_application_id_ = std::string(kCatalogApplicationID);
  installDispatchPath(*s);
  // Before any listener starts: unfinished jobs resume, undelivered callbacks go out again.
  recoverBackgroundJobs(s);
  return s;
}

bool Server::authorized(const base::http::Request& rq) const {
  if (cfg_.Token.empty()) return true;
  std::string presented = base::TrimSpace(rq.headers.Get("X-Vesk-Token"));
  if (presented.empty()) {
    presented = base::TrimSpace(rq.headers.Get("Authorization"));
    if (presented.size() > 6 && presented.starts_with("Bearer ")) presented.erase(0, 7);
  }
  return base::ConstantTimeEqual(presented, cfg_.Token);
}

json::Value Server::runtimeCacheSummary() const { return RuntimeCacheSummary(cfg_.RuntimeDir); }

json::Value Server::Health(const base::Context& ctx) const {
  json::Array inventory;
  if (services_.skill_inventory && !base::IsBlank(cfg_.VeskCloudBaseURL)) {
    // A failed inventory counts as an empty one.
    if (auto got = services_.skill_inventory(ctx)) inventory = std::move(*got);
  }
  json::Array tools = localSupportedTools(inventory);
  if (tools.empty()) {
    tools.push_back(json::Object{{"skill_code", "desktop.echo"}, {"execution_scope", "local_desktop"}});
    tools.push_back(json::Object{{"skill_code", "desktop.system.health"}, {"execution_scope", "local_desktop"}});
  }
  auto started = base::Timestamp::FromUnix(started_at_.UnixSeconds()).FormatRFC3339();
  json::Object health;
  health.AppendUnique("runtime", kRuntimeName);
  health.AppendUnique("runtime_cache", runtimeCacheSummary());
  health.AppendUnique("service", kServiceName);
  health.AppendUnique("started_at", started ? *started : std::string());
  health.AppendUnique("status", "ok");
  health.AppendUnique("supported_tools", std::move(tools));
  return health;
}

std::pair<tool::ToolResult, base::Status> Server::ExecuteDispatch(const tool::ToolDispatch& d) {
  if (!services_.execute_dispatch) {
    return {tool::ToolResult{}, base::Fail(kErrDispatchExecutorUnavailable)};
  }
  // Dispatches run to the end whoever asked: the context is never cancelled.
  return services_.execute_dispatch(base::Context::Background(), d);
}

base::Result<WorkflowIdentity> Server::workflowIdentity() const {
  WorkflowIdentity id{base::TrimSpace(cfg_.EnterpriseCode), base::TrimSpace(cfg_.UserID)};
  if (id.enterprise_code.empty() || id.user_id.empty()) {
    return base::Fail(kErrWorkflowIdentityNotBound);
  }
  return id;
}

std::optional<WorkflowIdentity> Server::requireWorkflowRequest(base::http::Request& rq,
                                                               base::http::Response& rs) const {
  if (!authorized(rq)) {
    writeTokenInvalid(rs);
    return std::nullopt;
  }
  auto id = workflowIdentity();
  if (!id) {
    writeJSON(rs, 409, Envelope(409, kErrWorkflowIdentityNotBound));
    return std::nullopt;
  }
  return *id;
}

}  // namespace veskcore::adapter
