// The workflow instance start and its receipt over real HTTP: the dispatch server on a
// loopback listener, the fake cloud answering the consume call, and a workflow snapshot
// installed in the host's store. Covers the start from a matching prepared start, each
// refusal, the cloud's refusals through the error mapping, the repeated start, the receipt's
// arguments and scope, and the difference detail of a definition mismatch.
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "application/test_util.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/service.h"
#include "workflow/snapshot_contract.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace t = application::testing;
using base::testkit::Answer;
using namespace std::chrono_literals;

constexpr std::string_view kStartPath = "/orvanta/v1/workflow/instances";
constexpr std::string_view kReceiptPath = "/orvanta/v1/workflow/instances/start-receipt";
// Sent byte for byte as the start request and compared with the body the cloud receives, so key
// order and the lack of spaces matter to the first test.
constexpr const char* kStartBody =
    R"({"start_request_id":"start-1","prepare_id":"prep-1","start_credential":"cred-1"})";

// A consumed application prepared start for ent-1 / user-1 on desk-1, valid until 2099.
constexpr const char* kRecord = R"({
  "schema": "veskcloud.prepared_application_workflow_start_record.v1",
  "prepare_id": "prep-1", "prepare_request_id": "preq-1",
  "enterprise_code": "ent-1", "user_id": "user-1", "desktop_instance_code": "desk-1",
  "session_generation": "gen-1", "authorization_epoch": "epoch-1", "workflow_id": "wf-video",
  "workflow_definition": {"schema": "tessiva.workflow_definition.v1", "application_id": "app.video",
    "workflow_id": "wf-video", "name": "Video", "scope": "enterprise_template", "revision": 1, "version": 1,
    "status": "published", "entry_node_id": "start",
    "nodes": [{"id": "start", "type": "start", "name": "Start", "position": {"x": 0, "y": 0}},
      {"id": "render", "type": "capability", "name": "Render", "position": {"x": 1, "y": 0},
       "config": {"capability_ref": "video.generate", "operation": "render"}},
      {"id": "end", "type": "end", "name": "End", "position": {"x": 2, "y": 0}}],
    "edges": [{"id": "e1", "source": "start", "target": "render"}, {"id": "e2", "source": "render", "target": "end"}],
    "input_schema": {"type": "object", "additionalProperties": false, "properties": {"topic": {"type": "string"}}},
    "runtime_policy": {}},
  "application_design_closure_ref": {"schema": "tessiva.application_design_closure_ref.v1",
    "application_id": "app.video", "object_id": "closure-1", "revision_or_version": "r1", "lifecycle_state": "published"},
  "workflow_input": {"topic": "x"},
  "authorization_context": {"application_id": "app.video", "action": "application.workflow.start", "enterprise_code": "ent-1",
    "user_id": "user-1", "desktop_instance_code": "desk-1", "authorization_epoch": "epoch-1",
    "harness_project": {"tenant_id": 7, "project_id": "proj-1", "application_id": "app.video"}},
  "execution_policy_context": {"capability_invocation_schema": "tessiva.core_cloud_capability_invocation.v1",
    "deployment_policy_ref": {"application_id": "app.video", "profile_id": "profile-1", "revision_or_version": "3"},
    "node_execution_policies": [{"workflow_node_id": "render", "capability_code": "video.generate",
      "operation_code": "render", "target_class": "remote"}],
    "authorized_provider_refs": ["provider/one", "provider/two"],
    "scoped_execution_preferences": [], "preference_scope_declarations": []},
  "readiness_summary": {"status": "authorization_ready_provider_readiness_deferred",
    "checked_at": "2026-12-14T23:00:00Z", "checked_by": "cloud", "deferred_checks": ["capability_provider_readiness"]},
  "control_context": {"source_artifact_refs": ["art-1", "art-2"]},
  "start_request_id": "start-1", "created_at": "2026-12-14T23:00:00Z", "expires_at": "2099-01-01T00:00:00Z"
})";

