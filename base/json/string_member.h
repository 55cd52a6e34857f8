// The text of a string member with the white space around it removed: the usual read of
// codes, names and ids from outside objects, where a missing or non-string member and a
// blank one all mean "not given".
//   base::json::TrimmedString(o, "application_id");  // {"application_id":" a1 "} → "a1"
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace base::json {

// base::TrimSpace of the member's string; "" when the member is absent or not a string.
std::string TrimmedString(const Object& o, std::string_view key);

}  // namespace base::json
