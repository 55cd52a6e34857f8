/*
 * Pins down what the public readers accept, refuse and keep: number literals, repeated keys,
 * broken UTF-8 and escapes, error codes, limits and source ranges. The tests go through the public
 * entry points alone, so they hold whichever of the internal readers produced the value. Some
 * cases also send the result through Write, which renders a number from its reading, and
 * Canonicalize, which keeps the literal as written. Each test parses its own text and shares no
 * state with the others.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/writer.h"

namespace base::json {
namespace {

TEST(ReaderTest, KeepsNumberLiteralsAndReadings) {
  auto v = Read(R"([1.50, -0, 12345678901234567890, 9223372036854775807, 1e-400])");
  ASSERT_TRUE(v) << v.error().text();
  const Array& a = v->AsArray();
  EXPECT_EQ(a[0].AsNumber().text(), "1.50");
  EXPECT_EQ(a[0].AsNumber().AsDouble(), 1.5);
  EXPECT_FALSE(a[0].AsNumber().AsInt64());
  EXPECT_EQ(a[1].AsNumber().AsInt64(), 0);
  // 12345678901234567890 lies above the int64 maximum, 9223372036854775807, but below the uint64
  // maximum, 18446744073709551615, so it has an unsigned reading and no signed one.
  EXPECT_FALSE(a[2].AsNumber().AsInt64());
  EXPECT_EQ(a[2].AsNumber().AsUint64(), 12345678901234567890u);
  EXPECT_EQ(a[3].AsNumber().AsInt64(), 9223372036854775807);
  EXPECT_EQ(a[4].AsNumber().AsDouble(), 0);
  // Beyond the range of a 64-bit float a number cannot be read, whether the exponent
  // alone says so or a long mantissa takes a small exponent past the range.
  for (std::string_view big : {"1e400", "-1e400", "[1,123456789012345678901234567890e300]"}) {
    // The last text has a 30-digit mantissa, about 1.2e29; with e300 that makes about 1.2e329,
    // past the double limit near 1.8e308, though 1e300 alone would fit.
    EXPECT_EQ(Read(big).error().code(), kSyntaxError) << big;
    EXPECT_FALSE(IsValid(big)) << big;
  }
  EXPECT_TRUE(Read("1e-400"));  // underflow reads as zero
}

TEST(ReaderTest, RepeatedKeyLastWinsAtFirstPosition) {
  auto v = Read(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const Object& o = v->AsObject();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].key, "a");
  EXPECT_EQ(o.members()[0].value.AsNumber().text(), "3");
  // Large objects use an index for the same rule.
  std::string big = "{";
  // Forty names are past kIndexFrom (16). k3 comes again after k39, so slot 3 has to take the new
  // value while the size stays 40.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\"}";
  v = Read(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().size(), 40u);
  EXPECT_EQ(v->AsObject().members()[3].value.AsString(), "last");
}

TEST(ReaderTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split before b because a hex escape swallows every hex digit after it: \xb8b
  // would be one escape.
  auto v = Read(
      "[\"a\xff\xe4\xb8"
      "b\", \"\xe4\xb8\xad\"]");
  ASSERT_TRUE(v) << v.error().text();
  // 0xff cannot start a sequence, and e4 b8 is a three-byte character cut short by b. Each bad
  // byte gets its own U+FFFD, so three appear, not two.
  EXPECT_EQ(v->AsArray()[0].AsString(),
            "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(v->AsArray()[1].AsString(), "\xe4\xb8\xad");
}

TEST(ReaderTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    auto v = Read(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->AsString(), c.want) << c.in;
  }
}

TEST(ReaderTest, ErrorTable) {
  struct Case {
    // A std::string, not a char pointer, so that the case with a NUL after {} keeps its three
    // bytes; cut at the NUL it would be valid text.
    std::string in;
    ReadOptions opt;
    std::string code;
  } cases[] = {
      {"", {}, std::string(kSyntaxError)},
      {"   ", {}, std::string(kSyntaxError)},
      {"{\"a\":1", {}, std::string(kSyntaxError)},
      {"[1,]", {}, std::string(kSyntaxError)},
      {"\"a\x01\"", {}, std::string(kSyntaxError)},
      {"{} {}", {}, std::string(kTrailingValue)},
      {"{}x", {}, std::string(kTrailingValue)},
      {std::string("{}\0", 3), {}, std::string(kTrailingValue)},
      {"{} {}", {.contract = true}, std::string(kContractTrailingValue)},
      {"1 2", {.contract = true}, std::string(kContractTrailingValue)},
      {"[[[1]]]", {.max_depth = 2}, std::string(kTooDeep)},
      {"{\"a\":{\"b\":{}}}", {.max_depth = 2}, std::string(kTooDeep)},
      {"[1,2,3]", {.max_bytes = 6}, std::string(kTooLarge)},
  };
  for (const auto& c : cases) {
    auto v = Read(c.in, c.opt);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().code(), c.code) << c.in << " → " << v.error().text();
  }
  // The contract code is the whole error text.
  EXPECT_EQ(Read("{}{}", {.contract = true}).error().text(), kContractTrailingValue);
  EXPECT_TRUE(Read("{}\n", {.contract = true}));
  // Two arrays make depth 2; the number inside adds no level.
  EXPECT_TRUE(Read("[[1]]", {.max_depth = 2}));
  // The text is exactly 7 bytes, so the limit is inclusive.
  EXPECT_TRUE(Read("[1,2,3]", {.max_bytes = 7}));
}

TEST(ReaderTest, DeepNestingWithinTheCapDoesNotRecurse) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto v = Read(deep, {.max_depth = 5000});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*Write(*v), deep);
  // The innermost empty array counts as a level too, so 4999 is one too few.
  EXPECT_EQ(Read(deep, {.max_depth = 4999}).error().code(), kTooDeep);
  EXPECT_EQ(Read(deep).error().code(), kTooDeep);  // the default limit is far lower
}

TEST(ReaderTest, ZeroIsZeroWhateverItsExponent) {
  struct Case {
    std::string in;
    bool negative;
  } cases[] = {
      {"0e309", false},     {"-0e999", true},       {"0E+400", false},   {"0.0e400", false},
      {"0.000e309", false}, {"-0.00E+99999", true}, {"0e-99999", false}, {"0e0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Read(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->AsNumber().text(), c.in);  // the literal as written
    EXPECT_EQ(v->AsNumber().AsDouble(), 0);
    // -0.0 == 0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(v->AsNumber().AsDouble()), c.negative);
    EXPECT_TRUE(IsValid(c.in));
    EXPECT_EQ(*Write(*v), c.negative ? "-0" : "0");
    EXPECT_EQ(*Canonicalize(c.in), c.in);
  }
  // Inside larger texts: offsets, spans and other members stay as they were.
  const std::string text = R"({"a":[1, 0e400 ,"0e400"],"b":-0.0E+999,"c":1e5})";
  auto v = Read(text);
  ASSERT_TRUE(v) << v.error().text();
  const Value& zero = v->AsObject().Find("a")->AsArray()[1];
  // The range covers the literal alone, without the spaces on either side of it.
  EXPECT_EQ(text.substr(zero.source_begin(), zero.source_end() - zero.source_begin()), "0e400");
  EXPECT_EQ(*v->AsObject().Find("a")->AsArray()[2].IfString(), "0e400");
  EXPECT_EQ(*Write(*v), R"({"a":[1,0,"0e400"],"b":-0,"c":100000})");
  EXPECT_EQ(*Canonicalize(text), R"({"a":[1,0e400,"0e400"],"b":-0.0E+999,"c":1e5})");
  // A number that is not zero still has to fit a double.
  for (std::string_view big : {"1e309", "0.1e400", "[0e400,1e400]", "[1e400,0e400]", "0.0001e999"}) {
    SCOPED_TRACE(big);
    // 0.1e400 is 1e399 and 0.0001e999 is 1e995: leading zeros do not make a number zero. The
    // arrays put a good zero before and after the bad number, so neither order may hide it.
    auto r = Read(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kSyntaxError);
    EXPECT_FALSE(IsValid(big));
  }
  EXPECT_EQ(Read("[0e400,x]").error().code(), kSyntaxError);
}

TEST(ReaderTest, FirstValueOnly) {
  auto r = ReadFirst(" {\"a\":1} {\"b\":2}");
  ASSERT_TRUE(r);
  // One leading space plus the 7 bytes of the first object; the space before the second value is
  // not consumed.
  EXPECT_EQ(r->consumed, 8u);
  EXPECT_TRUE(r->value.AsObject().Contains("a"));
  EXPECT_TRUE(Read("[1] trailing", {.first_value_only = true}));
}

TEST(ReaderTest, SourceSpans) {
  std::string_view text = R"({"a" : [ 1 , "x" ], "b":{ }, "c" :true})";
  auto v = Read(text);
  ASSERT_TRUE(v);
  // Offsets are bytes into text with the end exclusive; a container's range runs from its opening
  // to its closing bracket, inner spaces included.
  auto span = [&](const Value& x) {
    return text.substr(x.source_begin(), x.source_end() - x.source_begin());
  };
  const Object& o = v->AsObject();
  EXPECT_EQ(span(*o.Find("a")), "[ 1 , \"x\" ]");
  EXPECT_EQ(span(o.Find("a")->AsArray()[0]), "1");
  EXPECT_EQ(span(o.Find("a")->AsArray()[1]), "\"x\"");
  EXPECT_EQ(span(*o.Find("b")), "{ }");
  EXPECT_EQ(span(*o.Find("c")), "true");
  EXPECT_EQ(span(*v), text);
}

}  // namespace
}  // namespace base::json
