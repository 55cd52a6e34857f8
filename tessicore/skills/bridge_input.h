// Reading a bridge call's input without holding what the bridge never reads. The whole
// text is checked as one JSON object (the reader and depth cap of ParseJsonBounded), but
// the document keeps only the first occurrence of each member the bridge looks at, so
// the memory of a call does not grow with padding or with deep or wide values beside
// them; "elements" is read again, item by item, when observe answers.
//   rapidjson::Document root;
//   if (!ParseBridgeInput(root, input)) return FailedSkillResult("..._input_invalid");
//   std::string reply = ObservePresentElements(input, [&](const UiaLocator& l) { ... });
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "rapidjson/document.h"
#include "tessicore/uia/uia_types.h"

namespace tessicore {

// False when the text is not one JSON object (or nests deeper than kMaxJsonDepth). The
// root keeps "bridge_token" and "operation" (a container value as null), "scope" and
// "locator" (an object with only its three fields, a container field as null) and
// "elements" (an empty array when it is an array, else null), each the first occurrence.
[[nodiscard]] bool ParseBridgeInput(rapidjson::Document& root, std::string_view text);

// The observe reply {"present_elements":{id:bool,...}} for the first "elements" array of
// a text that ParseBridgeInput accepted. An item is present when its "element_id" is a
// non-empty string and `resolve` holds for one of its "locators" (a non-object locator
// is the empty one); resolving stops at the first that holds. Items are read one at a
// time, so the call holds one item's fields and the reply, never the whole array.
std::string ObservePresentElements(std::string_view text,
                                   const std::function<bool(const uia::UiaLocator&)>& resolve);

// A JSON string's bytes up to its first NUL: how the bridge reads every text it takes.
std::string TextUpToNul(const char* text, size_t size);

}  // namespace tessicore
