/*
 * Checks Compile, CompileValue and the two Validate forms from three sides: against a Python
 * validator run as a child process, against tables of fixed verdicts, and with single tests for
 * error codes, nesting depth and values built in memory. The comparison writes its table of
 * schemas and instances to one text, runs the oracle once and then walks its answer lines in the
 * same order, so input and output must stay in step. The fixed tables go through ExpectVerdicts
 * and need no child process; they also hold cases where the Python validator cannot serve as the
 * measure. Nearly all schemas are compiled with the same resource id, which the oracle receives
 * too.
 */
#include "base/jsonschema/jsonschema.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/testkit/small_stack.h"
#include "base/testkit/temp_dir.h"

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn so
// that the oracle runs with the environment of the test.
extern char** environ;

namespace base::jsonschema {
namespace {

// Base URI for both validators: Compile takes it as resource_id and the oracle as its first
// argument. One oracle case spells it out inside a "$ref", so a change here must be made there as
// well, or that reference no longer points into its own schema.
constexpr const char* kResource = "urn:tessiva:application-preparation";
// A bare member without braces, which D4 puts in front of a schema's other members.
constexpr const char* kDraft4 = R"("$schema":"http://json-schema.org/draft-04/schema#")";
constexpr const char* kDraft7 = R"("$schema":"http://json-schema.org/draft-07/schema#")";

// One schema and the instances to try on it. Both are sent to the oracle one per line, so neither
// may contain a raw line feed. An empty instance list compares only whether the schema compiles.
struct Case {
  std::string schema;
  std::vector<std::string> instances;
};

// Completes a schema from its members: D4 of "type":"integer" gives an object holding "$schema"
// and "type". The comma is added unconditionally, so the body must hold at least one member; an
// empty one would leave a trailing comma, which is not JSON.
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
       {R"({"x-a":"ab"})", R"({"x-a":"abc"})", R"({"x-a":1})", R"({"ya":"s"})", R"({"ya":5})", R"({"yb":2})",
        R"({"z":true})", R"({"z":1})"}},
      {R"({"items":{"patternProperties":{"^n":{"$ref":"#"}}}})",
       {R"([{"n":[]}])", R"([{"n":[{"n":5}]}])", R"([{"n":{}}])"}},
      {R"({"patternProperties":{"\\d":true}, "additionalProperties":false})", {R"({"a1":0})", R"({"ab":0})"}},
      {R"({"enum":[1,"a",null,{"k":[1]}]})",
       {"1", "1.0", "\"a\"", "null", R"({"k":[1]})", R"({"k":[2]})", "true"}},
      {R"({"const":{"a":1}})", {R"({"a":1})", R"({"a":1.0})", R"({"a":2})", "1"}},
      {R"({"const":false})", {"false", "0", "null"}},
      {R"({"$defs":{"pos":{"type":"integer","minimum":0}},"type":"array","items":{"$ref":"#/$defs/pos"}})",
       {"[1,2]", "[-1]", "[]", "[1.5]"}},
      {R"({"type":"object","properties":{"child":{"$ref":"#"}},"additionalProperties":false})",
       {R"({"child":{"child":{}}})", R"({"child":{"x":1}})"}},
      {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":2})", {"\"ab\"", "\"abc\"", "1"}},
      {D7(R"("definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","maxLength":2)"),
       {"\"abc\"", "1"}},
      {R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
       {R"(["a",1])", R"(["a",1,2])", "[1]", R"(["a"])"}},
      {R"({"prefixItems":[{"type":"string"}]})", {R"(["a",5])", "[5]"}},
      {R"({"items":{"type":"integer"},"additionalItems":false})", {"[1,2]", "[\"a\"]"}},
      {D7(R"("items":[{"type":"string"}],"additionalItems":{"type":"integer"})"),
       {R"(["a",1])", R"(["a","b"])"}},
      {R"({"dependentRequired":{"a":["b"]}})", {R"({"a":1})", R"({"a":1,"b":2})", R"({"b":1})"}},
      {R"({"dependentSchemas":{"a":{"required":["c"]}},"dependentRequired":{"a":["b"]}})",
       {R"({"a":1,"b":1})", R"({"a":1,"c":1})", R"({"a":1,"b":1,"c":1})"}},
      {D7(R"("dependencies":{"a":["b"],"c":{"required":["d"]}})"),
       {R"({"a":1})", R"({"c":1})", R"({"a":1,"b":1,"c":1,"d":1})"}},
      {R"({"dependencies":{"a":["b"]}})", {R"({"a":1})"}},
      {R"({"if":{"properties":{"k":{"const":"n"}}},"then":{"required":["n"]},"else":{"required":["s"]}})",
       {R"({"k":"n"})", R"({"k":"n","n":1})", R"({"k":"x"})", R"({"k":"x","s":1})"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", {"1", "3", "1.5", "\"x\""}},
      {R"({"anyOf":[{"type":"integer"},{"type":"string"}],"not":{"const":"no"}})",
       {"1", "\"a\"", "\"no\"", "null"}},
      {R"({"type":"string","format":"email"})", {"\"not-an-email\""}},
      {R"({"properties":{"when":{"format":"date-time","maxLength":4}}})",
       {R"({"when":"x"})", R"({"when":"xxxxx"})"}},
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
      {R"({"minProperties":1,"maxProperties":2,"minItems":1,"maxItems":2})",
       {"{}", R"({"a":1})", R"({"a":1,"b":2,"c":3})", "[]", "[1,2,3]"}},
      {R"({"properties":{"a":false,"b":true}})", {R"({"a":1})", R"({"b":1})", "{}"}},
      {"false", {"1", "null"}},
      {R"({"$defs":{"x":{"$anchor":"pos","minimum":0}},"items":{"$ref":"#pos"}})", {"[1]", "[-1]"}},
      {R"({"$id":"https://example.com/root.json","$defs":{"a":{"$id":"item.json","type":"string"}},"items":{"$ref":"item.json"}})",
       {R"(["a"])", "[1]"}},
      {R"({"properties":{"a":{"$ref":"urn:tessiva:application-preparation#/$defs/s"}},"$defs":{"s":{"type":"string"}}})",
       {R"({"a":"x"})", R"({"a":1})"}},
      {R"({"properties":{"a~b":{"type":"string"},"c":{"$ref":"#/properties/a~0b"}}})",
       {R"({"c":"x"})", R"({"c":1})"}},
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
      // Annotations collected for unevaluatedProperties/unevaluatedItems.
      {R"({"properties":{"a":true},"allOf":[{"properties":{"b":true}}],"unevaluatedProperties":false})",
       {R"({"a":1,"b":1})", R"({"a":1,"c":1})", "{}"}},
      {R"({"allOf":[{"properties":{"a":true}},{"unevaluatedProperties":false}]})", {R"({"a":1})", "{}"}},
      {R"({"anyOf":[{"properties":{"a":true},"required":["a"]},{"properties":{"b":true},"required":["b"]}],"unevaluatedProperties":false})",
       {R"({"a":1})", R"({"a":1,"b":1})", R"({"a":1,"c":1})", R"({"c":1})"}},
      {R"({"oneOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"integer"}}}],"unevaluatedProperties":{"type":"boolean"}})",
       {R"({"a":"x","b":true})", R"({"a":"x","b":1})"}},
      {R"({"if":{"properties":{"k":{"const":1}}},"then":{"properties":{"x":true}},"unevaluatedProperties":false})",
       {R"({"k":1,"x":1})", R"({"k":2})", R"({"k":2,"x":1})"}},
      {R"({"not":{"not":{"properties":{"a":true}}},"unevaluatedProperties":false})", {R"({"a":1})", "{}"}},
      {R"({"dependentSchemas":{"a":{"properties":{"b":true}}},"properties":{"a":true},"unevaluatedProperties":false})",
       {R"({"a":1,"b":1})", R"({"b":1})"}},
      {R"({"patternProperties":{"^x":true},"unevaluatedProperties":{"type":"integer"}})",
       {R"({"xa":"s","y":1})", R"({"y":"s"})"}},
      {R"({"properties":{"o":{"properties":{"a":true}}},"unevaluatedProperties":false})",
       {R"({"o":{"z":1}})", R"({"p":1})"}},
      {R"({"prefixItems":[{"type":"string"}],"contains":{"type":"integer"},"unevaluatedItems":false})",
       {R"(["a",1])", R"(["a",1,null])", R"(["a"])", "[]"}},
      {R"({"allOf":[{"prefixItems":[true,true]}],"unevaluatedItems":{"type":"boolean"}})",
       {R"([1,2,true])", R"([1,2,3])"}},
      // minContains and maxContains.
      {R"({"contains":{"const":1},"minContains":2,"maxContains":3})",
       {"[1]", "[1,1]", "[1,2,1,1]", "[1,1,1,1]", "[2]"}},
      {R"({"contains":{"const":1},"minContains":0})", {"[]", "[2]"}},
      {R"({"maxContains":1})", {"[1,1]"}},
      // Dynamic references that resolve statically.
      {R"({"$defs":{"a":{"$dynamicAnchor":"x","type":"string"}},"$dynamicRef":"#/$defs/a"})", {"\"s\"", "1"}},
      {R"({"$defs":{"a":{"$anchor":"x","type":"string"}},"properties":{"p":{"$dynamicRef":"#x"}}})",
       {R"({"p":"s"})", R"({"p":1})"}},
      {R"({"$vocabulary":{"https://json-schema.org/draft/2020-12/vocab/core":true},"type":"integer"})",
       {"1", "\"a\""}},
      {R"({"$vocabulary":5})", {}},
      // Integers of any size compare exactly, also against floating bounds.
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer","maximum":5}}})",
       {R"({"n":9223372036854775808})", R"({"n":5})", R"({"n":18446744073709551615})"}},
      {R"({"minimum":0})", {"18446744073709551615", "-18446744073709551615", "-9223372036854775809"}},
      {R"({"maximum":0})", {"18446744073709551615", "-1"}},
      {R"({"maximum":9007199254740992})", {"9007199254740993", "9007199254740992"}},
      {R"({"exclusiveMaximum":18446744073709551616})", {"18446744073709551615", "18446744073709551616"}},
      {R"({"maximum":1e20})", {"100000000000000000001", "100000000000000000000"}},
      {R"({"minimum":1.5,"maximum":2.5})", {"2", "1", "3", "2.5"}},
      {R"({"const":18446744073709551617})", {"18446744073709551617", "18446744073709551616"}},
      {R"({"enum":[12345678901234567890123]})", {"12345678901234567890123", "12345678901234567890124"}},
      {R"({"uniqueItems":true})", {"[18446744073709551616,18446744073709551617]", "[1e2,100]"}},
      {R"({"multipleOf":3})", {"18446744073709551615", "18446744073709551616"}},
      // Any number with a zero fraction is an integer (draft 4 goes by the literal).
      {R"({"type":"integer"})",
       {"1e20", "18446744073709551616", "1.0e22", "12345678901234567890123", "-1e300", "1.5e1", "1e-1",
        "0.0"}},
      {D7(R"("type":"integer")"), {"1e20", "1.0", "1.5"}},
      {D4(R"("type":"integer")"), {"12345678901234567890123", "1e20"}},
      {R"({"maxLength":1e1})", {"\"abcdefghijk\"", "\"a\""}},
      // Draft 4 takes booleans for additionalProperties and additionalItems.
      {D4(R"("type":"object","additionalProperties":false,"properties":{"a":{"type":"string"}})"),
       {R"({"a":"x"})", R"({"b":1})", "{}"}},
      {D4(R"("additionalProperties":true)"), {R"({"b":1})"}},
      {D4(R"("items":[{"type":"string"}],"additionalItems":false)"), {R"(["a"])", R"(["a",1])"}},
      {D4(R"("items":[{"type":"string"}],"additionalItems":true)"), {R"(["a",1])"}},
      {D4(R"("items":true)"), {}},
      {D4(R"("maximum":5,"exclusiveMaximum":true)"), {"5", "4"}},
      {D4(R"("exclusiveMaximum":true)"), {}},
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
  // Both directions go through files rather than pipes, so neither process can block on a full
  // pipe while the other waits for it.
  base::testkit::TempDir dir("jsonschema_oracle");
  std::string in_path = dir.File("in"), out_path = dir.File("out");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream could still hold buffered text when the child begins to read.
  std::ofstream(in_path) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens take place in the child and become its descriptors 0 and 1. Standard error is not
  // redirected, so a Python traceback shows up in the test's own output.
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string script = std::string(TESSIVA_TESTDATA_DIR) + "/oracle.py";
  // posix_spawn wants mutable char pointers and a null pointer as the end mark. The second entry
  // points into script, which therefore has to stay alive and unchanged until the spawn call
  // returns.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(),
                             const_cast<char*>(kResource), nullptr};
  pid_t pid = 0;
  // Takes the path as given, without a search through PATH, and returns the error number directly
  // instead of setting errno.
  int rc = posix_spawn(&pid, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
  // The child has its descriptors by the time posix_spawn returns, so the actions can be released
  // before waiting.
  posix_spawn_file_actions_destroy(&fa);
  // EXPECT is used in this function because the ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_EQ(rc, 0) << "cannot start /usr/bin/python3 (python3-jsonschema is needed)";
  int status = 0;
  // Waiting for the exit comes before reading the output file, so that all verdicts have been
  // written by then.
  waitpid(pid, &status, 0);
  // Both parts are needed: the exit status has a meaning only if the process exited by itself, and
  // a child killed by a signal must fail here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "oracle failed; is python3-jsonschema installed?";
  std::ifstream out(out_path);
  std::vector<std::string> lines;
  // getline drops the line feed, so the caller can compare each line directly with "ok" or
  // "valid".
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  return lines;
}