// Parses the text afresh on each call, so a test may edit its copy without touching another's. If
// parsing fails, the failure is recorded and an empty value comes back, so the test goes on rather
// than dereferencing an error.
json::Value RecordValue() {
  auto v = json::Read(kRecord);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

// Splices the record's JSON text in unquoted as the value of data, with code 0 to mark success. A
// caller that edited the record therefore gets exactly that edit in the cloud's answer.
std::string ConsumeAnswer(const json::Value& record) {
  return R"({"code":0,"msg":"ok","data":)" + t::Text(record) + "}";
}

// Decodes the definition out of the same record the cloud will answer with. Installing this result
// is what makes the installed and the prepared definitions agree; a test that wants them to differ
// edits one side afterwards.
workflow::Definition DefinitionOf(const json::Value& record) {
  workflow::PreparedWorkflowStartRecord r;
  auto st = json::FromValue(record, r);
  EXPECT_TRUE(st) << st.error().text();
  return r.workflow_definition;
}

// Builds an installable snapshot whose ids, version and hash are taken from def itself. Because
// the hash is computed here, a test can alter a definition first and still get an envelope
// consistent within itself.
workflow::WorkflowSnapshotEnvelope Envelope(workflow::Definition def, std::string owner = "user-1") {
  workflow::WorkflowSnapshotEnvelope e;
  e.schema = std::string(workflow::kSnapshotEnvelopeSchema);
  e.enterprise_code = "ent-1";
  e.owner_user_id = std::move(owner);
  e.application_id = def.application_id;
  e.workflow_id = def.workflow_id;
  e.version = def.version;
  // The digest and the ids above are read from def before the next line moves it away; placed
  // after the move, they would describe a moved-from object.
  e.content_hash = *workflow::Digest(def);
  e.definition = std::move(def);
  e.published_at = *base::ParseRFC3339("2026-12-14T22:00:00Z");
  e.authorized_at = e.published_at;
  return e;
}

// Returns a copy, and an empty object when the text is not a JSON object, so lookups through Str
// and Int then give their absent values.
json::Object Parse(const std::string& text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// A missing key and a value that is not a string both read as "<absent>", so a comparison fails
// with a readable text instead of crashing on a null pointer.
std::string Str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : "<absent>";
}

// Gives -1 both when the key holds no number and when the number does not fit an int64, so an
// expected 0 cannot be met by a missing field.
int64_t Int(const json::Object& o, std::string_view key) {
  const json::Number* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

// Builds the exact error answer, in which the code repeats the HTTP status: 400 with invalid_json
// gives {"code":400,"msg":"invalid_json"} and a line feed. The message goes through the JSON
// encoder because a mismatch detail contains quotes that must be escaped.
std::string ErrorBody(int code, std::string_view msg) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":" + *json::Encode(std::string(msg)) + "}\n";
}

// The dispatch server of one configuration behind a loopback listener.
class StartRig {
 public:
  explicit StartRig(const std::filesystem::path& dir, const std::string& cloud_url,
                    const std::function<void(Config&)>& edit = {}) {
    // The lookup passed in finds nothing for any name, so the configuration starts from what
    // LoadConfig sets without it, and the lines below put in the values the tests rely on.
    cfg_ = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg_.RuntimeDir = dir.string();
    // The trailing slash, like the spaces around the token and the instance code below, is there
    // to be trimmed. The first test expects the call at the plain consume path, the header "Bearer
    // inst-tok" and the stored desktop code "desk-1".
    cfg_.VeskCloudBaseURL = cloud_url + "/";
    cfg_.InstanceToken = " inst-tok ";
    cfg_.EnterpriseCode = "ent-1";
    cfg_.UserID = "user-1";
    cfg_.InstanceCode = " desk-1 ";
    // Runs after the defaults and before the server is built, so an edit can override any value
    // above and still reach the server.
    if (edit) edit(cfg_);
    server_ = NewServer(cfg_);
    host_ = server_->workflowV1();
    // The recording runner is set before the listener opens, so no request can arrive while the
    // host still has another runner.
    host_->SetRunner(runner_);
    listener_ = std::make_unique<http::Server>(server_->Handler());
    // Port 0 lets the system choose a free port; Call reads the chosen one back through address().
    auto st = listener_->Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().text();
  }
  // A destructor's body runs before the members are destroyed, so the listener stops while the
  // server behind its handler still exists.
  ~StartRig() { listener_->Stop(); }

  // When the transport fails, the failure is recorded and an empty response is returned, so the
  // caller's own status check fails too. Any HTTP status counts as an answer here, including 4xx
  // and 5xx.
  http::ClientResponse Call(std::string method, std::string_view target, std::string body = "") {
    auto rs = client_.Do(base::Context::Background(),
                         {.method = std::move(method),
                          .url = "http://" + listener_->address() + std::string(target),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body)});
    EXPECT_TRUE(rs) << rs.error().text();
    return rs ? *rs : http::ClientResponse{};
  }
  http::ClientResponse Start(std::string body = kStartBody) {
    return Call("POST", kStartPath, std::move(body));
  }
  // The query is appended as it stands, so callers percent-encode it themselves; the argument
  // tests depend on that to send %0A or %00.
  http::ClientResponse Receipt(std::string_view query) {
    return Call("GET", std::string(kReceiptPath) + "?" + std::string(query));
  }
  // The assertions end only this function, not the calling test. A failed install is still
  // reported, but the test continues and will then also fail on its start.
  void Install(const workflow::WorkflowSnapshotEnvelope& e) {
    ASSERT_NE(host_->workflowSnapshots(), nullptr);
    auto receipt = host_->workflowSnapshots()->Install(e, "", "desk-1", {});
    ASSERT_TRUE(receipt) << receipt.error().text();
  }

  Config cfg_;
  std::shared_ptr<Server> server_;
  // Borrowed from server_, so it must not be used after the server is gone.
  WorkflowV1Host* host_ = nullptr;
  // Created by its initializer before the constructor's body hands it to the host. The rig keeps
  // its own share so that tests can read the recorded runs.
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
  // Declared after server_, so it is destroyed before it.
  std::unique_ptr<http::Server> listener_;
  http::Client client_{{.timeout = std::chrono::seconds(30)}};
};

