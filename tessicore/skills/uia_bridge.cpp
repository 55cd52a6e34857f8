#include "tessicore/skills/uia_bridge.h"

#include <cstring>
#include <string_view>

#include "tessicore/json/json_text.h"
#include "tessicore/skills/bridge_input.h"
#include "tessicore/skills/bridge_token.h"

namespace tessicore {
namespace {

using json::JsonQuote;
using rapidjson::Value;
using uia::UiaLocator;
using uia::UiaScope;

constexpr size_t kObservationBound = 256;

// A JSON string's bytes up to its first NUL.
std::string Text(const Value& v) { return TextUpToNul(v.GetString(), v.GetStringLength()); }

const Value* Member(const Value& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string StringMemberOrEmpty(const Value& obj, const char* key) {
  const Value* v = Member(obj, key);
  return v && v->IsString() ? Text(*v) : std::string();
}

UiaScope ParseUiaScope(const Value& root) {
  UiaScope scope;
  const Value* s = Member(root, "scope");
  if (!s || !s->IsObject()) return scope;
  if (const Value* v = Member(*s, "native_window"); v && v->IsUint64()) scope.native_window = v->GetUint64();
  if (const Value* v = Member(*s, "expected_process_id"); v && v->IsUint())
    scope.expected_process_id = v->GetUint();
  scope.authorization_receipt = StringMemberOrEmpty(*s, "authorization_receipt");
  return scope;
}

UiaLocator ParseUiaLocator(const Value& v) {
  UiaLocator locator;
  if (!v.IsObject()) return locator;
  locator.automation_id = StringMemberOrEmpty(v, "automation_id");
  locator.name = StringMemberOrEmpty(v, "name");
  if (const Value* c = Member(v, "control_type"); c && c->IsInt()) locator.control_type = c->GetInt();
  return locator;
}

SkillResult Success(std::string output) { return SkillResult{"success", "ok", std::move(output)}; }

const char* Bool(bool b) { return b ? "true" : "false"; }

// Base64 needs no JSON escaping: the pixels go straight into the reply.
void AppendCaptureJson(std::string& out, const uia::WindowCapture& c) {
  out += "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
         ",\"bgra_base64\":\"";
  AppendBase64(out, c.pixels);
  out += "\"}";
}

size_t CaptureJsonSize(const uia::WindowCapture& c) { return 64 + (c.pixels.size() + 2) / 3 * 4; }

std::string WindowsJson(const std::vector<uia::NativeWindowInfo>& windows) {
  std::string out = "{\"windows\":[";
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (i) out += ",";
    out += "{\"native_window\":" + std::to_string(w.native_window) +
           ",\"process_id\":" + std::to_string(w.process_id) + ",\"title\":" + JsonQuote(w.title) +
           ",\"process_path\":" + JsonQuote(w.process_path) + "}";
  }
  return out + "]}";
}

SkillResult Observe(const Value& root, std::string_view input, const UiaScope& scope,
                    uia::SoftwareRobotUiaAdapter& adapter) {
  const Value* elements = Member(root, "elements");
  if (!elements || !elements->IsArray())
    return FailedSkillResult("software_robot_observation_elements_required");
  // Read item by item from the text: the array is never held.
  return Success(ObservePresentElements(
      input, [&](const UiaLocator& locator) { return adapter.ResolveElement(scope, locator).has_value(); }));
}

}  // namespace

void AppendBase64(std::string& out, const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string RecordingEventsJson(const std::vector<uia::RecordedUiaEvent>& events) {
  std::string out = "{\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i) out += ",";
    out += "{\"sequence\":" + std::to_string(e.sequence) + ",\"action_type\":" + JsonQuote(e.action_type) +
           ",\"locator\":{\"automation_id\":" + JsonQuote(e.locator.automation_id) +
           ",\"name\":" + JsonQuote(e.locator.name) +
           ",\"control_type\":" + std::to_string(e.locator.control_type) +
           "},\"value\":" + JsonQuote(e.value) + ",\"value_redacted\":" + Bool(e.value_redacted) +
           ",\"occurred_at_unix_ms\":" + std::to_string(e.occurred_at_unix_ms) + "}";
  }
  return out + "]}";
}

SkillResult HandleUiaBridgeOperation(const SkillInvocation& invocation, const std::string& configured_token,
                                     uia::SoftwareRobotUiaAdapter* adapter) {
  const std::string_view input = invocation.input.empty() ? std::string_view("{}") : invocation.input;
  // Checked whole before the token, so the depth cap guards unauthenticated callers too;
  // only the members read here are held.
  rapidjson::Document root;
  if (!ParseBridgeInput(root, input) || !root.IsObject()) {
    return FailedSkillResult("software_robot_uia_bridge_input_invalid");
  }
  if (auto code = BridgeTokenError(configured_token, StringMemberOrEmpty(root, "bridge_token"));
      !code.empty()) {
    return FailedSkillResult(code);
  }
  if (!adapter) return FailedSkillResult("software_robot_uia_service_unavailable");
  if (!adapter->IsAvailable()) return FailedSkillResult(adapter->InitError());

  const std::string op = StringMemberOrEmpty(root, "operation");
  if (op == "readiness") return Success(R"({"ready":true,"adapter":"windows_uia"})");
  if (op == "list_windows") return Success(WindowsJson(adapter->ListWindows()));
  if (op == "recording_status")
    return Success(std::string("{\"recording\":") + Bool(adapter->IsRecording()) + "}");

  const UiaScope scope = ParseUiaScope(root);
  if (!scope.IsValid()) return FailedSkillResult("software_robot_target_scope_invalid");
  if (op == "recording_start") {
    if (auto started = adapter->StartRecording(scope); !started) {
      const std::string& code = started.error().text();
      return FailedSkillResult(code.empty() ? "software_robot_recording_start_failed" : code);
    }
    return Success(R"({"recording":true})");
  }
  if (op == "recording_drain" || op == "recording_stop") {
    const auto events = op == "recording_drain" ? adapter->DrainRecording() : adapter->StopRecording();
    if (!events) return FailedSkillResult(events.error().text());
    return Success(RecordingEventsJson(*events));
  }
  if (op == "capture_window") {
    const uia::WindowCapture capture = adapter->CaptureWindow(scope);
    if (!capture.error_code.empty()) return FailedSkillResult(capture.error_code);
    std::string out;
    out.reserve(CaptureJsonSize(capture) + kReplyHeadroom);
    AppendCaptureJson(out, capture);
    return Success(std::move(out));
  }
  if (op == "observe") return Observe(root, input, scope, *adapter);

  const Value* locator_value = Member(root, "locator");
  if (!locator_value || !locator_value->IsObject())
    return FailedSkillResult("software_robot_uia_locator_required");
  const UiaLocator locator = ParseUiaLocator(*locator_value);
  if (op == "record_invoke") {
    uia::RecordInvokeResult r = adapter->RecordInvoke(scope, locator, kObservationBound);
    if (!r.invoked) return FailedSkillResult(r.invoke_error);
    if (!r.before_capture.error_code.empty()) return FailedSkillResult(r.before_capture.error_code);
    if (!r.after_capture.error_code.empty()) return FailedSkillResult(r.after_capture.error_code);
    std::string out;
    out.reserve(128 + CaptureJsonSize(r.before_capture) + CaptureJsonSize(r.after_capture) + kReplyHeadroom);
    out += std::string("{\"action_status\":\"succeeded\",\"before_present\":") +
           Bool(!r.before_elements.empty()) + ",\"after_present\":" + Bool(!r.after_elements.empty()) +
           ",\"before_screenshot\":";
    AppendCaptureJson(out, r.before_capture);
    std::vector<uint8_t>().swap(r.before_capture.pixels);  // encoded: let it go before the next
    out += ",\"after_screenshot\":";
    AppendCaptureJson(out, r.after_capture);
    out += "}";
    return Success(std::move(out));
  }
  if (op == "resolve" || op == "verify_element_exists") {
    const auto resolved = adapter->ResolveElement(scope, locator);
    const bool exists = resolved.has_value();
    const std::string code = exists ? std::string() : resolved.error().text();
    if (op == "resolve" && !exists) {
      return FailedSkillResult(code.empty() ? "software_robot_element_not_found" : code);
    }
    std::string out = std::string("{\"exists\":") + Bool(exists);
    if (!code.empty()) out += ",\"error_code\":" + JsonQuote(code);
    return Success(out + "}");
  }
  if (op == "invoke") {
    const uia::InvokeOutcome outcome = adapter->InvokeElement(scope, locator);
    if (!outcome.succeeded) return FailedSkillResult(outcome.error_code);
    return Success(R"({"status":"succeeded"})");
  }
  return FailedSkillResult("software_robot_uia_bridge_operation_unsupported");
}

void RegisterSoftwareRobotUiaBridge(SkillCallService* service,
                                    std::shared_ptr<uia::SoftwareRobotUiaAdapter> adapter) {
  if (!service) return;
  if (!adapter) adapter = std::make_shared<uia::SoftwareRobotUiaAdapter>(nullptr);
  const std::string token = ReadBridgeToken();
  service->RegisterHidden(kUiaBridgeSkillName, [token, adapter](const SkillInvocation& invocation) {
    return HandleUiaBridgeOperation(invocation, token, adapter.get());
  });
}

}  // namespace tessicore
