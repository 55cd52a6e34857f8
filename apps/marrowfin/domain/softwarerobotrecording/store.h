// The recording session store: the evidence of demonstrated business tasks, one folder
// per session under the store root holding "session.json" (rewritten whole on every
// change) and its screenshots. A session is started against one native window or web
// origin, filled with ordered events, then stopped (sealed with a bundle hash) or aborted.
//   auto store = softwarerobotrecording::Store::New(runtime / "data" / "software_robot_recordings");
//   auto s = (*store)->Start("rec-1", ent, user, run_id, app_ref, scope, {});
//   (*store)->Append("rec-1", ent, user, scope, event, {shot});
//   (*store)->Stop("rec-1", ent, user, {});
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::softwarerobotrecording {

inline constexpr std::string_view kRootRequired = "software_robot_recording_root_required";
inline constexpr std::string_view kScopeInvalid = "software_robot_recording_scope_invalid";
inline constexpr std::string_view kSessionExists = "software_robot_recording_session_exists";
inline constexpr std::string_view kStateInvalid = "software_robot_recording_state_invalid";
inline constexpr std::string_view kScopeMismatch = "software_robot_recording_scope_mismatch";
inline constexpr std::string_view kEventSequenceInvalid = "software_robot_recording_event_sequence_invalid";
inline constexpr std::string_view kScreenshotInvalid = "software_robot_recording_screenshot_invalid";
inline constexpr std::string_view kWebReceiptInvalid = "software_robot_web_receipt_invalid";
inline constexpr std::string_view kStopForbidden = "software_robot_recording_stop_forbidden";
inline constexpr std::string_view kEventRequired = "software_robot_recording_event_required";
inline constexpr std::string_view kAbortForbidden = "software_robot_recording_abort_forbidden";
inline constexpr std::string_view kArtifactForbidden = "software_robot_recording_artifact_forbidden";
inline constexpr std::string_view kStepEditInvalid = "software_robot_recording_step_edit_invalid";
inline constexpr std::string_view kStepNameTooLong = "software_robot_recording_step_name_too_long";
inline constexpr std::string_view kContentHashMismatch = "software_robot_recording_content_hash_mismatch";
inline constexpr std::string_view kArtifactNameRequired = "software_robot_artifact_name_required";
inline constexpr std::string_view kArtifactScopeInvalid = "software_robot_artifact_scope_invalid";
inline constexpr std::string_view kDerivedArtifactInvalid = "software_robot_derived_artifact_invalid";
inline constexpr std::string_view kRedactionReportSchema = "tessiva.software_robot_redaction_report.v1";
inline constexpr size_t kMaxStepNameLength = 120;

inline constexpr std::string_view kStatusRecording = "recording";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusAborted = "aborted";

inline constexpr std::string_view kRefPrefix = "local://software-robot-recordings/";
inline constexpr std::string_view kKindScreenshot = "screenshot_region";
inline constexpr std::string_view kScopeKindWeb = "web";

inline constexpr int64_t kMaxScreenshotSide = 16384;
inline constexpr int64_t kStoredScreenshotSide = 1280;

struct TargetScope {
  uint64_t native_window = 0;
  uint32_t process_id = 0;
  std::string authorization_receipt{}, kind{}, origin{}, target_grant_id{};
  bool operator==(const TargetScope&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = TargetScope;
    return json::Fields(
        json::Field("native_window", &R::native_window), json::Field("process_id", &R::process_id),
        json::Field("authorization_receipt", &R::authorization_receipt),
        json::Field("kind", &R::kind, json::kOmitEmpty), json::Field("origin", &R::origin, json::kOmitEmpty),
        json::Field("target_grant_id", &R::target_grant_id, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(TargetScope);

bool validTargetScope(const TargetScope& scope);

struct Session {
  std::string session_id{}, enterprise_code{}, user_id{}, workflow_run_id{}, managed_app_ref{};
  TargetScope scope{};
  software_robot::EvidenceBundle bundle{};
  std::string status{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Session;
    return json::Fields(
        json::Field("session_id", &R::session_id), json::Field("enterprise_code", &R::enterprise_code),
        json::Field("user_id", &R::user_id), json::Field("workflow_run_id", &R::workflow_run_id),
        json::Field("managed_app_ref", &R::managed_app_ref), json::Field("scope", &R::scope),
        json::Field("bundle", &R::bundle), json::Field("status", &R::status),
        json::Field("content_hash", &R::content_hash, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Session);

// One native screenshot: width*height pixels, top row first, each blue, green, red, alpha.
struct Screenshot {
  int64_t width = 0, height = 0;
  std::string bgra;
  std::string purpose;
};

struct WebReceiptAppend {
  Session session;
  std::string screenshot_ref;
};

// One step of a review: an existing event by its current sequence, with its new label.
struct StepEdit {
  int64_t source_sequence = 0;
  std::string display_name{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = StepEdit;
    return json::Fields(json::Field("source_sequence", &R::source_sequence),
                        json::Field("display_name", &R::display_name, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(StepEdit);

struct NormalizedEvidence {
  std::string normalized_evidence_ref{}, redaction_report_ref{}, content_hash{};
  software_robot::CompilerRequest compiler_request{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NormalizedEvidence;
    return json::Fields(json::Field("normalized_evidence_ref", &R::normalized_evidence_ref),
                        json::Field("redaction_report_ref", &R::redaction_report_ref),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("compiler_request", &R::compiler_request));
  }
};
BASE_JSON_RECORD_CODEC(NormalizedEvidence);

struct DerivedArtifact {
  std::string session_id{};
  base::Timestamp captured_at{};
  std::string artifact_ref{}, content_hash{};
  base::json::RawJson content{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DerivedArtifact;
    return json::Fields(json::Field("session_id", &R::session_id),
                        json::Field("captured_at", &R::captured_at),
                        json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash), json::Field("content", &R::content));
  }
};
BASE_JSON_RECORD_CODEC(DerivedArtifact);

struct PersistedArtifact {
  std::string artifact_ref;
  std::string content_hash;
};

struct Artifact {
  std::string bytes;
  std::string content_type;
};

// The safe form of a text used in a path or rule: trimmed, every code point other than
// an ASCII letter, digit, "-", "_" or "." replaced by "_".
std::string safe(std::string_view text);
// The folder name of a session: its safe form, with dots as "_" when it is only dots.
std::string SessionDirName(std::string_view session_id);
// "sha256:<hex>" of the bundle's record form, the text stored in the session file.
[[nodiscard]] base::Result<std::string> BundleContentHash(const software_robot::EvidenceBundle& bundle);

class Store {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> New(const std::filesystem::path& root);

  // now: a zero time means the current time.
  [[nodiscard]] base::Result<Session> Start(std::string_view session_id, std::string_view enterprise_code,
                                            std::string_view user_id, std::string_view workflow_run_id,
                                            std::string_view managed_app_ref, const TargetScope& scope,
                                            base::Timestamp now);
  [[nodiscard]] base::Result<Session> Append(std::string_view session_id, std::string_view enterprise_code,
                                             std::string_view user_id, const TargetScope& scope,
                                             software_robot::RecordedEvent event,
                                             const std::vector<Screenshot>& screenshots);
  // png is the browser's screenshot, stored as given: only its absence is refused.
  [[nodiscard]] base::Result<WebReceiptAppend> AppendWebReceipt(
      std::string_view session_id, std::string_view enterprise_code, std::string_view user_id,
      const TargetScope& scope, const software_robot::ExecutedToolReceipt& receipt, std::string_view png);
  [[nodiscard]] base::Result<Session> Stop(std::string_view session_id, std::string_view enterprise_code,
                                           std::string_view user_id, base::Timestamp now);
  [[nodiscard]] base::Result<Session> Abort(std::string_view session_id, std::string_view enterprise_code,
                                            std::string_view user_id, std::string_view reason,
                                            base::Timestamp now);
  [[nodiscard]] base::Result<Session> Read(std::string_view session_id, std::string_view enterprise_code,
                                           std::string_view user_id);
  [[nodiscard]] base::Result<Artifact> ReadArtifact(std::string_view session_id,
                                                    std::string_view enterprise_code,
                                                    std::string_view user_id, std::string_view ref);

  // Review of a stopped session: the edits are the whole new step list, in order.
  [[nodiscard]] base::Result<Session> ReviseSteps(std::string_view session_id,
                                                  std::string_view enterprise_code, std::string_view user_id,
                                                  const std::vector<StepEdit>& edits);
  // The stopped session's evidence without event arguments, with its redaction report and
  // the compiler request built under the policy. content_hash must be the current one.
  [[nodiscard]] base::Result<NormalizedEvidence> Normalize(
      std::string_view session_id, std::string_view enterprise_code, std::string_view user_id,
      std::string_view content_hash, std::string_view disclosure_consent_id,
      const software_robot::EvidenceDisclosurePolicy& policy);
  [[nodiscard]] base::Result<PersistedArtifact> PersistDerivedArtifact(std::string_view session_id,
                                                                       std::string_view enterprise_code,
                                                                       std::string_view user_id,
                                                                       std::string_view name,
                                                                       const base::json::Value& value);
  // The named artifact of every stopped session of this enterprise and user, newest first.
  [[nodiscard]] base::Result<std::vector<DerivedArtifact>> ListDerivedArtifacts(
      std::string_view enterprise_code, std::string_view user_id, std::string_view name);

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  // All below: caller holds mu_.
  [[nodiscard]] base::Result<std::filesystem::path> sessionDir(std::string_view session_id) const;
  [[nodiscard]] base::Result<Session> load(std::string_view session_id) const;
  [[nodiscard]] base::Status persist(const Session& session) const;
  [[nodiscard]] base::Result<software_robot::EvidenceArtifact> persistScreenshot(
      const std::filesystem::path& dir, const std::string& dir_name, int64_t sequence, size_t index,
      const Screenshot& shot) const;

  const std::filesystem::path root_;
  std::mutex mu_;  // serialises every operation and its file access
};

}  // namespace apps::marrowfin::domain::softwarerobotrecording
