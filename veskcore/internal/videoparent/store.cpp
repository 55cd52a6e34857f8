/*
 * Holds parent run records and shot sequences in two maps guarded by mu_, and writes both together
 * to one JSON file. Opening a store reads and checks that file as a whole; one that fails the
 * checks is moved aside and the store is not created. The stage and phase operations take the
 * mutex and go through mutateLocked, which edits a copy, adds one event, swaps the copy in and
 * saves, putting the old record back if the save fails. The rules of the production itself come
 * from the workflow functions, which return a new state that the operation then stores in the
 * copy.
 */
#include "veskcore/internal/videoparent/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::videoparent {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using workflow::VideoHarnessResultDecision;
using workflow::VideoHarnessStageCommit;

// The file as read: unknown members are skipped, absent lists are empty.
struct DiskSnapshotIn {
  std::string schema{};
  // Optional, so that a file without the list still decodes; saveLocked leaves "sequences" out
  // when there are none.
  std::optional<std::vector<Record>> records{};
  std::optional<std::vector<SequenceRecord>> sequences{};
  static constexpr auto JsonFields() {
    using R = DiskSnapshotIn;
    return json::Fields(json::Field("schema", &R::schema), json::Field("records", &R::records),
                        json::Field("sequences", &R::sequences));
  }
};

// Renames a refused file aside so that the next write cannot overwrite it.
void SetAside(const std::string& path, const base::Error& why) {
  const auto now = base::Timestamp::Now(base::RealClock());
  // Going through whole seconds drops the fraction, and the erased signs keep the suffix short:
  // 2026-08-01T11:00:00Z becomes 20260801T110000Z.
  std::string stamp = base::Timestamp::FromUnix(now.UnixSeconds()).FormatRFC3339().value_or("unknown-time");
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  std::string aside = path + ".rejected-" + stamp;
  std::error_code ec;
  // Two refusals within one second would get the same name, so the later one gets "-2", then "-3"
  // and so on.
  for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n)
    aside = path + ".rejected-" + stamp + "-" + std::to_string(n);
  // When the rename fails the file stays where it was and this is just logged; the caller still
  // returns the reason for the refusal.
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    base::Log("video parent store ", path, " refused (", why.text(),
              "); could not keep it aside: ", base::Error::FromErrno(errno).text());
    return;
  }
  base::Log("video parent store ", path, " refused (", why.text(), "); kept as ", aside);
}

// Leaves schema, sequence and occurred_at unset, because appendEvent fills them in.
Event NewEvent(std::string type, std::string phase, std::string stage_code, std::string status,
               json::Object payload = {}) {
  Event e;
  e.type = std::move(type);
  e.phase = std::move(phase);
  e.stage_code = std::move(stage_code);
  e.status = std::move(status);
  e.payload = std::move(payload);
  return e;
}

