// The coding capability route through the real node executor of a server built by
// NewServer: a capability node of the "coding_agent" application runs the product analysis
// and the four planning stages on a fixture project, the model played by the fake
// app-server over a loopback WebSocket; the route's own failures.
#include "veskcore/internal/adapter/workflowhost/coding_capability.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/codingagent/execution.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace fs = std::filesystem;

std::string CodingFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(TESSIVA_SOURCE_DIR) + "/application/testdata/coding/" + name);
  EXPECT_TRUE(text) << name;
  return text ? json::Write(json::Read(*text).value()).value() : std::string();
}

constexpr const char* kCodingAnalysis =
    R"({"title":"Invoices","objective":"Export invoices","current_state":[{"finding":"A login exists",)"
    R"("evidence_paths":["auth/login.go"]}],"users":["clerk"],"requirements":[{"id":"R1","description":"Export",)"
    R"("acceptance":[{"id":"A1","expected":"a CSV","verification":"automated"}]}],"non_goals":[],"constraints":[],)"
    R"("assumptions":[],"open_questions":[],"tasks":[{"id":"T1","goal":"Export","requirement_ids":["R1"],)"
    R"("acceptance_ids":["A1"],"depends_on":[],"proposed_paths":[]}]})";

std::string CodingProfile(const std::string& application, const std::string& project_root) {
  const std::string good = R"({"git_executable":"/usr/bin/git","projects":{"p1":{"root":")" + project_root +
                           R"(","read_paths":["auth/","docs/"],"requirement_paths":["docs/"],)"
                           R"("cloud_model_policy":"minimal","unknown_key":1}}})";
  struct Cap {
    std::string cap, tool, config;
  };
  const std::string change =
      R"({"git_executable":"/usr/bin/git","projects":{"p1":{"root":")" + project_root +
      R"(/repo","read_paths":["src/"],"write_paths":["src/"],"max_files":1,"max_lines":10,)"
      R"("checks":[{"id":"unit","argv":["/usr/bin/python3","-c",)"
      R"j("import sys; sys.path.insert(0, 'src'); import app; sys.exit(0 if app.total(2, 3) == 5 else 1)"]},)j"
      R"({"id":"shell","argv":["/bin/sh","-c","test -f src/app.py"]}],"cloud_model_policy":"minimal"}}})";
  const Cap caps[] = {
      {"cap.analyze", "coding_product_analyze", good},
      {"cap.specify", "coding_product_specify", good},
      {"cap.plan", "coding_implementation_plan", good},
      {"cap.tasks", "coding_tasks_decompose", good},
      {"cap.check", "coding_artifacts_check", good},
      {"cap.candidate", "coding_change_candidate", good},
      {"cap.change", "coding_change_candidate", change},
      {"cap.accept", "coding_change_accept", change},
      {"cap.start", "coding_execution_start", change},
      {"cap.inspect", "coding_execution_inspect", change},
      {"cap.interrupt", "coding_execution_interrupt", change},
      {"cap.read", "coding_observation_read", change},
      {"cap.listed", "coding_product_analyze", R"({"projects":[]})"},
      {"cap.git_number", "coding_product_analyze", R"({"git_executable":7})"},
      {"cap.bare", "coding_product_analyze", "{}"},
      {"cap.case", "Coding_Product_Analyze", good},
  };
  std::string providers, routes;
  for (const Cap& c : caps) {
    if (!providers.empty()) providers += ",", routes += ",";
    providers += testing::ExecutorProvider("prov-" + c.cap, "skills/" + c.tool, c.cap, "", c.config);
    routes += R"({"capability_code":")" + c.cap +
              R"(","strategy":"fixed","candidates":[{"provider_ref":"prov-)" + c.cap + R"("}]})";
  }
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p-)" + application +
         R"(","application_id":")" + application + R"(","enterprise_code":"ENT-1","instance_code":"desk-01",
    "execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],
    "providers":[)" +
         providers + R"(],"routing_policies":[)" + routes + R"(]})";
}

struct CodingRig {
  base::testkit::TempDir project{"coding-project"};
  std::unique_ptr<codingagent::testing::FakeModel> model;
  std::unique_ptr<testing::ExecutorFixture> fx;

