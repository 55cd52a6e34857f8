// The coding agent in the real tessiadapter binary, reached as a user reaches it: workflow
// instances started from prepared starts of the fake cloud, approvals answered through the
// interaction route, and capability nodes of the "coding_agent" application that run the
// analysis, a change candidate with its verify clone and its acceptance, and a background
// run with its inspection, observation read and acceptance. The project repository
// configures every command git can start, each a script that leaves a marker; the model is
// the fake app-server over a loopback WebSocket. No marker is ever written, and a filter a
// tracked file needs fails the candidate with "coding_git_filter_unsupported".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/definition.h"

namespace veskcore::adapter {
namespace {
namespace hostileflow {

namespace json = base::json;
namespace fs = std::filesystem;
namespace ca = codingagent::testing;
namespace sk = skillruntime::testing;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok";
constexpr const char* kProfileID = "p-coding";

// The analysis the model answers; its evidence is a file the analysis read.
constexpr const char* kAnalysis =
    R"({"title":"Totals","objective":"Add the arguments","current_state":[{"finding":"total returns 0",)"
    R"("evidence_paths":["src/app.py"]}],"users":["clerk"],"requirements":[{"id":"R1","description":"Add",)"
    R"("acceptance":[{"id":"A1","expected":"5","verification":"automated"}]}],"non_goals":[],"constraints":[],)"
    R"("assumptions":[],"open_questions":[],"tasks":[{"id":"T1","goal":"Add","requirement_ids":["R1"],)"
    R"("acceptance_ids":["A1"],"depends_on":[],"proposed_paths":["src/app.py"]}]})";

std::string Member(const json::Object* o, std::string_view key) {
  const std::string* s = o ? o->FindString(key) : nullptr;
  return s ? *s : std::string();
}

// The coding provider's configuration: project p1 at root, its one file and both checks.
json::Object ProjectConfig(const fs::path& root) {
  const json::Array checks{
      json::Object{{"id", "unit"},
                   {"argv", json::Array{"/usr/bin/python3", "-c",
                                        "import sys; sys.path.insert(0, 'src'); import app; "
                                        "sys.exit(0 if app.total(2, 3) == 5 else 1)"}}},
      json::Object{{"id", "shell"}, {"argv", json::Array{"/bin/sh", "-c", "test -f src/app.py"}}}};
  return json::Object{{"git_executable", ca::kSystemGit},
                      {"projects", json::Object{{"p1", json::Object{{"root", root.string()},
                                                                    {"read_paths", json::Array{"src/"}},
                                                                    {"write_paths", json::Array{"src/"}},
                                                                    {"max_files", 1},
                                                                    {"max_lines", 10},
                                                                    {"checks", checks},
                                                                    {"cloud_model_policy", "minimal"}}}}}};
}

struct Capability {
  std::string code, tool;
  fs::path root;
};

std::string ProfileJSON(const std::vector<Capability>& caps) {
  std::string providers, routes;
  for (const Capability& c : caps) {
    if (!providers.empty()) providers += ",", routes += ",";
    providers += testing::ExecutorProvider("prov-" + c.code, "skills/" + c.tool, c.code, "",
                                           ca::JSONText(ProjectConfig(c.root)));
    routes += R"({"capability_code":")" + c.code +
              R"(","strategy":"fixed","candidates":[{"provider_ref":"prov-)" + c.code + R"("}]})";
  }
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":")" + std::string(kProfileID) +
         R"(","application_id":"coding_agent","enterprise_code":")" + sk::kEnterprise +
         R"(","instance_code":")" + sk::kInstance +
         R"(","execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],)"
         R"("providers":[)" +
         providers + R"(],"routing_policies":[)" + routes + "]}";
}

// One node of a chain: an approval, or a capability node with its input.
struct Step {
  std::string id, capability;  // no capability: an approval
  json::Object input{};
};