// Numbers events from 1 by the current length, so the third event gets 3. The numbers stay unique
// and without gaps as long as events are appended and not removed.
void appendEvent(Record& record, Event event, base::Timestamp now) {
  event.schema = std::string(kEventSchema);
  event.sequence = static_cast<int64_t>(record.events.size()) + 1;
  event.occurred_at = now.UTC();
  record.events.push_back(std::move(event));
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

base::Error ErrNotFound() { return base::Error(std::string(kErrNotFound)); }

// Trims each part, so " ent-1 " and "ent-1" share a key, and joins them with NUL. validateIdentity
// refuses NUL in the first two parts, so the first two NULs in a key are the separators and
// different identities cannot run together.
std::string recordKey(std::string_view enterprise_code, std::string_view user_id,
                      std::string_view production_run_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(user_id);
  key.push_back('\0');
  key += base::TrimSpace(production_run_id);
  return key;
}

// One slot for each stage and revision: stage "edit" at revision 2 gives "edit:2". The attempt is
// not part of it, so a new attempt replaces the earlier request.
std::string requestKey(std::string_view stage_code, int64_t stage_revision) {
  return std::string(stage_code) + ":" + std::to_string(stage_revision);
}

base::Status validateIdentity(const Identity& identity) {
  if (base::IsBlank(identity.enterprise_code) || base::IsBlank(identity.user_id)) {
    return base::Fail(kErrIdentityRequired);
  }
  // A NUL inside a part would blur recordKey's separators: "a\0b" with "c" and "a" with "b\0c"
  // would both begin a key with the same characters.
  if (HasNul(identity.enterprise_code) || HasNul(identity.user_id)) return base::Fail(kErrIdentityInvalid);
  return {};
}

// Surrounding space is ignored, then the length must be 71: 7 for the prefix and 64 lower-case hex
// digits. Upper-case digits are refused.
bool validHash(std::string_view value) {
  const std::string v = base::TrimSpace(value);
  constexpr std::string_view kPrefix = "sha256:";
  if (v.size() != kPrefix.size() + 64 || !v.starts_with(kPrefix)) return false;
  return std::all_of(v.begin() + kPrefix.size(), v.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The schemas must match the plan's harness stages in both directions: none for another stage, and
// none left out. A plan without stages therefore accepts an empty map and nothing else. Extra or
// malformed entries are reported before missing ones.
base::Status validateResponseSchemas(
    const workflow::VideoProductionParentStagePlan& plan,
    const std::map<std::string, workflow::VideoHarnessResponseSchemaPin>& schemas) {
  std::set<std::string> harness;
  if (plan.stages) {
    for (const auto& stage : *plan.stages) {
      if (stage.requires_harness) harness.insert(stage.stage_code);
    }
  }
  for (const auto& [code, pin] : schemas) {
    if (!harness.contains(code) || base::IsBlank(pin.schema_ref) || !validHash(pin.content_hash)) {
      return base::Fail(kErrResponseSchemaInvalid);
    }
  }
  for (const auto& code : harness) {
    if (!schemas.contains(code)) return base::Fail(kErrResponseSchemaMissing);
  }
  return {};
}

// Applied by load to each stored parent record, so a file changed by hand or cut off in part meets
// the same workflow checks as a new run.
base::Status validateRecord(const Record& record) {
  if (record.schema != kRecordSchema) return base::Fail(kErrRecordSchemaInvalid);
  if (auto st = validateIdentity(record.identity); !st) return st;
  if (auto st = workflow::ValidateVideoProductionParentState(record.state); !st) return st;
  if (auto st = workflow::ValidateVideoProductionParentStagePlan(record.stage_plan); !st) return st;
  std::vector<workflow::VideoGovernanceCapabilityPin> pins;
  for (const auto& [code, pin] : record.capability_pins) {
    // The map key repeats the pin's own code. SubmitHarnessStage looks pins up by key, so a
    // mismatch would hand a stage the wrong pin.
    if (code != pin.capability_code) return base::Fail(kErrCapabilityKeyMismatch);
    pins.push_back(pin);
  }
  if (auto st = workflow::ValidateVideoGovernanceCapabilityPinsForPlan(record.stage_plan, pins); !st)
    return st;
  return validateResponseSchemas(record.stage_plan, record.response_schemas);
}

base::Result<std::unique_ptr<Store>> Store::New(std::string_view path,
                                                const workflow::ProductionVideoContracts& contracts) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(kErrPathRequired);
  // The store is handed out after load has succeeded, so a caller does not get one with half of
  // its records.
  std::unique_ptr<Store> store(new Store(std::move(trimmed), contracts));
  if (auto st = store->load(); !st) return std::unexpected(st.error());
  return store;
}

base::Status Store::load() {
  auto text = base::ReadFile(path_);
  if (!text) {
    // No file yet means an empty store; the first save creates it. Other read errors are returned
    // without touching the file, since its content was not seen and cannot be judged.
    if (text.error().SystemErrno() == ENOENT) return {};
    return std::unexpected(text.error());
  }
  // Used for each failure once the text has been read: the file is moved aside first, then the
  // reason goes back to the caller. The path is then free, so a later open starts empty.
  auto refuse = [&](base::Error why) -> base::Status {
    SetAside(path_, why);
    return base::Fail(std::move(why));
  };
  // Free-form objects taken from runs (a candidate's output, a context's method snapshot)
  // sit up to eight levels down in the file, so the file may nest that much deeper than
  // the JSON they were read from.
  json::DecodeOptions options;
  options.read.max_depth = json::kDefaultMaxDepth + 8;
  DiskSnapshotIn file;
  if (auto st = json::DecodeInto(*text, file, options); !st) {
    return refuse(base::Error(std::string(kErrStoreCorrupt), st.error()));
  }
  if (file.schema != kStoreSchema) return refuse(base::Error(std::string(kErrStoreSchemaUnsupported)));
  // Filled locally and moved into the members at the end, so a bad record late in the file leaves
  // the store's own maps empty.
  std::map<std::string, Record> records;
  std::map<std::string, SequenceRecord> sequences;
  if (file.records) {
    for (auto& record : *file.records) {
      if (auto st = validateRecord(record); !st) return refuse(st.error());
      const std::string key =
          recordKey(record.identity.enterprise_code, record.identity.user_id, record.state.production_run_id);
      // The key is built before the move empties the record. If two records trim to the same key,
      // the later one in the file replaces the earlier.
      records[key] = std::move(record);
    }
  }
  if (file.sequences) {
    for (auto& record : *file.sequences) {
      if (auto st = validateSequenceRecord(record, *contracts_); !st) return refuse(st.error());
      // The check leaves the bootstrap's manifests in canonical order; store them so.
      (void)workflow::ValidateVideoShotSequenceBootstrap(record.bootstrap, *contracts_);
      const std::string key = recordKey(record.identity.enterprise_code, record.identity.user_id,
                                        record.bootstrap.production_run_id);
      sequences[key] = std::move(record);
    }
  }
  records_ = std::move(records);
  sequences_ = std::move(sequences);
  return {};
}

// Rewrites the whole file from both maps, so the caller must hold mu_ and must have put its change
// into a map already. The text is built completely before anything is written: an encoding error
// returns with the old file untouched.
base::Status Store::saveLocked() const {
  // Written by hand around the record codecs so that the stored records are not copied.
  std::string out = "{\"schema\":";
  if (auto st = json::EncodeTo(out, std::string(kStoreSchema)); !st) return st;
  out += ",\"records\":[";
  bool first = true;
  for (const auto& [key, record] : records_) {
    if (!first) out.push_back(',');
    first = false;
    if (auto st = json::EncodeTo(out, record); !st) return st;
  }
  out.push_back(']');
  // "records" is written even when empty, but this list is left out.
  if (!sequences_.empty()) {
    out += ",\"sequences\":[";
    first = true;
    for (const auto& [key, record] : sequences_) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = json::EncodeTo(out, record); !st) return st;
    }
    out.push_back(']');
  }
  out.push_back('}');
  // The pieces above are joined without spaces; this step gives the file its readable layout, such
  // as "records": [].
  auto bytes = json::Indent(out);
  if (!bytes) return std::unexpected(bytes.error());
  bytes->push_back('\n');
  const fs::path target(path_);
  // Creates the directory on each save, so a store can be opened on a path whose directory does
  // not exist yet.
  if (auto st = base::MakeDirs(target.parent_path(), 0755); !st) return st;
  return atomicfile::WriteFile(target, *bytes);
}

