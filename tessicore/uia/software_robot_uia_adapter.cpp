/*
 * Lists, captures, searches and invokes desktop windows and their elements through a backend. The
 * calls that touch a window first check a scope: its receipt must be present and its window must
 * still belong to the expected process, and this is tested afresh on each call. Failures come back
 * as code strings, while listing and observing just give an empty list. At most one recording
 * exists at a time, held under a mutex, and it goes from start through optional drains to stop.
 */
#include "tessicore/uia/software_robot_uia_adapter.h"

#include <algorithm>
#include <system_error>

#include "tessicore/uia/uia_recorder.h"

namespace tessicore::uia {
namespace {

using desktop::CaptureMethod;
using desktop::ElementRef;

constexpr char kServiceUnavailable[] = "software_robot_uia_service_unavailable";
constexpr char kProcessMismatch[] = "software_robot_target_process_mismatch";

// The property condition of a non-empty text: invalid UTF-8 becomes the empty text,
// as the conversion to a platform string does.
std::string ConditionText(const std::string& text) { return IsValidUtf8(text) ? text : std::string(); }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= text.size()) return false;
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses sequences of the right shape but a forbidden value: overlong forms (C0 80 decodes to
    // 0, which fits one byte), values above 0x10FFFF, and surrogates (ED A0 80 decodes to 0xD800).
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

UiaLocator DescribeElement(const desktop::DesktopBackend& backend, ElementRef element, bool* is_password) {
  if (is_password) *is_password = false;
  UiaLocator locator;
  if (element == 0) return locator;
  const auto info = backend.Describe(element);
  if (!info) return locator;
  locator.automation_id = info->automation_id;
  locator.name = info->name;
  locator.control_type = info->control_type;
  if (is_password) *is_password = info->is_password;
  return locator;
}

SoftwareRobotUiaAdapter::SoftwareRobotUiaAdapter(std::shared_ptr<desktop::DesktopBackend> backend,
                                                 const base::Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {
  if (!backend_) init_error_ = kServiceUnavailable;
}

SoftwareRobotUiaAdapter::~SoftwareRobotUiaAdapter() {
  std::lock_guard lock(recording_mu_);
  if (recording_) recording_->End();
  recording_.reset();
}

// The caller supplies the code for an empty receipt, so observing and acting can report different
// ones. Passing an empty code makes a missing receipt look like success. A passed check also tells
// the callers that backend_ is not null.
std::string SoftwareRobotUiaAdapter::CheckScope(const UiaScope& scope, const char* receipt_code) const {
  if (!backend_) return init_error_;
  if (scope.authorization_receipt.empty()) return receipt_code;
  if (!backend_->IsWindow(scope.native_window)) return kProcessMismatch;
  const uint32_t owner = backend_->WindowProcessId(scope.native_window);
  // Comparing the owner catches a handle that now belongs to another process.
  if (owner == 0 || owner != scope.expected_process_id) return kProcessMismatch;
  return {};
}

std::vector<NativeWindowInfo> SoftwareRobotUiaAdapter::ListWindows() const {
  std::vector<NativeWindowInfo> out;
  if (!backend_) return out;
  for (const desktop::WindowRecord& w : backend_->TopLevelWindows()) {
    if (!w.visible || w.owner != 0 || w.title.empty() || w.process_id == 0) continue;
    out.push_back(NativeWindowInfo{w.handle, w.process_id, w.title,
                                   backend_->ProcessImagePath(w.process_id).value_or("")});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NativeWindowInfo& a, const NativeWindowInfo& b) { return a.title < b.title; });
  return out;
}

WindowCapture SoftwareRobotUiaAdapter::CaptureWindow(const UiaScope& scope) const {
  WindowCapture capture;
  capture.error_code = CheckScope(scope, "software_robot_observation_authorization_required");
  if (!capture.error_code.empty()) return capture;
  const auto rect = backend_->WindowRect(scope.native_window);
  if (!rect) {
    capture.error_code = kProcessMismatch;
    return capture;
  }
  // In 64 bits: a rectangle spanning the whole coordinate range must not overflow.
  const int64_t width = int64_t{rect->right} - rect->left;
  const int64_t height = int64_t{rect->bottom} - rect->top;
  capture.width = static_cast<int32_t>(width);
  capture.height = static_cast<int32_t>(height);
  // Each side is checked before the product, which therefore cannot overflow. 16384 x 2048 is
  // exactly the pixel limit and passes; 16384 x 2049 fails. The size stays in the result on this
  // failure, unlike the capture failure below.
  if (width < 1 || width > kMaxCaptureSide || height < 1 || height > kMaxCaptureSide ||
      width * height > kMaxCapturePixels) {
    capture.error_code = "software_robot_screenshot_bounds_invalid";
    return capture;
  }
  capture.pixels.assign(static_cast<size_t>(capture.width) * static_cast<size_t>(capture.height) * 4, 0);
  // Render the window first; a window that cannot render is copied from the screen.
  const bool drawn = backend_->CaptureWindow(scope.native_window, CaptureMethod::kRender, capture.width,
                                             capture.height, &capture.pixels) ||
                     backend_->CaptureWindow(scope.native_window, CaptureMethod::kCopy, capture.width,
                                             capture.height, &capture.pixels);
  const size_t expected = static_cast<size_t>(capture.width) * static_cast<size_t>(capture.height) * 4;
  // The backend writes through a pointer to the vector and could resize it, so the length is
  // checked again: a 3 x 2 window needs 24 bytes.
  if (!drawn || capture.pixels.size() != expected) {
    capture.pixels.clear();
    capture.width = 0;
    capture.height = 0;
    capture.error_code = "software_robot_screenshot_capture_failed";
  }
  return capture;
}

// Gives the first element in the backend's subtree order that meets the conditions; an empty text
// or a zero control type sets none, so an empty locator matches the first element that can be
// described. Callers run CheckScope first, since backend_ is used here without a null test.
ElementRef SoftwareRobotUiaAdapter::FindElement(uint64_t window, const UiaLocator& locator) const {
  const ElementRef root = backend_->ElementFromWindow(window);
  if (root == 0) return 0;
  // Taken from the original text: an id that is invalid UTF-8 still counts as a condition and,
  // converted to empty, matches only elements with an empty id.
  const bool by_id = !locator.automation_id.empty();
  const bool by_name = !locator.name.empty();
  const std::string id = ConditionText(locator.automation_id);
  const std::string name = ConditionText(locator.name);
  for (const ElementRef e : backend_->Subtree(root)) {
    const auto info = backend_->Describe(e);
    if (!info) continue;
    if (by_id && info->automation_id != id) continue;
    if (by_name && info->name != name) continue;
    if (locator.control_type != 0 && info->control_type != locator.control_type) continue;
    return e;
  }
  return 0;
}

base::Status SoftwareRobotUiaAdapter::ResolveElement(const UiaScope& scope, const UiaLocator& locator) const {
  std::string code = CheckScope(scope, "software_robot_observation_authorization_required");
  if (code.empty() && FindElement(scope.native_window, locator) == 0)
    code = "software_robot_element_not_found";
  if (code.empty()) return base::Ok();
  return base::Fail(code);
}

InvokeOutcome SoftwareRobotUiaAdapter::InvokeElement(const UiaScope& scope, const UiaLocator& locator) const {
  InvokeOutcome outcome;
  outcome.error_code = CheckScope(scope, "software_robot_action_authorization_required");
  if (!outcome.error_code.empty()) return outcome;
  const ElementRef element = FindElement(scope.native_window, locator);
  if (element == 0) {
    outcome.error_code = "software_robot_element_not_found";
    return outcome;
  }
  // The search returns only a reference, so the element is described again; one that can no longer
  // be read gets the same code as one without the invoke pattern.
  const auto info = backend_->Describe(element);
  if (!info || !(info->patterns & desktop::kInvokePattern)) {
    outcome.error_code = "software_robot_action_pattern_unsupported";
    return outcome;
  }
  if (!backend_->Invoke(element)) {
    outcome.error_code = "software_robot_action_failed";
    return outcome;
  }
  outcome.succeeded = true;
  return outcome;
}

std::vector<ObservedElement> SoftwareRobotUiaAdapter::ObserveElements(const UiaScope& scope,
                                                                      size_t bound) const {
  std::vector<ObservedElement> out;
  // With an empty code CheckScope cannot signal a missing receipt, so that is tested separately.
  if (bound == 0 || !CheckScope(scope, "").empty() || scope.authorization_receipt.empty()) return out;
  const ElementRef root = backend_->ElementFromWindow(scope.native_window);
  if (root == 0) return out;
  const std::vector<ElementRef> all = backend_->Subtree(root);
  // The bound limits the elements looked at, not those returned: with a bound of 10 and 3
  // unreadable ones among them, 7 come back.
  for (size_t i = 0; i < std::min(all.size(), bound); ++i) {
    if (!backend_->Describe(all[i])) continue;  // unreadable: skipped, not replaced
    out.push_back(ObservedElement{DescribeElement(*backend_, all[i], nullptr)});
  }
  return out;
}

RecordInvokeResult SoftwareRobotUiaAdapter::RecordInvoke(const UiaScope& scope, const UiaLocator& locator,
                                                         size_t bound) const {
  RecordInvokeResult result;
  result.before_elements = ObserveElements(scope, bound);
  result.before_capture = CaptureWindow(scope);
  // A failed invoke does not end the sequence; the evidence after it is still gathered, and each
  // step checks the scope again.
  const InvokeOutcome outcome = InvokeElement(scope, locator);
  result.invoked = outcome.succeeded;
  result.invoke_error = outcome.error_code;
  result.after_elements = ObserveElements(scope, bound);
  result.after_capture = CaptureWindow(scope);
  return result;
}

base::Status SoftwareRobotUiaAdapter::StartRecording(const UiaScope& scope) {
  if (!backend_) return base::Fail(init_error_);
  std::lock_guard lock(recording_mu_);
  // A recorder that is no longer active still blocks a new start until StopRecording removes it.
  if (recording_) return base::Fail("software_robot_recording_already_active");
  // The x only makes an empty receipt fail; scope failures are all reported under the one code
  // here.
  if (!CheckScope(scope, "x").empty()) return base::Fail("software_robot_target_scope_invalid");
  // Kept local until it has started, so a failed start leaves no recording behind.
  auto recorder = std::make_unique<UiaRecorder>(*backend_, clock_, scope);
  try {
    if (auto started = recorder->Start(); !started) return started;
  } catch (const std::system_error&) {
    // The recording thread could not be created.
    return base::Fail("software_robot_recording_start_failed");
  }
  recording_ = std::move(recorder);
  return base::Ok();
}

base::Result<std::vector<RecordedUiaEvent>> SoftwareRobotUiaAdapter::DrainRecording() {
  std::lock_guard lock(recording_mu_);
  // Draining needs an active recorder; stopping does not, so the events of one that went inactive
  // can still be collected there.
  if (!recording_ || !recording_->active()) return base::Fail("software_robot_recording_not_active");
  return recording_->TakeEvents();
}

base::Result<std::vector<RecordedUiaEvent>> SoftwareRobotUiaAdapter::StopRecording() {
  std::lock_guard lock(recording_mu_);
  if (!recording_) return base::Fail("software_robot_recording_not_active");
  // Ended before the events are taken, so that none arrives after the take and is lost with the
  // recorder.
  recording_->End();
  std::vector<RecordedUiaEvent> events = recording_->TakeEvents();
  recording_.reset();
  return events;
}

bool SoftwareRobotUiaAdapter::IsRecording() const {
  std::lock_guard lock(recording_mu_);
  return recording_ && recording_->active();
}

}  // namespace tessicore::uia
