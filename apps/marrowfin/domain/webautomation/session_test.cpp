#include "apps/marrowfin/domain/webautomation/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrowserConfig;
using testing::FixtureApp;
using testing::TestdataDir;

TEST(ConfigCheck, FirstFailingRuleIsReported) {
  const std::string exe = (TestdataDir() / "chromium.sh").string();
  const Config good{.BrowserExecutable = exe,
                    .RuntimeDirectory = "/tmp/rt",
                    .StartURL = "https://erp.example:8443/login",
                    .TargetGrantID = "g",
                    .AllowedOrigin = "https://erp.example:8443/",
                    .SideEffectPolicy = "stop_before_commit"};
  ASSERT_TRUE(ValidateConfig(good).has_value());
  struct Case {
    const char* name;
    void (*mutate)(Config&);
    std::string_view code;
  } cases[] = {
      {"relative executable", [](Config& c) { c.BrowserExecutable = "chromium"; },
       kErrManagedConfigurationRequired},
      {"relative runtime", [](Config& c) { c.RuntimeDirectory = "rt"; }, kErrManagedConfigurationRequired},
      {"blank grant", [](Config& c) { c.TargetGrantID = "  "; }, kErrManagedConfigurationRequired},
      {"missing executable", [](Config& c) { c.BrowserExecutable = "/nonexistent/chromium"; },
       kErrBrowserNotReady},
      {"directory executable", [](Config& c) { c.BrowserExecutable = "/tmp"; }, kErrBrowserNotReady},
      {"ftp start", [](Config& c) { c.StartURL = "ftp://erp.example/"; }, kErrStartURLInvalid},
      {"no host", [](Config& c) { c.StartURL = "https:///login"; }, kErrStartURLInvalid},
      {"not a url", [](Config& c) { c.StartURL = "erp.example"; }, kErrStartURLInvalid},
      {"other port", [](Config& c) { c.AllowedOrigin = "https://erp.example"; }, kErrOriginScopeMismatch},
      {"case differs", [](Config& c) { c.AllowedOrigin = "https://ERP.example:8443"; },
       kErrOriginScopeMismatch},
      {"bad policy", [](Config& c) { c.SideEffectPolicy = "commit"; }, kErrSideEffectPolicyInvalid},
      {"commit without grant", [](Config& c) { c.SideEffectPolicy = "allow_scoped_commit"; },
       kErrSideEffectGrantRequired},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = good;
    tc.mutate(c);
    auto st = ValidateConfig(c);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), tc.code);
  }
}

TEST(LaunchArguments, CertificateSwitchOnlyWhenOptedIn) {
  Config c{.StartURL = "https://erp.example/", .Headless = true};
  for (bool ignore : {false, true}) {
    c.IgnoreCertificateErrors = ignore;
    for (const auto& args :
         {LaunchArguments(c, "/p"), NewWindowArguments(c, "/p"), HeadlessRetryArguments(c, "/p")}) {
      EXPECT_EQ(std::count(args.begin(), args.end(), "--ignore-certificate-errors"), ignore ? 1 : 0);
      EXPECT_EQ(args.back(), "https://erp.example/");
    }
  }
  const auto retry = HeadlessRetryArguments(c, "/p");
  EXPECT_EQ(std::count(retry.begin(), retry.end(), "--disable-renderer-backgrounding"), 0);
  c.Headless = false;
  const auto windowed = LaunchArguments(c, "/p");
  EXPECT_EQ(windowed[0], "--remote-debugging-port=0");
  EXPECT_EQ(windowed[1], "--remote-debugging-address=127.0.0.1");
  EXPECT_EQ(windowed[2], "--user-data-dir=/p");
  EXPECT_EQ(windowed[windowed.size() - 2], "--new-window");
}

