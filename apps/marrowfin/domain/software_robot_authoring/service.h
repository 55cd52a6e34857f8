// The authoring service: the one object through which the software-robot application
// reaches model-driven work. It holds the authoring configuration, the recording store,
// the exploration provider and the host's Codex functions, reports its readiness and
// opens the Codex client of each run (cloud bridge, host opener, or its own settings).
//   Service authoring(cfg, recordings, provider, codex_resources);
//   Readiness r = authoring.Readiness();                 // r.Ready, r.ReasonCodes
//   auto client = authoring.openCodexClientWithMode(ctx, workdir, /*connect_only=*/false);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_post.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codexappserver {
class Client;
}
namespace apps::marrowfin::domain::softwarerobotrecording {
class Store;
}

namespace apps::marrowfin::domain::software_robot_authoring {

class ExplorationReasoningProvider;
class liveAuthoringRegistry;
struct LiveExplorationStartRequest;
struct LiveExplorationGuideRequest;
struct LiveExplorationTurnOutput;
struct LiveExplorationReportOutput;
struct CapabilityOrchestrationRequest;
struct CapabilityOrchestrationDecision;

inline constexpr std::string_view kRecordingStoreUnavailable = "software_robot_recording_store_unavailable";
inline constexpr std::string_view kBrowserNotConfigured = "software_robot_browser_not_configured";
inline constexpr std::string_view kExplorationProviderNotConfigured =
    "software_robot_exploration_provider_not_configured";
inline constexpr std::string_view kCodexConnectionNotConfigured =
    "software_robot_codex_connection_not_configured";

// A decision turn's limit when the configuration gives none.
inline constexpr std::chrono::seconds kDefaultDecisionTimeout{90};

// The authoring configuration, copied by value into the service and its provider.
struct Config {
  // A Codex app-server endpoint and token, used only when the service has no host
  // Codex functions.
  std::string AppServerEndpoint;
  std::string AppServerToken;
  // The Codex program and home of a locally started app-server.
  std::string CodexExecutable;
  std::string CodexHome;
  // Absolute path of the Chromium-family browser.
  std::string BrowserExecutable;
  // Roots of the runs' browser profiles and of the Codex working directories.
  std::string RuntimeDirectory;
  std::string WorkspaceDirectory;
  // Carried with the configuration; nothing here reads it.
  std::chrono::nanoseconds FirstToolTimeout{0};
  // One structured decision turn; zero or less means kDefaultDecisionTimeout.
  std::chrono::nanoseconds DecisionTimeout{0};
  // Turns tried for one decision; zero or less means 2, more than 3 means 3.
  int DecisionAttempts = 0;
  // Decision steps of one web authoring run; zero or less means 40, more than 100 means 100.
  int MaximumWebSteps = 0;
};

// The host's Codex functions, shared by the service and its exploration provider.
struct CodexResources {
  // The adapter's environment names an app-server endpoint.
  bool EndpointConfigured = false;
  // The host's opener: the configured endpoint when connect_only is set or one is
  // configured, else a local app-server in working_dir. May be empty.
  std::function<base::Result<std::shared_ptr<veskcore::codexappserver::Client>>(
      const base::Context& ctx, const std::string& working_dir, bool connect_only)>
      Open;
  // The host's cloud POST; may be empty.
  CloudPostFunc CloudPost;
};

struct Readiness {
  bool Ready = false;
  bool BrowserReady = false;
  bool ExplorationProviderReady = false;
  std::string ExplorationProviderID;
  bool CodexReady = false;
  std::vector<std::string> ReasonCodes;

