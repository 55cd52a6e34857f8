// The open MQTT channel module: how a channel record becomes a port, and ports against a
// real mosquitto (plain and TLS with certificates made by openssl here) with a python3
// paho peer: acknowledgements on their reply topics, skill payloads to the skill module,
// outgoing messages, reconnects and certificate checks.
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/mqtt/open_mqtt_module.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::BusRecorder;
using testing::MqttPeer;
using testing::Text;
using testing::UInt;
using testing::WaitForFileText;
using testing::WaitUntil;
using testing::WorkDir;

// Every test feeds the module through a record built here. Only the pid and the settings vary, and
// a key given twice keeps its last value because each pair is assigned into the map.
xmbs::ChannelRecord Channel(int32_t pid, std::vector<std::pair<std::string, std::string>> settings) {
  xmbs::ChannelRecord r;
  r.section = "mqtt.test";
  r.kind = "OPENMQTT";
  r.pid = pid;
  for (auto& [k, v] : settings) r.settings[k] = v;
  return r;
}

// Gives each test a fresh module with its own log directory. The log is opened under a relative
// path but read back under dir_, so the tests rely on dir_ being the working directory by the time
// SetUp runs.
class OpenMqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host data is one instance for the whole process, so variables left by an earlier test
    // are cleared first. The hub id 7 set next is what shows up in names such as kovanta7 and
    // gw-7-3.
    devices::SmartHostData::Instance().devvar.Reset();
    devices::SmartHostData::Instance().devvar.SetInt("self", "HubID", 7);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/OpenMQTTClient.log", 1, xmbs::kTraceLogDefaultLimit);
    module_ = std::make_unique<COpenMQTTModule>(374, xmbs::XMBS_CTstring("000007OpenMQTTClient"), log_.get());
  }
  // The module holds a bare pointer to log_, so it has to go while the log and the skill recorder
  // still exist.
  void TearDown() override { module_.reset(); }
  std::filesystem::path LogFile() const { return dir_.path() / "log/OpenMQTTClient.log"; }
  // Returns the text as it stands at this moment, while port threads may still be writing. Tests
  // therefore wait for a known line first and take this copy afterwards; a check that something is
  // absent means little without that wait.
  std::string Log() const { return dir_.Read("log/OpenMQTTClient.log"); }

  // Declared first and so destroyed last, after the module and the log that write into it.
  WorkDir dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  // Takes the skill module's place on the bus. It is built with the fixture, before SetUp creates
  // the module that sends to it.
  std::unique_ptr<BusRecorder> skills_ = std::make_unique<BusRecorder>(xmbs::kModuleIdSkillCall);
  std::unique_ptr<COpenMQTTModule> module_;
};

