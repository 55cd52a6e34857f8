// The two cache directories and their swap. Lock: applicationSyncMu (process-wide) is
// the only lock; a commit's renames happen under it for writing, so readers never see a
// half-replaced pair. Crash safety: the swap is a series of renames whose progress can be
// read back from the transaction directory alone (staged/<dir> gone = installed,
// backup/<dir> present = moved), and a journal file marks a swap in progress; recovery
// undoes such a swap rename by rename, so a process killed at any point leaves the old
// pair whole after the next start. Recovery removes every transaction folder of a killed
// run, with or without a journal, once the live pair is whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "application/deployment_snapshot.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/capabilityrouter/cache_internal.h"
#include "veskcore/internal/capabilityrouter/commit_hooks.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::capabilityrouter {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

const CommitHooks* g_hooks = nullptr;

constexpr std::string_view kJournal = "commit.json";
constexpr std::string_view kTxPrefix = ".application-sync-";
const std::string_view kDirs[] = {kDeploymentsDir, kProjectionsDir};

void Step(std::string_view step) {
  if (g_hooks && g_hooks->before_step) g_hooks->before_step(step);
}

void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (g_hooks && g_hooks->rename) return g_hooks->rename(from, to, ec);
  fs::rename(from, to, ec);
}

base::Error FromCode(std::string_view what, const std::error_code& ec) {
  return base::Error(std::string(what) + ":" + ec.message());
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

base::Status MakeDir(const fs::path& dir, mode_t mode, bool parents) {
  std::error_code ec;
  if (parents) {
    fs::create_directories(dir, ec);
  } else {
    fs::create_directory(dir, ec);
  }
  if (ec) return base::Fail(FromCode("application_cache_mkdir_failed", ec));
  if (::chmod(dir.c_str(), mode) != 0)
    return base::Fail(base::Error::FromErrno("application_cache_chmod_failed", errno));
  return {};
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Undoes a swap recorded in tx, last directory first: an installed directory goes back
// to staged/, a moved one comes back from backup/. Each step is one rename, so a crash
// here is undone by running this again.
base::Status UndoSwap(const fs::path& data, const fs::path& tx) {
  base::Status first;
  for (int i = 1; i >= 0; --i) {
    const fs::path live = data / kDirs[i];
    const fs::path staged = tx / "staged" / kDirs[i];
    const fs::path backup = tx / "backup" / kDirs[i];
    std::error_code ec;
    if (!Exists(staged) && Exists(live)) {
      Rename(live, staged, ec);
      if (ec && first) first = base::Fail(FromCode("application_cache_rollback_failed", ec));
      if (ec) continue;
    }
    if (Exists(backup)) {
      Rename(backup, live, ec);
      if (ec && first) first = base::Fail(FromCode("application_cache_rollback_failed", ec));
    }
  }
  SyncDir(data);
  return first;
}

// A transaction folder with no journal either never began its swap (it was still
// staging) or finished it (the journal goes first, the folder after): the live pair is
// the truth, so a directory is put in place only where the live one is missing, from
// backup/ first (what was live before), else from staged/.
base::Status FillMissingLive(const fs::path& data, const fs::path& tx) {
  base::Status first;
  for (std::string_view dir : kDirs) {
    const fs::path live = data / dir;
    if (Exists(live)) continue;
    for (const fs::path& from : {tx / "backup" / dir, tx / "staged" / dir}) {
      if (!Exists(from)) continue;
      std::error_code ec;
      Rename(from, live, ec);
      if (ec && first) first = base::Fail(FromCode("application_cache_rollback_failed", ec));
      break;
    }
  }
  SyncDir(data);
  return first;
}

// Transaction folders of swaps this process is running (staging runs outside the lock),
// which recovery leaves alone.
std::mutex g_active_mu;
std::set<std::string>& ActiveTransactions() {
  static std::set<std::string> active;
  return active;
}

bool IsActive(const fs::path& tx) {
  std::lock_guard lock(g_active_mu);
  return ActiveTransactions().contains(tx.string());
}

std::string RandomDecimal() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

void SetCommitHooksForTesting(const CommitHooks* hooks) { g_hooks = hooks; }

std::shared_mutex& applicationSyncMu() {
  static std::shared_mutex mu;
  return mu;
}

fs::path Store::runtimeRoot() const {
  std::string dir = base::TrimSpace(RuntimeDir);
  return dir.empty() ? fs::path(".runtime") : fs::path(dir);
}

fs::path Store::dataDir() const { return runtimeRoot() / "data"; }

base::Result<fs::path> applicationDataPath(const fs::path& dir, std::string_view application_id) {
  std::string id = base::TrimSpace(application_id);
  if (id.empty() || id.find("..") != std::string::npos ||
      id.find_first_of(std::string_view("\\/:*?\"<>|")) != std::string::npos) {
    return base::Fail(kErrApplicationIDInvalid);
  }
  return dir / (id + ".json");
}

base::Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  auto out = base::ReadAll(fd);
  ::close(fd);
  return out;
}

base::Status writeJSONFile(const fs::path& path, std::string_view indented, mode_t bits) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  if (auto st = base::WriteAll(fd, indented); !st) {
    ::close(fd);
    return st;
  }
  // Staged files must be on disk before the renames that publish them.
  if (::fsync(fd) != 0 || ::fchmod(fd, bits) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e));
  }
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno));
  return {};
}

