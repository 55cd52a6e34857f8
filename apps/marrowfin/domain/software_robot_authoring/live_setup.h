// What starting and reopening a live session share: identifiers, the recording's scope,
// the visible browser on the origin's shared profile and the model session.
//   auto browser = startLiveBrowser(ctx, service, origin, start_url, grant, recording_id);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace apps::marrowfin::domain::webautomation {
class Session;
}

namespace apps::marrowfin::domain::software_robot_authoring {

class Service;

base::Timestamp liveNowUTC();
// "now" of the identifiers: RFC 3339, up to nine fraction digits, trailing zeros dropped.
std::string liveNowText();
std::string liveGeneratedExplorationID(std::string_view enterprise, std::string_view user);
std::string liveReopenRecordingID(std::string_view enterprise, std::string_view user,
                                  std::string_view exploration_id);
std::string liveGrantID(std::string_view recording_id);
std::string liveEvidencePrefix(std::string_view recording_id);

softwarerobotrecording::TargetScope liveScope(std::string_view origin, std::string_view grant_id,
                                              std::string_view exploration_id);

// The recording of a session, its workflow run id the exploration id.
[[nodiscard]] base::Status startLiveRecording(const Service& service, std::string_view recording_id,
                                              std::string_view enterprise, std::string_view user,
                                              std::string_view exploration_id, std::string_view origin,
                                              std::string_view grant_id);
void abortLiveRecording(const Service& service, std::string_view recording_id, std::string_view enterprise,
                        std::string_view user, std::string_view reason);

// A new visible browser on the origin's live profile, stopping before commits.
[[nodiscard]] base::Result<std::shared_ptr<webautomation::Session>> startLiveBrowser(
    const base::Context& ctx, const Service& service, std::string_view origin, std::string_view start_url,
    std::string_view grant_id, std::string_view recording_id);
// A browser moved to another grant and evidence prefix (brought to the front unless headless).
void regrantLiveBrowser(const base::Context& ctx, webautomation::Session& browser, std::string_view grant_id,
                        std::string_view recording_id, bool bring_to_front);

// The working directory of a recording's model session (mode 0700).
[[nodiscard]] base::Result<std::string> makeLiveWorkdir(const Service& service,
                                                        std::string_view recording_id);
// A model session with the live instructions, provider id and type from the provider.
// Its connection lives as long as `lifetime` (the session's), not as the request's ctx.
[[nodiscard]] base::Result<std::unique_ptr<ExplorationReasoningSession>> startLiveModelSession(
    const base::Context& ctx, const Service& service, const std::string& workdir,
    const base::Context& lifetime);

}  // namespace apps::marrowfin::domain::software_robot_authoring
