#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/json/text_form.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::BrowserConfig;
using testing::FixtureApp;
using testing::Text;

constexpr std::string_view kPickerShown = "!!document.getElementById('__lunari_picker_banner')";
constexpr std::string_view kPickerGone =
    "!document.getElementById('__lunari_picker_banner') && !document.getElementById('__lunari_picker_box')";

class Helpers : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    StartSession(BrowserConfig(runtime_, app_.url("/console.html"), app_.origin()));
    ASSERT_TRUE(session_);
    ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.querySelectorAll('#rows tr').length > 0"));
  }
  // A real mouse click of the browser at the centre of the element.
  void ClickAt(std::string_view id) {
    const double x = std::stod(Eval("(function(r){return r.left + r.width / 2;})(document.getElementById('" +
                                    std::string(id) + "').getBoundingClientRect())"));
    const double y = std::stod(Eval("(function(r){return r.top + r.height / 2;})(document.getElementById('" +
                                    std::string(id) + "').getBoundingClientRect())"));
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      json::Object e{{"type", type}, {"x", x}, {"y", y}};
      if (std::string_view(type) != "mouseMoved") {
        e.Set("button", "left");
        e.Set("clickCount", 1);
      }
      ASSERT_TRUE(session_->Call(ctx_, "Input.dispatchMouseEvent", e).has_value());
    }
  }
  // Runs the picker on its own thread while the test drives the page.
  base::Result<json::Object> Pick(const std::function<void()>& drive,
                                  std::chrono::milliseconds timeout = 60s) {
    base::Result<json::Object> out = base::Fail("not_run");
    std::thread picker([&] { out = session_->PickElement(ctx_, timeout); });
    if (testing::WaitForPage(*session_, ctx_, kPickerShown)) drive();
    picker.join();
    return out;
  }
};

TEST_F(Helpers, PickerRecordsTheClickedControlAndSwallowsTheClick) {
  struct Case {
    const char* id;
    const char* selector;
    const char* action;
    const char* label;
    const char* button_text;
  };
  const Case cases[] = {
      {"add", "#add", "invoke", "", "新增"},
      {"q-name", "#q-name", "set_value", "名称", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto picked = Pick([&] { ClickAt(c.id); });
    ASSERT_TRUE(picked.has_value()) << picked.error().text();
    EXPECT_EQ(Text(*picked, "status"), "picked");
    EXPECT_EQ(Text(*picked, "selector"), c.selector);
    EXPECT_EQ(Text(*picked, "recommended_action"), c.action);
    EXPECT_EQ(Text(*picked, "field_label"), c.label);
    EXPECT_EQ(Text(*picked, "button_text"), c.button_text);
    EXPECT_EQ(Text(*picked, "in_table_row"), "false");
    EXPECT_TRUE(Text(*picked, "screenshot_data_url").starts_with("data:image/png;base64,iVBOR"));
    EXPECT_EQ(Eval(std::string(kPickerGone)), "true");
  }
  EXPECT_EQ(Eval("document.getElementById('dialog').classList.contains('hidden')"), "true")
      << "the picking click never reached the page";
}

TEST_F(Helpers, PickerEndsOnEscapeOnTimeoutAndOffTheOrigin) {
  auto cancelled = Pick([&] {
    ASSERT_TRUE(session_
                    ->Call(ctx_, "Input.dispatchKeyEvent",
                           json::Object{{"type", "keyDown"},
                                        {"key", "Escape"},
                                        {"code", "Escape"},
                                        {"windowsVirtualKeyCode", 27}})
                    .has_value());
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().text(), kErrPickerCancelled);
  EXPECT_EQ(Eval(std::string(kPickerGone)), "true");

  auto late = session_->PickElement(ctx_, 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), kErrPickerTimeout);
  EXPECT_EQ(Eval(std::string(kPickerGone)), "true");

  FixtureApp elsewhere;
  ASSERT_TRUE(
      session_->Call(ctx_, "Page.navigate", json::Object{{"url", elsewhere.url("/other.html")}}).has_value());
  ASSERT_TRUE(testing::WaitForPage(*session_, ctx_, "document.title === 'Other'"));
  auto outside = session_->PickElement(ctx_, 300ms);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), kErrNavigationOutOfScope);
}

