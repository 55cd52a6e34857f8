// The shared JSON helpers against texts written by JsonCpp's fast writer, and RapidJSON
// configured so that a failed assertion throws.
#include "legacy/xmbs/json_text.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <string>

namespace legacy::xmbs {
namespace {

TEST(JsonText, CompactTextMatchesTheFastWriter) {
  Json::Value obj(Json::objectValue);
  obj["z"] = 1;
  obj["a"] = Json::Value(Json::arrayValue);
  obj["a"].append("x\"y");
  obj["a"].append(Json::Value());
  obj["m"] = 1.5;
  obj["b"] = true;
  obj["u"] = "\xc3\xa9\t";
  const std::pair<Json::Value, std::string> cases[] = {
      {Json::Value(Json::objectValue), "{}\n"},
      {Json::Value(), "null\n"},
      {Json::Value(0), "0\n"},
      {obj, "{\"a\":[\"x\\\"y\",null],\"b\":true,\"m\":1.5,\"u\":\"\\u00e9\\t\",\"z\":1}\n"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(JsonToCompactText(value), text);
}

TEST(JsonText, ReplyEnvelope) {
  Json::Value out = "replaced";
  BuildReplyEnvelope("r1", "", "done", "run", -3, "bad", Json::Value(), out);
  EXPECT_EQ(JsonToCompactText(out),
            "{\"behavior\":\"run\",\"code\":-3,\"lifecycle\":\"done\",\"message\":\"bad\",\"payload\":{},"
            "\"request_id\":\"r1\",\"trace_id\":\"r1\"}\n");
  BuildReplyEnvelope("r1", "t9", "l", "b", 0, "", Json::Value(0), out);
  EXPECT_EQ(JsonToCompactText(out),
            "{\"behavior\":\"b\",\"code\":0,\"lifecycle\":\"l\",\"message\":\"\",\"payload\":0,\"request_"
            "id\":\"r1\","
            "\"trace_id\":\"t9\"}\n");
}

TEST(JsonText, MemberAsTextAndTrimming) {
  rapidjson::Document doc;
  doc.Parse(
      R"({"s":"text","i":7,"n":-2147483648,"big":4294967295,"f":1.5,"t":true,"z":null,"a":[1],"o":{}})");
  ASSERT_FALSE(doc.HasParseError());
  const std::pair<const char*, std::string> cases[] = {
      {"s", "text"}, {"i", "7"}, {"n", "-2147483648"}, {"big", "d"}, {"f", "d"},
      {"t", "d"},    {"z", "d"}, {"a", "d"},           {"o", "d"},   {"missing", "d"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(GetJsonMemberAsText(doc, name, "d"), want) << name;
  EXPECT_EQ(GetJsonMemberAsText(doc["a"], "x", "d"), "d");  // not an object

  EXPECT_EQ(TrimCopy(" \tin ner\r\n"), "in ner");
  EXPECT_EQ(TrimCopy("\r\n"), "");
  EXPECT_EQ(TrimWhitespace(" \tin ner\r\n"), "in ner");
  EXPECT_EQ(TrimWhitespace("\r\n"), "");
  EXPECT_EQ(TrimWhitespace("x"), "x");
  EXPECT_EQ(TrimCopy("\vx\f"), "\vx\f");  // only space, tab, CR and LF
}

TEST(JsonText, QuotedEscapesQuotesBackslashesAndControlsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\t\x01\x1f", 4) + std::string(1, '\0'), R"("\u000a\u0009\u0001\u001f\u0000")"},
      {"\x7f/\xc3\xa9\xff", "\"\x7f/\xc3\xa9\xff\""},  // DEL, slash and other bytes as they are
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(JsonQuoted(text), want) << want;
}

TEST(JsonText, RapidJsonAssertionsThrow) {
  rapidjson::Document doc;
  doc.Parse(R"({"dev_id":"25","list":[1]})");
  EXPECT_THROW((void)doc["absent"], JsonAssertFailure);
  EXPECT_THROW((void)doc["dev_id"].GetInt(), JsonAssertFailure);
  EXPECT_THROW((void)doc["list"]["member"], JsonAssertFailure);
  EXPECT_NO_THROW((void)doc["list"][0].GetInt());
}

}  // namespace
}  // namespace legacy::xmbs
