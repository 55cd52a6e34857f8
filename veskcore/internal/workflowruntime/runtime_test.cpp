// Step-list workflows: sync against a fake cloud over loopback, and runs of cached
// definitions whose steps are real python3 skills in a fixture runtime directory.
#include "veskcore/internal/workflowruntime/runtime.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::workflowruntime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace sk = skillruntime::testing;
using base::testkit::Answer;
using base::testkit::FakeCloud;

// Returns its arguments; fails when asked to.
constexpr const char* kEchoSkill =
    "def run(**kw):\n"
    "    if kw.get('fail'):\n"
    "        return {'status': 'failed', 'why': 'asked'}\n"
    "    return {'seen': kw}\n";

class WorkflowRuntimeTest : public ::testing::Test {
 protected:
  WorkflowRuntimeTest() {
    fx_.AddSkill("echo", kEchoSkill);
    fx_.AddSkill("marker", "def run(**kw):\n    open(kw['path'], 'w').write('ran')\n    return {}\n");
  }
  std::unique_ptr<Runtime> Make(std::string base_url = "") {
    Config cfg;
    cfg.VeskCloudBaseURL = std::move(base_url);
    cfg.RuntimeDir = fx_.dir().string();
    cfg.PythonCommand = "python3";
    cfg.InstanceToken = " tok-1 ";
    return New(std::move(cfg));
  }
  void CacheDefinition(const std::string& file_key, std::string_view definition_json) {
    sk::WriteText(fx_.dir() / "data/workflows" / (file_key + ".json"),
                  std::string(R"({"schema":"veskcore.workflow_definition_cache.v1","definition":)") +
                      std::string(definition_json) + "}");
  }
  RunRequest Request(std::string workflow_id, std::string_view arguments = "{}") {
    RunRequest r;
    r.user_id = sk::kUser;
    r.enterprise_code = sk::kEnterprise;
    r.instance_code = sk::kInstance;
    r.session_generation = sk::kGeneration;
    r.authorization_epoch = sk::kEpoch;
    r.workflow_id = std::move(workflow_id);
    r.arguments = sk::ParseObject(arguments);
    return r;
  }
  static const json::Object& Seen(const StepResult& s) {
    static const json::Object kNone;
    const json::Object* o = s.result ? s.result->FindObject("seen") : nullptr;
    return o ? *o : kNone;
  }

  sk::SkillFixture fx_;
};

TEST_F(WorkflowRuntimeTest, StepsRunInListOrderWithEarlierResults) {
  // depends_on names a later step: it changes nothing.
  CacheDefinition("wf-1", R"({"workflow_id":"wf-1","steps":[
      {"step_id":"s1","skill_name":"echo","depends_on":["s3"],"parameters":{"n":1}},
      {"step_id":"s2","skill_name":"echo","parameters":{"n":2}},
      {"step_id":"s3","skill_name":"echo","parameters":{"n":3,"mode":"param"}}]})");
  auto snap = Make()->Run(base::Context::Background(), Request("wf-1", R"({"mode":"arg","extra":"x"})"));
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->status, "success");
  ASSERT_EQ(snap->steps.size(), 3u);
  EXPECT_EQ(snap->steps[0].step_id, "s1");
  EXPECT_EQ(snap->steps[2].step_id, "s3");
  const json::Object& first = Seen(snap->steps[0]);
  ASSERT_NE(first.FindObject("_previous_steps"), nullptr);
  EXPECT_TRUE(first.FindObject("_previous_steps")->empty());
  const json::Object& third = Seen(snap->steps[2]);
  EXPECT_EQ(*third.FindString("mode"), "param");
  EXPECT_EQ(*third.FindString("extra"), "x");
  const json::Object* prev = third.FindObject("_previous_steps");
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(prev->size(), 2u);
  ASSERT_NE(prev->FindObject("s2"), nullptr);
  EXPECT_NE(prev->FindObject("s2")->FindObject("seen"), nullptr);

  auto cache = sk::ParseObject(sk::ReadText(fx_.dir() / "data/workflow_last_snapshot.json"));
  EXPECT_EQ(*cache.FindString("schema"), "veskcore.workflow_snapshot_cache.v1");
  EXPECT_EQ(*cache.FindObject("snapshot")->FindString("status"), "success");
  EXPECT_EQ(cache.begin()->key, "request");  // top-level members in key order
}

