/*
 * Checks ClampedInt64 on two tables of numbers and the integers they must give. The first goes
 * through Read, so it covers literals as they stand in JSON text. The second builds Number objects
 * directly, which brings in unsigned integers, infinities, NaN and literal text that is no number.
 */
#include "base/json/integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json/reader.h"

namespace base::json {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ClampedInt64Test, ReadNumbersStopAtTheNearestLimit) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"12", 12},
      {"-12", -12},
      // Exact where a double would round: 2^53 + 1.
      {"9007199254740993", 9007199254740993},
      {"-9007199254740993", -9007199254740993},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"18446744073709551615", kMax},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      // Fractions and exponents are floats, truncated toward zero.
      {"2.9", 2},
      {"-2.9", -2},
      {"0.5", 0},
      {"1e3", 1000},
      {"-1.5E2", -150},
      {"1e30", kMax},
      {"-1e30", kMin},
      {"9.3e18", kMax},
  };
  for (const Case& c : cases) {
    auto v = Read(c.json);
    // Stops the test at a text that does not read as a number, since AsNumber below relies on
    // having one.
    ASSERT_TRUE(v && v->IsNumber()) << c.json;
    EXPECT_EQ(ClampedInt64(v->AsNumber()), c.want) << c.json;
  }
}

TEST(ClampedInt64Test, NumbersBuiltInMemoryAndLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  // The row one past kMax would turn into kMin under a plain cast, so it shows that the limit is
  // compared first. In 12abc the parse stops at the a, and in a lone minus it never starts; both
  // give 0, not a partial value.
  struct Case {
    std::string name;
    Number n;
    int64_t want;
  } cases[] = {
      {"int max", Number(kMax), kMax},
      {"int min", Number(kMin), kMin},
      {"uint in range", Number(uint64_t{42}), 42},
      {"uint past max", Number(uint64_t{9223372036854775808u}), kMax},
      {"uint max", Number(std::numeric_limits<uint64_t>::max()), kMax},
      {"double", Number(-7.99), -7},
      {"double past max", Number(1e19), kMax},
      {"infinity", Number(inf), kMax},
      {"negative infinity", Number(-inf), kMin},
      {"nan", Number(std::numeric_limits<double>::quiet_NaN()), 0},
      {"literal", Number::Literal("123456789012345678901"), kMax},
      {"literal fraction", Number::Literal("-3.7"), -3},
      {"literal no number", Number::Literal("12abc"), 0},
      {"literal minus only", Number::Literal("-"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClampedInt64(c.n), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base::json
