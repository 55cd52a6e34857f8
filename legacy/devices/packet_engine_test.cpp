#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/devices/receive_actions.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::devices {
namespace {

using xmbs::testing::RunPython;
using xmbs::testing::TestData;

SmartHostData& Host() { return SmartHostData::Instance(); }

std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits = HexDigitsOnly(text, false);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const std::vector<uint8_t>& b) {
  return BytesToHex(b.data(), static_cast<int32_t>(b.size()));
}

// One definition wrapped in a "packet_defs" document.
std::string Doc(const std::string& defs) { return R"({"packet_defs":[)" + defs + "]}"; }

struct Loaded {
  int32_t rc = 0;
  std::string err;
  std::shared_ptr<PacketDefTable> table;
};

Loaded Load(const std::string& text) {
  Loaded l;
  l.table = std::make_shared<PacketDefTable>();
  char err[256] = {};
  l.rc = LoadProtocolDefs(*l.table, text, err, sizeof err, nullptr);
  l.err = err;
  return l;
}

const PacketDef* Find(const PacketDefTable& t, const char* id) {
  for (const PacketDef& d : t.defs)
    if (d.id != nullptr && std::strcmp(d.id, id) == 0) return &d;
  return nullptr;
}

std::string FixedDef(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","signature":{"type":"fixed","fixed_len":4,"headers":["AA"]})" + extra + "}";
}

