// Real joint acceptance repositories and the service operations over them. The file
// repository's file is a sequence of whole lines: a failed append is cut back to the
// length before it, and a torn tail left by a crash is dropped at load and cut off before
// the next append.
#include "workflow/runtimev1/joint_acceptance_repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "workflow/runtimev1/service.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using base::Fail;

base::Error Errno(int err) { return base::Error::FromErrno(err); }

// Strict: only the stored form's keys; the first JSON value of the text.
base::Status DecodeStrictFirst(std::string_view text, auto& out) {
  json::DecodeOptions options;
  options.members = json::Members::kStrict;
  options.read.first_value_only = true;
  // Every decoding failure gets this one code, whatever its cause. Parse compares against it to
  // tell a torn last line from a record that reads but is refused.
  if (!json::DecodeInto(text, out, options)) return Fail(kRealJointAcceptanceCorrupt);
  return {};
}

// Compares the encoded JSON, so two acceptances are identical exactly when they would give the
// same line in the file; owner and instance count as well as the record. If either fails to encode
// the answer is false, and PutAgain reports a conflict instead of a repeat.
bool Identical(const StoredRealJointAcceptance& a, const StoredRealJointAcceptance& b) {
  auto x = json::Encode(a);
  auto y = json::Encode(b);
  return x && y && *x == *y;
}

// A record put under a key already held: the held one when the two are identical, a
// conflict when they differ; nothing for a key not held yet.
std::optional<base::Result<RealJointAcceptanceRecord>> PutAgain(
    const std::map<std::string, StoredRealJointAcceptance>& held, const std::string& key,
    const StoredRealJointAcceptance& stored) {
  // Reads the map by reference, so the caller must hold mu_ through this call and through its own
  // insert.
  const auto it = held.find(key);
  if (it == held.end()) return std::nullopt;
  if (!Identical(it->second, stored))
    return base::Result<RealJointAcceptanceRecord>(Fail(kRealJointAcceptanceConflict));
  // A failed copy comes back as an error inside the optional, so the caller still stops here and
  // does not store a second time.
  return CloneRealJointAcceptance(it->second.record);
}

// Put and the load share this check, so a record refused at load is also refused before it can be
// written. The authority is looked at last: a record with several defects reports its identity,
// instance or content first.
base::Status CheckForFile(const StoredRealJointAcceptance& stored) {
  if (auto st = ValidateStoredRealJointAcceptance(stored); !st) return st;
  if (stored.record.recording_authority != kCoreRuntimeAuthority)
    return Fail(kRealJointAcceptanceAuthorityMismatch);
  return {};
}

// One line of the file (trimmed, not blank) as a stored acceptance that may be loaded.
base::Result<StoredRealJointAcceptance> ReadLine(std::string_view line) {
  // The text null decodes without error and leaves these fields blank, so such a line is refused
  // for its storage identity and not as corrupt.
  StoredRealJointAcceptance stored;
  if (auto st = DecodeStrictFirst(line, stored); !st) return Fail(st.error());
  if (auto st = CheckForFile(stored); !st) return Fail(st.error());
  return stored;
}

base::Result<std::optional<std::string>> ReadAll(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An absent file is a success without content, kept apart from every other open failure, which
    // is returned as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errno(errno));
  }
  auto out = base::ReadAll(fd);
  ::close(fd);
  if (!out) return Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

// Length of the whole lines at the start of the file, and whether the bytes after the
// last line feed are a complete record (kept) rather than a torn append (cut off).
struct Tail {
  off_t whole = 0;
  // Means something only when whole is less than the file size; with no bytes after the last line
  // feed it stays false and Append does not look at it.
  bool complete = false;
};

