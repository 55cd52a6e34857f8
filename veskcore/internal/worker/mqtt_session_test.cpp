// The session against a scripted python3 broker (exact bytes, checked by an encoder
// written from the protocol tables) and against a real mosquitto, plain, with a
// password file and over TLS, with paho-mqtt as the other client.
#include "veskcore/internal/worker/mqtt_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testkit/child_process.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::worker {
namespace {

using base::testkit::ChildProcess;
using base::testkit::MosquittoBroker;
using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
// Generous: a loaded machine may take long to start a peer; waits end on the event.
constexpr auto kPeerWait = 60s;

std::string Testdata(const std::string& name) { return std::string(TESSIVA_TESTDATA_DIR) + "/" + name; }

// The python3 broker of testdata/fake_broker.py running one script.
class FakeBroker {
 public:
  explicit FakeBroker(const std::string& steps) {
    process_ = ChildProcess::Start(kPython, {Testdata("fake_broker.py"), steps});
    if (!process_) return;
    auto line = process_->ReadStdoutLine(kPeerWait);
    if (line && line->starts_with("port ")) port_ = std::stoi(line->substr(5));
  }
  bool ok() const { return port_ != 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // "ok" or "fail: ..." once the script has run.
  std::string Verdict() {
    auto line = process_->ReadStdoutLine(kPeerWait);
    return line ? *line : "no verdict: " + process_->ReadAllStderr(1s);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

Config BaseConfig(const std::string& addr) {
  return Config{
      .EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1", .ClientID = "cid", .BrokerAddr = addr};
}

// The fake broker's "cfg" for the CONNECT it expects.
std::string OracleConfig(const Config& c) {
  return R"({"enterprise":")" + c.EnterpriseCode + R"(","instance":")" + c.DesktopInstanceCode +
         R"(","client_id":")" + c.ClientID + R"(","username":")" + c.MQTTUsername + R"(","password":")" +
         c.MQTTPassword + R"("})";
}

std::string ConnectAccepted(const Config& c) {
  return R"({"expect":"connect","cfg":)" + OracleConfig(c) + R"(},{"send":"20 02 01 00"})";
}

base::Context Ctx() { return base::Context::WithTimeout(base::Context::Background(), kPeerWait); }

TEST(MQTTSessionWire, EveryPacketMatchesTheOracleByteForByte) {
  struct Case {
    const char* name;
    std::string user, password, client_id;
  } cases[] = {
      {"anonymous, flags 2C", "", "", "cid"},
      {"password without user is not sent, flags 2C", "", "secret", "cid"},
      {"user only, flags AC", "user-1", "", "cid"},
      {"user and password, flags EC", "user-1", "secret", "cid"},
      {"empty client id takes veskcore- and the instance", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig("");
    cfg.MQTTUsername = c.user;
    cfg.MQTTPassword = c.password;
    cfg.ClientID = c.client_id;
    FakeBroker broker(
        "[" + ConnectAccepted(cfg) + R"(,{"expect":"subscribe","id":1,"filter":"cmd/+"},)" +
        R"({"send":"90 03 00 01 01"},{"expect":"publish","topic":"t/1","payload":"{\"a\":1}"},)" +
        R"({"expect":"publish","topic":"p/1","payload":"retained","retain":true},)" +
        R"({"expect":"pingreq"},{"send_publish":{"topic":"cmd/x","payload":"q1","qos":1,"id":9}},)" +
        R"({"expect":"puback","id":9},{"expect":"disconnect"},{"expect":"eof"}])");
    ASSERT_TRUE(broker.ok());
    cfg.BrokerAddr = broker.Addr();
    MQTTSession s;
    ASSERT_TRUE(s.Connect(Ctx(), cfg)) << broker.Verdict();
    auto subscribed = s.Subscribe(Ctx(), "cmd/+");
    ASSERT_TRUE(subscribed) << subscribed.error().text();
    EXPECT_TRUE(s.Publish(Ctx(), "t/1", R"({"a":1})"));
    EXPECT_TRUE(s.PublishRetained(Ctx(), "p/1", "retained"));
    EXPECT_TRUE(s.Ping(Ctx()));
    auto msg = s.Receive(Ctx());
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_TRUE(s.Ack(Ctx(), *msg));
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Close()) << "a second Close writes nothing and succeeds";
    EXPECT_EQ(broker.Verdict(), "ok");
  }
}

TEST(MQTTSessionWire, RejectingConnackDropsTheConnection) {
  Config cfg = BaseConfig("");
  FakeBroker broker(R"([{"expect":"connect","cfg":)" + OracleConfig(cfg) +
                    R"(},{"send":"20 02 00 05"},{"expect":"eof"}])");
  ASSERT_TRUE(broker.ok());
  cfg.BrokerAddr = broker.Addr();
  MQTTSession s;
  auto st = s.Connect(Ctx(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mqtt_connack_rejected:[32 2 0 5]");
  EXPECT_EQ(broker.Verdict(), "ok");
  auto pub = s.Publish(Ctx(), "t", "p");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "mqtt_not_connected");
}

TEST(MQTTSessionWire, SubackVariants) {
  struct Case {
    const char* suback;
    std::string error;  // empty: subscribed
  } cases[] = {
      {"90 03 00 01 01", ""},
      {"90 03 00 01 02", ""},
      {"90 03 00 01 00", ""},
      {"90 03 00 01 80", "mqtt_suback_rejected:[144 3 0 1 128]"},
      {"90 03 00 02 00", "mqtt_suback_rejected:[144 3 0 2 0]"},
      {"20 02 00 00", "mqtt_suback_unexpected_packet:[32 2 0 0]"},
      {"b0 02 00 01", "mqtt_suback_unexpected_packet:[176 2 0 1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suback);
    Config cfg = BaseConfig("");
    FakeBroker broker("[" + ConnectAccepted(cfg) +
                      R"(,{"expect":"subscribe","id":1,"filter":"f"},{"send":")" + c.suback +
                      R"("},{"expect":"disconnect"}])");
    ASSERT_TRUE(broker.ok());
    cfg.BrokerAddr = broker.Addr();
    MQTTSession s;
    ASSERT_TRUE(s.Connect(Ctx(), cfg));
    auto st = s.Subscribe(Ctx(), "f");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_TRUE(s.Close());
    EXPECT_EQ(broker.Verdict(), "ok");
  }
}

