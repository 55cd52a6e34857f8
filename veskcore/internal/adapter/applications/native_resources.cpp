// Native resource delegation: an application adapter process drives one native window
// through the native core's bridge skill, within a delegation granted for one run. Also
// the readiness probe of the bridge for adapter processes.
#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/application_adapters_internal.h"
#include "veskcore/internal/adapter/applications/loopback_url.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

constexpr std::string_view kErrAdapterNotReady = "native_resource_adapter_not_ready";
constexpr std::string_view kErrAuthorizationExpired = "native_resource_authorization_expired";
constexpr std::string_view kErrAuthorizationInvalid = "native_resource_authorization_invalid";
constexpr std::string_view kErrGrantInvalid = "native_resource_grant_invalid";
constexpr std::string_view kErrOperationInvalid = "native_resource_operation_invalid";
constexpr std::string_view kErrLocatorInvalid = "native_resource_locator_invalid";
constexpr std::string_view kErrRequestInvalid = "native_resource_request_invalid";
constexpr std::string_view kErrScopeMismatch = "native_resource_scope_mismatch";
constexpr std::string_view kErrDeadlineExpired = "native_resource_deadline_expired";
constexpr std::string_view kErrOperationNotAuthorized = "native_resource_operation_not_authorized";
constexpr std::string_view kErrLocatorNotAuthorized = "native_resource_locator_not_authorized";
constexpr std::string_view kErrRequestConflict = "native_resource_request_conflict";
constexpr std::string_view kErrRequestLimit = "native_resource_request_limit";
constexpr std::string_view kErrBridgeNotReady = "native_resource_bridge_not_ready";
constexpr std::string_view kErrBridgeUnavailable = "native_resource_bridge_unavailable";
constexpr std::string_view kErrBridgeFailed = "native_resource_bridge_failed";
constexpr std::string_view kErrCancelled = "native_resource_cancelled";

constexpr std::string_view kReadinessSchema = "veskcore.native_resource_readiness.v1";
constexpr std::string_view kBridgeSkill = "software_robot_uia_bridge";
constexpr std::size_t kMaxReplays = 4096;
// Ended delegations kept (oldest dropped first) so that a late request still answers
// "expired" rather than "unknown".
constexpr std::size_t kMaxTombstones = 4096;
constexpr std::uint64_t kMaxBridgeReply = 32ull * 1024 * 1024;
constexpr std::uint64_t kMaxReadinessReply = 64 * 1024;

constexpr std::string_view kDelegable[] = {"observe",         "resolve",         "verify_element_exists",
                                           "invoke",          "capture_window",  "record_invoke",
                                           "recording_start", "recording_drain", "recording_stop"};

bool LocatorOperation(std::string_view op) {
  return op == "resolve" || op == "verify_element_exists" || op == "invoke" || op == "record_invoke";
}

bool Contains(const std::vector<NativeResourceLocator>& list, const NativeResourceLocator& l) {
  return std::find(list.begin(), list.end(), l) != list.end();
}

struct BridgeScope {
  uint64_t native_window = 0;
  uint32_t expected_process_id = 0;
  std::string authorization_receipt;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = BridgeScope;
    return j::Fields(j::Field("native_window", &R::native_window),
                     j::Field("expected_process_id", &R::expected_process_id),
                     j::Field("authorization_receipt", &R::authorization_receipt));
  }
};

struct BridgeInput {
  std::string operation;
  std::string bridge_token;
  std::optional<BridgeScope> scope;
  std::optional<NativeResourceLocator> locator;
  std::optional<std::vector<NativeResourceElement>> elements;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = BridgeInput;
    return j::Fields(j::Field("bridge_token", &R::bridge_token),
                     j::Field("elements", &R::elements, j::kOmitEmpty),
                     j::Field("locator", &R::locator, j::kOmitEmpty), j::Field("operation", &R::operation),
                     j::Field("scope", &R::scope, j::kOmitEmpty));
  }
};

