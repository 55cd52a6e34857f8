#include "tessicore/json/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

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
