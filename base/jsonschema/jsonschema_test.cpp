#include "base/jsonschema/jsonschema.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"

extern char** environ;

namespace base::jsonschema {
namespace {

constexpr const char* kResource = "urn:tessiva:application-preparation";
constexpr const char* kDraft4 = R"("$schema":"http://json-schema.org/draft-04/schema#")";
constexpr const char* kDraft7 = R"("$schema":"http://json-schema.org/draft-07/schema#")";

struct Case {
  std::string schema;
  std::vector<std::string> instances;
};

std::string D4(const std::string& body) { return std::string("{") + kDraft4 + "," + body + "}"; }
std::string D7(const std::string& body) { return std::string("{") + kDraft7 + "," + body + "}"; }

// Schemas and instances on which this validator must agree with python3-jsonschema.
std::vector<Case> OracleCases() {
  return {
      {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})",
       {"{}", R"({"a":"x"})", R"({"a":1})", R"({"b":1})", "[]", "null"}},
      {R"({"type":"integer"})", {"1", "1.0", "1.5", "\"1\"", "true", "-9007199254740993"}},
      {D4(R"("type":"integer")"), {"1", "1.0"}},
      {R"({"type":["string","null"]})", {"null", "\"a\"", "0"}},
      {R"({"type":"string","minLength":2,"maxLength":3})",
       {"\"a\"", "\"ab\"", "\"\\u00e4\\u00f6\\u00fc\"", "\"abcd\"", "\"\\ud83d\\ude00\\ud83d\\ude00\""}},
      {R"({"minLength":2.0})", {"\"a\"", "\"ab\""}},
      {R"({"maxLength":3})", {"\"ab\\u0000cdef\"", "\"\\u0000\\u0000\\u0000\""}},
      {R"({"pattern":"^[a-z]+$"})", {"\"abc\"", "\"aBc\"", "5"}},
      {R"({"pattern":"b"})", {"\"abc\"", "\"xyz\""}},
      {R"({"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":false})",
       {R"({"x-a":1})", R"({"x-a":"s"})", R"({"y":1})", "{}"}},
      {R"({"properties":{"x-a":{"maxLength":2}},"patternProperties":{"a":{"type":"string"},"^y":{"minimum":3}},"additionalProperties":{"type":"boolean"}})",
       {R"({"x-a":"ab"})", R"({"x-a":"abc"})", R"({"x-a":1})", R"({"ya":"s"})", R"({"ya":5})", R"({"yb":2})", R"({"z":true})", R"({"z":1})"}},
      {R"({"items":{"patternProperties":{"^n":{"$ref":"#"}}}})", {R"([{"n":[]}])", R"([{"n":[{"n":5}]}])", R"([{"n":{}}])"}},
      {R"({"patternProperties":{"\\d":true}, "additionalProperties":false})", {R"({"a1":0})", R"({"ab":0})"}},
      {R"({"enum":[1,"a",null,{"k":[1]}]})", {"1", "1.0", "\"a\"", "null", R"({"k":[1]})", R"({"k":[2]})", "true"}},
      {R"({"const":{"a":1}})", {R"({"a":1})", R"({"a":1.0})", R"({"a":2})", "1"}},
      {R"({"const":false})", {"false", "0", "null"}},
      {R"({"$defs":{"pos":{"type":"integer","minimum":0}},"type":"array","items":{"$ref":"#/$defs/pos"}})",
       {"[1,2]", "[-1]", "[]", "[1.5]"}},
      {R"({"type":"object","properties":{"child":{"$ref":"#"}},"additionalProperties":false})",
       {R"({"child":{"child":{}}})", R"({"child":{"x":1}})"}},
      {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":2})", {"\"ab\"", "\"abc\"", "1"}},
      {D7(R"("definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","maxLength":2)"), {"\"abc\"", "1"}},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
       {R"(["a",1])", R"(["a",1,2])", "[1]", R"(["a"])"}},
      {R"({"prefixItems":[{"type":"string"}]})", {R"(["a",5])", "[5]"}},
      {R"({"items":{"type":"integer"},"additionalItems":false})", {"[1,2]", "[\"a\"]"}},
      {D7(R"("items":[{"type":"string"}],"additionalItems":{"type":"integer"})"), {R"(["a",1])", R"(["a","b"])"}},
      {R"({"dependentRequired":{"a":["b"]}})", {R"({"a":1})", R"({"a":1,"b":2})", R"({"b":1})"}},
      {R"({"dependentSchemas":{"a":{"required":["c"]}},"dependentRequired":{"a":["b"]}})",
       {R"({"a":1,"b":1})", R"({"a":1,"c":1})", R"({"a":1,"b":1,"c":1})"}},
      {D7(R"("dependencies":{"a":["b"],"c":{"required":["d"]}})"),
       {R"({"a":1})", R"({"c":1})", R"({"a":1,"b":1,"c":1,"d":1})"}},
      {R"({"dependencies":{"a":["b"]}})", {R"({"a":1})"}},
      {R"({"if":{"properties":{"k":{"const":"n"}}},"then":{"required":["n"]},"else":{"required":["s"]}})",
       {R"({"k":"n"})", R"({"k":"n","n":1})", R"({"k":"x"})", R"({"k":"x","s":1})"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", {"1", "3", "1.5", "\"x\""}},
      {R"({"anyOf":[{"type":"integer"},{"type":"string"}],"not":{"const":"no"}})", {"1", "\"a\"", "\"no\"", "null"}},
      {R"({"type":"string","format":"email"})", {"\"not-an-email\""}},
      {R"({"properties":{"when":{"format":"date-time","maxLength":4}}})", {R"({"when":"x"})", R"({"when":"xxxxx"})"}},
      {R"({"contentEncoding":"base64","contentMediaType":"application/json"})", {"\"!!!\""}},
      {R"({"uniqueItems":true})", {"[1,2]", "[1,1]", "[1,1.0]", R"([{"a":1},{"a":1}])", "[true,1]"}},
      {R"({"exclusiveMinimum":0,"maximum":10})", {"0", "0.1", "10", "10.5"}},
      {D4(R"("minimum":0,"exclusiveMinimum":true)"), {"0", "1"}},
      {R"({"multipleOf":0.5})", {"1.5", "1.25"}},
      {R"({"multipleOf":3})", {"9", "10"}},
      {R"({"propertyNames":{"maxLength":2}})", {R"({"ab":1})", R"({"abc":1})"}},
      {R"({"properties":{"p":{"propertyNames":{"pattern":"^a"},"minProperties":1}}})",
       {R"({"p":{"ab":1}})", R"({"p":{"b":1}})", R"({"p":{}})"}},
      {R"({"dependentSchemas":{"a":{"required":["x"]},"b":{"required":["y"]}}})",
       {R"({"b":1})", R"({"b":1,"y":1})", R"({"a":1,"x":1})"}},
      {R"({"contains":{"type":"integer"}})", {R"(["a",1])", R"(["a"])", "[]"}},
      {R"({"minProperties":1,"maxProperties":2,"minItems":1,"maxItems":2})", {"{}", R"({"a":1})", R"({"a":1,"b":2,"c":3})", "[]", "[1,2,3]"}},
      {R"({"properties":{"a":false,"b":true}})", {R"({"a":1})", R"({"b":1})", "{}"}},
      {"false", {"1", "null"}},
      {R"({"$defs":{"x":{"$anchor":"pos","minimum":0}},"items":{"$ref":"#pos"}})", {"[1]", "[-1]"}},
      {R"({"$id":"https://example.com/root.json","$defs":{"a":{"$id":"item.json","type":"string"}},"items":{"$ref":"item.json"}})",
       {R"(["a"])", "[1]"}},
      {R"({"properties":{"a":{"$ref":"urn:tessiva:application-preparation#/$defs/s"}},"$defs":{"s":{"type":"string"}}})",
       {R"({"a":"x"})", R"({"a":1})"}},
      {R"({"properties":{"a~b":{"type":"string"},"c":{"$ref":"#/properties/a~0b"}}})", {R"({"c":"x"})", R"({"c":1})"}},
      {R"({"required":["a","b"]})", {R"({"a":1})", R"({"a":1,"b":null})", "[]"}},
      {R"({"enum":[true]})", {"1", "true"}},
      {R"({"const":1})", {"true", "1.0"}},
      {R"({"not":{}})", {"1"}},
      {R"({"if":{"type":"string"}})", {"1", "\"a\""}},
      {R"({"definitions":{"a":{"type":"string"}},"$ref":"#/definitions/a"})", {"\"a\"", "1"}},
      {R"({"$id":"http://example.com/r","$defs":{"b":{"$id":"b","$defs":{"s":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/s"}}}},"$ref":"b"})",
       {R"({"x":"a"})", R"({"x":1})"}},
      {D7(R"("definitions":{"p":{"$id":"#pos","minimum":0}},"items":{"$ref":"#pos"})"), {"[1]", "[-1]"}},
      {R"({"type":"number","maximum":9007199254740993})", {"9007199254740992", "1e300"}},
      // Schemas that python3-jsonschema's meta-schema check refuses.
      {D4(R"("required":[])"), {}},
      {R"({"$defs":{"a":{"$id":"#frag"}}})", {}},
      {R"({"type":"strnig"})", {}},
      {R"({"minLength":-1})", {}},
      {R"({"required":"a"})", {}},
      {R"({"properties":{"a":5}})", {}},
      {R"({"enum":5})", {}},
      {R"({"allOf":[]})", {}},
      {D4(R"("properties":{"a":true})"), {}},
      {D4(R"("maxLength":2.0)"), {}},
      {R"({"multipleOf":0})", {}},
      {R"({"items":[{"type":"string"}]})", {}},
      {R"({"type":["string","string"]})", {}},
  };
}

// Runs the oracle with the given stdin and returns its stdout lines.
std::vector<std::string> RunOracle(const std::string& input) {
  char dir_template[] = "/tmp/jsonschema_oracle_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
  std::ofstream(in_path) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string script = std::string(TESSIVA_TESTDATA_DIR) + "/oracle.py";
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(), const_cast<char*>(kResource), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start /usr/bin/python3 (python3-jsonschema is needed)";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "oracle failed; is python3-jsonschema installed?";
  std::ifstream out(out_path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  rmdir(dir);
  return lines;
}

TEST(JsonSchema, AgreesWithPythonJsonschema) {
  auto cases = OracleCases();
  std::string input;
  for (const auto& c : cases) {
    input += "S " + c.schema + "\n";
    for (const auto& i : c.instances) input += "I " + i + "\n";
  }
  std::vector<std::string> verdicts = RunOracle(input);
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_LT(n, verdicts.size());
    auto schema = Compile(c.schema, {.resource_id = kResource});
    bool oracle_ok = verdicts[n++] == "ok";
    EXPECT_EQ(schema.has_value(), oracle_ok)
        << c.schema << (schema ? "" : " -> " + schema.error().text());
    for (const auto& inst : c.instances) {
      ASSERT_LT(n, verdicts.size());
      bool want = verdicts[n++] == "valid";
      if (!schema) continue;
      auto st = schema->Validate(inst);
      EXPECT_EQ(st.has_value(), want) << c.schema << " with " << inst;
      if (!st) {
        EXPECT_EQ(st.error().code(), kMismatch);
      }
    }
  }
  EXPECT_EQ(n, verdicts.size());
}

// Keywords and references this validator cannot honour are refused, not ignored.
TEST(JsonSchema, RefusesWhatItCannotHonour) {
  const std::vector<std::string> refused = {
      R"({"unevaluatedProperties":false})",
      R"({"properties":{"a":{"unevaluatedItems":false}}})",
      R"({"contains":{"type":"integer"},"minContains":2})",
      R"({"maxContains":2})",
      R"({"$dynamicAnchor":"meta"})",
      R"({"items":{"$dynamicRef":"#meta"}})",
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$recursiveRef":"#"})",
      R"({"$vocabulary":{}})",
      R"({"$ref":"https://example.com/other.json"})",
      R"({"$ref":"#/$defs/missing"})",
      R"({"$ref":"#nowhere"})",
      R"({"$schema":"https://example.com/my-dialect"})",
      R"J({"pattern":"("})J",
      R"J({"pattern":"(?=a)"})J",
      R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
      R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
      R"({"anyOf":[{"not":{"$ref":"#"}}]})",
      R"({"type":"object")",
      R"({} {})",
  };
  for (const auto& s : refused) {
    auto r = Compile(s, {.resource_id = kResource});
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().code(), kSchemaInvalid) << s;
  }
  // Draft 7 has none of these keywords: they are plain annotations there.
  EXPECT_TRUE(Compile(D7(R"("unevaluatedProperties":false,"minContains":9)"), {.resource_id = kResource}));
}

TEST(JsonSchema, InstanceTextMustBeOneValue) {
  auto s = Compile(R"({"type":"object"})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  for (const char* bad : {"", "{", "{} {}", "{}x", "[1,]", "NaN"}) {
    auto st = s->Validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().code(), kInstanceInvalid) << bad;
  }
  EXPECT_TRUE(s->Validate(" {} \n"));
  // A repeated member counts with its last value, as python's reader has it.
  auto t = Compile(R"({"properties":{"a":{"type":"string"}}})", {.resource_id = kResource});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Validate(R"({"a":1,"a":"x"})"));
  EXPECT_FALSE(t->Validate(R"({"a":"x","a":1})"));
}

TEST(JsonSchema, MismatchNamesThePlace) {
  auto s = Compile(R"({"properties":{"a":{"properties":{"b":{"type":"string"}}}}})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  auto st = s->Validate(R"({"a":{"b":1}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kMismatch);
  EXPECT_NE(st.error().text().find("[a][b]"), std::string::npos) << st.error().text();
}

TEST(JsonSchema, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto s = Compile(R"({"items":{"$ref":"#"}})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  auto st = s->Validate(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kInstanceInvalid);
  std::string deep_schema;
  for (int i = 0; i < 2000; ++i) deep_schema += R"({"not":)";
  deep_schema += "{}" + std::string(2000, '}');
  auto r = Compile(deep_schema, {.resource_id = kResource});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kSchemaInvalid);
}

TEST(JsonSchema, ValuesAlreadyRead) {
  auto schema = base::json::Read(R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})");
  ASSERT_TRUE(schema);
  auto s = CompileValue(*schema, {.resource_id = kResource});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ValidateValue(*base::json::Read("3")));
  // Draft 4 tells 1.0 from 1: the literal as read is what gets validated.
  EXPECT_FALSE(s->ValidateValue(*base::json::Read("1.0")));
  EXPECT_FALSE(s->ValidateValue(base::json::Value("3")));
}

TEST(JsonSchema, DraftFollowsDollarSchema) {
  EXPECT_EQ(Compile("{}", {.resource_id = kResource})->draft(), Draft::k2020_12);
  EXPECT_EQ(Compile(D4("\"type\":\"object\""), {.resource_id = kResource})->draft(), Draft::k4);
  EXPECT_EQ(Compile(R"({"$schema":"http://json-schema.org/draft-06/schema"})", {.resource_id = kResource})->draft(),
            Draft::k6);
  EXPECT_EQ(Compile(R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})", {.resource_id = kResource})->draft(),
            Draft::k2019_09);
}

}  // namespace
}  // namespace base::jsonschema
