// Where the authoring services get a model session for exploration and orchestration
// decisions. A session is one Codex thread; each decision is one structured turn on it.
// The provider hides where Codex runs: a local app-server (child or WebSocket endpoint,
// usually through the host's opener) or the cloud Codex bridge.
//   codexExplorationProvider provider(cfg, codex_resources);
//   auto session = provider.Start(ctx, {.WorkingDirectory = dir, .Instructions = text});
//   ... (*session)->DecideWithImages(ctx, prompt, {shot}, schema, turn) ...
//   (void)(*session)->Close();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "base/context.h"
#include "base/error.h"

namespace veskcore::codexappserver {
class Client;
}

namespace apps::marrowfin::domain::software_robot_authoring {

// The two provider ids that run on a Codex app-server (locally or through the cloud).
inline constexpr std::string_view kLocalCodexProviderID = "local_codex_software_robot_system_explore";
inline constexpr std::string_view kCloudCodexProviderID = "cloud_codex_software_robot_system_explore";
inline constexpr std::string_view kLocalProviderType = "local_process";
inline constexpr std::string_view kCloudProviderType = "cloud_codex";
inline constexpr std::string_view kLocalAdapterRef = "desktop.local/software_robot_codex_explore_system";
inline constexpr std::string_view kCloudAdapterRef = "cloud.veskcloud/software_robot_codex_explore_system";
inline constexpr std::string_view kExplorationServiceName = "lunari_software_robot_system_exploration";
inline constexpr std::string_view kProviderRequestInvalid =
    "software_robot_exploration_provider_request_invalid";

struct ExplorationReasoningSessionRequest {
  // Blank: the provider's own ID / ProviderType. "cloud_codex" asks for the cloud first.
  std::string ProviderID;
  std::string ProviderType;
  // Blank leaves the choice to the app-server.
  std::string Model;
  std::string WorkingDirectory;
  std::string Instructions;
  // What bounds the connection itself (a child app-server is killed when it ends); none:
  // the ctx given to Start. Initialisation is bounded by that ctx either way.
  std::optional<base::Context> Lifetime;
};

class ExplorationReasoningProvider {
 public:
  virtual ~ExplorationReasoningProvider() = default;
  virtual std::string AdapterRef() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string ProviderType() const = 0;
  // No error when the provider can start a session now.
  [[nodiscard]] virtual base::Status Readiness() const = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<ExplorationReasoningSession>> Start(
      const base::Context& ctx, const ExplorationReasoningSessionRequest& request) const = 0;
};

// Local Codex is configured: a host endpoint with an opener (or, without host functions,
// a configured endpoint), or an absolute CodexExecutable naming a non-directory.
bool hasLocalCodexConfigured(const CodexResources* codex, const Config& config);

// The provider of the application: stateless, over the service's Config and the same
// CodexResources. Cloud mode when the host has a cloud POST and no endpoint configured.
class codexExplorationProvider final : public ExplorationReasoningProvider {
 public:
  codexExplorationProvider(Config config, std::shared_ptr<const CodexResources> codex);

  std::string AdapterRef() const override;
  std::string ID() const override;
  std::string ProviderType() const override;
  base::Status Readiness() const override;
  // Cloud first in cloud mode or when the request asks for "cloud_codex" and the host
  // has a cloud POST; local first otherwise; at most one fallback, whose error wins.
  base::Result<std::unique_ptr<ExplorationReasoningSession>> Start(
      const base::Context& ctx, const ExplorationReasoningSessionRequest& request) const override;

  bool usesCloudBridge() const;

 private:
  base::Result<std::shared_ptr<veskcore::codexappserver::Client>> openLocalClient(
      const base::Context& ctx, const std::string& working_dir) const;
  base::Result<std::unique_ptr<ExplorationReasoningSession>> setUp(
      const base::Context& ctx, base::Result<std::shared_ptr<veskcore::codexappserver::Client>> client,
      const ExplorationReasoningSessionRequest& request) const;

  Config config_;
  std::shared_ptr<const CodexResources> codex_;
};

// One Codex thread; owns its client. Turns run one at a time.
class codexExplorationSession final : public MultimodalExplorationReasoningSession {
 public:
  codexExplorationSession(std::shared_ptr<veskcore::codexappserver::Client> client,
                          ExplorationReasoningSessionInfo info);
  ~codexExplorationSession() override;

  base::Status Close() override;
  base::Status Decide(const base::Context& ctx, std::string_view prompt,
                      const base::json::Object& output_schema, ExplorationReasoningTurn& turn) override;
  base::Status DecideWithImages(const base::Context& ctx, std::string_view prompt,
                                const std::vector<std::string>& images,
                                const base::json::Object& output_schema,
                                ExplorationReasoningTurn& turn) override;
  ExplorationReasoningSessionInfo Info() const override { return info_; }

 private:
  std::shared_ptr<veskcore::codexappserver::Client> client_;
  ExplorationReasoningSessionInfo info_;
};

}  // namespace apps::marrowfin::domain::software_robot_authoring
