// Start-up in this process with modules built by the test: the order of creation and
// names, the channel a socket module receives, the cloud guard on the init message, the
// 511-character INI values, and the modules stopped before start-up returns.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/startup/startup.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::startup {
namespace {
namespace fs = std::filesystem;
using namespace legacy::xmbs;

std::mutex g_seen_mutex;  // guards g_seen
std::vector<std::string> g_seen;

void See(const std::string& what) {
  std::lock_guard l(g_seen_mutex);
  g_seen.push_back(what);
}

class Recorder : public XMBS_MsgQueueBase {
 public:
  explicit Recorder(XMBS_TraceLog* log) : XMBS_MsgQueueBase(log) {}
  ~Recorder() override { Stop(); }
  int OnMessage(XMBS_CTpdu& m) override {
    See("msg " + std::to_string(m.msgId) + " " + std::to_string(m.sender) + "->" +
        std::to_string(m.receiver));
    return 0;
  }
};

class SocketRecorder : public NetCommAgentBase {
 public:
  explicit SocketRecorder(XMBS_TraceLog* log) : NetCommAgentBase(log) {}
  ~SocketRecorder() override { Stop(); }
  int AddPort(const ChannelRecord& r) override {
    PortSettings s(r.settings.begin(), r.settings.end());
    See("port " + r.section + " " + std::to_string(r.pid) + " " + GetPortConfigString(s, "socket.bind") +
        " " + std::to_string(GetPortConfigInt(s, "socket.hb_timeout_ms", 45000)));
    return 1;
  }
  void OnUpEvent(const UpEvent&) override {}
};

template <class M>
auto Factory(const char* kind) {
  return [kind](uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log) {
    See(std::string("create ") + kind + " " + std::to_string(id) + " " + name.c_str() + " " +
        log->Path().c_str());
    auto* m = new M(log);
    XMBS_RegisterModule(m, id);
    m->Start();
    return m;
  };
}

TEST(RuntimeInProcess, CreatesModulesInOrderGuardsTheCloudAndStopsBeforeReturning) {
  const base::testkit::TempDir temp("legacy_runtime");
  fs::path old = fs::current_path();
  fs::current_path(temp.path());
  fs::create_directories("data");
  std::string long_home(600, 'h');
  std::ofstream("data/Hostserver.ini") << "[UTMQ]\nServerip=10.1.2.3\nCID=c1\n[KVW]\nenterprise_code=e\n"
                                          "instance_code=i\n[IOT]\nhome_id="
                                       << long_home << "\n";
  ::unsetenv("TESSI_DESKTOP_SYNC_OWNER");
  ::unsetenv("TESSI_DESKTOP_SOCKET_ADDR");
  ::unsetenv("TESSI_DESKTOP_ENTERPRISE_CODE");

  DesktopRuntimeState state;
  StartupServices s;
  s.apply_runtime_state = [&](const DesktopRuntimeState& st) { state = st; };
  s.create_manager = Factory<Recorder>("manager");
  s.create_workflow_engine = Factory<Recorder>("workflow");
  s.create_socket = Factory<SocketRecorder>("socket");
  s.create_http_client = Factory<Recorder>("http");
  s.create_mqtt_client = Factory<Recorder>("mqtt");
  const char* argv[] = {"VeskCoreLegacyXMBS", "--init-cloud"};
  testing::internal::CaptureStdout();
  int rc = RunLegacyRuntime(2, const_cast<char**>(argv), s);
  std::string out = testing::internal::GetCapturedStdout();
  fs::current_path(old);

  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("\"cloud_init\":true"), std::string::npos);
  std::lock_guard l(g_seen_mutex);
  const std::vector<std::string> want = {
      "create manager 362 ManagerClient ./log/managerclient.log",
      "create workflow 378 000000WorkflowClient ./log/workflowengine.log",
      "create socket 365 000000SocketClient ./log/socketclient.log",
      "port desktop.shell.socket 39280 127.0.0.1:39280 360000",
      "create http 359 HTTPClient ./log/httpclient.log",
      "create mqtt 360 MQTTClient ./log/mqttclient.log",
      "msg " + std::to_string(0x402D0001) + " 362->362",
  };
  EXPECT_EQ(g_seen, want);
  EXPECT_EQ(std::string(g_name_skill_call.c_str()), "000000SkillCallClient");
  for (XMBS_MsgQueueBase* m : {g_module_manager, g_module_workflow_engine, g_module_socket,
                               g_module_http_client, g_module_mqtt_client}) {
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->IsRunning());
  }
  EXPECT_EQ(state.cloud_host, "10.1.2.3");
  EXPECT_EQ(std::string(g_cloud_host), "10.1.2.3");
  EXPECT_EQ(state.cid, "c1");
  EXPECT_EQ(state.home_id, std::string(511, 'h'));
  EXPECT_EQ(state.mobile, "desktop-user");
  EXPECT_EQ(g_net_status, 1u);
}

