// The worker against its outside peers as separate programs: a python3 credential
// service and desktop shell (testdata/http_peer.py), a real mosquitto with a password
// file, paho-mqtt as the cloud's publisher, a real python3 local skill run by the
// adapter, and the result callbacks and snapshot pulls on a fake cloud over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/child_process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"
#include "veskcore/internal/worker/mqtt_session.h"
#include "veskcore/internal/worker/worker_loop.h"
#include "veskcore/internal/workflowsnapshot/store_testing.h"

namespace veskcore::worker {
namespace {

using base::testkit::Answer;
using base::testkit::ChildProcess;
using base::testkit::FakeCloud;
using base::testkit::MosquittoBroker;
using namespace std::chrono_literals;
namespace json = base::json;
namespace fx = skillruntime::testing;

// An absolute path, so the interpreter does not depend on PATH.
constexpr char kPeerPython[] = "/usr/bin/python3";
// An upper bound on a wait, not a delay: WaitForFile, for one, returns as soon as its file exists,
// so a passing run does not spend the 90 seconds.
constexpr auto kPeerWaitLong = 90s;
// Has to stay equal to the result_callback path written out in PeerLoopRig::SkillCommand, because
// the tests look up the recorded requests under it.
constexpr char kPeerCallback[] = "/api/v1/orvanta/results/callback";
// The skill fixture's identity.
constexpr char kPeerTopic[] = "veskshell/ENT-1/desk-01/commands/+";

// The path starts at the source directory given by the build, so the scripts are not looked up
// relative to the working directory.
std::string PeerTestdata(const std::string& name) {
  return std::string(TESSIVA_SOURCE_DIR) + "/veskcore/internal/worker/testdata/" + name;
}

// testdata/http_peer.py, started on a free loopback port.
struct HttpPeer {
  // A constructor cannot use ASSERT, so a peer that fails to start just leaves url empty, and
  // callers check url before using it. The default port 1 serves tests that do not need the broker
  // address the peer hands out.
  explicit HttpPeer(uint16_t broker_port = 1) {
    proc = ChildProcess::Start(kPeerPython, {PeerTestdata("http_peer.py"), std::to_string(broker_port),
                                             "dev-user", "dev-pass", kPeerTopic});
    if (!proc) return;
    auto line = proc->ReadStdoutLine(kPeerWaitLong);
    if (line && line->starts_with("listening ")) url = "http://127.0.0.1:" + line->substr(10);
  }
  // Every POST the peer saw.
  json::Array Requests() const {
    base::http::Client client({.timeout = 30s});
    auto rs = client.Do(base::Context::Background(), {.method = "GET", .url = url + "/requests"});
    // A failed fetch gives an empty list instead of an error. Callers compare the size with a
    // positive count, so a failure still shows up there.
    if (!rs || rs->status != 200) return {};
    auto v = json::Read(rs->body);
    return v && v->IsArray() ? v->AsArray() : json::Array{};
  }
  // Held as a member so that the process object lives as long as the peer that is talking to it.
  std::unique_ptr<ChildProcess> proc;
  std::string url;
};

// Accepts a null object and a missing key alike, and returns a marker text, so a comparison fails
// with a readable message instead of dereferencing a null pointer.
std::string Str(const json::Object* o, std::string_view key) {
  const std::string* s = o ? o->FindString(key) : nullptr;
  return s ? *s : "<absent>";
}

TEST(WorkerPeers, CredentialServiceInPython) {
  // Nothing connects to port 1883 in this test. It only has to come back in the BrokerAddr that
  // the worker takes from the reply.
  HttpPeer peer(1883);
  ASSERT_FALSE(peer.url.empty());
  struct Case {
    const char* route;
    std::string error;  // empty: accepted
    std::string topic;
  } cases[] = {
      {"/cred/good", "", kPeerTopic},
      {"/cred/no-topic", "", ""},
      {"/cred/unauthorized", "mqtt_credential_exchange_rejected:401:Unauthorized", ""},
      {"/cred/broken", "mqtt_credential_response_invalid", ""},
      {"/cred/incomplete", "mqtt_credential_response_incomplete", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Each case gets a new worker, so settings stored by an accepted exchange cannot reach the
    // next case.
    Worker w;
    w.cfg = Config{.EnterpriseCode = "ENT-1",
                   .DesktopInstanceCode = "desk-01",
                   .MQTTCredentialURL = peer.url + c.route,
                   .CoreCredentialToken = "core-tok",
                   .CommandTopic = "kept/+"};
    auto st = refreshMQTTCredential(w, base::Context::WithTimeout({}, kPeerWaitLong));
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(w.cfg.CommandTopic, "kept/+") << "a refused exchange changes nothing";
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(w.cfg.BrokerAddr, "127.0.0.1:1883");
    EXPECT_EQ(w.cfg.MQTTPassword, "dev-pass");
    EXPECT_EQ(w.cfg.ClientID, "cid-py");
    // For /cred/no-topic the expected value is empty: an accepted reply without a topic replaces
    // "kept/+" instead of leaving it in place.
    EXPECT_EQ(w.cfg.CommandTopic, c.topic);
  }
  // A service that takes the request and never answers is left when the context ends.
  Worker w;
  w.cfg = Config{.MQTTCredentialURL = peer.url + "/cred/silent", .CoreCredentialToken = "core-tok"};
  auto st = refreshMQTTCredential(w, base::Context::WithTimeout({}, 500ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mqtt_credential_request_failed:")) << st.error().text();
  // The failure gets its own prefix, but the context error underneath must still be recognisable
  // through that wrapping.
  EXPECT_TRUE(base::IsContextError(st.error())) << st.error().text();

  json::Array seen = peer.Requests();
  // Five cases and the silent request make six. A repeated attempt inside one exchange would raise
  // the count, and the refused and unanswered requests must carry the token too.
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (const auto& r : seen) EXPECT_EQ(Str(&r.AsObject(), "authorization"), "Bearer core-tok");
}

TEST(WorkerPeers, ControlCommandsAgainstAPythonShell) {
  HttpPeer peer;
  ASSERT_FALSE(peer.url.empty());
  FakeCloud cloud;
  // The adapter's cloud URL points at this fake, so a cloud call without its own route is answered
  // with an empty object.
  cloud.SetDefault(Answer::Json(200, "{}"));
  fx::TempDir dir{"worker-peer-shell"};
  // The lookup finds nothing for every name, so the settings do not depend on the environment of
  // the machine that runs the test.
  adapter::Config acfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
  acfg.RuntimeDir = dir.path().string();
  acfg.VeskCloudBaseURL = cloud.url();
  acfg.EnterpriseCode = "ENT-1";
  acfg.InstanceCode = "desk-01";
  acfg.UserID = "user-7";
  acfg.AutoSyncOnStart = false;
  auto server = adapter::NewServer(acfg);

  const std::string refresh = R"({"local_run_id":"r","skill_name":"veskcore.authorization_projection",)"
                              R"("input":{"action":"authorization_projection_refresh","reason":"x"}})";
  // The user_id matches acfg.UserID, so the command is addressed to the account this adapter is
  // configured for.
  const std::string replaced = R"({"local_run_id":"r","skill_name":"veskcore.account_session_control",)"
                               R"("input":{"action":"account_session_replaced","user_id":"user-7",)"
                               R"("replacement_session_generation":"gen-9"}})";
  struct Case {
    std::string shell, command, status, code, message_prefix;
  } cases[] = {
      {"/shell-ok", refresh, "success", "", ""},
      {"/shell-fail", refresh, "failed", "authorization_projection_refresh_notify_failed",
       "shell_event_bad_status"},
      {"/shell-silent", refresh, "failed", "authorization_projection_refresh_notify_failed", "http_timeout"},
      {"/shell-ok", replaced, "success", "", ""},
      {"/shell-fail", replaced, "failed", "account_session_replace_notify_failed", "shell_event_bad_status"},
      {"/shell-silent", replaced, "failed", "account_session_replace_notify_failed", "http_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell + " " + c.command);
    // The server is shared by all cases, and only this copy of the configuration changes, to
    // select the shell route that the case needs.
    adapter::Config ecfg = acfg;
    ecfg.ShellRuntimeURL = peer.url + c.shell + "/";
    AdapterExecutor ex(server, ecfg, std::make_shared<ConcurrentStringSet>(), nullptr);
    auto cmd = json::Decode<Command>(c.command);
    ASSERT_TRUE(cmd);
    // The shell's silence is bounded by the executor's own 5 s client, not by this context.
    auto out = ex.ExecuteResult(base::Context::WithTimeout({}, kPeerWaitLong), *cmd);
    // A shell that fails or stays silent is not an error of the call. ExecuteResult still returns
    // a value, and the failure is told in its Status and ErrorCode.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->Status, c.status);
    EXPECT_EQ(out->ErrorCode, c.code);
    // An empty prefix matches any message, so the two success cases check only the status and the
    // code.
    EXPECT_TRUE(out->ErrorMessage.starts_with(c.message_prefix)) << out->ErrorMessage;
  }
  json::Array seen = peer.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  // Index 3 is the fourth case, the first one that sends the replaced command. This relies on the
  // cases running in order with one request each, so reordering the table means changing the
  // index.
  auto body = json::Read(Str(&seen[3].AsObject(), "body"));
  ASSERT_TRUE(body && body->IsObject());
  EXPECT_EQ(Str(&body->AsObject(), "type"), "account_session_replaced");
  EXPECT_EQ(Str(body->AsObject().FindObject("payload"), "replacement_session_generation"), "gen-9");
  server->Stop();
}

// A skill that says it started, then waits for the test to release it.
constexpr const char* kWaitingSkill =
    "import os, time\n"
    "def run(started, release, text=''):\n"
    "    with open(started + '.tmp', 'w') as f:\n"
    "        f.write(str(os.getpid()))\n"
    "    os.rename(started + '.tmp', started)\n"
    "    for _ in range(6000):\n"
    "        if os.path.exists(release):\n"
    "            break\n"
    "        time.sleep(0.05)\n"
    "    return {'echo': text, 'released': os.path.exists(release)}\n";

// A broker with a password file, the python credential service, the adapter over a skill
// runtime holding the waiting skill, and a worker started on it.
struct PeerLoopRig {
  // Starts the broker first because the credential service must be told its port. If the broker
  // does not start, the constructor returns early with peer and server still null, which Ready
  // reports as false.
  PeerLoopRig() {
    auto started = MosquittoBroker::Start({.username = "dev-user", .password = "dev-pass"});
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    if (!started) return;
    broker = std::move(*started);
    peer = std::make_unique<HttpPeer>(broker->port());
    // The name must match skill_name and tool_name in SkillCommand.
    skills.AddSkill("demo.wait", kWaitingSkill);
    acfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    // The adapter runs on the fixture's own directory, where the skill was added just above.
    acfg.RuntimeDir = skills.dir().string();
    acfg.PythonCommand = "python3";
    acfg.VeskCloudBaseURL = cloud.url();
    acfg.CallbackMode = "async";
    acfg.EnterpriseCode = "ENT-1";
    acfg.InstanceCode = "desk-01";
    acfg.UserID = "user-7";
    acfg.InstanceToken = "inst-tok";
    acfg.AutoSyncOnStart = false;
    server = adapter::NewServer(acfg);
    cloud.SetDefault(Answer::Json(200, "{}"));
  }
  // The order matters. Cancelling lets RunForever return, and joining makes sure that the executor
  // no longer uses the server before it is stopped, and that the state callback no longer touches
  // members about to be destroyed. The thread is not joinable if Start was not reached.
  ~PeerLoopRig() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
    if (server) server->Stop();
  }
  // Tests assert this before Start, which dereferences peer and server.
  bool Ready() const { return broker && peer && !peer->url.empty(); }

  // Starts the worker on its own thread and waits until the callback has recorded "online", so a
  // test publishes only after the connection is up.
  void Start() {
    auto ex = std::make_shared<AdapterExecutor>(server, acfg, processedAuthorizationChanges(), nullptr);
    // No broker address, user or password is set here. The worker has to get them from the
    // credential service, whose reply also names the client cid-py that the log checks look for.
    Config cfg{.EnterpriseCode = "ENT-1",
               .DesktopInstanceCode = "desk-01",
               .MQTTCredentialURL = peer->url + "/cred/good",
               .CoreCredentialToken = "core-tok",
               .ReconnectInterval = 50ms,
               .ConnectionState = [this](std::string_view s, const base::Error* err) {
                 // The callback can run on the worker's thread while the test reads the list,
                 // hence the lock. An entry is the bare state, or the state, a colon and the error
                 // text.
                 std::lock_guard lock(mu);
                 states.push_back(std::string(s) + (err ? ":" + err->text() : ""));
                 cv.notify_all();
               }};
    auto made = New(std::make_shared<MQTTSession>(), ex, std::move(cfg));
    ASSERT_TRUE(made) << made.error().text();
    w = *made;
    runner = std::thread([this] { (void)RunForever(*w, ctx); });
    std::unique_lock lock(mu);
    // The predicate looks at the whole recorded list, so an "online" that was stored before the
    // wait began still counts.
    ASSERT_TRUE(cv.wait_for(lock, kPeerWaitLong, [&] {
      return std::find(states.begin(), states.end(), "online") != states.end();
    })) << testing::PrintToString(states);
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    return states;
  }

  // Publishes through a separate paho process and returns after it has printed "published". The
  // last topic level, c1, is matched by the + in kPeerTopic.
  void Publish(const std::string& payload) {
    auto p = ChildProcess::Start(
        kPeerPython, {PeerTestdata("paho_client.py"), "--auth", "dev-user:dev-pass", "publish",
                      std::to_string(broker->port()), "veskshell/ENT-1/desk-01/commands/c1", "1", payload});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ReadStdoutLine(kPeerWaitLong).value_or("none"), "published");
  }

  // The run id is used both as local_run_id and as task_id, which lets a test recognise its own
  // callback. Both parameters are pasted in unescaped, so arguments must already be a JSON object.
  // The enterprise, user and instance repeat the values in acfg.
  std::string SkillCommand(const std::string& run_id, const std::string& arguments) {
    return R"({"schema":"veskcore.local_command.v1","local_run_id":")" + run_id +
           R"(","skill_name":"demo.wait","dispatch":{"protocol_version":"orvanta.ai_task_tool_dispatch.v1",)"
           R"("enterprise_code":"ENT-1","user_id":"user-7","instance_code":"desk-01",)"
           R"("session_generation":"gen-3","authorization_epoch":"epoch-42","task_id":")" +
           run_id +
           R"(","domain_code":"office","task_code":"t","tool_name":"demo.wait","executor_type":"local_skill",)"
           R"("arguments":)" +
           arguments +
           R"(,"result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1","method":"POST",)"
           R"("path":"/api/v1/orvanta/results/callback"}}})";
  }

