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

TEST(WrapTextTest, InTheBodysBufferWhenItHasRoomElseOneExactBuffer) {
  std::string roomy;
  roomy.reserve(64);
  roomy = R"({"x":1})";
  const char* buffer = roomy.data();
  const std::string wrapped = WrapText(R"({"out":)", std::move(roomy), "}");
  EXPECT_EQ(wrapped, R"({"out":{"x":1}})");
  EXPECT_EQ(wrapped.data(), buffer);

  std::string tight(1000, 'b');
  tight.shrink_to_fit();
  const std::string rebuilt = WrapText("[", std::move(tight), "]");
  EXPECT_EQ(rebuilt, "[" + std::string(1000, 'b') + "]");
  EXPECT_TRUE(tight.empty());

  std::string quoted = "x";
  AppendJsonQuoted(quoted, "a\"\n");
  EXPECT_EQ(quoted, R"(x"a\"\n")");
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
