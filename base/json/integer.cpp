#include "base/json/integer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace base::json {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t FromDouble(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // -2^63 and 2^63 are exact doubles; every double between them fits.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

// Digits with an optional leading minus, nothing else; the sign picks the limit when the
// digits do not fit.
int64_t FromDecimal(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (p != end || p == begin) return 0;
  if (ec == std::errc::result_out_of_range) return text[0] == '-' ? kMin : kMax;
  if (ec != std::errc()) return 0;
  return v;
}

}  // namespace

int64_t ClampedInt64(const Number& n) {
  switch (n.origin()) {
    case Number::Origin::kInt:
      return n.AsInt64().value_or(0);
    case Number::Origin::kUint: {
      const uint64_t u = n.AsUint64().value_or(0);
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case Number::Origin::kDouble:
      return FromDouble(n.AsDouble());
    case Number::Origin::kText:
    case Number::Origin::kLiteral:
      break;
  }
  if (n.text().find_first_of(".eE") != std::string::npos) return FromDouble(n.AsDouble());
  return FromDecimal(n.text());
}

}  // namespace base::json
