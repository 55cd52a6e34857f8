// The video production parent store of one enterprise and user: per production run the
// parent record (pins, phase state, harness stage requests and commits, events) and the
// whole-video shot sequence record. One JSON file, rewritten whole and atomically after
// every change; every record handed out is a deep copy.
//   auto store = videoparent::Store::New(path);                 // missing file: empty store
//   auto rec = (*store)->Start(request);                         // phase "input_governance"
//   auto seq = (*store)->UpdateSequence(id, run, [](SequenceRecord& r) { ...; return base::Ok(); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_harness_stage_exchange.h"
#include "workflow/video/video_production_contracts.h"
#include "workflow/video/video_production_parent_state.h"
#include "workflow/video/video_shot_execution_manifest.h"
#include "workflow/video/video_shot_sequence_bootstrap.h"

namespace veskcore::videoparent {

inline constexpr std::string_view kStoreSchema = "veskcore.video_production_parent_store.v1";
inline constexpr std::string_view kRecordSchema = "veskcore.video_production_parent_record.v1";
inline constexpr std::string_view kEventSchema = "veskcore.video_production_parent_event.v1";
inline constexpr std::string_view kSequenceRecordSchema = "veskcore.video_shot_sequence_record.v1";

inline constexpr std::string_view kErrNotFound = "video_parent_run_not_found";
inline constexpr std::string_view kErrIdentityRequired = "video_parent_identity_required";
inline constexpr std::string_view kErrIdentityInvalid = "video_parent_identity_invalid";
inline constexpr std::string_view kErrPathRequired = "video_parent_store_path_required";
inline constexpr std::string_view kErrStoreCorrupt = "video_parent_store_corrupt";
inline constexpr std::string_view kErrStoreSchemaUnsupported = "video_parent_store_schema_unsupported";
inline constexpr std::string_view kErrRecordSchemaInvalid = "video_parent_record_schema_invalid";
inline constexpr std::string_view kErrCapabilityKeyMismatch = "video_parent_record_capability_key_mismatch";
inline constexpr std::string_view kErrResponseSchemaInvalid = "video_parent_response_schema_invalid";
inline constexpr std::string_view kErrResponseSchemaMissing = "video_parent_response_schema_missing";
inline constexpr std::string_view kErrStartedAtRequired = "video_parent_started_at_required";
inline constexpr std::string_view kErrRunAlreadyExists = "video_parent_run_already_exists";
inline constexpr std::string_view kErrCapabilityPinMissing = "video_parent_capability_pin_missing";
inline constexpr std::string_view kErrStageRequestNotFound = "video_parent_stage_request_not_found";
inline constexpr std::string_view kErrValidationRequired = "video_harness_output_validation_required";
inline constexpr std::string_view kErrHarnessStageNeedsContract =
    "video_parent_harness_stage_requires_result_contract";
inline constexpr std::string_view kErrSequenceStartedAtRequired = "video_shot_sequence_started_at_required";
inline constexpr std::string_view kErrSequenceAlreadyExists = "video_shot_sequence_already_exists";
inline constexpr std::string_view kErrSequenceUpdateRequired = "video_shot_sequence_update_required";
inline constexpr std::string_view kErrSequenceRecordInvalid = "video_shot_sequence_record_invalid";
inline constexpr std::string_view kErrSequenceStatusInvalid = "video_shot_sequence_status_invalid";
inline constexpr std::string_view kErrSequenceCurrentShotInvalid = "video_shot_sequence_current_shot_invalid";
inline constexpr std::string_view kErrSequenceShotBindingInvalid = "video_shot_sequence_shot_binding_invalid";
inline constexpr std::string_view kErrSequenceShotStatusInvalid = "video_shot_sequence_shot_status_invalid";
inline constexpr std::string_view kErrSequenceCompletionInvalid = "video_shot_sequence_completion_invalid";
inline constexpr std::string_view kErrSequenceFailureInvalid = "video_shot_sequence_failure_invalid";

// The error every lookup of a missing parent or sequence record returns.
base::Error ErrNotFound();

struct Identity {
  std::string enterprise_code{}, user_id{};
  static constexpr auto JsonFields() {
    using R = Identity;
    return base::json::Fields(base::json::Field("enterprise_code", &R::enterprise_code),
                              base::json::Field("user_id", &R::user_id));
  }
  bool operator==(const Identity&) const = default;
};
BASE_JSON_RECORD_CODEC(Identity);

struct Event {
  std::string schema{};
  int64_t sequence = 0;
  std::string type{}, phase{}, stage_code{}, status{};
  base::json::Object payload{};
  base::Timestamp occurred_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Event;
    return j::Fields(j::Field("schema", &R::schema), j::Field("sequence", &R::sequence),
                     j::Field("type", &R::type), j::Field("phase", &R::phase),
                     j::Field("stage_code", &R::stage_code, j::kOmitEmpty), j::Field("status", &R::status),
                     j::Field("payload", &R::payload, j::kOmitEmpty),
                     j::Field("occurred_at", &R::occurred_at));
  }
};
BASE_JSON_RECORD_CODEC(Event);

