// The broker loop against a real mosquitto with a password file and paho-mqtt as the
// cloud's publisher and reader, with an executor of the test's own (the loop sees only
// worker.h), and the credential exchange against a fake cloud over loopback. The loop
// over the real adapter is tested in adapterexecutor/.
#include "veskcore/internal/worker/worker_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json/reader.h"
#include "base/testkit/child_process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/worker/mqtt_session.h"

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

std::string LoopTestdata(const std::string& name) { return std::string(TESSIVA_TESTDATA_DIR) + "/" + name; }

// Runs a command by answering its run id; a command named "test.wait" runs until its
// hook returns. Refused commands are kept, as the adapter's failure log would.
class RecordingExecutor final : public Executor, public failureRecorder {
 public:
  explicit RecordingExecutor(std::string dir = {}) : dir_(std::move(dir)) {}

  base::Result<std::optional<json::Object>> Execute(const base::Context&, const Command& cmd) override {
    if (cmd.SkillName == "test.wait" && wait) wait();
    {
      std::lock_guard lock(mu_);
      ran_.push_back(cmd.LocalRunID);
    }
    if (ran) ran();
    return std::optional<json::Object>(json::Object{{"ran", cmd.LocalRunID}});
  }
  base::Status RecordControlFailure(const base::Context&, const Command&, const Result& result) override {
    std::lock_guard lock(mu_);
    refused_.push_back(result.ErrorCode);
    return base::Ok();
  }
  std::string runtimeDir() const override { return dir_; }

  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::vector<std::string> Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  std::function<void()> wait;  // set before the worker starts
  std::function<void()> ran;   // after each run is recorded; set before the worker starts

 private:
  const std::string dir_;
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::vector<std::string> refused_;
};

// The connection states a worker told, in order.
class LoopStates {
 public:
  ConnectionStateFunc Func() {
    return [this](std::string_view s, const base::Error* err) {
      std::lock_guard lock(mu_);
      states_.push_back(std::string(s) + (err ? ":" + err->text() : ""));
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& state) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLoopWait,
                        [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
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

std::string LoopCommand(const std::string& run_id, const std::string& skill) {
  return R"({"schema":"veskcore.local_command.v1","enterprise_code":"ent","local_run_id":")" + run_id +
         R"(","skill_name":")" + skill + R"("})";
}

