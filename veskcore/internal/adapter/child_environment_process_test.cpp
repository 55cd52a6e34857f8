// What the real tessiadapter hands its children: with every secret variable of the three
// programs set to a marker in its environment, the browser of a web recording and of a
// live exploration, the Codex child of that exploration, the Python runner of a skill and
// the shared-compute node's nvidia-smi each see their own allow-list and no marker. The
// network settings reach the children that reach the network, and nvidia-smi not.
// Each child is a stand-in that writes its environment to a file before it goes on
// (the browser and python to the real programs).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;
namespace sk = skillruntime::testing;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "childenv-marker-";

// A stand-in that writes its environment to <dir>/<kind>.<pid>.env, then runs `rest`.
std::string EnvRecorder(const fs::path& dir, const std::string& kind, const std::string& rest) {
  const fs::path script = dir / (kind + ".sh");
  const std::string out = (dir / kind).string();
  std::ofstream(script) << "#!/bin/sh\nenv > '" << out << ".$$.tmp' && mv '" << out << ".$$.tmp' '" << out
                        << ".$$.env'\n"
                        << rest << "\n";
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// The environments the stand-in of kind wrote, once there is one (none after the limit).
std::vector<std::string> RecordedEnvironments(const fs::path& dir, const std::string& kind) {
  std::vector<std::string> out;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       out.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kind + ".") && name.ends_with(".env"))
        out.push_back(*base::ReadFile(entry.path()));
    }
  }
  return out;
}