struct Record {
  std::string schema{};
  Identity identity{};
  workflow::VideoProductionParentState state{};
  workflow::VideoProductionParentStagePlan stage_plan{};
  std::map<std::string, workflow::VideoGovernanceCapabilityPin> capability_pins{};
  std::map<std::string, workflow::VideoHarnessResponseSchemaPin> response_schemas{};
  std::map<std::string, workflow::VideoHarnessStageRequest> requests{};
  std::map<std::string, workflow::VideoHarnessStageCommit> commits{};
  std::vector<Event> events{};
  base::Timestamp updated_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Record;
    return j::Fields(j::Field("schema", &R::schema), j::Field("identity", &R::identity),
                     j::Field("state", &R::state), j::Field("stage_plan", &R::stage_plan),
                     j::Field("capability_pins", &R::capability_pins),
                     j::Field("response_schemas", &R::response_schemas), j::Field("requests", &R::requests),
                     j::Field("commits", &R::commits), j::Field("events", &R::events),
                     j::Field("updated_at", &R::updated_at));
  }
};
BASE_JSON_RECORD_CODEC(Record);

struct StartRequest {
  Identity identity{};
  std::string production_run_id{}, parent_workflow_instance_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{};
  workflow::VideoGovernancePackagePin governance_package{};
  workflow::VideoProductionParentStagePlan stage_plan{};
  std::vector<workflow::VideoGovernanceCapabilityPin> capability_pins{};
  std::map<std::string, workflow::VideoHarnessResponseSchemaPin> response_schemas{};
  base::Timestamp started_at{};
};

