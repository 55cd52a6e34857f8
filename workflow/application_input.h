// Checks of what an application workflow's prepared start carries against its definition:
// the authorized action, the workflow input (against the definition's closed input JSON
// Schema) and the user's domain operation preferences; plus their deep copy.
//   auto action = workflow::ResolveApplicationWorkflowPrepareAction(requested, def);
//   if (auto st = workflow::ValidateApplicationWorkflowInput(action_text, input_json, def); !st) ...
//   auto copy = workflow::CloneApplicationOperationPreferences(instance.preferences);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/definition.h"

namespace workflow {

inline constexpr std::string_view kApplicationWorkflowStartAction = "application.workflow.start";
inline constexpr std::string_view kApplicationWorkflowInputResource =
    "urn:tessiva:application-workflow-input";
inline constexpr std::string_view kApplicationWorkflowActionNotAuthorized =
    "application_workflow_action_not_authorized";
inline constexpr std::string_view kApplicationWorkflowInputSchemaInvalid =
    "application_workflow_input_schema_invalid";
inline constexpr std::string_view kApplicationWorkflowInputInvalid = "application_workflow_input_invalid";
inline constexpr std::string_view kApplicationPreparationPreferenceUndeclared =
    "application_preparation_preference_undeclared";
inline constexpr std::string_view kApplicationPreparationPreferenceInvalid =
    "application_preparation_preference_invalid";
inline constexpr std::string_view kApplicationPreparationPreferenceScopeInvalid =
    "application_preparation_preference_scope_invalid";
inline constexpr size_t kMaxApplicationOperationPreferences = 64;
inline constexpr size_t kMaxOperationPreferenceValuesBytes = 65536;

struct OperationPreferenceScope {
  std::string application_id{}, capability_code{}, operation_code{};
  bool operator==(const OperationPreferenceScope&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = OperationPreferenceScope;
    return json::Fields(json::Field("application_id", &R::application_id),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("operation_code", &R::operation_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(OperationPreferenceScope);

// A user's preference values for one application capability operation.
struct OperationPreference {
  OperationPreferenceScope scope{};
  base::json::Object values{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = OperationPreference;
    return json::Fields(json::Field("scope", &R::scope), json::Field("values", &R::values)).CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(OperationPreference);

using OperationPreferences = std::optional<std::vector<OperationPreference>>;

// The action to use: the definition's metadata "prepare_action" (trimmed) when it is a
// non-blank string, else "application.workflow.start"; the trimmed request must be empty
// or exactly that.
[[nodiscard]] base::Result<std::string> ResolveApplicationWorkflowPrepareAction(std::string_view requested,
                                                                                const Definition& def);

// The action, the closed input schema, the input object, then the JSON Schema check
// (compiled anew each call); the validator's errors are passed on unchanged.
[[nodiscard]] base::Status ValidateApplicationWorkflowInput(std::string_view requested_action,
                                                            std::string_view input_json,
                                                            const Definition& def);

// Each preference against the preparation contract's scopes and the capability nodes.
[[nodiscard]] base::Status ValidateApplicationOperationPreferences(
    const std::vector<OperationPreference>& prefs, const Definition& def);

// Deep copy through JSON; absent stays absent, empty stays empty, any failure gives
// absent. Numbers inside values come back as doubles.
OperationPreferences CloneApplicationOperationPreferences(const OperationPreferences& prefs);

}  // namespace workflow