// For a file of 100 bytes whose last line feed is at offset 79, one read covers everything, after
// gets the last 20 bytes and whole becomes 100 - 100 + 79 + 1 = 80.
base::Result<Tail> ReadTail(int fd, off_t size) {
  Tail tail{.whole = size};
  if (size == 0) return tail;
  // Scan back for the last line feed.
  std::string chunk;
  off_t pos = size;
  std::string after;  // the bytes after the last line feed
  while (pos > 0) {
    // Steps back at most 64 KiB at a time, so a large file is not read whole just to find its end.
    // With 100,000 bytes the first read starts at 34,464 and the second, if needed, at 0.
    const off_t n = std::min<off_t>(pos, 1 << 16);
    chunk.resize(static_cast<size_t>(n));
    if (::pread(fd, chunk.data(), chunk.size(), pos - n) != n) return Fail(Errno(errno ? errno : EIO));
    const size_t lf = chunk.rfind('\n');
    if (lf != std::string::npos) {
      // Chunks arrive from the back of the file, so each earlier piece goes in front of what is
      // already collected.
      after.insert(0, chunk.substr(lf + 1));
      tail.whole = pos - n + static_cast<off_t>(lf) + 1;
      break;
    }
    after.insert(0, chunk);
    pos -= n;
    tail.whole = 0;
    if (after.size() > kRealJointAcceptanceMaxLine) break;
  }
  if (after.empty()) return tail;
  const std::string line = base::TrimSpace(after);
  // Uses the same ReadLine as the load, so a last record that Parse kept is not cut off here.
  // Blank bytes count as complete too, since a line feed turns them into a blank line that Parse
  // skips. The strict less-than leaves one byte for the missing line feed.
  tail.complete = line.empty() || (after.size() < kRealJointAcceptanceMaxLine && ReadLine(line).has_value());
  return tail;
}

}  // namespace

base::Status ValidateStoredRealJointAcceptance(const StoredRealJointAcceptance& stored) {
  if (base::IsBlank(stored.enterprise_code) || base::IsBlank(stored.owner_user_id) ||
      base::IsBlank(stored.instance_id)) {
    return Fail(kRealJointAcceptanceStorageIdentityInvalid);
  }
  // Compared byte for byte without trimming: "wfi-1 " against "wfi-1" is a mismatch.
  if (stored.instance_id != stored.record.lineage_ref.workflow_instance_id) {
    return Fail(kRealJointAcceptanceStorageInstanceMismatch);
  }
  return ValidateRealJointAcceptanceRecord(stored.record);
}

// The NUL keeps "ab" with "c" apart from "a" with "bc". Owner and instance are not part of the
// key, so the same record id under another user of the enterprise meets the held record and is a
// conflict.
std::string RealJointAcceptanceStorageKey(std::string_view enterprise_code, std::string_view record_id) {
  std::string key = base::TrimSpace(enterprise_code);
  key.push_back('\0');
  key += base::TrimSpace(record_id);
  return key;
}

base::Result<RealJointAcceptanceRecord> CloneRealJointAcceptance(const RealJointAcceptanceRecord& record) {
  auto bytes = json::Encode(record);
  if (!bytes) return Fail(bytes.error());
  RealJointAcceptanceRecord copy;
  if (auto st = DecodeStrictFirst(*bytes, copy); !st) return Fail(st.error());
  // Checking the copy means a held record that does not validate is reported to whoever reads it,
  // so callers must expect a copy to fail.
  if (auto st = ValidateRealJointAcceptanceRecord(copy); !st) return Fail(st.error());
  return copy;
}

std::shared_ptr<RealJointAcceptanceRepository> NewMemoryRealJointAcceptanceRepository() {
  return std::make_shared<MemoryRealJointAcceptanceRepository>();
}

base::Result<RealJointAcceptanceRecord> HeldRealJointAcceptances::Get(const base::Context&,
                                                                      std::string_view enterprise_code,
                                                                      std::string_view owner_user_id,
                                                                      std::string_view instance_id,
                                                                      std::string_view record_id) const {
  // Readers may run side by side, while Put takes the lock alone. It is held until the copy is
  // made because the iterator points into the map.
  std::shared_lock lock(mu_);
  auto it = held_.find(RealJointAcceptanceStorageKey(enterprise_code, record_id));
  // A record of another owner or instance gets the same answer as an unknown id, so the caller
  // does not learn that it exists. Enterprise and record id were trimmed by the key; these two
  // must match exactly.
  if (it == held_.end() || it->second.owner_user_id != owner_user_id ||
      it->second.instance_id != instance_id) {
    return Fail(kErrNotFound);
  }
  return CloneRealJointAcceptance(it->second.record);
}

