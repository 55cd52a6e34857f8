// Flat field extraction from request bodies without a JSON parser: the first
// occurrence of the quoted key anywhere in the text wins, nesting is not considered.
// The HTTP, framed-socket and broker front ends each read with their own variant.
//   auto name = ExtractJsonStringField(body, "skill_name", FieldVariant::kHttp);
//   auto input = ExtractJsonRawField(body, "input", FieldVariant::kSocket);  // "{}" if none
#pragma once

#include <string>
#include <string_view>

namespace tessicore::json {

enum class FieldVariant {
  // String: value starts at the first quote after the colon; \n \r \t decoded.
  // Raw: object or array; a backslash skips the next character anywhere.
  kHttp,
  // As kHttp, but every escaped character stands for itself and raw values are objects only.
  kSocket,
  // Key must be followed at once by ":"; only white space before a value;
  // escapes as kSocket; raw object or array; backslash skips only inside strings.
  kBroker,
};

// The string value of the key, or "" when not found or not closed.
std::string ExtractJsonStringField(std::string_view body, std::string_view key, FieldVariant variant);

// The exact text of the object (or array) value of the key, or "{}" when not found or not closed.
std::string ExtractJsonRawField(std::string_view body, std::string_view key, FieldVariant variant);

// As ExtractJsonRawField, but the body's own buffer becomes the result (cut down in
// place), so a large value is never copied. For a body not needed afterwards.
std::string TakeJsonRawField(std::string&& body, std::string_view key, FieldVariant variant);

}  // namespace tessicore::json