TEST_F(Helpers, CaptchaIsDetectedAndSolvedFromTheExpectedCode) {
  auto none = session_->InspectOrPrepareCaptcha(ctx_, false);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(Text(*none, "present"), "false");
  EXPECT_EQ(none->Find("screenshot_data_url"), nullptr);

  Open("/portal.html", "document.readyState === 'complete' && document.title === '门户首页'");
  auto seen = session_->InspectOrPrepareCaptcha(ctx_, true);
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ(Text(*seen, "present"), "true");
  EXPECT_EQ(Text(*seen, "kind"), "sms");
  EXPECT_EQ(Text(*seen, "can_send_sms"), "true");
  EXPECT_EQ(Text(*seen, "expected_hint"), "Ab12");
  EXPECT_TRUE(Text(*seen, "screenshot_data_url").starts_with("data:image/png;base64,"));

  struct Case {
    const char* action;
    const char* code;
    const char* resolved;
    const char* error;
  };
  const Case cases[] = {
      {"submit", "", "false", "请输入验证码后再点击提交。"},
      {"submit", "xy99", "false", "输入的验证码与图片不一致（不区分大小写），请核对或点击“换一张”重试。"},
      {"refresh_captcha", "", "false", "<nil>"},
      {"submit", " aB12 ", "true", "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.code);
    auto r = session_->InteractCaptcha(ctx_, c.action, c.code);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Text(*r, "resolved"), c.resolved);
    EXPECT_EQ(Text(*r, "error"), c.error);
    EXPECT_EQ(r->Find("screenshot_data_url") != nullptr, std::string_view(c.resolved) == "false");
  }
  EXPECT_EQ(Eval("document.getElementById('code').value"), "aB12");
  auto after = session_->InspectOrPrepareCaptcha(ctx_, false);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Text(*after, "verified"), "true");
  EXPECT_EQ(Text(*after, "present"), "false");
}

TEST_F(Helpers, ListTablesBannersAndAClosedSession) {
  Open("/portal.html", "document.readyState === 'complete' && document.title === '门户首页'");
  auto data = session_->ExtractPageData(ctx_);
  ASSERT_TRUE(data.has_value() && data->has_value());
  const auto& table = (*data)->FindArray("tables")->front().AsObject();
  EXPECT_EQ(Text(table, "columns"), "[序号 栏目/分类 标题内容 时间/摘要 链接地址]");
  EXPECT_EQ(Text(table, "row_count"), "2");
  const auto& first = table.FindArray("records")->front().AsObject();
  EXPECT_EQ(Text(first, "栏目/分类"), "通知公告");
  EXPECT_EQ(Text(first, "标题内容"), "关于系统升级的通知");
  EXPECT_EQ(Text(first, "时间/摘要"), "2026-03-05");
  EXPECT_EQ(Text(table.FindArray("records")->back().AsObject(), "时间/摘要"), "已发布");

  session_->ShowLoginPromptBanner(ctx_);
  session_->ShowLoginPromptBanner(ctx_);
  EXPECT_EQ(Eval("document.querySelectorAll('#__lunari_login_banner').length"), "1");
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('__lunari_login_banner')).pointerEvents"), "none");
  session_->RemoveLoginPromptBanner(ctx_);
  EXPECT_EQ(Eval("document.querySelectorAll('#__lunari_login_banner').length"), "0");

  ASSERT_TRUE(session_->Close().has_value());
  EXPECT_EQ(session_->DetectLoggedInIdentity(ctx_), "");
  auto cleared = session_->ClearAuthSession(ctx_);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().text(), kErrSessionClosed);
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