TEST(PageAddress, OnlyLoopbackPageOfTheAnnouncedPortIsTrusted) {
  struct Case {
    std::string_view url;
    bool trusted;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/ABC", true},     {"ws://127.0.0.1:9223/devtools/page/ABC", false},
      {"ws://localhost:9222/devtools/page/ABC", false},    {"ws://10.0.0.5:9222/devtools/page/ABC", false},
      {"ws://127.0.0.1:9222/devtools/browser/ABC", false}, {"ws://127.0.0.1:9222/devtools/page/", false},
      {"wss://127.0.0.1:9222/devtools/page/ABC", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(IsTrustedPageAddress(tc.url, "9222"), tc.trusted);
  }
}

TEST(ErrorTexts, DevToolsErrorsAndScriptExceptions) {
  auto err = base::json::Read(R"({"code":-32000,"message":"x"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(RenderCdpError(*err), "map[code:-32000 message:x]");
  struct Case {
    const char* details;
    std::string_view text;
  } cases[] = {
      {R"({"text":"Uncaught","exception":{"description":"element_not_found"}})",
       "software_robot_web_script_failed:element_not_found"},
      {R"({"text":"Uncaught","exception":{"description":""}})", "software_robot_web_script_failed:Uncaught"},
      {R"({"text":"Uncaught","exception":{"description":"<nil>"}})",
       "software_robot_web_script_failed:Uncaught"},
      {R"({"text":"","exception":{"type":"object"}})", "software_robot_web_script_failed"},
      {R"({"text":"Uncaught","exception":{"type":"string","value":"select_option_not_found"}})",
       "software_robot_web_script_failed:select_option_not_found"},
      {R"({})", "software_robot_web_script_failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.details);
    auto d = base::json::Read(tc.details);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(ScriptError(d->AsObject()).text(), tc.text);
  }
}

TEST(Origin, ParsesSchemeAndHost) {
  EXPECT_EQ(OriginOf("https://erp.example:8443/a?b#c"), "https://erp.example:8443");
  EXPECT_EQ(OriginOf("HTTP://u:p@erp.example/"), "http://erp.example");
  EXPECT_EQ(OriginOf("about:blank"), std::nullopt);
  EXPECT_EQ(TrimOrigin("http://a//"), "http://a");
}

class BrowserSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "headless chromium is needed: run scripts/setup";
    runtime_ = runtime_dir_.path();
  }
  base::Result<std::unique_ptr<Session>> StartOn(const FixtureApp& app, const char* browser = "chromium.sh") {
    return Session::Start(ctx_, BrowserConfig(runtime_, app.url("/index.html"), app.origin() + "/", browser));
  }
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), 60s);
  base::testkit::TempDir runtime_dir_{"webautomation"};  // removed when the test ends
  fs::path runtime_;
};

