/*
 * Builds JSON Schemas as value trees from small shape helpers and turns them into JSON text. The
 * builders for the four kinds nest lists, enumerations and closed objects, and Closed sends its
 * members through codingObject, which derives "required" from the property names.
 * CodingArtifactContentSchema picks a builder by the kind string. CodingArtifactResultSchema reads
 * that text back into a tree and nests it under "content" in the record schema. The only state
 * kept between calls is the compiled identifier pattern, so the functions can be called in any
 * order.
 */
#include "application/coding_schema.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <re2/re2.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace application {
namespace {

namespace j = base::json;

j::Value Text() { return CodingTextSchema(); }

// There is no "minItems", so an empty list passes. A list of 100 items passes and one of 101
// fails.
j::Value List(j::Value items) {
  return j::Object{{"type", "array"}, {"maxItems", kCodingListMaxItems}, {"items", std::move(items)}};
}

// An enum matches the exact text: with P1, P2 and P3 given, both "P4" and "p1" fail.
j::Value Choice(std::initializer_list<std::string_view> values) {
  j::Array e;
  for (auto v : values) e.emplace_back(v);
  return j::Object{{"type", "string"}, {"enum", std::move(e)}};
}

j::Value Bool() { return j::Object{{"type", "boolean"}}; }

// A property added to a Closed list becomes mandatory at once, so documents written without it
// stop validating.
j::Value Closed(std::initializer_list<j::Member> properties) { return codingObject(j::Object(properties)); }

j::Value OpenQuestion() { return Closed({{"question", Text()}, {"blocking", Bool()}}); }

j::Value Priority() { return Choice({"P1", "P2", "P3"}); }

// Links between entries, such as feature_id, story_ids and dependencies, are plain texts to the
// schema. It accepts them whether or not an entry with that id exists.
j::Value ProductSpec() {
  j::Value project_context = Closed({
      {"project_name", Text()},
      {"overview", Text()},
      {"technology_stack", List(Text())},
      {"implemented_features",
       List(Closed({{"name", Text()}, {"description", Text()}, {"file_locations", List(Text())}}))},
  });
  // A scenario can be verified in two ways, while a success criterion below also allows
  // "post_release". The two enumerations therefore have to stay separate.
  j::Value scenario = Closed({{"id", Text()},
                              {"given", Text()},
                              {"when", Text()},
                              {"then", Text()},
                              {"verification", Choice({"automated", "human"})}});
  j::Value product_spec = Closed({
      {"title", Text()},
      // The one string that may be empty.
      {"objective", j::Object{{"type", "string"}, {"maxLength", kCodingTextMaxLength}}},
      {"users", List(Text())},
      {"features", List(Closed({{"id", Text()},
                                {"title", Text()},
                                {"description", Text()},
                                {"priority", Priority()},
                                {"dependencies", List(Text())}}))},
      {"user_stories", List(Closed({{"id", Text()},
                                    {"feature_id", Text()},
                                    {"title", Text()},
                                    {"priority", Priority()},
                                    {"journey", Text()},
                                    {"independent_test", Text()},
                                    {"acceptance_scenarios", List(scenario)}}))},
      {"requirements", List(Closed({{"id", Text()}, {"description", Text()}, {"story_ids", List(Text())}}))},
      {"key_entities", List(Closed({{"name", Text()}, {"description", Text()}}))},
      {"edge_cases", List(Closed({{"description", Text()}, {"story_ids", List(Text())}}))},
      {"success_criteria", List(Closed({{"id", Text()},
                                        {"description", Text()},
                                        {"measurement", Text()},
                                        {"verification", Choice({"automated", "human", "post_release"})}}))},
      {"non_goals", List(Text())},
      {"constraints", List(Text())},
      {"assumptions", List(Text())},
      {"open_questions", List(OpenQuestion())},
  });
  return Closed({{"project_context", std::move(project_context)}, {"product_spec", std::move(product_spec)}});
}

// With every member required, a plan that has no open questions must still carry "open_questions"
// as an empty list.
j::Value ImplementationPlan() {
  return Closed({
      {"summary", Text()},
      {"technical_context", Closed({{"language", Text()},
                                    {"dependencies", List(Text())},
                                    {"storage", Text()},
                                    {"testing", List(Text())},
                                    {"target_platform", Text()},
                                    {"performance_goals", List(Text())}})},
      {"structure", List(Closed({{"path", Text()}, {"purpose", Text()}}))},
      {"design_decisions", List(Closed({{"decision", Text()}, {"rationale", Text()}}))},
      {"phases", List(Closed({{"id", Text()}, {"title", Text()}, {"goal", Text()}}))},
      {"open_questions", List(OpenQuestion())},
  });
}

// This shape has no "open_questions", and since the object is closed, even an empty list under
// that name is refused.
j::Value TaskPlan() {
  return Closed({
      {"tasks", List(Closed({{"id", Text()},
                             {"description", Text()},
                             {"phase_id", Text()},
                             {"story_ids", List(Text())},
                             {"requirement_ids", List(Text())},
                             {"acceptance_ids", List(Text())},
                             {"depends_on", List(Text())},
                             {"proposed_paths", List(Text())},
                             {"parallel_hint", Bool()}}))},
      {"verification_plan", List(Closed({{"acceptance_id", Text()},
                                         {"method", Choice({"automated", "human"})},
                                         {"description", Text()}}))},
      {"post_release_followup", List(Closed({{"success_criterion_id", Text()}, {"measurement", Text()}}))},
  });
}

// These are stage names and not kind identifiers: "task_plan" passes where "coding.task_plan.v2"
// fails.
j::Value Stage() {
  return Choice({kCodingStageSpecification, kCodingStageImplementationPlan, kCodingStageTaskPlan});
}

// A finding may have an empty "references" list but must still name a "suggested_stage". The
// unresolved questions are plain texts here, without the "blocking" flag that OpenQuestion adds.
j::Value ConsistencyReport() {
  return Closed({
      {"summary", Text()},
      {"findings", List(Closed({{"id", Text()},
                                {"category", Choice({"missing", "contradicts", "unrequested", "ambiguous"})},
                                {"description", Text()},
                                {"references", List(Closed({{"stage", Stage()}, {"id", Text()}}))},
                                {"suggested_stage", Stage()}}))},
      {"unresolved_questions", List(Text())},
  });
}

// Serialising these trees cannot fail: they hold only strings, integers and booleans.
std::string Serialise(const j::Value& v) { return j::Write(v).value_or(std::string()); }

}  // namespace

