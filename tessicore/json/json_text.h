// Hand-written JSON for the native core: quoting and the two member writers that
// every report, reply and tool result of tessicore is built with (compact, fixed order).
//   std::string out = "{"; bool first = true;
//   WriteJsonStringMember(out, "schema", "veskcore.manager_health.v1", first);
//   out += "}";
#pragma once

#include <string>
#include <string_view>

namespace tessicore::json {

// The quoted form: tab, LF, CR, quote and backslash get their short escapes, other
// control bytes \u00XX (upper-case hex); every other byte, UTF-8 included, is copied.
std::string JsonQuote(std::string_view text);

// JsonQuote's text appended to `out`, without a copy of its own.
void AppendJsonQuoted(std::string& out, std::string_view text);

// prefix + body + suffix, built in body's own buffer when it has the room (a reply
// wrapped around a large output then costs no second copy of it), else in one new
// buffer of exactly that size. Body is left empty.
std::string WrapText(std::string_view prefix, std::string&& body, std::string_view suffix);

// True when the text is non-empty and starts with "{" or "[": already-built JSON.
bool IsJsonContainerText(std::string_view text);

// Appends `"key":"value"`, preceded by "," unless `first` is set; clears `first`.
void WriteJsonStringMember(std::string& out, std::string_view key, std::string_view value, bool& first);

// Appends a value that IsJsonContainerText accepts unchanged, any other text quoted.
void AppendJsonValueText(std::string& out, std::string_view value);

// As WriteJsonStringMember, but a value that IsJsonContainerText accepts is embedded unchanged.
void WriteJsonValueMember(std::string& out, std::string_view key, std::string_view value, bool& first);

}  // namespace tessicore::json