// A published definition of application "coding_agent": start, the steps in order, end.
json::Object Definition(const std::string& workflow_id, const std::vector<Step>& steps) {
  const json::Object response_schema{
      {"type", "object"},
      {"properties", json::Object{{"approved", json::Object{{"type", "boolean"}}},
                                  {"_interaction_id", json::Object{{"type", "string"}}}}}};
  json::Array nodes{json::Object{
      {"id", "start"}, {"type", "start"}, {"name", "Start"}, {"position", json::Object{{"x", 0}, {"y", 0}}}}};
  json::Array edges;
  std::string previous = "start";
  int x = 1;
  auto link = [&](const std::string& id) {
    edges.push_back(json::Object{{"id", "e-" + id}, {"source", previous}, {"target", id}});
    previous = id;
  };
  for (const Step& s : steps) {
    json::Object node{{"id", s.id}, {"name", s.id}, {"position", json::Object{{"x", x++}, {"y", 0}}}};
    if (s.capability.empty()) {
      node.Set("type", "approval");
      node.Set("config", json::Object{{"prompt", "Approve " + s.id}, {"input_schema", response_schema}});
    } else {
      node.Set("type", "capability");
      node.Set("config", json::Object{{"capability_ref", s.capability}, {"operation", s.id}});
      node.Set("input", s.input);
    }
    nodes.push_back(std::move(node));
    link(s.id);
  }
  nodes.push_back(json::Object{
      {"id", "end"}, {"type", "end"}, {"name", "End"}, {"position", json::Object{{"x", x}, {"y", 0}}}});
  link("end");
  return json::Object{
      {"schema", "tessiva.workflow_definition.v1"},
      {"application_id", "coding_agent"},
      {"workflow_id", workflow_id},
      {"name", workflow_id},
      {"scope", "enterprise_template"},
      {"revision", 1},
      {"version", 1},
      {"status", "published"},
      {"entry_node_id", "start"},
      {"nodes", std::move(nodes)},
      {"edges", std::move(edges)},
      {"input_schema",
       json::Object{{"type", "object"}, {"additionalProperties", false}, {"properties", json::Object{}}}},
      {"runtime_policy", json::Object{}}};
}

// The record the cloud hands out for a start of the definition on this desktop, every
// capability node to run here.
json::Object PreparedStart(const json::Object& def, const std::string& start_request_id) {
  const std::string workflow_id = Member(&def, "workflow_id");
  json::Array policies;
  std::vector<std::pair<std::string, std::string>> capability_nodes;  // id, capability
  for (const json::Value& n : *def.FindArray("nodes")) {
    if (Member(&n.AsObject(), "type") != "capability") continue;
    capability_nodes.emplace_back(Member(&n.AsObject(), "id"),
                                  Member(n.AsObject().FindObject("config"), "capability_ref"));
  }
  std::sort(capability_nodes.begin(), capability_nodes.end());
  std::set<std::string> provider_refs;
  for (const auto& [id, cap] : capability_nodes) {
    policies.push_back(json::Object{{"workflow_node_id", id},
                                    {"capability_code", cap},
                                    {"operation_code", id},
                                    {"target_class", "local"}});
    provider_refs.insert("prov-" + cap);
  }
  json::Array providers;
  for (const std::string& ref : provider_refs) providers.push_back(ref);
  const std::string prepare_id = "prep-" + start_request_id;
  return json::Object{
      {"schema", "veskcloud.prepared_application_workflow_start_record.v1"},
      {"prepare_id", prepare_id},
      {"prepare_request_id", "preq-" + start_request_id},
      {"enterprise_code", sk::kEnterprise},
      {"user_id", sk::kUser},
      {"desktop_instance_code", sk::kInstance},
      {"session_generation", sk::kGeneration},
      {"authorization_epoch", sk::kEpoch},
      {"workflow_id", workflow_id},
      {"workflow_definition", def},
      {"application_design_closure_ref", json::Object{{"schema", "tessiva.application_design_closure_ref.v1"},
                                                      {"application_id", "coding_agent"},
                                                      {"object_id", "closure-1"},
                                                      {"revision_or_version", "r1"},
                                                      {"lifecycle_state", "published"}}},
      {"workflow_input", json::Object{}},
      {"authorization_context",
       json::Object{
           {"application_id", "coding_agent"},
           {"action", "application.workflow.start"},
           {"enterprise_code", sk::kEnterprise},
           {"user_id", sk::kUser},
           {"desktop_instance_code", sk::kInstance},
           {"authorization_epoch", sk::kEpoch},
           {"harness_project",
            json::Object{{"tenant_id", 7}, {"project_id", "proj-1"}, {"application_id", "coding_agent"}}}}},
      {"execution_policy_context",
       json::Object{{"capability_invocation_schema", "tessiva.core_cloud_capability_invocation.v1"},
                    {"deployment_policy_ref", json::Object{{"application_id", "coding_agent"},
                                                           {"profile_id", kProfileID},
                                                           {"revision_or_version", "1"}}},
                    {"node_execution_policies", std::move(policies)},
                    {"authorized_provider_refs", std::move(providers)},
                    {"scoped_execution_preferences", json::Array{}},
                    {"preference_scope_declarations", json::Array{}}}},
      {"readiness_summary", json::Object{{"status", "authorization_ready_provider_readiness_deferred"},
                                         {"checked_at", "2026-12-14T23:00:00Z"},
                                         {"checked_by", "cloud"},
                                         {"deferred_checks", json::Array{"capability_provider_readiness"}}}},
      {"control_context", json::Object{{"source_artifact_refs", json::Array{}}}},
      {"start_request_id", start_request_id},
      {"created_at", "2026-12-14T23:00:00Z"},
      {"expires_at", "2099-01-01T00:00:00Z"}};
}

