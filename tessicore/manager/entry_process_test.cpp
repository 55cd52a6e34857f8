// The tessicore program's entry: boot report, entry error and exit codes.
#include <gtest/gtest.h>

#include "rapidjson/document.h"
#include "tessicore/net/socket.h"
#include "tessicore/testkit/child_process.h"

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

TEST(EntryProcessTest, TakenSocketPortUndoesStart) {
  net::Socket holder = net::CreateTcpSocket();
  ASSERT_TRUE(net::Bind(holder, *net::ParseIpv4Address("127.0.0.1"), 0));
  ASSERT_TRUE(net::Listen(holder, 1));
  const std::string port = std::to_string(*net::LocalPort(holder));
  ProcessRun run = RunToEnd({"--http-listen", "--socket-listen", "--socket-port=" + port, "--serve"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, R"({"schema":"veskcore.native_entry_error.v1","error":"bind/listen failed: 10048"})"
                     "\n");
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

}  // namespace
}  // namespace tessicore