TEST_F(BrowserSession, LaunchesDrivesAndGuardsTheOrigin) {
  FixtureApp app, other;
  auto s = StartOn(app);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  Session& session = **s;
  ASSERT_TRUE(testing::WaitForPage(session, ctx_, testing::kOrdersSettled));
  EXPECT_TRUE(session.OwnsProcess());
  // A first start too slow to open its port is retried on the second profile (the
  // stuck-first-profile case below), which a loaded machine can make happen here too.
  EXPECT_TRUE(fs::exists(runtime_ / "browser-profile" / "DevToolsActivePort") ||
              fs::exists(runtime_ / "browser-profile-headless" / "DevToolsActivePort"));
  EXPECT_EQ(fs::status(runtime_ / "artifacts").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(session.wsURL().starts_with("ws://127.0.0.1:")) << session.wsURL();
  EXPECT_TRUE(session.IsAlive(ctx_));

  auto title = session.Evaluate(ctx_, "document.title");
  ASSERT_TRUE(title.has_value()) << title.error().text();
  ASSERT_TRUE(title->has_value());
  EXPECT_EQ((*title)->AsString(), "Orders");

  auto thrown = session.Evaluate(ctx_, "(function(){ throw 'element_not_found'; })()");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().text().starts_with("software_robot_web_script_failed:"))
      << thrown.error().text();
  auto nothing = session.Evaluate(ctx_, "undefined");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  auto unknown = session.Call(ctx_, "Nonexistent.method");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text().starts_with("software_robot_web_cdp_error:map[code:-32601 "))
      << unknown.error().text();

  // A screenshot is a real PNG and is kept for the data-address fallback.
  auto png = session.CaptureScreenshot(ctx_);
  ASSERT_TRUE(png.has_value()) << png.error().text();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(session.CachedOrCaptureScreenshotDataURL(ctx_).starts_with("data:image/png;base64,iVBOR"));

  // Passwords never enter the digest; other field values do.
  auto h1 = session.StateHash(ctx_);
  ASSERT_TRUE(h1.has_value()) << h1.error().text();
  EXPECT_TRUE(h1->starts_with("sha256:"));
  EXPECT_EQ(h1->size(), 7u + 64u);
  ASSERT_TRUE(session.Evaluate(ctx_, "document.getElementById('pass').value = 'changed'").has_value());
  EXPECT_EQ(session.StateHash(ctx_).value_or(""), *h1);
  ASSERT_TRUE(session.Evaluate(ctx_, "document.getElementById('user').value = 'bob'").has_value());
  EXPECT_NE(session.StateHash(ctx_).value_or(""), *h1);

  // Every new document gets the same-origin window patch.
  ASSERT_TRUE(
      session.Call(ctx_, "Page.navigate", base::json::Object{{"url", app.url("/other.html")}}).has_value());
  bool patched = false;
  while (!patched && !ctx_.Done()) {
    auto v =
        session.Evaluate(ctx_, "document.title === 'Other' && window.__lunariSameOriginOpenPatched === true");
    patched = v && v->has_value() && (*v)->IsBool() && (*v)->AsBool();
    if (!patched) ctx_.WaitFor(50ms);
  }
  EXPECT_TRUE(patched);

  // Navigating to the second origin is refused by the origin guard.
  ASSERT_TRUE(
      session.Call(ctx_, "Page.navigate", base::json::Object{{"url", other.url("/other.html")}}).has_value());
  auto out = session.WaitForAuthorizedOrigin(ctx_, 300ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), kErrNavigationOutOfScope);
  EXPECT_FALSE(session.IsAlive(ctx_));
  EXPECT_TRUE(session.Close().has_value());
}