// Reads settings through ReadPortConfig alone, so no client, thread or broker is involved. All
// cases use pid 3 and hub 7.
TEST_F(OpenMqttTest, ChannelSettingsBecomePortSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::function<void(const OpenMqttPortConfig&)> check;
  } cases[] = {
      {"topics: comma list trimmed, empty items and duplicates dropped, then mqtt.sub.*",
       {{"mqtt.sub", " a, b ,,a"},
        {"mqtt.sub.x", "c"},
        {"mqtt.sub.y", "${pid}/in"},
        {"mqtt.sub.z", "${nope}"}},
       [](const OpenMqttPortConfig& c) {
         // Traced: " a, b ,,a" splits into a, b, an empty item and a second a, which leaves a and
         // b. The keyed entries follow: c, then "${pid}/in" as 3/in. "${nope}" has no value, so
         // that topic is dropped rather than subscribed literally.
         EXPECT_EQ(c.topics, (std::vector<std::string>{"a", "b", "c", "3/in"}));
       }},
      {"defaults with the hub id",
       {},
       [](const OpenMqttPortConfig& c) {
         EXPECT_EQ(c.client_id, "kovanta7");
         EXPECT_EQ(c.will_topic, "/gateway/status/kovanta7");
         // An unset will payload stays empty. This differs from a payload that is set but names an
         // unknown variable, which becomes "offline" in a case below.
         EXPECT_EQ(c.will_payload, "");
         // Without any mqtt.sub setting the port still gets one topic, so the list is not empty.
         EXPECT_EQ(c.topics, std::vector<std::string>{"/gateway/message/kovanta7"});
         EXPECT_EQ(c.keepalive, 60);
         EXPECT_EQ(c.reconnect_ms, 5000);
         EXPECT_FALSE(c.tls_insecure);
       }},
      {"client id variables",
       {{"mqtt.client_id", "gw-${hub}-${pid}"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.client_id, "gw-7-3"); }},
      {"an unknown client id variable falls back",
       {{"mqtt.client_id", "gw-${zone}"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.client_id, "kovanta7"); }},
      {"keepalive 90",
       {{"mqtt.keepalive", "90"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.keepalive, 90); }},
      {"keepalive 0",
       {{"mqtt.keepalive", "0"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.keepalive, 60); }},
      {"keepalive -5",
       {{"mqtt.keepalive", "-5"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.keepalive, 60); }},
      {"keepalive 9x",
       {{"mqtt.keepalive", "9x"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.keepalive, 60); }},
      {"reconnect 50 is 100",
       {{"mqtt.reconnect_ms", "50"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.reconnect_ms, 100); }},
      {"insecure yes",
       {{"mqtt.tls.insecure", "yes"}},
       [](const OpenMqttPortConfig& c) { EXPECT_TRUE(c.tls_insecure); }},
      {"insecure Yes keeps the default",
       {{"mqtt.tls.insecure", "Yes"}},
       [](const OpenMqttPortConfig& c) { EXPECT_FALSE(c.tls_insecure); }},
      {"will payload with an unknown variable",
       {{"mqtt.lwt.payload", "${x}"}, {"mqtt.lwt.topic", "st/${pid}"}},
       [](const OpenMqttPortConfig& c) {
         // The payload and the topic are expanded independently: "${x}" makes the payload fall
         // back, while "st/${pid}" in the same record still becomes st/3.
         EXPECT_EQ(c.will_payload, "offline");
         EXPECT_EQ(c.will_topic, "st/3");
       }},
      {"will topic with an unknown variable",
       {{"mqtt.lwt.topic", "st/${x}"}},
       [](const OpenMqttPortConfig& c) { EXPECT_EQ(c.will_topic, "/gateway/status/kovanta7"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(module_->ReadPortConfig(Channel(3, c.settings)));
  }
  // A fallback leaves a trace in the log besides changing the value. These lines come from the
  // "gw-${zone}" and "${x}" cases above.
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 client_id vars missing, fallback to kovanta7"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 lwt payload vars missing, fallback to 'offline'"));
}

// These are free functions that take hub and pid as arguments, so no module or host data is
// needed.
TEST(OpenMqttTopics, VariablesAndRequestTopics) {
  struct Expand {
    const char* text;
    const char* out;
  } expand[] = {{"a${pid}b${hub}", "a3b7"},
                {"$x${", "$x${"},
                {"${unknown}-${pid}", "${unknown}-3"},
                {"${hub", "${hub"}};
  // The hub comes before the pid in the argument list: "a${pid}b${hub}" gives a3b7, and swapped
  // arguments would give a7b3.
  for (const Expand& e : expand) EXPECT_EQ(ExpandPortVars(e.text, 7, 3), e.out) << e.text;
  struct Split {
    const char* topic;
    // Chooses the function under test: SplitRrpcRequestTopic when true, SplitRequestTopic when
    // false.
    bool rrpc;
    const char* reply;
    const char* id;
  } splits[] = {
      {"a/rrpc/request/42", true, "a/rrpc/response/42", "42"},
      {"dev/request/7", false, "dev/response/7", "7"},
      {"/request/", false, "/response/", ""},
      {"x/request/a/request/b", false, "x/request/a/response/b", "b"},
  };
  // The split is made at the last "/request/": "x/request/a/request/b" keeps its first request
  // segment and yields the id b. An empty id is accepted, as "/request/" shows.
  for (const Split& s : splits) {
    auto got = s.rrpc ? SplitRrpcRequestTopic(s.topic) : SplitRequestTopic(s.topic);
    ASSERT_TRUE(got) << s.topic;
    EXPECT_EQ(got->first, s.reply);
    EXPECT_EQ(got->second, s.id);
  }
  EXPECT_FALSE(SplitRequestTopic("a/b/c"));
  // The slash after "request" is part of the match, so a topic that merely ends in the word is no
  // request topic.
  EXPECT_FALSE(SplitRequestTopic("/request"));
  EXPECT_FALSE(SplitRrpcRequestTopic("dev/request/7"));
}