TEST(JsonSchema, AgreesWithPythonJsonschema) {
  auto cases = OracleCases();
  std::string input;
  for (const auto& c : cases) {
    // The first letter tells the oracle whether the line is a schema or an instance; an instance
    // belongs to the schema line last sent before it.
    input += "S " + c.schema + "\n";
    for (const auto& i : c.instances) input += "I " + i + "\n";
  }
  std::vector<std::string> verdicts = RunOracle(input);
  size_t n = 0;
  for (const auto& c : cases) {
    // Ends the test before reading past the end when the oracle gave too few lines, including none
    // at all.
    ASSERT_LT(n, verdicts.size());
    auto schema = Compile(c.schema, {.resource_id = kResource});
    // Anything other than "ok" counts as a refusal of the schema, whatever reason the line may
    // give.
    bool oracle_ok = verdicts[n++] == "ok";
    // Agreement is wanted in both directions: a schema the oracle refuses must fail to compile
    // here as well. The error text is added only if there is an error to read.
    EXPECT_EQ(schema.has_value(), oracle_ok) << c.schema << (schema ? "" : " -> " + schema.error().text());
    for (const auto& inst : c.instances) {
      ASSERT_LT(n, verdicts.size());
      // The cursor has to advance before the check for a refused schema below. The oracle answers
      // for these instances too, and skipping their lines would shift the verdicts of all later
      // cases.
      bool want = verdicts[n++] == "valid";
      if (!schema) continue;
      auto st = schema->Validate(inst);
      EXPECT_EQ(st.has_value(), want) << c.schema << " with " << inst;
      if (!st) {
        // Without this, an instance whose text could not be read would pass as agreement whenever
        // the oracle says it is not valid.
        EXPECT_EQ(st.error().code(), kMismatch);
      }
    }
  }
  // Leftover lines mean that the oracle and the table counted differently, in which case earlier
  // matches may have been chance.
  EXPECT_EQ(n, verdicts.size());
}

