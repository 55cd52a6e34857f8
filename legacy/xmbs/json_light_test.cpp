// LightJson against the library reader it stands in for: every text is taken or refused by
// both, and what is taken reads back as the same values, member for member.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_suite_testing.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::xmbs {
namespace {

// Compares one text both ways; false (with a trace) where they differ.
::testing::AssertionResult SameAsLibrary(const std::string& text) {
  Json::Reader reader;
  Json::Value want;
  // This entry runs the same bracket and depth checks as LightJson::Parse before the library
  // reads, so the two are compared as whole entries, refusals by those checks included.
  const bool library = ParseJsonDocument(reader, text, want, false);
  LightJson light;
  const bool ours = light.Parse(text);
  if (library != ours) {
    return ::testing::AssertionFailure() << "library " << library << ", light " << ours << " for: " << text;
  }
  // Both refused the text, which counts as agreement; there are no values to compare.
  if (!ours) return ::testing::AssertionSuccess();
  const Json::Value got = light.ToJson(light.Root());
  // The written text is compared besides the values, so a difference that equality overlooks but
  // the writer shows still fails.
  if (!(got == want) || JsonToCompactText(got) != JsonToCompactText(want)) {
    return ::testing::AssertionFailure()
           << "values differ for: " << text << "\nlibrary: " << JsonToCompactText(want)
           << "light:   " << JsonToCompactText(got);
  }
  if (want.isObject()) {
    // Member walks the entries on its own path, so it is checked apart from ToJson. For
    // {"a":1,"a":[2]} the library lists "a" once with [2], and Member must also return the last
    // match, not the first.
    for (const std::string& name : want.getMemberNames()) {
      const auto m = light.Member(light.Root(), name);
      if (!m || !(light.ToJson(*m) == want[name]))
        return ::testing::AssertionFailure() << "member " << name << " differs for: " << text;
    }
    if (light.Member(light.Root(), "no such member"))
      return ::testing::AssertionFailure() << "phantom member";
  }
  return ::testing::AssertionSuccess();
}

TEST(LightJson, TakesAndReadsWhatTheLibraryReaderDoes) {
  // Many cases sit on a boundary. 18446744073709551615 still fits an unsigned 64-bit integer,
  // while at ...616 the last digit 6 exceeds the allowed 5 and the number is read as a double.
  // {"a":1,} is refused but {"":1,} is taken, since a closing brace after a comma counts only when
  // the last name was empty. {"a":1}garbage is taken because reading stops after the first value.
  // Texts with a NUL inside are given their length, or the string would end there.
  const std::string cases[] = {
      "",
      " ",
      "{}",
      "[]",
      "[ ]",
      "{ }",
      "null",
      "true",
      "false",
      "tru",
      "nul",
      "0",
      "-",
      "-0",
      "01",
      "1.",
      ".5",
      "-.5",
      "1e",
      "1e+",
      "1e5",
      "1E-5",
      "1.5e3",
      "1e400",
      "-1e400",
      "1e-400",
      "0.1",
      "123456789012345678901234",
      "2147483647",
      "2147483648",
      "4294967296",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      R"("a")",
      R"("\u00e9\n\t\"\\\/\b\f\r")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ud83d\u0041")",
      R"("\ud83dxx\u0041")",
      R"("\udc00")",
      R"("\u12")",
      R"("\x")",
      R"("\u0000z")",
      "\"abc",
      "\"abc\\\"",
      R"({"a":1,"a":[2]})",
      R"({"a":1,})",
      R"({"":1,})",
      R"({"a":1 /*c*/ , "b":2})",
      R"({"a":1 /*c*/ "b":2})",
      R"({"a":1 /**/ x "b":2})",
      R"({"a" /*c*/ :1})",
      R"({/*c*/"a":1})",
      R"([1 /*c*/ ,2 // d
])",
      "[1,]",
      "[,1]",
      "[1 2]",
      R"({"a"})",
      R"({"a":})",
      R"({1:2})",
      "{\"a\":1}garbage",
      "[1]]",
      "/*c*/ [1]",
      "// c\n[1]",
      "/* open",
      "[/*c*/]",
      "[ /*c*/ 1]",
      std::string("[1,\0]", 5),
      std::string("{\"a\0b\":1}", 9),
      std::string("[\"a\0b\"]", 7),
      "{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":-2.5e-3}",
      "[1.5.3]",
      "[--1]",
      "[1-2]",
      "[truefalse]",
      "\xef\xbb\xbf{}",
      "{\"\\u0061\":1,\"a\":2}",
      "{\"a\":1,\"\\u0061\":2}",
      "[\"\xff\xfe\"]",
      R"({"a":"["})",
      R"({"a":"\"{"})",
      R"({"a":"\\"}])",
      R"({/* " */"a":"]"})",
      "{// [\n\"a\":1}",
      R"({"a":"{"}})",
  };
  for (const std::string& text : cases) EXPECT_TRUE(SameAsLibrary(text));
}

