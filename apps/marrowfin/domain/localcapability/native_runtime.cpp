/*
 * Sends named operations to a native core and turns its JSON replies into typed windows, recorded
 * actions and screenshots. One routing method picks the way: the primitive port if there is one,
 * else the bridge transport, else a direct HTTP post to a loopback address. Operations on a window
 * carry a target scope, which comes from the request or, with a primitive port, from the target
 * the port is bound to. Readiness looks at the configuration before it asks the core, while web
 * definitions are judged by the configured browser alone, so ConfigureWeb has to run before they
 * can be ready.
 */
#include "apps/marrowfin/domain/localcapability/native_runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/json/integer.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {

namespace {

constexpr std::string_view kOpReadiness = "readiness";

// scheme and host of "scheme://[userinfo@]host[:port][/...]"; nothing when the text does
// not have that shape.
struct UrlParts {
  std::string scheme, host;
};
std::optional<UrlParts> splitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts{std::string(url.substr(0, sep)), ""};
  for (char c : parts.scheme) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  // An IPv6 host contains colons and so has to stand in brackets. They are removed: "[::1]:80"
  // gives "::1", the form isLoopbackHost compares with. After the bracket only a port may follow.
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    parts.host = std::string(rest.substr(1, close - 1));
    return parts;
  }
  // One colon separates the port. A second one means an IPv6 address without brackets, where host
  // and port cannot be told apart, so it is refused.
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  parts.host = std::string(rest.substr(0, colon));
  return parts;
}

// A bridge reply: "status" and "message" texts and the raw "output".
struct BridgeReply {
  std::string status, message;
  std::optional<json::Value> output;
};

// A missing or null status or message stays empty, while one of another type makes the whole reply
// invalid. An empty status does not count as success in directCall.
base::Result<BridgeReply> decodeReply(std::string_view body) {
  auto doc = json::Read(body);
  if (!doc || !doc->IsObject()) return base::Fail(kNativeBridgeResponseInvalid);
  BridgeReply reply;
  const json::Object& o = doc->AsObject();
  for (const auto& [key, out] : {std::pair{"status", &reply.status}, std::pair{"message", &reply.message}}) {
    const json::Value* v = o.Find(key);
    if (!v || v->IsNull()) continue;
    if (!v->IsString()) return base::Fail(kNativeBridgeResponseInvalid);
    *out = v->AsString();
  }
  // Left unset when the key is absent, so the caller's output is not overwritten in that case.
  if (const json::Value* v = o.Find("output")) reply.output = *v;
  return reply;
}

struct WindowsOutput {
  std::vector<SoftwareRobotWindowCandidate> windows{};
  static constexpr auto JsonFields() { return json::Fields(json::Field("windows", &WindowsOutput::windows)); }
};
struct EventsOutput {
  std::vector<SoftwareRobotRecordedAction> events{};
  static constexpr auto JsonFields() { return json::Fields(json::Field("events", &EventsOutput::events)); }
};
// The sizes are read as 64 bits, so that decodeCapture can refuse a value too large for int before
// it is narrowed.
struct CaptureOutput {
  int64_t width = 0, height = 0;
  std::string bgra_base64{};
  static constexpr auto JsonFields() {
    using R = CaptureOutput;
    return json::Fields(json::Field("width", &R::width), json::Field("height", &R::height),
                        json::Field("bgra_base64", &R::bgra_base64));
  }
};
struct RecordOutput {
  bool before_present = false, after_present = false;
  CaptureOutput before_screenshot{}, after_screenshot{};
  static constexpr auto JsonFields() {
    using R = RecordOutput;
    return json::Fields(json::Field("before_present", &R::before_present),
                        json::Field("after_present", &R::after_present),
                        json::Field("before_screenshot", &R::before_screenshot),
                        json::Field("after_screenshot", &R::after_screenshot));
  }
};

// Wraps the target under the key "scope", leaving room for further inputs beside it, such as the
// locator of RecordInvoke.
json::Object scopeInput(const nativeTargetScope& scope) {
  json::Object input;
  input.Set("scope", scope.ToJson());
  return input;
}

}  // namespace

// The first 12 bytes of the SHA-256 hash as 24 hex digits. The same text always gives the same id,
// which the recording ids rely on to notice a repeated dispatch.
std::string shortID(std::string_view text) { return base::HexEncode(base::Sha256(text).substr(0, 12)); }

