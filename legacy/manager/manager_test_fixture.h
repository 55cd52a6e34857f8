// Test fixture of the manager: a fresh working directory with "data/", the host data
// emptied before and after each test, a level-5 manager log the test can wait on, and
// bus modules that stand in for the manager's peers (the HTTP client, the MQTT client,
// channel stations): they record what reaches them and may answer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_client.h"

namespace legacy::manager::testing {

inline std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

inline std::string Text(const xmbs::XMBS_CTpdu& m, uint32_t key) {
  xmbs::XMBS_CTstring s;
  return m.GetString(key, &s) == 0 ? std::string(s.c_str()) : std::string("<absent>");
}
inline int64_t UInt(const xmbs::XMBS_CTpdu& m, uint32_t key) {
  uint32_t v = 0;
  return m.GetUInt(key, &v) == 0 ? static_cast<int64_t>(v) : -1;
}

// Messages recorded on one thread (the pump's) and read back on another (the test's).
class PduLog {
 public:
  void Add(const xmbs::XMBS_CTpdu& m) {
    std::lock_guard l(mutex_);
    pdus_.push_back(m);
  }
  std::vector<xmbs::XMBS_CTpdu> All() const {
    std::lock_guard l(mutex_);
    return pdus_;
  }
  std::vector<xmbs::XMBS_CTpdu> WithId(uint32_t msg_id) const {
    std::lock_guard l(mutex_);
    std::vector<xmbs::XMBS_CTpdu> out;
    for (const auto& m : pdus_)
      if (m.msgId == msg_id) out.push_back(m);
    return out;
  }
  void Clear() {
    std::lock_guard l(mutex_);
    pdus_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards pdus_
  std::vector<xmbs::XMBS_CTpdu> pdus_;
};

// A bus module that records what reaches it; an answer function may post replies.
class Sink : public xmbs::XMBS_MsgQueueBase {
 public:
  using Answer = std::function<void(Sink&, const xmbs::XMBS_CTpdu&)>;
  Sink() : XMBS_MsgQueueBase(nullptr) {}
  ~Sink() override {
    Stop();
    if (registered_) UnregisterModule();
  }
  // Registers under id and starts; false when the id is taken.
  bool Join(uint32_t id) {
    registered_ = xmbs::XMBS_RegisterModule(this, id);
    if (registered_) Start();
    return registered_;
  }
  void SetAnswer(Answer a) {
    std::lock_guard l(mutex_);
    answer_ = std::move(a);
  }
  int OnMessage(xmbs::XMBS_CTpdu& m) override {
    Answer answer;
    {
      std::lock_guard l(mutex_);
      if (m.msgId == kSettleMarker) {
        ++settled_;
        cv_.notify_all();
        return 0;
      }
      got_.push_back(m);
      answer = answer_;
      cv_.notify_all();
    }
    if (answer) answer(*this, m);
    return 0;
  }
  // Everything queued here before the call has been recorded once this returns.
  bool Settle() {
    size_t want;
    {
      std::lock_guard l(mutex_);
      want = settled_ + 1;
    }
    xmbs::XMBS_CTpdu marker;
    marker.msgId = kSettleMarker;
    marker.receiver = ModuleId();
    if (PostMessage(marker) != 0) return false;
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return settled_ >= want; });
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return got_.size() >= n; });
  }
  std::vector<xmbs::XMBS_CTpdu> Got() {
    std::lock_guard l(mutex_);
    return got_;
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard l(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& m : got_) ids.push_back(m.msgId);
    return ids;
  }

 private:
  static constexpr uint32_t kSettleMarker = 0x7FFF7FFF;
  bool registered_ = false;
  std::mutex mutex_;  // guards got_, settled_ and answer_
  size_t settled_ = 0;
  std::condition_variable cv_;
  std::vector<xmbs::XMBS_CTpdu> got_;
  Answer answer_;
};

// The manager without its real pauses.
class QuickManager : public ManagerClient {
 public:
  using ManagerClient::ManagerClient;
  ~QuickManager() override { Stop(); }
  std::vector<uint32_t> waits;  // written on the pump thread, read after Stop

 protected:
  void Wait(uint32_t ms) override { waits.push_back(ms); }
};

// The manager with its scene starts recorded as they are posted.
class RecordingManager : public QuickManager {
 public:
  using QuickManager::QuickManager;
  ~RecordingManager() override { Stop(); }
  int PostMessage(const xmbs::XMBS_CTpdu& m) override {
    if (m.msgId == 0x402D002A) scene_runs_.Add(m);
    return QuickManager::PostMessage(m);
  }
  std::vector<xmbs::XMBS_CTpdu> SceneRuns() const { return scene_runs_.All(); }

