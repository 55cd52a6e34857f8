// Deep equality with numbers compared by their literal text (2 and 2.0 differ) and object
// members in any order: what stored files and installed definitions say, rather than the
// values they would decode to (Value's == compares numbers by value).
//   if (json::SameLiterally(stored, fresh)) return;  // nothing to write
#pragma once

#include "base/json/value.h"

namespace base::json {

bool SameLiterally(const Value& a, const Value& b);

}  // namespace base::json
