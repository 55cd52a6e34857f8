// The web authoring run and definition repair hosted in the robot application, through
// the dispatch path: a caller's own "authorization_verified" without a bound grant is
// refused before anything starts; with a grant from the grant route one run records a
// candidate, and one repair revises it. Real chromium on the fixture pages, the fake
// app-server over a WebSocket as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/repair.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_run.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/json/text_form.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;
namespace at = apps::marrowfin::domain::software_robot_authoring::authoringtest;
namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace cx = veskcore::codexappserver;

// Joins the robot application's service, the dispatch layer above it and a scripted model below
// it, so that one tool call runs the whole way through. Each test calls Build first, since the
// service, the dispatch layer and the stored report do not exist before it; IssueGrant then
// obtains the grant an authoring run needs. Tool calls enter through apps_, or directly through
// svc_ where the binding is to be skipped. The shared url_ and next_ decide which model a new
// connection reaches, and results are checked in the answer, the recordings store and the model's
// log.
class HostedAuthoring : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without chromium fails at
  // once and not in the middle of a run.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")); }

  // Scripts the model with the given turns in order, puts it behind a WebSocket, builds the
  // service around an opener that dials it, and last stores the report. The report goes into the
  // service's own recordings, so it cannot be stored earlier.
  void Build(std::vector<json::Value> turns) {
    auto server = base::testkit::FakeAppServer::FromScript(et::turnScript(std::move(turns)));
    ASSERT_TRUE(server) << server.error().text();
    (*server)->SetLog(log_);
    // Ownership of the server moves out of the result here. The log therefore has to be set
    // beforehand, and it is what ThreadsStarted reads later.
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(
        std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    HostResources host;
    // Takes the place of the host's token check: the grant route is reached with the header that
    // IssueGrant sets.
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    host.Codex.EndpointConfigured = true;
    *url_ = ws_->url();
    // The opener holds the two shared pointers and not the fixture, so they live as long as the
    // service keeps it, and a later change to the address is seen by the next connection. With A
    // and B queued, the first connection goes to A, the second to B and the third to the address
    // in url_.
    host.Codex.Open = [url = url_, next = next_](const base::Context& ctx, const std::string&,
                                                 bool) -> base::Result<std::shared_ptr<cx::Client>> {
      std::string endpoint = *url;
      {
        // The lock covers only the taking of a queued address. Connecting happens after it is
        // released, so two runs that open at once do not wait for each other. The shared address
        // is read outside the lock, which is why tests change it only while no run is going.
        std::lock_guard lock(next->mu);
        if (!next->urls.empty()) {
          endpoint = next->urls.front();
          next->urls.erase(next->urls.begin());
        }
      }
      auto client = cx::Connect(ctx, {.Endpoint = endpoint}, nullptr);
      if (!client) return base::Fail(client.error());
      return std::shared_ptr<cx::Client>(std::move(*client));
    };
    // The ids here must match those in Dispatch and in the stored report. Runtime files go below
    // the temporary folder, where the repair folders are counted later.
    svc_ = New({.EnterpriseCode = "ent",
                .UserID = "u1",
                .InstanceCode = "inst-1",
                .RuntimeDir = dir_.path().string(),
                .SoftwareRobotBrowser = et::AuthoringTestdata() + "/chromium-window.sh"},
               std::move(host));
    apps_ = std::make_unique<veskcore::adapter::HostedApplications>(
        veskcore::applicationruntime::NewRegistry({{"lunari_software_robot", svc_}}),
        "lunari_software_robot");
    // Stored for the same enterprise and user that the dispatches name, and with the origin of the
    // fixture pages, which the authoring arguments also use.
    report_ = at::StoreReport(*svc_->recordings(), "ent", "u1", pages_.origin());
    ASSERT_FALSE(report_.ReportRef.empty());
  }

  // Calls the service's HTTP handler in process, without a socket, and returns the id of the new
  // grant, or an empty string if the answer has none. A grant serves one authoring run, so a test
  // needs one call for each run.
  std::string IssueGrant() {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/web-authoring/grant";
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(json::Value(json::Object{{"target_origin", pages_.origin()},
                                                   {"start_url", pages_.origin() + "/index.html"},
                                                   {"control_authorized", true}}))
                  .value_or("");
    base::http::Response rs;
    svc_->ServeHTTP(rs, rq);
    // This is an EXPECT because ASSERT macros need a function that returns void.
    EXPECT_EQ(rs.status, 200) << rs.body;
    const json::Object body = testing::ObjectOf(rs.body);
    const json::Object* data = body.FindObject("data");
    const std::string* id = data ? data->FindString("target_grant_id") : nullptr;
    return id ? *id : std::string();
  }

  // Builds a dispatch for the fixture's user. The task id is derived from the dispatch id:
  // "repair" gives "task-repair", and an empty id gives "task-", so a test that needs distinct
  // tasks without a dispatch id must set the task itself.
  veskcore::skill::Dispatch Dispatch(std::string tool, json::Object args, std::string dispatch_id) {
    return {.user_id = "u1",
            .enterprise_code = "ent",
            .task_id = "task-" + dispatch_id,
            .tool_name = std::move(tool),
            .arguments = std::move(args),
            .dispatch_id = dispatch_id};
  }
  // Works out the recording id the way the service is expected to, from enterprise, user and
  // dispatch id: "forged" is looked up under the short id of "ent:u1:forged". This finds a
  // recording even when the tool's answer reports a failure.
  bool Recorded(const std::string& dispatch_id) {
    return svc_->recordings()
        ->Read("software-robot-ai-" + sra::shortID("ent:u1:" + dispatch_id), "ent", "u1")
        .has_value();
  }
  // Counts thread starts in the log of the model made by Build. Models that a test creates itself
  // write no such log.
  std::size_t ThreadsStarted() const {
    return base::testkit::FakeAppServerLog::Read(log_).Requests("thread/start").size();
  }

  // One deadline for the whole test, counted from the construction of the fixture and not renewed
  // for each run.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  base::testkit::TempDir dir_{"hosted-author"};
  // Members are initialised in the order they are declared, so the folder must stay above this
  // path.
  std::string log_ = dir_.File("fake.jsonl");
  et::FixturePages pages_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  // Where the host's opener dials; a test may move the model.
  std::shared_ptr<std::string> url_ = std::make_shared<std::string>();
  // Models the next connections dial, one each, before url_.
  struct Queue {
    // Guards the list, because runs on different threads may open their connections at the same
    // moment.
    std::mutex mu;
    std::vector<std::string> urls;
  };
  std::shared_ptr<Queue> next_ = std::make_shared<Queue>();
  // Declared after the model and the pages, so the fixture lets go of the service and the dispatch
  // layer first and the servers they talk to afterwards.
  std::shared_ptr<Service> svc_;
  std::unique_ptr<veskcore::adapter::HostedApplications> apps_;
  at::StoredReport report_;
};