// Gives each test its own cloud, state directory and rig. The rig is declared last and so
// destroyed first, which stops the server before its directory and the cloud disappear.
class WorkflowStart : public ::testing::Test {
 protected:
  void SetUp() override { rig_ = std::make_unique<StartRig>(dir_.path(), cloud_.url()); }
  // May be called repeatedly in one test; the loops below rely on the latest answer for the path
  // being the one served.
  void AnswerRecord(const json::Value& record) {
    cloud_.On("POST", std::string(kPreparedStartConsumePath), Answer::Json(200, ConsumeAnswer(record)));
  }
  // Works out the id the host must give: it depends on the enterprise, the user and the start
  // request id behind a fixed prefix, and on neither the prepare id nor the desktop. That is why a
  // repeated start lands on the same instance.
  std::string InstanceID() const {
    return rt::IdempotentInstanceID("ent-1", "user-1", "prepared-workflow-start:start-1");
  }

  base::testkit::FakeCloud cloud_;
  veskcore::skillruntime::testing::TempDir dir_;
  std::unique_ptr<StartRig> rig_;
};

TEST_F(WorkflowStart, AMatchingPreparedStartCreatesTheInstanceAnswers202AndAsksForItsRun) {
  const json::Value record = RecordValue();
  // The installed definition comes from the very record the cloud answers with, so the comparison
  // of the two succeeds.
  rig_->Install(Envelope(DefinitionOf(record)));
  AnswerRecord(record);

  auto rs = rig_->Start();
  ASSERT_EQ(rs.status, 202) << rs.body;
  EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
  json::Object env = Parse(rs.body);
  EXPECT_EQ(Int(env, "code"), 0);
  EXPECT_EQ(Str(env, "msg"), "started");
  const json::Object* data = env.FindObject("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Str(*data, "workflow_instance_id"), InstanceID());
  EXPECT_EQ(Str(*data, "workflow_id"), "wf-video");
  EXPECT_EQ(Str(*data, "status"), "running");
  // The only current node is the definition's entry_node_id, since the recording runner carries
  // nothing forward.
  EXPECT_EQ(t::Text(*data->Find("current_node_ids")), R"(["start"])");
  EXPECT_EQ(Int(*data, "runtime_cursor"), 2);
  const json::Object* closure = data->FindObject("application_design_closure_ref");
  ASSERT_NE(closure, nullptr);
  EXPECT_EQ(Str(*closure, "object_id"), "closure-1");
  EXPECT_EQ(Str(*closure, "application_id"), "app.video");

  // The cloud got the request as received, with the trimmed token, at the trimmed base URL.
  auto calls = cloud_.Requests("POST", kPreparedStartConsumePath);
  // Counted before the start is repeated below; the test leaves open whether the repeat asks the
  // cloud again.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(calls[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, kStartBody);

  // The instance is stored and on disk, carries the start's binding, and its run was asked for.
  auto inst = rig_->host_->service().GetInstance({"ent-1", "user-1"}, InstanceID());
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->prepare_id, "prep-1");
  EXPECT_EQ(inst->desktop_instance_code, "desk-1");
  auto created = inst->started_at.UTC().FormatRFC3339Nano();
  // The answered creation time is the stored started_at in UTC with nanoseconds, so both must come
  // from one clock reading.
  EXPECT_EQ(Str(*data, "created_at"), *created);
  EXPECT_TRUE(std::filesystem::exists(workflowV1StatePath(rig_->cfg_)));
  // The wait is asserted before the list is read, because front() needs at least one recorded run.
  ASSERT_TRUE(rig_->runner_->WaitRuns(1));
  EXPECT_EQ(rig_->runner_->runs().front(), InstanceID());

  // The same start again: the same instance, and the receipt says it was created.
  auto again = rig_->Start();
  ASSERT_EQ(again.status, 202) << again.body;
  // The pointer from FindObject points into the temporary object that Parse returned. It stays
  // valid until the end of this full expression, and Str copies the text out before then.
  EXPECT_EQ(Str(*Parse(again.body).FindObject("data"), "workflow_instance_id"), InstanceID());
  EXPECT_EQ(rig_->host_->service().InstanceCount(), 1u);
  auto receipt = rig_->Receipt("application_id=app.video&workflow_id=wf-video&start_request_id=start-1");
  ASSERT_EQ(receipt.status, 200) << receipt.body;
  // Comparing the whole body pins the key order, the absence of a reason field and the closing
  // line feed, not just the values.
  EXPECT_EQ(
      receipt.body,
      R"({"code":0,"data":{"schema":"tessiva.application_launch_receipt.v1","application_id":"app.video",)"
      R"("workflow_id":"wf-video","start_request_id":"start-1","state":"created","safe_to_resubmit":false,)"
      R"("instance_id":")" +
          InstanceID() +
          R"(","instance_status":"running","prepare_id":"prep-1"},"msg":"ok"})"
          "\n");
}

