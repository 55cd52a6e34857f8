// Live sessions: the registry, Start and the user's controls (Step, Resume, Guide,
// Refresh, Skip). Lock order: registry, then session; the registry lock is never held
// while a session lock is awaited (the hand-over collects its candidates first).
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_setup.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace fs = std::filesystem;
namespace rec = softwarerobotrecording;
namespace web = webautomation;
using std::chrono::seconds;

// Keeps the live sessions in a registry and drives them through the user's controls. Start opens a
// recording, takes over or launches a browser, makes a first observation, starts the model session
// and registers the result. Each later control finds its session by id, changes it under the
// session's lock, releases the lock and then runs one turn; Refresh alone stays locked throughout
// and runs no turn. The set-up helpers are shared with the reopening and rebuilding of sessions,
// so that recordings, grants and browsers are configured alike on every path.
liveAuthoringSession::liveAuthoringSession() = default;
// Ends the model side only: the session is closed first, then the lifetime handed to the provider
// at its start is cancelled. The browser is not detached here, so code that drops a session has to
// deal with its browser beforehand.
liveAuthoringSession::~liveAuthoringSession() {
  if (codexSession) (void)codexSession->Close();
  modelLifetime.Cancel();
}

// --- registry ---

const base::Clock& liveAuthoringRegistry::clock() const { return clock_ ? *clock_ : base::RealClock(); }

// The id is trimmed before the lookup. The returned shared pointer keeps the session alive even if
// the registry drops it meanwhile.
base::Result<std::shared_ptr<liveAuthoringSession>> liveAuthoringRegistry::find(std::string_view id) const {
  const std::string key = base::TrimSpace(id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return base::Fail(kLiveExplorationNotFound);
  return it->second;
}

// The caller holds mu_. Browsers of evicted sessions are handed back through the list, so that the
// caller can detach them after releasing that lock.
void liveAuthoringRegistry::evictIdleLocked(std::vector<std::shared_ptr<web::Session>>& detach) {
  const auto now = clock().SteadyNow();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    liveAuthoringSession& s = *it->second;
    // Only tried: a session whose lock is taken is in use, so not idle.
    std::unique_lock session_lock(s.mu, std::try_to_lock);
    // All three must hold: the lock was free, the session is finished, and it has been idle for at
    // least the limit. An unfinished session stays registered however long it has been idle.
    if (session_lock && s.finished && now - s.lastUsed >= kLiveFinishedIdleLimit) {
      if (s.browser) detach.push_back(std::move(s.browser));
      // Unlocked before the erase, which may destroy the session and its mutex; the lock object
      // would otherwise unlock a mutex that no longer exists.
      session_lock.unlock();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Registers a complete session and uses the occasion to evict idle ones; there is no timer in this
// code, so finished sessions stay until the next insert or successful build.
void liveAuthoringRegistry::insert(std::shared_ptr<liveAuthoringSession> session) {
  std::vector<std::shared_ptr<web::Session>> detach;
  {
    std::lock_guard lock(mu_);
    evictIdleLocked(detach);
    // Replaces a session already registered under the same id. The move is only a cast at this
    // point: the pointer is emptied by the assignment, after the key was read through it.
    sessions_[session->explorationID] = std::move(session);
  }
  // Outside the lock, so a slow detach does not hold up lookups of other sessions.
  for (auto& b : detach) (void)b->Detach();
}

// Returns copies of the pointers, so the caller can lock the sessions one by one after the
// registry lock is gone.
std::vector<std::shared_ptr<liveAuthoringSession>> liveAuthoringRegistry::sessionsOf(
    std::string_view enterprise, std::string_view user) const {
  std::vector<std::shared_ptr<liveAuthoringSession>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    if (s->enterpriseCode == enterprise && s->userID == user) out.push_back(s);
  }
  return out;
}

// Returns the registered session, or null to make the caller the one builder of this id. After a
// null the caller must call endBuild, whether or not the build succeeds. Other callers with the
// same id block here until then.
std::shared_ptr<liveAuthoringSession> liveAuthoringRegistry::findOrBeginBuild(const std::string& id) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up again after each wake-up, because the signal is shared by all ids and a wait may
    // also end without one. If the awaited build failed, one waiter finds the id free and becomes
    // the next builder.
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    if (!building_.contains(id)) {
      building_.insert(id);
      return nullptr;
    }
    built_.wait(lock);
  }
}

