#include "legacy/shell/socket_comm_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/child_process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_def.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/devices/wifi_info.h"
#include "legacy/shell/cloud_requests.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace legacy::shell {
namespace {

using namespace std::chrono_literals;
namespace sipc = veskcore::socketipc;

constexpr int32_t kPid = 4242;

// Stands in for the workflow engine, the HTTP client and the skill module: keeps what
// it is sent.
class BusRecorder : public xmbs::XMBS_MsgQueueBase {
 public:
  struct Got {
    uint32_t msg_id = 0;
    std::string text;
    uint32_t word = 0;
    bool has_word = false;
  };
  explicit BusRecorder(uint32_t id) : XMBS_MsgQueueBase(nullptr) {
    EXPECT_TRUE(xmbs::XMBS_RegisterModule(this, id));
    Start();
  }
  ~BusRecorder() override {
    Stop();
    UnregisterModule();
  }
  int OnMessage(xmbs::XMBS_CTpdu& m) override {
    Got g;
    g.msg_id = m.msgId;
    xmbs::XMBS_CTstring t;
    if (m.GetString(kKeyText, &t) == 0) g.text = t.c_str();
    if (m.GetString(0x5A0059, &t) == 0) g.text = t.c_str();
    g.has_word = m.GetUInt(kKeyConnection, &g.word) == 0;
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(g);
    cv_.notify_all();
    return 0;
  }
  // Waits for a message with that id; the ones before it are kept.
  std::optional<Got> WaitFor(uint32_t id, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Got> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = got_.begin(); it != got_.end(); ++it)
        if (it->msg_id == id) {
          found = *it;
          got_.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Got> Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Got> out(got_.begin(), got_.end());
    got_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Got> got_;
};

// A shell client over a real loopback connection.
class Client {
 public:
  explicit Client(int port) : fd_(base::testkit::ConnectLoopback(port)) {
    connected_ = fd_ >= 0;
    const int on = 1;
    if (connected_) (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool SendRaw(const std::string& bytes) { return sipc::WriteAll(fd_, bytes).has_value(); }
  bool Send(uint8_t type, const std::string& body) { return SendRaw(sipc::EncodeFrame(type, body)); }
  // The next frame, heartbeats skipped unless asked for.
  std::optional<sipc::Frame> Next(bool heartbeats = false, std::chrono::milliseconds limit = 30s) {
    for (;;) {
      sipc::FdReader in(fd_, std::chrono::steady_clock::now() + limit);
      auto f = sipc::DecodeFrame(in);
      if (!f) {
        error_ = f.error().text();
        return std::nullopt;
      }
      if (!heartbeats && f->payload.find("\"heartbeat\"") != std::string::npos) continue;
      return *f;
    }
  }
  // True when the channel closed the connection within the limit.
  bool ClosedByPeer(std::chrono::milliseconds limit = 30s) {
    for (;;) {
      auto f = Next(true, limit);
      if (!f)
        return error_ == "EOF" || error_ == "unexpected EOF" || error_.find("reset") != std::string::npos;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string error_;
};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader r;
  r.parse(text, v);
  return v;
}

xmbs::ChannelRecord ServerChannel(int32_t pid, std::map<std::string, std::string> extra = {}) {
  xmbs::ChannelRecord r;
  r.section = "test.shell";
  r.kind = "SOCKET";
  r.pid = pid;
  r.settings["socket.endpoint"] = "server";
  r.settings["socket.bind"] = "127.0.0.1:0";
  r.settings["socket.hb_interval_ms"] = "15000";
  r.settings["socket.hb_timeout_ms"] = "360000";
  for (auto& [k, v] : extra) r.settings[k] = v;
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ShellChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<xmbs::XMBS_TraceLog>(dir_.File("socketclient.log").c_str(), 2, 50'000'000);
    module_ = std::make_unique<CSocketCommModule>(365, xmbs::XMBS_CTstring("000000SocketClient"), log_.get());
    ASSERT_TRUE(module_->Registered());
  }
  void TearDown() override {
    module_->StopAll();
    module_.reset();
  }
  int Serve(std::map<std::string, std::string> extra = {}) {
    EXPECT_NE(module_->AddPort(ServerChannel(kPid, std::move(extra))), 0);
    return module_->ListeningPort(kPid);
  }
  // Waits for the log to hold text; the log is written before what it tells is done.
  bool LogHas(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadFile(dir_.File("socketclient.log")).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool CountIs(size_t n, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (module_->ConnectionCount(kPid) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::testkit::TempDir dir_{"shell_channel"};
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<CSocketCommModule> module_;
};

TEST(ShellChannelConfig, SettingsAndTheLoopbackNarrowing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string role;
    bool allow_remote;
    std::string bind, want_role, want_endpoint;
    bool narrowed;
  };
  const Case cases[] = {
      {"loopback kept",
       {{"socket.bind", "127.0.0.1:39280"}},
       "NORTH",
       false,
       "127.0.0.1:39280",
       "NORTH",
       "",
       false},
      {"any address narrowed",
       {{"socket.bind", "0.0.0.0:5000"}},
       "",
       false,
       "127.0.0.1:5000",
       "north",
       "",
       true},
      {"any address allowed by the setting",
       {{"socket.bind", "0.0.0.0:5000"}},
       "",
       true,
       "0.0.0.0:5000",
       "north",
       "",
       false},
      {"a LAN address narrowed",
       {{"socket.bind", "192.168.1.20:7"}},
       "",
       false,
       "127.0.0.1:7",
       "north",
       "",
       true},
      {"IPv6 loopback kept", {{"socket.bind", "[::1]:7000"}}, "", false, "[::1]:7000", "north", "", false},
      {"role from the setting",
       {{"socket.bind", "localhost:1"}, {"role", "south"}},
       "",
       false,
       "localhost:1",
       "south",
       "",
       false},
      {"a client's remote is not narrowed",
       {{"socket.endpoint", "client"}, {"socket.bind", "10.0.0.1:1"}, {"socket.remote", "10.0.0.2:2"}},
       "",
       false,
       "10.0.0.1:1",
       "north",
       "client",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xmbs::ChannelRecord r;
    r.pid = 1;
    r.role = c.role;
    for (auto& [k, v] : c.settings) r.settings[k] = v;
    bool narrowed = !c.narrowed;
    const SocketChannelConfig got = ReadChannelConfig(r, c.allow_remote, &narrowed);
    EXPECT_EQ(got.bind, c.bind);
    EXPECT_EQ(got.role, c.want_role);
    EXPECT_EQ(got.endpoint, c.want_endpoint);
    EXPECT_EQ(narrowed, c.narrowed);
  }
  xmbs::ChannelRecord shell = ServerChannel(1);
  const SocketChannelConfig got = ReadChannelConfig(shell, false, nullptr);
  EXPECT_EQ(got.hb_timeout_ms, 360000) << "the channel's own value, not the default 45000";
  EXPECT_EQ(got.reconnect_ms, 3000);
  EXPECT_EQ(got.framing_mode, "idle");
}

TEST(ShellChannelLog, SecretsAreMaskedInLogLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string shows, hides;
  };
  const Case cases[] = {
      {"password", R"({"account":"a","password":"hunter2hunter2"})", R"("password":"***")", "hunter2"},
      {"upper-case key", R"({"AccountPWD":"p4ssw0rd-long"})", R"("AccountPWD":"***")", "p4ss"},
      {"a login's password as a number", R"({"account":"a","password":20261218})", R"("password":"***")",
       "20261218"},
      {"nested token", R"({"injected_parameters":{"auth_token":"tok-1234567890"}})", "***7890", "tok-123"},
      {"session id in an array", R"([{"session_id":"sess-abcdefghij"}])", "***ghij", "sess-abc"},
      {"nothing secret is left as it is", R"({"cmd":"runtime_control","wf_id":"w"})",
       R"({"cmd":"runtime_control","wf_id":"w"})", "***"},
      {"a long text shows its size only", R"({"password":")" + std::string(3000, 'x') + "\"}", "(3015 bytes)",
       "xxxx"},
      {"unparsable with a secret's name", R"({"password":"abc)", "unparsable", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = MaskedForLog(c.text);
    EXPECT_NE(got.find(c.shows), std::string::npos) << got;
    EXPECT_EQ(got.find(c.hides), std::string::npos) << got;
  }
}

TEST_F(ShellChannel, APidBelowOneIsRefused) {
  EXPECT_EQ(module_->AddPort(ServerChannel(0)), 0);
  EXPECT_EQ(module_->AddPort(ServerChannel(-5)), 0);
  EXPECT_TRUE(LogHas("[Socket] invalid pid\n"));
}

TEST_F(ShellChannel, CommandsAnswerAndPostWithTheConnectionsOwnWord) {
  BusRecorder workflow(378), http(359), skill(377);
  Client c(Serve());
  ASSERT_TRUE(c.connected());
  // The connection's word, learnt from the first binding command.
  ASSERT_TRUE(c.Send(kFrameNamedCommand, R"({"cmd":"active_jobs"})"));
  auto first = workflow.WaitFor(0x402D00CF);
  ASSERT_TRUE(first.has_value());
  const uint32_t word = first->word;
  EXPECT_EQ(word >> 16, static_cast<uint32_t>(kPid));
  EXPECT_NE(word & 0xFFFF, 0u);
  ASSERT_TRUE(skill.WaitFor(0x402D00CF).has_value());

  struct Post {
    BusRecorder* to;
    uint32_t id;
    std::string text_has;
  };
  struct Case {
    const char* name;
    uint8_t type;
    std::string body;
    std::string reply_has;  // empty: no answer from the channel itself
    std::vector<Post> posts;
  };
  // Every body names another connection; none of them may be used.
  const std::string fake = R"("pid":7,"cid":9,"connection":458761,"AssistantSocketPID":7)";
  const Case cases[] = {
      {"runtime_control without a target",
       kFrameNamedCommand,
       R"({"cmd":"runtime_control","action":"done",)" + fake + "}",
       "runtime_control_target_required",
       {}},
      {"runtime_control normalised",
       kFrameNamedCommand,
       R"({"cmd":"runtime_control","action":"done","job_id":"j1",)" + fake + "}",
       R"("action":"finish")",
       {{&workflow, 0x402D00CF, ""},
        {&skill, 0x402D00CF, ""},
        {&workflow, 0x402D00CA, R"("wf_id":"j1")"},
        {&skill, 0x402D00C4, R"("action":"finish")"}}},
      {"runtime_control submit",
       kFrameNamedCommand,
       R"({"cmd":"runtime_control","action":"submit","workflow_id":"w2"})",
       R"("action":"submit_input")",
       {{&workflow, 0x402D00CA, R"("action":"submit_input")"}, {&skill, 0x402D00C4, R"("wf_id":"w2")"}}},
      {"workflow_run",
       kFrameNamedCommand,
       R"({"cmd":"workflow_run","workflow":{"id":"w"},)" + fake + "}",
       "",
       {{&workflow, 0x402D00CF, ""}, {&workflow, 0x402D00C8, R"("workflow":{"id":"w"})"}}},
      {"authorisation without a step",
       kCmdAuthorisation,
       R"({"wf_id":"w","action":"approve"})",
       "missing_wf_step_action",
       {}},
      {"authorisation unparsable", kCmdAuthorisation, "{not json", "bad_auth_callback_json", {}},
      {"authorisation approved in any case",
       kCmdAuthorisation,
       R"({"wf_id":"w","step_id":"s","action":"APPROVE","session_id":"sess","confirm_id":"c1","injected_parameters":{"auth_token":"tk"}})",
       "",
       {{&workflow, 0x402D00CF, ""}, {&workflow, 0x402D00C9, R"("approved":true)"}}},
      {"workflow control without an action",
       kCmdWorkflowControl,
       R"({"wf_id":"w"})",
       "missing_wf_action",
       {}},
      {"workflow control unparsable", kCmdWorkflowControl, "[", "bad_workflow_control_json", {}},
      {"workflow control cancel reaches the skill module too",
       kCmdWorkflowControl,
       R"({"wf_id":"w","action":"cancel"})",
       "",
       {{&workflow, 0x402D00CA, R"("action":"cancel")"}, {&skill, 0x402D00C4, R"("wf_id":"w")"}}},
      {"schedule without payload",
       kFrameNamedCommand,
       R"({"cmd":"schedule_upsert"})",
       "payload_required",
       {}},
      {"schedule missing cron",
       kFrameNamedCommand,
       R"({"cmd":"schedule_upsert","payload":{"job_id":"j","task_name":"n","task_type":"skill_trigger"}})",
       "job_id_task_name_task_type_cron_required",
       {}},
      {"schedule bad type",
       kFrameNamedCommand,
       R"({"cmd":"schedule_upsert","payload":{"job_id":"j","task_name":"n","task_type":"x","cron":"* * * * *"}})",
       "unsupported_task_type",
       {}},
      {"schedule pipeline without source",
       kFrameNamedCommand,
       R"({"cmd":"schedule_upsert","payload":{"job_id":"j","task_name":"n","task_type":"skill_pipeline","cron":"* * * * *"}})",
       "source_skill_code_job_id_output_name_required",
       {}},
      {"schedule accepted",
       kFrameNamedCommand,
       R"({"cmd":"schedule_upsert","payload":{"job_id":" j ","task_name":"n","task_type":"skill_trigger","cron":"0 * * * *"}})",
       R"("status":"accepted")",
       {{&workflow, 0x402D00CA, R"("action":"upsert")"}}},
      {"login reaches the HTTP client",
       kCmdLogin,
       R"({"account":"13800000000","password":"s3cret-pass","request_id":"r1"})",
       "",
       {{&http, 0x002D0013, ""}}},
      {"assistant chat",
       kFrameNamedCommand,
       R"({"cmd":"assistant_chat","request_id":"q1","content":"hi"})",
       "",
       {{&workflow, 0x402D00CF, ""}, {&http, 0x402D00C7, R"("type":"text")"}}},
      {"skill refresh without the client's requests",
       kFrameNamedCommand,
       R"({"cmd":"refresh_skills"})",
       "http_client_not_ready",
       {}},
      {"an unknown command", kFrameNamedCommand, R"({"cmd":"format_disk"})", "unknown_command", {}},
      {"a named command that is no JSON", kFrameNamedCommand, "cmd=runtime_control", "bad_json", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Send(k.type, k.body));
    if (!k.reply_has.empty()) {
      auto reply = c.Next();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->packet_type, kFrameReply);
      EXPECT_NE(reply->payload.find(k.reply_has), std::string::npos) << reply->payload;
    }
    for (const Post& p : k.posts) {
      auto got = p.to->WaitFor(p.id);
      ASSERT_TRUE(got.has_value()) << std::hex << p.id;
      EXPECT_NE(got->text.find(p.text_has), std::string::npos) << got->text;
      if (got->has_word) {
        EXPECT_EQ(got->word, word);
      }
    }
  }
  // Nothing more was posted than the table says (a refused command posts nothing).
  for (BusRecorder* r : {&workflow, &skill})
    for (const auto& g : r->Drain()) EXPECT_TRUE(g.msg_id == 0x402D00CF) << std::hex << g.msg_id;
  // The login's password is in no log line.
  EXPECT_FALSE(LogHas("s3cret-pass", 200ms));
  EXPECT_TRUE(LogHas("\"password\":\"***\""));
}

// Stands in for the HTTP client's direct requests: counts them and answers the
// acquisition with a scripted text.
class RecordingCloudRequests : public ShellCloudRequests {
 public:
  RecordingCloudRequests() { SetShellCloudRequests(this); }
  ~RecordingCloudRequests() override { SetShellCloudRequests(nullptr); }
  void RefreshSkills() override { ++skills; }
  void RefreshWorkflows() override { ++workflows; }
  int AcquireSkill(const std::string& body, std::string* answer) override {
    last_body = body;
    *answer = acquire_answer;
    return acquire_rc;
  }
  std::atomic<int> skills{0}, workflows{0};
  std::string last_body, acquire_answer;
  int acquire_rc = 0;
};

TEST_F(ShellChannel, RefreshesAndAcquisitionRunTheHttpClientsRequestsBeforeTheyAnswer) {
  RecordingCloudRequests cloud;
  (void)devices::SmartHostData::Instance().devvar.SetText("self", "ChipID", "chip-9");
  Client c(Serve());
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* name;
    std::string body, acquire_answer;
    int acquire_rc;
    std::string reply_has;
    int skills, workflows;  // the counts after the answer
  };
  const Case cases[] = {
      {"refresh_skills", R"({"cmd":"refresh_skills"})", "", 0,
       R"({"status":"ok","type":"refresh_skills_result"})", 1, 0},
      {"sync_skills", R"({"cmd":"sync_skills"})", "", 0, R"("sync_skills_result")", 2, 0},
      {"refresh_workflows", R"({"cmd":"refresh_workflows"})", "", 0, R"("refresh_workflows_result")", 2, 1},
      {"sync_workflows", R"({"cmd":"sync_workflows"})", "", 0, R"("sync_workflows_result")", 2, 2},
      {"acquired", R"({"cmd":"acquire_skill","skill_code":"s1"})", R"({"code":200,"data":{"id":"s1"}})", 0,
       R"("data":{"id":"s1"})", 3, 2},
      {"refused by the cloud", R"({"cmd":"acquire_skill","skill_code":"s1"})", R"({"code":40001,"msg":"no"})",
       0, R"("error":"skill_acquire_refused")", 3, 2},
      {"cloud unreachable", R"({"cmd":"acquire_skill","skill_code":"s1"})", "", -1,
       R"("error":"skill_acquire_unreachable")", 3, 2},
      {"no skill code", R"({"cmd":"acquire_skill"})", "", 0, R"("error":"skill_code_required")", 3, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cloud.acquire_answer = k.acquire_answer;
    cloud.acquire_rc = k.acquire_rc;
    ASSERT_TRUE(c.Send(kFrameNamedCommand, k.body));
    auto reply = c.Next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->payload.find(k.reply_has), std::string::npos) << reply->payload;
    EXPECT_EQ(cloud.skills.load(), k.skills);
    EXPECT_EQ(cloud.workflows.load(), k.workflows);
  }
  EXPECT_NE(cloud.last_body.find(R"("gateway_id":"chip-9")"), std::string::npos) << cloud.last_body;
  EXPECT_EQ(cloud.last_body.find("\"cmd\""), std::string::npos) << cloud.last_body;
}

// The router's tools replaced by the recording stand-in, their waits by nothing.
class RouterToolsStandIn {
 public:
  explicit RouterToolsStandIn(const std::string& log) : saved_(devices::GetRouterTools()), log_(log) {
    // A helper gets only allow-listed variables: a wrapper names the log to the stand-in.
    const std::string tool = log + ".tool";
    std::ofstream(tool) << "#!/bin/sh\nexport TESSI_TEST_ROUTER_LOG='" << log << "'\nexec /usr/bin/python3 '"
                        << TESSIVA_TESTDATA_DIR << "/router_tool.py' \"$@\"\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    devices::RouterTools& t = devices::GetRouterTools();
    t.survey_start = {tool, "iwpriv", "ra0", "set", "SiteSurvey=1"};
    t.survey_list = {tool, "iwpriv", "ra0", "get_site_survey"};
    t.config_tool = tool;
    t.network_restart = {tool, "network", "restart"};
    t.wait = [](int32_t) {};
  }
  ~RouterToolsStandIn() { devices::GetRouterTools() = saved_; }
  // The calls after the site surveys, one JSON array of arguments a line.
  std::vector<std::string> ConfigCalls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.find("iwpriv") == std::string::npos) out.push_back(line);
    return out;
  }
  size_t Surveys() const {
    size_t n = 0;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) n += line.find("get_site_survey") != std::string::npos;
    return n;
  }

