#include "veskcore/internal/adapter/core/runtime_dir.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/lock_file.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = ".tessiadapter.lock";

// A lock this process holds on one runtime directory.
struct Held {
  base::LockFile lock;
  bool claimed = false;    // by the entry: kept for the rest of the process's life
  bool in_server = false;  // a server holds it now
};

std::mutex g_mu;  // guards g_held
std::map<std::string, Held> g_held;

std::string Key(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(root, ec);
  return (ec ? fs::absolute(root, ec) : canonical).string();
}

base::Error Unusable(int errnum) {
  return base::Error::FromErrno(std::string(kErrRuntimeDirUnusable), errnum);
}

// Locks root's lock file into g_held[key]. Called with g_mu held.
base::Status Lock(const fs::path& root, const std::string& key) {
  std::error_code ec;
  fs::create_directories(root, ec);
  auto lock = base::LockFile::Take(root / kLockFile);
  if (!lock) {
    const base::Error* holder = lock.error().cause();
    if (lock.error().Is(base::kErrLockFileHeld))
      return base::Fail(kErrRuntimeDirInUse, base::Error(holder != nullptr ? holder->text() : "unknown"));
    return base::Fail(Unusable(lock.error().SystemErrno()));
  }
  g_held[key] = Held{.lock = std::move(*lock)};
  return base::Ok();
}

// Ends a server's hold; the lock itself goes unless the entry claimed it.
void Release(const std::string& key) {
  std::lock_guard lock(g_mu);
  auto it = g_held.find(key);
  if (it == g_held.end()) return;
  it->second.in_server = false;
  if (it->second.claimed) return;
  g_held.erase(it);  // ends the lock
}

}  // namespace

base::Status CheckRuntimeDir(const fs::path& root) {
  std::error_code ec;
  // A regular file in its place would give "File exists"; the reason is that it is none.
  if (fs::exists(root, ec) && !fs::is_directory(root, ec)) return base::Fail(Unusable(ENOTDIR));
  fs::create_directories(root, ec);
  if (ec) return base::Fail(Unusable(ec.value()));
  // Permission bits do not tell (root, read-only mounts, ACLs): creating a file does.
  std::string probe = (root / ".tessiadapter-write-check.XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return base::Fail(Unusable(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::Ok();
}

base::Status ClaimRuntimeDir(const fs::path& root) {
  const std::string key = Key(root);
  std::lock_guard lock(g_mu);
  if (!g_held.contains(key)) {
    if (auto st = Lock(root, key); !st) return st;
  }
  g_held[key].claimed = true;
  return base::Ok();
}

std::shared_ptr<const void> takeRuntimeDirLock(const fs::path& root) {
  const std::string key = Key(root);
  std::lock_guard lock(g_mu);
  if (!g_held.contains(key) && !Lock(root, key)) return nullptr;
  Held& held = g_held[key];
  if (held.in_server) return nullptr;
  held.in_server = true;
  static const int kToken = 0;
  return std::shared_ptr<const void>(&kToken, [key](const void*) { Release(key); });
}

}  // namespace veskcore::adapter
