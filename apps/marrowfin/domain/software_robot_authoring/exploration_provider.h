// Where the authoring services get a model session for exploration and orchestration
// decisions. The service asks its provider for its id and readiness; sessions are
// started through the provider as well.
//   if (auto st = provider->Readiness(); !st) reasons.push_back(...);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace apps::marrowfin::domain::software_robot_authoring {

// The two provider ids that run on a Codex app-server (locally or through the cloud).
inline constexpr std::string_view kLocalCodexProviderID = "local_codex_software_robot_system_explore";
inline constexpr std::string_view kCloudCodexProviderID = "cloud_codex_software_robot_system_explore";

class ExplorationReasoningProvider {
 public:
  virtual ~ExplorationReasoningProvider() = default;
  virtual std::string ID() const = 0;
  // No error when the provider can start a session now.
  [[nodiscard]] virtual base::Status Readiness() const = 0;
};

}  // namespace apps::marrowfin::domain::software_robot_authoring