// The keep-alive, the heartbeat, the receive task and the results published by the loop
// share one session: a command that outlasts the keep-alive interval sees the broker
// receive a PINGREQ while it runs, and the loop goes on without reconnecting.
TEST(WorkerLoopTasks, KeepAliveRunsBesideALongCommand) {
  auto started = MosquittoBroker::Start({.username = "lt-user", .password = "lt-pass"});
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<MosquittoBroker> broker = std::move(*started);
  const std::string port = std::to_string(broker->port());
  base::testkit::TempDir dir{"worker-loop-tasks"};
  auto ex = std::make_shared<RecordingExecutor>(dir.path().string());
  std::atomic<bool> pinged = false;
  ex->wait = [&] { pinged = broker->WaitForLog("Received PINGREQ from veskcore-desk-1", 1, kLoopWait); };

  auto results =
      ChildProcess::Start(kLoopPython, {LoopTestdata("paho_client.py"), "--auth", "lt-user:lt-pass", "watch",
                                        port, "veskshell/ent/desk-1/results/+", "2"});
  ASSERT_TRUE(results);
  ASSERT_EQ(results->ReadStdoutLine(kLoopWait).value_or("none"), "subscribed");

  LoopStates states;
  auto made = New(std::make_shared<MQTTSession>(), ex,
                  Config{.EnterpriseCode = "ent",
                         .DesktopInstanceCode = "desk-1",
                         .BrokerAddr = "127.0.0.1:" + port,
                         .MQTTUsername = "lt-user",
                         .MQTTPassword = "lt-pass",
                         .HeartbeatInterval = 20ms,
                         .ReconnectInterval = 50ms,
                         .EnableLegacyMQTTUplink = true,
                         .ConnectionState = states.Func()});
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<Worker> w = *made;
  base::Context ctx = base::Context::WithCancel({});
  base::Status result;
  std::thread runner([&] { result = RunForever(*w, ctx); });
  ASSERT_TRUE(states.WaitFor("online")) << testing::PrintToString(states.All());

  auto publish = [&](const std::string& payload) {
    auto p =
        ChildProcess::Start(kLoopPython, {LoopTestdata("paho_client.py"), "--auth", "lt-user:lt-pass",
                                          "publish", port, "veskshell/ent/desk-1/commands/c1", "1", payload});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ReadStdoutLine(kLoopWait).value_or("none"), "published");
  };
  publish(LoopCommand("lt-long", "test.wait"));
  publish(LoopCommand("lt-long", "test.wait"));  // a redelivery does not run again
  publish("not json");
  publish(LoopCommand("lt-next", "test.echo"));

  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto line = results->ReadStdoutLine(kLoopWait);
    ASSERT_TRUE(line && line->starts_with("live ")) << line.value_or("none");
    auto v = json::Read(line->substr(5));
    ASSERT_TRUE(v && v->IsObject()) << *line;
    EXPECT_EQ(*v->AsObject().FindString("status"), "success") << *line;
    ids.push_back(*v->AsObject().FindString("local_run_id"));
  }
  EXPECT_TRUE(pinged.load()) << "no PINGREQ while the command ran";
  EXPECT_EQ(ids, (std::vector<std::string>{"lt-long", "lt-next"}));
  EXPECT_EQ(ex->Ran(), (std::vector<std::string>{"lt-long", "lt-next"}));
  EXPECT_EQ(ex->Refused(), (std::vector<std::string>{"local_command_invalid"}));
  EXPECT_EQ(states.All(), (std::vector<std::string>{"connecting", "online"}));

  ctx.Cancel();
  runner.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(states.All().back(), "offline");
  auto presence =
      ChildProcess::Start(kLoopPython, {LoopTestdata("paho_client.py"), "--auth", "lt-user:lt-pass", "watch",
                                        port, presenceTopic(w->cfg), "1"});
  ASSERT_TRUE(presence);
  std::string retained;
  for (int i = 0; i < 3 && !retained.starts_with("retained "); ++i) {
    retained = presence->ReadStdoutLine(kLoopWait).value_or("none");
  }
  ASSERT_TRUE(retained.starts_with("retained ")) << retained;
  auto v = json::Read(retained.substr(9));
  ASSERT_TRUE(v && v->IsObject()) << retained;
  EXPECT_EQ(*v->AsObject().FindString("status"), "offline");
}