TEST(MQTTSessionWire, PublishBeforeSubackComesFirstAndPingrespIsSkipped) {
  Config cfg = BaseConfig("");
  FakeBroker broker("[" + ConnectAccepted(cfg) + R"(,{"expect":"subscribe","id":1,"filter":"f/+"},)" +
                    R"({"send_publish":{"topic":"f/early","payload":"first","qos":1,"id":7}},)" +
                    R"({"send":"d0 00"},{"send":"90 03 00 01 01"},{"send":"d0 00"},)" +
                    R"({"send_publish":{"topic":"f/late","payload":"second"}},)" +
                    R"({"expect":"puback","id":7},{"expect":"disconnect"}])");
  ASSERT_TRUE(broker.ok());
  cfg.BrokerAddr = broker.Addr();
  MQTTSession s;
  ASSERT_TRUE(s.Connect(Ctx(), cfg));
  auto st = s.Subscribe(Ctx(), "f/+");
  ASSERT_TRUE(st) << st.error().text();
  auto first = s.Receive(Ctx());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Topic, "f/early");
  EXPECT_EQ(first->Payload, "first");
  EXPECT_EQ(first->QoS, 1);
  EXPECT_EQ(first->PacketID, 7);
  auto second = s.Receive(Ctx());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Topic, "f/late");
  EXPECT_EQ(second->QoS, 0);
  EXPECT_EQ(second->PacketID, 0);
  // Acknowledged only when handled: the QoS 0 one sends nothing.
  EXPECT_TRUE(s.Ack(Ctx(), *second));
  EXPECT_TRUE(s.Ack(Ctx(), *first));
  EXPECT_TRUE(s.Close());
  EXPECT_EQ(broker.Verdict(), "ok");
}