// Counterpart of findOrBeginBuild; a null session means that the build failed and nothing is
// registered.
void liveAuthoringRegistry::endBuild(const std::string& id, std::shared_ptr<liveAuthoringSession> built) {
  std::vector<std::shared_ptr<web::Session>> detach;
  {
    std::lock_guard lock(mu_);
    if (built) {
      evictIdleLocked(detach);
      sessions_[id] = std::move(built);
    }
    // Cleared under the same lock that published the session, so a waiter cannot see the id as
    // neither registered nor being built after a success.
    building_.erase(id);
  }
  // Wakes every waiter and not just one, since a single wake-up could go to a thread waiting for a
  // different id.
  built_.notify_all();
  for (auto& b : detach) (void)b->Detach();
}

std::size_t liveAuthoringRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

base::Result<std::shared_ptr<liveAuthoringSession>> getLiveAuthoringSession(const Service& service,
                                                                            std::string_view exploration_id) {
  return service.liveSessions().find(exploration_id);
}

// --- shared set-up ---

base::Timestamp liveNowUTC() { return base::Timestamp::Now(base::RealClock()).UTC(); }

// Falls back to an empty text if the time cannot be formatted; the ids built from it then lose
// their time part.
std::string liveNowText() { return liveNowUTC().FormatRFC3339Nano().value_or(""); }

std::string liveGeneratedExplorationID(std::string_view enterprise, std::string_view user) {
  return "explore-live-" + shortID(std::string(enterprise) + ":" + std::string(user) + ":" + liveNowText());
}

// Differs from the recording ID made in Start by the added time: Start gives the same ID for the
// same owner and exploration, while this one changes with each reopening.
std::string liveReopenRecordingID(std::string_view enterprise, std::string_view user,
                                  std::string_view exploration_id) {
  return "software-robot-system-" + shortID(std::string(enterprise) + ":" + std::string(user) + ":" +
                                            std::string(exploration_id) + ":" + liveNowText());
}

// Derived from the recording ID alone, so a grant belongs to one recording, and a new recording
// brings a new grant.
std::string liveGrantID(std::string_view recording_id) { return "grant-" + shortID(recording_id); }

std::string liveEvidencePrefix(std::string_view recording_id) {
  return "local://software-robot-recordings/" + std::string(recording_id);
}

// Window and process are zero because the target is a web origin. The exploration id serves as the
// authorization receipt, and recording and collector are given the same scope.
rec::TargetScope liveScope(std::string_view origin, std::string_view grant_id,
                           std::string_view exploration_id) {
  return rec::TargetScope{.native_window = 0,
                          .process_id = 0,
                          .authorization_receipt = std::string(exploration_id),
                          .kind = "web",
                          .origin = std::string(origin),
                          .target_grant_id = std::string(grant_id)};
}

base::Status startLiveRecording(const Service& service, std::string_view recording_id,
                                std::string_view enterprise, std::string_view user,
                                std::string_view exploration_id, std::string_view origin,
                                std::string_view grant_id) {
  auto started = service.recordings()->Start(recording_id, enterprise, user, exploration_id,
                                             "web://" + std::string(origin),
                                             liveScope(origin, grant_id, exploration_id), liveNowUTC());
  if (!started) return base::Fail(started.error());
  return base::Ok();
}

// Used on failure paths. The result of the abort is dropped, so the caller still returns the error
// that led here.
void abortLiveRecording(const Service& service, std::string_view recording_id, std::string_view enterprise,
                        std::string_view user, std::string_view reason) {
  (void)service.recordings()->Abort(recording_id, enterprise, user, reason, liveNowUTC());
}

base::Result<std::shared_ptr<web::Session>> startLiveBrowser(const base::Context& ctx, const Service& service,
                                                             std::string_view origin,
                                                             std::string_view start_url,
                                                             std::string_view grant_id,
                                                             std::string_view recording_id) {
  const Config& cfg = service.config();
  // The window is visible because the user has to work in it, for instance to sign in. The policy
  // stops before a commit, and no side-effect grant is passed along.
  auto browser = web::Session::Start(
      ctx, web::Config{.BrowserExecutable = cfg.BrowserExecutable,
                       .RuntimeDirectory =
                           (fs::path(cfg.RuntimeDirectory) / "live_explore" / shortID(origin)).string(),
                       .StartURL = std::string(start_url),
                       .TargetGrantID = std::string(grant_id),
                       .AllowedOrigin = std::string(origin),
                       .SideEffectPolicy = std::string(web::kPolicyStopBeforeCommit),
                       .SideEffectGrantID = {},
                       .EvidenceRefPrefix = liveEvidencePrefix(recording_id),
                       .Headless = false});
  if (!browser) return base::Fail(browser.error());
  // Shared ownership, because both the session and its receipt collector hold the browser.
  return std::shared_ptr<web::Session>(std::move(*browser));
}