TEST(PacketLoader, RejectionsNameTheRecord) {
  std::string many;
  for (int i = 0; i < 65; ++i) many += (i ? "," : "") + FixedDef("d" + std::to_string(i));
  std::string fields;
  for (int i = 0; i < 49; ++i) fields += std::string(i ? "," : "") + R"({"name":"f","type":"u8"})";
  const struct {
    std::string text, err;
    int32_t rc;
  } cases[] = {
      {"{", "", -1},
      {R"({"defs":[]})", "packet_defs missing/invalid", -2},
      {Doc(many), "packet_defs overflow", -2},
      {Doc("1"), "packet_def not object", -2},
      {Doc(R"({"signature":{"type":"fixed","fixed_len":3}})"), "packet_def missing id at index 0", -2},
      {Doc(R"({"id":"a"})"), "packet_def[a] signature missing", -2},
      {Doc(R"({"id":"a","signature":{}})"), "packet_def[a] signature type/mode missing", -2},
      {Doc(R"({"id":"a","signature":{"type":"fixed","fixed_len":0}})"), "packet_def[a] fixed_length invalid",
       -2},
      {Doc(R"({"id":"a","signature":{"type":"len_prefixed","len_opt":{"offset":1,"size":3}}})"),
       "packet_def[a] len_opt.size must be 1/2/4", -2},
      {Doc(R"({"id":"a","signature":{"type":"len_prefixed"}})"), "packet_def[a] len_opt missing", -2},
      {Doc(R"({"id":"a","signature":{"type":"delimiter","end_with":[]}})"),
       "packet_def[a] delimiter.end_with missing", -2},
      {Doc(R"({"id":"a","signature":{"type":"weird"}})"), "packet_def[a] unsupported mode weird", -2},
      {Doc(FixedDef("a", R"(,"fields":[)" + fields + "]")), "fields overflow @ a", -2},
      {Doc(FixedDef("a", R"(,"fields":[{"name":"x"}])")), "fields[0].type missing", -2},
      {Doc(FixedDef("a", R"(,"fields":[3])")), "field item invalid @ a", -2},
      {Doc(FixedDef("a", R"(,"payload":{"post_compute":[{"kind":"sum8","write_to":1,"length":2}]})")),
       "post_compute[0].length!=1 unsupported for sum8", -2},
      {Doc(FixedDef("a", R"(,"on_receive":{})")), "on_receive not array", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Loaded l = Load(c.text);
    EXPECT_EQ(l.rc, c.rc);
    if (!c.err.empty()) {
      EXPECT_EQ(l.err, c.err);
    }
  }
  Loaded overflow = Load(Doc(many));
  EXPECT_EQ(overflow.table->defs.size(), 64u);  // the building table; a caller never publishes it
}

TEST(PacketLoader, ReadsHeadersValuesAndDirection) {
  Loaded l = Load(Doc(
      R"({"id":"h1","signature":{"type":"fixed","fixed_len":3,"headers":["55 1e ff","551EFF","55-1E-FF","55 1E F","AA"]},
      "direction":"DOWN","priority":300,"payload":{"fields":[]},
      "fields":[{"name":"A","type":"u16","value":"10"},{"name":"b","value":10},{"name":"c","type":"bcd_33","value":"F5 F5","tag":"voltage"}]},
     {"id":"h2","direction":"down","signature":{"type":"len_prefixed","len_opt":{"offset":2,"size":2,"endianness":"le","len_adjust":-1}}})"));
  ASSERT_EQ(l.rc, 0) << l.err;
  const PacketDef* h1 = Find(*l.table, "h1");
  ASSERT_NE(h1, nullptr);
  EXPECT_EQ(h1->header_count, 3);
  EXPECT_EQ(h1->header_len, 3);
  EXPECT_EQ(ToHex({h1->headers, h1->headers + 3}), "551EFF");
  EXPECT_EQ(h1->direction, 0);
  EXPECT_EQ(h1->priority, 44);
  EXPECT_EQ(h1->fields[0].value, 16u);
  EXPECT_EQ(h1->fields[0].type, kFtU16);
  EXPECT_EQ(h1->fields[1].value, 10u);
  EXPECT_EQ(h1->fields[1].type, kFtBytes);
  EXPECT_EQ(h1->fields[2].value, 245u);
  EXPECT_EQ(h1->fields[2].tag, 9u);
  EXPECT_EQ(h1->fields[0].kind_id, RegisterFieldKind("a"));  // lower-cased name
  const PacketDef* h2 = Find(*l.table, "h2");
  ASSERT_NE(h2, nullptr);
  EXPECT_TRUE(h2->down());
  EXPECT_EQ(h2->header_len, 1);
  EXPECT_EQ(h2->header_count, 0);
  EXPECT_TRUE(h2->len_little_endian);
  EXPECT_EQ(h2->len_adjust, -1);
}

TEST(PacketLoader, SortsByHeaderLengthPriorityAndFixedness) {
  Loaded l = Load(Doc(R"({"id":"nohdr","priority":9,"signature":{"type":"fixed","fixed_len":2}},
     {"id":"lp","priority":5,"signature":{"type":"len_prefixed","headers":["AA 55"],"len_opt":{"offset":2,"size":1}}},
     {"id":"fx","priority":5,"signature":{"type":"fixed","fixed_len":4,"headers":["AA 55"]}},
     {"id":"hi","priority":7,"signature":{"type":"fixed","fixed_len":4,"headers":["7E"]}})"));
  ASSERT_EQ(l.rc, 0) << l.err;
  std::vector<std::string> order;
  for (const PacketDef& d : l.table->defs) order.emplace_back(d.id);
  EXPECT_EQ(order, (std::vector<std::string>{"fx", "lp", "nohdr", "hi"}));
}

TEST(PacketLoader, AddsTheBuiltinSceneDefinitions) {
  char err[256] = {};
  auto table = BuildProtocolTable(Doc(FixedDef("mine")), err, sizeof err, nullptr);
  ASSERT_NE(table, nullptr) << err;
  ASSERT_EQ(table->defs.size(), 3u);
  const PacketDef* exec = Find(*table, "korvble.scene.execute");
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->fixed_len, 33);
  EXPECT_EQ(exec->header_len, 3);
  EXPECT_EQ(exec->system_flag, 1u);
  EXPECT_STREQ(exec->category, "korvble");
  EXPECT_EQ(exec->fields[8].value, 0x0Du);
  EXPECT_EQ(table->defs[0].header_len, 3);  // sorted again after the injection
  EXPECT_EQ(TransportCodeOfName("tcp over qmd17"), 5);
  EXPECT_EQ(TransportCodeOfName("MQTT-tcp"), 11);
  EXPECT_EQ(TransportCodeOfName(""), 0);
}

// Matcher fixtures build a table, publish it with its indexes and remove their devices.
class PacketEngine : public ::testing::Test {
 protected:
  void Publish(const std::string& text) {
    char err[256] = {};
    auto table = BuildProtocolTable(text, err, sizeof err, nullptr);
    ASSERT_NE(table, nullptr) << err;
    Host().PublishPacketTable(table);
    BuildRuntimeIndexes(Host());
  }
  QMD17InfoNode* AddDevice(uint32_t id, int32_t pid, int32_t product, const std::vector<std::string>& bound) {
    auto* d = new QMD17InfoNode();
    d->dev_id = id;
    d->pid = pid;
    d->product_code = product;
    for (const auto& b : bound) d->bound_packets.push_back(Host().FindPacketDefById(b));
    Host().device_table[id] = d;
    devices_.push_back(id);
    return d;
  }
  void TearDown() override {
    for (uint32_t id : devices_) {
      QMD17InfoNode* d = Host().FindDevice(id);
      ASSERT_TRUE(Host().device_table.RemoveKey(id));
      delete d;
    }
    {
      std::lock_guard lock(Host().channel_list_mutex);
      Host().channel_list.clear();
    }
    Host().PublishPacketTable(std::make_shared<const PacketDefTable>());
    BuildRuntimeIndexes(Host());
  }
  StreamState StreamOf(const std::vector<std::string>& ids) {
    StreamState s;
    for (const auto& id : ids) s.candidates.push_back(Host().FindPacketDefById(id));
    return s;
  }
  std::vector<uint32_t> devices_;
};

TEST_F(PacketEngine, AgreesWithTheIndependentModelOnAFrameTable) {
  const std::string protocols = TestData("protocols_fixture.json");
  Publish(ReadFile(protocols));
  std::vector<std::string> ids;
  for (const PacketDef& d : Host().PacketTable()->defs)
    if (!d.down()) ids.emplace_back(d.id);
  std::ostringstream mine;
  std::ifstream streams(TestData("streams.txt"));
  std::string name, hex;
  while (streams >> name >> hex) {
    StreamState s = StreamOf(ids);
    std::vector<uint8_t> bytes = Hex(hex);
    // Fed in two pieces, so a frame split across receives is cut too.
    AppendToStream(s, bytes.data(), bytes.size() / 2);
    RxMatchResult r;
    std::vector<uint8_t> frame;
    auto drain = [&] {
      while (StreamMatchFrame(s, &r, &frame)) {
        auto def = Host().FindPacketDefById(r.id);
        ASSERT_NE(def, nullptr);
        DecodedField fields[32];
        const int32_t n = UnpackUpPacket(def.get(), frame.data(), static_cast<int32_t>(frame.size()), fields,
                                         32, nullptr, nullptr);
        mine << name << ' ' << r.id << ' ' << ToHex(frame) << ' ';
        for (int32_t i = 0; i < n; ++i) mine << (i ? "|" : "") << fields[i].name << '=' << fields[i].value;
        mine << '\n';
      }
    };
    drain();
    AppendToStream(s, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
    drain();
  }
  auto oracle = RunPython({TestData("packet_oracle.py"), protocols, TestData("streams.txt")});
  ASSERT_EQ(oracle.code, 0) << "python3 oracle failed: " << oracle.out;
  EXPECT_EQ(mine.str(), oracle.out);
  EXPECT_NE(oracle.out.find("implausible_length sw.fixed"), std::string::npos);
}

TEST_F(PacketEngine, StreamCuttingWaitsDropsAndKeepsTheRest) {
  Publish(Doc(R"({"id":"f33","signature":{"type":"fixed","fixed_len":33,"headers":["55 1E"]}},
     {"id":"lp","signature":{"type":"len_prefixed","headers":["7E"],"len_opt":{"offset":4,"size":2}}},
     {"id":"cap","signature":{"type":"len_prefixed","headers":["A5"],"max_frame_len":64,"len_opt":{"offset":1,"size":1}}})"));
  RxMatchResult r;
  std::vector<uint8_t> frame;
  {
    StreamState s = StreamOf({"f33"});
    std::vector<uint8_t> f(33, 0);
    f[0] = 0x55;
    f[1] = 0x1E;
    std::vector<uint8_t> in(f.size() + 4, 0);
    in[0] = 0x01;
    in[1] = 0x02;
    std::copy(f.begin(), f.end(), in.begin() + 2);
    in[f.size() + 2] = 0x55;
    in[f.size() + 3] = 0x1E;
    AppendToStream(s, in.data(), in.size());
    ASSERT_TRUE(StreamMatchFrame(s, &r, &frame));
    EXPECT_EQ(frame, f);
    EXPECT_EQ(r.id, "f33");
    EXPECT_EQ(s.buffer, (std::vector<uint8_t>{0x55, 0x1E}));
    EXPECT_FALSE(StreamMatchFrame(s, &r, &frame));  // the start of the next frame waits
    EXPECT_EQ(s.buffer.size(), 2u);
  }
  {
    StreamState s = StreamOf({"f33"});
    const uint8_t start[] = {0x55, 0x1E, 0x00};
    AppendToStream(s, start, sizeof start);
    EXPECT_FALSE(StreamMatchFrame(s, &r, &frame));
    EXPECT_EQ(s.buffer.size(), 3u);
  }
  {
    StreamState s = StreamOf({"lp"});
    const uint8_t five[] = {0x7E, 1, 2, 3, 0};
    AppendToStream(s, five, sizeof five);
    EXPECT_FALSE(StreamMatchFrame(s, &r, &frame));
    EXPECT_EQ(s.buffer.size(), 5u);
  }
  {
    // A length beyond the definition's bound is no frame: one byte goes and the
    // frame behind it is found.
    StreamState s = StreamOf({"cap"});
    const uint8_t in[] = {0xA5, 0xFF, 0xA5, 0x03, 0x00};
    AppendToStream(s, in, sizeof in);
    ASSERT_TRUE(StreamMatchFrame(s, &r, &frame));
    EXPECT_EQ(frame, (std::vector<uint8_t>{0xA5, 0x03, 0x00}));
    EXPECT_TRUE(s.buffer.empty());
  }
  {
    StreamState s = StreamOf({"lp"});
    std::vector<uint8_t> noise(kStreamBufferCap + 100, 0x7E);
    EXPECT_FALSE(AppendToStream(s, noise.data(), noise.size()));
    EXPECT_EQ(s.buffer.size(), kStreamBufferCap);
    EXPECT_FALSE(StreamMatchFrame(s, &r, &frame));  // 7E 7E 7E 7E 7E 7E claims 0x7E7E, over the cap
    EXPECT_TRUE(s.buffer.size() < kStreamBufferCap);
  }
}

TEST(PacketChecks, ChecksumsAgreeWithBoostCrc) {
  const std::vector<uint8_t> data = Hex("01 03 00 00 00 0A 31 32 33 34 35 36 37 38 39");
  boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> modbus;
  modbus.process_bytes(data.data(), data.size());
  EXPECT_EQ(Crc16Modbus(data.data(), data.size()), modbus.checksum());
  boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true> x25;
  x25.process_bytes(data.data(), data.size());
  EXPECT_EQ(Crc16X25(data.data(), data.size()), x25.checksum());
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16Modbus(check, 9), 0x4B37);
  EXPECT_EQ(Crc16X25(check, 9), 0x906E);

  // The sums over ranges shorter and longer than a 16-byte block, against a plain loop.
  std::vector<uint8_t> frame(42);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xF0 + i * 37);
  for (const uint8_t kind : {kCrcSum8, kCrcSum16}) {
    for (int32_t to : {0, 14, 15, 16, 31, 32, 38}) {
      SCOPED_TRACE(std::to_string(kind) + " to " + std::to_string(to));
      uint32_t sum = 0;
      for (int32_t i = 1; i <= to + 1; ++i) sum += frame[i];
      CrcRule rule;
      rule.kind = kind;
      rule.from = 1;
      rule.to = static_cast<int16_t>(to + 1);
      rule.out_offset = 40;
      rule.out_size = kind == kCrcSum8 ? 1 : 2;
      std::vector<uint8_t> g = frame;
      g[40] = static_cast<uint8_t>(kind == kCrcSum8 ? sum : sum >> 8);
      g[41] = static_cast<uint8_t>(sum);
      EXPECT_TRUE(CheckFrameCrc(rule, g.data(), static_cast<int32_t>(g.size())));
      ++g[1];
      EXPECT_FALSE(CheckFrameCrc(rule, g.data(), static_cast<int32_t>(g.size())));
    }
  }

  // A right CRC sent little-endian against a big-endian rule fails.
  std::vector<uint8_t> f = {0x01, 0x03, 0x02, 0x00, 0x00};
  const uint16_t c = Crc16Modbus(f.data(), 3);
  f[3] = static_cast<uint8_t>(c & 0xFF);
  f[4] = static_cast<uint8_t>(c >> 8);
  CrcRule rule;
  rule.kind = kCrcModbus;
  rule.from = 0;
  rule.to = -3;
  rule.out_offset = 3;
  EXPECT_FALSE(CheckFrameCrc(rule, f.data(), 5));
  rule.out_little_endian = true;
  EXPECT_TRUE(CheckFrameCrc(rule, f.data(), 5));
  rule.to = 5;  // past the frame
  EXPECT_FALSE(CheckFrameCrc(rule, f.data(), 5));
  uint32_t v = 0;
  EXPECT_FALSE(ReadLengthField(f.data(), 5, 4, 2, false, &v));
  EXPECT_TRUE(ReadLengthField(f.data(), 5, 1, 2, true, &v));
  EXPECT_EQ(v, 0x0203u);
}

// The matcher with the host's providers keeps their answers per channel; it must name
// the same definition and products as asking them for every frame, and see a device
// rebound, moved or given another product without an index rebuild.
TEST_F(PacketEngine, KeptCandidatesMatchLikeAskingEveryFrameAndFollowTheDevices) {
  Publish(Doc(R"({"id":"fx","priority":10,"signature":{"type":"fixed","fixed_len":4,"headers":["AA"]}},
     {"id":"lp","priority":10,"signature":{"type":"len_prefixed","headers":["AA"],"len_opt":{"offset":1,"size":1}}},
     {"id":"two","priority":2,"signature":{"type":"fixed","fixed_len":4,"headers":["AA 55","AA 56"]}},
     {"id":"two_hi","priority":9,"signature":{"type":"fixed","fixed_len":4,"headers":["AA 55"]}},
     {"id":"sum","signature":{"type":"fixed","fixed_len":5,"headers":["BB 01"],"crc":{"kind":"sum8","range":{"from":0,"to":3},"out_offset":4,"out_size":1}}},
     {"id":"bare","priority":3,"signature":{"type":"fixed","fixed_len":3}},
     {"id":"dl","signature":{"type":"delimiter","end_with":[13]}},
     {"id":"down","direction":"down","signature":{"type":"fixed","fixed_len":4,"headers":["AA"]}})"));
  AddDevice(9401, 31, 4001, {"fx", "lp", "two", "down"});
  AddDevice(9402, 31, 4002, {"two_hi", "sum", "bare", "fx"});
  AddDevice(9403, 32, 4001, {"lp", "dl"});
  BuildRuntimeIndexes(Host());  // tries of both channels
  const std::vector<std::vector<uint8_t>> frames = {
      {0xAA, 0x04, 0, 0},       {0xAA, 0x03, 9},       {0xAA, 0x55, 1, 2}, {0xAA, 0x56, 1, 2},
      {0xBB, 0x01, 1, 1, 0x7E}, {0xBB, 0x01, 1, 1, 0}, {1, 2, 3},          {0xCC},
      {0xAA, 0x05, 1, 2, 3}};
  auto all = [&] {
    std::vector<std::string> out;
    for (int32_t pid : {31, 32, 33}) {
      for (const auto& f : frames) {
        RxMatchResult r;
        std::string line = std::to_string(pid) + ":";
        if (RxMatcher(pid, f.data(), static_cast<int32_t>(f.size()), &r)) {
          line += r.id;
          for (int32_t p : r.product_codes) line += "," + std::to_string(p);
        }
        out.push_back(line);
      }
    }
    return out;
  };
  const std::vector<std::string> kept = all();
  MatcherCallbacks asking = *CurrentMatcherCallbacks();
  ASSERT_NE(asking.host, nullptr);
  const MatcherCallbacks own = asking;
  asking.host = nullptr;  // the providers asked for every frame
  RegisterMatcherCallbacks(asking);
  EXPECT_EQ(all(), kept);
  RegisterMatcherCallbacks(own);
  EXPECT_EQ(kept[0], "31:fx,4002,4001");  // products in the device table's walk order
  EXPECT_EQ(kept[2], "31:fx,4002,4001");  // fixed with a one-byte header scores 21

  RxMatchResult r;
  const uint8_t f55[] = {0xAA, 0x55, 1, 2};
  Host().FindDevice(9402)->bound_packets = {Host().FindPacketDefById("sum")};  // no rebuild
  ASSERT_TRUE(RxMatcher(31, f55, 4, &r));
  EXPECT_EQ(r.id, "fx");
  EXPECT_EQ(r.product_codes, (std::vector<int32_t>{4001}));
  Host().FindDevice(9401)->product_code = 4005;
  ASSERT_TRUE(RxMatcher(31, f55, 4, &r));
  EXPECT_EQ(r.product_codes, (std::vector<int32_t>{4005}));
  Host().FindDevice(9401)->pid = 32;
  EXPECT_FALSE(RxMatcher(31, f55, 4, &r));
  ASSERT_TRUE(RxMatcher(32, f55, 4, &r));
  EXPECT_EQ(r.id, "fx");
  EXPECT_EQ(r.product_codes, (std::vector<int32_t>{4005}));
}

TEST_F(PacketEngine, MatcherScoresAndShellDefinition) {
  Publish(Doc(R"({"id":"fx","priority":10,"signature":{"type":"fixed","fixed_len":4,"headers":["AA"]}},
     {"id":"lp","priority":10,"signature":{"type":"len_prefixed","headers":["AA"],"len_opt":{"offset":1,"size":1}}},
     {"id":"a1","priority":3,"signature":{"type":"fixed","fixed_len":3}},
     {"id":"a2","priority":3,"signature":{"type":"fixed","fixed_len":3}},
     {"id":"p10001_up_lenpref","signature":{"type":"len_prefixed","headers":["AA 1B 1B 1B"],"len_opt":{"offset":4,"size":1}}})"));
  AddDevice(9301, 21, 4001, {"lp", "fx"});
  AddDevice(9302, 22, 4002, {"a1", "a2"});
  AddDevice(9303, 910, 10001, {});
  RxMatchResult r;
  const uint8_t f4[] = {0xAA, 0x04, 0, 0};
  ASSERT_TRUE(RxMatcher(21, f4, 4, &r));
  EXPECT_EQ(r.id, "fx");  // 20 against 10
  EXPECT_EQ(r.product_codes, (std::vector<int32_t>{4001}));
  const uint8_t f3[] = {1, 2, 3};
  ASSERT_TRUE(RxMatcher(22, f3, 3, &r));
  EXPECT_EQ(r.id, "a1");  // equal scores: the earlier candidate
  std::vector<std::string> ids;
  CollectPacketIdsOfPid(Host(), 910, &ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"p10001_up_lenpref"}));
  const uint8_t shell[] = {0xAA, 0x1B, 0x1B, 0x1B, 0x05};
  ASSERT_TRUE(RxMatcher(910, shell, 5, &r));
  EXPECT_EQ(r.id, "p10001_up_lenpref");
  EXPECT_FALSE(RxMatcher(23, f3, 3, &r));  // no candidates on that channel
  std::vector<std::shared_ptr<const PacketDef>> cands;
  CollectPacketDefViewsOfPid(Host(), 910, &cands);
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_STREQ(cands[0]->id, "p10001_up_lenpref");
}

TEST_F(PacketEngine, IndexesInjectSystemDefinitionsByCategory) {
  {
    std::lock_guard lock(Host().channel_list_mutex);
    Host().channel_list.push_back({.section = "", .kind = "RS485_1", .role = "", .pid = 2});
    Host().channel_list.push_back({.section = "", .kind = "SOCKET", .role = "", .pid = 5});
  }
  Publish(Doc(
      R"({"id":"sys485","system_flag":1,"category":"rs485","signature":{"type":"fixed","fixed_len":4,"headers":["A1"]}},
     {"id":"sysall","system_flag":1,"signature":{"type":"fixed","fixed_len":4,"headers":["A2"]}},
     {"id":"sysdown","system_flag":1,"direction":"down","category":"qmd17","signature":{"type":"fixed","fixed_len":4,"headers":["A3"]}},
     {"id":"dev","signature":{"type":"fixed","fixed_len":4,"headers":["A4"]}})"));
  AddDevice(9401, 3, 1, {"dev"});
  AddDevice(9402, 3, 1, {"dev"});
  BuildRuntimeIndexes(Host());
  auto snap = Host().PacketSnapshot();
  auto ids_of = [&](uint32_t pid) {
    std::vector<std::string> ids;
    for (const PacketDef* d : snap->by_pid.at(pid)) ids.emplace_back(d->id);
    return ids;
  };
  EXPECT_EQ(ids_of(2), (std::vector<std::string>{"sys485", "sysall"}));
  EXPECT_EQ(ids_of(5), (std::vector<std::string>{"sysall"}));
  EXPECT_EQ(ids_of(3), (std::vector<std::string>{"dev"}));
  EXPECT_EQ(snap->tries.count(2), 1u);
  EXPECT_EQ(snap->active_tries, 3);
}

TEST(PacketUnpack, DecodesEveryFieldKind) {
  Loaded l = Load(Doc(R"({"id":"u","signature":{"type":"fixed","fixed_len":10},"fields":[
      {"name":"b8","type":"u8","offset":0,"scale_milli":10},
      {"name":"w","type":"u16","offset":1,"scale_milli":10},
      {"name":"w1","type":"u16","offset":1},
      {"name":"tail","type":"bytes","offset":3,"length":0},
      {"name":"txt","type":"ascii","offset":3,"length":2},
      {"name":"bcd","type":"bcd_33","offset":5,"length":2},
      {"name":"bcd0","type":"bcd_33","offset":5,"length":2,"scale_milli":0},
      {"name":"le","type":"u32","offset":5,"endianness":"le"},
      {"name":"s","type":"i16","offset":9},
      {"name":"out","type":"u16","offset":9}]})"));
  ASSERT_EQ(l.rc, 0) << l.err;
  const std::vector<uint8_t> f = Hex("07 01 F4 4F 4B 45 33 00 01 FF");
  DecodedField out[32];
  const struct {
    const char* name;
    const char* value;
    int32_t kind;
  } want[] = {{"b8", "7", 0},   {"w", "50", 0},      {"w1", "500", 0},    {"tail", "4F4B45330001FF", 2},
              {"txt", "OK", 1}, {"bcd", "12.00", 0}, {"bcd0", "0.12", 0}, {"le", "16790341", 0},
              {"s", "", 0}};
  // Fresh records, then records reused with stale bytes in every text and number.
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "reused" : "fresh");
    if (reused) std::memset(static_cast<void*>(out), 'x', sizeof out);
    int32_t crc = 0;
    const int32_t n = UnpackUpPacket(&l.table->defs[0], f.data(), 10, out, 32, nullptr, &crc);
    ASSERT_EQ(n, 9);  // the u16 at offset 9 of 10 bytes writes no record
    EXPECT_EQ(crc, 1);
    for (int32_t i = 0; i < n; ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_STREQ(out[i].name, want[i].name);
      EXPECT_STREQ(out[i].value, want[i].value);
      EXPECT_EQ(out[i].value_kind, want[i].kind);
      EXPECT_EQ(out[i].tag, static_cast<int32_t>(l.table->defs[0].fields[i].tag));
    }
  }
  EXPECT_EQ(UnpackUpPacket(nullptr, f.data(), 10, out, 32, nullptr, nullptr), -1);
  EXPECT_EQ(UnpackUpPacket(&l.table->defs[0], f.data(), 10, out, 2, nullptr, nullptr), 2);
  char hex[8];
  EXPECT_EQ(HexEncodeBytes(f.data(), 10, hex, sizeof hex), 6);
  EXPECT_STREQ(hex, "0701F4");
}

