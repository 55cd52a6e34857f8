#include "veskcore/internal/workflowsnapshot/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/file.h"
#include "base/json/compare.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::workflowsnapshot {
namespace {

namespace json = base::json;
using workflow::WorkflowSnapshotEnvelope;
using workflow::WorkflowSnapshotInstallReceipt;
using workflow::WorkflowSnapshotPin;

// The file as read: every member may be absent or null, each snapshot kept as its text.
struct FileIn {
  std::optional<std::map<std::string, json::RawJson>> snapshots;
  std::optional<std::map<std::string, int64_t>> latest;
  std::optional<std::map<std::string, WorkflowSnapshotPin>> pending;
  static constexpr auto JsonFields() {
    using R = FileIn;
    return json::Fields(json::Field("snapshots", &R::snapshots), json::Field("latest", &R::latest),
                        json::Field("pending", &R::pending))
        .CaseInsensitive();
  }
};

struct FileOut {
  std::map<std::string, json::RawJson> snapshots;
  std::map<std::string, int64_t> latest;
  std::map<std::string, WorkflowSnapshotPin> pending;
  static constexpr auto JsonFields() {
    using R = FileOut;
    return json::Fields(json::Field("snapshots", &R::snapshots), json::Field("latest", &R::latest),
                        json::Field("pending", &R::pending, json::kOmitEmpty));
  }
};

base::Result<WorkflowSnapshotEnvelope> decodeEnvelope(std::string_view text) {
  return json::Decode<WorkflowSnapshotEnvelope>(text);
}

std::optional<json::Value> definitionOf(std::string_view text) {
  auto value = json::Read(text);
  if (!value) return std::nullopt;
  const json::Object* obj = value->IfObject();
  if (!obj) return std::nullopt;
  const json::Value* def = obj->Find("definition");
  if (!def) return std::nullopt;
  return *def;
}

// Puts back a map entry remembered before a change, or removes one that did not exist.
template <class M>
void restore(M& map, const std::string& key, const std::optional<typename M::mapped_type>& old) {
  if (old) {
    map[key] = *old;
  } else {
    map.erase(key);
  }
}

template <class M>
std::optional<typename M::mapped_type> remember(const M& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

base::Error ErrNotInstalled() { return base::Error(std::string(kErrNotInstalled)); }

std::string snapshotKey(std::string_view workflow_id, int64_t version) {
  std::string key = base::TrimSpace(workflow_id);
  key.push_back('\0');
  key += std::to_string(version);
  return key;
}

bool sameSnapshotDefinition(std::string_view a, std::string_view b) {
  const auto x = definitionOf(a);
  const auto y = definitionOf(b);
  if (!x || !y) return !x && !y;
  return json::SameLiterally(*x, *y);
}

base::Result<std::unique_ptr<Store>> Store::New(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(kErrPathRequired);
  std::unique_ptr<Store> store(new Store(std::move(trimmed)));
  if (auto st = store->load(); !st) return std::unexpected(st.error());
  return store;
}

base::Status Store::load() {
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().SystemErrno() == ENOENT) return {};
    return std::unexpected(text.error());
  }
  // Each envelope sits two levels down (file object, "snapshots"), so the file may nest two
  // levels deeper than the envelopes that an install accepted at the default depth.
  json::DecodeOptions options;
  options.read.max_depth = json::kDefaultMaxDepth + 2;
  FileIn file;
  if (!json::DecodeInto(*text, file, options)) return base::Fail(kErrInvalidJSON);
  if (!file.snapshots) return base::Fail(kErrSnapshotsRequired);

