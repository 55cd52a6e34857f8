// The real runtime (VeskCoreLegacyXMBS --init-cloud --stay): its HTTP client gets the
// connect data from the python3 fake cloud, the cloud session connects to mosquitto and
// announces itself, logs in, and a workflow the cloud sends runs a python3 skill in the
// runtime's workflow engine; a skill request reaches the runtime's skill module, and an
// open MQTT channel named in data/channels.json runs beside the built-in shell channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/startup/runtime_environment_testing.h"

namespace legacy::mqtt {
namespace {
namespace fs = std::filesystem;
using testing::MqttPeer;
using testing::WaitForFileText;

constexpr const char* kCloudPassword = "RUNTIME-MQTT-PASSWORD-77";

std::string WholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The workflow engine's echo skill in the workspace and manifest files of root.
void InstallEchoSkill(const fs::path& root) {
  const fs::path src = fs::path(TESSIVA_SOURCE_DIR) / "legacy/workflow/testdata/skills/echo.py";
  fs::create_directories(root / "skills");
  fs::copy_file(src, root / "skills" / "echo.py", fs::copy_options::overwrite_existing);
  const std::string sha = base::Sha256Hex(WholeFile(src));
  std::ofstream(root / "data" / "skill_workspace.json")
      << R"({"skills":[{"skill_code":"echo","entry":"echo.py","execute_enabled":true}]})";
  std::ofstream(root / "data" / "skill_manifest.json")
      << R"({"skills":[{"skill_code":"echo","sha256":")" << sha << R"("}]})";
}

base::ProcessOptions RuntimeOptions(const base::testkit::TempDir& dir, std::vector<std::string> args,
                                    uint16_t shell_port = 0,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  base::ProcessOptions o;
  o.program = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
  o.args = std::move(args);
  auto env = startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(shell_port));
  env = base::EnvironmentWith(env, "TESSI_DESKTOP_PYTHON", "python3");
  for (const auto& [name, value] : extra_env) env = base::EnvironmentWith(env, name, value);
  o.env = std::move(env);
  o.dir = dir.path().string();
  return o;
}

// The fake cloud's answers: the connect data naming the broker, and success for the rest.
std::string ConnectDataScript(uint16_t broker_port) {
  return std::string(R"({"paths":{"/tessiva/cloud/brivex/getServerConn":{"status":200,"body":)") +
         R"({"code":100000,"data":{"api":"http://api.local/","home_addr":"H7",)" +
         R"("connect_server":{"connect_type":"mqtt","server_addr":"127.0.0.1","port":)" +
         std::to_string(broker_port) + R"(,"clientid":"rt-client","username":"u1","password":")" +
         kCloudPassword + R"(","keep_alive_interval":60,)" +
         R"("topic":["xsys/gw/u1/rrpc/request/+","xsys/gw/u1/session/reply"]}}}}},)" +
         R"("default":{"status":200,"body":{"code":100000,"data":{}}}})";
}

// The settings file a first short run wrote, with each (old line, new line) replaced.
bool EditIni(const fs::path& ini, const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = WholeFile(ini);
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
  }
  std::ofstream(ini, std::ios::trunc) << text;
  return true;
}

// Mosquitto and the fake cloud, named by the settings a first short run of the runtime
// wrote, with the test's own edits besides; error says what did not start.
struct CloudSide {
  std::unique_ptr<base::testkit::MosquittoBroker> broker;
  std::unique_ptr<cloudhttp::testing::PyCloud> cloud;
  std::string error;
};

