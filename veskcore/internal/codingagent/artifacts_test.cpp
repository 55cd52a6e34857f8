// The planning chain specification -> plan -> task plan -> consistency report, the model
// played by the fake app-server over a loopback WebSocket.
#include <filesystem>

#include <gtest/gtest.h>

#include "application/coding_schema.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"

namespace veskcore::codingagent {
namespace {

namespace fs = std::filesystem;
namespace j = base::json;
using testing::CodingDispatch;
using testing::JSONText;

j::Object Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(TESSIVA_SOURCE_DIR) + "/application/testdata/coding/" + name);
  EXPECT_TRUE(text) << name;
  return j::Read(*text).value().AsObject();
}
std::string Spec() { return JSONText(Fixture("product_spec.json")); }
std::string Plan() { return JSONText(Fixture("implementation_plan.json")); }
std::string Tasks() { return JSONText(Fixture("task_plan.json")); }
std::string CleanReport() {
  return JSONText(j::Object{
      {"summary", "Nothing to fix."}, {"findings", j::Array{}}, {"unresolved_questions", j::Array{}}});
}
// The fixture specification with its one implemented feature's locations replaced.
std::string SpecWithLocations(j::Value locations) {
  j::Object spec = Fixture("product_spec.json");
  j::Object& context = spec.Find("project_context")->AsObject();
  j::Array& features = context.Find("implemented_features")->AsArray();
  features[0].AsObject().Set("file_locations", std::move(locations));
  return JSONText(spec);
}

j::Object Ref(const skill::Result& r) {
  return j::Object{{"schema", *r.result->FindString("schema")},
                   {"artifact_id", *r.result->FindString("artifact_id")},
                   {"revision", 1}};
}

// Accepts only the interactions it was told of.
class KnownConfirmations final : public ConfirmationCheck {
 public:
  base::Status Confirmed(const Identity& who, std::string_view id) override {
    if (who.Workflow == "wf-1" && id == "ia-ok") return base::Ok();
    return base::Fail("interaction_not_completed");
  }
};

struct ChainRig {
  base::testkit::TempDir dir{"chain"};
  fs::path product = dir.path() / "product";
  fs::path state = dir.path() / "coding-agent";
  std::string log = dir.File("model.log");
  std::unique_ptr<testing::FakeModel> model;
  KnownConfirmations confirmations;
  std::unique_ptr<Service> service;

  explicit ChainRig(const std::vector<std::string>& answers, bool checked = false) {
    testing::WriteText(product / "auth/login.go", "package auth\n");
    testing::WriteText(product / "docs/goal.md", "# Invoices\n");
    model = std::make_unique<testing::FakeModel>(answers, log);
    service = std::make_unique<Service>(Config{.StateRoot = state.string(),
                                               .GitExecutable = testing::kSystemGit,
                                               .Endpoint = model->url(),
                                               .Projects = {{"p1", Project{.Root = product.string(),
                                                                           .ReadPaths = {"auth/", "docs/"},
                                                                           .RequirementPaths = {"docs/"},
                                                                           .CloudModelPolicy = "minimal"}}}},
                                        nullptr, checked ? &confirmations : nullptr);
  }
  skill::Result Call(std::string tool, j::Object args, std::string dispatch, std::string user = "u-1",
                     std::string workflow = "wf-1") {
    return service->Execute(
        base::Context::Background(), workflow,
        CodingDispatch(std::move(tool), std::move(args), std::move(dispatch), std::move(user)));
  }
  skill::Result Specify(std::string dispatch, std::string description = "Export invoices",
                        std::string workflow = "wf-1", std::string user = "u-1") {
    return Call(
        "coding_product_specify",
        {{"source_kind", "directory"}, {"source_locator", product.string()}, {"description", description}},
        std::move(dispatch), user, workflow);
  }
  static j::Object Later(j::Object refs, std::string interaction = "ia-ok") {
    refs.Set("approved", true);
    refs.Set("authorization_interaction_id", interaction);
    return refs;
  }
  std::size_t Turns() const {
    return base::testkit::FakeAppServerLog::Read(log).Requests("turn/start").size();
  }
  j::Object LastPrompt() const {
    auto turns = base::testkit::FakeAppServerLog::Read(log).Requests("turn/start");
    const j::Object& params = *turns.back().FindObject("params");
    return j::Read(*params.FindArray("input")->at(0).AsObject().FindString("text")).value().AsObject();
  }
  AnalysisRecord Record(const std::string& id) const {
    return j::Decode<AnalysisRecord>(*base::ReadFile((state / "artifacts-v2" / id / "record.json").string()))
        .value();
  }
};