// Three records fail at three successive stages: the pid check, the check for an empty url or
// client id, and the creation of the client. Each one returns 0 and logs its own line.
TEST_F(OpenMqttTest, PortsThatCannotRunAreLeftOut) {
  // 0 cannot serve as a port id because AddPort returns it for failure.
  EXPECT_EQ(module_->AddPort(Channel(0, {{"mqtt.url", "tcp://127.0.0.1:1"}})), 0);
  // The client id has a default, so the missing url is what makes this record invalid.
  EXPECT_EQ(module_->AddPort(Channel(4, {})), 0);
  EXPECT_EQ(module_->AddPort(Channel(5, {{"mqtt.url", "udp://127.0.0.1:1"}})), 0);
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] invalid pid"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=4 invalid config (url/client_id empty)"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=5 create rc="));
  // A port whose client could not be created is not kept, so there is nothing to remove.
  EXPECT_FALSE(module_->RemovePort(5));
}

// Follows one port through its whole life: connect, subscribe, acknowledge by each way of finding
// the reply topic, publish from the queue, survive a broker restart, and stop.
TEST_F(OpenMqttTest, ReceivedMessagesAreAcknowledgedOnTheirReplyTopicsAndSkillsRouted) {
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(broker->port());
  ASSERT_EQ(module_->AddPort(Channel(3, {{"mqtt.url", url},
                                         {"mqtt.client_id", "gw-${hub}-${pid}"},
                                         {"mqtt.sub", "a/rrpc/request/+,dev/request/+"},
                                         {"mqtt.sub.x", "x/y"},
                                         {"mqtt.reconnect_ms", "100"}})),
            3);
  // Adding the id again changes nothing.
  EXPECT_EQ(module_->AddPort(Channel(3, {{"mqtt.url", "tcp://127.0.0.1:1"}})), 3);
  // x/y is the last topic in the port's list, after the two from mqtt.sub, so its line means that
  // the others have been requested too. Publishing earlier could lose a message that no
  // subscription covers yet.
  ASSERT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 subscribe 'x/y' rc=")) << Log();
  const std::string log = Log();
  // The MQTT 5 attempt and its fallback are logged before any subscription, so the copy taken
  // after the subscribe line already holds both.
  EXPECT_NE(log.find("[OpenMQTT] pid=3 connect5 reason=-16"), std::string::npos) << log;
  EXPECT_NE(log.find("[OpenMQTT] pid=3 connect5 rc=-16, fallback to v3.1.1"), std::string::npos);

  // The peer listens on all the reply topics before it sends its first request, so no
  // acknowledgement can arrive ahead of its subscription.
  MqttPeer peer(broker->port(), "device",
                {"a/rrpc/response/+", "dev/response/+", "ack/here", "/gateway/resp/gw-7-3", "out/#"});
  ASSERT_TRUE(peer.ready());
  // Checks what all acknowledgements share; the id is the expanded client id, "gw-${hub}-${pid}"
  // as gw-7-3. It uses EXPECT because gtest's ASSERT macros need a function returning void, and
  // this one returns the parsed reply.
  auto ack_of = [](const MqttPeer::Message& m) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(m.payload, v)) << m.payload;
    EXPECT_TRUE(v["ok"].asBool());
    EXPECT_EQ(v["id"].asString(), "gw-7-3");
    EXPECT_TRUE(v["ts"].isUInt64());
    return v;
  };
  // The presence of the skill member is enough for routing, even when its value is null. The
  // message is both acknowledged and passed on.
  peer.Publish("a/rrpc/request/42", R"({"skill":null})");
  auto ack = peer.NextOn("a/rrpc/response/42");
  ASSERT_TRUE(ack);
  // The payload has no cid, so the id from the topic is used.
  EXPECT_EQ(ack_of(*ack)["cid"].asString(), "42");
  auto skill = skills_->WaitForId(0x402D00C2);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->sender, 374u);
  // The bus message carries the topic in field 0x5A004D and the payload in 0x5A004C, both
  // unchanged.
  EXPECT_EQ(Text(*skill, 0x5A004D), "a/rrpc/request/42");
  EXPECT_EQ(Text(*skill, 0x5A004C), R"({"skill":null})");

  // The acknowledgement does not depend on the payload being JSON, since the reply topic and the
  // cid come from the request topic.
  peer.Publish("dev/request/7", "not json");
  ack = peer.NextOn("dev/response/7");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack_of(*ack)["cid"].asString(), "7");

  // x/y is no request topic, so the payload names the reply topic itself, and its messageId and
  // cid are copied into the reply. The three leading bytes are a UTF-8 byte order mark, which must
  // not stop the parsing.
  peer.Publish("x/y", "\xEF\xBB\xBF{\"resptopic\":\"ack/here\",\"messageId\":\"m1\",\"cid\":\"c9\"}");
  ack = peer.NextOn("ack/here");
  ASSERT_TRUE(ack);
  Json::Value v = ack_of(*ack);
  EXPECT_EQ(v["messageId"].asString(), "m1");
  EXPECT_EQ(v["cid"].asString(), "c9");
  peer.Publish("x/y", R"({"cmd_type":5,"dev_id":"99"})");
  // With neither a request topic nor a resptopic, the reply goes to a default topic ending in the
  // client id and has no cid.
  ack = peer.NextOn("/gateway/resp/gw-7-3");
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack_of(*ack).isMember("cid"));
  // A cmd_type that is not text is no skill sign: a device command for a device that is not there.
  EXPECT_TRUE(WaitForFileText(LogFile(), "HandleMQTTReceive: no device 99"));

  // The outgoing queue is published by the port thread.
  ASSERT_TRUE(module_->QueueOutgoing(3, "out/1", "hello", 0, 0));
  // QueueOutgoing returning true only means that the message was queued; its arrival at the peer
  // shows that it was published.
  auto out = peer.NextOn("out/1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload, "hello");

  // A broker restart: the port reconnects, subscribes again and acknowledges again.
  ASSERT_TRUE(broker->Restart());
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 connlost"));
  // The 2 asks for a second occurrence: the first line stems from the initial connection, the
  // second can only come from the reconnect.
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 subscribe 'x/y' rc=", 2));
  // A new peer with its own client id is used after the restart, so the check does not depend on
  // the first peer reconnecting.
  MqttPeer again(broker->port(), "device2", {"a/rrpc/response/+"});
  ASSERT_TRUE(again.ready());
  again.Publish("a/rrpc/request/43", "{}");
  EXPECT_TRUE(again.NextOn("a/rrpc/response/43"));

  EXPECT_TRUE(module_->RemovePort(3));
  EXPECT_FALSE(module_->IsConnected(3));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 io_thread exit"));
}

