/*
 * Checks Decimal through number literals: the normalised fields, rejected syntax, ordering, counts
 * and multiples. D parses each literal for the comparisons, and the tables favour values that
 * doubles would round or that reach a different branch of the arithmetic.
 */
#include "base/jsonschema/decimal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::jsonschema {
namespace {

Decimal D(const std::string& s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d) << s;
  // Falling back to zero lets the remaining cases run after the failure is recorded.
  return d.value_or(Decimal{});
}

TEST(Decimal, OneFormPerValue) {
  struct Case {
    std::string literal;
    bool negative;
    std::string digits;
    int64_t exponent;
  };
  // Zero drops its sign and exponent, however large. -0.00750 starts as digits 000750 with
  // exponent -5; stripping the zeros leaves 75 and -4.
  for (const Case& c : std::vector<Case>{
           {"0", false, "", 0},
           {"-0.000e-9", false, "", 0},
           {"0e999999999999999999999", false, "", 0},
           {"120", false, "12", 1},
           {"1.250E+2", false, "125", 0},
           {"-0.00750", true, "75", -4},
           {"18446744073709551616", false, "18446744073709551616", 0},
       }) {
    SCOPED_TRACE(c.literal);
    Decimal d = D(c.literal);
    EXPECT_EQ(d.negative, c.negative);
    EXPECT_EQ(d.digits, c.digits);
    EXPECT_EQ(d.exponent, c.exponent);
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "1x", "NaN", "--1"}) {
    EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  }
}

TEST(Decimal, ComparesExactly) {
  struct Case {
    std::string a, b;
    int order;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to its neighbour, and 1e-400 would
  // underflow to zero; both must still compare as greater.
  for (const Case& c : std::vector<Case>{
           {"9223372036854775808", "5", 1},
           {"18446744073709551615", "0", 1},
           {"-18446744073709551615", "0", -1},
           {"9007199254740993", "9007199254740992.0", 1},
           {"1e20", "100000000000000000000", 0},
           {"0.1", "0.10000000000000001", -1},
           {"-1.5", "-1.25", -1},
           {"-0", "0", 0},
           {"1e-400", "0", 1},
       }) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto got = Compare(D(c.a), D(c.b));
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.order);
  }
}

TEST(Decimal, IntegersCountsAndMultiples) {
  EXPECT_TRUE(D("1.0e22").IsInteger());
  EXPECT_TRUE(D("12345678901234567890123").IsInteger());
  // 2.55e1 is 25.5, held as 255 with exponent -1, so a positive written exponent does not make an
  // integer.
  EXPECT_FALSE(D("2.55e1").IsInteger());
  EXPECT_EQ(D("2.0").AsCount(), 2u);
  EXPECT_EQ(D("18446744073709551615").AsCount(), UINT64_MAX);
  // One past the maximum has 20 digits and saturates by string comparison; 1e30 saturates earlier,
  // by its length.
  EXPECT_EQ(D("18446744073709551616").AsCount(), UINT64_MAX);
  EXPECT_EQ(D("1e30").AsCount(), UINT64_MAX);
  EXPECT_FALSE(D("-1").AsCount());
  EXPECT_FALSE(D("1.5").AsCount());
  struct Case {
    std::string value, divisor;
    bool multiple;
  };
  // 18446744073709551621 is 2^64 + 5 and has 20 digits, so it takes the long division; 2^64 leaves
  // 2 modulo 7, which makes it a multiple. 1e300 over 1e-300 scales to 601 digits and is still
  // divided exactly.
  for (const Case& c : std::vector<Case>{
           {"19.99", "0.01", true},
           {"0.0075", "0.0001", true},
           {"0.00751", "0.0001", false},
           {"4.5", "1.5", true},
           {"-9", "3", true},
           {"0", "7", true},
           {"18446744073709551621", "7", true},
           {"18446744073709551622", "7", false},
           {"123456789012345678901234567890", "1234567890", true},
           {"123456789012345678901234567891", "1234567890", false},
           {"1e300", "1e-300", true},
           {"1e300", "3", false},
       }) {
    SCOPED_TRACE(c.value + " / " + c.divisor);
    EXPECT_EQ(IsMultipleOf(D(c.value), D(c.divisor)), c.multiple);
  }
}

}  // namespace
}  // namespace base::jsonschema
