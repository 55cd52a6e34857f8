// The native recorder's first half: the recordable windows, the start of a recording of
// one window, and the poll that stores every action the native core has recorded as an
// event with a screenshot of the window; plus the recorder's small rules.
#include "apps/marrowfin/adapter/coreapplication/software_robot_recorder.h"

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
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

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The drive ("C:") or share ("\\host\share") a desktop path starts with.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    size_t i = 3;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i + 1 < p.size() && !isSeparator(p[i + 1])) {
      ++i;
      while (i < p.size() && !isSeparator(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

bool identityBound(const Config& c) { return !base::IsBlank(c.EnterpriseCode) && !base::IsBlank(c.UserID); }

struct startRequest {
  uint64_t native_window = 0;
  uint32_t process_id = 0;
  bool control_authorized = false;
};

// Unknown keys are ignored; a value of the wrong type, or out of range, fails.
std::optional<startRequest> decodeStartRequest(const base::http::Request& rq) {
  if (rq.body_too_large) return std::nullopt;
  auto v = json::Read(rq.body);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Object& o = v->AsObject();
  startRequest r;
  if (const json::Value* w = o.Find("native_window"); w && !w->IsNull()) {
    if (!w->IsNumber() || !w->AsNumber().AsUint64()) return std::nullopt;
    r.native_window = *w->AsNumber().AsUint64();
  }
  if (const json::Value* p = o.Find("process_id"); p && !p->IsNull()) {
    const auto n = p->IsNumber() ? p->AsNumber().AsUint64() : std::nullopt;
    if (!n || *n > UINT32_MAX) return std::nullopt;
    r.process_id = static_cast<uint32_t>(*n);
  }
  if (const json::Value* c = o.Find("control_authorized"); c && !c->IsNull()) {
    if (!c->IsBool()) return std::nullopt;
    r.control_authorized = c->AsBool();
  }
  return r;
}

// {"sequence", "type", "target_hint", "arguments"} with the empty members left out.
json::Object eventView(const software_robot::RecordedEvent& e) {
  json::Object v;
  v.Set("sequence", e.sequence);
  v.Set("type", e.type);
  if (!e.target_hint.empty()) v.Set("target_hint", e.target_hint);
  if (!e.arguments.empty()) v.Set("arguments", e.arguments);
  return v;
}

}  // namespace

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path));
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string("\\") : std::string(path);
}

std::string managedApplicationRef(std::string_view process_path, uint32_t process_id) {
  const std::string trimmed = base::TrimSpace(process_path);
  std::string name = base::ToLowerASCII(lastPathElement(trimmed));
  std::string_view extension;
  for (size_t i = process_path.size(); i-- > 0;) {
    if (isSeparator(process_path[i])) break;
    if (process_path[i] == '.') {
      extension = process_path.substr(i);
      break;
    }
  }
  if (!extension.empty() && name.ends_with(extension)) name.resize(name.size() - extension.size());
  if (name.empty()) return "managed-app://windows/process-" + std::to_string(process_id);
  return "managed-app://windows/" + name;
}

base::Result<std::string> randomSoftwareRobotNonce() {
  auto hex = base::RandomHex(16);
  if (!hex) return base::Fail(hex.error());
  if (hex->size() != 32) return base::Fail(base::kRandomUnavailable);
  return *hex;
}

std::vector<std::string> screenshotReferences(const json::Object* arguments) {
  std::vector<std::string> refs;
  const json::Array* list = arguments ? arguments->FindArray("screenshot_refs") : nullptr;
  if (!list) return refs;
  for (const json::Value& v : *list) {
    if (v.IsString() && !base::IsBlank(v.AsString())) refs.push_back(v.AsString());
  }
  return refs;
}

