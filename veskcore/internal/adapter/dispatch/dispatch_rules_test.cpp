// Rules of the dispatch path that need no process: URL joins, the background test and
// attempt bounds, terminal statuses, fingerprints and the recovery pass over job files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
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

// Every member a dispatch can carry, the key among them, and arguments that name the
// key themselves.
constexpr std::string_view kFullDispatch =
    R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","tenant_id":7,"user_id":"u","enterprise_code":"e",)"
    R"("application_code":"a","app_code":"ac","source_app":"s","instance_code":"i","session_generation":"g",)"
    R"("authorization_epoch":"ep","system_code":"sc","task_id":"t","domain_code":"d","task_code":"tc",)"
    R"("tool_name":"tn","executor_type":"local_skill","executor_ref":"r","binding_code":"b","system_instance":"si",)"
    R"("capability_package_code":"c","permission_action":"p","arguments":{"z":[1,2.50,"<&>"],)"
    R"("idempotency_key":"in the arguments","a":{"\u2028":null}},"invocation_policy":{"background":false},)"
    R"("requires_confirmation":true,"confirmed":true,"side_effect_level":"l","commit_phase":"cp",)"
    R"("idempotency_key":" K \"1\" ","result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1",)"
    R"("method":"POST","path":"/cb","routing_key":"rk"},"execution_checkpoint_ref":"x"})";

// The fingerprint is the digest of the dispatch's form with its key emptied, byte for
// byte, whichever members it carries.
TEST(DispatchRules, FingerprintIsTheDigestOfTheDispatchWithoutItsKey) {
  for (std::string_view text :
       {kFullDispatch, std::string_view(R"({"task_id":"t","idempotency_key":"K"})"),
        std::string_view(R"({"task_id":"t","arguments":null})"), std::string_view("{}")}) {
    SCOPED_TRACE(text);
    const tool::ToolDispatch d = FromJSON(text);
    tool::ToolDispatch emptied = d;
    emptied.idempotency_key.clear();
    EXPECT_EQ(dispatchFingerprint(d).value(), "sha256:" + base::Sha256Hex(json::Encode(emptied).value()));
  }
}

// The record file is the record form of what was stored, read back as a record.
TEST(DispatchRules, StoredIdempotencyRecordIsTheRecordForm) {
  base::testkit::TempDir dir("idempotency-form");
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  const tool::ToolDispatch d = FromJSON(kFullDispatch);
  tool::ToolResult result = successResult(d, json::Object{{"out", json::Object{{"b", 1}, {"a", "<x>"}}}});
  result.status = "failed";
  result.error_code = "desktop_dispatch_failed";
  ASSERT_TRUE(storeIdempotency(cfg, 5001, "boom <1>", d, result));
  auto text = base::ReadFile(idempotencyPath(cfg, "K \"1\"").string());
  ASSERT_TRUE(text);
  auto rec = json::Decode<IdempotencyRecord>(*text);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(*text, json::Encode(*rec).value());
  EXPECT_EQ(rec->schema, kIdempotencySchema);
  EXPECT_EQ(rec->key, "K \"1\"");
  EXPECT_EQ(rec->fingerprint, dispatchFingerprint(d).value());
  EXPECT_EQ(rec->code, 5001);
  EXPECT_EQ(rec->message, "boom <1>");
  EXPECT_EQ(json::Encode(rec->result).value(), json::Encode(result).value());
  EXPECT_FALSE(rec->stored_at.empty());
}

