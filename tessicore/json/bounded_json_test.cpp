#include "tessicore/json/bounded_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/testkit/json_suite.h"

namespace tessicore::json {
namespace {

std::string Nested(size_t depth, char open, char close, std::string_view inner = "1") {
  std::string out(depth, open);
  if (open == '{') {
    out.clear();
    for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
  }
  out += inner;
  out.append(depth, close);
  return out;
}

TEST(ParseJsonBoundedTest, AcceptsWhatDocumentParseAcceptsWithinTheCap) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,2.5,"x",true,null],"b":{}})", true},
      {"\xEF\xBB\xBF{\"bom\":1}", true},
      {"[]", true},
      {"7", true},
      {"", false},
      {"{", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1,})", false},
      // Exactly one value: a NUL byte ends nothing, and only a whole byte order mark is skipped.
      {std::string("123\0", 4), false},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), false},
      {std::string("[\"a\0\"]", 6), false},
      {std::string("\0", 1), false},
      {"\xEF\xBB{}", false},
      {"\xEF{}", false},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {" [1] \r\n", true},
      {Nested(kMaxJsonDepth, '[', ']'), true},
      {Nested(kMaxJsonDepth + 1, '[', ']'), false},
      {Nested(kMaxJsonDepth, '{', '}'), true},
      {Nested(kMaxJsonDepth + 1, '{', '}'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    rapidjson::Document doc;
    EXPECT_EQ(ParseJsonBounded(doc, c.text), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(doc.IsNull());
    }
  }
}

// The public JSON parsing suite: every 'y' document is read, every 'n' document refused
// with the documented outcome (false and a null document), and the rest read or
// refused without a crash.
TEST(ParseJsonBoundedTest, PublicParsingSuite) {
  const auto suite = base::testkit::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << base::testkit::kJsonSuiteAbsent;
  size_t accepted = 0, refused = 0;
  for (const auto& d : suite) {
    SCOPED_TRACE(d.name);
    rapidjson::Document doc;
    const bool ok = ParseJsonBounded(doc, d.text);
    if (d.Valid()) {
      EXPECT_TRUE(ok);
    }
    if (d.Invalid()) {
      EXPECT_FALSE(ok);
    }
    if (!ok) {
      EXPECT_TRUE(doc.IsNull());
    }
    (ok ? accepted : refused) += 1;
  }
  std::printf("[ suite ] %zu documents: %zu read, %zu refused\n", suite.size(), accepted, refused);
}

TEST(ParseJsonBoundedTest, AMillionLevelsAreRefusedWithoutRecursion) {
  for (char open : {'[', '{'}) {
    const std::string text = Nested(1'000'000, open, open == '[' ? ']' : '}');
    rapidjson::Document doc;
    EXPECT_FALSE(ParseJsonBounded(doc, text));
    EXPECT_TRUE(doc.IsNull());
  }
}

TEST(ParseJsonBoundedTest, KeepsValuesAndAReusedDocumentIsReplaced) {
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJsonBounded(doc, R"({"s":"t\u00e9","n":-3,"u":18446744073709551615,"d":0.5})"));
  EXPECT_STREQ(doc["s"].GetString(), "t\xC3\xA9");
  EXPECT_EQ(doc["n"].GetInt(), -3);
  EXPECT_EQ(doc["u"].GetUint64(), 18446744073709551615u);
  EXPECT_EQ(doc["d"].GetDouble(), 0.5);
  ASSERT_TRUE(ParseJsonBounded(doc, R"([1])"));
  EXPECT_TRUE(doc.IsArray());
  EXPECT_FALSE(ParseJsonBounded(doc, "[[", 1));
  EXPECT_TRUE(doc.IsNull());
}

}  // namespace
}  // namespace tessicore::json