  // Members are destroyed in reverse order, so the server goes before the cloud it calls and the
  // directory it runs on. Keep skills and cloud declared ahead of it.
  fx::SkillFixture skills;
  FakeCloud cloud;
  std::unique_ptr<MosquittoBroker> broker;
  std::unique_ptr<HttpPeer> peer;
  adapter::Config acfg;
  std::shared_ptr<adapter::Server> server;
  std::shared_ptr<Worker> w;
  base::Context ctx = base::Context::WithCancel({});
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by the mutex above. The callback appends and signals, and the list is not cleared, so
  // it holds the full history of states.
  std::vector<std::string> states;
};

// Polls every 20 ms. The skill writes a temporary file and renames it, so once the name exists the
// content is complete and the skill is running.
bool WaitForFile(const std::filesystem::path& p) {
  auto until = std::chrono::steady_clock::now() + kPeerWaitLong;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A python3 skill longer than the keep-alive interval: the client keeps pinging while it
// runs, so the broker never drops it, and the skill's result reaches the cloud's callback.
TEST(WorkerPeers, PythonSkillOverTheBrokerOutlivesTheKeepAlive) {
  PeerLoopRig rig;
  ASSERT_TRUE(rig.Ready());
  rig.Start();
  // Both paths lie in the fixture's directory and travel to the skill as arguments, which makes
  // the files the only signal between the test and the running skill.
  const auto started = rig.skills.dir() / "skill.started";
  const auto release = rig.skills.dir() / "skill.release";
  rig.Publish(rig.SkillCommand("py-1", R"({"started":")" + started.string() + R"(","release":")" +
                                           release.string() + R"(","text":"hi"})"));
  ASSERT_TRUE(WaitForFile(started));
  // The skill is running now: a PINGREQ the broker receives from here on went out while
  // the loop's task was inside the command.
  const size_t pings = rig.broker->CountLogLines("Received PINGREQ from cid-py");
  // Waits for one more ping than were counted: with three in the log so far, only a fourth will
  // do.
  ASSERT_TRUE(rig.broker->WaitForLog("Received PINGREQ from cid-py", pings + 1, kPeerWaitLong))
      << rig.broker->Log();
  EXPECT_TRUE(rig.cloud.Requests("POST", kPeerCallback).empty()) << "the skill is still waiting";
  { std::ofstream(release.string()) << "go"; }

  ASSERT_TRUE(rig.cloud.WaitForRequests("POST", kPeerCallback, 1, kPeerWaitLong));
  auto cb = json::Read(rig.cloud.Requests("POST", kPeerCallback)[0].body);
  ASSERT_TRUE(cb && cb->IsObject());
  const json::Object& body = cb->AsObject();
  EXPECT_EQ(Str(&body, "task_id"), "py-1");
  EXPECT_EQ(Str(&body, "status"), "success") << json::Write(*cb).value_or("");
  // Searches the whole text, so the check does not depend on how deep the skill's output sits in
  // the callback body.
  EXPECT_NE(json::Write(*cb).value_or("").find(R"("echo":"hi")"), std::string::npos)
      << json::Write(*cb).value_or("");
  // The exact list is compared because a dropped connection would append further states.
  EXPECT_EQ(rig.States(), (std::vector<std::string>{"connecting", "online"})) << "no reconnect";
  EXPECT_EQ(rig.broker->CountLogLines("cid-py has exceeded timeout"), 0u) << rig.broker->Log();
}

// A good snapshot install received over the broker: pulled from the cloud, installed,
// its receipt reported; a malformed one is refused, and the loop goes on.
TEST(WorkerPeers, SnapshotInstallOverTheBroker) {
  PeerLoopRig rig;
  ASSERT_TRUE(rig.Ready());
  const std::string envelope =
      R"({"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":"ENT-1","owner_user_id":"user-7",)"
      R"("workflow_id":"wf-a","version":1,"content_hash":"sha256:pulled","definition":{)"
      R"("schema":"tessiva.workflow_definition.v1","workflow_id":"wf-a","version":1,"name":"W",)"
      R"("scope":"personal","revision":1,"status":"draft","entry_node_id":"s","nodes":[)"
      R"({"id":"s","type":"start","name":"S"},{"id":"e","type":"end","name":"E"}],)"
      R"("edges":[{"id":"e1","source":"s","target":"e"}]},)"
      R"("published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
  // The envelope is wrapped in a reply with code 0 and sits under "data". Both routes are
  // registered before the worker starts, so neither request can fall through to the default
  // answer.
  rig.cloud.On("POST", "/api/v1/vesk/workflows/snapshot",
               Answer::Json(200, R"({"code":0,"msg":"ok","data":)" + envelope + "}"));
  rig.cloud.On("POST", "/api/v1/vesk/workflows/snapshot/receipts", Answer::Json(200, R"({"code":0})"));
  rig.Start();

  // Names the same workflow and version as the envelope. The announced "sha256:announced" differs
  // from the envelope's "sha256:pulled", and the receipt is still expected to say installed.
  auto update = workflowsnapshot::testing::SnapshotUpdate("wf-a", 1, "n-1", "sha256:announced");
  // The helper's identity is replaced with the rig's, to agree with the adapter's configuration
  // and the envelope.
  update.enterprise_code = "ENT-1";
  update.instance_code = "desk-01";
  update.owner_user_id = "user-7";
  auto text = json::Encode(update);
  ASSERT_TRUE(text);
  // The update is inserted as raw JSON, so the same builder serves the good and the malformed
  // command.
  auto command = [&](const std::string& id, const std::string& upd) {
    return R"({"local_run_id":")" + id +
           R"(","skill_name":"veskcore.workflow_snapshot_sync","input":{"action":"workflow_snapshot_install",)"
           R"("update":)" +
           upd + "}}";
  };
  rig.Publish(command("snap-1", *text));
  ASSERT_TRUE(
      rig.cloud.WaitForRequests("POST", "/api/v1/vesk/workflows/snapshot/receipts", 1, kPeerWaitLong));
  auto receipt = json::Read(rig.cloud.Requests("POST", "/api/v1/vesk/workflows/snapshot/receipts")[0].body);
  ASSERT_TRUE(receipt && receipt->IsObject());
  EXPECT_EQ(Str(&receipt->AsObject(), "status"), "installed");
  EXPECT_EQ(Str(&receipt->AsObject(), "workflow_id"), "wf-a");
  EXPECT_EQ(rig.States(), (std::vector<std::string>{"connecting", "online"}));