 private:
  devices::RouterTools saved_;
  std::string log_;
};

TEST_F(ShellChannel, HostWifiAndHeadlessProvisioningConfigureTheRouterOnTheBestChannel) {
  RouterToolsStandIn router(dir_.File("router.jsonl"));
  BusRecorder http(359);
  Client c(Serve());
  ASSERT_TRUE(c.connected());
  const std::vector<std::string> want = {
      R"(["set", "wireless.apcli0.ssid=HomeNet"])", R"(["set", "wireless.apcli0.key=wifi-secret-1"])",
      R"(["set", "wireless.radio0.channel=11"])", R"(["commit", "wireless"])", R"(["network", "restart"])"};

  // 37: the SSID percent-decoded, the strongest of three surveys' entries for it.
  ASSERT_TRUE(c.Send(kCmdHostWifi, R"({"ssid":"Home%4Eet","password":"wifi-secret-1"})"));
  auto reply = c.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->payload.find(R"("status":"ok")"), std::string::npos) << reply->payload;
  EXPECT_EQ(router.Surveys(), 3u);
  EXPECT_EQ(router.ConfigCalls(), want);

  // 87 without a target network only reports the current one.
  ASSERT_TRUE(c.Send(kCmdHeadlessProvision, R"({"request_id":"H0"})"));
  reply = c.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->payload.find(R"("status":"idle")"), std::string::npos) << reply->payload;
  EXPECT_NE(reply->payload.find("current_wifi_ssid"), std::string::npos) << reply->payload;

  // 87 with one: the provisioning state names this connection, the router is set up the
  // same way, and the bind goes to the HTTP client with the request id.
  const std::string body = R"({"target_ssid":"HomeNet","target_password":"wifi-secret-1","request_id":"H1",)"
                           R"("session_id":"S-H1","account":"13800000001","pid":7,"cid":9})";
  ASSERT_TRUE(c.Send(kCmdHeadlessProvision, body));
  reply = c.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->payload.find(R"("status":"accepted")"), std::string::npos) << reply->payload;
  auto bind = http.WaitFor(0x002D0013);
  ASSERT_TRUE(bind.has_value());
  EXPECT_EQ(bind->word >> 16, static_cast<uint32_t>(kPid));
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  EXPECT_EQ(self.GetInt("self", "HeadlessProvisionActive", 0), 1);
  EXPECT_EQ(self.GetInt("self", "HeadlessProvisionSocketPID", 0), kPid);
  EXPECT_EQ(static_cast<uint32_t>(self.GetInt("self", "HeadlessProvisionSocketCID", 0)), bind->word & 0xFFFF);
  EXPECT_EQ(self.GetText("self", "HeadlessProvisionReqID"), "H1");
  EXPECT_EQ(self.GetText("self", "HeadlessProvisionSession"), "S-H1");
  EXPECT_EQ(self.GetText("self", "HeadlessProvisionTargetSSID"), "HomeNet");
  auto calls = router.ConfigCalls();
  ASSERT_EQ(calls.size(), 2 * want.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(want.size()), calls.end()), want);

  ClearHeadlessProvisionState();
  EXPECT_EQ(self.GetInt("self", "HeadlessProvisionActive", 1), 0);
  EXPECT_EQ(self.GetInt("self", "HeadlessProvisionSocketPID", 1), 0);
  EXPECT_EQ(self.GetText("self", "HeadlessProvisionReqID"), "");
  EXPECT_EQ(self.GetText("self", "HeadlessProvisionTargetSSID"), "");
  EXPECT_FALSE(LogHas("wifi-secret-1", 200ms));
}

