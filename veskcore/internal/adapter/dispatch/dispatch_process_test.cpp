// The dispatch path over real HTTP against the real tessiadapter binary, with the fake
// cloud standing in for callbacks, diagnostics and audits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;
using testing::AdapterProcess;
using testing::HttpAnswer;
using testing::RawHttp;

// Sends dispatches as raw HTTP to a running adapter process and checks the JSON envelope that
// comes back, the files left in its runtime folder and the requests that reached the fake cloud.
// Dispatch builds a request body, Post sends it, and Parse, Str and Code read the answer.
// Background jobs are answered before they finish, so those tests poll the status route or the job
// file until the record reaches the state they need. Most tests start their own process with its
// own folder; the restart test shares one folder between two processes to show what survives a
// kill.
constexpr const char* kInvoke = "/orvanta/v1/skills/invoke";
constexpr const char* kCallbackPath = "/api/v1/orvanta/results/callback";

HttpAnswer Post(const std::string& addr, const std::string& path, const std::string& body,
                const std::string& method = "POST") {
  // Content-Length is taken from the body as given, so an empty or malformed body still arrives as
  // a complete request and it is the route that judges it.
  std::string rq = method + " " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return RawHttp(addr, rq);
}

json::Object Parse(const std::string& text) {
  auto v = json::Read(text);
  // Text that does not parse, or is not an object, gives an empty object; the failure then shows
  // as a mismatch in the fields a test compares.
  if (!v || !v->IsObject()) return {};
  return v->AsObject();
}

// The bytes of the envelope's "data" member as written.
std::string DataBytes(const std::string& body) {
  // The first "data" and the last "msg" are used, so a msg member inside the data does not cut it
  // short. For {"code":0,"data":{"a":1},"msg":"ok"}, at is 10 and end is 24, so 7 bytes from 17
  // are returned: {"a":1}.
  auto at = body.find("\"data\":");
  auto end = body.rfind(",\"msg\":");
  if (at == std::string::npos || end == std::string::npos) return {};
  return body.substr(at + 7, end - at - 7);
}

std::string Dispatch(const std::string& extra, const std::string& arguments = R"({"text":"hi"})",
                     const std::string& tool = "desktop.echo") {
  // extra is spliced in after the arguments and must begin with a comma or be empty. It may repeat
  // a member written earlier, such as task_id or executor_type; the tests that do so rely on the
  // later one taking effect.
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","instance_code":"desk-01",)"
         R"("task_id":"task-1","domain_code":"office","task_code":"t","tool_name":")" +
         tool + R"(","executor_type":"local_skill","arguments":)" + arguments + extra + "}";
}

std::string Str(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  // A missing member and one that is not a string both read as empty, so an expected empty value
  // does not prove the member is there.
  return s ? *s : std::string();
}
int64_t Code(const json::Object& o) {
  const json::Number* n = o.FindNumber("code");
  // A missing or non-integer code gives -1, which cannot be mistaken for the 0 of a success.
  return n && n->AsInt64() ? *n->AsInt64() : -1;
}

