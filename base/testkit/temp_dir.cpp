#include "base/testkit/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testkit/temp_root.h"

namespace base::testkit {
namespace {

namespace fs = std::filesystem;

// Plain reads: a stream throws when the process goes while its file is read (ESRCH).
std::string ReadProc(const fs::path& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Gone, or a zombie that writes nothing more.
bool Ended(pid_t pid) {
  const std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// A browser left running by a test (an idle one is kept until the program ends) writes
// to its profile again after the removal and puts the directory back: one whose profile
// lies inside dir is killed, with its process group, before dir goes.
void KillBrowsersOn(const fs::path& dir) {
  const std::string flag = "--user-data-dir=" + dir.string();
  std::vector<pid_t> killed;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::string cmdline = ReadProc(entry.path() / "cmdline");
    bool match = false;
    for (std::size_t at = 0; !match && at < cmdline.size();) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      const std::string_view arg(cmdline.data() + at, end - at);
      match = arg.starts_with(flag) && (arg.size() == flag.size() || arg[flag.size()] == '/');
      at = end + 1;
    }
    if (!match) continue;
    const pid_t group = ::getpgid(pid);
    ::kill(group > 0 && group != ::getpgrp() ? -group : pid, SIGKILL);
    killed.push_back(pid);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : killed) {
    while (!Ended(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = TempRoot() + "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  KillBrowsersOn(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(std::string_view name) const {
  std::string out = path_.string();
  out += "/";
  out += name;
  return out;
}

}  // namespace base::testkit
