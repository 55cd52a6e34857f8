#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server_testing.h"
#include "veskcore/internal/adapter/runtime_sync.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;

constexpr std::string_view kCatalog = "/api/v1/vesk/workflow/catalog";
constexpr std::string_view kSnapshotCatalog = "/api/v1/vesk/workflows/snapshots/catalog";
constexpr std::string_view kSnapshotPull = "/api/v1/vesk/workflows/snapshot";
constexpr std::string_view kSnapshotReceipts = "/api/v1/vesk/workflows/snapshot/receipts";

void BindSnapshotIdentity(Config& cfg) {
  cfg.EnterpriseCode = "ent-1";
  cfg.InstanceCode = "desk-1";
  cfg.UserID = "u-config";
}

std::string SnapshotCatalogAnswer(bool with_item) {
  std::string items = with_item ? R"({"workflow_id":"wf-s","version":2,"content_hash":"sha256:c",)"
                                  R"("published_at":"2026-12-01T00:00:00Z"})"
                                : "";
  return R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"ent-1",)"
         R"("owner_user_id":"u-config","instance_code":"desk-1","items":[)" +
         items + R"(],"generated_at":"2026-12-02T00:00:00Z"}})";
}

std::string SnapshotPullAnswer() {
  return R"({"data":{"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":"ent-1",)"
         R"("owner_user_id":"u-config","workflow_id":"wf-s","version":2,"content_hash":"sha256:c",)"
         R"("definition":{"schema":"tessiva.workflow_definition.v1","workflow_id":"wf-s","version":2,)"
         R"("name":"W","scope":"personal","revision":1,"status":"draft","entry_node_id":"s",)"
         R"("nodes":[{"id":"s","type":"start","name":"S"},{"id":"e","type":"end","name":"E"}],)"
         R"("edges":[{"id":"e1","source":"s","target":"e"}]},)"
         R"("published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"}})";
}

constexpr auto Post = testing::PostInProcess;

json::Object Parse(const std::string& text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

int64_t Int(const json::Object& o, std::string_view key) {
  const json::Number* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

// Skill sync is switched off by policy so that only the workflow step talks to the cloud.
class RuntimeSyncWorkflows : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a configured enterprise the application deployment step asks the cloud too.
    cloud_.On("POST", "/api/v1/vesk/applications/deployments",
              Answer::Json(200, R"({"data":{"profiles":[]}})"));
    Start();
  }
  void Start(const std::function<void(Config&)>& edit = {}) {
    server_.reset();
    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_.path().string();
    cfg.VeskCloudBaseURL = cloud_.url();
    cfg.UserID = "u-config";
    cfg.HomeID = "h1";
    if (edit) edit(cfg);
    server_ = NewServer(cfg);
    SetPolicy(true);
  }
  void SetPolicy(bool workflow_sync) {
    auto rs = Post(*server_, "/orvanta/v1/runtime/policy",
                   R"({"policy":{"config":{"skill_sync":{"enabled":false},"workflow_sync":{"enabled":)" +
                       std::string(workflow_sync ? "true" : "false") + "}}}}");
    ASSERT_EQ(rs.status, 200) << rs.body;
  }
  // The "data" member of a sync answer, with its code and msg.
  json::Object Sync(std::string body, std::string* msg = nullptr) {
    auto rs = Post(*server_, "/orvanta/v1/runtime/sync", std::move(body));
    EXPECT_EQ(rs.status, 200);
    json::Object env = Parse(rs.body);
    if (msg) {
      const json::Value* m = env.Find("msg");
      *msg = m && m->IsString() ? m->AsString() : "";
    }
    const json::Object* data = env.FindObject("data");
    return data ? *data : json::Object{};
  }

  base::testkit::FakeCloud cloud_;
  srt::TempDir dir_;
  std::shared_ptr<Server> server_;
};