// Moves a running browser to another grant and evidence prefix without restarting it; the
// side-effect policy stays the same. An undo passes false, so that the window does not jump to the
// front after a failure.
void regrantLiveBrowser(const base::Context& ctx, web::Session& browser, std::string_view grant_id,
                        std::string_view recording_id, bool bring_to_front) {
  browser.UpdateGrant(grant_id, web::kPolicyStopBeforeCommit, "", liveEvidencePrefix(recording_id));
  if (bring_to_front && !browser.IsHeadless()) browser.BringToFront(ctx);
}

base::Result<std::string> makeLiveWorkdir(const Service& service, std::string_view recording_id) {
  const fs::path dir =
      fs::path(service.config().WorkspaceDirectory) / "exploration" / std::string(recording_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Replaces the permissions and does not add to them: the owner keeps full access and everyone
  // else has none. This also applies to a directory that already existed.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Fail(ec.message());
  return dir.string();
}

// Takes two contexts: ctx belongs to the current call, while lifetime belongs to the session and
// is cancelled by its destructor, so the model can outlast the call that started it.
base::Result<std::unique_ptr<ExplorationReasoningSession>> startLiveModelSession(
    const base::Context& ctx, const Service& service, const std::string& workdir,
    const base::Context& lifetime) {
  const auto& provider = service.explorationProvider();
  // Start has checked this before, but the Guide path has not, so a missing provider shows up
  // here.
  if (!provider) return base::Fail(kExplorationProviderNotConfigured);
  return provider->Start(ctx, {.ProviderID = provider->ID(),
                               .ProviderType = provider->ProviderType(),
                               .Model = {},
                               .WorkingDirectory = workdir,
                               .Instructions = liveExplorationInstructions(),
                               .Lifetime = lifetime});
}

// --- parameters and limits ---

std::vector<webParameterDefinition> deriveLiveParameterDefinitions(const json::Object& parameters) {
  // Gathers the names of the parameters, never their values; keys that consist of blanks are left
  // out.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parameters) {
    if (!base::TrimSpace(key).empty()) keys.emplace_back(key);
  }
  // Sorted so that the definitions do not depend on the iteration order of the JSON object.
  std::sort(keys.begin(), keys.end());
  std::vector<webParameterDefinition> out;
  for (const std::string& key : keys) {
    // The trimmed lower-case form only selects the description. A key " Password " gets the login
    // password text but keeps its exact spelling as Name, so it still matches the parameter.
    const std::string k = base::ToLowerASCII(base::TrimSpace(key));
    std::string description;
    if (k == "account" || k == "username" || k == "login_account") {
      description = "当前网站的登录账号";
    } else if (k == "password" || k == "login_password") {
      description = "当前网站的登录密码";
    } else {
      description = "运行期授权参数 " + key;
    }
    out.push_back({.Name = key, .Description = std::move(description)});
  }
  return out;
}

// Out-of-range values are replaced, not clamped: 0 and kMaxExplorationLimit + 1 both give
// kLiveDefaultLimit, while 1 and kMaxExplorationLimit are kept.
int64_t liveLimit(int64_t requested) {
  return requested >= 1 && requested <= kMaxExplorationLimit ? requested : kLiveDefaultLimit;
}

// Compares text, ignoring outer blanks, letter case and trailing slashes: "Host.Test//" equals
// "host.test". A port that is written out still counts, so "host.test:443" is a different origin.
bool sameLiveOrigin(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t = base::TrimSpace(s);
    while (!t.empty() && t.back() == '/') t.pop_back();
    return base::ToLowerASCII(t);
  };
  return norm(a) == norm(b);
}

// --- Start ---

