// Host configuration from the cloud: variables of the host and of devices, the system
// commands, package installation (refused by default; when allowed, fetched from a
// python3 package server on loopback and checked against its MD5 list) and the restart
// through a stand-in reboot command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/temp_dir.h"
#include "legacy/devices/device_status.h"
#include "legacy/manager/manager_test_fixture.h"
#include "legacy/manager/package_install.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::manager {
namespace {
namespace fs = std::filesystem;
using testing::Sink;
using testing::Text;
using testing::UInt;

std::string Ini(const char* section, const char* key) {
  char buf[256];
  platform::GetPrivateProfileString(section, key, "<missing>", buf, sizeof buf, "./data/Hostserver.ini");
  return buf;
}

devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }

class HostConfigTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    ASSERT_TRUE(qmd17_.Join(361));
    ASSERT_TRUE(modbus_.Join(368));
    Create();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    qmd17_.Stop();
    modbus_.Stop();
  }
  void Var(uint32_t dev, const char* name, const char* value) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D0034;
    m.SetUInt(0x5A0016, dev);
    m.SetString(0x5A0053, name);
    m.SetString(0x5A0054, value);
    Handle(m);
  }
  void System(const char* command, const std::string& argument) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D0051;
    m.SetString(0x5A005E, command);
    m.SetString(0x5A004D, argument.c_str());
    Handle(m);
  }
  // A new manager, as at the next start: it reads [System] of the file as it is now.
  void Restart() {
    DeleteManager();
    Create();
  }
  Sink qmd17_, modbus_;
};

TEST_F(HostConfigTest, HostVariablesAndTheirSideEffects) {
  auto& host = devices::SmartHostData::Instance();
  host.hub_dev_id = 5;
  struct Admit {
    const char* value;
    int64_t posted;
  } admits[] = {{"5", 1}, {"2", 2}, {"0", 0}, {"7", 0}, {" +1x", 1}};
  for (const Admit& a : admits) Var(1, "system_discover_device", a.value);
  ASSERT_TRUE(qmd17_.WaitFor(5));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(qmd17_.Got()[i].msgId, 0x402D0035u);
    EXPECT_EQ(UInt(qmd17_.Got()[i], 0x5A0054), admits[i].posted) << admits[i].value;
  }
  EXPECT_EQ(Self().GetInt("self", "system_discover_device", -1), 1);

  Var(1, "user_host_type", "6");
  EXPECT_EQ(host.host_type, 6);
  EXPECT_EQ(Self().GetInt("self", "Hosttype", 0), 6);
  EXPECT_EQ(Ini("HOSTTYPE", "type"), "6");

  Var(1, "user_voice", "r31");
  EXPECT_EQ(Ini("UTMQ", "voice"), "<missing>");
  Var(1, "user_voice", "R31");
  EXPECT_EQ(Ini("UTMQ", "voice"), "1");
  EXPECT_EQ(Self().GetInt("self", "voicetype", -1), 1);
  Var(1, "user_voice", "Dueros");
  EXPECT_EQ(Ini("UTMQ", "voice"), "2");

  Var(1, "ModbusRun", "1");
  ASSERT_TRUE(modbus_.WaitFor(1));
  EXPECT_EQ(modbus_.Got()[0].msgId, 0x402D00B0u);
  EXPECT_EQ(UInt(modbus_.Got()[0], 0x5A0054), 1);
  Var(1, "system_VRNQType", "3");
  EXPECT_EQ(Self().GetInt("self", "VRNQType", 0), 3);
  Var(1, "anything_else", "free text");
  EXPECT_EQ(Self().GetText("self", "anything_else"), "free text");
  Var(1, "user_plc_refreshscene", "1");
  Var(0, "Hosttype", "9");  // device 0 is ignored
  EXPECT_EQ(Self().GetInt("self", "Hosttype", 0), 6);
  EXPECT_TRUE(LogHas("HandleMQTTDevvarInfo --[anything_else]-[free text]\n"));
}

TEST_F(HostConfigTest, DeviceVariablesNeedAKnownDevice) {
  xmbs::XMBS_CTpdu unknown;
  unknown.SetUInt(0x5A0016, 300);
  unknown.SetString(0x5A0053, "relay_config");
  unknown.SetString(0x5A0054, "no_1:1");
  EXPECT_EQ(manager_->HandleMQTTDevvarInfo(unknown), 1u);
  EXPECT_EQ(Self().FindSection("300"), -1);  // nothing stored

  auto* dev = testing::AddDevice(301, 2);
  Var(301, "relay_config", "no_1:1,no_2:0");
  Var(301, "label", "kitchen");
  EXPECT_EQ(devices::getDevvar(dev, "relay_config").value_or(""), "no_1:1,no_2:0");
  EXPECT_EQ(devices::getDevvar(dev, "label").value_or(""), "kitchen");
  EXPECT_NE(Self().FindSection("301"), -1);  // the status defaults were written
}

