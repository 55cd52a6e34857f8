// The execution ledger: one JSON file per runtime directory recording the outcome of
// capability runs by request id, by business key and by target value, so that a write is
// never made twice. Every call reads the whole file under one process-wide lock and every
// record rewrites it.
//   auto found = localcapability::BeginExecutionLedger(dir, entry, input);  // claim or replay
//   if (!found) return found.error().Is(localcapability::kIdempotencyRequestConflict) ? Refuse() : Fail();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/marrowfin/domain/localcapability/input.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json/record.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kLedgerFileName = "software_robot_idempotency_ledger.json";
inline constexpr std::string_view kIdempotencyRequestConflict = "idempotency_request_conflict";
inline constexpr std::string_view kReadLedgerFailed = "read_idempotency_ledger_failed";
inline constexpr std::string_view kCorruptLedger = "corrupt_idempotency_ledger";
inline constexpr std::string_view kMkdirLedgerFailed = "mkdir_idempotency_ledger_failed";
inline constexpr std::string_view kMarshalLedgerFailed = "marshal_idempotency_ledger_failed";
inline constexpr std::string_view kWriteLedgerFailed = "write_idempotency_ledger_failed";
inline constexpr std::string_view kCommitLedgerFailed = "commit_idempotency_ledger_failed";

inline constexpr std::string_view kLedgerPendingVerification = "pending_verification";
// Status of the entry a claim puts under the request id while its run is under way.
inline constexpr std::string_view kLedgerRunning = "running";

struct ExecutionLedgerEntry {
  std::string enterprise_code{}, user_id{}, request_id{}, robot_id{}, contract_kind{};
  StringMap business_key{};
  std::string target_key{};
  StringMap stable_identity{}, commit_receipt{};
  std::optional<NormalizedCapabilityInput> request_snapshot{};
  std::string status{}, error_code{}, receipt_ref{};
  base::json::Object verified_record{}, before_record{}, after_record{};
  std::string updated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExecutionLedgerEntry;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("enterprise_code", &R::enterprise_code), json::Field("user_id", &R::user_id),
        json::Field("request_id", &R::request_id, o), json::Field("robot_id", &R::robot_id),
        json::Field("contract_kind", &R::contract_kind), json::Field("business_key", &R::business_key, o),
        json::Field("target_key", &R::target_key, o), json::Field("stable_identity", &R::stable_identity, o),
        json::Field("commit_receipt", &R::commit_receipt, o),
        json::Field("request_snapshot", &R::request_snapshot, o), json::Field("status", &R::status),
        json::Field("error_code", &R::error_code, o), json::Field("receipt_ref", &R::receipt_ref, o),
        json::Field("verified_record", &R::verified_record, o),
        json::Field("before_record", &R::before_record, o), json::Field("after_record", &R::after_record, o),
        json::Field("updated_at", &R::updated_at));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionLedgerEntry);

// A lookup's answer: found with the entry, or nothing recorded that applies.
struct LedgerLookup {
  ExecutionLedgerEntry entry;
  bool found = false;
};

// The ledger file of a runtime directory (".runtime" when blank).
std::filesystem::path ledgerFilePath(std::string_view runtime_dir);

// The recorded run for the input's request id (a replay, or an error recognised by
// kIdempotencyRequestConflict when the request differs), else a write for its business
// key or target value still awaiting verification.
[[nodiscard]] base::Result<LedgerLookup> LookupExecutionLedger(
    std::string_view runtime_dir, std::string_view enterprise_code, std::string_view user_id,
    std::string_view robot_id, std::string_view contract_kind, const NormalizedCapabilityInput& input);

// Records the entry under its request id, business key and target value, replacing what
// was there; updated_at is the clock's time. input, when given and the entry has no
// snapshot, becomes the snapshot.
[[nodiscard]] base::Status RecordExecutionLedger(std::string_view runtime_dir, ExecutionLedgerEntry entry,
                                                 const NormalizedCapabilityInput* input,
                                                 const base::Clock& clock = base::RealClock());

// Lookup and claim as one step under the ledger lock: when the lookup finds nothing and
// the input has a request id, the entry (status kLedgerRunning unless set) is recorded
// under that request id before the lock is released, so that concurrent callers with the
// same request id get a replay instead of running again. found=false means the caller
// owns the run and records its outcome with RecordExecutionLedger.
[[nodiscard]] base::Result<LedgerLookup> BeginExecutionLedger(std::string_view runtime_dir,
                                                              ExecutionLedgerEntry claim,
                                                              const NormalizedCapabilityInput& input,
                                                              const base::Clock& clock = base::RealClock());

// Same target and same changes: the replay test of a recorded entry.
bool SameNormalizedCapabilityRequest(const ExecutionLedgerEntry& entry, std::string_view contract_kind,
                                     const NormalizedCapabilityInput& input);

// Same entries with values equal after trimming.
bool equalStringMaps(const StringMap& a, const StringMap& b);
NormalizedCapabilityInput cloneNormalizedCapabilityInput(const NormalizedCapabilityInput& input);

// "enterprise::user::robot" with the defaults for blank parts.
std::string ledgerIdentityScope(std::string_view enterprise_code, std::string_view user_id,
                                std::string_view robot_id);
// "<scope>::bkey::k1=v1|k2=v2"; empty for an empty business key.
std::string formatBusinessKeyIndexKey(std::string_view scope, const StringMap& business_key);

}  // namespace apps::marrowfin::domain::localcapability