// A connect replaces the worker while a command still runs in the old one; the new
// worker, with the same client id, resumes the broker session and is handed the
// unacknowledged command again. It must not run it a second time beside the first.
TEST(WorkerLoopTasks, CommandStillRunningInAReplacedWorkerDoesNotRunAgain) {
  auto started = MosquittoBroker::Start({.username = "rp-user", .password = "rp-pass"});
  ASSERT_TRUE(started) << started.error().text();
  std::unique_ptr<MosquittoBroker> broker = std::move(*started);
  const std::string port = std::to_string(broker->port());
  base::testkit::TempDir dir{"worker-loop-replaced"};
  auto ex = std::make_shared<RecordingExecutor>(dir.path().string());
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  ex->wait = [&] {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ex->ran = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };

  struct Running {
    std::shared_ptr<Worker> w;
    base::Context ctx = base::Context::WithCancel({});
    LoopStates states;
    std::thread runner;
  };
  auto start = [&](Running& r) {
    auto made = New(std::make_shared<MQTTSession>(), ex,
                    Config{.EnterpriseCode = "ent",
                           .DesktopInstanceCode = "desk-1",
                           .BrokerAddr = "127.0.0.1:" + port,
                           .MQTTUsername = "rp-user",
                           .MQTTPassword = "rp-pass",
                           .ReconnectInterval = 50ms,
                           .EnableLegacyMQTTUplink = true,
                           .ConnectionState = r.states.Func()});
    ASSERT_TRUE(made) << made.error().text();
    r.w = *made;
    r.runner = std::thread([&r] { (void)RunForever(*r.w, r.ctx); });
    ASSERT_TRUE(r.states.WaitFor("online")) << testing::PrintToString(r.states.All());
  };
  Running first, second;
  struct Join {
    std::function<void()> letGo;
    Running& a;
    Running& b;
    ~Join() {
      letGo();
      for (Running* r : {&a, &b}) {
        r->ctx.Cancel();
        if (r->runner.joinable()) r->runner.join();
      }
    }
  } join{letGo, first, second};
  auto publish = [&](const std::string& payload) {
    auto p =
        ChildProcess::Start(kLoopPython, {LoopTestdata("paho_client.py"), "--auth", "rp-user:rp-pass",
                                          "publish", port, "veskshell/ent/desk-1/commands/c1", "1", payload});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ReadStdoutLine(kLoopWait).value_or("none"), "published");
  };

  ASSERT_NO_FATAL_FAILURE(start(first));
  publish(LoopCommand("rp-long", "test.wait"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLoopWait, [&] { return entered == 1; }));
  }
  first.ctx.Cancel();  // as a new connect does; the command goes on
  ASSERT_NO_FATAL_FAILURE(start(second));
  // The session resumed by the second worker hands out the redelivery before this one.
  publish(LoopCommand("rp-next", "test.echo"));
  auto ranNext = [&] {
    auto ran = ex->Ran();
    return std::find(ran.begin(), ran.end(), "rp-next") != ran.end();
  };
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kLoopWait, [&] { return entered > 1 || ranNext(); });
    EXPECT_EQ(entered, 1) << "the command ran again while its first run went on";
  }
  letGo();
  first.runner.join();
  auto ran = ex->Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "rp-long"), 1) << testing::PrintToString(ran);
}