TEST_F(WorkflowStart, ConcurrentStartsOfOneRequestMakeOneInstance) {
  const json::Value record = RecordValue();
  rig_->Install(Envelope(DefinitionOf(record)));
  AnswerRecord(record);
  constexpr int kStarts = 8;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates;
  // no lock is needed.
  std::vector<http::ClientResponse> answers(kStarts);
  {
    // The jthreads join when this block ends, so every answer is complete before the loop below
    // reads it.
    std::vector<std::jthread> starters;
    for (int i = 0; i < kStarts; ++i) starters.emplace_back([&, i] { answers[i] = rig_->Start(); });
  }
  for (const auto& rs : answers) {
    ASSERT_EQ(rs.status, 202) << rs.body;
    EXPECT_EQ(Str(*Parse(rs.body).FindObject("data"), "workflow_instance_id"), InstanceID());
  }
  EXPECT_EQ(rig_->host_->service().InstanceCount(), 1u);
  ASSERT_TRUE(rig_->runner_->WaitRuns(1));
  // The number of runs asked for is not pinned to one; what must hold is that each request names
  // the same instance.
  for (const auto& id : rig_->runner_->runs()) EXPECT_EQ(id, InstanceID());
}

TEST_F(WorkflowStart, EachMismatchIsRefusedAndLeavesNoInstance) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit_record;  // what the cloud answers
    // Applied to a definition taken from the record before edit_record changes it, so the two
    // edits work on separate sides.
    std::function<void(workflow::Definition&)> edit_installed;
    bool install = true;
    std::string owner = "user-1";
    int status;
    // Empty stands for a definition mismatch, whose text carries a byte offset and excerpts; only
    // its prefix is checked in that case.
    std::string msg;
  };
  const Case cases[] = {
      {"record of another enterprise",
       [](json::Value& v) {
         // The enterprise code stands in two places of the record. Both are changed, so the record
         // still agrees with itself and the refusal must come from the comparison with the host's
         // identity. The user and desktop cases do the same.
         t::Set(v, "enterprise_code", json::Value("ent-2"));
         t::Set(v, "authorization_context.enterprise_code", json::Value("ent-2"));
       },
       {},
       true,
       "user-1",
       409,
       "prepared_start_identity_mismatch"},
      {"record of another user",
       [](json::Value& v) {
         t::Set(v, "user_id", json::Value("user-2"));
         t::Set(v, "authorization_context.user_id", json::Value("user-2"));
       },
       {},
       true,
       "user-1",
       409,
       "prepared_start_identity_mismatch"},
      {"record for another desktop",
       [](json::Value& v) {
         t::Set(v, "desktop_instance_code", json::Value("desk-2"));
         t::Set(v, "authorization_context.desktop_instance_code", json::Value("desk-2"));
       },
       {},
       true,
       "user-1",
       409,
       "prepared_start_identity_mismatch"},
      {"record of another prepare id",
       [](json::Value& v) { t::Set(v, "prepare_id", json::Value("prep-2")); },
       {},
       true,
       "user-1",
       409,
       "prepared_start_consume_mismatch"},
      {"record of another start request",
       [](json::Value& v) { t::Set(v, "start_request_id", json::Value("start-2")); },
       {},
       true,
       "user-1",
       409,
       "prepared_start_consume_mismatch"},
      {"expired record",
       [](json::Value& v) { t::Set(v, "expires_at", json::Value("2026-12-14T23:30:00Z")); },
       {},
       true,
       "user-1",
       500,
       "prepared_start_expired"},
      {"definition version 0",
       [](json::Value& v) { t::Set(v, "workflow_definition.version", json::Value(0)); },
       {},
       true,
       "user-1",
       400,
       "workflow_definition_invalid"},
      {"snapshot not installed", {}, {}, false, "user-1", 409, "workflow_snapshot_not_installed"},
      {"snapshot of another owner", {}, {}, true, "user-2", 500, "workflow_snapshot_not_authorized"},
      {"snapshot of another application",
       {},
       [](workflow::Definition& d) { d.application_id = "app.other"; },
       true,
       "user-1",
       500,
       "workflow_snapshot_not_authorized"},
      {"installed definition differs",
       {},
       [](workflow::Definition& d) { d.name = "Videx"; },
       true,
       "user-1",
       500,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and rig for each case keep an installed snapshot or a stored instance from
    // leaking into the next one. The cloud is shared, which lets the calls be totalled after the
    // loop.
    veskcore::skillruntime::testing::TempDir dir;
    StartRig rig(dir.path(), cloud_.url());
    json::Value record = RecordValue();
    // Must come before the record is edited. Otherwise the edit that sets version 0 would also end
    // up in the installed snapshot, and the case would no longer isolate the record.
    workflow::Definition installed = DefinitionOf(record);
    // An empty std::function tests false, so the {} entries in the table leave that side
    // unchanged.
    if (c.edit_record) c.edit_record(record);
    if (c.edit_installed) c.edit_installed(installed);
    if (c.install) rig.Install(Envelope(installed, c.owner));
    AnswerRecord(record);

    auto rs = rig.Start();
    EXPECT_EQ(rs.status, c.status) << rs.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(rs.body, ErrorBody(c.status, c.msg));
    } else {
      EXPECT_TRUE(Str(Parse(rs.body), "msg").starts_with("workflow_definition_mismatch:byte=")) << rs.body;
    }
    EXPECT_EQ(rig.host_->service().InstanceCount(), 0u);
    auto receipt = rig.Receipt("application_id=app.video&workflow_id=wf-video&start_request_id=start-1");
    // A refused start must leave nothing the receipt could find: it reports unknown, not a created
    // or failed instance.
    EXPECT_EQ(Str(*Parse(receipt.body).FindObject("data"), "state"), "unknown");
  }
  // One call for each of the eleven cases, also for those refused over the snapshot. The prepared
  // start is thus consumed before the local checks reject it, and a refusal does not lead to a
  // second consume.
  EXPECT_EQ(cloud_.Count("POST", kPreparedStartConsumePath), std::size(cases));
}

