// Finish: close the model session, stop the recording and store the same report an
// unattended run leaves. The browser stays open for the next live session of the origin.
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_setup.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

// Turns a live session into a finished one while holding its lock from start to end. The model
// session is closed, the recording stopped, and a report built from the accumulated graph and the
// turns is stored and returned. The stop comes before the report because the recording's content
// hash goes into it. The session counts as finished only once the report is stored, so an earlier
// failure leaves that flag untouched.
std::map<std::string, int64_t> liveUsageTotals(const std::vector<ExplorationReasoningTurn>& turns) {
  if (turns.empty()) return {};
  return explorationUsageTotals(turns);
}

base::Result<LiveExplorationReportOutput> Service::FinishLiveExploration(
    const base::Context&, const std::string& exploration_id) const {
  auto found = getLiveAuthoringSession(*this, exploration_id);
  if (!found) return base::Fail(found.error());
  liveAuthoringSession& s = **found;
  std::lock_guard lock(s.mu);
  s.lastUsed = live_->clock().SteadyNow();

  ExplorationReasoningSessionInfo info;
  if (s.codexSession) {
    // Read before the close and reset, because the report needs it further down. Without a model
    // session it keeps its defaults.
    info = s.codexSession->Info();
    (void)s.codexSession->Close();
    s.codexSession.reset();
  }
  auto stopped = recordings_->Stop(s.recordingID, s.enterpriseCode, s.userID, liveNowUTC());
  if (!stopped) return base::Fail(stopped.error());

  std::string last_turn;
  // Walks back to the newest turn that has an ID: with "a", "b" and an empty one, "b" is used.
  for (auto it = s.turns.rbegin(); it != s.turns.rend() && last_turn.empty(); ++it) last_turn = it->TurnID;
  if (last_turn.empty()) last_turn = std::string(kLiveFallbackTurnID);
  systemExplorationReport report =
      s.accumulator.report(s.recordingID, last_turn, liveUsageTotals(s.turns), stopped->content_hash,
                           s.request, info, kLiveEndingReason);
  json::Value stored;
  if (auto st = transcode(report, stored); !st) return base::Fail(st.error());
  auto persisted = recordings_->PersistDerivedArtifact(s.recordingID, s.enterpriseCode, s.userID,
                                                       kSystemExplorationReportArtifact, stored);
  if (!persisted) return base::Fail(persisted.error());
  // Known only after storing, so the stored copy was made without them; just the returned report
  // carries them.
  report.ReportRef = persisted->artifact_ref;
  report.ReportHash = persisted->content_hash;
  // From here the registry may evict the session once it is idle, and the next Guide opens a new
  // recording.
  s.finished = true;
  return LiveExplorationReportOutput{.RecordingID = s.recordingID,
                                     .ReportRef = persisted->artifact_ref,
                                     .ReportHash = persisted->content_hash,
                                     .Report = std::move(report)};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