// The module's log is an ordinary file: credentials a skill payload carries are masked
// there, while the skill module still gets the payload as it came.
TEST_F(OpenMqttTest, ReceivedPayloadsAreLoggedWithSecretsMasked) {
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  ASSERT_EQ(module_->AddPort(Channel(3, {{"mqtt.url", "tcp://127.0.0.1:" + std::to_string(broker->port())},
                                         {"mqtt.client_id", "gw-${hub}-${pid}"},
                                         {"mqtt.sub", "plant/request/+"}})),
            3);
  ASSERT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=3 subscribe 'plant/request/+' rc=")) << Log();
  MqttPeer peer(broker->port(), "device", {"plant/response/+"});
  ASSERT_TRUE(peer.ready());
  const std::string payload =
      R"({"skill_id":"s1","parameters":{"password":"Plant-Pass-771","auth_token":"tok-plant-99887766"}})";
  peer.Publish("plant/request/1", payload);
  auto skill = skills_->WaitForId(0x402D00C2);
  ASSERT_TRUE(skill);
  // Masking applies to the log text only; a masked value here would break the skill that needs the
  // real credentials.
  EXPECT_EQ(Text(*skill, 0x5A004C), payload);
  // Waiting for the routing line makes sure that this message has been logged before the log is
  // searched for the secrets.
  ASSERT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] route skill payload to SkillCallModule")) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("Plant-Pass-771"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-plant-99887766"), std::string::npos) << log;
  // Proves that the payload was logged at all, so the two absence checks do not pass on an empty
  // log. The password becomes *** whole, while tok-plant-99887766 keeps its last four characters
  // as ***7766.
  EXPECT_NE(
      log.find(R"(RX payload ='{"skill_id":"s1","parameters":{"password":"***","auth_token":"***7766"}}')"),
      std::string::npos)
      << log;
  EXPECT_TRUE(module_->RemovePort(3));
}

