// The recording's checks and merge windows, with the clock injected.
#include "tessicore/uia/uia_recorder.h"

#include <gtest/gtest.h>

#include "tessicore/desktop/fixture_desktop.h"
#include "tessicore/uia/software_robot_uia_adapter.h"

namespace tessicore::uia {
namespace {

using namespace std::chrono_literals;

const std::string kFixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";

// The error text of a failed step; "" when it succeeded.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().text();
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = desktop::FixtureDesktop::LoadFile(kFixture);
    ASSERT_TRUE(desktop) << desktop.error().text();
    desktop_ = *desktop;
    UiaScope scope;
    scope.native_window = 1001;
    scope.expected_process_id = 4242;
    scope.authorization_receipt = "r";
    recorder_ = std::make_unique<UiaRecorder>(*desktop_, clock_, scope);
    const auto started = recorder_->Start();
    ASSERT_TRUE(started) << started.error().text();
  }
  void TearDown() override { recorder_.reset(); }

  desktop::ElementRef Element(const std::string& automation_id, const std::string& name = "") {
    for (auto e : desktop_->Subtree(desktop_->ElementFromWindow(1001))) {
      auto info = desktop_->Describe(e);
      if (info && info->automation_id == automation_id && (name.empty() || info->name == name)) return e;
    }
    ADD_FAILURE() << automation_id;
    return 0;
  }

  // action@automation_id=value (sequence) per event
  std::string Events() {
    std::string out;
    for (const auto& e : recorder_->TakeEvents()) {
      out += std::to_string(e.sequence) + ":" + e.action_type + "@" +
             (e.locator.automation_id.empty() ? e.locator.name : e.locator.automation_id);
      if (!e.value.empty()) out += "=" + e.value;
      if (e.value_redacted) out += "(redacted)";
      out += " ";
    }
    return out;
  }

  base::FakeClock clock_;
  std::shared_ptr<desktop::FixtureDesktop> desktop_;
  std::unique_ptr<UiaRecorder> recorder_;
};

TEST_F(RecorderTest, TypingMergesWithinTwoAndAHalfSeconds) {
  const auto edit = Element("customer");
  recorder_->AppendRecordingEvent(edit, "set_value", "h");
  clock_.Advance(2500ms);
  recorder_->AppendRecordingEvent(edit, "set_value", "he");
  clock_.Advance(2500ms);
  recorder_->AppendRecordingEvent(edit, "set_value", "hel");
  const int64_t merged_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SystemNow().time_since_epoch()).count();
  clock_.Advance(2501ms);
  recorder_->AppendRecordingEvent(edit, "set_value", "help");
  const auto events = recorder_->TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, "hel");
  EXPECT_EQ(events[0].occurred_at_unix_ms, merged_at);
  EXPECT_EQ(events[1].value, "help");
  EXPECT_EQ(events[1].sequence, 2);
}

TEST_F(RecorderTest, DuplicatesAndInvokeMerges) {
  const auto save = Element("saveButton");
  const auto label = desktop_->ElementFromPoint({1, 0});  // the "Save" text label
  const auto row = Element("rowA");
  const auto agree = Element("agree");
  // Clicks on the same button 300 ms apart are one; 400 ms apart are two.
  recorder_->AppendRecordingEvent(save, "invoke", "");
  clock_.Advance(300ms);
  recorder_->AppendRecordingEvent(save, "invoke", "");
  clock_.Advance(400ms);
  recorder_->AppendRecordingEvent(save, "invoke", "");
  EXPECT_EQ(Events(), "1:invoke@saveButton 2:invoke@saveButton ");
  // A text label, then the button within 350 ms: one event that ends as the button.
  clock_.Advance(1s);
  recorder_->AppendRecordingEvent(label, "invoke", "");
  clock_.Advance(100ms);
  recorder_->AppendRecordingEvent(save, "invoke", "");
  // ... and never the other way round.
  clock_.Advance(1s);
  recorder_->AppendRecordingEvent(save, "invoke", "");
  clock_.Advance(100ms);
  recorder_->AppendRecordingEvent(label, "invoke", "");
  EXPECT_EQ(Events(), "3:invoke@saveButton 4:invoke@saveButton ");
  // Select and toggle duplicates only within 250 ms; the first toggle decides the value.
  recorder_->AppendRecordingEvent(row, "select", "");
  clock_.Advance(250ms);
  recorder_->AppendRecordingEvent(row, "select", "");
  clock_.Advance(251ms);
  recorder_->AppendRecordingEvent(row, "select", "");
  recorder_->AppendRecordingEvent(agree, "toggle", "");
  clock_.Advance(200ms);
  recorder_->AppendRecordingEvent(agree, "toggle", "true");
  EXPECT_EQ(Events(), "5:select@rowA 6:select@rowA 7:toggle@agree ");
  // A clock that stepped back counts as inside the window.
  recorder_->AppendRecordingEvent(row, "select", "");
  clock_.Set(base::Timestamp::FromSystem(clock_.SystemNow() - 10s));
  recorder_->AppendRecordingEvent(row, "select", "");
  EXPECT_EQ(Events(), "8:select@rowA ");
}

