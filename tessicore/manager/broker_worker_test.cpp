// The broker front end against a real mosquitto started by the test: in process (to
// see the runtime log) and through the tessicore program with mosquitto_pub/sub.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "tessicore/manager/broker_messages.h"
#include "tessicore/manager/native_manager.h"
#include "tessicore/manager/native_options.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/mqtt_test_broker.h"

namespace tessicore {
namespace {

using base::testkit::MosquittoBroker;
using base::testkit::MosquittoSubscriber;

constexpr char kEchoResult[] =
    R"({"schema":"veskcore.local_command_result.v1","tenant_id":"local-tenant","desktop_instance_code":"local-desktop",)"
    R"("client_id":"veskcore-native","local_run_id":"RUN","task_id":"k1","dispatch_id":"","status":"success",)"
    R"("message":"ok","output":{"echo":{"a":1}}})";

std::string EchoResult(const std::string& run) {
  std::string out = kEchoResult;
  out.replace(out.find("RUN"), 3, run);
  return out;
}

std::string Command(const std::string& run) {
  return R"({"schema":"x","local_run_id":")" + run +
         R"(","task_id":"k1","skill_name":"desktop.echo","input":{"a":1}})";
}

bool Publish(uint16_t port, const std::string& topic, const std::string& payload,
             const std::string& qos = "0") {
  return base::testkit::RunClient("/usr/bin/mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(port),
                                                             "-t", topic, "-q", qos, "-m", payload})
      .has_value();
}

NativeRuntimeConfig BrokerConfig(uint16_t port) {
  NativeRuntimeConfig c;
  c.tenant_id = "local-tenant";
  c.desktop_instance_code = "local-desktop";
  c.client_id = "veskcore-native";
  c.mqtt_client_id = "veskcore-native";
  c.runtime_instance_id = "r";
  c.mqtt_connect = true;
  c.mqtt_port = port;
  return c;
}

TEST(BrokerMessagesTest, TopicsMessagesAndRunIds) {
  NativeRuntimeConfig c = BrokerConfig(1883);
  const BrokerTopics t = MakeBrokerTopics(c, "manager");
  EXPECT_EQ(t.commands, "veskshell/local-tenant/local-desktop/commands/manager");
  EXPECT_EQ(t.presence, "veskshell/local-tenant/local-desktop/presence");
  EXPECT_EQ(t.results, "veskshell/local-tenant/local-desktop/results/manager");
  EXPECT_EQ(
      WorkerPresenceJson(c, "online", 1700000000123),
      R"({"schema":"veskcore.worker_presence.v1","tenant_id":"local-tenant","desktop_instance_code":"local-desktop",)"
      R"("client_id":"veskcore-native","status":"online","timestamp_ms":1700000000123})");
  const std::string result = LocalCommandResultJson(c, {"r1", "", "", "failed", "m", ""});
  EXPECT_EQ(
      result.substr(result.find("\"local_run_id\"")),
      R"("local_run_id":"r1","task_id":"","dispatch_id":"","status":"failed","message":"m","output":{}})");
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"r1", true},
               {"a.b_c:d-9", true},
               {std::string(128, 'x'), true},
               {std::string(129, 'x'), false},
               {"a#", false},
               {"a+b", false},
               {"a/b", false},
               {"", false},
               {"a b", false}};
  for (const Case& c2 : cases) EXPECT_EQ(IsValidLocalRunId(c2.id), c2.ok) << c2.id;
}

