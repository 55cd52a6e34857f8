// The signed 64-bit reading of a JSON number for integer arguments, which never wraps:
// out-of-range values stop at the nearest limit instead.
//   if (const auto* n = v.IfNumber()) limit = base::json::ClampedInt64(*n);
#pragma once

#include <cstdint>

#include "base/json/value.h"

namespace base::json {

// An integer literal (read from JSON or carried as text) is parsed exactly in base 10 and
// an integer built in memory is taken as it is; any other number (a fraction, an exponent,
// a float built in memory) is truncated toward zero. A value outside the signed 64-bit
// range gives the nearest limit; NaN and a literal that is no number give 0.
int64_t ClampedInt64(const Number& n);

}  // namespace base::json