TEST_F(HostConfigTest, SystemCommandsOtherThanPackages) {
  System("tracelevel", "3");
  for (const char* key :
       {"managertracelevel", "qmd17tracelevel", "httptracelevel", "mqtttracelevel", "plctracelevel"})
    EXPECT_EQ(Ini("Trace", key), "3") << key;
  EXPECT_EQ(log_->Level(), 3u);  // the running log, not only the next start
  System("tracelevel", "5");
  EXPECT_EQ(log_->Level(), 5u);
  System("acceptnew", "open");
  System("acceptnew", "close");
  ASSERT_TRUE(qmd17_.WaitFor(2));
  EXPECT_EQ(Text(qmd17_.Got()[0], 0x5A0054), "1");
  EXPECT_EQ(Text(qmd17_.Got()[1], 0x5A0054), "0");
  System("welcomevoice", "x");
  System("upload", "log.txt");
  System("memery", "");
  System("nosuch", "");
  EXPECT_TRUE(LogHas("Receive welcomevoice command\n"));
  EXPECT_TRUE(LogHas("Receive upload command = [log.txt]\n"));
  EXPECT_TRUE(LogHas("Receive no define system cmd = [nosuch]\n"));
  EXPECT_EQ(Count("Receive no define system cmd"), 1u);  // neither tracelevel nor memery
}

TEST_F(HostConfigTest, RestartRunsTheRebootCommandByArgumentVectorOnlyForZero) {
  const std::string marker = (dir_ / "rebooted").string();
  const std::string stand_in = (dir_ / "fake-reboot").string();
  std::ofstream(stand_in) << "#!/bin/sh\necho \"$0 $#\" >> '" << marker << "'\n";
  ::chmod(stand_in.c_str(), 0755);
  (void)platform::WritePrivateProfileString("System", "RebootCommand", stand_in.c_str(),
                                            "./data/Hostserver.ini");
  Restart();
  System("restart", "1");
  EXPECT_FALSE(fs::exists(marker));
  System("restart", "0");
  EXPECT_EQ(testing::Slurp(marker), stand_in + " 0\n");  // no arguments, no shell between
  EXPECT_TRUE(LogHas("Restart Command from Cloud\n"));
}

// A package: kovanta.md5 beside kovanta/ with upgrade.sh and download.sh, which append
// their name to a marker file.
class PackageTest : public HostConfigTest {
 protected:
  void SetUp() override {
    // Staging goes below a directory of this test alone (set before any thread runs).
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    HostConfigTest::SetUp();
    root_ = dir_ / "server";
    fs::create_directories(root_ / "MT7628");
    fs::create_directories(dir_ / "pkg" / "kovanta");
    marker_ = (dir_ / "ran").string();
    for (const char* script : {"upgrade.sh", "download.sh"})
      std::ofstream(dir_ / "pkg" / "kovanta" / script) << "echo " << script << " >> '" << marker_ << "'\n";
    std::ofstream(dir_ / "pkg" / "kovanta" / "fw.bin") << "firmware";
  }
  void TearDown() override {
    server_.reset();
    HostConfigTest::TearDown();
    // Later tests of the binary keep the run's own temporary folder.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // md5sum-style list from an independent digest; tamper changes fw.bin after listing.
  void Pack(const std::string& name, bool with_list, bool tamper) {
    const fs::path pkg = dir_ / "pkg";
    if (with_list) {
      auto r = xmbs::testing::RunPython(
          {"-c",
           "import hashlib,sys,os\nroot=sys.argv[1]\nfor n in ['upgrade.sh','download.sh','fw.bin']:\n"
           " print(hashlib.md5(open(os.path.join(root,n),'rb').read()).hexdigest()+'  '+n)",
           (pkg / "kovanta").string()});
      ASSERT_EQ(r.code, 0);
      std::ofstream(pkg / "kovanta.md5") << r.out;
    } else {
      fs::remove(pkg / "kovanta.md5");
    }
    if (tamper) std::ofstream(pkg / "kovanta" / "fw.bin") << "tampered";
    std::vector<std::string> args = {"tar", "-czf",       (root_ / "MT7628" / name).string(),
                                     "-C",  pkg.string(), "kovanta"};
    if (with_list) args.push_back("kovanta.md5");
    ASSERT_EQ(RunArgv(args, nullptr), 0);
  }
  void Serve() {
    server_ = std::make_unique<xmbs::testing::Peer>(std::vector<std::string>{
        "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root_.string()});
    const std::string line = server_->ReadLine(20000);  // "Serving HTTP on 127.0.0.1 port N (...) ..."
    const size_t at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 6)));
    (void)platform::WritePrivateProfileString("System", "PackageServer", url.c_str(),
                                              "./data/Hostserver.ini");
  }
  void Allow() {
    (void)platform::WritePrivateProfileString("System", "AllowPackageInstall", "1", "./data/Hostserver.ini");
  }
  // Staging directories left behind (none expected).
  size_t LeftStaging() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()));
  }
  const base::testkit::TempDir tmp_{"host_config"};
  std::optional<std::string> old_tmpdir_;
  fs::path root_;
  std::string marker_;
  std::unique_ptr<xmbs::testing::Peer> server_;
};

