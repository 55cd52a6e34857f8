// The real runtime with a python3 shell client written from the frame format: the
// built-in shell channel answers the client's commands itself, hands others to the real
// manager and skill module, and sends the frames those modules address to the shell.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/process_memory.h"
#include "base/testkit/temp_dir.h"
#include "legacy/startup/runtime_environment_testing.h"
#include "legacy/xmbs/json_suite_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace legacy::shell {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ShellRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = base::testkit::FreePort();
    ASSERT_NE(port_, 0);
    base::ProcessOptions o;
    o.program = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
    o.args = {"--stay"};
    o.env = startup::testing::RuntimeEnvironment(ShellAddress());
    o.dir = dir_.path().string();
    WriteDataFiles();
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "w");
    err_ = std::fopen(dir_.File("stderr.txt").c_str(), "w");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(err_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    if (WaitsForListening()) {
      ASSERT_TRUE(WaitForLog("socketclient.log", "listening on", 60s));
    }
  }
  virtual std::string ShellAddress() { return "127.0.0.1:" + std::to_string(port_); }
  virtual bool WaitsForListening() { return true; }
  // Waits until the file under the working directory holds text.
  bool WaitForFile(const char* name, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Slurp(dir_.File(name)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void TearDown() override {
    if (runtime_) {
      runtime_->SignalGroup(SIGTERM);
      (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    }
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
    out_ = err_ = nullptr;
  }
  // Files the runtime reads at start-up, written before it starts.
  virtual void WriteDataFiles() {}
  std::string Log(const char* name) { return Slurp((dir_.path() / "log" / name).string()); }
  bool WaitForLog(const char* name, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  base::ProcessResult RunClient(const std::string& script) { return RunClient(script, port_); }
  base::ProcessResult RunClient(const std::string& script, int port) {
    const std::string path = dir_.File("script.json");
    std::ofstream(path) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/shell_client.py", "127.0.0.1", std::to_string(port),
              path};
    auto r = base::RunProcess(
        o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(180)));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }

  base::testkit::TempDir dir_{"shell_runtime"};
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::optional<base::Process> runtime_;
};

// Login, host registration, bind confirmation, the assistant, relations and skill
// acquisition go on to the real HTTP client module, whose device cloud is not there: the
// script sends them and checks that they arrived rather than waiting for a cloud's answer.
// The workflow refreshes try the absent cloud once and answer; the skill refreshes (five
// attempts 5 s apart) run against the python3 fake cloud in legacy/cloudhttp's tests.
TEST_F(ShellRuntime, AShellClientRunsItsCommandsAgainstTheRealRuntime) {
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"runtime_control","action":"done"},"expect":"runtime_control_target_required"},
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":81,"expect":"\"active_jobs_snapshot\""},
    {"type":73,"body":{"account":"13800000000","password":"pw-never-logged","request_id":"L1"}},
    {"type":128,"body":{"cmd":"device_control","dev_id":4711,"command":{"switch":1}},"expect":"device_control_result"},
    {"type":47,"body":{},"expect_type":47,"expect":"dev_status"},
    {"type":38,"body":{},"expect":"wifi_ssid"},
    {"type":84,"body":{"wf_id":"w"},"expect":"missing_wf_step_action"},
    {"type":85,"body":{"action":"cancel"},"expect":"missing_wf_action"},
    {"type":128,"body":{"cmd":"schedule_upsert","payload":{"job_id":"j","task_name":"t","task_type":"skill_trigger","cron":"0 * * * *"}},
     "expect":"\"accepted\""},
    {"type":128,"body":{"cmd":"sync_workflows"},"expect":"sync_workflows_result"},
    {"type":36,"body":{"dev_id":4711},"expect":"device_delete_direct_result"},
    {"type":128,"body":{"cmd":"host_state"},"expect":"\"running_state\":\"BINDING\""},
    {"type":40,"body":{"action":"register"}},
    {"type":87,"body":{},"expect":"current_wifi_ssid"},
    {"type":128,"body":{"cmd":"bind_confirm","request_key":"k","approve":"1"}},
    {"type":128,"body":{"cmd":"assistant_chat","request_id":"q","content":"hi"}},
    {"type":128,"body":{"cmd":"scene_run","scene_id":77},"expect":"scene_run_result"},
    {"type":128,"body":{"cmd":"device_delete","dev_id":4712},"expect":"device_delete_result"},
    {"type":128,"body":{"cmd":"save_relation","relation":{"id":1}},"expect":"save_relation_result"},
    {"type":128,"body":{"cmd":"delete_relation","relation":{"id":1}},"expect":"delete_relation_result"},
    {"type":128,"body":{"cmd":"acquire_skill","skill_code":"s"},"expect":"skill_acquire_unreachable"},
    {"type":128,"body":{"cmd":"refresh_workflows"},"expect":"refresh_workflows_result"},
    {"type":128,"body":{"cmd":"workflow_run","workflow":{"id":"w"}}},
    {"type":128,"body":{"cmd":"run_skill","skill":"s"}},
    {"type":128,"body":{"cmd":"runtime_control","action":"cancel","job_id":"none"},"expect":"\"accepted\""},
    {"type":85,"body":{"wf_id":"w","action":"continue"}},
    {"type":84,"body":{"wf_id":"w","step_id":"s","action":"approve"}},
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":81,"expect":"\"jobs\""},
    {"expect_type":95,"expect":"\"heartbeat\"","timeout":60}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  // The real manager took the device command; the password is in no log.
  EXPECT_TRUE(WaitForLog("managerclient.log", "HandleDeviceAEUp enter dev=4711", 30s))
      << Log("managerclient.log");
  for (const char* line :
       {"Recv[CmdXMBS_ISmartHost_BindHost]", "Recv[CmdXMBS_ISmartHost_HostRegToCloud]",
        "Recv[EvtXMBS_ISmartHost_APPBindConfirm]", "Recv[CmdXMBS_ISmartHost_PullRelation]"})
    EXPECT_TRUE(WaitForLog("httpclient.log", line, 30s)) << line << "\n" << Log("httpclient.log");
  for (const char* name : {"socketclient.log", "veskcore_legacy_xmbs_main.log", "managerclient.log"})
    EXPECT_EQ(Log(name).find("pw-never-logged"), std::string::npos) << name;
  EXPECT_EQ(Log("veskcore_legacy_xmbs_main.log").find("socket module (365) not built"), std::string::npos);
  // The built-in channel's own heartbeat settings, not the module's defaults (15000/45000).
  const std::string port = std::to_string(port_);
  EXPECT_NE(Log("socketclient.log")
                .find("section=desktop.shell.socket pid=" + port +
                      " role=NORTH endpoint=server bind=127.0.0.1:" + port + " remote= hb=15000/360000"),
            std::string::npos)
      << Log("socketclient.log");

  // The desktop policy the adapter keeps in the shared runtime directory switches
  // scheduled workflows off; it is read at every command.
  std::filesystem::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "desktop_bootstrap.json")
      << R"({"policy":{"config":{"local_execution":{"allow_workflow":false}}}})";
  const base::ProcessResult off = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"schedule_upsert","payload":{"job_id":"j","task_name":"t","task_type":"skill_trigger","cron":"0 * * * *"}},
     "expect":"desktop_policy_workflow_disabled"}]})");
  EXPECT_EQ(off.exit_code, 0) << off.stdout_data << off.stderr_data;
}

