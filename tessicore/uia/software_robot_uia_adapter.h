// SoftwareRobotUiaAdapter: the native core's one contact with desktop applications,
// shared by every front end through the bridge skill. Lists top-level windows, captures
// a window, finds and invokes elements inside a scope (window, owning process,
// authorization receipt), records one invoke with evidence around it, and owns the one
// action recording (uia_recorder.h). All of it goes through a DesktopBackend; without
// one the adapter is unavailable and reports "software_robot_uia_service_unavailable".
//   SoftwareRobotUiaAdapter adapter(backend);
//   WindowCapture c = adapter.CaptureWindow(scope);  // c.error_code empty on success
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tessicore/desktop/desktop_backend.h"
#include "tessicore/uia/uia_types.h"

namespace tessicore::uia {

class UiaRecorder;

// A window side may be 1 to kMaxCaptureSide pixels, and the whole capture at most
// kMaxCapturePixels (32 Mi pixels: 128 MiB of BGRA, a 7680 x 4320 screen fits) or the
// capture fails with "software_robot_screenshot_bounds_invalid". A 16384 x 16384
// capture would hold 1 GiB of pixels and its 1.3 GiB Base64 reply at once.
inline constexpr int32_t kMaxCaptureSide = 16384;
inline constexpr int64_t kMaxCapturePixels = int64_t{1} << 25;

class SoftwareRobotUiaAdapter {
 public:
  // `backend` may be null (then unavailable); `clock` stamps recorded actions and must
  // outlive the adapter.
  explicit SoftwareRobotUiaAdapter(std::shared_ptr<desktop::DesktopBackend> backend,
                                   const base::Clock& clock = base::RealClock());
  ~SoftwareRobotUiaAdapter();
  SoftwareRobotUiaAdapter(const SoftwareRobotUiaAdapter&) = delete;
  SoftwareRobotUiaAdapter& operator=(const SoftwareRobotUiaAdapter&) = delete;

  bool IsAvailable() const { return backend_ != nullptr; }
  const std::string& InitError() const { return init_error_; }

  // Visible, unowned, titled windows of a process, sorted by title bytes.
  std::vector<NativeWindowInfo> ListWindows() const;
  WindowCapture CaptureWindow(const UiaScope& scope) const;
  // Fails with the code when nothing matches or the scope fails.
  [[nodiscard]] base::Status ResolveElement(const UiaScope& scope, const UiaLocator& locator) const;
  InvokeOutcome InvokeElement(const UiaScope& scope, const UiaLocator& locator) const;
  std::vector<ObservedElement> ObserveElements(const UiaScope& scope, size_t bound) const;
  RecordInvokeResult RecordInvoke(const UiaScope& scope, const UiaLocator& locator, size_t bound) const;

  [[nodiscard]] base::Status StartRecording(const UiaScope& scope);
  // The events recorded so far; "software_robot_recording_not_active" without a recording.
  [[nodiscard]] base::Result<std::vector<RecordedUiaEvent>> DrainRecording();
  // Ends the recording and gives its remaining events (error as DrainRecording).
  [[nodiscard]] base::Result<std::vector<RecordedUiaEvent>> StopRecording();
  bool IsRecording() const;

 private:
  // "" when the scope holds, else the code: empty receipt or window/owner mismatch.
  std::string CheckScope(const UiaScope& scope, const char* receipt_code) const;
  desktop::ElementRef FindElement(uint64_t window, const UiaLocator& locator) const;

  std::shared_ptr<desktop::DesktopBackend> backend_;
  const base::Clock& clock_;
  std::string init_error_;
  mutable std::mutex recording_mu_;  // guards recording_ (start, drain, stop, status)
  std::unique_ptr<UiaRecorder> recording_;
};

// The locator and password flag of an element; empty for none.
UiaLocator DescribeElement(const desktop::DesktopBackend& backend, desktop::ElementRef element,
                           bool* is_password);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace tessicore::uia