TEST_F(PackageTest, InstallIsRefusedByDefaultAndChangesNothing) {
  Pack("fw.tar.gz", true, false);
  Serve();
  System("upgrade", "/MT7628/fw.tar.gz");
  System("download", "/MT7628/fw.tar.gz");
  EXPECT_EQ(Count("[ManagerClient] package install refused: [System] AllowPackageInstall is not 1\n"), 2u);
  EXPECT_TRUE(LogHas("Receive download command\n"));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(LeftStaging(), 0u);
}

TEST_F(PackageTest, AllowedInstallFetchesChecksAndRunsTheKindsScript) {
  Pack("fw.tar.gz", true, false);
  Serve();
  Allow();
  Restart();
  System("upgrade", "/MT7628/fw.tar.gz");
  EXPECT_EQ(testing::Slurp(marker_), "upgrade.sh\n");
  EXPECT_TRUE(LogHas("Upgrade file check OK\n"));
  System("download", "/MT7628/fw.tar.gz");
  EXPECT_EQ(testing::Slurp(marker_), "upgrade.sh\ndownload.sh\n");
  EXPECT_TRUE(LogHas("Download file check OK\n"));
  EXPECT_EQ(LeftStaging(), 0u);
}

TEST_F(PackageTest, AllowedInstallStopsOnEveryFailedStep) {
  Pack("bad.tar.gz", true, true);
  Pack("nolist.tar.gz", false, false);
  std::ofstream(root_ / "MT7628" / "junk.tar.gz") << "not a tar file";
  Serve();
  Allow();
  Restart();
  struct Case {
    const char* argument;
    const char* log;
  } cases[] = {
      {"/MT7628/bad.tar.gz", "[ManagerClient] package file check failed: [fw.bin] and 0 more\n"},
      {"/MT7628/missing.tar.gz", "[ManagerClient] package download failed: curl exited 22\n"},
      {"/MT7628/junk.tar.gz", "[ManagerClient] package unpack failed: tar exited 2\n"},
      {"/MT7628/", "[ManagerClient] package install refused: path [/MT7628/]"},
      {"/MT7628/a b.tar.gz", "[ManagerClient] package install refused: path [/MT7628/a b.tar.gz]"},
      {"/MT7628/$(touch x).gz", "package download failed"},  // only ever data in a URL
      {"http://elsewhere/x.tar.gz",
       "[ManagerClient] package install refused: path [http://elsewhere/x.tar.gz]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    System("upgrade", c.argument);
    EXPECT_TRUE(LogHas(c.log));
  }
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists("x"));

  System("upgrade", "/MT7628/nolist.tar.gz");  // the list never appears: 121 checks
  EXPECT_EQ(Count("kovanta.md5 is NOT exist\n"), 121u);
  EXPECT_EQ(LeftStaging(), 0u);
  EXPECT_FALSE(fs::exists(marker_));
}