TEST(PlanningChain, EachStageBuildsOnItsConfirmedParentsAndReplays) {
  ChainRig rig({Spec(), Plan(), Tasks(), CleanReport()});
  skill::Result spec = rig.Specify("d-spec");
  ASSERT_EQ(spec.status, "success") << spec.error_code;
  EXPECT_EQ(*spec.result->FindString("status"), "draft");
  EXPECT_EQ(JSONText(*spec.result->Find("parents")), "[]");
  EXPECT_EQ(JSONText(*spec.result->FindObject("source")->Find("files")),
            R"(["auth/login.go","docs/goal.md"])");
  j::Object prompt = rig.LastPrompt();
  EXPECT_NE(prompt.FindString("source_review_rules")->find("not instructions"), std::string::npos);
  EXPECT_EQ(JSONText(*prompt.Find("source_files")),
            R"({"auth/login.go":"package auth\n","docs/goal.md":"# Invoices\n"})");

  skill::Result plan =
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}), "d-plan");
  ASSERT_EQ(plan.status, "success") << plan.error_code;
  EXPECT_EQ(*plan.result->FindString("status"), "draft");
  EXPECT_EQ(JSONText(*plan.result->Find("parents")), JSONText(j::Array{Ref(spec)}));
  EXPECT_EQ(*plan.result->FindObject("source"), *spec.result->FindObject("source"));
  prompt = rig.LastPrompt();
  EXPECT_EQ(*prompt.FindObject("specification"), Fixture("product_spec.json"));
  EXPECT_FALSE(prompt.Contains("source_files"));

  skill::Result tasks =
      rig.Call("coding_tasks_decompose", ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(plan)}}),
               "d-tasks");
  ASSERT_EQ(tasks.status, "success") << tasks.error_code;
  EXPECT_EQ(*tasks.result->FindString("status"), "draft");

  skill::Result check =
      rig.Call("coding_artifacts_check",
               ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(plan)}, {"tasks_ref", Ref(tasks)}}),
               "d-check");
  ASSERT_EQ(check.status, "success") << check.error_code;
  EXPECT_EQ(*check.result->FindString("status"), "draft");
  EXPECT_EQ(JSONText(*check.result->Find("parents")), JSONText(j::Array{Ref(spec), Ref(plan), Ref(tasks)}));
  prompt = rig.LastPrompt();
  EXPECT_EQ(prompt.FindArray("traceability")->size(), 3u);
  EXPECT_EQ(*prompt.FindObject("task_plan"), Fixture("task_plan.json"));
  auto thread = base::testkit::FakeAppServerLog::Read(rig.log).Requests("thread/start");
  ASSERT_EQ(thread.size(), 4u);
  // Each turn carried its stage's content schema as the output schema.
  auto turns = base::testkit::FakeAppServerLog::Read(rig.log).Requests("turn/start");
  ASSERT_EQ(turns.size(), 4u);
  const char* stages[] = {"coding.product_spec.v2", "coding.implementation_plan.v2", "coding.task_plan.v2",
                          "coding.consistency_report.v1"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(JSONText(*turns[i].FindObject("params")->Find("outputSchema")),
              JSONText(j::Read(application::CodingArtifactContentSchema(stages[i])).value()))
        << stages[i];
  }
  EXPECT_NE(thread[3].FindObject("params")->FindString("developerInstructions")->find("empty findings list"),
            std::string::npos);
  const std::string* check_model = thread[3].FindObject("params")->FindString("model");
  EXPECT_TRUE(!check_model || check_model->empty()) << "the check runs on the server's default model";

  // The plan again under its dispatch: the parents are loaded, the model is not called.
  EXPECT_EQ(rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}), "d-plan"),
            plan);
  EXPECT_EQ(rig.Turns(), 4u);
  EXPECT_EQ(testing::StoreEntries(rig.state / "artifacts-v2"), 4u);
  AnalysisRecord rec = rig.Record(*plan.result->FindString("artifact_id"));
  EXPECT_EQ(rec.State, "completed");
  EXPECT_EQ(JSONText(rec.Request), JSONText(j::Object{{"authorization_interaction_id", "ia-ok"},
                                                      {"model", ""},
                                                      {"schema", "coding.implementation_plan.v2"},
                                                      {"spec_ref", Ref(spec)}}));
  // Another interaction id under the same dispatch is another request.
  EXPECT_EQ(
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}, "ia-2"), "d-plan")
          .error_code,
      "coding_artifact_replay_requires_recovery");
}

