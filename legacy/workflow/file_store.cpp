#include "legacy/workflow/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace legacy::workflow {

namespace {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text);
  return ::close(fd) == 0 && ok;
}

}  // namespace

std::mutex& StateFileLock(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::unique_ptr<std::mutex>& m = registry[path.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

bool ReplaceStateFile(const std::filesystem::path& path, std::string_view text) {
  const std::string target = path.string(), temporary = target + std::string(kTemporarySuffix);
  // A temporary file left by a crash may be another owner's mode: start afresh.
  (void)::unlink(temporary.c_str());
  if (!WriteFile(temporary, text) || std::rename(temporary.c_str(), target.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool WriteStateFileInPlace(const std::filesystem::path& path, std::string_view text) {
  return WriteFile(path.string(), text);
}

bool IsTemporaryStateFile(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= kTemporarySuffix.size() &&
         name.compare(name.size() - kTemporarySuffix.size(), kTemporarySuffix.size(), kTemporarySuffix) == 0;
}

bool ReadStateFile(const std::filesystem::path& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.resize(static_cast<size_t>(st.st_size));
  size_t used = 0;
  bool ok = true;
  for (;;) {
    // Past the measured size (a file that grew, or the end-of-file probe) the read goes
    // through a small buffer, so an exact-size string is never grown just to see EOF.
    char more[4096];
    const bool inside = used < text.size();
    const ssize_t n =
        inside ? ::read(fd, text.data() + used, text.size() - used) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!inside) text.append(more, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  (void)::close(fd);
  return ok;
}

}  // namespace legacy::workflow
