#include "workflow/application_input.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/process.h"

namespace workflow {
namespace {

using base::json::Object;
using base::json::Value;

Definition Def(std::string input_schema, std::string metadata = "{}") {
  auto def = DecodeDefinition(
      R"({"application_id":"app.erp","metadata":)" + metadata +
      R"(,"nodes":[{"id":"c","type":"capability","config":{"capability_ref":"erp.books","operation":"post"}}],
      "input_schema":)" +
      input_schema + "}");
  EXPECT_TRUE(def) << def.error().text();
  return def ? *def : Definition{};
}

std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }

constexpr const char* kClosed =
    R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"]})";

TEST(ApplicationWorkflowPrepareAction, DeclaredOrDefault) {
  Definition plain = Def(kClosed);
  EXPECT_EQ(*ResolveApplicationWorkflowPrepareAction("", plain), "application.workflow.start");
  EXPECT_EQ(*ResolveApplicationWorkflowPrepareAction(" application.workflow.start ", plain),
            "application.workflow.start");
  EXPECT_EQ(ResolveApplicationWorkflowPrepareAction("video_creation.start", plain).error().text(),
            "application_workflow_action_not_authorized");
  Definition declared = Def(kClosed, R"({"prepare_action":" erp.post "})");
  EXPECT_EQ(*ResolveApplicationWorkflowPrepareAction("", declared), "erp.post");
  EXPECT_FALSE(ResolveApplicationWorkflowPrepareAction("application.workflow.start", declared));
  Definition non_string = Def(kClosed, R"({"prepare_action":3})");
  EXPECT_EQ(*ResolveApplicationWorkflowPrepareAction("", non_string), "application.workflow.start");
}

TEST(ApplicationWorkflowInput, RulesInOrder) {
  struct Case {
    const char* name;
    std::string action, schema, input, code;
  };
  const std::vector<Case> cases = {
      {"valid", "", kClosed, R"({"n":1})", ""},
      {"action", "video_creation.start", kClosed, R"({"n":1})", "application_workflow_action_not_authorized"},
      {"open schema", "", R"({"type":"object"})", R"({"n":1})", "application_workflow_input_schema_invalid"},
      {"not an object schema", "", R"({"type":"array","additionalProperties":false})", "[]",
       "application_workflow_input_schema_invalid"},
      {"no schema", "", "null", "{}", "application_workflow_input_schema_invalid"},
      {"null input", "", kClosed, "null", "application_workflow_input_invalid"},
      {"array input", "", kClosed, "[]", "application_workflow_input_invalid"},
      // The validator never fetches: a reference to another document is refused.
      {"refused remote reference", "",
       R"({"type":"object","additionalProperties":false,"$ref":"https://example.com/input.json"})", "{}",
       "json_schema_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Code(ValidateApplicationWorkflowInput(c.action, c.input, Def(c.schema))).substr(0, c.code.size()),
        c.code)
        << c.name;
  }
  EXPECT_TRUE(Code(ValidateApplicationWorkflowInput("", R"({"n":1,"x":2})", Def(kClosed)))
                  .starts_with("json_schema_mismatch"));
}

