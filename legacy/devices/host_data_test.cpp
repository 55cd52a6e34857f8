// The host data object's lookups and sweeps, the device status helpers, the identity
// and address helpers, and the acknowledgement posted to the MQTT client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/msg_queue_base.h"

namespace legacy::devices {
namespace {

SmartHostData& Host() { return SmartHostData::Instance(); }

QMD17InfoNode* AddDevice(uint32_t id, const char* dev_addr, const char* chip_id, int32_t product = 0,
                         int32_t pid = 0) {
  auto* d = new QMD17InfoNode();
  d->dev_id = id;
  d->dev_addr = dev_addr;
  d->chip_id = chip_id;
  d->product_code = product;
  d->pid = pid;
  Host().device_table[id] = d;
  if (*chip_id != 0) {
    auto* c = new Device_ByChipID();
    c->dev_id = id;
    c->plc_key = HashAddr7(chip_id);
    Host().plc_address_table[c->plc_key] = c;
    Host().mac_address_table[MacTextToKey(dev_addr)] = c;
  }
  return d;
}

TEST(HostData, LookupsByIdMacAndPlcAddress) {
  EXPECT_EQ(&Host(), &SmartHostData::Instance());
  EXPECT_EQ(Host().FindDevice(9001), nullptr);  // nothing stored under this id yet
  EXPECT_EQ(Host().devvar.FindSection("self"), 0);
  EXPECT_EQ(Host().receive_action_handlers.count("publish_event"), 1u);
  QMD17InfoNode* d = AddDevice(9001, "01:0a:0b:0c:0d", "01:a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(Host().FindDevice(9001), d);
  // Only the last four bytes of a five-byte address count.
  EXPECT_EQ(Host().FindDeviceByMac("ff:0a:0b:0c:0d"), d);
  EXPECT_EQ(Host().FindDeviceByMac("01:0a:0b:0c:0e"), nullptr);
  EXPECT_EQ(Host().FindDeviceByPlcMac("a1b2c3d4e5f6"), d);
  EXPECT_EQ(Host().FindDeviceByPlcMac("a1b2c3d4e5"), nullptr);
  EXPECT_EQ(Host().FindDeviceByPlcMac(""), nullptr);

  auto* ir = new IR433Node();
  ir->sub_id = 3;
  ir->name = "power";
  d->ir433_codes.AddTail(ir);
  EXPECT_EQ(Host().FindIR433Node(d, 3, "power"), ir);
  EXPECT_EQ(Host().FindIR433Node(d, 4, "power"), nullptr);
  EXPECT_EQ(Host().FindIR433Node(d, 3, "mute"), nullptr);
}

TEST(HostData, PacketIndexesAndCollectors) {
  auto table = std::make_shared<PacketDefTable>();
  table->defs.resize(70);
  auto indexes = std::make_shared<PacketIndexes>();
  indexes->table = table;
  std::vector<std::string> ids(table->defs.size());
  for (size_t i = 0; i < table->defs.size(); ++i) {
    ids[i] = "p" + std::to_string(i);
    table->defs[i].id = table->pool.Add(ids[i]);
    table->defs[i].direction = i % 2 == 0 ? 1 : 0;
    indexes->by_id[ids[i]] = &table->defs[i];
    indexes->by_pid[77].push_back(&table->defs[i]);
  }
  indexes->by_pid[77].insert(indexes->by_pid[77].begin(), nullptr);
  Host().PublishPacketTable(table);
  Host().PublishPacketIndexes(indexes);
  std::vector<std::shared_ptr<const PacketDef>> out;
  EXPECT_EQ(Host().GetPacketDefsOfPid(77, &out, 64), 64);
  EXPECT_EQ(out[0].get(), &table->defs[0]);  // the null entry is skipped
  EXPECT_EQ(Host().GetPacketDefsOfPid(78, &out, 64), 0);
  EXPECT_EQ(Host().GetPacketDefsOfPid(77, nullptr, 64), 0);
  EXPECT_EQ(Host().FindPacketDefById("p5").get(), &table->defs[5]);
  EXPECT_EQ(Host().FindPacketDefById(""), nullptr);

  for (uint32_t id : {9101u, 9102u, 9103u}) {
    QMD17InfoNode* d = AddDevice(id, "", "", id == 9103 ? 4008 : 4012, 77);
    CapabilityGroup group;
    group.name = "g";
    for (const char* packet : {"p0", "p1", "", "p2", "nosuch"}) group.actions.push_back({"", "", packet, {}});
    d->capabilities.push_back(group);
  }
  std::vector<int32_t> products;
  Host().CollectProductCodesOfPid(77, &products);
  EXPECT_EQ(std::set<int32_t>(products.begin(), products.end()), (std::set<int32_t>{4012, 4008}));
  EXPECT_EQ(products.size(), 2u);
  std::vector<std::string> names = {"stale"};
  Host().CollectPacketNamesOfProduct(4012, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p2"}));  // once each, downlinks only
  for (uint32_t id : {9101u, 9102u, 9103u}) {
    auto* d = Host().FindDevice(id);
    ASSERT_TRUE(Host().device_table.RemoveKey(id));
    delete d;
  }
  Host().PublishPacketTable(std::make_shared<const PacketDefTable>());
  Host().PublishPacketIndexes(std::make_shared<const PacketIndexes>());
}

TEST(HostData, PruneKeepsRecentCommandsUntilTheTableGrowsPastFifteen) {
  auto add = [](uint32_t key, uint32_t time) {
    auto* n = new MQTTAndTransNode();
    n->time = time;
    n->message_id = key;
    Host().recent_commands[key] = n;
  };
  auto clear = [] {
    for (uint32_t k = 1; k <= 17; ++k) {
      if (auto* n = FindNode<MQTTAndTransNode>(Host().recent_commands, k)) {
        Host().recent_commands.RemoveKey(k);
        delete n;
      }
    }
  };
  // Ages are whole seconds of the wall clock: a round in which the second changed is run
  // again, so that "exactly five seconds old" is what the prune saw.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 10) << "the clock's second changed in every round";
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (uint32_t k = 1; k <= 15; ++k) add(k, now - 60);
    Host().PruneMQTTAndTransNodes();
    const size_t kept_below_limit = Host().recent_commands.GetCount();
    add(16, now - 5);     // exactly five seconds old: kept
    add(17, now + 3600);  // the clock went back: age wraps, so it is old
    Host().PruneMQTTAndTransNodes();
    if (static_cast<uint32_t>(std::time(nullptr)) != now) {
      clear();
      continue;
    }
    EXPECT_EQ(kept_below_limit, 15u);
    EXPECT_EQ(Host().recent_commands.GetCount(), 1u);
    EXPECT_NE(FindNode<MQTTAndTransNode>(Host().recent_commands, 16), nullptr);
    clear();
    break;
  }
}

TEST(HostData, ChannelBits) {
  const std::vector<std::pair<uint32_t, int32_t>> cases = {{0, 1}, {1, 0}, {2, 1}, {7, 0}, {8, -1}};
  for (const auto& [index, want] : cases) EXPECT_EQ(Host().TestChannelBit(0x05, index), want) << index;
  uint8_t b = 0;
  Host().SetChannelBit(&b, 7, 1);
  Host().SetChannelBit(&b, 0, 5);
  Host().SetChannelBit(&b, 9, 1);
  EXPECT_EQ(b, 0x81);
  Host().SetChannelBit(&b, 7, 0);
  EXPECT_EQ(b, 0x01);
}

TEST(DeviceStatus, DefaultsKeepPresentValuesAndApplyTheChannelList) {
  const base::testkit::TempDir temp("host_data");
  xmbs::XMBS_TraceLog log(temp.File("dss.log").c_str(), 1, xmbs::kTraceLogDefaultLimit);
  ASSERT_EQ(Host().devvar.SetText("9201", "dev_status.signal", "3"), 0);
  const int64_t before = std::time(nullptr);
  InitDevStatusDefaults(9201, "no_1:1, no_2 = 0 ,no_3:-1,foo,no_0:1", &log);
  const int64_t after = std::time(nullptr);
  auto get = [](const char* name) { return Host().devvar.GetText("9201", name); };
  EXPECT_EQ(get("dev_status.signal"), "3");
  EXPECT_EQ(get("dev_status.config"), "1");
  EXPECT_EQ(get("dev_status.relay_number"), "1");
  EXPECT_EQ(get("dev_status.time"), "0");
  int64_t exp = std::stoll(get("dev_status.expiration"));
  EXPECT_GE(exp, before + kDevStatusLifetime);
  EXPECT_LE(exp, after + kDevStatusLifetime);
  EXPECT_EQ(get("dev_status.status_1"), "1");
  EXPECT_EQ(get("dev_status.status_2"), "2");
  EXPECT_EQ(get("dev_status.status_3"), "2");
  EXPECT_EQ(get("dev_status.status_0"), "");
  EXPECT_EQ(GetDevStatusChannel(9201, 2), 2);
  EXPECT_EQ(GetDevStatusChannel(9201, 9), -1);
  EXPECT_EQ(GetDevStatusChannel(-1, 1), -1);
  SetDevStatusChannel(9201, 9, 1);
  EXPECT_EQ(GetDevStatusChannel(9201, 9), 1);

  std::ifstream in(log.Path().c_str());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* want :
       {"[DSS]init dev=9201 dev_status.signal default=5 (has=3)\n",
        "[DSS]init dev=9201 dev_status.config default=1 (has=<none>)\n",
        "[DSS]set  dev=9201 dev_status.config=1\n", "[DSS]no_list applied dev=9201 ones=1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(DeviceStatus, RecordVariablesKeepOneNodePerKeyNewestFirst) {
  QMD17InfoNode dev;
  dev.dev_id = 31;
  setDevvar(&dev, "k", "v1");
  setDevvar(&dev, "other", "o");
  setDevvar(&dev, "k", "v2");
  ASSERT_EQ(dev.devvars.count, 2u);
  Json::Value head;
  Json::Reader reader;
  ASSERT_TRUE(xmbs::ParseJsonDocument(reader, dev.devvars.Head()->text.c_str(), head, false));
  EXPECT_EQ(head["key"].asString(), "k");
  EXPECT_EQ(head["value"].asString(), "v2");
  EXPECT_EQ(head["dev_id"].asInt(), 31);
  const std::string text = dev.devvars.Head()->text.c_str();
  EXPECT_EQ(text.rfind("{\"dev_id\":31,\"key\":\"k\",\"time\":", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 15), ",\"value\":\"v2\"}\n");
  EXPECT_EQ(getDevvar(&dev, "k"), "v2");
  EXPECT_EQ(getDevvar(&dev, "none"), std::nullopt);
  EXPECT_EQ(getDevvar_subDevice(&dev, 0), "v2");
  EXPECT_EQ(getDevvar_subDevice(&dev, 5), std::nullopt);

  // A node that is not JSON stops a write and is skipped by a read.
  auto* bad = new DevvarNode();
  bad->text = "{not json";
  dev.devvars.AddHead(bad);
  setDevvar(&dev, "k", "v3");
  EXPECT_EQ(dev.devvars.count, 3u);
  EXPECT_EQ(getDevvar(&dev, "k"), "v2");

  SmartInfoNode smart;
  smart.dev_id = 32;
  setDevvar_smartDevice(&smart, "lock", "1");
  EXPECT_EQ(getDevvar(&smart, "lock"), "1");
}

TEST(HostHelpers, AddressTextsAndKeys) {
  EXPECT_EQ(HashAddr7("01:aa:bb:cc:dd:ee:ff"), HashAddr7("01:AA:BB:CC:DD:EE:FF"));
  EXPECT_NE(HashAddr7("01:aa:bb:cc:dd:ee:ff"), 0u);
  for (const char* bad :
       {"01:aa:bb:cc:dd:ee", "", "01:aa:bb:cc:dd:ee:fg", "01-aa:bb:cc:dd:ee:ff", "01:aa:bb:cc:dd:ee:f"})
    EXPECT_EQ(HashAddr7(bad), 0u) << bad;
  EXPECT_EQ(HashAddr7(nullptr), 0u);
  EXPECT_EQ(HashAddr7("01:aa:bb:cc:dd:ee:ff:extra"), HashAddr7("01:aa:bb:cc:dd:ee:ff"));

  uint8_t b[5];
  ParseAddrText("  01:0A:zz:f:7f  ", b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5),
            (std::vector<uint8_t>{0x01, 0x0A, 0x00, 0x0F, 0x0F}));  // positions 0, 3, 6, 9, 12
  ParseAddrText("01:0A", b);                                        // short: the missing pairs are 0
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0x01, 0x0A, 0, 0, 0}));
  ParseAddrText(nullptr, b);
  EXPECT_EQ(b[0], 0);