// Socket channels named in data/channels.json, each with a short heartbeat time-out (one
// given as a JSON number, one as text): the runtime serves them in place of the built-in
// channel, heartbeats its clients, and closes a client that answers once and then stays
// silent, with its log lines.
class ShellRuntimeWithChannelsFile : public ShellRuntime {
 protected:
  void WriteDataFiles() override {
    std::filesystem::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "channels.json") << R"([
      {"section":"shell.number","kind":"SOCKET","role":"NORTH","pid":41,
       "settings":{"socket.endpoint":"server","socket.bind":"127.0.0.1:0",
                   "socket.hb_interval_ms":100,"socket.hb_timeout_ms":3000}},
      {"section":"shell.text","kind":"SOCKET","pid":42,
       "settings":{"socket.endpoint":"server","socket.bind":"127.0.0.1:0",
                   "socket.hb_interval_ms":"100","socket.hb_timeout_ms":"3000"}}])";
  }
  // The port a channel bound, from its "listening on" line.
  int ListeningPort(int pid) {
    const std::string head = "[Socket] pid=" + std::to_string(pid) + " listening on 127.0.0.1:0 (port ";
    if (!WaitForLog("socketclient.log", head, 60s)) return 0;
    const std::string log = Log("socketclient.log");
    return std::atoi(log.c_str() + log.find(head) + head.size());
  }
};