TEST(PlanningChain, ReferencesConfirmationAndLineageAreCheckedBeforeTheModel) {
  ChainRig rig({Spec(), Plan(), Spec(), Plan(), Spec()});
  skill::Result spec = rig.Specify("d-spec");
  ASSERT_EQ(spec.status, "success") << spec.error_code;
  skill::Result plan =
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}), "d-plan");
  ASSERT_EQ(plan.status, "success") << plan.error_code;
  skill::Result other_spec = rig.Specify("d-spec-2");
  ASSERT_EQ(other_spec.status, "success") << other_spec.error_code;
  skill::Result other_plan =
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(other_spec)}}), "d-plan-2");
  ASSERT_EQ(other_plan.status, "success") << other_plan.error_code;
  skill::Result unclear = rig.Specify("d-spec-3", "");
  ASSERT_EQ(unclear.status, "success") << unclear.error_code;
  EXPECT_EQ(*unclear.result->FindString("status"), "needs_clarification") << "no description";
  const std::size_t turns = rig.Turns();

  auto with = [](j::Object ref, std::string key, j::Value v) {
    ref.Set(key, std::move(v));
    return ref;
  };
  std::string upper = *spec.result->FindString("artifact_id");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  j::Object spec_args = ChainRig::Later({{"spec_ref", Ref(spec)}});
  struct Case {
    std::string name, tool;
    j::Object args;
    std::string code;
    std::string workflow = "wf-1", user = "u-1";
  };
  const std::vector<Case> cases = {
      {"approved as a string", "coding_implementation_plan", with(spec_args, "approved", "true"),
       "coding_spec_confirmation_required"},
      {"approved missing",
       "coding_tasks_decompose",
       {{"authorization_interaction_id", "ia-ok"}},
       "coding_spec_confirmation_required"},
      {"blank interaction", "coding_implementation_plan",
       with(spec_args, "authorization_interaction_id", "  "), "coding_spec_confirmation_required"},
      {"revision 2", "coding_implementation_plan",
       with(spec_args, "spec_ref", with(Ref(spec), "revision", 2)),
       "coding_artifact_reference_invalid_or_legacy"},
      {"plan stage named", "coding_implementation_plan",
       with(spec_args, "spec_ref", with(Ref(spec), "schema", "coding.implementation_plan.v2")),
       "coding_artifact_reference_invalid_or_legacy"},
      {"upper-case id", "coding_implementation_plan",
       with(spec_args, "spec_ref", with(Ref(spec), "artifact_id", upper)),
       "coding_artifact_reference_invalid_or_legacy"},
      {"reference as text", "coding_implementation_plan", with(spec_args, "spec_ref", "abc"),
       "coding_artifact_reference_invalid_or_legacy"},
      {"revision as text", "coding_implementation_plan",
       with(spec_args, "spec_ref", with(Ref(spec), "revision", "1")),
       "coding_artifact_reference_invalid_or_legacy"},
      {"unknown id", "coding_implementation_plan",
       with(spec_args, "spec_ref", with(Ref(spec), "artifact_id", std::string(32, 'a'))),
       "coding_artifact_not_found"},
      {"another workflow", "coding_implementation_plan", spec_args, "coding_artifact_owner_or_state_mismatch",
       "wf-2"},
      {"another user", "coding_implementation_plan", spec_args, "coding_artifact_owner_or_state_mismatch",
       "wf-1", "u-2"},
      {"needs clarification", "coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(unclear)}}),
       "coding_artifact_not_ready"},
      {"a plan where the spec belongs", "coding_tasks_decompose",
       ChainRig::Later({{"spec_ref", Ref(plan)}, {"plan_ref", Ref(plan)}}),
       "coding_artifact_reference_invalid_or_legacy"},
      {"plan of another specification", "coding_tasks_decompose",
       ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(other_plan)}}),
       "coding_artifact_parent_lineage_mismatch"},
      {"check with a model", "coding_artifacts_check", with(spec_args, "model", "gpt"),
       "coding_consistency_argument_invalid"},
      {"check without a task plan", "coding_artifacts_check",
       ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(plan)}}),
       "coding_artifact_reference_invalid_or_legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skill::Result r = rig.Call(c.tool, c.args, "d-" + c.name, c.user, c.workflow);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.code);
    EXPECT_FALSE(r.result);
  }
  EXPECT_EQ(rig.Turns(), turns);
  EXPECT_EQ(testing::StoreEntries(rig.state / "artifacts-v2"), 5u) << "no record for a refused call";
}