TEST(MQTTSessionWire, ReceiveRefusesWhatTheSessionDoesNotSpeak) {
  enum After { kKeep, kDropped, kBrokerEnds };
  struct Case {
    const char* name;
    const char* bytes;
    std::string error;
    After after;
  } cases[] = {
      {"qos 2", "34 05 00 01 61 00 01", "mqtt_publish_qos_unsupported", kKeep},
      {"identifier 0", "32 05 00 01 61 00 00", "mqtt_publish_packet_id_invalid", kKeep},
      {"fourth length byte continues", "30 ff ff ff 80 01", "unexpected EOF", kKeep},
      {"stray puback", "40 02 00 01", "unexpected EOF", kKeep},
      {"stray suback after a pingresp", "d0 00 90 03 00 01 01", "unexpected EOF", kKeep},
      {"server disconnect", "e0 00", "unexpected EOF", kKeep},
      // Over the cap the topic is still read first; here the stream ends before it.
      {"17 MiB length field cut short", "30 80 80 c0 08", "unexpected EOF", kBrokerEnds},
      {"broker ends the stream between packets", "", "EOF", kBrokerEnds},
      {"broker ends the stream inside a packet", "30 05 00 01", "unexpected EOF", kBrokerEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig("");
    std::string steps = "[" + ConnectAccepted(cfg) + R"(,{"send":")" + c.bytes + R"("})";
    if (c.after == kKeep) steps += R"(,{"expect":"disconnect"})";
    if (c.after == kDropped) steps += R"(,{"expect":"eof"})";
    FakeBroker broker(steps + "]");
    ASSERT_TRUE(broker.ok());
    cfg.BrokerAddr = broker.Addr();
    MQTTSession s;
    ASSERT_TRUE(s.Connect(Ctx(), cfg));
    auto got = s.Receive(Ctx());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    if (c.after == kDropped) {
      EXPECT_EQ(broker.Verdict(), "ok");
      auto again = s.Receive(Ctx());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), "mqtt_not_connected");
    }
    EXPECT_TRUE(s.Close());
    if (c.after != kDropped) {
      EXPECT_EQ(broker.Verdict(), "ok");
    }
  }
}

TEST(MQTTSessionWire, ReceiveEndsAtTheContextDeadlineAndAtClose) {
  Config cfg = BaseConfig("");
  FakeBroker broker("[" + ConnectAccepted(cfg) + R"(,{"hold":true}])");
  ASSERT_TRUE(broker.ok());
  cfg.BrokerAddr = broker.Addr();
  MQTTSession s;
  ASSERT_TRUE(s.Connect(Ctx(), cfg));
  // The broker sends nothing, so only the deadline can end the wait.
  auto timed = s.Receive(base::Context::WithTimeout(base::Context::Background(), 50ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text(), "context deadline exceeded");
  // Without a deadline a Close from another task ends the read.
  std::thread closer([&] { EXPECT_TRUE(s.Close()); });
  auto closed = s.Receive(base::Context::Background());
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text() == "use of closed network connection" ||
              closed.error().text() == "mqtt_not_connected")
      << closed.error().text();
  EXPECT_EQ(broker.Verdict(), "ok");
}