bool MatchesCodingID(std::string_view id) {
  // Compiled on the first call and kept from then on. Initialising a function-local static is
  // thread-safe, and a const RE2 can be matched from several threads. One letter plus at most 79
  // further characters gives the limit of 80.
  static const re2::RE2 kCodingID("^[A-Za-z][A-Za-z0-9_.-]{0,79}$");
  return re2::RE2::FullMatch(id, kCodingID);
}

j::Value CodingTextSchema() {
  // JSON Schema counts characters and not bytes, so 8000 two-byte letters pass. The minimum of 1
  // refuses "" but lets a single space through.
  return j::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", kCodingTextMaxLength}};
}

j::Object codingObject(j::Object properties) {
  // The names are copied before properties is moved into the result below; reading the keys after
  // that move would find them gone. Properties given as b, a yield "required" as a, b. With no
  // properties the schema accepts only an empty object.
  std::vector<std::string> names;
  names.reserve(properties.size());
  for (const auto& m : properties) names.emplace_back(m.key);
  std::sort(names.begin(), names.end());
  j::Array required(names.begin(), names.end());
  return j::Object{{"type", "object"},
                   {"additionalProperties", false},
                   {"required", std::move(required)},
                   {"properties", std::move(properties)}};
}

std::string CodingConsistencyContentSchema() { return Serialise(ConsistencyReport()); }

// Nothing is cached: each call builds and writes the whole tree again.
std::string CodingArtifactContentSchema(std::string_view kind) {
  if (kind == kCodingProductSpecKind) return Serialise(ProductSpec());
  if (kind == kCodingImplementationPlanKind) return Serialise(ImplementationPlan());
  if (kind == kCodingTaskPlanKind) return Serialise(TaskPlan());
  if (kind == kCodingConsistencyReportKind) return CodingConsistencyContentSchema();
  return {};
}

std::string CodingArtifactResultSchema(std::string_view kind) {
  j::Value content;  // null for a kind without a content schema
  // The text is parsed back so that it nests as an object. Inserted as it stands, it would become
  // one JSON string with escaped quotes and no longer work as a schema.
  if (const std::string text = CodingArtifactContentSchema(kind); !text.empty()) {
    content = j::Read(text).value_or(j::Value());
  }
  const j::Value revision = j::Object{{"type", "integer"}, {"minimum", 1}};
  // The consistency report kind is left out of this enumeration, so a report cannot be the parent
  // of a result.
  j::Value parent = Closed(
      {{"schema", Choice({kCodingProductSpecKind, kCodingImplementationPlanKind, kCodingTaskPlanKind})},
       {"artifact_id", Text()},
       {"revision", revision}});
  // The one-value enum ties the record to its kind: the schema for a task plan refuses a record
  // that names a product specification. "source" and "usage" accept any object, and "provider" and
  // "model" any string, even an empty one, yet all of them must be present.
  return Serialise(Closed({
      {"schema", j::Object{{"type", "string"}, {"enum", j::Array{j::Value(kind)}}}},
      {"artifact_id", Text()},
      {"revision", revision},
      {"status", Choice({"draft", "needs_clarification"})},
      {"source", j::Object{{"type", "object"}}},
      {"parents", List(std::move(parent))},
      {"content", std::move(content)},
      {"provider", j::Object{{"type", "string"}}},
      {"model", j::Object{{"type", "string"}}},
      {"usage", j::Object{{"type", "object"}}},
  }));
}

}  // namespace application
