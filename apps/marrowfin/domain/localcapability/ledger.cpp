#include "apps/marrowfin/domain/localcapability/ledger.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/text.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

struct executionLedgerState {
  std::map<std::string, ExecutionLedgerEntry> by_request_id{}, by_business_key{};
  static constexpr auto JsonFields() {
    using R = executionLedgerState;
    return json::Fields(json::Field("by_request_id", &R::by_request_id),
                        json::Field("by_business_key", &R::by_business_key));
  }
};

// Held for each whole lookup and record, file read and write included.
std::mutex ledgerMu;

base::Result<executionLedgerState> loadLedgerLocked(const std::filesystem::path& path) {
  auto bytes = statefile::Read(path);
  executionLedgerState state;
  // A file where "artifacts" should be also means no ledger yet; the next save reports it.
  if (!bytes && bytes.error().SystemErrno() == ENOTDIR) return state;
  if (!bytes) return base::Fail(kReadLedgerFailed, bytes.error());
  if (!*bytes || base::IsBlank(**bytes)) return state;
  if (auto st = json::DecodeInto(**bytes, state); !st) return base::Fail(kCorruptLedger, st.error());
  return state;
}

base::Status saveLedgerLocked(const std::filesystem::path& path, const executionLedgerState& state) {
  auto bytes = json::EncodeIndented(state);
  if (!bytes) return base::Fail(kMarshalLedgerFailed, bytes.error());
  auto written = statefile::Write(path, *bytes);
  if (written) return base::Ok();
  switch (written.error().step) {
    case statefile::WriteStep::kMkdir:
      return base::Fail(kMkdirLedgerFailed, written.error().error);
    case statefile::WriteStep::kWrite:
      return base::Fail(kWriteLedgerFailed, written.error().error);
    case statefile::WriteStep::kReplace:
      break;
  }
  return base::Fail(kCommitLedgerFailed, written.error().error);
}

std::string RequestKey(const std::string& scope, std::string_view request_id) {
  return request_id.empty() ? std::string() : scope + "::req::" + std::string(request_id);
}

std::string TargetKeyIndexKey(const std::string& scope, std::string_view target) {
  std::string t = base::TrimSpace(target);
  return t.empty() ? std::string() : scope + "::tkey::" + t;
}

base::Error ConflictError(std::string_view request_id) {
  return base::Error(std::string(kIdempotencyRequestConflict),
                     base::Error("相同 request_id(" + std::string(request_id) +
                                 ") 携带了与原请求不一致的目标或修改参数，拒绝重放"),
                     ": ");
}

const ExecutionLedgerEntry* Pending(const executionLedgerState& state, const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = state.by_business_key.find(key);
  if (it == state.by_business_key.end() || it->second.status != kLedgerPendingVerification) return nullptr;
  return &it->second;
}

base::Result<LedgerLookup> LookupLocked(const executionLedgerState& state, std::string_view enterprise_code,
                                        std::string_view user_id, std::string_view robot_id,
                                        std::string_view contract_kind,
                                        const NormalizedCapabilityInput& input) {
  const std::string scope = ledgerIdentityScope(enterprise_code, user_id, robot_id);
  if (const std::string req = RequestKey(scope, input.request_id); !req.empty()) {
    if (auto it = state.by_request_id.find(req); it != state.by_request_id.end()) {
      if (!SameNormalizedCapabilityRequest(it->second, contract_kind, input)) {
        return base::Fail(ConflictError(input.request_id));
      }
      return LedgerLookup{it->second, true};
    }
  }
  if (const auto* e = Pending(state, formatBusinessKeyIndexKey(scope, input.business_key)))
    return LedgerLookup{*e, true};
  if (const auto* e = Pending(state, TargetKeyIndexKey(scope, input.target_key_value)))
    return LedgerLookup{*e, true};
  return LedgerLookup{};
}

base::Status RecordLocked(executionLedgerState& state, ExecutionLedgerEntry entry,
                          const NormalizedCapabilityInput* input, const base::Clock& clock) {
  auto now = clock.Now().UTC().FormatRFC3339();
  if (!now) return base::Fail(kMarshalLedgerFailed, now.error());
  entry.updated_at = *now;
  if (input && !entry.request_snapshot) entry.request_snapshot = cloneNormalizedCapabilityInput(*input);
  const std::string scope = ledgerIdentityScope(entry.enterprise_code, entry.user_id, entry.robot_id);
  if (const std::string k = RequestKey(scope, entry.request_id); !k.empty()) state.by_request_id[k] = entry;
  if (const std::string k = formatBusinessKeyIndexKey(scope, entry.business_key); !k.empty())
    state.by_business_key[k] = entry;
  if (const std::string k = TargetKeyIndexKey(scope, entry.target_key); !k.empty())
    state.by_business_key[k] = entry;
  return base::Ok();
}

std::set<std::string> MarkedFields(const std::map<std::string, bool>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) {
    if (v) out.insert(k);
  }
  return out;
}

}  // namespace

