// Fixtures of this module's tests: the business web app served on a loopback origin, a
// session configuration for the test browser, and a browser test with its own runtime
// directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// Serves testdata/app on 127.0.0.1 with a free port.
class FixtureApp {
 public:
  FixtureApp()
      : server_([](base::http::Request& rq, base::http::Response& rs) {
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
  std::string origin() const { return "http://" + server_.address(); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  base::http::Server server_;
};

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