TEST_F(WorkflowRuntimeTest, AFailedStepStopsTheRun) {
  const fs::path marker = fx_.dir() / "third-ran";
  CacheDefinition("wf-2", std::string(R"({"workflow_id":"wf-2","steps":[
      {"step_id":"s1","skill_name":"echo"},
      {"step_id":"s2","skill_name":"echo","parameters":{"fail":true}},
      {"step_id":"s3","skill_name":"marker","parameters":{"path":")") +
                              marker.string() + R"("}}]})");
  auto snap = Make()->Run(base::Context::Background(), Request("wf-2"));
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->status, "failed");
  ASSERT_EQ(snap->steps.size(), 2u);
  EXPECT_EQ(snap->steps[1].status, "failed");
  EXPECT_FALSE(fs::exists(marker));

  // A step the skill runtime refuses is recorded as workflow_step_failed.
  CacheDefinition("wf-3", R"({"workflow_id":"wf-3","steps":[{"step_id":"s1","skill_name":"missing"}]})");
  snap = Make()->Run(base::Context::Background(), Request("wf-3"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "failed");
  ASSERT_EQ(snap->steps.size(), 1u);
  EXPECT_EQ(snap->steps[0].error_code, "workflow_step_failed");
  EXPECT_FALSE(snap->steps[0].error_message.empty());
}

TEST_F(WorkflowRuntimeTest, CacheLookup) {
  CacheDefinition("job_7", R"({"workflow_id":"wf-9","steps":[{"step_id":"s1","skill_name":"echo"}]})");
  RunRequest by_job = Request("");
  by_job.job_id = " job 7 ";
  auto snap = Make()->Run(base::Context::Background(), by_job);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->workflow_id, "wf-9");

  CacheDefinition("empty", R"({"workflow_id":"empty","steps":[]})");
  EXPECT_EQ(Make()->Run(base::Context::Background(), Request("empty")).error().text(),
            "workflow_snapshot_not_installed");
  EXPECT_EQ(Make()->Run(base::Context::Background(), Request("absent")).error().text(),
            "workflow_snapshot_not_installed");

  Config off;
  off.RuntimeDir = fx_.dir().string();
  off.WorkflowAllowed = [] { return false; };
  EXPECT_EQ(New(off)->Run(base::Context::Background(), Request("wf-9")).error().text(),
            "desktop_policy_workflow_disabled");
}

TEST_F(WorkflowRuntimeTest, SyncFetchesTheCatalogAndEachDefinition) {
  FakeCloud cloud;
  cloud.On("POST", std::string(kCatalogPath),
           Answer::Json(
               200, R"({"items":[{"workflow_id":"a/b c","user_id":"u-2"},{"workflow_id":"cached"},{}]})"));
  CacheDefinition("cached", R"({"workflow_id":"cached","steps":[{"step_id":"s1","skill_name":"echo"}]})");
  cloud.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != kDetailPath) return std::nullopt;
    if (rq.body.find(R"("workflow_id":"a/b c")") != std::string::npos) {
      return Answer::Json(
          200, R"({"definition":{"workflow_id":"a/b c","steps":[{"step_id":"s1","skill_name":"echo"}]}})");
    }
    return Answer::Json(500, "{}");
  });
  SyncRequest rq;
  rq.UserID = " user-7 ";
  auto res = Make(cloud.url() + "/")->Sync(base::Context::Background(), rq);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->user_id, "user-7");
  EXPECT_EQ(res->catalog_count, 3);
  EXPECT_EQ(res->definitions, 2);  // the cached one counts despite the cloud's 500
  ASSERT_EQ(res->failed_workflows.size(), 1u);
  EXPECT_EQ(res->failed_workflows[0], "unknown:workflow_detail_bad_status");

  auto catalog = cloud.Requests("POST", std::string(kCatalogPath));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].body, R"({"home_id":"","limit":50,"user_id":"user-7"})");
  EXPECT_EQ(catalog[0].headers.Get("Authorization"), "Bearer tok-1");
  auto details = cloud.Requests("POST", std::string(kDetailPath));
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].body, R"({"job_id":"","user_id":"u-2","workflow_id":"a/b c","workflow_name":""})");
  EXPECT_TRUE(fs::exists(fx_.dir() / "data/workflows/a_b_c.json"));
  EXPECT_TRUE(fs::exists(fx_.dir() / "data/workflow_catalog.json"));

  cloud.On("POST", std::string(kCatalogPath), Answer::Json(503, "{}"));
  rq.Limit = -3;
  EXPECT_EQ(Make(cloud.url())->Sync(base::Context::Background(), rq).error().text(),
            "workflow_catalog_bad_status");
  EXPECT_EQ(cloud.Requests("POST", std::string(kCatalogPath)).back().body,
            R"({"home_id":"","limit":50,"user_id":"user-7"})");
  EXPECT_EQ(Make("  ")->Sync(base::Context::Background(), rq).error().text(),
            "veskcloud_base_url_not_configured");
}

TEST(RunRequestTest, FromDispatchArguments) {
  auto args = sk::ParseObject(R"({"workflow_id":" wf-1 ","job_id":7,"parameters":{"k":"v"}})");
  RunRequest r = RunRequestFromArguments("u", "e", "i", &args);
  EXPECT_EQ(r.workflow_id, "wf-1");
  EXPECT_EQ(r.job_id, "");
  EXPECT_EQ(*r.arguments.FindString("k"), "v");
  EXPECT_TRUE(RunRequestFromArguments("u", "e", "i", nullptr).arguments.empty());
}

}  // namespace
}  // namespace veskcore::workflowruntime
