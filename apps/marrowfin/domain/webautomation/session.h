// The controlled browser session: one Chromium-family browser (launched here or found
// running on its profile), one DevTools connection to one page target, and the scope of
// one robot run (allowed origin, target grant, side-effect policy). Every page action of
// the web robot goes through it.
//   auto s = Session::Start(ctx, {.BrowserExecutable = "/usr/bin/chromium", ...});
//   if (!s) return base::Fail(s.error());   // "software_robot_browser_debug_port_timeout"
//   auto origin = (*s)->Evaluate(ctx, "location.origin");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/webautomation/devtools_connection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/process.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::webautomation {

inline constexpr std::string_view kErrManagedConfigurationRequired =
    "software_robot_web_managed_configuration_required";
inline constexpr std::string_view kErrBrowserNotReady = "software_robot_web_browser_not_ready";
inline constexpr std::string_view kErrStartURLInvalid = "software_robot_web_start_url_invalid";
inline constexpr std::string_view kErrOriginScopeMismatch = "software_robot_web_origin_scope_mismatch";
inline constexpr std::string_view kErrSideEffectPolicyInvalid =
    "software_robot_web_side_effect_policy_invalid";
inline constexpr std::string_view kErrSideEffectGrantRequired =
    "software_robot_web_side_effect_grant_required";
inline constexpr std::string_view kErrBrowserStartFailed = "software_robot_browser_start_failed";
inline constexpr std::string_view kErrDebugPortTimeout = "software_robot_browser_debug_port_timeout";
inline constexpr std::string_view kErrAuthorizedPageTimeout =
    "software_robot_browser_authorized_page_timeout";
inline constexpr std::string_view kErrCdpConnectFailed = "software_robot_browser_cdp_connect_failed";
inline constexpr std::string_view kErrCdpError = "software_robot_web_cdp_error";
inline constexpr std::string_view kErrScriptFailed = "software_robot_web_script_failed";
inline constexpr std::string_view kErrNavigationOutOfScope = "software_robot_web_navigation_out_of_scope";
inline constexpr std::string_view kErrScreenshotMissing = "software_robot_web_screenshot_missing";
// Our codes for pages that stop answering (a gone browser is kErrBrowserExited): a
// JavaScript dialog met (and dismissed) by a request, a page that never answers, and a
// start page whose session could not be prepared or never reached the allowed origin.
inline constexpr std::string_view kErrJavaScriptDialog = "software_robot_web_javascript_dialog_dismissed";
inline constexpr std::string_view kErrPageUnresponsive = "software_robot_web_page_unresponsive";
inline constexpr std::string_view kErrPagePrepareTimeout = "software_robot_browser_page_prepare_timeout";
inline constexpr std::string_view kErrStartPageTimeout = "software_robot_browser_start_page_timeout";

inline constexpr std::string_view kPolicyStopBeforeCommit = "stop_before_commit";
inline constexpr std::string_view kPolicyAllowScopedCommit = "allow_scoped_commit";
inline constexpr std::string_view kDefaultEvidenceRefPrefix = "local://lunari-web";

// Built by the caller; no serialised form.
struct Config {
  std::string BrowserExecutable{};
  std::string RuntimeDirectory{};
  std::string StartURL{};
  std::string TargetGrantID{};
  std::string AllowedOrigin{};
  std::string SideEffectPolicy{};
  std::string SideEffectGrantID{};
  std::string EvidenceRefPrefix{};
  bool Headless = false;
  // Off by default: certificate checking stays with the browser.
  bool IgnoreCertificateErrors = false;
};

// One element of the browser's discovery list.
struct TargetRecord {
  std::string type{}, url{}, webSocketDebuggerUrl{};
};

struct ProbeResult {
  std::string port{};
  std::string ws_url{};  // empty: the browser answered but shows no allowed page
  bool found = false;
};

// scheme "://" host[:port] of an http(s) address; nullopt when it does not parse.
std::optional<std::string> OriginOf(std::string_view url);
// The origin without trailing "/".
std::string_view TrimOrigin(std::string_view origin);

[[nodiscard]] base::Status ValidateConfig(const Config& config);

// Argument lists of the three launches: a fresh browser with its debugging port, a
// request to an already running browser for a new window, and the headless retry.
std::vector<std::string> LaunchArguments(const Config& config, const std::string& profile);
std::vector<std::string> NewWindowArguments(const Config& config, const std::string& profile);
std::vector<std::string> HeadlessRetryArguments(const Config& config, const std::string& profile);