namespace {

// Takes a live browser of the owner's sessions on the same origin. Candidates are
// collected under the registry lock, then each is locked on its own (waiting for a
// running turn), so no browser is taken from under a turn.
std::shared_ptr<web::Session> handOverBrowser(const base::Context& ctx, const Service& service,
                                              std::string_view enterprise, std::string_view user,
                                              std::string_view origin) {
  for (const auto& candidate : service.liveSessions().sessionsOf(enterprise, user)) {
    std::lock_guard lock(candidate->mu);
    // Read under the candidate's lock, because another call may have taken the browser since the
    // list was made.
    if (!candidate->browser || !sameLiveOrigin(candidate->request.TargetOrigin, origin)) continue;
    // The candidate stays registered without a browser; a later Guide for it finds none and starts
    // a new one.
    if (candidate->browser->IsAlive(ctx)) return std::move(candidate->browser);
    (void)candidate->browser->Detach();
    // Dead browsers met on the way are dropped, and the search goes on with the next session.
    candidate->browser.reset();
  }
  return nullptr;
}

}  // namespace

base::Result<LiveExplorationTurnOutput> Service::StartLiveExploration(
    const base::Context& ctx, const LiveExplorationStartRequest& in) const {
  // These checks come before any recording or browser exists, so they can return without cleaning
  // up.
  if (!recordings_) return base::Fail(kExplorationNotReady);
  if (!provider_) return base::Fail(kExplorationProviderNotConfigured);
  if (auto ready = provider_->Readiness(); !ready) return base::Fail(ready.error());

  std::string id = base::TrimSpace(in.ExplorationID);
  if (id.empty()) id = liveGeneratedExplorationID(in.EnterpriseCode, in.UserID);
  // Contains no time, so starting the same exploration id again for the same owner yields the same
  // recording ID and grant.
  const std::string recording_id =
      "software-robot-system-" + shortID(in.EnterpriseCode + ":" + in.UserID + ":" + id);
  const std::string grant = liveGrantID(recording_id);

  systemExplorationRequest request;
  request.Schema = std::string(kSystemExplorationRequestSchema);
  request.ApplicationID = "lunari_software_robot";
  request.TargetOrigin = base::TrimSpace(in.TargetOrigin);
  request.StartURL = base::TrimSpace(in.StartURL);
  request.TargetGrantID = grant;
  request.Parameters = in.Parameters;
  // The caller's definitions win. They are derived only if none were given and there are
  // parameters to describe.
  request.ParameterDefinitions = in.ParameterDefinitions.empty() && !in.Parameters.empty()
                                     ? deriveLiveParameterDefinitions(in.Parameters)
                                     : in.ParameterDefinitions;
  request.MaximumSteps = liveLimit(in.MaximumSteps);
  request.MaximumStates = liveLimit(in.MaximumStates);
  request.ExplorationScope = base::TrimSpace(in.ExplorationScope);
  if (request.ExplorationScope.empty()) request.ExplorationScope = std::string(kLiveDefaultScope);
  if (auto valid = validateSystemExplorationRequest(request); !valid) return base::Fail(valid.error());

  // The recording opens before the browser, so every later failure has to abort it.
  if (auto st = startLiveRecording(*this, recording_id, in.EnterpriseCode, in.UserID, id,
                                   request.TargetOrigin, grant);
      !st)
    return base::Fail(st.error());
  auto abort = [&](std::string_view reason) {
    abortLiveRecording(*this, recording_id, in.EnterpriseCode, in.UserID, reason);
  };

  std::shared_ptr<web::Session> browser =
      handOverBrowser(ctx, *this, in.EnterpriseCode, in.UserID, request.TargetOrigin);
  if (browser) {
    // A browser taken over gets the new grant here, but StartURL is not applied to it: only a
    // newly launched one opens that page.
    regrantLiveBrowser(ctx, *browser, grant, recording_id, /*bring_to_front=*/true);
  } else {
    auto started = startLiveBrowser(ctx, *this, request.TargetOrigin, request.StartURL, grant, recording_id);
    if (!started) {
      abort(kAbortBrowserStartFailed);
      return base::Fail(started.error());
    }
    browser = std::move(*started);
  }
  // For failures once a browser is at hand, including one taken over from another session. It uses
  // the local pointer, so it must not be called after browser has been moved into the session.
  auto fail_detached = [&](std::string_view reason,
                           base::Error error) -> base::Result<LiveExplorationTurnOutput> {
    (void)browser->Detach();
    abort(reason);
    return base::Fail(std::move(error));
  };
  if (auto ready = browser->WaitForReady(ctx, grant, seconds(25)); !ready)
    return fail_detached(kAbortInitialPageNotReady, ready.error());

  const rec::TargetScope scope = liveScope(request.TargetOrigin, grant, id);
  // Receives a copy of the pointer, so browser remains valid for the failure path and for the
  // session.
  auto collector = std::make_unique<receiptCollector>(recordings_, browser, recording_id, in.EnterpriseCode,
                                                      in.UserID, scope);
  auto first =
      collector->handle(ctx, {.Tool = "web_observe", .Arguments = json::Object{{"target_grant_id", grant}}});
  if (!first) return fail_detached(kAbortInitialObservationFailed, first.error());
  auto workdir = makeLiveWorkdir(*this, recording_id);
  if (!workdir) return fail_detached(kAbortCodexWorkspaceFailed, workdir.error());
  // Created before the model session because it owns the lifetime passed to it. If the model does
  // not start, dropping the session cancels that lifetime.
  auto session = std::make_shared<liveAuthoringSession>();
  auto model = startLiveModelSession(ctx, *this, *workdir, session->modelLifetime);
  if (!model) return fail_detached(kAbortProviderStartFailed, model.error());

  session->explorationID = id;
  session->enterpriseCode = in.EnterpriseCode;
  session->userID = in.UserID;
  session->recordingID = recording_id;
  session->request = std::move(request);
  session->browser = std::move(browser);
  session->collector = std::move(collector);
  session->codexSession = std::move(*model);
  session->observation = std::move(*first);
  session->currentStateID = session->accumulator.addObservation(session->observation.Value);
  session->lastUsed = live_->clock().SteadyNow();
  // Registered only when complete, so no other call can find a session without its browser,
  // collector or model.
  live_->insert(session);
  return stepLiveExplorationSession(ctx, *this, *session, /*refresh_observation_first=*/false);
}

