// Deep equality of values with object members in any order, numbers compared by a rule
// the caller names. SameLiterally compares numbers by their literal text (2 and 2.0
// differ): what stored files and installed definitions say, rather than the values they
// would decode to (Value's == compares numbers by value).
//   if (json::SameLiterally(stored, fresh)) return;  // nothing to write
//   bool same = json::EqualBy(a, b, ByValue);        // 1 == 1.0, members as a map
#pragma once

#include <cstddef>
#include <limits>

#include "base/json/value.h"

namespace base::json {

using SameNumber = bool (*)(const Number&, const Number&);

// Arrays and objects nested deeper than max_depth (the outermost is depth 1) compare
// unequal, so a caller with a depth cap never walks past it.
bool EqualBy(const Value& a, const Value& b, SameNumber same_number,
             size_t max_depth = std::numeric_limits<size_t>::max());

bool SameLiterally(const Value& a, const Value& b);

}  // namespace base::json
