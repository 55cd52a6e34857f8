#include "base/json/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/compare.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

TEST(ValueTest, AbsentNullAndEmptyStayApart) {
  auto v = Read(R"({"n":null,"a":[],"o":{}})");
  ASSERT_TRUE(v) << v.error().text();
  const Object& o = v->AsObject();
  EXPECT_EQ(o.Find("missing"), nullptr);
  ASSERT_NE(o.Find("n"), nullptr);
  EXPECT_TRUE(o.Find("n")->IsNull());
  EXPECT_TRUE(o.FindArray("a")->empty());
  EXPECT_TRUE(o.FindObject("o")->empty());
}

TEST(ValueTest, NumbersBuiltInMemoryReadBackExactly) {
  // A number keeps only its text: the double of each origin is worked out from it.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Number n;
    double d;
    std::string_view text;
  };
  const Case cases[] = {
      {Number(0.1), 0.1, "0.1"},
      {Number(-0.0), -0.0, "-0"},
      {Number(1e21), 1e21, "1e+21"},
      {Number(1.5e-7), 1.5e-7, "1.5e-7"},
      {Number(5e-324), 5e-324, "5e-324"},
      {Number(std::numeric_limits<double>::max()), std::numeric_limits<double>::max(),
       "1.7976931348623157e+308"},
      {Number(inf), inf, ""},
      {Number(-inf), -inf, ""},
      {Number(nan), nan, ""},
      {Number(-nan), -nan, ""},
      {Number(int64_t{9007199254740993}), static_cast<double>(int64_t{9007199254740993}), "9007199254740993"},
      {Number(int64_t{-9223372036854775807 - 1}), -9223372036854775808.0, "-9223372036854775808"},
      {Number(uint64_t{18446744073709551615u}), 18446744073709551615.0, "18446744073709551615"},
      {Number(), 0.0, "0"},
      {Number::FromText("1.0"), 1.0, "1.0"},
      {Number::FromText("-0"), -0.0, "-0"},
      {Number::FromText("2.2250738585072011e-308"), 2.2250738585072011e-308, "2.2250738585072011e-308"},
      {Number::Literal("12345678901234567890"), 12345678901234567890.0, "12345678901234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::bit_cast<uint64_t>(c.n.AsDouble()), std::bit_cast<uint64_t>(c.d));
    EXPECT_EQ(c.n.text(), c.text);
    const Number copy = c.n;
    EXPECT_EQ(std::bit_cast<uint64_t>(copy.AsDouble()), std::bit_cast<uint64_t>(c.d));
  }
  // Non-finite floats still fail to write; integral floats still read as integers.
  EXPECT_FALSE(Write(Value(inf)));
  EXPECT_FALSE(Write(Value(nan)));
  EXPECT_EQ(*Write(Value(Array{Value(0.1), Value(1e21), Value(-0.0)})), "[0.1,1e+21,-0]");
  EXPECT_EQ(Number(3.0).AsInt64(), 3);
  EXPECT_EQ(Number(1e19).AsUint64(), uint64_t{10000000000000000000u});
  EXPECT_FALSE(Number(1e19).AsInt64());
  EXPECT_FALSE(Number(0.5).AsInt64());
  EXPECT_EQ(Number(2.0), Number(int64_t{2}));
  EXPECT_EQ(Number::FromText("1e2"), Number(100.0));
}

// Members in any order; numbers by the caller's rule; a depth cap makes deeper
// containers unequal instead of walking them.
// Names of every length around the in-place limit, built, copied, moved and compared:
// each keeps its bytes, its NUL and its order against the others.
TEST(KeyTest, NamesAroundTheInPlaceLimitKeepTheirBytes) {
  for (size_t n : {0, 1, 14, 15, 16, 17, 40, 300}) {
    SCOPED_TRACE(n);
    std::string text(n, 'k');
    if (n) text.back() = 'z';
    const Key made(text);
    EXPECT_EQ(made.size(), n);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.c_str()[n], '\0');
    Key copy(made);
    EXPECT_EQ(copy, made);
    EXPECT_NE(copy.data(), made.data());
    Key moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    Key assigned("other name longer than fifteen");
    assigned = moved;
    EXPECT_EQ(assigned, text);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, text);
    EXPECT_EQ(std::string(assigned), text);
    EXPECT_LT(Key(text), Key(text + "a"));
  }
}