CloudSide StartCloudSide(const base::testkit::TempDir& dir,
                         std::vector<std::pair<std::string, std::string>> edits = {}) {
  CloudSide side;
  auto started = base::testkit::MosquittoBroker::Start({});
  if (!started) {
    side.error = started.error().text();
    return side;
  }
  side.broker = std::move(*started);
  auto first =
      base::RunProcess(RuntimeOptions(dir, {}),
                       base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  if (!first.has_value()) {
    side.error = "the first run did not end";
    return side;
  }
  side.cloud = std::make_unique<cloudhttp::testing::PyCloud>(ConnectDataScript(side.broker->port()));
  if (side.cloud->port() == 0) {
    side.error = "fake cloud: " + side.cloud->script_error();
    return side;
  }
  edits.emplace_back("Serverport=80\n", "Serverport=" + std::to_string(side.cloud->port()) + "\n");
  if (!EditIni(dir.path() / "data" / "Hostserver.ini", edits)) side.error = "settings not as written";
  return side;
}

// The runtime with "--init-cloud --stay" on the shell port, its output in stdout.txt
// (*out, closed by the caller).
std::optional<base::Process> StartRuntime(
    const base::testkit::TempDir& dir, uint16_t shell_port, std::FILE** out,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  base::ProcessOptions o = RuntimeOptions(dir, {"--init-cloud", "--stay"}, shell_port, extra_env);
  *out = std::fopen(dir.File("stdout.txt").c_str(), "w");
  o.stdout_fd = ::fileno(*out);
  o.stderr_fd = ::fileno(*out);
  auto p = base::Process::Start(o);
  if (!p.has_value()) return std::nullopt;
  return std::move(*p);
}

TEST(MqttRuntime, TheCloudSessionComesFromTheHttpClientsConnectDataAndRoutesIntoTheRuntime) {
  base::testkit::TempDir dir("mqtt-runtime");
  // A first short run writes the default settings; then they name the fake cloud.
  CloudSide side = StartCloudSide(dir);
  ASSERT_EQ(side.error, "");
  auto& broker = side.broker;
  InstallEchoSkill(dir.path());
  // An open MQTT channel of the installation, on the same broker.
  std::ofstream(dir.path() / "data" / "channels.json")
      << R"([{"section":"mqtt.plant","kind":"OPENMQTT","role":"SOUTH","pid":3,"settings":{"mqtt.url":"tcp://127.0.0.1:)"
      << broker->port() << R"(","mqtt.client_id":"plant-${pid}","mqtt.sub":"plant/request/+"}}])";

  MqttPeer peer(broker->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(peer.ready());
  const uint16_t shell_port = base::testkit::FreePort();
  ASSERT_NE(shell_port, 0);
  std::FILE* out = nullptr;
  auto runtime = StartRuntime(dir, shell_port, &out);
  ASSERT_TRUE(runtime.has_value());
  const fs::path log_dir = dir.path() / "log";

  auto hello = peer.NextOn("sys/gw/u1/login/get");
  ASSERT_TRUE(hello) << WholeFile(log_dir / "mqttclient.log") << WholeFile(log_dir / "httpclient.log");
  EXPECT_EQ(hello->payload, R"({"status":"online"})");
  peer.Publish("sys/gw/u1/rrpc/request/1",
               R"({"cmd_type":"login","home_id":"77","session_id":"s-1","dev_id":"0"})");
  EXPECT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/1"));
  EXPECT_TRUE(WaitForFileText(log_dir / "mqttclient.log", "CmdXMBS_ISmartHost_PullDeviceList 111 !"));

  // The channel from data/channels.json acknowledges what it receives.
  ASSERT_TRUE(peer.Subscribe("plant/response/+"));
  ASSERT_TRUE(
      WaitForFileText(log_dir / "OpenMQTTClient.log", "[OpenMQTT] pid=3 subscribe 'plant/request/+'"));
  peer.Publish("plant/request/9", "{}");
  auto plant = peer.NextOn("plant/response/9");
  ASSERT_TRUE(plant);
  EXPECT_NE(plant->payload.find(R"("cid":"9","id":"plant-3")"), std::string::npos) << plant->payload;

  // The python3 shell client runs a workflow of its own, which binds its connection; then
  // it waits for the frames of the workflow the cloud sends.
  ASSERT_TRUE(WaitForFileText(log_dir / "socketclient.log", "listening on"));
  std::ofstream(dir.File("shell.json")) << R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"shell-1"},
      "agentic_workflow":{"workflow_id":"wf-shell","tasks":[
        {"step_id":"a","skill_name":"echo","execution_node":"localhost","parameters":{}}]}},
     "expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"shell-1\"","timeout":120},
    {"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"cloud-1\"","timeout":120}]})";
  base::ProcessOptions shell_options;
  shell_options.program = "/usr/bin/python3";
  shell_options.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py",
                        "127.0.0.1", std::to_string(shell_port), dir.File("shell.json")};
  std::FILE* shell_out = std::fopen(dir.File("shell_out.txt").c_str(), "w");
  shell_options.stdout_fd = ::fileno(shell_out);
  auto shell = base::Process::Start(shell_options);
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(WaitForFileText(log_dir / "workflowengine.log",
                              "[Workflow] final callback trace=shell-1 workflow=wf-shell status=success"));

  // A workflow from the cloud runs its python3 step in the runtime's engine, and its
  // events reach the shell.
  peer.Publish(
      "sys/gw/u1/rrpc/request/2",
      R"({"sys_meta":{"trace_id":"cloud-1"},"agentic_workflow":{"workflow_id":"wf-cloud","tasks":[)"
      R"({"step_id":"a","skill_name":"echo","execution_node":"localhost","parameters":{"city":"Oslo"}}]}})");
  EXPECT_TRUE(
      WaitForFileText(log_dir / "workflowengine.log", "[Workflow] accepted workflow=wf-cloud trace=cloud-1"))
      << WholeFile(log_dir / "workflowengine.log");
  EXPECT_TRUE(WaitForFileText(log_dir / "workflowengine.log",
                              "[Workflow] final callback trace=cloud-1 workflow=wf-cloud status=success"))
      << WholeFile(log_dir / "workflowengine.log");

  auto shell_result =
      shell->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(240)));
  std::fclose(shell_out);
  ASSERT_TRUE(shell_result.has_value());
  EXPECT_EQ(shell_result->exit_code, 0) << WholeFile(dir.File("shell_out.txt"));
  EXPECT_NE(WholeFile(dir.File("shell_out.txt")).find("wf-cloud"), std::string::npos);

  // A skill request reaches the runtime's skill module.
  peer.Publish("sys/gw/u1/rrpc/request/3",
               R"({"cmd_type":"skill","skill_id":"echo","session_id":"sk-cloud-1","parameters":{"a":1}})");
  EXPECT_TRUE(WaitForFileText(log_dir / "mqttclient.log", "[MQTT] route skill payload to SkillCallModule"));
  EXPECT_TRUE(WaitForFileText(log_dir / "skillcallmodule.log", "sk-cloud-1"))
      << WholeFile(log_dir / "skillcallmodule.log");

  ASSERT_EQ(::kill(runtime->pid(), SIGTERM), 0);
  auto r = runtime->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe();
  std::fclose(out);
  const std::string main_log = WholeFile(log_dir / "veskcore_legacy_xmbs_main.log");
  EXPECT_EQ(main_log.find("MQTT client module (360) not built"), std::string::npos);
  for (const char* name : {"mqttclient.log", "httpclient.log", "veskcore_legacy_xmbs_main.log"})
    EXPECT_EQ(WholeFile(log_dir / name).find(kCloudPassword), std::string::npos) << name;
}