// --- controls ---

base::Result<LiveExplorationTurnOutput> Service::StepLiveExploration(
    const base::Context& ctx, const std::string& exploration_id) const {
  auto session = getLiveAuthoringSession(*this, exploration_id);
  if (!session) return base::Fail(session.error());
  // No fresh observation is requested: a plain step continues from what the session last saw.
  return stepLiveExplorationSession(ctx, *this, **session, false);
}

base::Result<LiveExplorationTurnOutput> Service::ResumeLiveExploration(
    const base::Context& ctx, const std::string& exploration_id) const {
  auto found = getLiveAuthoringSession(*this, exploration_id);
  if (!found) return base::Fail(found.error());
  liveAuthoringSession& s = **found;
  {
    // Held for this block only and released before the turn, as are the locks in Guide and Skip.
    std::lock_guard lock(s.mu);
    // The user may have switched or opened tabs while working by hand, so the active tab is picked
    // up first.
    if (s.browser) s.browser->SyncActiveTab(ctx);
    // Raises the limit when ten or fewer steps remain: with a limit of 50, 39 steps used leave it
    // alone and 40 add kLiveDefaultLimit. The states below follow the same rule.
    if (s.stepCount + 10 >= s.request.MaximumSteps) s.request.MaximumSteps += kLiveDefaultLimit;
    if (static_cast<int64_t>(s.accumulator.stateCount()) + 10 >= s.request.MaximumStates)
      s.request.MaximumStates += kLiveDefaultLimit;
    // Steps counted before the user stepped in no longer apply, as a login may have just been
    // completed.
    s.unauthenticatedSteps = 0;
    s.lastResult = json::Value(
        json::Object{{"status", "human_intervention_completed"},
                     {"note",
                      "User manually interacted with the controlled browser window (e.g. completed login or "
                      "verification). "
                      "Observe the updated page state and continue exploring authenticated capabilities."}});
  }
  // The page may have changed by hand, so the turn starts with a fresh observation.
  return stepLiveExplorationSession(ctx, *this, s, true);
}