// The public suite's documents, those whose values parsers tend to change among them,
// taken or refused alike and read back as the same values.
TEST(LightJson, ReadsThePublicSuiteAsTheLibraryReaderDoes) {
  // Both folders must load; if either comes back empty the test is skipped, not failed.
  const auto parsing = jsonsuite::LoadJsonSuite("test_parsing");
  const auto transform = jsonsuite::LoadJsonSuite("test_transform");
  if (parsing.empty() || transform.empty()) GTEST_SKIP() << jsonsuite::kJsonSuiteAbsent;
  for (const auto* folder : {&parsing, &transform})
    for (const jsonsuite::SuiteDocument& d : *folder) EXPECT_TRUE(SameAsLibrary(d.text)) << d.name;
}

// Texts pieced together from the grammar's fragments, most of them broken in some way.
TEST(LightJson, AgreesWithTheLibraryReaderOnPiecedTexts) {
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "\"",
                                           "\\",
                                           "/",
                                           "*",
                                           "0",
                                           "1",
                                           "-",
                                           ".",
                                           "e",
                                           "+",
                                           "true",
                                           "fals",
                                           "null",
                                           " ",
                                           "\n",
                                           "\r",
                                           "x",
                                           "\"a\"",
                                           "\"\"",
                                           "\"\\u",
                                           "d83d",
                                           "\\udc00",
                                           "1e400",
                                           "0.5",
                                           "18446744073709551615",
                                           "2147483648",
                                           "//c\n",
                                           "/*c*/",
                                           std::string(1, '\0'),
                                           "\"k\":",
                                           "9223372036854775808",
                                           "E",
                                           "\t",
                                           "\"\\n\""};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence size() - 1 for the last piece; a text has 1 to 14 pieces.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), length(1, 14);
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    const ::testing::AssertionResult same = SameAsLibrary(text);
    // Stops at the first disagreement instead of reporting up to 200000 of them; the failing text
    // is in the result's own message.
    ASSERT_TRUE(same) << "round " << round;
    LightJson light;
    // Parsed once more because SameAsLibrary also succeeds when both sides refuse, so its result
    // can't tell how many texts were documents.
    taken += light.Parse(text) ? 1 : 0;
  }
  EXPECT_GT(taken, 1000);  // enough of them are documents for the values to be compared
}

TEST(LightJson, NeedsItsTextPlusEightBytesAValueAndCountsValuesWithoutNames) {
  // Makes an object of two members whose "pad" array holds 100000 empty objects. In entry order
  // the root is 0, the name "cmd" 1, "x" 2, the name "pad" 3 and the array 4.
  std::string text = "{\"cmd\":\"x\",\"pad\":[";
  for (int i = 0; i < 100000; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]}";
  LightJson light;
  // LightJson keeps a view of the text, not a copy, so text must stay alive and unchanged while
  // the lookups below use it.
  ASSERT_TRUE(light.Parse(text));
  const auto pad = light.Member(light.Root(), "pad");
  ASSERT_TRUE(pad.has_value());
  // The count includes the value asked about: the array itself plus its 100000 objects.
  EXPECT_EQ(light.ValuesIn(*pad), 100001u);
  // 1 + 1 + 1 + 100000; the two member names have entries of their own but are not counted.
  EXPECT_EQ(light.ValuesIn(light.Root()), 100003u);  // the object, "x", the array and its objects
  EXPECT_EQ(light.Text(*light.Member(light.Root(), "cmd")), "x");
  // Refused like the library refuses it: unbalanced or too deep, before anything is read.
  EXPECT_FALSE(light.Parse(R"({"a":1}])"));
  // The brackets balance here, so it is the depth check that refuses: the last opening bracket
  // takes the depth one past the limit.
  EXPECT_FALSE(light.Parse(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')));
  // A refused Parse also drops the document held before, leaving no entries, so even looking up a
  // member of the root finds nothing.
  EXPECT_FALSE(light.Member(light.Root(), "a").has_value());
}

}  // namespace
}  // namespace legacy::xmbs