// Checks and builds the record without the lock, which is needed just for the insertion. Nothing
// is stored unless each step succeeds.
base::Result<Record> Store::Start(const StartRequest& request) {
  if (auto st = validateIdentity(request.identity); !st) return std::unexpected(st.error());
  if (request.started_at.IsZero()) return base::Fail(kErrStartedAtRequired);
  if (auto st =
          workflow::ValidateVideoGovernanceCapabilityPinsForPlan(request.stage_plan, request.capability_pins);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = validateResponseSchemas(request.stage_plan, request.response_schemas); !st) {
    return std::unexpected(st.error());
  }
  const base::Timestamp at = request.started_at.UTC();
  auto created = workflow::NewVideoProductionParentState(
      request.production_run_id, request.parent_workflow_instance_id, request.workflow_id,
      request.workflow_version, request.workflow_content_hash, request.provider_policy_hash,
      request.governance_package, request.stage_plan, at);
  if (!created) return std::unexpected(created.error());
  // The new state is moved on at once, so a stored run begins in "input_governance" and its first
  // event names that phase.
  auto state =
      workflow::AdvanceVideoProductionParentPhase(*created, request.stage_plan, "input_governance", at);
  if (!state) return std::unexpected(state.error());

  Record record;
  record.schema = std::string(kRecordSchema);
  record.identity = request.identity;
  record.state = std::move(*state);
  record.stage_plan = request.stage_plan;
  // Turns the list into a map keyed by the pin's own code, the form that validateRecord demands
  // when the file is read again.
  for (const auto& pin : request.capability_pins) record.capability_pins[pin.capability_code] = pin;
  record.response_schemas = request.response_schemas;
  appendEvent(record, NewEvent("production.started", record.state.phase, "", "running"), at);
  record.updated_at = at;

  std::lock_guard lock(mu_);
  const std::string key =
      recordKey(request.identity.enterprise_code, request.identity.user_id, record.state.production_run_id);
  // A repeated start is recognised by its parent workflow instance alone; the other fields of the
  // request are not compared. The same run id from another instance is an error.
  return insertLocked(
      records_, key, std::move(record),
      [&](const Record& stored) {
        return stored.state.parent_workflow_instance_id == request.parent_workflow_instance_id;
      },
      kErrRunAlreadyExists);
}