TEST_F(ShellChannel, FramesOtherModulesAddressReachTheirConnection) {
  const int port = Serve();
  Client a(port), b(port);
  ASSERT_TRUE(a.connected() && b.connected());
  ASSERT_TRUE(CountIs(2));
  // Learn a's cid from the word its command posts.
  BusRecorder workflow(378);
  ASSERT_TRUE(a.Send(kFrameNamedCommand, R"({"cmd":"active_jobs"})"));
  auto bound = workflow.WaitFor(0x402D00CF);
  ASSERT_TRUE(bound.has_value());
  auto post = [&](uint32_t id, const char* text, uint32_t word, int32_t pid, std::optional<uint32_t> type) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.receiver = 365;
    if (text != nullptr) m.SetString(kKeyText, text);
    m.SetUInt(kKeyConnection, word);
    m.SetInt(kKeyShellPid, pid);
    if (type) m.SetUInt(kKeyFrameType, *type);
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(365, m));
  };
  post(kMsgSkillUiRender, "{\"n\":1}\n", bound->word, 0, std::nullopt);
  auto f = a.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->packet_type, 0x51) << "the default type";
  EXPECT_EQ(f->payload, "{\"n\":1}") << "one final line feed removed";
  post(kMsgSendSocketCmd, "", bound->word, 0, 0x49);  // empty: skipped
  post(kMsgSendSocketCmd, "{\"n\":2}", 0, 0, 0x49);   // no pid: skipped
  post(kMsgSendSocketCmd, "{\"n\":3}", bound->word, 0, 0x49);
  f = a.Next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->packet_type, 0x49);
  EXPECT_EQ(f->payload, "{\"n\":3}");
  // Word 0 with the channel's pid: every connection of the channel.
  post(kMsgSkillUiRender, "{\"n\":4}", 0, kPid, 0x5F);
  for (Client* c : {&a, &b}) {
    f = c->Next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, "{\"n\":4}");
  }
  EXPECT_TRUE(LogHas("SendSocketCmd skipped"));
  EXPECT_TRUE(Socket_SendJsonFrame(module_.get(), kPid, nullptr, 1, 0x51) == false);
  EXPECT_TRUE(LogHas("Socket_SendJsonFrame drop: null json"));
}

