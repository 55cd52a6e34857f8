// A live exploration through the real tessiadapter with the model as a child app-server
// (the fake_app_server program as the Codex command line): every turn of the session
// reaches the one child started with it; the child ends at finish, and at the
// adapter's stop. Real chromium on the fixture pages.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
namespace et = apps::marrowfin::domain::software_robot_authoring::exploretest;

// The adapter's live children: the fake app-servers' pids, or the process groups of the
// others (the browser, which the test ends itself once the adapter is gone).
std::vector<pid_t> adapterChildren(pid_t adapter, bool app_servers) {
  std::vector<pid_t> out;
  const std::string program = base::testkit::FakeAppServerProgram();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have purely numeric names; other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile((entry.path() / "stat").string());
    auto cmdline = base::ReadFile((entry.path() / "cmdline").string());
    // A process can end between the directory listing and these reads, so an unreadable entry is
    // skipped and not treated as a failure.
    if (!stat || !cmdline) continue;
    // The program name stands in parentheses and may itself contain spaces or ")", so parsing
    // starts after the last one. From "12 (a b) S 7 9" the rest is " S 7 9": state S, parent 7,
    // group 9.
    const auto close = stat->rfind(')');
    std::istringstream rest(stat->substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || ppid != adapter || state == 'Z') continue;
    // The arguments in cmdline are separated by NUL bytes, so the text up to the first one is the
    // program as it was started.
    const bool app_server = cmdline->substr(0, cmdline->find('\0')) == program;
    // App servers are listed by pid so that a single process can be followed; other children are
    // listed by process group so that a whole browser can be killed.
    if (app_server == app_servers) out.push_back(app_servers ? std::stoi(name) : pgrp);
  }
  return out;
}
std::vector<pid_t> childAppServers(pid_t adapter) { return adapterChildren(adapter, true); }

