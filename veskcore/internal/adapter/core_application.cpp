#include "veskcore/internal/adapter/core_application.h"

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/platform/codexappserver/opener.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
namespace core = apps::marrowfin::adapter::coreapplication;

namespace {

constexpr std::string_view kBridgeTaskID = "software-robot-native-bridge";
constexpr std::string_view kBridgeSkillName = "software_robot_uia_bridge";

std::string trimTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The host of an absolute URL: after "://", before any path, without user, port or brackets.
std::optional<std::string> urlHost(std::string_view url, std::string* scheme) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  *scheme = base::ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

core::Config applicationConfig(const Config& cfg) {
  return {.EnterpriseCode = cfg.EnterpriseCode,
          .UserID = cfg.UserID,
          .InstanceCode = cfg.InstanceCode,
          .RuntimeDir = cfg.RuntimeDir,
          .SoftwareRobotBrowser = cfg.SoftwareRobotBrowser,
          .CodexExecutable = cfg.CodexExecutable};
}

}  // namespace

bool applicationNativeLoopback(std::string_view host) {
  const std::string h = base::ToLowerASCII(base::TrimSpace(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

applicationNativeBridge::applicationNativeBridge(std::string base_url, std::string bridge_token,
                                                 std::shared_ptr<const base::http::Client> client)
    : base_url_(trimTrailingSlash(base::TrimSpace(base_url))),
      bridge_token_(base::TrimSpace(bridge_token)),
      client_(std::move(client)) {}

std::shared_ptr<applicationNativeBridge> newApplicationNativeBridge(
    std::string base_url, std::string bridge_token, std::shared_ptr<const base::http::Client> client) {
  if (!client) {
    client = std::make_shared<base::http::Client>(base::http::ClientOptions{
        .timeout = std::chrono::seconds(15), .follow_redirects = false, .use_env_proxy = false});
  }
  return std::make_shared<applicationNativeBridge>(std::move(base_url), std::move(bridge_token),
                                                   std::move(client));
}

base::Status applicationNativeBridge::ValidateConfiguration() {
  if (base_url_.empty()) return base::Fail(lc::kNativeEndpointNotConfigured);
  if (bridge_token_.empty()) return base::Fail(lc::kNativeBridgeTokenNotConfigured);
  std::string scheme;
  const auto host = urlHost(base_url_, &scheme);
  if (!host || scheme != "http" || !applicationNativeLoopback(*host)) {
    return base::Fail(lc::kNativeEndpointMustBeLoopback);
  }
  return base::Ok();
}

base::Status applicationNativeBridge::Call(const base::Context& ctx, std::string_view operation,
                                           const json::Object& input, std::optional<json::Value>* output) {
  // The token goes in the body, so it is sent only to a checked loopback endpoint.
  if (auto st = ValidateConfiguration(); !st) return st;
  json::Object bridge_input = input;
  bridge_input.Set("operation", std::string(operation));
  bridge_input.Set("bridge_token", bridge_token_);
  const std::string id = base::HexEncode(base::Sha256(operation).substr(0, 12));
  json::Object envelope;
  envelope.Set("schema", std::string(lc::kDispatchSchema));
  envelope.Set("task_id", std::string(kBridgeTaskID));
  envelope.Set("dispatch_id", id);
  envelope.Set("invocation_id", id);
  envelope.Set("skill_name", std::string(kBridgeSkillName));
  envelope.Set("input", std::move(bridge_input));
  auto body = json::Write(envelope);
  if (!body) return base::Fail(body.error());
  base::http::ClientRequest rq{.method = "POST", .url = base_url_ + std::string(lc::kInvokePath)};
  rq.headers.Set("Content-Type", "application/json");
  rq.body = std::move(*body);
  rq.follow_redirects = false;
  auto rs = client_->Do(ctx, rq);
  if (!rs) return base::Fail(std::string(lc::kNativeBridgeUnreachable) + ":" + rs.error().text());
  auto reply = json::Read(rs->body);
  if (!reply || !reply->IsObject()) return base::Fail(lc::kNativeBridgeResponseInvalid);
  const auto& r = reply->AsObject();
  const auto* status_v = r.Find("status");
  const auto* message_v = r.Find("message");
  if ((status_v && !status_v->IsString() && !status_v->IsNull()) ||
      (message_v && !message_v->IsString() && !message_v->IsNull())) {
    return base::Fail(lc::kNativeBridgeResponseInvalid);
  }
  const std::string status = status_v && status_v->IsString() ? status_v->AsString() : "";
  const std::string message = message_v && message_v->IsString() ? message_v->AsString() : "";
  if (rs->status >= 200 && rs->status < 300 && (status == "success" || status == "ok")) {
    if (output) {
      if (const auto* out = r.Find("output")) *output = *out;
    }
    return base::Ok();
  }
  if (!base::TrimSpace(message).empty()) return base::Fail(message);
  return base::Fail(lc::kNativeBridgeFailed);
}

base::Status applicationCloudPost(const base::Context& ctx, const base::http::Client& client,
                                  const Config& cfg, const std::string& path, const json::Value& payload,
                                  json::Value* target) {
  auto body = json::Write(payload);
  if (!body) return base::Fail(body.error());
  base::http::ClientRequest rq{.method = "POST", .url = trimTrailingSlash(cfg.VeskCloudBaseURL) + path};
  rq.headers.Set("Content-Type", "application/json");
  if (const std::string token = base::TrimSpace(cfg.InstanceToken); !token.empty()) {
    rq.headers.Set("Authorization", "Bearer " + token);
  }
  rq.body = std::move(*body);
  // A reply over the limit fails whole instead of being decoded cut. The bytes are
  // counted here rather than by the client's cap, which costs the kept-alive connection.
  std::string reply;
  rq.body_sink = [&reply](std::string_view bytes) -> base::Status {
    if (reply.size() + bytes.size() > kApplicationCloudReadLimit) return base::Fail(kErrCloudResponseInvalid);
    reply.append(bytes);
    return base::Ok();
  };
  auto rs = client.Do(ctx, rq);
  if (!rs) {
    if (rs.error().Is(base::http::kErrBodySink) || rs.error().Is(base::http::kErrTooLarge)) {
      return base::Fail(kErrCloudResponseInvalid);
    }
    return base::Fail(rs.error());
  }
  if (rs->status < 200 || rs->status >= 300) return base::Fail(kErrCloudRequestRejected);
  if (reply.empty()) return base::Ok();
  auto decoded = json::Read(reply);
  if (!decoded) return base::Fail(kErrCloudResponseInvalid);
  if (target) *target = std::move(*decoded);
  return base::Ok();
}

applicationCodexConnection::applicationCodexConnection(const Config& cfg)
    : endpoint_(base::TrimSpace(cfg.CodexAppServerEndpoint)),
      token_(base::TrimSpace(cfg.CodexAppServerToken)),
      executable_(base::TrimSpace(cfg.CodexExecutable)),
      home_(base::TrimSpace(cfg.CodexHome)) {}

bool applicationCodexConnection::EndpointConfigured() const { return !endpoint_.empty(); }

base::Result<std::shared_ptr<codexappserver::Client>> applicationCodexConnection::Open(
    const base::Context& ctx, const std::string& working_dir, bool connect_only) const {
  auto client = codexappserver::Open(
      ctx, {.Endpoint = endpoint_, .BearerToken = token_, .Executable = executable_, .CodexHome = home_},
      {.WorkingDirectory = working_dir,
       .ConnectOnly = connect_only,
       .HTTPProxy = ProcessEnv()("TESSI_CODEX_HTTP_PROXY").value_or("")},
      nullptr);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<codexappserver::Client>(std::move(*client));
}

base::Result<std::shared_ptr<const applicationruntime::Registry>> newCoreApplicationRegistry(
    std::function<Server*()> server, const Config& cfg) {
  auto bridge = newApplicationNativeBridge(cfg.NativeCoreBaseURL, cfg.NativeCoreToken, nullptr);
  core::HostResources host;
  host.CurrentConfig = [server, cfg] {
    Server* s = server();
    return applicationConfig(s ? s->cfg() : cfg);
  };
  host.RegisterNativeResourceDelegation =
      [server](const NativeResourceDelegation& d) -> base::Result<std::string> {
    Server* s = server();
    auto* adapters = s ? s->applicationAdapterHost() : nullptr;
    if (!adapters) return base::Fail("native_resource_delegation_unavailable");
    return adapters->RegisterNativeResourceDelegation(d);
  };
  host.RevokeNativeResourceDelegation = [server](const std::string& ref) {
    Server* s = server();
    if (auto* adapters = s ? s->applicationAdapterHost() : nullptr)
      adapters->RevokeNativeResourceDelegation(ref);
  };
  host.Authorized = [server](const base::http::Request& rq) {
    Server* s = server();
    return s && s->authorized(rq);
  };
  host.CloudPost = [server](const base::Context& ctx, const std::string& path, const json::Value& payload,
                            json::Value* target) -> base::Status {
    Server* s = server();
    if (!s) return base::Fail(kErrCloudRequestRejected);
    return applicationCloudPost(ctx, s->artifactClient(), s->cfg(), path, payload, target);
  };
  // The capability router over the server's store: only the resolve's error matters here.
  host.ResolveCapability = [server](const std::string& application_id, const std::string& capability_code,
                                    const std::string& operation) -> base::Status {
    Server* s = server();
    if (!s) return base::Fail(kErrCapabilityResolverUnavailable);
    capabilityrouter::ResolveRequest rq;
    rq.application_id = application_id;
    rq.capability_code = capability_code;
    rq.operation = operation;
    auto plan = s->capabilityStore().Resolve(rq, {});
    if (!plan) return base::Fail(plan.error());
    return base::Ok();
  };
  host.Native = bridge;
  auto codex = std::make_shared<const applicationCodexConnection>(cfg);
  host.Codex.EndpointConfigured = codex->EndpointConfigured();
  host.Codex.Open = [codex](const base::Context& ctx, const std::string& working_dir, bool connect_only) {
    return codex->Open(ctx, working_dir, connect_only);
  };
  auto app = core::New(applicationConfig(cfg), std::move(host));
  return applicationruntime::NewRegistry({{std::string(core::kApplicationID), app}});
}

}  // namespace veskcore::adapter