// The browser's environment, from an allow-list of this process's: the base set, what it
// needs to show a window (display, session bus, XDG_* folders, fonts) and to reach the
// business system (the network settings, base::kNetworkVariables). No secret of ours.
std::vector<std::string> BrowserEnvironment();

// Only a page address of the browser behind that port is trusted: a stale port file may
// name a port that another program now listens on.
bool IsTrustedPageAddress(std::string_view ws_url, std::string_view port);

// Finds nothing unless the program on the file's port is the browser that wrote the
// file (its "/json/version" names the browser path of the file's second line).
[[nodiscard]] ProbeResult ProbeExistingDebugPort(const base::Context& ctx, const std::string& port_file,
                                                 std::string_view allowed_origin);
[[nodiscard]] base::Result<std::string> WaitForDebugPort(const base::Context& ctx,
                                                         const std::string& port_file);
[[nodiscard]] base::Result<std::string> WaitForAuthorizedPage(const base::Context& ctx, std::string_view port,
                                                              std::string_view allowed_origin);

// The text of a DevTools error member: "map[code:-32000 message:x]".
std::string RenderCdpError(const base::json::Value& error);
// The error of an evaluation whose result carries exception details.
base::Error ScriptError(const base::json::Object& exception_details);

// The page-global names of the same-origin window patch and its text.
std::string_view SameOriginWindowPatch();

inline constexpr std::string_view kErrTargetGrantInvalid = "software_robot_web_target_grant_invalid";
inline constexpr std::string_view kErrSideEffectRequiresCommitTool =
    "software_robot_web_side_effect_requires_commit_tool";
inline constexpr std::string_view kErrCommitNotAuthorized = "software_robot_web_commit_not_authorized";
inline constexpr std::string_view kErrAuthenticationAlreadyUsed =
    "software_robot_web_authentication_already_used";
inline constexpr std::string_view kErrWaitTimeoutInvalid = "software_robot_web_wait_timeout_invalid";
inline constexpr std::string_view kErrWaitTimedOut = "software_robot_web_wait_timed_out";
inline constexpr std::string_view kErrAssertionFailed = "software_robot_web_assertion_failed";
inline constexpr std::string_view kErrReadyTimeoutInvalid = "software_robot_web_ready_timeout_invalid";
inline constexpr std::string_view kErrPageNotReady = "software_robot_web_page_not_ready";
inline constexpr std::string_view kErrPickerCancelled = "software_robot_web_picker_cancelled";
inline constexpr std::string_view kErrPickerTimeout = "software_robot_web_picker_timeout";
inline constexpr std::string_view kErrSessionClosed = "software_robot_web_session_closed";
inline constexpr std::string_view kErrElementNotFound = "element_not_found";
inline constexpr std::string_view kErrPostconditionElementNotPresent = "postcondition_element_not_present";

// Answer of every web tool.
struct ToolOutput {
  software_robot::ExecutedToolReceipt receipt{};
  std::optional<base::json::Value> value{};  // "value", left out when absent
  std::string screenshot_path{};             // never serialised
};
// One action drained from the web recorder.
struct RecordedAction {
  software_robot::ExecutedToolReceipt receipt{};  // "receipt"
  std::string screenshot_png{};                   // never serialised
};

// {"receipt": ..., "value": ...}
[[nodiscard]] base::Result<std::string> EncodeToolOutput(const ToolOutput& out);

// The element script for one operation ("exists", "text", "classify", "fill", "select",
// "click"); the inputs enter the fixed text only as JSON encodings.
std::string JsCall(std::string_view operation, std::string_view selector, std::string_view value);
std::string AuthenticateScript(std::string_view selector);
bool ObservationHasContent(const base::json::Value& observation);

