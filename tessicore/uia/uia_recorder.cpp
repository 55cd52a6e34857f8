#include "tessicore/uia/uia_recorder.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tessicore/uia/software_robot_uia_adapter.h"

namespace tessicore::uia {
namespace {

using desktop::ElementRef;

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kLoopWait = std::chrono::milliseconds(25);
constexpr int64_t kValueMergeMs = 2500;
constexpr int64_t kDuplicateMs = 250;
constexpr int64_t kInvokeMergeMs = 350;

// The recorder whose hooks are installed; the hook procedures get no context of their own.
std::atomic<UiaRecorder*> recording_slot{nullptr};

// The low-level hook procedures: a left-button release is recorded on the recording
// thread; a key release makes that thread read the focused element's value. Like a
// low-level hook, the input waits until the recording thread has handled it (bounded,
// so an ending recorder cannot hold the desktop).
class HookProcs : public desktop::InputHookSink {
 public:
  void OnLeftButtonUp(desktop::Point point) override {
    Deliver({RecorderMessage::Kind::kLeftButtonUp, point});
  }
  void OnKeyUp() override { Deliver({RecorderMessage::Kind::kFocusedValue, {}}); }

 private:
  static void Deliver(RecorderMessage message) {
    UiaRecorder* r = recording_slot.load();
    if (!r) return;
    const uint64_t ticket = r->queue().Post(message);
    r->queue().WaitHandled(ticket, std::chrono::seconds(2));
  }
};
HookProcs hook_procs;

int64_t UnixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SystemNow().time_since_epoch()).count();
}

}  // namespace

// One subscription's handler: an automation event with its action, or value/toggle changes.
class UiaRecorder::Handler : public desktop::DesktopEventSink {
 public:
  Handler(UiaRecorder* recorder, std::string action_type)
      : recorder_(recorder), action_type_(std::move(action_type)) {}
  void OnAutomationEvent(ElementRef sender, int) override {
    recorder_->AppendRecordingEvent(sender, action_type_, "");
  }
  void OnPropertyChanged(ElementRef sender, int property_id, const desktop::PropertyValue& value) override {
    using Type = desktop::PropertyValue::Type;
    if (property_id == desktop::kValuePropertyId) {
      recorder_->AppendRecordingEvent(sender, "set_value",
                                      value.type == Type::kString ? std::string(value.text) : std::string());
    } else if (property_id == desktop::kToggleStatePropertyId) {
      // On and Indeterminate both count as true.
      recorder_->AppendRecordingEvent(sender, "toggle",
                                      value.type == Type::kInt && value.number != 0 ? "true" : "false");
    }
  }

 private:
  UiaRecorder* recorder_;
  std::string action_type_;
};

uint64_t RecorderQueue::Post(RecorderMessage message) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
    ticket = ++posted_;
  }
  cv_.notify_one();
  return ticket;
}

void RecorderQueue::MarkHandled(uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    handled_ = std::max(handled_, ticket);
  }
  handled_cv_.notify_all();
}

void RecorderQueue::MarkAllHandled() {
  {
    std::lock_guard lock(mu_);
    handled_ = UINT64_MAX;
  }
  handled_cv_.notify_all();
}

void RecorderQueue::WaitHandled(uint64_t ticket, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  handled_cv_.wait_for(lock, timeout, [&] { return handled_ >= ticket; });
}

std::vector<RecorderMessage> RecorderQueue::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return !messages_.empty(); });
  std::vector<RecorderMessage> out(messages_.begin(), messages_.end());
  messages_.clear();
  // Tickets are consecutive, so the batch ends at posted_.
  last_batch_end_ = posted_;
  return out;
}

int LocatorQuality(const UiaLocator& locator) {
  switch (locator.control_type) {
    case 50000:
    case 50002:
    case 50003:
    case 50004:
    case 50005:
    case 50007:
    case 50011:
    case 50013:
    case 50019:
      return 3;
    case 50020:
    case 50032:
      return 1;
    default:
      return locator.automation_id.empty() ? 1 : 2;
  }
}

UiaRecorder::UiaRecorder(desktop::DesktopBackend& backend, const base::Clock& clock, const UiaScope& scope)
    : backend_(backend),
      clock_(clock),
      native_window_(scope.native_window),
      expected_process_id_(scope.expected_process_id) {}

UiaRecorder::~UiaRecorder() { End(); }

base::Status UiaRecorder::Start() {
  thread_ = std::thread([this] { RecordingThreadMain(); });
  std::string code;
  {
    std::unique_lock lock(mu_);
    if (!started_.wait_for(lock, kStartTimeout, [this] { return start_done_; })) {
      start_error_ = "software_robot_recording_start_timeout";
    }
    if (start_error_.empty() && active_.load()) return base::Ok();
    code = start_error_.empty() ? "software_robot_recording_start_failed" : start_error_;
  }
  End();
  return base::Fail(code);
}

void UiaRecorder::End() {
  active_.exchange(false);
  queue_.Post({RecorderMessage::Kind::kQuit, {}});
  if (thread_.joinable()) thread_.join();
}