// The inputs of a change candidate of project p1 on the base, approved by the approval node.
json::Object CandidateInput(const std::string& base, const std::string& approval) {
  return json::Object{
      {"approved", true},
      {"authorization_interaction_id", "$interaction." + approval + ".result._interaction_id"},
      {"project_id", "p1"},
      {"expected_commit", base},
      {"goal", "Make total add its arguments"},
      {"allowed_paths", json::Array{"src/app.py"}},
      {"model", "gpt-test"}};
}
// The inputs of an acceptance of the candidate named by the reference.
json::Object AcceptInput(const std::string& candidate, const std::string& approval) {
  return json::Object{
      {"approved", true},
      {"authorization_interaction_id", "$interaction." + approval + ".result._interaction_id"},
      {"candidate_ref", candidate},
      {"review_candidate_ref", candidate},
      {"decision", "passed"}};
}

// Analyse the project's directory, approve, make the change, accept it.
json::Object ChangeFlow(const fs::path& project, const std::string& base) {
  return Definition("wf-coding-change",
                    {{"analyze", "cap.analyze",
                      json::Object{{"source_kind", "directory"},
                                   {"source_locator", project.string()},
                                   {"description", "Totals that add up"}}},
                     {"approve", ""},
                     {"change", "cap.change", CandidateInput(base, "approve")},
                     {"accept", "cap.accept", AcceptInput("$node.change.result.candidate_ref", "approve")}});
}
// Approve, start the run in the background, a review (answered once the run settled),
// inspect the run, read its first event, accept it.
json::Object ExecutionFlow(const std::string& base) {
  const json::Object run{{"project_id", "p1"},
                         {"execution_dispatch_id", "$node.run.result.execution_dispatch_id"}};
  json::Object inspect = run;
  inspect.Set("after_sequence", 0);
  inspect.Set("wait_ms", 0);
  json::Object read = run;
  read.Set("sequence", 1);
  return Definition("wf-coding-execution",
                    {{"approve", ""},
                     {"run", "cap.start", CandidateInput(base, "approve")},
                     {"review", ""},
                     {"inspect", "cap.inspect", inspect},
                     {"read", "cap.read", read},
                     {"accept", "cap.accept", AcceptInput("$node.inspect.result.candidate_id", "review")}});
}
// Approve, then a change of the repository whose tracked files need its filter.
json::Object FilteredFlow(const std::string& base) {
  return Definition("wf-coding-filtered",
                    {{"approve", ""}, {"change", "cap.filtered", CandidateInput(base, "approve")}});
}