// A channel's broker password is masked wherever it shows in the module's log, also
// where a device echoes it in a member whose name says nothing.
TEST_F(OpenMqttTest, AChannelsPasswordShowsInNoLogLine) {
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  const std::string password = "Plant-Broker-Pass-5513";
  ASSERT_EQ(module_->AddPort(Channel(4, {{"mqtt.url", "tcp://127.0.0.1:" + std::to_string(broker->port())},
                                         {"mqtt.username", "plant"},
                                         {"mqtt.password", password},
                                         {"mqtt.sub", "plant/request/+"}})),
            4);
  ASSERT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=4 subscribe 'plant/request/+' rc=")) << Log();
  MqttPeer peer(broker->port(), "device", {"plant/response/+"});
  ASSERT_TRUE(peer.ready());
  // The password sits inside a longer text under the member "echo", so it can only be found by its
  // value, not by the member's name.
  peer.Publish("plant/request/1", R"({"cmd_type":"note","echo":"you logged in with )" + password + R"("})");
  ASSERT_TRUE(peer.NextOn("plant/response/1"));
  ASSERT_TRUE(WaitForFileText(LogFile(), "HandleMQTTReceive:parse OK")) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  // Just the password is replaced; the words around it stay readable.
  EXPECT_NE(log.find(R"("echo":"you logged in with ***")"), std::string::npos) << log;
  EXPECT_TRUE(module_->RemovePort(4));
}

// Follows a command from JSON to the bus message for the power meter module, with a recorder
// registered under that module's id.
TEST_F(OpenMqttTest, PowerMeterCommandsBecomeADeviceMessage) {
  auto* device = new devices::QMD17InfoNode();
  device->dev_id = 41;
  device->product_code = 4014;
  device->b_transit = 4;
  // The table is shared by the whole process and holds a bare pointer, so the test must take the
  // entry out again and delete the device itself.
  devices::SmartHostData::Instance().device_table[41] = device;
  BusRecorder meter(kModuleIdPowerMeter);
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  ASSERT_EQ(module_->AddPort(Channel(2, {{"mqtt.url", "tcp://127.0.0.1:" + std::to_string(broker->port())},
                                         {"mqtt.sub", "meter"}})),
            2);
  ASSERT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=2 subscribe 'meter' rc="));
  MqttPeer peer(broker->port(), "meter-peer", {});
  ASSERT_TRUE(peer.ready());
  peer.Publish("meter", R"({"dev_id":"41","cmd":"no_1:3","value":"2"})");
  auto got = meter.WaitForId(kMsgPowerMeter);
  ASSERT_TRUE(got);
  EXPECT_EQ(UInt(*got, 0x5A0016), 41u);
  // The value "2" arrives as 2000, a factor of 1000, and the 3 after the colon in "no_1:3" becomes
  // field 0x5A0020. The log line below shows the same numbers.
  EXPECT_EQ(UInt(*got, 0x5A0088), 2000u);
  EXPECT_EQ(UInt(*got, 0x5A0020), 3u);
  EXPECT_TRUE(WaitForFileText(LogFile(), "DoPowerMeter: nFlag = 3,nFlashTime = 2000,nDeviceID=41"));
  // The order matters: the entry leaves the table so that no new lookup finds the device, StopAll
  // then ends the port's work, and only after that is the device deleted.
  devices::SmartHostData::Instance().device_table.RemoveKey(41);
  module_->StopAll();
  delete device;
}