  bool operator==(const Readiness&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Readiness;
    return j::Fields(j::Field("ready", &R::Ready), j::Field("browser_ready", &R::BrowserReady),
                     j::Field("exploration_provider_ready", &R::ExplorationProviderReady),
                     j::Field("exploration_provider_id", &R::ExplorationProviderID, j::kOmitEmpty),
                     j::Field("codex_ready", &R::CodexReady),
                     j::Field("reason_codes", &R::ReasonCodes, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Readiness);

class Service {
 public:
  // recordings is not owned (the application keeps it for the process's life); it,
  // provider and codex may each be null.
  Service(Config config, softwarerobotrecording::Store* recordings,
          std::shared_ptr<ExplorationReasoningProvider> provider,
          std::shared_ptr<const CodexResources> codex);

  // Never fails: what is not ready is named in ReasonCodes, in the order found.
  struct Readiness Readiness() const;

  // A Codex client for one run, owned and closed by the caller. With host functions: the
  // cloud bridge when no endpoint is configured and a cloud POST is given, else the
  // host's Open, else kCodexConnectionNotConfigured. Without them: the configured
  // endpoint, else a local app-server in working_dir (connect_only has no effect there).
  [[nodiscard]] base::Result<std::shared_ptr<veskcore::codexappserver::Client>> openCodexClientWithMode(
      const base::Context& ctx, const std::string& working_dir, bool connect_only) const;

  std::chrono::nanoseconds decisionTimeout() const;

  // The tool "software_robot_codex_explore_system": one exploration of an authorised web
  // application, answered "success" with the stored report or "failed" with its code.
  // Trusts "authorization_verified": the host's grant binding must have set it.
  veskcore::skill::Result Explore(const base::Context& ctx, const veskcore::skill::Dispatch& dispatch) const;

  // The tool "software_robot_codex_author": one web authoring run on a capability of a
  // stored exploration report, answered "success" with the authoring result or "failed"
  // with its code. Trusts "authorization_verified" as Explore does.
  veskcore::skill::Result Author(const base::Context& ctx, const veskcore::skill::Dispatch& dispatch) const;
  // The tool "software_robot_codex_repair": one model turn revises a failed candidate,
  // accepted only when valid and citing executed receipts alone.
  veskcore::skill::Result Repair(const base::Context& ctx, const veskcore::skill::Dispatch& dispatch) const;
  // Live exploration (live_session.h): one session per exploration id in this service's
  // registry, at most one model turn per call. Every call but Start and Guide answers
  // "software_robot_live_exploration_not_found" for an id it holds no session under.
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> StartLiveExploration(
      const base::Context& ctx, const LiveExplorationStartRequest& request) const;
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> StepLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) const;
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> ResumeLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) const;
  // Reopens a finished or broken session, or restores an unregistered one from its report.
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> GuideLiveExploration(
      const base::Context& ctx, const LiveExplorationGuideRequest& request) const;
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> RefreshLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) const;
  [[nodiscard]] base::Result<LiveExplorationTurnOutput> SkipLiveExplorationFrontier(
      const base::Context& ctx, const std::string& exploration_id) const;
  [[nodiscard]] base::Result<LiveExplorationReportOutput> FinishLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) const;
  // The live sessions; internally locked, so reachable from a const service.
  liveAuthoringRegistry& liveSessions() const { return *live_; }
  // One governed orchestration decision: one model turn on its own reasoning session
  // (orchestration_decision.h). On any error there is no decision.
  [[nodiscard]] base::Result<CapabilityOrchestrationDecision> DecideCapabilityOrchestration(
      const base::Context& ctx, const CapabilityOrchestrationRequest& request) const;

  const Config& config() const { return config_; }
  softwarerobotrecording::Store* recordings() const { return recordings_; }
  const std::shared_ptr<ExplorationReasoningProvider>& explorationProvider() const { return provider_; }
  const std::shared_ptr<const CodexResources>& codexResources() const { return codex_; }

 private:
  Config config_;
  softwarerobotrecording::Store* recordings_;
  std::shared_ptr<ExplorationReasoningProvider> provider_;
  std::shared_ptr<const CodexResources> codex_;
  std::shared_ptr<liveAuthoringRegistry> live_;
};

// The readiness of a service that may be absent (null): all false, with
// kRecordingStoreUnavailable, when it or its store is missing.
struct Readiness ReadinessOf(const Service* service);

}  // namespace apps::marrowfin::domain::software_robot_authoring
