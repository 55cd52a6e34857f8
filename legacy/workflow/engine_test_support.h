// A working directory with the test skills signed into the catalogue the security gate
// reads, a recorder in place of the shell channel (365), and helpers that post workflow
// requests to the engine and wait for its shell frames.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/local_skill.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::workflow::testing {

// One frame the engine addressed to the shell.
struct ShellFrame {
  uint32_t frame_type = 0;
  uint32_t connection = 0;
  Json::Value body;
  std::string Event() const { return body["event"].asString(); }
  std::string Cmd() const { return body["cmd"].asString(); }
  std::string StepId() const {
    const Json::Value& p = body["payload"];
    return p.isString() ? p.asString() : p["step_id"].asString();
  }
};

// Stands in for the shell channel: keeps every SkillUIRender it gets, in order.
class ShellRecorder : public xmbs::XMBS_MsgQueueBase {
 public:
  ShellRecorder() : XMBS_MsgQueueBase(nullptr) {
    registered = xmbs::XMBS_RegisterModule(this, 365);
    Start();
  }
  ~ShellRecorder() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& msg) override {
    if (msg.msgId != kMsgSkillUiRender) return 0;
    ShellFrame f;
    (void)msg.GetUInt(kKeyFrameType, &f.frame_type);
    (void)msg.GetUInt(kKeyConnection, &f.connection);
    xmbs::XMBS_CTstring text;
    (void)msg.GetString(kKeyPayload, &text);
    Json::Reader().parse(text.c_str(), f.body);
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
    return 0;
  }
  // Waits (bounded) until pred holds for the frames so far; the frames then.
  std::vector<ShellFrame> WaitUntil(const std::function<bool(const std::vector<ShellFrame>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return pred(frames); }))
        << "shell frames did not arrive; got " << frames.size();
    return frames;
  }
  // Until the session's workflow_finished has come and, with every_step, an ending event
  // for every step of its workflow_sync: the step threads post their events after their
  // changes, so the finish may overtake another step's last event.
  std::vector<ShellFrame> WaitFinished(const std::string& session, bool every_step = true) {
    return WaitUntil([&](const std::vector<ShellFrame>& fs) {
      bool finished = false;
      size_t steps = 0;
      std::set<std::string> ended;
      for (const auto& f : fs) {
        if (f.body["session_id"].asString() != session) continue;
        if (f.Cmd() == "workflow_sync") steps = f.body["tasks"].size();
        if (f.Event() == "workflow_finished") finished = true;
        if (f.Event() == "task_success" || f.Event() == "task_failed" || f.Event() == "task_cancelled")
          ended.insert(f.StepId());
      }
      return finished && (!every_step || ended.size() >= steps);
    });
  }
  std::vector<ShellFrame> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    frames.clear();
  }
  bool registered = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ShellFrame> frames;
};

// The frames of one session, optionally of one event.
inline std::vector<ShellFrame> Of(const std::vector<ShellFrame>& frames, const std::string& session,
                                  const std::string& event = "") {
  std::vector<ShellFrame> out;
  for (const auto& f : frames)
    if (f.body["session_id"].asString() == session && (event.empty() || f.Event() == event)) out.push_back(f);
  return out;
}

// The payload of a step's event, or null.
inline Json::Value StepEvent(const std::vector<ShellFrame>& frames, const std::string& session,
                             const std::string& event, const std::string& step) {
  for (const auto& f : Of(frames, session, event))
    if (f.StepId() == step) return f.body["payload"];
  return Json::Value();
}

inline std::string SingleLine(const Json::Value& v) { return xmbs::JsonToCompactText(v); }

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the skills into <root>/skills and lists them in the workspace and manifest files.
// require_init names skills whose workspace entry asks for the automatic init call.
inline void InstallSkills(const std::filesystem::path& root, const std::vector<std::string>& skills,
                          const std::vector<std::string>& require_init = {}) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "skills");
  Json::Value ws(Json::objectValue), manifest(Json::objectValue);
  for (const std::string& skill : skills) {
    const std::filesystem::path src =
        std::filesystem::path(TESSIVA_TESTDATA_DIR) / "skills" / (skill + ".py");
    std::filesystem::copy_file(src, root / "skills" / src.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    Json::Value w(Json::objectValue);
    w["skill_code"] = skill;
    w["entry"] = skill + ".py";
    w["execute_enabled"] = true;
    for (const std::string& r : require_init)
      if (r == skill) w["require_init"] = true;
    ws["skills"].append(w);
    Json::Value m(Json::objectValue);
    m["skill_code"] = skill;
    m["sha256"] = base::Sha256Hex(ReadWholeFile(src));
    manifest["skills"].append(m);
  }
  std::ofstream(root / "data" / "skill_workspace.json") << xmbs::JsonToCompactText(ws);
  std::ofstream(root / "data" / "skill_manifest.json") << xmbs::JsonToCompactText(manifest);
}

inline Json::Value ParseText(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(skills::kPythonVariable, "python3", 1);
    InstallSkills(dir_.path(), {"echo", "needs_init", "fails", "gate", "trivial", "says"}, {"needs_init"});
    devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
    self.SetInt("self", "AssistantSocketPID", 5);
    self.SetInt("self", "AssistantSocketCID", 7);
    ASSERT_TRUE(shell_.registered);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>(dir_.File("workflowengine.log").c_str(), 1, 100000000);
    WorkflowEngineConfig c;
    c.root = dir_.path();
    engine_ = std::make_unique<CWorkflowEngineModule>(378, xmbs::XMBS_CTstring(), log_.get(), c);
  }
  void TearDown() override {
    engine_.reset();
    ::unsetenv(skills::kPythonVariable);
  }
  // A request as the shell's workflow_run posts it.
  void Request(const std::string& trace, const std::string& workflow, const std::string& tasks,
               const std::string& extra = "") {
    Post(kMsgWorkflowRequest, R"({"cmd":"workflow_run","sys_meta":{"trace_id":")" + trace +
                                  R"("},"agentic_workflow":{"workflow_id":")" + workflow + R"(","tasks":)" +
                                  tasks + "}" + extra + "}");
  }
  void Post(uint32_t id, const std::string& payload) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.receiver = 378;
    m.SetString(kKeyPayload, payload.c_str());
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  }
  void Resync(uint32_t word) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgShellResync;
    m.receiver = 378;
    m.SetUInt(kKeyConnection, word);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  }
  // The finish is announced before the runtime leaves the map.
  bool WaitNoRuntimes() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine_->RuntimeCount() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return engine_->RuntimeCount() == 0;
  }
  std::string EngineLog() { return ReadWholeFile(dir_.File("workflowengine.log")); }
  bool WaitLog(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (EngineLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitPath(const std::filesystem::path& p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(p) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(p);
  }

  base::testkit::TempDir dir_{"workflow_engine"};
  ShellRecorder shell_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<CWorkflowEngineModule> engine_;
};

}  // namespace legacy::workflow::testing