TEST_F(WorkflowStart, ADefinitionMismatchNamesTheFirstDifferentByteWithItsSurroundings) {
  // A long description puts byte 500 of the comparable form inside one string value.
  json::Value record = RecordValue();
  t::Set(record, "workflow_definition.description", json::Value(std::string(1000, 'd')));
  const workflow::Definition local = DefinitionOf(record);
  const std::string local_json = *workflow::PreparedDefinitionComparableJSON(local);
  const std::size_t value_at = local_json.find(std::string(1000, 'd'));
  // Below 400 means the excerpt, which begins at byte 420, lies wholly inside the run of d's,
  // which reaches at least to byte 1000. It also keeps 500 - value_at positive and catches a
  // failed find, whose npos is far larger.
  ASSERT_LT(value_at, 400u);
  std::string described(1000, 'd');
  // Places the space at byte 500 of the whole JSON text rather than of the description. With
  // value_at at 300, for example, it goes to index 200 of the value, and 300 + 200 = 500.
  described.insert(500 - value_at, " ");
  t::Set(record, "workflow_definition.description", json::Value(described));
  const std::string prepared_json = *workflow::PreparedDefinitionComparableJSON(DefinitionOf(record));
  rig_->Install(Envelope(local));
  AnswerRecord(record);

  auto rs = rig_->Start();
  EXPECT_EQ(rs.status, 500);
  // The excerpts reach 80 bytes to each side of the difference: they start at 500 - 80 = 420 and
  // are 160 long. The local one is 160 d's; the prepared one is 80 d's, the space and 79 d's.
  const std::string want = "workflow_definition_mismatch:byte=500,local=\"" + local_json.substr(420, 160) +
                           "\",prepared=\"" + prepared_json.substr(420, 160) + "\"";
  EXPECT_EQ(rs.body, ErrorBody(500, want));
  // Guards the setup itself, by showing that the inserted byte really sits at the offset named in
  // the message.
  EXPECT_EQ(prepared_json.substr(500, 1), " ");
  EXPECT_EQ(rig_->host_->service().InstanceCount(), 0u);
}

// The body followed by white space up to size bytes.
std::string Padded(const std::string& body, std::size_t size) {
  // Needs size to be at least the body's length, as the subtraction is unsigned. White space after
  // the envelope is legal, so only the length limit can turn such an answer into a refusal.
  return body + std::string(size - body.size(), ' ');
}

// Announces 4096 bytes and ends the connection after a few.
Answer CutShort() {
  Answer a;
  a.status = 200;
  a.headers.Add("Content-Type", "application/json");
  a.headers.Add("Content-Length", "4096");
  // Writes 16 bytes of the 4096 announced. The client has already received a 200 head by then, so
  // the expected error is an invalid response, not an unavailable cloud.
  a.stream = [](http::ResponseStream& out, const base::Context&) { (void)out.Write(R"({"code":0,"msg":)"); };
  return a;
}