base::Result<Record> Store::Get(const Identity& identity, std::string_view production_run_id) const {
  if (auto st = validateIdentity(identity); !st) return std::unexpected(st.error());
  std::lock_guard lock(mu_);
  auto it = records_.find(recordKey(identity.enterprise_code, identity.user_id, production_run_id));
  if (it == records_.end()) return std::unexpected(ErrNotFound());
  return reread(it->second);
}

// The common path of the stage and phase operations; the caller holds mu_. op edits the copy and
// returns the event that describes the change. If op fails, the copy is dropped and neither a
// state change nor an event remains. The identity must match exactly, although the key itself
// ignores padding.
base::Result<Record> Store::mutateLocked(const Identity& identity, std::string_view production_run_id,
                                         const std::function<base::Result<Event>(Record&)>& op,
                                         base::Timestamp now) {
  auto it = records_.find(recordKey(identity.enterprise_code, identity.user_id, production_run_id));
  if (it == records_.end() || !(it->second.identity == identity)) return std::unexpected(ErrNotFound());
  Record work = it->second;
  auto event = op(work);
  if (!event) return std::unexpected(event.error());
  // The time and the event are added after op has succeeded, so each successful call adds one
  // event and a refused one adds none.
  work.updated_at = now.UTC();
  appendEvent(work, std::move(*event), now);
  // The save reads from the map, so the new record has to be there first; the old one goes back if
  // the write fails, which keeps memory in step with the last saved file.
  Record previous = std::exchange(it->second, std::move(work));
  if (auto st = saveLocked(); !st) {
    it->second = std::move(previous);
    return std::unexpected(st.error());
  }
  return reread(it->second);
}

base::Result<SubmittedStage> Store::SubmitHarnessStage(
    const Identity& identity, std::string_view production_run_id, std::string_view stage_code,
    int64_t stage_revision, const workflow::VideoHarnessArtifactPin& input, int64_t attempt,
    base::Timestamp deadline, const workflow::VideoHarnessStageBudget& budget, base::Timestamp now) {
  std::lock_guard lock(mu_);
  // Declared outside the operation to carry the request out of it, since mutateLocked returns just
  // the record. It is used after the save has succeeded.
  workflow::VideoHarnessStageRequest built;
  auto record = mutateLocked(
      identity, production_run_id,
      [&](Record& r) -> base::Result<Event> {
        // The plan gives the stage, the stage gives the capability code, and both pin and schema
        // come from the record. The caller therefore cannot choose its own, and a stage lacking
        // either is refused before a request is built.
        auto stage = workflow::VideoParentStageDefinitionByCode(r.stage_plan, stage_code);
        if (!stage) return std::unexpected(stage.error());
        auto pin = r.capability_pins.find(stage->capability_code);
        if (pin == r.capability_pins.end()) return base::Fail(kErrCapabilityPinMissing);
        auto schema = r.response_schemas.find(stage->stage_code);
        if (schema == r.response_schemas.end()) return base::Fail(kErrResponseSchemaMissing);
        auto request = workflow::BuildVideoHarnessStageRequest(
            r.state, *stage, stage_revision, input, pin->second, schema->second, attempt, deadline, budget);
        if (!request) return std::unexpected(request.error());
        auto state = workflow::MarkVideoHarnessStageSubmitted(r.state, *request, now);
        if (!state) return std::unexpected(state.error());
        r.state = std::move(*state);
        // Stored because AcceptHarnessResult looks the request up by this key; a result without a
        // stored request is refused there.
        r.requests[requestKey(request->stage_code, request->stage_revision)] = *request;
        json::Object payload;
        payload.Set("coordination_id", request->coordination_id);
        payload.Set("attempt", request->attempt);
        // Last use of the request: it was copied into the record and the payload above, so from
        // here on the code reads built.
        built = std::move(*request);
        return NewEvent("harness_stage.submitted", r.state.phase, built.stage_code, "submitted",
                        std::move(payload));
      },
      now);
  if (!record) return std::unexpected(record.error());
  return SubmittedStage{.record = std::move(*record), .request = reread(built)};
}