TEST_F(ShellChannel, HostilePeersAreClosedOrBounded) {
  const int port = Serve();
  {
    SCOPED_TRACE("a length over the limit closes the connection");
    Client c(port);
    ASSERT_TRUE(c.SendRaw(std::string("\xAA\x1B\x1B\x1B\x7F\xFF\xFF\xFF\x80", 9)));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_TRUE(LogHas("connection closed"));
  }
  {
    SCOPED_TRACE("a trickling peer is served when its frame is whole");
    Client c(port);
    const std::string frame = sipc::EncodeFrame(kFrameNamedCommand, R"({"cmd":"runtime_control"})");
    for (char ch : frame) ASSERT_TRUE(c.SendRaw(std::string(1, ch)));
    auto reply = c.Next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->payload.find("runtime_control_target_required"), std::string::npos);
  }
  {
    SCOPED_TRACE("an integer no 64-bit signed number holds names nothing");
    Client c(port);
    for (const char* body : {R"({"cmd":18446744073709551615})", R"({"cmd":1e19})"}) {
      ASSERT_TRUE(c.Send(kFrameNamedCommand, body));
      auto reply = c.Next();
      ASSERT_TRUE(reply.has_value()) << body;
      EXPECT_NE(reply->payload.find("unknown_command"), std::string::npos) << body;
    }
    ASSERT_TRUE(c.Send(kFrameNamedCommand, R"({"cmd":"runtime_control","wf_id":-1e19})"));
    auto reply = c.Next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->payload.find("runtime_control_target_required"), std::string::npos);
  }
  {
    SCOPED_TRACE("noise does not grow the connection's buffer nor stop later frames");
    Client c(port);
    ASSERT_TRUE(c.SendRaw(std::string(4 << 20, '\x55')));
    ASSERT_TRUE(c.Send(kFrameNamedCommand, R"({"cmd":"runtime_control"})"));
    EXPECT_TRUE(c.Next().has_value());
  }
  {
    // A web page can make the browser post to this port, and the frame start is searched
    // for: the body would be run as the shell's command.
    SCOPED_TRACE("an HTTP request is closed and its body's frame not run");
    const std::string frame = sipc::EncodeFrame(kFrameNamedCommand, R"({"cmd":"runtime_control"})");
    for (const char* method : {"POST", "GET", "OPTIONS"}) {
      SCOPED_TRACE(method);
      Client c(port);
      ASSERT_TRUE(c.SendRaw(std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1:39280\r\n" +
                            "Origin: https://site.example\r\nContent-Type: text/plain\r\n" +
                            "Content-Length: " + std::to_string(frame.size()) + "\r\n\r\n" + frame));
      const auto reply = c.Next();  // the command's answer, or the end of the connection
      EXPECT_FALSE(reply.has_value()) << reply->payload;
      if (!reply) {
        EXPECT_TRUE(c.ClosedByPeer());
      }
    }
    EXPECT_TRUE(LogHas("HTTP request; connection closed"));
  }
  ASSERT_TRUE(CountIs(0));
  {
    SCOPED_TRACE("at most 64 connections per channel; a newcomer takes the place of one that sent no frame");
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 70; ++i) many.push_back(std::make_unique<Client>(port));
    // Connections are accepted in the order they were made: the first six, silent, made room.
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(many[i]->ClosedByPeer()) << i;
    EXPECT_TRUE(LogHas("closing: channel full and it sent no frame"));
    ASSERT_TRUE(CountIs(kMaxConnectionsPerChannel));
    // The other 64 are served; once every one of them has sent a frame, a newcomer takes
    // the place of the one silent longest, here the first of them to have sent.
    for (size_t i = 6; i < many.size(); ++i) {
      ASSERT_TRUE(many[i]->Send(kFrameNamedCommand, R"({"cmd":"runtime_control"})"));
      EXPECT_TRUE(many[i]->Next().has_value()) << i;
    }
    Client late(port);
    ASSERT_TRUE(late.Send(kFrameNamedCommand, R"({"cmd":"runtime_control"})"));
    EXPECT_TRUE(late.Next().has_value());
    EXPECT_TRUE(many[6]->ClosedByPeer());
    EXPECT_TRUE(LogHas("closing: channel full and its peer was silent longest"));
    // The one let go leaves the count once its own thread has seen the close.
    EXPECT_TRUE(CountIs(kMaxConnectionsPerChannel)) << module_->ConnectionCount(kPid);
    many.clear();
    late.Close();
    ASSERT_TRUE(CountIs(0));
  }
  // Everything let go: a new client is served as the first was.
  Client c(port);
  ASSERT_TRUE(c.Send(kFrameNamedCommand, R"({"cmd":"runtime_control"})"));
  EXPECT_TRUE(c.Next().has_value());
}