// A CA and a server certificate for 127.0.0.1 made with openssl, and a second CA that
// signed nothing the broker shows.
struct Certificates {
  // Owns the directory of all the files below, so this object must outlive the broker and the
  // ports that read them.
  base::testkit::TempDir dir{"mqtt-tls"};
  std::string ca, server_cert, server_key, other_ca;
  // True only if every openssl step succeeded; the chain stops at the first failure, and the test
  // checks this before using any path.
  bool made = false;
  Certificates() {
    auto run = [](std::vector<std::string> args) {
      return base::testkit::RunClient("/usr/bin/openssl", args).has_value();
    };
    ca = dir.File("ca.pem");
    other_ca = dir.File("other-ca.pem");
    server_cert = dir.File("server.pem");
    server_key = dir.File("server.key");
    const std::string ext = dir.File("ext.cnf");
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    // The steps build on each other: the CA and the signing request must exist before the last
    // command signs the server certificate. With -nodes the keys are unencrypted, so nothing asks
    // for a passphrase.
    made = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
                "-keyout", dir.File("ca.key"), "-out", ca}) &&
           run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other-ca",
                "-keyout", dir.File("other.key"), "-out", other_ca}) &&
           run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", server_key,
                "-out", dir.File("server.csr")}) &&
           run({"x509", "-req", "-in", dir.File("server.csr"), "-CA", ca, "-CAkey", dir.File("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", server_cert});
  }
};

// Three ports face the same TLS broker: 11 trusts the signing CA, 12 has no CA but skips the
// check, and 13 trusts a CA that did not sign the certificate.
TEST_F(OpenMqttTest, TlsPortsCheckTheBrokerCertificateUnlessInsecure) {
  Certificates certs;
  ASSERT_TRUE(certs.made);
  base::testkit::MosquittoOptions options;
  options.tls_cert_file = certs.server_cert;
  options.tls_key_file = certs.server_key;
  auto started = base::testkit::MosquittoBroker::Start(options);
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  const std::string url = "ssl://127.0.0.1:" + std::to_string(broker->port());
  struct Case {
    int32_t pid;
    std::vector<std::pair<std::string, std::string>> tls;
    bool connects;
  } cases[] = {
      {11, {{"mqtt.tls.ca", certs.ca}}, true},
      {12, {{"mqtt.tls.insecure", "yes"}}, true},
      {13, {{"mqtt.tls.ca", certs.other_ca}}, false},
  };
  // All ports are started before any is checked, so they run side by side and the refused one must
  // not hold up the others.
  for (const Case& c : cases) {
    auto settings = c.tls;
    settings.push_back({"mqtt.url", url});
    settings.push_back({"mqtt.client_id", "tls-${pid}"});
    settings.push_back({"mqtt.sub", "tls/${pid}/request/+"});
    settings.push_back({"mqtt.reconnect_ms", "100"});
    // AddPort returns the pid for port 13 as well: the result says that the port runs, not that it
    // has connected.
    ASSERT_EQ(module_->AddPort(Channel(c.pid, settings)), c.pid);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::string pid = std::to_string(c.pid);
    if (c.connects) {
      EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=" + pid + " subscribe 'tls/" + pid)) << Log();
    } else {
      // Refused at every attempt: the port thread retries, never connected.
      EXPECT_TRUE(WaitForFileText(LogFile(), "[OpenMQTT] pid=" + pid + " connect rc=", 3)) << Log();
      EXPECT_FALSE(module_->IsConnected(c.pid));
      // Checked after three logged connection attempts, so the missing line reflects repeated
      // refusals rather than a port that has not tried yet.
      EXPECT_EQ(Log().find("[OpenMQTT] pid=" + pid + " connected"), std::string::npos);
    }
  }
  // The listener speaks TLS, so the peer needs the CA as well.
  MqttPeer peer(broker->port(), "tls-peer", {"tls/11/response/+"}, certs.ca);
  ASSERT_TRUE(peer.ready());
  peer.Publish("tls/11/request/5", "{}");
  auto ack = peer.NextOn("tls/11/response/5");
  ASSERT_TRUE(ack);
  // The id is the client id "tls-${pid}" expanded for port 11, which shows that this port answered
  // over its verified connection.
  EXPECT_NE(ack->payload.find("\"id\":\"tls-11\""), std::string::npos);
}

}  // namespace
}  // namespace legacy::mqtt
