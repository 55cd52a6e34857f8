#include "veskcore/internal/adapter/core/server.h"

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/dispatch_context.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/health.h"

namespace veskcore::adapter {

namespace json = base::json;

Server::Server(Config cfg, const ServerOptions& options)
    : cfg_(std::move(cfg)),
      started_at_(base::RealClock().Now().UTC()),
      http_client_(std::make_unique<base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::seconds(10)})),
      artifact_client_(std::make_unique<base::http::Client>(base::http::ClientOptions{})),
      capability_store_{cfg_.RuntimeDir},
      services_(NullServices()),
      clock_(options.clock ? options.clock : &base::RealClock()) {}

Server::~Server() { Stop(); }

void Server::Stop() { tasks_.Stop(); }

void Server::FillAuthorizationIdentity(tool::ToolDispatch& d) const {
  auto stored = services_.skills->CurrentAuthorizationIdentity();
  if (!stored || !stored->present) return;
  const skillsync::AuthorizationIdentity& id = stored->identity;
  auto fill = [](std::string& field, const std::string& value) {
    if (base::IsBlank(field)) field = value;
  };
  fill(d.enterprise_code, id.EnterpriseCode);
  fill(d.instance_code, id.DesktopInstanceCode);
  fill(d.user_id, id.UserID);
  fill(d.session_generation, id.SessionGeneration);
  fill(d.authorization_epoch, id.AuthorizationEpoch);
}

namespace {

// Says which cloud the start-up sync tried and how to start without it, since a desktop
// without a cloud sees this failure at every start.
std::string StartupSyncHint(const std::string& cloud, const base::Error& err) {
  namespace http = base::http;
  const bool unreachable = err.Is(http::kErrConnectRefused) || err.Is(http::kErrConnectFailed) ||
                           err.Is(http::kErrResolveFailed) || err.Is(http::kErrTimeout) ||
                           err.Is(http::kErrTransport);
  return std::string(unreachable ? "; the cloud at " : "; the cloud is ") + base::RedactURLUserinfo(cloud) +
         " (TESSI_DESKTOP_VESKCLOUD_BASE_URL)" + (unreachable ? " cannot be reached" : "") +
         "; TESSI_DESKTOP_AUTO_SYNC=0 turns the start-up sync off";
}

}  // namespace

void Server::StartRuntimeSync() {
  if (!cfg_.AutoSyncOnStart || base::IsBlank(cfg_.VeskCloudBaseURL)) return;
  std::shared_ptr<RuntimeSyncService> sync = services_.runtime_sync;
  if (!sync->available()) return;  // the runtime sync is not part of this build
  (void)tasks_.Start([sync, cloud = cfg_.VeskCloudBaseURL](const base::Context& server_ctx) {
    base::Context ctx = base::Context::WithTimeout(server_ctx, std::chrono::seconds(30));
    auto counts = sync->SyncAtStart(ctx);
    ctx.Cancel();
    if (!counts) {
      base::Log("veskcore runtime sync failed: ", counts.error(), StartupSyncHint(cloud, counts.error()));
    } else {
      base::Log("veskcore runtime sync completed skills=", counts->skills, " workflows=", counts->workflows);
    }
  });
}

namespace {

// A page in the user's browser can reach a loopback listener too: it names its own site
// in Origin, and after a DNS rebinding its site's name is the Host. Callers on this
// machine name a loopback host, or none.
bool FromForeignSite(const base::http::Request& rq) {
  if (rq.headers.Has("Origin") && !base::IsLoopbackOrigin(rq.headers.Get("Origin"))) return true;
  return rq.headers.Has("Host") && !base::IsLoopbackOrigin("http://" + std::string(rq.headers.Get("Host")));
}

}  // namespace

bool DesktopTokenAuthorized(const base::http::Request& rq, std::string_view token) {
  if (token.empty()) return !FromForeignSite(rq);
  // Two credentials are none: a proxy or a client library that reads the other copy
  // (the last one, or the other header) would act on a token that was never checked.
  if (rq.headers.Count("X-Vesk-Token") > 1 || rq.headers.Count("Authorization") > 1) return false;
  const std::string vesk = base::TrimSpace(rq.headers.Get("X-Vesk-Token"));
  std::string bearer = base::TrimSpace(rq.headers.Get("Authorization"));
  if (bearer.size() > 6 && bearer.starts_with("Bearer ")) bearer.erase(0, 7);
  if (!vesk.empty() && !bearer.empty() && vesk != bearer) return false;
  return base::ConstantTimeEqual(vesk.empty() ? bearer : vesk, token);
}

bool Server::authorized(const base::http::Request& rq) const {
  return DesktopTokenAuthorized(rq, cfg_.Token);
}

json::Value Server::runtimeCacheSummary() const { return RuntimeCacheSummary(cfg_.RuntimeDir); }

json::Value Server::Health(const base::Context& ctx) const {
  json::Array inventory;
  if (!base::IsBlank(cfg_.VeskCloudBaseURL)) {
    // A failed inventory counts as an empty one.
    if (auto got = services_.skills->Inventory(ctx)) inventory = std::move(*got);
  }
  json::Array tools = localSupportedTools(inventory);
  if (tools.empty()) {
    tools.push_back(json::Object{{"skill_code", "desktop.echo"}, {"execution_scope", "local_desktop"}});
    tools.push_back(
        json::Object{{"skill_code", "desktop.system.health"}, {"execution_scope", "local_desktop"}});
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

DispatchOutcome Server::ExecuteDispatch(const tool::ToolDispatch& d) {
  DispatchExecutor* executor = services_.execute_dispatch.get();
  if (!executor) return {tool::ToolResult{}, base::Fail(kErrDispatchExecutorUnavailable)};
  // Dispatches run to the end whoever asked: the context is never cancelled. It carries
  // the dispatch's identity, also for the application adapter's offer.
  return executor->Execute(contextFromDispatch(d), d);
}

DispatchOutcome Server::ExecuteDispatchTakingArguments(tool::ToolDispatch& d) {
  DispatchExecutor* executor = services_.execute_dispatch.get();
  if (!executor) return {tool::ToolResult{}, base::Fail(kErrDispatchExecutorUnavailable)};
  return executor->ExecuteTakingArguments(contextFromDispatch(d), d);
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
