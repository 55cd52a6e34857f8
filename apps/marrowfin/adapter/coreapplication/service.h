// The software-robot application hosted in the adapter: one object, built once at
// start-up, that owns the definition and recording stores, the robot runtime and the
// in-memory grant maps, and answers the host through the registry's runtime interfaces
// (tools, HTTP routes, native-run binding, workflow preparation, catalogue sync).
//   auto svc = coreapplication::New(cfg, host);
//   auto [result, handled] = svc->Execute(ctx, dispatch);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "veskcore/applicationruntime/registry.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"

namespace apps::marrowfin::domain::softwarerobotstore {
class Store;
}
namespace apps::marrowfin::domain::localcapability {
class SoftwareRobotAuthoringAdapter;
}
namespace apps::marrowfin::domain::webautomation {
class Session;
}
namespace veskcore::codexappserver {
class Client;
}

namespace apps::marrowfin::adapter::coreapplication {

inline constexpr std::string_view kApplicationID = "lunari_software_robot";

inline constexpr std::string_view kErrRunGrantInvalid = "software_robot_run_grant_invalid";
inline constexpr std::string_view kErrRunParametersRequired = "software_robot_run_parameters_required";
inline constexpr std::string_view kErrOperationIDRequired = "software_robot_operation_id_required";
inline constexpr std::string_view kErrOperationIDInvalid = "software_robot_operation_id_invalid";
inline constexpr std::string_view kErrDefinitionNotReady = "software_robot_definition_not_ready";
inline constexpr std::string_view kErrDefinitionRefInvalid = "software_robot_definition_ref_invalid";
inline constexpr std::string_view kErrWebGrantInvalid = "software_robot_web_grant_invalid";
inline constexpr std::string_view kErrWebSideEffectGrantInvalid =
    "software_robot_web_side_effect_grant_invalid";
inline constexpr std::string_view kErrWebExplorationGrantInvalid =
    "software_robot_web_exploration_grant_invalid";
inline constexpr std::string_view kErrWebAuthoringGrantAlreadyBound =
    "software_robot_web_authoring_grant_already_bound";
inline constexpr std::string_view kErrWebReplayGrantInvalid = "software_robot_web_replay_grant_invalid";
inline constexpr std::string_view kErrReplayGrantInvalid = "software_robot_replay_grant_invalid";
inline constexpr std::string_view kErrReplayGrantAlreadyBound = "software_robot_replay_grant_already_bound";
inline constexpr std::string_view kErrWebOriginInvalid = "software_robot_web_origin_invalid";
inline constexpr std::string_view kErrWebStartURLOutOfScope = "software_robot_web_start_url_out_of_scope";
inline constexpr std::string_view kErrNativeApplicationMismatch = "native_resource_application_mismatch";
inline constexpr std::string_view kErrWebRunGrantNotConnected =
    "application_adapter_web_run_grant_not_connected";
inline constexpr std::string_view kErrNativeLocatorInvalid = "native_resource_locator_invalid";
inline constexpr std::string_view kErrStoreUnavailable = "software_robot_store_unavailable";
inline constexpr std::string_view kErrSyncIdentityRequired = "software_robot_sync_identity_required";
inline constexpr std::string_view kErrCatalogIdentityMismatch = "software_robot_catalog_identity_mismatch";
inline constexpr std::string_view kErrSyncEnvelopeMismatch = "software_robot_sync_envelope_mismatch";
inline constexpr std::string_view kErrCatalogSyncIncomplete = "software_robot_catalog_sync_incomplete";
inline constexpr std::string_view kErrCodexClientUnavailable = "software_robot_codex_client_unavailable";

inline constexpr std::string_view kPolicyStopBeforeCommit = "stop_before_commit";
inline constexpr std::string_view kPolicyAllowScopedCommit = "allow_scoped_commit";
inline constexpr std::string_view kCatalogSyncSchema = "veskcore.software_robot_catalog_sync.v1";
inline constexpr std::string_view kDelegationViewSchema = "veskcore.native_resource_delegation.v1";

// Grants lapse this long after issue.
inline constexpr std::chrono::minutes kGrantLifetime{30};
// At most this many grants of one map are kept; the oldest expiring go first.
inline constexpr size_t kMaxGrantsPerMap = 4096;

struct Config {
  std::string EnterpriseCode, UserID, InstanceCode, RuntimeDir, SoftwareRobotBrowser, CodexExecutable;
};

using CloudPostFn =
    std::function<base::Status(const base::Context& ctx, const std::string& path,
                               const base::json::Value& request, base::json::Value* response)>;

struct CodexResources {
  bool EndpointConfigured = false;
  std::function<base::Result<std::shared_ptr<veskcore::codexappserver::Client>>(
      const base::Context& ctx, const std::string& working_dir, bool connect_only)>
      Open;
  CloudPostFn CloudPost;  // may be absent
};

struct HostResources {
  std::function<Config()> CurrentConfig;
  std::function<base::Result<std::string>(const veskcore::adapter::NativeResourceDelegation&)>
      RegisterNativeResourceDelegation;
  std::function<void(const std::string&)> RevokeNativeResourceDelegation;
  std::function<bool(const base::http::Request&)> Authorized;
  CloudPostFn CloudPost;
  std::function<base::Status(const std::string& application_id, const std::string& capability_code,
                             const std::string& operation)>
      ResolveCapability;
  std::shared_ptr<apps::marrowfin::domain::localcapability::NativeBridgeTransport> Native;
  CodexResources Codex;
  // Tests drive grant expiry with a fake clock; null is the real clock.
  const base::Clock* clock = nullptr;
};

// {native window, expected process id, authorization receipt} of a recorded window.
using RecordingTarget = apps::marrowfin::domain::localcapability::SoftwareRobotRecordingTarget;

struct softwareRobotInteractiveRecording {
  std::string SessionID, ManagedAppRef, WindowTitle;
  RecordingTarget Target;
  int64_t EventCount = 0;
  base::Timestamp StartedAt;
  // Actions the native core handed over that the store has not taken yet; they go first
  // on the next poll or stop, so a refused write loses none.
  std::vector<apps::marrowfin::domain::localcapability::SoftwareRobotRecordedAction> Pending;
  // The native capture has ended (a stop whose appends failed): a later stop only appends.
  bool NativeStopped = false;
};

struct softwareRobotWebRecording {
  std::string SessionID, ManagedAppRef;
  apps::marrowfin::domain::softwarerobotrecording::TargetScope Scope;
  std::shared_ptr<apps::marrowfin::domain::webautomation::Session> Browser;
  std::function<void()> Cancel;
  int64_t EventCount = 0;
  base::Timestamp StartedAt;
  std::string ReplayGrantID;
};

struct softwareRobotReplayGrant {
  std::string RecordingID, EnterpriseCode, UserID;
  RecordingTarget Target;
  base::Timestamp ExpiresAt;
  std::string InstanceID;
};

struct softwareRobotWebGrant {
  std::string TargetGrantID, ReplayGrantID, SideEffectGrantID;
  std::string EnterpriseCode, UserID, Origin, StartURL, SideEffectPolicy;
  base::Timestamp ExpiresAt;
  std::string WorkflowInstance;
  bool AuthorBound = false;
  int ReplayCount = 0;
};

struct softwareRobotRunGrant {
  std::string GrantID, EnterpriseCode, UserID, RobotID;
  int64_t Version = 0;
  std::string Platform;
  uint64_t NativeWindow = 0;
  uint32_t ExpectedProcessID = 0;
  std::string AuthorizationReceipt, Origin, StartURL, SideEffectPolicy, SideEffectGrantID;
  bool AllowScopedCommit = false;
  base::Timestamp ExpiresAt;
  std::string WorkflowInstanceID;
};

struct WebScope {
  std::string origin, start_url;
};

// Canonical origin (scheme "://" host) and start URL inside it; errors are the codes.
[[nodiscard]] base::Result<WebScope> canonicalWebScope(std::string_view origin, std::string_view start);
// "lunari-web-" + kind + "-" + 48 hex digits of random bytes; empty when randomness fails.
std::string newWebGrantID(std::string_view kind);
// The prefix "software-robot://" is optional; the version follows the last "@".
struct SoftwareRobotDefinitionRef {
  std::string robot_id;
  int64_t version = 0;
};
[[nodiscard]] base::Result<SoftwareRobotDefinitionRef> parseSoftwareRobotDefinitionRef(std::string_view text);
// "candidate_definition" → "application_binding" → "platform", trimmed.
std::string candidatePlatform(const base::json::Object& arguments);
// <runtime>/data/software_robot_definitions/<enterprise>/<user>.json.
std::string softwareRobotDefinitionStatePath(const Config& cfg);
// The envelope writer: JSON with the HTML escapes and a line feed.
void writeJSON(base::http::Response& rs, int status, const base::json::Value& payload);

class Service;
class capabilityOrchestrationDecider;
// Never fails: store errors are kept in the service.
std::shared_ptr<Service> New(Config cfg, HostResources host);

class Service final : public veskcore::applicationruntime::Runtime,
                      public veskcore::applicationruntime::ToolRuntime,
                      public veskcore::applicationruntime::HTTPRuntime,
                      public veskcore::applicationruntime::NativeGrantRuntime,
                      public veskcore::applicationruntime::WorkflowRuntime,
                      public veskcore::applicationruntime::SyncRuntime {
 public:
  Service(Config cfg, HostResources host);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::pair<veskcore::skill::Result, bool> Execute(const base::Context& ctx,
                                                   const veskcore::skill::Dispatch& d) override;
  void InvalidateAuthorization(const base::Context& ctx) override;
  std::vector<std::string> Tools() const override;
  std::vector<std::string> HTTPRoutes() const override;
  void ServeHTTP(base::http::Response& rs, base::http::Request& rq) override;
  [[nodiscard]] base::Result<veskcore::applicationruntime::ReleaseFn> BindNativeRun(
      const base::Context& ctx, const std::string& application_id, const std::string& adapter_id,
      const std::string& tool_name, veskcore::tool::ToolDispatch& d) override;
  [[nodiscard]] base::Status PrepareWorkflowArguments(const std::string& tool_name,
                                                      base::json::Object& arguments,
                                                      const std::string& enterprise_code,
                                                      const std::string& user_id,
                                                      const std::string& workflow_instance_id,
                                                      const application::Provider& provider) override;
  base::json::Value EmptyCatalogSync(const std::string& enterprise_code, const std::string& user_id,
                                     const std::string& instance_code) override;
  [[nodiscard]] base::Result<base::json::Value> SyncCatalog(const base::Context& ctx) override;
  std::pair<base::json::Value, base::Status> SyncCatalogReport(const base::Context& ctx) override;

  // The sync result as a JSON object, also beside an error.
  std::pair<base::json::Object, base::Status> SyncSoftwareRobotCatalog(const base::Context& ctx);

  [[nodiscard]] base::Status bindSoftwareRobotRunGrant(base::json::Object& arguments,
                                                       const std::string& enterprise_code,
                                                       const std::string& user_id,
                                                       const std::string& workflow_instance_id);
  [[nodiscard]] base::Status bindSoftwareRobotWebGrant(const std::string& skill_code,
                                                       base::json::Object& arguments,
                                                       const std::string& enterprise_code,
                                                       const std::string& user_id,
                                                       const std::string& workflow_instance_id);
  [[nodiscard]] base::Result<RecordingTarget> bindSoftwareRobotReplayGrant(
      const std::string& grant_id, const std::string& recording_id, const std::string& enterprise_code,
      const std::string& user_id, const std::string& workflow_instance_id);

  // Files a run grant (the run grant route and single web runs issue them).
  void fileRunGrant(softwareRobotRunGrant grant);
  // Files a web grant under its target and replay ids (the recorder: replay id only).
  void fileWebGrant(const softwareRobotWebGrant& grant, bool replay_only = false);
  // Files a replay grant (the native recorder issues them).
  void fileReplayGrant(const std::string& grant_id, softwareRobotReplayGrant grant);

  // Counts of the three maps, for tests of invalidation and bounds.
  struct GrantCounts {
    size_t replay = 0, web = 0, run = 0;
  };
  GrantCounts grantCounts() const;
  bool hasActiveRecording() const;
  void setActiveRecording(std::optional<softwareRobotInteractiveRecording> native,
                          std::optional<softwareRobotWebRecording> web);

  Config currentConfig() const;
  // What the host lent at construction (tests check the composition's wiring).
  const HostResources& hostResources() const { return host; }
  base::Timestamp now() const;
  apps::marrowfin::domain::softwarerobotstore::Store* definitions() const {
    return softwareRobotDefinitions.get();
  }
  apps::marrowfin::domain::softwarerobotrecording::Store* recordings() const {
    return softwareRobotRecordings.get();
  }
  const std::optional<base::Error>& storeInitError() const { return softwareRobotStoreInitErr; }
  // The robot runtime (always built by New; null only in a service built without it).
  apps::marrowfin::domain::localcapability::NativeSoftwareRobotRuntime* runtime() const {
    return softwareRobotRuntime.get();
  }
  bool recordingStoreReady() const { return softwareRobotRecordings && !softwareRobotRecordingInitErr; }
  // Removes one run grant (a single run drops its own once the run has returned).
  void dropRunGrant(const std::string& grant_id);
  // The authoring service, when one is hosted; its live explorer and readiness report are
  // reached through it. Set once at start-up, before requests are served.
  apps::marrowfin::domain::localcapability::SoftwareRobotAuthoringAdapter* authoring() const {
    return softwareRobotAuthoring.get();
  }
  void setAuthoringService(
      std::shared_ptr<apps::marrowfin::domain::localcapability::SoftwareRobotAuthoringAdapter> authoring) {
    softwareRobotAuthoring = std::move(authoring);
  }
  // The orchestration decider, when one is hosted; without it "orchestrate" answers
  // "software_robot_orchestrator_not_configured". Set once at start-up.
  capabilityOrchestrationDecider* orchestrationDecider() const {
    return softwareRobotOrchestrationDecider.get();
  }
  void setOrchestrationDecider(std::shared_ptr<capabilityOrchestrationDecider> decider) {
    softwareRobotOrchestrationDecider = std::move(decider);
  }
  // A live exploration grant of this caller that the grant binding bound, naming the
  // arguments' "target_grant_id", "target_origin" and "start_url".
  bool explorationGrantBound(const base::json::Object& arguments, const std::string& enterprise_code,
                             const std::string& user_id) const;
  // The same for an authoring run: a live grant of this caller bound for authoring whose
  // origin, side-effect policy and grant, and start URL the arguments name.
  bool authoringGrantBound(const base::json::Object& arguments, const std::string& enterprise_code,
                           const std::string& user_id) const;
  // The host's desktop token check; a host without one refuses.
  bool authorized(const base::http::Request& rq) const { return host.Authorized && host.Authorized(rq); }

  // --- the recorder (native windows and the controlled browser) ---
  void handleSoftwareRobotWindows(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotRecordingStart(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotRecordingEvents(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotRecordingStop(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotRecordingReview(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotWebRecordingStart(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotWebRecordingEvents(base::http::Request& rq, base::http::Response& rs);
  void handleSoftwareRobotWebRecordingStop(base::http::Request& rq, base::http::Response& rs);
  // The runtime with its interactive recording operations, once the store is usable too.
  [[nodiscard]] base::Result<apps::marrowfin::domain::localcapability::NativeSoftwareRobotRuntime*>
  softwareRobotInteractiveRuntime() const;
  // The active recording's id, for tests that drive a recording they did not start.
  std::string activeRecordingID() const;

 private:
  // Caller holds softwareRobotRecorderMu. Appends the recording's pending actions, then
  // these; the ones not appended stay pending beside the error.
  std::pair<base::json::Array, base::Status> appendSoftwareRobotActions(
      const base::Context& ctx,
      const apps::marrowfin::domain::localcapability::NativeSoftwareRobotRuntime& runtime,
      softwareRobotInteractiveRecording& recording,
      std::vector<apps::marrowfin::domain::localcapability::SoftwareRobotRecordedAction> actions);
  // Caller holds softwareRobotRecorderMu.
  std::pair<base::json::Array, base::Status> drainSoftwareRobotWebRecording(
      const base::Context& ctx, softwareRobotWebRecording& recording);
  // Caller holds softwareRobotRecorderMu: closes the browser, aborts the session, drops
  // the web grant and empties the slot.
  void abortSoftwareRobotWebRecording(softwareRobotWebRecording& recording, std::string_view reason);
  void dropWebGrant(const std::string& replay_grant_id);
  // Caller holds softwareRobotRecorderMu.
  void fileReplayGrantLocked(const std::string& grant_id, softwareRobotReplayGrant grant);

 public:
 private:
  friend std::shared_ptr<Service> New(Config cfg, HostResources host);
  void handleSoftwareRobotWebAuthoringGrant(base::http::Request& rq, base::http::Response& rs);
  void handleUnavailableRoute(base::http::Request& rq, base::http::Response& rs);

  Config cfg;
  HostResources host;
  std::unique_ptr<apps::marrowfin::domain::softwarerobotstore::Store> softwareRobotDefinitions;
  std::optional<base::Error> softwareRobotStoreInitErr;
  std::shared_ptr<apps::marrowfin::domain::localcapability::NativeSoftwareRobotRuntime> softwareRobotRuntime;
  std::unique_ptr<apps::marrowfin::domain::softwarerobotrecording::Store> softwareRobotRecordings;
  std::optional<base::Error> softwareRobotRecordingInitErr;
  // The authoring service; none until the model-driven authoring module is hosted here.
  std::shared_ptr<apps::marrowfin::domain::localcapability::SoftwareRobotAuthoringAdapter>
      softwareRobotAuthoring;
  std::shared_ptr<capabilityOrchestrationDecider> softwareRobotOrchestrationDecider;

  mutable std::mutex softwareRobotRecorderMu;  // guards the three recorder fields below
  std::optional<softwareRobotInteractiveRecording> softwareRobotActiveRecording;
  std::optional<softwareRobotWebRecording> softwareRobotActiveWebRecording;
  std::map<std::string, softwareRobotReplayGrant> softwareRobotReplayGrants;

  mutable std::mutex softwareRobotWebGrantMu;
  std::map<std::string, std::shared_ptr<softwareRobotWebGrant>> softwareRobotWebGrants;

  mutable std::mutex softwareRobotRunGrantMu;
  std::map<std::string, softwareRobotRunGrant> softwareRobotRunGrants;
};

}  // namespace apps::marrowfin::adapter::coreapplication