  EXPECT_EQ(MacTextToKey("ff:0a:0b:0c:0d"), 0x0A0B0C0Du);
  EXPECT_EQ(MacTextToKey("01:0a:zz"), 0x0A000000u);
  EXPECT_EQ(FormatAddr7FromMac("a1b2c3d4e5f6"), "01:a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(FormatAddr7FromMac("a1b2c3"), "");
  EXPECT_EQ(StripMacColons("01:a1:b2:c3:d4:e5:f6"), "a1b2c3d4e5f6");
  EXPECT_EQ(StripMacColons("01"), "");

  EXPECT_EQ(ParseDigitsAsHexId("short"), 0u);
  EXPECT_EQ(ParseDigitsAsHexId("id-12-34-56-78-and-more-padding-text"), 0x12345678u);
  uint64_t v = 0;
  EXPECT_TRUE(ParseHexU64(" '0x1F' ", &v));
  EXPECT_EQ(v, 31u);
  EXPECT_FALSE(ParseHexU64("0x", &v));
  EXPECT_FALSE(ParseHexU64("12g", &v));
  EXPECT_TRUE(ParseHexU64("1234567890abcdef12", &v));  // the oldest digits are pushed out
  EXPECT_EQ(v, 0x34567890abcdef12u);
  EXPECT_EQ(GetHexWordAt("0A0B0C", 1), 0x0B0C);
  EXPECT_EQ(GetHexWordAt("0A0B0C", 2), 0);
  EXPECT_EQ(GetHexWordAt("0A0B0C", 0), 0x0A0B);
}

TEST(HostHelpers, ListsAndFields) {
  struct Case {
    const char* text;
    int n;
    int result;
    const char* field;
  };
  const Case cases[] = {{"a,b,c", 0, 0, "a"},
                        {"a,b,c", 2, 1, "c"},
                        {"a,b,c", 3, -1, "keep"},
                        {"abc", 0, 1, "abc"},
                        {"a,,c", 1, 0, ""}};
  for (const auto& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(GetDelimitedField(c.text, c.n, ",", &out), c.result) << c.text << " " << c.n;
    EXPECT_EQ(out, c.field) << c.text << " " << c.n;
  }
  std::string out;
  EXPECT_EQ(GetDelimitedField(std::string(150, 'x').c_str(), 0, ",", &out), 1);
  EXPECT_EQ(out.size(), 99u);

  char buf[16];
  EXPECT_EQ(GetTopicSegmentValue("a/devid123$x", "devid", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(GetTopicSegmentValue("a/xdevid123", "devid", buf, sizeof buf), 0);
  EXPECT_EQ(GetTopicSegmentValue("devid12345678", "devid", buf, 4), 1);
  EXPECT_STREQ(buf, "123");

  struct Replace {
    const char* list;
    const char* token;
    const char* text;
    int mode;
    const char* out;
  };
  const Replace rs[] = {{"1,2$3,4", "3", nullptr, 0, "1,2"},
                        {"1,2$3,4", "3", "9", 1, "1,2$9"},
                        {"1,2$3,4", "12", "9", 1, "1,2$3,4$9"},
                        {"1,2$3,4", "12", "9", 0, "1,2$3,4"},
                        {"3$3,5$6", "3", nullptr, 0, "6"}};
  for (const auto& r : rs) {
    char o[32];
    EXPECT_EQ(ReplaceSegmentInList(r.list, r.token, r.text, r.mode, o, sizeof o), 1)
        << r.list << " " << r.token;
    EXPECT_STREQ(o, r.out) << r.list << " " << r.token;
  }
  char tiny[4];
  EXPECT_EQ(ReplaceSegmentInList("1,2$3,4", "9", nullptr, 0, tiny, sizeof tiny), 0);
  EXPECT_EQ(ReplaceSegmentInList("1,2", "", nullptr, 0, tiny, sizeof tiny), 0);
}

TEST(HostHelpers, NumbersSignalsAndIdentifiers) {
  uint8_t frame[43] = {};
  const std::vector<std::pair<int, int>> levels = {{176, 5}, {170, 4}, {165, 3}, {164, 2},
                                                   {160, 2}, {155, 1}, {154, 0}, {0, 0}};
  for (const auto& [raw, level] : levels) {
    frame[42] = static_cast<uint8_t>(raw);
    EXPECT_EQ(GetSignalLevel(frame, sizeof frame), level) << raw;
  }
  frame[14] = 0x80;
  frame[41] = 150;
  frame[42] = 200;
  EXPECT_EQ(GetSignalLevel(frame, sizeof frame), 0);  // the smaller of bytes 41 and 42
  EXPECT_EQ(GetSignalLevel(frame, 42), 0);            // too short to hold byte 42
  EXPECT_EQ(GetSignalLevel(nullptr, 100), 0);

  const std::vector<std::pair<int, int>> channels = {{3004, 3}, {4007, 6}, {4011, 2},
                                                     {4008, 4}, {4049, 8}, {1, 1}};
  for (const auto& [code, n] : channels) EXPECT_EQ(GetProductChannelCount(code), n) << code;

  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    char uuid[37];
    GenerateUuidV4(uuid);
    std::string u = uuid;
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);  // no repeats within one second
  char a[37], b[37];
  EXPECT_STREQ(GenerateUuidV4FromSeed(a, 7), GenerateUuidV4FromSeed(b, 7));
  EXPECT_STRNE(GenerateUuidV4FromSeed(a, 7), GenerateUuidV4FromSeed(b, 8));
  EXPECT_STREQ(GenerateUuidV4FromAddr(a, 3, "01:aa:bb:cc:dd:12:34"),
               GenerateUuidV4FromSeed(b, 3 * 0x1234 * 3));
  EXPECT_STREQ(GenerateUuidV4FromAddr(a, 3, "01:aa"), GenerateUuidV4FromSeed(b, 0));
  int64_t ms = GetEpochMs();
  EXPECT_GE(ms / 1000, static_cast<int64_t>(std::time(nullptr)) - 2);
  EXPECT_GE(RandomSeededByTime(1), 0);
  EXPECT_NE(RandomSeededByTimeMs(1) == RandomSeededByTimeMs(1) &&
                RandomSeededByTimeMs(1) == RandomSeededByTimeMs(1),
            true);
}

TEST(HostHelpers, MachineIdAndHash) {
  std::string out = "keep";
  EXPECT_FALSE(ReadRegistryString(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\SQMClient", "MachineId", &out));
  EXPECT_EQ(out, "keep");
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in && std::getline(in, id) && !id.empty()) {
    ASSERT_TRUE(
        ReadRegistryString(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", &out));
    EXPECT_EQ(out, id);
  }
  ASSERT_TRUE(Sha256HexUpper("abc", &out));
  EXPECT_EQ(out, "BA7816BF8F01CFEA");  // SHA-256("abc") begins ba7816bf8f01cfea
  ASSERT_TRUE(Sha256HexUpper("", &out));
  EXPECT_EQ(out, "E3B0C44298FC1C14");
}

TEST(HostHelpers, HexDumpIsBoundedAndSaysWhatItLeftOut) {
  const base::testkit::TempDir temp("host_data");
  xmbs::XMBS_TraceLog log(temp.File("hexdump.log").c_str(), 1, xmbs::kTraceLogDefaultLimit);
  std::vector<uint8_t> data(600, 0xAB);
  data[0] = 0x01;
  LogHexDump(&log, "rx", data.data(), 3, 16);
  LogHexDump(&log, "big", data.data(), 600, 2);
  LogHexDump(&log, "all", data.data(), 600, 600);
  LogHexDump(nullptr, "none", data.data(), 3, 3);
  std::ifstream in(log.Path().c_str());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("rx (3B): 01 AB AB \n"), std::string::npos) << text;
  EXPECT_NE(text.find("big (600B): 01 AB ...(+598B)\n"), std::string::npos) << text;
  size_t at = text.find("all (600B): ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find('\n', at) - (at + 12), 1021u);
}

class Sink : public xmbs::XMBS_MsgQueueBase {
 public:
  Sink() : XMBS_MsgQueueBase(nullptr) {}
  ~Sink() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& m) override {
    std::lock_guard l(mutex_);
    got_.push_back(m);
    cv_.notify_all();
    return 0;
  }
  bool WaitOne(xmbs::XMBS_CTpdu* out) {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !got_.empty(); })) return false;
    *out = got_.front();
    return true;
  }

 private:
  std::mutex mutex_;  // guards got_
  std::condition_variable cv_;
  std::vector<xmbs::XMBS_CTpdu> got_;
};

TEST(HostHelpers, ControlResultGoesToTheMqttClient) {
  Sink mqtt;
  ASSERT_TRUE(xmbs::XMBS_RegisterModule(&mqtt, 360));
  mqtt.Start();
  ReportControlResult("dev/ack/7");
  xmbs::XMBS_CTpdu m;
  ASSERT_TRUE(mqtt.WaitOne(&m));
  EXPECT_EQ(m.msgId, 0x402D0033u);
  EXPECT_EQ(m.sender, 360u);
  EXPECT_EQ(m.receiver, 360u);
  xmbs::XMBS_CTstring topic, result;
  EXPECT_EQ(m.GetString(0x5A004D, &topic), 0);
  EXPECT_EQ(m.GetString(0x5A004C, &result), 0);
  EXPECT_STREQ(topic.c_str(), "dev/ack/7");
  EXPECT_STREQ(result.c_str(), "{\"cost_time\":0,\"ret\":0,\"retry\":0}\n");
  mqtt.Stop();
  mqtt.UnregisterModule();
}

}  // namespace
}  // namespace legacy::devices
