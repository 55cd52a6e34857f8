// Start-up, registration, binding and connection-data handling against a stand-in HTTP
// client (359) that answers the manager's requests and a stand-in MQTT client (360).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/manager/manager_test_fixture.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {
namespace {
using testing::Sink;
using testing::Text;
using testing::UInt;

devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }

class StartupTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    ASSERT_TRUE(http_.Join(359));
    ASSERT_TRUE(mqtt_.Join(360));
  }
  void TearDown() override {
    ManagerFixture::TearDown();  // the manager stops first: it posts to both
    http_.Stop();
    mqtt_.Stop();
  }
  // The stand-in HTTP client: connection data with `result`, registration with 0.
  void AnswerLikeTheCloud(uint32_t connect_result) {
    http_.SetAnswer([connect_result](Sink& self, const xmbs::XMBS_CTpdu& m) {
      xmbs::XMBS_CTpdu reply;
      reply.sender = 359;
      reply.receiver = 362;
      if (m.msgId == 0x002D0004) {
        reply.msgId = 0x202D0004;
        reply.SetUInt(0x5A002B, connect_result);
      } else if (m.msgId == 0x002D0016) {
        reply.msgId = 0x202D0016;
        reply.SetUInt(0x5A002B, 0);
        reply.SetString(0x5A0069, "12");
      } else {
        return;
      }
      (void)self.PostMessage(reply);
    });
  }
  Sink http_, mqtt_;
};

TEST_F(StartupTest, StartModeFollowsTheHostState) {
  struct Case {
    const char* what;
    int32_t net, running;
    const char *mobile, *password;
    int mode;
  } cases[] = {
      {"no network, whatever the state", 9, 8, "138", "pw", 3},
      {"no network variable at all", -1, 7, "", "", 3},
      {"REGINIT pulls even with an account", 1, 8, "138", "pw", 1},
      {"WAITONLINE pulls even with an account", 1, 10, "138", "pw", 1},
      {"an account binds before NOREGINIT registers", 1, 7, "138", "pw", 5},
      {"NOREGINIT registers", 1, 7, "138", "", 2},
      {"any other state runs offline", 1, 12, "", "pw", 4},
  };
  ManagerClient* m = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Self().Reset();
    if (c.net >= 0) Self().SetInt("self", "netstate", c.net);
    Self().SetInt("self", "RunningState", c.running);
    (void)Self().SetText("self", "Mobile", c.mobile);
    (void)Self().SetText("self", "AccountPWD", c.password);
    EXPECT_EQ(m->CheckIfStart(), c.mode);
  }
  EXPECT_TRUE(LogHas("CheckIfStart ,nHost=-1,nRunning=7,nNetState=-1!\n"));
}

TEST_F(StartupTest, InitProcPullsConnectionDataThenStartsMqttAndTheVersionCheck) {
  AnswerLikeTheCloud(0);
  Self().SetInt("self", "netstate", 1);
  Self().SetInt("self", "RunningState", 8);
  Create();
  Handle(0x402D0001);
  ASSERT_TRUE(http_.WaitFor(2));
  EXPECT_EQ(http_.Ids(), (std::vector<uint32_t>{0x002D0004, 0x402D00C1}));
  ASSERT_TRUE(mqtt_.WaitFor(1));
  auto start = mqtt_.Got()[0];
  EXPECT_EQ(start.msgId, 0x002D0006u);
  EXPECT_EQ(start.sender, 362u);
  EXPECT_EQ(UInt(start, 0x5A0050), 1);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 1);
  EXPECT_TRUE(LogHas("[DesktopBoot] trigger CheckDataVersion after host pull success\n"));
}

