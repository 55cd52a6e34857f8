// The workflow schema subset: type, properties, required, default, minLength, minItems,
// allOf with if/then and const. Normalises workflow inputs and interaction responses
// (defaults filled in, then checked), checks node outputs, and tells the validator
// whether a referenced path is guaranteed or declared. Other keywords are ignored.
//   auto input = workflow::NormalizeInput(def.input_schema.text, &raw_input);
//   auto st = workflow::ValidateOutput(node.output_schema.text, &output);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace workflow {

inline constexpr std::string_view kInputSchemaInvalid = "workflow_input_schema_invalid";
inline constexpr std::string_view kOutputSchemaInvalid = "workflow_output_schema_invalid";
inline constexpr std::string_view kSchemaRequired = "workflow_schema_required";
inline constexpr std::string_view kSchemaTypeInvalid = "workflow_schema_type_invalid";
inline constexpr std::string_view kSchemaMinLength = "workflow_schema_min_length";
inline constexpr std::string_view kSchemaMinItems = "workflow_schema_min_items";

inline constexpr std::string_view kPathWorkflowInput = "workflow.input";
inline constexpr std::string_view kPathNodeOutput = "node.output";
inline constexpr std::string_view kPathInteractionResponse = "interaction.response";

// A schema text that is one JSON object, or the literal null (a schema without
// keywords, returned as an empty object); nullopt otherwise.
std::optional<base::json::Object> ReadSchemaObject(std::string_view raw);

// Empty raw: a deep copy of input (or {}) unchecked. Raw that is not a JSON object:
// kInputSchemaInvalid. Otherwise NormalizeObject at "workflow.input".
[[nodiscard]] base::Result<base::json::Object> NormalizeInput(std::string_view raw,
                                                              const base::json::Object* input);

// A normalised deep copy of input (every number a 64-bit float in it), defaults filled
// in; the first failure ("workflow_schema_required:workflow.input.title", ...) is
// returned. schema and input may be null; the caller's object is never changed.
[[nodiscard]] base::Result<base::json::Object> NormalizeObject(const base::json::Object* schema,
                                                               const base::json::Object* input,
                                                               std::string_view path);

// Checks output (null counts as empty) at "node.output" without defaults or copying.
// Empty raw passes; raw that is not a JSON object fails with kOutputSchemaInvalid.
[[nodiscard]] base::Status ValidateOutput(std::string_view raw, const base::json::Object* output);

// Every member along path is sure to be present in a value satisfying the schema:
// listed in properties, and required (by case folding) or defaulted at every level.
bool SchemaPathGuaranteed(std::string_view raw, const std::vector<std::string>& path);
// The same over an already read schema object.
bool SchemaPathGuaranteed(const base::json::Object& schema, const std::vector<std::string>& path);
// Every member along path is listed in properties, level by level.
bool SchemaMapPathDeclaredRaw(std::string_view raw, const std::vector<std::string>& path);
// The same over an already read schema value (non-objects declare nothing).
bool SchemaMapPathDeclared(const base::json::Value* schema, const std::vector<std::string>& path);

}  // namespace workflow