  State loaded;
  std::map<std::string, std::string> raw;
  const bool rebuild_latest = !file.latest.has_value();
  for (const auto& [key, entry] : *file.snapshots) {
    auto envelope = decodeEnvelope(entry.empty() ? std::string_view("null") : std::string_view(entry.text));
    if (!envelope) return base::Fail(std::string(kErrEntryInvalid) + ":" + key);
    if (key != snapshotKey(envelope->workflow_id, envelope->version)) {
      return base::Fail(std::string(kErrEntryIdentityInvalid) + ":" + key);
    }
    if (auto st = workflow::ValidateWorkflowSnapshotEnvelope(*envelope); !st) {
      return base::Fail(std::string(kErrEntryInvalid) + ":" + key + ":" + st.error().text());
    }
    if (rebuild_latest) {
      int64_t& latest = loaded.latest[envelope->workflow_id];
      if (envelope->version > latest) latest = envelope->version;
    }
    raw[key] = entry.text;
    loaded.snapshots[key] = std::move(*envelope);
  }
  if (!rebuild_latest) loaded.latest = std::move(*file.latest);
  for (const auto& [id, version] : loaded.latest) {
    if (!loaded.snapshots.contains(snapshotKey(id, version))) {
      return base::Fail(std::string(kErrLatestMissing) + ":" + id);
    }
  }
  if (file.pending) {
    for (const auto& [id, pin] : *file.pending) {
      if (!workflow::ValidateWorkflowSnapshotPin(pin) || pin.workflow_id != id) {
        return base::Fail(std::string(kErrPendingInvalid) + ":" + id);
      }
    }
    loaded.pending = std::move(*file.pending);
  }
  data_ = std::move(loaded);
  raw_snapshots_ = std::move(raw);
  return {};
}

base::Status Store::persistLocked() const {
  const std::filesystem::path target(path_);
  if (auto st = base::MakeDirs(target.parent_path(), 0700); !st) return st;
  FileOut out;
  for (const auto& [key, text] : raw_snapshots_) out.snapshots[key] = json::RawJson{text};
  out.latest = data_.latest;
  out.pending = data_.pending;
  auto bytes = json::EncodeIndented(out);
  if (!bytes) return std::unexpected(bytes.error());
  bytes->push_back('\n');
  const std::string tmp = path_ + ".tmp";
  if (auto st = base::WriteFile(tmp, *bytes, 0600); !st) return st;
  return atomicfile::Replace(tmp, target);
}

base::Result<WorkflowSnapshotInstallReceipt> Store::InstallJSON(std::string_view raw,
                                                                std::string_view notification_id,
                                                                std::string_view instance_code,
                                                                base::Timestamp now) {
  auto decoded = decodeEnvelope(raw);
  if (!decoded) return base::Fail(kErrEnvelopeInvalidJSON);
  WorkflowSnapshotEnvelope envelope = std::move(*decoded);
  if (auto st = workflow::ValidateWorkflowSnapshotEnvelope(envelope); !st) return std::unexpected(st.error());
  const std::string instance = base::TrimSpace(instance_code);
  if (instance.empty()) return base::Fail(kErrInstanceCodeRequired);
  if (now.IsZero()) now = base::Timestamp::Now(base::RealClock());

  std::unique_lock lock(mu_);
  const std::string key = snapshotKey(envelope.workflow_id, envelope.version);
  const auto old_envelope = remember(data_.snapshots, key);
  const auto old_raw = remember(raw_snapshots_, key);
  const auto old_latest = remember(data_.latest, envelope.workflow_id);
  const auto old_pending = remember(data_.pending, envelope.workflow_id);

  std::string_view status = kStatusInstalled;
  if (old_envelope) {
    if (old_envelope->enterprise_code != envelope.enterprise_code ||
        old_envelope->owner_user_id != envelope.owner_user_id ||
        old_envelope->application_id != envelope.application_id) {
      return base::Fail(kErrIdentityMismatch);
    }
    if (old_raw && sameSnapshotDefinition(*old_raw, raw)) status = kStatusAlreadyInstalled;
  }
  data_.snapshots[key] = envelope;
  raw_snapshots_[key] = std::string(raw);
  if (envelope.version > old_latest.value_or(0)) data_.latest[envelope.workflow_id] = envelope.version;
  if (old_pending && envelope.version >= old_pending->version) data_.pending.erase(envelope.workflow_id);

  if (auto st = persistLocked(); !st) {
    restore(data_.snapshots, key, old_envelope);
    restore(raw_snapshots_, key, old_raw);
    restore(data_.latest, envelope.workflow_id, old_latest);
    restore(data_.pending, envelope.workflow_id, old_pending);
    return std::unexpected(st.error());
  }
  lock.unlock();

  WorkflowSnapshotInstallReceipt receipt;
  receipt.schema = std::string(workflow::kSnapshotReceiptSchema);
  receipt.notification_id = base::TrimSpace(notification_id);
  receipt.enterprise_code = envelope.enterprise_code;
  receipt.owner_user_id = envelope.owner_user_id;
  receipt.instance_code = instance;
  receipt.application_id = envelope.application_id;
  receipt.workflow_id = envelope.workflow_id;
  receipt.version = envelope.version;
  receipt.content_hash = envelope.content_hash;
  receipt.status = std::string(status);
  receipt.installed_at = now.UTC();
  return receipt;
}