TEST_F(StartupTest, RegistrationSuccessStartsMqttWithoutRestartFlag) {
  AnswerLikeTheCloud(0);
  Self().SetInt("self", "netstate", 1);
  Self().SetInt("self", "RunningState", 7);
  Create();
  Handle(0x402D0001);
  ASSERT_TRUE(mqtt_.WaitFor(1));
  EXPECT_EQ(http_.Ids(), std::vector<uint32_t>{0x002D0016});
  EXPECT_EQ(UInt(mqtt_.Got()[0], 0x5A0050), 0);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 11);
  EXPECT_TRUE(LogHas("RespXMBS_ISmartHost_HostRegToCloud Success!m_strHostAddrField = [12]\n"));

  xmbs::XMBS_CTpdu failed;
  failed.msgId = 0x202D0016;
  failed.SetUInt(0x5A002B, 3);
  Handle(failed);
  ASSERT_TRUE(mqtt_.Settle());
  EXPECT_EQ(mqtt_.Got().size(), 1u);  // a failed registration is only logged
}

TEST_F(StartupTest, StoredAccountBindsAndAppConfigSwitchesAccount) {
  Create();  // it takes "Mobile" from the INI file
  Self().SetInt("self", "netstate", 1);
  Self().SetInt("self", "RunningState", 12);
  (void)Self().SetText("self", "Mobile", "13800000000");
  (void)Self().SetText("self", "AccountPWD", "secret");
  (void)Self().SetText("self", "ChipID", "chip-1");
  Self().SetInt("self", "product_code", 64028);
  Handle(0x402D0001);
  ASSERT_TRUE(http_.WaitFor(1));
  auto bind = http_.Got()[0];
  EXPECT_EQ(bind.msgId, 0x002D0013u);
  EXPECT_EQ(Text(bind, 0x5A0008), "13800000000");
  EXPECT_EQ(Text(bind, 0x5A0009), "secret");
  EXPECT_EQ(Text(bind, 0x5A000C), "chip-1");
  EXPECT_EQ(UInt(bind, 0x5A0051), 64028);
  EXPECT_EQ(Text(bind, 0x5A004E), "auto_login");
  EXPECT_EQ(UInt(bind, 0x5A006A), 0);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 9);

  // The station state answers 0 until an app configuration ran, then 9.
  Sink shell;
  ASSERT_TRUE(shell.Join(365));
  xmbs::XMBS_CTpdu query;
  query.msgId = 0x002D001D;
  query.sender = 365;
  devices::SmartHostData::Instance().gateway_id = "gw-7";
  Handle(query);
  xmbs::XMBS_CTpdu app;
  app.msgId = 0x402D009B;
  app.SetString(0x5A0005, "13911111111");
  app.SetString(0x5A0009, "new");
  Handle(app);
  Handle(query);
  ASSERT_TRUE(shell.WaitFor(2));
  auto answers = shell.Got();
  EXPECT_EQ(answers[0].msgId, 0x202D001Du);
  EXPECT_EQ(answers[0].receiver, 365u);
  EXPECT_EQ(Text(answers[0], 0x5A000C), "gw-7");
  EXPECT_EQ(UInt(answers[0], 0x5A0050), 0);
  EXPECT_EQ(UInt(answers[1], 0x5A0050), 9);
  ASSERT_TRUE(http_.WaitFor(2));
  auto second = http_.Got()[1];
  EXPECT_EQ(Text(second, 0x5A0008), "13911111111");
  EXPECT_EQ(Text(second, 0x5A004E), "win_switch_account");
  EXPECT_EQ(Self().GetText("self", "Mobile"), "13911111111");
  EXPECT_EQ(devices::SmartHostData::Instance().mobile, "13911111111");

  // A bind on host reset carries neither the reason nor 0x5A006A.
  Handle(0x002D0013);
  ASSERT_TRUE(http_.WaitFor(3));
  auto reset = http_.Got()[2];
  EXPECT_EQ(Text(reset, 0x5A0009), "");
  EXPECT_EQ(Text(reset, 0x5A000C), "gw-7");
  EXPECT_EQ(Text(reset, 0x5A004E), "<absent>");
  EXPECT_EQ(UInt(reset, 0x5A006A), -1);
  shell.Stop();
}

