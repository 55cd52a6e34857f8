// Structural validation of robot definitions: identities well formed and unique, every
// reference resolvable, thresholds, weights and confidences in range, every transition
// checked by a postcondition, high-risk transitions named with a confirmation action.
// Every issue is reported (code and path), in the order the checks find them.
//   auto v = software_robot::ValidateDefinition(def);
//   if (!v.valid) for (auto& i : v.issues) log(i.code, i.path);  // "states[2].state_id"
#pragma once

#include <string_view>

#include "software_robot/model.h"

namespace software_robot {

inline constexpr std::string_view kIssueSchemaUnsupported = "software_robot_definition_schema_unsupported";
inline constexpr std::string_view kIssueIdentityInvalid = "software_robot_definition_identity_invalid";
inline constexpr std::string_view kIssuePlatformInvalid = "software_robot_platform_invalid";
inline constexpr std::string_view kIssueManagedAppRefRequired = "software_robot_managed_app_ref_required";
inline constexpr std::string_view kIssueStateIdentityInvalid = "software_robot_state_identity_invalid";
inline constexpr std::string_view kIssueStateThresholdInvalid = "software_robot_state_threshold_invalid";
inline constexpr std::string_view kIssueStateAnchorRequired = "software_robot_state_anchor_required";
inline constexpr std::string_view kIssueElementIdentityInvalid = "software_robot_element_identity_invalid";
inline constexpr std::string_view kIssueLocatorRequired = "software_robot_locator_required";
inline constexpr std::string_view kIssueAbsoluteCoordinateOnly =
    "software_robot_absolute_coordinate_only_forbidden";
inline constexpr std::string_view kIssueLocatorIdentityInvalid = "software_robot_locator_identity_invalid";
inline constexpr std::string_view kIssueLocatorConfidenceInvalid =
    "software_robot_locator_confidence_invalid";
inline constexpr std::string_view kIssueAnchorElementMissing = "software_robot_anchor_element_missing";
inline constexpr std::string_view kIssueAnchorWeightInvalid = "software_robot_anchor_weight_invalid";
inline constexpr std::string_view kIssueTransitionIdentityInvalid =
    "software_robot_transition_identity_invalid";
inline constexpr std::string_view kIssueTransitionStateMissing = "software_robot_transition_state_missing";
inline constexpr std::string_view kIssueTransitionElementMissing =
    "software_robot_transition_element_missing";
inline constexpr std::string_view kIssuePostconditionRequired =
    "software_robot_transition_postcondition_required";
inline constexpr std::string_view kIssueRiskInvalid = "software_robot_transition_risk_invalid";
inline constexpr std::string_view kIssueRiskConfirmationRequired =
    "software_robot_risk_confirmation_required";
inline constexpr std::string_view kIssueOperationIdentityInvalid =
    "software_robot_operation_identity_invalid";
inline constexpr std::string_view kIssueOperationIncomplete = "software_robot_operation_incomplete";
inline constexpr std::string_view kIssueOperationEntryStateMissing =
    "software_robot_operation_entry_state_missing";
inline constexpr std::string_view kIssueOperationTransitionMissing =
    "software_robot_operation_transition_missing";

// The whole text matches "^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)*$".
bool ValidIdentifier(std::string_view id);

// True for "high" and "critical" in any letter case: these need an authorised
// confirmation action before they run.
bool IsHighRisk(std::string_view level);

// Reads only its argument; safe on any number of threads.
DefinitionValidation ValidateDefinition(const Definition& definition);

}  // namespace software_robot
