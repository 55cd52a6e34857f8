// Web run parameters, the per-origin session pool with its profile directories, the
// picker and the login window, on scripted browser sessions.
#include "apps/marrowfin/domain/localcapability/web_runtime.h"

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/localcapability/web_fake_session_test_util.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

using testing::FakeWebFactory;
using testing::FakeWebSession;

using base::testkit::JsonObject;

using testing::InstantClock;

TEST(WebParameters, FlagsHeadlessKeepOpenAndPages) {
  struct Case {
    const char* params;
    bool headless, keep_open;
    int pages;
  } cases[] = {
      {"{}", true, false, 1},
      {R"({"show_browser":" YES "})", false, false, 1},
      {R"({"show_browser":1})", true, false, 1},
      {R"({"keep_browser_open":"no","reuse_browser_session":true})", true, false, 1},
      {R"({"keep_browser_open":1,"reuse_browser_session":"true"})", true, true, 1},
      {R"({"max_pages":2.9})", true, false, 2},
      {R"({"max_pages":0.5,"auto_paginate":true})", true, false, 3},
      {R"({"max_pages":-3})", true, false, 1},
      {R"({"max_pages":"abc","auto_paginate":"1"})", true, false, 3},
      {R"({"max_pages":" 7 "})", true, false, 7},
      {R"({"auto_paginate":"1"})", true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Object p = JsonObject(c.params);
    EXPECT_EQ(shouldRunHeadless(&p), c.headless);
    EXPECT_EQ(keepBrowserOpen(&p), c.keep_open);
    EXPECT_EQ(resolvePaginationMaxPages(&p), c.pages);
  }
  EXPECT_TRUE(shouldRunHeadless(nullptr));
  EXPECT_FALSE(keepBrowserOpen(nullptr));
  EXPECT_EQ(resolvePaginationMaxPages(nullptr), 1);
}

TEST(WebParameters, AccountAndPasswordAliases) {
  struct Case {
    const char* params;
    const char* name;
    std::string want;
  } cases[] = {
      {R"({"后台账号":" bob "})", "login_account", "bob"},
      {R"({"login_account":"alice"})", "账号", "alice"},
      {R"({"账号":"direct","login_account":"alias"})", "账号", "direct"},
      {R"({"登录密码":"pw"})", "密码", "pw"},
      {R"({"login_account":"  "})", "login_account", "fallback"},
      {R"({"customer":3})", "customer", "fallback"},
      {R"({})", "login_account", "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Object p = JsonObject(c.params);
    EXPECT_EQ(resolveWebParameterValue(&p, c.name, " fallback "), c.want);
  }
  const json::Object mixed = JsonObject(R"({"a":" x ","b":true,"c":3,"d":2.5,"e":null,"f":1e21})");
  auto m = toStringMap(&mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{
                    {"a", "x"}, {"b", "true"}, {"c", "3"}, {"d", "2.5"}, {"f", "1e+21"}}));
  const json::Object empty;
  EXPECT_FALSE(toStringMap(&empty));
}

TEST(WebParameters, FlagValues) {
  struct Case {
    json::Value v;
    bool want;
  } cases[] = {{true, true},  {false, false}, {" YES ", true}, {"1", true},
               {"on", false}, {1, false},     {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(boolValue(&c.v), c.want);
  EXPECT_FALSE(boolValue(nullptr));
}

TEST(WebPool, OriginKeysIgnoreCaseButProfileDirectoriesDoNot) {
  EXPECT_EQ(normalizeOriginKey(" HTTP://ERP.example// "), "http://erp.example");
  const std::string a = resolveOriginRuntimeDir("/rt", "http://erp.example/", "fb");
  const std::string b = resolveOriginRuntimeDir("/rt", "http://ERP.example", "fb");
  EXPECT_EQ(a, "/rt/live_explore/" + shortID("http://erp.example").substr(0, 16));
  EXPECT_NE(a, b);
  EXPECT_EQ(resolveOriginRuntimeDir("/rt", " / ", "fb"), "fb");
}

class WebPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = std::make_shared<FakeWebFactory>();
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(NativeRuntimeOptions{.web_sessions = factory_});
    runtime_->ConfigureWeb("/bin/sh", "/tmp/web-rt");
  }
  webReplayTarget Target(std::string origin, const char* params = "{}") {
    return {
        .StartURL = origin + "/", .Origin = origin, .TargetGrantID = "g1", .Parameters = JsonObject(params)};
  }
  std::shared_ptr<FakeWebSession> Fake(size_t i) { return factory_->Started().at(i); }

  base::Context ctx_;
  std::shared_ptr<FakeWebFactory> factory_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
};

TEST_F(WebPoolTest, ReusesALiveSessionAndReplacesItsGrant) {
  auto first = AcquireWebSession(ctx_, *runtime_, Target("http://erp.example"), "/d");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(Fake(0)->config.Headless);
  EXPECT_EQ(Fake(0)->config.RuntimeDirectory, "/d");

  webReplayTarget other_case = Target("HTTP://ERP.example/");
  other_case.TargetGrantID = "g2";
  auto second = AcquireWebSession(ctx_, *runtime_, other_case, "/other");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->session, first->session);
  EXPECT_EQ(Fake(0)->config.TargetGrantID, "g2");
  EXPECT_EQ(factory_->Started().size(), 1u);
}

