// Test support: JSON values of about a given size in the shapes that cost a reader the
// most for their bytes, for the memory tests of the core's front ends.
//   for (const char* kind : kJsonShapeKinds) Send(JsonShape(kind, size_t{31} << 20));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessicore::testkit {

inline constexpr const char* kJsonShapeKinds[] = {"empty objects", "empty arrays", "many small keys",
                                                  "long string", "deep nesting"};

// A JSON value of about `bytes` bytes of one of kJsonShapeKinds. "deep nesting" (and any
// other kind) is far deeper than any reader of the core accepts.
std::string JsonShape(std::string_view kind, std::size_t bytes);

}  // namespace tessicore::testkit