base::Result<std::vector<RealJointAcceptanceRecord>> HeldRealJointAcceptances::List(
    const base::Context&, std::string_view enterprise_code, std::string_view owner_user_id,
    std::string_view instance_id, int limit) const {
  std::vector<RealJointAcceptanceRecord> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, stored] : held_) {
      // Walks the whole map, since the key holds neither owner nor instance, and compares all
      // three values exactly.
      if (stored.enterprise_code != enterprise_code || stored.owner_user_id != owner_user_id ||
          stored.instance_id != instance_id) {
        continue;
      }
      auto copy = CloneRealJointAcceptance(stored.record);
      // One matching record that cannot be copied fails the whole listing, even if the limit would
      // have cut it off.
      if (!copy) return Fail(copy.error());
      out.push_back(std::move(*copy));
    }
  }
  // Works on copies, so the lock is already released. When neither time is before the other the
  // ids decide, which makes the order the same on every call.
  std::sort(out.begin(), out.end(),
            [](const RealJointAcceptanceRecord& a, const RealJointAcceptanceRecord& b) {
              if (a.recorded_at.Before(b.recorded_at)) return true;
              if (b.recorded_at.Before(a.recorded_at)) return false;
              return a.acceptance_record_id < b.acceptance_record_id;
            });
  // Cut after sorting, so the oldest records are the ones kept. Zero gives an empty list and a
  // negative limit gives everything.
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

base::Result<RealJointAcceptanceRecord> MemoryRealJointAcceptanceRepository::Put(
    const base::Context&, const StoredRealJointAcceptance& stored) {
  std::unique_lock lock(mu_);
  const std::string key =
      RealJointAcceptanceStorageKey(stored.enterprise_code, stored.record.acceptance_record_id);
  if (auto again = PutAgain(held_, key, stored)) return std::move(*again);
  held_.emplace(key, stored);
  // The record is already held at this point, so an error from the copy does not mean that nothing
  // was stored.
  return CloneRealJointAcceptance(stored.record);
}

base::Result<std::unique_ptr<FileRealJointAcceptanceRepository>> FileRealJointAcceptanceRepository::Open(
    const fs::path& path) {
  const std::string trimmed = base::TrimSpace(path.string());
  if (trimmed.empty()) return Fail(kRealJointAcceptancePathRequired);
  auto content = ReadAll(trimmed);
  if (!content) return Fail(content.error());
  // A missing file and an empty one load alike. The view points into content, which outlives the
  // call, and Parse copies what it keeps.
  return Parse(trimmed, *content ? std::string_view(**content) : std::string_view());
}

base::Result<std::unique_ptr<FileRealJointAcceptanceRepository>> FileRealJointAcceptanceRepository::Parse(
    const fs::path& path, std::string_view text) {
  // The constructor is private, so std::make_unique could not call it. No lock is taken below
  // because nobody else has the repository yet.
  std::unique_ptr<FileRealJointAcceptanceRepository> repo(new FileRealJointAcceptanceRepository(path));
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t lf = text.find('\n', begin);
    // Only the last line can lack its line feed, and only such a line may be taken for a torn
    // append.
    const bool terminated = lf != std::string_view::npos;
    const size_t end = terminated ? lf : text.size();
    // The line with its line feed must fit the reader's buffer.
    if (end - begin + 1 > kRealJointAcceptanceMaxLine) return Fail(kRealJointAcceptanceLineTooLong);
    std::string_view raw = text.substr(begin, end - begin);
    begin = terminated ? lf + 1 : text.size();
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto stored = ReadLine(line);
    if (!stored) {
      // A JSON object cut short lacks its closing brace and cannot decode, so a torn line shows up
      // as corrupt. A last line that decodes but fails its check is a real refusal and still fails
      // the load.
      if (!terminated && stored.error().text() == kRealJointAcceptanceCorrupt) {
        // What an append interrupted by a crash leaves; the next append cuts it off.
        base::Log("real joint acceptance file ", repo->path_.string(), ": torn last line of ", raw.size(),
                  " bytes dropped (", stored.error().text(), ")");
        break;
      }
      return Fail(stored.error());
    }
    const std::string key =
        RealJointAcceptanceStorageKey(stored->enterprise_code, stored->record.acceptance_record_id);
    if (auto it = repo->held_.find(key); it != repo->held_.end()) {
      // A repeated line is skipped and the first one stays; the same key with other content leaves
      // no way to choose between them, so the load fails.
      if (!Identical(it->second, *stored)) return Fail(kRealJointAcceptanceConflict);
      continue;
    }
    repo->held_.emplace(key, std::move(*stored));
  }
  return repo;
}