  // A malformed update fails the handling: the attempt ends (unacknowledged) and the worker
  // reconnects with the failure told; the good one is not installed twice.
  rig.Publish(command("snap-2", R"({"version":"seven"})"));
  {
    // Takes the rig's mutex directly because the condition variable waits on it. Calling States()
    // in here would lock the same mutex a second time.
    std::unique_lock lock(rig.mu);
    ASSERT_TRUE(rig.cv.wait_for(lock, kPeerWaitLong, [&] {
      return std::any_of(rig.states.begin(), rig.states.end(), [](const std::string& s) {
        return s.starts_with("reconnecting:workflow_snapshot_update_invalid");
      });
    })) << testing::PrintToString(rig.states);
  }
  EXPECT_EQ(rig.cloud.Count("POST", "/api/v1/vesk/workflows/snapshot/receipts"), 1u);
}

// The will test's child: a worker that runs until it is killed.
TEST(WorkerPeersWillChild, RunsUntilKilled) {
  // Without the variable the test is skipped. Otherwise a plain run of all tests would stay in
  // RunForever, whose context is not cancelled.
  const char* port = std::getenv("VESKCORE_WORKER_PEER_BROKER_PORT");
  if (!port) GTEST_SKIP() << "runs only as the child of the will test";
  // A null server is enough, as the parent sends this worker no command.
  auto ex = std::make_shared<AdapterExecutor>(nullptr, adapter::Config{}, nullptr, nullptr);
  auto w = New(std::make_shared<MQTTSession>(), ex,
               Config{.EnterpriseCode = "ENT-1",
                      .DesktopInstanceCode = "desk-01",
                      .BrokerAddr = std::string("127.0.0.1:") + port,
                      .MQTTUsername = "dev-user",
                      .MQTTPassword = "dev-pass",
                      .ConnectionState = [](std::string_view s, const base::Error*) {
                        // The precision is passed because a string_view need not end in a null
                        // byte. The flush is needed because stdout is buffered when it is a pipe,
                        // and the parent waits for the "online" line.
                        std::printf("%.*s\n", static_cast<int>(s.size()), s.data());
                        std::fflush(stdout);
                      }});
  ASSERT_TRUE(w);
  (void)RunForever(**w, base::Context::Background());
}