TEST(BrokerWorkerTest, CommandsInProcess) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  NativeManager manager(BrokerConfig(broker->port()));
  const auto started = manager.Start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_NE(manager.RuntimeSnapshotJson().find(R"("mqtt_session":"connected","mqtt_worker":"running")"),
            std::string::npos);

  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  } cases[] = {
      {"no run id", R"({"skill_name":"desktop.echo"})", "mqtt_command_local_run_id_required"},
      {"number run id", R"({"local_run_id":7})", "mqtt_command_local_run_id_required"},
      {"space before colon", R"({"local_run_id" : "r1"})", "mqtt_command_local_run_id_required"},
      {"wildcard run id", R"({"local_run_id":"r#"})", "mqtt_command_local_run_id_invalid"},
      {"topic level in run id", R"({"local_run_id":"a/b"})", "mqtt_command_local_run_id_invalid"},
  };
  for (const Case& c : cases) {
    mqtt::MqttPublishMessage m;
    m.payload = c.payload;
    const auto handled = manager.HandleBrokerCommand(m);
    ASSERT_FALSE(handled) << c.name;
    EXPECT_EQ(handled.error().text(), c.error) << c.name;
  }

  // Results of other tenants still go to the configured tenant's topic.
  auto results =
      MosquittoSubscriber::Start(broker->port(), "veskshell/local-tenant/local-desktop/results/+", 2);
  ASSERT_TRUE(results);
  mqtt::MqttPublishMessage m;
  m.payload = R"({"local_run_id":"r9","tenant_id":"other","input":"text"})";
  const auto sent = manager.HandleBrokerCommand(m);
  EXPECT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(
      Publish(broker->port(), "veskshell/local-tenant/local-desktop/commands/manager", Command("q1"), "1"));
  const auto lines = results->Messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("veskshell/local-tenant/local-desktop/results/r9 ")) << lines[0];
  EXPECT_NE(lines[0].find(R"("tenant_id":"local-tenant")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("status":"failed","message":"skill_name_required")"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "veskshell/local-tenant/local-desktop/results/q1 " + EchoResult("q1"));
  manager.Stop();
  EXPECT_NE(manager.RuntimeSnapshotJson().find(R"("mqtt_session":"stopped","mqtt_worker":"stopped")"),
            std::string::npos);
  bool handled = false;
  for (const auto& e : manager.runtime_log().Events()) {
    handled |= e.message == "command handled";
    // Stopping while the worker waits in a receive logs no receive failure.
    EXPECT_NE(e.message, "socket closed");
    EXPECT_NE(e.message, "mqtt_receive_failed");
  }
  EXPECT_TRUE(handled);
}

class BrokerProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<testkit::ChildProcess> StartCore(uint16_t port, std::vector<std::string> extra = {},
                                                   std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--mqtt-connect", "--mqtt-port=" + std::to_string(port), "--serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", args, env);
  }
};

TEST_F(BrokerProcessTest, PresenceCommandsQosOneAndBrokerRestart) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  const std::string base = "veskshell/local-tenant/local-desktop";
  auto online = MosquittoSubscriber::Start(broker->port(), base + "/+", 2);
  ASSERT_TRUE(online);
  auto core = StartCore(broker->port());
  ASSERT_TRUE(core);
  auto boot = testkit::ReadBootReport(*core);
  ASSERT_TRUE(boot.ok) << boot.json << core->ReadAllStderr(std::chrono::milliseconds(500));
  EXPECT_NE(boot.json.find(R"("mqtt_session":"connected","mqtt_worker":"running")"), std::string::npos);
  EXPECT_NE(
      boot.json.find(R"({"level":"info","component":"mqtt_client","message":"broker session started"})"),
      std::string::npos);
  auto lines = online->Messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(base +
                                   R"(/presence {"schema":"veskcore.worker_presence.v1","tenant_id":)"
                                   R"("local-tenant","desktop_instance_code":"local-desktop","client_id":)"
                                   R"("veskcore-native","status":"online","timestamp_ms":)"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(base + R"(/capabilities {"schema":"veskcore.worker_capabilities.v1",)"))
      << lines[1];
  EXPECT_NE(
      lines[1].find(R"("inventory":{"schema":"veskcore.local_capability_inventory.v1","skills":[)"
                    R"({"skill_name":"desktop.echo","execution_scope":"local_desktop"}]},"timestamp_ms":)"),
      std::string::npos);

  // QoS 0 and QoS 1 commands are answered on the run's results topic.
  auto results = MosquittoSubscriber::Start(broker->port(), base + "/results/#", 2);
  ASSERT_TRUE(results);
  ASSERT_TRUE(Publish(broker->port(), base + "/commands/manager", Command("r1")));
  ASSERT_TRUE(Publish(broker->port(), base + "/commands/manager", Command("r2"), "1"));
  lines = results->Messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], base + "/results/r1 " + EchoResult("r1"));
  EXPECT_EQ(lines[1], base + "/results/r2 " + EchoResult("r2"));

  // A new broker on the same port: the core reconnects, subscribes again and says it is
  // online. It may do so before a new subscriber could listen, so the new broker's log
  // tells when (and that) it did.
  const auto restarted = broker->Restart();
  ASSERT_TRUE(restarted) << restarted.error().text();
  ASSERT_TRUE(broker->WaitForLog("Received SUBSCRIBE from veskcore-native", 2)) << broker->Log();
  ASSERT_TRUE(
      broker->WaitForLog("Received PUBLISH from veskcore-native (d0, q0, r0, m0, '" + base + "/presence'", 2))
      << broker->Log();
  results = MosquittoSubscriber::Start(broker->port(), base + "/results/#", 1);
  ASSERT_TRUE(results);
  ASSERT_TRUE(Publish(broker->port(), base + "/commands/manager", Command("after-restart"), "1"));
  lines = results->Messages(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], base + "/results/after-restart " + EchoResult("after-restart"));
}