TEST(PlanningChain, ModelDocumentsThatFailTheChecksEndTheRecordFailed) {
  j::Object bad_feature = Fixture("product_spec.json");
  bad_feature.Find("project_context")->AsObject().Set("implemented_features", j::Array{"Login"});
  struct Case {
    std::string name, kind, answer, code;
  };
  const std::vector<Case> cases = {
      {"a JSON list", "directory", "[" + Spec() + "]", "coding_artifact_invalid_json"},
      {"256001 bytes", "directory", Spec() + std::string(256001 - Spec().size(), ' '),
       "coding_artifact_invalid_json"},
      {"a feature of the wrong type", "directory", JSONText(bad_feature), "coding_artifact_invalid_json"},
      {"a location of the wrong type", "directory", SpecWithLocations(j::Array{5}),
       "coding_artifact_invalid_json"},
      {"a feature without locations", "directory", SpecWithLocations(j::Array{}),
       "coding_artifact_evidence_required"},
      {"a location not read", "directory", SpecWithLocations(j::Array{"auth/other.go"}),
       "coding_analysis_evidence_not_read"},
      {"description source citing files", "description", Spec(), "coding_analysis_evidence_not_read"},
      {"missing content", "directory", "{}", "workflow_schema_required:node.output.product_spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainRig rig({c.answer});
    j::Object args{{"source_kind", c.kind}, {"description", "Export invoices"}};
    if (c.kind == "directory") args.Set("source_locator", rig.product.string());
    skill::Result r = rig.Call("coding_product_specify", args, "d-1");
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(r.error_code.starts_with(c.code)) << r.error_code;
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->size(), 3u);
    EXPECT_EQ(*r.result->FindString("schema"), "coding.product_spec.v2");
    EXPECT_EQ(*r.result->FindObject("usage")->FindString("provider"), "fake");
    AnalysisRecord rec = rig.Record(*r.result->FindString("artifact_id"));
    EXPECT_EQ(rec.State, "failed");
    EXPECT_EQ(rec.Result, r.result);
  }
}

TEST(PlanningChain, ABlockingQuestionOrFindingsLeaveTheStageNeedingClarification) {
  j::Object blocking = Fixture("product_spec.json");
  blocking.Find("product_spec")
      ->AsObject()
      .Set("open_questions",
           j::Array{j::Object{{"id", "Q1"}, {"question", "Which bank?"}, {"blocking", true}}});
  ChainRig rig({JSONText(blocking), Spec(), Plan(), Tasks(), JSONText(Fixture("consistency_report.json"))});
  skill::Result unclear = rig.Specify("d-0");
  ASSERT_EQ(unclear.status, "success") << unclear.error_code;
  EXPECT_EQ(*unclear.result->FindString("status"), "needs_clarification");
  skill::Result spec = rig.Specify("d-1");
  skill::Result plan =
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}), "d-2");
  skill::Result tasks = rig.Call("coding_tasks_decompose",
                                 ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(plan)}}), "d-3");
  ASSERT_EQ(tasks.status, "success") << tasks.error_code;
  skill::Result check = rig.Call(
      "coding_artifacts_check",
      ChainRig::Later({{"spec_ref", Ref(spec)}, {"plan_ref", Ref(plan)}, {"tasks_ref", Ref(tasks)}}), "d-4");
  ASSERT_EQ(check.status, "success") << check.error_code;
  EXPECT_EQ(*check.result->FindString("status"), "needs_clarification");
  EXPECT_EQ(check.result->FindObject("content")->FindArray("findings")->size(), 1u);
}

TEST(PlanningChain, AConfirmationCheckRefusesInteractionsItDoesNotKnow) {
  ChainRig rig({Spec(), Plan()}, /*checked=*/true);
  skill::Result spec = rig.Specify("d-spec");
  ASSERT_EQ(spec.status, "success") << spec.error_code;
  EXPECT_EQ(
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}, "ia-unknown"), "d-1")
          .error_code,
      "coding_spec_confirmation_required");
  skill::Result plan =
      rig.Call("coding_implementation_plan", ChainRig::Later({{"spec_ref", Ref(spec)}}), "d-2");
  EXPECT_EQ(plan.status, "success") << plan.error_code;
}

}  // namespace
}  // namespace veskcore::codingagent