class Session {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Session>> Start(const base::Context& ctx,
                                                                    const Config& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the connection; a browser this session started is killed and reaped.
  base::Status Close();
  // Closes the connection and leaves the browser running for a later Start.
  base::Status Detach();
  bool IsAlive(const base::Context& ctx);
  void UpdateGrant(std::string_view target_grant_id, std::string_view side_effect_policy,
                   std::string_view side_effect_grant_id, std::string_view evidence_ref_prefix);
  bool IsHeadless() const { return config_.Headless; }
  void BringToFront(const base::Context& ctx);
  void SyncActiveTab(const base::Context& ctx);
  std::string CaptureScreenshotDataURL(const base::Context& ctx);
  std::string CachedOrCaptureScreenshotDataURL(const base::Context& ctx);
  // True when this session started the browser process it holds.
  bool OwnsProcess() const { return process_.has_value(); }
  // True once a request found the browser gone ("software_robot_web_browser_exited").
  bool BrowserExited() const;

  // --- web tools: each checks the grant and the origin and records a receipt ---
  [[nodiscard]] base::Result<ToolOutput> Observe(const base::Context& ctx, std::string_view grant);
  [[nodiscard]] base::Result<ToolOutput> Fill(const base::Context& ctx, std::string_view grant,
                                              std::string_view selector, std::string_view value,
                                              std::string_view parameter_name);
  [[nodiscard]] base::Result<ToolOutput> Select(const base::Context& ctx, std::string_view grant,
                                                std::string_view selector, std::string_view value,
                                                std::string_view parameter_name);
  [[nodiscard]] base::Result<ToolOutput> Click(const base::Context& ctx, std::string_view grant,
                                               std::string_view selector);
  [[nodiscard]] base::Result<ToolOutput> Authenticate(const base::Context& ctx, std::string_view grant,
                                                      std::string_view selector);
  [[nodiscard]] base::Result<ToolOutput> Back(const base::Context& ctx, std::string_view grant);
  [[nodiscard]] base::Result<ToolOutput> Commit(const base::Context& ctx, std::string_view grant,
                                                std::string_view side_effect_grant,
                                                std::string_view selector);
  [[nodiscard]] base::Result<ToolOutput> Wait(const base::Context& ctx, std::string_view grant,
                                              std::string_view selector, std::chrono::milliseconds timeout);
  [[nodiscard]] base::Result<ToolOutput> Assert(const base::Context& ctx, std::string_view grant,
                                                std::string_view selector, std::string_view expected_text);
  // No receipts: a missing element answers false without an error.
  [[nodiscard]] base::Result<bool> Exists(const base::Context& ctx, std::string_view selector);
  [[nodiscard]] base::Result<std::string> Text(const base::Context& ctx, std::string_view selector);
  [[nodiscard]] base::Status WaitForReady(const base::Context& ctx, std::string_view grant,
                                          std::chrono::milliseconds timeout);
  std::vector<software_robot::ExecutedToolReceipt> Receipts() const;

  // --- page helpers: no grant check; they read whatever page the session shows ---
  // Tables, metrics, form fields and a summary of the page; absent for a non-object answer.
  [[nodiscard]] base::Result<std::optional<base::json::Object>> ExtractPageData(const base::Context& ctx);
  // As above, following the first table's next-page button for up to max_pages (1..20).
  [[nodiscard]] base::Result<base::json::Object> ExtractPageDataWithPagination(const base::Context& ctx,
                                                                               int max_pages);
  bool IsAuthenticated(const base::Context& ctx);
  // Lets a person point at a control; a timeout not above zero or above 120 s means 45 s.
  [[nodiscard]] base::Result<base::json::Object> PickElement(const base::Context& ctx,
                                                             std::chrono::milliseconds timeout);
  [[nodiscard]] base::Result<base::json::Object> InspectOrPrepareCaptcha(const base::Context& ctx,
                                                                         bool force_interactive);
  // action: "refresh_captcha", "send_sms", "manual_continue", anything else submits code.
  [[nodiscard]] base::Result<base::json::Object> InteractCaptcha(const base::Context& ctx,
                                                                 std::string_view action,
                                                                 std::string_view code);
  // The logged-in user's name as the page shows it; empty when unknown.
  std::string DetectLoggedInIdentity(const base::Context& ctx);
  void ShowLoginPromptBanner(const base::Context& ctx);
  void RemoveLoginPromptBanner(const base::Context& ctx);
  // Drops cookies and storage and returns to the start address.
  [[nodiscard]] base::Status ClearAuthSession(const base::Context& ctx);

  // --- programmatic steps ---
  // The locator with "resolved_by" and "matched_selector" added.
  [[nodiscard]] base::Result<base::json::Object> ResolveProgrammaticElement(
      const base::Context& ctx, const base::json::Object& locator);
  // The step script's answer; on a refusal the answer comes with the error.
  struct StepOutcome {
    base::json::Object answer{};
    base::Status status{};
  };
  [[nodiscard]] StepOutcome ExecuteProgrammaticStep(const base::Context& ctx,
                                                    const base::json::Object& locator,
                                                    std::string_view action_type,
                                                    const base::json::Object& action_args,
                                                    const base::json::Value& value, bool allow_commit);
  [[nodiscard]] base::Status VerifyProgrammaticPostcondition(const base::Context& ctx,
                                                             std::string_view selector, bool verify_no_error,
                                                             bool expect_dialog_close);
  // A web tool: fills the page's form from business parameters; commits only under the grant.
  [[nodiscard]] base::Result<ToolOutput> ApplyBusinessParameters(const base::Context& ctx,
                                                                 std::string_view grant,
                                                                 std::string_view side_effect_grant,
                                                                 const base::json::Object& parameters,
                                                                 bool allow_commit);
  // A new account never inherits another account's login in this browser profile.
  void EnsureAccountIsolation(const base::Context& ctx, std::string_view account);

  // --- web recorder: turns what a person does in the page into receipts ---
  [[nodiscard]] base::Status StartRecording(const base::Context& ctx, bool allow_scoped_commit);
  // On an error the list holds the actions converted before it.
  struct Drained {
    std::vector<RecordedAction> actions{};
    base::Status status{};
  };
  [[nodiscard]] Drained DrainRecording(const base::Context& ctx);
  // Removes the recorder script from new documents and its listeners from the current one;
  // entries not drained yet stay in the page for a last drain.
  [[nodiscard]] base::Status StopRecording(const base::Context& ctx);

  // The guarded frame of every tool; action answers the tool's value.
  using Action = std::function<base::Result<std::optional<base::json::Value>>()>;
  [[nodiscard]] base::Result<ToolOutput> execute(const base::Context& ctx, std::string_view tool,
                                                 std::string_view action_type, std::string_view grant,
                                                 std::string_view authorization, bool side_effect,
                                                 base::json::Object target, const Action& action,
                                                 std::string_view parameter_name);

  // Used by the web tools, steps, helpers and the recorder of this module.
  [[nodiscard]] base::Result<std::optional<base::json::Object>> Call(const base::Context& ctx,
                                                                     std::string_view method,
                                                                     const base::json::Object& params = {});
  [[nodiscard]] base::Result<std::optional<base::json::Value>> Evaluate(const base::Context& ctx,
                                                                        std::string_view expression);
  [[nodiscard]] base::Status RequireOrigin(const base::Context& ctx);
  [[nodiscard]] base::Status WaitForAuthorizedOrigin(const base::Context& ctx,
                                                     std::chrono::milliseconds timeout);
  [[nodiscard]] base::Result<std::string> CaptureScreenshot(const base::Context& ctx);
  [[nodiscard]] base::Result<std::string> StateHash(const base::Context& ctx);

  Config config() const;
  std::string wsURL() const;

 private:
  Session(Config config, std::optional<base::Process> process, std::unique_ptr<DevToolsConnection> conn,
          std::string ws_url);
  void preparePage(const base::Context& ctx);
  base::Status callIgnored(const base::Context& ctx, std::string_view method,
                           const base::json::Object& params = {});

  base::Result<std::optional<base::json::Value>> observe(const base::Context& ctx);
  bool closed() const;
  int64_t dialogsMet() const;

  Config config_;
  std::optional<base::Process> process_;

  mutable std::mutex mu_;  // guards everything below and the connection swap
  std::unique_ptr<DevToolsConnection> conn_;
  std::string ws_url_;
  int64_t next_id_ = 1;

 public:
  // Receipts and login state of the web tools (guarded by mu_; see web_tools.cpp).
  struct ToolState {
    int64_t sequence = 0;
    std::vector<software_robot::ExecutedToolReceipt> receipts{};
    bool authentication_used = false;
    std::string authenticated_account{}, pending_login_account{}, recording_state_hash{};
    std::string last_screenshot_png{};
    std::string recorder_script_id{};
    // This session's folder of receipt screenshots under "artifacts", made at its first
    // receipt and anew when the numbering restarts, so that no receipt file is ever
    // overwritten by another session or a later numbering.
    std::string screenshot_dir{};
    // Counts the JavaScript dialogs that requests have met and dismissed, and the last
    // one's error: a tool that met one fails even where it ignores a request's error.
    int64_t dialogs_met = 0;
    std::optional<base::Error> last_dialog{};
  };
  ToolState toolStateCopy() const;

 private:
  ToolState state_;
};

}  // namespace apps::marrowfin::domain::webautomation