TEST_F(BrowserSession, BrowserGetsOnlyItsAllowListAndNoSecret) {
  for (std::string_view name : base::kSecretVariables) ::setenv(std::string(name).c_str(), "secret-value", 1);
  ::setenv("TESSIVA_BROWSER_ENV_MARK", "unlisted", 1);
  ::setenv("XDG_TESSIVA_BROWSER_MARK", "kept", 1);
  FixtureApp app;
  auto s = StartOn(app);
  for (std::string_view name : base::kSecretVariables) ::unsetenv(std::string(name).c_str());
  ::unsetenv("TESSIVA_BROWSER_ENV_MARK");
  ::unsetenv("XDG_TESSIVA_BROWSER_MARK");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::optional<pid_t> pid = testing::BrowserOnProfile(runtime_ / "browser-profile");
  if (!pid) pid = testing::BrowserOnProfile(runtime_ / "browser-profile-headless");
  ASSERT_TRUE(pid.has_value());
  auto environ_text = base::ReadFile("/proc/" + std::to_string(*pid) + "/environ");
  ASSERT_TRUE(environ_text.has_value());
  std::vector<std::string> names;
  for (std::size_t at = 0; at < environ_text->size();) {
    const std::size_t end = std::min(environ_text->find('\0', at), environ_text->size());
    const std::string entry = environ_text->substr(at, end - at);
    names.push_back(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  for (std::string_view name : base::kSecretVariables) EXPECT_EQ(std::ranges::count(names, name), 0) << name;
  // A variable of no list stays behind; the search path and the XDG folders reach it.
  EXPECT_EQ(std::ranges::count(names, "TESSIVA_BROWSER_ENV_MARK"), 0);
  EXPECT_EQ(std::ranges::count(names, "XDG_TESSIVA_BROWSER_MARK"), 1);
  EXPECT_EQ(std::ranges::count(names, "PATH"), 1);
  EXPECT_TRUE((*s)->Close().has_value());
}

TEST_F(BrowserSession, CloseLeavesNothingInTheTemporaryFolder) {
  // chromium.sh clears its browser's temporary folder itself once the browser is gone;
  // this wrapper does not, so whatever the browser leaves behind stays to be seen.
  base::testkit::TempDir tmp{"webautomation-tmp"};
  const fs::path browser_tmp = tmp.path() / "t";
  // The browser's socket below it must fit a socket address, as chromium.sh notes.
  if (browser_tmp.string().size() > 46) GTEST_SKIP() << "temporary folder path too long: " << browser_tmp;
  fs::create_directory(browser_tmp);
  const std::string wrapper = tmp.File("chromium-keeps-tmp.sh");
  std::ofstream(wrapper) << "#!/bin/sh\nTMPDIR='" << browser_tmp.string()
                         << "' exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic"
                            " --disable-background-networking --disable-component-update --disable-sync"
                            " --disable-dev-shm-usage \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  FixtureApp app;
  auto s = StartOn(app, wrapper.c_str());
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_FALSE(fs::is_empty(browser_tmp));  // the running browser keeps a folder there
  EXPECT_TRUE((*s)->Close().has_value());
  std::string left;
  for (const auto& e : fs::directory_iterator(browser_tmp)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");
}

TEST_F(BrowserSession, SecondStartAttachesToTheRunningBrowser) {
  FixtureApp app;
  auto first = StartOn(app);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE((*first)->Detach().has_value());
  auto second = StartOn(app);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE((*second)->OwnsProcess());
  EXPECT_TRUE((*second)->IsAlive(ctx_));
  // Closing the attached session leaves the browser running for a third one.
  ASSERT_TRUE((*second)->Close().has_value());
  auto third = StartOn(app);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_FALSE((*third)->OwnsProcess());
}

TEST_F(BrowserSession, StalePortFileIsReplacedByAFreshLaunch) {
  FixtureApp app;
  fs::create_directories(runtime_ / "browser-profile");
  std::ofstream(runtime_ / "browser-profile" / "DevToolsActivePort") << "1\n/devtools/browser/stale\n";
  auto s = StartOn(app);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE((*s)->OwnsProcess());
  std::ifstream in(runtime_ / "browser-profile" / "DevToolsActivePort");
  std::string port;
  std::getline(in, port);
  EXPECT_NE(port, "1");
}

// The browser is gone and another program (another user's, say) now listens on the port
// its file names, answering like a browser that shows the allowed page. It cannot know
// the browser path of the file's second line, so it is not attached to.
TEST_F(BrowserSession, PortTakenOverByAnotherProgramIsNotAttachedTo) {
  FixtureApp app;
  std::atomic<int> devtools_requests{0};
  std::string port;
  base::http::Server impostor([&](base::http::Request& rq, base::http::Response& rs) {
    rs.headers.Add("Content-Type", "application/json");
    if (rq.path == "/json/list") {
      rs.body = R"([{"type":"page","url":")" + app.url("/index.html") +
                R"(","webSocketDebuggerUrl":"ws://127.0.0.1:)" + port + R"(/devtools/page/IMPOSTOR"}])";
    } else if (rq.path == "/json/version") {
      rs.body = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:)" + port + R"(/devtools/browser/impostor"})";
    } else {
      if (rq.path.starts_with("/devtools/")) ++devtools_requests;
      rs.status = 404;
    }
  });
  ASSERT_TRUE(impostor.Listen("127.0.0.1:0").has_value());
  port = impostor.address().substr(impostor.address().rfind(':') + 1);
  fs::create_directories(runtime_ / "browser-profile");
  std::ofstream(runtime_ / "browser-profile" / "DevToolsActivePort")
      << port << "\n/devtools/browser/5d0c6f1e-0b7a-4f57-9d2e-3a1c2b4e6f70\n";

  auto s = StartOn(app);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE((*s)->OwnsProcess());
  EXPECT_EQ((*s)->wsURL().find("IMPOSTOR"), std::string::npos) << (*s)->wsURL();
  EXPECT_EQ(devtools_requests.load(), 0);
  // Tab synchronisation reads the port file too: the session's browser ends, the port
  // file still names a port, and the impostor is there.
  fs::create_directories(runtime_ / "browser-profile-headless");
  std::ofstream(runtime_ / "browser-profile-headless" / "DevToolsActivePort")
      << port << "\n/devtools/browser/5d0c6f1e-0b7a-4f57-9d2e-3a1c2b4e6f70\n";
  std::ofstream(runtime_ / "browser-profile" / "DevToolsActivePort")
      << port << "\n/devtools/browser/5d0c6f1e-0b7a-4f57-9d2e-3a1c2b4e6f70\n";
  const std::string before = (*s)->wsURL();
  (*s)->SyncActiveTab(ctx_);
  EXPECT_EQ((*s)->wsURL(), before);
  EXPECT_EQ(devtools_requests.load(), 0);
  EXPECT_TRUE((*s)->Close().has_value());
}

