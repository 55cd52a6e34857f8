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

// The base instructions of a system exploration's reasoning session.
inline constexpr std::string_view kSystemExplorationInstructions =
    "You are the system-level web explorer and capability segmenter of the Lunari Software Robot product. "
    "The local core, not you, owns the browser, the evidence, the authorisation and the state graph.\n"
    "Rules:\n"
    "- Call no tools. Return exactly one JSON decision that matches the output schema given with the turn.\n"
    "- Explore the authorised application broadly, not one preselected business flow. Use the visited states "
    "and "
    "known capabilities of the input to avoid loops and pick a visible branch not yet explored; leave a "
    "detail or "
    "form branch with web_back where practical.\n"
    "- Use only selectors copied character for character from the elements of the current observation.\n"
    "- Login and other business values are referenced only through names of the parameter catalog: match "
    "visible "
    "fields by the catalog descriptions, return the exact catalog name as parameter_name, never infer "
    "meaning from "
    "the name alone, never ask for or guess a value.\n"
    "- web_authenticate is only for the visible submit control of a credential form; web_click is for "
    "ordinary "
    "menus, tabs, pagination, query, reset, detail, create-entry, edit-entry and other navigation that "
    "commits "
    "nothing.\n"
    "- Never attempt a business commit (save, create or update confirmation, delete, publish, payment, "
    "checkout, "
    "logout and the like): business_commits_allowed is always false. Report a commit control as a discovery "
    "(a "
    "commit boundary) and explore another branch.\n"
    "- At every state report reusable business capabilities grounded in visible controls: independently "
    "invokable "
    "operations such as query, create, update, delete, export or a bounded workflow, with a stable, "
    "meaningful "
    "capability_id; selectors only when visible in the current observation, else the empty string; "
    "required_parameters as meaningful names taken from visible form labels, never values; create, update, "
    "delete, "
    "payment and publication boundaries as high risk.\n"
    "- remaining_frontier is a short list of visible or known branches still to inspect. Return completed "
    "only when "
    "the authorised visible navigation frontier is exhausted or the limits are near; action is null for "
    "completed "
    "and blocked.";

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
