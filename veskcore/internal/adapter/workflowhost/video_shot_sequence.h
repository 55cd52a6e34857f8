// The whole-video shot sequence: a production run's shots made one by one through child
// workflows, candidates and selections, then a finish workflow whose delivery evidence is
// checked; its route starts and reads a sequence, and unfinished ones resume at start-up.
//   POST /orvanta/v1/video/production/shot-sequence {"bootstrap":{...}}   // 202, runs in the background
//   GET  /orvanta/v1/video/production/shot-sequence?production_run_id=run-1
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/videoparent/store.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/video_shot_authorization.h"
#include "workflow/video/video_shot_sequence_bootstrap.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

inline constexpr std::string_view kErrSnapshotStoreUnavailable = "workflow_snapshot_store_unavailable";
inline constexpr std::string_view kErrSnapshotSequenceMismatch = "workflow_snapshot_sequence_mismatch";
inline constexpr std::string_view kErrSnapshotSequenceFinishMismatch =
    "workflow_snapshot_sequence_finish_mismatch";
inline constexpr std::string_view kErrSequenceAlreadyFailed = "video_shot_sequence_already_failed";
inline constexpr std::string_view kErrSequenceRelayMissing = "video_shot_sequence_relay_missing";
inline constexpr std::string_view kErrCandidateOutputInvalid = "video_shot_candidate_output_invalid";
inline constexpr std::string_view kErrDeliverySelectionMissing =
    "video_shot_sequence_delivery_selection_missing";
inline constexpr std::string_view kErrDeliveryArtifactMissing =
    "video_shot_sequence_delivery_artifact_missing";
inline constexpr std::string_view kErrFinalReviewRejected = "video_sequence_final_review_rejected";
inline constexpr std::string_view kErrDeliveryHashInvalid = "video_sequence_delivery_hash_invalid";
inline constexpr std::string_view kErrAssemblyReceiptInvalid = "video_sequence_assembly_receipt_invalid";
inline constexpr std::string_view kErrAssemblyDurationInvalid = "video_sequence_assembly_duration_invalid";
inline constexpr std::string_view kErrAudioReceiptInvalid = "video_sequence_audio_receipt_invalid";
inline constexpr std::string_view kErrFinalReviewEvidenceInvalid =
    "video_sequence_final_review_evidence_invalid";
inline constexpr std::string_view kErrDeliveryDurationMismatch = "video_sequence_delivery_duration_mismatch";
inline constexpr std::string_view kErrChildWorkflowFailed = "video_child_workflow_failed";

inline constexpr std::string_view kVideoShotRoutePath = "/orvanta/v1/video/production/shot-sequence";
inline constexpr std::string_view kVideoSequenceAssemblyReceiptSchema =
    "tessiva.video_sequence_assembly_receipt.v1";
inline constexpr std::string_view kVideoAudioMixReceiptSchema = "tessiva.video_audio_mix_receipt.v1";

// The start request: its single member.
struct videoShotSequenceStartRequest {
  workflow::VideoShotSequenceBootstrap bootstrap{};
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("bootstrap", &videoShotSequenceStartRequest::bootstrap));
  }
};
BASE_JSON_RECORD_CODEC(videoShotSequenceStartRequest);

// "/orvanta/v1/video/production/shot-sequence": every method reaches it after the guard.
void handleVideoShotSequence(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                             base::http::Request& rq, base::http::Response& rs);

// Called once by NewServer: resumes every sequence that has not finished.
void recoverVideoShotSequences(Server& s, WorkflowV1Host& host);

// The POST body: its first JSON value (what follows is ignored), every member the request or
// a record in it does not declare refused; free-form objects are not looked into.
[[nodiscard]] base::Result<videoShotSequenceStartRequest> decodeVideoShotSequenceStartRequest(
    std::string_view body);

// The route's answer to an error: 404/4047, 409/4097 (snapshot, already exists) or 422/4227,
// with the error's code as "error_code".
void writeVideoShotSequenceError(base::http::Response& rs, const base::Error& err);

