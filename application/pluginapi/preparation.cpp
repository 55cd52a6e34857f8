/*
 * Compiles a closed object schema and checks a JSON value against it, reducing each failure to one
 * of three fixed codes. The size limit comes before any parsing, and the closed-object check
 * before compilation.
 */
#include "application/pluginapi/preparation.h"

#include <string>

#include "base/json/reader.h"

namespace application::pluginapi {

base::Result<base::jsonschema::Schema> preparationSchema(std::string_view schema_json) {
  if (schema_json.size() > kMaxPreparationSchemaBytes) return base::Fail(kPreparationSchemaTooLarge);
  auto doc = base::json::Read(schema_json);
  const base::json::Object* o = doc ? doc->IfObject() : nullptr;
  const std::string* type = o ? o->FindString("type") : nullptr;
  std::optional<bool> additional = o ? o->FindBool("additionalProperties") : std::nullopt;
  // An absent "additionalProperties" gives nullopt, which differs from false and so fails just as
  // true does. A "type" written as a list has no string to find and fails too.
  if (!type || *type != "object" || additional != false) return base::Fail(kPreparationSchemaInvalid);
  auto schema =
      base::jsonschema::Compile(schema_json, {.resource_id = std::string(kPreparationSchemaResource),
                                              .default_draft = base::jsonschema::Draft::k2020_12});
  if (!schema) return base::Fail(kPreparationSchemaInvalid);
  return schema;
}

base::Status ValidatePreparationJSON(std::string_view schema_json, std::string_view value_json) {
  auto schema = preparationSchema(schema_json);
  if (!schema) return std::unexpected(schema.error());
  // Text that is not JSON and a value that breaks the schema give the same code.
  if (!schema->Validate(value_json)) return base::Fail(kPreparationValueInvalid);
  return base::Ok();
}

}  // namespace application::pluginapi
