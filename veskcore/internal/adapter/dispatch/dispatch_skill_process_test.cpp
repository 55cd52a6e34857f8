// Background jobs running a real python3 skill through the skill runtime: a job killed
// mid-run with SIGKILL is re-run after a restart; a skill that fails without an
// executor error ends its job as failed.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using skillruntime::testing::SkillFixture;
using testing::AdapterProcess;

// The first run writes its pid to the marker and then waits until the test kills it, so
// it is still running however long the test takes to look.
constexpr const char* kSlowSkill =
    "import os, time\n"
    "def run(marker):\n"
    "    if os.path.exists(marker):\n"
    "        return {'done': True}\n"
    "    with open(marker + '.tmp', 'w') as f:\n"
    "        f.write(str(os.getpid()))\n"
    "    os.rename(marker + '.tmp', marker)\n"
    "    time.sleep(600)\n"
    "    return {'done': False}\n";

// Kills the first run's skill process, which leads its own process group and so
// outlives the adapter killed under it.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

std::string SkillDispatch(const std::string& tool, const std::string& task, const std::string& arguments) {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","user_id":"user-7",)"
         R"("instance_code":"desk-01","session_generation":"gen-3","authorization_epoch":"epoch-42","task_id":")" +
         task + R"(","domain_code":"office","task_code":"t","tool_name":")" + tool +
         R"(","executor_type":"local_skill","arguments":)" + arguments +
         R"(,"invocation_policy":{"execution_mode":"background"}})";
}

testing::HttpAnswer Post(const std::string& addr, const std::string& body) {
  return testing::RawHttp(
      addr,
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
}

json::Object JobRecord(const std::string& addr, const std::string& id) {
  auto rs = testing::Http(addr, "GET", "/orvanta/v1/tasks/status?id=" + id);
  auto v = json::Read(rs.body);
  if (!v || !v->IsObject() || !v->AsObject().FindObject("data")) return {};
  return *v->AsObject().FindObject("data");
}

std::string WaitForEnd(const std::string& addr, const std::string& id, json::Object* out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    *out = JobRecord(addr, id);
    const std::string* st = out->FindString("status");
    if (st && *st != "queued" && *st != "running") return *st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "timeout";
}

AdapterProcess::Env SkillEnv(const SkillFixture& fx) {
  return {{"TESSI_DESKTOP_RUNTIME_DIR", fx.dir().string()}, {"TESSI_DESKTOP_PYTHON", "python3"}};
}

TEST(DispatchSkillProcess, JobKilledMidRunIsRerunAfterRestart) {
  SkillFixture fx;
  fx.AddSkill("slow", kSlowSkill);
  const std::string marker = (fx.dir() / "slow.marker").string();
  KillOnExit first_run;
  {
    auto p = AdapterProcess::Start(SkillEnv(fx));
    ASSERT_TRUE(p) << p.error().text();
    auto rs = Post((*p)->http_addr, SkillDispatch("slow", "job-slow", R"({"marker":")" + marker + "\"}"));
    ASSERT_EQ(rs.status, 202) << rs.raw;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << (*p)->Log();
    first_run.pid = std::stoi(skillruntime::testing::ReadText(marker));
    auto rec = JobRecord((*p)->http_addr, "job-slow");
    ASSERT_EQ(*rec.FindString("status"), "running");
  }  // SIGKILL while the skill sleeps
  auto p = AdapterProcess::Start(SkillEnv(fx));
  ASSERT_TRUE(p) << p.error().text();
  json::Object rec;
  EXPECT_EQ(WaitForEnd((*p)->http_addr, "job-slow", &rec), "succeeded") << (*p)->Log();
  EXPECT_EQ(*rec.FindNumber("attempts")->AsInt64(), 2);
  const json::Object* result = rec.FindObject("result")->FindObject("result");
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->FindBool("done").value_or(false));
}

TEST(DispatchSkillProcess, FailedSkillResultEndsTheJobFailed) {
  SkillFixture fx;
  fx.AddSkill("bad", "def run(**kw):\n    return {'status': 'Failed'}\n");
  auto p = AdapterProcess::Start(SkillEnv(fx));
  ASSERT_TRUE(p) << p.error().text();
  auto rs = Post((*p)->http_addr, SkillDispatch("bad", "job-bad", "{}"));
  ASSERT_EQ(rs.status, 202) << rs.raw;
  json::Object rec;
  EXPECT_EQ(WaitForEnd((*p)->http_addr, "job-bad", &rec), "failed");
  EXPECT_FALSE(rec.Contains("error_message"));
  EXPECT_EQ(*rec.FindObject("result")->FindString("status"), "failed");
}

}  // namespace
}  // namespace veskcore::adapter
