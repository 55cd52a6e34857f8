// The tessicore program's entry: boot report, entry error and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rapidjson/document.h"
#include "tessicore/net/socket.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore {
namespace {

using namespace std::chrono_literals;

struct ProcessRun {
  std::optional<int> exit_code;
  std::string out, err;
};

ProcessRun RunToEnd(const std::vector<std::string>& args) {
  auto child = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", args);
  EXPECT_TRUE(child) << "cannot start " << TESSIVA_BIN_DIR << "/tessicore";
  if (!child) return {};
  ProcessRun run;
  // Generous bounds: each wait ends as soon as the program has ended.
  run.out = child->ReadAllStdout(60s);
  run.err = child->ReadAllStderr(60s);
  run.exit_code = child->Wait(60s);
  return run;
}

TEST(EntryProcessTest, NoArgumentsReportsAndExits) {
  ProcessRun run = RunToEnd({});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line
  rapidjson::Document doc;
  doc.Parse(run.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << run.out;
  EXPECT_STREQ(doc["status"].GetString(), "started");
  EXPECT_STREQ(doc["config"]["tenant_id"].GetString(), "local-tenant");
  EXPECT_STREQ(doc["config"]["runtime_instance_id"].GetString(), "veskcore-native-runtime");
  const auto& services = doc["snapshot"]["services"];
  for (const char* key : {"http_listener", "mqtt_session", "mqtt_worker", "socket_listener"}) {
    EXPECT_STREQ(services[key].GetString(), "stopped") << key;
  }
}

TEST(EntryProcessTest, IdentityFailuresGoToStandardError) {
  const struct {
    const char* arg;
    std::string line;
  } cases[] = {
      {"--tenant=", R"({"schema":"veskcore.native_entry_error.v1","error":"desktop_identity_required"})"},
      {"--runtime=", R"({"schema":"veskcore.native_entry_error.v1","error":"runtime_instance_id_required"})"},
  };
  for (const auto& c : cases) {
    ProcessRun run = RunToEnd({c.arg, "--http-listen"});
    EXPECT_EQ(run.exit_code, 1) << c.arg;
    EXPECT_EQ(run.out, "") << c.arg;
    EXPECT_EQ(run.err, c.line + "\n") << c.arg;
  }
}

// A start that cannot bind or connect keeps the code its step gives and names, in the
// same line, the host, the port and the system's reason.
TEST(EntryProcessTest, BindAndConnectFailuresNameTheEndpointAndTheReason) {
  net::Socket holder = net::CreateTcpSocket();
  ASSERT_TRUE(net::Bind(holder, *net::ParseIpv4Address("127.0.0.1"), 0));
  ASSERT_TRUE(net::Listen(holder, 1));
  const std::string taken = std::to_string(*net::LocalPort(holder));
  const std::string down = std::to_string(testkit::FreePort());  // nothing listens there
  const std::string head = R"({"schema":"veskcore.native_entry_error.v1","error":)";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--http-listen", "--http-port=" + taken},
       head + R"("socket_bind_failed","host":"127.0.0.1","port":)" + taken +
           R"(,"reason":"address already in use"})"},
      // The socket listener fails last: the HTTP listener it started is stopped again.
      {{"--http-listen", "--socket-listen", "--socket-port=" + taken, "--serve"},
       head + R"("bind/listen failed: 10048","host":"127.0.0.1","port":)" + taken +
           R"(,"reason":"address already in use"})"},
      {{"--mqtt-connect", "--mqtt-port=" + down},
       head + R"("connect failed: 10061","host":"127.0.0.1","port":)" + down +
           R"(,"reason":"connection refused"})"},
      {{"--http-listen", "--http-host=127.0.0.\"1"},
       head + R"("invalid_listen_host","host":"127.0.0.\"1","port":0,"reason":"not a dotted IPv4 address"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ProcessRun run = RunToEnd(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line + "\n");
  }
}

// A port value outside 0-65535 is named as such on standard error and the start goes
// on with the option's default, for every port option; without digits the port is 0.
TEST(EntryProcessTest, PortValuesOutsideTheRangeAreNamedAndTheDefaultIsUsed) {
  const struct {
    std::string arg;
    std::string line;  // on standard error
  } cases[] = {
      {"--http-port=-1", "--http-port=-1 is below 0; the default is used"},
      {"--http-port=65536", "--http-port=65536 is above 65535; the default is used"},
      {"--socket-port=-1", "--socket-port=-1 is below 0; the default is used"},
      {"--socket-port=99999", "--socket-port=99999 is above 65535; the default is used"},
      {"--mqtt-port=-70000", "--mqtt-port=-70000 is below 0; the default is used"},
      {"--mqtt-port=70000", "--mqtt-port=70000 is above 65535; the default is used"},
      {"--mqtt-keepalive=-5", "--mqtt-keepalive=-5 is below 0; the default is used"},
      {"--socket-port=-4294967295", "--socket-port=-4294967295 is below 0; 1 is used"},
      {"--http-port=abc", "--http-port=abc has no digits; 0 is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The listeners' defaults (0) let the system choose; "1" would need privileges, so
    // the last-but-one case starts no listener.
    const bool listen = c.arg.find("4294967295") == std::string::npos;
    std::vector<std::string> args = {c.arg};
    if (listen) args.insert(args.end(), {"--http-listen", "--socket-listen"});
    ProcessRun run = RunToEnd(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, c.line + "\n");
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << run.out;
    EXPECT_STREQ(doc["status"].GetString(), "started");
    if (listen) {
      EXPECT_STRNE(doc["snapshot"]["services"]["http_listener_port"].GetString(), "0");
      EXPECT_STRNE(doc["snapshot"]["services"]["socket_listener_port"].GetString(), "0");
    }
  }
  // In range, with or without white space and sign, nothing is named.
  ProcessRun quiet = RunToEnd({"--mqtt-port=65535", "--mqtt-keepalive= +0", "--socket-port=-0"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(EntryProcessTest, OptionsReachTheBootReport) {
  ProcessRun run = RunToEnd({"--tenant=a", "--tenant=b", "--root=C:\\r\\", "--http-listen=1",
                             "--http-port=65536", "--mqtt-password=hunter2"});
  EXPECT_EQ(run.exit_code, 0);
  rapidjson::Document doc;
  doc.Parse(run.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << run.out;
  EXPECT_STREQ(doc["config"]["tenant_id"].GetString(), "a");
  EXPECT_STREQ(doc["config"]["paths"]["root_dir"].GetString(), "C:/r");
  EXPECT_STREQ(doc["config"]["paths"]["data_dir"].GetString(), "C:/r//data");
  EXPECT_STREQ(doc["snapshot"]["services"]["http_listener"].GetString(), "stopped");
  EXPECT_EQ(run.out.find("hunter2"), std::string::npos);
}

TEST(EntryProcessTest, ServeKeepsRunningAfterTheReport) {
  auto child =
      testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore", {"--serve", "--http-listen"});
  ASSERT_TRUE(child);
  testkit::BootReport boot = testkit::ReadBootReport(*child);
  ASSERT_TRUE(boot.ok) << boot.json;
  EXPECT_NE(boot.http_port, 0);
  EXPECT_FALSE(child->Wait(500ms).has_value());
  EXPECT_EQ(child->ReadStdoutLine(200ms), std::nullopt);
  child->Kill();
}

// The "Max open files" soft and hard limits of a process, as the kernel shows them.
std::string OpenFileLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + ":" + hard;
  }
  return "unreadable";
}

// Started with the usual small soft limit, the core raises it to the hard one before it
// serves, so its listeners' bounds are its own and not the service manager's default.
TEST(EntryProcessTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  constexpr char kPrlimit[] = "/usr/bin/prlimit";
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << kPrlimit << " (util-linux) is needed to set the limit";
  // prlimit sets the limit on itself and then becomes the core.
  auto child = testkit::ChildProcess::Start(
      kPrlimit,
      {"--nofile=256:4096", "--", std::string(TESSIVA_BIN_DIR) + "/tessicore", "--serve", "--http-listen"});
  ASSERT_TRUE(child);
  const testkit::BootReport boot = testkit::ReadBootReport(*child);
  ASSERT_TRUE(boot.ok) << boot.json << child->ReadAllStderr(500ms);
  EXPECT_EQ(OpenFileLimits(child->pid()), "4096:4096");
  EXPECT_EQ(boot.json.find("descriptor_limit"), std::string::npos) << boot.json;
  auto health = testkit::HttpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(boot.http_port) + "/orvanta/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  child->Kill();
}

}  // namespace
}  // namespace tessicore