// The built host data and loaders, no modules: a device list of three addresses leaves
// every other comm-node address free, in ascending order.
TEST(RuntimeInProcess, StartUpLeavesFreeTheCommNodesNoLoadedDeviceHolds) {
  const base::testkit::TempDir temp("legacy_comm_nodes");
  fs::path old = fs::current_path();
  fs::current_path(temp.path());
  fs::create_directories("data");
  auto device = [](int type, const std::string& id, const std::string& addr) {
    std::string r = R"({"_type":)" + std::to_string(type) + R"(,"dev_id":")" + id +
                    R"(","dev_type":"1","center_control_id":"0","center_control_lock":0,"dev_name":"n",)"
                    R"("b_transit":"3","dev_addr":")" +
                    addr + R"(","product_code":"1","dev_locate":"")";
    if (type == 1) r += R"(,"sub_addr":"0","interval":"0","b_scripting":"0")";
    return r + "}";
  };
  std::ofstream("data/dev_list.json")
      << "{\"dev_list\":[" << device(1, "26", "00:00:00:00:1a") << "," << device(1, "3", "00:12:4b:00:03")
      << "," << device(4, "12:3", "01:02:03:04:fe") << "]}";
  std::ofstream("data/home_profile.json") << R"({"data":{"protocols":[]}})";
  ::unsetenv("TESSI_DESKTOP_SYNC_OWNER");
  ::unsetenv("TESSI_DESKTOP_ENTERPRISE_CODE");
  StartupServices s = BuiltServices();
  s.create_manager = s.create_workflow_engine = s.create_http_client = s.create_mqtt_client = nullptr;
  s.create_skill_call = s.create_socket = s.create_openmqtt = nullptr;
  const char* argv[] = {"VeskCoreLegacyXMBS"};
  testing::internal::CaptureStdout();
  int rc = RunLegacyRuntime(1, const_cast<char**>(argv), s);
  (void)testing::internal::GetCapturedStdout();
  fs::current_path(old);

  EXPECT_EQ(rc, 0);
  std::vector<uint32_t> want;
  for (uint32_t a = 1; a <= 254; ++a)
    if (a != 0x03 && a != 0x1a && a != 0xfe) want.push_back(a);
  EXPECT_EQ(devices::SmartHostData::Instance().FreeCommNodeAddrs(), want);
}

TEST(RuntimeInProcess, InvalidParameterAppendsOneCrashLineAndReturns) {
  const base::testkit::TempDir temp("legacy_crash");
  fs::path old = fs::current_path();
  fs::current_path(temp.path());
  OnInvalidParameter(u"p != 0", nullptr, u"fopen.c", 42);  // no log folder: dropped
  fs::create_directories("log");
  OnInvalidParameter(u"p != 0", nullptr, u"fopen.c", 42);
  OnInvalidParameter(u"", u"f", u"x", 1);
  std::ifstream in("log/crash_diagnostics.log", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  fs::current_path(old);
  EXPECT_EQ(all,
            "invalid_parameter expression=p != 0 function=(null) file=fopen.c line=42\r\n"
            "invalid_parameter expression= function=f file=x line=1\r\n");
}

}  // namespace
}  // namespace legacy::startup
