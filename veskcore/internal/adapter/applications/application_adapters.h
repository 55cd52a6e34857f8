// Application adapter programs: local processes that execute the tools of one
// application for the adapter over loopback HTTP. The host keeps a lease per adapter and
// tool, routes dispatches to them, starts managed adapters from installed assets, and
// lets them drive one native window through the native core under a delegation.
//   auto host = std::make_shared<ApplicationAdapterHost>(server, skills, apps);
//   server.services().application_adapters = host;   // sees every valid dispatch first
//   host->RegisterLocalApplicationAdapter(reg);        // the managed start's own call
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::skillruntime {
class Runtime;
}

namespace veskcore::adapter {

class Server;
class HostedApplications;

inline constexpr std::string_view kAdapterRefPrefix = "application-adapter:";
inline constexpr std::string_view kAdapterInvokePath = "/orvanta/v1/skills/invoke";

struct LocalApplicationAdapterRegistration {
  std::string AdapterID;
  std::string ApplicationID;
  std::string ProviderID;
  std::string CapabilityCode;
  std::string ToolName;
  std::string EnterpriseCode;
  std::string UserID;
  std::string InstanceCode;
  std::string SessionGeneration;
  std::string AuthorizationEpoch;
  std::string Endpoint;
  std::string Token;
  base::Timestamp ExpiresAt;
  std::chrono::nanoseconds MaxDuration{0};
};

// --- native resource delegation records ---

struct NativeResourceScope {
  uint64_t native_window = 0;
  uint32_t expected_process_id = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceScope;
    return j::Fields(j::Field("native_window", &R::native_window),
                     j::Field("expected_process_id", &R::expected_process_id));
  }
  bool operator==(const NativeResourceScope&) const = default;
};
BASE_JSON_RECORD_CODEC(NativeResourceScope);

struct NativeResourceLocator {
  std::string automation_id;
  std::string name;
  int64_t control_type = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceLocator;
    return j::Fields(j::Field("automation_id", &R::automation_id, j::kOmitEmpty),
                     j::Field("name", &R::name, j::kOmitEmpty),
                     j::Field("control_type", &R::control_type, j::kOmitEmpty));
  }
  bool empty() const { return automation_id.empty() && name.empty() && control_type == 0; }
  bool operator==(const NativeResourceLocator&) const = default;
};
BASE_JSON_RECORD_CODEC(NativeResourceLocator);

struct NativeResourceElement {
  std::string element_id;
  std::vector<NativeResourceLocator> locators;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceElement;
    return j::Fields(j::Field("element_id", &R::element_id), j::Field("locators", &R::locators));
  }
  bool operator==(const NativeResourceElement&) const = default;
};
BASE_JSON_RECORD_CODEC(NativeResourceElement);

// Passed to registration; no JSON form.
struct NativeResourceDelegation {
  std::string ApplicationID, AdapterID, ToolName;
  std::string RunID;
  std::string GrantRef;
  std::string AuthorizationReceipt;
  NativeResourceScope Scope;
  std::vector<std::string> Operations;
  std::vector<NativeResourceLocator> Locators;
  std::optional<std::map<std::string, std::vector<NativeResourceLocator>>> OperationLocators;
  base::Timestamp ExpiresAt;
};

inline constexpr std::string_view kNativeResourceRequestSchema = "veskcore.native_resource_request.v1";
inline constexpr std::string_view kNativeResourceResultSchema = "veskcore.native_resource_result.v1";

struct NativeResourceRequest {
  std::string schema;
  std::string delegation_ref;
  std::string run_id;
  std::string request_id;
  std::string operation;
  NativeResourceScope scope;
  std::optional<NativeResourceLocator> locator;
  std::optional<std::vector<NativeResourceElement>> elements;
  std::optional<base::Timestamp> deadline_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceRequest;
    return j::Fields(j::Field("schema", &R::schema), j::Field("delegation_ref", &R::delegation_ref),
                     j::Field("run_id", &R::run_id), j::Field("request_id", &R::request_id),
                     j::Field("operation", &R::operation), j::Field("scope", &R::scope),
                     j::Field("locator", &R::locator, j::kOmitEmpty),
                     j::Field("elements", &R::elements, j::kOmitEmpty),
                     j::Field("deadline_at", &R::deadline_at, j::kOmitEmpty));
  }
  bool operator==(const NativeResourceRequest&) const = default;
};
BASE_JSON_RECORD_CODEC(NativeResourceRequest);