// True once the process has ended (gone, or a zombie nobody waits for yet).
bool waitGone(pid_t pid) {
  // Polls every 20 milliseconds for up to 60 seconds, so a slow machine does not fail the test
  // while a real leak still ends it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    // The state letter comes two characters after the closing parenthesis, past one space. The
    // length check guards against a cut-off line.
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::size_t logged(const std::string& log, std::string_view needle) {
  // A log that cannot be read counts as empty, so the caller sees 0 matches and fails on its own
  // comparison.
  const std::string text = base::ReadFile(log).value_or("");
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LiveExplorationProcess, TheChildAppServerBelongsToTheSession) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
  base::testkit::TempDir dir("live-child");
  et::FixturePages pages;
  // No codex-rpc route: the cloud bridge fails and the provider falls back to the child.
  base::testkit::FakeCloud cloud;
  const std::string script = dir.File("script.json");
  const std::string log = dir.File("app-server.jsonl");
  // Four decisions are scripted: one is used by the start and one by each of the three steps. The
  // temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the adapter starts.
  std::ofstream(script) << et::turnScript(
      {et::decisionTurn({.selector = "#menu-orders"}), et::decisionTurn({.selector = "#query"}),
       et::decisionTurn({.selector = "#back-home"}), et::decisionTurn({.selector = "#menu-reports"})});
  auto adapter = proc::AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", "tok"},
       {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
       {"TESSI_DESKTOP_USER_ID", "u1"},
       {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
       {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
       {"TESSI_SOFTWARE_ROBOT_BROWSER", et::AuthoringTestdata() + "/chromium-window.sh"},
       {"TESSI_CODEX_CLI", base::testkit::FakeAppServerProgram()},
       {std::string(base::testkit::kFakeAppServerScriptEnv), script},
       {std::string(base::testkit::kFakeAppServerLogEnv), log}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  // Writes the request by hand. Content-Length is the byte length of the body, and Connection:
  // close asks the adapter to end the connection after its reply.
  auto post = [&](json::Object body) {
    const std::string text = json::Write(json::Value(std::move(body))).value_or("");
    auto a = proc::RawHttp(addr, "POST /orvanta/v1/software-robot/explorations HTTP/1.1\r\nHost: " + addr +
                                     "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: "
                                     "application/json\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + text);
    return std::make_pair(a.status, testing::ObjectOf(a.body));
  };
  // Returns a marker for a missing key, so that a field that is absent can be told apart from one
  // that is present but empty. The last_error check below relies on this.
  auto session = [](const json::Object& body, std::string_view key) {
    const json::Object* data = body.FindObject("data");
    const json::Object* s = data ? data->FindObject("live_session") : nullptr;
    const std::string* v = s ? s->FindString(key) : nullptr;
    return v ? *v : std::string("<absent>");
  };
  auto text = [](const json::Object& body) { return json::Write(json::Value(body)).value_or(""); };

  auto [status, started] = post({{"action", "start_live"},
                                 {"target_origin", pages.origin()},
                                 {"start_url", pages.origin() + "/live_home.html"}});
  ASSERT_EQ(status, 200) << text(started);
  EXPECT_EQ(session(started, "status"), "exploring") << text(started);
  // The child is noted right after the start, so that the later comparison can show the steps did
  // not replace it with another process.
  const std::vector<pid_t> children = childAppServers((*adapter)->pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children.front();
  const std::string id = session(started, "exploration_id");

  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto [st, stepped] = post({{"action", "step_live"}, {"exploration_id", id}});
    ASSERT_EQ(st, 200) << text(stepped);
    EXPECT_EQ(session(stepped, "status"), "exploring") << text(stepped);
    EXPECT_EQ(session(stepped, "last_error"), "<absent>") << text(stepped);
  }
  // The last scripted decision picked #menu-reports, so this title shows that the browser really
  // followed the steps.
  EXPECT_EQ(session(post({{"action", "refresh_live"}, {"exploration_id", id}}).second, "current_page_title"),
            "报表中心");
  // One child served the start and every step.
  EXPECT_EQ(logged(log, R"("kind":"start")"), 1u);
  // One turn for the start plus three for the steps makes 4. The needle contains backslashes
  // because the protocol message is logged as a string inside a JSON line, with its quotes
  // escaped.
  EXPECT_EQ(logged(log, R"(\"method\":\"turn/start\")"), 4u);
  EXPECT_EQ(childAppServers((*adapter)->pid()), children);

  auto [finish_status, finished] = post({{"action", "finish_live"}, {"exploration_id", id}});
  ASSERT_EQ(finish_status, 200) << text(finished);
  // Checked while the adapter is still running, so the end of the child is due to the finish and
  // not to a shutdown.
  EXPECT_TRUE(waitGone(child)) << "the child outlived its session's finish";

  // A second session's child ends with the adapter.
  auto [second_status, second] = post({{"action", "start_live"},
                                       {"target_origin", pages.origin()},
                                       {"start_url", pages.origin() + "/live_home.html"}});
  ASSERT_EQ(second_status, 200) << text(second);
  const std::vector<pid_t> others = childAppServers((*adapter)->pid());
  ASSERT_EQ(others.size(), 1u);
  // Collected before the signal, because the lookup goes by parent pid and orphaned processes get
  // a new parent once the adapter has gone.
  const std::vector<pid_t> browsers = adapterChildren((*adapter)->pid(), false);
  (*adapter)->Signal(SIGTERM);
  auto exited = (*adapter)->WaitExit();
  // A negative pid sends the signal to the whole process group. This comes before the assertion on
  // the exit, so a failure there does not leave browsers running.
  for (pid_t group : browsers) ::kill(-group, SIGKILL);
  ASSERT_TRUE(exited);
  // The wait goes by the pid saved earlier, so it still works when the process is no longer the
  // adapter's child.
  EXPECT_TRUE(waitGone(others.front())) << "the child outlived the adapter";
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
