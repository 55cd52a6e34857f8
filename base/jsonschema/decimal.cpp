/*
 * Reads JSON number text into a normalised sign, digit string and power of ten, then compares and
 * divides on those digits instead of on rounded doubles. Parse strips zeros at both ends, and the
 * other functions rely on that: Compare finds the leading digit from length plus exponent, and
 * IsMultipleOf scales both operands to a common exponent. Small operands are divided in 64 bits,
 * longer ones by long division on strings, and very long ones as doubles.
 */
#include "base/jsonschema/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace base::jsonschema {
namespace {

// Exponents beyond this are clamped: no JSON number a reader accepts comes near it, and
// the clamp keeps the sums below from overflowing.
constexpr int64_t kExponentClamp = int64_t{1} << 40;
// Exact multipleOf works on integers of at most this many digits.
constexpr size_t kMaxExactDigits = 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// a >= b for decimal digit strings without leading zeros.
bool NotLess(std::string_view a, std::string_view b) {
  // Without leading zeros the longer string is the larger number, as 100 against 99; at equal
  // length byte order is numeric order.
  if (a.size() != b.size()) return a.size() > b.size();
  return a >= b;
}

// a -= b for decimal digit strings, a >= b; the result keeps no leading zeros.
void Subtract(std::string& a, std::string_view b) {
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t ai = a.size() - 1 - i;
    int d = (a[ai] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0;
    // d ranges from -10 (0 - 1 - 9) to 9, so adding 10 before the modulo gives a valid digit. For
    // 100 - 99 the digits become 1, 0, 0 from the right, and the zeros are then stripped to leave
    // 1.
    a[ai] = static_cast<char>('0' + (d + 10) % 10);
  }
  size_t nz = a.find_first_not_of('0');
  // Equal operands leave an empty string, which IsMultipleOf reads as remainder zero.
  a.erase(0, nz == std::string::npos ? a.size() : nz);
}

}  // namespace

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') d.negative = true, ++i;
  size_t int_begin = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  std::string_view int_part = s.substr(int_begin, i - int_begin);
  if (int_part.empty() || (int_part.size() > 1 && int_part[0] == '0')) return std::nullopt;
  std::string_view frac;
  if (i < s.size() && s[i] == '.') {
    size_t fb = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac = s.substr(fb, i - fb);
    if (frac.empty()) return std::nullopt;
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t eb = i;
    while (i < s.size() && IsDigit(s[i])) {
      // Clamping at each digit bounds the next product to about 10 * 2^40, so an exponent of any
      // length cannot overflow.
      exp = std::min(exp * 10 + (s[i] - '0'), kExponentClamp);
      ++i;
    }
    if (i == eb) return std::nullopt;
    if (neg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  d.digits.reserve(int_part.size() + frac.size());
  d.digits.append(int_part).append(frac);
  // The digits now read as one integer, so each fraction digit lowers the exponent by one.
  // 1.250E+2 becomes 1250 with exponent -1, and dropping its trailing zero below gives 125 with
  // exponent 0.
  exp -= static_cast<int64_t>(frac.size());
  size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.digits.clear();
    d.negative = false;  // -0 is 0
    d.exponent = 0;
    return d;
  }
  d.digits.erase(0, lead);
  size_t last = d.digits.find_last_not_of('0');
  exp += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
  d.exponent = exp;
  return d;
}

std::optional<uint64_t> Decimal::AsCount() const {
  if (negative || !IsInteger()) return std::nullopt;
  if (digits.empty()) return 0;
  // More than 20 digits means at least 10^20, above UINT64_MAX. Returning here also keeps a huge
  // exponent from building a huge string of zeros.
  if (static_cast<int64_t>(digits.size()) + exponent > 20) return UINT64_MAX;
  std::string whole = digits + std::string(static_cast<size_t>(exponent), '0');
  if (whole.size() == 20 && whole > "18446744073709551615") return UINT64_MAX;
  return std::strtoull(whole.c_str(), nullptr, 10);
}

double Decimal::AsDouble() const {
  if (digits.empty()) return 0;
  // The text has no decimal point, so the locale's separator cannot affect strtod.
  std::string text = (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
  return std::strtod(text.c_str(), nullptr);
}

std::strong_ordering Compare(const Decimal& a, const Decimal& b) {
  int sa = a.IsZero() ? 0 : (a.negative ? -1 : 1);
  int sb = b.IsZero() ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Magnitudes: first by the position of the leading digit, then digit by digit.
  int64_t la = a.exponent + static_cast<int64_t>(a.digits.size());
  int64_t lb = b.exponent + static_cast<int64_t>(b.digits.size());
  std::strong_ordering mag = la <=> lb;
  if (mag == 0) {
    // With leading digits aligned, a string that is a prefix of the other is smaller, because the
    // longer one ends in a nonzero digit: 0.1 is below 0.10000000000000001.
    int c = a.digits.compare(b.digits);
    mag = c <=> 0;
  }
  return sa > 0 ? mag : 0 <=> mag;
}

bool IsMultipleOf(const Decimal& value, const Decimal& divisor) {
  if (value.IsZero()) return true;
  if (divisor.IsZero()) return false;
  // Scaling to the smaller exponent makes both operands integers without changing the quotient:
  // 4.5 and 1.5 become 45 and 15. The sign plays no part.
  int64_t e = std::min(value.exponent, divisor.exponent);
  int64_t va = value.exponent - e, da = divisor.exponent - e;
  if (static_cast<size_t>(va) + value.digits.size() <= kMaxExactDigits &&
      static_cast<size_t>(da) + divisor.digits.size() <= kMaxExactDigits) {
    size_t a_len = value.digits.size() + static_cast<size_t>(va),
           d_len = divisor.digits.size() + static_cast<size_t>(da);
    // The largest 19-digit number is below 2^64, while a 20-digit one may not be.
    if (a_len <= 19 && d_len <= 19) {
      // Both fit in 64 bits: the common case, without digit strings.
      auto scaled = [](const std::string& digits, int64_t zeros) {
        uint64_t v = 0;
        for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
        for (int64_t k = 0; k < zeros; ++k) v *= 10;
        return v;
      };
      return scaled(value.digits, va) % scaled(divisor.digits, da) == 0;
    }
    std::string a = value.digits + std::string(static_cast<size_t>(va), '0');
    std::string d = divisor.digits + std::string(static_cast<size_t>(da), '0');
    if (!NotLess(a, d)) return false;
    // Long division digit by digit, keeping only the remainder.
    std::string r;
    for (char c : a) {
      // Skipping zeros while r is empty keeps it free of leading zeros, as NotLess requires. r is
      // below d before each new digit, so at most nine subtractions follow.
      if (!r.empty() || c != '0') r.push_back(c);
      while (!r.empty() && NotLess(r, d)) Subtract(r, d);
    }
    return r.empty();
  }
  double q = value.AsDouble() / divisor.AsDouble();
  // An infinite quotient, as when the divisor underflows to 0, counts as not a multiple.
  return std::isfinite(q) && q == std::trunc(q);
}

}  // namespace base::jsonschema
