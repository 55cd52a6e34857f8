// The web recorder: a browser the system starts, confined to one origin, whose page
// recorder turns what the user does into tool receipts with screenshots, each stored as
// an event of the recording; its stop seals the recording and keeps the web grant made
// at its start for replays.
#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder_internal.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "base/url.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
using recorder_internal::answer;
using recorder_internal::refuse;
using recorder_internal::utcText;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;
namespace web = apps::marrowfin::domain::webautomation;

namespace {

constexpr auto kWebSessionLifetime = std::chrono::minutes(30);
constexpr auto kPageReadyLimit = std::chrono::seconds(15);

std::optional<json::Object> limitedObject(const base::http::Request& rq) {
  if (rq.body_too_large || rq.body.size() > kWebRecordingBodyLimit) return std::nullopt;
  auto v = json::Read(rq.body);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(v->AsObject());
}

// A member that must be text when present; nothing for another type.
std::optional<std::string> textMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString()) return std::nullopt;
  return v->AsString();
}

std::optional<bool> boolMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (!v || v->IsNull()) return false;
  if (!v->IsBool()) return std::nullopt;
  return v->AsBool();
}

json::Object webEventView(const software_robot::ExecutedToolReceipt& receipt,
                          const std::string& screenshot_ref) {
  return json::Object{{"sequence", receipt.sequence},
                      {"source_sequence", receipt.sequence},
                      {"type", receipt.action_type},
                      {"target_hint", receipt.target_hint},
                      {"arguments", json::Object{{"parameter_name", receipt.parameter_name},
                                                 {"side_effect", receipt.side_effect}}},
                      {"screenshot_ref", screenshot_ref}};
}

}  // namespace

void Service::dropWebGrant(const std::string& replay_grant_id) {
  std::lock_guard lock(softwareRobotWebGrantMu);
  softwareRobotWebGrants.erase(replay_grant_id);
}

void Service::handleSoftwareRobotWebRecordingStart(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  const Config current = currentConfig();
  if (base::IsBlank(current.EnterpriseCode) || base::IsBlank(current.UserID)) {
    return refuse(rs, 409, 4091, "software_robot_recording_identity_not_bound");
  }
  if (base::IsBlank(current.SoftwareRobotBrowser) || !recordingStoreReady()) {
    return refuse(rs, 503, 5031, "software_robot_web_recording_not_ready");
  }
  const auto body = limitedObject(rq);
  const auto start_url = body ? textMember(*body, "start_url") : std::nullopt;
  const auto consent = body ? boolMember(*body, "control_authorized") : std::nullopt;
  const auto allow = body ? boolMember(*body, "allow_scoped_commit") : std::nullopt;
  if (!start_url || !consent || !allow || !*consent) {
    return refuse(rs, 400, 4001, "software_robot_web_recording_authorization_required");
  }
  auto target = normalizeWebRecordingStartURL(*start_url);
  if (!target) return refuse(rs, 400, 4002, target.error().text());
  const bool allow_commit = *allow;
  softwareRobotWebGrant grant;
  grant.TargetGrantID = newWebGrantID("record");
  grant.ReplayGrantID = newWebGrantID("replay");
  if (allow_commit) grant.SideEffectGrantID = newWebGrantID("commit");
  if (grant.TargetGrantID.empty() || grant.ReplayGrantID.empty() ||
      (allow_commit && grant.SideEffectGrantID.empty())) {
    return refuse(rs, 500, 5001, "software_robot_web_grant_generation_failed");
  }
  grant.EnterpriseCode = current.EnterpriseCode;
  grant.UserID = current.UserID;
  grant.Origin = target->origin;
  grant.StartURL = target->start_url;
  grant.SideEffectPolicy = std::string(allow_commit ? kPolicyAllowScopedCommit : kPolicyStopBeforeCommit);
  grant.AuthorBound = true;

  std::lock_guard lock(softwareRobotRecorderMu);
  if (softwareRobotActiveRecording || softwareRobotActiveWebRecording) {
    return refuse(rs, 409, 4093, "software_robot_recording_already_active");
  }
  auto nonce = randomSoftwareRobotNonce();
  if (!nonce) return refuse(rs, 500, 5002, "software_robot_recording_receipt_generation_failed");
  const base::Timestamp started = now().UTC();
  softwareRobotWebRecording recording;
  recording.SessionID = std::string(kWebRecordingSessionPrefix) + *nonce;
  recording.ManagedAppRef = target->managed_app_ref;
  recording.Scope = {.authorization_receipt = "software-robot-web-consent:" + *nonce,
                     .kind = std::string(rec::kScopeKindWeb),
                     .origin = target->origin,
                     .target_grant_id = grant.TargetGrantID};
  recording.StartedAt = started;
  recording.ReplayGrantID = grant.ReplayGrantID;
  // The session context bounds the start-up; the recording outlives it.
  const base::Context session_ctx =
      base::Context::WithTimeout(base::Context::Background(), kWebSessionLifetime);
  recording.Cancel = [session_ctx] { session_ctx.Cancel(); };

  // The browser driver takes only an absolute profile folder, and the runtime folder's
  // default is relative.
  std::filesystem::path profile =
      std::filesystem::path(current.RuntimeDir) / "software_robot" / "recordings" / recording.SessionID;
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(profile, ec); !ec) profile = absolute;
  const web::Config browser_cfg{
      .BrowserExecutable = current.SoftwareRobotBrowser,
      .RuntimeDirectory = profile.string(),
      .StartURL = target->start_url,
      .TargetGrantID = grant.TargetGrantID,
      .AllowedOrigin = target->origin,
      .SideEffectPolicy = grant.SideEffectPolicy,
      .SideEffectGrantID = grant.SideEffectGrantID,
      .EvidenceRefPrefix = std::string(kRecordingEvidencePrefix) + recording.SessionID,
      .Headless = false};
  auto browser = web::Session::Start(session_ctx, browser_cfg);
  if (!browser) {
    recording.Cancel();
    return refuse(rs, 503, 5032, browser.error().text());
  }
  recording.Browser = std::move(*browser);
  const auto release = [&] {
    (void)recording.Browser->Close();
    recording.Cancel();
  };
  if (auto st = recording.Browser->WaitForReady(session_ctx, grant.TargetGrantID, kPageReadyLimit); !st) {
    release();
    return refuse(rs, 503, 5033, st.error().text());
  }
  if (auto st = recording.Browser->StartRecording(session_ctx, allow_commit); !st) {
    release();
    return refuse(rs, 503, 5034, st.error().text());
  }
  auto session = softwareRobotRecordings->Start(recording.SessionID, current.EnterpriseCode, current.UserID,
                                                "interactive-web-recorder:" + recording.SessionID,
                                                recording.ManagedAppRef, recording.Scope, started);
  if (!session) {
    release();
    return refuse(rs, 409, 4094, session.error().text());
  }
  grant.ExpiresAt = started.Add(kGrantLifetime);
  fileWebGrant(grant, /*replay_only=*/true);
  json::Object data{{"recording_id", recording.SessionID},
                    {"status", "recording"},
                    {"target", json::Object{{"origin", target->origin},
                                            {"start_url", target->start_url},
                                            {"managed_app_ref", target->managed_app_ref}}},
                    {"started_at", utcText(started)},
                    {"expires_at", utcText(grant.ExpiresAt)}};
  softwareRobotActiveWebRecording = std::move(recording);
  answer(rs, std::move(data));
}

void Service::handleSoftwareRobotWebRecordingEvents(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  std::lock_guard lock(softwareRobotRecorderMu);
  const std::string id = base::TrimSpace(base::QueryParam(rq.raw_query, "recording_id").value_or(""));
  if (!softwareRobotActiveWebRecording || id != softwareRobotActiveWebRecording->SessionID) {
    return refuse(rs, 404, 4041, "software_robot_recording_not_active");
  }
  auto& recording = *softwareRobotActiveWebRecording;
  auto [events, st] = drainSoftwareRobotWebRecording(rq.context, recording);
  if (!st) {
    const std::string reason = st.error().text();
    abortSoftwareRobotWebRecording(recording, reason);
    return refuse(rs, 409, 4095, reason);
  }
  answer(rs, json::Object{{"recording_id", recording.SessionID},
                          {"status", "recording"},
                          {"events", std::move(events)},
                          {"event_count", recording.EventCount}});
}