  explicit CodingRig(const std::vector<std::string>& answers) {
    codingagent::testing::WriteText(project.path() / "auth/login.go", "package auth\n");
    codingagent::testing::WriteText(project.path() / "docs/goal.md", "# Invoices\n");
    model = std::make_unique<codingagent::testing::FakeModel>(answers);
    fx = std::make_unique<testing::ExecutorFixture>("", model->url());
    for (const std::string application : {"coding_agent", "other_app"}) {
      auto profile =
          json::Decode<application::DeploymentProfile>(CodingProfile(application, project.path().string()));
      EXPECT_TRUE(profile) << profile.error().text();
      EXPECT_TRUE(fx->server().capabilityStore().Save(*profile));
    }
  }
  rt::NodeExecutionOutcome Run(const std::string& node, const std::string& cap, json::Object input,
                               const std::string& application = "coding_agent") {
    rt::NodeExecutionRequest rq = fx->CapabilityRequest(node, cap);
    rq.application_id = application;
    rq.input = std::move(input);
    return fx->Execute(std::move(rq));
  }
};

std::string CodingFailure(const rt::NodeExecutionOutcome& out) {
  return out.error ? out.error->text() : "ok";
}
const json::Object& CodingOutput(const rt::NodeExecutionOutcome& out) {
  static const json::Object none;
  return out.result.output ? *out.result.output : none;
}
json::Object CodingRefOf(const rt::NodeExecutionOutcome& out) {
  return json::Object{{"schema", *CodingOutput(out).FindString("schema")},
                      {"artifact_id", *CodingOutput(out).FindString("artifact_id")},
                      {"revision", 1}};
}

TEST(CodingCapabilityRoute, ACodingNodeRunsTheAnalysisAndThePlanningChainOnThisDesktop) {
  CodingRig rig({kCodingAnalysis, CodingFixture("product_spec.json"),
                 CodingFixture("implementation_plan.json"), CodingFixture("task_plan.json"),
                 R"({"summary":"Nothing to fix.","findings":[],"unresolved_questions":[]})"});
  testing::ExecutorFixture& fx = *rig.fx;
  // A completed interaction of this instance confirms the specification; a pending one does not.
  ASSERT_TRUE(fx.host().service().InsertInstance(rt::testing::PlainInstance(
      skillruntime::testing::kEnterprise, skillruntime::testing::kUser, "wfi_exec")));
  auto confirmed = fx.host().service().CreateInteraction(
      fx.identity(), rt::Interaction{.instance_id = "wfi_exec", .node_id = "review", .type = "approval"});
  ASSERT_TRUE(confirmed);
  auto pending = fx.host().service().CreateInteraction(
      fx.identity(), rt::Interaction{.instance_id = "wfi_exec", .node_id = "review2", .type = "approval"});
  ASSERT_TRUE(pending);
  ASSERT_TRUE(fx.host().service().CompleteInteraction(fx.identity(), confirmed->interaction_id, "reviewer",
                                                      json::Object{{"approved", true}}));

  const json::Object directory{{"source_kind", "directory"},
                               {"source_locator", rig.project.path().string()},
                               {"description", "Export invoices monthly"}};
  auto analysis = rig.Run("analyze", "cap.analyze", directory);
  ASSERT_EQ(CodingFailure(analysis), "ok");
  EXPECT_EQ(*CodingOutput(analysis).FindString("status"), "draft");
  EXPECT_EQ(codingagent::testing::JSONText(*CodingOutput(analysis).FindObject("source")->Find("files")),
            R"(["auth/login.go","docs/goal.md"])");
  EXPECT_TRUE(CodingOutput(analysis).Contains(kExecutionReceiptKey));
  EXPECT_TRUE(fs::is_directory(fx.dir() / "coding-agent" / "analyses" /
                               *CodingOutput(analysis).FindString("analysis_id")));

  auto spec = rig.Run("specify", "cap.specify", directory);
  ASSERT_EQ(CodingFailure(spec), "ok");
  auto later = [&](json::Object refs, const std::string& interaction) {
    refs.Set("approved", true);
    refs.Set("authorization_interaction_id", interaction);
    return refs;
  };
  EXPECT_EQ(CodingFailure(rig.Run("plan-early", "cap.plan",
                                  later({{"spec_ref", CodingRefOf(spec)}}, pending->interaction_id))),
            "local_skill_failed:coding_spec_confirmation_required");
  EXPECT_EQ(CodingFailure(
                rig.Run("plan-made-up", "cap.plan", later({{"spec_ref", CodingRefOf(spec)}}, "ia-made-up"))),
            "local_skill_failed:coding_spec_confirmation_required");
  auto plan =
      rig.Run("plan", "cap.plan", later({{"spec_ref", CodingRefOf(spec)}}, confirmed->interaction_id));
  ASSERT_EQ(CodingFailure(plan), "ok");
  auto tasks = rig.Run(
      "tasks", "cap.tasks",
      later({{"spec_ref", CodingRefOf(spec)}, {"plan_ref", CodingRefOf(plan)}}, confirmed->interaction_id));
  ASSERT_EQ(CodingFailure(tasks), "ok");
  auto check = rig.Run("check", "cap.check",
                       later({{"spec_ref", CodingRefOf(spec)},
                              {"plan_ref", CodingRefOf(plan)},
                              {"tasks_ref", CodingRefOf(tasks)}},
                             confirmed->interaction_id));
  ASSERT_EQ(CodingFailure(check), "ok");
  EXPECT_EQ(*CodingOutput(check).FindString("status"), "draft");
  EXPECT_EQ(CodingOutput(check).FindArray("parents")->size(), 3u);

  // The same node attempt delivered again replays its stored artifact.
  auto again =
      rig.Run("plan", "cap.plan", later({{"spec_ref", CodingRefOf(spec)}}, confirmed->interaction_id));
  ASSERT_EQ(CodingFailure(again), "ok");
  EXPECT_EQ(*CodingOutput(again).FindString("artifact_id"), *CodingOutput(plan).FindString("artifact_id"));
  EXPECT_FALSE(fs::exists(fx.dir() / "coding-agent" / "controller.lock"));
}

