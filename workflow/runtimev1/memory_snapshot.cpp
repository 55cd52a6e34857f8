// The workflow state file: the whole store in one JSON document, written by replacing the
// file atomically and read back whole or not at all.
//
// Group commit. A change is in memory before its caller asks for it to be written, so any
// write whose snapshot is taken after that request carries it. Callers of one path join
// the path's next write (PathWriter::next) and wait; whoever finds the file free holds it
// (busy), encodes the store once, takes every caller that joined up to then, writes, and
// answers them all with that write's status. A durable operation holds the file first,
// then mu_, makes its change and writes it the same way, covering the callers waiting.
// Durable operations waiting for the file go before a write opened after they came (theirs
// covers it), and those that come later wait for it, so neither side holds the other back
// for long. An exception thrown while encoding or writing fails that write like an error.
//
// Lock order: the file's hold (PathWriter::busy), then mu_ (shared to encode, exclusive
// to settle), then PathWriter::mu. The hold is waited for only by a thread holding no
// lock; PathWriter::mu is held only for a few assignments and the condition wait;
// writers_mu_ is taken alone.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <span>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using base::Fail;

constexpr std::string_view kLastInstanceRecordIdKey = "last_instance_record_id";
constexpr std::string_view kLastDefinitionRecordIdKey = "last_definition_record_id";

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
  // Written only when above every id the file holds; a file without it gets the highest.
  std::optional<int64_t> last_instance_record_id{};
  std::optional<int64_t> last_definition_record_id{};  // the same, for definitions
  static constexpr auto JsonFields() {
    using R = MemorySnapshotFile;
    return json::Fields(json::Field("schema", &R::schema), json::Field("definitions", &R::definitions),
                        json::Field("versions", &R::versions), json::Field("instances", &R::instances),
                        json::Field("events", &R::events), json::Field("interactions", &R::interactions),
                        json::Field("interaction_controls", &R::interaction_controls),
                        json::Field("node_runs", &R::node_runs), json::Field("artifacts", &R::artifacts),
                        json::Field(kLastInstanceRecordIdKey, &R::last_instance_record_id),
                        json::Field(kLastDefinitionRecordIdKey, &R::last_definition_record_id));
  }
};

// The highest `id` of a map's records (0 for none).
template <class Map>
int64_t HighestId(const Map& map) {
  int64_t highest = 0;
  for (const auto& [key, record] : map) highest = std::max(highest, record.id);
  return highest;
}
template <class Map>
int64_t HighestId(const std::optional<Map>& map) {
  return map ? HighestId(*map) : 0;
}

// A counter as the file carries it: only when it is above every id held, which a reader
// could not derive (0: it is not written).
template <class Map>
int64_t CounterToWrite(int64_t counter, const Map& map) {
  return counter > HighestId(map) ? counter : 0;
}

std::string Suffixed(const fs::path& path, std::string_view suffix) {
  std::string s = path.string();
  s.append(suffix);
  return s;
}

