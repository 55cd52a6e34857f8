// Exact JSON numbers for schema checks: a literal read as sign, decimal digits and a power
// of ten, so integers of any size and mixed integer/fraction values compare without loss.
//   auto a = Decimal::Parse("18446744073709551615"), b = Decimal::Parse("5.0");
//   if (a && b && Compare(*a, *b) > 0) ...;   a->IsInteger() == true
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::jsonschema {

// value = (negative ? -1 : 1) * digits * 10^exponent; digits carry no leading or
// trailing zeros, so every value has one form and zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;

  // nullopt unless the text is JSON number syntax.
  static std::optional<Decimal> Parse(std::string_view literal);
  bool IsZero() const { return digits.empty(); }
  // True for any value without a fractional part (1.0, 1e20, 2^70).
  bool IsInteger() const { return digits.empty() || exponent >= 0; }
  // Limits such as maxLength: the value when it is a non-negative integer, saturated at
  // UINT64_MAX; nullopt otherwise.
  std::optional<uint64_t> AsCount() const;
  double AsDouble() const;
};

std::strong_ordering Compare(const Decimal& a, const Decimal& b);
inline bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

// Whether value is an integer multiple of divisor (divisor > 0), exactly; for operands
// whose exact form would need thousands of digits it falls back to floating point.
bool IsMultipleOf(const Decimal& value, const Decimal& divisor);

}  // namespace base::jsonschema