// A scene the shell runs goes to the cloud with this host's gateway id as its origin; the
// cloud's broadcast of it comes back over MQTT and is acknowledged without running again,
// while a scene broadcast from another gateway's shell runs here as a shell scene.
TEST(MqttRuntime, AShellSceneIsAnnouncedAndItsOwnBroadcastSkipped) {
  base::testkit::TempDir dir("mqtt-scene");
  CloudSide side = StartCloudSide(dir, {{"CID=tessiva-core-dev\n", "CID=gw-desk-1\n"}});
  ASSERT_EQ(side.error, "");
  auto& broker = side.broker;
  auto& cloud = *side.cloud;

  MqttPeer peer(broker->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(peer.ready());
  const uint16_t shell_port = base::testkit::FreePort();
  ASSERT_NE(shell_port, 0);
  std::FILE* out = nullptr;
  auto runtime = StartRuntime(dir, shell_port, &out);
  ASSERT_TRUE(runtime.has_value());
  const fs::path log_dir = dir.path() / "log";
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/login/get")) << WholeFile(log_dir / "mqttclient.log");
  peer.Publish("sys/gw/u1/rrpc/request/1",
               R"({"cmd_type":"login","home_id":"77","session_id":"s-1","dev_id":"0"})");
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/1"));

  // The shell runs scene 7: it runs here, and the cloud receives its execution.
  ASSERT_TRUE(WaitForFileText(log_dir / "socketclient.log", "listening on"));
  std::ofstream(dir.File("shell.json")) << R"({"steps":[
    {"type":128,"body":{"cmd":"scene_run","scene_id":7,"reverse":1,"request_id":"sr-7"},
     "expect":"\"scene_run_result\""}]})";
  base::ProcessOptions shell_options;
  shell_options.program = "/usr/bin/python3";
  shell_options.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py",
                        "127.0.0.1", std::to_string(shell_port), dir.File("shell.json")};
  auto shell = base::RunProcess(
      shell_options, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->exit_code, 0) << shell->stdout_data;
  EXPECT_TRUE(WaitForFileText(log_dir / "managerclient.log", "HandleGotoScene: nSceneID=7,Source=2"));
  const std::string path = "/tessiva/cloud/brivex/scene/execute";
  ASSERT_TRUE(cloud.WaitForCount(path, 1, std::chrono::seconds(60))) << WholeFile(log_dir / "httpclient.log");
  std::string announced;
  for (const auto& r : cloud.Requests())
    if (r.path == path) announced = r.raw.substr(r.raw.find("\r\n\r\n") + 4);
  while (!announced.empty() && (announced.back() == '\n' || announced.back() == '\r')) announced.pop_back();
  EXPECT_EQ(
      announced,
      R"({"cmd":"execute_scene","cmd_type":"core_command","from_shell":1,"origin_gateway_id":"gw-desk-1",)"
      R"("request_id":"sr-7","reverse":1,"scene_id":7})");

  // The cloud broadcasts it to the home's gateways, this one among them: acknowledged, not run.
  peer.Publish("sys/gw/u1/rrpc/request/5", announced);
  EXPECT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/5"));
  EXPECT_TRUE(
      WaitForFileText(log_dir / "mqttclient.log",
                      "[MQTT_CORE_COMMAND] execute_scene skip self-broadcast gateway=gw-desk-1 scene_id=7"));
  // Another gateway's shell scene runs here with the shell as its source.
  peer.Publish("sys/gw/u1/rrpc/request/6",
               R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":8,"from_shell":1,)"
               R"("origin_gateway_id":"gw-kitchen","request_id":"sr-8"})");
  EXPECT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/6"));
  EXPECT_TRUE(
      WaitForFileText(log_dir / "mqttclient.log",
                      "[MQTT_CORE_COMMAND] execute_scene scene_id=8 reverse=9 source=2 request_id=sr-8"));
  EXPECT_TRUE(WaitForFileText(log_dir / "managerclient.log", "HandleGotoScene: nSceneID=8,Source=2"));

  ASSERT_EQ(::kill(runtime->pid(), SIGTERM), 0);
  auto r = runtime->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited && r->exit_code == 0) << r->Describe();
  std::fclose(out);
  // Scene 7 ran once: the manager handles its messages in order, and scene 8 came after.
  const std::string manager = WholeFile(log_dir / "managerclient.log");
  EXPECT_EQ(manager.find("nSceneID=7"), manager.rfind("nSceneID=7")) << manager;
}

