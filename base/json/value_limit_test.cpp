// The limit on what a read value may take (ReadOptions::max_value_bytes): both readers
// weigh a document alike, so the same documents pass whichever reader takes them; a
// document over the limit fails with kTooLarge unless an error comes first; a peer's body
// of small values is refused while ordinary documents of the same size read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/reader_internal.h"
#include "base/json/record.h"
#include "base/json/value_difference.h"

namespace base::json {
namespace {

// The smallest limit under which read(limit) succeeds, found by bisection (0 when even a
// limit of 1 byte reads; reads are monotone in the limit).
template <class ReadFn>
size_t SmallestLimit(ReadFn read) {
  size_t lo = 1, hi = size_t{1} << 30;
  if (!read(hi)) return 0;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (read(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::string Repeat(std::string_view item, size_t n, std::string_view open = "[",
                   std::string_view close = "]") {
  std::string out(open);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.append(item);
  }
  out.append(close);
  return out;
}

std::string ManyMembers(size_t n, std::string_view value) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out += "\"k" + std::to_string(i % 23) + "_" + std::to_string(i) + "\":";
    out.append(value);
  }
  return out + "}";
}

TEST(ValueLimitTest, BothReadersPassTheSameDocuments) {
  const std::vector<std::string> cases = {
      "null",
      "\"a string long enough to take a block of its own\"",
      "123456789012345678901234567890",
      "[]",
      "{}",
      Repeat("{}", 50),
      Repeat("[]", 50),
      Repeat("0", 300),
      Repeat("[[[0]]]", 20),
      R"({"a":{"b":{"c":[1,2,{"d":null}]}},"e":"x"})",
      ManyMembers(15, "1"),  // one short of an index
      ManyMembers(16, "1"),
      ManyMembers(100, R"("a value of more than fifteen bytes")"),
      // Repeated names: each occurrence counts, in small and large objects.
      R"({"a":1,"b":2,"a":3,"a":{"x":[1,2]}})",
      ManyMembers(40, "true").insert(1, R"("k3_3":0,"k3_3":1,)"),
      // Names and strings past 15 bytes, with escapes and invalid UTF-8 in them.
      R"({"a name past fifteen bytes":"and a value \"with\" escapes \u00e9\ud83d\ude00"})",
      "[\"bad \xff\xfe bytes in a string that is long\",\"\xe4\xb8\xad\"]",
      R"(["lone \ud800 surrogate in a long string",1.5e300,-0.0000000000000001])",
      // Declined by the direct reader: a zero with a huge exponent, read by RapidJSON's.
      R"([0e400,{"a":"a string long enough to take a block"}])",
      " \n\t[ 1 , { \"k\" : [ ] } ]\r\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto unlimited = Read(text);
    ASSERT_TRUE(unlimited) << unlimited.error().text();
    const size_t direct =
        SmallestLimit([&](size_t limit) { return Read(text, {.max_value_bytes = limit}).has_value(); });
    const size_t rapidjson = SmallestLimit([&](size_t limit) {
      return internal::ReadOnRapidJson(text, {.max_value_bytes = limit}, false).has_value();
    });
    EXPECT_EQ(direct, rapidjson);
    EXPECT_GE(direct, internal::kItemCharge);
    // At the limit the value is the one read without any.
    auto at = Read(text, {.max_value_bytes = direct});
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(internal::Difference(*at, *unlimited), "");
    auto under = Read(text, {.max_value_bytes = direct - 1});
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error().code(), kTooLarge) << under.error().text();
    // Weighing alone draws the line at the same place.
    EXPECT_TRUE(CheckValueLimit(text, direct));
    auto weighed = CheckValueLimit(text, direct - 1);
    ASSERT_FALSE(weighed);
    EXPECT_EQ(weighed.error().text(), under.error().text());
  }
  // Only the first value is weighed when only the first is read.
  const std::string two = "[1] " + Repeat("{}", 1000);
  EXPECT_EQ(
      SmallestLimit([&](size_t limit) { return ReadFirst(two, {.max_value_bytes = limit}).has_value(); }),
      SmallestLimit([&](size_t limit) { return Read("[1]", {.max_value_bytes = limit}).has_value(); }));
}

TEST(ValueLimitTest, AnErrorBeforeTheLimitIsReportedAsIs) {
  const std::string many = Repeat("{}", 10000);
  const ReadOptions tight{.max_value_bytes = 4096};
  struct Case {
    std::string text;
    ReadOptions options;
    std::string_view code;
  } cases[] = {
      {many, tight, kTooLarge},
      {"[x," + many.substr(1), tight, kSyntaxError},
      {many.substr(0, many.size() - 1) + ",x]", tight, kTooLarge},  // the error lies past the limit
      {many.substr(0, many.size() - 1), tight, kTooLarge},          // so does the missing end
      {std::string(600, '[') + many + std::string(600, ']'), {.max_value_bytes = 1 << 20}, kTooDeep},
      {"[0e400," + many.substr(1), tight, kTooLarge},
      {"[1e400," + many.substr(1), tight, kSyntaxError},
      {many + " trailing", tight, kTooLarge},
      {"[1] trailing", tight, kTrailingValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = Read(c.text, c.options);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), c.code) << v.error().text();
    // Weighing refuses what reading refuses as too large, and passes every other error on.
    auto weighed = CheckValueLimit(c.text, c.options.max_value_bytes);
    EXPECT_EQ(weighed.has_value(), c.code != kTooLarge) << (weighed ? "passed" : weighed.error().text());
  }
  // The cause says where and what the limit is.
  EXPECT_EQ(Read("[{},{}]", {.max_value_bytes = 100}).error().text(),
            "json_too_large:offset 4: values take more than 100 bytes");
}

