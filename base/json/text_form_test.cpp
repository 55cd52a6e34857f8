/*
 * Checks the text form, first on values parsed by Read, whose numbers print as floats, then on an
 * absent value and on numbers built in memory, where the origin decides the form.
 */
#include "base/json/text_form.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace base::json {
namespace {

TEST(TextFormTest, DefaultTextOfValues) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("x y")", "x y"},
      {"null", "<nil>"},
      {"true", "true"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"123456", "123456"},
      {"100000", "100000"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"1.5", "1.5"},
      {"1.0", "1"},
      {"-0", "-0"},
      {"0", "0"},
      {"1e21", "1e+21"},
      {R"(["a","b",[1,null]])", "[a b [1 <nil>]]"},
      {R"({"message":"x","code":-32000})", "map[code:-32000 message:x]"},
      {R"({"b":{},"a":[]})", "map[a:[] b:map[]]"},
  };
  for (const auto& c : cases) {
    auto v = Read(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(DefaultText(*v), c.want) << c.json;
  }
  // nullptr converts straight to const Value*, which beats building a null Value from it, so this
  // reaches the pointer overload.
  EXPECT_EQ(DefaultText(nullptr), "<nil>");
  // The table's 1000000 again, now as an integer: no exponent appears.
  EXPECT_EQ(DefaultText(Value(int64_t{1000000})), "1000000");
  EXPECT_EQ(DefaultText(Value(Number::Literal("1.50"))), "1.50");
  EXPECT_EQ(DefaultText(Value(1e6)), "1e+06");
}

}  // namespace
}  // namespace base::json