// The names of an environment, one "NAME=value" a line (or a list of entries).
std::vector<std::string> NamesOf(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const std::string& e : entries) names.push_back(e.substr(0, e.find('=')));
  return names;
}
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ChildEnvironmentProcess, NoChildSeesASecretAndEachGetsItsOwnList) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "headless chromium is needed";
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "python3 is needed";
  auto broker_started = base::testkit::MosquittoBroker::Start({.username = "w-user", .password = "w-pass"});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);

  base::testkit::TempDir tools("child-env");
  const fs::path seen = tools.path() / "seen";
  fs::create_directories(seen);
  const std::string browser =
      EnvRecorder(seen, "browser", "exec '" + et::AuthoringTestdata() + "/chromium-window.sh' \"$@\"");
  const std::string python = EnvRecorder(seen, "python", "exec /usr/bin/python3 \"$@\"");
  const std::string smi = EnvRecorder(seen, "smi", "echo 'NVIDIA Test GPU, 8192, 4096, 5, 40, 550.1'");
  const std::string codex_script = tools.File("codex-script.json");
  const std::string codex_log = tools.File("codex.jsonl");
  std::ofstream(codex_script) << et::turnScript({et::decisionTurn({.selector = "#menu-orders"})});

  // A skill that declares the one setting it reads.
  sk::SkillFixture skills;
  skills.AddSkill("envskill", "def run(**kw):\n    return {'ok': True}\n",
                  R"({"runtime_requirements":{"declaration_status":"declared","adapters":{"local":{)"
                  R"("dependencies":[{"code":"setting","kind":"configuration",)"
                  R"("environment":" CHILDENV_SKILL_SETTING "}]}}}})");

  et::FixturePages pages;
  base::testkit::FakeCloud cloud;
  cloud.On("POST", "/cred",
           base::testkit::Answer::Json(200, R"({"code":0,"data":{"broker_addr":"127.0.0.1:)" +
                                                std::to_string(broker->port()) +
                                                R"(","username":"w-user","password":"w-pass",)"
                                                R"("command_topic":"veskshell/ENT-1/desk-01/commands/+",)"
                                                R"("shared_compute_signing_public_key":")" +
                                                std::string(43, 'A') + R"("}})"));

  testing::AdapterProcess::Env env = {
      {"TESSI_DESKTOP_RUNTIME_DIR", skills.dir().string()},
      {"TESSI_DESKTOP_ENTERPRISE_CODE", sk::kEnterprise},
      {"TESSI_DESKTOP_USER_ID", sk::kUser},
      {"TESSI_DESKTOP_INSTANCE_CODE", sk::kInstance},
      {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
      {"TESSI_DESKTOP_PYTHON", python},
      {"TESSI_SOFTWARE_ROBOT_BROWSER", browser},
      {"TESSI_CODEX_CLI", base::testkit::FakeAppServerProgram()},
      {"TESSI_MANAGED_NVIDIA_SMI", smi},
      {std::string(base::testkit::kFakeAppServerScriptEnv), codex_script},
      {std::string(base::testkit::kFakeAppServerLogEnv), codex_log},
      // What some list lets through, and what none does.
      {"CHILDENV_SKILL_SETTING", "declared-value"},
      {"XDG_CHILDENV_MARK", "xdg"},
      {"TESSIVA_CHILDENV_UNLISTED", std::string(kMarker) + "unlisted"},
  };
  // The network settings, each with a value of its own; the proxy on the discard port,
  // which nothing here uses, since every peer is on loopback and no_proxy says so.
  std::vector<std::string> proxies, trust_stores;
  for (std::string_view name : base::kNetworkVariables) {
    const std::string n(name);
    if (n.ends_with("_proxy") || n.ends_with("_PROXY")) {
      proxies.push_back(n);
      env[n] = n.starts_with("no") || n.starts_with("NO") ? "localhost,127.0.0.1,::1" : "http://127.0.0.1:9";
    } else {
      trust_stores.push_back(n);
      env[n] = "/nonexistent/childenv/" + n;
    }
  }
  ASSERT_EQ(proxies.size(), 8u);
  ASSERT_FALSE(trust_stores.empty());
  for (std::string_view name : base::kSecretVariables)
    env[std::string(name)] = std::string(kMarker) + std::string(name);
  const std::string token = env["TESSI_DESKTOP_TOKEN"];
  auto adapter = testing::AdapterProcess::Start(env);
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  auto post = [&](const std::string& target, const std::string& body) {
    auto a = testing::RawHttp(addr, "POST " + target + " HTTP/1.1\r\nHost: " + addr +
                                        "\r\nConnection: close\r\nX-Vesk-Token: " + token +
                                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
    return std::to_string(a.status) + " " + a.body;
  };
  auto ok = [](const std::string& answer) {
    return answer.starts_with("200 ") || answer.starts_with("202 ");
  };

  // The browser of a web recording.
  const std::string recorded =
      post("/orvanta/v1/software-robot/web-recordings/start",
           R"({"start_url":")" + pages.origin() + R"(/live_home.html","control_authorized":true})");
  EXPECT_TRUE(ok(recorded)) << recorded << "\n" << (*adapter)->Log();
  // The Codex child (and another browser) of a live exploration.
  const std::string explored = post("/orvanta/v1/software-robot/explorations",
                                    R"({"action":"start_live","target_origin":")" + pages.origin() +
                                        R"(","start_url":")" + pages.origin() + R"(/live_home.html"})");
  EXPECT_TRUE(ok(explored)) << explored << "\n" << (*adapter)->Log();
  // The Python runner of a skill.
  const std::string ran = post(
      "/orvanta/v1/skills/invoke",
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","user_id":"user-7",)"
      R"("instance_code":"desk-01","session_generation":"gen-3","authorization_epoch":"epoch-42",)"
      R"("task_id":"task-env","domain_code":"office","task_code":"t","tool_name":"envskill",)"
      R"("executor_type":"local_skill","arguments":{}})");
  EXPECT_TRUE(ok(ran) && ran.find(R"("ok":true)") != std::string::npos) << ran << "\n" << (*adapter)->Log();
  // nvidia-smi of the shared-compute node, asked when the worker comes online.
  const std::string connected =
      post("/orvanta/v1/worker/connect",
           R"({"enterprise_code":"ENT-1","instance_code":"desk-01","core_credential_token":"core",)"
           R"("shared_compute_enabled":true,"veskcloud_base_url":")" +
               cloud.url() + R"(","mqtt_credential_url":")" + cloud.url() + R"(/cred"})");
  EXPECT_TRUE(ok(connected)) << connected;

  std::map<std::string, std::vector<std::vector<std::string>>> children;  // kind → environments
  for (const std::string kind : {"browser", "python", "smi"}) {
    for (const std::string& text : RecordedEnvironments(seen, kind)) children[kind].push_back(LinesOf(text));
  }
  if (fs::exists(codex_log))
    children["codex"].push_back(base::testkit::FakeAppServerLog::Read(codex_log).env);

  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Want {
    std::string kind;
    std::vector<std::string> present, absent;
  } wants[] = {
      {"browser",
       join(join({"PATH", "XDG_CHILDENV_MARK"}, proxies), trust_stores),
       {"CHILDENV_SKILL_SETTING", "CODEX_FAKE_APP_SERVER_LOG"}},
      {"python",
       join(join({"PATH", "CHILDENV_SKILL_SETTING"}, proxies), trust_stores),
       {"XDG_CHILDENV_MARK", "CODEX_FAKE_APP_SERVER_LOG"}},
      // The Codex child's proxy is the configured one alone (none here).
      {"codex", join({"PATH", "CODEX_FAKE_APP_SERVER_LOG"}, trust_stores),
       join({"XDG_CHILDENV_MARK", "CHILDENV_SKILL_SETTING"}, proxies)},
      {"smi",
       {"PATH"},
       join(join({"XDG_CHILDENV_MARK", "CHILDENV_SKILL_SETTING", "CODEX_FAKE_APP_SERVER_LOG"}, proxies),
            trust_stores)},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.kind);
    ASSERT_FALSE(children[w.kind].empty()) << "the child never started\n" << (*adapter)->Log();
    for (const std::vector<std::string>& entries : children[w.kind]) {
      const std::vector<std::string> names = NamesOf(entries);
      for (const std::string& entry : entries) EXPECT_EQ(entry.find(kMarker), std::string::npos) << entry;
      for (const std::string& name : names) EXPECT_FALSE(base::IsSecretVariable(name)) << name;
      EXPECT_EQ(std::ranges::count(names, "TESSIVA_CHILDENV_UNLISTED"), 0);
      for (const std::string& name : w.present) EXPECT_EQ(std::ranges::count(names, name), 1) << name;
      for (const std::string& name : trust_stores) {
        if (std::ranges::count(w.present, name)) {
          EXPECT_EQ(std::ranges::count(entries, name + "=" + env[name]), 1) << name;
        }
      }
      for (const std::string& name : w.absent) EXPECT_EQ(std::ranges::count(names, name), 0) << name;
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter
