// Small helpers the authoring services share: text and JSON helpers, the short id, and
// the rules for web parameter definitions (a business parameter's name and meaning is
// what a model may see, never its value). Included by the module's .cpp files.
//   std::string id = shortID(recording_id);                     // 16 hex digits
//   auto defs = decodeWebParameterDefinitions(args.Find("parameter_definitions"));
//   if (auto st = validateWebParameterDefinitions(params, *defs); !st) return st;
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kJSONObjectMissing = "json_object_missing";
inline constexpr std::string_view kParameterDefinitionsRequired =
    "software_robot_parameter_definitions_required";
inline constexpr std::string_view kParameterDefinitionsIncomplete =
    "software_robot_parameter_definitions_incomplete";
inline constexpr std::string_view kParameterDefinitionInvalid = "software_robot_parameter_definition_invalid";
// A description longer than this many characters (code points) is refused.
inline constexpr std::size_t kMaxParameterDescription = 120;

// One business parameter as a model sees it: a name and its meaning.
struct webParameterDefinition {
  std::string Name;
  std::string Description;

  bool operator==(const webParameterDefinition&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = webParameterDefinition;
    return j::Fields(j::Field("name", &R::Name), j::Field("description", &R::Description));
  }
};
BASE_JSON_RECORD_CODEC(webParameterDefinition);

// The first value that is not blank, trimmed; "unknown" when every one is blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The text from the first "{" through the last "}" of the message, or kJSONObjectMissing.
[[nodiscard]] base::Result<std::string_view> jsonObjectText(std::string_view message);

// Decodes the one JSON object of a model's message (prose around it is ignored) into
// target; a decode error is returned unchanged.
template <class T>
[[nodiscard]] base::Status decodeJSONMessage(std::string_view message, T& target) {
  auto text = jsonObjectText(message);
  if (!text) return base::Fail(text.error());
  return base::json::DecodeInto(*text, target);
}

// value encoded as JSON and decoded into target (tool arguments into typed records,
// records into JSON objects).
template <class From, class To>
[[nodiscard]] base::Status transcode(const From& value, To& target) {
  auto bytes = base::json::Encode(value);
  if (!bytes) return base::Fail(bytes.error());
  return base::json::DecodeInto(*bytes, target);
}

// The first 8 bytes of the SHA-256 digest of text, as 16 lower-case hex digits.
std::string shortID(std::string_view text);

// The business parameters of a "demonstration_parameters" map: every trimmed non-empty
// key but "start_url" and "target_origin", sorted by bytes.
std::vector<std::string> webParameterNames(const base::json::Object& parameters);
// The trimmed name is a business parameter and a key of the map (exact match).
bool webParameterExists(const base::json::Object& parameters, std::string_view name);

// Absent (null pointer) or null: kParameterDefinitionsRequired; otherwise the value
// decoded as a list of definitions (never absent, at worst empty).
[[nodiscard]] base::Result<std::vector<webParameterDefinition>> decodeWebParameterDefinitions(
    const base::json::Value* value);
// One definition per business parameter, each with a name, a description of at most
// kMaxParameterDescription characters, no name twice and no name outside the map.
[[nodiscard]] base::Status validateWebParameterDefinitions(
    const base::json::Object& parameters, const std::vector<webParameterDefinition>& definitions);
// The definitions that name a business parameter of the map, trimmed, sorted by name:
// what a model is shown. Never a value.
std::vector<webParameterDefinition> safeWebParameterCatalog(
    const base::json::Object& parameters, const std::vector<webParameterDefinition>& definitions);

}  // namespace apps::marrowfin::domain::software_robot_authoring