// The envelope every caller in the adapter posts to the native core's skill route.
struct BridgeEnvelope {
  std::string schema{tool::kDispatchProtocol};
  std::string task_id, dispatch_id, invocation_id;
  std::string skill_name{kBridgeSkill};
  BridgeInput input;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = BridgeEnvelope;
    return j::Fields(j::Field("schema", &R::schema), j::Field("task_id", &R::task_id),
                     j::Field("dispatch_id", &R::dispatch_id), j::Field("invocation_id", &R::invocation_id),
                     j::Field("skill_name", &R::skill_name), j::Field("input", &R::input));
  }
};

struct BridgeReply {
  std::string status;
  std::string message;
  json::RawJson output;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = BridgeReply;
    return j::Fields(j::Field("status", &R::status), j::Field("message", &R::message),
                     j::Field("output", &R::output));
  }
};

struct ReadinessRecord {
  std::string schema{kReadinessSchema};
  bool ready = false;
  std::string error_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ReadinessRecord;
    return j::Fields(j::Field("schema", &R::schema), j::Field("ready", &R::ready),
                     j::Field("error_code", &R::error_code));
  }
};

// The native core is reached only at a plain-http loopback IP literal with an empty path
// and a configured token.
bool BridgeEndpointReady(const Config& cfg) {
  auto u = ParseLoopbackURL(cfg.NativeCoreBaseURL);
  return u && u->path.empty() && !cfg.NativeCoreToken.empty() && cfg.NativeCoreBaseURL.starts_with("http://");
}

base::Result<base::http::ClientResponse> PostBridge(const base::Context& ctx, const Config& cfg,
                                                    const BridgeEnvelope& env, std::uint64_t max_reply) {
  auto body = json::Encode(env);
  if (!body) return std::unexpected(body.error());
  base::http::ClientRequest rq{.method = "POST", .url = cfg.NativeCoreBaseURL + "/orvanta/v1/skills/invoke"};
  rq.headers.Add("Content-Type", "application/json");
  rq.body = std::move(*body);
  return callLocalPeer(ctx, std::move(rq), max_reply);
}

void WriteError(base::http::Response& rs, int status, std::string_view code) {
  writeJSONText(rs, status, "{\"error_code\":\"" + std::string(code) + "\"}");
}

void WriteReadiness(base::http::Response& rs, int status, std::string_view code) {
  ReadinessRecord r;
  r.ready = status == 200;
  r.error_code = std::string(code);
  writeJSONText(rs, status, json::Encode(r).value_or(""));
}

}  // namespace

struct ApplicationAdapterHost::NativeLease {
  std::mutex mu;  // one bridge call at a time; guards replays
  NativeResourceDelegation grant;
  std::shared_ptr<Lease> adapter;
  base::Context ctx;
  std::map<std::string, std::pair<NativeResourceRequest, NativeResourceResult>> replays;
  bool tombstone = false;  // ended: only the adapter (for the token check) is left
  bool ended() const {
    return tombstone || ctx.Done() || adapter->ctx.Done() || !grant.ExpiresAt.After(wallNow());
  }
};

void ApplicationAdapterHost::retireNativeDelegations() {
  // Under native_mu_.
  for (auto& [ref, lease] : delegations_) {
    if (lease->tombstone || !lease->ended()) continue;
    auto stone = std::make_shared<NativeLease>();
    stone->adapter = lease->adapter;
    stone->tombstone = true;
    lease = std::move(stone);
    tombstones_.push_back(ref);
  }
  while (tombstones_.size() > kMaxTombstones) {
    delegations_.erase(tombstones_.front());
    tombstones_.pop_front();
  }
}

std::size_t ApplicationAdapterHost::nativeDelegationCount() const {
  std::lock_guard lock(native_mu_);
  return delegations_.size();
}

