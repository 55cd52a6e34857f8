#include "legacy/skills/skill_call_module.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/local_skill.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {
namespace {
namespace fs = std::filesystem;

// Stands in for the shell channel (365) or the MQTT client (360): keeps what it gets.
class CaptureModule : public xmbs::XMBS_MsgQueueBase {
 public:
  explicit CaptureModule(uint32_t id) : XMBS_MsgQueueBase(nullptr) {
    registered = xmbs::XMBS_RegisterModule(this, id);
    Start();
  }
  ~CaptureModule() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& msg) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(msg);
    cv.notify_all();
    return 0;
  }
  // The first message that satisfies pred, waiting up to the bound.
  std::optional<xmbs::XMBS_CTpdu> WaitFor(const std::function<bool(const xmbs::XMBS_CTpdu&)>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<xmbs::XMBS_CTpdu> found;
    cv.wait_for(lock, std::chrono::seconds(90), [&] {
      for (const auto& m : got)
        if (pred(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  bool registered = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<xmbs::XMBS_CTpdu> got;
};

Json::Value PayloadOf(const xmbs::XMBS_CTpdu& m) {
  xmbs::XMBS_CTstring text;
  (void)m.GetString(kKeyPayload, &text);
  Json::Value v;
  Json::Reader().parse(text.c_str(), v);
  return v;
}

bool PidGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class SkillCallModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kPythonVariable, "python3", 1);
    const fs::path root = dir_.path();
    fs::create_directories(root / "data");
    fs::create_directories(root / "skills");
    Json::Value ws(Json::objectValue), manifest(Json::objectValue);
    for (const char* skill : {"answers", "sleeps", "env_probe"}) {
      const fs::path src = fs::path(TESSIVA_TESTDATA_DIR) / "skills" / (std::string(skill) + ".py");
      fs::copy_file(src, root / "skills" / src.filename());
      std::ifstream in(src, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json::Value w(Json::objectValue);
      w["skill_code"] = skill;
      w["entry"] = std::string(skill) + ".py";
      w["execute_enabled"] = true;
      ws["skills"].append(w);
      Json::Value m(Json::objectValue);
      m["skill_code"] = skill;
      m["sha256"] = base::Sha256Hex(text);
      manifest["skills"].append(m);
    }
    std::ofstream(root / "data" / "skill_workspace.json") << xmbs::JsonToCompactText(ws);
    std::ofstream(root / "data" / "skill_manifest.json") << xmbs::JsonToCompactText(manifest);
    devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
    self.SetInt("self", "AssistantSocketPID", 5);
    self.SetInt("self", "AssistantSocketCID", 7);
    ASSERT_TRUE(shell_.registered && mqtt_.registered);
  }
  void TearDown() override { ::unsetenv(kPythonVariable); }

  std::unique_ptr<CSkillCallModule> Make(size_t workers = 8, uint32_t timer_ms = 60000,
                                         int64_t keep_ms = 600000) {
    SkillCallConfig c;
    c.root = dir_.path();
    c.workers = workers;
    c.timer_ms = timer_ms;
    c.keep_finished_ms = keep_ms;
    auto m = std::make_unique<CSkillCallModule>(377, xmbs::XMBS_CTstring(), nullptr, c);
    EXPECT_TRUE(m->Registered());
    return m;
  }
  void Post(uint32_t id, const Json::Value& payload, const std::string& topic = "") {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.receiver = 377;
    m.SetString(kKeyPayload, xmbs::JsonToCompactText(payload).c_str());
    if (!topic.empty()) m.SetString(kKeyTopic, topic.c_str());
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(377, m));
  }
  std::optional<xmbs::XMBS_CTpdu> ShellReply(const std::string& job) {
    return shell_.WaitFor([&](const xmbs::XMBS_CTpdu& m) {
      uint32_t frame = 0;
      return m.msgId == kMsgSkillUiRender && m.GetUInt(kKeyFrameType, &frame) == 0 && frame == kFrameReply &&
             PayloadOf(m)["payload"]["job_id"].asString() == job;
    });
  }
  std::string PidFile(const std::string& name) { return dir_.File(name); }
  bool WaitFile(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
  }

  base::testkit::TempDir dir_{"skill_call"};
  CaptureModule shell_{365}, mqtt_{360};
};

TEST(SkillCallReplyTopic, TwinsOfTheRequestTopic) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/rrpc/request/7", "a/rrpc/response/7"},
      {"x/rrpc/request/1/rrpc/request/2", "x/rrpc/request/1/rrpc/response/2"},
      {"$rrpc/rxd/x/$rrpc/rxd/y", "$rrpc/rxd/x/$rrpc/txd/y"},
      {"dev/request/7", ""},
      {"", ""},
  };
  for (const auto& [topic, reply] : cases) EXPECT_EQ(MakeRespTopic(topic), reply) << topic;
}