TEST(PacketUnpack, KeyValueSetTakesWholeNumbersOnly) {
  const struct {
    const char* value;
    bool number;
    uint32_t n;
  } cases[] = {{"500", true, 500},
               {"0x1F", true, 31},
               {"12.00", false, 0},
               {"0A1B", false, 0},
               {" 42 ", true, 42},
               {"", false, 0},
               {"-3", true, static_cast<uint32_t>(-3)},
               {"99999999999", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DecodedField f;
    std::snprintf(f.value, sizeof f.value, "%s", c.value);
    f.tag = 7;
    xmbs::XMBS_CTkeyValueSet set;
    FieldsToKvSet(&set, &f, 1);
    uint32_t v = 0;
    xmbs::XMBS_CTstring s;
    if (c.number) {
      ASSERT_EQ(set.GetUInt(7, &v), 0);
      EXPECT_EQ(v, c.n);
    } else {
      ASSERT_EQ(set.GetString(7, &s), 0);
      EXPECT_STREQ(s.c_str(), c.value);
    }
  }
  DecodedField two[2];
  two[0].tag = two[1].tag = 3;
  std::snprintf(two[0].value, sizeof two[0].value, "1");
  std::snprintf(two[1].value, sizeof two[1].value, "2");
  xmbs::XMBS_CTkeyValueSet set;
  FieldsToKvSet(&set, two, 2);
  uint32_t v = 0;
  ASSERT_EQ(set.GetUInt(3, &v), 0);
  EXPECT_EQ(v, 2u);  // the later field wins
}

TEST(ReceiveActions, ConditionsOverDecodedFields) {
  DecodedField f[4];
  const char* nv[][2] = {{"switch_state", "1"}, {"temperature", "30"}, {"mode", "auto"}, {"temp", "9"}};
  for (int i = 0; i < 4; ++i) {
    std::snprintf(f[i].name, sizeof f[i].name, "%s", nv[i][0]);
    std::snprintf(f[i].value, sizeof f[i].value, "%s", nv[i][1]);
  }
  const uint8_t frame[16] = {0xAB};
  const ActionContext ctx{f, 4, 910, frame, 16, nullptr};
  const struct {
    const char* cond;
    bool want;
  } cases[] = {{"$switch_state == 1", true}, {"$temperature > 25", true},  {"$temperature > 25.5", false},
               {"$mode == 'auto'", true},    {"$len == 16", true},         {"$pid in [910, 911]", true},
               {"$pid in [1, 2]", false},    {"$cmd in 1,2", false},       {"$missing == 1", false},
               {"$mode != \"auto\"", false}, {"$temperature <= 30", true}, {"$raw_hex == AB", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    EXPECT_EQ(EvalCondition(c.cond, ctx), c.want);
  }
  EXPECT_EQ(ExpandTemplate("${temperature}/state/$pid", ctx), "30/state/910");
  EXPECT_EQ(ExpandTemplate("$temperature", ctx), "30");
  std::vector<std::string> refs;
  CollectSelfRefs("a $self_Mode and $self_x_1, $self_", &refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"Mode", "x_1"}));
}

