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
#include "veskcore/internal/adapter/workflowhost/coding_flow_testing.h"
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
  std::vector<testing::CodingCapability> coding;
  for (const Capability& c : caps) coding.push_back({c.code, c.tool, ProjectConfig(c.root)});
  return testing::CodingProfileJSON(kProfileID, coding);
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
  return testing::CodingDefinition(
      "wf-coding-change",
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
  return testing::CodingDefinition(
      "wf-coding-execution",
      {{"approve", ""},
       {"run", "cap.start", CandidateInput(base, "approve")},
       {"review", ""},
       {"inspect", "cap.inspect", inspect},
       {"read", "cap.read", read},
       {"accept", "cap.accept", AcceptInput("$node.inspect.result.candidate_id", "review")}});
}
// Approve, then a change of the repository whose tracked files need its filter.
json::Object FilteredFlow(const std::string& base) {
  return testing::CodingDefinition(
      "wf-coding-filtered", {{"approve", ""}, {"change", "cap.filtered", CandidateInput(base, "approve")}});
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
      auto installed = server->workflowV1()->workflowSnapshots()->InstallJSON(
          testing::CodingSnapshotEnvelope(*def), "", sk::kInstance, {});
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
                           {"code", 0},
                           {"msg", "ok"},
                           {"data", testing::CodingPreparedStart(def, start_request_id, kProfileID)}})));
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
