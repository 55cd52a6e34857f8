// The native recorder's second half: the stop that seals a recording and issues its
// replay grant, and the review of any recording's steps with their first screenshot.
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder_internal.h"
#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "base/url.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
using recorder_internal::answer;
using recorder_internal::refuse;
using recorder_internal::utcText;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

namespace {

// "recording_id" of a JSON object body, as sent; nothing when the body is not one or the
// member is not text.
std::optional<std::string> recordingIDOf(const base::http::Request& rq) {
  if (rq.body_too_large) return std::nullopt;
  auto v = json::Read(rq.body);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Value* id = v->AsObject().Find("recording_id");
  if (!id || id->IsNull()) return std::string();
  if (!id->IsString()) return std::nullopt;
  return id->AsString();
}

struct reviewEdit {
  std::string recording_id;
  std::vector<rec::StepEdit> steps;
};

std::optional<reviewEdit> decodeReviewEdit(const base::http::Request& rq) {
  if (rq.body_too_large) return std::nullopt;
  auto v = json::Read(rq.body);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Object& o = v->AsObject();
  reviewEdit edit;
  if (const json::Value* id = o.Find("recording_id"); id && !id->IsNull()) {
    if (!id->IsString()) return std::nullopt;
    edit.recording_id = id->AsString();
  }
  if (const json::Value* steps = o.Find("steps"); steps && !steps->IsNull()) {
    if (!steps->IsArray()) return std::nullopt;
    for (const json::Value& s : steps->AsArray()) {
      if (!s.IsObject()) return std::nullopt;
      rec::StepEdit e;
      if (const json::Value* n = s.AsObject().Find("source_sequence"); n && !n->IsNull()) {
        const auto seq = n->IsNumber() ? n->AsNumber().AsInt64() : std::nullopt;
        if (!seq) return std::nullopt;
        e.source_sequence = *seq;
      }
      if (const json::Value* d = s.AsObject().Find("display_name"); d && !d->IsNull()) {
        if (!d->IsString()) return std::nullopt;
        e.display_name = d->AsString();
      }
      edit.steps.push_back(std::move(e));
    }
  }
  return edit;
}

}  // namespace

void Service::handleSoftwareRobotRecordingStop(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  const auto id = recordingIDOf(rq);
  if (!id || base::IsBlank(*id)) return refuse(rs, 400, 4001, "software_robot_recording_id_required");
  auto runtime = softwareRobotInteractiveRuntime();
  if (!runtime) return refuse(rs, 503, 5031, runtime.error().text());

  std::lock_guard lock(softwareRobotRecorderMu);
  if (!softwareRobotActiveRecording || *id != softwareRobotActiveRecording->SessionID) {
    return refuse(rs, 404, 4041, "software_robot_recording_not_active");
  }
  auto& recording = *softwareRobotActiveRecording;
  // Once the native core has stopped it cannot be stopped again: a stop after a failed
  // append goes straight to the actions it still holds.
  std::vector<lc::SoftwareRobotRecordedAction> last;
  if (!recording.NativeStopped) {
    auto stopped = (*runtime)->StopActionRecording(rq.context, recording.Target);
    if (!stopped) return refuse(rs, 503, 5035, stopped.error().text());
    recording.NativeStopped = true;
    last = std::move(*stopped);
  }
  auto [events, st] = appendSoftwareRobotActions(rq.context, **runtime, recording, std::move(last));
  if (!st) return refuse(rs, 500, 5002, st.error().text());

  const softwareRobotInteractiveRecording done = std::move(recording);
  softwareRobotActiveRecording.reset();
  const Config current = currentConfig();
  if (done.EventCount == 0) {
    (void)softwareRobotRecordings->Abort(done.SessionID, current.EnterpriseCode, current.UserID, "no_actions",
                                         now().UTC());
    return refuse(rs, 422, 4221, "software_robot_recording_event_required");
  }
  auto sealed =
      softwareRobotRecordings->Stop(done.SessionID, current.EnterpriseCode, current.UserID, now().UTC());
  if (!sealed) return refuse(rs, 500, 5003, sealed.error().text());
  auto nonce = randomSoftwareRobotNonce();
  if (!nonce) return refuse(rs, 500, 5004, "software_robot_replay_grant_generation_failed");

  const std::string grant_id = std::string(kReplayGrantPrefix) + *nonce;
  softwareRobotReplayGrant grant{
      .RecordingID = done.SessionID,
      .EnterpriseCode = current.EnterpriseCode,
      .UserID = current.UserID,
      .Target = {.native_window = done.Target.native_window,
                 .expected_process_id = done.Target.expected_process_id,
                 .authorization_receipt = "software-robot-replay-consent:" + *nonce}};
  grant.ExpiresAt = now().UTC().Add(kGrantLifetime);
  const std::string expires = grant.ExpiresAt.FormatRFC3339Nano().value_or("");
  fileReplayGrantLocked(grant_id, std::move(grant));
  answer(rs, json::Object{{"recording_id", done.SessionID},
                          {"status", "stopped"},
                          {"events", std::move(events)},
                          {"event_count", done.EventCount},
                          {"evidence_bundle_ref",
                           std::string(kRecordingEvidencePrefix) + done.SessionID + "/session.json"},
                          {"content_hash", sealed->content_hash},
                          {"replay_grant_id", grant_id},
                          {"replay_grant_expires_at", expires}});
}