TEST(WorkerCredentialExchange, RepliesAndTheirErrors) {
  FakeCloud cloud;
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: accepted
  } cases[] = {
      {"401 with a blank msg", Answer::Json(401, R"({"code":401,"msg":"  "})"),
       "mqtt_credential_exchange_rejected:401:Unauthorized"},
      {"403 with a msg", Answer::Json(403, R"({"msg":" denied "})"),
       "mqtt_credential_exchange_rejected:403:denied"},
      {"500 that is not JSON", Answer::Text(500, "<html>oops</html>"), "mqtt_credential_response_invalid"},
      {"no password", Answer::Json(200, R"({"data":{"broker_addr":"h:1","username":"u"}})"),
       "mqtt_credential_response_incomplete"},
      {"blank broker", Answer::Json(200, R"({"data":{"broker_addr":" ","username":"u","password":"p"}})"),
       "mqtt_credential_response_incomplete"},
      {"redirect is not followed", Answer{.status = 302, .headers = {}, .body = ""},
       "mqtt_credential_response_invalid"},
      {"good, without command topic",
       Answer::Json(200, R"({"data":{"broker_addr":" 127.0.0.1:1 ","username":" u ","password":" p "}})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.On("POST", "/c", c.answer);
    Worker w;
    w.cfg = Config{.EnterpriseCode = "e",
                   .DesktopInstanceCode = "d",
                   .ClientID = "keep",
                   .MQTTCredentialURL = cloud.url() + "/c",
                   .CoreCredentialToken = "t",
                   .CommandTopic = "x/+"};
    auto st = refreshMQTTCredential(w, base::Context::WithTimeout({}, kLoopWait));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(w.cfg.BrokerAddr, "127.0.0.1:1");
      EXPECT_EQ(w.cfg.MQTTUsername, "u");
      EXPECT_EQ(w.cfg.MQTTPassword, " p ");
      EXPECT_EQ(w.cfg.ClientID, "");
      EXPECT_EQ(w.cfg.CommandTopic, "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // A service that never answers ends with a deadline error, which ends the loop.
  cloud.On("POST", "/c", Answer::Hang());
  Worker w;
  w.cfg = Config{.MQTTCredentialURL = cloud.url() + "/c", .CoreCredentialToken = "t"};
  auto st = refreshMQTTCredential(w, base::Context::WithTimeout({}, 300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsContextError(st.error())) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("mqtt_credential_request_failed:")) << st.error().text();

  // The bearer token is never sent in the clear to another machine.
  size_t before = cloud.Requests().size();
  w.cfg.MQTTCredentialURL = "http://192.0.2.1/c";
  EXPECT_EQ(refreshMQTTCredential(w, {}).error().text(), "mqtt_credential_url_insecure");
  w.cfg.CoreCredentialToken = "";
  EXPECT_EQ(refreshMQTTCredential(w, {}).error().text(), "core_credential_required_for_mqtt_exchange");
  EXPECT_EQ(cloud.Requests().size(), before);
}

TEST(WorkerCredentialExchange, ReplyCannotTurnOffTLSTowardsAnotherMachine) {
  FakeCloud cloud;
  struct Case {
    std::string broker;
    bool asked, replied, expect;
  } cases[] = {
      {"broker.example:8883", true, false, true},
      {"127.0.0.1:8883", true, false, false},
      {"broker.example:8883", false, false, false},
      {"broker.example:8883", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker + (c.asked ? " asked" : "") + (c.replied ? " replied" : ""));
    cloud.On("POST", "/c",
             Answer::Json(200, R"({"data":{"broker_addr":")" + c.broker +
                                   R"(","username":"u","password":"p","tls":)" +
                                   (c.replied ? "true" : "false") + "}}"));
    Worker w;
    w.cfg = Config{.MQTTTLS = c.asked, .MQTTCredentialURL = cloud.url() + "/c", .CoreCredentialToken = "t"};
    ASSERT_TRUE(refreshMQTTCredential(w, base::Context::WithTimeout({}, kLoopWait)));
    EXPECT_EQ(w.cfg.MQTTTLS, c.expect);
  }
}

TEST(WorkerNew, CompletesAndChecksTheConfiguration) {
  auto session = std::make_shared<MQTTSession>();
  auto ex = std::make_shared<RecordingExecutor>();
  EXPECT_EQ(New(session, ex, Config{.DesktopInstanceCode = "d"}).error().text(), "enterprise_code_required");
  EXPECT_EQ(New(session, ex, Config{.EnterpriseCode = "e", .DesktopInstanceCode = "  "}).error().text(),
            "desktop_instance_code_required");
  EXPECT_EQ(New(nullptr, ex, Config{.EnterpriseCode = "e", .DesktopInstanceCode = "d"}).error().text(),
            "session_required");
  EXPECT_EQ(New(session, nullptr, Config{.EnterpriseCode = "e", .DesktopInstanceCode = "d"}).error().text(),
            "executor_required");
  auto w = New(session, ex,
               Config{.EnterpriseCode = " e ",
                      .DesktopInstanceCode = " d ",
                      .HeartbeatInterval = {},
                      .Capabilities = {"a,b", "b", "  ", "c,a"}});
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->cfg.ClientID, "veskcore-d");
  EXPECT_EQ((*w)->cfg.CommandTopic, "veskshell/e/d/commands/+");
  EXPECT_EQ((*w)->cfg.ResultPrefix, "veskshell/e/d/results/");
  EXPECT_EQ((*w)->cfg.HeartbeatInterval, std::chrono::seconds(30));
  EXPECT_EQ((*w)->cfg.Capabilities, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(firstNonEmpty({" ", "", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

}  // namespace
}  // namespace veskcore::worker