struct NativeResourceResult {
  std::string schema{kNativeResourceResultSchema};
  std::string request_id;
  std::string status;
  base::json::RawJson output;
  std::string error_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceResult;
    return j::Fields(j::Field("schema", &R::schema), j::Field("request_id", &R::request_id),
                     j::Field("status", &R::status), j::Field("output", &R::output, j::kOmitEmpty),
                     j::Field("error_code", &R::error_code, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(NativeResourceResult);

// Timings a test may shorten; the defaults are the production values.
struct ApplicationAdapterTimings {
  std::chrono::nanoseconds startup_window = std::chrono::seconds(10);
  std::chrono::nanoseconds managed_lease = std::chrono::minutes(15);
  std::chrono::nanoseconds managed_max_duration = std::chrono::minutes(5);
};

class ApplicationAdapterHost final : public ApplicationAdapters {
 public:
  // skills may be null (managed starts then fail with "application_adapter_runtime_required");
  // apps may be null (no native-run binding).
  ApplicationAdapterHost(Server& s, std::shared_ptr<skillruntime::Runtime> skills,
                         std::shared_ptr<HostedApplications> apps, ApplicationAdapterTimings timings = {});
  ~ApplicationAdapterHost() override;

  // executeSelectedApplicationAdapter: nullopt when the dispatch is not handled here.
  std::optional<DispatchOutcome> Offer(const base::Context& ctx, const tool::ToolDispatch& d) override;

  [[nodiscard]] base::Status RegisterLocalApplicationAdapter(const LocalApplicationAdapterRegistration& reg);

  struct Invocation {
    tool::ToolResult result;
    bool handled = false;
    base::Status status;
  };
  Invocation invokeLocalApplicationAdapter(const base::Context& ctx,
                                           const capabilityrouter::ExecutionPlan& plan,
                                           const tool::ToolDispatch& d);
  // Revokes every lease and managed process for the rest of the server's life.
  void invalidateLocalApplicationAdapters();

  [[nodiscard]] base::Result<std::string> RegisterNativeResourceDelegation(
      const NativeResourceDelegation& grant);
  void RevokeNativeResourceDelegation(const std::string& ref);
  void ServeNativeInvoke(base::http::Request& rq, base::http::Response& rs);
  void ServeNativeReadiness(base::http::Request& rq, base::http::Response& rs);
  // The base URL of the native resource routes handed to managed adapters.
  [[nodiscard]] base::Result<std::string> managedNativeResourceEndpoint() const;

  [[nodiscard]] base::Status ensureManagedApplicationAdapter(const base::Context& waiter,
                                                             const capabilityrouter::ExecutionPlan& plan,
                                                             const tool::ToolDispatch& d);

  // Registered and ended native delegations held (tests look at the bound).
  std::size_t nativeDelegationCount() const;

  struct Lease;
  struct ManagedProcess;
  struct StartAttempt;
  struct NativeLease;

 private:
  [[nodiscard]] base::Status registerLease(const LocalApplicationAdapterRegistration& reg,
                                           const std::string& replace_token);
  std::shared_ptr<Lease> findLease(const std::string& key) const;
  std::shared_ptr<Lease> findPending(const std::string& key) const;
  bool isGoneManagedLease(const Lease& lease) const;
  // Whether registrations are revoked; waits for an invalidation in progress to finish.
  bool revokedNow();
  // "application_adapter_process_exited" when the managed process behind reg exited by
  // itself (waiting a bounded time for it to be reaped), else otherwise.
  std::string_view managedEndOutcome(const LocalApplicationAdapterRegistration& reg,
                                     std::string_view otherwise) const;
  [[nodiscard]] base::Result<capabilityrouter::ExecutionPlan> resolvePlan(
      const std::string& application_id, const std::string& capability) const;

  [[nodiscard]] base::Status startManagedLocalApplicationAdapter(const base::Context& session,
                                                                 const std::string& application_id,
                                                                 const std::string& capability,
                                                                 tool::ToolDispatch d,
                                                                 const std::string& replace_token);
  [[nodiscard]] base::Status startManagedApplicationAdapter(const base::Context& parent,
                                                            const std::string& path,
                                                            const std::string& version,
                                                            const std::string& asset_code,
                                                            LocalApplicationAdapterRegistration reg,
                                                            const std::string& replace_token);
  [[nodiscard]] base::Status registerManagedApplicationAdapterTool(
      const capabilityrouter::ExecutionPlan& plan, const tool::ToolDispatch& d);
  [[nodiscard]] base::Result<std::string> managedApplicationAdapterStateDirectory(
      const LocalApplicationAdapterRegistration& reg) const;

  NativeResourceResult executeNativeResource(const base::Context& ctx, NativeLease& lease,
                                             const NativeResourceRequest& rq);
  void retireNativeDelegations();

  Server& s_;
  std::shared_ptr<skillruntime::Runtime> skills_;
  std::shared_ptr<HostedApplications> apps_;
  ApplicationAdapterTimings timings_;

  std::mutex mu_;  // localApplicationAdapterMu: registration, invalidation, revocation checks
  bool revoked_ = false;
  std::optional<base::Context> managed_session_;  // under mu_

  mutable std::shared_mutex maps_mu_;  // the maps below (readers in parallel)
  std::map<std::string, std::shared_ptr<Lease>> leases_;
  std::map<std::string, std::shared_ptr<Lease>> pending_;
  std::map<std::string, std::shared_ptr<StartAttempt>> starts_;
  std::map<std::string, std::shared_ptr<ManagedProcess>> processes_;

  // Resolved plans by application and capability, each with the stamp of the deployment
  // file it came from; a replaced, rewritten or removed file misses.
  struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct CachedPlan {
    FileStamp stamp;
    capabilityrouter::ExecutionPlan plan;
  };
  mutable std::mutex plans_mu_;
  mutable std::map<std::string, CachedPlan> plans_;

  mutable std::mutex native_mu_;  // the delegation table
  std::map<std::string, std::shared_ptr<NativeLease>> delegations_;
  std::deque<std::string> tombstones_;  // ended references, oldest first
};

std::shared_ptr<NativeResources> NewNativeResources(std::shared_ptr<ApplicationAdapterHost> host);

// Lease key: application id, NUL, adapter id, NUL, tool name.
std::string adapterLeaseKey(std::string_view application_id, std::string_view adapter_id,
                            std::string_view tool_name);

}  // namespace veskcore::adapter