// The session id a previous run stored and an account password the manager hands on are
// masked in every log line from the moment the manager has them.
TEST_F(StartupTest, TheStoredSessionIdAndAnAccountPasswordAreMaskedOnceKnown) {
  (void)platform::WritePrivateProfileString("IOT", "sid", "stored-session-id-8812", "./data/Hostserver.ini");
  Create();
  EXPECT_EQ(xmbs::MaskedKnownSecrets("sid=stored-session-id-8812"), "sid=***");
  xmbs::XMBS_CTpdu app;
  app.msgId = 0x402D009B;
  app.SetString(0x5A0005, "13911111111");
  app.SetString(0x5A0009, "switched-account-pass-3");
  Handle(app);
  ASSERT_TRUE(http_.WaitFor(1));
  EXPECT_EQ(Text(http_.Got()[0], 0x5A0009), "switched-account-pass-3");
  EXPECT_EQ(xmbs::MaskedKnownSecrets("pwd switched-account-pass-3"), "pwd ***");
  for (const char* v : {"stored-session-id-8812", "switched-account-pass-3"}) xmbs::ForgetSecret(v);
}

TEST_F(StartupTest, NoNetworkWaitsOnlineAndKeepsNoRegInit) {
  for (int32_t running : {7, 8}) {
    SCOPED_TRACE(running);
    Self().SetInt("self", "netstate", 9);
    Self().SetInt("self", "RunningState", running);
    if (manager_ == nullptr) Create();
    Handle(0x402D0001);
    EXPECT_EQ(Self().GetInt("self", "RunningState", 0), running == 7 ? 7 : 10);
    EXPECT_EQ(Self().GetInt("self", "netstate", 0), 9);
    EXPECT_TRUE(manager_->KillTimer(kTimerCheckStart));  // armed for 5 s
  }
  ASSERT_TRUE(http_.Settle());
  EXPECT_TRUE(http_.Got().empty());
}

TEST_F(StartupTest, ConnectionDataResults) {
  Create();
  auto answer = [&](uint32_t result) {
    xmbs::XMBS_CTpdu r;
    r.msgId = 0x202D0004;
    r.SetUInt(0x5A002B, result);
    Handle(r);
  };
  // A refresh for the MQTT login flow pulls again but does not restart MQTT; the next
  // success does.
  xmbs::XMBS_CTpdu refresh;
  refresh.msgId = 0x402D004C;
  refresh.SetUInt(0x5A0050, 1);
  Handle(refresh);
  EXPECT_TRUE(manager_->mqtt_startup_guard());
  answer(0);
  EXPECT_FALSE(manager_->mqtt_startup_guard());
  ASSERT_TRUE(http_.WaitFor(1));
  EXPECT_EQ(http_.Ids(), std::vector<uint32_t>{0x002D0004});
  answer(0);
  ASSERT_TRUE(mqtt_.WaitFor(1));
  ASSERT_TRUE(http_.WaitFor(2));
  EXPECT_EQ(http_.Ids()[1], 0x402D00C1u);

  // Data errors are retried by timer 1002, other failures only logged through 1006.
  Self().SetInt("self", "Hosttype", 6);
  answer(2);
  EXPECT_TRUE(manager_->KillTimer(kTimerPullHostData));
  EXPECT_FALSE(manager_->KillTimer(kTimerHostDataFailed));
  Self().SetInt("self", "Hosttype", 4);
  answer(3);
  EXPECT_TRUE(manager_->KillTimer(kTimerPullHostData));
  answer(5);
  EXPECT_FALSE(manager_->KillTimer(kTimerPullHostData));
  EXPECT_TRUE(manager_->KillTimer(kTimerHostDataFailed));

  // Anonymous data: MQTT without restart flag; APPCONFIG stays.
  Self().SetInt("self", "RunningState", 9);
  answer(8);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 9);
  Self().SetInt("self", "RunningState", 1);
  answer(8);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 6);
  ASSERT_TRUE(mqtt_.WaitFor(3));
  EXPECT_EQ(UInt(mqtt_.Got()[1], 0x5A0050), 0);
  ASSERT_TRUE(http_.Settle());
  EXPECT_EQ(http_.Got().size(), 2u);  // no pull was posted by the failures
}