// A value replaced by one of its own items, of another kind or the same, moved or
// copied: the item is taken out before the value it lives in ends.
TEST(ValueTest, AValueTakesOneOfItsOwnItems) {
  auto doc = Read(R"({"o":{"deep":[1,"a string longer than fifteen bytes"]},"s":"x"})");
  ASSERT_TRUE(doc);
  Value v = *doc;
  v = std::move(v.AsObject()["o"]);
  ASSERT_TRUE(v.IsObject());
  v = std::move(v.AsObject()["deep"]);
  ASSERT_TRUE(v.IsArray());
  v = v.AsArray()[1];
  ASSERT_TRUE(v.IsString());
  EXPECT_EQ(v.AsString(), "a string longer than fifteen bytes");
  Value arrays = Array{Array{Array{"inner"}}};
  arrays = std::move(arrays.AsArray()[0]);
  arrays = arrays.AsArray()[0];
  EXPECT_EQ(arrays, Value(Array{"inner"}));
}

// Source ranges travel with copies and moves; a range too long to keep reads as none,
// as for a value built in memory.
TEST(ValueTest, SourceRangesFollowTheValue) {
  auto doc = Read(R"( {"a": [10, "xy"]} )");
  ASSERT_TRUE(doc);
  const Value& item = doc->AsObject().Find("a")->AsArray()[1];
  EXPECT_EQ(item.source_begin(), 12u);
  EXPECT_EQ(item.source_end(), 16u);
  Value copy = item;
  EXPECT_EQ(copy.source_end(), 16u);
  EXPECT_EQ(copy.kind(), Kind::kString);
  Value big(true);
  big.set_source(7, 7 + (uint32_t{1} << 29) - 1);
  EXPECT_EQ(big.source_end() - big.source_begin(), (uint32_t{1} << 29) - 1);
  EXPECT_TRUE(big.AsBool());
  big.set_source(7, 7 + (uint32_t{1} << 29));
  EXPECT_EQ(big.source_begin(), big.source_end());
  EXPECT_EQ(big.kind(), Kind::kBool);
}

TEST(ValueTest, AskingForAnotherKindIsALogicError) {
  const Value n(1.5);
  try {
    (void)n.AsString();
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "base::json::Value: string asked of a number");
  }
}

TEST(ValueTest, EqualByComparesNumbersByTheGivenRuleAndStopsAtTheDepthCap) {
  const auto by_value = [](const Number& a, const Number& b) { return a.AsDouble() == b.AsDouble(); };
  struct Case {
    const char *a, *b;
    bool literally, by_value;
  } cases[] = {
      {R"({"x":1,"y":[true,null,"s"]})", R"({"y":[true,null,"s"],"x":1})", true, true},
      {"[1]", "[1.0]", false, true},
      {"[1]", "[2]", false, false},
      {R"({"x":1})", R"({"x":1,"y":1})", false, false},
      {"[[]]", "[{}]", false, false},
      {R"("1")", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = Read(c.a), b = Read(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(SameLiterally(*a, *b), c.literally);
    EXPECT_EQ(EqualBy(*a, *b, by_value), c.by_value);
    EXPECT_EQ(EqualBy(*b, *a, by_value), c.by_value);
  }
  auto three = Read("[[[1]]]");
  ASSERT_TRUE(three);
  EXPECT_TRUE(EqualBy(*three, *three, by_value, 3));
  EXPECT_FALSE(EqualBy(*three, *three, by_value, 2));
  EXPECT_TRUE(EqualBy(Value(1.0), Value(1.0), by_value, 0));  // scalars have no depth
}

}  // namespace
}  // namespace base::json