TEST(MQTTSessionRules, WithoutAConnectionOrArguments) {
  MQTTSession s;
  const auto ctx = Ctx();
  auto expect_error = [](const base::Status& st, const char* text) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), text);
  };
  expect_error(s.Connect(ctx, Config{}), "mqtt_broker_addr_required");
  expect_error(s.Subscribe(ctx, ""), "mqtt_topic_required");
  expect_error(s.Publish(ctx, "", "p"), "mqtt_topic_required");
  expect_error(s.PublishRetained(ctx, "", "p"), "mqtt_topic_required");
  expect_error(s.Subscribe(ctx, "f"), "mqtt_not_connected");
  expect_error(s.Publish(ctx, "t", "p"), "mqtt_not_connected");
  expect_error(s.PublishRetained(ctx, "t", "p"), "mqtt_not_connected");
  expect_error(s.Ping(ctx), "mqtt_not_connected");
  expect_error(s.Ack(ctx, Message{.QoS = 1, .PacketID = 3}), "mqtt_not_connected");
  expect_error(s.Ack(ctx, Message{.QoS = 1, .PacketID = 0}), "mqtt_message_ack_invalid");
  expect_error(s.Ack(ctx, Message{.QoS = 2, .PacketID = 3}), "mqtt_message_ack_invalid");
  EXPECT_TRUE(s.Ack(ctx, Message{.QoS = 0}));
  auto r = s.Receive(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mqtt_not_connected");
  EXPECT_TRUE(s.Close());
  // An over-long field fails before any connection is made: the port is closed, so a
  // dial would have reported that instead.
  Config long_id = BaseConfig("127.0.0.1:1");
  long_id.ClientID.assign(65536, 'c');
  expect_error(s.Connect(ctx, long_id), "mqtt_field_too_long");
  expect_error(s.Publish(ctx, std::string(65536, 't'), "p"), "mqtt_field_too_long");
}

// --- a real mosquitto, with paho-mqtt as the other client ---

std::unique_ptr<ChildProcess> Paho(const std::vector<std::string>& args) {
  std::vector<std::string> all = {Testdata("paho_client.py")};
  all.insert(all.end(), args.begin(), args.end());
  return ChildProcess::Start(kPython, all);
}

// A paho subscriber that has its SUBACK; nothing when it did not get one.
std::unique_ptr<ChildProcess> PahoWatch(uint16_t port, const std::string& topic, int count) {
  auto p = Paho({"watch", std::to_string(port), topic, std::to_string(count)});
  if (!p) return nullptr;
  auto line = p->ReadStdoutLine(kPeerWait);
  if (!line || *line != "subscribed") return nullptr;
  return p;
}

void PahoPublish(uint16_t port, const std::string& topic, int qos, const std::string& payload) {
  auto p = Paho({"publish", std::to_string(port), topic, std::to_string(qos), payload});
  ASSERT_TRUE(p);
  auto line = p->ReadStdoutLine(kPeerWait);
  ASSERT_TRUE(line) << p->ReadAllStderr(1s);
  EXPECT_EQ(*line, "published");
}

