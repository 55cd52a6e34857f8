// The workflow state file: the whole store in one JSON document, written by replacing the
// file atomically and read back whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using base::Fail;

// The file as read: a map the file lacks or sets to null stays absent and leaves the
// store's map as it was.
struct MemorySnapshotFile {
  std::string schema{};
  std::optional<std::map<std::string, DefinitionRecord>> definitions{};
  std::optional<std::map<std::string, std::vector<VersionRecord>>> versions{};
  std::optional<std::map<std::string, InstanceRecord>> instances{};
  std::optional<std::map<std::string, std::vector<Event>>> events{};
  std::optional<std::map<std::string, Interaction>> interactions{};
  std::optional<std::map<std::string, InteractionControl>> interaction_controls{};
  std::optional<std::map<std::string, std::vector<NodeRun>>> node_runs{};
  std::optional<std::map<std::string, std::vector<Artifact>>> artifacts{};
  static constexpr auto JsonFields() {
    using R = MemorySnapshotFile;
    return json::Fields(json::Field("schema", &R::schema), json::Field("definitions", &R::definitions),
                        json::Field("versions", &R::versions), json::Field("instances", &R::instances),
                        json::Field("events", &R::events), json::Field("interactions", &R::interactions),
                        json::Field("interaction_controls", &R::interaction_controls),
                        json::Field("node_runs", &R::node_runs), json::Field("artifacts", &R::artifacts));
  }
};

std::string Suffixed(const fs::path& path, std::string_view suffix) {
  std::string s = path.string();
  s.append(suffix);
  return s;
}

// Every missing directory of the path, mode 0755.
base::Status MakeDirectories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto st = MakeDirectories(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(base::Error::FromErrno(errno));
  if (!fs::is_directory(dir, ec)) return Fail(base::Error::FromErrno(ENOTDIR));
  return {};
}

base::Status WriteStateFile(const fs::path& path, std::string_view bytes) {
  if (auto st = MakeDirectories(path.parent_path()); !st) return st;
  if (auto st = veskcore::atomicfile::WriteFile(path, bytes, {.temp_pattern = ".{base}.*.tmp", .mode = 0600});
      !st) {
    return st;
  }
  // Leftovers of an older writer that used fixed temporary and backup names.
  ::unlink(Suffixed(path, ".bak").c_str());
  ::unlink(Suffixed(path, ".tmp").c_str());
  return {};
}

// The whole file; nullopt when it or its directory does not exist.
base::Result<std::optional<std::string>> ReadStateFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(base::Error::FromErrno(errno));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(base::Error::FromErrno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Renames a refused file aside so that the next save cannot overwrite it.
void SetAside(const fs::path& source, const base::Error& why, const base::Timestamp& now) {
  std::string stamp = base::Timestamp::FromUnix(now.UnixSeconds()).FormatRFC3339().value_or("unknown-time");
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  std::string aside = Suffixed(source, ".rejected-" + stamp);
  std::error_code ec;
  for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) {
    aside = Suffixed(source, ".rejected-" + stamp + "-" + std::to_string(n));
  }
  if (std::rename(source.c_str(), aside.c_str()) != 0) {
    base::Log("workflow state file ", source.string(), " refused (", why.text(),
              "); could not keep it aside: ", base::Error::FromErrno(errno).text());
    return;
  }
  base::Log("workflow state file ", source.string(), " refused (", why.text(), "); kept as ", aside,
            ", the store starts empty");
}

// Journals of a file written before they were filed per enterprise carry the bare
// instance id: they go to the one enterprise holding that instance id, and stay as they
// are (kept, but unreachable) when none or several do.
template <class List>
void RekeyBareJournals(std::optional<std::map<std::string, List>>& journals,
                       const std::optional<std::map<std::string, InstanceRecord>>& instances) {
  if (!journals || !instances) return;
  std::map<std::string, std::set<std::string>> enterprises;  // instance id -> trimmed codes
  for (const auto& [key, r] : *instances) {
    enterprises[r.instance_id].insert(base::TrimSpace(r.enterprise_code));
  }
  std::map<std::string, List> out;
  for (auto& [key, list] : *journals) {
    auto found = enterprises.find(key);
    if (key.find('\0') == std::string::npos && found != enterprises.end() && found->second.size() == 1) {
      const std::string target = JournalKey(*found->second.begin(), key);
      if (!journals->contains(target)) {
        out.emplace(target, std::move(list));
        continue;
      }
    }
    out.emplace(key, std::move(list));
  }
  *journals = std::move(out);
}

}  // namespace

