// The real tessiadapter with real python3 skills and a fake cloud over loopback: an
// invoke whose arguments hold artifact references runs the skill on the hydrated files
// and publishes what it wrote; in service-worker mode a job killed during its upload
// finishes after a restart with exactly one published artifact.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json/reader.h"
#include "base/testkit/fake_artifacts.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using base::testkit::Answer;
using base::testkit::FakeArtifacts;
using base::testkit::FakeCloud;
using base::testkit::kCloudArtifactContentPath;
using base::testkit::kCloudArtifactImportPath;
using skillruntime::testing::SkillFixture;
using testing::AdapterProcess;

// Reads every input it is given, writes their upper-cased concatenation and a summary
// into out_dir, and echoes its first input.
constexpr const char* kUpperSkill =
    "import os, json\n"
    "def run(inputs, out_dir, **kw):\n"
    "    data = b''.join(open(p, 'rb').read() for p in inputs)\n"
    "    os.makedirs(out_dir, exist_ok=True)\n"
    "    out = os.path.join(out_dir, 'upper.txt')\n"
    "    with open(out, 'wb') as f:\n"
    "        f.write(data.upper())\n"
    "    return {'echo': inputs[0], 'output': out, 'size': len(data), 'status': 'success'}\n";

// Builds the dispatch body by joining strings. The arguments go in as raw JSON and the other
// values without escaping, so callers must pass valid JSON and plain names.
std::string Dispatch(const std::string& tool, const std::string& task, const std::string& executor,
                     const std::string& arguments, const std::string& mode) {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","user_id":"user-7",)"
         R"("instance_code":"desk-01","session_generation":"gen-3","authorization_epoch":"epoch-42","task_id":")" +
         task + R"(","domain_code":"office","task_code":"t","tool_name":")" + tool +
         R"(","executor_type":")" + executor + R"(","arguments":)" + arguments +
         R"(,"invocation_policy":{"execution_mode":")" + mode + "\"}}";
}

