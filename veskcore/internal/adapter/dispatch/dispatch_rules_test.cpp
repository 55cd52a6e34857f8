// Rules of the dispatch path that need no process: URL joins, the background test and
// attempt bounds, terminal statuses, fingerprints and the recovery pass over job files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;

tool::ToolDispatch FromJSON(std::string_view text) { return json::Decode<tool::ToolDispatch>(text).value(); }

TEST(DispatchRules, JoinURL) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://cloud", "/api/v1/orvanta/results/callback", "http://cloud/api/v1/orvanta/results/callback"},
      {"http://cloud/", "/api/v1/orvanta/results/callback", "http://cloud/api/v1/orvanta/results/callback"},
      {"https://u:p@cloud:8443/cloud/", "/cb", "https://u:p@cloud:8443/cloud/cb"},
      {"http://cloud/x?drop=1", "//cb?keep=2", "http://cloud/x/cb?keep=2"},
      {"http://cloud", "/a b", "http://cloud/a%20b"},
  };
  for (const auto& c : cases) {
    auto got = joinURL(c.base, c.path);
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  for (const char* bad : {"cloud.example", "http://", "/relative"}) {
    auto got = joinURL(bad, "/cb");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), kErrBaseURLInvalid);
  }
}

TEST(DispatchRules, BackgroundTestAndTerminalStatus) {
  EXPECT_TRUE(backgroundDispatch(FromJSON(R"({"invocation_policy":{"execution_mode":" Durable "}})")));
  EXPECT_TRUE(backgroundDispatch(FromJSON(R"({"invocation_policy":{"background":true}})")));
  EXPECT_FALSE(backgroundDispatch(FromJSON(R"({"invocation_policy":{"background":"true"}})")));
  EXPECT_FALSE(backgroundDispatch(FromJSON(R"({"invocation_policy":{"execution_mode":1}})")));
  EXPECT_FALSE(backgroundDispatch(FromJSON("{}")));
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {{" Success ", "succeeded"},     {"completed", "succeeded"}, {"canceled", "cancelled"},
               {"interrupted", "interrupted"}, {"failed", "failed"},       {"", "failed"},
               {"accepted", "failed"}};
  for (const auto& c : cases) {
    tool::ToolResult r;
    r.status = c.status;
    EXPECT_EQ(backgroundTerminalStatus(r), c.want) << c.status;
  }
  EXPECT_EQ(callbackDelay(1).count(), 1);
  EXPECT_EQ(callbackDelay(5).count(), 30);
  EXPECT_EQ(callbackDelay(6).count(), 60);
  EXPECT_EQ(callbackDelay(40).count(), 60);
}

TEST(DispatchRules, FingerprintIgnoresKeyOrderNumberSpellingAndTheKey) {
  auto a = FromJSON(R"({"task_id":"t","arguments":{"b":1,"a":"<x>"},"idempotency_key":"K"})");
  auto b = FromJSON(R"({"arguments":{"a":"<x>","b":1.0},"task_id":"t","extra":true})");
  auto c = FromJSON(R"({"task_id":"t","arguments":{"a":"<x>","b":2}})");
  EXPECT_EQ(dispatchFingerprint(a).value(), dispatchFingerprint(b).value());
  EXPECT_NE(dispatchFingerprint(a).value(), dispatchFingerprint(c).value());
  EXPECT_TRUE(dispatchFingerprint(a).value().starts_with("sha256:"));
  EXPECT_EQ(dispatchFingerprint(a).value().size(), 7u + 64u);
}