TEST_F(StartupTest, HostDeletedFromAppResetsIdentityAndRegistersAgain) {
  std::ofstream("data/Hostserver.ini")
      << "[UTMQ]\nServerip=cloud.example\nCID=abc\nvoice=1\n[IOT]\nhome_id=h1\n"
         "mobile=138\nsid=s1\nhub_dev_id=5\n[SERVER]\nName=MyHost\n";
  auto& host = devices::SmartHostData::Instance();
  Create();
  host.hub_dev_id = 5;
  host.home_id_number = 77;
  Handle(0x002D0015);
  ASSERT_TRUE(http_.WaitFor(1));
  EXPECT_EQ(http_.Ids(), std::vector<uint32_t>{0x002D0016});
  auto ini = [](const char* section, const char* key) {
    char buf[128];
    platform::GetPrivateProfileString(section, key, "<missing>", buf, sizeof buf, "./data/Hostserver.ini");
    return std::string(buf);
  };
  EXPECT_EQ(ini("UTMQ", "Serverip"), "127.0.0.1");
  EXPECT_EQ(ini("UTMQ", "CID"), "");
  EXPECT_EQ(ini("UTMQ", "voice"), "1");  // untouched
  EXPECT_EQ(ini("STANDALONE", "Serverip"), "1");
  EXPECT_EQ(ini("SERVER", "Name"), "000002Host");
  EXPECT_EQ(ini("IOT", "sid"), "");
  EXPECT_EQ(ini("IOT", "mac"), "");
  EXPECT_EQ(Self().GetText("self", "CID"), "ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(Self().GetInt("self", "HubID", 0), 2);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 7);
  EXPECT_EQ(host.g_strChannelID, "ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(host.hub_dev_id, 2);
  EXPECT_EQ(host.home_id_number, 0);
  EXPECT_EQ(host.sid, "");
}

TEST_F(StartupTest, SpecialDevicesArePolledOnce) {
  Sink modbus;
  ASSERT_TRUE(modbus.Join(368));
  auto& host = devices::SmartHostData::Instance();
  host.hub_dev_id = 5;
  auto* polled = testing::AddDevice(30, 8, 7001);
  polled->b_transit = 4;
  polled->interval = 60;
  polled->center_control_id = 5;
  polled->sub_addr = 3;
  auto* other_hub = testing::AddDevice(31, 8, 7001);
  other_hub->b_transit = 4;
  other_hub->interval = 60;
  other_hub->center_control_id = 6;
  Self().SetInt("self", "ModbusRun", 0);
  ManagerClient* m = Create();
  m->OnInitSpecialDevice();
  m->OnInitSpecialDevice();
  ASSERT_TRUE(modbus.WaitFor(2));
  m->Stop();
  modbus.Stop();
  auto got = modbus.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgId, 0x402D0064u);
  EXPECT_EQ(UInt(got[0], 0x5A0016), 30);
  EXPECT_EQ(UInt(got[0], 0x5A0018), 3);
  EXPECT_EQ(UInt(got[0], 0x5A0054), 60);
  EXPECT_EQ(got[1].msgId, 0x402D00B0u);
  EXPECT_EQ(m->special_device_inited(), 1);
}

TEST_F(StartupTest, ReloadTimerReadsTheIrAndRelationFiles) {
  auto* dev = testing::AddDevice(25, 11);
  std::ofstream("data/ir433.json")
      << R"({"code":100000,"data":[{"dev_id":25,"sub_id":1,"type":1,"key":"on","value":"AA55"}]})";
  ManagerClient* m = Create();
  m->SetTimer(kTimerReloadData, 0, 0);
  m->Stop();  // every due timer has run once Stop returns
  ASSERT_NE(dev->ir433_codes.Head(), nullptr);
  EXPECT_STREQ(dev->ir433_codes.Head()->value.c_str(), "AA55");
}

}  // namespace
}  // namespace legacy::manager
