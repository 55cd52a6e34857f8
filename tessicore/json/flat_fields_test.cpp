#include "tessicore/json/flat_fields.h"

#include <gtest/gtest.h>

namespace tessicore::json {
namespace {

struct StringCase {
  const char* name;
  std::string body;
  std::string key;
  FieldVariant variant;
  std::string want;
};

TEST(ExtractJsonStringFieldTest, Variants) {
  const StringCase cases[] = {
      {"plain", R"({"skill_name":"desktop.echo"})", "skill_name", FieldVariant::kHttp, "desktop.echo"},
      {"missing", R"({"a":"b"})", "skill_name", FieldVariant::kHttp, ""},
      {"unclosed", R"({"skill_name":"desk)", "skill_name", FieldVariant::kHttp, ""},
      {"nested first wins", R"({"input":{"task_id":"inner"},"task_id":"outer"})", "task_id",
       FieldVariant::kHttp, "inner"},
      {"null takes next quoted text", R"({"tenant_id":null,"task_id":"t"})", "tenant_id", FieldVariant::kHttp,
       "task_id"},
      {"http decodes tab", R"({"skill_name":"a\tb"})", "skill_name", FieldVariant::kHttp, "a\tb"},
      {"socket keeps letter", R"({"skill_name":"a\tb"})", "skill_name", FieldVariant::kSocket, "atb"},
      {"escaped quote", R"({"k":"a\"b\\c\u0041"})", "k", FieldVariant::kHttp, "a\"b\\cu0041"},
      {"broker needs colon after key", R"({"k" :"v"})", "k", FieldVariant::kBroker, ""},
      {"broker white space only", R"({"k": null, "x":"v"})", "k", FieldVariant::kBroker, ""},
      {"broker value", "{\"k\":\n \"v\\n\"}", "k", FieldVariant::kBroker, "vn"},
      {"http colon anywhere after", R"({"k" :"v"})", "k", FieldVariant::kHttp, "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractJsonStringField(c.body, c.key, c.variant), c.want) << c.name;
  }
}

TEST(ExtractJsonRawFieldTest, Variants) {
  const StringCase cases[] = {
      {"object", R"({"input": {"x":{"y":1}},"z":2})", "input", FieldVariant::kHttp, R"({"x":{"y":1}})"},
      {"array http", R"({"input":[1,[2]]})", "input", FieldVariant::kHttp, "[1,[2]]"},
      {"array socket", R"({"input":[1,[2]]})", "input", FieldVariant::kSocket, "{}"},
      {"array broker", R"({"input":[1]})", "input", FieldVariant::kBroker, "[1]"},
      {"string", R"({"input":"x"})", "input", FieldVariant::kHttp, "{}"},
      {"number", R"({"input":5})", "input", FieldVariant::kHttp, "{}"},
      {"absent", R"({"a":1})", "input", FieldVariant::kHttp, "{}"},
      {"short", R"({"in)", "input", FieldVariant::kHttp, "{}"},
      {"unclosed", R"({"input":{"a":{})", "input", FieldVariant::kHttp, "{}"},
      {"brace in string", R"({"input":{"a":"}"}})", "input", FieldVariant::kHttp, R"({"a":"}"})"},
      {"other bracket kind not counted", R"({"input":{"a":[}"]})", "input", FieldVariant::kHttp,
       R"({"a":[})"},
      {"backslash outside string skips http", "{\"input\":{\\}}}", "input", FieldVariant::kHttp, "{\\}}"},
      {"backslash outside string broker", "{\"input\":{\\}}}", "input", FieldVariant::kBroker, "{\\}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractJsonRawField(c.body, c.key, c.variant), c.want) << c.name;
    EXPECT_EQ(TakeJsonRawField(std::string(c.body), c.key, c.variant), c.want) << c.name;
  }
}

// The taken value is the body's own buffer, cut down: a large input is not copied.
TEST(TakeJsonRawFieldTest, KeepsTheBodysBuffer) {
  std::string body = R"({"cmd":"run_skill","input":{"pad":")" + std::string(100000, 'x') + R"("},"z":1})";
  const char* buffer = body.data();
  const std::string input = TakeJsonRawField(std::move(body), "input", FieldVariant::kSocket);
  EXPECT_EQ(input.data(), buffer);
  EXPECT_EQ(input, R"({"pad":")" + std::string(100000, 'x') + R"("})");
}

}  // namespace
}  // namespace tessicore::json
