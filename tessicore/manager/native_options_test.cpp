#include "tessicore/manager/native_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessicore {
namespace {

NativeRuntimeConfig Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tessicore");
  return ParseNativeOptions(static_cast<int>(args.size()), args.data());
}

TEST(ParseNativeOptionsTest, DefaultsWithoutArguments) {
  const NativeRuntimeConfig c = Parse({});
  EXPECT_EQ(c.tenant_id, "local-tenant");
  EXPECT_EQ(c.desktop_instance_code, "local-desktop");
  EXPECT_EQ(c.client_id, "veskcore-native");
  EXPECT_EQ(c.mqtt_client_id, "veskcore-native");
  EXPECT_EQ(c.runtime_instance_id, "veskcore-native-runtime");
  EXPECT_EQ(c.root_dir, ".");
  EXPECT_EQ(c.data_dir, "./data");
  EXPECT_EQ(c.log_dir, "./log");
  EXPECT_EQ(c.skill_dir, "./skills");
  EXPECT_FALSE(c.http_listen);
  EXPECT_FALSE(c.mqtt_connect);
  EXPECT_FALSE(c.socket_listen);
  EXPECT_EQ(c.http_port, 0);
  EXPECT_EQ(c.mqtt_port, 1883);
  EXPECT_EQ(c.mqtt_keepalive_seconds, 30);
  EXPECT_TRUE(c.mqtt_clean_session);
  EXPECT_EQ(c.mqtt_run, "manager");
  EXPECT_EQ(c.http_backlog, 16);
  EXPECT_EQ(c.socket_backlog, 16);
  EXPECT_EQ(c.mqtt_io_timeout_ms, 3000u);
}

TEST(ParseNativeOptionsTest, ValueOptions) {
  NativeRuntimeConfig c = Parse({"--tenant=a", "--tenant=b", "--client=x", "--runtime", "--desktop=d=e",
                                 "--root=C:\\r\\", "--log=", "unknown", "--mqtt-user=u"});
  EXPECT_EQ(c.tenant_id, "a");  // first occurrence wins
  EXPECT_EQ(c.client_id, "x");  // and is copied for the broker
  EXPECT_EQ(c.mqtt_client_id, "x");
  EXPECT_EQ(c.runtime_instance_id, "veskcore-native-runtime");  // bare option text does not count
  EXPECT_EQ(c.desktop_instance_code, "d=e");
  EXPECT_EQ(c.data_dir, "C:\\r\\/data");  // plain concatenation at parse time
  EXPECT_EQ(c.log_dir, "");
  EXPECT_EQ(c.mqtt_username, "u");
  EXPECT_EQ(Parse({"--tenant="}).tenant_id, "");
}

TEST(ParseNativeOptionsTest, FlagsAreExact) {
  EXPECT_FALSE(Parse({"--http-listen=1"}).http_listen);
  EXPECT_FALSE(Parse({"--http-listen "}).http_listen);
  EXPECT_TRUE(Parse({"--http-listen"}).http_listen);
  EXPECT_TRUE(Parse({"--socket-listen"}).socket_listen);
  EXPECT_TRUE(Parse({"--mqtt-connect"}).mqtt_connect);
  EXPECT_FALSE(Parse({"--mqtt-persistent"}).mqtt_clean_session);
  EXPECT_TRUE(Parse({"--mqtt-persistent=yes"}).mqtt_clean_session);
}

TEST(GetPortOptionTest, ConversionTable) {
  const struct {
    const char* arg;
    uint16_t fallback, want;
  } cases[] = {
      {"--p=8080x", 0, 8080},
      {"--p=abc", 7, 0},
      {"--p=", 7, 7},
      {"--p=65536", 7, 7},
      {"--p=-1", 7, 7},
      {"--p=65535", 7, 65535},
      {"--p= +12", 7, 12},
      {"--p=0x10", 7, 0},
      {"--p=70000", 1883, 1883},
      {"--p=4294967296", 7, 7},
      {"--p=99999999999999999999", 7, 7},
      {"--p=-4294967295", 7, 1},  // a 32-bit strtoul negates modulo 2^32
  };
  for (const auto& c : cases) {
    const char* argv[] = {"tessicore", c.arg};
    EXPECT_EQ(GetPortOption(2, argv, "--p", c.fallback), c.want) << c.arg;
  }
  const char* none[] = {"tessicore"};
  EXPECT_EQ(GetPortOption(1, none, "--p", 9), 9);
  EXPECT_EQ(Parse({"--mqtt-keepalive=0"}).mqtt_keepalive_seconds, 0);
  EXPECT_EQ(Parse({"--mqtt-port=70000"}).mqtt_port, 1883);
}

}  // namespace
}  // namespace tessicore
