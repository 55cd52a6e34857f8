// The JSON helpers every legacy module shares: JsonCpp values to the compact text of
// its fast writer, the reply envelope, a RapidJSON member as text, string literals
// and trimming.
//   std::string body = JsonToCompactText(v);            // "{\"a\":1}\n"
//   Json::Value env;  BuildReplyEnvelope("r1", "", "done", "run", 0, "ok", Json::Value(), env);
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <json/value.h>
#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace legacy::xmbs {

// The fast writer's compact form (members in ascending key order), then "\n".
std::string JsonToCompactText(const Json::Value& value);

// Replaces out with the seven-member envelope; an empty trace id takes the request id
// and a null payload becomes an empty object.
void BuildReplyEnvelope(const std::string& request_id, const std::string& trace_id,
                        const std::string& lifecycle, const std::string& behavior, int32_t code,
                        const std::string& message, const Json::Value& payload, Json::Value& out);

// A string member's text, a member holding a signed 32-bit integer as "%d", else def.
// Never throws; a non-object gives def.
std::string GetJsonMemberAsText(const rapidjson::Value& object, const char* name, const std::string& def);

// A JSON string literal of text: quote and backslash escaped, control characters as
// \u00XX, every other byte as it is.
std::string JsonQuoted(const std::string& text);

// Without leading and trailing space, tab, CR and LF.
std::string TrimCopy(const std::string& text);
std::string TrimWhitespace(std::string text);

}  // namespace legacy::xmbs