// The will test's child: connects and holds the session until it is killed.
TEST(MQTTSessionWillChild, HoldsTheSession) {
  const char* addr = std::getenv("VESKCORE_WORKER_WILL_BROKER");
  if (!addr) GTEST_SKIP() << "runs only as the child of the will test";
  Config cfg = BaseConfig(addr);
  MQTTSession s;
  auto st = s.Connect(Ctx(), cfg);
  std::printf("%s\n", st ? "connected" : st.error().text().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(MQTTSessionMosquitto, CommandsRetainedPresenceAndTheWill) {
  auto started = MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  Config cfg = BaseConfig("127.0.0.1:" + std::to_string(broker->port()));
  MQTTSession s;
  ASSERT_TRUE(s.Connect(Ctx(), cfg));
  ASSERT_TRUE(s.Subscribe(Ctx(), defaultCommandTopic(cfg)));
  const std::string commands = "veskshell/ent/desk-1/commands/";
  PahoPublish(broker->port(), commands + "a", 0, R"({"local_run_id":"r0"})");
  PahoPublish(broker->port(), commands + "b", 1, R"({"local_run_id":"r1"})");
  auto m0 = s.Receive(Ctx());
  ASSERT_TRUE(m0) << m0.error().text();
  auto m1 = s.Receive(Ctx());
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(m0->Topic, commands + "a");
  EXPECT_EQ(m0->QoS, 0);
  EXPECT_EQ(m1->Payload, R"({"local_run_id":"r1"})");
  EXPECT_EQ(m1->QoS, 1);
  EXPECT_NE(m1->PacketID, 0);
  EXPECT_TRUE(s.Ack(Ctx(), *m1));
  EXPECT_TRUE(broker->WaitForLog("Received PUBACK from cid", 1));

  auto online = presencePayload(cfg, kPresenceOnline, base::Timestamp::Now(base::RealClock()));
  ASSERT_TRUE(online);
  ASSERT_TRUE(s.PublishRetained(Ctx(), presenceTopic(cfg), *online));
  ASSERT_TRUE(s.Ping(Ctx()));
  EXPECT_TRUE(broker->WaitForLog("Sending PINGRESP to cid", 1));
  auto retained = PahoWatch(broker->port(), presenceTopic(cfg), 1);
  ASSERT_TRUE(retained);
  auto line = retained->ReadStdoutLine(kPeerWait);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "retained " + *online);
  EXPECT_TRUE(s.Close());

  // The will: another process holds a session and is killed; the broker publishes the
  // offline presence on its behalf.
  auto watch = PahoWatch(broker->port(), presenceTopic(cfg), 2);
  ASSERT_TRUE(watch);
  auto retained_again = watch->ReadStdoutLine(kPeerWait);
  ASSERT_TRUE(retained_again);
  auto child = ChildProcess::Start("/proc/self/exe", {"--gtest_filter=MQTTSessionWillChild.HoldsTheSession"},
                                   {"VESKCORE_WORKER_WILL_BROKER=" + cfg.BrokerAddr});
  ASSERT_TRUE(child);
  std::optional<std::string> status;
  while ((status = child->ReadStdoutLine(kPeerWait)) && *status != "connected" &&
         status->find("mqtt") == std::string::npos && status->find("dial") == std::string::npos) {
  }
  ASSERT_TRUE(status);
  ASSERT_EQ(*status, "connected");
  child->Kill();
  auto will = watch->ReadStdoutLine(kPeerWait);
  ASSERT_TRUE(will);
  EXPECT_TRUE(will->starts_with("live {\"capabilities\"")) << *will;
  EXPECT_NE(will->find("\"status\":\"offline\""), std::string::npos) << *will;
}

TEST(MQTTSessionMosquitto, PasswordFile) {
  auto started = MosquittoBroker::Start({.username = "worker", .password = "pa55"});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  Config cfg = BaseConfig("127.0.0.1:" + std::to_string(broker->port()));
  cfg.MQTTUsername = "worker";
  cfg.MQTTPassword = "pa55";
  MQTTSession s;
  auto st = s.Connect(Ctx(), cfg);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(s.Subscribe(Ctx(), "veskshell/worker/x"));
  EXPECT_TRUE(s.Close());
  for (std::string password : {"wrong", ""}) {
    SCOPED_TRACE(password);
    cfg.MQTTPassword = password;
    auto refused = s.Connect(Ctx(), cfg);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("mqtt_connack_rejected:[32 2 0 "))
        << refused.error().text();
  }
}

// A CA and a server certificate for localhost and 127.0.0.1, made with openssl.
class TLSBroker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testkit::TempDir("worker-tls");
    const std::string d = dir_->path().string();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=worker test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
    };
    for (const auto& args : steps) {
      auto p = ChildProcess::Start("/usr/bin/openssl", args);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->Wait(kPeerWait), 0) << p->ReadAllStderr(1s);
    }
    std::ofstream(d + "/not-pem.txt") << "this is not a certificate\n";
    auto key = base::testkit::RunClient("/usr/bin/openssl", {"pkey", "-in", d + "/server.key"});
    ASSERT_TRUE(key);
    std::ofstream(d + "/key-only.pem") << *key;
    auto started =
        MosquittoBroker::Start({.tls_cert_file = d + "/server.pem", .tls_key_file = d + "/server.key"});
    ASSERT_TRUE(started) << started.error().text();
    broker_ = started->release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete dir_;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }
  static Config TLSConfigFor(const std::string& host) {
    Config cfg = BaseConfig(host + ":" + std::to_string(broker_->port()));
    cfg.MQTTTLS = true;
    cfg.MQTTCAFile = File("ca.pem");
    return cfg;
  }

  static inline base::testkit::TempDir* dir_ = nullptr;
  static inline MosquittoBroker* broker_ = nullptr;
};