// A stored result must load again: a skill run's result is the whole last object it
// printed, read at the default depth, and a record that no longer loads runs its key again
// or loses its job.
TEST(DispatchRules, DeepestAcceptedResultLoadsAgain) {
  const size_t arrays = json::kDefaultMaxDepth - 1;  // inside {"x": ...}
  auto printed = json::Read(R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  ASSERT_TRUE(printed);
  tool::ToolResult result;
  result.status = "success";
  result.result = printed->AsObject();
  tool::ToolDispatch d = FromJSON(R"({"task_id":"t","arguments":{},"idempotency_key":"K"})");
  struct Case {
    std::string name;
    std::function<base::Status(const Config&)> store;
    std::function<std::optional<tool::ToolResult>(const Config&)> load;
  } cases[] = {
      {"idempotency record", [&](const Config& cfg) { return storeIdempotency(cfg, 0, "ok", d, result); },
       [](const Config& cfg) -> std::optional<tool::ToolResult> {
         auto rec = loadIdempotency(cfg, "K");
         if (!rec) return std::nullopt;
         return rec->result;
       }},
      {"background job",
       [&](const Config& cfg) {
         BackgroundJobRecord rec;
         rec.schema = std::string(kBackgroundJobSchema);
         rec.job_id = "J";
         rec.status = std::string(kJobSucceeded);
         rec.dispatch = d;
         rec.result = result;
         return saveBackgroundJob(cfg, rec);
       },
       [](const Config& cfg) -> std::optional<tool::ToolResult> {
         auto rec = loadBackgroundJob(cfg, "J");
         if (!rec) return std::nullopt;
         return rec->result;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::TempDir dir("deep-result");
    Config cfg;
    cfg.RuntimeDir = dir.path().string();
    auto st = c.store(cfg);
    ASSERT_TRUE(st) << st.error().text();
    auto loaded = c.load(cfg);
    EXPECT_TRUE(loaded && loaded->result && json::Value(*loaded->result) == *printed);
  }
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.RuntimeDir = dir_.path().string();
    cfg_.CallbackMode = "sync";
  }

  BackgroundJobRecord Job(const std::string& id, const std::string& status, int64_t attempts, int64_t max) {
    BackgroundJobRecord rec;
    rec.schema = std::string(kBackgroundJobSchema);
    rec.job_id = id;
    rec.status = status;
    rec.dispatch = FromJSON(
        R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":")" + id +
        R"(","domain_code":"d","task_code":"t","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{}})");
    rec.attempts = attempts;
    rec.max_attempts = max;
    rec.retry_on_restart = true;
    rec.created_at = rec.updated_at = nowStamp();
    return rec;
  }
  std::optional<BackgroundJobRecord> WaitStatus(const std::string& id, const std::string& want) {
    for (int i = 0; i < 3000; ++i) {
      auto rec = loadBackgroundJob(cfg_, id);
      if (rec && rec->status == want) return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return loadBackgroundJob(cfg_, id);
  }
  base::testkit::TempDir dir_{"recovery-test"};
  Config cfg_;
};

TEST_F(RecoveryTest, UnfinishedJobsRerunOrEndInterrupted) {
  ASSERT_TRUE(saveBackgroundJob(cfg_, Job("rerun", "running", 1, 2)));
  ASSERT_TRUE(saveBackgroundJob(cfg_, Job("spent", "queued", 2, 2)));
  ASSERT_TRUE(saveBackgroundJob(cfg_, Job("zero", "running", 1, 0)));
  auto done = Job("done", "succeeded", 1, 2);
  ASSERT_TRUE(saveBackgroundJob(cfg_, done));
  std::filesystem::create_directories(backgroundJobsDir(cfg_) / "dir.json");
  { std::ofstream(backgroundJobsDir(cfg_) / "torn.json") << "{\"schema\":"; }

  auto server = NewServer(cfg_);
  auto rerun = WaitStatus("rerun", "succeeded");
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->status, "succeeded");
  EXPECT_EQ(rerun->attempts, 2);
  for (const char* id : {"spent", "zero"}) {
    auto rec = loadBackgroundJob(cfg_, id);
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->status, "interrupted") << id;
    EXPECT_EQ(rec->error_message, kMsgRestartInterrupted);
    EXPECT_EQ(rec->result.error_code, "background_job_interrupted");
    EXPECT_EQ(rec->result.job_id, id);
  }
  EXPECT_EQ(loadBackgroundJob(cfg_, "done")->updated_at, done.updated_at);
  EXPECT_FALSE(loadBackgroundJob(cfg_, " done "));
}

TEST_F(RecoveryTest, MaxAttemptsFromThePolicy) {
  auto server = NewServer(cfg_);
  struct Case {
    const char* policy;
    int64_t want;
  } cases[] = {
      {R"({"background":true,"max_attempts":3})", 3},   {R"({"background":true,"max_attempts":0})", 2},
      {R"({"background":true,"max_attempts":-1})", 2},  {R"({"background":true,"max_attempts":"5"})", 2},
      {R"({"background":true,"max_attempts":0.5})", 0}, {R"({"background":true,"max_attempts":2.9})", 2}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(n++);
    auto d = FromJSON(
        R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":")" + id +
        R"(","domain_code":"d","task_code":"t","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{},"invocation_policy":)" +
        c.policy + "}");
    auto [accepted, st] = submitBackground(server, d);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(accepted.status, "accepted");
    auto rec = WaitStatus(id, "succeeded");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->max_attempts, c.want) << c.policy;
    EXPECT_TRUE(rec->retry_on_restart);
  }
}

}  // namespace
}  // namespace veskcore::adapter
