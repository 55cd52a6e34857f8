#include "tessicore/json/json_text.h"

#include <gtest/gtest.h>

namespace tessicore::json {
namespace {

TEST(JsonQuoteTest, EscapesControlQuoteAndBackslashButCopiesUtf8) {
  EXPECT_EQ(JsonQuote("a\t\"\\\x01z"), R"("a\t\"\\\u0001z")");
  EXPECT_EQ(JsonQuote("\n\r\x1f"), R"("\n\r\u001F")");
  EXPECT_EQ(JsonQuote("caf\xc3\xa9 /<>"), "\"caf\xc3\xa9 /<>\"");
  EXPECT_EQ(JsonQuote(""), R"("")");
}

TEST(JsonMemberWritersTest, CommaOnlyBetweenMembersAndContainersEmbedded) {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "a", "{x}", first);
  WriteJsonValueMember(out, "b", "{\"c\":1}", first);
  WriteJsonValueMember(out, "d", "[1]", first);
  WriteJsonValueMember(out, "e", "abc", first);
  WriteJsonValueMember(out, "f", "", first);
  out += "}";
  EXPECT_EQ(out, R"({"a":"{x}","b":{"c":1},"d":[1],"e":"abc","f":""})");
  EXPECT_FALSE(first);
}

}  // namespace
}  // namespace tessicore::json