TEST_F(SkillCallModuleTest, RequestAnswersTheShellAndTheReplyTopic) {
  auto module = Make();
  Json::Value p(Json::objectValue);
  p["skill_id"] = "answers";
  p["session_id"] = "s-ok";
  p["request_id"] = "r-1";
  p["parameters"]["city"] = "Oslo";
  Post(kMsgSkillRequest, p, "sys/gw/u/rrpc/request/42");
  auto reply = ShellReply("s-ok");
  ASSERT_TRUE(reply.has_value());
  uint32_t word = 0;
  ASSERT_EQ(reply->GetUInt(kKeyConnection, &word), 0);
  EXPECT_EQ(word, (5u << 16) | 7u);
  const Json::Value env = PayloadOf(*reply);
  EXPECT_EQ(env["lifecycle"].asString(), "final");
  EXPECT_EQ(env["request_id"].asString(), "r-1");
  EXPECT_EQ(env["code"].asInt(), 0);
  EXPECT_EQ(env["payload"]["execution_result"]["city"].asString(), "Oslo");
  auto pub = mqtt_.WaitFor([](const xmbs::XMBS_CTpdu& m) { return m.msgId == kMsgPublish; });
  ASSERT_TRUE(pub.has_value());
  xmbs::XMBS_CTstring topic;
  ASSERT_EQ(pub->GetString(kKeyTopic, &topic), 0);
  EXPECT_STREQ(topic.c_str(), "sys/gw/u/rrpc/response/42");
  EXPECT_EQ(PayloadOf(*pub)["status"].asString(), "success");

  // A skill the gate refuses runs nothing and answers with the gate's code.
  Json::Value refused(Json::objectValue);
  refused["cmd_type"] = "skill";
  refused["skill"]["skill_id"] = "news";
  refused["session_id"] = "s-refused";
  Post(kMsgSkillRequest, refused);
  auto denied = ShellReply("s-refused");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(PayloadOf(*denied)["payload"]["execution_result"]["error_message"].asString(),
            "skill_workspace_skill_missing");
  EXPECT_EQ(PayloadOf(*denied)["payload"]["job_state"].asString(), "failed");
}

// A skill that hands back a secret the runtime holds (here through its parameters; a
// skill can read the INI file) shows the shell "***"; the cloud's reply topic gets the
// answer as the skill gave it.
TEST_F(SkillCallModuleTest, TheShellSeesNoSecretTheRuntimeHoldsInASkillsAnswer) {
  xmbs::RememberSecret("skill-seen-access-key-5");
  auto module = Make();
  Json::Value p(Json::objectValue);
  p["skill_id"] = "answers";
  p["session_id"] = "s-secret";
  p["parameters"]["city"] = "near skill-seen-access-key-5";
  Post(kMsgSkillRequest, p, "sys/gw/u/rrpc/request/43");
  auto reply = ShellReply("s-secret");
  ASSERT_TRUE(reply.has_value());
  xmbs::XMBS_CTstring text;
  ASSERT_EQ(reply->GetString(kKeyPayload, &text), 0);
  EXPECT_EQ(std::string(text.c_str()).find("skill-seen-access-key-5"), std::string::npos) << text.c_str();
  EXPECT_EQ(PayloadOf(*reply)["payload"]["execution_result"]["city"].asString(), "near ***");
  auto pub = mqtt_.WaitFor([](const xmbs::XMBS_CTpdu& m) { return m.msgId == kMsgPublish; });
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(PayloadOf(*pub)["execution_result"]["city"].asString(), "near skill-seen-access-key-5");
  xmbs::ForgetSecret("skill-seen-access-key-5");
}

