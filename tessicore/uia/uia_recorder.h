// UiaRecorder: one recording of the user's actions in a target window. Its thread
// subscribes to invoked, selected and value/toggle events of the window, installs the
// input hooks, polls the left button, and turns everything into RecordedUiaEvents;
// every new action passes the merge step against the last event (see README.md).
// The recorder queue stands in for the thread's message queue and exists before the
// thread starts, so a quit posted early is never lost.
//   auto r = std::make_unique<UiaRecorder>(backend, clock, scope);  r->Start(&code);
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tessicore/desktop/desktop_backend.h"
#include "tessicore/uia/uia_types.h"

namespace tessicore::uia {

// A message for the recording thread: quit, read the focused value (a key went up),
// or a left-button release seen by the mouse hook.
struct RecorderMessage {
  enum class Kind { kQuit, kFocusedValue, kLeftButtonUp } kind = Kind::kQuit;
  desktop::Point point;
};

class RecorderQueue {
 public:
  // Returns the message's ticket.
  uint64_t Post(RecorderMessage message);
  // Waits up to `timeout` for messages and takes all of them.
  std::vector<RecorderMessage> Wait(std::chrono::milliseconds timeout);
  // The recording thread has handled every message up to the ticket (or is ending).
  void MarkHandled(uint64_t ticket);
  void MarkAllHandled();
  // Blocks until the ticket is handled, `timeout` at most.
  void WaitHandled(uint64_t ticket, std::chrono::milliseconds timeout);
  // The last ticket of the batch the latest Wait took (recording thread only).
  uint64_t last_batch_end() const { return last_batch_end_; }

 private:
  std::mutex mu_;  // guards messages_, posted_, handled_
  std::condition_variable cv_;
  std::condition_variable handled_cv_;
  std::deque<RecorderMessage> messages_;
  uint64_t posted_ = 0;
  uint64_t handled_ = 0;
  uint64_t last_batch_end_ = 0;  // recording thread only
};

// 3 for the control types a user acts on, 1 for text and window, else 2 with an
// automation id and 1 without.
int LocatorQuality(const UiaLocator& locator);

class UiaRecorder {
 public:
  UiaRecorder(desktop::DesktopBackend& backend, const base::Clock& clock, const UiaScope& scope);
  ~UiaRecorder();  // ends the thread if it still runs
  UiaRecorder(const UiaRecorder&) = delete;
  UiaRecorder& operator=(const UiaRecorder&) = delete;

  // Starts the thread and waits (5 s at most) for its start-up. On failure the thread
  // has ended and its subscriptions are gone; the error is the code.
  [[nodiscard]] base::Status Start();
  // Clears active, posts quit, joins.
  void End();
  bool active() const { return active_.load(); }
  std::vector<RecordedUiaEvent> TakeEvents();

  // The merge step; also called by the event handlers on backend threads.
  void AppendRecordingEvent(desktop::ElementRef element, const std::string& action_type, std::string value,
                            bool value_redacted = false);
  void RecordClickAtPoint(desktop::Point point);
  void RecordFocusedValue();
  RecorderQueue& queue() { return queue_; }

 private:
  void RecordingThreadMain();
  void ReleaseRecordingSubscriptions();

  desktop::DesktopBackend& backend_;
  const base::Clock& clock_;
  uint64_t native_window_;
  uint32_t expected_process_id_;
  desktop::ElementRef window_element_ = 0;
  std::atomic<bool> active_{false};
  std::mutex mu_;  // guards events_, next_sequence_, start_done_, start_error_
  std::condition_variable started_;
  bool start_done_ = false;
  std::string start_error_;
  std::vector<RecordedUiaEvent> events_;
  int64_t next_sequence_ = 1;
  RecorderQueue queue_;
  std::thread thread_;
  std::atomic<bool> thread_started_{false};
  class Handler;
  std::unique_ptr<Handler> invoke_handler_, select_handler_, property_handler_;
  uint64_t invoke_subscription_ = 0, select_subscription_ = 0, property_subscription_ = 0, hooks_ = 0;
};

}  // namespace tessicore::uia