std::filesystem::path ledgerFilePath(std::string_view runtime_dir) {
  std::string dir = base::TrimSpace(runtime_dir);
  if (dir.empty()) dir = ".runtime";
  return std::filesystem::path(dir) / "artifacts" / kLedgerFileName;
}

std::string ledgerIdentityScope(std::string_view enterprise_code, std::string_view user_id,
                                std::string_view robot_id) {
  std::string ent = base::TrimSpace(enterprise_code), user = base::TrimSpace(user_id);
  if (ent.empty()) ent = "_default_ent_";
  if (user.empty()) user = "_default_user_";
  return ent + "::" + user + "::" + base::TrimSpace(robot_id);
}

std::string formatBusinessKeyIndexKey(std::string_view scope, const StringMap& business_key) {
  if (business_key.empty()) return {};
  std::string key = std::string(scope) + "::bkey::";
  bool first = true;
  for (const auto& [k, v] : business_key) {  // std::map: ascending byte order of the untrimmed keys
    if (!first) key += '|';
    first = false;
    key += base::TrimSpace(k) + "=" + base::TrimSpace(v);
  }
  return key;
}

bool equalStringMaps(const StringMap& a, const StringMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || base::TrimSpace(v) != base::TrimSpace(it->second)) return false;
  }
  return true;
}

NormalizedCapabilityInput cloneNormalizedCapabilityInput(const NormalizedCapabilityInput& input) {
  return input;
}

bool SameNormalizedCapabilityRequest(const ExecutionLedgerEntry& entry, std::string_view contract_kind,
                                     const NormalizedCapabilityInput& input) {
  const std::string recorded_kind = base::TrimSpace(entry.contract_kind);
  if (!recorded_kind.empty() && recorded_kind != base::TrimSpace(contract_kind)) return false;
  if (!entry.request_snapshot) {
    if (!entry.business_key.empty() && !equalStringMaps(entry.business_key, input.business_key)) return false;
    return entry.target_key.empty() ||
           base::TrimSpace(entry.target_key) == base::TrimSpace(input.target_key_value);
  }
  const NormalizedCapabilityInput& s = *entry.request_snapshot;
  return equalStringMaps(s.business_key, input.business_key) &&
         equalStringMaps(s.target_key, input.target_key) &&
         base::TrimSpace(s.target_key_value) == base::TrimSpace(input.target_key_value) &&
         base::TrimSpace(s.target_column) == base::TrimSpace(input.target_column) &&
         equalStringMaps(s.patch_values, input.patch_values) &&
         MarkedFields(s.provided_patch_fields) == MarkedFields(input.provided_patch_fields);
}

base::Result<LedgerLookup> LookupExecutionLedger(std::string_view runtime_dir,
                                                 std::string_view enterprise_code, std::string_view user_id,
                                                 std::string_view robot_id, std::string_view contract_kind,
                                                 const NormalizedCapabilityInput& input) {
  std::lock_guard lock(ledgerMu);
  auto state = loadLedgerLocked(ledgerFilePath(runtime_dir));
  if (!state) return base::Fail(state.error());
  return LookupLocked(*state, enterprise_code, user_id, robot_id, contract_kind, input);
}

base::Status RecordExecutionLedger(std::string_view runtime_dir, ExecutionLedgerEntry entry,
                                   const NormalizedCapabilityInput* input, const base::Clock& clock) {
  std::lock_guard lock(ledgerMu);
  const std::filesystem::path path = ledgerFilePath(runtime_dir);
  auto state = loadLedgerLocked(path);
  if (!state) return base::Fail(state.error());
  if (auto st = RecordLocked(*state, std::move(entry), input, clock); !st) return st;
  return saveLedgerLocked(path, *state);
}

base::Result<LedgerLookup> BeginExecutionLedger(std::string_view runtime_dir, ExecutionLedgerEntry claim,
                                                const NormalizedCapabilityInput& input,
                                                const base::Clock& clock) {
  std::lock_guard lock(ledgerMu);
  const std::filesystem::path path = ledgerFilePath(runtime_dir);
  auto state = loadLedgerLocked(path);
  if (!state) return base::Fail(state.error());
  auto found =
      LookupLocked(*state, claim.enterprise_code, claim.user_id, claim.robot_id, claim.contract_kind, input);
  if (!found || found->found || input.request_id.empty()) return found;
  // Only the request key is claimed: business-key and target entries are the outcome's.
  ExecutionLedgerEntry held = std::move(claim);
  held.request_id = input.request_id;
  held.business_key.clear();
  held.target_key.clear();
  if (held.status.empty()) held.status = std::string(kLedgerRunning);
  if (auto st = RecordLocked(*state, std::move(held), &input, clock); !st) return base::Fail(st.error());
  if (auto st = saveLedgerLocked(path, *state); !st) return base::Fail(st.error());
  return LedgerLookup{};
}

}  // namespace apps::marrowfin::domain::localcapability