// Every part, in order, whatever writev takes per call.
base::Status WriteParts(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  for (size_t i = 0; i < iov.size();) {
    const ssize_t n = ::writev(fd, &iov[i], static_cast<int>(std::min<size_t>(iov.size() - i, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::Error::FromErrno(errno));
    if (n == 0) return Fail(base::Error::FromErrno(EIO));
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t step = std::min(left, iov[i].iov_len);
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + step;
      iov[i].iov_len -= step;
      left -= step;
      if (iov[i].iov_len == 0) ++i;
    }
  }
  return {};
}

// A new file beside the target, mode 0600 whatever the umask, under a name no other
// writer holds.
base::Result<std::pair<fs::path, int>> CreateTemporary(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = base::RandomBytes(8);
    if (!rnd) return Fail(rnd.error());
    uint64_t r = 0;
    for (unsigned char c : *rnd) r = r << 8 | c;
    fs::path tmp = target.parent_path() / (prefix + std::to_string(r % 10'000'000'000ULL) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
      // The first save of a new place makes its directories.
      if (auto st = base::MakeDirs(target.parent_path(), 0755); !st) return Fail(st.error());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(base::Error::FromErrno(errno));
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(base::Error::FromErrno(err));
    }
    return std::pair{std::move(tmp), fd};
  }
  return Fail(base::Error::FromErrno(EEXIST));
}

// The parts, joined, replace the file: a temporary file beside it, flushed, renamed over
// it, the directory flushed. A reader sees the old file or the new one. The first write
// of a path also removes what an older writer may have left beside it.
base::Status WriteStateFile(const fs::path& path, std::span<const std::string_view> parts, bool first) {
  if (path.native().find('\0') != std::string::npos) return Fail(base::Error::FromErrno(EINVAL));
  auto created = CreateTemporary(path);
  if (!created) return Fail(created.error());
  auto [tmp, fd] = std::move(*created);
  base::Status st = WriteParts(fd, parts);
  if (::close(fd) != 0 && st) st = Fail(base::Error::FromErrno(errno));
  if (st) st = veskcore::atomicfile::Replace(tmp, path);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (first) {
    // Leftovers of an older writer that used fixed temporary and backup names.
    ::unlink(Suffixed(path, ".bak").c_str());
    ::unlink(Suffixed(path, ".tmp").c_str());
  }
  return {};
}

// The store's maps into the file's bytes (the encoded state and a line feed).
template <class Definitions, class Versions, class Instances, class Events, class Interactions,
          class Controls, class NodeRuns, class Artifacts>
base::Status EncodeState(SharedBytes& out, const Definitions& definitions, const Versions& versions,
                         const Instances& instances, const Events& events, const Interactions& interactions,
                         const Controls& interaction_controls, const NodeRuns& node_runs,
                         const Artifacts& artifacts, int64_t instance_counter, int64_t definition_counter) {
  out.text() += R"({"schema":)";
  base::Status st = json::EncodeTo(out.text(), std::string(kSnapshotSchema));
  auto member = [&](std::string_view key, const auto& map) {
    if (!st) return;
    std::string& text = out.text();
    text += ",\"";
    text += key;
    text += "\":";
    if constexpr (requires { map.EncodeShared(out); }) {
      st = map.EncodeShared(out);
    } else {
      st = json::EncodeTo(text, map);
    }
  };
  member("definitions", definitions);
  member("versions", versions);
  member("instances", instances);
  member("events", events);
  member("interactions", interactions);
  if (!interaction_controls.empty()) member("interaction_controls", interaction_controls);
  member("node_runs", node_runs);
  member("artifacts", artifacts);
  if (!st) return st;
  auto counter = [&](std::string_view key, int64_t value) {
    if (value <= 0) return;
    std::string& text = out.text();
    text += ",\"";
    text += key;
    text += "\":";
    text += std::to_string(value);
  };
  counter(kLastInstanceRecordIdKey, instance_counter);
  counter(kLastDefinitionRecordIdKey, definition_counter);
  out.text() += "}\n";
  return {};
}

// The error an exception thrown while encoding or writing the file becomes; called in a
// catch handler. Running out of memory is the likely one, on a large store under an
// address-space limit; when not even the error's text can be made, an error without one.
base::Status ThrownWriteError() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Fail(base::Error::FromErrno(ENOMEM));
    } catch (const std::exception& e) {
      return Fail(kSnapshotWriteFailed, base::Error(e.what()));
    } catch (...) {
      return Fail(kSnapshotWriteFailed);
    }
  } catch (...) {
    return std::unexpected(base::Error());
  }
}

// The whole file; nullopt when it or its directory does not exist.
base::Result<std::optional<std::string>> ReadStateFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Fail(base::Error::FromErrno(errno));
  }
  auto out = base::ReadAll(fd);
  ::close(fd);
  if (!out) return Fail(out.error());
  return std::optional<std::string>(std::move(*out));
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

Service::~Service() {
  std::lock_guard lock(writers_mu_);
  for (auto& [path, writer] : writers_) {
    std::unique_lock hold(writer->mu);
    writer->cv.wait(hold, [&] { return !writer->busy && !writer->next; });
  }
}

std::shared_ptr<Service::PathWriter> Service::WriterOf(const fs::path& path) const {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  std::lock_guard lock(writers_mu_);
  auto& slot = writers_[absolute.lexically_normal().string()];
  if (!slot) slot = std::make_shared<PathWriter>();
  return slot;
}

std::shared_ptr<Service::StateWrite> Service::JoinNextWrite(PathWriter& writer) {
  std::lock_guard lock(writer.mu);
  if (!writer.next) {
    writer.next = std::make_shared<StateWrite>();
    writer.next->after = writer.claims;
  }
  return writer.next;
}

StateFileQueue Service::StateFileQueueOf(const fs::path& path) const {
  std::shared_ptr<PathWriter> writer = WriterOf(path);
  std::lock_guard lock(writer->mu);
  return {.durable = writer->claimants, .saves = writer->awaiting, .held = writer->busy};
}

base::Status Service::AwaitWrite(const fs::path& path, std::shared_ptr<PathWriter> writer,
                                 const std::shared_ptr<StateWrite>& write) const {
  {
    std::unique_lock lock(writer->mu);
    ++writer->awaiting;
    ++write->waiters;
    // The durable operations waiting when the write was opened go first: a write of theirs
    // covers this one. Those that came later wait for it.
    writer->cv.wait(lock, [&] { return write->done || (!writer->busy && writer->admitted >= write->after); });
    --write->waiters;
    --writer->awaiting;
    if (write->done) return write->status;
    // Nobody took `write` (a holder answers what it takes before letting go), so it is
    // still the next one: this caller writes it for everyone waiting on it.
    writer->busy = true;
  }
  return LeadWrite(path, *writer, /*exclusive=*/false);
}