base::Result<webRecordingStartURL> normalizeWebRecordingStartURL(std::string_view text) {
  const auto invalid = [] { return base::Fail(std::string_view("software_robot_web_start_url_invalid")); };
  const std::string trimmed = base::TrimSpace(text);
  const size_t colon = trimmed.find(':');
  if (colon == std::string::npos || colon == 0) return invalid();
  std::string scheme = base::ToLowerASCII(trimmed.substr(0, colon));
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool valid =
        (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!valid) return invalid();
  }
  if (scheme != "http" && scheme != "https") return invalid();
  std::string_view after = std::string_view(trimmed).substr(colon + 1);
  if (!after.starts_with("//")) return invalid();
  after.remove_prefix(2);
  const size_t end = after.find_first_of("/?#");
  const std::string_view authority = after.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();
  for (const char c : authority) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || uc == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return invalid();
  }
  for (const char c : rest) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return invalid();
  }
  // A port, when present, is digits; a bracketed IPv6 host keeps its colons.
  const size_t bracket = authority.rfind(']');
  const size_t port_colon = authority.rfind(':');
  std::string_view host_only = authority;
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    for (const char c : authority.substr(port_colon + 1)) {
      if (c < '0' || c > '9') return invalid();
    }
    host_only = authority.substr(0, port_colon);
  }
  if (host_only.empty() && authority.front() != '[') return invalid();
  webRecordingStartURL out;
  out.origin = scheme + "://" + std::string(authority);
  out.managed_app_ref = "managed-app://web/" + base::ToLowerASCII(authority);
  out.start_url = out.origin + std::string(rest);
  return out;
}

base::Result<lc::NativeSoftwareRobotRuntime*> Service::softwareRobotInteractiveRuntime() const {
  if (!softwareRobotRuntime)
    return base::Fail(std::string_view("software_robot_recording_adapter_not_ready"));
  if (!recordingStoreReady())
    return base::Fail(std::string_view("software_robot_recording_store_unavailable"));
  return softwareRobotRuntime.get();
}

std::string Service::activeRecordingID() const {
  std::lock_guard lock(softwareRobotRecorderMu);
  if (softwareRobotActiveRecording) return softwareRobotActiveRecording->SessionID;
  if (softwareRobotActiveWebRecording) return softwareRobotActiveWebRecording->SessionID;
  return {};
}

void Service::handleSoftwareRobotWindows(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  auto runtime = softwareRobotInteractiveRuntime();
  if (!runtime) return refuse(rs, 503, 5031, runtime.error().text());
  auto windows = (*runtime)->ListRecordingWindows(rq.context);
  if (!windows) return refuse(rs, 503, 5032, windows.error().text());
  json::Array list;
  for (const auto& w : *windows) {
    if (w.native_window == 0 || w.process_id == 0 || base::IsBlank(w.title) ||
        protectedRecorderProcess(w.process_path))
      continue;
    list.push_back(json::Object{{"native_window", w.native_window},
                                {"process_id", w.process_id},
                                {"title", w.title},
                                {"process_path", w.process_path}});
  }
  answer(rs, json::Object{{"windows", std::move(list)}});
}

void Service::handleSoftwareRobotRecordingStart(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  const Config current = currentConfig();
  if (!identityBound(current)) return refuse(rs, 409, 4091, "software_robot_recording_identity_not_bound");
  const auto req = decodeStartRequest(rq);
  if (!req || req->native_window == 0 || req->process_id == 0 || !req->control_authorized) {
    return refuse(rs, 400, 4001, "software_robot_recording_explicit_authorization_required");
  }
  auto runtime = softwareRobotInteractiveRuntime();
  if (!runtime) return refuse(rs, 503, 5031, runtime.error().text());
  auto windows = (*runtime)->ListRecordingWindows(rq.context);
  if (!windows) return refuse(rs, 503, 5032, windows.error().text());
  const lc::SoftwareRobotWindowCandidate* match = nullptr;
  for (const auto& w : *windows) {
    if (w.native_window == req->native_window && w.process_id == req->process_id) {
      match = &w;
      break;
    }
  }
  if (!match || protectedRecorderProcess(match->process_path)) {
    return refuse(rs, 409, 4092, "software_robot_target_window_changed");
  }

  std::lock_guard lock(softwareRobotRecorderMu);
  if (softwareRobotActiveRecording || softwareRobotActiveWebRecording) {
    return refuse(rs, 409, 4093, "software_robot_recording_already_active");
  }
  auto nonce = randomSoftwareRobotNonce();
  if (!nonce) return refuse(rs, 500, 5001, "software_robot_recording_receipt_generation_failed");
  const base::Timestamp started = now().UTC();
  softwareRobotInteractiveRecording recording;
  recording.SessionID = std::string(kRecordingSessionPrefix) + *nonce;
  recording.ManagedAppRef = managedApplicationRef(match->process_path, match->process_id);
  recording.WindowTitle = match->title;
  recording.Target = {.native_window = match->native_window,
                      .expected_process_id = match->process_id,
                      .authorization_receipt = "software-robot-consent:" + *nonce};
  recording.StartedAt = started;
  const rec::TargetScope scope{.native_window = recording.Target.native_window,
                               .process_id = recording.Target.expected_process_id,
                               .authorization_receipt = recording.Target.authorization_receipt};
  auto session = softwareRobotRecordings->Start(recording.SessionID, current.EnterpriseCode, current.UserID,
                                                "interactive-recorder:" + recording.SessionID,
                                                recording.ManagedAppRef, scope, started);
  if (!session) return refuse(rs, 409, 4094, session.error().text());
  if (auto st = (*runtime)->StartActionRecording(rq.context, recording.Target); !st) {
    (void)softwareRobotRecordings->Abort(recording.SessionID, current.EnterpriseCode, current.UserID,
                                         "native_start_failed", now().UTC());
    return refuse(rs, 503, 5033, st.error().text());
  }
  json::Object data{{"recording_id", recording.SessionID},
                    {"status", "recording"},
                    {"target", json::Object{{"title", recording.WindowTitle},
                                            {"process_id", recording.Target.expected_process_id},
                                            {"managed_app_ref", recording.ManagedAppRef}}},
                    {"started_at", utcText(started)}};
  softwareRobotActiveRecording = std::move(recording);
  answer(rs, std::move(data));
}