TEST(CodingCapabilityRoute, TheRoutesOwnFailures) {
  CodingRig rig({});
  const json::Object directory{
      {"source_kind", "directory"}, {"source_locator", rig.project.path().string()}, {"description", "d"}};
  struct Case {
    std::string name, cap, application, want;
  };
  const std::vector<Case> cases = {
      {"a coding tool of another application", "cap.candidate", "other_app",
       "local_skill_failed:coding_application_mismatch"},
      {"projects given as a list", "cap.listed", "coding_agent",
       "local_skill_failed:coding_provider_configuration_invalid"},
      {"a git executable given as a number", "cap.git_number", "coding_agent",
       "local_skill_failed:coding_provider_configuration_invalid"},
      {"a provider without configuration has no projects", "cap.bare", "coding_agent",
       "local_skill_failed:coding_source_not_configured"},
      {"a change candidate without approval", "cap.candidate", "coding_agent",
       "local_skill_failed:coding_authorization_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rig.Run("n-" + c.cap, c.cap, directory, c.application);
    EXPECT_EQ(CodingFailure(out), c.want);
  }
  // Another letter case is no coding tool: the skill runtime gets the node.
  auto other_case = rig.Run("n-case", "cap.case", directory);
  EXPECT_FALSE(CodingFailure(other_case).starts_with("local_skill_failed:coding_"))
      << CodingFailure(other_case);
}

TEST(CodingCapabilityRoute, AChangeCandidateNodeRunsTheAgentTurnAndBothChecks) {
  base::testkit::TempDir project("coding-change");
  const std::string base = codingagent::testing::MakeRepo(
      project.path() / "repo", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
  // The model writes the approved file through its tool, then completes the turn.
  const json::Object call{
      {"request", "item/tool/call"},
      {"params",
       json::Object{{"threadId", "${threadId}"},
                    {"turnId", "${turnId}"},
                    {"callId", "c1"},
                    {"tool", "coding_write_file"},
                    {"arguments", json::Object{{"path", "src/app.py"},
                                               {"content", "def total(a, b):\n    return a + b\n"}}}}}};
  const json::Object done{{"notify", "turn/completed"},
                          {"params", json::Object{{"turn", json::Object{{"id", "${turnId}"},
                                                                        {"threadId", "${threadId}"},
                                                                        {"status", "completed"}}}}}};
  const json::Object script{
      {"methods",
       json::Object{
           {"thread/start", json::Object{{"result", json::Object{{"thread", json::Object{{"id", "t-1"}}},
                                                                 {"model", "fake-model"},
                                                                 {"modelProvider", "fake"}}}}},
           {"turn/start",
            json::Array{json::Object{
                {"steps", json::Array{json::Object{{"respond", json::Object{}}}, call, done}}}}}}}};
  auto server = base::testkit::FakeAppServer::FromScript(codingagent::testing::JSONText(script));
  ASSERT_TRUE(server) << server.error().text();
  base::testkit::FakeAppServerWebSocket ws(std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  testing::ExecutorFixture fx("", ws.url());
  auto profile =
      json::Decode<application::DeploymentProfile>(CodingProfile("coding_agent", project.path().string()));
  ASSERT_TRUE(profile) << profile.error().text();
  ASSERT_TRUE(fx.server().capabilityStore().Save(*profile));
  ASSERT_TRUE(fx.host().service().InsertInstance(rt::testing::PlainInstance(
      skillruntime::testing::kEnterprise, skillruntime::testing::kUser, "wfi_exec")));
  auto approval = fx.host().service().CreateInteraction(
      fx.identity(), rt::Interaction{.instance_id = "wfi_exec", .node_id = "approve", .type = "approval"});
  ASSERT_TRUE(approval);
  ASSERT_TRUE(fx.host().service().CompleteInteraction(fx.identity(), approval->interaction_id, "reviewer",
                                                      json::Object{{"approved", true}}));
  auto run = [&](const std::string& node, const std::string& interaction) {
    rt::NodeExecutionRequest rq = fx.CapabilityRequest(node, "cap.change");
    rq.application_id = "coding_agent";
    rq.input = json::Object{{"approved", true},         {"authorization_interaction_id", interaction},
                            {"project_id", "p1"},       {"expected_commit", base},
                            {"goal", "Make total add"}, {"allowed_paths", json::Array{"src/app.py"}},
                            {"model", "gpt-test"}};
    return fx.Execute(std::move(rq));
  };
  // An interaction nobody completed does not authorise the change, and uses no attempt.
  EXPECT_EQ(CodingFailure(run("change-early", "ia-made-up")),
            "local_skill_failed:coding_authorization_required");
  auto out = run("change", approval->interaction_id);
  ASSERT_EQ(CodingFailure(out), "ok");
  EXPECT_EQ(codingagent::testing::JSONText(*CodingOutput(out).FindArray("checks")), R"(["unit","shell"])");
  EXPECT_EQ(codingagent::testing::JSONText(*CodingOutput(out).FindArray("changed_files")),
            R"(["src/app.py"])");
  EXPECT_EQ(CodingOutput(out).FindString("base_commit") ? *CodingOutput(out).FindString("base_commit") : "",
            base);
  EXPECT_FALSE(fs::exists(fx.dir() / "coding-agent" / "controller.lock"));

  // The reviewed candidate is accepted in its verify clone, only with a completed approval.
  const std::string candidate = *CodingOutput(out).FindString("candidate_ref");
  auto accept = [&](const std::string& node, const std::string& interaction) {
    rt::NodeExecutionRequest rq = fx.CapabilityRequest(node, "cap.accept");
    rq.application_id = "coding_agent";
    rq.input = json::Object{
        {"candidate_ref", candidate}, {"review_candidate_ref", candidate},           {"decision", "passed"},
        {"approved", true},           {"authorization_interaction_id", interaction}, {"summary", "Reviewed"}};
    return fx.Execute(std::move(rq));
  };
  EXPECT_EQ(CodingFailure(accept("accept-early", "ia-made-up")),
            "local_skill_failed:coding_delivery_not_authorized");
  auto accepted = accept("accept", approval->interaction_id);
  ASSERT_EQ(CodingFailure(accepted), "ok");
  EXPECT_EQ(*CodingOutput(accepted).FindString("status"), "accepted");
  EXPECT_EQ(*CodingOutput(accepted).FindString("accepted_commit"),
            *CodingOutput(out).FindString("candidate_commit"));
  EXPECT_EQ(codingagent::testing::RunGit((fx.dir() / "coding-agent" / candidate / "verify").string(),
                                         {"rev-parse", "refs/heads/accepted"}),
            *CodingOutput(out).FindString("candidate_commit"));
}

TEST(CodingCapabilityRoute, AnExecutionNodeRunsInTheBackgroundAndIsWatchedToSettlement) {
  base::testkit::TempDir project("coding-exec");
  const std::string base = codingagent::testing::MakeRepo(
      project.path() / "repo", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
  auto tool_call = [](const std::string& id, const std::string& tool, json::Object args) {
    return json::Object{{"request", "item/tool/call"},
                        {"params", json::Object{{"threadId", "${threadId}"},
                                                {"turnId", "${turnId}"},
                                                {"callId", id},
                                                {"tool", tool},
                                                {"arguments", std::move(args)}}}};
  };
  const json::Array steps{
      json::Object{{"respond", json::Object{}}},
      json::Object{
          {"notify", "turn/started"},
          {"params", json::Object{{"threadId", "${threadId}"},
                                  {"turn", json::Object{{"id", "${turnId}"}, {"status", "inProgress"}}}}}},
      tool_call("c1", "coding_write_file",
                json::Object{{"path", "src/app.py"}, {"content", "def total(a, b):\n    return a + b\n"}}),
      tool_call("c2", "coding_checkpoint", json::Object{}),
      json::Object{{"notify", "turn/completed"},
                   {"params", json::Object{{"turn", json::Object{{"id", "${turnId}"},
                                                                 {"threadId", "${threadId}"},
                                                                 {"status", "completed"}}}}}}};
  const json::Object script{
      {"methods", json::Object{{"turn/start", json::Array{json::Object{{"steps", steps}}}}}}};
  auto server = base::testkit::FakeAppServer::FromScript(codingagent::testing::JSONText(script));
  ASSERT_TRUE(server) << server.error().text();
  base::testkit::FakeAppServerWebSocket ws(std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  testing::ExecutorFixture fx("", ws.url());
  auto profile =
      json::Decode<application::DeploymentProfile>(CodingProfile("coding_agent", project.path().string()));
  ASSERT_TRUE(profile) << profile.error().text();
  ASSERT_TRUE(fx.server().capabilityStore().Save(*profile));
  ASSERT_TRUE(fx.host().service().InsertInstance(rt::testing::PlainInstance(
      skillruntime::testing::kEnterprise, skillruntime::testing::kUser, "wfi_exec")));
  auto approval = fx.host().service().CreateInteraction(
      fx.identity(), rt::Interaction{.instance_id = "wfi_exec", .node_id = "approve", .type = "approval"});
  ASSERT_TRUE(approval);
  ASSERT_TRUE(fx.host().service().CompleteInteraction(fx.identity(), approval->interaction_id, "reviewer",
                                                      json::Object{{"approved", true}}));
  auto run = [&](const std::string& node, const std::string& cap, json::Object input) {
    rt::NodeExecutionRequest rq = fx.CapabilityRequest(node, cap);
    rq.application_id = "coding_agent";
    rq.input = std::move(input);
    return fx.Execute(std::move(rq));
  };
  const json::Object start{
      {"approved", true},         {"authorization_interaction_id", approval->interaction_id},
      {"project_id", "p1"},       {"expected_commit", base},
      {"goal", "Make total add"}, {"allowed_paths", json::Array{"src/app.py"}},
      {"model", "gpt-test"}};
  auto started = run("start", "cap.start", start);
  ASSERT_EQ(CodingFailure(started), "ok");
  EXPECT_EQ(*CodingOutput(started).FindString("execution_status"), "running");
  const std::string execution = *CodingOutput(started).FindString("execution_dispatch_id");

  // Walk the snapshots one at a time until the run has settled.
  int64_t cursor = 0;
  std::vector<std::string> sequence;
  json::Object last;
  for (int i = 0; i < 100; ++i) {
    auto polled = run("inspect-" + std::to_string(i), "cap.inspect",
                      json::Object{{"project_id", "p1"},
                                   {"execution_dispatch_id", execution},
                                   {"after_sequence", cursor},
                                   {"wait_ms", 30000}});
    ASSERT_EQ(CodingFailure(polled), "ok");
    last = CodingOutput(polled);
    const int64_t seq = *last.FindNumber("snapshot_sequence")->AsInt64();
    if (seq != cursor) {
      cursor = seq;
      sequence.push_back(std::to_string(seq));
      continue;
    }
    if (*last.FindString("execution_status") != "running") break;
  }
  EXPECT_EQ(sequence.size(), 3u) << "before the turn, the checkpoint, after the turn";
  EXPECT_EQ(*last.FindString("execution_status"), "verified");
  EXPECT_EQ(last.FindString("candidate_commit")->size(), 40u);

  auto event = run("read", "cap.read",
                   json::Object{{"project_id", "p1"}, {"execution_dispatch_id", execution}, {"sequence", 1}});
  ASSERT_EQ(CodingFailure(event), "ok");
  EXPECT_EQ(*CodingOutput(event).FindObject("event")->FindString("kind"), "workspace_snapshot");
  // A settled run's interrupt answers its stored flags.
  auto stop =
      run("stop", "cap.interrupt", json::Object{{"project_id", "p1"}, {"execution_dispatch_id", execution}});
  ASSERT_EQ(CodingFailure(stop), "ok");
  EXPECT_EQ(CodingOutput(stop).FindBool("stop_requested"), std::optional<bool>(false));
  EXPECT_EQ(*CodingOutput(stop).FindString("remote_status"), "completed");
  // An unknown argument of a start is refused by its contract.
  json::Object extra = start;
  extra.Set("extra", 1);
  EXPECT_EQ(CodingFailure(run("start-extra", "cap.start", extra)),
            "local_skill_failed:coding_execution_input_invalid");
}

// The server's stop cancels and joins a run: it is left "running" on disk, as after a crash.
TEST(CodingCapabilityRoute, AServerStopCutsARunShortAndLeavesItRunning) {
  base::testkit::TempDir project("coding-stop");
  const std::string base = codingagent::testing::MakeRepo(
      project.path() / "repo", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
  const json::Array steps{
      json::Object{{"respond", json::Object{}}},
      json::Object{
          {"notify", "turn/started"},
          {"params", json::Object{{"threadId", "${threadId}"},
                                  {"turn", json::Object{{"id", "${turnId}"}, {"status", "inProgress"}}}}}},
      json::Object{{"stall", json::Object{}}}};
  const json::Object script{
      {"methods", json::Object{{"turn/start", json::Array{json::Object{{"steps", steps}}}}}}};
  auto server = base::testkit::FakeAppServer::FromScript(codingagent::testing::JSONText(script));
  ASSERT_TRUE(server) << server.error().text();
  auto engine = std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server));
  base::testkit::TempDir logs("coding-stop-log");
  const std::string log = (logs.path() / "app-server.jsonl").string();
  engine->SetLog(log);
  base::testkit::FakeAppServerWebSocket ws(engine);
  testing::ExecutorFixture fx("", ws.url());
  auto profile =
      json::Decode<application::DeploymentProfile>(CodingProfile("coding_agent", project.path().string()));
  ASSERT_TRUE(profile) << profile.error().text();
  ASSERT_TRUE(fx.server().capabilityStore().Save(*profile));
  ASSERT_TRUE(fx.host().service().InsertInstance(rt::testing::PlainInstance(
      skillruntime::testing::kEnterprise, skillruntime::testing::kUser, "wfi_exec")));
  auto approval = fx.host().service().CreateInteraction(
      fx.identity(), rt::Interaction{.instance_id = "wfi_exec", .node_id = "approve", .type = "approval"});
  ASSERT_TRUE(approval);
  ASSERT_TRUE(fx.host().service().CompleteInteraction(fx.identity(), approval->interaction_id, "reviewer",
                                                      json::Object{{"approved", true}}));
  rt::NodeExecutionRequest rq = fx.CapabilityRequest("start", "cap.start");
  rq.application_id = "coding_agent";
  rq.input =
      json::Object{{"approved", true},         {"authorization_interaction_id", approval->interaction_id},
                   {"project_id", "p1"},       {"expected_commit", base},
                   {"goal", "Make total add"}, {"allowed_paths", json::Array{"src/app.py"}},
                   {"model", "gpt-test"}};
  auto started = fx.Execute(std::move(rq));
  ASSERT_EQ(CodingFailure(started), "ok");
  ASSERT_TRUE(base::testkit::WaitForLogged(log, "turn/start")) << "the turn is going";
  fx.server().Stop();
  EXPECT_EQ(fx.server().codingSessions()->size(), 0u);
  std::string status;
  for (const auto& e : fs::directory_iterator(fx.dir() / "coding-agent")) {
    if (!fs::exists(e.path() / "record.json")) continue;
    auto rec = json::Decode<codingagent::Record>(*base::ReadFile((e.path() / "record.json").string()));
    ASSERT_TRUE(rec);
    status = rec->Status;
  }
  EXPECT_EQ(status, "running");
}

TEST(CodingCapabilityRoute, TheElevenToolNamesAndNoOthers) {
  for (const char* tool : {"coding_execution_start", "coding_execution_inspect", "coding_execution_interrupt",
                           "coding_observation_read", "coding_change_candidate", "coding_change_accept",
                           "coding_product_analyze", "coding_product_specify", "coding_implementation_plan",
                           "coding_tasks_decompose", "coding_artifacts_check"}) {
    EXPECT_TRUE(isCodingTool(tool)) << tool;
  }
  for (const char* tool : {"Coding_Product_Analyze", "coding_product_analyze ", "coding_", "echo", ""}) {
    EXPECT_FALSE(isCodingTool(tool)) << tool;
  }
}

}  // namespace
}  // namespace veskcore::adapter
