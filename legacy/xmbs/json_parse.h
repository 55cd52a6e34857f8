// The legacy runtime's one entry for parsing a JSON document into JsonCpp's value tree:
// a bracket-balance pre-check first, then the library's own parse. Every JSON parse of
// the legacy modules goes through ParseJsonDocument.
//   Json::Reader reader;  Json::Value v;
//   if (!ParseJsonDocument(reader, text, v, false)) return kBadJson;
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace legacy::xmbs {

// True when the text (up to its first NUL) holds as many "[" as "]" and as many "{"
// as "}", counted everywhere, also inside strings; order is not checked.
bool CheckJsonBrackets(const char* text);

// The deepest nesting of arrays and objects a legacy document may have. The reader,
// the value tree's destructor and the writers all recurse once per level, so outside
// input deeper than this is refused before it reaches them.
inline constexpr size_t kMaxJsonDepth = 512;

// True when no array or object in the whole text (strings skipped) is nested deeper
// than limit levels. Counts without recursion, so any input length is safe.
bool JsonDepthWithin(std::string_view text, size_t limit);

// Rejected by the pre-check or nested deeper than kMaxJsonDepth: false, with reader and
// value untouched. Otherwise the library parses the whole document (a copy kept in the
// reader).
bool ParseJsonDocument(Json::Reader& reader, const std::string& document, Json::Value& value,
                       bool collect_comments);

}  // namespace legacy::xmbs
