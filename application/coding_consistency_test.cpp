/*
 * Runs edited copies of the shared fixtures through the decoder, the validator and the
 * traceability builder. The decoding tables fix what strict reading accepts at and just past its
 * limits, and the validation table fixes which code each broken reference or id gives. DecodeCode
 * and Judge reduce results to plain strings, so a table row needs only an input and an expected
 * text. The last test extends the artifacts to show ordering, merging and trimming in the rows.
 */
#include "application/coding_consistency.h"

#include <gtest/gtest.h>

#include "application/coding_test_util.h"

namespace application {
namespace {

namespace j = base::json;
using testing::Set;

std::string ReportText(const j::Value& v) { return testing::Text(v); }

// An empty string stands for success, which lets one comparison cover accepted and refused inputs.
std::string DecodeCode(std::string_view raw) {
  auto r = DecodeCodingConsistency(raw);
  return r ? "" : r.error().text();
}

TEST(CodingConsistencyDecode, SizeLimitCountsBytes) {
  const std::string text = ReportText(testing::Report());
  // Pads with trailing spaces, which JSON permits, so the size grows to exactly the limit while
  // the value stays the same. One more space then fails on size alone.
  const std::string at_limit = text + std::string(kCodingConsistencyMaxBytes - text.size(), ' ');
  ASSERT_EQ(at_limit.size(), 256000u);
  auto r = DecodeCodingConsistency(at_limit);
  ASSERT_TRUE(r) << r.error().text();
  // The returned object equals the fixture, so the padding leaves no trace in the value.
  EXPECT_EQ(j::Value(*r), testing::Report());
  EXPECT_EQ(DecodeCode(at_limit + " "), "coding_consistency_content_invalid");
}

TEST(CodingConsistencyDecode, Refusals) {
  j::Value report = testing::Report();
  // One character past the text limit of 8000; the table pairs it with an accepted summary of
  // exactly 8000.
  const std::string long_text(8001, 'x');
  const j::Value finding = *testing::At(report, "findings.0");
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  // Works on a copy, so the edits of one case never reach the next. A path whose last member
  // doesn't exist adds it, which is how the "extra" cases are made.
  auto edited = [&](const std::string& path, j::Value v) {
    j::Value copy = report;
    Set(copy, path, std::move(v));
    return ReportText(copy);
  };
  // Removes the member entirely, which is a different input from setting it to null; the decoder
  // must refuse both.
  auto without = [&](const std::string& path) {
    j::Value copy = report;
    testing::Erase(copy, path);
    return ReportText(copy);
  };
  // Copies of one finding share its id. The case with 100 of them is still accepted, because the
  // decoder counts findings but doesn't compare their ids; ValidateCodingConsistency does that.
  j::Array many_findings(101, finding), hundred_findings(100, finding);
  // One reference repeated 101 times: the decoder refuses it for the length of the list, not for
  // the repeats.
  j::Array many_refs(101, *testing::At(report, "findings.0.references.0"));
  const std::vector<Case> cases = {
      {"fixture", ReportText(report), true},
      {"trailing white space", ReportText(report) + " \n\t", true},
      {"extra member at the top", edited("extra", 1), false},
      {"extra member in a finding", edited("findings.0.extra", 1), false},
      {"extra member in a reference", edited("findings.0.references.0.extra", 1), false},
      {"trailing text", ReportText(report) + "x", false},
      {"second value", ReportText(report) + "{}", false},
      {"findings null", edited("findings", nullptr), false},
      {"findings absent", without("findings"), false},
      {"questions null", edited("unresolved_questions", nullptr), false},
      {"empty findings", edited("findings", j::Array{}), true},
      {"100 findings", edited("findings", hundred_findings), true},
      {"101 findings", edited("findings", many_findings), false},
      {"summary blank", edited("summary", " "), false},
      {"summary of 8000", edited("summary", std::string(8000, 'x')), true},
      {"summary of 8001", edited("summary", long_text), false},
      {"summary a number", edited("summary", 5), false},
      {"blank question", edited("unresolved_questions", j::Array{" "}), false},
      {"question of 8001", edited("unresolved_questions", j::Array{long_text}), false},
      {"finding id with a blank", edited("findings.0.id", " C1"), false},
      {"finding id from a digit", edited("findings.0.id", "1C"), false},
      {"blank description", edited("findings.0.description", ""), false},
      {"unknown suggested stage", edited("findings.0.suggested_stage", "review"), false},
      {"no references", edited("findings.0.references", j::Array{}), false},
      {"101 references", edited("findings.0.references", many_refs), false},
      {"unknown category", edited("findings.0.category", "other"), false},
      {"unknown reference stage", edited("findings.0.references.0.stage", "Specification"), false},
      {"reference id with a blank", edited("findings.0.references.0.id", "R1 "), false},
      {"not an object", "[]", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeCode(c.raw), c.ok ? "" : "coding_consistency_content_invalid");
  }
}

// Folds the three outcomes into one string: an error code, "consistent" or "not consistent". The
// specification and plan are always the fixtures; only the report and, if given, the task plan
// vary.
std::string Judge(const j::Value& report, const j::Value& tasks = testing::Tasks()) {
  const j::Value spec = testing::Spec(), plan = testing::Plan();
  auto r = ValidateCodingConsistency(report.AsObject(), spec.AsObject(), plan.AsObject(), tasks.AsObject());
  if (!r) return r.error().text();
  return *r ? "consistent" : "not consistent";
}

j::Value Ref(const char* stage, const char* id) { return j::Object{{"stage", stage}, {"id", id}}; }

TEST(CodingConsistencyValidate, Table) {
  j::Value report = testing::Report();
  auto with = [&](const std::string& path, j::Value v) {
    j::Value copy = report;
    Set(copy, path, std::move(v));
    return copy;
  };
  // Differs from the first finding only in its id, so it cites the same items. That must pass,
  // since repeats are looked for within a finding.
  j::Value second = *testing::At(report, "findings.0");
  Set(second, "id", "C2");
  j::Value two_findings = with("findings", j::Array{*testing::At(report, "findings.0"), second});
  // Here the whole finding is repeated, and the second id is what gets refused.
  j::Value same_id =
      with("findings", j::Array{*testing::At(report, "findings.0"), *testing::At(report, "findings.0")});
  j::Value stale_tasks = testing::Tasks();
  // Dropping the last entry leaves an acceptance item without a planned verification, so the link
  // check fails before the report is judged.
  stale_tasks.AsObject().Find("verification_plan")->AsArray().pop_back();

  struct Case {
    const char* name;
    j::Value report;
    std::string want;
  };
  // "not consistent" is a valid outcome here: the references resolved, but a finding remains. The
  // padded " P2 " resolves after trimming, while "specification" with "R1" given twice, once with
  // blanks, counts as a repeat.
  const std::vector<Case> cases = {
      {"fixture with a finding", report, "not consistent"},
      {"nothing found", with("findings", j::Array{}), "consistent"},
      {"scenario under specification", with("findings.0.references", j::Array{Ref("specification", "AS2")}),
       "not consistent"},
      {"scenario under task plan", with("findings.0.references", j::Array{Ref("task_plan", "AS2")}),
       "coding_consistency_reference_invalid"},
      {"phase under implementation plan",
       with("findings.0.references", j::Array{Ref("implementation_plan", " P2 ")}), "not consistent"},
      {"unknown stage", with("findings.0.references", j::Array{Ref("review", "R1")}),
       "coding_consistency_reference_invalid"},
      {"same item twice in a finding",
       with("findings.0.references", j::Array{Ref("specification", "R1"), Ref(" specification", "R1 ")}),
       "coding_consistency_reference_invalid"},
      {"same item in two findings", two_findings, "not consistent"},
      {"two findings with one id", same_id, "coding_consistency_finding_id_invalid"},
      {"invalid finding id", with("findings.0.id", "_C"), "coding_consistency_finding_id_invalid"},
      {"no evidence", with("findings.0.references", j::Array{}), "coding_consistency_evidence_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.report), c.want);
  }
  // With no findings left, the open question alone must keep the report from being consistent.
  j::Value question = with("findings", j::Array{});
  Set(question, "unresolved_questions", j::Array{"Which delimiter?"});
  EXPECT_EQ(Judge(question), "not consistent");
  // Only the lenient stage accepts this object; the absent lists count as empty ones.
  j::Value missing_lists = j::Object{{"summary", "ok"}};
  EXPECT_EQ(Judge(missing_lists), "consistent");
  // The stored task plan's own check is reported instead of judging the report.
  EXPECT_EQ(Judge(report, stale_tasks), "coding_artifact_verification_missing");
}

TEST(CodingTraceability, RowsFollowTheVerificationPlan) {
  j::Value spec = testing::Spec(), plan = testing::Plan(), tasks = testing::Tasks();
  // A third task that also names AS1 and serves a requirement of its own.
  spec.AsObject()
      .Find("product_spec")
      ->AsObject()
      .Find("requirements")
      ->AsArray()
      .push_back(j::Object{{"id", "R0"}, {"description", "d"}, {"story_ids", j::Array{"US1"}}});
  // Starting from a copy of the first task keeps its other members valid, including its stories,
  // so US1 reaches the AS1 row from two tasks and must appear once.
  j::Value t0 = *testing::At(tasks, "tasks.0");
  // The blanks in the next three edits check that ids are trimmed both when they are compared and
  // when they are copied into a row.
  Set(t0, "id", " T0 ");
  Set(t0, "acceptance_ids", j::Array{" AS1"});
  Set(t0, "requirement_ids", j::Array{"R0 "});
  tasks.AsObject().Find("tasks")->AsArray().push_back(t0);
  Set(tasks, "tasks.1.depends_on", j::Array{"T1", "T0"});  // the second feature still comes after the first
  auto rows = BuildCodingTraceability(spec.AsObject(), plan.AsObject(), tasks.AsObject());
  ASSERT_TRUE(rows) << rows.error().text();
  // T0 was appended to the task list, so it follows T1 although it sorts before it, whereas R0
  // precedes R1 because requirements are sorted. T0 names only AS1 and is therefore missing from
  // the SC1 row.
  const std::vector<CodingTraceRow> want = {
      {"AS1", "automated", {"T1", "T0"}, {"R0", "R1"}, {"US1"}},
      {"SC1", "automated", {"T1"}, {"R1"}, {"US1"}},
      {"AS2", "human", {"T2"}, {"R2"}, {"US2"}},
  };
  EXPECT_EQ(*rows, want);
  // Empty lists must be written as [] and not as null, with the members in the order of
  // JsonFields.
  EXPECT_EQ(j::Encode(CodingTraceRow{"X", "human", {}, {}, {}}).value(),
            R"({"acceptance_id":"X","method":"human","task_ids":[],"requirement_ids":[],"story_ids":[]})");

  // No phase has this id, so the call must fail with the link check's own code and give no rows.
  Set(tasks, "tasks.0.phase_id", "P9");
  auto bad = BuildCodingTraceability(spec.AsObject(), plan.AsObject(), tasks.AsObject());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "coding_artifact_phase_reference_invalid");
}

}  // namespace
}  // namespace application