TEST_F(ShellChannel, HeartbeatsGoOutAndASilentConnectionIsClosed) {
  const int port = Serve({{"socket.hb_interval_ms", "100"}, {"socket.hb_timeout_ms", "1500"}});
  Client silent(port), talking(port);
  std::set<int> cids;
  for (Client* c : {&silent, &talking}) {
    auto hb = c->Next(true);
    ASSERT_TRUE(hb.has_value());
    const Json::Value v = Parse(hb->payload);
    EXPECT_EQ(v["type"].asString(), "heartbeat");
    EXPECT_EQ(v["pid"].asInt(), kPid);
    cids.insert(v["cid"].asInt());
  }
  EXPECT_EQ(cids.size(), 2u) << "two live connections never share a cid";
  // The talking client keeps its connection open past the time-out by sending.
  std::atomic<bool> stop{false};
  std::thread keep([&] {
    while (!stop) {
      (void)talking.Send(kFrameNamedCommand, R"({"cmd":"host_state"})");
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_TRUE(silent.ClosedByPeer(60s));
  EXPECT_TRUE(LogHas("closing: heartbeat timeout"));
  EXPECT_TRUE(CountIs(1));
  stop = true;
  keep.join();
}

// A device on a device channel is no desktop shell: a frame in the shell's form from it
// (here the host state command, which sets "self" RunningState) runs nothing, whether
// the device connects to a channel of role south or the channel dials the device.
TEST_F(ShellChannel, DeviceChannelsRunNoShellCommands) {
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const std::string command =
      sipc::EncodeFrame(kFrameNamedCommand, R"({"cmd":"host_state","RunningState":14})");
  std::string hex;
  for (const unsigned char b : command) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  const std::string port_file = dir_.File("device.port");
  auto device = base::testkit::ChildProcess::Start(
      "/usr/bin/python3", {std::string(TESSIVA_TESTDATA_DIR) + "/device_server.py", port_file, hex});
  ASSERT_NE(device, nullptr);
  const auto device_port = device->ReadStdoutLine(60s);
  ASSERT_TRUE(device_port.has_value());

  xmbs::ChannelRecord south = ServerChannel(kPid);
  south.role = "SOUTH";
  xmbs::ChannelRecord client;
  client.section = "test.device";
  client.kind = "SOCKET";
  client.pid = kPid + 1;
  client.settings["socket.endpoint"] = "client";
  client.settings["socket.remote"] = "127.0.0.1:" + *device_port;
  client.settings["socket.hb_timeout_ms"] = "0";
  const struct {
    const char* name;
    const xmbs::ChannelRecord& record;
    bool dial_in;  // the test connects to the channel and sends the command itself
  } cases[] = {{"server channel of role south", south, true},
               {"client channel dialling a device", client, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    self.SetInt("self", "RunningState", 3);
    ASSERT_NE(module_->AddPort(c.record), 0);
    std::optional<Client> peer;
    if (c.dial_in) {
      peer.emplace(module_->ListeningPort(c.record.pid));
      ASSERT_TRUE(peer->connected());
      ASSERT_TRUE(peer->SendRaw(command));
    }
    EXPECT_TRUE(LogHas("[Socket] PID=" + std::to_string(c.record.pid) +
                       " CID=1 shell command type=0x80 on a device channel dropped"))
        << ReadFile(dir_.File("socketclient.log"));
    EXPECT_EQ(self.GetInt("self", "RunningState", -1), 3);
  }
}

TEST_F(ShellChannel, PlcDiscoveryReachesThePlcAndBleModulesWhenTheyExist) {
  DU_PLCDiscoveryNewDevice(&devices::SmartHostData::Instance(), 0, log_.get(), nullptr, 4, 0);
  EXPECT_TRUE(LogHas("TriggerLocalSearchNewDevice -> KORVBLE skipped: module missing"));
  BusRecorder plc(370), ble(376);
  DU_PLCDiscoveryNewDevice(&devices::SmartHostData::Instance(), 7, log_.get(), module_.get(), 4, 3);
  auto p = plc.WaitFor(0x002D002A);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->word, ConnectionWord(7, 3));
  EXPECT_TRUE(ble.WaitFor(0x002D001A).has_value());
  EXPECT_TRUE(LogHas("DU_PLCDiscoveryNewDevice .....commhandle = 4,nPid=7,nCid=3"));
  EXPECT_TRUE(LogHas("TriggerLocalSearchNewDevice -> KORVBLE add new"));
}

// A device answering on TCP: the channel connects to it as a client, cuts the frames it
// sends with the packet engine and runs the receive path; a closed device is dialled again.
TEST_F(ShellChannel, DeviceFramesFromAClientChannelGoThroughThePacketEngine) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  char err[256] = {};
  auto table = devices::BuildProtocolTable(
      ReadFile(std::string(TESSIVA_SOURCE_DIR) + "/legacy/devices/testdata/protocols_fixture.json"), err,
      sizeof err, nullptr);
  ASSERT_NE(table, nullptr) << err;
  host.PublishPacketTable(table);
  devices::BuildRuntimeIndexes(host);
  auto* dev = new devices::QMD17InfoNode();
  dev->dev_id = 9601;
  dev->pid = kPid;
  dev->product_code = 4100;
  for (const char* id : {"sw.fixed", "meter.dl645"}) dev->bound_packets.push_back(host.FindPacketDefById(id));
  host.device_table[dev->dev_id] = dev;
  devices::BuildRuntimeIndexes(host);

  const std::string port_file = dir_.File("device.port");
  auto server = base::testkit::ChildProcess::Start(
      "/usr/bin/python3",
      {std::string(TESSIVA_TESTDATA_DIR) + "/device_server.py", port_file, "AA550C0101F4469A68041245334F4B"});
  ASSERT_NE(server, nullptr);
  auto line = server->ReadStdoutLine(60s);
  ASSERT_TRUE(line.has_value());
  xmbs::ChannelRecord r;
  r.section = "test.device";
  r.kind = "SOCKET";
  r.pid = kPid;
  r.settings["socket.endpoint"] = "client";
  r.settings["socket.remote"] = "127.0.0.1:" + *line;
  r.settings["socket.reconnect_ms"] = "100";
  r.settings["socket.hb_timeout_ms"] = "0";
  EXPECT_NE(module_->AddPort(r), 0);
  EXPECT_TRUE(LogHas("Final Candidates: 2")) << ReadFile(dir_.File("socketclient.log"));
  EXPECT_TRUE(LogHas("OnUp_ProductDispatch id=sw.fixed product=4100"));
  EXPECT_TRUE(LogHas("OnUp_ProductDispatch id=meter.dl645"));
  // The device hangs up after each burst; the channel dials again.
  auto second = server->ReadStdoutLine(60s);
  EXPECT_EQ(second.value_or(""), "connection 2");

  module_->StopAll();
  ASSERT_TRUE(host.device_table.RemoveKey(dev->dev_id));
  delete dev;
}

}  // namespace
}  // namespace legacy::shell