base::Result<std::string> ApplicationAdapterHost::RegisterNativeResourceDelegation(
    const NativeResourceDelegation& in) {
  auto adapter = findLease(adapterLeaseKey(in.ApplicationID, in.AdapterID, in.ToolName));
  if (!adapter) return base::Fail(kErrAdapterNotReady);
  const base::Timestamp now = wallNow();
  if (adapter->ctx.Done() || !adapter->reg.ExpiresAt.After(now)) return base::Fail(kErrAuthorizationExpired);
  if (in.RunID.empty() || in.GrantRef.empty() || in.AuthorizationReceipt.empty() ||
      in.Scope.native_window == 0 || in.Scope.expected_process_id == 0 || in.Operations.empty() ||
      !in.ExpiresAt.After(now)) {
    return base::Fail(kErrGrantInvalid);
  }
  for (const std::string& op : in.Operations) {
    if (std::find(std::begin(kDelegable), std::end(kDelegable), op) == std::end(kDelegable)) {
      return base::Fail(kErrOperationInvalid);
    }
  }
  for (const auto& l : in.Locators)
    if (l.empty()) return base::Fail(kErrLocatorInvalid);
  auto lease = std::make_shared<NativeLease>();
  lease->grant = in;  // a copy: later changes by the caller have no effect
  if (adapter->reg.ExpiresAt.Before(lease->grant.ExpiresAt)) lease->grant.ExpiresAt = adapter->reg.ExpiresAt;
  auto random = base::RandomHex(24);
  if (!random) return std::unexpected(random.error());
  std::string ref = "native-delegation-" + *random;
  lease->adapter = adapter;
  lease->ctx = base::Context::WithDeadline(adapter->ctx, steadyAt(lease->grant.ExpiresAt));
  std::lock_guard lock(native_mu_);
  retireNativeDelegations();
  delegations_[ref] = std::move(lease);
  return ref;
}

void ApplicationAdapterHost::RevokeNativeResourceDelegation(const std::string& ref) {
  std::shared_ptr<NativeLease> lease;
  {
    std::lock_guard lock(native_mu_);
    auto it = delegations_.find(ref);
    if (it == delegations_.end()) return;
    lease = it->second;
  }
  lease->ctx.Cancel();  // ends a call in flight
  std::lock_guard lock(native_mu_);
  retireNativeDelegations();
}

void ApplicationAdapterHost::ServeNativeInvoke(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return WriteError(rs, 405, "method_not_allowed");
  NativeResourceRequest req;
  if (rq.body_too_large || !json::DecodeInto(rq.body, req, {.members = json::Members::kStrict})) {
    return WriteError(rs, 400, kErrRequestInvalid);
  }
  std::shared_ptr<NativeLease> lease;
  {
    std::lock_guard lock(native_mu_);
    retireNativeDelegations();
    auto it = delegations_.find(req.delegation_ref);
    if (it != delegations_.end()) lease = it->second;
  }
  if (!lease) return WriteError(rs, 401, kErrAuthorizationInvalid);
  // A second Authorization header would be a second credential: none of them counts.
  std::string_view auth = rq.headers.Count("Authorization") == 1 ? rq.headers.Get("Authorization") : "";
  if (auth.size() > 6 && auth.starts_with("Bearer ")) auth.remove_prefix(7);
  if (auth.empty() || !base::ConstantTimeEqual(auth, lease->adapter->reg.Token))
    return WriteError(rs, 401, kErrAuthorizationInvalid);
  NativeResourceResult result = executeNativeResource(rq.context, *lease, req);
  writeJSONText(rs, 200, json::Encode(result).value_or(""));
}

