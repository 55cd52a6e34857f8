/*
 * Drives a real browser on a local test page and checks that what a person does there comes back
 * from DrainRecording as numbered, chained receipts. The fixture starts a session on the recorder
 * page, and its helpers send mouse and text input through the session's Call, so the page sees
 * input events and not script calls. One test covers recording without permission to commit, the
 * other recording with it, across a navigation and after a stop. In both, StartRecording has to
 * come before the input that should be recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/domain/webautomation/session.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/json/text_form.h"

namespace apps::marrowfin::domain::webautomation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recorder : public testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check a
    // session would be started on a failed fixture.
    if (HasFatalFailure()) return;
    StartSession(AppConfig("/recorder.html", true));
  }
  // A person's click: real mouse input at the element's centre.
  void ClickAt(std::string_view selector) {
    // The selector is pasted between single quotes, so it must not contain any itself; attribute
    // values are written without quotes, as in [data-testid=vip].
    auto v = session_->Evaluate(
        ctx_, "(function(){var r=document.querySelector(" + std::string("'") + std::string(selector) +
                  "').getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];})()");
    ASSERT_TRUE(v.has_value() && v->has_value()) << selector;
    const auto& xy = (*v)->AsArray();
    // A click needs both halves at the same point: the browser makes it from a press and a
    // release.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      ASSERT_TRUE(session_
                      ->Call(ctx_, "Input.dispatchMouseEvent",
                             base::json::Object{{"type", type},
                                                {"x", xy[0].AsNumber().AsDouble()},
                                                {"y", xy[1].AsNumber().AsDouble()},
                                                {"button", "left"},
                                                {"clickCount", 1}})
                      .has_value());
    }
  }
  // The text goes in as a whole, without key events, and the blur then ends the edit as when a
  // person leaves the field.
  void Type(std::string_view selector, std::string_view text) {
    // Focus by keyboard (a click on the field would be recorded as an action of its own).
    ASSERT_NE(Eval("document.querySelector('" + std::string(selector) + "').focus(); true"), "<error>");
    ASSERT_TRUE(session_->Call(ctx_, "Input.insertText", base::json::Object{{"text", std::string(text)}})
                    .has_value());
    ASSERT_NE(Eval("document.activeElement.blur(); true"), "<error>");
  }
};

TEST_F(Recorder, CapturesActionsAndDrainsThemAsReceipts) {
  // Draining a page that has no recorder yet must succeed.
  auto empty = session_->DrainRecording(ctx_);
  ASSERT_TRUE(empty.status.has_value());
  ASSERT_TRUE(session_->StartRecording(ctx_, false).has_value());
  EXPECT_TRUE(session_->DrainRecording(ctx_).actions.empty());

  Type("#name", "Ada Lovelace");
  // The typed value never enters the queue (its state lists text fields as redacted).
  EXPECT_EQ(Eval("sessionStorage.getItem('__lunariRecorderQueue').indexOf('Ada') < 0 && "
                 "sessionStorage.getItem('__lunariRecorderQueue').indexOf('redacted') > 0"),
            "true");
  ClickAt("[data-testid=vip]");
  // Opening the list and picking an entry are two clicks but one select action. The five inputs
  // from Type to #refresh therefore give four receipts.
  ClickAt("#level");
  ClickAt(".el-select-dropdown__item:nth-child(2)");
  ClickAt("#refresh");
  auto drained = session_->DrainRecording(ctx_);
  ASSERT_TRUE(drained.status.has_value()) << drained.status.error().text();
  ASSERT_EQ(drained.actions.size(), 4u);
  const auto& fill = drained.actions[0].receipt;
  EXPECT_EQ(fill.receipt_ref, "local://lunari-web/receipts/000001.json");
  EXPECT_EQ(fill.screenshot_ref, "local://lunari-web/screenshots/000001-0.png");
  EXPECT_EQ(fill.tool, "web_fill");
  EXPECT_EQ(fill.parameter_name, "Customer_name");
  EXPECT_EQ(base::json::DefaultText(fill.target_hint.Find("selector")), "#name");
  // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(drained.actions[0].screenshot_png.substr(1, 3), "PNG");
  const auto& toggle = drained.actions[1].receipt;
  EXPECT_EQ(toggle.action_type, "toggle");
  EXPECT_EQ(toggle.tool, "web_click");
  EXPECT_EQ(base::json::DefaultText(toggle.target_hint.Find("selector")), "input[data-testid=\"vip\"]");
  const auto& select = drained.actions[2].receipt;
  EXPECT_EQ(select.action_type, "select");
  EXPECT_EQ(select.parameter_name, "Level");
  EXPECT_EQ(drained.actions[3].receipt.tool, "web_click");
  EXPECT_EQ(drained.actions[3].receipt.sequence, 4);
  // The toggle starts from the state the fill left behind.
  EXPECT_EQ(drained.actions[1].receipt.before_state_hash, drained.actions[0].receipt.after_state_hash);
  // A drain empties the queue, so the same actions are not reported twice.
  EXPECT_EQ(session_->DrainRecording(ctx_).actions.size(), 0u);

  // An unauthorised commit is cancelled in the page and fails the drain after the
  // actions before it.
  ClickAt("#refresh");
  // Nothing is saved, and the refresh click queued before it is the single action the failed drain
  // still returns.
  ClickAt("#save");
  EXPECT_EQ(Eval("document.getElementById('saved').textContent"), "no");
  auto blocked = session_->DrainRecording(ctx_);
  ASSERT_FALSE(blocked.status.has_value());
  EXPECT_EQ(blocked.status.error().text(), kErrCommitNotAuthorized);
  EXPECT_EQ(blocked.actions.size(), 1u);
}

TEST_F(Recorder, AuthorisedCommitsProceedAndQueueSurvivesNavigation) {
  ASSERT_TRUE(session_->StartRecording(ctx_, true).has_value());
  ClickAt("#save");
  EXPECT_EQ(Eval("document.getElementById('saved').textContent"), "yes");
  ClickAt("#next");
  // Polls until the new document has loaded. If the test's time runs out first, the loop ends and
  // the checks below fail.
  while (!ctx_.Done() && Eval("document.readyState === 'complete' && document.title") != "Other")
    ctx_.WaitFor(50ms);
  // The recorder is present in a document that StartRecording never evaluated it in, so the
  // registered script put it there.
  EXPECT_EQ(Eval("window.__lunariRecorderInstalled === true"), "true");
  auto drained = session_->DrainRecording(ctx_);
  ASSERT_TRUE(drained.status.has_value()) << drained.status.error().text();
  // The save click was made in the document that has since been left, yet it arrives first and in
  // order.
  ASSERT_EQ(drained.actions.size(), 2u);
  EXPECT_EQ(drained.actions[0].receipt.tool, "web_commit");
  EXPECT_TRUE(drained.actions[0].receipt.side_effect);
  EXPECT_EQ(drained.actions[0].receipt.authorization_ref, "commit-1");
  EXPECT_EQ(drained.actions[1].receipt.tool, "web_click");

  // Stopping removes the listeners now and the script from later documents.
  ASSERT_TRUE(session_->StopRecording(ctx_).has_value());
  // A fresh load of the recorder page shows that the script is no longer registered, which
  // checking the current document could not show.
  ASSERT_TRUE(session_->Call(ctx_, "Page.navigate", base::json::Object{{"url", app_.url("/recorder.html")}})
                  .has_value());
  while (!ctx_.Done() && Eval("document.readyState === 'complete' && document.title") != "Record")
    ctx_.WaitFor(50ms);
  EXPECT_EQ(Eval("window.__lunariRecorderInstalled === true"), "false");
  ClickAt("#refresh");
  // With no recorder in the page the click leaves nothing to drain, and the drain itself still
  // works.
  EXPECT_TRUE(session_->DrainRecording(ctx_).actions.empty());
}

}  // namespace
}  // namespace apps::marrowfin::domain::webautomation
