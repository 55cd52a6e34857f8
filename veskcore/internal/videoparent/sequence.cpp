// Shot sequence records of the parent store: their invariants and operations.
#include <mutex>
#include <set>
#include <utility>

#include "base/text.h"
#include "veskcore/internal/videoparent/store.h"

namespace veskcore::videoparent {
namespace {

namespace json = base::json;

// "succeeded" and "queued" are valid here but not for a shot; "selected" and "pending" are valid
// for a shot but not here.
const std::set<std::string, std::less<>> kSequenceStatuses = {"queued", "running", "finalizing", "succeeded",
                                                              "failed"};
const std::set<std::string, std::less<>> kShotStatuses = {"pending", "generating", "selecting", "selected",
                                                          "failed"};

// An absent list counts as zero, so it matches a record whose shots vector is empty.
size_t ShotCount(const workflow::VideoShotSequenceBootstrap& bootstrap) {
  return bootstrap.shots ? bootstrap.shots->size() : 0;
}

// A delivery value that is a string of blanks only; any other value passes.
bool BlankString(const json::Object& delivery, std::string_view key) {
  const json::Value* v = delivery.Find(key);
  const std::string* s = v ? v->IfString() : nullptr;
  return s && base::IsBlank(*s);
}

}  // namespace

// Checks run from the whole to the parts and stop at the first failure, so the code returned names
// the earliest broken rule. UpdateSequence runs this on an edited copy before storing it;
// Store::load runs it on each sequence it reads.
base::Status validateSequenceRecord(const SequenceRecord& record,
                                    const workflow::ProductionVideoContracts& contracts) {
  // The bootstrap check puts its manifests in canonical order; the record itself stays as given.
  workflow::VideoShotSequenceBootstrap bootstrap = record.bootstrap;
  // The chain is ordered: the counts are compared after the bootstrap check has run. Equal counts
  // also guard the loop below, which dereferences bootstrap.shots: with an absent list,
  // record.shots has to be empty and the loop does not run.
  if (record.schema != kSequenceRecordSchema || !validateIdentity(record.identity) ||
      !workflow::ValidateVideoShotSequenceBootstrap(bootstrap, contracts) || record.started_at.IsZero() ||
      record.updated_at.IsZero() || record.shots.size() != ShotCount(bootstrap)) {
    return base::Fail(kErrSequenceRecordInvalid);
  }
  if (!kSequenceStatuses.contains(record.status)) return base::Fail(kErrSequenceStatusInvalid);
  const auto shots = static_cast<int64_t>(record.shots.size());
  // current_shot counts from 1 and may stand one past the end: with 3 shots, 1 to 4 pass while 0
  // and 5 are refused.
  if (record.current_shot < 1 || record.current_shot > shots + 1)
    return base::Fail(kErrSequenceCurrentShotInvalid);
  for (size_t i = 0; i < record.shots.size(); ++i) {
    const SequenceShot& shot = record.shots[i];
    const auto& manifest = (*bootstrap.shots)[i].authorization.shot_manifest;
    // Index 0 must carry order 1 and the ids and hash of the first manifest, so swapping two shots
    // fails even when each is valid by itself. Status is checked in the same pass, so a bad status
    // on shot 1 is reported before a bad binding on shot 2.
    if (shot.order != static_cast<int64_t>(i) + 1 || shot.shot_id != manifest.shot_id ||
        shot.shot_manifest_id != manifest.shot_manifest_id ||
        shot.shot_manifest_content_hash != manifest.content_hash) {
      return base::Fail(kErrSequenceShotBindingInvalid);
    }
    if (!kShotStatuses.contains(shot.status)) return base::Fail(kErrSequenceShotStatusInvalid);
  }
  if (record.status == "succeeded") {
    const json::Value* status = record.delivery.Find("status");
    const bool ready = status && status->IfString() && *status->IfString() == "delivery_ready";
    // The delivery status has to be present and exact, but the two video keys are held to less: a
    // missing key passes, a blank string does not.
    if (!record.finished_at || record.current_shot != shots + 1 || !ready ||
        BlankString(record.delivery, "video_artifact_ref") ||
        BlankString(record.delivery, "video_content_hash")) {
      return base::Fail(kErrSequenceCompletionInvalid);
    }
  }
  if (record.status == "failed" && (base::IsBlank(record.error_code) || !record.finished_at)) {
    return base::Fail(kErrSequenceFailureInvalid);
  }
  return {};
}

// Builds an update for UpdateSequence. The closure owns its texts and a time fixed here, not when
// it runs, and it copies them into the record, so it can run more than once. It does not check the
// code: a blank one is refused by validateSequenceRecord afterwards.
SequenceUpdate FailSequence(std::string error_code, std::string error_message, base::Timestamp now) {
  return [code = std::move(error_code), message = std::move(error_message),
          at = now.UTC()](SequenceRecord& record) -> base::Status {
    // The first failure is the one that explains the sequence; a later run of it only
    // learns that it failed already.
    if (record.status == "failed" && !base::IsBlank(record.error_code)) return {};
    record.error_code = code;
    record.error_message = message;
    record.updated_at = at;
    record.finished_at = at;
    // Marks the shot the sequence stood at: current_shot 2 is index 1. One past the end no shot is
    // marked, and the bounds test keeps the index valid, because this runs before the record is
    // validated.
    if (record.current_shot >= 1 && record.current_shot <= static_cast<int64_t>(record.shots.size())) {
      SequenceShot& shot = record.shots[static_cast<size_t>(record.current_shot - 1)];
      shot.status = "failed";
      shot.error_code = code;
      shot.error_message = message;
      shot.updated_at = at;
    }
    record.status = "failed";
    return {};
  };
}

base::Result<SequenceRecord> Store::StartSequence(const Identity& identity,
                                                  const workflow::VideoShotSequenceBootstrap& bootstrap,
                                                  base::Timestamp now) {
  if (auto st = validateIdentity(identity); !st) return std::unexpected(st.error());
  if (now.IsZero()) return base::Fail(kErrSequenceStartedAtRequired);
  // Validation reorders manifests, so it works on a copy; that checked copy is what gets stored,
  // and the shots below are built from it so that both follow the same order.
  workflow::VideoShotSequenceBootstrap checked = bootstrap;
  if (auto st = workflow::ValidateVideoShotSequenceBootstrap(checked, *contracts_); !st) {
    return std::unexpected(st.error());
  }
  const base::Timestamp at = now.UTC();
  SequenceRecord record;
  record.schema = std::string(kSequenceRecordSchema);
  record.identity = identity;
  for (const auto& entry : *checked.shots) {
    const auto& manifest = entry.authorization.shot_manifest;
    record.shots.push_back({.order = entry.order,
                            .shot_id = manifest.shot_id,
                            .shot_manifest_id = manifest.shot_manifest_id,
                            .shot_manifest_content_hash = manifest.content_hash,
                            .status = "pending",
                            .updated_at = at});
  }
  record.bootstrap = std::move(checked);
  record.status = "queued";
  record.current_shot = 1;
  record.started_at = at;
  record.updated_at = at;

  std::lock_guard lock(mu_);
  const std::string key =
      recordKey(identity.enterprise_code, identity.user_id, record.bootstrap.production_run_id);
  // Taken out before the record is moved into the call, because the comparison below still needs
  // it.
  const std::string hash = record.bootstrap.content_hash;
  // Starting again with the same bootstrap hash returns the stored record with its progress and
  // leaves the file alone; a different hash under the same run id is an error.
  return insertLocked(
      sequences_, key, std::move(record),
      [&](const SequenceRecord& stored) { return stored.bootstrap.content_hash == hash; },
      kErrSequenceAlreadyExists);
}

base::Result<SequenceRecord> Store::GetSequence(const Identity& identity,
                                                std::string_view production_run_id) const {
  if (auto st = validateIdentity(identity); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  // recordKey trims its parts, so a padded identity or run id still finds the sequence here,
  // unlike in UpdateSequence.
  auto it = sequences_.find(recordKey(identity.enterprise_code, identity.user_id, production_run_id));
  if (it == sequences_.end()) return std::unexpected(ErrNotFound());
  return reread(it->second);
}

std::vector<SequenceRecord> Store::ListSequences(const Identity& identity) const {
  std::lock_guard lock(mu_);
  std::vector<SequenceRecord> out;
  for (const auto& [key, record] : sequences_) {
    // Compares the identity as it was stored, without trimming, and does not validate it: a blank
    // or unknown identity gives an empty list, not an error.
    if (record.identity == identity) out.push_back(reread(record));
  }
  return out;
}

base::Result<SequenceRecord> Store::UpdateSequence(const Identity& identity,
                                                   std::string_view production_run_id,
                                                   const SequenceUpdate& update) {
  if (!update) return base::Fail(kErrSequenceUpdateRequired);
  std::lock_guard lock(mu_);
  auto it = sequences_.find(recordKey(identity.enterprise_code, identity.user_id, production_run_id));
  // The trimmed key may match a padded identity; the exact comparison then turns it away as not
  // found.
  if (it == sequences_.end() || !(it->second.identity == identity)) return std::unexpected(ErrNotFound());
  SequenceRecord work = it->second;
  // The update edits a copy, so an error here or in the checks below leaves the stored record as
  // it was. It runs with mu_ held and must not call the store's own methods, which take the same
  // mutex. updated_at is not set here; the update has to do it.
  if (auto st = update(work); !st) return std::unexpected(st.error());
  // The record stays filed under its key.
  if (!(work.identity == identity) ||
      work.bootstrap.production_run_id != it->second.bootstrap.production_run_id) {
    return base::Fail(kErrSequenceRecordInvalid);
  }
  if (auto st = validateSequenceRecord(work, *contracts_); !st) return std::unexpected(st.error());
  // saveLocked writes what the maps hold, so the new record goes in first and the old one is kept
  // to put back if the write fails.
  SequenceRecord previous = std::exchange(it->second, std::move(work));
  if (auto st = saveLocked(); !st) {
    it->second = std::move(previous);
    return std::unexpected(st.error());
  }
  return reread(it->second);
}

}  // namespace veskcore::videoparent
