// The robot runtime object of the software-robot application: one per application,
// shared by every request. Native robots reach the native core's UI Automation bridge
// through `call` (a primitive port, else the host's bridge transport, else a direct
// loopback HTTP path); web robots use its browser settings and per-origin session pool
// (web_runtime.h).
//   NativeSoftwareRobotRuntime rt({.runtime_dir = dir, .bridge_transport = host_bridge});
//   if (auto st = rt.Readiness(); !st) return Refuse(st.error());
//   auto windows = rt.ListRecordingWindows(ctx);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/origin_run_lock.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "software_robot/model.h"
#include "software_robot/runtime.h"

namespace base::http {
class Client;
}

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kNativeEndpointNotConfigured =
    "software_robot_native_endpoint_not_configured";
inline constexpr std::string_view kNativeBridgeTokenNotConfigured =
    "software_robot_native_bridge_token_not_configured";
inline constexpr std::string_view kNativeEndpointMustBeLoopback =
    "software_robot_native_endpoint_must_be_loopback";
inline constexpr std::string_view kNativeRuntimeNotReady = "software_robot_native_runtime_not_ready";
inline constexpr std::string_view kWebRuntimeNotConfigured = "software_robot_web_runtime_not_configured";
inline constexpr std::string_view kWebBrowserNotReady = "software_robot_web_browser_not_ready";
inline constexpr std::string_view kTargetScopeRequired = "software_robot_target_scope_required";
inline constexpr std::string_view kTargetScopeInvalid = "software_robot_target_scope_invalid";
inline constexpr std::string_view kNativeBridgeUnreachable = "software_robot_native_bridge_unreachable";
inline constexpr std::string_view kNativeBridgeResponseInvalid =
    "software_robot_native_bridge_response_invalid";
inline constexpr std::string_view kNativeBridgeOutputInvalid = "software_robot_native_bridge_output_invalid";
inline constexpr std::string_view kNativeBridgeFailed = "software_robot_native_bridge_failed";
inline constexpr std::string_view kRecordingScreenshotInvalid = "software_robot_recording_screenshot_invalid";
inline constexpr std::string_view kRecordingBeforeScreenshotInvalid =
    "software_robot_recording_before_screenshot_invalid";
inline constexpr std::string_view kRecordingAfterScreenshotInvalid =
    "software_robot_recording_after_screenshot_invalid";

inline constexpr std::string_view kBridgeSkillName = "software_robot_uia_bridge";
inline constexpr std::string_view kBridgeTaskID = "software-robot-native-bridge";
inline constexpr std::string_view kDispatchSchema = "orvanta.ai_task_tool_dispatch.v1";
inline constexpr std::string_view kInvokePath = "/orvanta/v1/skills/invoke";

// The first 12 bytes of the text's SHA-256 as 24 lower-case hex digits.
std::string shortID(std::string_view text);
// "127.0.0.1", "localhost" or "::1" after trimming and lower-casing.
bool isLoopbackHost(std::string_view host);
// Ok for a base URL of plain "http" on a loopback host; else kNativeEndpointMustBeLoopback.
[[nodiscard]] base::Status checkLoopbackEndpoint(std::string_view base_url);

// The window, process and authorisation receipt every scoped bridge operation carries.
struct nativeTargetScope {
  uint64_t NativeWindow = 0;
  uint32_t ExpectedProcessID = 0;
  std::string AuthorizationReceipt{};
  // {"native_window", "expected_process_id", "authorization_receipt"}
  base::json::Object ToJson() const;
};

struct SoftwareRobotRecordingTarget {
  uint64_t native_window = 0;
  uint32_t expected_process_id = 0;
  std::string authorization_receipt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = SoftwareRobotRecordingTarget;
    return json::Fields(json::Field("native_window", &R::native_window),
                        json::Field("expected_process_id", &R::expected_process_id),
                        json::Field("authorization_receipt", &R::authorization_receipt));
  }
  nativeTargetScope Scope() const { return {native_window, expected_process_id, authorization_receipt}; }
};
BASE_JSON_RECORD_CODEC(SoftwareRobotRecordingTarget);

