// The web authoring run behind "software_robot_codex_author": its failure codes and the
// lookup of the exploration source, the stored report whose chosen capability scopes
// the run. Service::Author (service.h) is the whole run.
//   auto capability = resolveExplorationSource(store, "ent", "user", request);
#pragma once

#include <string>
#include <string_view>

#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"
#include "base/error.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::softwarerobotrecording {
class Store;
}

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kAuthoringNotReady = "software_robot_authoring_not_ready";
inline constexpr std::string_view kAuthoringParameterDefinitionsInvalid =
    "software_robot_authoring_parameter_definitions_invalid";
inline constexpr std::string_view kAuthoringExplorationSourceInvalid =
    "software_robot_authoring_exploration_source_invalid";
inline constexpr std::string_view kAuthoringTargetNotSupported =
    "software_robot_authoring_target_not_supported";
inline constexpr std::string_view kWindowsAIAuthoringNotReady =
    "software_robot_windows_ai_authoring_not_ready";
inline constexpr std::string_view kAuthoringNotAuthorized = "software_robot_authoring_not_authorized";
inline constexpr std::string_view kAuthoringRecordingStartFailed =
    "software_robot_authoring_recording_start_failed";
inline constexpr std::string_view kAuthoringBrowserNotReady = "software_robot_authoring_browser_not_ready";
inline constexpr std::string_view kAuthoringInitialPageNotReady =
    "software_robot_authoring_initial_page_not_ready";
inline constexpr std::string_view kAuthoringInitialObservationFailed =
    "software_robot_authoring_initial_observation_failed";
inline constexpr std::string_view kAuthoringCodexWorkspaceFailed =
    "software_robot_authoring_codex_workspace_failed";
inline constexpr std::string_view kAuthoringCodexNotReady = "software_robot_authoring_codex_not_ready";
inline constexpr std::string_view kAuthoringCodexInitializeFailed =
    "software_robot_authoring_codex_initialize_failed";
inline constexpr std::string_view kAuthoringCodexThreadFailed =
    "software_robot_authoring_codex_thread_failed";
inline constexpr std::string_view kAuthoringDecisionFailed = "software_robot_authoring_decision_failed";
inline constexpr std::string_view kAuthoringRecordingStopFailed =
    "software_robot_authoring_recording_stop_failed";
inline constexpr std::string_view kCompilerDefinitionInvalidPrefix =
    "software_robot_compiler_definition_invalid:";

inline constexpr std::string_view kAuthoringExplorationReportNotFound =
    "software_robot_authoring_exploration_report_not_found";
inline constexpr std::string_view kAuthoringExplorationReportMismatch =
    "software_robot_authoring_exploration_report_mismatch";
inline constexpr std::string_view kAuthoringExplorationCapabilityMissing =
    "software_robot_authoring_exploration_capability_missing";

inline constexpr std::string_view kWebAuthoringServiceName = "lunari_software_robot_web_authoring";
inline constexpr std::string_view kAuthoringAbortReason = "authoring_failed";

// The capability the request's exploration source names in a stopped recording's stored
// report of this enterprise and user. The report's hash is not compared (the request's
// validation checks its form); its selectors are never copied.
[[nodiscard]] base::Result<selectedExplorationCapability> resolveExplorationSource(
    softwarerobotrecording::Store* store, const std::string& enterprise_code, const std::string& user_id,
    const software_robot::AuthoringRequest& request);

}  // namespace apps::marrowfin::domain::software_robot_authoring
