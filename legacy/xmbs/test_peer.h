// Test-only helpers: run /usr/bin/python3 peers and oracles with an argument vector and
// read their output lines.
//   auto r = RunPython({"testdata/xmbs_codec.py", "check", frames, desc});  EXPECT_EQ(r.code, 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace legacy::xmbs::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// A child process with its standard output on a pipe.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all = {kPython};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Started() const { return pid_ > 0; }

  // One line of output without its line end; empty on end of output or time-out.
  std::string ReadLine(int timeout_ms = 10000) {
    std::string line;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string ReadAll() {
    std::string all = buf_;
    buf_.clear();
    char tmp[4096];
    ssize_t n;
    while ((n = ::read(out_, tmp, sizeof tmp)) > 0) all.append(tmp, static_cast<size_t>(n));
    return all;
  }
  // The exit status (or -1).
  int Wait() {
    if (pid_ <= 0) return exit_;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_ = -1;
  std::string buf_;
};

struct RunResult {
  int code = -1;
  std::string out;
};

inline RunResult RunPython(const std::vector<std::string>& args) {
  Peer p(args);
  RunResult r;
  if (!p.Started()) return r;
  r.out = p.ReadAll();
  r.code = p.Wait();
  return r;
}

inline std::string TestData(const std::string& name) {
  return std::string(TESSIVA_TESTDATA_DIR) + "/" + name;
}

}  // namespace legacy::xmbs::testing