// Two cores with one client id: the broker hands the session to the newer connection
// and closes the older one at once. Each core then backs off instead of taking the
// session straight back, so both start and the broker sees few connections in the
// window (reconnecting at once made dozens); the log names the likely cause.
TEST_F(BrokerProcessTest, TwoCoresWithOneClientIdBackOffInsteadOfFighting) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  auto first = StartCore(broker->port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(testkit::ReadBootReport(*first).ok) << first->ReadAllStderr(std::chrono::milliseconds(500));
  auto second = StartCore(broker->port());
  ASSERT_TRUE(second);
  const auto boot = testkit::ReadBootReport(*second);
  ASSERT_TRUE(boot.ok) << boot.json << second->ReadAllStderr(std::chrono::milliseconds(500));
  EXPECT_NE(boot.json.find(R"("mqtt_session":"connected","mqtt_worker":"running")"), std::string::npos);

  const std::string connected = "as veskcore-native (";
  const size_t at_start = broker->CountLogLines(connected);
  // The observation window: ten seconds of two cores sharing the id. A slower machine
  // only makes fewer connections, so the bound below does not depend on its speed.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const size_t in_window = broker->CountLogLines(connected) - at_start;
  // Back-offs of 1, 2 and 4 s on either side leave about five; at once it was dozens.
  EXPECT_LE(in_window, 7u) << broker->Log();
  EXPECT_TRUE(first->Wait(std::chrono::milliseconds(0)) == std::nullopt);
  EXPECT_TRUE(second->Wait(std::chrono::milliseconds(0)) == std::nullopt);
}

TEST(BrokerWorkerTest, ASessionTakenOverRightAfterConnectIsLoggedOnce) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  NativeManager first(BrokerConfig(broker->port()));
  auto started = first.Start();
  ASSERT_TRUE(started) << started.error().text();
  NativeManager second(BrokerConfig(broker->port()));
  started = second.Start();
  ASSERT_TRUE(started) << started.error().text();
  // Each takes the session from the other until both have backed off; a few takeovers
  // are enough to see the warning on both sides.
  ASSERT_TRUE(broker->WaitForLog("as veskcore-native (", 6)) << broker->Log();
  const std::string warning =
      "mqtt_session_taken_over: the broker closed the session right after connecting; another client "
      "probably uses the client id veskcore-native; reconnects back off up to 32 s";
  auto count = [&](const NativeManager& m) {
    size_t n = 0;
    for (const auto& e : m.runtime_log().Events()) n += e.component == "mqtt_client" && e.message == warning;
    return n;
  };
  const size_t seen = count(first) + count(second);
  EXPECT_GE(seen, 1u);
  // Once per run of takeovers, not once per takeover.
  EXPECT_LE(count(first), 1u);
  EXPECT_LE(count(second), 1u);
  first.Stop();
  second.Stop();
}

// Takeovers in a row back off ever longer, to at least half a minute, so two cores that
// share an id settle at a few connections a minute (the real takeovers above run the
// first steps of this sequence).
TEST(BrokerWorkerTest, TakeoverBackoffGrowsToHalfAMinute) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> want = {milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
                                          milliseconds(8000),  milliseconds(16000), milliseconds(32000),
                                          milliseconds(32000), milliseconds(32000)};
  std::vector<milliseconds> got;
  for (int n = 1; n <= 8; ++n) got.push_back(TakeoverBackoff(n));
  EXPECT_EQ(got, want);
  EXPECT_EQ(TakeoverBackoff(1000), kMaxTakeoverBackoff);
  EXPECT_GE(kMaxTakeoverBackoff, std::chrono::seconds(30));
}