void Service::handleSoftwareRobotRecordingReview(base::http::Request& rq, base::http::Response& rs) {
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  if (!recordingStoreReady()) return refuse(rs, 503, 5031, "software_robot_recording_store_unavailable");
  if (rq.method != "GET" && rq.method != "PUT") return refuse(rs, 405, 405, "method_not_allowed");
  const Config current = currentConfig();
  std::string id;
  if (rq.method == "PUT") {
    const auto edit = decodeReviewEdit(rq);
    if (!edit || base::IsBlank(edit->recording_id)) {
      return refuse(rs, 400, 4001, "software_robot_recording_review_invalid");
    }
    id = base::TrimSpace(edit->recording_id);
    auto revised =
        softwareRobotRecordings->ReviseSteps(id, current.EnterpriseCode, current.UserID, edit->steps);
    if (!revised) return refuse(rs, 409, 4091, revised.error().text());
  } else {
    id = base::TrimSpace(base::QueryParam(rq.raw_query, "recording_id").value_or(""));
    if (id.empty()) return refuse(rs, 400, 4001, "software_robot_recording_id_required");
  }
  auto session = softwareRobotRecordings->Read(id, current.EnterpriseCode, current.UserID);
  if (!session) return refuse(rs, 404, 4041, session.error().text());
  json::Array steps;
  if (session->bundle.events) {
    for (const auto& e : *session->bundle.events) {
      json::Object step{{"sequence", e.sequence},
                        {"source_sequence", e.sequence},
                        {"type", e.type},
                        {"target_hint", e.target_hint.empty() ? json::Value() : json::Value(e.target_hint)},
                        {"arguments", e.arguments.empty() ? json::Value() : json::Value(e.arguments)}};
      for (const std::string& ref : screenshotReferences(&e.arguments)) {
        auto shot = softwareRobotRecordings->ReadArtifact(session->session_id, current.EnterpriseCode,
                                                          current.UserID, ref);
        if (!shot) continue;
        step.Set("screenshot_ref", ref);
        step.Set("screenshot_data_url",
                 "data:" + shot->content_type + ";base64," + base::Base64Encode(shot->bytes));
        break;
      }
      steps.push_back(std::move(step));
    }
  }
  answer(rs, json::Object{{"recording_id", session->session_id},
                          {"status", session->status},
                          {"managed_app_ref", session->managed_app_ref},
                          {"content_hash", session->content_hash},
                          {"steps", std::move(steps)}});
}

}  // namespace apps::marrowfin::adapter::coreapplication