TEST_F(WorkflowStart, CloudRefusalsGoThroughTheErrorMapping) {
  const std::string valid = ConsumeAnswer(RecordValue());
  const std::string refusal = R"({"code":409,"msg":"prepared_start_owner_mismatch","data":null})";
  json::Value extra = RecordValue();
  // The extra key is put into a nested object, so the case shows that unknown keys are refused
  // below the top level of the record as well.
  t::Set(extra, "readiness_summary.extra", json::Value(true));
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string msg;
  };
  // The answered status follows from the trimmed message, not from the cloud's status or code:
  // desktop_blocked sent with 403 gives 500, while a message ending in _invalid sent with 200
  // gives 400. A blank message is replaced by prepared_start_consume_rejected. The size limit is
  // inclusive: the same refusal passes at exactly the limit and becomes an invalid response one
  // byte above it.
  const Case cases[] = {
      {"code non-zero, _invalid",
       Answer::Json(200, R"({"code":4001,"msg":" prepared_start_credential_invalid\n","data":null})"), 400,
       "prepared_start_credential_invalid"},
      {"status 409, _mismatch",
       Answer::Json(409, R"({"code":409,"msg":"prepared_start_owner_mismatch","data":{}})"), 409,
       "prepared_start_owner_mismatch"},
      {"status 403 with code 0", Answer::Json(403, R"({"code":0,"msg":"desktop_blocked","data":null})"), 500,
       "desktop_blocked"},
      {"empty msg", Answer::Json(500, R"({"code":500,"msg":"  ","data":null})"), 500,
       "prepared_start_consume_rejected"},
      {"error answer that is no envelope", Answer::Text(502, "bad gateway"), 400,
       "prepared_start_consume_response_invalid"},
      {"envelope with another key", Answer::Json(200, R"({"code":0,"msg":"ok","data":{},"extra":1})"), 400,
       "prepared_start_consume_response_invalid"},
      {"two envelopes", Answer::Json(200, valid + valid), 400, "prepared_start_consume_response_invalid"},
      {"record with another key", Answer::Json(200, ConsumeAnswer(extra)), 400,
       "prepared_start_consume_response_invalid"},
      {"record that is no object", Answer::Json(200, R"({"code":0,"msg":"ok","data":[1]})"), 400,
       "prepared_start_consume_response_invalid"},
      {"answer cut short after its head", CutShort(), 400, "prepared_start_consume_response_invalid"},
      {"refusal of exactly 18 MiB", Answer::Json(409, Padded(refusal, kMaxPreparedStartConsumeBytes)), 409,
       "prepared_start_owner_mismatch"},
      {"refusal one byte over 18 MiB", Answer::Json(409, Padded(refusal, kMaxPreparedStartConsumeBytes + 1)),
       400, "prepared_start_consume_response_invalid"},
      {"answer over 18 MiB",
       Answer::Json(200, R"({"code":0,"msg":")" + std::string(kMaxPreparedStartConsumeBytes, 'm') +
                             R"(","data":null})"),
       400, "prepared_start_consume_response_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One rig serves all the cases, since none of them may create an instance, as the count after
    // the loop confirms. No snapshot is installed, so an answer accepted by mistake would show up
    // as a different message.
    cloud_.On("POST", std::string(kPreparedStartConsumePath), c.answer);
    auto rs = rig_->Start();
    EXPECT_EQ(rs.status, c.status) << rs.body;
    EXPECT_EQ(rs.body, ErrorBody(c.status, c.msg));
  }
  EXPECT_EQ(rig_->host_->service().InstanceCount(), 0u);
}

TEST_F(WorkflowStart, AnUnreachableCloudIsNamedWithTheTransportError) {
  std::string closed_url;
  {
    // Leaving the block destroys this cloud, so its address remains in closed_url with nothing
    // behind it.
    base::testkit::FakeCloud gone;
    closed_url = gone.url();
  }
  veskcore::skillruntime::testing::TempDir dir;
  StartRig rig(dir.path(), closed_url);
  auto rs = rig.Start();
  const std::string msg = Str(Parse(rs.body), "msg");
  EXPECT_TRUE(msg.starts_with("prepared_start_consume_unavailable:http_")) << msg;
  // The text after the prefix depends on the transport, so the expected status is computed from
  // the received message with the same mapping the server uses.
  EXPECT_EQ(rs.status, coreWorkflowErrorStatus(base::Error(msg)));
}

TEST_F(WorkflowStart, BadBodiesAnswerInvalidJSONWithoutACloudCall) {
  // Besides malformed JSON, a second value, trailing text, an unknown key, a missing field and a
  // field that is empty or only white space all count as invalid_json.
  const std::string bodies[] = {
      R"({"start_request_id":"start-1","prepare_id":"prep-1","start_credential":"cred-1","extra":1})",
      std::string(kStartBody) + kStartBody,
      std::string(kStartBody) + " x",
      R"({"start_request_id":"start-1","prepare_id":"prep-1","start_credential":" \t"})",
      R"({"start_request_id":"","prepare_id":"prep-1","start_credential":"cred-1"})",
      R"({"start_request_id":"start-1","start_credential":"cred-1"})",
      R"(["start-1"])",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto rs = rig_->Start(body);
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.body, ErrorBody(400, "invalid_json"));
  }
  // White space after the one value is allowed.
  cloud_.On("POST", std::string(kPreparedStartConsumePath), Answer::Json(500, R"({"code":1,"msg":"x"})"));
  // The 500 comes from the cloud's message x, so the padded body was accepted and sent on. It also
  // shows that a refusal may omit data, since an invalid envelope would have given 400.
  EXPECT_EQ(rig_->Start(std::string(kStartBody) + " \n").status, 500);
  // The one call belongs to the padded body just above, which proves that none of the eight bad
  // bodies reached the cloud.
  EXPECT_EQ(cloud_.Count("POST", kPreparedStartConsumePath), 1u);
}

