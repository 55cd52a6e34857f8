// Records of a system exploration shared by its run, its decision turns and its state
// graph: the request, the model's action and capability discoveries, and what a
// reasoning session says about itself.
//   systemExplorationRequest req;
//   if (auto st = transcode(dispatch.arguments, req); !st) ...;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kSystemExplorationRequestSchema =
    "tessiva.software_robot_system_exploration_request.v1";

struct systemExplorationRequest {
  std::string Schema;
  std::string ApplicationID;
  std::string TargetOrigin;
  std::string StartURL;
  std::string TargetGrantID;
  std::optional<base::json::Object> Parameters;
  std::optional<std::vector<webParameterDefinition>> ParameterDefinitions;
  int64_t MaximumSteps = 0;
  int64_t MaximumStates = 0;
  std::string ExplorationScope;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationRequest;
    return j::Fields(j::Field("schema", &R::Schema), j::Field("application_id", &R::ApplicationID),
                     j::Field("target_origin", &R::TargetOrigin), j::Field("start_url", &R::StartURL),
                     j::Field("target_grant_id", &R::TargetGrantID), j::Field("parameters", &R::Parameters),
                     j::Field("parameter_definitions", &R::ParameterDefinitions),
                     j::Field("maximum_steps", &R::MaximumSteps),
                     j::Field("maximum_states", &R::MaximumStates),
                     j::Field("exploration_scope", &R::ExplorationScope));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationRequest);

inline constexpr std::string_view kExplorationRequestInvalid = "software_robot_exploration_request_invalid";
inline constexpr std::string_view kExplorationOriginInvalid = "software_robot_exploration_origin_invalid";
inline constexpr std::string_view kExplorationLimitInvalid = "software_robot_exploration_limit_invalid";
inline constexpr std::string_view kExplorationParameterDefinitionsInvalid =
    "software_robot_exploration_parameter_definitions_invalid";
inline constexpr int64_t kMaxExplorationLimit = 2400;

// The request rules of a system (or live) exploration; the first failure wins.
[[nodiscard]] base::Status validateSystemExplorationRequest(const systemExplorationRequest& request);

// The one browser step a decision asks for.
struct systemExplorationAction {
  std::string Tool;
  std::string Selector;
  std::string ParameterName;
  int64_t TimeoutSeconds = 0;

  bool operator==(const systemExplorationAction&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationAction;
    return j::Fields(j::Field("tool", &R::Tool), j::Field("selector", &R::Selector),
                     j::Field("parameter_name", &R::ParameterName),
                     j::Field("timeout_seconds", &R::TimeoutSeconds));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationAction);

// A business capability the model saw on the current page.
struct systemCapabilityDiscovery {
  std::string CapabilityID;
  std::string Name;
  std::string Category;
  std::string Description;
  std::string TriggerSelector;
  std::string BoundarySelector;
  std::vector<std::string> RequiredParameters;
  std::string Risk;
  std::string Status;

  bool operator==(const systemCapabilityDiscovery&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemCapabilityDiscovery;
    return j::Fields(j::Field("capability_id", &R::CapabilityID), j::Field("name", &R::Name),
                     j::Field("category", &R::Category), j::Field("description", &R::Description),
                     j::Field("trigger_selector", &R::TriggerSelector),
                     j::Field("boundary_selector", &R::BoundarySelector),
                     j::Field("required_parameters", &R::RequiredParameters), j::Field("risk", &R::Risk),
                     j::Field("status", &R::Status));
  }
};
BASE_JSON_RECORD_CODEC(systemCapabilityDiscovery);

// What a reasoning session reports about itself; in process only.
struct ExplorationReasoningSessionInfo {
  std::string SessionID;
  std::string ProviderID;
  std::string ProviderType;
  std::string Implementation;
  std::string ModelProvider;
  std::string Model;
};

inline constexpr std::string_view kCodexAppServerImplementation = "codex_app_server";

}  // namespace apps::marrowfin::domain::software_robot_authoring