// Malformed keywords and references this validator cannot honour are refused, not ignored.
TEST(JsonSchema, RefusesWhatItCannotHonour) {
  // The reference cycles in this list apply to the same value again: in
  // {"anyOf":[{"not":{"$ref":"#"}}]} neither step moves to a member or element, so evaluation
  // would never end. {"items":{"$ref":"#"}}, used in later tests, is accepted because each round
  // goes one level down into the instance. The last two entries are not one JSON value: one lacks
  // its closing brace, the other holds two objects. The J delimiter is there because a pattern
  // ending in a parenthesis before its quote would close a plain raw string.
  const std::vector<std::string> refused = {
      R"({"unevaluatedProperties":5})",
      R"({"minContains":-1})",
      R"({"items":{"$dynamicRef":"#meta"}})",
      R"({"$dynamicAnchor":"1bad"})",
      R"({"$vocabulary":{"https://json-schema.org/draft/2020-12/vocab/core":"yes"}})",
      R"({"$dynamicRef":"https://example.com/other.json#meta"})",
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$recursiveRef":"other.json"})",
      R"({"$defs":{"a":{"$dynamicAnchor":"n","allOf":[{"$dynamicRef":"#n"}]}},"$ref":"#/$defs/a"})",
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
    // ASSERT, because the next line reads the error, which exists only if compiling failed.
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().code(), kSchemaInvalid) << s;
  }
  // Draft 7 has none of these keywords: they are plain annotations there.
  EXPECT_TRUE(Compile(D7(R"("unevaluatedProperties":false,"minContains":9)"), {.resource_id = kResource}));
  // The "$dynamicRef" names an anchor that is nowhere in the schema. Compiling must still succeed,
  // which shows that the keyword is not resolved under draft 7, and the member "a" must pass
  // although "unevaluatedProperties" is false.
  auto d7 = Compile(D7(R"("unevaluatedProperties":false,"$dynamicRef":"#x")"), {.resource_id = kResource});
  ASSERT_TRUE(d7);
  EXPECT_TRUE(d7->Validate(R"({"a":1})"));
}

// Unlike Case, this carries the expected result itself, one instance per entry.
struct Verdict {
  std::string schema;
  std::string instance;
  bool valid;
};

// Compiles each schema anew and checks only whether validation succeeds, not which error code a
// failure has. A schema that does not compile ends this helper through ASSERT, skipping the rest
// of its table, while the calling test goes on.
void ExpectVerdicts(const std::vector<Verdict>& cases) {
  for (const auto& c : cases) {
    // Puts schema and instance in front of any failure below, since all entries fail at the same
    // source lines.
    SCOPED_TRACE(c.schema + " with " + c.instance);
    auto s = Compile(c.schema, {.resource_id = kResource});
    ASSERT_TRUE(s) << s.error().text();
    auto st = s->Validate(c.instance);
    EXPECT_EQ(st.has_value(), c.valid) << (st ? "" : st.error().text());
  }
}

// Integers from 2^63 up compare as the integers they are, against integer and
// floating bounds alike.
TEST(JsonSchema, LargeIntegersCompareExactly) {
  const std::string closed =
      R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer","maximum":5}}})";
  // The numbers sit where rounding would change the verdict. 9007199254740993 is 2^53+1 and
  // becomes 2^53 as a double, so a comparison in doubles would let it pass a maximum of
  // 9007199254740992.0. For multipleOf, 19.99 and 0.01 have no exact binary form, yet in decimal
  // the quotient is exactly 1999; likewise 0.0075 / 0.0001 is 75 while 0.00751 / 0.0001 is 75.1.
  // 2^64 leaves 2 when divided by 7, so 2^64+5 is a multiple and 2^64+6 is not. A 1 with 300 zeros
  // equals 1e300 and so fails the exclusive bound.
  ExpectVerdicts({
      {closed, R"({"n":9223372036854775808})", false},
      {closed, R"({"n":18446744073709551615})", false},
      {closed, R"({"n":-9223372036854775809})", true},
      {R"({"minimum":0})", "18446744073709551615", true},
      {R"({"maximum":0})", "18446744073709551615", false},
      {R"({"maximum":18446744073709551615})", "18446744073709551616", false},
      {R"({"minimum":-18446744073709551616})", "-18446744073709551617", false},
      {R"({"maximum":9007199254740992.0})", "9007199254740993", false},
      {R"({"exclusiveMinimum":0.5})", "1", true},
      {R"({"exclusiveMaximum":1e300})", "1e299", true},
      {R"({"exclusiveMaximum":1e300})", "1" + std::string(300, '0'), false},
      {R"({"const":9007199254740993})", "9007199254740992", false},
      {R"({"enum":[1.0]})", "1", true},
      {R"({"uniqueItems":true})", "[9007199254740993,9007199254740992]", true},
      {R"({"multipleOf":0.01})", "19.99", true},
      {R"({"multipleOf":0.0001})", "0.0075", true},
      {R"({"multipleOf":0.0001})", "0.00751", false},
      {R"({"multipleOf":1e-300})", "1e300", true},
      {R"({"multipleOf":7})", "18446744073709551621", true},
      {R"({"multipleOf":7})", "18446744073709551622", false},
  });
  // Values built in memory compare the same way.
  auto s = Compile(R"({"maximum":5})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  // These values come from C++ numbers and not from JSON text. UINT64_MAX taken as a signed 64-bit
  // number would be -1 and slip under the maximum of 5.
  EXPECT_FALSE(s->ValidateValue(base::json::Value(UINT64_MAX)));
  EXPECT_TRUE(s->ValidateValue(base::json::Value(INT64_MIN)));
  // 1e19 lies above the largest signed 64-bit integer, about 9.22e18, but below the largest
  // unsigned one.
  EXPECT_FALSE(s->ValidateValue(base::json::Value(1e19)));
}

TEST(JsonSchema, WholeNumbersOfAnySizeAreIntegers) {
  const std::string integer = R"({"type":"integer"})";
  // What decides is the value of the literal after its exponent is applied: 2.50e1 is 25 and
  // whole, 2.55e1 is 25.5 and not. 1.0000000000000000000001 would round to exactly 1 as a double,
  // so the digits themselves have to be looked at. The last entry uses 2.0 as a count, and an
  // array with one element falls short of it.
  ExpectVerdicts({
      {integer, "1e20", true},
      {integer, "18446744073709551616", true},
      {integer, "1.0e22", true},
      {integer, "12345678901234567890123", true},
      {integer, "-0.0", true},
      {integer, "2.50e1", true},
      {integer, "2.55e1", false},
      {integer, "1.0000000000000000000001", false},
      {integer, "1e-7", false},
      {D7(R"("type":"integer")"), "1.0", true},
      // Draft 4 tells integers by their literal.
      {D4(R"("type":"integer")"), "18446744073709551616", true},
      {D4(R"("type":"integer")"), "1e20", false},
      {R"({"minItems":2.0})", "[1]", false},
  });
  auto s = Compile(integer, {.resource_id = kResource});
  ASSERT_TRUE(s);
  // A double has no literal to go by, so here the number itself decides: 1e20 is beyond any 64-bit
  // integer but has no fraction.
  EXPECT_TRUE(s->ValidateValue(base::json::Value(1e20)));
  EXPECT_FALSE(s->ValidateValue(base::json::Value(0.5)));
}

// Draft 4 takes booleans for "additionalProperties" and "additionalItems" (only there).
TEST(JsonSchema, Draft4TakesBooleanAdditionalKeywords) {
  const std::string closed =
      D4(R"("type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false)");
  // In the last entry "xa" is covered by the pattern, and only "y" is left for
  // "additionalProperties" to reject.
  ExpectVerdicts({
      {closed, R"({"a":"x"})", true},
      {closed, R"({"a":"x","b":1})", false},
      {D4(R"("additionalProperties":true)"), R"({"b":1})", true},
      {D4(R"("items":[{"type":"string"}],"additionalItems":false)"), R"(["a"])", true},
      {D4(R"("items":[{"type":"string"}],"additionalItems":false)"), R"(["a",1])", false},
      {D4(R"("items":[{}],"additionalItems":true)"), R"(["a",1])", true},
      {D4(R"("patternProperties":{"^x":{}},"additionalProperties":false)"), R"({"xa":1,"y":1})", false},
  });
  // Draft 4 has no boolean schemas, so true and false are refused wherever a real subschema is
  // expected, even though the two keywords above take them.
  for (const char* body : {R"("properties":{"a":true})", R"("items":false)", R"("not":true)"}) {
    EXPECT_FALSE(Compile(D4(body), {.resource_id = kResource})) << body;
  }
}

// Cases where the reference validator of the comparison above departs from the
// standard (dynamic scopes, and draft 2019-09's annotation of an "items" list).
TEST(JsonSchema, DynamicReferencesFollowTheDynamicScope) {
  // Used alone, the dynamic reference in "items" leads back to this schema. It does not forbid
  // extra members, so the misspelt "daat" passes.
  const std::string tree =
      R"({"$id":"https://example.com/tree","$dynamicAnchor":"node","type":"object","properties":{"data":true,"children":{"type":"array","items":{"$dynamicRef":"#node"}}}})";
  // Wraps the tree, which is embedded under "$defs" and reached by its "$id" relative to the
  // wrapper's. Both carry the dynamic anchor "node"; evaluation enters through the wrapper, so
  // "#node" inside the tree means the wrapper, and "unevaluatedProperties" false holds for
  // children at every depth and not just for the root.
  const std::string strict =
      R"({"$id":"https://example.com/strict-tree","$dynamicAnchor":"node","$ref":"tree",)"
      R"("unevaluatedProperties":false,"$defs":{"tree":)" +
      tree + "}}";
  // The 2019-09 form of the same idea. Both resources set "$recursiveAnchor", so the "#" inside
  // "base" goes to the outer resource, and its rule that "n" is an integer applies to each nested
  // "c".
  const std::string ext2019 =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://example.com/ext","$recursiveAnchor":true,)"
      R"("$ref":"base","properties":{"n":{"type":"integer"}},)"
      R"("$defs":{"base":{"$id":"base","$recursiveAnchor":true,"properties":{"c":{"$recursiveRef":"#"}}}}})";
  // Differs from the schema above only in lacking the outer "$recursiveAnchor". The reference then
  // returns to "base", which has no rule for "n", so a string is accepted there.
  const std::string no_anchor2019 =
      R"({"$schema":"https://json-schema.org/draft/2019-09/schema","$id":"https://example.com/ext",)"
      R"("$ref":"base","properties":{"n":{"type":"integer"}},)"
      R"("$defs":{"base":{"$id":"base","$recursiveAnchor":true,"properties":{"c":{"$recursiveRef":"#"}}}}})";
  // In the two entries with an "items" list, the list covers index 0 alone. For [1,2] the second
  // element stays unevaluated and is rejected, while [1] leaves nothing over.
  ExpectVerdicts({
      {tree, R"({"children":[{"daat":1}]})", true},
      {strict, R"({"children":[{"data":1}]})", true},
      {strict, R"({"children":[{"daat":1}]})", false},
      {strict, R"({"children":[{"children":[{"x":1}]}]})", false},
      {strict, R"({"daat":1})", false},
      {ext2019, R"({"c":{"n":1}})", true},
      {ext2019, R"({"c":{"n":"x"}})", false},
      {ext2019, R"({"c":{"c":{"n":"x"}}})", false},
      // Without the anchor on the outer resource the reference stays where it is.
      {no_anchor2019, R"({"c":{"n":"x"}})", true},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[true],"unevaluatedItems":false})",
       "[1,2]", false},
      {R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[true],"unevaluatedItems":false})",
       "[1]", true},
  });
}