// A runtime directory with an authorised skill workspace, the coding application's
// profile and the flows' snapshots, a hostile project repository and one whose tracked
// files need a filter of its own; the fake cloud and the model; and the binary over them.
class CodingAgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = projects_.path();
    markers_ = root / "markers";
    ca::MakeRepo(root / "hostile", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
    base_ = ca::MakeHostileRepository(root / "hostile", root / "hostile-scripts", markers_);
    ca::MakeRepo(root / "filtered", {{"src/app.py", "def total(a, b):\n    return 0\n"}});
    ca::MakeHostileRepository(root / "filtered", root / "filtered-scripts", markers_);
    filtered_base_ = ca::CommitHostileAttributes(root / "filtered", "*.py filter=evil\n");
    ASSERT_EQ(Markers(), std::vector<std::string>{}) << "the fixture itself ran a command";

    skills_.AddSkill("unused", "def run(**kw):\n    return {}\n");
    ASSERT_TRUE(testing::CompleteSkillAuthorizationCaches(dir()));
    const std::vector<Capability> caps = {
        {"cap.analyze", "coding_product_analyze", root / "hostile"},
        {"cap.change", "coding_change_candidate", root / "hostile"},
        {"cap.accept", "coding_change_accept", root / "hostile"},
        {"cap.start", "coding_execution_start", root / "hostile"},
        {"cap.inspect", "coding_execution_inspect", root / "hostile"},
        {"cap.read", "coding_observation_read", root / "hostile"},
        {"cap.filtered", "coding_change_candidate", root / "filtered"},
    };
    Config cfg = testing::SkillFixtureConfig(dir());
    auto server = NewServer(cfg);
    auto profile = json::Decode<application::DeploymentProfile>(ProfileJSON(caps));
    ASSERT_TRUE(profile) << profile.error().text();
    ASSERT_TRUE(server->capabilityStore().Save(*profile));
    change_flow_ = ChangeFlow(root / "hostile", base_);
    execution_flow_ = ExecutionFlow(base_);
    filtered_flow_ = FilteredFlow(filtered_base_);
    for (const json::Object* def : {&change_flow_, &execution_flow_, &filtered_flow_}) {
      auto decoded = workflow::DecodeDefinition(ca::JSONText(*def));
      ASSERT_TRUE(decoded) << decoded.error().text();
      const std::string envelope =
          R"({"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":")" +
          std::string(sk::kEnterprise) + R"(","owner_user_id":")" + sk::kUser +
          R"(","application_id":"coding_agent","workflow_id":")" + Member(def, "workflow_id") +
          R"(","version":1,"content_hash":")" + workflow::Digest(*decoded).value_or("") +
          R"(","definition":)" + ca::JSONText(*def) +
          R"(,"published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
      auto installed =
          server->workflowV1()->workflowSnapshots()->InstallJSON(envelope, "", sk::kInstance, {});
      ASSERT_TRUE(installed) << installed.error().text();
    }
    server->Stop();
    server.reset();

    // Turn 1 is the analysis, every later one writes the approved file and checkpoints.
    model_ = std::make_unique<ca::FakeModel>(ca::FakeModel::Turns{
        {ca::FakeModel::AnswerSteps(kAnalysis),
         json::Array{json::Object{{"respond", json::Object{}}}, ca::Started(),
                     ca::ToolCall("c1", "coding_write_file",
                                  json::Object{{"path", "src/app.py"},
                                               {"content", "def total(a, b):\n    return a + b\n"}}),
                     ca::ToolCall("c2", "coding_checkpoint", json::Object{}), ca::Completed("completed")}}});
    auto p = testing::AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", dir().string()},
                                             {"TESSI_DESKTOP_PYTHON", "python3"},
                                             {"TESSI_DESKTOP_ENTERPRISE_CODE", sk::kEnterprise},
                                             {"TESSI_DESKTOP_USER_ID", sk::kUser},
                                             {"TESSI_DESKTOP_INSTANCE_CODE", sk::kInstance},
                                             {"TESSI_DESKTOP_TOKEN", kToken},
                                             {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud_.url()},
                                             {"TESSI_DESKTOP_INSTANCE_TOKEN", "inst-tok"},
                                             {"TESSI_CODEX_APP_SERVER_ENDPOINT", model_->url()}});
    ASSERT_TRUE(p) << p.error().text();
    process_ = std::move(*p);
  }

  const fs::path& dir() const { return skills_.dir(); }
  std::vector<std::string> Markers() const { return ca::Markers(markers_); }
  std::string Log() const { return process_ ? process_->Log() : std::string(); }

  testing::EnvelopeAnswer Call(const std::string& method, const std::string& target,
                               const std::string& payload = "") const {
    const std::string rq =
        method + " " + target + " HTTP/1.1\r\nHost: " + process_->http_addr +
        "\r\nConnection: close\r\nX-Vesk-Token: " + kToken +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
        "\r\n\r\n" + payload;
    auto a = testing::RawHttp(process_->http_addr, rq);
    return testing::ReadEnvelopeAnswer(a.status, a.body);
  }

  // Starts an instance of the flow as the shell does, from the cloud's prepared start.
  std::string Start(const json::Object& def, const std::string& start_request_id) {
    cloud_.On("POST", std::string(kPreparedStartConsumePath),
              base::testkit::Answer::Json(
                  200, ca::JSONText(json::Object{
                           {"code", 0}, {"msg", "ok"}, {"data", PreparedStart(def, start_request_id)}})));
    auto started = Call("POST", "/orvanta/v1/workflow/instances",
                        ca::JSONText(json::Object{{"start_request_id", start_request_id},
                                                  {"prepare_id", "prep-" + start_request_id},
                                                  {"start_credential", "cred-1"}}));
    EXPECT_EQ(started.status, 202) << started.msg() << "\n" << Log();
    return Member(&started.data(), "workflow_instance_id");
  }

  // The runtime view of the instance once done holds (or the last one after the limit).
  json::Object WaitRuntime(const std::string& instance,
                           const std::function<bool(const json::Object&)>& done) {
    json::Object last;
    for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      auto a = Call("GET", "/orvanta/v1/workflow/instances/runtime?instance_id=" + instance);
      if (a.status == 200) {
        last = a.data();
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "instance " << instance << " never got there: " << ca::JSONText(last) << "\n" << Log();
    return last;
  }
  static std::string Status(const json::Object& view) {
    return Member(view.FindObject("instance"), "status");
  }
  static bool Finished(const json::Object& view) {
    const std::string s = Status(view);
    return s == "succeeded" || s == "failed" || s == "canceled" || s == "timed_out";
  }
  // The latest run of the node in the view (empty when it has none).
  static const json::Object& NodeRun(const json::Object& view, const std::string& node) {
    static const json::Object kNone;
    const json::Object* found = &kNone;
    if (const json::Array* runs = view.FindArray("node_runs")) {
      for (const json::Value& r : *runs) {
        if (Member(&r.AsObject(), "node_id") == node) found = &r.AsObject();
      }
    }
    return *found;
  }
  static const json::Object& Output(const json::Object& view, const std::string& node) {
    static const json::Object kNone;
    const json::Object* out = NodeRun(view, node).FindObject("output");
    return out ? *out : kNone;
  }

  // Waits for the instance's pending approval of node and answers it.
  void Approve(const std::string& instance, const std::string& node) {
    json::Object view = WaitRuntime(instance, [&](const json::Object& v) {
      return Member(v.FindObject("pending_interaction"), "node_id") == node || Finished(v);
    });
    const json::Object* pending = view.FindObject("pending_interaction");
    ASSERT_EQ(Member(pending, "node_id"), node) << ca::JSONText(view);
    auto done = Call(
        "POST", "/orvanta/v1/workflow/interactions/complete",
        ca::JSONText(json::Object{{"interaction_id", Member(pending, "interaction_id")},
                                  {"expected_interaction_revision",
                                   pending->FindNumber("core_interaction_revision")->AsInt64().value_or(0)},
                                  {"response", json::Object{{"approved", true}}}}));
    ASSERT_EQ(done.status, 200) << done.msg();
  }

  // The directory and status of the instance's candidate once it has settled (empty
  // after the limit).
  std::pair<fs::path, std::string> SettledCandidate(const std::string& instance) const {
    for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir() / "coding-agent", ec)) {
        auto text = base::ReadFile((e.path() / "record.json").string());
        if (!text) continue;
        auto record = json::Read(*text);
        if (!record || !record->IsObject() || Member(&record->AsObject(), "Workflow") != instance) continue;
        const std::string status = Member(&record->AsObject(), "Status");
        if (status != "running") return {e.path(), status};
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  base::testkit::TempDir projects_{"coding-process-projects"};
  sk::SkillFixture skills_;
  fs::path markers_;
  std::string base_, filtered_base_;
  json::Object change_flow_, execution_flow_, filtered_flow_;
  base::testkit::FakeCloud cloud_;
  std::unique_ptr<ca::FakeModel> model_;
  std::unique_ptr<testing::AdapterProcess> process_;
};