// Content-Length counts the bytes of the body, and "Connection: close" lets the end of the
// connection mark the end of the answer.
testing::HttpAnswer Post(const std::string& addr, const std::string& body) {
  return testing::RawHttp(
      addr,
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Text that is no JSON object gives an empty object, so the assertions that follow see missing
// fields.
json::Object Parse(const std::string& body) {
  auto v = json::Read(body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

// The runtime directory is the fixture's own, so two processes started with the same fixture work
// on the same files. The restart test relies on this.
AdapterProcess::Env Env(const SkillFixture& fx, const FakeCloud& cloud, bool worker) {
  return {{"TESSI_DESKTOP_RUNTIME_DIR", fx.dir().string()},  {"TESSI_DESKTOP_PYTHON", "python3"},
          {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()}, {"TESSI_DESKTOP_INSTANCE_TOKEN", "inst-tok"},
          {"TESSI_DESKTOP_INSTANCE_CODE", "desk-01"},        {"TESSI_SERVICE_WORKER", worker ? "1" : "0"}};
}

// A directory that does not exist gives the end iterator through the error code, and so an empty
// list instead of an exception.
std::vector<std::string> TempFilesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

TEST(ArtifactProcess, InvokeHydratesRunsTheSkillAndPublishesItsOutput) {
  SkillFixture fx;
  fx.AddSkill("upper", kUpperSkill);
  FakeCloud cloud;
  FakeArtifacts store(cloud);
  store.Put("artifact://cloud/in/a.txt", {.body = "abc", .content_type = "text/plain"});
  store.Put("artifact://cloud/in/b.txt", {.body = "def"});
  // The declared digest belongs to "tampered" while the body is "xyz", so the check after the
  // download must fail.
  store.Put("artifact://cloud/in/bad.txt",
            {.body = "xyz", .digest_override = FakeArtifacts::ContentDigest("tampered")});
  auto p = AdapterProcess::Start(Env(fx, cloud, false));
  ASSERT_TRUE(p) << p.error().text();
  const std::string out_dir = (fx.dir() / "out").string();

  // The second input has a leading blank, which must not keep it from being recognised as a
  // reference.
  auto rs =
      Post((*p)->http_addr,
           Dispatch("upper", "task-1", "local_skill",
                    R"({"inputs":["artifact://cloud/in/a.txt"," artifact://cloud/in/b.txt"],"out_dir":")" +
                        out_dir + "\"}",
                    "sync"));
  ASSERT_EQ(rs.status, 200) << rs.raw;
  json::Object env = Parse(rs.body);
  // The HTTP status tells merely that the request was answered; the code inside the body tells
  // whether the dispatch succeeded.
  ASSERT_EQ(env.FindNumber("code")->AsInt64(), 0) << rs.body << (*p)->Log();
  const json::Object* result = env.FindObject("data")->FindObject("result");
  ASSERT_NE(result, nullptr) << rs.body;
  // Three bytes from each input, "abc" and "def", so the skill opened both hydrated files.
  EXPECT_EQ(result->FindNumber("size")->AsInt64(), 6);
  EXPECT_EQ(*result->FindString("echo"), "artifact://cloud/in/a.txt");  // the input's own reference again
  // The skill returned an absolute path. Since it lies in the runtime directory, the caller gets a
  // reference with the part relative to that directory, "out/upper.txt".
  EXPECT_EQ(*result->FindString("output"), desktopRuntimeArtifactRef("desk-01", "out/upper.txt"));
  EXPECT_EQ(skillruntime::testing::ReadText(out_dir + "/upper.txt"), "ABCDEF");
  auto downloads = cloud.Requests("GET", kCloudArtifactContentPath);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].headers.Get("Authorization"), "Bearer inst-tok");
  // Task headers belong to service-worker mode only.
  EXPECT_FALSE(downloads[0].headers.Has("X-Tessi-Enterprise"));
  EXPECT_FALSE(downloads[0].headers.Has("X-Tessi-Task-ID"));
  // The output of a local skill stays on this desk: it is named by a reference and not uploaded.
  EXPECT_EQ(cloud.Count("POST", kCloudArtifactImportPath), 0u);

  // A mismatching digest ends the dispatch before the skill runs.
  fs::remove(out_dir + "/upper.txt");
  rs = Post((*p)->http_addr,
            Dispatch("upper", "task-2", "local_skill",
                     R"({"inputs":["artifact://cloud/in/bad.txt"],"out_dir":")" + out_dir + "\"}", "sync"));
  env = Parse(rs.body);
  EXPECT_EQ(*env.FindString("msg"), "cloud_artifact_download_digest_mismatch") << rs.body;
  EXPECT_FALSE(fs::exists(out_dir + "/upper.txt"));
  EXPECT_TRUE(TempFilesUnder(fx.dir() / "artifacts").empty());

  // Promotion of a desktop reference to this adapter's own runtime file.
  rs = Post((*p)->http_addr, Dispatch("desktop.artifact.promote", "task-3", "local_skill",
                                      R"({"arguments":{"doc":")" +
                                          desktopRuntimeArtifactRef("desk-01", "out/none.txt") + "\"}}",
                                      "sync"));
  // out/none.txt was not written, so the reference is well formed but has no file behind it.
  EXPECT_EQ(*Parse(rs.body).FindString("msg"), "desktop_artifact_runtime_unavailable") << rs.body;
  skillruntime::testing::WriteText(out_dir + "/doc.txt", "doc");
  rs = Post((*p)->http_addr, Dispatch("desktop.artifact.promote", "task-4", "local_skill",
                                      R"({"arguments":{"doc":")" +
                                          desktopRuntimeArtifactRef("desk-01", "out/doc.txt") + "\"}}",
                                      "sync"));
  env = Parse(rs.body);
  ASSERT_EQ(env.FindNumber("code")->AsInt64(), 0) << rs.body;
  // One import in total also shows that the failed promotion before it uploaded nothing.
  ASSERT_EQ(store.Imports().size(), 1u);
  // Promotion answers with the same arguments, in which the desktop reference is replaced by the
  // one the cloud gave the upload.
  EXPECT_EQ(*env.FindObject("data")->FindObject("result")->FindObject("arguments")->FindString("doc"),
            store.Imports()[0].artifact_ref);
}

// The job is interrupted at its most delicate moment: the output exists and the upload has been
// sent, but no answer has come. After the restart it must be finished without being published
// twice.
TEST(ArtifactProcess, JobKilledDuringItsUploadPublishesOnceAfterRestart) {
  SkillFixture fx;
  // The manifest makes this a cloud skill, whose output is uploaded, unlike the local skill of the
  // test above.
  fx.AddSkill("upper", kUpperSkill, R"({"runtime_type":"python_cloud","execution_scope":"cloud"})");
  FakeCloud cloud;
  FakeArtifacts store(cloud);
  store.Put("artifact://cloud/in/a.txt", {.body = "abc"});
  store.ScriptImports({Answer::Hang()});  // the first upload never gets an answer
  const std::string out_dir = (fx.dir() / "out").string();
  const std::string job =
      Dispatch("upper", "job-up", "cloud_skill",
               R"({"inputs":["artifact://cloud/in/a.txt"],"out_dir":")" + out_dir + "\"}", "background");
  {
    // The process lives in this block and ends with it, while the fixture and the fake cloud
    // outlive it and serve the second process.
    auto p = AdapterProcess::Start(Env(fx, cloud, true));
    ASSERT_TRUE(p) << p.error().text();
    auto rs = Post((*p)->http_addr, job);
    // 202 means accepted: a background dispatch is answered before the skill has finished.
    ASSERT_EQ(rs.status, 202) << rs.raw;
    // Waiting until the upload request has arrived ensures that the kill falls after the skill's
    // run and before the cloud's answer.
    ASSERT_TRUE(cloud.WaitForRequests("POST", kCloudArtifactImportPath, 1, std::chrono::seconds(120)))
        << (*p)->Log();
  }  // SIGKILL while the upload waits for its answer
  // The request reached the cloud, but without an answer it does not count as published.
  EXPECT_TRUE(store.Imports().empty());

  // The job is not posted again; the new process must pick it up from what the first left in the
  // runtime directory.
  auto p = AdapterProcess::Start(Env(fx, cloud, true));
  ASSERT_TRUE(p) << p.error().text();
  json::Object rec;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string status;
  while (std::chrono::steady_clock::now() < until) {
    auto rs = testing::Http((*p)->http_addr, "GET", "/orvanta/v1/tasks/status?id=job-up");
    const json::Object env = Parse(rs.body);
    const json::Object* data = env.FindObject("data");
    rec = data ? *data : json::Object{};
    status = rec.FindString("status") ? *rec.FindString("status") : "";
    // Any other status ends the wait, including a failure, so that a failed job is reported at
    // once and not after 120 seconds. An empty status means there is no record to read yet.
    if (status != "queued" && status != "running" && !status.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, "succeeded") << (*p)->Log();
  // The killed run counts as the first attempt and the run after the restart as the second.
  EXPECT_EQ(rec.FindNumber("attempts")->AsInt64(), 2);
  auto imports = store.Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].body, "ABC");
  EXPECT_EQ(imports[0].filename, "upper.txt");
  const json::Object* result = rec.FindObject("result")->FindObject("result");
  ASSERT_NE(result, nullptr);
  // The result names the published artifact, where a local skill would have given a desktop
  // reference.
  EXPECT_EQ(*result->FindString("output"), imports[0].artifact_ref);
  EXPECT_EQ(*result->FindString("echo"), "artifact://cloud/in/a.txt");
  // Both attempts named the upload with the same operation key; the input came from the
  // cache the first attempt filled.
  auto sent = cloud.Requests("POST", kCloudArtifactImportPath);
  // Two upload requests against one import: the first is the one that was left hanging.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw_query, sent[1].raw_query);
  // Every cloud artifact request of the job names the dispatch it runs for.
  auto fetched = cloud.Requests("GET", kCloudArtifactContentPath);
  ASSERT_EQ(fetched.size(), 1u);
  for (const auto& rq : {fetched[0], sent[0], sent[1]}) {
    EXPECT_EQ(rq.headers.Get("X-Tessi-Enterprise"), "ENT-1") << rq.target;
    EXPECT_EQ(rq.headers.Get("X-Tessi-Task-ID"), "job-up") << rq.target;
  }
  // The second attempt did not download the input again.
  EXPECT_EQ(store.Downloads("artifact://cloud/in/a.txt"), 1u);
  // Neither the kill nor the second run may leave a temporary file behind.
  EXPECT_TRUE(TempFilesUnder(fx.dir() / "artifacts").empty());
}

}  // namespace
}  // namespace veskcore::adapter
