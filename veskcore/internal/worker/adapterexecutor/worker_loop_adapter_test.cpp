// The broker loop against a real mosquitto with a password file, the credential service
// and the result callback on a fake cloud over loopback, the real adapter behind the
// executor and paho-mqtt as the cloud's publisher and presence reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/reader.h"
#include "base/testkit/child_process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"
#include "veskcore/internal/worker/mqtt_session.h"
#include "veskcore/internal/worker/worker_loop.h"

namespace veskcore::worker {
namespace {

using base::testkit::Answer;
using base::testkit::ChildProcess;
using base::testkit::FakeCloud;
using base::testkit::MosquittoBroker;
using namespace std::chrono_literals;
namespace json = base::json;

constexpr char kLoopPython[] = "/usr/bin/python3";
constexpr auto kLoopWait = 60s;
constexpr char kCallbackPath[] = "/api/v1/orvanta/results/callback";

std::string LoopTestdata(const std::string& name) {
  return std::string(TESSIVA_SOURCE_DIR) + "/veskcore/internal/worker/testdata/" + name;
}

// The connection states a worker told, in order.
class StateLog {
 public:
  ConnectionStateFunc Func() {
    return [this](std::string_view s, const base::Error* err) {
      std::lock_guard lock(mu_);
      states_.push_back(std::string(s) + (err ? ":" + err->text() : ""));
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& state, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLoopWait,
                        [&] { return std::count(states_.begin(), states_.end(), state) >= (long)count; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

struct LoopRig {
  LoopRig() {
    auto started = MosquittoBroker::Start({.username = "dev-user", .password = "dev-pass"});
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    if (started) broker = std::move(*started);
    acfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    acfg.RuntimeDir = dir.path().string();
    acfg.VeskCloudBaseURL = cloud.url();
    acfg.CallbackMode = "async";
    acfg.EnterpriseCode = "ent";
    acfg.InstanceCode = "desk-1";
    acfg.UserID = "u1";
    acfg.ShellRuntimeURL = cloud.url() + "/";
    acfg.AutoSyncOnStart = false;
    server = adapter::NewServer(acfg);
    cloud.SetDefault(Answer::Json(200, "{}"));
    cloud.On("POST", "/api/core/events", Answer::Json(204, ""));
    cloud.On("POST", "/cred", Answer::Json(200, CredentialReply()));
  }
  ~LoopRig() {
    Stop();
    server->Stop();
  }

  std::string CredentialReply(std::string extra = R"(,"command_topic":"veskshell/ent/desk-1/commands/+")") {
    return R"({"code":0,"msg":"ok","data":{"broker_addr":"127.0.0.1:)" + std::to_string(broker->port()) +
           R"(","username":"dev-user","password":"dev-pass","client_id":"cid-1")" + extra + "}}";
  }

  Config WorkerConfig() {
    return Config{.EnterpriseCode = " ent ",
                  .DesktopInstanceCode = "desk-1",
                  .MQTTCredentialURL = cloud.url() + "/cred",
                  .CoreCredentialToken = "core-tok",
                  .ReconnectInterval = 50ms,
                  .ConnectionState = states.Func()};
  }

  void Start(Config cfg) {
    auto ex = std::make_shared<AdapterExecutor>(server, acfg, processedAuthorizationChanges(), nullptr);
    auto made = New(std::make_shared<MQTTSession>(), ex, std::move(cfg));
    ASSERT_TRUE(made) << made.error().text();
    w = *made;
    runner = std::thread([this] { result = RunForever(*w, ctx); });
  }
  void Stop() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  // paho publishes one QoS 1 command on the worker's command topic.
  void Publish(const std::string& payload) {
    auto p = ChildProcess::Start(
        kLoopPython, {LoopTestdata("paho_client.py"), "--auth", "dev-user:dev-pass", "publish",
                      std::to_string(broker->port()), "veskshell/ent/desk-1/commands/c1", "1", payload});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ReadStdoutLine(kLoopWait).value_or("none"), "published");
  }
  // The retained presence, as paho reads it.
  json::Object RetainedPresence() {
    auto p = ChildProcess::Start(kLoopPython,
                                 {LoopTestdata("paho_client.py"), "--auth", "dev-user:dev-pass", "watch",
                                  std::to_string(broker->port()), presenceTopic(w->cfg), "1"});
    if (!p) return {};
    for (int i = 0; i < 3; ++i) {
      auto line = p->ReadStdoutLine(kLoopWait);
      if (!line) break;
      if (line->starts_with("retained ")) {
        auto v = json::Read(line->substr(9));
        return v && v->IsObject() ? v->AsObject() : json::Object{};
      }
    }
    return {};
  }