struct SoftwareRobotWindowCandidate {
  uint64_t native_window = 0;
  uint32_t process_id = 0;
  std::string title{}, process_path{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = SoftwareRobotWindowCandidate;
    return json::Fields(json::Field("native_window", &R::native_window),
                        json::Field("process_id", &R::process_id), json::Field("title", &R::title),
                        json::Field("process_path", &R::process_path));
  }
};
BASE_JSON_RECORD_CODEC(SoftwareRobotWindowCandidate);

struct SoftwareRobotRecordedAction {
  int64_t sequence = 0;
  std::string action_type{};
  base::json::Object locator{};
  std::string value{};
  bool value_redacted = false;
  int64_t occurred_at_unix_ms = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = SoftwareRobotRecordedAction;
    return json::Fields(json::Field("sequence", &R::sequence), json::Field("action_type", &R::action_type),
                        json::Field("locator", &R::locator),
                        json::Field("value", &R::value, json::kOmitEmpty),
                        json::Field("value_redacted", &R::value_redacted, json::kOmitEmpty),
                        json::Field("occurred_at_unix_ms", &R::occurred_at_unix_ms));
  }
};
BASE_JSON_RECORD_CODEC(SoftwareRobotRecordedAction);

struct SoftwareRobotRecordingScreenshot {
  int Width = 0, Height = 0;
  std::string BGRA{};  // 4 bytes a pixel: blue, green, red, alpha
};

struct NativeRecordedInvoke {
  bool BeforePresent = false, AfterPresent = false;
  int BeforeWidth = 0, BeforeHeight = 0, AfterWidth = 0, AfterHeight = 0;
  std::string BeforeBGRA{}, AfterBGRA{};
};

// Extension point that, when present, serves every bridge operation, the readiness
// check and the run target. Nothing in the system supplies one.
class NativePrimitivePort {
 public:
  virtual ~NativePrimitivePort() = default;
  // Same contract as NativeSoftwareRobotRuntime::call.
  [[nodiscard]] virtual base::Status Call(const base::Context& ctx, std::string_view operation,
                                          const base::json::Object& input,
                                          std::optional<base::json::Value>* output) = 0;
  [[nodiscard]] virtual base::Status Readiness() = 0;
  struct BoundTarget {
    uint64_t native_window = 0;
    uint32_t process_id = 0;
  };
  [[nodiscard]] virtual base::Result<BoundTarget> Target(const base::Context& ctx) = 0;
};

// The host's native bridge (the adapter's configured endpoint and token).
class NativeBridgeTransport {
 public:
  virtual ~NativeBridgeTransport() = default;
  [[nodiscard]] virtual base::Status ValidateConfiguration() = 0;
  // Sends one operation; *output receives the reply's "output" when one is present.
  [[nodiscard]] virtual base::Status Call(const base::Context& ctx, std::string_view operation,
                                          const base::json::Object& input,
                                          std::optional<base::json::Value>* output) = 0;
};

class WebSession;
class WebSessionFactory;
class webDefinitionAdapter;

// A web run paused for a human (captcha, login help), kept until it is resumed or its
// deadline passes.
struct pendingWebInteraction {
  std::shared_ptr<webDefinitionAdapter> adapter;
  // What the resume needs again (the original dispatch, kept whole).
  veskcore::skill::Dispatch dispatch;
  std::chrono::steady_clock::time_point deadline;
  std::string interaction_id{}, execution_id{}, operation_id{};
  software_robot::DefinitionSyncEnvelope envelope{};
  std::string created_at{};
  // The run's ledger keys stay held until the resumed run has recorded its outcome.
  std::vector<OriginRunLocks::Guard> ledger_keys{};
};

struct NativeRuntimeOptions {
  std::string runtime_dir{};
  std::shared_ptr<NativeBridgeTransport> bridge_transport{};
  std::shared_ptr<NativePrimitivePort> primitive_port{};
  // Direct path (used only without a port and a transport).
  std::string base_url{};
  std::string bridge_token{};
  std::chrono::milliseconds direct_timeout{std::chrono::seconds(15)};
  // Starts browser sessions for web robots; null: the controlled Chromium browser.
  std::shared_ptr<WebSessionFactory> web_sessions{};
  // How long a paused web run waits for its human when its context has no deadline.
  std::chrono::milliseconds interaction_timeout{std::chrono::minutes(10)};
};