TEST_F(PacketEngine, ActionsReachHooksAndHandlers) {
  Publish(Doc(R"({"id":"act","signature":{"type":"fixed","fixed_len":2,"headers":["AA"]},
      "fields":[{"name":"state","type":"u8","offset":1}],
      "on_receive":[
        {"do":"call","fn":"publish_event","params":{"dev":"$pid","v":"${state}"}},
        {"do":"publish_event","args":{"x":"1"},"when":"$state == 2"},
        {"do":"respond_down","choose":{"by_id":"ack"},"prefer_pid":"ingress","kv":{"seq":"$state"}},
        {"do":"respond_down","choose":{"by_action":"nothing"}},
        {"do":"log","message":"m"},
        {"do":"call","fn":"unknown"},
        {"do":"bogus"}, 5]})"));
  auto def = Host().FindPacketDefById("act");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->on_receive.size(), 6u);
  std::vector<std::string> calls;
  auto saved = Host().receive_action_handlers["publish_event"];
  Host().receive_action_handlers["publish_event"] =
      [&](SmartHostData&, const std::string& name, const DecodedField* fields, int32_t count,
          const PacketDef*, const DecodedField*, int32_t, int32_t pid, const uint8_t*, int32_t,
          xmbs::XMBS_TraceLog*) {
        std::string line = name + "@" + std::to_string(pid);
        for (int32_t i = 0; i < count; ++i) line += std::string(" ") + fields[i].name + "=" + fields[i].value;
        calls.push_back(line);
        return 0;
      };
  std::vector<std::string> downs;
  Host().respond_down_hook = [&](const std::string& id, const DecodedField* fields, int32_t count,
                                 int32_t channel, int32_t, bool, xmbs::XMBS_TraceLog*) {
    downs.push_back(id + " " + std::to_string(channel) + " " + (count > 0 ? fields[0].value : ""));
  };
  const uint8_t frame[] = {0xAA, 0x01};
  DecodedField fields[4];
  const int32_t n = UnpackUpPacket(def.get(), frame, 2, fields, 4, nullptr, nullptr);
  Host().RunOnReceiveActions(def.get(), fields, n, 77, frame, 2, nullptr);
  Host().receive_action_handlers["publish_event"] = saved;
  Host().respond_down_hook = nullptr;
  EXPECT_EQ(calls, (std::vector<std::string>{"publish_event@77 dev=77 v=1"}));
  EXPECT_EQ(downs, (std::vector<std::string>{"ack -2 1"}));
}

