// Preparation schemas of application workflows: each operation preference scope carries a
// closed JSON Schema ("type": "object", "additionalProperties": false) for its values.
// The workflow contract check of operation preferences calls ValidatePreparationJSON.
//   auto st = application::pluginapi::ValidatePreparationJSON(scope.values_schema, values_json);
//   if (!st) return st;   // "application_preparation_value_invalid", ...
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/jsonschema/jsonschema.h"

namespace application::pluginapi {

inline constexpr std::string_view kPreparationSchemaTooLarge = "application_preparation_schema_too_large";
inline constexpr std::string_view kPreparationSchemaInvalid = "application_preparation_schema_invalid";
inline constexpr std::string_view kPreparationValueInvalid = "application_preparation_value_invalid";
inline constexpr std::string_view kPreparationSchemaResource = "urn:tessiva:application-preparation";
inline constexpr size_t kMaxPreparationSchemaBytes = 65536;

// Checks the schema's own rules and compiles it (draft 2020-12 unless "$schema" names
// another; "format" and content keywords are annotations). Nothing is cached.
[[nodiscard]] base::Result<base::jsonschema::Schema> preparationSchema(std::string_view schema_json);

// Compiles the schema anew and validates the value text against it. The validator's
// details are not passed on.
[[nodiscard]] base::Status ValidatePreparationJSON(std::string_view schema_json, std::string_view value_json);

}  // namespace application::pluginapi