base::Status Service::EncodeAndWrite(const fs::path& path, PathWriter& writer, bool exclusive,
                                     std::shared_ptr<StateWrite>& write, bool& taken) const {
  SharedBytes bytes;
  bool first = false;
  base::Status st;
  {
    // Under mu_ only the shared blocks of the encoding are taken; they never change, so they
    // are written after it is released. Every caller that joined before the snapshot's
    // end is carried by it: its change was made under mu_ before the snapshot began.
    std::shared_lock<std::shared_mutex> shared;
    if (!exclusive) shared = std::shared_lock(mu_);
    st =
        EncodeState(bytes, definitions_, versions_, instances_, events_, interactions_, interaction_controls_,
                    node_runs_, artifacts_, CounterToWrite(last_instance_record_id_, instances_.map()),
                    CounterToWrite(last_definition_record_id_, definitions_));
    std::lock_guard lock(writer.mu);
    write = std::exchange(writer.next, nullptr);
    taken = true;
    first = writer.written == 0;
  }
  if (!st) return st;
  if (snapshot_writer_) {
    std::string joined;
    bytes.AppendTo(joined);
    joined.pop_back();  // the line feed
    return snapshot_writer_->Write(path, joined);
  }
  return WriteStateFile(path, bytes.Views(), first);
}

base::Status Service::LeadWrite(const fs::path& path, PathWriter& writer, bool exclusive) const {
  std::shared_ptr<StateWrite> write;
  bool taken = false;
  base::Status st;
  try {
    st = EncodeAndWrite(path, writer, exclusive, write, taken);
  } catch (...) {
    st = ThrownWriteError();
  }
  {
    // Before the file is let go, so no later snapshot sees a start this write failed.
    // Starts join a write under mu_ exclusively: the callers are taken under mu_ too.
    std::unique_lock<std::shared_mutex> changing;
    if (!exclusive && (!taken || (write && !write->settle.empty()))) changing = std::unique_lock(mu_);
    if (!taken) {
      // The encoding threw before it took its callers: they learn its failure.
      std::lock_guard lock(writer.mu);
      write = std::exchange(writer.next, nullptr);
    }
    if (write) {
      for (const auto& settle : write->settle) settle(st);
    }
  }
  {
    std::lock_guard lock(writer.mu);
    if (st) ++writer.written;
    if (write) {
      write->status = std::move(st);
      write->done = true;
    }
    if (!exclusive) writer.busy = false;  // a durable hold lets go when it ends
  }
  writer.cv.notify_all();
  return write ? write->status : st;
}

Service::DurableHold Service::HoldStateFile(const fs::path& path) const {
  DurableHold hold;
  if (!path.empty()) {
    hold.path_ = path;
    hold.writer_ = WriterOf(path);
    PathWriter& writer = *hold.writer_;
    std::unique_lock lock(writer.mu);
    ++writer.claimants;
    ++writer.claims;
    // A write that waited for the operations that came before it goes before this one.
    writer.cv.wait(lock, [&] {
      const StateWrite* due = writer.next.get();
      return !writer.busy && !(due && due->waiters > 0 && writer.admitted >= due->after);
    });
    --writer.claimants;
    ++writer.admitted;
    writer.busy = true;
  }
  hold.lock_ = std::unique_lock(mu_);
  return hold;
}

Service::DurableHold::~DurableHold() {
  if (lock_.owns_lock()) lock_.unlock();
  if (!writer_) return;
  {
    std::lock_guard lock(writer_->mu);
    writer_->busy = false;
  }
  writer_->cv.notify_all();
}

base::Status Service::WriteStateLocked(DurableHold& hold) const {
  if (!hold.writer_) return {};  // no path: nothing to write
  return LeadWrite(hold.path_, *hold.writer_, /*exclusive=*/true);
}

base::Status Service::SaveMemory(const fs::path& path) const {
  if (path.empty()) return {};
  std::shared_ptr<PathWriter> writer = WriterOf(path);
  std::shared_ptr<StateWrite> write = JoinNextWrite(*writer);
  return AwaitWrite(path, std::move(writer), write);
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
  // Free-form objects taken from outside (inputs, outputs, error details, profile pins) sit
  // up to six levels down in the file, so the file may nest five levels deeper than the JSON
  // they were read from.
  json::DecodeOptions options;
  options.read.max_depth = json::kDefaultMaxDepth + 5;
  if (auto st = json::DecodeInto(**bytes, file, options); !st) return refuse(st.error());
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
  // A file without the counter (an older writer's, or one whose ids show it) continues
  // above its highest id.
  const int64_t counter = std::max(file.last_instance_record_id.value_or(0), HighestId(file.instances));
  const int64_t definition_counter =
      std::max(file.last_definition_record_id.value_or(0), HighestId(file.definitions));

  std::unique_lock lock(mu_);
  last_instance_record_id_ = std::max(last_instance_record_id_, counter);
  last_definition_record_id_ = std::max(last_definition_record_id_, definition_counter);
  if (file.definitions) definitions_ = std::move(*file.definitions);
  if (file.versions) versions_ = std::move(*file.versions);
  if (file.instances) instances_.Replace(std::move(*file.instances));
  if (file.events) events_.Replace(std::move(*file.events));
  if (file.interactions) interactions_ = std::move(*file.interactions);
  if (file.interaction_controls) interaction_controls_ = std::move(*file.interaction_controls);
  if (file.node_runs) node_runs_.Replace(std::move(*file.node_runs));
  if (file.artifacts) artifacts_ = std::move(*file.artifacts);
  return {};
}

}  // namespace workflow::runtimev1