TEST_F(CodingAgentProcess, NoCommandOfTheProjectRepositoryRunsUnderAnyOperation) {
  // The analysis, the candidate with its verify clone, and the acceptance.
  const std::string change = Start(change_flow_, "start-change");
  ASSERT_FALSE(change.empty());
  ASSERT_NO_FATAL_FAILURE(Approve(change, "approve"));
  json::Object view = WaitRuntime(change, Finished);
  ASSERT_EQ(Status(view), "succeeded") << ca::JSONText(view);
  EXPECT_EQ(Member(&Output(view, "analyze"), "status"), "draft");
  const json::Object& made = Output(view, "change");
  EXPECT_EQ(ca::JSONText(made.Find("changed_files") ? *made.Find("changed_files") : json::Value()),
            R"(["src/app.py"])");
  EXPECT_EQ(ca::JSONText(made.Find("checks") ? *made.Find("checks") : json::Value()), R"(["unit","shell"])");
  EXPECT_EQ(Member(&Output(view, "accept"), "status"), "accepted");
  EXPECT_EQ(Member(&Output(view, "accept"), "accepted_commit"), Member(&made, "candidate_commit"));
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // The background run, its inspection and observation read once settled, its acceptance.
  const std::string run = Start(execution_flow_, "start-execution");
  ASSERT_FALSE(run.empty());
  ASSERT_NO_FATAL_FAILURE(Approve(run, "approve"));
  EXPECT_EQ(SettledCandidate(run).second, "verified") << Log();
  ASSERT_NO_FATAL_FAILURE(Approve(run, "review"));
  view = WaitRuntime(run, Finished);
  ASSERT_EQ(Status(view), "succeeded") << ca::JSONText(view);
  const json::Object& inspected = Output(view, "inspect");
  EXPECT_EQ(Member(&inspected, "execution_status"), "verified");
  EXPECT_EQ(Output(view, "read").FindBool("available"), std::optional<bool>(true));
  EXPECT_EQ(Member(Output(view, "read").FindObject("event"), "kind"), "workspace_snapshot");
  EXPECT_EQ(Member(&Output(view, "accept"), "accepted_commit"), Member(&inspected, "candidate_commit"));
  EXPECT_EQ(Markers(), std::vector<std::string>{});

  // A filter the tracked files need is not run: the candidate fails with its own code.
  const std::string filtered = Start(filtered_flow_, "start-filtered");
  ASSERT_FALSE(filtered.empty());
  ASSERT_NO_FATAL_FAILURE(Approve(filtered, "approve"));
  view = WaitRuntime(filtered, Finished);
  EXPECT_EQ(Status(view), "failed");
  const json::Value* error = NodeRun(view, "change").Find("error");
  EXPECT_NE(error ? ca::JSONText(*error).find("coding_git_filter_unsupported") : std::string::npos,
            std::string::npos)
      << ca::JSONText(view);
  const auto [candidate, status] = SettledCandidate(filtered);
  EXPECT_EQ(status, "failed");
  EXPECT_FALSE(fs::exists(candidate / "candidate")) << "no clone was made";
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

}  // namespace hostileflow
}  // namespace
}  // namespace veskcore::adapter