struct SequenceCandidate {
  int64_t candidate_index = 0;
  std::string workflow_instance_id{}, status{};
  base::json::Object output{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SequenceCandidate;
    return j::Fields(j::Field("candidate_index", &R::candidate_index),
                     j::Field("workflow_instance_id", &R::workflow_instance_id),
                     j::Field("status", &R::status), j::Field("output", &R::output, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(SequenceCandidate);

struct SequenceShot {
  int64_t order = 0;
  std::string shot_id{}, shot_manifest_id{}, shot_manifest_content_hash{}, status{};
  std::vector<SequenceCandidate> candidates{};
  std::string selection_workflow_instance_id{};
  base::json::Object selection{};
  std::optional<workflow::VideoShotRelayInput> relay_output{};
  std::string error_code{}, error_message{};
  base::Timestamp updated_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SequenceShot;
    return j::Fields(
        j::Field("order", &R::order), j::Field("shot_id", &R::shot_id),
        j::Field("shot_manifest_id", &R::shot_manifest_id),
        j::Field("shot_manifest_content_hash", &R::shot_manifest_content_hash),
        j::Field("status", &R::status), j::Field("candidates", &R::candidates, j::kOmitEmpty),
        j::Field("selection_workflow_instance_id", &R::selection_workflow_instance_id, j::kOmitEmpty),
        j::Field("selection", &R::selection, j::kOmitEmpty),
        j::Field("relay_output", &R::relay_output, j::kOmitEmpty),
        j::Field("error_code", &R::error_code, j::kOmitEmpty),
        j::Field("error_message", &R::error_message, j::kOmitEmpty), j::Field("updated_at", &R::updated_at));
  }
};
BASE_JSON_RECORD_CODEC(SequenceShot);

struct SequenceRecord {
  std::string schema{};
  Identity identity{};
  workflow::VideoShotSequenceBootstrap bootstrap{};
  std::string status{};
  int64_t current_shot = 0;
  std::vector<SequenceShot> shots{};
  std::string finish_workflow_instance_id{};
  base::json::Object delivery{};
  std::string error_code{}, error_message{};
  base::Timestamp started_at{}, updated_at{};
  std::optional<base::Timestamp> finished_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SequenceRecord;
    return j::Fields(j::Field("schema", &R::schema), j::Field("identity", &R::identity),
                     j::Field("bootstrap", &R::bootstrap), j::Field("status", &R::status),
                     j::Field("current_shot", &R::current_shot), j::Field("shots", &R::shots),
                     j::Field("finish_workflow_instance_id", &R::finish_workflow_instance_id, j::kOmitEmpty),
                     j::Field("delivery", &R::delivery, j::kOmitEmpty),
                     j::Field("error_code", &R::error_code, j::kOmitEmpty),
                     j::Field("error_message", &R::error_message, j::kOmitEmpty),
                     j::Field("started_at", &R::started_at), j::Field("updated_at", &R::updated_at),
                     j::Field("finished_at", &R::finished_at, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(SequenceRecord);

// Changes the record it is given; runs under the store's lock, so it must not call the store.
using SequenceUpdate = std::function<base::Status(SequenceRecord&)>;

// Trimmed enterprise code, user id and run id joined with NUL.
std::string recordKey(std::string_view enterprise_code, std::string_view user_id,
                      std::string_view production_run_id);
// Stage code, ":", revision in decimal.
std::string requestKey(std::string_view stage_code, int64_t stage_revision);
// Both fields non-blank; a NUL inside either would make two identities share a key.
[[nodiscard]] base::Status validateIdentity(const Identity& identity);
// "sha256:" and 64 lower-case hex digits, after trimming.
bool validHash(std::string_view value);
[[nodiscard]] base::Status validateResponseSchemas(
    const workflow::VideoProductionParentStagePlan& plan,
    const std::map<std::string, workflow::VideoHarnessResponseSchemaPin>& schemas);
[[nodiscard]] base::Status validateRecord(const Record& record);
[[nodiscard]] base::Status validateSequenceRecord(
    const SequenceRecord& record,
    const workflow::ProductionVideoContracts& contracts = workflow::VideoProductionContracts());

// The update that settles a sequence as failed: error code and text first, then the status,
// the finish time and the shot in work. A sequence that already failed keeps its first error.
SequenceUpdate FailSequence(std::string error_code, std::string error_message, base::Timestamp now);

struct SubmittedStage {
  Record record{};
  workflow::VideoHarnessStageRequest request{};
};

// The decision is set whenever the result was classified, also when status fails.
struct AcceptedResult {
  Record record{};
  workflow::VideoHarnessResultDecision decision{};
  base::Status status{};
};

class Store {
 public:
  // Trims the path and loads its file; a missing file is an empty store. Loading is all or
  // nothing: a file whose content is refused is renamed aside to P.rejected-<UTC time> so
  // that no later write can overwrite it, and its error is returned.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> New(
      std::string_view path,
      const workflow::ProductionVideoContracts& contracts = workflow::VideoProductionContracts());

  [[nodiscard]] base::Result<Record> Start(const StartRequest& request);
  [[nodiscard]] base::Result<Record> Get(const Identity& identity, std::string_view production_run_id) const;
  [[nodiscard]] base::Result<SubmittedStage> SubmitHarnessStage(
      const Identity& identity, std::string_view production_run_id, std::string_view stage_code,
      int64_t stage_revision, const workflow::VideoHarnessArtifactPin& input, int64_t attempt,
      base::Timestamp deadline, const workflow::VideoHarnessStageBudget& budget, base::Timestamp now);
  [[nodiscard]] AcceptedResult AcceptHarnessResult(
      const Identity& identity, const workflow::VideoHarnessStageResult& result,
      const std::optional<workflow::VideoHarnessOutputValidation>& validation, base::Timestamp now);
  [[nodiscard]] base::Result<Record> CompleteDeterministicStage(
      const Identity& identity, std::string_view production_run_id, std::string_view stage_code,
      const workflow::VideoHarnessArtifactPin& output, base::Timestamp now);
  [[nodiscard]] base::Result<Record> Advance(const Identity& identity, std::string_view production_run_id,
                                             std::string_view target_phase, base::Timestamp now);

  [[nodiscard]] base::Result<SequenceRecord> StartSequence(
      const Identity& identity, const workflow::VideoShotSequenceBootstrap& bootstrap, base::Timestamp now);
  [[nodiscard]] base::Result<SequenceRecord> GetSequence(const Identity& identity,
                                                         std::string_view production_run_id) const;
  std::vector<SequenceRecord> ListSequences(const Identity& identity) const;
  // A failed write puts the stored record back: the change is neither kept nor written later.
  [[nodiscard]] base::Result<SequenceRecord> UpdateSequence(const Identity& identity,
                                                            std::string_view production_run_id,
                                                            const SequenceUpdate& update);

  const std::string& path() const { return path_; }

 private:
  Store(std::string path, const workflow::ProductionVideoContracts& contracts)
      : path_(std::move(path)), contracts_(&contracts) {}
  [[nodiscard]] base::Status load();
  [[nodiscard]] base::Status saveLocked() const;
  // Looks up the record of a write operation (identity compared byte for byte), applies op
  // to a copy, appends the event and writes; the stored record changes only on success.
  [[nodiscard]] base::Result<Record> mutateLocked(const Identity& identity,
                                                  std::string_view production_run_id,
                                                  const std::function<base::Result<Event>(Record&)>& op,
                                                  base::Timestamp now);

  // The value as it reads back from its own JSON: a copy that shares nothing with the store
  // and looks exactly like what a restart would load.
  template <class T>
  static T reread(const T& value) {
    auto bytes = base::json::Encode(value);
    if (!bytes) return value;
    auto back = base::json::Decode<T>(*bytes);
    if (!back) return value;
    return std::move(*back);
  }
  // Adds record under key and writes the file, taking the record out again when the write
  // fails. A record already under key is read back when same(it) holds, else refused with
  // exists.
  template <class T, class Same>
  [[nodiscard]] base::Result<T> insertLocked(std::map<std::string, T>& into, const std::string& key, T record,
                                             const Same& same, std::string_view exists) {
    if (auto it = into.find(key); it != into.end()) {
      if (same(it->second)) return reread(it->second);
      return base::Fail(exists);
    }
    into[key] = std::move(record);
    if (auto st = saveLocked(); !st) {
      into.erase(key);
      return std::unexpected(st.error());
    }
    return reread(into[key]);
  }

  std::string path_;
  const workflow::ProductionVideoContracts* contracts_;
  mutable std::mutex mu_;
  std::map<std::string, Record> records_;
  std::map<std::string, SequenceRecord> sequences_;
};

}  // namespace veskcore::videoparent