base::Result<WorkflowSnapshotInstallReceipt> Store::Install(const WorkflowSnapshotEnvelope& envelope,
                                                            std::string_view notification_id,
                                                            std::string_view instance_code,
                                                            base::Timestamp now) {
  auto raw = json::Encode(envelope);
  if (!raw) return std::unexpected(raw.error());
  return InstallJSON(*raw, notification_id, instance_code, now);
}

base::Status Store::Invalidate(const workflow::WorkflowSnapshotUpdate& update) {
  if (auto st = workflow::ValidateWorkflowSnapshotUpdate(update); !st) return st;
  const WorkflowSnapshotPin pin{update.workflow_id, update.version, update.content_hash};

  std::unique_lock lock(mu_);
  const auto latest = data_.latest.find(update.workflow_id);
  const int64_t current = latest == data_.latest.end() ? 0 : latest->second;
  const auto old_pending = remember(data_.pending, update.workflow_id);
  if (update.version < current) return {};
  if (update.version == current) {
    if (!data_.snapshots.contains(snapshotKey(update.workflow_id, update.version))) {
      return base::Fail(kErrLatestMissing);
    }
    if (!old_pending) return {};
    data_.pending.erase(update.workflow_id);
  } else {
    if (old_pending && old_pending->version >= update.version) return {};
    data_.pending[update.workflow_id] = pin;
  }
  if (auto st = persistLocked(); !st) {
    restore(data_.pending, update.workflow_id, old_pending);
    return st;
  }
  return {};
}

base::Result<WorkflowSnapshotEnvelope> Store::Get(std::string_view workflow_id, int64_t version) const {
  const std::string id = base::TrimSpace(workflow_id);
  std::string text;
  {
    std::shared_lock lock(mu_);
    if (version <= 0) {
      auto it = data_.latest.find(id);
      version = it == data_.latest.end() ? 0 : it->second;
    }
    auto it = raw_snapshots_.find(snapshotKey(id, version));
    if (it == raw_snapshots_.end()) return std::unexpected(ErrNotInstalled());
    text = it->second;
  }
  return decodeEnvelope(text);
}

base::Result<workflow::Definition> Store::Require(const WorkflowSnapshotPin& pin) const {
  if (auto st = workflow::ValidateWorkflowSnapshotPin(pin); !st) return std::unexpected(st.error());
  auto envelope = Get(pin.workflow_id, pin.version);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->definition);
}

base::Result<workflow::Definition> Store::RequireCurrent(const WorkflowSnapshotPin& pin) const {
  if (auto st = workflow::ValidateWorkflowSnapshotPin(pin); !st) return std::unexpected(st.error());
  const std::string id = base::TrimSpace(pin.workflow_id);
  int64_t current = 0;
  std::optional<WorkflowSnapshotPin> pending;
  {
    std::shared_lock lock(mu_);
    if (auto it = data_.latest.find(id); it != data_.latest.end()) current = it->second;
    pending = remember(data_.pending, id);
  }
  if (pending && pin.version <= pending->version) return base::Fail(kErrUpdateRequired);
  if (current <= 0) return std::unexpected(ErrNotInstalled());
  if (pin.version == current) return Require(pin);
  return base::Fail(kErrVersionStale);
}

}  // namespace veskcore::workflowsnapshot