// A QoS 1 command over the receive cap is read past without being held, acknowledged
// and logged as refused; the session stays up and runs the next command.
TEST(BrokerWorkerTest, AnOversizedCommandIsAcknowledgedAndSkipped) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  const std::string base = "veskshell/local-tenant/local-desktop";
  NativeManager manager(BrokerConfig(broker->port()));
  auto started = manager.Start();
  ASSERT_TRUE(started) << started.error().text();
  auto results = MosquittoSubscriber::Start(broker->port(), base + "/results/#", 1);
  ASSERT_TRUE(results);

  base::testkit::TempDir dir("tessicore-big");
  const std::string command_file = dir.File("command.json");
  std::ofstream(command_file, std::ios::binary)
      << std::string(mqtt::kMaxReceivedRemainingLength + (size_t{1} << 20), '\0');
  ASSERT_TRUE(base::testkit::RunClient("/usr/bin/mosquitto_pub",
                                       {"-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t",
                                        base + "/commands/manager", "-q", "1", "-f", command_file})
                  .has_value());
  ASSERT_TRUE(broker->WaitForLog("Received PUBACK from veskcore-native", 1)) << broker->Log();
  ASSERT_TRUE(Publish(broker->port(), base + "/commands/manager", Command("after-big"), "1"));
  const auto lines = results->Messages(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], base + "/results/after-big " + EchoResult("after-big"));
  manager.Stop();
  EXPECT_EQ(broker->CountLogLines("as veskcore-native ("), 1u) << "no reconnect: " << broker->Log();
  size_t refused = 0;
  for (const auto& e : manager.runtime_log().Events()) {
    refused +=
        e.message == "mqtt_packet_too_large: command on " + base + "/commands/manager over the receive limit";
  }
  EXPECT_EQ(refused, 1u);
}