std::vector<RecordedUiaEvent> UiaRecorder::TakeEvents() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void UiaRecorder::RecordingThreadMain() {
  window_element_ = backend_.ElementFromWindow(native_window_);
  bool ok = window_element_ != 0;
  if (ok) {
    invoke_handler_ = std::make_unique<Handler>(this, "invoke");
    select_handler_ = std::make_unique<Handler>(this, "select");
    property_handler_ = std::make_unique<Handler>(this, "");
    invoke_subscription_ =
        backend_.SubscribeAutomationEvent(window_element_, desktop::kInvokedEventId, invoke_handler_.get());
    ok = invoke_subscription_ != 0;
  }
  if (ok) {
    select_subscription_ = backend_.SubscribeAutomationEvent(
        window_element_, desktop::kElementSelectedEventId, select_handler_.get());
    ok = select_subscription_ != 0;
  }
  if (ok) {
    property_subscription_ = backend_.SubscribePropertyChanged(
        window_element_, {desktop::kValuePropertyId, desktop::kToggleStatePropertyId},
        property_handler_.get());
    ok = property_subscription_ != 0;
  }
  if (ok) {
    UiaRecorder* expected = nullptr;
    ok = recording_slot.compare_exchange_strong(expected, this);
  }
  if (ok) {
    hooks_ = backend_.InstallInputHooks(&hook_procs);
    ok = hooks_ != 0;
  }
  {
    std::lock_guard lock(mu_);
    start_done_ = true;
    if (ok) {
      active_.exchange(true);
    } else {
      start_error_ = "software_robot_recording_event_subscription_failed";
    }
  }
  started_.notify_all();
  if (!ok) {
    active_.exchange(false);
    queue_.MarkAllHandled();
    ReleaseRecordingSubscriptions();
    return;
  }
  for (;;) {
    auto messages = queue_.Wait(kLoopWait);
    const uint64_t batch_end = queue_.last_batch_end();
    if (backend_.ConsumeLeftButtonPressed()) {
      if (auto cursor = backend_.CursorPosition()) RecordClickAtPoint(*cursor);
    }
    for (const RecorderMessage& m : messages) {
      switch (m.kind) {
        case RecorderMessage::Kind::kQuit:
          active_.exchange(false);
          // Release waiting hooks before unhooking, which waits for them.
          queue_.MarkAllHandled();
          ReleaseRecordingSubscriptions();
          return;
        case RecorderMessage::Kind::kFocusedValue:
          RecordFocusedValue();
          break;
        case RecorderMessage::Kind::kLeftButtonUp:
          RecordClickAtPoint(m.point);
          break;
      }
    }
    queue_.MarkHandled(batch_end);
  }
}

void UiaRecorder::ReleaseRecordingSubscriptions() {
  UiaRecorder* self = this;
  recording_slot.compare_exchange_strong(self, nullptr);
  if (hooks_) backend_.RemoveInputHooks(std::exchange(hooks_, 0));
  if (invoke_subscription_) backend_.Unsubscribe(std::exchange(invoke_subscription_, 0));
  if (select_subscription_) backend_.Unsubscribe(std::exchange(select_subscription_, 0));
  if (property_subscription_) backend_.Unsubscribe(std::exchange(property_subscription_, 0));
  window_element_ = 0;
}

void UiaRecorder::RecordClickAtPoint(desktop::Point point) {
  if (!active_.load()) return;
  const uint64_t window = backend_.WindowFromPoint(point);
  if (window == 0 || backend_.WindowProcessId(window) != expected_process_id_) return;
  const ElementRef element = backend_.ElementFromPoint(point);
  if (element == 0) return;
  const auto info = backend_.Describe(element);
  const uint32_t patterns = info ? info->patterns : 0;
  const char* action = "invoke";
  if (patterns & desktop::kInvokePattern)
    action = "invoke";
  else if (patterns & desktop::kSelectionItemPattern)
    action = "select";
  else if (patterns & desktop::kTogglePattern)
    action = "toggle";
  AppendRecordingEvent(element, action, "");
}

void UiaRecorder::RecordFocusedValue() {
  if (!active_.load()) return;
  const ElementRef element = backend_.FocusedElement();
  if (element == 0) return;
  const auto info = backend_.Describe(element);
  if (!info || info->process_id != expected_process_id_) return;
  const auto value = backend_.Value(element);
  if (!value) return;
  AppendRecordingEvent(element, "set_value", *value);
}

void UiaRecorder::AppendRecordingEvent(ElementRef element, const std::string& action_type, std::string value,
                                       bool value_redacted) {
  if (!active_.load() || element == 0) return;
  const auto info = backend_.Describe(element);
  if (!info || info->process_id != expected_process_id_) return;
  bool is_password = false;
  const UiaLocator locator = DescribeElement(backend_, element, &is_password);
  if (locator.automation_id.empty() && locator.name.empty() && locator.control_type == 0) return;
  if (is_password) {
    value.clear();
    value_redacted = true;
  }
  const int64_t now = UnixMillis(clock_);

  std::lock_guard lock(mu_);
  if (!events_.empty()) {
    RecordedUiaEvent& last = events_.back();
    // A clock that stepped back (negative delta) counts as inside the first two windows.
    const int64_t delta = now - last.occurred_at_unix_ms;
    const bool same = action_type == last.action_type &&
                      locator.automation_id == last.locator.automation_id &&
                      locator.name == last.locator.name;
    if (same && action_type == "set_value" && delta <= kValueMergeMs) {
      last.value = std::move(value);
      last.value_redacted = value_redacted;
      last.occurred_at_unix_ms = now;
      return;
    }
    if (same && action_type != "set_value" && delta <= kDuplicateMs) return;
    if (action_type == "invoke" && last.action_type == "invoke" && delta >= 0 && delta <= kInvokeMergeMs) {
      if (LocatorQuality(last.locator) < LocatorQuality(locator)) {
        last.locator = locator;
        last.occurred_at_unix_ms = now;
      }
      return;
    }
  }
  events_.push_back(
      RecordedUiaEvent{next_sequence_++, action_type, locator, std::move(value), value_redacted, now});
}

}  // namespace tessicore::uia
