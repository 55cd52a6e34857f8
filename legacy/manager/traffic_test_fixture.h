// Test fixture of the manager's device traffic: stand-in bus stations (QMD17 361, Modbus
// 368, PLC 370, hub bus 373) and cloud clients (HTTP 359, MQTT 360) that record what
// reaches them, a manager with a settable clock that records what it posts to itself,
// and the host tables these handlers use emptied around each test.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_test_fixture.h"
#include "legacy/xmbs/key_value.h"

namespace legacy::manager::testing {

// The manager with a clock the test sets (0: the real one) and its own posts recorded.
class TrafficManager : public QuickManager {
 public:
  using QuickManager::QuickManager;
  ~TrafficManager() override { Stop(); }
  int PostMessage(const xmbs::XMBS_CTpdu& m) override {
    if (m.receiver == 362 && m.msgId != 0x402D0031) self_.Add(m);
    return QuickManager::PostMessage(m);
  }
  std::vector<xmbs::XMBS_CTpdu> Self(uint32_t msg_id) const { return self_.WithId(msg_id); }
  void ClearSelf() { self_.Clear(); }
  std::atomic<int64_t> now_ms{0};

 protected:
  int64_t NowMs() const override { return now_ms != 0 ? now_ms.load() : ManagerClient::NowMs(); }
  uint32_t NowSeconds() const override {
    return now_ms != 0 ? static_cast<uint32_t>(now_ms / 1000) : ManagerClient::NowSeconds();
  }

 private:
  PduLog self_;
};

inline std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", data[i]);
    out += b;
  }
  return out;
}

// "KEY=u<decimal>", "KEY=s<hex>" or "KEY=b<hex>" per pair, in order, joined by " ".
inline std::string PairsText(const xmbs::XMBS_CTpdu& m) {
  std::string out;
  for (const xmbs::XMBS_CTkeyValuePair* p = m.pairs.pairs.Head(); p != nullptr;
       p = xmbs::XMBS_List<xmbs::XMBS_CTkeyValuePair>::Next(p)) {
    char key[16];
    std::snprintf(key, sizeof key, "%06X=", p->key);
    if (!out.empty()) out += ' ';
    out += key;
    if (p->type == xmbs::kTypeUInt) {
      out += "u" + std::to_string(p->value.u32);
    } else if (p->type == xmbs::kTypeString) {
      out += "s" + Hex(reinterpret_cast<const uint8_t*>(p->text.c_str()), p->text.GetLength());
    } else if (p->type == xmbs::kTypeBytes) {
      out += "b" + Hex(p->value.bytes, p->count);
    } else {
      out += "t" + std::to_string(p->type);
    }
  }
  return out;
}

inline std::string BusLine(const xmbs::XMBS_CTpdu& m) {
  char head[32];
  std::snprintf(head, sizeof head, "%u %08X ", m.receiver, m.msgId);
  return head + PairsText(m);
}

inline std::vector<uint8_t> Bytes(const xmbs::XMBS_CTpdu& m, uint32_t key) {
  const uint8_t* d = nullptr;
  uint32_t n = 0;
  if (m.GetBytes(key, &d, &n) != 0 || d == nullptr) return {};
  return {d, d + n};
}

class TrafficFixture : public ManagerFixture {
 protected:
  static void ClearTables() {
    devices::SmartHostData& h = devices::SmartHostData::Instance();
    ClearTable<devices::MQTTAndTransNode>(h.recent_commands);
    ClearSceneTable();
    std::lock_guard l(h.online_centers_mutex);
    h.online_centers.clear();
  }
  void SetUp() override {
    ManagerFixture::SetUp();
    ClearTables();
    for (uint32_t id : {359u, 360u, 361u, 368u, 370u, 373u}) {
      sinks_[id] = std::make_unique<Sink>();
      ASSERT_TRUE(sinks_[id]->Join(id)) << id;
    }
    manager_ = Create<TrafficManager>();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    ClearTables();
  }
  TrafficManager* M() { return static_cast<TrafficManager*>(manager_); }
  // Handles the message, then waits until every station has what was posted to it.
  void Run(xmbs::XMBS_CTpdu m) {
    Handle(std::move(m));
    for (auto& [id, sink] : sinks_) ASSERT_TRUE(sink->Settle());
  }
  // What reached a station since the last call for it.
  std::vector<xmbs::XMBS_CTpdu> Take(uint32_t station) {
    std::vector<xmbs::XMBS_CTpdu> all = sinks_.at(station)->Got();
    size_t& seen = taken_[station];
    std::vector<xmbs::XMBS_CTpdu> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // The devvar reports that reached the HTTP client since the last call.
  std::vector<std::string> Reports() {
    std::vector<std::string> bodies;
    for (const auto& m : Take(359)) bodies.push_back(Text(m, 0x5A0059));
    return bodies;
  }

  std::map<uint32_t, std::unique_ptr<Sink>> sinks_;
  std::map<uint32_t, size_t> taken_;
};

// A device record with an address (text and bytes) in the host's table.
inline devices::QMD17InfoNode* AddPanel(uint32_t id, int32_t product, int32_t transit = 0,
                                        const char* addr = "1a:2b:3c:4d:5e") {
  devices::QMD17InfoNode* dev = AddDevice(id, 5, product);
  dev->b_transit = transit;
  dev->dev_addr = addr;
  unsigned a[5] = {};
  if (std::sscanf(addr, "%x:%x:%x:%x:%x", &a[0], &a[1], &a[2], &a[3], &a[4]) == 5)
    for (int i = 0; i < 5; ++i) dev->addr_bytes[i] = static_cast<uint8_t>(a[i]);
  return dev;
}

}  // namespace legacy::manager::testing
