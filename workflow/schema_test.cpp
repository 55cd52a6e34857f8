/*
 * Pins down the schema subset through its public functions, mostly with tables of schema text,
 * input text and expected error text. The two error helpers turn a result into a string, with ""
 * for success, so a row fixes both the code and the member path. Separate tests cover defaults,
 * allOf rules, the entry points with empty or null arguments, and the path queries.
 */
#include "workflow/schema.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/json_object.h"

namespace workflow {
namespace {

using base::json::Object;
using base::json::Value;

using base::testkit::JsonObject;

// Compares objects by their written JSON. The result is dereferenced unchecked, so it suits only
// values that can be written.
std::string W(const Object& o) { return *base::json::Write(Value(o)); }

// The error text of normalising input against schema ("" on success).
std::string NormalizeError(std::string_view schema, std::string_view input) {
  const Object in = JsonObject(input);
  auto r = NormalizeInput(schema, &in);
  return r ? "" : r.error().text();
}

// The counterpart for output checking, where paths begin at "node.output" and no defaults are
// filled in.
std::string OutputError(std::string_view schema, std::string_view output) {
  const Object out = JsonObject(output);
  auto r = ValidateOutput(schema, &out);
  return r ? "" : r.error().text();
}

// Each row isolates one keyword or one combination, and the raw input passes through the whole
// normalising route. Rows expecting "" matter as much as the failures: they fix which malformed or
// unknown keywords are ignored.
TEST(SchemaSubset, ValueChecks) {
  struct Case {
    std::string schema, input, error;
  };
  const Case cases[] = {
      {R"({"properties":{"a":{"type":["string","null"]}}})", R"({"a":"x"})", ""},
      {R"({"properties":{"a":{"type":["string","null"]}}})", R"({"a":1})",
       "workflow_schema_type_invalid:workflow.input.a"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":null})", ""},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":3})", ""},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":3.0})", ""},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":3.5})",
       "workflow_schema_type_invalid:workflow.input.a"},
      {R"({"properties":{"a":{"type":"number"}}})", R"({"a":3.5})", ""},
      {R"({"properties":{"a":{"type":"unicorn"}}})", R"({"a":"x"})",
       "workflow_schema_type_invalid:workflow.input.a"},
      {R"({"properties":{"a":{"type":"unicorn"}}})", R"({"a":null})", ""},
      {R"({"properties":{"a":{"type":5}}})", R"({"a":[]})", ""},
      {R"({"properties":{"a":{"type":[5,true]}}})", R"({"a":{}})", ""},
      {R"({"properties":{"a":{"type":["unicorn",5]}}})", R"({"a":{}})",
       "workflow_schema_type_invalid:workflow.input.a"},
      {R"({"properties":{"a":{"type":"boolean"}}})", R"({"a":0})",
       "workflow_schema_type_invalid:workflow.input.a"},
      {R"({"properties":{"a":{"minLength":1}}})", R"({"a":""})",
       "workflow_schema_min_length:workflow.input.a"},
      {R"({"properties":{"a":{"minLength":1}}})", R"({"a":"é"})", ""},
      {R"({"properties":{"a":{"minLength":2}}})", R"({"a":"é"})",
       "workflow_schema_min_length:workflow.input.a"},
      {R"({"properties":{"a":{"minLength":2.5}}})", R"({"a":"ab"})",
       "workflow_schema_min_length:workflow.input.a"},
      {R"({"properties":{"a":{"minItems":2}}})", R"({"a":[1]})",
       "workflow_schema_min_items:workflow.input.a"},
      {R"({"properties":{"a":{"minItems":"2"}}})", R"({"a":[1]})", ""},
      {R"({"required":["a"]})", R"({"a":null})", ""},
      {R"({"required":["a", 5, ""]})", R"({})", "workflow_schema_required:workflow.input.a"},
      {R"({"properties":{"address":{"type":"object","properties":{"city":{"type":"string"}}}}})",
       R"({"address":{"city":7}})", "workflow_schema_type_invalid:workflow.input.address.city"},
      // Elements of arrays are never checked.
      {R"({"properties":{"a":{"type":"array","items":{"type":"string"}}}})", R"({"a":[1,{"x":2}]})", ""},
      // Ignored keywords, and the root schema's own type.
      {R"({"type":"string","enum":[1],"properties":{"a":{"pattern":"^x$","maxLength":0}}})", R"({"a":"yy"})",
       ""},
      // A member schema that is not an object imposes nothing.
      {R"({"properties":{"a":true}})", R"({"a":1})", ""},
      // The required check follows the listed members.
      {R"({"properties":{"a":{"type":"string"}},"required":["b"]})", R"({"a":1})",
       "workflow_schema_type_invalid:workflow.input.a"},
  };
  // The schema and input are printed on failure because the rows carry no names.
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeError(c.schema, c.input), c.error) << c.schema << " / " << c.input;
}