 private:
  PduLog scene_runs_;
};

class ManagerFixture : public ::testing::Test {
 protected:
  // The host fields the manager's handlers write, back to their start values.
  static void ResetHostFields() {
    devices::testing::ResetHost();
    devices::SmartHostData& h = devices::SmartHostData::Instance();
    h.station_state = 0;
    h.hub_dev_id = 0;
    h.host_product_code = 0;
    h.host_type = 0;
    h.home_id_number = 0;
    h.fresh_mode = 0;
    for (std::string* s : {&h.gateway_id, &h.sid, &h.mobile, &h.home_id, &h.g_strChannelID}) s->clear();
  }
  void SetUp() override {
    ResetHostFields();
    dir_ = temp_.path();
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories("data");
    log_path_ = (dir_ / "managerclient.log").string();
  }
  void TearDown() override {
    DeleteManager();
    delete log_;
    log_ = nullptr;
    std::filesystem::current_path(old_);
    ResetHostFields();
  }
  template <class M = QuickManager>
  M* Create() {
    if (log_ == nullptr) log_ = new xmbs::XMBS_TraceLog(log_path_.c_str(), 5, xmbs::kTraceLogDefaultLimit);
    auto* m = new M(362, "ManagerClient", log_);
    manager_ = m;
    return m;
  }
  // Stops the manager (its timers first) and deletes it; a test that owns stations the
  // manager talks to calls it before stopping them.
  void DeleteManager() {
    KillTimers();
    delete manager_;
    manager_ = nullptr;
  }
  // Stop runs every pending timer at its deadline: the retry timers of minutes go first.
  void KillTimers() {
    if (manager_ == nullptr) return;
    for (uint32_t id :
         {kTimerPullHostData, kTimerReloadData, kTimerProcThreads, kTimerCheckStart, kTimerHostDataFailed})
      (void)manager_->KillTimer(id);
  }
  // Waits (bounded) until the log holds text at least `times` times.
  bool LogHas(const std::string& text, size_t times = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Count(text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  size_t Count(const std::string& text) {
    const std::string log = Slurp(log_path_);
    size_t seen = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++seen;
    return seen;
  }
  // Posts to the manager and waits until its pump has handled it (a marker behind it).
  void Handle(xmbs::XMBS_CTpdu m) {
    m.receiver = 362;
    ASSERT_EQ(manager_->PostMessage(m), 0);
    Drain();
  }
  void Handle(uint32_t id) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    Handle(m);
  }
  // Every message posted before has been handled once this returns.
  void Drain() {
    const size_t before = Count("HandleMessage = [402d0031] ....\n");
    xmbs::XMBS_CTpdu marker;
    marker.msgId = 0x402D0031;  // consumed silently
    marker.receiver = 362;
    ASSERT_EQ(manager_->PostMessage(marker), 0);
    ASSERT_TRUE(LogHas("HandleMessage = [402d0031] ....\n", before + 1));
  }

  base::testkit::TempDir temp_{"legacy_manager"};  // removed when the test ends
  std::filesystem::path dir_, old_;
  std::string log_path_;
  xmbs::XMBS_TraceLog* log_ = nullptr;
  ManagerClient* manager_ = nullptr;
};

// Deletes every event of the host's event table and empties it.
// Deletes every record of a host table holding Node records and empties it.
template <class Node>
void ClearTable(xmbs::XMBS_UIntMap& table) {
  devices::ForEachEntry(table, [](uint32_t, void* n) {
    delete static_cast<Node*>(n);
    return true;
  });
  table.RemoveAll();
}
inline void ClearEventTable() {
  ClearTable<devices::EventNode>(devices::SmartHostData::Instance().event_table);
}
inline void ClearSceneTable() {
  ClearTable<devices::HostSceneNode>(devices::SmartHostData::Instance().scene_table);
}

// A device record in the host's table; the table owns it.
inline devices::QMD17InfoNode* AddDevice(uint32_t id, int32_t comm_kind, int32_t product = 4010) {
  auto* dev = new devices::QMD17InfoNode();
  dev->dev_id = id;
  dev->comm_kind = comm_kind;
  dev->product_code = product;
  devices::SmartHostData::Instance().device_table[id] = dev;
  return dev;
}

}  // namespace legacy::manager::testing