// An executable shell script at path.
void WriteScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  ::chmod(path.c_str(), 0755);
}

// Every file under the runtime's log folder, one after another.
std::string AllLogs(const fs::path& log_dir) {
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(log_dir))
    if (f.is_regular_file()) all += WholeFile(f.path());
  return all;
}

// The runtime handed a marker value for every secret variable of the three programs,
// an open MQTT channel with a broker password, and session ids and a radio key from the
// cloud over MQTT: the cloud and a device echo them all in members whose names say
// nothing, and no file under log/ shows one. The children it starts for an upgrade from
// the cloud (the downloader, the unpacker, the package's own script) and for a restart
// see only the allow-listed variables: no secret and no other variable of the runtime.
TEST(MqttRuntime, NoSecretReachesALogFileOrAChildsEnvironment) {
  base::testkit::TempDir dir("mqtt-secrets");
  CloudSide side = StartCloudSide(dir);
  ASSERT_EQ(side.error, "");
  auto& broker = side.broker;
  const std::vector<std::pair<std::string, std::string>> env_secrets = {
      {"TESSI_LEGACY_ACCESS_KEY", "ENV-ACCESS-KEY-3e1d"},
      {"TESSI_DESKTOP_TOKEN", "ENV-DESKTOP-TOKEN-81c0"},
      {"TESSI_DESKTOP_INSTANCE_TOKEN", "ENV-INSTANCE-TOKEN-5a72"},
      {"TESSI_NATIVE_CORE_TOKEN", "ENV-CORE-TOKEN-0f9b"},
      {"TESSI_CODEX_APP_SERVER_TOKEN", "ENV-CODEX-TOKEN-6d34"},
      {"TESSI_NATIVE_CORE_MQTT_PASSWORD", "ENV-CORE-MQTT-PASSWORD-2b8e"},
      {"TESSI_SKILL_HTTP_PROXY_TOKEN", "ENV-PROXY-TOKEN-c417"}};
  const std::string channel_password = "CHANNEL-PASSWORD-e81f", login_sid = "LOGIN-SESSION-ID-4d2a",
                    reply_sid = "REPLY-SESSION-ID-9b3c", hub_sid = "HUB-SESSION-ID-7c0e",
                    radio_key = "HUB-RADIO-KEY-51aa";
  std::vector<std::string> markers = {channel_password, login_sid, reply_sid, hub_sid, radio_key};
  for (const auto& [name, value] : env_secrets) markers.push_back(value);

  // The package the cloud's upgrade names, served on loopback; its script, the downloader
  // and unpacker wrappers and the restart command write their environment to a file.
  const fs::path pkg = dir.path() / "pkg";
  fs::create_directories(pkg / "kovanta");
  const std::string out = dir.path().string();
  std::ofstream(pkg / "kovanta" / "upgrade.sh") << "env > '" << out << "/env.script'\n";
  auto md5 = base::RunProcess(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import hashlib,sys\nprint(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest()+'  "
                "upgrade.sh')",
                (pkg / "kovanta" / "upgrade.sh").string()}},
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(md5.has_value() && md5->Success());
  std::ofstream(pkg / "kovanta.md5") << md5->stdout_data;
  auto packed = base::RunProcess(
      {.program = "tar",
       .args = {"-czf", dir.File("pkg.tar.gz"), "-C", pkg.string(), "kovanta", "kovanta.md5"}},
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(packed.has_value() && packed->Success());
  base::testkit::FakeCloud server;
  server.On("GET", "/MT7628/pkg.tar.gz", base::testkit::Answer::Text(200, WholeFile(dir.File("pkg.tar.gz"))));
  WriteScript(dir.path() / "downloader", "env > '" + out + "/env.downloader'\nexec curl \"$@\"\n");
  WriteScript(dir.path() / "unpacker", "env > '" + out + "/env.unpacker'\nexec tar \"$@\"\n");
  WriteScript(dir.path() / "reboot", "env > '" + out + "/env.reboot'\n");
  std::ofstream(dir.path() / "data" / "Hostserver.ini", std::ios::app)
      << "[System]\nAllowPackageInstall=1\nPackageServer=" << server.url() << "\nPackageDownloader=" << out
      << "/downloader\nPackageUnpacker=" << out << "/unpacker\nRebootCommand=" << out << "/reboot\n";
  std::ofstream(dir.path() / "data" / "channels.json")
      << R"([{"section":"mqtt.plant","kind":"OPENMQTT","role":"SOUTH","pid":3,"settings":{"mqtt.url":"tcp://127.0.0.1:)"
      << broker->port() << R"(","mqtt.client_id":"plant-${pid}","mqtt.username":"plant","mqtt.password":")"
      << channel_password << R"(","mqtt.sub":"plant/request/+"}}])";

  MqttPeer peer(broker->port(), "cloud",
                {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+", "plant/response/+"});
  ASSERT_TRUE(peer.ready());
  const uint16_t shell_port = base::testkit::FreePort();
  ASSERT_NE(shell_port, 0);
  std::FILE* stdout_file = nullptr;
  auto runtime = StartRuntime(dir, shell_port, &stdout_file, env_secrets);
  ASSERT_TRUE(runtime.has_value());
  const fs::path log_dir = dir.path() / "log";
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/login/get")) << WholeFile(log_dir / "mqttclient.log");
  int n = 0;
  auto request = [&](const std::string& payload) {
    const std::string id = std::to_string(++n);
    peer.Publish("sys/gw/u1/rrpc/request/" + id, payload);
    EXPECT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/" + id)) << payload;
  };
  request(R"({"cmd_type":"login","home_id":"77","session_id":")" + login_sid + R"(","dev_id":"0"})");
  peer.Publish("sys/gw/u1/session/reply", R"({"session_token":")" + reply_sid + R"("})");
  ASSERT_TRUE(WaitForFileText(log_dir / "mqttclient.log", "[MQTT_SESSION] session id refreshed"));
  request(R"({"cmd_type":"hub","cmd":"set_all","home_id":"77","dev_id":"0","session":")" + hub_sid +
          R"(","aes_key":")" + radio_key + R"("})");
  ASSERT_TRUE(
      WaitForFileText(log_dir / "OpenMQTTClient.log", "[OpenMQTT] pid=3 subscribe 'plant/request/+'"));
  std::string echo = R"({"cmd_type":"quilletcommand","cmd":"xunfei","said":")";
  for (const std::string& m : markers) echo += m + " ";
  echo += R"("})";
  request(echo);
  peer.Publish("plant/request/1", echo);
  ASSERT_TRUE(peer.NextOn("plant/response/1"));
  ASSERT_TRUE(WaitForFileText(log_dir / "OpenMQTTClient.log", "HandleMQTTReceive: no dev_id"));

  request(R"({"cmd_type":"system_user","cmd":"upgrade","value":"/MT7628/pkg.tar.gz"})");
  ASSERT_TRUE(
      WaitForFileText(log_dir / "managerclient.log", "[ManagerClient] package script upgrade.sh exited 0"))
      << WholeFile(log_dir / "managerclient.log");
  request(R"({"cmd_type":"system_user","cmd":"restart","value":"0"})");
  ASSERT_TRUE(WaitForFileText(dir.File("env.reboot"), "PATH="));

  ASSERT_EQ(::kill(runtime->pid(), SIGTERM), 0);
  auto r = runtime->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(r.has_value());
  std::fclose(stdout_file);
  const std::string logs = AllLogs(log_dir);
  EXPECT_NE(logs.find(R"("said":"*** *** ***)"), std::string::npos);
  for (const std::string& m : markers) EXPECT_EQ(logs.find(m), std::string::npos) << m;
  for (const char* child : {"env.downloader", "env.unpacker", "env.script", "env.reboot"}) {
    SCOPED_TRACE(child);
    const std::string env = WholeFile(dir.File(child));
    EXPECT_NE(env.find("PATH="), std::string::npos) << env;
    // The runtime's own settings (the shell socket, the interpreter) are not for them either.
    EXPECT_EQ(env.find("TESSI_"), std::string::npos) << env;
    for (const std::string& m : markers) EXPECT_EQ(env.find(m), std::string::npos) << m;
  }
}
}  // namespace
}  // namespace legacy::mqtt
