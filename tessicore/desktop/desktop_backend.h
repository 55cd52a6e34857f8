// DesktopBackend: what the UI Automation adapter needs of a desktop, in place of the
// Windows window, UI Automation, hook and capture functions: top-level windows, process
// image paths, window capture, element trees with their patterns, event subscriptions
// delivered on a backend thread, low-level input hooks and left-button polling.
// The Linux implementation is the fixture desktop (fixture_desktop.h).
//   for (const WindowRecord& w : backend.TopLevelWindows()) if (w.visible) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessicore::desktop {

using WindowHandle = uint64_t;  // 0 = none
using ElementRef = uint64_t;    // 0 = none

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
};

struct WindowRecord {
  WindowHandle handle = 0;
  WindowHandle owner = 0;
  uint32_t process_id = 0;
  bool visible = false;
  std::string title;
  Rect rect;
};

enum PatternBits : uint32_t {
  kInvokePattern = 1,
  kSelectionItemPattern = 2,
  kTogglePattern = 4,
  kValuePattern = 8,
};

struct ElementInfo {
  std::string name;
  std::string automation_id;
  int32_t control_type = 0;
  bool is_password = false;
  uint32_t process_id = 0;
  uint32_t patterns = 0;
};

// The automation event and property ids the recorder subscribes to.
inline constexpr int kInvokedEventId = 20009;
inline constexpr int kElementSelectedEventId = 20012;
inline constexpr int kValuePropertyId = 30045;
inline constexpr int kToggleStatePropertyId = 30086;

// A property's new value: a string (VT_BSTR), a 32-bit integer (VT_I4) or nothing.
// The text is valid for the call that hands it over only: a sink that keeps it copies it.
struct PropertyValue {
  enum class Type { kEmpty, kString, kInt } type = Type::kEmpty;
  std::string_view text;
  int32_t number = 0;
};

// Receives subscribed events on a backend thread; must not unsubscribe from inside.
class DesktopEventSink {
 public:
  virtual ~DesktopEventSink() = default;
  virtual void OnAutomationEvent(ElementRef sender, int event_id) = 0;
  virtual void OnPropertyChanged(ElementRef sender, int property_id, const PropertyValue& value) = 0;
};

// Low-level input hooks: a left button released at a screen point, any key released.
class InputHookSink {
 public:
  virtual ~InputHookSink() = default;
  virtual void OnLeftButtonUp(Point point) = 0;
  virtual void OnKeyUp() = 0;
};

enum class CaptureMethod { kRender, kCopy };

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // Every top-level window, hidden and owned ones included, topmost first.
  virtual std::vector<WindowRecord> TopLevelWindows() const = 0;
  virtual bool IsWindow(WindowHandle window) const = 0;
  // The owning process; 0 when none is reported.
  virtual uint32_t WindowProcessId(WindowHandle window) const = 0;
  virtual std::optional<Rect> WindowRect(WindowHandle window) const = 0;
  // Nothing when the process cannot be opened or queried.
  virtual std::optional<std::string> ProcessImagePath(uint32_t process_id) const = 0;
  // Draws the window into width x height BGRA rows (top-down, no padding); false when
  // that way of drawing fails.
  virtual bool CaptureWindow(WindowHandle window, CaptureMethod method, int32_t width, int32_t height,
                             std::vector<uint8_t>* pixels) const = 0;

  virtual ElementRef ElementFromWindow(WindowHandle window) const = 0;
  // The element and its descendants in search order, the element itself first.
  virtual std::vector<ElementRef> Subtree(ElementRef root) const = 0;
  virtual std::optional<ElementInfo> Describe(ElementRef element) const = 0;
  virtual ElementRef ElementFromPoint(Point point) const = 0;
  virtual WindowHandle WindowFromPoint(Point point) const = 0;
  virtual ElementRef FocusedElement() const = 0;
  // Invoke pattern; false when the element has none or the call fails.
  virtual bool Invoke(ElementRef element) = 0;
  // Value pattern; nothing when the element has none.
  virtual std::optional<std::string> Value(ElementRef element) const = 0;

  // Subscriptions under a root element's subtree; 0 when refused. After Unsubscribe
  // returns, the sink is not called again.
  virtual uint64_t SubscribeAutomationEvent(ElementRef root, int event_id, DesktopEventSink* sink) = 0;
  virtual uint64_t SubscribePropertyChanged(ElementRef root, const std::vector<int>& property_ids,
                                            DesktopEventSink* sink) = 0;
  virtual void Unsubscribe(uint64_t subscription) = 0;
  virtual uint64_t InstallInputHooks(InputHookSink* sink) = 0;
  virtual void RemoveInputHooks(uint64_t hooks) = 0;
  // True once after the left button went down since the previous call.
  virtual bool ConsumeLeftButtonPressed() = 0;
  virtual std::optional<Point> CursorPosition() const = 0;
};

}  // namespace tessicore::desktop