// A well-formed request that claims "authorization_verified" itself: the dispatch path's
// binding refuses the unknown grant; an entry that skips the binding loses the claim.
TEST_F(HostedAuthoring, CallerSuppliedVerificationIsRefused) {
  Build(at::SuccessfulTurns());
  // This grant id was never issued, while the report and the origin are real, so the grant is the
  // one thing left to refuse.
  auto args = at::AuthorArguments(pages_.origin(), report_, "lunari-web-target-forged");
  auto refused = apps_->ExecuteTool(ctx_, Dispatch("software_robot_codex_author", args, "forged"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "failed");
  EXPECT_EQ(refused->error_code, kErrWebGrantInvalid);
  EXPECT_FALSE(Recorded("forged"));

  // Going straight to the service leaves out the binding step in apps_. The tool is still
  // recognised, so handled is true, but the refusal now has the authoring code and not the grant
  // code.
  auto [unbound, handled] = svc_->Execute(ctx_, Dispatch("software_robot_codex_author", args, "unbound"));
  ASSERT_TRUE(handled);
  EXPECT_EQ(unbound.error_code, sra::kAuthoringNotAuthorized);
  EXPECT_FALSE(Recorded("unbound"));
  // Zero covers both attempts: neither refusal may come after the model has been asked to start a
  // thread.
  EXPECT_EQ(ThreadsStarted(), 0u);
}

// One author run and one repair of its candidate through the dispatch path.
TEST_F(HostedAuthoring, AuthorThenRepairThroughDispatch) {
  std::vector<json::Value> turns = at::SuccessfulTurns();
  Build(std::move(turns));
  const std::string grant = IssueGrant();
  ASSERT_FALSE(grant.empty());
  auto args = at::AuthorArguments(pages_.origin(), report_, grant);
  // Without the caller's own claim, a success can only rest on the binding of the grant.
  args.Erase("authorization_verified");
  auto authored = apps_->ExecuteTool(ctx_, Dispatch("software_robot_codex_author", args, "author"));
  ASSERT_TRUE(authored);
  ASSERT_EQ(authored->status, "success") << authored->error_code << " " << authored->error_message;
  EXPECT_EQ(json::DefaultText(authored->result->Find("status")), "recorded");
  // The id is computed from the dispatch id "author" and not taken from the answer, so this also
  // pins how recordings are named.
  EXPECT_EQ(
      svc_->recordings()->Read("software-robot-ai-" + sra::shortID("ent:u1:author"), "ent", "u1")->status,
      "stopped");
  // The grant binds one authoring run.
  auto again = apps_->ExecuteTool(ctx_, Dispatch("software_robot_codex_author", args, "again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error_code, kErrWebAuthoringGrantAlreadyBound);

  // The model answers the repair with the candidate it was given, citing its receipts.
  const json::Object* proposal = authored->result->FindObject("proposal");
  ASSERT_TRUE(proposal);
  // A script of one turn, whose message is the candidate written as JSON text. It gets a server of
  // its own because the first script was made for the authoring turns.
  auto server = base::testkit::FakeAppServer::FromScript(
      et::turnScript({at::MessageTurn(json::Write(json::Value(*proposal)).value_or("{}"))}));
  ASSERT_TRUE(server);
  // Once url_ points here, the next connection reaches this model. No opener has to be replaced,
  // since it reads the shared address when it dials.
  base::testkit::FakeAppServerWebSocket repair_model(
      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  *url_ = repair_model.url();
  const json::Array* receipts = authored->result->FindArray("tool_receipts");
  ASSERT_TRUE(receipts);
  const json::Object* definition = proposal->FindObject("definition");
  ASSERT_TRUE(definition);
  // The definition and the receipts are copied from the authoring result, so the repair works on a
  // candidate that was really produced. The attempt number returns at the end of the receipt
  // reference as "attempt-1".
  json::Object repair_args{{"repair_attempt", 1},
                           {"failure_code", "software_robot_element_not_found"},
                           {"failure_step_id", "transition_2"},
                           {"candidate_definition", *definition},
                           {"tool_receipts", *receipts}};
  auto repaired = apps_->ExecuteTool(ctx_, Dispatch("software_robot_codex_repair", repair_args, "repair"));
  ASSERT_TRUE(repaired);
  ASSERT_EQ(repaired->status, "success") << repaired->error_code << " " << repaired->error_message;
  EXPECT_EQ(json::DefaultText(repaired->result->Find("status")), "repaired");
  // The reference is built from the task id, "task-repair", and not from the dispatch id "repair".
  EXPECT_EQ(json::DefaultText(repaired->result->Find("repair_receipt_ref")),
            "local://software-robot-repairs/" + sra::shortID("task-repair") + "/attempt-1");
}

// Runs dispatched without an idempotency key carry no dispatch id: each gets one of its
// own, so neither recordings nor repair folders collide, one after the other or at once.
TEST_F(HostedAuthoring, RunsWithoutAKeyGetDispatchIDsOfTheirOwn) {
  // The first two runs go one after the other to the same model, so its script needs the turns of
  // two complete runs.
  std::vector<json::Value> turns = at::SuccessfulTurns();
  for (json::Value& t : at::SuccessfulTurns()) turns.push_back(std::move(t));
  Build(std::move(turns));
  // Side by side, each run talks to a model of its own so their turns cannot mix.
  std::vector<std::unique_ptr<base::testkit::FakeAppServerWebSocket>> side;
  for (int i = 0; i < 2; ++i) {
    auto server = base::testkit::FakeAppServer::FromScript(et::turnScript(at::SuccessfulTurns()));
    ASSERT_TRUE(server);
    side.push_back(std::make_unique<base::testkit::FakeAppServerWebSocket>(
        std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server))));
  }
  // Fetches a fresh grant on each call, because a second run on the same grant would be refused,
  // and passes an empty dispatch id. It is also called from two threads below, so both the grant
  // route and the dispatch are used at the same time.
  auto author = [&] {
    auto args = at::AuthorArguments(pages_.origin(), report_, IssueGrant());
    args.Erase("authorization_verified");
    return apps_->ExecuteTool(ctx_, Dispatch("software_robot_codex_author", std::move(args), ""));
  };
  std::vector<std::optional<veskcore::skill::Result>> runs;
  runs.push_back(author());
  runs.push_back(author());
  {
    std::lock_guard lock(next_->mu);
    // Either thread may take either address, as both scripts are the same. Afterwards the queue is
    // empty and the repairs fall back to url_.
    next_->urls = {side[0]->url(), side[1]->url()};
  }
  // The outer optional is empty until the thread has assigned it; the inner one is what
  // ExecuteTool returns.
  std::optional<std::optional<veskcore::skill::Result>> a, b;
  {
    // A jthread joins when it is destroyed, so the end of this block waits for both runs and the
    // results can be read after it.
    std::jthread ta([&] { a = author(); });
    std::jthread tb([&] { b = author(); });
  }
  runs.push_back(std::move(*a));
  runs.push_back(std::move(*b));
  std::set<std::string> recordings;
  for (const auto& r : runs) {
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, "success") << r->error_code << " " << r->error_message;
    const std::string id = json::DefaultText(r->result->Find("recording_id"));
    // This is the id a run would get if the missing dispatch id were used as it is, and all four
    // runs would then share it.
    EXPECT_NE(id, "software-robot-ai-" + sra::shortID("ent:u1:"));
    EXPECT_EQ(svc_->recordings()->Read(id, "ent", "u1")->status, "stopped") << id;
    recordings.insert(id);
  }
  // The set drops repeats, so four entries mean that the two successive runs and the two parallel
  // ones each have their own recording.
  EXPECT_EQ(recordings.size(), 4u);

  const json::Object* proposal = runs[0]->result->FindObject("proposal");
  ASSERT_TRUE(proposal);
  const std::string answer = json::Write(json::Value(*proposal)).value_or("{}");
  // One model serves all four repairs with one turn each. The answers are identical, so it does
  // not matter which parallel repair takes which turn.
  auto server = base::testkit::FakeAppServer::FromScript(et::turnScript(
      {at::MessageTurn(answer), at::MessageTurn(answer), at::MessageTurn(answer), at::MessageTurn(answer)}));
  ASSERT_TRUE(server);
  base::testkit::FakeAppServerWebSocket repair_model(
      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  *url_ = repair_model.url();
  const json::Object repair_args{{"repair_attempt", 1},
                                 {"failure_code", "software_robot_element_not_found"},
                                 {"failure_step_id", "transition_2"},
                                 {"candidate_definition", *proposal->FindObject("definition")},
                                 {"tool_receipts", *runs[0]->result->FindArray("tool_receipts")}};
  // Names the task explicitly, since Dispatch would give all of these the same task id, and leaves
  // the dispatch id empty, which is the condition under test.
  auto repair = [&](const std::string& task) {
    auto d = Dispatch("software_robot_codex_repair", repair_args, "");
    d.task_id = task;
    return apps_->ExecuteTool(ctx_, d);
  };
  std::vector<std::optional<veskcore::skill::Result>> repairs;
  repairs.push_back(repair("task-r1"));
  repairs.push_back(repair("task-r2"));
  std::optional<std::optional<veskcore::skill::Result>> c, d;
  {
    std::jthread tc([&] { c = repair("task-r3"); });
    std::jthread td([&] { d = repair("task-r4"); });
  }
  repairs.push_back(std::move(*c));
  repairs.push_back(std::move(*d));
  for (const auto& r : repairs) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "success") << r->error_code << " " << r->error_message;
  }
  std::size_t folders = 0;
  const auto workspaces = dir_.path() / "codex_app_server" / "workspaces" / "repair";
  for (const auto& e : std::filesystem::directory_iterator(workspaces)) {
    // A folder named after the missing dispatch id alone would be shared by the repairs, so that
    // name must not appear and the count must reach four.
    EXPECT_NE(e.path().filename(), sra::shortID(""));
    ++folders;
  }
  EXPECT_EQ(folders, 4u) << "one working folder a repair";
}

// A workflow node: its preparation binds the grant (and writes the verification and the
// grant's start URL), then the node runs the tool.
TEST_F(HostedAuthoring, WorkflowNodeAuthorsWithItsBoundGrant) {
  Build(at::SuccessfulTurns());
  const std::string grant = IssueGrant();
  auto d =
      Dispatch("software_robot_codex_author", at::AuthorArguments(pages_.origin(), report_, grant), "node");
  d.arguments->Erase("authorization_verified");
  // The preparation changes the arguments inside d, so the same d has to go to the execution
  // below; a copy made earlier would lack what was written.
  ASSERT_TRUE(apps_->prepareApplicationWorkflow(d.tool_name, *d.arguments, "ent", "u1", "wf-1", {}));
  auto r = apps_->executeWorkflowApplication(ctx_, d);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_code << " " << r->error_message;
  // The recording is named after the dispatch id "node"; the workflow id "wf-1" has no part in it.
  EXPECT_EQ(json::DefaultText(r->result->Find("recording_id")),
            "software-robot-ai-" + sra::shortID("ent:u1:node"));
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