TEST_F(RuntimeSyncWorkflows, CatalogIsFetchedCachedAndReported) {
  cloud_.On("POST", std::string(kCatalog),
            Answer::Json(200, R"({"items":[{"workflow_id":"wf-1"},{"workflow_id":"wf-gone"}]})"));
  cloud_.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != "/api/v1/vesk/workflow/detail" || rq.body.find("\"wf-1\"") == std::string::npos)
      return std::nullopt;
    return Answer::Json(
        200, R"({"definition":{"workflow_id":"wf-1","steps":[{"step_id":"s1","skill_name":"demo"}]}})");
  });

  std::string msg;
  json::Object data = Sync(R"({"user_id":"u-req","workflow_limit":5})", &msg);
  EXPECT_EQ(msg, "ok");

  // The request's user id beats the configured one; the configured home id fills in.
  auto catalogs = cloud_.Requests("POST", kCatalog);
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0].body, R"({"home_id":"h1","limit":5,"user_id":"u-req"})");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data/workflow_catalog.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data/workflows/wf-1.json"));

  const json::Object* wf = data.FindObject("workflows");
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->Find("schema")->AsString(), "veskcore.workflow_runtime_sync.v1");
  EXPECT_EQ(wf->Find("user_id")->AsString(), "u-req");
  EXPECT_EQ(wf->Find("home_id")->AsString(), "h1");
  EXPECT_EQ(Int(*wf, "catalog_count"), 2);
  EXPECT_EQ(Int(*wf, "definitions"), 1);
  const json::Array* failed = wf->FindArray("failed_workflows");
  ASSERT_NE(failed, nullptr);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_TRUE((*failed)[0].AsString().starts_with("wf-gone:")) << (*failed)[0].AsString();
  const json::Object* cache = data.FindObject("cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(Int(*cache, "workflow_files_count"), 1);
  // Without a configured enterprise and instance the snapshot step does not run: its zero record.
  ASSERT_NE(data.FindObject("workflow_snapshots"), nullptr);
  EXPECT_EQ(json::WriteAsIs(*data.Find("workflow_snapshots")).value_or(""),
            R"({"schema":"","catalog_count":0,"installed_count":0,"unchanged_count":0,"completed_at":""})");
  EXPECT_EQ(cloud_.Count("POST", "/api/v1/vesk/workflows/snapshots/catalog"), 0u);

  // A catalog failure is the sync's error, and the workflows member is still there.
  cloud_.On("POST", std::string(kCatalog), Answer::Json(500, "{}"));
  data = Sync("", &msg);
  EXPECT_EQ(msg, "workflow_catalog_bad_status");
  wf = data.FindObject("workflows");
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->Find("user_id")->AsString(), "u-config");
  EXPECT_EQ(Int(*wf, "catalog_count"), 0);

  // Switched off by policy: the placeholder, no cloud call, no error.
  SetPolicy(false);
  data = Sync("{}", &msg);
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(cloud_.Count("POST", kCatalog), 2u);
  wf = data.FindObject("workflows");
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->Find("schema")->AsString(), "veskcore.workflow_runtime_sync.v1");
  EXPECT_EQ(wf->Find("home_id")->AsString(), "h1");
}

