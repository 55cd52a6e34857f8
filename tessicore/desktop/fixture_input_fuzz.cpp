// Any fixture text and control commands: the bytes before the first NUL are loaded as
// a fixture (a small built-in one when there are none or they do not load), every
// line after it runs as a command, and the queries the UI Automation adapter makes
// walk whatever the commands left behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessicore/desktop/fixture_desktop.h"

namespace {

using namespace tessicore::desktop;

constexpr std::string_view kBase =
    R"({"processes":[{"pid":4242,"path":"/opt/erp/erp.exe"}],"focus":"customer",)"
    R"("windows":[{"handle":1001,"pid":4242,"title":"Orders","rect":[0,0,4,2],"visible":true,)"
    R"("capture":{"render":[1,2,3,4],"copy":false},"elements":[)"
    R"({"key":"save","automation_id":"saveButton","name":"Save","control_type":50000,"patterns":["invoke"],)"
    R"("rect":[0,0,1,1],"on_invoke":[{"cmd":"set","element":"customer","value":"Saved"}]},)"
    R"({"key":"customer","automation_id":"customer","patterns":["value"],"value":"","rect":[1,0,2,1]}]}]})";

void Walk(FixtureDesktop& d) {
  for (const WindowRecord& w : d.TopLevelWindows()) {
    (void)d.IsWindow(w.handle);
    (void)d.WindowProcessId(w.handle);
    (void)d.ProcessImagePath(w.process_id);
    if (auto r = d.WindowRect(w.handle)) (void)d.WindowFromPoint({r->left, r->top});
    std::vector<uint8_t> pixels;
    (void)d.CaptureWindow(w.handle, CaptureMethod::kRender, 2, 2, &pixels);
    for (ElementRef e : d.Subtree(d.ElementFromWindow(w.handle))) {
      (void)d.Describe(e);
      (void)d.Value(e);
    }
  }
  (void)d.ElementFromPoint({0, 0});
  (void)d.FocusedElement();
  (void)d.ConsumeLeftButtonPressed();
  (void)d.CursorPosition();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::shared_ptr<FixtureDesktop> desktop;
  if (nul != std::string_view::npos && nul > 0)
    desktop = FixtureDesktop::LoadText(input.substr(0, nul)).value_or(nullptr);
  if (!desktop) desktop = FixtureDesktop::LoadText(kBase).value_or(nullptr);
  if (!desktop) __builtin_trap();
  std::string_view commands = nul == std::string_view::npos ? input : input.substr(nul + 1);
  while (!commands.empty()) {
    const size_t nl = commands.find('\n');
    (void)desktop->RunCommand(commands.substr(0, nl));
    commands = nl == std::string_view::npos ? std::string_view() : commands.substr(nl + 1);
  }
  Walk(*desktop);
  return 0;
}