TEST_F(ShellRuntimeWithChannelsFile, ASilentShellClientIsClosedAfterTheChannelsHeartbeatTimeout) {
  EXPECT_TRUE(WaitForLog("veskcore_legacy_xmbs_main.log", "2 channel records read from", 30s));
  for (const int pid : {41, 42}) {
    SCOPED_TRACE(pid);
    const int port = ListeningPort(pid);
    ASSERT_GT(port, 0) << Log("socketclient.log");
    // One command, then silence: heartbeats keep arriving until the channel lets go.
    const base::ProcessResult r = RunClient(R"({"steps":[
      {"type":128,"body":{"cmd":"runtime_control","action":"done"},"expect":"runtime_control_target_required"},
      {"expect_type":95,"expect":"\"heartbeat\""}],"wait_close":120})",
                                            port);
    EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
    EXPECT_NE(r.stdout_data.find("CLOSED"), std::string::npos) << r.stdout_data;
    const std::string cid = "[Socket] PID=" + std::to_string(pid) + " CID=1 ";
    EXPECT_TRUE(WaitForLog("socketclient.log", cid + "closing: heartbeat timeout", 30s))
        << Log("socketclient.log");
    EXPECT_TRUE(WaitForLog("socketclient.log", cid + "disconnected (closed)", 30s))
        << Log("socketclient.log");
  }
  const std::string log = Log("socketclient.log");
  EXPECT_NE(
      log.find("section=shell.number pid=41 role=NORTH endpoint=server bind=127.0.0.1:0 remote= hb=100/3000"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("section=shell.text pid=42 role=north endpoint=server bind=127.0.0.1:0 remote= hb=100/3000"),
      std::string::npos)
      << log;
  // The file names socket channels: the built-in one is not added beside them.
  EXPECT_EQ(Log("veskcore_legacy_xmbs_main.log").find("injected default desktop shell socket channel"),
            std::string::npos);
}

// A plain loopback connection to the shell channel: it may send frames and read their
// answers, or send nothing and read what it is sent.
class ShellPeer {
 public:
  explicit ShellPeer(int port) : fd_(base::testkit::ConnectLoopback(port)) {}
  ~ShellPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Sends one frame and returns the next frame's body that is no heartbeat; none when the
  // connection ended first.
  std::optional<std::string> Ask(const std::string& body, uint8_t type = 0x80) {
    if (!veskcore::socketipc::WriteAll(fd_, veskcore::socketipc::EncodeFrame(type, body)).has_value())
      return std::nullopt;
    for (;;) {
      veskcore::socketipc::FdReader in(fd_, std::chrono::steady_clock::now() + 120s);
      auto f = veskcore::socketipc::DecodeFrame(in);
      if (!f) return std::nullopt;
      Json::Value v;
      Json::Reader reader;
      if (reader.parse(f->payload, v) && v.isObject() && v["type"] == "heartbeat") continue;
      return f->payload;
    }
  }
  // True when the runtime closed it before the deadline (what it is sent is read past).
  bool ClosedBy(std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

 private:
  int fd_ = -1;
};

// An answer's member as text ("" when the answer is no JSON object or lacks it).
std::string AnswerMember(const std::optional<std::string>& answer, const char* name) {
  Json::Value v;
  Json::Reader reader;
  if (!answer || !reader.parse(*answer, v) || !v.isObject() || !v[name].isString()) return {};
  return v[name].asString();
}

// 64 connections that never send a frame cannot lock the desktop shell out: the shell's
// connection takes the place of the oldest of them, and each of the others is let go once
// it has sent no complete frame for 30 s.
TEST_F(ShellRuntime, SilentConnectionsMakeRoomForTheShellAndAreClosedAfterThirtySeconds) {
  std::vector<std::unique_ptr<ShellPeer>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<ShellPeer>(port_));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  const std::string port = std::to_string(port_);
  ASSERT_TRUE(WaitForLog("socketclient.log", "PID=" + port + " CID=64 connected", 60s))
      << Log("socketclient.log");
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"host_state"},"expect":"host_state_result"}]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data << Log("socketclient.log");
  EXPECT_TRUE(silent.front()->ClosedBy(std::chrono::steady_clock::now() + 30s));
  EXPECT_NE(Log("socketclient.log").find("PID=" + port + " CID=1 closing: channel full and it sent no frame"),
            std::string::npos)
      << Log("socketclient.log");
  // The other 63 go once their 30 s without a frame are over.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->ClosedBy(deadline)) << i;
  EXPECT_TRUE(
      WaitForLog("socketclient.log", "PID=" + port + " CID=2 closing: no complete frame within 30 s", 30s))
      << Log("socketclient.log");
}

