// The permission probe against real headless chromium and the ledger pages on loopback:
// a login in the controlled browser during the probe's wait (the account detected on the
// page replaces the placeholder, writes are allowed), a probe left without a login (nothing
// stored), and a login run of a verified query robot.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/browser_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::ledgerNamedRobot;

// The sign-in page of a system that checks the password: a wrong one keeps the form.
constexpr std::string_view kStrictLogin = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<form class="el-form" onsubmit="return false">
  <div class="el-form-item"><input id="account" name="account" placeholder="账号"></div>
  <div class="el-form-item"><input id="password" name="password" type="password" placeholder="密码"></div>
  <button id="sign-in" type="button"
    onclick="if (document.getElementById('password').value === 'right-pw-5') location.href = '/console.html';
             else document.getElementById('why').textContent = '密码错误'">登录</button>
  <p id="why"></p>
</form>
</body></html>)";

// Tests that need a person at the browser run Probe on a second thread, because it blocks until
// the route answers, while the test thread uses SessionWhen to find the waiting page and click on
// it. The two meet only through done and the join.
class PermissionBrowserTest : public testing::LedgerBrowserTest {
 protected:
  PermissionBrowserTest()
      : LedgerBrowserTest("permission-browser", {{"/strict_login.html", std::string(kStrictLogin)}}) {}
  // A fatal failure inside the base SetUp returns from that function alone. The wrapper makes this
  // one return too, so nothing is installed on a half-built fixture.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LedgerBrowserTest::SetUp());
    // Both robots are bound to origin_, the same value Probe sends as the target, so one probe
    // classifies the pair. Which of the two ids ends up allowed tells a read-only result from a
    // full one.
    Install(ledgerNamedRobot(origin_, "ledger.row_query", "台账查询", true));
    Install(ledgerNamedRobot(origin_, "ledger.row_create", "新增台账", false));
  }
  // start is a path appended to origin_ and picks the page the browser opens. The result is the
  // HTTP status with the parsed body.
  std::pair<int, json::Object> Probe(const json::Object& params, const base::Context& ctx,
                                     const std::string& start = "/login.html") {
    return Post(json::Object{{"action", "probe_business_permissions"},
                             {"target_origin", origin_},
                             {"start_url", origin_ + start},
                             {"parameters", params}},
                kRunGrantPath, ctx);
  }
  // The pooled session of the pages once expr holds on its page; null when done first.
  std::shared_ptr<lc::WebSession> SessionWhen(const std::string& expr, const std::atomic<bool>& done) {
    // This wait has its own 120 seconds, less than the 300 of the timed probe contexts, so a page
    // that never appears gives null while the probe can still be running.
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    while (!ctx.Done() && !done) {
      // The pool is looked up by the normalized origin. A session can be there before its browser
      // is, so both are asked for again on every pass.
      if (auto s = svc_->runtime()->pooledSession(lc::normalizeOriginKey(origin_)); s && s->browser()) {
        auto v = s->browser()->Evaluate(ctx, expr);
        // A failed evaluation, a missing value and a value that is not a boolean all count as "not
        // yet", so a page still loading leads to another try instead of a failure.
        if (v && *v && (*v)->IsBool() && (*v)->AsBool()) return s;
      }
      ctx.WaitFor(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
};

TEST_F(PermissionBrowserTest, LoginDuringTheWaitNamesTheDetectedAccount) {
  // The probe thread writes this pair and the test reads it only after the join. The flag is read
  // while the thread is still running, which is why it alone is atomic.
  std::pair<int, json::Object> probed;
  std::atomic<bool> done{false};
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  std::thread probe([&] {
    // This text is the placeholder for the account signed in to the browser, not a real name. The
    // expectations below want 李四 in its place.
    probed = Probe(json::Object{{"business_account", "浏览器当前登录账号"}}, ctx);
    done = true;
  });
  auto session = SessionWhen("!!document.getElementById('sign-in')", done);
  // A null session must not end the test here. Leaving the scope with a thread that is still
  // joinable would call std::terminate, so the null check waits until after the join.
  if (session) {
    // The comma expression makes the script yield true instead of the undefined that click()
    // returns.
    EXPECT_TRUE(
        session->browser()->Evaluate(ctx, "document.getElementById('sign-in').click(), true").has_value());
  }
  probe.join();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(probed.first, 200) << json::Write(probed.second).value();
  const auto* snapshot = probed.second.FindObject("data")->FindObject("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(*snapshot->FindString("probe_mode"), "live_dom_probe");
  EXPECT_EQ(*snapshot->FindString("business_account"), "李四");
  EXPECT_EQ(json::Write(*snapshot->Find("allowed_robot_ids")).value_or(""),
            R"(["ledger.row_create","ledger.row_query"])")
      << "a live login vouches for writes";
  // Reading the snapshots back shows that the detected name was stored and not merely put in the
  // answer.
  const auto stored = loadPermissionSnapshots(*svc_);
  EXPECT_EQ(stored.at(lc::normalizeOriginKey(origin_)).BusinessAccount, "李四");
}

TEST_F(PermissionBrowserTest, ReadOnlyAccountKeepsOnlyReadsAfterALiveLogin) {
  std::pair<int, json::Object> probed;
  std::atomic<bool> done{false};
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  std::thread probe([&] {
    // The name contains "viewer" in mixed case, which is enough to make the account read-only.
    probed = Probe(json::Object{{"business_account", "ledger-Viewer"}}, ctx);
    done = true;
  });
  auto session = SessionWhen("!!document.getElementById('sign-in')", done);
  if (session) {
    EXPECT_TRUE(
        session->browser()->Evaluate(ctx, "document.getElementById('sign-in').click(), true").has_value());
  }
  probe.join();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(probed.first, 200) << json::Write(probed.second).value();
  const auto* snapshot = probed.second.FindObject("data")->FindObject("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(*snapshot->FindString("probe_mode"), "live_dom_probe");
  EXPECT_EQ(*snapshot->FindString("business_account"), "ledger-Viewer") << "a named account stays";
  // The login is live, as in the test above, yet the create robot is left out: a read-only account
  // name outweighs what a live login vouches for.
  EXPECT_EQ(json::Write(*snapshot->Find("allowed_robot_ids")).value_or(""), R"(["ledger.row_query"])");
  EXPECT_EQ(json::Write(*snapshot->Find("visible_actions")).value_or(""), R"(["查询"])");
}

TEST_F(PermissionBrowserTest, NoLoginStoresNothing) {
  std::pair<int, json::Object> probed;
  std::atomic<bool> done{false};
  // This context has no deadline, so cancelling must come before the join, or the join would last
  // as long as the probe goes on waiting.
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread probe([&] {
    probed = Probe(json::Object{{"business_account", "alice"}}, ctx);
    done = true;
  });
  // The user walks away: the caller gives up while the login page waits.
  auto session = SessionWhen("!!document.getElementById('sign-in')", done);
  ctx.Cancel();
  probe.join();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(probed.first, 409);
  // The whole body is compared, so an added data member would fail here.
  EXPECT_EQ(probed.second,
            (json::Object{{"code", 4095}, {"msg", "software_robot_auth_required_on_login_page"}}));
  EXPECT_TRUE(loadPermissionSnapshots(*svc_).empty());
  // An empty map alone would not prove it, since a state file that cannot be parsed also loads as
  // empty. The missing file does.
  EXPECT_FALSE(std::filesystem::exists(permissionStateFilePath(*svc_)));
}

TEST_F(PermissionBrowserTest, LoginRunOfAVerifiedQueryRobot) {
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  // The password is sent along, so the robot signs in and nobody has to click. Probe can therefore
  // run on the test thread.
  auto [status, body] = Probe(json::Object{{"business_account", "alice"}, {"login_password", "pw-run-9"}},
                              ctx, "/console.html");
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const auto* snapshot = body.FindObject("data")->FindObject("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(*snapshot->FindString("probe_mode"), "live_dom_probe") << json::Write(*snapshot).value();
  EXPECT_EQ(*snapshot->FindString("business_account"), "alice");
  EXPECT_EQ(json::Write(body).value_or("").find("pw-run-9"), std::string::npos);
  EXPECT_EQ(json::Write(*snapshot->Find("allowed_robot_ids")).value_or(""),
            R"(["ledger.row_create","ledger.row_query"])");
}

// A wrong password: the system keeps its login form, the login run fails, and without live
// evidence only reads are allowed. The right one signs in.
TEST_F(PermissionBrowserTest, LoginRunWithAWrongAndTheRightPassword) {
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
  // The page compares the field with right-pw-5, so this password leaves the form in place and
  // sets only the error text.
  auto [status, body] = Probe(json::Object{{"business_account", "alice"}, {"login_password", "wrong-pw-3"}},
                              ctx, "/strict_login.html");
  // A failed login run is no failure of the probe: it still answers 200 and falls back to
  // classifying the robots without live evidence.
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const auto* snapshot = body.FindObject("data")->FindObject("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(*snapshot->FindString("probe_mode"), "module_action_probe") << json::Write(*snapshot).value();
  EXPECT_EQ(json::Write(*snapshot->Find("allowed_robot_ids")).value_or(""), R"(["ledger.row_query"])");
  EXPECT_EQ(json::Write(body).value_or("").find("wrong-pw-3"), std::string::npos);
  // The fallback result is stored too, so the folder exists and its files can be searched for the
  // password.
  for (const auto& entry : std::filesystem::directory_iterator(permissionsDirectory(*svc_))) {
    EXPECT_EQ(base::ReadFile(entry.path().string()).value_or("").find("wrong-pw-3"), std::string::npos);
  }

  // The same account is probed again in the same fixture, so the stored fallback result must not
  // stand in the way of a live one.
  auto [right_status, right] =
      Probe(json::Object{{"business_account", "alice"}, {"login_password", "right-pw-5"}}, ctx,
            "/strict_login.html");
  ASSERT_EQ(right_status, 200) << json::Write(right).value();
  EXPECT_EQ(*right.FindObject("data")->FindObject("snapshot")->FindString("probe_mode"), "live_dom_probe");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