NativeResourceResult ApplicationAdapterHost::executeNativeResource(const base::Context& ctx,
                                                                   NativeLease& lease,
                                                                   const NativeResourceRequest& rq) {
  NativeResourceResult failed{.request_id = rq.request_id, .status = "failed"};
  auto fail = [&](std::string_view code) {
    NativeResourceResult r = failed;
    r.error_code = std::string(code);
    return r;
  };
  if (lease.ended()) return fail(kErrAuthorizationExpired);
  const NativeResourceDelegation& grant = lease.grant;
  if (rq.schema != kNativeResourceRequestSchema || rq.request_id.empty() || rq.run_id != grant.RunID ||
      rq.scope != grant.Scope) {
    return fail(kErrScopeMismatch);
  }
  const base::Timestamp now = wallNow();
  if (!rq.deadline_at || !rq.deadline_at->After(now)) return fail(kErrDeadlineExpired);
  if (std::find(grant.Operations.begin(), grant.Operations.end(), rq.operation) == grant.Operations.end()) {
    return fail(kErrOperationNotAuthorized);
  }
  const bool has_elements = rq.elements && !rq.elements->empty();
  if (LocatorOperation(rq.operation)) {
    if (!rq.locator || !Contains(grant.Locators, *rq.locator)) return fail(kErrLocatorNotAuthorized);
    if (grant.OperationLocators) {
      auto it = grant.OperationLocators->find(rq.operation);
      if (it != grant.OperationLocators->end() && !Contains(it->second, *rq.locator)) {
        return fail(kErrLocatorNotAuthorized);
      }
    }
  } else if (rq.locator) {
    return fail(kErrRequestInvalid);
  }
  if (rq.operation == "observe") {
    if (!has_elements) return fail(kErrRequestInvalid);
    for (const auto& e : *rq.elements)
      if (e.element_id.empty() || e.locators.empty()) return fail(kErrRequestInvalid);
    for (const auto& e : *rq.elements)
      for (const auto& l : e.locators)
        if (!Contains(grant.Locators, l)) return fail(kErrLocatorNotAuthorized);
  } else if (has_elements) {
    return fail(kErrRequestInvalid);
  }

  std::lock_guard lock(lease.mu);
  if (lease.ctx.Done()) return fail(kErrAuthorizationExpired);
  if (auto it = lease.replays.find(rq.request_id); it != lease.replays.end()) {
    if (it->second.first == rq) return it->second.second;
    return fail(kErrRequestConflict);
  }
  if (lease.replays.size() >= kMaxReplays) return fail(kErrRequestLimit);
  base::Timestamp deadline = *rq.deadline_at;
  if (grant.ExpiresAt.Before(deadline)) deadline = grant.ExpiresAt;
  if (base::Timestamp cap = wallNow().Add(std::chrono::seconds(30)); cap.Before(deadline)) deadline = cap;
  const base::Context call = base::Context::WithDeadline(ctx, steadyAt(deadline));
  auto tie = lease.ctx.OnDone([call] { call.Cancel(); });

  NativeResourceResult result = failed;
  const Config& cfg = s_.cfg();
  if (!BridgeEndpointReady(cfg)) {
    result.error_code = std::string(kErrBridgeNotReady);
  } else {
    BridgeEnvelope env;
    env.task_id = rq.run_id;
    env.dispatch_id = env.invocation_id = rq.request_id;
    env.input.operation = rq.operation;
    env.input.bridge_token = cfg.NativeCoreToken;
    env.input.scope =
        BridgeScope{grant.Scope.native_window, grant.Scope.expected_process_id, grant.AuthorizationReceipt};
    env.input.locator = rq.locator;
    if (has_elements) env.input.elements = rq.elements;
    auto rs = PostBridge(call, cfg, env, kMaxBridgeReply);
    if (!rs) {
      if (rs.error().text().starts_with(base::http::kErrTooLarge)) {
        result.error_code = std::string(kErrBridgeFailed);
      } else {
        result.error_code = std::string(call.Done() ? kErrCancelled : kErrBridgeUnavailable);
      }
    } else {
      auto reply = json::Decode<BridgeReply>(rs->body, {.read = {.first_value_only = true}});
      if (!reply || rs->status != 200 || (reply->status != "success" && reply->status != "ok")) {
        result.error_code = std::string(kErrBridgeFailed);
      } else if (call.Done() || lease.ctx.Done()) {
        result.error_code = std::string(kErrCancelled);
      } else {
        result.status = "success";
        result.output = std::move(reply->output);
      }
    }
  }
  call.Cancel();
  lease.replays.emplace(rq.request_id, std::make_pair(rq, result));
  return result;
}