void Service::handleSoftwareRobotRecordingEvents(base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return refuse(rs, 405, 405, "method_not_allowed");
  if (!authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  auto runtime = softwareRobotInteractiveRuntime();
  if (!runtime) return refuse(rs, 503, 5031, runtime.error().text());
  std::lock_guard lock(softwareRobotRecorderMu);
  const std::string id = base::TrimSpace(base::QueryParam(rq.raw_query, "recording_id").value_or(""));
  if (!softwareRobotActiveRecording || id != softwareRobotActiveRecording->SessionID) {
    return refuse(rs, 404, 4041, "software_robot_recording_not_active");
  }
  auto& recording = *softwareRobotActiveRecording;
  auto drained = (*runtime)->DrainActionRecording(rq.context, recording.Target);
  if (!drained) return refuse(rs, 503, 5034, drained.error().text());
  auto [events, st] = appendSoftwareRobotActions(rq.context, **runtime, recording, std::move(*drained));
  if (!st) return refuse(rs, 500, 5002, st.error().text());
  answer(rs, json::Object{{"recording_id", recording.SessionID},
                          {"status", "recording"},
                          {"events", std::move(events)},
                          {"event_count", recording.EventCount}});
}

std::pair<json::Array, base::Status> Service::appendSoftwareRobotActions(
    const base::Context& ctx, const lc::NativeSoftwareRobotRuntime& runtime,
    softwareRobotInteractiveRecording& recording, std::vector<lc::SoftwareRobotRecordedAction> actions) {
  std::vector<lc::SoftwareRobotRecordedAction> queue = std::move(recording.Pending);
  recording.Pending.clear();
  queue.insert(queue.end(), std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
  const Config current = currentConfig();
  const rec::TargetScope scope{.native_window = recording.Target.native_window,
                               .process_id = recording.Target.expected_process_id,
                               .authorization_receipt = recording.Target.authorization_receipt};
  json::Array appended;
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto& action = queue[i];
    ++recording.EventCount;
    software_robot::RecordedEvent event;
    event.sequence = recording.EventCount;
    event.type = action.action_type;
    event.target_hint = action.locator;
    if (action.value_redacted) {
      event.arguments.Set("parameter_required", true);
    } else if (!action.value.empty()) {
      event.arguments.Set("value", action.value);
    }
    std::vector<rec::Screenshot> shots;
    if (auto shot = runtime.CaptureRecordingWindow(ctx, recording.Target); shot) {
      shots.push_back({.width = shot->Width,
                       .height = shot->Height,
                       .bgra = std::move(shot->BGRA),
                       .purpose = "after_step"});
    }
    auto stored = softwareRobotRecordings->Append(recording.SessionID, current.EnterpriseCode, current.UserID,
                                                  scope, std::move(event), shots);
    if (!stored) {
      --recording.EventCount;
      recording.Pending.assign(std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(i)),
                               std::make_move_iterator(queue.end()));
      return {std::move(appended), base::Fail(stored.error())};
    }
    if (stored->bundle.events && !stored->bundle.events->empty()) {
      appended.push_back(eventView(stored->bundle.events->back()));
    }
  }
  return {std::move(appended), base::Ok()};
}

}  // namespace apps::marrowfin::adapter::coreapplication