// 64 peers that each sent a command and then went quiet fill the channel; the desktop
// shell still finds a place: the peer silent longest is let go for it, and every other
// peer is still served.
TEST_F(ShellRuntime, AFullShellChannelLetsThePeerSilentLongestGoForTheShell) {
  std::vector<std::unique_ptr<ShellPeer>> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(std::make_unique<ShellPeer>(port_));
    ASSERT_TRUE(peers.back()->connected()) << i;
    const auto answer = peers.back()->Ask(R"({"cmd":"host_state","request_id":"first"})");
    ASSERT_EQ(AnswerMember(answer, "type"), "host_state_result") << i << " " << answer.value_or("(closed)");
  }
  // Every peer but one speaks again: that one, neither the first nor the last to connect,
  // has been silent longest.
  constexpr size_t kQuiet = 20;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i == kQuiet) continue;
    const auto answer = peers[i]->Ask(R"({"cmd":"host_state","request_id":"second"})");
    ASSERT_EQ(AnswerMember(answer, "request_id"), "second") << i;
  }
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"host_state"},"expect":"host_state_result"}]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data << Log("socketclient.log");
  EXPECT_TRUE(peers[kQuiet]->ClosedBy(std::chrono::steady_clock::now() + 60s));
  const std::string port = std::to_string(port_);
  EXPECT_NE(Log("socketclient.log")
                .find("PID=" + port + " CID=" + std::to_string(kQuiet + 1) +
                      " closing: channel full and its peer was silent longest; CID=65 takes its place"),
            std::string::npos)
      << Log("socketclient.log");
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i == kQuiet) continue;
    const auto answer = peers[i]->Ask(R"({"cmd":"host_state","request_id":"third"})");
    EXPECT_EQ(AnswerMember(answer, "request_id"), "third") << i;
  }
}

// A device channel named in data/channels.json, whose devices may wait for the host to
// speak first.
class ShellRuntimeWithDeviceChannel : public ShellRuntimeWithChannelsFile {
 protected:
  void WriteDataFiles() override {
    std::filesystem::create_directories(dir_.path() / "data");
    std::ofstream(dir_.path() / "data" / "channels.json") << R"([
      {"section":"device.south","kind":"SOCKET","role":"SOUTH","pid":43,
       "settings":{"socket.endpoint":"server","socket.bind":"127.0.0.1:0",
                   "socket.hb_interval_ms":0,"socket.hb_timeout_ms":35000}}])";
  }
};

