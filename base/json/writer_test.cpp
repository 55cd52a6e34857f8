/*
 * Pins the writer's output byte for byte against fixed strings. W writes a value in record form
 * and FromText reads JSON text first, so the tests can tell numbers read from text, written as
 * doubles, from integers built in memory, which keep all their digits. The later tests cover raw
 * compaction, canonical form, indenting and as-is writing, which differ in whether key order,
 * number literals and escapes survive.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"

namespace base::json {
namespace {

// A failed write is recorded without ending the test; the empty string returned then is not JSON,
// so the caller's comparison fails as well.
std::string W(const Value& v) {
  auto r = Write(v);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

std::string FromText(std::string_view json) {
  auto v = Read(json);
  EXPECT_TRUE(v) << v.error().text();
  return v ? W(*v) : "";
}

// The cases sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written plain,
// 1e-7 and 1e21 are not. Past 2^53 the shortest round trip drops digits, so 12345678901234567890
// keeps 17 significant digits and ends in zeros.
TEST(WriterTest, NumbersReadFromTextAreWrittenAsDoubles) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.0", "1"},
      {"1e0", "1"},
      {"1", "1"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0.5", "0.5"},
      {"100", "100"},
      {"30", "30"},
      {"0.000001", "0.000001"},
      {"1e-6", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"1e21", "1e+21"},
      {"1000000000000000000000", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"12345678901234567890", "12345678901234567000"},
      {"-12345678901234567890", "-12345678901234567000"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456789012", "1.2345678901234568e+21"},
      {"1e-100", "1e-100"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"0.1", "0.1"},
      {"1E2", "100"},
      {"2.50", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromText(c.in), c.want) << c.in;
}

TEST(WriterTest, NumbersBuiltInMemory) {
  // 9223372036854775808 does not fit in int64_t before the minus applies, so the minimum is
  // spelled as a subtraction.
  EXPECT_EQ(W(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(W(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(W(Value(1e21)), "1e+21");
  EXPECT_EQ(W(Value(-0.0)), "-0");
  EXPECT_EQ(W(Value(Number::Literal("1.50"))), "1.50");
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    // The bad number follows a good element inside an array, so the error has to come up from a
    // nested value.
    auto r = Write(Value(Array{1, d}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kNumberNotFinite);
  }
  EXPECT_FALSE(Write(Value(Number::Literal("01"))));
}

// The control character case passes its length because a plain literal would end at the leading
// zero byte. The literal after \xff is split because b is a hex digit and would join the escape.
TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // one invalid byte
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(Value(c.in)), c.want) << c.in;
}

TEST(WriterTest, FreeFormKeysInByteOrderAtEveryDepth) {
  auto v = Read(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":"","B":[],"\u00e9":{},"aa":0})");
  ASSERT_TRUE(v);
  // B (0x42) sorts before a (0x61), aa follows its prefix a, and é comes last because its first
  // byte is 0xC3.
  EXPECT_EQ(W(*v), R"({"B":[],"a":"","aa":0,"b":{"a":[{"x":null,"y":true}],"z":1},"é":{}})");
}

TEST(WriterTest, NullEmptyArrayAndEmptyObjectStayApart) {
  Object o;
  o.Set("n", nullptr);
  o.Set("a", Array{});
  o.Set("o", Object{});
  EXPECT_EQ(W(Value(o)), R"({"a":[],"n":null,"o":{}})");
}

TEST(WriterTest, LargeUnsortedObject) {
  Object o;
  for (int i = 99; i >= 0; --i) o.Set("k" + std::to_string(i), i);
  std::string got = W(Value(o));
  // k10 sorts ahead of k2, and 22 characters end inside its value, so the final 1 is the first
  // digit of 10.
  EXPECT_EQ(got.substr(0, 22), R"({"k0":0,"k1":1,"k10":1)");
}

TEST(WriterTest, WriteReadWriteIsByteStable) {
  const char* inputs[] = {
      R"({"z":[1.0,2.5e-9,{"q":"\u2028<"}],"a":{"b":null},"m":1e21,"s":"\ud83d\ude00"})",
      R"([[],{},"",0,-0,true,false,null,"\u0000\u001f\u007f"])",
      "\"\xff\xfe\"",
  };
  for (const char* in : inputs) {
    // The first pass may change the text, as 1.0 becomes 1; a second pass over that output must
    // change nothing.
    std::string once = FromText(in);
    EXPECT_EQ(FromText(once), once) << in;
  }
}

TEST(RawTest, CompactsAndEscapesKeepingLiteralsAndOrder) {
  auto r = CompactRaw(" {\n \"z\" : [ 1.0 , 1e2 ],\t\"a\":\"<\\u00e9> & \xe2\x80\xa8 \\\"<\\\\\" } ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"z":[1.0,1e2],"a":"\u003c\u00e9\u003e \u0026 \u2028 \"\u003c\\"})");
  for (const char* bad : {"", "   ", "{", "1 2", "{\"a\":}", "[1,]", "nul"}) {
    auto e = CompactRaw(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().text(), kRawInvalid);
  }
}

TEST(CanonicalTest, SortsEveryObjectKeepsLiteralsNormalisesEscapes) {
  auto c = Canonicalize(R"( {"b":1.50,"a":{"d":"\u00e9\u003c","c":[1e2,{"y":0,"x":-0.0}]},"a":{"k":true}} )");
  ASSERT_TRUE(c) << c.error().text();
  // The repeated key keeps its last value.
  EXPECT_EQ(*c, R"({"a":{"k":true},"b":1.50})");
  c = Canonicalize(R"({"d":"\u00e9\u003c\/","c":[1e2,{"y":0,"x":-0.0}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "{\"c\":[1e2,{\"x\":-0.0,\"y\":0}],\"d\":\"\xc3\xa9\\u003c/\"}");
  EXPECT_FALSE(Canonicalize("{"));
}

TEST(CanonicalTest, CanonicalOfAValueGoesThroughTheRecordForm) {
  auto v = Read(R"({"b":1.0,"a":12345678901234567890})");
  ASSERT_TRUE(v);
  // The record form comes first and rewrites 1.0 as 1; Canonicalize on the same text would keep
  // 1.0.
  EXPECT_EQ(*WriteCanonical(*v), R"({"a":12345678901234567000,"b":1})");
}

TEST(IndentTest, TwoSpaces) {
  auto v = Read(R"({"b":[1,{"c":[]}],"a":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*WriteIndented(*v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ]\n}");
  EXPECT_EQ(*Indent("[ ]"), "[]");
  EXPECT_EQ(*Indent("\"a b\""), "\"a b\"");
}

TEST(WriteAsIsTest, KeepsOrderAndLiterals) {
  auto v = Read(R"({"b":1.0,"a":[1e2]})");
  ASSERT_TRUE(v);
  // Write would give {"a":[100],"b":1} for this value.
  EXPECT_EQ(*WriteAsIs(*v), R"({"b":1.0,"a":[1e2]})");
}

}  // namespace
}  // namespace base::json