base::Result<LiveExplorationTurnOutput> Service::GuideLiveExploration(
    const base::Context& ctx, const LiveExplorationGuideRequest& request) const {
  // Checked first because reopening and rebuilding both use the recordings without a check of
  // their own.
  if (!recordings_) return base::Fail(kExplorationNotReady);
  auto ready = rehydrateOrReopenLiveSession(ctx, *this, request);
  if (!ready) return base::Fail(ready.error());
  liveAuthoringSession& s = **ready;
  {
    std::lock_guard lock(s.mu);
    if (s.browser) s.browser->SyncActiveTab(ctx);
    // A wider margin than in Resume, and counted from the steps used: with a limit of 50, 29 used
    // steps change nothing, while 30 set it to 30 + kLiveDefaultLimit.
    if (s.stepCount + 20 >= s.request.MaximumSteps) s.request.MaximumSteps = s.stepCount + kLiveDefaultLimit;
    const auto states = static_cast<int64_t>(s.accumulator.stateCount());
    if (states + 20 >= s.request.MaximumStates) s.request.MaximumStates = states + kLiveDefaultLimit;
    s.unauthenticatedSteps = 0;
    const std::string g = base::TrimSpace(request.ExpertGuidance);
    // Without guidance text, the frontier and any earlier guidance stay as they are; only the note
    // for the next turn changes.
    if (!g.empty()) {
      s.expertGuidance = g;
      // Puts the guidance first and drops entries equal to it apart from case and outer blanks:
      // "reports" with the frontier "Orders", "Reports" gives "reports", "Orders".
      std::vector<std::string> frontier{g};
      const std::string folded = base::ToLowerASCII(g);
      for (const std::string& item : s.accumulator.frontier()) {
        if (base::ToLowerASCII(base::TrimSpace(item)) != folded) frontier.push_back(item);
      }
      s.accumulator.setFrontier(std::move(frontier));
      s.lastResult =
          json::Value(json::Object{{"status", "expert_guidance_received"},
                                   {"expert_guidance", g},
                                   {"note", "Business expert provided high-priority guidance: " + g +
                                                ". Immediately prioritize exploring this target/branch."}});
    } else {
      s.lastResult = json::Value(json::Object{
          {"status", "expert_browser_navigation_continue"},
          {"note",
           "Business expert navigated or confirmed the current browser page. Observe the current page and "
           "thoroughly explore its capabilities and sub-branches."}});
    }
  }
  return stepLiveExplorationSession(ctx, *this, s, true);
}

base::Result<LiveExplorationTurnOutput> Service::SkipLiveExplorationFrontier(
    const base::Context& ctx, const std::string& exploration_id) const {
  auto found = getLiveAuthoringSession(*this, exploration_id);
  if (!found) return base::Fail(found.error());
  liveAuthoringSession& s = **found;
  {
    std::lock_guard lock(s.mu);
    std::vector<std::string> frontier = s.accumulator.frontier();
    std::string skipped;
    // Removes the front entry, which is where Guide puts its guidance: "A", "B" becomes "B" with
    // "A" reported as skipped. With an empty frontier nothing is removed, skipped_branch is empty
    // and the turn still runs.
    if (!frontier.empty()) {
      skipped = frontier.front();
      frontier.erase(frontier.begin());
      s.accumulator.setFrontier(std::move(frontier));
    }
    s.lastResult = json::Value(
        json::Object{{"status", "user_skipped_branch"},
                     {"skipped_branch", skipped},
                     {"note",
                      "User requested skipping the blocked/current branch and exploring another visible "
                      "branch."}});
  }
  return stepLiveExplorationSession(ctx, *this, s, true);
}

base::Result<LiveExplorationTurnOutput> Service::RefreshLiveExploration(
    const base::Context& ctx, const std::string& exploration_id) const {
  auto found = getLiveAuthoringSession(*this, exploration_id);
  if (!found) return base::Fail(found.error());
  liveAuthoringSession& s = **found;
  // Kept to the end because the output is built from the session here and no turn follows that
  // would need the lock.
  std::lock_guard lock(s.mu);
  if (s.browser) s.browser->SyncActiveTab(ctx);
  // A failed refresh does not fail the call: the output is then built from what the session
  // already holds.
  if (s.collector) (void)refreshLiveObservation(ctx, s, seconds(8));
  // Empty when the session has no browser, for example after another session took it over.
  std::string shot = s.browser ? base::TrimSpace(s.browser->CaptureScreenshotDataURL(ctx)) : std::string();
  // Looking at the page counts as use, so it puts off the eviction of a finished session.
  s.lastUsed = live_->clock().SteadyNow();
  return buildLiveTurnOutput(
      s, kLiveWaitingHuman, true, kHumanLoginOrGate,
      "已刷新当前受控浏览器最新实时画面。您可直接在下方高清画面中扫码，或在浏览器中操作后点击"
      "「🖐️ 我已完成扫码/登录，从当前页面继续探索」。",
      {}, {}, 0, std::move(shot));
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