// The JSON Schema step agrees with python3-jsonschema on closed input schemas.
TEST(ApplicationWorkflowInput, AgreesWithPythonJsonschema) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {kClosed, {R"({"n":1})", R"({"n":1.5})", R"({})", R"({"n":1,"m":2})", R"({"n":"1"})"}},
      {R"({"type":"object","additionalProperties":false,"properties":{"s":{"type":"string","minLength":2,"pattern":"^a"}}})",
       {R"({"s":"ab"})", R"({"s":"a"})", R"({"s":"ba"})", R"({})"}},
      {R"({"type":"object","additionalProperties":false,"$defs":{"p":{"type":"integer","minimum":0}},
          "properties":{"p":{"$ref":"#/$defs/p"},"q":{"enum":["x","y"]}}})",
       {R"({"p":0})", R"({"p":-1})", R"({"q":"y"})", R"({"q":"z"})"}},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","additionalProperties":false,
          "properties":{"a":{"type":"array","items":{"type":"number"},"maxItems":2}}})",
       {R"({"a":[1,2]})", R"({"a":[1,2,3]})", R"({"a":["x"]})"}},
      {R"({"type":"object","additionalProperties":false,"properties":{"o":{"type":"object","required":["k"],
          "properties":{"k":{"const":true}}}}})",
       {R"({"o":{"k":true}})", R"({"o":{"k":false}})", R"({"o":{}})"}},
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer","minimum":"zero"}}})",
       {R"({"n":1})"}},
  };
  std::string input;
  for (const auto& [schema, instances] : table) {
    const std::string one_line = *base::json::Write(*base::json::Read(schema));  // the oracle reads lines
    for (const auto& i : instances) input += "[" + one_line + "," + i + "]\n";
  }
  base::ProcessOptions o{.program = "/usr/bin/python3",
                         .args = {std::string(TESSIVA_TESTDATA_DIR) + "/input_oracle.py",
                                  std::string(kApplicationWorkflowInputResource)},
                         .stdin_data = input};
  auto run = base::RunProcess(o, base::Context::Background());
  ASSERT_TRUE(run && run->exited && run->exit_code == 0)
      << "oracle failed (/usr/bin/python3 with python3-jsonschema is needed): "
      << (run ? run->stderr_data : "");
  std::istringstream verdicts(run->stdout_data);
  for (const auto& [schema, instances] : table) {
    for (const auto& i : instances) {
      std::string want;
      ASSERT_TRUE(std::getline(verdicts, want));
      std::string got = Code(ValidateApplicationWorkflowInput("", i, Def(schema)));
      std::string ours = got.empty()                              ? "valid"
                         : got.starts_with("json_schema_invalid") ? "schema_invalid"
                                                                  : "invalid";
      EXPECT_EQ(ours, want) << schema << " / " << i << " -> " << got;
    }
  }
}

Definition PrefDef() {
  auto def = DecodeDefinition(R"({"application_id":"app.erp",
      "application_preparation":{"code":"p","version":"1","preference_scopes":[
        {"capability_code":"erp.books","operation_code":"post",
         "values_schema":{"type":"object","additionalProperties":false,"properties":{"mode":{"type":"string"}}}},
        {"capability_code":"erp.books","operation_code":"close",
         "values_schema":{"type":"object","additionalProperties":false}}]},
      "nodes":[{"id":"c","type":"capability","config":{"capability_ref":"erp.books","operation":"post"}}]})");
  EXPECT_TRUE(def) << def.error().text();
  return *def;
}

OperationPreference Pref(std::string op, Object values = Object{{"mode", Value("fast")}}) {
  return {{"app.erp", "erp.books", std::move(op)}, std::move(values)};
}

TEST(ApplicationOperationPreferences, RulesInOrder) {
  Definition def = PrefDef();
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({}, Def(kClosed))), "");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("post")}, Def(kClosed))),
            "application_preparation_preference_undeclared");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("post")}, def)), "");
  EXPECT_EQ(
      Code(ValidateApplicationOperationPreferences(std::vector<OperationPreference>(65, Pref("post")), def)),
      "application_preparation_preference_invalid");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("post"), Pref("post")}, def)),
            "application_preparation_preference_scope_invalid");
  auto other_app = Pref("post");
  other_app.scope.application_id = "app.other";
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({other_app}, def)),
            "application_preparation_preference_scope_invalid");
  // 65,536 bytes as JSON: {"mode":"…"} is 11 bytes plus the text.
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences(
                {Pref("post", {{"mode", Value(std::string(65525, 'x'))}})}, def)),
            "");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences(
                {Pref("post", {{"mode", Value(std::string(65526, 'x'))}})}, def)),
            "application_preparation_preference_invalid");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("post", {{"speed", Value("x")}})}, def)),
            "application_preparation_value_invalid");
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("close", {})}, def)),
            "application_preparation_preference_scope_invalid");  // declared, but no capability node runs it
  EXPECT_EQ(Code(ValidateApplicationOperationPreferences({Pref("void")}, def)),
            "application_preparation_preference_scope_invalid");
}

TEST(CloneApplicationOperationPreferences, DeepCopy) {
  EXPECT_FALSE(CloneApplicationOperationPreferences(std::nullopt).has_value());
  auto empty = CloneApplicationOperationPreferences(std::vector<OperationPreference>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  OperationPreferences source =
      std::vector<OperationPreference>{Pref("post", {{"nested", Value(Object{{"n", Value(int64_t{2})}})}})};
  auto copy = CloneApplicationOperationPreferences(source);
  ASSERT_TRUE(copy && copy->size() == 1);
  (*copy)[0].values.Find("nested")->AsObject().Set("n", Value(int64_t{3}));
  EXPECT_EQ((*source)[0].values.Find("nested")->AsObject().FindNumber("n")->AsDouble(), 2);
}

}  // namespace
}  // namespace workflow