TEST_F(BrowserSession, HeadlessLaunchWithoutPortFileIsRetriedOnItsOwnProfile) {
  FixtureApp app;
  auto s = StartOn(app, "chromium-stuck-first-profile.sh");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(fs::exists(runtime_ / "browser-profile-headless" / "DevToolsActivePort"));
  EXPECT_FALSE(fs::exists(runtime_ / "browser-profile" / "DevToolsActivePort"));
  EXPECT_TRUE((*s)->IsAlive(ctx_));
}

TEST_F(BrowserSession, UpdateGrantRestartsNumberingOnlyForANewPrefix) {
  FixtureApp app;
  auto s = StartOn(app);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  (*s)->UpdateGrant(" grant-2 ", "", "", "");
  EXPECT_EQ((*s)->config().TargetGrantID, "grant-2");
  EXPECT_EQ((*s)->config().SideEffectPolicy, kPolicyStopBeforeCommit);
  (*s)->UpdateGrant("", "allow_scoped_commit", " se-1 ", "local://other");
  EXPECT_EQ((*s)->config().SideEffectGrantID, "se-1");
  EXPECT_EQ((*s)->config().EvidenceRefPrefix, "local://other");
}

TEST_F(BrowserSession, StartPageWhoseServerNeverAnswersEndsWithinTheStartBounds) {
  testing::SilentServer silent;
  const auto caller = base::Context::WithTimeout(base::Context(), 90s);
  auto s = Session::Start(caller, BrowserConfig(runtime_, silent.origin() + "/", silent.origin()));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), kErrStartPageTimeout);
  // The launch and the first origin wait end by their own bounds, not the caller's.
  EXPECT_FALSE(caller.Done());
  // Start leaves a browser it could not prepare running for a later Start; not this one.
  EXPECT_TRUE(testing::KillSessionBrowser(runtime_));
}

// Pages that stop answering: a script blocked on the test's gate, a page that replaces
// itself before it ever paints, JavaScript dialogs, and a browser killed during a tool.
class PageFaults : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (HasFatalFailure()) return;
    StartSession(AppConfig("/interrupts.html", false));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.readyState === 'complete'"));
  }
};

