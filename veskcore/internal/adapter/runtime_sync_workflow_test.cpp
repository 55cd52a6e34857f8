#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/internal/adapter/runtime_sync.h"
#include "veskcore/internal/adapter/server_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;

constexpr std::string_view kCatalog = "/api/v1/vesk/workflow/catalog";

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
    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_.path().string();
    cfg.VeskCloudBaseURL = cloud_.url();
    cfg.UserID = "u-config";
    cfg.HomeID = "h1";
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
  EXPECT_TRUE(data.Find("workflow_snapshots")->IsNull());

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

}  // namespace
}  // namespace veskcore::adapter
