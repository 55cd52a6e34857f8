// Test helpers for the coding contracts: the fixture artifacts and schema verdicts from
// both this system's validator and an independent python3 one.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/context.h"
#include "base/jsonschema/jsonschema.h"
#include "base/process.h"

namespace application::testing {

inline base::json::Value Spec() { return FixtureValue("coding/product_spec.json"); }
inline base::json::Value Plan() { return FixtureValue("coding/implementation_plan.json"); }
inline base::json::Value Tasks() { return FixtureValue("coding/task_plan.json"); }
inline base::json::Value Report() { return FixtureValue("coding/consistency_report.json"); }

struct SchemaCase {
  std::string name;    // what the case shows
  std::string schema;  // key into the schema map
  base::json::Value instance;
  bool valid;
};

// Checks each case with base::jsonschema and with python3-jsonschema; both must give
// the expected verdict.
inline void ExpectVerdicts(const std::vector<std::pair<std::string, std::string>>& schemas,
                           const std::vector<SchemaCase>& cases) {
  namespace j = base::json;
  j::Object schema_map;
  std::map<std::string, base::jsonschema::Schema> compiled;
  for (const auto& [name, text] : schemas) {
    auto s = base::jsonschema::Compile(text, {});
    ASSERT_TRUE(s) << name << ": " << s.error().text();
    compiled.emplace(name, *s);
    schema_map.Set(name, j::Read(text).value());
  }
  j::Array list;
  for (const auto& c : cases) {
    auto st = compiled.at(c.schema).ValidateValue(c.instance);
    EXPECT_EQ(st.has_value(), c.valid) << c.name << (st ? "" : ": " + st.error().text());
    list.push_back(j::Array{c.schema, c.instance});
  }
  base::ProcessOptions o;
  o.program = "/usr/bin/python3";
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/jsonschema_oracle.py"};
  o.stdin_data = Text(j::Object{{"schemas", schema_map}, {"cases", list}});
  auto r = base::RunProcess(o, base::Context::Background());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Success()) << "python3 with python3-jsonschema is needed (scripts/setup): " << r->Describe()
                            << "\n"
                            << r->stderr_data;
  std::istringstream lines(r->stdout_data);
  size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(line, cases[i].valid ? "valid" : "invalid") << "python3-jsonschema on " << cases[i].name;
  }
  EXPECT_EQ(i, cases.size());
}

}  // namespace application::testing
