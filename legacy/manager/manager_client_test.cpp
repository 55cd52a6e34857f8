// The manager module: every message-table row dispatched to its handler or seam, an
// unknown id, the identity taken from the INI file, the timers, and a message posted by
// another module over the bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
namespace fs = std::filesystem;

using testing::Sink;
using testing::Slurp;

// The manager in a fresh working directory, with a level-5 log.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("data");
    log_path_ = (dir_ / "managerclient.log").string();
  }
  void TearDown() override {
    // Stop would wait for the start-up check the init message armed.
    if (manager_ != nullptr)
      for (uint32_t id : {kTimerPullHostData, kTimerReloadData, kTimerProcThreads, kTimerCheckStart})
        (void)manager_->KillTimer(id);
    delete manager_;
    manager_ = nullptr;
    delete log_;
    fs::current_path(old_);
  }
  template <class M = ManagerClient>
  M* Create() {
    log_ = new xmbs::XMBS_TraceLog(log_path_.c_str(), 5, xmbs::kTraceLogDefaultLimit);
    auto* m = new M(362, "ManagerClient", log_);
    manager_ = m;
    return m;
  }
  // Waits (bounded) until the log holds text at least `times` times; true when it does.
  bool LogHas(const std::string& text, size_t times = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const std::string log = Slurp(log_path_);
      size_t seen = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++seen;
      if (seen >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Post(uint32_t id) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.receiver = 362;
    ASSERT_EQ(manager_->PostMessage(m), 0);
  }

  base::testkit::TempDir temp_{"legacy_manager"};  // removed when the test ends
  fs::path dir_, old_;
  std::string log_path_;
  xmbs::XMBS_TraceLog* log_ = nullptr;
  ManagerClient* manager_ = nullptr;
};

TEST_F(ManagerTest, EveryRowReachesItsHandlerOrSeam) {
  ManagerClient* m = Create();
  ASSERT_TRUE(m->RegisteredOnBus());
  EXPECT_EQ(xmbs::XMBS_FindModule(362), m);
  const auto& rows = ManagerClient::MessageTable();
  ASSERT_EQ(rows.size(), 56u);
  std::set<uint32_t> ids;
  for (const auto& r : rows) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 56u);
  EXPECT_EQ(m->Table().Count(), 56u);
  for (const auto& r : rows) {
    TMessageFuncNode node;
    ASSERT_TRUE(m->Table().Find(r.id, &node));
    EXPECT_STREQ(node.name.c_str(), r.name);
  }
  for (const auto& r : rows) Post(r.id);
  Post(0x402D7777);  // no row
  Post(0x402D0031);  // a last marker: the queue is handled in order
  char marker[64];
  std::snprintf(marker, sizeof marker, "HandleMessage = [%02x] ....\n", 0x402D0031);
  // The marker id is also a row of the table, posted in the loop above: wait for its
  // second line, which follows every other message.
  ASSERT_TRUE(LogHas(marker, 2));
  const std::string log = Slurp(log_path_);
  for (const auto& r : rows) {
    char line[64];
    std::snprintf(line, sizeof line, "HandleMessage = [%02x] ....\n", r.id);
    EXPECT_NE(log.find(line), std::string::npos) << r.name;
    bool built = r.handler != &ManagerClient::HandleNotBuilt;
    EXPECT_EQ(
        log.find("][ManagerClient] " + std::string(r.name) + " not built; dropped\n") != std::string::npos,
        !built)
        << r.name;
  }
  EXPECT_NE(log.find("HandleMessage = [402d7777] ....\n"), std::string::npos);
  EXPECT_NE(log.find("callModuleFunc not found\n"), std::string::npos);
  EXPECT_EQ(log.find("callModuleFunc not found\n"),
            log.rfind("callModuleFunc not found\n"));  // only the unknown id
}