class NativeSoftwareRobotRuntime : public SoftwareRobotRuntimeAdapter,
                                   public softwareRobotDefinitionReadiness,
                                   public softwareRobotCandidateReplayRuntime,
                                   public softwareRobotWebReplayRuntime,
                                   public softwareRobotRecordingAdapter {
 public:
  explicit NativeSoftwareRobotRuntime(NativeRuntimeOptions options = {});
  ~NativeSoftwareRobotRuntime() override;
  NativeSoftwareRobotRuntime(const NativeSoftwareRobotRuntime&) = delete;
  NativeSoftwareRobotRuntime& operator=(const NativeSoftwareRobotRuntime&) = delete;

  // Stores both texts trimmed; no check.
  void ConfigureWeb(std::string_view browser_executable, std::string_view web_runtime_dir);

  // Whether the native bridge can be used: configuration, then a "readiness" call
  // whose output must say "ready": true.
  [[nodiscard]] base::Status Readiness() const override;
  // Web robots need the browser; all others the native bridge.
  [[nodiscard]] base::Status ReadinessForDefinition(
      const software_robot::Definition& definition) const override;

  // --- runs with receipts and traces (runtime_execution.cpp) ---
  // One operation of the envelope's definition, natively or in the browser, with the
  // contract's input rules, the idempotency ledger, the captcha pause and the receipt
  // and trace files.
  veskcore::skill::Result Execute(const base::Context& ctx, const veskcore::skill::Dispatch& dispatch,
                                  const software_robot::DefinitionSyncEnvelope& envelope) override;
  // Answers a web run paused at a captcha; a solved captcha resumes and finishes the run.
  veskcore::skill::Result InteractWebRun(const base::Context& ctx, std::string_view interaction_id,
                                         std::string_view action, std::string_view captcha_code);
  software_robot::ExecutionOutcome ReplayWebCandidate(const base::Context& ctx,
                                                      const software_robot::Definition& definition,
                                                      std::string_view operation_id,
                                                      const webReplayTarget& target) override;
  [[nodiscard]] base::Result<nativeTargetScope> executionScope(const base::Context& ctx,
                                                               const base::json::Object* parameters) const;

  // One bridge operation. With an output target the reply's non-empty "output" is
  // decoded into it (kNativeBridgeOutputInvalid when it does not fit).
  [[nodiscard]] base::Status call(const base::Context& ctx, std::string_view operation,
                                  const base::json::Object& input,
                                  std::optional<base::json::Value>* output) const;
  template <class T>
  [[nodiscard]] base::Status callInto(const base::Context& ctx, std::string_view operation,
                                      const base::json::Object& input, T* target) const {
    namespace json = base::json;
    std::optional<json::Value> raw;
    if (auto st = call(ctx, operation, input, &raw); !st) return st;
    if (!raw || raw->IsNull()) return base::Ok();
    if (!json::FromValue(*raw, *target)) return base::Fail(kNativeBridgeOutputInvalid);
    return base::Ok();
  }

  [[nodiscard]] base::Result<std::vector<SoftwareRobotWindowCandidate>> ListRecordingWindows(
      const base::Context& ctx) const;
  [[nodiscard]] base::Status StartActionRecording(const base::Context& ctx,
                                                  const SoftwareRobotRecordingTarget& target) const;
  [[nodiscard]] base::Result<std::vector<SoftwareRobotRecordedAction>> DrainActionRecording(
      const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const;
  [[nodiscard]] base::Result<std::vector<SoftwareRobotRecordedAction>> StopActionRecording(
      const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const;
  [[nodiscard]] base::Result<SoftwareRobotRecordingScreenshot> CaptureRecordingWindow(
      const base::Context& ctx, const SoftwareRobotRecordingTarget& target) const;
  [[nodiscard]] base::Result<NativeRecordedInvoke> RecordInvoke(
      const base::Context& ctx, const nativeTargetScope& scope,
      const base::json::Value& locator) const override;

  // Runs one operation of a candidate definition against a live window (native adapter,
  // no authorised confirmation actions, the interpreter's default confidence).
  software_robot::ExecutionOutcome ReplayCandidate(const base::Context& ctx,
                                                   const software_robot::Definition& definition,
                                                   std::string_view operation_id,
                                                   const SoftwareRobotRecordingTarget& target) override;

  const std::string& runtimeDir() const { return runtime_dir_; }
  const std::string& webBrowserExecutable() const { return web_browser_executable_; }
  const std::string& webRuntimeDir() const { return web_runtime_dir_; }

  // --- web side (web_runtime.cpp) ---
  WebSessionFactory& webSessions() const { return *web_sessions_; }
  std::shared_ptr<WebSession> pooledSession(std::string_view key) const;
  // Deletes the pool entry only while it still holds that session.
  void dropPooledSession(std::string_view key, const std::shared_ptr<WebSession>& session);
  void storePooledSession(std::string_view key, std::shared_ptr<WebSession> session);
  // Held for a whole web run of one origin, so that two runs never share one page.
  OriginRunLocks& originRuns() { return origin_runs_; }
  // Held from a contract run's ledger look-up to its ledger record, one per ledger key
  // (request id, business key, target), so that two identical requests never both write.
  OriginRunLocks& ledgerKeys() { return ledger_keys_; }

  // Paused web runs. Each keeps the deadline of its run (see pendingDeadline): once it
  // has passed, the interaction is gone and its browser is released.
  void storePendingInteraction(std::string id, pendingWebInteraction pending);
  // The interaction when it is still pending; expired ones are cleaned up first.
  std::optional<pendingWebInteraction> takePendingInteraction(std::string_view id,
                                                              std::chrono::steady_clock::time_point now);
  // Removes every interaction whose deadline has passed; returns how many went.
  size_t expirePendingInteractions(std::chrono::steady_clock::time_point now);
  size_t pendingInteractionCount() const;
  std::chrono::milliseconds interactionTimeout() const { return interaction_timeout_; }

 private:
  base::Status directCall(const base::Context& ctx, std::string_view operation,
                          const base::json::Object& input, std::optional<base::json::Value>* output) const;

  std::shared_ptr<NativePrimitivePort> primitive_port_;
  std::shared_ptr<NativeBridgeTransport> bridge_transport_;
  std::string base_url_;
  std::string bridge_token_;
  std::string runtime_dir_;
  std::unique_ptr<base::http::Client> client_;
  std::string web_browser_executable_;
  std::string web_runtime_dir_;
  std::shared_ptr<WebSessionFactory> web_sessions_;

  mutable std::mutex session_pool_mu_;  // guards active_web_sessions_
  std::map<std::string, std::shared_ptr<WebSession>, std::less<>> active_web_sessions_;
  OriginRunLocks origin_runs_;  // one web run per pool key at a time
  OriginRunLocks ledger_keys_;  // taken before origin_runs_, never while holding it
  std::chrono::milliseconds interaction_timeout_;

  mutable std::mutex interaction_mu_;  // guards pending_interactions_
  std::map<std::string, pendingWebInteraction, std::less<>> pending_interactions_;
};

// The deadline of a paused run: its context's deadline, else now + fallback.
std::chrono::steady_clock::time_point pendingDeadline(const base::Context& ctx,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration fallback);

// The target scope of run parameters: "native_window" and "expected_process_id" read
// as integers (fractions truncated, texts 0), "authorization_receipt" as trimmed text;
// kTargetScopeRequired unless all three are set.
[[nodiscard]] base::Result<nativeTargetScope> nativeScope(const base::json::Object* parameters);

// An integer reading of a run parameter: integers exactly, other numbers truncated toward
// zero, out-of-range values at the nearest 64-bit limit, anything but a number 0.
int64_t int64Param(const base::json::Value* value);

}  // namespace apps::marrowfin::domain::localcapability