TEST_F(RuntimeSyncWorkflows, SnapshotCatalogResultIsTheWorkflowSnapshotsMember) {
  Start(BindSnapshotIdentity);
  cloud_.On("POST", std::string(kCatalog), Answer::Json(200, R"({"items":[]})"));
  cloud_.On("POST", std::string(kSnapshotCatalog), Answer::Json(200, SnapshotCatalogAnswer(true)));
  cloud_.On("POST", std::string(kSnapshotPull), Answer::Json(200, SnapshotPullAnswer()));
  cloud_.On("POST", std::string(kSnapshotReceipts), Answer::Json(200, "{}"));

  std::string msg;
  // The request's identity does not bind the snapshot step: the configuration does.
  json::Object data = Sync(R"({"enterprise_code":"other","user_id":"u-req"})", &msg);
  EXPECT_EQ(msg, "ok");
  const json::Object* snap = data.FindObject("workflow_snapshots");
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->Find("schema")->AsString(), "veskcore.workflow_snapshot_catalog_sync.v1");
  EXPECT_EQ(snap->Find("enterprise_code")->AsString(), "ent-1");
  EXPECT_EQ(Int(*snap, "catalog_count"), 1);
  EXPECT_EQ(Int(*snap, "installed_count"), 1);
  const json::Array* receipts = snap->FindArray("receipts");
  ASSERT_NE(receipts, nullptr);
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].AsObject().Find("notification_id")->AsString(), "catalog-wf-s-2");
  // Members in the record's own order, not sorted.
  auto text = json::WriteAsIs(*data.Find("workflow_snapshots"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(
      text->starts_with(R"({"schema":"veskcore.workflow_snapshot_catalog_sync.v1","enterprise_code")"))
      << *text;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data/workflow_snapshots/ent-1/u-config.json"));

  // Only the snapshot step fails: its error is the sync's, and its result stays whole.
  cloud_.On("POST", std::string(kSnapshotCatalog), Answer::Json(502, "{}"));
  data = Sync("", &msg);
  EXPECT_EQ(msg, "workflow_snapshot_catalog_rejected");
  snap = data.FindObject("workflow_snapshots");
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->Find("instance_code")->AsString(), "desk-1");
  ASSERT_NE(data.FindObject("workflows"), nullptr);

  // Both fail: the step-list workflow error comes first.
  cloud_.On("POST", std::string(kCatalog), Answer::Json(500, "{}"));
  Sync("", &msg);
  EXPECT_EQ(msg, "workflow_catalog_bad_status");
  EXPECT_EQ(cloud_.Count("POST", kSnapshotCatalog), 3u);

  // Workflow sync switched off by policy: neither step runs.
  SetPolicy(false);
  data = Sync("", &msg);
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(Int(*data.FindObject("workflow_snapshots"), "catalog_count"), 0);
  EXPECT_EQ(data.FindObject("workflow_snapshots")->Find("schema")->AsString(), "");
  EXPECT_EQ(cloud_.Count("POST", kSnapshotCatalog), 3u);
}

TEST_F(RuntimeSyncWorkflows, SnapshotStepNeedsTheWholeConfiguredIdentityAndNoServiceWorker) {
  cloud_.On("POST", std::string(kCatalog), Answer::Json(200, R"({"items":[]})"));
  cloud_.On("POST", std::string(kSnapshotCatalog), Answer::Json(200, SnapshotCatalogAnswer(false)));
  for (auto edit : std::vector<std::function<void(Config&)>>{[](Config& c) {
                                                               BindSnapshotIdentity(c);
                                                               c.ServiceWorker = true;
                                                             },
                                                             [](Config& c) {
                                                               BindSnapshotIdentity(c);
                                                               c.InstanceCode = " ";
                                                             },
                                                             [](Config& c) {
                                                               BindSnapshotIdentity(c);
                                                               c.EnterpriseCode = "";
                                                             }}) {
    Start(edit);
    std::string msg;
    json::Object data = Sync("", &msg);
    EXPECT_EQ(msg, "ok");
    ASSERT_NE(data.FindObject("workflow_snapshots"), nullptr);
    EXPECT_EQ(data.FindObject("workflow_snapshots")->Find("schema")->AsString(), "");
  }
  EXPECT_EQ(cloud_.Count("POST", kSnapshotCatalog), 0u);
  Start(BindSnapshotIdentity);
  std::string msg;
  Sync("", &msg);
  EXPECT_EQ(msg, "ok");
  EXPECT_EQ(cloud_.Count("POST", kSnapshotCatalog), 1u);
}

}  // namespace
}  // namespace veskcore::adapter
