#include "legacy/workflow/parameters.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/records.h"

namespace legacy::workflow {
namespace {

Json::Value ParsedParam(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// Step read succeeded with {"data":{"temp":21,"city":"Oslo","deep":{"x":[1,2]}}}; run is
// still running; skip failed under ignore_and_continue; hard failed under abort.
std::shared_ptr<WorkflowRuntime> ReferenceRuntime() {
  auto r = std::make_shared<WorkflowRuntime>();
  TaskState read;
  read.status = "success";
  read.output = ParsedParam(R"({"data":{"temp":21,"city":"Oslo","deep":{"x":[1,2]}},"text":"a\nb"})");
  r->tasks["read"] = read;
  TaskState run;
  run.status = "running";
  run.output = ParsedParam(R"({"data":1})");
  r->tasks["run"] = run;
  TaskState skip;
  skip.status = "failed";
  skip.task.on_fail_strategy = "ignore_and_continue";
  r->tasks["skip"] = skip;
  TaskState hard;
  hard.status = "failed";
  r->tasks["hard"] = hard;
  return r;
}

TEST(WorkflowParameters, PlaceholdersResolveByTheirForm) {
  const auto runtime = ReferenceRuntime();
  const std::pair<const char*, const char*> cases[] = {
      {R"("${read.output.data.temp}")", "21"},
      {R"("t=${read.output.data.temp}C")", R"("t=21C")"},
      {R"("${read.output.data}")", R"({"city":"Oslo","deep":{"x":[1,2]},"temp":21})"},
      {R"("in ${read.output.data.deep} text")", R"("in {\"x\":[1,2]} text")"},
      {R"("${read.output.data.city}/${read.output.data.city}")", R"("Oslo/Oslo")"},
      {R"("${read.output..data...temp}")", "21"},
      {R"("${read.output.data.deep.x.0}")", R"("${read.output.data.deep.x.0}")"},
      {R"("${read.output.data.missing}")", R"("${read.output.data.missing}")"},
      {R"("${run.output}")", R"("${run.output}")"},
      {R"("x ${run.output.data} y")", R"("x ${run.output.data} y")"},
      {R"("${read}")", R"("${read}")"},
      {R"("${nobody.output}")", R"("${nobody.output}")"},
      {R"("${hard.output}")", R"("${hard.output}")"},
      {R"("${skip.output}")", "null"},
      {R"("[${skip.output}]")", R"("[null]")"},
      {R"("${read.output.text}")", R"("a\nb")"},
      {R"("${}${read.output.data.temp}")", R"("${}21")"},
      {R"("${read.output.data.temp")", R"("${read.output.data.temp")"},
      {R"("${read.outputs}")", R"("${read.outputs}")"},
      {R"("${re ad.output}")", R"("${re ad.output}")"},
      {"null", "{}"},
      {R"({"b":"${read.output.data.temp}","a":[null,"${read.output.data.city}",3,true]})",
       R"({"a":[{},"Oslo",3,true],"b":21})"},
      {"7.5", "7.5"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const Json::Value input = ParsedParam(in);
    const Json::Value before = input;
    EXPECT_EQ(JsonToSingleLine(ResolveParameterValue(input, runtime)), want);
    EXPECT_EQ(input, before);  // the input is not changed
  }
  Json::Value v;
  EXPECT_FALSE(ResolveOutputReference(nullptr, "read.output", v));
}

TEST(WorkflowParameters, ReferenceForm) {
  const struct {
    const char* text;
    bool ok;
    const char* step;
    const char* path;
  } cases[] = {
      {"a.output", true, "a", ""},  {"a-1_B.output.x.y", true, "a-1_B", "x.y"},
      {"a.output.", false, "", ""}, {"a.output.x\ny", false, "", ""},
      {".output", false, "", ""},   {"a.b.output", false, "", ""},
      {"a.outputx", false, "", ""}, {"a.output..b", true, "a", ".b"},
  };
  for (const auto& c : cases) {
    const auto r = ParseOutputReference(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->step_id, c.step) << c.text;
    EXPECT_EQ(r->path, c.path) << c.text;
  }
}

}  // namespace
}  // namespace legacy::workflow
