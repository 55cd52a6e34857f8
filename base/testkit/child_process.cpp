/*
 * Spawns a program with its output and error on pipes and collects what it writes, giving up at a
 * deadline. Start builds the pipes, the argument vector and the environment and hands the two read
 * ends to the object, which closes them when destroyed. Lines are cut from a buffer that
 * ReadAllStdout takes over first, so a whole read may follow line reads without losing bytes. Kill
 * and Wait share the reaped flag, so a reaped process id is not signalled again.
 */
#include "base/testkit/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace base::testkit {

using Clock = std::chrono::steady_clock;

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the new program, while the dup2 copies on 1 and 2 lose
  // the flag and stay open. A stray write end would hold back the end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, so Kill can signal the negative pid
  // and reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool overridden = false;
    for (const std::string& x : extra_env) {
      const auto eq = x.find('=');
      // Only the names before '=' are compared: with "PATH=/x" given, an inherited "PATH=/usr/bin"
      // is left out.
      if (entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, eq)) overridden = true;
    }
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out_pipe[0], err_pipe[0]));
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

namespace {
// Waits for the descriptor to become readable until the deadline.
bool WaitReadable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Less than a whole millisecond left rounds down to 0 and counts as passed.
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A closed write end also makes poll return above 0; the caller's read then gets 0 and sees the
  // end of file.
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}
}  // namespace

std::optional<std::string> ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (!WaitReadable(out_fd_, deadline)) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // An unfinished last line stays in the buffer, where ReadAllStdout still finds it.
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::ReadAll(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (WaitReadable(fd, deadline)) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ChildProcess::ReadAllStdout(std::chrono::milliseconds timeout) {
  std::string out = std::move(out_buffer_);
  out_buffer_.clear();
  return out + ReadAll(out_fd_, timeout);
}

std::string ChildProcess::ReadAllStderr(std::chrono::milliseconds timeout) {
  return ReadAll(err_fd_, timeout);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal reports 128 plus its number: SIGKILL, 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace base::testkit