TEST_F(TLSBroker, ConnectsWhenTheCertificateMatchesTheName) {
  ASSERT_TRUE(broker_);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Config cfg = TLSConfigFor(host);
    MQTTSession s;
    auto st = s.Connect(Ctx(), cfg);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(s.Subscribe(Ctx(), "veskshell/tls/+"));
    EXPECT_TRUE(s.Publish(Ctx(), "veskshell/tls/a", "over tls"));
    auto msg = s.Receive(Ctx());
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(msg->Payload, "over tls");
    EXPECT_TRUE(s.Close());
  }
  // The setting wins over the broker's host.
  Config named = TLSConfigFor("127.0.0.1");
  named.MQTTTLSServerName = " localhost ";
  MQTTSession s;
  EXPECT_TRUE(s.Connect(Ctx(), named));
  EXPECT_TRUE(s.Close());
}

TEST_F(TLSBroker, ReceiveRunsWhilePublicationsGoOut) {
  ASSERT_TRUE(broker_);
  Config cfg = TLSConfigFor("127.0.0.1");
  MQTTSession s;
  ASSERT_TRUE(s.Connect(Ctx(), cfg));
  ASSERT_TRUE(s.Subscribe(Ctx(), "veskshell/loop/+"));
  constexpr int kCount = 50;
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto msg = s.Receive(Ctx());
      if (!msg) {
        ADD_FAILURE() << msg.error().text();
        return;
      }
      received.push_back(msg->Payload);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(s.Publish(Ctx(), "veskshell/loop/a", "m" + std::to_string(i)));
    EXPECT_TRUE(s.Ping(Ctx()));
  }
  reader.join();
  ASSERT_EQ(received.size(), size_t{kCount});
  EXPECT_EQ(received.front(), "m0");
  EXPECT_EQ(received.back(), "m" + std::to_string(kCount - 1));
  EXPECT_TRUE(s.Close());
}

TEST_F(TLSBroker, RefusesWrongNamesAndUnusableRoots) {
  ASSERT_TRUE(broker_);
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string error_prefix;
  } cases[] = {
      {"wrong server name", [](Config& c) { c.MQTTTLSServerName = "wrong.example"; },
       "tls: failed to verify certificate"},
      {"system roots only", [](Config& c) { c.MQTTCAFile = " "; }, "tls: failed to verify certificate"},
      {"CA file not PEM", [](Config& c) { c.MQTTCAFile = File("not-pem.txt"); }, "mqtt_tls_ca_invalid"},
      {"CA file without a certificate", [](Config& c) { c.MQTTCAFile = File("key-only.pem"); },
       "mqtt_tls_ca_invalid"},
      {"CA file missing", [](Config& c) { c.MQTTCAFile = File("missing.pem"); }, "mqtt_tls_ca_read_failed:"},
      {"CA file is a directory", [](Config& c) { c.MQTTCAFile = File(""); }, "mqtt_tls_ca_read_failed:"},
      {"no port and no name", [](Config& c) { c.BrokerAddr = "localhost"; }, "mqtt_tls_server_name_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = TLSConfigFor("127.0.0.1");
    c.change(cfg);
    MQTTSession s;
    auto st = s.Connect(Ctx(), cfg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error_prefix)) << st.error().text();
    // A wrapped cause follows the colon.
    if (c.error_prefix.ends_with(":")) {
      EXPECT_GT(st.error().text().size(), c.error_prefix.size());
    }
  }
}

}  // namespace
}  // namespace veskcore::worker
