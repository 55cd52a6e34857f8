/*
 * Exercises ValidatePreparationJSON from outside, comparing the returned code, with an empty
 * string for success. The cases cover the size limit, the closed-object rule, value checks, and
 * how formats, references and a named draft are treated.
 */
#include "application/pluginapi/preparation.h"

#include <string>

#include <gtest/gtest.h>

namespace application::pluginapi {
namespace {

// "tone" is optional, as there is no "required" list, so an empty object is a valid value.
constexpr const char* kOneString =
    R"({"type":"object","properties":{"tone":{"type":"string"}},"additionalProperties":false})";

std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// A closed schema padded with blanks to exactly n bytes.
std::string SchemaOfSize(size_t n) {
  std::string s = kOneString;
  // The blanks go just before the final brace, where JSON allows white space, so the meaning is
  // unchanged. The size asked for must not be below the length of kOneString, or the unsigned
  // subtraction wraps.
  s.insert(s.size() - 1, n - s.size(), ' ');
  return s;
}

// The check uses ">", so 65536 bytes pass and 65537 fail.
TEST(PreparationSchema, SizeLimitIsInclusive) {
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(SchemaOfSize(65536), R"({"tone":"calm"})")), "");
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(SchemaOfSize(65537), R"({"tone":"calm"})")),
            "application_preparation_schema_too_large");
}

TEST(PreparationSchema, MustBeAClosedObjectSchema) {
  for (
      const char* schema : {
          R"({"type":"object"})",
          R"({"type":"object","additionalProperties":true})",
          R"({"type":"object","additionalProperties":{}})",
          R"({"type":["object"],"additionalProperties":false})",
          R"({"type":"array","additionalProperties":false})",
          R"([{"type":"object","additionalProperties":false}])",
          R"({"type":"object","additionalProperties":false} {})",
          "not json",
          // Ordinary JSON Schema rules still apply after the closed-object check.
          R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"strnig"}}})",
          R"({"type":"object","additionalProperties":false,"unevaluatedProperties":5})",
          R"({"type":"object","additionalProperties":false,"properties":{"a":{"$ref":"https://example.com/s.json"}}})",
      }) {
    // The value "{}" would suit an open object schema as well, so the expected code can only come
    // from the schema check.
    EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, "{}")), "application_preparation_schema_invalid")
        << schema;
  }
}

TEST(PreparationSchema, ValuesAreValidated) {
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(kOneString, R"({"tone":"calm"})")), "");
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(kOneString, "{}")), "");
  // Covers an undeclared member, a wrong type, broken text, trailing text after a valid object,
  // and a value that is not an object.
  for (const char* value :
       {R"({"tone":"calm","pace":1})", R"({"tone":5})", "not json", R"({"tone":"a"} {})", "[]"}) {
    EXPECT_EQ(CodeOf(ValidatePreparationJSON(kOneString, value)), "application_preparation_value_invalid")
        << value;
  }
}

TEST(PreparationSchema, FormatIsAnAnnotation) {
  const char* schema =
      R"({"type":"object","additionalProperties":false,
          "properties":{"at":{"type":"string","format":"date-time","maxLength":8}}})";
  // "whenever" is no date-time but has exactly 8 characters, so it passes. The next value has 13
  // and fails on maxLength, which shows that the other keywords still apply.
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"at":"whenever"})")), "");
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"at":"much too long"})")),
            "application_preparation_value_invalid");
}

TEST(PreparationSchema, ReferencesResolveInsideTheResource) {
  const char* schema =
      R"({"$defs":{"level":{"type":"integer","minimum":1}},"type":"object","additionalProperties":false,
          "properties":{"a":{"$ref":"#/$defs/level"},
                        "b":{"$ref":"urn:tessiva:application-preparation#/$defs/level"}}})";
  // "a" refers by fragment and "b" by the full resource name that preparationSchema gives the
  // compiler; both reach "level". The 0 below fails its minimum of 1, proving that the full name
  // is really followed.
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"a":1,"b":2})")), "");
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"b":0})")), "application_preparation_value_invalid");
}

TEST(PreparationSchema, NamedDialectIsHonoured) {
  // Draft 7: the siblings of "$ref" do not apply.
  const char* schema =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","additionalProperties":false,
          "definitions":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/definitions/s","maxLength":1}}})";
  // "long" has 4 characters and would break maxLength 1 if that sibling counted, as it does under
  // the default draft 2020-12. The number below still fails, because the reference itself applies.
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"a":"long"})")), "");
  EXPECT_EQ(CodeOf(ValidatePreparationJSON(schema, R"({"a":1})")), "application_preparation_value_invalid");
}

}  // namespace
}  // namespace application::pluginapi