bool isLoopbackHost(std::string_view host) {
  const std::string h = base::ToLowerASCII(base::TrimSpace(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

// The scheme must be exactly "http", so "https" and "HTTP" are refused, as is an address that
// splitURL cannot take apart.
base::Status checkLoopbackEndpoint(std::string_view base_url) {
  const auto parts = splitURL(base_url);
  if (!parts || parts->scheme != "http" || !isLoopbackHost(parts->host)) {
    return base::Fail(kNativeEndpointMustBeLoopback);
  }
  return base::Ok();
}

// Writes the same key names that nativeScope reads from the request parameters.
json::Object nativeTargetScope::ToJson() const {
  json::Object o;
  o.Set("native_window", NativeWindow);
  o.Set("expected_process_id", ExpectedProcessID);
  o.Set("authorization_receipt", AuthorizationReceipt);
  return o;
}

// A missing value or one that is no number gives 0, which the scope checks treat as not given.
// Numbers out of range stop at the nearest limit.
int64_t int64Param(const json::Value* value) {
  const json::Number* n = value ? value->IfNumber() : nullptr;
  return n ? json::ClampedInt64(*n) : 0;
}

// All three parts are required. Null parameters leave them empty and end in the same error as a
// missing part, and a receipt made of blanks is trimmed to nothing and counts as missing.
base::Result<nativeTargetScope> nativeScope(const json::Object* parameters) {
  nativeTargetScope scope;
  if (parameters) {
    scope.NativeWindow = static_cast<uint64_t>(int64Param(parameters->Find("native_window")));
    scope.ExpectedProcessID = static_cast<uint32_t>(int64Param(parameters->Find("expected_process_id")));
    if (const std::string* r = parameters->FindString("authorization_receipt")) {
      scope.AuthorizationReceipt = base::TrimSpace(*r);
    }
  }
  if (scope.NativeWindow == 0 || scope.ExpectedProcessID == 0 || scope.AuthorizationReceipt.empty()) {
    return base::Fail(kTargetScopeRequired);
  }
  return scope;
}

// Trailing slashes are removed because the invoke path is appended to the base URL as it is. The
// client ignores proxy settings from the environment, which would otherwise route the request and
// its token through another host. Without a session factory in the options a default one is used.
NativeSoftwareRobotRuntime::NativeSoftwareRobotRuntime(NativeRuntimeOptions options)
    : primitive_port_(std::move(options.primitive_port)),
      bridge_transport_(std::move(options.bridge_transport)),
      base_url_(base::TrimTrailingSlashes(base::TrimSpace(options.base_url))),
      bridge_token_(base::TrimSpace(options.bridge_token)),
      runtime_dir_(base::TrimSpace(options.runtime_dir)),
      client_(std::make_unique<base::http::Client>(base::http::ClientOptions{
          .timeout = options.direct_timeout, .follow_redirects = false, .use_env_proxy = false})),
      web_sessions_(options.web_sessions ? std::move(options.web_sessions) : BrowserSessionFactory()),
      interaction_timeout_(options.interaction_timeout) {}

// Defined here, where the HTTP client's full type is included, because the unique_ptr needs it to
// delete the client.
NativeSoftwareRobotRuntime::~NativeSoftwareRobotRuntime() = default;

// Replaces both earlier values. If either is blank, web definitions are reported as not
// configured.
void NativeSoftwareRobotRuntime::ConfigureWeb(std::string_view browser_executable,
                                              std::string_view web_runtime_dir) {
  web_browser_executable_ = base::TrimSpace(browser_executable);
  web_runtime_dir_ = base::TrimSpace(web_runtime_dir);
}

// The first route that is set is final: an error from it is returned, with no attempt on the next
// one. The token and the loopback check belong to the direct route alone.
base::Status NativeSoftwareRobotRuntime::call(const base::Context& ctx, std::string_view operation,
                                              const json::Object& input,
                                              std::optional<json::Value>* output) const {
  if (primitive_port_) return primitive_port_->Call(ctx, operation, input, output);
  if (bridge_transport_) return bridge_transport_->Call(ctx, operation, input, output);
  return directCall(ctx, operation, input, output);
}

base::Status NativeSoftwareRobotRuntime::directCall(const base::Context& ctx, std::string_view operation,
                                                    const json::Object& input,
                                                    std::optional<json::Value>* output) const {
  // The token travels only to a loopback native core: the base URL is checked on every
  // call, not only by Readiness, and redirects are never followed.
  if (auto st = checkLoopbackEndpoint(base_url_); !st) return st;
  json::Object sent = input;  // the caller's object never holds the token
  sent.Set("operation", std::string(operation));
  sent.Set("bridge_token", bridge_token_);
  // Derived from the operation name only, so repeated calls of one operation carry the same
  // dispatch and invocation id.
  const std::string id = shortID(operation);
  json::Object dispatch;
  dispatch.Set("dispatch_id", id);
  dispatch.Set("input", std::move(sent));
  dispatch.Set("invocation_id", id);
  dispatch.Set("schema", std::string(kDispatchSchema));
  dispatch.Set("skill_name", std::string(kBridgeSkillName));
  dispatch.Set("task_id", std::string(kBridgeTaskID));
  auto body = json::Write(json::Value(std::move(dispatch)));
  if (!body) return base::Fail(body.error());

  base::http::ClientRequest rq{.method = "POST", .url = base_url_ + std::string(kInvokePath), .body = *body};
  rq.headers.Add("Content-Type", "application/json");
  rq.follow_redirects = false;
  auto rs = client_->Do(ctx, rq);
  if (!rs) return base::Fail(kNativeBridgeUnreachable, rs.error());
  // The body is decoded before the HTTP status is judged, so that an error reply can supply its
  // message. A body that is no JSON object is therefore reported as an invalid response, even with
  // status 500.
  auto reply = decodeReply(rs->body);
  if (!reply) return base::Fail(reply.error());
  // Both levels must agree: status 200 with "failed" in the body is a failure, and so is 500 with
  // "success".
  const bool ok =
      rs->status >= 200 && rs->status <= 299 && (reply->status == "success" || reply->status == "ok");
  if (!ok) {
    if (!base::IsBlank(reply->message)) return base::Fail(reply->message);
    return base::Fail(kNativeBridgeFailed);
  }
  // The output is written only on success and only when the reply has one, so a caller must start
  // with an empty value to tell that nothing came.
  if (output && reply->output) *output = std::move(reply->output);
  return base::Ok();
}

// A primitive port answers for itself. On the other routes the configuration is checked first, so
// a missing setting gets its own error instead of a failed connection.
base::Status NativeSoftwareRobotRuntime::Readiness() const {
  if (primitive_port_) return primitive_port_->Readiness();
  if (bridge_transport_) {
    if (auto st = bridge_transport_->ValidateConfiguration(); !st) return st;
  } else {
    if (base_url_.empty()) return base::Fail(kNativeEndpointNotConfigured);
    if (bridge_token_.empty()) return base::Fail(kNativeBridgeTokenNotConfigured);
    if (auto st = checkLoopbackEndpoint(base_url_); !st) return st;
  }
  std::optional<json::Value> out;
  // The caller's context is not used: only the transport's own time-out bounds this.
  if (auto st = call(base::Context::Background(), kOpReadiness, json::Object{}, &out); !st) return st;
  const json::Object* o = out ? out->IfObject() : nullptr;
  // A reply without an output object or without the flag counts as not ready, the same as false.
  const auto ready = o ? o->FindBool("ready") : std::nullopt;
  if (!ready || !*ready) return base::Fail(kNativeRuntimeNotReady);
  return base::Ok();
}

// A web definition does not need the native core, so the core is not asked and its state does not
// matter. The browser path must exist and must not be a directory; the browser is not started.
base::Status NativeSoftwareRobotRuntime::ReadinessForDefinition(
    const software_robot::Definition& definition) const {
  if (definition.application_binding.platform != software_robot::kPlatformWeb) return Readiness();
  if (base::IsBlank(web_browser_executable_) || base::IsBlank(web_runtime_dir_)) {
    return base::Fail(kWebRuntimeNotConfigured);
  }
  struct stat st {};
  if (::stat(web_browser_executable_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Fail(kWebBrowserNotReady);
  }
  return base::Ok();
}

// With a primitive port the target it is bound to decides, and the parameters may only confirm it.
// Without a port the parameters are the scope.
base::Result<nativeTargetScope> NativeSoftwareRobotRuntime::executionScope(
    const base::Context& ctx, const json::Object* parameters) const {
  if (!primitive_port_) return nativeScope(parameters);
  auto bound = primitive_port_->Target(ctx);
  if (!bound) return base::Fail(bound.error());
  const auto window =
      static_cast<uint64_t>(int64Param(parameters ? parameters->Find("native_window") : nullptr));
  const auto pid =
      static_cast<uint32_t>(int64Param(parameters ? parameters->Find("expected_process_id") : nullptr));
  // Zero is refused before comparing, because missing parameters also read as 0 and would
  // otherwise match a port that is bound to nothing. The receipt stays empty on this route.
  if (bound->native_window == 0 || bound->process_id == 0 || bound->native_window != window ||
      bound->process_id != pid) {
    return base::Fail(kTargetScopeInvalid);
  }
  return nativeTargetScope{bound->native_window, bound->process_id, ""};
}

base::Result<std::vector<SoftwareRobotWindowCandidate>> NativeSoftwareRobotRuntime::ListRecordingWindows(
    const base::Context& ctx) const {
  WindowsOutput out;
  if (auto st = callInto(ctx, "list_windows", json::Object{}, &out); !st) return base::Fail(st.error());
  // The explicit move is needed because a member of a local object is not moved by a plain return.
  return std::move(out.windows);
}

// Passes no output pointer, so only success or failure of the start is reported; the actions come
// from the drain and stop calls.
base::Status NativeSoftwareRobotRuntime::StartActionRecording(
    const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const {
  return call(ctx, "recording_start", scopeInput(target.Scope()), nullptr);
}

base::Result<std::vector<SoftwareRobotRecordedAction>> NativeSoftwareRobotRuntime::DrainActionRecording(
    const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const {
  EventsOutput out;
  if (auto st = callInto(ctx, "recording_drain", scopeInput(target.Scope()), &out); !st) {
    return base::Fail(st.error());
  }
  return std::move(out.events);
}

// Stopping returns actions just as draining does, so a caller has to keep this result as well as
// what it drained before.
base::Result<std::vector<SoftwareRobotRecordedAction>> NativeSoftwareRobotRuntime::StopActionRecording(
    const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const {
  EventsOutput out;
  if (auto st = callInto(ctx, "recording_stop", scopeInput(target.Scope()), &out); !st) {
    return base::Fail(st.error());
  }
  return std::move(out.events);
}

namespace {
// Width, height and the decoded pixels; nothing when they do not fit together.
std::optional<std::string> decodeCapture(const CaptureOutput& c, bool check_size) {
  // Bad Base64 is refused in either mode; the flag adds only the check of the size.
  auto bytes = base::Base64Decode(c.bgra_base64, base::Base64::kStd);
  if (!bytes) return std::nullopt;
  if (check_size) {
    // This bound is what makes the casts to int in CaptureRecordingWindow lossless.
    if (c.width <= 0 || c.height <= 0 || c.width > std::numeric_limits<int>::max() ||
        c.height > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    // Four bytes a pixel, so 2 x 1 needs exactly 8. The product is taken in 128 bits, so it cannot
    // overflow for sizes within int.
    const auto expected =
        static_cast<unsigned __int128>(c.width) * static_cast<unsigned __int128>(c.height) * 4;
    if (bytes->size() != expected) return std::nullopt;
  }
  return bytes.value();
}
}  // namespace

base::Result<SoftwareRobotRecordingScreenshot> NativeSoftwareRobotRuntime::CaptureRecordingWindow(
    const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const {
  CaptureOutput out;
  if (auto st = callInto(ctx, "capture_window", scopeInput(target.Scope()), &out); !st) {
    return base::Fail(st.error());
  }
  auto pixels = decodeCapture(out, true);
  if (!pixels) return base::Fail(kRecordingScreenshotInvalid);
  return SoftwareRobotRecordingScreenshot{static_cast<int>(out.width), static_cast<int>(out.height),
                                          std::move(*pixels)};
}

// Only the Base64 of the two pictures is checked here, each with its own error. Whether size and
// bytes fit together is left to the receiver, so the result must not be read as checked pixels.
base::Result<NativeRecordedInvoke> NativeSoftwareRobotRuntime::RecordInvoke(
    const base::Context& ctx, const nativeTargetScope& scope, const json::Value& locator) const {
  json::Object input = scopeInput(scope);
  input.Set("locator", locator);
  RecordOutput out;
  if (auto st = callInto(ctx, "record_invoke", input, &out); !st) return base::Fail(st.error());
  auto before = decodeCapture(out.before_screenshot, false);
  if (!before) return base::Fail(kRecordingBeforeScreenshotInvalid);
  auto after = decodeCapture(out.after_screenshot, false);
  if (!after) return base::Fail(kRecordingAfterScreenshotInvalid);
  // Limits the value instead of cutting bits off: a width of 4294967298 would otherwise become a
  // believable 2.
  auto narrow = [](int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  NativeRecordedInvoke rec;
  rec.BeforePresent = out.before_present;
  rec.AfterPresent = out.after_present;
  rec.BeforeWidth = narrow(out.before_screenshot.width);
  rec.BeforeHeight = narrow(out.before_screenshot.height);
  rec.AfterWidth = narrow(out.after_screenshot.width);
  rec.AfterHeight = narrow(out.after_screenshot.height);
  rec.BeforeBGRA = std::move(*before);
  rec.AfterBGRA = std::move(*after);
  return rec;
}

}  // namespace apps::marrowfin::domain::localcapability
