// Leases of local application adapters: registration, selection of the adapter route,
// the invocation over loopback HTTP and invalidation.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/application_adapters_internal.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/applications/loopback_url.h"
#include "veskcore/internal/adapter/core/adapter_skill_code.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

constexpr std::size_t kMaxCachedPlans = 256;

constexpr std::string_view kErrAuthorizationExpired = "application_adapter_authorization_expired";
constexpr std::string_view kErrRegistrationInvalid = "application_adapter_registration_invalid";
constexpr std::string_view kErrEndpointInvalid = "application_adapter_endpoint_invalid";
constexpr std::string_view kErrIdentityInvalid = "application_adapter_identity_invalid";
constexpr std::string_view kErrCredentialScope = "application_adapter_credential_scope_invalid";
constexpr std::string_view kErrRegistrationConflict = "application_adapter_registration_conflict";
constexpr std::string_view kErrPolicyRequired = "application_adapter_policy_required";
constexpr std::string_view kErrPolicyUnavailable = "application_adapter_policy_unavailable";
constexpr std::string_view kErrPolicyMismatch = "application_adapter_policy_mismatch";
constexpr std::string_view kErrPolicyInvalid = "application_adapter_policy_invalid";
constexpr std::string_view kErrNotReady = "application_adapter_not_ready";
constexpr std::string_view kErrLocalRouteRequired = "application_adapter_local_route_required";
constexpr std::string_view kErrInvocationRequired = "application_adapter_invocation_required";
constexpr std::string_view kErrUnavailable = "application_adapter_unavailable";
constexpr std::string_view kErrBadStatus = "application_adapter_bad_status";
constexpr std::string_view kErrResultInvalid = "application_adapter_result_invalid";
constexpr std::string_view kErrResultIdentity = "application_adapter_result_identity_invalid";

constexpr std::uint64_t kMaxAdapterResult = 4 * 1024 * 1024;

// The first non-blank of the three application identity fields, untrimmed.
std::string ApplicationIdentity(const tool::ToolDispatch& d) {
  for (const std::string* v : {&d.application_code, &d.app_code, &d.source_app})
    if (!base::TrimSpace(*v).empty()) return *v;
  return {};
}