// The densest documents take 40 bytes a byte of text (a lone "0") and about 34 ("[0]": a
// place and a block for two bytes, a place for one); kMostValueBytesPerTextByte, by which
// weighing passes short texts without a look, stays above every one of them.
TEST(ValueLimitTest, NoDocumentTakesMoreThanTheBoundPerByte) {
  const std::vector<std::string> cases = {
      "0",
      "[0]",
      "[[0]]",
      std::string(500, '[') + "0" + std::string(500, ']'),
      std::string(500, '[') + std::string(500, ']'),
      Repeat("[0]", 1000),
      Repeat("[[[[0]]]]", 1000),
      Repeat("0", 1000),
      Repeat("{}", 1000),
      Repeat("[]", 1000),
      R"({"":0})",
      R"({"":{"":{"":{"":[0]}}}})",
      Repeat(R"("":0)", 1000, "{", "}"),  // one name over and over: each is charged
      Repeat(R"("":[0])", 1000, "{", "}"),
      ManyMembers(17, "0"),  // just past an index's power of two
      ManyMembers(1025, "[]"),
      Repeat("\"\xff\xff\xff\xff\xff\xff\"", 1000),  // each byte kept as three
      Repeat("1234567890123456", 1000),              // literals past 15 bytes
  };
  double densest = 0;
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const size_t weight =
        SmallestLimit([&](size_t limit) { return Read(text, {.max_value_bytes = limit}).has_value(); });
    ASSERT_GT(weight, 0u);
    EXPECT_LE(weight, kMostValueBytesPerTextByte * text.size())
        << weight << " bytes for " << text.size() << " bytes of text";
    densest = std::max(densest, static_cast<double>(weight) / static_cast<double>(text.size()));
  }
  std::printf("[ densest  ] %.1f value bytes a byte of text\n", densest);
}

TEST(ValueLimitTest, PeerBodiesOfSmallValuesAreRefusedOrdinaryOnesRead) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto fill = [](std::string_view item, size_t bytes) { return Repeat(item, bytes / (item.size() + 1)); };
  struct Case {
    std::string name, text;
    bool reads;
  } cases[] = {
      {"empty objects", fill("{}", 8 * kMiB), false},
      {"empty arrays", fill("[]", 8 * kMiB), false},
      {"zeros", fill("0", 8 * kMiB), false},
      // Short numbers take ten times their text ("255," is four bytes, its value 40): past
      // a few MiB they meet the limit, under it they read.
      {"short numbers over a few MiB", fill("255", 5 * kMiB), false},
      {"halves over a few MiB", fill("0.5", 5 * kMiB), false},
      {"short numbers under 4 MiB", fill("255", 3 * kMiB), true},
      {"single items nested", fill("[[[[0]]]]", 8 * kMiB), false},
      // About five times their bytes, and records of short fields about six: read.
      {"many small keys", ManyMembers(8 * kMiB / 12, "0"), true},
      {"records of short fields", fill(R"({"sku":"A-100","qty":3,"price":9.99})", 8 * kMiB), true},
      {"ordinary records", fill(R"({"id":1234,"name":"Ada Lovelace","tags":["a","b"],"ok":true})", 3 * kMiB),
       true},
      {"ordinary records at the largest body",
       fill(R"({"id":"c7f1d2a0-3b4c-4d5e-8f90-a1b2c3d4e5f6","n":"x"})", 32 * kMiB), true},
      {"long strings", fill("\"" + std::string(1000, 'x') + "\"", 12 * kMiB), true},
      {"small values under 4 MiB", fill("{}", 1 * kMiB), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Read(c.text, {.max_value_bytes = PeerValueBytes(c.text.size())});
    EXPECT_EQ(v.has_value(), c.reads) << (v ? "read" : v.error().text());
    if (!v) {
      EXPECT_EQ(v.error().code(), kTooLarge);
    }
    EXPECT_EQ(CheckValueLimit(c.text, PeerValueBytes(c.text.size())).has_value(), c.reads);
  }
}

struct Leaf {
  std::string name;
  Object config;
  static constexpr auto JsonFields() {
    return Fields(Field("name", &Leaf::name), Field("config", &Leaf::config));
  }
};
struct Tree {
  std::string id;
  std::vector<Leaf> leaves;
  std::optional<Object> extra;
  Value any;
  static constexpr auto JsonFields() {
    return Fields(Field("id", &Tree::id), Field("leaves", &Tree::leaves), Field("extra", &Tree::extra),
                  Field("any", &Tree::any));
  }
};

TEST(ValueLimitTest, FromAValueGivenUpDecodesAsFromOneKept) {
  auto v = Read(R"({"id":"a string that is long enough to live on the heap","leaves":[
      {"name":"first leaf with a long enough name","config":{"k":[1,2,{"x":"y"}]}},
      {"name":"second","config":{}}],"extra":{"e":"an extra member, long too"},
      "any":[{"deep":{"er":"a value past fifteen bytes"}}]})");
  ASSERT_TRUE(v) << v.error().text();
  Tree kept, moved;
  ASSERT_TRUE(FromValue(*v, kept));
  Value copy = *v;
  ASSERT_TRUE(FromValue(std::move(copy), moved));
  EXPECT_EQ(*Encode(moved), *Encode(kept));
  EXPECT_EQ(kept.leaves[0].name, "first leaf with a long enough name");
}

}  // namespace
}  // namespace base::json