TEST_F(PageFaults, ADeadlineEndsOnlyTheWaitForItsReply) {
  auto slow = session_->Evaluate(base::Context::WithTimeout(ctx_, 1s), testing::kBlockOnGate);
  ASSERT_FALSE(slow.has_value());
  ASSERT_TRUE(app_.gate().WaitForArrivals(ctx_, 1));
  EXPECT_FALSE(slow.error().Is(kErrBrowserExited)) << slow.error().text();
  app_.gate().Release();
  // The script's late answer ("released") is skipped; the connection stays.
  EXPECT_EQ(Eval("1+1"), "2");
  EXPECT_TRUE(session_->IsAlive(ctx_));
  auto observed = session_->Observe(ctx_, "grant-1");
  EXPECT_TRUE(observed.has_value()) << observed.error().text();
}

TEST_F(PageFaults, APageThatNeverPaintsDoesNotEndTheSession) {
  Open("/loop.html", "location.search.length > 3");
  // Its screenshots (and so the tool) run into their deadline.
  for (int i = 0; i < 2; ++i) (void)session_->Observe(ctx_, "grant-1");
  app_.StopLoop();
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.title === 'Loop' && stopped === true"));
  Open("/index.html", "document.title === 'Orders' && !!document.getElementById('late')");
  EXPECT_TRUE(session_->IsAlive(ctx_));
  auto ready = session_->WaitForReady(ctx_, "grant-1", 10s);
  EXPECT_TRUE(ready.has_value()) << ready.error().text();
}

TEST_F(PageFaults, AJavaScriptDialogFailsTheToolAndIsDismissed) {
  const std::string code(kErrJavaScriptDialog);
  struct Case {
    const char* selector;
    std::string error;
    const char* result;  // what the page's script did after the dialog
  } cases[] = {
      {"#alert", code + ":alert:Saved", "after alert"}, {"#confirm", code + ":confirm:Drop the row?", "kept"},
      {"#prompt", code + ":prompt:Name?", "no name"},   {"#twice", code + ":alert:one", "after two"},
      {"#later", code + ":alert:Later", "scheduled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.selector);
    auto clicked = session_->Click(ctx_, "grant-1", tc.selector);
    ASSERT_FALSE(clicked.has_value());
    EXPECT_EQ(clicked.error().text(), tc.error);
    // The next tool works on the page.
    auto read = session_->Assert(ctx_, "grant-1", "#result", tc.result);
    EXPECT_TRUE(read.has_value()) << read.error().text();
  }
  EXPECT_TRUE(session_->IsAlive(ctx_));
  EXPECT_EQ(session_->Receipts().size(), std::size(cases));
}

TEST_F(PageFaults, AKilledBrowserIsOneCodeOnEveryTool) {
  app_.gate().OnArrival([runtime = runtime_] { EXPECT_TRUE(testing::KillSessionBrowser(runtime)); });
  auto during = session_->Click(ctx_, "grant-1", "#block");
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().text(), kErrBrowserExited);
  struct Case {
    const char* name;
    std::function<base::Status()> tool;
  } cases[] = {
      {"observe", [&] { return session_->Observe(ctx_, "grant-1").transform([](auto&&) {}); }},
      {"fill", [&] { return session_->Fill(ctx_, "grant-1", "#result", "x", "").transform([](auto&&) {}); }},
      {"click", [&] { return session_->Click(ctx_, "grant-1", "#alert").transform([](auto&&) {}); }},
      {"wait", [&] { return session_->Wait(ctx_, "grant-1", "#result", 5s).transform([](auto&&) {}); }},
      {"ready", [&] { return session_->WaitForReady(ctx_, "grant-1", 5s); }},
      {"exists", [&] { return session_->Exists(ctx_, "#result").transform([](auto&&) {}); }},
      {"step", [&] { return session_->ExecuteProgrammaticStep(ctx_, {}, "invoke", {}, {}, false).status; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.tool();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), kErrBrowserExited);
  }
  EXPECT_FALSE(session_->IsAlive(ctx_));
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
