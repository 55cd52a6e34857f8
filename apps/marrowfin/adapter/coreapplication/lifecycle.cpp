/*
 * Ends whatever depends on the current authorization: pending MCP confirmations, active web and
 * native recordings, and the replay, web and run grants. The three mutexes are taken one after
 * another and not nested, so the grants go in steps and not at a single instant.
 */
#include <chrono>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace {
constexpr std::string_view kInvalidatedReason = "authorization_invalidated";
}

void Service::InvalidateAuthorization(const base::Context&) {
  // Read once at the start, so both aborts use the same enterprise and user.
  const Config current = currentConfig();
  dropMCPConfirmations(*this);
  {
    std::lock_guard lock(softwareRobotRecorderMu);
    if (softwareRobotActiveWebRecording) {
      auto& web = *softwareRobotActiveWebRecording;
      if (web.Browser) (void)web.Browser->Close();
      if (web.Cancel) web.Cancel();
      if (softwareRobotRecordings) {
        (void)softwareRobotRecordings->Abort(web.SessionID, current.EnterpriseCode, current.UserID,
                                             kInvalidatedReason, now());
      }
      softwareRobotActiveWebRecording.reset();
    }
    if (softwareRobotActiveRecording) {
      auto& native = *softwareRobotActiveRecording;
      // A capture that already ended (a stop whose appends failed) is not stopped again.
      if (!native.NativeStopped && softwareRobotRuntime && softwareRobotRecordings &&
          !softwareRobotRecordingInitErr) {
        // Uses a new background context with a three-second deadline and not the caller's, so the
        // stop is still attempted if the caller's context has already been cancelled.
        auto stop_ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
        (void)softwareRobotRuntime->StopActionRecording(stop_ctx, native.Target);
        stop_ctx.Cancel();
      }
      if (softwareRobotRecordings) {
        (void)softwareRobotRecordings->Abort(native.SessionID, current.EnterpriseCode, current.UserID,
                                             kInvalidatedReason, now());
      }
      softwareRobotActiveRecording.reset();
    }
    // Replay grants are cleared under the recorder mutex, unlike the two grant maps below.
    softwareRobotReplayGrants.clear();
  }
  {
    std::lock_guard lock(softwareRobotWebGrantMu);
    softwareRobotWebGrants.clear();
  }
  std::lock_guard lock(softwareRobotRunGrantMu);
  softwareRobotRunGrants.clear();
}

}  // namespace apps::marrowfin::adapter::coreapplication
