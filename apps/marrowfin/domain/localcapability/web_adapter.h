// The web definition adapter: runs one robot definition in a controlled browser session
// as the interpreter's Adapter port. It gets its session from the per-origin pool (or
// starts one), logs in automatically or with the user's help, observes and resolves
// elements (white-box step properties through the browser's programmatic step engine,
// recorded CSS selectors through the plain web tools), gates logins behind a captcha
// check, binds run parameters and capability-contract fields into steps, and keeps the
// records of the write or query for the execution path. One adapter per run.
//   webDefinitionAdapter adapter(&runtime, def, target, runtime.webBrowserExecutable(), dir);
//   auto outcome = software_robot::Runtime{}.Execute(ctx, adapter, def, op, policy);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/contract.h"
#include "apps/marrowfin/domain/localcapability/input.h"
#include "apps/marrowfin/domain/localcapability/ledger.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "base/clock.h"
#include "software_robot/adapter.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kAuthRequiredOnLoginPage = "software_robot_auth_required_on_login_page";
inline constexpr std::string_view kWebElementNotFound = "software_robot_web_element_not_found";
inline constexpr std::string_view kElementNotFoundCode = "software_robot_element_not_found";
inline constexpr std::string_view kWebLocatorUnsupported = "software_robot_web_locator_unsupported";
inline constexpr std::string_view kWebParameterMissing = "software_robot_web_parameter_missing";
inline constexpr std::string_view kWebActionUnsupported = "software_robot_web_action_unsupported";
inline constexpr std::string_view kWebValidationElementMissing =
    "software_robot_web_validation_element_missing";
inline constexpr std::string_view kWebValidationUnsupported = "software_robot_web_validation_unsupported";
inline constexpr std::string_view kAwaitingCaptchaInput = "software_robot_awaiting_captcha_input";
inline constexpr std::string_view kCommitTimeoutPendingVerification = "commit_timeout_pending_verification";
inline constexpr std::string_view kQueryVerificationFailed = "query_verification_failed";
inline constexpr std::string_view kPendingVerification = "pending_verification";

// Relaxed forms of a recorded selector, most specific first, without repeats.
std::vector<std::string> candidateWebSelectors(std::string_view selector);
// True when a programmatic key ("step_kind", "field_label", ...) holds something other
// than null, "" or false.
bool asksForProgrammaticResolution(const base::json::Object& properties);

class webDefinitionAdapter : public software_robot::Adapter {
 public:
  webDefinitionAdapter(NativeSoftwareRobotRuntime* runtime, software_robot::Definition definition,
                       webReplayTarget target, std::string browser_executable, std::string runtime_dir,
                       const base::Clock& clock = base::RealClock());

  // software_robot::Adapter
  base::Status StartSession(const base::Context& ctx) override;
  base::Result<software_robot::Observation> Observe(const base::Context& ctx) override;
  base::Result<software_robot::ResolvedElement> ResolveElement(
      const base::Context& ctx, const software_robot::Locator& locator) override;
  base::Result<software_robot::ActionResult> Execute(const base::Context& ctx,
                                                     const software_robot::RuntimeAction& action,
                                                     const software_robot::ResolvedElement& element) override;
  base::Result<software_robot::ValidationResult> Verify(const base::Context& ctx,
                                                        const software_robot::ValidationRule& rule) override;
  base::Status StopSession(const base::Context& ctx) override;

  bool isWhiteBoxDefinition() const;
  bool hasExplicitAuthSteps() const;
  void ensureAutoLoginIfConfigured(const base::Context& ctx);
  [[nodiscard]] base::Status ensureInteractiveBrowserLogin(const base::Context& ctx);

  base::json::Object bindLocatorParameters(const base::json::Object& properties) const;
  struct SelectorMatch {
    std::string selector;
    bool found = false;
  };
  [[nodiscard]] base::Result<SelectorMatch> existsAnySelector(const base::Context& ctx,
                                                              std::string_view selector);
  [[nodiscard]] base::Result<SelectorMatch> waitForSelector(const base::Context& ctx,
                                                            std::string_view selector,
                                                            std::chrono::milliseconds timeout);

  // --- the run's records, read by the execution path when it finishes the run ---
  NativeSoftwareRobotRuntime* runtime = nullptr;
  software_robot::Definition definition;
  webReplayTarget target;
  std::string browserExecutable, runtimeDir;
  std::shared_ptr<WebSession> session;
  bool reuseExistingSession = false, reusedPoolSession = false;
  bool filledPassword = false, captchaChecked = false, pausedForInteraction = false;
  base::json::Object interactionChallenge, extractedData;
  CapabilityContract contract;
  NormalizedCapabilityInput normalizedInput;
  bool hasConfiguredContract = false;
  base::json::Object beforeRecord;
  StringMap stableIdentity, commitReceipt;
  std::string commitStatus;
  base::json::Object afterRecord, verifiedRecord;
  StringMap serverIDs;
  bool postconditionVerified = false, pageFilterApplied = false;
  base::json::Object lastStepError;
  std::string lastErrorCode, currentStateID;
  // The status and metadata of the last action, also when it ended with an error (a
  // step paused at the captcha gate answers "waiting_human").
  software_robot::ActionResult lastActionResult;

 private:
  const base::json::Object* params() const { return target.Parameters ? &*target.Parameters : nullptr; }
  base::Status startOwnSession(const base::Context& ctx, bool headless);
  bool bodyPresent(const base::Context& ctx);
  base::Result<software_robot::ActionResult> executeProgrammatic(const base::Context& ctx,
                                                                 const software_robot::RuntimeAction& action,
                                                                 const base::json::Object& resolved,
                                                                 const std::string& step_kind,
                                                                 const std::string& parameter);
  base::Result<software_robot::ActionResult> replayRecorded(const base::Context& ctx,
                                                            const software_robot::RuntimeAction& action,
                                                            const base::json::Object& resolved,
                                                            const std::string& step_title);

  const base::Clock& clock_;
};

// --- the web candidate run and the pending write check (web_candidate.cpp) ---

struct WebCandidateRun {
  software_robot::ExecutionOutcome outcome;
  std::shared_ptr<webDefinitionAdapter> adapter;  // null when none was made
};

// Runs one operation of a web definition; with an existing adapter (a run resumed after
// a human interaction) that adapter is used as it is. Runs of one origin never overlap:
// a second run waits for the first (or for its own context to end).
WebCandidateRun executeWebCandidateWithExtras(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                              const software_robot::Definition& definition,
                                              std::string_view operation_id, const webReplayTarget& target,
                                              std::shared_ptr<webDefinitionAdapter> existing,
                                              const base::Clock& clock = base::RealClock());
software_robot::ExecutionOutcome ReplayWebCandidate(const base::Context& ctx,
                                                    NativeSoftwareRobotRuntime& runtime,
                                                    const software_robot::Definition& definition,
                                                    std::string_view operation_id,
                                                    const webReplayTarget& target);

struct PendingWriteCheck {
  std::optional<base::json::Object> output;  // the read-back step's output when verified
  bool verified = false;
};
// Looks on the business system's page for a write whose commit timed out. Every failure
// answers not verified.
PendingWriteCheck verifyPendingExecutionOnPage(const base::Context& ctx, NativeSoftwareRobotRuntime& runtime,
                                               const software_robot::Definition& definition,
                                               const webReplayTarget& target,
                                               const CapabilityContract& contract,
                                               const NormalizedCapabilityInput& input,
                                               const ExecutionLedgerEntry& entry,
                                               const base::Clock& clock = base::RealClock());

}  // namespace apps::marrowfin::domain::localcapability
