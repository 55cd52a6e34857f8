// Job records and symbolic links, through the real tessiadapter: a link in place of the
// jobs folder or of one job file is neither written nor read through. A submission fails
// with "background_job_link_rejected:<where>", a lookup finds nothing, the link's target
// stays as it was, and the refusal is logged once however many requests meet it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

std::string EchoDispatch(const std::string& task) {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1",)"
         R"("instance_code":"desk-01","task_id":")" +
         task +
         R"(","domain_code":"office","task_code":"t","tool_name":"desktop.echo","executor_type":"local_skill",)"
         R"("arguments":{"text":"hi"},"invocation_policy":{"background":true}})";
}

// "status code msg" of the answer to the invoke.
std::string Invoke(const std::string& addr, const std::string& body) {
  auto a =
      testing::RawHttp(addr,
                       "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  auto v = json::Read(a.body);
  const json::Object* o = v && v->IsObject() ? &v->AsObject() : nullptr;
  const json::Number* code = o ? o->FindNumber("code") : nullptr;
  const std::string* msg = o ? o->FindString("msg") : nullptr;
  return std::to_string(a.status) + " " + (code && code->AsInt64() ? std::to_string(*code->AsInt64()) : "-") +
         " " + (msg ? *msg : "-");
}

int StatusOf(const std::string& addr, const std::string& id) {
  return testing::Http(addr, "GET", "/orvanta/v1/tasks/status?id=" + id).status;
}

std::size_t Count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t Entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(BackgroundJobLinks, AJobsFolderLinkIsRefusedAndLoggedOnce) {
  base::testkit::TempDir dir("jobs-folder-link");
  const fs::path runtime = dir.path() / "runtime", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(runtime / "data");
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, runtime / "data" / "background_jobs");
  // A record waiting there would be re-run at start if recovery followed the link.
  std::ofstream(elsewhere / (base::Sha256Hex("planted") + ".json"))
      << R"({"schema":"veskcore.background_job.v1","job_id":"planted","status":"queued","attempts":1,)"
         R"("max_attempts":2,"retry_on_restart":true})";
  const std::string planted = base::ReadFile(elsewhere / (base::Sha256Hex("planted") + ".json")).value();

  auto p = testing::AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", runtime.string()}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  for (const std::string task : {"job-1", "job-2", "job-1"}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(Invoke(addr, EchoDispatch(task)), "400 4002 background_job_link_rejected:data/background_jobs");
    EXPECT_EQ(StatusOf(addr, task), 404);
  }
  EXPECT_EQ(StatusOf(addr, "planted"), 404);
  EXPECT_EQ(Entries(elsewhere), 1u);
  EXPECT_EQ(base::ReadFile(elsewhere / (base::Sha256Hex("planted") + ".json")).value_or(""), planted);
  EXPECT_EQ(Count((*p)->Log(), "data/background_jobs under the runtime directory is a symbolic link"), 1u)
      << (*p)->Log();
}

TEST(BackgroundJobLinks, AJobFileLinkIsNeitherReadNorWritten) {
  base::testkit::TempDir dir("jobs-file-link");
  const fs::path runtime = dir.path() / "runtime", jobs = runtime / "data" / "background_jobs";
  fs::create_directories(jobs);
  const fs::path target = dir.path() / "target.json";
  const std::string record =
      R"({"schema":"veskcore.background_job.v1","job_id":"linked","status":"succeeded","attempts":1,)"
      R"("max_attempts":2,"retry_on_restart":true})";
  std::ofstream(target) << record;
  const std::string name = base::Sha256Hex("linked") + ".json";
  fs::create_symlink(target, jobs / name);

  auto p = testing::AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", runtime.string()}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(StatusOf(addr, "linked"), 404);
    EXPECT_EQ(Invoke(addr, EchoDispatch("linked")),
              "400 4002 background_job_link_rejected:data/background_jobs/" + name);
  }
  EXPECT_TRUE(fs::is_symlink(jobs / name));
  EXPECT_EQ(base::ReadFile(target).value_or(""), record);
  // Another job beside it is kept as usual.
  EXPECT_EQ(Invoke(addr, EchoDispatch("plain")), "202 0 accepted");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(jobs / (base::Sha256Hex("plain") + ".json"))));
  EXPECT_EQ(Count((*p)->Log(), "is a symbolic link"), 1u) << (*p)->Log();
}

}  // namespace
}  // namespace veskcore::adapter
