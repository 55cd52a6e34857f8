// The default text form of a value, used in display and error texts: a string is itself,
// null is "<nil>", a list "[a b]", an object "map[k:v]" with sorted keys, a float in the
// shortest form with an exponent below 1e-4 or from 1e6 on ("1e+06", "1e-05").
//   base::json::DefaultText(v);   // {"code":-32000,"message":"x"} → "map[code:-32000 message:x]"
#pragma once

#include <string>

#include "base/json/value.h"

namespace base::json {

std::string DefaultText(const Value& value);
// "<nil>" for an absent value.
std::string DefaultText(const Value* value);
// A 64-bit float in that form (1e+06, 1.5, 0.0001, 1e-05).
std::string DefaultFloatText(double d);

}  // namespace base::json