bool comparableEqual(std::string_view file_bytes, std::string_view compact_value) {
  auto a = json::Canonicalize(file_bytes);
  auto b = json::Canonicalize(compact_value);
  return a && b && *a == *b;
}

base::Status Store::RecoverInterruptedCommits() const {
  const fs::path data = dataDir();
  // Listed under the lock: a swap of this process holds it for as long as its journal exists.
  std::unique_lock lock(applicationSyncMu());
  std::error_code ec;
  fs::directory_iterator it(data, ec), end;
  if (ec) return {};  // no data directory: nothing was ever swapped
  std::vector<fs::path> found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(kTxPrefix) && !IsActive(it->path())) found.push_back(it->path());
  }
  base::Status first;
  for (const auto& tx : found) {
    // A journal marks a swap that may be half done: undone. Without one the live pair
    // stands. Either way the folder goes once the live pair is whole, so killed syncs
    // leave nothing behind.
    const bool journal = Exists(tx / kJournal);
    if (auto st = journal ? UndoSwap(data, tx) : FillMissingLive(data, tx); !st) {
      if (first) first = st;
      continue;
    }
    fs::remove(tx / kJournal, ec);
    SyncDir(tx);
    fs::remove_all(tx, ec);
  }
  return first;
}

namespace {

// Both directories swapped in, or (after a failure) both as they were.
base::Status commitApplicationCacheDirectories(const fs::path& data, const fs::path& tx, bool& keep_tx) {
  if (auto st = MakeDir(tx / "backup", 0700, false); !st) return st;
  Step("journal");
  if (auto st = writeJSONFile(tx / kJournal, "{}\n", 0600); !st) return st;
  SyncDir(tx);
  auto rollback = [&](base::Error err) -> base::Status {
    if (auto st = UndoSwap(data, tx); !st) {
      // The old directories sit in backup/; the journal lets the next start put them back.
      keep_tx = true;
      return base::Fail(std::move(err));
    }
    std::error_code ec;
    fs::remove(tx / kJournal, ec);
    return base::Fail(std::move(err));
  };
  for (std::string_view dir : kDirs) {
    const fs::path live = data / dir;
    std::error_code ec;
    Step("move:" + std::string(dir));
    fs::file_status st = fs::symlink_status(live, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return rollback(FromCode("application_cache_stat_failed", ec));
    ec.clear();
    if (fs::exists(st)) {
      Rename(live, tx / "backup" / dir, ec);
      if (ec) return rollback(FromCode("application_cache_rename_failed", ec));
    }
    Step("install:" + std::string(dir));
    Rename(tx / "staged" / dir, live, ec);
    if (ec) return rollback(FromCode("application_cache_rename_failed", ec));
  }
  SyncDir(data);
  Step("done");
  std::error_code ec;
  fs::remove(tx / kJournal, ec);
  return {};
}

}  // namespace

base::Status Store::replaceApplicationSyncCaches(
    const std::vector<application::DeploymentProfile>& profiles,
    const std::vector<application::ShellCreationExperienceProjection>& projections) const {
  const fs::path data = dataDir();
  if (auto st = MakeDir(data, 0700, true); !st) return st;
  if (auto st = RecoverInterruptedCommits(); !st) return st;

  // Encoded once: compared with the live files and written when they differ.
  struct Entry {
    std::string name;     // file name
    std::string compact;  // record form
  };
  std::map<std::string, Entry> groups[2];
  for (const auto& p : profiles) {
    auto path = applicationDataPath(data, p.application_id);
    if (!path) return std::unexpected(path.error());
    auto text = json::Encode(p);
    if (!text) return std::unexpected(text.error());
    groups[0][path->filename().string()] = {path->filename().string(), std::move(*text)};
  }
  for (const auto& p : projections) {
    auto path = applicationDataPath(data, p.application_id);
    if (!path) return std::unexpected(path.error());
    auto text = json::Encode(p);
    if (!text) return std::unexpected(text.error());
    groups[1][path->filename().string()] = {path->filename().string(), std::move(*text)};
  }

  {
    // applicationCachesUnchanged
    std::shared_lock lock(applicationSyncMu());
    bool unchanged = true;
    for (int i = 0; i < 2 && unchanged; ++i) {
      std::error_code ec;
      fs::directory_iterator it(data / kDirs[i], ec), end;
      if (ec) {
        unchanged = false;
        break;
      }
      size_t n = 0;
      for (; it != end && !ec; it.increment(ec)) ++n;
      if (ec || n != groups[i].size()) {
        unchanged = false;
        break;
      }
      for (const auto& [name, e] : groups[i]) {
        auto bytes = readFile(data / kDirs[i] / name);
        if (!bytes || !comparableEqual(*bytes, e.compact)) {
          unchanged = false;
          break;
        }
      }
    }
    if (unchanged) return {};
  }

  fs::path tx;
  for (int attempt = 0;; ++attempt) {
    tx = data / (std::string(kTxPrefix) + RandomDecimal());
    {
      // Marked active before it exists, so a recovery running beside us never takes it.
      std::lock_guard active(g_active_mu);
      if (!ActiveTransactions().insert(tx.string()).second) continue;
    }
    std::error_code ec;
    if (fs::create_directory(tx, ec)) break;
    {
      std::lock_guard active(g_active_mu);
      ActiveTransactions().erase(tx.string());
    }
    if (ec || attempt > 16) return base::Fail(FromCode("application_cache_mkdir_failed", ec));
  }
  ::chmod(tx.c_str(), 0700);
  bool keep_tx = false;
  auto finish = [&](base::Status st) {
    Step("cleanup");
    if (!keep_tx) {
      std::error_code ec;
      fs::remove_all(tx, ec);
    }
    std::lock_guard active(g_active_mu);
    ActiveTransactions().erase(tx.string());
    return st;
  };
  Step("stage");
  const fs::path staged = tx / "staged";
  if (auto st = MakeDir(staged, 0700, false); !st) return finish(st);
  if (auto st = MakeDir(staged / kDeploymentsDir, 0755, false); !st) return finish(st);
  if (auto st = MakeDir(staged / kProjectionsDir, 0700, false); !st) return finish(st);
  for (int i = 0; i < 2; ++i) {
    for (const auto& [name, e] : groups[i]) {
      const fs::path live = data / kDirs[i] / name;
      const fs::path target = staged / kDirs[i] / name;
      if (auto bytes = readFile(live); bytes && comparableEqual(*bytes, e.compact)) {
        std::error_code ec;
        fs::create_hard_link(live, target, ec);
        if (!ec) continue;
      }
      auto indented = json::Indent(e.compact);
      if (!indented) return finish(std::unexpected(indented.error()));
      indented->push_back('\n');
      if (auto st = writeJSONFile(target, *indented, 0600); !st) return finish(st);
    }
  }
  SyncDir(staged / kDeploymentsDir);
  SyncDir(staged / kProjectionsDir);
  std::unique_lock lock(applicationSyncMu());
  base::Status st = commitApplicationCacheDirectories(data, tx, keep_tx);
  lock.unlock();
  return finish(std::move(st));
}

base::Status Store::Invalidate() const { return replaceApplicationSyncCaches({}, {}); }

base::Result<application::ShellCreationExperienceProjection> loadCreationExperienceProjection(
    const fs::path& data, std::string_view application_id) {
  auto path = applicationDataPath(data / kProjectionsDir, application_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = readFile(*path);
  if (!bytes) {
    if (bytes.error().SystemErrno() == ENOENT) return base::Fail(kErrProjectionNotFound);
    return std::unexpected(bytes.error());
  }
  application::ShellCreationExperienceProjection p;
  if (!json::DecodeStrictContract(*bytes, p)) return base::Fail(kErrProjectionInvalidJSON);
  auto now = base::Timestamp::Now(base::RealClock());
  if (auto st = application::ValidateShellCreationExperienceProjection(p, now); !st) {
    return std::unexpected(st.error());
  }
  return p;
}

base::Result<application::ShellCreationExperienceProjection> Store::LoadCreationExperienceProjection(
    std::string_view application_id) const {
  std::shared_lock lock(applicationSyncMu());
  return loadCreationExperienceProjection(dataDir(), application_id);
}

base::Status Store::SaveCreationExperienceProjection(
    const application::ShellCreationExperienceProjection& projection) const {
  auto now = base::Timestamp::Now(base::RealClock());
  if (auto st = application::ValidateShellCreationExperienceProjection(projection, now); !st) return st;
  const fs::path dir = dataDir() / kProjectionsDir;
  auto path = applicationDataPath(dir, projection.application_id);
  if (!path) return std::unexpected(path.error());
  if (auto st = MakeDir(dir, 0700, true); !st) return st;
  auto text = json::EncodeIndented(projection);
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  // A uniquely named temporary file, so two saves of one projection never share one.
  return atomicfile::WriteFile(*path, *text, {.mode = 0600});
}

}  // namespace veskcore::capabilityrouter
