// JSON Schema checks for preparation schemas and application workflow inputs: drafts 4,
// 6, 7, 2019-09 and 2020-12 ("$schema" picks one; none means the default draft). A schema
// is compiled once into a tree of checks; references resolve inside the schema document
// (or documents the caller hands in); nothing is ever fetched.
//   auto s = base::jsonschema::Compile(schema_text, {.resource_id = "urn:x"});
//   if (!s) return s.error();            // "json_schema_invalid:..."
//   auto st = s->Validate(value_text);   // "json_schema_mismatch:..." on failure
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace base::jsonschema {

// The schema cannot be read, names an unknown dialect, is malformed for its dialect,
// uses a keyword this validator refuses, or has a reference that is not local.
inline constexpr std::string_view kSchemaInvalid = "json_schema_invalid";
// The instance text is not one JSON value.
inline constexpr std::string_view kInstanceInvalid = "json_schema_instance_invalid";
// The instance does not satisfy the schema; the cause names the first failing place.
inline constexpr std::string_view kMismatch = "json_schema_mismatch";

enum class Draft { k4, k6, k7, k2019_09, k2020_12 };

// Schema documents other than the one compiled, by absolute URI without fragment. Only
// what an implementation holds locally is ever answered; nothing is fetched.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // The document's JSON text, or nullopt when there is no such document.
  virtual std::optional<std::string> Load(std::string_view uri) const = 0;
};

struct CompileOptions {
  // Base URI of the schema resource; "<resource_id>#/..." references resolve to it.
  std::string resource_id;
  // Dialect of a schema without "$schema".
  Draft default_draft = Draft::k2020_12;
  // Other documents that references and "$schema" may name; none by default, and then a
  // reference to another document is refused. Used only while compiling.
  const DocumentSource* documents = nullptr;
};

// A compiled schema; cheap to copy, immutable, usable from any thread.
class Schema {
 public:
  Draft draft() const;
  // Validates one JSON value given as text. "format" and content keywords are
  // annotations only.
  [[nodiscard]] Status Validate(std::string_view instance_json) const;
  // Validates a value already read (number literals are kept as read).
  [[nodiscard]] Status ValidateValue(const base::json::Value& instance) const;

  struct Impl;

 private:
  friend Result<Schema> CompileValue(const base::json::Value&, const CompileOptions&);
  std::shared_ptr<const Impl> impl_;
};

// Compiles a schema given as JSON text. Refused: malformed keywords, patterns RE2 cannot
// compile (ECMA-only syntax such as look-around), references to documents not at hand,
// unknown dialects and vocabularies, and reference cycles that apply in place.
[[nodiscard]] Result<Schema> Compile(std::string_view schema_json, const CompileOptions& options);
// As above, for a schema already read.
[[nodiscard]] Result<Schema> CompileValue(const base::json::Value& schema, const CompileOptions& options);

}  // namespace base::jsonschema