TEST_F(PacketEngine, FailedReloadKeepsThePublishedDefinitions) {
  const base::testkit::TempDir temp("packet_engine");
  const std::string dir = temp.path().string();
  const std::string path = dir + "/protocols.json";
  std::ofstream(path) << Doc(FixedDef("good1") + "," + FixedDef("good2"));
  ASSERT_EQ(ReloadPacketDefinitions(Host(), path), 0);
  EXPECT_NE(Host().FindPacketDefById("good2"), nullptr);
  const struct {
    std::string text;
    int32_t rc;
  } bad[] = {{Doc(FixedDef("new1") + R"(,{"id":"broken"})"), 4},
             {Doc(R"({"id":"broken"},)" + FixedDef("new1")), 4},
             {"{not json", 3}};
  for (const auto& b : bad) {
    std::ofstream(path, std::ios::trunc) << b.text;
    EXPECT_EQ(ReloadPacketDefinitions(Host(), path), b.rc);
    EXPECT_NE(Host().FindPacketDefById("good2"), nullptr);
    EXPECT_EQ(Host().FindPacketDefById("new1"), nullptr);
  }
  EXPECT_EQ(ReloadPacketDefinitions(Host(), dir + "/absent.json"), 1);
}

TEST_F(PacketEngine, ReloadWhileFourThreadsMatch) {
  const std::string text = ReadFile(TestData("protocols_fixture.json"));
  Publish(text);
  const std::vector<uint8_t> stream =
      Hex("AA550C0101F4469A68041245334F4B7E78563412E80300E301A55A0B00006F3039010203C012340500A0E5");
  AddDevice(9501, 31, 4100, {"sw.fixed", "meter.dl645", "bin.xor", "le.sum16", "x25.frame"});
  BuildRuntimeIndexes(Host());
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; ++t) {
    matchers.emplace_back([&] {
      while (!stop.load()) {
        StreamState s;
        CollectPacketDefViewsOfPid(Host(), 31, &s.candidates);
        AppendToStream(s, stream.data(), stream.size());
        RxMatchResult r, m;
        std::vector<uint8_t> frame;
        int cut = 0;
        while (StreamMatchFrame(s, &r, &frame)) {
          ++cut;
          if (!RxMatcher(31, frame.data(), static_cast<int32_t>(frame.size()), &m) || m.id != r.id) ++bad;
          auto def = Host().FindPacketDefById(r.id);
          DecodedField fields[8];
          if (def == nullptr || UnpackUpPacket(def.get(), frame.data(), static_cast<int32_t>(frame.size()),
                                               fields, 8, nullptr, nullptr) <= 0)
            ++bad;
        }
        if (cut != 5) ++bad;
        ++rounds;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    char err[128];
    auto table = BuildProtocolTable(text, err, sizeof err, nullptr);
    ASSERT_NE(table, nullptr);
    Host().PublishPacketTable(table);
    BuildRuntimeIndexes(Host());
  }
  // Each matcher finishes some rounds against the reloaded tables before the end.
  while (rounds.load() < 40) std::this_thread::yield();
  stop = true;
  for (auto& t : matchers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace legacy::devices

namespace legacy::devices {
namespace {

TEST_F(PacketEngine, UpFrameRunsTheWholeReceivePath) {
  Publish(Doc(R"({"id":"st","signature":{"type":"fixed","fixed_len":4,"headers":["AA"],
      "crc":{"kind":"sum8","range":{"from":1,"to":2},"out_offset":3,"out_size":1}},
      "fields":[{"name":"device_addr","type":"u8","offset":1,"tag":"device_addr"},{"name":"switch_state","type":"u8","offset":2}]})"));
  AddDevice(9601, 41, 5005, {"st"});
  AddDevice(9602, 41, 5006, {"st"});
  const uint8_t frame[] = {0xAA, 0x0C, 0x01, 0x0D};
  UpFrameOutcome up = HandleUpFrame(Host(), 41, frame, 4, nullptr);
  ASSERT_TRUE(up.matched);
  EXPECT_EQ(up.id, "st");
  EXPECT_EQ(up.field_count, 2);
  ASSERT_TRUE(up.dispatched);
  EXPECT_TRUE(up.product_code == 5005 || up.product_code == 5006);
  uint32_t v = 0;
  ASSERT_EQ(up.kv.GetUInt(1, &v), 0);
  EXPECT_EQ(v, 12u);
  const uint8_t bad[] = {0xAA, 0x0C, 0x01, 0x0E};
  EXPECT_FALSE(HandleUpFrame(Host(), 41, bad, 4, nullptr).matched);
  EXPECT_FALSE(HandleUpFrame(Host(), 42, frame, 4, nullptr).matched);
}

}  // namespace
}  // namespace legacy::devices

namespace legacy::devices {
namespace {

TEST_F(PacketEngine, TrieLinksTheLaterDefinitionAndChannelsResolveByTransport) {
  Loaded l = Load(Doc(R"({"id":"first","signature":{"type":"fixed","fixed_len":4,"headers":["AA 55"]}},
     {"id":"second","signature":{"type":"fixed","fixed_len":4,"headers":["AA 55","AA 66"]}},
     {"id":"none","signature":{"type":"fixed","fixed_len":4}})"));
  ASSERT_EQ(l.rc, 0) << l.err;
  RxTrieNode root;
  RegisterPacketToTrie(Find(*l.table, "first"), &root);
  RegisterPacketToTrie(Find(*l.table, "second"), &root);
  RegisterPacketToTrie(Find(*l.table, "none"), &root);  // no headers: nothing added
  const RxTrieNode* n = root.child[0xAA]->child[0x55].get();
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->terminal);
  EXPECT_STREQ(n->def->id, "second");
  EXPECT_TRUE(root.child[0xAA]->child[0x66]->terminal);
  EXPECT_FALSE(root.child[0xAA]->terminal);

  {
    std::lock_guard lock(Host().channel_list_mutex);
    Host().channel_list.push_back({.section = "", .kind = "SOCKET_A", .role = "", .pid = 7});
    Host().channel_list.push_back({.section = "", .kind = "RS485", .role = "", .pid = 8});
    Host().channel_list.push_back({.section = "", .kind = "TCP", .role = "", .pid = 9});
  }
  EXPECT_EQ(ResolveChannelForTransport(Host(), 11, 9), 9);  // the preferred channel speaks it
  EXPECT_EQ(ResolveChannelForTransport(Host(), 11, 8), 7);  // it does not: the first that does
  EXPECT_EQ(ResolveChannelForTransport(Host(), 1, 0), 8);
  EXPECT_EQ(ResolveChannelForTransport(Host(), 4, 0), 0);
  EXPECT_EQ(ResolveChannelForTransport(Host(), 0, 7), 0);
}

}  // namespace
}  // namespace legacy::devices
