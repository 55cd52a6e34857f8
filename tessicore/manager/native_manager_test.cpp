#include "tessicore/manager/native_manager.h"

#include <gtest/gtest.h>

#include "tessicore/net/socket.h"

namespace tessicore {
namespace {

NativeRuntimeConfig Identity() {
  NativeRuntimeConfig c;
  c.tenant_id = "t";
  c.desktop_instance_code = "d";
  c.client_id = "c";
  c.runtime_instance_id = "r";
  return c;
}

std::string EventsText(const NativeManager& m) {
  std::string out;
  for (const auto& e : m.runtime_log().Events()) out += e.level + " " + e.component + " " + e.message + "\n";
  return out;
}

TEST(NativeManagerTest, NoFrontEndStartsAndLogsInOrder) {
  NativeManager m(Identity());
  EXPECT_NE(m.HealthJson().find(R"("status":"stopped")"), std::string::npos);
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(EventsText(m),
            "info manager_client starting\n"
            "info skill_call builtin skills registered\n"
            "warn http_server_client socket listener not configured\n"
            "warn mqtt_client broker session not configured\n"
            "warn socket_client socket listener not configured\n"
            "info manager_client started\n");
  EXPECT_EQ(m.HealthJson(),
            R"({"schema":"veskcore.manager_health.v1","status":"ok","runtime_instance_id":"r",)"
            R"("tenant_id":"t","desktop_instance_code":"d"})");
  EXPECT_NE(m.RuntimeSnapshotJson().find(
                R"("services":{"http_listener":"stopped","http_listener_port":"0","mqtt_session":"stopped",)"
                R"("mqtt_worker":"stopped","socket_listener":"stopped","socket_listener_port":"0"})"),
            std::string::npos);
  EXPECT_TRUE(
      m.BootReportJson().starts_with(R"({"schema":"veskcore.manager_boot_report.v1","status":"started",)"
                                     R"("config":{"schema":"veskcore.runtime_config.v1")"));
  m.Stop();
  m.Stop();
  const auto events = m.runtime_log().Events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events.back().message, "stopped");
}

TEST(NativeManagerTest, IdentityChecks) {
  NativeRuntimeConfig none = Identity();
  none.runtime_instance_id.clear();
  none.tenant_id.clear();
  none.root_dir = "a\\";
  NativeManager m(none);
  auto started = m.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "runtime_instance_id_required");
  EXPECT_EQ(EventsText(m), "error manager_client runtime_instance_id_required\n");
  EXPECT_EQ(m.config().root_dir, "a\\");  // nothing normalised
  m.Stop();
  EXPECT_EQ(m.runtime_log().Events().size(), 1u);  // stop without a start logs nothing

  NativeRuntimeConfig no_desktop = Identity();
  no_desktop.desktop_instance_code.clear();
  NativeManager d(no_desktop);
  started = d.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "desktop_identity_required");
}

TEST(NativeManagerTest, SocketStartFailureStopsHttpListener) {
  // Hold a port so the socket listener's bind fails after the HTTP listener started.
  net::Socket holder = net::CreateTcpSocket();
  ASSERT_TRUE(net::Bind(holder, *net::ParseIpv4Address("127.0.0.1"), 0));
  ASSERT_TRUE(net::Listen(holder, 1));
  NativeRuntimeConfig c = Identity();
  c.http_listen = true;
  c.socket_listen = true;
  c.socket_port = *net::LocalPort(holder);
  NativeManager m(c);
  const auto started = m.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "bind/listen failed: 10048");
  EXPECT_NE(EventsText(m).find("info http_server_client listener started\n"), std::string::npos);
  EXPECT_TRUE(EventsText(m).ends_with("error socket_client bind/listen failed: 10048\n")) << EventsText(m);
  EXPECT_NE(m.RuntimeSnapshotJson().find(R"("http_listener":"stopped")"), std::string::npos);
  EXPECT_NE(m.HealthJson().find(R"("status":"stopped")"), std::string::npos);
}

TEST(NativeManagerTest, HttpPortZeroShowsChosenPort) {
  NativeRuntimeConfig c = Identity();
  c.http_listen = true;
  NativeManager m(c);
  ASSERT_TRUE(m.Start());
  const std::string snapshot = m.RuntimeSnapshotJson();
  EXPECT_NE(snapshot.find(R"("http_listener":"started","http_listener_port":")"), std::string::npos);
  EXPECT_EQ(snapshot.find(R"("http_listener_port":"0")"), std::string::npos) << snapshot;
  m.Stop();
}

TEST(NormalizePathTest, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"C:\\data\\logs\\", "C:/data/logs"}, {"", "."}, {"/", "/"}, {"a//b//", "a//b"}, {"\\\\", "/"},
      {"C:\\r\\/data", "C:/r//data"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.out) << c.in;
}

TEST(RuntimeConfigJsonTest, ValuesInKeyOrderAndNoCredentials) {
  NativeRuntimeConfig c = Identity();
  c.mqtt_password = "secret";
  EXPECT_EQ(RuntimeConfigJson(c, {{"b", "2"}, {"a", "1"}}),
            R"({"schema":"veskcore.runtime_config.v1","tenant_id":"t","desktop_instance_code":"d",)"
            R"("client_id":"c","runtime_instance_id":"r","paths":{"root_dir":".","data_dir":"./data",)"
            R"("log_dir":"./log","skill_dir":"./skills"},"values":{"a":"1","b":"2"}})");
  NativeManager m(c);
  EXPECT_EQ(m.BootReportJson().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tessicore