// Documents of the caller's source (its own copies, never a fetch).
class FakeDocuments : public DocumentSource {
 public:
  // Compares whole URIs without a fragment; a part such as "#/$defs/pos" is looked up by the
  // compiler inside the returned document. Requests for unknown URIs are counted as well.
  std::optional<std::string> Load(std::string_view uri) const override {
    ++loads;
    if (uri == "https://example.com/int.json") return R"({"type":"integer","$defs":{"pos":{"minimum":0}}})";
    if (uri == "https://example.com/meta-applicator-only") {
      // A meta-schema that lists the core and applicator vocabularies but not the validation one,
      // so "properties" has effect under it and "minimum" does not.
      return R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
             R"("$vocabulary":{"https://json-schema.org/draft/2020-12/vocab/core":true,)"
             R"("https://json-schema.org/draft/2020-12/vocab/applicator":true}})";
    }
    if (uri == "https://example.com/meta-unknown") {
      // The value true marks a vocabulary as required, so a validator that does not know it has to
      // refuse the schema instead of ignoring the entry.
      return R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
             R"("$vocabulary":{"https://example.com/vocab/mine":true}})";
    }
    return std::nullopt;
  }
  // Mutable because Load is const in the interface. Tests read it to see how often a document was
  // asked for.
  mutable int loads = 0;
};