size_t FileRealJointAcceptanceRepository::size() const {
  std::shared_lock lock(mu_);
  return held_.size();
}

// Put calls this with mu_ held exclusively, so appends through one repository cannot mix. The line
// must already end in its line feed; the map is left to the caller.
base::Status FileRealJointAcceptanceRepository::Append(const std::string& line) {
  if (auto st = base::MakeDirs(path_.parent_path(), 0700); !st) return st;
  // Read access is for ReadTail. O_APPEND puts each write at the current end of the file, which is
  // also right after the truncation below has moved that end.
  const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Errno(err));
  }
  // A torn tail of an earlier crash goes first, so the new line starts a line of its own;
  // a whole last record that merely lacks its line feed gets one.
  std::string bytes = line;
  // The length to go back to if the write fails. It stays the full size when a complete last
  // record merely gets its line feed, so a failed append also takes that line feed away again.
  off_t before = info.st_size;
  auto tail = ReadTail(fd, before);
  if (!tail) {
    ::close(fd);
    return Fail(tail.error());
  }
  if (tail->whole != before) {
    if (tail->complete) {
      bytes.insert(0, 1, '\n');
    } else if (::ftruncate(fd, tail->whole) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errno(err));
    } else {
      base::Log("real joint acceptance file ", path_.string(), ": torn last line of ", before - tail->whole,
                " bytes cut off before an append");
      // Without this a failed write would be truncated to the old, longer length, and ftruncate
      // would fill the gap with zero bytes.
      before = tail->whole;
    }
  }
  base::Status st;
  // A short write continues from where it stopped and an interrupted one is tried again. A result
  // of zero counts as an I/O error, since repeating it might never end.
  for (size_t done = 0; done < bytes.size() && st;) {
    const ssize_t n = write_ ? write_(fd, bytes.data() + done, bytes.size() - done)
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = Fail(Errno(n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Synced before success is reported, so Put adds to the map only what was flushed.
  if (st && ::fsync(fd) != 0) st = Fail(Errno(errno));
  if (!st) {
    // The file stays a sequence of whole lines.
    if (::ftruncate(fd, before) == 0) (void)::fsync(fd);
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(Errno(errno));
  return {};
}

base::Result<RealJointAcceptanceRecord> FileRealJointAcceptanceRepository::Put(
    const base::Context&, const StoredRealJointAcceptance& stored) {
  if (auto st = CheckForFile(stored); !st) return Fail(st.error());
  // Held across lookup, append and insert. Otherwise two threads putting the same record could
  // both find it absent and write it twice. Readers wait for the disk meanwhile.
  std::unique_lock lock(mu_);
  const std::string key =
      RealJointAcceptanceStorageKey(stored.enterprise_code, stored.record.acceptance_record_id);
  if (auto again = PutAgain(held_, key, stored)) return std::move(*again);
  auto bytes = json::Encode(stored);
  if (!bytes) return Fail(bytes.error());
  bytes->push_back('\n');
  // Never a line the next load would refuse as too long.
  if (bytes->size() > kRealJointAcceptanceMaxLine) return Fail(kRealJointAcceptanceLineTooLong);
  if (auto st = Append(*bytes); !st) return Fail(st.error());
  // Only after the append succeeded, so a failed Put leaves the map as it was and the same record
  // can be put again.
  auto it = held_.emplace(key, stored).first;
  return CloneRealJointAcceptance(it->second.record);
}

// Service operations.

std::shared_ptr<RealJointAcceptanceRepository> Service::AcceptanceRepository() const {
  // The lock covers only the pointer. The returned copy keeps its repository alive for the
  // caller's whole operation, even if another one is configured meanwhile.
  std::lock_guard lock(acceptances_mu_);
  return acceptances_;
}

base::Status Service::ConfigureRealJointAcceptanceFileRepository(const fs::path& path) {
  // Loaded before the lock is taken, so slow reading blocks nobody and a load error leaves the
  // current repository in place.
  auto repo = FileRealJointAcceptanceRepository::Open(path);
  if (!repo) return Fail(repo.error());
  std::shared_ptr<RealJointAcceptanceRepository> shared = std::move(*repo);
  std::lock_guard lock(acceptances_mu_);
  // Replaces the repository without carrying its records over.
  acceptances_ = std::move(shared);
  return {};
}

base::Result<RealJointAcceptanceRecord> Service::RealJointAcceptance(const base::Context& ctx,
                                                                     const Identity& id,
                                                                     std::string_view instance_id,
                                                                     std::string_view record_id) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (auto inst = GetInstance(id, instance_id); !inst) return Fail(inst.error());
  auto repo = AcceptanceRepository();
  if (!repo) return Fail(kRealJointAcceptanceRepositoryUnavailable);
  // The ids are trimmed here because the repository compares the instance id exactly.
  return repo->Get(ctx, id.enterprise_code, id.user_id, base::TrimSpace(instance_id),
                   base::TrimSpace(record_id));
}

base::Result<std::vector<RealJointAcceptanceRecord>> Service::RealJointAcceptances(
    const base::Context& ctx, const Identity& id, std::string_view instance_id, int limit) const {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  if (auto inst = GetInstance(id, instance_id); !inst) return Fail(inst.error());
  auto repo = AcceptanceRepository();
  if (!repo) return Fail(kRealJointAcceptanceRepositoryUnavailable);
  // An out-of-range limit falls back to the default and is not clamped: 1000 stays 1000, but 1001
  // becomes 200.
  if (limit < 1 || limit > kMaxAcceptanceLimit) limit = kDefaultAcceptanceLimit;
  return repo->List(ctx, id.enterprise_code, id.user_id, base::TrimSpace(instance_id), limit);
}

base::Result<RealJointAcceptanceRecord> Service::RecordRealJointAcceptance(
    const base::Context& ctx, const Identity& id, RealJointAcceptanceRecord record,
    RealJointAcceptanceEvidenceResolver* resolver) {
  if (auto st = ValidateIdentity(id.enterprise_code, id.user_id); !st) return Fail(st.error());
  // Filled in before verification, so the record verified is the one stored. An undated record
  // sent again at a later clock time therefore differs from the held one and is a conflict.
  if (record.recorded_at.IsZero()) record.recorded_at = Now();
  if (auto st = VerifyRealJointAcceptanceRecord(ctx, record, resolver); !st) return Fail(st.error());
  auto inst = GetInstance(id, record.lineage_ref.workflow_instance_id);
  if (!inst) return Fail(inst.error());
  // Finding an instance does not prove that the lineage spells its id the same way, and a stored
  // acceptance needs the two to be equal.
  if (inst->instance_id != record.lineage_ref.workflow_instance_id) {
    return Fail(kRealJointAcceptanceInstanceMismatch);
  }
  auto repo = AcceptanceRepository();
  if (!repo) return Fail(kRealJointAcceptanceRepositoryUnavailable);
  return repo->Put(ctx, StoredRealJointAcceptance{.enterprise_code = id.enterprise_code,
                                                  .owner_user_id = id.user_id,
                                                  .instance_id = inst->instance_id,
                                                  .record = std::move(record)});
}

}  // namespace workflow::runtimev1