// The bootstrap is valid and each pinned workflow is installed, current and matches its pin.
[[nodiscard]] base::Status verifyVideoShotSequenceSnapshots(
    WorkflowV1Host& host, const workflow::VideoShotSequenceBootstrap& bootstrap);

// Starts the background run of the sequence unless one is active; returns at once.
void runVideoShotSequenceAsync(Server& s, WorkflowV1Host& host, std::string_view enterprise_code,
                               std::string_view user_id, std::string_view production_run_id);
// Background runs of sequences active now on this host.
std::size_t activeVideoShotSequenceRuns(const WorkflowV1Host& host);

// One run of the sequence from where its record stands to its delivery.
[[nodiscard]] base::Status runVideoShotSequence(const base::Context& ctx, Server& s, WorkflowV1Host& host,
                                                const videoparent::Identity& id,
                                                std::string_view production_run_id);

[[nodiscard]] base::Result<base::json::Object> ensureVideoShotCandidate(
    const base::Context& ctx, Server& s, WorkflowV1Host& host, const videoparent::Identity& id,
    std::string_view production_run_id, std::size_t shot_index, const workflow::VideoShotSequenceEntry& entry,
    int64_t candidate_index, const std::optional<workflow::VideoShotRelayInput>& relay);

[[nodiscard]] base::Result<workflow::VideoShotCandidateSelectionReceipt> ensureVideoShotSelection(
    const base::Context& ctx, Server& s, WorkflowV1Host& host, const videoparent::Identity& id,
    std::string_view production_run_id, std::size_t shot_index, const workflow::VideoShotSequenceEntry& entry,
    const std::vector<workflow::VideoShotCandidateReview>& reviews);

// A new child instance of the prepared workflow's current installed definition, written to
// the state file.
[[nodiscard]] base::Result<workflow::runtimev1::InstanceRecord> startPreparedVideoWorkflow(
    WorkflowV1Host& host, const videoparent::Identity& id, base::json::Object input,
    const workflow::VideoShotPreparedWorkflow& prepared);

// The child once it succeeded, failed or was canceled; asks for its run once a second
// meanwhile. The deadline's error at the deadline; the child is left as it is.
[[nodiscard]] base::Result<workflow::runtimev1::InstanceRecord> waitVideoChildWorkflow(
    const base::Context& ctx, WorkflowV1Host& host, const videoparent::Identity& id,
    std::string_view instance_id);

[[nodiscard]] base::Result<base::json::Object> ensureVideoSequenceDelivery(
    const base::Context& ctx, Server& s, WorkflowV1Host& host, const videoparent::Identity& id,
    std::string_view production_run_id);

// The finish output's evidence: hash form, assembly receipt, its duration, audio mix
// receipt, final review and the measured duration against plan and assembly.
[[nodiscard]] base::Status validateVideoSequenceDeliveryEvidence(
    const base::json::Object& finish_output, const std::vector<std::string>& segment_hashes,
    int64_t max_duration_delta_ms, double expected_total_seconds, std::string_view music_content_hash,
    std::string_view music_rights_ref);

// "video_child_workflow_failed" or "video_child_workflow_failed:<code>:<message>".
base::Error childWorkflowError(const workflow::runtimev1::InstanceRecord& instance);
// The text before the first ":" (the whole text without one or when it begins with one).
std::string sequenceErrorCode(const base::Error* err);
// A JSON number as a double; anything else (a string of digits too) gives none.
std::optional<double> floatFromVideoSequence(const base::json::Value* value);

// An output object decoded leniently into a contract record (unknown members ignored).
template <class T>
[[nodiscard]] base::Result<T> mapToVideoContract(const base::json::Object& output) {
  T out{};
  if (auto st = base::json::FromValue(base::json::Value(output), out, base::json::Members::kLenient); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace veskcore::adapter
