// Reopen and restore before a Guide: a registered session gets a new recording (and a
// new browser or model session as needed); an unregistered id is rebuilt, its graph
// seeded from the newest stored report of the same recording or origin.
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_setup.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace web = webautomation;
using std::chrono::seconds;

namespace {

// Path A: the caller holds the session's lock.
base::Status reopenLocked(const base::Context& ctx, const Service& service, liveAuthoringSession& s) {
  const bool alive = s.browser && s.browser->IsAlive(ctx);
  // Nothing to reopen: the session goes on with its current recording and grant. A finished
  // session never stops here, even with a live browser, because its recording was closed.
  if (!s.finished && alive && s.codexSession) return base::Ok();

  const std::string origin = s.request.TargetOrigin;
  // The ID includes the current time, so each reopening gets its own recording, and with it its
  // own grant.
  const std::string recording_id = liveReopenRecordingID(s.enterpriseCode, s.userID, s.explorationID);
  const std::string grant = liveGrantID(recording_id);
  // Started before the session is touched, so a failure here needs no undo.
  if (auto st = startLiveRecording(service, recording_id, s.enterpriseCode, s.userID, s.explorationID, origin,
                                   grant);
      !st)
    return st;
  // A later failure must not leave the new recording open nor the browser on a grant
  // the session does not hold: every later turn would fail.
  auto undo = [&](std::string_view reason) {
    // Relies on s.recordingID and s.request.TargetGrantID still holding the old values; they are
    // replaced only after the last step that can fail.
    abortLiveRecording(service, recording_id, s.enterpriseCode, s.userID, reason);
    if (s.browser) regrantLiveBrowser(ctx, *s.browser, s.request.TargetGrantID, s.recordingID, false);
  };

  if (alive) {
    regrantLiveBrowser(ctx, *s.browser, grant, recording_id, /*bring_to_front=*/true);
  } else {
    // A missing or dead browser is replaced by one that opens the session's start page, not the
    // page last visited.
    auto started = startLiveBrowser(ctx, service, origin, s.request.StartURL, grant, recording_id);
    if (!started) {
      undo(kAbortBrowserStartFailed);
      return base::Fail(started.error());
    }
    s.browser = std::move(*started);
  }
  // A model session that outlived its browser is kept; one closed by Finish is started anew.
  if (!s.codexSession) {
    auto workdir = makeLiveWorkdir(service, recording_id);
    // A failed work directory does not stop the reopening: the model session is then started with
    // an empty path.
    auto model = startLiveModelSession(ctx, service, workdir ? *workdir : std::string(), s.modelLifetime);
    if (!model) {
      undo(kAbortProviderStartFailed);
      return base::Fail(model.error());
    }
    s.codexSession = std::move(*model);
  }
  // Commit point. Nothing below can return an error, so the recording, grant and collector change
  // together.
  s.recordingID = recording_id;
  s.request.TargetGrantID = grant;
  // The old collector was built for the previous recording and grant, perhaps also for another
  // browser, so it is replaced and not adjusted.
  s.collector =
      std::make_unique<receiptCollector>(service.recordings(), s.browser, recording_id, s.enterpriseCode,
                                         s.userID, liveScope(origin, grant, s.explorationID));
  // Takes the session out of reach of the idle eviction, which removes finished sessions only.
  s.finished = false;
  return base::Ok();
}

// The newest stored report of the recording (when named) or else of the origin.
std::optional<systemExplorationReport> storedReport(const Service& service,
                                                    const LiveExplorationGuideRequest& in,
                                                    std::string_view origin) {
  auto listed = service.recordings()->ListDerivedArtifacts(in.EnterpriseCode, in.UserID,
                                                           kSystemExplorationReportArtifact);
  // A failed listing counts as no report: the rebuild then starts from an empty graph.
  if (!listed) return std::nullopt;
  const std::string recording = base::TrimSpace(in.RecordingID);
  // The first match is returned, so getting the newest one rests on the order in which the store
  // lists the artifacts. Entries that do not decode are passed over.
  for (const auto& artifact : *listed) {
    systemExplorationReport report;
    if (!base::json::DecodeInto(artifact.content.text, report)) continue;
    // A named recording is matched by its ID alone and never falls back to the origin: if no
    // report has that ID, nothing is restored.
    if (!recording.empty() ? report.RecordingID == recording : sameLiveOrigin(report.TargetOrigin, origin))
      return report;
  }
  return std::nullopt;
}

// Path B: a new session, not yet registered.
base::Result<std::shared_ptr<liveAuthoringSession>> rebuild(const base::Context& ctx, const Service& service,
                                                            const LiveExplorationGuideRequest& in,
                                                            const std::string& id) {
  const std::string origin = base::TrimSpace(in.TargetOrigin);
  std::string start_url = base::TrimSpace(in.StartURL);
  if (start_url.empty()) start_url = origin;
  std::string scope = base::TrimSpace(in.ExplorationScope);
  if (scope.empty()) scope = std::string(kLiveDefaultScope);
  const std::string recording_id = liveReopenRecordingID(in.EnterpriseCode, in.UserID, id);
  const std::string grant = liveGrantID(recording_id);

  auto s = std::make_shared<liveAuthoringSession>();
  s->explorationID = id;
  s->enterpriseCode = in.EnterpriseCode;
  s->userID = in.UserID;
  int64_t restored_steps = 0;
  if (auto report = storedReport(service, in, origin)) {
    // Must come before the limits are set below, since the state limit is computed from the
    // restored state count.
    s->accumulator.restore(*report);
    restored_steps = static_cast<int64_t>(report->Edges.size());
  }
  systemExplorationRequest& r = s->request;
  r.Schema = std::string(kSystemExplorationRequestSchema);
  r.ApplicationID = "lunari_software_robot";
  r.TargetOrigin = origin;
  r.StartURL = start_url;
  r.TargetGrantID = grant;
  r.Parameters = json::Object{};
  // Restored work does not use up the new budget: with 30 restored edges the limit is 30 +
  // kLiveDefaultLimit and the step count starts at 30, leaving kLiveDefaultLimit further steps.
  r.MaximumSteps = restored_steps + kLiveDefaultLimit;
  r.MaximumStates = static_cast<int64_t>(s->accumulator.stateCount()) + kLiveDefaultLimit;
  r.ExplorationScope = scope;
  // The browser is started on this origin: it must be one and hold the start page.
  systemExplorationRequest origin_check = r;
  // Checked on a copy with both limits at 1, so the totals raised by a large restored graph play
  // no part in the verdict.
  origin_check.MaximumSteps = origin_check.MaximumStates = 1;
  // Done before the recording and the browser start, so a bad origin leaves nothing to clean up.
  // Whatever the validator objects to is reported as an invalid origin.
  if (auto valid = validateSystemExplorationRequest(origin_check); !valid)
    return base::Fail(kExplorationOriginInvalid);

  if (auto st = startLiveRecording(service, recording_id, in.EnterpriseCode, in.UserID, id, origin, grant);
      !st)
    return base::Fail(st.error());
  auto abort = [&](std::string_view reason) {
    abortLiveRecording(service, recording_id, in.EnterpriseCode, in.UserID, reason);
  };
  auto browser = startLiveBrowser(ctx, service, origin, start_url, grant, recording_id);
  if (!browser) {
    abort(kAbortBrowserStartFailed);
    return base::Fail(browser.error());
  }
  s->browser = std::move(*browser);
  (void)s->browser->WaitForReady(ctx, grant, seconds(12));
  // The outcome of the wait above is ignored, unlike in Start: a slow page may still be observed,
  // and the observation below decides whether the rebuild fails.
  s->collector =
      std::make_unique<receiptCollector>(service.recordings(), s->browser, recording_id, in.EnterpriseCode,
                                         in.UserID, liveScope(origin, grant, id));
  auto first = s->collector->handle(
      ctx, {.Tool = "web_observe", .Arguments = json::Object{{"target_grant_id", grant}}});
  if (!first) {
    (void)s->browser->Detach();
    abort(kAbortInitialObservationFailed);
    return base::Fail(first.error());
  }
  s->observation = std::move(*first);
  // Added to the restored graph, so the session's current state is the page now open and not the
  // one where the stored report ended.
  s->currentStateID = s->accumulator.addObservation(s->observation.Value);
  auto workdir = makeLiveWorkdir(service, recording_id);
  auto model = startLiveModelSession(ctx, service, workdir ? *workdir : std::string(), s->modelLifetime);
  // The session is not registered yet, so returning drops it and its destructor cancels the model
  // lifetime; browser and recording are ended here explicitly.
  if (!model) {
    (void)s->browser->Detach();
    abort(kAbortProviderStartFailed);
    return base::Fail(model.error());
  }
  s->codexSession = std::move(*model);
  s->recordingID = recording_id;
  s->stepCount = restored_steps;
  // Taken from the registry's clock, because the idle check compares it with that same clock.
  s->lastUsed = service.liveSessions().clock().SteadyNow();
  return s;
}

}  // namespace

