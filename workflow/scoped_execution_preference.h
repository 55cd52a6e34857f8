// Binding of a video creation request's execution preferences to the capability
// operations of a workflow: declarations say which operation consumes which field, scoped
// preferences repeat the user's values per operation. Run by the prepared start check and
// on stored instances.
//   auto st = workflow::ValidateScopedVideoCreationExecutionPreferences(
//       request.execution_preference, scoped, declarations, def);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/video_creation_request.h"
#include "base/error.h"
#include "workflow/definition.h"

namespace workflow {

inline constexpr std::string_view kWorkflowCapabilityOperationScopeInvalid =
    "workflow_capability_operation_scope_invalid";
inline constexpr std::string_view kExecutionPreferenceScopeDeclarationInvalid =
    "execution_preference_scope_declaration_invalid";
inline constexpr std::string_view kExecutionPreferenceScopeNotInWorkflow =
    "execution_preference_scope_not_in_workflow";
inline constexpr std::string_view kExecutionPreferenceScopeDeclarationDuplicate =
    "execution_preference_scope_declaration_duplicate";
inline constexpr std::string_view kScopedExecutionPreferenceScopeInvalid =
    "scoped_execution_preference_scope_invalid";
inline constexpr std::string_view kScopedExecutionPreferenceEmpty = "scoped_execution_preference_empty";
inline constexpr std::string_view kScopedExecutionPreferenceFieldNotDeclared =
    "scoped_execution_preference_field_not_declared_for_scope";
inline constexpr std::string_view kScopedExecutionPreferenceValueMismatch =
    "scoped_execution_preference_value_mismatch";
// Followed by the field code.
inline constexpr std::string_view kExecutionPreferenceNotConsumed = "execution_preference_not_consumed:";

using CapabilityOperationScope = std::pair<std::string, std::string>;  // capability, operation

// Not empty, not padded, at most 512 bytes, no space, tab, CR or LF.
bool CanonicalExecutionPreferenceCode(std::string_view code);
bool CanonicalExecutionPreferenceScope(const application::VideoCreationExecutionPreferenceScope& scope);

// The (capability_ref, operation) pairs of the capability nodes, as written; every pair
// must be canonical.
[[nodiscard]] base::Result<std::set<CapabilityOperationScope>> ExactCapabilityOperationScopes(
    const Definition& def);

[[nodiscard]] base::Status ValidateScopedVideoCreationExecutionPreferences(
    const application::VideoCreationExecutionPreference& explicit_preference,
    const std::vector<application::ScopedVideoCreationExecutionPreference>& scoped,
    const std::vector<application::VideoCreationExecutionPreferenceScopeDeclaration>& declarations,
    const Definition& def);

}  // namespace workflow