// A command input nested a million levels deep reaches the bridge, which refuses it;
// the core lives on and answers the next command.
TEST_F(BrokerProcessTest, AMillionLevelsOfNestingInACommandAreRefused) {
  auto broker_started = MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  const std::string base = "veskshell/local-tenant/local-desktop";
  auto core = StartCore(broker->port(), {}, {"TESSI_NATIVE_CORE_TOKEN=tok"});
  ASSERT_TRUE(core);
  ASSERT_TRUE(testkit::ReadBootReport(*core).ok) << core->ReadAllStderr(std::chrono::milliseconds(500));
  auto results = MosquittoSubscriber::Start(broker->port(), base + "/results/#", 2);
  ASSERT_TRUE(results);

  constexpr size_t kLevels = 1'000'000;
  base::testkit::TempDir dir("tessicore-deep");
  const std::string command_file = dir.File("command.json");
  std::ofstream(command_file)
      << R"({"local_run_id":"deep","skill_name":"software_robot_uia_bridge","input":{"x":)"
      << std::string(kLevels, '[') << std::string(kLevels, ']') << "}}";
  const bool sent = base::testkit::RunClient("/usr/bin/mosquitto_pub",
                                             {"-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t",
                                              base + "/commands/manager", "-q", "1", "-f", command_file})
                        .has_value();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(Publish(broker->port(), base + "/commands/manager", Command("after"), "1"));
  const auto lines = results->Messages(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(base + "/results/deep ")) << lines[0];
  EXPECT_NE(lines[0].find(R"("status":"failed","message":"software_robot_uia_bridge_input_invalid")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], base + "/results/after " + EchoResult("after"));
}

using testkit::CountMqttEvents;
using testkit::MqttBrokerEvent;
using testkit::MqttBrokerScript;
using testkit::MqttPublishBytes;
using testkit::MqttTestBroker;

// The events of one kind, for the waits below.
auto Published(const std::string& topic) {
  return [topic](const MqttBrokerEvent& e) { return e.type == testkit::kMqttPublish && e.topic == topic; };
}
auto Acknowledged(uint16_t id) {
  return [id](const MqttBrokerEvent& e) { return e.type == testkit::kMqttPuback && e.packet_id == id; };
}
auto OfType(uint8_t type, int connection = -1) {
  return [type, connection](const MqttBrokerEvent& e) {
    return e.type == type && (connection < 0 || e.connection == connection);
  };
}

std::string Describe(const std::vector<MqttBrokerEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += "\n  #" + std::to_string(e.connection) + " type " + std::to_string(e.type) + " flags " +
           std::to_string(e.flags) + " id " + std::to_string(e.packet_id) + " " + e.topic;
  }
  return out;
}

// A broker may deliver before it confirms the subscription, as MQTT 3.1.1 allows: a
// retained command before the SUBACK, or, on a persistent session, right after the
// CONNACK the redelivery (DUP, same id) of one left unacknowledged. Either way the core
// starts, acknowledges the command, runs it once on the one connection it made, and
// then runs the next command as usual.
TEST_F(BrokerProcessTest, ACommandDeliveredBeforeTheSubackRunsOnceAndIsAcknowledged) {
  const std::string base = "veskshell/local-tenant/local-desktop";
  const std::string commands = base + "/commands/manager";
  const struct {
    const char* name;
    std::vector<std::string> args;
    MqttBrokerScript script;
    uint16_t id;  // 0: delivered at QoS 0
  } cases[] = {
      {"retained at QoS 1 before the SUBACK",
       {},
       {.before_suback = MqttPublishBytes(0x33, commands, Command("early"), 11)},
       11},
      {"retained at QoS 0 before the SUBACK",
       {},
       {.before_suback = MqttPublishBytes(0x31, commands, Command("early"))},
       0},
      {"redelivered on a persistent session after the CONNACK",
       {"--mqtt-persistent"},
       {.session_present = true, .after_connack = MqttPublishBytes(0x3A, commands, Command("early"), 21)},
       21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = MqttTestBroker::Start([&](int) { return c.script; });
    ASSERT_TRUE(broker);
    auto core = StartCore(broker->port(), c.args);
    ASSERT_TRUE(core);
    const auto boot = testkit::ReadBootReport(*core);
    ASSERT_TRUE(boot.ok) << boot.json << core->ReadAllStderr(std::chrono::milliseconds(500))
                         << Describe(broker->Events());
    EXPECT_NE(boot.json.find(R"("mqtt_session":"connected","mqtt_worker":"running")"), std::string::npos);
    ASSERT_TRUE(broker->WaitFor([&](const auto& events) {
      return CountMqttEvents(events, Published(base + "/results/early")) > 0 &&
             (c.id == 0 || CountMqttEvents(events, Acknowledged(c.id)) > 0);
    })) << Describe(broker->Events());
    // A command after it, on the same connection: by its result, a second run of the
    // first would have been seen.
    ASSERT_TRUE(broker->SendRaw(MqttPublishBytes(0x32, commands, Command("after"), 12)));
    ASSERT_TRUE(broker->WaitFor([&](const auto& events) {
      return CountMqttEvents(events, Published(base + "/results/after")) > 0;
    })) << Describe(broker->Events());
    const auto events = broker->Events();
    EXPECT_EQ(CountMqttEvents(events, OfType(testkit::kMqttConnect)), 1u) << Describe(events);
    EXPECT_EQ(CountMqttEvents(events, Published(base + "/results/early")), 1u) << Describe(events);
    if (c.id != 0) {
      EXPECT_EQ(CountMqttEvents(events, Acknowledged(c.id)), 1u) << Describe(events);
    }
    EXPECT_EQ(CountMqttEvents(events, Acknowledged(12)), 1u) << Describe(events);
    for (const auto& e : events) {
      if (e.type == testkit::kMqttConnect) {
        EXPECT_EQ((e.flags & 0x02) == 0, !c.args.empty()) << "clean session flag";
      }
      if (e.type == testkit::kMqttPublish && e.topic == base + "/results/early") {
        EXPECT_EQ(e.payload, EchoResult("early"));
      }
    }
  }
}

// A remaining length of five bytes leaves the stream inside a packet: the core closes
// that connection, makes a new one (subscribing and going online again) and runs the
// next command there; nothing of the broken packet's bytes runs.
TEST_F(BrokerProcessTest, AMalformedRemainingLengthClosesTheConnectionAndItIsMadeAgain) {
  const std::string base = "veskshell/local-tenant/local-desktop";
  const std::string commands = base + "/commands/manager";
  auto broker = MqttTestBroker::Start([](int) { return MqttBrokerScript{}; });
  ASSERT_TRUE(broker);
  auto core = StartCore(broker->port());
  ASSERT_TRUE(core);
  const auto boot = testkit::ReadBootReport(*core);
  ASSERT_TRUE(boot.ok) << boot.json << core->ReadAllStderr(std::chrono::milliseconds(500));
  const auto online = [&](int connection) {
    return [&, connection](const auto& events) {
      return CountMqttEvents(events, [&](const MqttBrokerEvent& e) {
               return e.connection == connection && Published(base + "/capabilities")(e);
             }) > 0;
    };
  };
  ASSERT_TRUE(broker->WaitFor(online(0))) << Describe(broker->Events());
  ASSERT_TRUE(broker->SendRaw(std::string("\x30\xFF\xFF\xFF\xFF\x01", 6) +
                              MqttPublishBytes(0x30, commands, Command("inside"))));
  ASSERT_TRUE(broker->WaitFor([&](const auto& events) {
    return CountMqttEvents(events, OfType(testkit::kMqttClosed, 0)) > 0 && online(1)(events);
  })) << Describe(broker->Events());
  ASSERT_TRUE(broker->SendRaw(MqttPublishBytes(0x32, commands, Command("after"), 7)));
  ASSERT_TRUE(broker->WaitFor([&](const auto& events) {
    return CountMqttEvents(events, Published(base + "/results/after")) > 0;
  })) << Describe(broker->Events());
  const auto events = broker->Events();
  EXPECT_EQ(CountMqttEvents(events, OfType(testkit::kMqttConnect)), 2u) << Describe(events);
  EXPECT_EQ(CountMqttEvents(events, OfType(testkit::kMqttSubscribe, 1)), 1u) << Describe(events);
  EXPECT_EQ(CountMqttEvents(events, Acknowledged(7)), 1u) << Describe(events);
  EXPECT_EQ(CountMqttEvents(events, Published(base + "/results/inside")), 0u) << Describe(events);
}

TEST_F(BrokerProcessTest, PasswordFromEnvironmentAndRefusedLogin) {
  auto broker_started = MosquittoBroker::Start({.username = "core", .password = "pa55-word"});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  auto refused = StartCore(broker->port(), {"--mqtt-user=core", "--mqtt-password=wrong"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Wait(std::chrono::seconds(10)), 1);
  EXPECT_EQ(refused->ReadAllStderr(std::chrono::seconds(2)),
            R"({"schema":"veskcore.native_entry_error.v1","error":"mqtt connack rejected: 5"})"
            "\n");

  // The environment wins over the option; the secret appears in no output.
  auto core = StartCore(broker->port(), {"--mqtt-user=core", "--mqtt-password=wrong"},
                        {"TESSI_NATIVE_CORE_MQTT_PASSWORD=pa55-word"});
  ASSERT_TRUE(core);
  auto boot = testkit::ReadBootReport(*core);
  ASSERT_TRUE(boot.ok) << boot.json << core->ReadAllStderr(std::chrono::milliseconds(500));
  EXPECT_NE(boot.json.find(R"("mqtt_session":"connected")"), std::string::npos);
  EXPECT_EQ(boot.json.find("pa55-word"), std::string::npos);
  EXPECT_EQ(boot.json.find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace tessicore

namespace tessicore {
namespace {

TEST(RuntimeLogTest, KeepsTheNewest1024Events) {
  NativeRuntimeLog log;
  for (int i = 0; i < 1030; ++i) log.Warn("mqtt_client", std::to_string(i));
  const auto events = log.Events();
  ASSERT_EQ(events.size(), 1024u);
  EXPECT_EQ(events.front().message, "6");
  EXPECT_EQ(events.back().message, "1029");
}

TEST(NativeOptionsTest, PasswordFromEnvironmentWins) {
  const char* argv[] = {"tessicore", "--mqtt-password=on-the-command-line", "--desktop-fixture=f.json",
                        "--desktop-control=/tmp/c.sock"};
  ::unsetenv("TESSI_NATIVE_CORE_MQTT_PASSWORD");
  EXPECT_EQ(ParseNativeOptions(4, argv).mqtt_password, "on-the-command-line");
  ::setenv("TESSI_NATIVE_CORE_MQTT_PASSWORD", "from-env", 1);
  const NativeRuntimeConfig c = ParseNativeOptions(4, argv);
  ::unsetenv("TESSI_NATIVE_CORE_MQTT_PASSWORD");
  EXPECT_EQ(c.mqtt_password, "from-env");
  EXPECT_EQ(c.desktop_fixture, "f.json");
  EXPECT_EQ(c.desktop_control, "/tmp/c.sock");
}

}  // namespace
}  // namespace tessicore
