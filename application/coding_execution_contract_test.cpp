/*
 * Fixes the contracts from two sides. Lookup compares names, texts and serialised schemas
 * literally, so a change of wording or of a limit shows up there. SchemaVerdicts runs sample
 * arguments and results against the schemas, mostly by taking a valid document and changing one
 * member to a value at or just past a bound.
 */
#include "application/coding_execution_contract.h"

#include <gtest/gtest.h>

#include "application/coding_test_util.h"
#include "base/json/reader.h"

namespace application {
namespace {

namespace j = base::json;
using testing::SchemaCase;
using testing::Set;

// Returns the required list as JSON text, so one comparison covers its members and their order. A
// schema that can't be read is reported here and gives an empty string instead of a dereference of
// a missing value.
std::string Required(const std::string& schema) {
  auto v = j::Read(schema);
  EXPECT_TRUE(v);
  return v ? testing::Text(*v->AsObject().Find("required")) : "";
}

TEST(CodingExecutionContract, Lookup) {
  // Near misses of the real names: a side-effect class, a trailing blank, a bare prefix, the empty
  // string and a capital letter. They show that the comparison is exact.
  for (const char* other :
       {"stop_execution", "coding_execution_start ", "coding_execution", "", "Coding_execution_start"}) {
    EXPECT_FALSE(CodingExecutionContract(other)) << other;
  }
  auto start = CodingExecutionContract("coding_execution_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Code, "coding_execution_start");
  EXPECT_EQ(start->Version, "1");
  EXPECT_EQ(start->SideEffect, "candidate_execution");
  EXPECT_EQ(start->Responsibility,
            "Start exactly one authorized candidate operation and return before coding completes.");
  EXPECT_EQ(CodingExecutionContract("coding_execution_inspect")->SideEffect, "read_only");
  auto interrupt = CodingExecutionContract("coding_execution_interrupt");
  ASSERT_TRUE(interrupt);
  EXPECT_EQ(interrupt->SideEffect, "stop_execution");
  EXPECT_EQ(interrupt->Retry, "Idempotent stop intent; no restart and no automatic resume.");
  // The names come out sorted and not in the order of the builder, where project_id is first. Each
  // property is required, so a new one becomes mandatory for callers.
  EXPECT_EQ(Required(interrupt->Input), R"(["execution_dispatch_id","project_id"])");
  EXPECT_EQ(Required(interrupt->Output), R"(["interrupt_acknowledged","remote_status","stop_requested"])");
  EXPECT_EQ(Required(CodingExecutionContract("coding_execution_inspect")->Input),
            R"(["after_sequence","execution_dispatch_id","project_id","wait_ms"])");
  // Compares the whole text once, which also fixes the key order, the closing additionalProperties
  // and the 1 to 8000 bounds of text values.
  EXPECT_EQ(
      interrupt->Input,
      R"({"additionalProperties":false,"properties":{"execution_dispatch_id":{"maxLength":8000,"minLength":1,)"
      R"("type":"string"},"project_id":{"maxLength":8000,"minLength":1,"type":"string"}},)"
      R"("required":["execution_dispatch_id","project_id"],"type":"object"})");
  EXPECT_EQ(*CodingExecutionContract("coding_execution_start"), *start);  // the same bytes every time
}

TEST(CodingExecutionContract, SchemaVerdicts) {
  j::Array twenty, twenty_one, many_scope;
  // Indexes 0 to 19 go to the first array and index 20 to the second. Appending the first to the
  // second then gives 21 distinct paths, one over the limit.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twenty_one).emplace_back("src/" + std::to_string(i));
  twenty_one.insert(twenty_one.end(), twenty.begin(), twenty.end());
  // Well past the 20 that allowed_paths may hold, to show that read_scope in a result has no such
  // bound.
  for (int i = 0; i < 150; ++i) many_scope.emplace_back("f" + std::to_string(i));
  // A valid set of arguments with each required member present, so a refusal in the table comes
  // from the one member that a case edits.
  const j::Value start = j::Object{{"project_id", "p1"},
                                   {"goal", "fix the bug"},
                                   {"expected_commit", std::string(40, 'a')},
                                   {"allowed_paths", j::Array{"src/"}},
                                   {"model", "m"},
                                   {"approved", true},
                                   {"authorization_interaction_id", "i1"}};
  // Both numbers sit on their bounds, 0 and 30000, so this document tests the inclusive limits and
  // the cases with -1 and 30001 step just outside.
  const j::Value inspect = j::Object{
      {"project_id", "p1"}, {"execution_dispatch_id", "d1"}, {"after_sequence", 0}, {"wait_ms", 30000}};
  // The empty remote_status, error_code and candidate_commit are deliberate parts of a valid
  // result; emptying candidate_id as well makes it invalid.
  const j::Value inspected = j::Object{{"execution_status", "running"},
                                       {"snapshot_sequence", 3},
                                       {"files", j::Object{{"a.go", "package a"}}},
                                       {"read_scope", j::Array{"a.go"}},
                                       {"stop_requested", false},
                                       {"interrupt_acknowledged", false},
                                       {"remote_status", ""},
                                       {"error_code", ""},
                                       {"candidate_id", "c1"},
                                       {"candidate_commit", ""}};
  // Takes the document by value and returns the changed copy, which leaves start, inspect and
  // inspected intact for later cases.
  auto edit = [](j::Value v, const std::string& path, j::Value value) {
    Set(v, path, std::move(value));
    return v;
  };
  // Used for the members of inspect that look optional: without wait_ms or after_sequence the
  // arguments are refused, so a caller must send 0 explicitly.
  auto drop = [](j::Value v, const std::string& path) {
    testing::Erase(v, path);
    return v;
  };
  // The second member of each case names the schema it is judged by and must match a key in the
  // list given to ExpectVerdicts below. The commit cases cover each way to miss the pattern: one
  // upper-case letter, 39 digits and 41 digits.
  const std::vector<SchemaCase> cases = {
      {"start", "start_in", start, true},
      {"commit upper case", "start_in", edit(start, "expected_commit", std::string(39, 'a') + "A"), false},
      {"commit of 39", "start_in", edit(start, "expected_commit", std::string(39, 'a')), false},
      {"commit of 41", "start_in", edit(start, "expected_commit", std::string(41, 'a')), false},
      {"no paths", "start_in", edit(start, "allowed_paths", j::Array{}), false},
      {"20 paths", "start_in", edit(start, "allowed_paths", twenty), true},
      {"21 paths", "start_in", edit(start, "allowed_paths", twenty_one), false},
      {"not approved", "start_in", edit(start, "approved", false), false},
      {"extra argument", "start_in", edit(start, "force", true), false},
      {"empty goal", "start_in", edit(start, "goal", ""), false},
      {"start result", "start_out",
       j::Object{{"project_id", "p"}, {"execution_dispatch_id", "d"}, {"execution_status", "started"}}, true},
      {"inspect", "inspect_in", inspect, true},
      {"wait 30001", "inspect_in", edit(inspect, "wait_ms", 30001), false},
      {"sequence -1", "inspect_in", edit(inspect, "after_sequence", -1), false},
      {"sequence a fraction", "inspect_in", edit(inspect, "after_sequence", 1.5), false},
      {"no wait", "inspect_in", drop(inspect, "wait_ms"), false},
      {"no cursor", "inspect_in", drop(inspect, "after_sequence"), false},
      {"inspect result", "inspect_out", inspected, true},
      {"file as a number", "inspect_out", edit(inspected, "files", j::Object{{"a.go", 1}}), false},
      {"read scope of 150", "inspect_out", edit(inspected, "read_scope", many_scope), true},
      {"empty candidate", "inspect_out", edit(inspected, "candidate_id", ""), false},
      {"interrupt", "interrupt_in", j::Object{{"project_id", "p"}, {"execution_dispatch_id", "d"}}, true},
      {"interrupt with a cursor", "interrupt_in",
       j::Object{{"project_id", "p"}, {"execution_dispatch_id", "d"}, {"after_sequence", 0}}, false},
      {"interrupt result", "interrupt_out",
       j::Object{{"stop_requested", true}, {"interrupt_acknowledged", false}, {"remote_status", ""}}, true},
  };
  const auto s = *CodingExecutionContract(kCodingExecutionStart);
  const auto i = *CodingExecutionContract(kCodingExecutionInspect);
  const auto x = *CodingExecutionContract(kCodingExecutionInterrupt);
  // Pairs the short keys of the table with the schema texts taken from the contracts, so the
  // verdicts apply to the same text that callers receive.
  testing::ExpectVerdicts({{"start_in", s.Input},
                           {"start_out", s.Output},
                           {"inspect_in", i.Input},
                           {"inspect_out", i.Output},
                           {"interrupt_in", x.Input},
                           {"interrupt_out", x.Output}},
                          cases);
}

}  // namespace
}  // namespace application