TEST_F(RecorderTest, DroppedRedactedAndDrained) {
  recorder_->AppendRecordingEvent(desktop_->ElementFromPoint({3, 1}), "invoke", "");  // no locator parts
  recorder_->AppendRecordingEvent(Element("pin"), "set_value", "1234");
  EXPECT_EQ(Events(), "1:set_value@pin(redacted) ");
  // After a drain nothing merges into drained events, and sequences go on.
  recorder_->AppendRecordingEvent(Element("pin"), "set_value", "12345");
  EXPECT_EQ(Events(), "2:set_value@pin(redacted) ");
}

TEST_F(RecorderTest, ClickThroughTheDesktopIsRecordedOnce) {
  // Mouse hook, button polling and the Invoked event all report the click; with the
  // clock standing still they fold into one event.
  ASSERT_EQ(desktop_->RunCommand(R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  ASSERT_EQ(desktop_->RunCommand(R"({"cmd":"click","element":"rowA"})"), R"({"ok":true})");
  ASSERT_EQ(desktop_->RunCommand(R"({"cmd":"click","element":"customer"})"), R"({"ok":true})");
  ASSERT_EQ(desktop_->RunCommand(R"({"cmd":"type","text":"ab"})"), R"({"ok":true})");
  recorder_->End();  // the queued hook messages are handled before the quit
  // A click on an edit field (no Invoke, SelectionItem or Toggle) counts as an invoke.
  EXPECT_EQ(Events(),
            "1:invoke@saveButton 2:set_value@status=Saved 3:select@rowA 4:invoke@customer "
            "5:set_value@customer=ab ");
}

TEST(RecorderAdapterTest, StartStopAndCodes) {
  const auto loaded = desktop::FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::shared_ptr<desktop::FixtureDesktop> desktop = *loaded;
  SoftwareRobotUiaAdapter adapter(desktop);
  UiaScope scope;
  scope.native_window = 1001;
  scope.expected_process_id = 4242;
  scope.authorization_receipt = "r";
  UiaScope wrong = scope;
  wrong.expected_process_id = 1;
  EXPECT_EQ(ErrorText(adapter.StartRecording(wrong)), "software_robot_target_scope_invalid");
  EXPECT_EQ(ErrorText(adapter.DrainRecording()), "software_robot_recording_not_active");
  ASSERT_EQ(ErrorText(adapter.StartRecording(scope)), "");
  EXPECT_TRUE(adapter.IsRecording());
  EXPECT_EQ(ErrorText(adapter.StartRecording(wrong)), "software_robot_recording_already_active");
  ASSERT_EQ(desktop->RunCommand(R"({"cmd":"click","element":"agree"})"), R"({"ok":true})");
  auto stopped = adapter.StopRecording();
  ASSERT_TRUE(stopped) << stopped.error().text();
  auto events = *stopped;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].action_type, "toggle");
  // The hooked click comes first and decides; the ToggleState change is its duplicate.
  EXPECT_EQ(events[0].value, "");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(adapter.IsRecording());
  EXPECT_EQ(ErrorText(adapter.StopRecording()), "software_robot_recording_not_active");
  // A new recording starts at 1 again.
  ASSERT_TRUE(adapter.StartRecording(scope));
  ASSERT_EQ(desktop->RunCommand(R"({"cmd":"set","element":"customer","value":"x"})"), R"({"ok":true})");
  events = adapter.StopRecording().value_or(std::vector<RecordedUiaEvent>{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, 1);
}

}  // namespace
}  // namespace tessicore::uia
