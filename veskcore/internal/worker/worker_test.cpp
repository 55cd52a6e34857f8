// The worker's records and topics, and the packet codec on byte strings.
#include "veskcore/internal/worker/worker.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "veskcore/internal/worker/mqtt_session.h"

namespace veskcore::worker {
namespace {

base::Timestamp At() { return base::Timestamp::FromUnix(1'790'000'000, 250'000'000); }

TEST(PresenceTopic, PrincipalIsTheUserNameOrTheEncodedOwnerAndInstance) {
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.EnterpriseCode = " ent ", .DesktopInstanceCode = " desk-1 "},
       "veskshell/kvw-ZW50AGRlc2stMQ/presence"},
      {{.EnterpriseCode = "ent", .ServiceWorker = true, .DesktopInstanceCode = "desk-1"},
       "veskshell/kvw-cGxhdGZvcm0AZGVzay0x/presence"},
      {{.EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1", .MQTTUsername = "  broker-user "},
       "veskshell/broker-user/presence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(presenceTopic(c.cfg), c.want);
  }
}

TEST(DefaultTopics, CommandsAndResultsUnderOwnerAndInstance) {
  Config cfg{.EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1"};
  EXPECT_EQ(defaultCommandTopic(cfg), "veskshell/ent/desk-1/commands/+");
  EXPECT_EQ(defaultResultPrefix(cfg), "veskshell/ent/desk-1/results/");
  cfg.ServiceWorker = true;
  EXPECT_EQ(defaultCommandTopic(cfg), "veskshell/platform/desk-1/commands/+");
}

TEST(PresencePayload, KeysInOrderWithDefaultCapabilities) {
  const Config cfg{.EnterpriseCode = " ent ", .DesktopInstanceCode = "desk-1", .ClientID = "cid"};
  auto body = presencePayload(cfg, kPresenceOnline, At().UTC());
  ASSERT_TRUE(body) << body.error().text();
  auto reported = At().Local().FormatRFC3339Nano();
  ASSERT_TRUE(reported);
  EXPECT_EQ(
      *body,
      R"({"capabilities":["desktop.echo","desktop.system.health","desktop.workflow.run","local_skill"],)"
      R"("client_id":"cid","desktop_instance_code":"desk-1","enterprise_code":"ent",)"
      R"("mqtt_broker_code":"veskshell","reported_at":")" +
          *reported + R"(","schema":"veskcore.worker_presence.v1","status":"online"})");
}

TEST(PresencePayload, SharedComputeAdvertisesTheNode) {
  Config cfg{.EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1", .Capabilities = {"only.this"}};
  cfg.SharedComputeEnabled = true;
  cfg.SharedComputeEncryptionKeyID = "key-1";
  cfg.SharedComputeEncryptionPublicKey = "cHVi";
  cfg.SharedComputeResources.gpu_model = "G1";
  for (std::string_view status : {kPresenceOnline, kPresenceOffline}) {
    SCOPED_TRACE(status);
    const Presence p = presenceRecord(cfg, status, At());
    EXPECT_EQ(p.capabilities, std::vector<std::string>{"only.this"});
    ASSERT_TRUE(p.shared_compute);
    EXPECT_EQ(p.shared_compute->schema, "tessiva.shared_compute_node.v1");
    EXPECT_EQ(p.shared_compute->state, status == kPresenceOnline ? "benchmarking" : "offline");
    EXPECT_EQ(p.shared_compute->sequence, 1'790'000'000'250'000'000ull);
    EXPECT_EQ(p.shared_compute->instance_code, "desk-1");
    EXPECT_EQ(p.shared_compute->resources.gpu_model, "G1");
    auto body = presencePayload(cfg, status, At());
    ASSERT_TRUE(body);
    // The node sits between "schema" and "status".
    const size_t schema = body->find("\"schema\":\"veskcore");
    const size_t shared = body->find("\"shared_compute\":{\"schema\":\"tessiva.shared_compute_node.v1\"");
    const size_t state = body->find("\"status\":");
    EXPECT_TRUE(schema < shared && shared < state) << *body;
    EXPECT_NE(body->find("\"encryption_key_id\":\"key-1\",\"encryption_public_key\":\"cHVi\""),
              std::string::npos);
  }
  cfg.SharedComputeEnabled = false;
  EXPECT_FALSE(presenceRecord(cfg, kPresenceOnline, At()).shared_compute);
}

TEST(CommandAndResult, JsonFormsOmitEmptyMembers) {
  auto cmd = base::json::Decode<Command>(
      R"({"schema":"s","local_run_id":"r1","skill_name":"desktop.echo","input":{"a":1},"extra":true,)"
      R"("dispatch":{"tool_name":"t"}})");
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_EQ(cmd->LocalRunID, "r1");
  ASSERT_TRUE(cmd->Dispatch);
  EXPECT_FALSE(cmd->SharedComputeDispatch);

  Result r;
  r.LocalRunID = "r1";
  r.Status = "success";
  r.CompletedAt = base::Timestamp::FromUnix(1'790'000'000, 5, 3600);
  auto bytes = base::json::Encode(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"schema":"veskcore.local_command_result.v1","local_run_id":"r1","status":"success",)"
                    R"("completed_at":"2026-09-21T15:13:20.000000005+01:00"})");
}

// A byte reader over a fixed string, handing out at most `chunk` bytes a call.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = 3) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> ReadSome(uint8_t* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, data_.size() - at_});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(ReadPacket, WholePacketsAndStreamErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want;  // the packet, or the error text
    bool ok;
  } cases[] = {
      {"pingresp", Bytes({0xD0, 0x00, 0x30}), Bytes({0xD0, 0x00}), true},
      {"two length bytes", Bytes({0x30, 0x80, 0x01}) + std::string(128, 'x'),
       Bytes({0x30, 0x80, 0x01}) + std::string(128, 'x'), true},
      {"empty stream", "", "EOF", false},
      {"truncated body", Bytes({0x30, 0x05, 0x00}), "unexpected EOF", false},
      {"truncated length", Bytes({0x30, 0x80}), "unexpected EOF", false},
      {"fourth length byte continues", Bytes({0x30, 0xFF, 0xFF, 0xFF, 0x80, 0x01}), "unexpected EOF", false},
      // 17 MiB announced, then the stream ends inside the topic that is read first.
      {"17 MiB cut short", Bytes({0x30, 0x80, 0x80, 0xC0, 0x08}), "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(c.stream);
    auto got = readPacket(reader);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->bytes, c.want);
      EXPECT_FALSE(got->cut);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The largest length still read whole.
  std::string max = Bytes({0x30, 0x80, 0x80, 0x80, 0x08}) + std::string(size_t{16} << 20, 'p');
  StringReader big(max, size_t{1} << 20);
  auto got = readPacket(big);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes.size(), max.size());
  EXPECT_FALSE(got->cut);
}

// Past the cap a packet is read past in chunks: a PUBLISH keeps its topic and packet
// identifier (so it can be acknowledged), the stream goes on with the next packet.
TEST(ReadPacket, OverTheCapIsReadPastKeepingTheHead) {
  const size_t body = kMaxReceivedRemainingLength + 1;
  struct Case {
    const char* name;
    std::string head;  // first byte, length bytes, what is kept
    Message want;
  } cases[] = {
      // 16 MiB + 1 = 0x1000001: 81 80 80 08.
      {"qos1 publish",
       Bytes({0x32, 0x81, 0x80, 0x80, 0x08, 0x00, 0x01, 'c', 0x12, 0x34}),
       {"c", "", 1, 0x1234, true}},
      {"qos0 publish", Bytes({0x30, 0x81, 0x80, 0x80, 0x08, 0x00, 0x02, 'c', 'd'}), {"cd", "", 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t kept = c.head.size() - 5;
    std::string stream = c.head + std::string(body - kept, 'p') + Bytes({0xD0, 0x00});
    StringReader reader(stream, size_t{1} << 20);
    auto got = readPacket(reader);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->cut);
    EXPECT_EQ(got->bytes, c.head);
    EXPECT_EQ(got->remaining_length, body);
    auto msg = decodePublishPacket(*got);
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(msg->Topic, c.want.Topic);
    EXPECT_EQ(msg->Payload, "");
    EXPECT_EQ(msg->QoS, c.want.QoS);
    EXPECT_EQ(msg->PacketID, c.want.PacketID);
    EXPECT_TRUE(msg->TooLarge);
    auto next = readPacket(reader);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->bytes, Bytes({0xD0, 0x00}));
  }
}

TEST(DecodePublishPacket, QoSIdentifiersAndTruncation) {
  struct Case {
    const char* name;
    std::string packet;
    std::string error;  // empty: decodes
    Message want;
  } cases[] = {
      {"qos0 with dup and retain bits",
       Bytes({0x39, 0x05, 0x00, 0x01, 'a', 'h', 'i'}),
       "",
       {"a", "hi", 0, 0}},
      {"qos1", Bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x12, 0x34}), "", {"a", "", 1, 0x1234}},
      {"qos2", Bytes({0x34, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}), "mqtt_publish_qos_unsupported", {}},
      {"qos3", Bytes({0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}), "mqtt_publish_qos_unsupported", {}},
      {"identifier 0",
       Bytes({0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x00}),
       "mqtt_publish_packet_id_invalid",
       {}},
      {"identifier missing", Bytes({0x32, 0x04, 0x00, 0x01, 'a', 0x00}), "unexpected EOF", {}},
      {"topic cut", Bytes({0x30, 0x04, 0x00, 0x05, 'a', 'b'}), "unexpected EOF", {}},
      {"too short", Bytes({0x30, 0x02, 0x00}), "unexpected EOF", {}},
      {"not a publish", Bytes({0x40, 0x02, 0x00, 0x01}), "unexpected EOF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodePublishPacket(c.packet);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Topic, c.want.Topic);
      EXPECT_EQ(got->Payload, c.want.Payload);
      EXPECT_EQ(got->QoS, c.want.QoS);
      EXPECT_EQ(got->PacketID, c.want.PacketID);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(PacketIdentifiers, WrapFrom65535ToOneAndSkipZero) {
  uint16_t next = 65534;
  EXPECT_EQ(nextPacketID(next), 65534);
  EXPECT_EQ(nextPacketID(next), 65535);
  EXPECT_EQ(nextPacketID(next), 1);
  EXPECT_EQ(nextPacketID(next), 2);
}

TEST(Encoders, OverLongFieldsAreRefusedNotCut) {
  const std::string limit(65535, 't'), over(65536, 't');
  EXPECT_TRUE(encodePublishWithHeader(kPublishHeader, limit, "p"));
  auto pub = encodePublishWithHeader(kPublishHeader, over, "p");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "mqtt_field_too_long");
  auto sub = encodeSubscribe(1, over);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "mqtt_field_too_long");

  const Config base{.EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1"};
  ASSERT_TRUE(encodeConnect(base, At()));
  struct Case {
    const char* name;
    Config cfg;
  } cases[] = {
      {"client id",
       [&] {
         Config c = base;
         c.ClientID = over;
         return c;
       }()},
      {"user name",
       [&] {
         Config c = base;
         c.MQTTUsername = over;
         return c;
       }()},
      {"password",
       [&] {
         Config c = base;
         c.MQTTUsername = "u";
         c.MQTTPassword = over;
         return c;
       }()},
      {"will payload",
       [&] {
         Config c = base;
         c.Capabilities = {over};
         return c;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encodeConnect(c.cfg, At());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "mqtt_field_too_long");
  }
}

TEST(PacketText, DecimalBytesInBrackets) {
  EXPECT_EQ(packetText(Bytes({0x20, 0x02, 0x00, 0x05})), "[32 2 0 5]");
  EXPECT_EQ(packetText(""), "[]");
}

}  // namespace
}  // namespace veskcore::worker
