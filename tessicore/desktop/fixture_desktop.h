// The fixture desktop: an in-memory DesktopBackend loaded from a JSON file (processes,
// windows with element trees, pixel sources, effects of invoking an element) and
// played through commands, one JSON object per line: click, type, focus, set, show,
// hide, add_window, close_window. Tests send them over the control socket (a Unix
// domain socket) or call RunCommand; events reach subscribers on the calling thread.
//   auto desktop = FixtureDesktop::LoadFile("desktop.json");  // or the error
//   (*desktop)->RunCommand(R"({"cmd":"click","element":"save"})");  // {"ok":true}
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tessicore/desktop/desktop_backend.h"

namespace tessicore::desktop {

class FixtureDesktop : public DesktopBackend {
 public:
  // The reason when the file cannot be read or is not a fixture.
  [[nodiscard]] static base::Result<std::shared_ptr<FixtureDesktop>> LoadFile(const std::string& path);
  [[nodiscard]] static base::Result<std::shared_ptr<FixtureDesktop>> LoadText(std::string_view text);
  ~FixtureDesktop() override;

  // One command; answers {"ok":true} or {"ok":false,"error":"..."}.
  std::string RunCommand(std::string_view line);
  // Serves commands on a Unix domain socket at `path` (mode 0600) on its own thread
  // until destruction: up to kMaxControlPeers connections side by side, their commands
  // run one at a time as their lines arrive; a connection that completes no line within
  // kControlIdleLimit is closed. A socket file left by a desktop that is gone is
  // replaced; a socket that still answers, or any other file, fails the call.
  [[nodiscard]] base::Status StartControlSocket(const std::string& path);

  // DesktopBackend
  std::vector<WindowRecord> TopLevelWindows() const override;
  bool IsWindow(WindowHandle window) const override;
  uint32_t WindowProcessId(WindowHandle window) const override;
  std::optional<Rect> WindowRect(WindowHandle window) const override;
  std::optional<std::string> ProcessImagePath(uint32_t process_id) const override;
  bool CaptureWindow(WindowHandle window, CaptureMethod method, int32_t width, int32_t height,
                     std::vector<uint8_t>* pixels) const override;
  ElementRef ElementFromWindow(WindowHandle window) const override;
  std::vector<ElementRef> Subtree(ElementRef root) const override;
  std::optional<ElementInfo> Describe(ElementRef element) const override;
  ElementRef ElementFromPoint(Point point) const override;
  WindowHandle WindowFromPoint(Point point) const override;
  ElementRef FocusedElement() const override;
  bool Invoke(ElementRef element) override;
  std::optional<std::string> Value(ElementRef element) const override;
  uint64_t SubscribeAutomationEvent(ElementRef root, int event_id, DesktopEventSink* sink) override;
  uint64_t SubscribePropertyChanged(ElementRef root, const std::vector<int>& property_ids,
                                    DesktopEventSink* sink) override;
  void Unsubscribe(uint64_t subscription) override;
  uint64_t InstallInputHooks(InputHookSink* sink) override;
  void RemoveInputHooks(uint64_t hooks) override;
  bool ConsumeLeftButtonPressed() override;
  std::optional<Point> CursorPosition() const override;

  struct State;  // the desktop's windows and elements (fixture_desktop.cpp)

 private:
  FixtureDesktop();
  void ServeControl();

  // Lock order: commands_mu_, then mu_; sinks_mu_ is taken only with mu_ released.
  std::mutex commands_mu_;  // serialises commands, so their events arrive in order
  mutable std::mutex mu_;   // guards state_
  std::unique_ptr<State> state_;
  std::mutex sinks_mu_;  // guards subscriptions and hooks; held while a sink runs
  struct Subscription {
    ElementRef root = 0;
    int event_id = 0;  // 0 for property changes
    std::vector<int> property_ids;
    DesktopEventSink* sink = nullptr;
  };
  std::map<uint64_t, Subscription> subscriptions_;
  std::map<uint64_t, InputHookSink*> hooks_;
  uint64_t next_subscription_ = 1;

  int control_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd the destructor signals to end the serving thread
  std::string control_path_;
  uint64_t control_dev_ = 0, control_ino_ = 0;  // the socket file bound, removed at destruction
  std::thread control_thread_;
};

// Control connections served at once; more wait in the listen queue.
inline constexpr size_t kMaxControlPeers = 8;
// How long a control connection may go without completing a command line (counted from
// its connect or its last reply), and how long a reply may wait for the peer to read.
inline constexpr std::chrono::milliseconds kControlIdleLimit{5000};
// A longer command line is answered with an error and its connection closed.
inline constexpr size_t kMaxControlLine = size_t{64} << 20;

}  // namespace tessicore::desktop
