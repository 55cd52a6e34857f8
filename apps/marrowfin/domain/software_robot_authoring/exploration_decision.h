// One exploration decision as the model returns it, and the program's hold on it: the
// strict output schema the turn is asked to satisfy, the authentication gate that
// rewrites a decision made on a login or verification page, and the validation that
// every selector used was really observed and every parameter is the request's own.
//   enforceExplorationAuthenticationGate(decision, !catalog.empty(), unauthenticated_steps);
//   if (auto st = validateSystemExplorationDecision(observationSelectors(obs), decision, req); !st) ...
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kSystemExplorationDecisionSchema =
    "tessiva.software_robot_system_exploration_decision.v1";

inline constexpr std::string_view kDecisionSchemaInvalid =
    "software_robot_exploration_decision_schema_invalid";
inline constexpr std::string_view kDiscoveryInvalid = "software_robot_exploration_discovery_invalid";
inline constexpr std::string_view kDiscoverySelectorNotObserved =
    "software_robot_exploration_discovery_selector_not_observed";
inline constexpr std::string_view kDiscoveryParameterInvalid =
    "software_robot_exploration_discovery_parameter_invalid";
inline constexpr std::string_view kTerminalDecisionHasAction =
    "software_robot_exploration_terminal_decision_has_action";
inline constexpr std::string_view kDecisionStatusInvalid =
    "software_robot_exploration_decision_status_invalid";
inline constexpr std::string_view kActionSelectorNotObserved =
    "software_robot_exploration_action_selector_not_observed";
inline constexpr std::string_view kWaitTimeoutInvalid = "software_robot_exploration_wait_timeout_invalid";
inline constexpr std::string_view kActionParameterInvalid =
    "software_robot_exploration_action_parameter_invalid";
inline constexpr std::string_view kActionToolInvalid = "software_robot_exploration_action_tool_invalid";

// Reasons the gate writes into a blank reason.
inline constexpr std::string_view kGateCompletedUnauthenticated =
    "当前页面尚未登录进入业务工作台，请在受控浏览器中完成登录后继续探索。";
inline constexpr std::string_view kGateBlocked =
    "当前页面需要登录或人工验证，请在受控浏览器窗口完成登录后点击继续探索。";

struct systemExplorationDecision {
  std::string Schema;
  std::string Status;
  std::optional<bool> Authenticated;
  std::string PageKind;
  std::string Reason;
  std::optional<systemExplorationAction> Action;
  std::vector<systemCapabilityDiscovery> Discoveries;
  std::vector<std::string> RemainingFrontier;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationDecision;
    return j::Fields(j::Field("schema", &R::Schema), j::Field("status", &R::Status),
                     j::Field("authenticated", &R::Authenticated, j::kOmitEmpty),
                     j::Field("page_kind", &R::PageKind, j::kOmitEmpty), j::Field("reason", &R::Reason),
                     j::Field("action", &R::Action), j::Field("discoveries", &R::Discoveries),
                     j::Field("remaining_frontier", &R::RemainingFrontier));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationDecision);

// The strict JSON Schema of a decision, built afresh for each turn.
base::json::Object systemExplorationDecisionOutputSchema();

// Rewrites a decision made on an unauthenticated page (login, guest or verification);
// unauthenticated_steps counts such steps in a row and is reset on an authenticated one.
void enforceExplorationAuthenticationGate(systemExplorationDecision& decision, bool catalog_has_entries,
                                          int& unauthenticated_steps);

// The first rule the decision breaks, or none.
[[nodiscard]] base::Status validateSystemExplorationDecision(const std::set<std::string>& observed_selectors,
                                                             const systemExplorationDecision& decision,
                                                             const systemExplorationRequest& request);

}  // namespace apps::marrowfin::domain::software_robot_authoring