// Polls the status route until the job's record satisfies done (bounded).
json::Object WaitForJob(const std::string& addr, const std::string& id,
                        const std::function<bool(const json::Object&)>& done,
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  json::Object rec;
  while (std::chrono::steady_clock::now() < until) {
    auto rs = testing::Http(addr, "GET", "/orvanta/v1/tasks/status?id=" + id);
    auto env = Parse(rs.body);
    if (const json::Object* data = env.FindObject("data")) {
      // The latest record is kept even when done refuses it, so at the time limit the caller gets
      // the last state seen, or an empty object if no answer had data, and its own checks report
      // it.
      rec = *data;
      if (done(rec)) return rec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rec;
}

TEST(DispatchProcess, EchoReplayAndConflict) {
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;

  // The key is sent with spaces around it; the replay, the conflict and the record's file name
  // below all use plain K1, so they hold only if the key is trimmed before use.
  auto first = Post(addr, kInvoke, Dispatch(R"(,"idempotency_key":" K1 ")"));
  ASSERT_EQ(first.status, 200) << first.raw;
  auto env = Parse(first.body);
  EXPECT_EQ(Code(env), 0);
  EXPECT_EQ(Str(env, "msg"), "ok");
  const json::Object* result = env.FindObject("data")->FindObject("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Str(*result, "echo"), "hi");
  EXPECT_EQ(Str(*result, "runtime"), "tessiva-local-adapter");

  // Same content, keys in another order, the key without spaces and an unknown member: replay.
  std::string reordered =
      R"({"arguments":{"text":"hi"},"unknown":1,"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1",)"
      R"("instance_code":"desk-01","task_id":"task-1","domain_code":"office","task_code":"t","tool_name":"desktop.echo",)"
      R"("executor_type":"local_skill","idempotency_key":"K1"})";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a rerun would carry a later completed_at
  auto replay = Post(addr, kInvoke, reordered);
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(Str(Parse(replay.body), "msg"), "idempotent_replay");
  // The bytes are compared, not the parsed values, so a changed member order or timestamp would
  // also count as a difference.
  EXPECT_EQ(DataBytes(replay.body), DataBytes(first.body));

  auto conflict = Post(addr, kInvoke, Dispatch(R"(,"idempotency_key":"K1")", R"({"text":"other"})"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "{\"code\":409,\"msg\":\"idempotency_key_payload_conflict\"}\n");

  // The record file is named by the key's digest.
  const std::filesystem::path record =
      std::filesystem::path((*p)->runtime_dir) / "data" / "idempotency" / (base::Sha256Hex("K1") + ".json");
  EXPECT_TRUE(std::filesystem::exists(record));

  // A record that does not load is no record: the dispatch runs again (its arguments
  // intact, though the route let them go while it read the file) and stores a new one.
  for (const char* unreadable : {"not json", R"({"schema":"another.v1","key":"K1"})"}) {
    SCOPED_TRACE(unreadable);
    ASSERT_TRUE(base::WriteFile(record.string(), unreadable));
    auto rerun = Post(addr, kInvoke, Dispatch(R"(,"idempotency_key":"K1")"));
    ASSERT_EQ(rerun.status, 200) << rerun.raw;
    auto rerun_env = Parse(rerun.body);
    // "ok" and not "idempotent_replay" shows that the dispatch ran again, although the same key
    // was answered before.
    EXPECT_EQ(Str(rerun_env, "msg"), "ok");
    EXPECT_EQ(Str(*rerun_env.FindObject("data")->FindObject("result"), "echo"), "hi");
    auto stored = base::ReadFile(record.string());
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find("\"schema\":\"veskcore.idempotency_record.v1\""), std::string::npos) << *stored;
  }
}

TEST(DispatchProcess, RequestShapes) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // This process requires a token, which the file's own Post does not send, so the cases go
  // through this variant; Post serves below to provoke the 401.
  auto post = [&](const std::string& body) {
    std::string rq = std::string("POST ") + kInvoke +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Vesk-Token: tok\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return RawHttp(addr, rq);
  };
  EXPECT_EQ(testing::Http(addr, "GET", kInvoke).status, 405);
  EXPECT_EQ(Post(addr, kInvoke, Dispatch("")).status, 401);
  // status is the HTTP status and code the one in the envelope. A body that cannot be taken as a
  // dispatch gets 400 in both, while a readable dispatch that is refused gets HTTP 200 with code
  // 5001.
  struct Case {
    std::string body;
    int status;
    int64_t code;
    std::string msg;
  };
  // Some rows mark limits: a tenant_id member makes the body invalid, though the replay test shows
  // an unknown member passing; executor_type is matched with its case; text after the end of the
  // JSON object is ignored.
  const std::vector<Case> cases = {
      {"", 400, 400, "invalid_json"},
      {Dispatch("", "[1]"), 400, 400, "invalid_json"},
      {R"({"tenant_id":"x"})", 400, 400, "invalid_json"},
      {R"({"protocol_version":"v0","task_id":"t"})", 200, 5001, "tool_dispatch_protocol_unsupported"},
      {Dispatch(R"(,"executor_type":"Local_Skill")"), 200, 5001, "desktop_executor_type_unsupported"},
      {Dispatch("", "{}") + " trailing", 200, 0, "ok"},
      {Dispatch("", "{}", "desktop.system.health"), 200, 0, "ok"},
      {Dispatch("", "{}", "desktop.workflow.run"), 200, 5001, "workflow_snapshot_not_installed"},
      {Dispatch("", "{}", "desktop.artifact.promote"), 200, 0, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto rs = post(c.body);
    EXPECT_EQ(rs.status, c.status);
    auto env = Parse(rs.body);
    EXPECT_EQ(Code(env), c.code);
    EXPECT_EQ(Str(env, "msg"), c.msg);
  }
  // echo without text answers echo null.
  auto rs = post(Dispatch("", R"({"n":1})"));
  // The parsed answer is held in a variable because result points into it; taken from a temporary,
  // the pointer would dangle.
  const auto echo_env = Parse(rs.body);
  const json::Object* result = echo_env.FindObject("data")->FindObject("result");
  ASSERT_NE(result, nullptr);
  // Find is tested first, so an answer that leaves echo out fails as well as one with a value.
  EXPECT_TRUE(result->Find("echo") && result->Find("echo")->IsNull());

  // A body over 32 MiB is refused.
  std::string big = Dispatch("", "{\"text\":\"" + std::string((32u << 20) + 10, 'a') + "\"}");
  auto too_big = post(big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(Str(Parse(too_big.body), "msg"), "invalid_json");
}

TEST(DispatchProcess, SixteenConcurrentInvokesWithOneKeyRunOnce) {
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // Sized before the threads start: each one writes its own element, so no lock is needed and the
  // vector never moves under them.
  std::vector<std::string> bodies(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back(
        [&, i] { bodies[i] = Post(addr, kInvoke, Dispatch(R"(,"idempotency_key":"same")")).body; });
  }
  for (auto& t : threads) t.join();
  int ok = 0, replays = 0;
  for (const auto& b : bodies) {
    std::string msg = Str(Parse(b), "msg");
    // Each comparison adds 0 or 1. The two totals must come to 16, so an answer with any other
    // message shows up as a shortfall.
    ok += msg == "ok";
    replays += msg == "idempotent_replay";
    // Any of the sixteen may have been the one that ran, and the data must be the same bytes
    // whichever it was.
    EXPECT_EQ(DataBytes(b), DataBytes(bodies[0]));
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(replays, 15);
}

TEST(DispatchProcess, BackgroundJobAcceptedWrittenAndReadByStatus) {
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // The mode has a capital and spaces around it, and the 202 below shows that it still selects a
  // background run.
  const std::string body =
      Dispatch(R"(,"idempotency_key":"J1","invocation_policy":{"execution_mode":" Durable "})");
  auto rs = Post(addr, kInvoke, body);
  ASSERT_EQ(rs.status, 202) << rs.raw;
  auto env = Parse(rs.body);
  EXPECT_EQ(Str(env, "msg"), "accepted");
  EXPECT_EQ(Str(*env.FindObject("data"), "status"), "accepted");
  EXPECT_EQ(Str(*env.FindObject("data")->FindObject("result"), "state"), "queued");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path((*p)->runtime_dir) / "data" / "background_jobs" /
                                      (base::Sha256Hex("J1") + ".json")));

  // The id is sent as " J1 " in URL encoding, so the status route has to trim it to find the job.
  auto rec =
      WaitForJob(addr, "%20J1%20", [](const json::Object& r) { return Str(r, "status") == "succeeded"; });
  EXPECT_EQ(Str(rec, "status"), "succeeded");
  EXPECT_EQ(Str(rec, "schema"), "veskcore.background_job.v1");
  EXPECT_EQ(Str(*rec.FindObject("result"), "job_id"), "J1");
  // Ended: the same dispatch answers the stored result; another body conflicts.
  auto again = Post(addr, kInvoke, body);
  // The job's record says "succeeded" while the answer to a repeated dispatch carries the tool
  // result's own "success"; the two words are not interchangeable.
  EXPECT_EQ(Str(*Parse(again.body).FindObject("data"), "status"), "success");
  // Only the invocation policy differs from the first body. Both forms ask for a background run,
  // yet the change counts as another payload. The answer is 400 with code 4002, where an immediate
  // dispatch with a reused key gets 409.
  auto conflict =
      Post(addr, kInvoke, Dispatch(R"(,"idempotency_key":"J1","invocation_policy":{"background":true})"));
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(Code(Parse(conflict.body)), 4002);
  EXPECT_EQ(Str(Parse(conflict.body), "msg"), "background_job_payload_conflict");
  // The job writes the key's idempotency record just after its outcome.
  const auto record =
      std::filesystem::path((*p)->runtime_dir) / "data" / "idempotency" / (base::Sha256Hex("J1") + ".json");
  // Seeing "succeeded" does not mean the idempotency record exists yet, hence this further wait of
  // up to 60 s (3000 times 20 ms).
  for (int i = 0; i < 3000 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(testing::Http(addr, "GET", "/orvanta/v1/tasks/status?id=nope").status, 404);
}

// Job ids that differ only in surrounding white space name one file: a second job never
// takes the first one's file, so the first is neither lost nor run again.
TEST(DispatchProcess, JobIdsDifferingInWhiteSpaceShareOneJob) {
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  const auto file = std::filesystem::path((*p)->runtime_dir) / "data" / "background_jobs" /
                    (base::Sha256Hex("J2") + ".json");
  // Reads the job file itself, since the file is what must not be replaced. A file that is missing
  // or does not parse gives an empty object, which the loop below takes as not finished yet.
  auto on_disk = [&] {
    auto text = base::ReadFile(file.string());
    return text ? Parse(*text) : json::Object{};
  };
  const std::string background = R"("invocation_policy":{"background":true})";
  const std::string spaced = Dispatch(R"(,"idempotency_key":" J2 ",)" + background);
  ASSERT_EQ(Post(addr, kInvoke, spaced).status, 202);
  json::Object first;
  for (int i = 0; i < 6000 && Str(first, "status") != "succeeded"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first = on_disk();
  }
  ASSERT_EQ(Str(first, "status"), "succeeded");
  // The record keeps the id as it was sent, spaces included, while the file name comes from the
  // trimmed one. That makes job_id a mark of which request wrote the file.
  ASSERT_EQ(Str(first, "job_id"), " J2 ");

  struct Case {
    std::string name, body;
    int status;
    std::string msg, data_status;
  };
  // The first row must be refused without touching the file. The other two answer 202 "accepted"
  // as for a new job, but their data already holds the stored "success" because the job has ended.
  const std::vector<Case> cases = {
      {"other body", Dispatch(R"(,"idempotency_key":"J2",)" + background, R"({"text":"other"})"), 400,
       "background_job_payload_conflict", "failed"},
      {"same body again", spaced, 202, "accepted", "success"},
      {"same body, key trimmed", Dispatch(R"(,"idempotency_key":"J2",)" + background), 202, "accepted",
       "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = Post(addr, kInvoke, c.body);
    EXPECT_EQ(rs.status, c.status) << rs.raw;
    auto env = Parse(rs.body);
    EXPECT_EQ(Str(env, "msg"), c.msg);
    ASSERT_NE(env.FindObject("data"), nullptr);
    EXPECT_EQ(Str(*env.FindObject("data"), "status"), c.data_status);
  }
  // The first job's file is as it ended: not replaced, not run again.
  auto last = on_disk();
  EXPECT_EQ(Str(last, "job_id"), " J2 ");
  // A second run would have moved updated_at, and a file taken over by the conflicting request
  // would hold "other" instead of "hi" as its text.
  EXPECT_EQ(Str(last, "updated_at"), Str(first, "updated_at"));
  EXPECT_EQ(Str(*last.FindObject("dispatch")->FindObject("arguments"), "text"), "hi");
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  auto at = text->find("VmRSS:");
  // The 6 skips "VmRSS:"; atol then passes over the white space and stops at the unit, so "VmRSS:
  // 5120 kB" gives 5120.
  return at == std::string::npos ? -1 : std::atol(text->c_str() + at + 6);
}

// The per-key lock maps live as long as the process: a key megabytes long must not stay
// in memory once its request (immediate or background) has been answered.
TEST(DispatchProcess, LongKeysAreNotKeptInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer holds freed blocks back for a while, so resident memory "
                  "does not tell what the adapter keeps";
#endif
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // No record or job file can be written (a plain file where each folder would be), so
  // the requests leave nothing on disk; the answers still go out.
  const auto data = std::filesystem::path((*p)->runtime_dir) / "data";
  std::filesystem::create_directories(data);
  // An ordinary file under each folder's name makes creating anything below it fail.
  for (const char* dir : {"idempotency", "background_jobs"})
    ASSERT_TRUE(base::WriteFile((data / dir).string(), ""));
  const std::string filler((4u << 20), 'k');
  auto send = [&](int i) {
    const bool background = i % 2 == 1;
    // Each key starts with its own number, so no two are equal and keys that were kept would add
    // up. Even numbers run at once, odd ones ask for a background job.
    auto rs = Post(addr, kInvoke,
                   Dispatch(",\"idempotency_key\":\"" + std::to_string(i) + filler + "\"" +
                            (background ? R"(,"invocation_policy":{"background":true})" : "")));
    // An immediate dispatch still answers 200 when its record cannot be stored, but a background
    // job is refused with 400 when its file cannot be written.
    EXPECT_EQ(rs.status, background ? 400 : 200) << i;
  };
  for (int i = 0; i < 4; ++i) send(i);  // the first large requests size the allocator's pools
  const long before = ResidentKiB((*p)->pid());
  ASSERT_GT(before, 0);
  for (int i = 4; i < 44; ++i) send(i);
  const long after = ResidentKiB((*p)->pid());
  // Forty keys of 4 MiB kept would be 160 MiB.
  EXPECT_LT(after - before, 48 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

TEST(DispatchProcess, PolicyRouteStoresTheDocumentTheExecutorReads) {
  auto p = AdapterProcess::Start();
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  EXPECT_EQ(Post(addr, "/orvanta/v1/runtime/policy", "[1]").status, 400);
  auto saved = Post(
      addr, "/orvanta/v1/runtime/policy",
      R"({"policy":{"config":{"local_execution":{"allow_python_skill":false,"allow_workflow":" false "}}}})",
      "PUT");
  ASSERT_EQ(saved.status, 200) << saved.raw;
  auto env = Parse(saved.body);
  EXPECT_EQ(Str(*env.FindObject("data"), "schema"), "veskcore.desktop_policy_cache.v1");
  EXPECT_TRUE(std::filesystem::exists(Str(*env.FindObject("data"), "path")));
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {Dispatch("", "{}", "my.skill"), "desktop_policy_python_skill_disabled"},
      {Dispatch(R"(,"executor_type":"workflow")"), "desktop_policy_workflow_disabled"},
      // A cloud dispatch skips the Python-skill switch and reaches the skill runtime.
      {Dispatch(R"(,"domain_code":"Cloud-Ops")", "{}", "my.skill"), "local_skill_snapshot_not_ready"},
  };
  for (const auto& c : cases) {
    auto got = Parse(Post(addr, kInvoke, c.body).body);
    EXPECT_EQ(Code(got), 5001) << c.body;
    // Only the start is compared, which leaves room for detail after the reason.
    EXPECT_TRUE(Str(got, "msg").starts_with(c.msg)) << Str(got, "msg");
  }
}

AdapterProcess::Env CloudEnv(const FakeCloud& cloud, const std::string& runtime_dir = "") {
  // The mode is given in capitals, and the callbacks the tests receive show it is accepted so. An
  // empty runtime_dir leaves the process its default folder; a restart test passes a path so that
  // the second process finds the first one's files.
  AdapterProcess::Env env = {{"TESSI_DESKTOP_CALLBACK_MODE", "ASYNC"},
                             {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
                             {"TESSI_DESKTOP_INSTANCE_TOKEN", "inst-tok"}};
  if (!runtime_dir.empty()) env["TESSI_DESKTOP_RUNTIME_DIR"] = runtime_dir;
  return env;
}

TEST(DispatchProcess, ImmediateCallbackAndReports) {
  FakeCloud cloud;
  // The answers are used in order: the 204 for the first dispatch counts as sent, the 500 for the
  // second as a failed callback.
  cloud.On("POST", kCallbackPath, {Answer::Json(204, ""), Answer::Json(500, "{}")});
  cloud.On("POST", "/api/v1/desktop/runtime/audit", Answer::Json(200, "{}"));
  cloud.On("POST", "/api/v1/desktop/diagnostics/events", Answer::Json(200, "{}"));
  auto p = AdapterProcess::Start(CloudEnv(cloud));
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  const std::string cb =
      R"(,"result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1","path":"/api/v1/orvanta/results/callback"})";

  auto sent = Post(addr, kInvoke, Dispatch(cb));
  EXPECT_EQ(Str(Parse(sent.body), "msg"), "callback_sent");
  auto failed = Post(addr, kInvoke, Dispatch(cb + R"(,"idempotency_key":"CB2")"));
  auto env = Parse(failed.body);
  // The tool itself ran; code 5002 tells a failed callback from the 5001 of a refused dispatch.
  EXPECT_EQ(Code(env), 5002);
  EXPECT_EQ(Str(env, "msg"), "veskcloud_callback_bad_status");
  EXPECT_EQ(Str(*env.FindObject("data"), "status"), "failed");
  EXPECT_EQ(Str(*env.FindObject("data"), "error_code"), "desktop_result_callback_failed");
  // The retry with the key replays code 5002 instead of running again.
  auto replay = Parse(Post(addr, kInvoke, Dispatch(cb + R"(,"idempotency_key":"CB2")")).body);
  EXPECT_EQ(Code(replay), 5002);
  EXPECT_EQ(Str(replay, "msg"), "idempotent_replay");
  // Still two requests after three dispatches: the replay sent no callback of its own.
  EXPECT_EQ(cloud.Count("POST", kCallbackPath), 2u);

  auto calls = cloud.Requests("POST", kCallbackPath);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(Str(Parse(calls[0].body), "tool_name"), "desktop.echo");

  // Completed runs are audited; a rejected dispatch is reported.
  ASSERT_TRUE(cloud.WaitForRequests("POST", "/api/v1/desktop/runtime/audit", 2, std::chrono::seconds(60)));
  auto audit = Parse(cloud.Requests("POST", "/api/v1/desktop/runtime/audit")[0].body);
  // The dispatch carried no dispatch_id, and the audit shows one made from the task id. The report
  // of the rejected dispatch below leaves it empty instead.
  EXPECT_EQ(Str(audit, "dispatch_id"), "task-1.dispatch");
  EXPECT_EQ(Str(audit, "standard_tool_code"), "desktop.echo");
  (void)Post(addr, kInvoke, Dispatch(R"(,"executor_type":"robot")"));
  ASSERT_TRUE(
      cloud.WaitForRequests("POST", "/api/v1/desktop/diagnostics/events", 1, std::chrono::seconds(60)));
  auto ev = Parse(cloud.Requests("POST", "/api/v1/desktop/diagnostics/events")[0].body);
  EXPECT_EQ(Str(ev, "event_code"), "veskcore.dispatch.rejected");
  EXPECT_EQ(Str(ev, "message"), "desktop_executor_type_unsupported");
  EXPECT_EQ(Str(*ev.FindObject("payload"), "dispatch_id"), "");
}

// A job's callback is retried after a 500 and after an answer that never comes (the
// client's 10 s limit), then delivered; the job's status comes from its result.
TEST(DispatchProcess, BackgroundCallbackRetriedOn500AndHang) {
  FakeCloud cloud;
  cloud.On("POST", kCallbackPath, {Answer::Json(500, "{}"), Answer::Hang(), Answer::Json(200, "{}")});
  auto p = AdapterProcess::Start(CloudEnv(cloud));
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  // There is no idempotency_key here, so the job goes by its task_id, and bg-2 is the id to ask
  // the status route for.
  auto rs = Post(addr, kInvoke,
                 Dispatch(R"(,"task_id":"bg-2","invocation_policy":{"background":true},)"
                          R"("result_callback":{"path":"/api/v1/orvanta/results/callback"})"));
  ASSERT_EQ(rs.status, 202) << rs.raw;
  ASSERT_TRUE(cloud.WaitForRequests("POST", kCallbackPath, 3, std::chrono::seconds(120)));
  // The third request reaching the cloud comes before its answer is recorded, so the record is
  // polled until it says delivered.
  auto rec = WaitForJob(addr, "bg-2",
                        [](const json::Object& r) { return Str(r, "callback_status") == "delivered"; });
  EXPECT_EQ(Str(rec, "status"), "succeeded");
  EXPECT_EQ(Str(rec, "callback_status"), "delivered");
  EXPECT_EQ(*rec.FindNumber("callback_attempts")->AsInt64(), 3);
  // The errors of the two failed attempts must not stay in the record once the callback is
  // delivered.
  EXPECT_FALSE(rec.Contains("callback_error"));
  EXPECT_FALSE(rec.Contains("error_message"));
}

// Killed while a job's callback was being retried, the adapter resumes delivery after a
// restart with the attempt count carried on.
TEST(DispatchProcess, CallbackDeliveryResumesAfterSigkill) {
  // Declared outside the block so that the folder outlives the first process and still holds the
  // job file when the second one starts.
  const base::testkit::TempDir temp("dispatch-restart");
  const std::string runtime = temp.path().string();
  FakeCloud cloud;
  cloud.On("POST", kCallbackPath, Answer::Json(503, "{}"));
  {
    auto p = AdapterProcess::Start(CloudEnv(cloud, runtime));
    ASSERT_TRUE(p) << p.error().text();
    auto rs = Post((*p)->http_addr, kInvoke,
                   Dispatch(R"(,"task_id":"bg-3","invocation_policy":{"background":true},)"
                            R"("result_callback":{"path":"/api/v1/orvanta/results/callback"})"));
    ASSERT_EQ(rs.status, 202);
    ASSERT_TRUE(cloud.WaitForRequests("POST", kCallbackPath, 2, std::chrono::seconds(60)));
  }  // SIGKILL
  // The cloud begins to accept only after the first process is gone, so the delivery can only be
  // the work of the second.
  cloud.On("POST", kCallbackPath, Answer::Json(200, "{}"));
  auto p = AdapterProcess::Start(CloudEnv(cloud, runtime));
  ASSERT_TRUE(p) << p.error().text();
  auto rec = WaitForJob((*p)->http_addr, "bg-3",
                        [](const json::Object& r) { return Str(r, "callback_status") == "delivered"; });
  EXPECT_EQ(Str(rec, "status"), "succeeded");
  // A lower bound, since a further refused attempt may have gone out before the kill. A count that
  // started again at the restart would give 1.
  EXPECT_GE(*rec.FindNumber("callback_attempts")->AsInt64(), 3);
}

}  // namespace
}  // namespace veskcore::adapter