// Covers filling at two levels, a null default, and a supplied member winning over its default.
TEST(SchemaSubset, Defaults) {
  const Object in = JsonObject(R"({"keep":1})");
  // opts is absent, so it starts as {"x":1}; the walk then enters it and adds y. n receives an
  // explicit null, and keep holds 1 already, so its default 2 is not used.
  auto r = NormalizeInput(R"({"properties":{
      "opts":{"type":"object","default":{"x":1},"properties":{"y":{"default":"dy"}}},
      "n":{"default":null},
      "keep":{"default":2}}})",
                          &in);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The expected text has its keys in alphabetical order, although the schema lists opts first.
  EXPECT_EQ(W(*r), R"({"keep":1,"n":null,"opts":{"x":1,"y":"dy"}})");
  EXPECT_EQ(W(in), R"({"keep":1})");  // the caller's object is unchanged

  // A default that fails the member's own type is reported.
  EXPECT_EQ(NormalizeError(R"({"properties":{"a":{"type":"string","default":3}}})", "{}"),
            "workflow_schema_type_invalid:workflow.input.a");
}

// One shared schema serves all rows, so each input has to avoid the rules it is not about.
TEST(SchemaSubset, AllOfRules) {
  struct Case {
    std::string schema, input, error;
  };
  // The first rule fires whenever kind is "mail", including by default, which is why the later
  // rows set kind to "sms". The empty condition, the rule without an if and the plain string must
  // never fire; if one did, its "never" or "nope" would show up in the error text.
  const std::string rule = R"({"properties":{"kind":{"default":"mail"}},"allOf":[
      {"if":{"properties":{"kind":{"const":"mail"}}},"then":{"required":["to"]}},
      {"if":{},"then":{"required":["never"]}},
      {"if":{"properties":{"n":{"const":1}}},"then":{"required":["one"]}},
      {"if":{"required":["flag"]},"then":{"properties":{"flag":{"type":"boolean"}}}},
      {"then":{"required":["nope"]}},
      "junk"]})";
  const Case cases[] = {
      {rule, R"({"to":"a"})", ""},
      // The rule sees the member filled in by its default.
      {rule, R"({})", "workflow_schema_required:workflow.input.to"},
      {rule, R"({"kind":"sms"})", ""},
      // const compares display texts: the string "1" matches the number 1.
      {rule, R"({"kind":"sms","n":"1"})", "workflow_schema_required:workflow.input.one"},
      {rule, R"({"kind":"sms","n":1.0})", "workflow_schema_required:workflow.input.one"},
      {rule, R"({"kind":"sms","flag":"yes"})", "workflow_schema_type_invalid:workflow.input.flag"},
  };
  // For {} the walk fills kind with "mail", the first rule fires, and the missing to is reported.
  // With "sms" and n as 1.0, the display text equals that of const 1, so one becomes required.
  for (const auto& c : cases) EXPECT_EQ(NormalizeError(c.schema, c.input), c.error) << c.input;
}

// Covers the arguments that bypass or stop the walk: empty text, null input, null schema, and
// texts that are not a single JSON object.
TEST(SchemaSubset, NormalizeInputEntryPoints) {
  const Object in = JsonObject(R"({"a":{"b":[1]}})");
  auto copy = NormalizeInput("", &in);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(W(*copy), R"({"a":{"b":[1]}})");
  // With neither schema nor input the result is still an object, an empty one, rather than an
  // error.
  auto none = NormalizeInput("", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Two valid JSON values of the wrong kind, an unfinished object, and two objects in a row. All
  // give the same bare code, with no path attached.
  for (const char* bad : {"[1]", "\"x\"", "{", "{} {}"}) {
    auto r = NormalizeInput(bad, &in);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), kInputSchemaInvalid);
  }
  // Text holding the literal null is accepted as a schema without keywords, unlike the other
  // non-objects above.
  EXPECT_TRUE(NormalizeInput("null", &in).has_value());

  // Numbers of the copy are 64-bit floats: integers above 2^53 round.
  const Object big = JsonObject(R"({"n":9007199254740993})");
  // The schema imposes nothing on n, so the change comes from the copy alone. 9007199254740993 is
  // 2^53 + 1, halfway between two representable floats, and rounds to the even neighbour ending in
  // 992.
  auto r = NormalizeInput(R"({"type":"object"})", &big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(W(*r), R"({"n":9007199254740992})");

  const Object resp = JsonObject(R"({})");
  // Without a schema the response is copied and returned unchecked.
  auto nr = NormalizeObject(nullptr, &resp, kPathInteractionResponse);
  ASSERT_TRUE(nr.has_value());
  const Object schema = JsonObject(R"({"required":["answer"]})");
  // A null input is treated as {}, so the required answer is missing. The error also shows that
  // the path prefix comes from the caller.
  auto missing = NormalizeObject(&schema, nullptr, kPathInteractionResponse);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "workflow_schema_required:interaction.response.answer");
}