// A worker process killed outright leaves its retained "online"; the broker's will tells
// the cloud it is gone.
TEST(WorkerPeers, WillAfterTheWorkerProcessIsKilled) {
  auto started = MosquittoBroker::Start({.username = "dev-user", .password = "dev-pass"});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  // Runs this same test binary again, with the filter selecting just the child test.
  auto child = ChildProcess::Start("/proc/self/exe", {"--gtest_filter=WorkerPeersWillChild.RunsUntilKilled"},
                                   {"VESKCORE_WORKER_PEER_BROKER_PORT=" + std::to_string(broker->port())});
  ASSERT_TRUE(child);
  std::optional<std::string> line;
  // Skips the lines that the test framework prints, as well as "connecting". The loop also ends
  // when no line comes, and then the assertion below fails.
  while ((line = child->ReadStdoutLine(kPeerWaitLong)) && *line != "online") {
  }
  ASSERT_TRUE(line) << child->ReadAllStderr(1s);
  // The user name must equal the child's for both sides to arrive at the same topic.
  const std::string topic = presenceTopic(Config{.MQTTUsername = "dev-user"});
  auto watch =
      ChildProcess::Start(kPeerPython, {PeerTestdata("paho_client.py"), "--auth", "dev-user:dev-pass",
                                        "watch", std::to_string(broker->port()), topic, "2"});
  ASSERT_TRUE(watch);
  // Subscribed only after the child was online, so the first message has to be the stored one. The
  // script's "retained" and "live" prefixes tell the two kinds apart.
  ASSERT_EQ(watch->ReadStdoutLine(kPeerWaitLong).value_or(""), "subscribed");
  auto retained = watch->ReadStdoutLine(kPeerWaitLong);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->starts_with("retained ")) << *retained;
  EXPECT_NE(retained->find(R"("status":"online")"), std::string::npos) << *retained;

  // A killed process sends no DISCONNECT, and that is the condition on which a broker publishes
  // the will.
  child->Kill();
  auto will = watch->ReadStdoutLine(kPeerWaitLong);
  ASSERT_TRUE(will) << broker->Log();
  // The watcher was already subscribed when the will went out, so it arrives as a live message
  // even though the will is retained.
  EXPECT_TRUE(will->starts_with("live ")) << *will;
  EXPECT_NE(will->find(R"("status":"offline")"), std::string::npos) << *will;
  EXPECT_NE(will->find(R"("desktop_instance_code":"desk-01")"), std::string::npos) << *will;
}

}  // namespace
}  // namespace veskcore::worker
