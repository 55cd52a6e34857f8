// Parsing outside JSON into a RapidJSON document without recursion and with a depth
// cap, so no input can exhaust the stack of the thread that parses or walks it. For the
// .cpp files that already work on RapidJSON documents (the bridge skill, the fixture
// desktop); everything else reads fields with the flat extractors.
//   rapidjson::Document doc;
//   if (!ParseJsonBounded(doc, text)) return FailedSkillResult("..._input_invalid");
#pragma once

#include <cstddef>
#include <string_view>

#include "rapidjson/document.h"

namespace tessicore::json {

// Deep enough for every request and fixture the core reads; shallow enough that the
// recursive walks over the result (copies, writers, element trees) stay small.
inline constexpr size_t kMaxJsonDepth = 512;

// Exactly one JSON value, nested at most `max_depth` objects and arrays deep. False on a
// syntax error or deeper nesting; the document is then left empty (null).
[[nodiscard]] bool ParseJsonBounded(rapidjson::Document& doc, std::string_view text,
                                    size_t max_depth = kMaxJsonDepth);

}  // namespace tessicore::json
