#include "tessicore/mqtt/mqtt_codec.h"

#include <gtest/gtest.h>

namespace tessicore::mqtt {
namespace {

MqttPacket Bytes(std::initializer_list<int> bytes) {
  MqttPacket out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

MqttConnectOptions Options(std::string client, std::string user = "", std::string password = "",
                           bool clean = true, uint16_t keepalive = 30) {
  MqttConnectOptions o;
  o.client_id = std::move(client);
  o.username = std::move(user);
  o.password = std::move(password);
  o.clean_session = clean;
  o.keepalive_seconds = keepalive;
  return o;
}

MqttPublishMessage Message(std::string topic, std::string payload = "", bool retain = false) {
  MqttPublishMessage m;
  m.topic = std::move(topic);
  m.payload = std::move(payload);
  m.retain = retain;
  return m;
}

MqttPacket WithText(MqttPacket head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

TEST(MqttCodecTest, ConnectFlagsAndLayout) {
  struct Case {
    const char* name;
    MqttConnectOptions options;
    uint8_t flags;
  } cases[] = {
      {"anonymous clean", Options("c"), 0x02},
      {"user and password persistent", Options("c", "u", "p", false), 0xC0},
      {"password only", Options("c", "", "p"), 0x42},
      {"will", Options("c"), 0x06},
  };
  cases[3].options.will = true;
  cases[3].options.will_topic = "w";
  cases[3].options.will_message = "m";
  for (const Case& c : cases) {
    const MqttPacket p = EncodeMqttConnect(c.options);
    ASSERT_GE(p.size(), 12u) << c.name;
    EXPECT_EQ(p[0], 0x10) << c.name;
    EXPECT_EQ(MqttPacket(p.begin() + 2, p.begin() + 9), Bytes({0, 4, 'M', 'Q', 'T', 'T', 4})) << c.name;
    EXPECT_EQ(p[9], c.flags) << c.name;
  }
  EXPECT_EQ(EncodeMqttConnect(Options("ab", "u", "pw", true, 0x1234)),
            Bytes({0x10, 21, 0,   4,   'M', 'Q', 'T', 'T', 4, 0xC2, 0x12, 0x34,
                   0,    2,  'a', 'b', 0,   1,   'u', 0,   2, 'p',  'w'}));
  EXPECT_TRUE(EncodeMqttConnect(Options(std::string(65536, 'x'))).empty());
}

TEST(MqttCodecTest, SubscribePublishDisconnect) {
  EXPECT_EQ(EncodeMqttSubscribe({0x0102, "a/b", 1}), Bytes({0x82, 8, 1, 2, 0, 3, 'a', '/', 'b', 1}));
  EXPECT_TRUE(EncodeMqttSubscribe({0, "a", 0}).empty());
  EXPECT_TRUE(EncodeMqttSubscribe({1, "a", 3}).empty());
  EXPECT_EQ(EncodeMqttPublish(Message("t", "{}")), Bytes({0x30, 5, 0, 1, 't', '{', '}'}));
  EXPECT_EQ(EncodeMqttPublish(Message("t", "", true)), Bytes({0x31, 3, 0, 1, 't'}));
  EXPECT_TRUE(EncodeMqttPublish(Message(std::string(65536, 't'))).empty());
  EXPECT_EQ(EncodeMqttPublish(Message(std::string(65535, 't'))).size(), 65535u + 2 + 4);
  EXPECT_EQ(EncodeMqttDisconnect(), Bytes({0xE0, 0}));
  EXPECT_EQ(EncodeMqttPingreq(), Bytes({0xC0, 0}));
  EXPECT_EQ(EncodeMqttPuback(0xABCD), Bytes({0x40, 2, 0xAB, 0xCD}));
}

TEST(MqttCodecTest, RemainingLengthForms) {
  struct Case {
    size_t length;
    MqttPacket bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {16383, Bytes({0xFF, 0x7F})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {2097152, Bytes({0x80, 0x80, 0x80, 0x01})},
  };
  for (const Case& c : cases) {
    const MqttPacket framed = EncodeMqttRemainingLength(0x30, MqttPacket(c.length, 0));
    EXPECT_EQ(MqttPacket(framed.begin() + 1, framed.begin() + 1 + static_cast<long>(c.bytes.size())), c.bytes)
        << c.length;
    size_t value = 0, used = 0;
    EXPECT_EQ(DecodeMqttRemainingLength(c.bytes.data(), c.bytes.size(), &value, &used),
              RemainingLengthStatus::kOk);
    EXPECT_EQ(value, c.length);
    EXPECT_EQ(used, c.bytes.size());
  }
  const MqttPacket max = Bytes({0xFF, 0xFF, 0xFF, 0x7F});
  size_t value = 0, used = 0;
  EXPECT_EQ(DecodeMqttRemainingLength(max.data(), max.size(), &value, &used), RemainingLengthStatus::kOk);
  EXPECT_EQ(value, 268'435'455u);
  const MqttPacket bad = Bytes({0x80, 0x80, 0x80, 0x80});
  EXPECT_EQ(DecodeMqttRemainingLength(bad.data(), bad.size(), &value, &used),
            RemainingLengthStatus::kInvalid);
  EXPECT_EQ(DecodeMqttRemainingLength(bad.data(), 2, &value, &used), RemainingLengthStatus::kIncomplete);
}

TEST(MqttCodecTest, ConnackAndSuback) {
  struct Case {
    MqttPacket packet;
    bool ok;
    uint8_t code;
    bool present;
  } cases[] = {
      {Bytes({0x20, 2, 0, 0}), true, 0, false},     {Bytes({0x20, 2, 1, 0}), true, 0, true},
      {Bytes({0x20, 2, 0, 5}), true, 5, false},     {Bytes({0x20, 2, 2, 0}), false, 0, false},
      {Bytes({0x20, 3, 0, 0, 0}), false, 0, false}, {Bytes({0x21, 2, 0, 0}), false, 0, false},
  };
  for (const Case& c : cases) {
    MqttConnackResult r;
    EXPECT_EQ(CheckConnack(c.packet, &r), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.return_code, c.code);
      EXPECT_EQ(r.session_present, c.present);
    }
  }
  EXPECT_FALSE(CheckConnack(Bytes({0x20, 2, 0, 0}), nullptr));
  EXPECT_TRUE(CheckSuback(Bytes({0x90, 3, 0, 7, 1}), 7));
  EXPECT_TRUE(CheckSuback(Bytes({0x90, 3, 0, 7, 0}), 7));
  EXPECT_FALSE(CheckSuback(Bytes({0x90, 3, 0, 7, 0x80}), 7));
  EXPECT_FALSE(CheckSuback(Bytes({0x90, 3, 0, 8, 1}), 7));
  EXPECT_FALSE(CheckSuback(Bytes({0x30, 3, 0, 7, 1}), 7));
}

TEST(MqttCodecTest, DecodePublish) {
  struct Case {
    const char* name;
    MqttPacket packet;
    bool ok;
    std::string topic, payload;
    bool retain;
    uint8_t qos;
    uint16_t id;
  } cases[] = {
      {"qos0", WithText(Bytes({0x30, 7, 0, 3}), "a/b{}"), true, "a/b", "{}", false, 0, 0},
      {"retained", WithText(Bytes({0x31, 5, 0, 3}), "a/b"), true, "a/b", "", true, 0, 0},
      {"dup ignored", WithText(Bytes({0x38, 6, 0, 3}), "a/bx"), true, "a/b", "x", false, 0, 0},
      {"qos1 carries its id", WithText(Bytes({0x32, 9, 0, 3, 'a', '/', 'b', 0x01, 0x02}), "{}"), true, "a/b",
       "{}", false, 1, 0x0102},
      {"qos1 id 0", Bytes({0x32, 5, 0, 1, 't', 0, 0}), false, "", "", false, 0, 0},
      {"qos1 without id", Bytes({0x32, 4, 0, 1, 't', 0}), false, "", "", false, 0, 0},
      {"qos2 refused", WithText(Bytes({0x34, 7, 0, 1, 't', 0, 1}), "xx"), false, "", "", false, 0, 0},
      {"length too long", WithText(Bytes({0x30, 8, 0, 3}), "a/b{}"), false, "", "", false, 0, 0},
      {"topic beyond packet", WithText(Bytes({0x30, 3, 0, 9}), "a"), false, "", "", false, 0, 0},
      {"not a publish", Bytes({0x20, 2, 0, 0}), false, "", "", false, 0, 0},
      {"too short", Bytes({0x30, 1, 0}), false, "", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    MqttPublishMessage m;
    ASSERT_EQ(DecodeMqttPublish(c.packet, &m), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(m.topic, c.topic) << c.name;
    EXPECT_EQ(m.payload, c.payload) << c.name;
    EXPECT_EQ(m.retain, c.retain) << c.name;
    EXPECT_EQ(m.qos, c.qos) << c.name;
    EXPECT_EQ(m.packet_id, c.id) << c.name;
  }
  // A two-byte length form of a short body still decodes.
  EXPECT_TRUE(IsMqttPingresp(Bytes({0xD0, 0})));
  EXPECT_FALSE(IsMqttPingresp(Bytes({0xD0, 1, 0})));
}

}  // namespace
}  // namespace tessicore::mqtt
