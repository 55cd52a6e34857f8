// The records the UI Automation adapter and the bridge skill exchange: the scope every
// window operation runs in, element locators, listed windows, captures, invoke outcomes
// and recorded actions. Plain values; texts are UTF-8.
//   UiaScope scope{.native_window = 1001, .expected_process_id = 4242, .authorization_receipt = "r"};
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessicore::uia {

struct UiaScope {
  uint64_t native_window = 0;
  uint32_t expected_process_id = 0;
  std::string authorization_receipt;

  bool IsValid() const {
    return native_window != 0 && expected_process_id != 0 && !authorization_receipt.empty();
  }
};

// Empty texts and control type 0 are not part of the locator.
struct UiaLocator {
  std::string automation_id;
  std::string name;
  int32_t control_type = 0;
};

struct NativeWindowInfo {
  uint64_t native_window = 0;
  uint32_t process_id = 0;
  std::string title;
  std::string process_path;
};

// pixels: width x height BGRA, rows top-down, no padding. error_code empty on success.
struct WindowCapture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
  std::string error_code;
};

struct InvokeOutcome {
  bool succeeded = false;
  std::string error_code;
};

// What an observation keeps of an element: its locator.
struct ObservedElement {
  UiaLocator locator;
};

struct RecordInvokeResult {
  std::vector<ObservedElement> before_elements;
  std::vector<ObservedElement> after_elements;
  WindowCapture before_capture;
  WindowCapture after_capture;
  bool invoked = false;
  std::string invoke_error;
};

struct RecordedUiaEvent {
  int64_t sequence = 0;
  std::string action_type;  // "invoke", "select", "toggle" or "set_value"
  UiaLocator locator;
  std::string value;
  bool value_redacted = false;
  int64_t occurred_at_unix_ms = 0;
};

}  // namespace tessicore::uia