TEST_F(SkillCallModuleTest, SkillWorkspaceStaysBelowTheWorkspaceFolder) {
  auto module = Make();
  const fs::path root = fs::absolute(dir_.path()).lexically_normal();
  struct Case {
    const char *workflow_id, *session_id, *folder;
  } cases[] = {
      {"..", "s-dots", "_.."},
      {".", "s-dot", "_."},
      {"", "..", "_.."},
      {"wf/../x", "s-slash", "wf_.._x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workflow_id) + " / " + c.session_id);
    Json::Value p(Json::objectValue);
    p["skill_id"] = "env_probe";
    p["session_id"] = c.session_id;
    if (*c.workflow_id != 0) p["workflow_id"] = c.workflow_id;
    Post(kMsgSkillRequest, p);
    auto reply = ShellReply(c.session_id);
    ASSERT_TRUE(reply.has_value());
    const std::string dir =
        PayloadOf(*reply)["payload"]["execution_result"]["env"]["TESSI_SKILL_WORKSPACE_DIR"].asString();
    EXPECT_EQ(fs::path(dir).lexically_normal(), root / "workspace" / c.folder);
  }
}

TEST_F(SkillCallModuleTest, PoolQueuesInOrderAndCancelEndsTheGroup) {
  auto module = Make(2);
  for (const char* id : {"j1", "j2", "j3"}) {
    Json::Value p(Json::objectValue);
    p["skill_id"] = "sleeps";
    p["session_id"] = id;
    p["parameters"]["pid_file"] = PidFile(std::string(id) + ".pid");
    Post(kMsgSkillRequest, p);
  }
  ASSERT_TRUE(WaitFile(PidFile("j1.pid")) && WaitFile(PidFile("j2.pid")));
  // Two workers: the third waits its turn.
  Json::Value resync(Json::objectValue);
  xmbs::XMBS_CTpdu m;
  m.msgId = kMsgShellResync;
  m.SetUInt(kKeyConnection, (9u << 16) | 3u);
  ASSERT_TRUE(xmbs::XMBS_PostMessageToId(377, m));
  auto snap = shell_.WaitFor([](const xmbs::XMBS_CTpdu& x) {
    uint32_t frame = 0;
    return x.msgId == kMsgSkillUiRender && x.GetUInt(kKeyFrameType, &frame) == 0 &&
           frame == kFrameJobsSnapshot;
  });
  ASSERT_TRUE(snap.has_value());
  const Json::Value jobs = PayloadOf(*snap)["jobs"];
  std::map<std::string, std::string> states;
  for (const Json::Value& j : jobs) states[j["job_id"].asString()] = j["state"].asString();
  EXPECT_EQ(states["j1"], "running");
  EXPECT_EQ(states["j2"], "running");
  EXPECT_EQ(states["j3"], "queued");
  EXPECT_EQ(PayloadOf(*snap)["type"].asString(), "active_jobs_snapshot");

  const pid_t grandchild = std::stoi([&] {
    std::ifstream in(PidFile("j1.pid"));
    std::string s;
    in >> s;
    return s;
  }());
  Json::Value cancel(Json::objectValue);
  cancel["action"] = "cancel";
  cancel["wf_id"] = "j1";
  Post(kMsgSkillControl, cancel);
  auto ended = ShellReply("j1");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(PayloadOf(*ended)["payload"]["job_state"].asString(), "cancelled");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!PidGone(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(PidGone(grandchild));
  ASSERT_TRUE(WaitFile(PidFile("j3.pid"))) << "the freed worker takes the queued job";

  // Module stop kills what still runs and joins the workers.
  std::vector<pid_t> rest;
  for (const char* f : {"j2.pid", "j3.pid"}) {
    std::ifstream in(PidFile(f));
    pid_t p = 0;
    in >> p;
    rest.push_back(p);
  }
  module.reset();
  for (pid_t p : rest) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!PidGone(p) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(PidGone(p)) << p;
  }
}

TEST_F(SkillCallModuleTest, TimerDropsEndedJobsAndInputControlsAreIgnored) {
  auto module = Make(8, 50, 0);  // a fast timer that keeps nothing that has ended
  Json::Value p(Json::objectValue);
  p["skill_id"] = "sleeps";
  p["session_id"] = "long";
  p["parameters"]["pid_file"] = PidFile("long.pid");
  Post(kMsgSkillRequest, p);
  ASSERT_TRUE(WaitFile(PidFile("long.pid")));
  for (const char* action : {"continue", "reply", "submit_input"}) {
    Json::Value c(Json::objectValue);
    c["action"] = action;
    c["session_id"] = "long";
    Post(kMsgSkillControl, c);
  }
  Json::Value finish(Json::objectValue);
  finish["action"] = "finish";
  finish["session_id"] = "long";
  Post(kMsgSkillControl, finish);
  auto ended = ShellReply("long");
  ASSERT_TRUE(ended.has_value());
  // finish is the first control that ends it: the three before it changed nothing.
  EXPECT_EQ(PayloadOf(*ended)["payload"]["job_state"].asString(), "finished");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (module->ActiveJobsSnapshot()["jobs"].size() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(module->ActiveJobsSnapshot()["jobs"].size(), 0u);
}

}  // namespace
}  // namespace legacy::skills