// A job file is written as it is indented, in pieces: the bytes are the record's
// indented form and a line feed, however large the record.
TEST(DispatchRules, SavedJobIsTheIndentedRecordForm) {
  base::testkit::TempDir dir("job-form");
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  BackgroundJobRecord rec;
  rec.schema = std::string(kBackgroundJobSchema);
  rec.job_id = "J";
  rec.status = std::string(kJobSucceeded);
  rec.dispatch = FromJSON(kFullDispatch);
  json::Array items;
  for (int i = 0; i < 20000; ++i)
    items.emplace_back(json::Object{{"sku", "A-" + std::to_string(i)}, {"qty", i}});
  rec.dispatch.arguments->Set("items", json::Value(std::move(items)));
  rec.result = successResult(rec.dispatch, *rec.dispatch.arguments);
  rec.created_at = rec.updated_at = nowStamp();
  ASSERT_TRUE(saveBackgroundJob(cfg, rec));
  auto text = base::ReadFile(backgroundJobPath(cfg, "J").string());
  ASSERT_TRUE(text);
  EXPECT_GT(text->size(), std::size_t{1} << 20);
  EXPECT_TRUE(*text == json::EncodeIndented(rec).value() + "\n");
  auto back = loadBackgroundJob(cfg, "J");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Encode(*back).value(), json::Encode(rec).value());
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(backgroundJobsDir(cfg)))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// The echo takes a job's arguments over into its result rather than copying them: the
// job's file, its fingerprint and its idempotency record still hold the dispatch as it
// came, whether the job ends at once or after its callback.
TEST(DispatchRules, AJobWhoseRunTakesItsArgumentsOverKeepsThemInItsFiles) {
  constexpr std::string_view kCallbackPath = "/api/v1/orvanta/results/callback";
  const tool::ToolDispatch d = FromJSON(
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t","domain_code":"desktop.local",)"
      R"("task_code":"desktop.echo","tool_name":"desktop.echo","executor_type":"local_desktop",)"
      R"("arguments":{"z":[1,2.50,{"b":"<&>","a":null}],"text":"hi","a":{"\u2028":[]}},)"
      R"("invocation_policy":{"background":true},"idempotency_key":"K-taken",)"
      R"("result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1","method":"POST",)"
      R"("path":"/api/v1/orvanta/results/callback"}})");
  for (bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "with a callback" : "without a callback");
    base::testkit::FakeCloud cloud;
    cloud.SetDefault(base::testkit::Answer::Json(200, "{}"));
    base::testkit::TempDir dir("taken-arguments");
    Config cfg;
    cfg.RuntimeDir = dir.path().string();
    cfg.CallbackMode = "async";
    // Without an instance token the run is not audited, so the echo takes the arguments.
    if (callback) cfg.VeskCloudBaseURL = cloud.url();
    auto server = NewServer(cfg);
    auto [accepted, st] = submitBackground(server, d);
    ASSERT_TRUE(st) << st.error().text();
    // The idempotency record is the job's last write.
    std::optional<IdempotencyRecord> stored;
    for (int i = 0; i < 3000 && !stored; ++i) {
      stored = loadIdempotency(cfg, "K-taken");
      if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stored);
    auto text = base::ReadFile(backgroundJobPath(cfg, "K-taken").string());
    ASSERT_TRUE(text);
    auto rec = json::Decode<BackgroundJobRecord>(*text);
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ(*text, json::EncodeIndented(*rec).value() + "\n");
    EXPECT_EQ(rec->status, kJobSucceeded);
    EXPECT_EQ(rec->callback_status, callback ? kCallbackDelivered : "");
    EXPECT_EQ(json::Encode(rec->dispatch).value(), json::Encode(d).value());
    EXPECT_EQ(rec->fingerprint, dispatchFingerprint(d).value());
    const json::Object* echoed = rec->result.result ? rec->result.result->FindObject("arguments") : nullptr;
    ASSERT_TRUE(echoed);
    EXPECT_EQ(json::Write(json::Value(*echoed)).value(), json::Write(json::Value(*d.arguments)).value());
    EXPECT_EQ(stored->fingerprint, dispatchFingerprint(d).value());
    EXPECT_EQ(json::Encode(stored->result).value(), json::Encode(rec->result).value());
    EXPECT_EQ(cloud.Requests("POST", kCallbackPath).size(), callback ? 1u : 0u);
  }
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

// A job whose run took its dispatch's arguments over into its result is saved with
// them written back into its dispatch: the file is the ordinary file of the record as it
// came, byte for byte, whichever of the record's fields are set.
TEST(DispatchRules, AJobSavedWithItsArgumentsInItsResultIsTheOrdinaryFile) {
  const tool::ToolDispatch d = FromJSON(kFullDispatch);
  auto record = [&](std::string status) {
    BackgroundJobRecord rec;
    rec.schema = std::string(kBackgroundJobSchema);
    rec.job_id = "J";
    rec.status = std::move(status);
    rec.fingerprint = "f1";
    rec.dispatch = d;
    rec.attempts = 1;
    rec.max_attempts = 3;
    rec.retry_on_restart = true;
    rec.created_at = "2026-01-02T03:04:05.5Z";
    rec.updated_at = "2026-01-02T03:04:06Z";
    return rec;
  };
  auto echoed = [&](BackgroundJobRecord rec) {
    rec.result = successResult(rec.dispatch, json::Object{{"arguments", *d.arguments}, {"note", "n"}});
    rec.result.job_id = rec.job_id;
    return rec;
  };
  struct Case {
    std::string name;
    BackgroundJobRecord rec;
  };
  std::vector<Case> cases;
  cases.push_back({"queued, its result still empty", record(std::string(kJobQueued))});
  cases.push_back({"a result without the arguments", record(std::string(kJobSucceeded))});
  cases.back().rec.result = successResult(d, json::Object{{"done", true}});
  cases.push_back({"arguments taken over", echoed(record(std::string(kJobSucceeded)))});
  cases.push_back({"with an error message", echoed(record(std::string(kJobFailed)))});
  cases.back().rec.error_message = "tool broke";
  cases.push_back({"with a callback status", echoed(record(std::string(kJobCallbackPending)))});
  cases.back().rec.callback_status = std::string(kCallbackPending);
  cases.push_back({"with a callback error", echoed(record(std::string(kJobCallbackPending)))});
  cases.back().rec.callback_error = "cloud 502";
  cases.push_back({"with callback attempts", echoed(record(std::string(kJobCallbackPending)))});
  cases.back().rec.callback_attempts = 4;
  cases.push_back({"every field set", echoed(record(std::string(kJobInterrupted)))});
  cases.back().rec.error_message = "restarted";
  cases.back().rec.callback_status = std::string(kCallbackRetrying);
  cases.back().rec.callback_error = "timeout";
  cases.back().rec.callback_attempts = 2;
  cases.back().rec.retry_on_restart = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the run leaves: the dispatch without its arguments when its result holds them.
    BackgroundJobRecord taken = c.rec;
    if (taken.result.result && taken.result.result->FindObject("arguments"))
      taken.dispatch.arguments = json::Object{};
    base::testkit::TempDir ordinary_dir("job-ordinary"), taken_dir("job-taken");
    Config ordinary, moved;
    ordinary.RuntimeDir = ordinary_dir.path().string();
    moved.RuntimeDir = taken_dir.path().string();
    ASSERT_TRUE(saveBackgroundJob(ordinary, c.rec));
    ASSERT_TRUE(saveBackgroundJobArgumentsInResult(moved, taken));
    const std::string want =
        base::ReadFile(backgroundJobPath(ordinary, "J").string()).value_or("ordinary missing");
    EXPECT_EQ(want, json::EncodeIndented(c.rec).value() + "\n");
    EXPECT_EQ(base::ReadFile(backgroundJobPath(moved, "J").string()).value_or("taken missing"), want);
  }
}

