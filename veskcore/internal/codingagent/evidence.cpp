// The evidence journal: numbered events, workspace snapshots and their reader.
#include "veskcore/internal/codingagent/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/codingagent/workspace.h"

namespace veskcore::codingagent {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// Walks a clone depth-first in name order, links never followed, and collects the
// in-scope files within the snapshot limits.
struct SnapshotWalk {
  const std::vector<std::string>& rules;
  json::Object files;
  // count and total run across the whole recursion, so the limits bind the clone as a whole and
  // not one directory.
  std::size_t count = 0;
  std::size_t total = 0;

  // Lists one directory in full, sorts it, then descends or reads; prefix is "" at the root and
  // "src/" one level down, which makes "src/a.py". The first failure ends the whole walk.
  base::Status Dir(const fs::path& dir, const std::string& prefix) {
    std::vector<std::pair<std::string, fs::file_type>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // symlink_status describes the link itself, so a link to a directory is not descended into.
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) break;
      entries.emplace_back(it->path().filename().string(), type);
    }
    if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      const std::string rel = prefix + name;
      // Directories are entered without asking the rules: a rule may name a single file further
      // down, such as ".github/ci.yml".
      if (type == fs::file_type::directory) {
        if (name == ".git") continue;
        if (auto st = Dir(dir / name, rel + "/"); !st) return st;
        continue;
      }
      // Scope is asked before type, so a link or FIFO outside the rules is passed over while one
      // inside them fails the snapshot.
      if (!pathAllowed(rel, rules)) continue;
      if (type != fs::file_type::regular) return base::Fail(kErrObservationFileMode);
      if (auto st = File(dir / name, rel); !st) return st;
    }
    return base::Ok();
  }

  base::Status File(const fs::path& full, const std::string& rel) {
    // No link and no FIFO swapped in since the listing is followed or waited on.
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, the same refusal
      // the listing gives.
      if (errno == ELOOP) return base::Fail(kErrObservationFileMode);
      return base::Fail(base::Error::FromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::Fail(kErrObservationFileMode);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // count is still without this file: at 255 it is taken as the 256th, at 256 it is refused.
    if (size > kSnapshotMaxFileBytes || count + 1 > kSnapshotMaxFiles ||
        total + size > kSnapshotMaxTotalBytes) {
      ::close(fd);
      return base::Fail(kErrObservationScopeLimit);
    }
    // One byte past the file limit tells a file that grew since its size was taken.
    std::string text(kSnapshotMaxFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return base::Fail(base::Error::FromErrno(err));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Checked on the bytes read: a file measured at 10 bytes that has since grown past 64000 stops
    // at 64001 and fails as content, not as scope limit.
    if (got > kSnapshotMaxFileBytes || total + got > kSnapshotMaxTotalBytes || !base::IsValidUTF8(text)) {
      return base::Fail(kErrObservationContent);
    }
    total += got;
    ++count;
    files.Set(rel, std::move(text));
    return base::Ok();
  }
};

}  // namespace

// Number 7 gives "000000000007.json"; the padding keeps name order equal to number order up to
// twelve digits.
std::string evidenceFileName(int64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "%012lld.json", static_cast<long long>(sequence));
  return name;
}

int64_t EvidenceStore::sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

// The lock is held from choosing the number to the end of the write, so two threads cannot take
// the same file name.
base::Status EvidenceStore::append(std::string_view kind, json::Value data) {
  std::lock_guard lock(mu_);
  const int64_t next = sequence_ + 1;
  auto when = base::Timestamp::Now(clock_).UTC().FormatRFC3339Nano();
  if (!when) return base::Fail(when.error());
  // Keys in alphabetical order.
  json::Object event{{"data", std::move(data)},
                     {"kind", std::string(kind)},
                     {"observed_at", std::move(*when)},
                     {"sequence", next}};
  if (auto st = writeJSON(dir_ + "/" + evidenceFileName(next), event); !st) return st;
  sequence_ = next;
  return base::Ok();
}

base::Status EvidenceStore::capture(const std::string& repo, const std::vector<std::string>& rules,
                                    std::string_view reason) {
  // The walk runs before append takes the lock, so slow reading holds up no other writer, and a
  // failed walk writes no event.
  SnapshotWalk walk{rules, {}, 0, 0};
  if (auto st = walk.Dir(repo, ""); !st) return st;
  json::Array scope(rules.begin(), rules.end());
  return append(kEventSnapshot, json::Object{{"consistency", "host_file_tool_gate"},
                                             {"files", std::move(walk.files)},
                                             {"read_scope", std::move(scope)},
                                             {"reason", std::string(reason)}});
}

base::Result<json::Object> readEvidence(const std::string& dir, int64_t sequence) {
  // append starts at 1, so a smaller number names no event and is refused before the disk is
  // touched.
  if (sequence < 1) return base::Fail(kErrObservationSequence);
  auto bytes = base::ReadFile(dir + "/" + evidenceFileName(sequence));
  if (!bytes) return base::Fail(bytes.error());
  // A codex event's params, read at the default depth, sit two levels down (the event, its
  // data), so the file may nest two levels deeper than the params as they came in.
  auto value = json::Read(*bytes, {.max_depth = json::kDefaultMaxDepth + 2});
  if (!value) return base::Fail(value.error());
  if (!value->IsObject()) return base::Fail("coding_observation_event_invalid");
  return value->AsObject();
}

}  // namespace veskcore::codingagent
