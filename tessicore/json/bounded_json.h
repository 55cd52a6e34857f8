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
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace tessicore::json {

// Deep enough for every request and fixture the core reads; shallow enough that the
// recursive walks over the result (copies, writers, element trees) stay small.
inline constexpr size_t kMaxJsonDepth = 512;

// Exactly one JSON value, nested at most `max_depth` objects and arrays deep, after an
// optional whole UTF-8 byte order mark. False on a syntax error, deeper nesting, or any
// byte after the value (a NUL included); the document is then left empty (null).
[[nodiscard]] bool ParseJsonBounded(rapidjson::Document& doc, std::string_view text,
                                    size_t max_depth = kMaxJsonDepth);

// The reader under ParseJsonBounded, for SAX handlers of their own: iterative, a whole
// byte order mark (EF BB BF) skipped and nothing less, and true only when the value
// ends the text. RapidJSON's streams answer NUL at their end, so a NUL byte would
// otherwise end the text early and let `123` NUL `junk` pass as one value.
template <class Handler>
[[nodiscard]] bool ReadOneJsonValue(std::string_view text, Handler& handler) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  return !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError() &&
         stream.Tell() == text.size();
}

}  // namespace tessicore::json