// A full device channel refuses a newcomer rather than let a silent device go, and keeps
// its silent devices past the shell channel's 30 s, until its own heartbeat time-out.
TEST_F(ShellRuntimeWithDeviceChannel, KeepsItsSilentPeersAndRefusesANewcomerWhenFull) {
  const int port = ListeningPort(43);
  ASSERT_GT(port, 0) << Log("socketclient.log");
  std::vector<std::unique_ptr<ShellPeer>> devices;
  for (int i = 0; i < 64; ++i) {
    devices.push_back(std::make_unique<ShellPeer>(port));
    ASSERT_TRUE(devices.back()->connected()) << i;
  }
  ASSERT_TRUE(WaitForLog("socketclient.log", "PID=43 CID=64 connected", 60s)) << Log("socketclient.log");
  ShellPeer late(port);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(late.ClosedBy(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(WaitForLog("socketclient.log", "refused: 64 connections", 30s)) << Log("socketclient.log");
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  for (size_t i = 0; i < devices.size(); ++i) EXPECT_TRUE(devices[i]->ClosedBy(deadline)) << i;
  EXPECT_TRUE(WaitForLog("socketclient.log", "PID=43 CID=64 closing: heartbeat timeout", 30s))
      << Log("socketclient.log");
  const std::string log = Log("socketclient.log");
  EXPECT_EQ(log.find("closing: channel full"), std::string::npos) << log;
  EXPECT_EQ(log.find("closing: no complete frame"), std::string::npos) << log;
}

// What the shell's reader counts as brackets: those outside strings and comments. A
// command quoting a lone bracket is answered; a text unbalanced outside its strings is
// not, nor one whose nesting a quote inside a comment would hide from the depth bound.
TEST_F(ShellRuntime, BracketsInsideStringsAndCommentsLeaveACommandWhole) {
  const std::string head = R"({"cmd":"host_state","request_id":"r1")";
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const struct {
    const char* name;
    std::string body;
    bool answered;  // else refused as bad_json
  } cases[] = {
      {"a lone bracket in a string", head + R"(,"x":"see [1"})", true},
      {"a closed bracket in a string", head + R"(,"x":"see [1]"})", true},
      {"a lone brace in a string", head + R"(,"x":"}"})", true},
      {"a lone brace in a member name", head + R"(,"{":1})", true},
      {"an escaped quote before a bracket", head + R"(,"x":"say \"[\""})", true},
      {"an escaped backslash before a bracket", head + R"(,"x":"C:\\dir\\[1"})", true},
      {"a bracket in a comment", head + R"( /* [ */})", true},
      {"a bracket after the object", head + "}]", false},
      {"a bracket after a string an escaped backslash ends", head + R"(,"x":"\\"}])", false},
      {"one bracket short", head + R"(,"x":[1})", false},
      {"nesting behind a quote in a comment", head + R"(,"x":/* " */)" + deep + R"(/* " */})", false},
  };
  ShellPeer shell(port_);
  ASSERT_TRUE(shell.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = shell.Ask(c.body);
    ASSERT_TRUE(answer.has_value()) << "no answer; the runtime "
                                    << (::kill(runtime_->pid(), 0) == 0 ? "runs" : "is gone");
    if (c.answered) {
      EXPECT_EQ(AnswerMember(answer, "type"), "host_state_result") << *answer;
      EXPECT_EQ(AnswerMember(answer, "status"), "ok") << *answer;
      EXPECT_EQ(AnswerMember(answer, "request_id"), "r1") << *answer;
    } else {
      EXPECT_EQ(AnswerMember(answer, "error"), "bad_json") << *answer;
    }
  }
}

// A text as the member of a JSON object: quotes, backslashes and control bytes escaped,
// every other byte as it is (the shell's reader takes any byte in a string).
std::string AsJsonString(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The public JSON parsing suite over the shell socket of the real runtime: each document
// as a member of a host_state command, as a frame's whole body, and, where it is an
// object, as the text of a device command, which the manager reads with RapidJSON. y_
// documents are taken, n_ ones refused except where a reader's rule takes them (named in
// legacy/xmbs/json_suite_testing.h), i_ ones either way; the runtime answers throughout.
TEST_F(ShellRuntime, ReadsThePublicJsonSuiteAsItsReadersRulesSay) {
  namespace js = xmbs::jsonsuite;
  const std::vector<js::SuiteDocument> suite = js::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << js::kJsonSuiteAbsent;
  ShellPeer shell(port_);
  ASSERT_TRUE(shell.connected());
  std::vector<std::string> wrong;
  // Whether an n_ document is taken as the suite's name says, or as a listed rule says.
  auto judge = [&](const js::SuiteDocument& d, bool taken, std::string_view rule, const char* how) {
    if (d.Valid() && !taken) wrong.push_back(d.name + " " + how + ": refused");
    if (d.Invalid() && taken != !rule.empty())
      wrong.push_back(d.name + " " + how + (taken ? ": taken" : ": refused, though " + std::string(rule)));
  };
  for (size_t i = 0; i < suite.size(); ++i) {
    const js::SuiteDocument& d = suite[i];
    const std::string id = "d" + std::to_string(i);
    const auto member = shell.Ask(R"({"cmd":"host_state","request_id":")" + id + R"(","x":)" + d.text + "}");
    ASSERT_TRUE(member.has_value()) << d.name << ": no answer";
    judge(d, AnswerMember(member, "request_id") == id,
          js::TakenBy(js::kLibraryReaderTakes, d.name, js::kAsMember), "as a member");
    // As the whole body only an object is a command: it names none, so it is unknown.
    const auto whole = shell.Ask(d.text);
    ASSERT_TRUE(whole.has_value()) << d.name << ": no answer";
    const std::string error = AnswerMember(whole, "error");
    EXPECT_TRUE(error == "unknown_command" || error == "bad_json") << d.name << " " << *whole;
    const bool object = d.text.find_first_not_of(" \t\r\n") != std::string::npos &&
                        d.text[d.text.find_first_not_of(" \t\r\n")] == '{';
    if (object || d.Invalid())
      judge(d, error == "unknown_command", js::TakenBy(js::kLibraryReaderTakes, d.name, js::kAsFrameBody),
            "as the body");
  }
  // The manager reads a device command's text as an object with RapidJSON; a device it
  // does not know is named once the text was read.
  std::vector<std::pair<size_t, std::string>> sent;
  for (size_t i = 0; i < suite.size(); ++i) {
    const js::SuiteDocument& d = suite[i];
    const size_t start = d.text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || d.text[start] != '{') continue;
    const std::string dev = std::to_string(70000 + i);
    const auto answer = shell.Ask(R"({"cmd":"device_control","dev_id":)" + dev + R"(,"command":)" +
                                  AsJsonString(d.text) + "}");
    ASSERT_EQ(AnswerMember(answer, "type"), "device_control_result") << d.name << " " << answer.value_or("");
    sent.emplace_back(i, dev);
  }
  ASSERT_GT(sent.size(), 40u);
  auto read_by_manager = [&](const std::string& dev, const std::string& log) -> std::optional<bool> {
    if (log.find("AE device node not found dev=" + dev + "\n") != std::string::npos) return true;
    if (log.find("AE Cmd Parse Error dev=" + dev + " ") != std::string::npos) return false;
    return std::nullopt;
  };
  // The manager takes its messages in order: once the last is read, all are.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!read_by_manager(sent.back().second, Log("managerclient.log")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  const std::string manager_log = Log("managerclient.log");
  for (const auto& [i, dev] : sent) {
    const auto taken = read_by_manager(dev, manager_log);
    if (!taken) {
      wrong.push_back(suite[i].name + " as a device command: not read");
      continue;
    }
    judge(suite[i], *taken, js::TakenBy(js::kRapidJsonTakes, suite[i].name, js::kAlone),
          "as a device command");
  }
  std::string listed;
  for (const std::string& w : wrong) listed += w + "\n";
  EXPECT_EQ(listed, "");
  EXPECT_EQ(AnswerMember(shell.Ask(R"({"cmd":"host_state"})"), "type"), "host_state_result");
}

std::string Repeated(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() + 1 <= bytes) {
    if (!out.empty()) out += ',';
    out += unit;
  }
  return out;
}

// One request's peak cost, whatever its shape: the runtime's peak growth while it receives
// and handles the command (and the modules it hands the command to read it) stays within
// eight times the bytes plus 64 MiB. Bodies built so that the library's value tree would
// cost about a hundred times their bytes are still answered as before, or, where a command
// would hand on more than that bound allows, answered "request_too_large".
TEST_F(ShellRuntime, PeakMemoryOfOneRequestStaysWithinEightTimesItsBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory resident";
#endif
  constexpr size_t kMiB = size_t{1} << 20, kBig = 31 * kMiB;
  auto host_state = [](const std::string& pad) { return R"({"cmd":"host_state","pad":)" + pad + "}"; };
  // "pause" is an action the skill module reads and logs as ignored: its log line says it is done.
  auto control = [](const std::string& pad) {
    return R"({"cmd":"runtime_control","action":"pause","job_id":"mem-job","pad":)" + pad + "}";
  };
  std::string keys = "{";
  for (size_t i = 0; keys.size() + 16 < kBig; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  keys += "}";
  const std::string deep_unit = std::string(500, '[') + std::string(500, ']');
  struct Case {
    const char* name;
    std::string body;
    const char* answer;
    bool handed_on;  // posted to the workflow engine and the skill module
  };
  const Case cases[] = {
      {"empty objects", host_state("[" + Repeated("{}", kBig) + "]"), "\"host_state_result\"", false},
      {"empty arrays", host_state("[" + Repeated("[]", kBig) + "]"), "\"host_state_result\"", false},
      {"many small keys", host_state(keys), "\"host_state_result\"", false},
      {"a long string", host_state("\"" + std::string(kBig, 'x') + "\""), "\"host_state_result\"", false},
      {"deep nesting, many times", host_state("[" + Repeated(deep_unit, kBig) + "]"), "\"host_state_result\"",
       false},
      {"empty objects handed on", control("[" + Repeated("{}", kMiB / 5) + "]"), "\"accepted\"", true},
      {"a long string handed on", control("\"" + std::string(8 * kMiB, 'x') + "\""), "\"accepted\"", true},
      {"empty objects too many to hand on", control("[" + Repeated("{}", kBig) + "]"), "request_too_large",
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {  // each case in a runtime of its own: freed memory stays with the allocator
      TearDown();
      std::filesystem::remove_all(dir_.path() / "log");  // the next runtime's lines only
      SetUp();
    }
    const pid_t pid = runtime_->pid();
    const int fd = base::testkit::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string frame = veskcore::socketipc::EncodeFrame(0x80, c.body);
    const base::testkit::PeakProbe peak(pid);
    ASSERT_TRUE(peak.ok());
    ASSERT_TRUE(veskcore::socketipc::WriteAll(fd, frame).has_value());
    veskcore::socketipc::FdReader in(fd, std::chrono::steady_clock::now() + 120s);
    std::string answer;
    for (;;) {
      auto f = veskcore::socketipc::DecodeFrame(in);
      ASSERT_TRUE(f.has_value()) << Log("socketclient.log");
      if (f->payload.find("_result") != std::string::npos || f->payload.find("_ack") != std::string::npos) {
        answer = f->payload;
        break;
      }
    }
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    if (c.handed_on) {
      // Both modules have read it: the skill module says so, and the workflow engine takes
      // the re-sync of a later command only after it.
      EXPECT_TRUE(WaitForLog("skillcallmodule.log", "control action=pause ignored", 60s));
      ASSERT_TRUE(veskcore::socketipc::WriteAll(
                      fd, veskcore::socketipc::EncodeFrame(0x80, R"({"cmd":"active_jobs"})"))
                      .has_value());
      const std::string resync = "handle message=0x402D00CF";
      const auto until = std::chrono::steady_clock::now() + 60s;
      auto count = [&] {
        const std::string log = Log("workflowengine.log");
        size_t n = 0;
        for (size_t at = log.find(resync); at != std::string::npos; at = log.find(resync, at + 1)) ++n;
        return n;
      };
      while (count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      EXPECT_GE(count(), 2u) << Log("workflowengine.log");
    }
    const size_t growth = static_cast<size_t>(std::max(peak.GrowthKiB(), 0L)) * 1024;
    ::close(fd);
    RecordProperty(std::string("peak_growth_bytes_") + std::to_string(i), std::to_string(growth));
    EXPECT_LE(growth, 8 * c.body.size() + 64 * kMiB)
        << growth / kMiB << " MiB for " << c.body.size() / kMiB << " MiB ("
        << growth / std::max<size_t>(c.body.size(), 1) << "x)";
  }
}

// An address the shell socket cannot bind leaves the runtime running without it, with one
// line on standard error that names the variable and says why.
class ShellRuntimeUnbindable : public ShellRuntime, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ShellAddress() override {
    const std::string p = GetParam();
    if (p == "held") return "127.0.0.1:" + std::to_string(held_.port());
    return p;
  }
  bool WaitsForListening() override { return false; }
  base::testkit::HeldPort held_;
};

TEST_P(ShellRuntimeUnbindable, SaysWhyOnStandardErrorAndRunsWithoutTheShellSocket) {
  ASSERT_NE(held_.port(), 0);
  const std::string addr = ShellAddress();
  const std::string why = std::string(GetParam()) == "held" ? "address already in use"
                          : addr.ends_with("-5")            ? "port -5 is outside 0-65535"
                                                            : "port 70000 is outside 0-65535";
  ASSERT_TRUE(WaitForFile("stdout.txt", "\"status\":\"started\"", 60s)) << Slurp(dir_.File("stderr.txt"));
  EXPECT_EQ(Slurp(dir_.File("stderr.txt")), "VeskCoreLegacyXMBS: TESSI_DESKTOP_SOCKET_ADDR=" + addr +
                                                " cannot be bound (" + why +
                                                "); the desktop shell socket is off\n");
  // Still running (--stay), and nothing listens for the shell.
  EXPECT_EQ(::kill(runtime_->pid(), 0), 0);
  EXPECT_EQ(Log("socketclient.log").find("listening on"), std::string::npos) << Log("socketclient.log");
}

INSTANTIATE_TEST_SUITE_P(Addresses, ShellRuntimeUnbindable,
                         ::testing::Values("held", "127.0.0.1:70000", "127.0.0.1:-5"));

}  // namespace
}  // namespace legacy::shell