TEST_F(ManagerTest, IdentityComesFromTheIniFileAndReplacesStartupValues) {
  auto& host = devices::SmartHostData::Instance();
  host.mobile = "from-startup";
  host.home_id = "from-startup";
  std::ofstream("data/Hostserver.ini")
      << "[IOT]\nhome_id=" << std::string(25, 'h') << "\nsid=" << std::string(60, 's')
      << "\nmobile=" << std::string(30, '1') << "\naddress=" << std::string(40, 'a')
      << "\n[STANDALONE]\nlocalip=10.0.0.9\n";
  Create();
  EXPECT_EQ(host.home_id, std::string(25, 'h'));
  EXPECT_EQ(host.sid, std::string(60, 's'));
  EXPECT_EQ(host.mobile, std::string(19, '1'));
  EXPECT_EQ(host.address, std::string(29, 'a'));
  EXPECT_EQ(host.local_ip, "10.0.0.9");
  EXPECT_EQ(host.devvar.GetText("self", "Mobile"), std::string(19, '1'));
  EXPECT_EQ(host.devvar.GetText("self", "SID"), std::string(60, 's'));
  delete manager_;
  manager_ = nullptr;

  std::ofstream("data/Hostserver.ini", std::ios::trunc) << "[UTMQ]\nCID=x\n";  // no [IOT] keys
  delete log_;
  Create();
  EXPECT_EQ(host.mobile, "");
  EXPECT_EQ(host.home_id, "");
  EXPECT_EQ(host.sid, "");
  EXPECT_EQ(host.devvar.GetText("self", "SID"), "");
}

class StartModes : public ManagerClient {
 public:
  using ManagerClient::ManagerClient;
  ~StartModes() override { Stop(); }
  int mode = 0;

 protected:
  int CheckIfStart() override { return mode; }
};

TEST_F(ManagerTest, TimersPostToTheHttpClientOrOnlyLog) {
  Sink http;
  ASSERT_TRUE(xmbs::XMBS_RegisterModule(&http, 359));
  http.Start();
  auto* m = Create<StartModes>();
  m->SetTimer(kTimerPullHostData, 0, 0);
  ASSERT_TRUE(http.WaitFor(1));
  m->mode = 2;
  m->SetTimer(kTimerCheckStart, 0, 0);
  ASSERT_TRUE(http.WaitFor(2));
  auto got = http.Got();
  EXPECT_EQ(got[0].msgId, 0x002D0004u);
  EXPECT_EQ(got[0].sender, 362u);
  EXPECT_EQ(got[0].PairCount(), 0u);
  EXPECT_EQ(got[1].msgId, 0x002D0016u);
  ASSERT_TRUE(LogHas("CmdXMBS_ISmartHost_HostRegToCloud ....\n"));
  EXPECT_EQ(devices::SmartHostData::Instance().devvar.GetInt("self", "RunningState", 0), 11);

  m->SetTimer(1006, 0, 0);
  m->SetTimer(kTimerReloadData, 0, 0);
  m->SetTimer(kTimerSceneAction, 0, 7);
  ASSERT_TRUE(LogHas("DoOnTimerSceneAction nAction=7\n"));
  m->Stop();                         // every due timer has run once Stop returns
  EXPECT_EQ(http.Got().size(), 2u);  // 1006 and the reloads post nothing
  http.Stop();
  http.UnregisterModule();
}

TEST_F(ManagerTest, AMessageFromAnotherModuleReachesTheHandler) {
  Create();
  Sink shell;
  ASSERT_TRUE(xmbs::XMBS_RegisterModule(&shell, 365));
  shell.Start();
  xmbs::XMBS_CTpdu m;
  m.msgId = 0x402D002A;  // a scene start
  m.sender = 365;
  m.receiver = 362;
  m.SetUInt(0x5A0035, 12);
  EXPECT_EQ(shell.PostMessage(m), 0);
  EXPECT_TRUE(LogHas("[Scene] HandleGotoScene scene not found scene=12\n"));
  shell.Stop();
  shell.UnregisterModule();
}

}  // namespace
}  // namespace legacy::manager