// Returns a session that is ready for a turn but no longer locked; the caller locks it again
// before changing it. When the registry answers with no session, this call has become the builder
// for the id and has to report back through endBuild.
base::Result<std::shared_ptr<liveAuthoringSession>> rehydrateOrReopenLiveSession(
    const base::Context& ctx, const Service& service, const LiveExplorationGuideRequest& in) {
  std::string id = base::TrimSpace(in.ExplorationID);
  // A generated id contains the current time, so a Guide without an id normally leads to the
  // rebuild path.
  if (id.empty()) id = liveGeneratedExplorationID(in.EnterpriseCode, in.UserID);
  liveAuthoringRegistry& registry = service.liveSessions();
  // One build per id: a second Guide waits for the first and then finds its session.
  if (auto registered = registry.findOrBeginBuild(id)) {
    // Sessions are reached by id alone: only their owner may reopen them.
    if (registered->enterpriseCode != in.EnterpriseCode || registered->userID != in.UserID)
      return base::Fail(kLiveExplorationNotFound);
    // Waits for a running turn, so browser, collector and recording are not exchanged underneath
    // it.
    std::lock_guard lock(registered->mu);
    if (auto st = reopenLocked(ctx, service, *registered); !st) return base::Fail(st.error());
    return registered;
  }
  auto built = rebuild(ctx, service, in, id);
  // Called on failure too, with null: otherwise the id would stay marked as being built and later
  // Guides for it would wait forever.
  registry.endBuild(id, built ? *built : nullptr);
  return built;
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
