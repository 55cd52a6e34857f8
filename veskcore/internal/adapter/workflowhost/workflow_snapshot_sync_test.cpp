/*
 * Drives both syncs end to end through a real Server, with a fake cloud answering the HTTP calls
 * and a temporary directory holding the state. The helpers build matching envelopes, updates and
 * catalogues as JSON text, so a test changes one value to reach one check. Assertions look at
 * three places: the returned outcome, the requests the fake cloud logged, and what the store holds
 * afterwards. Starting the server again on the same directory shows what was really written to
 * disk.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/workflowsnapshot/store.h"
#include "veskcore/internal/workflowsnapshot/store_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;
using workflow::WorkflowSnapshotInstallReceipt;
using workflow::WorkflowSnapshotPin;
using workflow::WorkflowSnapshotUpdate;

const std::string kPull(kWorkflowSnapshotPullPath);
const std::string kReceipts(kWorkflowSnapshotReceiptPath);
const std::string kCatalog(kWorkflowSnapshotCatalogPath);

// The defaults fit SnapUpdate() and the fixture's identity, so the plain envelope installs and a
// single changed field is enough to make it fail. The enterprise is fixed to ent-1 in the text
// builder.
struct SnapEnvelope {
  std::string id = "wf-a";
  int64_t version = 1;
  std::string owner = "user-1";
  // When empty, the member is left out of the JSON altogether rather than sent as an empty string.
  std::string application_id{};
  // Differs from the hash SnapUpdate announces, so each successful install here also shows that
  // the two need not agree.
  std::string content_hash = "sha256:pulled";
  std::string schema = "tessiva.workflow_snapshot_envelope.v1";
  std::string x = "1";  // a number literal inside the definition
};

// Id, version and application id go into the envelope and its definition alike, so changing one
// keeps the two levels consistent. Values are spliced in without escaping and must hold no quotes
// or backslashes. The content hash is plain text, not computed from the definition.
std::string SnapEnvelopeText(const SnapEnvelope& e) {
  const std::string v = std::to_string(e.version);
  const std::string app =
      e.application_id.empty() ? "" : R"("application_id":")" + e.application_id + R"(",)";
  return R"({"schema":")" + e.schema + R"(","enterprise_code":"ent-1","owner_user_id":")" + e.owner +
         R"(",)" + app + R"("workflow_id":")" + e.id + R"(","version":)" + v + R"(,"content_hash":")" +
         e.content_hash + R"(","definition":{"schema":"tessiva.workflow_definition.v1","workflow_id":")" +
         e.id + R"(","version":)" + v + R"(,)" + app +
         R"("name":"W","scope":"personal","revision":1,"status":"draft","entry_node_id":"s",)"
         R"("nodes":[{"id":"s","type":"start","name":"S","position":{"x":)" +
         e.x +
         R"(,"y":2}},{"id":"e","type":"end","name":"E"}],)"
         R"("edges":[{"id":"e1","source":"s","target":"e"}]},)"
         R"("published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
}

// The "code" and "msg" members stand beside "data" to show that the reader passes over them.
Answer SnapPullAnswer(const SnapEnvelope& e) {
  return Answer::Json(200, R"({"code":0,"msg":"ok","data":)" + SnapEnvelopeText(e) + "}");
}

WorkflowSnapshotUpdate SnapUpdate(std::string id = "wf-a", int64_t version = 1) {
  // Built before the id is moved into the call below; for wf-a version 1 it is "n-wf-a-1".
  std::string notification = "n-" + id + "-" + std::to_string(version);
  return workflowsnapshot::testing::SnapshotUpdate(std::move(id), version, std::move(notification),
                                                   "sha256:announced");
}

struct SnapCatalogItem {
  std::string id;
  int64_t version = 1;
};

// Items are written as given, without removing repeats, which the duplicate case relies on.
// Instance and schema can be replaced to produce a catalogue that parses but fails a later check.
std::string SnapCatalogAnswerBody(const std::vector<SnapCatalogItem>& items, std::string instance = "desk-1",
                                  std::string schema = "tessiva.workflow_snapshot_catalog.v1") {
  std::string list;
  for (const auto& it : items) {
    if (!list.empty()) list += ",";
    list += R"({"workflow_id":")" + it.id + R"(","version":)" + std::to_string(it.version) +
            R"(,"content_hash":"sha256:c","published_at":"2026-12-01T00:00:00Z"})";
  }
  return R"({"code":0,"data":{"schema":")" + schema +
         R"(","enterprise_code":"ent-1","owner_user_id":"user-1","instance_code":")" + instance +
         R"(","items":[)" + list + R"(],"generated_at":"2026-12-02T00:00:00Z"}})";
}

// Success maps to the empty string, so one EXPECT_EQ can check either the exact error or that
// there was none.
std::string SnapErr(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string SnapErr(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

json::Object SnapParseObject(std::string_view text) {
  auto v = json::Read(text);
  // An ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a
  // failure and an empty object lets the test go on.
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// A server bound to ent-1 / user-1 on desk-1 whose cloud is the fake (base URL with a
// trailing slash, token with blanks: both are trimmed on the way out).
class WorkflowSnapshotSync : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  Config BaseConfig() {
    // The lookup finds nothing for any name, so the configuration does not depend on the machine
    // running the tests.
    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_.path();
    cfg.VeskCloudBaseURL = cloud_.url() + "//";
    cfg.InstanceToken = " inst-tok ";
    // The blanks here, in the token and in the instance code make each test also exercise the
    // trimming on the configured side.
    cfg.EnterpriseCode = " ent-1 ";
    cfg.UserID = "user-1";
    cfg.InstanceCode = "desk-1 ";
    return cfg;
  }
  void Start(std::function<void(Config&)> edit = {}) {
    // The old server goes before the new one opens the same directory, so a second Start acts as a
    // restart. References obtained from Store() end here.
    server_.reset();
    Config cfg = BaseConfig();
    if (edit) edit(cfg);
    server_ = NewServer(cfg);
  }
  workflowsnapshot::Store& Store() {
    // Meant for tests in which the store opened; the test with a broken state file asks the host
    // for the pointer itself.
    auto* store = server_->workflowV1()->workflowSnapshots();
    EXPECT_NE(store, nullptr);
    return *store;
  }
  void AnswerPullAndReceipts(const SnapEnvelope& e = {}) {
    // A later call for the same route takes the place of the earlier answer, which lets a test
    // change the envelope halfway through.
    cloud_.On("POST", kPull, SnapPullAnswer(e));
    cloud_.On("POST", kReceipts, Answer::Json(200, R"({"code":0})"));
  }
  WorkflowSnapshotSyncOutcome Sync(const WorkflowSnapshotUpdate& u) {
    return SyncWorkflowSnapshot(*server_, base::Context::Background(), u);
  }
  WorkflowSnapshotCatalogSyncOutcome SyncCatalog() {
    return SyncWorkflowSnapshotCatalog(*server_, base::Context::Background());
  }

  // Members are destroyed in reverse order, so the server goes first, while the cloud it talks to
  // and the directory it writes to still exist.
  FakeCloud cloud_;
  base::testkit::TempDir dir_{"snapsync"};
  std::shared_ptr<Server> server_;
};

TEST_F(WorkflowSnapshotSync, NotificationIsPulledInstalledAndReceiptReported) {
  // The pulled hash differs from the announced one: identity and version decide.
  AnswerPullAndReceipts();
  WorkflowSnapshotSyncOutcome out = Sync(SnapUpdate());
  ASSERT_TRUE(out.status) << SnapErr(out.status);
  EXPECT_EQ(out.receipt.status, "installed");
  EXPECT_EQ(out.receipt.notification_id, "n-wf-a-1");
  EXPECT_EQ(out.receipt.instance_code, "desk-1");
  EXPECT_EQ(out.receipt.content_hash, "sha256:pulled");

  auto pulls = cloud_.Requests("POST", kPull);
  ASSERT_EQ(pulls.size(), 1u);
  // The whole body is compared as text, which fixes the order of the members as well as their
  // values. The expected hash is the announced one, since the pull is sent before any other is
  // known.
  EXPECT_EQ(pulls[0].body, R"({"schema":"tessiva.workflow_snapshot_pull.v1","notification_id":"n-wf-a-1",)"
                           R"("instance_code":"desk-1","workflow_id":"wf-a","version":1,)"
                           R"("expected_content_hash":"sha256:announced"})");
  EXPECT_EQ(pulls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(pulls[0].headers.Get("Content-Type"), "application/json");

  auto receipts = cloud_.Requests("POST", kReceipts);
  ASSERT_EQ(receipts.size(), 1u);
  // The posted body must be the encoding of the very receipt that the caller gets back. The
  // literal check after it pins the member order and stops at installed_at, whose value depends on
  // the clock.
  auto sent = json::Encode(out.receipt);
  ASSERT_TRUE(sent);
  EXPECT_EQ(receipts[0].body, *sent);
  EXPECT_TRUE(receipts[0].body.starts_with(R"({"schema":"tessiva.workflow_snapshot_install_receipt.v1",)"
                                           R"("notification_id":"n-wf-a-1","enterprise_code":"ent-1",)"
                                           R"("owner_user_id":"user-1","instance_code":"desk-1",)"
                                           R"("workflow_id":"wf-a","version":1,)"
                                           R"("content_hash":"sha256:pulled","status":"installed",)"
                                           R"("installed_at":")"))
      << receipts[0].body;

  auto def = Store().RequireCurrent({"wf-a", 1, ""});
  ASSERT_TRUE(def) << SnapErr(def);
  EXPECT_EQ(def->workflow_id, "wf-a");
  // The state is on disk as soon as the sync returns, without the server being shut down.
  EXPECT_TRUE(std::filesystem::exists(workflowSnapshotStatePath(server_->cfg())));

  // The same text again is already installed; a definition that differs only in a number
  // literal is another definition, so the exact text sent is what the store compares.
  EXPECT_EQ(Sync(SnapUpdate()).receipt.status, "already_installed");
  AnswerPullAndReceipts({.x = "1.0"});
  EXPECT_EQ(Sync(SnapUpdate()).receipt.status, "installed");
}

TEST_F(WorkflowSnapshotSync, UpdateIdentityIsComparedUntrimmed) {
  for (auto edit : std::vector<std::function<void(WorkflowSnapshotUpdate&)>>{
           [](WorkflowSnapshotUpdate& u) { u.enterprise_code = "ent-1 "; },
           [](WorkflowSnapshotUpdate& u) { u.instance_code = "desk-2"; },
           [](WorkflowSnapshotUpdate& u) { u.owner_user_id = " user-1"; }}) {
    // Version 4 is used nowhere else in this test, so a pin found for it later could only come
    // from one of the refused updates.
    WorkflowSnapshotUpdate u = SnapUpdate("wf-a", 4);
    edit(u);
    EXPECT_EQ(SnapErr(Sync(u).status), "workflow_snapshot_update_identity_mismatch");
  }
  // Refused before the store saw it: no pending pin, and no cloud call.
  EXPECT_EQ(SnapErr(Store().RequireCurrent({"wf-a", 4, ""})), "workflow_snapshot_not_installed");
  // Counts requests on every route, not just pulls.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(WorkflowSnapshotSync, WithoutCloudANewerVersionStillBecomesPending) {
  AnswerPullAndReceipts();
  // Version 1 has to be installed while the cloud is still configured; the restart below keeps the
  // directory and thus the snapshot.
  ASSERT_TRUE(Sync(SnapUpdate("wf-a", 1)).status);
  Start([](Config& cfg) { cfg.VeskCloudBaseURL = "  "; });
  EXPECT_EQ(SnapErr(Sync(SnapUpdate("wf-a", 2)).status), "veskcloud_base_url_not_configured");
  // Both versions are refused now: 2 is announced but not installed, and 1 is installed but no
  // longer the newest announced.
  EXPECT_EQ(SnapErr(Store().RequireCurrent({"wf-a", 2, ""})), "workflow_snapshot_update_required");
  EXPECT_EQ(SnapErr(Store().RequireCurrent({"wf-a", 1, ""})), "workflow_snapshot_update_required");
  // The one pull belongs to the first sync; the second ended before contacting the cloud.
  EXPECT_EQ(cloud_.Count("POST", kPull), 1u);
}

TEST_F(WorkflowSnapshotSync, FailuresOfOneSnapshot) {
  // A complete envelope comes first and the padding alone fills the limit of 16777216 bytes, so
  // the cut falls inside the padding. The "data" member is received whole, and the reply is still
  // refused because its JSON never ends.
  std::string oversized = R"({"data":)" + SnapEnvelopeText({}) + R"(,"pad":")" +
                          std::string(kWorkflowSnapshotPullReplyLimit, 'x') + R"("})";
  struct Case {
    std::string name;
    std::function<void(WorkflowSnapshotUpdate&)> edit;
    Answer pull;
    Answer receipt;
    std::string want;  // error text, or its start when it ends in '*'
    bool installed;    // the store holds wf-a v1 afterwards
  };
  // Stands in the receipt column for cases that fail before any receipt is sent.
  const Answer ok = Answer::Json(200, "{}");
  std::vector<Case> cases = {
      {"update schema", [](auto& u) { u.schema = "x"; }, SnapPullAnswer({}), ok,
       "workflow_snapshot_update_schema_invalid", false},
      {"update action", [](auto& u) { u.action = "remove"; }, SnapPullAnswer({}), ok,
       "workflow_snapshot_update_action_invalid", false},
      {"pull 503", {}, Answer::Json(503, "{}"), ok, "workflow_snapshot_pull_rejected", false},
      {"pull 302 without target", {}, Answer::Text(302, ""), ok, "workflow_snapshot_pull_rejected", false},
      {"pull not json",
       {},
       Answer::Text(200, "<html>"),
       ok,
       "workflow_snapshot_pull_response_invalid",
       false},
      {"pull without data",
       {},
       Answer::Json(200, R"({"code":0})"),
       ok,
       "workflow_snapshot_pull_response_invalid",
       false},
      {"pull data not an envelope",
       {},
       Answer::Json(200, R"({"data":"x"})"),
       ok,
       "workflow_snapshot_pull_response_invalid",
       false},
      {"pull trailing value",
       {},
       Answer::Json(200, R"({"data":{}} {})"),
       ok,
       "workflow_snapshot_pull_response_invalid",
       false},
      {"pull cut at its limit",
       {},
       Answer::Json(200, oversized),
       ok,
       "workflow_snapshot_pull_response_invalid",
       false},
      {"envelope schema",
       {},
       SnapPullAnswer({.schema = "tessiva.other.v1"}),
       ok,
       "workflow_snapshot_envelope_schema_invalid",
       false},
      {"envelope of another version",
       {},
       SnapPullAnswer({.version = 2}),
       ok,
       "workflow_snapshot_pull_identity_mismatch",
       false},
      {"envelope of another workflow",
       {},
       SnapPullAnswer({.id = "wf-b"}),
       ok,
       "workflow_snapshot_pull_identity_mismatch",
       false},
      {"envelope of another owner",
       {},
       SnapPullAnswer({.owner = "user-2"}),
       ok,
       "workflow_snapshot_pull_identity_mismatch",
       false},
      {"envelope of another application",
       {},
       SnapPullAnswer({.application_id = "app-1"}),
       ok,
       "workflow_snapshot_pull_identity_mismatch",
       false},
      {"pull connection dropped", {}, Answer::Drop(), ok, "http_*", false},
      {"receipt rejected",
       {},
       SnapPullAnswer({}),
       Answer::Json(409, "{}"),
       "workflow_snapshot_receipt_rejected",
       true},
      {"receipt answer ignored", {}, SnapPullAnswer({}), Answer::Text(201, "not json"), "", true},
  };
  // Each case gets an empty cloud log, an empty state directory and a new server, so the counts
  // and the store contents below belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reset();
    // Without this, a snapshot installed by one case would still be found by the next, and its
    // receipt would read "already_installed".
    std::filesystem::remove_all(std::filesystem::path(dir_.path()) / "data");
    Start();
    cloud_.On("POST", kPull, c.pull);
    cloud_.On("POST", kReceipts, c.receipt);
    WorkflowSnapshotUpdate u = SnapUpdate();
    // An empty function means the update is sent as built; calling it would throw.
    if (c.edit) c.edit(u);
    WorkflowSnapshotSyncOutcome out = Sync(u);
    std::string got = SnapErr(out.status);
    if (c.want.ends_with('*')) {
      // Drops the star and compares the start only: "http_*" accepts each error text beginning
      // with "http_", because the exact transport error is not fixed here.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The failed pulls have already recorded the update in the store, so this also shows that an
    // announcement alone does not count as an installed snapshot.
    EXPECT_EQ(static_cast<bool>(Store().Get("wf-a", 1)), c.installed);
    // The receipt comes back whenever the snapshot was installed.
    EXPECT_EQ(out.receipt.status, c.installed ? "installed" : "");
    // A receipt is posted exactly when something was installed, including the case in which the
    // cloud then refuses it.
    EXPECT_EQ(cloud_.Count("POST", kReceipts), c.installed ? 1u : 0u);
  }
}

TEST_F(WorkflowSnapshotSync, StoreThatFailedToOpenIsTheAnswer) {
  Config cfg = BaseConfig();
  std::string path = workflowSnapshotStatePath(cfg);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Written before Start, because the state file is read when the server opens its store. SetUp
  // has already run one server on this directory, so it takes the new one to see the broken file.
  std::ofstream(path) << "{not json";
  Start();
  ASSERT_EQ(server_->workflowV1()->workflowSnapshots(), nullptr);
  AnswerPullAndReceipts();
  EXPECT_EQ(SnapErr(Sync(SnapUpdate()).status), "workflow_snapshot_store_invalid_json");
  // The catalogue itself is fetched and accepted; the store is first needed when its item is
  // synced, so the error shows up as a failed item and not as the sync's own status.
  cloud_.On("POST", kCatalog, Answer::Json(200, SnapCatalogAnswerBody({{"wf-a"}})));
  WorkflowSnapshotCatalogSyncOutcome cat = SyncCatalog();
  EXPECT_EQ(SnapErr(cat.status), "workflow_snapshot_catalog_sync_incomplete");
  EXPECT_EQ(cat.result.failed_workflows,
            std::vector<std::string>{"wf-a:workflow_snapshot_store_invalid_json"});
  // Neither sync reached a pull, as the store is looked at before anything is sent.
  EXPECT_EQ(cloud_.Count("POST", kPull), 0u);
}

TEST_F(WorkflowSnapshotSync, CatalogSyncsEveryItemAndKeepsGoingPastAFailure) {
  cloud_.On("POST", kCatalog, Answer::Json(200, SnapCatalogAnswerBody({{"wf-a", 1}, {"wf-b", 3}})));
  // Answers only the pull for wf-b. Other requests get nullopt and fall through to the fixed
  // answers, whose default envelope is wf-a version 1.
  cloud_.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path == kPull && rq.body.find(R"("workflow_id":"wf-b")") != std::string::npos)
      return Answer::Json(500, "{}");
    return std::nullopt;
  });
  AnswerPullAndReceipts();

  WorkflowSnapshotCatalogSyncOutcome out = SyncCatalog();
  EXPECT_EQ(SnapErr(out.status), "workflow_snapshot_catalog_sync_incomplete");
  const WorkflowSnapshotCatalogSyncResult& r = out.result;
  EXPECT_EQ(r.schema, "veskcore.workflow_snapshot_catalog_sync.v1");
  EXPECT_EQ(r.enterprise_code, "ent-1");
  EXPECT_EQ(r.instance_code, "desk-1");
  // Two items listed: one installed, none unchanged, one failed.
  EXPECT_EQ(r.catalog_count, 2);
  EXPECT_EQ(r.installed_count, 1);
  EXPECT_EQ(r.unchanged_count, 0);
  ASSERT_EQ(r.receipts.size(), 1u);
  EXPECT_EQ(r.receipts[0].notification_id, "catalog-wf-a-1");
  EXPECT_EQ(r.failed_workflows, std::vector<std::string>{"wf-b:workflow_snapshot_pull_rejected"});
  EXPECT_TRUE(base::ParseRFC3339(r.completed_at)) << r.completed_at;

  auto requests = cloud_.Requests("POST", kCatalog);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"schema":"tessiva.workflow_snapshot_catalog_request.v1","instance_code":"desk-1"})");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer inst-tok");
  auto pulls = cloud_.Requests("POST", kPull);
  ASSERT_EQ(pulls.size(), 2u);
  // The second pull is for wf-b, which shows that items are taken in catalogue order and that the
  // notification id is built from workflow and version.
  EXPECT_NE(pulls[1].body.find(R"("notification_id":"catalog-wf-b-3")"), std::string::npos) << pulls[1].body;
  // The catalogue's announcement stays pending for the item that failed.
  EXPECT_EQ(SnapErr(Store().RequireCurrent({"wf-b", 3, ""})), "workflow_snapshot_update_required");

  // Every item is pulled again; what is there already counts as unchanged.
  cloud_.On("POST", kCatalog, Answer::Json(200, SnapCatalogAnswerBody({{"wf-a", 1}})));
  // r refers to out.result, so after this assignment it shows the second sync; the checks below
  // read out directly.
  out = SyncCatalog();
  ASSERT_TRUE(out.status) << SnapErr(out.status);
  EXPECT_EQ(out.result.installed_count, 0);
  EXPECT_EQ(out.result.unchanged_count, 1);
  // The log still holds the two pulls of the first sync, and the second adds one although wf-a was
  // already there.
  EXPECT_EQ(cloud_.Count("POST", kPull), 3u);
}

TEST_F(WorkflowSnapshotSync, EmptyCatalogSucceedsWithoutLists) {
  cloud_.On("POST", kCatalog, Answer::Json(200, SnapCatalogAnswerBody({})));
  WorkflowSnapshotCatalogSyncOutcome out = SyncCatalog();
  ASSERT_TRUE(out.status) << SnapErr(out.status);
  // Encoded to text because the point is which members are written: the empty lists disappear,
  // while the counts stay even at zero.
  auto text = json::Encode(out.result);
  ASSERT_TRUE(text);
  json::Object o = SnapParseObject(*text);
  ASSERT_NE(o.FindNumber("catalog_count"), nullptr);
  // The fallback of -1 keeps a number that is not an integer from passing as zero.
  EXPECT_EQ(o.FindNumber("catalog_count")->AsInt64().value_or(-1), 0);
  EXPECT_EQ(o.Find("receipts"), nullptr);
  EXPECT_EQ(o.Find("failed_workflows"), nullptr);
  // The prefix stops where the time begins, so it fixes the member order without depending on the
  // clock.
  EXPECT_TRUE(
      text->starts_with(R"({"schema":"veskcore.workflow_snapshot_catalog_sync.v1","enterprise_code":"ent-1",)"
                        R"("owner_user_id":"user-1","instance_code":"desk-1","catalog_count":0,)"
                        R"("installed_count":0,"unchanged_count":0,"completed_at":")"))
      << *text;
}

TEST_F(WorkflowSnapshotSync, RejectedReceiptFailsTheCatalogItemButKeepsTheSnapshot) {
  cloud_.On("POST", kCatalog, Answer::Json(200, SnapCatalogAnswerBody({{"wf-a", 1}})));
  cloud_.On("POST", kPull, SnapPullAnswer({}));
  cloud_.On("POST", kReceipts, Answer::Json(500, "{}"));
  WorkflowSnapshotCatalogSyncOutcome out = SyncCatalog();
  EXPECT_EQ(SnapErr(out.status), "workflow_snapshot_catalog_sync_incomplete");
  // The item's status is checked before anything is counted, so a refused receipt leaves the
  // installed count at 0 and the receipt list empty, even though the store check below finds the
  // snapshot.
  EXPECT_EQ(out.result.failed_workflows, std::vector<std::string>{"wf-a:workflow_snapshot_receipt_rejected"});
  EXPECT_TRUE(out.result.receipts.empty());
  EXPECT_EQ(out.result.installed_count, 0);
  EXPECT_TRUE(Store().RequireCurrent({"wf-a", 1, ""}));
}

TEST_F(WorkflowSnapshotSync, FailuresOfTheCatalog) {
  struct Case {
    std::string name;
    Answer catalog;
    std::string want;
  };
  // The same workflow and version twice, so the text decodes well and only the catalogue check can
  // refuse it.
  std::string dup = SnapCatalogAnswerBody({{"wf-a", 1}, {"wf-a", 1}});
  // The cases follow the order of the checks: status, decoding, validation, identity. In the last
  // one the answer repeats the configured "desk-1 " with its blank and still fails, since only the
  // configured side is trimmed.
  std::vector<Case> cases = {
      {"rejected", Answer::Json(401, "{}"), "workflow_snapshot_catalog_rejected"},
      {"not json", Answer::Text(200, "nope"), "workflow_snapshot_catalog_response_invalid"},
      {"no data", Answer::Json(200, R"({"code":0,"msg":"ok"})"),
       "workflow_snapshot_catalog_response_invalid"},
      {"items not a list", Answer::Json(200, R"({"data":{"items":{}}})"),
       "workflow_snapshot_catalog_response_invalid"},
      {"schema", Answer::Json(200, SnapCatalogAnswerBody({}, "desk-1", "tessiva.other.v1")),
       "workflow_snapshot_catalog_schema_invalid"},
      {"duplicate item", Answer::Json(200, dup), "workflow_snapshot_catalog_item_duplicate"},
      {"another instance", Answer::Json(200, SnapCatalogAnswerBody({}, "desk-2")),
       "workflow_snapshot_catalog_identity_mismatch"},
      {"untrimmed instance", Answer::Json(200, SnapCatalogAnswerBody({}, "desk-1 ")),
       "workflow_snapshot_catalog_identity_mismatch"},
  };
  // All cases share one server and one request log; that works because none of them gets as far as
  // changing the store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.On("POST", kCatalog, c.catalog);
    WorkflowSnapshotCatalogSyncOutcome out = SyncCatalog();
    EXPECT_EQ(SnapErr(out.status), c.want);
    // The result is whole with every error.
    EXPECT_EQ(out.result.schema, "veskcore.workflow_snapshot_catalog_sync.v1");
    EXPECT_EQ(out.result.owner_user_id, "user-1");
    // Set before the first exit, so a sync that never got a catalogue carries a time as well.
    EXPECT_FALSE(out.result.completed_at.empty());
  }
  // Taken over all the cases together: a refused catalogue is refused whole, and the duplicate
  // case does not pull its first item either.
  EXPECT_EQ(cloud_.Count("POST", kPull), 0u);
}

TEST_F(WorkflowSnapshotSync, CatalogNeedsTheConfiguredIdentityAndACloud) {
  // Each edit blanks one of the three identity values, with a space, nothing or a tab, and leaves
  // the other two valid, so any one missing is enough to stop the sync.
  for (auto edit : std::vector<std::function<void(Config&)>>{[](Config& c) { c.EnterpriseCode = " "; },
                                                             [](Config& c) { c.UserID = ""; },
                                                             [](Config& c) { c.InstanceCode = "\t"; }}) {
    Start(edit);
    WorkflowSnapshotCatalogSyncOutcome out = SyncCatalog();
    EXPECT_EQ(SnapErr(out.status), "workflow_snapshot_sync_identity_required");
    EXPECT_EQ(out.result.schema, "veskcore.workflow_snapshot_catalog_sync.v1");
  }
  // The identity is checked before the request is built, so none of the three syncs sent anything.
  EXPECT_TRUE(cloud_.Requests().empty());
  // A blank base URL is not checked first: the client's own failure is the answer.
  Start([](Config& c) { c.VeskCloudBaseURL = ""; });
  // Only the start of the text is compared, as the exact client error is not fixed here. The
  // second SyncCatalog runs only when the check fails, to print its text.
  EXPECT_TRUE(SnapErr(SyncCatalog().status).starts_with("http_")) << SnapErr(SyncCatalog().status);
}

TEST_F(WorkflowSnapshotSync, ConcurrentSyncsAllLandInTheStore) {
  // Each pull is answered with the envelope of the workflow it names.
  cloud_.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    // Receipts are passed on to the fixed answer below.
    if (rq.path != kPull) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
      std::string id = "wf-" + std::to_string(i);
      // The search includes the closing quote, so an id matches as a whole and not as the
      // beginning of a longer one.
      if (rq.body.find(R"("workflow_id":")" + id + R"(")") != std::string::npos)
        return SnapPullAnswer({.id = id});
    }
    // A pull naming none of the eight workflows would show up as a rejected pull in that thread's
    // error.
    return Answer::Json(404, "{}");
  });
  cloud_.On("POST", kReceipts, Answer::Json(200, "{}"));
  // Sized in advance so that each thread writes its own element; nothing reallocates and no lock
  // is needed.
  std::vector<std::string> errors(8);
  {
    // The inner scope ends by joining the threads, so the errors are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back(
          [this, i, &errors] { errors[i] = SnapErr(Sync(SnapUpdate("wf-" + std::to_string(i))).status); });
    }
  }
  // Eight empty strings mean eight successes; a failure prints its code at the index of its
  // workflow.
  EXPECT_EQ(errors, std::vector<std::string>(8));
  // What the file holds after a restart is every one of them.
  Start();
  // Read through a new server, so a write lost between two syncs would appear as a missing
  // workflow even though each sync had reported success.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(Store().RequireCurrent({"wf-" + std::to_string(i), 1, ""})) << i;
  }
}

TEST_F(WorkflowSnapshotSync, StatePathCleansTheIdentity) {
  Config cfg = BaseConfig();
  cfg.EnterpriseCode = "a/b";
  cfg.UserID = "";
  // The slash in "a/b" becomes an underscore, so an enterprise code cannot add a directory level,
  // and an empty user gives the file name "unbound".
  EXPECT_EQ(workflowSnapshotStatePath(cfg),
            dir_.path().string() + "/data/workflow_snapshots/a_b/unbound.json");
  Start([](Config& c) {
    c.EnterpriseCode = "a/b";
    c.UserID = "";
  });
  // Checks that the running store uses the path the function computes, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(Store().path(), dir_.path().string() + "/data/workflow_snapshots/a_b/unbound.json");
}

}  // namespace
}  // namespace veskcore::adapter