bool IdentityConflict(const tool::ToolDispatch& d, const std::string& identity) {
  for (const std::string* v : {&d.application_code, &d.app_code, &d.source_app})
    if (!v->empty() && *v != identity) return true;
  return false;
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

ApplicationAdapterHost::Invocation Refuse(std::string_view code) {
  return {tool::ToolResult{}, true, base::Fail(code)};
}
ApplicationAdapterHost::Invocation Refuse(base::Error err) {
  return {tool::ToolResult{}, true, std::unexpected(std::move(err))};
}

// Runs fn when the scope ends.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

std::string adapterLeaseKey(std::string_view application_id, std::string_view adapter_id,
                            std::string_view tool_name) {
  std::string key(application_id);
  key.push_back('\0');
  key.append(adapter_id);
  key.push_back('\0');
  key.append(tool_name);
  return key;
}

ApplicationAdapterHost::ApplicationAdapterHost(Server& s, std::shared_ptr<skillruntime::Runtime> skills,
                                               std::shared_ptr<HostedApplications> apps,
                                               ApplicationAdapterTimings timings)
    : s_(s), skills_(std::move(skills)), apps_(std::move(apps)), timings_(timings) {}

ApplicationAdapterHost::~ApplicationAdapterHost() {
  std::lock_guard lock(mu_);
  if (managed_session_) managed_session_->Cancel();
}

std::shared_ptr<ApplicationAdapterHost::Lease> ApplicationAdapterHost::findLease(
    const std::string& key) const {
  std::shared_lock lock(maps_mu_);
  auto it = leases_.find(key);
  return it == leases_.end() ? nullptr : it->second;
}

std::shared_ptr<ApplicationAdapterHost::Lease> ApplicationAdapterHost::findPending(
    const std::string& key) const {
  std::shared_lock lock(maps_mu_);
  auto it = pending_.find(key);
  return it == pending_.end() ? nullptr : it->second;
}

base::Result<capabilityrouter::ExecutionPlan> ApplicationAdapterHost::resolvePlan(
    const std::string& application_id, const std::string& capability) const {
  // The plan depends only on the application's deployment file (no probes here), which
  // every writer replaces by rename: a stamp equal before and after the resolution, and
  // again at lookup, means the same bytes.
  auto stamp = [&]() -> std::optional<FileStamp> {
    const std::filesystem::path path = s_.capabilityStore().dataDir() / capabilityrouter::kDeploymentsDir /
                                       (base::TrimSpace(application_id) + ".json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  };
  std::string key = application_id;
  key.push_back('\0');
  key += capability;
  const std::optional<FileStamp> before = stamp();
  if (before) {
    std::lock_guard lock(plans_mu_);
    auto it = plans_.find(key);
    if (it != plans_.end() && it->second.stamp == *before) return it->second.plan;
  }
  capabilityrouter::ResolveRequest rq;
  rq.application_id = application_id;
  rq.capability_code = capability;
  auto plan = s_.capabilityStore().Resolve(rq, {});
  std::lock_guard lock(plans_mu_);
  if (!plan || !before || stamp() != before) {
    plans_.erase(key);
    return plan;
  }
  if (plans_.size() >= kMaxCachedPlans) plans_.clear();
  plans_.insert_or_assign(std::move(key), CachedPlan{*before, *plan});
  return plan;
}

base::Status ApplicationAdapterHost::RegisterLocalApplicationAdapter(
    const LocalApplicationAdapterRegistration& reg) {
  return registerLease(reg, {});
}

base::Status ApplicationAdapterHost::registerLease(const LocalApplicationAdapterRegistration& reg,
                                                   const std::string& replace_token) {
  std::lock_guard lock(mu_);
  if (revoked_) return base::Fail(kErrAuthorizationExpired);
  for (const std::string* v : {&reg.AdapterID, &reg.ApplicationID, &reg.ProviderID, &reg.CapabilityCode,
                               &reg.ToolName, &reg.EnterpriseCode, &reg.UserID, &reg.InstanceCode,
                               &reg.SessionGeneration, &reg.AuthorizationEpoch, &reg.Token}) {
    if (Blank(*v)) return base::Fail(kErrRegistrationInvalid);
  }
  auto url = ParseLoopbackURL(reg.Endpoint);
  if (!url || url->port.empty() || url->path != kAdapterInvokePath) return base::Fail(kErrEndpointInvalid);
  const Config& cfg = s_.cfg();
  if (reg.EnterpriseCode != cfg.EnterpriseCode || reg.UserID != cfg.UserID ||
      reg.InstanceCode != cfg.InstanceCode || !reg.ExpiresAt.After(wallNow()) ||
      reg.MaxDuration.count() <= 0) {
    return base::Fail(kErrIdentityInvalid);
  }
  if (reg.Token == cfg.Token || reg.Token == cfg.InstanceToken || reg.Token == cfg.NativeCoreToken) {
    return base::Fail(kErrCredentialScope);
  }
  auto lease = std::make_shared<Lease>(Lease{reg, base::Context::WithCancel(base::Context::Background())});
  const std::string key = adapterLeaseKey(reg.ApplicationID, reg.AdapterID, reg.ToolName);
  std::unique_lock maps(maps_mu_);
  auto [it, inserted] = leases_.emplace(key, lease);
  if (!inserted) {
    // Only a restarted managed adapter takes over the ended lease of its gone process.
    const bool takeover = !replace_token.empty() && it->second->ctx.Done() &&
                          base::ConstantTimeEqual(it->second->reg.Token, replace_token);
    if (!takeover) {
      lease->ctx.Cancel();
      return base::Fail(kErrRegistrationConflict);
    }
    it->second = lease;
  }
  return base::Ok();
}

void ApplicationAdapterHost::invalidateLocalApplicationAdapters() {
  std::lock_guard lock(mu_);
  revoked_ = true;
  std::vector<std::shared_ptr<Lease>> all;
  {
    std::shared_lock maps(maps_mu_);
    for (auto& [k, l] : pending_) all.push_back(l);
    for (auto& [k, l] : leases_) all.push_back(l);
  }
  // The leases end before the managed processes do, so a call in flight finds its lease
  // ended when its connection drops with the process.
  for (auto& l : all) l->ctx.Cancel();
  if (managed_session_) managed_session_->Cancel();
}

bool ApplicationAdapterHost::revokedNow() {
  // An invalidation holds mu_ from setting revoked_ until every lease and process has
  // been ended, so a call that saw its process go waits here until the revocation shows.
  std::lock_guard lock(mu_);
  return revoked_;
}

std::optional<DispatchOutcome> ApplicationAdapterHost::Offer(const base::Context& ctx,
                                                             const tool::ToolDispatch& d) {
  const std::string identity = ApplicationIdentity(d);
  const bool conflict = IdentityConflict(d, identity);
  auto refuse = [](std::string_view code) { return DispatchOutcome{tool::ToolResult{}, base::Fail(code)}; };
  if (d.executor_ref.starts_with(kAdapterRefPrefix)) {
    if (conflict || d.session_generation.empty() || d.authorization_epoch.empty()) {
      return refuse(kErrIdentityInvalid);
    }
    std::string capability;
    if (const std::string* c = d.invocation_policy.FindString("capability_ref")) capability = *c;
    if (identity.empty() || capability.empty()) return refuse(kErrPolicyRequired);
    auto plan = resolvePlan(identity, capability);
    if (!plan) return refuse(kErrPolicyUnavailable);
    const std::string* ref = plan->provider.config.FindString("local_application_adapter_ref");
    if (ref && !ref->empty() && d.executor_ref == std::string(kAdapterRefPrefix) + *ref) {
      Invocation inv = invokeLocalApplicationAdapter(ctx, *plan, d);
      return DispatchOutcome{std::move(inv.result), std::move(inv.status)};
    }
    return refuse(kErrPolicyMismatch);
  }
  std::shared_lock lock(maps_mu_);
  for (const auto& [key, lease] : leases_) {
    const auto& reg = lease->reg;
    if (reg.ToolName == d.tool_name &&
        (reg.ApplicationID == d.application_code || reg.ApplicationID == d.app_code ||
         reg.ApplicationID == d.source_app)) {
      return refuse(conflict ? kErrIdentityInvalid : kErrPolicyRequired);
    }
  }
  return std::nullopt;
}

ApplicationAdapterHost::Invocation ApplicationAdapterHost::invokeLocalApplicationAdapter(
    const base::Context& ctx, const capabilityrouter::ExecutionPlan& plan, const tool::ToolDispatch& d) {
  const json::Value* ref_value = plan.provider.config.Find("local_application_adapter_ref");
  if (!ref_value) return {tool::ToolResult{}, false, base::Ok()};
  const std::string* ref = ref_value->IfString();
  if (!ref || ref->empty()) return Refuse(kErrPolicyInvalid);
  const std::string key = adapterLeaseKey(plan.application_id, *ref, d.tool_name);
  std::shared_ptr<Lease> lease = findLease(key);
  if (!lease || isGoneManagedLease(*lease)) {
    if (auto st = ensureManagedApplicationAdapter(ctx, plan, d); !st) return Refuse(st.error());
    lease = findLease(key);
    if (!lease) return Refuse(kErrNotReady);
  }
  if (d.executor_type != "local_skill" && d.executor_type != "local_desktop")
    return Refuse(kErrLocalRouteRequired);
  const LocalApplicationAdapterRegistration& reg = lease->reg;
  for (const std::string* v : {&d.application_code, &d.app_code, &d.source_app})
    if (!v->empty() && *v != reg.ApplicationID) return Refuse(kErrIdentityInvalid);
  if (!lease->live()) {
    return Refuse(lease->ctx.Done() ? managedEndOutcome(reg, kErrAuthorizationExpired)
                                    : kErrAuthorizationExpired);
  }
  if (plan.application_id != reg.ApplicationID || plan.provider.provider_id != reg.ProviderID ||
      plan.capability_code != reg.CapabilityCode || skillCodeFromAdapter(plan.adapter_ref) != reg.ToolName ||
      reg.ToolName != d.tool_name) {
    return Refuse(kErrPolicyMismatch);
  }
  const std::string& kind = plan.execution_target.kind;
  if (kind != "local" && kind != "desktop" && kind != "desktop_local") return Refuse(kErrPolicyMismatch);
  if (d.enterprise_code != reg.EnterpriseCode || d.user_id != reg.UserID ||
      d.instance_code != reg.InstanceCode ||
      (!d.session_generation.empty() && d.session_generation != reg.SessionGeneration) ||
      (!d.authorization_epoch.empty() && d.authorization_epoch != reg.AuthorizationEpoch)) {
    return Refuse(kErrIdentityInvalid);
  }
  if (auto st = tool::Validate(d); !st) return Refuse(st.error());
  if (d.idempotency_key.empty()) return Refuse(kErrInvocationRequired);

  const base::Timestamp now = wallNow();
  const base::Timestamp by_duration = now.Add(reg.MaxDuration);
  const base::Timestamp deadline = reg.ExpiresAt.Before(by_duration) ? reg.ExpiresAt : by_duration;
  const base::Context inv = base::Context::WithDeadline(ctx, steadyAt(deadline));
  OnExit release_inv{[&inv] { inv.Cancel(); }};
  auto tie = lease->ctx.OnDone([inv] { inv.Cancel(); });
  // The lease can end (its process exiting) between the check above and any step below:
  // an invocation that ends with it answers as the lease's end, as the call's own failure
  // does, never as whichever wait saw it first.
  auto refuse_ended = [&](base::Error err) {
    if (lease->ctx.Done() || revokedNow()) return Refuse(managedEndOutcome(reg, kErrAuthorizationExpired));
    return Refuse(std::move(err));
  };
  if (auto st = inv.Err(); !st) return refuse_ended(st.error());

  tool::ToolDispatch out = d;
  out.application_code = reg.ApplicationID;
  out.session_generation = reg.SessionGeneration;
  out.authorization_epoch = reg.AuthorizationEpoch;
  out.executor_ref = std::string(kAdapterRefPrefix) + reg.AdapterID;
  out.result_callback = tool::ResultCallbackRef{};
  auto effective = inv.Deadline();
  std::string deadline_text = wallAt(*effective).UTC().FormatRFC3339Nano().value_or("");
  out.invocation_policy =
      json::Object{{"capability_ref", reg.CapabilityCode}, {"deadline_at", deadline_text}};

  applicationruntime::ReleaseFn release = [] {};
  if (apps_) {
    auto bound = apps_->bindApplicationNativeRun(inv, out, reg.ApplicationID, reg.AdapterID, reg.ToolName);
    if (!bound) return inv.Done() ? refuse_ended(bound.error()) : Refuse(bound.error());
    if (*bound) release = std::move(*bound);
  }
  OnExit run_release{[&release] { release(); }};

  auto body = json::Encode(out);
  if (!body) return Refuse(body.error());
  base::http::ClientRequest rq{.method = "POST", .url = reg.Endpoint};
  rq.headers.Add("Content-Type", "application/json");
  rq.headers.Add("Authorization", "Bearer " + reg.Token);
  rq.body = std::move(*body);
  auto rs = callLocalPeer(inv, std::move(rq), kMaxAdapterResult);
  // The lease's end ends the invocation too, so the invocation is looked at before the
  // lease: an invocation ended by the lease then always finds the lease ended.
  bool inv_ended = inv.Done();
  if (!rs) {
    // A managed process that went away answers as such, whichever end was seen first; one
    // ended by a revocation ends the lease, even when the lease is not ended yet (another
    // lease of the process was ended first, which ends the process).
    if (lease->ctx.Done() || revokedNow()) return Refuse(managedEndOutcome(reg, kErrAuthorizationExpired));
    if (inv_ended) return Refuse(inv.Err().error());
    if (rs.error().text().starts_with(base::http::kErrTooLarge)) return Refuse(kErrResultInvalid);
    return Refuse(managedEndOutcome(reg, kErrUnavailable));
  }
  if (rs->status != 200) return Refuse(kErrBadStatus);
  auto result = json::Decode<tool::ToolResult>(rs->body);
  if (!result || result->protocol_version != tool::kResultProtocol || result->task_id != out.task_id ||
      result->task_code != out.task_code || result->domain_code != out.domain_code ||
      result->tool_name != out.tool_name || result->dispatch_id != out.idempotency_key ||
      result->enterprise_code != out.enterprise_code || result->user_id != out.user_id ||
      result->instance_code != out.instance_code || result->application_code != out.application_code ||
      (result->status != "success" && result->status != "failed" && result->status != "cancelled")) {
    return Refuse(kErrResultIdentity);
  }
  // The lease's end also ends the invocation context: report it as the lease's.
  inv_ended = inv.Done();
  if (lease->ctx.Done()) return Refuse(managedEndOutcome(reg, kErrAuthorizationExpired));
  if (inv_ended) return Refuse(inv.Err().error());
  return {std::move(*result), true, base::Ok()};
}

}  // namespace veskcore::adapter