base::Result<std::string> Service::MemorySnapshotRawLocked(uint64_t& generation) const {
  generation = encode_generation_.fetch_add(1) + 1;
  std::string out;
  // The last encoding's size, so the buffer grows once.
  out.reserve(last_encoded_size_.load(std::memory_order_relaxed) + 4096);
  out += R"({"schema":)";
  base::Status st = json::EncodeTo(out, std::string(kSnapshotSchema));
  auto member = [&](std::string_view key, const auto& map) {
    if (!st) return;
    out += ",\"";
    out += key;
    out += "\":";
    st = json::EncodeTo(out, map);
  };
  member("definitions", definitions_);
  member("versions", versions_);
  member("instances", instances_);
  member("events", events_);
  member("interactions", interactions_);
  if (!interaction_controls_.empty()) member("interaction_controls", interaction_controls_);
  member("node_runs", node_runs_);
  member("artifacts", artifacts_);
  if (!st) return Fail(st.error());
  out += "}\n";
  last_encoded_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

base::Status Service::WriteMemorySnapshot(const fs::path& path, std::string_view file_bytes,
                                          uint64_t generation) const {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::shared_ptr<PathWriter> writer;
  {
    std::lock_guard lock(writers_mu_);
    auto& slot = writers_[absolute.lexically_normal().string()];
    if (!slot) slot = std::make_shared<PathWriter>();
    writer = slot;
  }
  std::lock_guard lock(writer->mu);
  // A save that encoded before another one wrote would put an older state back.
  if (generation <= writer->written) return {};
  base::Status st = snapshot_writer_
                        ? snapshot_writer_->Write(path, file_bytes.substr(0, file_bytes.size() - 1))
                        : WriteStateFile(path, file_bytes);
  if (!st) return st;
  writer->written = generation;
  return {};
}

base::Status Service::SaveMemory(const fs::path& path) const {
  if (path.empty()) return {};
  uint64_t generation = 0;
  std::string encoded;
  {
    std::shared_lock lock(mu_);
    auto raw = MemorySnapshotRawLocked(generation);
    if (!raw) return Fail(raw.error());
    encoded = std::move(*raw);
  }
  return WriteMemorySnapshot(path, encoded, generation);
}

base::Status Service::LoadMemory(const fs::path& path) {
  if (path.empty()) return {};
  fs::path source = path;
  auto bytes = ReadStateFile(source);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) {
    // A crash of an older writer between its two renames left only the backup.
    source = Suffixed(path, ".bak");
    bytes = ReadStateFile(source);
    if (!bytes) return Fail(bytes.error());
    if (!*bytes) return {};
  }

  MemorySnapshotFile file;
  auto refuse = [&](base::Error why) -> base::Status {
    SetAside(source, why, Now());
    return Fail(std::move(why));
  };
  if (auto st = json::DecodeInto(**bytes, file); !st) return refuse(st.error());
  if (file.schema != kSnapshotSchema) return refuse(base::Error(std::string(kSnapshotSchemaInvalid)));
  if (file.instances) {
    for (const auto& [key, record] : *file.instances) {
      if (key != RuntimeKey(record.enterprise_code, record.instance_id)) {
        return refuse(base::Error(std::string(kSnapshotInstanceKeyMismatch)));
      }
      if (auto st = ValidateInstanceSnapshot(&record, video_); !st) return refuse(st.error());
    }
  }
  RekeyBareJournals(file.events, file.instances);
  RekeyBareJournals(file.node_runs, file.instances);

  std::unique_lock lock(mu_);
  if (file.definitions) definitions_ = std::move(*file.definitions);
  if (file.versions) versions_ = std::move(*file.versions);
  if (file.instances) instances_ = std::move(*file.instances);
  if (file.events) events_ = std::move(*file.events);
  if (file.interactions) interactions_ = std::move(*file.interactions);
  if (file.interaction_controls) interaction_controls_ = std::move(*file.interaction_controls);
  if (file.node_runs) node_runs_ = std::move(*file.node_runs);
  if (file.artifacts) artifacts_ = std::move(*file.artifacts);
  return {};
}

}  // namespace workflow::runtimev1