// Uses the same walk as normalising, but with defaults off and another path prefix.
TEST(SchemaSubset, ValidateOutput) {
  EXPECT_EQ(OutputError("", R"({"x":1})"), "");
  EXPECT_EQ(OutputError("[]", "{}"), "workflow_output_schema_invalid");
  // No defaults: a required member that only has a default is missing.
  EXPECT_EQ(OutputError(R"({"properties":{"a":{"default":1}},"required":["a"]})", "{}"),
            "workflow_schema_required:node.output.a");
  EXPECT_EQ(OutputError(R"({"properties":{"a":{"type":"object","properties":{"b":{"type":"string"}}}}})",
                        R"({"a":{"b":false}})"),
            "workflow_schema_type_invalid:node.output.a.b");
  // A null output stands for an empty object: a typed member that is absent passes here, while the
  // required one on the next line fails.
  EXPECT_TRUE(ValidateOutput(R"({"properties":{"a":{"type":"string"}}})", nullptr).has_value());
  EXPECT_FALSE(ValidateOutput(R"({"required":["a"]})", nullptr).has_value());
}

// Runs both queries over the same paths, since they differ exactly where a member is listed but
// neither required nor defaulted.
TEST(SchemaSubset, GuaranteedAndDeclaredPaths) {
  // Each member shows one way to be present or not: title is required under another case, Title2
  // only through a rule, withdef by its default, and leaf has a schema that is not an object.
  const std::string schema = R"({"properties":{
      "title":{"type":"string"},
      "Title2":{"type":"string"},
      "withdef":{"default":"x"},
      "addr":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]},
      "leaf":true},
    "required":["Title","addr","leaf"],
    "allOf":[{"if":{"required":["title"]},"then":{"required":["Title2"]}}]})";
  using P = std::vector<std::string>;
  struct Case {
    P path;
    bool guaranteed, declared;
  };
  // "addr","city" holds because both levels require their member. leaf itself is fine, but
  // "leaf","x" fails in both queries because true declares no properties.
  const Case cases[] = {
      {{}, true, true},          {{"title"}, true, true},  // required names Title: case folding
      {{"Title2"}, false, true},                           // required only by an allOf rule
      {{"withdef"}, true, true}, {{"addr", "city"}, true, true}, {{"addr", "zip"}, false, false},
      {{"leaf"}, true, true},    {{"leaf", "x"}, false, false},  {{"nope"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SchemaPathGuaranteed(schema, c.path), c.guaranteed) << (c.path.empty() ? "" : c.path[0]);
    EXPECT_EQ(SchemaMapPathDeclaredRaw(schema, c.path), c.declared) << (c.path.empty() ? "" : c.path[0]);
  }
  // The queries disagree on an empty text: every path is guaranteed, yet no non-empty path is
  // declared.
  EXPECT_TRUE(SchemaPathGuaranteed("", P{"a"}));
  EXPECT_FALSE(SchemaMapPathDeclaredRaw("", P{"a"}));
  EXPECT_TRUE(SchemaMapPathDeclaredRaw("", P{}));
  EXPECT_FALSE(SchemaPathGuaranteed("[1]", P{"a"}));
  EXPECT_FALSE(SchemaMapPathDeclaredRaw("not json", P{"a"}));
  // null reads as an empty schema, not as an absent one, so it lists no members and guarantees
  // nothing.
  EXPECT_FALSE(SchemaPathGuaranteed("null", P{"a"}));

  // Normalising still demands the exact name.
  EXPECT_EQ(NormalizeError(R"({"properties":{"title":{}},"required":["Title"]})", R"({"title":"x"})"),
            "workflow_schema_required:workflow.input.Title");
}

}  // namespace
}  // namespace workflow