TEST(JsonSchema, OtherDocumentsComeOnlyFromTheCallersSource) {
  // Names the same document twice, once whole and once with a fragment, so that the load count
  // below can show whether it is shared.
  const std::string schema =
      R"({"items":{"$ref":"https://example.com/int.json"},"contains":{"$ref":"https://example.com/int.json#/$defs/pos"}})";
  // No source is given here, so the reference must be refused at compile time and not left to fail
  // on the first instance.
  auto refused = Compile(schema, {.resource_id = kResource});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("reference to another document"), std::string::npos);
  FakeDocuments docs;
  auto s = Compile(schema, {.resource_id = kResource, .documents = &docs});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(docs.loads, 1);  // each document is read once
  // All elements must be integers and at least one must be 0 or more. [1,-1] meets both, [-1] has
  // no element for "contains", and 1.5 is large enough but not an integer.
  EXPECT_TRUE(s->Validate("[1,-1]"));
  EXPECT_FALSE(s->Validate("[-1]"));
  EXPECT_FALSE(s->Validate("[1.5]"));
  // A custom meta-schema's vocabularies decide which keywords validate.
  auto applicator_only = Compile(
      R"({"$schema":"https://example.com/meta-applicator-only","properties":{"a":false},"minimum":10})",
      {.resource_id = kResource, .documents = &docs});
  ASSERT_TRUE(applicator_only) << applicator_only.error().text();
  // 1 is below the minimum of 10 and still passes, because that keyword belongs to a vocabulary
  // the meta-schema left out. The next check shows that "properties" is still enforced.
  EXPECT_TRUE(applicator_only->Validate("1"));
  EXPECT_FALSE(applicator_only->Validate(R"({"a":1})"));
  EXPECT_FALSE(Compile(R"({"$schema":"https://example.com/meta-unknown"})",
                       {.resource_id = kResource, .documents = &docs}));
  // The source has no such document, so the dialect stays unknown even with a source at hand.
  EXPECT_FALSE(
      Compile(R"({"$schema":"https://example.com/none"})", {.resource_id = kResource, .documents = &docs}));
}

// Connection threads get 8 MiB and the deepest case needs well under 1 MiB; under
// AddressSanitizer and UBSan the same frames take about fifteen times the room.
constexpr size_t kSmallStack = base::testkit::kSanitizedBuild ? size_t{16} << 20 : size_t{1} << 20;

// The deepest instance accepted, and the longest chain of references evaluated, fit on
// a thread with a fraction of a connection thread's stack.
TEST(JsonSchema, DeepestInputFitsASmallStack) {
  // 512 arrays inside each other, the innermost empty.
  std::string deep = std::string(512, '[') + std::string(512, ']');
  std::string deep_object;
  // 511 objects, each the member "a" of the one around it, with the number 1 in the innermost.
  for (int i = 0; i < 511; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(511, '}');
  // Builds a0 -> a1 -> ... -> a3000, where only the last definition checks anything. It is long
  // but not a cycle, so it compiles; following it takes 3000 steps on the same value without going
  // deeper into the instance.
  std::string chain = R"({"$ref":"#/$defs/a0","$defs":{)";
  for (int i = 0; i < 3000; ++i) {
    chain += "\"a" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/a" + std::to_string(i + 1) + "\"},";
  }
  chain += R"("a3000":{"type":"integer"}}})";
  // The ASSERT macros in the lambda leave only the lambda, so the result of the run is kept and
  // checked after it.
  const bool ran = base::testkit::RunOnStack(kSmallStack, [&] {
    // The reference to "#" applies the whole schema again at every level, so the element,
    // uniqueness and unevaluated checks are all nested as deep as the arrays. Each array has at
    // most one element, and "items" evaluates it, so the two other keywords pass.
    auto items = Compile(R"({"items":{"$ref":"#"},"uniqueItems":true,"unevaluatedItems":false})",
                         {.resource_id = kResource});
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->Validate(deep));
    // Each object first fails the integer branch and then goes down through the second one, so two
    // nested applicators are on the stack per level. The innermost 1 ends the descent by matching
    // the first branch.
    auto members = Compile(
        R"({"anyOf":[{"type":"integer"},{"properties":{"a":{"$ref":"#"}},"unevaluatedProperties":false}],"not":{"enum":[{}]}})",
        {.resource_id = kResource});
    ASSERT_TRUE(members);
    EXPECT_TRUE(members->Validate(deep_object));
    std::string deep_bad = deep_object;
    // The search text includes the 1, so it matches only the innermost object; in all the others
    // "a" is followed by a brace. Six characters are exchanged for six, which keeps the depth. The
    // member "b" is then unevaluated, and the failure has to travel up through 510 enclosing
    // objects.
    deep_bad.replace(deep_bad.rfind(R"({"a":1)"), 6, R"({"b":1)");
    EXPECT_FALSE(members->Validate(deep_bad));
    auto refs = Compile(chain, {.resource_id = kResource});
    ASSERT_TRUE(refs) << refs.error().text();
    // The value 1 would satisfy the integer check at the end of the chain. Evaluation stops at a
    // depth limit first and reports that as a mismatch, so a caller sees an error and not an
    // exhausted stack.
    auto st = refs->Validate("1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), kMismatch);
    EXPECT_NE(st.error().text().find("too deeply"), std::string::npos);
  });
  ASSERT_TRUE(ran);
}

TEST(JsonSchema, InstanceTextMustBeOneValue) {
  auto s = Compile(R"({"type":"object"})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  // Each text would fail "type":"object" or cannot be judged at all, so the code is what matters
  // here: unreadable text must be told apart from a value that does not fit. "{} {}" and "{}x"
  // start with a fitting object and are refused for what follows it.
  for (const char* bad : {"", "{", "{} {}", "{}x", "[1,]", "NaN"}) {
    auto st = s->Validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().code(), kInstanceInvalid) << bad;
  }
  // White space around the value is allowed, a second value is not.
  EXPECT_TRUE(s->Validate(" {} \n"));
  // A repeated member counts with its last value, as python's reader has it.
  auto t = Compile(R"({"properties":{"a":{"type":"string"}}})", {.resource_id = kResource});
  ASSERT_TRUE(t);
  // The two texts hold the same members in opposite order, so keeping the first value, or checking
  // both, would fail one of these lines.
  EXPECT_TRUE(t->Validate(R"({"a":1,"a":"x"})"));
  EXPECT_FALSE(t->Validate(R"({"a":"x","a":1})"));
}

// Patterns are ECMA-262 ones: property escapes by their long names and with the
// category or script written out, an escaped backslash before "p" staying a backslash.
TEST(JsonSchema, PropertyEscapesReadAsEcmaScriptHasThem) {
  // Pattern and instance are stored as they appear inside JSON, where a backslash is doubled: \\p
  // reaches the pattern as \p, a property escape, and \\\\p as an escaped backslash followed by a
  // plain p. That last form must match the literal text \p{Letter} and no letter such as "a", so a
  // translation of long names has to skip escaped backslashes first.
  const struct {
    const char* pattern;  // as JSON text
    const char* instance;
    bool valid;
  } cases[] = {
      {R"(^\\p{Letter}+$)", R"("Hello")", true},
      {R"(^\\p{Letter}+$)", R"("\u03c0")", true},
      {R"(^\\p{Letter}+$)", R"("123")", false},
      {R"(^\\P{Letter}+$)", R"("123")", true},
      {R"(^[\\p{Decimal_Number}_]+$)", R"("1_2")", true},
      {R"(^\\p{gc=Uppercase_Letter}$)", R"("A")", true},
      {R"(^\\p{General_Category=Lu}$)", R"("a")", false},
      {R"(^\\p{Script=Greek}$)", R"("\u03c0")", true},
      {R"(^\\p{sc=Greek}$)", R"("p")", false},
      {R"(^\\\\p{Letter}$)", R"("\\p{Letter}")", true},
      {R"(^\\\\p{Letter}$)", R"("a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.instance);
    // The pattern is pasted between the quotes unchanged, which is why the table must already hold
    // it in JSON escaping.
    auto s = Compile(std::string(R"({"pattern":")") + c.pattern + "\"}", {.resource_id = kResource});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Validate(c.instance).has_value(), c.valid);
  }
  // A name neither ECMA-262 nor RE2 knows is refused with the schema.
  EXPECT_FALSE(Compile(R"({"pattern":"\\p{NoSuchCategory}"})", {.resource_id = kResource}));
}

TEST(JsonSchema, MismatchNamesThePlace) {
  auto s =
      Compile(R"({"properties":{"a":{"properties":{"b":{"type":"string"}}}}})", {.resource_id = kResource});
  ASSERT_TRUE(s);
  auto st = s->Validate(R"({"a":{"b":1}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kMismatch);
  // The path names each member on the way to the failing value, so the error points at "b" inside
  // "a" and not at the root.
  EXPECT_NE(st.error().text().find("[a][b]"), std::string::npos) << st.error().text();
}

// Instance and schema each have their own limit, and either one must end in an error. The 100000
// arrays would be valid for this recursive schema, yet they are reported as an unreadable
// instance, not as a mismatch; the 2000 nested "not" schemas are well formed but are refused when
// compiling.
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
  // The schema is read first and compiled from the value, so "$schema" has to be honoured on this
  // way in as well.
  auto schema = base::json::Read(R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})");
  ASSERT_TRUE(schema);
  auto s = CompileValue(*schema, {.resource_id = kResource});
  ASSERT_TRUE(s);
  // The value read here is a temporary that lives until the end of the statement, which is long
  // enough since validation is finished by then.
  EXPECT_TRUE(s->ValidateValue(*base::json::Read("3")));
  // Draft 4 tells 1.0 from 1: the literal as read is what gets validated.
  EXPECT_FALSE(s->ValidateValue(*base::json::Read("1.0")));
  // The characters "3" given as a value are not parsed into a number.
  EXPECT_FALSE(s->ValidateValue(base::json::Value("3")));
  // What JSON cannot hold is refused as an instance, never read as some other number.
  for (const auto& v :
       {base::json::Value(std::nan("")), base::json::Value(base::json::Number::Literal("1x"))}) {
    // The bad number is wrapped in an array, so the check has to look inside containers. An array
    // also fails "type":"integer", and the expected code shows that values JSON cannot hold are
    // found before the schema has its say.
    auto st = s->ValidateValue(base::json::Array{v});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), kInstanceInvalid);
  }
}

TEST(JsonSchema, DraftFollowsDollarSchema) {
  // An empty schema has no "$schema" and takes the default draft of CompileOptions. The results
  // are used unchecked in this test, as each of these schemas must compile.
  EXPECT_EQ(Compile("{}", {.resource_id = kResource})->draft(), Draft::k2020_12);
  EXPECT_EQ(Compile(D4("\"type\":\"object\""), {.resource_id = kResource})->draft(), Draft::k4);
  // Written without the closing "#" that the draft 4 and draft 7 constants carry; both spellings
  // have to be recognised.
  EXPECT_EQ(
      Compile(R"({"$schema":"http://json-schema.org/draft-06/schema"})", {.resource_id = kResource})->draft(),
      Draft::k6);
  EXPECT_EQ(
      Compile(R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})", {.resource_id = kResource})
          ->draft(),
      Draft::k2019_09);
}

}  // namespace
}  // namespace base::jsonschema