  std::string EchoCommand(const std::string& run_id) {
    return R"({"schema":"veskcore.local_command.v1","local_run_id":")" + run_id +
           R"(","skill_name":"desktop.echo","dispatch":{"protocol_version":"orvanta.ai_task_tool_dispatch.v1",)"
           R"("task_id":")" +
           run_id +
           R"(","domain_code":"desktop.local","task_code":"desktop.echo",)"
           R"("tool_name":"desktop.echo","executor_type":"local_desktop","enterprise_code":"ent",)"
           R"("arguments":{"text":"hi )" +
           run_id +
           R"("},"result_callback":{"protocol_version":)"
           R"("orvanta.ai_task_tool_result.v1","method":"POST","path":"/api/v1/orvanta/results/callback"}}})";
  }

  base::testkit::TempDir dir{"worker-loop"};
  FakeCloud cloud;
  std::unique_ptr<MosquittoBroker> broker;
  adapter::Config acfg;
  std::shared_ptr<adapter::Server> server;
  StateLog states;
  std::shared_ptr<Worker> w;
  base::Context ctx = base::Context::WithCancel({});
  std::thread runner;
  base::Status result;
};

TEST(WorkerLoop, CommandsRunOnceWithPresenceAroundThem) {
  LoopRig rig;
  ASSERT_TRUE(rig.broker);
  rig.Start(rig.WorkerConfig());
  ASSERT_TRUE(rig.states.WaitFor("online")) << testing::PrintToString(rig.states.All());
  auto cred = rig.cloud.Requests("POST", "/cred");
  ASSERT_FALSE(cred.empty());
  EXPECT_EQ(cred[0].headers.Get("Authorization"), "Bearer core-tok");
  EXPECT_EQ(cred[0].headers.Get("Accept"), "application/json");

  json::Object online = rig.RetainedPresence();
  EXPECT_EQ(*online.FindString("status"), "online");
  EXPECT_EQ(*online.FindString("client_id"), "cid-1");

  rig.Publish(rig.EchoCommand("run-1"));
  ASSERT_TRUE(rig.cloud.WaitForRequests("POST", kCallbackPath, 1, kLoopWait));
  auto cb = json::Read(rig.cloud.Requests("POST", kCallbackPath)[0].body);
  ASSERT_TRUE(cb);
  EXPECT_NE(cb->AsObject().FindString("status"), nullptr);
  EXPECT_EQ(*cb->AsObject().FindString("task_id"), "run-1");

  // A redelivery, a message that does not decode, one without local_run_id and one for
  // another enterprise are acknowledged without running; the next command shows the
  // loop went on without reconnecting.
  rig.Publish(rig.EchoCommand("run-1"));
  rig.Publish("not json");
  rig.Publish(R"({"skill_name":"desktop.echo"})");
  std::string foreign = rig.EchoCommand("run-x");
  const std::string own = R"("enterprise_code":"ent")";
  foreign.replace(foreign.find(own), own.size(), R"("enterprise_code":"eve")");
  rig.Publish(foreign);
  rig.Publish(rig.EchoCommand("run-2"));
  ASSERT_TRUE(rig.cloud.WaitForRequests("POST", kCallbackPath, 2, kLoopWait));
  auto calls = rig.cloud.Requests("POST", kCallbackPath);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*json::Read(calls[1].body)->AsObject().FindString("task_id"), "run-2");
  EXPECT_EQ(rig.states.All().size(), 2u) << "connecting, online; no reconnect";

  std::string failures;
  for (auto& e :
       std::filesystem::recursive_directory_iterator(rig.dir.path() / "data" / "control_failures")) {
    if (e.path().filename() == "failures.jsonl") {
      std::ifstream in(e.path());
      failures.assign(std::istreambuf_iterator<char>(in), {});
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(e.path().parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 3) << failures;
  EXPECT_NE(failures.find("local_command_identity_mismatch"), std::string::npos);
  EXPECT_NE(failures.find("local_run_id_required"), std::string::npos);

  rig.Stop();
  EXPECT_FALSE(rig.result);
  EXPECT_EQ(rig.states.All().back(), "offline");
  EXPECT_EQ(*rig.RetainedPresence().FindString("status"), "offline");
}

// A QoS 1 command over the receive cap (as mosquitto_pub sends it from a file) is read
// past without being held, acknowledged and kept as one refused command; the connection
// stays, so the next command runs without a reconnect and the broker never sends it again.
TEST(WorkerLoop, OversizedCommandIsAcknowledgedAndKeptOnce) {
  LoopRig rig;
  ASSERT_TRUE(rig.broker);
  rig.Start(rig.WorkerConfig());
  ASSERT_TRUE(rig.states.WaitFor("online")) << testing::PrintToString(rig.states.All());

  const auto big = rig.dir.path() / "big-command";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(kMaxReceivedRemainingLength + (size_t{1} << 20), '\0');
  }
  ASSERT_TRUE(base::testkit::RunClient(
      "/usr/bin/mosquitto_pub",
      {"-h", "127.0.0.1", "-p", std::to_string(rig.broker->port()), "-u", "dev-user", "-P", "dev-pass", "-q",
       "1", "-t", "veskshell/ent/desk-1/commands/c1", "-f", big.string()}));
  ASSERT_TRUE(rig.broker->WaitForLog("Received PUBACK from cid-1", 1, kLoopWait)) << rig.broker->Log();
  rig.Publish(rig.EchoCommand("run-after"));
  ASSERT_TRUE(rig.cloud.WaitForRequests("POST", kCallbackPath, 1, kLoopWait));
  EXPECT_EQ(*json::Read(rig.cloud.Requests("POST", kCallbackPath)[0].body)->AsObject().FindString("task_id"),
            "run-after");
  EXPECT_EQ(rig.states.All(), (std::vector<std::string>{"connecting", "online"}));
  EXPECT_EQ(rig.broker->CountLogLines("Sending PUBLISH to cid-1"), 2u) << "no redelivery";

  std::string failures;
  for (auto& e :
       std::filesystem::recursive_directory_iterator(rig.dir.path() / "data" / "control_failures")) {
    if (e.path().filename() == "failures.jsonl") {
      std::ifstream in(e.path());
      failures.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  ASSERT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << failures;
  // The record's result keeps the declared order of its fields.
  auto line = json::Read(failures);
  ASSERT_TRUE(line && line->IsObject()) << failures;
  const std::string completed_at = *line->AsObject().FindObject("result")->FindString("completed_at");
  EXPECT_EQ(failures,
            R"({"command":"","identity":{},"result":{"schema":"veskcore.local_command_result.v1",)"
            R"("local_run_id":"","status":"failed","error_code":"mqtt_packet_too_large",)"
            R"("error_message":"mqtt_packet_too_large: command on veskshell/ent/desk-1/commands/c1 over the )"
            R"(receive limit","completed_at":")" +
                completed_at + R"("},"schema":"veskcore.control_command_failure.v1"})" + "\n");
}

TEST(WorkerLoop, FailedAttemptLeavesOfflineAndRetries) {
  LoopRig rig;
  ASSERT_TRUE(rig.broker);
  // Without a command topic the subscription fails at every attempt.
  rig.cloud.On("POST", "/cred", Answer::Json(200, rig.CredentialReply("")));
  rig.Start(rig.WorkerConfig());
  ASSERT_TRUE(rig.states.WaitFor("reconnecting:mqtt_topic_required", 2))
      << testing::PrintToString(rig.states.All());
  rig.Stop();
  auto all = rig.states.All();
  EXPECT_NE(all.back(), "offline") << "a cancellation in the reconnect wait tells nothing";
}

}  // namespace
}  // namespace veskcore::worker
