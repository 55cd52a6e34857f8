/*
 * Tests the schema text for exact bytes and key order, then tests verdicts on sample documents.
 * The verdict table starts from fixture documents, and Edited and Without derive further cases
 * from copies of them, so no case affects another. ExpectVerdicts runs the table through the base
 * validator and a Python one, and both have to give the expected answer. The identifier rule has a
 * table of its own.
 */
#include "application/coding_schema.h"

#include <gtest/gtest.h>

#include "application/coding_test_util.h"
#include "base/json/reader.h"

namespace application {
namespace {

namespace j = base::json;
using testing::Erase;
using testing::SchemaCase;
using testing::Set;

// The document is taken by value, so the shared fixture stays as it was. Paths are dotted, with a
// number for a list position, as in "product_spec.features.0.priority". The "extra member" cases
// rely on Set adding a name that is not there yet.
j::Value Edited(j::Value v, const std::string& path, j::Value value) {
  Set(v, path, std::move(value));
  return v;
}
// Removing a member exercises "required", whereas Edited exercises the type, length or enum of a
// member that is present.
j::Value Without(j::Value v, const std::string& path) {
  Erase(v, path);
  return v;
}
// The items are non-empty texts, so only the length of the list can make a case fail.
j::Value Strings(size_t n) {
  j::Array a;
  for (size_t i = 0; i < n; ++i) a.emplace_back("x");
  return a;
}
// Counts units and not bytes: a two-byte letter repeated 8000 times is 8000 characters but 16000
// bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// The kind and the content are separate arguments, so a case can pair a record name with the
// content of another kind. The empty provider and the free-form source show what the record schema
// leaves open.
j::Value ResultRecord(std::string_view kind, j::Value content) {
  return j::Object{
      {"schema", kind},
      {"artifact_id", "A1"},
      {"revision", 1},
      {"status", "draft"},
      {"source", j::Object{{"turn", 3}}},
      {"parents",
       j::Array{j::Object{{"schema", kCodingProductSpecKind}, {"artifact_id", "S1"}, {"revision", 2}}}},
      {"content", std::move(content)},
      {"provider", ""},
      {"model", "m"},
      {"usage", j::Object{}}};
}

TEST(CodingSchema, ShapeAndBytes) {
  const std::string task = CodingArtifactContentSchema(kCodingTaskPlanKind);
  auto v = j::Read(task);
  ASSERT_TRUE(v);
  // The builder lists "tasks" first, so this order shows that the names were sorted.
  EXPECT_EQ(testing::Text(*v->AsObject().Find("required")),
            R"(["post_release_followup","tasks","verification_plan"])");
  EXPECT_TRUE(task.starts_with(R"({"additionalProperties":false,"properties":{)")) << task.substr(0, 80);
  EXPECT_NE(task.find(R"({"maxLength":8000,"minLength":1,"type":"string"})"), std::string::npos);
  EXPECT_NE(task.find(R"("method":{"enum":["automated","human"],"type":"string"})"), std::string::npos);
  // A second call has to give the same bytes, because callers may compare or store the text.
  EXPECT_EQ(task, CodingArtifactContentSchema(kCodingTaskPlanKind));
  EXPECT_EQ(CodingArtifactContentSchema(kCodingConsistencyReportKind), CodingConsistencyContentSchema());
  // The objective may be empty, so its shape must show "maxLength" without a "minLength" in front
  // of "type".
  const std::string spec = CodingArtifactContentSchema(kCodingProductSpecKind);
  EXPECT_NE(spec.find(R"("objective":{"maxLength":8000,"type":"string"})"), std::string::npos);
  EXPECT_NE(spec.find(R"("priority":{"enum":["P1","P2","P3"],"type":"string"})"), std::string::npos);
  EXPECT_FALSE(CodingArtifactContentSchema(kCodingImplementationPlanKind).empty());

  // Near misses: another version, a trailing space, a capital letter and no text at all. Each must
  // give an empty schema, as kinds are compared without trimming or case folding.
  for (const char* other : {"coding.product_spec.v3", "coding.product_spec.v2 ", "Coding.task_plan.v2", ""}) {
    EXPECT_EQ(CodingArtifactContentSchema(other), "") << other;
  }
}

TEST(CodingSchema, ClosedObject) {
  // The keys go in as b, a, so the sorted "required" cannot come from the input order.
  const j::Object o = codingObject(j::Object{{"b", j::Object{}}, {"a", j::Object{}}});
  EXPECT_EQ(
      testing::Text(o),
      R"({"additionalProperties":false,"properties":{"a":{},"b":{}},"required":["a","b"],"type":"object"})");
  EXPECT_EQ(o.size(), 4u);
}

TEST(CodingSchema, ResultSchemaEmbedsTheContent) {
  auto report = j::Read(CodingArtifactResultSchema(kCodingConsistencyReportKind)).value();
  const j::Object& props = *report.AsObject().FindObject("properties");
  // Comparing parsed objects proves that the content was nested as a schema and not as quoted
  // text.
  EXPECT_EQ(props.Find("content")->AsObject(), j::Read(CodingConsistencyContentSchema())->AsObject());
  EXPECT_EQ(testing::Text(*props.Find("schema")),
            R"({"enum":["coding.consistency_report.v1"],"type":"string"})");
  // Ten is the number of members in the record schema, all of them required; a new member changes
  // this count.
  EXPECT_EQ(report.AsObject().FindArray("required")->size(), 10u);

  // An unknown kind still gives a full record schema that names it, with null as its content.
  auto unknown = j::Read(CodingArtifactResultSchema("coding.other.v1")).value();
  const j::Object& uprops = *unknown.AsObject().FindObject("properties");
  EXPECT_TRUE(uprops.Find("content")->IsNull());
  EXPECT_EQ(testing::Text(*uprops.Find("schema")), R"({"enum":["coding.other.v1"],"type":"string"})");
}

TEST(CodingSchema, VerdictsAtAndPastEveryLimit) {
  const j::Value spec = testing::Spec(), plan = testing::Plan(), tasks = testing::Tasks(),
                 report = testing::Report();
  const std::string at_limit = Repeat("\u00e9", kCodingTextMaxLength);  // code points, not bytes, count
  // One more character makes 8001, the shortest text that must fail.
  const std::string past_limit = at_limit + "x";
  // The unedited fixtures come first: if one of them fails, the edited cases built on it prove
  // little. The limits are tested in pairs, such as 100 users valid and 101 invalid, so a bound
  // that is off by one shows up on one side.
  const std::vector<SchemaCase> cases = {
      {"fixture specification", "spec", spec, true},
      {"fixture plan", "plan", plan, true},
      {"fixture task plan", "tasks", tasks, true},
      {"fixture report", "report", report, true},
      {"empty objective", "spec", Edited(spec, "product_spec.objective", ""), true},
      {"empty title", "spec", Edited(spec, "product_spec.title", ""), false},
      {"objective at limit", "spec", Edited(spec, "product_spec.objective", at_limit), true},
      {"objective past limit", "spec", Edited(spec, "product_spec.objective", past_limit), false},
      {"text at limit", "spec", Edited(spec, "product_spec.features.0.description", at_limit), true},
      {"text past limit", "spec", Edited(spec, "product_spec.features.0.description", past_limit), false},
      {"list of 100", "spec", Edited(spec, "product_spec.users", Strings(100)), true},
      {"list of 101", "spec", Edited(spec, "product_spec.users", Strings(101)), false},
      {"empty list", "spec", Edited(spec, "product_spec.users", j::Array{}), true},
      {"empty text in a list", "spec", Edited(spec, "product_spec.users", j::Array{""}), false},
      {"extra member at the top", "spec", Edited(spec, "extra", 1), false},
      {"extra member in a scenario", "spec",
       Edited(spec, "product_spec.user_stories.0.acceptance_scenarios.0.note", "x"), false},
      {"missing blocking", "spec", Without(spec, "product_spec.open_questions.0.blocking"), false},
      {"blocking as text", "spec", Edited(spec, "product_spec.open_questions.0.blocking", "false"), false},
      {"priority P4", "spec", Edited(spec, "product_spec.features.0.priority", "P4"), false},
      {"post_release scenario", "spec",
       Edited(spec, "product_spec.user_stories.0.acceptance_scenarios.0.verification", "post_release"),
       false},
      {"post_release criterion", "spec",
       Edited(spec, "product_spec.success_criteria.0.verification", "post_release"), true},
      {"plan without open questions", "plan", Without(plan, "open_questions"), false},
      {"phase goal empty", "plan", Edited(plan, "phases.0.goal", ""), false},
      {"task plan with open questions", "tasks", Edited(tasks, "open_questions", j::Array{}), false},
      {"task without parallel_hint", "tasks", Without(tasks, "tasks.0.parallel_hint"), false},
      {"101 tasks", "tasks", Edited(tasks, "tasks", j::Array(101, (*tasks.AsObject().FindArray("tasks"))[0])),
       false},
      {"method post_release", "tasks", Edited(tasks, "verification_plan.0.method", "post_release"), false},
      {"unknown category", "report", Edited(report, "findings.0.category", "wrong"), false},
      {"stage of another kind", "report", Edited(report, "findings.0.references.0.stage", "product_spec"),
       false},
      {"empty references", "report", Edited(report, "findings.0.references", j::Array{}), true},
      {"result record", "result_tasks", ResultRecord(kCodingTaskPlanKind, tasks), true},
      {"result of another kind", "result_tasks", ResultRecord(kCodingProductSpecKind, tasks), false},
      {"result completed", "result_tasks",
       Edited(ResultRecord(kCodingTaskPlanKind, tasks), "status", "completed"), false},
      {"result revision 0", "result_tasks", Edited(ResultRecord(kCodingTaskPlanKind, tasks), "revision", 0),
       false},
      {"result with bad content", "result_tasks", ResultRecord(kCodingTaskPlanKind, spec), false},
      {"report as a parent", "result_tasks",
       Edited(ResultRecord(kCodingTaskPlanKind, tasks), "parents.0.schema", kCodingConsistencyReportKind),
       false},
      {"result with open source and usage", "result_tasks",
       Edited(ResultRecord(kCodingTaskPlanKind, tasks), "usage", j::Object{{"tokens", 5}}), true},
      {"result without model", "result_tasks", Without(ResultRecord(kCodingTaskPlanKind, tasks), "model"),
       false},
      {"result of a report", "result_report", ResultRecord(kCodingConsistencyReportKind, report), true},
  };
  // These names are the keys that the second field of each case refers to. The lookup uses
  // map::at, which throws for a name not listed here.
  testing::ExpectVerdicts({{"spec", CodingArtifactContentSchema(kCodingProductSpecKind)},
                           {"plan", CodingArtifactContentSchema(kCodingImplementationPlanKind)},
                           {"tasks", CodingArtifactContentSchema(kCodingTaskPlanKind)},
                           {"report", CodingConsistencyContentSchema()},
                           {"result_tasks", CodingArtifactResultSchema(kCodingTaskPlanKind)},
                           {"result_report", CodingArtifactResultSchema(kCodingConsistencyReportKind)}},
                          cases);
}

TEST(CodingID, Table) {
  // Covers both sides of the length limit (80 and 81), first characters that are not letters, and
  // padding, which fails because the value is not trimmed. The accented letter fails at the start
  // and later on, as only ASCII is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"F1", true},
      {"a.b-c_d9", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {"1a", false},
      {"_a", false},
      {"-a", false},
      {" a", false},
      {"a ", false},
      {"a b", false},
      {"\u00e9", false},
      {"a\u00e9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(MatchesCodingID(id), ok) << id;
}

}  // namespace
}  // namespace application