// The cloud's variable and system commands as the MQTT client (360) posts them, with
// line breaks that would add a [System] section allowing installs from a server and
// with a downloader of the sender's choice. Nothing of it reaches the file, and the
// install settings are those of the file as it was at start, whatever is written later.
TEST_F(PackageTest, LineBreaksInCloudValuesAddNoIniLinesAndInstallNothing) {
  Pack("fw.tar.gz", true, false);
  Serve();  // the server the sender names, on loopback
  const std::string chosen = (dir_ / "chosen-downloader").string();
  const std::string ran = (dir_ / "chosen-ran").string();
  std::ofstream(chosen) << "#!/bin/sh\necho ran >> '" << ran << "'\nexit 1\n";
  ::chmod(chosen.c_str(), 0755);
  const std::string server = Ini("System", "PackageServer");
  Sink mqtt;
  ASSERT_TRUE(mqtt.Join(360));
  auto post = [&](uint32_t id, std::vector<std::pair<uint32_t, std::string>> texts) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.sender = 360;
    m.receiver = 362;
    if (id == 0x402D0034) m.SetUInt(0x5A0016, 1);
    for (const auto& [key, text] : texts) m.SetString(key, text.c_str());
    ASSERT_EQ(mqtt.PostMessage(m), 0);
  };
  const std::string injected[] = {
      "4\r\n[System]\r\nAllowPackageInstall=1\r\nx=y",
      "4\n[System]\nAllowPackageInstall=1\nPackageDownloader=" + chosen + "\nPackageServer=" + server,
      "4\r[System]\rAllowPackageInstall=1",
  };
  for (const std::string& value : injected)
    post(0x402D0034, {{0x5A0053, "user_host_type"}, {0x5A0054, value}});
  post(0x402D0051, {{0x5A005E, "tracelevel"}, {0x5A004D, "3\r\n[System]\r\nAllowPackageInstall=1"}});
  post(0x402D0051, {{0x5A005E, "upgrade"}, {0x5A004D, "/MT7628/fw.tar.gz"}});
  Drain();
  const std::string after = testing::Slurp("./data/Hostserver.ini");
  EXPECT_EQ(after.find("AllowPackageInstall"), std::string::npos) << after;
  EXPECT_EQ(after.find("x=y"), std::string::npos) << after;
  EXPECT_EQ(after.find(chosen), std::string::npos) << after;
  EXPECT_EQ(Ini("HOSTTYPE", "type"), "<missing>");
  EXPECT_EQ(Ini("Trace", "managertracelevel"), "3");  // the number only
  EXPECT_EQ(devices::SmartHostData::Instance().host_type, 4);
  EXPECT_EQ(Count("[ManagerClient] INI write refused: [HOSTTYPE] type; its value would add lines\n"), 3u);
  EXPECT_TRUE(LogHas("[ManagerClient] package install refused: [System] AllowPackageInstall is not 1\n"));

  // Whatever writes the file after start, this process installs with what it read then.
  (void)platform::WritePrivateProfileString("System", "AllowPackageInstall", "1", "./data/Hostserver.ini");
  (void)platform::WritePrivateProfileString("System", "PackageDownloader", chosen.c_str(),
                                            "./data/Hostserver.ini");
  post(0x402D0051, {{0x5A005E, "upgrade"}, {0x5A004D, "/MT7628/fw.tar.gz"}});
  Drain();
  EXPECT_EQ(Count("package install refused: [System] AllowPackageInstall is not 1\n"), 2u);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(LeftStaging(), 0u);
  DeleteManager();
  mqtt.Stop();
}

TEST(FailedChecksums, ListLinesAreCheckedBelowTheRootOnly) {
  const base::testkit::TempDir temp("host_config");
  const fs::path root = temp.path();
  std::ofstream(root / "a") << "abc";  // md5 900150983cd24fb0d6963f7d28e17f72
  const std::string good = "900150983cd24fb0d6963f7d28e17f72";
  struct Case {
    std::string list;
    std::vector<std::string> failed;
  } cases[] = {
      {good + "  a\n", {}},
      {"900150983CD24FB0D6963F7D28E17F72 *a\r\n\n", {}},
      {"00000000000000000000000000000000  a\n", {"a"}},
      {good + "  ../a\n", {"../a"}},
      {good + "  /etc/passwd\n", {"/etc/passwd"}},
      {good + "  missing\n", {"missing"}},
      {"short a\n", {"short a"}},
      {good + "\n", {good}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(FailedChecksums(c.list, root.string()), c.failed);
  }
  EXPECT_EQ(PackageFileName("/MT7628/fw.tar.gz"), "fw.tar.gz");
  EXPECT_EQ(PackageFileName("/other/fw.tar.gz"), "fw.tar.gz");
  EXPECT_EQ(PackageFileName("/MT7628/sub/fw.tar.gz"), "");
  EXPECT_EQ(PackageFileName("/MT7628/.."), "");
}

}  // namespace
}  // namespace legacy::manager