void Service::handleSoftwareRobotWebRecordingStop(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  const auto body = limitedObject(rq);
  const auto raw_id = body ? textMember(*body, "recording_id") : std::nullopt;
  if (!raw_id || base::IsBlank(*raw_id)) return refuse(rs, 400, 4001, "software_robot_recording_id_required");
  const std::string id = base::TrimSpace(*raw_id);

  std::lock_guard lock(softwareRobotRecorderMu);
  if (!softwareRobotActiveWebRecording || id != softwareRobotActiveWebRecording->SessionID) {
    return refuse(rs, 404, 4041, "software_robot_recording_not_active");
  }
  auto [events, st] = drainSoftwareRobotWebRecording(rq.context, *softwareRobotActiveWebRecording);
  if (!st) {
    const std::string reason = st.error().text();
    abortSoftwareRobotWebRecording(*softwareRobotActiveWebRecording, reason);
    return refuse(rs, 409, 4095, reason);
  }
  softwareRobotWebRecording done = std::move(*softwareRobotActiveWebRecording);
  softwareRobotActiveWebRecording.reset();
  if (done.Browser) (void)done.Browser->Close();
  if (done.Cancel) done.Cancel();
  const Config current = currentConfig();
  if (done.EventCount == 0) {
    (void)softwareRobotRecordings->Abort(done.SessionID, current.EnterpriseCode, current.UserID, "no_actions",
                                         now().UTC());
    dropWebGrant(done.ReplayGrantID);
    return refuse(rs, 422, 4221, "software_robot_recording_event_required");
  }
  auto sealed =
      softwareRobotRecordings->Stop(done.SessionID, current.EnterpriseCode, current.UserID, now().UTC());
  if (!sealed) {
    // A grant for evidence that was never sealed would let replays act on nothing proven.
    dropWebGrant(done.ReplayGrantID);
    return refuse(rs, 500, 5003, sealed.error().text());
  }
  {
    const base::Timestamp expires = now().UTC().Add(kGrantLifetime);
    std::lock_guard grant_lock(softwareRobotWebGrantMu);
    if (auto it = softwareRobotWebGrants.find(done.ReplayGrantID); it != softwareRobotWebGrants.end()) {
      it->second->ExpiresAt = expires;
    }
  }
  answer(rs, json::Object{{"recording_id", done.SessionID},
                          {"status", "stopped"},
                          {"events", std::move(events)},
                          {"event_count", done.EventCount},
                          {"evidence_bundle_ref",
                           std::string(kRecordingEvidencePrefix) + done.SessionID + "/session.json"},
                          {"content_hash", sealed->content_hash},
                          {"managed_app_ref", done.ManagedAppRef},
                          {"replay_grant_id", done.ReplayGrantID}});
}

std::pair<json::Array, base::Status> Service::drainSoftwareRobotWebRecording(
    const base::Context& ctx, softwareRobotWebRecording& recording) {
  json::Array views;
  if (!recording.Browser) return {std::move(views), base::Fail(web::kErrBrowserNotReady)};
  auto drained = recording.Browser->DrainRecording(ctx);
  if (!drained.status) return {std::move(views), base::Fail(drained.status.error())};
  const Config current = currentConfig();
  for (const auto& action : drained.actions) {
    if (action.receipt.sequence != recording.EventCount + 1) {
      return {std::move(views),
              base::Fail(std::string_view("software_robot_web_recording_sequence_invalid"))};
    }
    auto stored =
        softwareRobotRecordings->AppendWebReceipt(recording.SessionID, current.EnterpriseCode, current.UserID,
                                                  recording.Scope, action.receipt, action.screenshot_png);
    if (!stored) return {std::move(views), base::Fail(stored.error())};
    ++recording.EventCount;
    views.push_back(webEventView(action.receipt, stored->screenshot_ref));
  }
  return {std::move(views), base::Ok()};
}

void Service::abortSoftwareRobotWebRecording(softwareRobotWebRecording& recording, std::string_view reason) {
  if (recording.Browser) (void)recording.Browser->Close();
  if (recording.Cancel) recording.Cancel();
  const Config current = currentConfig();
  (void)softwareRobotRecordings->Abort(recording.SessionID, current.EnterpriseCode, current.UserID, reason,
                                       now().UTC());
  dropWebGrant(recording.ReplayGrantID);
  // The recording is the slot's own: nothing may touch it after this.
  softwareRobotActiveWebRecording.reset();
}

}  // namespace apps::marrowfin::adapter::coreapplication