AcceptedResult Store::AcceptHarnessResult(
    const Identity& identity, const workflow::VideoHarnessStageResult& result,
    const std::optional<workflow::VideoHarnessOutputValidation>& validation, base::Timestamp now) {
  std::lock_guard lock(mu_);
  // Set as soon as a result is classified, so the caller learns the decision even when a later
  // step fails.
  std::optional<VideoHarnessResultDecision> classified;
  VideoHarnessResultDecision final_decision;
  auto record = mutateLocked(
      identity, result.production_run_id,
      [&](Record& r) -> base::Result<Event> {
        auto req = r.requests.find(requestKey(result.stage_code, result.stage_revision));
        if (req == r.requests.end()) return base::Fail(kErrStageRequestNotFound);
        const auto& request = req->second;
        std::optional<VideoHarnessStageCommit> existing;
        // Commits are keyed by their own id, so finding one by coordination id takes a scan. A
        // match lets the classifier recognise a result that was committed before.
        for (const auto& [id, commit] : r.commits) {
          if (commit.coordination_id == result.coordination_id) {
            existing = commit;
            break;
          }
        }
        classified = workflow::ClassifyVideoHarnessStageResult(request, result, existing);
        final_decision = *classified;
        // Three outcomes: a candidate for commit needs a validation and changes state and commits;
        // a duplicate changes neither; anything else is recorded as a result without a commit.
        // Each of them still adds an event when it succeeds.
        if (classified->disposition == "commit_candidate") {
          // The caller gets this error together with the decision "commit_candidate", so it can
          // tell that a validation is what was lacking.
          if (!validation) return base::Fail(kErrValidationRequired);
          auto commit = workflow::CommitVideoHarnessStageResult(request, result, *validation, now);
          if (!commit) return std::unexpected(commit.error());
          auto state = workflow::ApplyVideoHarnessStageCommit(r.state, *commit);
          if (!state) return std::unexpected(state.error());
          r.state = std::move(*state);
          r.commits[commit->commit_id] = std::move(*commit);
        } else if (classified->disposition != "duplicate_result") {
          auto recorded = workflow::ApplyVideoHarnessNonCommitResult(r.state, request, result, now);
          if (!recorded.status) return std::unexpected(recorded.status.error());
          r.state = std::move(recorded.state);
          // Recording the result may give a decision that differs from the first classification;
          // the event and the caller get this later one.
          final_decision = std::move(recorded.decision);
        }
        json::Object payload;
        payload.Set("coordination_id", result.coordination_id);
        payload.Set("error_code", final_decision.error_code);
        return NewEvent("harness_stage.result", r.state.phase, result.stage_code, final_decision.disposition,
                        std::move(payload));
      },
      now);
  AcceptedResult out;
  if (!record) {
    // On failure the first classification is returned, not the final decision, because nothing of
    // the latter was stored. If the run or the request was not found, the decision keeps its
    // default.
    if (classified) out.decision = *classified;
    out.status = std::unexpected(record.error());
    return out;
  }
  out.record = std::move(*record);
  out.decision = std::move(final_decision);
  return out;
}

base::Result<Record> Store::CompleteDeterministicStage(const Identity& identity,
                                                       std::string_view production_run_id,
                                                       std::string_view stage_code,
                                                       const workflow::VideoHarnessArtifactPin& output,
                                                       base::Timestamp now) {
  std::lock_guard lock(mu_);
  return mutateLocked(
      identity, production_run_id,
      [&](Record& r) -> base::Result<Event> {
        auto stage = workflow::VideoParentStageDefinitionByCode(r.stage_plan, stage_code);
        if (!stage) return std::unexpected(stage.error());
        // A stage that goes through the harness must be finished by AcceptHarnessResult, with its
        // request and validation, so this shortcut is closed to it.
        if (stage->requires_harness) return base::Fail(kErrHarnessStageNeedsContract);
        auto state = workflow::ApplyDeterministicVideoParentStageResult(r.state, stage_code, output, now);
        if (!state) return std::unexpected(state.error());
        r.state = std::move(*state);
        return NewEvent("deterministic_stage.committed", r.state.phase, std::string(stage_code), "committed");
      },
      now);
}

base::Result<Record> Store::Advance(const Identity& identity, std::string_view production_run_id,
                                    std::string_view target_phase, base::Timestamp now) {
  std::lock_guard lock(mu_);
  return mutateLocked(
      identity, production_run_id,
      [&](Record& r) -> base::Result<Event> {
        // Copied before the state is replaced; afterwards the old phase could not be read for the
        // event.
        const std::string previous = r.state.phase;
        // Whether the target phase may follow is decided by the workflow function; a refusal
        // leaves the run in its phase with no event added.
        auto state = workflow::AdvanceVideoProductionParentPhase(r.state, r.stage_plan, target_phase, now);
        if (!state) return std::unexpected(state.error());
        r.state = std::move(*state);
        json::Object payload;
        payload.Set("previous_phase", previous);
        return NewEvent("production.phase_changed", r.state.phase, "", r.state.status, std::move(payload));
      },
      now);
}

}  // namespace veskcore::videoparent