void ApplicationAdapterHost::ServeNativeReadiness(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return WriteReadiness(rs, 405, "method_not_allowed");
  const std::string key =
      adapterLeaseKey(QueryValue(rq.raw_query, "application_id"), QueryValue(rq.raw_query, "adapter_id"),
                      QueryValue(rq.raw_query, "tool_name"));
  std::shared_ptr<Lease> lease = findLease(key);
  if (!lease) lease = findPending(key);
  if (!lease) return WriteReadiness(rs, 401, kErrAuthorizationInvalid);
  std::string_view auth = rq.headers.Count("Authorization") == 1 ? rq.headers.Get("Authorization") : "";
  if (auth.size() <= 6 || !auth.starts_with("Bearer ") ||
      !base::ConstantTimeEqual(auth.substr(7), lease->reg.Token)) {
    return WriteReadiness(rs, 401, kErrAuthorizationInvalid);
  }
  const base::Timestamp now = wallNow();
  if (lease->ctx.Done() || !lease->reg.ExpiresAt.After(now))
    return WriteReadiness(rs, 403, kErrAuthorizationExpired);
  base::Timestamp deadline = now.Add(std::chrono::seconds(5));
  if (lease->reg.ExpiresAt.Before(deadline)) deadline = lease->reg.ExpiresAt;
  const base::Context probe = base::Context::WithDeadline(rq.context, steadyAt(deadline));
  auto tie = lease->ctx.OnDone([probe] { probe.Cancel(); });
  struct End {
    base::Context c;
    ~End() { c.Cancel(); }
  } end{probe};
  const Config& cfg = s_.cfg();
  if (!BridgeEndpointReady(cfg)) return WriteReadiness(rs, 503, kErrBridgeNotReady);
  BridgeEnvelope env;
  env.task_id = "native-resource-readiness";
  env.dispatch_id = env.invocation_id = "native-readiness";
  env.input.operation = "readiness";
  env.input.bridge_token = cfg.NativeCoreToken;
  auto reply = PostBridge(probe, cfg, env, kMaxReadinessReply);
  if (!reply) {
    if (lease->ctx.Done()) return WriteReadiness(rs, 403, kErrAuthorizationExpired);
    if (reply.error().text().starts_with(base::http::kErrTooLarge))
      return WriteReadiness(rs, 503, kErrBridgeNotReady);
    return WriteReadiness(rs, 503, kErrBridgeUnavailable);
  }
  auto decoded = json::Read(reply->body, {.first_value_only = true});
  const json::Object* obj = decoded ? decoded->IfObject() : nullptr;
  const std::string* status = obj ? obj->FindString("status") : nullptr;
  const json::Object* output = obj ? obj->FindObject("output") : nullptr;
  const json::Value* ready = output ? output->Find("ready") : nullptr;
  if (reply->status != 200 || !status || *status != "success" || !ready || !ready->IsBool() ||
      !ready->AsBool()) {
    return WriteReadiness(rs, 503, kErrBridgeNotReady);
  }
  if (probe.Done() || lease->ctx.Done()) return WriteReadiness(rs, 403, kErrAuthorizationExpired);
  WriteReadiness(rs, 200, "");
}

namespace {

class HostNativeResources final : public NativeResources {
 public:
  explicit HostNativeResources(std::shared_ptr<ApplicationAdapterHost> host) : host_(std::move(host)) {}
  void ServeInvoke(base::http::Request& rq, base::http::Response& rs) override {
    host_->ServeNativeInvoke(rq, rs);
  }
  void ServeReadiness(base::http::Request& rq, base::http::Response& rs) override {
    host_->ServeNativeReadiness(rq, rs);
  }

 private:
  std::shared_ptr<ApplicationAdapterHost> host_;
};

}  // namespace

std::shared_ptr<NativeResources> NewNativeResources(std::shared_ptr<ApplicationAdapterHost> host) {
  return std::make_shared<HostNativeResources>(std::move(host));
}

}  // namespace veskcore::adapter