// The data and jobs folders are opened once, without following a link, and the job file
// is written and read through the open folder: a folder swapped for a link right after
// it was opened is not followed, neither by a save nor by a load.
TEST(DispatchRules, AFolderSwappedForALinkOnceOpenedIsNotFollowed) {
  const std::string name = base::Sha256Hex("J") + ".json";
  for (const std::string folder : {"data", "data/background_jobs"}) {
    for (const bool save : {true, false}) {
      SCOPED_TRACE(folder + (save ? ", save" : ", load"));
      base::testkit::TempDir dir("jobs-swap");
      const std::filesystem::path runtime = dir.path() / "runtime", elsewhere = dir.path() / "elsewhere";
      std::filesystem::create_directories(runtime / "data" / "background_jobs");
      std::filesystem::create_directories(elsewhere / "background_jobs");
      Config cfg;
      cfg.RuntimeDir = runtime.string();
      BackgroundJobRecord rec;
      rec.schema = std::string(kBackgroundJobSchema);
      rec.job_id = "J";
      rec.status = std::string(kJobSucceeded);
      rec.dispatch = FromJSON(kFullDispatch);
      rec.updated_at = "the job's own";
      if (!save) {
        ASSERT_TRUE(saveBackgroundJob(cfg, rec));
        // A path that followed the link would find this record in place of the job's.
        BackgroundJobRecord planted = rec;
        planted.updated_at = "planted";
        std::ofstream(elsewhere / "background_jobs" / name) << json::EncodeIndented(planted).value() << "\n";
      }
      // Where the link leads: a tree that a path would be written into as readily.
      const std::filesystem::path target = folder == "data" ? elsewhere : elsewhere / "background_jobs";
      const std::filesystem::path real = runtime / folder, moved = runtime / (folder + ".moved");
      bool swapped = false;
      const std::function<void(std::string_view)> hook = [&](std::string_view opened) {
        if (opened != folder || swapped) return;
        std::filesystem::rename(real, moved);
        std::filesystem::create_directory_symlink(target, real);
        swapped = true;
      };
      setBackgroundJobFolderHookForTesting(&hook);
      std::optional<BackgroundJobRecord> loaded;
      base::Status saved = base::Ok();
      if (save) {
        saved = saveBackgroundJob(cfg, rec);
      } else {
        loaded = loadBackgroundJob(cfg, "J");
      }
      setBackgroundJobFolderHookForTesting(nullptr);
      ASSERT_TRUE(swapped);
      const std::filesystem::path jobs = folder == "data" ? moved / "background_jobs" : moved;
      if (save) {
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere / "background_jobs"));
        EXPECT_EQ(base::ReadFile((jobs / name).string()).value_or("missing"),
                  json::EncodeIndented(rec).value() + "\n");
      } else {
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->updated_at, "the job's own");
      }
      // Looked at again by path, the link is refused as ever.
      auto again = saveBackgroundJob(cfg, rec);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), "background_job_link_rejected:" + folder);
      EXPECT_FALSE(loadBackgroundJob(cfg, "J"));
    }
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

// The job takes the dispatch over only once it is saved: a refused submission leaves
// the caller the dispatch it gave, for its failed answer.
TEST_F(RecoveryTest, ARefusedSubmissionGivesTheDispatchBack) {
  auto server = NewServer(cfg_);
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_directories(dir_.path() / "data");
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", backgroundJobsDir(cfg_));
  tool::ToolDispatch d = Job("given-back", "queued", 1, 2).dispatch;
  d.arguments = json::Object{{"k", "v"}};
  auto out = submitBackground(server, std::move(d));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().code(), kErrBackgroundJobLinkRejected);
  EXPECT_EQ(d.task_id, "given-back");
  ASSERT_TRUE(d.arguments);
  EXPECT_EQ(json::Value(*d.arguments), json::Value(json::Object{{"k", "v"}}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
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
