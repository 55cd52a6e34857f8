/*
 * Runs the link checks on sound fixture artifacts, each case applying its own edit and comparing
 * the outcome. Every case starts from fresh artifacts, its Edit changes them in place, Verdict
 * turns the result into text, and ExpectCases compares that text with the expected code or
 * readiness. The expected codes depend on details of the fixtures, such as which task serves which
 * story, so a fixture change can move a case to another code.
 */
#include "application/coding_links.h"

#include <functional>

#include <gtest/gtest.h>

#include "application/coding_schema.h"
#include "application/coding_test_util.h"

namespace application {
namespace {

namespace j = base::json;
using testing::Erase;
using testing::Set;

struct Artifacts {
  j::Value spec = testing::Spec(), plan = testing::Plan(), tasks = testing::Tasks();
};
using Edit = std::function<void(Artifacts&)>;

// An empty code means the checks pass, and ready then tells which of the two outcomes is expected.
// With a code set, ready is not looked at.
struct Case {
  const char* name;
  Edit edit;
  std::string code;  // "" for no error
  bool ready = true;
};

// Picks the content that belongs to the kind. Any kind other than the specification and plan kinds
// gets the task plan, so unsupported kinds can be tried too. The specification and plan are also
// passed as the stored artifacts each time.
std::string Verdict(std::string_view kind, const Artifacts& a) {
  const j::Value& content = kind == kCodingProductSpecKind          ? a.spec
                            : kind == kCodingImplementationPlanKind ? a.plan
                                                                    : a.tasks;
  auto r = ValidateCodingArtifactLinks(kind, content.AsObject(), a.spec.AsObject(), a.plan.AsObject());
  if (!r) return r.error().text();
  return *r ? "ready" : "not ready";
}

void ExpectCases(std::string_view kind, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so an edit cannot leak into the next one.
    Artifacts a;
    c.edit(a);
    // Taken after the edit, so the comparisons below show what the check itself did.
    const Artifacts before = a;
    EXPECT_EQ(Verdict(kind, a), c.code.empty() ? (c.ready ? "ready" : "not ready") : c.code);
    EXPECT_EQ(a.spec, before.spec);  // nothing is changed
    EXPECT_EQ(a.tasks, before.tasks);
  }
}

// The path is relative to product_spec. Path and value are captured by copy because the edit runs
// after this function has returned.
Edit SetSpec(std::string path, j::Value v) {
  return [=](Artifacts& a) { Set(a.spec, "product_spec." + path, v); };
}
Edit SetTasks(std::string path, j::Value v) {
  return [=](Artifacts& a) { Set(a.tasks, path, v); };
}
Edit SetPlan(std::string path, j::Value v) {
  return [=](Artifacts& a) { Set(a.plan, path, v); };
}
j::Value Refs(std::initializer_list<const char*> ids) {
  j::Array a;
  for (const char* id : ids) a.emplace_back(id);
  return a;
}

// Errors and unreadiness are kept apart: a blocking question, a blank objective or empty lists
// give "not ready" without a code, while an unsound id or reference gives a code. A product_spec
// that is text reads as an object without members, so it too is merely not ready.
TEST(CodingLinks, ProductSpecification) {
  // One letter plus 79 more makes 80 characters, the longest id accepted; the case that appends
  // one more is refused.
  const std::string id80 = "R" + std::string(79, 'x');
  // The case where features list each other changes F1 alone and relies on F2 already listing F1.
  // Giving a story the id F1 is not itself a clash, since features and stories are indexed in
  // separate tables.
  ExpectCases(
      kCodingProductSpecKind,
      {
          {"fixture", [](Artifacts&) {}, ""},
          {"blocking question", SetSpec("open_questions.0.blocking", true), "", false},
          {"blocking as text does not block", SetSpec("open_questions.0.blocking", "true"), ""},
          {"empty objective", SetSpec("objective", ""), "", false},
          {"blank objective", SetSpec("objective", " \u3000 "), "", false},
          {"empty lists",
           [](Artifacts& a) {
             // All five lists are emptied together. With features alone emptied, the stories would
             // name unknown features and the case would fail with a code instead of being not
             // ready.
             for (const char* k :
                  {"features", "user_stories", "requirements", "edge_cases", "success_criteria"}) {
               Set(a.spec, std::string("product_spec.") + k, j::Array{});
             }
           },
           "", false},
          {"no success criteria", SetSpec("success_criteria", j::Array{}), "", false},
          {"specification not an object", [](Artifacts& a) { Set(a.spec, "product_spec", "text"); }, "",
           false},
          {"feature lists itself", SetSpec("features.0.dependencies", Refs({"F1"})),
           "coding_artifact_dependency_cycle"},
          {"features list each other", SetSpec("features.0.dependencies", Refs({"F2"})),
           "coding_artifact_dependency_cycle"},
          {"dependency twice", SetSpec("features.1.dependencies", Refs({"F1", " F1"})),
           "coding_artifact_reference_invalid"},
          {"unknown dependency", SetSpec("features.1.dependencies", Refs({"F9"})),
           "coding_artifact_reference_invalid"},
          {"identifier of 80", SetSpec("requirements.1.id", id80), ""},
          {"identifier of 81", SetSpec("requirements.1.id", id80 + "x"),
           "coding_artifact_duplicate_or_invalid_id"},
          {"identifier from a digit", SetSpec("requirements.1.id", "2R"),
           "coding_artifact_duplicate_or_invalid_id"},
          {"identifier from an underscore", SetSpec("requirements.1.id", "_R"),
           "coding_artifact_duplicate_or_invalid_id"},
          {"identifier from a hyphen", SetSpec("requirements.1.id", "-R"),
           "coding_artifact_duplicate_or_invalid_id"},
          {"identifier with blanks", SetSpec("features.0.id", "  F1\t"), ""},
          {"repeated feature id", SetSpec("features.1.id", "F1"), "coding_artifact_duplicate_or_invalid_id"},
          {"feature entry not an object", SetSpec("features.1", "F2"),
           "coding_artifact_duplicate_or_invalid_id"},
          {"feature and story share an id", SetSpec("user_stories.0.id", "F1"),
           "coding_artifact_reference_invalid"},  // R1 still names US1
          {"unknown feature", SetSpec("user_stories.0.feature_id", "F9"),
           "coding_artifact_feature_reference_invalid"},
          {"story without scenarios", SetSpec("user_stories.1.acceptance_scenarios", j::Array{}),
           "coding_artifact_story_acceptance_missing"},
          {"scenario id in two stories", SetSpec("user_stories.1.acceptance_scenarios.0.id", "AS1"),
           "coding_artifact_acceptance_id_invalid"},
          {"scenario id of a criterion", SetSpec("user_stories.1.acceptance_scenarios.0.id", "SC1"),
           "coding_artifact_acceptance_id_invalid"},
          {"invalid scenario id", SetSpec("user_stories.1.acceptance_scenarios.0.id", "9"),
           "coding_artifact_acceptance_id_invalid"},
          {"requirement without stories", SetSpec("requirements.0.story_ids", j::Array{}),
           "coding_artifact_reference_required"},
          {"requirement with unknown story", SetSpec("requirements.0.story_ids", Refs({"US9"})),
           "coding_artifact_reference_invalid"},
          {"edge case without stories", SetSpec("edge_cases.0.story_ids", j::Array{}),
           "coding_artifact_reference_required"},
          {"uncovered story", SetSpec("requirements.1.story_ids", Refs({"US1"})),
           "coding_artifact_story_requirement_missing"},
          {"feature without story",
           [](Artifacts& a) {
             // F3 has a valid, unused id and no dependencies, so it passes indexing and the cycle
             // walk and fails at the last link check of the specification, which wants a story for
             // each feature.
             a.spec.AsObject()
                 .Find("product_spec")
                 ->AsObject()
                 .Find("features")
                 ->AsArray()
                 .push_back(j::Object{{"id", "F3"}, {"dependencies", j::Array{}}});
           },
           "coding_artifact_feature_story_missing"},
      });
}

// A plan check needs a ready specification: the empty objective that left a specification not
// ready is an error here.
TEST(CodingLinks, ImplementationPlanAndOtherKinds) {
  ExpectCases(
      kCodingImplementationPlanKind,
      {
          {"fixture", [](Artifacts&) {}, ""},
          {"blocking question",
           SetPlan("open_questions", j::Array{j::Object{{"question", "?"}, {"blocking", true}}}), "", false},
          {"no phases", SetPlan("phases", j::Array{}), "", false},
          {"repeated phase", SetPlan("phases.1.id", "P1"), "coding_artifact_duplicate_or_invalid_id"},
          {"specification not ready", SetSpec("objective", ""), "coding_artifact_spec_not_ready"},
      });
  // The same artifacts serve all the checks below, so the objective is emptied last.
  Artifacts a;
  EXPECT_EQ(Verdict(kCodingConsistencyReportKind, a), "coding_artifact_schema_unsupported");
  // Kinds are matched by their whole text, so a similar name with another suffix is unsupported.
  EXPECT_EQ(Verdict("coding.task_plan.v3", a), "coding_artifact_schema_unsupported");
  Set(a.spec, "product_spec.objective", "");
  // The same kind as before now gives a different code, because the readiness of the specification
  // is tested before the kind.
  EXPECT_EQ(Verdict(kCodingConsistencyReportKind, a), "coding_artifact_spec_not_ready");
}

// The expected codes rest on T2 depending on T1, with T1 serving US1 of F1, T2 serving US2 of F2,
// and F2 depending on F1. Clearing the dependencies of T2 therefore loses the feature order, and
// letting T1 serve both stories fails because T1 cannot be its own ancestor.
TEST(CodingLinks, TaskPlan) {
  // Ids are compared trimmed and methods are not, so " AS1 " passes where " human" fails. A
  // post-release criterion belongs in the follow-up list: SC2 is refused both as an acceptance id
  // of a task and in the verification plan.
  ExpectCases(
      kCodingTaskPlanKind,
      {
          {"fixture", [](Artifacts&) {}, ""},
          {"plan has a blocking question",
           SetPlan("open_questions", j::Array{j::Object{{"question", "?"}, {"blocking", true}}}),
           "coding_artifact_plan_not_ready"},
          {"no tasks", SetTasks("tasks", j::Array{}), "coding_artifact_tasks_missing"},
          {"tasks not a list", SetTasks("tasks", "T1"), "coding_artifact_tasks_missing"},
          {"task depends on itself", SetTasks("tasks.0.depends_on", Refs({"T1"})),
           "coding_artifact_dependency_cycle"},
          {"two tasks depend on each other", SetTasks("tasks.0.depends_on", Refs({"T2"})),
           "coding_artifact_dependency_cycle"},
          {"unknown dependency", SetTasks("tasks.1.depends_on", Refs({"T9"})),
           "coding_artifact_reference_invalid"},
          {"feature order lost", SetTasks("tasks.1.depends_on", j::Array{}),
           "coding_artifact_feature_dependency_not_preserved"},
          {"one task serves both features", SetTasks("tasks.0.story_ids", Refs({"US1", "US2"})),
           "coding_artifact_feature_dependency_not_preserved"},
          {"order kept through a chain",
           [](Artifacts& a) {
             // A copy of T1 keeps its phase, stories and requirements, so T3 also serves F1. T2
             // then needs both T1 and T3 as ancestors and gets them through the chain T2, T3, T1,
             // though it lists T3 alone.
             j::Value t3 = *testing::At(a.tasks, "tasks.0");
             Set(t3, "id", "T3");
             Set(t3, "depends_on", Refs({"T1"}));
             Set(t3, "acceptance_ids", Refs({"AS1"}));
             a.tasks.AsObject().Find("tasks")->AsArray().push_back(t3);
             // T3 was appended at the end, so index 1 is still T2.
             Set(a.tasks, "tasks.1.depends_on", Refs({"T3"}));
           },
           ""},
          {"unknown phase", SetTasks("tasks.0.phase_id", "P9"), "coding_artifact_phase_reference_invalid"},
          {"task without stories", SetTasks("tasks.0.story_ids", j::Array{}),
           "coding_artifact_reference_required"},
          {"task without requirements", SetTasks("tasks.0.requirement_ids", j::Array{}),
           "coding_artifact_reference_required"},
          {"requirement of another story", SetTasks("tasks.0.requirement_ids", Refs({"R2"})),
           "coding_artifact_task_story_requirement_mismatch"},
          {"post-release criterion as acceptance",
           SetTasks("tasks.0.acceptance_ids", Refs({"AS1", "SC1", "SC2"})),
           "coding_artifact_reference_invalid"},
          {"scenario of another story", SetTasks("tasks.0.acceptance_ids", Refs({"AS1", "SC1", "AS2"})),
           "coding_artifact_task_acceptance_story_mismatch"},
          {"acceptance uncovered", SetTasks("tasks.0.acceptance_ids", Refs({"AS1"})),
           "coding_artifact_acceptance_uncovered"},
          {"requirement uncovered",
           [](Artifacts& a) {
             // R3 names US1, which keeps the specification sound and ready. No task lists R3, so
             // the plan fails in the requirement coverage check, after all acceptance items were
             // found covered.
             a.spec.AsObject()
                 .Find("product_spec")
                 ->AsObject()
                 .Find("requirements")
                 ->AsArray()
                 .push_back(j::Object{{"id", "R3"}, {"story_ids", Refs({"US1"})}});
           },
           "coding_artifact_requirement_uncovered"},
          {"method differs", SetTasks("verification_plan.2.method", "automated"),
           "coding_artifact_verification_mismatch"},
          {"method with a blank", SetTasks("verification_plan.2.method", " human"),
           "coding_artifact_verification_mismatch"},
          {"item verified twice", SetTasks("verification_plan.1.acceptance_id", "AS1"),
           "coding_artifact_verification_mismatch"},
          {"post-release criterion verified", SetTasks("verification_plan.1.acceptance_id", "SC2"),
           "coding_artifact_verification_mismatch"},
          {"acceptance id with blanks", SetTasks("verification_plan.0.acceptance_id", " AS1 "), ""},
          {"verification missing",
           [](Artifacts& a) { a.tasks.AsObject().Find("verification_plan")->AsArray().pop_back(); },
           "coding_artifact_verification_missing"},
          {"follow-up measurement differs", SetTasks("post_release_followup.0.measurement", "monthly users"),
           "coding_artifact_followup_invalid"},
          {"follow-up of a pre-release criterion",
           SetTasks("post_release_followup.0.success_criterion_id", "SC1"),
           "coding_artifact_followup_invalid"},
          {"follow-up twice",
           [](Artifacts& a) {
             // The copy has a known id and the right measurement, so the repeat alone is what
             // fails. The error comes at the entry, before the number of follow-ups is compared.
             auto& list = a.tasks.AsObject().Find("post_release_followup")->AsArray();
             list.push_back(list[0]);
           },
           "coding_artifact_followup_invalid"},
          {"follow-up missing", SetTasks("post_release_followup", j::Array{}),
           "coding_artifact_followup_missing"},
          {"specification not ready", SetSpec("open_questions.0.blocking", true),
           "coding_artifact_spec_not_ready"},
      });
}

}  // namespace
}  // namespace application