TEST_F(WebPoolTest, VisibleRequestReplacesAHeadlessSession) {
  ASSERT_TRUE(AcquireWebSession(ctx_, *runtime_, Target("http://erp.example"), "/d"));
  auto visible =
      AcquireWebSession(ctx_, *runtime_, Target("http://erp.example", R"({"show_browser":true})"), "/d");
  ASSERT_TRUE(visible.has_value());
  EXPECT_FALSE(visible->reused);
  EXPECT_TRUE(Fake(0)->closed);
  EXPECT_FALSE(Fake(1)->config.Headless);
  EXPECT_EQ(runtime_->pooledSession("http://erp.example"), visible->session);

  // A headless request is served by the visible one, which is not brought to the front.
  auto headless = AcquireWebSession(ctx_, *runtime_, Target("http://erp.example"), "/d");
  ASSERT_TRUE(headless.has_value());
  EXPECT_TRUE(headless->reused);
  const auto calls = Fake(1)->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "BringToFront"), 0);
  auto front =
      AcquireWebSession(ctx_, *runtime_, Target("http://erp.example", R"({"show_browser":"1"})"), "/d");
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(Fake(1)->Calls().back(), "BringToFront");
}

TEST_F(WebPoolTest, ADeadSessionIsDroppedWithoutClosingIt) {
  ASSERT_TRUE(AcquireWebSession(ctx_, *runtime_, Target("http://erp.example"), "/d"));
  Fake(0)->alive = false;  // the page left the allowed origin
  auto next = AcquireWebSession(ctx_, *runtime_, Target("http://erp.example"), "/d");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->reused);
  EXPECT_FALSE(Fake(0)->closed);
  EXPECT_EQ(runtime_->pooledSession("http://erp.example"), next->session);
}

TEST_F(WebPoolTest, ABlankOriginNeverTouchesThePool) {
  auto a = AcquireWebSession(ctx_, *runtime_, Target(" "), "/d");
  auto b = AcquireWebSession(ctx_, *runtime_, Target(" "), "/d");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session, b->session);
  EXPECT_EQ(runtime_->pooledSession(""), nullptr);
}

TEST_F(WebPoolTest, PickerAndLoginWindowShareTheOriginsProfile) {
  InstantClock clock;
  auto pick = PickWebElement(ctx_, *runtime_, "http://erp.example/orders", "http://erp.example",
                             std::chrono::seconds(5), clock);
  ASSERT_TRUE(pick.has_value()) << pick.error().text();
  EXPECT_EQ(*pick->FindString("selector"), "#save");
  EXPECT_FALSE(Fake(0)->config.Headless);
  EXPECT_TRUE(Fake(0)->config.TargetGrantID.starts_with("picker-"));
  EXPECT_EQ(Fake(0)->config.RuntimeDirectory,
            resolveOriginRuntimeDir("/tmp/web-rt", "http://erp.example", ""));

  // Already logged in: the banner goes at once and the account is read.
  Fake(0)->authenticated = true;
  auto login =
      OpenWebLoginSession(ctx_, *runtime_, "http://erp.example/", "http://erp.example", false, true, clock);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(factory_->Started().size(), 1u);
  EXPECT_EQ(*login->FindBool("authenticated"), true);
  EXPECT_EQ(*login->FindString("detected_account"), "Alice");
  EXPECT_EQ(Fake(0)->Calls().back(), "RemoveBanner");

  // Blank origins use the fixed fallback directories.
  NativeSoftwareRobotRuntime blank({.web_sessions = factory_});
  blank.ConfigureWeb("/bin/sh", "/tmp/web-rt");
  ASSERT_TRUE(PickWebElement(ctx_, blank, "http://x/", "", std::chrono::seconds(1), clock));
  EXPECT_EQ(Fake(1)->config.RuntimeDirectory, "/tmp/web-rt/picker/" + shortID(""));

  NativeSoftwareRobotRuntime unconfigured({.web_sessions = factory_});
  EXPECT_EQ(PickWebElement(ctx_, unconfigured, "http://x/", "http://x", std::chrono::seconds(1), clock)
                .error()
                .text(),
            kWebRuntimeNotConfigured);
}

TEST_F(WebPoolTest, LoginWindowWaitsForTheUser) {
  InstantClock clock;
  int sleeps = 0;
  factory_->prepare = [&](FakeWebSession& s) {
    clock.on_sleep = [&sleeps, &s](int64_t) {
      if (++sleeps == 12) s.authenticated = true;  // the user finishes the login
    };
  };
  auto login = OpenWebLoginSession(ctx_, *runtime_, "http://erp.example/login", "http://erp.example", true,
                                   true, clock);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(*login->FindBool("authenticated"), true);
  const auto calls = Fake(0)->Calls();
  EXPECT_EQ(calls[0], "ClearAuthSession");
  // The banner is shown at first and again after every fifth check.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ShowBanner"), 3);
  EXPECT_EQ(calls.back(), "RemoveBanner");

  // Without waiting, no login answers at once and the banner stays.
  clock.on_sleep = nullptr;
  Fake(0)->authenticated = false;
  auto quick = OpenWebLoginSession(ctx_, *runtime_, "http://erp.example/login", "http://erp.example", false,
                                   false, clock);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick->FindBool("authenticated"), false);
  EXPECT_EQ(Fake(0)->Calls().back(), "ShowBanner");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
