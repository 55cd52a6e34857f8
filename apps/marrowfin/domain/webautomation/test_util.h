// Fixtures of this module's tests: the business web app served on a loopback origin, a
// session configuration for the test browser, and a browser test with its own runtime
// directory.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/text_form.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::webautomation::testing {

inline std::filesystem::path TestdataDir() { return TESSIVA_TESTDATA_DIR; }

// The text form of the object's member key; empty when absent.
inline std::string Text(const base::json::Object& o, std::string_view key) {
  return base::json::DefaultText(o.Find(key));
}

// Holds the requests for "/hang" until Release (or until their client goes away), so a
// page script can block on something the test controls. An arrival hook runs on the
// server's thread as each held request comes in.
class Gate {
 public:
  void Hold(const base::Context& request) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++arrived_;
      hook = on_arrival_;
    }
    cv_.notify_all();
    if (hook) hook();
    std::unique_lock lock(mu_);
    while (!open_ && !request.Done()) cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void OnArrival(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_arrival_ = std::move(hook);
  }
  // Waits (bounded by ctx) until n requests have arrived.
  bool WaitForArrivals(const base::Context& ctx, int n) {
    std::unique_lock lock(mu_);
    while (arrived_ < n && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(50));
    return arrived_ >= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
  std::function<void()> on_arrival_;
};

// A page script that blocks the page on the gate (a synchronous request) and then
// answers the request's text.
inline constexpr std::string_view kBlockOnGate =
    "(function(){var x=new XMLHttpRequest();x.open('GET','/hang',false);x.send();return x.responseText;})()";

// Serves testdata/app on 127.0.0.1 with a free port; "/hang" waits at the gate and
// "/looping" tells loop.html whether to go on.
class FixtureApp {
 public:
  FixtureApp()
      : server_([this](base::http::Request& rq, base::http::Response& rs) {
          if (rq.path == "/looping") {
            rs.headers.Add("Cache-Control", "no-store");
            rs.body = looping_ ? "yes" : "no";
            return;
          }
          if (rq.path == "/hang") {
            gate_.Hold(rq.context);
            rs.headers.Add("Cache-Control", "no-store");
            rs.body = "released";
            return;
          }
          std::string name = rq.path == "/" ? "/index.html" : rq.path;
          if (name.find("..") != std::string::npos) {
            rs.status = 404;
            return;
          }
          auto body = base::ReadFile((TestdataDir() / "app" / name.substr(1)).string());
          if (!body) {
            rs.status = 404;
            rs.body = "not found";
            return;
          }
          rs.headers.Add("Content-Type",
                         name.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8");
          rs.headers.Add("Cache-Control", "no-store");
          rs.body = std::move(*body);
        }) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  ~FixtureApp() { gate_.Release(); }
  std::string origin() const { return "http://" + server_.address(); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  Gate& gate() { return gate_; }
  // Ends the self-replacing loop of loop.html.
  void StopLoop() { looping_ = false; }

 private:
  Gate gate_;
  std::atomic<bool> looping_{true};
  base::http::Server server_;
};

// A loopback port that takes connections and never answers: nothing accepts them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The browser that runs on this profile folder: the one process whose arguments name it
// as user-data directory and that is no helper ("--type=...").
inline std::optional<pid_t> BrowserOnProfile(const std::filesystem::path& profile) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile((entry.path() / "cmdline").string());
    if (!cmdline) continue;
    bool profile_arg = false, helper = false;
    for (std::size_t at = 0; at < cmdline->size();) {
      const std::size_t end = std::min(cmdline->find('\0', at), cmdline->size());
      const std::string_view arg(cmdline->data() + at, end - at);
      profile_arg |= arg == wanted;
      helper |= arg.starts_with("--type=");
      at = end + 1;
    }
    if (profile_arg && !helper) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// Kills, with its whole process group, the browser that runs on this profile folder.
// False when there is none.
inline bool KillBrowserOnProfile(const std::filesystem::path& profile) {
  const std::optional<pid_t> pid = BrowserOnProfile(profile);
  if (!pid) return false;
  const pid_t group = ::getpgid(*pid);
  return group > 0 && ::kill(-group, SIGKILL) == 0;
}

// Kills the browser a session started under this runtime directory: on its profile, or
// on the second profile that a headless launch retries on when the first start does not
// open its debugging port in time (as happens on a loaded machine).
inline bool KillSessionBrowser(const std::filesystem::path& runtime) {
  return KillBrowserOnProfile(runtime / "browser-profile") ||
         KillBrowserOnProfile(runtime / "browser-profile-headless");
}

// Waits (bounded by ctx) until the page expression answers true.
inline bool WaitForPage(Session& session, const base::Context& ctx, std::string_view condition) {
  while (!ctx.Done()) {
    auto v = session.Evaluate(ctx, condition);
    if (v && *v && (*v)->IsBool() && (*v)->AsBool()) return true;
    ctx.WaitFor(std::chrono::milliseconds(50));
  }
  return false;
}

// The fixture's order page once loaded and settled (it adds an element after a delay).
inline constexpr std::string_view kOrdersSettled =
    "document.readyState === 'complete' && (document.title !== 'Orders' || "
    "!!document.getElementById('late'))";

inline Config BrowserConfig(const std::filesystem::path& runtime, const std::string& start_url,
                            const std::string& origin, const char* browser = "chromium.sh") {
  return Config{.BrowserExecutable = (TestdataDir() / browser).string(),
                .RuntimeDirectory = runtime.string(),
                .StartURL = start_url,
                .TargetGrantID = "grant-1",
                .AllowedOrigin = origin,
                .SideEffectPolicy = std::string(kPolicyStopBeforeCommit),
                .Headless = true};
}

// A test that drives one browser session on the fixture app.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium is needed: run scripts/setup";
    runtime_ = runtime_dir_.path();
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
  }
  // The session configuration for the fixture app's page at path; commits: under the
  // scoped commit grant "commit-1".
  Config AppConfig(std::string_view path, bool commits) const {
    Config c = BrowserConfig(runtime_, app_.url(path), app_.origin());
    if (commits) {
      c.SideEffectPolicy = std::string(kPolicyAllowScopedCommit);
      c.SideEffectGrantID = "commit-1";
    }
    return c;
  }
  void StartSession(const Config& config) {
    auto s = Session::Start(ctx_, config);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    session_ = std::move(*s);
  }
  // The page expression's value in its text form; "<error>" when it fails.
  std::string Eval(std::string_view js) {
    auto v = session_->Evaluate(ctx_, js);
    if (!v || !*v) return "<error>";
    return base::json::DefaultText(**v);
  }
  void Open(std::string_view path, std::string_view ready) {
    ASSERT_TRUE(
        session_->Call(ctx_, "Page.navigate", base::json::Object{{"url", app_.url(path)}}).has_value());
    ASSERT_TRUE(WaitForPage(*session_, ctx_, ready));
  }

  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  FixtureApp app_;
  base::testkit::TempDir runtime_dir_{"webautomation"};  // removed when the test ends
  std::filesystem::path runtime_;
  std::unique_ptr<Session> session_;
};

}  // namespace apps::marrowfin::domain::webautomation::testing