TEST_F(WorkflowStart, NoCloudChannelIsRefusedBeforeAnyCall) {
  // Each edit blanks one setting and leaves the other valid, so either alone must cause the
  // refusal. White space only counts as not set.
  const std::function<void(Config&)> edits[] = {
      [](Config& c) { c.VeskCloudBaseURL = " "; },
      [](Config& c) { c.InstanceToken = "\t"; },
  };
  for (const auto& edit : edits) {
    veskcore::skillruntime::testing::TempDir dir;
    StartRig rig(dir.path(), cloud_.url(), edit);
    auto rs = rig.Start();
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(rs.body, ErrorBody(400, "prepared_start_cloud_channel_required"));
  }
  EXPECT_EQ(cloud_.Count("POST", kPreparedStartConsumePath), 0u);
}

TEST_F(WorkflowStart, ASnapshotStoreThatFailedToOpenRefusesTheStart) {
  veskcore::skillruntime::testing::TempDir dir;
  Config probe;
  probe.RuntimeDir = dir.path().string();
  probe.EnterpriseCode = "ent-1";
  probe.UserID = "user-1";
  probe.InstanceCode = "desk-1";
  // The probe must lead to the same path as the rig's configuration, although the rig's instance
  // code carries spaces. If the paths differed, the rig would open a fresh store and the check for
  // an init error below would fail.
  const std::filesystem::path store = workflowSnapshotStatePath(probe);
  std::filesystem::create_directories(store.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store is opened.
  std::ofstream(store) << "{not json";
  // Opened directly only to obtain the error the host should meet on the same file; its text and
  // mapped status are the expected answer.
  auto opened = workflowsnapshot::Store::New(store.string());
  ASSERT_FALSE(opened);

  StartRig rig(dir.path(), cloud_.url());
  // The server still comes up with a broken store. The host keeps the error, and it surfaces when
  // a start is attempted.
  ASSERT_TRUE(rig.host_->workflowSnapshotInitErr());
  AnswerRecord(RecordValue());
  auto rs = rig.Start();
  const int status = coreWorkflowErrorStatus(opened.error());
  EXPECT_EQ(rs.status, status);
  EXPECT_EQ(rs.body, ErrorBody(status, opened.error().text()));
}

TEST_F(WorkflowStart, ReceiptArgumentsAreCheckedAndAnUnknownStartIsSaidSo) {
  const std::string ok_id(256, 'r');
  struct Case {
    std::string name, query;
    int status;
  };
  // White space around a value is trimmed before the other checks, so %0As-1%0A passes as s-1
  // while a line feed inside is refused. The length limit is inclusive: 256 bytes pass and 257 do
  // not. When a parameter is repeated only the first value is looked at, so the empty second one
  // does no harm.
  const Case cases[] = {
      {"no application id", "workflow_id=wf-video&start_request_id=s", 400},
      {"blank workflow id", "application_id=app.video&workflow_id=%20&start_request_id=s", 400},
      {"no start request id", "application_id=app.video&workflow_id=wf-video", 400},
      {"257 bytes", "application_id=app.video&workflow_id=wf-video&start_request_id=" + ok_id + "r", 400},
      {"256 bytes", "application_id=app.video&workflow_id=wf-video&start_request_id=" + ok_id, 200},
      {"inner line feed", "application_id=app.video&workflow_id=wf-video&start_request_id=a%0Ab", 400},
      {"inner carriage return", "application_id=app.video&workflow_id=wf-video&start_request_id=a%0Db", 400},
      {"inner NUL", "application_id=app.video&workflow_id=wf-video&start_request_id=a%00b", 400},
      {"outer line feeds trimmed", "application_id=app.video&workflow_id=wf-video&start_request_id=%0As-1%0A",
       200},
      {"first value counts",
       "application_id=app.video&workflow_id=wf-video&start_request_id=s-1&start_request_id=", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = rig_->Receipt(c.query);
    EXPECT_EQ(rs.status, c.status) << rs.body;
    if (c.status == 400) {
      EXPECT_EQ(rs.body, ErrorBody(400, "workflow_start_receipt_arguments_invalid"));
    }
  }
  auto rs = rig_->Receipt("application_id=%20app.video&workflow_id=wf-video&start_request_id=%0As-1%0A");
  ASSERT_EQ(rs.status, 200);
  // A start that was not found answers 200 with state unknown, not 404, and carries a reason in
  // place of the instance fields. Even then safe_to_resubmit is false. The ids are echoed in their
  // trimmed form.
  EXPECT_EQ(
      rs.body,
      R"({"code":0,"data":{"schema":"tessiva.application_launch_receipt.v1","application_id":"app.video",)"
      R"("workflow_id":"wf-video","start_request_id":"s-1","state":"unknown","safe_to_resubmit":false,)"
      R"("reason":"core_instance_not_found"},"msg":"ok"})"
      "\n");
}

TEST_F(WorkflowStart, AReceiptOutsideTheStartsScopeIsAConflict) {
  const json::Value record = RecordValue();
  rig_->Install(Envelope(DefinitionOf(record)));
  AnswerRecord(record);
  ASSERT_EQ(rig_->Start().status, 202);
  // Each query changes one id and keeps the start request id, so the instance is found but does
  // not belong to the ids asked for. That makes it a conflict, not the unknown state of a start
  // that does not exist.
  const std::string queries[] = {
      "application_id=app.video&workflow_id=wf-other&start_request_id=start-1",
      "application_id=app.other&workflow_id=wf-video&start_request_id=start-1",
  };
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    auto rs = rig_->Receipt(q);
    EXPECT_EQ(rs.status, 409);
    EXPECT_EQ(rs.body, ErrorBody(409, "workflow_start_receipt_scope_mismatch"));
  }
  // The same state file on a desktop configured with another instance code.
  rig_.reset();
  // The instance id does not depend on the desktop, so the stored instance is still found under
  // desk-9; its recorded desk-1 then makes the receipt a conflict.
  StartRig moved(dir_.path(), cloud_.url(), [](Config& c) { c.InstanceCode = "desk-9"; });
  auto rs = moved.Receipt("application_id=app.video&workflow_id=wf-video&start_request_id=start-1");
  EXPECT_EQ(rs.status, 409) << rs.body;
}

TEST(WorkflowDefinitionByteDifference, FirstDifferenceWithQuotedWindows) {
  const std::string a200(200, 'a');
  std::string b200 = a200;
  b200[150] = 'b';
  struct Case {
    std::string name, local, prepared, want;
  };
  // The offset counts bytes from 0, and if one text is a prefix of the other it is the shorter
  // length: ab against abc gives 2. Excerpts are clipped to the text, so a difference at 150 in
  // 200 bytes shows bytes 70 to 199. Multi-byte characters count in full: é, 中 and 😀 take 2 + 3 +
  // 4 bytes, which puts the x after them at 9.
  const Case cases[] = {
      {"equal", "{\"a\":1}", "{\"a\":1}", "equal_json"},
      {"both empty", "", "", "equal_json"},
      {"first byte", "x", "y", R"(byte=0,local="x",prepared="y")"},
      {"prepared longer", "ab", "abc", R"(byte=2,local="ab",prepared="abc")"},
      {"local empty", "", "{}", R"(byte=0,local="",prepared="{}")"},
      {"window of 80 each side", a200, b200,
       "byte=150,local=\"" + a200.substr(70) + "\",prepared=\"" + b200.substr(70) + "\""},
      {"quote and backslash", "\"\\x", "\"\\y", R"(byte=2,local="\"\\x",prepared="\"\\y")"},
      {"control characters", "\n\t\r\a\b\f\v\x01\x1f\x7fx", "\n\t\r\a\b\f\v\x01\x1f\x7fy",
       R"(byte=10,local="\n\t\r\a\b\f\v\x01\x1f\x7fx",prepared="\n\t\r\a\b\f\v\x01\x1f\x7fy")"},
      {"invalid UTF-8", "\xff\xc0\x80\xed\xa0\x80x", "\xff\xc0\x80\xed\xa0\x80y",
       R"(byte=6,local="\xff\xc0\x80\xed\xa0\x80x",prepared="\xff\xc0\x80\xed\xa0\x80y")"},
      {"printable non-ASCII kept", "é中😀x", "é中😀y", "byte=9,local=\"é中😀x\",prepared=\"é中😀y\""},
      {"non-printable code points", "\u00a0\u200b\ue000\U000F0000x", "\u00a0\u200b\ue000\U000F0000y",
       R"(byte=12,local="\u00a0\u200b\ue000\U000f0000x",prepared="\u00a0\u200b\ue000\U000f0000y")"},
      {"a character cut by the difference", "\xe4\xb8\xad", "\xe4\xb8x",
       "byte=2,local=\"\xe4\xb8\xad\",prepared=\"\\xe4\\xb8x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstWorkflowDefinitionByteDifference(c.local, c.prepared), c.want);
  }
  // A window edge that splits a character leaves its bytes escaped.
  const std::string wide = std::string(79, 'a') + "\xe4\xb8\xad" + std::string(100, 'a');
  std::string other = wide;
  // The excerpt starts at 160 - 80 = 80, one byte into the three-byte character at 79 to 81, so
  // its last two bytes appear as \xb8\xad. The 182-byte text ends before the excerpt would,
  // leaving 78 a's before the b and 21 after it.
  other[160] = 'b';
  EXPECT_EQ(firstWorkflowDefinitionByteDifference(wide, other),
            "byte=160,local=\"\\xb8\\xad" + std::string(100, 'a') + "\",prepared=\"\\xb8\\xad" +
                std::string(78, 'a') + "b" + std::string(21, 'a') + "\"");
}

}  // namespace
}  // namespace veskcore::adapter
